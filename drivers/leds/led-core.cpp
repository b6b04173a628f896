// The LED core: brightness and blinking that may be asked for from any
// context. A driver whose brightness operation may sleep gets its
// requests through the LED's work item on the system workqueue; the
// request bits in work_flags are atomic, because the blink timer, the work
// item and callers race on them, and a zero brightness clears any pending
// "on" so that an "off" is never lost. Software blinking runs on the LED's
// timer when the hardware cannot blink by itself; one-shots blink a single
// cycle for activity indication.
#include <zelvo/leds.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/slab.h>

// The write step of the deferred work: the non-sleeping operation when
// there is one (its result is not reported), else the sleeping one, whose
// failures are logged (the requester has gone), except for hardware that
// vanished while the LED goes.
static void led_write_brightness_blocking(struct led_classdev *led_cdev, u32 value)
{
	int ret;

	if (led_cdev->set_brightness) {
		led_cdev->set_brightness(led_cdev, value);
		return;
	}
	ret = led_cdev->set_brightness_sleeping ? led_cdev->set_brightness_sleeping(led_cdev, value) : -ENOTSUPP;
	if (ret == -ENODEV && (led_cdev->flags & LEDF_UNREGISTERING) && (led_cdev->flags & LEDF_HW_PLUGGABLE))
		return;
	if (ret < 0)
		dev_err(led_cdev->dev, "Setting an LED's brightness failed (%d)\n", ret);
}

static void led_deferred_work(struct work_struct *ws)
{
	struct led_classdev *led_cdev = container_of(ws, struct led_classdev, work);

	if (test_and_clear_bit(LED_WORK_BLINK_DISABLE, &led_cdev->work_flags)) {
		led_stop_software_blink(led_cdev);
		set_bit(LED_WORK_SET_OFF, &led_cdev->work_flags);
	}
	if (test_and_clear_bit(LED_WORK_SET_OFF, &led_cdev->work_flags)) {
		led_write_brightness_blocking(led_cdev, 0);
		// An "on" recorded behind this "off" still ends with the LED on.
		if (led_cdev->pending_value)
			set_bit(LED_WORK_SET_BRIGHTNESS, &led_cdev->work_flags);
	}
	if (test_and_clear_bit(LED_WORK_SET_BRIGHTNESS, &led_cdev->work_flags))
		led_write_brightness_blocking(led_cdev, led_cdev->pending_value);
	if (test_and_clear_bit(LED_WORK_SET_BLINK, &led_cdev->work_flags)) {
		unsigned long on = led_cdev->pending_on_ms, off = led_cdev->pending_off_ms;

		led_blink_set(led_cdev, &on, &off);
	}
}

static void led_queue_brightness_work(struct led_classdev *led_cdev, u32 value)
{
	led_cdev->pending_value = value;
	if (value) {
		set_bit(LED_WORK_SET_BRIGHTNESS, &led_cdev->work_flags);
	} else {
		// An "off" also ends a hardware blink: neither may be lost to a
		// later "on" or blink request the work has not seen yet.
		clear_bit(LED_WORK_SET_BRIGHTNESS, &led_cdev->work_flags);
		clear_bit(LED_WORK_SET_BLINK, &led_cdev->work_flags);
		set_bit(LED_WORK_SET_OFF, &led_cdev->work_flags);
	}
	queue_work(system_wq, &led_cdev->work);
}

void led_set_brightness_nopm(struct led_classdev *led_cdev, u32 value)
{
	if (led_cdev->set_brightness)
		led_cdev->set_brightness(led_cdev, value);
	else
		led_queue_brightness_work(led_cdev, value);
}
EXPORT_SYMBOL_GPL(led_set_brightness_nopm);

void led_set_brightness_nosleep(struct led_classdev *led_cdev, u32 value)
{
	led_cdev->brightness = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
	if (led_cdev->flags & LEDF_SUSPENDED)
		return;
	led_set_brightness_nopm(led_cdev, led_cdev->brightness);
}
EXPORT_SYMBOL_GPL(led_set_brightness_nosleep);

