// Device-tagged kernel messages: "<driver> <device>: <text>" at the
// message's level, so that a line names the device it is about.
#include <zelvo/device.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/fwnode.h>
#include <zelvo/of.h>
#include <zelvo/of_device.h>
#include <zelvo/property.h>
#include <zelvo/platform_device.h>
#include <zelvo/slab.h>

#include <zelvo/kdev_t.h>
#include <zelvo/string.h>
#include <zelvo/string_helpers.h>
#include <zelvo/kref.h>
#include <zelvo/delay.h>
#include <zelvo/sched.h>
#include <zelvo/srcu.h>
#include <zelvo/minmax.h>

#include "base.h"

// Device links and firmware-node links, at the end of this file.
static void device_links_purge(struct device *dev);
static void fw_devlink_link_device(struct device *dev);
static void fw_devlink_unblock_consumers(struct device *dev);
static const struct device_attribute *waiting_for_supplier_attr(void);
static bool fw_devlink_drivers_done(void);
static void device_order_after(struct device *dev, struct device *anchor, bool anchor_moves);

// The first word of a message line: the bound driver's name, else the bus's, else the class's,
// else an empty string. The result points into those records and is no copy, so it must not be
// kept longer than they live.
const char *dev_driver_string(const struct device *dev)
{
	// Read once into a local: another thread may unbind the driver while a message is being built,
	// and reading dev->driver once for the test and again for the name could meet a null the
	// second time.
	const struct device_driver *drv = READ_ONCE(dev->driver);

	if (drv)
		return drv->name;
	if (dev->bus)
		return dev->bus->name;
	if (dev->dev_class)
		return dev->dev_class->name;
	return "";
}

// The metadata a log reader filters on: the class, else the bus, and the
// device by number ("b8:1", "c4:64") or by name ("+platform:uart0").
static void dev_msg_info(const struct device *dev, struct log_dev_info *info)
{
	const char *subsys;

	// Cleared first because a device with neither class nor bus returns early: the subsystem
	// string is then empty, and dev_vprintk_emit takes that as the sign to pass no metadata at
	// all.
	memset(info, 0, sizeof(*info));
	if (dev->dev_class)
		subsys = dev->dev_class->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return;
	strscpy(info->subsystem, subsys, sizeof(info->subsystem));
	// A major of zero means that the device has no number, so it is told apart by subsystem and
	// name instead.
	if (MAJOR(dev->devt))
		snprintf(info->device, sizeof(info->device), "%c%u:%u", strcmp(subsys, "block") == 0 ? 'b' : 'c',
			 MAJOR(dev->devt), MINOR(dev->devt));
	else
		snprintf(info->device, sizeof(info->device), "+%s:%s", subsys, dev_name(dev));
}

int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args)
{
	struct log_dev_info info;

	dev_msg_info(dev, &info);
	return vprintk_emit(0, level, info.subsystem[0] ? &info : nullptr, fmt, args);
}

// The variadic front of dev_vprintk_emit. The text goes out as given: the driver and device prefix
// is added by __dev_printk, not here.
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return ret;
}

// The common end of the _dev_* printers. The second character of level is the level digit, so '3'
// - '0' hands 3 to dev_printk_emit. %pV expands the caller's format and arguments in place, which
// lets prefix and text leave in one call rather than two. Without a device the level string goes
// in front of the text for printk to read.
static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
	if (dev)
		dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

// Packs the format and a pointer to the live va_list into a va_format instead of formatting into a
// buffer. The list is consumed inside __dev_printk, so va_end has to come after that call.
void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	__dev_printk(level, dev, &vaf);
	va_end(args);
}

// Makes one printer per level, with the level fixed in the body so that callers pass just the
// device and the format. The steps are those of _dev_printk, and a change to one belongs in the
// other too.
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

define_dev_printk_level(_dev_emerg, KERN_EMERG)
define_dev_printk_level(_dev_alert, KERN_ALERT)
define_dev_printk_level(_dev_crit, KERN_CRIT)
define_dev_printk_level(_dev_err, KERN_ERR)
define_dev_printk_level(_dev_warn, KERN_WARNING)
define_dev_printk_level(_dev_notice, KERN_NOTICE)
define_dev_printk_level(_dev_info, KERN_INFO)

int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	// No device counts as success, so a caller whose device is optional needs no test of its own.
	if (!dev)
		return 0;
	// The two warnings report an attribute whose mode promises more than its callbacks can do;
	// they do not stop the file from being created. Mode 0644 without a store sets off the first
	// one, as 0644 & 0222 is 0200. Using such a file ends in -EIO from dev_attr_show or
	// dev_attr_store.
	WARN((attr->attr.mode & 0222) && !attr->store, "Attribute %s: write permission without 'store'\n",
	     attr->attr.name);
	WARN((attr->attr.mode & 0444) && !attr->show, "Attribute %s: read permission without 'show'\n",
	     attr->attr.name);
	// A device registered before /sys/devices existed has no directory:
	// its users (DMA pools, drivers) go on without the file.
	if (!dev->kobj.state_in_sysfs)
		return 0;
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

// Mirrors device_create_file: a device without a directory got no file, so nothing is done for it.
// device_links_bound_update relies on this, since it calls here without asking whether the device
// is in sysfs.
void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev && dev->kobj.state_in_sysfs)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

// A deferral is expected on the way up: it is not printed but kept as the
// device's reason, for whoever asks why the device is still unbound.
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...)
{
	struct va_format vaf;
	va_list args;

	va_start(args, fmt);
	vaf.fmt = fmt;
	vaf.va = &args;
	if (err == -EPROBE_DEFER) {
		device_note_defer_reason(dev, &vaf);
	} else {
		_dev_err(dev, "error %pe: %pV", ERR_PTR(err), &vaf);
	}
	va_end(args);
	// Handing err back lets a probe report and fail in one statement, as in "return
	// dev_err_probe(dev, ret, ...)".
	return err;
}

/* Device links and firmware-node dependency tracking: after the device operations below. */


/* The device tree under /sys/devices and /sys/dev. */

struct kset *devices_kset;
// The directories for links named "major:minor". They are null until device_model_sets_init has
// made them, and are put back to null if a later step there fails.
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
static struct kobject *dev_kobj;
static struct kobject *virtual_dir;
// Held across both the search for a glue directory and its creation, and across the last-holder
// test in device_put_glue_dir. Otherwise two devices could each make the same directory, or one
// could be given a directory that is just being deleted. It also guards the single creation of
// virtual_dir.
static DEFINE_MUTEX(glue_dir_mutex);
// Runs the releases of removed device links.
static struct workqueue_struct *device_link_wq;
// Every added device, oldest first: shutdown walks it newest first.
static LIST_HEAD(devices_added);
// Guards the list and each device's all_node in it. device_shutdown lets go of it around the
// callbacks, so these may add, remove or reorder devices.
static DEFINE_MUTEX(devices_added_mutex);
// Guards every device's list of children: a probe holding its device's
// lock may register children, so the device lock cannot serve.
static DEFINE_MUTEX(device_children_mutex);

// Sysfs knows the embedded kobject and attribute; container_of leads back to the device_attribute
// and kobj_to_dev to the device. A count of PAGE_SIZE or more is reported together with the
// callback's address, but is still passed on unchanged.
static ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *da = container_of(attr, struct device_attribute, attr);
	ssize_t ret;

	if (!da->show)
		return -EIO;
	ret = da->show(kobj_to_dev(kobj), da, buf);
	if (ret >= (ssize_t)PAGE_SIZE)
		printk("dev_attr_show: %pS returned bad count\n", da->show);
	return ret;
}

// The callback's result goes back to the writer as it is, so a store has to return the number of
// bytes it took or a negative error.
static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *da = container_of(attr, struct device_attribute, attr);

	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

static const struct sysfs_ops device_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

// Runs when the last reference to the device is dropped. Managed resources go first, while the
// device is still whole. Then one release is chosen: the device's own, else its type's, else its
// class's. With none of them the record is left unfreed and a warning is printed.
static void device_kobj_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
	// Read before the release callback runs, because that callback may free the device this
	// pointer is stored in. The deferral text and the private part are freed through this copy
	// afterwards.
	struct device_private_part *p = dev->p;

	devres_release_everything(dev);
	// A record its owner keeps may be registered again: it starts without a private part.
	dev->p = nullptr;
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->dev_class && dev->dev_class->dev_release)
		dev->dev_class->dev_release(dev);
	else
		pr_warn("Device '%s' does not have a release() function, it is broken and must be fixed. See Documentation/core-api/kobject.rst.\n",
			dev_name(dev));
	if (p)
		kfree(p->defer_reason);
	kfree(p);
}

// Null means no namespace: the device has no class, or its class does not tag. device_rename uses
// the same tag for the class link as the kobject reports for itself, so that both are looked up in
// the same namespace.
static const void *device_namespace_tag(const struct device *dev)
{
	return dev->dev_class && dev->dev_class->namespace_tag ? dev->dev_class->namespace_tag(dev) : nullptr;
}

// A class tagged by namespace gives each device the tag of its own.
static const void *device_kobj_namespace(const struct kobject *kobj)
{
	return device_namespace_tag(container_of(kobj, struct device, kobj));
}

// Leaves uid and gid as the caller preset them unless the class has its own answer.
static void device_kobj_get_ownership(const struct kobject *kobj, kuid_t *uid, kgid_t *gid)
{
	const struct device *dev = container_of(kobj, struct device, kobj);

	if (dev->dev_class && dev->dev_class->get_ownership)
		dev->dev_class->get_ownership(dev, uid, gid);
}

// The address of this table is also an identity: device_uevent_filter treats a kobject as a device
// when its ktype points here.
const struct kobj_type device_ktype = {
	.release = device_kobj_release,
	.sysfs_ops = &device_sysfs_ops,
	.namespace_of = device_kobj_namespace,
	.get_ownership = device_kobj_get_ownership,
};

int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = kobject_set_name_vargs(&dev->kobj, fmt, args);
	va_end(args);
	return ret;
}

// Passes null through, so an optional device such as dev->parent needs no test. A non-null result
// has to be matched by one put_device.
struct device *get_device(struct device *dev) { return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr; }

// The last put runs device_kobj_release, which may free the record, so the pointer must not be
// used afterwards unless another reference is held.
void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

// The ktype is compared before any device field is read: for a kobject of another kind
// container_of yields a pointer to something that is no device. A device with neither bus nor
// class has no subsystem to report and sends no events.
static int device_uevent_filter(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, struct device, kobj);

	return kobj->ktype == &device_ktype && (dev->bus || dev->dev_class);
}

static const char *device_uevent_name(const struct kobject *kobj)
{
	const struct device *dev = container_of(kobj, struct device, kobj);

	if (dev->bus)
		return dev->bus->name;
	return dev->dev_class ? dev->dev_class->name : nullptr;
}

// The node name under /dev: the type's or class's choice, else the device
// name with '!' standing for '/'. *tmp holds what the caller frees.
static const char *device_devnode_name(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid,
				       const char **tmp)
{
	char *s;

	*tmp = nullptr;
	if (dev->type && dev->type->devnode) {
		*tmp = dev->type->devnode(dev, mode, uid, gid);
		// A hook may set mode, uid or gid and still return null. The name is then taken from the
		// next choice, while those settings stay in force.
		if (*tmp)
			return *tmp;
	}
	if (dev->dev_class && dev->dev_class->devnode) {
		*tmp = dev->dev_class->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	// Without a '!' the device's own name is returned and *tmp stays null, so the caller's kfree
	// has nothing to free. Otherwise a translated copy is made: "bus!disk0" becomes "bus/disk0".
	// If the copy fails, the result is null.
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);
	s = kstrdup_and_replace(dev_name(dev), '!', '/', GFP_KERNEL);
	*tmp = s;
	return s;
}

// Serves both real events, through device_uevent_ops, and reads of the "uevent" file, so it may be
// called at any time and must not change the device. The hooks of bus, class and type come last,
// after the core's own variables are in place.
static int device_uevent_vars(const struct kobject *kobj, struct kobj_uevent_env *env)
{
	const struct device *dev = container_of(kobj, struct device, kobj);
	int ret = 0;

	if (MAJOR(dev->devt)) {
		const char *tmp, *name;
		umode_t mode = 0;
		kuid_t uid = GLOBAL_ROOT_UID;
		kgid_t gid = GLOBAL_ROOT_GID;

		add_uevent_var(env, "MAJOR=%u", MAJOR(dev->devt));
		add_uevent_var(env, "MINOR=%u", MINOR(dev->devt));
		name = device_devnode_name(dev, &mode, &uid, &gid, &tmp);
		// The name is null when device_devnode_name could not allocate its copy; the event then
		// goes out without DEVNAME. Mode, uid and gid are reported when they differ from zero,
		// since zero is what they start with here.
		if (name) {
			add_uevent_var(env, "DEVNAME=%s", name);
			if (mode)
				add_uevent_var(env, "DEVMODE=%#o", mode & 0777);
			if (uid)
				add_uevent_var(env, "DEVUID=%u", (unsigned int)uid);
			if (gid)
				add_uevent_var(env, "DEVGID=%u", (unsigned int)gid);
			kfree(tmp);
		}
	}
	if (dev->type && dev->type->name)
		add_uevent_var(env, "DEVTYPE=%s", dev->type->name);
	if (dev->driver)
		add_uevent_var(env, "DRIVER=%s", dev->driver->name);
	of_device_uevent(dev, env);
	if (dev->bus && dev->bus->uevent)
		ret = dev->bus->uevent(dev, env);
	if (dev->dev_class && dev->dev_class->dev_uevent)
		ret = dev->dev_class->dev_uevent(dev, env);
	if (dev->type && dev->type->uevent)
		ret = dev->type->uevent(dev, env);
	return ret;
}

