/*
 * Page tables as the memory-management code sees them (mm/pgtable-generic.cpp,
 * mm/pagewalk.cpp): two levels, the directory slot standing in for the
 * folded middle level; one page-table lock per address space; swap-style
 * entries; the range walker and the folio walker.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/mm.h>
#include <zelvo/spinlock.h>
#include <arch/pgtable.h>

typedef pgd_t pmd_t;

static inline bool pte_none(pte_t pte) { return !pte; }

/* The frame of the shared page of zeroes that read faults map. */
static inline unsigned long zero_page_pfn(void) { return ((unsigned long)empty_zero_page - PAGE_OFFSET) >> PAGE_SHIFT; }

/*
 * Swap-style entries: present clear, type in bits 7..3, offset in 31..8,
 * PTE_RW the exclusive marker. The swap code's own word packs type into
 * bits 30..26 and offset into 25..0.
 */
typedef struct {
	unsigned long val;
} swp_entry_t;

#define SWP_TYPE_SHIFT 26
#define SWP_OFFSET_MASK ((1UL << SWP_TYPE_SHIFT) - 1)
#define MAX_SWAPFILES 28
#define SWP_MIGRATION_READ 28
#define SWP_MIGRATION_READ_EXCLUSIVE 29
#define SWP_MIGRATION_WRITE 30
#define SWP_PTE_MARKER 31
/* Migration entries: the frame in the low 20 bits, accessed and dirty above it. */
#define SWP_PFN_MASK 0xfffffUL
#define SWP_MIG_YOUNG 0x100000UL
#define SWP_MIG_DIRTY 0x200000UL
static_assert((SWP_MIGRATION_WRITE << SWP_TYPE_SHIFT) == 0x78000000 &&
		      (SWP_MIGRATION_READ_EXCLUSIVE << SWP_TYPE_SHIFT) == 0x74000000 &&
		      (SWP_MIGRATION_READ << SWP_TYPE_SHIFT) == 0x70000000,
	      "migration entry words");

static inline swp_entry_t swp_entry(unsigned int type, unsigned long offset)
{
	return { ((unsigned long)type << SWP_TYPE_SHIFT) | (offset & SWP_OFFSET_MASK) };
}
static inline unsigned int swp_type(swp_entry_t e) { return e.val >> SWP_TYPE_SHIFT; }
static inline unsigned long swp_offset(swp_entry_t e) { return e.val & SWP_OFFSET_MASK; }
static inline unsigned long swp_offset_pfn(swp_entry_t e) { return e.val & SWP_PFN_MASK; }

static inline bool is_swap_pte(pte_t pte) { return !pte_none(pte) && !pte_present(pte); }
static inline bool pte_swp_exclusive(pte_t pte) { return pte & PTE_RW; }
static inline pte_t pte_swp_mkexclusive(pte_t pte) { return pte | PTE_RW; }
static inline swp_entry_t pte_to_swp_entry(pte_t pte)
{
	return swp_entry((pte >> 3) & 0x1f, pte >> 8);
}
static inline pte_t swp_entry_to_pte(swp_entry_t e) { return (swp_offset(e) << 8) | ((pte_t)swp_type(e) << 3); }

/* Marker entries (type 31): the offset says what they mark. */
#define PTE_MARKER_POISONED 0x2UL
static inline bool is_pte_marker_entry(swp_entry_t e) { return swp_type(e) == SWP_PTE_MARKER; }
static inline pte_t make_poisoned_marker_pte(void) { return swp_entry_to_pte(swp_entry(SWP_PTE_MARKER, PTE_MARKER_POISONED)); }
static_assert((PTE_MARKER_POISONED << 8 | SWP_PTE_MARKER << 3) == 0x2f8, "the poisoned marker entry");

static inline bool is_migration_entry(swp_entry_t e)
{
	unsigned int t = swp_type(e);
	return t >= SWP_MIGRATION_READ && t <= SWP_MIGRATION_WRITE;
}
static inline swp_entry_t make_migration_entry(unsigned int type, unsigned long pfn)
{
	return swp_entry(type, pfn & SWP_PFN_MASK);
}

/* The page-table lock of a space: one guards all its tables. */
static inline spinlock_t *pte_lockptr(struct mm_struct *mm) { return &mm->page_table_lock; }

