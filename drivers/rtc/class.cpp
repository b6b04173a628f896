// The class of real-time clock devices: each registered device is named
// "rtc<n>" with the lowest free number and can be opened by that name.
#include <zelvo/rtc.h>
#include <zelvo/mutex.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>

static LIST_HEAD(rtc_devices);
static DEFINE_MUTEX(rtc_class_mutex);

struct device_class rtc_class = DEVICE_CLASS_INIT(rtc_class, "rtc");

int rtc_class_setup(void)
{
	int err = class_register(&rtc_class);

	if (err)
		pr_err("rtc_core: couldn't create class\n");
	return err;
}
subsys_initcall(rtc_class_setup);

// The record belongs to the clock's driver, which frees it after unregistering.
static void rtc_device_release(struct device *dev) { (void)dev; }

static bool rtc_id_taken(int id)
{
	struct rtc_device *r;

	list_for_each_entry(r, &rtc_devices, node) {
		if (r->id == id)
			return true;
	}
	return false;
}

int rtc_register_device(struct rtc_device *rtc)
{
	int id = 0;

	mutex_lock(&rtc_class_mutex);
	while (rtc_id_taken(id))
		id++;
	rtc->id = id;
	snprintf(rtc->name, sizeof(rtc->name), "rtc%d", id);
	rtc->dev.init_name = rtc->name;
	rtc->refs = 0;
	timerqueue_init_head(&rtc->timerqueue);
	list_add_tail(&rtc->node, &rtc_devices);
	mutex_unlock(&rtc_class_mutex);
	// As a device of the class it appears under /sys/class/rtc, and the
	// class's interfaces (the alarm timers' wake-up choice) see it.
	device_initialize(&rtc->dev);
	rtc->dev.dev_class = &rtc_class;
	rtc->dev.release = rtc_device_release;
	int err = device_add(&rtc->dev);

	if (err) {
		mutex_lock(&rtc_class_mutex);
		list_del_init(&rtc->node);
		mutex_unlock(&rtc_class_mutex);
		put_device(&rtc->dev);
	}
	return err;
}

void rtc_unregister_device(struct rtc_device *rtc)
{
	device_del(&rtc->dev);
	mutex_lock(&rtc_class_mutex);
	list_del_init(&rtc->node);
	// Users that still hold it find no operations any more.
	rtc->ops = nullptr;
	mutex_unlock(&rtc_class_mutex);
	put_device(&rtc->dev);
}

struct rtc_device *rtc_class_open(const char *name)
{
	struct rtc_device *r, *found = nullptr;

	mutex_lock(&rtc_class_mutex);
	list_for_each_entry(r, &rtc_devices, node) {
		if (!strcmp(r->name, name)) {
			r->refs++;
			found = r;
			break;
		}
	}
	mutex_unlock(&rtc_class_mutex);
	return found;
}

void rtc_class_close(struct rtc_device *rtc)
{
	mutex_lock(&rtc_class_mutex);
	rtc->refs--;
	mutex_unlock(&rtc_class_mutex);
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops || !rtc->ops->set_time)
		return -EINVAL;
	return rtc->ops->set_time(rtc->dev.parent, tm);
}
