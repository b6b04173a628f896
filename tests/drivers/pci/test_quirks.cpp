// The fix-up table: records match by class (shifted), vendor and device,
// run in registration order within their pass, the final pass waits for
// its gate, and slow hooks are timed into the log.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"

#include "../../../drivers/pci/pci.h"
#include <zelvo/init.h>

namespace {

// A vendor no other record names, so only this file's records match.
constexpr u16 test_vendor = 0xabcd;
std::vector<std::string> calls;
unsigned long long hook_ns;

void host_bridge_hook(struct pci_dev *) { calls.push_back("host bridge"); }
void class_zero_hook(struct pci_dev *) { calls.push_back("class 0000"); }
void device_hook(struct pci_dev *) { calls.push_back("device 0x0042"); }
void any_device_hook(struct pci_dev *) { calls.push_back("any device"); }
void final_hook(struct pci_dev *) { calls.push_back("final"); }
void enable_hook(struct pci_dev *) { calls.push_back("enable"); }
void slow_hook(struct pci_dev *)
{
	calls.push_back("slow");
	ktest_clock_advance_ns(hook_ns);
}

DECLARE_PCI_FIXUP_CLASS_EARLY(PCI_ANY_ID, PCI_ANY_ID, PCI_CLASS_BRIDGE_HOST, 8, host_bridge_hook);
DECLARE_PCI_FIXUP_CLASS_EARLY(test_vendor, PCI_ANY_ID, 0, 8, class_zero_hook);
DECLARE_PCI_FIXUP_EARLY(test_vendor, 0x0042, device_hook);
DECLARE_PCI_FIXUP_EARLY(test_vendor, PCI_ANY_ID, any_device_hook);
DECLARE_PCI_FIXUP_FINAL(test_vendor, PCI_ANY_ID, final_hook);
DECLARE_PCI_FIXUP_ENABLE(test_vendor, PCI_ANY_ID, enable_hook);
DECLARE_PCI_FIXUP_ENABLE(test_vendor, 0x0510, slow_hook);

class PciFixups : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		calls.clear();
		dev.vendor = test_vendor;
		dev.dev.init_name = "0000:00:01.0";
		dev.dev.bus = &pci_bus_type;
	}
	void TearDown() override
	{
		pci_final_fixups_open = false;
		initcall_debug = false;
	}
	std::vector<std::string> run(enum pci_fixup_pass pass, u16 device, u32 class_code)
	{
		calls.clear();
		dev.device = device;
		dev.class_code = class_code;
		pci_fixup_device(pass, &dev);
		return calls;
	}
	struct pci_dev dev = {};
};

using calls_t = std::vector<std::string>;

TEST_F(PciFixups, records_match_by_shifted_class_vendor_and_device_in_table_order)
{
	struct {
		u16 device;
		u32 class_code;
		calls_t expect;
	} cases[] = {
		// Every host bridge, whatever its programming interface.
		{0x0001, 0x060000, {"host bridge", "any device"}},
		{0x0001, 0x0600ff, {"host bridge", "any device"}},
		{0x0001, 0x060400, {"any device"}},
		// Class 0 with shift 8: base class and sub-class both 0.
		{0x0001, 0x000001, {"class 0000", "any device"}},
		{0x0001, 0x000100, {"any device"}},
		{0x0001, 0x010000, {"any device"}},
		// A device id narrows, any device does not.
		{0x0042, 0x020000, {"device 0x0042", "any device"}},
		{0x0043, 0x020000, {"any device"}},
	};
	for (auto &c : cases)
		EXPECT_EQ(run(pci_fixup_early, c.device, c.class_code), c.expect)
			<< std::hex << c.device << " class " << c.class_code;
	// Another vendor gets only the record for every vendor.
	dev.vendor = 0x1234;
	EXPECT_EQ(run(pci_fixup_early, 0x0042, 0x060000), (calls_t{"host bridge"}));
}

TEST_F(PciFixups, the_final_pass_waits_for_its_gate)
{
	EXPECT_EQ(run(pci_fixup_final, 0x0001, 0x020000), calls_t{}) << "before start-up opens it";
	pci_final_fixups_open = true;
	EXPECT_EQ(run(pci_fixup_final, 0x0001, 0x020000), (calls_t{"final"}));
}

TEST_F(PciFixups, passes_past_the_last_do_nothing)
{
	EXPECT_EQ(run(pci_fixup_enable, 0x0001, 0x020000), (calls_t{"enable"}));
	EXPECT_EQ(run((enum pci_fixup_pass)8, 0x0001, 0x020000), calls_t{});
	EXPECT_EQ(run((enum pci_fixup_pass)200, 0x0001, 0x020000), calls_t{});
	// Nothing registers for the power-transition passes; they run nothing.
	EXPECT_EQ(run(pci_fixup_resume_early, 0x0001, 0x020000), calls_t{});
}

TEST_F(PciFixups, slow_hooks_are_reported_without_initcall_debug)
{
	struct {
		unsigned long long ns;
		bool reported;
	} cases[] = {{5000000, false}, {10240000, false}, {10241024, true}, {20000000, true}};
	for (auto &c : cases) {
		KlogCapture log;
		hook_ns = c.ns;
		EXPECT_EQ(run(pci_fixup_enable, 0x0510, 0x020000), (calls_t{"enable", "slow"}));
		std::string took = "took " + std::to_string(c.ns >> 10) + " usecs";
		EXPECT_EQ(log.contains(took), c.reported) << c.ns << ": " << log.joined();
		EXPECT_FALSE(log.contains("calling  ")) << log.joined();
	}
	// With initcall_debug every hook is announced and timed.
	initcall_debug = true;
	hook_ns = 0;
	KlogCapture log;
	run(pci_fixup_enable, 0x0510, 0x020000);
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: calling  ")) << log.joined();
	EXPECT_TRUE(log.contains("took 0 usecs")) << log.joined();
	size_t calling = 0;
	for (const std::string &t : log.texts())
		calling += t.find("calling  ") != std::string::npos;
	EXPECT_EQ(calling, 2u) << log.joined();
}

} // namespace
