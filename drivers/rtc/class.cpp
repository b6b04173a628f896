// The class of real-time clocks: a driver allocates an rtc_device on its
// hardware device, fills in its operations and range, and registers it as
// "rtcN" (the device tree's "rtcN" alias when free, else the lowest free
// number). Registration extends a clock whose hardware range is too small
// by an offset, takes over an alarm the chip already holds, makes the node
// and /proc file, and sets the system clock from rtc0. Everything goes
// with the hardware device through its managed resources.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/idr.h>
#include <zelvo/init.h>
#include <zelvo/kdev_t.h>
#include <zelvo/module_ref.h>
#include <zelvo/of.h>
#include <zelvo/printk.h>
#include <zelvo/property.h>
#include <zelvo/rtc.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

struct device_class rtc_class = DEVICE_CLASS_INIT(rtc_class, "rtc");
int hctosys_result = -ENODEV;

static DEFINE_IDA(rtc_ida);

int rtc_class_setup(void)
{
	int err = class_register(&rtc_class);

	if (err) {
		pr_err("rtc_core: couldn't create class\n");
		return err;
	}
	// Without node numbers the clocks still register, with no nodes.
	rtc_node_region_init();
	return 0;
}
subsys_initcall(rtc_class_setup);

// The device's last reference: no timer may wait any more, nor the work run.
static void rtc_release(struct device *dev)
{
	struct rtc_device *rtc = to_rtc_device(dev);
	struct timerqueue_node *node;

	mutex_lock(&rtc->ops_lock);
	while ((node = timerqueue_getnext(&rtc->timer_queue))) {
		timerqueue_del(&rtc->timer_queue, node);
		container_of(node, struct rtc_timer, node)->enabled = 0;
	}
	mutex_unlock(&rtc->ops_lock);
	cancel_work_sync(&rtc->timer_work);
	ida_free(&rtc_ida, (unsigned int)rtc->id);
	kfree(rtc);
}

// The device tree's "rtcN" alias of the device (or, without a node, of its
// parent) when that number is free, else the lowest free one.
static int rtc_allocate_id(struct device *dev)
{
	struct device_node *np = dev->of_node;

	if (!np && dev->parent)
		np = dev->parent->of_node;
	if (np) {
		int of_id = of_alias_get_id(np, "rtc");

		if (of_id >= 0) {
			int id = ida_alloc_range(&rtc_ida, (unsigned int)of_id, (unsigned int)of_id, GFP_KERNEL);

			if (id >= 0)
				return id;
			dev_warn(dev, "/aliases ID %d not available\n", of_id);
		}
	}
	return ida_alloc(&rtc_ida, GFP_KERNEL);
}

static void devm_rtc_release_device(void *res)
{
	struct rtc_device *rtc = (struct rtc_device *)res;

	put_device(&rtc->dev);
}

struct rtc_device *devm_rtc_allocate_device(struct device *dev)
{
	int id = rtc_allocate_id(dev);

	if (id < 0)
		return (struct rtc_device *)ERR_PTR(id);
	struct rtc_device *rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (!rtc) {
		ida_free(&rtc_ida, (unsigned int)id);
		return (struct rtc_device *)ERR_PTR(-ENOMEM);
	}
	rtc->id = id;
	mutex_init(&rtc->ops_lock);
	spin_lock_init(&rtc->event_lock);
	init_waitqueue_head(&rtc->irq_queue);
	rtc->periodic_freq = 1;
	rtc->max_user_freq = 64;
	rtc->set_time_lead_ns = 1005000000;
	rtc->features = BIT(RTC_HAS_ALARM) | BIT(RTC_HAS_UPDATE_IRQ);
	rtc_timers_prepare(rtc);

