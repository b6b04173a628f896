// The priority-inheritance mutex. Uncontended lock and unlock are one
// compare-and-exchange of the owner word each; the slow paths run with
// interrupts off (the wait section; its spin lock is empty on this
// uniprocessor), re-enabled around sleeping and between the steps of a
// chain walk.
//
// Each lock keeps its waiters in a tree ordered by priority (the most
// urgent cached); each owner keeps the top waiter of every lock it holds in
// its boost_waiters tree, and runs at the priority of the most urgent of
// those. A change of a blocked task's priority is carried along the chain
// of owners, each blocked in turn, up to max_lock_depth steps.
//
// A plain lock that finds a deadlock has no way to report it: it warns and
// keeps the task blocked for good, which is what a deadlock would do anyway,
// only visibly. The interruptible and killable forms return -35.
#include <zelvo/rtmutex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/hrtimer.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/irqflags.h>

// Takes, waits for and releases a lock whose word holds the owner's address plus a waiters bit. A
// task that cannot take the lock queues an rt_mutex_waiter, which sits in two trees at once: the
// lock's own and, while it is the top waiter, the owner's boost tree. If the owner is itself
// blocked, rt_chain_walk carries the change onward. Unlocking only wakes the top waiter, which
// stays queued until it takes the lock itself in rt_mutex_try_take. The proxy functions split the
// same steps, so that one task can queue another and the sleeper can wait and clean up later.
int max_lock_depth = 1024;

// MIN stops as soon as a step changes no priority; FULL goes on from there without requeueing,
// purely to look for a deadlock.
enum rt_chainwalk {
	RT_CHAINWALK_MIN,
	RT_CHAINWALK_FULL,
};

// The cast through unsigned int prevents sign extension where long is wider than int: a stored
// 0x80001000 is a negative int and would otherwise widen to 0xFFFFFFFF80001000, which matches no
// task pointer.
static unsigned long owner_word(struct rt_mutex *lock) { return (unsigned long)(unsigned int)atomic_long_read(&lock->owner); }

struct task_struct *rt_mutex_owner(struct rt_mutex *lock)
{
	return (struct task_struct *)(owner_word(lock) & ~RTMUTEX_OWNER_WAITERS);
}

static void owner_set(struct rt_mutex *lock, struct task_struct *owner, bool waiters)
{
	atomic_long_set(&lock->owner, (int)((unsigned long)owner | (waiters ? RTMUTEX_OWNER_WAITERS : 0)));
}

static bool owner_cmpxchg(struct rt_mutex *lock, unsigned long old, unsigned long newv)
{
	int expected = (int)old;
	return atomic_long_try_cmpxchg(&lock->owner, &expected, (int)newv);
}

// The tree is authoritative; the waiters bit in the owner word may be set for a while with no
// waiter queued.
static bool lock_has_waiters(struct rt_mutex *lock) { return !RB_EMPTY_ROOT(&lock->waiters.root); }

void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key)
{
	(void)name;
	(void)key;
	lock->waiters = RB_ROOT_CACHED;
	atomic_long_set(&lock->owner, 0);
}

// Must run before the waiter is first queued: node_erase relies on cleared nodes to recognise one
// that is in no tree.
void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter)
{
	RB_CLEAR_NODE(&waiter->tree.entry);
	RB_CLEAR_NODE(&waiter->pi_tree.entry);
	waiter->task = nullptr;
	waiter->lock = nullptr;
	waiter->wake_state = TASK_NORMAL;
	waiter->ww_ctx = nullptr;
}

// ---- Waiter order ----

// Fair, batch and idle tasks all wait at 120: they queue in arrival order.
static int waiter_prio_of(const struct task_struct *p)
{
	// Two fair tasks at 110 and 130 both yield 120, so neither sorts before the other and a change
	// between such values requeues nobody.
	return p->effective_prio < MAX_RT_PRIO ? p->effective_prio : DEFAULT_PRIO;
}

