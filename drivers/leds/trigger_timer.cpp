// The "timer" trigger: the LED blinks with on and off times the user sets
// in "delay_on" and "delay_off" (milliseconds), 500/500 until then. As the
// default trigger of a node with a two-value "led-pattern", it starts with
// those times.
#include <zelvo/leds.h>
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

static struct led_classdev *timer_led_of(struct device *dev) { return (struct led_classdev *)dev_get_drvdata(dev); }

static ssize_t delay_on_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", timer_led_of(dev)->blink_on_ms);
}

// A new time for one half of the blink. The other half is passed as the
// LED's own field: a blink of 0/0 writes the defaults into both, then the
// half asked for is stored.
static ssize_t timer_trigger_delay_store(struct led_classdev *led_cdev, const char *buf, size_t size, bool on_half)
{
	unsigned long state;
	int ret = kstrtoul(buf, 10, &state);

	if (ret)
		return ret;
	if (on_half) {
		led_blink_set(led_cdev, &state, &led_cdev->blink_off_ms);
		led_cdev->blink_on_ms = state;
	} else {
		led_blink_set(led_cdev, &led_cdev->blink_on_ms, &state);
		led_cdev->blink_off_ms = state;
	}
	return (ssize_t)size;
}

static ssize_t delay_on_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	return timer_trigger_delay_store(timer_led_of(dev), buf, size, true);
}
static struct device_attribute dev_attr_delay_on = __ATTR_RW(delay_on);

static ssize_t delay_off_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	return sprintf(buf, "%lu\n", timer_led_of(dev)->blink_off_ms);
}

static ssize_t delay_off_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	return timer_trigger_delay_store(timer_led_of(dev), buf, size, false);
}
static struct device_attribute dev_attr_delay_off = __ATTR_RW(delay_off);

static struct attribute *timer_trigger_files[] = {&dev_attr_delay_on.attr, &dev_attr_delay_off.attr, nullptr};
static const struct attribute_group timer_trigger_group = {.attrs = timer_trigger_files};
static const struct attribute_group *timer_trigger_groups[] = {&timer_trigger_group, nullptr};

static int timer_trigger_activate(struct led_classdev *led_cdev)
{
	if (led_cdev->flags & LEDF_DEFAULT_TRIGGER_INIT) {
		unsigned int count = 0;
		u32 *pattern = led_get_default_pattern(led_cdev, &count);

		if (pattern) {
			if (count == 2) {
				led_cdev->blink_on_ms = pattern[0];
				led_cdev->blink_off_ms = pattern[1];
			} else {
				dev_warn(led_cdev->dev, "Expected 2 but got %u values for delays pattern\n", count);
			}
			kfree(pattern);
		}
		led_cdev->flags &= ~LEDF_DEFAULT_TRIGGER_INIT;
	}
	led_blink_set(led_cdev, &led_cdev->blink_on_ms, &led_cdev->blink_off_ms);
	return 0;
}

static void timer_trigger_deactivate(struct led_classdev *led_cdev) { led_set_brightness(led_cdev, 0); }

static struct led_trigger timer_trigger = {
	.name = "timer",
	.activate = timer_trigger_activate,
	.deactivate = timer_trigger_deactivate,
	.groups = timer_trigger_groups,
};

int timer_trigger_start(void) { return led_trigger_register(&timer_trigger); }
device_initcall_at(timer_trigger_start, 050);
