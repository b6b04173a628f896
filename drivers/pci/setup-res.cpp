// Resources of PCI devices: the enclosing window of a bus, claims of what
// firmware assigned, the bridge windows' registers, and the assignment of
// what is left unassigned from the windows of each device's bus.
#include "pci.h"
#include <zelvo/errno.h>
#include <zelvo/printk.h>

struct resource *pci_find_parent_resource(const struct pci_dev *dev, struct resource *res)
{
	const struct pci_bus *bus = dev->bus;
	struct resource *r;
	int i;

	for (i = 0; i < PCI_BUS_NUM_RESOURCES + 16; i++) {
		r = pci_bus_resource_n(bus, i);
		if (!r) {
			if (i >= PCI_BUS_NUM_RESOURCES)
				break;
			continue;
		}
		if (resource_contains(r, res)) {
			// A prefetchable range may sit in either kind of window,
			// a plain one only in a plain window.
			if ((res->flags & IORESOURCE_PREFETCH) || !(r->flags & IORESOURCE_PREFETCH))
				return r;
		}
	}
	return nullptr;
}

int pci_claim_resource(struct pci_dev *dev, int resource)
{
	struct resource *res = &dev->resource[resource];

	if (res->flags & IORESOURCE_UNSET) {
		pr_info("pci %s: can't claim BAR %d %pR: no address assigned\n", pci_name(dev), resource, res);
		return -EINVAL;
	}
	if (res->flags & IORESOURCE_ROM_ENABLE && resource == PCI_ROM_RESOURCE)
		res->flags &= ~IORESOURCE_ROM_ENABLE;
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		pr_info("pci %s: can't claim BAR %d %pR: no compatible bridge window\n", pci_name(dev), resource, res);
		res->flags |= IORESOURCE_UNSET;
		return -EINVAL;
	}
	if (request_resource(root, res)) {
		pr_info("pci %s: can't claim BAR %d %pR: address conflict\n", pci_name(dev), resource, res);
		return -EBUSY;
	}
	return 0;
}

// A bridge window firmware set up but that cannot be claimed stays out.
void pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i >= PCI_NUM_RESOURCES)
		return;
	if (!pci_claim_resource(bridge, i))
		return;
	bridge->resource[i].flags = 0;
}

// Writes a device's base address register from its resource.
static void pci_update_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	struct pci_bus_region region;

	pcibios_resource_to_bus(dev->bus, &region, res);
	u32 bits = (u32)res->flags & (IORESOURCE_IO & res->flags ? 0x3u : 0xfu);
	u32 new_val = (u32)region.start | bits;
	int reg;
	if (resno < PCI_STD_NUM_BARS) {
		reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	} else if (resno == PCI_ROM_RESOURCE) {
		reg = dev->rom_base_reg;
		new_val = (u32)region.start | (res->flags & IORESOURCE_ROM_ENABLE);
	} else {
		return;
	}
	pci_write_config_dword(dev, reg, new_val);
	if (res->flags & IORESOURCE_MEM_64)
		pci_write_config_dword(dev, reg + 4, (u32)(region.start >> 32));
}

// Programs a bridge's window registers from its resources.
static void pci_setup_bridge_regs(struct pci_bus *bus)
{
	struct pci_dev *bridge = bus->self;
	struct pci_bus_region region;
	struct resource *res;

	if (!bridge)
		return;
	res = bus->resource[0];
	if (res && (res->flags & IORESOURCE_IO) && res->parent) {
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_write_config_byte(bridge, PCI_IO_BASE, (u8)((region.start >> 8) & 0xf0));
		pci_write_config_byte(bridge, PCI_IO_LIMIT, (u8)((region.end >> 8) & 0xf0));
	}
	res = bus->resource[1];
	if (res && (res->flags & IORESOURCE_MEM) && res->parent) {
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_write_config_word(bridge, PCI_MEMORY_BASE, (u16)((region.start >> 16) & 0xfff0));
		pci_write_config_word(bridge, PCI_MEMORY_LIMIT, (u16)((region.end >> 16) & 0xfff0));
	}
	res = bus->resource[2];
	if (res && (res->flags & IORESOURCE_PREFETCH) && res->parent) {
		pcibios_resource_to_bus(bridge->bus, &region, res);
		pci_write_config_word(bridge, PCI_PREF_MEMORY_BASE, (u16)((region.start >> 16) & 0xfff0));
		pci_write_config_word(bridge, PCI_PREF_MEMORY_LIMIT, (u16)((region.end >> 16) & 0xfff0));
	}
	pcibios_setup_bridge(bus, IORESOURCE_IO | IORESOURCE_MEM);
}

