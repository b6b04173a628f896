// Page pools: pages coming back to their pool. A page is kept for reuse
// only when nobody else holds it and it did not come from the emergency
// reserves; recycling straight into the cache needs the pool's own NAPI
// context, and until the pool's ring exists every other return leaves the
// pool.
#include <net/page_pool.h>
#include <zelvo/mm.h>
#include <zelvo/preempt.h>

// A page leaves the pool for good: it is an ordinary page again.
static void page_pool_drop_page(struct page_pool *pool, struct page *page)
{
	page->pp_magic = 0;
	page->pp = nullptr;
	atomic_inc(&pool->release_count);
	put_page(page);
}

void page_pool_put_defragged_page(struct page_pool *pool, struct page *page, unsigned int dma_sync_size,
				  bool allow_direct)
{
	(void)dma_sync_size;
	bool recyclable = page_ref_count(page) == 1 && !(page->pp_magic & PP_RESERVE_MARK);

	if (recyclable && allow_direct && in_softirq() && pool->cache.count < PP_CACHE_SIZE) {
		pool->cache.pages[pool->cache.count++] = page;
		return;
	}
	page_pool_drop_page(pool, page);
}
