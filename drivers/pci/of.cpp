// PCI and the device tree: the nodes of functions and buses, a host
// bridge's bus range, domain and windows ("ranges", "dma-ranges"), a
// function's legacy interrupt through "interrupt-map", and a few
// properties of bridges and slots.
#include "pci.h"

#include <zelvo/errno.h>
#include <zelvo/of.h>
#include <zelvo/of_address.h>
#include <zelvo/of_irq.h>
#include <zelvo/irqdomain.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

/* Nodes of functions and buses. */

int of_pci_get_devfn(struct device_node *np)
{
	u32 reg[5];
	int error = of_property_read_u32_array(np, "reg", reg, ARRAY_SIZE(reg));

	if (error)
		return error;
	// The first cell carries devfn in bits 8 to 15: 0x00001900 gives 0x19, which is device 3,
	// function 1.
	return (reg[0] >> 8) & 0xff;
}

static struct device_node *of_pci_find_child_in(struct device_node *parent, unsigned int devfn, int depth)
{
	struct device_node *node;

	for_each_child_of_node(parent, node) {
		// The functions of one device may sit under one more level.
		if (depth == 0 && of_node_name_eq(node, "multifunc-device")) {
			// Passing depth 1 keeps the search to a single extra level, since the grouping test
			// above applies only at depth 0.
			struct device_node *found = of_pci_find_child_in(node, devfn, 1);
			if (found) {
				// Leaving the iterator early keeps its reference on the current node, so it is
				// dropped here, while the found child keeps its own for the caller.
				of_node_put(node);
				return found;
			}
			continue;
		}
		int ret = of_pci_get_devfn(node);
		// The node is returned with the iterator's reference, which the caller must put.
		if (ret >= 0 && (unsigned int)ret == devfn)
			return node;
	}
	return nullptr;
}

struct device_node *of_pci_find_child_device(struct device_node *parent, unsigned int devfn)
{
	if (!parent)
		return nullptr;
	return of_pci_find_child_in(parent, devfn, 0);
}

int pci_set_of_node(struct pci_dev *dev)
{
	// A node the platform's own tree scan attached stays.
	if (dev->dev.of_node || !dev->bus->dev.of_node)
		return 0;
	// The reference from the search stays with the device until pci_release_of_node. No matching
	// child leaves the pointer null, which is not an error.
	dev->dev.of_node = of_pci_find_child_device(dev->bus->dev.of_node, dev->devfn);
	return 0;
}

void pci_release_of_node(struct pci_dev *dev)
{
	of_node_put(dev->dev.of_node);
	dev->dev.of_node = nullptr;
}

void pci_set_bus_of_node(struct pci_bus *bus)
{
	struct device_node *node;

	// A bus without a bridge device above it is a root bus, whose node comes from the platform.
	// Other buses share the node of the bridge leading to them, with a reference of their own.
	if (!bus->self) {
		node = pcibios_get_phb_of_node(bus);
	} else {
		node = of_node_get(bus->self->dev.of_node);
		if (node && of_property_read_bool(node, "external-facing"))
			bus->self->external_facing = 1;
	}
	bus->dev.of_node = node;
}

void pci_release_bus_of_node(struct pci_bus *bus)
{
	of_node_put(bus->dev.of_node);
	bus->dev.of_node = nullptr;
}

bool pci_host_of_has_msi_map(struct device *dev)
{
	return dev && dev->of_node && of_get_property(dev->of_node, "msi-map", nullptr);
}

/* Properties. */

int of_get_pci_domain_nr(struct device_node *node)
{
	u32 domain;

	if (!node || of_property_read_u32(node, "zelvo,pci-domain", &domain))
		return -EINVAL;
	// Only the low 16 bits count, so 0x10002 gives domain 2 and the result can't be mistaken for a
	// negative error.
	return (int)(u16)domain;
}

int of_pci_parse_bus_range(struct device_node *node, struct resource *res)
{
	u32 bus_range[2];
	int error = of_property_read_u32_array(node, "bus-range", bus_range, ARRAY_SIZE(bus_range));

	if (error)
		return error;
	res->name = node->name;
	res->start = bus_range[0];
	res->end = bus_range[1];
	res->flags = IORESOURCE_BUS;
	return 0;
}

