// Reclaim: the LRU vectors and the pieces every scanning policy stands on
// (taking batches of folios off a list tail and putting them back, the
// rescue of folios that became evictable again, the inactive/active
// balance, the throttle where reclaimers and write-back meet), folio
// eviction, the two-list scan with its anonymous/file balance, node
// reclaim, the direct and cgroup entry points, and kswapd.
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

// With nothing on its LRU lists a zone reports its free pages instead, so the result is 0 only
// when those are gone too. reserves_allow_direct_reclaim drops a managed zone from its sums on 0,
// and thus still counts a zone that is entirely free.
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

/* ---- LRU vectors ---------------------------------------------------------- */

void lruvec_init_lists(struct lruvec *lruvec)
{
	// The wipe has to come first: it would destroy the lock and the list heads, which must point
	// at themselves before any folio is added.
	memset(lruvec, 0, sizeof(*lruvec));
	spin_lock_init(&lruvec->lock);
	for (auto &l : lruvec->lists)
		INIT_LIST_HEAD(&l);
	lru_gen_setup_lruvec(lruvec);
}

// Keeps the vector's statistic, the zone's counter and, with the controller on, the cgroup's
// per-zone size in step. nr_pages is negative when pages leave a list. Both casts add the list
// number to the first item of a run, so those enums must keep the order of enum lru_list.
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

// The list must not be empty, since the tail of an empty list is the head itself and not a page.
// The cast relies on the page being the first thing in a folio.
static struct folio *lru_tail_folio(struct list_head *list)
{
	return (struct folio *)list_last_entry(list, struct page, lru);
}

// Takes folios off the tail of one list onto dst, each with PG_lru cleared and one reference held
// for the caller. Both callers hold the vector's lock with interrupts off. Returns the pages
// taken, while *nr_scanned also counts the ones looked at and left. Whoever calls this has to give
// the folios back through lru_return_batch or free them.
unsigned long lru_isolate_batch(unsigned long nr_to_scan, struct lruvec *lruvec, struct list_head *dst,
				unsigned long *nr_scanned, struct reclaim_request *rr, enum lru_list lru)
{
	struct list_head *src = &lruvec->lists[lru];
	unsigned long nr_taken = 0, scan = 0, total_scan = 0;
	unsigned long nr_zone_taken[MAX_NR_ZONES] = {};
	unsigned long nr_skipped[MAX_NR_ZONES] = {};
	LIST_HEAD(folios_skipped);

	// Ends even if nothing can be taken: an eligible folio adds to scan whether or not it is
	// isolated, and a skipped one leaves src. The last folio may overshoot, so with 32 asked, 31
	// scanned and a folio of 512 pages next, scan ends at 543.
	while (scan < nr_to_scan && !list_empty(src)) {
		struct folio *folio = lru_tail_folio(src);
		unsigned long nr = folio_nr_pages(folio);
		int zid = folio_zonenum(folio);
		struct list_head *move_to = src;

		total_scan += nr;
		// Folios from zones the request cannot use are set aside without adding to scan, or a run
		// of them at the tail would use up the whole batch. With 32 asked, 10 skipped and 32
		// eligible single pages give *nr_scanned 42.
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
		// Clearing PG_lru decides who owns the folio's place on the list. If another task cleared
		// it first, the reference just taken is dropped again and the folio stays on src, moved to
		// its head like the other failures.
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
	// The sizes are corrected once per zone for the whole batch, still under the caller's lock, so
	// the counters match the lists by the time others can take it.
	for (int zid = 0; zid < MAX_NR_ZONES; zid++)
		if (nr_zone_taken[zid])
			lru_account_size(lruvec, lru, zid, -(long)nr_zone_taken[zid]);
	return nr_taken;
}

// Puts isolated folios back on the lists their flags name and drops the isolation reference of
// each. Enter with the vector's lock held and interrupts off; the lock is released and retaken on
// the way, so nothing read under it before the call may be relied on after. On return the list
// holds just the small folios whose last reference went, which the caller must uncharge and free.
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
			// folio_add_lru is called without the vector's lock, so it is let go first. The
			// isolation reference is dropped only after the folio was handed over.
			spin_unlock_irq(&lruvec->lock);
			folio_add_lru(folio);
			put_page(page);
			spin_lock_irq(&lruvec->lock);
			continue;
		}
		// PG_lru goes on before our reference is dropped. After the drop another holder may be the
		// last one, and it has to see that the folio belongs to a list.
		page_flag_set(page, PG_lru);
		if (page_ref_dec_and_test(page)) {
			// Ours was the last reference, so the folio is not listed again and loses its list
			// flags before being freed. Active and unevictable set together is a state that should
			// not arise, and both bits are then left as they are.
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
		// Folios going back as active move the workingset clock on, by which the age of evicted
		// pages is measured when they return.
		if (page_flag_test(page, PG_active))
			workingset_advance_clock(lruvec, nr);
	}
	// The loop has emptied the caller's list, so from here on it carries the folios to free and
	// nothing else.
	list_splice(&folios_to_free, list);
	return nr_moved;
}

