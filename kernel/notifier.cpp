// Notifier chains: singly linked, highest priority first, blocks of equal
// priority in registration order. A block is linked in complete (its next
// pointer first) so that a walk in progress never sees half a list, and a
// walk reads the next pointer before calling, since a callback may remove
// its own block.
#include <zelvo/notifier.h>
#include <zelvo/errno.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/kernel.h>
#include <zelvo/rcupdate.h>

// The walk holds a pointer to the link, not to a block, so inserting at the head, in the middle or
// at the end is the same store. With priorities 10, 5, 5 in the chain, a new 5 passes all three
// and goes last, while a new 7 stops at the first 5 and goes before it. An error return leaves the
// chain as it was.
static int notifier_chain_insert(struct notifier_block **nl, struct notifier_block *n, bool unique_priority)
{
	while (*nl) {
		if (*nl == n) {
			pr_warn("notifier callback %ps already registered\n", (void *)n->notifier_call);
			return -EEXIST;
		}
		if (n->priority > (*nl)->priority)
			break;
		if (n->priority == (*nl)->priority && unique_priority)
			return -EBUSY;
		nl = &(*nl)->next;
	}
	n->next = *nl;
	// Publishes the block: a reader that reaches it through this link also sees the fields written
	// before.
	rcu_assign_pointer(*nl, n);
	return 0;
}

static int notifier_chain_remove(struct notifier_block **nl, struct notifier_block *n)
{
	while (*nl) {
		if (*nl == n) {
			// n->next is left intact, so a walk standing on the removed block can still reach the
			// rest of the chain.
			rcu_assign_pointer(*nl, n->next);
			return 0;
		}
		nl = &(*nl)->next;
	}
	return -ENOENT;
}

// Calls up to nr_to_call blocks (-1: all); *nr_calls counts those called.
static int notifier_call_chain(struct notifier_block **nl, unsigned long val, void *v, int nr_to_call,
			       int *nr_calls)
{
	// This is the result for an empty chain; otherwise the last callback run decides it, and
	// earlier values are dropped.
	int ret = NOTIFY_DONE;
	struct notifier_block *nb = rcu_dereference_raw(*nl);

	// A limit of -1 only moves further from zero, so the end of the list stops the walk; a limit
	// of 0 calls nothing.
	while (nb && nr_to_call) {
		struct notifier_block *next = rcu_dereference_raw(nb->next);
		ret = nb->notifier_call(nb, val, v);
		// Counted before the stop test, so the block that stops the walk is included. The robust
		// variant relies on this.
		if (nr_calls)
			(*nr_calls)++;
		if (ret & NOTIFY_STOP_MASK)
			break;
		nb = next;
		nr_to_call--;
	}
	return ret;
}

// Calls every block with val_up; if one stops the walk, the blocks before
// it are called again with val_down, in chain order.
static int notifier_call_chain_robust(struct notifier_block **nl, unsigned long val_up, unsigned long val_down,
				      void *v)
{
	int nr = 0;
	int ret = notifier_call_chain(nl, val_up, v, -1, &nr);
	// If the second of three blocks stops the walk, nr is 2 and only the first is called with
	// val_down; if the first stops it, the limit is 0. This walk starts again at the head, so the
	// chain must not change in between. Its result is dropped and ret still reports the val_up
	// walk.
	if (ret & NOTIFY_STOP_MASK)
		notifier_call_chain(nl, val_down, v, nr - 1, nullptr);
	return ret;
}

// Atomic chains.
static int atomic_chain_insert(struct atomic_notifier_head *nh, struct notifier_block *n, bool unique)
{
	unsigned long flags;
	// The lock only orders writers, as walks run under RCU. Interrupts stay off so that a handler
	// on this CPU cannot spin on a lock its own CPU holds.
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_insert(&nh->head, n, unique);
	spin_unlock_irqrestore(&nh->lock, flags);
	return ret;
}

int atomic_notifier_chain_register(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_chain_insert(nh, n, false);
}

int atomic_notifier_chain_register_unique_prio(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	return atomic_chain_insert(nh, n, true);
}

int atomic_notifier_chain_unregister(struct atomic_notifier_head *nh, struct notifier_block *n)
{
	unsigned long flags;
	spin_lock_irqsave(&nh->lock, flags);
	int ret = notifier_chain_remove(&nh->head, n);
	spin_unlock_irqrestore(&nh->lock, flags);
	// Waits for walks that may still be using the block, so the caller can free it afterwards.
	// This sleeps, so it comes after the spinlock is dropped and must not be reached from a
	// callback or other atomic context.
	synchronize_rcu();
	return ret;
}

int atomic_notifier_call_chain(struct atomic_notifier_head *nh, unsigned long val, void *v)
{
	// The read section spans the callbacks too, so they must not sleep.
	rcu_read_lock();
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	rcu_read_unlock();
	return ret;
}

