// Reading and setting a clock, and its alarms. The chip has one hardware
// alarm; the wake alarm, the once-a-second update events and kernel users
// are software timers in one queue ordered by expiry, and the hardware
// always holds the earliest. When it fires, the timer work expires every
// due timer, re-arms the periodic ones and programs the next. An expiry
// that is already past never reaches the hardware: the work fires it.
// Every driver call and every change of the queue holds ops_lock.
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fcntl.h>
#include <zelvo/printk.h>
#include <zelvo/rtc.h>
#include <zelvo/signal.h>
#include <zelvo/string.h>

// ---- Time ----

// The range a clock can be set to: the hardware's, or from the start year on.
static int rtc_check_range(struct rtc_device *rtc, const struct rtc_time *tm)
{
	if (rtc->range_min == (time64_t)rtc->range_max)
		return 0;
	time64_t time = rtc_tm_to_time64(tm);
	time64_t min = rtc->start_time_set ? rtc->start_time : rtc->range_min;
	u64 max = rtc->start_time_set ? (u64)rtc->start_time + rtc->range_max - (u64)rtc->range_min : rtc->range_max;

	if (time < min || (time >= 0 && (u64)time > max))
		return -ERANGE;
	return 0;
}

// What the hardware read, moved by the offset unless it lies in the part of
// its range that counts from the start year as it is.
static void rtc_apply_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	time64_t secs = rtc_tm_to_time64(tm);

	if (rtc->range_min < rtc->start_time && secs >= rtc->start_time)
		return;
	if (rtc->start_time < rtc->range_min &&
	    secs <= (time64_t)((u64)rtc->start_time + rtc->range_max - (u64)rtc->range_min))
		return;
	rtc_time64_to_tm(secs + rtc->offset_secs, tm);
}

// A time (or alarm) for the hardware, moved back into its range.
static void rtc_remove_offset(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->offset_secs)
		return;
	time64_t secs = rtc_tm_to_time64(tm);

	if (secs >= rtc->range_min && secs >= 0 && (u64)secs <= rtc->range_max)
		return;
	rtc_time64_to_tm(secs - rtc->offset_secs, tm);
}

// The caller holds ops_lock.
static int rtc_read_time_locked(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!rtc->ops->read_time)
		return -EINVAL;
	memset(tm, 0, sizeof(*tm));
	int err = rtc->ops->read_time(rtc->dev.parent, tm);
	if (err < 0)
		return err;
	if (rtc->offset_secs)
		rtc_apply_offset(rtc, tm);
	return rtc_valid_tm(tm);
}

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	err = rtc_read_time_locked(rtc, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_set_time(struct rtc_device *rtc, struct rtc_time *time)
{
	struct rtc_time tm = *time;
	int err = rtc_valid_tm(&tm);

	if (err)
		return err;
	err = rtc_check_range(rtc, &tm);
	if (err)
		return err;
	rtc_remove_offset(rtc, &tm);

	// Update events count the clock's seconds: they stop across the jump.
	bool updates = rtc->update_timer.enabled;
	if (updates) {
		err = rtc_update_irq_enable(rtc, 0);
		if (err)
			return err;
	}
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_time)
		err = -EINVAL;
	else
		err = rtc->ops->set_time(rtc->dev.parent, &tm);
	mutex_unlock(&rtc->ops_lock);
	// The jump may have taken a timer past its expiry.
	queue_work(system_wq, &rtc->timer_work);
	if (updates) {
		int again = rtc_update_irq_enable(rtc, 1);

		if (!err)
			err = again;
	}
	return err;
}

