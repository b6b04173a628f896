// Resource assignment over the configuration-space model: the sizes and
// alignments of bridge windows, the passes and their retries, the order
// of a bridge's register writes, the per-BAR claim, placement, update,
// growth, resize and enabling, the expansion ROM and the legacy interrupt.
#include "pci_model_fixture.h"

#include <zelvo/io.h>

#include <string>
#include <vector>

using namespace pcimodel;

namespace {

// Device number in the upper five bits and function in the lower three: 0x08 is 01.0 and 0x18 is
// 03.0, which is how the expected log lines name them.
constexpr unsigned int BRIDGE = 0x08, DEV = 0x18;
constexpr unsigned long PREF64 = IORESOURCE_MEM | IORESOURCE_PREFETCH | IORESOURCE_MEM_64;

// A bridge from bus 0 to bus 1 (or the given bus numbers) whose windows
// the firmware left closed; its prefetchable window is 64-bit when asked.
fm closed_bridge(bool pref64 = false, u32 buses = 0x010100)
{
	// The default 0x010100 holds primary bus 0 in the low byte, secondary bus 1 in the next and
	// subordinate bus 1 in the third. The writes below touch the base registers and leave the
	// limits alone: a window whose base lies above its limit forwards nothing.
	fm b = bridge(buses);
	b.put8(PCI_IO_BASE, 0xf0);
	b.put16(PCI_MEMORY_BASE, 0xfff0);
	b.put16(PCI_PREF_MEMORY_BASE, pref64 ? 0xfff1 : 0xfff0);
	b.put16(PCI_PREF_MEMORY_BASE + 2, pref64 ? 0x0001 : 0x0000);
	if (pref64) {
		// The low nibble tells a 64-bit window (1) from a 32-bit one (0). It has to be read-only,
		// as on hardware, or a probing write would wipe the type from base and limit.
		b.set_ro(PCI_PREF_MEMORY_BASE, 2, 0x000f);
		b.set_ro(PCI_PREF_MEMORY_BASE + 2, 2, 0x000f);
	}
	return b;
}

// A BAR as the tests describe it: size, I/O, prefetchable, 64-bit.
struct bar_shape {
	// The size comes first and the rest default to false, so {0x1000} alone describes a plain
	// 32-bit memory BAR.
	u32 size;
	bool io = false, pref = false, b64 = false;
};

// BARs are numbered in the order given. A 64-bit one uses two register slots, so the BAR after it
// gets an index two higher, not one.
fm endpoint_with(std::initializer_list<bar_shape> bars)
{
	fm f = endpoint();
	unsigned int n = 0;
	for (const bar_shape &b : bars) {
		u32 flags = b.pref ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0;
		if (b.b64) {
			f.set_bar64(n, b.size, 0, flags);
			n += 2;
		} else {
			f.set_bar(n++, b.size, b.io, flags);
		}
	}
	return f;
}

// Adds to the model fixture a scan step and short ways to reach the bridge and its windows. The
// realloc mode is a global that several tests change, so it is saved before and put back after
// each test.
class PciSetup : public PciModel {
protected:
	void SetUp() override
	{
		PciModel::SetUp();
		saved_realloc = pci_realloc_enable;
	}
	void TearDown() override
	{
		pci_realloc_enable = saved_realloc;
		PciModel::TearDown();
	}
	// Scans whatever the model holds below a fresh root bus.
	void scan()
	{
		// Devices must be in the model before this runs, because the scan is what creates the
		// pci_dev objects that br(), win() and found() look up.
		make_root();
		pci_scan_child_bus(root);
	}
	// Looked up afresh at each call, so the result follows the current root bus. Pointers kept
	// from before the root bus was removed must not be used.
	struct pci_dev *br() { return found(0, BRIDGE); }
	struct resource *win(int i) { return &br()->resource[i]; }
	// Meaningful only while a resource is start-aligned, that is, sized but not placed: its start
	// then holds the required alignment. After placement the start is an address.
	static u32 align_of(const struct resource *r) { return r->start; }

