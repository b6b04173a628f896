/*
 * Zones and the memory node: the one node `contig_page_data` with its two
 * zones ("Normal" and "Movable"), their buddy free lists by order and
 * migrate type, the per-CPU page lists, the page-block bits and the zone
 * list that allocations walk. The page allocator (mm/page_alloc.cpp) and
 * the zone set-up (mm/mm_init.cpp) own these records.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/atomic.h>
#include <zelvo/wait.h>
#include <zelvo/spinlock.h>
#include <zelvo/mm_types.h>
#include <zelvo/gfp.h>

struct task_struct;

/* Mobility classes of free pages, kept per page block. */
enum migratetype {
	MIGRATE_UNMOVABLE,
	MIGRATE_MOVABLE,
	MIGRATE_RECLAIMABLE,
	/* Whole page blocks set aside for high-order atomic requests. */
	MIGRATE_HIGHATOMIC,
	MIGRATE_TYPES
};
/* The types with per-CPU lists; only these merge with other blocks' pages. */
#define MIGRATE_PCPTYPES 3

#define NR_PAGE_ORDERS (MAX_ORDER + 1)
#define pageblock_order MAX_ORDER
#define pageblock_nr_pages (1UL << pageblock_order)
/* Orders above this are costly; orders up to it use the per-CPU lists. */
#define PAGE_ALLOC_COSTLY_ORDER 3
#define NR_PCP_LISTS (MIGRATE_PCPTYPES * (PAGE_ALLOC_COSTLY_ORDER + 1))

enum zone_type { ZONE_NORMAL, ZONE_MOVABLE, MAX_NR_ZONES };
enum zone_watermarks { WMARK_MIN, WMARK_LOW, WMARK_HIGH, WMARK_PROMO, NR_WMARK };

/* Bits of zone->flags. */
#define ZONE_BOOSTED_WATERMARK 0x1UL
#define ZONE_RECLAIM_ACTIVE 0x2UL

/* Per-zone counters, in /proc/vmstat order (names in mm/vmstat.cpp). */
enum zone_stat_item {
	NR_FREE_PAGES,
	NR_ZONE_INACTIVE_ANON,
	NR_ZONE_ACTIVE_ANON,
	NR_ZONE_INACTIVE_FILE,
	NR_ZONE_ACTIVE_FILE,
	NR_ZONE_UNEVICTABLE,
	NR_ZONE_WRITE_PENDING,
	NR_MLOCK,
	NR_BOUNCE,
	NR_ZSPAGES,
	NR_FREE_CMA_PAGES,
	NR_VM_ZONE_STAT_ITEMS
};
static_assert(NR_VM_ZONE_STAT_ITEMS == 11);

/* Per-node counters; the first five are the LRU list sizes. */
enum node_stat_item {
	NR_INACTIVE_ANON,
	NR_ACTIVE_ANON,
	NR_INACTIVE_FILE,
	NR_ACTIVE_FILE,
	NR_UNEVICTABLE,
	NR_SLAB_RECLAIMABLE_B,
	NR_SLAB_UNRECLAIMABLE_B,
	NR_ISOLATED_ANON,
	NR_ISOLATED_FILE,
	WORKINGSET_NODES,
	WORKINGSET_REFAULT_ANON,
	WORKINGSET_REFAULT_FILE,
	WORKINGSET_ACTIVATE_ANON,
	WORKINGSET_ACTIVATE_FILE,
	WORKINGSET_RESTORE_ANON,
	WORKINGSET_RESTORE_FILE,
	WORKINGSET_NODERECLAIM,
	NR_ANON_MAPPED,
	NR_FILE_MAPPED,
	NR_FILE_PAGES,
	NR_FILE_DIRTY,
	NR_WRITEBACK,
	NR_WRITEBACK_TEMP,
	NR_SHMEM,
	NR_SHMEM_THPS,
	NR_SHMEM_PMDMAPPED,
	NR_FILE_THPS,
	NR_FILE_PMDMAPPED,
	NR_ANON_THPS,
	NR_VMSCAN_WRITE,
	NR_VMSCAN_IMMEDIATE,
	NR_DIRTIED,
	NR_WRITTEN,
	NR_THROTTLED_WRITTEN,
	NR_KERNEL_MISC_RECLAIMABLE,
	NR_FOLL_PIN_ACQUIRED,
	NR_FOLL_PIN_RELEASED,
	NR_KERNEL_STACK_KB,
	NR_PAGETABLE,
	NR_SECONDARY_PAGETABLE,
	NR_SWAPCACHE,
	NR_VM_NODE_STAT_ITEMS
};
static_assert(NR_VM_NODE_STAT_ITEMS == 41);