// Moves folios that may be reclaimed again from the unevictable list to the one their other flags
// name. The batch may mix vectors: the lock is kept over a run of folios from the same vector and
// exchanged when the vector changes, so a batch sorted by vector locks least. The batch's
// references stay with the caller.
void check_move_unevictable_folios(struct folio_batch *fbatch)
{
	struct lruvec *lruvec = nullptr;
	unsigned long flags = 0, pgscanned = 0, pgrescued = 0;

	for (unsigned int i = 0; i < folio_batch_count(fbatch); i++) {
		struct folio *folio = fbatch->entries[i];
		unsigned long nr = folio_nr_pages(folio);

		pgscanned += nr;
		// Clearing PG_lru claims the folio against isolation by others. One without the bit is on
		// no list at the moment and is passed over, though it still counts as scanned.
		if (!folio_test_clear_lru(folio))
			continue;
		struct lruvec *want = folio_lruvec(folio);
		if (want != lruvec) {
			if (lruvec)
				lruvec_unlock_irqrestore(lruvec, flags);
			lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
		}
		if (folio_evictable(folio) && page_flag_test(&folio->page, PG_unevictable)) {
			// Neither call is told which list to use; it follows from the folio's flags. The
			// removal must therefore come before PG_unevictable is cleared and the insertion after
			// it, or the wrong list would be accounted.
			lru_list_del_folio(lruvec, folio);
			page_flag_clear(&folio->page, PG_unevictable);
			lru_list_add_folio(lruvec, folio);
			pgrescued += nr;
		}
		// Every claimed folio gets the bit back, moved or not. Without it the folio would sit on a
		// list where no later scan could isolate it.
		page_flag_set(&folio->page, PG_lru);
	}
	if (lruvec) {
		// The variant with underscores is used while interrupts are off under the lock. If no
		// folio could be claimed there was no lock, and the plain variant counts instead.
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
	// With 4 KiB pages the shift is 18, turning pages into whole GiB. For 4 GiB the ratio is
	// int_sqrt(40) = 6, so the inactive list is low once it holds less than a sixth of the active
	// one. Below 1 GiB the ratio is 1 and the two are compared directly.
	unsigned long gb = (inactive + active) >> (30 - PAGE_SHIFT);
	unsigned long ratio = gb ? int_sqrt(10 * gb) : 1;

	return inactive * ratio < active;
}

/* ---- The reclaim throttle -------------------------------------------------- */




// True when write-back cannot be what holds reclaim up: twice the pages
// pending write-out are at most the reclaimable ones.
static bool node_write_pending_low(struct pglist_data *pgdat)
{
	// A node with no managed zone ends as 0 <= 0 and counts as low. With 10000 reclaimable pages,
	// up to 5000 pending ones still do.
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

// Puts the caller to sleep on the node's queue for the given reason until it is woken or the time
// runs out. The timeout bounds every sleep, so a missing wake-up costs delay and not a hang. The
// reason also indexes reclaim_wait, which is why unknown values must leave in the default case.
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
	// A tenth of a second at most; account_reclaim_writeback ends it early when enough pages were
	// written.
	case RECLAIM_THROTTLE_WRITEBACK:
		timeout = HZ / 10;
		break;
	// At most a fiftieth of a second. isolation_limit_exceeded wakes these sleepers when a caller
	// finds the number of isolated pages back within the limit.
	case RECLAIM_THROTTLE_ISOLATED:
		timeout = HZ / 50;
		break;
	case RECLAIM_THROTTLE_NOPROGRESS:
	case RECLAIM_THROTTLE_CONGESTED:
		// One tick is enough here, and even that is skipped when kswapd has given up on the node
		// or little is waiting to be written, because sleeping would then not help reclaim along.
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
	// The first sleeper notes how many pages had been written so far. Later ones leave the mark
	// alone, so progress is measured from the start of the whole throttled period.
	if (reason == RECLAIM_THROTTLE_WRITEBACK && atomic_inc_return(&pgdat->nr_writeback_throttled) == 1)
		WRITE_ONCE(pgdat->nr_reclaim_start, (unsigned long)node_page_state(pgdat, NR_THROTTLED_WRITTEN));
	init_wait_entry(&wait, 0);
	// Being queued and marked as sleeping before schedule_timeout means that a wake-up arriving in
	// between is not lost: the task is made runnable again and returns at once.
	prepare_to_wait(wqh, &wait, TASK_UNINTERRUPTIBLE);
	schedule_timeout(timeout);
	finish_wait(wqh, &wait);
	if (reason == RECLAIM_THROTTLE_WRITEBACK)
		atomic_dec(&pgdat->nr_writeback_throttled);
}

// Counts a folio whose write-back ended while reclaimers slept, and wakes them once more than 32
// pages per sleeper were written since the first one went to sleep. With 4 sleepers that is from
// the 129th page on.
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

// Tells reclaim whether a folio counts as dirty or under write-back for its statistics. The page
// flags are only the first answer: where private data is attached, the mapping may correct both
// values through is_dirty_writeback. evict_folio_list still tests the real flags before it acts on
// the folio.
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

// With __GFP_FS anything goes. Without it, a swap-cache folio may still be written if I/O is
// allowed, since swap space normally bypasses the file system; an area flagged SWP_FS_OPS goes
// through one and is refused. File folios without __GFP_FS are refused too, as the caller may hold
// locks that the file system would want.
bool reclaim_may_enter_fs(struct folio *folio, gfp_t gfp)
{
	if (gfp & __GFP_FS)
		return true;
	if (!page_flag_test(&folio->page, PG_swapcache) || !(gfp & __GFP_IO))
		return false;
	struct swap_info_struct *si = folio_swap_area(folio);
	return !si || !(si->flags & SWP_FS_OPS);
}

// Weighs the accesses found in the page tables with PG_referenced, which remembers the previous
// look. A file page mapped once and touched once is kept and marked; touched again by the next
// pass, it is activated. If it was not touched again, the mark alone lets it go only when clean.
enum folio_references judge_folio_references(struct folio *folio, struct reclaim_request *rr)
{
	unsigned long area_flags;
	int refs = folio_count_references(folio, true, rr->target_cgroup, &area_flags);
	// Reads and clears the mark in one atomic step, so a mark set by another task at that moment
	// is either seen here or survives for the next pass.
	bool referenced = __atomic_fetch_and(&folio->page.flags, ~(1UL << PG_referenced), __ATOMIC_ACQ_REL) &
			  (1UL << PG_referenced);

	if (area_flags & VM_LOCKED)
		return FOLIO_REF_ACTIVATE;
	// Not a count, so it must be sorted out before the test for more than zero. The folio stays
	// where it is, neither promoted nor evicted.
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
	// Used once through the file interface but not through a mapping. evict_folio_list frees such
	// a folio if it is clean and keeps it if it would have to be written.
	if (referenced && folio_is_file_lru(folio))
		return FOLIO_REF_RECLAIM_CLEAN;
	return FOLIO_REF_RECLAIM;
}

// The isolation reference, the cache's (none for a folio that left its
// mapping) and the private data's: anyone else's means it is in use.
static bool folio_freeable(struct folio *folio, struct address_space *mapping)
{
	// The cache holds one reference per page. A cached single page with private data is freeable
	// at a count of 3, as 3 - 1 = 1 + 1, and one of 512 pages without private data at 513.
	int cache = mapping ? (int)folio_nr_pages(folio) : 0;

	return page_ref_count(&folio->page) - (page_flag_test(&folio->page, PG_private) ? 1 : 0) == 1 + cache;
}

// Starts the write of a dirty folio that the caller has locked. The lock is still held on return
// for KEEP, ACTIVATE and CLEAN. After WRITTEN writepage has let go of it, so the caller must lock
// the folio again and look at its state afresh.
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
	// Clears the dirty bit for the write. If it was clear already there is nothing to write, and
	// the caller may go on to free the folio.
	if (!folio_clear_dirty_for_io(folio))
		return PAGEOUT_CLEAN;

	struct writeback_control wbc = {};
	wbc.sync_mode = WB_SYNC_NONE;
	wbc.nr_to_write = 32;
	wbc.range_start = 0;
	wbc.range_end = LLONG_MAX;
	wbc.flags = WBC_FOR_RECLAIM;
	wbc.swap_plug = plug;
	// Set before the write is submitted, because write-back can end before writepage returns, and
	// its end is where the mark is used to rotate the folio.
	page_flag_set(page, PG_reclaim);
	int res = mapping->a_ops->writepage(page, &wbc);
	if (res < 0) {
		// writepage gave up the lock, so the folio may have been truncated or moved meanwhile. The
		// error is recorded only if it still belongs to this mapping, for a later sync to report.
		// The result is still WRITTEN, and the caller finds out from the flags whether the folio
		// can go.
		folio_lock(folio);
		if (folio_mapping(folio) == mapping) {
			errseq_set(&mapping->wb_err, res);
			if (mapping->host)
				errseq_set(&mapping->host->i_super->s_wb_err, res);
			set_bit(res == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
		}
		folio_unlock(folio);
	}
	// The mapping declined the write and left the folio locked. The reclaim mark is taken back
	// since no write-back will end for it.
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

// Removes a locked folio from the page cache or swap cache if nobody but the caller and the cache
// refers to it. On success the reference count is left frozen at 0: the caller must free the folio
// outright or set a new count. On failure the count is as before and the folio stays cached.
// reclaimed says whether a shadow entry may be left behind, from which a later fault can tell how
// recently the folio was evicted.
bool folio_detach_from_mapping(struct address_space *mapping, struct folio *folio, bool reclaimed,
			       struct mem_cgroup *target_memcg)
{
	struct page *page = &folio->page;
	// One reference is the caller's, the rest are the cache's, one for each page. Private data
	// would hold another, so it must have been released before.
	int refs = 1 + (int)folio_nr_pages(folio);
	void *shadow = nullptr;

	BUG_ON(!page_flag_test(page, PG_locked));
	xa_lock_irq(&mapping->i_pages);
	// Frozen at zero, no lookup can take a new reference while we decide.
	int expected = refs;
	if (!__atomic_compare_exchange_n(&page->_refcount.counter, &expected, 0, false, __ATOMIC_ACQUIRE,
					 __ATOMIC_RELAXED))
		goto cannot_free;
	// Looked at only after the freeze: until then a holder of a reference could still dirty the
	// folio and drop its reference, and the new data would be lost. Now nobody can, and a dirty
	// folio gets its count back.
	if (page_flag_test(page, PG_dirty)) {
		set_page_count(page, refs);
		goto cannot_free;
	}
	if (page_flag_test(page, PG_swapcache)) {
		// The swap entry is copied out first, as it is needed again after the folio has left the
		// swap cache, to give back the cache's hold on the slot.
		swp_entry_t entry = { page->private_ };
		if (reclaimed && !mapping_exiting(mapping))
			shadow = workingset_make_shadow(folio, target_memcg);
		memcg_swapout(folio, entry);
		swap_cache_remove_folio(folio, entry, shadow);
		xa_unlock_irq(&mapping->i_pages);
		put_swap_folio(folio, entry);
		return true;
	}
	{
		void (*free_folio)(struct folio *) = mapping->a_ops ? mapping->a_ops->free_folio : nullptr;
		// Only file folios that reclaim pushed out leave a shadow, and not in a mapping being torn
		// down, where no one would come back for it.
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

// Drops a clean folio from its mapping without leaving a shadow. The caller must hold the folio's
// lock and one reference, which it still owns afterwards. Returns the pages removed, or 0 if the
// folio was dirty or in use elsewhere.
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

// Tries to free every isolated folio on the list and returns the number of pages freed. Each is
// locked, judged by its references, given swap space if anonymous, unmapped, written if dirty,
// stripped of private data and detached from its mapping; any step may send it back. Those not
// freed end up on folio_list again, unlocked and with their isolation reference, for the caller to
// return to the LRU. stat is reset here and describes this call alone.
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
		// Never waits for the lock: its holder may itself be waiting for memory, and the caller
		// may hold locks of its own. A folio passed over here does not count as scanned.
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
		// These counts steer the throttling later on. dirty_unqueued means dirty and not yet under
		// way, congested means that reclaim had marked the folio before and its write has still
		// not ended.
		if (dirty || writeback)
			stat->dirty += nr;
		if (dirty && !writeback)
			stat->dirty_unqueued += nr;
		if (writeback && page_flag_test(page, PG_reclaim))
			stat->congested += nr;

		// Three ways to meet write-back. kswapd, on a node flagged PGDAT_WRITEBACK, counts a
		// marked folio as immediate, which makes reclaim_node throttle it. Otherwise the folio is
		// marked and activated, so that it is out of the way until its write ends. Only cgroup
		// reclaim that may enter the file system, on a folio already marked, waits for the write
		// itself.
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
			// Waits without the folio's lock, so others can use it meanwhile. The folio then goes
			// to the tail, where the next round picks it up and judges it from the start.
			folio_wait_writeback(folio);
			list_add_tail(&page->lru, folio_list);
			continue;
		}

		// The verdict is reached before any costly step. A caller that sets ignore_references
		// keeps the initial FOLIO_REF_RECLAIM and evicts regardless of use.
		if (!ignore_references) {
			references = judge_folio_references(folio, rr);
			if (references == FOLIO_REF_ACTIVATE)
				goto activate_locked;
			if (references == FOLIO_REF_KEEP) {
				stat->kept_referenced += nr;
				goto keep_locked;
			}
		}

		// An anonymous page needs a swap slot before it can be unmapped, because the page tables
		// must then say where its data went. Without I/O, or while it may be pinned, the folio is
		// just kept; if no slot can be had it is activated, so the next scans do not meet it at
		// once.
		if (folio_test_anon(folio) && page_flag_test(page, PG_swapbacked) && !page_flag_test(page, PG_swapcache)) {
			if (!(rr->gfp_mask & __GFP_IO) || folio_maybe_pinned(folio))
				goto keep_locked;
			if (!add_to_swap(folio))
				goto activate_locked;
		}

		if (folio_mapped(folio)) {
			// Remembered from before the unmap, which can set the bit again when it finds a lazily
			// freed page dirty. Comparing the two tells that failure from the others.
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
		// Checked again now that the folio is unmapped: a pin taken through the page tables may
		// have slipped in before, but no new one can come that way any more.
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
			// By now the folio needs a write. It is kept if it was to go only when clean, if the
			// caller may not enter the file system, or if this reclaim has not gone deep enough
			// for writing.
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
				// The write is still running or the folio was dirtied again. It is unlocked by
				// now, so this leaves by keep and not by keep_locked, which would unlock it a
				// second time.
				if (page_flag_test(page, PG_writeback) || page_flag_test(page, PG_dirty))
					goto keep;
				// The write finished at once. The folio is locked anew and its flags and mapping
				// are read again, since it may have been dirtied or truncated while it was
				// unlocked.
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
			// Truncated earlier and held back just by its buffers, so there is no mapping to
			// detach it from. Dropping the isolation reference frees it, here or by whoever holds
			// a short-lived reference; in both cases the pages count as reclaimed.
			if (!mapping && page_ref_count(page) == 1) {
				folio_unlock(folio);
				if (page_ref_dec_and_test(page))
					goto free_it;
				// A speculative reference holder frees it.
				nr_reclaimed += nr;
				continue;
			}
		}

		// A lazily freed anonymous page has no copy in swap and needs none. A count of exactly 1,
		// ours, is frozen to 0, which does the work of folio_detach_from_mapping; any other user
		// makes the exchange fail and the folio stays.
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
// Reached with the reference count at 0 and the folio unlocked. Large folios are freed at once,
// single pages are gathered and freed together after the loop.
free_it:
		nr_reclaimed += nr;
		if (folio_test_large(folio))
			folio_free_large(folio);
		else
			list_add(&page->lru, &free_folios);
		continue;

activate_locked:
		// A folio that stays in memory does not need its swap slot. When swap is nearly used up,
		// or the page is locked in memory, the slot is given to others.
		if (page_flag_test(page, PG_swapcache) && (memcg_swap_full(folio) || page_flag_test(page, PG_mlocked)))
			folio_release_swap_slot(folio);
		// Pages locked in memory do not belong on the active list, so they keep their flags. For
		// the rest, index 0 counts anonymous and 1 file pages.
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
	// Uncharged before being freed, while the folios still tell which cgroup they were charged to.
	mem_cgroup_uncharge_list(&free_folios);
	free_unreferenced_page_list(&free_folios);
	list_splice(&ret_folios, folio_list);
	count_vm_events(PGACTIVATE, stat->activated[0] + stat->activated[1]);
	return nr_reclaimed;
}

// Evicts a list of isolated folios of one node outside any scan, with unmapping, swapping and
// writing all allowed and no cgroup as target. What could not be freed goes back to the LRU, so
// the list is empty on return.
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

// Evicts folios that the caller has isolated and returns the pages freed; the list is empty
// afterwards. Taking from the tail and adding at the head keeps the order of the folios.
unsigned long reclaim_isolated_folios(struct list_head *folio_list)
{
	LIST_HEAD(node_folios);
	unsigned int saved = current->flags & PF_MEMALLOC;

	// Reclaim must not recurse into itself for the memory it needs.
	current->flags |= PF_MEMALLOC;
	while (!list_empty(folio_list)) {
		struct folio *folio = lru_tail_folio(folio_list);
		// Cleared so that a folio which survives goes back as active only if eviction activated it
		// again.
		page_flag_clear(&folio->page, PG_active);
		list_move(&folio->page.lru, &node_folios);
	}
	unsigned long nr_reclaimed = reclaim_node_folio_list(&node_folios, NODE_DATA(0));
	// Puts PF_MEMALLOC back as it was. Clearing it outright would take it from a caller that was
	// already running with it.
	current->flags = (current->flags & ~PF_MEMALLOC) | saved;
	return nr_reclaimed;
}

/* ---- Two-list scanning and the scan balance -------------------------------- */

#include <zelvo/blkdev.h>
#include <zelvo/kthread.h>
#include <zelvo/compaction.h>
#include <zelvo/shrinker.h>
#include <zelvo/init.h>
#include <zelvo/err.h>

bool reclaim_for_cgroup(const struct reclaim_request *rr) { return rr->target_cgroup != nullptr; }
bool reclaim_for_root(const struct reclaim_request *rr)
{
	return !rr->target_cgroup || mem_cgroup_is_root(rr->target_cgroup);
}

// Protection exists for cgroups below the root, with the controller on. The null test lets callers
// pass what mem_cgroup_iter returned without checking it.
static bool cgroup_protectable(struct mem_cgroup *memcg)
{
	return !mem_cgroup_disabled() && memcg && !mem_cgroup_is_root(memcg);
}
// Usage equal to the minimum is still protected, so a cgroup with no usage and no minimum also
// counts as below and is skipped; there is nothing in it to reclaim. Relies on
// mem_cgroup_calculate_protection having been run for the cgroup.
bool cgroup_below_min(struct mem_cgroup *memcg)
{
	return cgroup_protectable(memcg) && memcg_effective_min(memcg) >= memcg_usage(memcg);
}
bool cgroup_below_low(struct mem_cgroup *memcg)
{
	return cgroup_protectable(memcg) && memcg_usage(memcg) <= memcg_effective_low(memcg);
}
void cgroup_low_event(struct mem_cgroup *memcg) { memcg_memory_event(memcg, MEMCG_LOW); }

static bool lru_is_file(int lru) { return lru >= LRU_INACTIVE_FILE; }
static bool lru_is_active(int lru) { return lru == LRU_ACTIVE_ANON || lru == LRU_ACTIVE_FILE; }
static enum node_stat_item isolated_item(bool file) { return file ? NR_ISOLATED_FILE : NR_ISOLATED_ANON; }

// A vector's pages of one list in the zones a request may reclaim from.
static unsigned long lruvec_lru_size(struct lruvec *lruvec, int lru, int highest_zone)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	unsigned long size = 0;

	for (int zid = 0; zid <= highest_zone && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		// The zone counters cover all cgroups together, so they give this vector's size only while
		// the controller is off.
		if (mem_cgroup_disabled())
			size += (unsigned long)zone_page_state(zone, (enum zone_stat_item)(NR_ZONE_INACTIVE_ANON + lru));
		else
			size += memcg_lru_zone_size(lruvec, (enum lru_list)lru, zid);
	}
	return size;
}

static unsigned long node_free_pages(struct pglist_data *pgdat)
{
	unsigned long free = 0;
	for (int zid = 0; zid < MAX_NR_ZONES; zid++)
		free += (unsigned long)zone_page_state(&pgdat->zones[zid], NR_FREE_PAGES);
	return free;
}

// The counter is signed and may read below zero for a moment; turned into an unsigned number that
// would look like a huge list.
static unsigned long node_count(struct pglist_data *pgdat, enum node_stat_item item)
{
	long v = node_page_state(pgdat, item);
	return v > 0 ? (unsigned long)v : 0;
}

// Fills targets with the number of pages to scan on each of the four lists. It first settles how
// to divide the work between anonymous and file pages, then takes each list's size, less what is
// protected, shifted down by the priority. Expects prepare_scan_balance to have filled in the
// costs and hints when the caller wants them to count. May set cgroup_low_skipped in the request.
enum scan_balance compute_scan_targets(struct lruvec *lruvec, struct reclaim_request *rr, unsigned long *targets)
{
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	int swappiness = memcg_swappiness(memcg);
	unsigned long long fraction[2] = {}, denominator = 1;
	long swap_left = memcg && !mem_cgroup_disabled() ? memcg_nr_swap_pages(memcg) : get_nr_swap_pages();
	enum scan_balance mode;

	// The order matters. Missing swap overrules everything. At priority 0, the last try before
	// giving up, costs and hints no longer count and both sides are scanned alike, unless
	// swappiness is 0. file_tiny goes before cache_trim.
	if (!rr->allow_swap || swap_left <= 0)
		mode = SCAN_BALANCE_FILE_ONLY;
	else if (reclaim_for_cgroup(rr) && !swappiness)
		mode = SCAN_BALANCE_FILE_ONLY;
	else if (!rr->priority && swappiness)
		mode = SCAN_BALANCE_EQUAL;
	else if (rr->file_tiny)
		mode = SCAN_BALANCE_ANON_ONLY;
	else if (rr->cache_trim)
		mode = SCAN_BALANCE_FILE_ONLY;
	else
		mode = SCAN_BALANCE_FRACTION;

	if (mode == SCAN_BALANCE_FRACTION) {
		// Each side's share falls with what reclaiming it has cost
		// (I/O and rotations); the sum keeps the weights from swinging
		// on small costs.
		unsigned long long total = (unsigned long long)rr->anon_scan_cost + rr->file_scan_cost;
		// With swappiness 60 and costs of 100 for anonymous and 300 for file pages, the weights
		// become 500 and 700, the new total 1200, and the fractions 60 * 1201 / 501 = 143 and 140
		// * 1201 / 701 = 239. Anonymous pages get 143 of 382, about 37 percent, against 30 percent
		// at equal cost. The added ones avoid a division by zero.
		unsigned long long anon_cost = total + rr->anon_scan_cost;
		unsigned long long file_cost = total + rr->file_scan_cost;
		total = anon_cost + file_cost;
		fraction[0] = (unsigned long long)swappiness * (total + 1) / (anon_cost + 1);
		fraction[1] = (unsigned long long)(200 - swappiness) * (total + 1) / (file_cost + 1);
		denominator = fraction[0] + fraction[1];
		if (!denominator)
			denominator = 1;
	}

	unsigned long min = 0, low = 0;
	// The cgroup that reclaim was aimed at gets no protection from itself, or its own limit could
	// not be enforced.
	if (cgroup_protectable(memcg) && memcg != rr->target_cgroup) {
		min = memcg_effective_min(memcg);
		low = memcg_effective_low(memcg);
	}
	bool offline = memcg && !mem_cgroup_online(memcg);

	for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; lru++) {
		bool file = lru_is_file(lru);
		unsigned long size = rr->highest_zone < 0 ? 0 : lruvec_lru_size(lruvec, lru, rr->highest_zone);
		unsigned long long scan = size;

		if (min || low) {
			unsigned long cgroup_size = memcg_usage(memcg), protection;
			// The low mark is respected in the first rounds. Noting that it held pages back lets
			// run_direct_reclaim come again with cgroup_low_reclaim set, where only the minimum
			// still counts.
			if (!rr->cgroup_low_reclaim && low > min) {
				protection = low;
				rr->cgroup_low_skipped = 1;
			} else {
				protection = min;
			}
			// A list of 1000 pages in a cgroup using 4000 with 1000 protected is scanned as 1000 -
			// 1000 * 1000 / 4001 = 751 pages. Lifting the usage to at least the protection keeps
			// the subtraction from going below zero when usage has dropped meanwhile.
			if (cgroup_size < protection)
				cgroup_size = protection;
			// Scan in proportion to how far usage is above the protection.
			scan = size - (unsigned long long)size * protection / ((unsigned long long)cgroup_size + 1);
			if (scan < RECLAIM_BATCH)
				scan = RECLAIM_BATCH;
		}
		// Each step down in priority doubles the scan. At priority 12 a list of 100000 pages
		// yields 24, and one shorter than 4096 yields nothing.
		scan >>= rr->priority;
		// What a deleted cgroup leaves behind goes, however small.
		if (!scan && offline)
			scan = size < RECLAIM_BATCH ? size : RECLAIM_BATCH;

		switch (mode) {
		case SCAN_BALANCE_EQUAL:
			break;
		case SCAN_BALANCE_FRACTION:
			// Rounded up for a deleted cgroup, so its last pages are not rounded away: 1 page at
			// 60 of 200 gives (60 + 199) / 200 = 1, where the plain division gives 0.
			if (offline)
				scan = (scan * fraction[file] + denominator - 1) / denominator;
			else
				scan = scan * fraction[file] / denominator;
			break;
		case SCAN_BALANCE_FILE_ONLY:
			if (!file)
				scan = 0;
			break;
		case SCAN_BALANCE_ANON_ONLY:
			if (file)
				scan = 0;
			break;
		}
		targets[lru] = (unsigned long)scan;
	}
	return mode;
}

