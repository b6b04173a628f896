// Link power management over the configuration model: the latency budgets
// along a path of switches, the policies and their parameter, the "link"
// files, L1.2 timing, the refusal of old devices, the common clock and its
// retraining, the order of a link change's writes, driver requests and
// removal of the far end.
#include "pci_model_fixture.h"
#include "support/kboot.h"

#include "../../../drivers/pci/pcie/aspm.h"
#include <zelvo/init.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

// Builds small PCI Express trees in the configuration model, scans them and compares the resulting
// link records with the registers left in the model. Functions must be in the model before the
// scan, because the scan creates the link records, which hang off the port above each link. Tests
// then change policy, files, driver requests or power states and watch the support, capable,
// disable and enabled masks. Policy and the disable and force switches are globals shared with the
// code under test, so TearDown restores them.
const struct setup_switch *setup_switch_table(void);
unsigned int setup_switch_count(void);

namespace {

using pcimodel::fm;
// Offset of the PCI Express capability in functions built by pcie_fn; a register's absolute offset
// is this plus its PCI_EXP_ constant.
constexpr unsigned int exp_at = 0x40;

// L0s and L1 supported, exit latencies as encodings, slot clock and common clock on.
fm pcie_fn(fm f, unsigned int type, u32 l1_exit = 0, u32 l0s_exit = 0, u32 l1_acc = 7, u32 l0s_acc = 7)
{
	// The capability must exist before the put_exp calls below can fill in its registers.
	f.add_pcie_cap(exp_at, 2, type);
	// The acceptable latencies sit at bit 6 for L0s and bit 9 for L1; the default 7 means no
	// limit. RBER marks a device of revision 1.1 or later, and the tests of old devices overwrite
	// it.
	f.put_exp32(PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_RBER | l1_acc << 9 | l0s_acc << 6);
	// The exit latency encodings sit at bit 12 for L0s and bit 15 for L1. For L1, 0 counts as 1 µs
	// and 1 as 2 µs.
	f.put_exp32(PCI_EXP_LNKCAP, PCI_EXP_LNKCAP_ASPMS | l0s_exit << 12 | l1_exit << 15);
	f.put_exp16(PCI_EXP_LNKSTA, PCI_EXP_LNKSTA_SLC);
	f.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC);
	return f;
}

// A bridge with a PCI Express capability. The bytes of buses are, from the lowest, primary,
// secondary and subordinate: 0x050302 is a bridge on bus 2 leading to bus 3, with buses up to 5
// behind it.
fm port(unsigned int type, u32 buses, u32 l1_exit = 0)
{
	return pcie_fn(pcimodel::bridge(buses), type, l1_exit);
}

