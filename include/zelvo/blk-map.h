/*
 * Pass-through data (block/blk-map.cpp): user buffers, user vectors,
 * page-vector arrays and kernel buffers attached to a request as bios,
 * mapped directly when their alignment suits the queue and otherwise
 * copied through bounce pages, and released again after completion.
 */
#pragma once

#include <zelvo/bio.h>
#include <zelvo/blk_mq.h>
#include <zelvo/uio.h>

/* Pages a caller brings for the copy path. */
struct request_map_pages {
	/* Each entry is the first page of a run of 2^order pages. */
	struct page **pages;
	/* Byte offset into the pool where the next mapping starts; each mapping advances it. */
	unsigned long offset;
	u16 order;
	u16 nr_entries;
	/* No user data is copied in or out. */
	bool null_mapped;
	/* The user data is copied in even when the request reads. */
	bool from_user;
};

/* One per copying bio, in its private field until unmapping. */
struct user_copy_record {
	unsigned int own_pages : 1;
	unsigned int null_mapped : 1;
	/* The caller's iterator as it was before the mapping; over iov below for user vectors. */
	struct iov_iter iter;
	struct iovec iov[];
};

/* User vectors are imported UIO_FASTIOV without allocation; a copy record holds at most UIO_MAXIOV. */

[[nodiscard]] int blk_rq_append_bio(struct request *rq, struct bio *bio);
/* 0 or a negative errno; on failure the request has no bios. */
[[nodiscard]] int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct request_map_pages *map,
				      const struct iov_iter *iter, gfp_t gfp);
[[nodiscard]] int blk_rq_map_user(struct request_queue *q, struct request *rq, struct request_map_pages *map,
				  void __user *ubuf, unsigned long len, gfp_t gfp);
[[nodiscard]] int blk_rq_map_user_io(struct request *rq, struct request_map_pages *map, void __user *ubuf,
				     unsigned long buf_len, gfp_t gfp, bool vec, int iov_count, bool check_iter_count,
				     int rw);
/* With the request's first bio after completion: 0 or the first error. */
int blk_rq_unmap_user(struct bio *bio);
[[nodiscard]] int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len,
				  gfp_t gfp);
