// One function's toolbox: capability walks and their step budgets,
// Enhanced Allocation entries, counted enabling, regions, MWI, the managed
// record's teardown; then the "pci=" option and the start-up choice of
// the cache-line size.
#include "pci_model_fixture.h"

#include <zelvo/string.h>

#include <string>
#include <vector>

using namespace pcimodel;

namespace {

using PciFunction = PciModel;

// Cost is checked through model.cycles, which counts configuration accesses, so a walk that ended
// for the wrong reason would show up as a different number even though the result is still 0.
TEST_F(PciFunction, capability_walks_end_on_loops_and_low_pointers)
{
	fm f = endpoint();
	f.add_cap(0x40, 0x05);
	f.add_cap(0x50, 0x09);
	model.add(0, 0x08, f);
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	fm *m = model.at(0, 0x08);
	EXPECT_EQ(pci_find_capability(dev, 0x05), 0x40);
	EXPECT_EQ(pci_find_capability(dev, 0x09), 0x50);
	EXPECT_EQ(pci_find_next_capability(dev, 0x40, 0x09), 0x50);
	EXPECT_EQ(pci_bus_find_capability(root, 0x08, 0x09), 0x50);
	EXPECT_EQ(pci_find_capability(dev, 0x10), 0);

	// A list pointing back at itself: the status, the first pointer, then 48 steps.
	m->put8(0x51, 0x50);
	unsigned int before = model.cycles;
	EXPECT_EQ(pci_find_capability(dev, 0x10), 0);
	EXPECT_EQ(model.cycles - before, 2u + 48u);
	// A pointer below the header's end stops the walk at once.
	m->put8(0x51, 0x3c);
	before = model.cycles;
	EXPECT_EQ(pci_find_capability(dev, 0x10), 0);
	// Status and first pointer make two reads; the entries at 0x40 and 0x50 make two more. The
	// second yields 0x3c, which is below 0x40, so nothing is read there.
	EXPECT_EQ(model.cycles - before, 2u + 2u);
	// Without the list bit there is no list.
	m->put16(PCI_STATUS, 0);
	EXPECT_EQ(pci_find_capability(dev, 0x05), 0);
}

TEST_F(PciFunction, extended_walks_end_on_loops_zero_headers_and_low_pointers)
{
	model.add(0, 0x08, endpoint());
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	fm *m = model.at(0, 0x08);
	// Packs an extended capability header: ID in the low 16 bits, version 1 from bit 16, next
	// offset from bit 20. For example, hdr(0x0001, 0x140) gives 0x14010001.
	auto hdr = [](u16 id, unsigned int next) { return (u32)id | 1u << 16 | (u32)next << 20; };
	m->put32(0x100, hdr(0x0001, 0x140));
	m->put32(0x140, hdr(0x0003, 0));
	// The serial number follows its header with the low dword first, so 0x144 supplies 89abcdef
	// and 0x148 supplies the upper half, 01234567.
	m->put32(0x144, 0x89abcdef);
	m->put32(0x148, 0x01234567);

	dev->cfg_size = PCI_CFG_SPACE_SIZE;
	unsigned int before = model.cycles;
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0001), 0) << "256 bytes of space hold none";
	EXPECT_EQ(model.cycles, before);

	dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0001), 0x100);
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0003), 0x140);
	// The search starts after the entry at 0x100, so that entry does not match itself.
	EXPECT_EQ(pci_find_next_ext_capability(dev, 0x100, 0x0001), 0);
	EXPECT_EQ(pci_get_dsn(dev), 0x0123456789abcdefull);

	// A header naming itself as the next: 480 steps, then the end.
	m->put32(0x140, hdr(0x0003, 0x140));
	before = model.cycles;
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0007), 0);
	// One read fetches the header at 0x100, then 480 reads hit 0x140. The budget equals the 3840
	// bytes of extended space divided by 8 bytes per entry.
	EXPECT_EQ(model.cycles - before, 1u + 480u);
	// A next pointer into the standard header ends the walk.
	m->put32(0x140, hdr(0x0003, 0x080));
	before = model.cycles;
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0007), 0);
	// Only the headers at 0x100 and 0x140 are read; 0x080 is below 0x100 and is never followed.
	EXPECT_EQ(model.cycles - before, 2u);
	// A zero header at 0x100 means no list.
	m->put32(0x100, 0);
	EXPECT_EQ(pci_find_ext_capability(dev, 0x0003), 0);
}

