// The page allocator over a 256 MiB arena whose first three frames are
// reserved: the boot release, buddy allocation and freeing, the per-CPU
// lists, page checks, watermarks and their tunables, migrate-type fallback
// and the high-order atomic reserve.
#include <algorithm>
#include <set>
#include <map>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include "support/kwarn.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/memblock.h>
#include <zelvo/string.h>
#include <zelvo/jump_label.h>
#include <zelvo/sysctl.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>
#include <zelvo/sprintf.h>
#include <zelvo/cpuhotplug.h>

// Boots a simulated machine once and drives its page allocator through allocations, frees and
// tunable writes, comparing page descriptors, counters, free lists and log text with worked
// numbers. The suite set-up fills boot_log and released_low, which the first two tests read back.
// Zone, per-CPU lists, static keys and tunables are shared by the whole run, so a test that
// changes them puts them back before it ends. Leak checks take settled_free before and after,
// which empties the per-CPU lists first. Further down, with_managed fakes the zone size and
// zone_sandbox hides the existing free blocks while fallback is tested.
static std::vector<std::string> boot_log;
// Free blocks heading frames below 4096 right after the boot release: pfn -> order.
static std::map<unsigned long, unsigned int> released_low;

// Runs as a boot hook. Only the first frame of a free block has PageBuddy set, with the block's
// order in private_, so frames inside a block leave no entry in the map. The 4096 frames scanned
// span two blocks of the largest order.
static void record_release()
{
	for (unsigned long pfn = 0; pfn < 4096; pfn++)
		if (PageBuddy(pfn_to_page(pfn)))
			released_low[pfn] = (unsigned int)pfn_to_page(pfn)->private_;
}

// Boot leaves this as the only zone with memory; the Movable zone gets pages only when a test
// fakes its managed count.
static struct zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }

class page_alloc : public testing::Test {
protected:
	// RAM size, reservation and hook have to be in place before ktest_boot, which consumes them.
	// The per-CPU lists are set up before the watermarks because the watermark step also sets the
	// lists' high limit.
	static void SetUpTestSuite()
	{
		// The machine is booted at most once per process.
		if (ktest_booted())
			return;
		// 256 MiB is 65536 frames of 4 KiB, the figure the zone checks below rely on.
		ktest_set_ram_size(256UL << 20);
		// Free memory begins at frame 3.
		memblock_reserve(0, 3 * PAGE_SIZE);
		// The free blocks must be recorded during boot: later start-up allocations split them and
		// the largest-block pattern would be gone.
		ktest_set_boot_hooks(nullptr, record_release);
		// The capture has to exist before the boot starts, and its texts are copied out because it
		// ends with this function.
		KlogCapture log;
		ktest_boot();
		boot_log = log.texts();
		// The rest of start-up: per-CPU lists, then the post-core watermark step.
		pageset_init_boot();
		watermarks_init_boot();
	}
	// Free pages with the per-CPU lists given back first.
	static unsigned long settled_free()
	{
		// Pages parked on per-CPU lists are missing from nr_free_pages, and a refill moves a whole
		// batch at once. Without the drain a one-page allocation could look like 15 pages gone.
		pcp_drain_zone_or_all(nullptr);
		return nr_free_pages();
	}
};

// Matches want as a subsequence of log: entries may lie between two wanted texts, but the order
// must hold. Each wanted text needs only to be a substring of an entry. An empty want list gives
// true.
static bool log_has_in_order(const std::vector<std::string> &log, const std::vector<std::string> &want)
{
	size_t at = 0;
	for (const auto &w : want) {
		while (at < log.size() && log[at].find(w) == std::string::npos)
			at++;
		// The log ran out, so this text is absent or stands before the one matched last.
		if (at == log.size())
			return false;
		// Step past the matched entry so that one log line cannot satisfy two wanted texts.
		at++;
	}
	return true;
}

TEST_F(page_alloc, boot_reports_zones_and_memory)
{
	// The page total follows from the descriptor size: 65536 frames * 36 bytes = 2359296 bytes =
	// 576 pages, and 65536 - 576 = 64960. The last text starts at "K/" because the amount
	// available before it is not pinned down; 262144K is the full 65536 * 4 KiB.
	EXPECT_TRUE(log_has_in_order(boot_log, {
		"Zone ranges:",
		"  Normal   [mem 0x0000000000000000-0x000000000fffffff]",
		"Movable zone start for each node",
		"Early memory node ranges",
		"  node   0: [mem 0x0000000000000000-0x000000000fffffff]",
		"Initmem setup node 0 [mem 0x0000000000000000-0x000000000fffffff]",
		"Built 1 zonelists, mobility grouping on.  Total pages: 64960",
		"mem auto-init: stack:off, heap alloc:off, heap free:off",
		"K/262144K available (0K kernel code, 0K rwdata, 0K rodata, 0K init, 0K bss, ",
	})) << testing::PrintToString(boot_log);
	// 576 descriptor pages come off the managed count of 65536 frames.
	EXPECT_EQ(normal()->spanned, 65536u);
	EXPECT_EQ(normal()->present, 65536u);
	// The zone list ends with a null zone, so a machine with one populated zone has exactly one
	// entry before the end.
	EXPECT_EQ(contig_page_data.fallback_list.refs[0].zone, normal());
	EXPECT_EQ(contig_page_data.fallback_list.refs[1].zone, nullptr) << "no Movable zone";
	EXPECT_EQ(max_mapnr, 65536u);
	// Holds only until late_steps_and_init_memory hands frames 0 to 2 to the allocator, so this
	// test has to run before that one.
	EXPECT_TRUE(PageReserved(pfn_to_page(2))) << "reserved boot memory";
	EXPECT_STREQ(cpuhp_state_name(CPUHP_PAGE_ALLOC), "mm/page_alloc:pcp");
}

TEST_F(page_alloc, boot_release_takes_the_largest_aligned_blocks)
{
	// A block can be no larger than the alignment of its first frame. Frame 3 is odd and goes
	// alone, frame 4 starts a block of 4, frame 8 one of 8, and so on doubling. Frame 2048 starts
	// a block of order 11, the largest order.
	std::map<unsigned long, unsigned int> want = {{3, 0},    {4, 2},    {8, 3},     {16, 4},
						      {32, 5},   {64, 6},   {128, 7},   {256, 8},
						      {512, 9},  {1024, 10}, {2048, 11}};
	EXPECT_EQ(released_low, want);
}

TEST_F(page_alloc, descriptors_map_the_linear_addresses)
{
	// The 576 descriptor pages of the boot test depend on this size; a new field in struct page
	// changes both numbers.
	static_assert(sizeof(struct page) == 36);
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(page, nullptr);
	void *addr = page_address(page);
	EXPECT_EQ(virt_to_page(addr), page);
	// Three pages and 17 bytes on lies inside the fourth page; the offset within the page is
	// dropped by the lookup.
	EXPECT_EQ(virt_to_page((char *)addr + 3 * PAGE_SIZE + 17), page + 3);
	unsigned long pfn = page_to_pfn(page);
	// For example, frame 4 is mapped at 0xc0004000.
	EXPECT_EQ((unsigned long)addr, 0xc0000000UL + (pfn << 12)) << "linear map: physical + 0xc0000000";
	EXPECT_EQ(page_ref_count(page), 1);
	EXPECT_EQ(pfn % 4, 0u) << "a block of order n is aligned to 2^n pages";
	EXPECT_FALSE(PageHead(page)) << "not compound without __GFP_COMP";
	EXPECT_EQ(page_zone(page), normal());
	__free_pages(page, 2);
}

TEST_F(page_alloc, compound_pages_carry_their_order)
{
	// Order 3 makes eight pages that are freed as one unit through the head.
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 3);
	ASSERT_NE(head, nullptr);
	EXPECT_TRUE(PageHead(head));
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(compound_head(head + i), head) << i;
	// The fields of a compound page live in the descriptors of its tails: the order in the low
	// byte of the second page's flags, the map count in the second page's mapping word and the
	// list link in the third page.
	EXPECT_EQ(head[1].flags & 0xff, 3u) << "the second page holds the order";
	EXPECT_EQ((int)(unsigned long)head[1].mapping, -1) << "entire_mapcount";
	EXPECT_EQ((unsigned long)head[4].mapping, 0x400UL) << "tail marker";
	// An empty list head points at itself, so a next pointer equal to its own address shows that
	// the link was initialised.
	const struct list_head *deferred = (const struct list_head *)&head[2].lru_second_word;
	EXPECT_EQ(deferred->next, deferred) << "empty deferred-split link";
	// A reference dropped through a tail counts against the head. The head held a single
	// reference, so this frees all eight pages.
	put_page(head + 6);
	EXPECT_EQ(head[4].mapping, nullptr) << "tail set-up undone at free";
}