static int rtc_offset_call(struct rtc_device *rtc, long *get, long set)
{
	int err;

	mutex_lock(&rtc->ops_lock);
	if (!rtc->ops)
		err = -ENODEV;
	else if (get)
		err = rtc->ops->read_offset ? rtc->ops->read_offset(rtc->dev.parent, get) : -EINVAL;
	else
		err = rtc->ops->set_offset ? rtc->ops->set_offset(rtc->dev.parent, set) : -EINVAL;
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_offset_get(struct rtc_device *rtc, long *offset) { return rtc_offset_call(rtc, offset, 0); }

int rtc_offset_set(struct rtc_device *rtc, long offset) { return rtc_offset_call(rtc, nullptr, offset); }

// ---- The hardware alarm and the timer queue ----

// Programs the hardware alarm; the caller holds ops_lock. -ETIME for a time
// the clock has reached already.
static int __rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm)
{
	struct rtc_time now;
	int err = rtc_valid_tm(&alarm->time);

	if (err)
		return err;
	err = rtc_read_time_locked(rtc, &now);
	if (err)
		return err;
	if (rtc_tm_to_time64(&alarm->time) <= rtc_tm_to_time64(&now))
		return -ETIME;
	rtc_remove_offset(rtc, &alarm->time);
	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_HAS_ALARM, &rtc->features) || !rtc->ops->set_alarm)
		return -EINVAL;
	return rtc->ops->set_alarm(rtc->dev.parent, alarm);
}

static int rtc_program_expiry(struct rtc_device *rtc, ktime_t expires)
{
	struct rtc_wake_alarm alarm = {};

	alarm.enabled = 1;
	alarm.time = rtc_ktime_to_tm(expires);
	return __rtc_set_alarm(rtc, &alarm);
}

static void rtc_alarm_disable(struct rtc_device *rtc)
{
	if (!rtc->ops || !test_bit(RTC_HAS_ALARM, &rtc->features) || !rtc->ops->alarm_irq_enable)
		return;
	rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

// The hardware is programmed only when the timer becomes the earliest of
// those still to come.
static int rtc_queue_timer(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct rtc_time tm;
	int err = rtc_read_time_locked(rtc, &tm);

	if (err)
		return err;
	timer->enabled = 1;
	ktime_t now = rtc_tm_to_ktime(tm);
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timer_queue);
	while (next && next->expires < now)
		next = timerqueue_iterate_next(next);
	timerqueue_add(&rtc->timer_queue, &timer->node);
	if (next && timer->node.expires >= next->expires)
		return 0;
	err = rtc_program_expiry(rtc, timer->node.expires);
	if (err == -ETIME) {
		queue_work(system_wq, &rtc->timer_work);
	} else if (err) {
		timerqueue_del(&rtc->timer_queue, &timer->node);
		timer->enabled = 0;
		return err;
	}
	return 0;
}

static void rtc_dequeue_timer(struct rtc_device *rtc, struct rtc_timer *timer)
{
	struct timerqueue_node *first = timerqueue_getnext(&rtc->timer_queue);

	timerqueue_del(&rtc->timer_queue, &timer->node);
	timer->enabled = 0;
	if (first != &timer->node)
		return;
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timer_queue);
	if (!next) {
		rtc_alarm_disable(rtc);
		return;
	}
	if (rtc_program_expiry(rtc, next->expires) == -ETIME)
		queue_work(system_wq, &rtc->timer_work);
}

// Attempts at programming the next expiry before its timer is dropped.
#define RTC_PROGRAM_ATTEMPTS 4

void rtc_timer_work(struct work_struct *work)
{
	struct rtc_device *rtc = container_of(work, struct rtc_device, timer_work);
	struct timerqueue_node *next;
	struct rtc_time tm;

	mutex_lock(&rtc->ops_lock);
again:
	// Without a reading nothing is known to be due: the next event retries.
	if (rtc_read_time_locked(rtc, &tm))
		goto out;
	{
		ktime_t now = rtc_tm_to_ktime(tm);

		while ((next = timerqueue_getnext(&rtc->timer_queue)) && next->expires <= now) {
			struct rtc_timer *timer = container_of(next, struct rtc_timer, node);

			timerqueue_del(&rtc->timer_queue, &timer->node);
			timer->enabled = 0;
			if (timer->func)
				timer->func(timer->rtc);
			// A period that no longer moves the expiry (past what a
			// ktime_t holds) would fire again at once, for ever.
			ktime_t next_expiry = ktime_add_safe(timer->node.expires, timer->period);
			if (timer->period && next_expiry > timer->node.expires) {
				timer->node.expires = next_expiry;
				timer->enabled = 1;
				timerqueue_add(&rtc->timer_queue, &timer->node);
			}
		}
	}
	if (!next) {
		rtc_alarm_disable(rtc);
		goto out;
	}
	for (int attempt = 1;; attempt++) {
		int err = rtc_program_expiry(rtc, next->expires);

		if (!err)
			break;
		if (err == -ETIME)
			goto again;
		if (attempt < RTC_PROGRAM_ATTEMPTS)
			continue;
		struct rtc_timer *timer = container_of(next, struct rtc_timer, node);
		timerqueue_del(&rtc->timer_queue, &timer->node);
		timer->enabled = 0;
		dev_err(&rtc->dev, "__rtc_set_alarm: err=%d\n", err);
		goto again;
	}
out:
	mutex_unlock(&rtc->ops_lock);
}

