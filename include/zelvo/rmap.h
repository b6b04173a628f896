/*
 * The reverse map: from a folio back to the page-table entries that map it.
 * File folios are found through their mapping's tree of areas; anonymous
 * ones through an anon_vma, which links every area of a process tree that
 * may hold copies of the same pages after fork.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm.h>
#include <zelvo/rbtree.h>
#include <zelvo/rwsem.h>
#include <zelvo/atomic.h>

struct mem_cgroup;

struct anon_vma {
	/* Root of the tree; a root points to itself. Only its rwsem is taken. */
	struct anon_vma *root;
	struct rw_semaphore rwsem;
	atomic_t refs;
	/* anon_vmas whose parent is this one; a root counts itself once. */
	unsigned int child_count;
	/* Areas whose own anon_vma this is. */
	unsigned int active_area_count;
	struct anon_vma *parent;
	/* The chain links under this anon_vma, by the page range of their areas. */
	struct rb_root_cached chain_tree;
};

/* One area linked under one anon_vma. */
struct anon_vma_chain {
	struct vm_area_struct *area;
	struct anon_vma *anon_vma;
	struct list_head area_link;
	struct rb_node tree_node;
	unsigned long subtree_last;
};

/* The tag bits of a folio's mapping word. */
#define PAGE_MAPPING_ANON 0x1UL
#define PAGE_MAPPING_MOVABLE 0x2UL
#define PAGE_MAPPING_FLAGS 0x3UL

/* Page flag bit of an anonymous page exclusive to one process. */
#define PG_anon_exclusive PG_mappedtodisk

/* Large folios keep their mapping counts in the second page. */
static inline atomic_t *folio_entire_mapcount_ptr(struct folio *folio)
{
	return (atomic_t *)&folio_page(folio, 1)->mapping;
}
static inline atomic_t *folio_nr_pages_mapped_ptr(struct folio *folio)
{
	return (atomic_t *)&folio_page(folio, 1)->index;
}
static inline atomic_t *folio_pincount_ptr(struct folio *folio)
{
	return (atomic_t *)&folio_page(folio, 1)->private_;
}
/* The mapped-page count's bits and the whole-folio bias above them. */
#define FOLIO_PAGES_MAPPED 0x7fffff
#define COMPOUND_MAPPED 0x800000

static inline unsigned long folio_nr_pages(const struct folio *folio) { return 1UL << folio_order(folio); }
static inline unsigned long folio_pfn(const struct folio *folio) { return page_to_pfn(&folio->page); }
static inline bool folio_test_anon(const struct folio *folio)
{
	return ((unsigned long)folio->page.mapping & PAGE_MAPPING_ANON) != 0;
}
static inline struct anon_vma *folio_anon_vma(const struct folio *folio)
{
	unsigned long word = (unsigned long)READ_ONCE(folio->page.mapping);

	if ((word & PAGE_MAPPING_FLAGS) != PAGE_MAPPING_ANON)
		return nullptr;
	return (struct anon_vma *)(word - PAGE_MAPPING_ANON);
}
/* The file mapping of a folio: null for anonymous and movable ones. */
static inline struct address_space *folio_mapping(const struct folio *folio)
{
	unsigned long word = (unsigned long)READ_ONCE(folio->page.mapping);

	if (word & PAGE_MAPPING_FLAGS)
		return nullptr;
	return (struct address_space *)word;
}
/*
 * The folio lock (PG_locked of the head page). Its waiters sleep in the
 * shared folio wait table (mm/filemap.cpp, include/zelvo/pagemap.h).
 */
static inline bool folio_trylock(struct folio *folio)
{
	return !(__atomic_fetch_or(&folio->page.flags, 1UL << PG_locked, __ATOMIC_ACQUIRE) & (1UL << PG_locked));
}
/* Clears the lock and wakes a waiter when the folio has any. */
void folio_unlock(struct folio *folio);
/* Sleeps uninterruptibly until the lock is had; the killable form: 0 or -EINTR. */
void __folio_lock(struct folio *folio);
int __folio_lock_killable(struct folio *folio);
static inline void folio_lock(struct folio *folio)
{
	if (!folio_trylock(folio))
		__folio_lock(folio);
}
static inline int folio_lock_killable(struct folio *folio)
{
	return folio_trylock(folio) ? 0 : __folio_lock_killable(folio);
}

