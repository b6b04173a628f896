// Memory compaction. The migrate scanner walks page blocks upward from the
// zone start and isolates movable pages; the free scanner walks downward
// from the zone end and isolates free pages as targets; migration moves
// one onto the other, so free pages gather at the low end. Skip marks on
// page blocks, cached scanner positions and per-zone deferral keep
// repeated attempts on a zone that keeps failing cheap.
#include <zelvo/compaction.h>
#include <zelvo/migrate.h>
#include <zelvo/mmzone.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/fs.h>
#include <zelvo/vmstat.h>
#include <zelvo/sched.h>
#include <zelvo/kthread.h>
#include <zelvo/wait.h>
#include <zelvo/timer.h>
#include <zelvo/jiffies.h>
#include <zelvo/sysctl.h>
#include <zelvo/cpuhotplug.h>
#include <zelvo/init.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/minmax.h>
#include <zelvo/irqflags.h>

#include <zelvo/memcontrol.h>

#include "internal.h"

// An allocation reaches this code through compaction_try_direct, kcompactd through
// kcompactd_do_request or a proactive pass, and the administrator through the compact_memory
// sysctl; these paths fill a compaction_request and pass it to compaction_run_zone. Its loop asks
// compact_finished whether to go on, lets isolate_migratepages collect sources and calls
// migrate_folio_list, which calls back into compaction_alloc_target; that starts the free scanner
// when its list has run empty. What belongs to one run lives in the request; what must outlast it,
// such as cached positions, skip marks and deferral counters, lives in the zone. Free lists are
// walked with local interrupts off.
int sysctl_compact_memory;
// Kept within 0 to 100 by the sysctl table. compaction_proactive_mark turns it into the scores at
// which proactive passes start and stop; 0 switches them off.
int sysctl_compaction_proactiveness = 20;
// Compared with the fragmentation index in compaction_zone_suitable. Raising it makes runs for
// costly orders rarer, as an index at or below it refuses the zone.
int sysctl_extfrag_threshold = 500;
// When zero, unevictable pages stay where they are, and one of them is enough to keep a larger
// block from coming free.
int sysctl_compact_unevictable_allowed = 1;

// The watermark selector of the allocation flags counting free pages of
// contiguous-allocation blocks; there are none, so it changes nothing yet.
#define COMPACT_AFLAG_CMA 0x80u

// The masks need pageblock_nr_pages to be a power of two. With blocks of 512 pages, pfn 1300
// starts at 1024 and ends at 1536; the end is exclusive, so pfn 1024 also ends at 1536.
static inline unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
static inline unsigned long pageblock_end_pfn(unsigned long pfn) { return pageblock_start_pfn(pfn) + pageblock_nr_pages; }
static inline bool pageblock_aligned(unsigned long pfn) { return !(pfn & (pageblock_nr_pages - 1)); }
// The order must not be negative, since it is a shift count. The callers see to that by testing
// for direct compaction or for an order above zero first.
static inline unsigned long block_start_pfn(unsigned long pfn, int order) { return pfn & ~((1UL << order) - 1); }
static inline unsigned long block_end_pfn(unsigned long pfn, int order) { return block_start_pfn(pfn, order) + (1UL << order); }
// The order sits in private_ while a block is free, and the free scanner stores it there again
// after isolation so that compaction_split_free_pages can read it.
static inline unsigned int free_page_order(const struct page *page) { return (unsigned int)page->private_; }
static inline bool is_via_compact_memory(int order) { return order == -1; }

/* ---- Deferral ----------------------------------------------------------------- */

bool compaction_deferred(struct zone *zone, int order)
{
	// With a shift of 2 the limit is 4: the first three attempts count 1, 2 and 3 and are turned
	// away, the fourth is let through. A shift of 0 gives a limit of 1, so nothing is held back.
	unsigned long limit = 1UL << zone->compact_defer_shift;

	if (order < zone->compact_order_failed)
		return false;
	if (++zone->compact_considered >= limit) {
		// Held at the limit, so the counter cannot run on, later attempts also pass until the next
		// failure resets it, and compaction_restarting can recognise an expired deferral.
		zone->compact_considered = (unsigned int)limit;
		return false;
	}
	return true;
}

// Doubles the number of attempts to wait for, up to the maximum shift, and starts counting afresh.
// The failed order can only go down here, so orders smaller than any recorded failure are still
// tried at once.
void compaction_defer(struct zone *zone, int order)
{
	zone->compact_considered = 0;
	zone->compact_defer_shift++;
	if (order < zone->compact_order_failed)
		zone->compact_order_failed = order;
	if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
		zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

// A run that merely looks successful passes false: the failed order moves above this one, so the
// order is no longer deferred, but the backoff stays for larger orders. Success at order 3 with a
// failed order of 2 raises it to 4.
void compaction_defer_clear(struct zone *zone, unsigned int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if ((int)order >= zone->compact_order_failed)
		zone->compact_order_failed = (int)order + 1;
}

// A zone that failed at the full deferral for long enough gets a clean start.
static bool compaction_restarting(struct zone *zone, int order)
{
	if (order < zone->compact_order_failed)
		return false;
	// True for the attempt that compaction_deferred lets through after the longest wait. If that
	// run fails too, compaction_defer zeroes the count, so the marks are not cleared again until
	// another full wait is over.
	return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
	       zone->compact_considered >= 1UL << zone->compact_defer_shift;
}

/* ---- Skip marks and cached positions ------------------------------------------ */

static bool pageblock_skip(struct page *page)
{
	return pageblock_bits_get(page, page_to_pfn(page), PB_MIGRATE_SKIP);
}
static void pageblock_skip_set(struct page *page)
{
	pageblock_bits_set(page, PB_MIGRATE_SKIP, page_to_pfn(page), PB_MIGRATE_SKIP);
}
static void pageblock_skip_clear(struct page *page) { pageblock_bits_set(page, 0, page_to_pfn(page), PB_MIGRATE_SKIP); }

static bool isolation_suitable(struct compaction_request *cc, struct page *page)
{
	return cc->ignore_skip_hint || !pageblock_skip(page);
}

// Marks a block a run is about to scan; true when another run had marked it.
static bool pageblock_skip_test_and_set(struct compaction_request *cc, struct page *page)
{
	if (cc->no_set_skip_hint)
		return false;
	unsigned long flags;
	// Test and set must be one step: an interrupt between them could change the mark and make both
	// sides believe they were first.
	local_irq_save(flags);
	bool skip = pageblock_skip(page);
	if (!skip)
		pageblock_skip_set(page);
	local_irq_restore(flags);
	return skip;
}

// Works from a head or a tail page, because a huge page may begin before the page block being
// asked about.
static bool pageblock_holds_huge_page(struct page *page)
{
	if (!PageHead(page) && !PageTail(page))
		return false;
	return compound_order(compound_head(page)) >= pageblock_order;
}

// Slot 0 of the migrate position serves asynchronous runs and slot 1 synchronous ones. The free
// position is the first pfn of the block holding the zone's last page, since the scanner works in
// whole blocks.
static void reset_cached_positions(struct zone *zone)
{
	zone->compact_cached_migrate_pfn[0] = zone->start_pfn;
	zone->compact_cached_migrate_pfn[1] = zone->start_pfn;
	zone->compact_cached_free_pfn = pageblock_start_pfn(zone_end_pfn(zone) - 1);
}

// Zones start with no positions cached: the scanners begin at the ends.
static void compaction_zone_first_use(struct zone *zone)
{
	// Zero stands for not yet set. Returning early on later runs keeps the positions that earlier
	// runs have earned.
	if (zone->compact_init_free_pfn)
		return;
	zone->compact_init_migrate_pfn = zone->start_pfn;
	zone->compact_init_free_pfn = pageblock_start_pfn(zone_end_pfn(zone) - 1);
	reset_cached_positions(zone);
}

// Decides whether a block is worth scanning again and clears its mark if so. check_source looks
// for pages to move away, check_target for free pages to move into; with both set, either find is
// enough.
static bool pageblock_try_reset_skip(struct zone *zone, unsigned long pfn, bool check_source, bool check_target)
{
	if (!zone_spans_pfn(zone, pfn))
		return false;
	struct page *page = pfn_to_page(pfn);
	if (pageblock_holds_huge_page(page))
		return false;
	// Both ends already have a starting point, so an unmarked block needs no sampling: there is no
	// mark to clear.
	if (check_source && check_target && !pageblock_skip(page))
		return true;
	// A block sought purely as a target must be movable, as suitable_migration_target would
	// normally turn down other types later.
	if (!check_source && check_target && pageblock_migratetype(page, pfn) != MIGRATE_MOVABLE)
		return false;
	unsigned long start = max(pageblock_start_pfn(pfn), zone->start_pfn);
	unsigned long end = min(pageblock_end_pfn(pfn), zone_end_pfn(zone));
	// Looks at one page in eight, 64 samples in a block of 512. A block whose pages of interest
	// all lie between samples keeps its mark, which costs a missed chance but no correctness.
	for (unsigned long p = start; p < end; p += 8) {
		struct page *sample = pfn_to_page(p);
		if ((check_source && page_flag_test(sample, PG_lru)) || (check_target && PageBuddy(sample))) {
			pageblock_skip_clear(page);
			return true;
		}
	}
	return false;
}

// Clears stale skip marks from both ends at once and moves the initial
// positions to the first blocks worth scanning.
static void zone_clear_skip_marks(struct zone *zone)
{
	unsigned long migrate_pfn = zone->start_pfn;
	unsigned long free_pfn = pageblock_start_pfn(zone_end_pfn(zone) - 1);
	// Each result starts at the opposite end, so the first hit of each walk passes its comparison
	// and later hits do not move it. If neither walk finds anything, the positions stay crossed
	// and the test after the loop catches it.
	unsigned long reset_migrate = free_pfn, reset_free = migrate_pfn;
	bool source_set = false, free_set = false;

	zone->compact_blockskip_flush = false;
	for (; migrate_pfn < free_pfn; migrate_pfn += pageblock_nr_pages, free_pfn -= pageblock_nr_pages) {
		cond_resched();
		// Once a source is found the lower walk goes on to clear marks, and from then on accepts
		// blocks with free pages as well, since the free scanner may come down this far.
		if (pageblock_try_reset_skip(zone, migrate_pfn, true, source_set) && migrate_pfn < reset_migrate) {
			source_set = true;
			reset_migrate = migrate_pfn;
			zone->compact_init_migrate_pfn = reset_migrate;
			zone->compact_cached_migrate_pfn[0] = reset_migrate;
			zone->compact_cached_migrate_pfn[1] = reset_migrate;
		}
		if (pageblock_try_reset_skip(zone, free_pfn, free_set, true) && free_pfn > reset_free) {
			free_set = true;
			reset_free = free_pfn;
			zone->compact_init_free_pfn = reset_free;
			zone->compact_cached_free_pfn = reset_free;
		}
	}
	// No source below a target: start where the walks met.
	if (reset_migrate >= reset_free) {
		zone->compact_cached_migrate_pfn[0] = migrate_pfn;
		zone->compact_cached_migrate_pfn[1] = migrate_pfn;
		zone->compact_cached_free_pfn = free_pfn;
	}
}

static void zone_reset_skip_marks(struct zone *zone)
{
	if (zone->compact_blockskip_flush)
		zone_clear_skip_marks(zone);
}

void node_reset_skip_marks(struct pglist_data *pgdat)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		if (populated_zone(zone))
			zone_reset_skip_marks(zone);
	}
}

