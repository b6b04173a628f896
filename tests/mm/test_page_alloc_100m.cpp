// The page allocator over a 100 MiB arena: memory ends 1024 frames short of
// a page-block boundary, so the descriptor array runs on past the last
// frame and the last block's buddy would lie there.
#include "ktest.h"
#include "support/kboot.h"
#include "../../mm/internal.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/memblock.h>

#define LAST_BLOCK 24576UL
#define MEMORY_END 25600UL

static bool last_block_free_at_release;
static unsigned long last_block_order_at_release;

// A descriptor past the end of memory that looks like the head of a free
// order-10 block: the buddy of the last block.
static void poison_tail()
{
	struct page *fake = &mem_map[MEMORY_END];
	fake->flags = 0;
	INIT_LIST_HEAD(&fake->lru);
	fake->private_ = 10;
	fake->mapcount.counter = (int)(0xffffffffU & ~PG_buddy);
}

static void record_release()
{
	struct page *page = pfn_to_page(LAST_BLOCK);
	last_block_free_at_release = PageBuddy(page);
	last_block_order_at_release = page->private_;
}

class page_alloc_100m : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (ktest_booted())
			return;
		ktest_set_ram_size(100UL << 20);
		// Boot allocations from the bottom, so that the last block is free.
		memblock_set_bottom_up(true);
		ktest_set_boot_hooks(poison_tail, record_release);
		ktest_boot();
		memblock_set_bottom_up(false);
	}
};

TEST_F(page_alloc_100m, the_last_block_never_merges_past_the_end_of_memory)
{
	EXPECT_EQ(max_mapnr, MEMORY_END);
	EXPECT_TRUE(last_block_free_at_release);
	EXPECT_EQ(last_block_order_at_release, 10u) << "not merged with the look-alike beyond memory";
	// The look-alike was never touched.
	EXPECT_EQ(mem_map[MEMORY_END].private_, 10u);
	EXPECT_TRUE(PageBuddy(&mem_map[MEMORY_END]));

	// Freed again at run time, it stays an order-10 block too.
	struct page *last = pfn_to_page(LAST_BLOCK);
	if (PageBuddy(last)) {
		EXPECT_EQ(isolate_free_block(last, 10), 1024u);
		set_page_count(last, 1);
		__free_pages(last, 10);
		EXPECT_TRUE(PageBuddy(last));
		EXPECT_EQ(last->private_, 10u);
	}
}

TEST_F(page_alloc_100m, descriptors_past_the_end_are_reserved)
{
	// The array covers whole page blocks: up to 26624.
	for (unsigned long pfn = MEMORY_END + 1; pfn < 26624; pfn++) {
		ASSERT_TRUE(PageReserved(&mem_map[pfn])) << pfn;
		ASSERT_EQ(mem_map[pfn].mapcount.counter, -1) << pfn;
		ASSERT_EQ(page_zonenum(&mem_map[pfn]), (unsigned)ZONE_NORMAL) << pfn;
	}
}

TEST_F(page_alloc_100m, a_zone_ending_inside_a_page_block_is_contiguous)
{
	struct zone *zone = &contig_page_data.zones[ZONE_NORMAL];
	EXPECT_EQ(zone->spanned, MEMORY_END);
	EXPECT_EQ(pageblock_bitmap_size(zone->start_pfn, zone->spanned), 8u) << "13 blocks";
	mm_late_setup();
	EXPECT_EQ(zone->contiguous, 1);
	EXPECT_EQ(zone_pageblock_first_page(LAST_BLOCK, MEMORY_END, zone), pfn_to_page(LAST_BLOCK));
	EXPECT_EQ(zone_pageblock_first_page(LAST_BLOCK, LAST_BLOCK + 2048, zone), nullptr) << "past max_mapnr";
}
