/*
 * Bios (block/bio.cpp, block/blk-core.cpp): the unit in which block I/O
 * enters the block layer. A bio names its device, its operation, where it
 * starts and how many bytes remain, the page segments it moves and the
 * function its completion calls. The bio sets with their pools, chaining,
 * cloning and splitting come with the block layer proper; a caller here
 * keeps its bio (and its segment table) in storage of its own.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/bvec.h>
#include <zelvo/blkdev.h>

/* The operation word: the code in the low byte, flags above. */
#define BIO_OP_MASK 0xffu
enum bio_op {
	BIO_OP_READ = 0,
	BIO_OP_WRITE = 1,
	BIO_OP_FLUSH = 2,
	BIO_OP_DISCARD = 3,
};
#define BIO_SYNC (1u << 11)
#define BIO_META (1u << 12)
#define BIO_SWAP (1u << 24)

/* Completion states (the errno each stands for: blk_status_to_errno). */
typedef u8 blk_status_t;
enum {
	BLK_STATUS_OK = 0,
	BLK_STATUS_NOTSUPP = 1,
	BLK_STATUS_TIMEOUT = 2,
	BLK_STATUS_NOSPC = 3,
	BLK_STATUS_MEDIUM = 7,
	BLK_STATUS_RESOURCE = 9,
	BLK_STATUS_IOERR = 10,
	BLK_STATUS_AGAIN = 12,
	BLK_STATUS_DEV_RESOURCE = 13,
	BLK_STATUS_OFFLINE = 17,
	BLK_STATUS_COUNT = 19,
};
int blk_status_to_errno(blk_status_t status);
blk_status_t errno_to_blk_status(int error);

/* Where the rest of a bio's data lies. */
struct bio_cursor {
	u64 sector;
	u32 size;
	u32 index;
	u32 done;
};

struct bio;
typedef void(bio_end_io_t)(struct bio *bio);

struct bio {
	struct bio *next;
	struct block_device *bdev;
	u32 opf;
	u16 state;
	u16 ioprio;
	blk_status_t status;
	atomic_t remaining;
	struct bio_cursor cursor;
	u32 poll_cookie;
	bio_end_io_t *end_io;
	void *private_data;
	void *blkg;
	u64 issue_stamp;
	u16 vec_count;
	u16 vec_capacity;
	atomic_t refs;
	struct bio_vec *vecs;
	void *pool;
};

static inline enum bio_op bio_op(const struct bio *bio) { return (enum bio_op)(bio->opf & BIO_OP_MASK); }
/* Odd operations move data towards the device. */
static inline bool op_is_write(u32 opf) { return opf & 1; }

/* Sets a bio up on the caller's storage, with a table of max_vecs segments. */
void bio_init(struct bio *bio, struct block_device *bdev, struct bio_vec *table, unsigned short max_vecs, u32 opf);
/* Appends a segment: len, or 0 when the table is full. */
int bio_add_page(struct bio *bio, struct page *page, unsigned int len, unsigned int offset);
/* Completes a bio now: its completion function runs. */
void bio_endio(struct bio *bio);
/* Hands a bio to its device's driver; failures complete it with a status. */
void submit_bio(struct bio *bio);
/* submit_bio, then waits for the completion: 0 or a negative error. */
int submit_bio_wait(struct bio *bio);
