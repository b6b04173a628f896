// Binding devices to drivers.
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "base.h"

// The drivers "driver_async_probe=" names for asynchronous probing.
const char *driver_async_probe_text;

static int driver_async_probe_text_setup(char *str)
{
	driver_async_probe_text = str;
	return 1;
}
boot_switch(driver_async_probe, driver_async_probe_text_setup);

// "deferred_probe_timeout=": seconds before deferred probes give up.
int driver_deferred_probe_timeout;

static int deferred_probe_timeout_setup(char *str)
{
	int timeout;
	if (!kstrtoint(str, 10, &timeout))
		driver_deferred_probe_timeout = timeout;
	return 1;
}
boot_switch(deferred_probe_timeout, deferred_probe_timeout_setup);

/* Binding devices of registered buses to their drivers. */

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	const struct bus_type *bus = dev->bus;
	int ret;

	if (dev->driver)
		return 0;
	ret = bus->match ? bus->match(dev, drv) : 1;
	if (ret <= 0)
		return ret;
	dev->driver = drv;
	if (bus->probe)
		ret = bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret) {
		dev->driver = nullptr;
		devres_release_all(dev);
		dev->driver_data = nullptr;
		if (ret != -EPROBE_DEFER && ret != -ENODEV && ret != -ENXIO)
			pr_warn("%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
		return ret;
	}
	return 1;
}

int device_attach(struct device *dev)
{
	unsigned int count;
	int bound = 0;

	if (!dev->bus || dev->driver)
		return dev->driver ? 1 : 0;
	struct device_driver **drvs = bus_drivers(dev->bus, &count);

	for (unsigned int i = 0; i < count && !bound; i++)
		bound = driver_probe_device(drvs[i], dev) > 0;
	kfree(drvs);
	return bound;
}

void device_release_driver(struct device *dev)
{
	struct device_driver *drv = dev->driver;

	if (!drv)
		return;
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_all(dev);
	dev->driver = nullptr;
	dev->driver_data = nullptr;
}

/* ---- Waiting for probing ---- */

// Drivers probe synchronously as they and their devices register, so no
// probe started earlier is still running when anyone asks.
bool driver_probe_done(void) { return true; }

void wait_for_device_probe(void) {}
