// Priority-inheritance futexes: the owner word names the owner's thread id,
// and each contended word is mirrored by a record embedding an rt_mutex on
// which waiters block, so that the mutex's chain walk boosts the owner.
// Lock order: bucket, then the mutex's wait section, then a task's PI
// section (both interrupt-off sections here).
#include "futex.h"

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/mutex.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>

// ---- Records ----

int futex_pi_spare_refill(void)
{
	if (current->pi_record_spare)
		return 0;
	auto *r = (struct futex_pi_record *)kzalloc(sizeof(struct futex_pi_record), GFP_KERNEL);
	if (!r)
		return -ENOMEM;
	INIT_LIST_HEAD(&r->list);
	refcount_set(&r->refcount, 1);
	current->pi_record_spare = r;
	return 0;
}

static struct futex_pi_record *pi_spare_take(void)
{
	auto *r = (struct futex_pi_record *)current->pi_record_spare;

	WARN_ON(!r);
	current->pi_record_spare = nullptr;
	return r;
}

void futex_pi_get(struct futex_pi_record *r)
{
	if (!refcount_inc_not_zero(&r->refcount))
		WARN_ON_ONCE(1);
}

void futex_pi_put(struct futex_pi_record *r)
{
	if (!r || !refcount_dec_and_test(&r->refcount))
		return;
	if (r->owner) {
		unsigned long flags;
		local_irq_save(flags);
		list_del_init(&r->list);
		rt_mutex_proxy_unlock(&r->pi_mutex);
		local_irq_restore(flags);
	}
	if (current->pi_record_spare) {
		kfree(r);
		return;
	}
	r->owner = nullptr;
	refcount_set(&r->refcount, 1);
	current->pi_record_spare = r;
}

void futex_pi_set_owner(struct futex_pi_record *r, struct task_struct *new_owner)
{
	unsigned long flags;

	local_irq_save(flags);
	if (r->owner)
		list_del_init(&r->list);
	if (new_owner)
		list_add(&r->list, &new_owner->pi_records);
	r->owner = new_owner;
	local_irq_restore(flags);
}

// The spare becomes the record of key, its mutex owned by task.
static struct futex_pi_record *pi_record_attach_new(struct task_struct *task, const struct futex_ident *key)
{
	struct futex_pi_record *r = pi_spare_take();
	unsigned long flags;

	local_irq_save(flags);
	rt_mutex_init_proxy_locked(&r->pi_mutex, task);
	r->ident = *key;
	list_add(&r->list, &task->pi_records);
	r->owner = task;
	local_irq_restore(flags);
	return r;
}

// ---- Taking the word ----

// The owner named by the word is gone: unless the word changed since, nobody cleaned it.
static int pi_exit_race(u32 __user *uaddr, u32 uval)
{
	u32 now;

	if (futex_word_read(uaddr, &now))
		return -EFAULT;
	return now != uval ? -EAGAIN : -ESRCH;
}

// Joins the record of the queued waiters if it agrees with the word.
static int pi_attach_record(u32 __user *uaddr, u32 uval, struct futex_pi_record *r, struct futex_pi_record **rp)
{
	u32 pid = uval & FUTEX_TID_MASK, now;
	unsigned long flags;
	int ret = -EINVAL;

	if (!r)
		return -EINVAL;
	local_irq_save(flags);
	if (futex_word_read(uaddr, &now)) {
		ret = -EFAULT;
	} else if (now != uval) {
		ret = -EAGAIN;
	} else if (((uval & FUTEX_OWNER_DIED) && !pid) || (r->owner && pid == (u32)task_pid_vnr(r->owner))) {
		futex_pi_get(r);
		*rp = r;
		ret = 0;
	}
	local_irq_restore(flags);
	return ret;
}

// Makes the record of a word whose owner has no kernel state yet.
static int pi_attach_owner(u32 __user *uaddr, u32 uval, const struct futex_ident *key, struct futex_pi_record **rp,
			   struct task_struct **exiting)
{
	struct task_struct *p = task_lookup_get_vpid((pid_t)(uval & FUTEX_TID_MASK));
	unsigned long flags;

