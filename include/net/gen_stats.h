/*
 * Statistics counters of traffic-control objects: packets and bytes sent,
 * and the queue's length, backlog and losses. Per-processor copies are one
 * copy on this uniprocessor build; adding them up is still the way to read.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/seqlock.h>
#include <zelvo/spinlock_types.h>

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

/*
 * Writing statistics into a netlink message (net/core/gen_stats.cpp): a
 * nest of records (attribute numbers in uapi/tc_qdisc.h), and optionally
 * the old combined record and the kind's own record as plain attributes.
 */
struct sk_buff;
struct nlattr;

/* The old combined record, 40 bytes. */
struct tc_stats {
	u64 bytes;
	u32 packets;
	u32 drops;
	u32 overlimits;
	u32 bps;
	u32 pps;
	u32 qlen;
	u32 backlog;
	u32 pad;
};
static_assert(sizeof(struct tc_stats) == 40);

struct gnet_dump {
	spinlock_t *dump_lock;
	struct sk_buff *msg;
	struct nlattr *nest;
	int legacy_stats_type;
	int legacy_app_type;
	int pad_type;
	void *app_copy;
	int app_copy_len;
	struct tc_stats legacy_stats;
};

/* Each returns 0, or -1 when the message is full: the dump is then over (lock released). */
int gnet_stats_start_copy(struct sk_buff *skb, int type, spinlock_t *lock, struct gnet_dump *d, int padattr);
int gnet_stats_start_copy_compat(struct sk_buff *skb, int type, int tc_stats_type, int xstats_type,
				 spinlock_t *lock, struct gnet_dump *d, int padattr);
int gnet_stats_copy_basic(struct gnet_dump *d, const struct gnet_stats_basic_sync *cpu,
			  const struct gnet_stats_basic_sync *b, bool running);
int gnet_stats_copy_basic_hw(struct gnet_dump *d, const struct gnet_stats_basic_sync *cpu,
			     const struct gnet_stats_basic_sync *b, bool running);
int gnet_stats_copy_rate_est(struct gnet_dump *d, struct net_rate_estimator **rate_est);
int gnet_stats_copy_queue(struct gnet_dump *d, const struct gnet_stats_queue *cpu, const struct gnet_stats_queue *q,
			  u32 qlen);
int gnet_stats_copy_app(struct gnet_dump *d, void *st, int len);
int gnet_stats_finish_copy(struct gnet_dump *d);

/*
 * Rate estimators (net/core/gen_estimator.cpp): the parameter attribute
 * holds the interval (-2 .. 3, a period of 250 ms << (interval + 2)) and
 * the averaging exponent (1 .. 30); anything else is -EINVAL.
 */
int gen_new_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
		      struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt);
int gen_replace_estimator(struct gnet_stats_basic_sync *bstats, struct gnet_stats_basic_sync *cpu_bstats,
			  struct net_rate_estimator **rate_est, spinlock_t *lock, bool running, struct nlattr *opt);
void gen_kill_estimator(struct net_rate_estimator **rate_est);
bool gen_estimator_active(struct net_rate_estimator **rate_est);
/* Bytes and packets per second; false without an estimator. */
bool gen_estimator_read(struct net_rate_estimator **rate_est, u64 *bps, u64 *pps);
