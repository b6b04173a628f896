/*
 * /sys/class/gpio: every published chip as "gpiochip<base>", and lines
 * exported by number (through "export") or by their drivers, each a
 * directory whose files read and drive the line. Reading "value" can be
 * polled once an edge is selected: the line's interrupt notifies the file.
 *
 * One mutex orders exports, unexports and chip entries; each line entry
 * has its own for its attribute operations.
 */
#include "gpiolib.h"

#include <zelvo/bitops.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/kdev_t.h>
#include <zelvo/kernfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Gives user space files through which it can request, read and drive lines, and publishes one
// entry per chip. Writing a number to the class's export file requests the line and creates its
// directory, and unexport undoes both. A line's directory carries a gpio_line_entry as driver
// data, and the attribute callbacks hold that entry's mutex around their use of the line. The edge
// constants are both bits and indexes into edge_names, so both edges are 1 | 2 = 3. Removing a
// chip takes away its own entry first, which stops new exports, and then sweeps the lines that
// user space still has.
enum {
	GPIO_EDGE_NONE = 0,
	GPIO_EDGE_FALLING = 1,
	GPIO_EDGE_RISING = 2,
	GPIO_EDGE_BOTH = 3,
};

// The device data of a line's directory.
struct gpio_line_entry {
	struct gpio_desc *line;
	struct mutex lock;
	// Held while an edge is selected: the handler notifies it.
	struct kernfs_node *value_node;
	// Meaningful for free_irq only while an edge is selected; a failed edge_irq_request can leave
	// a negative number here.
	int irq;
	// Stays GPIO_EDGE_NONE unless both the interrupt and the value_node reference are held, so
	// testing this one field tells whether there is something to release.
	u8 edge_sel;
	// Fixed before the directory is created, because line_file_visible reads it while the files
	// are being made.
	bool dir_changeable;
};

// Also guards gdev->class_dev. gpiod_unexport takes an entry's own lock inside this one, so an
// attribute callback must not take this mutex while it holds data->lock.
static DEFINE_MUTEX(gpio_sysfs_lock);

static ssize_t export_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			    size_t len);
static ssize_t unexport_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			      size_t len);

static struct class_attr class_attr_export = {{"export", 0200}, nullptr, export_store};
static struct class_attr class_attr_unexport = {{"unexport", 0200}, nullptr, unexport_store};

static struct attribute *class_files[] = {
	&class_attr_export.attr,
	&class_attr_unexport.attr,
	nullptr,
};

static const struct attribute_group class_file_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = class_files,
	.bin_attrs = nullptr,
};

static const struct attribute_group *class_file_groups[] = {&class_file_group, nullptr};

static struct device_class gpio_class = {
	.name = "gpio",
	.class_groups = class_file_groups,
};


static bool line_flag(const struct gpio_desc *desc, unsigned int bit) { return test_bit(bit, &desc->flags); }

/* ---- Line attributes --------------------------------------------------- */

static ssize_t direction_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	bool out;

	mutex_lock(&data->lock);
	// Refreshes the flag from the chip. Where the chip cannot tell, for example with -ENOTSUPP,
	// the direction recorded last is shown instead of an error.
	gpiod_get_direction(data->line);
	out = line_flag(data->line, GPIOD_FL_IS_OUTPUT);
	mutex_unlock(&data->lock);
	return sysfs_emit(buf, "%s\n", out ? "out" : "in");
}

static ssize_t direction_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	ssize_t ret;

	mutex_lock(&data->lock);
	// sysfs_streq ignores a trailing newline, as echo writes one. The words high and low give
	// direction and level in one call, and the level is the raw one: after high, an active-low
	// line reads as value 0.
	if (sysfs_streq(buf, "high"))
		ret = gpiod_direction_output_raw(data->line, 1);
	else if (sysfs_streq(buf, "out") || sysfs_streq(buf, "low"))
		ret = gpiod_direction_output_raw(data->line, 0);
	else if (sysfs_streq(buf, "in"))
		ret = gpiod_direction_input(data->line);
	else
		ret = -EINVAL;
	mutex_unlock(&data->lock);
	return ret ? ret : (ssize_t)size;
}