void led_set_brightness(struct led_classdev *led_cdev, u32 value)
{
	// While software blinks, the blink owns the LED: a level waits for the
	// next on phase, and an off ends the blink from process context.
	if (test_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags)) {
		if (value) {
			led_cdev->pending_blink_level = value;
			set_bit(LED_WORK_NEW_BLINK_LEVEL, &led_cdev->work_flags);
		} else {
			set_bit(LED_WORK_BLINK_DISABLE, &led_cdev->work_flags);
			queue_work(system_wq, &led_cdev->work);
		}
		return;
	}
	led_set_brightness_nosleep(led_cdev, value);
}
EXPORT_SYMBOL_GPL(led_set_brightness);

int led_set_brightness_sync(struct led_classdev *led_cdev, u32 value)
{
	if (led_cdev->blink_on_ms || led_cdev->blink_off_ms)
		return -EBUSY;
	led_cdev->brightness = value < led_cdev->max_brightness ? value : led_cdev->max_brightness;
	if (led_cdev->flags & LEDF_SUSPENDED)
		return 0;
	if (led_cdev->set_brightness_sleeping)
		return led_cdev->set_brightness_sleeping(led_cdev, led_cdev->brightness);
	return -ENOTSUPP;
}
EXPORT_SYMBOL_GPL(led_set_brightness_sync);

int led_update_brightness(struct led_classdev *led_cdev)
{
	int ret;

	if (!led_cdev->get_brightness)
		return 0;
	ret = led_cdev->get_brightness(led_cdev);
	if (ret < 0)
		return ret;
	led_cdev->brightness = (u32)ret;
	return 0;
}
EXPORT_SYMBOL_GPL(led_update_brightness);

static void led_blink_timer_fn(struct timer_list *t)
{
	struct led_classdev *led_cdev = from_timer(led_cdev, t, blink_timer);
	unsigned long delay;
	u32 level;

	if (!led_cdev->blink_on_ms || !led_cdev->blink_off_ms) {
		led_set_brightness_nosleep(led_cdev, 0);
		clear_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
		return;
	}
	if (test_and_clear_bit(LED_WORK_ONESHOT_STOP, &led_cdev->work_flags)) {
		clear_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
		return;
	}

	if (!led_cdev->brightness) {
		// Switch on: a level asked for during the blink counts once.
		if (test_and_clear_bit(LED_WORK_NEW_BLINK_LEVEL, &led_cdev->work_flags))
			level = led_cdev->pending_blink_level;
		else
			level = led_cdev->blink_level;
		delay = led_cdev->blink_on_ms;
	} else {
		// Switch off: later on phases take the level it had.
		led_cdev->blink_level = led_cdev->brightness;
		level = 0;
		delay = led_cdev->blink_off_ms;
	}
	led_set_brightness_nosleep(led_cdev, level);

	// A one-shot sits in its final state for one more period, then ends.
	if (test_bit(LED_WORK_ONESHOT, &led_cdev->work_flags)) {
		if (test_bit(LED_WORK_INVERT, &led_cdev->work_flags)) {
			if (level)
				set_bit(LED_WORK_ONESHOT_STOP, &led_cdev->work_flags);
		} else if (!level) {
			set_bit(LED_WORK_ONESHOT_STOP, &led_cdev->work_flags);
		}
	}
	mod_timer(&led_cdev->blink_timer, jiffies + msecs_to_jiffies((unsigned int)delay));
}

static void led_software_blink_start(struct led_classdev *led_cdev, unsigned long delay_on, unsigned long delay_off)
{
	if (led_cdev->brightness)
		led_cdev->blink_level = led_cdev->brightness;
	else if (!led_cdev->blink_level)
		led_cdev->blink_level = led_cdev->max_brightness;
	led_cdev->blink_on_ms = delay_on;
	led_cdev->blink_off_ms = delay_off;

	// Never on, or never off: a steady level and no timer.
	if (!delay_on) {
		led_set_brightness_nosleep(led_cdev, 0);
		return;
	}
	if (!delay_off) {
		led_set_brightness_nosleep(led_cdev, led_cdev->blink_level);
		return;
	}
	set_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
	mod_timer(&led_cdev->blink_timer, jiffies + 1);
}

