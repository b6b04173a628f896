/*
 * Completions (kernel/sched/completion.cpp): a counted one-shot event. One
 * side waits until the other signals: complete hands out one count that
 * exactly one waiter consumes, complete_all makes it done for every present
 * and future waiter until it is initialised again. Waiters are woken one
 * by one, oldest first.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/swait.h>

/* The done count of a completion that is done for all. */
#define COMPLETION_DONE_ALL 0xFFFFFFFFU

struct completion {
	/* Signals not yet consumed; the queue's lock protects it too. */
	unsigned int done;
	struct swait_queue_head wait;
};

#define COMPLETION_INITIALIZER(work) {0, __SWAIT_QUEUE_HEAD_INITIALIZER((work).wait)}
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	__init_swait_queue_head(&x->wait, "&x->wait", nullptr);
}
/* Back to not done; the waiters stay queued. */
static inline void reinit_completion(struct completion *x) { x->done = 0; }

void complete(struct completion *x);
/* complete, running the woken task on this processor. */
void complete_here(struct completion *x);
void complete_all(struct completion *x);

void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
/* 0 when the time ran out, else the ticks left (at least 1). */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
/* -ERESTARTSYS when a signal ends the wait, else 0. */
[[nodiscard]] int wait_for_completion_interruptible(struct completion *x);
/* -ERESTARTSYS, 0 when the time ran out, else the ticks left (at least 1). */
[[nodiscard]] long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
/* -ERESTARTSYS only for signal 9, else 0. */
[[nodiscard]] int wait_for_completion_killable(struct completion *x);
[[nodiscard]] long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
/* -ERESTARTSYS when a signal ends a wait in state, else 0. */
int wait_for_completion_state(struct completion *x, unsigned int state);

/* Consumes one count without waiting: true if there was one. */
bool try_wait_for_completion(struct completion *x);
/* Whether a count is waiting; a complete under way has finished when it says so. */
bool completion_done(struct completion *x);