int of_pci_get_max_link_speed(struct device_node *node)
{
	u32 max_link_speed;

	if (of_property_read_u32(node, "max-link-speed", &max_link_speed) || max_link_speed == 0 ||
	    max_link_speed > 4)
		return -EINVAL;
	return (int)max_link_speed;
}

// Encodes the limit as a value and scale and returns the milliwatts that encoding stands for,
// which can be less than the property asked for. Each range uses the finest scale whose value
// still fits. Either output pointer may be null, and a missing property gives a limit of 0.
u32 of_pci_get_slot_power_limit(struct device_node *node, u8 *slot_power_limit_value, u8 *slot_power_limit_scale)
{
	u32 mw;
	u8 value, scale;

	if (of_property_read_u32(node, "slot-power-limit-milliwatt", &mw))
		mw = 0;
	// The register holds a value and a power of ten below watts.
	if (mw == 0) {
		value = 0;
		scale = 0;
	} else if (mw <= 255) {
		value = (u8)mw;
		scale = 3;
	} else if (mw <= 255 * 10) {
		// Division rounds down: 1234 mW becomes value 123 at scale 2, and 1230 is returned.
		value = (u8)(mw / 10);
		scale = 2;
		mw = value * 10;
	} else if (mw <= 255 * 100) {
		value = (u8)(mw / 100);
		scale = 1;
		mw = value * 100;
	} else if (mw <= 239 * 1000) {
		value = (u8)(mw / 1000);
		scale = 0;
		mw = value * 1000;
	} else if (mw < 250 * 1000) {
		// Plain watts end at 239 (0xef), because values from 0xf0 up stand for steps of 25 W
		// starting at 250 W. Limits between the two are lowered to 239 W.
		value = 0xef;
		scale = 0;
		mw = 239 * 1000;
	} else if (mw <= 600 * 1000) {
		// For 300 W this gives 0xf0 + (300 - 250) / 25 = 0xf2, and 310 W rounds down to the same
		// step.
		value = (u8)(0xf0 + (mw / 1000 - 250) / 25);
		scale = 0;
		mw = (250 + (value - 0xf0) * 25) * 1000;
	} else {
		value = 0xfe;
		scale = 0;
		mw = 600 * 1000;
	}
	if (slot_power_limit_value)
		*slot_power_limit_value = value;
	if (slot_power_limit_scale)
		*slot_power_limit_scale = scale;
	return mw;
}

void of_pci_check_probe_only(void)
{
	u32 val;

	if (!of_chosen)
		return;
	int ret = of_property_read_u32(of_chosen, "zelvo,pci-probe-only", &val);
	if (ret) {
		// These two errors mean the property exists but is empty or too short. A property that is
		// simply absent leaves the flag as it was, without a message.
		if (ret == -ENODATA || ret == -EOVERFLOW)
			pr_warn("PCI: OF: zelvo,pci-probe-only without valid value, ignoring\n");
		return;
	}
	if (val)
		pci_add_flags(PCI_PROBE_ONLY);
	else
		pci_clear_flags(PCI_PROBE_ONLY);
	pr_info("PCI: OF: PROBE_ONLY %s\n", val ? "enabled" : "disabled");
}

/* Interrupts. */

static bool of_irq_pci_level_warned;

