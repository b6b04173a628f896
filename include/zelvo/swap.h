/*
 * Swap (mm/swapfile.cpp, mm/swap_slots.cpp, mm/swap_state.cpp): swap
 * entries and areas, the on-disk header, the per-slot use counts with
 * their continuation pages, slot allocation and the per-CPU slot caches;
 * the swap cache as the rest of the memory code meets it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pgtable.h>
#include <zelvo/atomic.h>
#include <zelvo/plist.h>
#include <zelvo/rbtree.h>
#include <zelvo/completion.h>
#include <zelvo/workqueue.h>
#include <zelvo/mutex.h>
#include <zelvo/percpu-refcount.h>
#include <zelvo/gfp.h>
#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/sched.h>

/* In the swap cache (the folio's private word is its first slot). */
/* Reclaim balance between anonymous and file pages, 0..200 (vm.swappiness). */
extern int vm_swappiness;
/* log2 of the pages read together from swap ("page-cluster"), at most page_cluster_max. */
extern int page_cluster;
extern const int page_cluster_max;

#define PG_swapcache PG_owner_priv_1

struct folio;
struct page;
struct mm_struct;
struct file;
struct block_device;
struct address_space;
struct sysinfo;

/*
 * Entries: type << 26 | offset, bit 31 always clear. Types from 28 up are
 * migration and marker entries (<zelvo/pgtable.h>), never swap slots.
 */
static inline bool non_swap_entry(swp_entry_t entry) { return swp_type(entry) >= MAX_SWAPFILES; }
static_assert(((MAX_SWAPFILES - 1UL) << SWP_TYPE_SHIFT | SWP_OFFSET_MASK) == 0x6fffffffUL, "the last swap slot's entry");

/* The use-count byte of a slot. */
#define SWAP_MAP_MAX 0x3e
#define SWAP_MAP_BAD 0x3f
#define SWAP_HAS_CACHE 0x40
#define SWAP_CONT_MAX 0x7f
#define COUNT_CONTINUED 0x80
#define SWAP_MAP_SHMEM 0xbf

/* Area flags. */
enum {
	SWP_USED = 0x1,
	SWP_WRITEOK = 0x2,
	SWP_DISCARDABLE = 0x4,
	SWP_SOLIDSTATE = 0x10,
	SWP_CONTINUED = 0x20,
	SWP_BLKDEV = 0x40,
	SWP_ACTIVATED = 0x80,
	SWP_FS_OPS = 0x100,
	SWP_AREA_DISCARD = 0x200,
	SWP_PAGE_DISCARD = 0x400,
	SWP_STABLE_WRITES = 0x800,
	SWP_SYNCHRONOUS_IO = 0x1000,
	/* Each scanner inside the area adds this. */
	SWP_SCANNING = 0x4000,
};

/* Slots per cluster, the most slots one request takes, slots per swap-cache space. */
#define SWAP_CLUSTER_SLOTS 256
#define SWAP_BATCH 64
#define SWAP_SPACE_SHIFT 14
#define SWAP_SPACE_SLOTS (1UL << SWAP_SPACE_SHIFT)
/* The largest bad-page list a header can hold. */
#define SWAP_HEADER_MAX_BADPAGES 637

/*
 * The first page of every area. Multi-byte fields are in the target's
 * (big-endian) order; a header in the other order is swapped in place by
 * swap_header_check.
 */
struct swap_header {
	u8 unread[1024];
	__be32 version;
	__be32 last_page;
	__be32 nr_badpages;
	u8 unread2[500];
	__be32 badpages[SWAP_HEADER_MAX_BADPAGES];
	u8 unread3[2];
	char magic[10];
};
static_assert(offsetof(struct swap_header, version) == 1024);
static_assert(offsetof(struct swap_header, last_page) == 1028);
static_assert(offsetof(struct swap_header, nr_badpages) == 1032);
static_assert(offsetof(struct swap_header, badpages) == 1536);
static_assert(offsetof(struct swap_header, magic) == 4086);
static_assert(sizeof(struct swap_header) == 4096);

