/*
 * The GPIO library: chips register as gpio_devices in one global number
 * space; consumers find their lines by function name (firmware nodes
 * first, then board tables), request them and drive them with polarity,
 * open drain and source, bias and persistence handled here; chips with an
 * interrupt side get a linear domain and their lines are kept from being
 * driven while they serve as interrupts.
 *
 * One spin lock covers the device list, numbering, requests and labels.
 * A device's chip pointer is read under the device's srcu, so that calls
 * on a removed chip's descriptors find it gone instead of freed.
 */
#include "gpiolib.h"

#include <zelvo/bitmap.h>
#include <zelvo/bug.h>
#include <zelvo/cdev.h>
#include <zelvo/debugfs.h>
#include <zelvo/fs.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/find.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/kernel.h>
#include <zelvo/module_ref.h>
#include <zelvo/mutex.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/seq_file.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

// Keeps the registry of GPIO chips and carries consumers' calls through to them. Registration
// builds a gpio_device with one descriptor per line, puts its number range on the sorted list,
// then sets up names, valid lines, hogs and interrupts, undoing these steps in reverse if one
// fails. A consumer call checks the descriptor, takes a gpio_chip_guard, turns logical levels into
// physical ones by the descriptor's flags and calls the chip's operation. A line got through
// gpiod_request holds references on the device and its module, so the device outlives its chip
// until the last holder lets go.
static DEFINE_SPINLOCK(gpio_lock);
// Sorted by base. A device leaves the list in its release callback, not in gpiochip_remove, so a
// removed chip's numbers stay taken while references to the device remain.
static LIST_HEAD(gpio_device_list);
// These ids name the devices gpiochip0, gpiochip1 and so on. They are unrelated to line numbers;
// the sysfs class entries use the base instead.
static DEFINE_IDA(gpio_ida);

// The lookup and hog lists have mutexes of their own because work done under them, such as
// requesting a hogged line, may sleep.
static DEFINE_MUTEX(gpio_lookup_lock);
static LIST_HEAD(gpio_lookup_list);
static DEFINE_MUTEX(gpio_machine_hogs_mutex);
static LIST_HEAD(gpio_machine_hogs);

// Set by the start-up call: devices registered before it are published then.
static bool gpiolib_ready;
// The character-device region of the chips' nodes, reserved at start-up.
dev_t gpio_devt;

static const char *desc_label_or_q(const struct gpio_desc *desc) { return desc->label ? desc->label : "?"; }
static const char *chip_label(const struct gpio_chip *gc) { return gc->label ? gc->label : "unknown"; }

#define gpiod_err(desc, fmt, ...) pr_err("gpio-%d (%s): " fmt, desc_to_gpio(desc), desc_label_or_q(desc), ##__VA_ARGS__)
#define gpiod_warn(desc, fmt, ...) \
	pr_warn("gpio-%d (%s): " fmt, desc_to_gpio(desc), desc_label_or_q(desc), ##__VA_ARGS__)
// The chip_ macros go through gc->gpio_dev, so they work only between the start of registration
// and the end of gpiochip_remove.
#define chip_err(gc, fmt, ...) dev_err(&(gc)->gpio_dev->dev, "(%s): " fmt, chip_label(gc), ##__VA_ARGS__)
#define chip_warn(gc, fmt, ...) dev_warn(&(gc)->gpio_dev->dev, "(%s): " fmt, chip_label(gc), ##__VA_ARGS__)
#define chip_info(gc, fmt, ...) dev_info(&(gc)->gpio_dev->dev, "(%s): " fmt, chip_label(gc), ##__VA_ARGS__)

// Takes over label, which must be null, a constant or a copy from kstrdup_const. The swap happens
// under the lock and the free after it; kfree_const leaves constant strings alone.
static void desc_set_label(struct gpio_desc *desc, const char *label)
{
	unsigned long flags;
	const char *old;

	spin_lock_irqsave(&gpio_lock, flags);
	old = desc->label;
	desc->label = label;
	spin_unlock_irqrestore(&gpio_lock, flags);
	kfree_const(old);
}

// The chain is a blocking one whose callbacks may sleep, so this must not be called with gpio_lock
// held.
void gpiod_line_state_notify(struct gpio_desc *desc, unsigned long action)
{
	blocking_notifier_call_chain(&desc->gpio_dev->line_state_notifier, action, desc);
}

/* ---- Numbers, descriptors and devices ---------------------------------- */

struct gpio_desc *gpio_to_desc(int gpio)
{
	struct gpio_device *gdev;
	struct gpio_desc *desc = nullptr;
	unsigned long flags;

	if (gpio < 0) {
		pr_warn("invalid GPIO %d\n", gpio);
		return nullptr;
	}
	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_device_list, node) {
		// The end of a range is exclusive: with base 32 and 16 lines, number 40 gives lines[8],
		// and 48 goes on to the next device. The descriptor comes back without a reference on its
		// device.
		if (gdev->base <= gpio && gdev->base + gdev->ngpio > gpio) {
			desc = &gdev->lines[gpio - gdev->base];
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return desc;
}

int desc_to_gpio(const struct gpio_desc *desc) { return desc->gpio_dev->base + (int)gpiod_hwnum(desc); }

struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc)
{
	if (IS_ERR_OR_NULL(desc) || !desc->gpio_dev)
		return nullptr;
	// A bare read with no guard, so the caller must know by other means that the chip stays
	// registered while it uses the pointer.
	return READ_ONCE(desc->gpio_dev->chip);
}

struct gpio_desc *gpio_device_desc(struct gpio_device *gdev, unsigned int hwnum)
{
	if (hwnum >= gdev->ngpio)
		return (struct gpio_desc *)ERR_PTR(-EINVAL);
	return &gdev->lines[hwnum];
}

struct gpio_desc *gpiochip_get_desc(struct gpio_chip *gc, unsigned int hwnum)
{
	return gpio_device_desc(gc->gpio_dev, hwnum);
}

void *gpiochip_get_data(struct gpio_chip *gc) { return gc->gpio_dev->driver_data; }

struct gpio_device *gpio_device_get(struct gpio_device *gdev)
{
	get_device(&gdev->dev);
	return gdev;
}

void gpio_device_put(struct gpio_device *gdev) { put_device(&gdev->dev); }

// The result carries a reference that the caller drops with gpio_device_put. The match function
// runs under gpio_lock with interrupts off, so it must neither sleep nor take that lock. Devices
// whose chip is gone are passed over.
struct gpio_device *gpio_device_find(const void *data, bool (*match)(struct gpio_chip *gc, const void *data))
{
	struct gpio_device *gdev, *found = nullptr;
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_device_list, node) {
		struct gpio_chip *gc = READ_ONCE(gdev->chip);

		if (gc && match(gc, data)) {
			// Taken while the lock still keeps the device on the list; after the unlock it could
			// be released.
			found = gpio_device_get(gdev);
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return found;
}

struct gpio_chip *gpiochip_find(const void *data, bool (*match)(struct gpio_chip *gc, const void *data))
{
	struct gpio_device *gdev = gpio_device_find(data, match);
	struct gpio_chip *gc;

	if (!gdev)
		return nullptr;
	gc = READ_ONCE(gdev->chip);
	// With the device reference dropped, the result is a plain pointer: callers must make sure
	// themselves that the chip stays registered.
	gpio_device_put(gdev);
	return gc;
}

static bool gpiochip_match_label(struct gpio_chip *gc, const void *label)
{
	return gc->label && !strcmp(gc->label, (const char *)label);
}

struct gpio_device *gpio_device_find_by_label(const char *label)
{
	return gpio_device_find(label, gpiochip_match_label);
}

struct gpio_desc *gpio_desc_by_name(const char *name)
{
	struct gpio_device *gdev;
	struct gpio_desc *found = nullptr;
	unsigned long flags;

	if (!name)
		return nullptr;
	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_device_list, node) {
		// Unnamed lines are skipped, and where two lines share a name the one with the lowest
		// number wins, as the list is in number order.
		for (unsigned int i = 0; i < gdev->ngpio && !found; i++)
			if (gdev->lines[i].name && !strcmp(gdev->lines[i].name, name))
				found = &gdev->lines[i];
		if (found)
			break;
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return found;
}

bool gpiochip_line_is_valid(const struct gpio_chip *gc, unsigned int offset)
{
	// No mask means that the whole chip is usable. The offset is not checked against ngpio here,
	// so the caller has to do that.
	return !gc->valid_mask || test_bit(offset, gc->valid_mask);
}

const char *gpiochip_is_requested(struct gpio_chip *gc, unsigned int offset)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, offset);

	// An offset past the end counts as not requested, so the caller gets null and no error
	// pointer.
	if (IS_ERR(desc) || !test_bit(GPIOD_FL_REQUESTED, &desc->flags))
		return nullptr;
	return desc->label;
}

static bool gpiochip_line_flag(struct gpio_chip *gc, unsigned int offset, unsigned int bit)
{
	// The bound must be tested first, since the flag is read straight from the lines array.
	if (offset >= gc->ngpio)
		return false;
	return test_bit(bit, &gc->gpio_dev->lines[offset].flags);
}

bool gpiochip_line_is_irq(struct gpio_chip *gc, unsigned int offset)
{
	return gpiochip_line_flag(gc, offset, GPIOD_FL_IRQ_LOCKED);
}

bool gpiochip_line_is_open_drain(struct gpio_chip *gc, unsigned int offset)
{
	return gpiochip_line_flag(gc, offset, GPIOD_FL_OPEN_DRAIN);
}

bool gpiochip_line_is_open_source(struct gpio_chip *gc, unsigned int offset)
{
	return gpiochip_line_flag(gc, offset, GPIOD_FL_OPEN_SOURCE);
}

bool gpiochip_line_is_persistent(struct gpio_chip *gc, unsigned int offset)
{
	if (offset >= gc->ngpio)
		return false;
	// Persistence is stored as the absence of a bit, so a line nobody has configured counts as
	// persistent.
	return !test_bit(GPIOD_FL_TRANSITORY, &gc->gpio_dev->lines[offset].flags);
}

// Ready-made operations for drivers with nothing to do on request, free or configuration: they
// report success and change nothing.
int gpiochip_generic_request(struct gpio_chip *gc, unsigned int offset) { return 0; }
void gpiochip_generic_free(struct gpio_chip *gc, unsigned int offset) {}
int gpiochip_generic_config(struct gpio_chip *gc, unsigned int offset, unsigned long config) { return 0; }

/* ---- The bus "gpio" ---------------------------------------------------- */

// A device whose firmware node another device owns is not the stub's.
static int gpio_bus_match(struct device *dev, const struct device_driver *drv)
{
	struct fwnode_handle *fwnode = __dev_fwnode(dev);

	if (fwnode && fwnode->dev != dev)
		return 0;
	return 1;
}

const struct bus_type gpio_bus_type = {
	.name = "gpio",
	.dev_name = nullptr,
	.match = gpio_bus_match,
};

// Bound to controllers whose own node has no other device, so that
// consumers waiting on that node see a bound driver.
static int gpio_stub_drv_probe(struct device *dev) { return 0; }

static struct device_driver gpio_stub_drv = {
	.name = "gpio_stub_drv",
	.bus = &gpio_bus_type,
	.of_match_table = nullptr,
	.probe = gpio_stub_drv_probe,
	.remove = nullptr,
	.pm = nullptr,
	.p = nullptr,
};

/* ---- Registration ------------------------------------------------------ */

int gpiochip_get_ngpios(struct gpio_chip *gc, struct device *dev)
{
	int ret;

	// A count set by the driver wins; the property is read only for a chip that left it at 0.
	if (!gc->ngpio) {
		u32 ngpios = 0;

		ret = device_property_read_u32(dev, "ngpios", &ngpios);
		// An absent property reads as -EINVAL from the providers here.
		if (ret == -ENODATA || ret == -EINVAL)
			ngpios = 0;
		else if (ret)
			return ret;
		if (!ngpios) {
			dev_err(dev, "tried to insert a GPIO chip with zero lines\n");
			return -EINVAL;
		}
		// The count is 16 bits wide: more would wrap to a wrong count.
		if (ngpios > 0xffff)
			return -EINVAL;
		gc->ngpio = (u16)ngpios;
	}
	// Larger chips still work, but gpio_array_bitmaps then has to allocate its scratch space.
	if (gc->ngpio > GPIO_FAST_PATH_LINES)
		dev_warn(dev, "line cnt %u is greater than fast path cnt %u\n", gc->ngpio, GPIO_FAST_PATH_LINES);
	return 0;
}

static int gpiochip_find_base_unlocked(u16 ngpio)
{
	struct gpio_device *gdev;
	// First fit over the sorted list. Call GPIO_DYNAMIC_BASE D: with devices at D..D+31 and from
	// D+64 on, 32 lines get D+32, because D+64 >= D+32+32 ends the walk, while 33 lines move past
	// the second device. The caller must hold gpio_lock until the range is on the list, or two
	// chips could get the same gap.
	int base = GPIO_DYNAMIC_BASE;

	list_for_each_entry(gdev, &gpio_device_list, node) {
		if (gdev->base >= base + ngpio)
			break;
		base = gdev->base + gdev->ngpio;
		// A device with fixed numbers below the dynamic area would pull base down with it, so it
		// is lifted back.
		if (base < GPIO_DYNAMIC_BASE)
			base = GPIO_DYNAMIC_BASE;
	}
	return base;
}

