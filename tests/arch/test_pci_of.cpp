// PCI and the device tree, on the QEMU board's tree: slot power limits,
// a host bridge's bus range and windows, function nodes, and the legacy
// interrupt of a function behind bridges without nodes.
#include "arch/pci_test.h"
#include "sim/pci_bus.h"
#include "support/klog.h"

#include "../../drivers/pci/pci.h"
#include <zelvo/of_irq.h>

using namespace pcitest;

namespace {

using PciOf = PciHost;

TEST_F(PciOf, slot_power_limits)
{
	// The limit is value times a unit of 1000, 100, 10 or 1 mW for scale 0 to 3, rounded down in
	// the finest unit that fits a byte: 256 becomes 25 * 10 = 250. At scale 0, values from 0xf0
	// are codes in steps of 25 W from 250 W, so 245000 is held at 0xef (239 W), and 600000 is 0xf0
	// + (600 - 250) / 25 = 0xfe, the highest.
	struct {
		u32 mw; // 0: no property
		u8 value, scale;
		u32 rounded;
	} cases[] = {
		{0, 0, 0, 0},		  {255, 255, 3, 255},	    {256, 25, 2, 250},	      {2550, 255, 2, 2550},
		{3000, 30, 1, 3000},	  {25500, 255, 1, 25500},   {25501, 25, 0, 25000},   {239000, 239, 0, 239000},
		{245000, 0xef, 0, 239000}, {250000, 0xf0, 0, 250000}, {274999, 0xf0, 0, 250000}, {600000, 0xfe, 0, 600000},
		{700000, 0xfe, 0, 600000},
	};
	for (auto &c : cases) {
		tree([&](void *fdt) {
			if (c.mw)
				fdt_setprop_u32(fdt, fdt_node(fdt, pci_path), "slot-power-limit-milliwatt", c.mw);
		});
		struct device_node *np = of_find_node_by_path(pci_path);
		ASSERT_NE(np, nullptr);
		// The filler shows that both outputs are written even when the property is missing and
		// zero is returned.
		u8 value = 0xaa, scale = 0xaa;
		EXPECT_EQ(of_pci_get_slot_power_limit(np, &value, &scale), c.rounded) << c.mw;
		EXPECT_EQ(value, c.value) << c.mw;
		EXPECT_EQ(scale, c.scale) << c.mw;
		of_node_put(np);
		// Each row needs its own tree, so the node reference is dropped and the set-up restarted
		// before the next one.
		restart();
	}
}

TEST_F(PciOf, max_link_speed_is_one_to_four)
{
	// A missing property and a value out of range give the same error, so a caller cannot tell
	// them apart.
	struct {
		u32 speed; // 0xffffffff: no property
		int result;
	} cases[] = {{0xffffffff, -EINVAL}, {0, -EINVAL}, {1, 1}, {4, 4}, {5, -EINVAL}};
	for (auto &c : cases) {
		tree([&](void *fdt) {
			if (c.speed != 0xffffffff)
				fdt_setprop_u32(fdt, fdt_node(fdt, pci_path), "max-link-speed", c.speed);
		});
		struct device_node *np = of_find_node_by_path(pci_path);
		ASSERT_NE(np, nullptr);
		EXPECT_EQ(of_pci_get_max_link_speed(np), c.result) << c.speed;
		of_node_put(np);
		restart();
	}
}

TEST_F(PciOf, probe_only_from_the_chosen_node)
{
	// An absent property is silent, but one that is present and shorter than a cell warns. A full
	// cell of 0 is valid: no warning, and the flag stays clear.
	struct {
		int len; // -1: no property
		u32 value;
		bool warned, set;
	} cases[] = {{-1, 0, false, false}, {0, 0, true, false}, {2, 0, true, false}, {4, 1, false, true}, {4, 0, false, false}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.len);
		tree([&](void *fdt) {
			u32 v = cpu_to_be32(c.value);
			if (c.len >= 0)
				fdt_setprop(fdt, fdt_node(fdt, "/chosen"), "zelvo,pci-probe-only", &v, c.len);
		});
		ASSERT_NE(of_chosen, nullptr);
		// The flag is global. Clearing it first makes the check show what this call did; clearing
		// it again afterwards keeps it from the next row and later tests.
		pci_clear_flags(PCI_PROBE_ONLY);
		KlogCapture log;
		of_pci_check_probe_only();
		EXPECT_EQ(log.contains("PCI: OF: zelvo,pci-probe-only without valid value, ignoring"), c.warned) << log.joined();
		EXPECT_EQ(pci_has_flag(PCI_PROBE_ONLY) != 0, c.set);
		pci_clear_flags(PCI_PROBE_ONLY);
		restart();
	}
}

