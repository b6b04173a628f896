// The device quirks of the fix-up table over the configuration model: one
// row per hook (ids, class, revision and pass in; the flag, field,
// configuration write or message out), every other record of the table on
// a device of its ids with nothing set, the hooks' edge cases, the shared
// routines, and the number of records each pass holds.
#include "pci_model_fixture.h"
#include "sim/pci_bar.h"

#include <zelvo/io.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using pcimodel::fm;


// Test state is the model plus a handful of kernel globals, some changed by the hooks and some by
// the tests themselves. Tests that try several devices call TearDown and SetUp by hand between
// them, so both have to stand being run many times within one test.
class PciQuirks : public pcimodel::PciModel {
protected:
	// Puts back each global before the base class tears down the model. A global that a new hook
	// or test changes belongs here too: otherwise one row would leak into the next, as a listed
	// board leaving asus_hides_smbus at 1 would into the row that expects 0.
	void TearDown() override
	{
		pcie_bus_config = PCIE_BUS_DEFAULT;
		pci_final_fixups_open = false;
		via_vlink_dev_lo = -1;
		via_vlink_dev_hi = 18;
		asus_hides_smbus = 0;
		pci_pci_problems = 0;
		pci_pm_d3hot_delay = 0;
		PciModel::TearDown();
	}
	// Scans (early and header passes run), claims, then runs pass on devfn of bus 0.
	struct pci_dev *scan_then(enum pci_fixup_pass pass, unsigned int devfn)
	{
		// The order is fixed by what the passes look at: configuration space must be filled before
		// this call, because the early and header hooks run inside the scan, while later hooks may
		// map a BAR and so need the resources claimed first.
		make_root();
		pci_scan_child_bus(root);
		pci_bus_claim_resources(root);
		struct pci_dev *d = found(0, devfn);
		// For early and header the scan has done the work already, so running the pass again here
		// would apply its hooks twice. A later pass is run alone: asking for resume_early does not
		// run final first. The result is null when no function was added at devfn, which a caller
		// may ignore if it looks its devices up itself.
		if (d && pass >= pci_fixup_final) {
			pci_final_fixups_open = true;
			pci_fixup_device(pass, d);
		}
		return d;
	}
};

// Builds the configuration space of one function. The revision shares a dword with the class, but
// it is the lowest byte of it, so the 8-bit write leaves the three class bytes of the constructor
// alone. A header type of 0x80 or 0x81 sets the multifunction bit, without which a scan does not
// look at functions above 0.
fm dev_of(u16 vendor, u16 device, u32 class_prog = 0x020000, u8 rev = 0, u8 hdr = 0)
{
	fm f(vendor, device, class_prog, hdr);
	f.put8(PCI_CLASS_REVISION, rev);
	return f;
}

// The first byte after the standard 64-byte header. Rows that use 0x40 as a device register
// therefore do not add the PCIe capability here, since the two would overlap.
constexpr unsigned int exp_at = 0x40;

// One device, the pass to run on it and what must come of it. The row serves twice: the first loop
// runs it, and the sweep after it asks row_holds which records of the table the row already speaks
// for.
struct hook_row {
	const char *name;
	u16 vendor, device;
	u32 class_prog;
	u8 rev;
	enum pci_fixup_pass pass;
	// Runs on the local function before that is added to the model, so what it writes is there
	// when the scan starts. It may also add further functions to the model, which is why some rows
	// capture the fixture.
	std::function<void(fm &)> setup;
	// Gets both sides of the result: the kernel's device, and the model's own copy of the
	// configuration space, which holds what the hooks wrote.
	std::function<void(struct pci_dev *, fm &)> check;
	const char *message; // null: none expected from this device
	// The last device id of the records the row stands for in the sweep
	// (0: the row's own id only), and a message that must not come.
	u16 last = 0;
	// Searched as a bare piece of text without the device's name in front, so a short start such
	// as "Disabling VIA CX700" rules out every message that begins with it.
	const char *absent = nullptr;
};

// Whether a record of a pass is one the row stands for: its ids take the
// row's device, and its pass is the row's (the early and header passes
// both run in the scan, so they count as one).
bool row_holds(const hook_row &r, const struct pci_fixup *f, unsigned int pass)
{
	// Rows of either scan pass answer for records of both. A row for a later pass answers for that
	// pass alone, so a hook registered for the scan and again for resume_early needs two rows to
	// stay out of the sweep, as the JMicron set-up has.
	bool scan = pass <= pci_fixup_header && r.pass <= pci_fixup_header;
	if (!scan && pass != (unsigned int)r.pass)
		return false;
	// A record's ids are 16 bits wide, so the wildcard has to be cut to 0xffff before the
	// comparison. Wildcard records match whatever vendor the row names.
	if (f->vendor != (u16)PCI_ANY_ID && f->vendor != r.vendor)
		return false;
	// With last set the row takes a closed range: 0x0e08 with last 0x0e0d holds 0x0e08 and 0x0e0d
	// but not 0x0e0e. The range takes in each record of the vendor in between that has a matching
	// pass and class, so widening it removes records from the sweep.
	if (f->device != (u16)PCI_ANY_ID && (f->device < r.device || f->device > (r.last ? r.last : r.device)))
		return false;
	// A record keeps its class already shifted. A row of class 0x01018a against a record with a
	// shift of 8 compares 0x0101, so the programming interface 0x8a plays no part.
	return f->class_code == (u32)PCI_ANY_ID || (r.class_prog >> f->class_shift) == f->class_code;
}