// Cached positions move upward here and no further than a block boundary. An asynchronous run
// leaves slot 1 alone, because it skips pages that a synchronous run could still move.
static void update_cached_migrate(struct compaction_request *cc, unsigned long pfn)
{
	struct zone *zone = cc->zone;

	if (cc->no_set_skip_hint)
		return;
	pfn = pageblock_end_pfn(pfn);
	if (pfn > zone->compact_cached_migrate_pfn[0])
		zone->compact_cached_migrate_pfn[0] = pfn;
	if (cc->mode != MIGRATE_MODE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
		zone->compact_cached_migrate_pfn[1] = pfn;
}

// A fully scanned free block: marked, and the cached free position below it.
static void update_pageblock_skip(struct compaction_request *cc, struct page *page, unsigned long pfn)
{
	struct zone *zone = cc->zone;

	if (cc->no_set_skip_hint)
		return;
	pageblock_skip_set(page);
	// The free scanner works downward, so the cached position is lowered and not raised here;
	// finishing a zone resets it to the top.
	if (pfn < zone->compact_cached_free_pfn)
		zone->compact_cached_free_pfn = pfn;
}

/* ---- Suitability -------------------------------------------------------------- */

static bool compaction_watermark_ok(struct zone *zone, int order, int highest_zoneidx, long free_pages)
{
	// Migration needs free pages of its own while it runs.
	unsigned long watermark = order > PAGE_ALLOC_COSTLY_ORDER ? low_wmark_pages(zone) : min_wmark_pages(zone);
	// Adds twice the requested size, because source copies and their targets exist at the same
	// time. Order 9 asks for 1024 pages above the watermark. The check itself uses order 0, as
	// migration needs single pages, not a large block.
	watermark += 2UL << order;
	return zone_watermark_met_free(zone, 0, watermark, highest_zoneidx, COMPACT_AFLAG_CMA, free_pages);
}

bool compaction_zone_suitable(struct zone *zone, int order, int highest_zoneidx)
{
	if (!compaction_watermark_ok(zone, order, highest_zoneidx, zone_page_state(zone, NR_FREE_PAGES)))
		return false;
	// An index up to the threshold says the failure comes from lack of
	// memory, which moving pages around cannot mend.
	if (order > PAGE_ALLOC_COSTLY_ORDER) {
		// A negative index does not refuse the zone. With the default threshold of 500, an index
		// of 300 does and one of 501 does not. The check is left out for cheap orders, which are
		// worth trying anyway.
		int fi = zone_fragmentation_index(zone, (unsigned int)order);
		if (fi >= 0 && fi <= sysctl_extfrag_threshold)
			return false;
	}
	return true;
}

bool compaction_zonelist_suitable_for_retry(const struct alloc_request *ac, unsigned int order,
					    unsigned int alloc_flags)
{
	// Asks whether any allowed zone could pass the watermark test if reclaim helped. Reclaimable
	// pages are discounted by the order, so 9000 of them count as 1000 at order 9, and large
	// requests do not retry on hopes alone.
	struct zone_ref *ref = ac->zonelist->refs;
	struct zone *zone;

	(void)alloc_flags;
	for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
		// Reclaim could free some of the pages compaction would need.
		unsigned long available = zone_reclaimable_page_count(zone) / (order ? order : 1);
		available += (unsigned long)zone_page_state(zone, NR_FREE_PAGES);
		if (compaction_watermark_ok(zone, (int)order, ac->highest_zone, (long)available))
			return true;
	}
	return false;
}

/* ---- The migrate scanner ------------------------------------------------------ */

static bool too_many_isolated(struct compaction_request *cc)
{
	struct pglist_data *pgdat = cc->zone->node;
	long active = node_page_state(pgdat, NR_ACTIVE_FILE) + node_page_state(pgdat, NR_ACTIVE_ANON);
	long inactive = node_page_state(pgdat, NR_INACTIVE_FILE) + node_page_state(pgdat, NR_INACTIVE_ANON);
	long isolated = node_page_state(pgdat, NR_ISOLATED_FILE) + node_page_state(pgdat, NR_ISOLATED_ANON);

	// Callers that may enter file systems could deadlock on what they isolated.
	if (cc->gfp_mask & __GFP_FS) {
		// With 8000 active and 8000 inactive pages, a caller that may enter file systems is held
		// at 1000 isolated pages, while one that may not can go on to 8000 and so finish what
		// others wait for.
		inactive >>= 3;
		active >>= 3;
	}
	return isolated > (inactive + active) / 2;
}