void rtc_update_irq(struct rtc_device *rtc, unsigned long num, unsigned long events)
{
	(void)num;
	(void)events;
	if (IS_ERR_OR_NULL(rtc))
		return;
	queue_work(system_wq, &rtc->timer_work);
}

void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->period = 0;
	timer->func = func;
	timer->rtc = rtc;
	timer->enabled = 0;
}

int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_dequeue_timer(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	int err = rtc_queue_timer(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	mutex_lock(&rtc->ops_lock);
	if (timer->enabled)
		rtc_dequeue_timer(rtc, timer);
	mutex_unlock(&rtc->ops_lock);
}

// ---- The wake alarm ----

int rtc_set_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm)
{
	if (!rtc->ops)
		return -ENODEV;
	if (!test_bit(RTC_HAS_ALARM, &rtc->features))
		return -EINVAL;
	int err = rtc_valid_tm(&alarm->time);
	if (err)
		return err;
	err = rtc_check_range(rtc, &alarm->time);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (rtc->alarm_timer.enabled)
		rtc_dequeue_timer(rtc, &rtc->alarm_timer);
	rtc->alarm_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	// A chip whose alarm ignores seconds rings at the start of the minute.
	if (test_bit(RTC_ALARM_MINUTES, &rtc->features))
		rtc->alarm_timer.node.expires -= (ktime_t)alarm->time.tm_sec * NSEC_PER_SEC;
	rtc->alarm_timer.period = 0;
	if (alarm->enabled)
		err = rtc_queue_timer(rtc, &rtc->alarm_timer);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_read_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (!rtc->ops) {
		err = -ENODEV;
	} else if (!test_bit(RTC_HAS_ALARM, &rtc->features)) {
		err = -EINVAL;
	} else {
		memset(alarm, 0, sizeof(*alarm));
		alarm->enabled = (unsigned char)rtc->alarm_timer.enabled;
		alarm->time = rtc_ktime_to_tm(rtc->alarm_timer.node.expires);
	}
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// An alarm found in the hardware at registration: queued as the wake alarm
// without programming the hardware again.
int rtc_initialize_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm)
{
	struct rtc_time now;
	int err = rtc_valid_tm(&alarm->time);

	if (err)
		return err;
	err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	rtc->alarm_timer.node.expires = rtc_tm_to_ktime(alarm->time);
	rtc->alarm_timer.period = 0;
	if (alarm->enabled && rtc_tm_to_ktime(now) < rtc->alarm_timer.node.expires) {
		rtc->alarm_timer.enabled = 1;
		timerqueue_add(&rtc->timer_queue, &rtc->alarm_timer.node);
	}
	mutex_unlock(&rtc->ops_lock);
	return 0;
}

static bool rtc_same_minute(const struct rtc_time *a, const struct rtc_time *b)
{
	return a->tm_min == b->tm_min && a->tm_hour == b->tm_hour && a->tm_mon == b->tm_mon && a->tm_year == b->tm_year;
}

// Which date field of an alarm the hardware did not hold: the roll-over
// that takes the alarm past now steps by it.
enum rtc_missing_field { RTC_MISSING_NONE, RTC_MISSING_DAY, RTC_MISSING_MONTH, RTC_MISSING_YEAR };

static enum rtc_missing_field rtc_complete_alarm(struct rtc_time *alarm, const struct rtc_time *now)
{
	enum rtc_missing_field missing = RTC_MISSING_NONE;