	if (!p)
		return pi_exit_race(uaddr, uval);
	if (p->flags & TASKF_KTHREAD) {
		put_task_struct(p);
		return -EPERM;
	}
	local_irq_save(flags);
	unsigned int state = READ_ONCE(p->futex_exit_state);
	local_irq_restore(flags);
	if (state == FUTEX_STATE_EXITING) {
		// The caller waits for the exit work to end, then drops the reference.
		*exiting = p;
		return -EBUSY;
	}
	if (state == FUTEX_STATE_DEAD) {
		put_task_struct(p);
		return pi_exit_race(uaddr, uval);
	}
	*rp = pi_record_attach_new(p, key);
	put_task_struct(p);
	return 0;
}

int futex_pi_lock_atomic(u32 __user *uaddr, struct futex_bucket *b, struct futex_ident *key,
			 struct futex_pi_record **rp, struct task_struct *task, struct task_struct **exiting,
			 bool set_waiters)
{
	u32 vpid = (u32)task_pid_vnr(task), uval, newval, found;

	if (futex_word_read(uaddr, &uval))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) == vpid)
		return -EDEADLK;
	struct futex_waiter *top = futex_first_waiter(b, key);
	if (top)
		return pi_attach_record(uaddr, uval, top->pi_record, rp);

	if (!(uval & FUTEX_TID_MASK)) {
		newval = (uval & FUTEX_OWNER_DIED) | vpid;
		if (set_waiters)
			newval |= FUTEX_WAITERS;
		if (futex_word_cmpxchg(&found, uaddr, uval, newval))
			return -EFAULT;
		if (found != uval)
			return -EAGAIN;
		if (set_waiters)
			*rp = pi_record_attach_new(task, key);
		return 1;
	}

	newval = uval | FUTEX_WAITERS;
	if (futex_word_cmpxchg(&found, uaddr, uval, newval))
		return -EFAULT;
	if (found != uval)
		return -EAGAIN;
	return pi_attach_owner(uaddr, newval, key, rp, exiting);
}

void futex_owner_exit_wait(int err, struct task_struct *exiting)
{
	if (err != -EBUSY || !exiting)
		return;
	mutex_lock(&exiting->futex_exit_mutex);
	mutex_unlock(&exiting->futex_exit_mutex);
	put_task_struct(exiting);
}

// ---- Fixing the owner word after a wait ----

// Rewrites the word and the record to argowner (the current task), or,
// without one, to the mutex's real owner. 1 when the current task owns it.
static int pi_owner_rewrite(u32 __user *uaddr, struct futex_waiter *w, struct task_struct *argowner)
{
	struct futex_pi_record *r = w->pi_record;
	struct task_struct *oldowner, *newowner;
	u32 uval, found, newtid;
	unsigned long flags;
	int err, ret;

	local_irq_save(flags);
retry:
	oldowner = r->owner;
	if (argowner) {
		if (oldowner == argowner) {
			ret = 1;
			goto out;
		}
		newowner = argowner;
	} else {
		if (oldowner != current) {
			ret = 0;
			goto out;
		}
		if (rt_mutex_futex_trylock(&r->pi_mutex)) {
			ret = 1;
			goto out;
		}
		newowner = rt_mutex_owner(&r->pi_mutex);
		if (!newowner) {
			// Released to a woken waiter that has not run yet.
			local_irq_restore(flags);
			cond_resched();
			local_irq_save(flags);
			goto retry;
		}
	}

	newtid = (u32)task_pid_vnr(newowner) | FUTEX_WAITERS;
	if (!oldowner)
		newtid |= FUTEX_OWNER_DIED;
	err = futex_word_read(uaddr, &uval);
	while (!err) {
		err = futex_word_cmpxchg(&found, uaddr, uval, (uval & FUTEX_OWNER_DIED) | newtid);
		if (!err && found == uval)
			break;
		uval = found;
	}
	if (err) {
		local_irq_restore(flags);
		err = futex_make_writable(uaddr);
		local_irq_save(flags);
		if (r->owner != oldowner) {
			ret = r->owner == current;
			goto out;
		}
		if (!err)
			goto retry;
		futex_pi_set_owner(r, rt_mutex_owner(&r->pi_mutex));
		ret = err;
		goto out;
	}
	futex_pi_set_owner(r, newowner);
	ret = newowner == current;
out:
	local_irq_restore(flags);
	return ret;
}

