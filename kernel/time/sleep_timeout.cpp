// Sleeping until woken or until a number of ticks has passed, on a tick
// timer that wakes the sleeper. The boot task is also the idle task: its
// sleep runs whatever is runnable and returns, so when nobody woke it
// there, its time passes on the clock, as msleep waits.
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <zelvo/printk.h>
#include <zelvo/dump_stack.h>
#include <zelvo/kernel.h>

struct process_timer {
	struct timer_list timer;
	struct task_struct *task;
};

static void process_timeout(struct timer_list *t)
{
	struct process_timer *timeout = from_timer(timeout, t, timer);

	wake_up_process(timeout->task);
}

long schedule_timeout(long timeout)
{
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		pr_err("schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
		dump_stack();
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	unsigned long expire = (unsigned long)timeout + jiffies;
	struct process_timer timer;
	timer.task = current;
	timer_setup(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	add_timer(&timer.timer);
	schedule();
	timer_delete_sync(&timer.timer);

	if (READ_ONCE(current->__state) != TASK_RUNNING) {
		mdelay(jiffies_to_msecs((unsigned long)timeout));
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
