// Reader-writer semaphores. The whole state is the count word: readers take
// and release an uncontended lock with one atomic add, a writer with one
// compare-and-swap. Waiters queue oldest first; a waking pass grants the
// lock to a writer at the head, or to up to 256 readers from anywhere in
// the queue. A waiter that waited over a jiffy (at once for a real-time
// task) demands a hand-off, after which nobody steals the lock. The owner
// word is a hint only. One processor: no spinning; the wait lock masks
// interrupts.
#include <zelvo/rwsem.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/jiffies.h>
#include <zelvo/list.h>
#include <zelvo/bug.h>

// The lock bits: the writer and the reader count.
#define RWSEM_LOCK_MASK ((int)0xffffff01)
#define RWSEM_WAKE_MAX 256

enum rwsem_wait_type { RWSEM_WAITER_WRITER = 0, RWSEM_WAITER_READER = 1 };
enum rwsem_wake_kind { RWSEM_WAKE_ANY = 0, RWSEM_WAKE_READERS = 1, RWSEM_WAKE_READ_OWNED = 2 };

struct rwsem_wait_record {
	struct list_head list;
	/* Cleared by the waker that granted a reader the lock. */
	struct task_struct *task;
	int type;
	unsigned long timeout;
	bool handoff_asked;
};

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key)
{
	(void)name;
	(void)key;
	atomic_set(&sem->count, 0);
	atomic_long_set(&sem->owner, 0);
	INIT_LIST_HEAD(&sem->wait_list);
}

static void rwsem_set_reader_owned_by(struct rw_semaphore *sem, struct task_struct *task)
{
	unsigned long keep = (unsigned long)atomic_long_read(&sem->owner) & RWSEM_OWNER_NOSPIN;
	atomic_long_set(&sem->owner, (long)((unsigned long)task | RWSEM_OWNER_READER | keep));
}

static void rwsem_set_reader_owned(struct rw_semaphore *sem) { rwsem_set_reader_owned_by(sem, current); }

static inline struct rwsem_wait_record *rwsem_first_waiter(struct rw_semaphore *sem)
{
	return list_first_entry(&sem->wait_list, struct rwsem_wait_record, list);
}

static inline bool wake_list_empty(const struct deferred_wake_list *wake) { return wake->first == DEFERRED_WAKE_END; }

// The waking pass, under the wait lock with waiters queued.
static void rwsem_grant_waiters(struct rw_semaphore *sem, enum rwsem_wake_kind kind, struct deferred_wake_list *wake)
{
	struct rwsem_wait_record *first = rwsem_first_waiter(sem);
	int adjustment = 0;

	if (first->type == RWSEM_WAITER_WRITER) {
		// The writer competes for the lock when it runs.
		if (kind == RWSEM_WAKE_ANY)
			deferred_wake_list_add(wake, first->task);
		return;
	}
	if (atomic_read(&sem->count) < 0)
		return;

	if (kind != RWSEM_WAKE_READ_OWNED) {
		// Grant the first reader before counting, so that no writer steals in between.
		adjustment = RWSEM_READER_BIAS;
		int old = atomic_fetch_add(adjustment, &sem->count);
		if (old & RWSEM_WRITER) {
			if (time_after(jiffies, first->timeout)) {
				first->handoff_asked = true;
				if (!(old & RWSEM_HANDOFF))
					adjustment -= RWSEM_HANDOFF;
			}
			atomic_sub(adjustment, &sem->count);
			return;
		}
		rwsem_set_reader_owned_by(sem, first->task);
	}

	LIST_HEAD(granted);
	int woken = 0;
	struct rwsem_wait_record *w, *tmp;
	list_for_each_entry_safe(w, tmp, &sem->wait_list, list) {
		if (w->type == RWSEM_WAITER_WRITER)
			continue;
		list_move_tail(&w->list, &granted);
		if (++woken >= RWSEM_WAKE_MAX)
			break;
	}

	adjustment = woken * RWSEM_READER_BIAS - adjustment;
	int count = atomic_read(&sem->count);
	if (list_empty(&sem->wait_list)) {
		adjustment -= RWSEM_WAITERS;
		if (count & RWSEM_HANDOFF)
			adjustment -= RWSEM_HANDOFF;
	} else if (woken && (count & RWSEM_HANDOFF)) {
		adjustment -= RWSEM_HANDOFF;
	}
	if (adjustment)
		atomic_add(adjustment, &sem->count);

	list_for_each_entry_safe(w, tmp, &granted, list) {
		struct task_struct *task = w->task;
		get_task_struct(task);
		// The waiter may return as soon as it sees this.
		__atomic_store_n(&w->task, nullptr, __ATOMIC_RELEASE);
		deferred_wake_list_add_ref(wake, task);
	}
}

static void rwsem_wake_after_unlock(struct rw_semaphore *sem)
{
	unsigned long flags;
	DEFINE_DEFERRED_WAKE_LIST(wake);

	spin_lock_irqsave(&sem->wait_lock, flags);
	if (!list_empty(&sem->wait_list))
		rwsem_grant_waiters(sem, RWSEM_WAKE_ANY, &wake);
	spin_unlock_irqrestore(&sem->wait_lock, flags);
	deferred_wake_list_run(&wake);
}

