/*
 * The page cache of a mapping (mm/filemap.cpp, mm/truncate.cpp,
 * mm/folio-compat.cpp) as its users see it: insertion, lookup and removal
 * of folios in the index, the folio lock and the bit waits of the shared
 * folio wait table, the lookups over ranges, and the page-based names of
 * the folio operations.
 */
#pragma once

#include <zelvo/fs.h>
#include <zelvo/rmap.h>
#include <zelvo/pgtable.h>
#include <zelvo/wait.h>
#include <zelvo/folio_batch.h>
#include <zelvo/swap.h>
#include <zelvo/mm_types.h>
#include <zelvo/writeback.h>

struct vm_fault;
struct mm_struct;

static inline gfp_t mapping_gfp_mask(const struct address_space *mapping) { return mapping->gfp_mask; }
static inline void mapping_set_gfp_mask(struct address_space *m, gfp_t mask) { m->gfp_mask = mask; }
static inline bool mapping_exiting(const struct address_space *mapping)
{
	return mapping->flags & (1UL << AS_EXITING);
}
static inline bool mapping_release_always(const struct address_space *mapping)
{
	return mapping->flags & (1UL << AS_RELEASE_ALWAYS);
}
static inline bool mapping_use_writeback_tags(const struct address_space *mapping)
{
	return !(mapping->flags & (1UL << AS_NO_WRITEBACK_TAGS));
}
/* Whether the mapping's backing device writes its dirty pages back at all. */
bool mapping_can_writeback(struct address_space *mapping);
/*
 * Whether the mapping is a tmpfs file's: its slots hold swap entries, not
 * shadows, so the shadow-node hook stays off and truncation leaves them.
 */
extern const struct address_space_operations shmem_aops;
static inline bool shmem_mapping(const struct address_space *mapping) { return mapping->a_ops == &shmem_aops; }
/*
 * A walk that changes an ordinary file mapping's index keeps nodes of only
 * shadows on the shadow-node list, where the shrinker finds them.
 */
static inline void mapping_set_update(struct xa_state *xas, struct address_space *mapping)
{
	if (shmem_mapping(mapping))
		return;
	xas_set_update(xas, workingset_node_update);
	xas_set_lru(xas, &shadow_nodes);
}

/* Marks of the index slots, set and cleared by write-back. */
#define PAGECACHE_TAG_DIRTY XA_MARK_0
#define PAGECACHE_TAG_WRITEBACK XA_MARK_1
#define PAGECACHE_TAG_TOWRITE XA_MARK_2

/* ---- The index ----------------------------------------------------------- */

/* Lookup flags of __filemap_get_folio. */
#define FGP_ACCESSED 0x01U
#define FGP_LOCK 0x02U
#define FGP_CREAT 0x04U
#define FGP_WRITE 0x08U
#define FGP_NOFS 0x10U
#define FGP_NOWAIT 0x20U
#define FGP_FOR_MMAP 0x40U
#define FGP_STABLE 0x80U
#define FGP_WRITEBEGIN (FGP_LOCK | FGP_WRITE | FGP_CREAT | FGP_STABLE)
static_assert(FGP_WRITEBEGIN == 0x8e);

/*
 * Inserts a new folio (unlocked, without a mapping) at index: 0 with the
 * folio locked and in the cache holding the index's references, or
 * -EEXIST / -ENOMEM / a charge error with the folio as it came.
 */
[[nodiscard]] int filemap_add_folio(struct address_space *mapping, struct folio *folio, unsigned long index,
				    gfp_t gfp);
/* The entry at index: a folio with a reference, a value entry, or null. Lock-free. */
void *filemap_lookup_entry(struct address_space *mapping, unsigned long index);
/* A referenced folio as the FGP_ flags ask, or an error pointer (-ENOENT, -EAGAIN, -ENOMEM, ...). */
struct folio *__filemap_get_folio(struct address_space *mapping, unsigned long index, unsigned int fgp_flags,
				  gfp_t gfp);