/* A run of slots at consecutive disk blocks (page-size units). */
struct swap_extent {
	struct rb_node rb_node;
	unsigned int start_page;
	unsigned int nr_pages;
	u64 start_block;
};

/*
 * One word per cluster: data in bits 8-31 (a free cluster's successor on
 * its list, else the cluster's used slots), flags in bits 0-7.
 */
struct swap_cluster_word {
	u32 word;
};
static_assert(sizeof(struct swap_cluster_word) == 4);
#define SWAP_CLUSTER_FREE 0x1
#define SWAP_CLUSTER_END 0x2

/* A singly linked list of clusters through their words' data. */
struct swap_cluster_chain {
	struct swap_cluster_word head;
	struct swap_cluster_word tail;
};

/* The cluster a CPU is filling on a solid-state area. */
struct swap_cpu_cluster {
	struct swap_cluster_word index;
	unsigned int next;
};

struct swap_info_struct {
	struct percpu_ref area_refs;
	unsigned long flags;
	s16 prio;
	struct plist_node active_node;
	s8 type;
	unsigned int max;
	u8 *use_map;
	struct swap_cluster_word *clusters;
	struct swap_cluster_chain free_clusters;
	unsigned int lowest_bit;
	unsigned int highest_bit;
	unsigned int usable_pages;
	unsigned int used_slots;
	unsigned int next_scan;
	unsigned int cluster_countdown;
	unsigned int *next_scan_percpu;
	struct swap_cpu_cluster *cpu_cluster;
	struct rb_root extents;
	struct block_device *bdev;
	struct file *file;
	unsigned int saved_block_size;
	struct completion refs_gone;
	struct work_struct discard_work;
	struct swap_cluster_chain discard_clusters;
	/* One node per memory node; this system has one. */
	struct plist_node avail_node[1];
};

extern struct swap_info_struct *swap_info[MAX_SWAPFILES];
extern unsigned int nr_swap_areas;
extern atomic_long_t nr_swap_pages;
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
extern long total_swap_pages;
extern unsigned long swapfile_maximum_size;
/* Migration entries may keep the accessed and dirty marks (offsets are wide enough). */
extern bool swap_migration_ad_supported;
extern atomic_t nr_rotate_swap;
extern int least_priority;
extern struct plist_head swap_active_list;
/* One head per memory node, allocated at start-up; null when that failed. */
extern struct plist_head *swap_avail_list;
extern atomic_t swap_poll_event;
extern struct mutex swapon_mutex;

/* Start-up: the available-list heads and the area size limit (subsys level). */
int swap_areas_init(void);

/* Looking areas up. */
[[nodiscard]] struct swap_info_struct *get_swap_device(swp_entry_t entry);
void put_swap_device(struct swap_info_struct *si);
struct swap_info_struct *_swap_info_get(swp_entry_t entry);
struct swap_info_struct *swap_type_to_area(unsigned int type);
struct swap_info_struct *swap_entry_area(swp_entry_t entry);
struct swap_info_struct *folio_swap_area(struct folio *folio);
unsigned long __page_file_index(struct page *page);
struct address_space *swapcache_mapping(struct folio *folio);
/* A new record with its type taken (reusing a free one), or an error pointer; swap-on fills it. */
struct swap_info_struct *swap_area_alloc(void);

/* Extents: 0 merged, 1 inserted, -ENOMEM. */
int add_swap_extent(struct swap_info_struct *si, unsigned int start_page, unsigned int nr_pages, u64 start_block);
sector_t swap_slot_sector(struct folio *folio);
void swap_extents_destroy(struct swap_info_struct *si);

/* Use counts without the cache bit (live areas only). */
u8 swap_entry_use_count(struct swap_info_struct *si, swp_entry_t entry);
u8 swap_entry_use_count_any(swp_entry_t entry);
/* The free-swap and total-swap figures of the system information. */
void swap_info_totals(struct sysinfo *info);