int futex_pi_fix_owner(u32 __user *uaddr, struct futex_waiter *w, bool locked)
{
	struct futex_pi_record *r = w->pi_record;

	if (locked)
		return r->owner != current ? pi_owner_rewrite(uaddr, w, current) : 1;
	if (r->owner == current)
		return pi_owner_rewrite(uaddr, w, nullptr);
	if (WARN_ONCE(rt_mutex_owner(&r->pi_mutex) == current, "futex: lock owned without being told\n"))
		return pi_owner_rewrite(uaddr, w, current);
	return 0;
}

// ---- Lock and unlock ----

int futex_op_lock_pi(u32 __user *uaddr, unsigned int flags, const ktime_t *abs_time, bool trylock)
{
	struct hrtimer_sleeper timeout, *to;
	struct rt_mutex_waiter rt_waiter;
	struct task_struct *exiting;
	struct futex_bucket *b;
	unsigned long irqflags;
	int ret, res;

	if (futex_pi_spare_refill())
		return -ENOMEM;
	to = futex_timeout_init(abs_time, &timeout, flags, 0);
	struct futex_waiter w = futex_waiter_template;

retry:
	exiting = nullptr;
	w.ident = {};
	ret = futex_ident_get(uaddr, flags & FLAGS_SHARED, &w.ident, FUTEX_WRITE);
	if (ret)
		goto out;
retry_private:
	b = futex_bucket_lock(&w);
	ret = futex_pi_lock_atomic(uaddr, b, &w.ident, &w.pi_record, current, &exiting, false);
	if (ret) {
		futex_bucket_unlock(b);
		if (ret == 1) {
			ret = 0;
			goto out;
		}
		if (ret == -EFAULT) {
			ret = futex_make_writable(uaddr);
			if (ret)
				goto out;
			if (!(flags & FLAGS_SHARED))
				goto retry_private;
			goto retry;
		}
		if (ret == -EBUSY || ret == -EAGAIN) {
			futex_owner_exit_wait(ret, exiting);
			cond_resched();
			goto retry;
		}
		goto out;
	}

	WARN_ON(!w.pi_record);
	futex_waiter_enqueue(&w, b);
	if (trylock) {
		ret = rt_mutex_futex_trylock(&w.pi_record->pi_mutex) ? 0 : -EAGAIN;
		goto no_block;
	}

	// The wait section is entered before the bucket is left, so an
	// unlocker holding the bucket always sees this waiter on the mutex.
	rt_mutex_init_waiter(&rt_waiter);
	local_irq_save(irqflags);
	futex_bucket_unlock(b);
	ret = __rt_mutex_start_proxy_lock(&w.pi_record->pi_mutex, &rt_waiter, current);
	local_irq_restore(irqflags);
	if (ret) {
		if (ret == 1)
			ret = 0;
		goto cleanup;
	}
	if (to)
		hrtimer_sleeper_start_expires(to, HRTIMER_MODE_ABS);
	ret = rt_mutex_wait_proxy_lock(&w.pi_record->pi_mutex, to, &rt_waiter);
cleanup:
	if (ret && !rt_mutex_cleanup_proxy_lock(&w.pi_record->pi_mutex, &rt_waiter))
		ret = 0;
no_block:
	res = futex_pi_fix_owner(uaddr, &w, !ret);
	if (res)
		ret = res < 0 ? res : 0;
	futex_waiter_dequeue_pi(&w);
	futex_bucket_unlock(b);
out:
	futex_timeout_cancel(to);
	return ret != -EINTR ? ret : -ERESTARTNOINTR;
}

