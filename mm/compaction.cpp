// Memory compaction as far as the allocator relies on it. There are no
// scanners yet: nothing can be moved, so a direct run does nothing and says
// so, and retrying for compaction's sake never helps. The per-zone deferral
// state is kept exactly, so that the scanners inherit it as it stands.
#include <zelvo/compaction.h>
#include <zelvo/mmzone.h>

#include "internal.h"

enum compaction_result compaction_try_direct(gfp_t gfp, unsigned int order, unsigned int alloc_flags,
					     const struct alloc_request *ac, enum compaction_priority prio,
					     struct page **capture)
{
	(void)gfp;
	(void)order;
	(void)alloc_flags;
	(void)ac;
	(void)prio;
	*capture = nullptr;
	return COMPACTION_SKIPPED;
}

bool compaction_zonelist_suitable_for_retry(const struct alloc_request *ac, unsigned int order,
					    unsigned int alloc_flags)
{
	(void)ac;
	(void)order;
	(void)alloc_flags;
	return false;
}

void compaction_defer_clear(struct zone *zone, unsigned int order, bool alloc_success)
{
	if (alloc_success) {
		zone->compact_considered = 0;
		zone->compact_defer_shift = 0;
	}
	if ((int)order >= zone->compact_order_failed)
		zone->compact_order_failed = (int)order + 1;
}
