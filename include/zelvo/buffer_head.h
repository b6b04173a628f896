/*
 * Buffer heads (fs/buffer.cpp): block-sized pieces of a folio tied to
 * blocks of a block device. A folio's buffers form a ring in increasing
 * byte offset, reached from the folio's private word while its private
 * flag is set; the ring holds one folio reference. The block-device cache
 * finds them by (device, block, size), buffer I/O moves their data, and
 * dirty buffers reach write-back through their folio and inode.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/list.h>
#include <zelvo/mm.h>

struct block_device;
struct address_space;
struct inode;
struct file;
struct writeback_control;

/* Bits of b_state. */
enum buffer_state_bits {
	BUFFER_UPTODATE = 0,
	BUFFER_DIRTY = 1,
	BUFFER_LOCKED = 2,
	BUFFER_REQUESTED = 3,
	BUFFER_MAPPED = 4,
	BUFFER_NEW = 5,
	BUFFER_ASYNC_READ = 6,
	BUFFER_ASYNC_WRITE = 7,
	BUFFER_DELAYED = 8,
	BUFFER_BOUNDARY = 9,
	BUFFER_WRITE_EIO = 10,
	BUFFER_UNWRITTEN = 11,
	BUFFER_QUIET = 12,
	BUFFER_META = 13,
	BUFFER_PRIO = 14,
	BUFFER_DEFER_COMPLETION = 15,
};
/* What invalidation discards besides the dirty bit: requested, mapped, new, delayed, unwritten. */
#define BUFFER_DISCARD_MASK 0x938u

struct buffer_head;
typedef void(buffer_io_done_t)(struct buffer_head *bh, int success);

struct buffer_head {
	u32 b_state;
	struct buffer_head *b_folio_next;
	struct folio *b_host_folio;
	/* In units of b_size; all ones until mapped. */
	u64 b_blocknr;
	u32 b_size;
	char *b_addr;
	struct block_device *b_blockdev;
	buffer_io_done_t *b_io_done;
	void *b_io_cookie;
	/* On the private list of b_assoc_mapping; empty when not associated. */
	struct list_head b_assoc_link;
	struct address_space *b_assoc_mapping;
	atomic_t b_users;
};

static inline bool buffer_test(const struct buffer_head *bh, unsigned int bit)
{
	return (__atomic_load_n(&bh->b_state, __ATOMIC_RELAXED) >> bit) & 1;
}
static inline void buffer_set(struct buffer_head *bh, unsigned int bit)
{
	__atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_RELAXED);
}
static inline void buffer_clear(struct buffer_head *bh, unsigned int bit)
{
	__atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_RELAXED);
}
/* Whether the bit was set before. */
static inline bool buffer_test_set(struct buffer_head *bh, unsigned int bit)
{
	return __atomic_fetch_or(&bh->b_state, 1u << bit, __ATOMIC_ACQ_REL) & (1u << bit);
}
static inline bool buffer_test_clear(struct buffer_head *bh, unsigned int bit)
{
	return __atomic_fetch_and(&bh->b_state, ~(1u << bit), __ATOMIC_ACQ_REL) & (1u << bit);
}
static inline bool buffer_uptodate(const struct buffer_head *bh) { return buffer_test(bh, BUFFER_UPTODATE); }
static inline bool buffer_dirty(const struct buffer_head *bh) { return buffer_test(bh, BUFFER_DIRTY); }
static inline bool buffer_locked(const struct buffer_head *bh) { return buffer_test(bh, BUFFER_LOCKED); }
static inline bool buffer_mapped(const struct buffer_head *bh) { return buffer_test(bh, BUFFER_MAPPED); }

static inline struct buffer_head *folio_first_buffer(const struct folio *folio)
{
	return page_flag_test(&folio->page, PG_private) ? (struct buffer_head *)folio->page.private_ : nullptr;
}
static inline void buffer_get(struct buffer_head *bh) { atomic_inc(&bh->b_users); }
static inline void buffer_put(struct buffer_head *bh) { atomic_dec(&bh->b_users); }

