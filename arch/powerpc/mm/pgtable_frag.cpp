// Page-table pages: one zeroed page per table, with a fragment count (the
// page's private word) so that the table's last user frees it. User tables
// may be freed after an RCU grace period, when lock-free walkers could still
// see them. Page directories of user spaces come from a slab cache.
#include <zelvo/atomic.h>
#include <zelvo/bug.h>
#include <zelvo/gfp.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/panic.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/string.h>
#include <zelvo/vmstat.h>
#include <arch/pgtable.h>

#define PGTABLE_GFP (GFP_KERNEL | __GFP_ZERO | __GFP_COMP)
// The page waits for a grace period before it is freed (PG_active).
#define PG_pgtable_deferred PG_active

static atomic_t *pgtable_frag_count(struct page *page) { return (atomic_t *)&page->private_; }

static void page_table_mark(struct page *page) { page->mapcount.counter &= ~(int)PG_table; }
static void page_table_unmark(struct page *page) { page->mapcount.counter |= (int)PG_table; }

pte_t *pte_fragment_alloc(struct mm_struct *mm, int kernel)
{
	struct page *page = alloc_page(kernel ? PGTABLE_GFP : PGTABLE_GFP | __GFP_ACCOUNT);

	if (!page)
		return nullptr;
	if (!kernel) {
		page_table_mark(page);
		mod_lruvec_page_state(page, NR_PAGETABLE, 1);
	}
	atomic_set(pgtable_frag_count(page), 1);
	return (pte_t *)page_address(page);
}

static void pgtable_page_free_rcu(struct callback_head *head)
{
	struct page *page = container_of((struct list_head *)head, struct page, lru);

	__free_page(page);
}

void pte_fragment_free(pte_t *table, int kernel)
{
	struct page *page = virt_to_page(table);

	// Tables from boot memory become ordinary managed pages.
	if (PageReserved(page)) {
		free_reserved_pages_range(table, (char *)table + PAGE_SIZE, -1, nullptr);
		return;
	}
	BUG_ON(atomic_read(pgtable_frag_count(page)) <= 0);
	if (!atomic_dec_and_test(pgtable_frag_count(page)))
		return;
	if (kernel) {
		__free_page(page);
		return;
	}
	page_table_unmark(page);
	mod_lruvec_page_state(page, NR_PAGETABLE, -1);
	if (page_flag_test(page, PG_pgtable_deferred)) {
		page_flag_clear(page, PG_pgtable_deferred);
		call_rcu((struct callback_head *)&page->lru, pgtable_page_free_rcu);
	} else {
		__free_page(page);
	}
}

struct kmem_cache *pgtable_cache_slots[16];

// Zeroing constructors, one per object size 4 << shift: the small ones by
// byte stores, the others by one fill.
template <unsigned int Shift> static void pgtable_ctor(void *addr)
{
	constexpr unsigned long size = 4UL << Shift;

	if (size <= 32) {
		for (unsigned long i = 0; i < size; i++)
			((volatile u8 *)addr)[i] = 0;
	} else {
		memset(addr, 0, size);
	}
}

static void (*const pgtable_ctors[16])(void *) = {
	pgtable_ctor<0>,  pgtable_ctor<1>,  pgtable_ctor<2>,  pgtable_ctor<3>,  pgtable_ctor<4>,  pgtable_ctor<5>,
	pgtable_ctor<6>,  pgtable_ctor<7>,  pgtable_ctor<8>,  pgtable_ctor<9>,  pgtable_ctor<10>, pgtable_ctor<11>,
	pgtable_ctor<12>, pgtable_ctor<13>, pgtable_ctor<14>, pgtable_ctor<15>,
};

void pgtable_cache_add(unsigned int shift)
{
	BUG_ON(shift > 15);
	if (pgtable_cache_slots[shift])
		return;
	unsigned int size = 4U << shift;
	char *name = kasprintf(GFP_KERNEL, "pgtable-2^%d", shift);
	struct kmem_cache *cache = name ? kmem_cache_create(name, size, max(size, 64U), 0, pgtable_ctors[shift]) : nullptr;
	if (!cache)
		panic("Could not allocate pgtable cache for order %d", shift);
	pgtable_cache_slots[shift] = cache;
}

void pgtable_caches_init(void) { pgtable_cache_add(PGDIR_SHIFT - PAGE_SHIFT); }
