// Start-up of the memory core: the zones sized from boot memory (with the
// Movable zone carved out by "kernelcore" or "movablecore"), the descriptor
// array, the node and zone records, the zone list, the auto-initialisation
// switches, the release of free boot memory to the buddy allocator, init
// memory freed late, and the allocator of large system hash tables.
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/memblock.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <zelvo/printk.h>
#include <zelvo/panic.h>
#include <zelvo/list.h>
#include <zelvo/string.h>
#include <zelvo/kernel.h>
#include <arch/pgtable.h>
#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/cmdline.h>
#include <zelvo/kstrtox.h>
#include <zelvo/parse_integer.h>
#include <zelvo/jump_label.h>
#include <zelvo/sections.h>
#include <zelvo/irqflags.h>
#include <zelvo/bitops.h>
#include <zelvo/sysctl.h>

#include <zelvo/lru_gen.h>
#include "internal.h"
#include <zelvo/init.h>

// Offset so that a frame number indexes it directly: the node's first descriptor is at
// mem_map[start_pfn], even when the node does not start at frame 0.
struct page *mem_map;
// The end of the node's last memory range, exclusive.
unsigned long max_mapnr;
void *high_memory;
// 24 bits until the platform's memory set-up says how far its DMA zone reaches.
unsigned int dma_zone_bits = 24;
// The end of directly mapped memory (a frame number, exclusive).
static unsigned long lowmem_end_pfn;

// What "kernelcore" and "movablecore" asked for.
static unsigned long required_kernelcore;
// Percentages are kept until movable_zone_start_find knows the total, and then take the place of
// the page counts.
static unsigned long required_kernelcore_percent;
static unsigned long required_movablecore;
static unsigned long required_movablecore_percent;
// Set by "kernelcore=mirror", which in the end leaves no Movable zone.
static bool mirrored_kernelcore;

// The first frame of the Movable zone (0: none), the bounds of the Normal
// zone, and the zone the Movable zone is taken from.
static unsigned long zone_movable_pfn;
// Frame numbers; the lower bound is inclusive and the upper one exclusive.
static unsigned long normal_lowest_pfn;
static unsigned long normal_highest_pfn;
int movable_zone = -1;

// Pages taken off the Normal zone's managed estimate. It has to be set before
// mm_init_zones_and_nodes reads it.
static unsigned long dma_reserve;
// Managed pages at set-up, for the hash-table sizing.
unsigned long nr_kernel_pages;
// The total from which the default 1/16 ceiling for hash tables is computed.
unsigned long nr_all_pages;
// The last frame, inclusive, that init_zone_descriptors has covered.
static unsigned long highest_initialised_pfn;

// Requests from the command line, kept as plain flags until mm_core_init_boot turns them into
// static keys.
static bool init_on_alloc_request;
static bool init_on_free_request;

static struct per_cpu_nodestat boot_nodestats;

/* ---- Boot switches ----------------------------------------------------------- */

// A size with an optional K/M/G/T/P/E suffix (stored as pages), or a number
// followed by "%" (a percentage of memory).
static int parse_core_switch(char *p, unsigned long *pages, unsigned long *percent)
{
	// No value was given after the switch.
	if (!p)
		return -EINVAL;
	char *end;
	// A first scan just to find what follows the digits: "50%" stops at the percent sign and gives
	// 50. For "512M" it stops at the M, and memparse reads the text again from the start.
	unsigned long long value = simple_strtoull(p, &end, 0);
	if (*end == '%') {
		// Kept as given: more than all of memory leaves no Movable zone.
		WARN_ON(value > 100);
		*percent = (unsigned long)value;
		return 0;
	}
	// With 4096-byte pages "512M" gives 536870912 >> 12 = 131072 pages. Clearing the percentage
	// lets a later size replace an earlier percentage.
	value = memparse(p, &p);
	WARN_ON((value >> PAGE_SHIFT) > 0xffffffffULL);
	*pages = (unsigned long)(value >> PAGE_SHIFT);
	*percent = 0;
	return 0;
}

// Takes the word "mirror" besides the sizes and percentages that parse_core_switch understands.
int early_kernelcore(char *p)
{
	if (p && !strcmp(p, "mirror")) {
		mirrored_kernelcore = true;
		return 0;
	}
	return parse_core_switch(p, &required_kernelcore, &required_kernelcore_percent);
}