// Works in two halves over the same table of rows. The first runs each row on a fresh model; the
// second walks the real fix-up table and skips the records for which some row answers, so adding a
// row also shortens the sweep.
TEST_F(PciQuirks, each_hook_on_its_ids)
{
	const hook_row rows[] = {
		{"host bridges keep decoding", 0x1234, 0x1, 0x060000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->mmio_always_on); }, nullptr},
		{"IDE of listed vendors: no D3", 0x1106, 0x1, 0x01018a, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_D3); }, nullptr},
		{"Solarflare payload 256", 0x1924, 0x6703, 0x020000, 0, pci_fixup_early,
		 [](fm &f) { f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT); },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->pcie_mpss, 1); }, nullptr},
		{"no FLR", 0x8086, 0x1503, 0x020000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
		{"no FLR only in revision 1", 0xd063, 0x1000, 0x020000, 1, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
		{"revision 2 keeps FLR", 0xd063, 0x1000, 0x020000, 2, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_FLR_RESET); }, nullptr},
		{"retrain link clear", 0x12d8, 0xe130, 0x060400, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->clear_retrain_link); }, "Enable PCIe Retrain Link quirk"},
		{"TI 816x class", 0x104c, 0xb800, 0x000000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x040000u); },
		 "PCI class overridden (0x000000 -> 0x040000)"},
		{"TW686x class", 0x1797, 0x6869, 0x000000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x048001u); },
		 "TW686x PCI class overridden (0x000000 -> 0x048001)"},
		{"relaxed ordering, last of the range", 0x8086, 0x6f0e, 0x000000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING); },
		 "Disable Relaxed Ordering Attributes to avoid PCIe Completion erratum"},
		{"relaxed ordering, past the range", 0x8086, 0x6f0f, 0x000000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_RELAXED_ORDERING); }, nullptr},
		{"ROM BAR overlap", 0x8086, 0x1538, 0x020000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->rom_bar_overlap); }, "working around ROM BAR overlap defect"},
		{"PXH no MSI", 0x8086, 0x032c, 0x060400, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->no_msi); }, "PXH quirk detected; SHPC device MSI disabled"},
		{"no extended tags below the host", 0x13c1, 0x1004, 0x010400, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(pci_find_host_bridge(d->bus)->no_ext_tags); },
		 "disabling Extended Tags (this device can't handle them)"},
		{"configuration size 0xa0", 0x1014, 0x028c, 0x010400, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->cfg_size, 0xa0); }, nullptr},
		{"configuration size 0x600", 0x19ee, 0x6003, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->cfg_size, 0x600); }, nullptr},
		{"transparent bridge", 0x8086, 0x124b, 0x060400, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->transparent); }, nullptr},
		{"hot-plug bridge", 0x3388, 0x0020, 0x060400, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->is_hotplug_bridge); }, nullptr},
		{"EISA bridge class", 0x8086, 0x0482, 0x000000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x060200u); }, nullptr},
		{"class or-ed", 0x1ac1, 0x089a, 0x000001, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x088001u); }, nullptr},
		{"no bus reset", 0x168c, 0x003e, 0x028000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
		{"NVIDIA bus reset by the id mask", 0x10de, 0x237f, 0x030000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
		{"NVIDIA outside the mask", 0x10de, 0x2380, 0x030000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_BUS_RESET); }, nullptr},
		{"PM reset kept on a root bus", 0x15b3, 0xcf80, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->dev_flags & PCI_DEV_FLAGS_NO_PM_RESET); }, nullptr},
		{"translation root", 0x14e4, 0x9084, 0x060400, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_BRIDGE_XLATE_ROOT); }, nullptr},
		{"L1 acceptable latency", 0x8086, 0x56c1, 0x030000, 0, pci_fixup_header,
		 [](fm &f) {
			 // The capability is added first because put_exp32 is given only the offset inside it.
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
			 // The L1 acceptable latency is the three-bit field at bit 9. It starts as 3 and must
			 // read 7 in the kernel's cached devcap, which are the 0x3 and 0x7 of the message.
			 f.put_exp32(PCI_EXP_DEVCAP, 3 << 9);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->devcap & PCI_EXP_DEVCAP_L1, 7u << 9); },
		 "ASPM: overriding L1 acceptable latency from 0x3 to 0x7"},
		{"AMD USB for dwc3", 0x1022, 0x7912, 0x0c0330, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x0c03feu); },
		 "PCI class overridden (0x0c0330 -> 0x0c03fe) so dwc3 driver can claim this instead of xhci"},
		{"Synopsys HAPS outside its ids", 0x16c3, 0xabd0, 0x0c0330, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x0c0330u); }, nullptr},
		{"Netmos with a parallel port", 0x9710, 0x9845, 0x070002, 0, pci_fixup_header,
		 [](fm &f) { f.put16(PCI_SUBSYSTEM_ID, 0x0012); },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x078002u); },
		 "Netmos 9845 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"},
		{"Netmos 9835 of the listed IBM board is left", 0x9710, 0x9835, 0x070002, 0, pci_fixup_header,
		 [](fm &f) {
			 // This row and the two after it pin down the exception for 0x1014:0x0299: the class
			 // stays only if both subsystem ids match, and changing either one brings the ordinary
			 // treatment back.
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1014);
			 f.put16(PCI_SUBSYSTEM_ID, 0x0299);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x070002u); }, nullptr},
		{"Netmos 9835 of another IBM board", 0x9710, 0x9835, 0x070002, 0, pci_fixup_header,
		 [](fm &f) {
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1014);
			 // The port counts of the message come from the two low hex digits of the subsystem
			 // id: 0x0012 reads as 1 parallel and 2 serial. The class goes from 0x070002 to
			 // 0x078002, so the programming interface 02 is kept.
			 f.put16(PCI_SUBSYSTEM_ID, 0x0012);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x078002u); },
		 "Netmos 9835 (1 parallel, 2 serial); changing class SERIAL to OTHER (use parport_serial)"},
		{"Netmos 9835 with subsystem 0x0299 of another vendor", 0x9710, 0x9835, 0x070002, 0, pci_fixup_header,
		 [](fm &f) {
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1234);
			 // By the same reading of the digits 0x0299 gives 9 parallel and 9 serial, which is
			 // why this odd-looking message is the right one here.
			 f.put16(PCI_SUBSYSTEM_ID, 0x0299);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x078002u); },
		 "Netmos 9835 (9 parallel, 9 serial); changing class SERIAL to OTHER (use parport_serial)"},
		{"S3 64 MiB frame buffer of another size", 0x5333, 0x8880, 0x030000, 0, pci_fixup_header,
		 [](fm &f) { f.set_bar(0, 0x1000); },
		 [](struct pci_dev *d, fm &) {
			 // The 4 KiB that the BAR sizes as is replaced by a range from 0 to 0x3ffffff, which
			 // is 64 MiB. The range has no address of its own yet, and IORESOURCE_UNSET says so.
			 EXPECT_EQ(d->resource[0].start, 0u);
			 EXPECT_EQ((u64)d->resource[0].end, 0x3ffffffull);
			 EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);
		 },
		 nullptr},
		{"PLX 9050 BAR of 128 bytes at bit 7 grows to 256", 0x10b5, 0x9050, 0x068000, 1, pci_fixup_header,
		 [](fm &f) {
			 // set_bar gives the size and the write after it the address. 0x40000080 is a valid
			 // place for a 128-byte BAR and has bit 7 set; the next row uses 0x40000000, where bit
			 // 7 is clear and nothing may change.
			 f.set_bar(0, 0x80);
			 f.put32(PCI_BASE_ADDRESS_0, 0x40000080);
		 },
		 [](struct pci_dev *d, fm &) {
			 EXPECT_EQ(resource_size(&d->resource[0]), 0x100u);
			 EXPECT_TRUE(d->resource[0].flags & IORESOURCE_UNSET);
		 },
		 "Re-allocating PLX PCI 9050 BAR 0 to length 256 to avoid bit 7 bug"},
		{"PLX 9050 BAR of 128 bytes with bit 7 clear is left", 0x10b5, 0x9050, 0x068000, 1, pci_fixup_header,
		 [](fm &f) {
			 f.set_bar(0, 0x80);
			 f.put32(PCI_BASE_ADDRESS_0, 0x40000000);
		 },
		 [](struct pci_dev *d, fm &) {
			 EXPECT_EQ(resource_size(&d->resource[0]), 0x80u);
			 EXPECT_FALSE(d->resource[0].flags & IORESOURCE_UNSET);
		 },
		 nullptr},
		{"NCR 53c810 class", 0x1000, 0x0001, 0x000000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->class_code, 0x010000u); },
		 "NCR 53c810 rev 1 PCI class overridden (0x000000 -> 0x010000)"},
		{"1K I/O windows", 0x8086, 0x1460, 0x060400, 0, pci_fixup_header, [](fm &f) { f.put16(0x40, 0x200); },
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->io_window_1k); }, "Enable I/O Space to 1KB granularity"},
		{"Freescale root ports without MSI", 0x1957, 0x0030, 0x060400, 0, pci_fixup_final,
		 [](fm &f) { f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ROOT_PORT); },
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->no_msi); }, nullptr},
		{"Freescale endpoints keep MSI", 0x1957, 0x0030, 0x020000, 0, pci_fixup_final,
		 [](fm &f) { f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT); },
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->no_msi); }, nullptr},
		{"AMD 780 MSI", 0x1002, 0x438b, 0x0c0310, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->no_msi); }, "avoiding MSI to work around a hardware defect"},
		{"Intel PCIe ports: D3hot delay", 0x8086, 0x260b, 0x060400, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) {
			 // The delay is one global for the whole system and not a field of the device, so
			 // TearDown has to bring it back to 0 for the rows that follow.
			 EXPECT_EQ(pci_pm_d3hot_delay, 120u);
			 EXPECT_TRUE(d->no_d1d2);
		 },
		 nullptr},
		{"no D3hot delay", 0x8086, 0x8c4e, 0x060100, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3hot_delay, 0u); }, nullptr},
		{"broken INTx masking", 0x8086, 0x158b, 0x020000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->broken_intx_masking); }, nullptr},
		{"MSI masking honoured", 0x10de, 0x0ab8, 0x060000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->dev_flags & PCI_DEV_FLAGS_HAS_MSI_MASKING); }, nullptr},
		{"parity response cleared", 0x15b3, 0x5a46, 0x060400, 0, pci_fixup_final,
		 [](fm &f) { f.put16(PCI_COMMAND, PCI_COMMAND_PARITY); },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get16(PCI_COMMAND) & PCI_COMMAND_PARITY, 0); }, nullptr},
		{"D3cold delay", 0x5555, 0x0004, 0x030000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3cold_delay, 1000u); }, nullptr},
		{"PME not from D0", 0x1b21, 0x2142, 0x0c0330, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->pme_support & 1, 0); }, "PME# does not work under D0, disabling it"},
		{"PME never", 0x12d8, 0x400f, 0x0c0310, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->pme_support, 0); }, "PME# is unreliable, disabling it"},
		{"HDA audio wants 20 ms", 0x10de, 0x0e0a, 0x040300, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3hot_delay, 20u); },
		 "extending delay after power-on from D3hot to 20 msec"},
		{"Radeon audio only with its subsystem", 0x1002, 0x6741, 0x040300, 0, pci_fixup_final,
		 [](fm &f) { f.add_cap(0x50, PCI_CAP_ID_PM); },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3hot_delay, 10u); }, nullptr},
		{"Radeon audio of the listed board", 0x1002, 0x6741, 0x040300, 0, pci_fixup_final,
		 [](fm &f) {
			 // With a power management capability the delay starts at 10, so the rows for other
			 // boards can tell "left alone" from "set to 20". The board is known by its subsystem
			 // pair, and 0x00e3 in the next row is one past the listed 0x00e2.
			 f.add_cap(0x50, PCI_CAP_ID_PM);
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x106b);
			 f.put16(PCI_SUBSYSTEM_ID, 0x00e2);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3hot_delay, 20u); },
		 "extending delay after power-on from D3hot to 20 msec"},
		{"Radeon audio of another board of the same vendor", 0x1002, 0x6741, 0x040300, 0, pci_fixup_final,
		 [](fm &f) {
			 f.add_cap(0x50, PCI_CAP_ID_PM);
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x106b);
			 f.put16(PCI_SUBSYSTEM_ID, 0x00e3);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->d3hot_delay, 10u); }, nullptr},
		{"legacy-mode base of CardBus bridges", 0x1180, 0x0476, 0x060700, 0, pci_fixup_final,
		 [](fm &f) { f.put32(0x44, 0x12345678); },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get32(0x44), 0u); }, nullptr},
		{"AMD ordering", 0x1022, 0x700c, 0x060000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *, fm &f) {
			 // The model starts as zeros, so bits 1 and 2 of 0x4c and the single bit 23 of 0x84
			 // can only have come from the hook.
			 EXPECT_EQ(f.get32(0x4c) & 6, 6u);
			 EXPECT_EQ(f.get32(0x84), 1u << 23);
		 },
		 "BIOS failed to enable PCI standards compliance; fixing this error"},
		{"450NX restreaming, revision 4", 0x8086, 0x84cb, 0x060000, 4, pci_fixup_final,
		 [](fm &f) { f.put16(0x40, 0x41); }, [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get16(0x40), 0x01); },
		 "C0 revision 450NX. Disabling PCI restreaming"},
		{"450NX other revisions", 0x8086, 0x84cb, 0x060000, 5, pci_fixup_final,
		 [](fm &f) { f.put16(0x40, 0x41); }, [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get16(0x40), 0x41); },
		 nullptr},
		{"Huawei SVA", 0x19e5, 0xa259, 0x088000, 0x30, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->pasid_no_tlp); }, nullptr},
		{"MCH overflow device", 0x8086, 0x2578, 0x060000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0xf4) & 2, 2); }, "Enabling MCH 'Overflow' Device"},
		{"VIA ACPI interrupt", 0x1106, 0x3057, 0x068000, 0, pci_fixup_header, [](fm &f) { f.put8(0x42, 0x39); },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->irq, 9u); }, nullptr},
		{"VIA ACPI interrupt 2 is left", 0x1106, 0x3040, 0x068000, 0, pci_fixup_header,
		 [](fm &f) { f.put8(0x42, 0x02); }, [](struct pci_dev *d, fm &) { EXPECT_NE(d->irq, 2u); }, nullptr},
		{"Chelsio length preset, old ids", 0x1425, 0x00e1, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 8192u); }, nullptr},
		{"Chelsio length preset, T4 on", 0x1425, 0x4401, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 2048u); }, nullptr},
		{"Chelsio length left", 0x1425, 0x4801, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 0u); }, nullptr},
		{"LSI VPD disabled", 0x1000, 0x005f, 0x010700, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 0xffffffffu); },
		 "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"},
		// The sample of hooks with thresholds and conditions of their own.
		{"IOAT BAR sizes, an exponent of 32 is no size", 0x8086, 0x0e08, 0x088000, 0, pci_fixup_header,
		 [](fm &f) {
			 // Each byte is an exponent: 0xd0 sizes BAR 2 and 0xd1 sizes BAR 4. With 12 the size
			 // is 1 << 12, so the end lies 0xfff above the start.
			 f.put8(0xd0, 32);
			 f.put8(0xd1, 12);
		 },
		 [](struct pci_dev *d, fm &) {
			 // An end one below the start is how an empty resource looks, its size being 0. The
			 // exponent 31 of the next row is the largest that still gives a size, ending
			 // 0x7fffffff above the start.
			 EXPECT_EQ(d->resource[2].end, d->resource[2].start - 1);
			 EXPECT_EQ(d->resource[4].end, d->resource[4].start + 0xfff);
		 },
		 nullptr, 0x0e0d},
		{"IOAT BAR sizes, an exponent of 31", 0x8086, 0x0e0d, 0x088000, 0, pci_fixup_header,
		 [](fm &f) { f.put8(0xd0, 31); },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->resource[2].end, d->resource[2].start + 0x7fffffff); },
		 nullptr},
		{"read completion coalescing off in bus mode safe", 0x8086, 0x25c0, 0x060000, 0, pci_fixup_header,
		 [](fm &f) {
			 // The bus mode has to be set before the scan, since the header pass reads it there.
			 // TearDown returns it to the default, which the next row relies on.
			 pcie_bus_config = PCIE_BUS_SAFE;
			 // Of 0x0401 only bit 10 goes; bit 0 must survive in the 0x0001 the check expects.
			 f.put16(0x48, 0x0401);
		 },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get16(0x48), 0x0001); }, nullptr},
		{"read completion coalescing kept in the default bus mode", 0x8086, 0x25d0, 0x060000, 0,
		 pci_fixup_header, [](fm &f) { f.put16(0x48, 0x0401); },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get16(0x48), 0x0401); }, nullptr},
		{"CX700 caching and parking off", 0x1106, 0x324e, 0x060000, 0, pci_fixup_final,
		 [this](fm &f) {
			 // Each register starts with a value that differs from the one expected, so each write
			 // shows. In 0x76 only bit 6 is cleared, taking 0x41 to 0x01, while 0x72 and 0x77
			 // become 0 and 0x75 becomes 1.
			 f.put8(0x72, 0x11);
			 f.put8(0x76, 0x41);
			 f.put8(0x75, 0x00);
			 f.put8(0x77, 0x22);
			 // The hook acts only when two functions with these ids are present. They are in the
			 // model before the scan and so are known to the kernel by the time the final pass
			 // runs on 0:0.
			 model.add(0, PCI_DEVFN(1, 0), dev_of(0x1106, 0x3104, 0x0c0320));
			 model.add(0, PCI_DEVFN(2, 0), dev_of(0x1106, 0x3104, 0x0c0320));
		 },
		 [](struct pci_dev *, fm &f) {
			 EXPECT_EQ(f.get8(0x72), 0);
			 EXPECT_EQ(f.get8(0x75), 1);
			 EXPECT_EQ(f.get8(0x77), 0);
			 EXPECT_EQ(f.get8(0x76), 0x01);
		 },
		 "Disabling VIA CX700 PCI caching"},
		{"CX700 with caching off already", 0x1106, 0x324e, 0x060000, 0, pci_fixup_final,
		 [this](fm &f) {
			 // 0x72 and 0x76 stay 0, so there is nothing to switch off, and a value in 0x77 alone
			 // must not make the hook act.
			 f.put8(0x77, 0x22);
			 model.add(0, PCI_DEVFN(1, 0), dev_of(0x1106, 0x3104, 0x0c0320));
			 model.add(0, PCI_DEVFN(2, 0), dev_of(0x1106, 0x3104, 0x0c0320));
		 },
		 [this](struct pci_dev *, fm &f) {
			 EXPECT_EQ(f.get8(0x77), 0x22);
			 // Writes below 0x40 go to the standard header and can come from the scan itself, for
			 // example when it sizes BARs. From 0x40 on the registers belong to the device, so a
			 // write there would be a hook's.
			 for (auto &w : model.writes)
				 EXPECT_FALSE(w.devfn == 0 && w.where >= 0x40) << std::hex << w.where;
		 },
		 nullptr, 0, "Disabling VIA CX700"},
		{"CX700 needs two of its bridges", 0x1106, 0x324e, 0x060000, 0, pci_fixup_final,
		 [this](fm &f) {
			 // 0x72 has something to clear, so the missing second bridge is the only reason left
			 // for the hook to hold back.
			 f.put8(0x72, 0x11);
			 model.add(0, PCI_DEVFN(1, 0), dev_of(0x1106, 0x3104, 0x0c0320));
		 },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0x72), 0x11); }, nullptr, 0, "Disabling VIA CX700"},

		// Hooks that find something to do on a device with nothing set.
		{"PXH no MSI, the whole list", 0x8086, 0x0320, 0x060400, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->no_msi); }, "PXH quirk detected; SHPC device MSI disabled",
		 0x032c},
		{"JMicron storage set-up, AHCI and IDE", 0x197b, 0x2360, 0x010601, 0, pci_fixup_early,
		 [](fm &f) {
			 // Starting from all ones shows which bits are cleared as well as which are set.
			 // ~0x00cff302 is 0xff300cfd, and with 0x0002a100 or-ed in the result is 0xff32adfd;
			 // bits outside the two masks keep their value.
			 f.put32(0x40, 0xffffffff);
			 f.put32(0x80, 0xffffffff);
		 },
		 [](struct pci_dev *, fm &f) {
			 EXPECT_EQ(f.get32(0x40), ~0x00cff302u | 0x0002a100u);
			 EXPECT_EQ(f.get32(0x80), ~(1u << 24));
		 },
		 nullptr, 0x2369},
		{"JMicron storage set-up, the second port kind", 0x197b, 0x2365, 0x010601, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *, fm &f) {
			 // Here both registers start as 0, so the expected values are exactly the bits the
			 // hook sets for this id. Bit 24 of 0x80 is set, where the row above has it cleared.
			 EXPECT_EQ(f.get32(0x40), 0x00c2a1b3u);
			 EXPECT_EQ(f.get32(0x80), 1u << 24);
		 },
		 nullptr},
		{"JMicron storage set-up again on resume", 0x197b, 0x2360, 0x010601, 0, pci_fixup_resume_early,
		 [](fm &f) { f.put32(0x40, 0x00000302); },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get32(0x40), 0x0002a100u); }, nullptr, 0x2369},
		{"MCH overflow device, the first id", 0x8086, 0x2570, 0x060000, 0, pci_fixup_early, nullptr,
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0xf4) & 2, 2); }, "Enabling MCH 'Overflow' Device",
		 0x2578},
		{"VIA 0597 register 0xfc cleared", 0x1106, 0x0597, 0x060000, 0, pci_fixup_header,
		 [](fm &f) { f.put8(0xfc, 0x5a); },
		 [](struct pci_dev *d, fm &f) {
			 // The register is cleared, yet the kernel's copy of the device id must still be
			 // 0x0597 afterwards.
			 EXPECT_EQ(f.get8(0xfc), 0);
			 EXPECT_EQ(d->device, 0x0597);
		 },
		 nullptr},
		{"SiS 0008 without a 96x behind it restores 0x40", 0x1039, 0x0008, 0x060100, 0, pci_fixup_header,
		 [](fm &f) { f.put8(0x40, 0x05); }, [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0x40), 0x05); },
		 nullptr},
		{"SiS 0008 again on resume", 0x1039, 0x0008, 0x060100, 0, pci_fixup_resume_early,
		 [](fm &f) { f.put8(0x40, 0x85); }, [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0x40), 0x85); },
		 nullptr},
		{"LSI VPD disabled, the whole list", 0x1000, 0x002f, 0x010700, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 0xffffffffu); },
		 "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)", 0x0413},
		{"Atheros VPD disabled", 0x1969, 0x1063, 0x020000, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 0xffffffffu); },
		 "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"},
		{"bridge 1c36:0031 VPD disabled", 0x1c36, 0x0031, 0x060400, 0, pci_fixup_header, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->vpd.len, 0xffffffffu); },
		 "[Firmware Bug]: disabling VPD access (can't determine size of non-standard VPD format)"},
		{"CK804 AER link", 0x10de, 0x005d, 0x060400, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0xf41) & 0x20, 0x20); },
		 "Linking AER extended capability"},
		{"CK804 AER link on resume", 0x10de, 0x005d, 0x060400, 0, pci_fixup_resume_early, nullptr,
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get8(0xf41) & 0x20, 0x20); },
		 "Linking AER extended capability"},
		{"TI XIO2000a: no fast back-to-back below it", 0x104c, 0x8231, 0x060400, 0, pci_fixup_final,
		 [this](fm &) {
			 // The row's bridge has bus 1 below it, so a function on bus 1 is one the hook must
			 // reach. Memory decoding is set next to the fast back-to-back bit to show that the
			 // rest of the command register survives.
			 fm below = dev_of(0x1234, 0x0002, 0x020000);
			 below.put16(PCI_COMMAND, PCI_COMMAND_FAST_BACK | PCI_COMMAND_MEMORY);
			 model.add(1, 0, below);
		 },
		 [this](struct pci_dev *, fm &) {
			 EXPECT_EQ(model.at(1, 0)->get16(PCI_COMMAND) & (PCI_COMMAND_FAST_BACK | PCI_COMMAND_MEMORY),
				   PCI_COMMAND_MEMORY);
		 },
		 "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled"},
		{"graphics interrupts: no BAR to map", 0x8086, 0x0042, 0x030000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->resource[0].flags, 0u); }, "igfx quirk: Can't iomap PCI device",
		 0x0152},
		{"Switchtec: no BAR to map", 0x11f8, 0x4000, 0x068000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) {
			 // No BAR 0 was given, so the mapping fails. The hook must then leave the device
			 // switched off and must not have begun an alias mask.
			 EXPECT_FALSE(pci_is_enabled(d));
			 EXPECT_EQ(d->dma_alias_mask, nullptr);
		 },
		 "Cannot iomap Switchtec device", 0x8576},
		{"Switchtec of the second vendor: no BAR to map", 0x1055, 0x1001, 0x068000, 0, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(pci_is_enabled(d)); }, "Cannot iomap Switchtec device", 0x1006},
		{"legacy-mode base of CardBus bridges on resume", 0x1180, 0x0476, 0x060700, 0, pci_fixup_resume_early,
		 [](fm &f) { f.put32(0x44, 0x12345678); },
		 [](struct pci_dev *, fm &f) { EXPECT_EQ(f.get32(0x44), 0u); }, nullptr},
		{"AMD ordering on resume", 0x1022, 0x700c, 0x060000, 0, pci_fixup_resume_early,
		 [](fm &f) { f.put32(0x4c, 2); },
		 [](struct pci_dev *, fm &f) {
			 // Only bit 1 of 0x4c was set to begin with, so one of the two bits is not enough for
			 // the hook to take the register as correct.
			 EXPECT_EQ(f.get32(0x4c) & 6, 6u);
			 EXPECT_EQ(f.get32(0x84), 1u << 23);
		 },
		 "BIOS failed to enable PCI standards compliance; fixing this error"},
		{"SMBus hidden on a listed board", 0x8086, 0x1a30, 0x060000, 0, pci_fixup_header,
		 [](fm &f) {
			 // The pair 0x1043:0x8070 counts only together with the host bridge it is listed for:
			 // with 0x1a30 the global becomes 1, while the next row has the same board behind
			 // 0x2530 and it stays 0.
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1043);
			 f.put16(PCI_SUBSYSTEM_ID, 0x8070);
		 },
		 [](struct pci_dev *, fm &) { EXPECT_EQ(asus_hides_smbus, 1); }, nullptr},
		{"SMBus: a board listed for another host bridge", 0x8086, 0x2530, 0x060000, 0, pci_fixup_header,
		 [](fm &f) {
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1043);
			 f.put16(PCI_SUBSYSTEM_ID, 0x8070);
		 },
		 [](struct pci_dev *, fm &) { EXPECT_EQ(asus_hides_smbus, 0); }, nullptr},
		{"ICH4 claims both ranges in their own resources", 0x8086, 0x24c0, 0x060100, 0, pci_fixup_header,
		 [](fm &f) {
			 // Each range takes a base register and an enable byte. Bit 0 of the base is not part
			 // of the address, so 0xe001 claims from 0xe000 and 0xe101 from 0xe100.
			 f.put32(0x40, 0x0000e001);
			 f.put8(0x44, 0x10);
			 f.put32(0x58, 0x0000e101);
			 f.put8(0x5c, 0x10);
		 },
		 [](struct pci_dev *d, fm &) {
			 EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES].start, 0xe000u);
			 // The second range must get the slot after the first and not overwrite it. Its end at
			 // 0xe13f makes it 64 bytes long.
			 EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES + 1].start, 0xe100u);
			 EXPECT_EQ(d->resource[PCI_BRIDGE_RESOURCES + 1].end, 0xe13fu);
		 },
		 "quirk: [io  0xe100-0xe13f] claimed by ICH4 GPIO"},
		{"L1 acceptable latency already unlimited", 0x8086, 0x4f80, 0x030000, 0, pci_fixup_header,
		 [](fm &f) {
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
			 // The field holds its largest value, 7, already. The row therefore forbids the
			 // message by the part of it that has no numbers, so no pair of values can slip
			 // through.
			 f.put_exp32(PCI_EXP_DEVCAP, 7 << 9);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_EQ(d->devcap & PCI_EXP_DEVCAP_L1, 7u << 9); }, nullptr, 0,
		 "overriding L1 acceptable latency"},
		{"Thunderbolt hot-plug bridge of a later revision: no MSI", 0x8086, 0x1513, 0x060400, 2, pci_fixup_final,
		 [](fm &f) {
			 // The slot capability makes the scan mark the bridge as hot-plug, which the first
			 // check confirms, so the row cannot pass on a bridge that was never taken for one.
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_DOWNSTREAM, true);
			 f.put_exp32(PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
		 },
		 [](struct pci_dev *d, fm &) {
			 EXPECT_TRUE(d->is_hotplug_bridge);
			 EXPECT_TRUE(d->no_msi);
		 },
		 nullptr},
		{"Thunderbolt 1547 of a later revision keeps MSI", 0x8086, 0x1547, 0x060400, 2, pci_fixup_final,
		 [](fm &f) {
			 // Ids and revision decide together: 0x1513 loses MSI even at revision 2, 0x1547 keeps
			 // it at revision 2 and loses it at revision 1. The slot is the same in all three
			 // rows, so it cannot be the cause of the difference.
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_DOWNSTREAM, true);
			 f.put_exp32(PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(d->no_msi); }, nullptr},
		{"Thunderbolt 1547 of revision 1: no MSI", 0x8086, 0x1547, 0x060400, 1, pci_fixup_final,
		 [](fm &f) {
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_DOWNSTREAM, true);
			 f.put_exp32(PCI_EXP_SLTCAP, PCI_EXP_SLTCAP_HPC);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_TRUE(d->no_msi); }, nullptr},
		{"AMD8131 of the last affected revision", 0x1022, 0x7450, 0x060400, 0x12, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) {
			 // The flag sits on the bus below the bridge, so that bus has to exist. An ASSERT
			 // inside a check leaves only the check; the loop over the rows goes on.
			 ASSERT_NE(d->subordinate, nullptr);
			 // Revision 0x12 is the last one affected, and the next row tries 0x13. The message
			 // prints the revision in hex, hence "rev 12".
			 EXPECT_TRUE(d->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MMRBC);
		 },
		 "AMD8131 rev 12 detected; disabling PCI-X MMRBC"},
		{"AMD8131 of a later revision", 0x1022, 0x7450, 0x060400, 0x13, pci_fixup_final, nullptr,
		 [](struct pci_dev *d, fm &) {
			 ASSERT_NE(d->subordinate, nullptr);
			 EXPECT_FALSE(d->subordinate->bus_flags & PCI_BUS_FLAGS_NO_MMRBC);
		 },
		 nullptr, 0, "AMD8131"},
		{"NVIDIA GPU reset only on its own board", 0x10de, 0x13b1, 0x030000, 0, pci_fixup_final,
		 [](fm &f) {
			 // The FLR capability gives the device a supported reset, so the foreign subsystem
			 // vendor is the only condition of this row that keeps the hook away. The check of
			 // pci_reset_supported proves that the set-up did its part.
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
			 f.put_exp32(PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x1234);
			 f.put16(PCI_SUBSYSTEM_ID, 0x222e);
		 },
		 [](struct pci_dev *d, fm &) {
			 EXPECT_TRUE(pci_reset_supported(d));
			 EXPECT_FALSE(pci_is_enabled(d));
		 },
		 nullptr, 0, "Can't map MMIO space"},
		{"NVIDIA GPU of that board", 0x10de, 0x13b1, 0x030000, 0, pci_fixup_final,
		 [](fm &f) {
			 f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
			 f.put_exp32(PCI_EXP_DEVCAP, PCI_EXP_DEVCAP_FLR);
			 // With both subsystem ids right the hook goes as far as mapping BAR 0. The row gives
			 // none, so the failure message is the proof that it got there.
			 f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x17aa);
			 f.put16(PCI_SUBSYSTEM_ID, 0x222e);
		 },
		 [](struct pci_dev *d, fm &) { EXPECT_FALSE(pci_is_enabled(d)) << "disabled again"; },
		 "Can't map MMIO space"},
	};
	for (const hook_row &r : rows) {
		SCOPED_TRACE(r.name);
		// Class 0x0604 in the upper 16 bits means a PCI-to-PCI bridge and needs a type 1 header,
		// whatever the programming interface. The value put into PCI_PRIMARY_BUS reads from its
		// low byte up as primary 0, secondary 1, subordinate 1.
		fm f = dev_of(r.vendor, r.device, r.class_prog, r.rev, (r.class_prog >> 8) == 0x0604 ? 1 : 0);
		if ((r.class_prog >> 8) == 0x0604)
			f.put32(PCI_PRIMARY_BUS, 0x010100);
		if (r.setup)
			r.setup(f);
		// The model keeps its own copy, and the hooks write to that one; checks have to use this
		// reference and not the local f.
		fm &m = model.add(0, 0, f);
		// Starts before the scan, because the early and header hooks print while it runs. A new
		// capture for each row keeps the messages of the row before out of this one.
		KlogCapture log;
		// A row for a resume pass still goes through the scan, so a hook that is also in the early
		// or header pass has acted once before. Such a row shows that the register is right after
		// both runs.
		struct pci_dev *d = scan_then(r.pass, 0);
		ASSERT_NE(d, nullptr);
		// The check has to come before TearDown, after which the device must not be used any more.
		r.check(d, m);
		if (r.message)
			EXPECT_TRUE(log.contains(std::string("pci 0000:00:00.0: ") + r.message)) << log.joined();
		if (r.absent)
			EXPECT_FALSE(log.contains(r.absent)) << log.joined();
		// TearDown does not empty the model's functions and recorded writes, so they are cleared
		// here. SetUp then leaves a fresh fixture for the next row, and after the last row for the
		// sweep.
		TearDown();
		model.functions.clear();
		model.writes.clear();
		SetUp();
	}

	// Every other record of the table, on a device of its ids with nothing
	// set: such a device has nothing to fix, so its hook writes no
	// device-specific register and reports nothing at warning level or
	// above. The scan passes count from the scan on, the others from their
	// own pass on.
	static u8 ports[0x10000];
	unsigned long saved_isa = isa_io_base;
	isa_io_base = (unsigned long)ports;
	unsigned int swept = 0;
	for (unsigned int pass = 0; pass < 8; pass++) {
		// An empty pass may give a null start, hence the test of f in the loop below.
		const struct pci_fixup *start, *end;
		ASSERT_TRUE(pci_fixup_pass_table((enum pci_fixup_pass)pass, &start, &end));
		for (const struct pci_fixup *f = start; f && f < end; f++) {
			if (std::any_of(std::begin(rows), std::end(rows),
					[&](const hook_row &r) { return row_holds(r, f, pass); }))
				continue;
			// A wildcard matches any id, but the model needs a real one, so 0x1234:0x0001 takes
			// its place.
			u16 vendor = f->vendor == (u16)PCI_ANY_ID ? 0x1234 : f->vendor;
			u16 device = f->device == (u16)PCI_ANY_ID ? 0x0001 : f->device;
			// Undoes the shift of the record: 0x0c03 with a shift of 8 becomes 0x0c0300, which the
			// table's match shifts back to 0x0c03. A record without a class gets 0xff0000, the
			// class for devices that fit no other.
			u32 cls = f->class_code == (u32)PCI_ANY_ID ? 0xff0000 : f->class_code << f->class_shift;
			// The header type has to suit the class, since the scan reads a type 1 or type 2
			// header in its own way: 0x0604 is a PCI bridge and 0x0607 a CardBus bridge.
			u8 hdr = (cls >> 8) == 0x0604 ? 1 : (cls >> 8) == 0x0607 ? 2 : 0;
			SCOPED_TRACE(testing::Message() << "pass " << pass << " " << std::hex << vendor << ":" << device
							<< " class " << cls);
			fm blank = dev_of(vendor, device, cls, 0, hdr);
			if (hdr == 1)
				blank.put32(PCI_PRIMARY_BUS, 0x010100);
			// scan_then is not used here because the log and the recorded writes must be replaced
			// between the scan and a later pass.
			model.add(0, 0, blank);
			make_root();
			// Held by pointer so that a new capture can take its place halfway through.
			auto log = std::make_unique<KlogCapture>();
			pci_scan_child_bus(root);
			pci_bus_claim_resources(root);
			struct pci_dev *d = found(0, 0);
			ASSERT_NE(d, nullptr);
			if (pass >= pci_fixup_final) {
				// Drops what the scan did to this device. Early and header records are judged in
				// the rounds of their own passes; only the later pass counts from here.
				model.writes.clear();
				log = std::make_unique<KlogCapture>();
				pci_final_fixups_open = true;
				pci_fixup_device((enum pci_fixup_pass)pass, d);
			}
			// Limited to the device itself and to registers from 0x40 on, as the scan writes to
			// the standard header in the normal course of its work.
			for (auto &w : model.writes)
				EXPECT_FALSE(w.bus == 0 && w.devfn == 0 && w.where >= 0x40)
					<< std::hex << w.where << " = " << w.val;
			// Smaller levels are more severe and 4 is warning, so notices, informational and debug
			// lines are allowed.
			for (auto &l : log->lines())
				EXPECT_GT(l.level, 4) << l.text;
			swept++;
			// The capture ends before TearDown, so nothing printed while the fixture is taken down
			// can reach it.
			log.reset();
			TearDown();
			model.functions.clear();
			model.writes.clear();
			SetUp();
		}
	}
	isa_io_base = saved_isa;
	// Guards against a sweep that tests little because the rows hold too much. The table has 630
	// records by the counts in records_per_pass, so the rows may never answer for half of them or
	// more.
	EXPECT_GT(swept, 300u);
}

