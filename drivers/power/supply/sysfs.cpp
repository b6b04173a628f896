// The power-supply class's vocabulary: the 76 properties with their names
// and value texts, their sysfs files, and the uevent variables of a supply.
#include "internal.h"

#include <zelvo/ctype.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/gfp.h>
#include <zelvo/kobject.h>
#include <zelvo/kstrtox.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/sysfs.h>

// Maps a supply's property numbers to sysfs files and uevent variables, with power_supply_props as
// the one table behind both. A row's index is also the property's enum value, its slot in
// power_supply_attrs and the attrno handed to the visibility callback. Reads go through
// power_supply_show_property to the driver and out through the text tables, and writes come back
// through power_supply_store_property. power_supply_uevent calls the same show function on a
// scratch page, so events and files carry the same text. power_supply_init_attrs has to run before
// the attribute group is registered, because it fills in the names and callbacks.
#define PSY_ATTR_NAME_LEN 32

// In these tables the position of a text is the value the driver reports, so the order must follow
// the matching enum.
static const char *const POWER_SUPPLY_TYPE_TEXT[] = {
	"Unknown", "Battery", "UPS",	"Mains",      "USB",	 "USB_DCP",  "USB_CDP",
	"USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless",
};
// Indexed directly by power_supply_show_usb_type. The USB_TYPE row has no text table, because its
// file lists several types on one line and not a single value.
static const char *const POWER_SUPPLY_USB_TYPE_TEXT[] = {
	"Unknown", "SDP", "DCP", "CDP", "ACA", "C", "PD", "PD_DRP", "PD_PPS", "BrickID",
};
static const char *const POWER_SUPPLY_STATUS_TEXT[] = {
	"Unknown", "Charging", "Discharging", "Not charging", "Full",
};
static const char *const POWER_SUPPLY_CHARGE_TYPE_TEXT[] = {
	"Unknown", "N/A", "Trickle", "Fast", "Standard", "Adaptive", "Custom", "Long Life", "Bypass",
};
static const char *const POWER_SUPPLY_HEALTH_TEXT[] = {
	"Unknown",
	"Good",
	"Overheat",
	"Dead",
	"Over voltage",
	"Unspecified failure",
	"Cold",
	"Watchdog timer expire",
	"Safety timer expire",
	"Over current",
	"Calibration required",
	"Warm",
	"Cool",
	"Hot",
	"No battery",
};
static const char *const POWER_SUPPLY_TECHNOLOGY_TEXT[] = {
	"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn",
};
static const char *const POWER_SUPPLY_CAPACITY_LEVEL_TEXT[] = {
	"Unknown", "Critical", "Low", "Normal", "High", "Full",
};
static const char *const POWER_SUPPLY_SCOPE_TEXT[] = {"Unknown", "System", "Device"};
// The index serves twice: it is the current behaviour's number and the bit number in an
// available_behaviours mask.
static const char *const POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT[] = {"auto", "inhibit-charge", "force-discharge"};

// One property's vocabulary. For a plain number or string text_values is null and text_values_len
// is 0; test the length before using the pointer.
struct power_supply_prop_text {
	const char *name;
	const char *const *text_values;
	int text_values_len;
};

// The macro argument becomes the text, so a property's name is spelled exactly like the end of its
// enum constant.
#define PSY_NUM(name)                                                                                                  \
	{                                                                                                              \
#name, nullptr, 0                                                                                      \
	}
#define PSY_ENUM(name, texts)                                                                                          \
	{                                                                                                              \
#name, texts, (int)ARRAY_SIZE(texts)                                                                   \
	}

