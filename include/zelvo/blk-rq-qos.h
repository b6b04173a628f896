/*
 * The QoS hook chain of a request queue (block/blk-rq-qos.cpp): policies
 * that watch and throttle bios and requests at fixed points of
 * submission, issue and completion. No policy is built in; callers call
 * the chain only when the queue has one, so an empty chain costs nothing.
 */
#pragma once

#include <zelvo/blkdev.h>

struct bio;
struct request;
struct rq_qos;

struct rq_qos_ops {
	/* May sleep to hold a bio back before it gets a request. */
	void (*throttle)(struct rq_qos *rqos, struct bio *bio);
	/* A bio got a request. */
	void (*track)(struct rq_qos *rqos, struct request *rq, struct bio *bio);
	/* A bio was merged into a request. */
	void (*merge)(struct rq_qos *rqos, struct request *rq, struct bio *bio);
	void (*issue)(struct rq_qos *rqos, struct request *rq);
	void (*requeue)(struct rq_qos *rqos, struct request *rq);
	void (*done)(struct rq_qos *rqos, struct request *rq);
	void (*done_bio)(struct rq_qos *rqos, struct bio *bio);
	/* A throttled bio did not get a request. */
	void (*cleanup)(struct rq_qos *rqos, struct bio *bio);
	void (*queue_depth_changed)(struct rq_qos *rqos);
	/* The policy is removed. */
	void (*exit)(struct rq_qos *rqos);
};

struct rq_qos {
	const struct rq_qos_ops *ops;
	struct gendisk *disk;
	int id;
	struct rq_qos *next;
};

/* Each takes the chain's first policy and calls the slot of every policy that has it, in order. */
void __rq_qos_throttle(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_track(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_merge(struct rq_qos *rqos, struct request *rq, struct bio *bio);
void __rq_qos_issue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_requeue(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done(struct rq_qos *rqos, struct request *rq);
void __rq_qos_done_bio(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_cleanup(struct rq_qos *rqos, struct bio *bio);
void __rq_qos_queue_depth_changed(struct rq_qos *rqos);
/* Takes every policy off the chain, calling its exit. */
void rq_qos_exit(struct request_queue *q);