TEST_F(page_alloc, frees_merge_and_counts_return)
{
	// Baseline with the per-CPU lists empty, so that the differences below are exact page counts.
	unsigned long before = settled_free();
	std::vector<struct page *> pages;
	for (int i = 0; i < 64; i++) {
		pages.push_back(alloc_page(GFP_KERNEL));
		ASSERT_NE(pages.back(), nullptr);
	}
	EXPECT_EQ(settled_free(), before - 64);
	for (auto *p : pages)
		__free_page(p);
	EXPECT_EQ(settled_free(), before);

	// A page whose buddy is free merges into an order-1 block on the lower page.
	struct page *four = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(four, nullptr);
	// Splitting gives the four pages a reference each, so they can be freed one at a time.
	split_page(four, 2);
	__free_page(four);
	__free_page(four + 1);
	// Single pages are freed to the per-CPU list first; merging with a buddy happens when the
	// drain passes them to the zone.
	pcp_drain_zone_or_all(normal());
	EXPECT_TRUE(PageBuddy(four));
	// The merge stops at order 1, because the buddy of that pair is the pair at offset 2, which is
	// still held.
	EXPECT_EQ(four->private_, 1u);
	EXPECT_TRUE(is_free_buddy_page(four + 1));
	EXPECT_FALSE(is_free_buddy_page(four + 2)) << "still allocated";
	__free_page(four + 2);
	__free_page(four + 3);
}

TEST_F(page_alloc, a_shared_plain_block_gives_back_its_upper_parts)
{
	struct page *page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(page, nullptr);
	// A second holder of the first page. Only the first page of a plain block carries a reference
	// count, so the other three pages cannot be kept alive by it.
	page_ref_inc(page);
	// Drops one of two references, so the first page must stay. The rest is returned as the parts
	// it splits into: one page at offset 1 and a pair at offset 2.
	__free_pages(page, 2);
	pcp_drain_zone_or_all(normal());
	EXPECT_FALSE(is_free_buddy_page(page));
	EXPECT_TRUE(is_free_buddy_page(page + 1));
	EXPECT_TRUE(PageBuddy(page + 2) && page[2].private_ >= 1) << "order-1 part at offset 2";
	// Drops the extra reference, and with it the first page.
	__free_page(page);
}

TEST_F(page_alloc, free_buddy_test_and_page_block_bits)
{
	// 64 pages, freed below as two halves of 32.
	struct page *big = alloc_pages(GFP_KERNEL, 6);
	ASSERT_NE(big, nullptr);
	// The upper order-5 half goes back; the lower stays allocated.
	set_page_count(big + 32, 1);
	// Inside a plain block the later pages have a count of zero, which is why the first page of
	// the upper half was given a count of 1 before this call.
	__free_pages(big + 32, 5);
	// Page 49 is not the head of a free block, so the test has to find the free block that
	// encloses it, the one covering pages 32 to 63.
	EXPECT_TRUE(is_free_buddy_page(big + 32 + 17)) << "inside a free order-5 block";
	EXPECT_FALSE(is_free_buddy_page(big + 17));

	// Two page blocks share a bitmap word; changing one keeps the other.
	unsigned long pfn = ALIGN(page_to_pfn(big), pageblock_nr_pages);
	struct page *a = pfn_to_page(pfn), *b = pfn_to_page(pfn + pageblock_nr_pages);
	// Both types are remembered so that the bitmap can be left as it was found.
	int ta = pageblock_migratetype(a, pfn), tb = pageblock_migratetype(b, pfn + pageblock_nr_pages);
	pageblock_set_migratetype(a, MIGRATE_RECLAIMABLE);
	// The last argument is a mask: only the skip bit may change, and the type bits of b must
	// survive.
	pageblock_bits_set(b, PB_MIGRATE_SKIP, pfn + pageblock_nr_pages, PB_MIGRATE_SKIP);
	EXPECT_EQ(pageblock_migratetype(a, pfn), MIGRATE_RECLAIMABLE);
	EXPECT_EQ(pageblock_migratetype(b, pfn + pageblock_nr_pages), tb);
	// The mask 0xf reads the whole four-bit entry, so type and skip bit show up together.
	EXPECT_EQ(pageblock_bits_get(b, pfn + pageblock_nr_pages, 0xf), (unsigned long)tb | PB_MIGRATE_SKIP);
	pageblock_bits_set(b, 0, pfn + pageblock_nr_pages, PB_MIGRATE_SKIP);
	pageblock_set_migratetype(a, ta);
	__free_pages(big, 5);

	// Bitmap size: four bits per block from the block-aligned zone start, in 32-bit words.
	EXPECT_EQ(pageblock_bitmap_size(0, 65536), 16u);
	// The start 3 is rounded down to 0 and the span ends at frame 2049, just inside the second
	// block: 2 * 4 = 8 bits, one 32-bit word.
	EXPECT_EQ(pageblock_bitmap_size(3, 2046), 4u) << "two blocks round up to one word";
	EXPECT_EQ(pageblock_bitmap_size(2047, 2), 4u) << "a span across a block boundary";
	// Nine blocks need 36 bits, four more than one word holds, so the size grows to two words.
	EXPECT_EQ(pageblock_bitmap_size(0, 2048 * 9), 8u);
}

TEST_F(page_alloc, zone_and_type_of_a_mask)
{
	// The movable flag alone sets the migrate type but keeps the request in the Normal zone; it
	// takes the high-memory flag as well to reach the Movable zone. The high-memory flag alone
	// stays in Normal, and adding GFP_DMA brings a movable request back there without changing its
	// type.
	struct {
		gfp_t gfp;
		int zone;
		int type;
	} cases[] = {
		{GFP_KERNEL, ZONE_NORMAL, MIGRATE_UNMOVABLE},
		{GFP_KERNEL | __GFP_MOVABLE, ZONE_NORMAL, MIGRATE_MOVABLE},
		{GFP_KERNEL | __GFP_HIGHMEM, ZONE_NORMAL, MIGRATE_UNMOVABLE},
		{GFP_HIGHUSER_MOVABLE, ZONE_MOVABLE, MIGRATE_MOVABLE},
		{GFP_KERNEL | __GFP_RECLAIMABLE, ZONE_NORMAL, MIGRATE_RECLAIMABLE},
		{GFP_HIGHUSER_MOVABLE | GFP_DMA, ZONE_NORMAL, MIGRATE_MOVABLE},
	};
	for (auto &c : cases) {
		EXPECT_EQ(gfp_zone(c.gfp), c.zone) << std::hex << c.gfp;
		EXPECT_EQ(gfp_migratetype(c.gfp), c.type) << std::hex << c.gfp;
	}
}

TEST_F(page_alloc, orders_above_the_largest_fail_with_one_warning)
{
	KlogCapture log;
	// The silenced call must not use up the one-time warning, which the next call still has to
	// print.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER + 1), nullptr);
	EXPECT_FALSE(log.contains("WARNING"));
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 1), nullptr);
	EXPECT_TRUE(log.contains("WARNING"));
	// Cleared so that the third call is judged by its own output and not by the warning of the
	// second.
	log.clear();
	EXPECT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER + 1), nullptr);
	EXPECT_FALSE(log.contains("WARNING")) << "warned once only";
}

