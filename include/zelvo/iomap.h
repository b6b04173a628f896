/*
 * Extent mapping: a file system describes its layout one extent at a time
 * through iomap_ops, and shared code walks a byte range of a file extent
 * by extent with iomap_cursor_next, applying an action to each extent.
 * The layout queries (bmap, fiemap, seek, swap-file activation) are such
 * walks with IOMAP_REPORT, so the mapper changes nothing.
 */
#pragma once

#include <zelvo/types.h>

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
/* Writes through the page cache extent by extent: bytes written (the position moves on), or the first error. */
ssize_t iomap_file_buffered_write(struct kiocb *iocb, struct iov_iter *from, const struct iomap_ops *ops);

/* Layout queries. */
u64 iomap_bmap(struct address_space *mapping, u64 block, const struct iomap_ops *ops);
int iomap_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
		 const struct iomap_ops *ops);
loff_t iomap_seek_hole(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
loff_t iomap_seek_data(struct inode *inode, loff_t pos, const struct iomap_ops *ops);
/* Builds the swap area's extents from the file's: their number, or a negative error. */
int iomap_swapfile_activate(struct swap_info_struct *sis, struct file *swap_file, u64 *span,
			    const struct iomap_ops *ops);
