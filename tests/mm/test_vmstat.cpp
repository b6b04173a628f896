// Memory counters and their reports over the default arena (one populated
// zone, the Movable zone empty).
#include <sstream>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include <zelvo/proc_fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/writeback.h>
#include <zelvo/seq_file.h>
#include <zelvo/irqflags.h>
#include <uapi/sysinfo.h>
#include <zelvo/sprintf.h>

// Checks the kernel's memory statistics by rendering the /proc tables into strings and comparing
// them with live counters, and by calling the accounting functions directly. render() runs a
// table's seq operations over a large buffer, and lines() splits the text where a test addresses
// rows by position. The tests share one booted arena and its global counters. A test that fakes a
// counter or a free list therefore saves the real state and puts it back before it ends.
static struct zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }

class vmstat : public testing::Test {
protected:
	// The zoneinfo test reads the pageset sizes and watermarks that the two later steps set up, so
	// both run once for the suite, after the basic boot.
	static void SetUpTestSuite()
	{
		ktest_boot();
		pageset_init_boot();
		watermarks_init_boot();
	}
	static std::string render(const struct seq_operations &op, int *err = nullptr)
	{
		std::string buf(256 * 1024, '\0');
		struct seq_file m = {.buf = buf.data(), .size = buf.size()};
		int ret = seq_render(&m, &op);
		if (err)
			*err = ret;
		// A table that outgrew the buffer would be cut short and make later comparisons
		// misleading, so overflow is a failure of its own.
		EXPECT_FALSE(seq_has_overflowed(&m));
		return buf.substr(0, m.count);
	}
	static std::vector<std::string> lines(const std::string &text)
	{
		std::vector<std::string> out;
		std::istringstream in(text);
		// The newline ending the last row adds no extra entry, but blank rows inside the text are
		// kept. Row counts and indices in the tests include them.
		for (std::string l; std::getline(in, l);)
			out.push_back(l);
		return out;
	}
};

TEST_F(vmstat, proc_vmstat_lists_every_counter_then_nr_unstable)
{
	unsigned long saved = vm_event_states.event[PGPGIN];
	vm_event_states.event[PGPGIN] = 10;
	auto l = lines(render(vmstat_op));
	// Restored before the first assertion, since a failing ASSERT leaves the test at once and
	// would keep the fake value for later tests.
	vm_event_states.event[PGPGIN] = saved;
	// The rows checked by number depend on the order of the counters: 0 to 53 hold state and the
	// dirty thresholds, 54 to 119 the events, 120 the closing row. Adding a counter shifts every
	// index after it.
	ASSERT_EQ(l.size(), 121u);
	EXPECT_EQ(l[0], "nr_free_pages " + std::to_string(nr_free_pages()));
	EXPECT_EQ(l[11], "nr_inactive_anon 0");
	EXPECT_EQ(l[52].rfind("nr_dirty_threshold ", 0), 0u);
	EXPECT_EQ(l[53].rfind("nr_dirty_background_threshold ", 0), 0u);
	// Sectors are 512 bytes, so the 10 stored above are shown as 5.
	EXPECT_EQ(l[54], "pgpgin 5") << "sectors shown as kilobytes";
	EXPECT_EQ(l[119].rfind("swap_ra_hit ", 0), 0u);
	EXPECT_EQ(l[120], "nr_unstable 0");

	// The thresholds: a tenth and a fifth of the memory that could be dirtied.
	unsigned long bg, dirty;
	compute_global_dirty_limits(&bg, &dirty);
	EXPECT_EQ(l[52], "nr_dirty_threshold " + std::to_string(dirty));
	EXPECT_EQ(l[53], "nr_dirty_background_threshold " + std::to_string(bg));
	// The limits are whole pages, so rounding can move the ratio slightly off 2.
	EXPECT_NEAR((double)dirty / (double)bg, 2.0, 0.01);

	// No memory for the snapshot: the read fails.
	{
		// Allocations fail until the end of this block, so the rest of the suite is not affected.
		auto f = ScopedAllocFailure::all();
		int err = 0;
		render(vmstat_op, &err);
		EXPECT_EQ(err, -ENOMEM);
	}
}