static void led_blink_start(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	// The hardware first, but never for a one-shot.
	if (!test_bit(LED_WORK_ONESHOT, &led_cdev->work_flags) && led_cdev->set_blink &&
	    !led_cdev->set_blink(led_cdev, delay_on, delay_off))
		return;
	if (!*delay_on && !*delay_off) {
		*delay_on = 500;
		*delay_off = 500;
	}
	led_software_blink_start(led_cdev, *delay_on, *delay_off);
}

void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
	del_timer_sync(&led_cdev->blink_timer);
	clear_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
	clear_bit(LED_WORK_ONESHOT, &led_cdev->work_flags);
	clear_bit(LED_WORK_ONESHOT_STOP, &led_cdev->work_flags);
	led_blink_start(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set);

void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off, int invert)
{
	// A one-shot in progress is not restarted.
	if (test_bit(LED_WORK_ONESHOT, &led_cdev->work_flags) && timer_pending(&led_cdev->blink_timer))
		return;
	set_bit(LED_WORK_ONESHOT, &led_cdev->work_flags);
	clear_bit(LED_WORK_ONESHOT_STOP, &led_cdev->work_flags);
	if (invert)
		set_bit(LED_WORK_INVERT, &led_cdev->work_flags);
	else
		clear_bit(LED_WORK_INVERT, &led_cdev->work_flags);
	led_blink_start(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set_oneshot);

void led_blink_set_nosleep(struct led_classdev *led_cdev, unsigned long delay_on, unsigned long delay_off)
{
	// A driver whose hardware blink may sleep gets the request through the work item.
	if (led_cdev->set_blink && led_cdev->set_brightness_sleeping) {
		led_cdev->pending_on_ms = delay_on;
		led_cdev->pending_off_ms = delay_off;
		set_bit(LED_WORK_SET_BLINK, &led_cdev->work_flags);
		queue_work(system_wq, &led_cdev->work);
		return;
	}
	led_blink_set(led_cdev, &delay_on, &delay_off);
}
EXPORT_SYMBOL_GPL(led_blink_set_nosleep);

void led_stop_software_blink(struct led_classdev *led_cdev)
{
	del_timer_sync(&led_cdev->blink_timer);
	led_cdev->blink_on_ms = 0;
	led_cdev->blink_off_ms = 0;
	clear_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
}
EXPORT_SYMBOL_GPL(led_stop_software_blink);

void led_sysfs_disable(struct led_classdev *led_cdev) { led_cdev->flags |= LEDF_SYSFS_DISABLED; }
EXPORT_SYMBOL_GPL(led_sysfs_disable);

void led_sysfs_enable(struct led_classdev *led_cdev) { led_cdev->flags &= ~LEDF_SYSFS_DISABLED; }
EXPORT_SYMBOL_GPL(led_sysfs_enable);

void led_init_core(struct led_classdev *led_cdev)
{
	INIT_WORK(&led_cdev->work, led_deferred_work);
	timer_setup(&led_cdev->blink_timer, led_blink_timer_fn, 0);
}
EXPORT_SYMBOL_GPL(led_init_core);

u32 *led_get_default_pattern(struct led_classdev *led_cdev, unsigned int *size)
{
	struct fwnode_handle *fwnode = __dev_fwnode(led_cdev->dev);
	u32 *pattern;
	int count;

	count = fwnode_property_count_u32(fwnode, "led-pattern");
	if (count < 0)
		return nullptr;
	// Its byte size must fit in 32 bits.
	if ((unsigned int)count > 0xffffffffu / sizeof(*pattern))
		return nullptr;
	pattern = (u32 *)kcalloc((size_t)count, sizeof(*pattern), GFP_KERNEL);
	if (!pattern)
		return nullptr;
	if (fwnode_property_read_u32_array(fwnode, "led-pattern", pattern, (size_t)count)) {
		kfree(pattern);
		return nullptr;
	}
	*size = (unsigned int)count;
	return pattern;
}
EXPORT_SYMBOL_GPL(led_get_default_pattern);
