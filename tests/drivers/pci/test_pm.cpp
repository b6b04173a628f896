// Power states over the configuration model: the capability's messages
// at set-up, transitions and their refusals, the D3hot wait on the test
// clock, BARs written back after a soft reset, PME arming with its
// polling records, the sleep target per PME mask, and which bridges may
// go to D3.
#include "pci_model_fixture.h"
#include "support/kboot.h"

#include <string>
#include <vector>

namespace {

using pcimodel::fm;

// Offset of the power management capability in each function that has one, used below to reach its
// registers directly.
constexpr unsigned int pm_at = 0x50;

// pmc is the capability word, with the version in its low three bits and the PME mask from bit 11.
// pmcsr is the control word, whose low two bits are the power state the function starts in.
fm pm_endpoint(u16 pmc, u16 pmcsr = 0)
{
	fm f = pcimodel::endpoint();
	f.add_cap(pm_at, PCI_CAP_ID_PM);
	f.put16(pm_at + PCI_PM_PMC, pmc);
	f.put16(pm_at + PCI_PM_CTRL, pmcsr);
	// PME status is cleared by writing 1.
	f.set_w1c(pm_at + PCI_PM_CTRL, 2, PCI_PM_CTRL_PME_STATUS);
	return f;
}

class PciPm : public pcimodel::PciModel {
protected:
	// The bridge switches are kernel globals, so they are put back here for the next test, and for
	// the second half of a test that restarts the fixture by hand.
	void TearDown() override
	{
		PciModel::TearDown();
		pci_bridge_d3_force = pci_bridge_d3_disable = false;
	}
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("pm", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	// Changing state may sleep, so it runs in a kernel task. ret starts at 1, which is neither
	// success nor a negative error, so a task that did not run cannot pass as one.
	int set_state(struct pci_dev *d, int state)
	{
		int ret = 1;
		run_in_task([&] { ret = pci_set_power_state(d, state); });
		return ret;
	}
};

TEST_F(PciPm, the_capability_is_read_at_set_up)
{
	const u16 d0 = PCI_PM_CAP_PME_D0, d3 = PCI_PM_CAP_PME_D3hot | PCI_PM_CAP_PME_D3cold;
	// The low three bits are the version. Version 4 is not understood, so the whole capability is
	// ignored, its D1 and PME bits included.
	struct {
		u16 pmc;
		bool has_pm;
		std::vector<std::string> lines;
	} cases[] = {
		{3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2 | d0 | d3,
		 true,
		 {"pci 0000:00:00.0: supports D1 D2", "pci 0000:00:00.0: PME# supported from D0 D3hot D3cold"}},
		{2 | PCI_PM_CAP_D2 | PCI_PM_CAP_PME_D1 | PCI_PM_CAP_PME_D2,
		 true,
		 {"pci 0000:00:00.0: supports D2", "pci 0000:00:00.0: PME# supported from D1 D2"}},
		{3, true, {}},
		{4 | PCI_PM_CAP_D1 | d3, false, {"pci 0000:00:00.0: unsupported PM cap regs version (4)"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.pmc);
		model = pci_bus_model();
		// PME starts enabled in the model, so the check further down can tell whether set-up
		// disarmed it.
		fm &f = model.add(0, 0, pm_endpoint(c.pmc, PCI_PM_CTRL_PME_ENABLE));
		// This replaces the whole status register, so the capability list bit must be given again;
		// without it the power management capability would not be found.
		f.put16(PCI_STATUS, PCI_STATUS_CAP_LIST | PCI_STATUS_IMM_READY);
		KlogCapture log;
		scan_and_add();
		struct pci_dev *d = found(0, 0);
		std::vector<std::string> got;
		for (const std::string &t : log.texts())
			if (t.find("supports") != std::string::npos || t.find("PM") != std::string::npos)
				got.push_back(t);
		EXPECT_EQ(got, c.lines);
		EXPECT_EQ(d->pm_cap != 0, c.has_pm);
		// Shifting by 11 leaves one bit for each state, D0 lowest and D3cold highest. D0, D3hot
		// and D3cold together give 0x19.
		EXPECT_EQ(d->pme_support, c.has_pm ? (c.pmc >> 11) : 0);
		EXPECT_EQ(d->imm_ready, c.has_pm);
		EXPECT_EQ(d->d3hot_delay, c.has_pm ? 10u : 0u);
		// A device that can signal PME starts with it disarmed.
		EXPECT_EQ(!!(f.get16(pm_at + PCI_PM_CTRL) & PCI_PM_CTRL_PME_ENABLE), !c.has_pm || !(c.pmc >> 11));
		EXPECT_EQ(device_can_wakeup(&d->dev), c.has_pm && (c.pmc >> 11));
		TearDown();
		SetUp();
	}
}

TEST_F(PciPm, raising_a_function_without_power_management_reports_it_and_counts_it_on)
{
	model.add(0, 0, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	ASSERT_EQ(d->pm_cap, 0);
	// Set by hand to a state other than D0, so that the D0 seen afterwards must come from the
	// call, which still returns an error.
	d->current_state = PCI_D3hot;
	EXPECT_EQ(pci_raise_to_d0(d), -EIO);
	EXPECT_EQ(d->current_state, PCI_D0);
}

TEST_F(PciPm, transitions_and_their_refusals)
{
	const u16 both = 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2;
	// want_state is what the kernel must record and, while the function can be reached, what its
	// register must hold. From a low power state a shallower one other than D0 is refused. The two
	// quirk rows return 0 without moving. D3cold stops at D3hot, the deepest state that the
	// register's two bits can express.
	struct {
		const char *what;
		bool has_pm;
		u16 pmc;
		int from;
		int ask;
		int want_ret, want_state;
		const char *line;
		bool refuses = false, inaccessible = false;
		u16 dev_flags = 0;
		bool no_d1d2 = false;
	} cases[] = {
		{"D1 from D3hot", true, both, PCI_D3hot, PCI_D1, -EINVAL, PCI_D3hot, nullptr},
		{"D2 then D1 is shallower", true, both, PCI_D2, PCI_D1, -EINVAL, PCI_D2, nullptr},
		{"D1 to D2", true, both, PCI_D1, PCI_D2, 0, PCI_D2, nullptr},
		{"D3cold ends in D3hot", true, both, PCI_D0, PCI_D3cold, 0, PCI_D3hot, nullptr},
		{"no PM capability", false, 0, PCI_D0, PCI_D3hot, -EIO, PCI_D0, nullptr},
		{"D2 not supported", true, 3, PCI_D0, PCI_D2, -EIO, PCI_D0, nullptr},
		{"D1 and D2 off by quirk", true, both, PCI_D0, PCI_D1, 0, PCI_D0, nullptr, false, false, 0, true},
		{"no D3 by quirk", true, both, PCI_D0, PCI_D3hot, 0, PCI_D0, nullptr, false, false, PCI_DEV_FLAGS_NO_D3},
		{"inaccessible", true, both, PCI_D0, PCI_D3hot, -EIO, PCI_D3cold,
		 "pci 0000:00:00.0: Unable to change power state from D0 to D3hot, device inaccessible", false, true},
		{"inaccessible at D0", true, both, PCI_D3hot, PCI_D0, -EIO, PCI_D3cold,
		 "pci 0000:00:00.0: Unable to change power state from D3hot to D0, device inaccessible", false, true},
		{"refused", true, both, PCI_D0, PCI_D3hot, 0, PCI_D0,
		 "pci 0000:00:00.0: Refused to change power state from D0 to D3hot", true},
		{"refused at D0", true, both, PCI_D3hot, PCI_D0, 0, PCI_D3hot,
		 "pci 0000:00:00.0: Refused to change power state from D3hot to D0", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		// States D0 to D3hot have the values 0 to 3, the same as in the register, so from can be
		// used directly as the control word.
		fm &f = model.add(0, 0, c.has_pm ? pm_endpoint(c.pmc, (u16)c.from) : pcimodel::endpoint());
		scan_and_add();
		struct pci_dev *d = found(0, 0);
		d->current_state = c.from;
		d->dev_flags = c.dev_flags;
		d->no_d1d2 = c.no_d1d2;
		// Read-only state bits make the function ignore the request. The kernel notices by reading
		// the register back after the write.
		if (c.refuses)
			f.set_ro(pm_at + PCI_PM_CTRL, 2, PCI_PM_CTRL_STATE_MASK);
		// Done after the scan, since a function that cannot be read would not have been found.
		f.inaccessible = c.inaccessible;
		KlogCapture log;
		EXPECT_EQ(set_state(d, c.ask), c.want_ret);
		EXPECT_EQ(d->current_state, c.want_state);
		f.inaccessible = false;
		// An unreachable function is recorded as D3cold, which its register cannot show, so the
		// two are not compared there.
		if (c.has_pm && !c.inaccessible)
			EXPECT_EQ(f.get16(pm_at + PCI_PM_CTRL) & PCI_PM_CTRL_STATE_MASK, c.want_state);
		std::vector<std::string> want;
		if (c.line)
			want.push_back(c.line);
		EXPECT_EQ(log.texts(), want);
		TearDown();
		SetUp();
	}
}

TEST_F(PciPm, d3hot_waits_and_a_soft_reset_rewrites_the_bars)
{
	fm f = pm_endpoint(3);
	f.set_bar(0, 0x1000);
	f.put32(PCI_BASE_ADDRESS_0, 0x40000000);
	fm &m = model.add(0, 0, f);
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// Brings the function to a known D0 first, so that the times measured in the loop cover single
	// transitions.
	ASSERT_EQ(set_state(d, PCI_D0), 0);

	// The same wait applies on the way down and on the way up. The bounds allow 3 ms over the 10
	// ms delay, and a delay of 0 must not advance the clock at all.
	struct {
		unsigned int delay;
		bool no_soft_reset;
		unsigned long long min_ns, max_ns;
		bool bars_written;
	} cases[] = {
		{10, false, 10000000, 13000000, true},
		{10, true, 10000000, 13000000, false},
		{0, false, 0, 0, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.delay << " ms, No_Soft_Reset " << c.no_soft_reset);
		d->d3hot_delay = c.delay;
		m.put16(pm_at + PCI_PM_CTRL, c.no_soft_reset ? PCI_PM_CTRL_NO_SOFT_RESET : 0);
		unsigned long long t0 = ktest_clock_ns();
		ASSERT_EQ(set_state(d, PCI_D3hot), 0);
		unsigned long long slept = ktest_clock_ns() - t0;
		EXPECT_GE(slept, c.min_ns);
		EXPECT_LE(slept, c.max_ns);
		// The soft reset of D3hot loses the BARs.
		m.put32(PCI_BASE_ADDRESS_0, 0);
		// Starts a fresh record, so that the front entry below is the first write of the move to
		// D0.
		model.writes.clear();
		t0 = ktest_clock_ns();
		ASSERT_EQ(set_state(d, PCI_D0), 0);
		slept = ktest_clock_ns() - t0;
		EXPECT_GE(slept, c.min_ns);
		EXPECT_LE(slept, c.max_ns);
		EXPECT_EQ(d->current_state, PCI_D0);
		EXPECT_EQ(m.get32(PCI_BASE_ADDRESS_0) == 0x40000000, c.bars_written);
		// The power state has to be written before the BARs: values written while the function is
		// still in D3hot would be lost in the reset on leaving it.
		EXPECT_EQ(model.writes.front().where, (int)(pm_at + PCI_PM_CTRL));
		EXPECT_EQ(model.writes.front().val, 0u);
	}
}

TEST_F(PciPm, wake_up_is_armed_once_with_one_polling_record)
{
	model.add(0, 0, pm_endpoint(3 | PCI_PM_CAP_PME_D0 | PCI_PM_CAP_PME_D3hot));
	model.add(0, 8, pm_endpoint(3 | PCI_PM_CAP_PME_D0));
	fm &m = *model.at(0, 0);
	scan_and_add();
	struct pci_dev *d = found(0, 0), *d0_only = found(0, 8);
	// With nullptr the records of all devices are counted. The same count is compared at the end,
	// to show that none is left behind.
	unsigned int before = pci_pme_poll_records(nullptr);

	EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), -EINVAL); // may not wake the system yet
	device_init_wakeup(&d->dev, true);
	device_init_wakeup(&d0_only->dev, true);
	model.writes.clear();
	EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
	// Arming a second time succeeds without touching the device, which is why one write and one
	// polling record are expected.
	EXPECT_EQ(pci_enable_wake(d, PCI_D3hot, true), 0);
	EXPECT_EQ(model.writes.size(), 1u);
	EXPECT_TRUE(m.get16(pm_at + PCI_PM_CTRL) & PCI_PM_CTRL_PME_ENABLE);
	EXPECT_EQ(pci_pme_poll_records(d), 1u);
	EXPECT_TRUE(d->wakeup_prepared);
	EXPECT_TRUE(pci_dev_run_wake(d));

	// PME only from D0: nothing can wake it from D3hot.
	EXPECT_EQ(pci_enable_wake(d0_only, PCI_D3hot, true), -ENODEV);
	EXPECT_EQ(pci_pme_poll_records(d0_only), 0u);

	// Disarming has to undo both halves: the enable bit in the register and the polling record.
	EXPECT_EQ(pci_wake_from_d3(d, false), 0);
	EXPECT_FALSE(m.get16(pm_at + PCI_PM_CTRL) & PCI_PM_CTRL_PME_ENABLE);
	EXPECT_EQ(pci_pme_poll_records(d), 0u);
	EXPECT_EQ(pci_pme_poll_records(nullptr), before);
}

TEST_F(PciPm, the_sleep_target_follows_the_pme_mask)
{
	const u16 both = 3 | PCI_PM_CAP_D1 | PCI_PM_CAP_D2;
	// When wake-up is wanted, the target is the deepest state from which PME can be signalled:
	// with D1 and D2 in the mask it is D2. When it is not wanted the mask is ignored and D3hot is
	// chosen.
	struct {
		const char *what;
		bool has_pm;
		u16 pmc;
		bool may_wake;
		int want;
	} cases[] = {
		{"PME from D3hot", true, both | PCI_PM_CAP_PME_D0 | PCI_PM_CAP_PME_D2 | PCI_PM_CAP_PME_D3hot, true, PCI_D3hot},
		{"PME from D2 at the deepest", true, both | PCI_PM_CAP_PME_D1 | PCI_PM_CAP_PME_D2, true, PCI_D2},
		{"PME from D1", true, both | PCI_PM_CAP_PME_D0 | PCI_PM_CAP_PME_D1, true, PCI_D1},
		{"PME from D0 only", true, both | PCI_PM_CAP_PME_D0, true, PCI_D0},
		{"no wake-up wanted", true, both | PCI_PM_CAP_PME_D1, false, PCI_D3hot},
		{"no PM capability", false, 0, true, PCI_D0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		model.add(0, 0, c.has_pm ? pm_endpoint(c.pmc) : pcimodel::endpoint());
		scan_and_add();
		struct pci_dev *d = found(0, 0);
		ASSERT_EQ(set_state(d, PCI_D0), 0);
		device_init_wakeup(&d->dev, c.may_wake);
		EXPECT_EQ(pci_choose_state(d, PM_EVENT_ON), PCI_D0);
		EXPECT_EQ(pci_choose_state(d, 2), c.has_pm ? PCI_D3hot : PCI_D0);
		int ret = 1;
		run_in_task([&] { ret = pci_prepare_to_sleep(d); });
		// Each row here expects 0. The one without the capability succeeds because its target is
		// D0, where it already is.
		EXPECT_EQ(ret, c.has_pm || c.want == PCI_D0 ? 0 : -EIO);
		EXPECT_EQ(d->current_state, c.want);
		// Armed whenever wake-up is wanted and some state can signal it.
		EXPECT_EQ(!!d->wakeup_prepared, c.may_wake && c.has_pm);
		// Coming back must undo both effects of going to sleep, the lower state and the armed
		// wake-up.
		run_in_task([&] { ret = pci_back_from_sleep(d); });
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(d->current_state, PCI_D0);
		EXPECT_FALSE(d->wakeup_prepared);
		TearDown();
		SetUp();
	}
}

// Root port 00:00.0, switch ports 01:00.0 and 02:00.0, endpoint 03:00.0.
class BridgeD3 : public PciPm {
protected:
	void build()
	{
		const unsigned int types[] = {PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_DOWNSTREAM};
		for (unsigned int b = 0; b < 3; b++) {
			// Primary bus b, secondary b + 1 and subordinate 3: for b = 1 this is 0x030201.
			fm f = pcimodel::bridge(b | (b + 1) << 8 | 3 << 16);
			f.add_cap(pm_at, PCI_CAP_ID_PM);
			f.put16(pm_at + PCI_PM_PMC, 3);
			f.add_pcie_cap(0x60, 2, types[b]);
			model.add(b, 0, f);
		}
		// This endpoint signals PME from no state, which the wake-up step of the test below relies
		// on.
		model.add(3, 0, pm_endpoint(3));
		scan_and_add();
	}
	std::vector<int> flags()
	{
		return {(int)found(0, 0)->bridge_d3, (int)found(1, 0)->bridge_d3, (int)found(2, 0)->bridge_d3};
	}
};

TEST_F(BridgeD3, only_when_forced_and_refreshed_up_the_path)
{
	build();
	EXPECT_EQ(flags(), (std::vector<int>{0, 0, 0}));
	TearDown();
	SetUp();

	// Set before build(), since the flags are worked out while the bridges are scanned, and after
	// SetUp(), since TearDown() clears it.
	pci_bridge_d3_force = true;
	build();
	EXPECT_EQ(flags(), (std::vector<int>{1, 1, 1}));
	struct pci_dev *e = found(3, 0);
	// The endpoint forbids D3cold: its port can no longer go to D3, and
	// so neither can the ports above it.
	pci_d3cold_disable(e);
	EXPECT_EQ(flags(), (std::vector<int>{0, 0, 0}));
	pci_d3cold_enable(e);
	EXPECT_EQ(flags(), (std::vector<int>{1, 1, 1}));
	// A wake-up source that cannot signal PME from D3cold does the same.
	device_init_wakeup(&e->dev, true);
	// The refresh is asked for here after the wake-up setting has changed. It starts at the
	// endpoint and works through the three ports above it.
	pci_bridge_d3_refresh(e);
	EXPECT_EQ(flags(), (std::vector<int>{0, 0, 0}));
	TearDown();
	SetUp();

	// "off" beats "force".
	pci_bridge_d3_force = pci_bridge_d3_disable = true;
	build();
	EXPECT_EQ(flags(), (std::vector<int>{0, 0, 0}));
}

} // namespace
