// Wait queues. A wake-up walks the entries in order and calls each wake
// function; long queues are walked in chunks of 65 calls with interrupts
// enabled in between, resuming at a bookmark entry.
#include <zelvo/wait.h>
#include <zelvo/kthread.h>
#include <zelvo/irqflags.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

// The walk breaks once it has called more than this many wake functions.
#define WAITQUEUE_WALK_BREAK_CNT 64

// Poll bits of the key that tells entries their head goes away.
#define POLLHUP_KEY 0x0010
#define POLLFREE_KEY 0x4000

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key)
{
	(void)name;
	(void)key;
	INIT_LIST_HEAD(&wq_head->entries);
}

void init_wait_entry(struct wait_queue_entry *wq_entry, int flags)
{
	wq_entry->flags = (unsigned int)flags;
	wq_entry->private_ = current;
	wq_entry->wake_fn = autoremove_wake_function;
	INIT_LIST_HEAD(&wq_entry->link);
}

// Before the first ordinary entry, behind the priority entries already queued.
static void wait_queue_add_front(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	struct list_head *pos = &wq_head->entries;
	struct wait_queue_entry *wq;
	list_for_each_entry(wq, &wq_head->entries, link) {
		if (!(wq->flags & WQ_PRIORITY))
			break;
		pos = &wq->link;
	}
	list_add(&wq_entry->link, pos);
}

static void wait_queue_add_tail(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	list_add_tail(&wq_entry->link, &wq_head->entries);
}

static bool entry_queued(const struct wait_queue_entry *wq_entry)
{
	return wq_entry->link.next != &wq_entry->link || wq_entry->link.prev != &wq_entry->link;
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	wait_queue_add_front(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	wait_queue_add_tail(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void __add_wait_queue_exclusive_head(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	wq_entry->flags |= WQ_EXCLUSIVE;
	wait_queue_add_front(wq_head, wq_entry);
}

void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	wq_entry->flags |= WQ_EXCLUSIVE | WQ_PRIORITY;
	spin_lock_irqsave(&wq_head->lock, flags);
	wait_queue_add_front(wq_head, wq_entry);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	unsigned long flags;
	spin_lock_irqsave(&wq_head->lock, flags);
	list_del(&wq_entry->link);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	wq_entry->flags &= ~WQ_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (!entry_queued(wq_entry))
		wait_queue_add_front(wq_head, wq_entry);
	set_current_state((unsigned int)state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
}

bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	bool was_empty = false;
	wq_entry->flags |= WQ_EXCLUSIVE;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (!entry_queued(wq_entry)) {
		was_empty = list_empty(&wq_head->entries);
		wait_queue_add_tail(wq_head, wq_entry);
	}
	set_current_state((unsigned int)state);
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return was_empty;
}

long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state)
{
	unsigned long flags;
	long ret = 0;
	spin_lock_irqsave(&wq_head->lock, flags);
	if (signal_ends_sleep((unsigned int)state, current)) {
		// The entry may be unqueued already: deleting a self-linked entry keeps it so.
		list_del_init(&wq_entry->link);
		ret = -ERESTARTSYS;
	} else {
		if (!entry_queued(wq_entry)) {
			if (wq_entry->flags & WQ_EXCLUSIVE)
				wait_queue_add_tail(wq_head, wq_entry);
			else
				wait_queue_add_front(wq_head, wq_entry);
		}
		set_current_state((unsigned int)state);
	}
	spin_unlock_irqrestore(&wq_head->lock, flags);
	return ret;
}

void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	__set_current_state(TASK_RUNNING);
	// Unlocked test: a wake function that unlinked the entry spares the lock.
	if (entry_queued(wq_entry)) {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		list_del_init(&wq_entry->link);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	}
}

// The caller holds the head's lock; sleep releases it with unlock, retakes it with lock.
static int wait_intr_common(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, bool irq)
{
	if (!entry_queued(wq_entry))
		wait_queue_add_tail(wq_head, wq_entry);
	set_current_state(TASK_INTERRUPTIBLE);
	if (signal_pending(current))
		return -ERESTARTSYS;
	if (irq)
		spin_unlock_irq(&wq_head->lock);
	else
		spin_unlock(&wq_head->lock);
	schedule();
	if (irq)
		spin_lock_irq(&wq_head->lock);
	else
		spin_lock(&wq_head->lock);
	return 0;
}

int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	return wait_intr_common(wq_head, wq_entry, false);
}

int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry)
{
	return wait_intr_common(wq_head, wq_entry, true);
}

