// Driver registration on a bus: the driver is listed and tried on every
// device of the bus that no driver has taken yet.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>

#include "base.h"

int driver_register(struct device_driver *drv)
{
	unsigned int count;
	int ret;

	if (!drv->bus)
		return -EINVAL;
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		pr_warn("Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver_find(drv->name, drv->bus)) {
		pr_err("Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	ret = bus_add_driver(drv);
	if (ret)
		return ret;
	if (!bus_autoprobe(drv->bus))
		return 0;
	struct device **devs = bus_devices(drv->bus, &count);

	for (unsigned int i = 0; i < count; i++) {
		// A match that cannot decide yet skips only that device.
		if (!devs[i]->driver)
			driver_probe_device(drv, devs[i]);
		put_device(devs[i]);
	}
	kfree(devs);
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	unsigned int count;
	struct device **devs;

	// Last bound first: later devices may hang on earlier ones.
	devs = bus_devices(drv->bus, &count);
	for (unsigned int i = count; i-- > 0;) {
		if (devs[i]->driver == drv)
			device_release_driver(devs[i]);
		put_device(devs[i]);
	}
	kfree(devs);
	bus_remove_driver(drv);
}