class PciAspm : public pcimodel::PciModel {
protected:
	void TearDown() override
	{
		// These outlive the fixture, so a test that switched ASPM off or forced it would otherwise
		// change the ones after it.
		aspm_policy = 0;
		aspm_disabled = false;
		aspm_force = false;
		aspm_support_enabled = true;
		PciModel::TearDown();
	}
	// Runs the body in a kernel task and waits for its end, so bodies may capture the caller's
	// locals by reference.
	void run_in_task(std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create("aspm", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	void scan() { run_in_task([&] { scan_and_add(); }); }
	// A root port and one endpoint below it.
	void one_link(fm ep)
	{
		// Bus numbers 0x010100 put the port on bus 0 and the endpoint on bus 1.
		model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
		model.add(1, 0, ep);
	}
	static const struct device_attribute *attr(int n)
	{
		// The group stores pointers to the embedded attribute, so the enclosing device_attribute
		// has to be recovered to reach show and store.
		return container_of(aspm_ctrl_attr_group.attrs[n], struct device_attribute, attr);
	}
	// Returns what the file's store function does: the number of bytes taken on success, so 1 for
	// "0", or a negative error number.
	ssize_t store(struct pci_dev *d, int n, const char *text)
	{
		ssize_t r = 0;
		run_in_task([&] { r = attr(n)->store(&d->dev, nullptr, text, std::string(text).size()); });
		return r;
	}
	std::string policy()
	{
		static char buf[4096];
		int n = pcie_aspm_policy_ops.get(buf, nullptr);
		// A negative result gives an empty string instead of a huge length.
		return std::string(buf, n > 0 ? n : 0);
	}
	int set_policy(const char *p)
	{
		int r = 0;
		run_in_task([&] { r = pcie_aspm_policy_ops.set(p, nullptr); });
		return r;
	}
};

// Indexes into aspm_ctrl_attr_group.attrs; the order must stay the same as in that group.
enum { A_CLKPM, A_L0S, A_L1, A_L1_1, A_L1_2, A_L1_1_PCIPM, A_L1_2_PCIPM };

TEST_F(PciAspm, l1_budget_along_two_switches)
{
	// l1_acc is the endpoint's acceptable latency as an encoding: 0, 1 and 2 stand for 1, 2 and 4
	// µs. The flags tell whether the root link, the link between the switches and the endpoint's
	// link keep L1.
	struct {
		u32 l1_acc;
		bool a, b, c;
	} cases[] = {
		// 1 µs: the endpoint's own link (1 µs exits) fits, the 2 µs links above do not.
		{0, false, false, true},
		// 2 µs: the 2 µs links lose L1 once a switch adds its 1 µs.
		{1, false, false, true},
		// 4 µs: 2 + 2 switches at the root link, 2 + 1 at the next: both fit.
		{2, true, true, true},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.l1_acc);
		// Two switches in a row: the root link joins buses 0 and 1, the middle link 2 and 3, the
		// last 4 and 5. A link's record is held by the port at its upper end, hence the lookups on
		// buses 0, 2 and 4.
		model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x050100, 1));
		model.add(1, 0, port(PCI_EXP_TYPE_UPSTREAM, 0x050201, 1));
		model.add(2, 0, port(PCI_EXP_TYPE_DOWNSTREAM, 0x050302, 1));
		model.add(3, 0, port(PCI_EXP_TYPE_UPSTREAM, 0x050403, 1));
		model.add(4, 0, port(PCI_EXP_TYPE_DOWNSTREAM, 0x050504, 0));
		model.add(5, 0, pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT, 0, 0, c.l1_acc));
		scan();
		struct aspm_link_state *a = found(0, 0)->link_state, *b = found(2, 0)->link_state,
				       *cl = found(4, 0)->link_state;
		ASSERT_TRUE(a && b && cl);
		EXPECT_EQ(cl->parent, b);
		EXPECT_EQ(b->parent, a);
		EXPECT_EQ(cl->root, a);
		// At 4 µs the root link needs 2 µs of exit plus 1 µs for each of two switches, exactly the
		// budget, so equality is allowed. At 2 µs the middle link needs 2 + 1 and loses L1.
		EXPECT_EQ((bool)(a->capable & ASPM_STATE_L1), c.a);
		EXPECT_EQ((bool)(b->capable & ASPM_STATE_L1), c.b);
		EXPECT_EQ((bool)(cl->capable & ASPM_STATE_L1), c.c);
		// The budget takes L1 out of capable but not out of support, which still tells what both
		// ends implement.
		EXPECT_EQ(cl->support & ASPM_STATE_L1, (u32)ASPM_STATE_L1);
		// Newest first.
		EXPECT_EQ(list_first_entry(&link_list, struct aspm_link_state, sibling), cl);
		// Taken down and set up by hand, so that each case scans a new tree. The functions are
		// cleared after the old devices are gone.
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciAspm, l0s_budget_per_direction)
{
	// Endpoint accepts 128 ns of L0s; the port exits in 64 ns, the endpoint in 256 ns.
	model.add(0, 0, pcie_fn(pcimodel::bridge(0x010100), PCI_EXP_TYPE_ROOT_PORT, 0, 0));
	// The arguments after the type are L1 exit, L0s exit, acceptable L1 and acceptable L0s, all as
	// encodings.
	model.add(1, 0, pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT, 0, 2, 7, 1));
	scan();
	struct aspm_link_state *l = found(0, 0)->link_state;
	// The port's 64 ns fits into 128 ns, so the upstream direction survives; the endpoint's 256 ns
	// does not, so the downstream direction is dropped. The two directions are judged separately.
	EXPECT_EQ(l->capable & ASPM_STATE_L0S, (u32)ASPM_STATE_L0S_UP);
}

TEST_F(PciAspm, powersave_waits_for_a_device_to_be_enabled)
{
	// Set before the scan, so the link is created under this policy and the unchanged registers
	// show that applying it was put off.
	aspm_policy = POLICY_POWERSAVE;
	one_link(pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT));
	scan();
	fm *rp = model.at(0, 0), *ep = model.at(1, 0);
	EXPECT_EQ(rp->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, 0) << "firmware's settings kept";
	EXPECT_EQ(ep->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, 0);
	int r = 1;
	run_in_task([&] { r = pci_enable_device(found(1, 0)); });
	EXPECT_EQ(r, 0);
	// 3 is both control bits, L0s and L1.
	EXPECT_EQ(rp->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, 3);
	EXPECT_EQ(ep->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, 3);
	EXPECT_TRUE(pcie_aspm_enabled(found(1, 0)));
}