/* The slot count an area's first page allows, or 0 (swap-on then fails with -EINVAL). */
unsigned long swap_header_check(struct swap_info_struct *si, struct swap_header *header, unsigned long size_pages);

/* Use counts. */
int swap_use_add(swp_entry_t entry, u8 usage);
int swap_entry_duplicate(swp_entry_t entry);
int swap_cache_claim(swp_entry_t entry);
int swap_slot_mark_tmpfs(swp_entry_t entry);
int swap_add_count_continuation(swp_entry_t entry, gfp_t gfp);
bool swap_count_carry(struct swap_info_struct *si, unsigned long offset, u8 count);
u8 swap_use_drop(struct swap_info_struct *si, unsigned long offset, u8 usage);
void swap_entry_release(swp_entry_t entry);
void put_swap_folio(struct folio *folio, swp_entry_t entry);
void swap_cache_unclaim(struct swap_info_struct *si, swp_entry_t entry);
int swap_free_entry_and_cache(swp_entry_t entry);
/* swap_try_reclaim_slot flags: free the cached page always, when unmapped, when swap is full. */
#define SWAP_RECLAIM_ANY 0x1
#define SWAP_RECLAIM_UNMAPPED 0x2
#define SWAP_RECLAIM_FULL 0x4
bool swap_try_reclaim_slot(struct swap_info_struct *si, unsigned long offset, unsigned long flags);
bool folio_release_swap_slot(struct folio *folio);
void swap_continuations_free(struct swap_info_struct *si);

/* Allocation. */
int swap_slots_allocate(int n_goal, swp_entry_t entries[]);
void swap_slots_release(swp_entry_t *entries, int n);
void swap_area_slots_freed(struct swap_info_struct *si, unsigned long offset, unsigned int count);
void swap_area_slots_taken(struct swap_info_struct *si, unsigned long offset, unsigned int count);
bool has_usable_swap(void);
void enable_swap_area(struct swap_info_struct *si);
/* Takes a writable area off the available list (full, or going away). */
void swap_area_avail_del(struct swap_info_struct *si);
/* Discards the clusters waiting for it and returns them to the free list. */
void swap_run_discards(struct swap_info_struct *si);
/* Swap counts as full: fewer than half of the usable slots are free. */
static inline bool swap_space_full(void) { return atomic_long_read(&nr_swap_pages) * 2 < total_swap_pages; }

/* The per-CPU slot caches. */
#define SWAP_SLOTS_CACHE_SIZE SWAP_BATCH
struct swap_slot_cache {
	struct mutex alloc_lock;
	swp_entry_t *slots;
	int nr;
	int cur;
	swp_entry_t *slots_ret;
	int n_ret;
	/* alloc_lock is set up (once, by the first start-up callback). */
	bool alloc_lock_ready;
};
swp_entry_t swap_slot_alloc_for_folio(struct folio *folio);
void swap_slot_return(swp_entry_t entry);
void enable_swap_slots_cache(void);
void slot_caches_disable_locked(void);
void slot_caches_reenable_unlock(void);
/* Whether allocations and releases go through the caches now. */
bool swap_slot_cache_in_use(void);
/* This CPU's cache, for tests and the memory report. */
struct swap_slot_cache *swap_slot_cache_of(unsigned int cpu);

/*
 * The swap cache (mm/swap_state.cpp): per area, one address_space per
 * 16384 slots, indexed by the full slot offset. A cached folio has
 * PG_swapcache and PG_swapbacked set and its first entry in its private
 * word; evicted folios leave working-set shadows behind.
 */