TEST_F(vmstat, events_and_counters_follow_the_allocator)
{
	unsigned long before[NR_VM_EVENT_ITEMS], after[NR_VM_EVENT_ITEMS];
	pcp_drain_zone_or_all(nullptr);
	all_vm_events(before);
	struct page *page = alloc_pages(GFP_KERNEL, 5);
	__free_pages(page, 5);
	all_vm_events(after);
	// Events count pages, not calls: one order 5 block is 2^5 = 32 pages.
	EXPECT_EQ(after[PGALLOC_NORMAL] - before[PGALLOC_NORMAL], 32u);
	EXPECT_EQ(after[PGFREE] - before[PGFREE], 32u);
	EXPECT_EQ(after[PGALLOC_MOVABLE], before[PGALLOC_MOVABLE]);
	// The Movable zone is empty, so the global sum equals this one zone's count.
	EXPECT_EQ(global_zone_page_state(NR_FREE_PAGES), zone_page_state(normal(), NR_FREE_PAGES));
	// Slab statistics arrive in bytes and are kept in pages.
	long slab = global_node_page_state(NR_SLAB_UNRECLAIMABLE_B);
	mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, 8192);
	// 8192 bytes are two pages of 4096. The opposite change follows at once to leave the counter
	// as it was.
	EXPECT_EQ(global_node_page_state(NR_SLAB_UNRECLAIMABLE_B), slab + 2);
	mod_node_page_state(&contig_page_data, NR_SLAB_UNRECLAIMABLE_B, -8192);
	vm_events_fold_departed(0);
	// The array named before is reused for a later snapshot, to compare with after.
	all_vm_events(before);
	EXPECT_EQ(before[PGFREE], after[PGFREE]) << "one processor: nothing to fold";
}

TEST_F(vmstat, zoneinfo_shows_an_empty_zone_without_counters)
{
	std::string text = render(zoneinfo_op);
	size_t movable = text.find("Node 0, zone  Movable");
	ASSERT_NE(movable, std::string::npos) << text;
	// Split at the second zone's heading, so a search for a Normal row cannot be satisfied by a
	// similar row of the Movable zone.
	std::string normal_part = text.substr(0, movable), movable_part = text.substr(movable);
	EXPECT_EQ(normal_part.rfind("Node 0, zone   Normal\n  per-node stats\n      nr_inactive_anon 0\n", 0), 0u)
		<< normal_part;
	EXPECT_NE(normal_part.find("\n        protection: (0, 0)\n      nr_free_pages "), std::string::npos);
	char pcp[160];
	// The expected numbers are read after the text was rendered. Kernel pages allocated or freed
	// in between would make them differ.
	snprintf(pcp, sizeof(pcp), "\n  pagesets\n    cpu: 0\n              count: %d\n              high:  %d\n              batch: %d\n  node_unreclaimable:  0\n  start_pfn:           0\n",
		 normal()->pageset->count, normal()->pageset->high, normal()->pageset->batch);
	EXPECT_NE(normal_part.find(pcp), std::string::npos) << normal_part;
	char marks[200];
	snprintf(marks, sizeof(marks), "  pages free     %lu\n        boost    0\n        min      %lu\n        low      %lu\n        high     %lu\n        spanned  16384\n        present  16384\n",
		 (unsigned long)zone_page_state(normal(), NR_FREE_PAGES), normal()->watermark[WMARK_MIN],
		 normal()->watermark[WMARK_LOW], normal()->watermark[WMARK_HIGH]);
	EXPECT_NE(normal_part.find(marks), std::string::npos) << normal_part;

	// The remaining text is compared as a whole, which also proves that no counter or pageset rows
	// follow for the empty zone.
	EXPECT_EQ(movable_part,
		  "Node 0, zone  Movable\n  pages free     0\n        boost    0\n        min      32\n        low      32\n"
		  "        high     32\n        spanned  0\n        present  0\n        managed  0\n        cma      0\n"
		  "        protection: (0, 0)\n");
}

