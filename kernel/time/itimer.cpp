// The classic interval timers of a process: the real-time one on an
// hrtimer (SIGALRM), the virtual and profiling ones on the process's CPU
// time (SIGVTALRM, SIGPROF), with getitimer, setitimer and alarm.
#include <zelvo/posix-timers.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/jiffies.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <arch/ptrace.h>
#include <limits.h>

// Turns a relative time from user space into an armed timer and reports what was left of the
// previous one. The real-time timer fires once through the hrtimer, sends its signal, and gets its
// next period when that signal is dequeued, so a slow receiver is not flooded. The CPU-time timers
// are plain fields of the signal structure, holding an absolute expiry on the process clock. The
// siglock guards both kinds, so value and interval are read and replaced as a pair. The system
// calls validate and convert user values before itimer_set touches a timer.
enum hrtimer_restart itimer_real_fn(struct hrtimer *timer)
{
	struct signal_struct *sig = container_of(timer, struct signal_struct, itimer_real);
	kill_pid(sig->group_pids[PIDTYPE_TGID - 1], SIGALRM, 1);
	// A periodic timer is re-armed when its signal is taken.
	return HRTIMER_NORESTART;
}

// Missed periods collapse into one signal and the phase is kept. With expiry 10 s, interval 2 s
// and dequeue at 15 s, hrtimer_forward moves the expiry to 16 s.
void itimer_real_rearm_at_dequeue(struct signal_struct *sig)
{
	struct hrtimer *tmr = &sig->itimer_real;
	// A queued timer was already started again, and hrtimer_forward refuses to move a queued one.
	// A zero interval means one-shot.
	if (!hrtimer_is_queued(tmr) && sig->itimer_real_incr != 0) {
		hrtimer_forward(tmr, hrtimer_cb_get_time(tmr), sig->itimer_real_incr);
		hrtimer_start_expires(tmr, HRTIMER_MODE_ABS);
	}
}

// An expiring timer still reads as armed until its function has run.
static ktime_t itimer_real_remaining(struct hrtimer *timer)
{
	ktime_t rem = hrtimer_get_remaining(timer);
	// A time at or below zero on an active timer becomes 1,000 ns, which still shows as 1 us after
	// put_itimerval divides; zero would read as disarmed. An inactive timer gives 0, even when a
	// periodic one awaits its dequeue.
	if (hrtimer_active(timer)) {
		if (rem <= 0)
			rem = NSEC_PER_USEC;
	} else {
		rem = 0;
	}
	return rem;
}

static int itimer_clock(int which) { return which == ITIMER_PROF ? CPUCLOCK_PROF : CPUCLOCK_VIRT; }

// Converts the stored absolute expiry into time left. An expiry at 5 s of CPU time with 3.2 s used
// gives 1.8 s, and one already passed gives a single tick. A stored 0 means disarmed and is
// returned as it is.
static void itimer_get_cpu(struct task_struct *tsk, int clock_id, struct itimerspec64 *const value)
{
	struct cpu_itimer *it = &tsk->signal->cpu_itimers[clock_id];
	spin_lock_irq(&tsk->sighand->siglock);
	u64 val = it->expires, interval = it->incr;
	if (val) {
		u64 samples[CPUCLOCK_MAX];
		thread_group_sample(tsk, samples);
		u64 t = samples[clock_id];
		// Due but not yet seen by the tick: about to fire.
		val = val < t ? TICK_NSEC : val - t;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	value->it_value = ns_to_timespec64((s64)val);
	value->it_interval = ns_to_timespec64((s64)interval);
}

int itimer_get(int which, struct itimerspec64 *value)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL:
		spin_lock_irq(&tsk->sighand->siglock);
		value->it_value = ktime_to_timespec64(itimer_real_remaining(&tsk->signal->itimer_real));
		value->it_interval = ktime_to_timespec64(tsk->signal->itimer_real_incr);
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		itimer_get_cpu(tsk, itimer_clock(which), value);
		return 0;
	default:
		return -EINVAL;
	}
}

static u64 itimer_ns(const struct timespec64 *ts) { return (u64)timespec64_to_ns(ts); }

// The old pair is saved under the lock and converted after it is released. With both old and new
// value zero there is nothing to arm or remove, so the CPU timer call is skipped. A new value of 1
// s is handed over as 1.01 s.
static void itimer_set_cpu(struct task_struct *tsk, int clock_id, const struct itimerspec64 *const value,
			   struct itimerspec64 *const ovalue)
{
	struct cpu_itimer *it = &tsk->signal->cpu_itimers[clock_id];
	u64 nval = itimer_ns(&value->it_value), ninterval = itimer_ns(&value->it_interval);
	spin_lock_irq(&tsk->sighand->siglock);
	u64 oval = it->expires, ointerval = it->incr;
	if (oval || nval) {
		// The tick that sees the expiry may come up to a tick late: count it in.
		if (nval)
			nval += TICK_NSEC;
		// Both values go by pointer, so what is stored in expires below is nval as this call
		// leaves it.
		cpu_timer_set_process_itimer(tsk, (unsigned int)clock_id, &nval, &oval);
	}
	it->expires = nval;
	it->incr = ninterval;
	spin_unlock_irq(&tsk->sighand->siglock);
	if (ovalue) {
		ovalue->it_value = ns_to_timespec64((s64)oval);
		ovalue->it_interval = ns_to_timespec64((s64)ointerval);
	}
}

