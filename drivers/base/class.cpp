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
#include <zelvo/string.h>
#include <zelvo/printk.h>

#include "base.h"

static void klist_class_dev_get(struct klist_node *n)
{
	get_device(container_of(n, struct device_private_part, class_node)->device);
}

static void klist_class_dev_put(struct klist_node *n)
{
	put_device(container_of(n, struct device_private_part, class_node)->device);
}

struct kobject *class_dir(const struct device_class *cls)
{
	struct class_private *cp = cls ? cls->p : nullptr;

	return cp && cp->subsys_kset.kobj.state_in_sysfs ? &cp->subsys_kset.kobj : nullptr;
}

int class_interface_register(struct class_interface *intf)
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!intf || !intf->dev_class)
		return -ENODEV;
	struct class_private *cp = intf->dev_class->p;
	if (!cp)
		return -EINVAL;
	mutex_lock(&cp->mutex);
	list_add_tail(&intf->node, &cp->interface_list);
	if (intf->add_dev) {
		class_dev_iter_init(&iter, intf->dev_class, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			intf->add_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&cp->mutex);
	return 0;
}

void class_interface_unregister(struct class_interface *intf)
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!intf || !intf->dev_class || !intf->dev_class->p)
		return;
	struct class_private *cp = intf->dev_class->p;
	mutex_lock(&cp->mutex);
	list_del_init(&intf->node);
	if (intf->remove_dev) {
		class_dev_iter_init(&iter, intf->dev_class, nullptr, nullptr);
		while ((dev = class_dev_iter_next(&iter)))
			intf->remove_dev(dev);
		class_dev_iter_exit(&iter);
	}
	mutex_unlock(&cp->mutex);
}

void class_device_add(struct device_class *cls, struct device *dev)
{
	struct class_private *cp = cls->p;
	struct class_interface *intf;

	mutex_lock(&cp->mutex);
	klist_add_tail(&dev->p->class_node, &cp->device_klist);
	list_for_each_entry(intf, &cp->interface_list, node)
		if (intf->add_dev)
			intf->add_dev(dev);
	mutex_unlock(&cp->mutex);
}

void class_device_del(struct device_class *cls, struct device *dev)
{
	struct class_private *cp = cls->p;
	struct class_interface *intf;

	mutex_lock(&cp->mutex);
	list_for_each_entry(intf, &cp->interface_list, node)
		if (intf->remove_dev)
			intf->remove_dev(dev);
	klist_del(&dev->p->class_node);
	mutex_unlock(&cp->mutex);
}

/* Registered classes: /sys/class/<name> with a link per device. */

struct kset *class_kset;

int class_core_init(void)
{
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	return class_kset ? 0 : -ENOMEM;
}

static ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_private *cp = container_of(kobj, struct class_private, subsys_kset.kobj);
	struct class_attr *cattr = container_of(attr, struct class_attr, attr);

	return cattr->show ? cattr->show(cp->cls, cattr, buf) : -EIO;
}

static ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_private *cp = container_of(kobj, struct class_private, subsys_kset.kobj);
	struct class_attr *cattr = container_of(attr, struct class_attr, attr);

	return cattr->store ? cattr->store(cp->cls, cattr, buf, count) : -EIO;
}

static const struct sysfs_ops class_sysfs_ops = {.show = class_attr_show, .store = class_attr_store};

static void class_private_free(struct class_private *cp)
{
	struct device_class *cls = cp->cls;

	kfree(cp->glue_dirs);
	kfree(cp);
	if (cls && cls->class_release)
		cls->class_release(cls);
}

static void class_release(struct kobject *kobj)
{
	class_private_free(container_of(kobj, struct class_private, subsys_kset.kobj));
}

static const struct kobj_ns_type_operations *class_child_ns_type(const struct kobject *kobj)
{
	return container_of(kobj, struct class_private, subsys_kset.kobj)->cls->ns_type;
}

