// Compaction over the 64 MiB arena: deferral, suitability, direct
// compaction from the allocator's slow path, "compact_memory", and the
// kcompactd thread with its proactive passes. Fragmented zones are made by
// taking every free page and giving back every other one.
#include <set>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../mm/internal.h"
#include <zelvo/compaction.h>
#include <zelvo/migrate.h>
#include <zelvo/kthread.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/sched.h>
#include <zelvo/sysctl.h>
#include <zelvo/vmstat.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>

namespace {

struct zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }
unsigned long events(enum vm_event_item item) { return vm_event_states.event[item]; }

// Movable pages of a test owner, which follows them when they move.
std::set<struct page *> owned;
// Declared ahead of its definition because owner_migrate hands it to the destination page, while
// the table itself needs the address of owner_migrate.
extern const struct movable_page_ops owner_ops;
bool owner_isolate(struct page *, unsigned int) { return true; }
// Moves the owner's claim as well as the bytes: the destination gains the reference and the
// movable mark, the source loses both. The swap in the owned set comes last, so release() later
// frees the page that now holds the data.
int owner_migrate(struct page *dst, struct page *src, int)
{
	memcpy(page_address(dst), page_address(src), PAGE_SIZE);
	get_page(dst);
	__SetPageMovable(dst, &owner_ops);
	__ClearPageMovable(src);
	put_page(src);
	owned.erase(src);
	owned.insert(dst);
	return 0;
}
// Isolation changes no owner state, so a page that is put back has nothing to undo.
void owner_putback(struct page *) {}
const struct movable_page_ops owner_ops = { owner_isolate, owner_migrate, owner_putback };

// Every other frame of the zone in use: movable test pages, or pages
// nobody can move. No free block above order 0 is left.
void fragment(bool movable, std::vector<struct page *> &fixed)
{
	std::vector<struct page *> all;
	struct page *p;
	// The loop runs until the allocator fails. __GFP_MEMALLOC lets it go below the watermarks to
	// the last free page, and __GFP_NOWARN keeps that expected failure quiet.
	while ((p = alloc_page(__GFP_MEMALLOC | __GFP_MOVABLE | __GFP_NOWARN)))
		all.push_back(p);
	// Pages are given back only once all are taken; freed inside the loop above, they would just
	// be handed out again.
	for (struct page *pg : all) {
		// Order-0 buddies differ in the lowest bit of the frame number. With frame 6 kept and
		// frame 7 freed, 7 has no free buddy to merge with, so it stays a block of order 0.
		if (page_to_pfn(pg) & 1) {
			__free_page(pg);
		} else if (movable) {
			__SetPageMovable(pg, &owner_ops);
			owned.insert(pg);
		} else {
			fixed.push_back(pg);
		}
	}
	// Freed pages may still sit in per-CPU lists. Draining puts them on the zone's free lists,
	// where compaction and the free counts can see them.
	pcp_drain_everywhere(nullptr);
}

// Undoes fragment() for both kinds of page. The movable mark is cleared before the owner's
// reference is dropped, so that no page is freed with it on. Both containers end up empty, so
// calling it with nothing taken does nothing.
void release(std::vector<struct page *> &fixed)
{
	for (struct page *p : owned) {
		__ClearPageMovable(p);
		put_page(p);
	}
	owned.clear();
	for (struct page *p : fixed)
		__free_page(p);
	fixed.clear();
	pcp_drain_everywhere(nullptr);
}

// Builds by hand the request the allocator would pass down, so that tests can call
// compaction_try_direct without going through the slow path. The search starts at the first entry
// of the node's fallback list.
struct alloc_request request_for(gfp_t gfp)
{
	struct alloc_request ac = {};
	ac.zonelist = &contig_page_data.fallback_list;
	ac.preferred_ref = ac.zonelist->refs;
	ac.migratetype = gfp_migratetype(gfp);
	ac.highest_zone = gfp_zone(gfp);
	return ac;
}

// Calls the table's handler as a write to the sysctl file would. The text goes in without its
// terminator, the length alone marking its end, and must fit in 16 bytes.
int sysctl_write(struct ctl_table *t, const char *text)
{
	char buf[16];
	size_t len = strlen(text);
	loff_t pos = 0;
	memcpy(buf, text, len);
	return t->proc_handler(t, 1, buf, &len, &pos);
}

// Returns the live table entry, not a copy. An unknown name aborts the run, so callers need no
// null check.
struct ctl_table *vm_entry(const char *name)
{
	for (auto &t : vm_compaction)
		if (!strcmp(t.procname, name))
			return &t;
	abort();
}

} // namespace

