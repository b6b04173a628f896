// Device classes and their interfaces: an interface's add callback runs for
// every device of the class, those registered before it and those after.
#include <zelvo/device.h>
#include <zelvo/of.h>
#include <zelvo/mutex.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>

#include "base.h"

static DEFINE_MUTEX(class_mutex);

static bool class_ready(const struct device_class *cls) { return cls->devices.next && cls->interfaces.next; }

int class_interface_register(struct class_interface *intf)
{
	if (!intf || !intf->dev_class)
		return -ENODEV;
	struct device_class *cls = intf->dev_class;
	if (!class_ready(cls) || !cls->p)
		return -EINVAL;
	mutex_lock(&class_mutex);
	list_add_tail(&intf->node, &cls->interfaces);
	if (intf->add_dev) {
		struct device *dev;
		list_for_each_entry(dev, &cls->devices, class_node)
			intf->add_dev(dev);
	}
	mutex_unlock(&class_mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	if (!intf || !intf->dev_class || !class_ready(intf->dev_class))
		return;
	struct device_class *cls = intf->dev_class;
	mutex_lock(&class_mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		struct device *dev;
		list_for_each_entry(dev, &cls->devices, class_node)
			intf->remove_dev(dev);
	}
	mutex_unlock(&class_mutex);
}

void class_device_add(struct device_class *cls, struct device *dev)
{
	mutex_lock(&class_mutex);
	list_add_tail(&dev->class_node, &cls->devices);
	struct class_interface *intf;
	list_for_each_entry(intf, &cls->interfaces, node) {
		if (intf->add_dev)
			intf->add_dev(dev);
	}
	mutex_unlock(&class_mutex);
}

void class_device_del(struct device_class *cls, struct device *dev)
{
	mutex_lock(&class_mutex);
	struct class_interface *intf;
	list_for_each_entry(intf, &cls->interfaces, node) {
		if (intf->remove_dev)
			intf->remove_dev(dev);
	}
	list_del_init(&dev->class_node);
	mutex_unlock(&class_mutex);
}

/* Registered classes: /sys/class/<name> with a link per device. */

struct kset *class_kset;

int class_core_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

int class_register(struct device_class *cls)
{
	struct class_private *cp = (struct class_private *)kzalloc(sizeof(struct class_private), GFP_KERNEL);

	if (!cp)
		return -ENOMEM;
	if (!class_ready(cls)) {
		INIT_LIST_HEAD(&cls->devices);
		INIT_LIST_HEAD(&cls->interfaces);
	}
	cp->cls = cls;
	if (class_kset) {
		struct kobject *k = kset_find_obj(class_kset, cls->name);

		if (k) {
			kobject_put(k);
			kfree(cp);
			return -EEXIST;
		}
		cp->subsys = kset_create_and_add(cls->name, nullptr, &class_kset->kobj);
		// The glue directories are listed on a set of their own, with no directory.
		cp->glue_dirs = (struct kset *)kzalloc(sizeof(*cp->glue_dirs), GFP_KERNEL);
		if (!cp->subsys || !cp->glue_dirs) {
			kset_unregister(cp->subsys);
			kfree(cp->glue_dirs);
			kfree(cp);
			return -ENOMEM;
		}
		// Listed in class_kset so that a second class of the name is refused.
		kset_prepare(cp->glue_dirs);
		mutex_lock(&class_mutex);
		spin_lock(&class_kset->list_lock);
		list_add_tail(&cp->subsys->kobj.entry, &class_kset->list);
		spin_unlock(&class_kset->list_lock);
		mutex_unlock(&class_mutex);
	}
	cls->p = cp;
	return 0;
}

void class_unregister(struct device_class *cls)
{
	struct class_private *cp = cls->p;

	if (!cp)
		return;
	cls->p = nullptr;
	if (cp->subsys) {
		spin_lock(&class_kset->list_lock);
		list_del_init(&cp->subsys->kobj.entry);
		spin_unlock(&class_kset->list_lock);
		kset_unregister(cp->subsys);
	}
	kfree(cp->glue_dirs);
	kfree(cp);
}

int class_for_each_device(struct device_class *cls, void *data, int (*fn)(struct device *dev, void *data))
{
	struct device *dev;
	int ret = 0;

	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was registered", __func__, cls->name);
		return -EINVAL;
	}
	// fn runs under the class lock: it must not add or remove the class's devices.
	mutex_lock(&class_mutex);
	list_for_each_entry(dev, &cls->devices, class_node) {
		ret = fn(dev, data);
		if (ret)
			break;
	}
	mutex_unlock(&class_mutex);
	return ret;
}

int class_add_device_entries(struct device *dev)
{
	struct class_private *cp = dev->dev_class ? dev->dev_class->p : nullptr;
	int ret;

	// The device's tree node, for any device made from one; without it the
	// device still works.
	if (dev->of_node) {
		ret = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
		if (ret)
			dev_warn(dev, "Error %d creating of_node link\n", ret);
	}
	if (!cp || !cp->subsys)
		return 0;
	ret = sysfs_create_link(&dev->kobj, &cp->subsys->kobj, "subsystem");
	if (ret)
		goto err_of_node;
	if (dev->parent && dev->parent->kobj.state_in_sysfs) {
		ret = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (ret)
			goto err_subsys;
	}
	ret = sysfs_create_link(&cp->subsys->kobj, &dev->kobj, dev_name(dev));
	if (ret)
		goto err_device;
	return 0;
err_device:
	if (dev->parent && dev->parent->kobj.state_in_sysfs)
		sysfs_remove_link(&dev->kobj, "device");
err_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
err_of_node:
	if (dev->of_node)
		sysfs_remove_link(&dev->kobj, "of_node");
	return ret;
}

void class_remove_device_entries(struct device *dev)
{
	struct class_private *cp = dev->dev_class ? dev->dev_class->p : nullptr;

	if (dev->of_node)
		sysfs_remove_link(&dev->kobj, "of_node");
	if (!cp || !cp->subsys)
		return;
	sysfs_remove_link(&cp->subsys->kobj, dev_name(dev));
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
}

struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	struct device *dev, *found = nullptr;

	if (!cls || !cls->p)
		return nullptr;
	mutex_lock(&class_mutex);
	bool past_start = !start;
	list_for_each_entry(dev, &cls->devices, class_node) {
		if (!past_start) {
			past_start = dev == start;
			continue;
		}
		if (match(dev, data)) {
			found = get_device(dev);
			break;
		}
	}
	mutex_unlock(&class_mutex);
	return found;
}

static int class_match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt)
{
	return class_find_device(cls, nullptr, &devt, class_match_devt);
}

bool class_is_registered(const struct device_class *cls) { return cls && cls->p; }

// Classes made here are the core's own records: unregistering frees them.
struct device_class *class_create(const char *name)
{
	struct device_class *cls = (struct device_class *)kzalloc(sizeof(*cls), GFP_KERNEL);
	int err;

	if (!cls)
		return (struct device_class *)ERR_PTR(-ENOMEM);
	cls->name = name;
	INIT_LIST_HEAD(&cls->devices);
	INIT_LIST_HEAD(&cls->interfaces);
	err = class_register(cls);
	if (err) {
		kfree(cls);
		return (struct device_class *)ERR_PTR(err);
	}
	return cls;
}

void class_destroy(struct device_class *cls)
{
	if (IS_ERR_OR_NULL(cls))
		return;
	class_unregister(cls);
	kfree(cls);
}