static const struct kobj_type class_ktype = {
	.release = class_release,
	.sysfs_ops = &class_sysfs_ops,
	.child_ns_type = class_child_ns_type,
};

int class_register(struct device_class *cls)
{
	struct class_private *cp = (struct class_private *)kzalloc(sizeof(struct class_private), GFP_KERNEL);
	int ret;

	if (!cp)
		return -ENOMEM;
	klist_init(&cp->device_klist, klist_class_dev_get, klist_class_dev_put);
	INIT_LIST_HEAD(&cp->interface_list);
	mutex_init(&cp->mutex);
	cp->cls = cls;
	// The glue directories are listed on a set of their own, with no directory.
	cp->glue_dirs = (struct kset *)kzalloc(sizeof(*cp->glue_dirs), GFP_KERNEL);
	if (!cp->glue_dirs) {
		kfree(cp);
		return -ENOMEM;
	}
	kset_prepare(cp->glue_dirs);
	// Before start-up makes /sys/class a class still works, without files.
	if (class_kset) {
		struct kobject *k = kset_find_obj(class_kset, cls->name);

		if (k) {
			kobject_put(k);
			ret = -EEXIST;
			goto err_free;
		}
		ret = kobject_set_name(&cp->subsys_kset.kobj, "%s", cls->name);
		if (ret)
			goto err_free;
		cp->subsys_kset.kobj.kset = class_kset;
		cp->subsys_kset.kobj.ktype = &class_ktype;
		ret = kset_register(&cp->subsys_kset);
		if (ret)
			goto err_free;
		ret = sysfs_create_groups(&cp->subsys_kset.kobj, cls->class_groups);
		if (ret) {
			// The release runs the class's own: the caller still owns a failed class.
			cp->cls = nullptr;
			kset_unregister(&cp->subsys_kset);
			return ret;
		}
	}
	cls->p = cp;
	return 0;
err_free:
	kfree(cp->glue_dirs);
	kfree(cp);
	return ret;
}

void class_unregister(struct device_class *cls)
{
	struct class_private *cp = cls->p;

	if (!cp)
		return;
	cls->p = nullptr;
	if (cp->subsys_kset.kobj.state_in_sysfs) {
		sysfs_remove_groups(&cp->subsys_kset.kobj, cls->class_groups);
		kset_unregister(&cp->subsys_kset);
	} else {
		class_private_free(cp);
	}
}

int class_create_file_ns(const struct device_class *cls, const struct class_attr *attr, const void *ns)
{
	struct kobject *dir = class_dir(cls);

	return dir ? sysfs_create_file_ns(dir, &attr->attr, ns) : -EINVAL;
}

void class_remove_file_ns(const struct device_class *cls, const struct class_attr *attr, const void *ns)
{
	struct kobject *dir = class_dir(cls);

	if (dir)
		sysfs_remove_file_ns(dir, &attr->attr, ns);
}

ssize_t show_class_attr_string(const struct device_class *cls, const struct class_attr *attr, char *buf)
{
	(void)cls;
	return sysfs_emit(buf, "%s\n", container_of(attr, struct class_attr_text, attr)->str);
}

void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
			 const struct device_type *type)
{
	memset(iter, 0, sizeof(*iter));
	if (!cls || !cls->p) {
		pr_crit("%s: class %p was not registered yet\n", __func__, cls);
		return;
	}
	iter->sp = cls->p;
	iter->type = type;
	if (start && start->p)
		klist_iter_init_node(&cls->p->device_klist, &iter->ki, &start->p->class_node);
	else
		klist_iter_init(&cls->p->device_klist, &iter->ki);
}

struct device *class_dev_iter_next(struct class_dev_iter *iter)
{
	struct klist_node *knode;

	if (!iter->sp)
		return nullptr;
	while ((knode = klist_next(&iter->ki))) {
		struct device *dev = container_of(knode, struct device_private_part, class_node)->device;

		if (!iter->type || iter->type == dev->type)
			return dev;
	}
	return nullptr;
}