static int compaction_isolate_migrate_block(struct compaction_request *cc, unsigned long low_pfn,
					    unsigned long end_pfn, unsigned int mode)
{
	struct pglist_data *pgdat = cc->zone->node;
	unsigned long nr_scanned = 0, nr_isolated = 0, next_skip_pfn = 0;
	struct page *valid_page = nullptr;
	bool skip_on_failure = false, skip_updated = false;

	// Isolates from one page block and leaves the resume point in cc->migrate_pfn. A negative
	// return means abort; pages already on cc->migratepages stay there for compaction_run_zone to
	// put back.
	cc->migrate_pfn = low_pfn;
	while (too_many_isolated(cc)) {
		// Sleeping here while holding isolated pages would add to the shortage being waited out,
		// and asynchronous runs must not sleep for it at all.
		if (cc->nr_migratepages || cc->mode == MIGRATE_MODE_ASYNC)
			return -EAGAIN;
		reclaim_throttle_node(pgdat, RECLAIM_THROTTLE_ISOLATED);
		if (fatal_signal_pending(current))
			return -EINTR;
	}
	cond_resched();
	// An asynchronous direct run wants one free block of its order quickly. One page that cannot
	// move spoils such a block, so the scan then gives up the rest of it.
	if (cc->direct_compaction && cc->mode == MIGRATE_MODE_ASYNC) {
		skip_on_failure = true;
		next_skip_pfn = block_end_pfn(low_pfn, cc->order);
	}

	for (; low_pfn < end_pfn; low_pfn++) {
		struct folio *folio;

		if (skip_on_failure && low_pfn >= next_skip_pfn) {
			// A block we could isolate from is worth migrating first.
			if (nr_isolated)
				break;
			next_skip_pfn = block_end_pfn(low_pfn, cc->order);
		}
		if (!(low_pfn % COMPACT_CLUSTER_MAX)) {
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				return -EINTR;
			}
			cond_resched();
		}
		nr_scanned++;
		struct page *page = pfn_to_page(low_pfn);

		// The skip mark is looked at when the scan enters a block at its start. Resuming in the
		// middle leaves valid_page null, so a mark this run set itself does not stop it from going
		// on.
		if (!valid_page && (pageblock_aligned(low_pfn) || low_pfn == cc->zone->start_pfn)) {
			if (!isolation_suitable(cc, page)) {
				low_pfn = end_pfn;
				goto isolate_abort;
			}
			valid_page = page;
		}
		if (PageBuddy(page)) {
			// The order is read without protection and may be stale, hence the range check. An
			// order 3 block at pfn 1024 moves low_pfn to 1031, and the loop step then lands on
			// 1032.
			unsigned int order = free_page_order(page);
			if (order > 0 && order <= MAX_ORDER)
				low_pfn += (1UL << order) - 1;
			continue;
		}
		if (PageHead(page) || PageTail(page)) {
			struct page *head = compound_head(page);
			unsigned int order = compound_order(head);
			// Jumps past the end of the compound page even when entered at a tail: one page into
			// an order 2 page, the addition is 2 and the loop step makes it 3, just beyond the
			// last tail.
			if (order <= MAX_ORDER)
				low_pfn += (1UL << order) - (unsigned long)(page - head) - 1;
			goto isolate_fail;
		}
		if (!page_flag_test(page, PG_lru)) {
			// Pages off the LRU can still be moved if their owner marked them movable. They skip
			// the LRU removal and the isolated-page counters below.
			if (page_movable_tagged(page) && !page_flag_test(page, PG_isolated) &&
			    migrate_isolate_movable_page(page, mode)) {
				folio = page_folio(page);
				goto isolate_success;
			}
			goto isolate_fail;
		}

		folio = page_folio(page);
		// The page may be freed at any moment, so a reference is taken before looking closer. A
		// count of zero means it is already on its way to the allocator.
		if (!page_ref_get_unless_zero(&folio->page))
			goto isolate_fail;
		{
			struct address_space *mapping = folio_mapping(folio);
			// More references than mappings: pinned, it would not move.
			if (!mapping && page_ref_count(&folio->page) - 1 > folio_count_mappings(folio))
				goto isolate_fail_put;
			// Moving a page with a mapping may call into its file system, which this caller is not
			// allowed to enter.
			if (!(cc->gfp_mask & __GFP_FS) && mapping)
				goto isolate_fail_put;
			// Checked again now that the reference holds the page; it may have left the LRU since
			// the first look.
			if (!page_flag_test(&folio->page, PG_lru))
				goto isolate_fail_put;
			if (page_flag_test(&folio->page, PG_unevictable) && !(mode & ISOLATE_MODE_UNEVICTABLE))
				goto isolate_fail_put;
			// Waiting for writeback is left to full synchronous mode; the flag is set for light
			// synchronous runs too.
			if ((mode & ISOLATE_MODE_ASYNC_MIGRATE) && page_flag_test(&folio->page, PG_writeback))
				goto isolate_fail_put;
			if ((mode & ISOLATE_MODE_ASYNC_MIGRATE) && page_flag_test(&folio->page, PG_dirty)) {
				// The page lock keeps the mapping from going away while its operations are read. A
				// trylock is used because this path must not wait.
				if (!folio_trylock(folio))
					goto isolate_fail_put;
				mapping = folio_mapping(folio);
				// A dirty page whose mapping has no migrate_folio would have to be written out
				// first, so it is left in place.
				bool migrate_dirty = !mapping || (mapping->a_ops && mapping->a_ops->migrate_folio);
				folio_unlock(folio);
				if (!migrate_dirty)
					goto isolate_fail_put;
			}
		}
		// Clearing the flag claims the page: of several parties trying to isolate it, the one that
		// finds the flag set wins.
		if (!folio_test_clear_lru(folio))
			goto isolate_fail_put;
		if (!skip_updated && valid_page) {
			skip_updated = true;
			if (pageblock_skip_test_and_set(cc, valid_page) && !cc->finish_pageblock) {
				// Another run is on this block.
				page_flag_set(&folio->page, PG_lru);
				put_page(&folio->page);
				goto isolate_abort;
			}
		}
		{
			unsigned long flags;
			struct lruvec *lruvec = folio_lruvec_lock_saving_irq(folio, &flags);
			lru_list_del_folio(lruvec, folio);
			lruvec_unlock_irqrestore(lruvec, flags);
			// The negated flag adds 0 for swap-backed pages and 1 for file pages, which relies on
			// the file counter following the anonymous one in the enum.
			mod_node_page_state(pgdat,
					    (enum node_stat_item)(NR_ISOLATED_ANON +
								  !page_flag_test(&folio->page, PG_swapbacked)),
					    (long)folio_nr_pages(folio));
		}
isolate_success:
		list_add(&folio->page.lru, &cc->migratepages);
		cc->nr_migratepages += (unsigned int)folio_nr_pages(folio);
		nr_isolated += folio_nr_pages(folio);
		// Working in small batches limits how many pages are off the LRU at once. A block that
		// must be finished is taken whole, so that it can be marked and left behind.
		if (cc->nr_migratepages >= COMPACT_CLUSTER_MAX && !cc->finish_pageblock && !cc->contended) {
			// The break skips the loop step, so the page just taken is stepped over by hand.
			++low_pfn;
			break;
		}
		continue;
isolate_fail_put:
		put_page(&folio->page);
isolate_fail:
		if (!skip_on_failure)
			continue;
		// This order-aligned block cannot be made free: give it up.
		if (nr_isolated) {
			// Moving these would not yield the wanted block any more, so they go back instead of
			// being copied for nothing.
			migrate_return_isolated_list(&cc->migratepages);
			cc->nr_migratepages = 0;
			nr_isolated = 0;
		}
		// With order 4, a failure at pfn 1029 sets low_pfn to 1039 so that the loop goes on at
		// 1040, and the next limit becomes 1056. A large compound page may already have carried
		// low_pfn beyond the limit, and then nothing is changed.
		if (low_pfn < next_skip_pfn) {
			low_pfn = next_skip_pfn - 1;
			next_skip_pfn += 1UL << cc->order;
		}
	}
	// Skipping a free block, a compound page or an aligned range can overshoot the page block, and
	// the comparison below needs the exact end.
	if (low_pfn > end_pfn)
		low_pfn = end_pfn;
isolate_abort:
	// The block counts as done if it was scanned to its end and either gave nothing or was to be
	// finished whole. Otherwise it stays open, as another visit may bring more.
	if (low_pfn == end_pfn && (!nr_isolated || cc->finish_pageblock)) {
		if (!cc->no_set_skip_hint && valid_page && !skip_updated)
			pageblock_skip_set(valid_page);
		update_cached_migrate(cc, low_pfn);
	}
	cc->total_migrate_scanned += nr_scanned;
	if (nr_isolated)
		count_vm_events(COMPACTISOLATED, nr_isolated);
	cc->migrate_pfn = low_pfn;
	return 0;
}

static unsigned int freelist_scan_limit(struct compaction_request *cc)
{
	// Repeated failures of the fast search shrink its effort. If the cluster size is 32, the
	// limits run 33, 17, 9, 5, 3, 2 and then 1. The cap of 31 keeps the shift count valid, and the
	// added one lets a search look at something.
	unsigned short shift = min<unsigned short>(cc->fast_search_fail, 31);
	return (COMPACT_CLUSTER_MAX >> shift) + 1;
}

static bool compact_scanners_met(struct compaction_request *cc)
{
	// Block numbers are compared, not pfns, so the scanners have met as soon as they share a page
	// block; no block serves as source and target at once.
	return (cc->free_pfn >> pageblock_order) <= (cc->migrate_pfn >> pageblock_order);
}

// The entry and those before it go to the tail: the next search sees others.
static void free_list_rotate_past(struct list_head *freelist, struct page *page)
{
	// The list head is moved instead of the entries, which takes constant time. In A B C D with B
	// given, the head goes behind B and the list reads C D A B.
	if (page->lru.next != freelist)
		list_move(freelist, &page->lru);
}

// The entry comes first.
static void free_list_rotate_to(struct list_head *freelist, struct page *page)
{
	// Here the head goes in front of the entry. The caller searches from the tail, so the entries
	// it has just passed end up at the far side of the next search.
	if (freelist->next != &page->lru)
		list_move_tail(freelist, &page->lru);
}

// Remembers the lowest pfn the fast search has found, for reinit_migrate_pfn to return to. Zero
// means none yet, ULONG_MAX that the return has been used up.
static void update_fast_start_pfn(struct compaction_request *cc, unsigned long pfn)
{
	if (cc->fast_start_pfn == ULONG_MAX)
		return;
	if (!cc->fast_start_pfn || pfn < cc->fast_start_pfn)
		cc->fast_start_pfn = pfn;
}

// Fast hits jump ahead and leave unscanned blocks behind them. When the search dries up, the
// linear scan goes back once to the lowest hit; the ULONG_MAX mark prevents a second return and so
// an endless loop.
static unsigned long reinit_migrate_pfn(struct compaction_request *cc)
{
	if (!cc->fast_start_pfn || cc->fast_start_pfn == ULONG_MAX)
		return cc->migrate_pfn;
	cc->migrate_pfn = cc->fast_start_pfn;
	cc->fast_start_pfn = ULONG_MAX;
	return cc->migrate_pfn;
}