/* Mapped by at least one page-table entry. */
bool folio_mapped(struct folio *folio);
/* The small-folio reference count above which the folio may be pinned; a large one counts pins. */
#define GUP_PIN_COUNTING_BIAS 1024
bool folio_maybe_dma_pinned(struct folio *folio);

/* Unmap and migrate flags. */
#define UNMAP_SPLIT_HUGE 0x04
#define UNMAP_IGNORE_MLOCK 0x08
#define UNMAP_SYNC 0x10
#define UNMAP_BATCH_FLUSH 0x40
#define UNMAP_RMAP_LOCKED 0x80

/* Add flags. */
#define RMAP_ADD_EXCLUSIVE 0x1
#define RMAP_ADD_COMPOUND 0x2


/* The control record of one reverse-map walk. */
struct rmap_walk_ops {
	void *arg;
	/* Give up instead of sleeping on a busy anon_vma or mapping lock... */
	bool try_lock;
	/* ...and say so here. */
	bool contended;
	bool (*one)(struct folio *folio, struct vm_area_struct *area, unsigned long address, void *arg);
	bool (*done)(struct folio *folio);
	struct anon_vma *(*anon_lock)(struct folio *folio, struct rmap_walk_ops *ops);
	bool (*skip_area)(struct vm_area_struct *area, void *arg);
};

struct rmap_referenced_arg {
	int mappings_left;
	int referenced;
	unsigned long area_flags;
	struct mem_cgroup *memcg;
};

/* Lifecycle; the caller holds the address space's mmap lock. 0 or -ENOMEM. */
int anon_vma_prepare_area(struct vm_area_struct *area);
int anon_vma_copy_area_links(struct vm_area_struct *dst, struct vm_area_struct *src);
int anon_vma_fork_area(struct vm_area_struct *child_area, struct vm_area_struct *parent_area);
void anon_vma_unlink_area(struct vm_area_struct *area);
void anon_vma_release(struct anon_vma *av);
struct anon_vma *folio_hold_anon_vma(struct folio *folio);
/* Drops a reference taken on an anon_vma, releasing it at zero. */
void anon_vma_put(struct anon_vma *av);
/* Creates the "anon_vma" and "anon_vma_chain" caches. */
void anon_vma_caches_init(void);

/* Walks. */
void rmap_walk_folio(struct folio *folio, struct rmap_walk_ops *ops);
void rmap_walk_anon_folio(struct folio *folio, struct rmap_walk_ops *ops, bool locked);
void rmap_walk_file_folio(struct folio *folio, struct rmap_walk_ops *ops, bool locked);
struct anon_vma *rmap_lock_anon_vma_read(struct folio *folio, struct rmap_walk_ops *ops);
/* The address of the folio's first page in the area, or -EFAULT. */
unsigned long folio_address_in_area(struct folio *folio, struct vm_area_struct *area);

/* Map counts; the caller holds the entry's page-table lock. */
void rmap_add_new_anon_folio(struct folio *folio, struct vm_area_struct *area, unsigned long address);
void rmap_add_anon_page(struct page *page, struct vm_area_struct *area, unsigned long address, unsigned int flags);
void rmap_add_file_page(struct page *page, struct vm_area_struct *area, bool compound);
void rmap_add_file_pages(struct folio *folio, struct page *page, int count, struct vm_area_struct *area,
			 bool compound);
void rmap_remove_page(struct page *page, struct vm_area_struct *area, bool compound);
void anon_rmap_move_to_area(struct page *page, struct vm_area_struct *area);
int folio_count_mappings(struct folio *folio);

/* Folio-level operations; the caller holds the folio lock unless stated. */
int folio_count_references(struct folio *folio, bool is_locked, struct mem_cgroup *memcg,
			   unsigned long *area_flags_out);
int folio_mkclean(struct folio *folio);
void rmap_unmap_folio(struct folio *folio, unsigned int flags);
void rmap_install_migration_entries(struct folio *folio, unsigned int flags);
bool rmap_folio_unmapped(struct folio *folio);
