// Write-back accounting: the dirty thresholds and the global write-back
// domain, the per-device shares, the dirty and write-back states of folios
// with every counter they move, and the generic walk that writes a
// mapping's dirty folios.
#include <zelvo/vmstat.h>
#include <zelvo/backing-dev.h>
#include <zelvo/memcontrol.h>
#include <zelvo/folio_batch.h>
#include <zelvo/errseq.h>
#include <zelvo/sched.h>
#include <zelvo/fs.h>
#include <zelvo/jiffies.h>
#include <zelvo/spinlock.h>
#include <zelvo/panic.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/string.h>
#include <limits.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/xarray.h>
#include <zelvo/bug.h>

#include "internal.h"

static const unsigned long vm_dirty_ratio = 20;
static const unsigned long dirty_background_ratio = 10;

void dirty_limits_global(unsigned long *background, unsigned long *dirty)
{
	unsigned long free = (unsigned long)global_zone_page_state(NR_FREE_PAGES);
	// Never 0, so that shares of it stay defined.
	unsigned long dirtyable = free - min(free, totalreserve_pages) +
				  (unsigned long)global_node_page_state(NR_INACTIVE_FILE) +
				  (unsigned long)global_node_page_state(NR_ACTIVE_FILE) + 1;
	unsigned long ratio = vm_dirty_ratio * 4096 / 100;
	unsigned long bg_ratio = dirty_background_ratio * 4096 / 100;
	unsigned long thresh = (unsigned long)((u64)ratio * dirtyable / 4096);
	unsigned long bg_thresh = (unsigned long)((u64)bg_ratio * dirtyable / 4096);
	if (bg_thresh >= thresh)
		bg_thresh = thresh / 2;
	*background = bg_thresh;
	*dirty = thresh;
}


unsigned int dirty_writeback_interval = 500;

/* ---- Write-back domains and device shares -------------------------------- */

struct writeback_domain global_wb_domain;

// Sum of the devices' minimum ratios, always below 100 percent; under bdi_lock.
static unsigned int bdi_min_ratio;

// Aging periods of the completion fractions.
#define COMPLETION_PERIOD 300

static unsigned long completion_next_time(unsigned long t)
{
	t += COMPLETION_PERIOD;
	// 0 means stopped.
	return t ? t : 1;
}

static void completion_period_tick(struct timer_list *t)
{
	struct writeback_domain *dom = container_of(t, struct writeback_domain, period_timer);
	int missed = (int)((jiffies - dom->period_time) / COMPLETION_PERIOD);

	if (prop_new_period(&dom->completions, missed + 1)) {
		dom->period_time = completion_next_time(dom->period_time + (unsigned long)missed * COMPLETION_PERIOD);
		mod_timer(&dom->period_timer, dom->period_time);
	} else {
		// Nothing left to age: the next completion restarts the clock.
		dom->period_time = 0;
	}
}

int wb_domain_setup(struct writeback_domain *dom, gfp_t gfp)
{
	memset(dom, 0, sizeof(*dom));
	spin_lock_init(&dom->lock);
	timer_setup(&dom->period_timer, completion_period_tick, TIMER_DEFERRABLE);
	dom->dirty_limit_tstamp = jiffies;
	return prop_global_init(&dom->completions, gfp);
}

void wb_domain_teardown(struct writeback_domain *dom)
{
	timer_delete_sync(&dom->period_timer);
	prop_global_destroy(&dom->completions);
}

void __init page_writeback_init(void)
{
	if (wb_domain_setup(&global_wb_domain, GFP_KERNEL))
		panic("page_writeback_init: no memory for the write-back domain");
}

