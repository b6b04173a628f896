/*
 * Sleepable RCU (kernel/rcu/srcutiny.cpp): readers may sleep inside their
 * read sections. Each srcu_struct is its own domain: readers count
 * themselves into one of two counters, and a grace period flips the counter
 * new readers use and waits until the old one drains. A work item on the
 * system workqueue drives the grace periods and runs the callbacks.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/swait.h>
#include <zelvo/workqueue.h>

struct srcu_struct {
	s16 readers[2];
	u8 gp_active;
	/* The work waits for the readers of the old index to leave. */
	u8 gp_blocked;
	/* Even when idle, odd while a grace period runs. */
	u32 seq;
	/* The furthest seq value callbacks or polls asked for. */
	u32 seq_wanted;
	struct swait_queue_head srcu_wq;
	struct callback_head *pending_first;
	struct callback_head **pending_tail;
	struct work_struct gp_work;
};

void srcu_drive_gp(struct work_struct *work);

#define __SRCU_STRUCT_INIT(name) \
	{.readers = {0, 0}, \
	 .gp_active = 0, \
	 .gp_blocked = 0, \
	 .seq = 0, \
	 .seq_wanted = 0, \
	 .srcu_wq = __SWAIT_QUEUE_HEAD_INITIALIZER((name).srcu_wq), \
	 .pending_first = nullptr, \
	 .pending_tail = &(name).pending_first, \
	 .gp_work = __WORK_INITIALIZER((name).gp_work, srcu_drive_gp)}
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

int init_srcu_struct(struct srcu_struct *ssp);
void cleanup_srcu_struct(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void call_srcu(struct srcu_struct *ssp, struct callback_head *head, rcu_callback_t func);
void synchronize_srcu(struct srcu_struct *ssp);
unsigned long get_state_synchronize_srcu(struct srcu_struct *ssp);
unsigned long start_poll_synchronize_srcu(struct srcu_struct *ssp);
bool poll_state_synchronize_srcu(struct srcu_struct *ssp, unsigned long cookie);
/* Queues the grace periods asked for before the workqueues existed. */
void srcu_start_up(void);

/* New readers use the counter that the running (or next) grace period does not wait for. */
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = (int)(((READ_ONCE(ssp->seq) + 1) & 2) >> 1);
	WRITE_ONCE(ssp->readers[idx], (s16)(READ_ONCE(ssp->readers[idx]) + 1));
	barrier();
	return idx;
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