/* The folio at index with a reference, or an error pointer; nothing is created. */
static inline struct folio *filemap_get_folio(struct address_space *mapping, unsigned long index)
{
	return __filemap_get_folio(mapping, index, 0, 0);
}
/* Removes a locked folio, storing shadow (or nothing) in its slot; the index lock is held. */
void __filemap_delete_folio(struct folio *folio, void *shadow);
/* Removes one locked folio and drops the index's references. */
void filemap_delete_folio(struct folio *folio);
/* Removes a batch of locked folios of one mapping, in offset order, in one pass. */
void filemap_delete_folio_batch(struct address_space *mapping, struct folio_batch *fbatch);
/* After removal: the free_folio operation, then the index's references go. */
void filemap_free_deleted_folio(struct address_space *mapping, struct folio *folio);
/* Puts the locked new folio (no mapping) in the locked old one's slot. */
void replace_page_cache_folio(struct folio *old, struct folio *new_folio);
/* Shared holders read folios in; a hole punch holds it exclusive. */
static inline void filemap_invalidate_lock_shared(struct address_space *mapping)
{
	down_read(&mapping->invalidate_lock);
}
static inline int filemap_invalidate_trylock_shared(struct address_space *mapping)
{
	return down_read_trylock(&mapping->invalidate_lock);
}
static inline void filemap_invalidate_unlock_shared(struct address_space *mapping)
{
	up_read(&mapping->invalidate_lock);
}
/* Takes the exclusive invalidate locks of two mappings (either may be null) in address order. */
void filemap_invalidate_lock_two(struct address_space *mapping1, struct address_space *mapping2);
void filemap_invalidate_unlock_two(struct address_space *mapping1, struct address_space *mapping2);

/* ---- The folio lock and bit waits ---------------------------------------- */

/*
 * Flags of a folio wait entry beside WQ_EXCLUSIVE, WQ_WOKEN and
 * WQ_BOOKMARK. On a folio wait head 0x08 asks the waker to take the bit on
 * the waiter's behalf (hand-off); 0x10 says the bit was taken for it.
 */
#define WQ_CUSTOM 0x08
#define WQ_DONE 0x10

/* One task waiting on one bit of one folio, on its stack. */
struct folio_wait_entry {
	struct folio *folio;
	int bit_nr;
	struct wait_queue_entry wait;
};

/* What a wake-up of a folio's bit passes to the wake function of each entry. */
struct folio_wait_key {
	struct folio *folio;
	int bit_nr;
	/* Set when an entry of the folio was met. */
	int page_match;
};

/* Times a lock waiter may lose the lock after a wake-up before it is handed over (vm.page_lock_unfairness). */
extern int sysctl_page_lock_unfairness;
/* The wait table's head of a folio. */
struct wait_queue_head *folio_waitqueue(const struct folio *folio);
/* The wake function of folio wait entries (for callers that build their own). */
int folio_wake_function(struct wait_queue_entry *wait, unsigned int mode, int sync, void *key);

/* Clears private_2, wakes its waiters and drops the private I/O's reference. */
void folio_end_private_2(struct folio *folio);
void folio_wait_private_2(struct folio *folio);
int folio_wait_private_2_killable(struct folio *folio);
/* Sleeps until the bit is clear; the killable form ends with -EINTR on a fatal signal. */
void folio_wait_bit(struct folio *folio, int bit_nr);
int folio_wait_bit_killable(struct folio *folio, int bit_nr);
/* Drops the caller's reference once queued, then sleeps until the folio is unlocked: 0 or -EINTR. */
int folio_put_wait_locked(struct folio *folio, unsigned int state);
/* Queues a caller-built entry at the tail of the folio's head and sets waiters. */
void folio_add_wait_queue(struct folio *folio, struct wait_queue_entry *wait);
/*
 * Takes the lock at once or leaves the caller's entry queued for bit 0:
 * 0 (locked, entry unqueued) or -EIOCBQUEUED; the entry's wake function
 * continues the request.
 */
int folio_lock_or_queue(struct folio *folio, struct folio_wait_entry *wait);
/* The fault path's lock: 0 locked, or FR_RETRY with the address-space lock released as the flags ask. */
unsigned int folio_lock_or_fault_retry(struct folio *folio, struct vm_fault *vmf);
/* Sleeps until the folio behind a migration entry is unlocked; releases the page-table lock. */
void migration_entry_wait_unlock(swp_entry_t entry, spinlock_t *ptl);
/* The wait table, then the page-cache settings; before the initcalls. */
void pagecache_init_boot(void);