static ssize_t value_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	ssize_t value;

	mutex_lock(&data->lock);
	// The logical value: an active-low line at physical 0 shows as 1. A negative result is an
	// error and is returned instead of being printed.
	value = gpiod_get_value_cansleep(data->line);
	mutex_unlock(&data->lock);
	if (value < 0)
		return value;
	return sysfs_emit(buf, "%zd\n", value);
}

static ssize_t value_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	long value;
	ssize_t ret;

	mutex_lock(&data->lock);
	// Writing to an input fails before the text is parsed. The test and the set share one hold of
	// the lock, or a write to the direction file could slip in between them.
	if (!line_flag(data->line, GPIOD_FL_IS_OUTPUT)) {
		ret = -EPERM;
	} else {
		// Base 0 lets a prefix pick the radix, so 0x10 parses as 16. A nonzero number of whatever
		// size drives the line as 1.
		ret = kstrtol(buf, 0, &value);
		if (!ret)
			gpiod_set_value_cansleep(data->line, value != 0);
	}
	mutex_unlock(&data->lock);
	return ret ? ret : (ssize_t)size;
}

// Wakes those polling the value file; the line itself is not read here. The node must outlive the
// handler, so edge_irq_request takes its reference before the interrupt, and edge_irq_release
// drops it after free_irq.
static irqreturn_t value_edge_irq(int irq, void *cookie)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)cookie;

	kernfs_notify(data->value_node);
	return IRQ_RET_HANDLED;
}

// The request of the selected edges' interrupt; the caller holds data->lock.
static int edge_irq_request(struct device *dev, u8 edge_sel)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	struct gpio_desc *desc = data->line;
	bool active_low = line_flag(desc, GPIOD_FL_ACTIVE_LOW);
	unsigned long irq_flags = IRQREQ_SHARED;
	int ret;

	// The steps are undone in reverse by the labels at the end: file reference, the chip's
	// interrupt lock, then the interrupt. The caller must have no edge selected, because irq and
	// value_node are overwritten here.
	data->irq = gpiod_to_irq(desc);
	if (data->irq < 0)
		return -EIO;
	data->value_node = kernfs_find_and_get_ns(dev->kobj.sd, "value", nullptr);
	if (!data->value_node)
		return -ENODEV;
	// The physical trigger follows the line's polarity.
	if (edge_sel & GPIO_EDGE_FALLING)
		irq_flags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
	// A separate test, not an else, so that both edges collect both triggers. On an active-low
	// line a logical rise from 0 to 1 is a physical fall, hence the swapped trigger.
	if (edge_sel & GPIO_EDGE_RISING)
		irq_flags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;

	{
		// The guard ends with this block, so the chip may be removed before the interrupt is
		// requested. The unwind below therefore takes a new guard and tests the chip again.
		struct gpio_chip_guard guard(desc);

		ret = guard.gc ? gpiochip_lock_as_irq(guard.gc, gpiod_hwnum(desc)) : -ENODEV;
	}
	if (ret)
		goto err_put;
	ret = request_any_context_irq((unsigned int)data->irq, value_edge_irq, irq_flags, "gpiolib", data);
	// Success can be a positive number telling the handler's context, so only negative results are
	// failures, and the function returns a plain 0 further down.
	if (ret < 0)
		goto err_unlock;
	data->edge_sel = edge_sel;
	return 0;

err_unlock:
	{
		struct gpio_chip_guard guard(desc);

		if (guard.gc)
			gpiochip_unlock_as_irq(guard.gc, gpiod_hwnum(desc));
	}
err_put:
	kernfs_put(data->value_node);
	data->value_node = nullptr;
	return ret;
}