// A low free block hints that its page block holds few movable pages.
static unsigned long fast_find_migrateblock(struct compaction_request *cc)
{
	unsigned long pfn = cc->migrate_pfn;
	struct zone *zone = cc->zone;

	// Skip marks are what keeps the search from choosing the same block again, so it is of no use
	// without them; a block being finished must not be swapped for another.
	if (cc->ignore_skip_hint || cc->finish_pageblock)
		return pfn;
	// A position inside a block means that the last batch ended there, and the rest of that block
	// comes first.
	if (pfn != zone->start_pfn && !pageblock_aligned(pfn))
		return pfn;
	if (cc->order <= PAGE_ALLOC_COSTLY_ORDER)
		return pfn;
	if (cc->direct_compaction && cc->migratetype != MIGRATE_MOVABLE)
		return pfn;

	// Sources should come from the low part, or a later target could itself become a source. The
	// first search covers half the gap between the scanners, later ones an eighth: with a gap of
	// 8192 pages, 4096 and then 1024.
	unsigned long distance = (cc->free_pfn - cc->migrate_pfn) >> 1;
	if (cc->migrate_pfn != zone->start_pfn)
		distance >>= 2;
	unsigned long high_pfn = pageblock_start_pfn(cc->migrate_pfn + distance);
	unsigned int limit = freelist_scan_limit(cc), nr_scanned = 0;
	bool found = false;

	for (int order = cc->order - 1; order >= PAGE_ALLOC_COSTLY_ORDER && !found && nr_scanned < limit; order--) {
		unsigned long flags;
		struct list_head *freelist = &zone->free_lists[order].lists[MIGRATE_MOVABLE];
		struct page *freepage;

		local_irq_save(flags);
		list_for_each_entry(freepage, freelist, lru) {
			nr_scanned++;
			unsigned long free_pfn = page_to_pfn(freepage);
			if (free_pfn < high_pfn) {
				if (pageblock_skip(freepage))
					continue;
				// Turns the list so that the next search does not meet this entry first.
				free_list_rotate_past(freelist, freepage);
				update_fast_start_pfn(cc, free_pfn);
				pfn = max(pageblock_start_pfn(free_pfn), zone->start_pfn);
				cc->fast_search_fail = 0;
				found = true;
				break;
			}
			if (nr_scanned >= limit) {
				free_list_rotate_past(freelist, freepage);
				break;
			}
		}
		local_irq_restore(flags);
	}
	cc->total_migrate_scanned += nr_scanned;
	if (!found) {
		// The count shortens later searches and tells isolate_migratepages that the position did
		// not come from a hit.
		cc->fast_search_fail++;
		pfn = reinit_migrate_pfn(cc);
	}
	return pfn;
}

// An asynchronous direct run stays with blocks of the type it allocates from, where a freed range
// serves it directly. Synchronous and background runs take sources from blocks of other types too.
static bool suitable_migration_source(struct compaction_request *cc, struct page *page)
{
	if (cc->mode != MIGRATE_MODE_ASYNC || !cc->direct_compaction)
		return true;
	int block_mt = pageblock_migratetype(page, page_to_pfn(page));
	if (cc->migratetype == MIGRATE_MOVABLE)
		return block_mt == MIGRATE_MOVABLE;
	return block_mt == cc->migratetype;
}

enum isolate_migrate_result { ISOLATE_ABORT, ISOLATE_NONE, ISOLATE_SUCCESS };

static enum isolate_migrate_result isolate_migratepages(struct compaction_request *cc)
{
	struct zone *zone = cc->zone;
	unsigned int mode = (sysctl_compact_unevictable_allowed ? ISOLATE_MODE_UNEVICTABLE : 0) |
			    (cc->mode != MIGRATE_MODE_SYNC ? ISOLATE_MODE_ASYNC_MIGRATE : 0);

	// Walks up to the first block that may be scanned and isolates from that one block. The caller
	// then migrates what was found before asking for more, or calls again if the block gave
	// nothing.
	unsigned long low_pfn = fast_find_migrateblock(cc);
	unsigned long block_start = max(pageblock_start_pfn(low_pfn), zone->start_pfn);
	bool fast_find_block = low_pfn != cc->migrate_pfn && !cc->fast_search_fail;
	unsigned long block_end = pageblock_end_pfn(low_pfn);

	// The block must end at or below the free scanner's position, which keeps the two scanners
	// from overlapping. If the loop runs out, migrate_pfn has reached the free scanner's block,
	// and compact_finished sees that they met.
	for (; block_end <= cc->free_pfn; fast_find_block = false, cc->migrate_pfn = low_pfn = block_end,
					  block_start = block_end, block_end += pageblock_nr_pages) {
		if (!(low_pfn % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
			cond_resched();
		struct page *page = zone_pageblock_first_page(block_start, block_end, zone);
		if (!page) {
			update_cached_migrate(cc, block_end);
			continue;
		}
		// The mark is checked on entering a block. A later batch from the same block must get past
		// it, because the first batch has set the mark, and the fast search has already checked
		// its own choice.
		if ((pageblock_aligned(low_pfn) || low_pfn == zone->start_pfn) && !fast_find_block &&
		    !isolation_suitable(cc, page))
			continue;
		if (pageblock_holds_huge_page(page) || !suitable_migration_source(cc, page)) {
			update_cached_migrate(cc, block_end);
			continue;
		}
		if (compaction_isolate_migrate_block(cc, low_pfn, block_end, mode) < 0)
			return ISOLATE_ABORT;
		break;
	}
	return cc->nr_migratepages ? ISOLATE_SUCCESS : ISOLATE_NONE;
}

/* ---- The free scanner --------------------------------------------------------- */

static unsigned long compaction_isolate_free_block(struct compaction_request *cc, unsigned long *start_pfn,
						   unsigned long end_pfn, struct list_head *freelist,
						   unsigned int stride, bool strict)
{
	// Takes free blocks from *start_pfn on and writes back where it stopped, so the caller can
	// tell a finished block from one left early. Strict mode demands a range without gaps and
	// returns 0 if there is one.
	unsigned long nr_scanned = 0, total_isolated = 0, flags = 0;
	unsigned long blockpfn = *start_pfn;
	bool locked = false;

	if (strict)
		stride = 1;
	for (; blockpfn < end_pfn; blockpfn += stride) {
		struct page *page = pfn_to_page(blockpfn);

		// At regular points interrupts are turned on again, which bounds the time they are off
		// during a long scan and makes rescheduling possible.
		if (!(blockpfn % COMPACT_CLUSTER_MAX)) {
			if (locked) {
				local_irq_restore(flags);
				locked = false;
			}
			if (fatal_signal_pending(current)) {
				cc->contended = true;
				break;
			}
			cond_resched();
		}
		nr_scanned++;
		if (PageHead(page) || PageTail(page)) {
			struct page *head = compound_head(page);
			unsigned int order = compound_order(head);
			if (order <= MAX_ORDER) {
				unsigned long skip = (1UL << order) - (unsigned long)(page - head);
				// The loop adds the stride, so the skip is one short. If it overshoots the range,
				// the clamp after the loop puts that right.
				blockpfn += skip - 1;
				nr_scanned += skip - 1;
			}
			goto isolate_fail;
		}
		if (!PageBuddy(page))
			goto isolate_fail;
		if (!locked) {
			local_irq_save(flags);
			locked = true;
			// The first look was made with interrupts on, and the page may have been allocated
			// before they went off.
			if (!PageBuddy(page))
				goto isolate_fail;
		}
		{
			unsigned int order = free_page_order(page);
			unsigned long isolated = isolate_free_block(page, order);
			// The allocator refused to give up the block. Stopping here leaves blockpfn short of
			// the end, which the caller reads as a reason not to go on.
			if (!isolated)
				break;
			page->private_ = order;
			total_isolated += isolated;
			cc->nr_freepages += (unsigned int)isolated;
			list_add_tail(&page->lru, freelist);
			// Enough targets for the pages waiting to move. Taking more would withhold free memory
			// from others and only have to be given back.
			if (!strict && cc->nr_migratepages <= cc->nr_freepages) {
				blockpfn += isolated;
				break;
			}
			blockpfn += isolated - 1;
			continue;
		}
isolate_fail:
		if (strict)
			break;
	}
	if (locked)
		local_irq_restore(flags);
	if (blockpfn > end_pfn)
		blockpfn = end_pfn;
	if (strict && blockpfn < end_pfn)
		total_isolated = 0;
	*start_pfn = blockpfn;
	cc->total_free_scanned += nr_scanned;
	if (total_isolated)
		count_vm_events(COMPACTISOLATED, total_isolated);
	return total_isolated;
}

static bool suitable_migration_target(struct compaction_request *cc, struct page *page)
{
	// A whole free block of page-block size or more is better left alone.
	if (PageBuddy(page) && free_page_order(page) >= pageblock_order)
		return false;
	// Full-priority runs set this and accept blocks of other types as targets, at the price of
	// mixing movable pages into them.
	if (cc->ignore_block_suitable)
		return true;
	return pageblock_migratetype(page, page_to_pfn(page)) == MIGRATE_MOVABLE;
}

// The isolated blocks become single pages ready for use.
static void compaction_split_free_pages(struct list_head *list)
{
	LIST_HEAD(pages);

	while (!list_empty(list)) {
		struct page *page = list_first_entry(list, struct page, lru);
		unsigned int order = free_page_order(page);

		list_del(&page->lru);
		page->private_ = 0;
		prep_isolated_block(page, order);
		for (unsigned long i = 0; i < (1UL << order); i++)
			list_add_tail(&page[i].lru, &pages);
	}
	// The input list is empty by now, so it ends up holding just single pages.
	// compaction_alloc_target hands them out one by one, and nr_freepages has counted pages, not
	// blocks, from the start.
	list_splice(&pages, list);
}

// Walks the orders downward and wraps round to the top. For a request of order 4 starting at 2 it
// goes 2, 1, 0, 3 and stops on reaching 2 again, with 1 as the next starting point.
static int next_search_order(struct compaction_request *cc, int order)
{
	order--;
	if (order < 0)
		order = cc->order - 1;
	// Back where this search began: the next one starts lower.
	if (order == cc->search_order) {
		cc->search_order--;
		if (cc->search_order < 0)
			cc->search_order = (short)(cc->order - 1);
		return -1;
	}
	return order;
}

// Tops up from the page block where the fast search landed, since free pages tend to lie together.
// An asynchronous direct run does without, to keep its scanning short.
static void fast_isolate_around(struct compaction_request *cc, unsigned long pfn)
{
	struct zone *zone = cc->zone;

	if (cc->nr_freepages >= cc->nr_migratepages)
		return;
	if (cc->direct_compaction && cc->mode == MIGRATE_MODE_ASYNC)
		return;
	unsigned long start = max(pageblock_start_pfn(pfn), zone->start_pfn);
	unsigned long end = min(pageblock_end_pfn(pfn), zone_end_pfn(zone));
	struct page *page = zone_pageblock_first_page(start, end, zone);
	if (!page)
		return;
	compaction_isolate_free_block(cc, &start, end, &cc->freepages, 1, false);
	// Scanned to the end, the block has little left to give, so later runs pass it by.
	if (start == end && !cc->no_set_skip_hint)
		pageblock_skip_set(page);
}

static void fast_isolate_freepages(struct compaction_request *cc)
{
	struct zone *zone = cc->zone;
	// Tries to take a target straight from the free lists before any linear scan. It may leave
	// with nothing isolated but cc->free_pfn moved, and isolate_freepages then scans from there.
	unsigned int limit = max(1U, freelist_scan_limit(cc) >> 1);
	unsigned long highest = 0, high_pfn = 0, nr_scanned = 0;
	struct page *page = nullptr;
	bool scan_start = false;

	if (cc->order <= 0)
		return;
	// The first search of a zone may look deeper, because a good starting point saves a long
	// linear scan over full blocks.
	if (cc->free_pfn >= zone->compact_init_free_pfn) {
		limit = pageblock_nr_pages >> 1;
		scan_start = true;
	}
	// A pfn in the top quarter of the gap is taken at once, one in the top half is kept as second
	// best. With the scanners at 0 and 8192 and blocks of 512 pages, those limits are 6144 and
	// 4096.
	unsigned long distance = cc->free_pfn - cc->migrate_pfn;
	unsigned long low_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 2));
	unsigned long min_pfn = pageblock_start_pfn(cc->free_pfn - (distance >> 1));
	if (WARN_ON_ONCE(min_pfn > low_pfn))
		low_pfn = min_pfn;