// Tries the function's own interrupt description first. Failing that, it reads the interrupt pin
// from config space, climbs to the nearest bridge or root bus that has a node, and resolves the
// pin from there through the interrupt map.
int of_irq_parse_pci(const struct pci_dev *pdev, struct of_phandle_args *out_irq)
{
	struct device_node *dn = pdev->dev.of_node, *ppnode = nullptr;
	const struct pci_dev *ppdev;
	__be32 laddr[3];
	u8 pin;
	int rc;

	if (dn) {
		rc = of_irq_parse_one(dn, 0, out_irq);
		if (!rc)
			return 0;
	}
	rc = pci_read_config_byte(pdev, PCI_INTERRUPT_PIN, &pin);
	if (rc != 0)
		goto err;
	// Pin 0 means the function uses no legacy interrupt, so this leaves without logging.
	if (pin == 0)
		return -ENODEV;

	if (dn && of_get_property(dn, "interrupt-map", nullptr)) {
		pin = pci_swizzle_pin(pdev, pin);
		ppnode = of_node_get(dn);
	} else {
		// Up to the nearest node: the root bus's, or a bridge's of its own.
		for (;;) {
			ppdev = pdev->bus->self;
			if (!ppdev) {
				ppnode = of_node_get(pdev->bus->dev.of_node);
				if (!ppnode) {
					rc = -EINVAL;
					goto err;
				}
				break;
			}
			ppnode = of_node_get(ppdev->dev.of_node);
			if (ppnode)
				break;
			// The bridge above has no node, so the pin is rotated as the wiring behind a bridge
			// does, and the bridge then takes the function's place in the lookup. With the
			// standard swizzle, INTA of device 3 arrives as INTD.
			pin = pci_swizzle_pin(pdev, pin);
			pdev = ppdev;
		}
	}
	out_irq->np = ppnode;
	out_irq->args_count = 1;
	out_irq->args[0] = pin;
	// Bus number in bits 16 to 23 and devfn in bits 8 to 15, as in a "reg" property: bus 1, devfn
	// 0x18 gives 0x00011800. After a climb, this is the address of the last bridge passed, not of
	// the original function.
	laddr[0] = cpu_to_be32((pdev->bus->number << 16) | (pdev->devfn << 8));
	laddr[1] = laddr[2] = cpu_to_be32(0);
	rc = of_irq_parse_raw(laddr, out_irq);
	of_node_put(ppnode);
	if (rc)
		goto err;
	return 0;
err:
	if (rc == -ENOENT) {
		dev_warn(&pdev->dev, "%s: no interrupt-map found, INTx interrupts not available\n", __func__);
		if (!of_irq_pci_level_warned) {
			of_irq_pci_level_warned = true;
			pr_warn("PCI: OF: %s: possibly some PCI slots don't have level triggered interrupts capability\n",
				__func__);
		}
	} else {
		dev_err(&pdev->dev, "%s: failed with rc=%d\n", __func__, rc);
	}
	return rc;
}

// Has the signature of the host bridge's map_irq hook but ignores slot and pin, because
// of_irq_parse_pci reads and swizzles the pin itself. A failed lookup returns 0, meaning no
// interrupt.
int of_irq_parse_and_map_pci(const struct pci_dev *dev, u8, u8)
{
	struct of_phandle_args oirq = {};

	if (of_irq_parse_pci(dev, &oirq))
		return 0;
	return (int)irq_create_of_mapping(&oirq);
}

/* Host bridges described by the tree. */