int bdi_set_min_share_fine(struct backing_dev_info *bdi, unsigned int ratio)
{
	int ret = 0;

	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (ratio > bdi->max_ratio) {
		ret = -EINVAL;
	} else if (ratio < bdi->min_ratio) {
		bdi_min_ratio -= bdi->min_ratio - ratio;
		bdi->min_ratio = ratio;
	} else {
		unsigned int raise = ratio - bdi->min_ratio;
		if (bdi_min_ratio + raise < BDI_RATIO_MAX) {
			bdi_min_ratio += raise;
			bdi->min_ratio = ratio;
		} else {
			ret = -EINVAL;
		}
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

int bdi_set_min_share(struct backing_dev_info *bdi, unsigned int percent)
{
	if (percent > 100)
		return -EINVAL;
	return bdi_set_min_share_fine(bdi, percent * BDI_RATIO_SCALE);
}

int bdi_set_max_share_fine(struct backing_dev_info *bdi, unsigned int ratio)
{
	int ret = 0;

	if (ratio > BDI_RATIO_MAX)
		return -EINVAL;
	spin_lock_bh(&bdi_lock);
	if (bdi->min_ratio > ratio) {
		ret = -EINVAL;
	} else {
		bdi->max_ratio = ratio;
		bdi->max_prop_frac = (unsigned int)((u64)FPROP_FRAC_BASE * ratio / BDI_RATIO_MAX);
	}
	spin_unlock_bh(&bdi_lock);
	return ret;
}

void wb_restart_bandwidth(struct bdi_writeback *wb)
{
	wb->bw_time_stamp = jiffies;
	wb->dirtied_stamp = (unsigned long)wb_stat(wb, WB_DIRTIED);
	wb->written_stamp = (unsigned long)wb_stat(wb, WB_WRITTEN);
}

/* ---- Folio dirty and write-back state ------------------------------------ */

// Pages this processor dirtied since the dirty throttle last looked (one
// processor, so one count).
static int dirty_rate_count;

// The context of a mapping's host; without cgroup contexts no inode ever
// switches, so the pointer is read without the index lock.
static struct bdi_writeback *mapping_wb(struct address_space *mapping)
{
	struct inode *inode = mapping->host;

	if (!inode)
		return nullptr;
	if (!inode->i_wb_ctx)
		__inode_attach_wb(inode, nullptr);
	return inode_to_wb(inode);
}

// Interrupts are off: write-back end changes the same counters.
static void folio_account_dirtied(struct folio *folio, struct address_space *mapping)
{
	long nr = (long)folio_nr_pages(folio);
	struct bdi_writeback *wb = mapping_wb(mapping);

	__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, nr);
	__mod_node_page_state(page_pgdat(&folio->page), NR_DIRTIED, nr);
	__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
	if (wb) {
		__wb_stat_mod(wb, WB_RECLAIMABLE, nr);
		__wb_stat_mod(wb, WB_DIRTIED, nr);
		memcg_track_foreign_dirty(folio, wb);
	}
	current->nr_dirtied += (int)nr;
	dirty_rate_count += (int)nr;
}

static void folio_account_cleaned(struct folio *folio, struct bdi_writeback *wb)
{
	long nr = (long)folio_nr_pages(folio);
	unsigned long flags;

	local_irq_save(flags);
	__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, -nr);
	__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
	if (wb)
		__wb_stat_mod(wb, WB_RECLAIMABLE, -nr);
	local_irq_restore(flags);
}

void folio_account_cleaned_pages(struct folio *folio, struct address_space *mapping)
{
	folio_account_cleaned(folio, mapping_wb(mapping));
}

bool noop_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	(void)mapping;
	return !page_flag_test_set(&folio->page, PG_dirty);
}

bool folio_mark_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (!mapping)
		return noop_dirty_folio(mapping, folio);
	// Dirtied again: reclaim's early rotation no longer applies.
	if (page_flag_test(&folio->page, PG_reclaim))
		page_flag_clear(&folio->page, PG_reclaim);
	if (mapping->a_ops && mapping->a_ops->dirty_folio)
		return mapping->a_ops->dirty_folio(mapping, folio);
	return noop_dirty_folio(mapping, folio);
}

