// LED class devices: every registered LED is /sys/class/leds/<name> with
// "brightness", "max_brightness" and "trigger", under a name composed from
// its firmware node (label, or colour and function) and made unique.
// Registration applies the node's settings and attaches the default
// trigger; consumers find LEDs they do not own through a board's lookup
// table or a device-tree reference.
#include <zelvo/leds.h>
#include <zelvo/bug.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/kernfs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/module_ref.h>
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// clang-format off
const char *const led_colors[LED_COLOR_ID_MAX] = {
	"white", "red", "green", "blue", "amber", "violet", "yellow", "ir",
	"multicolor", "rgb", "purple", "orange", "pink", "cyan", "lime",
};
// clang-format on
EXPORT_SYMBOL_GPL(led_colors);

// Registration appends an LED and unregistration removes it, both with leds_list_lock held for
// writing. The two are exported, so code that walks the list elsewhere needs the same lock.
LIST_HEAD(leds_list);
EXPORT_SYMBOL_GPL(leds_list);
DECLARE_RWSEM(leds_list_lock);
EXPORT_SYMBOL_GPL(leds_list_lock);

static LIST_HEAD(led_lookup_list);
// Guards led_lookup_list. Entries are linked in place and not copied, so an entry must stay valid
// until led_remove_lookup has taken it off.
static DEFINE_MUTEX(led_lookup_lock);

// The pointer is the one led_classdev_register_ext passes when it creates the class device, so
// this holds for devices of leds_class.
static struct led_classdev *led_of(struct device *dev) { return (struct led_classdev *)dev_get_drvdata(dev); }

static ssize_t brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *led_cdev = led_of(dev);
	u32 brightness;

	mutex_lock(&led_cdev->led_access);
	// The refresh and the read share one hold of led_access, so the value shown belongs to this
	// refresh and not to a write in between.
	led_update_brightness(led_cdev);
	brightness = led_cdev->brightness;
	mutex_unlock(&led_cdev->led_access);
	return sprintf(buf, "%u\n", brightness);
}

static ssize_t brightness_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct led_classdev *led_cdev = led_of(dev);
	unsigned long state;
	ssize_t ret;

	mutex_lock(&led_cdev->led_access);
	// Set while the LED is withheld from user space; it is tested under led_access. Reading the
	// brightness still works.
	if (led_cdev->flags & LEDF_SYSFS_DISABLED) {
		ret = -EBUSY;
		goto unlock;
	}
	ret = kstrtoul(buf, 10, &state);
	if (ret)
		goto unlock;
	// Off means off: the trigger goes first, or it would light the LED again.
	if (state == 0)
		led_trigger_remove(led_cdev);
	led_set_brightness(led_cdev, (u32)state);
	// The change may have been left to the work item. Waiting for it means the write to the file
	// returns after the LED has been set.
	flush_work(&led_cdev->work);
	ret = (ssize_t)size;
unlock:
	mutex_unlock(&led_cdev->led_access);
	return ret;
}
static struct device_attribute dev_attr_brightness = __ATTR_RW(brightness);

static ssize_t max_brightness_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *led_cdev = led_of(dev);
	u32 max;

	mutex_lock(&led_cdev->led_access);
	max = led_cdev->max_brightness;
	mutex_unlock(&led_cdev->led_access);
	return sprintf(buf, "%u\n", max);
}
static struct device_attribute dev_attr_max_brightness = __ATTR_RO(max_brightness);

// The list of triggers may exceed a page: a raw-byte file.
static struct bin_attribute bin_attr_trigger = {
	.attr = {"trigger", 0644},
	.size = 0,
	.read = led_trigger_read,
	.write = led_trigger_write,
};

static struct attribute *leds_class_files[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
static struct bin_attribute *leds_class_bin_files[] = {&bin_attr_trigger, nullptr};
static const struct attribute_group leds_class_group = {
	.attrs = leds_class_files,
	.bin_attrs = leds_class_bin_files,
};
static const struct attribute_group *leds_class_groups[] = {&leds_class_group, nullptr};

// The files come with the class device itself, so their handlers can run before registration has
// finished. That is why the locks are set up before the device is created.
static struct device_class leds_class = {.name = "leds", .dev_groups = leds_class_groups};

static ssize_t brightness_hw_changed_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *led_cdev = led_of(dev);

	// A value of -1 means that the hardware has not reported a change since registration.
	if (led_cdev->hw_changed_value == -1)
		return -ENODATA;
	return sprintf(buf, "%u\n", (u32)led_cdev->hw_changed_value);
}
static struct device_attribute dev_attr_brightness_hw_changed = __ATTR_RO(brightness_hw_changed);