int early_movablecore(char *p) { return parse_core_switch(p, &required_movablecore, &required_movablecore_percent); }

int early_init_on_alloc(char *p) { return p ? kstrtobool(p, &init_on_alloc_request) : -EINVAL; }

int early_init_on_free(char *p) { return p ? kstrtobool(p, &init_on_free_request) : -EINVAL; }

/* ---- Memory ranges ----------------------------------------------------------- */

static unsigned long memory_pages_total(void)
{
	unsigned long total = 0, start, end;
	int i;
	for_each_mem_pfn_range(i, 0, &start, &end, nullptr)
		total += end - start;
	return total;
}

// Counts the frames in [start_pfn, end_pfn) that no memory range covers. An empty or reversed
// interval gives 0.
unsigned long range_absent_pages(unsigned long start_pfn, unsigned long end_pfn)
{
	unsigned long present = 0, start, end;
	int i;
	if (start_pfn >= end_pfn)
		return 0;
	for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
		// Clamping both ends makes a range outside the interval empty: for the interval 100 to
		// 200, the range 300 to 400 becomes 200 to 200 and adds nothing.
		start = clamp(start, start_pfn, end_pfn);
		end = clamp(end, start_pfn, end_pfn);
		present += end - start;
	}
	return end_pfn - start_pfn - present;
}

/* ---- Zones and the node ------------------------------------------------------ */

// The first frame of the Movable zone that the switches ask for, or 0.
unsigned long movable_zone_start_find(void)
{
	if (mirrored_kernelcore) {
		// No memory region is ever flagged mirrored here.
		pr_warn("The system has no mirror memory, ignore kernelcore=mirror.\n");
		return 0;
	}
	// Both switches are reduced to one number, the pages the kernel keeps. That number is then
	// used up range by range from low addresses, and the Movable zone begins where it runs out.
	unsigned long total = memory_pages_total();
	unsigned long kernel = required_kernelcore;
	unsigned long movable = required_movablecore;
	if (required_kernelcore_percent)
		kernel = (unsigned long)((u64)total * 100 * required_kernelcore_percent / 10000);
	// The 64-bit product matters with a 32-bit long: 1048576 pages * 100 * 50 is over 5 billion,
	// beyond 32 bits, while the result of 524288 fits.
	if (required_movablecore_percent)
		movable = (unsigned long)((u64)total * 100 * required_movablecore_percent / 10000);
	if (movable) {
		// With 65536 pages in all, 1024-page blocks and movablecore of 1000 pages, movable becomes
		// 1024 and the kernel keeps 64512. If both switches are given, the larger kernel share
		// wins.
		movable = min(ALIGN(movable, pageblock_nr_pages), total);
		kernel = max(kernel, total - movable);
	}
	// Nothing was asked for, or the kernel share takes all memory: no Movable zone.
	if (!kernel || kernel >= total)
		return 0;

	unsigned long start, end, node_end = 0, movable_start = 0;
	int i;
	for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
		// Runs on through the remaining ranges even after the start is found, so that node_end is
		// the true end of memory.
		node_end = end;
		if (movable_start)
			continue;
		start = max(start, normal_lowest_pfn);
		if (start >= end)
			continue;
		// The share is spent on real memory, so holes between ranges are not counted against it.
		if (kernel <= end - start)
			movable_start = start + kernel;
		else
			kernel -= end - start;
	}
	// Rounded up to keep a page block from being shared by two zones. If rounding reaches the end
	// of memory, nothing is left to be movable.
	movable_start = ALIGN(movable_start, pageblock_nr_pages);
	return movable_start < node_end ? movable_start : 0;
}

// Puts one descriptor into its starting state without relying on its old contents, as the array
// comes from memory that was not cleared.
static void init_page_descriptor(struct page *page, unsigned int zone_idx, bool reserved)
{
	// A plain assignment, which drops stale flag bits along with setting the zone.
	page->flags = (unsigned long)zone_idx << PAGE_ZONE_SHIFT;
	if (reserved)
		page->flags |= 1UL << PG_reserved;
	INIT_LIST_HEAD(&page->lru);
	page->mapping = nullptr;
	page->index = 0;
	page->private_ = 0;
	// A map count of -1 stands for no mapping, so the first mapping brings it to 0.
	page->mapcount.counter = -1;
	// The page counts as in use until it is released to the buddy allocator.
	page->_refcount.counter = 1;
	page->charge = 0;
}

