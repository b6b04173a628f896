// The swap cache, as the least the rest of the memory code needs of it: no
// folio is ever inserted yet, so look-ups find nothing and no shadow entry
// is left to clear; a folio marked as cached (its entry in its private
// word) leaves the cache through swap_cache_delete_folio. The memory
// report's swap lines.
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/rmap.h>

#include <zelvo/pagemap.h>

#include "internal.h"

static unsigned long swap_cache_pages;

void swap_cache_report(void)
{
	printk("%lu pages in swap cache\n", swap_cache_pages);
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

struct folio *swap_cache_lookup_folio(swp_entry_t entry, struct vm_area_struct *area, unsigned long addr)
{
	(void)entry;
	(void)area;
	(void)addr;
	return nullptr;
}

void swap_cache_remove_folio(struct folio *folio, swp_entry_t entry, void *shadow)
{
	(void)entry;
	(void)shadow;
	folio->page.private_ = 0;
	page_flag_clear(&folio->page, PG_swapcache);
}

// The cache's claim on the slot and its reference on the folio go.
void swap_cache_delete_folio(struct folio *folio)
{
	swp_entry_t entry = { folio->page.private_ };

	swap_cache_remove_folio(folio, entry, nullptr);
	put_swap_folio(folio, entry);
	for (unsigned long i = folio_nr_pages(folio); i; i--)
		put_page(&folio->page);
}

int swap_cache_insert_folio(struct folio *folio, swp_entry_t entry, gfp_t gfp, void **shadowp)
{
	(void)folio;
	(void)entry;
	(void)gfp;
	if (shadowp)
		*shadowp = nullptr;
	return -ENOMEM;
}

int swap_cache_writepage(struct folio *folio, struct writeback_control *wbc)
{
	(void)wbc;
	folio_unlock(folio);
	return 0;
}

struct page *swap_readahead_cluster(swp_entry_t entry, gfp_t gfp, struct vm_fault *vmf)
{
	(void)entry;
	(void)gfp;
	(void)vmf;
	return nullptr;
}

void swap_cache_shadows_clear(int type, unsigned long begin, unsigned long end)
{
	(void)type;
	(void)begin;
	(void)end;
}

// The migration holds the folio lock for as long as its entries stand.
void migration_entry_wait_pte(struct mm_struct *mm, pgd_t *pmd, unsigned long addr)
{
	spinlock_t *ptl;
	pte_t *pte = pte_map_lock(mm, pmd, addr, &ptl);

	if (!pte)
		return;
	pte_t entry = *pte;
	if (!is_swap_pte(entry) || !is_migration_entry(pte_to_swp_entry(entry))) {
		pte_unmap_unlock(pte, ptl);
		return;
	}
	migration_entry_wait_unlock(pte_to_swp_entry(entry), ptl);
}

// No swap area can be switched on yet, so there is no slot to give: the
// caller keeps the folio in memory.
bool add_to_swap(struct folio *folio)
{
	(void)folio;
	return false;
}
