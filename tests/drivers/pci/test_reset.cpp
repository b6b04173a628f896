// Saved state and resets over the configuration model: the restore's
// write order, BARs that do not read back, stored blobs, missing
// buffers; the readiness wait after FLR, the "reset_method" file, the
// bus method and bus resets, the try variants, and the waits after a
// secondary-bus reset.
#include "pci_model_fixture.h"
#include "support/kboot.h"
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using pcimodel::fm;

constexpr unsigned int exp_cap = 0x40, pm_at = 0x50;

fm pcie_endpoint(u32 devcap = 0)
{
	fm f = pcimodel::endpoint();
	f.add_pcie_cap(exp_cap, 2, PCI_EXP_TYPE_ENDPOINT);
	f.put_exp32(PCI_EXP_DEVCAP, devcap);
	f.set_bar(0, 0x1000);
	f.put32(PCI_BASE_ADDRESS_0, 0x40000000);
	return f;
}

void add_pm(fm &f)
{
	f.add_cap(pm_at, PCI_CAP_ID_PM);
	f.put16(pm_at + PCI_PM_PMC, 3);
}

fm root_port(u32 buses)
{
	fm f = pcimodel::bridge(buses);
	f.add_pcie_cap(exp_cap, 2, PCI_EXP_TYPE_ROOT_PORT);
	return f;
}

std::vector<std::string> lines_with(const KlogCapture &log, const char *needle)
{
	std::vector<std::string> out;
	for (const std::string &t : log.texts())
		if (t.find(needle) != std::string::npos)
			out.push_back(t);
	return out;
}