static void init_zone_descriptors(struct zone *zone, unsigned long start_pfn, unsigned long end_pfn)
{
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		struct page *page = pfn_to_page(pfn);
		init_page_descriptor(page, (unsigned)zone_idx(zone), false);
		// True at the first frame of a block, where the type is set once for the whole block.
		// Blocks start out movable.
		if (!(pfn & (pageblock_nr_pages - 1))) {
			pageblock_set_migratetype(page, MIGRATE_MOVABLE);
			cond_resched();
		}
	}
	// Relies on a range that is not empty; memmap_init skips the empty ones.
	highest_initialised_pfn = max(highest_initialised_pfn, end_pfn - 1);
}

// Frames without memory behind them get reserved descriptors; page blocks
// whose first frame is not valid are left out. Returns how many were set.
static unsigned long init_unavailable_range(unsigned long start_pfn, unsigned long end_pfn, unsigned int zone_idx)
{
	unsigned long count = 0;
	for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
		if (!pfn_valid(ALIGN_DOWN(pfn, pageblock_nr_pages))) {
			// Jumps to the last frame of the block, and the loop's increment enters the next one.
			// With 1024-page blocks, 1030 gives ALIGN(1031, 1024) - 1 = 2047, then 2048.
			pfn = ALIGN(pfn + 1, pageblock_nr_pages) - 1;
			continue;
		}
		init_page_descriptor(pfn_to_page(pfn), zone_idx, true);
		count++;
	}
	return count;
}

static void report_unavailable(struct zone *zone, unsigned long count)
{
	if (count)
		pr_info("On node %d, zone %s: %lld pages in unavailable ranges", 0, zone->name, (long long)count);
}

// Every descriptor of the array gets a defined state: memory in its zone,
// holes reserved, and the array's ends beyond the node reserved too, so
// that nothing (a buddy search above all) ever reads a raw descriptor.
static void memmap_init(struct pglist_data *pgdat, unsigned long map_start, unsigned long map_end)
{
	// The first frame not yet given a descriptor. It moves up as ranges are handled, so the space
	// between it and the next range is a hole.
	unsigned long start, end, hole_pfn = pgdat->start_pfn;
	struct zone *last = &pgdat->zones[ZONE_NORMAL];
	int i;

	// The array starts on a block boundary, which can lie below the node's first frame.
	for (unsigned long pfn = map_start; pfn < pgdat->start_pfn; pfn++)
		init_page_descriptor(pfn_to_page(pfn), ZONE_NORMAL, true);
	// Memory ranges are cut by zone, so a range that crosses from Normal into Movable is set up in
	// two pieces, each with its own zone number.
	for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
		for (int z = 0; z < MAX_NR_ZONES; z++) {
			struct zone *zone = &pgdat->zones[z];
			if (!populated_zone(zone))
				continue;
			unsigned long s = clamp(start, zone->start_pfn, zone_end_pfn(zone));
			unsigned long e = clamp(end, zone->start_pfn, zone_end_pfn(zone));
			if (s >= e)
				continue;
			init_zone_descriptors(zone, s, e);
			// The hole before a piece is given to the zone of the piece that follows it.
			if (hole_pfn < s)
				report_unavailable(zone, init_unavailable_range(hole_pfn, s, (unsigned)z));
			hole_pfn = e;
			last = zone;
		}
	}
	// Memory beyond the last zone (not mapped), then the array's tail past
	// the last frame, up to the page-block boundary.
	if (hole_pfn < max_mapnr)
		report_unavailable(last, init_unavailable_range(hole_pfn, max_mapnr, (unsigned)zone_idx(last)));
	// The larger of the two is the first frame still without a descriptor, so that finished ones
	// are not overwritten as reserved.
	for (unsigned long pfn = max(hole_pfn, max_mapnr); pfn < map_end; pfn++)
		init_page_descriptor(pfn_to_page(pfn), (unsigned)zone_idx(last), true);
}

static void zone_init_free_lists(struct zone *zone)
{
	for (auto &area : zone->free_lists) {
		for (auto &l : area.lists)
			INIT_LIST_HEAD(&l);
		area.nr_free = 0;
	}
}

