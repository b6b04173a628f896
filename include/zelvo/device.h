/*
 * Devices (drivers/base/). Only the device-tree link and the list of
 * device-managed resources so far; the device model grows the record in
 * place.
 */
#pragma once

#include <stdarg.h>
#include <zelvo/types.h>
#include <zelvo/spinlock.h>
#include <zelvo/compiler.h>
#include <zelvo/ratelimit.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>
#include <zelvo/kobject.h>
#include <zelvo/klist.h>
#include <zelvo/kref.h>
#include <zelvo/workqueue.h>
#include <arch/device.h>
#include <zelvo/sysfs.h>
#include <zelvo/mutex.h>

struct device;
struct device_node;
struct fwnode_handle;
struct of_device_id;
struct of_dma_region;
struct dma_dev_pool;
struct bounce_pool;

/* A device's DMA segment limits (the bus's or the driver's). */
struct device_dma_parameters {
	unsigned int max_segment_size;
	unsigned int min_align_mask;
	unsigned long segment_boundary_mask;
};

/* A file in /sys/bus/<bus>: show and store get the bus. */
struct bus_attr {
	struct attribute attr;
	ssize_t (*show)(const struct bus_type *bus, char *buf);
	ssize_t (*store)(const struct bus_type *bus, const char *buf, size_t count);
};
/* -EINVAL for a bus not registered (or registered before /sys/bus existed). */
int bus_create_file(const struct bus_type *bus, const struct bus_attr *attr);
void bus_remove_file(const struct bus_type *bus, const struct bus_attr *attr);

struct bus_type {
	const char *name;
	/* Base name of a device of the bus that has no name of its own. */
	const char *dev_name;
	/* Files of the bus directory, of every device and of every driver on the bus. */
	const struct attribute_group **bus_groups;
	const struct attribute_group **dev_groups;
	const struct attribute_group **drv_groups;
	/* 0 no match, positive a match, -EPROBE_DEFER ask again later; null matches every driver. */
	int (*match)(struct device *dev, const struct device_driver *drv);
	/* Added to the event of each device on the bus. */
	int (*uevent)(const struct device *dev, struct kobj_uevent_env *env);
	/* Called in place of the driver's operations when set. */
	int (*probe)(struct device *dev);
	void (*sync_state)(struct device *dev);
	void (*remove)(struct device *dev);
	/* Quiesces a device before the machine goes down. */
	void (*shutdown)(struct device *dev);
	/* Bring a device back into use, or take it out of use: 0 or a negative error. */
	int (*online)(struct device *dev);
	int (*offline)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	int (*num_vf)(struct device *dev);
	/* DMA set-up before a probe, undone after a failed probe or an unbind. */
	int (*dma_configure)(struct device *dev);
	void (*dma_cleanup)(struct device *dev);
	const struct dev_pm_ops *pm;
	/* Not used here; always null. */
	const void *iommu_ops;
	/* Probe and release hold the parent's device lock too. */
	bool need_parent_lock;
};

/* What a bus tells its notifier chain about a device (the device is the data). */
enum bus_event {
	BUS_EVENT_ADD_DEVICE = 0,
	BUS_EVENT_DEL_DEVICE = 1,
	BUS_EVENT_REMOVED_DEVICE = 2,
	BUS_EVENT_BIND_DRIVER = 3,
	BUS_EVENT_BOUND_DRIVER = 4,
	BUS_EVENT_UNBIND_DRIVER = 5,
	BUS_EVENT_UNBOUND_DRIVER = 6,
	BUS_EVENT_DRIVER_NOT_BOUND = 7,
};

struct notifier_block;
/* A block on the bus's chain: 0, or -EINVAL for a bus not registered. */
int bus_register_notifier(const struct bus_type *bus, struct notifier_block *nb);
int bus_unregister_notifier(const struct bus_type *bus, struct notifier_block *nb);
/* Tells the chain of the device's bus; nothing when the bus is not registered. */
void bus_send_event(struct device *dev, enum bus_event event);

/* Code told of every device of a bus, those there and those to come. */
struct subsys_interface {
	const char *name;
	const struct bus_type *subsys;
	struct list_head node;
	int (*add_dev)(struct device *dev, struct subsys_interface *sif);
	void (*remove_dev)(struct device *dev, struct subsys_interface *sif);
};
/* 0; -ENODEV without an interface or bus, -EINVAL for a bus not registered. */
int subsys_interface_register(struct subsys_interface *sif);
void subsys_interface_unregister(struct subsys_interface *sif);

/* A driver's system sleep callbacks: 0, or a negative error that aborts the suspend. */
struct dev_pm_ops {
	int (*suspend)(struct device *dev);
	int (*resume)(struct device *dev);
};

