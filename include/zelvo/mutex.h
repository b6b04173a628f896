/*
 * Sleeping mutexes (kernel/locking/mutex.cpp). The owner word holds the
 * owning task's address with three flag bits; a mutex is locked exactly when
 * the task part is non-zero.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

#define MUTEX_FLAG_WAITERS 0x01UL
#define MUTEX_FLAG_HANDOFF 0x02UL
#define MUTEX_FLAG_PICKUP 0x04UL
#define MUTEX_FLAGS 0x07UL

struct mutex {
	atomic_long_t owner;
	spinlock_t wait_lock;
	struct list_head wait_list;
};

#define __MUTEX_INITIALIZER(name) {.owner = {0}, .wait_lock = {}, .wait_list = {&(name).wait_list, &(name).wait_list}}
#define DEFINE_MUTEX(name) struct mutex name = __MUTEX_INITIALIZER(name)

void __mutex_init(struct mutex *lock, const char *name, void *key);
#define mutex_init(lock) __mutex_init((lock), #lock, nullptr)

bool mutex_is_locked(struct mutex *lock);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
void mutex_lock_io(struct mutex *lock);
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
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
