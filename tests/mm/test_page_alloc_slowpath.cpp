// The allocation slow path over a 64 MiB arena driven into shortage: the
// reserves by caller, the retry limits of reclaim, the high-order atomic
// reserve before the OOM step, the costly-order and no-retry give-ups, the
// never-failing requests and the rate-limited failure report. Nothing is
// on the LRU lists, so direct reclaim frees nothing: each reclaim round
// shows as one "allocstall" and
// the OOM step as one call of the OOM notifier chain; with no process to
// kill, an OOM step whose notifier frees nothing ends in the deadlock panic.
#include <algorithm>
#include <set>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "../../mm/internal.h"
#include "support/kwarn.h"
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mmzone.h>
#include <zelvo/vmstat.h>
#include <zelvo/oom.h>
#include <zelvo/notifier.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>

static struct zone *normal() { return &contig_page_data.zones[ZONE_NORMAL]; }
static long zone_free() { return zone_page_state(normal(), NR_FREE_PAGES); }
static unsigned long stalls() { return vm_event_states.event[ALLOCSTALL_NORMAL]; }

// The OOM notifier: counts its calls and gives back what the test lends it.
static unsigned int oom_calls;
static std::vector<struct page *> oom_gives_back;

static int oom_notify(struct notifier_block *nb, unsigned long val, void *data)
{
	(void)nb;
	(void)val;
	oom_calls++;
	for (struct page *p : oom_gives_back)
		__free_page(p);
	*(unsigned long *)data += oom_gives_back.size();
	oom_gives_back.clear();
	pcp_drain_zone_or_all(nullptr);
	return NOTIFY_OK;
}

static struct notifier_block oom_nb = {.notifier_call = oom_notify};

class slowpath : public testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (ktest_booted())
			return;
		ktest_boot();
		pageset_init_boot();
		watermarks_init_boot();
	}

	void SetUp() override
	{
		ASSERT_EQ(register_oom_notifier(&oom_nb), 0);
		oom_calls = 0;
		min = (long)normal()->watermark[WMARK_MIN];
		ASSERT_GT(min, 64);
	}

	void TearDown() override
	{
		unregister_oom_notifier(&oom_nb);
		for (struct page *p : held)
			__free_page(p);
		held.clear();
		pcp_drain_zone_or_all(nullptr);
	}

	// Takes every free page, then frees `left` pages whose buddies stay
	// taken: exactly that many free pages, all single, none on a per-CPU list.
	void leave_free(long left)
	{
		const gfp_t all = GFP_ATOMIC | __GFP_MEMALLOC | __GFP_NOWARN;
		for (;;) {
			while (struct page *p = alloc_page(all))
				held.push_back(p);
			pcp_drain_zone_or_all(nullptr);
			if (zone_free() == 0)
				break;
		}
		std::set<unsigned long> pfns;
		for (struct page *p : held)
			pfns.insert(page_to_pfn(p));
		std::vector<struct page *> keep;
		for (struct page *p : held) {
			unsigned long pfn = page_to_pfn(p);
			if (left > 0 && !(pfn & 1) && pfns.count(pfn + 1)) {
				__free_page(p);
				left--;
			} else {
				keep.push_back(p);
			}
		}
		held.swap(keep);
		pcp_drain_zone_or_all(nullptr);
		// Taking every page mixed page blocks and boosted the watermark;
		// kswapd would balance the boost away; it is not started here.
		normal()->boost = 0;
	}

	// Pages lent to the OOM notifier, taken from those the test holds.
	void lend_to_oom(size_t n)
	{
		for (size_t i = 0; i < n; i++) {
			oom_gives_back.push_back(held.back());
			held.pop_back();
		}
	}

	// Nobody here can be killed, so an OOM step that frees nothing stops
	// the system: the panic comes back here and the OOM lock the allocator
	// held is released. The page, or null; *deadlocked tells which end.
	struct page *alloc_unless_deadlocked(gfp_t gfp, unsigned int order, bool *deadlocked)
	{
		struct page *page = nullptr;
		std::string msg;
		*deadlocked = ktest_catch_panic([&] { page = alloc_pages(gfp, order); }, &msg);
		if (*deadlocked) {
			EXPECT_EQ(msg, "System is deadlocked on memory");
			mutex_unlock(&oom_lock);
		}
		return page;
	}

	// Lets the failure report's 10-second interval run out.
	static void report_interval_passes() { ktest_tick(10 * HZ + 1); }

	long min = 0;
	std::vector<struct page *> held;
};

