#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/string.h>

class page_alloc : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
};

TEST_F(page_alloc, descriptors_map_the_linear_addresses)
{
	static_assert(sizeof(struct page) == 36);
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(page, nullptr);
	void *addr = page_address(page);
	EXPECT_EQ(virt_to_page(addr), page);
	EXPECT_EQ(virt_to_page((char *)addr + 3 * PAGE_SIZE + 17), page + 3);
	unsigned long pfn = page_to_pfn(page);
	EXPECT_EQ((unsigned long)addr, 0xc0000000UL + (pfn << 12)) << "linear map: physical + 0xc0000000";
	EXPECT_EQ(page_to_phys(page), pfn << 12);
	EXPECT_EQ(pfn_to_page(pfn), page);
	EXPECT_EQ(&mem_map[pfn], page);
	EXPECT_EQ(page_ref_count(page), 1);
	EXPECT_EQ(pfn % 4, 0u) << "a block of order n is aligned to 2^n pages";
	EXPECT_FALSE(PageHead(page)) << "not compound without __GFP_COMP";
	__free_pages(page, 2);
}

TEST_F(page_alloc, compound_pages_carry_their_order)
{
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	ASSERT_NE(head, nullptr);
	EXPECT_TRUE(PageHead(head));
	for (int i = 1; i < 8; i++) {
		EXPECT_TRUE(PageTail(head + i)) << i;
		EXPECT_EQ(compound_head(head + i), head) << i;
	}
	EXPECT_EQ(head[1].flags & 0xff, 3u) << "the second page holds the order";
	EXPECT_EQ(folio_order(page_folio(head + 5)), 3u);
	EXPECT_EQ((unsigned long)head[4].mapping, 0x400UL) << "tail marker";
	EXPECT_EQ(folio_size(page_folio(head)), 8 * PAGE_SIZE);
	put_page(head + 6);
	// The block went back whole: an order-3 block can be had again.
	struct page *again = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	ASSERT_NE(again, nullptr);
	EXPECT_FALSE(PageTail(again));
	__free_pages(again, 3);
}

TEST_F(page_alloc, freed_blocks_merge_and_counts_return)
{
	unsigned long before = nr_free_pages();
	struct page *pages[64];
	for (auto &p : pages) {
		p = alloc_page(GFP_KERNEL);
		ASSERT_NE(p, nullptr);
	}
	EXPECT_EQ(nr_free_pages(), before - 64);
	for (auto &p : pages)
		__free_page(p);
	EXPECT_EQ(nr_free_pages(), before);
	// After merging, the largest block is available again.
	struct page *big = alloc_pages(GFP_KERNEL, MAX_ORDER);
	ASSERT_NE(big, nullptr);
	EXPECT_EQ(page_to_pfn(big) % 2048, 0u);
	__free_pages(big, MAX_ORDER);
	EXPECT_EQ(nr_free_pages(), before);
}

TEST_F(page_alloc, zeroed_pages_and_fresh_pattern)
{
	unsigned long addr = get_zeroed_page(GFP_KERNEL);
	ASSERT_NE(addr, 0u);
	const unsigned char *p = (const unsigned char *)addr;
	for (unsigned long i = 0; i < PAGE_SIZE; i++)
		ASSERT_EQ(p[i], 0) << i;
	memset((void *)addr, 0x11, PAGE_SIZE);
	free_page(addr);
	free_pages(0, 3);
}

TEST_F(page_alloc, orders_above_the_largest_fail)
{
	KlogCapture log;
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER + 1), nullptr);
	EXPECT_FALSE(log.contains("WARNING"));
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 1), nullptr);
	EXPECT_TRUE(log.contains("WARNING"));
	log.clear();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 1), nullptr);
	EXPECT_FALSE(log.contains("WARNING")) << "warned once only";
}

TEST_F(page_alloc, exact_allocations_return_the_tail)
{
	unsigned long before = nr_free_pages();
	void *p = alloc_pages_exact(5 * PAGE_SIZE, GFP_KERNEL);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(nr_free_pages(), before - 5) << "pages 5-7 of the order-3 block went back";
	free_pages_exact(p, 5 * PAGE_SIZE);
	EXPECT_EQ(nr_free_pages(), before);
}

TEST_F(page_alloc, failures_are_reported_and_injectable)
{
	{
		auto f = ScopedAllocFailure::nth(1);
		EXPECT_EQ(__get_free_pages(GFP_KERNEL, 0), 0u);
		EXPECT_NE(__get_free_pages(GFP_KERNEL, 0), 0u);
	}
	// Running out: the largest blocks go first, then the failure report.
	std::vector<struct page *> taken;
	KlogCapture log;
	while (struct page *p = alloc_pages(GFP_KERNEL, MAX_ORDER))
		taken.push_back(p);
	EXPECT_FALSE(taken.empty());
	EXPECT_TRUE(log.contains("page allocation failure: order:11"));
	for (auto *p : taken)
		__free_pages(p, MAX_ORDER);
}