TEST_F(page_alloc, watermark_test_with_reserves)
{
	struct zone *zone = normal();
	// The reserve is subtracted from the free count for callers without reserve flags, so it is
	// set to zero to let the table's figures stand for themselves.
	unsigned long saved_highatomic = zone->reserved_highatomic;
	zone->reserved_highatomic = 0;
	// min 512: a GFP_ATOMIC request of the slow path (min reserve, cannot
	// block) may go down to 3/8 of it; an OOM victim to half; others not at all.
	struct {
		// The free count must be strictly above the adjusted mark. With the min reserve flag 512
		// drops to 256, and a caller that also cannot block loses another quarter, 256 - 64 = 192,
		// so 193 passes and 192 fails. AFLAG_NON_BLOCK on its own lowers nothing.
		unsigned int flags;
		long free;
		bool ok;
	} cases[] = {
		{AFLAG_WMARK_MIN, 513, true},
		{AFLAG_WMARK_MIN, 512, false},
		{AFLAG_MIN_RESERVE | AFLAG_NON_BLOCK, 193, true},
		{AFLAG_MIN_RESERVE | AFLAG_NON_BLOCK, 192, false},
		{AFLAG_MIN_RESERVE, 257, true},
		{AFLAG_MIN_RESERVE, 256, false},
		{AFLAG_OOM, 257, true},
		{AFLAG_NON_BLOCK, 513, true},
		{AFLAG_NON_BLOCK, 512, false},
	};
	for (auto &c : cases)
		EXPECT_EQ(zone_watermark_met_free(zone, 0, 512, ZONE_NORMAL, c.flags, c.free), c.ok)
			<< std::hex << c.flags << std::dec << " free " << c.free;
	// Only callers with reserve flags may count the high-order atomic reserve.
	zone->reserved_highatomic = 2048;
	// 2560 - 2048 leaves 512, which is not above 512. With the reserve counted in, the next call
	// compares the full 2560.
	EXPECT_FALSE(zone_watermark_met_free(zone, 0, 512, ZONE_NORMAL, 0, 2560));
	EXPECT_TRUE(zone_watermark_met_free(zone, 0, 512, ZONE_NORMAL, AFLAG_NON_BLOCK, 2560));
	zone->reserved_highatomic = saved_highatomic;
	// Above order 0 a block of the order must be free.
	EXPECT_TRUE(zone_watermark_met(zone, MAX_ORDER, 0, ZONE_NORMAL, 0));
}

TEST_F(page_alloc, clearing_follows_the_switches)
{
	// __GFP_ZEROTAGS no longer cancels the clearing: there are no tags to set.
	struct page *page = alloc_page(GFP_KERNEL);
	// The pattern makes sure that a zero byte seen later comes from clearing and not from a page
	// that was blank already.
	memset(page_address(page), 0x5a, PAGE_SIZE);
	__free_page(page);
	struct page *again = alloc_page(GFP_KERNEL | __GFP_ZERO | __GFP_ZEROTAGS);
	ASSERT_EQ(again, page) << "the per-CPU list hands back the page just freed";
	EXPECT_EQ(((unsigned char *)page_address(again))[100], 0);

	// With init_on_free, freeing clears and allocation does not clear again.
	static_key_enable(&init_on_free);
	// Dirty again before the free, because now the free itself has to do the clearing.
	memset(page_address(again), 0x5a, PAGE_SIZE);
	__free_page(again);
	EXPECT_EQ(((unsigned char *)page_address(again))[7], 0) << "cleared when freed";
	((unsigned char *)page_address(again))[7] = 0x33;
	// The 0x33 was written while the page was free. It survives even though __GFP_ZERO is given,
	// since with init_on_free set a free page counts as cleared.
	struct page *third = alloc_page(GFP_KERNEL | __GFP_ZERO);
	ASSERT_EQ(third, again);
	EXPECT_EQ(((unsigned char *)page_address(third))[7], 0x33) << "not cleared at allocation";
	__free_page(third);
	// The key is global; left on, it would change how later tests see page contents.
	static_key_disable(&init_on_free);
}

TEST_F(page_alloc, per_cpu_lists_absorb_frees_and_drain_in_batches)
{
	// The boot lists served until pageset_init_boot; the batch and high values below belong to the
	// zone's own lists.
	struct pcp_lists *pcp = normal()->pageset;
	ASSERT_NE(pcp, &boot_pageset);
	EXPECT_EQ(pcp->batch, 15) << "64960 managed pages";
	EXPECT_EQ(pcp->high, (int)low_wmark_pages(normal()));
	// Starting from an empty list makes the next allocation a refill.
	pcp_drain_zone_or_all(nullptr);
	unsigned long free = nr_free_pages();
	struct page *page = alloc_page(GFP_KERNEL);
	EXPECT_EQ(pcp->count, 14) << "a refill of one batch, one page handed out";
	// The zone gives up the whole batch of 15 at once, although one page was asked for.
	EXPECT_EQ(nr_free_pages(), free - 15);
	__free_page(page);
	// The freed page joins the 14 left over from the refill; nothing returns to the zone until a
	// drain.
	EXPECT_EQ(pcp->count, 15);
	pcp_drain_everywhere(nullptr);
	EXPECT_EQ(pcp->count, 0);
	EXPECT_EQ(nr_free_pages(), free);

	// While reclaim runs the lists hold at most four batches.
	std::vector<struct page *> pages;
	for (int i = 0; i < 100; i++)
		pages.push_back(alloc_page(GFP_KERNEL));
	// Drops the leftovers of the last refill, so the count grows from zero through the frees
	// alone.
	pcp_drain_zone_or_all(nullptr);
	// Set by hand to stand for running reclaim, and cleared after the loop because the flag
	// belongs to the shared zone.
	normal()->flags |= ZONE_RECLAIM_ACTIVE;
	int most = 0;
	for (auto *p : pages) {
		__free_page(p);
		most = std::max(most, pcp->count);
	}
	normal()->flags &= ~ZONE_RECLAIM_ACTIVE;
	// Four batches of 15 are 60 pages; a free that reaches the limit drains at once, so the count
	// seen after a free stays below it.
	EXPECT_LT(most, 60);
	// The scale grows when one drain follows another with no allocation in between, as in the loop
	// of 100 frees.
	EXPECT_GT(pcp->free_scale, 0) << "drains in a row grow";
	pcp_drain_zone_or_all(nullptr);
	EXPECT_EQ(nr_free_pages(), free);

	// A list of pages whose last reference is gone goes back in one call.
	LIST_HEAD(list);
	for (int i = 0; i < 40; i++) {
		struct page *p = alloc_page(GFP_KERNEL);
		// free_unreferenced_page_list expects pages whose count is already zero, so the reference
		// is removed without freeing the page.
		set_page_count(p, 0);
		list_add_tail(&p->lru, &list);
	}
	free_unreferenced_page_list(&list);
	EXPECT_EQ(settled_free(), free);

	// Batch sizes by managed pages; high is at least four batches.
	struct {
		// The batch grows with the zone but stops at 63: 262144 and 1048576 managed pages give the
		// same value. Small zones still get at least one page.
		unsigned long managed;
		int batch;
	} sizes[] = {{4095, 1}, {8000, 1}, {65536, 15}, {262144, 63}, {1UL << 20, 63}};
	for (auto &s : sizes)
		EXPECT_EQ(zone_batchsize(s.managed), s.batch) << s.managed;
	// A made-up zone with its own lists lets the small case be tried without disturbing the real
	// limits.
	struct zone fake = {};
	struct pcp_lists lists;
	pcp_lists_init(&lists);
	fake.pageset = &lists;
	atomic_long_set(&fake.managed, 8000);
	zone_set_pcp_high_batch(&fake, 0);
	EXPECT_EQ(lists.batch, 1);
	// Four batches of one page is the least that high may be for this zone.
	EXPECT_GE(lists.high, 4);
}

// A refill goes to the list's tail, so the pages come out as they lie in
// memory; a drain gives back the oldest frees (the tail) first.
TEST_F(page_alloc, per_cpu_lists_refill_at_the_tail_and_drain_the_oldest)
{
	struct pcp_lists *pcp = normal()->pageset;
	pcp_drain_zone_or_all(nullptr);
	struct page *p[4];
	for (auto &pg : p)
		pg = alloc_page(GFP_KERNEL);
	for (int i = 1; i < 4; i++)
		// Where start-up left lone free pages decides the gaps, not the order.
		EXPECT_GT(page_to_pfn(p[i]), page_to_pfn(p[i - 1])) << "in ascending order, page " << i;
	// Returns the rest of the refill, so that the list below holds nothing but the four frees.
	pcp_drain_zone_or_all(nullptr);

	// Four frees reach a limit of four: one batch of two goes back.
	int saved_high = pcp->high, saved_batch = pcp->batch;
	pcp->high = 4;
	pcp->batch = 2;
	// A scale left over from earlier drains would enlarge the batch, and more than two pages would
	// go back.
	pcp->free_scale = 0;
	for (auto *pg : p)
		__free_page(pg);
	struct list_head *list = &pcp->lists[MIGRATE_UNMOVABLE];
	// Frees go in at the head. When the fourth brings the count to 4, two pages leave from the
	// tail, p[0] and p[1], and p[3] is left in front of p[2].
	EXPECT_EQ(pcp->count, 2);
	std::vector<struct page *> kept;
	struct page *pg;
	list_for_each_entry(pg, list, lru)
		kept.push_back(pg);
	EXPECT_EQ(kept, (std::vector<struct page *>{p[3], p[2]})) << "the two freed first went back";
	// The limits belong to the live zone, and later tests read them.
	pcp->high = saved_high;
	pcp->batch = saved_batch;
	pcp_drain_zone_or_all(nullptr);
}