// Keeps the list sorted by base with no two ranges overlapping.
static int gpiodev_add_to_list_unlocked(struct gpio_device *gdev)
{
	// Ranges may touch, as base + ngpio is one past the end. With devices at 0..31 and 64..95, a
	// new 32..63 goes between them, while 48..79 fits nowhere and gets -EBUSY. The two ends are
	// tested on their own because the loop only sees gaps between neighbours.
	struct gpio_device *prev, *next;

	if (list_empty(&gpio_device_list)) {
		list_add_tail(&gdev->node, &gpio_device_list);
		return 0;
	}
	next = list_first_entry(&gpio_device_list, struct gpio_device, node);
	if (gdev->base + gdev->ngpio <= next->base) {
		list_add(&gdev->node, &gpio_device_list);
		return 0;
	}
	prev = list_last_entry(&gpio_device_list, struct gpio_device, node);
	if (prev->base + prev->ngpio <= gdev->base) {
		list_add_tail(&gdev->node, &gpio_device_list);
		return 0;
	}
	list_for_each_entry_safe(prev, next, &gpio_device_list, node) {
		// After the last device next stands for the list head and is no device, so its base must
		// not be read.
		if (&next->node == &gpio_device_list)
			break;
		if (prev->base + prev->ngpio <= gdev->base && gdev->base + gdev->ngpio <= next->base) {
			list_add(&gdev->node, &prev->node);
			return 0;
		}
	}
	return -EBUSY;
}

static int gpiochip_set_names(struct gpio_chip *gc)
{
	struct gpio_device *gdev = gc->gpio_dev;
	struct device *dev = &gdev->dev;
	const char **names;
	int count, ret;

	// The driver's names come first and the firmware's may then replace them. The collision check
	// runs before a name is stored, because this device is already on the list and would match
	// itself. A collision is only warned about.
	if (gc->line_names) {
		for (unsigned int i = 0; i < gc->ngpio; i++)
			if (gc->line_names[i] && gpio_desc_by_name(gc->line_names[i]))
				dev_warn(dev, "Detected name collision for GPIO name '%s'\n", gc->line_names[i]);
		for (unsigned int i = 0; i < gc->ngpio; i++)
			gdev->lines[i].name = gc->line_names[i];
	}

	count = device_property_string_array_count(dev, "gpio-line-names");
	if (count < 0)
		return 0;
	if (count <= gc->line_offset) {
		dev_warn(dev, "gpio-line-names too short (length %d), cannot map names for the gpiochip at offset %u\n",
			 count, gc->line_offset);
		return 0;
	}
	names = (const char **)kcalloc((size_t)count, sizeof(*names), GFP_KERNEL);
	if (!names)
		return -ENOMEM;
	ret = device_property_read_string_array(dev, "gpio-line-names", names, (size_t)count);
	if (ret < 0) {
		dev_warn(dev, "failed to read GPIO line names\n");
		kfree(names);
		return ret;
	}
	// Only the strings read count; a short read leaves the rest alone.
	count = ret;
	for (int i = 0; i < count - gc->line_offset && i < gc->ngpio; i++) {
		const char *name = names[gc->line_offset + i];

		// An empty string leaves the line with the name it had from the driver, if there was one.
		if (name && name[0])
			gdev->lines[i].name = name;
	}
	// Frees the array of pointers alone; the strings stay in use as line names.
	kfree(names);
	return 0;
}

static void gpiochip_free_valid_mask(struct gpio_chip *gc)
{
	bitmap_free(gc->valid_mask);
	gc->valid_mask = nullptr;
}

static int gpiochip_apply_reserved_ranges(struct gpio_chip *gc, int size)
{
	struct fwnode_handle *fwnode = __dev_fwnode(&gc->gpio_dev->dev);
	u32 *ranges = (u32 *)kcalloc((size_t)size, sizeof(*ranges), GFP_KERNEL);
	int ret;

	if (!ranges)
		return -ENOMEM;
	ret = fwnode_property_read_u32_array(fwnode, "gpio-reserved-ranges", ranges, (size_t)size);
	if (ret) {
		kfree(ranges);
		return ret;
	}
	// Pairs (start, count), last to first; a pair reaching past the chip is skipped.
	while (size) {
		// The index runs downwards, so the count of a pair is met before its start. An even size
		// is needed, which gpiochip_init_valid_mask checks.
		u32 count = ranges[--size];
		u32 start = ranges[--size];

		// Comparing count with what is left after start avoids a sum that could wrap in 32 bits.
		// On a chip of 32 lines the pair (30, 8) is skipped because 8 > 2, while (0, 4) clears
		// bits 0 to 3.
		if (start >= gc->ngpio || count > gc->ngpio - start)
			continue;
		bitmap_clear(gc->valid_mask, start, count);
	}
	kfree(ranges);
	return 0;
}

static int gpiochip_init_valid_mask(struct gpio_chip *gc)
{
	// A missing property gives a negative size. An odd number of values cannot form pairs, and the
	// property is then treated as absent.
	int size = fwnode_property_count_u32(__dev_fwnode(&gc->gpio_dev->dev), "gpio-reserved-ranges");
	bool ranges = size > 0 && size % 2 == 0;
	int ret;

	if (!ranges && !gc->fill_valid_mask)
		return 0;
	// On a later error the mask stays allocated; the registration's err_free_valid_mask path frees
	// it.
	gc->valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
	if (!gc->valid_mask)
		return -ENOMEM;
	bitmap_fill(gc->valid_mask, gc->ngpio);
	if (ranges) {
		ret = gpiochip_apply_reserved_ranges(gc, size);
		if (ret)
			return ret;
	}
	// The driver's callback comes last and sees the mask with the reserved ranges already cleared.
	if (gc->fill_valid_mask)
		return gc->fill_valid_mask(gc, gc->valid_mask, gc->ngpio);
	return 0;
}

static void gpiochip_machine_hog(struct gpio_chip *gc, struct gpio_machine_hog *hog);

static void gpiochip_machine_hog_lines(struct gpio_chip *gc)
{
	struct gpio_machine_hog *hog;

	if (!gc->label)
		return;
	// Serves hogs that were listed before this chip, while gpiod_add_hogs serves the other order.
	// An entry may be met by both, which the GPIOD_FL_HOGGED test in gpiochip_machine_hog absorbs.
	mutex_lock(&gpio_machine_hogs_mutex);
	list_for_each_entry(hog, &gpio_machine_hogs, list)
		if (!strcmp(gc->label, hog->chip_name))
			gpiochip_machine_hog(gc, hog);
	mutex_unlock(&gpio_machine_hogs_mutex);
}

static void gpiochip_free_hogs(struct gpio_chip *gc)
{
	struct gpio_device *gdev = gc->gpio_dev;

	// Hogged lines have no consumer who could put them. This must run while gdev->chip is still
	// set, or the chip's free operation would not be called.
	for (unsigned int i = 0; i < gdev->ngpio; i++)
		if (test_bit(GPIOD_FL_HOGGED, &gdev->lines[i].flags))
			gpiochip_free_own_desc(&gdev->lines[i]);
}

static int gpiochip_irqchip_init_valid_mask(struct gpio_chip *gc);
static void gpiochip_irqchip_free_valid_mask(struct gpio_chip *gc);
static int gpiochip_add_irqchip(struct gpio_chip *gc, struct lock_class_key *lock_key,
				struct lock_class_key *request_key);
static void gpiochip_irqchip_remove(struct gpio_chip *gc);

static int gpiochip_setup_device(struct gpio_device *gdev)
{
	struct fwnode_handle *fwnode = __dev_fwnode(&gdev->dev);
	int ret;

	// Consumers linked to a node with no device wait for the stub driver.
	if (fwnode && !IS_ERR(fwnode) && !fwnode->dev)
		fwnode->flags &= (u8)~FWNODE_FLAG_INITIALIZED;
	ret = gpiochip_chardev_register(gdev, gpio_devt);
	if (ret)
		return ret;
	// If the class entry fails, the character device is taken back here, so the caller sees both
	// or neither.
	ret = gpiochip_class_add(gdev);
	if (ret) {
		gpiochip_chardev_unregister(gdev);
		return ret;
	}
	return 0;
}

static void gpio_device_release_cb(struct device *dev)
{
	// Runs when the last reference goes, perhaps long after gpiochip_remove, and also for a
	// registration that stopped half way: the list node may be unlinked, the id negative and lines
	// null, so these are tested before use.
	struct gpio_device *gdev = to_gpio_device(dev);
	unsigned long flags;

	spin_lock_irqsave(&gpio_lock, flags);
	if (!list_empty(&gdev->node))
		list_del_init(&gdev->node);
	spin_unlock_irqrestore(&gpio_lock, flags);
	if (gdev->id >= 0)
		ida_free(&gpio_ida, (unsigned int)gdev->id);
	if (gdev->lines)
		for (unsigned int i = 0; i < gdev->ngpio; i++)
			kfree_const(gdev->lines[i].label);
	kfree(gdev->lines);
	kfree_const(gdev->label);
	cleanup_srcu_struct(&gdev->srcu);
	kfree(gdev);
}

int gpiochip_add_data_with_key(struct gpio_chip *gc, void *data, struct lock_class_key *lock_key,
			       struct lock_class_key *request_key)
{
	struct gpio_device *gdev;
	struct fwnode_handle *fwnode;
	unsigned long flags;
	int base, ret;

	gdev = (struct gpio_device *)kzalloc(sizeof(*gdev), GFP_KERNEL);
	if (!gdev)
		return -ENOMEM;
	// Tells the release callback that no id was allocated; the zero from kzalloc would make it
	// free id 0.
	gdev->id = -1;
	// Makes list_empty true for a device that never reaches the list.
	INIT_LIST_HEAD(&gdev->node);
	gc->gpio_dev = gdev;
	gdev->chip = gc;
	gdev->driver_data = data;
	// From here the device's release owns every step's cleanup.
	device_initialize(&gdev->dev);
	gdev->dev.release = gpio_device_release_cb;
	gdev->dev.bus = &gpio_bus_type;
	gdev->dev.parent = gc->parent;
	// The chip's own node wins over its parent's.
	fwnode = gc->fwnode ? gc->fwnode : (gc->parent ? __dev_fwnode(gc->parent) : nullptr);
	gdev->dev.fwnode = fwnode;
	gdev->dev.of_node = to_of_node(fwnode);
	BLOCKING_INIT_NOTIFIER_HEAD(&gdev->line_state_notifier);
	BLOCKING_INIT_NOTIFIER_HEAD(&gdev->device_notifier);
	init_rwsem(&gdev->sem);
	// Must happen before the first jump to err_put, because the release callback cleans this
	// structure up whatever step failed.
	init_srcu_struct(&gdev->srcu);

	ret = ida_alloc(&gpio_ida, GFP_KERNEL);
	if (ret < 0)
		goto err_put;
	gdev->id = ret;
	ret = dev_set_name(&gdev->dev, "gpiochip%d", gdev->id);
	if (ret)
		goto err_put;
	// Drivers here carry no module record: the chip names its owner.
	gdev->owner = gc->owner;

	ret = gpiochip_get_ngpios(gc, &gdev->dev);
	if (ret)
		goto err_put;
	// Zeroed memory, so the lines start with no flags, name or label.
	gdev->lines = (struct gpio_desc *)kcalloc(gc->ngpio, sizeof(*gdev->lines), GFP_KERNEL);
	if (!gdev->lines) {
		ret = -ENOMEM;
		goto err_put;
	}
	gdev->label = kstrdup_const(gc->label ? gc->label : "unknown", GFP_KERNEL);
	if (!gdev->label) {
		ret = -ENOMEM;
		goto err_put;
	}
	gdev->ngpio = gc->ngpio;

	spin_lock_irqsave(&gpio_lock, flags);
	// Choosing the base and joining the list share one hold of the lock, or two chips registering
	// together could settle on the same numbers. A negative base asks for a dynamic one, and the
	// result is written back to the chip.
	base = gc->base;
	if (base < 0) {
		base = gpiochip_find_base_unlocked(gc->ngpio);
		gc->base = base;
	} else {
		dev_warn(&gdev->dev, "Static allocation of GPIO base is deprecated, use dynamic allocation.\n");
	}
	gdev->base = base;
	ret = gpiodev_add_to_list_unlocked(gdev);
	if (ret) {
		spin_unlock_irqrestore(&gpio_lock, flags);
		chip_err(gc, "GPIO integer space overlap, cannot add chip\n");
		goto err_put;
	}
	// Done before the lock is dropped, because from then on gpio_to_desc can hand out these
	// descriptors and their users go through gpio_dev.
	for (unsigned int i = 0; i < gc->ngpio; i++)
		gdev->lines[i].gpio_dev = gdev;
	spin_unlock_irqrestore(&gpio_lock, flags);

	ret = gpiochip_set_names(gc);
	if (ret)
		goto err_put;
	ret = gpiochip_init_valid_mask(gc);
	// Jumps to the freeing label although this very step failed, since the mask may have been
	// allocated before the error.
	if (ret)
		goto err_free_valid_mask;
	ret = of_gpiochip_setup(gc);
	if (ret)
		goto err_free_valid_mask;

	for (unsigned int i = 0; i < gc->ngpio; i++) {
		struct gpio_desc *desc = &gdev->lines[i];

		// get_direction gives 0 for an output and 1 for an input, so the flag is its negation, and
		// an error counts as input. Reserved lines are not asked. Without an answer, a line counts
		// as output if the chip has no direction_input.
		if (gc->get_direction && gpiochip_line_is_valid(gc, i))
			assign_bit(GPIOD_FL_IS_OUTPUT, &desc->flags, !gc->get_direction(gc, i));
		else
			assign_bit(GPIOD_FL_IS_OUTPUT, &desc->flags, !gc->direction_input);
	}

