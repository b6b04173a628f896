/*
 * The device core's private records (drivers/base/): a device's and a
 * driver's place on their bus, and the bus's own lists.
 */
#pragma once

#include <zelvo/device.h>
#include <zelvo/list.h>
#include <zelvo/klist.h>

struct va_format;
struct module;
struct module_kobject;

/* The driver's "module" link and its module's "drivers/<bus>:<driver>" link back: 0 or an error. */
int module_link_driver(struct module *mod, struct device_driver *drv);
void module_unlink_driver(struct device_driver *drv);

struct device_private_part {
	/* Link in the bus's device list. */
	struct list_head bus_node;
	struct device *device;
	/* Children in registration order, and the link in the parent's list. */
	struct list_head children;
	struct list_head parent_node;
	/* Link in the list of every added device, for shutdown. */
	struct list_head all_node;
	/* The directory the device was added under when it is a class glue directory. */
	struct kobject *glue_dir;
	/* Links in the bound driver's and in the class's device lists. */
	struct klist_node driver_node;
	struct klist_node class_node;
	/* Link in a deferred-probe list; the driver an asynchronous attach will try. */
	struct list_head deferred_link;
	struct device_driver *async_driver;
	/* Why the last probe was deferred (dev_err_probe), or null; guarded by the deferral lock. */
	char *defer_reason;
	/* Set once by device_del. */
	bool dead;
};

struct driver_private {
	/* Link in the bus's driver list. */
	struct list_head bus_node;
	struct device_driver *driver;
	/* The devices bound to it, in binding order. */
	struct klist device_klist;
	/* The directory /sys/bus/<bus>/drivers/<driver>. */
	struct kobject kobj;
	/* The built-in module's directory the module links were made to. */
	struct module_kobject *module_kobj;
};

/*
 * A registered class: /sys/class/<name> (once in sysfs, its last reference
 * frees the record), the glue directories of its devices, its devices and
 * interfaces.
 */
struct class_private {
	struct kset subsys_kset;
	struct kset *glue_dirs;
	struct device_class *cls;
	/* The class's devices, each holding a reference while listed. */
	struct klist device_klist;
	/* The interfaces, and the lock of their list and of their callbacks. */
	struct list_head interface_list;
	struct mutex mutex;
};

/* The registered class's /sys/class/<name>, or null (not registered, or before /sys/class). */
struct kobject *class_dir(const struct device_class *cls);

extern struct kset *bus_kset;
extern struct kset *class_kset;
/* A device of the core's own (freed by its release), added: the device or an error pointer. */
struct device *device_create_groups_vargs(struct device_class *cls, struct device *parent, dev_t devt,
					  void *drvdata, const struct attribute_group **groups, const char *fmt,
					  va_list args);
/* The "bus" and "system" sets, and the "class" set: 0 or -ENOMEM. */
int bus_core_init(void);
int class_core_init(void);
/* The bus's /sys/bus/<bus>/devices directory's links (bus.cpp), done by device_add. */
int bus_add_device_links(struct device *dev);
void bus_remove_device_links(struct device *dev);
/* The "driver" link of a bound device and its link in the driver's directory. */
int driver_sysfs_add(struct device *dev);
void driver_sysfs_remove(struct device *dev);
/* Whether the bus probes new devices and drivers by itself ("drivers_autoprobe"). */
bool bus_autoprobe(const struct bus_type *bus);
/* The bus's device of that name, a trailing newline ignored, with a reference; or null. */
struct device *bus_find_device_by_name(const struct bus_type *bus, const char *name);
/* Binds dev to drv from userspace ("bind"): 0, -EBUSY when bound, or the probe's error. */
int device_driver_attach(struct device_driver *drv, struct device *dev);
/* Late start-up: deferred probes are retried from now on, the first round at once. */
int deferred_probe_start(void);
/* Restarts a running deferred-probe time-out (a driver registered). */
void deferred_probe_extend_timeout(void);
/* Takes the device off the list of probes to retry. */
void driver_deferred_probe_del(struct device *dev);
/* A device joins (leaves) its registered class's list; the interfaces are told. */
int class_add_device_entries(struct device *dev);
void class_remove_device_entries(struct device *dev);

extern const struct kobj_type device_ktype;

/* A device joins (leaves) its bus's list: 0, or -EINVAL for a bus never registered. */
int bus_add_device(struct device *dev);
void bus_remove_device(struct device *dev);
int bus_add_driver(struct device_driver *drv);
void bus_remove_driver(struct device_driver *drv);
/*
 * Snapshots of a bus's devices (with references) and of its drivers,
 * so that probes run with no bus lock held; null when empty or out of memory.
 */
struct device **bus_devices(const struct bus_type *bus, unsigned int *count);
struct device_driver **bus_drivers(const struct bus_type *bus, unsigned int *count);

/* A new device: tried on the bus's drivers (asynchronous ones allowed), then shown to the bus's interfaces. */
void bus_probe_new_device(struct device *dev);
/* The same as device_attach, with the asynchronous drivers tried in the background. */
void device_first_probe(struct device *dev);
/* Unbinds the driver from all its devices, last bound first. */
void driver_detach_all(struct device_driver *drv);
/* Stores "<driver>: <message>" as why the device's probe deferred. */
void device_note_defer_reason(const struct device *dev, struct va_format *vaf);

/*
 * What binding asks of the device links. There are no links yet: every
 * supplier is ready and no consumer holds a device.
 */
int device_links_supplier_check(struct device *dev);
void device_links_forced_bind(struct device *dev);
void device_links_bound_update(struct device *dev);
void device_links_probe_failed(struct device *dev);
void device_links_unbound_cleanup(struct device *dev);
bool device_links_consumers_busy(struct device *dev);
void device_links_consumers_unbind(struct device *dev);
/* Core start-up: the debugfs directory "device_component". */
int component_debug_init(void);
/* Post-core start-up: the "devlink" class and its interface. */
int devlink_class_init(void);
/* fw_devlink is on (neither off nor permissive): inferred links hold back probing. */
bool fw_devlink_on_and_strict(void);
/* Moves the device, what depends on it, to the end of the device order (shutdown goes last to first). */
void device_links_reorder_tail(struct device *dev);