TEST_F(PciFunction, resizable_bars)
{
	model.add(0, 0x08, endpoint(0x1002, 0x731f));
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
	// No capability has been written yet, which gives a different error from the -ENOENT for a BAR
	// the capability does not list.
	EXPECT_EQ(pci_rebar_current_size(dev, 0), -ENOTSUPP);
	fm *m = model.at(0, 0x08);
	// Two entries: BAR 2 (1 MiB .. 256 MiB, now 4 MiB), then BAR 0 (the card's odd report).
	m->put32(0x100, PCI_EXT_CAP_ID_REBAR | 1u << 16);
	// Supported sizes start at bit 4: 0x1ff0 >> 4 is 0x1ff, nine bits standing for 1 MiB up to 256
	// MiB.
	m->put32(0x104, 0x1ff0);
	// The first control register also holds the entry count from bit 5, here 2. The size code 2
	// from bit 8 means 1 MiB << 2, and the low bits name BAR 2.
	m->put32(0x108, 2u << 5 | 2 << 8 | 2);
	// Read plainly this would give 0x700; for this vendor and device ID the lookup answers 0x3f00
	// instead.
	m->put32(0x10c, 0x7000);
	m->put32(0x110, 0);
	EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 2), 0x1ffu);
	EXPECT_EQ(pci_rebar_current_size(dev, 2), 2);
	EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 0), 0x3f00u) << "the card's own exception";
	EXPECT_EQ(pci_rebar_current_size(dev, 4), -ENOENT);
	EXPECT_EQ(pci_rebar_get_possible_sizes(dev, 4), 0u);
	// Code 5 asks for 1 MiB << 5, or 32 MiB. The entry count and BAR index share the register, so
	// the write has to preserve them.
	ASSERT_EQ(pci_rebar_write_size(dev, 2, 5), 0);
	EXPECT_EQ(m->get32(0x108), 2u << 5 | 5 << 8 | 2) << "only the size bits change";
}

TEST_F(PciFunction, enhanced_allocation_entries)
{
	fm f = endpoint();
	f.add_cap(0x40, PCI_CAP_ID_EA);
	// The entry count; the entries themselves start at 0x44 and differ in length.
	f.put8(0x42, 3);
	// BAR 0: memory, 4 KiB.
	f.put32(0x44, 0x80000002);
	f.put32(0x48, 0xc0100000);
	// The two lowest bits are not part of the offset and count as ones: 0xffc becomes 0xfff, so
	// the range ends at 0xc0100fff.
	f.put32(0x4c, 0x00000ffc);
	// BAR 1: 64-bit base with a high dword: out of reach, skipped.
	f.put32(0x50, 0x80000013);
	f.put32(0x54, 0xc0200002);
	f.put32(0x58, 0x00000001);
	f.put32(0x5c, 0x00000ffc);
	// BAR 2: I/O, 256 ports.
	f.put32(0x60, 0x80000222);
	f.put32(0x64, 0x00001000);
	f.put32(0x68, 0x000000fc);
	model.add(0, 0x08, f);
	KlogCapture log;
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	EXPECT_EQ(dev->resource[0].start, 0xc0100000u);
	EXPECT_EQ(dev->resource[0].end, 0xc0100fffu);
	EXPECT_EQ(dev->resource[0].flags, (unsigned long)(IORESOURCE_MEM | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI));
	EXPECT_EQ(dev->resource[1].flags, 0u);
	EXPECT_EQ(dev->resource[2].start, 0x1000u);
	EXPECT_EQ(dev->resource[2].end, 0x10ffu);
	EXPECT_EQ(dev->resource[2].flags, (unsigned long)(IORESOURCE_IO | IORESOURCE_PCI_FIXED | IORESOURCE_PCI_EA_BEI));
	EXPECT_TRUE(log.contains("BAR 0: [mem 0xc0100000-0xc0100fff] (from Enhanced Allocation, properties 0x0)"))
		<< log.joined();
	EXPECT_FALSE(log.contains("BAR 1:")) << log.joined();
}