// The caller holds the lock for reading: queued readers may join it.
static void rwsem_grant_readers_beside(struct rw_semaphore *sem)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);
	spin_lock_irq(&sem->wait_lock);
	if (!list_empty(&sem->wait_list))
		rwsem_grant_waiters(sem, RWSEM_WAKE_READ_OWNED, &wake);
	spin_unlock_irq(&sem->wait_lock);
	deferred_wake_list_run(&wake);
}

// A signal ended the wait: entered with the wait lock, returns without it.
static void rwsem_del_waiter_unlock(struct rw_semaphore *sem, struct rwsem_wait_record *waiter)
{
	DEFINE_DEFERRED_WAKE_LIST(wake);
	bool was_first = rwsem_first_waiter(sem) == waiter;

	list_del(&waiter->list);
	if (list_empty(&sem->wait_list))
		atomic_and(~(RWSEM_WAITERS | RWSEM_HANDOFF), &sem->count);
	else if (was_first)
		rwsem_grant_waiters(sem, RWSEM_WAKE_ANY, &wake);
	spin_unlock_irq(&sem->wait_lock);
	deferred_wake_list_run(&wake);
}

// Entered with the reader's 0x100 counted in count.
static int rwsem_read_slow(struct rw_semaphore *sem, int count, unsigned int state)
{
	unsigned int rcnt = (unsigned int)count >> 8;
	unsigned long owner = (unsigned long)atomic_long_read(&sem->owner);
	struct rwsem_wait_record waiter;
	int adjustment = -RWSEM_READER_BIAS;

	// A lock very likely owned by readers: queue behind the sleeping writers.
	if (!((owner & RWSEM_OWNER_READER) && rcnt > 1 && !(count & RWSEM_WRITER)) &&
	    !(count & (RWSEM_WRITER | RWSEM_HANDOFF))) {
		rwsem_set_reader_owned(sem);
		if (rcnt == 1 && (count & RWSEM_WAITERS))
			rwsem_grant_readers_beside(sem);
		return 0;
	}

	waiter.task = current;
	waiter.type = RWSEM_WAITER_READER;
	waiter.timeout = jiffies + 1;
	waiter.handoff_asked = false;

	spin_lock_irq(&sem->wait_lock);
	if (list_empty(&sem->wait_list)) {
		if (!(atomic_read(&sem->count) & RWSEM_WRITER)) {
			// Nobody to queue behind, and no writer: the counted 0x100 is the lock.
			spin_unlock_irq(&sem->wait_lock);
			rwsem_set_reader_owned(sem);
			return 0;
		}
		adjustment += RWSEM_WAITERS;
	}
	list_add_tail(&waiter.list, &sem->wait_list);

	DEFINE_DEFERRED_WAKE_LIST(wake);
	count = atomic_add_return(adjustment, &sem->count);
	if (!(count & RWSEM_WRITER))
		rwsem_grant_waiters(sem, (unsigned int)count >= RWSEM_READER_BIAS ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY,
				    &wake);
	spin_unlock_irq(&sem->wait_lock);
	deferred_wake_list_run(&wake);

	for (;;) {
		set_current_state(state);
		if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
			break;
		if (signal_ends_sleep(state, current)) {
			spin_lock_irq(&sem->wait_lock);
			if (waiter.task) {
				rwsem_del_waiter_unlock(sem, &waiter);
				__set_current_state(TASK_RUNNING);
				return -EINTR;
			}
			spin_unlock_irq(&sem->wait_lock);
			break;
		}
		schedule_preempt_disabled_call();
	}
	__set_current_state(TASK_RUNNING);
	return 0;
}

// Under the wait lock: takes the lock for the waiting writer, or demands a
// hand-off once it waited long enough.
static bool rwsem_try_write(struct rw_semaphore *sem, struct rwsem_wait_record *waiter)
{
	struct rwsem_wait_record *first = rwsem_first_waiter(sem);
	int count = atomic_read(&sem->count);
	int next;

	do {
		if ((count & RWSEM_HANDOFF) && first->handoff_asked && waiter != first)
			return false;
		if (count & RWSEM_LOCK_MASK) {
			if (count & RWSEM_HANDOFF)
				return false;
			if (waiter->task->effective_prio >= MAX_RT_PRIO && !time_after(jiffies, waiter->timeout))
				return false;
			next = count | RWSEM_HANDOFF;
		} else {
			next = (count | RWSEM_WRITER) & ~RWSEM_HANDOFF;
			if (list_is_singular(&sem->wait_list))
				next &= ~RWSEM_WAITERS;
		}
	} while (!atomic_try_cmpxchg(&sem->count, &count, next));

	if (next & RWSEM_HANDOFF) {
		first->handoff_asked = true;
		return false;
	}
	list_del(&waiter->list);
	atomic_long_set(&sem->owner, (long)(unsigned long)current);
	return true;
}