static const struct kset_uevent_ops device_uevent_ops = {
	.filter = device_uevent_filter,
	.name = device_uevent_name,
	.uevent = device_uevent_vars,
};

// Reading "uevent" lists the variables an event of the device would carry.
static ssize_t uevent_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct kobj_uevent_env *env = (struct kobj_uevent_env *)kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL);
	ssize_t len = 0;

	(void)attr;
	if (!env)
		return -ENOMEM;
	// The filter is applied by hand because no event is being sent. A device that would send none
	// gives an empty file.
	if (device_uevent_filter(&dev->kobj))
		device_uevent_vars(&dev->kobj, env);
	for (int i = 0; i < env->envp_idx; i++)
		len += sysfs_emit_at(buf, (int)len, "%s\n", env->envp[i]);
	kfree(env);
	return len;
}

static ssize_t uevent_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	int ret = kobject_synth_uevent(&dev->kobj, buf, count);

	(void)attr;
	if (ret) {
		dev_err(dev, "uevent: failed to send synthetic uevent: %d\n", ret);
		return ret;
	}
	return (ssize_t)count;
}

static ssize_t dev_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%u:%u\n", MAJOR(dev->devt), MINOR(dev->devt));
}

static const struct device_attribute dev_attr_uevent = __ATTR_RW(uevent);
static const struct device_attribute dev_attr_dev = __ATTR_RO(dev);

// Makes /sys/devices, /sys/dev with its two subdirectories and the queue for link removal, in that
// order. After a failure the labels undo the finished steps in reverse and put the globals back to
// null. device_add takes a null devices_kset to mean that there is no sysfs yet, so a half-made
// tree must not stay visible.
int device_model_sets_init(void)
{
	devices_kset = kset_create_and_add("devices", &device_uevent_ops, nullptr);
	if (!devices_kset)
		return -ENOMEM;
	dev_kobj = kobject_create_and_add("dev", nullptr);
	if (!dev_kobj)
		goto dev_kobj_err;
	sysfs_dev_block_kobj = kobject_create_and_add("block", dev_kobj);
	if (!sysfs_dev_block_kobj)
		goto block_kobj_err;
	sysfs_dev_char_kobj = kobject_create_and_add("char", dev_kobj);
	if (!sysfs_dev_char_kobj)
		goto char_kobj_err;
	device_link_wq = alloc_workqueue("device_link_wq", 0, 0);
	if (!device_link_wq)
		goto wq_err;
	return 0;

wq_err:
	kobject_put(sysfs_dev_char_kobj);
	sysfs_dev_char_kobj = nullptr;

char_kobj_err:
	kobject_put(sysfs_dev_block_kobj);
	sysfs_dev_block_kobj = nullptr;
block_kobj_err:
	kobject_put(dev_kobj);
	dev_kobj = nullptr;
dev_kobj_err:
	kset_unregister(devices_kset);
	devices_kset = nullptr;
	return -ENOMEM;
}

// Made on first use and then kept. The result is null while /sys/devices does not exist or when
// the creation failed; as the pointer stays null in that case, the next call tries again.
struct kobject *device_virtual_dir(void)
{
	mutex_lock(&glue_dir_mutex);
	if (!virtual_dir && devices_kset)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	mutex_unlock(&glue_dir_mutex);
	return virtual_dir;
}

// A class's directory inside another; it knows its class so that the
// devices in it are tagged as the class's namespace type says.
struct glue_dir {
	struct kobject kobj;
	// Followed by glue_dir_child_ns_type for as long as the directory exists, so the class has to
	// outlive it.
	const struct device_class *cls;
};

static void glue_dir_release(struct kobject *kobj) { kfree(container_of(kobj, struct glue_dir, kobj)); }

static const struct kobj_ns_type_operations *glue_dir_child_ns_type(const struct kobject *kobj)
{
	return container_of(kobj, struct glue_dir, kobj)->cls->ns_type;
}

static const struct kobj_type glue_dir_ktype = {
	.release = glue_dir_release,
	.sysfs_ops = &kobj_sysfs_ops,
	.child_ns_type = glue_dir_child_ns_type,
};

static bool class_registered(const struct device *dev) { return dev->dev_class && dev->dev_class->p; }

// The directory a device is added under: a class device without a classed
// parent goes into a directory named after its class inside the parent's
// (or /sys/devices/virtual), shared by the class's devices there.
static struct kobject *device_parent_dir(struct device *dev, struct device *parent)
{
	// A parent without a directory (the platform bus keeps its devices out
	// of sysfs so far) places the device as a parentless one.
	if (parent && !parent->kobj.state_in_sysfs)
		parent = nullptr;
	if (class_registered(dev)) {
		struct kset *glue_dirs = dev->dev_class->p->glue_dirs;
		struct kobject *parent_kobj, *k, *found = nullptr;

		// A parentless device goes below "virtual", a device whose parent has a class goes
		// straight into the parent's directory, and the rest get a class directory in between. For
		// example, a device "event0" of class "input" under a classless parent lands in
		// <parent>/input/event0.
		if (!parent)
			parent_kobj = device_virtual_dir();
		else if (parent->dev_class)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		if (!parent_kobj)
			return (struct kobject *)ERR_PTR(-ENOMEM);
		mutex_lock(&glue_dir_mutex);
		spin_lock(&glue_dirs->list_lock);
		list_for_each_entry(k, &glue_dirs->list, entry) {
			if (k->parent == parent_kobj) {
				// This reference belongs to the device and is given back by device_put_glue_dir. A
				// newly made directory starts with the one from kobject_init instead, so either
				// way the device holds exactly one.
				found = kobject_get(k);
				break;
			}
		}
		spin_unlock(&glue_dirs->list_lock);
		if (!found) {
			struct glue_dir *glue = (struct glue_dir *)kzalloc(sizeof(*glue), GFP_KERNEL);

			if (!glue) {
				mutex_unlock(&glue_dir_mutex);
				return (struct kobject *)ERR_PTR(-ENOMEM);
			}
			glue->cls = dev->dev_class;
			found = &glue->kobj;
			kobject_init(found, &glue_dir_ktype);
			// The set has to be known before kobject_add, which puts the directory on the set's
			// list, where the search above finds it for the next device.
			found->kset = glue_dirs;
			int ret = kobject_add(found, parent_kobj, "%s", dev->dev_class->name);
			if (ret) {
				// Once initialised, the kobject is released through its count: the put ends in
				// glue_dir_release, and a plain kfree would leave behind what the kobject has
				// gathered.
				kobject_put(found);
				mutex_unlock(&glue_dir_mutex);
				return (struct kobject *)ERR_PTR(ret);
			}
		}
		mutex_unlock(&glue_dir_mutex);
		return found;
	}
	if (!parent && dev->bus) {
		struct device *root = bus_get_dev_root(dev->bus);

		if (root) {
			// The root device outlives its bus's devices; no reference is kept.
			put_device(root);
			return &root->kobj;
		}
	}
	if (parent)
		return &parent->kobj;
	// A directory set before registration (a subsystem's root device) is kept.
	return dev->kobj.parent;
}

// Drops the device's hold on its glue directory; the last one deletes it.
static void device_put_glue_dir(struct device *dev, struct kobject *glue)
{
	// The directory given may be an ordinary parent on which the device has no hold of this kind.
	// The set tells them apart: it is glue_dirs of the device's class for a glue directory.
	if (!glue || !class_registered(dev) || glue->kset != dev->dev_class->p->glue_dirs)
		return;
	mutex_lock(&glue_dir_mutex);
	// A count of one means that this device is the last holder, so the directory leaves sysfs
	// before the reference goes. The mutex keeps device_parent_dir from finding it and taking a
	// new reference between the test and the removal.
	if (kref_read(&glue->kref) == 1)
		kobject_del(glue);
	kobject_put(glue);
	mutex_unlock(&glue_dir_mutex);
}

/* ---- Taking devices out of use ---- */

// Serialises online and offline changes asked from sysfs.
static DEFINE_MUTEX(device_hotplug_mutex);

// Both hooks are required: a bus that could take a device down but not bring it back counts as not
// supporting this.
static bool device_supports_offline(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

// Goes down the tree first and stops at the first device that could be offline but is still
// online, with -EBUSY. Devices whose bus has no such hooks do not stand in the way, but their
// children are still looked at.
static int device_check_offline(struct device *dev, void *data)
{
	int ret;

	(void)data;
	ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

// Returns 0 when the device went offline, 1 when it was offline already, and a negative error
// otherwise. Where the bus has no hooks nothing is done and the result is 0. The children have to
// be offline first. The event and the flag follow a successful bus callback; after a failure the
// device still counts as online.
int device_take_offline(struct device *dev)
{
	int ret;

	if (dev->offline_disabled)
		return -EPERM;
	ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = 1;
		} else {
			ret = dev->bus->offline(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_OFFLINE);
				dev->offline = true;
			}
		}
	}
	device_unlock(dev);
	return ret;
}

// The way back, with 1 for a device that is already online. Unlike device_take_offline it does not
// look at the children, which are brought online one by one by whoever wants them.
int device_bring_online(struct device *dev)
{
	int ret = 0;

	device_lock(dev);
	if (device_supports_offline(dev)) {
		if (dev->offline) {
			ret = dev->bus->online(dev);
			if (!ret) {
				kobject_uevent(&dev->kobj, KOBJ_ONLINE);
				dev->offline = false;
			}
		} else {
			ret = 1;
		}
	}
	device_unlock(dev);
	return ret;
}

static ssize_t online_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	bool val;

	(void)attr;
	device_lock(dev);
	val = !dev->offline;
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}

static ssize_t online_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	bool val;
	int ret = kstrtobool(buf, &val);

	(void)attr;
	if (ret < 0)
		return ret;
	if (!mutex_trylock(&device_hotplug_mutex)) {
		// Somebody else changes a device: let the write come again rather than wait here.
		msleep(5);
		// The pending-signal flag sends the task through the signal path on its way back to user
		// space, where -ERESTARTNOINTR makes the system call start over. Without the flag the
		// error code itself could reach the writer.
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	ret = val ? device_bring_online(dev) : device_take_offline(dev);
	mutex_unlock(&device_hotplug_mutex);
	return ret < 0 ? ret : (ssize_t)count;
}
static const struct device_attribute dev_attr_online = __ATTR_RW(online);

// Creating, removing and re-owning the file all ask this question, so the answer has to stay the
// same while the device is registered. That means offline_disabled is to be settled before
// device_add.
static bool device_has_online_file(const struct device *dev)
{
	return device_supports_offline(dev) && !dev->offline_disabled;
}

// Class groups come first, then the type's, then the device's own, then the single files. The
// labels undo in reverse what was made before the failing step, so a new step needs its own label
// at the matching place.
static int device_add_groups_all(struct device *dev)
{
	int ret = 0;

	if (dev->dev_class && dev->dev_class->dev_groups)
		ret = sysfs_create_groups(&dev->kobj, dev->dev_class->dev_groups);
	if (ret)
		return ret;
	if (dev->type && dev->type->groups) {
		ret = sysfs_create_groups(&dev->kobj, dev->type->groups);
		if (ret)
			goto err_class;
	}
	if (dev->groups) {
		ret = sysfs_create_groups(&dev->kobj, dev->groups);
		if (ret)
			goto err_type;
	}
	if (device_has_online_file(dev)) {
		ret = device_create_file(dev, &dev_attr_online);
		if (ret)
			goto err_groups;
	}
	if (fw_devlink_on_and_strict() && dev->fwnode && !IS_ERR(dev->fwnode)) {
		ret = device_create_file(dev, waiting_for_supplier_attr());
		if (ret)
			goto err_online;
	}
	return 0;
err_online:
	if (device_has_online_file(dev))
		device_remove_file(dev, &dev_attr_online);
err_groups:
	if (dev->groups)
		sysfs_remove_groups(&dev->kobj, dev->groups);
err_type:
	if (dev->type && dev->type->groups)
		sysfs_remove_groups(&dev->kobj, dev->type->groups);
err_class:
	if (dev->dev_class && dev->dev_class->dev_groups)
		sysfs_remove_groups(&dev->kobj, dev->dev_class->dev_groups);
	return ret;
}

static void device_remove_groups_all(struct device *dev)
{
	// Asked for without a condition: the file may not have been made, and
	// device_links_bound_update takes it away as soon as the device is bound.
	device_remove_file(dev, waiting_for_supplier_attr());
	if (device_has_online_file(dev))
		device_remove_file(dev, &dev_attr_online);
	if (dev->groups)
		sysfs_remove_groups(&dev->kobj, dev->groups);
	if (dev->type && dev->type->groups)
		sysfs_remove_groups(&dev->kobj, dev->type->groups);
	if (dev->dev_class && dev->dev_class->dev_groups)
		sysfs_remove_groups(&dev->kobj, dev->dev_class->dev_groups);
}

// Disks and partitions are block nodes; every other numbered device is a
// character one (the two number spaces overlap).
static struct kobject *device_to_dev_kobj(struct device *dev)
{
	if (dev->dev_class && !strcmp(dev->dev_class->name, "block"))
		return sysfs_dev_block_kobj;
	return sysfs_dev_char_kobj;
}

