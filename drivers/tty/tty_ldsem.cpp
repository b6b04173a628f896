// The semaphore guarding a terminal's line discipline: readers are the
// users of the discipline, the writer is whoever switches or tears it
// down. Unlike a plain reader-writer semaphore its waits can time out, so
// that a stuck reader cannot hold a discipline change forever.
#include <zelvo/tty_ldisc.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/spinlock.h>
#include <zelvo/timer.h>

namespace {

// Queued on the waiter's stack; a granted reader finds task cleared.
struct ldsem_waiter {
	struct list_head list;
	struct task_struct *task;
};

} // namespace

static inline int ldsem_atomic_update(int delta, struct ld_semaphore *sem)
{
	return atomic_add_return(delta, &sem->count);
}

static inline bool ldsem_cmpxchg(int *old, int newv, struct ld_semaphore *sem)
{
	return atomic_try_cmpxchg(&sem->count, old, newv);
}

void ldsem_init(struct ld_semaphore *sem)
{
	atomic_set(&sem->count, LDSEM_UNLOCKED);
	sem->wait_readers = 0;
	raw_spin_lock_init(&sem->wait_lock);
	INIT_LIST_HEAD(&sem->read_wait);
	INIT_LIST_HEAD(&sem->write_wait);
}

// Grants every queued reader at once, or nothing if a writer got in.
static void ldsem_wake_readers(struct ld_semaphore *sem)
{
	int adjust = sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);

	if (atomic_add_return(adjust, &sem->count) <= 0) {
		atomic_sub(adjust, &sem->count);
		return;
	}

	struct ldsem_waiter *waiter, *next;
	list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
		struct task_struct *tsk = waiter->task;
		smp_store_release(&waiter->task, nullptr);
		wake_up_process(tsk);
		put_task_struct(tsk);
	}
	INIT_LIST_HEAD(&sem->read_wait);
	sem->wait_readers = 0;
}

static bool writer_trylock(struct ld_semaphore *sem)
{
	if ((ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem) & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
		return true;
	atomic_sub(LDSEM_ACTIVE_BIAS, &sem->count);
	return false;
}

static void ldsem_wake_writer(struct ld_semaphore *sem)
{
	struct ldsem_waiter *waiter = list_first_entry(&sem->write_wait, struct ldsem_waiter, list);
	wake_up_process(waiter->task);
}

// Wait lock held, interrupts off: a writer first, else all readers.
static void __ldsem_wake(struct ld_semaphore *sem)
{
	if (!list_empty(&sem->write_wait))
		ldsem_wake_writer(sem);
	else if (!list_empty(&sem->read_wait))
		ldsem_wake_readers(sem);
}

static void ldsem_wake(struct ld_semaphore *sem)
{
	unsigned long flags;
	raw_spin_lock_irqsave(&sem->wait_lock, flags);
	__ldsem_wake(sem);
	raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

static struct ld_semaphore *down_read_failed(struct ld_semaphore *sem, int count, long timeout)
{
	struct ldsem_waiter waiter;
	int adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;

	raw_spin_lock_irq(&sem->wait_lock);
	// Turn the failed attempt into a wait, unless the lock came free meanwhile.
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem)) {
			count += adjust;
			break;
		}
		if (count > 0) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return sem;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->read_wait);
	sem->wait_readers++;
	waiter.task = get_task_struct(current);
	if ((count & LDSEM_ACTIVE_MASK) == 0)
		__ldsem_wake(sem);
	raw_spin_unlock_irq(&sem->wait_lock);

	for (;;) {
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (!smp_load_acquire(&waiter.task))
			break;
		if (!timeout)
			break;
		timeout = schedule_timeout(timeout);
	}
	__set_current_state(TASK_RUNNING);

	if (!timeout) {
		// Granted at the last moment: the lock is held after all.
		raw_spin_lock_irq(&sem->wait_lock);
		if (waiter.task) {
			atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
			sem->wait_readers--;
			list_del(&waiter.list);
			raw_spin_unlock_irq(&sem->wait_lock);
			put_task_struct(waiter.task);
			return nullptr;
		}
		raw_spin_unlock_irq(&sem->wait_lock);
	}
	return sem;
}

static struct ld_semaphore *down_write_failed(struct ld_semaphore *sem, int count, long timeout)
{
	struct ldsem_waiter waiter;
	int adjust = -LDSEM_ACTIVE_BIAS;
	bool locked = false;

	raw_spin_lock_irq(&sem->wait_lock);
	// Reverse the attempt, unless the lock came free meanwhile.
	do {
		if (ldsem_cmpxchg(&count, count + adjust, sem))
			break;
		if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
			raw_spin_unlock_irq(&sem->wait_lock);
			return sem;
		}
	} while (1);

	list_add_tail(&waiter.list, &sem->write_wait);
	waiter.task = current;

	set_current_state(TASK_UNINTERRUPTIBLE);
	for (;;) {
		if (!timeout)
			break;
		raw_spin_unlock_irq(&sem->wait_lock);
		timeout = schedule_timeout(timeout);
		raw_spin_lock_irq(&sem->wait_lock);
		set_current_state(TASK_UNINTERRUPTIBLE);
		locked = writer_trylock(sem);
		if (locked)
			break;
	}

	if (!locked)
		atomic_add(-LDSEM_WAIT_BIAS, &sem->count);
	list_del(&waiter.list);

	// A writer that gives up lets in the readers it kept waiting.
	if (!locked && list_empty(&sem->write_wait))
		__ldsem_wake(sem);

	raw_spin_unlock_irq(&sem->wait_lock);
	__set_current_state(TASK_RUNNING);
	return locked ? sem : nullptr;
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	int count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
	if (count <= 0) {
		if (!down_read_failed(sem, count, timeout))
			return 0;
	}
	return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
	int count = atomic_read(&sem->count);

	while (count >= 0) {
		if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
			return 1;
	}
	return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{
	might_sleep();
	int count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
	if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS) {
		if (!down_write_failed(sem, count, timeout))
			return 0;
	}
	return 1;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
	int count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
	if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
		ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
	int count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
	if (count < 0)
		ldsem_wake(sem);
}