TEST_F(PciOf, bus_range_and_windows_of_a_host_bridge)
{
	// Bus numbers have eight bits, so an end of 0x1ff is cut to 0xff. Without the property the
	// whole range 0 to 0xff is used.
	struct {
		bool present;
		u32 start, end;
		u32 want_end;
	} cases[] = {{true, 0, 0x1ff, 0xff}, {true, 2, 0x80, 0x80}, {false, 0, 0, 0xff}};
	for (auto &c : cases) {
		tree([&](void *fdt) {
			int off = fdt_node(fdt, pci_path);
			if (c.present) {
				u32 range[] = {cpu_to_be32(c.start), cpu_to_be32(c.end)};
				fdt_setprop(fdt, off, "bus-range", range, sizeof(range));
			} else {
				// Deleted rather than just not set, so that a property in the board's own tree
				// cannot decide this row.
				fdt_delprop(fdt, off, "bus-range");
			}
		});
		static struct device dev;
		dev = {};
		device_initialize(&dev);
		dev_set_name(&dev, "host");
		// Must be set before the bridge is initialised, since the bus range and windows are read
		// from this node.
		dev.of_node = of_find_node_by_path(pci_path);
		struct pci_host_bridge *bridge = pci_alloc_host_bridge(0);
		ASSERT_NE(bridge, nullptr);
		KlogCapture log;
		ASSERT_EQ(devm_of_pci_bridge_init(&dev, bridge), 0);
		// Checked before the first entry is taken: on an empty list list_first_entry would give
		// the list head dressed up as an entry.
		ASSERT_FALSE(list_empty(&bridge->windows));
		struct resource_entry *first = list_first_entry(&bridge->windows, struct resource_entry, node);
		EXPECT_EQ(first->res->flags, (unsigned long)IORESOURCE_BUS);
		EXPECT_EQ(first->res->start, c.start);
		EXPECT_EQ(first->res->end, c.want_end);
		EXPECT_EQ(log.contains("  No bus range found for /pci@e0008000, using [bus 00-ff]"), !c.present)
			<< log.joined();
		EXPECT_TRUE(log.contains("host bridge /pci@e0008000 ranges:")) << log.joined();
		EXPECT_TRUE(log.contains("     MEM 0x00c0000000..0x00dfffffff -> 0x00c0000000")) << log.joined();
		bool mem = false;
		struct resource_entry *e;
		list_for_each_entry(e, &bridge->windows, node)
			mem |= resource_type(e->res) == IORESOURCE_MEM && e->res->start == 0xc0000000 &&
			       e->res->end == 0xdfffffff;
		EXPECT_TRUE(mem) << "the memory range became a window";
		EXPECT_EQ(bridge->map_irq, of_irq_parse_and_map_pci);
		// The bridge goes before the device's managed resources, which were set up for it by the
		// devm call, and the node reference goes last.
		pci_free_host_bridge(bridge);
		devres_release_everything(&dev);
		of_node_put(dev.of_node);
		restart();
	}
}

