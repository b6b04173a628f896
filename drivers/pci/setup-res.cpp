// One resource at a time: the enclosing window of a bus, claims of what
// firmware assigned, placing and growing a BAR in its bus, writing the BAR
// registers, releasing and resizing, and switching the decoders on.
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
		pci_info(dev, "can't claim BAR %d %pR: no address assigned\n", resource, res);
		return -EINVAL;
	}
	if (res->flags & IORESOURCE_ROM_SHADOW)
		return 0;
	struct resource *root = pci_find_parent_resource(dev, res);
	if (!root) {
		pci_info(dev, "can't claim BAR %d %pR: no compatible bridge window\n", resource, res);
		res->flags |= IORESOURCE_UNSET;
		return -EINVAL;
	}
	struct resource *conflict = resource_request_conflict(root, res);
	if (conflict) {
		pci_info(dev, "can't claim BAR %d %pR: address conflict with %s %pR\n", resource, res,
			 conflict->name ? conflict->name : "", conflict);
		res->flags |= IORESOURCE_UNSET;
		return -EBUSY;
	}
	return 0;
}

// A window the firmware set up beyond its parent's is cut to fit and
// written back before it is claimed again.
int pci_claim_bridge_resource(struct pci_dev *bridge, int i)
{
	if (i < PCI_BRIDGE_RESOURCES || i >= PCI_NUM_RESOURCES)
		return 0;
	if (!pci_claim_resource(bridge, i))
		return 0;
	if ((bridge->class_code >> 8) != PCI_CLASS_BRIDGE_PCI)
		return 0;
	if (!pci_bus_clip_resource(bridge, i))
		return -EINVAL;
	if (i > PCI_BRIDGE_PREF_MEM_WINDOW)
		return -EINVAL;
	write_bridge_window(bridge, i);
	if (pci_claim_resource(bridge, i))
		return -EINVAL;
	return 0;
}

/* BAR registers. */

static void write_bar_register(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];
	struct pci_bus_region region;
	u32 mask, val, check;
	int reg;

	if (dev->is_virtfn || !res->flags || (res->flags & (IORESOURCE_UNSET | IORESOURCE_PCI_FIXED)))
		return;
	pcibios_resource_to_bus(dev->bus, &region, res);
	val = (u32)region.start;
	if (resno == PCI_ROM_RESOURCE) {
		// An off ROM is written only where its register shares decoding.
		if (!(res->flags & IORESOURCE_ROM_ENABLE) && !dev->rom_bar_overlap)
			return;
		if (res->flags & IORESOURCE_ROM_ENABLE)
			val |= PCI_ROM_ADDRESS_ENABLE;
		mask = 0xfffff800;
		reg = dev->rom_base_reg;
	} else if (res->flags & IORESOURCE_IO) {
		val |= (u32)res->flags & 0x3;
		mask = 0xfffffffc;
		reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	} else {
		val |= (u32)res->flags & 0xf;
		mask = 0xfffffff0;
		reg = PCI_BASE_ADDRESS_0 + 4 * resno;
	}

	// A 64-bit BAR is written in two halves: no decoding in between.
	bool quiet = (res->flags & IORESOURCE_MEM_64) && !dev->mmio_always_on;
	u16 cmd = 0;
	if (quiet) {
		pci_read_config_word(dev, PCI_COMMAND, &cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd & ~PCI_COMMAND_MEMORY);
	}
	pci_write_config_dword(dev, reg, val);
	pci_read_config_dword(dev, reg, &check);
	if ((val ^ check) & mask)
		pci_err(dev, "BAR %d: error updating (%#010x != %#010x)\n", resno, val, check);
	if (res->flags & IORESOURCE_MEM_64) {
		// Addresses are 32 bits wide: the upper half is always 0.
		pci_write_config_dword(dev, reg + 4, 0);
		pci_read_config_dword(dev, reg + 4, &check);
		if (check)
			pci_err(dev, "BAR %d: error updating (high %#010x != %#010x)\n", resno, 0u, check);
	}
	if (quiet)
		pci_write_config_word(dev, PCI_COMMAND, cmd);
}

void update_resource_bar(struct pci_dev *dev, int resno)
{
	if (resno <= PCI_ROM_RESOURCE)
		write_bar_register(dev, resno);
}

void disable_bridge_windows(struct pci_dev *dev)
{
	pci_write_config_dword(dev, PCI_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000fff0);
	pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xffffffff);
}

/* Placement. */

// Windows of the same kind first; a 64-bit prefetchable range then any
// prefetchable window, and a prefetchable or 64-bit one any window at all.
static int alloc_resource_in_bus(struct pci_dev *dev, int resno, resource_size_t size, resource_size_t align)
{
	struct resource *res = &dev->resource[resno];
	struct pci_bus *bus = dev->bus;
	resource_size_t min = (res->flags & IORESOURCE_IO) ? PCIBIOS_MIN_IO : PCIBIOS_MIN_MEM;
	const unsigned long pref64 = IORESOURCE_PREFETCH | IORESOURCE_MEM_64;
	int ret;

	for (;;) {
		ret = pci_bus_alloc_resource(bus, res, size, align, min, pref64, pcibios_align_resource, dev);
		if (!ret)
			return 0;
		if ((res->flags & pref64) == pref64) {
			ret = pci_bus_alloc_resource(bus, res, size, align, min, IORESOURCE_PREFETCH,
						     pcibios_align_resource, dev);
			if (!ret)
				return 0;
		}
		if (res->flags & pref64) {
			ret = pci_bus_alloc_resource(bus, res, size, align, min, 0, pcibios_align_resource, dev);
			if (!ret)
				return 0;
		}
		// A subtractive-decode bridge passes on what its windows do not hold.
		if (!bus->self || !bus->self->transparent || !bus->parent)
			break;
		bus = bus->parent;
	}
	return ret;
}

