/*
 * Buses: each registered bus keeps its devices and drivers on two lists,
 * and a device or driver joining the bus is matched against the other
 * list. Each bus has /sys/bus/<bus> with "devices" (links to the devices)
 * and "drivers" (a directory per driver).
 */
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>
#include <zelvo/kobject.h>
#include <zelvo/notifier.h>

#include "base.h"

// Keeps one record per registered bus and finds it by the address of its bus_type, so the
// functions here start with a lookup under bus_lists_mutex. Devices and drivers join and leave the
// record's two lists under that mutex. Code that calls back into drivers, interfaces or notifiers
// first drops it, often by working on a snapshot from bus_devices or bus_drivers, because
// callbacks may use functions that take it again. Interface callbacks run under the record's own
// mutex, which is taken before bus_lists_mutex when both are needed. A bus must be registered
// before its members are added, and the sysfs side is optional throughout.
struct subsys_private {
	/* /sys/bus/<bus>; once in sysfs its last reference frees the record. */
	struct kset subsys_kset;
	/* Its "devices" and "drivers" directories. */
	struct kset *device_kset;
	struct kset *driver_kset;
	const struct bus_type *bus;
	// Link in bus_list; a record is found by lookups only while it is linked there.
	struct list_head node;
	// Both lists chain the members' private records through their bus_node, and both are guarded
	// by bus_lists_mutex.
	struct list_head devices;
	struct list_head drivers;
	// True from registration on; writes to the bus's "drivers_autoprobe" file change it.
	bool drivers_autoprobe;
	/* The root device of a system or virtual subsystem, else null. */
	struct device *dev_root;
	/* Told of the bus's device and binding events (enum bus_event). */
	struct blocking_notifier_head bus_notifier;
	/* The subsystem interfaces, and the lock of their list and callbacks. */
	struct list_head interface_list;
	struct mutex mutex;
};

struct kset *bus_kset;
// The directory /sys/devices/system, under which subsys_system_register puts its root devices.
static struct kset *system_kset;

// The bus's directory, or null for a bus registered before /sys/bus existed.
static struct kset *bus_dir(struct subsys_private *sp)
{
	return sp->subsys_kset.kobj.state_in_sysfs ? &sp->subsys_kset : nullptr;
}

static LIST_HEAD(bus_list);
// One lock for every bus's lists; probes never run under it.
static DEFINE_MUTEX(bus_lists_mutex);

// The caller must hold bus_lists_mutex. Compares addresses, not names, and returns null for a bus
// that is not registered.
static struct subsys_private *bus_to_subsys(const struct bus_type *bus)
{
	struct subsys_private *sp;

	list_for_each_entry(sp, &bus_list, node)
		if (sp->bus == bus)
			return sp;
	return nullptr;
}

bool bus_autoprobe(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);
	bool on = sp && sp->drivers_autoprobe;

	mutex_unlock(&bus_lists_mutex);
	return on;
}

// The bus's device of that name (a trailing newline ignored), with a reference.
struct device *bus_find_device_by_name(const struct bus_type *bus, const char *name)
{
	struct device_private_part *p;
	struct device *found = nullptr;

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp)
		list_for_each_entry(p, &sp->devices, bus_node)
			if (sysfs_streq(dev_name(p->device), name)) {
				// The reference is taken while the lock still keeps the device on the list, so it
				// cannot go away between being found and being pinned.
				found = get_device(p->device);
				break;
			}
	mutex_unlock(&bus_lists_mutex);
	return found;
}

// A bus directory's files are bus attributes: show and store get the bus.
static ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct subsys_private *sp = container_of(kobj, struct subsys_private, subsys_kset.kobj);
	struct bus_attr *battr = container_of(attr, struct bus_attr, attr);

	return battr->show ? battr->show(sp->bus, buf) : -EIO;
}

static ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct subsys_private *sp = container_of(kobj, struct subsys_private, subsys_kset.kobj);
	struct bus_attr *battr = container_of(attr, struct bus_attr, attr);

	return battr->store ? battr->store(sp->bus, buf, count) : -EIO;
}

static const struct sysfs_ops bus_sysfs_ops = {.show = bus_attr_show, .store = bus_attr_store};

static void bus_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct subsys_private, subsys_kset.kobj));
}

static const struct kobj_type bus_ktype = {.release = bus_release, .sysfs_ops = &bus_sysfs_ops};

// The registered bus's record; stays valid while the bus is registered.
static struct subsys_private *bus_lookup(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus ? bus_to_subsys(bus) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return sp;
}