// Undoes edge_irq_request; the caller holds data->lock.
static void edge_irq_release(struct gpio_line_entry *data)
{
	struct gpio_desc *desc = data->line;

	data->edge_sel = GPIO_EDGE_NONE;
	// Waits for a running handler to finish, so it has to come before the node the handler
	// notifies is given up.
	free_irq((unsigned int)data->irq, data);
	{
		struct gpio_chip_guard guard(desc);

		if (guard.gc)
			gpiochip_unlock_as_irq(guard.gc, gpiod_hwnum(desc));
	}
	kernfs_put(data->value_node);
	data->value_node = nullptr;
}

// Indexed by the GPIO_EDGE values, so the order must follow them; edge_store turns a written word
// into the value by its position here.
static const char *const edge_names[] = {"none", "falling", "rising", "both"};

static ssize_t edge_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	u8 edge_sel;

	mutex_lock(&data->lock);
	edge_sel = data->edge_sel;
	mutex_unlock(&data->lock);
	return sysfs_emit(buf, "%s\n", edge_names[edge_sel & 3]);
}

static ssize_t edge_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	int edge_sel = -1;
	ssize_t ret = 0;

	for (unsigned int i = 0; i < 4; i++)
		if (sysfs_streq(buf, edge_names[i]))
			edge_sel = (int)i;
	if (edge_sel < 0)
		return -EINVAL;

	mutex_lock(&data->lock);
	// Writing the edge already selected changes nothing. Otherwise the old interrupt goes before
	// the new one is requested, so a failed request leaves the line with no edge and the write
	// returns the error.
	if (edge_sel != data->edge_sel) {
		if (data->edge_sel != GPIO_EDGE_NONE)
			edge_irq_release(data);
		if (edge_sel != GPIO_EDGE_NONE)
			ret = edge_irq_request(dev, (u8)edge_sel);
	}
	mutex_unlock(&data->lock);
	return ret ? ret : (ssize_t)size;
}

static ssize_t active_low_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	int value;

	mutex_lock(&data->lock);
	value = line_flag(data->line, GPIOD_FL_ACTIVE_LOW);
	mutex_unlock(&data->lock);
	return sysfs_emit(buf, "%d\n", value);
}

static ssize_t active_low_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	struct gpio_desc *desc = data->line;
	long value;
	ssize_t ret;

	ret = kstrtol(buf, 0, &value);
	if (ret)
		return ret;
	mutex_lock(&data->lock);
	if (line_flag(desc, GPIOD_FL_ACTIVE_LOW) != (value != 0)) {
		assign_bit(GPIOD_FL_ACTIVE_LOW, &desc->flags, value != 0);
		// One selected edge is a physical edge of the other polarity now.
		if (data->edge_sel == GPIO_EDGE_FALLING || data->edge_sel == GPIO_EDGE_RISING) {
			// Copied because edge_irq_release resets the field. With falling selected and
			// active_low going from 0 to 1, the trigger moves from physical falling to physical
			// rising. A line set to both edges already has both triggers and keeps its interrupt.
			// If the new request fails, the polarity change stays and no edge is selected.
			u8 edge_sel = data->edge_sel;

			edge_irq_release(data);
			ret = edge_irq_request(dev, edge_sel);
		}
	}
	mutex_unlock(&data->lock);
	return ret ? ret : (ssize_t)size;
}

static struct device_attribute dev_attr_direction = __ATTR_RW(direction);
static struct device_attribute dev_attr_edge = __ATTR_RW(edge);
static struct device_attribute dev_attr_value = __ATTR(value, 0644 | SYSFS_MODE_PREALLOC, value_show, value_store);
static struct device_attribute dev_attr_active_low = __ATTR_RW(active_low);

static struct attribute *line_files[] = {
	&dev_attr_direction.attr,
	&dev_attr_edge.attr,
	&dev_attr_value.attr,
	&dev_attr_active_low.attr,
	nullptr,
};

