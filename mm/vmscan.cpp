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
#include <zelvo/lru_gen.h>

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
	lru_gen_setup_lruvec(lruvec);
}

void lru_account_size(struct lruvec *lruvec, enum lru_list lru, int zid, long nr_pages)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);

	lruvec_mod_state(lruvec, (enum node_stat_item)((int)NR_INACTIVE_ANON + (int)lru), nr_pages);
	mod_zone_page_state(&pgdat->zones[zid], (enum zone_stat_item)((int)NR_ZONE_INACTIVE_ANON + (int)lru), nr_pages);
	if (!mem_cgroup_disabled())
		mem_cgroup_update_lru_size(lruvec, lru, zid, (int)nr_pages);
}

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


/* ---- Evicting folios -------------------------------------------------------- */

#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/buffer_head.h>
#include <zelvo/fs.h>
#include <zelvo/printk.h>

// Possibly pinned for DMA: reclaim must neither unmap nor free it.
static bool folio_maybe_pinned(struct folio *folio) { return folio_maybe_dma_pinned(folio); }

// Reclaim may wait on write-back it finds marked only where the marking
// can be trusted to end: outside cgroup reclaim, or with the version-2
// controller. The controller is off here, so that always holds.
static bool writeback_throttling_sane(struct reclaim_request *rr)
{
	return !rr->target_cgroup || mem_cgroup_disabled();
}

void folio_dirty_writeback_state(struct folio *folio, bool *dirty, bool *writeback)
{
	struct page *page = &folio->page;

	// Anonymous pages are not written by the flushers: none of this applies.
	if (!folio_is_file_lru(folio) || (folio_test_anon(folio) && !page_flag_test(page, PG_swapbacked))) {
		*dirty = false;
		*writeback = false;
		return;
	}
	*dirty = page_flag_test(page, PG_dirty);
	*writeback = page_flag_test(page, PG_writeback);
	if (!page_flag_test(page, PG_private))
		return;
	struct address_space *mapping = folio_mapping(folio);
	if (mapping && mapping->a_ops && mapping->a_ops->is_dirty_writeback)
		mapping->a_ops->is_dirty_writeback(folio, dirty, writeback);
}

bool reclaim_may_enter_fs(struct folio *folio, gfp_t gfp)
{
	if (gfp & __GFP_FS)
		return true;
	if (!page_flag_test(&folio->page, PG_swapcache) || !(gfp & __GFP_IO))
		return false;
	struct swap_info_struct *si = folio_swap_area(folio);
	return !si || !(si->flags & SWP_FS_OPS);
}

enum folio_references judge_folio_references(struct folio *folio, struct reclaim_request *rr)
{
	unsigned long area_flags;
	int refs = folio_count_references(folio, true, rr->target_cgroup, &area_flags);
	bool referenced = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_referenced), __ATOMIC_ACQ_REL) &
			  (1UL << PG_referenced);

	if (area_flags & VM_LOCKED)
		return FOLIO_REF_ACTIVATE;
	if (refs == -1)
		return FOLIO_REF_KEEP;
	if (refs > 0) {
		page_flag_set(&folio->page, PG_referenced);
		// Twice seen, or shared: the working set. Executable file pages
		// are few and expensive to lose.
		if (referenced || refs > 1)
			return FOLIO_REF_ACTIVATE;
		if ((area_flags & VM_EXEC) && folio_is_file_lru(folio))
			return FOLIO_REF_ACTIVATE;
		return FOLIO_REF_KEEP;
	}
	if (referenced && folio_is_file_lru(folio))
		return FOLIO_REF_RECLAIM_CLEAN;
	return FOLIO_REF_RECLAIM;
}

// The isolation reference, the cache's (none for a folio that left its
// mapping) and the private data's: anyone else's means it is in use.
static bool folio_freeable(struct folio *folio, struct address_space *mapping)
{
	int cache = mapping ? (int)folio_nr_pages(folio) : 0;

	return page_ref_count(&folio->page) - (page_flag_test(&folio->page, PG_private) ? 1 : 0) == 1 + cache;
}

enum pageout_result pageout(struct folio *folio, struct address_space *mapping, struct swap_iocb **plug)
{
	struct page *page = &folio->page;

