/*
 * The GPIO library's own records (drivers/gpio/): the device a chip
 * registers as, its line descriptors, and what the library's files share.
 */
#pragma once

#include <zelvo/cdev.h>
#include <zelvo/device.h>
#include <zelvo/gpio/consumer.h>
#include <zelvo/gpio/driver.h>
#include <zelvo/gpio/machine.h>
#include <zelvo/list.h>
#include <zelvo/notifier.h>
#include <zelvo/rwsem.h>
#include <zelvo/srcu.h>

struct device_node;
struct seq_operations;

/* Dynamic bases start here, clear of fixed low numbers. */
#define GPIO_DYNAMIC_BASE 512
/* Chips of up to this many lines take the array paths with on-stack bitmaps. */
#define GPIO_FAST_PATH_LINES 512

/*
 * A registered chip's device. It outlives the chip: removal clears chip
 * (readers hold srcu while they use it) and the record goes with its last
 * reference.
 */
struct gpio_device {
	struct device dev;
	/* The node "gpiochip%d" user programs open (minor = id). */
	struct cdev chrdev;
	int id;
	/* The sysfs class entry, once that interface exists. */
	struct device *class_dev;
	struct module *owner;
	struct gpio_chip *chip;
	struct gpio_desc *lines;
	int base;
	u16 ngpio;
	const char *label;
	void *driver_data;
	struct list_head node;
	struct blocking_notifier_head line_state_notifier;
	struct blocking_notifier_head device_notifier;
	struct rw_semaphore sem;
	struct srcu_struct srcu;
};

static inline struct gpio_device *to_gpio_device(struct device *dev)
{
	return container_of(dev, struct gpio_device, dev);
}

/* Descriptor flag bits. */
enum {
	GPIOD_FL_REQUESTED = 0,
	GPIOD_FL_IS_OUTPUT = 1,
	GPIOD_FL_EXPORTED = 2,
	GPIOD_FL_SYSFS_OWNED = 3,
	GPIOD_FL_ACTIVE_LOW = 6,
	GPIOD_FL_OPEN_DRAIN = 7,
	GPIOD_FL_OPEN_SOURCE = 8,
	GPIOD_FL_IRQ_LOCKED = 9,
	GPIOD_FL_IRQ_ENABLED = 10,
	GPIOD_FL_HOGGED = 11,
	GPIOD_FL_TRANSITORY = 12,
	GPIOD_FL_PULL_UP = 13,
	GPIOD_FL_PULL_DOWN = 14,
	GPIOD_FL_BIAS_OFF = 15,
	GPIOD_FL_EDGE_RISING = 16,
	GPIOD_FL_EDGE_FALLING = 17,
	GPIOD_FL_EVENT_CLOCK_REALTIME = 18,
	GPIOD_FL_EVENT_CLOCK_HW = 19,
};

struct gpio_desc {
	struct gpio_device *gpio_dev;
	unsigned long flags;
	/* The consumer's label (owned or constant); null while free. */
	const char *label;
	const char *name;
};

/*
 * The fast path of an array from gpiod_get_array: the members served by
 * one chip call, stored right after the array's descriptor pointers. The
 * three bitmaps follow each other (invert, read, write), each of
 * max(chip lines, members) bits.
 */
struct gpio_fast_array {
	struct gpio_desc **desc_list;
	unsigned int desc_count;
	struct gpio_chip *chip;
	unsigned long *read_mask;
	unsigned long *write_mask;
	unsigned long invert_mask[];
};

/* Line-state notifications, with the descriptor as data. */
enum {
	GPIO_LINE_CHANGED_REQUESTED = 1,
	GPIO_LINE_CHANGED_RELEASED = 2,
	GPIO_LINE_CHANGED_CONFIG = 3,
};

/* The chip of a descriptor's device for one read section; gc is null once the chip is gone. */
struct gpio_chip_guard {
	struct gpio_device *gdev;
	struct gpio_chip *gc;
	int idx;

	explicit gpio_chip_guard(const struct gpio_desc *desc)
		: gdev(desc->gpio_dev), idx(srcu_read_lock(&desc->gpio_dev->srcu))
	{
		gc = READ_ONCE(gdev->chip);
	}
	~gpio_chip_guard() { srcu_read_unlock(&gdev->srcu, idx); }
	gpio_chip_guard(const gpio_chip_guard &) = delete;
	gpio_chip_guard &operator=(const gpio_chip_guard &) = delete;
};

