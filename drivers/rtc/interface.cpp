// Reading an RTC and programming its alarm. Armed RTC timers wait in the
// device's queue; the chip holds only one alarm, the earliest of them.
#include <zelvo/rtc.h>
#include <zelvo/errno.h>
#include <zelvo/bitops.h>

int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	if (!rtc->ops || !rtc->ops->read_time)
		return -EINVAL;
	return rtc->ops->read_time(rtc->dev.parent, tm);
}

void rtc_timer_setup(struct rtc_timer *timer, void (*func)(struct rtc_device *rtc), struct rtc_device *rtc)
{
	timerqueue_init(&timer->node);
	timer->period = 0;
	timer->enabled = 0;
	timer->func = func;
	timer->rtc = rtc;
}

static int rtc_alarm_program(struct rtc_device *rtc, ktime_t expires)
{
	struct rtc_time now;
	int err = rtc_read_time(rtc, &now);
	if (err)
		return err;
	// An alarm at or before the chip's current second would never ring.
	if (expires <= rtc_tm_to_ktime(now))
		return -ETIME;
	struct rtc_wkalrm alarm = {};
	alarm.enabled = 1;
	alarm.time = rtc_ktime_to_tm(expires);
	return rtc->ops->set_alarm(rtc->dev.parent, &alarm);
}

static void rtc_alarm_disable(struct rtc_device *rtc)
{
	if (rtc->ops && rtc->ops->alarm_irq_enable)
		rtc->ops->alarm_irq_enable(rtc->dev.parent, 0);
}

int rtc_timer_arm(struct rtc_device *rtc, struct rtc_timer *timer, ktime_t expires, ktime_t period)
{
	if (!rtc->ops || !rtc->ops->set_alarm || !(rtc->features & BIT(RTC_FEATURE_ALARM)))
		return -EINVAL;
	if (timer->enabled)
		rtc_timer_cancel(rtc, timer);
	timer->node.expires = expires;
	timer->period = period;
	timer->enabled = 1;
	if (!timerqueue_add(&rtc->timerqueue, &timer->node))
		return 0;
	// It became the earliest: the chip's alarm moves to it.
	int err = rtc_alarm_program(rtc, expires);
	if (err) {
		timerqueue_del(&rtc->timerqueue, &timer->node);
		timer->enabled = 0;
		struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
		if (next)
			(void)rtc_alarm_program(rtc, next->expires);
	}
	return err;
}

void rtc_timer_cancel(struct rtc_device *rtc, struct rtc_timer *timer)
{
	if (!timer->enabled)
		return;
	bool was_first = timerqueue_getnext(&rtc->timerqueue) == &timer->node;
	timerqueue_del(&rtc->timerqueue, &timer->node);
	timer->enabled = 0;
	if (!was_first)
		return;
	struct timerqueue_node *next = timerqueue_getnext(&rtc->timerqueue);
	if (!next || rtc_alarm_program(rtc, next->expires))
		rtc_alarm_disable(rtc);
}