TEST_F(PciOf, a_pin_is_swizzled_at_each_bridge_without_a_node)
{
	tree([](void *fdt) {
		// A node for the function in slot 0x12 of the root bus only.
		int off = fdt_add_subnode(fdt, fdt_node(fdt, pci_path), "multifunc-device");
		int fn = fdt_add_subnode(fdt, off, "ethernet@12,1");
		// The function number is encoded as for a device directly on the root bus: devfn 0x91
		// shifted to 0x9100. The parent node has no "reg" of its own, so the lookup must go
		// through it.
		u32 reg[] = {cpu_to_be32(PCI_DEVFN(0x12, 1) << 8), 0, 0, 0, 0};
		fdt_setprop(fdt, fn, "reg", reg, sizeof(reg));
	});
	struct pci_controller *h = pcibios_alloc_controller(of_find_node_by_path(pci_path));
	ASSERT_NE(h, nullptr);
	pci_bus_model bus_model;
	pci_bus_model::active = &bus_model;
	using fm = pci_function_model;
	// The bus numbers are preset, low byte first: 0x020201 is primary 1, secondary 2, subordinate
	// 2. They must agree with the buses the functions are added to below.
	auto bridge = [](u32 buses) {
		fm f(0x1234, 0x0001, 0x060400, 1);
		f.put32(PCI_PRIMARY_BUS, buses);
		return f;
	};
	// Bit 0x80 of the header type marks a multifunction device. Slot 0x12 needs it on function 0,
	// or the scan would not go on to look for function 1.
	auto endpoint = [](u8 pin, bool multi = false) {
		fm f(0x1234, 0x0002, 0x020000, multi ? 0x80 : 0);
		f.put8(PCI_INTERRUPT_PIN, pin);
		return f;
	};
	bus_model.add(0, PCI_DEVFN(0x11, 0), bridge(0x010100));
	bus_model.add(1, PCI_DEVFN(1, 0), bridge(0x020201));
	bus_model.add(2, PCI_DEVFN(2, 0), endpoint(1));
	bus_model.add(0, PCI_DEVFN(0x12, 0), endpoint(2, true));
	bus_model.add(0, PCI_DEVFN(0x12, 1), endpoint(0));
	struct resource busr = {};
	busr.end = 0xff;
	busr.flags = IORESOURCE_BUS;
	LIST_HEAD(res);
	pci_add_resource(&res, &busr);
	struct pci_bus *root = pci_create_root_bus(nullptr, 0, &pci_bus_model::ops, h, &res);
	ASSERT_NE(root, nullptr);
	EXPECT_NE(root->dev.of_node, nullptr) << "the host bridge's node";
	pci_scan_child_bus(root);

	// Each swizzle is (pin - 1 + slot) % 4 + 1. For the first row that is (0 + 2) % 4 + 1 = 3,
	// then (2 + 1) % 4 + 1 = 4. Slot 0x11 is on the root bus, whose bridge has a node, so the pin
	// goes to its interrupt map without another swizzle.
	struct {
		unsigned int bus, devfn;
		int rc;
		u32 source;
	} cases[] = {
		// Pin 1 at slot 2 is 3 at bus 1, then 4 after slot 1; slot 0x11 maps pin 4 to source 4.
		{2, PCI_DEVFN(2, 0), 0, 4},
		// Straight on the root bus: slot 0x12 pin 2 is source 3.
		{0, PCI_DEVFN(0x12, 0), 0, 3},
		// A function with a node but no interrupt of its own and no pin.
		{0, PCI_DEVFN(0x12, 1), -ENODEV, 0},
	};
	for (auto &c : cases) {
		struct pci_bus *b = pci_find_bus(pci_domain_nr(root), c.bus);
		ASSERT_NE(b, nullptr);
		struct pci_dev *dev = pci_get_slot(b, c.devfn);
		ASSERT_NE(dev, nullptr);
		struct of_phandle_args oirq = {};
		EXPECT_EQ(of_irq_parse_pci(dev, &oirq), c.rc) << c.bus << ":" << c.devfn;
		// The specifier is looked at just for rows that succeed; on failure the return code is the
		// whole result.
		if (!c.rc) {
			ASSERT_GE(oirq.args_count, 1);
			EXPECT_EQ(oirq.args[0], c.source) << c.bus << ":" << c.devfn;
		}
		pci_dev_put(dev);
	}
	struct pci_dev *fn1 = pci_get_slot(root, PCI_DEVFN(0x12, 1));
	ASSERT_NE(fn1, nullptr);
	ASSERT_NE(fn1->dev.of_node, nullptr) << "found one level down, in multifunc-device";
	EXPECT_STREQ(fn1->dev.of_node->name, "ethernet");
	EXPECT_EQ(of_pci_get_devfn(fn1->dev.of_node), PCI_DEVFN(0x12, 1));
	// The mapping call turns the -ENODEV seen above into 0, the number that means no interrupt.
	EXPECT_EQ(of_irq_parse_and_map_pci(fn1, 0, 0), 0) << "no interrupt: 0";
	pci_dev_put(fn1);

	// The bus goes first, while the model can still answer configuration accesses. The pointer is
	// cleared next because bus_model is a local of this test.
	pci_remove_root_bus(root);
	pci_bus_model::active = nullptr;
}

} // namespace
