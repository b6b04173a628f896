// Counting semaphores. The lock is interrupt masking, so up and down_trylock
// work from interrupt handlers. Sleepers wait on the stack, oldest first;
// a release hands its unit straight to the oldest sleeper, so the count
// stays 0 while anyone waits and a late taker cannot overtake a sleeper.
#include <zelvo/semaphore.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>

struct sem_wait_record {
	struct list_head list;
	struct task_struct *task;
	bool granted;
};

// Entered with the lock held and no unit left; returns with it held.
static int semaphore_wait_common(struct semaphore *sem, unsigned int state, unsigned long *flags)
{
	struct sem_wait_record waiter;
	waiter.task = current;
	waiter.granted = false;
	list_add_tail(&waiter.list, &sem->wait_list);

	for (;;) {
		if ((state & TASK_INTERRUPTIBLE) && signal_pending(current)) {
			list_del(&waiter.list);
			return -EINTR;
		}
		set_current_state(state);
		spin_unlock_irqrestore(&sem->lock, *flags);
		schedule();
		spin_lock_irqsave(&sem->lock, *flags);
		if (waiter.granted) {
			__set_current_state(TASK_RUNNING);
			return 0;
		}
	}
}

static int down_common(struct semaphore *sem, unsigned int state)
{
	unsigned long flags;
	int ret = 0;

	spin_lock_irqsave(&sem->lock, flags);
	if (sem->count > 0)
		sem->count--;
	else
		ret = semaphore_wait_common(sem, state, &flags);
	spin_unlock_irqrestore(&sem->lock, flags);
	return ret;
}

void down(struct semaphore *sem) { (void)down_common(sem, TASK_UNINTERRUPTIBLE); }

int down_interruptible(struct semaphore *sem) { return down_common(sem, TASK_INTERRUPTIBLE); }

int down_killable(struct semaphore *sem) { return down_common(sem, TASK_KILLABLE); }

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

void up(struct semaphore *sem)
{
	unsigned long flags;
	struct task_struct *wake = nullptr;

	spin_lock_irqsave(&sem->lock, flags);
	if (list_empty(&sem->wait_list)) {
		sem->count++;
	} else {
		struct sem_wait_record *w = list_first_entry(&sem->wait_list, struct sem_wait_record, list);
		list_del(&w->list);
		// The record lives on the sleeper's stack: read it before granting.
		wake = w->task;
		w->granted = true;
	}
	spin_unlock_irqrestore(&sem->lock, flags);
	// The wake-up happens outside the lock, to keep interrupts masked briefly.
	if (wake)
		wake_up_process(wake);
}