void folio_tag_dirty_in_mapping(struct folio *folio, struct address_space *mapping, bool warn)
{
	unsigned long flags;

	xa_lock_irqsave(&mapping->i_pages, flags);
	// Truncated meanwhile: the bit stays, nothing is counted or marked.
	if (folio->page.mapping) {
		WARN_ON_ONCE(warn && !page_flag_test(&folio->page, PG_uptodate));
		if (mapping_can_writeback(mapping))
			folio_account_dirtied(folio, mapping);
		__xa_set_mark(&mapping->i_pages, folio->page.index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
}

bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	folio_memcg_move_lock(folio);
	if (page_flag_test_set(&folio->page, PG_dirty)) {
		folio_memcg_move_unlock(folio);
		return false;
	}
	folio_tag_dirty_in_mapping(folio, mapping, !page_flag_test(&folio->page, PG_private));
	folio_memcg_move_unlock(folio);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
	return true;
}

bool folio_redirty_for_writepage(struct writeback_control *wbc, struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);

	wbc->pages_skipped += nr;
	bool ret = filemap_dirty_folio(mapping, folio);
	if (mapping_can_writeback(mapping)) {
		struct bdi_writeback *wb = mapping_wb(mapping);
		unsigned long flags;
		// Dirtied again for want of writing, not by a writer: no new dirtying.
		local_irq_save(flags);
		__mod_node_page_state(page_pgdat(&folio->page), NR_DIRTIED, -nr);
		if (wb)
			__wb_stat_mod(wb, WB_DIRTIED, -nr);
		current->nr_dirtied -= (int)nr;
		local_irq_restore(flags);
	}
	return ret;
}

void __folio_cancel_dirty(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && mapping_can_writeback(mapping)) {
		folio_memcg_move_lock(folio);
		struct bdi_writeback *wb = mapping_wb(mapping);
		if (page_flag_test_clear(&folio->page, PG_dirty))
			folio_account_cleaned(folio, wb);
		folio_memcg_move_unlock(folio);
	} else {
		page_flag_clear(&folio->page, PG_dirty);
	}
}

bool folio_clear_dirty_for_io(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	WARN_ON_ONCE(!page_flag_test(&folio->page, PG_locked));
	if (mapping && mapping_can_writeback(mapping)) {
		// Writes made through page tables since the last clean would be
		// lost with the bit: carry them over before clearing it.
		if (folio_mkclean(folio))
			folio_mark_dirty(folio);
		struct bdi_writeback *wb = mapping_wb(mapping);
		if (!page_flag_test_clear(&folio->page, PG_dirty))
			return false;
		folio_account_cleaned(folio, wb);
		return true;
	}
	return page_flag_test_clear(&folio->page, PG_dirty);
}

// Written pages count toward the context's share of the dirty threshold.
// Interrupts are off.
static void wb_add_written(struct bdi_writeback *wb, long nr)
{
	struct writeback_domain *dom = &global_wb_domain;

	__wb_stat_mod(wb, WB_WRITTEN, nr);
	prop_local_add_capped(&dom->completions, &wb->completions, (int)wb->bdi->max_prop_frac, nr);
	if (!dom->period_time) {
		dom->period_time = completion_next_time(jiffies);
		mod_timer(&dom->period_timer, dom->period_time);
	}
	struct writeback_domain *cg_dom = memcg_wb_domain_of(wb);
	if (cg_dom) {
		prop_local_add_capped(&cg_dom->completions, &wb->memcg_completions, (int)wb->bdi->max_prop_frac,
				      nr);
		if (!cg_dom->period_time) {
			cg_dom->period_time = completion_next_time(jiffies);
			mod_timer(&cg_dom->period_timer, cg_dom->period_time);
		}
	}
}

void wb_writeout_inc(struct bdi_writeback *wb)
{
	unsigned long flags;

	local_irq_save(flags);
	wb_add_written(wb, 1);
	local_irq_restore(flags);
}

bool __folio_start_writeback(struct folio *folio, bool keep_write)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);
	bool was;

	folio_memcg_move_lock(folio);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		XA_STATE(xas, &mapping->i_pages, folio->page.index);
		unsigned long flags;

		xas_lock_irqsave(&xas, flags);
		xas_load(&xas);
		was = page_flag_test_set(&folio->page, PG_writeback);
		if (!was) {
			bool on_wblist = xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK);
			xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
			if (bdi_cap_writeback_acct(bdi)) {
				struct bdi_writeback *wb = mapping_wb(mapping);
				if (wb) {
					__wb_stat_mod(wb, WB_WRITEBACK, nr);
					if (!on_wblist)
						atomic_inc(&wb->writeback_inodes);
				}
			}
			if (inode && !on_wblist)
				sb_add_writeback_inode(inode->i_super, inode);
		}
		if (!page_flag_test(&folio->page, PG_dirty))
			xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
		xas_unlock_irqrestore(&xas, flags);
	} else {
		was = page_flag_test_set(&folio->page, PG_writeback);
	}
	if (!was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
	}
	folio_memcg_move_unlock(folio);
	return was;
}

