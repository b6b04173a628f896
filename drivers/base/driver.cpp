// Driver registration on a bus: the driver is listed and tried on every
// device of the bus that no driver has taken yet.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/pfn.h>

#include "base.h"

int driver_register(struct device_driver *drv)
{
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
	ret = sysfs_create_groups(&drv->p->kobj, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	deferred_probe_extend_timeout();
	if (bus_autoprobe(drv->bus))
		driver_attach(drv);
	ret = module_link_driver(drv->owner, drv);
	if (ret) {
		pr_err("%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
		driver_detach_all(drv);
		sysfs_remove_groups(&drv->p->kobj, drv->groups);
		bus_remove_driver(drv);
		return ret;
	}
	return 0;
}

void driver_unregister(struct device_driver *drv)
{
	if (!drv->p) {
		pr_warn("Unexpected driver unregister!\n");
		return;
	}
	sysfs_remove_groups(&drv->p->kobj, drv->groups);
	driver_detach_all(drv);
	module_unlink_driver(drv);
	bus_remove_driver(drv);
}

int driver_set_override(struct device *dev, const char **override, const char *s, size_t len)
{
	const char *new_text, *old;
	char *cp;

	if (!override || !s)
		return -EINVAL;
	// Bounded like a sysfs write, whose page holds at most PAGE_SIZE - 1 bytes.
	if (len >= (PAGE_SIZE - 1))
		return -EINVAL;
	len = strnlen(s, len);
	if (!len) {
		device_lock(dev);
		old = *override;
		*override = nullptr;
		device_unlock(dev);
		kfree(old);
		return 0;
	}
	new_text = kstrndup(s, len, GFP_KERNEL);
	if (!new_text)
		return -ENOMEM;
	cp = strchr((char *)new_text, '\n');
	if (cp)
		*cp = '\0';
	device_lock(dev);
	old = *override;
	if (cp != new_text) {
		*override = new_text;
	} else {
		kfree(new_text);
		*override = nullptr;
	}
	device_unlock(dev);
	kfree(old);
	return 0;
}