struct device_driver {
	/* Unique per bus. */
	const char *name;
	const struct bus_type *bus;
	/* The module that holds the driver's code, and the built-in module's name when there is none. */
	struct module *owner;
	const char *mod_name;
	/* No "bind" and "unbind" files in the driver's directory. */
	bool suppress_bind_attrs;
	/* How the driver wants to be probed (enum probe_type). */
	int probe_type;
	const struct of_device_id *of_match_table;
	/* Not used here. */
	const void *acpi_table;
	/* Binding on a bus registered with bus_register (drivers/base/dd.cpp). */
	int (*probe)(struct device *dev);
	/* Every consumer of the device has probed. */
	void (*sync_state)(struct device *dev);
	void (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, int state);
	int (*resume)(struct device *dev);
	/* Files of the driver's directory, and of each device it binds. */
	const struct attribute_group **groups;
	const struct attribute_group **dev_groups;
	const struct dev_pm_ops *pm;
	/* Dumps the device's state; gives a bound device the file "coredump". */
	void (*coredump)(struct device *dev);
	/* The core's part: the driver's place on its bus. */
	struct driver_private *p;
};

enum probe_type {
	PROBE_DEFAULT = 0,
	PROBE_ASYNC_PREFERRED = 1,
	PROBE_SYNC_FORCED = 2,
};

/* Whether the device can wake the system, and whether it is allowed to. */
struct dev_pm_info {
	unsigned int can_wakeup : 1;
	unsigned int should_wakeup : 1;
	/* The device takes no part in power management (device links). */
	unsigned int no_pm : 1;
	/* Suspended and resumed beside others, and prepared for a sleep already. */
	unsigned int async_suspend : 1;
	unsigned int is_prepared : 1;
	/* What the driver lets power management skip (no-direct-complete 1, smart-suspend 4). */
	u32 driver_flags;
};

/* A device's side of its device links, and how far its driver has got. */
enum dl_dev_state {
	DL_DEV_NO_DRIVER = 0,
	DL_DEV_PROBING,
	DL_DEV_DRIVER_BOUND,
	DL_DEV_UNBINDING,
};
struct dev_links_info {
	struct list_head suppliers;
	struct list_head consumers;
	/* Link on a sync_state list. */
	struct list_head defer_sync;
	enum dl_dev_state status;
};

struct device_private_part;
struct device_class;