// A function with memory BARs 0 and 1 (4 KiB each, claimed from the
// root bus's window) and INTx masked.
void add_bars_function(pci_bus_model &model, unsigned int devfn)
{
	fm f = endpoint();
	f.set_bar(0, 0x1000);
	// Spacing by devfn keeps functions apart: 0x08 gets bus address 0x40080000 and 0x10 gets
	// 0x40100000. The resources show the CPU side of the window, so BAR 1 of the first function
	// appears as 0xc0081000.
	f.put32(PCI_BASE_ADDRESS_0, 0x40000000 + devfn * 0x10000);
	f.set_bar(1, 0x1000);
	f.put32(PCI_BASE_ADDRESS_0 + 4, 0x40001000 + devfn * 0x10000);
	// With an interrupt pin present, enabling the device also clears the INTx mask set in the next
	// line.
	f.put8(PCI_INTERRUPT_PIN, 1);
	f.put16(PCI_COMMAND, PCI_COMMAND_INTX_DISABLE);
	model.add(0, devfn, f);
}

// Two identical functions are scanned, but only the one at 0x08 has its BARs claimed; the one at
// 0x10 stays unclaimed and unenabled. Tests share the model, so command() reads the register
// itself and not a cached value.
class PciEnable : public PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		add_bars_function(model, 0x08);
		add_bars_function(model, 0x10);
		scan_and_add();
		dev = found(0, 0x08);
		ASSERT_NE(dev, nullptr);
		for (int i = 0; i < 2; i++)
			ASSERT_EQ(pci_claim_resource(dev, i), 0);
	}
	void TearDown() override
	{
		// Runs even when SetUp stopped early, hence the null check. The parent check skips a BAR
		// that was never claimed or that a test has released.
		for (int i = 0; i < 2; i++)
			if (dev && dev->resource[i].parent)
				release_resource(&dev->resource[i]);
		PciModel::TearDown();
	}
	u16 command() { return model.at(0, 0x08)->get16(PCI_COMMAND); }
	struct pci_dev *dev = nullptr;
};

TEST_F(PciEnable, nested_enables_share_one_hardware_change)
{
	ASSERT_EQ(pci_enable_device(dev), 0);
	EXPECT_EQ(command(), PCI_COMMAND_MEMORY) << "decoding on, INTx unmasked";
	EXPECT_TRUE(pci_is_enabled(dev));
	pci_set_master(dev);
	EXPECT_EQ(command(), PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
	EXPECT_TRUE(dev->is_busmaster);

	// Only the move from 0 to 1 and back to 0 reaches the hardware; going from 1 to 2 and back
	// must cost no configuration access.
	unsigned int before = model.cycles;
	ASSERT_EQ(pci_enable_device(dev), 0);
	EXPECT_EQ(dev->enable_cnt, 2);
	pci_disable_device(dev);
	EXPECT_EQ(dev->enable_cnt, 1);
	EXPECT_EQ(model.cycles, before) << "the inner pair touches nothing";
	pci_disable_device(dev);
	EXPECT_EQ(dev->enable_cnt, 0);
	// The last disable clears bus mastering but leaves memory decoding on.
	EXPECT_EQ(command(), PCI_COMMAND_MEMORY) << "bus mastering off";
	EXPECT_FALSE(dev->is_busmaster);

	// A function never enabled: one warning, and the count goes below zero.
	struct pci_dev *other = found(0, 0x10);
	ASSERT_NE(other, nullptr);
	KlogCapture log;
	pci_disable_device(other);
	EXPECT_TRUE(log.contains("0000:00:02.0: disabling already-disabled device")) << log.joined();
	EXPECT_EQ(other->enable_cnt, -1);
	// Puts the count back to its initial value after the deliberate imbalance.
	other->enable_cnt = 0;
}

TEST_F(PciEnable, a_failed_enable_leaves_the_count_at_zero_so_the_next_one_enables)
{
	// A BAR not in the resource tree cannot be decoded: the enable fails.
	release_resource(&dev->resource[0]);
	EXPECT_LT(pci_enable_device(dev), 0);
	EXPECT_EQ(dev->enable_cnt, 0);
	EXPECT_EQ(command() & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY), 0) << "no decoding turned on";
	ASSERT_EQ(pci_claim_resource(dev, 0), 0);
	// Had the failed call left the count at 1, this one would return 0 without touching the
	// Command register.
	ASSERT_EQ(pci_enable_device(dev), 0);
	EXPECT_EQ(command(), PCI_COMMAND_MEMORY) << "the second call really enables";
	EXPECT_EQ(dev->enable_cnt, 1);
	pci_disable_device(dev);
}

