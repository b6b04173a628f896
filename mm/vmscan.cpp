// Reclaim's LRU vectors and the pieces every scanning policy stands on:
// taking batches of folios off a list tail and putting them back, the
// rescue of folios that became evictable again, the inactive/active
// balance and the throttle where reclaimers and write-back meet. Also the
// entry points the page allocator calls: there is no kswapd thread yet, so a
// wake-up records what the node was asked to balance, and direct reclaim
// does not scan yet.
#include <zelvo/mmzone.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>
#include <zelvo/timer.h>
#include <zelvo/swap.h>
#include <zelvo/string.h>
#include <zelvo/jiffies.h>
#include <zelvo/memcontrol.h>
#include <zelvo/folio_batch.h>
#include <zelvo/rmap.h>
#include <zelvo/math.h>
#include <zelvo/bug.h>
#include <zelvo/module.h>

#include "internal.h"

// How reclaim weighs anonymous against file pages (0..200); vm.swappiness.
int vm_swappiness = 60;

void kswapd_wake(struct zone *zone, gfp_t gfp, unsigned int order, int highest_zoneidx)
{
	(void)gfp;
	if (!managed_zone(zone))
		return;
	struct pglist_data *pgdat = zone->node;
	if (pgdat->kswapd_highest_zoneidx < highest_zoneidx)
		pgdat->kswapd_highest_zoneidx = highest_zoneidx;
	if (pgdat->kswapd_order < (int)order)
		pgdat->kswapd_order = (int)order;
	if (waitqueue_active(&pgdat->kswapd_wait))
		wake_up_interruptible(&pgdat->kswapd_wait);
}

unsigned long zone_reclaimable_page_count(struct zone *zone)
{
	unsigned long nr = (unsigned long)(zone_page_state(zone, NR_ZONE_INACTIVE_FILE) +
					   zone_page_state(zone, NR_ZONE_ACTIVE_FILE));
	// Anonymous pages can only go where there is swap to put them.
	if (get_nr_swap_pages() > 0)
		nr += (unsigned long)(zone_page_state(zone, NR_ZONE_INACTIVE_ANON) +
				      zone_page_state(zone, NR_ZONE_ACTIVE_ANON));
	return nr ? nr : (unsigned long)zone_page_state(zone, NR_FREE_PAGES);
}

unsigned long reclaim_direct_pages(struct zone_list *zonelist, unsigned int order, gfp_t gfp, void *nodemask)
{
	(void)zonelist;
	(void)order;
	(void)nodemask;
	// No page is on an LRU list yet, so nothing can be reclaimed; the
	// caller stalled all the same.
	count_vm_event(gfp_zone(gfp) == ZONE_MOVABLE ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL);
	return 0;
}

/* ---- LRU vectors ---------------------------------------------------------- */

void lruvec_init_lists(struct lruvec *lruvec)
{
	memset(lruvec, 0, sizeof(*lruvec));
	spin_lock_init(&lruvec->lock);
	for (auto &l : lruvec->lists)
		INIT_LIST_HEAD(&l);
}

void lru_account_size(struct lruvec *lruvec, enum lru_list lru, int zid, long nr_pages)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	lruvec_mod_state(lruvec, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), nr_pages);
	mod_zone_page_state(&pgdat->zones[zid], (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr_pages);
	if (!mem_cgroup_disabled())
		mem_cgroup_update_lru_size(lruvec, lru, zid, (int)nr_pages);
}

// The generation lists are not kept yet: their mode switch stays off and
// every folio goes to the list of its kind.
bool lru_gen_on;
bool lru_gen_insert_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming) { return false; }
bool lru_gen_remove_folio(struct lruvec *lruvec, struct folio *folio, bool reclaiming) { return false; }

void task_set_reclaim_progress(struct task_struct *task, struct reclaim_progress *rp)
{
	// One reclaim at a time: installing over a record or clearing none is a fault of the caller.
	WARN_ON_ONCE(rp && task->reclaim_progress);
	WARN_ON_ONCE(!rp && !task->reclaim_progress);
	task->reclaim_progress = rp;
}

static struct folio *lru_tail_folio(struct list_head *list)
{
	return (struct folio *)list_last_entry(list, struct page, lru);
}