TEST_F(PciAspm, a_link_change_writes_in_order)
{
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// Both ends start with L1 on, so that the first policy change has something to switch off.
	ep.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	rp.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	model.add(0, 0, rp);
	model.add(1, 0, ep);
	scan();
	struct pci_dev *d = found(1, 0);
	EXPECT_EQ(d->bus->self->link_state->enabled, (u32)ASPM_STATE_L1) << "firmware's L1 read back";
	// Lists the buses whose Link Control was written, in order: 0 is the port and 1 the endpoint.
	// The order matters because the lower device must not have L1 enabled while the port above it
	// does not.
	auto lnkctl_writes = [&] {
		std::vector<unsigned int> buses;
		for (auto &w : model.writes)
			if (w.where == (int)(exp_at + PCI_EXP_LNKCTL))
				buses.push_back(w.bus);
		return buses;
	};
	// Turning L1 off: the device below first, the port last.
	model.writes.clear();
	ASSERT_EQ(set_policy("performance"), 0);
	EXPECT_EQ(lnkctl_writes(), (std::vector<unsigned int>{1, 0}));
	// The common clock bit shares this register and must survive the change.
	EXPECT_EQ(model.at(0, 0)->exp16(PCI_EXP_LNKCTL), PCI_EXP_LNKCTL_CCC);
	// Turning it on: the port first.
	model.writes.clear();
	ASSERT_EQ(set_policy("powersave"), 0);
	EXPECT_EQ(lnkctl_writes(), (std::vector<unsigned int>{0, 1}));
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL), PCI_EXP_LNKCTL_CCC | 3);
	// The same policy again changes nothing.
	model.writes.clear();
	ASSERT_EQ(set_policy("powersave"), 0);
	EXPECT_TRUE(model.writes.empty());
	// An unknown name is refused.
	EXPECT_EQ(set_policy("fastest"), -EINVAL);
}

TEST_F(PciAspm, the_policy_parameter_reads_every_name)
{
	// Brackets mark the policy in force, and a space follows each name, including the last.
	EXPECT_EQ(policy(), "[default] performance powersave powersupersave \n");
	aspm_policy = POLICY_POWER_SUPERSAVE;
	EXPECT_EQ(policy(), "default performance powersave [powersupersave] \n");
}

TEST_F(PciAspm, link_files_forbid_and_allow_states)
{
	one_link(pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT));
	scan();
	struct pci_dev *d = found(1, 0);
	struct aspm_link_state *l = found(0, 0)->link_state;
	// The substates depend on L1, so forbidding L1 forbids them as well.
	EXPECT_EQ(store(d, A_L1, "0"), 1);
	EXPECT_EQ(l->disable, (u32)(ASPM_STATE_L1 | ASPM_STATE_L1SS));
	// Allowing one substate also lifts the ban on L1, without which it could not be used; the
	// other three substates stay forbidden.
	EXPECT_EQ(store(d, A_L1_2, "1"), 1);
	EXPECT_EQ(l->disable, (u32)(ASPM_STATE_L1_1 | ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1_2_PCIPM))
		<< "L1.2 and L1 allowed again";
	EXPECT_EQ(store(d, A_L0S, "maybe"), -EINVAL);
	EXPECT_EQ(store(d, A_CLKPM, "maybe"), -EINVAL);
	// Text that does not parse must leave the earlier setting alone.
	EXPECT_FALSE(l->clkpm_disable);
	// Sized and aligned like the page that sysfs gives to show functions.
	alignas(4096) static char buf[4096];
	ASSERT_EQ(set_policy("powersave"), 0);
	// The file shows whether the state is enabled, so a policy that turns L1 on has to be set
	// first.
	EXPECT_EQ(attr(A_L1)->show(&d->dev, nullptr, buf), 2);
	EXPECT_EQ(std::string(buf, 2), "1\n");
	EXPECT_EQ(store(d, A_L0S, "0"), 1);
	// With L0s forbidden under powersave, L1 is what remains in the control bits.
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, PCI_EXP_LNKCTL_ASPM_L1);
	attr(A_L0S)->show(&d->dev, nullptr, buf);
	EXPECT_EQ(buf[0], '0');
	// Visibility: the link capable of L0s and L1, without substates or clock PM.
	auto visible = [&](int n) {
		return aspm_ctrl_attr_group.is_visible(&d->dev.kobj, aspm_ctrl_attr_group.attrs[n], n);
	};
	EXPECT_EQ(visible(A_L0S), 0644);
	EXPECT_EQ(visible(A_L1), 0644);
	EXPECT_EQ(visible(A_L1_1), 0);
	EXPECT_EQ(visible(A_CLKPM), 0);
	// The root port has no link above it.
	EXPECT_EQ(aspm_ctrl_attr_group.is_visible(&found(0, 0)->dev.kobj, aspm_ctrl_attr_group.attrs[A_L1], A_L1), 0);
}

