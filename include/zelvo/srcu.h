/*
 * Sleepable RCU (kernel/rcu/srcutiny.cpp): readers may sleep inside their
 * read sections. Each srcu_struct is its own domain: readers count
 * themselves into one of two counters, and a grace period flips the counter
 * new readers use and waits until the old one drains.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>

struct srcu_struct {
	s16 readers[2];
	u8 gp_active;
	u8 gp_blocked;
	/* Even when idle, odd while a grace period runs. */
	u32 seq;
	u32 seq_wanted;
};

#define __SRCU_STRUCT_INIT(name) {.readers = {0, 0}, .gp_active = 0, .gp_blocked = 0, .seq = 0, .seq_wanted = 0}
#define DEFINE_SRCU(name) struct srcu_struct name = __SRCU_STRUCT_INIT(name)
#define DEFINE_STATIC_SRCU(name) static struct srcu_struct name = __SRCU_STRUCT_INIT(name)

int init_srcu_struct(struct srcu_struct *ssp);
void __srcu_read_unlock(struct srcu_struct *ssp, int idx);
void synchronize_srcu(struct srcu_struct *ssp);

/* New readers use the counter that the running (or next) grace period does not wait for. */
static inline int srcu_read_lock(struct srcu_struct *ssp)
{
	int idx = (int)(((READ_ONCE(ssp->seq) + 1) & 2) >> 1);
	WRITE_ONCE(ssp->readers[idx], (s16)(READ_ONCE(ssp->readers[idx]) + 1));
	barrier();
	return idx;
}

static inline void srcu_read_unlock(struct srcu_struct *ssp, int idx) { __srcu_read_unlock(ssp, idx); }