// Moves folios from the tail of an active list to the inactive one, without freeing any that are
// in use. The batch is isolated under the vector's lock, sorted into two private lists without it,
// and returned under it again. Folios whose last user left meanwhile are freed at the end.
void scan_active_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *rr, enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	bool file = lru_is_file(lru);
	unsigned long nr_scanned = 0, nr_rotated = 0;
	LIST_HEAD(hold);
	LIST_HEAD(active);
	LIST_HEAD(inactive);

	// Folios waiting in this CPU's batches are put on the lists first; until then they cannot be
	// isolated.
	lru_drain_local();
	spin_lock_irq(&lruvec->lock);
	unsigned long nr_taken = lru_isolate_batch(nr_to_scan, lruvec, &hold, &nr_scanned, rr, lru);
	// Isolated pages are on no list, and this counter is where they show up until line-up with the
	// lists is restored below by the same nr_taken. isolation_limit_exceeded depends on the two
	// matching.
	mod_node_page_state(pgdat, isolated_item(file), (long)nr_taken);
	if (!reclaim_for_cgroup(rr))
		__count_vm_events(PGREFILL, nr_scanned);
	count_memcg_events(memcg, PGREFILL, nr_scanned);
	spin_unlock_irq(&lruvec->lock);

	while (!list_empty(&hold)) {
		cond_resched();
		struct folio *folio = lru_tail_folio(&hold);
		struct page *page = &folio->page;
		list_del(&page->lru);

		if (!folio_evictable(folio)) {
			folio_return_to_lru(folio);
			continue;
		}
		// When buffer heads have grown too many, the chance is used to drop them here. A try-lock
		// and a mask of 0 keep this from sleeping, and a failure does no harm, as the folio is
		// deactivated in any case.
		if (too_many_buffer_heads) {
			struct address_space *mapping = folio_mapping(folio);
			if ((page_flag_test(page, PG_private) || page_flag_test(page, PG_private_2) ||
			     (mapping && test_bit(AS_RELEASE_ALWAYS, &mapping->flags))) &&
			    folio_trylock(folio)) {
				filemap_release_folio(folio, 0);
				folio_unlock(folio);
			}
		}
		unsigned long area_flags = 0;
		// Executable file pages in use stay active: they are few, and
		// dropping them hurts every process that runs them.
		if (folio_count_references(folio, false, rr->target_cgroup, &area_flags) != 0 &&
		    (area_flags & VM_EXEC) && folio_is_file_lru(folio)) {
			nr_rotated += folio_nr_pages(folio);
			list_add(&page->lru, &active);
			continue;
		}
		// PG_active must be cleared before lru_return_batch, which picks the list by the flags.
		// PG_workingset records that the folio was once active, so that its return after an
		// eviction can be recognised as a loss from the working set.
		page_flag_clear(page, PG_active);
		page_flag_set(page, PG_workingset);
		list_add(&page->lru, &inactive);
	}

	spin_lock_irq(&lruvec->lock);
	lru_return_batch(lruvec, &active);
	unsigned long nr_deactivated = lru_return_batch(lruvec, &inactive);
	// After both calls the two lists hold nothing but folios without references, so they can be
	// joined and freed together.
	list_splice(&inactive, &active);
	__count_vm_events(PGDEACTIVATE, nr_deactivated);
	count_memcg_events(memcg, PGDEACTIVATE, nr_deactivated);
	mod_node_page_state(pgdat, isolated_item(file), -(long)nr_taken);
	spin_unlock_irq(&lruvec->lock);

	if (nr_rotated)
		lru_record_reclaim_cost(lruvec, file, 0, (unsigned int)nr_rotated);
	mem_cgroup_uncharge_list(&active);
	free_unreferenced_page_list(&active);
}