class PciReset : public pcimodel::PciModel {
protected:
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("reset", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	std::vector<std::pair<int, int>> writes_of(unsigned int bus, unsigned int devfn)
	{
		std::vector<std::pair<int, int>> out;
		for (const pci_config_write &w : model.writes)
			if (w.bus == bus && w.devfn == devfn)
				out.push_back({w.where, w.size});
		return out;
	}
	std::string methods(struct pci_dev *d)
	{
		alignas(4096) static char page[4096];
		ssize_t n = dev_attr_show(d, page);
		return std::string(page, n > 0 ? (size_t)n : 0);
	}
	ssize_t store(struct pci_dev *d, const std::string &text)
	{
		return reset_method_store(&d->dev, nullptr, text.c_str(), text.size());
	}
	static ssize_t dev_attr_show(struct pci_dev *d, char *page)
	{
		const struct attribute *a = pci_dev_reset_method_attr_group.attrs[0];
		const struct device_attribute *da = container_of(a, struct device_attribute, attr);
		return da->show(&d->dev, nullptr, page);
	}
};

TEST_F(PciReset, the_restore_writes_in_order)
{
	fm f = pcie_endpoint();
	f.add_ext_cap(0x100, PCI_EXT_CAP_ID_LTR);
	f.put32(0x100 + PCI_LTR_MAX_SNOOP_LAT, 0x10031003);
	f.put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
	f.put8(PCI_INTERRUPT_LINE, 5);
	fm &m = model.add(0, 0, f);
	fm &b = model.add(0, 8, pcimodel::bridge(0x010100));
	scan_and_add();
	struct pci_dev *d = found(0, 0), *br = found(0, 8);
	ASSERT_EQ(pci_save_state(d), 0);
	ASSERT_EQ(pci_save_state(br), 0);
	// What a reset loses.
	m.put16(PCI_COMMAND, 0);
	m.put32(PCI_BASE_ADDRESS_0, 0);
	m.put8(PCI_INTERRUPT_LINE, 0);
	m.put32(0x100 + PCI_LTR_MAX_SNOOP_LAT, 0);
	model.writes.clear();
	pci_restore_state(d);
	pci_restore_state(br);
	// LTR latencies, the PCI Express registers an endpoint has, then the
	// header from the top: the BARs are back before Command.
	std::vector<std::pair<int, int>> want = {
		{0x104, 4}, {0x48, 2}, {0x50, 2}, {0x68, 2}, {0x70, 2}, {PCI_INTERRUPT_LINE & ~3, 4}, {0x10, 4}, {0x04, 4}};
	EXPECT_EQ(writes_of(0, 0), want);
	EXPECT_EQ(m.get32(PCI_BASE_ADDRESS_0), 0x40000000u);
	EXPECT_EQ(m.get16(PCI_COMMAND), PCI_COMMAND_MEMORY);
	EXPECT_EQ(m.get32(0x104), 0x10031003u);
	EXPECT_FALSE(d->state_saved);
	// A bridge's dwords 11 to 9 are written even when they are the same.
	std::vector<std::pair<int, int>> want_bridge = {{0x2c, 4}, {0x28, 4}, {0x24, 4}};
	EXPECT_EQ(writes_of(0, 8), want_bridge);
	(void)b;
	// Nothing saved: nothing written.
	model.writes.clear();
	pci_restore_state(d);
	EXPECT_TRUE(model.writes.empty());
}

TEST_F(PciReset, a_bar_that_does_not_read_back_is_retried)
{
	fm &m = model.add(0, 0, pcie_endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	ASSERT_EQ(pci_save_state(d), 0);
	m.bar_mask[0] = 0; // writes no longer stick
	m.put32(PCI_BASE_ADDRESS_0, 0);
	model.writes.clear();
	unsigned long long t0 = ktest_clock_ns();
	pci_restore_state(d);
	unsigned int bar_writes = 0;
	for (const pci_config_write &w : model.writes)
		bar_writes += w.where == PCI_BASE_ADDRESS_0;
	EXPECT_EQ(bar_writes, 11u);
	EXPECT_EQ(ktest_clock_ns() - t0, 10000000ull);
}

TEST_F(PciReset, stored_blobs_round_trip_and_must_fit)
{
	model.add(0, 0, pcie_endpoint());
	model.add(0, 8, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0), *plain = found(0, 8);
	EXPECT_EQ(pci_store_saved_state(d), nullptr); // nothing saved yet
	model.at(0, 0)->put_exp16(PCI_EXP_DEVCTL, 0x2810);
	ASSERT_EQ(pci_save_state(d), 0);
	struct pci_saved_state *blob = pci_store_saved_state(d);
	ASSERT_NE(blob, nullptr);
	// The PCI Express buffer's header follows the header dwords, then the zeroed end.
	struct pci_cap_saved_data cap, end;
	__builtin_memcpy(&cap, blob->cap, sizeof(cap));
	__builtin_memcpy(&end, blob->cap + 8 + 14, sizeof(end));
	EXPECT_EQ(cap.cap_nr, PCI_CAP_ID_EXP);
	EXPECT_EQ(cap.cap_extended, 0);
	EXPECT_EQ(cap.size, 14u);
	EXPECT_EQ(end.size, 0u);
	EXPECT_EQ(end.cap_nr, 0);

	model.at(0, 0)->put_exp16(PCI_EXP_DEVCTL, 0);
	pci_restore_state(d);
	model.at(0, 0)->put_exp16(PCI_EXP_DEVCTL, 0);
	EXPECT_EQ(pci_load_saved_state(d, blob), 0);
	EXPECT_TRUE(d->state_saved);
	pci_restore_state(d);
	EXPECT_EQ(model.at(0, 0)->exp16(PCI_EXP_DEVCTL), 0x2810);

	// A function without that capability has no buffer for it.
	plain->state_saved = 1;
	EXPECT_EQ(pci_load_saved_state(plain, blob), -EINVAL);
	EXPECT_FALSE(plain->state_saved);
	EXPECT_EQ(pci_load_and_free_saved_state(d, &blob), 0);
	EXPECT_EQ(blob, nullptr);
	EXPECT_EQ(pci_load_saved_state(d, nullptr), 0);
	EXPECT_FALSE(d->state_saved);

	// A buffer lost: the save says so.
	pci_free_save_buffers(d);
	KlogCapture log;
	EXPECT_EQ(pci_save_state(d), -ENOMEM);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"pci 0000:00:00.0: buffer not found in pci_save_pcie_state"});
}