// Builds the node, its zones and the descriptor array from the boot memory ranges. The order
// matters: zone bounds come first, then the array, then the zone records with their block bitmaps,
// and the descriptors last, since setting them up needs the zone spans, the array and the bitmaps.
void mm_init_zones_and_nodes(unsigned long highest_pfn)
{
	static const char *const zone_names[MAX_NR_ZONES] = {"Normal", "Movable"};
	struct pglist_data *pgdat = &contig_page_data;

	// These bounds must be known before movable_zone_start_find, which skips memory below
	// normal_lowest_pfn.
	normal_lowest_pfn = PFN_DOWN(memblock_memory_start());
	normal_highest_pfn = max(highest_pfn, normal_lowest_pfn);
	zone_movable_pfn = movable_zone_start_find();

	pr_info("Zone ranges:\n");
	pr_info("  %-8s ", zone_names[ZONE_NORMAL]);
	if (normal_lowest_pfn == normal_highest_pfn)
		pr_cont("empty\n");
	else
		pr_cont("[mem %#018Lx-%#018Lx]\n", (unsigned long long)normal_lowest_pfn << PAGE_SHIFT,
			((unsigned long long)normal_highest_pfn << PAGE_SHIFT) - 1);
	pr_info("Movable zone start for each node\n");
	if (zone_movable_pfn)
		pr_info("  Node %d: %#018Lx\n", 0, (unsigned long long)zone_movable_pfn << PAGE_SHIFT);
	pr_info("Early memory node ranges\n");
	// Besides printing, this loop finds the node's first and last frames. It takes the start from
	// the first range and the end from the last, so it relies on ranges in ascending order.
	unsigned long start, end, node_start = 0, node_end = 0;
	bool any = false;
	int i;
	for_each_mem_pfn_range(i, 0, &start, &end, nullptr) {
		pr_info("  node %3d: [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)start << PAGE_SHIFT,
			((unsigned long long)end << PAGE_SHIFT) - 1);
		if (!any)
			node_start = start;
		node_end = end;
		any = true;
	}

	// The node.
	WARN_ON(pgdat->zone_count || pgdat->kswapd_highest_zoneidx);
	pgdat->node_number = 0;
	pgdat->start_pfn = node_start;
	if (node_start < node_end)
		pr_info("Initmem setup node %d [mem %#018Lx-%#018Lx]\n", 0, (unsigned long long)node_start << PAGE_SHIFT,
			((unsigned long long)node_end << PAGE_SHIFT) - 1);
	else
		pr_info("Initmem setup node %d as memoryless\n", 0);

	// Zone spans, clipped to the node.
	unsigned long span[MAX_NR_ZONES][2] = {};
	span[ZONE_NORMAL][0] = clamp(normal_lowest_pfn, node_start, node_end);
	span[ZONE_NORMAL][1] = clamp(normal_highest_pfn, node_start, node_end);
	// The Movable zone takes the upper end of Normal: with Normal at 0 to 65536 and a Movable
	// start of 16384, Normal becomes 0 to 16384 and Movable 16384 to 65536.
	if (zone_movable_pfn) {
		movable_zone = ZONE_NORMAL;
		span[ZONE_MOVABLE][0] = clamp(zone_movable_pfn, node_start, node_end);
		span[ZONE_MOVABLE][1] = clamp(min(node_end, normal_highest_pfn), node_start, node_end);
		span[ZONE_NORMAL][1] = min(span[ZONE_NORMAL][1], zone_movable_pfn);
	}
	pgdat->spanned = pgdat->present = 0;
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->zones[z];
		unsigned long s = span[z][0], e = span[z][1];
		// An empty zone is stored as start 0 with no span, whatever the clamping left.
		if (s >= e)
			s = e = 0;
		zone->start_pfn = s;
		zone->spanned = e - s;
		// The span includes holes, while present counts just the frames with memory behind them.
		zone->present = zone->spanned - range_absent_pages(s, e);
		pgdat->spanned += zone->spanned;
		pgdat->present += zone->present;
	}
	// With no memory left in Normal there is no zone that Movable is taken from.
	if (!populated_zone(&pgdat->zones[ZONE_NORMAL]))
		movable_zone = -1;

	// The descriptor array, in whole page blocks.
	unsigned long map_start = ALIGN_DOWN(node_start, pageblock_nr_pages);
	unsigned long map_end = ALIGN(node_end, pageblock_nr_pages);
	if (node_start < node_end) {
		// Example with 1024-page blocks: a node from frame 100 to 5000 gets an array for frames 0
		// to 5120, and page_map points at entry 100.
		unsigned long size = (map_end - map_start) * sizeof(struct page);
		// The array is not zeroed, so memmap_init at the end of this function must run before a
		// descriptor is read.
		struct page *map = (struct page *)memblock_alloc_try_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (!map)
			panic("Failed to allocate %ld bytes for node %d memory map\n", (long)size, 0);
		pgdat->page_map = map + (node_start - map_start);
		mem_map = pgdat->page_map - node_start;
		max_mapnr = node_end;
	}
	// Boot memory above this frame is not released to the buddy allocator by
	// memblock_release_free_memory.
	lowmem_end_pfn = min(normal_highest_pfn, node_end);
	high_memory = __va(lowmem_end_pfn << PAGE_SHIFT);

	// Node internals.
	__init_waitqueue_head(&pgdat->kcompactd_wait, "&pgdat->kcompactd_wait", nullptr);
	__init_waitqueue_head(&pgdat->kswapd_wait, "&pgdat->kswapd_wait", nullptr);
	__init_waitqueue_head(&pgdat->pfmemalloc_wait, "&pgdat->pfmemalloc_wait", nullptr);
	for (auto &wq : pgdat->reclaim_wait)
		__init_waitqueue_head(&wq, "&pgdat->reclaim_wait[i]", nullptr);
	lruvec_init_lists(&pgdat->lruvec);
	lru_gen_setup_node(pgdat);
	// Static records serve while there is no allocator yet; the zones below get the boot pageset
	// and statistics for the same reason.
	pgdat->pcp_node_stats = &boot_nodestats;

	// Zone records.
	for (int z = 0; z < MAX_NR_ZONES; z++) {
		struct zone *zone = &pgdat->zones[z];
		// An estimate of the pages the zone's own descriptors use up, rounded up to whole pages.
		// It is taken off the managed count, as those pages can't be handed out.
		unsigned long memmap_pages = PAGE_ALIGN(zone->spanned * sizeof(struct page)) >> PAGE_SHIFT;
		unsigned long managed = zone->present;
		if (memmap_pages <= managed)
			managed -= memmap_pages;
		else
			pr_warn("  %s zone: %lu memmap pages exceeds freesize %lu\n", zone_names[z], memmap_pages,
				zone->present);
		// Skipped unless some pages would remain, which also prevents a wrap below zero.
		if (z == ZONE_NORMAL && managed > dma_reserve)
			managed -= dma_reserve;
		nr_kernel_pages += managed;
		nr_all_pages += managed;
		// Provisional: memblock_release_free_memory sets it back to 0 and the real count is built
		// up from the pages released. The two totals above keep the estimate.
		atomic_long_set(&zone->managed, (long)managed);
		zone->name = zone_names[z];
		zone->node = pgdat;
		zone->pageset = &boot_pageset;
		zone->pcp_stats = &boot_zonestats;
		zone->pcp_high = 0;
		zone->pcp_batch = 1;
		zone_init_free_lists(zone);
		// An empty zone still has its name, node and free lists, but needs no block bitmap.
		if (!zone->spanned)
			continue;
		unsigned long bytes = pageblock_bitmap_size(zone->start_pfn, zone->spanned);
		zone->block_bits = (unsigned long *)memblock_alloc_try_nid(bytes, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		if (!zone->block_bits)
			panic("Failed to allocate %ld bytes for zone %s pageblock flags on node %d\n", (long)bytes,
			      zone->name, 0);
		// Ends up one past the highest zone with a span.
		pgdat->zone_count = z + 1;
		zone->initialized = 1;
	}

	if (node_start < node_end)
		memmap_init(pgdat, map_start, map_end);
}