long wait_woken(struct wait_queue_entry *wq_entry, unsigned int state, long timeout)
{
	set_current_state(state);
	// A wake-up since the caller's condition test left the mark, or a kernel
	// thread asked to stop or park: no sleep.
	if (!(READ_ONCE(wq_entry->flags) & WQ_WOKEN) && !kthread_stop_or_park_pending())
		timeout = schedule_timeout(timeout);
	__set_current_state(TASK_RUNNING);
	// Cleared with interrupts off: a wake function sets it under the head's lock.
	unsigned long flags;
	local_irq_save(flags);
	wq_entry->flags &= ~WQ_WOKEN;
	local_irq_restore(flags);
	return timeout;
}

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	(void)key;
	return task_try_to_wake_up((struct task_struct *)wq_entry->private_, mode, wake_flags);
}

int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	int ret = default_wake_function(wq_entry, mode, wake_flags, key);
	if (ret)
		list_del_init(&wq_entry->link);
	return ret;
}

int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key)
{
	wq_entry->flags |= WQ_WOKEN;
	return default_wake_function(wq_entry, mode, wake_flags, key);
}

// The walk; the caller holds the head's lock. Returns the exclusive count left.
static int wait_queue_wake_common(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
				  int wake_flags, void *key, struct wait_queue_entry *bookmark)
{
	struct wait_queue_entry *curr, *next;
	int cnt = 0;

	if (bookmark && (bookmark->flags & WQ_BOOKMARK)) {
		curr = list_next_entry(bookmark, link);
		list_del(&bookmark->link);
		bookmark->flags = 0;
	} else {
		curr = list_first_entry(&wq_head->entries, struct wait_queue_entry, link);
	}
	if (&curr->link == &wq_head->entries)
		return nr_exclusive;

	for (; &curr->link != &wq_head->entries; curr = next) {
		// The wake function may unlink the entry: remember the next one first.
		next = list_next_entry(curr, link);
		unsigned int flags = curr->flags;
		if (flags & WQ_BOOKMARK)
			continue;
		int ret = curr->wake_fn(curr, mode, wake_flags, key);
		if (ret < 0)
			break;
		if (ret > 0 && (flags & WQ_EXCLUSIVE)) {
			// A count of 0 or less never stops the walk.
			if (nr_exclusive == 1)
				return 0;
			nr_exclusive--;
		}
		if (bookmark && ++cnt > WAITQUEUE_WALK_BREAK_CNT && &next->link != &wq_head->entries) {
			bookmark->flags = WQ_BOOKMARK;
			list_add_tail(&bookmark->link, &next->link);
			break;
		}
	}
	return nr_exclusive;
}

// Interrupts come in between chunks; the walk resumes at the bookmark.
static int wait_queue_wake_chunked(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive,
				   int wake_flags, void *key)
{
	struct wait_queue_entry bookmark;
	bookmark.flags = 0;
	bookmark.private_ = nullptr;
	bookmark.wake_fn = nullptr;
	INIT_LIST_HEAD(&bookmark.link);

	int remaining = nr_exclusive;
	do {
		unsigned long flags;
		spin_lock_irqsave(&wq_head->lock, flags);
		remaining = wait_queue_wake_common(wq_head, mode, remaining, wake_flags, key, &bookmark);
		spin_unlock_irqrestore(&wq_head->lock, flags);
	} while (bookmark.flags & WQ_BOOKMARK);
	return nr_exclusive - remaining;
}

int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key)
{
	return wait_queue_wake_chunked(wq_head, mode, nr_exclusive, 0, key);
}

void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	if (!wq_head)
		return;
	wait_queue_wake_chunked(wq_head, mode, 1, WF_SYNC, key);
}

void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode) { __wake_up_sync_key(wq_head, mode, nullptr); }

void wait_queue_wake_here(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wait_queue_wake_chunked(wq_head, mode, 1, WF_CURRENT_CPU, key);
}

void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr)
{
	wait_queue_wake_common(wq_head, mode, nr, 0, nullptr, nullptr);
}

void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wait_queue_wake_common(wq_head, mode, 1, 0, key, nullptr);
}

void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark)
{
	wait_queue_wake_common(wq_head, mode, 1, 0, key, bookmark);
}

void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key)
{
	wait_queue_wake_common(wq_head, mode, 1, WF_SYNC, key, nullptr);
}

void wait_queue_wake_freeing(struct wait_queue_head *wq_head)
{
	__wake_up(wq_head, TASK_NORMAL, 0, (void *)(unsigned long)(POLLHUP_KEY | POLLFREE_KEY));
	// The entries' owners were to unlink themselves when told.
	WARN_ON_ONCE(waitqueue_active(wq_head));
}
