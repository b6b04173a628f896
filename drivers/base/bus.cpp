/*
 * Buses: each registered bus keeps its devices and drivers on two lists,
 * and a device or driver joining the bus is matched against the other
 * list. The least form so far: no /sys/bus tree, no bus notifier events.
 */
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>

#include "base.h"

struct subsys_private {
	const struct bus_type *bus;
	struct list_head node;
	struct list_head devices;
	struct list_head drivers;
};

static LIST_HEAD(bus_list);
// One lock for every bus's lists; probes never run under it.
static DEFINE_MUTEX(bus_lists_mutex);

static struct subsys_private *bus_to_subsys(const struct bus_type *bus)
{
	struct subsys_private *sp;

	list_for_each_entry(sp, &bus_list, node)
		if (sp->bus == bus)
			return sp;
	return nullptr;
}

int bus_register(const struct bus_type *bus)
{
	struct subsys_private *sp = (struct subsys_private *)kzalloc(sizeof(*sp), GFP_KERNEL);

	if (!sp)
		return -ENOMEM;
	sp->bus = bus;
	INIT_LIST_HEAD(&sp->devices);
	INIT_LIST_HEAD(&sp->drivers);
	mutex_lock(&bus_lists_mutex);
	if (bus_to_subsys(bus)) {
		mutex_unlock(&bus_lists_mutex);
		kfree(sp);
		return -EEXIST;
	}
	list_add_tail(&sp->node, &bus_list);
	mutex_unlock(&bus_lists_mutex);
	return 0;
}

// Devices and drivers still on the bus are left where they are: their
// owners unregister them first.
void bus_unregister(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp)
		list_del(&sp->node);
	mutex_unlock(&bus_lists_mutex);
	if (sp && (!list_empty(&sp->devices) || !list_empty(&sp->drivers)))
		pr_warn("bus %s: unregistered with members left\n", bus->name);
	kfree(sp);
}

int bus_add_device(struct device *dev)
{
	if (!dev->bus)
		return 0;
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(dev->bus);

	if (sp)
		list_add_tail(&dev->p->bus_node, &sp->devices);
	mutex_unlock(&bus_lists_mutex);
	return sp ? 0 : -EINVAL;
}

void bus_remove_device(struct device *dev)
{
	mutex_lock(&bus_lists_mutex);
	if (dev->p)
		list_del_init(&dev->p->bus_node);
	mutex_unlock(&bus_lists_mutex);
}

int bus_add_driver(struct device_driver *drv)
{
	struct driver_private *priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return -ENOMEM;
	priv->driver = drv;
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(drv->bus);

	if (sp) {
		drv->p = priv;
		list_add_tail(&priv->bus_node, &sp->drivers);
	}
	mutex_unlock(&bus_lists_mutex);
	if (!sp) {
		kfree(priv);
		return -EINVAL;
	}
	return 0;
}

void bus_remove_driver(struct device_driver *drv)
{
	mutex_lock(&bus_lists_mutex);
	struct driver_private *priv = drv->p;

	if (priv)
		list_del(&priv->bus_node);
	drv->p = nullptr;
	mutex_unlock(&bus_lists_mutex);
	kfree(priv);
}

struct device **bus_devices(const struct bus_type *bus, unsigned int *count)
{
	struct device_private_part *p;
	struct device **devs = nullptr;
	unsigned int n = 0;

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp) {
		list_for_each_entry(p, &sp->devices, bus_node)
			n++;
		devs = n ? (struct device **)kcalloc(n, sizeof(*devs), GFP_KERNEL) : nullptr;
		n = 0;
		if (devs)
			list_for_each_entry(p, &sp->devices, bus_node)
				devs[n++] = get_device(p->device);
	}
	mutex_unlock(&bus_lists_mutex);
	*count = n;
	return devs;
}

struct device_driver **bus_drivers(const struct bus_type *bus, unsigned int *count)
{
	struct driver_private *priv;
	struct device_driver **drvs = nullptr;
	unsigned int n = 0;

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp) {
		list_for_each_entry(priv, &sp->drivers, bus_node)
			n++;
		drvs = n ? (struct device_driver **)kcalloc(n, sizeof(*drvs), GFP_KERNEL) : nullptr;
		n = 0;
		if (drvs)
			list_for_each_entry(priv, &sp->drivers, bus_node)
				drvs[n++] = priv->driver;
	}
	mutex_unlock(&bus_lists_mutex);
	*count = drvs ? n : 0;
	return drvs;
}
