/*
 * Per-CPU reader-writer semaphores (kernel/locking/percpu-rwsem.cpp), for
 * data read very often and written rarely: readers only count themselves
 * while no writer is around. A writer first moves readers to the slow path
 * through the rcu_sync (one grace period), then blocks new readers and
 * waits for the old ones to leave.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>
#include <zelvo/percpu.h>
#include <zelvo/rcu_sync.h>
#include <zelvo/rcuwait.h>
#include <zelvo/wait.h>

struct percpu_rw_semaphore {
	struct rcu_sync sync;
	s32 *reader_count;
	/* The writer waiting for the readers inside to leave. */
	struct rcuwait writer_wait;
	struct wait_queue_head waiters;
	/* 1 while a writer holds or is taking the lock. */
	atomic_t writer_active;
};

[[nodiscard]] int __percpu_init_rwsem(struct percpu_rw_semaphore *sem, const char *name, void *key);
#define percpu_init_rwsem(sem) __percpu_init_rwsem((sem), #sem, nullptr)
void percpu_free_rwsem(struct percpu_rw_semaphore *sem);

bool __percpu_down_read(struct percpu_rw_semaphore *sem, bool try_only);
bool percpu_is_read_locked(struct percpu_rw_semaphore *sem);
void percpu_down_write(struct percpu_rw_semaphore *sem);
void percpu_up_write(struct percpu_rw_semaphore *sem);

static inline void percpu_reader_count_add(struct percpu_rw_semaphore *sem, s32 delta)
{
	unsigned long flags;
	local_irq_save(flags);
	*this_cpu_ptr(sem->reader_count) += delta;
	local_irq_restore(flags);
}

static inline void percpu_down_read(struct percpu_rw_semaphore *sem)
{
	if (rcu_sync_is_idle(&sem->sync))
		percpu_reader_count_add(sem, 1);
	else
		(void)__percpu_down_read(sem, false);
}

static inline bool percpu_down_read_trylock(struct percpu_rw_semaphore *sem)
{
	if (rcu_sync_is_idle(&sem->sync)) {
		percpu_reader_count_add(sem, 1);
		return true;
	}
	return __percpu_down_read(sem, true);
}

static inline void percpu_up_read(struct percpu_rw_semaphore *sem)
{
	percpu_reader_count_add(sem, -1);
	// Off the fast path a writer may be waiting for this reader.
	if (!rcu_sync_is_idle(&sem->sync))
		rcuwait_wake_up(&sem->writer_wait);
}
