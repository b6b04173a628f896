// Sleeping until woken or until a number of ticks has passed. While the
// boot task is the only task, schedule runs what the idle loop would
// (softirqs and queued work): that is where a waker can come from. A sleep
// nobody ended there waits its time out on the clock, as msleep does, since
// no other task could use the processor meanwhile.
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/timekeeping.h>
#include <zelvo/printk.h>
#include <zelvo/dump_stack.h>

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
	schedule();
	if (READ_ONCE(current->__state) == TASK_RUNNING)
		return timeout;
	mdelay(jiffies_to_msecs((unsigned long)timeout));
	__set_current_state(TASK_RUNNING);
	return 0;
}

long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}