/* One order's free blocks, one list per migrate type. */
struct order_free_lists {
	struct list_head lists[MIGRATE_TYPES];
	u32 nr_free;
};

/* A zone's per-CPU page lists: list index = order x 3 + migrate type. */
struct pcp_lists {
	int count;
	int high;
	int batch;
	s16 free_scale;
	struct list_head lists[NR_PCP_LISTS];
};

/* Per-CPU statistics records: empty, counters are updated directly on one processor. */
struct per_cpu_zonestat {};
struct per_cpu_nodestat {};

/*
 * The LRU list kinds: index into a vector's lists and offset of the node
 * counters "nr_inactive_anon" .. "nr_unevictable". Kinds 0-3 are evictable
 * and walked in that order; unevictable folios are counted, never linked.
 */
enum lru_list {
	LRU_INACTIVE_ANON,
	LRU_ACTIVE_ANON,
	LRU_INACTIVE_FILE,
	LRU_ACTIVE_FILE,
	LRU_UNEVICTABLE,
	NR_LRU_LISTS
};
#define NR_EVICTABLE_LRU_LISTS LRU_UNEVICTABLE

/*
 * The multi-generation LRU's state of a vector: up to four generations per
 * type (0 anonymous, 1 file), the one of sequence number s in slot s % 4.
 */
#define LRU_GEN_SLOTS 4
#define LRU_GEN_TYPES 2
#define LRU_GEN_ZONES 2
#define LRU_GEN_TIERS 4
struct lru_gen_state {
	unsigned long newest_seq;
	unsigned long oldest_seq[LRU_GEN_TYPES];
	unsigned long birth[LRU_GEN_SLOTS];
	struct list_head gen_lists[LRU_GEN_SLOTS][LRU_GEN_TYPES][LRU_GEN_ZONES];
	/* May be transiently negative: readers clamp at 0. */
	long gen_pages[LRU_GEN_SLOTS][LRU_GEN_TYPES][LRU_GEN_ZONES];
	unsigned long avg_refaulted[LRU_GEN_TYPES][LRU_GEN_TIERS];
	unsigned long avg_total[LRU_GEN_TYPES][LRU_GEN_TIERS];
	/* Tiers 1..3 only. */
	unsigned long protected_pages[LRU_GEN_TYPES][LRU_GEN_TIERS - 1];
	atomic_long_t evicted_pages[LRU_GEN_TYPES][LRU_GEN_TIERS];
	atomic_long_t refaulted_pages[LRU_GEN_TYPES][LRU_GEN_TIERS];
	bool active;
	u8 cgroup_gen;
	u8 cgroup_seg;
	struct hlist_node cgroup_link;
};

/* Where the last aging pass left the vector's list of address spaces. */
struct lru_gen_walk_state {
	unsigned long walk_seq;
	struct list_head *walk_head;
	struct list_head *walk_tail;
	/* Never allocated: page tables are not walked. */
	unsigned long *bloom_filters[2];
	unsigned long walk_stats[6];
};

struct lruvec;
/* A reclaimer's batch of generation changes not yet applied to a vector. */
struct lru_gen_walk {
	struct lruvec *lruvec;
	unsigned long seq;
	unsigned long next_addr;
	int walk_pending[LRU_GEN_SLOTS][LRU_GEN_TYPES][LRU_GEN_ZONES];
	unsigned long stats[6];
	int walk_batched;
	bool can_swap;
	bool force_scan;
};

struct pglist_data;

/*
 * An LRU vector: the lists every evictable folio of a node (or of a memory
 * cgroup on a node) lives on. New folios go to the head, scanning takes
 * from the tail. The lock is taken with interrupts disabled.
 */
struct lruvec {
	struct list_head lists[NR_LRU_LISTS];
	spinlock_t lock;
	/* Cost of reclaiming each side, for the scan balance. */
	unsigned long anon_reclaim_cost;
	unsigned long file_reclaim_cost;
	/* Advanced by evictions and activations; read by refault detection. */
	atomic_long_t nonresident_clock;
	/* The vector's activation counts when the last reclaim run ended: anonymous, file. */
	unsigned long refault_snapshot[2];
	/* LRUVEC_* bits. */
	unsigned long flags;
	struct lru_gen_state gen;
	struct lru_gen_walk_state walk_state;
	/* Filled lazily by whoever looks the vector up. */
	struct pglist_data *node;
};

