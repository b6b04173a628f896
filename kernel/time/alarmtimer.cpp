// Alarm timers: hrtimers on the real-time and boot-time clocks, also kept
// in a queue per clock so that suspend can program the earliest into an
// RTC that wakes the system. The first suitable RTC added becomes the
// wake-up RTC for good; without one, the POSIX alarm clocks refuse service
// while kernel users still get ordinary timers.
#include <zelvo/alarmtimer.h>
#include <zelvo/posix-timers.h>
#include <zelvo/rtc.h>
#include <zelvo/platform_device.h>
#include <zelvo/device.h>
#include <zelvo/module_ref.h>
#include <zelvo/timekeeping.h>
#include <zelvo/capability.h>
#include <zelvo/restart_block.h>
#include <zelvo/sched.h>
#include <zelvo/irqflags.h>
#include <zelvo/init.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/kernel.h>
#include <zelvo/jiffies.h>
#include <zelvo/spinlock.h>

// Each alarm lives twice: as an hrtimer that fires while the system is awake, and as a node in its
// clock's queue, ordered by expiry. The two are started, cancelled and fired together, so at
// suspend the queue heads show what is due next, and the nearest is programmed into the chosen RTC
// as a time relative to now. POSIX timers and sleeps are layered on the same alarms. The queues
// and the RTC pointer are shared state, accessed with interrupts masked. The per-clock bases must
// be filled in before any alarm is initialised or started.
static void boottime_ts64(struct timespec64 *ts) { *ts = ktime_to_timespec64(ktime_get_boottime()); }

// Indexed by alarm type. The clock functions in each entry are null until alarmtimer_init sets
// them.
static struct alarm_clock_base alarm_bases[ALARM_NUMTYPE];

// Null until a suitable RTC is accepted, then never changed. The POSIX entry points test it to
// decide whether they offer service.
static struct rtc_device *rtcdev;
static struct rtc_timer rtctimer;
struct platform_device *alarmtimer_pdev;

// No reference is taken for the caller. The pointer stays usable because the reference taken on
// acceptance is kept.
struct rtc_device *alarmtimer_get_rtcdev(void)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rtc_device *ret = rtcdev;
	local_irq_restore(flags);
	return ret;
}

// ---- The wake-up RTC ----

static int alarmtimer_rtc_add_device(struct device *dev)
{
	struct rtc_device *rtc = container_of(dev, struct rtc_device, dev);

	// An early way out that avoids registering a platform device for nothing. It does not settle
	// the choice: rtcdev is tested again below with interrupts masked.
	if (alarmtimer_get_rtcdev())
		return -EBUSY;
	if (!test_bit(RTC_HAS_ALARM, &rtc->features))
		return -EPERM;
	if (!rtc->dev.parent || !device_may_wakeup(rtc->dev.parent))
		return -EPERM;

	struct platform_device_desc desc = {};

	desc.parent = &rtc->dev;
	desc.name = "alarmtimer";
	// An automatic id keeps two candidates from clashing over the same device name.
	desc.id = PLATFORM_DEVID_AUTO;
	struct platform_device *pdev = platform_device_register_full(&desc);
	if (IS_ERR(pdev))
		return -EPERM;
	device_init_wakeup(&pdev->dev, true);

	int ret = 0;
	unsigned long flags;
	local_irq_save(flags);
	// The module reference keeps the RTC's driver loaded for as long as rtcdev points at it. If it
	// can't be had, rtcdev stays null and a later RTC may still be chosen.
	if (!rtcdev && try_module_get(rtc->owner_module)) {
		rtcdev = rtc;
		// The wake-up RTC is never released.
		get_device(&rtc->dev);
		alarmtimer_pdev = pdev;
		// Clearing pdev marks the platform device as kept. If it is still set after the masked
		// section, this RTC was not taken and its device is unregistered, with interrupts no
		// longer masked by this function.
		pdev = nullptr;
	} else {
		ret = -EPERM;
	}
	local_irq_restore(flags);
	if (pdev)
		platform_device_unregister(pdev);
	return ret;
}

static struct class_interface alarmtimer_rtc_interface = {
	.node = LIST_HEAD_INIT(alarmtimer_rtc_interface.node),
	.dev_class = &rtc_class,
	.add_dev = alarmtimer_rtc_add_device,
	.remove_dev = nullptr,
};

// ---- Queues ----

