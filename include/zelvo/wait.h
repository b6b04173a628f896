/*
 * Wait queues (kernel/sched/wait.cpp): a head the condition's owner keeps
 * and entries that sleepers put on it. A wake-up calls each entry's wake
 * function, so an entry can stand for a sleeping task, a poll registration
 * or any callback. The head's lock is interrupt masking; it has no storage.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>
#include <zelvo/timer.h>
#include <arch/barrier.h>

struct wait_queue_entry;
/* Negative: stop the walk; 0: not woken; positive: woken. */
typedef int (*wait_queue_func_t)(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);

/* Entry flags. */
#define WQ_EXCLUSIVE 0x01
#define WQ_WOKEN 0x02
#define WQ_BOOKMARK 0x04
/* A reader waiter of the per-CPU reader-writer semaphore. */
#define WQ_READER 0x08
#define WQ_PRIORITY 0x20

/* Wake flags of a walk: the waker is about to sleep; run the woken task here. */
#define WF_SYNC 0x10
#define WF_CURRENT_CPU 0x40

struct wait_queue_entry {
	unsigned int flags;
	/* As a rule the sleeping task (C++ reserves "private"). */
	void *private_;
	wait_queue_func_t wake_fn;
	/* Points to itself while the entry is not queued. */
	struct list_head link;
};

struct wait_queue_head {
	spinlock_t lock;
	struct list_head entries;
};
typedef struct wait_queue_head wait_queue_head_t;
typedef struct wait_queue_entry wait_queue_entry_t;

#define __WAIT_QUEUE_HEAD_INITIALIZER(name) {.lock = {}, .entries = {&(name).entries, &(name).entries}}
#define DECLARE_WAIT_QUEUE_HEAD(name) struct wait_queue_head name = __WAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_waitqueue_head(struct wait_queue_head *wq_head, const char *name, void *key);
#define init_waitqueue_head(wq_head) __init_waitqueue_head((wq_head), #wq_head, nullptr)

int default_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
int autoremove_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);
int woken_wake_function(struct wait_queue_entry *wq_entry, unsigned int mode, int wake_flags, void *key);

static inline void init_waitqueue_entry(struct wait_queue_entry *wq_entry, struct task_struct *p)
{
	wq_entry->flags = 0;
	wq_entry->private_ = p;
	wq_entry->wake_fn = default_wake_function;
	INIT_LIST_HEAD(&wq_entry->link);
}
static inline void init_waitqueue_func_entry(struct wait_queue_entry *wq_entry, wait_queue_func_t func)
{
	wq_entry->flags = 0;
	wq_entry->private_ = nullptr;
	wq_entry->wake_fn = func;
	INIT_LIST_HEAD(&wq_entry->link);
}
/* flags as given, the current task, autoremove_wake_function, not queued. */
void init_wait_entry(struct wait_queue_entry *wq_entry, int flags);

static inline bool waitqueue_active(struct wait_queue_head *wq_head) { return !list_empty(&wq_head->entries); }
static inline bool wq_has_sleeper(struct wait_queue_head *wq_head)
{
	smp_mb();
	return waitqueue_active(wq_head);
}

