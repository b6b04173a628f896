// Test image: the scheduler on the real tick. Two busy fair threads take
// turns, one decrementer tick each, each turn handed over inside
// __cond_resched; then a FIFO thread that spins past its real-time budget
// is throttled (the log says so once) and a normal thread runs meanwhile.
#include <zelvo/bug.h>
#include <zelvo/completion.h>
#include <zelvo/init.h>
#include <zelvo/jiffies.h>
#include <zelvo/printk.h>
#include <zelvo/sched.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/task.h>
#include "image_thread.h"

#define TURN_TICKS 20

/* Two busy threads alternate on the tick. */

static volatile unsigned long turns_from, turns_until;
static volatile int last_runner = -1;
static int handoffs, one_tick_turns, yields[2];
static unsigned long last_handoff_at;
static DECLARE_COMPLETION(busy_done);

static int busy(void *arg)
{
	int me = (int)(unsigned long)arg;

	while (time_before(jiffies, turns_until)) {
		bool counting = !time_before(jiffies, turns_from);
		if (last_runner != me) {
			unsigned long now = jiffies;
			if (counting && last_runner >= 0) {
				handoffs++;
				one_tick_turns += handoffs > 1 && now == last_handoff_at + 1;
				last_handoff_at = now;
			}
			last_runner = me;
		}
		// A turn ends only here: nothing else in the loop can give up the processor.
		// A switch counts as a hand-over only if the other thread ran meanwhile:
		// start-up work of the kernel's own threads may take a turn now and then.
		if (__cond_resched() && counting && last_runner != me)
			yields[me]++;
	}
	complete(&busy_done);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static int busy_threads_alternate(void)
{
	turns_from = jiffies + 3;
	turns_until = turns_from + TURN_TICKS;
	BUG_ON(kernel_thread_fork(busy, (void *)0, "busy-a", DUP_FS | DUP_FILES) < 0);
	BUG_ON(kernel_thread_fork(busy, (void *)1, "busy-b", DUP_FS | DUP_FILES) < 0);
	wait_for_completion(&busy_done);
	wait_for_completion(&busy_done);
	// A hand-over seen by one thread is a __cond_resched that switched the
	// other away; the last one may still be on its way back.
	int switched = yields[0] + yields[1];
	pr_info("test busy: %d turns in %d ticks, %d of them one tick long, %d handed over in __cond_resched\n",
		handoffs, TURN_TICKS, one_tick_turns, switched);
	bool ok = handoffs >= TURN_TICKS - 2 && handoffs <= TURN_TICKS + 1 && one_tick_turns == handoffs - 1 &&
		  switched >= handoffs - 1 && switched <= handoffs + 1;
	pr_info("test busy: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

/* A FIFO thread past its budget is throttled; a normal thread runs meanwhile. */

static volatile bool fifo_spinning, stop_normal;
static struct task_struct *normal_thread;
static DECLARE_COMPLETION(normal_started);
static DECLARE_COMPLETION(normal_done);

static int normal_spinner(void *)
{
	bool said = false;
	normal_thread = current;
	complete(&normal_started);
	while (!stop_normal) {
		if (fifo_spinning && !said) {
			said = true;
			pr_info("test throttle: the normal thread runs while the FIFO thread spins\n");
		}
		cond_resched();
	}
	complete(&normal_done);
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
	return 0;
}

static int fifo_spinner(void)
{
	// The normal thread first: a child of a FIFO thread would be FIFO too.
	BUG_ON(kernel_thread_fork(normal_spinner, nullptr, "normal", DUP_FS | DUP_FILES) < 0);
	wait_for_completion(&normal_started);
	sched_set_fifo(current);
	// One and a half periods of a second: 950 ms of the first are ours,
	// then 50 ms the normal thread's.
	unsigned long until = jiffies + 3 * HZ / 2;
	u64 fifo_before = task_sched_runtime_get(current), normal_before = task_sched_runtime_get(normal_thread);
	fifo_spinning = true;
	while (time_before(jiffies, until))
		cond_resched();
	fifo_spinning = false;
	u64 fifo_ms = (task_sched_runtime_get(current) - fifo_before) / 1000000;
	u64 normal_ms = (task_sched_runtime_get(normal_thread) - normal_before) / 1000000;
	stop_normal = true;
	wait_for_completion(&normal_done);
	pr_info("test throttle: in 1500 ms the FIFO thread ran %llu ms, the normal thread %llu ms\n",
		(unsigned long long)fifo_ms, (unsigned long long)normal_ms);
	bool ok = current->policy == SCHED_FIFO && normal_ms >= 30 && normal_ms <= 70 && fifo_ms >= 1400;
	pr_info("test throttle: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}

static int sched_tests(void)
{
	image_run_in_thread("busy-test", busy_threads_alternate);
	image_run_in_thread("fifo", fifo_spinner);
	return 0;
}
late_initcall(sched_tests);