	// The driver's own pin maps are a fallback for nodes without a gpio-ranges property.
	if (!fwnode_property_present(fwnode, "gpio-ranges") && gc->add_pin_maps) {
		ret = gc->add_pin_maps(gc);
		if (ret)
			goto err_remove_of;
	}
	// Comes after the valid mask, because gpiod_claim_line refuses reserved lines, and after the
	// first directions are recorded.
	gpiochip_machine_hog_lines(gc);

	ret = gpiochip_irqchip_init_valid_mask(gc);
	if (ret)
		goto err_free_hogs;
	ret = gpiochip_add_irqchip(gc, lock_key, request_key);
	if (ret)
		goto err_remove_irqchip;

	// A chip that comes earlier is complete but unpublished; gpiochip_setup_devs publishes it when
	// gpio_core_start runs.
	if (gpiolib_ready) {
		ret = gpiochip_setup_device(gdev);
		if (ret)
			goto err_remove_irqchip;
	}
	return 0;

// The labels fall into one another and undo the set-up in reverse. gpiochip_irqchip_remove may
// meet a half-built interrupt side here, such as one without a domain, and it frees the interrupt
// mask itself, so the call after it finds null.
err_remove_irqchip:
	gpiochip_irqchip_remove(gc);
	gpiochip_irqchip_free_valid_mask(gc);
err_free_hogs:
	gpiochip_free_hogs(gc);
err_remove_of:
	of_gpiochip_teardown(gc);
err_free_valid_mask:
	gpiochip_free_valid_mask(gc);
err_put:
	// A deferral is expected to be tried again, so it is not reported as a failure.
	if (ret != -EPROBE_DEFER)
		pr_err("%s: GPIOs %d..%d (%s) failed to register, %d\n", __func__, gdev->base,
		       gdev->base + (int)gdev->ngpio - 1, gc->label ? gc->label : "generic", ret);
	// Both links are cut before the reference goes, as somebody may already have found the device
	// on the list. If nobody holds it, put_device frees it through the release callback.
	WRITE_ONCE(gdev->chip, nullptr);
	gc->gpio_dev = nullptr;
	put_device(&gdev->dev);
	return ret;
}

void gpiochip_remove(struct gpio_chip *gc)
{
	struct gpio_device *gdev = gc->gpio_dev;
	bool requested = false;
	unsigned long flags;

	down_write(&gdev->sem);
	// Has to run while the chip is still set: unexporting a line with an edge selected unlocks it
	// at the chip, and releasing it calls the chip's free.
	gpiochip_class_remove(gdev);
	gpiochip_free_hogs(gc);
	// Calls on the descriptors find the chip gone from here on.
	WRITE_ONCE(gdev->chip, nullptr);
	// Waits for calls that already hold a gpio_chip_guard; later ones read null. The interrupt
	// side and the masks may be torn down only after that.
	synchronize_srcu(&gdev->srcu);
	gpiochip_irqchip_remove(gc);
	of_gpiochip_teardown(gc);
	gpiochip_free_valid_mask(gc);
	gdev->driver_data = nullptr;

	spin_lock_irqsave(&gpio_lock, flags);
	// Consumers that still hold lines are reported but do not stop the removal. Their references
	// keep gdev and its descriptors in memory.
	for (unsigned int i = 0; i < gdev->ngpio; i++)
		if (test_bit(GPIOD_FL_REQUESTED, &gdev->lines[i].flags))
			requested = true;
	spin_unlock_irqrestore(&gpio_lock, flags);
	if (requested)
		dev_crit(&gdev->dev, "REMOVING GPIOCHIP WITH GPIOS STILL REQUESTED\n");

	gpiochip_chardev_unregister(gdev);
	up_write(&gdev->sem);
	gc->gpio_dev = nullptr;
	// Drops the registration's own reference. If consumers hold others, the device and its numbers
	// stay until those are gone.
	gpio_device_put(gdev);
}

/* ---- Consumer operations ---------------------------------------------- */

// 1 to go on; 0 or an error for the caller to return.
static int validate_desc(const struct gpio_desc *desc, const char *func)
{
	// A null descriptor stands for an optional line that is absent: the caller returns 0, so
	// drivers can call without testing. A removed chip gives 0 as well, with a warning, while an
	// error pointer gives back the error it carries.
	if (!desc)
		return 0;
	if (IS_ERR(desc)) {
		pr_warn("%s: invalid GPIO (errorpointer)\n", func);
		return (int)PTR_ERR(desc);
	}
	if (!desc->gpio_dev) {
		pr_warn("%s: invalid GPIO (no device)\n", func);
		return -EINVAL;
	}
	if (!READ_ONCE(desc->gpio_dev->chip)) {
		dev_warn(&desc->gpio_dev->dev, "%s: backing chip is gone\n", func);
		return 0;
	}
	return 1;
}

// Returns from the function it is used in, so it must come before a lock or memory is taken.
// __func__ expands there too, so the warning names the caller.
#define VALIDATE_DESC(desc)                                    \
	do {                                                   \
		int __valid = validate_desc(desc, __func__);   \
		if (__valid <= 0)                              \
			return __valid;                        \
	} while (0)

#define VALIDATE_DESC_VOID(desc)                               \
	do {                                                   \
		int __valid = validate_desc(desc, __func__);   \
		if (__valid <= 0)                              \
			return;                                \
	} while (0)

static int gpio_do_set_config(struct gpio_chip *gc, unsigned int offset, unsigned long config)
{
	// gpio_set_config_with_argument_optional turns exactly this error into success, and
	// gpiod_direction_output takes a failure as the sign to emulate the drive mode.
	if (!gc->set_config)
		return -ENOTSUPP;
	return gc->set_config(gc, offset, config);
}

static int gpio_set_config_with_argument(struct gpio_desc *desc, enum gpio_cfg_param mode, u32 argument)
{
	struct gpio_chip_guard guard(desc);

	if (!guard.gc)
		return -ENODEV;
	return gpio_do_set_config(guard.gc, gpiod_hwnum(desc), gpio_cfg_pack(mode, argument));
}

// A chip that cannot do it is no error here.
static int gpio_set_config_with_argument_optional(struct gpio_desc *desc, enum gpio_cfg_param mode,
						  u32 argument)
{
	int ret = gpio_set_config_with_argument(desc, mode, argument);

	return ret == -ENOTSUPP ? 0 : ret;
}

static int gpio_set_config(struct gpio_desc *desc, enum gpio_cfg_param mode)
{
	return gpio_set_config_with_argument(desc, mode, 0);
}

static int gpio_set_bias(struct gpio_desc *desc)
{
	// At most one setting is sent, in this order of preference. With none of the three flags the
	// chip's bias is left as it is.
	if (test_bit(GPIOD_FL_BIAS_OFF, &desc->flags))
		return gpio_set_config_with_argument_optional(desc, GPIO_CFG_BIAS_DISABLE, 0);
	if (test_bit(GPIOD_FL_PULL_UP, &desc->flags))
		return gpio_set_config_with_argument_optional(desc, GPIO_CFG_BIAS_PULL_UP, 1);
	if (test_bit(GPIOD_FL_PULL_DOWN, &desc->flags))
		return gpio_set_config_with_argument_optional(desc, GPIO_CFG_BIAS_PULL_DOWN, 1);
	return 0;
}

int gpiod_get_direction(struct gpio_desc *desc)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	int ret;

	if (!gc)
		return -ENODEV;
	// An emulated open-drain output reads as an input at the chip.
	if (test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags) && test_bit(GPIOD_FL_IS_OUTPUT, &desc->flags))
		return 0;
	if (!gc->get_direction)
		return -ENOTSUPP;
	// Positive answers are folded into 1 for input. An error returns before the flag is touched,
	// so the direction recorded last stays.
	ret = gc->get_direction(gc, gpiod_hwnum(desc));
	if (ret < 0)
		return ret;
	if (ret > 0)
		ret = 1;
	assign_bit(GPIOD_FL_IS_OUTPUT, &desc->flags, !ret);
	return ret;
}

int gpiod_direction_input(struct gpio_desc *desc)
{
	unsigned int offset;
	int ret = 0;

	VALIDATE_DESC(desc);
	{
		struct gpio_chip_guard guard(desc);
		struct gpio_chip *gc = guard.gc;

		if (!gc)
			return -ENODEV;
		offset = gpiod_hwnum(desc);
		// A chip that can switch a line to input but cannot read it is refused with -EIO before
		// the pin is touched.
		if (!gc->get && gc->direction_input) {
			gpiod_warn(desc, "%s: missing get() but have direction_input()\n", __func__);
			return -EIO;
		}
		// Without direction_input the line must be an input already. Where the direction can be
		// asked, an answer other than 1 means output or error and fails; where it cannot, the line
		// is taken to be an input.
		if (gc->direction_input) {
			ret = gc->direction_input(gc, offset);
		} else if (gc->get_direction && gc->get_direction(gc, offset) != 1) {
			gpiod_warn(desc, "%s: missing direction_input() operation and line is output\n", __func__);
			return -EIO;
		}
	}
	// The block above has ended, so its guard is gone before gpio_set_bias takes one of its own.
	// The bias follows the switch here, while gpiod_direction_output sets it first.
	if (ret == 0) {
		clear_bit(GPIOD_FL_IS_OUTPUT, &desc->flags);
		ret = gpio_set_bias(desc);
	}
	return ret;
}

static int gpiod_direction_output_raw_commit(struct gpio_desc *desc, int value)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	unsigned int offset;
	int val = !!value, ret = 0;

	if (!gc)
		return -ENODEV;
	offset = gpiod_hwnum(desc);
	if (!gc->set && !gc->direction_output) {
		gpiod_warn(desc, "%s: missing set() and direction_output() operations\n", __func__);
		return -EIO;
	}
	// direction_output sets direction and level together. A chip with set alone cannot change the
	// direction, so a nonzero get_direction, meaning input or error, is refused.
	if (gc->direction_output) {
		ret = gc->direction_output(gc, offset, val);
	} else {
		if (gc->get_direction && gc->get_direction(gc, offset)) {
			gpiod_warn(desc, "%s: missing direction_output() operation\n", __func__);
			return -EIO;
		}
		gc->set(gc, offset, val);
	}
	if (!ret)
		set_bit(GPIOD_FL_IS_OUTPUT, &desc->flags);
	return ret;
}

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC(desc);
	return gpiod_direction_output_raw_commit(desc, value);
}

int gpiod_direction_output(struct gpio_desc *desc, int value)
{
	int ret;

	VALIDATE_DESC(desc);
	// From here on value is the physical level: 1 on an active-low line becomes 0.
	value = test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags) ? !value : !!value;

	// Both bits must be set for the refusal. gpiochip_disable_irq clears the second one, so a line
	// whose interrupt is masked may be driven for a while.
	if (test_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags) && test_bit(GPIOD_FL_IRQ_ENABLED, &desc->flags)) {
		gpiod_err(desc, "%s: tried to set a GPIO tied to an IRQ as output\n", __func__);
		return -EIO;
	}
	if (test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags)) {
		// The chip may drive open drain itself; else high means letting go.
		ret = gpio_set_config(desc, GPIO_CFG_DRIVE_OPEN_DRAIN);
		// A chip that does open drain itself takes both levels as a normal output. Otherwise low
		// is driven and high is let go: on an active-low line, 1 is physical 0 and gets driven,
		// while 0 is physical 1 and floats.
		if (!ret)
			goto set_output_value;
		if (value)
			goto set_output_flag;
	} else if (test_bit(GPIOD_FL_OPEN_SOURCE, &desc->flags)) {
		// The mirror of open drain: high is driven and low is let go.
		ret = gpio_set_config(desc, GPIO_CFG_DRIVE_OPEN_SOURCE);
		if (!ret)
			goto set_output_value;
		if (!value)
			goto set_output_flag;
	} else {
		// The result is not looked at, so a chip without this setting carries on as it is.
		gpio_set_config(desc, GPIO_CFG_DRIVE_PUSH_PULL);
	}

set_output_value:
	// A bias error returns before the line is driven.
	ret = gpio_set_bias(desc);
	if (ret)
		return ret;
	return gpiod_direction_output_raw_commit(desc, value);

set_output_flag:
	// Emulated: the pin floats as an input but the line is an output.
	ret = gpiod_direction_input(desc);
	// gpiod_direction_input has just cleared this bit. It is set again so that gpiod_get_direction
	// keeps reporting an output.
	if (ret == 0)
		set_bit(GPIOD_FL_IS_OUTPUT, &desc->flags);
	return ret;
}

// Whether the chip may sleep, for the warnings of the non-sleeping calls.
static bool gpiod_chip_sleeps(const struct gpio_desc *desc)
{
	struct gpio_chip *gc = READ_ONCE(desc->gpio_dev->chip);

	return gc && gc->can_sleep;
}

static int gpiod_get_raw_value_commit(const struct gpio_desc *desc)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	int value;

	if (!gc)
		return -ENODEV;
	// Nonzero levels become 1, so a chip that returns its register bit, say 0x20, still reads as
	// 1. A chip without get gives -EIO.
	value = gc->get ? gc->get(gc, gpiod_hwnum(desc)) : -EIO;
	return value < 0 ? value : !!value;
}

static int gpiod_get_value_common(const struct gpio_desc *desc, bool raw)
{
	int value = gpiod_get_raw_value_commit(desc);

	// Errors leave before the inversion, because !(-5) would turn -EIO into a valid-looking 0.
	if (value < 0 || raw)
		return value;
	return test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags) ? !value : value;
}