TEST_F(PciQuirks, a_hook_of_header_and_resume_early_fixes_once)
{
	fm f = dev_of(0x1039, 0x0961, 0x0c0500);
	// 0x13 has bit 4 set, the one the hook clears, and two others that must remain in 0x03.
	f.put8(0x77, 0x13);
	fm &m = model.add(0, 0, f);
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	EXPECT_EQ(m.get8(0x77), 0x03);
	// Forgets the writes of the scan. The second run finds bit 4 clear already, so it must not
	// write at all, not even the same value again.
	model.writes.clear();
	pci_fixup_device(pci_fixup_resume_early, d);
	EXPECT_TRUE(model.writes.empty());
	size_t n = 0;
	// Each matching line adds 1, and the capture spans both runs, so a total of 1 means that the
	// second run was silent.
	for (const std::string &t : log.texts())
		n += t.find("Enabling SiS 96x SMBus") != std::string::npos;
	EXPECT_EQ(n, 1u) << log.joined();
}

TEST_F(PciQuirks, the_vlink_fix_waits_for_a_listed_bridge)
{
	fm f = dev_of(0x1106, 0x3038, 0x0c0300);
	// The register starts at 3 and the kernel's interrupt is set to 5 after the scan. The fix
	// copies the kernel's number into the register, so the two must differ for it to show.
	f.put8(PCI_INTERRUPT_LINE, 3);
	fm &m = model.add(0, PCI_DEVFN(17, 0), f);
	struct pci_dev *d = scan_then(pci_fixup_header, PCI_DEVFN(17, 0));
	d->irq = 5;
	model.writes.clear();
	pci_fixup_device(pci_fixup_enable, d);
	EXPECT_TRUE(model.writes.empty()) << "no bridge seen: low slot still -1";
	// A VT8235 makes slots 16 to 18 V-Link devices.
	via_vlink_dev_lo = 16;
	KlogCapture log;
	pci_fixup_device(pci_fixup_enable, d);
	EXPECT_EQ(m.get8(PCI_INTERRUPT_LINE), 5);
	EXPECT_TRUE(log.contains("VIA VLink IRQ fixup, from 3 to 5")) << log.joined();
	// Outside the range, or an interrupt above 15: left alone.
	via_vlink_dev_lo = 18;
	// Slot 17 now lies below a range of 18 to 18. The interrupt is a new number, 7, so that a
	// wrong write would change the 5 left by the step before.
	d->irq = 7;
	pci_fixup_device(pci_fixup_enable, d);
	EXPECT_EQ(m.get8(PCI_INTERRUPT_LINE), 5);
	via_vlink_dev_lo = 16;
	// Back inside the range, so only the number 16 can be the reason for leaving the register at
	// 5; with 15 the same call writes.
	d->irq = 16;
	pci_fixup_device(pci_fixup_enable, d);
	EXPECT_EQ(m.get8(PCI_INTERRUPT_LINE), 5);
	d->irq = 15;
	pci_fixup_device(pci_fixup_enable, d);
	EXPECT_EQ(m.get8(PCI_INTERRUPT_LINE), 15) << "15 is the last legacy interrupt";
}