TEST_F(PciAspm, pcie_aspm_off)
{
	const struct setup_switch *sw = nullptr;
	// Finds the handler by its parameter name, the way the boot command line reaches it.
	for (unsigned int i = 0; i < setup_switch_count(); i++)
		if (std::string(setup_switch_table()[i].str) == "pcie_aspm=")
			sw = &setup_switch_table()[i];
	ASSERT_NE(sw, nullptr);
	KlogCapture log;
	// A writable array, because the handler takes a non-const string.
	char off[] = "off";
	// Must come before the scan, since the point is that no link record gets created.
	sw->setup_func(off);
	EXPECT_TRUE(log.contains("PCIe ASPM is disabled")) << log.joined();
	one_link(pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT));
	scan();
	struct pci_dev *d = found(1, 0);
	EXPECT_EQ(found(0, 0)->link_state, nullptr);
	EXPECT_EQ(set_policy("powersave"), -EPERM);
	// Goes through the seven files named in the enum above.
	for (int n = 0; n < 7; n++)
		EXPECT_EQ(aspm_ctrl_attr_group.is_visible(&d->dev.kobj, aspm_ctrl_attr_group.attrs[n], n), 0);
	// Cleared so that the messages checked below come from the driver requests and not from the
	// boot parameter.
	log.clear();
	EXPECT_EQ(pci_disable_link_state(d, PCIE_LINK_STATE_L1), -EPERM);
	EXPECT_TRUE(log.contains("can't disable ASPM; OS doesn't have ASPM control")) << log.joined();
	EXPECT_EQ(pci_enable_link_state(d, PCIE_LINK_STATE_L1), -EPERM);
	EXPECT_TRUE(log.contains("can't override BIOS ASPM; OS doesn't have ASPM control")) << log.joined();
}

TEST_F(PciAspm, driver_requests)
{
	one_link(pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT));
	scan();
	struct pci_dev *d = found(1, 0);
	// A request is made for a device but acts on the link above it, and the root port has none.
	EXPECT_EQ(pci_disable_link_state(found(0, 0), PCIE_LINK_STATE_L1), -EINVAL) << "no link above a root port";
	struct aspm_link_state *l = found(0, 0)->link_state;
	int r = 1;
	run_in_task([&] { r = pci_enable_link_state(d, PCIE_LINK_STATE_L1_1); });
	EXPECT_EQ(r, 0);
	// Asking for L1.1 brings L1 with it, since the substate is entered from L1.
	EXPECT_EQ(l->aspm_default, (u32)(ASPM_STATE_L1 | ASPM_STATE_L1_1));
	// The request is kept in aspm_default in full, while enabled is limited to what the link can
	// do.
	EXPECT_EQ(l->enabled, (u32)ASPM_STATE_L1) << "no substates capable";
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & 3, PCI_EXP_LNKCTL_ASPM_L1);
	run_in_task([&] { r = pci_disable_link_state(d, PCIE_LINK_STATE_L1 | PCIE_LINK_STATE_CLKPM); });
	EXPECT_EQ(r, 0);
	// Forbidding L1 forbids its substates too, as with the file.
	EXPECT_EQ(l->disable, (u32)(ASPM_STATE_L1 | ASPM_STATE_L1SS));
	EXPECT_TRUE(l->clkpm_disable);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & 3, 0);
	run_in_task([&] { r = pci_disable_link_state(d, PCIE_LINK_STATE_L0S); });
	// Requests add up: L0s joins the states forbidden before, and together they make up the full
	// set.
	EXPECT_EQ(l->disable, (u32)ASPM_STATE_ALL);
}

