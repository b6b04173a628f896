// Sleeping until woken or until a number of ticks has passed, on an
// on-stack tick timer that wakes the sleeper. The caller sets its state.
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/printk.h>
#include <zelvo/dump_stack.h>

struct tick_sleeper {
	struct timer_list timer;
	struct task_struct *task;
};

static void tick_sleeper_wake(struct timer_list *t)
{
	struct tick_sleeper *s = from_timer(s, t, timer);
	wake_up_process(s->task);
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
	unsigned long expire = jiffies + (unsigned long)timeout;
	struct tick_sleeper s;
	s.task = current;
	timer_setup(&s.timer, tick_sleeper_wake, 0);
	mod_timer(&s.timer, expire);
	schedule();
	// The callback never runs after the frame is gone.
	timer_delete_sync(&s.timer);
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}
