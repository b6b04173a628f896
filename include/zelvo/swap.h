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

/* In the swap cache (the folio's private word is its first slot). */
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
 * The swap cache (mm/swap_state.cpp). It holds no folios yet: lookups find
 * nothing and there are no shadow entries to clear.
 */
struct vm_area_struct;
struct folio *swap_cache_lookup_folio(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr);
void swap_cache_remove_folio(struct folio *folio, swp_entry_t entry, void *shadow);
void swap_cache_delete_folio(struct folio *folio);
void swap_cache_shadows_clear(int type, unsigned long begin, unsigned long end);

/* Waits until the migration behind a migration entry at addr has ended. */
void migration_entry_wait_pte(struct mm_struct *mm, pgd_t *pmd, unsigned long addr);

/*
 * The LRU lists of the node (mm/swap.cpp). Folios go on at once, so the
 * only per-processor batch to drain is the mlock batch. The unevictable
 * list is only counted: its folios keep their mlock count in the link.
 */
void folio_add_lru(struct folio *folio);
/* The same for a folio newly mapped into area: unevictable in a locked area. */
struct vm_area_struct;
void folio_add_lru_for_area(struct folio *folio, struct vm_area_struct *area);
/* Empties this processor's LRU batches. */
void lru_drain_local(void);
/* The same for one zone; the zone's per-CPU free pages go back to its free lists too. */
struct zone;
void lru_drain_local_zone(struct zone *zone);
void lru_drain_all_cpus(void);
/* A folio joins or leaves the list its flags name, with the list sizes; interrupts masked. */
struct lruvec;
void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio);
void lruvec_del_folio(struct folio *folio);
/* Takes a folio off its LRU list with a reference for the caller; false when it was not on one. */
bool folio_isolate_from_lru(struct folio *folio);
/* Takes a folio that is being freed off its LRU list. */
void folio_lru_release(struct folio *folio);
/* Puts an isolated folio back and drops the isolation reference. */
void folio_return_to_lru(struct folio *folio);
