/*
 * Statistics counters of traffic-control objects: packets and bytes sent,
 * and the queue's length, backlog and losses. Per-processor copies are one
 * copy on this uniprocessor build; adding them up is still the way to read.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/seqlock.h>

/* Sent totals; a reader samples them between two even sequence values. */
struct alignas(16) gnet_stats_basic_sync {
	u64 bytes;
	u64 packets;
	seqcount_t syncp;
};

/* A queue's counters; backlog is in bytes. */
struct gnet_stats_queue {
	u32 qlen;
	u32 backlog;
	u32 drops;
	u32 requeues;
	u32 overlimits;
};
static_assert(sizeof(struct gnet_stats_queue) == 20);

struct net_rate_estimator;

static inline void gnet_stats_basic_sync_init(struct gnet_stats_basic_sync *b)
{
	b->bytes = 0;
	b->packets = 0;
	seqcount_init(&b->syncp);
}

static inline void gnet_stats_basic_update(struct gnet_stats_basic_sync *b, u64 bytes, u64 packets)
{
	write_seqcount_begin(&b->syncp);
	b->bytes += bytes;
	b->packets += packets;
	write_seqcount_end(&b->syncp);
}

/* Adds the per-processor counters when given, else the shared ones, into sum. */
static inline void gnet_stats_add_basic(struct gnet_stats_basic_sync *sum, const struct gnet_stats_basic_sync *cpu,
					const struct gnet_stats_basic_sync *b)
{
	const struct gnet_stats_basic_sync *from = cpu ? cpu : b;
	unsigned int seq;
	u64 bytes, packets;

	do {
		seq = read_seqcount_begin(&from->syncp);
		bytes = from->bytes;
		packets = from->packets;
	} while (read_seqcount_retry(&from->syncp, seq));
	sum->bytes += bytes;
	sum->packets += packets;
}

static inline void gnet_stats_add_queue(struct gnet_stats_queue *sum, const struct gnet_stats_queue *cpu,
					const struct gnet_stats_queue *q)
{
	const struct gnet_stats_queue *from = cpu ? cpu : q;

	sum->qlen += from->qlen;
	sum->backlog += from->backlog;
	sum->drops += from->drops;
	sum->requeues += from->requeues;
	sum->overlimits += from->overlimits;
}