TEST_F(PciEnable, a_busy_bar_releases_the_ones_taken)
{
	// Occupies BAR 1 in advance, so the request below gets BAR 0 first and then fails, which
	// forces it to undo BAR 0.
	struct resource *other = request_mem_region(dev->resource[1].start, 0x1000, "other");
	ASSERT_NE(other, nullptr);
	KlogCapture log;
	EXPECT_EQ(pci_request_regions(dev, "drv"), -EBUSY);
	EXPECT_TRUE(log.contains("BAR 1: can't reserve [mem 0xc0081000-0xc0081fff]")) << log.joined();
	struct resource *bar0 = request_mem_region(dev->resource[0].start, 0x1000, "probe");
	EXPECT_NE(bar0, nullptr) << "BAR 0 was released again";
	if (bar0)
		release_mem_region(dev->resource[0].start, 0x1000);
	release_mem_region(dev->resource[1].start, 0x1000);

	ASSERT_EQ(pci_request_regions(dev, "drv"), 0);
	ASSERT_NE(pci_dev_driver(dev), nullptr) << "reserved without a driver";
	EXPECT_EQ(pci_dev_driver(dev)->name, std::string("compat"));
	pci_release_regions(dev);
	EXPECT_EQ(pci_dev_driver(dev), nullptr);
	// The result is a bit mask by BAR number: memory BARs 0 and 1 give 0x1 | 0x2.
	EXPECT_EQ(pci_select_bars(dev, IORESOURCE_MEM), 0x3);
}

// The size is a global in units of four bytes, so 8 means 32 bytes. It is saved and put back
// because other tests see it too.
TEST_F(PciEnable, mwi_needs_the_cache_line_size)
{
	u8 saved = pci_cache_line_size;
	pci_cache_line_size = 0;
	unsigned int before = model.cycles;
	EXPECT_EQ(pci_set_mwi(dev), -EINVAL);
	EXPECT_EQ(model.cycles, before) << "Command untouched";
	// The managed variant needs the record that pcim_enable_device creates, and this device was
	// enabled by neither call.
	EXPECT_EQ(pcim_set_mwi(dev), -ENOMEM) << "no managed record";

	pci_cache_line_size = 8;
	EXPECT_EQ(pci_set_mwi(dev), 0);
	EXPECT_EQ(model.at(0, 0x08)->get8(PCI_CACHE_LINE_SIZE), 8);
	EXPECT_TRUE(command() & PCI_COMMAND_INVALIDATE);
	pci_clear_mwi(dev);
	EXPECT_FALSE(command() & PCI_COMMAND_INVALIDATE);
	// A register that will not hold the size refuses.
	model.at(0, 0x08)->put8(PCI_CACHE_LINE_SIZE, 0);
	// All eight bits become read-only at 0, so the write of 8 does not stick and reading it back
	// exposes that.
	model.at(0, 0x08)->set_ro(PCI_CACHE_LINE_SIZE, 1, 0xff);
	EXPECT_EQ(pci_set_cacheline_size(dev), -EINVAL);
	pci_cache_line_size = saved;
}