TEST_F(page_alloc, bad_pages_are_reported_sixty_a_minute_and_leaked)
{
	ktest_expect_warning("BUG: Bad page state");
	// The checks sit behind this key; while it is off a stray flag would go unnoticed.
	static_key_enable(&page_checking);
	KlogCapture log;
	std::vector<struct page *> bad;
	// One more than the sixty reports allowed per minute. Each bad page is dropped on free, so the
	// next allocation gets a different one.
	for (int i = 0; i < 61; i++) {
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		// A page must not carry PG_lru when it is freed, so this makes the free fail its check.
		page_flag_set(page, PG_lru);
		__free_page(page);
		bad.push_back(page);
	}
	// Counts log entries containing the text, at most one per entry.
	auto count = [&](const char *text) {
		int n = 0;
		for (auto &t : log.texts())
			n += t.find(text) != std::string::npos;
		return n;
	};
	char first[64];
	snprintf(first, sizeof(first), "BUG: Bad page state in process %s  pfn:%05lx", current->command_name,
		 page_to_pfn(bad[0]));
	EXPECT_TRUE(log.contains(first));
	EXPECT_TRUE(log.contains("page dumped because: PAGE_FLAGS_CHECK_AT_FREE flag(s) set"));
	EXPECT_EQ(count("BUG: Bad page state in process"), 60) << "the 61st is suppressed";
	// A page on a per-CPU list does not look like a free buddy either. Only after the drain does
	// the check show that the page is really lost.
	pcp_drain_zone_or_all(nullptr);
	for (auto *p : bad)
		EXPECT_FALSE(is_free_buddy_page(p)) << "a bad page is never reused";

	// A minute later the next report says how many were left out.
	ktest_tick(6000);
	// The ticks have started a new minute; clearing the log makes the suppression notice its first
	// entry.
	log.clear();
	struct page *page = alloc_page(GFP_KERNEL);
	// Another kind of damage: a page being freed may not belong to a mapping any more.
	page->mapping = (struct address_space *)0x1000;
	__free_page(page);
	auto texts = log.texts();
	ASSERT_GE(texts.size(), 2u);
	// 61 bad frees less 60 reports leaves one, and the notice comes before the new report.
	EXPECT_EQ(texts[0], "BUG: Bad page state: 1 messages suppressed");
	EXPECT_TRUE(log.contains("page dumped because: non-NULL mapping"));

	// The tail checks of a compound page name the first inconsistency.
	log.clear();
	struct page *head = alloc_pages(GFP_KERNEL | __GFP_COMP, 2);
	// Wipes the marker that the tails carry in their mapping word, in the last of the four pages.
	head[3].mapping = nullptr;
	__free_pages(head, 2);
	EXPECT_TRUE(log.contains("page dumped because: corrupted mapping in tail page"));

	// A block handed out is checked too: a stray flag on a free page is found.
	log.clear();
	struct page *probe = alloc_page(GFP_KERNEL);
	__free_page(probe);
	// The freed page is at the front of the per-CPU list, so the next allocation meets it first.
	// Setting the flag only now gets it past the check at free and leaves it to the check at
	// hand-out.
	page_flag_set(probe, PG_private);
	struct page *got = alloc_page(GFP_KERNEL);
	EXPECT_NE(got, probe) << "the bad page is dropped and the next one taken";
	EXPECT_TRUE(log.contains("page dumped because: PAGE_FLAGS_CHECK_AT_PREP flag(s) set"));
	__free_page(got);
	// Back to the usual state. The bad pages stay lost for the rest of the run, which is why page
	// counts in other tests are taken relative to their own start.
	static_key_disable(&page_checking);
}

TEST_F(page_alloc, isolating_a_free_block)
{
	struct page *block = alloc_pages(GFP_KERNEL, MAX_ORDER);
	ASSERT_NE(block, nullptr);
	// Starts as unmovable so that the change to movable made by the isolation can be seen.
	pageblock_set_migratetype(block, MIGRATE_UNMOVABLE);
	// The upper half of the 2048-page block is freed as order 10. It cannot merge further while
	// the lower half is held.
	struct page *upper = block + 1024;
	set_page_count(upper, 1);
	__free_pages(upper, 10);
	ASSERT_TRUE(PageBuddy(upper));

	// Refused while what stays free would not be above min plus the block.
	struct zone *zone = normal();
	unsigned long min = zone->watermark[WMARK_MIN];
	// What the watermark check sees as usable: free pages less the atomic reserve and the zone's
	// protection.
	long room = zone_page_state(zone, NR_FREE_PAGES) - (long)zone->reserved_highatomic - zone->protection[0];
	// Taking 1024 pages leaves room - 1024, which equals this min and is not above it. Lowering
	// min by one more page below lets the same request through.
	zone->watermark[WMARK_MIN] = (unsigned long)(room - 1024);
	EXPECT_EQ(isolate_free_block(upper, 10), 0u) << "exactly at the limit";
	zone->watermark[WMARK_MIN] = (unsigned long)(room - 1025);

	unsigned long free = nr_free_pages();
	EXPECT_EQ(isolate_free_block(upper, 10), 1024u) << "one page above it";
	// Put back at once, since a min this close to the free count would affect any allocation that
	// follows.
	zone->watermark[WMARK_MIN] = min;
	EXPECT_EQ(nr_free_pages(), free - 1024);
	EXPECT_FALSE(PageBuddy(upper));
	// Half of the page block was isolated, and that turned the type of the whole block to movable.
	EXPECT_EQ(pageblock_migratetype(block, page_to_pfn(block)), MIGRATE_MOVABLE);
	// An isolated block comes without a reference, so it needs one before it can be freed.
	set_page_count(upper, 1);
	__free_pages(upper, 10);
	__free_pages(block, 10);
	EXPECT_TRUE(PageBuddy(block) && block->private_ == MAX_ORDER) << "the halves merged again";

	// Handing back a range warns about pages someone still holds.
	struct page *four = alloc_pages(GFP_KERNEL, 2);
	split_page(four, 2);
	// This page now has two references. The range free drops one from each page, leaves this one
	// held and counts it in the warning; the last line of the test drops the rest.
	page_ref_inc(four + 1);
	KlogCapture log;
	free_contig_range(page_to_pfn(four), 4);
	EXPECT_TRUE(log.contains("1 pages are still in use!"));
	__free_page(four + 1);
}

/* ---- Watermarks and tunables ------------------------------------------------- */

static int sysctl_write(const struct ctl_table &t, const char *text)
{
	// The handler takes a writable buffer, so the text is copied; it is cut at 63 characters. The
	// 1 passed to the handler means write, and its result is returned unchanged so that callers
	// can check for -EINVAL.
	char buf[64];
	snprintf(buf, sizeof(buf), "%s", text);
	size_t len = strlen(buf);
	loff_t pos = 0;
	return t.proc_handler(&t, 1, buf, &len, &pos);
}

static std::string sysctl_read(const struct ctl_table &t)
{
	// One byte is kept out of len so that the buffer stays terminated. The handler sets len to the
	// number of bytes it produced, and the string is built from exactly those.
	char buf[64] = {};
	size_t len = sizeof(buf) - 1;
	loff_t pos = 0;
	EXPECT_EQ(t.proc_handler(&t, 0, buf, &len, &pos), 0);
	return std::string(buf, len);
}

static const struct ctl_table &vm_table(const char *name)
{
	for (auto &t : page_alloc_sysctl_table)
		if (!strcmp(t.procname, name))
			return t;
	// The result is a reference, so there is no value for "not found"; a misspelt name stops the
	// run instead.
	abort();
}

