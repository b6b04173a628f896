// Write-back's dirty thresholds, from the memory that could hold dirty
// file pages. The ratios are the defaults of the "vm" dirty settings.
#include <zelvo/vmstat.h>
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

/*
 * Folio dirty and write-back state, as far as the page cache needs it:
 * the flags, the index marks and the node and zone counters. The
 * write-back contexts and their counters come with write-back proper.
 */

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

bool filemap_dirty_folio(struct address_space *mapping, struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);
	unsigned long flags;

	if (page_flag_test_set(&folio->page, PG_dirty))
		return false;
	xa_lock_irqsave(&mapping->i_pages, flags);
	// Truncated meanwhile: the bit stays, nothing is counted or marked.
	if (folio->page.mapping == mapping) {
		WARN_ON_ONCE(!page_flag_test(&folio->page, PG_private) && !page_flag_test(&folio->page, PG_uptodate));
		if (mapping_can_writeback(mapping)) {
			__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, nr);
			__mod_node_page_state(page_pgdat(&folio->page), NR_DIRTIED, nr);
			__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
		}
		__xa_set_mark(&mapping->i_pages, folio->page.index, PAGECACHE_TAG_DIRTY);
	}
	xa_unlock_irqrestore(&mapping->i_pages, flags);
	if (mapping->host)
		__mark_inode_dirty(mapping->host, IST_DIRTY_PAGES);
	return true;
}

void folio_account_cleaned_pages(struct folio *folio, struct address_space *mapping)
{
	long nr = (long)folio_nr_pages(folio);

	(void)mapping;
	__mod_lruvec_page_state(&folio->page, NR_FILE_DIRTY, -nr);
	__mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
}

// Flag changes and marks of mappings that keep marks happen under the index lock.
static bool folio_writeback_flag_change(struct folio *folio, bool start, bool keep_write)
{
	struct address_space *mapping = folio_mapping(folio);
	bool was;

	if (!mapping || !mapping_use_writeback_tags(mapping)) {
		return start ? page_flag_test_set(&folio->page, PG_writeback)
			     : page_flag_test_clear(&folio->page, PG_writeback);
	}
	XA_STATE(xas, &mapping->i_pages, folio->page.index);
	unsigned long flags;
	xas_lock_irqsave(&xas, flags);
	xas_load(&xas);
	if (start) {
		was = page_flag_test_set(&folio->page, PG_writeback);
		if (!was)
			xas_set_mark(&xas, PAGECACHE_TAG_WRITEBACK);
		if (!page_flag_test(&folio->page, PG_dirty))
			xas_clear_mark(&xas, PAGECACHE_TAG_DIRTY);
		if (!keep_write)
			xas_clear_mark(&xas, PAGECACHE_TAG_TOWRITE);
	} else {
		was = page_flag_test_clear(&folio->page, PG_writeback);
		if (was)
			xas_clear_mark(&xas, PAGECACHE_TAG_WRITEBACK);
	}
	xas_unlock_irqrestore(&xas, flags);
	return was;
}

bool __folio_start_writeback(struct folio *folio, bool keep_write)
{
	long nr = (long)folio_nr_pages(folio);
	bool was = folio_writeback_flag_change(folio, true, keep_write);

	if (!was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, nr);
	}
	return was;
}

bool folio_end_writeback_accounting(struct folio *folio)
{
	long nr = (long)folio_nr_pages(folio);
	bool was = folio_writeback_flag_change(folio, false, false);

	if (was) {
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITEBACK, -nr);
		mod_zone_page_state(page_zone(&folio->page), NR_ZONE_WRITE_PENDING, -nr);
		mod_node_page_state(page_pgdat(&folio->page), NR_WRITTEN, nr);
	}
	return was;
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