/* What a kind of device adds to the devices of that kind. */
struct device_type {
	const char *name;
	const struct attribute_group **groups;
	int (*uevent)(const struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(const struct device *dev, umode_t *mode, kuid_t *uid, kgid_t *gid);
	void (*release)(struct device *dev);
};

struct device {
	/* The name and the reference count; the last put releases the device. */
	struct kobject kobj;
	struct device *parent;
	/* The core's part, made by device_add. */
	struct device_private_part *p;
	const char *init_name;
	const struct device_type *type;
	const struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	/* DMA settings. */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	u64 bus_dma_limit;
	const struct of_dma_region *dma_range_map;
	struct device_dma_parameters *dma_parms;
	/* The private coherent pool of a "shared-dma-pool" region, or null. */
	struct dma_dev_pool *dma_mem;
	/* The bounce pool mappings the device cannot reach go through. */
	struct bounce_pool *bounce_pool;
	/* The architecture's part: the DMA offset. */
	struct dev_archdata archdata;
	struct device_node *of_node;
	struct fwnode_handle *fwnode;
	u32 devt;
	u32 id;
	spinlock_t devres_lock;
	struct list_head devres_head;
	void (*release)(struct device *dev);
	bool of_node_reused;
	/* The device's DMA pools, newest first (mm/dmapool.cpp). */
	struct list_head dma_pool_list;
	struct dev_pm_info power;
	/* Its class (a registered one puts it under /sys/class), extra files, the device lock. */
	struct device_class *dev_class;
	const struct attribute_group **groups;
	struct mutex mutex;
	struct dev_links_info links;
	/* The device may never be taken offline; it is offline now. */
	bool offline_disabled;
	bool offline;
	/* A bus match succeeded or asked for deferral; sync_state has run. */
	bool can_match;
	bool state_synced;
};

static inline void device_set_wakeup_capable(struct device *dev, bool capable)
{
	dev->power.can_wakeup = capable;
	if (!capable)
		dev->power.should_wakeup = 0;
}
/* Suspends beside the others from now on, unless a sleep is already being prepared. */
static inline void device_enable_async_suspend(struct device *dev)
{
	if (!dev->power.is_prepared)
		dev->power.async_suspend = 1;
}
/* Suspends in order with the others from now on, unless a sleep is already being prepared. */
static inline void device_disable_async_suspend(struct device *dev)
{
	if (!dev->power.is_prepared)
		dev->power.async_suspend = 0;
}
static inline bool device_can_wakeup(const struct device *dev) { return dev->power.can_wakeup; }
static inline bool device_may_wakeup(const struct device *dev)
{
	return dev->power.can_wakeup && dev->power.should_wakeup;
}
/* Marks the device wake-capable and, with enable, allowed to wake the system. */
static inline void device_init_wakeup(struct device *dev, bool enable)
{
	device_set_wakeup_capable(dev, enable);
	dev->power.should_wakeup = enable;
}

/*
 * A class of devices (drivers/base/class.cpp) and the interfaces that are
 * told of each of its devices, those there already and those to come.
 */
struct kobj_ns_type_operations;
struct class_attr;

struct device_class {
	const char *name;
	/* Files of /sys/class/<name>, and of each device of the class. */
	const struct attribute_group **class_groups;
	const struct attribute_group **dev_groups;
	int (*dev_uevent)(const struct device *dev, struct kobj_uevent_env *env);
	char *(*devnode)(const struct device *dev, umode_t *mode);
	/* Called when the class's private part goes; frees a class of the core's own. */
	void (*class_release)(struct device_class *cls);
	/* The release of last resort of the class's devices. */
	void (*dev_release)(struct device *dev);
	/* Called at shutdown before the device's driver or bus shutdown. */
	int (*shutdown_pre)(struct device *dev);
	const struct kobj_ns_type_operations *ns_type;
	const void *(*namespace_tag)(const struct device *dev);
	void (*get_ownership)(const struct device *dev, kuid_t *uid, kgid_t *gid);
	const struct dev_pm_ops *pm;
	/* The core's part, made by class_register. */
	struct class_private *p;
};

/* /sys/class/<name>: 0, -EEXIST for a second class of that name, -ENOMEM. */
int class_register(struct device_class *cls);
void class_unregister(struct device_class *cls);
bool class_is_registered(const struct device_class *cls);
/* A class of the core's own, registered: the class or an error pointer; destroying ignores null and errors. */
struct device_class *class_create(const char *name);
void class_destroy(struct device_class *cls);
/*
 * fn on each device of a registered class after start (null: from the
 * first) until it returns non-zero; -EINVAL for an unregistered class. fn
 * may sleep and may add or remove the class's devices.
 */
int class_for_each_device(struct device_class *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
#define DEVICE_CLASS_INIT(cls, cname) {.name = cname}

/* A walk over a class's devices, of one type or (null) all. */
struct class_dev_iter {
	struct klist_iter ki;
	const struct device_type *type;
	struct class_private *sp;
};
void class_dev_iter_init(struct class_dev_iter *iter, struct device_class *cls, struct device *start,
			 const struct device_type *type);
struct device *class_dev_iter_next(struct class_dev_iter *iter);
void class_dev_iter_exit(struct class_dev_iter *iter);

/* A file of /sys/class/<name>: show and store get the class. */
struct class_attr {
	struct attribute attr;
	ssize_t (*show)(const struct device_class *cls, const struct class_attr *attr, char *buf);
	ssize_t (*store)(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			 size_t count);
};
/* A class file showing a constant text. */
struct class_attr_text {
	struct class_attr attr;
	const char *str;
};
ssize_t show_class_attr_string(const struct device_class *cls, const struct class_attr *attr, char *buf);
/* -EINVAL for a class not registered. */
int class_create_file_ns(const struct device_class *cls, const struct class_attr *attr, const void *ns);
void class_remove_file_ns(const struct device_class *cls, const struct class_attr *attr, const void *ns);
static inline int class_create_file(const struct device_class *cls, const struct class_attr *attr)
{
	return class_create_file_ns(cls, attr, nullptr);
}
static inline void class_remove_file(const struct device_class *cls, const struct class_attr *attr)
{
	class_remove_file_ns(cls, attr, nullptr);
}

/* A directory of /sys/class that only holds links to devices of other places. */
struct class_compat {
	struct kobject *kobj;
};
struct class_compat *class_compat_register(const char *name);
void class_compat_unregister(struct class_compat *cls);
int class_compat_create_link(struct class_compat *cls, struct device *dev, struct device *device_link);
void class_compat_remove_link(struct class_compat *cls, struct device *dev, struct device *device_link);
/* The first device after start (null: from the beginning) that match accepts, with a reference; or null. */
struct device *class_find_device(struct device_class *cls, struct device *start, const void *data,
				 int (*match)(struct device *dev, const void *data));
struct device *class_find_device_by_devt(struct device_class *cls, dev_t devt);
/* A class device of the core's own, registered; or an error pointer. */
struct device *device_create(struct device_class *cls, struct device *parent, dev_t devt, void *drvdata,
			     const char *fmt, ...) __printf(5, 6);
struct device *device_create_with_groups(struct device_class *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups, const char *fmt, ...)
	__printf(6, 7);
/* Unregisters the class device with that number (nothing if none). */
void device_destroy(struct device_class *cls, dev_t devt);

struct class_interface {
	struct list_head node;
	struct device_class *dev_class;
	int (*add_dev)(struct device *dev);
	void (*remove_dev)(struct device *dev);
};

/* 0; -ENODEV without an interface or class, -EINVAL for a class never set up. */
int class_interface_register(struct class_interface *intf);
void class_interface_unregister(struct class_interface *intf);
/* A device joins (leaves) its class: the class's interfaces are told. */
void class_device_add(struct device_class *cls, struct device *dev);
void class_device_del(struct device_class *cls, struct device *dev);

/* A file of the device's sysfs directory. */
struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};

/* 0 or a negative error; a null device has nothing to add to. */
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
/* From the attribute's own store: true for the caller that removed it. */
bool device_remove_file_self(struct device *dev, const struct device_attribute *attr);
/* -EINVAL for a null device. */
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
/* Groups removed again when the driver lets go of the device. */
int devm_device_add_group(struct device *dev, const struct attribute_group *grp);
int devm_device_add_groups(struct device *dev, const struct attribute_group **groups);

/* An attribute over a variable: the show and store helpers below print and parse it. */
struct dev_ext_attribute {
	struct device_attribute attr;
	void *var;
};
ssize_t device_show_ulong(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_ulong(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_int(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_int(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
ssize_t device_show_bool(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t device_store_bool(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);

/* Where device_move puts the device in the shutdown order. */
enum dpm_order {
	DPM_ORDER_NONE,
	DPM_ORDER_DEV_AFTER_PARENT,
	DPM_ORDER_PARENT_BEFORE_DEV,
	DPM_ORDER_DEV_LAST,
};
/* A registered device under a new name, parent or owner: 0 or a negative error. */
int device_rename(struct device *dev, const char *new_name);
int device_move(struct device *dev, struct device *new_parent, enum dpm_order dpm_order);
int device_change_owner(struct device *dev, kuid_t kuid, kgid_t kgid);

/* Under the device lock: false when the device was already dead. */
bool kill_device(struct device *dev);
/* Matches for the find functions: non-zero for a match. */
int device_match_name(struct device *dev, const void *name);
int device_match_of_node(struct device *dev, const void *np);
int device_match_fwnode(struct device *dev, const void *fwnode);
int device_match_devt(struct device *dev, const void *pdevt);
int device_match_acpi_dev(struct device *dev, const void *adev);
int device_match_acpi_handle(struct device *dev, const void *handle);
int device_match_any(struct device *dev, const void *unused);
/* The first child match accepts, with a reference; or null. */
struct device *device_find_child(struct device *parent, const void *data,
				 int (*match)(struct device *dev, const void *data));
struct device *device_find_child_by_name(struct device *parent, const char *name);
struct device *device_find_any_child(struct device *parent);

/* The device's name: its initial name until the device core names it. */
static inline const char *dev_name(const struct device *dev)
{
	if (dev->init_name)
		return dev->init_name;
	return dev->kobj.name ? dev->kobj.name : "";
}

static inline struct device *kobj_to_dev(struct kobject *kobj) { return container_of(kobj, struct device, kobj); }

/* Names the device (the kobject's name): 0 or -ENOMEM. */
int dev_set_name(struct device *dev, const char *fmt, ...) __printf(2, 3);
/* Reference counting of initialised devices; null is passed through or ignored. */
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
/*
 * Registration (drivers/base/core.cpp): the device is named (from
 * init_name, else the bus's prefix and id; -EINVAL without either), gets
 * its sysfs directory and attributes, is put on its bus and class and
 * offered to the bus's drivers.
 */
int device_add(struct device *dev);
/* Unbinds the driver, takes the device off its bus, releases its managed resources. */
void device_del(struct device *dev);
/* device_initialize and device_add; on failure the caller still puts its reference. */
int device_register(struct device *dev);
void device_unregister(struct device *dev);

/* Buses and drivers on them (drivers/base/bus.cpp, driver.cpp). */
int bus_register(const struct bus_type *bus);
void bus_unregister(const struct bus_type *bus);
/* 0 or a negative error; the driver is tried on every unbound device of its bus. */
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
/*
 * fn for each device bound to drv, in binding order, after start when given:
 * the first non-zero result, 0, or -EINVAL without a (registered) driver.
 */
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *data));
/* The first bound device (after start) that match accepts, with a reference; or null. */
struct device *driver_find_device(struct device_driver *drv, struct device *start, const void *data,
				  int (*match)(struct device *dev, const void *data));
/* Files and attribute groups in the driver's directory; -EINVAL without a registered driver. */
int driver_create_file(struct device_driver *drv, const struct attribute *attr);
void driver_remove_file(struct device_driver *drv, const struct attribute *attr);
int driver_add_groups(struct device_driver *drv, const struct attribute_group **groups);
void driver_del_groups(struct device_driver *drv, const struct attribute_group **groups);
/*
 * Sets the device's forced driver name (*override) from a sysfs write:
 * text up to its first newline; empty or a lone newline clears it.
 * 0, -EINVAL (no slot or text, len of PAGE_SIZE - 1 or more), -ENOMEM.
 */
int driver_set_override(struct device *dev, const char **override, const char *s, size_t len);
/*
 * A bus with a root device named after it, under /sys/devices/system or
 * /sys/devices/virtual; its parentless devices go under the root. 0 or an
 * error, after which nothing stays registered.
 */
int subsys_system_register(const struct bus_type *bus, const struct attribute_group **groups);
int subsys_virtual_register(const struct bus_type *bus, const struct attribute_group **groups);
/* The root device of such a bus, with a reference; or null. */
struct device *bus_get_dev_root(const struct bus_type *bus);
/*
 * fn(dev, data) on each device of the bus in order, after start when given,
 * until it returns non-zero (which is returned); -EINVAL for a bus never
 * registered. The finder gives the first device match accepts, with a
 * reference, or null.
 */
int bus_for_each_dev(const struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
struct device *bus_find_device(const struct bus_type *bus, struct device *start, const void *data,
			       int (*match)(struct device *dev, const void *data));
bool bus_is_registered(const struct bus_type *bus);
/* The bus's directory (the set its devices and drivers directories are in), or null before sysfs has it. */
struct kset *bus_get_kset(const struct bus_type *bus);
/* fn(drv, data) on each driver of the bus, after start when given, until non-zero; -EINVAL when not registered. */
int bus_for_each_drv(const struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *drv, void *data));
/* Attaches every device without a driver: the first negative result, else 0. */
int bus_rescan_devices(const struct bus_type *bus);
/* Unbinds the device's driver, if any, and attaches the device again. */
int device_reprobe(struct device *dev);
/* Reorders the bus's devices: each goes in front of the first earlier one it does not sort after. */
void bus_sort_breadthfirst(const struct bus_type *bus, int (*compare)(const struct device *a, const struct device *b));
/* The registered driver of that name on the bus, or null. */
struct device_driver *driver_find(const char *name, const struct bus_type *bus);
/*
 * Taking a device out of use through its bus (every child, where its bus
 * can, must be offline first) and back: 0 done, 1 already so, -EPERM when
 * offlining is disabled, -EBUSY for an online child, or the bus's error;
 * 0 for a bus without the operations.
 */
int device_take_offline(struct device *dev);
int device_bring_online(struct device *dev);
/* Tries the bus's drivers on an unbound device: 1 bound, 0 none took it, or a negative error. */
int device_attach(struct device *dev);
/* Tries every device of the driver's bus (always the whole walk): 0, or -EINVAL for a bus not registered. */
int driver_attach(struct device_driver *drv);
/* Binds a device whose driver field the caller set, without a probe: 0 or a negative error. */
int device_bind_driver(struct device *dev);
/* Unbinds the device's driver (nothing without one); the second holds the parent's lock when the bus needs it. */
void device_release_driver(struct device *dev);
void device_detach_with_parent(struct device *dev);
bool device_has_bound_driver(const struct device *dev);
/* 1 when no probe is running; waiting until none runs and none is pending. */
int driver_probe_idle(void);
void wait_for_device_probe(void);
/* Every later probe defers; waits for the running ones (system shutdown). */
void device_probe_block(void);
/* A device whose bus match succeeded or deferred joins the deferred probes. */
void deferred_probe_enqueue_checked(struct device *dev);

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }

/* The bound driver's name, else the bus's, else the class's, else "" (drivers/base/core.cpp). */
const char *dev_driver_string(const struct device *dev);

/*
 * A message logged with the device's metadata (subsystem and device id);
 * level is 0..7. _dev_printk takes a level prefix (KERN_ERR, ...).
 */
int dev_vprintk_emit(int level, const struct device *dev, const char *fmt, va_list args);
int dev_printk_emit(int level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
void _dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);

/* Messages "<driver> <device>: <text>" at each level. */
void _dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
void _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);

#define dev_emerg(dev, fmt, ...) _dev_emerg(dev, fmt, ##__VA_ARGS__)
#define dev_alert(dev, fmt, ...) _dev_alert(dev, fmt, ##__VA_ARGS__)
#define dev_crit(dev, fmt, ...) _dev_crit(dev, fmt, ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) _dev_err(dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) _dev_warn(dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) _dev_notice(dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)

/* A probe's error: printed with its name, or (-EPROBE_DEFER) kept silently as the deferral's reason; returns err. */
int dev_err_probe(const struct device *dev, int err, const char *fmt, ...) __printf(3, 4);
/*
 * For a probe whose supplier is missing: -EPROBE_DEFER, or -ETIMEDOUT with a
 * warning once the deferred-probe time-out has run out after start-up.
 */
int driver_deferred_probe_check_state(struct device *dev);
/* "deferred_probe_timeout=": seconds after late start-up (10); 0 once it has run out. */
extern int driver_deferred_probe_timeout;

/* The same, printed once per call site. */
#define dev_level_once(dev_level, dev, fmt, ...)        \
	do {                                            \
		static bool __print_once;               \
		if (!__print_once) {                    \
			__print_once = true;            \
			dev_level(dev, fmt, ##__VA_ARGS__); \
		}                                       \
	} while (0)
#define dev_err_once(dev, fmt, ...) dev_level_once(dev_err, dev, fmt, ##__VA_ARGS__)
#define dev_warn_once(dev, fmt, ...) dev_level_once(dev_warn, dev, fmt, ##__VA_ARGS__)

/* The same, at most DEFAULT_RATELIMIT_BURST times per DEFAULT_RATELIMIT_INTERVAL. */
#define dev_level_ratelimited(dev_level, dev, fmt, ...)                                          \
	do {                                                                                     \
		static DEFINE_RATELIMIT_STATE(_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST); \
		if (__ratelimit(&_rs))                                                           \
			dev_level(dev, fmt, ##__VA_ARGS__);                                      \
	} while (0)
#define dev_err_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_err, dev, fmt, ##__VA_ARGS__)
#define dev_warn_ratelimited(dev, fmt, ...) dev_level_ratelimited(dev_warn, dev, fmt, ##__VA_ARGS__)

/* Prepares the parts of a device that exist so far (its resource list, its bounce pool, its DMA pools). */
void device_initialize(struct device *dev);

/*
 * Device-managed resources (drivers/base/devres.cpp): records on the
 * device's list, released newest first when its driver detaches, its
 * probe fails or the device goes.
 */
typedef void (*dr_release_t)(struct device *dev, void *res);
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

/* A zeroed payload of size bytes not yet attached, or null (also when size overflows). */
void *__devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid,
			  const char *name);
#define devres_alloc(release, size, gfp) __devres_alloc_node(release, size, gfp, -1, #release)
#define devres_alloc_node(release, size, gfp, nid) __devres_alloc_node(release, size, gfp, nid, #release)
/* Frees a record not on a list; null is ignored. */
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
/* The newest resource with that release function that match accepts (null: any), or null. */
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/*
 * The existing resource of new_res's kind that match accepts (new_res is
 * freed), else new_res, added.
 */
void *devres_get(struct device *dev, void *new_res, dr_match_t match, void *match_data);
/* Unlinks that resource and returns it (not freed), or null. */
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* Unlinks and frees it, without (destroy) or after (release) its release function: 0 or -ENOENT. */
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* fn(dev, res, data) on each such resource, newest first, under the list's spin lock (fn must not sleep). */
void devres_for_each_res(struct device *dev, dr_release_t release, dr_match_t match, void *match_data,
			 void (*fn)(struct device *, void *, void *), void *data);
/* Releases every managed resource, newest first: how many, or -ENODEV for a device never initialised. */
int devres_release_everything(struct device *dev);
/*
 * Groups: what is acquired after devres_open_group (id, or the group's own
 * address for null; null when out of memory) up to devres_close_group
 * belongs to the group. A null id names the newest open group; an unknown
 * one warns. Releasing a group releases its resources newest first (and
 * the groups wholly inside it) and returns how many; removing one leaves
 * them to the enclosing group or the device.
 */
void *devres_open_group(struct device *dev, void *id, gfp_t gfp);
void devres_close_group(struct device *dev, void *id);
void devres_remove_group(struct device *dev, void *id);
int devres_release_group(struct device *dev, void *id);

/* Calls action(data) when the device's managed resources are released: 0 or -ENOMEM. */
int __devm_add_action(struct device *dev, void (*action)(void *), void *data, const char *name);
#define devm_add_action(dev, action, data) __devm_add_action(dev, action, data, #action)
/* Drops the action unrun (remove) or runs it now (release); an unknown one warns. */
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
void devm_release_action(struct device *dev, void (*action)(void *), void *data);
/* Adds the action, or runs it at once and returns -ENOMEM when it cannot be added. */
static inline int __devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data,
					     const char *name)
{
	int ret = __devm_add_action(dev, action, data, name);

	if (ret)
		action(data);
	return ret;
}
#define devm_add_action_or_reset(dev, action, data) __devm_add_action_or_reset(dev, action, data, #action)

/*
 * Managed memory; null on failure. Size 0 gives ZERO_SIZE_PTR and adds
 * nothing.
 */
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp) __attribute__((alloc_size(2)));
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp | __GFP_ZERO);
}
static inline void *devm_kmalloc_array(struct device *dev, size_t n, size_t size, gfp_t gfp)
{
	if (size && n > (size_t)-1 / size)
		return nullptr;
	return devm_kmalloc(dev, n * size, gfp);
}
static inline void *devm_kcalloc(struct device *dev, size_t n, size_t size, gfp_t gfp)
{
	return devm_kmalloc_array(dev, n, size, gfp | __GFP_ZERO);
}
/* Frees managed memory early; null, ZERO_SIZE_PTR and constant strings are ignored, an unknown pointer warns. */
void devm_kfree(struct device *dev, const void *p);
/*
 * Resizes managed memory in place when the allocation's rounding allows,
 * else moves it (the record keeps its place on the list); null on failure,
 * for constant data and for memory the device does not manage.
 */