int gpiod_get_raw_value(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	// Warns and goes on. The _cansleep variant does the same read without this check and is the
	// one for chips that may sleep.
	WARN_ON(gpiod_chip_sleeps(desc));
	return gpiod_get_value_common(desc, true);
}

int gpiod_get_value(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	WARN_ON(gpiod_chip_sleeps(desc));
	return gpiod_get_value_common(desc, false);
}

int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return gpiod_get_value_common(desc, true);
}

int gpiod_get_value_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return gpiod_get_value_common(desc, false);
}

// Emulated open drain: high lets the line float, low drives it.
static void gpio_set_open_drain_value_commit(struct gpio_desc *desc, bool value)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	unsigned int offset;
	int ret;

	if (!gc)
		return;
	offset = gpiod_hwnum(desc);
	// Letting the line float does not clear GPIOD_FL_IS_OUTPUT: it remains an output in the eyes
	// of its consumer, although the chip holds it as an input.
	if (value) {
		ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
	} else {
		ret = gc->direction_output ? gc->direction_output(gc, offset, 0) : -EIO;
		if (!ret)
			set_bit(GPIOD_FL_IS_OUTPUT, &desc->flags);
	}
	if (ret < 0)
		gpiod_err(desc, "%s: Error in set_value for open drain err %d\n", __func__, ret);
}

static void gpio_set_open_source_value_commit(struct gpio_desc *desc, bool value)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	unsigned int offset;
	int ret;

	if (!gc)
		return;
	offset = gpiod_hwnum(desc);
	// The mirror of the open-drain case: high is driven, and low switches the pin to input while
	// the output flag stays.
	if (value) {
		ret = gc->direction_output ? gc->direction_output(gc, offset, 1) : -EIO;
		if (!ret)
			set_bit(GPIOD_FL_IS_OUTPUT, &desc->flags);
	} else {
		ret = gc->direction_input ? gc->direction_input(gc, offset) : -EIO;
	}
	if (ret < 0)
		gpiod_err(desc, "%s: Error in set_value for open source err %d\n", __func__, ret);
}

static void gpiod_set_raw_value_commit(struct gpio_desc *desc, bool value)
{
	struct gpio_chip_guard guard(desc);

	// A chip that cannot drive lines has no set: nothing to do.
	if (guard.gc && guard.gc->set)
		guard.gc->set(guard.gc, gpiod_hwnum(desc), value);
}

static void gpiod_set_value_nocheck(struct gpio_desc *desc, int value)
{
	// The one place where single values turn physical; the three helpers below take physical
	// levels. The raw setters go straight to gpiod_set_raw_value_commit and skip both polarity and
	// emulation.
	bool physical = test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags) ? !value : !!value;

	if (test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags))
		gpio_set_open_drain_value_commit(desc, physical);
	else if (test_bit(GPIOD_FL_OPEN_SOURCE, &desc->flags))
		gpio_set_open_source_value_commit(desc, physical);
	else
		gpiod_set_raw_value_commit(desc, physical);
}

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	WARN_ON(gpiod_chip_sleeps(desc));
	gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_value(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	WARN_ON(gpiod_chip_sleeps(desc));
	gpiod_set_value_nocheck(desc, value);
}

void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	gpiod_set_raw_value_commit(desc, value);
}

void gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
	VALIDATE_DESC_VOID(desc);
	gpiod_set_value_nocheck(desc, value);
}

/* ---- Arrays ------------------------------------------------------------ */

static int gpio_chip_get_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	if (gc->get_multiple)
		return gc->get_multiple(gc, mask, bits);
	if (!gc->get)
		return -EIO;
	// Visits just the offsets set in mask and leaves the other bits alone. The first error ends
	// the walk, with the bits before it already written.
	for (unsigned int i = find_next_bit(mask, gc->ngpio, 0); i < gc->ngpio;
	     i = find_next_bit(mask, gc->ngpio, i + 1)) {
		int value = gc->get(gc, i);

		if (value < 0)
			return value;
		if (value)
			__set_bit(i, bits);
		else
			__clear_bit(i, bits);
	}
	return 0;
}

static void gpio_chip_set_multiple(struct gpio_chip *gc, unsigned long *mask, unsigned long *bits)
{
	if (gc->set_multiple) {
		gc->set_multiple(gc, mask, bits);
		return;
	}
	if (!gc->set)
		return;
	for (unsigned int i = find_next_bit(mask, gc->ngpio, 0); i < gc->ngpio;
	     i = find_next_bit(mask, gc->ngpio, i + 1))
		gc->set(gc, i, test_bit(i, bits));
}

// The fast path is used only as gpiod_get_array laid it out.
static struct gpio_fast_array *gpio_fast_array_checked(unsigned int array_size, struct gpio_desc **desc_array,
						       struct gpio_fast_array *info)
{
	// gpiod_get_array puts this record directly behind the pointer array it describes, so the
	// address shows whether the two belong together. A caller may pass fewer members than were
	// laid out, but not more. With null the callers handle the members without the fast path.
	if (!info || info->desc_list != desc_array || array_size > info->desc_count ||
	    (void *)info != (void *)(desc_array + info->desc_count))
		return nullptr;
	return info;
}

// Scratch bitmaps for one chip: on the stack up to the fast-path size.
struct gpio_array_bitmaps {
	unsigned long stack_mask[BITS_TO_LONGS(GPIO_FAST_PATH_LINES)];
	unsigned long stack_bits[BITS_TO_LONGS(GPIO_FAST_PATH_LINES)];
	// Null until get has run, so the destructor does no harm after an early return: freeing null
	// does nothing.
	unsigned long *mask = nullptr, *bits = nullptr;

	int get(unsigned int ngpio, bool can_sleep)
	{
		if (ngpio <= GPIO_FAST_PATH_LINES) {
			mask = stack_mask;
			bits = stack_bits;
		} else {
			// Callers that must not sleep get an atomic allocation, which fails more easily and
			// then ends the whole call with -ENOMEM.
			gfp_t gfp = can_sleep ? GFP_KERNEL : GFP_ATOMIC;

			mask = bitmap_alloc(ngpio, gfp);
			bits = mask ? bitmap_alloc(ngpio, gfp) : nullptr;
			// bits is null in both cases of failure, so one test covers them; mask is then freed
			// here and reset so that the destructor does not free it again.
			if (!bits) {
				bitmap_free(mask);
				mask = nullptr;
				return -ENOMEM;
			}
		}
		// bits is not cleared, since positions outside mask carry no meaning.
		bitmap_zero(mask, ngpio);
		return 0;
	}
	~gpio_array_bitmaps()
	{
		if (mask != stack_mask) {
			bitmap_free(mask);
			bitmap_free(bits);
		}
	}
};

static unsigned int gpio_array_next(struct gpio_fast_array *info, const unsigned long *fast_mask,
				    unsigned int size, unsigned int i)
{
	// With the fast path, goes to the next member it did not cover: for mask bits 0, 1 and 3 of
	// four members the loop starts at 2, and the next call gives 4, the end. Without it, simply
	// the next index.
	return info ? (unsigned int)find_next_zero_bit(fast_mask, size, i + 1) : i + 1;
}

static int gpiod_get_array_value_complex(bool raw, bool can_sleep, unsigned int array_size,
					 struct gpio_desc **desc_array, struct gpio_fast_array *array_info,
					 unsigned long *value_bitmap)
{
	unsigned int i = 0;
	int ret;

	if (!desc_array)
		return -EINVAL;
	array_info = gpio_fast_array_checked(array_size, desc_array, array_info);
	if (array_info) {
		struct gpio_chip *gc = array_info->chip;

		WARN_ON(!can_sleep && gc->can_sleep);
		// Works without translation because the members in read_mask sit at the hardware offset
		// equal to their array position, so the chip can fill value_bitmap directly.
		ret = gpio_chip_get_multiple(gc, array_info->read_mask, value_bitmap);
		if (ret)
			return ret;
		if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
			__bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
		// The first member left for the loop, or array_size if the fast path covered them all, in
		// which case the loop does not run.
		i = (unsigned int)find_first_zero_bit(array_info->read_mask, array_size);
	}

	while (i < array_size) {
		struct gpio_device *gdev = desc_array[i]->gpio_dev;
		struct gpio_chip_guard guard(desc_array[i]);
		struct gpio_chip *gc = guard.gc;
		struct gpio_array_bitmaps maps;
		unsigned int first = i;

		if (!gc)
			return -ENODEV;
		if (maps.get(gc->ngpio, can_sleep))
			return -ENOMEM;
		WARN_ON(!can_sleep && gc->can_sleep);
		// Gathers neighbouring members of one device into a single chip call. The order A, A, B, A
		// makes three calls, because a later return to A starts a new group.
		do {
			__set_bit(gpiod_hwnum(desc_array[i]), maps.mask);
			i = gpio_array_next(array_info, array_info ? array_info->read_mask : nullptr, array_size, i);
		} while (i < array_size && desc_array[i]->gpio_dev == gdev);

		ret = gpio_chip_get_multiple(gc, maps.mask, maps.bits);
		if (ret)
			return ret;
		// Walks the same group again, bounded by i, and moves bits from hardware offset to array
		// position: member 3 at offset 17 is read from bit 17 and stored in bit 3.
		for (unsigned int j = first; j < i;
		     j = gpio_array_next(array_info, array_info ? array_info->read_mask : nullptr, i, j)) {
			const struct gpio_desc *desc = desc_array[j];
			bool value = test_bit(gpiod_hwnum(desc), maps.bits);

			if (!raw && test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags))
				value = !value;
			if (value)
				__set_bit(j, value_bitmap);
			else
				__clear_bit(j, value_bitmap);
		}
	}
	return 0;
}

static int gpiod_set_array_value_complex(bool raw, bool can_sleep, unsigned int array_size,
					 struct gpio_desc **desc_array, struct gpio_fast_array *array_info,
					 unsigned long *value_bitmap)
{
	unsigned int i = 0;

	if (!desc_array)
		return -EINVAL;
	array_info = gpio_fast_array_checked(array_size, desc_array, array_info);
	if (array_info) {
		struct gpio_chip *gc = array_info->chip;

		WARN_ON(!can_sleep && gc->can_sleep);
		// The inversion is made in value_bitmap itself, also for active-low members that are
		// outside write_mask, such as open-drain lines. That is why the loop below must not invert
		// those again.
		if (!raw && !bitmap_empty(array_info->invert_mask, array_size))
			__bitmap_xor(value_bitmap, value_bitmap, array_info->invert_mask, array_size);
		gpio_chip_set_multiple(gc, array_info->write_mask, value_bitmap);
		i = (unsigned int)find_first_zero_bit(array_info->write_mask, array_size);
	}

	while (i < array_size) {
		struct gpio_device *gdev = desc_array[i]->gpio_dev;
		struct gpio_chip_guard guard(desc_array[i]);
		struct gpio_chip *gc = guard.gc;
		struct gpio_array_bitmaps maps;
		unsigned int count = 0;

		if (!gc)
			return -ENODEV;
		if (maps.get(gc->ngpio, can_sleep))
			return -ENOMEM;
		WARN_ON(!can_sleep && gc->can_sleep);
		do {
			struct gpio_desc *desc = desc_array[i];
			unsigned int hwgpio = gpiod_hwnum(desc);
			bool value = test_bit(i, value_bitmap);

			// The fast path already inverted its members' values.
			if (!raw && !(array_info && test_bit(i, array_info->invert_mask)) &&
			    test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags))
				value = !value;
			// Emulated lines are driven one by one, as their value may need a change of direction,
			// which setting levels in bulk cannot give. Raw calls skip the emulation and go into
			// the bulk call.
			if (!raw && test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags)) {
				gpio_set_open_drain_value_commit(desc, value);
			} else if (!raw && test_bit(GPIOD_FL_OPEN_SOURCE, &desc->flags)) {
				gpio_set_open_source_value_commit(desc, value);
			} else {
				__set_bit(hwgpio, maps.mask);
				if (value)
					__set_bit(hwgpio, maps.bits);
				else
					__clear_bit(hwgpio, maps.bits);
				count++;
			}
			i = gpio_array_next(array_info, array_info ? array_info->write_mask : nullptr, array_size, i);
		} while (i < array_size && desc_array[i]->gpio_dev == gdev);
		// A group of emulated lines alone leaves the mask empty and needs no chip call.
		if (count)
			gpio_chip_set_multiple(gc, maps.mask, maps.bits);
	}
	return 0;
}

