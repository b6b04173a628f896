// Building PCI devices and buses from device-tree nodes, for bridges whose
// firmware describes what lies behind them instead of leaving it to a
// configuration-space probe.
#include <zelvo/kernel.h>
#include <zelvo/of.h>
#include <zelvo/pci.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/byteorder.h>
#include <arch/pci-bridge.h>

static u32 get_int_prop(struct device_node *np, const char *name, u32 def)
{
	int len;
	const __be32 *prop = (const __be32 *)of_get_property(np, name, &len);

	if (prop && len >= 4)
		return be32_to_cpu(*(prop));
	return def;
}

unsigned int pci_parse_of_flags(u32 addr0, int bridge)
{
	unsigned int flags = 0, as = addr0 & 0x03000000;

	if (as == 0x01000000) {
		// I/O, with the I/O space bit of a base address register.
		flags = IORESOURCE_IO | PCI_BASE_ADDRESS_SPACE_IO;
	} else if (as == 0x02000000 || as == 0x03000000) {
		flags = IORESOURCE_MEM;
		if (as == 0x03000000)
			flags |= PCI_BASE_ADDRESS_MEM_TYPE_64 | IORESOURCE_MEM_64;
		if (addr0 & 0x40000000)
			flags |= IORESOURCE_PREFETCH | PCI_BASE_ADDRESS_MEM_PREFETCH;
		if (!bridge && (addr0 & 0xff) == 0x30)
			flags |= IORESOURCE_READONLY;
	}
	if (flags)
		flags |= IORESOURCE_SIZEALIGN;
	return flags;
}

static void of_pci_parse_addrs(struct device_node *node, struct pci_dev *dev)
{
	const __be32 *addrs;
	int proplen;
	bool unset = false;

	addrs = (const __be32 *)of_get_property(node, "assigned-addresses", &proplen);
	if (!addrs) {
		addrs = (const __be32 *)of_get_property(node, "reg", &proplen);
		unset = true;
	}
	if (!addrs)
		return;
	for (; proplen >= 20; proplen -= 20, addrs += 5) {
		u32 i = be32_to_cpu(*(addrs));
		unsigned int flags = pci_parse_of_flags(i, 0);
		u64 base = ((u64)be32_to_cpu(*(addrs + 1)) << 32) | be32_to_cpu(*(addrs + 2));
		u64 size = ((u64)be32_to_cpu(*(addrs + 3)) << 32) | be32_to_cpu(*(addrs + 4));
		struct resource *res;

		if (!flags || !size)
			continue;
		i &= 0xff;
		if (i >= PCI_BASE_ADDRESS_0 && i <= PCI_BASE_ADDRESS_5) {
			res = &dev->resource[(i - PCI_BASE_ADDRESS_0) >> 2];
		} else if (i == dev->rom_base_reg) {
			res = &dev->resource[PCI_ROM_RESOURCE];
			flags |= IORESOURCE_READONLY;
		} else {
			pr_err("PCI: bad cfg reg num 0x%x\n", i);
			continue;
		}
		res->flags = flags;
		if (unset)
			res->flags |= IORESOURCE_UNSET;
		res->name = pci_name(dev);
		struct pci_bus_region region = {base, base + size - 1};
		pcibios_bus_to_resource(dev->bus, res, &region);
	}
}

struct pci_dev *of_create_pci_dev(struct device_node *node, struct pci_bus *bus, int devfn)
{
	struct pci_dev *dev = pci_alloc_dev(bus);
	const char *type;

	if (!dev)
		return nullptr;
	dev->dev.of_node = of_node_get(node);
	dev->dev.parent = bus->bridge;
	dev->dev.bus = &pci_bus_type;
	dev->sysdata = bus->sysdata;
	dev->error_state = pci_channel_io_normal;
	dev->devfn = (unsigned int)devfn;
	dev->vendor = (unsigned short)get_int_prop(node, "vendor-id", 0xffff);
	dev->device = (unsigned short)get_int_prop(node, "device-id", 0xffff);
	dev->subsystem_vendor = (unsigned short)get_int_prop(node, "subsystem-vendor-id", 0);
	dev->subsystem_device = (unsigned short)get_int_prop(node, "subsystem-id", 0);
	snprintf(dev->name_buf, sizeof(dev->name_buf), "%04x:%02x:%02x.%d", pci_domain_nr(bus), bus->number,
		 PCI_SLOT(devfn), PCI_FUNC(devfn));
	dev->dev.init_name = dev->name_buf;
	// The configuration size depends on whether it is a PCI Express function.
	set_pcie_port_type(dev);
	dev->cfg_size = pci_cfg_space_size(dev);
	dev->class_code = get_int_prop(node, "class-code", 0);
	dev->revision = (u8)get_int_prop(node, "revision-id", 0);
	dev->current_state = PCI_UNKNOWN;
	dev->dma_mask = 0xffffffff;
	pci_fixup_device(pci_fixup_early, dev);

