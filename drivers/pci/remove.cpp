// Taking functions and buses away: stopping detaches drivers and the
// views of a function, removing then deletes the records, children before
// their parents. Callers hold the rescan/remove lock.
#include "pci.h"

#include <zelvo/rwsem.h>

// Recursion stops the whole subtree before the bridge itself. The records stay on their lists, so
// pci_remove_bus_device can walk the same tree afterwards.
static void pci_stop_bus_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	// Functions below a bridge go before it, the last added first.
	if (bus)
		list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
			pci_stop_bus_device(child);
	pci_pme_active(dev, false);
	// Clearing the added flag below makes a repeated stop harmless: the driver, proc entry and
	// resource files are not taken down twice.
	if (pci_dev_is_added(dev)) {
		device_release_driver(&dev->dev);
		detach_proc_device(dev);
		remove_dev_resource_files(dev);
		pci_dev_assign_added(dev, false);
	}
}

static void pci_destroy_dev(struct pci_dev *dev)
{
	device_del(&dev->dev);
	down_write(&pci_bus_sem);
	// Unlinked under the write side of pci_bus_sem, so that readers such as pci_wait_secondary_bus
	// do not meet a half-removed entry.
	list_del_init(&dev->bus_list);
	up_write(&pci_bus_sem);
	aspm_exit_link_state(dev);
	pci_bridge_d3_refresh(dev);
	for (int i = 0; i < PCI_NUM_RESOURCES; i++)
		if (dev->resource[i].parent)
			release_resource(&dev->resource[i]);
	// This put may free dev, so it comes after the last step that reads it.
	put_device(&dev->dev);
}

static void pci_remove_bus_device(struct pci_dev *dev)
{
	struct pci_bus *bus = dev->subordinate;
	struct pci_dev *child, *tmp;

	if (bus) {
		// The safe iterator fetches the next entry ahead, because the recursive call unlinks child
		// and may free it.
		list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
			pci_remove_bus_device(child);
		pci_remove_bus(bus);
		dev->subordinate = nullptr;
	}
	if (pci_device_in_model(&dev->dev))
		pci_destroy_dev(dev);
}

void pci_remove_bus(struct pci_bus *bus)
{
	detach_proc_bus(bus);
	down_write(&pci_bus_sem);
	list_del(&bus->node);
	pci_bus_release_busn_res(bus);
	up_write(&pci_bus_sem);
	remove_bus_legacy_files(bus);
	if (bus->ops && bus->ops->remove_bus)
		bus->ops->remove_bus(bus);
	pcibios_remove_bus(bus);
	// A bus registered with the device model needs device_del as well as the final put, and
	// device_unregister does both; otherwise just the reference is dropped.
	if (pci_device_in_model(&bus->dev))
		device_unregister(&bus->dev);
	else
		put_device(&bus->dev);
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	pci_stop_bus_device(dev);
	pci_remove_bus_device(dev);
}

void pci_stop_and_remove_bus_device_locked(struct pci_dev *dev)
{
	pci_lock_rescan_remove();
	pci_stop_and_remove_bus_device(dev);
	pci_unlock_rescan_remove();
}

void pci_stop_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;
	host_bridge = to_pci_host_bridge(bus->bridge);
	list_for_each_entry_safe_reverse(child, tmp, &bus->devices, bus_list)
		pci_stop_bus_device(child);
	// The bridge's driver goes after the functions below it, which may still need it while they
	// stop.
	device_release_driver(&host_bridge->dev);
}

void pci_remove_root_bus(struct pci_bus *bus)
{
	struct pci_dev *child, *tmp;
	struct pci_host_bridge *host_bridge;

	if (!pci_is_root_bus(bus))
		return;
	host_bridge = to_pci_host_bridge(bus->bridge);
	// The bus holds the bridge; keep it until the bridge's device is gone too.
	get_device(&host_bridge->dev);
	list_for_each_entry_safe(child, tmp, &bus->devices, bus_list)
		pci_remove_bus_device(child);
	pci_remove_bus(bus);
	host_bridge->bus = nullptr;
	if (pci_device_in_model(&host_bridge->dev))
		device_del(&host_bridge->dev);
	put_device(&host_bridge->dev);
}
