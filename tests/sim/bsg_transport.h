/*
 * A transport driver for bsg transport queues, for host tests and test
 * images alike (kernel code only): each job is answered from a script of
 * results, reply bytes and received lengths; a read's payload is filled
 * with a known pattern and a write's payload is remembered.
 */
#pragma once

#include <zelvo/bsg-lib.h>
#include <zelvo/device.h>

struct bsg_transport_answer {
	/* 0: the job is accepted; else job_fn's refusal. */
	int refuse;
	int result;
	/* Reply bytes the driver gives (at most BSG_REPLY_SIZE); reply_len < 0 leaves the default. */
	unsigned char reply[BSG_REPLY_SIZE];
	int reply_len;
	/* Bytes received into the reply payload; < 0: the whole payload. */
	int rcv_len;
};

struct bsg_transport {
	struct device dev;
	struct request_queue *q;
	/* Answers in turn; past the script every job succeeds with result 0. */
	struct bsg_transport_answer script[4];
	unsigned int script_len, script_pos;
	/* What the last job brought. */
	unsigned int jobs;
	unsigned int last_timeout;
	unsigned char last_request[32];
	int last_request_len;
	unsigned int last_request_payload_len;
	int last_request_sg_cnt;
	unsigned int last_reply_payload_len;
	unsigned char last_write[64];
};

/* The byte a read's payload holds at offset i. */
static inline unsigned char bsg_transport_pattern(unsigned int i) { return (unsigned char)(i * 13 + 5); }

/* Registers the transport queue named name (its node "bsg/<name>"): 0 or a negative errno. */
int bsg_transport_setup(struct bsg_transport *t, const char *name);
void bsg_transport_teardown(struct bsg_transport *t);