static int pci_parse_request_of_pci_ranges(struct device *dev, struct pci_host_bridge *bridge)
{
	struct device_node *dev_node = dev->of_node;
	struct list_head *resources = &bridge->windows, *ib_resources = &bridge->dma_ranges;
	struct resource_entry *window;
	struct of_pci_range_parser parser;
	struct of_pci_range range;
	struct resource *bus_range;
	// All ones marks that no I/O window has been seen yet.
	u64 io_base = ~0ULL;
	bool has_nonpref_mem = false;
	int err;

	dev_info(dev, "host bridge %pOF ranges:\n", dev_node);
	bus_range = (struct resource *)devm_kzalloc(dev, sizeof(*bus_range), GFP_KERNEL);
	if (!bus_range)
		return -ENOMEM;
	err = of_pci_parse_bus_range(dev_node, bus_range);
	if (err) {
		bus_range->start = 0;
		bus_range->end = 0xff;
		bus_range->flags = IORESOURCE_BUS;
		dev_info(dev, "  No bus range found for %pOF, using %pR\n", dev_node, bus_range);
	} else if (bus_range->end > bus_range->start + 0xff) {
		// Bus numbers are 8 bits wide, so a range is cut to 256 buses: 0 to 0x1ff becomes 0 to
		// 0xff.
		bus_range->end = bus_range->start + 0xff;
	}
	pci_add_resource(resources, bus_range);

	if (of_pci_range_parser_init(&parser, dev_node))
		return 0;
	for_each_of_pci_range(&parser, &range) {
		unsigned long type = range.flags & IORESOURCE_TYPE_BITS;
		const char *kind = type == IORESOURCE_IO ? "IO" : type == IORESOURCE_MEM ? "MEM" : "err";
		dev_info(dev, "  %6s %#012llx..%#012llx -> %#012llx\n", kind, range.cpu_addr,
			 range.cpu_addr + range.size - 1, range.pci_addr);
		if (range.cpu_addr == OF_BAD_ADDR || range.size == 0)
			continue;
		// Converting into a local first means nothing is allocated for a range that can't be
		// converted.
		struct resource tmp_res = {};
		if (of_pci_range_to_resource(&range, dev_node, &tmp_res))
			continue;
		struct resource *res = (struct resource *)devm_kmalloc(dev, sizeof(*res), GFP_KERNEL);
		if (!res) {
			pci_free_resource_list(resources);
			return -ENOMEM;
		}
		*res = tmp_res;
		if (resource_type(res) == IORESOURCE_IO) {
			if (io_base != ~0ULL)
				dev_warn(dev,
					 "More than one I/O resource converted for %pOF. CPU base address for old range lost!\n",
					 dev_node);
			// Kept separately because the converted I/O resource holds port numbers, while the
			// remapping below needs the CPU physical address.
			io_base = range.cpu_addr;
		} else if (resource_type(res) == IORESOURCE_MEM) {
			res->flags &= ~IORESOURCE_MEM_64;
		}
		// The offset is resource start minus bus start: 0xe0000000 mapped to bus 0x80000000 gives
		// 0x60000000. If the bus address is the higher one, the unsigned result wraps, and the
		// later subtraction wraps back to the right address.
		pci_add_resource_offset(resources, res, (resource_size_t)(res->start - range.pci_addr));
	}

	// Inbound windows go to the separate dma_ranges list. A tree without them is accepted.
	if (!of_pci_dma_range_parser_init(&parser, dev_node)) {
		for_each_of_pci_range(&parser, &range) {
			if ((range.flags & IORESOURCE_TYPE_BITS) != IORESOURCE_MEM ||
			    range.cpu_addr == OF_BAD_ADDR || range.size == 0)
				continue;
			dev_info(dev, "  %6s %#012llx..%#012llx -> %#012llx\n", "IB MEM", range.cpu_addr,
				 range.cpu_addr + range.size - 1, range.pci_addr);
			struct resource *res = (struct resource *)devm_kzalloc(dev, sizeof(*res), GFP_KERNEL);
			if (!res)
				return -ENOMEM;
			if (of_pci_range_to_resource(&range, dev_node, res))
				continue;
			pci_add_resource_offset(ib_resources, res, (resource_size_t)(res->start - range.pci_addr));
		}
	}

	err = devm_request_pci_bus_resources(dev, resources);
	if (err)
		return err;

	struct resource_entry *tmp;
	list_for_each_entry_safe(window, tmp, resources, node) {
		struct resource *res = window->res;
		switch (resource_type(res)) {
		case IORESOURCE_IO:
			err = devm_pci_remap_iospace(dev, res, (phys_addr_t)io_base);
			if (err) {
				dev_warn(dev, "error %d: failed to map resource %pR\n", err, res);
				// A failed I/O mapping costs only this window, and the bridge carries on without
				// it. The list walk is the safe variant because the entry is freed here; the
				// resource belongs to the device and is not freed.
				list_del(&window->node);
				kfree(window);
			}
			break;
		case IORESOURCE_MEM:
			if (!(res->flags & IORESOURCE_PREFETCH))
				has_nonpref_mem = true;
			break;
		}
	}
	if (!has_nonpref_mem)
		dev_warn(dev, "non-prefetchable memory resource required\n");
	return 0;
}

int devm_of_pci_bridge_init(struct device *dev, struct pci_host_bridge *bridge)
{
	if (!dev->of_node)
		return 0;
	bridge->swizzle_irq = pci_common_swizzle;
	bridge->map_irq = of_irq_parse_and_map_pci;
	// Both lists are emptied first, so that they end up holding only what the tree describes.
	pci_free_resource_list(&bridge->windows);
	pci_free_resource_list(&bridge->dma_ranges);
	return pci_parse_request_of_pci_ranges(dev, bridge);
}
