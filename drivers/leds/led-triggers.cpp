// LED triggers: named sources of LED activity in one global list; each
// LED follows at most one. The LED's "trigger" file lists the triggers
// that serve its kind, the active one in brackets, and selects one by
// name. An LED's default trigger attaches when both are registered,
// whichever comes last. Event sources drive every LED of a trigger with
// the fan-out calls, which walk the trigger's LEDs under RCU alone, so
// that they may be called from any context.
#include <zelvo/leds.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/kobject.h>
#include <zelvo/mm.h>
#include <zelvo/module.h>
#include <zelvo/printk.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <stdarg.h>

static DECLARE_RWSEM(led_triggers_lock);
static LIST_HEAD(led_trigger_list);

// Whether the trigger serves the LED: generic, or of the LED's own kind.
static bool led_trigger_relevant(struct led_classdev *led_cdev, struct led_trigger *trig)
{
	return !trig->trigger_kind || trig->trigger_kind == led_cdev->trigger_kind;
}

static struct led_classdev *led_of_kobj(struct kobject *kobj)
{
	return (struct led_classdev *)dev_get_drvdata(kobj_to_dev(kobj));
}

ssize_t led_trigger_write(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf,
			  loff_t pos, size_t count)
{
	struct led_classdev *led_cdev = led_of_kobj(kobj);
	struct led_trigger *trig;
	ssize_t ret = (ssize_t)count;

	mutex_lock(&led_cdev->led_access);
	if (led_cdev->flags & LEDF_SYSFS_DISABLED) {
		ret = -EBUSY;
		goto unlock;
	}
	if (sysfs_streq(buf, "none")) {
		led_trigger_remove(led_cdev);
		goto unlock;
	}
	ret = -EINVAL;
	down_read(&led_triggers_lock);
	list_for_each_entry(trig, &led_trigger_list, link) {
		if (sysfs_streq(buf, trig->name) && led_trigger_relevant(led_cdev, trig)) {
			down_write(&led_cdev->trigger_lock);
			ret = led_trigger_set(led_cdev, trig);
			up_write(&led_cdev->trigger_lock);
			// A trigger that failed to start is not reported as set.
			if (ret == 0)
				ret = (ssize_t)count;
			break;
		}
	}
	up_read(&led_triggers_lock);
unlock:
	mutex_unlock(&led_cdev->led_access);
	return ret;
}

// One piece of the list: written within the room left, or only measured without room.
__printf(3, 4) static int led_trigger_list_piece(char *buf, ssize_t size, const char *fmt, ...)
{
	va_list args;
	int len;

	va_start(args, fmt);
	if (size <= 0)
		len = vsnprintf(nullptr, 0, fmt, args);
	else
		len = vscnprintf(buf, (size_t)size, fmt, args);
	va_end(args);
	return len;
}

// The file's text, or its length for a null buffer.
static int led_trigger_list_text(char *buf, size_t size, struct led_classdev *led_cdev)
{
	struct led_trigger *trig;
	int len = led_trigger_list_piece(buf, (ssize_t)size, "%s", led_cdev->trigger ? "none" : "[none]");

	list_for_each_entry(trig, &led_trigger_list, link) {
		bool hit;

		if (!led_trigger_relevant(led_cdev, trig))
			continue;
		hit = led_cdev->trigger && !strcmp(led_cdev->trigger->name, trig->name);
		len += led_trigger_list_piece(buf ? buf + len : nullptr, (ssize_t)size - len, " %s%s%s", hit ? "[" : "",
					      trig->name, hit ? "]" : "");
	}
	len += led_trigger_list_piece(buf ? buf + len : nullptr, (ssize_t)size - len, "\n");
	return len;
}