static void alarmtimer_enqueue(struct alarm_clock_base *base, struct alarm *alarm)
{
	// A queued node must come out before it goes in again, since linking it twice would corrupt
	// the queue. Callers mask interrupts around this.
	if (alarm->state & ALARMTIMER_STATE_ENQUEUED)
		timerqueue_del(&base->timerqueue, &alarm->node);
	timerqueue_add(&base->timerqueue, &alarm->node);
	alarm->state |= ALARMTIMER_STATE_ENQUEUED;
}

static void alarmtimer_dequeue(struct alarm_clock_base *base, struct alarm *alarm)
{
	// Makes a repeated dequeue harmless, as when a sleeper cancels an alarm that has already
	// fired.
	if (!(alarm->state & ALARMTIMER_STATE_ENQUEUED))
		return;
	timerqueue_del(&base->timerqueue, &alarm->node);
	alarm->state &= ~ALARMTIMER_STATE_ENQUEUED;
}

// The hrtimer expired: the alarm leaves its queue, and its function decides
// whether it goes round again at the expiry it set.
static enum hrtimer_restart alarmtimer_fired(struct hrtimer *timer)
{
	struct alarm *alarm = container_of(timer, struct alarm, timer);
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	enum alarmtimer_restart restart = ALARMTIMER_NORESTART;
	unsigned long flags;

	local_irq_save(flags);
	alarmtimer_dequeue(base, alarm);
	local_irq_restore(flags);

	// The function runs outside the masked section and may change node.expires. Without a function
	// the alarm is one-shot.
	if (alarm->function)
		restart = alarm->function(alarm, base->get_ktime());

	if (restart == ALARMTIMER_NORESTART)
		return HRTIMER_NORESTART;
	local_irq_save(flags);
	// The node holds the authoritative expiry. It is copied to the hrtimer so that both agree
	// before the alarm is queued again.
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	alarmtimer_enqueue(base, alarm);
	local_irq_restore(flags);
	return HRTIMER_RESTART;
}

// ---- Exported operations ----

void alarm_init(struct alarm *alarm, enum alarmtimer_type type,
		enum alarmtimer_restart (*function)(struct alarm *, ktime_t))
{
	hrtimer_init(&alarm->timer, alarm_bases[type].base_clockid, HRTIMER_MODE_ABS);
	alarm->timer.function = alarmtimer_fired;
	timerqueue_init(&alarm->node);
	alarm->function = function;
	alarm->type = type;
	alarm->state = 0;
	alarm->data = nullptr;
}

// Takes an absolute time on the alarm's own clock. An alarm already queued is moved to the new
// time.
void alarm_start(struct alarm *alarm, ktime_t start)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	local_irq_save(flags);
	alarm->node.expires = start;
	alarmtimer_enqueue(base, alarm);
	hrtimer_start(&alarm->timer, alarm->node.expires, HRTIMER_MODE_ABS);
	local_irq_restore(flags);
}

// Converts to an absolute expiry: 5 s asked for when the clock reads 100 s gives 105 s.
void alarm_start_relative(struct alarm *alarm, ktime_t start)
{
	alarm_start(alarm, ktime_add_safe(start, alarm_bases[alarm->type].get_ktime()));
}

// Starts again at the expiry already in the node, so a caller can move that first, for instance
// with alarm_forward.
void alarm_restart(struct alarm *alarm)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	local_irq_save(flags);
	hrtimer_set_expires(&alarm->timer, alarm->node.expires);
	hrtimer_start_expires(&alarm->timer, HRTIMER_MODE_ABS);
	alarmtimer_enqueue(base, alarm);
	local_irq_restore(flags);
}

int alarm_try_to_cancel(struct alarm *alarm)
{
	struct alarm_clock_base *base = &alarm_bases[alarm->type];
	unsigned long flags;

	local_irq_save(flags);
	int ret = hrtimer_try_to_cancel(&alarm->timer);
	// A negative result means the callback is running. The queue is then left alone, because
	// alarmtimer_fired does its own dequeue and may requeue.
	if (ret >= 0)
		alarmtimer_dequeue(base, alarm);
	local_irq_restore(flags);
	return ret;
}

// On return the callback is no longer running, so the alarm's storage may be reused. Called from
// the alarm's own function it would spin forever.
int alarm_cancel(struct alarm *alarm)
{
	for (;;) {
		int ret = alarm_try_to_cancel(alarm);
		if (ret >= 0)
			return ret;
		cpu_relax();
	}
}

