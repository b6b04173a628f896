/*
 * Throttling of block I/O by control group (block/blk-throttle.cpp): per
 * group and disk, limits on the bytes and I/Os per second of reads and
 * writes. Bios over a limit wait in their group and are released in order,
 * group by group up the tree, by timers and the workqueue "kthrotld".
 */
#pragma once

#include <zelvo/blk-cgroup.h>
#include <zelvo/rbtree.h>
#include <zelvo/timer.h>

/* One slice of the budget, in jiffies. */
#define THROTL_SLICE 10
/* Bios one group gives per round (three quarters reads), and one service queue. */
#define THROTL_GRP_QUANTUM 8
#define THROTL_QUANTUM 32
/* The longest a pending timer sleeps: 8 slices. */
#define THROTL_MAX_WAIT_SLICES 8
/* What a discard counts, in bytes. */
#define THROTL_DISCARD_BYTES 512
#define THROTL_BPS_UNLIMITED 0xFFFFFFFFFFFFFFFFull
#define THROTL_IOPS_UNLIMITED 0xFFFFFFFFu

/* Group flags. */
enum {
	THROTL_TG_PENDING = 1 << 0,
	THROTL_TG_WAS_EMPTY = 1 << 1,
	THROTL_TG_CANCELING = 1 << 2,
};

struct throtl_grp;

/* Where one group's bios wait inside a service queue. */
struct throtl_qnode {
	struct list_head node;
	struct bio_queue bios;
	struct throtl_grp *tg;
};

struct throtl_service_queue {
	struct throtl_service_queue *parent_sq;
	/* Per direction: the qnodes with bios, served in turn. */
	struct list_head queued[2];
	unsigned int nr_queued[2];
	/* Children with queued bios, by dispatch time. */
	struct rb_root_cached pending_tree;
	unsigned int nr_pending;
	unsigned long first_pending_disptime;
	struct timer_list pending_timer;
};

/* A queue's throttling state. */
struct throtl_data {
	struct throtl_service_queue service_queue;
	struct request_queue *queue;
	unsigned int nr_queued[2];
	unsigned int throtl_slice;
	struct work_struct dispatch_work;
};

/* The policy's data of one group. */
struct throtl_grp {
	struct blkg_policy_data pd;
	struct rb_node rb_node;
	struct throtl_data *td;
	struct throtl_service_queue service_queue;
	struct throtl_qnode qnode_on_self[2];
	struct throtl_qnode qnode_on_parent[2];
	unsigned long disptime;
	unsigned int flags;
	bool has_rules_bps[2];
	bool has_rules_iops[2];
	/* In force, and as io.max configured them. */
	u64 bps[2];
	u32 iops[2];
	u64 bps_conf[2];
	u32 iops_conf[2];
	/* Charged in the current slice. */
	u64 bytes_disp[2];
	u32 io_disp[2];
	/* Budget earned (positive) or owed under the previous limits. */
	s64 carryover_bytes[2];
	int carryover_ios[2];
	unsigned long slice_start[2];
	unsigned long slice_end[2];
	/* Submitted bytes and I/Os, counted on the legacy hierarchy only. */
	struct blkg_rwstat stat_bytes;
	struct blkg_rwstat stat_ios;
};

extern struct blkcg_policy blkcg_policy_throtl;

static inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
	return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}
static inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg)
{
	return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl));
}
static inline struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg) { return pd_to_blkg(&tg->pd); }

/* The bytes a limit allows in elapsed jiffies (all ones past 70 bits), and the I/Os (at most 0xFFFFFFFF). */
u64 calculate_bytes_allowed(u64 bps_limit, unsigned long jiffy_elapsed);
u32 calculate_io_allowed(u32 iops_limit, unsigned long jiffy_elapsed);

/* With the queue lock held: before a limit changes, and after. */
void tg_update_carryover(struct throtl_grp *tg);
void tg_conf_updated(struct throtl_grp *tg);

/* Disks: from the controller's disk set-up and tear-down. */
int blk_throtl_init(struct gendisk *disk);
void blk_throtl_exit(struct gendisk *disk);

/* True when the bio was queued (the caller must not submit it). */
bool __blk_throtl_bio(struct bio *bio);
/* The submission check: the legacy statistics, then whether the bio must wait. */
bool blk_throtl_bio(struct bio *bio);

/* Start-up (device level, after bsg): "kthrotld", then the policy. */
int throtl_init(void);
