// Clock-event devices: the registry, the conversion between nanoseconds and
// device ticks, the state machine of a device and the programming of its
// next interrupt. The tick takes the best registered device; the one it
// gives up waits on the released list until it is offered again.
#include <zelvo/clockchips.h>
#include <zelvo/device.h>
#include <zelvo/init.h>
#include <zelvo/clocksource.h>
#include <zelvo/timekeeping.h>
#include <zelvo/cpumask.h>
#include <zelvo/module_ref.h>
#include <zelvo/irqflags.h>
#include <zelvo/mutex.h>
#include <zelvo/string.h>
#include <zelvo/sprintf.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/math64.h>
#include "tick-internal.h"

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
// Serialises the sysfs paths; the lists themselves change with interrupts off.
static DEFINE_MUTEX(clockevents_mutex);

static u64 cev_delta2ns(unsigned long latch, struct clock_event_device *evt, bool ismax)
{
	u64 clc = (u64)latch << evt->shift;

	if (WARN_ON(!evt->mult))
		evt->mult = 1;
	u64 rnd = (u64)evt->mult - 1;
	// The shift overflowed when it does not convert back.
	if ((clc >> evt->shift) != (u64)latch)
		clc = ~0ULL;
	// Rounding up is safe for a minimum, and for a maximum only while one
	// device tick is at least one nanosecond: otherwise the rounded
	// maximum converts back to more ticks than the device takes.
	if ((~0ULL - clc > rnd) && (!ismax || evt->mult <= (1ULL << evt->shift)))
		clc += rnd;
	clc = div64_u64(clc, evt->mult);
	// Programming intervals below a microsecond are noise.
	return clc > 1000 ? clc : 1000;
}

u64 clockevent_delta2ns(unsigned long latch, struct clock_event_device *evt)
{
	return cev_delta2ns(latch, evt, false);
}

static int __clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (dev->features & CLOCK_EVT_FEAT_DUMMY)
		return 0;
	switch (state) {
	case CLOCK_EVT_STATE_DETACHED:
	case CLOCK_EVT_STATE_SHUTDOWN:
		return dev->set_state_shutdown ? dev->set_state_shutdown(dev) : 0;
	case CLOCK_EVT_STATE_PERIODIC:
		if (!(dev->features & CLOCK_EVT_FEAT_PERIODIC))
			return -ENOSYS;
		return dev->set_state_periodic ? dev->set_state_periodic(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT:
		if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
			return -ENOSYS;
		return dev->set_state_oneshot ? dev->set_state_oneshot(dev) : 0;
	case CLOCK_EVT_STATE_ONESHOT_STOPPED:
		if (WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev)))
			return -EINVAL;
		return dev->set_state_oneshot_stopped ? dev->set_state_oneshot_stopped(dev) : -ENOSYS;
	}
	return -ENOSYS;
}

void clockevents_switch_state(struct clock_event_device *dev, enum clock_event_state state)
{
	if (clockevent_get_state(dev) == state)
		return;
	// A failing callback leaves the device as it was.
	if (__clockevents_switch_state(dev, state))
		return;
	dev->state_use_accessors = state;
	// Programming divides by mult: a zero would be fatal there.
	if (clockevent_state_oneshot(dev) && WARN_ON(!dev->mult))
		dev->mult = 1;
}

void clockevents_shutdown(struct clock_event_device *dev)
{
	clockevents_switch_state(dev, CLOCK_EVT_STATE_SHUTDOWN);
	dev->next_event = KTIME_MAX;
}

// Asks for k minimum intervals on the k-th try: the device refused a shorter one.
static int clockevents_program_min_delta(struct clock_event_device *dev)
{
	s64 delta = 0;

	for (int i = 0; i < 10; i++) {
		delta += (s64)dev->min_delta_ns;
		dev->next_event = ktime_add_ns(ktime_get(), (u64)delta);
		if (clockevent_state_shutdown(dev))
			return 0;
		dev->retries++;
		u64 clc = ((u64)delta * dev->mult) >> dev->shift;
		if (dev->set_next_event((unsigned long)clc, dev) == 0)
			return 0;
	}
	return -ETIME;
}