// Rows stand in enum order, because the table is indexed by property number. The assertion below
// checks the number of rows but not their order: two swapped rows would still compile and give
// both properties the wrong name.
static constexpr struct power_supply_prop_text power_supply_props[] = {
	PSY_ENUM(STATUS, POWER_SUPPLY_STATUS_TEXT),
	PSY_ENUM(CHARGE_TYPE, POWER_SUPPLY_CHARGE_TYPE_TEXT),
	PSY_ENUM(HEALTH, POWER_SUPPLY_HEALTH_TEXT),
	PSY_NUM(PRESENT),
	PSY_NUM(ONLINE),
	PSY_NUM(AUTHENTIC),
	PSY_ENUM(TECHNOLOGY, POWER_SUPPLY_TECHNOLOGY_TEXT),
	PSY_NUM(CYCLE_COUNT),
	PSY_NUM(VOLTAGE_MAX),
	PSY_NUM(VOLTAGE_MIN),
	PSY_NUM(VOLTAGE_MAX_DESIGN),
	PSY_NUM(VOLTAGE_MIN_DESIGN),
	PSY_NUM(VOLTAGE_NOW),
	PSY_NUM(VOLTAGE_AVG),
	PSY_NUM(VOLTAGE_OCV),
	PSY_NUM(VOLTAGE_BOOT),
	PSY_NUM(CURRENT_MAX),
	PSY_NUM(CURRENT_NOW),
	PSY_NUM(CURRENT_AVG),
	PSY_NUM(CURRENT_BOOT),
	PSY_NUM(POWER_NOW),
	PSY_NUM(POWER_AVG),
	PSY_NUM(CHARGE_FULL_DESIGN),
	PSY_NUM(CHARGE_EMPTY_DESIGN),
	PSY_NUM(CHARGE_FULL),
	PSY_NUM(CHARGE_EMPTY),
	PSY_NUM(CHARGE_NOW),
	PSY_NUM(CHARGE_AVG),
	PSY_NUM(CHARGE_COUNTER),
	PSY_NUM(CONSTANT_CHARGE_CURRENT),
	PSY_NUM(CONSTANT_CHARGE_CURRENT_MAX),
	PSY_NUM(CONSTANT_CHARGE_VOLTAGE),
	PSY_NUM(CONSTANT_CHARGE_VOLTAGE_MAX),
	PSY_NUM(CHARGE_CONTROL_LIMIT),
	PSY_NUM(CHARGE_CONTROL_LIMIT_MAX),
	PSY_NUM(CHARGE_CONTROL_START_THRESHOLD),
	PSY_NUM(CHARGE_CONTROL_END_THRESHOLD),
	PSY_ENUM(CHARGE_BEHAVIOUR, POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT),
	PSY_NUM(INPUT_CURRENT_LIMIT),
	PSY_NUM(INPUT_VOLTAGE_LIMIT),
	PSY_NUM(INPUT_POWER_LIMIT),
	PSY_NUM(ENERGY_FULL_DESIGN),
	PSY_NUM(ENERGY_EMPTY_DESIGN),
	PSY_NUM(ENERGY_FULL),
	PSY_NUM(ENERGY_EMPTY),
	PSY_NUM(ENERGY_NOW),
	PSY_NUM(ENERGY_AVG),
	PSY_NUM(CAPACITY),
	PSY_NUM(CAPACITY_ALERT_MIN),
	PSY_NUM(CAPACITY_ALERT_MAX),
	PSY_NUM(CAPACITY_ERROR_MARGIN),
	PSY_ENUM(CAPACITY_LEVEL, POWER_SUPPLY_CAPACITY_LEVEL_TEXT),
	PSY_NUM(TEMP),
	PSY_NUM(TEMP_MAX),
	PSY_NUM(TEMP_MIN),
	PSY_NUM(TEMP_ALERT_MIN),
	PSY_NUM(TEMP_ALERT_MAX),
	PSY_NUM(TEMP_AMBIENT),
	PSY_NUM(TEMP_AMBIENT_ALERT_MIN),
	PSY_NUM(TEMP_AMBIENT_ALERT_MAX),
	PSY_NUM(TIME_TO_EMPTY_NOW),
	PSY_NUM(TIME_TO_EMPTY_AVG),
	PSY_NUM(TIME_TO_FULL_NOW),
	PSY_NUM(TIME_TO_FULL_AVG),
	PSY_ENUM(TYPE, POWER_SUPPLY_TYPE_TEXT),
	PSY_NUM(USB_TYPE),
	PSY_ENUM(SCOPE, POWER_SUPPLY_SCOPE_TEXT),
	PSY_NUM(PRECHARGE_CURRENT),
	PSY_NUM(CHARGE_TERM_CURRENT),
	PSY_NUM(CALIBRATE),
	PSY_NUM(MANUFACTURE_YEAR),
	PSY_NUM(MANUFACTURE_MONTH),
	PSY_NUM(MANUFACTURE_DAY),
	PSY_NUM(MODEL_NAME),
	PSY_NUM(MANUFACTURER),
	PSY_NUM(SERIAL_NUMBER),
};
// Stops the build when a property is added to the enum without a row, or the other way round.
static_assert(ARRAY_SIZE(power_supply_props) == POWER_SUPPLY_PROP_COUNT);
// The same guard for the USB texts: the last enumerator's value plus one is the length of the
// table.
static_assert(ARRAY_SIZE(POWER_SUPPLY_USB_TYPE_TEXT) == POWER_SUPPLY_USB_TYPE_APPLE_BRICK_ID + 1);

