// Sleeping until woken or until a time has passed: in ticks on an on-stack
// wheel timer, or in nanoseconds on an on-stack hrtimer sleeper, and the
// nanosleep system call. Every path cancels its timer synchronously before
// it returns, so no callback runs after the stack frame is gone.
#include <zelvo/timer.h>
#include <zelvo/hrtimer.h>
#include <zelvo/delay.h>
#include <zelvo/timekeeping.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/restart_block.h>
#include <zelvo/syscalls.h>
#include <zelvo/printk.h>
#include <zelvo/dump_stack.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/ptrace.h>

// Sleeping in ticks.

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
	timer_setup_on_stack(&timer.timer, process_timeout, 0);
	timer.timer.expires = expire;
	add_timer(&timer.timer);
	schedule();
	timer_delete_sync(&timer.timer);

	timeout = (long)(expire - jiffies);
	return timeout < 0 ? 0 : timeout;
}

static long schedule_timeout_in(unsigned int state, long timeout)
{
	__set_current_state(state);
	return schedule_timeout(timeout);
}

long schedule_timeout_interruptible(long timeout) { return schedule_timeout_in(TASK_INTERRUPTIBLE, timeout); }
long schedule_timeout_killable(long timeout) { return schedule_timeout_in(TASK_KILLABLE, timeout); }
long schedule_timeout_uninterruptible(long timeout) { return schedule_timeout_in(TASK_UNINTERRUPTIBLE, timeout); }
long schedule_timeout_idle(long timeout) { return schedule_timeout_in(TASK_IDLE, timeout); }

// The added tick covers the part of the current tick that already passed.
void msleep(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

unsigned long msleep_interruptible(unsigned int msecs)
{
	unsigned long timeout = __msecs_to_jiffies(msecs) + 1;

	while (timeout && !signal_pending(current))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

// Sleeping in nanoseconds.

void usleep_range_state(unsigned long min, unsigned long max, unsigned int state)
{
	ktime_t exp = ktime_add_ns(ktime_get(), (u64)min * NSEC_PER_USEC);
	u64 delta = (u64)(max - min) * NSEC_PER_USEC;

	// Early wake-ups only lead to sleeping again until the time has come.
	for (;;) {
		__set_current_state(state);
		if (!schedule_hrtimeout_range(&exp, delta, HRTIMER_MODE_ABS))
			break;
	}
}

int schedule_hrtimeout_range_clock(ktime_t *expires, u64 delta, enum hrtimer_mode mode, clockid_t clock_id)
{
	if (!expires) {
		schedule();
		return -EINTR;
	}
	if (*expires == 0) {
		__set_current_state(TASK_RUNNING);
		return 0;
	}

	struct hrtimer_sleeper t;
	hrtimer_init_sleeper(&t, clock_id, mode);
	hrtimer_set_expires_range_ns(&t.timer, *expires, delta);
	hrtimer_sleeper_start_expires(&t, mode);
	if (t.task)
		schedule();
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return !t.task ? 0 : -EINTR;
}

int schedule_hrtimeout_range(ktime_t *expires, u64 delta, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range_clock(expires, delta, mode, CLOCK_MONOTONIC);
}

int schedule_hrtimeout(ktime_t *expires, enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

// nanosleep.

int nanosleep_remaining_copyout(struct restart_block *restart, struct timespec64 *ts)
{
	switch (restart->nanosleep.type) {
	case TT_NATIVE:
		return put_timespec64(ts, restart->nanosleep.rmtp) ? -EFAULT : 0;
	case TT_COMPAT:
		return put_old_timespec32(ts, restart->nanosleep.compat_rmtp) ? -EFAULT : 0;
	default:
		BUG();
	}
}

long nanosleep_interrupted(ktime_t remaining)
{
	struct restart_block *restart = &current->restart_block;
	if (restart->nanosleep.type == TT_NONE)
		return -ERESTART_RESTARTBLOCK;
	// Nothing left: the sleep is over after all.
	if (remaining <= 0)
		return 0;
	struct timespec64 ts = ktime_to_timespec64(remaining);
	int ret = nanosleep_remaining_copyout(restart, &ts);
	return ret ? ret : -ERESTART_RESTARTBLOCK;
}

static long nanosleep_sleep(struct hrtimer_sleeper *t, enum hrtimer_mode mode)
{
	do {
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		hrtimer_sleeper_start_expires(t, mode);
		if (t->task)
			schedule();
		hrtimer_cancel(&t->timer);
		// A second round sleeps until the same moment.
		mode = HRTIMER_MODE_ABS;
	} while (t->task && !signal_pending(current));
	__set_current_state(TASK_RUNNING);
	if (!t->task)
		return 0;

	return nanosleep_interrupted(__hrtimer_get_remaining(&t->timer, false));
}

long nanosleep_restart(struct restart_block *restart)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, restart->nanosleep.clockid, HRTIMER_MODE_ABS);
	hrtimer_set_expires(&t.timer, (ktime_t)restart->nanosleep.expires);
	return nanosleep_sleep(&t, HRTIMER_MODE_ABS);
}

long nanosleep_hrtimer(ktime_t rqtp, enum hrtimer_mode mode, clockid_t clockid)
{
	struct hrtimer_sleeper t;

	hrtimer_init_sleeper(&t, clockid, mode);
	hrtimer_set_expires_range_ns(&t.timer, rqtp, current->timer_slack);
	long ret = nanosleep_sleep(&t, mode);
	if (ret != -ERESTART_RESTARTBLOCK)
		return ret;
	// An absolute sleep restarts as it was called; it has no time left to report.
	if (mode == HRTIMER_MODE_ABS)
		return -ERESTARTNOHAND;
	// A relative one restarts towards the moment the first call computed.
	struct restart_block *restart = &current->restart_block;
	restart->nanosleep.clockid = t.timer.base->clockid;
	restart->nanosleep.expires = (u64)hrtimer_get_expires(&t.timer);
	restart->fn = nanosleep_restart;
	return ret;
}

long sys_nanosleep(struct pt_regs *regs)
{
	void __user *rqtp = (void __user *)regs->gpr[3];
	void __user *rmtp = (void __user *)regs->gpr[4];
	struct timespec64 tu;

	if (get_old_timespec32(&tu, rqtp))
		return -EFAULT;
	if (!timespec64_valid(&tu))
		return -EINVAL;
	struct restart_block *restart = &current->restart_block;
	restart->fn = no_restart_syscall;
	restart->nanosleep.type = rmtp ? TT_COMPAT : TT_NONE;
	restart->nanosleep.compat_rmtp = (struct old_timespec32 __user *)rmtp;
	return nanosleep_hrtimer(timespec64_to_ktime(tu), HRTIMER_MODE_REL, CLOCK_MONOTONIC);
}