void led_classdev_notify_brightness_hw_changed(struct led_classdev *led_cdev, u32 brightness)
{
	// The node exists just for LEDs registered with LEDF_BRIGHTNESS_HW_CHANGED; for others there
	// is no file to notify.
	if (WARN_ON(!led_cdev->hw_changed_node))
		return;
	// Stored before the notification, so a poller that wakes up reads the new value.
	led_cdev->hw_changed_value = (s32)brightness;
	kernfs_notify(led_cdev->hw_changed_node);
}
EXPORT_SYMBOL_GPL(led_classdev_notify_brightness_hw_changed);

// Darkens the LED for the time of the suspend; led_classdev_resume then restores what the
// brightness field holds. The flush makes sure the change has been carried out before the device
// may lose power.
void led_classdev_suspend(struct led_classdev *led_cdev)
{
	led_cdev->flags |= LEDF_SUSPENDED;
	led_set_brightness_nopm(led_cdev, 0);
	flush_work(&led_cdev->work);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(struct led_classdev *led_cdev)
{
	led_set_brightness_nopm(led_cdev, led_cdev->brightness);
	if (led_cdev->resume_flash)
		led_cdev->resume_flash(led_cdev);
	// The suspended flag goes last, after the brightness and the flash settings are back.
	led_cdev->flags &= ~LEDF_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

// What the node says about the name: a label, or a colour and a function
// with its enumerator. A property that cannot be read counts as absent.
struct led_name_props {
	const char *label;
	const char *function;
	u32 color;
	u32 func_enum;
	// Set only after the range check, so a colour marked present can index led_colors.
	bool color_present;
	bool func_enum_present;
};

static void led_parse_fwnode_props(struct device *dev, struct fwnode_handle *fwnode, struct led_name_props *props)
{
	int ret;

	// A label settles the matter: colour and function are not looked at, not even when the label
	// cannot be read. The name then comes from the fallback label or the node's name.
	if (fwnode_property_present(fwnode, "label")) {
		ret = fwnode_property_read_string(fwnode, "label", &props->label);
		if (ret) {
			props->label = nullptr;
			dev_err(dev, "Error parsing 'label' property (%d)\n", ret);
		}
		return;
	}
	if (fwnode_property_present(fwnode, "color")) {
		ret = fwnode_property_read_u32(fwnode, "color", &props->color);
		if (ret)
			dev_err(dev, "Error parsing 'color' property (%d)\n", ret);
		else if (props->color >= LED_COLOR_ID_MAX)
			dev_err(dev, "LED color identifier out of range\n");
		else
			props->color_present = true;
	}
	// The enumerator is a suffix of the function, so without a function property it is not read.
	if (!fwnode_property_present(fwnode, "function"))
		return;
	ret = fwnode_property_read_string(fwnode, "function", &props->function);
	if (ret) {
		props->function = nullptr;
		dev_err(dev, "Error parsing 'function' property (%d)\n", ret);
	}
	if (!fwnode_property_present(fwnode, "function-enumerator"))
		return;
	ret = fwnode_property_read_u32(fwnode, "function-enumerator", &props->func_enum);
	if (ret)
		dev_err(dev, "Error parsing 'function-enumerator' property (%d)\n", ret);
	else
		props->func_enum_present = true;
}

// Tries the sources in a fixed order: label, then colour and function, then the fallback label,
// then the name of a device-tree node. With none of them the result is -EINVAL. The buffer must
// hold LED_MAX_NAME_SIZE bytes.
int led_compose_name(struct device *dev, struct led_naming_data *init_data, char *led_classdev_name)
{
	struct fwnode_handle *fwnode = init_data->fw_node;
	const char *devicename = init_data->device_part;
	struct led_name_props props = {};

	if (!led_classdev_name)
		return -EINVAL;
	if (fwnode)
		led_parse_fwnode_props(dev, fwnode, &props);

	if (props.label) {
		// A label gets the device part in front whenever there is one; colour and function get it
		// only when device_part_required is set.
		if (devicename)
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, props.label);
		else
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", props.label);
	} else if (props.function || props.color_present) {
		char tmp[LED_MAX_NAME_SIZE];
		const char *color = props.color_present ? led_colors[props.color] : "";
		const char *function = props.function ? props.function : "";

		// Green, "status" and enumerator 2 give "green:status-2", and with a required device part
		// "board" the result is "board:green:status-2". A missing colour leaves its colon in
		// place, as in ":status", so the sections keep their positions.
		if (props.func_enum_present)
			snprintf(tmp, sizeof(tmp), "%s:%s-%d", color, function, (int)props.func_enum);
		else
			snprintf(tmp, sizeof(tmp), "%s:%s", color, function);
		if (init_data->device_part_required)
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, tmp);
		else
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", tmp);
	} else if (init_data->fallback_label) {
		// A fallback label is not accepted by itself, because it has to follow a device part.
		if (!devicename) {
			dev_err(dev, "Legacy LED naming requires devicename segment\n");
			return -EINVAL;
		}
		snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, init_data->fallback_label);
	} else if (is_of_node(fwnode)) {
		snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", to_of_node(fwnode)->name);
	} else {
		return -EINVAL;
	}
	return 0;
}
EXPORT_SYMBOL_GPL(led_compose_name);