// Hands the word and the mutex to the mutex's top waiter, inside the wait section.
static int pi_hand_over(u32 __user *uaddr, u32 uval, struct futex_pi_record *r, struct task_struct *new_owner,
			struct deferred_wake_list *wake, bool *postunlock)
{
	u32 found, newval = FUTEX_WAITERS | (u32)task_pid_vnr(new_owner);

	if (futex_word_cmpxchg(&found, uaddr, uval, newval))
		return -EFAULT;
	if (found != uval)
		return found == (uval | FUTEX_WAITERS) ? -EAGAIN : -EINVAL;
	futex_pi_set_owner(r, new_owner);
	*postunlock = rt_mutex_futex_unlock_prepare(&r->pi_mutex, wake);
	return 0;
}

int futex_op_unlock_pi(u32 __user *uaddr, unsigned int flags)
{
	u32 vpid = (u32)task_pid_vnr(current), uval, found;
	struct futex_ident key;
	int ret;

retry:
	if (futex_word_read_sleeping(uaddr, &uval))
		return -EFAULT;
	if ((uval & FUTEX_TID_MASK) != vpid)
		return -EPERM;
	key = {};
	ret = futex_ident_get(uaddr, flags & FLAGS_SHARED, &key, FUTEX_WRITE);
	if (ret)
		return ret;
	struct futex_bucket *b = futex_bucket_of(&key);
	struct futex_waiter *top = futex_first_waiter(b, &key);
	if (top) {
		struct futex_pi_record *r = top->pi_record;
		if (!r || r->owner != current) {
			futex_bucket_unlock(b);
			return -EINVAL;
		}
		DEFINE_DEFERRED_WAKE_LIST(wake);
		bool postunlock = false;
		unsigned long irqflags;
		futex_pi_get(r);
		local_irq_save(irqflags);
		futex_bucket_unlock(b);
		struct rt_mutex_waiter *top_rt = rt_mutex_top_waiter(&r->pi_mutex);
		if (!top_rt) {
			// The waiter gave up its mutex wait without the bucket.
			WARN_ON_ONCE(1);
			local_irq_restore(irqflags);
			futex_pi_put(r);
			cond_resched();
			goto retry;
		}
		ret = pi_hand_over(uaddr, uval, r, top_rt->task, &wake, &postunlock);
		local_irq_restore(irqflags);
		if (postunlock)
			rt_mutex_postunlock(&wake);
		futex_pi_put(r);
	} else {
		// No waiter in the kernel: the word is freed whole, the owner-died bit with it.
		ret = futex_word_cmpxchg(&found, uaddr, uval, 0);
		futex_bucket_unlock(b);
		if (!ret && found != uval)
			ret = -EAGAIN;
	}
	if (ret == -EFAULT) {
		ret = futex_make_writable(uaddr);
		if (ret)
			return ret;
		goto retry;
	}
	if (ret == -EAGAIN) {
		cond_resched();
		goto retry;
	}
	return ret;
}

// ---- Owner exit ----

void futex_pi_exit_release(struct task_struct *tsk)
{
	unsigned long flags;

	local_irq_save(flags);
	while (!list_empty(&tsk->pi_records)) {
		auto *r = list_first_entry(&tsk->pi_records, struct futex_pi_record, list);
		if (!refcount_inc_not_zero(&r->refcount)) {
			// A waiter is freeing it: it leaves the list by itself.
			local_irq_restore(flags);
			cond_resched();
			local_irq_save(flags);
			continue;
		}
		WARN_ON(r->owner != tsk);
		list_del_init(&r->list);
		r->owner = nullptr;
		local_irq_restore(flags);
		// The next waiter takes the mutex and marks the word's owner dead.
		rt_mutex_futex_unlock(&r->pi_mutex);
		futex_pi_put(r);
		local_irq_save(flags);
	}
	local_irq_restore(flags);
}