struct vm_area_struct;
struct writeback_control;
struct vm_fault;
struct swap_iocb;
extern struct address_space *swap_cache_spaces[MAX_SWAPFILES];
extern unsigned int swap_cache_space_count[MAX_SWAPFILES];
extern const struct address_space_operations swap_cache_aops;
/* The space holding an entry, or null when its area has none. */
struct address_space *swap_cache_space_of(swp_entry_t entry);
struct address_space *folio_swap_cache_space(struct folio *folio);
int swap_cache_spaces_create(unsigned int type, unsigned long slots);
void swap_cache_spaces_free(unsigned int type);
int swap_cache_insert_folio(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp);
/* The space's index lock is held. */
void swap_cache_remove_folio(struct folio *folio, swp_entry_t entry, void *shadow);
void swap_cache_delete_folio(struct folio *folio);
/* A copy takes a cached folio's slot (tmpfs moving a page it cannot use). */
void swap_cache_replace_folio(struct folio *old, struct folio *copy);
void *swap_cache_shadow_get(swp_entry_t entry);
void swap_cache_shadows_clear(int type, unsigned long begin, unsigned long end);
struct folio *swap_cache_lookup_folio(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr);
/* The folio a page index holds at index, a tmpfs swap entry followed into the swap cache; -ENOENT. */
struct folio *cache_get_incore_folio(struct address_space *mapping, unsigned long index);
struct page *swap_cache_read_async_locked(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area,
					  unsigned long addr, bool *allocated);
struct page *swap_cache_read_async(swp_entry_t entry, gfp_t gfp, struct vm_area_struct *area, unsigned long addr,
				   struct swap_iocb **plug);
void swap_cache_free_page_slot(struct page *page);
void pages_release_with_swap_slots(struct page **pages, unsigned int nr);

/*
 * Read-ahead. An area's state word: the last fault's page address in bits
 * 12-31, the last window in bits 6-11, the hits in bits 0-5.
 */
#define SWAP_RA_HITS_MAX 63UL
#define SWAP_RA_HITS(s) ((s) & SWAP_RA_HITS_MAX)
#define SWAP_RA_WIN(s) (((s) >> 6) & 63UL)
#define SWAP_RA_ADDR(s) ((s) & PAGE_MASK)
#define SWAP_RA_STATE(addr, win, hits) (((addr) & PAGE_MASK) | ((unsigned long)(win) << 6) | (unsigned long)(hits))
extern bool vma_ra_enabled;
extern atomic_t cluster_ra_hits;
extern unsigned long cluster_ra_prev_offset;
extern atomic_t cluster_ra_last_window;
/* The window after prev for cur, with hits, at most max and at least half prev_win. */
unsigned int swap_ra_window(unsigned long prev, unsigned long cur, unsigned int hits, unsigned int max,
			    unsigned int prev_win);
struct page *swap_readahead_cluster(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf);
struct page *swap_readahead_for_fault(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf);
int swap_sysfs_init(void);

/*
 * Swap I/O (mm/page_io.cpp). A batch gathers up to 32 pages at
 * consecutive file positions for an area whose file system does its own
 * swap I/O; it travels in the write-back request or the read-ahead plug.
 */
struct kiocb;
#define SWAP_IO_BATCH_PAGES 32
int swap_cache_writepage(struct folio *folio, struct writeback_control *wbc);
void swap_write_folio(struct folio *folio, struct writeback_control *wbc);
void swap_read_folio(struct folio *folio, bool synchronous, struct swap_iocb **plug);
void swap_read_flush_batch(struct swap_iocb *sio);
void swap_write_flush_batch(struct swap_iocb *sio);
int swap_io_batch_pool_init(void);
int swapfile_activate_by_bmap(struct swap_info_struct *si, struct file *file, u64 *span);

/* Switching areas on and off (mm/swapfile.cpp); /proc/swaps. */
long swapon(const char __user *path, int swap_flags);
long swapoff(const char __user *path);
#define SWAP_FLAG_PREFER 0x8000
#define SWAP_FLAG_PRIO_MASK 0x7fff
#define SWAP_FLAG_DISCARD 0x10000
#define SWAP_FLAG_DISCARD_ONCE 0x20000
#define SWAP_FLAG_DISCARD_PAGES 0x40000
#define SWAP_FLAGS_VALID 0x7ffff
int proc_swaps_init(void);

