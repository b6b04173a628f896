// The page allocator over a 32 MiB arena: too small for grouping by
// mobility, batch 1, and an end-to-end check of the reserves an atomic
// request may use.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>

static std::vector<std::string> boot_log;

static struct zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }

class page_alloc_32m : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (ktest_booted())
			return;
		ktest_set_ram_size(32UL << 20);
		KlogCapture log;
		ktest_boot();
		boot_log = log.texts();
	}
};

TEST_F(page_alloc_32m, boot_record_then_own_lists)
{
	// 8192 frames less 72 descriptor pages: fewer than four blocks of each type.
	bool found = false;
	for (auto &t : boot_log)
		found |= t == "Built 1 zonelists, mobility grouping off.  Total pages: 8120";
	EXPECT_TRUE(found) << testing::PrintToString(boot_log);

	// Until the zone has its own lists every free drains at once.
	ASSERT_EQ(normal()->pageset, &boot_pageset);
	unsigned long free = nr_free_pages();
	struct page *page = alloc_page(GFP_KERNEL);
	EXPECT_EQ(nr_free_pages(), free - 1);
	__free_page(page);
	EXPECT_EQ(boot_pageset.count, 0);
	EXPECT_EQ(nr_free_pages(), free);

	pageset_init_boot();
	ASSERT_NE(normal()->pageset, &boot_pageset);
	EXPECT_EQ(normal()->pageset->batch, 1);
	EXPECT_EQ(normal()->pageset->high, 4) << "four batches while the watermarks are 0";
}

TEST_F(page_alloc_32m, one_list_type_for_everything)
{
	EXPECT_EQ(gfp_migratetype(GFP_KERNEL | __GFP_MOVABLE), MIGRATE_UNMOVABLE);
	EXPECT_EQ(gfp_migratetype(GFP_KERNEL | __GFP_RECLAIMABLE), MIGRATE_UNMOVABLE);
	struct page *page = alloc_pages(GFP_KERNEL | __GFP_MOVABLE, 4);
	ASSERT_NE(page, nullptr);
	unsigned long pfn = page_to_pfn(page);
	EXPECT_EQ(pageblock_migratetype(page, pfn), MIGRATE_UNMOVABLE) << "blocks are claimed for the one type";
	pageblock_set_migratetype(page, MIGRATE_RECLAIMABLE);
	EXPECT_EQ(pageblock_migratetype(page, pfn), MIGRATE_UNMOVABLE);
	pageblock_set_migratetype(page, MIGRATE_HIGHATOMIC);
	EXPECT_EQ(pageblock_migratetype(page, pfn), MIGRATE_HIGHATOMIC) << "the atomic reserve keeps its type";
	pageblock_set_migratetype(page, MIGRATE_UNMOVABLE);
	__free_pages(page, 4);
}

TEST_F(page_alloc_32m, atomic_requests_go_down_to_three_eighths_of_min)
{
	watermarks_init_boot();
	struct zone *zone = normal();
	unsigned long min = zone->watermark[WMARK_MIN];
	ASSERT_EQ(min, 180u) << "min_free_kbytes 720";
	pcp_drain_zone_or_all(nullptr);

	std::vector<struct page *> taken;
	// Without retries the request fails before the OOM step: nobody here could be killed.
	while (struct page *p = alloc_page(GFP_KERNEL | __GFP_NORETRY | __GFP_NOWARN))
		taken.push_back(p);
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), (long)min) << "an ordinary request stops at min";
	unsigned long ordinary = taken.size();
	while (struct page *p = alloc_page(GFP_ATOMIC | __GFP_NOWARN))
		taken.push_back(p);
	// min - min/2 = 90, less a quarter of that: 68.
	EXPECT_EQ(zone_page_state(zone, NR_FREE_PAGES), 68);
	EXPECT_EQ(taken.size() - ordinary, 112u);
	for (auto *p : taken)
		__free_page(p);
}

TEST_F(page_alloc_32m, failures_are_reported_once_per_interval)
{
	{
		auto f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(__get_free_pages(GFP_KERNEL, 0), 0u);
		unsigned long addr = __get_free_pages(GFP_KERNEL, 0);
		EXPECT_NE(addr, 0u);
		free_page(addr);
	}
	KlogCapture log;
	std::vector<struct page *> taken;
	while (struct page *p = alloc_pages(GFP_KERNEL, MAX_ORDER))
		taken.push_back(p);
	EXPECT_TRUE(log.contains("page allocation failure: order:11, mode:0xcc0(GFP_KERNEL), nodemask=(null)"));
	EXPECT_TRUE(log.contains("Mem-Info:")) << "with the memory report";
	log.clear();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), nullptr);
	EXPECT_FALSE(log.contains("page allocation failure")) << "one report per 10 seconds";
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
	for (auto *p : taken)
		__free_pages(p, MAX_ORDER);
}
