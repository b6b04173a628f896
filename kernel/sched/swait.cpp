// Simple wait queues: a FIFO of sleeping tasks. Waking all of them moves
// the list aside first and lets interrupts in between the wake-ups, so a
// long queue does not hold interrupts off.
#include <zelvo/swait.h>
#include <zelvo/irqflags.h>
#include <zelvo/errno.h>

// Each sleeper links its own entry and sets its task state under the head's lock, and wakers take
// entries from the front. An entry linked to itself counts as unqueued, so the prepare calls can
// be repeated in a wait loop without queueing twice. finish_swait ends the wait and unlinks
// whatever a waker has not.
void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key)
{
	(void)name;
	(void)key;
	INIT_LIST_HEAD(&q->sleepers);
}

void swake_up_locked(struct swait_queue_head *q, int wake_flags)
{
	if (list_empty(&q->sleepers))
		return;
	struct swait_entry *curr = list_first_entry(&q->sleepers, struct swait_entry, link);
	// Wake first, unlink last: while the entry is still linked, finish_swait must take the lock,
	// so the sleeper cannot drop the entry under this function.
	task_try_to_wake_up(curr->task, TASK_NORMAL, wake_flags);
	list_del_init(&curr->link);
}

void swake_up_one(struct swait_queue_head *q)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	swake_up_locked(q, 0);
	spin_unlock_irqrestore(&q->lock, flags);
}

void swake_up_all(struct swait_queue_head *q)
{
	LIST_HEAD(tmp);

	// The plain irq variants enable interrupts on unlock, so callers must have them enabled.
	spin_lock_irq(&q->lock);
	// Tasks that queue during the gaps land on the emptied head and wait for a later wake-up,
	// which bounds the loop.
	list_splice_init(&q->sleepers, &tmp);
	while (!list_empty(&tmp)) {
		struct swait_entry *curr = list_first_entry(&tmp, struct swait_entry, link);
		wake_up_state(curr->task, TASK_NORMAL);
		list_del_init(&curr->link);
		if (list_empty(&tmp))
			break;
		// Let pending interrupts in between two wake-ups.
		spin_unlock_irq(&q->lock);
		spin_lock_irq(&q->lock);
	}
	spin_unlock_irq(&q->lock);
}

void swake_all_irqs_off(struct swait_queue_head *q)
{
	while (!list_empty(&q->sleepers))
		swake_up_locked(q, 0);
}

static bool swait_entry_queued(const struct swait_entry *wait)
{
	return wait->link.next != &wait->link || wait->link.prev != &wait->link;
}

static void swait_queue_locked(struct swait_queue_head *q, struct swait_entry *wait, int state)
{
	wait->task = current;
	if (!swait_entry_queued(wait))
		list_add_tail(&wait->link, &q->sleepers);
	set_current_state((unsigned int)state);
}

void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_entry *wait, int state)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	swait_queue_locked(q, wait, state);
	spin_unlock_irqrestore(&q->lock, flags);
}

long prepare_to_swait_event(struct swait_queue_head *q, struct swait_entry *wait, int state)
{
	unsigned long flags;
	long ret = 0;
	spin_lock_irqsave(&q->lock, flags);
	// Unlinking an interrupted task keeps swake_up_one from spending its single wake-up on it.
	if (signal_ends_sleep((unsigned int)state, current)) {
		list_del_init(&wait->link);
		ret = -ERESTARTSYS;
	} else {
		swait_queue_locked(q, wait, state);
	}
	spin_unlock_irqrestore(&q->lock, flags);
	return ret;
}

void finish_swait(struct swait_queue_head *q, struct swait_entry *wait)
{
	__set_current_state(TASK_RUNNING);
	if (swait_entry_queued(wait)) {
		unsigned long flags;
		spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->link);
		spin_unlock_irqrestore(&q->lock, flags);
	}
}