static void node_from_task(struct rt_waiter_node *node, const struct task_struct *p)
{
	node->prio = waiter_prio_of(p);
	node->deadline = p->deadline_entity.deadline;
}

static bool node_less(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	if (a->prio != b->prio)
		return a->prio < b->prio;
	// Deadlines count only when both priorities are equal and negative. The signed difference
	// survives wrap-around: a deadline of -16 (as unsigned) against 16 gives -32, hence earlier.
	return a->prio < 0 && (s64)(a->deadline - b->deadline) < 0;
}

static bool node_equal(const struct rt_waiter_node *a, const struct rt_waiter_node *b)
{
	return a->prio == b->prio && (a->prio >= 0 || a->deadline == b->deadline);
}

// Equal keys go to the right, so waiters of one priority stay in arrival order. A single step to
// the right means the node is not the leftmost, which keeps the cached top correct.
static void node_insert(struct rb_root_cached *root, struct rt_waiter_node *node)
{
	struct rb_node **link = &root->root.node, *parent = nullptr;
	bool leftmost = true;
	while (*link) {
		parent = *link;
		if (node_less(node, rb_entry(parent, struct rt_waiter_node, entry))) {
			link = &parent->left;
		} else {
			link = &parent->right;
			leftmost = false;
		}
	}
	rb_link_node(&node->entry, parent, link);
	rb_insert_color_cached(&node->entry, root, leftmost);
}

static void node_erase(struct rb_root_cached *root, struct rt_waiter_node *node)
{
	// Erasing an unqueued node does nothing; rt_mutex_enqueue_blocked_task uses this when the
	// first waiter stands in for the old top.
	if (RB_EMPTY_NODE(&node->entry))
		return;
	rb_erase_cached(&node->entry, root);
	RB_CLEAR_NODE(&node->entry);
}

static struct rt_mutex_waiter *top_waiter(struct rt_mutex *lock)
{
	struct rb_node *left = rb_first_cached(&lock->waiters);
	return left ? container_of(left, struct rt_mutex_waiter, tree.entry) : nullptr;
}

static struct rt_mutex_waiter *top_boost_waiter(struct task_struct *p)
{
	struct rb_node *left = rb_first_cached(&p->boost_waiters);
	return left ? container_of(left, struct rt_mutex_waiter, pi_tree.entry) : nullptr;
}

static void waiter_enqueue(struct rt_mutex *lock, struct rt_mutex_waiter *w) { node_insert(&lock->waiters, &w->tree); }
static void waiter_dequeue(struct rt_mutex *lock, struct rt_mutex_waiter *w) { node_erase(&lock->waiters, &w->tree); }

static void boost_enqueue(struct task_struct *p, struct rt_mutex_waiter *w)
{
	// The boost tree has its own copy of the key, so the chain walk can rewrite the key in the
	// lock's tree without disturbing the order of the owner's tree.
	w->pi_tree.prio = w->tree.prio;
	w->pi_tree.deadline = w->tree.deadline;
	node_insert(&p->boost_waiters, &w->pi_tree);
}

static void boost_dequeue(struct task_struct *p, struct rt_mutex_waiter *w) { node_erase(&p->boost_waiters, &w->pi_tree); }

// Re-sets the task's priority from the most urgent of its boost waiters.
static void owner_reprio(struct task_struct *p)
{
	struct rt_mutex_waiter *top = top_boost_waiter(p);
	// With no boost waiter left, null is passed and the loan of priority ends.
	task_pi_setprio(p, top ? top->task : nullptr);
}

static struct rt_mutex *task_blocked_on(struct task_struct *p) { return p->blocked_lock ? p->blocked_lock->lock : nullptr; }

// ---- Taking the lock ----

