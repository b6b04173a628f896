/*
 * I/O vector iterators (lib/iov_iter.cpp): a cursor over the bytes of one
 * read or write, wherever they live: user vectors, one user buffer,
 * kernel vectors, page fragments, the folios of an XArray, or nowhere
 * (discard). The iterator owns none of the memory it walks.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/bvec.h>
#include <uapi/uio.h>

struct page;
struct xarray;
struct sg_table;

struct kvec {
	void *iov_base;
	size_t iov_len;
};
static_assert(sizeof(struct kvec) == sizeof(struct iovec));
static_assert(offsetof(struct kvec, iov_len) == offsetof(struct iovec, iov_len));

enum iter_type {
	ITER_IOVEC = 0,
	ITER_KVEC = 1,
	ITER_BVEC = 2,
	ITER_XARRAY = 3,
	ITER_DISCARD = 4,
	ITER_UBUF = 5,
};

/* Directions: a destination is read into, a source is written from. */
#define READ 0
#define WRITE 1
#define ITER_DEST READ
#define ITER_SOURCE WRITE

/* The most one transfer, import or page extraction covers. */
#ifndef MAX_RW_COUNT
#define MAX_RW_COUNT 0x7ffff000UL
#endif

struct iov_iter {
	u8 iter_type;
	bool copy_mc;
	bool nofault;
	bool data_source;
	bool user_backed;
	/* Offset in the current segment; for the xarray and single-buffer kinds, in the whole range. */
	size_t iov_offset;
	union {
		const struct iovec *__iov;
		const struct kvec *kvec;
		const struct bio_vec *bvec;
		struct xarray *xarray;
		void __user *ubuf;
	};
	size_t count;
	union {
		/* Segments left from the current one. */
		unsigned long nr_segs;
		/* The byte position in the file of the xarray kind's range. */
		loff_t xarray_start;
	};
};
static_assert(offsetof(struct iov_iter, copy_mc) == 1);
static_assert(offsetof(struct iov_iter, nofault) == 2);
static_assert(offsetof(struct iov_iter, data_source) == 3);
static_assert(offsetof(struct iov_iter, user_backed) == 4);
static_assert(offsetof(struct iov_iter, iov_offset) == 8);
static_assert(offsetof(struct iov_iter, __iov) == 12);
static_assert(offsetof(struct iov_iter, count) == 16);

/* What a caller saves to rewind an iterator over the kinds with segment arrays. */
struct iov_iter_saved_position {
	size_t iov_offset;
	size_t count;
	unsigned long nr_segs;
};

/* A caller's running Internet checksum over a stream copied in pieces. */
struct csum_progress {
	__wsum csum;
	size_t off;
};

/* Extraction flag: peer-to-peer DMA pages may be returned. */
#define ITER_ALLOW_P2PDMA 0x01

static inline enum iter_type iov_iter_type(const struct iov_iter *i) { return (enum iter_type)i->iter_type; }
static inline bool iter_is_ubuf(const struct iov_iter *i) { return iov_iter_type(i) == ITER_UBUF; }
static inline bool iter_is_iovec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_IOVEC; }
static inline bool iov_iter_is_kvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_KVEC; }
static inline bool iov_iter_is_bvec(const struct iov_iter *i) { return iov_iter_type(i) == ITER_BVEC; }
static inline bool iov_iter_is_discard(const struct iov_iter *i) { return iov_iter_type(i) == ITER_DISCARD; }
static inline bool iov_iter_is_xarray(const struct iov_iter *i) { return iov_iter_type(i) == ITER_XARRAY; }
static inline bool user_backed_iter(const struct iov_iter *i) { return i->user_backed; }
static inline unsigned char iov_iter_rw(const struct iov_iter *i) { return i->data_source ? WRITE : READ; }
static inline size_t iov_iter_count(const struct iov_iter *i) { return i->count; }
static inline const struct iovec *iter_iov(const struct iov_iter *i) { return i->__iov; }