static ssize_t bus_uevent_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct subsys_private *sp = bus_lookup(bus);
	int ret = sp ? kobject_synth_uevent(&sp->subsys_kset.kobj, buf, count) : -EINVAL;

	// A sysfs store reports the bytes it consumed, so success has to become count rather than 0.
	return ret ? ret : (ssize_t)count;
}

static ssize_t drivers_autoprobe_show(const struct bus_type *bus, char *buf)
{
	struct subsys_private *sp = bus_lookup(bus);

	return sp ? sysfs_emit(buf, "%d\n", sp->drivers_autoprobe) : -ENODEV;
}

static ssize_t drivers_autoprobe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct subsys_private *sp = bus_lookup(bus);

	if (!sp)
		return -ENODEV;
	// Only a leading '0' switches probing off: "0" and "0\n" do, while "1", "no" and an empty
	// write switch it on.
	sp->drivers_autoprobe = !(count && buf[0] == '0');
	return (ssize_t)count;
}

// Attaches the named device now, whatever drivers_autoprobe says. A device that already has a
// driver counts as success, and so does one for which no driver was found, since only a negative
// result becomes -EINVAL.
static ssize_t drivers_probe_store(const struct bus_type *bus, const char *buf, size_t count)
{
	struct device *dev;
	int ret = 0;

	dev = bus_find_device_by_name(bus, buf);
	if (!dev)
		return -ENODEV;
	if (!dev->driver) {
		// On a bus that asks for it, the parent is locked before device_attach locks the device
		// itself; parent before child is the order to keep.
		if (dev->parent && bus->need_parent_lock)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent && bus->need_parent_lock)
			device_unlock(dev->parent);
	}
	put_device(dev);
	return ret < 0 ? -EINVAL : (ssize_t)count;
}

static struct bus_attr bus_attr_uevent = {{"uevent", 0200}, nullptr, bus_uevent_store};
static struct bus_attr bus_attr_drivers_autoprobe = __ATTR_RW(drivers_autoprobe);
static struct bus_attr bus_attr_drivers_probe = __ATTR_WO(drivers_probe);

int bus_create_file(const struct bus_type *bus, const struct bus_attr *attr)
{
	struct subsys_private *sp = bus_lookup(bus);

	// A bus registered before /sys/bus existed has no directory to hold the file, so it fails like
	// an unknown one.
	if (!sp || !bus_dir(sp))
		return -EINVAL;
	return sysfs_create_file(&sp->subsys_kset.kobj, &attr->attr);
}

void bus_remove_file(const struct bus_type *bus, const struct bus_attr *attr)
{
	struct subsys_private *sp = bus_lookup(bus);

	if (sp && bus_dir(sp))
		sysfs_remove_file(&sp->subsys_kset.kobj, &attr->attr);
}

// Only the bus directories themselves announce themselves.
static int bus_uevent_filter(const struct kobject *kobj) { return kobj->ktype == &bus_ktype; }
static const struct kset_uevent_ops bus_uevent_ops = {.filter = bus_uevent_filter};

// devices_kset has to exist by now; without it the "bus" set is taken down again and -ENOMEM
// returned. Buses registered before this runs stay without a directory.
int bus_core_init(void)
{
	bus_kset = kset_create_and_add("bus", &bus_uevent_ops, nullptr);
	if (!bus_kset)
		return -ENOMEM;
	// /sys/devices/system needs /sys/devices.
	system_kset = devices_kset ? kset_create_and_add("system", nullptr, &devices_kset->kobj) : nullptr;
	if (!system_kset) {
		kset_unregister(bus_kset);
		bus_kset = nullptr;
		return -ENOMEM;
	}
	return 0;
}

// Undoes the bus's directory; in sysfs the record goes with its last reference.
static void bus_sysfs_remove(struct subsys_private *sp)
{
	struct kset *dir = bus_dir(sp);

	if (dir) {
		sysfs_remove_groups(&dir->kobj, sp->bus->bus_groups);
		sysfs_remove_file(&dir->kobj, &bus_attr_drivers_autoprobe.attr);
		sysfs_remove_file(&dir->kobj, &bus_attr_drivers_probe.attr);
		sysfs_remove_file(&dir->kobj, &bus_attr_uevent.attr);
	}
	// Either set can be null here, when the bus has no directory or when bus_register failed
	// before making them. They are removed before the directory that contains them.
	kset_unregister(sp->driver_kset);
	kset_unregister(sp->device_kset);
	// A record in sysfs is freed by bus_release when its last reference goes, perhaps later than
	// this call. One without a directory has no such reference count and is freed directly.
	if (dir)
		kset_unregister(dir);
	else
		kfree(sp);
}

