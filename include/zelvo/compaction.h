/*
 * Memory compaction (mm/compaction.cpp): what the allocation slow path asks
 * of it. The scanners are not built yet: direct compaction reports that it
 * skipped, and the retry test says no, so the allocator goes on to reclaim
 * and the out-of-memory step.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

struct zone;
struct page;
struct alloc_request;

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