TEST_F(vmstat, buddyinfo_and_pagetypeinfo)
{
	auto buddy = lines(render(buddyinfo_op));
	ASSERT_EQ(buddy.size(), 1u) << "the empty zone is left out";
	std::string want = "Node 0, zone   Normal ";
	char field[16];
	for (auto &area : normal()->free_lists) {
		// One field per order, six wide with a trailing space, so the expected row ends in a space
		// too.
		snprintf(field, sizeof(field), "%6lu ", (unsigned long)area.nr_free);
		want += field;
	}
	EXPECT_EQ(buddy[0], want);

	auto types = lines(render(pagetypeinfo_op));
	// In order: two block size rows, a blank and the column heading, four migrate types of the
	// Normal zone, a blank, the block heading and one zone row. That makes 11; the empty zone adds
	// none.
	ASSERT_EQ(types.size(), 1u + 1 + 1 + 1 + 4 + 1 + 1 + 1);
	EXPECT_EQ(types[0], "Page block order: 11");
	EXPECT_EQ(types[1], "Pages per block:  2048");
	EXPECT_EQ(types[2], "");
	EXPECT_EQ(types[3], "Free pages count per migrate type at order       0      1      2      3      4      5      6      7      8      9     10     11 ");
	EXPECT_EQ(types[4].rfind("Node    0, zone   Normal, type    Unmovable ", 0), 0u);
	EXPECT_EQ(types[7].rfind("Node    0, zone   Normal, type   HighAtomic      0 ", 0), 0u);
	EXPECT_EQ(types[9], "Number of blocks type     Unmovable      Movable  Reclaimable   HighAtomic ");
	EXPECT_EQ(types[10].rfind("Node 0, zone   Normal ", 0), 0u);
	// Eight page blocks in all.
	unsigned long blocks = 0, n;
	// The prefix "Node 0, zone   Normal " is 22 characters long, and what follows are the counts
	// per type. They add up to 16384 pages / 2048 per block = 8.
	std::istringstream in(types[10].substr(22));
	while (in >> n)
		blocks += n;
	EXPECT_EQ(blocks, 8u);
}

TEST_F(vmstat, a_very_long_free_list_is_counted_only_so_far)
{
	// One entry more than the limit of 100000. These are bare list links with no page around them,
	// so they may be counted but never used as pages.
	std::vector<struct list_head> fake(100001);
	struct list_head *list = &normal()->free_lists[1].lists[MIGRATE_RECLAIMABLE];
	unsigned long flags;
	// Interrupts stay off while the list is swapped, so no handler on this processor can meet it
	// half changed. The real entries wait in saved.
	local_irq_save(flags);
	struct list_head saved;
	INIT_LIST_HEAD(&saved);
	list_splice_init(list, &saved);
	for (auto &e : fake)
		list_add_tail(&e, list);
	local_irq_restore(flags);
	std::string text = render(pagetypeinfo_op);
	local_irq_save(flags);
	// Resetting the head lets go of the fake entries in one step, and then the real ones return.
	// This happens before the assertions, so an early exit cannot leave links into the vector
	// behind.
	INIT_LIST_HEAD(list);
	list_splice(&saved, list);
	local_irq_restore(flags);
	size_t row = text.find("type  Reclaimable ");
	ASSERT_NE(row, std::string::npos);
	// The label is 18 characters long. The next 7 are the order 0 column, and the 8 after them are
	// the order 1 column, where the long list was placed.
	EXPECT_EQ(text.substr(row + 18, 15).substr(7), ">100000 ") << text.substr(row, 40);
}