TEST_F(PciQuirks, the_vlink_range_follows_the_bridge)
{
	// This bridge makes its own slot the whole range: slot 7 becomes both ends, replacing the
	// starting values of -1 and 18. The hook runs in the header pass, so the scan alone is enough.
	model.add(0, PCI_DEVFN(7, 0), dev_of(0x1106, 0x0686, 0x060100));
	scan_then(pci_fixup_header, PCI_DEVFN(7, 0));
	EXPECT_EQ(via_vlink_dev_lo, 7);
	EXPECT_EQ(via_vlink_dev_hi, 7);
}

TEST_F(PciQuirks, jmicron_functions_other_than_0_are_left)
{
	// The 0x80 in the header type marks the device as multifunction; without it the scan would not
	// find function 1. Both functions start with all ones, so an untouched register is easy to
	// tell.
	fm f0 = dev_of(0x197b, 0x2368, 0x010601, 0, 0x80);
	f0.put32(0x40, 0xffffffff);
	fm f1 = dev_of(0x197b, 0x2368, 0x010185);
	f1.put32(0x40, 0xffffffff);
	fm &m0 = model.add(0, 0, f0);
	fm &m1 = model.add(0, 1, f1);
	scan_then(pci_fixup_early, 0);
	// The same bits are cleared as for the other ids, but this one sets 0x00c00000: 0xff300cfd
	// becomes 0xfff00cfd.
	EXPECT_EQ(m0.get32(0x40), ~0x00cff302u | 0x00c00000u);
	EXPECT_EQ(m1.get32(0x40), 0xffffffffu);
	EXPECT_EQ(found(0, 1)->class_code, 0x010185u);
}