// A block device with major 8 and minor 1 gets the link /sys/dev/block/8:1, pointing at its
// directory.
static int device_create_sys_dev_entry(struct device *dev)
{
	char devt_str[15];

	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

// The link's name is built anew from devt, so the number must not change between device_add and
// device_del.
static void device_remove_sys_dev_entry(struct device *dev)
{
	char devt_str[15];

	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

// Takes an initialised device through naming, directory, files, bus, events and probing. The
// reference taken here covers this call alone; the one from device_initialize stays with the
// caller, who after a failure still has to drop it with put_device and must not free the record
// directly. Files and links are in place before KOBJ_ADD goes out, so user space finds them when
// it hears of the device.
int device_add(struct device *dev)
{
	struct device *parent;
	struct kobject *kobj;
	int ret;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (!dev->p) {
		dev->p = (struct device_private_part *)kzalloc(sizeof(*dev->p), GFP_KERNEL);
		if (!dev->p) {
			ret = -ENOMEM;
			goto err_free;
		}
		dev->p->device = dev;
		// Empty heads make list_empty and list_del_init valid on nodes that were not linked yet.
		// device_del and device_order_after depend on that.
		INIT_LIST_HEAD(&dev->p->bus_node);
		INIT_LIST_HEAD(&dev->p->children);
		INIT_LIST_HEAD(&dev->p->parent_node);
		INIT_LIST_HEAD(&dev->p->all_node);
		INIT_LIST_HEAD(&dev->p->deferred_link);
	}
	if (dev->init_name) {
		ret = dev_set_name(dev, "%s", dev->init_name);
		// The name now lives in the kobject, and clearing the field keeps it from being applied a
		// second time.
		dev->init_name = nullptr;
		if (ret)
			goto err_free;
	}
	// A nameless device is named after its bus and id: dev_name "cpu" and id 3 give "cpu3".
	// Without a bus, or with a bus that offers no dev_name, there is nothing to build a name from
	// and the result is -EINVAL.
	if (!dev->kobj.name) {
		if (!dev->bus || !dev->bus->dev_name) {
			ret = -EINVAL;
			goto err_free;
		}
		ret = dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
		if (ret)
			goto err_free;
	}

	// This reference lasts as long as the registration: device_del gives it back, or err_parent
	// does when the add fails.
	parent = get_device(dev->parent);
	// Before start-up makes /sys/devices (and in tests without sysfs) a
	// device is registered, bound and listed, but has no directory.
	if (!devices_kset) {
		kobj = nullptr;
		ret = bus_add_device(dev);
		if (ret)
			goto err_parent;
		goto added;
	}
	kobj = device_parent_dir(dev, parent);
	if (IS_ERR(kobj)) {
		ret = (int)PTR_ERR(kobj);
		goto err_parent;
	}
	// Kept so that device_del can give up the hold on the directory. It may just as well be a
	// plain parent directory; device_put_glue_dir sorts that out.
	dev->p->glue_dir = kobj;
	if (!dev->kobj.kset)
		dev->kobj.kset = devices_kset;
	// The kobject holds a reference on its parent until it is deleted.
	ret = kobject_add(&dev->kobj, kobj, "%s", dev->kobj.name);
	if (ret)
		goto err_glue;
	software_node_link_device(dev);

	ret = device_create_file(dev, &dev_attr_uevent);
	if (ret)
		goto err_kobj;
	ret = class_add_device_entries(dev);
	if (ret)
		goto err_uevent;
	ret = device_add_groups_all(dev);
	if (ret)
		goto err_class;
	ret = bus_add_device(dev);
	if (ret)
		goto err_groups;
	ret = bus_add_device_links(dev);
	if (ret)
		goto err_bus;
	if (MAJOR(dev->devt)) {
		ret = device_create_file(dev, &dev_attr_dev);
		if (ret)
			goto err_bus_links;
		ret = device_create_sys_dev_entry(dev);
		if (ret)
			goto err_devfile;
	}

	// Listeners inside the kernel hear of the device before user space does, and both before a
	// driver is tried. A device added without a directory takes the jump to "added" and sends
	// neither event.
	bus_send_event(dev, BUS_EVENT_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
added:
	mutex_lock(&devices_added_mutex);
	list_add_tail(&dev->p->all_node, &devices_added);
	mutex_unlock(&devices_added_mutex);
	// The firmware node's device: its links to suppliers and waiting consumers.
	if (dev->fwnode && !IS_ERR(dev->fwnode) && !dev->fwnode->dev) {
		// The first device to come with a node becomes the node's device; a later one with the
		// same node leaves it alone and gets no links from it here.
		dev->fwnode->dev = dev;
		fw_devlink_link_device(dev);
	}
	// Comes after the linking above, because device_links_supplier_check can hold a device back
	// only for suppliers it is already linked to.
	bus_probe_new_device(dev);
	// No driver will come for it: its consumers stop waiting.
	if (dev->fwnode && !IS_ERR(dev->fwnode) && fw_devlink_drivers_done() && !dev->can_match)
		fw_devlink_unblock_consumers(dev);
	// A parent that has not been added itself has no list of children to join.
	if (parent && parent->p) {
		mutex_lock(&device_children_mutex);
		list_add_tail(&dev->p->parent_node, &parent->p->children);
		mutex_unlock(&device_children_mutex);
	}
	if (class_registered(dev))
		class_device_add(dev->dev_class, dev);
	put_device(dev);
	return 0;

err_devfile:
	device_remove_file(dev, &dev_attr_dev);
err_bus_links:
	bus_remove_device_links(dev);
err_bus:
	bus_remove_device(dev);
err_groups:
	device_remove_groups_all(dev);
err_class:
	class_remove_device_entries(dev);
err_uevent:
	device_remove_file(dev, &dev_attr_uevent);
err_kobj:
	software_node_unlink_device(dev);
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	kobject_del(&dev->kobj);
err_glue:
	device_put_glue_dir(dev, kobj);
	dev->p->glue_dir = nullptr;
err_parent:
	put_device(parent);
err_free:
	kfree(dev->p);
	dev->p = nullptr;
	put_device(dev);
	return ret;
}

// Takes the device out of everything device_add put it into, but leaves the record: the caller's
// own reference keeps it until put_device. Needs a device whose device_add succeeded. Listeners
// get two events, one while the device is still intact and one when it is gone.
void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	struct kobject *glue = dev->p->glue_dir;

	device_lock(dev);
	// Set under the device lock, so that whoever holds that lock sees one and the same answer for
	// as long as they hold it. kill_device sets the same mark.
	dev->p->dead = true;
	device_unlock(dev);
	bus_send_event(dev, BUS_EVENT_DEL_DEVICE);
	if (dev->fwnode && !IS_ERR(dev->fwnode) && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	mutex_lock(&device_children_mutex);
	list_del_init(&dev->p->parent_node);
	mutex_unlock(&device_children_mutex);
	// Decides for the steps below: a device added before /sys/devices existed has no files or
	// links to remove and sends no removal event.
	bool in_sysfs = dev->kobj.state_in_sysfs;

	if (in_sysfs && MAJOR(dev->devt)) {
		device_remove_sys_dev_entry(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	if (class_registered(dev)) {
		class_device_del(dev->dev_class, dev);
		if (in_sysfs)
			class_remove_device_entries(dev);
	}
	if (in_sysfs) {
		device_remove_file(dev, &dev_attr_uevent);
		device_remove_groups_all(dev);
	}
	// The driver goes while the device is still on its bus and before device_links_purge, which
	// warns about supplier links that are still active.
	device_release_driver(dev);
	if (in_sysfs)
		bus_remove_device_links(dev);
	bus_remove_device(dev);
	driver_deferred_probe_del(dev);
	software_node_unlink_device(dev);
	mutex_lock(&devices_added_mutex);
	list_del_init(&dev->p->all_node);
	mutex_unlock(&devices_added_mutex);
	device_links_purge(dev);
	// Not left to device_kobj_release: somebody may hold a reference long after the device is
	// gone, and its managed resources should not stay claimed until then.
	devres_release_everything(dev);
	if (in_sysfs) {
		kobject_uevent(&dev->kobj, KOBJ_REMOVE);
		kobject_del(&dev->kobj);
	}
	// Comes after kobject_del, so that the directory no longer contains this device when the last
	// holder deletes it.
	device_put_glue_dir(dev, glue);
	dev->p->glue_dir = nullptr;
	bus_send_event(dev, BUS_EVENT_REMOVED_DEVICE);
	// Gives back the reference device_add took on the parent.
	put_device(parent);
}

// An error pointer in secondary marks a node as being a secondary itself, as set_secondary_fwnode
// writes it. Null or a real node there makes it a primary one.
static bool fwnode_is_primary(const struct fwnode_handle *fwnode)
{
	return fwnode && !IS_ERR(fwnode->secondary);
}

// A secondary node never has one of its own; it hangs on the primary, or
// is the device's node when there is no primary.
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode)
{
	if (fwnode)
		fwnode->secondary = (struct fwnode_handle *)ERR_PTR(-ENODEV);
	// A null argument takes the secondary off a primary node. Where the device has no primary, its
	// node is replaced outright, so null then leaves it without a node.
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
}

// The node a device is described by, in both of its forms.
void device_set_node(struct device *dev, struct fwnode_handle *fwnode)
{
	dev->fwnode = fwnode;
	dev->of_node = to_of_node(fwnode);
}

int device_register(struct device *dev)
{
	device_initialize(dev);
	return device_add(dev);
}

// The put drops the reference from device_initialize, so the record may be gone on return unless
// somebody else holds one.
void device_unregister(struct device *dev)
{
	device_del(dev);
	put_device(dev);
}

// Walks the children in either direction. A non-zero result of fn stops further calls, but the
// loop runs on so that the remaining references are dropped. Returns that result, or -ENOMEM when
// there are children but no memory for the array; no children at all is success.
static int device_for_each_child_dir(struct device *parent, void *data, int (*fn)(struct device *dev, void *data),
				     bool reverse)
{
	unsigned int n = 0, i = 0;
	struct device_private_part *p;
	struct device **kids;
	int ret = 0;

	if (!parent->p)
		return 0;
	// A snapshot with references: fn may sleep or unregister the child.
	mutex_lock(&device_children_mutex);
	list_for_each_entry(p, &parent->p->children, parent_node)
		n++;
	kids = n ? (struct device **)kcalloc(n, sizeof(*kids), GFP_KERNEL) : nullptr;
	if (kids)
		list_for_each_entry(p, &parent->p->children, parent_node)
			kids[i++] = get_device(p->device);
	mutex_unlock(&device_children_mutex);
	for (unsigned int j = 0; j < i; j++) {
		// With three children in the snapshot the reverse walk takes the indexes 2, 1, 0.
		struct device *kid = kids[reverse ? i - 1 - j : j];

		if (!ret)
			ret = fn(kid, data);
		put_device(kid);
	}
	kfree(kids);
	return n && !kids ? -ENOMEM : ret;
}

int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	return device_for_each_child_dir(parent, data, fn, false);
}

int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data))
{
	return device_for_each_child_dir(parent, data, fn, true);
}

// Newest first, so that children go down before the devices they hang on.
void device_shutdown(void)
{
	// Nothing probes behind the shutdown's back.
	wait_for_device_probe();
	device_probe_block();
	mutex_lock(&devices_added_mutex);
	// The mutex is dropped during the callbacks, so the list may change meanwhile. For that reason
	// the tail is looked up afresh in each round instead of following a saved pointer, and an
	// entry is unlinked before its callbacks so that it is not met again.
	while (!list_empty(&devices_added)) {
		struct device_private_part *p = list_last_entry(&devices_added, struct device_private_part, all_node);
		// Both references are taken while the list is still locked. They keep the device and its
		// parent from being freed by somebody unregistering them while the callbacks run.
		struct device *dev = get_device(p->device);
		struct device *parent = get_device(dev->parent);

		list_del_init(&p->all_node);
		mutex_unlock(&devices_added_mutex);
		// The parent first: a parent's callbacks never run beside its child's.
		if (parent)
			device_lock(parent);
		device_lock(dev);
		if (dev->dev_class && dev->dev_class->shutdown_pre) {
			if (initcall_debug)
				dev_info(dev, "shutdown_pre\n");
			dev->dev_class->shutdown_pre(dev);
		}
		// The bus's shutdown stands in for the driver's: the driver's own is called when the bus
		// has none. The class's shutdown_pre has run before either.
		if (dev->bus && dev->bus->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->bus->shutdown(dev);
		} else if (dev->driver && dev->driver->shutdown) {
			if (initcall_debug)
				dev_info(dev, "shutdown\n");
			dev->driver->shutdown(dev);
		}
		device_unlock(dev);
		if (parent)
			device_unlock(parent);
		put_device(parent);
		put_device(dev);
		mutex_lock(&devices_added_mutex);
	}
	mutex_unlock(&devices_added_mutex);
}

// Class devices made on a driver's behalf: the record is the core's own.
static void device_create_release(struct device *dev) { kfree(dev); }

// From device_initialize on the record belongs to its reference count, so both failures leave
// through put_device and device_create_release frees it. The driver data is set before device_add,
// since files and listeners may use it as soon as the device appears. Failure is an error pointer,
// not null.
struct device *device_create_groups_vargs(struct device_class *cls, struct device *parent, dev_t devt,
					  void *drvdata, const struct attribute_group **groups, const char *fmt,
					  va_list args)
{
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	int retval;

	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	device_initialize(dev);
	dev->devt = devt;
	dev->dev_class = cls;
	dev->parent = parent;
	dev->groups = groups;
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	retval = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (retval)
		goto error;
	retval = device_add(dev);
	if (retval)
		goto error;
	return dev;
error:
	put_device(dev);
	return (struct device *)ERR_PTR(retval);
}

struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, nullptr, fmt, vargs);
	va_end(vargs);
	return dev;
}

// The groups are created inside device_add, before the add event, so user space finds the files
// when it hears of the device. Adding them after device_create would leave a gap.
struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

// The lookup returns with a reference of its own. It can be dropped at once because the
// registration still holds one, which device_unregister gives up at its end. A number that no
// device of the class has is ignored.
void device_destroy(struct device_class *cls, dev_t devt)
{
	struct device *dev = class_find_device_by_devt(cls, devt);

	if (dev) {
		put_device(dev);
		device_unregister(dev);
	}
}

