// Zone set-up over a 256 MiB arena booted with "movablecore=100M": the
// Movable zone, the zone list, the switches behind it and the zone sizes.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/string.h>
#include <zelvo/sched.h>

// Keeps the boot messages beyond SetUpTestSuite(), because the KlogCapture that collected them
// ends with that function.
static std::vector<std::string> boot_log;
static struct zone *zone_of(int i) { return &contig_page_data.zones[i]; }

class mm_init : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		// The zones are laid out once per process, so a second set-up must not boot again.
		if (ktest_booted())
			return;
		// The switch and the RAM size have to be in place before ktest_boot(), which lays out the
		// zones from them. The handler takes a plain char *, hence the array instead of a literal.
		char value[] = "100M";
		ASSERT_EQ(early_movablecore(value), 0);
		ktest_set_ram_size(256UL << 20);
		KlogCapture log;
		ktest_boot();
		boot_log = log.texts();
		pageset_init_boot();
		watermarks_init_boot();
	}
	// Gives the handler a writable copy of the value. The copy ends with the call, and a value
	// over 31 characters would be cut.
	static int set(int (*handler)(char *), const char *value)
	{
		char buf[32];
		strscpy(buf, value, sizeof(buf));
		return handler(buf);
	}
};

TEST_F(mm_init, movablecore_makes_a_movable_zone_of_whole_page_blocks)
{
	// 100 MiB is 25600 pages, rounded up to 13 page blocks.
	EXPECT_EQ(zone_of(ZONE_MOVABLE)->present, 26624u);
	// The zone takes the top of memory: 65536 pages of RAM less 26624 gives 38912, which is
	// 0x9800, and Normal spans all pages below.
	EXPECT_EQ(zone_of(ZONE_MOVABLE)->start_pfn, 0x9800u);
	EXPECT_EQ(zone_of(ZONE_NORMAL)->spanned, 0x9800u);
	bool listed = false;
	// The address line must directly follow the heading. 0x9800 shifted by 12 bits gives the
	// 0x9800000 expected there, and writing i + 1 on the left keeps an empty log from wrapping the
	// bound.
	for (size_t i = 0; i + 1 < boot_log.size(); i++)
		listed |= boot_log[i] == "Movable zone start for each node" &&
			  boot_log[i + 1] == "  Node 0: 0x0000000009800000";
	EXPECT_TRUE(listed) << testing::PrintToString(boot_log);
	// Managed pages of both zones together, as with one zone.
	bool total = false;
	for (auto &t : boot_log)
		total |= t == "Built 1 zonelists, mobility grouping on.  Total pages: 64960";
	EXPECT_TRUE(total);

	// The zone list runs from the highest zone down.
	struct zone_ref *refs = contig_page_data.fallback_list.refs;
	EXPECT_EQ(refs[0].zone, zone_of(ZONE_MOVABLE));
	EXPECT_EQ(refs[0].zone_idx, ZONE_MOVABLE);
	EXPECT_EQ(refs[1].zone, zone_of(ZONE_NORMAL));
	EXPECT_EQ(refs[2].zone, nullptr);
	// With Normal as the highest zone allowed, the search has to step over the Movable entry at
	// the front of the list.
	EXPECT_EQ(zonelist_next_usable_zone(refs, ZONE_NORMAL, nullptr), &refs[1]);
}

TEST_F(mm_init, only_highmem_movable_requests_use_the_movable_zone)
{
	// __GFP_MOVABLE without the highmem flag is not enough to reach the Movable zone;
	// GFP_HIGHUSER_MOVABLE below carries both.
	for (int i = 0; i < 32; i++) {
		struct page *page = alloc_page(GFP_KERNEL | __GFP_MOVABLE);
		ASSERT_NE(page, nullptr);
		EXPECT_LT(page_to_pfn(page), 0x9800u);
		EXPECT_EQ(page_zone(page), zone_of(ZONE_NORMAL));
		__free_page(page);
	}
	struct page *page = alloc_page(GFP_HIGHUSER_MOVABLE);
	ASSERT_NE(page, nullptr);
	EXPECT_GE(page_to_pfn(page), 0x9800u);
	EXPECT_EQ(page_zonenum(page), (unsigned)ZONE_MOVABLE) << "the zone comes from the flags word";
	__free_page(page);

	// A task pinning pages for long must not get them from the Movable zone.
	current->flags |= TASKF_ALLOC_PINNABLE;
	page = alloc_page(GFP_HIGHUSER_MOVABLE);
	// Cleared before the assertion, which would leave the function on failure and keep the flag
	// set on the current task.
	current->flags &= ~TASKF_ALLOC_PINNABLE;
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page_zone(page), zone_of(ZONE_NORMAL));
	__free_page(page);
}