// Answered from the battery description when the driver does not list them, in this order.
static const enum power_supply_property power_supply_battery_info_properties[] = {
	POWER_SUPPLY_PROP_TECHNOLOGY,
	POWER_SUPPLY_PROP_ENERGY_FULL_DESIGN,
	POWER_SUPPLY_PROP_CHARGE_FULL_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MIN_DESIGN,
	POWER_SUPPLY_PROP_VOLTAGE_MAX_DESIGN,
	POWER_SUPPLY_PROP_PRECHARGE_CURRENT,
	POWER_SUPPLY_PROP_CHARGE_TERM_CURRENT,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_CURRENT_MAX,
	POWER_SUPPLY_PROP_CONSTANT_CHARGE_VOLTAGE_MAX,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_AMBIENT_ALERT_MAX,
	POWER_SUPPLY_PROP_TEMP_ALERT_MIN,
	POWER_SUPPLY_PROP_TEMP_ALERT_MAX,
	POWER_SUPPLY_PROP_TEMP_MIN,
	POWER_SUPPLY_PROP_TEMP_MAX,
};
static_assert(ARRAY_SIZE(power_supply_battery_info_properties) == 15);

// A property's file: its lower-case name (made at start-up) and attribute.
struct power_supply_attr {
	// The longest name, CHARGE_CONTROL_START_THRESHOLD, has 30 characters and needs 31 bytes with
	// its terminator.
	char attr_name[PSY_ATTR_NAME_LEN];
	// Embedded and not pointed to, so that dev_attr_psp can get from the attribute back to its
	// slot.
	struct device_attribute dev_attr;
};
static struct power_supply_attr power_supply_attrs[POWER_SUPPLY_PROP_COUNT];
// One slot more than there are properties, for the null that ends a sysfs attribute list.
static struct attribute *power_supply_attr_list[POWER_SUPPLY_PROP_COUNT + 1];

// Does no range check: psp must be below POWER_SUPPLY_PROP_COUNT.
const char *power_supply_property_name(enum power_supply_property psp) { return power_supply_props[psp].name; }

static enum power_supply_property dev_attr_psp(struct device_attribute *attr)
{
	// Subtracting the array's start from the enclosing slot gives the index, so the attribute in
	// slot 5 yields property 5. This holds only for attributes that live in power_supply_attrs.
	return (enum power_supply_property)(container_of(attr, struct power_supply_attr, dev_attr) -
					    power_supply_attrs);
}

// Lists the types the descriptor supports and puts the connected one in brackets. With SDP and DCP
// supported and DCP connected the file reads "SDP [DCP]".
static ssize_t power_supply_show_usb_type(struct device *dev, const struct power_supply_desc *desc,
					  union power_supply_propval *value, char *buf)
{
	bool match = false;
	int count = 0;

	for (size_t i = 0; i < desc->num_usb_types; i++) {
		enum power_supply_usb_type usb_type = desc->usb_types[i];
		if (value->intval == usb_type) {
			count += sysfs_emit_at(buf, count, "[%s] ", POWER_SUPPLY_USB_TYPE_TEXT[usb_type]);
			match = true;
		} else {
			count += sysfs_emit_at(buf, count, "%s ", POWER_SUPPLY_USB_TYPE_TEXT[usb_type]);
		}
	}
	// The text built so far is given up: a connected type outside the driver's own list is
	// reported as an error.
	if (!match) {
		dev_warn(dev, "driver reporting unsupported connected type\n");
		return -EINVAL;
	}
	// Each entry ends in a space, so the last one becomes the newline. "SDP [DCP] " is 10
	// characters long and buf[9] is replaced.
	if (count)
		buf[count - 1] = '\n';
	return count;
}