// Root devices: bare directories at the top of /sys/devices that drivers
// hang their devices under, linked to the module that made them.
struct root_device_record {
	struct device dev;
	struct module *owner;
};

static void root_device_release(struct device *dev)
{
	kfree(container_of(dev, struct root_device_record, dev));
}

// Until device_register the record has no reference count and is freed directly. After a failed
// registration it has to go through put_device, and once registered through device_unregister;
// both end in root_device_release.
struct device *__root_device_register(const char *name, struct module *owner)
{
	struct root_device_record *root = (struct root_device_record *)kzalloc(sizeof(*root), GFP_KERNEL);

	if (!root)
		return (struct device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(&root->dev, "%s", name);
	if (err) {
		kfree(root);
		return (struct device *)ERR_PTR(err);
	}
	root->dev.release = root_device_release;
	err = device_register(&root->dev);
	if (err) {
		put_device(&root->dev);
		return (struct device *)ERR_PTR(err);
	}
	if (owner) {
		err = sysfs_create_link(&root->dev.kobj, &owner->mkobj.kobj, "module");
		if (err) {
			device_unregister(&root->dev);
			return (struct device *)ERR_PTR(err);
		}
		// Set when the link exists: root_device_unregister takes a non-null owner as the sign that
		// there is a link to remove.
		root->owner = owner;
	}
	return &root->dev;
}

void root_device_unregister(struct device *dev)
{
	struct root_device_record *root = container_of(dev, struct root_device_record, dev);

	if (root->owner)
		sysfs_remove_link(&root->dev.kobj, "module");
	device_unregister(dev);
}

/* ---- Renaming, moving and re-owning a registered device ---- */

int device_rename(struct device *dev, const char *new_name)
{
	struct kobject *kobj;
	char *old_name;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	kobj = &dev->kobj;
	old_name = kstrdup(dev_name(dev), GFP_KERNEL);
	if (!old_name) {
		error = -ENOMEM;
		goto out;
	}
	if (dev->dev_class) {
		struct kobject *cdir = class_dir(dev->dev_class);

		if (!cdir) {
			error = -EINVAL;
			goto out;
		}
		// The link in the class directory is renamed before the kobject. If this first step fails
		// nothing has changed yet and there is nothing to undo.
		error = sysfs_rename_link_ns(cdir, kobj, old_name, new_name, device_namespace_tag(dev));
		if (error)
			goto out;
		error = kobject_rename(kobj, new_name);
		// The class link names the device: it keeps the old name with it.
		if (error)
			sysfs_rename_link_ns(cdir, kobj, new_name, old_name, device_namespace_tag(dev));
	} else {
		error = kobject_rename(kobj, new_name);
	}
out:
	put_device(dev);
	kfree(old_name);
	return error;
}

// Moves the "device" link inside dev's own directory from one parent to the other. Either parent
// may be null. device_move calls it a second time with the parents swapped to undo a failed move.
static int device_move_class_links(struct device *dev, struct device *old_parent, struct device *new_parent)
{
	int error = 0;

	if (old_parent)
		sysfs_remove_link(&dev->kobj, "device");
	if (new_parent)
		error = sysfs_create_link(&dev->kobj, &new_parent->kobj, "device");
	return error;
}

// The shutdown order: the device's place in the list of added devices.
static void device_order_after(struct device *dev, struct device *anchor, bool anchor_moves)
{
	mutex_lock(&devices_added_mutex);
	// The list is shut down from its end, so dev has to stand behind the anchor. Either dev moves
	// to just behind the anchor or the anchor to just before dev: from D, A, P with device D and
	// anchor P the first gives A, P, D and the second P, D, A. Without an anchor dev goes to the
	// end. Devices that are not on the list are left out.
	if (dev->p && !list_empty(&dev->p->all_node)) {
		if (!anchor)
			list_move_tail(&dev->p->all_node, &devices_added);
		else if (anchor->p && !list_empty(&anchor->p->all_node)) {
			if (anchor_moves)
				list_move_tail(&anchor->p->all_node, &dev->p->all_node);
			else
				list_move(&dev->p->all_node, &anchor->p->all_node);
		}
	}
	mutex_unlock(&devices_added_mutex);
}

// Moves the directory first, then the parent pointer and the lists of children, then the class
// link, and at the end the glue directory and the shutdown order. The reference taken on
// new_parent passes to dev->parent, and the one on the old parent is dropped. A null new_parent
// leaves the choice of directory to device_parent_dir.
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order)
{
	struct device *old_parent;
	struct kobject *new_parent_kobj;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	new_parent = get_device(new_parent);
	new_parent_kobj = device_parent_dir(dev, new_parent);
	if (IS_ERR(new_parent_kobj)) {
		error = (int)PTR_ERR(new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	error = kobject_move(&dev->kobj, new_parent_kobj);
	if (error) {
		// device_parent_dir may have taken a hold on a glue directory for the move that did not
		// happen.
		device_put_glue_dir(dev, new_parent_kobj);
		put_device(new_parent);
		goto out;
	}
	old_parent = dev->parent;
	dev->parent = new_parent;
	mutex_lock(&device_children_mutex);
	if (old_parent)
		list_del_init(&dev->p->parent_node);
	if (new_parent && new_parent->p)
		list_add_tail(&dev->p->parent_node, &new_parent->p->children);
	mutex_unlock(&device_children_mutex);
	if (class_registered(dev)) {
		error = device_move_class_links(dev, old_parent, new_parent);
		if (error) {
			// Back where it was; further errors cannot be helped.
			device_move_class_links(dev, new_parent, old_parent);
			if (!kobject_move(&dev->kobj, old_parent ? &old_parent->kobj : nullptr)) {
				mutex_lock(&device_children_mutex);
				list_del_init(&dev->p->parent_node);
				dev->parent = old_parent;
				if (old_parent && old_parent->p)
					list_add_tail(&dev->p->parent_node, &old_parent->p->children);
				mutex_unlock(&device_children_mutex);
			}
			device_put_glue_dir(dev, new_parent_kobj);
			put_device(new_parent);
			goto out;
		}
	}
	// The old glue directory loses the device: the last one out deletes it.
	device_put_glue_dir(dev, dev->p->glue_dir);
	dev->p->glue_dir = new_parent_kobj;
	switch (dpm_order) {
	case DPM_ORDER_NONE:
		break;
	case DPM_ORDER_DEV_AFTER_PARENT:
		if (new_parent)
			device_order_after(dev, new_parent, false);
		break;
	case DPM_ORDER_PARENT_BEFORE_DEV:
		if (new_parent)
			device_order_after(dev, new_parent, true);
		break;
	case DPM_ORDER_DEV_LAST:
		device_order_after(dev, nullptr, false);
		break;
	}
	put_device(old_parent);
out:
	put_device(dev);
	return error;
}

int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid)
{
	struct kobject *kobj;
	int error;

	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	kobj = &dev->kobj;
	error = sysfs_change_owner(kobj, kuid, kgid);
	if (error)
		goto out;
	error = sysfs_file_change_owner(kobj, dev_attr_uevent.attr.name, kuid, kgid);
	if (error)
		goto out;
	if (dev->dev_class) {
		error = sysfs_groups_change_owner(kobj, dev->dev_class->dev_groups, kuid, kgid);
		if (error)
			goto out;
	}
	if (dev->type) {
		error = sysfs_groups_change_owner(kobj, dev->type->groups, kuid, kgid);
		if (error)
			goto out;
	}
	error = sysfs_groups_change_owner(kobj, dev->groups, kuid, kgid);
	if (error)
		goto out;
	if (device_has_online_file(dev)) {
		error = sysfs_file_change_owner(kobj, dev_attr_online.attr.name, kuid, kgid);
		if (error)
			goto out;
	}
	if (!class_dir(dev->dev_class)) {
		error = -EINVAL;
		goto out;
	}
	error = sysfs_change_link_owner(class_dir(dev->dev_class), &dev->kobj, dev_name(dev), kuid, kgid);
out:
	put_device(dev);
	return error;
}

/* ---- Finding devices ---- */

bool kill_device(struct device *dev)
{
	// True for the caller that set the mark, so that one of several would-be removers goes on. The
	// test and the write are separate steps and no lock is taken here: callers have to hold the
	// device lock, under which device_del sets the mark too.
	if (dev->p->dead)
		return false;
	dev->p->dead = true;
	return true;
}

// sysfs_streq disregards a trailing newline, so a name that came in through a sysfs write matches
// as it is: "uart0\n" finds uart0.
int device_match_name(struct device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int device_match_of_node(struct device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(struct device *dev, const void *fwnode) { return __dev_fwnode(dev) == fwnode; }
int device_match_devt(struct device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }
// There are no ACPI tables here: only a lookup for nothing matches.
int device_match_acpi_dev(struct device *dev, const void *adev) { return (void)dev, adev == nullptr; }
int device_match_acpi_handle(struct device *dev, const void *handle) { return (void)dev, handle == nullptr; }
int device_match_any(struct device *dev, const void *unused) { return (void)dev, (void)unused, 1; }

// Returns the first child, oldest first, for which match is non-zero, or null. The caller gets a
// reference and has to put it. match runs under device_children_mutex, so it must not add, remove
// or walk children itself.
struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data))
{
	struct device_private_part *p;
	struct device *found = nullptr;

	if (!parent || !parent->p)
		return nullptr;
	mutex_lock(&device_children_mutex);
	list_for_each_entry(p, &parent->p->children, parent_node)
		if (match(p->device, data) && (found = get_device(p->device)))
			break;
	mutex_unlock(&device_children_mutex);
	return found;
}

struct device *device_find_child_by_name(struct device *parent, const char *name)
{
	return device_find_child(parent, name, device_match_name);
}

struct device *device_find_any_child(struct device *parent)
{
	return device_find_child(parent, nullptr, device_match_any);
}

/* ---- Attribute helpers ---- */

ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	return sysfs_emit(buf, "%lx\n", *(unsigned long *)container_of(attr, struct dev_ext_attribute, attr)->var);
}

ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	unsigned long new_value;
	// Base 0 takes the radix from the text: "0x10" is 16, "010" is 8 and "10" is 10.
	int ret = _kstrtoul(buf, 0, &new_value);

	(void)dev;
	if (ret)
		return ret;
	*(unsigned long *)container_of(attr, struct dev_ext_attribute, attr)->var = new_value;
	return (ssize_t)size;
}

ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	return sysfs_emit(buf, "%d\n", *(int *)container_of(attr, struct dev_ext_attribute, attr)->var);
}

ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	long new_value;
	int ret = _kstrtol(buf, 0, &new_value);

	(void)dev;
	if (ret)
		return ret;
	// The text is parsed as a long so that the range can be checked: where a long has 64 bits,
	// 2147483648 parses but is one above INT_MAX, and it is refused rather than wrapped to a
	// negative number.
	if (new_value > INT_MAX || new_value < INT_MIN)
		return -EINVAL;
	*(int *)container_of(attr, struct dev_ext_attribute, attr)->var = (int)new_value;
	return (ssize_t)size;
}

ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	return sysfs_emit(buf, "%d\n", *(bool *)container_of(attr, struct dev_ext_attribute, attr)->var);
}

ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	(void)dev;
	if (kstrtobool(buf, (bool *)container_of(attr, struct dev_ext_attribute, attr)->var) < 0)
		return -EINVAL;
	return (ssize_t)size;
}

// For an attribute that is removed from within its own callback. An ordinary removal waits for
// running callbacks to end and would wait for itself here. The result is true for the one caller
// that did the removal.
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr)
{
	return dev ? sysfs_remove_file_self(&dev->kobj, &attr->attr) : false;
}

int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

// The managed record holds just a pointer to the group, so res is a pointer to that pointer.
static void devm_attr_group_remove(struct device *dev, void *res)
{
	sysfs_remove_group(&dev->kobj, *(const struct attribute_group **)res);
}

static void devm_attr_groups_remove(struct device *dev, void *res)
{
	sysfs_remove_groups(&dev->kobj, *(const struct attribute_group ***)res);
}

// The record is allocated before the group is created, so that after the creation nothing can fail
// any more. devres_add then ties the removal to the release of the device's managed resources. The
// group is stored by address and has to stay valid until then.
int devm_device_add_group(struct device *dev, const struct attribute_group *grp)
{
	auto **devres = (const struct attribute_group **)devres_alloc(devm_attr_group_remove,
								     sizeof(const struct attribute_group *), GFP_KERNEL);
	int error;

	if (!devres)
		return -ENOMEM;
	error = sysfs_create_group(&dev->kobj, grp);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = grp;
	devres_add(dev, devres);
	return 0;
}

int devm_device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	// One level of pointer more than for a single group: the record stores the address of the
	// caller's null-terminated array, which must therefore stay in place as well.
	auto ***devres = (const struct attribute_group ***)devres_alloc(
		devm_attr_groups_remove, sizeof(const struct attribute_group **), GFP_KERNEL);
	int error;

	if (!devres)
		return -ENOMEM;
	error = sysfs_create_groups(&dev->kobj, groups);
	if (error) {
		devres_free(devres);
		return error;
	}
	*devres = groups;
	devres_add(dev, devres);
	return 0;
}

/* ---- Device links ---- */

// Writers of links and the binding hooks; readers walk links under SRCU.
static DEFINE_MUTEX(device_links_mutex);
// Every firmware-node link list; taken before device_links_mutex.
static DEFINE_MUTEX(fwnode_links_mutex);
static struct fwnode_handle *fwnode_links_waiting_supplier(struct fwnode_handle *fwnode);
static void fw_devlink_bound_device(struct device *dev);
DEFINE_STATIC_SRCU(device_links_srcu);
// Held once from start-up until the late resume: no sync_state before then.
static unsigned int sync_state_pause_count = 1;
// Linked through links.defer_sync, the same node that the local sync lists use. A device can thus
// be on one of them at a time, and it has to leave this list before it is queued on another.
static LIST_HEAD(sync_state_deferred_list);
bool fw_devlink_best_effort_mode;

