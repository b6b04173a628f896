// Requeueing waiters from one futex word to another, and the requeue-PI
// pair: a condition-variable wait on a plain word that ends owning (or
// blocked on) a priority-inheritance word.
#include "futex.h"

#include <zelvo/sched.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// ---- The hand-shake between an early-waking waiter and the requeuer ----

// Requeuer: 0 becomes in progress; a waiter that woke early (1) is skipped.
static bool requeue_prepare(struct futex_waiter *w, struct futex_pi_record *r)
{
	int old = atomic_read(&w->requeue_state);

	do {
		if (old == REQUEUE_IGNORE)
			return false;
		// The top waiter is prepared twice: before the try for the word and again in the walk. The
		// second time its state is already 2, or 3 if it woke meanwhile, so the state is kept and
		// only the record is filled in.
		if (old != REQUEUE_NONE)
			break;
	} while (!atomic_try_cmpxchg(&w->requeue_state, &old, REQUEUE_IN_PROGRESS));
	w->pi_record = r;
	return true;
}

// Requeuer: done (blocked on the mutex), locked, or rewound after an error.
static void requeue_complete(struct futex_waiter *w, int locked)
{
	int old = atomic_read(&w->requeue_state), next;

	do {
		if (old == REQUEUE_IGNORE)
			return;
		if (locked >= 0) {
			WARN_ON_ONCE(old != REQUEUE_IN_PROGRESS && old != REQUEUE_WAIT);
			// A locked of 0 gives 4, still to wait on the mutex; 1 gives 5, already the owner.
			next = REQUEUE_DONE + !!locked;
		} else if (old == REQUEUE_IN_PROGRESS) {
			// The waiter has not noticed the attempt, so a retry may prepare it again.
			next = REQUEUE_NONE;
		} else {
			WARN_ON_ONCE(old != REQUEUE_WAIT);
			// This waiter is awake and spinning on 3. State 1 releases it as an early wakeup,
			// which later requeues skip.
			next = REQUEUE_IGNORE;
		}
	} while (!atomic_try_cmpxchg(&w->requeue_state, &old, next));
}

// Waiter, after waking: the state it settles in (ignore, done or locked).
static int requeue_wait_settle(struct futex_waiter *w)
{
	int old = atomic_read(&w->requeue_state), next;

	do {
		if (old >= REQUEUE_DONE)
			return old;
		// From 0 the waiter shuts out later requeues itself; from 2 it asks for the outcome. For
		// example, 2 becomes 3, requeue_complete(w, 0) makes it 4, and 4 is returned.
		next = old == REQUEUE_NONE ? REQUEUE_IGNORE : REQUEUE_WAIT;
	} while (!atomic_try_cmpxchg(&w->requeue_state, &old, next));
	if (next == REQUEUE_IGNORE)
		return REQUEUE_IGNORE;
	// The requeuer is between prepare and complete.
	while ((old = atomic_read(&w->requeue_state)) == REQUEUE_WAIT)
		cond_resched();
	return old;
}

// ---- Moving and waking ----

static void requeue_move(struct futex_waiter *w, struct futex_bucket *b1, struct futex_bucket *b2,
			 const struct futex_ident *key2)
{
	// Within one bucket the chain and lock pointer are already right, so only the identity
	// changes.
	if (b1 != b2) {
		plist_del(&w->list, &b1->chain);
		plist_add(&w->list, &b2->chain);
		w->lock_ptr = &b2->lock;
	}
	w->ident = *key2;
}

// The requeuer took the PI word for this waiter: it wakes owning it.
static void requeue_pi_wake(struct futex_waiter *w, const struct futex_ident *key2, struct futex_bucket *b2)
{
	w->ident = *key2;
	futex_waiter_detach(w, futex_bucket_of_lock(w->lock_ptr));
	WARN_ON(!w->rt_waiter);
	w->rt_waiter = nullptr;
	w->lock_ptr = &b2->lock;
	// Read before requeue_complete publishes the final state: after that the waiter may return,
	// and w is on its stack.
	struct task_struct *task = w->task;
	requeue_complete(w, 1);
	wake_up_state(task, TASK_NORMAL);
}

static bool requeue_wrong_kind(const struct futex_waiter *w, bool requeue_pi)
{
	return (requeue_pi && !w->rt_waiter) || (!requeue_pi && w->rt_waiter) || w->pi_record;
}