// Runs fn with the Normal zone pretending to manage `pages`, then recomputes for real.
static void with_managed(unsigned long pages, const std::function<void()> &fn)
{
	// The managed count is restored before the final recomputation. Setting user_min_free_kbytes
	// to -1 drops any value written by hand, so that the defaults apply again.
	struct zone *zone = normal();
	long saved = atomic_long_read(&zone->managed);
	atomic_long_set(&zone->managed, (long)pages);
	fn();
	atomic_long_set(&zone->managed, saved);
	user_min_free_kbytes = -1;
	watermarks_init_boot();
}

TEST_F(page_alloc, watermarks_worked_example)
{
	// The free reserve is the square root of 16 times the memory in KiB: 262144 * 16 = 4194304,
	// root 2048 KiB, which is 512 pages for min. The marks above it are spaced a quarter of min,
	// 128 pages, because that is more than 10/10000 of the zone, about 65. The reserve total
	// equals the high mark.
	with_managed(65536, [] {
		struct zone *zone = normal();
		// As at the first computation: no watermarks yet.
		for (auto &w : zone->watermark)
			w = 0;
		zone->boost = 0;
		watermarks_init_boot();
		EXPECT_EQ(min_free_kbytes, 2048);
		EXPECT_EQ(zone->watermark[WMARK_MIN], 512u);
		EXPECT_EQ(zone->watermark[WMARK_LOW], 640u);
		EXPECT_EQ(zone->watermark[WMARK_HIGH], 768u);
		EXPECT_EQ(zone->watermark[WMARK_PROMO], 896u);
		EXPECT_EQ(totalreserve_pages, 768u);
		EXPECT_EQ(contig_page_data.reserve_total, 768u);
		EXPECT_EQ(nr_free_buffer_pages(), 65536u - 768);
		EXPECT_EQ(zone->pageset->high, 640) << "high follows the low watermark";
	});
	with_managed(100, [] {
		for (auto &w : normal()->watermark)
			w = 0;
		// 100 pages are 400 KiB; 400 * 16 = 6400, whose root is the 80 named below.
		min_free_kbytes_default();
		EXPECT_EQ(min_free_kbytes, 128) << "v = 80 is raised to the minimum";
	});
	// The Movable zone's min is managed / 1024 within 32 ... 128.
	struct zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	// 32767 / 1024 is 31 and is raised to 32, 65536 gives 64, 131072 gives exactly 128, and 500000
	// gives 488 and is cut to 128.
	for (auto [managed, min] : std::vector<std::pair<long, unsigned long>>{{0, 32}, {32767, 32}, {65536, 64}, {131072, 128}, {500000, 128}}) {
		atomic_long_set(&movable->managed, managed);
		watermarks_recompute();
		EXPECT_EQ(movable->watermark[WMARK_MIN], min) << managed;
	}
	// Later tests count on an empty Movable zone, so its size is reset before the marks are
	// computed again.
	atomic_long_set(&movable->managed, 0);
	watermarks_init_boot();
}

TEST_F(page_alloc, tunables_and_their_bounds)
{
	KlogCapture log;
	const struct ctl_table &kbytes = vm_table("min_free_kbytes");
	int old = min_free_kbytes;
	// A refused write must leave the old value in place.
	EXPECT_EQ(sysctl_write(kbytes, "-1"), -EINVAL);
	EXPECT_EQ(min_free_kbytes, old);
	EXPECT_EQ(sysctl_write(kbytes, "8192\n"), 0);
	// 8192 KiB are 2048 pages of 4 KiB.
	EXPECT_EQ(normal()->watermark[WMARK_MIN], 2048u) << "all of it in the only low zone";
	EXPECT_EQ(sysctl_read(kbytes), "8192\n");
	// A later default below the user's value keeps it and says so.
	min_free_kbytes_default();
	// The computed default is about 2 MiB here, well below 8192.
	EXPECT_EQ(min_free_kbytes, 8192);
	EXPECT_TRUE(log.contains("min_free_kbytes is not updated to"));
	EXPECT_TRUE(log.contains("because user defined value 8192 is preferred"));
	// Forgets the written value; otherwise the following recomputation would keep 8192.
	user_min_free_kbytes = -1;
	watermarks_init_boot();

	const struct ctl_table &scale = vm_table("watermark_scale_factor");
	// The accepted range is 1 to 3000, in units of 1/10000 of the zone.
	EXPECT_EQ(sysctl_write(scale, "0"), -EINVAL);
	EXPECT_EQ(sysctl_write(scale, "3001"), -EINVAL);
	EXPECT_EQ(watermark_scale_factor, 10);
	// Planted by hand, to be wiped by the recomputation that the next write sets off.
	normal()->boost = 2048;
	EXPECT_EQ(sysctl_write(scale, "100"), 0);
	EXPECT_EQ(normal()->boost, 0u) << "a recomputation resets the boost";
	unsigned long step = normal()->watermark[WMARK_LOW] - normal()->watermark[WMARK_MIN];
	// With 64960 managed pages this is 100 * 6 + 100 * 4960 / 10000 = 600 + 49 = 649 pages. At a
	// scale of 100 this outweighs the quarter of min that sets the spacing at the default scale.
	// Dividing before multiplying keeps the product small in 32 bits.
	EXPECT_EQ(step, 100 * (zone_managed_pages(normal()) / 10000) + 100 * (zone_managed_pages(normal()) % 10000) / 10000);
	EXPECT_EQ(sysctl_write(scale, "10"), 0);

	const struct ctl_table &fraction = vm_table("percpu_pagelist_high_fraction");
	// Values from 1 to 7 are refused; 0 is allowed and turns the fraction off, so that high
	// follows the low watermark again.
	EXPECT_EQ(sysctl_write(fraction, "5"), -EINVAL);
	EXPECT_EQ(percpu_pagelist_high_fraction, 0);
	EXPECT_EQ(sysctl_write(fraction, "8"), 0);
	EXPECT_EQ(normal()->pageset->high, (int)(zone_managed_pages(normal()) / 8));
	EXPECT_EQ(sysctl_write(fraction, "0"), 0);
	EXPECT_EQ(normal()->pageset->high, (int)low_wmark_pages(normal()));

	const struct ctl_table &ratio = vm_table("lowmem_reserve_ratio");
	EXPECT_EQ(sysctl_read(ratio), "32\t0\n");
	struct zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	// Protection is the size of the higher zone divided by the ratio, 3200 / 32 = 100 pages that
	// Normal holds back from requests which could have used Movable. A ratio of 0 means no
	// protection.
	atomic_long_set(&movable->managed, 3200);
	EXPECT_EQ(sysctl_write(ratio, "32 0"), 0);
	EXPECT_EQ(normal()->protection[ZONE_MOVABLE], 100);
	EXPECT_EQ(sysctl_write(ratio, "0 0"), 0);
	EXPECT_EQ(normal()->protection[ZONE_MOVABLE], 0);
	EXPECT_EQ(sysctl_write(ratio, "-5 7"), 0);
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[0], 0) << "values below 1 become 0";
	EXPECT_EQ(sysctl_lowmem_reserve_ratio[1], 7);
	// Emptied before the last write, so that this write also recomputes the protection with no
	// Movable pages.
	atomic_long_set(&movable->managed, 0);
	EXPECT_EQ(sysctl_write(ratio, "32 0"), 0);
}

/* ---- Migrate-type fallback and the high-order atomic reserve ----------------- */

// Takes every free block of the Normal zone off its lists for the scope of
// a test, so that the test sees only the blocks it frees; puts them back.
// Blocks freed inside come from whole page blocks the test allocated, so
// nothing merges with a block that is set aside.
struct zone_sandbox {
	// An empty list head points at itself and the first and last blocks point back at the heads,
	// so a sandbox must not be copied or moved.
	struct list_head saved[NR_PAGE_ORDERS][MIGRATE_TYPES];
	u32 saved_nr[NR_PAGE_ORDERS];
	unsigned long saved_boost, saved_flags;