// Inference, cycle and tracking marks are masked off, and what is left has to be exactly
// DL_SYNC_STATE_ONLY; with DL_PM_RUNTIME beside it the answer is no. Such links set no order for
// probing or shutdown, so the dependency walks skip them and they may form loops.
static bool device_link_flag_is_sync_state_only(u32 flags)
{
	return (flags & ~(DL_INFERRED | DL_CYCLE | DL_MANAGED)) == DL_SYNC_STATE_ONLY;
}

static bool device_is_ancestor(struct device *dev, struct device *target)
{
	while (target->parent) {
		target = target->parent;
		if (dev == target)
			return true;
	}
	return false;
}

// Whether dev, its children or its consumers need target: a link the
// other way would close a loop.
static int device_is_dependent(struct device *dev, void *target)
{
	// If A consumes B, a request to make B a consumer of A asks whether B's side needs A; A turns
	// up among B's consumers and the link is refused. The walk itself has no guard against loops:
	// it ends because device_link_add lets no ordering link close one.
	struct device_link *link;
	int ret;

	if (dev == target || device_is_ancestor(dev, (struct device *)target))
		return 1;
	ret = device_for_each_child(dev, target, device_is_dependent);
	if (ret)
		return ret;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (device_link_flag_is_sync_state_only(link->flags))
			continue;
		if (link->consumer == target)
			return 1;
		ret = device_is_dependent(link->consumer, target);
		if (ret)
			break;
	}
	return ret;
}

// A link may be added at any moment, also from within a probe, so its first state is derived from
// how far both ends are with their drivers. A bound supplier with a probing consumer gives
// DL_STATE_CONSUMER_PROBE, and with a bound one DL_STATE_ACTIVE. A supplier without a driver gives
// DL_STATE_DORMANT whatever the consumer does.
static void device_link_init_status(struct device_link *link, struct device *consumer, struct device *supplier)
{
	switch (supplier->links.status) {
	case DL_DEV_PROBING:
		link->status = consumer->links.status == DL_DEV_PROBING ? DL_STATE_CONSUMER_PROBE : DL_STATE_DORMANT;
		break;
	case DL_DEV_DRIVER_BOUND:
		switch (consumer->links.status) {
		case DL_DEV_PROBING:
			link->status = DL_STATE_CONSUMER_PROBE;
			break;
		case DL_DEV_DRIVER_BOUND:
			link->status = DL_STATE_ACTIVE;
			break;
		default:
			link->status = DL_STATE_AVAILABLE;
			break;
		}
		break;
	case DL_DEV_UNBINDING:
		link->status = DL_STATE_SUPPLIER_UNBIND;
		break;
	default:
		link->status = DL_STATE_DORMANT;
		break;
	}
}

// The shutdown order: a consumer goes down before its suppliers, so it
// moves behind them with everything that depends on it.
static int device_reorder_to_tail(struct device *dev, void *not_used)
{
	struct device_link *link;

	(void)not_used;
	// The device moves before its children and consumers, so each of them lands behind what it
	// depends on. One that is reached by two paths is moved twice and ends up behind both.
	if (device_is_registered(dev))
		device_order_after(dev, nullptr, false);
	device_for_each_child(dev, nullptr, device_reorder_to_tail);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (device_link_flag_is_sync_state_only(link->flags))
			continue;
		device_reorder_to_tail(link->consumer, nullptr);
	}
	return 0;
}

void device_links_reorder_tail(struct device *dev)
{
	int idx = srcu_read_lock(&device_links_srcu);

	device_reorder_to_tail(dev, nullptr);
	srcu_read_unlock(&device_links_srcu, idx);
}

// These flags need a link whose state the core tracks, which is why DL_STATELESS together with one
// of them is refused.
#define DL_MANAGED_LINK_FLAGS \
	(DL_AUTOREMOVE_CONSUMER | DL_AUTOREMOVE_SUPPLIER | DL_AUTOPROBE_CONSUMER | DL_SYNC_STATE_ONLY | DL_INFERRED | DL_CYCLE)
#define DL_ADD_VALID_FLAGS (DL_MANAGED_LINK_FLAGS | DL_STATELESS | DL_PM_RUNTIME | DL_RPM_ACTIVE)

// Returns the link between two devices and makes it when there is none. There is one link per
// pair: a further request is merged into it through its flags and reference count. Null means a
// bad combination of flags, an unregistered supplier, a link that would close a loop or come too
// late, or a lack of memory.
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags)
{
	struct device_link *link;

	if (!consumer || !supplier || consumer == supplier || (flags & ~DL_ADD_VALID_FLAGS) ||
	    ((flags & DL_STATELESS) && (flags & DL_MANAGED_LINK_FLAGS)) ||
	    ((flags & DL_AUTOPROBE_CONSUMER) && (flags & (DL_AUTOREMOVE_CONSUMER | DL_AUTOREMOVE_SUPPLIER))))
		return nullptr;
	if (!(flags & DL_STATELESS))
		flags |= DL_MANAGED;
	// DL_SYNC_STATE_ONLY tolerates just DL_INFERRED and DL_CYCLE beside it; with another flag the
	// link would have to do more than hold back sync_state.
	if ((flags & DL_SYNC_STATE_ONLY) && !device_link_flag_is_sync_state_only(flags))
		return nullptr;

	mutex_lock(&device_links_mutex);
	// The loop check is left out for a sync-state link, which sets no order and so may point
	// against an existing one.
	if (!device_is_registered(supplier) ||
	    (!(flags & DL_SYNC_STATE_ONLY) && device_is_dependent(consumer, supplier))) {
		link = nullptr;
		goto out;
	}
	// A sync-state link only holds back sync_state: too late once the consumer is bound.
	if ((flags & DL_SYNC_STATE_ONLY) && consumer->links.status != DL_DEV_NO_DRIVER &&
	    consumer->links.status != DL_DEV_PROBING) {
		link = nullptr;
		goto out;
	}
	// With both removal flags given, the supplier's wins, so that a link follows a single removal
	// rule.
	if (flags & DL_AUTOREMOVE_SUPPLIER)
		flags &= ~DL_AUTOREMOVE_CONSUMER;

	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer != consumer)
			continue;
		// An explicit request outranks an inferred link. Without DL_INFERRED the link is no longer
		// weakened by fw_devlink_relax_link.
		if (link->flags & DL_INFERRED && !(flags & DL_INFERRED))
			link->flags &= ~DL_INFERRED;
		if (flags & DL_PM_RUNTIME) {
			link->flags |= DL_PM_RUNTIME;
			if (flags & DL_RPM_ACTIVE)
				refcount_inc(&link->rpm_active);
		}
		if (flags & DL_STATELESS) {
			// Each stateless request holds a reference of its own, to be dropped by one
			// device_link_del. The tracking of a managed link accounts for one reference, however
			// often it is asked for.
			kref_get(&link->kref);
			if (link->flags & DL_SYNC_STATE_ONLY && !(link->flags & DL_STATELESS)) {
				link->flags |= DL_STATELESS;
				goto reorder;
			}
			link->flags |= DL_STATELESS;
			goto out;
		}
		// Merging can only lengthen the link's life: removal with the supplier's driver replaces
		// removal with the consumer's, and a request with neither flag makes the link outlast
		// both.
		if (flags & DL_AUTOREMOVE_SUPPLIER) {
			if (link->flags & DL_AUTOREMOVE_CONSUMER) {
				link->flags &= ~DL_AUTOREMOVE_CONSUMER;
				link->flags |= DL_AUTOREMOVE_SUPPLIER;
			}
		} else if (!(flags & DL_AUTOREMOVE_CONSUMER)) {
			link->flags &= ~(DL_AUTOREMOVE_CONSUMER | DL_AUTOREMOVE_SUPPLIER);
		}
		// A link that was purely stateless so far becomes tracked. It needs the reference that
		// device_link_drop_managed will drop later, and a state that fits what both drivers are
		// doing now.
		if (!(link->flags & DL_MANAGED)) {
			kref_get(&link->kref);
			link->flags |= DL_MANAGED;
			device_link_init_status(link, consumer, supplier);
		}
		if (link->flags & DL_SYNC_STATE_ONLY && !(flags & DL_SYNC_STATE_ONLY)) {
			// Until now the link set no order. As a full link it does, so the consumer has to move
			// behind the supplier in the shutdown list.
			link->flags &= ~DL_SYNC_STATE_ONLY;
			goto reorder;
		}
		goto out;
	}

	link = (struct device_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		goto out;
	refcount_set(&link->rpm_active, 1);
	get_device(supplier);
	link->supplier = supplier;
	INIT_LIST_HEAD(&link->s_node);
	get_device(consumer);
	link->consumer = consumer;
	INIT_LIST_HEAD(&link->c_node);
	link->flags = flags;
	kref_init(&link->kref);

	device_initialize(&link->link_dev);
	link->link_dev.dev_class = &devlink_class;
	link->link_dev.power.no_pm = true;
	dev_set_name(&link->link_dev, "%s:%s--%s:%s", dev_bus_name(supplier), dev_name(supplier),
		     dev_bus_name(consumer), dev_name(consumer));
	if (device_add(&link->link_dev)) {
		// The class's release frees the link and drops both references.
		put_device(&link->link_dev);
		link = nullptr;
		goto out;
	}
	if (flags & DL_PM_RUNTIME && flags & DL_RPM_ACTIVE)
		refcount_inc(&link->rpm_active);
	if (flags & DL_STATELESS)
		link->status = DL_STATE_NONE;
	else
		device_link_init_status(link, consumer, supplier);
	// The link is put on the lists when its fields and its state are complete, as readers may come
	// across it from this moment on.
	list_add_tail_rcu(&link->s_node, &supplier->links.consumers);
	list_add_tail_rcu(&link->c_node, &consumer->links.suppliers);
	if (flags & DL_SYNC_STATE_ONLY)
		goto out;
reorder:
	device_reorder_to_tail(consumer, nullptr);
out:
	mutex_unlock(&device_links_mutex);
	return link;
}

static void device_link_release_fn(struct work_struct *work)
{
	struct device_link *link = container_of(work, struct device_link, rm_work);

	// Readers walking the lists under SRCU may still see it.
	synchronize_srcu(&device_links_srcu);
	put_device(link->consumer);
	put_device(link->supplier);
	kfree(link);
}

// The final release waits for SRCU readers and drops two device references, so it is handed to a
// work item: the last reference may go while device_links_mutex is held. Before
// device_model_sets_init has made the queue it runs on the spot.
static void devlink_dev_release(struct device *dev)
{
	struct device_link *link = container_of(dev, struct device_link, link_dev);

	INIT_WORK(&link->rm_work, device_link_release_fn);
	if (device_link_wq)
		queue_work(device_link_wq, &link->rm_work);
	else
		device_link_release_fn(&link->rm_work);
}

// On return the releases queued so far have run, and with them the references these links held on
// their consumers and suppliers are gone.
void device_link_wait_removal(void)
{
	if (device_link_wq)
		flush_workqueue(device_link_wq);
}

// Call with device_links_mutex held. The link leaves both lists at once, while its memory goes
// later through devlink_dev_release. device_links_purge calls this directly, without regard to the
// count, because a leaving device takes its links with it.
static void __device_link_del(struct kref *kref)
{
	struct device_link *link = container_of(kref, struct device_link, kref);

	list_del_rcu(&link->s_node);
	list_del_rcu(&link->c_node);
	device_unregister(&link->link_dev);
}

// What a caller may give back is a stateless reference. A managed link belongs to the core and is
// refused with a warning, unless its consumer is no longer registered; then it is deleted
// outright.
static void device_link_put_kref(struct device_link *link)
{
	if (link->flags & DL_STATELESS)
		kref_put(&link->kref, __device_link_del);
	else if (!device_is_registered(link->consumer))
		__device_link_del(&link->kref);
	else
		WARN(1, "Unable to drop a managed device link reference\n");
}

void device_link_del(struct device_link *link)
{
	mutex_lock(&device_links_mutex);
	device_link_put_kref(link);
	mutex_unlock(&device_links_mutex);
}

void device_link_remove(void *consumer, struct device *supplier)
{
	struct device_link *link;

	if (WARN_ON(consumer == supplier))
		return;
	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &supplier->links.consumers, s_node) {
		if (link->consumer == consumer) {
			device_link_put_kref(link);
			break;
		}
	}
	mutex_unlock(&device_links_mutex);
}

// Ends the tracking, not necessarily the link: while stateless references are left it lives on
// with DL_STATE_NONE, and the binding hooks pass over it. Otherwise it leaves the lists here, so
// the loops that call this use the _safe form of iteration.
static void device_link_drop_managed(struct device_link *link)
{
	link->flags &= ~DL_MANAGED;
	WRITE_ONCE(link->status, DL_STATE_NONE);
	kref_put(&link->kref, __device_link_del);
}

// A device leaving takes its links with it, last added first.
static void device_links_purge(struct device *dev)
{
	struct device_link *link, *ln;

	// The device that represents a link has no links of its own. It is also deleted from
	// __device_link_del with device_links_mutex held, so going on would take the mutex a second
	// time.
	if (dev->dev_class == &devlink_class)
		return;
	mutex_lock(&device_links_mutex);
	list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
		WARN_ON(link->status == DL_STATE_ACTIVE);
		__device_link_del(&link->kref);
	}
	list_for_each_entry_safe_reverse(link, ln, &dev->links.consumers, s_node) {
		WARN_ON(link->status != DL_STATE_DORMANT && link->status != DL_STATE_NONE);
		__device_link_del(&link->kref);
	}
	mutex_unlock(&device_links_mutex);
}