/* The buffer lock (BUFFER_LOCKED), a sleeping bit lock. */
static inline bool buffer_trylock(struct buffer_head *bh)
{
	return !(__atomic_fetch_or(&bh->b_state, 1u << BUFFER_LOCKED, __ATOMIC_ACQUIRE) & (1u << BUFFER_LOCKED));
}
/* Sleeps (uninterruptibly, as I/O wait) until the lock bit is taken. */
void __lock_buffer(struct buffer_head *bh);
static inline void buffer_lock(struct buffer_head *bh)
{
	if (!buffer_trylock(bh))
		__lock_buffer(bh);
}
void unlock_buffer(struct buffer_head *bh);
/* Sleeps until the lock bit is clear. */
void __wait_on_buffer(struct buffer_head *bh);
static inline void buffer_wait_unlocked(struct buffer_head *bh)
{
	if (buffer_locked(bh))
		__wait_on_buffer(bh);
}

/* Records and rings. */
struct buffer_head *alloc_buffer_head(gfp_t gfp);
void free_buffer_head(struct buffer_head *bh);
/* An unattached chain over the folio, offset 0 first; null (nothing kept) when an allocation fails. */
struct buffer_head *folio_alloc_buffers(struct folio *folio, unsigned long size, bool retry);
struct buffer_head *alloc_page_buffers(struct page *page, unsigned long size, bool retry);
void folio_set_bh(struct buffer_head *bh, struct folio *folio, unsigned long offset);
/* Attaches a ring of blocksize buffers carrying state (and the folio's up-to-date and dirty state). */
struct buffer_head *folio_create_empty_buffers(struct folio *folio, unsigned long blocksize, u32 state);
void create_empty_buffers(struct page *page, unsigned long blocksize, u32 state);
void touch_buffer(struct buffer_head *bh);
/* Releases the locked folio's ring when no buffer is held, dirty or locked. */
bool try_to_free_buffers(struct folio *folio);
/* Buffer heads allocated and not freed, and counted calls since the limit was last compared. */
struct buffer_head_tally {
	s32 live;
	s32 calls_since_recount;
};
extern struct buffer_head_tally buffer_head_tally;
/* Set at start-up: a tenth of the pages for buffers, in records. */
extern u32 buffer_head_limit;
/* 1 when more buffer heads were live than the limit at the last recount: reclaim releases them early. */
extern int too_many_buffer_heads;
/* Start-up, from the init thread before the initcalls: the record cache, the limit, the dead-CPU state. */
void buffer_init(void);

/* The block-device cache. */
struct buffer_head *__find_get_block(struct block_device *bdev, u64 block, unsigned int size);
struct buffer_head *__getblk_gfp(struct block_device *bdev, u64 block, unsigned int size, gfp_t gfp);
/* An up-to-date buffer with a user reference, or null (bad size, past the end, read error). */
struct buffer_head *__bread_gfp(struct block_device *bdev, u64 block, unsigned int size, gfp_t gfp);
void __breadahead(struct block_device *bdev, u64 block, unsigned int size);
void __brelse(struct buffer_head *bh);
static inline void brelse(struct buffer_head *bh)
{
	if (bh)
		__brelse(bh);
}
void __bforget(struct buffer_head *bh);
/* Empties every processor's recently-used buffers. */
void invalidate_bh_lrus(void);
/* Cleans device-cache buffers over freshly allocated blocks block .. block + len - 1. */
void clean_bdev_aliases(struct block_device *bdev, u64 block, u64 len);

/* Buffer I/O: request flags are the bio's operation and flag word. */
void submit_bh(u32 opf, struct buffer_head *bh);
void submit_bh_for_writeback(u32 opf, struct buffer_head *bh, struct writeback_control *wbc);
int __bh_read(struct buffer_head *bh, u32 opf, bool wait);
void __bh_read_batch(int nr, struct buffer_head *bhs[], u32 opf, bool force_lock);
/* 1 when up to date (not locked); 0 with the buffer locked otherwise. */
int bh_uptodate_or_lock(struct buffer_head *bh);
static inline int buffer_read_wait(struct buffer_head *bh, u32 opf)
{
	if (!bh_uptodate_or_lock(bh))
		return __bh_read(bh, opf, true);
	return 1;
}
void end_buffer_read_sync(struct buffer_head *bh, int success);
void end_buffer_write_sync(struct buffer_head *bh, int success);
void buffer_async_read_io_done(struct buffer_head *bh, int success);
void end_buffer_async_write(struct buffer_head *bh, int success);
void mark_buffer_async_write(struct buffer_head *bh);
void write_dirty_buffer(struct buffer_head *bh, u32 opf);
int __sync_dirty_buffer(struct buffer_head *bh, u32 opf);
int sync_dirty_buffer(struct buffer_head *bh);
void mark_buffer_write_io_error(struct buffer_head *bh);