	type = (const char *)of_get_property(node, "device_type", nullptr);
	if (!type)
		type = "";
	if (!strcmp(type, "pci") || !strcmp(type, "pciex")) {
		dev->hdr_type = PCI_HEADER_TYPE_BRIDGE;
		dev->rom_base_reg = PCI_ROM_ADDRESS1;
	} else if (!strcmp(type, "cardbus")) {
		dev->hdr_type = PCI_HEADER_TYPE_CARDBUS;
	} else {
		dev->hdr_type = PCI_HEADER_TYPE_NORMAL;
		dev->rom_base_reg = PCI_ROM_ADDRESS;
		dev->irq = 0;
	}
	of_pci_parse_addrs(node, dev);
	pci_device_add(dev, bus);
	return dev;
}

void of_scan_pci_bridge(struct pci_dev *dev)
{
	struct device_node *node = dev->dev.of_node;
	struct pci_bus *bus;
	const __be32 *busrange, *ranges;
	int len, i, mode;
	struct resource *res;
	unsigned int flags;
	u64 size;

	busrange = (const __be32 *)of_get_property(node, "bus-range", &len);
	if (!busrange || len != 8) {
		pr_debug("Can't get bus-range for PCI-PCI bridge %pOF\n", node);
		return;
	}
	ranges = (const __be32 *)of_get_property(node, "ranges", &len);
	if (!ranges) {
		pr_debug("Can't get ranges for PCI-PCI bridge %pOF\n", node);
		return;
	}
	int busnr = (int)be32_to_cpu(*(busrange));
	bus = pci_find_bus(pci_domain_nr(dev->bus), busnr);
	if (!bus) {
		bus = pci_add_new_bus(dev->bus, dev, busnr);
		if (!bus) {
			pr_err("Failed to create pci bus for %pOF\n", node);
			return;
		}
	}
	bus->primary = dev->bus->number;
	pci_bus_insert_busn_res(bus, busnr, (int)be32_to_cpu(*(busrange + 1)));
	bus->bridge_ctl = 0;

	for (i = 0; i < PCI_BRIDGE_RESOURCE_NUM; ++i) {
		bus->resource[i] = res = &dev->resource[PCI_BRIDGE_RESOURCES + i];
		res->flags = 0;
		res->start = res->end = 0;
	}
	i = 1;
	for (; len >= 32; len -= 32, ranges += 8) {
		flags = pci_parse_of_flags(be32_to_cpu(*(ranges)), 1);
		size = ((u64)be32_to_cpu(*(ranges + 6)) << 32) | be32_to_cpu(*(ranges + 7));
		if (flags == 0 || size == 0)
			continue;
		if (flags & IORESOURCE_IO) {
			res = bus->resource[0];
			if (res->flags) {
				pr_err("PCI: ignoring extra I/O range for bridge %pOF\n", node);
				continue;
			}
		} else {
			if (i >= PCI_BRIDGE_RESOURCE_NUM) {
				pr_err("PCI: too many memory ranges for bridge %pOF\n", node);
				continue;
			}
			res = bus->resource[i];
			++i;
		}
		res->flags = flags;
		u64 start = ((u64)be32_to_cpu(*(ranges + 1)) << 32) | be32_to_cpu(*(ranges + 2));
		struct pci_bus_region region = {start, start + size - 1};
		pcibios_bus_to_resource(dev->bus, res, &region);
	}
	snprintf(bus->name, sizeof(bus->name), "PCI Bus %04x:%02x", pci_domain_nr(bus), bus->number);

	mode = PCI_PROBE_NORMAL;
	struct pci_controller *hose = pci_bus_to_host(bus);
	if (hose && hose->controller_ops.probe_mode)
		mode = hose->controller_ops.probe_mode(bus);
	if (mode == PCI_PROBE_DEVTREE)
		of_scan_bus(node, bus);
	else if (mode == PCI_PROBE_NORMAL)
		pci_scan_child_bus(bus);
}

static void __of_scan_bus(struct device_node *node, struct pci_bus *bus, int rescan_existing)
{
	struct device_node *child;
	struct pci_dev *dev;

	for_each_child_of_node(node, child) {
		const __be32 *reg;
		int reglen;

		if (!of_device_is_available(child))
			continue;
		reg = (const __be32 *)of_get_property(child, "reg", &reglen);
		if (!reg || reglen < 20)
			continue;
		int devfn = (be32_to_cpu(*(reg)) >> 8) & 0xff;
		dev = pci_get_slot(bus, (unsigned int)devfn);
		if (dev) {
			pci_dev_put(dev);
			continue;
		}
		of_create_pci_dev(child, bus, devfn);
	}
	if (!rescan_existing)
		pcibios_fixup_bus(bus);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->hdr_type == PCI_HEADER_TYPE_BRIDGE || dev->hdr_type == PCI_HEADER_TYPE_CARDBUS)
			of_scan_pci_bridge(dev);
	}
}

void of_scan_bus(struct device_node *node, struct pci_bus *bus) { __of_scan_bus(node, bus, 0); }

void of_rescan_bus(struct device_node *node, struct pci_bus *bus) { __of_scan_bus(node, bus, 1); }
