/*
 * Open files and the records around them (fs/). Only what the library's
 * formatters read so far; the file layer grows the record in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/path.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/atomic.h>
#include <zelvo/xarray.h>

struct inode;
struct cred;
struct file_operations;

struct folio;
struct page;
struct file;
struct address_space;
struct writeback_control;

/*
 * What a mapping's owner provides to the page cache. A write of one page
 * returns 0x80000 (AOP_WRITEPAGE_ACTIVATE) when the page is to stay active
 * and is still locked; any other result means the page was unlocked.
 */
struct address_space_operations {
	int (*writepage)(struct page *page, struct writeback_control *wbc);
	int (*read_folio)(struct file *file, struct folio *folio);
	/* Drops the folio's private data; false while it is busy. */
	bool (*release_folio)(struct folio *folio, gfp_t gfp);
	/* Moves a folio of the mapping: 0, -EAGAIN or another failure. */
	int (*migrate_folio)(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
	/* Undoes the file system's preparation of a swap file at swap-off. */
	void (*swap_deactivate)(struct file *file);
};
#define AOP_WRITEPAGE_ACTIVATE 0x80000

/* Open-file mode: pages read through the file are not expected to be reused. */
#define FMODE_READ ((fmode_t)0x1)
#define FMODE_WRITE ((fmode_t)0x2)
#define FMODE_NOREUSE ((fmode_t)0x800000)

/* Mapping flag bits. */
/* The mapping's area tree is locked by mm_lock_all_mappings. */
#define AS_MM_ALL_LOCKS 2
/* The mapping's pages are never reclaimed. */
#define AS_UNEVICTABLE 3

/*
 * The pages and memory areas of one file. The page cache grows it; the
 * memory-area code keeps the tree of areas that map the file here.
 */
struct address_space {
	struct inode *host;
	/* Areas mapping the file, by page offset (an interval tree). */
	struct rb_root_cached i_mmap;
	/* Shared areas that may be written. */
	atomic_t i_mmap_writable;
	struct rw_semaphore i_mmap_rwsem;
	unsigned long flags;
	const struct address_space_operations *a_ops;
	/* Set when dirty pages of the mapping are written back through a backing device. */
	bool can_writeback;
	/* The cached folios by page offset; one slot per folio, one per page in the swap cache. */
	struct xarray i_pages;
};

void address_space_init_once(struct address_space *mapping);

struct file {
	struct path f_path;
	struct inode *f_inode;
	/* Where the file's pages and areas are kept. */
	struct address_space *f_mapping;
	/* References; the file layer releases the file at zero. */
	atomic_long_t f_count;
	const struct file_operations *f_op;
	unsigned int f_flags;
	fmode_t f_mode;
	loff_t f_pos;
	/* The credentials of the opener, for checks made later on its behalf. */
	const struct cred *f_cred;
	/* The handler's own state (a /proc file's sequence record). */
	void *private_data;
};

/* File references (memory areas hold one each). */
static inline struct file *get_file(struct file *f)
{
	atomic_long_inc(&f->f_count);
	return f;
}
void fput(struct file *f);

/* Copies count bytes at most from from + *ppos (of available) and advances *ppos. */
ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos, const void *from,
				size_t available);

/* Writes back the byte range [start, end] of a file, data only when asked: 0 or an error (fs/sync.cpp). */
int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync);
/* Space operations on a file (fs/open.cpp): 0 or an error. */
#define FALLOC_FL_KEEP_SIZE 0x01
#define FALLOC_FL_PUNCH_HOLE 0x02
int vfs_fallocate(struct file *file, int mode, loff_t offset, loff_t len);
/* Access-pattern advice on a byte range (mm/fadvise.cpp): 0 or an error. */
#define POSIX_FADV_WILLNEED 3
int vfs_fadvise(struct file *file, loff_t offset, loff_t len, int advice);

/* Writes back what can be written before a forced transition (fs/sync.cpp). */
void emergency_sync(void);
