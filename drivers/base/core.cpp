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

#include "base.h"

const char *dev_driver_string(const struct device *dev)
{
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

	memset(info, 0, sizeof(*info));
	if (dev->dev_class)
		subsys = dev->dev_class->name;
	else if (dev->bus)
		subsys = dev->bus->name;
	else
		return;
	strscpy(info->subsystem, subsys, sizeof(info->subsystem));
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

int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	int ret;

	va_start(args, fmt);
	ret = dev_vprintk_emit(level, dev, fmt, args);
	va_end(args);
	return ret;
}

static void __dev_printk(const char *level, const struct device *dev, struct va_format *vaf)
{
	if (dev)
		dev_printk_emit(level[1] - '0', dev, "%s %s: %pV", dev_driver_string(dev), dev_name(dev), vaf);
	else
		printk("%s(NULL device *): %pV", level, vaf);
}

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
	if (!dev)
		return 0;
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
	return err;
}

// The device-link switches, kept for the device-link code.
const char *fw_devlink_text;
bool fw_devlink_strict_set;
const char *fw_devlink_sync_state_text;

static int fw_devlink_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_text = arg;
	return 0;
}
boot_switch(fw_devlink, fw_devlink_setup);

static int fw_devlink_strict_setup(char *arg) { return arg ? kstrtobool(arg, &fw_devlink_strict_set) : -EINVAL; }
boot_switch(fw_devlink_strict, fw_devlink_strict_setup);

static int fw_devlink_sync_state_setup(char *arg)
{
	if (!arg)
		return -EINVAL;
	fw_devlink_sync_state_text = arg;
	return 0;
}
boot_switch(fw_devlink_sync_state, fw_devlink_sync_state_setup);

/*
 * Firmware-node supplier links and the sync-state pause: what the firmware
 * code records and asks for before device links are built from them.
 */
struct fwnode_link {
	struct fwnode_handle *supplier;
	struct list_head s_hook;
	struct fwnode_handle *consumer;
	struct list_head c_hook;
};

static DEFINE_MUTEX(fwnode_link_lock);
static unsigned int defer_sync_state_count;

bool fw_devlink_strict(void) { return fw_devlink_strict_set; }

int fwnode_add_supplier_link(struct fwnode_handle *con, struct fwnode_handle *sup)
{
	struct fwnode_link *link;
	int ret = 0;

	if (!con || !sup)
		return -EINVAL;
	mutex_lock(&fwnode_link_lock);
	link = (struct fwnode_link *)kzalloc(sizeof(*link), GFP_KERNEL);
	if (!link) {
		ret = -ENOMEM;
		goto out;
	}
	link->supplier = sup;
	link->consumer = con;
	list_add(&link->s_hook, &sup->consumers);
	list_add(&link->c_hook, &con->suppliers);
out:
	mutex_unlock(&fwnode_link_lock);
	return ret;
}

unsigned int fwnode_count_supplier_links(const struct fwnode_handle *con, const struct fwnode_handle *sup)
{
	const struct fwnode_link *link;
	unsigned int n = 0;

	mutex_lock(&fwnode_link_lock);
	list_for_each_entry(link, &con->suppliers, c_hook)
		if (!sup || link->supplier == sup)
			n++;
	mutex_unlock(&fwnode_link_lock);
	return n;
}

void device_links_supplier_sync_state_pause(void)
{
	mutex_lock(&fwnode_link_lock);
	defer_sync_state_count++;
	mutex_unlock(&fwnode_link_lock);
}

void device_links_supplier_sync_state_resume(void)
{
	mutex_lock(&fwnode_link_lock);
	if (WARN(!defer_sync_state_count, "Unmatched sync_state pause/resume!"))
		goto out;
	defer_sync_state_count--;
out:
	mutex_unlock(&fwnode_link_lock);
}

unsigned int device_links_sync_state_paused(void) { return defer_sync_state_count; }

/* The device tree under /sys/devices and /sys/dev. */

struct kset *devices_kset;
struct kobject *sysfs_dev_char_kobj;
struct kobject *sysfs_dev_block_kobj;
static struct kobject *dev_kobj;
static struct kobject *virtual_dir;
static DEFINE_MUTEX(glue_dir_mutex);
// Every added device, oldest first: shutdown walks it newest first.
static LIST_HEAD(devices_added);
static DEFINE_MUTEX(devices_added_mutex);
// Guards every device's list of children: a probe holding its device's
// lock may register children, so the device lock cannot serve.
static DEFINE_MUTEX(device_children_mutex);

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

static ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *da = container_of(attr, struct device_attribute, attr);

	return da->store ? da->store(kobj_to_dev(kobj), da, buf, count) : -EIO;
}

static const struct sysfs_ops device_sysfs_ops = {.show = dev_attr_show, .store = dev_attr_store};