// Blocking chains. While the system boots there is no other task to
// exclude, and the semaphore may not be usable yet.
static int blocking_chain_insert(struct blocking_notifier_head *nh, struct notifier_block *n, bool unique)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_insert(&nh->head, n, unique);
	down_write(&nh->rwsem);
	int ret = notifier_chain_insert(&nh->head, n, unique);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_chain_register(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_insert(nh, n, false);
}

int blocking_notifier_chain_register_unique_prio(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	return blocking_chain_insert(nh, n, true);
}

int blocking_notifier_chain_unregister(struct blocking_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_remove(&nh->head, n);
	// Getting the semaphore for writing means no walk is in progress, so no grace period is
	// needed. A callback must not get here for its own chain, as its walk holds the semaphore for
	// reading.
	down_write(&nh->rwsem);
	int ret = notifier_chain_remove(&nh->head, n);
	up_write(&nh->rwsem);
	return ret;
}

int blocking_notifier_call_chain(struct blocking_notifier_head *nh, unsigned long val, void *v)
{
	int ret = NOTIFY_DONE;
	// An empty chain costs no semaphore.
	if (rcu_access_pointer(nh->head)) {
		// Callbacks run with the semaphore held and may sleep. The walk reads the head again,
		// since the test above was made without the lock.
		down_read(&nh->rwsem);
		ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
		up_read(&nh->rwsem);
	}
	return ret;
}

int blocking_notifier_call_chain_robust(struct blocking_notifier_head *nh, unsigned long val_up,
					unsigned long val_down, void *v)
{
	int ret = NOTIFY_DONE;
	if (rcu_access_pointer(nh->head)) {
		// One hold covers both walks, so the count from the first still fits the chain in the
		// second.
		down_read(&nh->rwsem);
		ret = notifier_call_chain_robust(&nh->head, val_up, val_down, v);
		up_read(&nh->rwsem);
	}
	return ret;
}

// Raw chains: the caller provides all locking.
int raw_notifier_chain_register(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_insert(&nh->head, n, false);
}

int raw_notifier_chain_unregister(struct raw_notifier_head *nh, struct notifier_block *n)
{
	return notifier_chain_remove(&nh->head, n);
}

int raw_notifier_call_chain(struct raw_notifier_head *nh, unsigned long val, void *v)
{
	return notifier_call_chain(&nh->head, val, v, -1, nullptr);
}

int raw_notifier_call_chain_robust(struct raw_notifier_head *nh, unsigned long val_up, unsigned long val_down,
				   void *v)
{
	// The caller's locking must span the whole call, as there may be two walks.
	return notifier_call_chain_robust(&nh->head, val_up, val_down, v);
}

// SRCU chains.
void srcu_init_notifier_head(struct srcu_notifier_head *nh)
{
	__mutex_init(&nh->mutex, "&nh->mutex", nullptr);
	init_srcu_struct(&nh->srcu);
	nh->head = nullptr;
}

int srcu_notifier_chain_register(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_insert(&nh->head, n, false);
	mutex_lock(&nh->mutex);
	int ret = notifier_chain_insert(&nh->head, n, false);
	mutex_unlock(&nh->mutex);
	return ret;
}

int srcu_notifier_chain_unregister(struct srcu_notifier_head *nh, struct notifier_block *n)
{
	if (unlikely(system_state == SYSTEM_BOOTING))
		return notifier_chain_remove(&nh->head, n);
	mutex_lock(&nh->mutex);
	int ret = notifier_chain_remove(&nh->head, n);
	mutex_unlock(&nh->mutex);
	// The mutex is dropped first, since a running callback may be waiting for it and this would
	// then wait for that callback. Calling this from a callback of the same chain would wait on
	// itself.
	synchronize_srcu(&nh->srcu);
	return ret;
}

int srcu_notifier_call_chain(struct srcu_notifier_head *nh, unsigned long val, void *v)
{
	// Callbacks may sleep here, and walks never take the mutex. The index must go back to the
	// matching unlock.
	int idx = srcu_read_lock(&nh->srcu);
	int ret = notifier_call_chain(&nh->head, val, v, -1, nullptr);
	srcu_read_unlock(&nh->srcu, idx);
	return ret;
}

// The die chain.
static ATOMIC_NOTIFIER_HEAD(die_chain);

int register_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_register(&die_chain, nb); }

int unregister_die_notifier(struct notifier_block *nb) { return atomic_notifier_chain_unregister(&die_chain, nb); }

int die_notifier_call(unsigned long val, const char *str, struct pt_regs *regs, long err, int trap, int sig)
{
	// The initializers follow the member order, with regs before str, unlike the parameters. The
	// struct lives on this stack frame, so callbacks must not keep the pointer.
	struct die_event_args args = {regs, str, err, trap, sig};
	return atomic_notifier_call_chain(&die_chain, val, &args);
}