	enum pci_realloc_mode saved_realloc;
};

/* Sizing. */

struct sizing_case {
	const char *name;
	std::vector<bar_shape> bars;
	// In order: whether the bridge's prefetchable window is 64-bit, whether the bridge counts as
	// hot-plug, and whether sizing gets a list to put optional sizes on.
	bool pref64, hotplug, with_list;
	// Window 8 (memory) and 9 (prefetchable): size and alignment; 0 = flags 0.
	u32 mem_size, mem_align, pref_size, pref_align;
	const char *line; // a log line that must appear (or null)
};

TEST_F(PciSetup, window_sizes_follow_what_lies_below)
{
	// The packing rows show why a window can need less alignment than its largest BAR. With 1 + 1
	// + 4 MiB, a start on a 4 MiB boundary takes the large BAR first; a start 2 MiB past one takes
	// the two small BARs first and reaches the next boundary. Either way 6 MiB are enough. With
	// three small BARs the same works from any 1 MiB boundary, in 7 MiB.
	const sizing_case cases[] = {
		{"one 64 KiB BAR takes the window alignment", {{0x10000}}, false, false, false, 0x100000, 0x100000, 0,
		 0, nullptr},
		{"1 + 1 + 4 MiB pack into 6 MiB at 2 MiB",
		 {{0x100000}, {0x100000}, {0x400000}},
		 false, false, false, 0x600000, 0x200000, 0, 0, nullptr},
		{"a 32-bit prefetchable BAR stays out of a 64-bit window", {{0x200000, false, true}}, true, false, false,
		 0x200000, 0x200000, 0, 0, nullptr},
		{"a 64-bit prefetchable BAR goes to the 64-bit window", {{0x200000, false, true, true}}, true, false,
		 false, 0, 0, 0x200000, 0x200000, nullptr},
		{"a 32-bit prefetchable BAR fills a 32-bit window", {{0x200000, false, true}}, false, false, false, 0, 0,
		 0x200000, 0x200000, nullptr},
		{"1 + 1 + 1 + 4 MiB pack into 7 MiB at 1 MiB",
		 {{0x100000}, {0x100000}, {0x100000}, {0x400000}},
		 false, false, false, 0x700000, 0x100000, 0, 0, nullptr},
		{"hot-plug sizes are minimums without a list", {{0x1000}}, false, true, false, 0x200000, 0x100000,
		 0x200000, 0x100000, nullptr},
		{"hot-plug sizes are optional with a list", {{0x1000}}, false, true, true, 0x100000, 0x100000, 0, 0,
		 "bridge window [mem 0x00100000-0x001fffff] to [bus 01] add_size 100000 add_align 100000"},
	};
	for (const sizing_case &c : cases) {
		SCOPED_TRACE(c.name);
		// All cases run inside one fixture, so each has to begin with an empty model and leave no
		// bus or claimed window behind.
		model = {};
		pci_bus_model::active = &model;
		model.add(0, BRIDGE, closed_bridge(c.pref64));
		fm e = endpoint();
		unsigned int n = 0;
		// Does the work of endpoint_with, whose initializer_list parameter cannot take the vector
		// held in the case.
		for (const bar_shape &b : c.bars) {
			if (b.b64) {
				e.set_bar64(n, b.size, 0, b.pref ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
				n += 2;
			} else {
				e.set_bar(n++, b.size, b.io, b.pref ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
			}
		}
		model.add(1, DEV, e);
		scan();
		// Set between scan and sizing: the device does not exist before the scan, and sizing reads
		// the flag.
		br()->is_hotplug_bridge = c.hotplug;
		LIST_HEAD(realloc);
		KlogCapture log;
		size_bridges_with_list(root, c.with_list ? &realloc : nullptr);
		struct resource *m = win(PCI_BRIDGE_MEM_WINDOW), *p = win(PCI_BRIDGE_PREF_MEM_WINDOW);
		if (c.mem_size) {
			EXPECT_EQ(resource_size(m), c.mem_size);
			EXPECT_EQ(align_of(m), c.mem_align);
			EXPECT_TRUE(m->flags & IORESOURCE_STARTALIGN);
		}
		// The window keeps its 64-bit flag exactly when the bridge was built with a 64-bit
		// prefetchable window.
		if (c.pref_size) {
			EXPECT_EQ(resource_size(p), c.pref_size);
			EXPECT_EQ(align_of(p), c.pref_align);
			EXPECT_EQ(!!(p->flags & IORESOURCE_MEM_64), c.pref64);
		} else if (!(c.with_list && c.hotplug)) {
			EXPECT_EQ(p->flags, 0ul) << "an empty prefetchable window is disabled";
		}
		// For the row with a list, the 4 KiB BAR needs 1 MiB, the window alignment. The hot-plug
		// size of 2 MiB leaves 0x200000 - 0x100000 = 0x100000 as optional, printed as add_size in
		// hex.
		if (c.line)
			EXPECT_TRUE(log.contains(c.line)) << log.joined();
		if (c.with_list && c.hotplug) {
			// I/O, memory and prefetchable room travel as optional sizes.
			unsigned int entries = 0;
			struct dev_resource_entry *e2;
			list_for_each_entry(e2, &realloc, link)
				entries++;
			EXPECT_EQ(entries, 3u);
			EXPECT_EQ(resource_size(m), 0x100000u) << "needed: only the window alignment";
		}
		// The list goes first, since its entries point at resources of devices that the bus
		// removal frees. The two host windows are released last so that the next case can set up
		// its root bus again.
		free_resource_list(&realloc);
		pci_remove_root_bus(root);
		root = nullptr;
		release_resource(&mem);
		release_resource(&io);
	}
}

TEST_F(PciSetup, an_io_window_nothing_needs_is_disabled_and_said_so_only_with_an_address)
{
	model.add(0, BRIDGE, closed_bridge());
	model.add(1, DEV, endpoint_with({{0x1000}}));
	scan();
	KlogCapture log;
	pci_bus_size_bridges(root);
	EXPECT_EQ(win(PCI_BRIDGE_IO_WINDOW)->flags, 0ul);
	EXPECT_FALSE(log.contains("disabling bridge window")) << log.joined();

	// The same window holding an address from an earlier pass.
	win(PCI_BRIDGE_IO_WINDOW)->start = 0x2000;
	// An end one below the start is an empty range: 0x1fff - 0x2000 + 1 = 0. The window still
	// needs nothing, but its address is no longer zero, and that is what brings the message out.
	win(PCI_BRIDGE_IO_WINDOW)->end = 0x1fff;
	log.clear();
	pci_bus_size_bridges(root);
	EXPECT_EQ(win(PCI_BRIDGE_IO_WINDOW)->flags, 0ul);
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: disabling bridge window")) << log.joined();
	EXPECT_TRUE(log.contains("to [bus 01] (unused)")) << log.joined();
}

TEST_F(PciSetup, io_below_1k_is_summed_apart_from_larger_ranges)
{
	fm e = endpoint_with({{0x100, true}, {0x800, true}});
	model.add(0, BRIDGE, closed_bridge());
	model.add(1, DEV, e);
	scan();
	pci_bus_size_bridges(root);
	struct resource *w = win(PCI_BRIDGE_IO_WINDOW);
	// Without the start-aligned flag the start checked next would be an address, not an alignment.
	EXPECT_EQ(w->flags & (IORESOURCE_IO | IORESOURCE_STARTALIGN), (unsigned long)(IORESOURCE_IO | IORESOURCE_STARTALIGN));
	EXPECT_EQ(align_of(w), 0x1000u);
	EXPECT_EQ(resource_size(w), 0x1000u) << "0x100 + 0x800 rounded to the 4 KiB granule";
}

// A 1 KiB I/O BAR is a large one: the hot-plug minimum is added to it, not
// taken in its stead.
TEST_F(PciSetup, a_1k_io_bar_is_large_beside_the_hotplug_minimum)
{
	// This global is not covered by the fixture, so the test restores it itself. The checks in
	// between are EXPECTs, which do not return early, so the last line is still reached when one
	// fails.
	resource_size_t saved = pci_hotplug_io_size;
	pci_hotplug_io_size = 0x1000;
	model.add(0, BRIDGE, closed_bridge());
	model.add(1, DEV, endpoint_with({{0x400, true}}));
	scan();
	// 0x1000 + 0x400 = 0x1400, rounded up to 0x2000. Were the BAR counted among the small ranges,
	// the 4 KiB minimum would already cover it and the window would stay at 0x1000.
	br()->is_hotplug_bridge = 1;
	pci_bus_size_bridges(root);
	EXPECT_EQ(resource_size(win(PCI_BRIDGE_IO_WINDOW)), 0x2000u) << "4 KiB + 1 KiB rounded to 8 KiB";
	pci_hotplug_io_size = saved;
}

TEST_F(PciSetup, a_bridge_with_1k_io_windows_keeps_bits_2_and_3_of_base_and_limit)
{
	model.add(0, BRIDGE, closed_bridge());
	scan();
	struct pci_dev *b = br();
	// The register holds address bits 8 to 15. For 0x1400-0x17ff that gives 0x14 for the base and
	// 0x17 for the limit, whose two low bits are dropped, leaving 0x14 as well. With the usual 4
	// KiB granule both would be cut to 0x10.
	b->io_window_1k = 1;
	struct resource *w = win(PCI_BRIDGE_IO_WINDOW);
	w->flags = IORESOURCE_IO;
	w->start = 0x1400;
	w->end = 0x17ff;
	write_bridge_window(b, PCI_BRIDGE_IO_WINDOW);
	EXPECT_EQ(model.at(0, BRIDGE)->get8(PCI_IO_BASE), 0x14);
	EXPECT_EQ(model.at(0, BRIDGE)->get8(PCI_IO_BASE + 1), 0x14);
}

// A CardBus bridge on the root bus with its bus behind.
fm cardbus_bridge()
{
	// Header type 2 is the CardBus layout, with two I/O windows (resources 7 and 8) and two memory
	// windows (9 and 10) instead of a PCI bridge's three.
	fm b(0x104c, 0xac50, 0x060700, 2);
	b.put32(PCI_PRIMARY_BUS, 0x010100);
	return b;
}

TEST_F(PciSetup, cardbus_windows_split_by_what_bridge_control_takes)
{
	struct cb_case {
		const char *name;
		bool mem0_takes_prefetch;
		u32 mem0, mem1;
	};
	// The same 128 MiB are divided in two ways: 0x4000000 for each window when window 0 can
	// prefetch, or 0x8000000 in window 1 when it cannot. A mem0 of 0 means window 0 is disabled.
	const cb_case cases[] = {
		{"window 0 prefetches: 64 MiB each", true, 0x4000000, 0x4000000},
		{"window 0 cannot prefetch: window 1 takes 128 MiB", false, 0, 0x8000000},
	};
	for (const cb_case &c : cases) {
		SCOPED_TRACE(c.name);
		model = {};
		pci_bus_model::active = &model;
		fm b = cardbus_bridge();
		b.put16(PCI_BRIDGE_CONTROL, 0x200); // window 1 prefetching, to be cleared
		// With bit 0x100 read-only, an attempt to turn on prefetching for window 0 does not read
		// back, which is how a bridge without the ability looks to software.
		if (!c.mem0_takes_prefetch)
			b.set_ro(PCI_BRIDGE_CONTROL, 2, 0x100);
		model.add(0, BRIDGE, b);
		scan();
		struct pci_dev *cb = br();
		ASSERT_NE(cb, nullptr);
		ASSERT_NE(cb->subordinate, nullptr);
		pci_bus_size_bridges(root);
		// Both I/O windows are still unplaced, so the start of 256 is their alignment and not an
		// address.
		for (int i = 7; i <= 8; i++) {
			EXPECT_EQ(cb->resource[i].start, 256u);
			EXPECT_EQ(resource_size(&cb->resource[i]), 256u);
			EXPECT_TRUE(cb->resource[i].flags & IORESOURCE_IO);
		}
		// Bit 0x200 has to be gone in both cases, whatever window 0 can do; bit 0x100 remains only
		// where the register accepts it.
		EXPECT_EQ(model.at(0, BRIDGE)->get16(PCI_BRIDGE_CONTROL) & 0x300, c.mem0_takes_prefetch ? 0x100 : 0);
		if (c.mem0) {
			EXPECT_EQ(resource_size(&cb->resource[9]), c.mem0);
			EXPECT_TRUE(cb->resource[9].flags & IORESOURCE_PREFETCH);
		} else {
			EXPECT_EQ(cb->resource[9].flags, 0ul);
		}
		EXPECT_EQ(resource_size(&cb->resource[10]), c.mem1);
		EXPECT_EQ(cb->resource[10].flags & (IORESOURCE_MEM | IORESOURCE_PREFETCH), (unsigned long)IORESOURCE_MEM);

		// With a list of optional sizes nothing is needed and all is optional.
		LIST_HEAD(realloc);
		// Wipes the result of the first sizing, so that the second one has to set up all four
		// windows from nothing.
		for (int i = 7; i <= 10; i++)
			cb->resource[i] = {};
		size_bridges_with_list(root, &realloc);
		EXPECT_EQ(resource_size(&cb->resource[7]), 0u);
		struct dev_resource_entry *e;
		unsigned int entries = 0;
		list_for_each_entry(e, &realloc, link) {
			entries++;
			if (e->res == &cb->resource[7])
				EXPECT_EQ(e->add_size, 256u);
		}
		// Two I/O windows plus two memory windows make four entries. When window 0 cannot prefetch
		// it is disabled and puts nothing on the list, which leaves three.
		EXPECT_EQ(entries, c.mem0 ? 4u : 3u);
		free_resource_list(&realloc);
		pci_remove_root_bus(root);
		root = nullptr;
		release_resource(&mem);
		release_resource(&io);
	}
}

/* The passes. */

// A bridge whose memory window the firmware set to 1 MiB (bus
// 0x40000000, CPU 0xc0000000) and claimed, with a 2 MiB BAR behind.
class PciPasses : public PciSetup {
protected:
	void SetUp() override
	{
		PciSetup::SetUp();
		fm b = closed_bridge();
		// Base and limit are both 0x4000. The registers hold address bits 20 to 31 and the limit's
		// lower bits count as ones, so the window is 0x40000000-0x400fffff, 1 MiB.
		b.put16(PCI_MEMORY_BASE, 0x4000);
		b.put16(PCI_MEMORY_BASE + 2, 0x4000);
		model.add(0, BRIDGE, b);
		model.add(1, DEV, endpoint_with({{0x200000}}));
		scan();
		// Claiming puts the window into the resource tree, so a first pass must work within its 1
		// MiB, where the 2 MiB BAR behind the bridge cannot fit. The tests below differ in what
		// happens next.
		ASSERT_EQ(pci_claim_bridge_resource(br(), PCI_BRIDGE_MEM_WINDOW), 0);
	}
};

TEST_F(PciPasses, without_realloc_one_try_and_a_hint)
{
	// In this mode the claimed window is left alone: the BAR fails, the hint is logged and the
	// window is still 1 MiB at the end.
	pci_realloc_enable = pci_realloc_undefined;
	KlogCapture log;
	pci_assign_unassigned_resources(root);
	EXPECT_TRUE(log.contains("pci 0000:01:03.0: BAR 0: no space for")) << log.joined();
	EXPECT_TRUE(log.contains("pci_bus 0000:00: Some PCI device resources are unassigned, try booting with pci=realloc"))
		<< log.joined();
	EXPECT_FALSE(log.contains("try to assign unassigned res")) << log.joined();
	EXPECT_EQ(resource_size(win(PCI_BRIDGE_MEM_WINDOW)), 0x100000u);
	EXPECT_TRUE(log.contains("pci_bus 0000:01: resource 1 [mem 0xc0000000-0xc00fffff]")) << log.joined();
}

TEST_F(PciPasses, with_realloc_the_second_try_gets_a_larger_window)
{
	// With one bus below the root the pass may try twice. After the first failure the claimed
	// window is released, since a window in the tree cannot grow; the second try then sizes it for
	// the BAR and places both. The final register value 0x40104000 reads as limit 0x4010 and base
	// 0x4000, or bus addresses 0x40000000-0x401fffff.
	pci_realloc_enable = pci_realloc_user_enabled;
	KlogCapture log;
	pci_assign_unassigned_resources(root);
	std::string all = log.joined();
	EXPECT_TRUE(log.contains("pci_bus 0000:00: max bus depth: 1 pci_try_num: 2")) << all;
	EXPECT_TRUE(log.contains("pci_bus 0000:00: No. 2 try to assign unassigned res")) << all;
	EXPECT_TRUE(log.contains("pci 0000:00:01.0: resource 8 [mem 0xc0000000-0xc00fffff] released")) << all;
	EXPECT_FALSE(log.contains("try booting with pci=realloc")) << all;
	struct resource *w = win(PCI_BRIDGE_MEM_WINDOW);
	EXPECT_EQ(resource_size(w), 0x200000u);
	ASSERT_NE(w->parent, nullptr);
	struct pci_dev *d = found(1, DEV);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->resource[0].parent, w);
	EXPECT_TRUE(log.contains("pci 0000:01:03.0: BAR 0: assigned [mem 0xc0000000-0xc01fffff]")) << all;
	// The bridge got the new window: base and limit in 1 MiB units of the bus address.
	EXPECT_EQ(model.at(0, BRIDGE)->get32(PCI_MEMORY_BASE), 0x40104000u);
	EXPECT_TRUE(log.contains("pci_bus 0000:01: resource 1 [mem 0xc0000000-0xc01fffff]")) << all;
}

TEST_F(PciPasses, reassigning_a_window_that_holds_a_bar_changes_nothing)
{
	pci_realloc_enable = pci_realloc_user_enabled;
	pci_assign_unassigned_resources(root);
	// A copy, not a pointer, so that later changes to the live window would show in the
	// comparisons.
	struct resource before = *win(PCI_BRIDGE_MEM_WINDOW);
	// The case depends on the window being in use: a BAR placed inside it is what keeps it from
	// being released.
	ASSERT_NE(before.child, nullptr);
	// Forgets the writes of the assignment above, so that the last check sees those of the
	// reassignment alone.
	model.writes.clear();
	// No window can be released, so there is nothing to reassign; the call reports -ENOENT and
	// must neither move the window nor write to configuration space.
	EXPECT_EQ(reassign_bridge_windows(br(), IORESOURCE_MEM), -ENOENT);
	EXPECT_EQ(win(PCI_BRIDGE_MEM_WINDOW)->start, before.start);
	EXPECT_EQ(win(PCI_BRIDGE_MEM_WINDOW)->end, before.end);
	EXPECT_EQ(win(PCI_BRIDGE_MEM_WINDOW)->parent, before.parent);
	EXPECT_TRUE(model.writes.empty());
}

// What fails on a root-bus function: an optional ROM is not worth a hint.
TEST_F(PciSetup, a_rom_that_does_not_fit_is_no_failure)
{
	struct rom_case {
		const char *name;
		int bar;
		bool hint;
	};
	// Index 6 is the expansion ROM, both in the model and in the device's resource array. Both
	// cases ask for the same impossible size, so the differing hint comes from the kind of
	// resource alone.
	const rom_case cases[] = {{"ROM of 1 GiB", 6, false}, {"BAR of 1 GiB", 0, true}};
	for (const rom_case &c : cases) {
		SCOPED_TRACE(c.name);
		model = {};
		pci_bus_model::active = &model;
		fm e = endpoint();
		e.set_bar((unsigned int)c.bar, 0x40000000);
		model.add(0, DEV, e);
		scan();
		pci_realloc_enable = pci_realloc_undefined;
		KlogCapture log;
		pci_assign_unassigned_resources(root);
		EXPECT_TRUE(log.contains("no space for")) << log.joined();
		// Both failures are logged, but only the BAR counts as a reason to advise the realloc
		// option.
		EXPECT_EQ(log.contains("try booting with pci=realloc"), c.hint) << log.joined();
		EXPECT_EQ(found(0, DEV)->resource[c.bar].flags, 0ul) << "what did not fit is cleared";
		pci_remove_root_bus(root);
		root = nullptr;
		release_resource(&mem);
		release_resource(&io);
	}
}

// Spare room of a hot-plug bridge is shared out among the hot-plug
// bridges below it: a 64 MiB window over two of them gives each 32 MiB,
// where their own sizing asks only for the 2 MiB hot-plug room.
TEST_F(PciSetup, hotplug_bridges_below_share_the_spare_window)
{
	// Bus numbers from the low byte up: this bridge leads from bus 0 to bus 1 and covers buses up
	// to 3. The two below it sit on bus 1 and lead to buses 2 and 3.
	fm a = closed_bridge(false, 0x030100);
	// Base 0x4000 and limit 0x43f0 give 0x40000000-0x43ffffff, the 64 MiB to be shared.
	a.put16(PCI_MEMORY_BASE, 0x4000);
	a.put16(PCI_MEMORY_BASE + 2, 0x43f0);
	model.add(0, BRIDGE, a);
	model.add(1, 0x00, closed_bridge(false, 0x020201));
	model.add(1, 0x08, closed_bridge(false, 0x030301));
	scan();
	ASSERT_EQ(pci_claim_bridge_resource(br(), PCI_BRIDGE_MEM_WINDOW), 0);
	struct pci_dev *b = found(1, 0x00), *c = found(1, 0x08);
	ASSERT_NE(b, nullptr);
	ASSERT_NE(c, nullptr);
	// All three have to be marked before the assignment: the upper bridge as the one with room to
	// give, the lower two as those that take a share.
	br()->is_hotplug_bridge = b->is_hotplug_bridge = c->is_hotplug_bridge = 1;
	pci_assign_unassigned_bridge_resources(br());
	struct resource *wb = &b->resource[PCI_BRIDGE_MEM_WINDOW], *wc = &c->resource[PCI_BRIDGE_MEM_WINDOW];
	// 0x4000000 / 2 = 0x2000000 each. Together with the shared parent and the overlap check below,
	// this means that the two windows fill the upper one completely.
	EXPECT_EQ(resource_size(wb), 0x2000000u);
	EXPECT_EQ(resource_size(wc), 0x2000000u);
	EXPECT_EQ(wb->parent, win(PCI_BRIDGE_MEM_WINDOW));
	EXPECT_EQ(wc->parent, win(PCI_BRIDGE_MEM_WINDOW));
	EXPECT_FALSE(resource_overlaps(wb, wc));
	// The prefetchable window above is not placed yet: what is shared is
	// its needed 2 MiB (the two windows' alignments), half each.
	EXPECT_EQ(resource_size(&b->resource[PCI_BRIDGE_PREF_MEM_WINDOW]), 0x100000u);
	EXPECT_EQ(resource_size(&c->resource[PCI_BRIDGE_PREF_MEM_WINDOW]), 0x100000u);
	EXPECT_EQ(resource_size(&c->resource[PCI_BRIDGE_IO_WINDOW]), 0x1000u);
}

/* Programming a bridge. */

TEST_F(PciSetup, bridge_registers_are_written_closing_first_and_control_last)
{
	model.add(0, BRIDGE, closed_bridge());
	// One BAR for each kind of window (memory, I/O and 32-bit prefetchable), so that all three
	// windows are open and their registers are written with real addresses.
	model.add(1, DEV, endpoint_with({{0x1000}, {0x100, true}, {0x100000, false, true}}));
	scan();
	pci_bus_size_bridges(root);
	// Sizing must come before assignment, and the log is emptied in between so that the sequence
	// compared holds the assignment's writes alone.
	model.writes.clear();
	pci_bus_assign_resources(root);
	ASSERT_NE(win(PCI_BRIDGE_IO_WINDOW)->parent, nullptr);
	ASSERT_NE(win(PCI_BRIDGE_PREF_MEM_WINDOW)->parent, nullptr);
	std::vector<pci_config_write> got;
	for (const pci_config_write &w : model.writes) {
		// Keeps what was written to the bridge from the I/O base (0x1c) to bridge control (0x3e);
		// the command and bus number registers lie below that range.
		if (w.bus == 0 && w.devfn == BRIDGE && w.where >= 0x1c && w.where <= 0x3e)
			got.push_back(w);
	}
	// I/O 0x1000-0x1fff; memory at bus 0x40000000 and prefetchable at
	// 0x40100000, 1 MiB each (limit in the upper, base in the lower half).
	const u32 ctl = br()->subordinate->bridge_ctl;
	// The order keeps a half-written window from decoding a wrong range. 0x0000ffff in the upper
	// I/O halves puts the base far above the limit, which closes the window while 0x1010
	// (0x1000-0x1fff) is written; then the upper halves get their real value 0. The upper
	// prefetchable limit is likewise zeroed before the lower halves change, and written again at
	// the end.
	const std::vector<pci_config_write> want = {
		{0, BRIDGE, 0x30, 4, 0x0000ffff}, {0, BRIDGE, 0x1c, 2, 0x1010}, {0, BRIDGE, 0x30, 4, 0},
		{0, BRIDGE, 0x20, 4, 0x40004000}, {0, BRIDGE, 0x2c, 4, 0},      {0, BRIDGE, 0x24, 4, 0x40104010},
		{0, BRIDGE, 0x28, 4, 0},          {0, BRIDGE, 0x2c, 4, 0},      {0, BRIDGE, 0x3e, 2, ctl},
	};
	EXPECT_EQ(got, want);
}

/* One BAR at a time. */

class PciBar : public PciSetup {
protected:
	// A root-bus function, scanned.
	void function(fm f)
	{
		// To be called once per test, before dev is used. The ASSERT returns from this helper
		// only, not from the test that calls it.
		model.add(0, DEV, f);
		scan();
		dev = found(0, DEV);
		ASSERT_NE(dev, nullptr);
	}
	fm *regs() { return model.at(0, DEV); }
	struct pci_dev *dev = nullptr;
};

TEST_F(PciBar, a_claim_needs_an_address_a_window_and_no_conflict)
{
	fm f = endpoint_with({{0x1000}, {0x1000}, {0x1000}});
	// The host bridge adds 0x80000000 to a bus address to get the CPU address, so the logs and
	// resources show 0xc0000000 where the register holds 0x40000000.
	f.put32(PCI_BASE_ADDRESS_0, 0x40000000);     // CPU 0xc0000000
	f.put32(PCI_BASE_ADDRESS_0 + 4, 0x00100000); // no window there
	f.put32(PCI_BASE_ADDRESS_0 + 8, 0x40000000); // on top of BAR 0
	function(f);
	KlogCapture log;
	// Has to come first: BAR 0 must hold the range for the claim of BAR 2 further down to meet a
	// conflict.
	EXPECT_EQ(pci_claim_resource(dev, 0), 0);
	EXPECT_EQ(pci_claim_resource(dev, 1), -EINVAL);
	EXPECT_TRUE(log.contains("pci 0000:00:03.0: can't claim BAR 1 [mem 0x00100000-0x00100fff]: no compatible bridge window"))
		<< log.joined();
	EXPECT_TRUE(dev->resource[1].flags & IORESOURCE_UNSET);
	log.clear();
	// The failed claim marked the BAR as unset, so a second claim stops earlier, at the missing
	// address. The error code is the same but the reason logged is different.
	EXPECT_EQ(pci_claim_resource(dev, 1), -EINVAL);
	EXPECT_TRUE(log.contains("can't claim BAR 1 [mem size 0x00001000]: no address assigned")) << log.joined();
	log.clear();
	// A conflict gives -EBUSY, unlike the -EINVAL of a missing window. The holder named in the log
	// is the same function, because BAR 0 and BAR 2 belong to one device.
	EXPECT_EQ(pci_claim_resource(dev, 2), -EBUSY);
	EXPECT_TRUE(log.contains("can't claim BAR 2 [mem 0xc0000000-0xc0000fff]: address conflict with 0000:00:03.0 "
				 "[mem 0xc0000000-0xc0000fff]"))
		<< log.joined();
	EXPECT_TRUE(dev->resource[2].flags & IORESOURCE_UNSET);
	EXPECT_EQ(dev->resource[2].parent, nullptr);
}

TEST_F(PciBar, a_bar_without_room_says_so_then_fails)
{
	function(endpoint_with({{0x40000000}}));
	KlogCapture log;
	EXPECT_EQ(pci_assign_resource(dev, 0), -ENOMEM);
	std::string all = log.joined();
	// Two positions in the joined log are compared to prove the order of the messages. Both are
	// first checked to exist, since a missing one would be npos and make the comparison
	// meaningless.
	size_t a = all.find("BAR 0: no space for [mem size 0x40000000]"), b = all.find("BAR 0: failed to assign");
	ASSERT_NE(a, std::string::npos) << all;
	ASSERT_NE(b, std::string::npos) << all;
	EXPECT_LT(a, b);
	EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET);
}

TEST_F(PciBar, an_assigned_bar_is_no_longer_start_aligned)
{
	function(endpoint_with({{0x1000}}));
	// Start-aligned: the start holds the alignment until an address is given.
	dev->resource[0].flags = (dev->resource[0].flags & ~(unsigned long)IORESOURCE_SIZEALIGN) | IORESOURCE_STARTALIGN;
	// Size 0x1000 with alignment 0x1000, written as the range 0x1000-0x1fff. If the flag outlived
	// the assignment, the new address would be taken for an alignment.
	dev->resource[0].start = 0x1000;
	dev->resource[0].end = 0x1fff;
	ASSERT_EQ(pci_assign_resource(dev, 0), 0);
	EXPECT_FALSE(dev->resource[0].flags & IORESOURCE_STARTALIGN);
	EXPECT_FALSE(dev->resource[0].flags & IORESOURCE_UNSET);
}

// A ROM left off is written only where its register shares decoding with others.
TEST_F(PciBar, an_off_rom_is_written_only_when_its_register_overlaps)
{
	fm f = endpoint();
	f.set_bar(6, 0x800);
	function(f);
	struct resource *rom = &dev->resource[PCI_ROM_RESOURCE];
	ASSERT_FALSE(rom->flags & IORESOURCE_ROM_ENABLE);
	// The ROM gets its address by hand and is not claimed, so the test is about the register
	// update alone. CPU address 0xc0010000 is bus address 0x40010000.
	rom->flags &= ~(unsigned long)IORESOURCE_UNSET;
	rom->start = 0xc0010000;
	rom->end = 0xc00107ff;
	for (bool overlap : {false, true}) {
		dev->rom_bar_overlap = overlap;
		// Zeroed for each round, so that a value found afterwards was written by the update in
		// this round.
		regs()->put32(PCI_ROM_ADDRESS, 0);
		update_resource_bar(dev, PCI_ROM_RESOURCE);
		EXPECT_EQ(regs()->get32(PCI_ROM_ADDRESS), overlap ? 0x40010000u : 0u) << overlap;
	}
	dev->rom_bar_overlap = 0;
}

TEST_F(PciSetup, a_64bit_prefetchable_bar_takes_a_32bit_prefetchable_window)
{
	// The counterpart of the sizing row in which a 32-bit BAR stays out of a 64-bit window: a
	// 64-bit BAR can be given a low address, so the narrower window suits it.
	model.add(0, BRIDGE, closed_bridge(false));
	model.add(1, DEV, endpoint_with({{0x100000, false, true, true}}));
	scan();
	pci_assign_unassigned_resources(root);
	struct pci_dev *d = found(1, DEV);
	ASSERT_NE(d, nullptr);
	EXPECT_EQ(d->resource[0].parent, win(PCI_BRIDGE_PREF_MEM_WINDOW));
	EXPECT_FALSE(win(PCI_BRIDGE_PREF_MEM_WINDOW)->flags & IORESOURCE_MEM_64);
}

TEST_F(PciBar, upper_bits_that_do_not_clear_are_reported_and_nothing_else)
{
	function(endpoint_with({{0x1000, false, false, true}}));
	regs()->put32(PCI_BASE_ADDRESS_0 + 4, 1);
	// Index 1 is the register slot holding the upper half of BAR 0. Its bits keep the 1 set just
	// above, so the 0 written for an address below 4 GiB does not read back.
	regs()->upper_stuck[1] = ~0u;
	// Memory decoding is on at the start, otherwise switching it off and restoring it could not be
	// seen in the writes.
	regs()->put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
	model.writes.clear();
	KlogCapture log;
	EXPECT_EQ(pci_assign_resource(dev, 0), 0);
	EXPECT_TRUE(log.contains("pci 0000:00:03.0: BAR 0: error updating (high 0x00000000 != 0x00000001)")) << log.joined();
	EXPECT_FALSE(log.contains("error updating (0x")) << log.joined();
	EXPECT_NE(dev->resource[0].parent, nullptr) << "the BAR stays placed";
	// Decoding is off while the halves are written, then as it was.
	ASSERT_GE(model.writes.size(), 4u);
	// At least four writes are expected: command off, lower half, upper half, command restored.
	// The first and the last are checked here.
	EXPECT_EQ(model.writes.front().where, PCI_COMMAND);
	EXPECT_EQ(model.writes.front().val, 0u);
	EXPECT_EQ(model.writes.back().where, PCI_COMMAND);
	EXPECT_EQ(model.writes.back().val, (u32)PCI_COMMAND_MEMORY);
}

TEST_F(PciBar, growing_a_bar_keeps_it_as_it_was_when_there_is_no_room)
{
	function(endpoint_with({{0x1000}}));
	ASSERT_EQ(pci_assign_resource(dev, 0), 0);
	struct resource *r = &dev->resource[0];
	unsigned long flags = r->flags;
	KlogCapture log;
	// Growth means giving up the present place and looking for a larger one. When 1 GiB more
	// cannot be found, the BAR must get its old size and flags back instead of staying unplaced.
	EXPECT_NE(expand_resource(dev, 0, 0x40000000, 0x1000), 0);
	EXPECT_EQ(r->flags, flags);
	EXPECT_EQ(resource_size(r), 0x1000u);
	EXPECT_TRUE(log.contains("(failed to expand by 0x40000000)")) << log.joined();
	// 0x1000 more makes 0x2000, which now has to start on a 0x2000 boundary. 0xc0000000 already
	// does, so the BAR keeps its address and the register its value.
	EXPECT_EQ(expand_resource(dev, 0, 0x1000, 0x2000), 0);
	EXPECT_EQ(resource_size(r), 0x2000u);
	EXPECT_TRUE(log.contains("BAR 0: reassigned [mem 0xc0000000-0xc0001fff] (expanded by 0x1000)")) << log.joined();
	EXPECT_EQ(regs()->get32(PCI_BASE_ADDRESS_0), 0x40000000u);
}

TEST_F(PciBar, enabling_needs_every_asked_bar_assigned_and_claimed)
{
	function(endpoint_with({{0x1000}, {0x100, true}}));
	struct resource *r = &dev->resource[0];
	r->flags |= IORESOURCE_UNSET;
	KlogCapture log;
	// The second argument is a mask with one bit per resource: 1 asks for BAR 0 alone, 0x3 for
	// both BARs.
	EXPECT_EQ(enable_resources(dev, 1), -EINVAL);
	EXPECT_TRUE(log.contains("can't enable device: BAR 0 [mem size 0x00001000] not assigned")) << log.joined();
	r->flags &= ~IORESOURCE_UNSET;
	// Now the BAR has an address but no parent in the resource tree, which is the second reason to
	// refuse.
	r->start = 0xc0000000;
	r->end = 0xc0000fff;
	EXPECT_EQ(enable_resources(dev, 1), -EINVAL);
	EXPECT_TRUE(log.contains("can't enable device: BAR 0 [mem 0xc0000000-0xc0000fff] not claimed")) << log.joined();
	// Neither refusal may have touched the command register.
	EXPECT_EQ(regs()->get16(PCI_COMMAND), 0);
	ASSERT_EQ(pci_claim_resource(dev, 0), 0);
	ASSERT_EQ(pci_assign_resource(dev, 1), 0);
	log.clear();
	EXPECT_EQ(enable_resources(dev, 0x3), 0);
	EXPECT_TRUE(log.contains("pci 0000:00:03.0: enabling device (0000 -> 0003)")) << log.joined();
	// Bit 0 is I/O decoding, for BAR 1, and bit 1 is memory decoding, for BAR 0.
	EXPECT_EQ(regs()->get16(PCI_COMMAND), 0x3);
	log.clear();
	EXPECT_EQ(enable_resources(dev, 0x3), 0);
	EXPECT_FALSE(log.contains("enabling device")) << "nothing changes";
}

/* Resizable BARs. */

// A function behind the bridge whose BAR 0 offers 1 MiB, 2 MiB and 1 GiB
// (now 1 MiB), placed by the start-up pass, then released.
class PciResize : public PciSetup {
protected:
	void SetUp() override
	{
		PciSetup::SetUp();
		model.add(0, BRIDGE, closed_bridge());
		fm e = endpoint_with({{0x100000}});
		// An extended capability header: the ID in the low half, version 1 from bit 16, and a next
		// pointer of 0, so the list ends here.
		e.put32(0x100, PCI_EXT_CAP_ID_REBAR | 1u << 16);
		// Bit 4 + n offers a size of 1 MiB << n: bit 4 is 1 MiB, bit 5 is 2 MiB and bit 14 is 1
		// GiB.
		e.put32(0x104, (1u << 4) | (1u << 5) | (1u << 14));
		// The control register: one resizable BAR (the count starts at bit 5), BAR index 0 in the
		// low bits, and size code 0, or 1 MiB, from bit 8.
		e.put32(0x108, 1u << 5);
		model.add(1, DEV, e);
		scan();
		dev = found(1, DEV);
		ASSERT_NE(dev, nullptr);
		// Extended capabilities start at 0x100, beyond the ordinary 256 bytes, so the device must
		// be known to have the larger configuration space for the capability to be found.
		dev->cfg_size = PCI_CFG_SPACE_EXP_SIZE;
		pci_assign_unassigned_resources(root);
		ASSERT_NE(dev->resource[0].parent, nullptr);
	}
	// The size now in the register, as a power of two in MiB: 0 is 1 MiB, 1 is 2 MiB, 10 is 1 GiB.
	u32 size_code() { return (model.at(1, DEV)->get32(0x108) >> 8) & 0x3f; }
	struct pci_dev *dev = nullptr;
};

TEST_F(PciResize, refusals_leave_everything_as_it_was)
{
	EXPECT_EQ(pci_resize_resource(dev, 0, 1), -EBUSY) << "still assigned";
	// Releasing keeps the size and marks the BAR unset. That removes the first reason to refuse,
	// so that the later ones can be reached; each of those is set up, checked and taken back in
	// turn.
	pci_release_resource(dev, 0);
	EXPECT_TRUE(dev->resource[0].flags & IORESOURCE_UNSET);
	EXPECT_EQ(resource_size(&dev->resource[0]), 0x100000u);
	struct pci_host_bridge *host = pci_find_host_bridge(root);
	host->preserve_config = 1;
	EXPECT_EQ(pci_resize_resource(dev, 0, 1), -ENOTSUPP);
	host->preserve_config = 0;
	model.at(1, DEV)->put16(PCI_COMMAND, PCI_COMMAND_MEMORY);
	EXPECT_EQ(pci_resize_resource(dev, 0, 1), -EBUSY) << "decoding";
	model.at(1, DEV)->put16(PCI_COMMAND, 0);
	// Code 3 is 1 MiB << 3 = 8 MiB, which would need bit 7 of the capability register, and that is
	// clear.
	EXPECT_EQ(pci_resize_resource(dev, 0, 3), -EINVAL) << "8 MiB is not offered";
	EXPECT_EQ(size_code(), 0u);
	EXPECT_EQ(resource_size(&dev->resource[0]), 0x100000u);
}

TEST_F(PciResize, a_size_the_windows_cannot_hold_is_undone)
{
	struct resource before = *win(PCI_BRIDGE_MEM_WINDOW);
	pci_release_resource(dev, 0);
	// Code 10, 1 GiB, is offered by the device, so the failure comes later, when the windows above
	// are reassigned. By then the size has been changed and has to be rolled back in the register,
	// the BAR and the bridge window.
	EXPECT_EQ(pci_resize_resource(dev, 0, 10), -ENOSPC);
	EXPECT_EQ(size_code(), 0u);
	EXPECT_EQ(resource_size(&dev->resource[0]), 0x100000u);
	struct resource *w = win(PCI_BRIDGE_MEM_WINDOW);
	EXPECT_EQ(w->start, before.start);
	EXPECT_EQ(w->end, before.end);
	EXPECT_NE(w->parent, nullptr) << "claimed again";
}

TEST_F(PciResize, a_size_that_fits_grows_the_window)
{
	pci_release_resource(dev, 0);
	// Code 1 doubles the BAR to 2 MiB. The bridge window held exactly 1 MiB, so it has to be
	// released, sized again and placed before the BAR can go back in.
	EXPECT_EQ(pci_resize_resource(dev, 0, 1), 0);
	EXPECT_EQ(size_code(), 1u);
	EXPECT_EQ(resource_size(win(PCI_BRIDGE_MEM_WINDOW)), 0x200000u);
	EXPECT_EQ(resource_size(&dev->resource[0]), 0x200000u);
	EXPECT_EQ(dev->resource[0].parent, win(PCI_BRIDGE_MEM_WINDOW));
}

/* Expansion ROM. */

// An image of units x 512 bytes at off, its data structure at off + ds.
void rom_image(std::vector<u8> &rom, size_t off, unsigned int units, bool last, unsigned int ds = 0x1c)
{
	// Makes room for the 24 bytes of the data structure, not for the image's full length, and
	// never shrinks the buffer. An image can thus claim more than the buffer holds, which several
	// cases use.
	if (rom.size() < off + ds + 24)
		rom.resize(off + ds + 24);
	rom[off] = 0x55;
	rom[off + 1] = 0xaa;
	// Offsets 24 and 25 of the header point to the data structure, low byte first. Inside that
	// structure the length is at 16 and 17, and bit 7 of byte 21 marks the last image.
	rom[off + 24] = (u8)ds;
	rom[off + 25] = (u8)(ds >> 8);
	const char *sig = "PCIR";
	for (int i = 0; i < 4; i++)
		rom[off + ds + i] = (u8)sig[i];
	rom[off + ds + 16] = (u8)units;
	rom[off + ds + 17] = (u8)(units >> 8);
	rom[off + ds + 21] = last ? 0x80 : 0;
}

TEST(PciRom, the_image_walk_stays_inside_the_mapping)
{
	struct walk_case {
		const char *name;
		std::vector<u8> rom;
		size_t map, want;
		const char *line;
	};
	std::vector<walk_case> cases;
	// The builder may write past the end of the mapping, so the buffer is cut back to map bytes
	// afterwards. With a pointer of 0x7f0 the structure would end at 0x7f0 + 24 = 2056, 8 bytes
	// beyond the 2048 mapped.
	auto add = [&](const char *name, size_t map, size_t want, const char *line, auto build) {
		walk_case c{name, std::vector<u8>(map), map, want, line};
		build(c.rom);
		c.rom.resize(map);
		cases.push_back(c);
	};
	add("512 then 1024 marked last", 2048, 1536, nullptr, [](auto &r) { rom_image(r, 0, 1, false); rom_image(r, 512, 2, true); });
	add("a first image of length 0", 2048, 0, nullptr, [](auto &r) { rom_image(r, 0, 0, false); });
	// 8 x 512 = 4096 bytes are claimed, but the result is capped at the mapped 1536.
	add("an image longer than the BAR", 1536, 1536, nullptr, [](auto &r) { rom_image(r, 0, 8, true); });
	add("a data pointer past the end", 2048, 0, nullptr, [](auto &r) { rom_image(r, 0, 1, true, 0x7f0); });
	add("the second image's pointer past the end", 2048, 512, nullptr, [](auto &r) {
		rom_image(r, 0, 1, false);
		rom_image(r, 512, 1, true, 0x5f0);
	});
	// 530 - 512 = 18 bytes remain after the first image. The signature fits but the pointer at
	// offset 24 does not, so the walk has to stop at 512.
	add("a second header cut by the end", 530, 512, nullptr, [](auto &r) {
		rom_image(r, 0, 1, false);
		r.resize(530);
		r[512] = 0x55;
		r[513] = 0xaa;
	});
	add("no header signature", 1024, 0, "Invalid PCI ROM header signature: expecting 0xaa55, got 0x0000", [](auto &) {});
	// Cutting the buffer at 0x40 removes the data structure that begins there; growing it again
	// fills in zeros, which is the signature the log reports.
	add("no data signature", 1024, 0, "Invalid PCI ROM data signature: expecting 0x52494350, got 0x00000000",
	    [](auto &r) { rom_image(r, 0, 1, true, 0x40); r.resize(0x40); });
	// Zeros where a second header should be end the walk, and the first image's 512 bytes still
	// count. A missing signature at the very start, as two cases above, gives 0 and another
	// message.
	add("nothing after an image not marked last", 1024, 512, "No more image in the PCI ROM",
	    [](auto &r) { rom_image(r, 0, 1, false); });
	for (const walk_case &c : cases) {
		SCOPED_TRACE(c.name);
		KlogCapture log;
		EXPECT_EQ(pci_get_rom_size(nullptr, c.rom.data(), c.map), c.want);
		if (c.line)
			EXPECT_TRUE(log.contains(c.line)) << log.joined();
	}
}

// The ROM's bytes where the function decodes them: a register model at
// the CPU address the ROM is given.
struct rom_model {
	host_mmio_model m = {};
	std::vector<u8> bytes;
	static u32 read(host_mmio_model *mm, unsigned long off, int width)
	{
		auto *self = (rom_model *)mm->priv;
		u32 v = 0;
		// Puts the byte at the lowest address into the highest bits, so a 2-byte read of 0x55,
		// 0xaa yields 0x55aa. Offsets past the image read as 0.
		for (int i = 0; i < width; i++)
			v = v << 8 | (off + i < self->bytes.size() ? self->bytes[off + i] : 0);
		return v;
	}
	static void write(host_mmio_model *, unsigned long, int, u32) {}
	explicit rom_model(unsigned long base, std::vector<u8> b) : bytes(std::move(b))
	{
		// The registration keeps the address of m, and priv points back to this object, so it must
		// stay where it was built until the destructor unregisters it.
		m.base = base;
		m.size = bytes.size();
		m.read = read;
		m.write = write;
		m.priv = this;
		host_mmio_register(&m);
	}
	~rom_model() { host_mmio_unregister(&m); }
};

TEST_F(PciBar, a_rom_of_no_length_is_not_mapped)
{
	fm f = endpoint();
	f.set_bar(6, 0x800);
	function(f);
	struct rom_case {
		const char *name;
		bool valid;
		size_t size;
	};
	const rom_case cases[] = {{"two images", true, 1536}, {"a first image of length 0", false, 0}};
	for (const rom_case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<u8> bytes(0x800);
		if (c.valid) {
			rom_image(bytes, 0, 1, false);
			rom_image(bytes, 512, 2, true);
		} else {
			rom_image(bytes, 0, 0, false);
		}
		bytes.resize(0x800);
		// The model has to be in place before mapping, at the address the ROM is going to get; the
		// check on the resource's start confirms that the two agree.
		rom_model rm(0xc0000000, bytes);
		// A value that no case expects, so that a size left unwritten would show.
		size_t size = 99;
		void *rom = pci_map_rom(dev, &size);
		EXPECT_EQ(dev->resource[PCI_ROM_RESOURCE].start, 0xc0000000u);
		EXPECT_EQ(rom != nullptr, c.valid);
		if (rom) {
			EXPECT_EQ(size, c.size);
			EXPECT_EQ(regs()->get32(PCI_ROM_ADDRESS), 0x40000001u) << "decoding while mapped";
			pci_unmap_rom(dev, rom);
		}
		// Checked on both paths: after an unmap, and after a mapping that was refused. Either way
		// the address stays and the enable bit, the lowest one, is clear.
		EXPECT_EQ(regs()->get32(PCI_ROM_ADDRESS), 0x40000000u) << "switched off again";
	}
}

/* The legacy interrupt. */

struct irq_seen {
	// What the hook was called with and what it shall answer. It is global because the hook is a
	// plain function pointer and has no argument through which a test could pass its own state.
	u8 slot, pin;
	int ret;
} seen;

int record_map_irq(const struct pci_dev *, u8 slot, u8 pin)
{
	seen.slot = slot;
	seen.pin = pin;
	return seen.ret;
}

TEST_F(PciBar, the_legacy_interrupt_comes_from_the_host_bridge_hooks)
{
	struct irq_case {
		const char *name;
		u8 pin;
		int map;
		u8 want_pin;
		unsigned int want_irq;
	};
	// INTA to INTD are pins 1 to 4, so 5 is out of range and falls back to 1. Pin 0 means that the
	// function uses no interrupt, and a negative answer from the hook becomes interrupt 0.
	const irq_case cases[] = {
		{"INTB", 2, 42, 2, 42},
		{"pin 5 is taken as INTA", 5, 17, 1, 17},
		{"no pin: no interrupt", 0, 9, 0, 0},
		{"a hook without an answer", 1, -1, 1, 0},
	};
	fm f = endpoint();
	function(f);
	struct pci_host_bridge *host = pci_find_host_bridge(root);
	// The hooks belong to the host bridge, which outlives the loop, so they are put back at the
	// end.
	auto saved_map = host->map_irq;
	auto saved_swizzle = host->swizzle_irq;
	host->map_irq = record_map_irq;
	host->swizzle_irq = nullptr;
	for (const irq_case &c : cases) {
		SCOPED_TRACE(c.name);
		// Slot and pin start at 0, so a pin still 0 afterwards shows that the hook was not called,
		// as expected for a function without a pin.
		seen = {0, 0, c.map};
		regs()->put8(PCI_INTERRUPT_PIN, c.pin);
		// A value that differs from each expected result, so the line register can match only if
		// it was really written, even when the interrupt is 0.
		regs()->put8(PCI_INTERRUPT_LINE, 0xee);
		assign_legacy_irq(dev);
		EXPECT_EQ(dev->irq, c.want_irq);
		EXPECT_EQ(regs()->get8(PCI_INTERRUPT_LINE), (u8)c.want_irq) << "written in every case";
		EXPECT_EQ(seen.pin, c.want_pin);
		if (c.want_pin)
			EXPECT_EQ(seen.slot, 0xff) << "no swizzle hook";
	}
	host->map_irq = saved_map;
	host->swizzle_irq = saved_swizzle;
}

} // namespace
