// Device-tagged kernel messages: "<driver> <device>: <text>" at the
// message's level, so that a line names the device it is about.
#include <zelvo/device.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fwnode.h>
#include <zelvo/slab.h>

#include "base.h"

const char *dev_driver_string(const struct device *dev)
{
	const struct device_driver *drv = READ_ONCE(dev->driver);

	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	return "";
}

static void dev_printk_emit(int level, const char *fmt, ...)
{
	va_list args;

	va_start(args, fmt);
	vprintk_emit(0, level, nullptr, fmt, args);
	va_end(args);
}

static void __dev_printk(int level, const struct device *dev, struct va_format *vaf)
{
	if (dev)
		dev_printk_emit(level, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		dev_printk_emit(level, "(NULL device *): %pV", vaf);
}

#define define_dev_printk_level(func, level)                              \
	void func(const struct device *dev, const char *fmt, ...)         \
	{                                                                 \
		struct va_format vaf;                                     \
		va_list args;                                             \
                                                                          \
		va_start(args, fmt);                                      \
		vaf.fmt = fmt;                                            \
		vaf.va = &args;                                           \
		__dev_printk(level, dev, &vaf);                           \
		va_end(args);                                             \
	}

define_dev_printk_level(_dev_emerg, LOGLEVEL_EMERG)
define_dev_printk_level(_dev_alert, LOGLEVEL_ALERT)
define_dev_printk_level(_dev_crit, LOGLEVEL_CRIT)
define_dev_printk_level(_dev_err, LOGLEVEL_ERR)
define_dev_printk_level(_dev_warn, LOGLEVEL_WARNING)
define_dev_printk_level(_dev_notice, LOGLEVEL_NOTICE)
define_dev_printk_level(_dev_info, LOGLEVEL_INFO)

// Until sysfs exists a device has no directory to put the file in: the
// attribute is checked, and the file appears once devices are in sysfs.
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return 0;
	WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
	     attr->attr.name);
	WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
	     attr->attr.name);
	return 0;
}

void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	(void)dev;
	(void)attr;
}

// The device-link switches, kept for the device-link code.
const char *fw_devlink_text;
bool fw_devlink_strict;
const char *fw_devlink_sync_state_text;

static int fw_devlink_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_text = arg;
	return 0;
}
boot_switch(fw_devlink, fw_devlink_setup);

static int fw_devlink_strict_setup(char *arg) { return arg ? kstrtobool(arg, &fw_devlink_strict) : -EINVAL; }
boot_switch(fw_devlink_strict, fw_devlink_strict_setup);

static int fw_devlink_sync_state_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_sync_state_text = arg;
	return 0;
}
boot_switch(fw_devlink_sync_state, fw_devlink_sync_state_setup);

// Devices are not kept on a list yet (the device model registers none):
// there is nothing to shut down until it does.
void device_shutdown(void) {}

/* Device registration: names, references, the bus list. */

static void device_kobj_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	struct device_private_part *p = dev->p;

	devres_release_all(dev);
	if (dev->release)
		dev->release(dev);
	else
		pr_warn("Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
			dev_name(dev));
	kfree(p);
}

const struct kobj_type device_ktype = {.release = device_kobj_release};

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = kobject_set_name_vargs(&dev->kobj, fmt, args);
	va_end(args);
	return ret;
}

struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

int device_add(struct device *dev)
{
	int ret;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (!dev->p) {
		dev->p = (struct device_private_part *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
		if (!dev->p) {
			ret = -ENOMEM;
			goto err_put;
		}
		dev->p->device = dev;
		INIT_LIST_HEAD(&dev->p->bus_node);
	}
	if (dev->init_name) {
		ret = dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
		if (ret)
			goto err_free;
	}
	if (!dev->kobj.name) {
		if (!dev->bus || !dev->bus->dev_name) {
			ret = -EINVAL;
			goto err_free;
		}
		ret = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		if (ret)
			goto err_free;
	}
	// The kobject holds a reference on its parent until it is deleted.
	ret = kobject_add(&dev->kobj, dev->parent ? &dev->parent->kobj : nullptr, "%s", dev->kobj.name);
	if (ret)
		goto err_free;
	ret = bus_add_device(dev);
	if (ret)
		goto err_del;
	if (dev->fwnode && !IS_ERR(dev->fwnode) && !dev->fwnode->dev)
		dev->fwnode->dev = dev;
	device_attach(dev);
	put_device(dev);
	return 0;

err_del:
	kobject_del(&dev->kobj);
err_free:
	kfree(dev->p);
	dev->p = nullptr;
err_put:
	put_device(dev);
	return ret;
}

void device_del(struct device *dev)
{
	if (dev->fwnode && !IS_ERR(dev->fwnode) && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	device_release_driver(dev);
	bus_remove_device(dev);
	devres_release_all(dev);
	kobject_del(&dev->kobj);
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}