unsigned long lru_isolate_batch(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, struct reclaim_request *rr, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0, scan = 0, total_scan = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	LIST_HEAD(folios_skipped);

	while (scan < nr_to_scan && !list_empty(src)) {
		struct folio *folio = lru_tail_folio(src);
		unsigned long nr = folio_nr_pages(folio);
		int zid = folio_zonenum(folio);
		struct list_head *move_to = src;

		total_scan += nr;
		if (zid > rr->highest_zone) {
			nr_skipped[zid] += nr;
			list_move(&folio->page.lru, &folios_skipped);
			continue;
		}
		scan += nr;
		if (!page_flag_test(&folio->page, PG_lru))
			goto move;
		if (!rr->allow_unmap && folio_mapped(folio))
			goto move;
		// A folio whose last reference went is on its way to be freed.
		if (!page_ref_get_unless_zero(&folio->page))
			goto move;
		if (!folio_test_clear_lru(folio)) {
			put_page(&folio->page);
			goto move;
		}
		nr_taken += nr;
		nr_zone_taken[zid] += nr;
		move_to = dst;
move:
		list_move(&folio->page.lru, move_to);
	}

	// Skipped folios go to the head, so they are not looked at again at once.
	if (!list_empty(&folios_skipped)) {
		list_splice(&folios_skipped, src);
		for (int zid = 0; zid < MAX_NR_ZONES; zid++)
			if (nr_skipped[zid])
				__count_vm_events((enum vm_event_item)(PGSKIP_NORMAL + zid), nr_skipped[zid]);
	}
	*nr_scanned = total_scan;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++)
		if (nr_zone_taken[zid])
			lru_account_size(lruvec, lru, zid, -(long)nr_zone_taken[zid]);
	return nr_taken;
}

unsigned long lru_return_batch(struct lruvec *lruvec, struct list_head *list)
{
	unsigned long nr_moved = 0;
	LIST_HEAD(folios_to_free);

	while (!list_empty(list)) {
		struct folio *folio = lru_tail_folio(list);
		struct page *page = &folio->page;
		unsigned long nr = folio_nr_pages(folio);

		list_del(&page->lru);
		if (!folio_evictable(folio)) {
			spin_unlock_irq(&lruvec->lock);
			folio_add_lru(folio);
			put_page(page);
			spin_lock_irq(&lruvec->lock);
			continue;
		}
		page_flag_set(page, PG_lru);
		if (page_ref_dec_and_test(page)) {
			page_flag_clear(page, PG_lru);
			if (!(page_flag_test(page, PG_active) && page_flag_test(page, PG_unevictable))) {
				page_flag_clear(page, PG_active);
				page_flag_clear(page, PG_unevictable);
			}
			if (folio_test_large(folio)) {
				spin_unlock_irq(&lruvec->lock);
				folio_free_large(folio);
				spin_lock_irq(&lruvec->lock);
			} else {
				list_add(&page->lru, &folios_to_free);
			}
			continue;
		}
		lru_list_add_folio(lruvec, folio);
		nr_moved += nr;
		if (page_flag_test(page, PG_active))
			workingset_advance_clock(lruvec, nr);
	}
	list_splice(&folios_to_free, list);
	return nr_moved;
}

void check_move_unevictable_folios(struct folio_batch *fbatch)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0, pgscanned = 0, pgrescued = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->entries[i];
		unsigned long nr = folio_nr_pages(folio);

		pgscanned += nr;
		if (!folio_test_clear_lru(folio))
			continue;
		struct lruvec *want = folio_lruvec(folio);
		if (want != lruvec) {
			if (lruvec)
				lruvec_unlock_irqrestore(lruvec, flags);
			lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
		}
		if (folio_evictable(folio) && page_flag_test(&folio->page, PG_unevictable)) {
			lru_list_del_folio(lruvec, folio);
			page_flag_clear(&folio->page, PG_unevictable);
			lru_list_add_folio(lruvec, folio);
			pgrescued += nr;
		}
		page_flag_set(&folio->page, PG_lru);
	}
	if (lruvec) {
		__count_vm_events(UNEVICTABLE_PGRESCUED, pgrescued);
		__count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
		lruvec_unlock_irqrestore(lruvec, flags);
	} else if (pgscanned) {
		count_vm_events(UNEVICTABLE_PGSCANNED, pgscanned);
	}
}
EXPORT_SYMBOL(check_move_unevictable_folios);

