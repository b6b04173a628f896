/*
 * The scheduling entities a task embeds, one per class that can run it
 * (kernel/sched/). Task groups own entities of the same kinds.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/rbtree.h>
#include <zelvo/hrtimer.h>

struct fair_queue;
struct rt_queue;

/* A task or a task group in a fair queue's timeline. */
struct fair_entity {
	/* Nice weight (tasks) or shares (groups); inverse_weight caches 2^32 / weight, 0 when stale. */
	u32 weight;
	u32 inverse_weight;
	struct rb_node tree_node;
	u64 virtual_deadline;
	/* Smallest virtual_deadline in the subtree rooted here. */
	u64 min_virtual_deadline;
	u32 on_queue;
	u64 exec_start_ns;
	u64 total_runtime_ns;
	u64 virtual_runtime;
	/* Lag saved at dequeue; while running, the deadline it was picked with. */
	s64 lag;
	u64 slice_ns;
	s32 depth;
	struct fair_entity *parent;
	struct fair_queue *queue;
	/* A group entity's own queue; null for a task. */
	struct fair_queue *owned_queue;
};

/* A real-time task or group in the priority lists of an rt_queue. */
struct rt_entity {
	struct list_head run_list;
	u32 timeout;
	u32 watchdog_stamp;
	u32 time_slice;
	u16 on_queue;
	u16 on_list;
	struct rt_entity *back;
	struct rt_entity *parent;
	struct rt_queue *queue;
	struct rt_queue *owned_queue;
};

/* State bits of a deadline entity, from the byte's most significant bit. */
#define DL_THROTTLED 0x80
#define DL_YIELDED 0x40
#define DL_NON_CONTENDING 0x20
#define DL_OVERRUN 0x10

/* A deadline task's reservation and its current instance. */
struct deadline_entity {
	struct rb_node tree_node;
	u64 dl_runtime;
	u64 dl_deadline;
	u64 dl_period;
	u64 dl_bw;
	u64 dl_density;
	s64 runtime;
	u64 deadline;
	u32 flags;
	u8 state_bits;
	struct hrtimer replenish_timer;
	struct hrtimer inactive_timer;
	/* Whose parameters are used: the entity itself, or a donor while boosted. */
	struct deadline_entity *donor;
};