void dma_reserve_set(unsigned long pages) { dma_reserve = pages; }

// Tells whether both ends of the interval, at most one page block, lie in the given zone, and
// returns the first descriptor if so. Frames in between are not looked at.
struct page *zone_pageblock_first_page(unsigned long start_pfn, unsigned long end_pfn, struct zone *zone)
{
	if (!pfn_valid(start_pfn) || !pfn_valid(end_pfn - 1))
		return nullptr;
	struct page *start = pfn_to_page(start_pfn);
	struct page *end = pfn_to_page(end_pfn - 1);
	if (page_zone(start) != zone || page_zone(end) != zone)
		return nullptr;
	return start;
}

// Sets the contiguous mark if each block of the zone passes the check on its ends. An early return
// leaves the mark as it was.
void zone_set_contiguous(struct zone *zone)
{
	unsigned long pfn = zone->start_pfn;
	unsigned long end = zone_end_pfn(zone);

	while (pfn < end) {
		// The first step may be short, up to a block boundary: from frame 100 with 1024-page
		// blocks it ends at 1024, then at 2048.
		unsigned long block_end = min(ALIGN(pfn + 1, pageblock_nr_pages), end);
		if (!zone_pageblock_first_page(pfn, block_end, zone))
			return;
		pfn = block_end;
		cond_resched();
	}
	zone->contiguous = 1;
}

