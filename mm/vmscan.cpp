// Reclaim's entry points that the page allocator calls. There is no
// kswapd thread yet: a wake-up records what the node was asked to balance,
// for the thread to pick up once it exists. Direct reclaim finds nothing to
// reclaim until pages are kept on LRU lists.
#include <zelvo/mmzone.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>
#include <zelvo/vmstat.h>
#include <zelvo/gfp.h>
#include <zelvo/timer.h>

#include "internal.h"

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
	// There is no swap yet, so anonymous pages cannot be reclaimed.
	unsigned long nr = (unsigned long)(zone_page_state(zone, NR_ZONE_INACTIVE_FILE) +
					   zone_page_state(zone, NR_ZONE_ACTIVE_FILE));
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

// Nothing throttles yet: the scanner waits one tick for isolated pages to drain.
void reclaim_throttle_node(struct pglist_data *pgdat, int reason)
{
	(void)pgdat;
	(void)reason;
	schedule_timeout_uninterruptible(1);
}
