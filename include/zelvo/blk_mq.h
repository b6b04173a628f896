/*
 * The multi-queue request layer (block/blk-mq*.cpp). A driver describes
 * itself with a tag set and its operations; every request queue on the
 * set gets per-CPU software contexts mapped onto hardware contexts, and
 * its requests are pre-built pool entries picked by tag. Also here: the
 * queue freezing the bio front door uses and the request time-outs.
 */
#pragma once

#include <zelvo/blkdev.h>
#include <zelvo/cpumask.h>
#include <zelvo/kobject.h>
#include <zelvo/list.h>
#include <zelvo/mutex.h>
#include <zelvo/rbtree.h>
#include <zelvo/sbitmap.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/wait.h>
#include <zelvo/workqueue.h>

struct blk_mq_tags;
struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_tag_set;
struct flush_sequencer;
struct srcu_struct;
struct io_cq;

/* Request flags (request::rq_flags). */
#define RQF_STARTED (1u << 1)
/* A step of a flush sequence: completion does not end its bios. */
#define RQF_FLUSH_STEP (1u << 4)
/* The fail-fast bits of the operation word follow the first bio. */
#define RQF_MIXED_FAILFAST (1u << 5)
/* Counted in the active requests of shared tags. */
#define RQF_SHARED_COUNTED (1u << 6)
/* Prepared by the driver: a requeue goes straight back to dispatch. */
#define RQF_PREPARED (1u << 7)
#define RQF_FROM_SCHED_TAGS (1u << 8)
#define RQF_SCHEDULED (1u << 9)
#define RQF_QUIET (1u << 11)
#define RQF_IO_STAT (1u << 13)
#define RQF_PM (1u << 15)
#define RQF_IN_MERGE_HASH (1u << 16)
/* Stamped at start for the latency statistics. */
#define RQF_STATS (1u << 17)
#define RQF_PAYLOAD (1u << 18)
#define RQF_TIMED_OUT (1u << 21)
#define RQF_RESERVED_TAG (1u << 23)

/* Request states (request::state), written with single stores. */
enum { RQ_STATE_IDLE = 0, RQ_STATE_IN_FLIGHT = 1, RQ_STATE_COMPLETE = 2 };

/* Allocation flags beside the queue-entry ones of blkdev.h. */
#define BLK_MQ_REQ_RESERVED (1u << 1)

/* Hardware-context types: one per queue map. */
enum { BLK_MQ_TYPE_DEFAULT = 0, BLK_MQ_TYPE_READ = 1, BLK_MQ_TYPE_POLL = 2, BLK_MQ_TYPE_COUNT = 3 };

/* What a completion callback leaves to its caller. */
enum rq_end_io_ret { RQ_END_IO_KEEP = 0, RQ_END_IO_FREE = 1 };
typedef enum rq_end_io_ret(rq_end_io_fn)(struct request *rq, blk_status_t status);

struct request {
	struct request_queue *q;
	struct blk_mq_ctx *mq_ctx;
	/* Null once the request is freed. */
	struct blk_mq_hw_ctx *mq_hctx;
	/* Operation code and flags, as for bios. */
	u32 cmd_flags;
	u32 rq_flags;
	/* The driver tag and the scheduler tag, -1 when not held. */
	int tag;
	int sched_tag;
	/* Jiffies; 0 takes the queue's default. */
	unsigned int timeout;
	/* Bytes still to transfer. */
	unsigned int data_len;
	/* All ones: no position. */
	alignas(8) sector_t sector;
	struct bio *bio;
	struct bio *biotail;
	/* In plug, batch and driver lists only the first word, a plain next pointer. */
	union {
		struct list_head link;
		struct request *rq_next;
	};
	struct block_device *part;
	alignas(8) u64 start_time_ns;
	alignas(8) u64 io_start_time_ns;
	/* Sectors at start; kept through completion. */
	u16 stats_sectors;
	u16 nr_phys_segments;
	u16 ioprio;
	u8 state;
	atomic_t ref;
	unsigned long deadline;
	union {
		struct hlist_node hash_node;
		struct request *comp_next;
	};
	union {
		struct rb_node sort_node;
		/* With RQF_PAYLOAD. */
		struct bio_vec special_vec;
	};
	struct {
		struct io_cq *icq;
		void *priv[2];
	} elv;
	struct {
		unsigned int seq;
		rq_end_io_fn *saved_end_io;
	} flush;
	alignas(8) u64 fifo_time;
	rq_end_io_fn *end_io;
	void *end_io_data;
	/* The driver's data (the tag set's command size) follows in the same pool entry. */
};

