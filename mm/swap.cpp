// The LRU lists: folios are added and taken off at once under their
// vector's lock (there are no per-processor LRU batches yet; the mlock
// batch is the one drained). The list is chosen by the unevictable,
// swap-backing and active flags; the unevictable list is only counted, its
// folios keep their mlock count in the link. The reclaim cost that
// balances the two sides is kept here too.
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/list.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/irqflags.h>
#include <zelvo/bitops.h>
#include <zelvo/fs.h>
#include <zelvo/memcontrol.h>

#include "internal.h"

bool folio_evictable(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_mlocked))
		return false;
	struct address_space *mapping = folio_mapping(folio);
	return !mapping || !test_bit(AS_UNEVICTABLE, &mapping->flags);
}

static void lru_list_link_folio(struct lruvec *lruvec, struct folio *folio, bool tail)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_insert_folio(lruvec, folio, tail))
		return;
	lru_account_size(lruvec, lru, folio_zonenum(folio), (long)folio_nr_pages(folio));
	// The unevictable list is only counted: the link's second word is the mlock count.
	if (lru == LRU_UNEVICTABLE)
		folio->page.lru.next = LIST_POISON1;
	else if (tail)
		list_add_tail(&folio->page.lru, &lruvec->lists[lru]);
	else
		list_add(&folio->page.lru, &lruvec->lists[lru]);
}

void lru_list_add_folio(struct lruvec *lruvec, struct folio *folio) { lru_list_link_folio(lruvec, folio, false); }

void lru_list_add_folio_tail(struct lruvec *lruvec, struct folio *folio) { lru_list_link_folio(lruvec, folio, true); }

void lru_list_del_folio(struct lruvec *lruvec, struct folio *folio)
{
	enum lru_list lru = folio_lru_list(folio);

	if (lru_gen_remove_folio(lruvec, folio, false))
		return;
	if (lru == LRU_UNEVICTABLE) {
		folio->page.lru.next = LIST_POISON1;
		folio->page.lru.prev = LIST_POISON2;
	} else {
		list_del_init(&folio->page.lru);
	}
	lru_account_size(lruvec, lru, folio_zonenum(folio), -(long)folio_nr_pages(folio));
}

// The add step: a folio that may not be evicted goes to the unevictable list.
void folio_add_lru(struct folio *folio)
{
	struct page *page = &folio->page;
	unsigned long nr = folio_nr_pages(folio);
	unsigned long flags;
	bool was_unevictable = page_flag_test(page, PG_unevictable);

	page_flag_clear(page, PG_unevictable);
	if (folio_evictable(folio)) {
		if (was_unevictable)
			count_vm_events(UNEVICTABLE_PGRESCUED, nr);
	} else {
		page_flag_clear(page, PG_active);
		page_flag_set(page, PG_unevictable);
		folio->page.lru_second_word = 0;
		if (!was_unevictable)
			count_vm_events(UNEVICTABLE_PGCULLED, nr);
	}
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
	lru_list_add_folio(lruvec, folio);
	page_flag_set(page, PG_lru);
	lruvec_unlock_irqrestore(lruvec, flags);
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
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);

	page_flag_clear(&folio->page, PG_lru);
	lru_list_del_folio(lruvec, folio);
	lruvec_unlock_irqrestore(lruvec, flags);
}

bool folio_isolate_from_lru(struct folio *folio)
{
	unsigned long flags;

	if (!folio_test_clear_lru(folio))
		return false;
	get_page(&folio->page);
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
	lru_list_del_folio(lruvec, folio);
	lruvec_unlock_irqrestore(lruvec, flags);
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
	struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
	if (page_flag_test(page, PG_lru) && page_flag_test(page, PG_active)) {
		lru_list_del_folio(lruvec, folio);
		page_flag_clear(page, PG_active);
		lru_list_add_folio(lruvec, folio);
	}
	page_flag_clear(page, PG_referenced);
	lruvec_unlock_irqrestore(lruvec, flags);
}

// Reclaim cost balances anonymous against file scanning: I/O costs 32
// rotations. Both sides halve once their sum passes a quarter of the lists,
// so recent costs weigh most.
void lru_record_reclaim_cost(struct lruvec *lruvec, bool file, unsigned int nr_io, unsigned int nr_rotated)
{
	unsigned long cost = (unsigned long)nr_io * 32 + nr_rotated;

	for (; lruvec; lruvec = parent_lruvec(lruvec)) {
		spin_lock_irq(&lruvec->lock);
		if (file)
			lruvec->file_reclaim_cost += cost;
		else
			lruvec->anon_reclaim_cost += cost;
		unsigned long size = 0;
		for (int lru = LRU_INACTIVE_ANON; lru <= LRU_ACTIVE_FILE; lru++)
			size += lruvec_page_state_local(lruvec, (enum node_stat_item)(NR_INACTIVE_ANON + lru));
		if (lruvec->file_reclaim_cost + lruvec->anon_reclaim_cost > size / 4) {
			lruvec->file_reclaim_cost /= 2;
			lruvec->anon_reclaim_cost /= 2;
		}
		spin_unlock_irq(&lruvec->lock);
	}
}

void lru_record_refault_cost(struct folio *folio)
{
	lru_record_reclaim_cost(folio_lruvec(folio), folio_is_file_lru(folio), (unsigned int)folio_nr_pages(folio), 0);
}