	// Starts at the order that last worked. Orders from the requested one upward are left out, as
	// using up such a block would destroy what the run is meant to create.
	cc->search_order = (short)min(cc->order - 1, (int)cc->search_order);
	for (int order = cc->search_order; !page && order >= 0; order = next_search_order(cc, order)) {
		struct list_head *freelist = &zone->free_lists[order].lists[MIGRATE_MOVABLE];
		unsigned int order_scanned = 0;
		struct page *freepage;
		unsigned long flags;

		if (!zone->free_lists[order].nr_free)
			continue;
		local_irq_save(flags);
		list_for_each_entry_reverse(freepage, freelist, lru) {
			order_scanned++;
			nr_scanned++;
			unsigned long pfn = page_to_pfn(freepage);
			if (pfn >= highest)
				highest = max(pageblock_start_pfn(pfn), zone->start_pfn);
			if (pfn >= low_pfn) {
				cc->fast_search_fail = 0;
				cc->search_order = (short)order;
				page = freepage;
				break;
			}
			if (pfn >= min_pfn && pfn > high_pfn) {
				high_pfn = pfn;
				// Shorten the scan once something will do.
				limit >>= 1;
			}
			if (order_scanned >= limit)
				break;
		}
		// No entry was in the preferred range, so the highest acceptable one is used. It is from
		// the current order's list, because a find ends the search over orders.
		if (!page && high_pfn) {
			page = pfn_to_page(high_pfn);
			freepage = page;
		}
		if (page) {
			free_list_rotate_to(freelist, freepage);
			unsigned long isolated = isolate_free_block(page, (unsigned int)order);
			if (isolated) {
				page->private_ = (unsigned long)order;
				nr_scanned += isolated - 1;
				cc->nr_freepages += (unsigned int)isolated;
				list_add_tail(&page->lru, &cc->freepages);
				count_vm_events(COMPACTISOLATED, isolated);
			} else {
				// The watermark is in the way: give up searching.
				order = -1;
				page = nullptr;
			}
		}
		local_irq_restore(flags);
		if (order < 0)
			break;
		if (order_scanned >= limit)
			limit = max(1U, limit >> 1);
	}

	if (!page) {
		// Nothing isolated. On a first search the free scanner can still be moved down, to the
		// highest block seen or, for a direct run, to the middle of the gap, trading coverage for
		// speed.
		cc->fast_search_fail++;
		if (scan_start) {
			if (highest >= min_pfn) {
				page = pfn_to_page(highest);
				cc->free_pfn = highest;
			} else if (cc->direct_compaction && pfn_valid(min_pfn)) {
				page = zone_pageblock_first_page(min_pfn, min(pageblock_end_pfn(min_pfn), zone_end_pfn(zone)),
								 zone);
				if (page && !suitable_migration_target(cc, page))
					page = nullptr;
				cc->free_pfn = min_pfn;
			}
		}
	}
	// Puts the cached position below the highest block seen, so that the next run does not begin
	// there again.
	if (highest && highest >= zone->compact_cached_free_pfn) {
		highest -= pageblock_nr_pages;
		zone->compact_cached_free_pfn = highest;
	}
	cc->total_free_scanned += nr_scanned;
	if (page)
		fast_isolate_around(cc, page_to_pfn(page));
}

static void isolate_freepages(struct compaction_request *cc)
{
	struct zone *zone = cc->zone;
	// An asynchronous run samples the block at first instead of looking at each page; finding
	// something brings the stride down to 1.
	unsigned int stride = cc->mode == MIGRATE_MODE_ASYNC ? COMPACT_CLUSTER_MAX : 1;

	fast_isolate_freepages(cc);
	// The fast search is enough if it found anything at all. When the list runs dry during
	// migration, compaction_alloc_target comes back for more.
	if (cc->nr_freepages)
		goto split;

	{
		unsigned long isolate_start = cc->free_pfn;
		unsigned long block_start = pageblock_start_pfn(isolate_start);
		unsigned long block_end = min(block_start + pageblock_nr_pages, zone_end_pfn(zone));
		// The first block above the migrate scanner is the lowest one allowed. It lies at least
		// one block above pfn 0, so stepping down by a block inside the loop cannot wrap.
		unsigned long low_pfn = pageblock_end_pfn(cc->migrate_pfn);

		for (; block_start >= low_pfn; block_end = block_start, block_start -= pageblock_nr_pages,
					       isolate_start = block_start) {
			if (!(block_start % (COMPACT_CLUSTER_MAX * pageblock_nr_pages)))
				cond_resched();
			struct page *page = zone_pageblock_first_page(block_start, block_end, zone);
			if (!page)
				continue;
			if (!suitable_migration_target(cc, page) || !isolation_suitable(cc, page))
				continue;
			unsigned long nr = compaction_isolate_free_block(cc, &isolate_start, block_end, &cc->freepages,
									  stride, false);
			if (isolate_start == block_end)
				update_pageblock_skip(cc, page, block_start - pageblock_nr_pages);
			if (cc->nr_freepages >= cc->nr_migratepages) {
				// A finished block is not looked at again.
				if (isolate_start >= block_end)
					isolate_start = block_start - pageblock_nr_pages;
				break;
			}
			// The scan stopped early with too few pages, after a signal or a refused isolation,
			// and going on to other blocks would be no better.
			if (isolate_start < block_end)
				break;
			if (nr) {
				// Free pages tend to cluster, so the next block is looked at page by page.
				stride = 1;
				continue;
			}
			if (cc->mode == MIGRATE_MODE_ASYNC)
				stride = min<unsigned int>(COMPACT_CLUSTER_MAX, stride << 1);
			if (block_start < pageblock_nr_pages)
				break;
		}
		// The place to resume, possibly inside a block, so the rest of a partly used block serves
		// the next call.
		cc->free_pfn = isolate_start;
	}
split:
	compaction_split_free_pages(&cc->freepages);
}

// Callback of migrate_folio_list; data is the compaction_request. A null return says that no
// target is left, which compaction_run_zone gets to see as -ENOMEM.
struct folio *compaction_alloc_target(struct folio *src, unsigned long data)
{
	struct compaction_request *cc = (struct compaction_request *)data;

	(void)src;
	if (list_empty(&cc->freepages)) {
		isolate_freepages(cc);
		if (list_empty(&cc->freepages))
			return nullptr;
	}
	struct page *page = list_first_entry(&cc->freepages, struct page, lru);
	list_del(&page->lru);
	cc->nr_freepages--;
	return page_folio(page);
}