/* Waits until the migration behind a migration entry at addr has ended. */
void migration_entry_wait_pte(struct mm_struct *mm, pgd_t *pmd, unsigned long addr);

/*
 * The LRU lists (mm/swap.cpp, mm/vmscan.cpp). Folios join them, and move
 * between them outside reclaim, through per-processor batches of 15 that
 * are flushed when full, for a large folio at once, and on every drain.
 * The unevictable list is only counted: its folios keep their mlock count
 * in the link.
 */
struct lruvec;
struct zone;
struct vm_area_struct;
struct folio_batch;
struct mem_cgroup;

/* The folio flag bits these lists read and write, as the page record numbers them. */
static_assert(PG_locked == 0 && PG_writeback == 1 && PG_referenced == 2 && PG_dirty == 4 && PG_lru == 5 &&
	      PG_head == 6 && PG_active == 8 && PG_workingset == 9 && PG_swapcache == 12 && PG_private == 15 &&
	      PG_private_2 == 16 && PG_reclaim == 18 && PG_swapbacked == 19 && PG_unevictable == 20 &&
	      PG_mlocked == 21 && PAGE_ZONE_SHIFT == 31);
/* The multi-generation LRU's reference count (bits 26-27) and generation plus one (bits 28-30). */
#define LRU_REFS_SHIFT 26
#define LRU_REFS_MASK (3UL << LRU_REFS_SHIFT)
#define LRU_GEN_SHIFT 28
#define LRU_GEN_MASK (7UL << LRU_GEN_SHIFT)

/* The list kind of a folio: unevictable, else file or anonymous, inactive or active. */
static inline enum lru_list folio_lru_list(const struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_unevictable))
		return LRU_UNEVICTABLE;
	int base = page_flag_test(&folio->page, PG_swapbacked) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	return (enum lru_list)(base + (page_flag_test(&folio->page, PG_active) ? 1 : 0));
}
static inline bool folio_is_file_lru(const struct folio *folio)
{
	return !page_flag_test(&folio->page, PG_swapbacked);
}
static inline int folio_zonenum(const struct folio *folio) { return (int)(folio->page.flags >> PAGE_ZONE_SHIFT); }
/* Takes the lru flag atomically: true when it was set. */
static inline bool folio_test_clear_lru(struct folio *folio)
{
	return __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_lru), __ATOMIC_ACQ_REL) & (1UL << PG_lru);
}
/* Whether reclaim may evict the folio: its mapping is not unevictable and it is not mlocked. */
bool folio_evictable(struct folio *folio);
/* Whether the task is a node's kswapd. */
static inline bool current_is_kswapd(void) { return current->flags & TASKF_KSWAPD; }

/* Queues a folio not on any list for its list: unevictable when it may not be evicted. */
void folio_add_lru(struct folio *folio);
/* The same for a folio newly mapped into area: unevictable in a locked area. */
void folio_add_lru_for_area(struct folio *folio, struct vm_area_struct *area);
/* Queues moves: to the tail (write-back for reclaim ended; from interrupts too), and deactivations. */
void lru_rotate_folio(struct folio *folio);
/* A file folio that could not be dropped: to the inactive list's tail, or its head while dirty. */
void lru_deactivate_file_folio(struct folio *folio);
/* Advice that a folio is cold: to the inactive list. */
void lru_deactivate_folio(struct folio *folio);
/* Advice that an anonymous folio may be dropped unwritten. */
void lru_lazyfree_folio(struct folio *folio);
/* Activates a folio on an LRU list at once. */
void folio_move_to_active(struct folio *folio);
/* Records an access: the second of an inactive folio activates it. */
void folio_mark_accessed(struct folio *folio);
/* Flushes a processor's LRU batches (not the mlock batch). */
void lru_drain_cpu(unsigned int cpu);
/* Empties this processor's LRU batches and its mlock batch. */
void lru_drain_local(void);
/*
 * Nonzero while a caller (page migration) needs folios out of every
 * per-CPU cache: no new entries go into them meanwhile.
 */
