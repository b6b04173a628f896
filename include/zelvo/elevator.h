/*
 * I/O schedulers (block/elevator.cpp): what the I/O contexts use of them
 * so far, a scheduler type's per-context records and its operations on
 * them.
 */
#pragma once

#include <zelvo/types.h>

struct io_cq;
struct kmem_cache;
struct request;
struct blk_mq_alloc_data;
struct blk_mq_hw_ctx;
struct request_queue;
struct bio;
struct list_head;

struct elevator_mq_ops {
	void (*init_icq)(struct io_cq *icq);
	void (*exit_icq)(struct io_cq *icq);
	/* The request layer's hooks: each is optional. */
	void (*limit_depth)(u32 opf, struct blk_mq_alloc_data *data);
	void (*prepare_request)(struct request *rq);
	void (*finish_request)(struct request *rq);
	void (*requeue_request)(struct request *rq);
	void (*depth_updated)(struct blk_mq_hw_ctx *hctx);
	void (*completed_request)(struct request *rq, u64 now);
	bool (*allow_merge)(struct request_queue *q, struct request *rq, struct bio *bio);
	void (*requests_merged)(struct request_queue *q, struct request *rq, struct request *next);
	bool (*has_work)(struct blk_mq_hw_ctx *hctx);
	struct request *(*dispatch_request)(struct blk_mq_hw_ctx *hctx);
	void (*insert_requests)(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int flags);
	bool (*bio_merge)(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
	/* A queued request the bio may join and how (a merge kind), and the neighbours of a request. */
	int (*request_merge)(struct request_queue *q, struct request **rq, struct bio *bio);
	struct request *(*former_request)(struct request_queue *q, struct request *rq);
	struct request *(*next_request)(struct request_queue *q, struct request *rq);
	/* A request grew by a bio (merge kind). */
	void (*request_merged)(struct request_queue *q, struct request *rq, int kind);
};

struct elevator_type {
	/* io_cq records with the scheduler's own fields after them. */
	struct kmem_cache *icq_cache;
	struct elevator_mq_ops ops;
};

/* A queue's scheduler instance. */
struct elevator_queue {
	struct elevator_type *type;
};