	zone_sandbox()
	{
		struct zone *zone = normal();
		// Pages still cached per CPU would otherwise satisfy the test's requests without touching
		// the zone lists.
		pcp_drain_zone_or_all(nullptr);
		unsigned long flags;
		// With interrupts off nothing can see the lists and nr_free disagree while they are being
		// moved.
		local_irq_save(flags);
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			for (int t = 0; t < MIGRATE_TYPES; t++) {
				INIT_LIST_HEAD(&saved[o][t]);
				list_splice_init(&zone->free_lists[o].lists[t], &saved[o][t]);
			}
			// There is one count per order, covering all types. The zone's total of free pages is
			// left alone, so watermark checks inside the sandbox still see the memory that was set
			// aside.
			saved_nr[o] = zone->free_lists[o].nr_free;
			zone->free_lists[o].nr_free = 0;
		}
		local_irq_restore(flags);
		// A fallback can change the boost and the zone flags, so both are put back at the end.
		saved_boost = zone->boost;
		saved_flags = zone->flags;
	}
	~zone_sandbox()
	{
		struct zone *zone = normal();
		// What the test freed has to reach the zone lists before the old blocks join them.
		pcp_drain_zone_or_all(nullptr);
		unsigned long flags;
		local_irq_save(flags);
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			for (int t = 0; t < MIGRATE_TYPES; t++)
				list_splice_tail_init(&saved[o][t], &zone->free_lists[o].lists[t]);
			// Added and not assigned, because blocks freed inside the sandbox may still be on the
			// lists.
			zone->free_lists[o].nr_free += saved_nr[o];
		}
		local_irq_restore(flags);
		zone->boost = saved_boost;
		zone->flags = saved_flags;
	}
	// Free pages of one migrate type in the zone: a block of order 3 counts as 8. Cached per-CPU
	// pages are not included, so callers drain first.
	static unsigned long on_lists(int type)
	{
		unsigned long pages = 0;
		for (int o = 0; o < NR_PAGE_ORDERS; o++) {
			struct list_head *pos;
			list_for_each(pos, &normal()->free_lists[o].lists[type])
				pages += 1UL << o;
		}
		return pages;
	}
};

// Frees a sub-block of an allocated plain page block.
static void free_part(struct page *page, unsigned int order)
{
	// Only the first page of the enclosing block has a reference, so a part cut from it needs its
	// own before it can be freed. The drain then puts small orders on the zone lists at once.
	set_page_count(page, 1);
	__free_pages(page, order);
	pcp_drain_zone_or_all(nullptr);
}

// Gives a whole page block back, whatever parts of it are free already.
static void free_whole_block(struct page *block)
{
	// The loop recognises free pages only in zone blocks. A page still on a per-CPU list would
	// look allocated and be freed a second time.
	pcp_drain_zone_or_all(nullptr);
	for (unsigned long i = 0; i < pageblock_nr_pages; i++) {
		struct page *p = block + i;
		if (is_free_buddy_page(p))
			continue;
		// Removes the PG_lru mark that a test may have set to imitate movable pages.
		p->flags &= ~(1UL << PG_lru);
		set_page_count(p, 1);
		__free_page(p);
	}
	pcp_drain_zone_or_all(nullptr);
}

static struct page *alloc_page_block(int type)
{
	// A block of the largest order is exactly one page block, so setting the type covers the
	// allocation and no other memory. Returns null when no such block is free.
	struct page *block = alloc_pages(GFP_KERNEL, MAX_ORDER);
	if (block)
		pageblock_set_migratetype(block, type);
	return block;
}

TEST_F(page_alloc, unmovable_request_claims_a_whole_movable_block)
{
	struct page *block = alloc_page_block(MIGRATE_MOVABLE);
	ASSERT_NE(block, nullptr);
	{
		zone_sandbox box;
		__free_pages(block, MAX_ORDER);
		// The unmovable lists are empty in the sandbox, so the request has to fall back to the
		// movable block.
		struct page *page = alloc_page(GFP_KERNEL);
		EXPECT_EQ(page, block) << "split from the only free block";
		EXPECT_EQ(pageblock_migratetype(block, page_to_pfn(block)), MIGRATE_UNMOVABLE);
		__free_page(page);
		pcp_drain_zone_or_all(nullptr);
		// The pieces left from the split went to the unmovable lists as well, so after the free
		// the whole block is found there.
		EXPECT_EQ(zone_sandbox::on_lists(MIGRATE_UNMOVABLE), 2048u);
		// Taken back while the sandbox is active, so that its lists are empty when the saved
		// blocks return.
		ASSERT_EQ(alloc_pages(GFP_KERNEL, MAX_ORDER), block);
	}
	__free_pages(block, MAX_ORDER);
}

TEST_F(page_alloc, movable_request_takes_a_small_reclaimable_block_alone)
{
	struct page *block = alloc_page_block(MIGRATE_RECLAIMABLE);
	ASSERT_NE(block, nullptr);
	{
		zone_sandbox box;
		// Eight free pages; the other 2040 of the block stay allocated.
		free_part(block, 3);
		ASSERT_EQ(zone_sandbox::on_lists(MIGRATE_RECLAIMABLE), 8u);
		struct page *page = alloc_page(GFP_KERNEL | __GFP_MOVABLE);
		EXPECT_EQ(page, block);
		EXPECT_EQ(pageblock_migratetype(block, page_to_pfn(block)), MIGRATE_RECLAIMABLE)
			<< "below order 5 a movable request does not claim the block";
		__free_page(page);
		free_whole_block(block);
	}
	// The leftover pages merged all the way up, so none of the block was lost.
	ASSERT_TRUE(PageBuddy(block) && block->private_ == MAX_ORDER);
}

TEST_F(page_alloc, unmovable_request_claims_a_block_that_is_mostly_free_or_alike)
{
	struct page *block = alloc_page_block(MIGRATE_MOVABLE);
	ASSERT_NE(block, nullptr);
	// 200 pages on LRU lists (movable) and 300 free pages.
	for (int i = 1024; i < 1224; i++)
		page_flag_set(block + i, PG_lru);
	{
		zone_sandbox box;
		// The four parts make 256 + 32 + 8 + 4 = 300 pages. None of them has a free buddy of its
		// own size, so they stay separate blocks.
		free_part(block + 256, 8);
		free_part(block + 512, 5);
		free_part(block + 544, 3);
		free_part(block + 552, 2);
		ASSERT_EQ(zone_sandbox::on_lists(MIGRATE_MOVABLE), 300u);
		struct page *page = alloc_page(GFP_KERNEL);
		ASSERT_NE(page, nullptr);
		// Alike pages: 2048 - (300 + 200) = 1548, and 300 + 1548 >= 1024.
		EXPECT_EQ(pageblock_migratetype(block, page_to_pfn(block)), MIGRATE_UNMOVABLE);
		EXPECT_EQ(zone_sandbox::on_lists(MIGRATE_MOVABLE), 0u) << "all free pages moved over";
		__free_page(page);
		free_whole_block(block);
	}
}

TEST_F(page_alloc, fallback_boosts_the_watermarks_of_zones_large_enough)
{
	struct zone *zone = normal();
	// The limit is four page blocks, 4 * 2048 = 8192 pages; the loop tries one page below it and
	// the limit itself.
	for (unsigned long managed : {8191UL, 8192UL}) {
		struct page *block = alloc_page_block(MIGRATE_MOVABLE);
		ASSERT_NE(block, nullptr);
		long saved = atomic_long_read(&zone->managed);
		{
			zone_sandbox box;
			zone->boost = 0;
			atomic_long_set(&zone->managed, (long)managed);
			free_part(block + 256, 8);
			struct page *page = alloc_page(GFP_KERNEL);
			ASSERT_NE(page, nullptr);
			// The boost is one page block, 2048 pages.
			EXPECT_EQ(zone->boost, managed < 8192 ? 0u : 2048u) << managed;
			// The true count comes back before the pages are freed and the sandbox closes.
			atomic_long_set(&zone->managed, saved);
			__free_page(page);
			free_whole_block(block);
		}
	}
}

