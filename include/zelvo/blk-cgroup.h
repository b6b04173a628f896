/*
 * Block control groups (block/blk-cgroup.cpp, block/blk-cgroup-rwstat.cpp):
 * the "io" controller. Each cgroup has a group per queue it issued I/O to
 * or configured, I/O policies register and keep data per cgroup and per
 * group, every bio is charged to its issuer's group, and the groups count
 * the bytes and I/Os their bios carry.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bio.h>
#include <zelvo/blkdev.h>
#include <zelvo/cgroup.h>
#include <zelvo/list.h>
#include <zelvo/llist.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/radix-tree.h>
#include <zelvo/refcount.h>
#include <zelvo/seqlock.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

struct seq_file;
struct gendisk;
struct blkcg_gq;
struct blkcg_policy;

/* Statistic kinds. */
enum blkg_iostat_type {
	BLKG_IOSTAT_READ,
	BLKG_IOSTAT_WRITE,
	BLKG_IOSTAT_DISCARD,
	BLKG_IOSTAT_NR,
};

struct blkg_iostat {
	u64 bytes[BLKG_IOSTAT_NR];
	u64 ios[BLKG_IOSTAT_NR];
};

/* One CPU's counts of a group, or the group's total. */
struct blkg_iostat_set {
	seqcount_t sync;
	struct blkcg_gq *blkg;
	struct llist_node lnode;
	/* On a per-CPU list of sets updated since the last flush. */
	int lqueued;
	struct blkg_iostat cur;
	/* The part of cur already carried to the total or the parent. */
	struct blkg_iostat last;
};

/* The controller's state of one cgroup. */
struct blkcg {
	struct cgroup_subsys_state css;
	spinlock_t lock;
	refcount_t online_pin;
	struct radix_tree_root blkg_tree;
	struct blkcg_gq *blkg_hint;
	struct list_head blkg_list;
	struct blkcg_policy_data *cpd[BLKCG_MAX_POLS];
	struct list_head all_blkcgs_node;
	/* Per CPU: the sets updated since the last flush. */
	struct llist_head *lhead;
	struct list_head cgwb_list;
	/* Raised while the cgroup's I/O is congested; the read-ahead backs off. */
	atomic_t congestion_count;
};

/* Head of every policy's group data. */
struct blkg_policy_data {
	struct blkcg_gq *blkg;
	int plid;
	bool online;
};

/* Head of every policy's cgroup data. */
struct blkcg_policy_data {
	struct blkcg *blkcg;
	int plid;
};

/* A cgroup's group on one queue. */
struct blkcg_gq {
	struct request_queue *q;
	struct list_head q_node;
	struct list_head blkcg_node;
	struct blkcg *blkcg;
	struct blkcg_gq *parent;
	struct percpu_ref refcnt;
	bool online;
	struct blkg_iostat_set *iostat_cpu;
	struct blkg_iostat_set iostat;
	struct blkg_policy_data *pd[BLKCG_MAX_POLS];
	spinlock_t async_bio_lock;
	struct bio_queue async_bios;
	/* Submits punted bios; at the end of the group's life, frees it. */
	struct work_struct work;
	atomic_t use_delay;
	atomic64_t delay_nsec;
	atomic64_t delay_start;
	u64 last_delay;
	int last_use;
	struct callback_head rcu_head;
};

typedef struct blkcg_policy_data *(blkcg_pol_alloc_cpd_fn)(gfp_t gfp);
typedef void(blkcg_pol_free_cpd_fn)(struct blkcg_policy_data *cpd);
typedef struct blkg_policy_data *(blkcg_pol_alloc_pd_fn)(struct gendisk *disk, struct blkcg *blkcg, gfp_t gfp);
typedef void(blkcg_pol_pd_fn)(struct blkg_policy_data *pd);
typedef void(blkcg_pol_stat_pd_fn)(struct blkg_policy_data *pd, struct seq_file *s);

/* A policy's registration; the allocation and free slots come in pairs. */
struct blkcg_policy {
	int plid;
	struct cgroup_file_type *dfl_cftypes;
	struct cgroup_file_type *legacy_cftypes;
	blkcg_pol_alloc_cpd_fn *cpd_alloc_fn;
	blkcg_pol_free_cpd_fn *cpd_free_fn;
	blkcg_pol_alloc_pd_fn *pd_alloc_fn;
	blkcg_pol_pd_fn *pd_init_fn;
	blkcg_pol_pd_fn *pd_online_fn;
	blkcg_pol_pd_fn *pd_offline_fn;
	blkcg_pol_pd_fn *pd_free_fn;
	blkcg_pol_pd_fn *pd_reset_stats_fn;
	blkcg_pol_stat_pd_fn *pd_stat_fn;
};

/* A policy's read/write statistic: a reading is counter plus auxiliary counter. */
enum {
	BLKG_RWSTAT_READ,
	BLKG_RWSTAT_WRITE,
	BLKG_RWSTAT_SYNC,
	BLKG_RWSTAT_ASYNC,
	BLKG_RWSTAT_DISCARD,
	BLKG_RWSTAT_NR,
};
struct blkg_rwstat {
	u64 cnt[BLKG_RWSTAT_NR];
	atomic64_t aux_cnt[BLKG_RWSTAT_NR];
};
struct blkg_rwstat_sample {
	u64 cnt[BLKG_RWSTAT_NR];
};