TEST_F(PciReset, a_function_that_never_answers_after_flr_is_given_up)
{
	model.add(0, 0, root_port(0x010100));
	fm &m = model.add(1, 0, pcie_endpoint(PCI_EXP_DEVCAP_FLR));
	scan_and_add();
	struct pci_dev *d = found(1, 0);
	EXPECT_EQ(methods(d), "flr bus\n");
	ASSERT_EQ(store(d, "flr"), 3);
	m.flr_span_ns = ~0ull;
	KlogCapture log;
	int ret = 1;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_reset_function(d); });
	EXPECT_EQ(ret, -ENOTTY);
	EXPECT_EQ(m.flrs, 1u);
	std::vector<std::string> want;
	for (int ms : {1023, 2047, 4095, 8191, 16383, 32767})
		want.push_back("pci 0000:01:00.0: not ready " + std::to_string(ms) + "ms after FLR; waiting");
	want.push_back("pci 0000:01:00.0: not ready 65535ms after FLR; giving up");
	EXPECT_EQ(lines_with(log, "not ready"), want);
	EXPECT_GE(ktest_clock_ns() - t0, 65535000000ull);
	// Ready again later: the saved state was still written back.
	m.all_ones_until_ns = 0;
	EXPECT_EQ(m.get32(PCI_BASE_ADDRESS_0), 0x40000000u);

	// Ready after 3 s: the wait says when.
	m.flr_span_ns = 3000000000ull;
	log.clear();
	run_in_task([&] { ret = pci_reset_function(d); });
	EXPECT_EQ(ret, 0);
	EXPECT_TRUE(log.contains("pci 0000:01:00.0: ready 4095ms after FLR")) << log.joined();
}

