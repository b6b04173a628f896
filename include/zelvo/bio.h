/*
 * Bios (block/bio.cpp, block/blk-core.cpp): the unit in which block I/O
 * enters the block layer. A bio names its device, its operation, where it
 * starts and how many bytes remain, the page segments it moves and the
 * function its completion calls. Bios come from bio sets (a mempool over a
 * slab shared by every set of the same object size, with per-CPU caches of
 * freed bios) or live in their owners' storage; they are cloned, chained
 * into parents, split and trimmed, filled with pages or user memory, and
 * completed once through their chain of parents.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bvec.h>
#include <zelvo/blk_types.h>
#include <zelvo/mempool.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/workqueue.h>

/*
 * The operation word: the code in the low byte (odd codes move data
 * towards the device), flags above. One enumeration, so that codes and
 * flags combine.
 */
#define BIO_OP_MASK 0xffu
enum bio_opf : u32 {
	BIO_OP_READ = 0,
	BIO_OP_WRITE = 1,
	/* Only inside the flush machinery. */
	BIO_OP_FLUSH = 2,
	BIO_OP_DISCARD = 3,
	BIO_OP_SECURE_ERASE = 5,
	BIO_OP_ZONE_APPEND = 7,
	BIO_OP_WRITE_ZEROES = 9,
	BIO_OP_ZONE_OPEN = 10,
	BIO_OP_ZONE_CLOSE = 11,
	BIO_OP_ZONE_FINISH = 13,
	BIO_OP_ZONE_RESET = 15,
	BIO_OP_ZONE_RESET_ALL = 17,
	/* Driver-private commands, in and out. */
	BIO_OP_DRV_IN = 34,
	BIO_OP_DRV_OUT = 35,

	/* Fail at once instead of retrying: on device, transport or driver errors. */
	BIO_FAILFAST_DEV = 1u << 8,
	BIO_FAILFAST_TRANSPORT = 1u << 9,
	BIO_FAILFAST_DRIVER = 1u << 10,
	BIO_SYNC = 1u << 11,
	BIO_META = 1u << 12,
	BIO_PRIO = 1u << 13,
	BIO_NO_MERGE = 1u << 14,
	BIO_IDLE = 1u << 15,
	/* Forced unit access: on stable media when the bio completes. */
	BIO_FUA = 1u << 17,
	/* The device's write cache is flushed before the data. */
	BIO_PREFLUSH = 1u << 18,
	BIO_READAHEAD = 1u << 19,
	BIO_BACKGROUND = 1u << 20,
	/* Fail instead of sleeping. */
	BIO_NO_WAIT = 1u << 21,
	BIO_POLLED = 1u << 22,
	/* From (and back to) its bio set's per-CPU cache. */
	BIO_PERCPU_CACHE = 1u << 23,
	BIO_SWAP = 1u << 24,
	BIO_DRV = 1u << 25,
	/* A zeroing write that must not become a deallocation. */
	BIO_NO_UNMAP = 1u << 27,
};
#define BIO_FAILFAST_MASK (BIO_FAILFAST_DEV | BIO_FAILFAST_TRANSPORT | BIO_FAILFAST_DRIVER)

/* State bits of a bio (bio_flagged). */
enum {
	/* Release must unpin the pages. */
	BIO_STATE_PINNED = 0,
	/* Shares another bio's vector array: adding pages is forbidden. */
	BIO_STATE_CLONE = 1,
	/* No error messages. */
	BIO_STATE_QUIET = 3,
	/* The remaining count is in force. */
	BIO_STATE_CHAINED = 4,
	/* The reference count is in force. */
	BIO_STATE_REFCOUNTED = 5,
	BIO_STATE_BPS_THROTTLED = 6,
	BIO_STATE_TRACE_COMPLETION = 7,
	BIO_STATE_CGROUP_ACCOUNTED = 8,
	BIO_STATE_QOS_THROTTLED = 9,
	BIO_STATE_QOS_MERGED = 10,
	/* The partition offset is already applied. */
	BIO_STATE_REMAPPED = 11,
};

