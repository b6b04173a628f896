// PCI Express settings along a path, over the configuration model: port
// types, payload sizes under each bus policy, extended tags, relaxed
// ordering and LTR at device add; the device patterns of the boot
// lists and the "resource_alignment" file; ACS redirection, ARI
// forwarding, AtomicOps routing; link speed, bandwidth and retraining;
// the payload and read-request setters.
#include "pci_model_fixture.h"
#include "support/kboot.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using pcimodel::fm;

// Root ports of this id do not take relaxed ordering.
constexpr u16 ro_vendor = 0xabcd, ro_device = 0x0e01;
// Runs while a matching device is being set up, so the flag stands on the root port before the
// functions below it are scanned and look up at it.
void mark_no_relaxed_ordering(struct pci_dev *dev) { dev->dev_flags |= PCI_DEV_FLAGS_NO_RELAXED_ORDERING; }
// The registration holds for the whole test program: a model function given this vendor and device
// pair gets the flag, in whichever test it appears.
DECLARE_PCI_FIXUP_HEADER(ro_vendor, ro_device, mark_no_relaxed_ordering);

// Where port() and ep() place the PCI Express capability. Tests add register offsets to it when
// they need an absolute configuration address, for write-1-to-clear bits or for matching recorded
// writes.
constexpr unsigned int exp_cap = 0x40;

// A PCI Express bridge of the given port type: payload supported and set
// as their codes (128 << code bytes).
fm port(unsigned int type, u32 buses, unsigned int mpss = 2, unsigned int mps = 0, bool slot = false)
{
	// buses is the bus number register: primary in the low byte, then secondary, then subordinate.
	// 0x030201 is a bridge on bus 1 that leads to bus 2 and covers buses up to 3.
	fm f = pcimodel::bridge(buses);
	f.add_pcie_cap(exp_cap, 2, type, slot);
	// The supported payload sits in the lowest bits of Device Capabilities, so the code goes in
	// unshifted: 2 means 128 << 2 = 512 bytes. The other capabilities start out as zero, and tests
	// that need one write the register again.
	f.put_exp32(PCI_EXP_DEVCAP, mpss);
	// The payload in use starts at bit 5, so code 2 is stored as 0x40. The read request field is
	// left at 0, which is 128 bytes.
	f.put_exp16(PCI_EXP_DEVCTL, (u16)(mps << 5));
	return f;
}

// The endpoint counterpart of port(), with the same capability offset and payload codes. The
// default device id 0x0002 is the one that the "pci:1234:0002" patterns below select.
fm ep(unsigned int mpss = 2, unsigned int mps = 0, u16 device = 0x0002)
{
	fm f = pcimodel::endpoint(0x1234, device);
	f.add_pcie_cap(exp_cap, 2, PCI_EXP_TYPE_ENDPOINT);
	f.put_exp32(PCI_EXP_DEVCAP, mpss);
	f.put_exp16(PCI_EXP_DEVCTL, (u16)(mps << 5));
	return f;
}