static int leds_name_matches(struct device *dev, const void *name)
{
	return !strcmp(dev_name(dev), (const char *)name);
}

static bool led_name_taken(const char *name)
{
	struct device *dev = class_find_device(&leds_class, nullptr, name, leds_name_matches);

	if (!dev)
		return false;
	// The search returns the device with a reference held; just its existence matters here, so the
	// reference is dropped at once.
	put_device(dev);
	return true;
}

// The proposed name, or "<name>_<n>" with the first n that is free.
static int led_unique_name(const char *init_name, char *name, size_t len)
{
	unsigned int i = 0;
	int ret = 0;

	strscpy(name, init_name, len);
	while (led_name_taken(name)) {
		// Each try starts from init_name, so suffixes do not pile up. If "green:status" and
		// "green:status_1" are taken, the name becomes "green:status_2" and the function returns
		// 2.
		ret = snprintf(name, len, "%s_%u", init_name, ++i);
		// A cut-off suffix would make the tries look alike, so a name that no longer fits ends the
		// search.
		if (ret >= (int)len)
			return -ENOMEM;
	}
	// 0 means the proposed name was free; the caller takes a positive number as a rename.
	return (int)i;
}

// The brightness_hw_changed file, and its node for pollers.
static int led_hw_changed_file_add(struct led_classdev *led_cdev)
{
	struct device *dev = led_cdev->dev;
	int ret = device_create_file(dev, &dev_attr_brightness_hw_changed);

	if (ret) {
		dev_err(dev, "Error creating brightness_hw_changed\n");
		return ret;
	}
	// The node is looked up once and its reference kept, which lets a notification go straight to
	// the file. If the lookup fails, the file is removed again so that nothing is left half made.
	led_cdev->hw_changed_node = kernfs_find_and_get_ns(dev->kobj.sd, "brightness_hw_changed", nullptr);
	if (!led_cdev->hw_changed_node) {
		dev_err(dev, "Error getting brightness_hw_changed kn\n");
		device_remove_file(dev, &dev_attr_brightness_hw_changed);
		return -ENXIO;
	}
	return 0;
}

static void led_hw_changed_file_remove(struct led_classdev *led_cdev)
{
	kernfs_put(led_cdev->hw_changed_node);
	// Cleared before the file goes, so a late notification runs into the WARN_ON and not into a
	// released node.
	led_cdev->hw_changed_node = nullptr;
	device_remove_file(led_cdev->dev, &dev_attr_brightness_hw_changed);
}