int itimer_set(int which, struct itimerspec64 *value, struct itimerspec64 *ovalue)
{
	struct task_struct *tsk = current;
	switch (which) {
	case ITIMER_REAL: {
		struct hrtimer *timer = &tsk->signal->itimer_real;
		for (;;) {
			spin_lock_irq(&tsk->sighand->siglock);
			if (ovalue) {
				ovalue->it_value = ktime_to_timespec64(itimer_real_remaining(timer));
				ovalue->it_interval = ktime_to_timespec64(tsk->signal->itimer_real_incr);
			}
			// Success leaves the loop with the lock still held, so reading the old value,
			// cancelling and starting form one step. On failure the unlock also turns interrupts
			// back on before the next try.
			if (hrtimer_try_to_cancel(timer) >= 0)
				break;
			// Its function runs: let it finish, then read again.
			spin_unlock_irq(&tsk->sighand->siglock);
		}
		ktime_t expires = timespec64_to_ktime(value->it_value);
		// A zero value disarms the timer and drops the interval given with it, so no later dequeue
		// can re-arm it.
		if (expires != 0) {
			tsk->signal->itimer_real_incr = timespec64_to_ktime(value->it_interval);
			hrtimer_start(timer, expires, HRTIMER_MODE_REL);
		} else {
			tsk->signal->itimer_real_incr = 0;
		}
		spin_unlock_irq(&tsk->sighand->siglock);
		return 0;
	}
	case ITIMER_VIRTUAL:
	case ITIMER_PROF:
		itimer_set_cpu(tsk, itimer_clock(which), value, ovalue);
		return 0;
	default:
		return -EINVAL;
	}
}

// The user's itimerval: interval then value, each {seconds, microseconds} of 32 bits.
struct old_itimerval32 {
	struct old_timeval32 it_interval;
	struct old_timeval32 it_value;
};
static_assert(sizeof(struct old_itimerval32) == 16);

// Nanoseconds are cut, not rounded: 1,999 ns reads as 1 us.
static int put_itimerval(const struct itimerspec64 *i, void __user *uv)
{
	struct old_itimerval32 v;
	v.it_interval.tv_sec = (s32)i->it_interval.tv_sec;
	v.it_interval.tv_usec = (s32)(i->it_interval.tv_nsec / NSEC_PER_USEC);
	v.it_value.tv_sec = (s32)i->it_value.tv_sec;
	v.it_value.tv_usec = (s32)(i->it_value.tv_nsec / NSEC_PER_USEC);
	return copy_to_user(uv, &v, sizeof(v)) ? -EFAULT : 0;
}

static bool itimer_valid_timeval(const struct old_timeval32 *tv)
{
	return tv->tv_sec >= 0 && tv->tv_usec >= 0 && tv->tv_usec < 1000000;
}

// The old value is copied out after the new one is in force, so -EFAULT from that copy does not
// undo the setting. A null uvalue disarms the timer.
int itimer_setitimer(int which, const void __user *uvalue, void __user *uovalue)
{
	struct itimerspec64 setting, old_setting;
	if (uvalue) {
		struct old_itimerval32 v;
		if (copy_from_user(&v, uvalue, sizeof(v)))
			return -EFAULT;
		// Both halves are checked before a timer is touched. The microsecond limit also keeps the
		// product below at 999,999,000 ns at most, which fits a 32-bit long.
		if (!itimer_valid_timeval(&v.it_value) || !itimer_valid_timeval(&v.it_interval))
			return -EINVAL;
		setting.it_interval = {v.it_interval.tv_sec, (long)v.it_interval.tv_usec * (long)NSEC_PER_USEC};
		setting.it_value = {v.it_value.tv_sec, (long)v.it_value.tv_usec * (long)NSEC_PER_USEC};
	} else {
		memset(&setting, 0, sizeof(setting));
		printk_once(KERN_WARNING "%s calls setitimer() with new_value NULL pointer."
					 " Misfeature support will be removed\n",
			    current->command_name);
	}
	int error = itimer_set(which, &setting, uovalue ? &old_setting : nullptr);
	if (error || !uovalue)
		return error;
	return put_itimerval(&old_setting, uovalue);
}

int itimer_getitimer(int which, void __user *uvalue)
{
	struct itimerspec64 old_setting;
	int error = itimer_get(which, &old_setting);
	if (error)
		return error;
	return put_itimerval(&old_setting, uvalue);
}

// The interval stays zero, so the alarm fires once. The result is the rounded rest of the previous
// one: 0.2 s gives 1, 2.4 s gives 2 and 2.5 s gives 3.
unsigned int itimer_alarm(unsigned int seconds)
{
	struct itimerspec64 it_new = {}, it_old;
	if (seconds > INT_MAX)
		seconds = INT_MAX;
	it_new.it_value.tv_sec = seconds;
	itimer_set(ITIMER_REAL, &it_new, &it_old);
	// A pending alarm never reads as 0; otherwise round to the nearest second.
	unsigned int ret = (unsigned int)it_old.it_value.tv_sec;
	if ((!ret && it_old.it_value.tv_nsec) || it_old.it_value.tv_nsec >= 500000000)
		ret++;
	return ret;
}

long sys_alarm(struct pt_regs *regs) { return itimer_alarm((unsigned int)regs->gpr[3]); }
long sys_setitimer(struct pt_regs *regs)
{
	return itimer_setitimer((int)regs->gpr[3], (const void __user *)regs->gpr[4], (void __user *)regs->gpr[5]);
}
long sys_getitimer(struct pt_regs *regs) { return itimer_getitimer((int)regs->gpr[3], (void __user *)regs->gpr[4]); }
