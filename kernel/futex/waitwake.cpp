// Waiting on a futex word, waking its waiters, and wake-op. Nothing between
// reading the word and queueing the waiter sleeps, so no wake-up can fall
// in between on this processor.
#include "futex.h"

#include <zelvo/sched.h>
#include <zelvo/pagefault.h>
#include <zelvo/ratelimit.h>
#include <zelvo/printk.h>
#include <zelvo/restart_block.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <arch/futex.h>

// Puts a task to sleep on a user word that still holds an expected value, and wakes such tasks.
// futex_op_wait loops over two steps: futex_wait_prepare compares the word under the bucket lock
// and, on success, returns with that lock held; futex_sleep_queued then queues the record, drops
// the lock and sleeps. The waking side uses futex_wake_walk to collect matching waiters on a
// deferred list, which its callers run at the end. futex_wait_resume enters the wait again from
// arguments saved when a signal interrupted it.
int futex_wait_prepare(u32 __user *uaddr, u32 val, unsigned int flags, struct futex_waiter *w,
		       struct futex_bucket **bp)
{
	u32 uval;
	int ret;

retry:
	ret = futex_ident_get(uaddr, flags & FLAGS_SHARED, &w->ident, FUTEX_READ);
	if (ret)
		return ret;
retry_private:
	*bp = futex_bucket_lock(w);
	ret = futex_word_read(uaddr, &uval);
	if (ret) {
		futex_bucket_unlock(*bp);
		// The read under the lock must not sleep, so a failed one is repeated here with the lock
		// dropped to bring the page in. A shared identity is then looked up afresh, while a
		// private one is reused.
		if (futex_word_read_sleeping(uaddr, &uval))
			return -EFAULT;
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}
	if (uval != val) {
		futex_bucket_unlock(*bp);
		return -EAGAIN;
	}
	return 0;
}

void futex_sleep_queued(struct futex_bucket *b, struct futex_waiter *w, struct hrtimer_sleeper *timeout)
{
	// The state is set before the record can be found. A waker that comes in right after the
	// unlock makes the task runnable again, and schedule() then returns instead of sleeping past
	// the wake.
	set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	futex_waiter_enqueue(w, b);
	futex_bucket_unlock(b);
	if (timeout)
		hrtimer_sleeper_start_expires(timeout, HRTIMER_MODE_ABS);
	// A waker may already have unlinked the record, or the time passed.
	if (!plist_node_empty(&w->list) && (!timeout || timeout->task))
		schedule();
	__set_current_state(TASK_RUNNING);
}

int futex_op_wait(u32 __user *uaddr, unsigned int flags, u32 val, const ktime_t *abs_time, u32 bitset)
{
	struct hrtimer_sleeper timeout, *to;
	struct futex_bucket *b;
	int ret;

	if (!bitset)
		return -EINVAL;
	struct futex_waiter w = futex_waiter_template;
	w.bitset = bitset;
	to = futex_timeout_init(abs_time, &timeout, flags, current->timer_slack);

	for (;;) {
		ret = futex_wait_prepare(uaddr, val, flags, &w, &b);
		if (ret)
			break;
		futex_sleep_queued(b, &w, to);
		ret = 0;
		// A false result means a waker unlinked the record. That counts as success even if the
		// timer or a signal arrived at the same moment.
		if (!futex_waiter_dequeue(&w))
			break;
		ret = -ETIMEDOUT;
		if (to && !to->task)
			break;
		// Woken by neither a waker, the timer nor a signal: wait again.
		if (!signal_pending(current))
			continue;
		ret = -ERESTARTSYS;
		if (!abs_time)
			break;
		struct restart_block *restart = &current->restart_block;
		restart->futex.uaddr = uaddr;
		restart->futex.val = val;
		// The saved time is the absolute deadline, so the resumed wait ends when the first one
		// would have.
		restart->futex.time = (u64)*abs_time;
		restart->futex.bitset = bitset;
		restart->futex.flags = flags | FLAGS_HAS_TIMEOUT;
		restart->fn = futex_wait_resume;
		ret = -ERESTART_RESTARTBLOCK;
		break;
	}
	futex_timeout_cancel(to);
	return ret;
}

long futex_wait_resume(struct restart_block *restart)
{
	u32 __user *uaddr = restart->futex.uaddr;
	ktime_t t, *tp = nullptr;

	restart->fn = no_restart_syscall;
	if (restart->futex.flags & FLAGS_HAS_TIMEOUT) {
		t = (ktime_t)restart->futex.time;
		tp = &t;
	}
	return futex_op_wait(uaddr, restart->futex.flags, restart->futex.val, tp, restart->futex.bitset);
}

int futex_wake_walk(struct futex_bucket *b, const struct futex_ident *key, int nr, u32 bitset,
		    struct deferred_wake_list *wake)
{
	struct futex_waiter *w, *n;
	int count = 0;

	plist_for_each_entry_safe(w, n, &b->chain, list) {
		if (!futex_ident_equal(&w->ident, key))
			continue;
		// Waiters marked earlier in this walk stay on the wake list when this error cuts it short,
		// so the callers run the list on failure too.
		if (futex_waiter_is_pi(w))
			return -EINVAL;
		if (!(w->bitset & bitset))
			continue;
		futex_mark_woken(wake, w);
		// Checked after the wake: a count of 0 still wakes one.
		if (++count >= nr)
			break;
	}
	return count;
}