// A mode of 0 leaves the file out. The direction file needs a changeable direction, and the edge
// file needs an interrupt and a line that is not fixed as an output; the other files keep their
// own mode.
static umode_t line_file_visible(struct kobject *kobj, struct attribute *attr, int index)
{
	struct device *dev = kobj_to_dev(kobj);
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	struct gpio_desc *desc = data->line;
	bool show_direction = data->dir_changeable;

	if (attr == &dev_attr_direction.attr) {
		if (!show_direction)
			return 0;
	} else if (attr == &dev_attr_edge.attr) {
		// More than a test: for a chip that uses gpiochip_to_irq this call also creates the
		// interrupt mapping.
		if (gpiod_to_irq(desc) < 0)
			return 0;
		if (!show_direction && line_flag(desc, GPIOD_FL_IS_OUTPUT))
			return 0;
	}
	return attr->mode;
}

static const struct attribute_group line_file_group = {
	.name = nullptr,
	.is_visible = line_file_visible,
	.is_bin_visible = nullptr,
	.attrs = line_files,
	.bin_attrs = nullptr,
};

static const struct attribute_group *line_file_groups[] = {&line_file_group, nullptr};

/* ---- Chip entries ------------------------------------------------------ */

static ssize_t base_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	// A chip entry's driver data is the gpio_chip itself, not a gpio_line_entry.
	// gpiochip_class_remove unregisters the entry before the chip is torn down.
	const struct gpio_chip *gc = (const struct gpio_chip *)dev_get_drvdata(dev);

	return sysfs_emit(buf, "%d\n", gc->base);
}

static ssize_t label_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct gpio_chip *gc = (const struct gpio_chip *)dev_get_drvdata(dev);

	return sysfs_emit(buf, "%s\n", gc->label ? gc->label : "");
}

static ssize_t ngpio_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	const struct gpio_chip *gc = (const struct gpio_chip *)dev_get_drvdata(dev);

	return sysfs_emit(buf, "%u\n", (unsigned int)gc->ngpio);
}

static struct device_attribute dev_attr_base = __ATTR(base, 0444, base_show, nullptr);
static struct device_attribute dev_attr_label = __ATTR(label, 0444, label_show, nullptr);
static struct device_attribute dev_attr_ngpio = __ATTR(ngpio, 0444, ngpio_show, nullptr);

static struct attribute *chip_files[] = {
	&dev_attr_base.attr,
	&dev_attr_label.attr,
	&dev_attr_ngpio.attr,
	nullptr,
};

static const struct attribute_group chip_file_group = {
	.name = nullptr,
	.is_visible = nullptr,
	.is_bin_visible = nullptr,
	.attrs = chip_files,
	.bin_attrs = nullptr,
};

static const struct attribute_group *chip_file_groups[] = {&chip_file_group, nullptr};

/* ---- Export and unexport ----------------------------------------------- */

static int entry_matches(struct device *dev, const void *desc)
{
	struct gpio_line_entry *data = (struct gpio_line_entry *)dev_get_drvdata(dev);

	return data && data->line == desc;
}