// The inactive list may be smaller than the active one the more memory
// there is: by the square root of ten times its size in GiB.
bool inactive_list_is_low(struct lruvec *lruvec, enum lru_list inactive_lru)
{
	unsigned long inactive = lruvec_page_state(lruvec, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)inactive_lru));
	unsigned long active = lruvec_page_state(lruvec, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)inactive_lru + 1));
	unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;

	return inactive * ratio < active;
}

/* ---- The reclaim throttle -------------------------------------------------- */

// Reclaim that fails this often in a row leaves the node to the OOM killer.
#define MAX_RECLAIM_RETRIES 16

// True when write-back cannot be what holds reclaim up: twice the pages
// pending write-out are at most the reclaimable ones.
static bool node_write_pending_low(struct pglist_data *pgdat)
{
	unsigned long write_pending = 0, reclaimable = 0;

	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->zones[z];
		if (!managed_zone(zone))
			continue;
		reclaimable += zone_reclaimable_page_count(zone);
		write_pending += (unsigned long)zone_page_state(zone, NR_ZONE_WRITE_PENDING);
	}
	return 2 * write_pending <= reclaimable;
}

void reclaim_throttle_node(struct pglist_data *pgdat, int reason)
{
	wait_queue_head_t *wqh;
	struct wait_queue_entry wait;
	long timeout;

	// Kernel threads and user workers may be what the others wait for.
	if (!current_is_kswapd() && (current->flags & (TASKF_USER_WORKER | TASKF_KTHREAD))) {
		cond_resched();
		return;
	}
	switch (reason) {
	case RECLAIM_THROTTLE_WRITEBACK:
		timeout = HZ / 10;
		break;
	case RECLAIM_THROTTLE_ISOLATED:
		timeout = HZ / 50;
		break;
	case RECLAIM_THROTTLE_NOPROGRESS:
	case RECLAIM_THROTTLE_CONGESTED:
		timeout = 1;
		if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES || node_write_pending_low(pgdat)) {
			cond_resched();
			return;
		}
		break;
	default:
		WARN_ON_ONCE(1);
		schedule_timeout_uninterruptible(HZ);
		return;
	}
	wqh = &pgdat->reclaim_wait[reason];
	if (reason == RECLAIM_THROTTLE_WRITEBACK && atomic_inc_return(&pgdat->nr_writeback_throttled) == 1)
		WRITE_ONCE(pgdat->nr_reclaim_start, (unsigned long)node_page_state(pgdat, NR_THROTTLED_WRITTEN));
	init_wait_entry(&wait, 0);
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	if (reason == RECLAIM_THROTTLE_WRITEBACK)
		atomic_dec(&pgdat->nr_writeback_throttled);
}

void account_reclaim_writeback(struct pglist_data *pgdat, struct folio *folio, int nr_throttled)
{
	mod_node_page_state(pgdat, NR_THROTTLED_WRITTEN, (long)folio_nr_pages(folio));
	unsigned long nr_written =
		(unsigned long)node_page_state(pgdat, NR_THROTTLED_WRITTEN) - READ_ONCE(pgdat->nr_reclaim_start);
	if (nr_written > 32UL * (unsigned long)nr_throttled)
		wake_up(&pgdat->reclaim_wait[RECLAIM_THROTTLE_WRITEBACK]);
}

/* ---- Removing clean folios ------------------------------------------------- */

#include <zelvo/pagemap.h>

// The folio must be locked and ours. Under the index lock nothing can take
// a new reference on one CPU, so checking the count stands in for freezing
// it: the cache's references and the caller's, nothing more.
unsigned long mapping_remove_clean_folio(struct address_space *mapping, struct folio *folio)
{
	unsigned long nr = folio_nr_pages(folio);

	BUG_ON(!page_flag_test(&folio->page, PG_locked) || folio->page.mapping != mapping);
	xa_lock_irq(&mapping->i_pages);
	if (page_ref_count(&folio->page) != (int)nr + 1 || page_flag_test(&folio->page, PG_dirty)) {
		xa_unlock_irq(&mapping->i_pages);
		return 0;
	}
	void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
	__filemap_delete_folio(folio, nullptr);
	xa_unlock_irq(&mapping->i_pages);
	if (mapping->host && mapping_shrinkable(mapping))
		inode_add_lru(mapping->host);
	if (free_folio)
		free_folio(folio);
	// Only the caller's reference remains.
	set_page_count(&folio->page, 1);
	return nr;
}