/* Completion states (the errno each stands for: blk_status_to_errno). */
typedef u8 blk_status_t;
enum {
	BLK_STATUS_OK = 0,
	BLK_STATUS_NOTSUPP = 1,
	BLK_STATUS_TIMEOUT = 2,
	BLK_STATUS_NOSPC = 3,
	BLK_STATUS_TRANSPORT = 4,
	BLK_STATUS_TARGET = 5,
	BLK_STATUS_RESV_CONFLICT = 6,
	BLK_STATUS_MEDIUM = 7,
	BLK_STATUS_PROTECTION = 8,
	BLK_STATUS_RESOURCE = 9,
	BLK_STATUS_IOERR = 10,
	BLK_STATUS_DM_REQUEUE = 11,
	BLK_STATUS_AGAIN = 12,
	BLK_STATUS_DEV_RESOURCE = 13,
	BLK_STATUS_ZONE_OPEN_RESOURCE = 15,
	BLK_STATUS_ZONE_ACTIVE_RESOURCE = 16,
	BLK_STATUS_OFFLINE = 17,
	BLK_STATUS_DURATION_LIMIT = 18,
	BLK_STATUS_COUNT = 19,
};
/* The row's errno; a code past the table warns once and is -EIO. */
int blk_status_to_errno(blk_status_t status);
/* The first row with this errno, else BLK_STATUS_IOERR. */
blk_status_t errno_to_blk_status(int error);
/* The row's name; a code past the table warns once and is "<null>". */
const char *blk_status_to_str(blk_status_t status);
/* The operation's name, "UNKNOWN" for a code without one. */
const char *blk_op_str(u32 op);

/*
 * Where the rest of a bio's data lies; copied by value whenever a bio is
 * walked. The sector is 8-byte aligned as on the target.
 */
struct bio_cursor {
	alignas(8) u64 sector;
	u32 size;
	u32 index;
	u32 done;
};
static_assert(sizeof(struct bio_cursor) == 24);
static_assert(offsetof(struct bio_cursor, size) == 8);
static_assert(offsetof(struct bio_cursor, done) == 16);

struct bio;
struct bio_set;
struct blkcg_gq;
typedef void(bio_end_io_t)(struct bio *bio);

struct bio {
	/* Links bios in submission, rescue, per-CPU free and request lists. */
	struct bio *next;
	struct block_device *bdev;
	u32 opf;
	/* BIO_STATE_* bits. */
	u16 state;
	u16 ioprio;
	blk_status_t status;
	/* Completions still owed by chained children (and the bio itself). */
	atomic_t remaining;
	struct bio_cursor cursor;
	/* All ones: nothing to poll. */
	u32 poll_cookie;
	bio_end_io_t *end_io;
	/* The submitter's; a chained bio's parent. */
	void *private_data;
	struct blkcg_gq *blkg;
	alignas(8) u64 issue_stamp;
	u16 vec_count;
	/* A reset keeps everything from here on. */
	u16 vec_capacity;
	/* Consulted only with BIO_STATE_REFCOUNTED. */
	atomic_t refs;
	struct bio_vec *vecs;
	struct bio_set *pool;
	/* Part of the same allocation when the bio set reserves room for them. */
	struct bio_vec inline_vecs[];
};
static_assert(offsetof(struct bio, opf) == 8);
static_assert(offsetof(struct bio, state) == 12);
static_assert(offsetof(struct bio, ioprio) == 14);
static_assert(offsetof(struct bio, status) == 16);
static_assert(offsetof(struct bio, remaining) == 20);
static_assert(offsetof(struct bio, cursor) == 24);
static_assert(offsetof(struct bio, poll_cookie) == 48);
static_assert(offsetof(struct bio, end_io) == 52);
static_assert(offsetof(struct bio, private_data) == 56);
static_assert(offsetof(struct bio, blkg) == 60);
static_assert(offsetof(struct bio, issue_stamp) == 64);
static_assert(offsetof(struct bio, vec_count) == 72);
static_assert(offsetof(struct bio, vec_capacity) == 74);
static_assert(offsetof(struct bio, refs) == 76);
static_assert(offsetof(struct bio, vecs) == 80);
static_assert(offsetof(struct bio, pool) == 84);
static_assert(offsetof(struct bio, inline_vecs) == 88);
static_assert(sizeof(struct bio) == 88);

/* Inline vectors a bio set reserves; the most one array holds; the most bio_kmalloc takes. */
#define BIO_INLINE_VECS 4
#define BIO_MAX_VECS 256
#define BIO_KMALLOC_MAX_VECS 1024
/* The largest sector count a bio's byte size can hold. */
#define BIO_MAX_SECTORS (0xffffffffu >> SECTOR_SHIFT)

/* A list of bios linked through next, with its tail for appending. */
struct bio_queue {
	struct bio *head;
	struct bio *tail;
};