// A negative count takes pages away: the cast to unsigned wraps round, and the addition then works
// as a subtraction. Zone and system totals must change together.
void adjust_managed_page_count(struct page *page, long count)
{
	atomic_long_add(count, &page_zone(page)->managed);
	__atomic_fetch_add(&_totalram_pages, (unsigned long)count, __ATOMIC_RELAXED);
}

/* ---- The zone list ----------------------------------------------------------- */

void zone_lists_build_all(struct pglist_data *pgdat)
{
	// The boot pageset's lists are set up on the first call alone, so a later rebuild does not
	// reset them.
	static bool booting = true;
	(void)pgdat;
	struct pglist_data *node = &contig_page_data;

	if (booting) {
		pcp_lists_init(&boot_pageset);
		booting = false;
	}
	printk_deferred_section_enter();
	unsigned long flags;
	// An interrupt handler that allocates must not meet a half-written list.
	local_irq_save(flags);
	int n = 0;
	// Highest zone first, so allocations that may use Movable try it before they use up Normal.
	// Zones without pages are left out.
	for (int z = MAX_NR_ZONES - 1; z >= 0; z--) {
		if (!populated_zone(&node->zones[z]))
			continue;
		node->fallback_list.refs[n].zone = &node->zones[z];
		node->fallback_list.refs[n].zone_idx = z;
		n++;
	}
	// A null zone ends the list, so readers need no count.
	node->fallback_list.refs[n].zone = nullptr;
	node->fallback_list.refs[n].zone_idx = 0;
	local_irq_restore(flags);
	printk_deferred_section_exit();

	unsigned long total = zone_pages_above_high(ZONE_MOVABLE);
	// Too little memory for four page blocks of each type: one list will do.
	page_group_by_mobility_disabled = total < pageblock_nr_pages * MIGRATE_TYPES;
	pr_info("Built %u zonelists, mobility grouping %s.  Total pages: %ld\n", 1U,
		page_group_by_mobility_disabled ? "off" : "on", (long)total);
}

/* ---- Releasing boot memory --------------------------------------------------- */

static void reserve_boot_region(phys_addr_t start, phys_addr_t end)
{
	// The start is rounded down and the end up, so a frame that is reserved just in part is kept
	// back as a whole.
	for (unsigned long pfn = PFN_DOWN(start); pfn < PFN_UP(end); pfn++) {
		if (!pfn_valid(pfn))
			continue;
		struct page *page = pfn_to_page(pfn);
		INIT_LIST_HEAD(&page->lru);
		page_flag_set(page, PG_reserved);
	}
}

// Marks the reserved and unmapped regions first, then gives the remaining memory to the buddy
// allocator and returns the number of pages released. The descriptors must be set up by then.
unsigned long memblock_release_free_memory(void)
{
	static bool managed_reset;
	if (!managed_reset) {
		// Counted again as the blocks are released.
		struct zone *zone;
		// The static flag keeps a second call from wiping counts that are in use.
		for_each_zone(zone)
			atomic_long_set(&zone->managed, 0);
		managed_reset = true;
	}
	memblock_clear_hot_pluggable(0, MEMBLOCK_ALLOC_ANYWHERE);

	for (unsigned long i = 0; i < memblock.memory.cnt; i++) {
		const struct memblock_range *r = &memblock.memory.regions[i];
		if (r->flags & MEMBLOCK_NOMAP)
			reserve_boot_region(r->base, r->base + r->size);
	}
	for (unsigned long i = 0; i < memblock.reserved.cnt; i++) {
		const struct memblock_range *r = &memblock.reserved.regions[i];
		if (r->size)
			reserve_boot_region(r->base, r->base + r->size);
	}

	u64 it;
	phys_addr_t start, end;
	unsigned long released = 0;
	for_each_free_mem_range(it, NUMA_NO_NODE, MEMBLOCK_NONE, &start, &end, nullptr) {
		// Rounded the opposite way to reserve_boot_region: a frame that is free just in part is
		// not released.
		unsigned long spfn = PFN_UP(start);
		unsigned long epfn = min((unsigned long)PFN_DOWN(end), lowmem_end_pfn);
		// The largest aligned blocks that fit.
		while (spfn < epfn) {
			// The count of trailing zero bits is the largest order at which the frame is aligned.
			// From 5 to 16, with MAX_ORDER at least 3, the blocks are 5 (order 0), 6 (order 1) and
			// 8 (order 3): 1 + 2 + 8 = 11 pages. Frame 0 fits every order and is treated apart, as
			// the bit count is undefined for zero.
			unsigned int order = spfn ? min((unsigned int)__builtin_ctzl(spfn), (unsigned int)MAX_ORDER)
						  : (unsigned int)MAX_ORDER;
			// Ends at order 0 at the latest, because spfn is below epfn.
			while (spfn + (1UL << order) > epfn)
				order--;
			pages_free_boot(pfn_to_page(spfn), order);
			released += 1UL << order;
			spfn += 1UL << order;
		}
	}
	__atomic_fetch_add(&_totalram_pages, released, __ATOMIC_RELAXED);
	return released;
}

