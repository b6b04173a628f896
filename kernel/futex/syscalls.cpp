// The futex system calls: decoding the operation word and its time,
// waiting on a vector of futexes, and registering robust lists.
#include "futex.h"

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/ptrace.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/time.h>
#include <zelvo/ktime.h>
#include <zelvo/timekeeping.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>

// ---- Dispatch ----

long futex_do_op(u32 __user *uaddr, int op, u32 val, const ktime_t *timeout, u32 __user *uaddr2, u32 val2, u32 val3)
{
	int cmd = op & FUTEX_CMD_MASK;
	unsigned int flags = 0;

	// Sharing is the default: a futex is treated as private to the process only when the caller
	// says so, and this flag later decides how its identity is looked up.
	if (!(op & FUTEX_PRIVATE_FLAG))
		flags |= FLAGS_SHARED;
	if (op & FUTEX_CLOCK_REALTIME) {
		flags |= FLAGS_CLOCKRT;
		// A plain FUTEX_WAIT with the real-time bit is refused here too: its duration has already
		// been added to the monotonic clock, so a real-time reading of it would be meaningless.
		if (cmd != FUTEX_WAIT_BITSET && cmd != FUTEX_WAIT_REQUEUE_PI && cmd != FUTEX_LOCK_PI2)
			return -ENOSYS;
	}

	switch (cmd) {
	case FUTEX_WAIT:
		return futex_op_wait(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAIT_BITSET:
		return futex_op_wait(uaddr, flags, val, timeout, val3);
	case FUTEX_WAKE:
		return futex_op_wake(uaddr, flags, (int)val, FUTEX_BITSET_MATCH_ANY);
	case FUTEX_WAKE_BITSET:
		return futex_op_wake(uaddr, flags, (int)val, val3);
	case FUTEX_REQUEUE:
		// val2 is the number that arrived in the time argument's place. The null pointer means
		// there is no expected value to compare, where the compare commands pass the address of
		// val3.
		return futex_op_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, nullptr, false);
	case FUTEX_CMP_REQUEUE:
		return futex_op_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, false);
	case FUTEX_WAKE_OP:
		return futex_op_wake_op(uaddr, flags, uaddr2, (int)val, (int)val2, (int)val3);
	case FUTEX_LOCK_PI:
		// The first lock command always counts on the real-time clock.
		return futex_op_lock_pi(uaddr, flags | FLAGS_CLOCKRT, timeout, false);
	case FUTEX_LOCK_PI2:
		return futex_op_lock_pi(uaddr, flags, timeout, false);
	case FUTEX_UNLOCK_PI:
		return futex_op_unlock_pi(uaddr, flags);
	case FUTEX_TRYLOCK_PI:
		return futex_op_lock_pi(uaddr, flags, nullptr, true);
	case FUTEX_WAIT_REQUEUE_PI:
		return futex_op_wait_requeue_pi(uaddr, flags, val, timeout, FUTEX_BITSET_MATCH_ANY, uaddr2);
	case FUTEX_CMP_REQUEUE_PI:
		return futex_op_requeue(uaddr, flags, uaddr2, (int)val, (int)val2, &val3, true);
	}
	return -ENOSYS;
}

// Decides how futex_syscall_common treats its fourth argument: as a pointer to a time for these
// commands, as a plain number for the rest. A new command that sleeps until a deadline must be
// added here, or it would run with none.
static bool futex_cmd_has_timeout(int cmd)
{
	return cmd == FUTEX_WAIT || cmd == FUTEX_LOCK_PI || cmd == FUTEX_WAIT_BITSET || cmd == FUTEX_WAIT_REQUEUE_PI ||
	       cmd == FUTEX_LOCK_PI2;
}

