/*
 * bsg transport queues (block/bsg-lib.cpp): a ready-made multi-queue
 * queue for transport drivers, whose commands arrive as jobs with their
 * scatter-gather payloads and end through bsg_job_done.
 */
#pragma once

#include <zelvo/blk_mq.h>
#include <zelvo/bsg.h>
#include <zelvo/kref.h>

struct scatterlist;

/* The reply buffer of each request slot. */
#define BSG_REPLY_SIZE 96

struct bsg_buffer {
	unsigned int payload_len;
	int sg_cnt;
	struct scatterlist *sg_list;
};

struct bsg_job {
	/* The transport device, referenced while the job runs. */
	struct device *dev;
	struct kref kref;
	unsigned int timeout;
	/* The command block copied from user space. */
	void *request;
	int request_len;
	/* BSG_REPLY_SIZE bytes, kept across commands; reply_len of them valid. */
	void *reply;
	int reply_len;
	struct bsg_buffer request_payload;
	struct bsg_buffer reply_payload;
	/* Low byte the device status, bits 16-23 the transport status; negative for an error. */
	int result;
	unsigned int reply_payload_rcv_len;
	/* The receive request and its bio of a bidirectional command. */
	struct request *bidi_rq;
	struct bio *bidi_bio;
	/* The driver's area right after the job. */
	void *dd_data;
};

/* 0 accepts the job. */
typedef int(bsg_job_fn)(struct bsg_job *job);
/* As the queue's time-out operation: 0 done, 1 keep waiting. */
typedef int(bsg_timeout_fn)(struct request *rq);

struct bsg_set {
	struct blk_mq_tag_set tag_set;
	struct bsg_device *bd;
	bsg_job_fn *job_fn;
	bsg_timeout_fn *timeout_fn;
};

/* The queue or an error pointer. */
struct request_queue *bsg_setup_queue(struct device *dev, const char *name, bsg_job_fn *job_fn,
				      bsg_timeout_fn *timeout_fn, int dd_job_size);
/* Null is ignored. */
void bsg_remove_queue(struct request_queue *q);
void bsg_job_done(struct bsg_job *job, int result, unsigned int reply_payload_rcv_len);
/* Whether a reference was taken (false once the count reached zero). */
bool bsg_job_get(struct bsg_job *job);
void bsg_job_put(struct bsg_job *job);
