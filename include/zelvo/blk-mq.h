/*
 * The multi-queue request layer (block/blk-mq.cpp): what the bio front door
 * and the request time-outs use of it so far. Queues that hand out requests
 * come with the request layer; until then a multi-queue bio fails as
 * unsupported and freezing only kills and revives the usage counter.
 */
#pragma once

#include <zelvo/blkdev.h>

/* A multi-queue driver's operations. */
struct blk_mq_ops {
	/* Whether the device is too busy to take more now. */
	int (*busy)(struct request_queue *q);
};

/* Request flags. */
/* The request was stamped at start for the latency statistics. */
#define RQF_STATS (1u << 17)
#define RQF_TIMED_OUT (1u << 21)

/* A request: its queue, its flags and its time-out. */
struct request {
	struct request_queue *q;
	u32 rq_flags;
	/* Jiffies; 0 takes the queue's default. */
	unsigned int timeout;
	unsigned long deadline;
	/* Nanoseconds, when the request was started (RQF_STATS). */
	u64 io_start_time_ns;
	/* Cached requests of a plug, linked. */
	struct request *rq_next;
};

/* Takes a bio of a multi-queue queue. */
void blk_mq_submit_bio(struct bio *bio);
/* Dispatches the requests a plug gathered. */
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
/* Frees the requests a plug allocated ahead, with their queue references. */
void blk_mq_free_plug_rqs(struct blk_plug *plug);
/* Wakes whoever waits for a tag of the queue. */
void blk_mq_wake_waiters(struct request_queue *q);
/* Polls the queue for completions of the bio: how many were found. */
int blk_mq_poll(struct request_queue *q, struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
/* Freezing: new entrants wait until the last unfreeze. */
void blk_freeze_queue_start(struct request_queue *q);
void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic);
/* Waits until nobody is inside the queue. */
void blk_mq_freeze_queue_wait(struct request_queue *q);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);
void blk_mq_cancel_work_sync(struct request_queue *q);
/* Tears down the multi-queue state of a queue that goes with its disk. */
void blk_mq_exit_queue(struct request_queue *q);
/* Requests in flight on the queue for part (the whole disk counts its partitions'). */
unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part);
void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2]);

/* Request time-outs (block/blk-timeout.cpp). */
/* Gives a started request its deadline and arms the queue's timer for it. */
void request_arm_timeout(struct request *req);
/* Start-up, late: the time-out rounding mask. */
int blk_timeout_init(void);
/* Makes the request time out now. */
void blk_abort_request(struct request *req);
