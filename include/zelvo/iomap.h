/*
 * Extent mapping: a file system describes its layout one extent at a time
 * through iomap_ops, and shared code walks a byte range of a file extent
 * by extent with iomap_cursor_next, applying an action to each extent.
 * The layout queries (bmap, fiemap, seek, swap-file activation) are such
 * walks with IOMAP_REPORT, so the mapper changes nothing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/spinlock_types.h>
#include <zelvo/bio.h>
#include <zelvo/workqueue.h>

struct inode;
struct block_device;
struct dax_device;
struct address_space;
struct fiemap_extent_info;
struct swap_info_struct;
struct file;
struct iomap_folio_hooks;

/* No device address (holes, delayed allocation). */
#define IOMAP_NULL_ADDR ((u64)-1)

/* Extent types. */
#define IOMAP_HOLE 0
#define IOMAP_DELALLOC 1
#define IOMAP_MAPPED 2
#define IOMAP_UNWRITTEN 3
#define IOMAP_INLINE 4

/* Extent flags. */
#define IOMAP_F_NEW (1U << 0)
#define IOMAP_F_DIRTY (1U << 1)
#define IOMAP_F_SHARED (1U << 2)
#define IOMAP_F_MERGED (1U << 3)
#define IOMAP_F_BUFFER_HEAD (1U << 4)
#define IOMAP_F_SIZE_CHANGED (1U << 8)
#define IOMAP_F_STALE (1U << 9)

/* Operation flags, passed to both mapper operations. */
#define IOMAP_WRITE (1U << 0)
#define IOMAP_ZERO (1U << 1)
#define IOMAP_REPORT (1U << 2)
#define IOMAP_FAULT (1U << 3)
#define IOMAP_DIRECT (1U << 4)
#define IOMAP_NOWAIT (1U << 5)
#define IOMAP_OVERWRITE_ONLY (1U << 6)
#define IOMAP_UNSHARE (1U << 7)

struct iomap {
	/* Device byte address of the extent's first byte, or IOMAP_NULL_ADDR. */
	u64 address;
	/* File offset of the first byte. */
	loff_t offset;
	/* 0: the record holds no extent. */
	u64 length;
	u16 type;
	u16 flags;
	struct block_device *bdev;
	struct dax_device *dax_dev;
	/* The bytes of an IOMAP_INLINE extent. */
	void *inline_data;
	/* The file system's own. */
	void *priv;
	const struct iomap_folio_hooks *folio_hooks;
	/* Lets the file system check later that the mapping still holds. */
	u64 validity_cookie;
};

/* The sector that holds byte pos of the extent. */
static inline u64 iomap_sector(const struct iomap *iomap, loff_t pos)
{
	return (iomap->address + (u64)(pos - iomap->offset)) >> 9;
}

struct iomap_ops {
	/*
	 * Fills the extent covering pos (offset <= pos < offset + length) and,
	 * for copy-on-write, where current data must be read from (srcmap; its
	 * type stays IOMAP_HOLE when there is no separate source).
	 */
	int (*iomap_begin)(struct inode *inode, loff_t pos, loff_t length, unsigned int flags, struct iomap *iomap,
			   struct iomap *srcmap);
	/* Optional: after each extent, with the bytes the action processed. */
	int (*iomap_end)(struct inode *inode, loff_t pos, loff_t length, ssize_t written, unsigned int flags,
			 struct iomap *iomap);
};

/*
 * One walk, on the caller's stack. Zero it, set inode, pos, len, flags
 * (and priv), then: while (iomap_cursor_next(&c, ops) > 0) c.processed = action(&c);
 */
struct iomap_cursor {
	struct inode *inode;
	/* Start of what is left, and how much. */
	loff_t pos;
	u64 len;
	/* The last action's result: bytes consumed, 0, or a negative error. */
	s64 processed;
	unsigned int flags;
	struct iomap iomap;
	struct iomap srcmap;
	void *priv;
	/* The mapper filled the records: a step is under way (even over an empty extent). */
	bool mapped;
};

/* 1 when a new extent is ready, 0 when the walk is over, or a negative error. */
int iomap_cursor_next(struct iomap_cursor *cur, const struct iomap_ops *ops);

/* Bytes of the current step: the extent (and source) from pos, at most what is left. */
static inline u64 iomap_cursor_length(const struct iomap_cursor *cur)
{
	u64 end = (u64)cur->iomap.offset + cur->iomap.length;

	if (cur->srcmap.type != IOMAP_HOLE) {
		u64 src_end = (u64)cur->srcmap.offset + cur->srcmap.length;
		if (src_end < end)
			end = src_end;
	}
	u64 step = end - (u64)cur->pos;
	return step < cur->len ? step : cur->len;
}

/* Where the current data is read from: the source extent when there is one. */
static inline const struct iomap *iomap_cursor_srcmap(const struct iomap_cursor *cur)
{
	return cur->srcmap.type != IOMAP_HOLE ? &cur->srcmap : &cur->iomap;
}

struct kiocb;
struct iov_iter;
struct folio;
struct readahead_control;
struct writeback_control;
struct vm_fault;