// Picks the name, applies the node's settings, creates the class device and then starts the LED
// core and trigger. Without init_data the driver's own name is proposed. The structure must stay
// valid until led_classdev_unregister, since the device and the list point to it.
int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev, struct led_naming_data *init_data)
{
	char composed_name[LED_MAX_NAME_SIZE];
	char final_name[LED_MAX_NAME_SIZE];
	const char *proposed_name = composed_name;
	int ret;

	if (init_data) {
		if (init_data->device_part_required && !init_data->device_part) {
			dev_err(parent, "Mandatory device name is missing\n");
			return -EINVAL;
		}
		ret = led_compose_name(parent, init_data, composed_name);
		if (ret < 0)
			return ret;
		if (init_data->fw_node) {
			struct fwnode_handle *fwnode = init_data->fw_node;

			// These properties are optional, so the results of the reads are ignored. A value that
			// is found replaces the one the driver set.
			fwnode_property_read_string(fwnode, "zelvo,default-trigger", &led_cdev->default_trigger);
			if (fwnode_property_present(fwnode, "retain-state-shutdown"))
				led_cdev->flags |= LEDF_RETAIN_AT_SHUTDOWN;
			fwnode_property_read_u32(fwnode, "max-brightness", &led_cdev->max_brightness);
			if (fwnode_property_present(fwnode, "color"))
				fwnode_property_read_u32(fwnode, "color", &led_cdev->color);
		}
	} else {
		proposed_name = led_cdev->name;
	}
	if (!proposed_name)
		return -EINVAL;

	ret = led_unique_name(proposed_name, final_name, sizeof(final_name));
	if (ret < 0)
		return ret;
	// A bad colour number is only reported. Registration goes on, because the name composed above
	// did not use it.
	if (led_cdev->color >= LED_COLOR_ID_MAX)
		dev_warn(parent, "LED %s color identifier out of range\n", final_name);

	mutex_init(&led_cdev->led_access);
	// The trigger file is readable as soon as the device exists.
	init_rwsem(&led_cdev->trigger_lock);
	// Held until the trigger is attached, so brightness reads and writes that arrive as soon as
	// the files appear wait for the setup to finish.
	mutex_lock(&led_cdev->led_access);
	led_cdev->dev = device_create_with_groups(&leds_class, parent, 0, led_cdev, led_cdev->groups, "%s", final_name);
	// led_cdev->dev keeps the error pointer; led_classdev_unregister recognises it and does
	// nothing.
	if (IS_ERR(led_cdev->dev)) {
		mutex_unlock(&led_cdev->led_access);
		return (int)PTR_ERR(led_cdev->dev);
	}
	// of_led_get finds an LED by this node.
	if (init_data && init_data->fw_node)
		device_set_node(led_cdev->dev, init_data->fw_node);
	// ret still holds the suffix number from led_unique_name, so nothing may overwrite it before
	// this test.
	if (ret)
		dev_warn(parent, "Led %s renamed to %s due to name collision\n", proposed_name, final_name);

	if (led_cdev->flags & LEDF_BRIGHTNESS_HW_CHANGED) {
		ret = led_hw_changed_file_add(led_cdev);
		if (ret) {
			// Undoes the creation. Clearing dev turns a later unregistration into a no-op.
			device_unregister(led_cdev->dev);
			led_cdev->dev = nullptr;
			mutex_unlock(&led_cdev->led_access);
			return ret;
		}
	}

	led_cdev->work_flags = 0;
	led_cdev->hw_changed_value = -1;
	down_write(&leds_list_lock);
	list_add_tail(&led_cdev->leds_link, &leds_list);
	up_write(&leds_list_lock);

	// Neither the driver nor the node gave a limit. The default is filled in before the core and
	// the trigger start to use the LED.
	if (!led_cdev->max_brightness)
		led_cdev->max_brightness = 255;
	led_update_brightness(led_cdev);
	led_init_core(led_cdev);
	// Comes last because a trigger may drive the LED at once, which needs the core initialised.
	led_trigger_set_default(led_cdev);
	mutex_unlock(&led_cdev->led_access);
	return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register_ext);