void *devm_krealloc(struct device *dev, void *ptr, size_t new_size, gfp_t gfp);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
/* s itself when it is constant data, else a managed copy. */
const char *devm_kstrdup_const(struct device *dev, const char *s, gfp_t gfp);
void *devm_kmemdup(struct device *dev, const void *src, size_t len, gfp_t gfp);
char *devm_kvasprintf(struct device *dev, gfp_t gfp, const char *fmt, va_list ap) __printf(3, 0);
char *devm_kasprintf(struct device *dev, gfp_t gfp, const char *fmt, ...) __printf(3, 4);
/* 2^order managed pages: the address, or 0. */
unsigned long devm_get_free_pages(struct device *dev, gfp_t gfp, unsigned int order);
void devm_free_pages(struct device *dev, unsigned long addr);
/* Managed per-CPU memory, or null. */
void *__devm_alloc_percpu(struct device *dev, size_t size, size_t align);
#define devm_alloc_percpu(dev, type) ((type *)__devm_alloc_percpu((dev), sizeof(type), alignof(type)))
void devm_free_percpu(struct device *dev, void *pdata);

/*
 * Managed register mappings (lib/devres.cpp): null on failure, or for the
 * resource forms an error pointer with a message naming the resource:
 * -EINVAL for a missing or non-memory resource, -EBUSY when its region is
 * taken, -ENOMEM.
 */