/* A configuration write in progress. */
struct blkg_conf_ctx {
	char *input;
	char *body;
	struct block_device *bdev;
	struct blkcg_gq *blkg;
};

extern struct blkcg blkcg_root;
extern struct cgroup_subsys_state *const blkcg_root_css;
extern bool blkcg_debug_stats;

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct blkcg, css) : nullptr;
}
static inline struct blkcg *blkcg_parent(struct blkcg *blkcg) { return css_to_blkcg(blkcg->css.parent); }
static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd) { return pd ? pd->blkg : nullptr; }
static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, struct blkcg_policy *pol)
{
	return blkg ? blkg->pd[pol->plid] : nullptr;
}
static inline struct blkcg_policy_data *blkcg_to_cpd(struct blkcg *blkcg, struct blkcg_policy *pol)
{
	return blkcg ? blkcg->cpd[pol->plid] : nullptr;
}
static inline void blkg_get(struct blkcg_gq *blkg) { percpu_ref_get(&blkg->refcnt); }
/* Fails once the group's count has drained: a group being freed refuses references. */
static inline bool blkg_tryget(struct blkcg_gq *blkg) { return cgroup_percpu_ref_tryget(&blkg->refcnt); }
static inline void blkg_put(struct blkcg_gq *blkg) { percpu_ref_put(&blkg->refcnt); }

/* Policies. */
int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
int blkcg_activate_policy(struct gendisk *disk, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct gendisk *disk, const struct blkcg_policy *pol);
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol);
/* Whether the policy holds its slot in the table. */
bool blkcg_policy_registered(const struct blkcg_policy *pol);

/* Groups: lookups under RCU or the queue lock; creation under the queue lock. */
struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q);
struct blkcg_gq *blkg_create(struct blkcg *blkcg, struct gendisk *disk, struct blkcg_gq *new_blkg);
struct blkcg_gq *blkg_alloc(struct blkcg *blkcg, struct gendisk *disk, gfp_t gfp);
void blkg_free(struct blkcg_gq *blkg);

/* Disks and queues. */
void blkcg_init_queue(struct request_queue *q);
/* A disk's root group and throttling, made when the disk is allocated: 0 or an error. */
int blkcg_init_disk(struct gendisk *disk);
void blkcg_exit_disk(struct gendisk *disk);

struct list_head *blkcg_cgwb_list_head(struct cgroup_subsys_state *css);
void blkcg_pin_online(struct cgroup_subsys_state *blkcg_css);
void blkcg_unpin_online(struct cgroup_subsys_state *blkcg_css);

/* The controller's callbacks and files. */
struct cgroup_subsys_state *blkcg_css_alloc(struct cgroup_subsys_state *parent_css);
int blkcg_css_online(struct cgroup_subsys_state *css);
void blkcg_css_offline(struct cgroup_subsys_state *css);
void blkcg_css_free(struct cgroup_subsys_state *css);
void blkcg_rstat_flush(struct cgroup_subsys_state *css, int cpu);
void blkcg_exit(struct task_struct *tsk);
extern struct cgroup_file_type blkcg_files[];
extern struct cgroup_file_type blkcg_legacy_files[];

/* Bios. */
void bio_associate_blkg(struct bio *bio);
void bio_associate_blkg_from_css(struct bio *bio, struct cgroup_subsys_state *css);
void bio_clone_blkg_association(struct bio *dst, struct bio *src);
struct cgroup_subsys_state *bio_blkcg_css(struct bio *bio);
/* Submits the bio from the punt worker unless it belongs to a root group. */
void blkcg_punt_bio_submit(struct bio *bio);
/* Counts a bio being issued on its group's statistics. */
void blk_cgroup_bio_start(struct bio *bio);

/* Configuration lines "MAJ:MIN body". */
void blkg_conf_init(struct blkg_conf_ctx *ctx, char *input);
int blkg_conf_open_bdev(struct blkg_conf_ctx *ctx);
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, struct blkg_conf_ctx *ctx);
void blkg_conf_exit(struct blkg_conf_ctx *ctx);

/* Start-up (subsystem level, after the disk core): the workqueue "blkcg_punt_bio". */
int blkcg_punt_bio_init(void);

/* Whether the current task's block cgroup or an ancestor is congested. */
bool blkcg_is_congested(void);

/* Printing for policies. */
const char *blkg_dev_name(struct blkcg_gq *blkg);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg,
		       u64 (*prfill)(struct seq_file *, struct blkg_policy_data *, int), const struct blkcg_policy *pol,
		       int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
int blkg_rwstat_init(struct blkg_rwstat *rwstat, gfp_t gfp);
void blkg_rwstat_exit(struct blkg_rwstat *rwstat);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat_sample *rwstat);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
/* Adds val to the statistic's direction (or discard) and to sync or async. */
void blkg_rwstat_add(struct blkg_rwstat *rwstat, u32 opf, u64 val);
void blkg_rwstat_read(struct blkg_rwstat *rwstat, struct blkg_rwstat_sample *result);
void blkg_rwstat_recursive_sum(struct blkcg_gq *blkg, struct blkcg_policy *pol, int off,
			       struct blkg_rwstat_sample *sum);

/* Delays on the way back to user mode. */
void blkcg_add_delay(struct blkcg_gq *blkg, u64 now, u64 delta);
void blkcg_schedule_throttle(struct gendisk *disk, bool use_memdelay);
void blkcg_maybe_throttle_current(void);
