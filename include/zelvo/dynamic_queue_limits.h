/*
 * Dynamic queue limits (lib/dynamic_queue_limits.cpp): the byte limit of a
 * transmit queue, raised when the queue ran dry while over its limit and
 * lowered by the smallest slack seen over a hold time. The queueing side
 * counts what it queues; the completion side calls dql_completed. All
 * counters are free-running 32-bit values compared modulo 2^32.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <arch/barrier.h>

struct dql {
	/* Written by the queueing side. */
	unsigned int num_queued;
	unsigned int adj_limit;
	unsigned int last_obj_cnt;
	/* Written by the completion side. */
	unsigned int limit;
	unsigned int num_completed;
	unsigned int prev_ovlimit;
	unsigned int prev_num_queued;
	unsigned int prev_last_obj_cnt;
	unsigned int lowest_slack;
	unsigned long slack_start_time;
	/* Configuration. */
	unsigned int max_limit;
	unsigned int min_limit;
	unsigned int slack_hold_time;
};
static_assert(sizeof(struct dql) == 52);
static_assert(offsetof(struct dql, limit) == 12);
static_assert(offsetof(struct dql, slack_start_time) == 36);
static_assert(offsetof(struct dql, slack_hold_time) == 48);

#define DQL_MAX_LIMIT 0x70000000u

/* Records count bytes queued as one object. */
static inline void dql_queued(struct dql *dql, unsigned int count)
{
	dql->last_obj_cnt = count;
	/* The completion side reads num_queued once, after the object is counted. */
	smp_wmb();
	dql->num_queued += count;
}

/* Bytes that may still be queued; negative when over the limit. */
static inline int dql_avail(const struct dql *dql)
{
	return (int)(READ_ONCE(dql->adj_limit) - READ_ONCE(dql->num_queued));
}

void dql_completed(struct dql *dql, unsigned int count);
void dql_reset(struct dql *dql);
void dql_init(struct dql *dql, unsigned int hold_time);