static ssize_t power_supply_show_property(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
	enum power_supply_property psp = dev_attr_psp(attr);
	const struct power_supply_prop_text *pt = &power_supply_props[psp];
	union power_supply_propval value;
	ssize_t ret;

	// The type is a constant of the descriptor, so it can be shown even if the driver does not
	// list it as a property.
	if (psp == POWER_SUPPLY_PROP_TYPE) {
		value.intval = psy->desc->type;
	} else {
		ret = power_supply_get_property(psy, psp, &value);
		if (ret < 0) {
			// No data, no device and try again are ordinary answers of a driver; other errors are
			// logged, at a limited rate.
			if (ret != -ENODATA && ret != -ENODEV && ret != -EAGAIN)
				dev_err_ratelimited(dev, "driver failed to report `%s' property: %zd\n",
						    attr->attr.name, ret);
			return ret;
		}
	}

	// The length is tested first, so a property with a string value never has its union read as a
	// number here. A value outside the table falls through and is printed as a number: status 1
	// gives "Charging", status 7 gives "7".
	if (pt->text_values_len > 0 && value.intval >= 0 && value.intval < pt->text_values_len)
		return sysfs_emit(buf, "%s\n", pt->text_values[value.intval]);

	switch (psp) {
	case POWER_SUPPLY_PROP_USB_TYPE:
		return power_supply_show_usb_type(dev, psy->desc, &value, buf);
	case POWER_SUPPLY_PROP_MODEL_NAME:
	case POWER_SUPPLY_PROP_MANUFACTURER:
	case POWER_SUPPLY_PROP_SERIAL_NUMBER:
		return sysfs_emit(buf, "%s\n", value.strval);
	default:
		return sysfs_emit(buf, "%d\n", value.intval);
	}
}

static ssize_t power_supply_store_property(struct device *dev, struct device_attribute *attr, const char *buf,
					   size_t count)
{
	struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
	enum power_supply_property psp = dev_attr_psp(attr);
	const struct power_supply_prop_text *pt = &power_supply_props[psp];
	union power_supply_propval value;
	int ret = -EINVAL;

	// The match ignores a trailing newline, so "Fast" written with echo to the charge type gives
	// 3, its index.
	if (pt->text_values_len > 0)
		ret = __sysfs_match_string(pt->text_values, (size_t)pt->text_values_len, buf);
	// Not one of the texts: a number.
	if (ret < 0) {
		long long_val;
		ret = kstrtol(buf, 10, &long_val);
		if (ret < 0)
			return ret;
		ret = (int)long_val;
	}
	value.intval = ret;
	ret = power_supply_set_property(psy, psp, &value);
	if (ret < 0)
		return ret;
	// Returning the full count tells sysfs that the whole write was consumed.
	return (ssize_t)count;
}

static umode_t power_supply_attr_is_visible(struct kobject *kobj, struct attribute *attr, int attrno)
{
	struct device *dev = kobj_to_dev(kobj);
	struct power_supply *psy = (struct power_supply *)dev_get_drvdata(dev);
	// The attribute list is filled in property order, so the index is the property.
	enum power_supply_property psp = (enum power_supply_property)attrno;

	if (psp == POWER_SUPPLY_PROP_TYPE)
		return 0444;
	if (power_supply_has_property(psy->desc, psp)) {
		// A driver without the callback, or one that answers 0 or an error, gets a read-only file.
		if (psy->desc->property_is_writeable && psy->desc->property_is_writeable(psy, psp) > 0)
			return 0644;
		return 0444;
	}
	if (power_supply_battery_info_has_prop(psy->battery_info, psp))
		return 0444;
	// A mode of 0 keeps the file from being created.
	return 0;
}

static const struct attribute_group power_supply_attr_group = {
	.name = nullptr,
	.is_visible = power_supply_attr_is_visible,
	.is_bin_visible = nullptr,
	.attrs = power_supply_attr_list,
	.bin_attrs = nullptr,
};

const struct attribute_group *power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