// Each request fails in a zone at 3/4 of its min watermark with only single
// pages free, after a fixed number of reclaim rounds, with or without the
// OOM step.
TEST_F(slowpath, give_up_rules_by_mask_and_order)
{
	struct rule {
		const char *what;
		gfp_t gfp;
		unsigned int order;
		unsigned long rounds;
		unsigned int oom;
	};
	const rule rules[] = {
		// Free + reclaimable pages would pass min: retried until the 17th
		// round without progress, then the OOM step.
		{"GFP_KERNEL order 0", GFP_KERNEL, 0, 17, 1},
		// No order-3 block could pass: one round, and not costly, so OOM.
		{"GFP_KERNEL order 3", GFP_KERNEL, 3, 1, 1},
		// Costly without __GFP_RETRY_MAYFAIL: one round, no OOM.
		{"GFP_KERNEL order 4", GFP_KERNEL, 4, 1, 0},
		// Costly orders never reach the killer.
		{"__GFP_RETRY_MAYFAIL order 4", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 4, 1, 0},
		// __GFP_RETRY_MAYFAIL fails rather than kill, whatever the order.
		{"__GFP_RETRY_MAYFAIL order 0", GFP_KERNEL | __GFP_RETRY_MAYFAIL, 0, 17, 0},
		// Early compaction was skipped: fails before any reclaim.
		{"__GFP_NORETRY order 4", GFP_KERNEL | __GFP_NORETRY, 4, 0, 0},
		{"__GFP_NORETRY order 0", GFP_KERNEL | __GFP_NORETRY, 0, 1, 0},
		{"GFP_NOWAIT", GFP_NOWAIT, 0, 0, 0},
		{"__GFP_THISNODE", GFP_KERNEL | __GFP_THISNODE, 0, 17, 0},
	};
	leave_free(min * 3 / 4);
	for (const rule &r : rules) {
		SCOPED_TRACE(r.what);
		unsigned long before = stalls();
		oom_calls = 0;
		bool deadlocked = false;
		EXPECT_EQ(alloc_unless_deadlocked(r.gfp | __GFP_NOWARN, r.order, &deadlocked), nullptr);
		EXPECT_EQ(stalls() - before, r.rounds);
		EXPECT_EQ(oom_calls, r.oom);
		EXPECT_EQ(deadlocked, r.oom != 0) << "the OOM step found nobody to kill";
		EXPECT_EQ(zone_free(), min * 3 / 4) << "nothing lost";
	}
}

// Compactions that succeed yet leave the request unserved: 16 retries at
// the order's lowest priority, 4 above order 3; each failure at a higher
// priority first lowers the priority and starts the count again.
TEST_F(slowpath, compaction_retry_limits_by_order)
{
	const struct {
		unsigned int order;
		enum compaction_priority floor;
		int retries;
	} cases[] = {
		{1, COMPACTION_PRIORITY_SYNC_FULL, 16},
		{3, COMPACTION_PRIORITY_SYNC_FULL, 16},
		{4, COMPACTION_PRIORITY_SYNC_LIGHT, 4},
	};
	for (auto &c : cases) {
		enum compaction_priority prio = c.floor;
		int retries = 0, granted = 0;
		while (granted < 100 && should_compact_retry(c.order, nullptr, 0, COMPACTION_SUCCESS, &prio, &retries))
			granted++;
		EXPECT_EQ(granted, c.retries) << "order " << c.order;
		EXPECT_EQ(prio, c.floor) << "order " << c.order;

		prio = COMPACTION_PRIORITY_ASYNC;
		retries = c.retries;
		EXPECT_TRUE(should_compact_retry(c.order, nullptr, 0, COMPACTION_SUCCESS, &prio, &retries));
		EXPECT_EQ(prio, COMPACTION_PRIORITY_ASYNC - 1) << "order " << c.order;
		EXPECT_EQ(retries, 0);
	}
	enum compaction_priority prio = COMPACTION_PRIORITY_ASYNC;
	int retries = 0;
	EXPECT_FALSE(should_compact_retry(0, nullptr, 0, COMPACTION_SUCCESS, &prio, &retries)) << "order 0";
}