// Builds the record and its directory with the list lock dropped and links the record last.
// Returns -EEXIST for a bus that is already registered, and a failure at any step leaves nothing
// behind.
int bus_register(const struct bus_type *bus)
{
	struct subsys_private *sp = (struct subsys_private *)kzalloc(sizeof(*sp), GFP_KERNEL);
	int ret = -ENOMEM;

	if (!sp)
		return -ENOMEM;
	sp->bus = bus;
	sp->drivers_autoprobe = true;
	INIT_LIST_HEAD(&sp->devices);
	INIT_LIST_HEAD(&sp->drivers);
	BLOCKING_INIT_NOTIFIER_HEAD(&sp->bus_notifier);
	INIT_LIST_HEAD(&sp->interface_list);
	mutex_init(&sp->mutex);
	mutex_lock(&bus_lists_mutex);
	// This early test spares building a directory for a bus that already has one. The lock is not
	// held during the sysfs work, so the test is repeated before the record is linked.
	if (bus_to_subsys(bus)) {
		mutex_unlock(&bus_lists_mutex);
		kfree(sp);
		return -EEXIST;
	}
	mutex_unlock(&bus_lists_mutex);
	// Before start-up makes /sys/bus a bus still works, without files.
	if (bus_kset) {
		ret = kobject_set_name(&sp->subsys_kset.kobj, "%s", bus->name);
		if (ret) {
			kfree(sp);
			return ret;
		}
		// The set puts the directory under /sys/bus, and the type supplies the release function
		// and the show and store handlers.
		sp->subsys_kset.kobj.kset = bus_kset;
		sp->subsys_kset.kobj.ktype = &bus_ktype;
		ret = kset_register(&sp->subsys_kset);
		if (ret) {
			// The failed registration took the name back; the record is still ours.
			kfree(sp);
			return ret;
		}
		// From here on the record is in sysfs, so failures go through bus_sysfs_remove and no
		// longer call kfree.
		ret = sysfs_create_file(&sp->subsys_kset.kobj, &bus_attr_uevent.attr);
		if (ret)
			goto err;
		// kset_create_and_add reports failure only as null, so the error code is set beforehand.
		ret = -ENOMEM;
		sp->device_kset = kset_create_and_add("devices", nullptr, &sp->subsys_kset.kobj);
		sp->driver_kset = kset_create_and_add("drivers", nullptr, &sp->subsys_kset.kobj);
		if (!sp->device_kset || !sp->driver_kset)
			goto err;
		ret = sysfs_create_file(&sp->subsys_kset.kobj, &bus_attr_drivers_probe.attr);
		if (!ret) {
			ret = sysfs_create_file(&sp->subsys_kset.kobj, &bus_attr_drivers_autoprobe.attr);
			if (ret)
				sysfs_remove_file(&sp->subsys_kset.kobj, &bus_attr_drivers_probe.attr);
		}
		if (ret)
			goto err;
		ret = sysfs_create_groups(&sp->subsys_kset.kobj, bus->bus_groups);
		if (ret)
			goto err;
	}
	mutex_lock(&bus_lists_mutex);
	// Another registration of the same bus may have finished meanwhile; then this record is
	// discarded and the linked one is untouched. Until the record is linked, handlers that look
	// the bus up find nothing and return an error.
	if (bus_to_subsys(bus)) {
		mutex_unlock(&bus_lists_mutex);
		ret = -EEXIST;
		goto err;
	}
	list_add_tail(&sp->node, &bus_list);
	mutex_unlock(&bus_lists_mutex);
	pr_debug("bus: '%s': registered\n", bus->name);
	return 0;
err:
	bus_sysfs_remove(sp);
	return ret;
}

// Devices and drivers still on the bus are left where they are: their
// owners unregister them first.
void bus_unregister(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);
	struct device *root = sp ? sp->dev_root : nullptr;

	if (sp)
		sp->dev_root = nullptr;
	mutex_unlock(&bus_lists_mutex);
	if (!sp)
		return;
	// The root was detached from the record under the lock, so bus_get_dev_root hands out no new
	// references to it. It is unregistered with the lock dropped, because bus_remove_device and
	// other functions used on removal take that lock.
	if (root)
		device_unregister(root);
	mutex_lock(&bus_lists_mutex);
	// From here on lookups no longer find the bus, so nobody can join it while its directory is
	// taken down.
	list_del(&sp->node);
	mutex_unlock(&bus_lists_mutex);
	if (!list_empty(&sp->devices) || !list_empty(&sp->drivers))
		pr_warn("bus %s: unregistered with members left\n", bus->name);
	bus_sysfs_remove(sp);
}

