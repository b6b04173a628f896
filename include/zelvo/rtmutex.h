/*
 * The priority-inheritance mutex (kernel/locking/rtmutex.cpp): while a task
 * holds it, the task runs at least at the priority of the most urgent task
 * blocked on it, carried along chains of blocked owners.
 *
 * The owner word holds the owner task's address with bit 0 set while
 * waiters may exist; 1 alone means released to a woken top waiter that has
 * not run yet, 0 free.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rbtree.h>
#include <zelvo/atomic.h>

struct task_struct;
struct hrtimer_sleeper;
struct deferred_wake_list;
struct ww_acquire_ctx;

struct rt_mutex {
	struct rb_root_cached waiters;
	atomic_long_t owner;
};
static_assert(sizeof(struct rt_mutex) == 3 * sizeof(void *), "three words");

/* Bit 0 of the owner word: the lock has (or may have) waiters. */
#define RTMUTEX_OWNER_WAITERS 1UL

/* A place in a priority-ordered tree: the waiter's priority and absolute deadline. */
struct rt_waiter_node {
	struct rb_node entry;
	int prio;
	u64 deadline;
};

/* One blocked task, normally on its stack. */
struct rt_mutex_waiter {
	struct rt_waiter_node tree;
	struct rt_waiter_node pi_tree;
	struct task_struct *task;
	struct rt_mutex *lock;
	unsigned int wake_state;
	struct ww_acquire_ctx *ww_ctx;
};

#define DEFINE_RT_MUTEX(name) struct rt_mutex name = {RB_ROOT_CACHED, ATOMIC_INIT(0)}

/* The longest chain of blocked owners a priority change is carried along. */
extern int max_lock_depth;

void __rt_mutex_init(struct rt_mutex *lock, const char *name, void *key);
#define rt_mutex_init(lock) __rt_mutex_init(lock, #lock, nullptr)
void rt_mutex_init_waiter(struct rt_mutex_waiter *waiter);
static inline bool rt_mutex_is_locked(struct rt_mutex *lock) { return atomic_long_read(&lock->owner) != 0; }
struct task_struct *rt_mutex_owner(struct rt_mutex *lock);

void rt_mutex_lock(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_interruptible(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_lock_killable(struct rt_mutex *lock);
[[nodiscard]] int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
void rt_mutex_adjust_pi(struct task_struct *task);

/* Proxy operations for the priority-inheriting futexes. */
void rt_mutex_init_proxy_locked(struct rt_mutex *lock, struct task_struct *owner);
void rt_mutex_proxy_unlock(struct rt_mutex *lock);
int __rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task);
int rt_mutex_start_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter, struct task_struct *task);
int rt_mutex_wait_proxy_lock(struct rt_mutex *lock, struct hrtimer_sleeper *to, struct rt_mutex_waiter *waiter);
bool rt_mutex_cleanup_proxy_lock(struct rt_mutex *lock, struct rt_mutex_waiter *waiter);
int rt_mutex_futex_trylock(struct rt_mutex *lock);
void rt_mutex_futex_unlock(struct rt_mutex *lock);
bool rt_mutex_futex_unlock_prepare(struct rt_mutex *lock, struct deferred_wake_list *wake);
void rt_mutex_postunlock(struct deferred_wake_list *wake);
/* The most urgent waiter, or null; the caller is inside the wait section. */
struct rt_mutex_waiter *rt_mutex_top_waiter(struct rt_mutex *lock);