// Takes back a target that migration did not use. It goes to the front, so the next
// compaction_alloc_target call hands it out again.
void compaction_return_target(struct folio *dst, unsigned long data)
{
	struct compaction_request *cc = (struct compaction_request *)data;

	list_add(&dst->page.lru, &cc->freepages);
	cc->nr_freepages++;
}

// Expects single pages, as compaction_split_free_pages leaves them. The highest pfn lets the
// caller raise the cached free position over what was given back; an empty list yields 0.
unsigned long compaction_release_free_pages(struct list_head *list)
{
	unsigned long high_pfn = 0;

	while (!list_empty(list)) {
		struct page *page = list_first_entry(list, struct page, lru);
		list_del(&page->lru);
		unsigned long pfn = page_to_pfn(page);
		if (pfn > high_pfn)
			high_pfn = pfn;
		__free_pages(page, 0);
	}
	return high_pfn;
}

/* ---- Capture ------------------------------------------------------------------ */

struct capture_control *compaction_capture_candidate(struct zone *zone)
{
	struct capture_control *capc = current->capture_control;

	// Kernel threads are left out, and a control that already holds a page is no longer offered,
	// so a second free cannot overwrite the first capture.
	if (capc && !(current->flags & TASKF_KTHREAD) && !capc->page && capc->cc->zone == zone)
		return capc;
	return nullptr;
}

bool compaction_capture(struct capture_control *capc, struct page *page, unsigned int order, int migratetype)
{
	if ((int)order != capc->cc->order || migratetype == MIGRATE_MOVABLE)
		return false;
	// From here on the page belongs to the request. compact_zone_order passes it to the allocating
	// caller, and the run loop stops when it sees it.
	capc->page = page;
	return true;
}

/* ---- A run over one zone ------------------------------------------------------ */

static bool kswapd_is_running(struct pglist_data *pgdat)
{
	return pgdat->kswapd && READ_ONCE(pgdat->kswapd->state) == TASK_RUNNING;
}

static unsigned int zone_fragmentation_score(struct zone *zone)
{
	return (unsigned int)zone_extfrag_percent(zone, COMPACTION_HPAGE_ORDER);
}

unsigned int compaction_proactive_mark(bool low)
{
	// The default of 20 gives a low mark of 80 and a high one of 90. At 100 the marks are 5 and
	// 15, the floor of 5 keeping a pass from chasing a perfect score; the high mark is capped at
	// 100.
	unsigned int mark_low = (unsigned int)max(100 - sysctl_compaction_proactiveness, 5);
	return low ? mark_low : min(mark_low + 10, 100U);
}

static enum compaction_result __compact_finished(struct compaction_request *cc)
{
	struct zone *zone = cc->zone;
	enum compaction_result ret;

	if (compact_scanners_met(cc)) {
		// The whole range has been covered, so the next run must start from the ends again, or it
		// would find the scanners already met.
		reset_cached_positions(zone);
		// Marks set by this run go stale; kswapd clears them when it sleeps.
		if (cc->direct_compaction)
			zone->compact_blockskip_flush = true;
		// Tells the caller whether the failure speaks for the zone or just for the part above a
		// cached start.
		return cc->whole_zone ? COMPACTION_COMPLETE : COMPACTION_PARTIAL_SKIPPED;
	}
	if (cc->proactive_compaction) {
		// kswapd at work means that memory is short, and a background pass would compete with it.
		if (kswapd_is_running(zone->node))
			return COMPACTION_PARTIAL_SKIPPED;
		ret = zone_fragmentation_score(zone) > compaction_proactive_mark(true) ? COMPACTION_CONTINUE
										     : COMPACTION_SUCCESS;
		goto out;
	}
	// Order-less runs have no block to wait for and end when the scanners meet.
	if (is_via_compact_memory(cc->order))
		return COMPACTION_CONTINUE;
	// A block is always finished, so that it does not invite fallbacks later.
	if (!pageblock_aligned(cc->migrate_pfn))
		return COMPACTION_CONTINUE;
	ret = COMPACTION_NO_SUITABLE_PAGE;
	for (int order = cc->order; order < NR_PAGE_ORDERS; order++) {
		struct order_free_lists *area = &zone->free_lists[order];
		bool can_steal;
		int mt = cc->migratetype < MIGRATE_PCPTYPES ? cc->migratetype : MIGRATE_MOVABLE;

		if (!list_empty(&area->lists[cc->migratetype]))
			return COMPACTION_SUCCESS;
		// A larger block of another type will do if the allocator would take it over as a
		// fallback. Types without a per-CPU list are looked up as movable.
		if (fallback_find_type(area, (unsigned int)order, mt, true, &can_steal) != -1)
			return COMPACTION_SUCCESS;
	}
out:
	// Reached when there is no success yet, or from the proactive branch; a pending fatal signal
	// overrides the result so that the loop ends.
	if (cc->contended || fatal_signal_pending(current))
		ret = COMPACTION_CONTENDED;
	return ret;
}

static enum compaction_result compact_finished(struct compaction_request *cc)
{
	enum compaction_result ret = __compact_finished(cc);
	// Nothing suitable yet is the reason to go on.
	return ret == COMPACTION_NO_SUITABLE_PAGE ? COMPACTION_CONTINUE : ret;
}

enum compaction_result compaction_run_zone(struct compaction_request *cc, struct capture_control *capc)
{
	struct zone *zone = cc->zone;
	unsigned long start_pfn = zone->start_pfn, end_pfn = zone_end_pfn(zone);
	const bool sync = cc->mode != MIGRATE_MODE_ASYNC;
	unsigned long last_migrated_pfn = 0;
	enum compaction_result ret;
	unsigned int nr_succeeded = 0;

	// kcompactd uses one request for several zones, so counters and lists are set up anew for each
	// run.
	cc->total_migrate_scanned = 0;
	cc->total_free_scanned = 0;
	cc->nr_migratepages = 0;
	cc->nr_freepages = 0;
	INIT_LIST_HEAD(&cc->freepages);
	INIT_LIST_HEAD(&cc->migratepages);
	cc->migratetype = gfp_migratetype(cc->gfp_mask);
	compaction_zone_first_use(zone);

	// Order-less requests skip both checks: they have no size to test for and are meant to run
	// regardless.
	if (!is_via_compact_memory(cc->order)) {
		unsigned long mark = wmark_pages(zone, (enum zone_watermarks)(cc->alloc_flags & AFLAG_WMARK_MASK));
		if (zone_watermark_met(zone, (unsigned int)cc->order, mark, cc->highest_zoneidx, cc->alloc_flags))
			return COMPACTION_SUCCESS;
		if (!compaction_zone_suitable(zone, cc->order, cc->highest_zoneidx))
			return COMPACTION_SKIPPED;
	}
	if (compaction_restarting(zone, cc->order))
		zone_clear_skip_marks(zone);

	cc->fast_start_pfn = 0;
	// A whole-zone run ignores the cached positions. Other runs resume from them, with the slot
	// chosen by mode.
	if (cc->whole_zone) {
		cc->migrate_pfn = start_pfn;
		cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
	} else {
		cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
		cc->free_pfn = zone->compact_cached_free_pfn;
		// A cached position outside the zone is replaced by the zone's end and stored, so later
		// runs find a valid one.
		if (cc->free_pfn < start_pfn || cc->free_pfn >= end_pfn) {
			cc->free_pfn = pageblock_start_pfn(end_pfn - 1);
			zone->compact_cached_free_pfn = cc->free_pfn;
		}
		if (cc->migrate_pfn < start_pfn || cc->migrate_pfn >= end_pfn) {
			cc->migrate_pfn = start_pfn;
			zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
			zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
		}
		// Starting at or below the first useful block amounts to a full pass, so its failure may
		// be reported as COMPACTION_COMPLETE.
		if (cc->migrate_pfn <= zone->compact_init_migrate_pfn)
			cc->whole_zone = true;
	}
	// While asynchronous runs find nothing, the synchronous position follows.
	bool update_cached = !sync && zone->compact_cached_migrate_pfn[0] == zone->compact_cached_migrate_pfn[1];
	// Pages in the local LRU batches do not carry PG_lru yet, and the migrate scanner would take
	// them for immovable.
	lru_drain_local();