static void device_kobj_release(struct kobject *kobj)
{
	struct device *dev = kobj_to_dev(kobj);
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

const struct kobj_type device_ktype = {.release = device_kobj_release, .sysfs_ops = &device_sysfs_ops};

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
		if (*tmp)
			return *tmp;
	}
	if (dev->dev_class && dev->dev_class->devnode) {
		*tmp = dev->dev_class->devnode(dev, mode);
		if (*tmp)
			return *tmp;
	}
	if (!strchr(dev_name(dev), '!'))
		return dev_name(dev);
	s = kstrdup_and_replace(dev_name(dev), '!', '/', GFP_KERNEL);
	*tmp = s;
	return s;
}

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
	return 0;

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

struct kobject *device_virtual_dir(void)
{
	mutex_lock(&glue_dir_mutex);
	if (!virtual_dir && devices_kset)
		virtual_dir = kobject_create_and_add("virtual", &devices_kset->kobj);
	mutex_unlock(&glue_dir_mutex);
	return virtual_dir;
}

static void glue_dir_release(struct kobject *kobj) { kfree(kobj); }
static const struct kobj_type glue_dir_ktype = {.release = glue_dir_release, .sysfs_ops = &kobj_sysfs_ops};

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
				found = kobject_get(k);
				break;
			}
		}
		spin_unlock(&glue_dirs->list_lock);
		if (!found) {
			found = (struct kobject *)kzalloc(sizeof(*found), GFP_KERNEL);
			if (!found) {
				mutex_unlock(&glue_dir_mutex);
				return (struct kobject *)ERR_PTR(-ENOMEM);
			}
			kobject_init(found, &glue_dir_ktype);
			found->kset = glue_dirs;
			int ret = kobject_add(found, parent_kobj, "%s", dev->dev_class->name);
			if (ret) {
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
	if (!glue || !class_registered(dev) || glue->kset != dev->dev_class->p->glue_dirs)
		return;
	mutex_lock(&glue_dir_mutex);
	if (kref_read(&glue->kref) == 1)
		kobject_del(glue);
	kobject_put(glue);
	mutex_unlock(&glue_dir_mutex);
}

/* ---- Taking devices out of use ---- */

// Serialises online and offline changes asked from sysfs.
static DEFINE_MUTEX(device_hotplug_mutex);

static bool device_supports_offline(const struct device *dev)
{
	return dev->bus && dev->bus->online && dev->bus->offline;
}

static int device_check_offline(struct device *dev, void *data)
{
	int ret;

	(void)data;
	ret = device_for_each_child(dev, nullptr, device_check_offline);
	if (ret)
		return ret;
	return device_supports_offline(dev) && !dev->offline ? -EBUSY : 0;
}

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
		set_tsk_thread_flag(current, _TIF_SIGPENDING);
		return -ERESTARTNOINTR;
	}
	ret = val ? device_bring_online(dev) : device_take_offline(dev);
	mutex_unlock(&device_hotplug_mutex);
	return ret < 0 ? ret : (ssize_t)count;
}
static const struct device_attribute dev_attr_online = __ATTR_RW(online);

static bool device_has_online_file(const struct device *dev)
{
	return device_supports_offline(dev) && !dev->offline_disabled;
}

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
	return 0;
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
	if (device_has_online_file(dev))
		device_remove_file(dev, &dev_attr_online);
	if (dev->groups)
		sysfs_remove_groups(&dev->kobj, dev->groups);
	if (dev->type && dev->type->groups)
		sysfs_remove_groups(&dev->kobj, dev->type->groups);
	if (dev->dev_class && dev->dev_class->dev_groups)
		sysfs_remove_groups(&dev->kobj, dev->dev_class->dev_groups);
}

static struct kobject *device_to_dev_kobj(struct device *dev)
{
	// No block class yet: every device node is a character one.
	(void)dev;
	return sysfs_dev_char_kobj;
}

static int device_create_sys_dev_entry(struct device *dev)
{
	char devt_str[15];

	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	return sysfs_create_link(device_to_dev_kobj(dev), &dev->kobj, devt_str);
}

static void device_remove_sys_dev_entry(struct device *dev)
{
	char devt_str[15];

	snprintf(devt_str, sizeof(devt_str), "%u:%u", MAJOR(dev->devt), MINOR(dev->devt));
	sysfs_remove_link(device_to_dev_kobj(dev), devt_str);
}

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
		INIT_LIST_HEAD(&dev->p->bus_node);
		INIT_LIST_HEAD(&dev->p->children);
		INIT_LIST_HEAD(&dev->p->parent_node);
		INIT_LIST_HEAD(&dev->p->all_node);
		INIT_LIST_HEAD(&dev->p->deferred_link);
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

	bus_send_event(dev, BUS_EVENT_ADD_DEVICE);
	kobject_uevent(&dev->kobj, KOBJ_ADD);