/* One layout on every build: pool entry sizes agree between host tests and images. */
static_assert(sizeof(struct request) == 160);

static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }
static inline u32 req_op(const struct request *rq) { return rq->cmd_flags & BIO_OP_MASK; }
static inline sector_t blk_rq_pos(const struct request *rq) { return rq->sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->data_len >> SECTOR_SHIFT; }

/* The hardware-context type of an operation word. */
static inline unsigned int blk_mq_get_hctx_type(u32 opf)
{
	if (opf & BIO_POLLED)
		return BLK_MQ_TYPE_POLL;
	if ((opf & BIO_OP_MASK) == BIO_OP_READ)
		return BLK_MQ_TYPE_READ;
	return BLK_MQ_TYPE_DEFAULT;
}

/* One allocation in progress. */
struct blk_mq_alloc_data {
	struct request_queue *q;
	unsigned int flags;
	/* 0: the whole pool; set by a scheduler's depth limit. */
	unsigned int shallow_depth;
	u32 cmd_flags;
	u32 rq_flags;
	unsigned int nr_tags;
	struct request **cached_rq;
	struct blk_mq_ctx *ctx;
	struct blk_mq_hw_ctx *hctx;
};

/* Hardware-context state bits. */
enum {
	HCTX_STATE_STOPPED = 0,
	/* Counted as a user of shared tags. */
	HCTX_STATE_TAG_ACTIVE = 1,
	/* Run the queue when one of its requests is freed. */
	HCTX_STATE_RESTART = 2,
	/* Its CPUs went offline: no new tags. */
	HCTX_STATE_INACTIVE = 3,
};

/* Tag-set flags, copied into each hardware context (except the shared bit). */
#define TAG_SET_SHOULD_MERGE 0x1u
/* Several request queues share the tags; kept by the block layer. */
#define TAG_SET_SHARED 0x2u
/* A stacking driver: no CPU-online registration. */
#define TAG_SET_STACKING 0x4u
/* One tag pool for all hardware queues. */
#define TAG_SET_ONE_POOL 0x8u
/* queue_rq may sleep. */
#define TAG_SET_BLOCKING 0x20u
#define TAG_SET_NO_SCHED 0x40u
#define TAG_SET_NO_DEFAULT_SCHED 0x80u
#define TAG_SET_ROUND_ROBIN 0x100u

/* One submission queue of a device. */
struct blk_mq_hw_ctx {
	spinlock_t dispatch_lock;
	struct list_head dispatch;
	unsigned long state;
	struct delayed_work run_work;
	struct cpumask cpumask;
	int next_cpu;
	int next_cpu_batch;
	u32 flags;
	void *sched_data;
	struct request_queue *queue;
	struct flush_sequencer *fq;
	void *driver_data;
	/* One bit per mapped software context whose list is not empty. */
	struct sbitmap ctx_map;
	struct blk_mq_ctx *dispatch_from;
	unsigned int dispatch_busy;
	u16 type;
	u16 nr_ctx;
	struct blk_mq_ctx **ctxs;
	spinlock_t tag_wait_lock;
	struct wait_queue_entry tag_wait;
	atomic_t wait_index;
	struct blk_mq_tags *tags;
	struct blk_mq_tags *sched_tags;
	unsigned long run;
	unsigned int numa_node;
	unsigned int queue_num;
	atomic_t nr_active;
	struct hlist_node cpuhp_online;
	struct hlist_node cpuhp_dead;
	struct kobject kobj;
	struct list_head hctx_list;
};