	if (!folio_freeable(folio, mapping))
		return PAGEOUT_KEEP;
	if (!mapping) {
		// Buffers left behind by truncation: nothing to write them to.
		if (page_flag_test(page, PG_private) && try_to_free_buffers(folio)) {
			page_flag_clear(page, PG_dirty);
			pr_info("vmscan: %s: orphaned folio\n", "pageout");
			return PAGEOUT_CLEAN;
		}
		return PAGEOUT_KEEP;
	}
	if (!mapping->a_ops || !mapping->a_ops->writepage)
		return PAGEOUT_ACTIVATE;
	if (!folio_clear_dirty_for_io(folio))
		return PAGEOUT_CLEAN;

	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 32;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.flags = WBC_FOR_RECLAIM;
	wbc.swap_plug = plug;
	page_flag_set(page, PG_reclaim);
	int res = mapping->a_ops->writepage(page, &wbc);
	if (res < 0) {
		folio_lock(folio);
		if (folio_mapping(folio) == mapping) {
			errseq_set(&mapping->wb_err, res);
			if (mapping->host)
				errseq_set(&mapping->host->i_super->s_wb_err, res);
			set_bit(res == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
		}
		folio_unlock(folio);
	}
	if (res == WRITEPAGE_KEEP_ACTIVE) {
		page_flag_clear(page, PG_reclaim);
		return PAGEOUT_ACTIVATE;
	}
	// Written synchronously: there is no end of write-back to rotate it.
	if (!page_flag_test(page, PG_writeback))
		page_flag_clear(page, PG_reclaim);
	mod_node_page_state(page_pgdat(page), NR_VMSCAN_WRITE, (long)folio_nr_pages(folio));
	return PAGEOUT_WRITTEN;
}

bool folio_detach_from_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
			       struct mem_cgroup *target_memcg)
{
	struct page *page = &folio->page;
	int refs = 1 + (int)folio_nr_pages(folio);
	void *shadow = nullptr;