	if (alarm->tm_sec == -1)
		alarm->tm_sec = now->tm_sec;
	if (alarm->tm_min == -1)
		alarm->tm_min = now->tm_min;
	if (alarm->tm_hour == -1)
		alarm->tm_hour = now->tm_hour;
	if (alarm->tm_mday < 1 || alarm->tm_mday > 31) {
		alarm->tm_mday = now->tm_mday;
		missing = RTC_MISSING_DAY;
	}
	if ((unsigned int)alarm->tm_mon > 11) {
		alarm->tm_mon = now->tm_mon;
		if (missing == RTC_MISSING_NONE)
			missing = RTC_MISSING_MONTH;
	}
	if (alarm->tm_year == -1) {
		alarm->tm_year = now->tm_year;
		if (missing == RTC_MISSING_NONE)
			missing = RTC_MISSING_YEAR;
	}
	return missing;
}

static void rtc_roll_alarm(struct rtc_device *rtc, struct rtc_time *alarm, enum rtc_missing_field missing)
{
	switch (missing) {
	case RTC_MISSING_DAY:
		rtc_time64_to_tm(rtc_tm_to_time64(alarm) + 24 * 60 * 60, alarm);
		break;
	case RTC_MISSING_MONTH:
		do {
			if (alarm->tm_mon < 11) {
				alarm->tm_mon++;
			} else {
				alarm->tm_mon = 0;
				alarm->tm_year++;
			}
		} while (rtc_month_days((unsigned int)alarm->tm_mon, (unsigned int)alarm->tm_year + 1900) <
			 alarm->tm_mday);
		break;
	case RTC_MISSING_YEAR:
		do {
			alarm->tm_year++;
		} while (rtc_month_days(1, (unsigned int)alarm->tm_year + 1900) != 29 && rtc_valid_tm(alarm));
		break;
	default:
		dev_warn(&rtc->dev, "alarm rollover not handled\n");
		break;
	}
}

int rtc_read_stored_alarm(struct rtc_device *rtc, struct rtc_wake_alarm *alarm)
{
	struct rtc_time before, now;
	int err = rtc_read_time(rtc, &before);

	if (err)
		return err;
	for (;;) {
		mutex_lock(&rtc->ops_lock);
		if (!rtc->ops)
			err = -ENODEV;
		else if (!test_bit(RTC_HAS_ALARM, &rtc->features) || !rtc->ops->read_alarm)
			err = -EINVAL;
		else {
			alarm->enabled = 0;
			alarm->pending = 0;
			memset(&alarm->time, 0xff, sizeof(alarm->time));
			err = rtc->ops->read_alarm(rtc->dev.parent, alarm);
		}
		mutex_unlock(&rtc->ops_lock);
		if (err)
			return err;
		if (!rtc_valid_tm(&alarm->time))
			goto done;
		err = rtc_read_time(rtc, &now);
		if (err)
			return err;
		// A minute boundary between the readings may have changed the
		// fields the alarm is completed from: read it again.
		if (rtc_same_minute(&before, &now))
			break;
		before = now;
	}

	{
		enum rtc_missing_field missing = rtc_complete_alarm(&alarm->time, &now);

		if (!rtc_valid_tm(&alarm->time) && rtc_tm_to_time64(&now) >= rtc_tm_to_time64(&alarm->time))
			rtc_roll_alarm(rtc, &alarm->time, missing);
	}
done:
	err = rtc_valid_tm(&alarm->time);
	if (err && alarm->enabled) {
		dev_warn(&rtc->dev, "invalid alarm value: %ptR\n", &alarm->time);
		return err;
	}
	if (rtc->offset_secs)
		rtc_apply_offset(rtc, &alarm->time);
	return err;
}

// ---- Interrupt enables ----

int rtc_alarm_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int on = enabled ? 1 : 0;
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (rtc->alarm_timer.enabled != on) {
		if (on) {
			err = rtc_queue_timer(rtc, &rtc->alarm_timer);
			if (err)
				goto out;
		} else {
			rtc_dequeue_timer(rtc, &rtc->alarm_timer);
		}
	}
	if (!rtc->ops)
		err = -ENODEV;
	else if (!test_bit(RTC_HAS_ALARM, &rtc->features) || !rtc->ops->alarm_irq_enable)
		err = -EINVAL;
	else
		err = rtc->ops->alarm_irq_enable(rtc->dev.parent, enabled);
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