/* A CPU's software context of one queue. */
struct blk_mq_ctx {
	spinlock_t lock;
	struct list_head rq_lists[BLK_MQ_TYPE_COUNT];
	unsigned int cpu;
	u16 index_hw[BLK_MQ_TYPE_COUNT];
	struct blk_mq_hw_ctx *hctxs[BLK_MQ_TYPE_COUNT];
	struct request_queue *queue;
	struct blk_mq_ctxs *ctxs;
	struct kobject kobj;
};

/* The software contexts of one queue: the "mq" directory and the per-CPU records. */
struct blk_mq_ctxs {
	struct kobject kobj;
	struct blk_mq_ctx *queue_ctx;
};

struct blk_mq_queue_map {
	/* One hardware-queue number per possible CPU. */
	unsigned int *mq_map;
	unsigned int nr_queues;
	unsigned int queue_offset;
};

/* What queue_rq gets: the request and whether it ends the batch. */
struct blk_mq_queue_data {
	struct request *rq;
	bool last;
};

/* Completions gathered by polling, ended together. */
struct io_comp_batch {
	struct request *req_list;
	bool need_ts;
	void (*complete)(struct io_comp_batch *iob);
};

struct blk_mq_ops {
	blk_status_t (*queue_rq)(struct blk_mq_hw_ctx *hctx, const struct blk_mq_queue_data *bd);
	void (*commit_rqs)(struct blk_mq_hw_ctx *hctx);
	void (*queue_rqs)(struct request **rqlist);
	int (*get_budget)(struct request_queue *q);
	void (*put_budget)(struct request_queue *q, int budget_token);
	void (*set_rq_budget_token)(struct request *rq, int token);
	int (*get_rq_budget_token)(struct request *rq);
	/* 0 done, 1 keep waiting. */
	int (*timeout)(struct request *rq);
	int (*poll)(struct blk_mq_hw_ctx *hctx, struct io_comp_batch *iob);
	void (*complete)(struct request *rq);
	int (*init_hctx)(struct blk_mq_hw_ctx *hctx, void *data, unsigned int index);
	void (*exit_hctx)(struct blk_mq_hw_ctx *hctx, unsigned int index);
	int (*init_request)(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx,
			    unsigned int numa_node);
	void (*exit_request)(struct blk_mq_tag_set *set, struct request *rq, unsigned int hctx_idx);
	void (*cleanup_rq)(struct request *rq);
	bool (*busy)(struct request_queue *q);
	void (*map_queues)(struct blk_mq_tag_set *set);
};

struct blk_mq_tag_set {
	const struct blk_mq_ops *ops;
	struct blk_mq_queue_map map[BLK_MQ_TYPE_COUNT];
	/* 0 means 1; at most 3. */
	unsigned int nr_maps;
	unsigned int nr_hw_queues;
	unsigned int queue_depth;
	unsigned int reserved_tags;
	unsigned int cmd_size;
	int numa_node;
	/* Jiffies; 0 means 3000. */
	unsigned int timeout;
	unsigned int flags;
	void *driver_data;
	struct blk_mq_tags **tags;
	struct blk_mq_tags *shared_tags;
	struct mutex tag_list_lock;
	struct list_head tag_list;
	/* Only for blocking tag sets. */
	struct srcu_struct *srcu;
};

/* A tag pool with its pre-built requests. */
struct blk_mq_tags {
	unsigned int nr_tags;
	unsigned int nr_reserved_tags;
	unsigned int active_queues;
	struct sbitmap_queue bitmap_tags;
	struct sbitmap_queue breserved_tags;
	/* The request holding each tag as its driver tag; entries may be stale. */
	struct request **rqs;
	struct request **static_rqs;
	struct list_head page_list;
	spinlock_t lock;
};

/* ---- Tag sets and pools (block/blk-mq-tagset.cpp) ---- */

#define BLK_MQ_MAX_DEPTH 10240u
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
int blk_mq_alloc_sq_tag_set(struct blk_mq_tag_set *set, const struct blk_mq_ops *ops, unsigned int queue_depth,
			    unsigned int set_flags);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
