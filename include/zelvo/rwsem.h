/*
 * Reader-writer semaphores (kernel/locking/rwsem.cpp): many readers or one
 * writer. The whole state is the count word: bit 0 a writer holds it, bit 1
 * waiters queue, bit 2 the first waiter demands a hand-off, readers in units
 * of 0x100 (bit 31: their count overflowed).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>
#include <zelvo/atomic.h>

#define RWSEM_WRITER 0x1
#define RWSEM_WAITERS 0x2
#define RWSEM_HANDOFF 0x4
#define RWSEM_READER_BIAS 0x100
#define RWSEM_READER_BLOCK_MASK ((int)0x80000007)

#define RWSEM_OWNER_READER 0x1UL
#define RWSEM_OWNER_NOSPIN 0x2UL

struct rw_semaphore {
	atomic_t count;
	atomic_long_t owner;
	spinlock_t wait_lock;
	struct list_head wait_list;
};

#define __RWSEM_INITIALIZER(name) \
	{.count = ATOMIC_INIT(0), .owner = ATOMIC_INIT(0), .wait_lock = {}, .wait_list = {&(name).wait_list, &(name).wait_list}}
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)

void down_read(struct rw_semaphore *sem);
/* As down_read; a signal (any, or only signal 9) ends the wait with -4. */
[[nodiscard]] int down_read_interruptible(struct rw_semaphore *sem);
[[nodiscard]] int down_read_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
/* As down_write, but a pending signal ends the wait with -4. */
[[nodiscard]] int down_write_killable(struct rw_semaphore *sem);
[[nodiscard]] int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
/* The writer keeps a read hold and lets queued readers in. */
void downgrade_write(struct rw_semaphore *sem);

static inline bool rwsem_is_locked(struct rw_semaphore *sem) { return atomic_read(&sem->count) != 0; }
/* Whether a task waits for the semaphore: long holders of a read hold yield it. */
static inline bool rwsem_is_contended(struct rw_semaphore *sem) { return !list_empty(&sem->wait_list); }