struct resource;
void *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_uc(struct device *dev, resource_size_t offset, resource_size_t size);
void *devm_ioremap_wc(struct device *dev, resource_size_t offset, resource_size_t size);
void devm_iounmap(struct device *dev, void *addr);
void *devm_ioremap_resource(struct device *dev, const struct resource *res);
void *devm_ioremap_resource_wc(struct device *dev, const struct resource *res);
/* The node's index-th address, mapped; its size through size when given. */
void *devm_of_iomap(struct device *dev, struct device_node *node, int index, resource_size_t *size);
void *devm_ioport_map(struct device *dev, unsigned long port, unsigned int nr);
void devm_ioport_unmap(struct device *dev, void *addr);
/* Write-combining bookkeeping, nothing to do on this processor: 0 or -ENOMEM. */
int devm_arch_phys_wc_add(struct device *dev, unsigned long base, unsigned long size);
int devm_arch_io_reserve_memtype_wc(struct device *dev, resource_size_t start, resource_size_t size);

/* The device lock, held by binding and unbinding. */
static inline void device_lock(struct device *dev) { mutex_lock(&dev->mutex); }
static inline void device_unlock(struct device *dev) { mutex_unlock(&dev->mutex); }
static inline bool device_trylock(struct device *dev) { return mutex_trylock(&dev->mutex); }