static bool rt_mutex_try_take(struct rt_mutex *lock, struct task_struct *task, struct rt_mutex_waiter *waiter)
{
	// A concurrent fast unlock now fails and comes to the slow path.
	atomic_long_or((int)RTMUTEX_OWNER_WAITERS, &lock->owner);
	if (rt_mutex_owner(lock))
		return false;
	// A queued waiter passes only if it is the top one, since nothing in the tree sorts before the
	// leftmost node. It then leaves the tree here, so a successful caller has nothing to remove.
	if (waiter) {
		struct rt_mutex_waiter *top = top_waiter(lock);
		if (waiter != top && !node_less(&waiter->tree, &top->tree))
			return false;
		waiter_dequeue(lock, waiter);
	} else if (lock_has_waiters(lock)) {
		struct rt_waiter_node mine;
		node_from_task(&mine, task);
		// A newcomer must be strictly more urgent to overtake the queue: against a top waiter at
		// 50, a task at 49 gets the lock and another at 50 does not.
		if (!node_less(&mine, &top_waiter(lock)->tree))
			return false;
	}
	task->blocked_lock = nullptr;
	// The new owner inherits the remaining top waiter as a boost entry. Its priority needs no
	// update, because it was just shown to be at least as urgent as that waiter.
	if (lock_has_waiters(lock))
		boost_enqueue(task, top_waiter(lock));
	owner_set(lock, task, lock_has_waiters(lock));
	return true;
}

static void fixup_waiters_bit(struct rt_mutex *lock)
{
	// Each attempt to take the lock sets the bit, even with no one queued. Left behind, it would
	// make the compare-and-exchange in the fast paths fail every time.
	if (!lock_has_waiters(lock))
		atomic_long_and(~(int)RTMUTEX_OWNER_WAITERS, &lock->owner);
}

// ---- The chain walk ----