	device_initialize(&rtc->dev);
	rtc->dev.parent = dev;
	rtc->dev.dev_class = &rtc_class;
	rtc->dev.groups = rtc_default_groups;
	rtc->dev.release = rtc_release;
	int err = dev_set_name(&rtc->dev, "rtc%d", id);
	if (err) {
		put_device(&rtc->dev);
		return (struct rtc_device *)ERR_PTR(err);
	}
	err = devm_add_action_or_reset(dev, devm_rtc_release_device, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}

// A clock whose hardware holds fewer years than wanted counts from the
// first second of its "start-year": what the chip reads is moved by whole
// windows of its range (or onto the start) so that it falls after it.
static void rtc_device_get_offset(struct rtc_device *rtc)
{
	u32 start_year;

	if (rtc->range_min == (time64_t)rtc->range_max)
		return;
	if (!device_property_read_u32(rtc->dev.parent, "start-year", &start_year)) {
		rtc->start_time = mktime64(start_year, 1, 1, 0, 0, 0);
		rtc->start_time_set = true;
	} else if (!rtc->start_time_set) {
		return;
	}

	time64_t range_secs = (time64_t)(rtc->range_max - (u64)rtc->range_min + 1);
	bool after_range = rtc->start_time >= 0 && (u64)rtc->start_time > rtc->range_max;

	if (after_range || rtc->start_time + range_secs - 1 < rtc->range_min)
		rtc->offset_secs = rtc->start_time - rtc->range_min;
	else if (rtc->start_time > rtc->range_min)
		rtc->offset_secs = range_secs;
	else if (rtc->start_time < rtc->range_min)
		rtc->offset_secs = -range_secs;
	else
		rtc->offset_secs = 0;
}

// rtc0 sets the system clock at registration, half a second into its second.
static void rtc_hctosys(struct rtc_device *rtc)
{
	struct rtc_time tm;
	int err = rtc_read_time(rtc, &tm);

	if (err) {
		dev_err(rtc->dev.parent, "hctosys: unable to read the hardware clock\n");
		hctosys_result = err;
		return;
	}
	struct timespec64 ts = {rtc_tm_to_time64(&tm), NSEC_PER_SEC / 2};
	// The system clock counts in 32-bit seconds.
	if (ts.tv_sec > INT_MAX) {
		hctosys_result = -ERANGE;
		return;
	}
	err = do_settimeofday64(&ts);
	dev_info(rtc->dev.parent, "setting system clock to %ptR UTC (%lld)\n", &tm, (long long)ts.tv_sec);
	hctosys_result = err;
}

// Taken away with the hardware device. The files go before the operations
// are cleared, outside ops_lock: removing them waits for readers, which may
// be waiting for that lock.
static void devm_rtc_unregister_device(void *data)
{
	struct rtc_device *rtc = (struct rtc_device *)data;

	rtc_proc_del_device(rtc);
	if (!test_bit(RTC_NODE_NONE, &rtc->node_flags))
		cdev_device_del(&rtc->node_cdev, &rtc->dev);
	mutex_lock(&rtc->ops_lock);
	rtc->ops = nullptr;
	mutex_unlock(&rtc->ops_lock);
}

int __devm_rtc_register_device(struct module *owner, struct rtc_device *rtc)
{
	struct rtc_wake_alarm alarm;

	if (!rtc->ops)
		return -EINVAL;
	if (!rtc->ops->set_alarm)
		clear_bit(RTC_HAS_ALARM, &rtc->features);
	if (rtc->ops->set_offset)
		set_bit(RTC_HAS_CORRECTION, &rtc->features);
	rtc->owner_module = owner;
	rtc_device_get_offset(rtc);

	// An alarm the chip already holds becomes the wake alarm.
	if (!rtc_read_stored_alarm(rtc, &alarm) && !rtc_valid_tm(&alarm.time))
		rtc_initialize_alarm(rtc, &alarm);

	rtc_node_prepare(rtc);
	int err = cdev_device_add(&rtc->node_cdev, &rtc->dev);
	if (err) {
		set_bit(RTC_NODE_NONE, &rtc->node_flags);
		dev_warn(rtc->dev.parent, "failed to add char device %d:%d\n", (int)MAJOR(rtc->dev.devt), rtc->id);
	}
	rtc_proc_add_device(rtc);
	dev_info(rtc->dev.parent, "registered as %s\n", dev_name(&rtc->dev));
	if (!strcmp(dev_name(&rtc->dev), "rtc0"))
		rtc_hctosys(rtc);
	return devm_add_action_or_reset(rtc->dev.parent, devm_rtc_unregister_device, rtc);
}

struct rtc_device *devm_rtc_device_register(struct device *dev, const char *name, const struct rtc_driver_ops *ops,
					    struct module *owner)
{
	(void)name;
	struct rtc_device *rtc = devm_rtc_allocate_device(dev);

	if (IS_ERR(rtc))
		return rtc;
	rtc->ops = ops;
	int err = __devm_rtc_register_device(owner, rtc);
	if (err)
		return (struct rtc_device *)ERR_PTR(err);
	return rtc;
}

static size_t rtc_groups_count(const struct attribute_group *const *groups)
{
	size_t n = 0;

	while (groups && groups[n])
		n++;
	return n;
}

int rtc_add_groups(struct rtc_device *rtc, const struct attribute_group **grps)
{
	if (!grps)
		return -EINVAL;
	const struct attribute_group **old = rtc->dev.groups;
	size_t old_cnt = rtc_groups_count(old), add_cnt = rtc_groups_count(grps);
	const struct attribute_group **groups = (const struct attribute_group **)devm_kcalloc(
		rtc->dev.parent, old_cnt + add_cnt + 1, sizeof(*groups), GFP_KERNEL);

	if (!groups)
		return -ENOMEM;
	if (old_cnt)
		memcpy(groups, old, old_cnt * sizeof(*groups));
	memcpy(groups + old_cnt, grps, add_cnt * sizeof(*groups));
	rtc->dev.groups = groups;
	if (old && old != rtc_default_groups)
		devm_kfree(rtc->dev.parent, old);
	return 0;
}

int rtc_add_group(struct rtc_device *rtc, const struct attribute_group *grp)
{
	const struct attribute_group *groups[] = {grp, nullptr};

	return rtc_add_groups(rtc, groups);
}

static int rtc_match_name(struct device *dev, const void *name) { return !strcmp(dev_name(dev), (const char *)name); }

struct rtc_device *rtc_class_open(const char *name)
{
	// Before start-up made the class there is no clock to find.
	if (!class_is_registered(&rtc_class))
		return nullptr;
	struct device *dev = class_find_device(&rtc_class, nullptr, name, rtc_match_name);

	if (!dev)
		return nullptr;
	struct rtc_device *rtc = to_rtc_device(dev);
	if (!try_module_get(rtc->owner_module)) {
		put_device(dev);
		return nullptr;
	}
	return rtc;
}

void rtc_class_close(struct rtc_device *rtc)
{
	module_put(rtc->owner_module);
	put_device(&rtc->dev);
}