// This and the seven wrappers after it differ in two arguments: raw skips polarity and emulation,
// and can_sleep picks the allocation mode and silences the warning about sleeping chips.
int gpiod_get_raw_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			      struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_get_array_value_complex(true, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_get_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			  struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_get_array_value_complex(false, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_get_raw_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				       struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_get_array_value_complex(true, true, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_get_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				   struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_get_array_value_complex(false, true, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_raw_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			      struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_set_array_value_complex(true, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_array_value(unsigned int array_size, struct gpio_desc **desc_array,
			  struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_set_array_value_complex(false, false, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_raw_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				       struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_set_array_value_complex(true, true, array_size, desc_array, array_info, value_bitmap);
}

int gpiod_set_array_value_cansleep(unsigned int array_size, struct gpio_desc **desc_array,
				   struct gpio_fast_array *array_info, unsigned long *value_bitmap)
{
	return gpiod_set_array_value_complex(false, true, array_size, desc_array, array_info, value_bitmap);
}

/* ---- Line settings ----------------------------------------------------- */

int gpiod_cansleep(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return gpiod_chip_sleeps(desc);
}

int gpiod_is_active_low(const struct gpio_desc *desc)
{
	VALIDATE_DESC(desc);
	return test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags);
}

void gpiod_toggle_active_low(struct gpio_desc *desc)
{
	VALIDATE_DESC_VOID(desc);
	// Changes the meaning and not the pin: the level stays, so the logical value flips.
	change_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags);
}

int gpiod_set_consumer_name(struct gpio_desc *desc, const char *name)
{
	const char *copy = nullptr;

	VALIDATE_DESC(desc);
	// A null name takes the label away. The copy is made before the lock is taken, since the
	// allocation may sleep, and desc_set_label then owns it.
	if (name) {
		copy = kstrdup_const(name, GFP_KERNEL);
		if (!copy)
			return -ENOMEM;
	}
	desc_set_label(desc, copy);
	return 0;
}

int gpiod_set_config(struct gpio_desc *desc, unsigned long config)
{
	VALIDATE_DESC(desc);
	// Comes after the check because the guard works through the descriptor's device, which a null
	// or error pointer does not have.
	struct gpio_chip_guard guard(desc);

	if (!guard.gc)
		return -ENODEV;
	return gpio_do_set_config(guard.gc, gpiod_hwnum(desc), config);
}

int gpiod_set_debounce(struct gpio_desc *desc, unsigned int debounce)
{
	return gpiod_set_config(desc, gpio_cfg_pack(GPIO_CFG_INPUT_DEBOUNCE, debounce));
}

int gpiod_set_transitory(struct gpio_desc *desc, bool transitory)
{
	VALIDATE_DESC(desc);
	// The wish is recorded even if the chip cannot follow it. The chip's parameter has the
	// opposite sense, so a transitory line is sent as persist 0.
	assign_bit(GPIOD_FL_TRANSITORY, &desc->flags, transitory);
	return gpio_set_config_with_argument_optional(desc, GPIO_CFG_PERSIST_STATE, !transitory);
}

int gpiod_enable_hw_timestamp_ns(struct gpio_desc *desc, unsigned long flags)
{
	int ret;

	VALIDATE_DESC(desc);
	struct gpio_chip_guard guard(desc);

	if (!guard.gc)
		return -ENODEV;
	// Unlike a missing bias setting, missing timestamp support is reported to the caller as an
	// error.
	if (!guard.gc->hw_timestamp_enable) {
		gpiod_warn(desc, "%s: hw ts not supported\n", __func__);
		return -ENOTSUPP;
	}
	ret = guard.gc->hw_timestamp_enable(guard.gc, gpiod_hwnum(desc), flags);
	if (ret)
		gpiod_warn(desc, "%s: hw ts request failed\n", __func__);
	return ret;
}

int gpiod_disable_hw_timestamp_ns(struct gpio_desc *desc, unsigned long flags)
{
	int ret;

	VALIDATE_DESC(desc);
	struct gpio_chip_guard guard(desc);

	if (!guard.gc)
		return -ENODEV;
	if (!guard.gc->hw_timestamp_disable) {
		gpiod_warn(desc, "%s: hw ts not supported\n", __func__);
		return -ENOTSUPP;
	}
	ret = guard.gc->hw_timestamp_disable(guard.gc, gpiod_hwnum(desc), flags);
	if (ret)
		gpiod_warn(desc, "%s: hw ts release failed\n", __func__);
	return ret;
}

/* ---- Requests ---------------------------------------------------------- */

static int gpiod_claim_line(struct gpio_desc *desc, const char *label)
{
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;
	unsigned int offset = gpiod_hwnum(desc);
	unsigned long flags;
	const char *copy;
	int ret;

	// A removed chip's lines cannot be had: claiming them is no success.
	if (!gc)
		return -ENODEV;
	// Reserved lines are never handed out, whether the chip checks or not.
	if (!gpiochip_line_is_valid(gc, offset))
		return -EINVAL;
	// Allocated before the spin lock is taken, because GFP_KERNEL may sleep.
	copy = kstrdup_const(label ? label : "?", GFP_KERNEL);
	if (!copy)
		return -ENOMEM;

	spin_lock_irqsave(&gpio_lock, flags);
	// Decides between rivals: the first to set the bit owns the line, and the loser frees its copy
	// and gets -EBUSY. The label is stored in the same hold of the lock.
	if (test_and_set_bit(GPIOD_FL_REQUESTED, &desc->flags)) {
		spin_unlock_irqrestore(&gpio_lock, flags);
		kfree_const(copy);
		return -EBUSY;
	}
	desc->label = copy;
	spin_unlock_irqrestore(&gpio_lock, flags);

	// Called without the lock, as the chip may sleep. The request bit is already set, so nobody
	// else can claim the line meanwhile; a refusal takes back both bit and label.
	if (gc->request) {
		ret = gc->request(gc, offset);
		if (ret) {
			spin_lock_irqsave(&gpio_lock, flags);
			desc->label = nullptr;
			clear_bit(GPIOD_FL_REQUESTED, &desc->flags);
			spin_unlock_irqrestore(&gpio_lock, flags);
			kfree_const(copy);
			return ret;
		}
	}
	if (gc->get_direction)
		gpiod_get_direction(desc);
	return 0;
}

int gpiod_request(struct gpio_desc *desc, const char *label)
{
	struct gpio_device *gdev;
	int ret = -EPROBE_DEFER;
	int valid = validate_desc(desc, __func__);

	// A line of a removed chip cannot be had: no success for it.
	if (valid <= 0)
		return valid == 0 && desc ? -ENODEV : valid;
	gdev = desc->gpio_dev;
	// The owner is pinned before the claim calls into its code; if that fails, -EPROBE_DEFER from
	// above is returned. On success the module and device references stay with the request until
	// gpiod_put.
	if (try_module_get(gdev->owner)) {
		ret = gpiod_claim_line(desc, label);
		if (ret)
			module_put(gdev->owner);
		else
			gpio_device_get(gdev);
	}
	return ret;
}

// The line's state goes with the request; is_output, the export and
// interrupt bits, transitory and the event clocks stay.
static const unsigned int gpiod_request_bits[] = {
	GPIOD_FL_ACTIVE_LOW, GPIOD_FL_REQUESTED, GPIOD_FL_OPEN_DRAIN, GPIOD_FL_OPEN_SOURCE, GPIOD_FL_PULL_UP,
	GPIOD_FL_PULL_DOWN, GPIOD_FL_BIAS_OFF, GPIOD_FL_EDGE_RISING, GPIOD_FL_EDGE_FALLING, GPIOD_FL_HOGGED,
};

bool gpiod_release_line(struct gpio_desc *desc)
{
	const char *label = nullptr;
	unsigned long flags;
	bool released = false;

	{
		struct gpio_chip_guard guard(desc);
		struct gpio_chip *gc = guard.gc;

		spin_lock_irqsave(&gpio_lock, flags);
		if (test_bit(GPIOD_FL_REQUESTED, &desc->flags)) {
			if (gc && gc->free) {
				// The chip's free may sleep, so the lock is dropped around it. The request bit is
				// still set during that time, which keeps others from claiming a line that is half
				// released.
				spin_unlock_irqrestore(&gpio_lock, flags);
				gc->free(gc, gpiod_hwnum(desc));
				spin_lock_irqsave(&gpio_lock, flags);
			}
			label = desc->label;
			desc->label = nullptr;
			for (unsigned int bit : gpiod_request_bits)
				clear_bit(bit, &desc->flags);
			// gpiod_put drops the references only when this is true, so putting a line that is not
			// requested leaves the counts alone.
			released = true;
		}
		spin_unlock_irqrestore(&gpio_lock, flags);
	}
	kfree_const(label);
	gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_RELEASED);
	return released;
}

void gpiod_put(struct gpio_desc *desc)
{
	struct gpio_device *gdev;

	if (IS_ERR_OR_NULL(desc) || !desc->gpio_dev)
		return;
	gdev = desc->gpio_dev;
	// The references go with the request, also once the chip is gone.
	if (gpiod_release_line(desc)) {
		module_put(gdev->owner);
		gpio_device_put(gdev);
	}
}

void gpiod_put_array(struct gpio_desc_array *descs)
{
	if (IS_ERR_OR_NULL(descs))
		return;
	// count is the number of members really filled, so this also cleans up after a gpiod_get_array
	// that stopped half way.
	for (unsigned int i = 0; i < descs->count; i++)
		gpiod_put(descs->desc[i]);
	kfree(descs);
}

int gpiod_apply_lookup_flags(struct gpio_desc *desc, const char *con_id, unsigned long lflags,
			     enum gpiod_flags dflags)
{
	int ret;

	// The line must already be claimed. Bits set here are not taken back on an error: the callers
	// release the line, and gpiod_release_line clears them.
	if (lflags & GPIO_LOOKUP_ACTIVE_LOW)
		set_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags);
	if (lflags & GPIO_LOOKUP_OPEN_DRAIN) {
		set_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags);
	} else if (dflags & GPIOD_REQ_OPEN_DRAIN) {
		set_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags);
		gpiod_warn(desc, "enforced open drain please flag it properly in DT/ACPI DSDT/board file\n");
	}
	if (lflags & GPIO_LOOKUP_OPEN_SOURCE)
		set_bit(GPIOD_FL_OPEN_SOURCE, &desc->flags);

	// The three bias choices exclude one another: pull-up together with pull-down counts 2 and is
	// refused before a bias bit is set.
	if (__builtin_popcountl(lflags & (GPIO_LOOKUP_PULL_UP | GPIO_LOOKUP_PULL_DOWN | GPIO_LOOKUP_PULL_DISABLE)) > 1) {
		gpiod_err(desc, "multiple pull-up, pull-down or pull-disable enabled, invalid configuration\n");
		return -EINVAL;
	}
	if (lflags & GPIO_LOOKUP_PULL_UP)
		set_bit(GPIOD_FL_PULL_UP, &desc->flags);
	else if (lflags & GPIO_LOOKUP_PULL_DOWN)
		set_bit(GPIOD_FL_PULL_DOWN, &desc->flags);
	else if (lflags & GPIO_LOOKUP_PULL_DISABLE)
		set_bit(GPIOD_FL_BIAS_OFF, &desc->flags);

	ret = gpiod_set_transitory(desc, lflags & GPIO_LOOKUP_TRANSITORY);
	if (ret < 0)
		return ret;
	// A request that names no direction leaves the pin as it is found, with the polarity and drive
	// flags recorded for later calls.
	if (!(dflags & GPIOD_REQ_DIR_SET))
		return 0;
	// The level is logical, so the polarity and drive flags above have to be in place before this
	// call. On an active-low line a high request drives the pin low.
	if (dflags & GPIOD_REQ_DIR_OUT)
		return gpiod_direction_output(desc, !!(dflags & GPIOD_REQ_HIGH));
	return gpiod_direction_input(desc);
}

struct gpio_desc *gpiochip_request_own_desc(struct gpio_chip *gc, unsigned int hwnum, const char *label,
					    unsigned long lflags, enum gpiod_flags dflags)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, hwnum);
	int ret;

	if (IS_ERR(desc)) {
		chip_err(gc, "failed to get GPIO descriptor\n");
		return desc;
	}
	// Claims the line without the module and device references of gpiod_request, so a chip does
	// not pin its own module. Such a line must go back through gpiochip_free_own_desc, because
	// gpiod_put would drop references that were never taken.
	ret = gpiod_claim_line(desc, label);
	if (ret < 0)
		return (struct gpio_desc *)ERR_PTR(ret);
	ret = gpiod_apply_lookup_flags(desc, label, lflags, dflags);
	if (ret) {
		chip_err(gc, "setup of own GPIO %s failed\n", label);
		gpiod_release_line(desc);
		return (struct gpio_desc *)ERR_PTR(ret);
	}
	return desc;
}

void gpiochip_free_own_desc(struct gpio_desc *desc)
{
	if (desc)
		gpiod_release_line(desc);
}

/* ---- Hogs -------------------------------------------------------------- */

int gpiod_hog_line(struct gpio_desc *desc, const char *name, unsigned long lflags, enum gpiod_flags dflags)
{
	struct gpio_chip *gc = desc->gpio_dev->chip;
	unsigned int hwnum = gpiod_hwnum(desc);
	struct gpio_desc *local = gpiochip_request_own_desc(gc, hwnum, name, lflags, dflags);

	if (IS_ERR(local)) {
		int ret = (int)PTR_ERR(local);

		pr_err("requesting hog GPIO %s (chip %s, offset %d) failed, %d\n", name, chip_label(gc), hwnum, ret);
		return ret;
	}
	// gpiochip_free_hogs finds the lines to release by this bit, so it is set only once the claim
	// and the set-up have both worked.
	set_bit(GPIOD_FL_HOGGED, &desc->flags);
	return 0;
}

static void gpiochip_machine_hog(struct gpio_chip *gc, struct gpio_machine_hog *hog)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, hog->chip_offset);
	int ret;

	if (IS_ERR(desc)) {
		chip_err(gc, "%s: unable to get GPIO desc: %ld\n", __func__, PTR_ERR(desc));
		return;
	}
	// A second visit to the same line is quietly ignored. A failure below is logged and not
	// returned, so one bad entry does not stop the chip or the other hogs.
	if (test_bit(GPIOD_FL_HOGGED, &desc->flags))
		return;
	ret = gpiod_hog_line(desc, hog->line_label, hog->lookup_flags, hog->request_flags);
	if (ret)
		gpiod_err(desc, "%s: unable to hog GPIO line (%s:%u): %d\n", __func__, chip_label(gc),
			  hog->chip_offset, ret);
}

