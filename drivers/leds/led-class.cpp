// LED class devices: the class "leds", names composed from an LED's
// firmware node, and registration of an LED as a device of the class,
// also owned by its parent's driver.
//
// So far only that: registration names and adds the class device (no
// attribute files, no renaming on collision, no default trigger or
// firmware settings beyond the maximum brightness), since the LED core
// and its triggers are not built.
#include <zelvo/leds.h>
#include <zelvo/module.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/of.h>
#include <zelvo/property.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>

const char *const led_colors[LED_COLOR_ID_MAX] = {
	"white", "red", "green", "blue", "amber", "violet", "yellow", "ir",
	"multicolor", "rgb", "purple", "orange", "pink", "cyan", "lime",
};

static struct device_class leds_class = {.name = "leds"};

// What the node says about the name: a label, or a colour and a function
// with its enumerator. A property that cannot be read counts as absent.
struct led_name_props {
	const char *label;
	const char *function;
	u32 color;
	u32 func_enum;
	bool color_present;
	bool func_enum_present;
};

static void led_parse_fwnode_props(struct device *dev, struct fwnode_handle *fwnode, struct led_name_props *props)
{
	int ret;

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
		if (devicename)
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, props.label);
		else
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", props.label);
	} else if (props.function || props.color_present) {
		char tmp[LED_MAX_NAME_SIZE];
		const char *color = props.color_present ? led_colors[props.color] : "";
		const char *function = props.function ? props.function : "";

		if (props.func_enum_present)
			snprintf(tmp, sizeof(tmp), "%s:%s-%d", color, function, (int)props.func_enum);
		else
			snprintf(tmp, sizeof(tmp), "%s:%s", color, function);
		if (init_data->device_part_required)
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s:%s", devicename, tmp);
		else
			snprintf(led_classdev_name, LED_MAX_NAME_SIZE, "%s", tmp);
	} else if (init_data->fallback_label) {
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

int led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
			      struct led_naming_data *init_data)
{
	char composed_name[LED_MAX_NAME_SIZE];
	const char *name = led_cdev->name;
	struct device *dev;
	int ret;

	if (init_data) {
		if (init_data->device_part_required && !init_data->device_part) {
			dev_err(parent, "Mandatory device name is missing\n");
			return -EINVAL;
		}
		ret = led_compose_name(parent, init_data, composed_name);
		if (ret < 0)
			return ret;
		name = composed_name;
		if (init_data->fw_node)
			fwnode_property_read_u32(init_data->fw_node, "max-brightness", &led_cdev->max_brightness);
	}
	if (!name)
		return -EINVAL;

	mutex_init(&led_cdev->led_access);
	dev = device_create_with_groups(&leds_class, parent, 0, led_cdev, led_cdev->groups, "%s", name);
	if (IS_ERR(dev))
		return (int)PTR_ERR(dev);
	if (init_data && init_data->fw_node)
		device_set_node(dev, init_data->fw_node);
	led_cdev->dev = dev;
	led_cdev->hw_changed_value = -1;
	if (!led_cdev->max_brightness)
		led_cdev->max_brightness = 255;
	return 0;
}

void led_classdev_unregister(struct led_classdev *led_cdev)
{
	if (IS_ERR_OR_NULL(led_cdev->dev))
		return;
	device_unregister(led_cdev->dev);
	led_cdev->dev = nullptr;
}

static void devm_led_classdev_release(struct device *, void *res)
{
	led_classdev_unregister(*(struct led_classdev **)res);
}

int devm_led_classdev_register_ext(struct device *parent, struct led_classdev *led_cdev,
				   struct led_naming_data *init_data)
{
	struct led_classdev **dr;
	int rc;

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

// LEDs register from the device level on.
int leds_init(void) { return class_register(&leds_class); }
subsys_initcall(leds_init);

enum led_default_state led_init_default_state_get(struct fwnode_handle *fwnode)
{
	const char *state;

	if (fwnode_property_read_string(fwnode, "default-state", &state))
		return LEDS_DEFSTATE_OFF;
	if (!strcmp(state, "on"))
		return LEDS_DEFSTATE_ON;
	if (!strcmp(state, "keep"))
		return LEDS_DEFSTATE_KEEP;
	return LEDS_DEFSTATE_OFF;
}
EXPORT_SYMBOL_GPL(led_init_default_state_get);
