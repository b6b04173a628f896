// The swap cache's lines of the memory report. No swap area can be
// enabled yet, so the cache and the swap space are empty.
#include <zelvo/printk.h>
#include <zelvo/errno.h>
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>

#include <zelvo/pagemap.h>

#include "internal.h"

static unsigned long swap_cache_pages;
// Free swap pages over all areas.
atomic_long_t nr_swap_pages;

void swap_cache_report(void)
{
	printk("%lu pages in swap cache\n", swap_cache_pages);
	printk("Free swap  = %ldkB\n", get_nr_swap_pages() << (PAGE_SHIFT - 10));
	printk("Total swap = %lukB\n", (unsigned long)total_swap_pages << (PAGE_SHIFT - 10));
}

int swap_duplicate(swp_entry_t entry)
{
	(void)entry;
	return -ENOENT;
}

void swap_free(swp_entry_t entry) { (void)entry; }

// No swap area can be enabled, so no entry has one.
bool get_swap_device(swp_entry_t entry)
{
	(void)entry;
	return false;
}

void put_swap_device(swp_entry_t entry) { (void)entry; }

void folio_release_swap_slot(struct folio *folio)
{
	struct page *head = &folio->page;

	if (!page_flag_test(head, PG_swapcache) || page_flag_test(head, PG_writeback))
		return;
	swap_free({ head->private_ });
	head->private_ = 0;
	page_flag_clear(head, PG_swapcache);
	put_page(head);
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