// Places one unassigned resource in a window of its bus: a prefetchable
// range tries the prefetchable windows first.
static int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	resource_size_t size = resource_size(res);
	resource_size_t align = size;

	for (int pass = 0; pass < 2; pass++) {
		for (int i = 0; i < PCI_BUS_NUM_RESOURCES + 16; i++) {
			struct resource *r = pci_bus_resource_n(dev->bus, i);
			if (!r) {
				if (i >= PCI_BUS_NUM_RESOURCES)
					break;
				continue;
			}
			if (resource_type(r) != resource_type(res) || (!r->parent && !pci_is_root_bus(dev->bus)))
				continue;
			bool pref = r->flags & IORESOURCE_PREFETCH;
			if (pass == 0 && pref != !!(res->flags & IORESOURCE_PREFETCH))
				continue;
			if (pass == 1 && pref && !(res->flags & IORESOURCE_PREFETCH))
				continue;
			if (!allocate_resource(r, res, size, r->start, r->end, align, pcibios_align_resource, dev)) {
				res->flags &= ~IORESOURCE_UNSET;
				pci_update_resource(dev, resno);
				pr_info("pci %s: BAR %d: assigned %pR\n", pci_name(dev), resno, res);
				return 0;
			}
		}
	}
	pr_info("pci %s: BAR %d: no space for %pR\n", pci_name(dev), resno, res);
	return -ENOMEM;
}

static void pci_assign_bus(struct pci_bus *bus)
{
	struct pci_dev *dev;

	list_for_each_entry(dev, &bus->devices, bus_list) {
		for (int i = 0; i <= PCI_ROM_RESOURCE; i++) {
			struct resource *r = &dev->resource[i];
			if (!r->flags || r->parent || !resource_size(r))
				continue;
			// An unset resource carries its size from address 0.
			if (r->flags & IORESOURCE_UNSET) {
				r->end -= r->start;
				r->start = 0;
			}
			pci_assign_resource(dev, i);
		}
	}
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (!dev->subordinate)
			continue;
		pci_setup_bridge_regs(dev->subordinate);
		pci_assign_bus(dev->subordinate);
	}
}

void pci_assign_unassigned_bus_resources(struct pci_bus *bus) { pci_assign_bus(bus); }

void pci_assign_unassigned_bridge_resources(struct pci_dev *bridge)
{
	if (bridge->subordinate) {
		pci_setup_bridge_regs(bridge->subordinate);
		pci_assign_bus(bridge->subordinate);
	}
}

void pci_assign_unassigned_resources(void)
{
	struct pci_bus *bus;

	list_for_each_entry(bus, &pci_root_buses, node)
		pci_assign_bus(bus);
}

int pci_enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd, old;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (!(mask & (1 << i)) || !r->flags)
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		if (!r->parent) {
			pr_err("pci %s: BAR %d: not assigned; can't enable device\n", pci_name(dev), i);
			return -EINVAL;
		}
		if (r->flags & IORESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	return 0;
}

// Keeps firmware's assignment: every BAR and window that has an address
// is claimed from its bus's window, bridges before the functions behind.
static int pci_claim_dev_resources(struct pci_dev *dev, void *)
{
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (!r->flags || r->parent || !r->start)
			continue;
		if (i >= PCI_BRIDGE_RESOURCES)
			pci_claim_bridge_resource(dev, i);
		else
			pci_claim_resource(dev, i);
	}
	return 0;
}

void pci_bus_claim_resources(struct pci_bus *bus) { pci_walk_bus(bus, pci_claim_dev_resources, nullptr); }