void power_supply_init_attrs(void)
{
	for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++) {
		struct power_supply_attr *a = &power_supply_attrs[i];
		size_t j;
		// The bound leaves room for the terminator written after the loop.
		for (j = 0; power_supply_props[i].name[j] && j < sizeof(a->attr_name) - 1; j++)
			a->attr_name[j] = (char)tolower(power_supply_props[i].name[j]);
		a->attr_name[j] = 0;
		a->dev_attr.attr.name = a->attr_name;
		// A starting value; the mode a supply's file really gets comes from
		// power_supply_attr_is_visible.
		a->dev_attr.attr.mode = 0644;
		a->dev_attr.show = power_supply_show_property;
		a->dev_attr.store = power_supply_store_property;
		power_supply_attr_list[i] = &a->dev_attr.attr;
	}
	power_supply_attr_list[POWER_SUPPLY_PROP_COUNT] = nullptr;
}

// One variable "POWER_SUPPLY_<NAME>=<value>", its text cut at the first newline.
static int add_prop_uevent(const struct device *dev, struct kobj_uevent_env *env, enum power_supply_property psp,
			   char *prop_buf)
{
	int ret = (int)power_supply_show_property((struct device *)dev, &power_supply_attrs[psp].dev_attr, prop_buf);

	// A property without a value at the moment is left out and the event goes on; other errors end
	// it.
	if (ret == -ENODEV || ret == -ENODATA)
		return 0;
	if (ret < 0)
		return ret;
	char *line = strchr(prop_buf, '\n');
	if (line)
		*line = 0;
	return add_uevent_var(env, "POWER_SUPPLY_%s=%s", power_supply_props[psp].name, prop_buf);
}

int power_supply_uevent(const struct device *dev, struct kobj_uevent_env *env)
{
	const struct power_supply *psy = (const struct power_supply *)dev_get_drvdata(dev);
	int ret = 0;

	// An event for a device with no supply attached goes out without these variables.
	if (!psy || !psy->desc)
		return 0;
	ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->desc->name);
	if (ret)
		return ret;
	// The removal's event carries the name alone.
	if (psy->removing)
		return 0;

	// A whole page, because sysfs_emit expects a page-aligned buffer and may fill up to a page. It
	// is reused for every property.
	char *prop_buf = (char *)get_zeroed_page(GFP_KERNEL);
	if (!prop_buf)
		return -ENOMEM;
	ret = add_prop_uevent(dev, env, POWER_SUPPLY_PROP_TYPE, prop_buf);
	// The loops stop at the first error, and the page is still freed below.
	for (size_t j = 0; !ret && j < psy->desc->num_properties; j++)
		ret = add_prop_uevent(dev, env, psy->desc->properties[j], prop_buf);
	for (size_t j = 0; !ret && j < ARRAY_SIZE(power_supply_battery_info_properties); j++) {
		enum power_supply_property psp = power_supply_battery_info_properties[j];
		// Properties the driver lists were sent by the loop above; skipping them here keeps a
		// variable from appearing twice.
		if (power_supply_has_property(psy->desc, psp) ||
		    !power_supply_battery_info_has_prop(psy->battery_info, psp))
			continue;
		ret = add_prop_uevent(dev, env, psp, prop_buf);
	}
	free_page((unsigned long)prop_buf);
	return ret;
}

ssize_t power_supply_charge_behaviour_show(struct device *dev, unsigned int available_behaviours, int current_behaviour,
					   char *buf)
{
	bool match = false, available, active;
	ssize_t count = 0;

	for (int i = 0; i < (int)ARRAY_SIZE(POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT); i++) {
		// Bit i stands for text i. With mask 0x3 and current behaviour 1 the output is "auto
		// [inhibit-charge]".
		available = available_behaviours & (1U << i);
		active = i == current_behaviour;
		if (available && active) {
			count += sysfs_emit_at(buf, (int)count, "[%s] ", POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT[i]);
			match = true;
		} else if (available) {
			count += sysfs_emit_at(buf, (int)count, "%s ", POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT[i]);
		}
	}
	if (!match) {
		dev_warn(dev, "driver reporting unsupported charge behaviour\n");
		return -EINVAL;
	}
	if (count)
		buf[count - 1] = '\n';
	return count;
}

int power_supply_charge_behaviour_parse(unsigned int available_behaviours, const char *buf)
{
	int i = sysfs_match_string(POWER_SUPPLY_CHARGE_BEHAVIOUR_TEXT, buf);

	if (i < 0)
		return i;
	// A known text is still refused when its bit is missing: "force-discharge" is index 2 and
	// needs bit 0x4.
	if (available_behaviours & (1U << i))
		return i;
	return -EINVAL;
}