// Too many pages isolated by reclaimers at once: more of them would only
// pile up on the same folios. Callers that may do I/O and enter file
// systems are held to a stricter share than those that cannot.
static bool isolation_limit_exceeded(struct pglist_data *pgdat, bool file, struct reclaim_request *rr)
{
	if (current_is_kswapd() || !writeback_throttling_sane(rr))
		return false;
	// With 8000 inactive pages, a caller with both __GFP_IO and __GFP_FS must wait once more than
	// 1000 are isolated, any other only above 8000. That way a caller that cannot do I/O is not
	// stuck behind those that can.
	unsigned long inactive = node_count(pgdat, file ? NR_INACTIVE_FILE : NR_INACTIVE_ANON);
	unsigned long isolated = node_count(pgdat, isolated_item(file));
	if ((rr->gfp_mask & (__GFP_IO | __GFP_FS)) == (__GFP_IO | __GFP_FS))
		inactive >>= 3;
	bool exceeded = isolated > inactive;
	if (!exceeded)
		wake_up(&pgdat->reclaim_wait[RECLAIM_THROTTLE_ISOLATED]);
	return exceeded;
}

// Isolates a batch from an inactive list, lets evict_folio_list work on it and puts the survivors
// back. Returns the pages freed and adds what the batch looked like to rr->sweep, from which
// reclaim_node decides on throttling.
unsigned long scan_inactive_list(unsigned long nr_to_scan, struct lruvec *lruvec, struct reclaim_request *rr,
				 enum lru_list lru)
{
	struct pglist_data *pgdat = lruvec_pgdat(lruvec);
	struct mem_cgroup *memcg = lruvec_memcg(lruvec);
	bool file = lru_is_file(lru);
	bool stalled = false;
	unsigned long nr_scanned = 0;
	struct folio_pass_stats stat;
	LIST_HEAD(list);

	// Sleeps once at most. If too many pages are still isolated after that, it gives up with 0 and
	// leaves the decision to the caller.
	while (isolation_limit_exceeded(pgdat, file, rr)) {
		if (stalled)
			return 0;
		stalled = true;
		reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_ISOLATED);
		// Pretend progress so a dying task leaves the allocator quickly.
		if (fatal_signal_pending(current))
			return RECLAIM_BATCH;
	}

	lru_drain_local();
	spin_lock_irq(&lruvec->lock);
	unsigned long nr_taken = lru_isolate_batch(nr_to_scan, lruvec, &list, &nr_scanned, rr, lru);
	mod_node_page_state(pgdat, isolated_item(file), (long)nr_taken);
	// Scans and steals are booked twice over, by who reclaims and by the kind of page. The first
	// kind is left out of the global counters for cgroup reclaim, but the cgroup's own counters
	// get it either way.
	enum vm_event_item scan_event = current_is_kswapd() ? PGSCAN_KSWAPD : PGSCAN_DIRECT;
	if (!reclaim_for_cgroup(rr))
		__count_vm_events(scan_event, nr_scanned);
	count_memcg_events(memcg, scan_event, nr_scanned);
	__count_vm_events(file ? PGSCAN_FILE : PGSCAN_ANON, nr_scanned);
	spin_unlock_irq(&lruvec->lock);
	if (!nr_taken)
		return 0;

	unsigned long nr_reclaimed = evict_folio_list(&list, pgdat, rr, &stat, false);

	spin_lock_irq(&lruvec->lock);
	lru_return_batch(lruvec, &list);
	mod_node_page_state(pgdat, isolated_item(file), -(long)nr_taken);
	enum vm_event_item steal_event = current_is_kswapd() ? PGSTEAL_KSWAPD : PGSTEAL_DIRECT;
	if (!reclaim_for_cgroup(rr))
		__count_vm_events(steal_event, nr_reclaimed);
	count_memcg_events(memcg, steal_event, nr_reclaimed);
	__count_vm_events(file ? PGSTEAL_FILE : PGSTEAL_ANON, nr_reclaimed);
	spin_unlock_irq(&lruvec->lock);

	// The cost is what went into pages without gaining memory: the writes, and those scanned but
	// not freed. prepare_scan_balance reads the sums back to shift later scans to the cheaper
	// side.
	lru_record_reclaim_cost(lruvec, file, stat.written,
				(unsigned int)(nr_scanned > nr_reclaimed ? nr_scanned - nr_reclaimed : 0));
	mem_cgroup_uncharge_list(&list);
	free_unreferenced_page_list(&list);

	// Only dirty folios nobody is writing yet: the flushers are behind.
	if (stat.dirty_unqueued == nr_taken) {
		// Without a push the flushers may not start soon, and the scan would keep finding the same
		// dirty folios. nr_taken is not 0 here, so an empty batch cannot pass the test.
		wb_wake_all_flushers(WB_REASON_VMSCAN);
		if (!writeback_throttling_sane(rr))
			reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_WRITEBACK);
	}
	rr->sweep.dirty += stat.dirty;
	rr->sweep.congested += stat.congested;
	rr->sweep.dirty_unqueued += stat.dirty_unqueued;
	rr->sweep.under_writeback += stat.under_writeback;
	rr->sweep.immediate += stat.immediate;
	rr->sweep.isolated += (unsigned int)nr_taken;
	if (file)
		rr->sweep.file_isolated += (unsigned int)nr_taken;
	return nr_reclaimed;
}

// In deactivate_mask, 1 stands for the anonymous and 2 for the file list. An active list outside
// the mask is left alone and the skip is noted, so that run_direct_reclaim can force it later.
// Active scans free nothing that counts and return 0.
static unsigned long scan_lru_list(int lru, unsigned long nr_to_scan, struct lruvec *lruvec,
				   struct reclaim_request *rr)
{
	if (lru_is_active(lru)) {
		if (rr->deactivate_mask & (lru_is_file(lru) ? 2 : 1))
			scan_active_list(nr_to_scan, lruvec, rr, (enum lru_list)lru);
		else
			rr->deactivate_skipped = 1;
		return 0;
	}
	return scan_inactive_list(nr_to_scan, lruvec, rr, (enum lru_list)lru);
}