// Reads the model's register and not a field of struct pci_dev, so it shows what really reached
// the device: 0x40 gives 2, that is 512 bytes.
unsigned int mps_code(const fm &f) { return (f.exp16(PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_PAYLOAD) >> 5; }

// Keeps log order and repeated lines, so comparing the result with a list checks the number and
// order of messages as well as their text.
std::vector<std::string> lines_with(const KlogCapture &log, const char *needle)
{
	std::vector<std::string> out;
	for (const std::string &t : log.texts())
		if (t.find(needle) != std::string::npos)
			out.push_back(t);
	return out;
}

class PcieSettings : public pcimodel::PciModel {
protected:
	// The settings reset here are kernel globals that outlive the fixture object. Table tests also
	// call this by hand between rows, so each row starts from the defaults; a test that sets one
	// of them must do so after SetUp().
	void TearDown() override
	{
		PciModel::TearDown();
		pcie_bus_config = PCIE_BUS_DEFAULT;
		pci_ari_disabled = false;
		// Tests point this at a character array on their own stack, so the pointer must not be
		// left for the next scan to follow.
		disable_acs_redir_param = nullptr;
		// A lone newline stores an empty list, as the_file_replaces_the_list_whole shows.
		resource_alignment_store(&pci_bus_type, "\n", 1);
	}
	// Needs the root bus to exist. Tests that change a host flag before devices are scanned call
	// make_root() first, then set the flag, then scan.
	struct pci_host_bridge *host() { return pci_find_host_bridge(root); }
	// What the platform does after assigning resources: each hierarchy
	// below a root port gets the bus policy.
	void configure_hierarchies()
	{
		struct pci_bus *child;
		list_for_each_entry(child, &root->children, node)
			pcie_bus_configure_settings(child);
	}
	// Runs body in a kernel task, where it may sleep on the test clock.
	void run_in_task(std::function<void()> body)
	{
		// The ASSERT leaves this helper alone, not the calling test. Callers therefore start their
		// result at 1, which is neither success nor a negative error, so a body that did not run
		// shows up in the check that follows.
		struct task_struct *t = ktest_task_create("pcie", std::move(body));
		ASSERT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
};

// One row of the payload table. The wanted sizes are codes as in port(): 0 is 128 bytes, 1 is 256
// and 2 is 512.
struct mps_case {
	const char *what;
	enum pcie_bus_config_types policy;
	fm root_port;
	bool with_switch;
	// Read only when with_switch is set. Hot-plug on the root port is asked for through the slot
	// argument of port() instead.
	bool hotplug_down;
	fm endpoint;
	// Codes at the end: root port, both switch ports, endpoint.
	unsigned int want_root, want_switch, want_ep;
	// The payload lines in order (not checked when empty).
	std::vector<std::string> lines;
};

TEST_F(PcieSettings, payload_sizes_follow_the_bus_policy)
{
	// top leaves buses 1 to 3 for a switch with the endpoint behind it; top1 covers bus 1 alone,
	// for an endpoint directly below the root port.
	const u32 top = 0x030100, top1 = 0x010100;
	// Type 4 is a root port. In the first row it runs at 512 while the endpoint takes at most 256:
	// the root port is lowered to code 1, then the endpoint is raised from 128 to the same 256.
	// The second row goes the other way, with the endpoint coming down from 256 to the root port's
	// 128.
	const mps_case cases[] = {
		{"default: a root port above what the endpoint takes is lowered", PCIE_BUS_DEFAULT, port(4, top1, 2, 2),
		 false, false, ep(1, 0), 1, 0, 1,
		 {"pci 0000:01:00.0: Upstream bridge's Max Payload Size set to 256 (was 512, max 512)",
		  "pci 0000:01:00.0: Max Payload Size set to 256 (was 128, max 256)"}},
		{"default: an endpoint follows a root port set lower", PCIE_BUS_DEFAULT, port(4, top1, 2, 0), false, false,
		 ep(2, 1), 0, 0, 0, {"pci 0000:01:00.0: Max Payload Size set to 128 (was 256, max 512)"}},
		{"tune off: only a warning naming the bridge", PCIE_BUS_TUNE_OFF, port(4, top1, 2, 2), false, false,
		 ep(1, 0), 2, 0, 0,
		 {"pci 0000:01:00.0: Max Payload Size 128, but upstream 0000:00:00.0 set to 512; if necessary, use "
		  "\"pci=pcie_bus_safe\" and report a bug"}},
		{"safe: a hot-plug switch port makes everything 128", PCIE_BUS_SAFE, port(4, top, 2, 2), true, true,
		 ep(2, 2), 0, 0, 0,
		 {"pci 0000:00:00.0: Max Payload Size set to  128/ 512 (was  512), Max Read Rq  128",
		  "pci 0000:01:00.0: Max Payload Size set to  128/ 512 (was  512), Max Read Rq  128",
		  "pci 0000:02:00.0: Max Payload Size set to  128/ 512 (was  512), Max Read Rq  128",
		  "pci 0000:03:00.0: Max Payload Size set to  128/ 512 (was  512), Max Read Rq  128"}},
		{"safe: without hot-plug the least supported size", PCIE_BUS_SAFE, port(4, top, 2, 2), true, false,
		 ep(1, 0), 1, 1, 1, {}},
		{"safe: a hot-plug root port lowers nothing", PCIE_BUS_SAFE, port(4, top1, 2, 2, true), false, false,
		 ep(2, 0), 2, 0, 2, {}},
		{"performance: each function as large as it and its bridge allow", PCIE_BUS_PERFORMANCE,
		 port(4, top1, 2, 2), false, false, ep(1, 0), 2, 0, 1,
		 {"pci 0000:00:00.0: Max Payload Size set to  512/ 512 (was  512), Max Read Rq  512",
		  "pci 0000:01:00.0: Max Payload Size set to  256/ 256 (was  128), Max Read Rq  256"}},
		{"default: a switch's port above an endpoint that takes less is not lowered", PCIE_BUS_DEFAULT,
		 port(4, top, 2, 2), true, false, ep(1, 0), 2, 2, 0,
		 {"pci 0000:03:00.0: can't set Max Payload Size to 512; if necessary, use \"pci=pcie_bus_safe\" and "
		  "report a bug"}},
		{"peer-to-peer: 128 everywhere", PCIE_BUS_PEER2PEER, port(4, top1, 2, 2), false, false, ep(2, 2), 0, 0, 0,
		 {}},
	};
	for (const mps_case &c : cases) {
		SCOPED_TRACE(c.what);
		// Drops the functions of the previous row; the kernel side was already torn down and set
		// up again at the end of that row.
		model = pci_bus_model();
		// Set before the scan, so that both the settings made at device add and the later pass
		// over each hierarchy work under the same policy.
		pcie_bus_config = c.policy;
		fm &rp = model.add(0, 0, c.root_port);
		// Reads back the slot flag given to port(): a root port with a slot is also made hot-plug
		// capable, which is the case where the safe policy leaves a 512 root port alone.
		if (rp.exp16(PCI_EXP_FLAGS) & PCI_EXP_FLAGS_SLOT)
			rp.put_exp32(PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
		// The endpoint sits on bus 1 directly below the root port, or on bus 3 when the upstream
		// port 01:00.0 and the downstream port 02:00.0 come between.
		unsigned int ep_bus = 1;
		if (c.with_switch) {
			// Both switch ports support 512 and start there, so a lowered size at the end can only
			// come from the policy under test.
			model.add(1, 0, port(PCI_EXP_TYPE_UPSTREAM, 0x030201, 2, 2));
			fm &down = model.add(2, 0, port(PCI_EXP_TYPE_DOWNSTREAM, 0x030302, 2, 2, c.hotplug_down));
			down.put_exp32(PCI_EXP_SLTCAP, c.hotplug_down ? PCI_EXP_SLTCAP_HPC : 0);
			ep_bus = 3;
		}
		model.add(ep_bus, 0, c.endpoint);
		// Capturing starts before the scan because some of the expected payload lines are printed
		// while devices are being added.
		KlogCapture log;
		scan_and_add();
		// Needs the complete tree: the size for a hierarchy depends on the functions at its bottom
		// as well as on its root port.
		configure_hierarchies();
		if (!c.lines.empty())
			EXPECT_EQ(lines_with(log, "Payload"), c.lines) << log.joined();
		EXPECT_EQ(mps_code(*model.at(0, 0)), c.want_root);
		if (c.with_switch) {
			EXPECT_EQ(mps_code(*model.at(1, 0)), c.want_switch);
			EXPECT_EQ(mps_code(*model.at(2, 0)), c.want_switch);
		}
		EXPECT_EQ(mps_code(*model.at(ep_bus, 0)), c.want_ep);
		// Under this policy the read request size follows the function's own payload. The endpoint
		// of this row ends at 256, so its read requests are held to 256 too.
		if (c.policy == PCIE_BUS_PERFORMANCE)
			EXPECT_EQ(pcie_get_readrq(found(ep_bus, 0)), 256);
		// Starting the fixture again gives the next row a fresh root bus. The SetUp() of the last
		// row is matched by the TearDown() that the test framework runs itself.
		TearDown();
		SetUp();
	}
}

TEST_F(PcieSettings, a_port_claiming_the_wrong_direction_is_corrected)
{
	// The right direction follows from the parent: below a root port or a downstream port there
	// must be an upstream port, and below an upstream port a downstream one. Rows without a line
	// already claim the right type and must stay as they are.
	struct {
		unsigned int parent, claimed, recorded;
		const char *line;
	} cases[] = {
		{PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_UPSTREAM,
		 "pci 0000:01:00.0: claims to be downstream port but is acting as upstream port, correcting type"},
		{PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_UPSTREAM,
		 "pci 0000:01:00.0: claims to be downstream port but is acting as upstream port, correcting type"},
		{PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_DOWNSTREAM,
		 "pci 0000:01:00.0: claims to be upstream port but is acting as downstream port, correcting type"},
		{PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_DOWNSTREAM, PCI_EXP_TYPE_DOWNSTREAM, nullptr},
		{PCI_EXP_TYPE_ROOT_PORT, PCI_EXP_TYPE_UPSTREAM, PCI_EXP_TYPE_UPSTREAM, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.claimed << " below " << c.parent);
		model = pci_bus_model();
		model.add(0, 0, port(c.parent, 0x020100));
		model.add(1, 0, port(c.claimed, 0x020201));
		KlogCapture log;
		scan_and_add();
		struct pci_dev *d = found(1, 0);
		ASSERT_NE(d, nullptr);
		// Only the type field changes: version 2 stays.
		EXPECT_EQ(d->pcie_flags_reg, c.recorded << 4 | 2);
		EXPECT_EQ(lines_with(log, "claims to be"), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
		TearDown();
		SetUp();
	}
}

TEST_F(PcieSettings, extended_tags_follow_the_host_bridge)
{
	// The kernel changes the bit only when the function supports it and its state differs from
	// what the host bridge allows, and only a change is logged. The fifth row is supported and
	// forbidden but already off, so it stays silent.
	struct {
		bool supported, enabled, host_forbids, want;
		const char *line;
	} cases[] = {
		{false, false, false, false, nullptr},
		{false, true, true, true, nullptr}, // not supported: left alone, even when forbidden
		{true, false, false, true, "pci 0000:00:00.0: enabling Extended Tags"},
		{true, true, true, false, "pci 0000:00:00.0: disabling Extended Tags"},
		{true, false, true, false, nullptr},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.supported << c.enabled << c.host_forbids);
		model = pci_bus_model();
		fm &f = model.add(0, 0, ep());
		// Replaces the whole register, the payload code from ep() included, so extended tags are
		// the one capability in play.
		f.put_exp32(PCI_EXP_DEVCAP, c.supported ? PCI_EXP_DEVCAP_EXT_TAG : 0);
		f.put_exp16(PCI_EXP_DEVCTL, c.enabled ? PCI_EXP_DEVCTL_EXT_TAG : 0);
		// The root is made ahead of the scan so that the host's flag is in place when the device
		// is configured.
		make_root();
		host()->no_ext_tags = c.host_forbids;
		KlogCapture log;
		scan_and_add();
		EXPECT_EQ(!!(f.exp16(PCI_EXP_DEVCTL) & PCI_EXP_DEVCTL_EXT_TAG), c.want);
		EXPECT_EQ(lines_with(log, "Extended Tags"), c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
		TearDown();
		SetUp();
	}
}

TEST_F(PcieSettings, relaxed_ordering_is_cleared_below_a_root_port_that_refuses_it)
{
	// The identity is replaced so that the header fixup at the top matches this port. The other
	// root port keeps its normal id and serves as the control.
	fm quirky = port(PCI_EXP_TYPE_ROOT_PORT, 0x010100);
	quirky.put16(PCI_VENDOR_ID, ro_vendor);
	quirky.put16(PCI_DEVICE_ID, ro_device);
	model.add(0, 0, quirky);
	// The second argument is device << 3 | function, so 8 is 00:01.0. Its secondary bus is 2, next
	// to bus 1 of the first port.
	model.add(0, 8, port(PCI_EXP_TYPE_ROOT_PORT, 0x020200));
	fm &below_quirky = model.add(1, 0, ep());
	fm &below_plain = model.add(2, 0, ep());
	// No-snoop is set as a witness: it has to survive, which shows that the relaxed ordering bit
	// is cleared on its own and the register is not rewritten whole.
	below_quirky.put_exp16(PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN | PCI_EXP_DEVCTL_NOSNOOP_EN);
	below_plain.put_exp16(PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_RELAX_EN);
	KlogCapture log;
	scan_and_add();
	EXPECT_EQ(below_quirky.exp16(PCI_EXP_DEVCTL), PCI_EXP_DEVCTL_NOSNOOP_EN);
	EXPECT_EQ(below_plain.exp16(PCI_EXP_DEVCTL), PCI_EXP_DEVCTL_RELAX_EN);
	EXPECT_TRUE(pcie_relaxed_ordering_enabled(found(2, 0)));
	// A single line is expected, so the endpoint below the plain root port must have been left
	// without a message.
	EXPECT_EQ(lines_with(log, "Relaxed Ordering"),
		  std::vector<std::string>{
			  "pci 0000:01:00.0: Relaxed Ordering disabled because the Root Port didn't support it"});
}

TEST_F(PcieSettings, ltr_is_enabled_only_along_a_path_from_the_root_port)
{
	// native says whether the host lets the kernel control LTR. In the last row it does not, but
	// firmware has already switched the root port on: that port counts as part of a path, while
	// the endpoint is still left off.
	struct {
		const char *what;
		bool root_ltr, root_enabled, native;
		bool want_root, want_ep;
	} cases[] = {
		{"both support it", true, false, true, true, true},
		{"the root port does not", false, false, true, false, false},
		{"the host keeps LTR", true, false, false, false, false},
		{"firmware enabled the root port", true, true, false, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		fm &rp = model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
		rp.put_exp32(PCI_EXP_DEVCAP2, c.root_ltr ? PCI_EXP_DEVCAP2_LTR : 0);
		rp.put_exp16(PCI_EXP_DEVCTL2, c.root_enabled ? PCI_EXP_DEVCTL2_LTR_EN : 0);
		fm &e = model.add(1, 0, ep());
		// The endpoint supports LTR in each row, so its outcome depends on the root port and the
		// host alone.
		e.put_exp32(PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_LTR);
		make_root();
		host()->native_ltr = c.native;
		scan_and_add();
		EXPECT_EQ(found(0, 0)->ltr_path, c.want_root);
		EXPECT_EQ(!!(rp.exp16(PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_LTR_EN), c.want_root);
		EXPECT_EQ(found(1, 0)->ltr_path, c.want_ep);
		EXPECT_EQ(!!(e.exp16(PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_LTR_EN), c.want_ep);
		TearDown();
		SetUp();
	}

	// A function added later turns LTR back on in its bridge first.
	model = pci_bus_model();
	fm &rp = model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
	rp.put_exp32(PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_LTR);
	scan_and_add();
	ASSERT_TRUE(found(0, 0)->ltr_path);
	// Clears the bit behind the kernel's back: the register is off while ltr_path still says on,
	// which is the mismatch that the next device add has to repair.
	rp.put_exp16(PCI_EXP_DEVCTL2, 0);
	model.add(1, 0, ep()).put_exp32(PCI_EXP_DEVCAP2, PCI_EXP_DEVCAP2_LTR);
	// Forgets the writes of the first scan, so that the list below holds only what adding the new
	// function caused.
	model.writes.clear();
	pci_scan_slot(found(0, 0)->subordinate, 0);
	std::vector<std::pair<unsigned int, u32>> ltr_writes;
	// Both functions keep the capability at the same offset, so the bus number tells them apart: 0
	// is the bridge and 1 the endpoint.
	for (const pci_config_write &w : model.writes)
		if (w.where == (int)(exp_cap + PCI_EXP_DEVCTL2))
			ltr_writes.push_back({w.bus, w.val & PCI_EXP_DEVCTL2_LTR_EN});
	// The order matters. Once its bit is set an endpoint may send LTR messages, and a port above
	// that has LTR off treats them as unsupported requests, so the bridge must come first.
	std::vector<std::pair<unsigned int, u32>> want = {{0, PCI_EXP_DEVCTL2_LTR_EN}, {1, PCI_EXP_DEVCTL2_LTR_EN}};
	EXPECT_EQ(ltr_writes, want);
	EXPECT_TRUE(found(1, 0)->ltr_path);
}

// 00:00.0 bridge -> bus 1: 01:00.0 bridge -> bus 2: 02:00.0 and 02:00.1
// (8086:1234, subsystem 1af4:1100).
class DevPattern : public PcieSettings {
protected:
	void SetUp() override
	{
		PcieSettings::SetUp();
		model.add(0, 0, pcimodel::bridge(0x020100));
		model.add(1, 0, pcimodel::bridge(0x020201));
		for (unsigned int fn = 0; fn < 2; fn++) {
			fm f = pcimodel::endpoint(0x8086, 0x1234);
			// Marks the device as multi-function. Without this bit a scan stops after function 0
			// and 02:00.1 would not be found.
			f.put8(PCI_HEADER_TYPE, 0x80);
			f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1af4);
			f.put16(PCI_SUBSYSTEM_ID, 0x1100);
			model.add(2, fn, f);
		}
		scan_and_add();
	}
};

TEST_F(DevPattern, patterns_name_devices_by_identity_or_path)
{
	// After "pci:" come vendor and device, optionally with the subsystem pair, and a zero matches
	// any value. Otherwise the text is a path: "0000:01:00.0/00.1" starts at bridge 01:00.0 and
	// takes device 0 function 1 below it, which is 02:00.1. The result is 1 for a match, 0 for a
	// miss and -EINVAL for bad syntax. A semicolon may follow a pattern, but a comma after a path
	// is an error.
	struct {
		const char *text;
		unsigned int bus, devfn;
		int want;
		size_t end; // where the end position is left (for results >= 0)
	} cases[] = {
		{"pci:8086:1234", 2, 1, 1, 13},
		{"pci:8086:1234:1af4:1100;x", 2, 0, 1, 23},
		{"pci:8086:1234:1af4:1101", 2, 0, 0, 23},
		{"pci:0:0", 0, 0, 1, 7},
		{"pci:8086", 2, 0, -EINVAL, 0},
		{"pci:zz:1234", 2, 0, -EINVAL, 0},
		{"0000:01:00.0/00.1", 2, 1, 1, 17},
		{"0000:01:00.0/00.1", 2, 0, 0, 17},
		{"01:00.0/00.1", 2, 1, 1, 12},
		{"0000:00:00.0/00.0/00.1", 2, 1, 1, 22},
		{"0000:00:00.0/00.1", 2, 1, 0, 17},
		{"0000:02:00.1;pci:0:0", 2, 1, 1, 12},
		{"0001:02:00.1", 2, 1, 0, 12},
		{"0000:01:00.0/00.1q", 2, 1, -EINVAL, 0},
		{"0000:01:00.0/00", 2, 1, -EINVAL, 0},
		{"0000:02:00.1x", 2, 1, -EINVAL, 0},
		{"0000:02:00.1,pci:0:0", 2, 1, -EINVAL, 0},
		{"02:00", 2, 1, -EINVAL, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		struct pci_dev *d = found(c.bus, c.devfn);
		ASSERT_NE(d, nullptr);
		// The end position must also move on a miss, so that a caller walking a list can go on to
		// the next pattern. "pci:8086:1234:1af4:1101" does not match, yet leaves the end at 23.
		const char *end = c.text;
		EXPECT_EQ(pci_match_dev_spec(d, c.text, &end), c.want);
		if (c.want >= 0)
			EXPECT_EQ((size_t)(end - c.text), c.end);
	}
}

// The alignment file's list applies to devices set up after it is written.
class Alignment : public PcieSettings {
protected:
	// For texts that must be accepted in full; a refusal is tested by calling the store method
	// directly.
	void store(const std::string &text)
	{
		ASSERT_EQ(resource_alignment_store(&pci_bus_type, text.c_str(), text.size()), (ssize_t)text.size());
	}
	std::string show()
	{
		// Show methods get a whole page.
		alignas(4096) static char page[4096];
		ssize_t n = resource_alignment_show(&pci_bus_type, page);
		return std::string(page, n > 0 ? (size_t)n : 0);
	}
};

TEST_F(Alignment, requested_orders_resize_matching_bars)
{
	// An order n asks for 1 << n bytes, so 13 gives 0x2000 and an end of 0x1fff. Without an order,
	// or with an invalid one such as 64 or -1, the page size 0x1000 is used. In the seventh row
	// the first pattern misses and the second applies: 1 << 14 = 0x4000. A pattern that does not
	// parse ends the search, and the message quotes the rest of the list from there.
	struct {
		const char *list;
		u32 want_end; // of the 256-byte BAR 0, 0 when left untouched
		std::vector<std::string> lines;
	} cases[] = {
		{"13@pci:1234:0002", 0x1fff, {"pci 0000:00:00.0: BAR0 [mem 0xc0000000-0xc00000ff]: requesting alignment to 0x2000"}},
		{"pci:1234:0002", 0x0fff, {"pci 0000:00:00.0: BAR0 [mem 0xc0000000-0xc00000ff]: requesting alignment to 0x1000"}},
		{"64@pci:1234:0002", 0x0fff,
		 {"PCI: Invalid requested alignment (order 64)",
		  "pci 0000:00:00.0: BAR0 [mem 0xc0000000-0xc00000ff]: requesting alignment to 0x1000"}},
		{"63@pci:1234:0002", 0, {}},
		{"40@pci:1234:0002", 0, {}},
		{"-1@pci:1234:0002", 0x0fff,
		 {"PCI: Invalid requested alignment (order -1)",
		  "pci 0000:00:00.0: BAR0 [mem 0xc0000000-0xc00000ff]: requesting alignment to 0x1000"}},
		{"13@pci:1234:9999,14@0000:00:00.0", 0x3fff,
		 {"pci 0000:00:00.0: BAR0 [mem 0xc0000000-0xc00000ff]: requesting alignment to 0x4000"}},
		{"13@0000:00:00.0q;14@pci:0:0", 0, {"PCI: Can't parse resource_alignment parameter: 0000:00:00.0q;14@pci:0:0"}},
		{"13@0000:00:00.0,14@pci:0:0", 0, {"PCI: Can't parse resource_alignment parameter: 0000:00:00.0,14@pci:0:0"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list);
		model = pci_bus_model();
		fm &f = model.add(0, 0, pcimodel::endpoint());
		f.set_bar(0, 0x100);
		// The BAR holds a bus address. The host bridge of this fixture maps it 0x80000000 higher,
		// so the resource is expected at 0xc0000000.
		f.put32(PCI_BASE_ADDRESS_0, 0x40000000);
		f.put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
		store(c.list);
		KlogCapture log;
		// Only the scan runs here, so the resource is checked as device set-up left it.
		make_root();
		pci_scan_child_bus(root);
		struct pci_dev *d = found(0, 0);
		ASSERT_NE(d, nullptr);
		std::vector<std::string> got;
		for (const std::string &t : log.texts())
			if (t.find("align") != std::string::npos)
				got.push_back(t);
		EXPECT_EQ(got, c.lines);
		// A resized BAR gives up its address: it starts at 0 and is marked unset until it is
		// assigned again. Memory decoding goes off as well, since the device would otherwise still
		// answer at the old place.
		if (c.want_end) {
			EXPECT_EQ(d->resource[0].start, 0u);
			EXPECT_EQ(d->resource[0].end, c.want_end);
			EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);
			EXPECT_FALSE(f.get16(PCI_COMMAND) & PCI_COMMAND_MEMORY);
		} else {
			EXPECT_EQ(d->resource[0].start, 0xc0000000u);
			EXPECT_EQ(d->resource[0].end, 0xc00000ffu);
			EXPECT_FALSE(d->resource[0].flags & IORESOURCE_UNSET);
			EXPECT_TRUE(f.get16(PCI_COMMAND) & PCI_COMMAND_MEMORY);
		}
		TearDown();
		SetUp();
	}
}

TEST_F(Alignment, a_bar_as_large_as_the_requested_alignment_is_left_alone)
{
	fm &f = model.add(0, 0, pcimodel::endpoint());
	// 0x2000 is exactly 1 << 13. A BAR is naturally aligned to its own size, so the request is
	// already met and the resource keeps its address.
	f.set_bar(0, 0x2000);
	f.put32(PCI_BASE_ADDRESS_0, 0x40000000);
	f.put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
	store("13@pci:1234:0002");
	KlogCapture log;
	make_root();
	pci_scan_child_bus(root);
	struct pci_dev *d = found(0, 0);
	ASSERT_NE(d, nullptr);
	EXPECT_FALSE(log.contains("requesting alignment")) << log.joined();
	EXPECT_EQ(d->resource[0].start, 0xc0000000u);
	EXPECT_EQ(d->resource[0].end, 0xc0001fffu);
	EXPECT_FALSE(d->resource[0].flags & IORESOURCE_UNSET);
}

TEST_F(Alignment, a_host_bridge_is_refused_and_bridge_windows_turned_off)
{
	fm hostb(0x1234, 0x0009, 0x060000, 0);
	hostb.set_bar(0, 0x100);
	model.add(0, 0, hostb);
	fm b = pcimodel::bridge(0x010100);
	// These registers hold address bits 31 to 20 in their upper twelve bits: 0x4000 and 0x4010
	// open the window 0x40000000 to 0x401fffff.
	b.put16(PCI_MEMORY_BASE, 0x4000);
	b.put16(PCI_MEMORY_LIMIT, 0x4010);
	model.add(0, 8, b);
	// The zeros match any device and subsystem, so this one pattern selects both the host bridge
	// and the bridge at 00:01.0.
	store("pci:1234:0:0:0");
	KlogCapture log;
	make_root();
	pci_scan_child_bus(root);
	EXPECT_TRUE(log.contains("pci 0000:00:00.0: Can't reassign resources to host bridge")) << log.joined();
	EXPECT_EQ(found(0, 0)->resource[0].end - found(0, 0)->resource[0].start, 0xffu);
	// The bridge's windows are turned off, to be sized again.
	EXPECT_EQ(model.at(0, 8)->get16(PCI_MEMORY_BASE), 0xfff0);
	// A base above the limit is how a bridge window is closed, so 0xfff0 with 0 forwards nothing.
	EXPECT_EQ(model.at(0, 8)->get16(PCI_MEMORY_LIMIT), 0);
}

TEST_F(Alignment, the_file_replaces_the_list_whole)
{
	EXPECT_EQ(show(), "");
	// The text is cut at the first newline, and what follows it is not kept.
	store("13@pci:0:0\n;ignored");
	EXPECT_EQ(show(), "13@pci:0:0\n");
	store("\n");
	EXPECT_EQ(show(), "");
	// 4094 characters, the newline added on output and the terminating zero fill a 4096-byte page
	// exactly, so one character more is refused.
	std::string big(4094, 'x');
	store(big);
	EXPECT_EQ(show(), big + "\n");
	big += 'x';
	EXPECT_EQ(resource_alignment_store(&pci_bus_type, big.c_str(), big.size()), -EINVAL);
	// The refused write left the earlier list in place: 4094 characters and a newline.
	EXPECT_EQ(show().size(), 4095u);
}

TEST_F(PcieSettings, acs_redirection_is_turned_off_for_matching_devices)
{
	// Redirection is the RR, CR and EC bits. SV and UF are set as well, to show that the other
	// controls survive.
	fm with = ep(2, 0, 0x0002);
	with.add_ext_cap(0x100, PCI_EXT_CAP_ID_ACS);
	with.put16(0x100 + PCI_ACS_CAP, 0x3f);
	with.put16(0x100 + PCI_ACS_CTRL, PCI_ACS_SV | PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF | PCI_ACS_EC);
	model.add(0, 0, with);
	// 0x0003 is on the list but has no ACS capability, which earns a message. 0x0004 is not on the
	// list and must stay silent.
	model.add(0, 8, ep(2, 0, 0x0003));
	model.add(0, 16, ep(2, 0, 0x0004));
	char list[] = "pci:1234:0002;pci:1234:0003";
	disable_acs_redir_param = list;
	KlogCapture log;
	scan_and_add();
	EXPECT_EQ(found(0, 0)->acs_cap, 0x100);
	// Nothing asked for ACS, so only redirection changes.
	EXPECT_EQ(model.at(0, 0)->get16(0x100 + PCI_ACS_CTRL), PCI_ACS_SV | PCI_ACS_UF);
	std::vector<std::string> want = {
		"pci 0000:00:00.0: disabled ACS redirect",
		"pci 0000:00:01.0: cannot disable ACS redirect for this hardware as it does not have ACS capabilities"};
	EXPECT_EQ(lines_with(log, "ACS"), want);

	// A list that does not parse is reported once, whole.
	TearDown();
	// The TearDown() just before also cleared the parameter, so the second list is set again
	// below.
	SetUp();
	model = pci_bus_model();
	model.add(0, 0, ep());
	model.add(0, 8, ep());
	// Both functions have device id 0x0002, so the first pattern misses and parsing reaches the
	// second, where the trailing q is the error. Two devices meet the bad list, but one message is
	// expected.
	char bad[] = "pci:1234:0003;0000:00:01.0q";
	disable_acs_redir_param = bad;
	log.clear();
	scan_and_add();
	EXPECT_EQ(lines_with(log, "ACS") , std::vector<std::string>{});
	EXPECT_EQ(lines_with(log, "disable_acs_redir"),
		  std::vector<std::string>{"PCI: Can't parse disable_acs_redir parameter: pci:1234:0003;0000:00:01.0q"});
}

TEST_F(PcieSettings, ari_forwarding_follows_function_zero)
{
	// Forwarding needs the bridge's support, an ARI capability in function 0 below it, and ARI not
	// disabled by parameter.
	struct {
		bool bridge_ari, fn_ari, disabled;
		bool want;
	} cases[] = {
		{true, true, false, true},
		{true, false, false, false},
		{false, true, false, false},
		{true, true, true, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.bridge_ari << c.fn_ari << c.disabled);
		model = pci_bus_model();
		pci_ari_disabled = c.disabled;
		fm &rp = model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
		rp.put_exp32(PCI_EXP_DEVCAP2, c.bridge_ari ? PCI_EXP_DEVCAP2_ARI : 0);
		// Set beforehand: a function without ARI clears it, "noari" leaves it.
		rp.put_exp16(PCI_EXP_DEVCTL2, c.bridge_ari ? PCI_EXP_DEVCTL2_ARI : 0);
		fm f = ep();
		if (c.fn_ari)
			f.add_ext_cap(0x100, PCI_EXT_CAP_ID_ARI);
		model.add(1, 0, f);
		scan_and_add();
		EXPECT_EQ(found(0, 0)->ari_enabled, c.want);
		// With "noari" the kernel does not touch the register: the bit set beforehand remains
		// although ari_enabled is false.
		EXPECT_EQ(!!(rp.exp16(PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ARI), c.want || (c.bridge_ari && c.disabled));
		TearDown();
		SetUp();
	}
}

TEST_F(PcieSettings, atomic_ops_need_routing_up_to_a_capable_root_port)
{
	// The requests below ask for both sizes at once, so a root port that completes only 32-bit
	// operations is not enough.
	const u32 comp = PCI_EXP_DEVCAP2_ATOMIC_COMP32 | PCI_EXP_DEVCAP2_ATOMIC_COMP64;
	struct {
		const char *what;
		u32 root_cap, up_cap, down_cap;
		u16 up_ctl2;
		int want;
	} cases[] = {
		{"routed all the way", comp, PCI_EXP_DEVCAP2_ATOMIC_ROUTE, PCI_EXP_DEVCAP2_ATOMIC_ROUTE, 0, 0},
		{"a downstream port without routing", comp, PCI_EXP_DEVCAP2_ATOMIC_ROUTE, 0, 0, -EINVAL},
		{"an upstream port without routing", comp, 0, PCI_EXP_DEVCAP2_ATOMIC_ROUTE, 0, -EINVAL},
		{"a root port lacking a size", PCI_EXP_DEVCAP2_ATOMIC_COMP32, PCI_EXP_DEVCAP2_ATOMIC_ROUTE,
		 PCI_EXP_DEVCAP2_ATOMIC_ROUTE, 0, -EINVAL},
		{"egress blocked", comp, PCI_EXP_DEVCAP2_ATOMIC_ROUTE, PCI_EXP_DEVCAP2_ATOMIC_ROUTE,
		 PCI_EXP_DEVCTL2_ATOMIC_EGRESS_BLOCK, -EINVAL},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x030100)).put_exp32(PCI_EXP_DEVCAP2, c.root_cap);
		fm &up = model.add(1, 0, port(PCI_EXP_TYPE_UPSTREAM, 0x030201));
		up.put_exp32(PCI_EXP_DEVCAP2, c.up_cap);
		// Egress blocking is set in the upstream port's control register, so a path whose
		// capabilities all allow routing can still be refused.
		up.put_exp16(PCI_EXP_DEVCTL2, c.up_ctl2);
		model.add(2, 0, port(PCI_EXP_TYPE_DOWNSTREAM, 0x030302)).put_exp32(PCI_EXP_DEVCAP2, c.down_cap);
		fm &e = model.add(3, 0, ep());
		scan_and_add();
		struct pci_dev *e_dev = found(3, 0);
		// Marked by hand for one call, before the real request, so that a refusal cannot be
		// mistaken for the effect of an earlier success.
		e_dev->is_virtfn = 1;
		EXPECT_EQ(pci_enable_atomic_ops_to_root(e_dev, comp), -EINVAL) << "a virtual function";
		e_dev->is_virtfn = 0;
		EXPECT_EQ(pci_enable_atomic_ops_to_root(found(3, 0), comp), c.want);
		// The requester bit goes on only after the whole path has been accepted; a refusal must
		// leave it clear.
		EXPECT_EQ(!!(e.exp16(PCI_EXP_DEVCTL2) & PCI_EXP_DEVCTL2_ATOMIC_REQ), c.want == 0);
		// Only endpoints ask.
		EXPECT_EQ(pci_enable_atomic_ops_to_root(found(2, 0), comp), -EINVAL);
		TearDown();
		SetUp();
	}
}

TEST_F(PcieSettings, payload_and_read_request_setters)
{
	fm &f = model.add(0, 0, ep(1, 0));
	// The read request code starts at bit 12, and code 2 is 128 << 2 = 512. This write also leaves
	// the payload code at 0.
	f.put_exp16(PCI_EXP_DEVCTL, 2 << 12); // read requests of 512
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	// 0 and 64 are below the smallest size, 384 is not a power of two, and 8192 is above the
	// largest size of 4096.
	for (int bad : {0, 64, 384, 8192})
		EXPECT_EQ(pcie_set_mps(d, bad), -EINVAL) << bad;
	EXPECT_EQ(pcie_set_mps(d, 512), -EINVAL); // above what it supports
	EXPECT_EQ(pcie_set_mps(d, 256), 0);
	EXPECT_EQ(pcie_get_mps(d), 256);
	// 256 is code 1 in the payload field; the read request field beside it must come through
	// unchanged.
	EXPECT_EQ(f.exp16(PCI_EXP_DEVCTL), 2 << 12 | 1 << 5);

	for (int bad : {64, 100, 8192})
		EXPECT_EQ(pcie_set_readrq(d, bad), -EINVAL) << bad;
	EXPECT_EQ(pcie_set_readrq(d, 4096), 0);
	EXPECT_EQ(pcie_get_readrq(d), 4096);
	pcie_bus_config = PCIE_BUS_PERFORMANCE;
	// The call succeeds but stores less than was asked: 4096 is cut to the payload of 256 set
	// above.
	EXPECT_EQ(pcie_set_readrq(d, 4096), 0);
	EXPECT_EQ(pcie_get_readrq(d), 256); // no larger than the payload
	pcie_bus_config = PCIE_BUS_DEFAULT;

	// A host that forbids raising it: lowering still works.
	host()->no_inc_mrrs = 1;
	KlogCapture log;
	// The size now in use is 256, so 512 would raise it. Asking for 256 again and then for 128 is
	// accepted.
	EXPECT_EQ(pcie_set_readrq(d, 512), -EINVAL);
	EXPECT_EQ(log.texts(), std::vector<std::string>{"pci 0000:00:00.0: can't set Max_Read_Request_Size to 512; max is 256"});
	EXPECT_EQ(pcie_set_readrq(d, 256), 0);
	EXPECT_EQ(pcie_set_readrq(d, 128), 0);
	EXPECT_EQ(pcie_get_readrq(d), 128);
	host()->no_inc_mrrs = 0;

	// The accessor's status comes back as an error number.
	model.fail_status = PCIBIOS_SET_FAILED;
	// 128 is a valid size, so the error comes from the failing register access and not from the
	// argument check.
	EXPECT_EQ(pcie_set_mps(d, 128), -EIO);
	model.fail_status = PCIBIOS_BAD_VENDOR_ID;
	EXPECT_EQ(pcie_set_readrq(d, 128), -ENOTTY);
	model.fail_status = 0;
}

TEST_F(PcieSettings, pcix_read_byte_counts)
{
	fm f = pcimodel::endpoint();
	f.add_cap(0x50, PCI_CAP_ID_PCIX);
	// Both PCI-X fields count as 512 << code: code 1 in the command register is 1024, and code 2
	// in the status register is 2048.
	f.put16(0x50 + PCI_X_CMD, 1 << 2);		  // 1024
	f.put32(0x50 + PCI_X_STATUS, 2u << 21);	  // designed for 2048
	model.add(0, 0, f);
	model.add(0, 8, pcimodel::endpoint());
	scan_and_add();
	struct pci_dev *d = found(0, 0);
	EXPECT_EQ(pcix_get_mmrbc(d), 1024);
	EXPECT_EQ(pcix_get_max_mmrbc(d), 2048);
	EXPECT_EQ(pcix_get_mmrbc(found(0, 8)), -EINVAL);
	// 256 is below the smallest size of 512, while 4096 is valid in itself but more than this
	// device is designed for, hence the two different errors.
	EXPECT_EQ(pcix_set_mmrbc(d, 256), -EINVAL);
	EXPECT_EQ(pcix_set_mmrbc(d, 4096), -E2BIG);
	// The bus flag forbids raising the count. With 1024 in use, 2048 fails and 512 still works;
	// once the flag is gone, 2048 is accepted.
	root->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
	EXPECT_EQ(pcix_set_mmrbc(d, 2048), -EIO);
	EXPECT_EQ(pcix_set_mmrbc(d, 512), 0);
	root->bus_flags &= ~PCI_BUS_FLAGS_NO_MMRBC;
	EXPECT_EQ(pcix_set_mmrbc(d, 2048), 0);
	EXPECT_EQ(model.at(0, 0)->get16(0x50 + PCI_X_CMD), 2 << 2);
}

// An endpoint capable of 8 GT/s x4 below a root port, both running at
// the given speed and width.
class Link : public PcieSettings {
protected:
	// Each argument is a Link Status value with the speed code in the low four bits and the width
	// from bit 4: 3 | 4 << 4 is 8 GT/s x4.
	void build(u16 ep_sta, u16 rp_sta)
	{
		fm &rp = model.add(0, 0, port(PCI_EXP_TYPE_ROOT_PORT, 0x010100));
		rp.put_exp32(PCI_EXP_LNKCAP, 3 | 4 << 4 | PCI_EXP_LNKCAP_DLLLARC);
		rp.put_exp16(PCI_EXP_LNKSTA, rp_sta);
		fm &e = model.add(1, 0, ep());
		e.put_exp32(PCI_EXP_LNKCAP, 3 | 4 << 4);
		// A bit vector of supported speeds: 0x0e has bits 1 to 3 set, for 2.5, 5 and 8 GT/s. The
		// root port gets no such vector.
		e.put_exp32(PCI_EXP_LNKCAP2, 0x0e);
		e.put_exp16(PCI_EXP_LNKSTA, ep_sta);
	}
};

TEST_F(Link, speed_width_and_the_limiting_link)
{
	// 2.5 GT/s loses a fifth to 8b/10b encoding, so one lane carries 2.000 Gb/s. 8 GT/s uses
	// 128b/130b, which gives 7.876 Gb/s a lane and 31.504 for four.
	build(1 | 1 << 4, 3 | 4 << 4);
	KlogCapture log;
	scan_and_add();
	// The report at device add is quiet unless the link is limited.
	std::vector<std::string> want = {
		"pci 0000:01:00.0: 2.000 Gb/s available PCIe bandwidth, limited by 2.5 GT/s PCIe x1 link at 0000:01:00.0 "
		"(capable of 31.504 Gb/s with 8.0 GT/s PCIe x4 link)"};
	EXPECT_EQ(lines_with(log, "bandwidth"), want);
	struct pci_dev *e = found(1, 0), *limiting;
	enum pci_bus_speed speed;
	int width;
	EXPECT_EQ(pcie_get_speed_cap(e), PCIE_SPEED_8_0GT);
	EXPECT_EQ(pcie_get_width_cap(e), 4);
	EXPECT_EQ(pcie_bandwidth_available(e, &limiting, &speed, &width), 2000u);
	EXPECT_EQ(limiting, e);
	EXPECT_EQ(speed, PCIE_SPEED_2_5GT);
	EXPECT_EQ(width, 1);
	// Without Link Capabilities 2, the old speed field: 3 means nothing known.
	EXPECT_EQ(pcie_get_speed_cap(found(0, 0)), PCI_SPEED_UNKNOWN);

	// Running at full speed: the verbose report only.
	model.at(1, 0)->put_exp16(PCI_EXP_LNKSTA, 3 | 4 << 4);
	// The root port is made wider than the endpoint, x8 against x4, so the endpoint's own link is
	// the narrowest on the path and runs at its full capability.
	model.at(0, 0)->put_exp16(PCI_EXP_LNKSTA, 3 | 8 << 4);
	log.clear();
	pcie_print_link_status(e);
	// With false the report is printed only for a limited link, so the expected log holds just the
	// line of the call before.
	__pcie_print_link_status(e, false);
	EXPECT_EQ(log.texts(),
		  std::vector<std::string>{"pci 0000:01:00.0: 31.504 Gb/s available PCIe bandwidth (8.0 GT/s PCIe x4 link)"});

	// An upper link of unknown speed limits everything, and names itself.
	model.at(0, 0)->put_exp16(PCI_EXP_LNKSTA, 7 | 4 << 4);
	// An unknown speed counts as zero bandwidth, which is below any other link on the path.
	EXPECT_EQ(pcie_bandwidth_available(e, &limiting, &speed, &width), 0u);
	EXPECT_EQ(limiting, found(0, 0));
	EXPECT_EQ(speed, PCI_SPEED_UNKNOWN);
}

TEST_F(Link, retraining_waits_for_link_training_and_times_out)
{
	build(1 | 1 << 4, 1 | 1 << 4);
	scan_and_add();
	fm &rp = *model.at(0, 0);
	struct pci_dev *d = found(0, 0);
	// Makes the bit clear when 1 is written, as in hardware; as a plain bit it would stay set when
	// the kernel acknowledges it.
	rp.set_w1c(exp_cap + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_LBMS);
	rp.put_exp16(PCI_EXP_LNKSTA, rp.exp16(PCI_EXP_LNKSTA) | PCI_EXP_LNKSTA_LBMS);
	int ret = 1;
	run_in_task([&] { ret = pcie_retrain_link_wait(d, true); });
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(rp.retrains, 1u);
	EXPECT_FALSE(rp.exp16(PCI_EXP_LNKSTA) & PCI_EXP_LNKSTA_LBMS);

	// Training that never ends: given up after a second of test clock,
	// without asking for another retrain.
	rp.lt_until_ns = ~0ull;
	unsigned long long start = ktest_clock_ns();
	run_in_task([&] { ret = pcie_retrain_link_wait(d, true); });
	EXPECT_EQ(ret, -ETIMEDOUT);
	// The upper bound leaves a tenth of a second for the last polling step. The test clock is what
	// advances, so the test does not really wait.
	EXPECT_GE(ktest_clock_ns() - start, 1000000000ull);
	EXPECT_LT(ktest_clock_ns() - start, 1100000000ull);
	// Training was already under way when the call began. It waits for that to end before asking
	// for a retrain, so the count stays at the one from the first half.
	EXPECT_EQ(rp.retrains, 1u);
}

TEST_F(Link, a_failed_downstream_link_is_retrained_at_the_lowest_speed)
{
	// A link counts as failed when LBMS is set and DLLLA, link active, is clear. Then the target
	// speed is put to code 1, 2.5 GT/s, and the link retrained; if that fails the old target
	// returns. The restriction is lifted again only for the allow-listed id, back to code 3. With
	// both bits set the link works and nothing is done.
	struct {
		const char *what;
		u16 vendor, device;
		u16 sta, tls;
		unsigned int up_max; // fastest target the link comes up at
		int want;
		u16 want_tls;
		std::vector<std::string> lines;
	} cases[] = {
		{"retrained at 2.5 GT/s", 0x1234, 0x0001, PCI_EXP_LNKSTA_LBMS, 3, 1, 0, 1,
		 {"pci 0000:00:00.0: broken device, retraining non-functional downstream link at 2.5GT/s"}},
		{"retraining fails: target restored", 0x1234, 0x0001, PCI_EXP_LNKSTA_LBMS, 3, 0, -ETIMEDOUT, 3,
		 {"pci 0000:00:00.0: broken device, retraining non-functional downstream link at 2.5GT/s",
		  "pci 0000:00:00.0: retraining failed"}},
		{"the allow-listed port is freed from 2.5 GT/s", 0x1b21, 0x2824, PCI_EXP_LNKSTA_DLLLA, 1, 3, 0, 3,
		 {"pci 0000:00:00.0: removing 2.5GT/s downstream link speed restriction"}},
		{"another port keeps 2.5 GT/s", 0x1234, 0x0001, PCI_EXP_LNKSTA_DLLLA, 1, 3, -ENOTTY, 1, {}},
		{"both: retrained, then freed", 0x1b21, 0x2824, PCI_EXP_LNKSTA_LBMS, 3, 3, 0, 3,
		 {"pci 0000:00:00.0: broken device, retraining non-functional downstream link at 2.5GT/s",
		  "pci 0000:00:00.0: removing 2.5GT/s downstream link speed restriction"}},
		{"a working link", 0x1234, 0x0001, PCI_EXP_LNKSTA_DLLLA | PCI_EXP_LNKSTA_LBMS, 3, 3, -ENOTTY, 3, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		model = pci_bus_model();
		build(1 | 1 << 4, 1 | 1 << 4);
		fm &rp = *model.at(0, 0);
		rp.put16(PCI_VENDOR_ID, c.vendor);
		rp.put16(PCI_DEVICE_ID, c.device);
		scan_and_add();
		// The failed state is set up only after the scan, so the messages and the result belong to
		// the direct call below.
		rp.set_w1c(exp_cap + PCI_EXP_LNKSTA, 2, PCI_EXP_LNKSTA_LBMS);
		rp.put_exp16(PCI_EXP_LNKSTA, 1 | 1 << 4 | c.sta);
		rp.put_exp16(PCI_EXP_LNKCTL2, c.tls);
		// The model's link comes up when the target speed is no higher than this. 0 is below the
		// lowest target of 1, so that link stays down whatever is tried.
		rp.link_up_max_tls = c.up_max;
		KlogCapture log;
		int ret = 1;
		run_in_task([&] { ret = pcie_retrain_failed_link(found(0, 0)); });
		EXPECT_EQ(ret, c.want);
		EXPECT_EQ(rp.exp16(PCI_EXP_LNKCTL2) & PCI_EXP_LNKCTL2_TLS, c.want_tls);
		EXPECT_EQ(log.texts(), c.lines);
		TearDown();
		SetUp();
	}

	// Not a downstream port, or one without link-active reporting.
	build(0, 0);
	// Replaces the capabilities that build() gave the root port, dropping link-active reporting.
	// Without it the kernel cannot tell a dead link from a working one.
	model.at(0, 0)->put_exp32(PCI_EXP_LNKCAP, 3);
	scan_and_add();
	EXPECT_EQ(pcie_retrain_failed_link(found(1, 0)), -ENOTTY);
	EXPECT_EQ(pcie_retrain_failed_link(found(0, 0)), -ENOTTY);
}

} // namespace