/* The /sys/devices set and the /sys/dev/char, /sys/dev/block directories (null before start-up makes them). */
extern struct kset *devices_kset;
extern struct kobject *sysfs_dev_char_kobj;
extern struct kobject *sysfs_dev_block_kobj;
/* Makes those: 0 or -ENOMEM. */
int device_model_sets_init(void);
/*
 * The device model's fixed sysfs tree and core buses, once before any
 * initcall (drivers/base/init.cpp): each step runs whatever the earlier
 * ones gave.
 */
void device_model_init(void);

/* Firmware-node links and the sync-state pause (nested). */
/* "fw_devlink.strict" set, and fw_devlink not permissive. */
bool fw_devlink_strict_mode(void);
/* Records a consumer -> supplier link: 0, -EINVAL or -ENOMEM. */
int fwnode_dep_link_add(struct fwnode_handle *con, struct fwnode_handle *sup);
/* A handle that gets no device: it and its device-less children supply nobody. */
void fw_devlink_purge_absent_suppliers(struct fwnode_handle *fwnode);
/* Every built-in driver has registered; probing has ended. */
void fw_devlink_drivers_complete(void);
void fw_devlink_probing_complete(void);
/* Before the first program: one more probing pass that ignores inferred links without drivers. */
void probe_init_devices_best_effort(void);
/* Links of the consumer to sup (to any supplier when null). */
unsigned int fwnode_count_supplier_links(const struct fwnode_handle *con, const struct fwnode_handle *sup);
void device_links_supplier_sync_state_pause(void);
void device_links_supplier_sync_state_resume(void);
unsigned int device_links_sync_state_paused(void);
/*
 * A root device: a bare directory at the top of /sys/devices, with a
 * "module" link to its owner's /sys/module directory when it has one.
 * An error pointer when it cannot be made. root_device_register names the
 * caller's module (THIS_MODULE, from zelvo/module.h).
 */