// Works through one vector's scan targets in small batches, turning from list to list so that all
// age together, until the targets are used up or enough was reclaimed. With the generation lists
// on, cgroup reclaim is handed over here, while reclaim for the root branches off earlier, in
// reclaim_node.
void reclaim_lruvec(struct lruvec *lruvec, struct reclaim_request *rr)
{
	if (lru_gen_enabled() && !reclaim_for_root(rr)) {
		lru_gen_reclaim_cgroup_lruvec(lruvec, rr);
		return;
	}

	unsigned long targets[NR_EVICTABLE_LRU_LISTS], first[NR_EVICTABLE_LRU_LISTS];
	unsigned long nr_reclaimed = 0;
	compute_scan_targets(lruvec, rr, targets);
	// The original plan is kept, since the cut below needs to know how much of each target was
	// already done.
	memcpy(first, targets, sizeof(first));
	// Global direct reclaim at the first priority scans everything it
	// planned, so that memory is aged evenly across the lists.
	bool proportional = !reclaim_for_cgroup(rr) && !current_is_kswapd() && rr->priority == DEF_PRIORITY;
	struct blk_plug plug;

	blk_start_plug(&plug);
	// The active anonymous target alone does not keep the loop going: scanning that list frees
	// nothing, and the inactive list is refilled after the loop if need be.
	while (targets[LRU_INACTIVE_ANON] || targets[LRU_ACTIVE_FILE] || targets[LRU_INACTIVE_FILE]) {
		for (int lru = 0; lru < NR_EVICTABLE_LRU_LISTS; lru++) {
			if (!targets[lru])
				continue;
			unsigned long chunk = targets[lru] < RECLAIM_BATCH ? targets[lru] : RECLAIM_BATCH;
			targets[lru] -= chunk;
			nr_reclaimed += scan_lru_list(lru, chunk, lruvec, rr);
		}
		cond_resched();
		if (nr_reclaimed < rr->target_pages || proportional)
			continue;

		// Enough reclaimed: stop the smaller side and cut the larger one
		// to the share of its plan the smaller side had left, so the
		// balance the targets set is kept.
		unsigned long file = targets[LRU_INACTIVE_FILE] + targets[LRU_ACTIVE_FILE];
		unsigned long anon = targets[LRU_INACTIVE_ANON] + targets[LRU_ACTIVE_ANON];
		// With one side used up there is no balance left to keep, and the goal is reached.
		if (!file || !anon)
			break;
		int small, big;
		unsigned long left;
		if (file > anon) {
			small = LRU_INACTIVE_ANON;
			big = LRU_INACTIVE_FILE;
			left = anon;
		} else {
			small = LRU_INACTIVE_FILE;
			big = LRU_INACTIVE_ANON;
			left = file;
		}
		// Take plans of 100 for each anonymous and 800 for each file list, with 32 done on all
		// four. The anonymous side has 136 left, 136 * 100 / 201 = 67 percent. Each file list may
		// then reach 800 * 33 / 100 = 264 pages, and with 32 done its target becomes 232. Both
		// sides end near a third of their plan.
		unsigned long percentage = left * 100 / (first[small] + first[small + 1] + 1);
		targets[small] = targets[small + 1] = 0;
		for (int lru = big; lru <= big + 1; lru++) {
			unsigned long done = first[lru] - targets[lru];
			unsigned long keep = first[lru] * (100 - percentage) / 100;
			// A list already scanned beyond its share gets 0, not a wrapped-around number.
			targets[lru] = keep - (keep < done ? keep : done);
		}
		// The cut is made once; what is left of the targets is then scanned in full.
		proportional = true;
	}
	blk_finish_plug(&plug);
	rr->reclaimed += nr_reclaimed;

	// Keep the inactive anonymous list filled even when no anonymous page
	// was to be reclaimed this time: a later pass may need it.
	if (total_swap_pages > 0 && inactive_list_is_low(lruvec, LRU_INACTIVE_ANON))
		scan_active_list(RECLAIM_BATCH, lruvec, rr, LRU_ACTIVE_ANON);
}

// Prepares the request for a round over the node: the costs so far, which active lists to shrink,
// and the two hints for compute_scan_targets. All of it is taken from the target's vector, or from
// the node as a whole, and then used for each cgroup below it.
void prepare_scan_balance(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	struct lruvec *target = memcg_lruvec(rr->target_cgroup, pgdat);

	memcg_flush_stats_ratelimited();
	// Both costs are read under one hold of the lock, so that they belong together.
	spin_lock_irq(&target->lock);
	rr->anon_scan_cost = target->anon_reclaim_cost;
	rr->file_scan_cost = target->file_reclaim_cost;
	spin_unlock_irq(&target->lock);

	if (rr->deactivate_forced) {
		rr->deactivate_mask = 3;
	} else {
		// The refault counters are compared with the snapshot that record_refault_snapshot took
		// when reclaim last finished; any difference means that evicted pages came back as active
		// since then.
		unsigned int mask = 0;
		// Refaults that activate mean a new working set is forming:
		// make room for it by deactivating the old one.
		if (lruvec_page_state(target, WORKINGSET_ACTIVATE_ANON) != target->refault_snapshot[0] ||
		    inactive_list_is_low(target, LRU_INACTIVE_ANON))
			mask |= 1;
		if (lruvec_page_state(target, WORKINGSET_ACTIVATE_FILE) != target->refault_snapshot[1] ||
		    inactive_list_is_low(target, LRU_INACTIVE_FILE))
			mask |= 2;
		rr->deactivate_mask = mask & 3;
	}
	// Enough inactive file pages for this priority, and no need to shrink the active file list:
	// cold cache is plentiful, and anonymous pages can be left alone.
	rr->cache_trim = (lruvec_page_state(target, NR_INACTIVE_FILE) >> rr->priority) && !(rr->deactivate_mask & 2);

	if (!reclaim_for_cgroup(rr)) {
		// Even if all file pages were freed, the node would stay at or below the sum of its high
		// marks, so anonymous pages must give. That is chosen only if the inactive anonymous list
		// has something to offer at this priority and the active one need not be shrunk.
		unsigned long free = node_free_pages(pgdat), total_high = 0;
		unsigned long file = node_count(pgdat, NR_ACTIVE_FILE) + node_count(pgdat, NR_INACTIVE_FILE);
		for (int zid = 0; zid < MAX_NR_ZONES; zid++) {
			struct zone *zone = &pgdat->zones[zid];
			if (managed_zone(zone))
				total_high += high_wmark_pages(zone);
		}
		// So little file cache that dropping it would thrash: take anonymous pages.
		rr->file_tiny = file + free <= total_high && !(rr->deactivate_mask & 1) &&
				(node_count(pgdat, NR_INACTIVE_ANON) >> rr->priority);
	}
}

/* ---- Node reclaim ------------------------------------------------------------ */

void record_refault_snapshot(struct mem_cgroup *target, struct pglist_data *pgdat)
{
	// Taken when a reclaim run ends, as the base from which the next prepare_scan_balance sees new
	// refaults.
	struct lruvec *lruvec = memcg_lruvec(target, pgdat);
	lruvec->refault_snapshot[0] = lruvec_page_state(lruvec, WORKINGSET_ACTIVATE_ANON);
	lruvec->refault_snapshot[1] = lruvec_page_state(lruvec, WORKINGSET_ACTIVATE_FILE);
}

// Visits the target cgroup and everything below it. The loop body runs at least once, even if the
// iterator returns null, and continue still goes through the loop condition, which moves on to the
// next cgroup.
static void reclaim_node_cgroups(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	struct mem_cgroup *target = rr->target_cgroup;
	struct mem_cgroup *memcg = mem_cgroup_iter(target, nullptr, nullptr);

	do {
		cond_resched();
		// Has to precede the two checks, which read the effective limits that it works out
		// relative to the target.
		mem_cgroup_calculate_protection(target, memcg);
		if (cgroup_below_min(memcg))
			continue;
		if (cgroup_below_low(memcg)) {
			if (!rr->cgroup_low_reclaim) {
				rr->cgroup_low_skipped = 1;
				continue;
			}
			cgroup_low_event(memcg);
		}
		// rr adds up over the whole run, so the values from before give this cgroup's own share
		// for the pressure report.
		unsigned long reclaimed = rr->reclaimed, scanned = rr->scanned;
		reclaim_lruvec(memcg_lruvec(memcg, pgdat), rr);
		shrink_slab_pass(rr->gfp_mask, pgdat->node_number, memcg, rr->priority);
		if (!rr->user_requested)
			memcg_pressure_report(rr->gfp_mask, memcg, false, rr->scanned - scanned, rr->reclaimed - reclaimed);
	} while ((memcg = mem_cgroup_iter(target, memcg, nullptr)));
}

bool reclaim_should_continue(struct pglist_data *pgdat, unsigned long nr_reclaimed, struct reclaim_request *rr)
{
	// Only a high-order request that compaction could serve repeats, and
	// small orders only once reclaim had to go deep.
	if (!(rr->gfp_mask & __GFP_IO) || !rr->order ||
	    (rr->order <= PAGE_ALLOC_COSTLY_ORDER && rr->priority >= DEF_PRIORITY - 2))
		return false;
	// A round without any gain ends the repetition, so a node with nothing to give cannot keep the
	// loop busy.
	if (!nr_reclaimed)
		return false;
	for (int zid = 0; zid <= rr->highest_zone && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		// One zone that can satisfy the request, directly or by compaction, is enough to stop.
		if (zone_watermark_met(zone, (unsigned int)rr->order, min_wmark_pages(zone), rr->highest_zone, 0))
			return false;
		if (compaction_zone_suitable(zone, rr->order, rr->highest_zone))
			return false;
	}
	// Goes on only while more than twice the requested block is left on the inactive lists, for
	// order 9 more than 1024 pages. Anonymous pages count only if there is swap for them.
	unsigned long inactive = node_count(pgdat, NR_INACTIVE_FILE);
	if (get_nr_swap_pages() > 0)
		inactive += node_count(pgdat, NR_INACTIVE_ANON);
	return inactive > (2UL << rr->order);
}

// Reclaims from one node, repeating for high orders as long as reclaim_should_continue agrees.
// After each round the sweep totals decide whether the node is flagged as busy with dirty pages or
// write-back and whether the caller has to sleep. Results add up in rr.
void reclaim_node(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	if (lru_gen_enabled() && reclaim_for_root(rr)) {
		lru_gen_reclaim_node(pgdat, rr);
		return;
	}

	struct lruvec *target = memcg_lruvec(rr->target_cgroup, pgdat);
	bool progress = false;
	unsigned long nr_reclaimed;

	do {
		// The sweep describes a single round; left-over counts would spoil the comparisons of
		// equality below.
		memset(&rr->sweep, 0, sizeof(rr->sweep));
		unsigned long reclaimed = rr->reclaimed, scanned = rr->scanned;
		prepare_scan_balance(pgdat, rr);
		reclaim_node_cgroups(pgdat, rr);

		struct reclaim_progress *rp = current->reclaim_progress;
		// Slab pages freed on the way are noted in the task's record and not in rr. They are added
		// once and the record is set back to 0, or the next round would count them again.
		if (rp && reclaim_for_root(rr)) {
			rr->reclaimed += rp->slab_reclaimed;
			rp->slab_reclaimed = 0;
		}
		nr_reclaimed = rr->reclaimed - reclaimed;
		if (!rr->user_requested)
			memcg_pressure_report(rr->gfp_mask, rr->target_cgroup, true, rr->scanned - scanned, nr_reclaimed);
		if (nr_reclaimed)
			progress = true;

		if (current_is_kswapd()) {
			// What the tails held tells kswapd to write folios itself
			// and to wait for write-back it finds already marked.
			if (rr->sweep.under_writeback && rr->sweep.under_writeback == rr->sweep.isolated)
				set_bit(PGDAT_WRITEBACK, &pgdat->flags);
			if (rr->sweep.dirty_unqueued == rr->sweep.file_isolated)
				set_bit(PGDAT_DIRTY, &pgdat->flags);
			// The scan met folios it had marked before whose writes are still under way: kswapd
			// goes round the lists faster than the disk writes, so it waits.
			if (rr->sweep.immediate)
				reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_WRITEBACK);
		}
		// Every dirty folio met was already marked and still being written. The flag slows down
		// direct reclaimers below; run_direct_reclaim clears the cgroup's bit, and a balanced node
		// clears both.
		if (rr->sweep.dirty && rr->sweep.dirty == rr->sweep.congested) {
			if (reclaim_for_cgroup(rr) && writeback_throttling_sane(rr))
				set_bit(LRUVEC_CGROUP_CONGESTED, &target->flags);
			if (current_is_kswapd())
				set_bit(LRUVEC_NODE_CONGESTED, &target->flags);
		}
		if (!current_is_kswapd() && !(current->flags & TASKF_LOCAL_THROTTLE) && !rr->for_hibernation &&
		    (test_bit(LRUVEC_CGROUP_CONGESTED, &target->flags) || test_bit(LRUVEC_NODE_CONGESTED, &target->flags)))
			reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_CONGESTED);
	} while (reclaim_should_continue(pgdat, nr_reclaimed, rr));

	// Any gain, whoever made it, lets kswapd start again after it had given up on the node.
	if (progress)
		pgdat->kswapd_failures = 0;
}

