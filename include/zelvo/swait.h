/*
 * Simple wait queues (kernel/sched/swait.cpp): plain task entries and no
 * wake functions, for where only the first waiter or all of them are
 * woken (completions, sleepable RCU). Waking all of them lets interrupts
 * in between the individual wake-ups. The lock is interrupt masking.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/sched.h>

struct swait_queue_head {
	spinlock_t lock;
	/* swait_entry records, oldest first. */
	struct list_head sleepers;
};

/* On the sleeper's stack; unqueued while its link points to itself. */
struct swait_entry {
	struct task_struct *task;
	struct list_head link;
};

#define __SWAIT_QUEUE_HEAD_INITIALIZER(name) {.lock = {}, .sleepers = {&(name).sleepers, &(name).sleepers}}
#define DECLARE_SWAIT_QUEUE_HEAD(name) struct swait_queue_head name = __SWAIT_QUEUE_HEAD_INITIALIZER(name)

void __init_swait_queue_head(struct swait_queue_head *q, const char *name, void *key);
#define init_swait_queue_head(q) __init_swait_queue_head((q), #q, nullptr)

static inline void init_swait_entry(struct swait_entry *wait)
{
	wait->task = current;
	INIT_LIST_HEAD(&wait->link);
}
static inline bool swait_active(struct swait_queue_head *q) { return !list_empty(&q->sleepers); }

/* Interrupts already off: wakes the first sleeper, if any, and unlinks it. */
void swake_up_locked(struct swait_queue_head *q, int wake_flags);
void swake_up_one(struct swait_queue_head *q);
void swake_up_all(struct swait_queue_head *q);
/* Interrupts already off: wakes every sleeper, first to last, in one hold. */
void swake_all_irqs_off(struct swait_queue_head *q);

/* Queues the entry at the tail (once) and sets the current state, under the lock. */
void prepare_to_swait_exclusive(struct swait_queue_head *q, struct swait_entry *wait, int state);
/* As above, or -ERESTARTSYS with the entry unqueued when a signal ends the sleep. */
long prepare_to_swait_event(struct swait_queue_head *q, struct swait_entry *wait, int state);
void finish_swait(struct swait_queue_head *q, struct swait_entry *wait);