int futex_op_requeue(u32 __user *uaddr1, unsigned int flags, u32 __user *uaddr2, int nr_wake, int nr_requeue,
		     const u32 *cmpval, bool requeue_pi)
{
	struct futex_ident key1, key2;
	struct futex_pi_record *r;
	struct task_struct *exiting;
	struct futex_bucket *b1, *b2;
	struct futex_waiter *w, *n;
	int ret, count;

	if (nr_wake < 0 || nr_requeue < 0)
		return -EINVAL;
	if (requeue_pi) {
		if (uaddr1 == uaddr2 || nr_wake != 1)
			return -EINVAL;
		// The allocation may sleep, so it is done here; pi_record_attach_new later takes the spare
		// and cannot report a shortage.
		if (futex_pi_spare_refill())
			return -ENOMEM;
	}

retry:
	DEFINE_DEFERRED_WAKE_LIST(wake);
	r = nullptr;
	exiting = nullptr;
	count = 0;
	key1 = {};
	key2 = {};
	ret = futex_ident_get(uaddr1, flags & FLAGS_SHARED, &key1, FUTEX_READ);
	if (ret)
		return ret;
	ret = futex_ident_get(uaddr2, flags & FLAGS_SHARED, &key2, requeue_pi ? FUTEX_WRITE : FUTEX_READ);
	if (ret)
		return ret;
	// Two different addresses can map the same word, which the address comparison above does not
	// catch.
	if (requeue_pi && futex_ident_equal(&key1, &key2))
		return -EINVAL;
	b1 = futex_bucket_of(&key1);
	b2 = futex_bucket_of(&key2);
retry_private:
	futex_double_lock(b1, b2);
	if (cmpval) {
		u32 curval;
		if (futex_word_read(uaddr1, &curval)) {
			futex_double_unlock(b1, b2);
			// The fault is resolved with the buckets released, because this read may sleep. A
			// shared word's identity is then looked up again, a private one's is kept.
			if (futex_word_read_sleeping(uaddr1, &curval))
				return -EFAULT;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		}
		if (curval != *cmpval) {
			ret = -EAGAIN;
			goto out_unlock;
		}
	}

	if (requeue_pi) {
		struct futex_waiter *top = futex_first_waiter(b1, &key1);
		if (top) {
			if (!top->rt_waiter || top->pi_record || !futex_ident_equal(top->requeue_target, &key2)) {
				ret = -EINVAL;
				goto out_unlock;
			}
			if (!requeue_prepare(top, nullptr)) {
				ret = -EAGAIN;
				goto out_unlock;
			}
			// Tries to take the second word in the top waiter's name. 1 means taken, 0 means r is
			// a record to block on. A nonzero nr_requeue also sets the waiters bit and makes a
			// record, for those that may follow.
			ret = futex_pi_lock_atomic(uaddr2, b2, &key2, &r, top->task, &exiting, nr_requeue != 0);
			if (ret == 1) {
				requeue_pi_wake(top, &key2, b2);
				count = 1;
				ret = 0;
			} else if (ret < 0) {
				// Rewound before any retry or return, or a waiter that woke meanwhile would keep
				// spinning on state 3.
				requeue_complete(top, ret);
				futex_double_unlock(b1, b2);
				if (ret == -EFAULT) {
					ret = futex_make_writable(uaddr2);
					if (ret)
						return ret;
					goto retry;
				}
				if (ret == -EBUSY || ret == -EAGAIN) {
					futex_owner_exit_wait(ret, exiting);
					cond_resched();
					goto retry;
				}
				return ret;
			}
		}
	}

	plist_for_each_entry_safe(w, n, &b1->chain, list) {
		// With nr_wake 1 and nr_requeue 2, a plain requeue wakes the first match, moves the next
		// two and stops at count 3, since 3 - 1 >= 2.
		if (count - nr_wake >= nr_requeue)
			break;
		if (!futex_ident_equal(&w->ident, &key1))
			continue;
		if (requeue_wrong_kind(w, requeue_pi)) {
			ret = -EINVAL;
			break;
		}
		if (!requeue_pi) {
			if (++count <= nr_wake)
				futex_mark_woken(&wake, w);
			else
				requeue_move(w, b1, b2, &key2);
			continue;
		}
		if (!futex_ident_equal(w->requeue_target, &key2)) {
			ret = -EINVAL;
			break;
		}
		// Each requeued waiter holds its own reference, taken before the record is stored in it.
		futex_pi_get(r);
		if (!requeue_prepare(w, r)) {
			// Woken early and on its way out.
			futex_pi_put(r);
			continue;
		}
		ret = rt_mutex_start_proxy_lock(&r->pi_mutex, w->rt_waiter, w->task);
		if (ret == 1) {
			requeue_pi_wake(w, &key2, b2);
			count++;
			ret = 0;
			continue;
		}
		if (ret) {
			// Cleared before requeue_complete, which may let a spinning waiter go on.
			w->pi_record = nullptr;
			futex_pi_put(r);
			requeue_complete(w, ret);
			break;
		}
		// Moved before state 4 is published, so that the waiter finds itself on the second word
		// once it proceeds.
		requeue_move(w, b1, b2, &key2);
		requeue_complete(w, 0);
		count++;
	}
	// Drops the requeuer's own reference; r is null if no record was needed.
	futex_pi_put(r);

out_unlock:
	futex_double_unlock(b1, b2);
	deferred_wake_list_run(&wake);
	// Waiters handled before an error stay woken or moved, though the error replaces their count.
	return ret ? ret : count;
}