	while ((ret = compact_finished(cc)) == COMPACTION_CONTINUE) {
		unsigned long iteration_start_pfn = cc->migrate_pfn;

		// A block scanned twice in a row is finished whole this time.
		cc->finish_pageblock = last_migrated_pfn &&
				       pageblock_start_pfn(last_migrated_pfn) == pageblock_start_pfn(iteration_start_pfn);
rescan:
		switch (isolate_migratepages(cc)) {
		case ISOLATE_ABORT:
			ret = COMPACTION_CONTENDED;
			migrate_return_isolated_list(&cc->migratepages);
			cc->nr_migratepages = 0;
			goto out;
		case ISOLATE_NONE:
			// Nothing was isolated so far, so a synchronous run would have to pass the same blocks
			// in vain. The first success ends this, as blocks may then hold pages that
			// asynchronous mode left behind.
			if (update_cached)
				zone->compact_cached_migrate_pfn[1] = zone->compact_cached_migrate_pfn[0];
			goto check_drain;
		case ISOLATE_SUCCESS:
			update_cached = false;
			// migrate_pfn is one past the last page looked at, so one is subtracted: with blocks
			// of 512 pages, 1024 belongs to the block at 512, not to the one beginning at 1024.
			last_migrated_pfn = max(zone->start_pfn, pageblock_start_pfn(cc->migrate_pfn - 1));
			break;
		}
		{
			int err = migrate_folio_list(&cc->migratepages, compaction_alloc_target, compaction_return_target,
						     (unsigned long)cc, cc->mode, MR_COMPACTION, &nr_succeeded);
			cc->nr_migratepages = 0;
			if (err) {
				migrate_return_isolated_list(&cc->migratepages);
				// Running out of targets is normal once the scanners have met, and
				// compact_finished then reports it properly. Before that, further rounds would
				// fail the same way.
				if (err == -ENOMEM && !compact_scanners_met(cc)) {
					ret = COMPACTION_CONTENDED;
					goto out;
				}
				// Some pages did not move, so the block will not come free. The rest of it is
				// scanned now and the block marked, or the fast search could choose it again and
				// again. finish_pageblock being set allows this once per round.
				if (!pageblock_aligned(cc->migrate_pfn) && !cc->ignore_skip_hint &&
				    !cc->finish_pageblock && cc->mode < MIGRATE_MODE_SYNC) {
					cc->finish_pageblock = true;
					// At this order the block is spoiled by the page that stayed, so draining for
					// its sake would be wasted.
					if (cc->order == COMPACTION_HPAGE_ORDER)
						last_migrated_pfn = 0;
					goto rescan;
				}
			}
		}
		if (capc && READ_ONCE(capc->page)) {
			ret = COMPACTION_SUCCESS;
			break;
		}
check_drain:
		if (cc->order > 0 && last_migrated_pfn) {
			// The scanner has left the order-aligned range it moved pages from. Draining now lets
			// the freed pages merge, so compact_finished can see the new block.
			if (last_migrated_pfn < block_start_pfn(cc->migrate_pfn, cc->order)) {
				// Freed sources may wait on the per-CPU lists to merge.
				lru_drain_local_and_zone(zone);
				last_migrated_pfn = 0;
			}
		}
	}
out:
	if (cc->nr_freepages > 0) {
		unsigned long free_pfn = pageblock_start_pfn(compaction_release_free_pages(&cc->freepages));
		cc->nr_freepages = 0;
		// Moved up only: the pages given back lie there, and compact_finished may have reset the
		// position to the top already.
		if (free_pfn > zone->compact_cached_free_pfn)
			zone->compact_cached_free_pfn = free_pfn;
	}
	count_vm_events(COMPACTMIGRATE_SCANNED, cc->total_migrate_scanned);
	count_vm_events(COMPACTFREE_SCANNED, cc->total_free_scanned);
	return ret;
}

/* ---- Direct compaction -------------------------------------------------------- */

static enum compaction_result compact_zone_order(struct zone *zone, int order, gfp_t gfp,
						 enum compaction_priority prio, unsigned int alloc_flags,
						 int highest_zoneidx, struct page **capture)
{
	struct compaction_request cc = {};
	struct capture_control capc = { &cc, nullptr };

	cc.order = order;
	cc.search_order = (short)order;
	cc.gfp_mask = gfp;
	cc.zone = zone;
	cc.mode = prio == COMPACTION_PRIORITY_ASYNC ? MIGRATE_MODE_ASYNC : MIGRATE_MODE_SYNC_LIGHT;
	cc.alloc_flags = alloc_flags;
	cc.highest_zoneidx = highest_zoneidx;
	cc.direct_compaction = true;
	// The highest effort drops the shortcuts together: it covers the zone from the start,
	// disregards skip marks and takes targets from blocks of other types.
	cc.whole_zone = prio == COMPACTION_PRIORITY_SYNC_FULL;
	cc.ignore_skip_hint = prio == COMPACTION_PRIORITY_SYNC_FULL;
	cc.ignore_block_suitable = prio == COMPACTION_PRIORITY_SYNC_FULL;

	WRITE_ONCE(current->capture_control, &capc);
	enum compaction_result ret = compaction_run_zone(&cc, &capc);
	// The control lives on this stack and must be out of sight before its page is read; an
	// interrupt freeing a block in between could otherwise store a page that nobody picks up.
	WRITE_ONCE(current->capture_control, nullptr);
	*capture = READ_ONCE(capc.page);
	// A block may be captured even when the run reports failure, for instance from an interrupt.
	// Calling it success keeps the caller from passing over a page it now owns.
	if (*capture)
		ret = COMPACTION_SUCCESS;
	return ret;
}

enum compaction_result compaction_try_direct(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					     const struct alloc_request *ac, enum compaction_priority prio,
					     struct page **capture)
{
	enum compaction_result rc = COMPACTION_SKIPPED;
	struct zone_ref *ref = ac->zonelist->refs;
	struct zone *zone;

	*capture = nullptr;
	// Migration may have to wait for I/O, which this caller may not start.
	if (!(gfp & __GFP_IO))
		return rc;
	for_each_zone_zonelist_from(zone, ref, ac->highest_zone, ac->nodemask) {
		// Deferral is ignored at full priority, the last resort. Elsewhere a deferred zone is
		// skipped but recorded in the result.
		if (prio > COMPACTION_PRIORITY_SYNC_FULL && compaction_deferred(zone, (int)order)) {
			rc = max(rc, COMPACTION_DEFERRED);
			continue;
		}
		enum compaction_result status =
			compact_zone_order(zone, (int)order, gfp, prio, alloc_flags, ac->highest_zone, capture);
		// Keeps the largest status over the zones, which relies on the order of the values in enum
		// compaction_result.
		rc = max(status, rc);
		if (status == COMPACTION_SUCCESS) {
			// The allocation itself has not happened yet, so false leaves the backoff counters as
			// they are. Stopping here also keeps the next zone from overwriting *capture.
			compaction_defer_clear(zone, order, false);
			break;
		}
		// Asynchronous runs skip too much for their failure to count against the zone.
		if (prio != COMPACTION_PRIORITY_ASYNC &&
		    (status == COMPACTION_COMPLETE || status == COMPACTION_PARTIAL_SKIPPED))
			compaction_defer(zone, (int)order);
		if ((prio == COMPACTION_PRIORITY_ASYNC && need_resched()) || fatal_signal_pending(current))
			break;
	}
	return rc;
}

/* ---- Whole nodes: "compact_memory" and proactive passes ----------------------- */

// Runs an order-less request over every populated zone of the node.
static void compact_node_zones(struct pglist_data *pgdat, int mode, bool proactive)
{
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		struct compaction_request cc = {};

		if (!populated_zone(zone))
			continue;
		// No target order, so neither watermarks nor deferral hold the pass back, and
		// fast_isolate_freepages returns at once in favour of the linear scan.
		cc.order = -1;
		cc.mode = mode;
		cc.gfp_mask = GFP_KERNEL;
		cc.ignore_skip_hint = true;
		cc.whole_zone = true;
		cc.proactive_compaction = proactive;
		cc.zone = zone;
		compaction_run_zone(&cc, nullptr);
		if (proactive) {
			count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.total_migrate_scanned);
			count_vm_events(KCOMPACTD_FREE_SCANNED, cc.total_free_scanned);
		}
	}
}

unsigned int node_fragmentation_score(struct pglist_data *pgdat)
{
	unsigned int score = 0;
	for (int i = 0; i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		if (!populated_zone(zone))
			continue;
		// Weights each zone by its share of the node: a score of 80 in a zone with 1000 of 2000
		// pages adds 80 * 1000 / 2001, which is 39. The added one rules out division by zero, and
		// the wider type makes room for the product.
		score += (unsigned int)((u64)zone_fragmentation_score(zone) * zone->present / (pgdat->present + 1));
	}
	return score;
}

static bool should_proactive_compact_node(struct pglist_data *pgdat)
{
	if (!sysctl_compaction_proactiveness || kswapd_is_running(pgdat))
		return false;
	// Starts above the high mark, while __compact_finished stops at the low one. The gap keeps a
	// node close to the limit from starting a pass on every timeout.
	return node_fragmentation_score(pgdat) > compaction_proactive_mark(false);
}

/* ---- kcompactd ---------------------------------------------------------------- */

#define KCOMPACTD_TIMEOUT (HZ / 2)

static bool kcompactd_node_suitable(struct pglist_data *pgdat)
{
	int highest = pgdat->kcompactd_highest_zoneidx;

	for (int i = 0; i <= highest && i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		if (!populated_zone(zone))
			continue;
		// Worth waking for if some zone misses the watermark at this order yet has enough free
		// pages to work with.
		if (!zone_watermark_met(zone, (unsigned int)pgdat->kcompactd_max_order, min_wmark_pages(zone), highest,
					0) &&
		    compaction_zone_suitable(zone, pgdat->kcompactd_max_order, highest))
			return true;
	}
	return false;
}

