// Write-back's dirty thresholds, from the memory that could hold dirty
// file pages. The ratios are the defaults of the "vm" dirty settings.
#include <zelvo/vmstat.h>
#include <zelvo/mm.h>
#include <zelvo/rmap.h>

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

// The mark alone until file mappings write pages back: their own dirtying
// operation then takes over here.
bool set_page_dirty(struct page *page)
{
	struct folio *folio = page_folio(page);

	return !(__atomic_fetch_or(&folio->page.flags, 1UL << PG_dirty, __ATOMIC_RELAXED) & (1UL << PG_dirty));
}

bool set_page_dirty_lock(struct page *page)
{
	struct folio *folio = page_folio(page);

	folio_lock(folio);
	bool ret = set_page_dirty(page);
	folio_unlock(folio);
	return ret;
}