static int rwsem_write_slow(struct rw_semaphore *sem, unsigned int state)
{
	struct rwsem_wait_record waiter;

	waiter.task = current;
	waiter.type = RWSEM_WAITER_WRITER;
	waiter.timeout = jiffies + 1;
	waiter.handoff_asked = false;

	spin_lock_irq(&sem->wait_lock);
	bool first = list_empty(&sem->wait_list);
	list_add_tail(&waiter.list, &sem->wait_list);
	if (!first) {
		int count = atomic_read(&sem->count);
		if (!(count & RWSEM_WRITER)) {
			DEFINE_DEFERRED_WAKE_LIST(wake);
			rwsem_grant_waiters(sem, (count >> 8) ? RWSEM_WAKE_READERS : RWSEM_WAKE_ANY, &wake);
			if (!wake_list_empty(&wake)) {
				spin_unlock_irq(&sem->wait_lock);
				deferred_wake_list_run(&wake);
				spin_lock_irq(&sem->wait_lock);
			}
		}
	} else {
		atomic_or(RWSEM_WAITERS, &sem->count);
	}

	set_current_state(state);
	for (;;) {
		if (rwsem_try_write(sem, &waiter))
			break;
		spin_unlock_irq(&sem->wait_lock);
		if (signal_ends_sleep(state, current)) {
			__set_current_state(TASK_RUNNING);
			spin_lock_irq(&sem->wait_lock);
			rwsem_del_waiter_unlock(sem, &waiter);
			return -EINTR;
		}
		schedule_preempt_disabled_call();
		set_current_state(state);
		spin_lock_irq(&sem->wait_lock);
	}
	__set_current_state(TASK_RUNNING);
	spin_unlock_irq(&sem->wait_lock);
	return 0;
}

static int down_read_common(struct rw_semaphore *sem, unsigned int state)
{
	int count = atomic_add_return(RWSEM_READER_BIAS, &sem->count);

	if (count < 0 && !(atomic_long_read(&sem->owner) & RWSEM_OWNER_NOSPIN)) {
		WARN_ONCE(1, "rwsem: reader count overflow\n");
		atomic_long_set(&sem->owner, atomic_long_read(&sem->owner) | (long)RWSEM_OWNER_NOSPIN);
	}
	if (!(count & RWSEM_READER_BLOCK_MASK)) {
		rwsem_set_reader_owned(sem);
		return 0;
	}
	return rwsem_read_slow(sem, count, state);
}

void down_read(struct rw_semaphore *sem) { (void)down_read_common(sem, TASK_UNINTERRUPTIBLE); }

int down_read_interruptible(struct rw_semaphore *sem) { return down_read_common(sem, TASK_INTERRUPTIBLE); }

int down_read_killable(struct rw_semaphore *sem) { return down_read_common(sem, TASK_KILLABLE); }

int down_read_trylock(struct rw_semaphore *sem)
{
	int c = atomic_read(&sem->count);
	while (!(c & RWSEM_READER_BLOCK_MASK)) {
		if (atomic_try_cmpxchg(&sem->count, &c, c + RWSEM_READER_BIAS)) {
			rwsem_set_reader_owned(sem);
			return 1;
		}
	}
	return 0;
}

int down_write_trylock(struct rw_semaphore *sem)
{
	int c = 0;
	if (!atomic_try_cmpxchg(&sem->count, &c, RWSEM_WRITER))
		return 0;
	atomic_long_set(&sem->owner, (long)(unsigned long)current);
	return 1;
}

void down_write(struct rw_semaphore *sem)
{
	if (!down_write_trylock(sem))
		(void)rwsem_write_slow(sem, TASK_UNINTERRUPTIBLE);
}

int down_write_killable(struct rw_semaphore *sem)
{
	if (down_write_trylock(sem))
		return 0;
	return rwsem_write_slow(sem, TASK_KILLABLE);
}

void up_read(struct rw_semaphore *sem)
{
	int count = atomic_sub_return(RWSEM_READER_BIAS, &sem->count);

	// No holder left and waiters queued (a demanded hand-off does not matter).
	if (!(count & RWSEM_LOCK_MASK) && (count & RWSEM_WAITERS))
		rwsem_wake_after_unlock(sem);
}

void up_write(struct rw_semaphore *sem)
{
	atomic_long_set(&sem->owner, 0);
	if (atomic_fetch_sub(RWSEM_WRITER, &sem->count) & RWSEM_WAITERS)
		rwsem_wake_after_unlock(sem);
}

// Drops the writer bit and adds one reader in one step, then lets the
// queued readers in beside the caller.
void downgrade_write(struct rw_semaphore *sem)
{
	int old = atomic_fetch_add(RWSEM_READER_BIAS - RWSEM_WRITER, &sem->count);
	rwsem_set_reader_owned(sem);
	if (old & RWSEM_WAITERS)
		rwsem_grant_readers_beside(sem);
}