struct module;
struct device *__root_device_register(const char *name, struct module *owner);
#define root_device_register(name) __root_device_register(name, THIS_MODULE)
void root_device_unregister(struct device *root);
/* /sys/devices/virtual, made on first use; null when that fails. */
struct kobject *device_virtual_dir(void);
/* fn on each child device, in order, until it returns non-zero (which is returned). */
int device_for_each_child(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));
/* The same, last child first. */
int device_for_each_child_reverse(struct device *parent, void *data, int (*fn)(struct device *dev, void *data));

/*
 * Makes fwnode the secondary node of the device's primary node, or the
 * device's node when it has no primary; null clears it.
 */
void set_secondary_fwnode(struct device *dev, struct fwnode_handle *fwnode);

/* Sets the device's firmware node and, for a device-tree node, its of_node too (null clears both). */
void device_set_node(struct device *dev, struct fwnode_handle *fwnode);

/* Shuts every device down before a restart, halt or power-off (drivers/base/core.cpp). */
void device_shutdown(void);

/* Device links (drivers/base/core.cpp): a consumer needs its supplier. */
#define DL_STATELESS 0x001
#define DL_AUTOREMOVE_CONSUMER 0x002
#define DL_PM_RUNTIME 0x004
#define DL_RPM_ACTIVE 0x008
#define DL_AUTOREMOVE_SUPPLIER 0x010
#define DL_AUTOPROBE_CONSUMER 0x020
#define DL_MANAGED 0x040
#define DL_SYNC_STATE_ONLY 0x080
#define DL_INFERRED 0x100
#define DL_CYCLE 0x200