int bus_add_device(struct device *dev)
{
	// A device without a bus is complete as it is, so this is success, unlike a bus that was never
	// registered.
	if (!dev->bus)
		return 0;
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(dev->bus);

	if (sp)
		list_add_tail(&dev->p->bus_node, &sp->devices);
	mutex_unlock(&bus_lists_mutex);
	return sp ? 0 : -EINVAL;
}

// Tells the interfaces while the device is still listed and only then unlinks it. bus_lists_mutex
// is free during remove_dev, so the callback may use the bus functions.
void bus_remove_device(struct device *dev)
{
	struct subsys_interface *sif;

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = dev->bus ? bus_to_subsys(dev->bus) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	// An empty bus_node means that the device never joined the list or has already left it, so the
	// interfaces are not told a second time.
	if (sp && dev->p && !list_empty(&dev->p->bus_node)) {
		mutex_lock(&sp->mutex);
		list_for_each_entry(sif, &sp->interface_list, node)
			if (sif->remove_dev)
				sif->remove_dev(dev, sif);
		mutex_unlock(&sp->mutex);
	}
	mutex_lock(&bus_lists_mutex);
	if (dev->p)
		list_del_init(&dev->p->bus_node);
	mutex_unlock(&bus_lists_mutex);
}

// Returns the "drivers" or the "devices" set, or null for an unknown bus or one without a
// directory. No reference is taken: the result is valid while the bus stays registered.
static struct kset *bus_sysfs_dir(const struct bus_type *bus, bool drivers)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);
	struct kset *k = sp ? (drivers ? sp->driver_kset : sp->device_kset) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return k;
}

static struct kobject *bus_subsys_kobj(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);
	struct kobject *k = sp && bus_dir(sp) ? &bus_dir(sp)->kobj : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return k;
}

struct kset *bus_get_kset(const struct bus_type *bus)
{
	struct kobject *k = bus_subsys_kobj(bus);
	return k ? to_kset(k) : nullptr;
}

// Adds the bus's attribute groups to the device, then links both ways: the bus's "devices"
// directory points to the device, and the device's "subsystem" points back. A missing bus
// directory is not an error, and a failed step undoes the earlier ones in reverse.
int bus_add_device_links(struct device *dev)
{
	struct kset *devs;
	struct kobject *subsys;
	int ret;

	if (!dev->bus)
		return 0;
	devs = bus_sysfs_dir(dev->bus, false);
	subsys = bus_subsys_kobj(dev->bus);
	if (!devs || !subsys)
		return 0;
	if (dev->bus->dev_groups) {
		ret = sysfs_create_groups(&dev->kobj, dev->bus->dev_groups);
		if (ret)
			return ret;
	}
	ret = sysfs_create_link(&devs->kobj, &dev->kobj, dev_name(dev));
	if (ret)
		goto err_groups;
	ret = sysfs_create_link(&dev->kobj, subsys, "subsystem");
	if (ret)
		goto err_link;
	return 0;
err_link:
	sysfs_remove_link(&devs->kobj, dev_name(dev));
err_groups:
	if (dev->bus->dev_groups)
		sysfs_remove_groups(&dev->kobj, dev->bus->dev_groups);
	return ret;
}

// Takes down what bus_add_device_links made, in reverse order.
void bus_remove_device_links(struct device *dev)
{
	struct kset *devs;

	if (!dev->bus || !(devs = bus_sysfs_dir(dev->bus, false)))
		return;
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&devs->kobj, dev_name(dev));
	if (dev->bus->dev_groups)
		sysfs_remove_groups(&dev->kobj, dev->bus->dev_groups);
}

// dev->driver must already be set. Returns 0 without making links when the driver or the device
// has no directory, and leaves no single link behind when the second one fails.
int driver_sysfs_add(struct device *dev)
{
	struct driver_private *priv = dev->driver->p;
	int ret;

	if (!priv || !priv->kobj.state_in_sysfs || !dev->kobj.state_in_sysfs)
		return 0;
	ret = sysfs_create_link(&priv->kobj, &dev->kobj, dev_name(dev));
	if (ret)
		return ret;
	ret = sysfs_create_link(&dev->kobj, &priv->kobj, "driver");
	if (ret)
		sysfs_remove_link(&priv->kobj, dev_name(dev));
	return ret;
}