void add_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
void add_wait_queue_priority(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/* With the head's lock held: an exclusive entry woken before the others queued (last in, first out). */
void __add_wait_queue_exclusive_head(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/* Leaves the entry's links poisoned: it must not be tested for being queued afterwards. */
void remove_wait_queue(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);

void prepare_to_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
/* Whether the queue was empty when the entry joined it (false if it was queued already). */
bool prepare_to_wait_exclusive(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
/* 0, or -ERESTARTSYS (entry unqueued, state unchanged) when a signal ends the sleep. */
long prepare_to_wait_event(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry, int state);
void finish_wait(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/*
 * For callers holding the head's lock: with interrupts enabled (do_wait_intr)
 * or disabled (do_wait_intr_irq, enabled around the sleep). 0, or
 * -ERESTARTSYS with the entry left queued when a signal is pending.
 */
int do_wait_intr(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
int do_wait_intr_irq(struct wait_queue_head *wq_head, struct wait_queue_entry *wq_entry);
/* Sleeps unless woken_wake_function marked the entry; returns the timeout left. */
long wait_woken(struct wait_queue_entry *wq_entry, unsigned int state, long timeout);

/* The number of exclusive entries woken. */
int __wake_up(struct wait_queue_head *wq_head, unsigned int mode, int nr_exclusive, void *key);
void __wake_up_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_sync(struct wait_queue_head *wq_head, unsigned int mode);
void wait_queue_wake_here(struct wait_queue_head *wq_head, unsigned int mode, void *key);
/* With the head's lock held: one walk, no chunks. */
void __wake_up_locked(struct wait_queue_head *wq_head, unsigned int mode, int nr);
void __wake_up_locked_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
void __wake_up_locked_key_bookmark(struct wait_queue_head *wq_head, unsigned int mode, void *key,
				   struct wait_queue_entry *bookmark);
void __wake_up_locked_sync_key(struct wait_queue_head *wq_head, unsigned int mode, void *key);
/* Tells every entry that the head goes away (hang-up and poll-free); they must unlink. */
void wait_queue_wake_freeing(struct wait_queue_head *wq_head);

#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, nullptr)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, nullptr)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, nullptr)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, nullptr)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, nullptr)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, nullptr)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE)
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_locked_poll(x, m) __wake_up_locked_key((x), TASK_NORMAL, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up_sync_key((x), TASK_INTERRUPTIBLE, (void *)(unsigned long)(m))

/*
 * The sleeping protocol: the state is set under the head's lock before the
 * condition is tested again, and a waker changes the condition before it
 * walks the queue, so a wake-up between the test and the sleep sets the
 * task running and the sleep returns at once.
 */
#define ___wait_event(wq_head, condition, state, exclusive, ret, cmd) \
	({ \
		struct wait_queue_entry __wq_entry; \
		long __ret = ret; \
		init_wait_entry(&__wq_entry, (exclusive) ? WQ_EXCLUSIVE : 0); \
		for (;;) { \
			long __int = prepare_to_wait_event(&(wq_head), &__wq_entry, state); \
			if (condition) \
				break; \
			if (__int) { \
				__ret = __int; \
				break; \
			} \
			cmd; \
		} \
		finish_wait(&(wq_head), &__wq_entry); \
		__ret; \
	})

/* A timed wait's condition: true also once the time ran out, and 1 left when it held at the end. */
#define ___wait_cond_timeout(condition) \
	({ \
		bool __cond = (condition); \
		if (__cond && !__ret) \
			__ret = 1; \
		__cond || !__ret; \
	})

#define wait_event(wq_head, condition) \
	do { \
		if (condition) \
			break; \
		(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 0, 0, schedule()); \
	} while (0)
#define wait_event_idle(wq_head, condition) \
	do { \
		if (condition) \
			break; \
		(void)___wait_event(wq_head, condition, TASK_IDLE, 0, 0, schedule()); \
	} while (0)
#define wait_event_exclusive(wq_head, condition) \
	do { \
		if (condition) \
			break; \
		(void)___wait_event(wq_head, condition, TASK_UNINTERRUPTIBLE, 1, 0, schedule()); \
	} while (0)
/* 0, or -ERESTARTSYS when a signal ends the wait. */
#define wait_event_interruptible(wq_head, condition) \
	((condition) ? 0 : (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 0, 0, schedule()))
#define wait_event_interruptible_exclusive(wq_head, condition) \
	((condition) ? 0 : (int)___wait_event(wq_head, condition, TASK_INTERRUPTIBLE, 1, 0, schedule()))
/* 0, or -ERESTARTSYS when signal 9 ends the wait. */
#define wait_event_killable(wq_head, condition) \
	((condition) ? 0 : (int)___wait_event(wq_head, condition, TASK_KILLABLE, 0, 0, schedule()))
/* 0 when the time ran out with the condition false, else the ticks left (at least 1). */
#define wait_event_timeout(wq_head, condition, timeout) \
	({ \
		long __ret = timeout; \
		if (!___wait_cond_timeout(condition)) \
			__ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_UNINTERRUPTIBLE, 0, \
					      timeout, __ret = schedule_timeout(__ret)); \
		__ret; \
	})
/* As wait_event_timeout, or -ERESTARTSYS when a signal ends the wait. */
#define wait_event_interruptible_timeout(wq_head, condition, timeout) \
	({ \
		long __ret = timeout; \
		if (!___wait_cond_timeout(condition)) \
			__ret = ___wait_event(wq_head, ___wait_cond_timeout(condition), TASK_INTERRUPTIBLE, 0, \
					      timeout, __ret = schedule_timeout(__ret)); \
		__ret; \
	})