/* ---- Direct and cgroup reclaim ----------------------------------------------- */

bool reserves_allow_direct_reclaim(struct pglist_data *pgdat)
{
	// kswapd gave up: throttling would only hold tasks back from the OOM killer.
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;
	// Sums the minimum marks and the free pages of the zones up to ZONE_NORMAL. Tasks may go on
	// while more than half of the reserve is free: with marks of 1000 pages together, at least
	// 501.
	unsigned long reserve = 0, free = 0;
	for (int zid = 0; zid <= ZONE_NORMAL; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone) || !zone_reclaimable_page_count(zone))
			continue;
		reserve += min_wmark_pages(zone);
		free += (unsigned long)zone_page_state(zone, NR_FREE_PAGES);
	}
	// No usable zone means no reserve to defend, and waiting for it would have no end.
	if (!reserve)
		return true;
	bool ok = free > reserve / 2;
	if (!ok && waitqueue_active(&pgdat->kswapd_wait)) {
		// kswapd is asked to look at the lower zones, as these are the ones found short. The test
		// also replaces MAX_NR_ZONES, which means that no request is pending.
		if (pgdat->kswapd_highest_zoneidx > ZONE_NORMAL)
			pgdat->kswapd_highest_zoneidx = ZONE_NORMAL;
		wake_up_interruptible(&pgdat->kswapd_wait);
	}
	return ok;
}

// Holds an allocating task back while the node's reserves are low, until kswapd wakes it through
// pfmemalloc_wait. Returns true only if the task was killed while waiting; it should then leave
// without reclaiming.
bool throttle_direct_reclaimer(gfp_t gfp, struct zone_list *zonelist, void *nodemask)
{
	struct pglist_data *pgdat = nullptr;
	struct zone_ref *ref = zonelist->refs;
	struct zone *zone;

	// Kernel threads may be what frees the memory; a dying task must exit.
	if ((current->flags & TASKF_KTHREAD) || fatal_signal_pending(current))
		return false;
	// The first zone in the list that is not above ZONE_NORMAL names the node whose reserves are
	// watched.
	for_each_zone_zonelist_from(zone, ref, gfp_zone(gfp), nodemask) {
		if (zone_idx(zone) > ZONE_NORMAL)
			continue;
		pgdat = zone->node;
		break;
	}
	if (!pgdat || reserves_allow_direct_reclaim(pgdat))
		return false;

	count_vm_event(PGSCAN_DIRECT_THROTTLE);
	// A caller inside a file system may hold what kswapd needs: it only
	// waits a while.
	if (!(gfp & __GFP_FS))
		wait_event_interruptible_timeout(pgdat->pfmemalloc_wait, reserves_allow_direct_reclaim(pgdat), HZ);
	else
		wait_event_killable(pgdat->pfmemalloc_wait, reserves_allow_direct_reclaim(pgdat));
	return fatal_signal_pending(current);
}

// Whether compaction can serve a high-order request from the zone now,
// so that reclaiming more there would be wasted.
static bool zone_ready_for_compaction(struct zone *zone, struct reclaim_request *rr)
{
	if (zone_watermark_met(zone, (unsigned int)rr->order, min_wmark_pages(zone), rr->highest_zone, 0))
		return true;
	if (!compaction_zone_suitable(zone, rr->order, rr->highest_zone))
		return false;
	// Compaction needs room to move pages into, so twice the block must be free above the high
	// mark: for order 9, 1024 pages more.
	return zone_watermark_met_exact(zone, 0, high_wmark_pages(zone) + (2UL << rr->order), rr->highest_zone);
}

static void throttle_if_no_progress(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	// More than an eighth of the last scan was gained, so others sleeping for lack of progress are
	// let go. rr->scanned starts anew at each priority while reclaimed keeps adding up.
	if (rr->reclaimed > rr->scanned / 8) {
		wake_up(&pgdat->reclaim_wait[RECLAIM_THROTTLE_NOPROGRESS]);
		return;
	}
	if (current_is_kswapd() || reclaim_for_cgroup(rr))
		return;
	// Sleeps just before the last and deepest round, and only if nothing at all was freed so far.
	if (rr->priority == 1 && !rr->reclaimed)
		reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_NOPROGRESS);
}

// Goes through the zones that the request may use and reclaims from each node once. Comparing with
// the previous node is enough as long as the zones of a node follow each other in the list.
static void reclaim_zonelist(struct zone_list *zonelist, struct reclaim_request *rr)
{
	gfp_t orig_gfp = rr->gfp_mask;
	s8 orig_highest = rr->highest_zone;
	struct pglist_data *first = nullptr, *last = nullptr, *soft_last = nullptr;
	struct zone_ref *ref = zonelist->refs;
	struct zone *zone;

	// Buffer heads pin lowmem: reclaim from every zone to free them.
	if (too_many_buffer_heads) {
		rr->gfp_mask |= __GFP_HIGHMEM;
		rr->highest_zone = (s8)gfp_zone(rr->gfp_mask);
	}
	for_each_zone_zonelist_from(zone, ref, rr->highest_zone, rr->node_mask) {
		if (!reclaim_for_cgroup(rr)) {
			// For a costly order, a zone that compaction can already serve is passed over. The
			// note lets run_direct_reclaim stop early and report success.
			if (rr->order > PAGE_ALLOC_COSTLY_ORDER && (rr->gfp_mask & __GFP_IO) &&
			    zone_ready_for_compaction(zone, rr)) {
				rr->compaction_ready_seen = 1;
				continue;
			}
			if (zone->node == soft_last)
				continue;
			soft_last = zone->node;
			unsigned long scanned = 0;
			// Cgroups above their soft limit are asked first, before the node as a whole has to
			// give.
			rr->reclaimed += memcg_soft_limit_reclaim(zone->node, rr->order, rr->gfp_mask, &scanned);
			rr->scanned += scanned;
		}
		if (!first)
			first = zone->node;
		if (zone->node == last)
			continue;
		last = zone->node;
		reclaim_node(zone->node, rr);
	}
	if (first)
		throttle_if_no_progress(first, rr);
	// The widened mask and zone were meant for this walk alone; run_direct_reclaim goes on using
	// the request afterwards.
	rr->gfp_mask = orig_gfp;
	rr->highest_zone = orig_highest;
}

// Scans harder from round to round until the target is met, compaction can take over or priority 0
// is done. Returns the pages reclaimed, 1 if only compaction became possible, or 0 if even the
// extra passes found nothing.
unsigned long run_direct_reclaim(struct zone_list *zonelist, struct reclaim_request *rr)
{
	s8 initial_priority = rr->priority;

retry:
	if (!reclaim_for_cgroup(rr))
		count_vm_event(rr->highest_zone == ZONE_MOVABLE ? ALLOCSTALL_MOVABLE : ALLOCSTALL_NORMAL);
	do {
		if (!rr->user_requested)
			memcg_pressure_priority(rr->gfp_mask, rr->target_cgroup, rr->priority);
		// Starts at 0 for each priority, so that the check for progress looks at the latest round.
		rr->scanned = 0;
		reclaim_zonelist(zonelist, rr);
		if (rr->reclaimed >= rr->target_pages || rr->compaction_ready_seen)
			break;
		// Deep enough that writing folios out is worth its cost.
		if (rr->priority < DEF_PRIORITY - 2)
			rr->allow_writepage = 1;
	} while (--rr->priority >= 0);

	struct pglist_data *last = nullptr;
	struct zone_ref *ref = zonelist->refs;
	struct zone *zone;
	// The run is over: each node visited gets a new refault snapshot, and the cgroup's congestion
	// mark is removed so that it does not throttle later runs without cause.
	for_each_zone_zonelist_from(zone, ref, rr->highest_zone, rr->node_mask) {
		if (zone->node == last)
			continue;
		last = zone->node;
		if (!lru_gen_enabled())
			record_refault_snapshot(rr->target_cgroup, zone->node);
		if (reclaim_for_cgroup(rr))
			clear_bit(LRUVEC_CGROUP_CONGESTED, &memcg_lruvec(rr->target_cgroup, zone->node)->flags);
	}

	if (rr->reclaimed)
		return rr->reclaimed;
	// Nothing was freed, yet the answer must not be 0, or the allocator would take it for failure
	// instead of trying compaction.
	if (rr->compaction_ready_seen)
		return 1;
	// Before the allocator gives up: once more with the active lists
	// deactivated regardless, then once more into protected cgroups.
	if (rr->deactivate_skipped) {
		rr->priority = initial_priority;
		rr->deactivate_forced = 1;
		rr->deactivate_skipped = 0;
		goto retry;
	}
	// cgroup_low_reclaim stays set from here on, which keeps the low mark from being noted as a
	// reason again, so the retries come to an end. Forced deactivation is taken back first, and
	// may be asked for once more.
	if (rr->cgroup_low_skipped) {
		rr->priority = initial_priority;
		rr->deactivate_forced = 0;
		rr->cgroup_low_reclaim = 1;
		rr->cgroup_low_skipped = 0;
		goto retry;
	}
	return 0;
}

// Entry point for a task whose allocation found too little memory. Returns the pages reclaimed,
// where anything but 0 tells the allocator to try again.
unsigned long direct_reclaim_pages(struct zone_list *zonelist, unsigned int order, gfp_t gfp, void *nodemask)
{
	struct reclaim_request rr = {};

	rr.target_pages = RECLAIM_BATCH;
	rr.gfp_mask = current_gfp_context(gfp);
	rr.highest_zone = (s8)gfp_zone(gfp);
	rr.order = (s8)order;
	rr.node_mask = nodemask;
	rr.priority = DEF_PRIORITY;
	rr.allow_writepage = !laptop_mode;
	rr.allow_unmap = 1;
	rr.allow_swap = 1;
	// Killed while being throttled. Returning 1 sends the task back to the allocator and on to its
	// exit, rather than towards the OOM killer.
	if (throttle_direct_reclaimer(rr.gfp_mask, zonelist, nodemask))
		return 1;
	// From here until it is cleared, the record lets slab pages freed by this task be credited to
	// the request. It lives on this stack, so it must be taken out before returning.
	task_set_reclaim_progress(current, &rr.progress);
	unsigned long nr_reclaimed = run_direct_reclaim(zonelist, &rr);
	task_set_reclaim_progress(current, nullptr);
	return nr_reclaimed;
}

