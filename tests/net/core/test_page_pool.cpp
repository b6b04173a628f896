// Page pools: creation checks, the cache and the ring with its batched
// slot clearing, recycling rules, fragments, the DMA mapping a page keeps
// for its life in the pool, and destruction that waits for pages in flight.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <net/page_pool.h>
#include <zelvo/bottom_half.h>
#include <zelvo/device.h>
#include <zelvo/dma-mapping.h>
#include <zelvo/err.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>

namespace {

// Allocates pages from small pools, gives them back in different ways and reads the pool's cache,
// ring and counters to see where each page went. A pool may be freed only once its pages are back,
// so tests keep outstanding pages in held and mostly end with finish(), which returns them before
// destroying the pool.
class page_pool_test : public testing::Test {
protected:
	// The device core too: a stalled release raises the receive softirq.
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_netdev_boot();
	}
	std::vector<struct page *> held;

	// A ring_size of 0 asks for the default, and node -1 states no preferred memory node.
	static struct page_pool *make(u32 ring_size = 0, u32 flags = 0)
	{
		struct pool_params pp = {};
		pp.ring_size = ring_size;
		pp.flags = flags;
		pp.node = -1;
		struct page_pool *pool = page_pool_create(&pp);
		EXPECT_FALSE(IS_ERR(pool));
		return pool;
	}
	// The length -1 converts to the largest unsigned int, so the call itself sets no smaller bound
	// on a DMA sync. direct asks for the page to go to the cache instead of the ring.
	static void put(struct page_pool *pool, struct page *page, bool direct = false)
	{
		page_pool_put_defragged_page(pool, page, (unsigned int)-1, direct);
	}
	// Gives every page back, then lets the pool go.
	void finish(struct page_pool *pool)
	{
		for (auto *p : held)
			put(pool, p);
		held.clear();
		page_pool_destroy(pool);
	}
};

} // namespace

TEST_F(page_pool_test, creation_checks_each_parameter)
{
	struct page_pool *pool = make(0);
	EXPECT_EQ(pool->ring.size, 1024u);
	EXPECT_EQ(pool->ring.batch, 16u);
	EXPECT_EQ(refcount_read(&pool->user_count), 1u);
	page_pool_destroy(pool);
	// 32768 is the largest ring accepted; the first refused row below is one more.
	pool = make(32768);
	EXPECT_EQ(pool->ring.size, 32768u);
	page_pool_destroy(pool);

	// The rows are: a ring one slot too large, a flag bit that isn't accepted, sync without
	// mapping, sync with no length, and mapping with a direction that is refused.
	const struct {
		u32 flags, ring, dir, sync;
		int err;
	} refused[] = {
		{0, 32769, 0, 0, -E2BIG},
		{0x8, 0, 0, 0, -EINVAL},
		{POOL_DMA_SYNC_DEV, 0, 0, 64, -EINVAL},
		{POOL_DMA_MAP | POOL_DMA_SYNC_DEV, 0, 0, 0, -EINVAL},
		{POOL_DMA_MAP, 0, 1, 0, -EINVAL},
	};
	for (const auto &c : refused) {
		KlogCapture log;
		struct pool_params pp = {};
		pp.flags = c.flags;
		pp.ring_size = c.ring;
		pp.dma_direction = c.dir;
		pp.max_sync_len = c.sync;
		pp.node = -1;
		struct page_pool *bad = page_pool_create(&pp);
		ASSERT_TRUE(IS_ERR(bad));
		EXPECT_EQ(PTR_ERR(bad), c.err);
		EXPECT_TRUE(log.contains("page_pool_create() gave up with errno " + std::to_string(c.err)))
			<< log.joined();
	}
}

