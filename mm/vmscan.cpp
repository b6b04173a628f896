// Reclaim's entry points that the page allocator calls. There is no
// kswapd thread yet: a wake-up records what the node was asked to balance,
// for the thread to pick up once it exists.
#include <zelvo/mmzone.h>
#include <zelvo/wait.h>
#include <zelvo/sched.h>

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