int __gpiod_export(struct gpio_desc *desc, bool direction_may_change, const char *name)
{
	struct gpio_line_entry *data;
	struct gpio_device *gdev;
	struct device *dev;
	unsigned long flags;
	bool busy;
	int ret;

	if (!class_is_registered(&gpio_class))
		return -ENOENT;
	if (!desc)
		return -EINVAL;
	gdev = desc->gpio_dev;

	mutex_lock(&gpio_sysfs_lock);
	struct gpio_chip_guard guard(desc);
	struct gpio_chip *gc = guard.gc;

	// class_dev is cleared under this same mutex, so once gpiochip_class_remove has done that no
	// further export of the chip's lines can begin.
	if (!gc || !gdev->class_dev) {
		ret = -ENODEV;
		goto out;
	}
	local_irq_save(flags);
	// The line must be requested first and can be exported once at a time; a second export gets
	// -EPERM.
	busy = !line_flag(desc, GPIOD_FL_REQUESTED) || line_flag(desc, GPIOD_FL_EXPORTED);
	local_irq_restore(flags);
	if (busy) {
		ret = -EPERM;
		goto out;
	}
	data = (struct gpio_line_entry *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data) {
		ret = -ENOMEM;
		goto out;
	}
	data->line = desc;
	mutex_init(&data->lock);
	// A chip that can go only one way overrules the caller, and the line then gets no direction
	// file.
	data->dir_changeable = gc->direction_input && gc->direction_output ? direction_may_change : false;

	if (!name && gc->line_names)
		name = gc->line_names[gpiod_hwnum(desc)];
	if (name)
		dev = device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, line_file_groups, "%s",
						name);
	else
		dev = device_create_with_groups(&gpio_class, &gdev->dev, MKDEV(0, 0), data, line_file_groups,
						"gpio%u", (unsigned int)desc_to_gpio(desc));
	if (IS_ERR(dev)) {
		kfree(data);
		ret = (int)PTR_ERR(dev);
		goto out;
	}
	// Set once the directory exists, since gpiod_unexport takes this bit to mean that there is a
	// device to look for.
	set_bit(GPIOD_FL_EXPORTED, &desc->flags);
	ret = 0;
out:
	mutex_unlock(&gpio_sysfs_lock);
	return ret;
}

int gpiod_export(struct gpio_desc *desc, bool direction_may_change)
{
	return __gpiod_export(desc, direction_may_change, nullptr);
}

int gpio_export_with_name(struct gpio_desc *desc, bool direction_may_change, const char *name)
{
	return __gpiod_export(desc, direction_may_change, name);
}

void gpiod_unexport(struct gpio_desc *desc)
{
	struct gpio_line_entry *data;
	struct device *dev;

	if (!desc) {
		pr_warn("%s: invalid GPIO\n", __func__);
		return;
	}
	mutex_lock(&gpio_sysfs_lock);
	if (!line_flag(desc, GPIOD_FL_EXPORTED)) {
		mutex_unlock(&gpio_sysfs_lock);
		return;
	}
	dev = class_find_device(&gpio_class, nullptr, desc, entry_matches);
	if (!dev) {
		mutex_unlock(&gpio_sysfs_lock);
		return;
	}
	data = (struct gpio_line_entry *)dev_get_drvdata(dev);
	clear_bit(GPIOD_FL_EXPORTED, &desc->flags);
	// Waits for attribute callbacks still running, and those take data->lock, so it must come
	// before that lock is taken or the two would wait for each other. The reference from
	// class_find_device keeps dev alive until put_device.
	device_unregister(dev);
	// The files are gone: no attribute operation runs any more.
	mutex_lock(&data->lock);
	if (data->edge_sel != GPIO_EDGE_NONE)
		edge_irq_release(data);
	mutex_unlock(&data->lock);
	mutex_unlock(&gpio_sysfs_lock);
	put_device(dev);
	kfree(data);
}

int gpiod_export_link(struct device *dev, const char *name, struct gpio_desc *desc)
{
	struct device *cdev;
	int ret;

	if (!desc) {
		pr_warn("%s: invalid GPIO\n", __func__);
		return -EINVAL;
	}
	cdev = class_find_device(&gpio_class, nullptr, desc, entry_matches);
	if (!cdev)
		return -ENODEV;
	ret = sysfs_create_link(&dev->kobj, &cdev->kobj, name);
	put_device(cdev);
	return ret;
}

/* ---- Class files -------------------------------------------------------- */

