/*
 * Sleeping mutexes (kernel/locking/mutex.cpp). The owner word holds the
 * owning task's address with three flag bits; a mutex is locked exactly when
 * the task part is non-zero. Uncontended lock and unlock are one
 * compare-and-swap each; contended lockers queue in FIFO order and sleep.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/atomic.h>

/* The wait list is not empty: unlock takes the slow path and wakes the first waiter. */
#define MUTEX_WAITERS 0x01UL
/* The first waiter asks the owner to hand the lock over instead of releasing it. */
#define MUTEX_HANDOFF 0x02UL
/* Handed to the task in the owner bits, which has not picked it up yet. */
#define MUTEX_PICKUP 0x04UL
#define MUTEX_FLAGS 0x07UL

struct mutex {
	atomic_long_t owner;
	spinlock_t wait_lock;
	/* Waiting mutex_wait_record records, oldest first (stamp order for wound/wait contexts). */
	struct list_head wait_list;
};

#define __MUTEX_INITIALIZER(name) {.owner = {0}, .wait_lock = {}, .wait_list = {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex *lock, const char *name, void *key);
#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

bool mutex_is_locked(struct mutex *lock);
void mutex_lock(struct mutex *lock);
/* 0, or -EINTR when a signal ended the wait (the lock is not held then). */
[[nodiscard]] int mutex_lock_interruptible(struct mutex *lock);
/* 0, or -EINTR when signal 9 ended the wait. */
[[nodiscard]] int mutex_lock_killable(struct mutex *lock);
/* mutex_lock, the wait counted as I/O wait. */
void mutex_lock_io(struct mutex *lock);
/* 1 when taken, else 0; never sleeps. */
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
/* Decrements cnt; 1 with the mutex held when that reached 0, else 0 without it. */
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
/* The task that holds the mutex, or null. */
struct task_struct *mutex_owner(struct mutex *lock);
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define lockdep_assert_held_mutex(lock) ((void)(lock))

/* A mutex held for a scope. */
struct mutex_guard {
	struct mutex *lock;
	explicit mutex_guard(struct mutex *l) : lock(l) { mutex_lock(l); }
	~mutex_guard() { mutex_unlock(lock); }
	mutex_guard(const mutex_guard &) = delete;
	mutex_guard &operator=(const mutex_guard &) = delete;
};
