// Test image: a real-time thread preempts a fair one. A fair thread spins,
// passing a preemption point each round; a FIFO thread sleeps and wakes
// five times. Each wake-up must take the processor from the spinner at its
// next preemption point, and the spinner must stand still while the FIFO
// thread runs, even across ticks.
#include <zelvo/bug.h>
#include <zelvo/delay.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched/policy.h>
#include <zelvo/timekeeping.h>
#include "image_thread.h"

static volatile unsigned long spins;
static volatile bool stop_spinning;
static DECLARE_COMPLETION(spinner_done);

static int fair_spinner(void *)
{
	while (!stop_spinning) {
		spins = spins + 1;
		cond_resched();
	}
	complete(&spinner_done);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static int fifo_waker(void)
{
	// The spinner first: a child of a FIFO thread would be FIFO too.
	BUG_ON(kernel_thread_fork(fair_spinner, nullptr, "spinner", DUP_FS | DUP_FILES) < 0);
	sched_set_fifo(current);
	pr_info("test rt: %s thread at priority %d\n", current->policy == SCHED_FIFO ? "a FIFO" : "another",
		99 - current->effective_prio);

	int ran = 0, held = 0, spinner_ran = 0;
	for (int i = 0; i < 5; i++) {
		unsigned long before_sleep = spins, slept_at = jiffies;
		msleep(20);
		// 20 ms is 3 ticks, plus one: the timer fires one tick past its
		// expiry. Any later and the wake-up waited for the spinner.
		ran += jiffies - slept_at <= 4;
		spinner_ran += spins != before_sleep;
		// Two and a half ticks of work: the tick must not hand the
		// processor back to the fair thread.
		unsigned long at_wake = spins;
		mdelay(25);
		held += spins == at_wake;
	}
	stop_spinning = true;
	wait_for_completion(&spinner_done);
	pr_info("test rt: woke on time %d of 5 times, the fair thread ran during %d sleeps and stood still %d of 5 times\n",
		ran, spinner_ran, held);
	return 0;
}

static int rt_tests(void)
{
	image_run_in_thread("waker", fifo_waker);
	pr_info("test rt: done\n");
	return 0;
}
late_initcall(rt_tests);
