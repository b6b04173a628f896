/*
 * A RAM disk driver on a multi-queue tag set, for host tests and test
 * images alike (kernel code only). Its shapes are those of the system's
 * disk drivers: block translation (a single-queue set of depth 2, flags
 * 0x21, only queue_rq) and UBI (one hardware queue of depth 64, 1288
 * bytes of driver data per request, no node, flags 0x21, queue_rq and
 * init_request), and a configurable one (budget pair, time-out and poll
 * operations, reserved tags). queue_rq starts the request and keeps it;
 * a timer (standing for the device's interrupt) completes every kept
 * request at the next tick, moving the data, unless completions are held.
 * The configurable shape may have a write cache, with or without FUA.
 * Discarded, zeroed and erased ranges read back as zeroes.
 */
#pragma once

#include <zelvo/badblocks.h>
#include <zelvo/blk_mq.h>
#include <zelvo/timer.h>

/* Larger disks keep no data: reads and writes of them fail, discards pass. */
#define RAM_MQ_MAX_DATA_SECTORS 16384u

enum ram_mq_shape {
	RAM_MQ_BLOCK_TRANSLATION,
	RAM_MQ_UBI,
	RAM_MQ_CUSTOM,
};

/* What the configurable shape takes. */
struct ram_mq_config {
	/* Above 1: map i takes hardware queue i (the driver maps the queues). */
	unsigned int nr_maps;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	unsigned int flags;
	unsigned int timeout;
	/* Which of the optional operations the driver has. */
	bool budget;
	bool timeout_op;
	bool poll_op;
	bool init_request;
	/* A volatile write cache, and forced unit access on top of it. */
	bool write_cache;
	bool fua;
	/* A bad-block table for the disk (its "badblocks" file shows it). */
	bool bad_blocks;
	/* Above 0: the disk split into this many equal independent access ranges, the last taking the rest. */
	unsigned int ia_ranges;
};

struct ram_mq {
	struct blk_mq_tag_set set;
	struct blk_mq_ops ops;
	struct gendisk *disk;
	u8 *data;
	u64 sectors;
	struct timer_list irq;
	/* Started requests the next interrupt completes (linked through rq_next). */
	struct request *inflight;
	struct request **inflight_tail;
	/* While set, requests wait for ram_mq_fire. */
	bool hold;
	/* Calls seen: queue_rq, init_request, exit_request; budgets out. */
	unsigned int queued;
	unsigned int init_requests;
	unsigned int exit_requests;
	int budgets;
	/* init_request refuses while this many entries are set up (0: never). */
	unsigned int init_request_limit;
	/*
	 * The scripted driver: the answer of each queue_rq call in turn (0
	 * accepts; past the script every call is accepted), a budget of at
	 * most budget_limit tokens out (0: no limit), and a record of each call.
	 */
	blk_status_t script[16];
	unsigned int script_len, script_pos;
	int budget_limit;
	struct ram_mq_call {
		struct request *rq;
		u64 sector;
		unsigned int sectors;
		bool last;
		/* The request's operation word. */
		u32 opf;
	} calls[64];
	unsigned int nr_calls;
	unsigned int polls;
	struct badblocks bb;
};

/* 0 or the error of the tag set or the disk; the model's memory is zeroed first. */
int ram_mq_setup(struct ram_mq *rm, enum ram_mq_shape shape, u64 sectors, const struct ram_mq_config *config);
/* Gives the disk, its queue and the tag set up. */
void ram_mq_teardown(struct ram_mq *rm);
/* Adds the disk as a driver does, without a partition scan (with empty block-device operations unless it has some): 0 or the error. */
int ram_mq_add_disk(struct ram_mq *rm);
/* Completes every started request now. */
void ram_mq_fire(struct ram_mq *rm);
/*
 * Writes a 1 MiB pattern from sector 0 in 4 KiB bios under a plug, waits,
 * reads it back in 4 KiB bios without a plug and compares: the bytes that
 * came back equal (negative: an allocation failed). requests and merges are
 * what the disk saw: queue_rq calls and merged bios. The disk needs 2048
 * sectors. Completions come from the model's timer.
 */
int ram_mq_pattern_round_trip(struct ram_mq *rm, unsigned int *requests, unsigned int *merges);
/* The tag set of a shape alone (no disk): 0 or its error. */
int ram_mq_tag_set(struct ram_mq *rm, enum ram_mq_shape shape, const struct ram_mq_config *config);