TEST_F(PciAspm, old_and_conventional_devices_refuse_the_link)
{
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// Zero removes the RBER bit, by which a device older than revision 1.1 is recognised.
	ep.put_exp32(PCI_EXP_DEVCAP, 0);
	one_link(ep);
	KlogCapture log;
	scan();
	EXPECT_TRUE(log.contains("pci 0000:01:00.0: disabling ASPM on pre-1.1 PCIe device.  You can enable it with "
				 "'pcie_aspm=force'"))
		<< log.joined();
	struct aspm_link_state *l = found(0, 0)->link_state;
	// A refused link still has its record, with its states forbidden.
	ASSERT_NE(l, nullptr);
	// Everything forbidden, so whatever firmware enabled is switched off;
	// the PCI-PM substates of components not known to be in D0 stay.
	EXPECT_EQ(l->enabled, (u32)ASPM_STATE_L1_SS_PCIPM);
	EXPECT_EQ(l->disable, (u32)ASPM_STATE_ALL);
	EXPECT_EQ(l->capable, 0u);
	EXPECT_TRUE(l->clkpm_disable);
}

TEST_F(PciAspm, force_accepts_old_devices)
{
	aspm_force = true;
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// RBER stays clear, so the device still looks old, while the acceptable L1 latency is kept at
	// no limit.
	ep.put_exp32(PCI_EXP_DEVCAP, 0x7u << 9);
	one_link(ep);
	KlogCapture log;
	scan();
	EXPECT_FALSE(log.contains("pre-1.1")) << log.joined();
	EXPECT_EQ(found(0, 0)->link_state->disable, 0u);
}

TEST_F(PciAspm, common_clock_retrain_failure_restores_the_bits)
{
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	// Both ends report the slot clock but have the common clock bit off, so the scan tries to set
	// it and has to retrain the link.
	rp.put_exp16(PCI_EXP_LNKCTL, 0);
	// The longest span the field can hold, so training does not end within the wait and the change
	// has to be undone.
	rp.train_span_ns = ~0ull;
	model.add(0, 0, rp);
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	ep.put_exp16(PCI_EXP_LNKCTL, 0);
	model.add(1, 0, ep);
	KlogCapture log;
	scan();
	EXPECT_TRUE(log.contains("pci 0000:00:00.0: ASPM: Could not configure common clock")) << log.joined();
	EXPECT_EQ(model.at(0, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC, 0);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC, 0);
	EXPECT_EQ(model.at(0, 0)->retrains, 1u);
	EXPECT_FALSE(log.contains("inconsistent")) << "the port had no common clock to be inconsistent with";
}

// One end without the slot clock: a common clock set on both ends is
// switched off, with a retrain.
TEST_F(PciAspm, a_common_clock_without_a_slot_clock_is_cleared)
{
	model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// Clears the slot clock status of the endpoint, while its common clock bit stays set from
	// pcie_fn.
	ep.put_exp16(PCI_EXP_LNKSTA, 0);
	model.add(1, 0, ep);
	scan();
	EXPECT_EQ(model.at(0, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC, 0);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC, 0);
	EXPECT_EQ(model.at(0, 0)->retrains, 1u);
}

TEST_F(PciAspm, an_inconsistent_common_clock_is_reconfigured)
{
	model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// The port keeps its common clock bit and the endpoint has none, which is the mismatch.
	ep.put_exp16(PCI_EXP_LNKCTL, 0);
	model.add(1, 0, ep);
	KlogCapture log;
	scan();
	EXPECT_TRUE(log.contains("ASPM: current common clock configuration is inconsistent, reconfiguring"))
		<< log.joined();
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_CCC, PCI_EXP_LNKCTL_CCC);
	// Setting the bit takes effect through retraining, and one round must do.
	EXPECT_EQ(model.at(0, 0)->retrains, 1u);
	EXPECT_FALSE(log.contains("Could not configure common clock"));
}

TEST_F(PciAspm, l12_timing)
{
	KlogCapture log;
	struct pci_dev dummy = {};
	dummy.dev.init_name = "0000:00:00.0";
	// The scale picks the unit and the value multiplies it: 5 x 2 µs, 5 x 10 µs and 5 x 100 µs.
	// Scale 3 is reserved, so it logs an error and gives 0.
	EXPECT_EQ(calc_l12_pwron(&dummy, 0, 5), 10u);
	EXPECT_EQ(calc_l12_pwron(&dummy, 1, 5), 50u);
	EXPECT_EQ(calc_l12_pwron(&dummy, 2, 5), 500u);
	EXPECT_EQ(calc_l12_pwron(&dummy, 3, 5), 0u);
	EXPECT_TRUE(log.contains("calc_l12_pwron: Invalid T_PwrOn scale: 3")) << log.joined();
	// The threshold is a 10-bit value in units of 32 to the power of scale, in ns, rounded up. 33
	// µs is over 1023 units of 32 ns, so it moves to 1024 ns units: 33000 / 1024 rounds up to 33.
	// 1048 µs would need 1024 of those, so it moves on to scale 3.
	struct {
		u32 us, scale, value;
	} cases[] = {{1, 0, 1000}, {2, 1, 63}, {6, 1, 188}, {32, 1, 1000}, {33, 2, 33}, {1047, 2, 1023}, {1048, 3, 32}};
	for (auto &c : cases) {
		// 9 is no scale in the table, so an output that was never written would be noticed.
		u32 scale = 9, value = 0;
		encode_l12_threshold(c.us, &scale, &value);
		EXPECT_EQ(scale, c.scale) << c.us;
		EXPECT_EQ(value, c.value) << c.us;
	}
}