void gpiod_add_hogs(struct gpio_machine_hog *hogs)
{
	mutex_lock(&gpio_machine_hogs_mutex);
	for (struct gpio_machine_hog *hog = hogs; hog->chip_name; hog++) {
		// The entry is listed first, so that a chip registering later finds it, and is then tried
		// on a chip already present. The array ends at an entry without a chip name and must stay
		// in memory while listed.
		list_add_tail(&hog->list, &gpio_machine_hogs);
		struct gpio_device *gdev = gpio_device_find_by_label(hog->chip_name);

		if (gdev) {
			struct gpio_chip *gc = READ_ONCE(gdev->chip);

			if (gc)
				gpiochip_machine_hog(gc, hog);
			gpio_device_put(gdev);
		}
	}
	mutex_unlock(&gpio_machine_hogs_mutex);
}

void gpiod_remove_hogs(struct gpio_machine_hog *hogs)
{
	mutex_lock(&gpio_machine_hogs_mutex);
	// Takes the entries off the list; lines they have already hogged stay hogged until their chip
	// goes.
	for (struct gpio_machine_hog *hog = hogs; hog->chip_name; hog++)
		list_del(&hog->list);
	mutex_unlock(&gpio_machine_hogs_mutex);
}

/* ---- Lookup ------------------------------------------------------------ */

void gpiod_add_lookup_table(struct gpio_lookup_table *table)
{
	mutex_lock(&gpio_lookup_lock);
	// The table itself is linked, not a copy, so it must stay in memory until
	// gpiod_remove_lookup_table.
	list_add_tail(&table->list, &gpio_lookup_list);
	mutex_unlock(&gpio_lookup_lock);
}

void gpiod_remove_lookup_table(struct gpio_lookup_table *table)
{
	if (!table)
		return;
	mutex_lock(&gpio_lookup_lock);
	list_del(&table->list);
	mutex_unlock(&gpio_lookup_lock);
}

// The caller holds the lookup mutex.
static struct gpio_lookup_table *gpiod_find_lookup_table(struct device *dev)
{
	const char *dev_id = dev ? dev_name(dev) : nullptr;
	struct gpio_lookup_table *table;

	list_for_each_entry(table, &gpio_lookup_list, list) {
		// A table without a consumer name serves lookups that come without a device, and those
		// alone; a named one needs the exact device name.
		if (table->consumer_name && dev_id) {
			if (!strcmp(table->consumer_name, dev_id))
				return table;
		} else if (!table->consumer_name && !dev_id) {
			return table;
		}
	}
	return nullptr;
}

static struct gpio_desc *gpiod_find(struct device *dev, const char *con_id, unsigned int idx,
				    unsigned long *flags)
{
	struct gpio_desc *desc = (struct gpio_desc *)ERR_PTR(-ENOENT);
	struct gpio_lookup_table *table;
	struct gpio_lookup_entry *p;

	mutex_lock(&gpio_lookup_lock);
	table = gpiod_find_lookup_table(dev);
	if (!table)
		goto out;
	for (p = &table->table[0]; p->match_key; p++) {
		if (p->index != idx)
			continue;
		// An entry without a function serves whatever the consumer asks for, while one with a
		// function does not match a null con_id. The first entry that fits decides, even if it
		// leads to an error.
		if (p->function && (!con_id || strcmp(p->function, con_id)))
			continue;
		// With this offset match_key is the name of a line instead of a chip's label.
		if (p->chip_offset == GPIO_LOOKUP_BY_NAME) {
			desc = gpio_desc_by_name(p->match_key);
			if (!desc) {
				dev_warn(dev, "cannot find GPIO line %s, deferring\n", p->match_key);
				desc = (struct gpio_desc *)ERR_PTR(-EPROBE_DEFER);
				break;
			}
			*flags = p->lookup_flags;
			break;
		}
		struct gpio_device *gdev = gpio_device_find_by_label(p->match_key);

		if (!gdev) {
			dev_warn(dev, "cannot find GPIO chip %s, deferring\n", p->match_key);
			// The chip may still register, so this is a deferral. An offset beyond the chip would
			// not mend with time and gives -EINVAL.
			desc = (struct gpio_desc *)ERR_PTR(-EPROBE_DEFER);
			break;
		}
		if (gdev->ngpio <= p->chip_offset) {
			dev_err(dev, "requested GPIO %u (%u) is out of range [0..%u] for chip %s\n", idx,
				p->chip_offset, gdev->ngpio - 1, p->match_key);
			desc = (struct gpio_desc *)ERR_PTR(-EINVAL);
		} else {
			desc = &gdev->lines[p->chip_offset];
			*flags = p->lookup_flags;
		}
		// The line goes back without a reference on its device; gpiod_request takes the lasting
		// one.
		gpio_device_put(gdev);
		break;
	}
out:
	mutex_unlock(&gpio_lookup_lock);
	return desc;
}

static int platform_gpio_count(struct device *dev, const char *con_id)
{
	struct gpio_lookup_table *table;
	int count = 0;

	mutex_lock(&gpio_lookup_lock);
	table = gpiod_find_lookup_table(dev);
	if (table) {
		// Counts by function alone, without looking at the index, and a total of 0 is returned as
		// -ENOENT.
		for (struct gpio_lookup_entry *p = &table->table[0]; p->match_key; p++)
			if ((con_id && p->function && !strcmp(con_id, p->function)) || (!con_id && !p->function))
				count++;
	}
	mutex_unlock(&gpio_lookup_lock);
	return count ? count : -ENOENT;
}

static struct gpio_desc *gpiod_find_by_fwnode(struct fwnode_handle *fwnode, const char *con_id,
					      unsigned int idx, unsigned long *lookupflags)
{
	if (is_of_node(fwnode))
		return of_gpio_lookup(to_of_node(fwnode), con_id, idx, lookupflags);
	if (is_software_node(fwnode))
		return swnode_gpio_lookup(fwnode, con_id, idx, lookupflags);
	return (struct gpio_desc *)ERR_PTR(-ENOENT);
}

struct gpio_desc *gpiod_lookup_and_claim(struct device *consumer, struct fwnode_handle *fwnode,
					 const char *con_id, unsigned int idx, enum gpiod_flags flags,
					 const char *label, bool platform_lookup_allowed)
{
	unsigned long lookupflags = 0;
	struct gpio_desc *desc;
	int ret;

	// The sources are tried in turn: the node, its secondary node, then the board tables. Only
	// -ENOENT moves on to the next, so a deferral or a malformed description is returned and not
	// hidden by a later source.
	desc = gpiod_find_by_fwnode(fwnode, con_id, idx, &lookupflags);
	if (desc == ERR_PTR(-ENOENT) && fwnode && !IS_ERR(fwnode))
		desc = gpiod_find_by_fwnode(fwnode->secondary, con_id, idx, &lookupflags);
	if (desc == ERR_PTR(-ENOENT) && platform_lookup_allowed)
		desc = gpiod_find(consumer, con_id, idx, &lookupflags);
	if (IS_ERR(desc))
		return desc;

	ret = gpiod_request(desc, label);
	if (ret) {
		// A line already in use is acceptable only to a caller that asked for shared access. It
		// then gets the descriptor without a request of its own, and its flags are not applied.
		if (!(ret == -EBUSY && (flags & GPIOD_FLAGS_BIT_NONEXCLUSIVE)))
			return (struct gpio_desc *)ERR_PTR(ret);
		// Shared: the first holder configured it.
		dev_info(consumer, "nonexclusive access to GPIO for %s\n", con_id ? con_id : "?");
		return desc;
	}
	ret = gpiod_apply_lookup_flags(desc, con_id, lookupflags, flags);
	if (ret < 0) {
		// Releasing the line also clears the flags that the failed set-up had put on it.
		gpiod_put(desc);
		return (struct gpio_desc *)ERR_PTR(ret);
	}
	gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
	return desc;
}

struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx, enum gpiod_flags flags)
{
	struct fwnode_handle *fwnode = dev ? __dev_fwnode(dev) : nullptr;
	const char *label = con_id;

	// The label shown for the line falls back from the function to the device name, and to a
	// question mark without a device.
	if (!label)
		label = dev ? dev_name(dev) : "?";
	return gpiod_lookup_and_claim(dev, fwnode, con_id, idx, flags, label, true);
}

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index(dev, con_id, 0, flags);
}

struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index,
					   enum gpiod_flags flags)
{
	struct gpio_desc *desc = gpiod_get_index(dev, con_id, index, flags);

	// Only a missing line becomes null. Errors such as -EPROBE_DEFER remain errors, and callers
	// must still test for them.
	return desc == ERR_PTR(-ENOENT) ? nullptr : desc;
}

struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	return gpiod_get_index_optional(dev, con_id, 0, flags);
}

struct gpio_desc *fwnode_gpiod_get_index(struct fwnode_handle *fwnode, const char *con_id, int index,
					 enum gpiod_flags flags, const char *label)
{
	// Without a consumer device there is no name to find a board table by, so the firmware node is
	// the sole source.
	return gpiod_lookup_and_claim(nullptr, fwnode, con_id, (unsigned int)index, flags, label, false);
}

int gpiod_count(struct device *dev, const char *con_id)
{
	struct fwnode_handle *fwnode = dev ? __dev_fwnode(dev) : nullptr;
	int count = -ENOENT;

	if (is_of_node(fwnode))
		count = of_gpio_count(fwnode, con_id);
	else if (is_software_node(fwnode))
		count = swnode_gpio_count_refs(fwnode, con_id);
	// Falls back to the board tables just as the lookup does. The result is a positive count or
	// -ENOENT, not 0.
	if (count <= 0)
		count = platform_gpio_count(dev, con_id);
	return count;
}

struct gpio_desc_array *gpiod_get_array(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	struct gpio_fast_array *array_info = nullptr;
	struct gpio_desc_array *descs;
	size_t head;
	int count;

	count = gpiod_count(dev, con_id);
	if (count < 0)
		return (struct gpio_desc_array *)ERR_PTR(count);
	// The struct with its pointers. The fast-path record is later placed exactly at this offset,
	// which gpio_fast_array_checked verifies.
	head = sizeof(*descs) + (size_t)count * sizeof(descs->desc[0]);
	descs = (struct gpio_desc_array *)kzalloc(head, GFP_KERNEL);
	if (!descs)
		return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);

	for (unsigned int i = 0; i < (unsigned int)count; i++) {
		struct gpio_desc *desc = gpiod_get_index(dev, con_id, i, flags);

		if (IS_ERR(desc)) {
			// Puts the members obtained so far. desc is an error pointer here, so it can be
			// returned after descs has been freed.
			gpiod_put_array(descs);
			return (struct gpio_desc_array *)desc;
		}
		// Counted at once, so that a failure below puts this member too.
		descs->desc[descs->count++] = desc;
		struct gpio_device *gdev = desc->gpio_dev;

		// Member 0 at offset 0 of its chip: room for the fast path after the pointers.
		if (i == 0 && gpiod_hwnum(desc) == 0) {
			// The masks are indexed by member but searched up to the chip's ngpio, so they must
			// cover the larger of the two. With 32 lines, 4 members and 64-bit longs, one word per
			// mask is enough, and the three masks add 24 bytes.
			unsigned int nbits = max((unsigned int)gdev->ngpio, (unsigned int)count);
			size_t words = BITS_TO_LONGS(nbits);
			struct gpio_desc_array *grown = (struct gpio_desc_array *)krealloc(
				descs, head + sizeof(*array_info) + 3 * words * sizeof(unsigned long),
				GFP_KERNEL | __GFP_ZERO);

			if (!grown) {
				gpiod_put_array(descs);
				return (struct gpio_desc_array *)ERR_PTR(-ENOMEM);
			}
			// krealloc may have moved the block, so pointers into it are worked out from the new
			// address. On failure the old block is still valid, which is why it could be put
			// above.
			descs = grown;
			array_info = (struct gpio_fast_array *)(descs->desc + count);
			array_info->desc_list = descs->desc;
			array_info->desc_count = (unsigned int)count;
			array_info->chip = READ_ONCE(gdev->chip);
			array_info->read_mask = array_info->invert_mask + words;
			array_info->write_mask = array_info->read_mask + words;
			bitmap_zero(array_info->invert_mask, nbits);
			bitmap_zero(array_info->read_mask, nbits);
			bitmap_zero(array_info->write_mask, nbits);
			// The masks start with all members taken as fitting; the tests below clear those that
			// do not.
			bitmap_set(array_info->read_mask, 0, (unsigned int)count);
			bitmap_set(array_info->write_mask, 0, (unsigned int)count);
		}
		if (array_info) {
			// Members on another chip leave both masks and go through the per-line loop.
			if (READ_ONCE(gdev->chip) != array_info->chip) {
				__clear_bit(i, array_info->read_mask);
				__clear_bit(i, array_info->write_mask);
			} else if (gpiod_hwnum(desc) != i) {
				// Out of place on the fast chip: an unbroken run up to here
				// makes the fast path pointless.
				if (bitmap_full(array_info->read_mask, i)) {
					// With offsets 0, 1, 5 the mask is full up to member 2 and the fast path is
					// given up for good, as only member 0 can start it. If member 1 had been on
					// another chip, the mask would have a gap and member 2 would merely leave it.
					array_info = nullptr;
				} else {
					__clear_bit(i, array_info->read_mask);
					__clear_bit(i, array_info->write_mask);
				}
			} else {
				// Open-drain and open-source lines may need emulation when written, so they leave
				// the write mask; reading them in bulk is fine.
				if (test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags) ||
				    test_bit(GPIOD_FL_OPEN_SOURCE, &desc->flags))
					__clear_bit(i, array_info->write_mask);
				if (test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags))
					__set_bit(i, array_info->invert_mask);
			}
		}
	}
	// Null makes the array calls take the per-line loop for the whole set.
	descs->fast = array_info;
	return descs;
}