/* sync_state: a supplier hears once that every consumer has probed. */

static bool dev_has_sync_state(struct device *dev)
{
	return dev && ((dev->bus && dev->bus->sync_state) || (dev->driver && dev->driver->sync_state));
}

// Queues dev when its managed consumers are all active; having none counts as well. Call with
// device_links_mutex held. The callback is left to device_links_flush_sync_list, which takes
// device locks and runs after the mutex is dropped. state_synced is set already at this point, so
// a later pass cannot queue the device again.
static void __device_links_queue_sync_state(struct device *dev, struct list_head *list)
{
	struct device_link *link;

	if (!dev_has_sync_state(dev) || dev->state_synced)
		return;
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status != DL_STATE_ACTIVE)
			return;
	}
	dev->state_synced = true;
	if (WARN_ON(!list_empty(&dev->links.defer_sync)))
		return;
	get_device(dev);
	list_add_tail(&dev->links.defer_sync, list);
}

// Call without device_links_mutex. dont_lock_dev is the device whose lock the caller already
// holds, such as the one being bound in device_links_bound_update; locking it again would
// deadlock. A sync_state of the bus takes the place of the driver's. The put matches the reference
// taken when the device was queued.
static void device_links_flush_sync_list(struct list_head *list, struct device *dont_lock_dev)
{
	struct device *dev, *tmp;

	list_for_each_entry_safe(dev, tmp, list, links.defer_sync) {
		list_del_init(&dev->links.defer_sync);
		if (dev != dont_lock_dev)
			device_lock(dev);
		if (dev->bus && dev->bus->sync_state)
			dev->bus->sync_state(dev);
		else if (dev->driver && dev->driver->sync_state)
			dev->driver->sync_state(dev);
		if (dev != dont_lock_dev)
			device_unlock(dev);
		put_device(dev);
	}
}

// While paused a supplier waits on the deferred list (once), else it is queued.
static void device_links_queue_or_defer(struct device *dev, struct list_head *list)
{
	if (sync_state_pause_count) {
		if (list_empty(&dev->links.defer_sync) && dev_has_sync_state(dev))
			list_add_tail(&dev->links.defer_sync, &sync_state_deferred_list);
	} else {
		__device_links_queue_sync_state(dev, list);
	}
}

// Pauses nest, and each has to be matched by one resume.
void device_links_supplier_sync_state_pause(void)
{
	mutex_lock(&device_links_mutex);
	sync_state_pause_count++;
	mutex_unlock(&device_links_mutex);
}

// Going from 2 to 1 changes nothing; going from 1 to 0 looks at the suppliers that were put off.
// One that still has an inactive consumer is taken off the list without a callback and is
// considered again when one of its consumers binds.
void device_links_supplier_sync_state_resume(void)
{
	struct device *dev, *tmp;
	LIST_HEAD(sync_list);

	mutex_lock(&device_links_mutex);
	if (!sync_state_pause_count) {
		WARN(true, "Unmatched sync_state pause/resume!");
		goto out;
	}
	sync_state_pause_count--;
	if (sync_state_pause_count)
		goto out;
	list_for_each_entry_safe(dev, tmp, &sync_state_deferred_list, links.defer_sync) {
		list_del_init(&dev->links.defer_sync);
		__device_links_queue_sync_state(dev, &sync_list);
	}
out:
	mutex_unlock(&device_links_mutex);
	device_links_flush_sync_list(&sync_list, nullptr);
}

unsigned int device_links_sync_state_paused(void) { return sync_state_pause_count; }

static int sync_state_resume_initcall(void)
{
	device_links_supplier_sync_state_resume();
	return 0;
}
late_initcall(sync_state_resume_initcall);

/* The driver-binding hooks. */

static bool dev_is_best_effort(struct device *dev)
{
	// Such a device may probe although an inferred supplier is missing, as long as no driver
	// matches that supplier.
	return (fw_devlink_best_effort_mode && dev->can_match) ||
	       (dev->fwnode && !IS_ERR(dev->fwnode) && (dev->fwnode->flags & FWNODE_FLAG_BEST_EFFORT));
}

// Undoes the marks device_links_supplier_check set before it met a supplier that is not ready. A
// bound supplier's link becomes available again and the others dormant. The latter is expected for
// sync-state links alone, because those are marked whatever state they were in.
static void device_links_missing_supplier(struct device *dev)
{
	struct device_link *link;

	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (link->status != DL_STATE_CONSUMER_PROBE)
			continue;
		if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
			WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
		} else {
			WARN_ON(!(link->flags & DL_SYNC_STATE_ONLY));
			WRITE_ONCE(link->status, DL_STATE_DORMANT);
		}
	}
}

// Returns 0 to go ahead, -EPROBE_DEFER to wait, and -EAGAIN when a best-effort device may try in
// spite of missing suppliers. Firmware-node links come first, as they stand for suppliers that may
// have no device yet, then the device links. Marking links as DL_STATE_CONSUMER_PROBE lets a
// supplier that wants to unbind see this probe in progress.
int device_links_supplier_check(struct device *dev)
{
	struct fwnode_handle *sup_fw;
	struct device_link *link;
	int ret = 0, fwnode_ret = 0;

	mutex_lock(&fwnode_links_mutex);
	sup_fw = fwnode_links_waiting_supplier(dev->fwnode);
	if (sup_fw) {
		if (!dev_is_best_effort(dev)) {
			fwnode_ret = -EPROBE_DEFER;
			dev_err_probe(dev, -EPROBE_DEFER, "wait for supplier %pfwf\n", sup_fw);
		} else {
			fwnode_ret = -EAGAIN;
		}
	}
	mutex_unlock(&fwnode_links_mutex);
	// Just the deferral ends the check here. -EAGAIN is carried on to the end, because a device
	// link may still turn it into a deferral.
	if (fwnode_ret == -EPROBE_DEFER)
		return fwnode_ret;

	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status != DL_STATE_AVAILABLE && !(link->flags & DL_SYNC_STATE_ONLY)) {
			if (dev_is_best_effort(dev) && link->flags & DL_INFERRED && !link->supplier->can_match) {
				ret = -EAGAIN;
				continue;
			}
			device_links_missing_supplier(dev);
			dev_err_probe(dev, -EPROBE_DEFER, "supplier %s not ready\n", dev_name(link->supplier));
			ret = -EPROBE_DEFER;
			break;
		}
		WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
	}
	dev->links.status = DL_DEV_PROBING;
	mutex_unlock(&device_links_mutex);
	return ret ? ret : fwnode_ret;
}

// For a binding that does not ask whether the suppliers are ready. Links to suppliers that are not
// available are dropped instead of waited for, and the rest are marked as if the check had passed,
// which is the state device_links_bound_update expects.
void device_links_forced_bind(struct device *dev)
{
	struct device_link *link, *ln;

	mutex_lock(&device_links_mutex);
	list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status != DL_STATE_AVAILABLE) {
			device_link_drop_managed(link);
			continue;
		}
		WRITE_ONCE(link->status, DL_STATE_CONSUMER_PROBE);
	}
	dev->links.status = DL_DEV_PROBING;
	mutex_unlock(&device_links_mutex);
}

// Links to consumers become available, then links to suppliers become active, and the device as
// well as each managed supplier is considered for sync_state. The caller holds the device's lock:
// the flush at the end is told not to take it.
void device_links_bound_update(struct device *dev)
{
	struct device_link *link, *ln;
	LIST_HEAD(sync_list);

	// Comes before the walks because it may add links to consumers. These start out dormant, as
	// this device is not marked bound yet, and the first walk makes them available together with
	// the older ones.
	if (dev->fwnode && !IS_ERR(dev->fwnode) && dev->fwnode->dev == dev)
		fw_devlink_bound_device(dev);
	device_remove_file(dev, waiting_for_supplier_attr());

	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			continue;
		WARN_ON(link->status != DL_STATE_DORMANT);
		WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
		if (link->flags & DL_AUTOPROBE_CONSUMER)
			deferred_probe_enqueue_checked(link->consumer);
	}
	device_links_queue_or_defer(dev, &sync_list);
	list_for_each_entry_safe(link, ln, &dev->links.suppliers, c_node) {
		struct device *supplier;

		if (!(link->flags & DL_MANAGED))
			continue;
		// Fetched beforehand because the link may be deleted below, while its supplier still has
		// to be considered for sync_state.
		supplier = link->supplier;
		if (link->flags & DL_SYNC_STATE_ONLY) {
			// Such a link was there to hold back the supplier's sync_state until this consumer had
			// bound; that has now happened.
			device_link_drop_managed(link);
		} else if (dev_is_best_effort(dev) && link->flags & DL_INFERRED &&
			   link->status != DL_STATE_CONSUMER_PROBE && !link->supplier->can_match) {
			device_link_drop_managed(link);
		} else {
			WARN_ON(link->status != DL_STATE_CONSUMER_PROBE);
			WRITE_ONCE(link->status, DL_STATE_ACTIVE);
		}
		device_links_queue_or_defer(supplier, &sync_list);
	}
	dev->links.status = DL_DEV_DRIVER_BOUND;
	mutex_unlock(&device_links_mutex);
	device_links_flush_sync_list(&sync_list, dev);
}

// The consumer's side after a failed probe or an unbind; call with device_links_mutex held. Links
// that go with the consumer's driver are dropped. Those in use fall back to available if the
// supplier is still bound, else to dormant.
static void __device_links_no_driver(struct device *dev)
{
	struct device_link *link, *ln;

	list_for_each_entry_safe_reverse(link, ln, &dev->links.suppliers, c_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->flags & DL_AUTOREMOVE_CONSUMER) {
			device_link_drop_managed(link);
			continue;
		}
		if (link->status != DL_STATE_CONSUMER_PROBE && link->status != DL_STATE_ACTIVE)
			continue;
		if (link->supplier->links.status == DL_DEV_DRIVER_BOUND) {
			WRITE_ONCE(link->status, DL_STATE_AVAILABLE);
		} else {
			WARN_ON(!(link->flags & DL_SYNC_STATE_ONLY));
			WRITE_ONCE(link->status, DL_STATE_DORMANT);
		}
	}
	dev->links.status = DL_DEV_NO_DRIVER;
}

// Consumers may already be probing or bound against this device while it probes, for example
// through links its driver added. Without a driver here those links go back to dormant.
void device_links_probe_failed(struct device *dev)
{
	struct device_link *link;

	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE)
			WRITE_ONCE(link->status, DL_STATE_DORMANT);
	}
	__device_links_no_driver(dev);
	mutex_unlock(&device_links_mutex);
}

// Expects that device_links_consumers_busy has returned false before, which leaves the managed
// consumer links in DL_STATE_SUPPLIER_UNBIND. From there they are dropped or made dormant, ready
// for the next driver.
void device_links_unbound_cleanup(struct device *dev)
{
	struct device_link *link, *ln;

	mutex_lock(&device_links_mutex);
	list_for_each_entry_safe(link, ln, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		WARN_ON(link->flags & DL_AUTOREMOVE_CONSUMER);
		WARN_ON(link->status != DL_STATE_SUPPLIER_UNBIND);
		if (link->status == DL_STATE_SUPPLIER_UNBIND && link->flags & DL_AUTOREMOVE_SUPPLIER)
			device_link_drop_managed(link);
		else
			WRITE_ONCE(link->status, DL_STATE_DORMANT);
	}
	// A supplier still waiting for its sync_state must not get the call once its driver is gone.
	list_del_init(&dev->links.defer_sync);
	__device_links_no_driver(dev);
	mutex_unlock(&device_links_mutex);
}

// Marks the links as it goes and stops at the first consumer in use; true means that
// device_links_consumers_unbind has to run before the question is put again. A marked link is no
// longer available, so device_links_supplier_check turns away consumers that try to probe in the
// meantime.
bool device_links_consumers_busy(struct device *dev)
{
	struct device_link *link;
	bool ret = false;

	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		if (!(link->flags & DL_MANAGED))
			continue;
		if (link->status == DL_STATE_CONSUMER_PROBE || link->status == DL_STATE_ACTIVE) {
			ret = true;
			break;
		}
		WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
	}
	// Set even when a consumer is busy: links added from now on start as DL_STATE_SUPPLIER_UNBIND
	// through device_link_init_status.
	dev->links.status = DL_DEV_UNBINDING;
	mutex_unlock(&device_links_mutex);
	return ret;
}

// The mutex cannot be held while waiting for a probe or detaching a consumer, since the hooks run
// there take it as well. Once it has been dropped the list may have changed, so the walk starts
// over. It comes to an end because a link that has been dealt with is marked and no longer reads
// as probing or active.
void device_links_consumers_unbind(struct device *dev)
{
	struct device_link *link;

start:
	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.consumers, s_node) {
		enum device_link_state status;

		if (!(link->flags & DL_MANAGED) || link->flags & DL_SYNC_STATE_ONLY)
			continue;
		status = link->status;
		if (status == DL_STATE_CONSUMER_PROBE) {
			mutex_unlock(&device_links_mutex);
			wait_for_device_probe();
			goto start;
		}
		WRITE_ONCE(link->status, DL_STATE_SUPPLIER_UNBIND);
		if (status == DL_STATE_ACTIVE) {
			struct device *consumer = link->consumer;

			get_device(consumer);
			mutex_unlock(&device_links_mutex);
			device_detach_with_parent(consumer);
			put_device(consumer);
			goto start;
		}
	}
	mutex_unlock(&device_links_mutex);
}

/* The "devlink" class: each link a device with its state and two pairs of links. */