/* ---- Range lookups ------------------------------------------------------- */

/* Every folio (referenced) and value entry from *start to end, with their offsets. */
unsigned int filemap_get_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
				 struct folio_batch *fbatch, unsigned long *indices);
/* The same, keeping only folios wholly inside, locked here, still cached and not under write-back. */
unsigned int filemap_get_locked_entries(struct address_space *mapping, unsigned long *start, unsigned long end,
					struct folio_batch *fbatch, unsigned long *indices);
unsigned int filemap_get_folios(struct address_space *mapping, unsigned long *start, unsigned long end,
				struct folio_batch *fbatch);
unsigned int filemap_get_folios_tag(struct address_space *mapping, unsigned long *start, unsigned long end,
				    xa_mark_t tag, struct folio_batch *fbatch);
/* A run of folios without a hole from *start. */
unsigned int filemap_get_folios_contig(struct address_space *mapping, unsigned long *start, unsigned long end,
				       struct folio_batch *fbatch);
/* The first hole (or value entry) at or after index within max_scan slots, or before it. */
unsigned long page_cache_next_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan);
unsigned long page_cache_prev_miss(struct address_space *mapping, unsigned long index, unsigned long max_scan);
bool filemap_range_has_page(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
/* Whether a folio in the range is dirty, locked or under write-back. */
bool filemap_range_has_writeback(struct address_space *mapping, loff_t start_byte, loff_t end_byte);
/* SEEK_DATA (3) or SEEK_HOLE (4) within [start, end): the position, or -ENXIO. */
loff_t filemap_seek_data_hole(struct address_space *mapping, loff_t start, loff_t end, int whence);

/* ---- Reading through the cache ------------------------------------------ */

struct pipe_inode_info;

/* Batches up to this many folios per pass of the read loop. */
ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter);
/* Buffered read after already bytes: the sum, or the error when nothing was read. */
ssize_t filemap_read(struct kiocb *iocb, struct iov_iter *iter, ssize_t already);
/*
 * Cached folios (referenced) for count bytes at the position, reading what
 * is missing: 0 with at least one folio in the batch, or an error.
 */
int filemap_get_read_folios(struct kiocb *iocb, size_t count, struct folio_batch *fbatch, bool need_uptodate);
/* Consecutive cached folios from first to last, up to the first not up to date or marked for read-ahead. */
void filemap_read_batch_lookup(struct address_space *mapping, unsigned long first, unsigned long last,
			       struct folio_batch *fbatch);
/* How a folio is filled: starts the read and unlocks the folio when done. */
typedef int (*filler_t)(struct file *file, struct folio *folio);
/* Fills a locked folio and waits for it: 0, or the filler's error, -EINTR or -EIO. */
int filemap_fill_folio(struct file *file, filler_t fill, struct folio *folio);
/* Makes a direct read of count bytes coherent with cached dirty data: 0 or an error. */
int dio_write_and_wait_range(struct kiocb *iocb, size_t count);
ssize_t filemap_splice_read(struct file *in, loff_t *ppos, struct pipe_inode_info *pipe, size_t len,
			    unsigned int flags);
/* Puts up to size bytes of the folio from pos into free pipe slots: the bytes placed. */
size_t splice_folio_to_pipe(struct pipe_inode_info *pipe, struct folio *folio, loff_t pos, size_t size);
/*
 * An up-to-date folio of the mapping at index with a reference, read with
 * fill (the mapping's read_folio when null), or an error pointer.
 */
struct folio *read_cache_folio_common(struct address_space *mapping, unsigned long index, filler_t fill,
				      struct file *file, gfp_t gfp);
struct folio *read_cache_folio(struct address_space *mapping, unsigned long index, filler_t fill,
			       struct file *file);
struct folio *mapping_read_folio_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);
struct page *read_cache_page(struct address_space *mapping, unsigned long index, filler_t fill,
			     struct file *file);
struct page *read_cache_page_gfp(struct address_space *mapping, unsigned long index, gfp_t gfp);