int pci_assign_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];

	if (res->flags & IORESOURCE_PCI_FIXED)
		return 0;
	res->flags |= IORESOURCE_UNSET;
	resource_size_t align = pci_resource_alignment(dev, res);
	if (!align) {
		pci_info(dev, "BAR %d: can't assign %pR (bogus alignment)\n", resno, res);
		return -EINVAL;
	}
	if (alloc_resource_in_bus(dev, resno, resource_size(res), align)) {
		pci_info(dev, "BAR %d: no space for %pR\n", resno, res);
		pci_info(dev, "BAR %d: failed to assign %pR\n", resno, res);
		return -ENOMEM;
	}
	res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
	pci_info(dev, "BAR %d: assigned %pR\n", resno, res);
	update_resource_bar(dev, resno);
	return 0;
}

int expand_resource(struct pci_dev *dev, int resno, resource_size_t addsize, resource_size_t min_align)
{
	struct resource *res = &dev->resource[resno];

	if (res->flags & IORESOURCE_PCI_FIXED)
		return 0;
	unsigned long flags = res->flags;
	res->flags |= IORESOURCE_UNSET;
	if (!res->parent) {
		pci_info(dev, "BAR %d: can't reassign an unassigned resource %pR\n", resno, res);
		return -EINVAL;
	}
	int ret = alloc_resource_in_bus(dev, resno, resource_size(res) + addsize, min_align);
	if (ret) {
		res->flags = flags;
		pci_info(dev, "BAR %d: %pR (failed to expand by %#llx)\n", resno, res, (unsigned long long)addsize);
		return ret;
	}
	res->flags &= ~(IORESOURCE_UNSET | IORESOURCE_STARTALIGN);
	pci_info(dev, "BAR %d: reassigned %pR (expanded by %#llx)\n", resno, res, (unsigned long long)addsize);
	update_resource_bar(dev, resno);
	return 0;
}

void pci_release_resource(struct pci_dev *dev, int resno)
{
	struct resource *res = &dev->resource[resno];

	pci_info(dev, "BAR %d: releasing %pR\n", resno, res);
	if (!res->parent)
		return;
	release_resource(res);
	res->end = resource_size(res) - 1;
	res->start = 0;
	res->flags |= IORESOURCE_UNSET;
}

static resource_size_t rebar_bytes(int size) { return (resource_size_t)(1ull << (size + 20)); }

int pci_resize_resource(struct pci_dev *dev, int resno, int size)
{
	struct resource *res = &dev->resource[resno];
	struct pci_host_bridge *host = pci_find_host_bridge(dev->bus);
	u16 cmd;

	// The firmware's layout is kept as it is.
	if (host && host->preserve_config)
		return -ENOTSUPP;
	if (!(res->flags & IORESOURCE_UNSET))
		return -EBUSY;
	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	if (cmd & PCI_COMMAND_MEMORY)
		return -EBUSY;
	u32 sizes = pci_rebar_get_possible_sizes(dev, resno);
	if (!sizes)
		return -ENOTSUPP;
	if (size < 0 || size > 31 || !(sizes & (1u << size)))
		return -EINVAL;
	int old = pci_rebar_current_size(dev, resno);
	if (old < 0)
		return old;
	int ret = pci_rebar_write_size(dev, resno, size);
	if (ret)
		return ret;
	res->end = res->start + rebar_bytes(size) - 1;
	if (dev->bus->self) {
		ret = reassign_bridge_windows(dev->bus->self, res->flags & PCI_RES_TYPE_MASK);
		if (ret) {
			pci_rebar_write_size(dev, resno, old);
			res->end = res->start + rebar_bytes(old) - 1;
			return ret;
		}
	}
	return 0;
}

int enable_resources(struct pci_dev *dev, int mask)
{
	u16 cmd, old;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	old = cmd;
	for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
		struct resource *r = &dev->resource[i];
		if (!(mask & (1 << i)) || !(r->flags & (IORESOURCE_IO | IORESOURCE_MEM)))
			continue;
		if (i == PCI_ROM_RESOURCE && !(r->flags & IORESOURCE_ROM_ENABLE))
			continue;
		if (r->flags & IORESOURCE_UNSET) {
			pci_err(dev, "can't enable device: BAR %d %pR not assigned\n", i, r);
			return -EINVAL;
		}
		if (!r->parent) {
			pci_err(dev, "can't enable device: BAR %d %pR not claimed\n", i, r);
			return -EINVAL;
		}
		if (r->flags & IORESOURCE_IO)
			cmd |= PCI_COMMAND_IO;
		if (r->flags & IORESOURCE_MEM)
			cmd |= PCI_COMMAND_MEMORY;
	}
	if (cmd != old) {
		pci_info(dev, "enabling device (%04x -> %04x)\n", old, cmd);
		pci_write_config_word(dev, PCI_COMMAND, cmd);
	}
	return 0;
}