// Has to run while dev->driver still points to the driver being left; with a null pointer the
// links would stay.
void driver_sysfs_remove(struct device *dev)
{
	struct driver_private *priv = dev->driver ? dev->driver->p : nullptr;

	if (!priv || !priv->kobj.state_in_sysfs)
		return;
	sysfs_remove_link(&priv->kobj, dev_name(dev));
	sysfs_remove_link(&dev->kobj, "driver");
}

static struct device_driver *kobj_to_driver(struct kobject *kobj)
{
	return container_of(kobj, struct driver_private, kobj)->driver;
}

static ssize_t drv_uevent_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	int ret = kobject_synth_uevent(kobj, buf, count);

	(void)attr;
	return ret ? ret : (ssize_t)count;
}

static ssize_t bind_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct device_driver *drv = kobj_to_driver(kobj);
	struct device *dev = bus_find_device_by_name(drv->bus, buf);
	int ret = -ENODEV;

	(void)attr;
	// The name alone is not enough: the bus's match must accept the pair too, and a bus without a
	// match callback accepts any pair. An unknown name or a refused pair gives -ENODEV.
	if (dev && (!drv->bus->match || drv->bus->match(dev, drv))) {
		ret = device_driver_attach(drv, dev);
		if (!ret)
			ret = (int)count;
	}
	put_device(dev);
	return ret;
}

static ssize_t unbind_store(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count)
{
	struct device_driver *drv = kobj_to_driver(kobj);
	struct device *dev = bus_find_device_by_name(drv->bus, buf);
	int ret = -ENODEV;

	(void)attr;
	// Releases the device only from the driver whose file was written; a device that is unbound or
	// bound elsewhere gives -ENODEV.
	if (dev && dev->driver == drv) {
		device_release_driver(dev);
		ret = (int)count;
	}
	put_device(dev);
	return ret;
}

static struct kobj_attribute driver_attr_uevent = {{"uevent", 0200}, nullptr, drv_uevent_store};
static struct kobj_attribute driver_attr_bind = __ATTR_WO(bind);
static struct kobj_attribute driver_attr_unbind = __ATTR_WO(unbind);

// The kobject is embedded in the driver's private record, so its last reference frees the whole
// record but not the device_driver itself.
static void driver_kobj_release(struct kobject *kobj) { kfree(container_of(kobj, struct driver_private, kobj)); }
static const struct kobj_type driver_ktype = {.release = driver_kobj_release, .sysfs_ops = &kobj_sysfs_ops};

// Makes the driver's private record and directory, then puts it on the bus's list. No devices are
// probed here.
int bus_add_driver(struct device_driver *drv)
{
	struct driver_private *priv = (struct driver_private *)kzalloc(sizeof(*priv), GFP_KERNEL);
	struct kset *drivers = bus_sysfs_dir(drv->bus, true);
	int ret;

	if (!priv)
		return -ENOMEM;
	priv->driver = drv;
	klist_init(&priv->device_klist, nullptr, nullptr);
	// From here on the reference count owns the record, so later failures use kobject_put instead
	// of kfree.
	kobject_init(&priv->kobj, &driver_ktype);
	if (drivers) {
		priv->kobj.kset = drivers;
		ret = kobject_add(&priv->kobj, nullptr, "%s", drv->name);
		if (ret) {
			kobject_put(&priv->kobj);
			return ret;
		}
		// Missing attribute files are logged and do not fail the registration, since binding works
		// without them.
		if (sysfs_create_file(&priv->kobj, &driver_attr_uevent.attr))
			pr_err("%s: uevent attr (%s) failed\n", __func__, drv->name);
		if (sysfs_create_groups(&priv->kobj, drv->bus->drv_groups))
			pr_err("%s: driver_add_groups(%s) failed\n", __func__, drv->name);
		// The two files come as a pair: when "bind" cannot be made, "unbind" is taken away again.
		if (!drv->suppress_bind_attrs) {
			ret = sysfs_create_file(&priv->kobj, &driver_attr_unbind.attr);
			if (!ret) {
				ret = sysfs_create_file(&priv->kobj, &driver_attr_bind.attr);
				if (ret)
					sysfs_remove_file(&priv->kobj, &driver_attr_unbind.attr);
			}
			if (ret)
				pr_err("%s: add_bind_files(%s) failed\n", __func__, drv->name);
		}
	}
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(drv->bus);

	// drv->p and the list link are set under one hold of the lock, so whoever finds the driver on
	// the list also finds its private record.
	if (sp) {
		drv->p = priv;
		list_add_tail(&priv->bus_node, &sp->drivers);
	}
	mutex_unlock(&bus_lists_mutex);
	// An unregistered bus is noticed only here. Its "drivers" set was null above, so usually no
	// directory was made, and the put frees the record.
	if (!sp) {
		kobject_put(&priv->kobj);
		return -EINVAL;
	}
	kobject_uevent(&priv->kobj, KOBJ_ADD);
	return 0;
}

