// Completions on a simple wait queue. The queue's lock (interrupt masking)
// also protects the done count, and a waiter re-takes it after every
// wake-up before it tests the count, so a complete that races with the
// waiter's sleep is never lost.
#include <zelvo/completion.h>
#include <zelvo/wait.h>
#include <zelvo/errno.h>

static void complete_with(struct completion *x, int wake_flags)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done != COMPLETION_DONE_ALL)
		x->done++;
	swake_up_locked(&x->wait, wake_flags);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

void complete(struct completion *x) { complete_with(x, 0); }

void complete_here(struct completion *x) { complete_with(x, WF_CURRENT_CPU); }

void complete_all(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = COMPLETION_DONE_ALL;
	swake_all_irqs_off(&x->wait);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

// A wait or try that succeeds consumes one count; done-for-all stays.
static void completion_consume(struct completion *x)
{
	if (x->done != COMPLETION_DONE_ALL)
		x->done--;
}

static long completion_wait_common(struct completion *x, long timeout, unsigned int state,
				   long (*action)(long))
{
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		struct swait_entry wait;
		init_swait_entry(&wait);
		// The signal test runs only while nothing is done: a wait that a
		// signal ends never consumes a count, and one that found the
		// completion done never reports the signal.
		for (;;) {
			if (signal_ends_sleep(state, current)) {
				timeout = -ERESTARTSYS;
				break;
			}
			// No time to wait at all: answer at once, without queueing.
			if (!timeout)
				break;
			if (list_empty(&wait.link))
				list_add_tail(&wait.link, &x->wait.sleepers);
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = action(timeout);
			spin_lock_irq(&x->wait.lock);
			if (x->done || !timeout)
				break;
		}
		// A complete normally unlinked the entry already.
		list_del_init(&wait.link);
		__set_current_state(TASK_RUNNING);
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	completion_consume(x);
	spin_unlock_irq(&x->wait.lock);
	// Done exactly as the time ran out still counts as in time.
	return timeout ? timeout : 1;
}

static long completion_io_sleep(long timeout) { return io_schedule_timeout(timeout); }

void wait_for_completion(struct completion *x)
{
	completion_wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

void wait_for_completion_io(struct completion *x)
{
	completion_wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, completion_io_sleep);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)completion_wait_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)completion_wait_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, completion_io_sleep);
}

int wait_for_completion_interruptible(struct completion *x)
{
	long t = completion_wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, schedule_timeout);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return completion_wait_common(x, (long)timeout, TASK_INTERRUPTIBLE, schedule_timeout);
}

int wait_for_completion_killable(struct completion *x)
{
	long t = completion_wait_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, schedule_timeout);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return completion_wait_common(x, (long)timeout, TASK_KILLABLE, schedule_timeout);
}

int wait_for_completion_state(struct completion *x, unsigned int state)
{
	long t = completion_wait_common(x, MAX_SCHEDULE_TIMEOUT, state, schedule_timeout);
	return t == -ERESTARTSYS ? -ERESTARTSYS : 0;
}

bool try_wait_for_completion(struct completion *x)
{
	// A lock-free look first: nothing done is the common answer.
	if (!READ_ONCE(x->done))
		return false;
	unsigned long flags;
	bool ret = false;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (x->done) {
		completion_consume(x);
		ret = true;
	}
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

bool completion_done(struct completion *x)
{
	if (!READ_ONCE(x->done))
		return false;
	// Wait for a complete that is under way to leave the lock.
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return true;
}