extern atomic_t lru_disable_count;
static inline bool lru_cache_disabled(void) { return atomic_read(&lru_disable_count) != 0; }
/* The same for one zone; the zone's per-CPU free pages go back to its free lists too. */
void lru_drain_local_and_zone(struct zone *zone);
void lru_drain_all_cpus(void);
/* Drops one reference of each entry (tags in the low two bits allowed); frees those that reach 0. */
void release_pages(struct page **entries, unsigned int nr);
/* Drops one reference of each folio on a list linked through the LRU link; the head is left empty. */
void put_pages_list(struct list_head *pages);
/* Releases a batch, draining this processor's LRU batches first the batch's first time. */
void __folio_batch_release(struct folio_batch *fbatch);
/* Keeps the folios of a batch, in order, dropping its value entries. */
void folio_batch_drop_value_entries(struct folio_batch *fbatch);
/* Page-based names (mm/folio-compat.cpp): a tail page is refused with a warning. */
bool isolate_lru_page(struct page *page);
void putback_page_to_lru(struct page *page);
void mark_page_accessed(struct page *page);
/* Whether the multi-generation LRU is on (its mode switch). */
extern bool lru_gen_on;
static inline bool lru_gen_enabled(void) { return READ_ONCE(lru_gen_on); }
/*
 * A folio joins (at the head, or the tail) or leaves the list its flags
 * name, with the list sizes; the vector's lock is held. The generation
 * lists are offered the folio first.
 */
void lru_list_add_folio(struct lruvec *lruvec, struct folio *folio);
void lru_list_add_folio_tail(struct lruvec *lruvec, struct folio *folio);
void lru_list_del_folio(struct lruvec *lruvec, struct folio *folio);
/* Adds pages to a vector's list size, its zone's and, with the controller on, its cgroup's. */
void lru_account_size(struct lruvec *lruvec, enum lru_list lru, int zid, long nr_pages);
/* The multi-generation lists' hooks: true when they took the folio. */
bool lru_gen_insert_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
bool lru_gen_remove_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming);
/* Takes a folio off its LRU list with a reference for the caller; false when it was not on one. */
bool folio_isolate_from_lru(struct folio *folio);
/* Puts an isolated folio back and drops the isolation reference. */
void folio_return_to_lru(struct folio *folio);
/* Rescues the folios of a batch that are unevictable no more. */
void check_move_unevictable_folios(struct folio_batch *fbatch);
/* The reclaim cost of a vector's side (I/O x 32 + rotations), and that of a refault. */
void lru_record_reclaim_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated);
void lru_record_refault_cost(struct folio *folio);

/*
 * One reclaim request, on the stack of its entry point: filled by the
 * entry point, read and updated by every scanning routine.
 */
struct reclaim_sweep_counts {
	unsigned int dirty;
	unsigned int dirty_unqueued;
	unsigned int congested;
	unsigned int under_writeback;
	unsigned int immediate;
	unsigned int file_isolated;
	unsigned int isolated;
};

/* What a task's reclaim has freed besides folios, and its walk buffer. */
struct reclaim_progress {
	unsigned long slab_reclaimed;
	void *walk;
};

