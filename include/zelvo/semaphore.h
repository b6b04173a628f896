/*
 * Counting semaphores (kernel/locking/semaphore.cpp): a count of available
 * units and a FIFO of sleeping takers. A semaphore has no owner: any task,
 * or an interrupt handler, may release it. A release with sleepers queued
 * hands its unit to the oldest of them instead of raising the count.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/spinlock.h>

struct semaphore {
	spinlock_t lock;
	unsigned int count;
	/* sem_wait_record records, oldest first. */
	struct list_head wait_list;
};

#define __SEMAPHORE_INITIALIZER(name, n) {.lock = {}, .count = (n), .wait_list = {&(name).wait_list, &(name).wait_list}}
#define DEFINE_SEMAPHORE(name, n) struct semaphore name = __SEMAPHORE_INITIALIZER(name, n)

static inline void sema_init(struct semaphore *sem, int val)
{
	sem->count = (unsigned int)val;
	INIT_LIST_HEAD(&sem->wait_list);
}

void down(struct semaphore *sem);
/* 0, or -EINTR when a signal ends the wait. */
[[nodiscard]] int down_interruptible(struct semaphore *sem);
/* 0, or -EINTR when signal 9 ends the wait. */
[[nodiscard]] int down_killable(struct semaphore *sem);
/* 0, or -ETIME when no unit came within timeout jiffies. */
[[nodiscard]] int down_timeout(struct semaphore *sem, long timeout);
/* 0 when a unit was taken, 1 when none was available (nothing changes). */
[[nodiscard]] int down_trylock(struct semaphore *sem);
void up(struct semaphore *sem);