static int rt_chain_walk(struct task_struct *task, enum rt_chainwalk mode, struct rt_mutex *orig_lock,
			 struct rt_mutex *next_lock, struct rt_mutex_waiter *orig_waiter, struct task_struct *top_task)
{
	// Remembers the limit last warned about, so the message appears again only after
	// max_lock_depth has changed.
	static int reported_limit;
	struct rt_mutex_waiter *top = orig_waiter;
	bool full = mode == RT_CHAINWALK_FULL;
	int depth = 0;
	unsigned long flags;

// Each pass handles one blocked task: requeue it on its lock, update that lock's owner, then move
// on to the owner. The walk holds one task reference, taken over from the caller, and drops it on
// every way out.
again:
	if (++depth > max_lock_depth) {
		if (reported_limit != max_lock_depth) {
			reported_limit = max_lock_depth;
			pr_warn("Maximum lock depth %d reached task: %s (%d)\n", max_lock_depth, top_task->command_name,
				top_task->pid);
		}
		put_task_struct(task);
		return -EDEADLK;
	}
	{
		bool requeue = true;
		local_irq_save(flags);
		// Interrupts were on since the last step, so the chain may have changed. The checks that
		// follow compare it with what was remembered and end the walk if it no longer matches.
		struct rt_mutex_waiter *waiter = task->blocked_lock;
		if (!waiter)
			goto out_unlock;
		// The original lock has been released meanwhile, so its waiter will try for it and there
		// is no owner left to boost on its behalf.
		if (orig_waiter && !rt_mutex_owner(orig_lock))
			goto out_unlock;
		// The task has stopped waiting or moved to another lock. next_lock is only compared, never
		// dereferenced, so it may be stale.
		if (next_lock != waiter->lock)
			goto out_unlock;
		if (top) {
			if (RB_EMPTY_ROOT(&task->boost_waiters.root))
				goto out_unlock;
			// If a more urgent waiter already determines this task's priority, the change has no
			// effect further up the chain.
			if (top != top_boost_waiter(task)) {
				if (!full)
					goto out_unlock;
				requeue = false;
			}
		}
		{
			struct rt_waiter_node now;
			node_from_task(&now, task);
			if (node_equal(&waiter->tree, &now)) {
				if (!full)
					goto out_unlock;
				requeue = false;
			}
		}
		struct rt_mutex *lock = waiter->lock;
		// The chain has closed. Example: A holds L1 and waits for L2, held by B, and B now blocks
		// on L1. The walk starts at A, finds L2 owned by B, which is top_task, and reports the
		// deadlock if the checks above let it get this far.
		if (lock == orig_lock || rt_mutex_owner(lock) == top_task) {
			local_irq_restore(flags);
			put_task_struct(task);
			return -EDEADLK;
		}
		if (!requeue) {
			put_task_struct(task);
			struct task_struct *owner = rt_mutex_owner(lock);
			if (!owner) {
				local_irq_restore(flags);
				return 0;
			}
			// The reference is taken before interrupts come back on, so the owner cannot be freed
			// between two steps.
			task = get_task_struct(owner);
			next_lock = task_blocked_on(task);
			top = top_waiter(lock);
			local_irq_restore(flags);
			if (!next_lock)
				goto out_put;
			goto again;
		}

		struct rt_mutex_waiter *before = top_waiter(lock);
		// The waiter leaves the tree before its key changes; a key altered in place would break
		// the sort order for later inserts.
		waiter_dequeue(lock, waiter);
		node_from_task(&waiter->tree, task);
		waiter_enqueue(lock, waiter);
		put_task_struct(task);

		struct task_struct *owner = rt_mutex_owner(lock);
		if (!owner) {
			// Released to a woken waiter: a new top waiter must try too.
			struct rt_mutex_waiter *now_top = top_waiter(lock);
			if (before != now_top)
				wake_up_state(now_top->task, now_top->wake_state);
			local_irq_restore(flags);
			return 0;
		}
		task = get_task_struct(owner);
		// The waiter is now the top one, so it replaces the previous top in the owner's boost
		// tree. If it was the top already, this refreshes its copied key.
		if (waiter == top_waiter(lock)) {
			boost_dequeue(task, before);
			boost_enqueue(task, waiter);
			owner_reprio(task);
		} else if (before == waiter) {
			// The waiter lost the top place. Example: it drops from 10 to 50 while another waits
			// at 30, so the owner is now boosted by the one at 30. Reassigning waiter also lets
			// the test against top below succeed, so the drop travels on.
			boost_dequeue(task, waiter);
			waiter = top_waiter(lock);
			boost_enqueue(task, waiter);
			owner_reprio(task);
		}
		next_lock = task_blocked_on(task);
		top = top_waiter(lock);
		local_irq_restore(flags);
		if (!next_lock)
			goto out_put;
		// The lock's top waiter is someone else and unchanged, so the owner's priority did not
		// move and a minimal walk is done.
		if (!full && waiter != top)
			goto out_put;
		goto again;
	}
out_unlock:
	local_irq_restore(flags);
out_put:
	put_task_struct(task);
	return 0;
}

// ---- Blocking ----

// Queues the task as a waiter and lends its priority; interrupts are off and stay off.
static int rt_mutex_enqueue_blocked_task(struct rt_mutex *lock, struct rt_mutex_waiter *waiter,
					 struct task_struct *task, enum rt_chainwalk mode, unsigned long *flags)
{
	// Self-deadlock is refused before anything is queued, so the waiter is still untouched on this
	// return.
	if (rt_mutex_owner(lock) == task)
		return -EDEADLK;
	waiter->task = task;
	waiter->lock = lock;
	node_from_task(&waiter->tree, task);
	waiter->pi_tree.prio = waiter->tree.prio;
	waiter->pi_tree.deadline = waiter->tree.deadline;
	// On an empty queue the waiter acts as its own predecessor, and the boost_dequeue below finds
	// an unlinked node and does nothing.
	struct rt_mutex_waiter *old_top = lock_has_waiters(lock) ? top_waiter(lock) : waiter;
	waiter_enqueue(lock, waiter);
	task->blocked_lock = waiter;