TEST_F(slowpath, reclaim_rounds_stop_at_a_zone_no_reclaim_could_lift)
{
	// Twice the free pages stays below min: no point retrying.
	leave_free(min / 3);
	unsigned long before = stalls();
	bool deadlocked = false;
	EXPECT_EQ(alloc_unless_deadlocked(GFP_KERNEL | __GFP_NOWARN, 0, &deadlocked), nullptr);
	EXPECT_TRUE(deadlocked);
	EXPECT_EQ(stalls() - before, 1u);
	EXPECT_EQ(oom_calls, 1u);
}

TEST_F(slowpath, atomic_reserve_is_released_before_the_oom_step)
{
	leave_free(min * 3 / 4);
	// Turn the page block of a free page into a high-order atomic reserve.
	struct page *free_page_in_block = nullptr;
	for (unsigned long pfn = 0; pfn < max_mapnr && !free_page_in_block; pfn++)
		if (PageBuddy(pfn_to_page(pfn)))
			free_page_in_block = pfn_to_page(pfn);
	ASSERT_NE(free_page_in_block, nullptr);
	highatomic_reserve_block(free_page_in_block, normal());
	ASSERT_EQ(normal()->reserved_highatomic, pageblock_nr_pages);

	unsigned long before = stalls();
	bool deadlocked = false;
	EXPECT_EQ(alloc_unless_deadlocked(GFP_KERNEL | __GFP_NOWARN, 0, &deadlocked), nullptr);
	EXPECT_TRUE(deadlocked);
	EXPECT_EQ(normal()->reserved_highatomic, 0u) << "released on the way";
	EXPECT_NE(pageblock_migratetype(free_page_in_block, page_to_pfn(free_page_in_block)), MIGRATE_HIGHATOMIC);
	EXPECT_EQ(stalls() - before, 17u);
	EXPECT_EQ(oom_calls, 1u) << "then the OOM step";
}