void blk_mq_map_queues(struct blk_mq_queue_map *qmap);
struct pci_dev;
void blk_mq_pci_map_queues(struct blk_mq_queue_map *qmap, struct pci_dev *pdev, int offset);
/* Bytes of one pool entry: the request and the driver's data, on a cache line. */
size_t blk_mq_rq_entry_size(const struct blk_mq_tag_set *set);
struct blk_mq_tags *blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx, unsigned int depth);
void blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, int hctx_idx);
void blk_mq_free_rqs(struct blk_mq_tag_set *set, struct blk_mq_tags *tags, int hctx_idx);
bool __blk_mq_alloc_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx);
void __blk_mq_free_map_and_rqs(struct blk_mq_tag_set *set, int hctx_idx);
void blk_mq_update_queue_map(struct blk_mq_tag_set *set);
int blk_mq_hw_queue_to_node(struct blk_mq_queue_map *qmap, unsigned int index);

/* ---- Tags (block/blk-mq-tag.cpp) ---- */

struct blk_mq_tags *blk_mq_init_tags(unsigned int total_tags, unsigned int reserved_tags, int node,
				     bool round_robin);
void blk_mq_free_tags(struct blk_mq_tags *tags);
/* A tag, or -1. */
int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_tags *tags, struct blk_mq_ctx *ctx, unsigned int tag);
/* A mask of tags (bit i: *offset + i), 0 for none. */
unsigned long blk_mq_get_tags(struct blk_mq_alloc_data *data, int nr_tags, unsigned int *offset);
void blk_mq_put_tags(struct blk_mq_tags *tags, int *tag_array, int nr_tags);
void __blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void __blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
static inline void blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & TAG_SET_SHARED)
		__blk_mq_tag_busy(hctx);
}
static inline void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx)
{
	if (hctx->flags & TAG_SET_SHARED)
		__blk_mq_tag_idle(hctx);
}
void blk_mq_tag_wakeup_all(struct blk_mq_tags *tags, bool include_reserve);
bool __blk_mq_get_driver_tag(struct blk_mq_hw_ctx *hctx, struct request *rq);
/* A request with only a scheduler tag gets a driver tag: whether it has one. */
bool blk_mq_get_driver_tag(struct request *rq);
/* Walk callbacks return false to end the walk of the current bitmap. */
typedef bool(busy_tag_iter_fn)(struct request *rq, void *data);
void blk_mq_tagset_busy_iter(struct blk_mq_tag_set *set, busy_tag_iter_fn *fn, void *priv);
void blk_mq_queue_tag_busy_iter(struct request_queue *q, busy_tag_iter_fn *fn, void *priv);
void blk_mq_all_tag_iter(struct blk_mq_tags *tags, busy_tag_iter_fn *fn, void *priv);
void blk_mq_tagset_wait_completed_request(struct blk_mq_tag_set *set);
int blk_mq_tag_update_depth(struct blk_mq_hw_ctx *hctx, struct blk_mq_tags **tagsptr, unsigned int depth,
			    bool can_grow);
void blk_mq_tag_resize_shared_tags(struct blk_mq_tag_set *set, unsigned int size);
void blk_mq_tag_update_sched_shared_tags(struct request_queue *q);
/* The active requests fair sharing counts for the context (queue-wide with one pool). */
atomic_t *blk_mq_active_counter(struct blk_mq_hw_ctx *hctx);

/* ---- Requests (block/blk-mq.cpp) ---- */

struct request *blk_mq_alloc_request(struct request_queue *q, u32 opf, unsigned int flags);
struct request *blk_mq_alloc_request_hctx(struct request_queue *q, u32 opf, unsigned int flags,
					  unsigned int hctx_idx);
void blk_mq_free_request(struct request *rq);
void blk_rq_init(struct request_queue *q, struct request *rq);
void blk_mq_start_request(struct request *rq);
void blk_mq_requeue_request(struct request *rq, bool kick_requeue_list);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_delay_kick_requeue_list(struct request_queue *q, unsigned long msecs);
struct bio_set;
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
		      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
