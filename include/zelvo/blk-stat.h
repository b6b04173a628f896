/*
 * Request latency statistics (block/blk-stat.cpp). A consumer switches on
 * time stamping of requests at start; completion then adds each stamped
 * request's service time to the registered callbacks whose timers are
 * pending. No consumer is built in, so by default nothing is stamped.
 */
#pragma once

#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/timer.h>
#include <zelvo/types.h>

struct request;
struct request_queue;

/* One bucket's figures. */
struct blk_rq_stat {
	u64 mean;
	u64 min;
	u64 max;
	u32 nr_samples;
	u64 batch;
};

struct blk_stat_callback {
	struct list_head list;
	/* Pending while the callback collects. */
	struct timer_list timer;
	/* The bucket of a request, negative to leave it out. */
	int (*bucket_fn)(const struct request *rq);
	unsigned int buckets;
	/* Per CPU, buckets entries. */
	struct blk_rq_stat *cpu_stat;
};

struct blk_queue_stats {
	struct list_head callbacks;
	/* Users that want time stamps. */
	int accounting;
	spinlock_t lock;
};

/* The queue's record with no callbacks, or null. */
struct blk_queue_stats *blk_alloc_queue_stats(void);
/* Null is allowed; callbacks still registered are a warning. */
void blk_free_queue_stats(struct blk_queue_stats *stats);
/* Counted: the queue's statistics flag stays set until the last disable. */
void blk_stat_enable_accounting(struct request_queue *q);
void blk_stat_disable_accounting(struct request_queue *q);
/* Adds a completed request's service time (now minus its I/O start, in ns). */
void blk_stat_add(struct request *rq, u64 now);