/* ---- Buffered I/O through the page cache (fs/iomap/buffered-io.cpp) ---- */

/*
 * Which blocks of a folio holding several are up to date and dirty, and
 * how many of its bytes are in reads and write-back still out. Hangs off
 * the folio's private word; a folio of one block has none.
 */
struct iomap_block_state {
	spinlock_t state_lock;
	atomic_t read_bytes_pending;
	atomic_t write_bytes_pending;
	/* Bit b: block b up to date; bit n + b: block b dirty (n blocks per folio). */
	u32 bitmap[];
};

/* A file system's say in how a buffered write gets and hands back its folios. */
struct iomap_folio_hooks {
	/* A locked folio or an error pointer; in place of iomap_get_folio. */
	struct folio *(*get_folio)(struct iomap_cursor *cur, loff_t pos, unsigned int len);
	/* In place of unlocking and putting the folio after a write step. */
	void (*put_folio)(struct inode *inode, loff_t pos, unsigned int copied, struct folio *folio);
	/* False: the extent changed while the folio was being locked. */
	bool (*extent_still_valid)(struct inode *inode, const struct iomap *iomap);
};

/* The folio's block state, or null. */
struct iomap_block_state *iomap_block_state_of(const struct folio *folio);
/* The existing state, or a new one when the folio holds several blocks (IOMAP_NOWAIT: may fail). */
struct iomap_block_state *iomap_block_state_get(struct inode *inode, struct folio *folio, unsigned int flags);
void iomap_block_state_free(struct folio *folio);
void iomap_mark_range_uptodate(struct folio *folio, size_t off, size_t len);
void iomap_mark_range_dirty(struct folio *folio, size_t off, size_t len);
void iomap_mark_range_clean(struct folio *folio, size_t off, size_t len);
/* Whether block b of the folio is up to date / dirty by its state. */
bool iomap_block_uptodate(const struct folio *folio, unsigned int b);
bool iomap_block_dirty(const struct folio *folio, unsigned int b);

/* The address-space operations of extent-mapped files. */
bool iomap_dirty_folio(struct address_space *mapping, struct folio *folio);
bool iomap_is_partially_uptodate(struct folio *folio, size_t from, size_t count);
bool iomap_release_folio(struct folio *folio, gfp_t gfp);
void iomap_invalidate_folio(struct folio *folio, size_t offset, size_t len);
int iomap_read_folio(struct folio *folio, const struct iomap_ops *ops);
void iomap_readahead(struct readahead_control *rac, const struct iomap_ops *ops);
/* Reads len bytes at off of the locked folio from the extent's block at block_start, and waits. */
int iomap_read_folio_range_sync(loff_t block_start, struct folio *folio, size_t off, size_t len,
				const struct iomap *iomap);

/* Zeroes [s1, e1) and [s2, e2) of the folio (an empty or inverted pair is skipped). */
void folio_zero_ranges(struct folio *folio, size_t s1, size_t e1, size_t s2, size_t e2);
static inline void folio_zero_two_ranges(struct folio *folio, size_t s1, size_t e1, size_t s2, size_t e2)
{
	folio_zero_ranges(folio, s1, e1, s2, e2);
}

/* The locked folio a write step at pos fills, or an error pointer. */
struct folio *iomap_get_folio(struct iomap_cursor *cur, loff_t pos, size_t len);
/* Locks and prepares the folio a write at pos fills: 0 (*foliop null when the extent went stale) or an error. */
int iomap_write_prepare(struct iomap_cursor *cur, loff_t pos, size_t len, struct folio **foliop);
/* Takes copied of len bytes at pos into the folio and hands it back: the bytes accepted. */
size_t iomap_write_commit(struct iomap_cursor *cur, loff_t pos, size_t len, size_t copied, struct folio *folio);
/* Writes through the page cache extent by extent: bytes written (the position moves on), or the first error. */
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops);
/* Gives back the reservations of a delayed-allocation extent that a short write left without dirty data. */
typedef int (*iomap_punch_t)(struct inode *inode, loff_t offset, loff_t length);
int iomap_file_buffered_write_punch_delalloc(struct inode *inode, struct iomap *iomap, loff_t pos, loff_t length,
					     ssize_t written, iomap_punch_t punch);
int iomap_file_unshare(struct inode *inode, loff_t pos, loff_t len, const struct iomap_ops *ops);
int iomap_zero_range(struct inode *inode, loff_t pos, loff_t len, bool *did_zero, const struct iomap_ops *ops);
int iomap_truncate_page(struct inode *inode, loff_t pos, bool *did_zero, const struct iomap_ops *ops);
/* A write fault on a mapped page: FR_LOCKED with the folio locked, or the fault code of the failure. */
unsigned int iomap_page_mkwrite(struct vm_fault *vmf, const struct iomap_ops *ops);

/* ---- Write-back through I/O ends (fs/iomap/ioend.cpp) ---- */

/*
 * Blocks of one kind that follow each other in the file and on the
 * device, written by a chain of bios; it sits in front of its first bio,
 * the front padding of the I/O-end bio set.
 */