/* A bio list by head and tail. */
struct bio_chain_list {
	struct bio *head;
	struct bio *tail;
};
void blk_steal_bios(struct bio_chain_list *list, struct request *rq);
void blk_dump_rq_flags(struct request *rq, const char *msg);
/* Bytes of the request's current segment. */
unsigned int blk_rq_cur_bytes(const struct request *rq);
unsigned int blk_mq_rq_cpu(struct request *rq);
bool blk_rq_is_poll(struct request *rq);
u32 blk_mq_unique_tag(struct request *rq);
struct request *__blk_mq_alloc_requests(struct blk_mq_alloc_data *data);
struct request *blk_mq_rq_ctx_init(struct blk_mq_alloc_data *data, struct blk_mq_tags *tags, unsigned int tag);
void __blk_mq_free_request(struct request *rq);
void blk_mq_put_rq_ref(struct request *rq);
void blk_mq_put_driver_tag(struct request *rq);
void __blk_mq_requeue_request(struct request *rq);
/* Drops one reference: whether it was the last (a non-positive count warns once). */
bool req_ref_put_and_test(struct request *rq);
/* Raises the count only from a positive value. */
bool req_ref_inc_not_zero(struct request *rq);
/* Frees the requests a plug allocated ahead, with their queue references. */
void blk_mq_free_plug_rqs(struct blk_plug *plug);

/* Software and hardware contexts of the current CPU. */
struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q);
static inline struct blk_mq_hw_ctx *blk_mq_map_queue(u32 opf, struct blk_mq_ctx *ctx)
{
	return ctx->hctxs[blk_mq_get_hctx_type(opf)];
}
struct blk_mq_hw_ctx *blk_mq_hctx_at(struct request_queue *q, unsigned int index);
#define queue_for_each_hw_ctx(q, hctx, i)                                                                     \
	for ((i) = 0; (i) < (q)->nr_hw_queues; (i)++)                                                         \
		if (!((hctx) = blk_mq_hctx_at((q), (i)))) {                                                   \
		} else
static inline bool blk_mq_hw_queue_mapped(struct blk_mq_hw_ctx *hctx) { return hctx->nr_ctx && hctx->tags; }
static inline bool blk_queue_quiesced(struct request_queue *q)
{
	return test_bit(QUEUE_FLAG_QUIESCED, &q->queue_flags);
}

/* ---- Queues, contexts and CPU hotplug (block/blk-mq.cpp) ---- */

int blk_mq_init_allocated_queue(struct blk_mq_tag_set *set, struct request_queue *q);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_alloc_queue(struct blk_mq_tag_set *set, void *queuedata);
struct lock_class_key;
struct gendisk *__blk_mq_alloc_disk(struct blk_mq_tag_set *set, void *queuedata, struct lock_class_key *lkclass);
struct gendisk *blk_mq_alloc_disk_for_queue(struct request_queue *q, struct lock_class_key *lkclass);
void blk_mq_destroy_queue(struct request_queue *q);
void blk_mq_update_nr_hw_queues(struct blk_mq_tag_set *set, int nr_hw_queues);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_mq_release(struct request_queue *q);
void blk_mq_exit_queue(struct request_queue *q);
void blk_mq_realloc_hw_ctxs(struct blk_mq_tag_set *set, struct request_queue *q);
void blk_mq_map_swqueue(struct request_queue *q);
void blk_mq_cancel_work_sync(struct request_queue *q);
/* The CPU-hotplug callbacks of a hardware context ("block/mq:online" up and down, "block/mq:dead"). */
int hctx_cpu_online(unsigned int cpu, struct hlist_node *node);
int hctx_cpu_offline(unsigned int cpu, struct hlist_node *node);
int hctx_cpu_dead(unsigned int cpu, struct hlist_node *node);
/* Start-up, subsystem level: completion lists, the block soft interrupt, the hotplug states. */
int blk_mq_init(void);