// Keeps the tests independent on one shared zone: each may fragment it, defer it or change the two
// sysctls, and TearDown puts these back.
struct compaction : ::testing::Test {
	std::vector<struct page *> fixed;
	struct zone saved_zone_state;
	int saved_proactiveness = sysctl_compaction_proactiveness;
	int saved_threshold = sysctl_extfrag_threshold;
	static void SetUpTestSuite() { ktest_process_boot(); }
	void SetUp() override { saved_zone_state = *normal(); }
	void TearDown() override
	{
		release(fixed);
		struct zone *z = normal();
		// Only the deferral fields are copied back from the saved zone. Restoring the whole
		// structure would overwrite free lists and counters that have moved on since SetUp.
		z->compact_considered = saved_zone_state.compact_considered;
		z->compact_defer_shift = saved_zone_state.compact_defer_shift;
		z->compact_order_failed = saved_zone_state.compact_order_failed;
		sysctl_compaction_proactiveness = saved_proactiveness;
		sysctl_extfrag_threshold = saved_threshold;
		// What kswapd does when it goes to sleep: marks of earlier runs go.
		z->compact_blockskip_flush = true;
		node_reset_skip_marks(&contig_page_data);
	}
};

TEST_F(compaction, deferral)
{
	// A zone of its own is enough here, since deferral works on three fields of the structure
	// alone.
	struct zone z = {};
	z.compact_order_failed = 4;
	for (int i = 0; i < 100; i++)
		ASSERT_FALSE(compaction_deferred(&z, 3)) << "below the failed order";

	// Each recorded failure raises the shift by one, and the window is 1 << shift attempts: six
	// failures give 64.
	for (int i = 0; i < 6; i++)
		compaction_defer(&z, 4);
	EXPECT_EQ(z.compact_defer_shift, 6u);
	// Asking is what counts an attempt, so these calls themselves use up the first 63 of the 64.
	for (int i = 1; i <= 63; i++)
		ASSERT_TRUE(compaction_deferred(&z, 4)) << "attempt " << i;
	EXPECT_FALSE(compaction_deferred(&z, 4)) << "the 64th is tried";
	EXPECT_FALSE(compaction_deferred(&z, 4)) << "and so is every one after it";
	compaction_defer(&z, 4);
	EXPECT_EQ(z.compact_defer_shift, 6u) << "capped";

	// A successful run at order 4 moves the failed order to 5. The next question is asked at order
	// 5 itself, and the cleared shift lets it through at once.
	compaction_defer_clear(&z, 4, true);
	EXPECT_EQ(z.compact_defer_shift, 0u);
	EXPECT_EQ(z.compact_considered, 0u);
	EXPECT_EQ(z.compact_order_failed, 5);
	EXPECT_FALSE(compaction_deferred(&z, 5));
}

TEST_F(compaction, suitability_by_fragmentation_index)
{
	struct {
		int threshold;
		int order;
		int free_order; // the order of the zone's 100 free blocks; -1: none
		bool suitable;
	} cases[] = {
		{ 1000, 4, 0, false }, // index 928: lack of memory
		{ 1000, 4, 5, true },  // a block that will do: index -1000
		{ 500, 4, 0, true },
		{ 0, 4, 0, true },
		{ 0, 4, -1, false }, // no free blocks: index 0
		{ 1000, 3, 0, true }, // not costly: the index is not asked
	};
	// With 100 free single pages and order 4, the index is 1000 - (1000 + 100 * 1000 / 16) / 100 =
	// 1000 - 72 = 928. Compaction is worth trying only when the index is above the threshold, so
	// 928 passes at 500 and fails at 1000.
	for (auto &c : cases) {
		struct zone z = {};
		z.node = &contig_page_data;
		// Plenty of free pages against zero watermarks, so the margin check passes and the index
		// alone decides the costly orders.
		atomic_long_set(&z.counters[NR_FREE_PAGES], 100000);
		if (c.free_order >= 0)
			z.free_lists[c.free_order].nr_free = 100;
		sysctl_extfrag_threshold = c.threshold;
		EXPECT_EQ(compaction_zone_suitable(&z, c.order, ZONE_NORMAL), c.suitable)
			<< "threshold " << c.threshold << " order " << c.order << " free order " << c.free_order;
	}
	// The zone must keep a margin of free pages for migration itself.
	struct zone z = {};
	z.node = &contig_page_data;
	z.watermark[WMARK_MIN] = 100;
	// The margin is twice the block size: 2 << 3 = 16 pages over the minimum mark of 100. Exactly
	// 116 free pages are refused and 117 pass, so the mark must be exceeded.
	atomic_long_set(&z.counters[NR_FREE_PAGES], 100 + (2 << 3));
	EXPECT_FALSE(compaction_zone_suitable(&z, 3, ZONE_NORMAL));
	atomic_long_set(&z.counters[NR_FREE_PAGES], 100 + (2 << 3) + 1);
	EXPECT_TRUE(compaction_zone_suitable(&z, 3, ZONE_NORMAL));
}