void kcompactd_wake(struct pglist_data *pgdat, int order, int highest_zoneidx)
{
	if (!order)
		return;
	// Requests are merged into the largest order and the lowest zone index, and recorded before
	// the checks below, so a busy thread finds them on its next round.
	if (pgdat->kcompactd_max_order < order)
		pgdat->kcompactd_max_order = order;
	if (pgdat->kcompactd_highest_zoneidx > highest_zoneidx)
		pgdat->kcompactd_highest_zoneidx = highest_zoneidx;
	// Nobody waits when the thread failed to start or is busy already.
	if (!waitqueue_active(&pgdat->kcompactd_wait))
		return;
	if (!kcompactd_node_suitable(pgdat))
		return;
	wake_up_interruptible(&pgdat->kcompactd_wait);
}

// The flag is tested first because kthread_should_stop has meaning in kernel threads alone, and
// kcompactd_do_request can be called from outside this thread.
static bool kcompactd_stop_asked(void) { return (current->flags & TASKF_KTHREAD) && kthread_should_stop(); }

void kcompactd_do_request(struct pglist_data *pgdat)
{
	struct compaction_request cc = {};

	// Works on a copy of the request. kcompactd_wake may change the node's fields during the run,
	// and the comparison at the end shows whether something larger or narrower came in.
	cc.order = pgdat->kcompactd_max_order;
	cc.search_order = (short)cc.order;
	cc.highest_zoneidx = pgdat->kcompactd_highest_zoneidx;
	cc.mode = MIGRATE_MODE_SYNC_LIGHT;
	cc.gfp_mask = GFP_KERNEL;
	count_vm_event(KCOMPACTD_WAKE);

	for (int i = 0; i <= cc.highest_zoneidx && i < MAX_NR_ZONES; i++) {
		struct zone *zone = &pgdat->zones[i];
		if (!populated_zone(zone))
			continue;
		// Shares its counters with direct compaction, so a failure on either side holds back both.
		if (compaction_deferred(zone, cc.order))
			continue;
		if (zone_watermark_met(zone, (unsigned int)cc.order, min_wmark_pages(zone), i, 0))
			continue;
		if (!compaction_zone_suitable(zone, cc.order, i))
			continue;
		if (kcompactd_stop_asked())
			return;
		cc.zone = zone;
		enum compaction_result status = compaction_run_zone(&cc, nullptr);
		if (status == COMPACTION_SUCCESS) {
			compaction_defer_clear(zone, (unsigned int)cc.order, false);
		} else if (status == COMPACTION_PARTIAL_SKIPPED || status == COMPACTION_COMPLETE) {
			// Pages freed by the run may sit on the per-CPU lists.
			pcp_drain_everywhere(zone);
			compaction_defer(zone, cc.order);
		}
		count_vm_events(KCOMPACTD_MIGRATE_SCANNED, cc.total_migrate_scanned);
		count_vm_events(KCOMPACTD_FREE_SCANNED, cc.total_free_scanned);
	}
	// Requests that came in meanwhile stay for the next round.
	if (pgdat->kcompactd_max_order <= cc.order)
		pgdat->kcompactd_max_order = 0;
	if (pgdat->kcompactd_highest_zoneidx >= cc.highest_zoneidx)
		pgdat->kcompactd_highest_zoneidx = pgdat->zone_count - 1;
}

static bool kcompactd_work_requested(struct pglist_data *pgdat)
{
	// The zero order left by kcompactd_do_request is what puts the thread back to sleep. The
	// trigger is set by the proactiveness sysctl.
	return pgdat->kcompactd_max_order > 0 || kthread_should_stop() || READ_ONCE(pgdat->proactive_trigger);
}

int kcompactd_main(void *p)
{
	struct pglist_data *pgdat = (struct pglist_data *)p;
	long timeout = KCOMPACTD_TIMEOUT;

	current->flags |= TASKF_KCOMPACTD;
	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_highest_zoneidx = pgdat->zone_count - 1;

	while (!kthread_should_stop()) {
		// With proactive passes off there is nothing to do on a timer, so the thread sleeps until
		// it is woken.
		if (!sysctl_compaction_proactiveness)
			timeout = MAX_SCHEDULE_TIMEOUT;
		// A timeout returns 0 and falls through to the proactive part, as does a trigger. An order
		// recorded at the same time is not lost: it stays set and ends the next wait at once.
		if (wait_event_interruptible_timeout(pgdat->kcompactd_wait, kcompactd_work_requested(pgdat), timeout) &&
		    !READ_ONCE(pgdat->proactive_trigger)) {
			if (kthread_should_stop())
				break;
			kcompactd_do_request(pgdat);
			timeout = KCOMPACTD_TIMEOUT;
			continue;
		}
		timeout = KCOMPACTD_TIMEOUT;
		if (should_proactive_compact_node(pgdat)) {
			unsigned int prev_score = node_fragmentation_score(pgdat);
			compact_node_zones(pgdat, MIGRATE_MODE_SYNC_LIGHT, true);
			// No progress: back off instead of rescanning every half second.
			if (node_fragmentation_score(pgdat) >= prev_score)
				timeout = KCOMPACTD_TIMEOUT << COMPACT_MAX_DEFER_SHIFT;
		}
		// Cleared after the pass, so writes to the sysctl during it do not queue another one.
		WRITE_ONCE(pgdat->proactive_trigger, false);
	}
	current->flags &= ~TASKF_KCOMPACTD;
	return 0;
}

int kcompactd_start_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);

	if (pgdat->kcompactd)
		return 0;
	struct task_struct *t = kthread_create_on_node(kcompactd_main, pgdat, nid, "kcompactd%d", nid);
	if (IS_ERR(t)) {
		pr_err("Failed to start kcompactd on node %d\n", nid);
		pgdat->kcompactd = nullptr;
		return PTR_ERR(t);
	}
	// The thread does not run before wake_up_process, so the pointer is in place by the time its
	// main loop starts.
	pgdat->kcompactd = t;
	wake_up_process(t);
	return 0;
}

void kcompactd_stop_node(int nid)
{
	struct pglist_data *pgdat = NODE_DATA(nid);

	if (pgdat->kcompactd) {
		// Returns once the thread has left its loop; the pointer is cleared after that, so a later
		// start can create a new one.
		kthread_stop(pgdat->kcompactd);
		pgdat->kcompactd = nullptr;
	}
}

// One processor: nothing to bind.
int kcompactd_cpu_online_cb(unsigned int cpu)
{
	(void)cpu;
	return 0;
}

/* ---- Sysctls ------------------------------------------------------------------ */

int compact_memory_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				  loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	// The value has been stored by now, and anything other than 1 is refused without starting a
	// run.
	if (sysctl_compact_memory != 1)
		return -EINVAL;
	if (write) {
		// Pages in the LRU batches of the processors would look immovable to the scanner, so they
		// are put on the lists first.
		lru_drain_all_cpus();
		compact_node_zones(node_first(), MIGRATE_MODE_SYNC, false);
	}
	return 0;
}

int compaction_proactiveness_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
				     loff_t *ppos)
{
	int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
	if (ret)
		return ret;
	// If the old value was 0, the thread may be sleeping without a timeout, and a wakeup is needed
	// for the new value to take effect. A trigger still set means that a pass is already due.
	if (write && sysctl_compaction_proactiveness) {
		struct pglist_data *pgdat = node_first();
		if (!READ_ONCE(pgdat->proactive_trigger)) {
			WRITE_ONCE(pgdat->proactive_trigger, true);
			wake_up_interruptible(&pgdat->kcompactd_wait);
		}
	}
	return 0;
}

int compaction_unevictable_sysctl_handler(const struct ctl_table *table, int write, void *buffer, size_t *lenp,
					  loff_t *ppos)
{
	return proc_dointvec_minmax(table, write, buffer, lenp, ppos);
}

struct ctl_table vm_compaction[4] = {
	{.procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int), .mode = 0200,
	 .proc_handler = compact_memory_sysctl_handler},
	{.procname = "compaction_proactiveness", .data = &sysctl_compaction_proactiveness, .maxlen = sizeof(int),
	 .mode = 0644, .proc_handler = compaction_proactiveness_handler, .extra1 = SYSCTL_ZERO,
	 .extra2 = SYSCTL_ONE_HUNDRED},
	{.procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int), .mode = 0644,
	 .proc_handler = proc_dointvec_minmax, .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE_THOUSAND},
	{.procname = "compact_unevictable_allowed", .data = &sysctl_compact_unevictable_allowed,
	 .maxlen = sizeof(int), .mode = 0644, .proc_handler = compaction_unevictable_sysctl_handler,
	 .extra1 = SYSCTL_ZERO, .extra2 = SYSCTL_ONE},
};

static int compaction_init(void)
{
	int ret = cpuhp_setup_state_nocalls(CPUHP_AP_ONLINE_DYN, "mm/compaction:online", kcompactd_cpu_online_cb,
					    nullptr);
	// Registering a dynamic state returns a positive number on success, so only negative values
	// are errors.
	if (ret < 0) {
		pr_err("kcompactd: failed to register hotplug callbacks.\n");
		return ret;
	}
	// A failed thread start does not fail the initialisation: direct compaction and the
	// compact_memory sysctl work without kcompactd.
	kcompactd_start_node(0);
	WARN_ON(!register_sysctl_sz("vm", vm_compaction, ARRAY_SIZE(vm_compaction)));
	return 0;
}
subsys_initcall(compaction_init);
