// The clock chip model of rtc_chip.h.
#include <cstddef>

#include "support/kboot.h"
#include "sim/rtc_chip.h"

#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/string.h>

namespace {

// Only ever goes up, so each chip built in a test program gets its own device name: rtcchip0,
// rtcchip1 and so on.
int chip_count;

// Frees nothing, because the device is a member of rtc_chip and its memory goes with that object.
void chip_parent_release(struct device *dev) { (void)dev; }

int chip_read_time(struct device *dev, struct rtc_time *tm)
{
	rtc_chip *c = rtc_chip::of(dev);
	if (c->read_error)
		return c->read_error;
	rtc_time64_to_tm(c->now(), tm);
	return 0;
}

int chip_set_time(struct device *dev, struct rtc_time *tm)
{
	rtc_chip *c = rtc_chip::of(dev);
	if (c->set_error)
		return c->set_error;
	// Setting the time also rearms the alarm through set_now. An alarm the clock has jumped past
	// does not fire.
	c->set_now(rtc_tm_to_time64(tm));
	c->times_set.push_back(rtc_tm_to_time64(tm));
	return 0;
}

// The alarm interrupt comes when the counter reaches the alarm.
void chip_arm(rtc_chip *c)
{
	// Any earlier start is dropped first, so callers can use this after every change of time,
	// alarm or enable.
	hrtimer_cancel(&c->alarm_timer);
	if (!c->alarm_enabled || c->alarm_secs <= c->now())
		return;
	// Converts the alarm from counter seconds to host time: set to 1000 when the host clock read 5
	// s, an alarm at 1010 fires at 15 s.
	ktime_t at = (ktime_t)c->set_at_ns + (ktime_t)(c->alarm_secs - c->secs_at_set) * NSEC_PER_SEC;
	hrtimer_start(&c->alarm_timer, at, HRTIMER_MODE_ABS);
}

// The alarm stays enabled after firing; it is not restarted unless the clock is set back before it
// or a later alarm is written.
enum hrtimer_restart chip_alarm_fired(struct hrtimer *t)
{
	rtc_chip *c = container_of(t, rtc_chip, alarm_timer);
	c->interrupts++;
	rtc_update_irq(c->rtc, 1, RTC_EVENT_IRQ | RTC_EVENT_ALARM);
	return HRTIMER_NORESTART;
}

int chip_read_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	rtc_chip *c = rtc_chip::of(dev);
	// Counted, and the hook run, before the error check: failing reads count too, and the hook can
	// still change what this read returns.
	c->alarm_reads++;
	if (c->on_read_alarm)
		c->on_read_alarm();
	if (c->read_alarm_error)
		return c->read_alarm_error;
	alarm->enabled = c->alarm_enabled;
	if (c->alarm_report) {
		alarm->time = *c->alarm_report;
		return 0;
	}
	struct rtc_time tm;
	rtc_time64_to_tm(c->alarm_secs, &tm);
	struct rtc_time *t = &alarm->time;
	t->tm_sec = c->alarm_fields & rtc_chip::SEC ? tm.tm_sec : -1;
	t->tm_min = c->alarm_fields & rtc_chip::MIN ? tm.tm_min : -1;
	t->tm_hour = c->alarm_fields & rtc_chip::HOUR ? tm.tm_hour : -1;
	t->tm_mday = c->alarm_fields & rtc_chip::MDAY ? tm.tm_mday : -1;
	t->tm_mon = c->alarm_fields & rtc_chip::MON ? tm.tm_mon : -1;
	t->tm_year = c->alarm_fields & rtc_chip::YEAR ? tm.tm_year : -1;
	return 0;
}

int chip_set_alarm(struct device *dev, struct rtc_wake_alarm *alarm)
{
	rtc_chip *c = rtc_chip::of(dev);
	// A requested failure leaves the old alarm armed and records nothing.
	if (c->set_alarm_failures > 0) {
		c->set_alarm_failures--;
		return c->set_alarm_error;
	}
	c->alarm_secs = rtc_tm_to_time64(&alarm->time);
	c->alarm_enabled = alarm->enabled;
	c->alarms_set.push_back(c->alarm_secs);
	// Same index as alarms_set, so each alarm can be compared with the time it was written.
	c->alarms_set_at.push_back(c->now());
	chip_arm(c);
	return 0;
}

int chip_alarm_irq_enable(struct device *dev, unsigned int on)
{
	rtc_chip *c = rtc_chip::of(dev);
	(on ? c->irq_on : c->irq_off)++;
	// The alarm time is kept while disabled, so enabling again rearms the same moment if it is
	// still ahead.
	c->alarm_enabled = on;
	chip_arm(c);
	return 0;
}

int chip_read_offset(struct device *dev, long *offset)
{
	*offset = rtc_chip::of(dev)->correction;
	return 0;
}

int chip_set_offset(struct device *dev, long offset)
{
	rtc_chip::of(dev)->correction = offset;
	return 0;
}

} // namespace

rtc_chip::rtc_chip(time64_t now_secs, bool wake_capable)
{
	memset(&parent, 0, sizeof(parent));
	device_initialize(&parent);
	parent.release = chip_parent_release;
	dev_set_name(&parent, "rtcchip%d", chip_count++);
	device_init_wakeup(&parent, wake_capable);
	ops = {};
	ops.read_time = chip_read_time;
	ops.set_time = chip_set_time;
	ops.read_alarm = chip_read_alarm;
	ops.set_alarm = chip_set_alarm;
	ops.alarm_irq_enable = chip_alarm_irq_enable;
	ops.read_offset = chip_read_offset;
	ops.set_offset = chip_set_offset;
	// Must come before set_now, which cancels this timer through chip_arm.
	hrtimer_init(&alarm_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS);
	alarm_timer.function = chip_alarm_fired;
	set_now(now_secs);
}

rtc_chip::~rtc_chip()
{
	// Stopped first, so the alarm cannot call into a clock that is being unregistered.
	hrtimer_cancel(&alarm_timer);
	unregister_clock();
	put_device(&parent);
}

// Whole seconds only: 2.9 s after being set to 1000 the counter reads 1002.
time64_t rtc_chip::now() const { return secs_at_set + (time64_t)((ktest_clock_ns() - set_at_ns) / NSEC_PER_SEC); }

void rtc_chip::set_now(time64_t secs)
{
	secs_at_set = secs;
	set_at_ns = ktest_clock_ns();
	chip_arm(this);
}

rtc_chip *rtc_chip::of(struct device *dev) { return container_of(dev, rtc_chip, parent); }

int rtc_chip::register_clock(time64_t range_min, u64 range_max)
{
	rtc = devm_rtc_allocate_device(&parent);
	if (IS_ERR(rtc)) {
		int err = (int)PTR_ERR(rtc);
		rtc = nullptr;
		return err;
	}
	// The clock points at the chip's own table, so the chip has to outlive it.
	rtc->ops = &ops;
	rtc->range_min = range_min;
	rtc->range_max = range_max;
	return __devm_rtc_register_device(THIS_MODULE, rtc);
}

void rtc_chip::unregister_clock()
{
	devres_release_everything(&parent);
	rtc = nullptr;
}