/* ---- Faults on file areas ------------------------------------------------- */

vm_fault_t filemap_fault(struct vm_fault *vmf);
vm_fault_t filemap_map_pages(struct vm_fault *vmf, unsigned long first, unsigned long last);
vm_fault_t filemap_page_mkwrite(struct vm_fault *vmf);
/* The area operations of page-cache files. */
extern const struct vm_operations_struct generic_file_vm_ops;
/* Installs the page-cache operations: 0, or -ENOEXEC without read_folio. */
int generic_file_mmap(struct file *file, struct vm_area_struct *area);
/* The same, refusing shared areas that may be written (-EINVAL). */
int generic_file_readonly_mmap(struct file *file, struct vm_area_struct *area);
/* The file operations of read-only page-cache files: reads, read-only mmap, splice and seeking. */
extern const struct file_operations generic_ro_fops;
/* The next folio of the walk up to last that fault-around may map, locked and referenced, or null. */
struct folio *filemap_fault_around_next(struct xa_state *xas, struct address_space *mapping, unsigned long last);

/* ---- Read-ahead (mm/readahead.cpp) ---------------------------------------- */

/*
 * One read-ahead request, on its builder's stack: folios are added locked
 * from index on and handed to the file system one at a time.
 */
struct readahead_control {
	struct file *file;
	struct address_space *mapping;
	/* Null for users of readahead_expand that keep no state. */
	struct file_ra_state *ra;
	/* The first folio not yet handed out. */
	unsigned long index;
	/* Pages added and not yet handed out. */
	unsigned int nr_pages;
	/* Pages of the folio handed out last. */
	unsigned int batch_count;
	/* An added folio had been evicted recently. */
	bool workingset;
	/* Saved memory-stall state. */
	unsigned long pflags;
};

/* A control for file (or none) reading mapping from index on. */
static inline void readahead_control_init(struct readahead_control *rac, struct file *file,
					  struct file_ra_state *ra, struct address_space *mapping,
					  unsigned long index)
{
	rac->file = file;
	rac->mapping = mapping;
	rac->ra = ra;
	rac->index = index;
	rac->nr_pages = 0;
	rac->batch_count = 0;
	rac->workingset = false;
	rac->pflags = 0;
}

/* The read-ahead marker: the reclaim bit of a folio not under write-back. */
static inline bool folio_test_readahead(const struct folio *folio)
{
	return (folio->page.flags & ((1UL << PG_reclaim) | (1UL << PG_writeback))) == (1UL << PG_reclaim);
}

/* ra_pages from the device behind the mapping; no read yet. */
void file_ra_state_init(struct file_ra_state *ra, struct address_space *mapping);
/* A cache miss of req pages at the control's index. */
void page_cache_sync_ra(struct readahead_control *rac, unsigned long req);
/* The reader reached folio, which carries the marker. */
void page_cache_async_ra(struct readahead_control *rac, struct folio *folio, unsigned long req);
/* Adds and reads nr pages from the control's index, marking nr - lookahead; the file size is not looked at. */
void page_cache_ra_unbounded(struct readahead_control *rac, unsigned long nr, unsigned long lookahead);
/* Reads the state's window at the control's index, cut at the end of the file. */
void readahead_window_read(struct readahead_control *rac, struct file_ra_state *ra);
/* The adaptive window for req pages, having met folio (null on a miss). */
void readahead_ondemand(struct readahead_control *rac, struct folio *folio, unsigned long req);
/* Reads nr pages in fixed chunks, leaving the window alone. */
void readahead_forced(struct readahead_control *rac, unsigned long nr);
/* Widens a running request to cover [start, start + len), as far as free slots and memory allow. */
void readahead_expand(struct readahead_control *rac, loff_t start, size_t len);
/* Hands the gathered folios to the file system. */
void readahead_submit(struct readahead_control *rac);
/* The next folio of the request (locked, the cache's reference only), or null. */
struct folio *readahead_folio(struct readahead_control *rac);
static inline loff_t readahead_pos(const struct readahead_control *rac) { return (loff_t)rac->index << PAGE_SHIFT; }
static inline size_t readahead_length(const struct readahead_control *rac) { return (size_t)rac->nr_pages << PAGE_SHIFT; }
static inline unsigned long readahead_index(const struct readahead_control *rac) { return rac->index; }
static inline unsigned int readahead_count(const struct readahead_control *rac) { return rac->nr_pages; }
/* The readahead system call: 0 or an error. */
long readahead_system_call(int fd, loff_t offset, size_t count);

