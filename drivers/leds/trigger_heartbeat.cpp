// The "heartbeat" trigger: a double pulse whose rate follows the one-minute
// load average, from 1260 ms a beat when idle towards 300 ms. "invert"
// swaps on and off. After a panic every heartbeat LED goes dark at its
// next beat; at a reboot the trigger leaves every LED.
#include <zelvo/leds.h>
#include <zelvo/device.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/kstrtox.h>
#include <zelvo/module.h>
#include <zelvo/notifier.h>
#include <zelvo/panic.h>
#include <zelvo/reboot.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>

// Drives the LED from a timer that re-arms itself, one step for each of the four phases of a beat.
// Activation allocates the per-LED state, runs the first step directly and so starts the timer;
// deactivation stops the timer before freeing that state. The sysfs file "invert" changes a field
// that the next step reads. This flag is shared by all LEDs on the trigger: the panic notifier
// only sets it, and each timer acts on it by itself.
int heartbeat_panicked;

// The pulses' length: 70 ms.
#define HEARTBEAT_PULSE_JIFFIES 7

static void heartbeat_beat_fn(struct timer_list *t)
{
	struct heartbeat_trigger_data *data = from_timer(data, t, timer);
	struct led_classdev *led_cdev = data->led;
	unsigned long delay;
	bool on;

	// Returning without mod_timer ends the beat for good. The level is 0 here even when invert is
	// set.
	if (heartbeat_panicked) {
		led_set_brightness_nosleep(led_cdev, 0);
		return;
	}
	// A brightness asked for while beating is the level of the next pulses.
	if (test_and_clear_bit(LED_WORK_NEW_BLINK_LEVEL, &led_cdev->work_flags))
		led_cdev->blink_level = led_cdev->pending_blink_level;

	// On, off, on, off. An idle period of 1260 ms is 126 jiffies, split into 7 + 24 + 7 + 88, so
	// the second pulse starts a quarter of the way in.
	switch (data->phase) {
	case 0: {
		unsigned long load[3];

		// 6720 ms scaled by the load's fixed point (11 fraction bits): 1260 ms idle, 860 ms at 1.0.
		load_average_read(load, 0, 0);
		// The quotient is 960 at load 0 and only shrinks from there; a load of 4.0 reads as 8192
		// and gives 300 + 248 = 548 ms. The period never drops below 300 ms.
		data->period = 300 + 13762560 / (5 * load[0] + 14336);
		data->period = (u32)msecs_to_jiffies(data->period);
		delay = HEARTBEAT_PULSE_JIFFIES;
		data->phase++;
		on = true;
		break;
	}
	case 1:
		// At the shortest period, 30 jiffies, this is 30 / 4 - 7 = 0; a lower floor or a longer
		// pulse would make the unsigned delay wrap.
		delay = data->period / 4 - HEARTBEAT_PULSE_JIFFIES;
		data->phase++;
		on = false;
		break;
	case 2:
		delay = HEARTBEAT_PULSE_JIFFIES;
		data->phase++;
		on = true;
		break;
	default:
		delay = data->period - data->period / 4 - HEARTBEAT_PULSE_JIFFIES;
		// The load is read again only in phase 0, so the rate never changes in the middle of a
		// beat.
		data->phase = 0;
		on = false;
		break;
	}
	if (data->invert)
		on = !on;
	led_set_brightness_nosleep(led_cdev, on ? led_cdev->blink_level : 0);
	mod_timer(&data->timer, jiffies + delay);
}

static ssize_t invert_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct led_classdev *led_cdev = (struct led_classdev *)dev_get_drvdata(dev);
	auto *data = (struct heartbeat_trigger_data *)led_cdev->trigger_priv;

	return sprintf(buf, "%u\n", data->invert);
}

static ssize_t invert_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t size)
{
	struct led_classdev *led_cdev = (struct led_classdev *)dev_get_drvdata(dev);
	auto *data = (struct heartbeat_trigger_data *)led_cdev->trigger_priv;
	unsigned long state;
	int ret = kstrtoul(buf, 0, &state);

	if (ret)
		return ret;
	// Any non-zero number is stored as 1. The running timer picks it up at its next step.
	data->invert = !!state;
	return (ssize_t)size;
}
static struct device_attribute dev_attr_invert = __ATTR_RW(invert);

static struct attribute *heartbeat_trigger_files[] = {&dev_attr_invert.attr, nullptr};
static const struct attribute_group heartbeat_trigger_group = {.attrs = heartbeat_trigger_files};
static const struct attribute_group *heartbeat_trigger_groups[] = {&heartbeat_trigger_group, nullptr};

static int heartbeat_trigger_activate(struct led_classdev *led_cdev)
{
	auto *data = (struct heartbeat_trigger_data *)kzalloc(sizeof(struct heartbeat_trigger_data), GFP_KERNEL);

	if (!data)
		return -ENOMEM;
	// The state has to be complete before the first step below, which reads data->led and arms the
	// timer. kzalloc leaves invert off.
	led_cdev->trigger_priv = data;
	data->led = led_cdev;
	timer_setup(&data->timer, heartbeat_beat_fn, 0);
	data->phase = 0;
	if (!led_cdev->blink_level)
		led_cdev->blink_level = led_cdev->max_brightness;
	heartbeat_beat_fn(&data->timer);
	// Brightness requests now go to the next pulses.
	set_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
	return 0;
}

static void heartbeat_trigger_deactivate(struct led_classdev *led_cdev)
{
	auto *data = (struct heartbeat_trigger_data *)led_cdev->trigger_priv;

	// Waits for a step in progress and keeps it from arming the timer again, so nothing can touch
	// data once it is freed.
	timer_shutdown_sync(&data->timer);
	kfree(data);
	clear_bit(LED_WORK_SOFT_BLINK, &led_cdev->work_flags);
}

static struct led_trigger heartbeat_trigger = {
	.name = "heartbeat",
	.activate = heartbeat_trigger_activate,
	.deactivate = heartbeat_trigger_deactivate,
	.groups = heartbeat_trigger_groups,
};

static int heartbeat_reboot_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	led_trigger_unregister(&heartbeat_trigger);
	return NOTIFY_DONE;
}

static int heartbeat_panic_notify(struct notifier_block *nb, unsigned long code, void *unused)
{
	heartbeat_panicked = 1;
	return NOTIFY_DONE;
}

static struct notifier_block heartbeat_reboot_block = {.notifier_call = heartbeat_reboot_notify, .priority = 0};
static struct notifier_block heartbeat_panic_block = {.notifier_call = heartbeat_panic_notify, .priority = 0};

int heartbeat_trigger_start(void)
{
	int rc = led_trigger_register(&heartbeat_trigger);

	if (rc)
		return rc;
	// The notifiers are added only after the trigger is registered, so the reboot handler never
	// unregisters one that was refused.
	atomic_notifier_chain_register(&panic_notifier_list, &heartbeat_panic_block);
	register_reboot_notifier(&heartbeat_reboot_block);
	return 0;
}
device_initcall_at(heartbeat_trigger_start, 051);