// From I/O completion, possibly in an interrupt.
bool folio_end_writeback_accounting(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);
	long nr = (long)folio_nr_pages(folio);
	bool was;

	folio_memcg_move_lock(folio);
	if (mapping && mapping_use_writeback_tags(mapping)) {
		struct inode *inode = mapping->host;
		struct backing_dev_info *bdi = inode_to_bdi(inode);
		unsigned long flags;

		xa_lock_irqsave(&mapping->i_pages, flags);
		was = page_flag_test_clear(&folio->page, PG_writeback);
		if (was) {
			__xa_clear_mark(&mapping->i_pages, folio->page.index, PAGECACHE_TAG_WRITEBACK);
			struct bdi_writeback *wb = bdi_cap_writeback_acct(bdi) ? mapping_wb(mapping) : nullptr;
			if (wb) {
				__wb_stat_mod(wb, WB_WRITEBACK, -nr);
				wb_add_written(wb, nr);
				if (!xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK)) {
					atomic_dec(&wb->writeback_inodes);
					if (test_bit(WB_registered, &wb->state))
						queue_delayed_work(bdi_wq, &wb->bw_dwork, 20);
				}
			}
		}
		if (inode && !xa_marked(&mapping->i_pages, PAGECACHE_TAG_WRITEBACK))
			sb_del_writeback_inode(inode->i_super, inode);
		xa_unlock_irqrestore(&mapping->i_pages, flags);
	} else {
		was = page_flag_test_clear(&folio->page, PG_writeback);
	}
	if (was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, -nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITTEN, nr);
	}
	folio_memcg_move_unlock(folio);
	return was;
}

void folio_wait_writeback(struct folio *folio)
{
	while (page_flag_test(&folio->page, PG_writeback))
		folio_wait_bit(folio, PG_writeback);
}

int folio_wait_writeback_killable(struct folio *folio)
{
	while (page_flag_test(&folio->page, PG_writeback)) {
		if (folio_wait_bit_killable(folio, PG_writeback))
			return -EINTR;
	}
	return 0;
}

void folio_wait_stable(struct folio *folio)
{
	struct address_space *mapping = folio_mapping(folio);

	if (mapping && (mapping->flags & (1UL << AS_STABLE_WRITES)))
		folio_wait_writeback(folio);
}

bool set_page_dirty_lock(struct page *page)
{
	struct folio *folio = page_folio(page);

	folio_lock(folio);
	bool ret = set_page_dirty(page);
	folio_unlock(folio);
	return ret;
}

/* ---- Writing a mapping's dirty folios ------------------------------------ */

// A writepage operation answers as a write_cache_pages callback does.
static_assert(WRITEPAGE_KEEP_ACTIVE == AOP_WRITEPAGE_ACTIVATE);

// Slots tagged between pauses of the index lock.
#define WRITEBACK_TAG_BATCH 4096

void tag_pages_for_writeback(struct address_space *mapping, unsigned long start, unsigned long end)
{
	XA_STATE(xas, &mapping->i_pages, start);
	unsigned int tagged = 0;
	void *entry;

	xas_lock_irq(&xas);
	xas_for_each_marked(&xas, entry, end, PAGECACHE_TAG_DIRTY) {
		xas_set_mark(&xas, PAGECACHE_TAG_TOWRITE);
		if (++tagged % WRITEBACK_TAG_BATCH)
			continue;
		// Let interrupts and other tasks in on a long walk.
		xas_pause(&xas);
		xas_unlock_irq(&xas);
		cond_resched();
		xas_lock_irq(&xas);
	}
	xas_unlock_irq(&xas);
}