TEST_F(slowpath, memory_given_back_in_the_oom_step_ends_the_retries)
{
	leave_free(min * 3 / 4);
	lend_to_oom((size_t)min);
	unsigned long before = stalls();
	struct page *page = alloc_page(GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	held.push_back(page);
	EXPECT_EQ(oom_calls, 1u);
	EXPECT_EQ(stalls() - before, 17u) << "no further round once the retry found memory";
}

TEST_F(slowpath, never_failing_requests)
{
	ktest_expect_warning("mm/page_alloc.cpp:");
	// Below what even an atomic request may use.
	leave_free(min / 4);
	// Without direct reclaim it cannot keep its promise: a warning and the report.
	report_interval_passes();
	unsigned int warnings = ktest_warning_count();
	KlogCapture log;
	EXPECT_EQ(alloc_page(GFP_ATOMIC | __GFP_NOFAIL), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_TRUE(log.contains("page allocation failure: order:0, mode:0x8820(GFP_ATOMIC|__GFP_NOFAIL)"))
		<< log.joined();
	report_interval_passes();
	EXPECT_EQ(alloc_page(GFP_ATOMIC | __GFP_NOFAIL), nullptr);
	EXPECT_EQ(ktest_warning_count(), warnings + 1) << "warned once";

	// With it, an OOM step that made progress (its notifier gave a page
	// back) hands out the reserve at once.
	warnings = ktest_warning_count();
	long free = zone_free();
	for (int i = 0; i < 2; i++) {
		lend_to_oom(1);
		struct page *page = alloc_page(GFP_KERNEL | __GFP_NOFAIL);
		ASSERT_NE(page, nullptr);
		held.push_back(page);
		EXPECT_EQ((unsigned long)page->lru.next, 2u) << "marked as taken from the reserve";
	}
	pcp_drain_zone_or_all(nullptr);
	EXPECT_EQ(zone_free(), free) << "each took what the notifier gave back";
	EXPECT_EQ(oom_calls, 2u);
	EXPECT_EQ(ktest_warning_count(), warnings);
}

TEST_F(slowpath, failure_report_once_per_interval)
{
	leave_free(min / 4);
	report_interval_passes();
	KlogCapture log;
	unsigned int warnings = ktest_warning_count();
	EXPECT_EQ(alloc_page(GFP_ATOMIC | __GFP_NOWARN), nullptr);
	EXPECT_TRUE(log.lines().empty()) << "__GFP_NOWARN is silent: " << log.joined();

	EXPECT_EQ(alloc_page(GFP_ATOMIC), nullptr);
	std::string text = log.joined();
	EXPECT_NE(text.find(std::string(current->command_name) +
			    ": page allocation failure: order:0, mode:0x820(GFP_ATOMIC), nodemask=(null)"),
		  std::string::npos)
		<< text;
	EXPECT_NE(text.find("Call Trace:"), std::string::npos) << "with a stack dump";
	EXPECT_NE(text.find("Mem-Info:"), std::string::npos);
	// Only single pages are free, in blocks of one type or more.
	EXPECT_NE(text.find("Normal: " + std::to_string(min / 4) + "*4kB ("), std::string::npos) << text;
	EXPECT_NE(text.find("0*4096kB 0*8192kB = " + std::to_string(min / 4 * 4) + "kB"), std::string::npos);
	EXPECT_EQ(ktest_warning_count(), warnings) << "a report, not a warning";

	log.clear();
	EXPECT_EQ(alloc_page(GFP_ATOMIC), nullptr);
	EXPECT_EQ(alloc_pages(GFP_KERNEL, 4), nullptr);
	EXPECT_FALSE(log.contains("page allocation failure")) << "one report per 10 seconds";

	report_interval_passes();
	log.clear();
	EXPECT_EQ(alloc_page(GFP_ATOMIC), nullptr);
	std::vector<std::string> texts = log.texts();
	ASSERT_FALSE(texts.empty());
	EXPECT_EQ(texts[0], "warn_alloc: 2 callbacks suppressed");
	EXPECT_TRUE(log.contains("page allocation failure: order:0"));
}

TEST_F(slowpath, reserves_by_caller)
{
	// An atomic request may go below min (to 3/8 of it), an ordinary one not.
	leave_free(min * 3 / 4);
	long free = zone_free();
	struct page *atomic = alloc_page(GFP_ATOMIC);
	ASSERT_NE(atomic, nullptr);
	held.push_back(atomic);
	EXPECT_EQ((unsigned long)atomic->lru.next, 0u) << "within the watermarks";
	EXPECT_EQ(alloc_page(GFP_NOWAIT | __GFP_NOWARN), nullptr) << "no __GFP_HIGH: no share of min";

	// Reclaim's own allocations may use everything, unless told not to.
	current->flags |= PF_MEMALLOC;
	struct page *memalloc = alloc_page(GFP_KERNEL | __GFP_NOWARN);
	EXPECT_EQ(alloc_page(GFP_KERNEL | __GFP_NOMEMALLOC | __GFP_NOWARN), nullptr);
	current->flags &= ~PF_MEMALLOC;
	ASSERT_NE(memalloc, nullptr);
	held.push_back(memalloc);
	EXPECT_EQ((unsigned long)memalloc->lru.next, 2u);

	// So does a real-time task, before it would reclaim.
	unsigned long before = stalls();
	int prio = current->effective_prio;
	current->effective_prio = MAX_RT_PRIO - 1;
	struct page *rt = alloc_page(GFP_KERNEL | __GFP_NOWARN);
	current->effective_prio = prio;
	ASSERT_NE(rt, nullptr);
	held.push_back(rt);
	EXPECT_EQ(stalls(), before);

	// An OOM victim gets half the min reserve more, but no reclaim loop.
	init_signals.oom_victim_mm = (struct mm_struct *)&init_signals;
	struct page *victim = alloc_page(GFP_KERNEL | __GFP_NOWARN);
	init_signals.oom_victim_mm = nullptr;
	ASSERT_NE(victim, nullptr);
	held.push_back(victim);
	EXPECT_EQ(stalls(), before) << "served before reclaim";
	pcp_drain_zone_or_all(nullptr);
	EXPECT_EQ(zone_free(), free - 4);
}