// A validated time record as nanoseconds, saturating where it would overflow.
static int futex_time_from_ts(const struct timespec64 *ts, ktime_t *t)
{
	// The unsigned cast folds two range checks into one: a tv_nsec of -1 becomes a huge value and
	// fails just as 1000000000 does.
	if (ts->tv_sec < 0 || (unsigned long)ts->tv_nsec > 999999999UL)
		return -EINVAL;
	// The quotient is 9223372036, so that many seconds or more saturate before the multiplication
	// could overflow. 1 s and 500000000 ns give 1500000000.
	if (ts->tv_sec >= KTIME_MAX / NSEC_PER_SEC)
		*t = KTIME_MAX;
	else
		*t = ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec;
	return 0;
}

// Reads and converts the time argument; a plain wait counts relative to now.
static int futex_timeout_read(int op, const struct timespec64 *ts, ktime_t *t)
{
	int ret = futex_time_from_ts(ts, t);

	if (ret)
		return ret;
	// After this step the time is an absolute deadline for each timed command, which lets an
	// interrupted wait resume without starting its duration again. The safe addition saturates, so
	// a huge duration cannot wrap into the past.
	if ((op & FUTEX_CMD_MASK) == FUTEX_WAIT)
		*t = ktime_add_safe(ktime_get(), *t);
	return 0;
}

// Adapts get_timespec64 to the untyped pointer that time_read takes, so both record layouts can
// share one path.
static int futex_time64_read(struct timespec64 *ts, const void __user *uts)
{
	return get_timespec64(ts, (const struct __kernel_timespec __user *)uts);
}

// Both calls: the time (or the count it stands for) from its record, then the dispatch.
static long futex_syscall_common(u32 __user *uaddr, int op, u32 val, const void __user *utime,
				 int (*time_read)(struct timespec64 *ts, const void __user *uts), u32 __user *uaddr2,
				 u32 val3)
{
	ktime_t t, *tp = nullptr;

	// A null time leaves tp null, which means waiting without limit. For the other commands utime
	// is not followed as a pointer at all.
	if (utime && futex_cmd_has_timeout(op & FUTEX_CMD_MASK)) {
		struct timespec64 ts;
		if (time_read(&ts, utime))
			return -EFAULT;
		int ret = futex_timeout_read(op, &ts, &t);
		if (ret)
			return ret;
		tp = &t;
	}
	// The raw fourth argument goes on as val2 as well: a requeue caller that passes 5 there gets a
	// val2 of 5. The timed commands ignore it.
	return futex_do_op(uaddr, op, val, tp, uaddr2, (u32)(unsigned long)utime, val3);
}

long futex_syscall(u32 __user *uaddr, int op, u32 val, const struct __kernel_timespec __user *utime,
		   u32 __user *uaddr2, u32 val3)
{
	return futex_syscall_common(uaddr, op, val, utime, futex_time64_read, uaddr2, val3);
}

long futex_syscall_time32(u32 __user *uaddr, int op, u32 val, const struct old_timespec32 __user *utime,
			  u32 __user *uaddr2, u32 val3)
{
	return futex_syscall_common(uaddr, op, val, utime, get_old_timespec32, uaddr2, val3);
}

// ---- Futex vectors ----

// Takes back the first count entries: the highest index of one a waker had already unlinked, or -1.
static int futex_unqueue_many(struct futex_vector_slot *vs, unsigned int count)
{
	int woken = -1;

	// The loop goes on after a hit, because each entry must be off its chain before the array is
	// used again or freed. With entries 1 and 3 woken, the result is 3.
	for (unsigned int i = 0; i < count; i++)
		if (!futex_waiter_dequeue(&vs[i].q))
			woken = (int)i;
	return woken;
}

static u32 __user *slot_uaddr(const struct futex_vector_slot *s) { return (u32 __user *)(unsigned long)s->w.uaddr; }

