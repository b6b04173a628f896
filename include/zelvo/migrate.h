// Moving in-use folios to new frames: the interface compaction and
// long-term pinning call.
#pragma once
#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/gfp.h>
#include <zelvo/mm_types.h>

struct folio;
struct page;
struct nodemask;
struct address_space;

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

/* Reasons as printed. */
extern const char *const migrate_reason_names[MR_DEMOTION + 1];

/*
 * Movable pages of a non-LRU owner: the mapping word holds the owner's
 * operations with tag 2; 2 alone means the owner withdrew them. While a
 * page is being migrated it carries the isolated flag.
 */
#define PG_isolated PG_reclaim
struct movable_page_ops {
	bool (*isolate)(struct page *page, unsigned int mode);
	/* 0, -EAGAIN to be tried again, any other value a permanent failure. */
	int (*migrate)(struct page *dst, struct page *src, int mode);
	void (*putback)(struct page *page);
};
void __SetPageMovable(struct page *page, const struct movable_page_ops *ops);
void __ClearPageMovable(struct page *page);
bool page_has_movable_ops(const struct page *page);
static inline bool page_movable_tagged(const struct page *page)
{
	return ((unsigned long)page->mapping & 3) == 2;
}
/* Takes a movable page from its owner for migration, with a reference. */
bool migrate_isolate_movable_page(struct page *page, unsigned int mode);

/* The counters of one migration call, in this order. */
struct migrate_batch_stats {
	int nr_succeeded;
	int nr_failed_pages;
	int nr_thp_succeeded;
	int nr_thp_failed;
	int nr_thp_split;
	int nr_split;
};

/* Mapping-level operations for file systems: 0, -EAGAIN or another failure. */
int migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
int migrate_folio_with_extra_refs(struct address_space *mapping, struct folio *dst, struct folio *src, int mode,
				  int extra_count);
int filemap_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
int buffer_migrate_folio(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
int buffer_migrate_folio_norefs(struct address_space *mapping, struct folio *dst, struct folio *src, int mode);
/* Moves the folio's cache slot and references to dst: 0 or -EAGAIN. */
int folio_migrate_mapping(struct address_space *mapping, struct folio *dst, struct folio *src, int extra_count);
void folio_migrate_flags(struct folio *dst, struct folio *src);
void folio_migrate_copy(struct folio *dst, struct folio *src);

typedef struct folio *(*migrate_new_folio_t)(struct folio *src, unsigned long private_value);
typedef void (*migrate_free_folio_t)(struct folio *dst, unsigned long private_value);

// Returns the number of folios not migrated (left on `list`), 0 when the
// list ended empty, or -ENOMEM when no destination could be allocated.
int migrate_folio_list(struct list_head *list, migrate_new_folio_t alloc, migrate_free_folio_t free,
		       unsigned long private_value, int mode, int reason, unsigned int *nr_succeeded);
void migrate_return_isolated_list(struct list_head *list);
struct folio *migrate_alloc_target(struct folio *src, unsigned long private_value);