added:
	if (dev->fwnode && !IS_ERR(dev->fwnode) && !dev->fwnode->dev)
		dev->fwnode->dev = dev;
	// The firmware node's suppliers, once per node.
	if (dev->fwnode && !IS_ERR(dev->fwnode) && !(dev->fwnode->flags & FWNODE_FLAG_LINKS_ADDED) &&
	    dev->fwnode->ops && dev->fwnode->ops->add_links) {
		dev->fwnode->ops->add_links(dev->fwnode);
		dev->fwnode->flags |= FWNODE_FLAG_LINKS_ADDED;
	}
	mutex_lock(&devices_added_mutex);
	list_add_tail(&dev->p->all_node, &devices_added);
	mutex_unlock(&devices_added_mutex);
	bus_probe_new_device(dev);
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

void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	struct kobject *glue = dev->p->glue_dir;

	device_lock(dev);
	dev->p->dead = true;
	device_unlock(dev);
	bus_send_event(dev, BUS_EVENT_DEL_DEVICE);
	if (dev->fwnode && !IS_ERR(dev->fwnode) && dev->fwnode->dev == dev)
		dev->fwnode->dev = nullptr;
	mutex_lock(&device_children_mutex);
	list_del_init(&dev->p->parent_node);
	mutex_unlock(&device_children_mutex);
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
	device_release_driver(dev);
	if (in_sysfs)
		bus_remove_device_links(dev);
	bus_remove_device(dev);
	driver_deferred_probe_del(dev);
	software_node_unlink_device(dev);
	mutex_lock(&devices_added_mutex);
	list_del_init(&dev->p->all_node);
	mutex_unlock(&devices_added_mutex);
	devres_release_everything(dev);
	if (in_sysfs) {
		kobject_uevent(&dev->kobj, KOBJ_REMOVE);
		kobject_del(&dev->kobj);
	}
	device_put_glue_dir(dev, glue);
	dev->p->glue_dir = nullptr;
	bus_send_event(dev, BUS_EVENT_REMOVED_DEVICE);
	put_device(parent);
}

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
	if (fwnode_is_primary(dev->fwnode))
		dev->fwnode->secondary = fwnode;
	else
		dev->fwnode = fwnode;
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
	while (!list_empty(&devices_added)) {
		struct device_private_part *p = list_last_entry(&devices_added, struct device_private_part, all_node);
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

/* Binding's questions to the device links: none exist yet. */

int device_links_supplier_check(struct device *dev) { return (void)dev, 0; }
void device_links_forced_bind(struct device *dev) { (void)dev; }
void device_links_bound_update(struct device *dev) { (void)dev; }
void device_links_probe_failed(struct device *dev) { (void)dev; }
void device_links_unbound_cleanup(struct device *dev) { (void)dev; }
bool device_links_consumers_busy(struct device *dev) { return (void)dev, false; }
void device_links_consumers_unbind(struct device *dev) { (void)dev; }

void device_links_reorder_tail(struct device *dev)
{
	mutex_lock(&devices_added_mutex);
	if (dev->p && !list_empty(&dev->p->all_node))
		list_move_tail(&dev->p->all_node, &devices_added);
	mutex_unlock(&devices_added_mutex);
}

// Class devices made on a driver's behalf: the record is the core's own.
static void device_create_release(struct device *dev) { kfree(dev); }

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

struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
{
	va_list vargs;
	va_start(vargs, fmt);
	struct device *dev = device_create_groups_vargs(cls, parent, devt, drvdata, groups, fmt, vargs);
	va_end(vargs);
	return dev;
}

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

static const void *device_namespace_tag(const struct device *dev)
{
	return dev->dev_class && dev->dev_class->namespace_tag ? dev->dev_class->namespace_tag(dev) : nullptr;
}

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
	if (dev->p->dead)
		return false;
	dev->p->dead = true;
	return true;
}

int device_match_name(struct device *dev, const void *name) { return sysfs_streq(dev_name(dev), (const char *)name); }
int device_match_of_node(struct device *dev, const void *np) { return dev->of_node == np; }
int device_match_fwnode(struct device *dev, const void *fwnode) { return __dev_fwnode(dev) == fwnode; }
int device_match_devt(struct device *dev, const void *pdevt) { return dev->devt == *(const dev_t *)pdevt; }
// There are no ACPI tables here: only a lookup for nothing matches.
int device_match_acpi_dev(struct device *dev, const void *adev) { return (void)dev, adev == nullptr; }
int device_match_acpi_handle(struct device *dev, const void *handle) { return (void)dev, handle == nullptr; }
int device_match_any(struct device *dev, const void *unused) { return (void)dev, (void)unused, 1; }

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

static void devm_attr_group_remove(struct device *dev, void *res)
{
	sysfs_remove_group(&dev->kobj, *(const struct attribute_group **)res);
}

static void devm_attr_groups_remove(struct device *dev, void *res)
{
	sysfs_remove_groups(&dev->kobj, *(const struct attribute_group ***)res);
}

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
