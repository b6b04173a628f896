/*
 * Memory compaction (mm/compaction.cpp): a migrate scanner walks page
 * blocks up from the zone start isolating movable pages, a free scanner
 * walks down from the zone end isolating free pages as targets, and
 * migration moves one onto the other. It runs for a failing allocation,
 * in the per-node kcompactd thread and for the whole node on request.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/list.h>

struct zone;
struct page;
struct folio;
struct alloc_request;
struct pglist_data;
struct ctl_table;

/* Results are ordered: callers keep the largest value seen. */
enum compaction_result {
	COMPACTION_SKIPPED = 1,
	COMPACTION_DEFERRED = 2,
	COMPACTION_NO_SUITABLE_PAGE = 3,
	COMPACTION_CONTINUE = 4,
	COMPACTION_COMPLETE = 5,
	COMPACTION_PARTIAL_SKIPPED = 6,
	COMPACTION_CONTENDED = 7,
	COMPACTION_SUCCESS = 8,
};

/* Direct compaction priorities: lower is more thorough. */
enum compaction_priority {
	COMPACTION_PRIORITY_SYNC_FULL = 0,
	COMPACTION_PRIORITY_SYNC_LIGHT = 1,
	COMPACTION_PRIORITY_ASYNC = 2,
};

/* The limit of the per-zone deferral: 1 << shift attempts, shift at most 6. */
#define COMPACT_MAX_DEFER_SHIFT 6

/* Isolation mode bits of the migrate scanner. */
#define ISOLATE_MODE_ASYNC_MIGRATE 0x4u
#define ISOLATE_MODE_UNEVICTABLE 0x8u

/* The scanners look at this many pages between checks, and isolate at most this many. */
#define COMPACT_CLUSTER_MAX 32
/* Proactive compaction measures fragmentation for this order. */
#define COMPACTION_HPAGE_ORDER 10

/* One run over one zone; lives on the caller's stack. */
struct compaction_request {
	struct list_head freepages;
	struct list_head migratepages;
	unsigned int nr_freepages;
	unsigned int nr_migratepages;
	unsigned long free_pfn;
	unsigned long migrate_pfn;
	/* Lowest frame the fast source search found: 0 none, -1 used. */
	unsigned long fast_start_pfn;
	struct zone *zone;
	unsigned long total_migrate_scanned;
	unsigned long total_free_scanned;
	unsigned short fast_search_fail;
	short search_order;
	gfp_t gfp_mask;
	/* -1: compact the whole zone regardless of order. */
	int order;
	int migratetype;
	unsigned int alloc_flags;
	int highest_zoneidx;
	int mode;
	bool ignore_skip_hint;
	bool no_set_skip_hint;
	bool ignore_block_suitable;
	bool direct_compaction;
	bool proactive_compaction;
	bool whole_zone;
	bool contended;
	bool finish_pageblock;
};

/* What direct compaction publishes through the current task while it runs. */
struct capture_control {
	struct compaction_request *cc;
	struct page *page;
};

/* The tunables behind the "vm" sysctls. */
extern int sysctl_compact_memory;
extern int sysctl_compaction_proactiveness;
extern int sysctl_extfrag_threshold;
extern int sysctl_compact_unevictable_allowed;
extern struct ctl_table vm_compaction[4];

enum compaction_result compaction_run_zone(struct compaction_request *cc, struct capture_control *capc);
bool compaction_zone_suitable(struct zone *zone, int order, int highest_zoneidx);
/* The deferral of a zone for an order: the test counts an attempt. */
bool compaction_deferred(struct zone *zone, int order);
void compaction_defer(struct zone *zone, int order);
void node_reset_skip_marks(struct pglist_data *pgdat);
/* The callbacks compaction hands to migration, with the request as private value. */
struct folio *compaction_alloc_target(struct folio *src, unsigned long data);
void compaction_return_target(struct folio *dst, unsigned long data);
/* Frees the pages of a list; returns the highest frame number, 0 for an empty list. */
unsigned long compaction_release_free_pages(struct list_head *list);
/*
 * The page allocator's capture step: the record of the current task's
 * run on this zone, when it still waits for a block; and the hand-over.
 */
struct capture_control *compaction_capture_candidate(struct zone *zone);
bool compaction_capture(struct capture_control *capc, struct page *page, unsigned int order, int migratetype);

/* kcompactd and proactive compaction. */
void kcompactd_wake(struct pglist_data *pgdat, int order, int highest_zoneidx);
int kcompactd_main(void *p);
int kcompactd_start_node(int nid);
void kcompactd_stop_node(int nid);
int kcompactd_cpu_online_cb(unsigned int cpu);
/* One round of a woken kcompactd for its node's wanted order and zone. */
void kcompactd_do_request(struct pglist_data *pgdat);
/* The node's fragmentation score and the proactive marks (low: stop, high: start). */
unsigned int node_fragmentation_score(struct pglist_data *pgdat);
unsigned int compaction_proactive_mark(bool low);
int compact_memory_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos);
int compaction_proactiveness_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos);
int compaction_unevictable_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos);

/*
 * Direct compaction for a failing high-order allocation. *capture receives a
 * block freed during the run and captured for the caller, or null.
 */
enum compaction_result compaction_try_direct(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					     const struct alloc_request *ac, enum compaction_priority prio,
					     struct page **capture);
/* Whether compacting the request's zones could help a retry. */
bool compaction_zonelist_suitable_for_retry(const struct alloc_request *ac, unsigned int order,
					    unsigned int alloc_flags);
/* Ends a zone's deferral for the order once an allocation of it succeeded. */
void compaction_defer_clear(struct zone *zone, unsigned int order, bool alloc_success);
