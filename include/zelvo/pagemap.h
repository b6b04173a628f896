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
 * shadows, so the shadow-node hook stays off. No tmpfs mapping exists yet.
 */
static inline bool shmem_mapping(const struct address_space *mapping) { return false; }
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

/* ---- Truncation (mm/truncate.cpp) ---------------------------------------- */

/* Removes the pages from lstart to lend (inclusive; -1: the end) of the mapping. */
void truncate_inode_pages_range(struct address_space *mapping, loff_t lstart, loff_t lend);
void truncate_inode_pages(struct address_space *mapping, loff_t lstart);
/* Removes every page for good before the inode goes. */
void truncate_inode_pages_final(struct address_space *mapping);
/* Drops the clean, unmapped pages of the index range: how many went. */
unsigned long invalidate_mapping_pages(struct address_space *mapping, unsigned long start, unsigned long end);