/* ---- Folio state the page cache keeps (mm/page-writeback.cpp) ------------- */

/* Sets write-back: true when it was set already. */
bool __folio_start_writeback(struct folio *folio, bool keep_write);
/* Clears write-back with its mark and counters: false when it was not set. */
bool folio_end_writeback_accounting(struct folio *folio);
/* Waits for write-back when the mapping asks stable pages. */
void folio_wait_stable(struct folio *folio);
/* Undoes the dirty accounting of a folio leaving the cache dirty. */
void folio_account_cleaned_pages(struct folio *folio, struct address_space *mapping);
bool folio_mark_dirty(struct folio *folio);
bool noop_dirty_folio(struct address_space *mapping, struct folio *folio);
bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio);

/* ---- Page-based names (mm/folio-compat.cpp) ------------------------------ */

struct address_space *page_mapping(struct page *page);
void unlock_page(struct page *page);
void end_page_writeback(struct page *page);
void wait_on_page_writeback(struct page *page);
void wait_for_stable_page(struct page *page);
bool set_page_writeback(struct page *page);
bool __set_page_dirty_nobuffers(struct page *page);
bool clear_page_dirty_for_io(struct page *page);
[[nodiscard]] int add_to_page_cache_lru(struct page *page, struct address_space *mapping, unsigned long index,
					gfp_t gfp);
/* The page at index as __filemap_get_folio finds or makes it; null on any error. */
struct page *pagecache_get_page(struct address_space *mapping, unsigned long index, unsigned int fgp_flags,
				gfp_t gfp);
struct page *grab_cache_page_write_begin(struct address_space *mapping, unsigned long index);

/* ---- Writing through the cache ------------------------------------------- */

/* The generic write_iter: locks the inode, checks, writes, and flushes synchronous writes. */
ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
/* The same with the inode lock held by the caller and no flush. */
ssize_t __generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from);
/* Copies through write_begin/write_end a page at a time: bytes written, or the failing step's status. */
ssize_t generic_perform_write(struct kiocb *iocb, struct iov_iter *i);
/* A direct write: bytes written, 0 to fall back to buffered, or an error. */
ssize_t generic_file_direct_write(struct kiocb *iocb, struct iov_iter *from);
/* After a short direct write: what the buffered remainder wrote is written back and dropped; the sum, or the first error. */
ssize_t direct_write_fallback(struct kiocb *iocb, struct iov_iter *from, ssize_t direct, ssize_t buffered);
/* Syncs the count bytes just written for a data-synchronous request or inode: count or the sync's error. */
ssize_t generic_write_sync(struct kiocb *iocb, ssize_t count);
/* Writes back and drops the cache over count bytes at the position: 0, -EAGAIN, -EBUSY or an error. */
int dio_invalidate_cached_range(struct kiocb *iocb, size_t count);
/* Drops what got cached over a finished direct write; warns when it cannot. */
void dio_invalidate_after_write(struct kiocb *iocb, size_t count);
/* Records -EIO for fsync callers and reports the stale cache (rate limited). */
void dio_warn_stale_pagecache(struct file *file);

/* ---- Writing back and waiting on ranges ------------------------------------ */

struct writeback_control;
/* Runs the request over the mapping when its device writes back and something is dirty: 0 or an error. */
int filemap_fdatawrite_wbc(struct address_space *mapping, struct writeback_control *wbc);
int filemap_fdatawrite_range_mode(struct address_space *mapping, loff_t start, loff_t end,
				  enum writeback_sync_modes mode);