ssize_t led_trigger_read(struct file *filp, struct kobject *kobj, struct bin_attribute *bin_attr, char *buf, loff_t pos,
			 size_t count)
{
	struct led_classdev *led_cdev = led_of_kobj(kobj);
	char *data;
	int len;

	down_read(&led_triggers_lock);
	down_read(&led_cdev->trigger_lock);
	len = led_trigger_list_text(nullptr, 0, led_cdev);
	data = (char *)kvmalloc((size_t)len + 1, GFP_KERNEL);
	if (!data) {
		up_read(&led_cdev->trigger_lock);
		up_read(&led_triggers_lock);
		return -ENOMEM;
	}
	len = led_trigger_list_text(data, (size_t)len + 1, led_cdev);
	up_read(&led_cdev->trigger_lock);
	up_read(&led_triggers_lock);

	ssize_t ret = memory_read_from_buffer(buf, count, &pos, data, (size_t)len);
	kvfree(data);
	return ret;
}

int led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trig)
{
	char *event;
	int ret = 0;

	if (!led_cdev->trigger && !trig)
		return 0;
	// Without memory there is only no uevent.
	event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");

	if (led_cdev->trigger) {
		struct led_trigger *old = led_cdev->trigger;

		list_del_rcu(&led_cdev->trigger_link);
		// No fan-out can still reach the LED, and nothing it queued runs later.
		synchronize_rcu();
		cancel_work_sync(&led_cdev->work);
		led_stop_software_blink(led_cdev);
		device_remove_groups(led_cdev->dev, old->groups);
		if (old->deactivate)
			old->deactivate(led_cdev);
		led_cdev->trigger = nullptr;
		led_cdev->trigger_priv = nullptr;
		led_cdev->trigger_active = false;
		led_cdev->flags &= ~LEDF_DEFAULT_TRIGGER_INIT;
		led_set_brightness(led_cdev, 0);
	}
	if (trig) {
		list_add_tail_rcu(&led_cdev->trigger_link, &trig->leds);
		led_cdev->trigger = trig;
		// An activation's own events reach the LED, and a pending "off"
		// cannot overtake it.
		synchronize_rcu();
		flush_work(&led_cdev->work);
		if (trig->activate)
			ret = trig->activate(led_cdev);
		else
			led_set_brightness(led_cdev, trig->last_level);
		if (ret)
			goto err_activate;
		ret = device_add_groups(led_cdev->dev, trig->groups);
		if (ret) {
			dev_err(led_cdev->dev, "Failed to add trigger attributes\n");
			goto err_add_groups;
		}
	}

	if (event) {
		char *envp[] = {event, nullptr};

		if (kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp))
			dev_err(led_cdev->dev, "%s: Error sending uevent\n", "led_trigger_set");
		kfree(event);
	}
	return 0;

err_add_groups:
	if (trig->deactivate)
		trig->deactivate(led_cdev);
err_activate:
	list_del_rcu(&led_cdev->trigger_link);
	synchronize_rcu();
	led_cdev->trigger = nullptr;
	led_cdev->trigger_priv = nullptr;
	led_set_brightness(led_cdev, 0);
	kfree(event);
	return ret;
}
EXPORT_SYMBOL_GPL(led_trigger_set);