static inline unsigned int gpiod_hwnum(const struct gpio_desc *desc)
{
	return (unsigned int)(desc - desc->gpio_dev->lines);
}

/* Line hwnum of the device, or an error pointer (-EINVAL beyond it). */
struct gpio_desc *gpio_device_desc(struct gpio_device *gdev, unsigned int hwnum);
/* The registered device whose chip has that label, with a reference; or null. */
struct gpio_device *gpio_device_find_by_label(const char *label);
/* The first descriptor with exactly that name, or null. */
struct gpio_desc *gpio_desc_by_name(const char *name);

/* Releases a claimed line; true when it was requested. */
bool gpiod_release_line(struct gpio_desc *desc);
/* Applies lookup and request flags to a claimed line: 0 or a negative error. */
int gpiod_apply_lookup_flags(struct gpio_desc *desc, const char *con_id, unsigned long lflags,
			     enum gpiod_flags dflags);
/* The firmware-node half of a lookup, for the managed form (no tables, no consumer device). */
struct gpio_desc *gpiod_lookup_and_claim(struct device *consumer, struct fwnode_handle *fwnode,
					 const char *con_id, unsigned int idx, enum gpiod_flags flags,
					 const char *label, bool platform_lookup_allowed);

/* Device-tree bindings (gpiolib-of.cpp). */
struct gpio_desc *of_gpio_lookup(struct device_node *np, const char *con_id, unsigned int idx,
				 unsigned long *lookupflags);
int of_gpio_count(const struct fwnode_handle *fwnode, const char *con_id);
int of_gpiochip_setup(struct gpio_chip *gc);
/* Entry index of a node's property: the line and (flags non-null) its specifier flags with quirks applied. */
struct gpio_desc *of_gpio_parse_property(struct device_node *np, const char *propname, unsigned int index,
					 u32 *flags);
/* The global number of that entry, or a negative error. */
int of_get_named_gpio(struct device_node *np, const char *propname, int index);
/* Start-up: the platform driver "gpio-export". */
int gpio_export_driver_start(void);
void of_gpiochip_teardown(struct gpio_chip *gc);

/* Software nodes (gpiolib-swnode.cpp). */
struct gpio_desc *swnode_gpio_lookup(const struct fwnode_handle *fwnode, const char *con_id, unsigned int idx,
				     unsigned long *lookupflags);
int swnode_gpio_count_refs(const struct fwnode_handle *fwnode, const char *con_id);

/* Tells line-state watchers (the character device) about a line: GPIO_LINE_CHANGED_*. */
void gpiod_line_state_notify(struct gpio_desc *desc, unsigned long action);
/* Requests a line as the chip's own, never handed out: 0 or a negative error. */
int gpiod_hog_line(struct gpio_desc *desc, const char *name, unsigned long lflags, enum gpiod_flags dflags);

/* The character devices (gpiolib-cdev.cpp): a region of this many minors named so. */
#define GPIO_DEV_MAX 256
#define GPIOCHIP_NAME "gpiochip"
extern dev_t gpio_devt;
/* Adds the node and the device together: 0 or a negative error. */
int gpiochip_chardev_register(struct gpio_device *gdev, dev_t devt);
/* Deletes both and tells the open files that the chip is gone. */
void gpiochip_chardev_unregister(struct gpio_device *gdev);

/* The class "gpio" (gpiolib-sysfs.cpp). */
int gpiochip_class_add(struct gpio_device *gdev);
void gpiochip_class_remove(struct gpio_device *gdev);
int gpio_sysfs_start(void);
/* Chip entries for the devices listed before the class existed: the last result. */
int gpiochip_class_add_all(void);

/* The walk behind the debug file "gpio": one record per device. */
extern const struct seq_operations gpiolib_sops;
/* Start-up: the bus, the stub driver, the node region, then every device registered so far is published. */
int gpio_core_start(void);
/* Start-up: the debug file "gpio" at the debugfs root. */
int gpio_debugfs_start(void);
/* The bus "gpio", registered by the library's start-up. */
extern const struct bus_type gpio_bus_type;