TEST_F(compaction, direct_compaction_needs_io)
{
	struct alloc_request ac = request_for(GFP_KERNEL);
	// A non-null start value, so that the null check below proves the call wrote to it even though
	// it skipped the work.
	struct page *captured = (struct page *)1;
	unsigned long scanned = events(COMPACTMIGRATE_SCANNED) + events(COMPACTFREE_SCANNED);
	EXPECT_EQ(compaction_try_direct(GFP_NOIO, 3, 0, &ac, COMPACTION_PRIORITY_SYNC_LIGHT, &captured),
		  COMPACTION_SKIPPED);
	EXPECT_EQ(captured, nullptr);
	EXPECT_EQ(events(COMPACTMIGRATE_SCANNED) + events(COMPACTFREE_SCANNED), scanned);
	// With I/O allowed a zone that meets its watermark needs nothing done.
	EXPECT_EQ(compaction_try_direct(GFP_KERNEL, 3, 0, &ac, COMPACTION_PRIORITY_SYNC_LIGHT, &captured),
		  COMPACTION_SUCCESS);
}

TEST_F(compaction, only_synchronous_direct_runs_defer_a_failing_zone)
{
	// Pages without movable operations leave the run no way to build an order-3 block, so both
	// priorities must fail.
	fragment(false, fixed);
	struct alloc_request ac = request_for(GFP_KERNEL);
	struct {
		enum compaction_priority prio;
		unsigned int shift_after;
	} cases[] = {
		{ COMPACTION_PRIORITY_ASYNC, 0 },
		{ COMPACTION_PRIORITY_SYNC_LIGHT, 1 },
	};
	for (auto &c : cases) {
		struct zone *z = normal();
		z->compact_considered = 0;
		z->compact_defer_shift = 0;
		// Above every order, so order 3 is not deferred on entry. A recorded failure then shows
		// twice, as a shift of 1 and as a failed order of 3.
		z->compact_order_failed = MAX_ORDER + 1;
		struct page *captured;
		enum compaction_result r = compaction_try_direct(GFP_KERNEL, 3, 0, &ac, c.prio, &captured);
		EXPECT_TRUE(r == COMPACTION_COMPLETE || r == COMPACTION_PARTIAL_SKIPPED) << "prio " << c.prio << ": " << r;
		EXPECT_EQ(z->compact_defer_shift, c.shift_after) << "prio " << c.prio;
		EXPECT_EQ(z->compact_order_failed, c.shift_after ? 3 : MAX_ORDER + 1) << "prio " << c.prio;
	}
}

TEST_F(compaction, the_slow_path_compacts_a_fragmented_zone)
{
	fragment(true, fixed);
	// GFP_NOWAIT may not compact directly, so its failure shows that no order-3 block is free yet.
	ASSERT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 3), nullptr) << "fragmented";
	unsigned long stall = events(COMPACTSTALL), success = events(COMPACTSUCCESS);
	struct page *p = alloc_pages(GFP_KERNEL, 3);
	ASSERT_NE(p, nullptr);
	EXPECT_GT(events(COMPACTSTALL), stall);
	// The slow path may enter compaction more than once before it gets a block, so stalls are only
	// bounded from below, while success is counted once.
	EXPECT_EQ(events(COMPACTSUCCESS), success + 1);
	__free_pages(p, 3);
}

TEST_F(compaction, writing_1_to_compact_memory_makes_whole_blocks)
{
	fragment(true, fixed);
	ASSERT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 9), nullptr) << "fragmented";
	struct ctl_table *t = vm_entry("compact_memory");
	EXPECT_EQ(t->mode, 0200);
	unsigned long scanned = events(COMPACTMIGRATE_SCANNED);

	EXPECT_EQ(sysctl_write(t, "2"), -EINVAL);
	EXPECT_EQ(sysctl_compact_memory, 2) << "stored all the same";
	EXPECT_EQ(events(COMPACTMIGRATE_SCANNED), scanned) << "nothing compacted";
	EXPECT_EQ(alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 9), nullptr);

	EXPECT_EQ(sysctl_write(t, "1"), 0);
	EXPECT_GT(events(COMPACTMIGRATE_SCANNED), scanned);
	// Again without direct compaction, so the 512-page block must come from the sysctl write and
	// not from this allocation.
	struct page *p = alloc_pages(GFP_NOWAIT | __GFP_NOWARN, 9);
	ASSERT_NE(p, nullptr);
	__free_pages(p, 9);
	// Pages that moved were re-entered by owner_migrate. One reference each means that migration
	// kept none of its own.
	for (struct page *pg : owned)
		EXPECT_TRUE(page_has_movable_ops(pg) && page_ref_count(pg) == 1);
}

