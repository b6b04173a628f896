/* Shared between the allocators of mm/. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/compaction.h>

/*
 * Takes 2^order pages without the failure-injection check and without the
 * failure report: for allocators that build on the page allocator (slabs,
 * large blocks, vmalloc pages) and made their own check and report for
 * the request as a whole.
 */
struct page *page_alloc_take(gfp_t gfp, unsigned int order);
void warn_alloc(gfp_t gfp, void *nodemask, const char *fmt, ...) __printf(3, 4);

/* Free-operation flags: none, or put the merged block at its list's tail. */
#define FREE_NO_FLAGS 0x0u
#define FREE_TO_TAIL 0x2u

/* Allocation flags: the low two bits select the watermark. */
#define AFLAG_WMARK_MIN 0x0u
#define AFLAG_WMARK_LOW 0x1u
#define AFLAG_WMARK_HIGH 0x2u
#define AFLAG_WMARK_MASK 0x3u
#define AFLAG_NO_WATERMARKS 0x4u
#define AFLAG_OOM 0x8u
#define AFLAG_NON_BLOCK 0x10u
#define AFLAG_MIN_RESERVE 0x20u
#define AFLAG_CPUSET 0x40u
#define AFLAG_HIGHATOMIC 0x200u
#define AFLAG_KSWAPD 0x800u
#define AFLAG_RESERVES (AFLAG_NON_BLOCK | AFLAG_MIN_RESERVE | AFLAG_HIGHATOMIC | AFLAG_OOM)
static_assert(AFLAG_RESERVES == 0x238);
static_assert(AFLAG_MIN_RESERVE == ___GFP_HIGH && AFLAG_KSWAPD == ___GFP_KSWAPD_RECLAIM,
	      "the slow path copies these bits from the mask");

/*
 * Slow-path limits: reclaim rounds without progress, and retries after a
 * compaction that succeeded but still left the request unserved (a quarter
 * of them above the costly order).
 */
#define MAX_RECLAIM_RETRIES 16
#define MAX_COMPACT_RETRIES 16

/* One allocation's view of the zone list, built once per call. */
struct alloc_request {
	struct zone_list *zonelist;
	void *nodemask;
	struct zone_ref *preferred_ref;
	int migratetype;
	int highest_zone;
	bool spread_dirty;
};

/*
 * Whether the slow path tries compaction again after result: counts the
 * retries after successes and lowers the priority down to the order's floor.
 */
bool should_compact_retry(unsigned int order, struct alloc_request *ac, unsigned int alloc_flags,
			  enum compaction_result result, enum compaction_priority *prio, int *retries);

/* Allocation: the walk of the zone list with a watermark test per zone. */
struct page *buddy_take_from_zones(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
				   struct alloc_request *ac);
bool zone_watermark_met(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone,
			unsigned int alloc_flags);
bool zone_watermark_met_exact(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone);
/* The same test against a given count of free pages. */
bool zone_watermark_met_free(struct zone *zone, unsigned int order, unsigned long mark, int highest_zone,
			     unsigned int alloc_flags, long free_pages);

/* Freeing. */
void pages_free_to_buddy(struct page *page, unsigned int order, unsigned int free_flags);
void pages_free_to_pcp(struct page *page, unsigned int order);
/* Hands a boot-memory block to the page allocator and counts it managed. */
void pages_free_boot(struct page *page, unsigned int order);
void free_unreferenced_page_list(struct list_head *list);
void folio_free_large(struct folio *folio);
void free_contig_range(unsigned long pfn, unsigned long nr_pages);
void pcp_drain_zone_or_all(struct zone *zone);
void pcp_drain_everywhere(struct zone *zone);
unsigned long isolate_free_block(struct page *page, unsigned int order);
/* Makes an isolated free block single pages ready for use, each with a reference. */
void prep_isolated_block(struct page *page, unsigned int order);
void bad_page(struct page *page, const char *reason);

/*
 * The burst rule of the corrupt-page reports: 60 reports in a window of
 * 6000 ticks, later ones only counted; when the window is over, the count
 * is reported first as "BUG: <what>: %lu messages suppressed".
 */
struct bad_report_burst {
	unsigned long resume;
	unsigned long shown;
	unsigned long suppressed;
};
bool bad_report_burst_allow(struct bad_report_burst *burst, const char *what);

/* Per-CPU lists and their sizing. */
extern struct pcp_lists boot_pageset;
extern struct per_cpu_zonestat boot_zonestats;
extern struct mutex pcp_batch_high_lock;
void pcp_lists_init(struct pcp_lists *pcp);
int zone_batchsize(unsigned long managed);
void zone_set_pcp_high_batch(struct zone *zone, int cpu_online);
void page_alloc_cpuhp_register(void);

/* Migrate-type fallback and the high-order atomic reserve. */
int fallback_find_type(struct order_free_lists *area, unsigned int order, int start_type, bool only_stealable,
		       bool *can_steal);
unsigned long pageblock_move_free_pages(struct zone *zone, struct page *page, int mt, int *movable);
void highatomic_reserve_block(struct page *page, struct zone *zone);
bool highatomic_release_block(const struct alloc_request *ac, bool force);

