/*
 * Swap as the memory code meets it (mm/swap_state.cpp). No swap area can
 * be enabled yet: every slot is unused, so taking a use of one fails.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/pgtable.h>
#include <zelvo/atomic.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/sched.h>

/* In the swap cache (the folio's private word is its first slot). */
#define PG_swapcache PG_owner_priv_1

/* Free swap pages over all areas (none while no area is enabled). */
extern atomic_long_t nr_swap_pages;
static inline long get_nr_swap_pages(void) { return atomic_long_read(&nr_swap_pages); }
/* Usable slots over every writable swap area (mm/swapfile.cpp). */
extern long total_swap_pages;

/* Adds a use to a swap slot: 0, or a negative error when the slot is not in use. */
int swap_duplicate(swp_entry_t entry);
/* Drops a use of a swap slot. */
void swap_free(swp_entry_t entry);

struct folio;
struct mm_struct;
/* A reference on the swap area of an entry: true when the area exists. */
bool get_swap_device(swp_entry_t entry);
void put_swap_device(swp_entry_t entry);
/* Frees the swap slot of a locked swap-cache folio: the cache's reference goes with it. */
void folio_release_swap_slot(struct folio *folio);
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