TEST_F(PciQuirks, transfer_problems_are_logged_once_per_flag)
{
	model.add(0, 0, dev_of(0x8086, 0x7180, 0x060000));
	model.add(0, 8, dev_of(0x8086, 0x7190, 0x060000));
	make_root();
	pci_scan_child_bus(root);
	// The two devices have different ids and lead to the same flag. The second hook finds the flag
	// set in the global and stays silent, so the order of the two calls does not matter to the
	// count.
	KlogCapture log;
	pci_final_fixups_open = true;
	pci_fixup_device(pci_fixup_final, found(0, 0));
	pci_fixup_device(pci_fixup_final, found(0, 8));
	EXPECT_EQ(pci_pci_problems, PCIPCI_NATOMA);
	size_t n = 0;
	for (const std::string &t : log.texts())
		n += t.find("Limiting direct PCI/PCI transfers") != std::string::npos;
	EXPECT_EQ(n, 1u) << log.joined();
}

TEST_F(PciQuirks, dma_aliases)
{
	model.add(0, PCI_DEVFN(3, 0), dev_of(0x1b4b, 0x9230, 0x010601, 0, 0x80));
	model.add(0, PCI_DEVFN(3, 1), dev_of(0x1b4b, 0x9230, 0x010601));
	model.add(0, PCI_DEVFN(4, 0), dev_of(0x1180, 0xe832, 0x088000, 0, 0x80));
	model.add(0, PCI_DEVFN(4, 2), dev_of(0x1180, 0xe832, 0x088000));
	// Nothing sits at devfn 0, so the result is null and not used; the call is there for the scan,
	// and the devices are looked up one by one below.
	scan_then(pci_fixup_header, 0);
	struct pci_dev *f0 = found(0, PCI_DEVFN(3, 0)), *f1 = found(0, PCI_DEVFN(3, 1));
	ASSERT_NE(f0->dma_alias_mask, nullptr);
	// The mask has one bit for each devfn of the bus, read here in words of 32. Slot 3 function 1
	// is devfn 25, so bit 25 of word 0.
	EXPECT_EQ(f0->dma_alias_mask[PCI_DEVFN(3, 1) / 32], 1ul << (PCI_DEVFN(3, 1) % 32));
	EXPECT_EQ(f1->dma_alias_mask, nullptr) << "function 1 is the one aliased";
	struct pci_dev *r = found(0, PCI_DEVFN(4, 2));
	ASSERT_NE(r->dma_alias_mask, nullptr);
	// For this vendor the direction is reversed: function 2 gets function 0 as its alias. Slot 4
	// function 0 is devfn 32, which is bit 0 of word 1, so the test also reaches past the first
	// word.
	EXPECT_EQ(r->dma_alias_mask[PCI_DEVFN(4, 0) / 32], 1ul << (PCI_DEVFN(4, 0) % 32));
	EXPECT_EQ(found(0, PCI_DEVFN(4, 0))->dma_alias_mask, nullptr);
}