/* ---- Dispatch (block/blk-mq.cpp, block/blk-mq-sched.cpp) ---- */

/* A refusal of queue_rq that only the dispatch loop handles: retried after the others. */
#define BLK_STATUS_ZONE_RESOURCE ((blk_status_t)14)
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_run_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_run_hw_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
/* As the runs of all contexts, but a context with a run queued keeps its time. */
void blk_mq_delay_run_hw_queues(struct request_queue *q, unsigned long msecs);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
/* Moves every pending software-context request of the context to the tail of list. */
void blk_mq_flush_busy_ctxs(struct blk_mq_hw_ctx *hctx, struct list_head *list);
/* The first request of the software contexts from start on, in turn. */
struct request *blk_mq_dequeue_from_ctx(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *start);
void blk_mq_hctx_mark_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx);
void blk_mq_hctx_clear_pending(struct blk_mq_hw_ctx *hctx, struct blk_mq_ctx *ctx);
bool blk_mq_hctx_has_pending(struct blk_mq_hw_ctx *hctx);
void blk_mq_sched_mark_restart_hctx(struct blk_mq_hw_ctx *hctx);
/* Clears the restart bit and runs the context. */
void __blk_mq_sched_restart(struct blk_mq_hw_ctx *hctx);
void blk_mq_sched_dispatch_requests(struct blk_mq_hw_ctx *hctx);
/* Hands the list to the driver: whether all of it went (nr_budgets already held). */
bool blk_mq_dispatch_rq_list(struct blk_mq_hw_ctx *hctx, struct list_head *list, unsigned int nr_budgets);
void blk_mq_update_dispatch_busy(struct blk_mq_hw_ctx *hctx, bool busy);
/* The driver's dispatch budget: a token, or negative for none (0 without budgets). */
int blk_mq_get_budget(struct request_queue *q);
void blk_mq_put_budget(struct request_queue *q, int token);
void blk_mq_set_rq_budget_token(struct request *rq, int token);
/* Insert flags. */
#define BLK_MQ_INSERT_AT_HEAD 0x1u
/* To the head (any flag) or tail of the context's dispatch list; does not run it. */
void blk_mq_request_bypass_insert(struct request *rq, unsigned int flags);
void blk_mq_insert_request(struct request *rq, unsigned int flags);
/* The scheduler's or the software queue's merge of a bio. */
bool blk_mq_sched_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);

/* ---- Completion (block/blk-mq.cpp) ---- */

/* Completes bytes of the request: whether bytes are left to transfer. */
bool blk_update_request(struct request *rq, blk_status_t error, unsigned int nr_bytes);
/* Completes all bytes and ends the request. */
void blk_mq_end_request(struct request *rq, blk_status_t error);
/* Ends a request whose bytes are completed. */
void __blk_mq_end_request(struct request *rq, blk_status_t error);
/* Ends a batch of successfully polled requests, returning their tags in groups. */
void blk_mq_end_request_batch(struct io_comp_batch *iob);
/* Runs the driver's complete operation here or from the block soft interrupt. */
void blk_mq_complete_request(struct request *rq);
/* Whether the completion was deferred to the block soft interrupt. */
bool blk_mq_complete_request_remote(struct request *rq);
unsigned int blk_mq_in_flight(struct request_queue *q, struct block_device *part);
void blk_mq_in_flight_rw(struct request_queue *q, struct block_device *part, unsigned int inflight[2]);
bool blk_mq_queue_inflight(struct request_queue *q);
/* Poll flags. */
#define BLK_POLL_ONESHOT (1u << 0)
/* One pass of polling for the request: completions found, 1 to stop polling, or 0. */
int blk_rq_poll(struct request *rq, struct io_comp_batch *iob, unsigned int poll_flags);

/* ---- Splitting, merging and mapping (block/blk-merge.cpp) ---- */