int futex_op_wake(u32 __user *uaddr, unsigned int flags, int nr_wake, u32 bitset)
{
	struct futex_ident key = {};
	DEFINE_DEFERRED_WAKE_LIST(wake);

	if (!bitset)
		return -EINVAL;
	int ret = futex_ident_get(uaddr, flags & FLAGS_SHARED, &key, FUTEX_READ);
	if (ret)
		return ret;
	struct futex_bucket *b = futex_bucket_of(&key);
	if (plist_head_empty(&b->chain))
		return 0;
	ret = futex_wake_walk(b, &key, nr_wake, bitset, &wake);
	futex_bucket_unlock(b);
	deferred_wake_list_run(&wake);
	return ret;
}

static DEFINE_RATELIMIT_STATE(futex_shift_ratelimit, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

// 0xfff gives -1 and 0x7ff gives 2047. Higher bits fall off in the left shift, so callers need not
// mask them.
static inline int sign_extend12(u32 v) { return (int)(v << 20) >> 20; }

// Changes word 2 as the encoded operation says: the comparison's result
// (0 or 1), or a negative error (-EFAULT without having slept).
static int futex_wake_op_apply(u32 encoded_op, u32 __user *uaddr)
{
	// For example 0x14001000 splits into op 1, cmp 4, oparg 1 and cmparg 0.
	unsigned int op = (encoded_op >> 28) & 7;
	unsigned int cmp = (encoded_op >> 24) & 0xf;
	int oparg = sign_extend12(encoded_op >> 12);
	int cmparg = sign_extend12(encoded_op);
	u32 oldval;

	// The top bit makes the operand a shift count: 5 becomes 32. An out-of-range count is reduced
	// to its low five bits, so 33 acts as 1.
	if (encoded_op & 0x80000000U) {
		if (oparg < 0 || oparg > 31) {
			if (___ratelimit(&futex_shift_ratelimit, "futex_atomic_op_inuser"))
				printk(KERN_INFO "futex_wake_op: %s tries to shift op by %d; fix this program\n",
				       current->command_name, oparg);
			oparg &= 31;
		}
		oparg = (int)(1U << oparg);
	}
	if (op > FUTEX_OP_XOR)
		return -ENOSYS;
	if ((unsigned long)uaddr > FUTEX_USER_LAST)
		return -EFAULT;
	// The caller holds both bucket locks, so a missing page must come back as an error rather than
	// sleep; futex_op_wake_op unlocks, makes the page writable and retries.
	pagefault_disable();
	int err = arch_futex_atomic_op((int)op, (u32)oparg, &oldval, uaddr);
	pagefault_enable();
	if (err)
		return err;

	// The comparison is signed: a word of 0xffffffff counts as -1 and is below 0.
	int old = (int)oldval;
	switch (cmp) {
	case FUTEX_OP_CMP_EQ:
		return old == cmparg;
	case FUTEX_OP_CMP_NE:
		return old != cmparg;
	case FUTEX_OP_CMP_LT:
		return old < cmparg;
	case FUTEX_OP_CMP_LE:
		return old <= cmparg;
	case FUTEX_OP_CMP_GT:
		return old > cmparg;
	case FUTEX_OP_CMP_GE:
		return old >= cmparg;
	default:
		return -ENOSYS;
	}
}

int futex_op_wake_op(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_wake2, int op)
{
	struct futex_ident key1, key2;
	struct futex_bucket *b1, *b2;
	DEFINE_DEFERRED_WAKE_LIST(wake);
	int ret, op_ret;

retry:
	key1 = {};
	key2 = {};
	ret = futex_ident_get(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = futex_ident_get(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (ret)
		return ret;
	b1 = futex_bucket_of(&key1);
	b2 = futex_bucket_of(&key2);
retry_private:
	// Both buckets stay locked from the change of word 2 to the end of the walks, so no waiter can
	// pass futex_wait_prepare on either one in between.
	futex_double_lock(b1, b2);
	op_ret = futex_wake_op_apply((u32)op, uaddr2);
	if (op_ret < 0) {
		futex_double_unlock(b1, b2);
		if (op_ret == -EFAULT) {
			ret = futex_make_writable(uaddr2);
			if (ret)
				return ret;
		} else if (op_ret != -EAGAIN) {
			return op_ret;
		}
		cond_resched();
		if (!(flags & FLAGS_SHARED))
			goto retry_private;
		goto retry;
	}

	ret = futex_wake_walk(b1, &key1, nr_wake, FUTEX_BITSET_MATCH_ANY, &wake);
	// The second word's waiters are woken only if its old value passed the comparison; the result
	// is then the sum of both counts.
	if (ret >= 0 && op_ret > 0) {
		int ret2 = futex_wake_walk(b2, &key2, nr_wake2, FUTEX_BITSET_MATCH_ANY, &wake);
		ret = ret2 < 0 ? ret2 : ret + ret2;
	}
	futex_double_unlock(b1, b2);
	deferred_wake_list_run(&wake);
	return ret;
}