/* Dirty and associated buffers. */
void mark_buffer_dirty(struct buffer_head *bh);
bool block_dirty_folio(struct address_space *mapping, struct folio *folio);
void mark_buffer_dirty_inode(struct buffer_head *bh, struct inode *inode);
int sync_mapping_buffers(struct address_space *mapping);
void invalidate_inode_buffers(struct inode *inode);
/*
 * The part of an fsync after the data range is written: the inode's
 * associated buffers, its metadata when it is dirty (for datasync only when
 * data-sync dirty), then the file's write-back error; the first error wins.
 */
int fsync_inode_buffers_and_metadata(struct file *file, int datasync);
int generic_buffers_fsync_noflush(struct file *file, loff_t start, loff_t end, int datasync);
int generic_buffers_fsync(struct file *file, loff_t start, loff_t end, int datasync);

/*
 * A file system's block mapping: fill bh for file block `block` (b_size
 * holds the bytes wanted). A mapped block sets BUFFER_MAPPED, b_blockdev
 * and b_blocknr and may set NEW, BOUNDARY, DELAYED, UNWRITTEN or UPTODATE
 * and change b_size to what it mapped; a hole leaves MAPPED clear. With
 * create set a hole gets a block. 0 or a negative error.
 */
typedef int(map_block_fn)(struct inode *inode, u64 block, struct buffer_head *bh, int create);

struct page;
struct iomap;
struct vm_area_struct;
struct vm_fault;

/* Block-mapped folios. */
/* Reads the locked folio through its buffers; the last read's end unlocks it. 0. */
int block_read_full_folio(struct folio *folio, map_block_fn *map);
int __block_write_full_folio(struct inode *inode, struct folio *folio, map_block_fn *map,
			     struct writeback_control *wbc, buffer_io_done_t *done);
/* Writes out the locked dirty page (zeroing past the end of file): 0 or the mapping's error. */
int block_write_full_page(struct page *page, map_block_fn *map, struct writeback_control *wbc);
void block_invalidate_folio(struct folio *folio, size_t offset, size_t length);
bool block_is_partially_uptodate(struct folio *folio, size_t from, size_t count);
void buffer_report_dirty_writeback(struct folio *folio, bool *dirty, bool *writeback);
/* The device block behind a file block; 0 for a hole. */
u64 generic_block_bmap(struct address_space *mapping, u64 block, map_block_fn *map);
/* Bio flags of a write-out: sync for integrity, background for periodic and background requests. */
u32 writeback_write_flags(const struct writeback_control *wbc);

/* Block-mapped buffered writes. */
void folio_zero_ranges(struct folio *folio, size_t s1, size_t e1, size_t s2, size_t e2);
/* Maps, reads or zeroes the buffers under [pos, pos + len) of the locked folio, by map or else by iomap. */
int block_write_begin_range(struct folio *folio, loff_t pos, unsigned int len, map_block_fn *map,
			    const struct iomap *iomap);
int __block_write_begin(struct page *page, loff_t pos, unsigned int len, map_block_fn *map);
int block_write_begin(struct address_space *mapping, loff_t pos, unsigned int len, struct page **pagep,
		      map_block_fn *map);
int block_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		    unsigned int copied, struct page *page, void *fsdata);
int generic_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		      unsigned int copied, struct page *page, void *fsdata);
void block_commit_write(struct page *page, unsigned int from, unsigned int to);
void folio_zero_new_buffers(struct folio *folio, size_t from, size_t to);
/* write_begin for file systems without holes: zero-fills from *zeroed up to pos first. */
int cont_write_begin(struct file *file, struct address_space *mapping, loff_t pos, unsigned int len,
		     struct page **pagep, void **fsdata, map_block_fn *map, loff_t *zeroed);
int generic_cont_expand_simple(struct inode *inode, loff_t size);
/* 0 with the folio locked and dirty, -EFAULT when it was truncated, or the mapping's error. */
int block_page_mkwrite(struct vm_area_struct *area, struct vm_fault *vmf, map_block_fn *map);
int block_truncate_page(struct address_space *mapping, loff_t from, map_block_fn *map);
