/*
 * Read-copy-update on a uniprocessor without forced preemption
 * (kernel/rcu/tiny.cpp). The read side is empty; writers publish complete
 * nodes and free replaced ones only after a grace period, which any
 * quiescent state (a task switch, the softirq loop, a user-mode tick) ends.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <arch/barrier.h>

void call_rcu(struct callback_head *head, rcu_callback_t func);
void synchronize_rcu(void);
void rcu_barrier(void);
unsigned long get_state_synchronize_rcu(void);
unsigned long start_poll_synchronize_rcu(void);
bool poll_state_synchronize_rcu(unsigned long cookie);
unsigned long get_completed_synchronize_rcu(void);
struct rcu_gp_oldstate {
	unsigned long rgos_norm;
};
void get_completed_synchronize_rcu_full(struct rcu_gp_oldstate *rgosp);
void rcu_quiescent_state(void);
void rcu_tick(bool user);
void rcu_start_up(void);
void rcu_scheduler_start(void);
/* 0 while only the boot task exists, 2 once start-up creates the first tasks. */
extern int rcu_scheduler_state;
#define RCU_SCHEDULER_INACTIVE 0
#define RCU_SCHEDULER_RUNNING 2

/* The callback of an rcu_gp_waiter (<zelvo/rcupdate_wait.h>): completes it. */
void wakeme_after_rcu(struct callback_head *head);

struct rcuwait;
/* The waiter's side of an rcuwait: no task waits any more, and the current one runs. */
void finish_rcuwait(struct rcuwait *w);

struct task_struct;
/* Task exit: the RCU hooks around it (nothing to do in this system). */
void task_exit_rcu_hook(struct task_struct *task);
void task_exit_rcu_hook_end(void);
#define synchronize_rcu_expedited synchronize_rcu
#define call_rcu_hurry call_rcu

static inline void rcu_read_lock(void) { barrier(); }
static inline void rcu_read_unlock(void) { barrier(); }
static inline void rcu_read_lock_bh(void) { barrier(); }
static inline void rcu_read_unlock_bh(void) { barrier(); }
static inline void rcu_read_lock_sched(void) { barrier(); }
static inline void rcu_read_unlock_sched(void) { barrier(); }
static inline bool rcu_read_lock_held(void) { return true; }

/* Publishing: every store to the node happens before the pointer is visible. */
#define rcu_assign_pointer(p, v) \
	do { \
		smp_wmb(); \
		WRITE_ONCE((p), (v)); \
	} while (0)
#define RCU_INIT_POINTER(p, v) WRITE_ONCE((p), (v))
#define rcu_dereference(p) READ_ONCE(p)
#define rcu_dereference_raw(p) READ_ONCE(p)
#define rcu_dereference_check(p, c) READ_ONCE(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference_bh(p) READ_ONCE(p)
#define rcu_dereference_sched(p) READ_ONCE(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_replace_pointer(rcu_ptr, ptr, c) \
	({ \
		__typeof__(ptr) __tmp = (rcu_ptr); \
		rcu_assign_pointer((rcu_ptr), (ptr)); \
		__tmp; \
	})

/*
 * Frees the block holding `field` (a callback_head) after a grace period:
 * the callback's func word holds the head's offset in the block, which the
 * callback runner recognises (values up to 4095) and frees with kvfree.
 */
#define kfree_rcu(ptr, field) \
	do { \
		__typeof__(ptr) ___p = (ptr); \
		if (___p) { \
			static_assert(offsetof(__typeof__(*___p), field) < 4096, "kfree_rcu offset"); \
			call_rcu(&___p->field, (rcu_callback_t)(unsigned long)offsetof(__typeof__(*___p), field)); \
		} \
	} while (0)
#define kvfree_rcu kfree_rcu