TEST_F(vmstat, fragmentation_indices)
{
	// Free blocks of every order are there: a block that will do is free.
	std::string frag = render(extfrag_index_op);
	EXPECT_EQ(frag.rfind("Node 0, zone   Normal -1.000 -1.000 ", 0), 0u) << frag;
	EXPECT_EQ(zone_fragmentation_index(normal(), 0), -1000);
	{
		KlogCapture log;
		// The largest order is 11, so a request for 12 is refused with a warning and an index of
		// 0.
		EXPECT_EQ(zone_fragmentation_index(normal(), 12), 0);
		EXPECT_TRUE(log.contains("WARNING"));
	}

	// Nothing free at all: every free page is unusable, the index undefined (0).
	struct zone *zone = normal();
	u32 saved[NR_PAGE_ORDERS];
	// Only the counts are faked and the lists keep their blocks, so nothing may allocate from this
	// zone until the loop at the end restores the counts.
	for (int o = 0; o < NR_PAGE_ORDERS; o++) {
		saved[o] = zone->free_lists[o].nr_free;
		zone->free_lists[o].nr_free = 0;
	}
	std::string unusable = render(unusable_index_op);
	EXPECT_EQ(unusable, "Node 0, zone   Normal 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 1.000 \n");
	EXPECT_EQ(zone_fragmentation_index(zone, 3), 0);
	EXPECT_EQ(zone_extfrag_percent(zone, 3), 0);
	// Four single pages and a request of order 2: 1000 - (1000 + 1000) / 4.
	for (auto &n : zone->free_lists)
		n.nr_free = 0;
	zone->free_lists[0].nr_free = 4;
	// The second 1000 is 4 free pages * 1000 / 4 requested, and the divisor is the number of free
	// blocks: 1000 - 2000 / 4 = 500.
	EXPECT_EQ(zone_fragmentation_index(zone, 2), 500);
	// No free block reaches order 2, so all four free pages lie in blocks that are too small.
	EXPECT_EQ(zone_extfrag_percent(zone, 2), 100);
	zone->free_lists[2].nr_free = 1;
	EXPECT_EQ(zone_extfrag_percent(zone, 2), 50) << "4 of 8 free pages are in small blocks";
	for (int o = 0; o < NR_PAGE_ORDERS; o++)
		zone->free_lists[o].nr_free = saved[o];
}

TEST_F(vmstat, system_information)
{
	// The start-up step publishes the statistics files, so /proc comes first.
	proc_root_init_boot();
	vmstat_init_boot();
	EXPECT_NE(mm_percpu_wq, nullptr);
	for (const char *name : {"buddyinfo", "pagetypeinfo", "zoneinfo", "vmstat"})
		EXPECT_EQ(remove_proc_subtree(name, nullptr), 0) << name << " was registered";

	struct sysinfo info = {};
	si_meminfo(&info);
	EXPECT_EQ(info.totalram, totalram_pages());
	EXPECT_EQ(info.freeram, nr_free_pages());
	EXPECT_EQ(info.mem_unit, 4096u);
	EXPECT_EQ(info.totalhigh, 0u);
	long avail = si_mem_available();
	EXPECT_GT(avail, 0);
	EXPECT_LE(avail, (long)nr_free_pages());
	unsigned long saved = totalreserve_pages;
	// A reserve of 2^30 pages is far more than the arena's 16384, so the estimate would drop below
	// zero without the clamp.
	totalreserve_pages = 1UL << 30;
	EXPECT_EQ(si_mem_available(), 0) << "never negative";
	totalreserve_pages = saved;
}

TEST_F(vmstat, memory_report)
{
	KlogCapture log;
	show_mem_info(0, nullptr, ZONE_MOVABLE);
	auto t = log.texts();
	ASSERT_FALSE(t.empty());
	EXPECT_EQ(t[0], "Mem-Info:");
	EXPECT_TRUE(log.contains("Node 0 active_anon:0kB"));
	EXPECT_TRUE(log.contains("Normal free:"));
	EXPECT_TRUE(log.contains("lowmem_reserve[]: 0 0"));
	EXPECT_TRUE(log.contains("Normal: ")) << "free blocks per order";
	EXPECT_TRUE(log.contains("16384 pages RAM"));
	EXPECT_TRUE(log.contains("0 pages HighMem/MovableOnly"));
	EXPECT_TRUE(log.contains("Free swap  = 0kB"));

	// A node filter with an empty mask leaves only the global lines.
	log.clear();
	// An empty mask allows no node, so the node's rows and those of its zones disappear, while the
	// system-wide totals checked below stay.
	unsigned long nodes = 0;
	show_mem_info(SHOW_MEM_FILTER_NODES, &nodes, ZONE_MOVABLE);
	std::string all = log.joined();
	EXPECT_EQ(all.find("Node 0"), std::string::npos) << all;
	EXPECT_EQ(all.find("Normal"), std::string::npos);
	EXPECT_NE(all.find("Mem-Info:"), std::string::npos);
	EXPECT_NE(all.find(" free:"), std::string::npos);
	EXPECT_NE(all.find("0 total pagecache pages"), std::string::npos);
	EXPECT_NE(all.find("pages in swap cache"), std::string::npos);
	EXPECT_NE(all.find("16384 pages RAM"), std::string::npos);
}
