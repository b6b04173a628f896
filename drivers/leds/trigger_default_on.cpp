// The "default-on" trigger: the LED at full brightness while it follows
// it; leaving it switches the LED off.
#include <zelvo/leds.h>
#include <zelvo/init.h>

static int default_on_trigger_activate(struct led_classdev *led_cdev)
{
	led_set_brightness_nosleep(led_cdev, led_cdev->max_brightness);
	return 0;
}

static struct led_trigger default_on_trigger = {
	.name = "default-on",
	.activate = default_on_trigger_activate,
};

int default_on_trigger_start(void) { return led_trigger_register(&default_on_trigger); }
device_initcall_at(default_on_trigger_start, 052);
