// Finding functions and buses: by slot, by ids, by class and by bus
// number. Every function found carries a new reference; the iterating
// searches drop the one on the function they start after, so a loop from
// null visits each function once.
#include "pci.h"

#include <zelvo/rwsem.h>

// Looks up devices and buses. The searches by vendor, device, subsystem or class each build one id
// and hand it to a shared helper, which walks the devices on pci_bus_type from a given start. The
// search by slot walks a single bus's list under pci_bus_sem and takes its reference before the
// lock is dropped. Bus searches go from root bus to root bus and down through the children, and
// take no reference on the bus they return.
struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	struct pci_dev *dev, *found = nullptr;

	down_read(&pci_bus_sem);
	list_for_each_entry(dev, &bus->devices, bus_list) {
		if (dev->devfn == devfn) {
			found = pci_dev_get(dev);
			break;
		}
	}
	up_read(&pci_bus_sem);
	return found;
}

static int match_pci_dev_by_id(struct device *dev, const void *data)
{
	const struct pci_device_id *id = (const struct pci_device_id *)data;
	struct pci_dev *pdev = to_pci_dev(dev);

	// One entry and its end: the matching rule of id tables.
	const struct pci_device_id table[2] = {*id, {}};
	return pci_match_id(table, pdev) != nullptr;
}

static struct pci_dev *pci_get_dev_by_id(const struct pci_device_id *id, struct pci_dev *from)
{
	struct device *dev = bus_find_device(&pci_bus_type, from ? &from->dev : nullptr, id, match_pci_dev_by_id);

	// The reference on from is dropped only after the search, which starts from its place in the
	// list.
	pci_dev_put(from);
	return dev ? to_pci_dev(dev) : nullptr;
}

struct pci_dev *pci_get_subsys(unsigned int vendor, unsigned int device, unsigned int ss_vendor,
			       unsigned int ss_device, struct pci_dev *from)
{
	const struct pci_device_id id = {vendor, device, ss_vendor, ss_device, 0, 0, 0, 0};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	return pci_get_subsys(vendor, device, PCI_ANY_ID, PCI_ANY_ID, from);
}

// The class mask is all ones, so class_code must match in full, programming interface byte
// included.
struct pci_dev *pci_get_class(unsigned int class_code, struct pci_dev *from)
{
	const struct pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, class_code, PCI_ANY_ID, 0, 0};

	return pci_get_dev_by_id(&id, from);
}

// Only the top class byte counts: 0x03 becomes 0x030000 under the mask 0xff0000, so a function of
// class 0x030200 matches as well.
struct pci_dev *pci_get_base_class(unsigned int base_class, struct pci_dev *from)
{
	const struct pci_device_id id = {PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, base_class << 16, 0xff0000, 0, 0};

	return pci_get_dev_by_id(&id, from);
}

struct pci_dev *pci_get_domain_bus_and_slot(int domain, unsigned int bus, unsigned int devfn)
{
	struct pci_dev *dev = nullptr;

	while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)) != nullptr) {
		// Returning here hands the reference to the caller; for a function that does not match,
		// the next pci_get_device call drops it.
		if (pci_domain_nr(dev->bus) == domain && dev->bus->number == bus && dev->devfn == devfn)
			return dev;
	}
	return nullptr;
}

int pci_dev_present(const struct pci_device_id *ids)
{
	for (; ids->vendor || ids->subvendor || ids->class_mask; ids++) {
		struct pci_dev *found = pci_get_dev_by_id(ids, nullptr);
		if (found) {
			pci_dev_put(found);
			return 1;
		}
	}
	return 0;
}

static struct pci_bus *pci_do_find_bus(struct pci_bus *bus, int busnr)
{
	struct pci_bus *child;

	if (bus->number == busnr)
		return bus;
	list_for_each_entry(child, &bus->children, node) {
		struct pci_bus *found = pci_do_find_bus(child, busnr);
		if (found)
			return found;
	}
	return nullptr;
}

struct pci_bus *pci_find_bus(int domain, int busnr)
{
	struct pci_bus *bus = nullptr;

	// This loop sees root buses only, and the recursion covers what lies below them. The semaphore
	// is taken inside the loop because pci_find_next_bus takes it too.
	while ((bus = pci_find_next_bus(bus)) != nullptr) {
		if (pci_domain_nr(bus) != domain)
			continue;
		down_read(&pci_bus_sem);
		struct pci_bus *found = pci_do_find_bus(bus, busnr);
		up_read(&pci_bus_sem);
		if (found)
			return found;
	}
	return nullptr;
}

struct pci_bus *pci_find_next_bus(const struct pci_bus *from)
{
	struct list_head *n;
	struct pci_bus *b = nullptr;

	down_read(&pci_bus_sem);
	n = from ? from->node.next : pci_root_buses.next;
	if (n != &pci_root_buses)
		b = list_entry(n, struct pci_bus, node);
	up_read(&pci_bus_sem);
	return b;
}
