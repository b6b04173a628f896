// The tick in high-resolution mode: an hrtimer every 10 ms on the monotonic
// clock, aligned to whole ticks. Each expiry advances jiffies by the ticks
// that passed (many at once after a long delay) and runs the per-tick work.
#include <zelvo/tick.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/irq_regs.h>
#include <zelvo/kstrtox.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/math64.h>
#include <arch/ptrace.h>
#include "tick-internal.h"
#include <zelvo/init.h>

struct hres_tick hres_tick_record;
ktime_t last_jiffies_update;
// "skew_tick": would spread the processors' ticks; processor 0 is never moved.
static int sched_skew_tick;

static void tick_hres_update_jiffies(ktime_t now)
{
	// A cheap look first: most expiries are not late.
	if (ktime_before(now, READ_ONCE(tick_next_period)))
		return;

	unsigned long flags;
	local_irq_save(flags);
	if (ktime_before(now, tick_next_period)) {
		local_irq_restore(flags);
		return;
	}
	jiffies_seq_write_begin();
	unsigned long ticks = 1;
	ktime_t delta = ktime_sub(now, tick_next_period);
	// Catch up after a long delay.
	if (delta >= (ktime_t)TICK_NSEC)
		ticks += (unsigned long)ktime_divns(delta, TICK_NSEC);
	last_jiffies_update = ktime_add_ns(last_jiffies_update, (u64)TICK_NSEC * ticks);
	jiffies_64 += ticks;
	tick_next_period = ktime_add_ns(last_jiffies_update, TICK_NSEC);
	jiffies_seq_write_end();
	local_irq_restore(flags);
	load_average_sample();
	timekeeping_tick();
}

// The first expiry of the tick timer: the next period rounded up to a
// whole tick, which the jiffies update then counts from.
static ktime_t tick_init_jiffy_update(void)
{
	unsigned long flags;

	local_irq_save(flags);
	jiffies_seq_write_begin();
	if (last_jiffies_update == 0) {
		u32 rem;
		div_u64_rem_32((u64)tick_next_period, TICK_NSEC, &rem);
		if (rem)
			tick_next_period += TICK_NSEC - rem;
		last_jiffies_update = tick_next_period;
	}
	ktime_t period = last_jiffies_update;
	jiffies_seq_write_end();
	local_irq_restore(flags);
	return period;
}

static enum hrtimer_restart tick_hres_timer(struct hrtimer *timer)
{
	struct hres_tick *ts = &hres_tick_record;
	ktime_t now = ktime_get();

	if (tick_jiffies_cpu == 0)
		tick_hres_update_jiffies(now);
	// Whoever advances jiffies seems stuck: do it here.
	if (ts->last_tick_jiffies != jiffies) {
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = READ_ONCE(jiffies);
	} else if (++ts->stalled_jiffies == TICK_MAX_STALLED_JIFFIES) {
		tick_hres_update_jiffies(now);
		ts->stalled_jiffies = 0;
		ts->last_tick_jiffies = READ_ONCE(jiffies);
	}
	// Started from elsewhere than the tick interrupt (a test, a resume):
	// nobody to charge.
	struct pt_regs *regs = get_irq_regs();
	if (regs)
		tick_process_update(user_mode(regs));
	hrtimer_forward(timer, now, TICK_NSEC);
	return HRTIMER_RESTART;
}

void tick_setup_sched_timer(void)
{
	struct hres_tick *ts = &hres_tick_record;

	hrtimer_init(&ts->sched_timer, CLOCK_MONOTONIC, HRTIMER_MODE_ABS_HARD);
	ts->sched_timer.function = tick_hres_timer;
	hrtimer_set_expires(&ts->sched_timer, tick_init_jiffy_update());
	hrtimer_forward(&ts->sched_timer, ktime_get(), TICK_NSEC);
	hrtimer_start_expires(&ts->sched_timer, HRTIMER_MODE_ABS_PINNED_HARD);
}

int setup_skew_tick(const char *str)
{
	if (kstrtoint(str, 0, &sched_skew_tick))
		return 0;
	return 1;
}

// Start-up switches.
boot_switch(skew_tick, setup_skew_tick);
