// Windows: the lists host bridges hand over their address windows in,
// the windows each bus forwards (its four bridge windows, then a list),
// allocation of space from them, and clipping of a resource to them.
#include "pci.h"

#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

// Appends, so windows stay in the order in which they were added. The offset is what is subtracted
// from a CPU address to get the bus address; 0 means that both are the same. If memory runs out,
// the window is logged and left off the list, and the caller gets no error.
void pci_add_resource_offset(struct list_head *resources, struct resource *res, resource_size_t offset)
{
	struct resource_entry *entry = resource_list_create_entry(res, 0);

	if (!entry) {
		pr_err("PCI: can't add host bridge window %pR\n", res);
		return;
	}
	entry->offset = offset;
	list_add_tail(&entry->node, resources);
}

void pci_add_resource(struct list_head *resources, struct resource *res)
{
	pci_add_resource_offset(resources, res, 0);
}

void pci_free_resource_list(struct list_head *resources) { resource_list_free(resources); }

int devm_request_pci_bus_resources(struct device *dev, struct list_head *resources)
{
	struct resource_entry *win;

	list_for_each_entry(win, resources, node) {
		struct resource *parent, *res = win->res;
		switch (resource_type(res)) {
		case IORESOURCE_IO:
			parent = &ioport_resource;
			break;
		case IORESOURCE_MEM:
			parent = &iomem_resource;
			break;
		// Other types, such as bus number ranges, have no tree to be claimed in here.
		default:
			continue;
		}
		int err = devm_request_resource(dev, parent, res);
		// Windows claimed before the failure are not released here; as managed resources they go
		// when the device lets go of its own.
		if (err)
			return err;
	}
	return 0;
}

// The list keeps a pointer to the resource, not a copy, so the resource must stay valid until
// pci_bus_remove_resources has run.
void pci_bus_add_resource(struct pci_bus *bus, struct resource *res, unsigned int flags)
{
	struct pci_bus_resource *bus_res = (struct pci_bus_resource *)kzalloc(sizeof(*bus_res), GFP_KERNEL);

	if (!bus_res) {
		dev_err(&bus->dev, "can't add %pR resource\n", res);
		return;
	}
	bus_res->res = res;
	bus_res->flags = flags;
	list_add_tail(&bus_res->list, &bus->resources);
}

struct resource *pci_bus_resource_n(const struct pci_bus *bus, int n)
{
	struct pci_bus_resource *bus_res;

	if (n < PCI_BUS_NUM_RESOURCES)
		return bus->resource[n];
	// Indexes past the fixed windows go on into the list: with four of them, n = 5 becomes 1 and
	// picks the second entry. A null result means an empty fixed slot or an index past the end.
	n -= PCI_BUS_NUM_RESOURCES;
	list_for_each_entry(bus_res, &bus->resources, list) {
		if (n-- == 0)
			return bus_res->res;
	}
	return nullptr;
}

void pci_bus_remove_resources(struct pci_bus *bus)
{
	struct pci_bus_resource *bus_res, *tmp;

	for (int i = 0; i < PCI_BUS_NUM_RESOURCES; i++)
		bus->resource[i] = nullptr;
	// Each entry is freed during the walk, hence the safe iterator. Only the list entries are
	// freed, not the resources they point to.
	list_for_each_entry_safe(bus_res, tmp, &bus->resources, list) {
		list_del(&bus_res->list);
		kfree(bus_res);
	}
}

// The part of a window that is reachable from the bus: the window taken
// to bus addresses and back; an inverted result is empty.
static bool pci_bus_window_span(struct pci_bus *bus, struct resource *r, resource_size_t *start,
				resource_size_t *end)
{
	struct pci_bus_region region;
	struct resource back = {};

	pcibios_resource_to_bus(bus, &region, r);
	back.flags = r->flags;
	pcibios_bus_to_resource(bus, &back, &region);
	if (back.start > back.end)
		return false;
	*start = back.start;
	*end = back.end;
	return true;
}

int pci_bus_alloc_resource(struct pci_bus *bus, struct resource *res, resource_size_t size, resource_size_t align,
			   resource_size_t min, unsigned long type_mask, resource_alignf alignf, void *alignf_data)
{
	struct resource *r;
	int i;

	type_mask |= IORESOURCE_TYPE_BITS;
	pci_bus_for_each_resource(bus, r, i) {
		resource_size_t start, end;
		if (!r)
			continue;
		// The XOR leaves the bits that differ. The type bits are always in the mask, so a memory
		// resource never lands in an I/O window; callers can add further bits that must agree.
		if ((res->flags ^ r->flags) & type_mask)
			continue;
		// A plain range never goes into a prefetchable window.
		if ((r->flags & IORESOURCE_PREFETCH) && !(res->flags & IORESOURCE_PREFETCH))
			continue;
		if (!pci_bus_window_span(bus, r, &start, &end))
			continue;
		// The minimum applies only to a window that begins at 0, to keep clear of its lowest
		// addresses.
		if (!r->start)
			start = min;
		if (start > end || size > end - start + 1)
			continue;
		// A window without room is no failure yet: the next one is tried, and the first that fits
		// wins.
		if (!allocate_resource(r, res, size, start, end, align, alignf, alignf_data))
			return 0;
	}
	return -ENOMEM;
}

// Cuts a resource down to the first window of its type that overlaps it: 0x1800-0x27ff against a
// window of 0x1000-0x1fff becomes 0x1800-0x1fff. True means that the resource was changed; false
// means that it already fitted or that no window overlaps it.
bool pci_bus_clip_resource(struct pci_dev *dev, int idx)
{
	struct pci_bus *bus = dev->bus;
	struct resource *res = &dev->resource[idx];
	struct resource orig_res = *res;
	struct resource *r;
	int i;

	pci_bus_for_each_resource(bus, r, i) {
		if (!r || resource_type(res) != resource_type(r))
			continue;
		resource_size_t start = max(r->start, res->start), end = min(r->end, res->end);
		if (start > end)
			continue;
		if (res->start == start && res->end == end)
			return false;
		res->start = start;
		res->end = end;
		res->flags &= ~IORESOURCE_UNSET;
		pci_info(dev, "%pR clipped to %pR\n", &orig_res, res);
		return true;
	}
	return false;
}