// Command values in write order, through the model.
std::vector<u16> command_writes;
// Stands in for the model's write operation: it notes 16-bit writes to Command and passes every
// access on, so the model behaves as before.
int logging_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (where == PCI_COMMAND && size == 2)
		command_writes.push_back((u16)val);
	return pci_bus_model::ops.write(bus, devfn, where, size, val);
}

// Releasing the managed resources must restore what the driver changed, and the order is visible
// in the sequence of Command values.
TEST_F(PciEnable, the_managed_record_undoes_in_order)
{
	// A copy with one operation replaced. It lives on the stack, so the root bus must get its old
	// operations back before the test returns.
	struct pci_ops ops = pci_bus_model::ops;
	ops.write = logging_write;
	struct pci_ops *old = pci_bus_set_ops(root, &ops);
	u8 saved = pci_cache_line_size;
	pci_cache_line_size = 8;

	ASSERT_EQ(pcim_enable_device(dev), 0);
	EXPECT_TRUE(dev->is_managed);
	// A second managed enable succeeds without raising the count, so a single release brings it to
	// 0.
	EXPECT_EQ(pcim_enable_device(dev), 0);
	EXPECT_EQ(dev->enable_cnt, 1) << "one managed enable";
	ASSERT_EQ(pci_request_region(dev, 0, "drv"), 0);
	ASSERT_EQ(pcim_set_mwi(dev), 0);
	pci_set_master(dev);
	// Masks INTx after the managed enable, so the release has a changed state to undo.
	pci_intx(dev, 0);
	// Drops the writes made during set-up; only those from the release are compared.
	command_writes.clear();

	devres_release_everything(&dev->dev);
	const u16 M = PCI_COMMAND_MEMORY, B = PCI_COMMAND_MASTER, X = PCI_COMMAND_INTX_DISABLE;
	// Command starts with memory, mastering, INTx masked and MWI on. Each write removes one bit:
	// first MWI, then the INTx mask, then mastering. Memory decoding stays.
	EXPECT_EQ(command_writes, (std::vector<u16>{(u16)(M | B | X), (u16)(M | B), M}))
		<< "MWI off, INTx back on, then bus mastering off";
	EXPECT_EQ(dev->enable_cnt, 0);
	// This succeeds only if the release also gave back BAR 0, which was reserved through the plain
	// pci_request_region.
	struct resource *r = request_mem_region(dev->resource[0].start, 0x1000, "probe");
	EXPECT_NE(r, nullptr) << "the region went first";
	if (r)
		release_mem_region(dev->resource[0].start, 0x1000);
	dev->is_managed = 0;
	pci_cache_line_size = saved;
	pci_bus_set_ops(root, old);
}

/* The "pci=" option. */