// Moves the expiry past now in whole periods and returns how many were added, or 0 if it is still
// ahead. The timer itself is not restarted.
u64 alarm_forward(struct alarm *alarm, ktime_t now, ktime_t interval)
{
	ktime_t delta = now - alarm->node.expires;
	if (delta < 0)
		return 0;

	u64 overrun = 1;
	// With expiry 100, now 350 and interval 100, delta is 250: two periods bring the expiry to
	// 300, still not past now, so the final step makes it 400 and the result 3. With now 150 this
	// block is skipped and the result is 1, expiry 200.
	if (delta >= interval) {
		BUG_ON(interval < 0);
		overrun = (u64)(delta / interval);
		alarm->node.expires += (ktime_t)overrun * interval;
		if (alarm->node.expires > now)
			return overrun;
		// Exactly on a period boundary: one more.
		overrun++;
	}
	alarm->node.expires = ktime_add_safe(alarm->node.expires, interval);
	return overrun;
}

u64 alarm_forward_now(struct alarm *alarm, ktime_t interval)
{
	return alarm_forward(alarm, alarm_bases[alarm->type].get_ktime(), interval);
}

// Negative once the expiry has passed.
ktime_t alarm_expires_remaining(const struct alarm *alarm)
{
	return alarm->node.expires - alarm_bases[alarm->type].get_ktime();
}

// ---- Suspend and resume ----

static int alarmtimer_suspend(struct device *dev)
{
	(void)dev;
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	// With no RTC to wake the system, suspend goes ahead and pending alarms do not hold it up.
	if (!rtc)
		return 0;

	ktime_t min = 0;
	bool found = false;
	for (int i = 0; i < ALARM_NUMTYPE; i++) {
		struct alarm_clock_base *base = &alarm_bases[i];
		unsigned long flags;
		local_irq_save(flags);
		struct timerqueue_node *next = timerqueue_getnext(&base->timerqueue);
		local_irq_restore(flags);
		if (!next)
			continue;
		// The two clocks count from different origins, so only the time left can be compared.
		// Alarms due in 90 s on one and 40 s on the other give a minimum of 40 s.
		ktime_t delta = next->expires - base->get_ktime();
		if (!found || delta < min) {
			min = delta;
			found = true;
		}
	}
	if (!found)
		return 0;
	// Too close to hand over: the suspend is refused and the alarm served awake.
	if (min < 2LL * NSEC_PER_SEC)
		return -EBUSY;

	rtc_timer_cancel(rtc, &rtctimer);
	struct rtc_time tm;
	int err = rtc_read_time(rtc, &tm);
	if (err)
		return err;
	// The RTC keeps its own time, so the remaining time is added to its reading instead of using
	// the alarm's expiry. A failure to read or arm is returned to the suspend path.
	ktime_t now = rtc_tm_to_ktime(tm);
	return rtc_timer_arm(rtc, &rtctimer, ktime_add_safe(now, min), 0);
}

// Once awake, the hrtimers serve the alarms and the RTC timer is no longer needed.
static int alarmtimer_resume(struct device *dev)
{
	(void)dev;
	struct rtc_device *rtc = alarmtimer_get_rtcdev();
	if (rtc)
		rtc_timer_cancel(rtc, &rtctimer);
	return 0;
}

static const struct dev_pm_ops alarmtimer_pm_ops = {
	.suspend = alarmtimer_suspend,
	.resume = alarmtimer_resume,
};

// Bound by name to the platform device registered with the wake-up RTC, which is how the suspend
// and resume hooks get called.
static struct platform_driver alarmtimer_driver = {
	.probe = nullptr,
	.remove = nullptr,
	.driver = {.name = "alarmtimer", .bus = nullptr, .of_match_table = nullptr, .pm = &alarmtimer_pm_ops},
};

// ---- Sleeping ----

static enum alarmtimer_restart alarmtimer_nsleep_wakeup(struct alarm *alarm, ktime_t now)
{
	(void)now;
	struct task_struct *task = static_cast<struct task_struct *>(alarm->data);
	// Clearing data before the wake-up tells the sleeper that the time was reached and not that
	// something else woke it.
	alarm->data = nullptr;
	if (task)
		wake_up_process(task);
	return ALARMTIMER_NORESTART;
}