TEST_F(PciAspm, l1_substates_and_the_l12_registers)
{
	// Both sides: all substates; common-mode 10 µs and 20 µs; power-on 3 x 10 and 2 x 100 µs.
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	rp.add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
	// The low five bits are the support flags; the common-mode time starts at bit 8, the power-on
	// scale at bit 16 and its value at bit 19.
	rp.put32(0x104, 0x1f | 10 << 8 | 1 << 16 | 3 << 19);
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	ep.add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
	ep.put32(0x104, 0x1f | 20 << 8 | 2 << 16 | 2 << 19);
	// Firmware's enable bits differ on purpose. The endpoint has 0xf and the port 0xa, and a
	// substate counts as enabled only when both have it, which leaves the two kinds of L1.1.
	ep.put32(0x108, 0x0000000f);
	rp.put32(0x108, 0x0000000a);
	rp.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	ep.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	model.add(0, 0, rp);
	model.add(1, 0, ep);
	scan();
	struct aspm_link_state *l = found(0, 0)->link_state;
	ASSERT_NE(l, nullptr);
	// No LTR on the path: the device cannot do ASPM L1.2.
	EXPECT_EQ(l->support & ASPM_STATE_L1SS, (u32)(ASPM_STATE_L1_1 | ASPM_STATE_L1_1_PCIPM | ASPM_STATE_L1_2_PCIPM));
	EXPECT_EQ(l->enabled, (u32)(ASPM_STATE_L1 | ASPM_STATE_L1_1 | ASPM_STATE_L1_1_PCIPM));
	EXPECT_EQ(model.at(1, 0)->get32(0x108) & 0xf, 0xfu) << "enabled as wanted already: not written";
	// T_common 20, power-on 200 µs from the device: threshold 226 µs, scale 2, value 221.
	u32 ctl1 = 20u << 8 | 2u << 29 | 221u << 16;
	// Scale 2 with value 2, the endpoint's 200 µs, goes to both ends because it is longer than the
	// port's 30 µs. The threshold adds 6 µs to 20 + 200, and 226000 / 1024 rounds up to 221.
	EXPECT_EQ(model.at(0, 0)->get32(0x10c), 2u | 2u << 3);
	EXPECT_EQ(model.at(1, 0)->get32(0x10c), 2u | 2u << 3);
	EXPECT_EQ(model.at(0, 0)->get32(0x108) & 0xe3ffff00, ctl1);
	// The mask leaves bits 8 to 15 out, so the common-mode time is compared for the port alone.
	EXPECT_EQ(model.at(1, 0)->get32(0x108) & 0xe3ff0000, ctl1 & 0xe3ff0000);
	// Registers that already hold the timing are not written again.
	TearDown();
	// The local rp and ep are copies, so they can be adjusted and added again for a second scan.
	model.functions.clear();
	model.writes.clear();
	SetUp();
	rp.put32(0x108, 0xa | ctl1);
	rp.put32(0x10c, 2u | 2u << 3);
	ep.put32(0x108, 0xa | (ctl1 & 0xe3ffff00));
	ep.put32(0x10c, 2u | 2u << 3);
	model.add(0, 0, rp);
	model.add(1, 0, ep);
	scan();
	// 0x108 to 0x10f covers both L1 substate control registers.
	for (auto &w : model.writes)
		EXPECT_FALSE(w.where >= 0x108 && w.where < 0x110) << std::hex << w.bus << " " << w.where;
	l = found(0, 0)->link_state;
	// In D0 the performance policy turns every substate and L1 off.
	found(0, 0)->current_state = PCI_D0;
	// Both ends must be in D0 for the PCI-PM substates to be switched off, and the scan does not
	// leave them marked so.
	found(1, 0)->current_state = PCI_D0;
	ASSERT_EQ(set_policy("performance"), 0);
	EXPECT_EQ(model.at(0, 0)->get32(0x108) & 0xf, 0u);
	EXPECT_EQ(model.at(1, 0)->get32(0x108) & 0xf, 0u);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & 3, 0);
	EXPECT_EQ(l->enabled, 0u);
}