enum device_link_state {
	DL_STATE_NONE = -1,
	DL_STATE_DORMANT = 0,
	DL_STATE_AVAILABLE,
	DL_STATE_CONSUMER_PROBE,
	DL_STATE_ACTIVE,
	DL_STATE_SUPPLIER_UNBIND,
};

struct device_link {
	struct device *supplier;
	struct list_head s_node;
	struct device *consumer;
	struct list_head c_node;
	/* The link's own device of class "devlink". */
	struct device link_dev;
	enum device_link_state status;
	u32 flags;
	refcount_t rpm_active;
	struct kref kref;
	/* The release, run on "device_link_wq" once readers are gone. */
	struct work_struct rm_work;
	bool supplier_preactivated;
};

/* Whether the device has its directory in sysfs. */
static inline bool device_is_registered(const struct device *dev) { return dev->kobj.state_in_sysfs; }
/* The bus's name, else the class's, else "". */
static inline const char *dev_bus_name(const struct device *dev)
{
	return dev->bus ? dev->bus->name : dev->dev_class ? dev->dev_class->name : "";
}

static inline struct device_link *to_devlink(struct device *dev) { return container_of(dev, struct device_link, link_dev); }

/* The link (a new one, or an existing one updated), or null when refused. */
struct device_link *device_link_add(struct device *consumer, struct device *supplier, u32 flags);
void device_link_del(struct device_link *link);
void device_link_remove(void *consumer, struct device *supplier);
/* Waits for the releases of removed links. */
void device_link_wait_removal(void);
extern struct device_class devlink_class;
/* Set around the last probing pass: inferred links may then be ignored. */
extern bool fw_devlink_best_effort_mode;