void bus_remove_driver(struct device_driver *drv)
{
	mutex_lock(&bus_lists_mutex);
	struct driver_private *priv = drv->p;

	if (priv)
		list_del(&priv->bus_node);
	// Cleared in the same hold of the lock as the unlinking, so a second call finds null and
	// returns without doing anything.
	drv->p = nullptr;
	mutex_unlock(&bus_lists_mutex);
	if (!priv)
		return;
	if (priv->kobj.state_in_sysfs) {
		if (!drv->suppress_bind_attrs) {
			sysfs_remove_file(&priv->kobj, &driver_attr_bind.attr);
			sysfs_remove_file(&priv->kobj, &driver_attr_unbind.attr);
		}
		sysfs_remove_groups(&priv->kobj, drv->bus->drv_groups);
		sysfs_remove_file(&priv->kobj, &driver_attr_uevent.attr);
		// Sent before kobject_del, while the directory still has the path that the event reports.
		kobject_uevent(&priv->kobj, KOBJ_REMOVE);
		kobject_del(&priv->kobj);
	}
	kobject_put(&priv->kobj);
}

// The registered driver of that name on the bus, or null.
struct device_driver *driver_find(const char *name, const struct bus_type *bus)
{
	struct driver_private *priv;
	struct device_driver *found = nullptr;

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp)
		list_for_each_entry(priv, &sp->drivers, bus_node)
			if (!strcmp(priv->driver->name, name)) {
				// The driver is returned without a reference, so the caller has to make sure that
				// it stays registered while it is used.
				found = priv->driver;
				break;
			}
	mutex_unlock(&bus_lists_mutex);
	return found;
}

// Counts and fills under one hold of the lock, so both passes see the same list. The caller puts
// every device and then frees the array.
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
		// Starts again as the fill index and ends as the result count, so a failed allocation
		// gives a null array and a count of 0.
		n = 0;
		if (devs)
			list_for_each_entry(p, &sp->devices, bus_node)
				devs[n++] = get_device(p->device);
	}
	mutex_unlock(&bus_lists_mutex);
	*count = n;
	return devs;
}

// Works like bus_devices, but the entries carry no references, so the caller frees just the array.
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

struct device *bus_get_dev_root(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus ? bus_to_subsys(bus) : nullptr;
	// Null for an ordinary bus. The reference is taken under the lock, before bus_unregister can
	// detach the root, and the caller has to put it.
	struct device *root = sp ? get_device(sp->dev_root) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return root;
}

static void subsys_root_release(struct device *dev) { kfree(dev); }

// A subsystem without a bus of its own (CPUs, clock sources, workqueues):
// the bus, and a root device named after it that its devices hang under.
static int subsys_register_root(const struct bus_type *bus, const struct attribute_group **groups,
				struct kobject *parent_of_root)
{
	struct device *dev;
	int err = bus_register(bus);

	if (err)
		return err;
	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto err_bus;
	}
	// Until device_initialize the device is plain memory and is freed with kfree; after that,
	// put_device must free it through its release function.
	err = dev_set_name(dev, "%s", bus->name);
	if (err) {
		kfree(dev);
		goto err_bus;
	}
	device_initialize(dev);
	dev->kobj.parent = parent_of_root;
	dev->groups = groups;
	// Set before device_add, because a failed add drops the last reference and needs the release
	// function to free the device.
	dev->release = subsys_root_release;
	err = device_add(dev);
	if (err) {
		put_device(dev);
		goto err_bus;
	}
	// The root becomes visible to bus_get_dev_root only now, when it has been added successfully.
	mutex_lock(&bus_lists_mutex);
	bus_to_subsys(bus)->dev_root = dev;
	mutex_unlock(&bus_lists_mutex);
	return 0;
err_bus:
	// dev_root is still null on the paths that lead here, so bus_unregister does not touch the
	// device that was just freed.
	bus_unregister(bus);
	return err;
}