TEST_F(PciAspm, substates_need_both_ends)
{
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	rp.add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
	rp.put32(0x104, 0x1f);
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	// Decoding bits that would read as substate bits at offset 4 if the missing capability were used.
	ep.put16(PCI_COMMAND, 0x000f);
	one_link(ep);
	// Replaces the plain port that one_link put there, so it has to come after it.
	model.add(0, 0, rp);
	scan();
	EXPECT_EQ(found(0, 0)->link_state->support & ASPM_STATE_L1SS, 0u);
	EXPECT_EQ(model.at(0, 0)->get32(0x10c), 0u) << "no L1.2 timing written";
}

TEST_F(PciAspm, removing_function_0_frees_the_link)
{
	model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x030100, 1));
	model.add(1, 0, port(PCI_EXP_TYPE_UPSTREAM, 0x030201, 1));
	model.add(2, 0, port(PCI_EXP_TYPE_DOWNSTREAM, 0x030302, 1));
	// The last argument is an acceptable L1 latency of encoding 1, which is 2 µs.
	model.add(3, 0, pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT, 0, 0, 1));
	scan();
	struct aspm_link_state *root = found(0, 0)->link_state;
	EXPECT_EQ(root->capable & ASPM_STATE_L1, 0u) << "2 µs + 1 µs switch beyond 2 µs";
	run_in_task([&] {
		// Removal expects the caller to hold the rescan lock.
		pci_lock_rescan_remove();
		pci_stop_and_remove_bus_device(found(3, 0));
		pci_unlock_rescan_remove();
	});
	EXPECT_EQ(found(2, 0)->link_state, nullptr);
	// With the endpoint gone its budget no longer counts, so L1 has to be worked out again for the
	// links above.
	EXPECT_EQ(root->capable & ASPM_STATE_L1, (u32)ASPM_STATE_L1) << "the root re-checked without the endpoint";
	EXPECT_EQ(list_first_entry(&link_list, struct aspm_link_state, sibling), root);
}


// PCI-PM L1.1 enabled by firmware without ASPM L1: the performance policy
// turns it off only when both ends are in D0.
TEST_F(PciAspm, pcipm_substates_stay_while_an_end_is_outside_d0)
{
	struct {
		int up, down;
		u32 enabled;
	} cases[] = {
		{PCI_D0, PCI_D0, 0},
		{PCI_D0, PCI_D3hot, ASPM_STATE_L1_1_PCIPM},
		{PCI_D3hot, PCI_D0, ASPM_STATE_L1_1_PCIPM},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.up << " " << c.down);
		fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
		fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
		for (fm *f : {&rp, &ep}) {
			f->add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
			// The capability offers PCI-PM L1.1 alone, and the 0x2 written below is the matching
			// enable bit.
			f->put32(0x104, PCI_L1SS_CAP_L1_PM_SS | PCI_L1SS_CAP_PCIPM_L1_1);
			f->put32(0x108, 0x2u);
		}
		model.add(0, 0, rp);
		model.add(1, 0, ep);
		scan();
		struct aspm_link_state *l = found(0, 0)->link_state;
		ASSERT_NE(l, nullptr);
		EXPECT_EQ(l->enabled, (u32)ASPM_STATE_L1_1_PCIPM) << "firmware's substate read back";
		// Set after the scan, so that the state governs the policy change and not the creation of
		// the link.
		found(0, 0)->current_state = c.up;
		found(1, 0)->current_state = c.down;
		ASSERT_EQ(set_policy("performance"), 0);
		EXPECT_EQ(l->enabled, c.enabled);
		// The registers must agree with the record, so a substate that stays also keeps its enable
		// bit on both ends.
		u32 ctl1 = c.enabled ? 0x2u : 0;
		EXPECT_EQ(model.at(0, 0)->get32(0x108) & 0xf, ctl1);
		EXPECT_EQ(model.at(1, 0)->get32(0x108) & 0xf, ctl1);
		ASSERT_EQ(set_policy("default"), 0);
		EXPECT_EQ(policy(), "[default] performance powersave powersupersave \n");
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

// The latency budget binds only an endpoint in D0 (or of unknown state):
// 2 µs exits against a 1 µs budget.
TEST_F(PciAspm, a_power_state_change_rechecks_the_budget)
{
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100, 1);
	rp.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT, 1, 0, 0);
	ep.put_exp16(PCI_EXP_LNKCTL, PCI_EXP_LNKCTL_CCC | PCI_EXP_LNKCTL_ASPM_L1);
	model.add(0, 0, rp);
	model.add(1, 0, ep);
	scan();
	struct pci_dev *bridge = found(0, 0), *d = found(1, 0);
	struct aspm_link_state *l = bridge->link_state;
	ASSERT_NE(l, nullptr);
	// Firmware's L1 is remembered as the default although the budget keeps it off, which is why it
	// can return later.
	EXPECT_EQ(l->aspm_default, (u32)ASPM_STATE_L1);
	EXPECT_EQ(l->enabled, 0u) << "over budget at the scan";
	bridge->current_state = PCI_D0;
	d->current_state = PCI_D0;
	run_in_task([&] { aspm_pm_state_change(bridge, false); });
	EXPECT_EQ(l->capable & ASPM_STATE_L1, 0u);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, 0);
	EXPECT_FALSE(pcie_aspm_enabled(d)) << "a link with nothing enabled";
	// Outside D0 the endpoint's budget no longer binds, so the recheck restores L1 from the
	// remembered default.
	d->current_state = PCI_D3hot;
	run_in_task([&] { aspm_pm_state_change(bridge, false); });
	EXPECT_EQ(l->enabled, (u32)ASPM_STATE_L1);
	EXPECT_EQ(model.at(0, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, PCI_EXP_LNKCTL_ASPM_L1);
	EXPECT_EQ(model.at(1, 0)->exp16(PCI_EXP_LNKCTL) & PCI_EXP_LNKCTL_ASPMC, PCI_EXP_LNKCTL_ASPM_L1);
}