int futex_op_wait_requeue_pi(u32 __user *uaddr, unsigned int flags, u32 val, const ktime_t *abs_time, u32 bitset,
			     u32 __user *uaddr2)
{
	struct hrtimer_sleeper timeout, *to;
	struct rt_mutex_waiter rt_waiter;
	struct futex_ident key2 = {};
	struct futex_bucket *b;
	int ret, res;

	if (uaddr == uaddr2 || !bitset)
		return -EINVAL;
	to = futex_timeout_init(abs_time, &timeout, flags, current->timer_slack);
	rt_mutex_init_waiter(&rt_waiter);
	struct futex_waiter w = futex_waiter_template;

	ret = futex_ident_get(uaddr2, flags & FLAGS_SHARED, &key2, FUTEX_WRITE);
	if (ret)
		goto out;
	w.bitset = bitset;
	w.rt_waiter = &rt_waiter;
	// futex_op_requeue compares its target with this, so a waiter moves only to the word it named.
	w.requeue_target = &key2;
	ret = futex_wait_prepare(uaddr, val, flags, &w, &b);
	if (ret)
		goto out;
	if (futex_ident_equal(&w.ident, &key2)) {
		futex_bucket_unlock(b);
		ret = -EINVAL;
		goto out;
	}
	futex_sleep_queued(b, &w, to);

	switch (requeue_wait_settle(&w)) {
	case REQUEUE_IGNORE:
		// Woken by the timer or a signal before any requeue: still queued on the first word.
		if (!plist_node_empty(&w.list))
			futex_waiter_detach(&w, futex_bucket_of_lock(w.lock_ptr));
		ret = -EAGAIN;
		// An expired timer clears to->task, which tells a timeout from a signal.
		if (to && !to->task)
			ret = -ETIMEDOUT;
		else if (signal_pending(current))
			ret = -ERESTARTNOINTR;
		break;
	case REQUEUE_LOCKED:
		ret = 0;
		// Without a record, futex_pi_lock_atomic took the word directly and already wrote this
		// task's id there.
		if (w.pi_record) {
			if (w.pi_record->owner != current) {
				res = futex_pi_fix_owner(uaddr2, &w, true);
				ret = res < 0 ? res : 0;
			}
			// The reference the requeuer took for this waiter.
			futex_pi_put(w.pi_record);
			w.pi_record = nullptr;
		}
		break;
	case REQUEUE_DONE:
		ret = rt_mutex_wait_proxy_lock(&w.pi_record->pi_mutex, to, &rt_waiter);
		// The mutex may have been granted just as the wait failed; cleanup then returns false and
		// the failure is dropped.
		if (ret && !rt_mutex_cleanup_proxy_lock(&w.pi_record->pi_mutex, &rt_waiter))
			ret = 0;
		res = futex_pi_fix_owner(uaddr2, &w, !ret);
		if (res)
			ret = res < 0 ? res : 0;
		futex_waiter_dequeue_pi(&w);
		// The waiter has already left the first word, so a signal ends the call here instead of
		// restarting that wait.
		if (ret == -EINTR)
			ret = -EAGAIN;
		break;
	default:
		BUG();
	}
out:
	futex_timeout_cancel(to);
	return ret;
}