static int alarmtimer_do_nsleep(struct alarm *alarm, ktime_t absexp, enum alarmtimer_type type)
{
	alarm->data = current;
	do {
		// The state is set before the alarm starts. If the alarm fires before schedule, the
		// wake-up makes the task runnable again and is not lost.
		set_current_state(TASK_INTERRUPTIBLE);
		alarm_start(alarm, absexp);
		if (alarm->data)
			schedule();
		// The alarm is on the caller's stack, so it must be stopped before returning. After a
		// stray wake-up the loop starts it again with the same absolute expiry, so the sleep does
		// not grow.
		alarm_cancel(alarm);
	} while (alarm->data && !signal_pending(current));
	__set_current_state(TASK_RUNNING);

	if (!alarm->data)
		return 0;

	return (int)nanosleep_interrupted(absexp - alarm_bases[type].get_ktime());
}

static long alarm_sleep_restart(struct restart_block *restart)
{
	// The clockid field holds an alarm type here, as stored by alarm_timer_nsleep, not a POSIX
	// clock id.
	enum alarmtimer_type type = (enum alarmtimer_type)restart->nanosleep.clockid;
	struct alarm alarm;

	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	return alarmtimer_do_nsleep(&alarm, (ktime_t)restart->nanosleep.expires, type);
}

// ---- The POSIX clocks CLOCK_REALTIME_ALARM and CLOCK_BOOTTIME_ALARM ----

static enum alarmtimer_type clock2alarm(clockid_t clockid)
{
	// Any id other than CLOCK_REALTIME_ALARM selects the boot-time base.
	return clockid == CLOCK_REALTIME_ALARM ? ALARM_REALTIME : ALARM_BOOTTIME;
}

static int alarm_clock_getres(const clockid_t which_clock, struct timespec64 *tp)
{
	(void)which_clock;
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	tp->tv_sec = 0;
	tp->tv_nsec = hrtimer_resolution;
	return 0;
}

static int alarm_clock_get_timespec(clockid_t which_clock, struct timespec64 *tp)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	alarm_bases[clock2alarm(which_clock)].get_timespec(tp);
	return 0;
}

static ktime_t alarm_clock_get_ktime(clockid_t which_clock)
{
	if (!alarmtimer_get_rtcdev())
		return -EINVAL;
	return alarm_bases[clock2alarm(which_clock)].get_ktime();
}

static int alarm_timer_nsleep(const clockid_t which_clock, int flags, const struct timespec64 *tsreq)
{
	enum alarmtimer_type type = clock2alarm(which_clock);

	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	// After this check flags is either 0 or TIMER_ABSTIME, so the plain comparisons below are
	// enough.
	if (flags & ~TIMER_ABSTIME)
		return -EINVAL;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;

	struct alarm alarm;
	alarm_init(&alarm, type, alarmtimer_nsleep_wakeup);
	ktime_t exp = timespec64_to_ktime(*tsreq);
	if (flags != TIMER_ABSTIME)
		exp = ktime_add_safe(alarm_bases[type].get_ktime(), exp);

	int ret = alarmtimer_do_nsleep(&alarm, exp, type);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep restarts as called, with no time left to report.
	if (flags == TIMER_ABSTIME)
		return -ERESTARTNOHAND;

	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.clockid = type;
	// The absolute expiry is saved. A 10 s sleep begun at 100 s and interrupted at 104 s still
	// ends at 110 s.
	restart->nanosleep.expires = (u64)exp;
	restart->fn = alarm_sleep_restart;
	return ret;
}

static enum alarmtimer_restart alarm_handle_timer(struct alarm *alarm, ktime_t now)
{
	struct posix_timer *timr = container_of(alarm, struct posix_timer, it.alarm);
	enum alarmtimer_restart result = ALARMTIMER_NORESTART;
	unsigned long flags;
	int si_private = 0;

	spin_lock_irqsave(&timr->lock, flags);
	timr->active = 0;
	// A one-shot timer passes 0 with its signal. A periodic one passes the new requeue_pending
	// count.
	if (timr->interval)
		si_private = ++timr->requeue_pending;
	if (posix_timer_send_signal(timr, si_private) && timr->interval) {
		// Ignored: it goes on now, but no more than once a tick however
		// short its period, so that it cannot starve the system.
		if (timr->interval < (ktime_t)TICK_NSEC)
			now = ktime_add_safe(now, TICK_NSEC);
		// The new expiry is what alarmtimer_fired gives the hrtimer. With a period of 100 ns, an
		// expiry equal to now and a tick of 1,000,000 ns, the forward adds 10,001 periods and the
		// next expiry is 1,000,100 ns away.
		timr->overrun += (s64)alarm_forward(alarm, now, timr->interval);
		result = ALARMTIMER_RESTART;
		++timr->requeue_pending;
		timr->active = 1;
	}
	spin_unlock_irqrestore(&timr->lock, flags);
	return result;
}