// Takes things down in the order that keeps them quiet: the trigger first, then blinking, then the
// light itself, then pending work, and the device and list entry at the end. A trigger left
// attached could light the LED again after it was switched off.
void led_classdev_unregister(struct led_classdev *led_cdev)
{
	if (IS_ERR_OR_NULL(led_cdev->dev))
		return;

	down_write(&led_cdev->trigger_lock);
	if (led_cdev->trigger)
		led_trigger_set(led_cdev, nullptr);
	up_write(&led_cdev->trigger_lock);

	led_cdev->flags |= LEDF_UNREGISTERING;
	led_stop_software_blink(led_cdev);
	// LEDs marked to retain their state keep their last brightness.
	if (!(led_cdev->flags & LEDF_RETAIN_AT_SHUTDOWN))
		led_set_brightness(led_cdev, 0);
	// The LED's last change must be finished before the driver's structure may go away.
	flush_work(&led_cdev->work);

	if (led_cdev->flags & LEDF_BRIGHTNESS_HW_CHANGED)
		led_hw_changed_file_remove(led_cdev);

	device_unregister(led_cdev->dev);
	down_write(&leds_list_lock);
	list_del(&led_cdev->leds_link);
	up_write(&leds_list_lock);
	// A second unregistration (the driver's, then its managed record's) does nothing.
	led_cdev->dev = nullptr;
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

static void devm_led_classdev_release(struct device *dev, void *res)
{
	led_classdev_unregister(*(struct led_classdev **)res);
}

int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_naming_data *init_data)
{
	struct led_classdev **dr;
	int rc;

	// The record is allocated first: if that fails, no LED has been registered that would have to
	// be withdrawn.
	dr = (struct led_classdev **)devres_alloc(devm_led_classdev_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	rc = led_classdev_register_ext(parent, led_cdev, init_data);
	if (rc) {
		devres_free(dr);
		return rc;
	}
	*dr = led_cdev;
	devres_add(parent, dr);
	return 0;
}
EXPORT_SYMBOL_GPL(devm_led_classdev_register_ext);

static int devm_led_record_match(struct device *dev, void *res, void *data)
{
	struct led_classdev **p = (struct led_classdev **)res;

	if (WARN_ON(!p || !*p))
		return 0;
	// Records are told apart by the LED they point to, since one parent may have registered
	// several.
	return *p == data;
}

void devm_led_classdev_unregister(struct device *dev, struct led_classdev *led_cdev)
{
	// Runs the release function and drops the record, so the LED is not unregistered again when
	// the driver detaches. The warning shows that no record for this LED was found.
	WARN_ON(devres_release(dev, devm_led_classdev_release, devm_led_record_match, led_cdev));
}
EXPORT_SYMBOL_GPL(devm_led_classdev_unregister);

void led_add_lookup(struct led_lookup_entry *led_lookup)
{
	mutex_lock(&led_lookup_lock);
	list_add_tail(&led_lookup->link, &led_lookup_list);
	mutex_unlock(&led_lookup_lock);
}
EXPORT_SYMBOL_GPL(led_add_lookup);

void led_remove_lookup(struct led_lookup_entry *led_lookup)
{
	mutex_lock(&led_lookup_lock);
	list_del(&led_lookup->link);
	mutex_unlock(&led_lookup_lock);
}
EXPORT_SYMBOL_GPL(led_remove_lookup);

// The module of the driver that owns the LED's parent, or null.
static struct module *led_owner(struct device *led_dev)
{
	struct device *parent = led_dev->parent;

	return parent && parent->driver ? parent->driver->owner : nullptr;
}

// What both lookups end with: the LED found, or why not.
static struct led_classdev *led_pin_found(struct device *led_dev)
{
	// No such LED yet: its driver may still be on the way, so the consumer is told to try again
	// later.
	if (!led_dev)
		return (struct led_classdev *)ERR_PTR(-EPROBE_DEFER);
	// A found LED is held in two ways, by the device reference from the search and by its driver's
	// module. led_put gives both back; when the module is going away, the reference is returned
	// here.
	if (!try_module_get(led_owner(led_dev))) {
		put_device(led_dev);
		return (struct led_classdev *)ERR_PTR(-ENODEV);
	}
	return led_of(led_dev);
}

// Resolves a consumer's connection in two steps: the lookup table gives the LED's name, then the
// class is searched for it. No table entry is -ENOENT; an entry whose LED has not registered is
// -EPROBE_DEFER.
struct led_classdev *led_get(struct device *dev, char *con_id)
{
	struct led_lookup_entry *lookup;
	const char *provider = nullptr;
	struct device *led_dev;

	mutex_lock(&led_lookup_lock);
	list_for_each_entry(lookup, &led_lookup_list, link) {
		if (!strcmp(lookup->device_name, dev_name(dev)) && !strcmp(lookup->connection_name, con_id)) {
			// Copied because the entry may be removed as soon as the lock is dropped, while the
			// name is still needed for the search.
			provider = kstrdup_const(lookup->provider_name, GFP_KERNEL);
			break;
		}
	}
	mutex_unlock(&led_lookup_lock);
	if (!provider)
		return (struct led_classdev *)ERR_PTR(-ENOENT);

	led_dev = class_find_device(&leds_class, nullptr, provider, leds_name_matches);
	kfree_const(provider);
	return led_pin_found(led_dev);
}
EXPORT_SYMBOL_GPL(led_get);

void led_put(struct led_classdev *led_cdev)
{
	// Unregistered meanwhile: the class device is gone from the LED.
	if (IS_ERR_OR_NULL(led_cdev->dev))
		return;
	// The module is found through the device, so it has to be released before the device
	// reference.
	module_put(led_owner(led_cdev->dev));
	put_device(led_cdev->dev);
}
EXPORT_SYMBOL_GPL(led_put);

static void devm_led_release(struct device *dev, void *res) { led_put(*(struct led_classdev **)res); }

// Ties a found LED to the consumer device: released when its driver detaches.
static struct led_classdev *devm_led_hold(struct device *dev, struct led_classdev *led)
{
	struct led_classdev **dr;

	// An error pointer goes straight back without a record, which is why callers can pass in a
	// lookup's result unchecked.
	if (IS_ERR(led))
		return led;
	dr = (struct led_classdev **)devres_alloc(devm_led_release, sizeof(*dr), GFP_KERNEL);
	if (!dr) {
		// Without a record nothing would release the LED later, so it is given back now.
		led_put(led);
		return (struct led_classdev *)ERR_PTR(-ENOMEM);
	}
	*dr = led;
	devres_add(dev, dr);
	return led;
}

struct led_classdev *devm_led_get(struct device *dev, char *con_id) { return devm_led_hold(dev, led_get(dev, con_id)); }
EXPORT_SYMBOL_GPL(devm_led_get);

// index selects an entry of the node's "leds" references. A missing entry is -ENOENT, whereas a
// valid reference to an LED that has not registered yet is -EPROBE_DEFER.
struct led_classdev *of_led_get(struct device_node *np, int index)
{
	struct device_node *led_node;
	struct device *led_dev;

	led_node = of_parse_phandle(np, "leds", index);
	if (!led_node)
		return (struct led_classdev *)ERR_PTR(-ENOENT);
	led_dev = class_find_device(&leds_class, nullptr, led_node, device_match_of_node);
	// The node was needed for the comparison alone; the LED is held through its device from here
	// on.
	of_node_put(led_node);
	return led_pin_found(led_dev);
}
EXPORT_SYMBOL_GPL(of_led_get);

struct led_classdev *devm_of_led_get(struct device *dev, int index)
{
	if (!dev)
		return (struct led_classdev *)ERR_PTR(-EINVAL);
	return devm_led_hold(dev, of_led_get(dev->of_node, index));
}
EXPORT_SYMBOL_GPL(devm_of_led_get);

struct led_classdev *devm_of_led_get_optional(struct device *dev, int index)
{
	struct led_classdev *led = devm_of_led_get(dev, index);

	// Only a missing reference counts as "no LED" and becomes null. A deferral and other errors
	// still reach the caller, which must test for both null and an error pointer.
	if (PTR_ERR(led) == -ENOENT)
		return nullptr;
	return led;
}
EXPORT_SYMBOL_GPL(devm_of_led_get_optional);

enum led_default_state led_init_default_state_get(struct fwnode_handle *fwnode)
{
	const char *state;

	// A missing or unreadable property means off, and so does a value other than "on" or "keep".
	if (fwnode_property_read_string(fwnode, "default-state", &state))
		return LEDS_DEFSTATE_OFF;
	if (!strcmp(state, "on"))
		return LEDS_DEFSTATE_ON;
	if (!strcmp(state, "keep"))
		return LEDS_DEFSTATE_KEEP;
	return LEDS_DEFSTATE_OFF;
}
EXPORT_SYMBOL_GPL(led_init_default_state_get);

// LEDs register from the device level on.
int leds_init(void) { return class_register(&leds_class); }
subsys_initcall(leds_init);