TEST(pci_option, keywords)
{
	bool dump = pci_early_dump;
	auto config = pcie_bus_config;
	unsigned int bus_size = pci_hotplug_bus_size;
	auto realloc = pci_realloc_enable;
	auto mmio = pci_hotplug_mmio_size, pref = pci_hotplug_mmio_pref_size;
	int flags = pci_flags;

	// pci_setup takes a pointer to writable text, so each literal is copied into a string first.
	auto setup = [](const char *text) {
		std::string copy(text);
		pci_setup(copy.data());
	};
	// The empty item between the commas is skipped, and the keyword after it still takes effect.
	setup("earlydump,,pcie_bus_safe");
	EXPECT_TRUE(pci_early_dump);
	EXPECT_EQ(pcie_bus_config, PCIE_BUS_SAFE);
	// 0x100 is 256, one more than the largest bus number, and falls back to 1; 0xff just fits.
	setup("hpbussize=0x100");
	EXPECT_EQ(pci_hotplug_bus_size, 1u) << "above 255";
	setup("hpbussize=0xff");
	EXPECT_EQ(pci_hotplug_bus_size, 255u);
	setup("hpbussize=010");
	EXPECT_EQ(pci_hotplug_bus_size, 8u) << "octal";
	setup("realloc");
	EXPECT_EQ(pci_realloc_enable, pci_realloc_user_enabled);
	setup("realloc=off");
	EXPECT_EQ(pci_realloc_enable, pci_realloc_user_disabled);
	setup("realloc=on");
	EXPECT_EQ(pci_realloc_enable, pci_realloc_user_enabled);
	// A single size sets both the plain and the prefetchable window: 4M is 4 << 20 bytes.
	setup("hpmemsize=4M");
	EXPECT_EQ(pci_hotplug_mmio_size, 4u << 20);
	EXPECT_EQ(pci_hotplug_mmio_pref_size, 4u << 20);
	setup("pcie_scan_all");
	EXPECT_TRUE(pci_has_flag(PCI_SCAN_ALL_PCIE_DEVS));

	KlogCapture log;
	// "nomsi" logs nothing. "earlydumpx" must match in full and is reported as unknown, while
	// "noatsfoo" passes because only its first five characters are compared. That leaves two
	// lines.
	setup("nomsi,earlydumpx,noatsfoo");
	std::vector<klog_line> lines = log.lines();
	ASSERT_EQ(lines.size(), 2u) << log.joined();
	EXPECT_EQ(lines[0].text, "PCI: Unknown option `earlydumpx'");
	EXPECT_EQ(lines[0].level, 3);
	EXPECT_EQ(lines[1].text, "PCIe: ATS is disabled") << "a prefix of 5";
	EXPECT_TRUE(pci_ats_disabled());

	pci_early_dump = dump;
	pcie_bus_config = config;
	pci_hotplug_bus_size = bus_size;
	pci_realloc_enable = realloc;
	pci_hotplug_mmio_size = mmio;
	pci_hotplug_mmio_pref_size = pref;
	pci_flags = flags;
}

/* The cache-line size start-up picks. */

using PciCacheLine = PciModel;

TEST_F(PciCacheLine, functions_that_disagree_get_the_default)
{
	fm a = endpoint(), b = endpoint(0x1234, 0x0003);
	// The register counts dwords: 8 stands for 32 bytes and 16 for 64, the figures in the messages
	// below.
	a.put8(PCI_CACHE_LINE_SIZE, 8);
	b.put8(PCI_CACHE_LINE_SIZE, 16);
	model.add(0, 0x08, a);
	model.add(0, 0x10, b);
	scan_and_add();
	u8 saved = pci_cache_line_size;
	bool gate = pci_final_fixups_open;

	// Zero means undecided, which makes the call compare the functions; the second one disagrees
	// with the first, so the default of 32 bytes is stored as 8.
	pci_cache_line_size = 0;
	KlogCapture log;
	pci_apply_final_quirks();
	EXPECT_TRUE(log.contains("pci 0000:00:02.0: CLS mismatch (32 != 64), using 32 bytes")) << log.joined();
	EXPECT_EQ(pci_cache_line_size, 8);

	// One function's size, when all that answer agree.
	model.at(0, 0x08)->put8(PCI_CACHE_LINE_SIZE, 0);
	pci_cache_line_size = 0;
	log.clear();
	pci_apply_final_quirks();
	EXPECT_TRUE(log.contains("PCI: CLS 64 bytes, default 32")) << log.joined();
	EXPECT_EQ(pci_cache_line_size, 16);
	// Decided already: only said.
	log.clear();
	// The size is non-zero now, so this call must report it without choosing again, and the
	// message no longer mentions the default.
	pci_apply_final_quirks();
	EXPECT_TRUE(log.contains("PCI: CLS 64 bytes")) << log.joined();
	EXPECT_EQ(pci_cache_line_size, 16);

	pci_cache_line_size = saved;
	pci_final_fixups_open = gate;
}

} // namespace
