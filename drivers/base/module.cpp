// Links between a driver and its module: /sys/bus/<bus>/drivers/<driver>/module
// and, back, /sys/module/<module>/drivers/<bus>:<driver>.
#include <zelvo/device.h>
#include <zelvo/module.h>
#include <zelvo/mutex.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/sysfs.h>

#include "base.h"

// Guards the making of each module's "drivers" directory.
static DEFINE_MUTEX(drivers_dir_lock);

static char *driver_link_name(const struct device_driver *drv)
{
	return kasprintf(GFP_KERNEL, "%s:%s", drv->bus->name, drv->name);
}

static struct module_kobject *driver_module_kobject(struct device_driver *drv)
{
	if (drv->owner)
		return &drv->owner->mkobj;
	return drv->p ? drv->p->module_kobj : nullptr;
}

int module_link_driver(struct module *mod, struct device_driver *drv)
{
	struct module_kobject *mk;
	char *name;
	int ret;

	if (!drv || !drv->p || !drv->p->kobj.state_in_sysfs)
		return 0;
	if (mod) {
		mk = &mod->mkobj;
	} else {
		if (!drv->mod_name)
			return 0;
		mk = module_builtin_kobject(drv->mod_name);
		if (!mk)
			return 0;
		// The directory lives as long as /sys/module does; the lookup's reference goes.
		drv->p->module_kobj = mk;
		kobject_put(&mk->kobj);
	}
	if (!mk->kobj.state_in_sysfs)
		return 0;
	ret = sysfs_create_link(&drv->p->kobj, &mk->kobj, "module");
	if (ret)
		return ret;
	name = driver_link_name(drv);
	if (!name) {
		sysfs_remove_link(&drv->p->kobj, "module");
		return -ENOMEM;
	}
	mutex_lock(&drivers_dir_lock);
	if (!mk->drivers_dir)
		mk->drivers_dir = kobject_create_and_add("drivers", &mk->kobj);
	mutex_unlock(&drivers_dir_lock);
	if (!mk->drivers_dir) {
		ret = -EINVAL;
	} else {
		ret = sysfs_create_link(mk->drivers_dir, &drv->p->kobj, name);
		if (ret)
			sysfs_remove_link(mk->drivers_dir, name);
	}
	if (ret)
		sysfs_remove_link(&drv->p->kobj, "module");
	kfree(name);
	return ret;
}

void module_unlink_driver(struct device_driver *drv)
{
	struct module_kobject *mk;
	char *name;

	if (!drv || !drv->p || !drv->p->kobj.state_in_sysfs)
		return;
	sysfs_remove_link(&drv->p->kobj, "module");
	mk = driver_module_kobject(drv);
	if (!mk || !mk->drivers_dir)
		return;
	name = driver_link_name(drv);
	if (name) {
		sysfs_remove_link(mk->drivers_dir, name);
		kfree(name);
	}
}