TEST_F(PciReset, the_reset_method_file)
{
	fm f = pcie_endpoint();
	add_pm(f);
	model.add(0, 0, root_port(0x010100));
	model.add(1, 0, f);
	scan_and_add();
	struct pci_dev *d = found(1, 0);
	EXPECT_EQ(methods(d), "pm bus\n");
	struct {
		const char *text;
		ssize_t ret;
		const char *after;
		const char *line;
	} cases[] = {
		{"flr pm", -EINVAL, "pm bus\n", "pci 0000:01:00.0: Unsupported reset method 'flr'"},
		{"pm bogus", -EINVAL, "pm bus\n", "pci 0000:01:00.0: Invalid reset method 'bogus'"},
		{"bus  pm\n", 8, "bus pm\n", nullptr},
		{"pm pm pm pm pm pm", 17, "pm pm pm pm pm pm\n", nullptr},
		{"pm pm pm pm pm pm pm", -EINVAL, "pm pm pm pm pm pm\n", "pci 0000:01:00.0: Too many reset methods"},
		{"\n", 1, "", "pci 0000:01:00.0: All device reset methods disabled by user"},
		{"default", 7, "pm bus\n", nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		KlogCapture log;
		EXPECT_EQ(store(d, c.text), c.ret);
		EXPECT_EQ(methods(d), c.after);
		EXPECT_EQ(log.texts(), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
	}
	EXPECT_EQ(store(d, "\n"), 1);
	int ret = 1;
	run_in_task([&] { ret = pci_reset_function(d); });
	EXPECT_EQ(ret, -ENOTTY);
}

TEST_F(PciReset, the_bus_method_needs_the_bus_to_itself)
{
	model.add(0, 0, pcimodel::bridge(0x010100));
	model.add(1, 0, pcie_endpoint());
	model.add(0, 8, pcimodel::bridge(0x020200));
	model.add(2, 0, pcimodel::endpoint());
	fm second = pcimodel::endpoint();
	model.add(2, 8, second);
	scan_and_add();
	EXPECT_EQ(methods(found(1, 0)), "bus\n");
	// The first function on bus 2 was probed before the second was added.
	EXPECT_EQ(methods(found(2, 8)), "");
	KlogCapture log;
	EXPECT_EQ(store(found(2, 8), "bus"), -EINVAL);
	EXPECT_TRUE(log.contains("Unsupported reset method 'bus'"));

	// The bus alone resets both, and both get their state back.
	fm &a = *model.at(2, 0), &b = *model.at(2, 8);
	a.set_bar(0, 0x100);
	a.put32(PCI_BASE_ADDRESS_0, 0x40000000);
	found(2, 0)->state_saved = 0;
	int ret = 1;
	run_in_task([&] { ret = pci_reset_bus(found(2, 0)); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(model.at(0, 8)->bus_resets, 1u);
	EXPECT_EQ(a.get32(PCI_BASE_ADDRESS_0), 0x40000000u);
	(void)b;
	EXPECT_EQ(pci_reset_bus(found(0, 0)), -ENOTTY); // a root bus has no bridge to reset it
}

TEST_F(PciReset, try_variants_give_up_without_side_effects)
{
	model.add(0, 0, pcimodel::bridge(0x010100));
	model.add(1, 0, pcie_endpoint());
	model.add(1, 8, pcie_endpoint());
	scan_and_add();
	struct pci_dev *d = found(1, 0), *other = found(1, 8);
	pci_dev_lock(other);
	model.writes.clear();
	EXPECT_EQ(pci_reset_bus(d), -EAGAIN);
	EXPECT_TRUE(model.writes.empty());
	// What was taken before the busy device was given back.
	ASSERT_TRUE(pci_dev_trylock(found(0, 0)));
	ASSERT_TRUE(pci_dev_trylock(d));
	pci_dev_unlock(d);
	pci_dev_unlock(found(0, 0));
	pci_dev_unlock(other);

	ASSERT_EQ(store(d, "bus"), -EINVAL); // two functions share the bus
	d->reset_methods[0] = 6;
	d->reset_methods[1] = 0;
	pci_dev_lock(d);
	EXPECT_EQ(pci_try_reset_function(d), -EAGAIN);
	EXPECT_TRUE(model.writes.empty());
	pci_dev_unlock(d);
	// Without any method there is nothing to try.
	d->reset_methods[0] = 0;
	EXPECT_EQ(pci_try_reset_function(d), -ENOTTY);
	EXPECT_TRUE(model.writes.empty());
}

// The longest a sleep of ms milliseconds can take: whole ticks plus one,
// then the timer wheel's granule at that distance (a timer fires at the
// first granule boundary after its expiry).
static unsigned long long longest_sleep_ns(unsigned int ms)
{
	unsigned long ticks = msecs_to_jiffies(ms) + 1;
	unsigned int lvl = 0;
	while (lvl + 1 < TIMER_LVL_DEPTH && ticks >= TIMER_LVL_START(lvl + 1))
		lvl++;
	return (unsigned long long)(ticks + TIMER_LVL_GRAN(lvl)) * (1000000000ull / HZ);
}

TEST_F(PciReset, waits_after_a_secondary_bus_reset)
{
	// A conventional bridge: a second, then the devices' own delay.
	fm child = pcimodel::endpoint();
	add_pm(child);
	model.add(0, 0, pcimodel::bridge(0x010100));
	model.add(1, 0, child);
	// A 8 GT/s root port whose link never comes back.
	fm rp = root_port(0x020200);
	rp.put_exp32(PCI_EXP_LNKCAP, 3 | PCI_EXP_LNKCAP_DLLLARC);
	rp.put_exp32(PCI_EXP_LNKCAP2, 0x0e);
	model.add(0, 8, rp);
	fm child2 = pcie_endpoint();
	add_pm(child2);
	model.add(2, 0, child2);
	scan_and_add();

	int ret = 1;
	unsigned long long t0 = ktest_clock_ns();
	run_in_task([&] { ret = pci_bridge_secondary_bus_reset(found(0, 0)); });
	EXPECT_EQ(ret, 0);
	// 2 ms of reset, then 1000 + 100 ms: at least that, and at most as long
	// as the two sleeps can take once rounded to ticks and timer granules.
	EXPECT_GE(ktest_clock_ns() - t0, (2 + 1000 + 100) * 1000000ull);
	EXPECT_LE(ktest_clock_ns() - t0, longest_sleep_ns(2) + longest_sleep_ns(1000 + 100));

	KlogCapture log;
	run_in_task([&] { ret = pci_bridge_secondary_bus_reset(found(0, 8)); });
	EXPECT_EQ(ret, -ENOTTY);
	EXPECT_EQ(lines_with(log, "Link Active"),
		  std::vector<std::string>{"pci 0000:00:01.0: Data Link Layer Link Active not set in 100 msec"});
}

} // namespace