void led_trigger_remove(struct led_classdev *led_cdev)
{
	down_write(&led_cdev->trigger_lock);
	led_trigger_set(led_cdev, nullptr);
	up_write(&led_cdev->trigger_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(struct led_classdev *led_cdev)
{
	struct led_trigger *trig;

	if (!led_cdev->default_trigger)
		return;
	down_read(&led_triggers_lock);
	down_write(&led_cdev->trigger_lock);
	list_for_each_entry(trig, &led_trigger_list, link) {
		if (!strcmp(led_cdev->default_trigger, trig->name) && led_trigger_relevant(led_cdev, trig)) {
			led_cdev->flags |= LEDF_DEFAULT_TRIGGER_INIT;
			led_trigger_set(led_cdev, trig);
			break;
		}
	}
	up_write(&led_cdev->trigger_lock);
	up_read(&led_triggers_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

int led_trigger_register(struct led_trigger *trig)
{
	struct led_classdev *led_cdev;
	struct led_trigger *other;

	INIT_LIST_HEAD(&trig->leds);

	down_write(&led_triggers_lock);
	list_for_each_entry(other, &led_trigger_list, link) {
		if (!strcmp(other->name, trig->name) &&
		    (trig->trigger_kind == other->trigger_kind || !trig->trigger_kind || !other->trigger_kind)) {
			up_write(&led_triggers_lock);
			return -EEXIST;
		}
	}
	list_add_tail(&trig->link, &led_trigger_list);
	up_write(&led_triggers_lock);

	// LEDs that were waiting for it as their default.
	down_read(&leds_list_lock);
	list_for_each_entry(led_cdev, &leds_list, leds_link) {
		down_write(&led_cdev->trigger_lock);
		if (!led_cdev->trigger && led_cdev->default_trigger && !strcmp(led_cdev->default_trigger, trig->name) &&
		    led_trigger_relevant(led_cdev, trig)) {
			led_cdev->flags |= LEDF_DEFAULT_TRIGGER_INIT;
			led_trigger_set(led_cdev, trig);
		}
		up_write(&led_cdev->trigger_lock);
	}
	up_read(&leds_list_lock);
	return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(struct led_trigger *trig)
{
	struct led_classdev *led_cdev;

	// Never registered (a zeroed link) or unregistered already.
	if (!trig->link.next || list_empty(&trig->link))
		return;
	down_write(&led_triggers_lock);
	list_del_init(&trig->link);
	up_write(&led_triggers_lock);

	down_read(&leds_list_lock);
	list_for_each_entry(led_cdev, &leds_list, leds_link) {
		down_write(&led_cdev->trigger_lock);
		if (led_cdev->trigger == trig)
			led_trigger_set(led_cdev, nullptr);
		up_write(&led_cdev->trigger_lock);
	}
	up_read(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

static void devm_led_trigger_release(struct device *dev, void *res)
{
	led_trigger_unregister(*(struct led_trigger **)res);
}

int devm_led_trigger_register(struct device *dev, struct led_trigger *trig)
{
	struct led_trigger **dr;
	int rc;

	dr = (struct led_trigger **)devres_alloc(devm_led_trigger_release, sizeof(*dr), GFP_KERNEL);
	if (!dr)
		return -ENOMEM;
	*dr = trig;
	rc = led_trigger_register(trig);
	if (rc)
		devres_free(dr);
	else
		devres_add(dev, dr);
	return rc;
}
EXPORT_SYMBOL_GPL(devm_led_trigger_register);

void led_trigger_register_simple(const char *name, struct led_trigger **tp)
{
	struct led_trigger *trig = (struct led_trigger *)kzalloc(sizeof(*trig), GFP_KERNEL);
	int err;

	if (!trig) {
		pr_warn("LED trigger %s failed to register (no memory)\n", name);
		*tp = nullptr;
		return;
	}
	trig->name = name;
	err = led_trigger_register(trig);
	if (err < 0) {
		kfree(trig);
		trig = nullptr;
		pr_warn("LED trigger %s failed to register (%d)\n", name, err);
	}
	*tp = trig;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(struct led_trigger *trig)
{
	if (trig)
		led_trigger_unregister(trig);
	kfree(trig);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

void led_trigger_event(struct led_trigger *trig, u32 brightness)
{
	struct led_classdev *led_cdev;

	if (!trig)
		return;
	trig->last_level = brightness;
	rcu_read_lock();
	list_for_each_entry_rcu(led_cdev, &trig->leds, trigger_link)
		led_set_brightness(led_cdev, brightness);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(led_trigger_event);

void led_trigger_blink(struct led_trigger *trig, unsigned long delay_on, unsigned long delay_off)
{
	struct led_classdev *led_cdev;

	if (!trig)
		return;
	rcu_read_lock();
	list_for_each_entry_rcu(led_cdev, &trig->leds, trigger_link)
		led_blink_set_nosleep(led_cdev, delay_on, delay_off);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long delay_on, unsigned long delay_off, int invert)
{
	struct led_classdev *led_cdev;

	if (!trig)
		return;
	// One pair of times for every LED, as a hardware-less LED writes back its defaults.
	rcu_read_lock();
	list_for_each_entry_rcu(led_cdev, &trig->leds, trigger_link)
		led_blink_set_oneshot(led_cdev, &delay_on, &delay_off, invert);
	rcu_read_unlock();
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);