int clockevents_program_event(struct clock_event_device *dev, ktime_t expires, bool force)
{
	if (WARN_ON_ONCE(expires < 0))
		return -ETIME;
	dev->next_event = expires;
	if (clockevent_state_shutdown(dev))
		return 0;
	WARN_ONCE(!clockevent_state_oneshot(dev), "Current state: %d\n", clockevent_get_state(dev));
	if (dev->features & CLOCK_EVT_FEAT_KTIME)
		return dev->set_next_ktime(expires, dev);

	s64 delta = ktime_sub(expires, ktime_get());
	if (delta <= 0)
		return force ? clockevents_program_min_delta(dev) : -ETIME;
	if (delta > (s64)dev->max_delta_ns)
		delta = (s64)dev->max_delta_ns;
	if (delta < (s64)dev->min_delta_ns)
		delta = (s64)dev->min_delta_ns;
	u64 clc = ((u64)delta * dev->mult) >> dev->shift;
	int rc = dev->set_next_event((unsigned long)clc, dev);
	return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_handle_noop(struct clock_event_device *dev) { (void)dev; }

void clockevents_exchange_device(struct clock_event_device *old, struct clock_event_device *new_)
{
	if (old) {
		module_put(old->owner);
		clockevents_switch_state(old, CLOCK_EVT_STATE_DETACHED);
		list_move(&old->list, &clockevents_released);
	}
	if (new_) {
		BUG_ON(!clockevent_state_detached(new_));
		clockevents_shutdown(new_);
	}
}

// Devices the tick gave up get their chance again after every registration.
static void clockevents_notify_released(void)
{
	while (!list_empty(&clockevents_released)) {
		struct clock_event_device *dev =
			list_first_entry(&clockevents_released, struct clock_event_device, list);

		list_move(&dev->list, &clockevent_devices);
		tick_check_new_device(dev);
	}
}

void clockevents_register_device(struct clock_event_device *dev)
{
	unsigned long flags;

	dev->state_use_accessors = CLOCK_EVT_STATE_DETACHED;
	if (!dev->cpumask)
		dev->cpumask = cpumask_of(0);
	if (dev->cpumask == cpu_all_mask) {
		WARN(1, "%s cpumask == cpu_all_mask, using cpu_possible_mask instead\n", dev->name);
		dev->cpumask = cpu_possible_mask;
	}
	local_irq_save(flags);
	list_add(&dev->list, &clockevent_devices);
	tick_check_new_device(dev);
	clockevents_notify_released();
	local_irq_restore(flags);
}

static void clockevents_config(struct clock_event_device *dev, u32 freq)
{
	if (!(dev->features & CLOCK_EVT_FEAT_ONESHOT))
		return;
	// The conversion must hold for the longest interval the device takes.
	u64 sec = dev->max_delta_ticks / freq;
	if (!sec)
		sec = 1;
	clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, (u32)sec);
	dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, false);
	dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, true);
}

void clockevents_config_and_register(struct clock_event_device *dev, u32 freq, unsigned long min_delta,
				     unsigned long max_delta)
{
	dev->min_delta_ticks = min_delta;
	dev->max_delta_ticks = max_delta;
	clockevents_config(dev, freq);
	clockevents_register_device(dev);
}

void clockevents_suspend_all(void)
{
	struct clock_event_device *dev;

	list_for_each_entry_reverse(dev, &clockevent_devices, list)
		if (dev->suspend && !clockevent_state_detached(dev))
			dev->suspend(dev);
}

void clockevents_resume_all(void)
{
	struct clock_event_device *dev;

	list_for_each_entry(dev, &clockevent_devices, list)
		if (dev->resume && !clockevent_state_detached(dev))
			dev->resume(dev);
}