void class_dev_iter_exit(struct class_dev_iter *iter)
{
	if (iter->sp)
		klist_iter_exit(&iter->ki);
	iter->sp = nullptr;
}

int class_for_each_device(struct device_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data))
{
	struct class_dev_iter iter;
	struct device *dev;
	int ret = 0;

	if (!cls)
		return -EINVAL;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return -EINVAL;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter))) {
		ret = fn(dev, data);
		if (ret)
			break;
	}
	class_dev_iter_exit(&iter);
	return ret;
}

int class_add_device_entries(struct device *dev)
{
	struct kobject *cdir = class_dir(dev->dev_class);
	int ret;

	// The device's tree node, for any device made from one; without it the
	// device still works.
	if (dev->of_node) {
		ret = sysfs_create_link(&dev->kobj, &dev->of_node->kobj, "of_node");
		if (ret)
			dev_warn(dev, "Error %d creating of_node link\n", ret);
	}
	if (!cdir)
		return 0;
	ret = sysfs_create_link(&dev->kobj, cdir, "subsystem");
	if (ret)
		goto err_of_node;
	if (dev->parent && dev->parent->kobj.state_in_sysfs) {
		ret = sysfs_create_link(&dev->kobj, &dev->parent->kobj, "device");
		if (ret)
			goto err_subsys;
	}
	ret = sysfs_create_link(cdir, &dev->kobj, dev_name(dev));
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
	struct kobject *cdir = class_dir(dev->dev_class);

	if (dev->of_node)
		sysfs_remove_link(&dev->kobj, "of_node");
	if (!cdir)
		return;
	// In a tagged class directory the link is found by its target's tag.
	sysfs_delete_link(cdir, &dev->kobj, dev_name(dev));
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
}

struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	struct class_dev_iter iter;
	struct device *dev;

	if (!cls)
		return nullptr;
	if (!cls->p) {
		WARN(1, "%s called for class '%s' before it was initialized", __func__, cls->name);
		return nullptr;
	}
	class_dev_iter_init(&iter, cls, start, nullptr);
	while ((dev = class_dev_iter_next(&iter)))
		if (match(dev, data)) {
			get_device(dev);
			break;
		}
	class_dev_iter_exit(&iter);
	return dev;
}

static int class_match_devt(struct device *dev, const void *data) { return dev->devt == *(const dev_t *)data; }

struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt)
{
	return class_find_device(cls, nullptr, &devt, class_match_devt);
}

bool class_is_registered(const struct device_class *cls) { return cls && cls->p; }

static void class_create_release(struct device_class *cls) { kfree(cls); }

// Classes made here are the core's own records: the last reference frees them.
struct device_class *class_create(const char *name)
{
	struct device_class *cls = (struct device_class *)kzalloc(sizeof(*cls), GFP_KERNEL);
	int err;

	if (!cls)
		return (struct device_class *)ERR_PTR(-ENOMEM);
	cls->name = name;
	cls->class_release = class_create_release;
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
}

/* Compatibility directories: /sys/class/<name> holding only links. */

struct class_compat *class_compat_register(const char *name)
{
	struct class_compat *cls = (struct class_compat *)kmalloc(sizeof(*cls), GFP_KERNEL);

	if (!cls)
		return nullptr;
	cls->kobj = class_kset ? kobject_create_and_add(name, &class_kset->kobj) : nullptr;
	if (!cls->kobj) {
		kfree(cls);
		return nullptr;
	}
	return cls;
}

void class_compat_unregister(struct class_compat *cls)
{
	kobject_put(cls->kobj);
	kfree(cls);
}

int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	int error = sysfs_create_link(cls->kobj, &dev->kobj, dev_name(dev));

	if (error)
		return error;
	if (device_link) {
		error = sysfs_create_link(&dev->kobj, &device_link->kobj, "device");
		if (error)
			sysfs_remove_link(cls->kobj, dev_name(dev));
	}
	return error;
}

void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link)
{
	if (device_link)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(cls->kobj, dev_name(dev));
}