/* Integrity write-back of [start, end] / the whole file; filemap_flush only starts it. */
int filemap_fdatawrite_range(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawrite(struct address_space *mapping);
int filemap_flush(struct address_space *mapping);
/* Waits for the write-back in flight over the byte range. */
void filemap_wait_writeback_range(struct address_space *mapping, loff_t start, loff_t end);
/* Waits, then reports (and clears) the legacy error bits: 0, -ENOSPC or -EIO. */
int filemap_fdatawait_range(struct address_space *mapping, loff_t start, loff_t end);
/* Waits, then reports the legacy bits and leaves them set. */
int filemap_fdatawait_range_keep_errors(struct address_space *mapping, loff_t start, loff_t end);
int filemap_fdatawait_keep_errors(struct address_space *mapping);
/* Waits, then reports the errors this opener has not seen yet. */
int file_fdatawait_range(struct file *file, loff_t start, loff_t end);
/* Writes back and waits on the byte range [start, end]: 0 or an error (legacy bits). */
int filemap_write_and_wait_range(struct address_space *mapping, loff_t start, loff_t end);
/* The same, reporting through the opener's error cursor. */
int file_write_and_wait_range(struct file *file, loff_t start, loff_t end);
/* Consumes the legacy error bits: 0, -ENOSPC or -EIO (-EIO when both were set). */
int filemap_check_errors(struct address_space *mapping);
/* Records a write-back error in the mapping's sequence. */
void __filemap_set_wb_err(struct address_space *mapping, int err);
/* A write-back error this opener has not seen yet, once; clears the legacy bits. */
int file_check_and_advance_wb_err(struct file *file);

/* ---- Truncation (mm/truncate.cpp) ---------------------------------------- */

/* Removes the pages from lstart to lend (inclusive; -1: the end) of the mapping. */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
/* Removes every page for good before the inode goes. */
void truncate_inode_pages_final(struct address_space *mapping);
/* Drops the clean, unmapped pages of the index range: how many went. */
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
/* The same, adding 1 to *nr_failed (when given) for each folio that stayed. */
unsigned long invalidate_unused_range(struct address_space *mapping, unsigned long start, unsigned long end,
				      unsigned long *nr_failed);
/* Unmaps, launders and removes the folios of the index range: 0, -EBUSY or a launder error. */
int invalidate_inode_pages2_range(struct address_space *mapping, unsigned long start, unsigned long end);
int invalidate_inode_pages2(struct address_space *mapping);
/* Sets the size and drops the cache beyond it (growing first re-protects the old last page). */
void truncate_setsize(struct inode *inode, loff_t newsize);
/* Unmaps and removes everything from newsize on, private copies too. */
void truncate_pagecache(struct inode *inode, loff_t newsize);
/* Punches [lstart, lend] out of the cache, keeping copy-on-write copies. */
void truncate_pagecache_range(struct inode *inode, loff_t lstart, loff_t lend);
/* After the size grew from from to to: write-protects a page that gained hole blocks. */
void pagecache_isize_extended(struct inode *inode, loff_t from, loff_t to);
/* The mapping's invalidate_folio hook over [offset, offset + length) of the folio. */
void folio_invalidate(struct folio *folio, size_t offset, size_t length);
/* error_remove_page for file systems: 0, -EINVAL (no mapping) or -EIO. */
int generic_error_remove_page(struct address_space *mapping, struct page *page);
/* Steps of truncation that tmpfs shares. The folio is locked. */
void truncate_prepare_folio(struct folio *folio);
int truncate_one_folio(struct address_space *mapping, struct folio *folio);
bool truncate_partial_folio(struct folio *folio, loff_t lstart, loff_t lend);
void truncate_value_entries(struct address_space *mapping, struct folio_batch *fbatch, unsigned long *indices);
/* Clears the value entry at index if it is still entry. */
void page_cache_clear_shadow(struct address_space *mapping, unsigned long index, void *entry);
/* Removes a clean, unused, locked folio: the pages freed, or 0. */
unsigned long mapping_try_evict_folio(struct address_space *mapping, struct folio *folio);
/* Reclaim's removal of a clean locked folio nobody else holds (mm/vmscan.cpp): pages removed or 0. */
unsigned long mapping_remove_clean_folio(struct address_space *mapping, struct folio *folio);

/* "drop_caches" (fs/drop_caches.cpp): drops the clean page cache of every instance. */
void drop_pagecache_of_super(struct super_block *sb, void *unused);