TEST_F(PciQuirks, adaptec_alias_by_subsystem)
{
	// Two listed subsystem ids and the one right after them, which must get no alias.
	for (u16 sub : {0x02bb, 0x02bc, 0x02bd}) {
		SCOPED_TRACE(sub);
		fm f = dev_of(0x9005, 0x0285, 0x010400);
		f.put16(PCI_SUBSYSTEM_VENDOR_ID, 0x9005);
		f.put16(PCI_SUBSYSTEM_ID, sub);
		model.add(0, PCI_DEVFN(2, 0), f);
		struct pci_dev *d = scan_then(pci_fixup_header, PCI_DEVFN(2, 0));
		EXPECT_EQ(d->dma_alias_mask != nullptr, sub != 0x02bd);
		// The alias is slot 1 function 0, devfn 8, while the device itself sits in slot 2, so the
		// bit cannot be mistaken for the device's own.
		if (d->dma_alias_mask)
			EXPECT_EQ(d->dma_alias_mask[0], 1ul << PCI_DEVFN(1, 0));
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

// BAR 0 at bus 0x5f000000: CPU 0xdf000000.
constexpr u32 bar_bus = 0x5f000000;
// The BAR register takes the bus address and the register model the CPU address. They lie
// 0x80000000 apart through the root's window, so the two constants have to change together.
constexpr unsigned long bar_cpu = 0xdf000000;

TEST_F(PciQuirks, switchtec_aliases_every_partition_but_its_own)
{
	fm f = dev_of(0x11f8, 0x8536, 0x068000);
	f.set_bar(0, 0x100000);
	f.put32(PCI_BASE_ADDRESS_0, bar_bus);
	model.add(0, 0, f);
	pci_bar_model bar(bar_cpu, 0x100000);
	// Layout used below: the own partition number is the byte at 0x10001. Partition p has its
	// block at 0x14000 + p * 0x2000, with the table size at 0x1c and 32-bit entries from 0x400 on.
	bar.store(0x10001, 1, 1); // own partition 1
	bar.put_le32(0x10024, 0);
	// Partition 0: two entries; 2: 513 (refused); 3: none.
	bar.put_le16(0x14000 + 0 * 0x2000 + 0x1c, 2);
	bar.put_le32(0x14000 + 0x400, 0x21 << 1);
	// An entry carries the devfn from bit 1 upwards. Bit 0 is set here to show that it is ignored:
	// 0x85 still means devfn 0x42.
	bar.put_le32(0x14000 + 0x404, 0x42 << 1 | 1);
	bar.put_le16(0x14000 + 2 * 0x2000 + 0x1c, 513);
	bar.put_le32(0x14000 + 2 * 0x2000 + 0x400, 0x60 << 1);
	bar.put_le16(0x14000 + 3 * 0x2000 + 0x1c, 512); // the largest table, every entry devfn 0
	bar.put_le16(0x14000 + 4 * 0x2000 + 0x1c, 0);
	// The device's own partition has a proper table with devfn 0x70, so its absence from the
	// result can only come from the partition being skipped.
	bar.put_le16(0x14000 + 1 * 0x2000 + 0x1c, 1);
	bar.put_le32(0x14000 + 1 * 0x2000 + 0x400, 0x70 << 1);
	// Partition 5: a table of one entry; the word after it is not an entry.
	bar.put_le32(0x10004, 0x3f);
	bar.put_le16(0x14000 + 5 * 0x2000 + 0x1c, 1);
	bar.put_le32(0x14000 + 5 * 0x2000 + 0x400, 0x55 << 1);
	bar.put_le32(0x14000 + 5 * 0x2000 + 0x404, 0x66 << 1);
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_final, 0);
	EXPECT_TRUE(log.contains("Setting Switchtec proxy ID aliases")) << log.joined();
	EXPECT_TRUE(log.contains("Invalid Switchtec partition 2 table_sz 513")) << log.joined();
	EXPECT_TRUE(log.contains("Partition 4 table_sz 0")) << log.joined();
	ASSERT_NE(d->dma_alias_mask, nullptr);
	std::vector<unsigned int> aliased;
	for (unsigned int fn = 0; fn < 256; fn++)
		if (d->dma_alias_mask[fn / 32] & (1ul << (fn % 32)))
			aliased.push_back(fn);
	// 0x21 and 0x42 come from partition 0, 0x00 from the zero entries of partition 3 and 0x55 from
	// partition 5. Missing are 0x60 of the refused table, 0x70 of the own partition and 0x66,
	// which lies behind the end of a one-entry table.
	EXPECT_EQ(aliased, (std::vector<unsigned int>{0x00, 0x21, 0x42, 0x55}));
	EXPECT_FALSE(pci_is_enabled(d));
}

// The ICH6 bridge's hidden SMBus, on a board that hides it: the register
// block is mapped at suspend, the bit cleared at early resume, the mapping
// dropped at resume; the header pass does all three at once.
TEST_F(PciQuirks, ich6_smbus_block_across_suspend)
{
	fm f = dev_of(0x8086, 0x2641, 0x060100);
	// The register holds the block's address with bit 0 as a flag. Unlike the BARs of the other
	// tests it is given the CPU address, with no translation from the bus.
	f.put32(0xf0, (u32)bar_cpu | 1);
	model.add(0, 0, f);
	pci_bar_model block(bar_cpu, 0x4000);
	block.put_le32(0x3418, 0xff);
	// Set by hand before the scan, since no host bridge of a listed board is in the model to set
	// it and the header hooks of the bridge look at it.
	asus_hides_smbus = 1;
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	ASSERT_NE(d, nullptr);
	// Bit 3 is the only one cleared, taking 0xff to 0xf7.
	EXPECT_EQ(block.le32(0x3418), 0xf7u);
	EXPECT_TRUE(log.contains("Enabled ICH6/i801 SMBus device")) << log.joined();
	EXPECT_EQ(asus_rcba_base, nullptr);
	// Early resume without a mapping touches nothing.
	block.put_le32(0x3418, 0xff);
	pci_fixup_device(pci_fixup_resume_early, d);
	EXPECT_EQ(block.le32(0x3418), 0xffu);
	pci_fixup_device(pci_fixup_suspend, d);
	ASSERT_NE(asus_rcba_base, nullptr);
	// The header pass has printed the "Enabled" message once already. Clearing here makes the last
	// check of the test stand for the resume alone.
	log.clear();
	// A second suspend without a resume must keep the mapping it has and say so, not make another
	// one.
	pci_fixup_device(pci_fixup_suspend, d);
	EXPECT_TRUE(log.contains("the ICH6 register block is mapped already")) << log.joined();
	pci_fixup_device(pci_fixup_resume_early, d);
	EXPECT_EQ(block.le32(0x3418), 0xf7u);
	pci_fixup_device(pci_fixup_resume, d);
	EXPECT_EQ(asus_rcba_base, nullptr);
	EXPECT_TRUE(log.contains("Enabled ICH6/i801 SMBus device")) << log.joined();
}

TEST_F(PciQuirks, connectx4_firmware_decides_intx_masking)
{
	struct {
		u16 minor;
		bool broken;
	} cases[] = {{13, true}, {14, false}, {99, false}, {100, true}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.minor);
		fm f = dev_of(0x15b3, 0x1013, 0x020000);
		f.set_bar(0, 0x1000);
		f.put32(PCI_BASE_ADDRESS_0, bar_bus);
		model.add(0, 0, f);
		pci_bar_model bar(bar_cpu, 0x1000);
		// Big-endian word with the minor version in the upper half and the major in the lower:
		// minor 13 gives 0x000d000c. The next word holds 1100, and the message prints the three as
		// 12.13.1100.
		bar.put_be32(0, (u32)c.minor << 16 | 12);
		bar.put_be32(4, 1100);
		KlogCapture log;
		struct pci_dev *d = scan_then(pci_fixup_final, 0);
		EXPECT_EQ((bool)d->broken_intx_masking, c.broken);
		std::string want = "ConnectX-4: FW 12." + std::to_string(c.minor) +
				   ".1100 doesn't support INTx masking, disabling. Please upgrade FW to 12.14.1100 and up for INTx support";
		EXPECT_EQ(log.contains(want), c.broken) << log.joined();
		// Holds for every case: the hook turns the device on to read the version and has to turn
		// it off again whether or not it found fault.
		EXPECT_FALSE(pci_is_enabled(d));
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciQuirks, e100_interrupts_masked_when_firmware_left_them_on)
{
	struct {
		u16 device;
		bool listed;
	} cases[] = {{0x1229, true}, {0x1095, true}, {0x1096, false}, {0x1030, true}, {0x102f, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.device);
		fm f = dev_of(0x8086, c.device, 0x020000);
		f.set_bar(0, 0x1000);
		f.put32(PCI_BASE_ADDRESS_0, bar_bus);
		// Memory decoding is on, as it would be if firmware had used the device; without it the
		// registers behind BAR 0 would not answer.
		f.put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
		model.add(0, 0, f);
		pci_bar_model bar(bar_cpu, 0x1000);
		KlogCapture log;
		scan_then(pci_fixup_final, 0);
		// The byte at offset 3 starts as 0, meaning that interrupts are not masked. A listed id
		// must get a 1 there; the ids next to the listed ones keep the 0.
		EXPECT_EQ(bar.load(3, 1), c.listed ? 1u : 0u);
		EXPECT_EQ(log.contains("Firmware left e100 interrupts enabled; disabling"), c.listed) << log.joined();
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciQuirks, a_pcie_capability_outside_the_list)
{
	for (int c : {0, 1, 2}) {
		// Case 0 is the plain one. In case 1 the MSI capability points on to another, so the list
		// does not end there and the hook must not act. In case 2 the first extended register
		// reads as all ones, which means there is no extended space.
		bool next_set = c == 1, no_extended = c == 2;
		SCOPED_TRACE(c);
		fm f = dev_of(0x8086, 0x0443, 0x060000);
		f.add_cap(0x60, PCI_CAP_ID_MSI);
		if (next_set)
			f.put8(0x61, 0x70);
		if (no_extended)
			f.put32(0x100, 0xffffffff);
		// A capability header written by hand at 0x50, to which no pointer leads: id 0x10 with no
		// next. The flags 0x0042 give version 2 and port type 4, and the low bits of 0x54 a
		// payload code of 1, meaning 256 bytes.
		f.put16(0x50, 0x0010);
		f.put16(0x52, 0x0042);
		f.put16(0x54, 0x0001);
		model.add(0, 0, f);
		struct pci_dev *d = scan_then(pci_fixup_early, 0);
		EXPECT_EQ(d->pcie_cap, next_set ? 0 : 0x50);
		if (!next_set) {
			EXPECT_EQ(d->pcie_flags_reg, 0x0042);
			EXPECT_EQ(d->pcie_mpss, 1);
			EXPECT_EQ(d->cfg_size, no_extended ? PCI_CFG_SPACE_SIZE : PCI_CFG_SPACE_EXP_SIZE);
			// The capability was missed by the ordinary search, so the hook itself has to provide
			// the buffer in which its registers are saved.
			EXPECT_NE(pci_find_save_buffer(d, PCI_CAP_ID_EXP), nullptr);
		}
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciQuirks, conventional_bridges_below_pcie_use_the_bridge_alias)
{
	fm rp = dev_of(0x1234, 0x0001, 0x060400, 0, 1);
	// Read from the low byte up: primary 0, secondary 1, subordinate 2. The subordinate number has
	// to cover bus 2, which lies behind the second bridge.
	rp.put32(PCI_PRIMARY_BUS, 0x020100);
	rp.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_ROOT_PORT);
	model.add(0, 0, rp);
	// No PCIe capability is added to this bridge, which makes it a conventional one below a PCIe
	// port. 0x81 is a type 1 header with the multifunction bit, needed for the scan to find
	// function 1.
	fm br = dev_of(0x8086, 0x244e, 0x060401, 0, 0x81);
	br.put32(PCI_PRIMARY_BUS, 0x020201);
	model.add(1, 0, br);
	// Same ids with a type 0 header, so the hook is matched for it as well and must decide by the
	// kind of device.
	fm other = dev_of(0x8086, 0x244e, 0x060000);
	model.add(1, 1, other);
	scan_then(pci_fixup_header, 0);
	ASSERT_NE(found(1, 1), nullptr);
	EXPECT_TRUE(found(1, 0)->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS);
	EXPECT_FALSE(found(1, 1)->dev_flags & PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS) << "not a bridge";
}

TEST_F(PciQuirks, pericom_store_forward_below_acs_redirect)
{
	fm up = dev_of(0x12d8, 0x2304, 0x060400, 0, 1);
	// The upstream port leads to bus 1 and the downstream port there to bus 2. The fix is
	// triggered by the lower port but written into the upper one.
	up.put32(PCI_PRIMARY_BUS, 0x020100);
	up.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_UPSTREAM);
	model.add(0, 0, up);
	fm dn = dev_of(0x12d8, 0x2304, 0x060400, 0, 1);
	dn.put32(PCI_PRIMARY_BUS, 0x020201);
	dn.add_pcie_cap(0x40, 2, PCI_EXP_TYPE_DOWNSTREAM);
	dn.add_ext_cap(0x100, PCI_EXT_CAP_ID_ACS);
	// The control register lies 6 bytes into the ACS capability at 0x100. Request redirect has to
	// be on before the downstream port is enabled, as that is the condition the hook looks for.
	dn.put16(0x106, PCI_ACS_RR);
	model.add(1, 0, dn);
	KlogCapture log;
	scan_then(pci_fixup_header, 0);
	pci_fixup_device(pci_fixup_enable, found(0, 0));
	EXPECT_EQ(model.at(0, 0)->get16(0x74), 0) << "the upstream port itself is not a downstream port";
	// Enabling the downstream port changes register 0x74 of the other device, and the message
	// carries the upstream port's name too.
	pci_fixup_device(pci_fixup_enable, found(1, 0));
	EXPECT_EQ(model.at(0, 0)->get16(0x74), 1);
	EXPECT_TRUE(log.contains("pci 0000:00:00.0: Setting PI7C9X2Gxxx store-forward mode to avoid ACS erratum"))
		<< log.joined();
}

TEST_F(PciQuirks, claimed_io_regions_and_logged_decodes)
{
	fm f = dev_of(0x8086, 0x7113, 0x068000);
	f.put32(0x40, 0x0000e001); // ACPI at 0xe000 (64 bytes)
	f.put32(0x90, 0x0000e101); // SMBus at 0xe100 (16 bytes)
	f.put32(0x5c, 1u << 29);
	// Decode B: enabled, base 0x0277, mask 0x3 ignores the low two bits: 4 bytes at 0x274.
	f.put32(0x60, (3u << 21) | (0x3u << 16) | 0x0277);
	// Decode C: only one enable bit of two: nothing.
	f.put32(0x64, (1u << 21) | 0x0300);
	// F: memory, enabled; the mask covers 64 KiB to 2 MiB, so 4 MiB blocks.
	f.put32(0x6c, 0x80 | 0x3f);
	model.add(0, 0, f);
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	// Bit 0 of the register is dropped and the size is fixed by the hook: 0xe001 gives 64 bytes
	// from 0xe000, while 0xe101 gives 16 bytes from 0xe100.
	EXPECT_TRUE(log.contains("pci 0000:00:00.0: quirk: [io  0xe000-0xe03f] claimed by PIIX4 ACPI")) << log.joined();
	EXPECT_TRUE(log.contains("pci 0000:00:00.0: quirk: [io  0xe100-0xe10f] claimed by PIIX4 SMB")) << log.joined();
	EXPECT_EQ(d->resource[7].start, 0xe000u);
	// 0x0277 with the two low bits ignored starts at 0x274 and runs through 0x277. The decode is
	// only logged, not claimed.
	EXPECT_TRUE(log.contains("PIIX4 devres B PIO at 0274-0277")) << log.joined();
	EXPECT_FALSE(log.contains("PIIX4 devres C")) << log.joined();
	EXPECT_TRUE(log.contains("PIIX4 devres F MMIO at 800000-bfffff")) << log.joined();
	EXPECT_FALSE(log.contains("PIIX4 devres G")) << "bit 30 clear";
}

TEST_F(PciQuirks, vt82c686_claims_three_regions)
{
	fm f = dev_of(0x1106, 0x3057, 0x068000, 0x10);
	// Each register has bit 0 set, which must not show up in the claimed start. The regions are
	// 256, 128 and 16 bytes long and take three neighbouring resource slots in this order.
	f.put32(0x48, 0x4001);
	f.put32(0x70, 0x5001);
	f.put32(0x90, 0x6001);
	model.add(0, 0, f);
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	EXPECT_EQ(d->resource[7].start, 0x4000u);
	EXPECT_EQ(d->resource[7].end, 0x40ffu);
	EXPECT_EQ(d->resource[8].start, 0x5000u);
	EXPECT_EQ(d->resource[8].end, 0x507fu);
	EXPECT_EQ(d->resource[9].start, 0x6000u);
	EXPECT_EQ(d->resource[9].end, 0x600fu);
}

TEST_F(PciQuirks, broadcom_read_request_limit)
{
	for (int rq : {4096, 2048}) {
		SCOPED_TRACE(rq);
		fm f = dev_of(0x14e4, 0x1657, 0x020000);
		f.add_pcie_cap(exp_at, 2, PCI_EXP_TYPE_ENDPOINT);
		// The field at bit 12 codes the read request size as 128 << n: 5 is 4096 and 4 is 2048.
		f.put_exp16(PCI_EXP_DEVCTL, (u16)((rq == 4096 ? 5 : 4) << 12));
		f.put32(0xf4, 0x05719000);
		model.add(0, 0, f);
		struct pci_dev *d = scan_then(pci_fixup_header, 0);
		model.writes.clear();
		pci_fixup_device(pci_fixup_enable, d);
		EXPECT_EQ(pcie_get_readrq(d), 2048);
		// A size at the limit already must cause no write at all; only 4096 is brought down.
		EXPECT_EQ(model.writes.empty(), rq == 2048);
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciQuirks, ck804_aer_link_only_when_missing)
{
	for (bool linked : {false, true}) {
		SCOPED_TRACE(linked);
		fm f = dev_of(0x10de, 0x005d, 0x060400, 0, 1);
		f.put32(PCI_PRIMARY_BUS, 0x010100);
		f.add_pcie_cap(exp_at, 1, PCI_EXP_TYPE_ROOT_PORT);
		// Bit 5 of this register is the link. With it set beforehand the hook has nothing to do
		// and must neither write nor print.
		f.put8(0xf41, linked ? 0x20 : 0x00);
		model.add(0, 0, f);
		KlogCapture log;
		struct pci_dev *d = scan_then(pci_fixup_header, 0);
		model.writes.clear();
		// scan_then was asked for the header pass only, which leaves the gate for the final pass
		// shut, so it is opened here. This split lets the recorded writes be cleared just before
		// the pass.
		pci_final_fixups_open = true;
		pci_fixup_device(pci_fixup_final, d);
		EXPECT_EQ(model.at(0, 0)->get8(0xf41), 0x20);
		EXPECT_EQ(log.contains("Linking AER extended capability"), !linked) << log.joined();
		bool wrote = false;
		// Only this register is looked at; other hooks of the pass may write elsewhere without
		// failing the test.
		for (auto &w : model.writes)
			wrote |= w.where == 0xf41;
		EXPECT_EQ(wrote, !linked);
		TearDown();
		model.functions.clear();
		SetUp();
	}
}

TEST_F(PciQuirks, a_register_of_zero_claims_nothing)
{
	// The registers that would hold the bases read 0. An address of 0 counts as unset, so no
	// region is claimed from port 0 and the slot stays unused.
	model.add(0, 0, dev_of(0x10b9, 0x7101, 0x068000));
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	EXPECT_FALSE(log.contains("claimed by")) << log.joined();
	EXPECT_EQ(d->resource[7].flags, 0u);
}

TEST_F(PciQuirks, cs5536_header_gets_fixed_io_bars)
{
	// BAR 0 sizes as 16 bytes: the header is wrong.
	fm f = dev_of(0x1022, 0x2090, 0x060100);
	// set_bar makes BAR 0 answer with 16 bytes where the device has 8, which is what the hook
	// detects. The addresses written below have bit 0 set to mark them as I/O, so 0x6001 means
	// port 0x6000.
	f.set_bar(0, 16, true);
	f.set_bar(1, 256, true);
	f.put32(PCI_BASE_ADDRESS_0, 0x6001);
	f.put32(PCI_BASE_ADDRESS_0 + 4, 0x6101);
	model.add(0, 0, f);
	KlogCapture log;
	struct pci_dev *d = scan_then(pci_fixup_header, 0);
	EXPECT_EQ(d->resource[0].start, 0x6000u);
	// Eight bytes, not the 16 the BAR claims. BAR 1 is rebuilt as well, with its 256 bytes from
	// 0x6100.
	EXPECT_EQ(d->resource[0].end, 0x6007u);
	EXPECT_EQ(d->resource[1].end, 0x61ffu);
	// The addresses are decided by the device, so the resource is marked as one that must not be
	// moved.
	EXPECT_TRUE(d->resource[0].flags & IORESOURCE_PCI_FIXED);
	EXPECT_TRUE(log.contains("[Firmware Bug]: CS5536 ISA bridge quirk: reg 0x10: [io  0x6000-0x6007]")) << log.joined();
	EXPECT_TRUE(log.contains("CS5536 ISA bridge bug detected (incorrect header); workaround applied")) << log.joined();
}

TEST_F(PciQuirks, records_per_pass)
{
	// The platform's five, the VPD size quirks and the USB hand-over are in.
	const unsigned int want[] = {88, 227, 268, 5, 9, 1, 32, 0};
	// Adding or removing a record anywhere in the table means changing the count of its pass here,
	// which catches a record that is dropped or put into the wrong pass.
	for (unsigned int pass = 0; pass < 8; pass++) {
		const struct pci_fixup *start, *end;
		ASSERT_TRUE(pci_fixup_pass_table((enum pci_fixup_pass)pass, &start, &end));
		// A pass without records may have a null start, which counts as 0 without taking a
		// difference of pointers.
		unsigned int n = start ? (unsigned int)(end - start) : 0;
		EXPECT_EQ(n, want[pass]) << "pass " << pass;
	}
	const struct pci_fixup *start, *end;
	EXPECT_FALSE(pci_fixup_pass_table((enum pci_fixup_pass)8, &start, &end));
	// The USB hand-over is the final group's last record.
	ASSERT_TRUE(pci_fixup_pass_table(pci_fixup_final, &start, &end));
	// end points one past the last record. A shift of 8 makes the record match by class and
	// subclass alone, so it holds for USB controllers of every programming interface.
	EXPECT_EQ(end[-1].class_code, (u32)PCI_CLASS_SERIAL_USB);
	EXPECT_EQ(end[-1].class_shift, 8u);
}

} // namespace