struct gpio_desc_array *gpiod_get_array_optional(struct device *dev, const char *con_id, enum gpiod_flags flags)
{
	struct gpio_desc_array *descs = gpiod_get_array(dev, con_id, flags);

	return descs == ERR_PTR(-ENOENT) ? nullptr : descs;
}

/* ---- Interrupts -------------------------------------------------------- */

int gpiod_to_irq(const struct gpio_desc *desc)
{
	int ret;

	if (IS_ERR_OR_NULL(desc) || !desc->gpio_dev)
		return -EINVAL;
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;

	if (!gc)
		return -EINVAL;
	if (gc->to_irq) {
		ret = gc->to_irq(gc, gpiod_hwnum(desc));
		// 0 is what a failed mapping returns and is no usable interrupt number, so it becomes an
		// error.
		return ret ? ret : -ENXIO;
	}
	// Described but not set up yet.
	if (gc->irq.irqchip)
		return -EPROBE_DEFER;
	return -ENXIO;
}

bool gpiochip_irqchip_irq_valid(const struct gpio_chip *gc, unsigned int offset)
{
	// An interrupt needs a line that is valid as a GPIO as well as one allowed by the interrupt
	// mask; a missing interrupt mask allows every valid line.
	if (!gpiochip_line_is_valid(gc, offset))
		return false;
	return !gc->irq.valid_mask || test_bit(offset, gc->irq.valid_mask);
}

static int gpiochip_irqchip_init_valid_mask(struct gpio_chip *gc)
{
	if (!gc->irq.fill_valid_mask)
		return 0;
	gc->irq.valid_mask = bitmap_alloc(gc->ngpio, GFP_KERNEL);
	if (!gc->irq.valid_mask)
		return -ENOMEM;
	// Starts with all lines allowed, for the driver's callback to take out those that cannot
	// interrupt.
	bitmap_fill(gc->irq.valid_mask, gc->ngpio);
	gc->irq.fill_valid_mask(gc, gc->irq.valid_mask, gc->ngpio);
	return 0;
}

static void gpiochip_irqchip_free_valid_mask(struct gpio_chip *gc)
{
	bitmap_free(gc->irq.valid_mask);
	gc->irq.valid_mask = nullptr;
}

int gpiochip_lock_as_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, offset);

	if (IS_ERR(desc))
		return (int)PTR_ERR(desc);
	// A chip that may sleep cannot be asked from interrupt set-up.
	if (!gc->can_sleep && gc->get_direction) {
		int dir = gpiod_get_direction(desc);

		if (dir < 0) {
			chip_err(gc, "%s: cannot get GPIO direction\n", __func__);
			return dir;
		}
	}
	// An open-drain output is let through, since it can float and still follow the level on the
	// wire.
	if (test_bit(GPIOD_FL_IS_OUTPUT, &desc->flags) && !test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags)) {
		chip_err(gc, "%s: tried to flag a GPIO set as output for IRQ\n", __func__);
		return -EIO;
	}
	// The first bit marks the line as used for an interrupt, the second says that the interrupt is
	// live. gpiod_direction_output refuses the line only while both are set.
	set_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags);
	set_bit(GPIOD_FL_IRQ_ENABLED, &desc->flags);
	// Tested again under the lock, because a request may have stored its own label in between. The
	// text is a constant, which kfree_const leaves alone later.
	if (!desc->label) {
		unsigned long flags;

		spin_lock_irqsave(&gpio_lock, flags);
		if (!desc->label)
			desc->label = "interrupt";
		spin_unlock_irqrestore(&gpio_lock, flags);
	}
	return 0;
}

void gpiochip_unlock_as_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, offset);
	const char *old = nullptr;
	unsigned long flags;

	if (IS_ERR(desc))
		return;
	clear_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags);
	clear_bit(GPIOD_FL_IRQ_ENABLED, &desc->flags);
	spin_lock_irqsave(&gpio_lock, flags);
	if (desc->label && !strcmp(desc->label, "interrupt")) {
		old = desc->label;
		desc->label = nullptr;
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	kfree_const(old);
}

void gpiochip_enable_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, offset);

	// Enabling needs the lock from gpiochip_lock_as_irq first; without it the call warns and
	// changes nothing.
	if (IS_ERR(desc) || WARN_ON(!test_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags)))
		return;
	WARN_ON(test_bit(GPIOD_FL_IS_OUTPUT, &desc->flags) && !test_bit(GPIOD_FL_OPEN_DRAIN, &desc->flags));
	set_bit(GPIOD_FL_IRQ_ENABLED, &desc->flags);
}

void gpiochip_disable_irq(struct gpio_chip *gc, unsigned int offset)
{
	struct gpio_desc *desc = gpiochip_get_desc(gc, offset);

	// Clears the live bit alone: the line stays reserved for its interrupt but may be driven until
	// it is enabled again.
	if (!IS_ERR(desc) && !WARN_ON(!test_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags)))
		clear_bit(GPIOD_FL_IRQ_ENABLED, &desc->flags);
}

int gpiochip_reqres_irq(struct gpio_chip *gc, unsigned int offset)
{
	int ret;

	// Pins the driver's module for as long as the interrupt is in use. gpiochip_relres_irq gives
	// both back in reverse.
	if (!try_module_get(gc->gpio_dev->owner))
		return -ENODEV;
	ret = gpiochip_lock_as_irq(gc, offset);
	if (ret) {
		chip_err(gc, "unable to lock HW IRQ %u for IRQ\n", offset);
		module_put(gc->gpio_dev->owner);
		return ret;
	}
	return 0;
}

void gpiochip_relres_irq(struct gpio_chip *gc, unsigned int offset)
{
	gpiochip_unlock_as_irq(gc, offset);
	module_put(gc->gpio_dev->owner);
}

int gpiochip_irq_reqres(struct irq_data *d)
{
	// The chip data must be the gpio_chip, as gpiochip_irq_map stores it, and the hardware number
	// is the line offset.
	return gpiochip_reqres_irq((struct gpio_chip *)irq_data_get_irq_chip_data(d), (unsigned int)irqd_to_hwirq(d));
}

void gpiochip_irq_relres(struct irq_data *d)
{
	gpiochip_relres_irq((struct gpio_chip *)irq_data_get_irq_chip_data(d), (unsigned int)irqd_to_hwirq(d));
}

int gpiochip_irq_domain_activate(struct irq_domain *domain, struct irq_data *data)
{
	// The domain's private pointer must be the gpio_chip here, as in the domain that
	// gpiochip_add_irqchip creates.
	return gpiochip_lock_as_irq((struct gpio_chip *)domain->host_private, (unsigned int)data->hwirq);
}

void gpiochip_irq_domain_deactivate(struct irq_domain *domain, struct irq_data *data)
{
	gpiochip_unlock_as_irq((struct gpio_chip *)domain->host_private, (unsigned int)data->hwirq);
}

// Wrappers put on a mutable controller: each keeps the line's interrupt
// bit in step with the controller's own operation.
static void gpiochip_irq_mask(struct irq_data *d)
{
	struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_irq_chip_data(d);

	// The controller is silenced before the line is marked as free to be driven. Unmasking goes
	// the other way round, so the bit is never clear while the interrupt is live.
	if (gc->irq.saved_irq_mask)
		gc->irq.saved_irq_mask(d);
	gpiochip_disable_irq(gc, (unsigned int)irqd_to_hwirq(d));
}

static void gpiochip_irq_unmask(struct irq_data *d)
{
	struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_irq_chip_data(d);

	// Marked live before the controller lets interrupts through, so that the line is already
	// protected from being driven.
	gpiochip_enable_irq(gc, (unsigned int)irqd_to_hwirq(d));
	if (gc->irq.saved_irq_unmask)
		gc->irq.saved_irq_unmask(d);
}

static void gpiochip_irq_enable(struct irq_data *d)
{
	struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_irq_chip_data(d);

	gpiochip_enable_irq(gc, (unsigned int)irqd_to_hwirq(d));
	if (gc->irq.saved_irq_enable)
		gc->irq.saved_irq_enable(d);
}

static void gpiochip_irq_disable(struct irq_data *d)
{
	struct gpio_chip *gc = (struct gpio_chip *)irq_data_get_irq_chip_data(d);

	if (gc->irq.saved_irq_disable)
		gc->irq.saved_irq_disable(d);
	gpiochip_disable_irq(gc, (unsigned int)irqd_to_hwirq(d));
}

static void gpiochip_set_irq_hooks(struct gpio_chip *gc)
{
	struct irq_chip *irqchip = gc->irq.irqchip;

	// An immutable controller may not be patched; its driver has to call gpiochip_enable_irq and
	// gpiochip_disable_irq itself.
	if (irqchip->flags & CHIPF_IMMUTABLE)
		return;
	chip_warn(gc, "not an immutable chip, please consider fixing it!\n");
	// Filled in only when both are missing, so that taking and giving back the resources come from
	// the same side.
	if (!irqchip->irq_request_resources && !irqchip->irq_release_resources) {
		irqchip->irq_request_resources = gpiochip_irq_reqres;
		irqchip->irq_release_resources = gpiochip_irq_relres;
	}
	if (WARN_ON(gc->irq.saved_irq_enable))
		return;
	// The controller already carries the wrappers from another chip. Wrapping again would save a
	// wrapper as the original, and it would then call itself without end.
	if (irqchip->irq_enable == gpiochip_irq_enable || irqchip->irq_mask == gpiochip_irq_mask) {
		chip_info(gc, "detected irqchip that is shared with multiple gpiochips: please fix the driver.\n");
		return;
	}
	// Wraps the operations that the controller really has: disable where present, otherwise mask,
	// and likewise enable or unmask below. The originals are kept for the wrappers to call.
	if (irqchip->irq_disable) {
		gc->irq.saved_irq_disable = irqchip->irq_disable;
		irqchip->irq_disable = gpiochip_irq_disable;
	} else {
		gc->irq.saved_irq_mask = irqchip->irq_mask;
		irqchip->irq_mask = gpiochip_irq_mask;
	}
	if (irqchip->irq_enable) {
		gc->irq.saved_irq_enable = irqchip->irq_enable;
		irqchip->irq_enable = gpiochip_irq_enable;
	} else {
		gc->irq.saved_irq_unmask = irqchip->irq_unmask;
		irqchip->irq_unmask = gpiochip_irq_unmask;
	}
}

int gpiochip_irq_map(struct irq_domain *d, unsigned int irq, unsigned long hwirq)
{
	struct gpio_chip *gc = (struct gpio_chip *)d->host_private;

	// Refusing here keeps reserved lines without a mapping, whoever asks the domain for one.
	if (!gpiochip_irqchip_irq_valid(gc, (unsigned int)hwirq))
		return -ENXIO;
	irq_set_chip_and_handler(irq, gc->irq.irqchip, gc->irq.flow_handler);
	// Every callback above recovers its gpio_chip from this pointer.
	irq_set_chip_data(irq, gc);
	if (gc->irq.nested_threaded)
		irq_set_status_flags(irq, IRQ_NESTED);
	irq_set_status_flags(irq, IRQ_NOPROBE);
	// The type is set after the controller and its data, because setting it calls into the
	// controller.
	if (gc->irq.trigger_default != IRQ_TYPE_NONE)
		irq_set_irq_type(irq, gc->irq.trigger_default);
	return 0;
}

void gpiochip_irq_unmap(struct irq_domain *d, unsigned int irq)
{
	struct gpio_chip *gc = (struct gpio_chip *)d->host_private;

	if (gc->irq.nested_threaded)
		irq_clear_status_flags(irq, IRQ_NESTED);
	irq_set_chip_and_handler(irq, nullptr, nullptr);
	irq_set_chip_data(irq, nullptr);
}

static const struct irq_domain_ops gpiochip_domain_ops = {
	.match = nullptr,
	.select = nullptr,
	.map = gpiochip_irq_map,
	.unmap = gpiochip_irq_unmap,
	.xlate = irq_domain_xlate_twocell,
};

static int gpiochip_to_irq(struct gpio_chip *gc, unsigned int offset)
{
	// Until the domain is in place the answer is to try again later, which is different from a
	// line that has no interrupt.
	if (!gc->irq.ready)
		return -EPROBE_DEFER;
	if (!gpiochip_irqchip_irq_valid(gc, offset))
		return -ENXIO;
	// Gives the existing mapping or makes a new one, so asking twice is harmless. A failure is 0,
	// which gpiod_to_irq turns into -ENXIO.
	return (int)irq_create_mapping(gc->irq.domain, offset);
}

static int gpiochip_irqchip_add_allocated_domain(struct gpio_chip *gc, struct irq_domain *domain,
						 bool allocated_externally)
{
	if (!domain)
		return -EINVAL;
	if (gc->to_irq)
		chip_warn(gc, "to_irq is redefined in %s and you shouldn't rely on it\n", __func__);
	gc->to_irq = gpiochip_to_irq;
	gc->irq.domain = domain;
	// A domain from outside belongs to its creator, so gpiochip_irqchip_remove leaves it alone.
	gc->irq.domain_external = allocated_externally;
	// The translation must see the domain before it sees ready.
	barrier();
	WRITE_ONCE(gc->irq.ready, true);
	return 0;
}