static const char *const device_link_state_text[] = {"dormant", "available", "consumer probing", "active",
						     "supplier unbinding"};

// The status serves as index into the text table, so the table has to follow the order of the enum
// from zero. DL_STATE_NONE has no entry and is handled before.
static ssize_t status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	int status = to_devlink(dev)->status;

	(void)attr;
	if (status == DL_STATE_NONE)
		return sysfs_emit(buf, "not tracked\n");
	if (status >= 0 && status < (int)ARRAY_SIZE(device_link_state_text))
		return sysfs_emit(buf, "%s\n", device_link_state_text[status]);
	return sysfs_emit(buf, "unknown\n");
}

static ssize_t auto_remove_on_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct device_link *link = to_devlink(dev);

	(void)attr;
	if (link->flags & DL_AUTOREMOVE_SUPPLIER)
		return sysfs_emit(buf, "supplier unbind\n");
	if (link->flags & DL_AUTOREMOVE_CONSUMER)
		return sysfs_emit(buf, "consumer unbind\n");
	return sysfs_emit(buf, "never\n");
}

static ssize_t runtime_pm_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", !!(to_devlink(dev)->flags & DL_PM_RUNTIME));
}

static ssize_t sync_state_only_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sysfs_emit(buf, "%d\n", !!(to_devlink(dev)->flags & DL_SYNC_STATE_ONLY));
}

static struct device_attribute dev_attr_status = __ATTR_RO(status);
static struct device_attribute dev_attr_auto_remove_on = __ATTR_RO(auto_remove_on);
static struct device_attribute dev_attr_runtime_pm = __ATTR_RO(runtime_pm);
static struct device_attribute dev_attr_sync_state_only = __ATTR_RO(sync_state_only);
static struct attribute *devlink_attrs[] = {&dev_attr_status.attr, &dev_attr_auto_remove_on.attr,
					    &dev_attr_runtime_pm.attr, &dev_attr_sync_state_only.attr, nullptr};
static const struct attribute_group devlink_group = {.attrs = devlink_attrs};
static const struct attribute_group *devlink_groups[] = {&devlink_group, nullptr};

struct device_class devlink_class = {
	.name = "devlink",
	.dev_groups = devlink_groups,
	.dev_release = devlink_dev_release,
};

// "supplier:<bus>:<name>" and "consumer:<bus>:<name>": room for the longer.
static size_t devlink_link_name_size(struct device_link *link)
{
	// The 11 covers nine characters for "supplier:" or "consumer:", one for the second colon and
	// one for the terminator. Bus "platform" with device "uart0" gives 8 + 5 + 11 = 24, exactly
	// what "supplier:platform:uart0" takes.
	return max(strlen(dev_bus_name(link->supplier)) + strlen(dev_name(link->supplier)),
		   strlen(dev_bus_name(link->consumer)) + strlen(dev_name(link->consumer))) +
	       11;
}

// Called for each link's device through devlink_class_intf. Makes four symbolic links: two in the
// link's own directory leading to its ends, and one in the directory of each end leading back,
// named after the other end.
static int devlink_add_symlinks(struct device *dev)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier, *con = link->consumer;
	size_t len = devlink_link_name_size(link);
	char *buf = (char *)kzalloc(len, GFP_KERNEL);
	int ret;

	if (!buf)
		return -ENOMEM;
	ret = sysfs_create_link(&link->link_dev.kobj, &sup->kobj, "supplier");
	if (ret)
		goto out;
	ret = sysfs_create_link(&link->link_dev.kobj, &con->kobj, "consumer");
	if (ret)
		goto err_con;
	snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
	ret = sysfs_create_link(&sup->kobj, &link->link_dev.kobj, buf);
	if (ret)
		goto err_con_dev;
	snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
	ret = sysfs_create_link(&con->kobj, &link->link_dev.kobj, buf);
	if (ret)
		goto err_sup_dev;
	goto out;
err_sup_dev:
	// The buffer holds the supplier's name by now, so the consumer's is built again to find the
	// link to remove.
	snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
	sysfs_remove_link(&sup->kobj, buf);
err_con_dev:
	sysfs_remove_link(&link->link_dev.kobj, "consumer");
err_con:
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
out:
	kfree(buf);
	return ret;
}

static void devlink_remove_symlinks(struct device *dev)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier, *con = link->consumer;
	size_t len = devlink_link_name_size(link);
	char *buf;

	// These two have fixed names and need no buffer, so they go even when the allocation below
	// fails.
	sysfs_remove_link(&link->link_dev.kobj, "consumer");
	sysfs_remove_link(&link->link_dev.kobj, "supplier");
	buf = (char *)kzalloc(len, GFP_KERNEL);
	if (!buf) {
		WARN(1, "Unable to properly free device link symlinks!\n");
		return;
	}
	if (device_is_registered(con)) {
		snprintf(buf, len, "supplier:%s:%s", dev_bus_name(sup), dev_name(sup));
		sysfs_remove_link(&con->kobj, buf);
	}
	snprintf(buf, len, "consumer:%s:%s", dev_bus_name(con), dev_name(con));
	sysfs_remove_link(&sup->kobj, buf);
	kfree(buf);
}

static struct class_interface devlink_class_intf = {
	.dev_class = &devlink_class,
	.add_dev = devlink_add_symlinks,
	.remove_dev = devlink_remove_symlinks,
};

int devlink_class_init(void)
{
	int ret = class_register(&devlink_class);

	if (ret)
		return ret;
	ret = class_interface_register(&devlink_class_intf);
	if (ret)
		class_unregister(&devlink_class);
	return ret;
}
postcore_initcall(devlink_class_init);

/* ---- Firmware-node dependency tracking ---- */

#define FW_DEVLINK_FLAGS_PERMISSIVE (DL_INFERRED | DL_SYNC_STATE_ONLY)
// Permissive links hold back just the supplier's sync_state. These hold back the consumer's probe
// and queue it again when the supplier binds.
#define FW_DEVLINK_FLAGS_ON (DL_INFERRED | DL_AUTOPROBE_CONSUMER)
#define FW_DEVLINK_FLAGS_RPM (FW_DEVLINK_FLAGS_ON | DL_PM_RUNTIME)

u32 fw_devlink_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
bool fw_devlink_strict_set;
// "fw_devlink.sync_state=timeout": pending sync_state calls are forced when probing ends.
static bool fw_devlink_sync_state_timeout;
static bool fw_devlink_drivers_registered;

// Chooses the flags fw_devlink_create_devlink gives to links between devices. "off" sets them to
// zero, which makes fw_devlink_link_device return before it reads any dependency.
static int fw_devlink_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "off"))
		fw_devlink_flags = 0;
	else if (!strcmp(arg, "permissive"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_PERMISSIVE;
	else if (!strcmp(arg, "on"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_ON;
	else if (!strcmp(arg, "rpm"))
		fw_devlink_flags = FW_DEVLINK_FLAGS_RPM;
	return 0;
}
boot_switch(fw_devlink, fw_devlink_setup);

static int fw_devlink_strict_setup(char *arg) { return arg ? kstrtobool(arg, &fw_devlink_strict_set) : -EINVAL; }
boot_switch(fw_devlink_strict, fw_devlink_strict_setup);

static int fw_devlink_sync_state_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	if (!strcmp(arg, "strict"))
		fw_devlink_sync_state_timeout = false;
	else if (!strcmp(arg, "timeout"))
		fw_devlink_sync_state_timeout = true;
	else
		return -EINVAL;
	return 0;
}
boot_switch(fw_devlink_sync_state, fw_devlink_sync_state_setup);

static bool fw_devlink_is_permissive(void) { return fw_devlink_flags == FW_DEVLINK_FLAGS_PERMISSIVE; }
bool fw_devlink_strict_mode(void) { return fw_devlink_strict_set && !fw_devlink_is_permissive(); }

// A dependency between two firmware nodes, noted before their devices need to exist. It hangs on
// the supplier's list of consumers by s_hook and on the consumer's list of suppliers by c_hook,
// both under fwnode_links_mutex. Once both devices are there, a device_link takes its place.
struct fwnode_dep_link {
	struct fwnode_handle *supplier;
	struct list_head s_hook;
	struct fwnode_handle *consumer;
	struct list_head c_hook;
	u8 flags;
};

// Call with fwnode_links_mutex held. There is one link per pair: adding it again merges the flags,
// so a cycle mark set earlier is not lost.
static int __fwnode_dep_link_add(struct fwnode_handle *con, struct fwnode_handle *sup, u8 flags)
{
	struct fwnode_dep_link *link;

	list_for_each_entry(link, &sup->consumers, s_hook)
		if (link->consumer == con) {
			link->flags |= flags;
			return 0;
		}
	link = (struct fwnode_dep_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link)
		return -ENOMEM;
	link->supplier = sup;
	link->consumer = con;
	link->flags = flags;
	list_add(&link->s_hook, &sup->consumers);
	list_add(&link->c_hook, &con->suppliers);
	return 0;
}

int fwnode_dep_link_add(struct fwnode_handle *con, struct fwnode_handle *sup)
{
	int ret;

	if (!con || !sup)
		return -EINVAL;
	mutex_lock(&fwnode_links_mutex);
	ret = __fwnode_dep_link_add(con, sup, 0);
	mutex_unlock(&fwnode_links_mutex);
	return ret;
}

static void __fwnode_dep_link_del(struct fwnode_dep_link *link)
{
	list_del(&link->s_hook);
	list_del(&link->c_hook);
	kfree(link);
}

// A null sup counts all suppliers of con.
unsigned int fwnode_count_supplier_links(const struct fwnode_handle *con, const struct fwnode_handle *sup)
{
	const struct fwnode_dep_link *link;
	unsigned int n = 0;

	mutex_lock(&fwnode_links_mutex);
	list_for_each_entry(link, &con->suppliers, c_hook)
		if (!sup || link->supplier == sup)
			n++;
	mutex_unlock(&fwnode_links_mutex);
	return n;
}

static void fwnode_links_purge_suppliers(struct fwnode_handle *fwnode)
{
	struct fwnode_dep_link *link, *tmp;

	mutex_lock(&fwnode_links_mutex);
	list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook)
		__fwnode_dep_link_del(link);
	mutex_unlock(&fwnode_links_mutex);
}

static void fwnode_links_purge_consumers(struct fwnode_handle *fwnode)
{
	struct fwnode_dep_link *link, *tmp;

	mutex_lock(&fwnode_links_mutex);
	list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook)
		__fwnode_dep_link_del(link);
	mutex_unlock(&fwnode_links_mutex);
}

// For a node that gets no device. Links from its consumers are dropped so that they do not wait
// for it, and the flag makes fw_devlink_create_devlink use the nearest ancestor's device instead.
// A node that does have a device ends the descent, and its children are not visited.
void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *child = nullptr;

	if (fwnode->dev)
		return;
	fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
	fwnode_links_purge_consumers(fwnode);
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		fw_devlink_purge_absent_suppliers(child);
}

// Under fwnode_links_mutex: the supplier the handle still waits for, or null.
static struct fwnode_handle *fwnode_links_waiting_supplier(struct fwnode_handle *fwnode)
{
	struct fwnode_dep_link *link;

	if (!fwnode || IS_ERR(fwnode) || fw_devlink_is_permissive())
		return nullptr;
	// A dependency within a cycle could not be met by waiting, so it is passed over, and so is one
	// marked to be ignored.
	list_for_each_entry(link, &fwnode->suppliers, c_hook)
		if (!(link->flags & (FWLINK_CYCLE | FWLINK_IGNORE)))
			return link->supplier;
	return nullptr;
}

static ssize_t waiting_for_supplier_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	bool val;

	(void)attr;
	device_lock(dev);
	mutex_lock(&fwnode_links_mutex);
	val = !!fwnode_links_waiting_supplier(dev->fwnode);
	mutex_unlock(&fwnode_links_mutex);
	device_unlock(dev);
	return sysfs_emit(buf, "%u\n", val);
}
static struct device_attribute dev_attr_waiting_for_supplier = __ATTR_RO(waiting_for_supplier);
static const struct device_attribute *waiting_for_supplier_attr(void) { return &dev_attr_waiting_for_supplier; }
// The file and the waits exist only when inferred links hold back probing.
bool fw_devlink_on_and_strict(void) { return fw_devlink_flags && !fw_devlink_is_permissive(); }
static bool fw_devlink_drivers_done(void) { return fw_devlink_drivers_registered; }


// Climbs to the nearest ancestor that has a device, or returns null past the root.
// fwnode_get_parent hands out a reference, so the next parent is fetched before the present one is
// put. The caller has to put the returned device.
static struct device *fwnode_get_next_parent_dev(const struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent = fwnode_get_parent(fwnode);
	struct device *dev = nullptr;

	while (parent) {
		struct fwnode_handle *next;

		dev = get_device(parent->dev);
		if (dev) {
			fwnode_handle_put(parent);
			break;
		}
		next = fwnode_get_parent(parent);
		fwnode_handle_put(parent);
		parent = next;
	}
	return dev;
}

// A node is not its own ancestor: the climb starts at the child's parent.
static bool fwnode_is_ancestor_of(const struct fwnode_handle *ancestor, const struct fwnode_handle *child)
{
	struct fwnode_handle *parent;

	if (!ancestor)
		return false;
	for (parent = fwnode_get_parent(child); parent;) {
		struct fwnode_handle *next;

		if (parent == ancestor) {
			fwnode_handle_put(parent);
			return true;
		}
		next = fwnode_get_parent(parent);
		fwnode_handle_put(parent);
		parent = next;
	}
	return false;
}