/* Watermarks and their tunables. */
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int watermark_scale_factor;
extern int watermark_boost_factor;
extern int percpu_pagelist_high_fraction;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES];
extern unsigned long totalreserve_pages;
unsigned long zone_pages_above_high(int highest_zone);
void min_free_kbytes_default(void);
void watermarks_recompute(void);
void protection_recompute(void);
struct ctl_table;
extern struct ctl_table page_alloc_sysctl_table[5];
/* The dirty-limit and write-back settings under "vm" (mm/page-writeback.cpp). */
extern struct ctl_table vm_page_writeback_sysctls[7];

/* The auto-initialisation and page-checking switches (non-zero = on). */
struct static_key;
extern struct static_key init_on_alloc;
extern struct static_key init_on_free;
extern struct static_key page_checking;

/* Zone set-up (mm/mm_init.cpp): the first frame of the Movable zone the switches ask for, or 0. */
unsigned long movable_zone_start_find(void);
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;

/* Wakes the node's kswapd to balance zones up to highest_zoneidx for an order (mm/vmscan.cpp). */
void kswapd_wake(struct zone *zone, gfp_t gfp, unsigned int order, int highest_zoneidx);
/*
 * Direct reclaim for an allocation: pages reclaimed, 0 for no progress, 1
 * when killed while throttled or when compaction can go ahead. May sleep.
 */
unsigned long direct_reclaim_pages(struct zone_list *zonelist, unsigned int order, gfp_t gfp, void *nodemask);
/* The task's allocation scopes applied to a mask (mm/page_alloc.cpp). */
gfp_t current_gfp_context(gfp_t gfp);
/* Makes the task wait a short time for a reclaim_throttle_reason (kernel threads but kswapd never do). */
void reclaim_throttle_node(struct pglist_data *pgdat, int reason);
/* Pages of the zone reclaim could free, or its free pages when there are none. */
unsigned long zone_reclaimable_page_count(struct zone *zone);

/*
 * New flags for [start, end) of an area (mm/mprotect.cpp): merged with a
 * neighbour when one fits, else split out; the area that covers the range
 * or an error pointer. The caller sets the flags.
 */
struct ma_state;
struct vm_area_struct *area_modify_flags(struct ma_state *mas, struct vm_area_struct *prev,
					 struct vm_area_struct *area, unsigned long start, unsigned long end,
					 unsigned long newflags);

/* Whether the caller may learn which pages of a file are cached: owner or writer (mm/mincore.cpp). */
struct file;
bool file_page_state_visible(struct file *file);

/* The node-allocation bits a caller's flags may pass to index-node allocation. */
#define GFP_RECLAIM_MASK ((gfp_t)0xbece0)

/* The swap lines of the memory report (mm/swap_state.cpp). */
void swap_cache_print_info(void);

/*
 * Reclaim's internals (mm/vmscan.cpp, mm/lru_gen.cpp), shared by the
 * two-list and the multi-generation policies and kswapd.
 */
struct reclaim_request;
struct lruvec;
struct mem_cgroup;
/* Pages reclaim takes in one batch, and the usual request size. */
#define RECLAIM_BATCH 32UL
enum scan_balance {
	SCAN_BALANCE_EQUAL,
	SCAN_BALANCE_FRACTION,
	SCAN_BALANCE_ANON_ONLY,
	SCAN_BALANCE_FILE_ONLY,
};
/* Whether the request targets a cgroup, and whether it is reclaim for the whole node (no or the root cgroup). */
bool reclaim_for_cgroup(const struct reclaim_request *rr);
bool reclaim_for_root(const struct reclaim_request *rr);
/* Protection tests against the last computed effective values (controller on, not the root). */
bool cgroup_below_min(struct mem_cgroup *memcg);
bool cgroup_below_low(struct mem_cgroup *memcg);
/* Counts a low-protection breach for the cgroup. */
void cgroup_low_event(struct mem_cgroup *memcg);
/* The two-list scan of one vector; the balance mode it chose is returned through compute_scan_targets. */
void reclaim_lruvec(struct lruvec *lruvec, struct reclaim_request *rr);
enum scan_balance compute_scan_targets(struct lruvec *lruvec, struct reclaim_request *rr, unsigned long *targets);
void prepare_scan_balance(struct pglist_data *pgdat, struct reclaim_request *rr);
void scan_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *rr, enum lru_list lru);
unsigned long scan_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *rr,
				 enum lru_list lru);
/* One node for one request: every cgroup under the target, repeated for compaction when worth it. */
void reclaim_node(struct pglist_data *pgdat, struct reclaim_request *rr);
bool reclaim_should_continue(struct pglist_data *pgdat, unsigned long nr_reclaimed, struct reclaim_request *rr);
void record_refault_snapshot(struct mem_cgroup *target, struct pglist_data *pgdat);
/* The priority loop of direct and cgroup reclaim over a zone list. */
unsigned long run_direct_reclaim(struct zone_list *zonelist, struct reclaim_request *rr);
bool throttle_direct_reclaimer(gfp_t gfp, struct zone_list *zonelist, void *nodemask);
bool reserves_allow_direct_reclaim(struct pglist_data *pgdat);
/* kswapd's pieces. */
bool node_is_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx);
int balance_node(struct pglist_data *pgdat, int order, int highest_zoneidx);
/* kswapd's sleep between runs: a short nap first, then until woken. */
void kswapd_nap(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zoneidx);
void swap_cluster_setup(void);
