// Counting semaphores. The lock is interrupt masking, so up and down_trylock
// work from interrupt handlers. Sleepers wait on the stack, oldest first;
// a release hands its unit straight to the oldest sleeper, so the count
// stays 0 while anyone waits and a late taker cannot overtake a sleeper.
#include <zelvo/semaphore.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <zelvo/errno.h>

struct sem_wait_record {
	struct list_head list;
	struct task_struct *task;
	/* Set by the releaser that handed this sleeper its unit. */
	bool granted;
};

// Entered with the lock held and no unit left; returns with it held.
static int semaphore_wait_common(struct semaphore *sem, unsigned int state, long timeout)
{
	struct sem_wait_record waiter;
	waiter.task = current;
	waiter.granted = false;
	list_add_tail(&waiter.list, &sem->wait_list);

	for (;;) {
		if (signal_ends_sleep(state, current)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		if (timeout <= 0) {
			list_del(&waiter.list);
			return -ETIME;
		}
		__set_current_state(state);
		spin_unlock_irq(&sem->lock);
		timeout = schedule_timeout(timeout);
		spin_lock_irq(&sem->lock);
		// Tested before the signal and the time: a granted unit is never given up.
		if (waiter.granted) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
	}
}

static int down_common(struct semaphore *sem, unsigned int state, long timeout)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0)
		sem->count--;
	else
		ret = semaphore_wait_common(sem, state, timeout);
	spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

void down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); }

int down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); }

int down_timeout(struct semaphore *sem, long timeout) { return down_common(sem, TASK_UNINTERRUPTIBLE, timeout); }

int down_trylock(struct semaphore *sem)
{
	unsigned long flags;
	int busy = 1;

	spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0) {
		sem->count--;
		busy = 0;
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	return busy;
}

// The first sleeper gets the unit; the count is not touched.
static void semaphore_hand_over(struct semaphore *sem, struct deferred_wake_list *wake)
{
	struct sem_wait_record *w = list_first_entry(&sem->wait_list, struct sem_wait_record, list);
	list_del(&w->list);
	w->granted = true;
	deferred_wake_list_add(wake, w->task);
}

void up(struct semaphore *sem)
{
	unsigned long flags;
	DEFINE_DEFERRED_WAKE_LIST(wake);

	spin_lock_irqsave(&sem->lock, flags);
	if (list_empty(&sem->wait_list))
		sem->count++;
	else
		semaphore_hand_over(sem, &wake);
	spin_unlock_irqrestore(&sem->lock, flags);
	// Woken outside the lock, to keep interrupts masked briefly.
	deferred_wake_list_run(&wake);
}
