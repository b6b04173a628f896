/*
 * I/O schedulers (block/elevator.cpp): the registry of scheduler types,
 * a queue's attached scheduler, its "iosched" directory and the
 * "scheduler" attribute, and the merge helpers schedulers share (a hash
 * of queued requests by end sector, a one-entry merge cache and
 * sector-sorted trees). The system registers no scheduler itself.
 */
#pragma once

#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/sysfs.h>
#include <zelvo/types.h>

struct io_cq;
struct kmem_cache;
struct module;
struct request;
struct blk_mq_alloc_data;
struct blk_mq_hw_ctx;
struct request_queue;
struct elevator_queue;
struct elevator_type;
struct bio;
struct rb_root;

/* A scheduler's operations, in their fixed order; finish_request, insert_requests and dispatch_request are mandatory. */
struct elevator_mq_ops {
	int (*init_sched)(struct request_queue *q, struct elevator_type *e);
	void (*exit_sched)(struct elevator_queue *eq);
	int (*init_hctx)(struct blk_mq_hw_ctx *hctx, unsigned int index);
	void (*exit_hctx)(struct blk_mq_hw_ctx *hctx, unsigned int index);
	void (*depth_updated)(struct blk_mq_hw_ctx *hctx);
	bool (*allow_merge)(struct request_queue *q, struct request *rq, struct bio *bio);
	bool (*bio_merge)(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
	/* A queued request the bio may join and how (a merge kind). */
	int (*request_merge)(struct request_queue *q, struct request **rq, struct bio *bio);
	/* A request grew by a bio (merge kind). */
	void (*request_merged)(struct request_queue *q, struct request *rq, int kind);
	void (*requests_merged)(struct request_queue *q, struct request *rq, struct request *next);
	void (*limit_depth)(u32 opf, struct blk_mq_alloc_data *data);
	void (*prepare_request)(struct request *rq);
	void (*finish_request)(struct request *rq);
	void (*insert_requests)(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int flags);
	struct request *(*dispatch_request)(struct blk_mq_hw_ctx *hctx);
	bool (*has_work)(struct blk_mq_hw_ctx *hctx);
	void (*completed_request)(struct request *rq, u64 now);
	void (*requeue_request)(struct request *rq);
	struct request *(*former_request)(struct request_queue *q, struct request *rq);
	struct request *(*next_request)(struct request_queue *q, struct request *rq);
	void (*init_icq)(struct io_cq *icq);
	void (*exit_icq)(struct io_cq *icq);
};

/* One attribute of a scheduler's "iosched" directory. */
struct elv_fs_entry {
	struct attribute attr;
	ssize_t (*show)(struct elevator_queue *eq, char *page);
	ssize_t (*store)(struct elevator_queue *eq, const char *page, size_t count);
};

#define ELV_NAME_MAX 16

/* A scheduler's registration record, owned by its module. */
struct elevator_type {
	/* io_cq records with the scheduler's own fields after them; made by registration. */
	struct kmem_cache *icq_cache;
	struct elevator_mq_ops ops;
	/* Of the per-context record; 0: the scheduler keeps none. */
	u32 icq_size;
	u32 icq_align;
	/* Ended by an entry without a name; may be null. */
	struct elv_fs_entry *elevator_attrs;
	/* At most 15 characters. */
	const char *elevator_name;
	const char *elevator_alias;
	u32 elevator_features;
	struct module *elevator_owner;
	/* "<name>_io_cq", cut to fit. */
	char icq_cache_name[22];
	struct list_head list;
};

#define ELV_HASH_BITS 6
/* elevator_queue::flags */
#define ELEVATOR_FLAG_REGISTERED 0

/* A queue's attached scheduler; its kobject is the queue's "iosched" directory. */
struct elevator_queue {
	struct elevator_type *type;
	void *elevator_data;
	struct kobject kobj;
	/* Serialises attribute show and store with the scheduler's exit. */
	struct mutex sysfs_lock;
	unsigned long flags;
	struct hlist_head hash[1 << ELV_HASH_BITS];
};

/* Registration, for scheduler modules: 0, -EINVAL, -ENOMEM or -EBUSY. */
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);

/* A zeroed elevator queue on the queue's node holding a module reference, or null. */
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
int elv_register_queue(struct request_queue *q, bool uevent);
void elv_unregister_queue(struct request_queue *q);
/* Both with the queue's sysfs lock held; a failed switch leaves "none". */
int elevator_switch(struct request_queue *q, struct elevator_type *new_e);
void elevator_disable(struct request_queue *q);
/* The "scheduler" attribute of the queue directory. */
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);

/* Merging: a merge kind, with the request in *req. */
int elv_merge(struct request_queue *q, struct request **req, struct bio *bio);
/* Whether rq was merged into a queued request (then it is on free, for the caller to free). */
bool elv_attempt_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);
void elv_merged_request(struct request_queue *q, struct request *rq, int kind);
void elv_merge_requests(struct request_queue *q, struct request *rq, struct request *next);
bool elv_bio_merge_ok(struct request *rq, struct bio *bio);
struct request *elv_former_request(struct request_queue *q, struct request *rq);
struct request *elv_latter_request(struct request_queue *q, struct request *rq);

/* Queued requests by end sector. */
void elv_rqhash_add(struct request_queue *q, struct request *rq);
void elv_rqhash_del(struct request_queue *q, struct request *rq);
struct request *elv_rqhash_find(struct request_queue *q, sector_t offset);

/* Sector-sorted trees for schedulers: equal sectors keep insertion order. */
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);

/* Attaching to a multi-queue queue (block/blk-mq-sched.cpp). */
#define BLK_MQ_SCHED_SHARED_POOL_TAGS 2048u
int blk_mq_init_sched(struct request_queue *q, struct elevator_type *e);
void blk_mq_exit_sched(struct request_queue *q, struct elevator_queue *e);
void blk_mq_sched_free_rqs(struct request_queue *q);
/* Whether rq merged into a queued request (then it is on free). */
bool blk_mq_sched_try_insert_merge(struct request_queue *q, struct request *rq, struct list_head *free);
