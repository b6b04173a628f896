/*
 * Switching readers between a fast and a slow path for a rarely taken
 * writer side (kernel/rcu/sync.cpp). Readers test whether the phase is
 * idle; the first writer waits one grace period so that every reader has
 * seen the switch, and readers return to the fast path one grace period
 * after the last writer left.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/wait.h>

enum {
	SYNC_IDLE = 0,
	SYNC_ENTER = 1,
	SYNC_PASSED = 2,
	SYNC_EXIT = 3,
	SYNC_REPLAY = 4,
};

struct rcu_sync {
	s32 phase;
	s32 writers;
	struct wait_queue_head gp_wait;
	struct callback_head gp_callback;
};

#define __RCU_SYNC_INITIALIZER(name) \
	{.phase = SYNC_IDLE, .writers = 0, .gp_wait = __WAIT_QUEUE_HEAD_INITIALIZER((name).gp_wait), .gp_callback = {}}

static inline bool rcu_sync_is_idle(struct rcu_sync *rsp) { return READ_ONCE(rsp->phase) == SYNC_IDLE; }

void rcu_sync_setup(struct rcu_sync *rsp);
void rcu_sync_begin_writer(struct rcu_sync *rsp);
void rcu_sync_end_writer(struct rcu_sync *rsp);
void rcu_sync_teardown(struct rcu_sync *rsp);