// Skips the periods already missed, counts them as overruns and starts at the first expiry still
// ahead.
static void alarm_timer_rearm(struct posix_timer *timr)
{
	struct alarm *alarm = &timr->it.alarm;
	timr->overrun += (s64)alarm_forward_now(alarm, timr->interval);
	alarm_start(alarm, alarm->node.expires);
}

static s64 alarm_timer_forward(struct posix_timer *timr, ktime_t now)
{
	return (s64)alarm_forward(&timr->it.alarm, now, timr->interval);
}

static ktime_t alarm_timer_remaining(struct posix_timer *timr, ktime_t now)
{
	return timr->it.alarm.node.expires - now;
}

static int alarm_timer_try_to_cancel(struct posix_timer *timr) { return alarm_try_to_cancel(&timr->it.alarm); }

// The cancel loop retries by itself.
static void alarm_timer_wait_running(struct posix_timer *timr) { (void)timr; }

static void alarm_timer_arm(struct posix_timer *timr, ktime_t expires, bool absolute, bool sigev_none)
{
	struct alarm *alarm = &timr->it.alarm;
	if (!absolute)
		expires = ktime_add_safe(expires, alarm_bases[alarm->type].get_ktime());
	// A timer that sends no signal only records its expiry, from which the remaining time can be
	// computed. It is not queued, so suspend does not take it into account.
	if (sigev_none)
		alarm->node.expires = expires;
	else
		alarm_start(alarm, expires);
}

// Both conditions are tested at creation only; arming the timer later does not repeat them.
static int alarm_timer_create(struct posix_timer *new_timer)
{
	if (!alarmtimer_get_rtcdev())
		return -EOPNOTSUPP;
	if (!capable(CAP_WAKE_ALARM))
		return -EPERM;
	alarm_init(&new_timer->it.alarm, clock2alarm(new_timer->clock), alarm_handle_timer);
	return 0;
}

const struct k_clock alarm_posix_clock = {
	.getres = alarm_clock_getres,
	.get_timespec = alarm_clock_get_timespec,
	.get_ktime = alarm_clock_get_ktime,
	.timer_create = alarm_timer_create,
	.nanosleep = alarm_timer_nsleep,
	.timer_set = hrtimer_clock_timer_set,
	.timer_delete = hrtimer_clock_timer_delete,
	.timer_get = hrtimer_clock_timer_get,
	.timer_rearm = alarm_timer_rearm,
	.timer_forward = alarm_timer_forward,
	.timer_remaining = alarm_timer_remaining,
	.timer_try_cancel = alarm_timer_try_to_cancel,
	.timer_arm = alarm_timer_arm,
	.timer_wait_running = alarm_timer_wait_running,
};

// ---- Start-up ----

int alarmtimer_init(void)
{
	rtc_timer_setup(&rtctimer, nullptr, nullptr);

	alarm_bases[ALARM_REALTIME].base_clockid = CLOCK_REALTIME;
	alarm_bases[ALARM_REALTIME].get_ktime = ktime_get_real;
	alarm_bases[ALARM_REALTIME].get_timespec = ktime_get_real_ts64;
	alarm_bases[ALARM_BOOTTIME].base_clockid = CLOCK_BOOTTIME;
	alarm_bases[ALARM_BOOTTIME].get_ktime = ktime_get_boottime;
	alarm_bases[ALARM_BOOTTIME].get_timespec = boottime_ts64;
	for (int i = 0; i < ALARM_NUMTYPE; i++)
		timerqueue_init_head(&alarm_bases[i].timerqueue);

	// The bases are ready before this call because registration can offer existing RTCs at once,
	// and accepting one opens the POSIX clocks that read them.
	int err = class_interface_register(&alarmtimer_rtc_interface);
	if (err)
		return err;
	err = platform_driver_register(&alarmtimer_driver);
	if (err)
		class_interface_unregister(&alarmtimer_rtc_interface);
	return err;
}
device_initcall(alarmtimer_init);