	struct task_struct *owner = rt_mutex_owner(lock);
	// The lock was released but not yet taken by the woken waiter. There is nobody to boost; the
	// new waiter tries again in its wait loop.
	if (!owner)
		return 0;
	bool walk = false;
	if (waiter == top_waiter(lock)) {
		boost_dequeue(owner, old_top);
		boost_enqueue(owner, waiter);
		owner_reprio(owner);
		walk = owner->blocked_lock != nullptr;
	} else if (mode == RT_CHAINWALK_FULL) {
		walk = true;
	}
	struct rt_mutex *next_lock = task_blocked_on(owner);
	if (!walk || !next_lock)
		return 0;
	// This reference belongs to the walk, which drops it. Interrupts are restored for the walk, so
	// the lock's state may differ when this function returns.
	get_task_struct(owner);
	local_irq_restore(*flags);
	int ret = rt_chain_walk(owner, mode, lock, next_lock, waiter, task);
	local_irq_save(*flags);
	return ret;
}

static void rt_mutex_remove_waiter(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, unsigned long *flags)
{
	// Must be read before the dequeue, after which another waiter may be on top.
	bool was_top = waiter == top_waiter(lock);
	struct task_struct *owner = rt_mutex_owner(lock);
	waiter_dequeue(lock, waiter);
	waiter->task->blocked_lock = nullptr;
	if (!owner || !was_top)
		return;
	// Only the top waiter is in the owner's boost tree, so its successor takes the place and the
	// owner may lose priority.
	boost_dequeue(owner, waiter);
	if (lock_has_waiters(lock))
		boost_enqueue(owner, top_waiter(lock));
	owner_reprio(owner);
	struct rt_mutex *next_lock = task_blocked_on(owner);
	if (!next_lock)
		return;
	get_task_struct(owner);
	local_irq_restore(*flags);
	// A null waiter skips the checks tied to an original waiter, as this one is already gone. The
	// result is ignored because the walk only passes on a reduced priority.
	rt_chain_walk(owner, RT_CHAINWALK_MIN, lock, next_lock, nullptr, current);
	local_irq_save(*flags);
}

// Sleeps until the waiter owns the lock, a timer fires or a signal ends the sleep.
static int rt_mutex_wait_loop(struct rt_mutex *lock, unsigned int state, struct hrtimer_sleeper *to,
			      struct rt_mutex_waiter *waiter, unsigned long *flags)
{
	for (;;) {
		// Taking the lock is tried first, so a waiter that can have it succeeds even if its timer
		// has fired or a signal is pending.
		if (rt_mutex_try_take(lock, current, waiter))
			return 0;
		// The sleeper's task pointer is cleared when its timer expires.
		if (to && !to->task)
			return -ETIMEDOUT;
		if (signal_ends_sleep(state, current))
			return -EINTR;
		local_irq_restore(*flags);
		schedule();
		local_irq_save(*flags);
		// The state is set before the next attempt, so a wake-up arriving between that attempt and
		// schedule() makes the task runnable again instead of being lost.
		set_current_state(state);
	}
}

static int rt_mutex_slowlock(struct rt_mutex *lock, unsigned int state)
{
	// The waiter lives on this stack frame, so it must be out of both trees before the return:
	// rt_mutex_try_take removes it on success, rt_mutex_remove_waiter on failure.
	struct rt_mutex_waiter waiter;
	unsigned long flags;
	rt_mutex_init_waiter(&waiter);

	local_irq_save(flags);
	if (rt_mutex_try_take(lock, current, nullptr)) {
		local_irq_restore(flags);
		return 0;
	}
	set_current_state(state);
	int ret = rt_mutex_enqueue_blocked_task(lock, &waiter, current, RT_CHAINWALK_MIN, &flags);
	if (!ret)
		ret = rt_mutex_wait_loop(lock, state, nullptr, &waiter, &flags);
	__set_current_state(TASK_RUNNING);
	// An error while current owns the lock means it tried to lock it twice; nothing was queued
	// then, so nothing is removed.
	if (ret && rt_mutex_owner(lock) != current)
		rt_mutex_remove_waiter(lock, &waiter, &flags);
	fixup_waiters_bit(lock);
	local_irq_restore(flags);
	return ret;
}