/* Bits of lruvec.flags. */
#define LRUVEC_CGROUP_CONGESTED 0
#define LRUVEC_NODE_CONGESTED 1

/* The reclaim throttle's reasons: each has a wait queue in the node record. */
enum reclaim_throttle_reason {
	RECLAIM_THROTTLE_WRITEBACK,
	RECLAIM_THROTTLE_ISOLATED,
	RECLAIM_THROTTLE_NOPROGRESS,
	RECLAIM_THROTTLE_CONGESTED,
	NR_RECLAIM_THROTTLE
};

/* Bits of pglist_data.flags: dirty folios, and folios under write-back, reached the list tails. */
#define PGDAT_DIRTY 0
#define PGDAT_WRITEBACK 1

/*
 * The multi-generation LRU's order of the cgroup vectors of a node: three
 * cgroup generations (the oldest is cgroup_seq % 3), each in eight bins.
 * A bin's list ends in a marker, (generation << 1) | 1, so a reader that
 * followed a vector moved meanwhile can tell it ended on another list.
 */
#define CGROUP_GENS 3
#define CGROUP_BINS 8
struct cgroup_gen_lru {
	unsigned long cgroup_seq;
	long nr_cgroups[CGROUP_GENS];
	struct hlist_head cgroup_bins[CGROUP_GENS][CGROUP_BINS];
	spinlock_t lock;
};

struct zone {
	unsigned long watermark[NR_WMARK];
	unsigned long boost;
	unsigned long reserved_highatomic;
	/* Pages kept back from requests whose highest usable zone is the index. */
	long protection[MAX_NR_ZONES];
	struct pglist_data *node;
	struct pcp_lists *pageset;
	struct per_cpu_zonestat *pcp_stats;
	int pcp_high;
	int pcp_batch;
	/* Four bits per page block: bits 0-2 the migrate type, bit 3 the compaction skip hint. */
	unsigned long *block_bits;
	unsigned long start_pfn;
	atomic_long_t managed;
	unsigned long spanned;
	unsigned long present;
	const char *name;
	int initialized;
	struct order_free_lists free_lists[NR_PAGE_ORDERS];
	unsigned long flags;
	unsigned long drift_mark;
	/* Compaction state. */
	unsigned long compact_cached_free_pfn;
	unsigned long compact_cached_migrate_pfn[2];
	/* Where a fresh run starts its scanners. */
	unsigned long compact_init_migrate_pfn;
	unsigned long compact_init_free_pfn;
	unsigned int compact_considered;
	unsigned int compact_defer_shift;
	int compact_order_failed;
	bool compact_blockskip_flush;
	u8 contiguous;
	atomic_long_t counters[NR_VM_ZONE_STAT_ITEMS];
};

struct zone_ref {
	struct zone *zone;
	int zone_idx;
};

/* Highest zone first, ended by {null, 0}. */
struct zone_list {
	struct zone_ref refs[MAX_NR_ZONES + 1];
};

struct pglist_data {
	struct zone zones[MAX_NR_ZONES];
	struct zone_list fallback_list;
	int zone_count;
	struct page *page_map;
	unsigned long start_pfn;
	unsigned long present;
	unsigned long spanned;
	int node_number;
	wait_queue_head_t kswapd_wait;
	wait_queue_head_t pfmemalloc_wait;
	wait_queue_head_t reclaim_wait[NR_RECLAIM_THROTTLE];
	/* Tasks throttled for write-back, and "nr_throttled_written" when the first began to wait. */
	atomic_t nr_writeback_throttled;
	unsigned long nr_reclaim_start;
	struct task_struct *kswapd;
	int kswapd_order;
	int kswapd_highest_zoneidx;
	int kswapd_failures;
	int kcompactd_max_order;
	int kcompactd_highest_zoneidx;
	wait_queue_head_t kcompactd_wait;
	struct task_struct *kcompactd;
	/* Asks kcompactd for one proactive pass. */
	bool proactive_trigger;
	unsigned long reserve_total;
	struct lruvec lruvec;
	/* kswapd's generation-change batch (other reclaimers allocate theirs). */
	struct lru_gen_walk kswapd_walk;
	struct cgroup_gen_lru cgroup_gen_lru;
	unsigned long flags;
	struct per_cpu_nodestat *pcp_node_stats;
	atomic_long_t counters[NR_VM_NODE_STAT_ITEMS];
};