// The allocation bits that shape how reclaim may work (I/O, file systems,
// retrying, reserves); cgroup reclaim may take pages from every zone.
#define RECLAIM_GFP_BITS 0xbece0u
#define CGROUP_RECLAIM_ZONES (__GFP_HIGHMEM | __GFP_MOVABLE | __GFP_HARDWALL)

// Reclaims from a cgroup and everything below it, for a limit or at a user's request. The pages
// may lie in any zone, because a charge does not care where its pages are. Requests marked
// CGROUP_RECLAIM_PROACTIVE send no pressure reports.
unsigned long cgroup_reclaim_pages(struct mem_cgroup *memcg, unsigned long nr_pages, gfp_t gfp, unsigned int options)
{
	struct reclaim_request rr = {};

	rr.target_pages = nr_pages > RECLAIM_BATCH ? nr_pages : RECLAIM_BATCH;
	rr.gfp_mask = (current_gfp_context(gfp) & RECLAIM_GFP_BITS) | CGROUP_RECLAIM_ZONES;
	rr.highest_zone = ZONE_MOVABLE;
	rr.target_cgroup = memcg;
	rr.priority = DEF_PRIORITY;
	rr.allow_writepage = !laptop_mode;
	rr.allow_unmap = 1;
	rr.allow_swap = !!(options & CGROUP_RECLAIM_MAY_SWAP);
	rr.user_requested = !!(options & CGROUP_RECLAIM_PROACTIVE);

	task_set_reclaim_progress(current, &rr.progress);
	unsigned int memalloc = current->flags & PF_MEMALLOC;
	// Allocations made while reclaiming must not start reclaim again. The earlier state of the bit
	// is restored afterwards, as in reclaim_isolated_folios.
	current->flags |= PF_MEMALLOC;
	unsigned long nr_reclaimed = run_direct_reclaim(&NODE_DATA(0)->fallback_list, &rr);
	current->flags = (current->flags & ~PF_MEMALLOC) | memalloc;
	task_set_reclaim_progress(current, nullptr);
	return nr_reclaimed;
}
static_assert(CGROUP_RECLAIM_ZONES == 0x10000a);

// Takes one batch from a single cgroup's vector on one node, without its children. It installs no
// progress record of its own and expects the caller to have one, as balance_node and
// direct_reclaim_pages do.
unsigned long cgroup_soft_limit_reclaim_node(struct mem_cgroup *memcg, gfp_t gfp, bool noswap, struct pglist_data *pgdat,
					     unsigned long *nr_scanned)
{
	struct reclaim_request rr = {};

	WARN_ON_ONCE(!current->reclaim_progress);
	rr.target_pages = RECLAIM_BATCH;
	rr.target_cgroup = memcg;
	rr.allow_writepage = !laptop_mode;
	rr.allow_unmap = 1;
	rr.allow_swap = !noswap;
	rr.highest_zone = ZONE_MOVABLE;
	// The full list sizes become the scan targets, and the loop in reclaim_lruvec ends the work
	// once the batch is reclaimed. No prepare_scan_balance ran, so deactivate_mask is 0 and
	// scan_lru_list leaves the active lists alone.
	rr.priority = 0;
	rr.gfp_mask = (gfp & RECLAIM_GFP_BITS) | CGROUP_RECLAIM_ZONES;
	reclaim_lruvec(memcg_lruvec(memcg, pgdat), &rr);
	*nr_scanned = rr.scanned;
	return rr.reclaimed;
}

/* ---- kswapd --------------------------------------------------------------------- */

bool node_is_balanced(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	// A node without a managed zone in range counts as balanced; otherwise kswapd would work for
	// it without end.
	bool any = false;

	// One zone above its high mark (with boost) serves the allocation.
	for (int zid = 0; zid <= highest_zoneidx && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		any = true;
		if (zone_watermark_met_exact(zone, (unsigned int)order, high_wmark_pages(zone), highest_zoneidx))
			return true;
	}
	return !any;
}

static bool node_boosted(struct pglist_data *pgdat, int highest_zoneidx)
{
	for (int zid = highest_zoneidx; zid >= 0; zid--) {
		struct zone *zone = &pgdat->zones[zid];
		if (managed_zone(zone) && zone->boost)
			return true;
	}
	return false;
}

// Leaves a request for the node's kswapd and wakes it if it sleeps and there is work. The request
// is stored before looking whether it sleeps, so a running kswapd finds it at its next turn.
// Several requests merge into the highest zone and the largest order.
void kswapd_wake(struct zone *zone, gfp_t gfp, unsigned int order, int highest_zoneidx)
{
	if (!managed_zone(zone))
		return;
	struct pglist_data *pgdat = zone->node;
	int pending = READ_ONCE(pgdat->kswapd_highest_zoneidx);
	// MAX_NR_ZONES means that nothing is pending and gives way to any zone. Otherwise the higher
	// zone wins: 0 pending and 2 asked leaves 2.
	if (pending == MAX_NR_ZONES || pending < highest_zoneidx)
		WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
	if (READ_ONCE(pgdat->kswapd_order) < (int)order)
		WRITE_ONCE(pgdat->kswapd_order, (int)order);
	// Running already: it picks the request up when it next looks.
	if (!waitqueue_active(&pgdat->kswapd_wait))
		return;
	// kswapd would have nothing to do, or has given up. Compaction is then woken only for callers
	// that cannot reclaim, and so compact, for themselves.
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES ||
	    (node_is_balanced(pgdat, (int)order, highest_zoneidx) && !node_boosted(pgdat, highest_zoneidx))) {
		// Enough free pages, maybe not in blocks of the order asked.
		if (!(gfp & __GFP_DIRECT_RECLAIM))
			kcompactd_wake(pgdat, (int)order, highest_zoneidx);
		return;
	}
	wake_up_interruptible(&pgdat->kswapd_wait);
}

// Once the node is balanced, the flags set by reclaim_node no longer describe it. Left standing,
// they would go on throttling tasks and have kswapd write folios itself.
static void clear_node_congestion(struct pglist_data *pgdat)
{
	struct lruvec *lruvec = memcg_lruvec(nullptr, pgdat);
	clear_bit(LRUVEC_NODE_CONGESTED, &lruvec->flags);
	clear_bit(LRUVEC_CGROUP_CONGESTED, &lruvec->flags);
	clear_bit(PGDAT_DIRTY, &pgdat->flags);
	clear_bit(PGDAT_WRITEBACK, &pgdat->flags);
}

static bool kswapd_may_sleep(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	// Throttled direct reclaimers re-check the reserves whatever kswapd decides.
	if (waitqueue_active(&pgdat->pfmemalloc_wait))
		wake_up_all(&pgdat->pfmemalloc_wait);
	// After too many fruitless runs kswapd sleeps even though the node is short. Progress made by
	// anyone in reclaim_node sets the count back.
	if (pgdat->kswapd_failures >= MAX_RECLAIM_RETRIES)
		return true;
	if (node_is_balanced(pgdat, order, highest_zoneidx)) {
		clear_node_congestion(pgdat);
		return true;
	}
	return false;
}

// Only the node's own thread is ever asked to stop; tests run the pieces in other tasks.
static bool kswapd_stop_asked(struct pglist_data *pgdat) { return current == pgdat->kswapd && kthread_should_stop(); }

static void kswapd_age_lists(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	if (lru_gen_enabled()) {
		lru_gen_kswapd_age(pgdat, rr);
		return;
	}
	// Without swap, anonymous pages cannot be reclaimed and ageing them is wasted work. The root's
	// vector decides for all; if its list is low, each cgroup has one batch deactivated.
	if (total_swap_pages <= 0 || !inactive_list_is_low(memcg_lruvec(nullptr, pgdat), LRU_INACTIVE_ANON))
		return;
	struct mem_cgroup *memcg = mem_cgroup_iter(nullptr, nullptr, nullptr);
	do
		scan_active_list(RECLAIM_BATCH, memcg_lruvec(memcg, pgdat), rr, LRU_ACTIVE_ANON);
	while ((memcg = mem_cgroup_iter(nullptr, memcg, nullptr)));
}

// One pass of kswapd's node reclaim; true when it scanned or freed what
// the zones need to get back above their high marks.
static bool kswapd_reclaim_node(struct pglist_data *pgdat, struct reclaim_request *rr)
{
	// Aims at the sum of the high marks, with at least one batch for each zone, so that small
	// zones are not neglected.
	rr->target_pages = 0;
	for (int zid = 0; zid <= rr->highest_zone && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		unsigned long mark = high_wmark_pages(zone);
		rr->target_pages += mark > RECLAIM_BATCH ? mark : RECLAIM_BATCH;
	}
	unsigned long before = rr->reclaimed;
	reclaim_node(pgdat, rr);
	// Enough for compaction to build the block from: balance for order 0 from now on.
	if (rr->order && rr->reclaimed >= (2UL << rr->order))
		rr->order = 0;
	unsigned long freed = rr->reclaimed - before;
	// Either the pages scanned or those freed may reach the target. If so, balance_node stays at
	// its priority, because this round was already large enough.
	return (rr->scanned > freed ? rr->scanned : freed) >= rr->target_pages;
}

static void zones_mark_reclaim_active(struct pglist_data *pgdat, int highest_zoneidx, bool on)
{
	for (int zid = 0; zid <= highest_zoneidx && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		if (on)
			set_bit(1, &zone->flags);
		else
			clear_bit(1, &zone->flags);
	}
}
// set_bit and clear_bit take the number of a bit, the constant is a mask; this ties the literal 1
// above to it.
static_assert(ZONE_RECLAIM_ACTIVE == 1UL << 1);