static inline void iov_iter_save_position(const struct iov_iter *i, struct iov_iter_saved_position *pos)
{
	pos->iov_offset = i->iov_offset;
	pos->count = i->count;
	pos->nr_segs = i->nr_segs;
}

void iov_iter_init(struct iov_iter *i, unsigned int direction, const struct iovec *iov, unsigned long nr_segs,
		   size_t count);
void iov_iter_kvec(struct iov_iter *i, unsigned int direction, const struct kvec *kvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_bvec(struct iov_iter *i, unsigned int direction, const struct bio_vec *bvec, unsigned long nr_segs,
		   size_t count);
void iov_iter_xarray(struct iov_iter *i, unsigned int direction, struct xarray *xarray, loff_t start, size_t count);
void iov_iter_discard(struct iov_iter *i, unsigned int direction, size_t count);

void iov_iter_advance(struct iov_iter *i, size_t bytes);
void iov_iter_revert(struct iov_iter *i, size_t bytes);
size_t iov_iter_single_seg_count(const struct iov_iter *i);
void iov_iter_restore_position(struct iov_iter *i, const struct iov_iter_saved_position *pos);
const void *dup_iter(struct iov_iter *new_iter, struct iov_iter *old, gfp_t flags);

size_t _copy_to_iter(const void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_nocache(void *addr, size_t bytes, struct iov_iter *i);
size_t _copy_from_iter_flushcache(void *addr, size_t bytes, struct iov_iter *i);
size_t iov_iter_zero(size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter(struct page *page, size_t offset, size_t bytes, struct iov_iter *i);
size_t copy_page_from_iter_atomic(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i);
size_t copy_page_to_iter_nofault(struct page *page, unsigned int offset, size_t bytes, struct iov_iter *i);

size_t fault_in_iov_iter_readable(const struct iov_iter *i, size_t size);
size_t fault_in_iov_iter_writeable(const struct iov_iter *i, size_t size);

ssize_t iov_iter_get_pages2(struct iov_iter *i, struct page **pages, size_t maxsize, unsigned int maxpages,
			    size_t *start);
ssize_t iov_iter_get_pages_alloc2(struct iov_iter *i, struct page ***pages, size_t maxsize, size_t *start);
/* Whether extraction pins the pages (user memory): the pins are then released with unpin_user_page. */
static inline bool iov_iter_extract_will_pin(const struct iov_iter *i) { return user_backed_iter(i); }
ssize_t iov_iter_extract_pages(struct iov_iter *i, struct page ***pages, size_t maxsize, unsigned int maxpages,
			       unsigned int extraction_flags, size_t *offset0);
int iov_iter_npages(const struct iov_iter *i, int maxpages);
unsigned long iov_iter_alignment(const struct iov_iter *i);
unsigned long iov_iter_gap_alignment(const struct iov_iter *i);
bool iov_iter_is_aligned(const struct iov_iter *i, unsigned int addr_mask, unsigned int len_mask);

size_t csum_and_copy_to_iter(const void *addr, size_t bytes, struct csum_progress *csstate, struct iov_iter *i);
size_t csum_and_copy_from_iter(void *addr, size_t bytes, __wsum *csum, struct iov_iter *i);
size_t hash_and_copy_to_iter(const void *addr, size_t bytes, void *hashp, struct iov_iter *i);

[[nodiscard]] ssize_t import_iovec(int type, const struct iovec __user *uvec, unsigned int nr_segs,
				   unsigned int fast_segs, struct iovec **iovp, struct iov_iter *i);
[[nodiscard]] int import_single_range(int type, void __user *buf, size_t len, struct iovec *iov,
				      struct iov_iter *i);
[[nodiscard]] int import_ubuf(int type, void __user *buf, size_t len, struct iov_iter *i);

ssize_t extract_iter_to_sg(struct iov_iter *iter, size_t maxsize, struct sg_table *sgtable, unsigned int sg_max,
			   unsigned int extraction_flags);