// Succeeds only on a word of exactly 0. A released lock with waiters reads 1 and sends the caller
// to the slow path, where urgency is compared.
static bool fast_lock(struct rt_mutex *lock) { return owner_cmpxchg(lock, 0, (unsigned long)current); }

void rt_mutex_lock(struct rt_mutex *lock)
{
	if (fast_lock(lock))
		return;
	if (rt_mutex_slowlock(lock, TASK_UNINTERRUPTIBLE) != -EDEADLK)
		return;
	WARN(1, "rtmutex deadlock detected\n");
	// The loop puts the task back to sleep after a stray wake-up; returning would look like a
	// successful lock.
	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
	}
}

int rt_mutex_lock_interruptible(struct rt_mutex *lock)
{
	return fast_lock(lock) ? 0 : rt_mutex_slowlock(lock, TASK_INTERRUPTIBLE);
}

int rt_mutex_lock_killable(struct rt_mutex *lock)
{
	return fast_lock(lock) ? 0 : rt_mutex_slowlock(lock, TASK_KILLABLE);
}

static int rt_mutex_slowtrylock(struct rt_mutex *lock)
{
	// An early look avoids setting the waiters bit on a lock that is plainly held.
	if (rt_mutex_owner(lock))
		return 0;
	unsigned long flags;
	local_irq_save(flags);
	int ret = rt_mutex_try_take(lock, current, nullptr);
	fixup_waiters_bit(lock);
	local_irq_restore(flags);
	return ret;
}

int rt_mutex_trylock(struct rt_mutex *lock) { return fast_lock(lock) ? 1 : rt_mutex_slowtrylock(lock); }

int rt_mutex_futex_trylock(struct rt_mutex *lock) { return rt_mutex_slowtrylock(lock); }

// ---- Unlocking ----

// Hands the lock to its top waiter: the owner is de-boosted first, the word
// becomes 1 so that no less urgent task takes the lock ahead of it.
static void mark_wakeup_next_waiter(struct rt_mutex *lock, struct deferred_wake_list *wake)
{
	// The caller must own the lock, have interrupts off and have made sure that a waiter exists.
	struct rt_mutex_waiter *waiter = top_waiter(lock);
	boost_dequeue(current, waiter);
	owner_reprio(current);
	atomic_long_set(&lock->owner, (int)RTMUTEX_OWNER_WAITERS);
	deferred_wake_list_add(wake, waiter->task);
}

static void rt_mutex_slowunlock(struct rt_mutex *lock)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);
	unsigned long flags;
	local_irq_save(flags);
	// With no waiters, the bit is cleared and the release retried with interrupts on. If a task
	// queues in between, it sets the bit, the exchange fails and the loop looks at the tree again.
	while (!lock_has_waiters(lock)) {
		atomic_long_and(~(int)RTMUTEX_OWNER_WAITERS, &lock->owner);
		local_irq_restore(flags);
		if (owner_cmpxchg(lock, (unsigned long)current, 0))
			return;
		local_irq_save(flags);
	}
	mark_wakeup_next_waiter(lock, &wake);
	local_irq_restore(flags);
	deferred_wake_list_run(&wake);
}

void rt_mutex_unlock(struct rt_mutex *lock)
{
	if (owner_cmpxchg(lock, (unsigned long)current, 0))
		return;
	rt_mutex_slowunlock(lock);
}