extern struct pglist_data contig_page_data;
#define NODE_DATA(nid) ((void)(nid), &contig_page_data)
/* One memory node: per-node arrays have this many entries. */
#define MAX_NUMNODES 1

/* Whether page grouping by mobility is off (too little memory for it). */
extern int page_group_by_mobility_disabled;

/* Node and zone walks. */
static inline struct pglist_data *node_first(void) { return &contig_page_data; }
static inline struct pglist_data *node_next(struct pglist_data *) { return nullptr; }
static inline int zone_idx(const struct zone *zone) { return (int)(zone - zone->node->zones); }
static inline struct zone *zone_next(struct zone *zone)
{
	struct pglist_data *pgdat = zone->node;
	return zone < pgdat->zones + MAX_NR_ZONES - 1 ? zone + 1 : nullptr;
}
static inline bool populated_zone(const struct zone *zone) { return zone->present != 0; }
static inline unsigned long zone_managed_pages(const struct zone *zone)
{
	return (unsigned long)atomic_long_read(&zone->managed);
}
static inline bool managed_zone(const struct zone *zone) { return zone_managed_pages(zone) != 0; }
static inline unsigned long zone_end_pfn(const struct zone *zone) { return zone->start_pfn + zone->spanned; }
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
	return pfn >= zone->start_pfn && pfn < zone_end_pfn(zone);
}
#define for_each_zone(zone) for (zone = contig_page_data.zones; zone; zone = zone_next(zone))
#define for_each_populated_zone(zone) \
	for (zone = contig_page_data.zones; zone; zone = zone_next(zone)) \
		if (!populated_zone(zone)) \
			; \
		else

static inline struct zone *page_zone(const struct page *page)
{
	return &contig_page_data.zones[page->flags >> PAGE_ZONE_SHIFT];
}
static inline struct pglist_data *page_pgdat(const struct page *) { return &contig_page_data; }

/* A watermark as the allocator tests it: the mark plus the temporary boost. */
static inline unsigned long wmark_pages(const struct zone *zone, enum zone_watermarks w)
{
	return zone->watermark[w] + zone->boost;
}
static inline unsigned long min_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_MIN); }
static inline unsigned long low_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_LOW); }
static inline unsigned long high_wmark_pages(const struct zone *z) { return wmark_pages(z, WMARK_HIGH); }

/*
 * The first zone reference at or after ref whose zone index is at most
 * highest; the terminator (zone null) ends every walk. The node mask
 * filters nothing on one node.
 */
static inline struct zone_ref *zonelist_next_usable_zone(struct zone_ref *ref, int highest, void *nodemask)
{
	(void)nodemask;
	while (ref->zone && ref->zone_idx > highest)
		ref++;
	return ref;
}
#define for_each_zone_zonelist_from(zone, ref, highest, nodemask) \
	for (ref = zonelist_next_usable_zone(ref, highest, nodemask), zone = ref->zone; zone; \
	     ref = zonelist_next_usable_zone(ref + 1, highest, nodemask), zone = ref->zone)

/* Zone and migrate type of an allocation mask. */
static inline int gfp_zone(gfp_t gfp)
{
	return (gfp & 0xf) == (___GFP_HIGHMEM | ___GFP_MOVABLE) ? ZONE_MOVABLE : ZONE_NORMAL;
}
static inline int gfp_migratetype(gfp_t gfp)
{
	if (page_group_by_mobility_disabled)
		return MIGRATE_UNMOVABLE;
	return (int)((gfp >> 3) & 3);
}

/* Page-block bits (mask 7: the migrate type; bit 3: the compaction skip hint). */
#define PB_MIGRATETYPE_MASK 0x7UL
#define PB_MIGRATE_SKIP 0x8UL
unsigned long pageblock_bits_get(const struct page *page, unsigned long pfn, unsigned long mask);
void pageblock_bits_set(struct page *page, unsigned long value, unsigned long pfn, unsigned long mask);
void pageblock_set_migratetype(struct page *page, int migratetype);
static inline int pageblock_migratetype(const struct page *page, unsigned long pfn)
{
	return (int)pageblock_bits_get(page, pfn, PB_MIGRATETYPE_MASK);
}
/* Bytes of a zone's page-block bitmap. */
unsigned long pageblock_bitmap_size(unsigned long start_pfn, unsigned long spanned);

/* Whether the page lies inside a free buddy block. */
bool is_free_buddy_page(const struct page *page);
struct page *zone_pageblock_first_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone);
void zone_set_contiguous(struct zone *zone);
void lruvec_init_lists(struct lruvec *lruvec);