static inline void bio_queue_init(struct bio_queue *q) { q->head = q->tail = nullptr; }
static inline bool bio_queue_empty(const struct bio_queue *q) { return !q->head; }
static inline void bio_queue_add(struct bio_queue *q, struct bio *bio)
{
	bio->next = nullptr;
	if (q->tail)
		q->tail->next = bio;
	else
		q->head = bio;
	q->tail = bio;
}
static inline struct bio *bio_queue_pop(struct bio_queue *q)
{
	struct bio *bio = q->head;

	if (bio) {
		q->head = bio->next;
		if (!q->head)
			q->tail = nullptr;
		bio->next = nullptr;
	}
	return bio;
}
/* Appends every bio of from to q, in order; from is left empty. */
static inline void bio_queue_splice_tail(struct bio_queue *q, struct bio_queue *from)
{
	if (!from->head)
		return;
	if (q->tail)
		q->tail->next = from->head;
	else
		q->head = from->head;
	q->tail = from->tail;
	bio_queue_init(from);
}

/* A bio set's cache of freed bios on one CPU. */
struct bio_percpu_cache {
	/* Polled bios freed outside interrupt context. */
	struct bio *free_list;
	/* Every other bio, added with interrupts disabled. */
	struct bio *free_list_irq;
	unsigned int nr;
	unsigned int nr_irq;
};

/* A pool of bios: the shared slab, a mempool of bios and one of vector arrays, caches and a rescuer. */
struct bio_set {
	struct kmem_cache *bio_slab;
	/* Bytes before each bio for the owner's enclosing record. */
	unsigned int front_pad;
	struct bio_percpu_cache *cache;
	mempool_t bio_pool;
	/* Over "biovec-max"; without an element array when the set needs no vectors. */
	mempool_t bvec_pool;
	/* Room for the inline vectors after each bio. */
	unsigned int back_pad;
	spinlock_t rescue_lock;
	struct bio_queue rescue_list;
	struct work_struct rescue_work;
	struct workqueue_struct *rescue_workqueue;
	/* The instance link on "block/bio:dead". */
	struct hlist_node cpuhp_dead;
};

/* bioset_init flags. */
enum {
	BIOSET_NEED_BVECS = 1 << 0,
	BIOSET_NEED_RESCUER = 1 << 1,
	BIOSET_PERCPU_CACHE = 1 << 2,
};

/* The general-purpose bio set of file systems, swap and the block layer itself. */
extern struct bio_set fs_bio_set;
/* Start-up (the subsystem level's first call): the vector slabs, the dead-CPU state, fs_bio_set. */
int bio_layer_init(void);

/* The operation code. */
static inline u32 bio_op(const struct bio *bio) { return bio->opf & BIO_OP_MASK; }
/* Odd operations move data towards the device. */
static inline bool op_is_write(u32 opf) { return opf & 1; }
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return bio->state & (1u << bit); }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->state |= (u16)(1u << bit); }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->state &= (u16)~(1u << bit); }
static inline unsigned int bio_sectors(const struct bio *bio) { return bio->cursor.size >> SECTOR_SHIFT; }
/* DISCARD, SECURE_ERASE and WRITE_ZEROES carry a size but no pages. */
static inline bool bio_has_no_data_pages(const struct bio *bio)
{
	return bio_op(bio) == BIO_OP_DISCARD || bio_op(bio) == BIO_OP_SECURE_ERASE ||
	       bio_op(bio) == BIO_OP_WRITE_ZEROES;
}

/* Sets a bio up on the caller's storage, with a table of max_vecs segments. */
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs, u32 opf);
/* Drops what bio_init attached (the group). */
void bio_uninit(struct bio *bio);
/* Clears the bio for reuse; capacity, reference count, vectors and pool stay. */
void bio_reset(struct bio *bio, struct block_device *bdev, u32 opf);
/* Memory for a bio with nr_vecs inline vectors (null above 1024); set up with bio_init, freed with kfree. */
struct bio *bio_kmalloc(unsigned short nr_vecs, gfp_t gfp);
/* A bio from bs with room for nr_vecs segments, or null. */
struct bio *bio_alloc_bioset(struct block_device *bdev, unsigned short nr_vecs, u32 opf, gfp_t gfp,
			     struct bio_set *bs);