// Returns the index of a woken entry or a negative error. Each round queues the whole vector,
// sleeps at most once and takes everything back, so no return leaves a record queued.
int futex_op_wait_many(struct futex_vector_slot *vs, unsigned int count, struct hrtimer_sleeper *to)
{
	bool rebuild_all = true;

	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	for (;;) {
		for (unsigned int i = 0; i < count; i++) {
			bool priv = vs[i].w.flags & FUTEX2_PRIVATE;
			// After a mere fault on a word, private identities are kept and only shared ones are
			// looked up again.
			if (priv && !rebuild_all)
				continue;
			vs[i].q.ident = {};
			int ret = futex_ident_get(slot_uaddr(&vs[i]), !priv, &vs[i].q.ident, FUTEX_READ);
			if (ret)
				return ret;
		}
		rebuild_all = false;

		// Set before the first entry is queued: a wake-up that arrives while later entries are
		// still being queued makes the task runnable, and schedule() then does not sleep past it.
		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		bool all_queued = true;
		for (unsigned int i = 0; i < count; i++) {
			u32 uval, val = (u32)vs[i].w.val;
			struct futex_bucket *b = futex_bucket_lock(&vs[i].q);
			int ret = futex_word_read(slot_uaddr(&vs[i]), &uval);
			if (!ret && uval == val) {
				futex_waiter_enqueue(&vs[i].q, b);
				futex_bucket_unlock(b);
				continue;
			}
			futex_bucket_unlock(b);
			__set_current_state(TASK_RUNNING);
			// Entries 0 to i - 1 are queued and entry i is not. A wake that already reached one of
			// them is reported ahead of the mismatch or fault, since it would otherwise be lost.
			int woken = futex_unqueue_many(vs, i);
			if (woken >= 0)
				return woken;
			if (!ret)
				return -EAGAIN;
			// This read may sleep to bring the page in, which is why the bucket is unlocked, the
			// task is running and the vector is unqueued by now.
			if (futex_word_read_sleeping(slot_uaddr(&vs[i]), &uval))
				return -EFAULT;
			all_queued = false;
			break;
		}
		if (!all_queued)
			continue;

		// A cleared to->task means the timer has fired, and an unlinked entry means a waker came
		// first; either way there is nothing left to sleep for.
		bool sleep = !to || to->task;
		for (unsigned int i = 0; sleep && i < count; i++)
			if (plist_node_empty(&vs[i].q.list))
				sleep = false;
		if (sleep)
			schedule();
		__set_current_state(TASK_RUNNING);

		// The order of these checks sets the priority: a wake beats the timeout, and the timeout
		// beats a signal. If none applies, the wake-up was spurious and the full round is
		// repeated.
		int woken = futex_unqueue_many(vs, count);
		if (woken >= 0)
			return woken;
		if (to && !to->task)
			return -ETIMEDOUT;
		if (signal_pending(current))
			return -ERESTARTSYS;
		rebuild_all = true;
	}
}

long futex_waitv_syscall(struct futex_waitv_entry __user *waiters, unsigned int nr_futexes, unsigned int flags,
			 const struct __kernel_timespec __user *timeout, clockid_t clockid)
{
	struct hrtimer_sleeper sleeper, *to = nullptr;
	int ret;

	if (flags || !nr_futexes || nr_futexes > FUTEX_WAITV_MAX || !waiters)
		return -EINVAL;
	if (timeout) {
		struct timespec64 ts;
		ktime_t t;
		if (clockid != CLOCK_REALTIME && clockid != CLOCK_MONOTONIC)
			return -EINVAL;
		if (get_timespec64(&ts, timeout))
			return -EFAULT;
		ret = futex_time_from_ts(&ts, &t);
		if (ret)
			return ret;
		to = futex_timeout_init(&t, &sleeper, clockid == CLOCK_REALTIME ? FLAGS_CLOCKRT : 0, 0);
	}

	auto *vs = (struct futex_vector_slot *)kcalloc(nr_futexes, sizeof(struct futex_vector_slot), GFP_KERNEL);
	if (!vs)
		return -ENOMEM;
	ret = 0;
	for (unsigned int i = 0; i < nr_futexes && !ret; i++) {
		if (copy_from_user(&vs[i].w, &waiters[i], sizeof(vs[i].w))) {
			ret = -EFAULT;
			break;
		}
		u32 f = vs[i].w.flags;
		// The 32-bit size must be stated explicitly, the private bit is optional, and any other
		// bit or a nonzero reserved field is refused.
		if ((f & ~(u32)(FUTEX2_SIZE_U32 | FUTEX2_PRIVATE)) || !(f & FUTEX2_SIZE_U32) || vs[i].w.__reserved)
			ret = -EINVAL;
		vs[i].q = futex_waiter_template;
	}
	if (!ret)
		ret = futex_op_wait_many(vs, nr_futexes, to);
	// No record can still be queued here: either the wait never began or futex_op_wait_many took
	// them all back.
	kfree(vs);
	futex_timeout_cancel(to);
	return ret;
}