TEST_F(page_alloc, high_order_atomic_reserve_is_limited_and_released)
{
	struct zone *zone = normal();
	long saved = atomic_long_read(&zone->managed);
	ASSERT_EQ(zone->reserved_highatomic, 0u);
	struct page *blocks[6];
	for (auto &b : blocks) {
		b = alloc_page_block(MIGRATE_UNMOVABLE);
		ASSERT_NE(b, nullptr);
	}
	// Limit 6400 + 2048 = 8448: reserving goes on while below it.
	atomic_long_set(&zone->managed, 640000);
	// The reserve is compared before a block is added: 8192 is still below 8448, so the fifth
	// block is taken and the total overshoots to 10240. The sixth finds 10240 and is refused.
	for (auto *b : blocks)
		highatomic_reserve_block(b, zone);
	EXPECT_EQ(zone->reserved_highatomic, 10240u);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(pageblock_migratetype(blocks[i], page_to_pfn(blocks[i])), MIGRATE_HIGHATOMIC) << i;
	EXPECT_EQ(pageblock_migratetype(blocks[5], page_to_pfn(blocks[5])), MIGRATE_UNMOVABLE);
	atomic_long_set(&zone->managed, saved);

	// A reserved block that is free goes back to the requested type.
	__free_pages(blocks[0], MAX_ORDER);
	// A request built by hand with the fields needed here: the zones to search, the type the block
	// should get and the highest zone.
	struct alloc_request ac = {};
	ac.zonelist = &contig_page_data.fallback_list;
	ac.migratetype = MIGRATE_MOVABLE;
	ac.highest_zone = ZONE_NORMAL;
	EXPECT_TRUE(highatomic_release_block(&ac, true));
	EXPECT_EQ(pageblock_migratetype(blocks[0], page_to_pfn(blocks[0])), MIGRATE_MOVABLE);
	EXPECT_EQ(zone->reserved_highatomic, 8192u);
	// The types are overwritten directly, which does not lower the reserve counter; the 8192 pages
	// still counted are cleared by hand after the loop.
	for (int i = 1; i < 6; i++) {
		pageblock_set_migratetype(blocks[i], MIGRATE_MOVABLE);
		__free_pages(blocks[i], MAX_ORDER);
	}
	zone->reserved_highatomic = 0;
}

TEST_F(page_alloc, fallback_type_search)
{
	// A separate set of lists, so that the search can be tried without touching the zone.
	struct order_free_lists area = {};
	for (auto &l : area.lists)
		INIT_LIST_HEAD(&l);
	// A bare link stands in for a free block, as the search looks at whether a list is empty and
	// not at the pages.
	struct list_head entry;
	bool can_steal;
	EXPECT_EQ(fallback_find_type(&area, 3, MIGRATE_MOVABLE, false, &can_steal), -1) << "nothing free";
	// A count of zero ends the search before any list is looked at, so it has to match the entry
	// added next.
	area.nr_free = 1;
	list_add(&entry, &area.lists[MIGRATE_UNMOVABLE]);
	EXPECT_EQ(fallback_find_type(&area, 3, MIGRATE_MOVABLE, false, &can_steal), MIGRATE_UNMOVABLE);
	EXPECT_FALSE(can_steal);
	// The same block as before, but a caller that accepts only claimable blocks gets nothing:
	// order 3 is too small for a movable request to claim.
	EXPECT_EQ(fallback_find_type(&area, 3, MIGRATE_MOVABLE, true, &can_steal), -1) << "only stealable";
	EXPECT_EQ(fallback_find_type(&area, 5, MIGRATE_MOVABLE, true, &can_steal), MIGRATE_UNMOVABLE);
	EXPECT_TRUE(can_steal);
	// Reclaimable requests may claim a block at any order, unlike movable ones.
	EXPECT_EQ(fallback_find_type(&area, 0, MIGRATE_RECLAIMABLE, true, &can_steal), MIGRATE_UNMOVABLE);
	list_del(&entry);
	list_add(&entry, &area.lists[MIGRATE_HIGHATOMIC]);
	EXPECT_EQ(fallback_find_type(&area, 11, MIGRATE_UNMOVABLE, false, &can_steal), -1)
		<< "the atomic reserve is never a fallback";
}

/* ---- Later start-up steps ---------------------------------------------------- */

TEST_F(page_alloc, late_steps_and_init_memory)
{
	mm_late_setup();
	EXPECT_EQ(normal()->contiguous, 1);

	// Reserved pages released late count as managed memory.
	unsigned long total = totalram_pages();
	long managed = atomic_long_read(&normal()->managed);
	// The 100 bytes beyond the second page do not release the third, which stays reserved until
	// the next call.
	memblock_free_late(0, 2 * PAGE_SIZE + 100);
	EXPECT_EQ(totalram_pages(), total + 2) << "whole pages only";
	EXPECT_FALSE(PageReserved(pfn_to_page(1)));
	EXPECT_TRUE(PageReserved(pfn_to_page(2)));
	KlogCapture log;
	// Frees frame 2, the last of the three frames reserved by the suite set-up.
	EXPECT_EQ(free_reserved_pages_range(__va(2 * PAGE_SIZE), __va(3 * PAGE_SIZE), 0xcc, "unused boot"), 1u);
	EXPECT_TRUE(log.contains("Freeing unused boot memory: 4K"));
	EXPECT_EQ(totalram_pages(), total + 3);
	EXPECT_EQ(atomic_long_read(&normal()->managed), managed + 3);
	EXPECT_FALSE(PageReserved(pfn_to_page(2)));

	// A hash table sized from memory: 8-byte buckets, one per 16 KiB.
	unsigned int shift = 0, mask = 0;
	void *table = alloc_system_hash_table("Test", 8, 0, 14, 0, &shift, &mask, 0, 0);
	ASSERT_NE(table, nullptr);
	// 2^14 = 16384 buckets of 8 bytes take 131072 bytes, or 32 pages, which is order 5.
	EXPECT_EQ(shift, 14u);
	EXPECT_EQ(mask, 16383u);
	EXPECT_TRUE(log.contains("Test hash table entries: 16384 (order: 5, 131072 bytes, linear)"));
	free_pages_exact(table, 131072);
	// Here the entry count is given, and both limits of 256 agree with it: 256 * 16 bytes fill one
	// page. The mask pointer may be null when the caller does not want it.
	table = alloc_system_hash_table("Futex", 16, 256, 0, HASH_ZERO, &shift, nullptr, 256, 256);
	EXPECT_EQ(shift, 8u);
	EXPECT_EQ(((unsigned char *)table)[100], 0);
	free_pages_exact(table, 4096);
}

TEST_F(page_alloc, exact_allocations_keep_only_the_pages_they_cover)
{
	ktest_expect_warning("mm/page_alloc.cpp:");
	unsigned long free = settled_free();
	// 20380 bytes need five pages. The nearest block is order 3, eight pages, so three are left
	// over.
	char *addr = (char *)alloc_pages_exact(5 * PAGE_SIZE - 100, GFP_KERNEL);
	ASSERT_NE(addr, nullptr);
	struct page *page = virt_to_page(addr);
	EXPECT_EQ(page_to_pfn(page) % 8, 0u) << "from an order-3 block";
	EXPECT_EQ(settled_free(), free - 5) << "pages 5-7 went back at once";
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(page_ref_count(page + i), 1) << i;
	EXPECT_TRUE(PageBuddy(page + 5) && page[5].private_ == 0) << "its buddy is taken";
	EXPECT_TRUE(PageBuddy(page + 6) && page[6].private_ == 1) << "6 and 7 merged";
	EXPECT_FALSE(PageHead(page));

	// Each page is its own: free the middle one, then the rest in two runs.
	free_pages_exact(addr + 2 * PAGE_SIZE, PAGE_SIZE);
	EXPECT_EQ(settled_free(), free - 4);
	free_pages_exact(addr, 2 * PAGE_SIZE);
	// A size one byte short of two pages is rounded up to two, the same rounding as at allocation.
	free_pages_exact(addr + 3 * PAGE_SIZE, 2 * PAGE_SIZE - 1);
	EXPECT_EQ(settled_free(), free);
	free_pages_exact(nullptr, PAGE_SIZE);

	// A compound request is warned about once and served as plain pages.
	unsigned int warnings = ktest_warning_count();
	// Two rounds, so that the second shows the warning is not repeated.
	for (int i = 0; i < 2; i++) {
		addr = (char *)alloc_pages_exact_node(NUMA_NO_NODE, 3 * PAGE_SIZE, GFP_KERNEL | __GFP_COMP);
		ASSERT_NE(addr, nullptr);
		EXPECT_FALSE(PageHead(virt_to_page(addr)));
		EXPECT_EQ(page_ref_count(virt_to_page(addr) + 2), 1);
		free_pages_exact(addr, 3 * PAGE_SIZE);
	}
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(settled_free(), free);

	// Another node is asked for only as this node.
	KlogCapture log;
	// Node 1 does not exist here. The request is served all the same, and the mismatch goes to the
	// log.
	addr = (char *)alloc_pages_exact_node(1, PAGE_SIZE, GFP_KERNEL | __GFP_THISNODE | __GFP_NOWARN);
	ASSERT_NE(addr, nullptr);
	EXPECT_TRUE(log.contains("GFP_KERNEL|__GFP_NOWARN|__GFP_THISNODE allocation from offline node 1")) << log.joined();
	free_pages_exact(addr, PAGE_SIZE);

	// split_page: a plain block becomes single pages, each freed alone.
	page = alloc_pages(GFP_KERNEL, 2);
	ASSERT_NE(page, nullptr);
	split_page(page, 2);
	// Freed from the last page to the first, which shows that the pages no longer depend on their
	// first one.
	for (int i = 3; i >= 0; i--)
		__free_page(page + i);
	EXPECT_EQ(settled_free(), free);
}