TEST_F(page_pool_test, slow_path_fills_the_cache_and_returns_come_back_first)
{
	struct page_pool *pool = make(64);
	struct page *a = page_pool_alloc_pages(pool, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	EXPECT_TRUE(page_is_pool_page(a));
	EXPECT_EQ(a->pp, pool);
	EXPECT_EQ(a->pp_frag_count, 1);
	// One slow-path call brings 64 pages, one handed out.
	EXPECT_EQ(pool->cache.count, 63u);
	EXPECT_EQ(pool->hold_count, 64u);
	// In flight is pages held minus pages released, so the 63 pages waiting in the cache count as
	// well as the one handed out.
	EXPECT_EQ(page_pool_inflight(pool), 64);

	// Outside softirq context a return goes to the ring, and the next empty cache refills from it.
	put(pool, a);
	EXPECT_EQ(pool->cache.count, 63u);
	EXPECT_EQ(pool->ring.slots[0], a);
	for (int i = 0; i < 63; i++)
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	EXPECT_EQ(page_pool_alloc_pages(pool, GFP_KERNEL), a);
	// Still 64: the page came from the ring and no new batch was allocated.
	EXPECT_EQ(pool->hold_count, 64u);
	held.push_back(a);
	finish(pool);
}

TEST_F(page_pool_test, a_shared_or_reserve_page_leaves_the_pool)
{
	struct page_pool *pool = make(64);
	struct page *page = page_pool_alloc_pages(pool, GFP_KERNEL);
	// The second reference makes the page shared. The pool then drops its own reference and
	// forgets the page, which leaves a count of 1 for the put_page() below.
	get_page(page);
	put(pool, page);
	EXPECT_EQ(atomic_read(&pool->release_count), 1);
	EXPECT_FALSE(page_is_pool_page(page));
	EXPECT_EQ(page->pp, nullptr);
	EXPECT_EQ(pool->ring.slots[0], nullptr);
	EXPECT_EQ(page_ref_count(page), 1);
	put_page(page);

	page = page_pool_alloc_pages(pool, GFP_KERNEL);
	// Sets the mark by hand, so the page is treated as one from the memory reserves and released,
	// although its reference count is normal.
	page->pp_magic |= PP_RESERVE_MARK;
	put(pool, page);
	EXPECT_EQ(atomic_read(&pool->release_count), 2);
	finish(pool);
}

// The cache takes 128 pages, so of 129 direct returns the last, out[128], ends in ring slot 0.
TEST_F(page_pool_test, direct_returns_fill_the_cache_then_the_ring)
{
	struct page_pool *pool = make(64);
	std::vector<struct page *> out;
	for (int i = 0; i < 129; i++)
		out.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	// Empty the cache the slow path left, so the returns start from nothing.
	while (pool->cache.count)
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	// Direct returns touch the cache without a lock and need softirq context, which disabling
	// bottom halves provides here.
	local_bh_disable();
	for (auto *p : out)
		put(pool, p, true);
	local_bh_enable();
	EXPECT_EQ(pool->cache.count, 128u);
	EXPECT_EQ(pool->ring.producer, 1u);
	EXPECT_EQ(pool->ring.slots[0], out[128]);
	EXPECT_EQ(atomic_read(&pool->release_count), 0);
	finish(pool);
}

TEST_F(page_pool_test, a_full_ring_drops_the_page)
{
	struct page_pool *pool = make(2);
	for (int i = 0; i < 3; i++)
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	for (auto *p : held)
		put(pool, p);
	// These pages were already given back, and a second put would be a double return.
	held.clear();
	EXPECT_EQ(atomic_read(&pool->release_count), 1);
	page_pool_destroy(pool);
}

// The refill consumes all 20 returned pages. With 32 slots the clearing goes by 16, so slots 0 to
// 15 are null and 16 to 19 still hold their old pointers. With 31 slots nothing is left behind.
TEST_F(page_pool_test, consumed_slots_are_cleared_in_batches_of_16_from_32_slots)
{
	for (u32 size : {31u, 32u}) {
		SCOPED_TRACE(size);
		struct page_pool *pool = make(size);
		for (int i = 0; i < 20; i++)
			held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
		// Use up the cache so the next allocation refills from the ring.
		std::vector<struct page *> rest;
		while (pool->cache.count)
			rest.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
		for (auto *p : held)
			put(pool, p);
		held.clear();
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
		EXPECT_EQ(pool->ring.consumer_head, 20u);
		for (u32 i = 0; i < 20; i++)
			EXPECT_EQ(pool->ring.slots[i] != nullptr, size == 32 && i >= 16) << i;
		for (auto *p : rest)
			held.push_back(p);
		finish(pool);
	}
}

TEST_F(page_pool_test, fragments_share_a_page_until_it_is_full)
{
	ktest_expect_warning("net/core/page_pool.cpp:");
	struct page_pool *pool = make(64, POOL_FRAG);
	unsigned int off = 99;
	unsigned int warnings = ktest_warning_count();
	// 4097 is one byte more than a 4096-byte page, so the request is refused with one warning.
	EXPECT_EQ(page_pool_alloc_frag(pool, &off, 4097, GFP_KERNEL), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	// Two fragments of 2048 fill the page exactly, so the third starts a new page at offset 0.
	struct page *a = page_pool_alloc_frag(pool, &off, 2048, GFP_KERNEL);
	EXPECT_EQ(off, 0u);
	struct page *b = page_pool_alloc_frag(pool, &off, 2048, GFP_KERNEL);
	EXPECT_EQ(b, a);
	EXPECT_EQ(off, 2048u);
	struct page *c = page_pool_alloc_frag(pool, &off, 2048, GFP_KERNEL);
	EXPECT_NE(c, a);
	EXPECT_EQ(off, 0u);
	// The full page counts the two fragments still out; the last user's return recycles it.
	EXPECT_EQ(a->pp_frag_count, 2);
	// The result is the number of users left. Whoever gets 0 is the last and has to return the
	// page to the pool.
	EXPECT_EQ(page_pool_frag_put(a, 1), 1);
	EXPECT_EQ(page_pool_frag_put(a, 1), 0);
	put(pool, a);
	EXPECT_EQ(pool->ring.slots[0], a);
	// Destruction gives up the unused uses of the current fragment page; its one user returns later.
	page_pool_destroy(pool);
	EXPECT_EQ(page_pool_frag_put(c, 1), 0);
	put(pool, c);
	rcu_test_end_grace_period();
	// The destroyed pool is released by delayed work, so the clock is moved and the work run
	// before the test ends.
	for (int i = 0; i < 2; i++) {
		ktest_tick(101);
		ktest_run_work();
	}
}

TEST_F(page_pool_test, mapped_pages_keep_their_address_for_their_life_in_the_pool)
{
	static struct device dmadev;
	static struct device_driver drv;
	static struct device_dma_parameters parms;
	static u64 mask = 0xffffffffu;
	drv.name = "drv";
	dmadev.driver = &drv;
	dmadev.init_name = "pooldma";
	device_initialize(&dmadev);
	dmadev.bounce_pool = nullptr;
	// The device keeps a pointer to the mask and not a copy, which is why mask is static like the
	// device.
	dmadev.dma_mask = &mask;
	dmadev.coherent_dma_mask = mask;
	dmadev.dma_parms = &parms;
	struct pool_params pp = {};
	pp.flags = POOL_DMA_MAP | POOL_DMA_SYNC_DEV;
	pp.device = &dmadev;
	pp.dma_direction = 2;
	pp.max_sync_len = 1500;
	pp.node = -1;
	pp.ring_size = 64;
	struct page_pool *pool = page_pool_create(&pp);
	ASSERT_FALSE(IS_ERR(pool));
	struct page *page = page_pool_alloc_pages(pool, GFP_KERNEL);
	dma_addr_t dma = page_pool_get_dma_addr(page);
	EXPECT_NE(dma, 0u);
	EXPECT_NE(dma, DMA_MAPPING_ERROR);
	put(pool, page);
	// Uses up the cached pages, so the next allocation has to take the returned page from the
	// ring.
	while (pool->cache.count)
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	struct page *again = page_pool_alloc_pages(pool, GFP_KERNEL);
	EXPECT_EQ(again, page);
	EXPECT_EQ(page_pool_get_dma_addr(again), dma);
	held.push_back(again);
	finish(pool);
	// The mapping is dropped when the page leaves the pool for good, and the stored address is
	// cleared with it.
	EXPECT_EQ(page->pp_dma_addr, 0u);
}

namespace {
int freed_pools;
void count_free(struct page_pool *) { freed_pools++; }
} // namespace

TEST_F(page_pool_test, destroy_waits_for_pages_in_flight_and_reports_a_stall_each_minute)
{
	struct page_pool *pool = make(64);
	for (int i = 0; i < 3; i++)
		held.push_back(page_pool_alloc_pages(pool, GFP_KERNEL));
	// The callback tells the test that the pool was freed, so that it needn't read memory that may
	// be gone.
	pool->on_free = count_free;
	freed_pools = 0;
	KlogCapture log;
	page_pool_destroy(pool);
	EXPECT_EQ(freed_pools, 0);
	EXPECT_EQ(page_pool_inflight(pool), 3);
	// 62 rounds of 100 ticks pass the 60-second mark by about two seconds: enough for the first
	// report and well short of the next.
	for (int i = 0; i < 62; i++) {
		ktest_tick(100);
		ktest_run_work();
	}
	EXPECT_EQ(freed_pools, 0);
	std::string all = log.joined();
	EXPECT_NE(all.find("page_pool_release_retry() stalled pool shutdown 3 inflight 60 sec"), std::string::npos)
		<< all;
	// Searching again from one character past the first match finds nothing, so the stall was
	// reported once.
	EXPECT_EQ(all.find("stalled pool shutdown", all.find("stalled pool shutdown") + 1), std::string::npos);

	put(pool, held[0]);
	put(pool, held[1]);
	// One tick more than the rounds above, so the pending retry is due. A page is still out, so it
	// must not free the pool.
	ktest_tick(101);
	ktest_run_work();
	EXPECT_EQ(freed_pools, 0);
	// Returning a page to a destroyed pool is allowed, because the pool's memory stays until the
	// last page is back.
	put(pool, held[2]);
	held.clear();
	ktest_tick(101);
	ktest_run_work();
	EXPECT_EQ(freed_pools, 1);
}
