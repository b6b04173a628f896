// The node's LRU lists: folios are added and taken off at once (there are
// no per-processor LRU batches yet; the mlock batch is the one drained).
// The list is chosen by the unevictable, swap-backing and active flags;
// the unevictable list is only counted, its folios keep their mlock count
// in the link.
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/list.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/irqflags.h>

#include "internal.h"

static enum lru_list folio_lru_list(const struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_unevictable))
		return LRU_UNEVICTABLE;
	int base = page_flag_test(&folio->page, PG_swapbacked) ? LRU_INACTIVE_ANON : LRU_INACTIVE_FILE;
	return (enum lru_list)(base + (page_flag_test(&folio->page, PG_active) ? 1 : 0));
}

static void lru_size_update(struct folio *folio, enum lru_list lru, long nr)
{
	mod_node_page_state(page_pgdat(&folio->page), (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), nr);
	mod_zone_page_state(page_zone(&folio->page), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr);
}

void lruvec_add_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	lru_size_update(folio, lru, (long)folio_nr_pages(folio));
	if (lru == LRU_UNEVICTABLE) {
		folio->page.lru.next = LIST_POISON1;
		return;
	}
	list_add(&folio->page.lru, &lruvec->lists[lru]);
}

void lruvec_del_folio(struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	lru_size_update(folio, lru, -(long)folio_nr_pages(folio));
	if (lru == LRU_UNEVICTABLE) {
		folio->page.lru.next = LIST_POISON1;
		folio->page.lru.prev = LIST_POISON2;
		return;
	}
	list_del_init(&folio->page.lru);
}

void folio_add_lru(struct folio *folio)
{
	unsigned long flags;

	local_irq_save(flags);
	lruvec_add_folio(&page_pgdat(&folio->page)->lruvec, folio);
	page_flag_set(&folio->page, PG_lru);
	local_irq_restore(flags);
}

// A new folio of a locked area goes to the unevictable list through the
// mlock batch; others to the list their flags name.
void folio_add_lru_for_area(struct folio *folio, struct vm_area_struct *area)
{
	if ((area->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
		mlock_new_folio_queue(folio);
	else
		folio_add_lru(folio);
}

void lru_drain_local(void) { mlock_drain_local_batch(); }

void lru_drain_local_zone(struct zone *zone)
{
	lru_drain_local();
	pcp_drain_zone_or_all(zone);
}

void lru_drain_all_cpus(void) { lru_drain_local(); }

void folio_lru_release(struct folio *folio)
{
	unsigned long flags;

	local_irq_save(flags);
	page_flag_clear(&folio->page, PG_lru);
	lruvec_del_folio(folio);
	local_irq_restore(flags);
}

bool folio_isolate_from_lru(struct folio *folio)
{
	unsigned long flags;

	if (!(__atomic_fetch_and(&folio->page.flags, ~(1UL << PG_lru), __ATOMIC_ACQ_REL) & (1UL << PG_lru)))
		return false;
	get_page(&folio->page);
	local_irq_save(flags);
	lruvec_del_folio(folio);
	local_irq_restore(flags);
	return true;
}

void folio_return_to_lru(struct folio *folio)
{
	folio_add_lru(folio);
	put_page(&folio->page);
}

// Clean anonymous folios become file-like: reclaim may drop them instead
// of writing them to swap.
void folio_mark_lazyfree(struct folio *folio)
{
	struct page *page = &folio->page;

	if (!folio_test_anon(folio) || !page_flag_test(page, PG_swapbacked) || page_flag_test(page, PG_swapcache) ||
	    page_flag_test(page, PG_unevictable))
		return;
	page_flag_clear(page, PG_active);
	page_flag_clear(page, PG_referenced);
	page_flag_clear(page, PG_swapbacked);
}

void folio_deactivate(struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long flags;

	if (page_flag_test(page, PG_unevictable))
		return;
	local_irq_save(flags);
	if (page_flag_test(page, PG_lru) && page_flag_test(page, PG_active)) {
		lruvec_del_folio(folio);
		page_flag_clear(page, PG_active);
		lruvec_add_folio(&page_pgdat(page)->lruvec, folio);
	}
	page_flag_clear(page, PG_referenced);
	local_irq_restore(flags);
}