static inline struct bio *bio_alloc(struct block_device *bdev, unsigned short nr_vecs, u32 opf, gfp_t gfp)
{
	return bio_alloc_bioset(bdev, nr_vecs, opf, gfp, &fs_bio_set);
}
/* Drops a reference; the last frees the bio to its set (or its per-CPU cache). */
void bio_put(struct bio *bio);
/* 0 or -ENOMEM; bioset_exit tears down what exists, also after a failed init. */
int bioset_init(struct bio_set *bs, unsigned int pool_size, unsigned int front_pad, int flags);
void bioset_exit(struct bio_set *bs);

/* A vector-less bio from bs sharing src's segments, or null. */
struct bio *bio_alloc_clone(struct block_device *bdev, struct bio *src, gfp_t gfp, struct bio_set *bs);
/* The same into the caller's bio: 0. */
int bio_init_clone(struct block_device *bdev, struct bio *bio, struct bio *src, gfp_t gfp);
/* Routes bio's completion into parent, which then completes after it. */
void bio_chain(struct bio *bio, struct bio *parent);
/* A new bio from fs_bio_set; bio, when given, is chained to it and submitted. */
struct bio *blk_next_bio(struct bio *bio, struct block_device *bdev, unsigned int nr_pages, u32 opf, gfp_t gfp);
/* A clone of the first sectors of bio, which moves past them; null on failure. */
struct bio *bio_split(struct bio *bio, int sectors, gfp_t gfp, struct bio_set *bs);
/* Narrows the bio to [offset, offset + size) of its sectors. */
void bio_trim(struct bio *bio, sector_t offset, sector_t size);
/* Moves the bio's cursor on by bytes. */
void __bio_advance(struct bio *bio, unsigned int bytes);

/* Completes a bio now: its chain of parents, then its completion function. */
void bio_endio(struct bio *bio);
/* Hands a bio to its device; failures complete it with a status. */
void submit_bio(struct bio *bio);
/* submit_bio without the page-in and page-out counts (rescuers and stacked drivers). */
void submit_bio_noacct(struct bio *bio);
/* Past the checks: accounting, the issue stamp, then the driver or the multi-queue path. */
void submit_bio_unchecked(struct bio *bio);
/* Polls for the bio's completion: how many completions were found. */
int bio_poll(struct bio *bio, struct io_comp_batch *iob, unsigned int flags);
/* submit_bio, then waits for the completion: 0 or a negative error. */
int submit_bio_wait(struct bio *bio);

/* Adding pages (a bio's byte size is a u32). */
/* Appends a segment without merging; the caller made sure it fits. */
void __bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
/* len, or 0: merges into the last segment when physically contiguous, else appends. */
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
bool bio_add_folio(struct bio *bio, struct folio *folio, size_t len, size_t off);
void bio_add_folio_unchecked(struct bio *bio, struct folio *folio, size_t len, size_t off);
/* Within q's hardware limits (pass-through requests): the bytes added, or 0. */
int bio_add_pc_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len,
		    unsigned int off);
/* The same bounded by max_sectors; *same_page: the piece merged on its segment's last page. */
int bio_add_hw_page(struct request_queue *q, struct bio *bio, struct page *page, unsigned int len, unsigned int off,
		    unsigned int max_sectors, bool *same_page);
/* Zoned devices are not supported: always 0. */
int bio_add_zone_append_page(struct bio *bio, struct page *page, unsigned int len, unsigned int off);
struct iov_iter;
/* Fills the bio from the iterator: 0 when it got a segment, else the last error. */
int bio_iov_iter_get_pages(struct bio *bio, struct iov_iter *iter);
/* Cuts a bio that runs past its device's end; a read's cut part is zeroed. */
void bio_trim_to_device_end(struct bio *bio);

/* Data operations on a bio's pages. */
void zero_fill_bio_iter(struct bio *bio, struct bio_cursor cur);
void bio_copy_data_iter(struct bio *dst, struct bio_cursor *dst_cur, struct bio *src, struct bio_cursor *src_cur);
void bio_copy_data(struct bio *dst, struct bio *src);
/* Frees every page of every segment. */
void bio_free_pages(struct bio *bio);
/* Unpins every page, dirtying each folio first when asked (only for pinned bios). */
void __bio_release_pages(struct bio *bio, bool mark_dirty);
void bio_set_pages_dirty(struct bio *bio);
/* Ends a direct read into user memory: releases and puts the bio, re-dirtying its pages from work when needed. */
void bio_check_pages_dirty(struct bio *bio);

/* Users of bios also see the disk records. */
#include <zelvo/blkdev.h>