int subsys_system_register(const struct bus_type *bus, const struct attribute_group **groups)
{
	// Before bus_core_init has run there is no system set, and the root device is then added with
	// no parent directory given.
	return subsys_register_root(bus, groups, system_kset ? &system_kset->kobj : nullptr);
}

int subsys_virtual_register(const struct bus_type *bus, const struct attribute_group **groups)
{
	struct kobject *virt = device_virtual_dir();

	if (!virt)
		return -ENOMEM;
	return subsys_register_root(bus, groups, virt);
}

// Over a snapshot, so that fn may sleep or unregister devices.
int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data))
{
	unsigned int count, i = 0;
	struct device **devs;
	int ret = 0;

	// bus_devices gives null both for an empty bus and for an unknown one, so registration is
	// tested on its own to report -EINVAL.
	mutex_lock(&bus_lists_mutex);
	bool registered = bus_to_subsys(bus) != nullptr;

	mutex_unlock(&bus_lists_mutex);
	if (!registered)
		return -EINVAL;
	devs = bus_devices(bus, &count);
	// The walk begins after start, not at it: with devices a, b, c and start b, only c is visited.
	// A start that is not in the snapshot leaves nothing to visit.
	if (start) {
		while (i < count && devs[i] != start)
			i++;
		i = i < count ? i + 1 : count;
	}
	for (; i < count && !ret; i++)
		ret = fn(devs[i], data);
	// The snapshot holds a reference on every entry, including those before start and those after
	// an early stop, so this loop runs from 0.
	for (i = 0; i < count; i++)
		put_device(devs[i]);
	kfree(devs);
	return ret;
}

struct find_device_args {
	const void *data;
	int (*match)(struct device *dev, const void *data);
	struct device *found;
};

static int bus_find_device_one(struct device *dev, void *data)
{
	struct find_device_args *args = (struct find_device_args *)data;

	if (!args->match(dev, args->data))
		return 0;
	// The match gets a reference of its own, because the walk drops the snapshot's. Returning 1
	// ends the walk at the first match.
	args->found = get_device(dev);
	return 1;
}

// Returns the first match after start with a reference that the caller has to put, or null. The
// walk's result is ignored, so an unregistered bus also gives null.
struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data))
{
	struct find_device_args args = {data, match, nullptr};

	bus_for_each_dev(bus, start, &args, bus_find_device_one);
	return args.found;
}

// The bus lock only covers the lookup; the notifier chain has its own lock for changes and calls.
int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus ? bus_to_subsys(bus) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return sp ? blocking_notifier_chain_register(&sp->bus_notifier, nb) : -EINVAL;
}

int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus ? bus_to_subsys(bus) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	return sp ? blocking_notifier_chain_unregister(&sp->bus_notifier, nb) : -EINVAL;
}

// Calls the chain with bus_lists_mutex dropped, so that a notifier may use the bus functions.
// Events for a device without a registered bus are dropped silently.
void bus_send_event(struct device *dev, enum bus_event event)
{
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = dev->bus ? bus_to_subsys(dev->bus) : nullptr;

	mutex_unlock(&bus_lists_mutex);
	if (sp)
		blocking_notifier_call_chain(&sp->bus_notifier, event, dev);
}

void bus_probe_new_device(struct device *dev)
{
	struct subsys_interface *sif;

	if (!dev->bus)
		return;
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(dev->bus);

	mutex_unlock(&bus_lists_mutex);
	if (!sp)
		return;
	// Probing comes before the interfaces, so add_dev sees the device with its driver if one was
	// bound at once. The interfaces are told even when automatic probing is off.
	if (sp->drivers_autoprobe)
		device_first_probe(dev);
	mutex_lock(&sp->mutex);
	list_for_each_entry(sif, &sp->interface_list, node)
		if (sif->add_dev)
			sif->add_dev(dev, sif);
	mutex_unlock(&sp->mutex);
}

static struct subsys_private *interface_subsys(struct subsys_interface *sif)
{
	if (!sif || !sif->subsys)
		return nullptr;
	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(sif->subsys);

	mutex_unlock(&bus_lists_mutex);
	return sp;
}