TEST_F(compaction, sysctl_ranges)
{
	struct {
		const char *name;
		const char *value;
		int result;
	} cases[] = {
		{ "compaction_proactiveness", "101", -EINVAL },
		{ "compaction_proactiveness", "0", 0 },
		{ "extfrag_threshold", "1001", -EINVAL },
		{ "extfrag_threshold", "1000", 0 },
		{ "compact_unevictable_allowed", "2", -EINVAL },
		{ "compact_unevictable_allowed", "1", 0 },
	};
	for (auto &c : cases)
		EXPECT_EQ(sysctl_write(vm_entry(c.name), c.value), c.result) << c.name << "=" << c.value;
	EXPECT_EQ(sysctl_compaction_proactiveness, 0);
	EXPECT_EQ(sysctl_extfrag_threshold, 1000);
}

TEST_F(compaction, kcompactd_wake_and_marks)
{
	struct pglist_data *pgdat = &contig_page_data;
	int order = pgdat->kcompactd_max_order, idx = pgdat->kcompactd_highest_zoneidx;
	pgdat->kcompactd_max_order = 0;
	pgdat->kcompactd_highest_zoneidx = 1;
	// Wakes merge into one pending request: the order only rises and the zone index only falls.
	// From (0, 1), a wake for (3, 0) gives (3, 0), and one for (2, 1) then changes neither.
	kcompactd_wake(pgdat, 0, 0);
	EXPECT_EQ(pgdat->kcompactd_max_order, 0);
	EXPECT_EQ(pgdat->kcompactd_highest_zoneidx, 1) << "an order-0 wake changes nothing";
	kcompactd_wake(pgdat, 3, 0);
	EXPECT_EQ(pgdat->kcompactd_max_order, 3);
	EXPECT_EQ(pgdat->kcompactd_highest_zoneidx, 0);
	kcompactd_wake(pgdat, 2, 1);
	EXPECT_EQ(pgdat->kcompactd_max_order, 3) << "the largest order waits";
	EXPECT_EQ(pgdat->kcompactd_highest_zoneidx, 0) << "and the lowest index";
	pgdat->kcompactd_max_order = order;
	pgdat->kcompactd_highest_zoneidx = idx;

	struct {
		int proactiveness;
		unsigned int low, high;
	} marks[] = { { 100, 5, 15 }, { 95, 5, 15 }, { 20, 80, 90 }, { 0, 100, 100 } };
	// The low mark is 100 less the proactiveness, but at least 5; the high mark is 10 above it,
	// but at most 100. So 20 gives 80 and 90, while 100 gives 5 and 15.
	for (auto &m : marks) {
		sysctl_compaction_proactiveness = m.proactiveness;
		EXPECT_EQ(compaction_proactive_mark(true), m.low) << m.proactiveness;
		EXPECT_EQ(compaction_proactive_mark(false), m.high) << m.proactiveness;
	}
}

// The thread's sleeps, seen through its proactive passes on a zone that
// no pass can mend: each pass adds to the daemon's scan counter.
TEST_F(compaction, kcompactd_proactive_passes_and_their_back_off)
{
	ktest_sched_boot();
	ktest_kthreadd_start();
	sysctl_compaction_proactiveness = 0;
	ASSERT_EQ(kcompactd_start_node(0), 0);
	// Lets the new thread run up to its first sleep, so that the passes counted below start from a
	// waiting thread.
	ktest_run_tasks();
	// Kernel stacks need blocks of two pages: the thread exists before the zone is cut up.
	fragment(false, fixed);
	ASSERT_GT(node_fragmentation_score(&contig_page_data), 90u);
	// Advances the clock and then lets the woken tasks run. A pass is known by its scanning,
	// whether or not it achieves anything.
	auto passes_after = [](unsigned long ticks) {
		unsigned long before = events(KCOMPACTD_MIGRATE_SCANNED);
		ktest_tick(ticks);
		ktest_run_tasks();
		return events(KCOMPACTD_MIGRATE_SCANNED) != before;
	};

	EXPECT_FALSE(passes_after(5000)) << "no time-out at proactiveness 0";

	// Raising it wakes the thread for a pass at once.
	EXPECT_EQ(sysctl_write(vm_entry("compaction_proactiveness"), "100"), 0);
	EXPECT_TRUE(passes_after(1)) << "the write's trigger";
	// The score did not drop: the next pass waits 3200 ticks, not 50.
	EXPECT_FALSE(passes_after(3000));
	// The 3000 ticks before fall short of the 3200, and these 300 bring the total to 3300, past
	// the time-out.
	EXPECT_TRUE(passes_after(300));
	kcompactd_stop_node(0);
	EXPECT_EQ(contig_page_data.kcompactd, nullptr);
}