/* ---- Start-up steps ---------------------------------------------------------- */

static void set_switch(struct static_key *key, bool on)
{
	if (on)
		static_key_enable(key);
	else
		static_key_disable(key);
}

// Brings up the allocators in order of need: the zone list, then the page allocator filled with
// boot memory, then slab, and after it the page-table caches, vmap and the mm structures.
void mm_core_init_boot(void)
{
	zone_lists_build_all(nullptr);
	page_alloc_cpuhp_register();

	// Set before boot memory is released below, so that clearing on free covers those pages too.
	set_switch(&init_on_alloc, init_on_alloc_request);
	set_switch(&init_on_free, init_on_free_request);
	// Either kind of initialisation also turns on the page checks.
	if (init_on_alloc_request || init_on_free_request)
		static_key_enable(&page_checking);
	pr_info("mem auto-init: stack:%s, heap alloc:%s, heap free:%s\n", "off", init_on_alloc_request ? "on" : "off",
		init_on_free_request ? "on" : "off");
	if (init_on_free_request)
		pr_info("mem auto-init: clearing system memory may take some time...\n");

	// The platform's memory start-up releases boot memory.
	memory_init_final();

	struct image_section_sizes sz;
	kernel_image_section_sizes(&sz);
	struct pglist_data *pgdat = &contig_page_data;
	// Page counts are shifted by PAGE_SHIFT - 10 to give KiB: with 4096-byte pages that is a shift
	// of 2, four KiB per page.
	pr_info("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
		"%luK reserved, %luK cma-reserved)\n",
		nr_free_pages() << (PAGE_SHIFT - 10), pgdat->present << (PAGE_SHIFT - 10), sz.code >> 10, sz.rwdata >> 10,
		sz.rodata >> 10, sz.init >> 10, sz.bss >> 10, (pgdat->present - totalram_pages()) << (PAGE_SHIFT - 10),
		0UL);

	slab_init();
	pgtable_caches_init();
	vmap_setup();
	mm_struct_cache_init();
}

void mm_late_setup(void)
{
	struct zone *zone;
	for_each_populated_zone(zone)
		zone_set_contiguous(zone);
	// The buffer-head cache follows with the file layer.
	WARN_ON(!register_sysctl_sz("vm", page_alloc_sysctl_table, ARRAY_SIZE(page_alloc_sysctl_table)));
}

// Hands reserved pages to the buddy allocator after boot and returns how many. Partial pages at
// both ends are kept: 0x1800 to 0x4800 frees 0x2000 and 0x3000, two pages with 4096-byte pages.
unsigned long free_reserved_pages_range(void *start, void *end, int poison, const char *s)
{
	unsigned long pos = PAGE_ALIGN((unsigned long)start);
	unsigned long stop = (unsigned long)end & PAGE_MASK;
	unsigned long pages = 0;
	for (; pos < stop; pos += PAGE_SIZE, pages++) {
		struct page *page = virt_to_page((void *)pos);
		// Values outside 0 to 255, such as -1, leave the contents untouched. The fill has to come
		// before the free, after which the page may belong to someone else.
		if (poison >= 0 && poison <= 255)
			memset((void *)pos, poison, PAGE_SIZE);
		// The reserved mark goes and the count is set to 1, so that __free_pages drops the last
		// reference and the page really becomes free.
		page_flag_clear(page, PG_reserved);
		set_page_count(page, 1);
		__free_pages(page, 0);
		adjust_managed_page_count(page, 1);
	}
	if (pages && s)
		pr_info("Freeing %s memory: %ldK\n", s, (long)(pages << (PAGE_SHIFT - 10)));
	return pages;
}