struct reclaim_request {
	unsigned long target_pages;
	void *node_mask;
	struct mem_cgroup *target_cgroup;
	unsigned long anon_scan_cost;
	unsigned long file_scan_cost;
	/*
	 * First byte from its most significant bit: the deactivation mask (1
	 * anonymous, 2 file), forced, skipped, writepage, unmap and swap
	 * allowed, user requested; second byte: also cgroups under low
	 * protection, such a cgroup skipped, hibernation, compaction ready
	 * seen, cache trim, tiny file lists, demotion off.
	 */
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	u8 deactivate_mask : 2;
	u8 deactivate_forced : 1;
	u8 deactivate_skipped : 1;
	u8 allow_writepage : 1;
	u8 allow_unmap : 1;
	u8 allow_swap : 1;
	u8 user_requested : 1;
	u8 cgroup_low_reclaim : 1;
	u8 cgroup_low_skipped : 1;
	u8 for_hibernation : 1;
	u8 compaction_ready_seen : 1;
	u8 cache_trim : 1;
	u8 file_tiny : 1;
	u8 demotion_off : 1;
	u8 : 1;
#else
	/* Bit-fields fill from the least significant bit here: each byte is declared upwards. */
	u8 user_requested : 1;
	u8 allow_swap : 1;
	u8 allow_unmap : 1;
	u8 allow_writepage : 1;
	u8 deactivate_skipped : 1;
	u8 deactivate_forced : 1;
	u8 deactivate_mask : 2;
	u8 : 1;
	u8 demotion_off : 1;
	u8 file_tiny : 1;
	u8 cache_trim : 1;
	u8 compaction_ready_seen : 1;
	u8 for_hibernation : 1;
	u8 cgroup_low_skipped : 1;
	u8 cgroup_low_reclaim : 1;
#endif
	s8 order;
	s8 priority;
	s8 highest_zone;
	gfp_t gfp_mask;
	unsigned long scanned;
	unsigned long reclaimed;
	struct reclaim_sweep_counts sweep;
	struct reclaim_progress progress;
};
static_assert(offsetof(struct reclaim_request, anon_scan_cost) == 12);
static_assert(offsetof(struct reclaim_request, order) == 22);
static_assert(offsetof(struct reclaim_request, highest_zone) == 24);
static_assert(offsetof(struct reclaim_request, gfp_mask) == 28);
static_assert(offsetof(struct reclaim_request, sweep) == 40);
static_assert(offsetof(struct reclaim_request, progress) == 68);
static_assert(sizeof(struct reclaim_request) == 76);
/* Requests start at this scan depth and count down. */
#define DEF_PRIORITY 12

/* What one pass of folio eviction saw. */
struct folio_pass_stats {
	unsigned int dirty;
	unsigned int dirty_unqueued;
	unsigned int congested;
	unsigned int under_writeback;
	unsigned int immediate;
	unsigned int written;
	unsigned int activated[2];
	unsigned int kept_referenced;
	unsigned int unmap_failed;
	unsigned int lazyfree_failed;
};
static_assert(sizeof(struct folio_pass_stats) == 11 * sizeof(unsigned int));

/*
 * Folio eviction (mm/vmscan.cpp): both LRU policies hand isolated batches
 * to evict_folio_list, which frees, writes, keeps or activates each folio;
 * what it did not free stays on the list for the caller to put back.
 */
struct address_space;
struct swap_iocb;
enum folio_references {
	FOLIO_REF_RECLAIM,
	FOLIO_REF_RECLAIM_CLEAN,
	FOLIO_REF_KEEP,
	FOLIO_REF_ACTIVATE,
};
enum pageout_result {
	PAGEOUT_KEEP,
	PAGEOUT_ACTIVATE,
	PAGEOUT_WRITTEN,
	PAGEOUT_CLEAN,
};
unsigned long evict_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct reclaim_request *rr,
			       struct folio_pass_stats *stat, bool ignore_references);
enum folio_references judge_folio_references(struct folio *folio, struct reclaim_request *rr);
void folio_dirty_writeback_state(struct folio *folio, bool *dirty, bool *writeback);
bool reclaim_may_enter_fs(struct folio *folio, gfp_t gfp);
/* Writes a locked dirty folio for reclaim. */
enum pageout_result pageout(struct folio *folio, struct address_space *mapping, struct swap_iocb **plug);
/* Removes a locked clean folio from its page or swap cache, leaving a shadow when reclaimed. */
bool folio_detach_from_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
			       struct mem_cgroup *target_memcg);
