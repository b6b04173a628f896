// High-resolution timers: the records, the eight queues (monotonic, real
// time, boot time and TAI; hard, then soft) and queueing by hard expiry.
// Running expired timers, from the tick and later from the clock-event
// device, comes with the timer subsystem; until then a started timer stays
// queued.
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>
#include <zelvo/irqflags.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/jiffies.h>

struct hrtimer_queue {
	void *owner;
	unsigned int index;
	clockid_t clockid;
	u32 running_seq;
	struct hrtimer *running;
	struct timerqueue_head active;
	ktime_t (*get_time)(void);
	ktime_t offset;
};

unsigned int hrtimer_resolution = TICK_NSEC;

static struct hrtimer_queue hrtimer_queues[HRTIMER_MAX_CLOCK_BASES] = {
	{nullptr, 0, CLOCK_MONOTONIC, 0, nullptr, {}, ktime_get, 0},
	{nullptr, 1, CLOCK_REALTIME, 0, nullptr, {}, ktime_get_real, 0},
	{nullptr, 2, CLOCK_BOOTTIME, 0, nullptr, {}, ktime_get_boottime, 0},
	{nullptr, 3, CLOCK_TAI, 0, nullptr, {}, ktime_get_clocktai, 0},
	{nullptr, 4, CLOCK_MONOTONIC, 0, nullptr, {}, ktime_get, 0},
	{nullptr, 5, CLOCK_REALTIME, 0, nullptr, {}, ktime_get_real, 0},
	{nullptr, 6, CLOCK_BOOTTIME, 0, nullptr, {}, ktime_get_boottime, 0},
	{nullptr, 7, CLOCK_TAI, 0, nullptr, {}, ktime_get_clocktai, 0},
};

ktime_t ktime_add_safe(ktime_t lhs, ktime_t rhs)
{
	ktime_t res = (ktime_t)((u64)lhs + (u64)rhs);

	if (res < 0 || res < lhs || res < rhs)
		res = KTIME_MAX;
	return res;
}

static unsigned int hrtimer_clockid_to_queue(clockid_t clock_id)
{
	switch (clock_id) {
	case CLOCK_REALTIME:
		return 1;
	case CLOCK_MONOTONIC:
		return 0;
	case CLOCK_BOOTTIME:
		return 2;
	case CLOCK_TAI:
		return 3;
	default:
		WARN(1, "Invalid clockid %d. Using MONOTONIC\n", clock_id);
		return 0;
	}
}

void hrtimer_init(struct hrtimer *timer, clockid_t clock_id, enum hrtimer_mode mode)
{
	bool soft = mode & HRTIMER_MODE_SOFT;

	memset(timer, 0, sizeof(*timer));
	// A relative real-time timer measures an interval: it must not follow
	// changes of the wall clock.
	if (clock_id == CLOCK_REALTIME && (mode & HRTIMER_MODE_REL))
		clock_id = CLOCK_MONOTONIC;
	timer->base = &hrtimer_queues[hrtimer_clockid_to_queue(clock_id) + (soft ? 4 : 0)];
	timer->is_soft = soft;
	timer->is_hard = !!(mode & HRTIMER_MODE_HARD);
	timerqueue_init(&timer->node);
}

static bool hrtimer_remove(struct hrtimer *timer)
{
	if (!(timer->state & HRTIMER_STATE_ENQUEUED))
		return false;
	WRITE_ONCE(timer->state, HRTIMER_STATE_INACTIVE);
	timerqueue_del(&timer->base->active, &timer->node);
	return true;
}

void hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, u64 range_ns, enum hrtimer_mode mode)
{
	if (!timer->function) {
		WARN_ON_ONCE(1);
		return;
	}
	WARN_ON_ONCE(!(mode & HRTIMER_MODE_SOFT) != !timer->is_soft);

	unsigned long flags;
	local_irq_save(flags);
	struct hrtimer_queue *base = timer->base;
	hrtimer_remove(timer);
	if (mode & HRTIMER_MODE_REL)
		tim = ktime_add_safe(tim, base->get_time());
	timer->_softexpires = tim;
	timer->node.expires = ktime_add_safe(tim, (ktime_t)range_ns);
	WRITE_ONCE(timer->state, HRTIMER_STATE_ENQUEUED);
	timerqueue_add(&base->active, &timer->node);
	local_irq_restore(flags);
}

int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	if (READ_ONCE(timer->base->running) == timer)
		return -1;
	unsigned long flags;
	local_irq_save(flags);
	int ret = hrtimer_remove(timer);
	local_irq_restore(flags);
	return ret;
}

int hrtimer_cancel(struct hrtimer *timer)
{
	int ret;
	while ((ret = hrtimer_try_to_cancel(timer)) < 0)
		;
	return ret;
}

bool hrtimer_active(const struct hrtimer *timer)
{
	return (READ_ONCE(timer->state) & HRTIMER_STATE_ENQUEUED) || READ_ONCE(timer->base->running) == timer;
}

void hrtimer_clock_changed(unsigned int bases)
{
	// In low-resolution mode every queue run reads its clock afresh, so a
	// changed wall clock needs nothing refreshed here.
}

static void hrtimer_clock_changed_work(struct work_struct *work) { hrtimer_clock_changed(HRTIMER_BASES_CLOCK_WAS_SET); }

static DECLARE_WORK(hrtimer_clock_changed_item, hrtimer_clock_changed_work);

void hrtimer_clock_changed_deferred(void) { schedule_work(&hrtimer_clock_changed_item); }