int write_cache_pages(struct address_space *mapping, struct writeback_control *wbc, writepage_t writepage,
		      void *data)
{
	bool cyclic = wbc->flags & WBC_CYCLIC;
	bool integrity = wbc->sync_mode == WB_SYNC_ALL;
	bool range_whole = false;
	unsigned long index, end;
	int ret = 0;
	bool done = false;

	if (cyclic) {
		index = mapping->writeback_index;
		end = ~0UL;
	} else {
		index = (unsigned long)(wbc->range_start >> PAGE_SHIFT);
		end = (unsigned long)(wbc->range_end >> PAGE_SHIFT);
		range_whole = wbc->range_start == 0 && wbc->range_end == LLONG_MAX;
	}
	xa_mark_t tag;
	if (integrity || (wbc->flags & WBC_TAG_FIRST)) {
		tag_pages_for_writeback(mapping, index, end);
		tag = PAGECACHE_TAG_TOWRITE;
	} else {
		tag = PAGECACHE_TAG_DIRTY;
	}

	struct folio_batch fbatch;
	folio_batch_init(&fbatch);
	unsigned long done_index = index;
	while (!done && index <= end) {
		unsigned int nr_folios = filemap_get_folios_tag(mapping, &index, end, tag, &fbatch);
		if (!nr_folios)
			break;
		for (unsigned int i = 0; i < nr_folios; i++) {
			struct folio *folio = fbatch.entries[i];
			unsigned long nr = folio_nr_pages(folio);

			done_index = folio->page.index;
			folio_lock(folio);
			// Truncated, or cleaned by someone else, since the lookup.
			if (folio->page.mapping != mapping || !page_flag_test(&folio->page, PG_dirty)) {
				folio_unlock(folio);
				continue;
			}
			if (page_flag_test(&folio->page, PG_writeback)) {
				if (!integrity) {
					folio_unlock(folio);
					continue;
				}
				folio_wait_writeback(folio);
				// The folio lock keeps write-back from starting again.
				WARN_ON_ONCE(page_flag_test(&folio->page, PG_writeback));
			}
			if (!folio_clear_dirty_for_io(folio)) {
				folio_unlock(folio);
				continue;
			}
			int err = writepage(folio, wbc, data);
			if (err == WRITEPAGE_KEEP_ACTIVE) {
				folio_unlock(folio);
				err = 0;
			}
			if (err) {
				if (!integrity) {
					// Past the failing folio, so that one bad block
					// does not stall the rest of the file.
					ret = err;
					done_index = folio->page.index + nr;
					done = true;
					break;
				}
				// Integrity goes on and reports the first error.
				if (!ret)
					ret = err;
			}
			wbc->nr_to_write -= (long)nr;
			if (wbc->nr_to_write <= 0 && !integrity) {
				done = true;
				break;
			}
		}
		folio_batch_release(&fbatch);
		cond_resched();
	}
	// Reached the end: start from the beginning next time.
	if (cyclic && !done)
		done_index = 0;
	if (cyclic || (range_whole && wbc->nr_to_write > 0))
		mapping->writeback_index = done_index;
	return ret;
}

int writepage_adapter(struct folio *folio, struct writeback_control *wbc, void *data)
{
	struct address_space *mapping = (struct address_space *)data;
	int ret = mapping->a_ops->writepage(&folio->page, wbc);

	if (ret && ret != WRITEPAGE_KEEP_ACTIVE) {
		errseq_set(&mapping->wb_err, ret);
		if (mapping->host)
			errseq_set(&mapping->host->i_super->s_wb_err, ret);
		set_bit(ret == -ENOSPC ? AS_ENOSPC : AS_EIO, &mapping->flags);
	}
	return ret;
}

int write_mapping_pages(struct address_space *mapping, struct writeback_control *wbc)
{
	int ret;

	if (wbc->nr_to_write <= 0)
		return 0;
	struct bdi_writeback *wb = wbc->wb ? wbc->wb : &inode_to_bdi(mapping->host)->wb;
	// An idle period is not a period of zero bandwidth.
	if (time_after(jiffies, wb->bw_time_stamp + 100) && !atomic_read(&wb->writeback_inodes))
		wb_restart_bandwidth(wb);
	for (;;) {
		const struct address_space_operations *ops = mapping->a_ops;
		if (ops && ops->writepages)
			ret = ops->writepages(mapping, wbc);
		else if (ops && ops->writepage)
			// Block plugging joins here once the block layer queues requests.
			ret = write_cache_pages(mapping, wbc, writepage_adapter, mapping);
		else
			ret = 0;
		if (ret != -ENOMEM || wbc->sync_mode != WB_SYNC_ALL)
			break;
		reclaim_throttle_node(NODE_DATA(0), RECLAIM_THROTTLE_WRITEBACK);
	}
	// The bandwidth estimate joins with dirty throttling; until then a
	// new measuring period starts.
	if (time_after(jiffies, wb->bw_time_stamp + 20))
		wb_restart_bandwidth(wb);
	return ret;
}