int gpiochip_irqchip_add_domain(struct gpio_chip *gc, struct irq_domain *domain)
{
	return gpiochip_irqchip_add_allocated_domain(gc, domain, true);
}

static int gpiochip_add_irqchip(struct gpio_chip *gc, struct lock_class_key *lock_key,
				struct lock_class_key *request_key)
{
	struct fwnode_handle *fwnode = __dev_fwnode(&gc->gpio_dev->dev);
	struct irq_domain *domain;
	int ret;

	// Runs before the interrupt controller is announced, and also for a chip that has no
	// controller.
	if (gc->irq.hw_init) {
		ret = gc->irq.hw_init(gc);
		if (ret)
			return ret;
	}
	if (!gc->irq.irqchip)
		return 0;
	// A chained handler runs in interrupt context, where a chip that sleeps on access could not be
	// read.
	if (gc->irq.chained_handler && gc->can_sleep) {
		chip_err(gc, "you cannot have chained interrupts on a chip that may sleep\n");
		return -EINVAL;
	}
	// The firmware description's trigger wins over the driver's default.
	if (fwnode && gc->irq.trigger_default != IRQ_TYPE_NONE) {
		pr_warn("%pfw: Ignoring %u default trigger\n", fwnode, gc->irq.trigger_default);
		gc->irq.trigger_default = IRQ_TYPE_NONE;
	}
	gc->irq.irq_lock_class = lock_key;
	gc->irq.irq_request_class = request_key;
	// The domain's private pointer is the chip, which the map callback and
	// gpiochip_irq_domain_activate rely on.
	domain = irq_domain_create_simple(fwnode, gc->ngpio, gc->irq.first_irq, &gpiochip_domain_ops, gc);
	if (!domain)
		return -EINVAL;
	if (IS_ERR(domain))
		return (int)PTR_ERR(domain);
	if (gc->irq.chained_handler) {
		for (unsigned int i = 0; i < gc->irq.parent_count; i++) {
			void *data;

			// Either one data pointer per parent, taken from an array, or one shared pointer for
			// all parents, with the chip itself as the default.
			if (gc->irq.data_per_parent)
				data = ((void **)gc->irq.chained_data)[i];
			else
				data = gc->irq.chained_data ? gc->irq.chained_data : gc;
			irq_set_chained_handler_and_data(gc->irq.parent_irqs[i], gc->irq.chained_handler, data);
		}
	}
	gpiochip_set_irq_hooks(gc);
	return gpiochip_irqchip_add_allocated_domain(gc, domain, false);
}

static void gpiochip_irqchip_remove(struct gpio_chip *gc)
{
	struct irq_chip *irqchip = gc->irq.irqchip;

	// The parents' handlers go first, so that no interrupt arrives through them while the mappings
	// are being disposed of.
	if (irqchip && gc->irq.chained_handler)
		for (unsigned int i = 0; i < gc->irq.parent_count; i++)
			irq_set_chained_handler_and_data(gc->irq.parent_irqs[i], nullptr, nullptr);
	if (!gc->irq.domain_external && gc->irq.domain) {
		// Mappings are disposed of before their domain is removed. Invalid lines are skipped, as
		// they could not have been mapped.
		for (unsigned int offset = 0; offset < gc->ngpio; offset++) {
			if (!gpiochip_irqchip_irq_valid(gc, offset))
				continue;
			irq_dispose_mapping(irq_find_mapping(gc->irq.domain, offset));
		}
		irq_domain_remove(gc->irq.domain);
	}
	if (irqchip && !(irqchip->flags & CHIPF_IMMUTABLE)) {
		// Cleared only if they are the library's own; a driver's operations stay in place.
		if (irqchip->irq_request_resources == gpiochip_irq_reqres) {
			irqchip->irq_request_resources = nullptr;
			irqchip->irq_release_resources = nullptr;
		}
		if (irqchip->irq_enable == gpiochip_irq_enable) {
			irqchip->irq_enable = gc->irq.saved_irq_enable;
			irqchip->irq_disable = gc->irq.saved_irq_disable;
		}
	}
	gc->irq.saved_irq_enable = nullptr;
	gc->irq.saved_irq_disable = nullptr;
	gc->irq.irqchip = nullptr;
	// The chip record may be registered again.
	gc->irq.domain = nullptr;
	gc->irq.ready = false;
	// Cleared only if it is the library's translation, so that a later registration starts without
	// it; a driver's own to_irq is kept.
	if (gc->to_irq == gpiochip_to_irq)
		gc->to_irq = nullptr;
	gpiochip_irqchip_free_valid_mask(gc);
}

/* ---- The debug listing ------------------------------------------------- */

struct gpiolib_seq_priv {
	// Whether a blank line is due before the next device: false for the first one in the listing,
	// true after that.
	bool newline;
};

static struct gpio_device *gpiolib_seq_get(loff_t index)
{
	struct gpio_device *gdev, *found = nullptr;
	unsigned long flags;
	loff_t i = 0;

	spin_lock_irqsave(&gpio_lock, flags);
	list_for_each_entry(gdev, &gpio_device_list, node) {
		// Counts from the head of the list on each call, as no lock is held between steps. The
		// device comes back with a reference, or null past the end.
		if (i++ == index) {
			found = gpio_device_get(gdev);
			break;
		}
	}
	spin_unlock_irqrestore(&gpio_lock, flags);
	return found;
}

static void *gpiolib_seq_start(struct seq_file *s, loff_t *pos)
{
	struct gpiolib_seq_priv *priv = (struct gpiolib_seq_priv *)kzalloc(sizeof(*priv), GFP_KERNEL);

	if (!priv)
		return ERR_PTR(-ENOMEM);
	// A read that resumes in the middle of the listing starts here again, so the position tells
	// whether a device was printed before.
	priv->newline = *pos != 0;
	s->private_ = priv;
	return gpiolib_seq_get(*pos);
}

static void *gpiolib_seq_next(struct seq_file *s, void *v, loff_t *pos)
{
	struct gpio_device *next;

	(*pos)++;
	// The next device is looked up before the reference on the current one is dropped.
	next = gpiolib_seq_get(*pos);
	gpio_device_put((struct gpio_device *)v);
	return next;
}

static void gpiolib_seq_stop(struct seq_file *s, void *v)
{
	if (v)
		gpio_device_put((struct gpio_device *)v);
	kfree(s->private_);
	s->private_ = nullptr;
}

static void gpiolib_dbg_show(struct seq_file *s, struct gpio_device *gdev, struct gpio_chip *gc)
{
	for (unsigned int i = 0; i < gdev->ngpio; i++) {
		struct gpio_desc *desc = &gdev->lines[i];
		int gpio = gdev->base + (int)i;

		// An unrequested line shows up only if it has a name.
		if (!test_bit(GPIOD_FL_REQUESTED, &desc->flags)) {
			if (desc->name)
				seq_printf(s, " gpio-%-3d (%-20.20s)\n", gpio, desc->name);
			continue;
		}
		gpiod_get_direction(desc);
		// The raw level from the chip, not the logical value; an error prints as a question mark.
		int value = gc->get ? gc->get(gc, i) : -EIO;

		seq_printf(s, " gpio-%-3d (%-20.20s|%-20.20s) %s %s %s%s\n", gpio, desc->name ? desc->name : "",
			   desc_label_or_q(desc), test_bit(GPIOD_FL_IS_OUTPUT, &desc->flags) ? "out" : "in ",
			   value >= 0 ? (value ? "hi" : "lo") : "?  ",
			   test_bit(GPIOD_FL_IRQ_LOCKED, &desc->flags) ? "IRQ " : "",
			   test_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags) ? "ACTIVE LOW" : "");
	}
}

static int gpiolib_seq_show(struct seq_file *s, void *v)
{
	struct gpiolib_seq_priv *priv = (struct gpiolib_seq_priv *)s->private_;
	struct gpio_device *gdev = (struct gpio_device *)v;
	const char *sep = priv->newline ? "\n" : "";
	// The read side is held to the end of the function, so gpiochip_remove waits until the chip's
	// fields and callbacks are no longer in use here.
	int idx = srcu_read_lock(&gdev->srcu);
	struct gpio_chip *gc = READ_ONCE(gdev->chip);

	priv->newline = true;
	if (!gc) {
		seq_printf(s, "%s%s: (dangling chip)", sep, dev_name(&gdev->dev));
		srcu_read_unlock(&gdev->srcu, idx);
		return 0;
	}
	seq_printf(s, "%s%s: GPIOs %d-%d", sep, dev_name(&gdev->dev), gdev->base, gdev->base + gdev->ngpio - 1);
	if (gc->parent)
		seq_printf(s, ", parent: %s/%s", gc->parent->bus ? gc->parent->bus->name : "no-bus",
			   dev_name(gc->parent));
	if (gc->label)
		seq_printf(s, ", %s", gc->label);
	if (gc->can_sleep)
		seq_printf(s, ", can sleep");
	seq_printf(s, ":\n");
	// A driver's own listing replaces the standard one; the heading line above is printed in both
	// cases.
	if (gc->debug_show)
		gc->debug_show(s, gc);
	else
		gpiolib_dbg_show(s, gdev, gc);
	srcu_read_unlock(&gdev->srcu, idx);
	return 0;
}

const struct seq_operations gpiolib_sops = {
	.start = gpiolib_seq_start,
	.stop = gpiolib_seq_stop,
	.next = gpiolib_seq_next,
	.show = gpiolib_seq_show,
};

static int debug_file_open(struct inode *inode, struct file *file) { return seq_open(file, &gpiolib_sops); }

static const struct file_operations debug_file_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = debug_file_open,
	.release = seq_release,
};

/* ---- Start-up ---------------------------------------------------------- */

// Calls fn on each listed device in number order, the list lock dropped
// around each call: the list is sorted by base, so the walk resumes after
// the last base handled. The last result.
static int gpio_devices_walk(int (*fn)(struct gpio_device *gdev))
{
	// Bases are not negative, so -1 lets the first device through. With bases 0, 32 and 64 the
	// marker moves from -1 to 0, 32 and 64, and then nothing larger is found. A device added
	// behind the marker during the walk is not visited.
	int next_base = -1, ret = 0;

	for (;;) {
		struct gpio_device *gdev, *found = nullptr;
		unsigned long flags;

		spin_lock_irqsave(&gpio_lock, flags);
		list_for_each_entry(gdev, &gpio_device_list, node) {
			if (gdev->base > next_base) {
				found = gpio_device_get(gdev);
				break;
			}
		}
		spin_unlock_irqrestore(&gpio_lock, flags);
		if (!found)
			return ret;
		next_base = found->base;
		// The reference keeps the device but not its chip, so a device whose chip has been removed
		// is passed over.
		if (READ_ONCE(found->chip)) {
			int r = fn(found);

			// A result of 1 means that there was nothing to do and leaves the result so far
			// unchanged.
			if (r != 1)
				ret = r;
		}
		gpio_device_put(found);
	}
}

// Publishes a device registered before the library was ready.
static int gpiochip_setup_early(struct gpio_device *gdev)
{
	int ret;

	// Already published by its own registration, which can happen once gpiolib_ready is set.
	if (gdev->dev.kobj.state_in_sysfs)
		return 1;
	ret = gpiochip_setup_device(gdev);
	if (ret)
		dev_err(&gdev->dev, "Failed to initialize gpio device (%d)\n", ret);
	// The failure is logged and not returned: the device stays registered, and its lines still
	// work for consumers in the kernel.
	return 0;
}

static void gpiochip_setup_devs(void) { gpio_devices_walk(gpiochip_setup_early); }

static int gpiochip_class_add_missing(struct gpio_device *gdev)
{
	// Skips devices that got their entry from their own registration after the class appeared.
	return gdev->class_dev ? 1 : gpiochip_class_add(gdev);
}

int gpiochip_class_add_all(void) { return gpio_devices_walk(gpiochip_class_add_missing); }

int gpio_core_start(void)
{
	int ret = bus_register(&gpio_bus_type);

	if (ret < 0) {
		pr_err("gpiolib: could not register GPIO bus type\n");
		return ret;
	}
	ret = driver_register(&gpio_stub_drv);
	if (ret < 0) {
		pr_err("gpiolib: could not register GPIO stub driver\n");
		// Each failure below unregisters what was set up before it, newest first.
		bus_unregister(&gpio_bus_type);
		return ret;
	}
	ret = alloc_chrdev_region(&gpio_devt, 0, GPIO_DEV_MAX, GPIOCHIP_NAME);
	if (ret < 0) {
		pr_err("gpiolib: failed to allocate char dev region\n");
		driver_unregister(&gpio_stub_drv);
		bus_unregister(&gpio_bus_type);
		return ret;
	}
	// Set before the walk, so that a chip registering during it publishes itself and is not
	// missed. The bus and the device numbers must exist by now, as publishing uses them.
	gpiolib_ready = true;
	gpiochip_setup_devs();
	return 0;
}
// Runs before the postcore and subsys stages, so the bus is ready when the sysfs class and the
// debug file are set up.
core_initcall(gpio_core_start);

int gpio_debugfs_start(void)
{
	// The result is not checked: without the listing the library works as before.
	debugfs_create_file("gpio", 0444, nullptr, nullptr, &debug_file_fops);
	return 0;
}
subsys_initcall(gpio_debugfs_start);