int rtc_update_irq_enable(struct rtc_device *rtc, unsigned int enabled)
{
	int on = enabled ? 1 : 0;
	int err = mutex_lock_interruptible(&rtc->ops_lock);

	if (err)
		return err;
	if (rtc->update_timer.enabled == on)
		goto out;
	// Update events are a one-second periodic timer on the alarm.
	if (!test_bit(RTC_HAS_UPDATE_IRQ, &rtc->features) || !test_bit(RTC_HAS_ALARM, &rtc->features)) {
		err = -EINVAL;
		goto out;
	}
	if (on) {
		struct rtc_time tm;

		err = rtc_read_time_locked(rtc, &tm);
		if (err)
			goto out;
		rtc->update_timer.node.expires = ktime_add_safe(rtc_tm_to_ktime(tm), NSEC_PER_SEC);
		rtc->update_timer.period = NSEC_PER_SEC;
		err = rtc_queue_timer(rtc, &rtc->update_timer);
	} else {
		rtc_dequeue_timer(rtc, &rtc->update_timer);
	}
out:
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// ---- The periodic interrupt ----

static void rtc_periodic_start(struct rtc_device *rtc)
{
	ktime_t period = NSEC_PER_SEC / rtc->periodic_freq;

	hrtimer_start(&rtc->periodic_timer, period, HRTIMER_MODE_REL);
}

// Cancelled by retrying, so that the caller never waits on a running callback.
static void rtc_periodic_stop(struct rtc_device *rtc)
{
	while (hrtimer_try_to_cancel(&rtc->periodic_timer) < 0)
		cpu_relax();
}

int rtc_set_periodic_state(struct rtc_device *rtc, int enabled)
{
	rtc_periodic_stop(rtc);
	if (enabled)
		rtc_periodic_start(rtc);
	rtc->periodic_enabled = enabled;
	return 0;
}

int rtc_set_periodic_freq(struct rtc_device *rtc, int freq)
{
	if (freq <= 0 || freq > RTC_PERIODIC_FREQ_MAX)
		return -EINVAL;
	rtc->periodic_freq = freq;
	if (rtc->periodic_enabled) {
		rtc_periodic_stop(rtc);
		rtc_periodic_start(rtc);
	}
	return 0;
}

// ---- Events for the node's readers ----

static void rtc_post_event(struct rtc_device *rtc, unsigned long count, unsigned long kind)
{
	unsigned long flags;

	spin_lock_irqsave(&rtc->event_lock, flags);
	rtc->event_word = (rtc->event_word + (count << RTC_EVENT_COUNT_SHIFT)) | RTC_EVENT_IRQ | kind;
	spin_unlock_irqrestore(&rtc->event_lock, flags);
	wake_up_interruptible(&rtc->irq_queue);
	kill_fasync(&rtc->async_list, SIGIO, POLL_IN);
}

static void rtc_alarm_timer_fired(struct rtc_device *rtc) { rtc_post_event(rtc, 1, RTC_EVENT_ALARM); }

static void rtc_update_timer_fired(struct rtc_device *rtc) { rtc_post_event(rtc, 1, RTC_EVENT_UPDATE); }

// Interrupt context: every period passed since the last expiry counts.
static enum hrtimer_restart rtc_periodic_timer_fired(struct hrtimer *timer)
{
	struct rtc_device *rtc = container_of(timer, struct rtc_device, periodic_timer);
	ktime_t period = NSEC_PER_SEC / rtc->periodic_freq;
	u64 count = hrtimer_forward(timer, hrtimer_cb_get_time(timer), period);

	rtc_post_event(rtc, (unsigned long)count, RTC_EVENT_PERIODIC);
	return HRTIMER_RESTART;
}

void rtc_timers_prepare(struct rtc_device *rtc)
{
	timerqueue_init_head(&rtc->timer_queue);
	INIT_WORK(&rtc->timer_work, rtc_timer_work);
	rtc_timer_setup(&rtc->alarm_timer, rtc_alarm_timer_fired, rtc);
	rtc_timer_setup(&rtc->update_timer, rtc_update_timer_fired, rtc);
	hrtimer_init(&rtc->periodic_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	rtc->periodic_timer.function = rtc_periodic_timer_fired;
}
