// Test image: the zones' watermarks and reserves once start-up has set
// them. Each populated zone prints its managed pages, min, low and high
// marks, protections and reserve, and the test recomputes them from the
// zone sizes: min_free_kbytes is the square root of 16 times the low zone's
// kilobytes, the min marks share it by size (a Movable zone keeps 1/1024 of
// its pages, 32 to 128), the marks are a quarter of the share apart (or
// 0.1% of the zone when that is more), the Normal zone is protected by 1/32
// of the Movable zone, and a zone's reserve is its high mark plus its
// largest protection.
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <zelvo/math.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/printk.h>

extern int min_free_kbytes;
extern unsigned long totalreserve_pages;

static int watermarks_report(void)
{
	struct zone *normal = &contig_page_data.zones[ZONE_NORMAL];
	struct zone *movable = &contig_page_data.zones[ZONE_MOVABLE];
	unsigned long low_zone = zone_managed_pages(normal);
	unsigned long want_kbytes = clamp(int_sqrt(low_zone * 4 * 16), 128UL, 262144UL);
	unsigned long pages_min = want_kbytes / 4, total = 0;
	bool ok = (unsigned long)min_free_kbytes == want_kbytes;
	struct zone *zone;

	for_each_populated_zone(zone) {
		unsigned long managed = zone_managed_pages(zone);
		bool is_movable = zone == movable;
		unsigned long share = (unsigned long)((u64)pages_min * managed / low_zone);
		unsigned long mark = is_movable ? clamp(managed / 1024, 32UL, 128UL) : share;
		unsigned long step = max(share / 4, managed * 10 / 10000);
		long protect = is_movable ? 0 : (long)(zone_managed_pages(movable) / 32);
		unsigned long reserve = min((unsigned long)protect + mark + 2 * step, managed);

		pr_info("test watermarks: %s: %lu managed pages, min %lu, low %lu, high %lu, protection %ld %ld, "
			"reserve %lu\n",
			zone->name, managed, zone->watermark[WMARK_MIN], zone->watermark[WMARK_LOW],
			zone->watermark[WMARK_HIGH], zone->protection[ZONE_NORMAL], zone->protection[ZONE_MOVABLE],
			min(max(zone->protection[ZONE_NORMAL], zone->protection[ZONE_MOVABLE]) + high_wmark_pages(zone),
			    managed));
		ok = ok && zone->watermark[WMARK_MIN] == mark && zone->watermark[WMARK_LOW] == mark + step &&
		     zone->watermark[WMARK_HIGH] == mark + 2 * step && zone->boost == 0 &&
		     zone->protection[ZONE_MOVABLE] == protect && zone->protection[ZONE_NORMAL] == 0;
		total += reserve;
	}
	pr_info("test watermarks: min_free_kbytes %d, reserve total %lu\n", min_free_kbytes, totalreserve_pages);
	ok = ok && totalreserve_pages == total && contig_page_data.reserve_total == total;
	pr_info("test watermarks: %s\n", ok ? "PASSED" : "FAILED");
	return 0;
}
late_initcall(watermarks_report);
