// Host bridges and bus windows: registration of a root bus (merged and
// announced windows, a bus number taken twice), the window list of a bus,
// allocation from it and clipping to it, and removal.
#include "pci_model_fixture.h"

#include <string>

using namespace pcimodel;

namespace {

// The windows are fixture members because the resource list and the bus store pointers to them,
// not copies, so they must outlive a root bus built by root_over.
class PciBus : public PciModel {
protected:
	struct resource win[4];
	// Resets the whole struct first, so no parent, sibling or child link from an earlier use stays
	// behind.
	void window(int i, u32 start, u32 end, unsigned long flags)
	{
		win[i] = {};
		win[i].start = start;
		win[i].end = end;
		win[i].flags = flags;
		win[i].name = "win";
	}
	// A root bus over the given windows; null when registration fails.
	struct pci_bus *root_over(std::initializer_list<int> which, int busnr = 0)
	{
		LIST_HEAD(res);
		for (int i : which)
			pci_add_resource(&res, &win[i]);
		struct pci_bus *b = pci_create_root_bus(nullptr, busnr, &pci_bus_model::ops, hose, &res);
		// On failure no bus takes over the list, so entries still on it are freed here; the win[]
		// resources themselves are untouched.
		if (!b)
			pci_free_resource_list(&res);
		return b;
	}
};

// Windows merge when their flags match and one ends right before the next begins: 0x8fffffff + 1 =
// 0x90000000. The result is kept in the later one, so win[1] grows down to 0x80000000. win[2]
// touches as well, but its prefetch flag keeps it separate.
TEST_F(PciBus, touching_windows_are_announced_as_one)
{
	window(0, 0x80000000, 0x8fffffff, IORESOURCE_MEM);
	window(1, 0x90000000, 0x9fffffff, IORESOURCE_MEM);
	window(2, 0xa0000000, 0xafffffff, IORESOURCE_MEM | IORESOURCE_PREFETCH);
	window(3, 0, 0xff, IORESOURCE_BUS);
	KlogCapture log;
	root = root_over({0, 1, 2, 3});
	ASSERT_NE(root, nullptr);
	EXPECT_TRUE(log.contains("PCI host bridge to bus 0000:00")) << log.joined();
	EXPECT_TRUE(log.contains("pci_bus 0000:00: root bus resource [mem 0x80000000-0x9fffffff]")) << log.joined();
	EXPECT_FALSE(log.contains("[mem 0x80000000-0x8fffffff]")) << log.joined();
	EXPECT_TRUE(log.contains("root bus resource [mem 0xa0000000-0xafffffff pref]")) << "other flags stay apart";
	EXPECT_TRUE(log.contains("root bus resource [bus 00-ff]")) << log.joined();
	// The bus lists the merged window, then the prefetchable one.
	EXPECT_EQ(pci_bus_resource_n(root, 4), &win[1]);
	EXPECT_EQ(win[1].start, 0x80000000u);
	EXPECT_EQ(pci_bus_resource_n(root, 5), &win[2]) << "n >= 4 counts the listed windows";
	EXPECT_EQ(pci_bus_resource_n(root, 6), nullptr);
	EXPECT_EQ(pci_bus_resource_n(root, 0), nullptr);
	// The bus number window ends up in busn_res and is not counted among the listed windows, which
	// is why index 6 above is already null.
	EXPECT_EQ(root->busn_res.end, 0xffu);
}

TEST_F(PciBus, a_bus_number_registered_twice_is_refused)
{
	window(0, 0x80000000, 0x8fffffff, IORESOURCE_MEM);
	window(3, 0, 0xff, IORESOURCE_BUS);
	root = root_over({0, 3});
	ASSERT_NE(root, nullptr);
	EXPECT_EQ(root_over({}), nullptr);

	// The same clash through the other entry point, where the caller allocates the bridge. After
	// -EEXIST the bridge still has no bus and still belongs to the caller, who frees it.
	struct pci_host_bridge *bridge = pci_alloc_host_bridge(16);
	ASSERT_NE(bridge, nullptr);
	EXPECT_EQ(bridge->domain_nr, -1);
	EXPECT_EQ(bridge->native_aer, 1u);
	EXPECT_EQ((unsigned long)pci_host_bridge_priv(bridge) % 8, 0u);
	bridge->ops = &pci_bus_model::ops;
	bridge->sysdata = hose;
	bridge->busnr = 0;
	EXPECT_EQ(pci_scan_root_bus_bridge(bridge), -EEXIST);
	EXPECT_EQ(bridge->bus, nullptr);
	EXPECT_EQ(pci_scan_root_bus_bridge(nullptr), -EINVAL);
	pci_free_host_bridge(bridge);
}

TEST_F(PciBus, a_bridge_without_a_bus_window_scans_to_its_last_bus)
{
	model.add(0, 0x08, bridge(0));
	model.add(1, 0x00, endpoint());
	struct pci_host_bridge *hb = pci_alloc_host_bridge(0);
	ASSERT_NE(hb, nullptr);
	hb->ops = &pci_bus_model::ops;
	hb->sysdata = hose;
	hb->busnr = 0;
	KlogCapture log;
	// This flag is global state, so it is set for this scan and cleared right after it.
	pci_add_flags(PCI_REASSIGN_ALL_BUS);
	ASSERT_EQ(pci_scan_root_bus_bridge(hb), 0);
	pci_clear_flags(PCI_REASSIGN_ALL_BUS);
	root = hb->bus;
	EXPECT_TRUE(log.contains("No busn resource found for root bus, will use [bus 00-ff]")) << log.joined();
	EXPECT_EQ(root->busn_res.end, 1u) << "the range ends at the last bus found";
	EXPECT_NE(found(1, 0), nullptr);
	pci_bus_add_devices(root);
	// Removal takes the child bus and every function with it.
	pci_remove_root_bus(root);
	// The bus no longer exists, so the fixture must not keep a pointer to it. The bridge was
	// allocated separately and is freed last.
	root = nullptr;
	EXPECT_EQ(pci_find_bus(0, 1), nullptr);
	EXPECT_EQ(pci_get_device(PCI_ANY_ID, PCI_ANY_ID, nullptr), nullptr);
	pci_free_host_bridge(hb);
}

TEST_F(PciBus, allocation_keeps_plain_ranges_out_of_prefetchable_windows)
{
	window(0, 0xa0000000, 0xafffffff, IORESOURCE_MEM | IORESOURCE_PREFETCH);
	window(1, 0x80000000, 0x8fffffff, IORESOURCE_MEM);
	window(3, 0, 0xff, IORESOURCE_BUS);
	root = root_over({0, 3});
	ASSERT_NE(root, nullptr);
	struct resource plain = {}, pref = {};
	plain.flags = IORESOURCE_MEM;
	pref.flags = IORESOURCE_MEM | IORESOURCE_PREFETCH;
	EXPECT_EQ(pci_bus_alloc_resource(root, &plain, 0x1000, 0x1000, 0, 0, nullptr, nullptr), -ENOMEM)
		<< "only a prefetchable window";
	ASSERT_EQ(pci_bus_alloc_resource(root, &pref, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
	EXPECT_EQ(pref.start, 0xa0000000u);
	// Takes the stack variable out of the resource tree again; otherwise the tree would point at
	// it after the test returns.
	release_resource(&pref);

	// Adds a window to a live bus. The plain request refused above now fits, at the window's
	// lowest address.
	pci_bus_add_resource(root, &win[1], 0);
	ASSERT_EQ(pci_bus_alloc_resource(root, &plain, 0x1000, 0x1000, 0, 0, nullptr, nullptr), 0);
	EXPECT_EQ(plain.start, 0x80000000u);
	release_resource(&plain);
	// A size larger than every window.
	EXPECT_EQ(pci_bus_alloc_resource(root, &plain, 0x20000000, 0x1000, 0, 0, nullptr, nullptr), -ENOMEM);
}

TEST_F(PciBus, a_bar_is_clipped_to_the_window_it_overlaps)
{
	model.add(0, 0x08, endpoint());
	scan_and_add();
	struct pci_dev *dev = found(0, 0x08);
	ASSERT_NE(dev, nullptr);
	struct resource *r = &dev->resource[0];
	*r = {};
	r->start = 0xdfff0000;
	r->end = 0xe000ffff;
	// With IORESOURCE_UNSET the log prints a size instead of addresses: 0xe000ffff - 0xdfff0000 +
	// 1 = 0x20000.
	r->flags = IORESOURCE_MEM | IORESOURCE_UNSET;
	KlogCapture log;
	EXPECT_TRUE(pci_bus_clip_resource(dev, 0));
	EXPECT_EQ(r->start, 0xdfff0000u);
	// The end is cut to the window's last address, leaving 0x10000 of the 0x20000 bytes; clipping
	// also makes the address count as set.
	EXPECT_EQ(r->end, 0xdfffffffu);
	EXPECT_FALSE(r->flags & IORESOURCE_UNSET);
	EXPECT_TRUE(log.contains("[mem size 0x00020000] clipped to [mem 0xdfff0000-0xdfffffff]")) << log.joined();
	EXPECT_FALSE(pci_bus_clip_resource(dev, 0)) << "inside already";
	r->start = 0xf0000000;
	r->end = 0xf000ffff;
	EXPECT_FALSE(pci_bus_clip_resource(dev, 0)) << "no window overlaps";
	*r = {};
}

} // namespace