struct iomap_ioend {
	struct list_head link;
	/* The extent type and flags of all its blocks. */
	u16 type;
	u16 flags;
	/* Folios that added blocks to it. */
	u32 folios;
	struct inode *inode;
	u32 size;
	loff_t offset;
	u64 sector;
	/* The bio being filled, the last of the chain. */
	struct bio *bio;
	struct bio first_bio;
};
static_assert(offsetof(struct iomap_ioend, first_bio) == 48);

struct iomap_writeback_ctx;
struct iomap_writeback_hooks {
	/* Leaves in the context an extent covering offset (the previous one when still valid). */
	int (*map_block)(struct iomap_writeback_ctx *ctx, struct inode *inode, loff_t offset);
	/* Optional: just before submission; may change the status. */
	int (*prepare_submit)(struct iomap_ioend *ioend, int status);
	/* Optional: mapping failed at offset, part way through the folio. */
	void (*discard_range)(struct folio *folio, loff_t offset);
};

/* A file system's state for one iomap_writepages call. */
struct iomap_writeback_ctx {
	struct iomap iomap;
	struct iomap_ioend *ioend;
	const struct iomap_writeback_hooks *hooks;
};

int iomap_writepages(struct address_space *mapping, struct writeback_control *wbc, struct iomap_writeback_ctx *ctx,
		     const struct iomap_writeback_hooks *hooks);
/* Finishes the I/O end and every I/O end linked behind it. */
void iomap_finish_ioends(struct iomap_ioend *ioend, int error);
/* Moves the I/O ends at the head of more that continue ioend onto its own list. */
void iomap_ioend_try_merge(struct iomap_ioend *ioend, struct list_head *more);
/* Sorts a list of I/O ends by file offset, equal offsets keeping their order. */
void iomap_sort_ioends(struct list_head *ioends);
/* The bio set I/O ends come from (the fs start-up level creates it). */
extern struct bio_set iomap_ioend_bioset;
int iomap_ioend_bioset_init(void);

/* ---- Direct I/O (fs/iomap/direct-io.cpp) ---- */

/* Request flags of __iomap_dio_rw. */
/* Complete synchronously even for an asynchronous kiocb. */
#define IOMAP_DIO_FORCE_WAIT (1U << 0)
/* A write may only overwrite what the file holds: -EAGAIN otherwise. */
#define IOMAP_DIO_OVERWRITE_ONLY (1U << 1)
/* A page fault after some progress returns the progress. */
#define IOMAP_DIO_PARTIAL (1U << 2)

/* Flags of a request (iomap_dio.flags), seen by the end_io hook. */
#define IOMAP_DIO_UNWRITTEN (1U << 0)
#define IOMAP_DIO_COW (1U << 1)
#define IOMAP_DIO_CALLER_COMP (1U << 26)
#define IOMAP_DIO_INLINE_COMP (1U << 27)
#define IOMAP_DIO_WRITE_THROUGH (1U << 28)
#define IOMAP_DIO_NEED_SYNC (1U << 29)
#define IOMAP_DIO_WRITE (1U << 30)
#define IOMAP_DIO_DIRTY (1U << 31)

struct iomap_dio_hooks {
	/* Once, at completion: 0 or an error that becomes the result. */
	int (*end_io)(struct kiocb *iocb, ssize_t size, int error, unsigned int flags);
	/* Submits a bio in place of the block layer. */
	void (*submit_io)(const struct iomap_cursor *cur, struct bio *bio, loff_t file_offset);
	/* Where bios come from (else fs_bio_set). */
	struct bio_set *bio_set;
};

struct task_struct;
/* One direct request. */
struct iomap_dio {
	struct kiocb *iocb;
	const struct iomap_dio_hooks *hooks;
	loff_t i_size;
	loff_t size;
	/* The submitter's and one per bio in flight. */
	atomic_t ref;
	unsigned int flags;
	/* The first error; set once. */
	int error;
	size_t done_before;
	bool wait_for_completion;
	union {
		struct {
			struct iov_iter *iter;
			/* Cleared by the last completion of a waited-for request. */
			struct task_struct *waiter;
		} submit;
		struct {
			struct work_struct work;
		} aio;
	};
};

/* The request record, null (nothing to do) or an error pointer (-EIOCBQUEUED: it completes later). */
struct iomap_dio *__iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
				 const struct iomap_dio_hooks *hooks, unsigned int dio_flags, void *priv,
				 size_t done_before);
/* Bytes transferred or an error; frees the record. */
ssize_t iomap_dio_complete(struct iomap_dio *dio);
ssize_t iomap_dio_rw(struct kiocb *iocb, struct iov_iter *iter, const struct iomap_ops *ops,
		     const struct iomap_dio_hooks *hooks, unsigned int dio_flags, void *priv, size_t done_before);
/* The completion of a request's bios, for file systems that submit them themselves. */
void iomap_dio_bio_end_io(struct bio *bio);

/* Layout queries. */
u64 iomap_bmap(struct address_space *mapping, u64 block, const struct iomap_ops *ops);
int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
		 const struct iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
/* Builds the swap area's extents from the file's: their number, or a negative error. */
int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span,
			    const struct iomap_ops *ops);