static ssize_t export_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			    size_t len)
{
	struct gpio_desc *desc;
	long gpio;
	int ret;

	ret = kstrtol(buf, 0, &gpio);
	if (ret)
		return ret;
	desc = gpio_to_desc((int)gpio);
	if (!desc || gpio != (int)gpio) {
		pr_warn("%s: invalid GPIO %ld\n", __func__, gpio);
		return -EINVAL;
	}
	{
		struct gpio_chip_guard guard(desc);

		if (!guard.gc || !gpiochip_line_is_valid(guard.gc, gpiod_hwnum(desc))) {
			pr_warn("%s: GPIO %ld masked\n", __func__, gpio);
			return -EINVAL;
		}
	}
	ret = gpiod_request(desc, "sysfs");
	// Deferral means nothing to a process writing a file, so it is reported as a missing device.
	if (ret)
		return ret == -EPROBE_DEFER ? -ENODEV : ret;
	ret = gpiod_set_transitory(desc, false);
	if (ret) {
		gpiod_put(desc);
		return ret;
	}
	ret = gpiod_export(desc, true);
	if (ret) {
		gpiod_put(desc);
		return ret;
	}
	// Marks the request as made through this file. unexport_store and gpiochip_class_remove
	// release lines by this bit, so a line that a driver exported stays with its driver.
	set_bit(GPIOD_FL_SYSFS_OWNED, &desc->flags);
	return (ssize_t)len;
}

static ssize_t unexport_store(const struct device_class *cls, const struct class_attr *attr, const char *buf,
			      size_t len)
{
	struct gpio_desc *desc;
	long gpio;
	int ret;

	ret = kstrtol(buf, 0, &gpio);
	if (ret)
		return ret;
	desc = gpio_to_desc((int)gpio);
	if (!desc || gpio != (int)gpio) {
		pr_warn("%s: invalid GPIO %ld\n", __func__, gpio);
		return -EINVAL;
	}
	// Only lines that "export" requested are released here.
	if (!test_and_clear_bit(GPIOD_FL_SYSFS_OWNED, &desc->flags))
		return -EINVAL;
	// The directory goes before the request, so that no file can still reach a line that has been
	// released.
	gpiod_unexport(desc);
	gpiod_put(desc);
	return (ssize_t)len;
}

/* ---- Chip entries' lifecycle ------------------------------------------- */

int gpiochip_class_add(struct gpio_device *gdev)
{
	struct gpio_chip *gc = gdev->chip;
	struct device *parent, *dev;

	// Success without an entry: chips registered before the class exists get theirs from
	// gpiochip_class_add_all.
	if (!class_is_registered(&gpio_class))
		return 0;
	parent = gc->parent ? gc->parent : &gdev->dev;
	dev = device_create_with_groups(&gpio_class, parent, MKDEV(0, 0), gc, chip_file_groups, GPIOCHIP_NAME "%d",
					gc->base);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	mutex_lock(&gpio_sysfs_lock);
	gdev->class_dev = dev;
	mutex_unlock(&gpio_sysfs_lock);
	return 0;
}

void gpiochip_class_remove(struct gpio_device *gdev)
{
	mutex_lock(&gpio_sysfs_lock);
	if (!gdev->class_dev) {
		mutex_unlock(&gpio_sysfs_lock);
		return;
	}
	// Unregistering and clearing class_dev come before the sweep, so no new export can appear
	// behind it. The mutex must be free again by then, because gpiod_unexport takes it.
	device_unregister(gdev->class_dev);
	gdev->class_dev = nullptr;
	mutex_unlock(&gpio_sysfs_lock);

	// Lines that user space exported go with the chip; drivers unexport theirs.
	for (unsigned int i = 0; i < gdev->ngpio; i++) {
		struct gpio_desc *desc = &gdev->lines[i];

		if (test_and_clear_bit(GPIOD_FL_SYSFS_OWNED, &desc->flags)) {
			gpiod_unexport(desc);
			gpiod_put(desc);
		}
	}
}

int gpio_sysfs_start(void)
{
	int ret = class_register(&gpio_class);

	if (ret < 0)
		return ret;
	return gpiochip_class_add_all();
}
// Runs after the core_initcall stage, so gpio_core_start has already published the early chips;
// they passed gpiochip_class_add without a class and get their entries now.
postcore_initcall(gpio_sysfs_start);
