// Moving in-use folios to new frames: the interface compaction and
// long-term pinning call.
#pragma once
#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/gfp.h>

struct folio;
struct nodemask;

enum migrate_mode {
	MIGRATE_MODE_ASYNC = 0,
	MIGRATE_MODE_SYNC_LIGHT = 1,
	MIGRATE_MODE_SYNC = 2,
	MIGRATE_MODE_SYNC_NO_COPY = 3,
};

enum migrate_reason {
	MR_COMPACTION = 0,
	MR_MEMORY_FAILURE = 1,
	MR_MEMORY_HOTPLUG = 2,
	MR_SYSCALL = 3,
	MR_MEMPOLICY_MBIND = 4,
	MR_NUMA_MISPLACED = 5,
	MR_CONTIG_RANGE = 6,
	MR_LONGTERM_PIN = 7,
	MR_DEMOTION = 8,
};

struct migrate_alloc_control {
	int nid;                    // -1: the source's node
	const struct nodemask *nmask;
	gfp_t gfp_mask;
};

typedef struct folio *(*migrate_new_folio_t)(struct folio *src, unsigned long private_value);
typedef void (*migrate_free_folio_t)(struct folio *dst, unsigned long private_value);

// Returns the number of folios not migrated (left on `list`), 0 when the
// list ended empty, or -ENOMEM when no destination could be allocated.
int migrate_folio_list(struct list_head *list, migrate_new_folio_t alloc, migrate_free_folio_t free,
		       unsigned long private_value, int mode, int reason, unsigned int *nr_succeeded);
void migrate_return_isolated_list(struct list_head *list);
struct folio *migrate_alloc_target(struct folio *src, unsigned long private_value);
