// The node's LRU lists: folios are added and taken off at once. The list
// is chosen by swap backing and the active flag; there is no unevictable
// list yet, so unevictable folios sit on the inactive list of their kind.
#include <zelvo/swap.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/irqflags.h>

#include "internal.h"

static enum lru_list folio_lru_list(const struct folio *folio)
{
	bool file = !page_flag_test(&folio->page, PG_swapbacked);
	bool active = page_flag_test(&folio->page, PG_active) && !page_flag_test(&folio->page, PG_unevictable);
	return (enum lru_list)(2 * file + active);
}

static void lru_account(struct folio *folio, enum lru_list lru, long nr)
{
	mod_node_page_state(page_pgdat(&folio->page), (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), nr);
	mod_zone_page_state(page_zone(&folio->page), (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr);
}

void folio_add_lru(struct folio *folio)
{
	unsigned long flags;
	enum lru_list lru = folio_lru_list(folio);

	local_irq_save(flags);
	list_add(&folio->page.lru, &page_pgdat(&folio->page)->lruvec.lists[lru]);
	lru_account(folio, lru, (long)(1L << folio_order(folio)));
	page_flag_set(&folio->page, PG_lru);
	local_irq_restore(flags);
}

void lru_drain_local(void) {}

void lru_drain_local_zone(struct zone *zone)
{
	lru_drain_local();
	pcp_drain_zone_or_all(zone);
}

void lru_drain_all_cpus(void) { lru_drain_local(); }

void lruvec_del_folio(struct folio *folio)
{
	list_del_init(&folio->page.lru);
	lru_account(folio, folio_lru_list(folio), -(long)(1L << folio_order(folio)));
}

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