TEST_F(PciAspm, link_files_of_a_device_without_a_link_refuse_writes)
{
	one_link(pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT));
	scan();
	struct pci_dev *rp = found(0, 0);
	// The text is valid, so the refusal comes from the missing link and not from parsing.
	EXPECT_EQ(store(rp, A_CLKPM, "1"), -EINVAL);
	EXPECT_EQ(store(rp, A_L1, "1"), -EINVAL);
	EXPECT_FALSE(pcie_aspm_enabled(rp));
	EXPECT_EQ(pci_enable_link_state(rp, PCIE_LINK_STATE_L1), -EINVAL);
	EXPECT_EQ(pci_disable_link_state(rp, PCIE_LINK_STATE_L1), -EINVAL);
}

// A conventional function behind a PCIe-to-PCI bridge has no link of its
// own, though the bridge keeps a (refused) link record.
TEST_F(PciAspm, a_conventional_function_below_a_pcie_bridge_has_no_link)
{
	model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x020100));
	model.add(1, 0, port(PCI_EXP_TYPE_PCIE_BRIDGE, 0x020201));
	// Not wrapped in pcie_fn, so this function has no PCI Express capability.
	model.add(2, 0, pcimodel::endpoint());
	scan();
	ASSERT_NE(found(1, 0)->link_state, nullptr);
	struct pci_dev *conv = found(2, 0);
	ASSERT_NE(conv, nullptr);
	EXPECT_EQ(pci_disable_link_state(conv, PCIE_LINK_STATE_L1), -EINVAL);
	EXPECT_EQ(store(conv, A_L1, "0"), -EINVAL);
	EXPECT_EQ(aspm_ctrl_attr_group.is_visible(&conv->dev.kobj, aspm_ctrl_attr_group.attrs[A_L1], A_L1), 0);
}

// Equal power-on times (10 x 10 µs upstream, 1 x 100 µs downstream): the
// downstream side's scale and value go to both Control 2 registers.
TEST_F(PciAspm, a_power_on_tie_takes_the_downstream_values)
{
	fm rp = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	fm ep = pcie_fn(pcimodel::endpoint(), PCI_EXP_TYPE_ENDPOINT);
	rp.add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
	rp.put32(0x104, PCI_L1SS_CAP_L1_PM_SS | PCI_L1SS_CAP_PCIPM_L1_2 | 10 << 8 | 1 << 16 | 10 << 19);
	ep.add_ext_cap(0x100, PCI_EXT_CAP_ID_L1SS);
	ep.put32(0x104, PCI_L1SS_CAP_L1_PM_SS | PCI_L1SS_CAP_PCIPM_L1_2 | 10 << 8 | 2 << 16 | 1 << 19);
	model.add(0, 0, rp);
	model.add(1, 0, ep);
	scan();
	// 0x0a is value 1 shifted left by 3 with scale 2. Taking the upstream side would have given 10
	// shifted left by 3 with scale 1, which is 0x51.
	EXPECT_EQ(model.at(0, 0)->get32(0x10c), 0x0au);
	EXPECT_EQ(model.at(1, 0)->get32(0x10c), 0x0au);
}

} // namespace