/* Reclaims a caller's own isolated folios (page-out advice); the rest go back to the lists. */
unsigned long reclaim_isolated_folios(struct list_head *folio_list);
unsigned long reclaim_node_folio_list(struct list_head *folio_list, struct pglist_data *pgdat);
/* Gives an anonymous folio a swap slot and a place in the swap cache: false when there is none. */
bool add_to_swap(struct folio *folio);

/*
 * Reclaim for a memory cgroup (mm/vmscan.cpp): its subtree is reclaimed
 * until pages are freed (at least 32 are tried); options may allow swap
 * and mark a user's proactive request. Pages reclaimed.
 */
#define CGROUP_RECLAIM_MAY_SWAP 0x2u
#define CGROUP_RECLAIM_PROACTIVE 0x4u
unsigned long cgroup_reclaim_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp, unsigned int options);
/* One pass over a cgroup's vector on a node for soft-limit reclaim; the caller holds a progress record. */
unsigned long cgroup_soft_limit_reclaim_node(struct mem_cgroup *memcg, gfp_t gfp, bool noswap, struct pglist_data *pgdat,
					     unsigned long *nr_scanned);
/* The node's kswapd thread: started once at boot, stopped by nobody in the system. */
int kswapd_start(struct pglist_data *pgdat);
void kswapd_stop(struct pglist_data *pgdat);

/* Installs (or, with null, clears) the task's reclaim progress record. */
void task_set_reclaim_progress(struct task_struct *task, struct reclaim_progress *rp);

/* Takes up to nr_to_scan pages of folios of a kind from the tail; the vector's lock is held. */
unsigned long lru_isolate_batch(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, struct reclaim_request *rr, enum lru_list lru);
/* Puts isolated folios back; the list keeps those whose last reference went. Lock held. */
unsigned long lru_return_batch(struct lruvec *lruvec, struct list_head *list);
/* Whether a vector's inactive list of a side is too small against its active one. */
bool inactive_list_is_low(struct lruvec *lruvec, enum lru_list inactive_lru);
/* Ends of write-back while tasks wait for the write-back reason. */
void account_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled);

/*
 * Working-set detection (mm/workingset.cpp). A shadow entry is a value
 * entry: bit 1 the folio's workingset flag, bits 2-17 its cgroup id (and
 * node), bits 18-31 the eviction timestamp.
 */
struct radix_tree_node;
struct shrinker;
struct shrink_control;
/* Advances the non-resident clock of a vector and its ancestors'. */
void workingset_advance_clock(struct lruvec *lruvec, unsigned long nr_pages);
/* The shadow of a locked, unreferenced folio off the LRU, evicted for target_memcg. */
void *workingset_make_shadow(struct folio *folio, struct mem_cgroup *target_memcg);
/* Whether the folio a shadow describes refaults within the working set; its workingset flag out. */
bool workingset_shadow_is_recent(void *shadow, bool file, bool *workingset);
/* A new folio was inserted where the shadow lay: count the refault, activate a recent one. */
void workingset_handle_refault(struct folio *folio, void *shadow);
/* The index's node-update hook: keeps nodes of only shadows on shadow_nodes. */
void workingset_node_update(struct radix_tree_node *node);
/* Index nodes that hold only shadow entries (the index passes it with the hook). */
extern struct list_lru shadow_nodes;
/* Pages counted per timestamp step for RAM of ram_pages, and the bit length of ram_pages - 1. */
unsigned int workingset_bucket_order(unsigned long ram_pages, unsigned int *max_order);
/* The "mm-shadow" shrinker's callbacks, and the start-up. */
long shadow_nodes_count(struct shrinker *shrinker, struct shrink_control *sc);
long shadow_nodes_scan(struct shrinker *shrinker, struct shrink_control *sc);
int workingset_init(void);