TEST_F(page_alloc, bulk_allocation_fills_what_is_missing)
{
	unsigned long free = settled_free();
	// Known pages that mark array entries as taken; they must come out of the bulk calls
	// untouched.
	struct page *mine[3];
	for (auto &p : mine)
		p = alloc_page(GFP_KERNEL);

	// set lists the entries filled beforehand, and filled is the expected result. That result
	// counts entries already set too, so a full array returns 16 without an allocation.
	struct shape {
		const char *what;
		std::vector<int> set;
		unsigned long filled;
	};
	const shape shapes[] = {
		{"the first four set", {0, 1, 2, 3}, 16},
		{"a hole in the middle", {0, 8}, 16},
		{"one missing: one ordinary allocation", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15}, 16},
		{"all set", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, 16},
	};
	for (const shape &s : shapes) {
		SCOPED_TRACE(s.what);
		struct page *array[16] = {};
		int marker = 0;
		for (int i : s.set)
			array[i] = mine[marker++ % 3];
		// The event counter must rise by the number of new pages, so neither the batch nor the
		// single path may count a page twice or miss one.
		unsigned long events = vm_event_states.event[PGALLOC_NORMAL];
		EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 16, nullptr, array), s.filled);
		// Restarted so that the check walks through the same sequence of marker pages as the
		// filling loop.
		marker = 0;
		for (int i : s.set)
			EXPECT_EQ(array[i], mine[marker++ % 3]) << "entry " << i << " left alone";
		std::set<struct page *> fresh;
		for (int i = 0; i < 16; i++)
			if (std::find(s.set.begin(), s.set.end(), i) == s.set.end()) {
				ASSERT_NE(array[i], nullptr) << i;
				EXPECT_EQ(page_ref_count(array[i]), 1);
				EXPECT_EQ(array[i]->lru.next, nullptr) << "no reserve mark";
				fresh.insert(array[i]);
			}
		EXPECT_EQ(fresh.size(), 16 - s.set.size()) << "distinct pages";
		EXPECT_EQ(vm_event_states.event[PGALLOC_NORMAL] - events, fresh.size());
		for (struct page *p : fresh)
			__free_page(p);
	}

	// Onto a list, at its head, zeroed on request.
	LIST_HEAD(list);
	// An entry already on the list: it is not part of the returned count, and its place at the end
	// shows where new pages go.
	struct page *first = alloc_page(GFP_KERNEL);
	list_add(&first->lru, &list);
	memset(page_address(first), 0x5a, PAGE_SIZE);
	EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL | __GFP_ZERO, 0, nullptr, 8, &list, nullptr), 8u);
	unsigned int n = 0;
	struct page *p, *next;
	list_for_each_entry(p, &list, lru) {
		if (p != first)
			EXPECT_EQ(((unsigned char *)page_address(p))[100], 0);
		n++;
	}
	EXPECT_EQ(n, 9u);
	EXPECT_EQ(list_last_entry(&list, struct page, lru), first) << "new pages go to the head";
	// The safe form is needed because the page, and its link, is given away inside the loop.
	list_for_each_entry_safe(p, next, &list, lru) {
		list_del(&p->lru);
		__free_page(p);
	}

	// A failing single allocation fills nothing; a failing batch reports its count.
	{
		// While this object lives, allocations fail. With one of two entries set a single page is
		// missing; with 16 entries fifteen are, which takes the batch path. Both return the one
		// entry that was there.
		auto f = ScopedAllocFailure::all();
		struct page *array[16] = {mine[0]};
		EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 2, nullptr, array), 1u);
		EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 16, nullptr, array), 1u);
		EXPECT_EQ(array[1], nullptr);
	}
	EXPECT_EQ(__alloc_pages_bulk(GFP_KERNEL, 0, nullptr, 0, &list, nullptr), 0u);
	for (auto *m : mine)
		__free_page(m);
	EXPECT_EQ(settled_free(), free);
}

TEST_F(page_alloc, fragments_are_cut_downwards_from_32k_blocks)
{
	unsigned long free = settled_free();
	// A zeroed cache has no block, so the first request makes it fetch one.
	struct frag_cache nc = {};
	char *a = (char *)page_frag_alloc(&nc, 100, GFP_KERNEL);
	ASSERT_NE(a, nullptr);
	struct page *block = virt_to_page(nc.va);
	EXPECT_EQ(nc.size, 32768u);
	EXPECT_TRUE(PageHead(block)) << "one compound block";
	EXPECT_EQ(compound_order(block), 3u);
	EXPECT_EQ(a, (char *)nc.va + 32768 - 100) << "from the top";
	// The cache takes 32769 references up front and hands them out by lowering bias, which avoids
	// touching the page count for each fragment. After the first fragment bias is 32768.
	EXPECT_EQ(page_ref_count(block), 32769) << "settled once per refill";
	EXPECT_EQ(nc.bias, 32768u);

	char *b = (char *)page_frag_alloc_align(&nc, 100, GFP_KERNEL, ~63u);
	// 32768 - 200 = 32568, rounded down to a multiple of 64 gives 32512.
	EXPECT_EQ(b, (char *)nc.va + ((32768 - 200) & ~63)) << "rounded down to 64 bytes";
	// Too large for the rest of the block: a fresh block, and too large for that too.
	EXPECT_EQ(page_frag_alloc(&nc, 40000, GFP_KERNEL), nullptr);
	struct page *second = virt_to_page(nc.va);
	EXPECT_NE(second, block);
	// Giving up a block returns the references not handed out: 32769 - 32767 = 2, one for each
	// live fragment.
	EXPECT_EQ(page_ref_count(block), 2) << "a and b keep the first block";
	page_frag_free(a);
	page_frag_free(b);
	// The eight pages still missing are the second block, which the cache holds.
	EXPECT_EQ(settled_free(), free - 8) << "the first block went back with its last fragment";

	// Once its fragments are back, a used-up block starts over.
	char *c = (char *)page_frag_alloc(&nc, 16384, GFP_KERNEL);
	// Two fragments of 16384 bytes use the block up exactly, the second one at offset 0.
	char *d = (char *)page_frag_alloc(&nc, 16384, GFP_KERNEL);
	EXPECT_EQ(c, (char *)nc.va + 16384) << "the 40000-byte request kept the block whole";
	EXPECT_EQ(d, (char *)nc.va);
	page_frag_free(c);
	page_frag_free(d);
	// Nothing is left to cut from. With c and d returned, taking back the cache's own references
	// brings the count to zero, so the same block is filled up again and no new one is allocated.
	char *e = (char *)page_frag_alloc(&nc, 20000, GFP_KERNEL);
	EXPECT_EQ(compound_head(virt_to_page(e)), second);
	EXPECT_EQ(e, (char *)nc.va + 32768 - 20000);
	EXPECT_EQ(page_ref_count(second), 32769);
	page_frag_free(e);
	// After e is freed the count equals bias, 32768, so dropping that many references frees the
	// block.
	__page_frag_cache_drain(second, nc.bias);
	EXPECT_EQ(settled_free(), free);

	// Without a free 32 KiB block, a single page serves.
	struct frag_cache small = {};
	{
		// Only the first attempt fails, the one for the 32 KiB block; the fallback to one page
		// then succeeds.
		auto f = ScopedAllocFailure::nth(1);
		EXPECT_NE(page_frag_alloc(&small, 64, GFP_KERNEL), nullptr);
	}
	EXPECT_EQ(small.size, 4096u);
	EXPECT_FALSE(PageHead(virt_to_page(small.va)));
	// 4096 - 64 = 4032 is where the 64-byte fragment was cut, so this frees it without having kept
	// its address.
	page_frag_free((char *)small.va + 4032);
	__page_frag_cache_drain(virt_to_page(small.va), small.bias);
	EXPECT_EQ(settled_free(), free);
}