// ---- Robust lists ----

long robust_list_set(struct robust_futex_head __user *head, size_t len)
{
	if (len != sizeof(struct robust_futex_head))
		return -EINVAL;
	// Only the address is recorded; the list itself is not read or checked here.
	current->robust_head = (u32 __user *)head;
	return 0;
}

long robust_list_get(int pid, struct robust_futex_head __user *__user *head_ptr, size_t __user *len_ptr)
{
	// Both branches yield a counted reference, so the single put below balances either one. A pid
	// of 0 means the caller.
	struct task_struct *p = pid ? task_lookup_get_vpid(pid) : get_task_struct(current);
	u32 len = sizeof(struct robust_futex_head), head;

	if (!p)
		return -ESRCH;
	// The permission answer and the head are both taken while the reference is held. The answer is
	// tested only after the put, so a refusal drops the reference too.
	bool allowed = ptrace_access_allowed(p, TRACE_ACCESS_READ | TRACE_ACCESS_REALCREDS);
	head = (u32)(unsigned long)p->robust_head;
	put_task_struct(p);
	if (!allowed)
		return -EPERM;
	if (copy_to_user(len_ptr, &len, sizeof(len)))
		return -EFAULT;
	return copy_to_user(head_ptr, &head, sizeof(head)) ? -EFAULT : 0;
}

// ---- System-call entries ----

long sys_futex(struct pt_regs *regs)
{
	// The arguments arrive in order from gpr[3] on; the entries below unpack them the same way.
	return futex_syscall_time32((u32 __user *)regs->gpr[3], (int)regs->gpr[4], (u32)regs->gpr[5],
				    (const struct old_timespec32 __user *)regs->gpr[6], (u32 __user *)regs->gpr[7],
				    (u32)regs->gpr[8]);
}

long sys_futex_time64(struct pt_regs *regs)
{
	return futex_syscall((u32 __user *)regs->gpr[3], (int)regs->gpr[4], (u32)regs->gpr[5],
			     (const struct __kernel_timespec __user *)regs->gpr[6], (u32 __user *)regs->gpr[7],
			     (u32)regs->gpr[8]);
}

long sys_futex_waitv(struct pt_regs *regs)
{
	return futex_waitv_syscall((struct futex_waitv_entry __user *)regs->gpr[3], (unsigned int)regs->gpr[4],
				   (unsigned int)regs->gpr[5], (const struct __kernel_timespec __user *)regs->gpr[6],
				   (clockid_t)regs->gpr[7]);
}

long sys_set_robust_list(struct pt_regs *regs)
{
	return robust_list_set((struct robust_futex_head __user *)regs->gpr[3], (size_t)regs->gpr[4]);
}

long sys_get_robust_list(struct pt_regs *regs)
{
	return robust_list_get((int)regs->gpr[3], (struct robust_futex_head __user *__user *)regs->gpr[4],
			       (size_t __user *)regs->gpr[5]);
}
