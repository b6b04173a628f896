// Test image: LEDs from user mode. The board tree's "zelvo,test-leds"
// node (added by the test) gets a platform device, and the image's test
// LED driver registers each of its children as an LED class device whose
// brightness operation records what it was given. The class device's extra
// files show it: "recorded" the last value, "switches" how often the value
// changed, "beat" the jiffies between the starts of the last two beats (a
// switch-on two pulses back), and "period" the beat period the heartbeat
// trigger computed for the LED. A kernel thread then runs the usr/ programs
// that drive /sys/class/leds and its triggers.
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/leds.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ledclass);
IMAGE_USER_PROG_EXTERN(ledtrig);

struct image_led {
	struct led_classdev cdev;
	// The last value the "hardware" was given, and how often it changed.
	u32 recorded;
	unsigned int switches;
	// The jiffies of the last three switch-ons.
	unsigned long on_at[3];
	unsigned int ons;
};

static struct image_led *image_led_of(struct device *dev)
{
	return container_of((struct led_classdev *)dev_get_drvdata(dev), struct image_led, cdev);
}

static void image_led_set(struct led_classdev *cdev, u32 value)
{
	struct image_led *led = container_of(cdev, struct image_led, cdev);

	if (value != led->recorded) {
		led->switches++;
		if (!led->recorded) {
			led->on_at[0] = led->on_at[1];
			led->on_at[1] = led->on_at[2];
			led->on_at[2] = jiffies;
			led->ons++;
		}
	}
	led->recorded = value;
}

static ssize_t recorded_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", image_led_of(dev)->recorded);
}
static struct device_attribute dev_attr_recorded = __ATTR_RO(recorded);

static ssize_t switches_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%u\n", image_led_of(dev)->switches);
}
static struct device_attribute dev_attr_switches = __ATTR_RO(switches);

static ssize_t beat_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct image_led *led = image_led_of(dev);

	return sprintf(buf, "%lu\n", led->ons >= 3 ? led->on_at[2] - led->on_at[0] : 0ul);
}
static struct device_attribute dev_attr_beat = __ATTR_RO(beat);

static ssize_t period_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *cdev = &image_led_of(dev)->cdev;
	bool heartbeat = cdev->trigger && !strcmp(cdev->trigger->name, "heartbeat");

	return sprintf(buf, "%u\n", heartbeat ? ((struct heartbeat_trigger_data *)cdev->trigger_priv)->period : 0u);
}
static struct device_attribute dev_attr_period = __ATTR_RO(period);

static struct attribute *image_led_files[] = {&dev_attr_recorded.attr, &dev_attr_switches.attr, &dev_attr_beat.attr,
					      &dev_attr_period.attr, nullptr};
static const struct attribute_group image_led_group = {.attrs = image_led_files};
static const struct attribute_group *image_led_groups[] = {&image_led_group, nullptr};

static int image_leds_probe(struct platform_device *pdev)
{
	struct device_node *child;

	for_each_available_child_of_node(pdev->dev.of_node, child) {
		auto *led = (struct image_led *)devm_kzalloc(&pdev->dev, sizeof(struct image_led), GFP_KERNEL);
		struct led_naming_data init = {};
		int err;

		if (!led)
			return -ENOMEM;
		led->cdev.set_brightness = image_led_set;
		led->cdev.groups = image_led_groups;
		init.fw_node = of_fwnode_handle(child);
		err = devm_led_classdev_register_ext(&pdev->dev, &led->cdev, &init);
		pr_info("test leds: registered %s (%d)\n", err ? "-" : dev_name(led->cdev.dev), err);
		if (err)
			return err;
	}
	return 0;
}

static const struct of_device_id image_leds_match[] = {{.compatible = "zelvo,test-leds"}, {}};

static struct platform_driver image_leds_driver = {
	.probe = image_leds_probe,
	.driver = {.name = "image-leds", .of_match_table = image_leds_match},
};

static bool image_leds_prog(const struct image_user_prog *prog)
{
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(prog, &pid, &status);

	pr_info("test leds: %s %d, status %d\n", prog->name, err, status);
	return !err && status == 0;
}

static int image_leds_run(void)
{
	static const char *const class_argv[] = {"/bin/ledclass", nullptr};
	static const char *const trig_argv[] = {"/bin/ledtrig", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog class_prog = {"ledclass", IMAGE_USER_PROG_BYTES(ledclass), class_argv,
							  envp};
	static const struct image_user_prog trig_prog = {"ledtrig", IMAGE_USER_PROG_BYTES(ledtrig), trig_argv, envp};
	bool ok = image_leds_prog(&class_prog);

	ok &= image_leds_prog(&trig_prog);
	pr_info("test leds: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int image_leds_start(void)
{
	struct device_node *np = of_find_compatible_node(nullptr, nullptr, "zelvo,test-leds");

	if (!np || platform_driver_register(&image_leds_driver) || !of_platform_device_create(np, nullptr, nullptr)) {
		pr_info("test leds: no test LEDs\n");
		return 0;
	}
	image_run_in_thread("leds-test", image_leds_run);
	return 0;
}
late_initcall(image_leds_start);