/* The physical segments of the request's bios. */
unsigned int request_count_segments(struct request *rq);
/* The bio, or its first part within the limits (the rest resubmitted); null when the bio was ended. */
struct bio *bio_split_to_limits(struct bio *bio);
struct bio *bio_split_to_limits_counted(struct bio *bio, const struct queue_limits *lim, unsigned int *nr_segs);
/* Null when no split is needed, the split, or -EAGAIN (a no-wait bio, ended with status 12). */
struct bio *bio_split_rw(struct bio *bio, const struct queue_limits *lim, unsigned int *segs, struct bio_set *bs,
			 unsigned int max_bytes);
/* The largest data bio that may start at the bio's sector: the size limit, chunks and physical blocks. */
unsigned int bio_max_io_sectors(const struct bio *bio, const struct queue_limits *lim);
/* Whether the bio may exceed its queue's limits and must be split to them. */
bool bio_needs_split_check(const struct bio *bio, const struct queue_limits *lim);
/* The largest request of this operation starting at sector. */
unsigned int request_max_sectors(struct request_queue *q, u32 opf, sector_t sector);
/* Merge kinds of a bio against a request. */
enum { MERGE_KIND_NONE = 0, MERGE_KIND_FRONT = 1, MERGE_KIND_BACK = 2, MERGE_KIND_DISCARD = 3 };
/* Outcomes of merging a bio. */
enum { BIO_MERGE_OK = 0, BIO_MERGE_NONE = 1, BIO_MERGE_FAILED = 2 };
/* The back-merge rules (gap, size, group, segments) for appending bio to rq; counts its segments in. */
bool request_back_merge_allowed(struct request *rq, struct bio *bio, unsigned int nr_segs);
/* Whether a vector starting at offset after prev leaves a hole under the virtual boundary. */
bool bvec_gap_to_prev(const struct queue_limits *lim, const struct bio_vec *prev, unsigned int offset);
/* Whether the request may still take further data. */
bool rq_may_merge(const struct request *rq);
bool request_bio_mergeable(struct request *rq, struct bio *bio);
int request_merge_kind(struct request *rq, struct bio *bio);
int request_try_merge_bio(struct request_queue *q, struct request *rq, struct bio *bio, unsigned int nr_segs,
			  bool sched_allow_merge);
/* Whether the bio joined the newest request of its queue in the task's plug. */
bool plug_try_merge_bio(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
/* Tries the last 8 requests of a list. */
bool blk_bio_list_merge(struct request_queue *q, struct list_head *list, struct bio *bio, unsigned int nr_segs);
/* A merge through the scheduler's lookup: whether the bio merged; a request emptied by it goes to *merged_request. */
bool blk_mq_sched_try_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs,
			    struct request **merged_request);
/* Merges next into rq: whether it did (next is then empty, for the caller to free). */
bool request_try_merge_next(struct request_queue *q, struct request *rq, struct request *next);
struct scatterlist;
/* Fills sglist from the request's data: the entries used; *last_sg is the last (null before the first call). */
int __blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist,
		    struct scatterlist **last_sg);

/* ---- Flush sequencing (block/blk-flush.cpp) ---- */

/*
 * One per hardware context: the requests waiting for a device flush and
 * the one flush request that serves them all. A flush is in flight
 * exactly while the two indexes differ.
 */
struct flush_sequencer {
	unsigned int pending_idx : 1;
	unsigned int running_idx : 1;
	/* The status of the first of two completions of the flush request. */
	blk_status_t saved_status;
	/* Jiffies: when the first request began waiting on the pending list. */
	u32 pending_since;
	struct list_head lists[2];
	/* Requests of sequences whose data step is with the driver. */
	u32 data_in_flight;
	struct request *flush_rq;
	spinlock_t lock;
};
/* A zeroed sequencer and flush request (with cmd_size of driver data) on node; null when short. */
struct flush_sequencer *flush_sequencer_alloc(int node, int cmd_size, gfp_t flags);
/* Accepts null. */
void flush_sequencer_free(struct flush_sequencer *fq);
/* Whether rq is a hardware context's flush request in use. */
bool is_flush_request(struct request *rq);
/* Lock classes are not tracked: nothing to set. */
static inline void blk_mq_hctx_set_fq_lock_class(struct blk_mq_hw_ctx *hctx, struct lock_class_key *key)
{
	(void)hctx, (void)key;
}
/* Hands a pre-flush or FUA request to the sequencer: whether it took (or ended) it. */
bool flush_insert_request(struct request *rq);

