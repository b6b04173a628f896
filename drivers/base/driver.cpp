// Driver registration on a bus: the driver is listed and tried on every
// device of the bus that no driver has taken yet. Also the walks over a
// driver's bound devices and the files of its sysfs directory.
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/pfn.h>
#include <zelvo/sysfs.h>
#include <zelvo/klist.h>

#include "base.h"

// Brings a driver onto its bus and takes it off again, with helpers around both. Registration
// lists the driver, adds its attribute groups, tries it on devices and links it to its module; a
// failed step takes back the earlier ones. Everything after listing works through drv->p: its kobj
// carries the sysfs files and its device_klist holds the bound devices that the two walks follow.
// The walks and file helpers test drv->p first, but the group helpers use it directly and need a
// listed driver.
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
	ret = driver_add_groups(drv, drv->groups);
	if (ret) {
		bus_remove_driver(drv);
		return ret;
	}
	deferred_probe_extend_timeout();
	if (bus_autoprobe(drv->bus))
		driver_attach(drv);
	ret = module_link_driver(drv->owner, drv);
	// Devices may already be bound by now, so a failure here detaches them before the groups and
	// the bus entry go.
	if (ret) {
		pr_err("%s: failed to create module links for %s\n", "bus_add_driver", drv->name);
		driver_detach_all(drv);
		driver_del_groups(drv, drv->groups);
		bus_remove_driver(drv);
		return ret;
	}
	return 0;
}

// A null drv->p is taken as not registered, and nothing is undone. Otherwise the bus entry goes
// last, because the steps before it still use the driver's registration.
void driver_unregister(struct device_driver *drv)
{
	if (!drv->p) {
		pr_warn("Unexpected driver unregister!\n");
		return;
	}
	driver_del_groups(drv, drv->groups);
	driver_detach_all(drv);
	module_unlink_driver(drv);
	bus_remove_driver(drv);
}

// Replaces the string in *override, which must be null or come from kmalloc since it is freed
// here. Input "abc\n" with len 4 stores "abc"; an empty string or a lone "\n" clears the override.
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
	// The copy was made before locking, so the lock covers just the pointer swap. The old string
	// is freed after the swap, so code reading *override under this lock does not meet freed
	// memory.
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

/* ---- The driver's bound devices and its directory's files ---- */

static struct device *next_bound_device(struct klist_iter *it)
{
	struct klist_node *n = klist_next(it);

	return n ? container_of(n, struct device_private_part, driver_node)->device : nullptr;
}

// Calls fn on the devices after start, or from the head when start is null or has no private part.
// The first non-zero result ends the walk and is returned.
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data))
{
	struct klist_iter it;
	struct device *dev;
	int error = 0;

	if (!drv || !drv->p)
		return -EINVAL;
	klist_iter_init_node(&drv->p->device_klist, &it, start && start->p ? &start->p->driver_node : nullptr);
	while (!error && (dev = next_bound_device(&it)))
		error = fn(dev, data);
	klist_iter_exit(&it);
	return error;
}

struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data))
{
	struct klist_iter it;
	struct device *dev;

	if (!drv || !drv->p)
		return nullptr;
	klist_iter_init_node(&drv->p->device_klist, &it, start && start->p ? &start->p->driver_node : nullptr);
	while ((dev = next_bound_device(&it)))
		if (match(dev, data)) {
			// Taken while the iterator still holds the node; the caller must drop this reference
			// with put_device.
			get_device(dev);
			break;
		}
	klist_iter_exit(&it);
	return dev;
}

int driver_create_file(struct device_driver *drv, const struct attribute *attr)
{
	if (!drv || !drv->p)
		return -EINVAL;
	return sysfs_create_file(&drv->p->kobj, attr);
}

void driver_remove_file(struct device_driver *drv, const struct attribute *attr)
{
	if (drv && drv->p)
		sysfs_remove_file(&drv->p->kobj, attr);
}

int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	return sysfs_create_groups(&drv->p->kobj, groups);
}

void driver_del_groups(struct device_driver *drv, const struct attribute_group **groups)
{
	sysfs_remove_groups(&drv->p->kobj, groups);
}