	BUG_ON(!page_flag_test(page, PG_locked));
	xa_lock_irq(&mapping->i_pages);
	// Frozen at zero, no lookup can take a new reference while we decide.
	int expected = refs;
	if (!__atomic_compare_exchange_n(&page->_refcount.counter, &expected, 0, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		goto cannot_free;
	if (page_flag_test(page, PG_dirty)) {
		set_page_count(page, refs);
		goto cannot_free;
	}
	if (page_flag_test(page, PG_swapcache)) {
		swp_entry_t entry = { page->private_ };
		if (reclaimed && !mapping_exiting(mapping))
			shadow = workingset_make_shadow(folio, target_memcg);
		swap_cache_remove_folio(folio, entry, shadow);
		xa_unlock_irq(&mapping->i_pages);
		put_swap_folio(folio, entry);
		return true;
	}
	{
		void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
		if (reclaimed && folio_is_file_lru(folio) && !mapping_exiting(mapping))
			shadow = workingset_make_shadow(folio, target_memcg);
		__filemap_delete_folio(folio, shadow);
		xa_unlock_irq(&mapping->i_pages);
		if (mapping->host && mapping_shrinkable(mapping))
			inode_add_lru(mapping->host);
		if (free_folio)
			free_folio(folio);
	}
	return true;

cannot_free:
	xa_unlock_irq(&mapping->i_pages);
	return false;
}

unsigned long mapping_remove_clean_folio(struct address_space *mapping, struct folio *folio)
{
	BUG_ON(folio->page.mapping != mapping);
	if (!folio_detach_from_mapping(mapping, folio, false, nullptr))
		return 0;
	// Only the caller's reference remains.
	set_page_count(&folio->page, 1);
	return folio_nr_pages(folio);
}

// The mapping a folio is detached from: the swap cache's for a swap-cache folio.
static struct address_space *folio_eviction_mapping(struct folio *folio)
{
	if (page_flag_test(&folio->page, PG_swapcache))
		return folio_swap_cache_space(folio);
	return folio_mapping(folio);
}

unsigned long evict_folio_list(struct list_head *folio_list, struct pglist_data *pgdat, struct reclaim_request *rr,
			       struct folio_pass_stats *stat, bool ignore_references)
{
	LIST_HEAD(ret_folios);
	LIST_HEAD(free_folios);
	unsigned long nr_reclaimed = 0;
	struct swap_iocb *plug = nullptr;

	memset(stat, 0, sizeof(*stat));
	cond_resched();
	while (!list_empty(folio_list)) {
		struct folio *folio;
		struct page *page;
		struct address_space *mapping;
		enum folio_references references = FOLIO_REF_RECLAIM;
		unsigned long nr;
		bool dirty, writeback, was_swapbacked;

		cond_resched();
		folio = lru_tail_folio(folio_list);
		page = &folio->page;
		list_del(&page->lru);
		nr = folio_nr_pages(folio);
		if (!folio_trylock(folio))
			goto keep;
		rr->scanned += nr;
		if (!folio_evictable(folio))
			goto activate_locked;
		if (!rr->allow_unmap && folio_mapped(folio))
			goto keep_locked;
		// The generation lists promote mapped folios seen young: leave it to them.
		if (lru_gen_enabled() && !ignore_references && folio_mapped(folio) && page_flag_test(page, PG_referenced))
			goto keep_locked;

		folio_dirty_writeback_state(folio, &dirty, &writeback);
		if (dirty || writeback)
			stat->dirty += nr;
		if (dirty && !writeback)
			stat->dirty_unqueued += nr;
		if (writeback && page_flag_test(page, PG_reclaim))
			stat->congested += nr;

		if (page_flag_test(page, PG_writeback)) {
			if (current_is_kswapd() && page_flag_test(page, PG_reclaim) &&
			    test_bit(PGDAT_WRITEBACK, &pgdat->flags)) {
				stat->immediate += nr;
				goto activate_locked;
			}
			if (writeback_throttling_sane(rr) || !page_flag_test(page, PG_reclaim) ||
			    !reclaim_may_enter_fs(folio, rr->gfp_mask)) {
				page_flag_set(page, PG_reclaim);
				stat->under_writeback += nr;
				goto activate_locked;
			}
			// A marked folio met again by reclaim that cannot be throttled otherwise.
			folio_unlock(folio);
			folio_wait_writeback(folio);
			list_add_tail(&page->lru, folio_list);
			continue;
		}

		if (!ignore_references) {
			references = judge_folio_references(folio, rr);
			if (references == FOLIO_REF_ACTIVATE)
				goto activate_locked;
			if (references == FOLIO_REF_KEEP) {
				stat->kept_referenced += nr;
				goto keep_locked;
			}
		}

		if (folio_test_anon(folio) && page_flag_test(page, PG_swapbacked) && !page_flag_test(page, PG_swapcache)) {
			if (!(rr->gfp_mask & __GFP_IO) || folio_maybe_pinned(folio))
				goto keep_locked;
			if (!add_to_swap(folio))
				goto activate_locked;
		}

		if (folio_mapped(folio)) {
			was_swapbacked = page_flag_test(page, PG_swapbacked);
			rmap_unmap_folio(folio, UNMAP_BATCH_FLUSH);
			if (folio_mapped(folio)) {
				stat->unmap_failed += nr;
				// A lazily freed page written again: it is wanted after all.
				if (!was_swapbacked && page_flag_test(page, PG_swapbacked))
					stat->lazyfree_failed += nr;
				goto activate_locked;
			}
		}
		if (folio_maybe_pinned(folio))
			goto activate_locked;

		mapping = folio_eviction_mapping(folio);
		if (page_flag_test(page, PG_dirty)) {
			// Only kswapd writes file folios, and only once the flushers
			// fall behind: elsewhere the write is left to them and the
			// folio rotated for reclaim when it ends.
			if (folio_is_file_lru(folio) && (!current_is_kswapd() || !page_flag_test(page, PG_reclaim) ||
							 !test_bit(PGDAT_DIRTY, &pgdat->flags))) {
				mod_node_page_state(pgdat, NR_VMSCAN_IMMEDIATE, (long)nr);
				page_flag_set(page, PG_reclaim);
				goto activate_locked;
			}
			if (references == FOLIO_REF_RECLAIM_CLEAN || !reclaim_may_enter_fs(folio, rr->gfp_mask) ||
			    !rr->allow_writepage)
				goto keep_locked;
			switch (pageout(folio, mapping, &plug)) {
			case PAGEOUT_KEEP:
				goto keep_locked;
			case PAGEOUT_ACTIVATE:
				goto activate_locked;
			case PAGEOUT_WRITTEN:
				stat->written += nr;
				if (page_flag_test(page, PG_writeback) || page_flag_test(page, PG_dirty))
					goto keep;
				if (!folio_trylock(folio))
					goto keep;
				if (page_flag_test(page, PG_dirty) || page_flag_test(page, PG_writeback))
					goto keep_locked;
				mapping = folio_eviction_mapping(folio);
				break;
			case PAGEOUT_CLEAN:
				break;
			}
		}

		if (page_flag_test(page, PG_private) || page_flag_test(page, PG_private_2) ||
		    (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags))) {
			if (!filemap_release_folio(folio, rr->gfp_mask))
				goto activate_locked;
			if (!mapping && page_ref_count(page) == 1) {
				folio_unlock(folio);
				if (page_ref_dec_and_test(page))
					goto free_it;
				// A speculative reference holder frees it.
				nr_reclaimed += nr;
				continue;
			}
		}

		if (folio_test_anon(folio) && !page_flag_test(page, PG_swapbacked)) {
			int one = 1;
			if (!__atomic_compare_exchange_n(&page->_refcount.counter, &one, 0, false, __ATOMIC_ACQUIRE,
							 __ATOMIC_RELAXED))
				goto keep_locked;
			count_vm_events(PGLAZYFREED, nr);
			count_memcg_folio_events(folio, PGLAZYFREED, nr);
		} else if (!mapping || !folio_detach_from_mapping(mapping, folio, true, rr->target_cgroup)) {
			goto keep_locked;
		}
		folio_unlock(folio);
free_it:
		nr_reclaimed += nr;
		if (folio_test_large(folio))
			folio_free_large(folio);
		else
			list_add(&page->lru, &free_folios);
		continue;

activate_locked:
		if (page_flag_test(page, PG_swapcache) && (memcg_swap_full(folio) || page_flag_test(page, PG_mlocked)))
			folio_release_swap_slot(folio);
		if (!page_flag_test(page, PG_mlocked)) {
			page_flag_set(page, PG_active);
			stat->activated[folio_is_file_lru(folio) ? 1 : 0] += nr;
			count_memcg_folio_events(folio, PGACTIVATE, nr);
		}
keep_locked:
		folio_unlock(folio);
keep:
		list_add(&page->lru, &ret_folios);
	}

	// Swap-file writes gathered on the way go out now.
	swap_write_flush_batch(plug);
	mem_cgroup_uncharge_list(&free_folios);
	free_unreferenced_page_list(&free_folios);
	list_splice(&ret_folios, folio_list);
	count_vm_events(PGACTIVATE, stat->activated[0] + stat->activated[1]);
	return nr_reclaimed;
}

unsigned long reclaim_node_folio_list(struct list_head *folio_list, struct pglist_data *pgdat)
{
	struct reclaim_request rr = {};
	struct folio_pass_stats stat;

	rr.gfp_mask = GFP_KERNEL;
	rr.allow_writepage = 1;
	rr.allow_unmap = 1;
	rr.allow_swap = 1;
	rr.demotion_off = 1;
	unsigned long nr_reclaimed = evict_folio_list(folio_list, pgdat, &rr, &stat, false);
	while (!list_empty(folio_list)) {
		struct folio *folio = lru_tail_folio(folio_list);
		list_del(&folio->page.lru);
		folio_return_to_lru(folio);
	}
	return nr_reclaimed;
}

unsigned long reclaim_isolated_folios(struct list_head *folio_list)
{
	LIST_HEAD(node_folios);
	unsigned int saved = current->flags & PF_MEMALLOC;

	// Reclaim must not recurse into itself for the memory it needs.
	current->flags |= PF_MEMALLOC;
	while (!list_empty(folio_list)) {
		struct folio *folio = lru_tail_folio(folio_list);
		page_flag_clear(&folio->page, PG_active);
		list_move(&folio->page.lru, &node_folios);
	}
	unsigned long nr_reclaimed = reclaim_node_folio_list(&node_folios, NODE_DATA(0));
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return nr_reclaimed;
}
