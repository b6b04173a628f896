// Test image: LEDs from user mode. The board tree's "zelvo,test-leds"
// node (added by the test) gets a platform device, and the image's test
// LED driver registers each of its children as an LED class device whose
// brightness operation records the value it was given; the class device's
// extra file "recorded" shows it. A kernel thread then runs the usr/
// program that drives /sys/class/leds.
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/leds.h>
#include <zelvo/of.h>
#include <zelvo/of_platform.h>
#include <zelvo/platform_device.h>
#include <zelvo/printk.h>
#include <zelvo/sprintf.h>
#include "image_thread.h"
#include "image_user_prog.h"

IMAGE_USER_PROG_EXTERN(ledclass);

struct image_led {
	struct led_classdev cdev;
	// The last value the "hardware" was given.
	u32 recorded;
};

static void image_led_set(struct led_classdev *cdev, u32 value)
{
	container_of(cdev, struct image_led, cdev)->recorded = value;
}

static ssize_t recorded_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *cdev = (struct led_classdev *)dev_get_drvdata(dev);

	return sprintf(buf, "%u\n", container_of(cdev, struct image_led, cdev)->recorded);
}
static struct device_attribute dev_attr_recorded = __ATTR_RO(recorded);
static struct attribute *image_led_files[] = {&dev_attr_recorded.attr, nullptr};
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

static int image_leds_run(void)
{
	static const char *const argv[] = {"/bin/ledclass", nullptr};
	static const char *const envp[] = {nullptr};
	static const struct image_user_prog prog = {"ledclass", IMAGE_USER_PROG_BYTES(ledclass), argv, envp};
	pid_t pid;
	int status = -1;
	int err = image_user_prog_run(&prog, &pid, &status);

	pr_info("test leds: ledclass %d, status %d\n", err, status);
	pr_info("test leds: %s\n", !err && status == 0 ? "PASSED" : "FAILED");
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
