// Host bridges: finding a bus's host bridge, and converting between CPU
// and bus addresses through the offsets of the host bridge's windows.
#include "pci.h"

// Climbs from a bus to its root bus, takes the host bridge from there, and uses that bridge's
// window list to translate addresses. A window's offset is its CPU address minus its bus address,
// so one direction subtracts it and the other adds it. An address that no window covers keeps an
// offset of 0 and passes through unchanged.
static struct pci_bus *find_pci_root_bus(struct pci_bus *bus)
{
	while (bus->parent)
		bus = bus->parent;
	return bus;
}

struct pci_host_bridge *pci_find_host_bridge(struct pci_bus *bus)
{
	return container_of(find_pci_root_bus(bus)->bridge, struct pci_host_bridge, dev);
}

struct device *pci_get_host_bridge_device(struct pci_dev *dev)
{
	// Takes a reference, which the caller gives back through pci_put_host_bridge_device.
	return get_device(find_pci_root_bus(dev->bus)->bridge);
}

void pci_put_host_bridge_device(struct device *dev) { put_device(dev); }

static bool pci_window_type_matches(const struct resource *window, const struct resource *res)
{
	return !((window->flags ^ res->flags) & IORESOURCE_TYPE_BITS);
}

void pcibios_resource_to_bus(struct pci_bus *bus, struct pci_bus_region *region, struct resource *res)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (resource_contains(window->res, res)) {
			offset = window->offset;
			break;
		}
	}
	region->start = res->start - offset;
	region->end = res->end - offset;
}

void pcibios_bus_to_resource(struct pci_bus *bus, struct resource *res, struct pci_bus_region *region)
{
	struct pci_host_bridge *bridge = pci_find_host_bridge(bus);
	struct resource_entry *window;
	resource_size_t offset = 0;

	list_for_each_entry(window, &bridge->windows, node) {
		if (!pci_window_type_matches(window->res, res))
			continue;
		// A window at CPU 0xc0000000 with offset 0x40000000 starts at bus 0x80000000, so bus
		// address 0x80001000 becomes CPU 0xc0001000.
		u64 bus_start = window->res->start - window->offset;
		u64 bus_end = window->res->end - window->offset;
		if (region->start >= bus_start && region->end <= bus_end) {
			offset = window->offset;
			break;
		}
	}
	res->start = (resource_size_t)(region->start + offset);
	res->end = (resource_size_t)(region->end + offset);
}