void rt_mutex_adjust_pi(struct task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	struct rt_mutex_waiter *waiter = task->blocked_lock;
	struct rt_waiter_node now;
	node_from_task(&now, task);
	// The waiter's key dates from when it was queued. If it still equals the task's present key,
	// its place is right and no walk is needed.
	if (!waiter || node_equal(&waiter->tree, &now)) {
		local_irq_restore(flags);
		return;
	}
	struct rt_mutex *next_lock = waiter->lock;
	local_irq_restore(flags);
	get_task_struct(task);
	rt_chain_walk(task, RT_CHAINWALK_MIN, nullptr, next_lock, nullptr, task);
}

// ---- Proxy operations ----

void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner)
{
	__rt_mutex_init(lock, nullptr, nullptr);
	owner_set(lock, owner, false);
}

void rt_mutex_proxy_unlock(struct rt_mutex *lock)
{
	BUG_ON(!rt_mutex_owner(lock));
	// Clears the whole word, waiters bit included, and wakes nobody.
	owner_set(lock, nullptr, false);
}

// Inside the wait section: 1 taken for the task, 0 queued, or an error.
static int start_proxy_locked(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task,
			      unsigned long *flags)
{
	if (rt_mutex_try_take(lock, task, nullptr))
		return 1;
	// The full walk looks for a deadlock even when the queued task changes no priority.
	int ret = rt_mutex_enqueue_blocked_task(lock, waiter, task, RT_CHAINWALK_FULL, flags);
	// Without an owner the waiter sorts it out when it runs.
	if (ret && !rt_mutex_owner(lock))
		ret = 0;
	return ret;
}

int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	unsigned long flags;
	// The flags are only read: the caller already has interrupts off, and the restore around a
	// chain walk returns to that same state. An error can leave the waiter queued, for the caller
	// to remove.
	local_save_flags(flags);
	return start_proxy_locked(lock, waiter, task, &flags);
}

int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task)
{
	unsigned long flags;
	local_irq_save(flags);
	int ret = start_proxy_locked(lock, waiter, task, &flags);
	if (ret < 0)
		rt_mutex_remove_waiter(lock, waiter, &flags);
	local_irq_restore(flags);
	return ret;
}

// After a timeout or signal the waiter is still queued, and rt_mutex_cleanup_proxy_lock must
// follow before its memory is reused.
int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter)
{
	unsigned long flags;
	local_irq_save(flags);
	set_current_state(TASK_INTERRUPTIBLE);
	int ret = rt_mutex_wait_loop(lock, TASK_INTERRUPTIBLE, to, waiter, &flags);
	__set_current_state(TASK_RUNNING);
	fixup_waiters_bit(lock);
	local_irq_restore(flags);
	return ret;
}

bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter)
{
	unsigned long flags;
	local_irq_save(flags);
	// One last attempt, since the lock may have been released after the wait gave up. A false
	// result means current owns the lock after all, and the caller must treat the wait as
	// successful.
	rt_mutex_try_take(lock, current, waiter);
	bool removed = false;
	if (rt_mutex_owner(lock) != current) {
		rt_mutex_remove_waiter(lock, waiter, &flags);
		removed = true;
	}
	fixup_waiters_bit(lock);
	local_irq_restore(flags);
	return removed;
}

// Runs with interrupts off, which makes the plain store enough. True means a wake-up is pending in
// the list, to be run by rt_mutex_postunlock once interrupts are back on.
bool rt_mutex_futex_unlock_prepare(struct rt_mutex *lock, struct deferred_wake_list *wake)
{
	if (!lock_has_waiters(lock)) {
		atomic_long_set(&lock->owner, 0);
		return false;
	}
	mark_wakeup_next_waiter(lock, wake);
	return true;
}

void rt_mutex_postunlock(struct deferred_wake_list *wake) { deferred_wake_list_run(wake); }

struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock) { return top_waiter(lock); }

void rt_mutex_futex_unlock(struct rt_mutex *lock)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);
	unsigned long flags;
	local_irq_save(flags);
	bool woke = rt_mutex_futex_unlock_prepare(lock, &wake);
	local_irq_restore(flags);
	if (woke)
		rt_mutex_postunlock(&wake);
}