// Taking a device off duty.

// 0 for an unused device, now gone; -EAGAIN for the tick device, which
// needs a replacement; -EBUSY for anything else in use.
static int __clockevents_try_unbind(struct clock_event_device *ced)
{
	if (clockevent_state_detached(ced)) {
		list_del_init(&ced->list);
		return 0;
	}
	return ced == tick_cpu_device.evtdev ? -EAGAIN : -EBUSY;
}

static int clockevents_replace(struct clock_event_device *ced)
{
	struct clock_event_device *dev, *newdev = nullptr;

	list_for_each_entry(dev, &clockevent_devices, list) {
		if (dev == ced || !clockevent_state_detached(dev))
			continue;
		if (!tick_check_replacement(newdev, dev))
			continue;
		if (!try_module_get(dev->owner))
			continue;
		if (newdev)
			module_put(newdev->owner);
		newdev = dev;
	}
	if (!newdev)
		return -EBUSY;
	tick_install_replacement(newdev);
	list_del_init(&ced->list);
	return 0;
}

static int clockevents_unbind_locked(struct clock_event_device *ced)
{
	unsigned long flags;

	local_irq_save(flags);
	int ret = __clockevents_try_unbind(ced);
	if (ret == -EAGAIN)
		ret = clockevents_replace(ced);
	local_irq_restore(flags);
	return ret;
}

int clockevents_unbind_device(struct clock_event_device *ced, int cpu)
{
	(void)cpu;
	mutex_lock(&clockevents_mutex);
	int ret = clockevents_unbind_locked(ced);
	mutex_unlock(&clockevents_mutex);
	return ret;
}

ssize_t current_device_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)dev;
	(void)attr;
	unsigned long flags;

	local_irq_save(flags);
	struct clock_event_device *cd = tick_cpu_device.evtdev;
	ssize_t count = snprintf(buf, 4096, "%s\n", cd ? cd->name : "");
	local_irq_restore(flags);
	return count;
}

ssize_t unbind_device_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
	(void)dev;
	(void)attr;
	char name[CS_NAME_LEN];
	ssize_t ret = sysfs_get_uname(buf, name, count);

	if (ret < 0)
		return ret;
	ret = -ENODEV;
	mutex_lock(&clockevents_mutex);
	struct clock_event_device *iter;
	list_for_each_entry(iter, &clockevent_devices, list) {
		if (!strcmp(iter->name, name)) {
			ret = clockevents_unbind_locked(iter);
			break;
		}
	}
	mutex_unlock(&clockevents_mutex);
	return ret ? ret : (ssize_t)count;
}

/* ---- /sys/devices/system/clockevents/clockevent0 ---- */

static const struct device_attribute dev_attr_current_device = __ATTR_RO(current_device);
static const struct device_attribute dev_attr_unbind_device = __ATTR_WO(unbind_device);
static const struct attribute *clockevents_attrs[] = {&dev_attr_current_device.attr, &dev_attr_unbind_device.attr,
						       nullptr};
static const struct attribute_group clockevents_group = {.attrs = (struct attribute **)clockevents_attrs};
static const struct attribute_group *clockevents_groups[] = {&clockevents_group, nullptr};

static const struct bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
// The one processor's tick device; never released.
static struct device clockevents_device;

static void clockevents_device_release(struct device *dev) { (void)dev; }

int clockevents_sysfs_setup(void)
{
	int error = subsys_system_register(&clockevents_subsys, nullptr);

	if (error)
		return error;
	device_initialize(&clockevents_device);
	clockevents_device.id = 0;
	clockevents_device.bus = &clockevents_subsys;
	clockevents_device.groups = clockevents_groups;
	clockevents_device.release = clockevents_device_release;
	return device_add(&clockevents_device);
}
device_initcall(clockevents_sysfs_setup);