// Reclaims until one zone in range is above its high mark, lowering the priority when a round was
// not enough. It also works off watermark boosts as long as that costs no I/O. Returns the order
// it ended with, which is 0 if the high order was given up in favour of compaction.
int balance_node(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	struct reclaim_request rr = {};
	unsigned long zone_boosts[MAX_NR_ZONES] = {}, boost_total = 0;

	rr.gfp_mask = GFP_KERNEL;
	rr.order = (s8)order;
	rr.allow_unmap = 1;
	task_set_reclaim_progress(current, &rr.progress);
	count_vm_event(PAGEOUTRUN);

	for (int zid = 0; zid <= highest_zoneidx && zid < MAX_NR_ZONES; zid++) {
		struct zone *zone = &pgdat->zones[zid];
		if (!managed_zone(zone))
			continue;
		// Remembers the boosts as they are now. Only these are taken back at the end, so a boost
		// added while the node is being balanced is kept for another run.
		zone_boosts[zid] = zone->boost;
		boost_total += zone->boost;
	}
	bool boosted = boost_total != 0;

restart:
	zones_mark_reclaim_active(pgdat, highest_zoneidx, true);
	rr.priority = DEF_PRIORITY;
	do {
		unsigned long before = rr.reclaimed;
		bool raise_priority = true;

		rr.highest_zone = (s8)highest_zoneidx;
		// Buffer heads pin low memory while the pages they belong to may lie higher, so reclaim
		// then reaches up to the highest managed zone. The balance is still judged by the zone
		// asked for.
		if (too_many_buffer_heads) {
			for (int zid = MAX_NR_ZONES - 1; zid >= 0; zid--)
				if (managed_zone(&pgdat->zones[zid])) {
					rr.highest_zone = (s8)zid;
					break;
				}
		}
		bool balanced = node_is_balanced(pgdat, rr.order, highest_zoneidx);
		// A boost is only worth meeting while the node is otherwise fine;
		// short of the plain marks, reclaim as usual.
		if (!balanced && boost_total) {
			// With the total at 0 this branch cannot be taken again. The restart begins at the
			// default priority, now with writing and swapping open to it.
			boost_total = 0;
			goto restart;
		}
		if (balanced && !boost_total)
			goto out;

		// Meeting a boost must not cost I/O: no swapping, no writing.
		if (boost_total && rr.priority == DEF_PRIORITY - 2)
			raise_priority = false;
		// Both are set anew in each round, so they open up as soon as the boost is worked off.
		rr.allow_writepage = !laptop_mode && !boost_total;
		rr.allow_swap = !boost_total;
		kswapd_age_lists(pgdat, &rr);
		if (rr.priority < DEF_PRIORITY - 2)
			rr.allow_writepage = 1;

		rr.scanned = 0;
		unsigned long soft_scanned = 0;
		rr.reclaimed += memcg_soft_limit_reclaim(pgdat, rr.order, rr.gfp_mask, &soft_scanned);
		rr.scanned += soft_scanned;
		if (kswapd_reclaim_node(pgdat, &rr))
			raise_priority = false;
		// Throttled tasks need not wait for the whole node to be balanced, only for half of the
		// reserve to be free.
		if (waitqueue_active(&pgdat->pfmemalloc_wait) && reserves_allow_direct_reclaim(pgdat))
			wake_up_all(&pgdat->pfmemalloc_wait);
		if (kswapd_stop_asked(pgdat))
			break;

		unsigned long delta = rr.reclaimed - before;
		// What was freed pays off the boost, down to 0 at most. If some is left and the round
		// freed nothing, the boost is not worth digging deeper for.
		boost_total -= boost_total < delta ? boost_total : delta;
		if (boost_total && !delta)
			break;
		// A round that freed nothing always goes deeper, even if it scanned enough; staying at the
		// same priority would repeat it without end.
		if (raise_priority || !delta)
			rr.priority--;
	} while (rr.priority >= 1);

	// A run that freed nothing at all counts as a failure. At MAX_RECLAIM_RETRIES kswapd_wake
	// leaves the thread asleep.
	if (!rr.reclaimed)
		pgdat->kswapd_failures++;

out:
	zones_mark_reclaim_active(pgdat, highest_zoneidx, false);
	if (boosted) {
		for (int zid = 0; zid <= highest_zoneidx && zid < MAX_NR_ZONES; zid++) {
			struct zone *zone = &pgdat->zones[zid];
			if (!zone_boosts[zid])
				continue;
			unsigned long flags;
			local_irq_save(flags);
			// Subtracts no more than is there, as the boost may have changed meanwhile: 100 seen
			// at the start and 150 now leaves 50, while 60 now leaves 0.
			zone->boost -= zone->boost < zone_boosts[zid] ? zone->boost : zone_boosts[zid];
			local_irq_restore(flags);
		}
		// The boost came from mixing page blocks: compaction may undo that.
		kcompactd_wake(pgdat, pageblock_order, highest_zoneidx);
	}
	if (!lru_gen_enabled())
		record_refault_snapshot(nullptr, pgdat);
	task_set_reclaim_progress(current, nullptr);
	return rr.order;
}

static int kswapd_pending_zone(struct pglist_data *pgdat, int prev)
{
	int highest = READ_ONCE(pgdat->kswapd_highest_zoneidx);
	return highest == MAX_NR_ZONES ? prev : highest;
}

// Lets kswapd sleep in two steps, a nap of a tenth of a second and then, if the node is still
// balanced, until it is woken. alloc_order is the order first asked for and goes to compaction;
// reclaim_order is the one the balance is judged by.
void kswapd_nap(struct pglist_data *pgdat, int alloc_order, int reclaim_order, int highest_zoneidx)
{
	struct wait_queue_entry wait;
	long remaining = 0;

	if (kswapd_stop_asked(pgdat))
		return;
	init_wait_entry(&wait, 0);
	// Queued before the node is checked, so that a request arriving between the check and the
	// sleep still wakes the thread.
	prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);

	// A short nap first: if the node is short again at once, the
	// balancing ended too early.
	if (kswapd_may_sleep(pgdat, reclaim_order, highest_zoneidx)) {
		node_reset_skip_marks(pgdat);
		kcompactd_wake(pgdat, alloc_order, highest_zoneidx);
		remaining = schedule_timeout(HZ / 10);
		// Woken early. The last zone and order are put back unless a newer request asks for as
		// much or more, because kswapd_main reads both fields next and would otherwise forget the
		// unfinished work.
		if (remaining) {
			if (READ_ONCE(pgdat->kswapd_highest_zoneidx) == MAX_NR_ZONES)
				WRITE_ONCE(pgdat->kswapd_highest_zoneidx, highest_zoneidx);
			if (READ_ONCE(pgdat->kswapd_order) < reclaim_order)
				WRITE_ONCE(pgdat->kswapd_order, reclaim_order);
		}
		finish_wait(&pgdat->kswapd_wait, &wait);
		prepare_to_wait(&pgdat->kswapd_wait, &wait, TASK_INTERRUPTIBLE);
	}
	// Time left over means that the nap was cut short by a request, so there is no long sleep.
	// After a full nap the balance is checked again, as the node may have run short meanwhile.
	if (!remaining && kswapd_may_sleep(pgdat, reclaim_order, highest_zoneidx)) {
		if (!kswapd_stop_asked(pgdat))
			schedule();
	} else {
		count_vm_event(remaining ? KSWAPD_LOW_WMARK_HIT_QUICKLY : KSWAPD_HIGH_WMARK_HIT_QUICKLY);
	}
	finish_wait(&pgdat->kswapd_wait, &wait);
}

// The body of the node's reclaim thread: sleep in kswapd_nap, take over the pending request,
// balance the node, and again. PF_MEMALLOC is set for the thread's whole life, so its own
// allocations do not enter reclaim.
static int kswapd_main(void *data)
{
	auto *pgdat = (struct pglist_data *)data;
	int highest_zoneidx = MAX_NR_ZONES - 1;

	current->flags |= PF_MEMALLOC | TASKF_KSWAPD;
	WRITE_ONCE(pgdat->kswapd_order, 0);
	WRITE_ONCE(pgdat->kswapd_highest_zoneidx, MAX_NR_ZONES);
	atomic_set(&pgdat->nr_writeback_throttled, 0);
	for (;;) {
		int alloc_order = READ_ONCE(pgdat->kswapd_order);
		int reclaim_order = alloc_order;
		highest_zoneidx = kswapd_pending_zone(pgdat, highest_zoneidx);
nap:
		kswapd_nap(pgdat, alloc_order, reclaim_order, highest_zoneidx);
		alloc_order = READ_ONCE(pgdat->kswapd_order);
		highest_zoneidx = kswapd_pending_zone(pgdat, highest_zoneidx);
		// Cleared once read, so that what kswapd_wake stores during the balancing is a new request
		// for the next round.
		WRITE_ONCE(pgdat->kswapd_order, 0);
		WRITE_ONCE(pgdat->kswapd_highest_zoneidx, MAX_NR_ZONES);
		if (kthread_should_stop())
			break;
		reclaim_order = balance_node(pgdat, alloc_order, highest_zoneidx);
		// High-order balancing settled for order 0: nap at that order,
		// compaction being woken for the order first asked.
		if (reclaim_order < alloc_order)
			goto nap;
	}
	current->flags &= ~(PF_MEMALLOC | TASKF_KSWAPD);
	return 0;
}

// Starting a node that already has its thread is harmless and returns 0. After boot a failure is
// reported and passed on, and the pointer stays null, so a later call may try again.
int kswapd_start(struct pglist_data *pgdat)
{
	if (pgdat->kswapd)
		return 0;
	struct task_struct *t = kthread_create(kswapd_main, pgdat, "kswapd%d", pgdat->node_number);
	if (IS_ERR(t)) {
		// A system that boots without its reclaim thread would stall at the first shortage.
		if (system_state < SYSTEM_RUNNING)
			panic("vmscan: Failed to start kswapd on node %d", pgdat->node_number);
		pr_err("vmscan: Failed to start kswapd on node %d\n", pgdat->node_number);
		pgdat->kswapd = nullptr;
		return (int)PTR_ERR(t);
	}
	// Stored before the thread first runs, because kswapd_stop_asked compares the current task
	// with this pointer.
	pgdat->kswapd = t;
	wake_up_process(t);
	return 0;
}

void kswapd_stop(struct pglist_data *pgdat)
{
	if (!pgdat->kswapd)
		return;
	// Wakes the thread and waits until it has ended. The pointer is cleared only afterwards, or
	// the thread would not recognise itself in kswapd_stop_asked and could go back to sleep.
	kthread_stop(pgdat->kswapd);
	pgdat->kswapd = nullptr;
}

// The value is an exponent: 2 reads up to 4 pages around a fault, 3 up to 8. The limit of 4096
// pages is 16 MiB with 4 KiB pages.
void swap_cluster_setup(void)
{
	// Smaller systems read fewer pages around a swap fault.
	page_cluster = totalram_pages() < 4096 ? 2 : 3;
}

// Each node is tried even if the thread of an earlier one could not be started, as the result of
// kswapd_start is not looked at here.
static int __init kswapd_setup(void)
{
	swap_cluster_setup();
	for (struct pglist_data *pgdat = node_first(); pgdat; pgdat = node_next(pgdat))
		kswapd_start(pgdat);
	return 0;
}
device_initcall(kswapd_setup);