/* ---- Multi-queue directories ---- */

/* The kobject types of the "mq" tree: the queue's records, per CPU and per hardware queue. */
void blk_mq_sysfs_init(struct request_queue *q);
/* Drops the software contexts' and the "mq" references: the last one frees the contexts. */
void blk_mq_sysfs_deinit(struct request_queue *q);
void blk_mq_hctx_kobj_init(struct blk_mq_hw_ctx *hctx);
/* The tree under the disk, with the queue's sysfs_dir_lock held: 0 or the error (nothing left added). */
int blk_mq_sysfs_register(struct gendisk *disk);
void blk_mq_sysfs_unregister(struct gendisk *disk);
/* The hardware contexts' directories alone, around a change of their number; nothing before registration. */
int blk_mq_sysfs_register_hctxs(struct request_queue *q);
void blk_mq_sysfs_unregister_hctxs(struct request_queue *q);

/* ---- Submission (block/blk-mq.cpp) ---- */

/* Takes a bio of a multi-queue queue: it joins a request, or becomes one that is plugged, queued or issued. */
void blk_mq_submit_bio(struct bio *bio);
/* Dispatches the requests a plug gathered. */
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
/* Adds the request to the plug, flushing it first when full or when its newest is large. */
void blk_add_rq_to_plug(struct blk_plug *plug, struct request *rq);
/* Whether the bio joined a queued request (the plug's, the scheduler's or the software queue's). */
bool blk_mq_attempt_bio_merge(struct request_queue *q, struct bio *bio, unsigned int nr_segs);
/* Runs a driver-built request and waits (or polls) for it: its status. */
blk_status_t blk_execute_rq(struct request *rq, bool at_head);
void blk_execute_rq_nowait(struct request *rq, bool at_head);
/* Issues a stacking driver's prepared request to this lower queue: 0, 1 (cannot) or 10. */
blk_status_t blk_insert_cloned_request(struct request *rq);
/* Wakes whoever waits for a tag of the queue. */
void blk_mq_wake_waiters(struct request_queue *q);
/* Polls the queue for completions of the bio: how many were found. */
int blk_mq_poll(struct request_queue *q, struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
/* Freezing: new entrants wait until the last unfreeze. */
void blk_freeze_queue_start(struct request_queue *q);
void __blk_mq_unfreeze_queue(struct request_queue *q, bool force_atomic);
void blk_mq_freeze_queue_wait(struct request_queue *q);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
/* The time left (at least 1) once drained, or 0 after timeout jiffies. */
long blk_mq_freeze_queue_wait_timeout(struct request_queue *q, unsigned long timeout);
/* Quiescing: no new call into the driver starts until the last unquiesce. */
void blk_mq_quiesce_queue_nowait(struct request_queue *q);
/* Waits until no dispatch that may have missed a quiesce is still running. */
void blk_mq_wait_quiesce_done(struct blk_mq_tag_set *set);
void blk_mq_quiesce_queue(struct request_queue *q);
void blk_mq_unquiesce_queue(struct request_queue *q);
/* Every queue of the set but those that ask to be skipped. */
void blk_mq_quiesce_tagset(struct blk_mq_tag_set *set);
void blk_mq_unquiesce_tagset(struct blk_mq_tag_set *set);
/* A usage reference unless the counter is zero (a killed counter that still counts gives one). */
bool queue_usage_tryget(struct request_queue *q);

/* ---- Request time-outs (block/blk-timeout.cpp) ---- */

/* Gives a started request its deadline and arms the queue's timer for it. */
void request_arm_timeout(struct request *req);
/* Start-up, late: the time-out rounding mask. */
int blk_timeout_init(void);
/* Makes the request time out now. */
void blk_abort_request(struct request *req);