/* ---- Large system hash tables ------------------------------------------------ */

static unsigned int log2_floor(unsigned long x) { return 31 - (unsigned int)__builtin_clzl(x); }

// Picks a power-of-two bucket count, allocates the table and reports the shift and mask for
// indexing it. If numentries is 0 the size follows from memory. It does not return without a
// table: if even the smallest attempt fails, it panics.
void *alloc_system_hash_table(const char *name, unsigned long bucketsize, unsigned long numentries, int scale,
			      int flags, unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit,
			      unsigned long high_limit)
{
	if (!numentries) {
		// One bucket per 2^scale bytes of memory, in whole megabytes.
		numentries = ALIGN(nr_kernel_pages, 256UL);
		// Example: 65536 pages of 4096 bytes with scale 14 give 65536 >> 2 = 16384 buckets, one
		// for each 16 KiB.
		if (scale > PAGE_SHIFT)
			numentries >>= (scale - PAGE_SHIFT);
		else
			numentries <<= (PAGE_SHIFT - scale);
		// A smaller table would waste the rest of its page, so the count is raised to fill one.
		if (numentries * bucketsize < PAGE_SIZE)
			numentries = PAGE_SIZE / bucketsize;
	}
	// Rounds up to a power of two: 1000 gives log2_floor(999) + 1 = 10, so 1024, while 1024 stays
	// as it is. Counts of 0 and 1 are handled apart, because log2_floor must not be given 0.
	numentries = numentries <= 1 ? 1 : 1UL << (log2_floor(numentries - 1) + 1);

	u64 limit = high_limit;
	if (!limit) {
		limit = ((u64)nr_all_pages << PAGE_SHIFT) / 16;
		limit /= bucketsize;
	}
	limit = min(limit, (u64)0x80000000ULL);
	// The ceiling is applied after the floor and wins where the two conflict.
	numentries = max(numentries, low_limit);
	numentries = (unsigned long)min((u64)numentries, limit);
	// Rounds down, so a ceiling that is not a power of two still holds: 1500 gives 10, so 1024
	// buckets.
	unsigned int log2qty = log2_floor(numentries);

	gfp_t gfp = (flags & HASH_ZERO) ? GFP_ATOMIC | __GFP_ZERO : GFP_ATOMIC;
	void *table;
	unsigned long size;
	bool virt;
	// Each failure halves the bucket count and tries again. It gives up once the size tried was no
	// more than a page or a single bucket would be left.
	do {
		virt = false;
		size = bucketsize << log2qty;
		if (flags & HASH_EARLY) {
			if (flags & HASH_ZERO)
				table = memblock_alloc_try_nid(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
			else
				table = memblock_alloc_try_nid_raw(size, 32, 0, MEMBLOCK_ALLOC_ACCESSIBLE, 0);
		} else if (size > (PAGE_SIZE << MAX_ORDER)) {
			// Too large for one block of the page allocator, so the table is contiguous in virtual
			// addresses alone.
			table = __vmalloc(size, gfp);
			virt = true;
		} else {
			table = alloc_pages_exact(size, gfp);
		}
	} while (!table && size > PAGE_SIZE && --log2qty);
	if (!table)
		panic("Failed to allocate %s hash table\n", name);

	pr_info("%s hash table entries: %ld (order: %d, %lu bytes, %s)\n", name, 1L << log2qty,
		(int)log2_floor(size) - PAGE_SHIFT, size, virt ? "vmalloc" : "linear");
	if (hash_shift)
		*hash_shift = log2qty;
	// With 1024 buckets the mask is 1023; masking a hash with it gives an index inside the table.
	if (hash_mask)
		*hash_mask = (1U << log2qty) - 1;
	return table;
}

// Start-up switches.
boot_switch(init_on_free, early_init_on_free);
boot_switch(init_on_alloc, early_init_on_alloc);
boot_switch(movablecore, early_movablecore);
boot_switch(kernelcore, early_kernelcore);