// Returns -ENODEV when no bus is named and -EINVAL when the named one is not registered. Devices
// already on the bus are shown to add_dev at once, later ones by bus_probe_new_device.
int subsys_interface_register(struct subsys_interface *sif)
{
	struct subsys_private *sp;
	unsigned int count;
	struct device **devs;

	if (!sif || !sif->subsys)
		return -ENODEV;
	sp = interface_subsys(sif);
	if (!sp)
		return -EINVAL;
	// Held across the callbacks, so they must not register or unregister an interface on the same
	// bus. bus_devices takes bus_lists_mutex inside it; the opposite order elsewhere could
	// deadlock.
	mutex_lock(&sp->mutex);
	list_add_tail(&sif->node, &sp->interface_list);
	if (sif->add_dev) {
		devs = bus_devices(sif->subsys, &count);
		for (unsigned int i = 0; i < count; i++) {
			sif->add_dev(devs[i], sif);
			put_device(devs[i]);
		}
		kfree(devs);
	}
	mutex_unlock(&sp->mutex);
	return 0;
}

void subsys_interface_unregister(struct subsys_interface *sif)
{
	struct subsys_private *sp = interface_subsys(sif);
	unsigned int count;
	struct device **devs;

	if (!sp)
		return;
	mutex_lock(&sp->mutex);
	// Unlinked first, then told of each device still on the bus, as if they all left; later
	// removals no longer reach this interface.
	list_del_init(&sif->node);
	if (sif->remove_dev) {
		devs = bus_devices(sif->subsys, &count);
		for (unsigned int i = 0; i < count; i++) {
			sif->remove_dev(devs[i], sif);
			put_device(devs[i]);
		}
		kfree(devs);
	}
	mutex_unlock(&sp->mutex);
}

bool bus_is_registered(const struct bus_type *bus)
{
	mutex_lock(&bus_lists_mutex);
	bool registered = bus && bus_to_subsys(bus);

	mutex_unlock(&bus_lists_mutex);
	return registered;
}

// Over a snapshot of the drivers, so that fn may sleep.
int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data))
{
	unsigned int count, i = 0;
	struct device_driver **drvs;
	int ret = 0;

	if (!bus_is_registered(bus))
		return -EINVAL;
	drvs = bus_drivers(bus, &count);
	// As in bus_for_each_dev, the walk begins after start, and a start that is not found visits
	// nothing.
	if (start) {
		while (i < count && drvs[i] != start)
			i++;
		i = i < count ? i + 1 : count;
	}
	for (; i < count && !ret; i++)
		ret = fn(drvs[i], data);
	kfree(drvs);
	return ret;
}

// A device without a driver is attached again; only a negative result is reported.
static int bus_rescan_one(struct device *dev, void *data)
{
	int ret = 0;

	(void)data;
	if (!dev->driver) {
		// The same locking order as in drivers_probe_store: parent first, then the device inside
		// device_attach.
		if (dev->parent && dev->bus->need_parent_lock)
			device_lock(dev->parent);
		ret = device_attach(dev);
		if (dev->parent && dev->bus->need_parent_lock)
			device_unlock(dev->parent);
	}
	// device_attach returns 1 when it bound a driver. Passed on, that would stop bus_for_each_dev
	// at the first success, so it becomes 0 and just an error ends the rescan.
	return ret < 0 ? ret : 0;
}

int bus_rescan_devices(const struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, bus_rescan_one);
}

// Unbinds the device if needed and then attaches it afresh, so the driver it had may bind again.
// dev->bus must be set, since the rescan step reads it for a device with a parent.
int device_reprobe(struct device *dev)
{
	if (dev->driver)
		device_detach_with_parent(dev);
	return bus_rescan_one(dev, nullptr);
}

// An insertion sort that moves the devices one by one into a local list. compare runs under
// bus_lists_mutex, so it must not call functions that take it. With keys 2, 1 and a second 2, the
// list grows as 2, then 1 2, then 1 2 2 with the later 2 in front: equal devices come out in
// reverse order.
void bus_sort_breadthfirst(const struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b))
{
	LIST_HEAD(sorted);

	mutex_lock(&bus_lists_mutex);
	struct subsys_private *sp = bus_to_subsys(bus);

	if (sp) {
		while (!list_empty(&sp->devices)) {
			struct device_private_part *p = list_first_entry(&sp->devices, struct device_private_part, bus_node);
			struct device_private_part *b;
			// The head stands for the end of the list, because list_move_tail inserts before the
			// given position; it stays when no placed device sorts at or after this one.
			struct list_head *pos = &sorted;

			// In front of the first placed device it does not sort after: equals go first.
			list_for_each_entry(b, &sorted, bus_node)
				if (compare(p->device, b->device) <= 0) {
					pos = &b->bus_node;
					break;
				}
			list_move_tail(&p->bus_node, pos);
		}
		// sp->devices is empty by now, so the splice makes the sorted order the whole list.
		list_splice(&sorted, &sp->devices);
	}
	mutex_unlock(&bus_lists_mutex);
}
