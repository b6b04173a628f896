// Driver registration on a bus: the driver is listed and tried on every
// device of the bus that no driver has taken yet.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

#include "base.h"

int driver_register(struct device_driver *drv)
{
	unsigned int count;
	int ret;

	if (!drv->bus)
		return -EINVAL;
	ret = bus_add_driver(drv);
	if (ret)
		return ret;
	struct device **devs = bus_devices(drv->bus, &count);

	for (unsigned int i = 0; i < count; i++) {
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

	devs = bus_devices(drv->bus, &count);
	for (unsigned int i = 0; i < count; i++) {
		if (devs[i]->driver == drv)
			device_release_driver(devs[i]);
		put_device(devs[i]);
	}
	kfree(devs);
	bus_remove_driver(drv);
}