TEST_F(mm_init, watermarks_and_protection_of_two_zones)
{
	struct zone *movable = zone_of(ZONE_MOVABLE), *normal = zone_of(ZONE_NORMAL);
	EXPECT_EQ(movable->watermark[WMARK_MIN], 32u) << "26390 / 1024 is below the floor";
	// A 32nd of the 26390 managed Movable pages, so 824 pages.
	EXPECT_EQ(normal->protection[ZONE_MOVABLE], (long)(zone_managed_pages(movable) / 32));
	EXPECT_EQ(normal->protection[ZONE_NORMAL], 0);
	// The Normal zone keeps its protection back from requests that could use Movable.
	unsigned long mark = low_wmark_pages(normal);
	// Exactly mark plus protection. A Normal request has no protection to clear and passes, while
	// one that could use Movable is refused even at equality.
	long free = (long)mark + normal->protection[ZONE_MOVABLE];
	EXPECT_TRUE(zone_watermark_met_free(normal, 0, mark, ZONE_NORMAL, 0, free));
	EXPECT_FALSE(zone_watermark_met_free(normal, 0, mark, ZONE_MOVABLE, 0, free));
	// Every zone counts towards the reserve.
	unsigned long reserve = min((unsigned long)normal->protection[ZONE_MOVABLE] + high_wmark_pages(normal),
				    zone_managed_pages(normal)) +
				high_wmark_pages(movable);
	EXPECT_EQ(totalreserve_pages, reserve);

	int populated = 0;
	struct zone *zone;
	for_each_populated_zone(zone)
		populated++;
	EXPECT_EQ(populated, 2);
	// RAM ends at page 65536, so the 4464 pages beyond it are absent, while pages 100 to 199 lie
	// wholly inside.
	EXPECT_EQ(range_absent_pages(0, 70000), 70000u - 65536u);
	EXPECT_EQ(range_absent_pages(100, 200), 0u);
}

TEST_F(mm_init, core_switches_move_the_zone_start)
{
	// The start is worked out afresh from the switches on each call. They keep their values
	// between steps, so the order of the steps matters.
	EXPECT_EQ(movable_zone_start_find(), 0x9800u);
	EXPECT_EQ(set(early_movablecore, "10%"), 0);
	EXPECT_EQ(movable_zone_start_find(), 57344u) << "6553 pages round up to four blocks";
	// 64M is 16384 pages, but the 10% request already leaves 57344 pages to the kernel.
	EXPECT_EQ(set(early_kernelcore, "64M"), 0);
	EXPECT_EQ(movable_zone_start_find(), 57344u) << "the larger kernel share wins";
	EXPECT_EQ(set(early_movablecore, "0"), 0);
	// 51200 pages are exactly 25 blocks of 2048, so nothing is rounded here. The 51456 pages of
	// 201M below need a 26th block.
	EXPECT_EQ(set(early_kernelcore, "200M"), 0);
	EXPECT_EQ(movable_zone_start_find(), 51200u) << "kernelcore alone";
	EXPECT_EQ(set(early_kernelcore, "201M"), 0);
	EXPECT_EQ(movable_zone_start_find(), 53248u) << "rounded up to a page block";
	{
		KlogCapture log;
		EXPECT_EQ(set(early_kernelcore, "150%"), 0);
		EXPECT_TRUE(log.contains("WARNING")) << "kept, with a warning";
		EXPECT_EQ(movable_zone_start_find(), 0u) << "more than all memory: no Movable zone";
	}
	// Back to the values used at boot, so that later tests find the switches as they were.
	EXPECT_EQ(set(early_kernelcore, "0"), 0);
	EXPECT_EQ(set(early_movablecore, "100M"), 0);
	EXPECT_EQ(movable_zone_start_find(), 0x9800u);
	EXPECT_EQ(early_movablecore(nullptr), -EINVAL);
	EXPECT_EQ(early_kernelcore(nullptr), -EINVAL);
	EXPECT_EQ(early_init_on_alloc(nullptr), -EINVAL);
	EXPECT_EQ(set(early_init_on_free, "maybe"), -EINVAL);
	EXPECT_EQ(set(early_init_on_alloc, "off"), 0);
}

// Last: nothing turns the mirror request off again.
TEST_F(mm_init, kernelcore_mirror_finds_no_mirrored_memory)
{
	KlogCapture log;
	EXPECT_EQ(set(early_kernelcore, "mirror"), 0);
	// movablecore is still 100M at this point, yet the mirror request decides alone and leaves no
	// Movable zone.
	EXPECT_EQ(movable_zone_start_find(), 0u);
	EXPECT_TRUE(log.contains("The system has no mirror memory, ignore kernelcore=mirror."));
}