/* Entry pointers with and without the lock; null when there is no table. */
pte_t *pte_map_lock(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp);
pte_t *pte_map_nolock(pmd_t *pmd, unsigned long addr, pmd_t *pmdvalp);
pte_t *pte_map_nolock_ptl(struct mm_struct *mm, pmd_t *pmd, unsigned long addr, spinlock_t **ptlp);
static inline void pte_unmap_unlock(pte_t *pte, spinlock_t *ptl)
{
	(void)pte;
	spin_unlock(ptl);
}
/* Reports and clears a corrupt directory entry. */
void pgtable_clear_bad_entry(pmd_t *pmd);
static inline bool pmd_bad(pmd_t entry) { return entry & ~(pmd_t)PTE_RPN_MASK; }
static inline pmd_t *pmd_offset_of(struct mm_struct *mm, unsigned long addr) { return mm->page_dir + pgd_index(addr); }

int pte_table_alloc(struct mm_struct *mm, pmd_t *pmd);
/* The locked entry of addr, allocating its table when there is none; null without memory (mm/memory.cpp). */
pte_t *pte_lookup_or_alloc_locked(struct mm_struct *mm, unsigned long addr, spinlock_t **ptl);
void pmd_install_table(struct mm_struct *mm, pmd_t *pmd, pte_t **table);

bool pte_clear_young_flush(struct vm_area_struct *area, unsigned long addr, pte_t *ptep);
pte_t pte_get_and_clear_flush(struct vm_area_struct *area, unsigned long addr, pte_t *ptep);

struct page *area_normal_page(struct vm_area_struct *area, unsigned long addr, pte_t pte);
struct folio *area_normal_folio(struct vm_area_struct *area, unsigned long addr, pte_t pte);
void report_bad_page_map(struct vm_area_struct *area, unsigned long addr, pte_t pte, struct page *page);
/* For tests: the report window starts afresh. */
void report_bad_page_map_reset(void);

int follow_pte(struct mm_struct *mm, unsigned long addr, pte_t **ptepp, spinlock_t **ptlp);
int follow_pfn(struct vm_area_struct *area, unsigned long addr, unsigned long *pfn);

int apply_to_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn, void *data);

/* The range walker. */
enum page_walk_action {
	WALK_DESCEND = 0,
	WALK_SKIP = 1,
	WALK_AGAIN = 2,
};

enum page_walk_lock {
	PGWALK_RDLOCK = 0,
	PGWALK_WRLOCK = 1,
	PGWALK_NOLOCK = 2,
};

struct page_walk_state;

struct page_walk_ops {
	int (*on_pgd)(pgd_t *pgd, unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*on_p4d)(pgd_t *p4d, unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*on_pud)(pgd_t *pud, unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*on_pmd)(pmd_t *pmd, unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*on_pte)(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*on_hole)(unsigned long addr, unsigned long next, int depth, struct page_walk_state *walk);
	int (*on_huge_entry)(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
			     struct page_walk_state *walk);
	int (*test_area)(unsigned long addr, unsigned long next, struct page_walk_state *walk);
	int (*before_area)(unsigned long addr, unsigned long next, struct page_walk_state *walk);
	void (*after_area)(struct page_walk_state *walk);
	enum page_walk_lock lock_mode;
};

struct page_walk_state {
	const struct page_walk_ops *ops;
	struct mm_struct *mm;
	pgd_t *pgd;
	struct vm_area_struct *vma;
	enum page_walk_action action;
	bool no_vma;
	void *private_data;
};

int page_walk_range(struct mm_struct *mm, unsigned long start, unsigned long end, const struct page_walk_ops *ops,
		    void *private_data);

/* The entries of one area that map a range of frames. */
#define FOLIO_WALK_SYNC 1
#define FOLIO_WALK_MIGRATION 2

struct folio_pte_walk_state {
	unsigned long pfn;
	unsigned long nr_pages;
	unsigned long pgoff;
	struct vm_area_struct *vma;
	unsigned long address;
	pmd_t *pmd;
	pte_t *pte;
	spinlock_t *ptl;
	unsigned int flags;
};

bool folio_area_pte_walk(struct folio_pte_walk_state *pvmw);
/* Ends a walk early, dropping the lock it holds. */
static inline void folio_area_pte_walk_done(struct folio_pte_walk_state *pvmw)
{
	if (pvmw->ptl)
		spin_unlock(pvmw->ptl);
	pvmw->ptl = nullptr;
}
