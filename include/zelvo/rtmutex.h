/*
 * The priority-inheritance mutex (kernel/locking/rtmutex.cpp). So far its
 * base record: the waiter tree with its cached most urgent waiter, and the
 * owner word (the owner task, bit 0 while waiters may exist).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rbtree.h>
#include <zelvo/atomic.h>

struct rt_mutex_base {
	struct rb_root_cached waiters;
	atomic_long_t owner;
};
static_assert(sizeof(struct rt_mutex_base) == 3 * sizeof(void *), "three words");

/* Free, no waiters. */
void rt_mutex_base_init(struct rt_mutex_base *lock);