// True for a node that was set up without a driver: it is flagged as initialised but has no
// device, or one that no driver is bound to. Waiting for such a supplier would have no end, so
// callers give up on it.
static bool fwnode_init_without_drv(struct fwnode_handle *fwnode)
{
	struct device *dev;
	bool ret;

	if (!(fwnode->flags & FWNODE_FLAG_INITIALIZED))
		return false;
	dev = get_device(fwnode->dev);
	ret = !dev || !dev->driver;
	put_device(dev);
	return ret;
}

static bool fwnode_ancestor_init_without_drv(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *parent;

	for (parent = fwnode_get_parent(fwnode); parent;) {
		struct fwnode_handle *next;

		if (fwnode_init_without_drv(parent)) {
			fwnode_handle_put(parent);
			return true;
		}
		next = fwnode_get_parent(parent);
		fwnode_handle_put(parent);
		parent = next;
	}
	return false;
}

// Gives an inferred link the permissive flags: it no longer holds back probing.
static void fw_devlink_relax_link(struct device_link *link)
{
	if (!(link->flags & DL_INFERRED) || device_link_flag_is_sync_state_only(link->flags))
		return;
	// The flags are replaced, not masked, so autoprobe and runtime PM go as well and DL_CYCLE is
	// what is kept. Links asked for explicitly carry no DL_INFERRED and were left alone above.
	link->flags = DL_MANAGED | FW_DEVLINK_FLAGS_PERMISSIVE | (link->flags & DL_CYCLE);
}

// Follows everything sup_handle depends on (suppliers, parent, device links) in search of
// con_handle; true means the wanted link would close a loop. On the way back the links along the
// loop are marked or relaxed. If A needs B and B needs A, a call with consumer A and supplier B
// marks B's link to A, and the caller marks A's. Both link mutexes are held.
static bool __fw_devlink_relax_cycles(struct fwnode_handle *con_handle, struct fwnode_handle *sup_handle)
{
	struct device *sup_dev = nullptr, *par_dev = nullptr, *con_dev = nullptr;
	struct fwnode_dep_link *link;
	struct device_link *dev_link;
	bool ret = false;

	if (!sup_handle || (sup_handle->flags & FWNODE_FLAG_VISITED))
		return false;
	// Stops the recursion at loops that do not contain con_handle. The mark is cleared on the way
	// out, so it covers the path being followed and not the nodes seen earlier.
	sup_handle->flags |= FWNODE_FLAG_VISITED;
	if (sup_handle == con_handle) {
		ret = true;
		goto out;
	}
	sup_dev = get_device(sup_handle->dev);
	con_dev = get_device(con_handle->dev);
	// A bound supplier cannot wait for an unbound consumer: no cycle through it.
	if (sup_dev && sup_dev->links.status == DL_DEV_DRIVER_BOUND && con_dev &&
	    con_dev->links.status == DL_DEV_NO_DRIVER)
		goto out;
	list_for_each_entry(link, &sup_handle->suppliers, c_hook) {
		if (link->flags & FWLINK_IGNORE)
			continue;
		// A hit does not end the loop, as several of the links may be part of a cycle and each
		// needs its mark.
		if (__fw_devlink_relax_cycles(con_handle, link->supplier)) {
			link->flags |= FWLINK_CYCLE;
			ret = true;
		}
	}
	// A device also depends on its parent, so a loop may run through it. Where the supplier has no
	// device yet, the nearest ancestor with one is used.
	par_dev = sup_dev ? get_device(sup_dev->parent) : fwnode_get_next_parent_dev(sup_handle);
	if (par_dev && __fw_devlink_relax_cycles(con_handle, par_dev->fwnode))
		ret = true;
	if (!sup_dev)
		goto out;
	list_for_each_entry(dev_link, &sup_dev->links.suppliers, c_node) {
		// Sync-state links hold nobody back and are skipped. Those with DL_CYCLE are followed all
		// the same: they were weakened because of a cycle found earlier and are still part of it.
		if (device_link_flag_is_sync_state_only(dev_link->flags) && !(dev_link->flags & DL_CYCLE))
			continue;
		if (__fw_devlink_relax_cycles(con_handle, dev_link->supplier->fwnode)) {
			fw_devlink_relax_link(dev_link);
			dev_link->flags |= DL_CYCLE;
			ret = true;
		}
	}
out:
	sup_handle->flags &= ~FWNODE_FLAG_VISITED;
	put_device(sup_dev);
	put_device(con_dev);
	put_device(par_dev);
	return ret;
}

// Turns a node dependency into a device link from con, which may be an ancestor standing in for
// the consumer. The result is 0 when the link exists or con is the supplier's device itself,
// -EAGAIN when that device may still come, and -EINVAL when there is no point in waiting. Callers
// keep the node link after -EAGAIN. fwnode_links_mutex is held, and device_links_mutex is taken
// inside it.
static int fw_devlink_create_devlink(struct device *con, struct fwnode_handle *sup_handle, struct fwnode_dep_link *link)
{
	u32 flags;
	struct device *sup_dev;
	int ret = 0;

	if (sup_handle->flags & FWNODE_FLAG_NEEDS_CHILD_BOUND_ON_ADD && fwnode_is_ancestor_of(sup_handle, con->fwnode))
		return -EINVAL;
	mutex_lock(&device_links_mutex);
	if (__fw_devlink_relax_cycles(link->consumer, sup_handle)) {
		link->flags |= FWLINK_CYCLE;
		pr_info("%pfwf: Fixed dependency cycle(s) with %pfwf\n", link->consumer, sup_handle);
	}
	mutex_unlock(&device_links_mutex);
	if (con->fwnode == link->consumer)
		flags = link->flags & FWLINK_CYCLE ? FW_DEVLINK_FLAGS_PERMISSIVE | DL_CYCLE : fw_devlink_flags;
	else
		flags = FW_DEVLINK_FLAGS_PERMISSIVE;

	if (sup_handle->flags & FWNODE_FLAG_NOT_DEVICE)
		sup_dev = fwnode_get_next_parent_dev(sup_handle);
	else
		sup_dev = get_device(sup_handle->dev);
	if (sup_dev) {
		if (!sup_dev->links.status && fwnode_init_without_drv(sup_handle)) {
			ret = -EINVAL;
			goto out;
		}
		if (con != sup_dev && !device_link_add(con, sup_dev, flags)) {
			dev_err(con, "Failed to create device link (0x%x) with %s\n", flags, dev_name(sup_dev));
			ret = -EINVAL;
		}
		goto out;
	}
	// No device yet: try again when it comes, unless it never will.
	if (fwnode_init_without_drv(sup_handle) || fwnode_ancestor_init_without_drv(sup_handle))
		ret = -EINVAL;
	else
		ret = -EAGAIN;
out:
	put_device(sup_dev);
	return ret;
}

static void __fw_devlink_link_to_consumers(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;
	struct fwnode_dep_link *link, *tmp;

	list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook) {
		struct device *con_dev;
		bool own_link = true;
		int ret;

		con_dev = get_device(link->consumer->dev);
		if (!con_dev) {
			own_link = false;
			con_dev = fwnode_get_next_parent_dev(link->consumer);
			// A proxy that is an ancestor of the supplier could never probe first.
			if (con_dev && fwnode_is_ancestor_of(con_dev->fwnode, fwnode)) {
				put_device(con_dev);
				con_dev = nullptr;
			}
		}
		if (!con_dev)
			continue;
		ret = link->flags & FWLINK_IGNORE ? 0 : fw_devlink_create_devlink(con_dev, fwnode, link);
		put_device(con_dev);
		if (!own_link || ret == -EAGAIN)
			continue;
		__fwnode_dep_link_del(link);
	}
}

static void __fw_devlink_link_to_suppliers(struct device *dev, struct fwnode_handle *fwnode)
{
	bool own_link = (dev->fwnode == fwnode);
	struct fwnode_dep_link *link, *tmp;
	struct fwnode_handle *child = nullptr;

	list_for_each_entry_safe(link, tmp, &fwnode->suppliers, c_hook) {
		int ret = link->flags & FWLINK_IGNORE ? 0 : fw_devlink_create_devlink(dev, link->supplier, link);

		// The links of a descendant node are kept, because that node may still get a device of its
		// own. For the device's own node a result of -EAGAIN keeps the link for the supplier's
		// arrival.
		if (!own_link || ret == -EAGAIN)
			continue;
		__fwnode_dep_link_del(link);
	}
	// The device stands in for its descendants that get no device.
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_link_to_suppliers(dev, child);
}

// Asks each node once, guarded by FWNODE_FLAG_LINKS_ADDED, to note its dependencies. The whole
// subtree is covered, since __fw_devlink_link_to_suppliers goes through the descendants as well.
static void fw_devlink_parse_fwtree(struct fwnode_handle *fwnode)
{
	struct fwnode_handle *child = nullptr;

	if (!(fwnode->flags & FWNODE_FLAG_LINKS_ADDED)) {
		if (fwnode->ops && fwnode->ops->add_links)
			fwnode->ops->add_links(fwnode);
		fwnode->flags |= FWNODE_FLAG_LINKS_ADDED;
	}
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		fw_devlink_parse_fwtree(child);
}

static void fw_devlink_link_device(struct device *dev)
{
	struct fwnode_handle *fwnode = dev->fwnode;

	if (!fw_devlink_flags)
		return;
	// Done before the mutex is taken, because fwnode_dep_link_add, the way to note a dependency,
	// takes it itself.
	fw_devlink_parse_fwtree(fwnode);
	mutex_lock(&fwnode_links_mutex);
	__fw_devlink_link_to_consumers(dev);
	__fw_devlink_link_to_suppliers(dev, fwnode);
	mutex_unlock(&fwnode_links_mutex);
}

// A device no driver will match cannot hold back its consumers.
static void fw_devlink_unblock_consumers(struct device *dev)
{
	struct device_link *link;

	if (!fw_devlink_flags || fw_devlink_is_permissive())
		return;
	mutex_lock(&device_links_mutex);
	list_for_each_entry(link, &dev->links.consumers, s_node)
		fw_devlink_relax_link(link);
	mutex_unlock(&device_links_mutex);
}

static int fw_devlink_no_driver(struct device *dev, void *data)
{
	struct device_link *link = to_devlink(dev);

	(void)data;
	if (!link->supplier->can_match)
		fw_devlink_relax_link(link);
	return 0;
}

// The walk relaxes the links that exist already. For devices added later device_add does so itself
// once fw_devlink_drivers_done is true; the flag is set before the walk so that a device arriving
// meanwhile is not missed by both.
void fw_devlink_drivers_complete(void)
{
	fw_devlink_drivers_registered = true;
	mutex_lock(&device_links_mutex);
	class_for_each_device(&devlink_class, nullptr, nullptr, fw_devlink_no_driver);
	mutex_unlock(&device_links_mutex);
}

// Passes over links that hold nothing up. For the others it either names the consumer being waited
// for or, with the timeout setting, queues the supplier on the list in data. state_synced is set
// with the first such link, so further links of the same supplier return early. The flush drops
// the reference.
static int fw_devlink_dev_sync_state(struct device *dev, void *data)
{
	struct device_link *link = to_devlink(dev);
	struct device *sup = link->supplier;

	if (!(link->flags & DL_MANAGED) || link->status == DL_STATE_ACTIVE || sup->state_synced ||
	    !dev_has_sync_state(sup))
		return 0;
	if (!fw_devlink_sync_state_timeout) {
		dev_warn(sup, "sync_state() pending due to %s\n", dev_name(link->consumer));
		return 0;
	}
	// The supplier already hangs on a list by this node and cannot join a second one.
	if (!list_empty(&sup->links.defer_sync))
		return 0;
	dev_warn(sup, "Timed out. Forcing sync_state()\n");
	sup->state_synced = true;
	get_device(sup);
	list_add_tail(&sup->links.defer_sync, (struct list_head *)data);
	return 0;
}

void fw_devlink_probing_complete(void)
{
	LIST_HEAD(sync_list);

	mutex_lock(&device_links_mutex);
	class_for_each_device(&devlink_class, nullptr, &sync_list, fw_devlink_dev_sync_state);
	mutex_unlock(&device_links_mutex);
	device_links_flush_sync_list(&sync_list, nullptr);
}

// Children that will get no device of their own hand their consumers to
// the bound device.
static void __fw_devlink_pickup_dangling_consumers(struct fwnode_handle *fwnode, struct fwnode_handle *new_sup)
{
	struct fwnode_handle *child = nullptr;
	struct fwnode_dep_link *link, *tmp;

	// A child with a device on a bus can be bound by a driver of its own, so it keeps its
	// consumers and its subtree is not entered.
	if (fwnode->dev && fwnode->dev->bus)
		return;
	fwnode->flags |= FWNODE_FLAG_NOT_DEVICE;
	list_for_each_entry_safe(link, tmp, &fwnode->consumers, s_hook) {
		// The new link is made before the old one is freed, since consumer and flags are read from
		// the old one.
		__fwnode_dep_link_add(link->consumer, new_sup, link->flags);
		__fwnode_dep_link_del(link);
	}
	while ((child = fwnode_get_next_available_child_node(fwnode, child)))
		__fw_devlink_pickup_dangling_consumers(child, new_sup);
}

// A bound device waits for nothing more, so its supplier links go first; that call takes the mutex
// itself and has to come before the lock. The consumers of children without devices are then moved
// to this node, and after that turned into device links together with its own. In the other order
// the moved ones would be left out.
static void fw_devlink_bound_device(struct device *dev)
{
	struct fwnode_handle *child = nullptr;

	fwnode_links_purge_suppliers(dev->fwnode);
	mutex_lock(&fwnode_links_mutex);
	while ((child = fwnode_get_next_available_child_node(dev->fwnode, child)))
		__fw_devlink_pickup_dangling_consumers(child, dev->fwnode);
	__fw_devlink_link_to_consumers(dev);
	mutex_unlock(&fwnode_links_mutex);
}
