// Reclaim above folio eviction: the anonymous/file scan balance, the
// isolation throttle, direct and cgroup reclaim with their retries and
// throttling, node reclaim's repeat rule and tail flags, and kswapd (its
// wake-up rules, the balancing run, its nap, and the real thread) on the
// test clock. List sizes, free counts and boosts are set by the tests.
#include <vector>

#include "support/kpagewrite.h"
#include "support/ktask.h"
#include "support/kboot.h"
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>
#include <zelvo/writeback.h>
#include <zelvo/compaction.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/lru_gen.h>

#include "../../mm/internal.h"

static struct pglist_data *node0() { return NODE_DATA(0); }
static struct zone *zone0() { return &node0()->zones[ZONE_NORMAL]; }
static struct lruvec *vec() { return memcg_lruvec(nullptr, node0()); }
static unsigned long event(enum vm_event_item e) { return vm_event_states.event[e]; }

// Moves a counter by delta for the test's duration.
struct zone_bias {
	enum zone_stat_item item;
	long delta;
	zone_bias(enum zone_stat_item i, long d) : item(i), delta(d) { mod_zone_page_state(zone0(), item, delta); }
	~zone_bias() { mod_zone_page_state(zone0(), item, -delta); }
};
struct node_bias {
	enum node_stat_item item;
	long delta;
	node_bias(enum node_stat_item i, long d) : item(i), delta(d) { mod_node_page_state(node0(), item, delta); }
	~node_bias() { mod_node_page_state(node0(), item, -delta); }
};
// The zone's free count set to n.
struct free_pages_set : zone_bias {
	explicit free_pages_set(long n) : zone_bias(NR_FREE_PAGES, n - zone_page_state(zone0(), NR_FREE_PAGES)) {}
};
// Short of the high mark, but allocations still pass the low one.
static long between_low_and_high() { return (long)(low_wmark_pages(zone0()) + high_wmark_pages(zone0())) / 2; }
// Runs the body as kswapd does: marked as kswapd and allocating for reclaim.
template <typename F> static void as_kswapd(F body)
{
	unsigned int saved = current->flags;
	current->flags |= TASKF_KSWAPD | PF_MEMALLOC;
	body();
	current->flags = saved;
}

// The request a recording writepage sees, to tell at which depth it wrote.
static struct reclaim_request *watched;
static std::vector<int> write_priorities;
static int recording_writepage(struct page *page, struct writeback_control *wbc)
{
	// Only reclaim's own writes: a flusher it woke may write the folio too.
	if (wbc->flags & WBC_FOR_RECLAIM)
		write_priorities.push_back(watched ? watched->priority : -100);
	return ktest_pw_writepage(page, wbc);
}
static const struct address_space_operations recording_aops = [] {
	struct address_space_operations ops = ktest_pw_aops;
	ops.writepage = recording_writepage;
	return ops;
}();

struct reclaim : ktest_pw_file {
	int saved_swappiness = vm_swappiness;
	int saved_laptop = laptop_mode;
	long saved_swap = get_nr_swap_pages();
	std::vector<struct folio *> pinned;

	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		ktest_process_boot();
		ktest_kthreadd_start();
		pageset_init_boot();
		ASSERT_EQ(watermarks_init_boot(), 0);
		ASSERT_FALSE(lru_gen_enabled()) << "the two-list policy";
	}
	void SetUp() override
	{
		ktest_pw_file::SetUp();
		mapping->a_ops = &recording_aops;
		write_priorities.clear();
		watched = nullptr;
		node0()->kswapd_failures = 0;
		node0()->flags = 0;
	}
	void TearDown() override
	{
		for (auto *f : pinned)
			put_page(&f->page);
		pinned.clear();
		vm_swappiness = saved_swappiness;
		laptop_mode = saved_laptop;
		atomic_long_set(&nr_swap_pages, saved_swap);
		node0()->kswapd_failures = 0;
		node0()->flags = 0;
		zone0()->boost = 0;
		ktest_pw_end_in_flight();
		ktest_pw_file::TearDown();
	}
	// Clean cached folios at [first, first + n), on the inactive list.
	void fill(unsigned long first, unsigned long n)
	{
		for (unsigned long i = first; i < first + n; i++)
			cache(i);
		lru_drain_local();
	}
	void activate(unsigned long first, unsigned long n)
	{
		for (unsigned long i = first; i < first + n; i++)
			folio_move_to_active(cached(i));
		lru_drain_local();
	}
	void pin(unsigned long first, unsigned long n)
	{
		for (unsigned long i = first; i < first + n; i++) {
			struct folio *f = cached(i);
			get_page(&f->page);
			pinned.push_back(f);
		}
	}
	// Runs the tasks a tick at a time until t ended; the ticks it took.
	static unsigned long run_ticking(struct task_struct *t)
	{
		unsigned long ticks = 0;
		ktest_run_tasks();
		while (!ktest_task_done(t) && ticks < 300) {
			ktest_tick(1);
			ticks++;
			ktest_run_tasks();
		}
		EXPECT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		return ticks;
	}
	static struct reclaim_request request(int priority)
	{
		struct reclaim_request rr = {};
		rr.gfp_mask = GFP_KERNEL;
		rr.target_pages = RECLAIM_BATCH;
		rr.priority = (s8)priority;
		rr.highest_zone = ZONE_MOVABLE;
		rr.allow_writepage = 1;
		rr.allow_unmap = 1;
		rr.allow_swap = 1;
		return rr;
	}
};

/* ---- Scan balance ---------------------------------------------------------- */

TEST_F(reclaim, scan_targets_by_swap_swappiness_priority_and_cgroup)
{
	// 400 pages on each evictable list, swap to spare, equal costs.
	zone_bias lists[] = {{NR_ZONE_INACTIVE_ANON, 400}, {NR_ZONE_ACTIVE_ANON, 400}, {NR_ZONE_INACTIVE_FILE, 400},
			     {NR_ZONE_ACTIVE_FILE, 400}};
	(void)lists;
	atomic_long_set(&nr_swap_pages, 1000);
	static int cgroup_stand_in;
	struct {
		const char *what;
		bool allow_swap;
		int swappiness, priority;
		bool for_cgroup;
		enum scan_balance mode;
		unsigned long anon, file;
	} cases[] = {
		{"swap not allowed", false, 200, 2, false, SCAN_BALANCE_FILE_ONLY, 0, 100},
		{"swappiness 100, equal costs", true, 100, 2, false, SCAN_BALANCE_FRACTION, 50, 50},
		{"global swappiness 0", true, 0, 2, false, SCAN_BALANCE_FRACTION, 0, 100},
		{"cgroup swappiness 0", true, 0, 2, true, SCAN_BALANCE_FILE_ONLY, 0, 100},
		{"priority 0 scans everything", true, 60, 0, false, SCAN_BALANCE_EQUAL, 400, 400},
		// 60 and 140 over anonymous and file costs of 30 each: 118 and 275.
		{"swappiness 60", true, 60, 2, false, SCAN_BALANCE_FRACTION, 30, 69},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		vm_swappiness = c.swappiness;
		struct reclaim_request rr = request(c.priority);
		rr.allow_swap = c.allow_swap;
		rr.anon_scan_cost = rr.file_scan_cost = 10;
		if (c.for_cgroup)
			rr.target_cgroup = (struct mem_cgroup *)&cgroup_stand_in;
		unsigned long t[NR_EVICTABLE_LRU_LISTS];
		EXPECT_EQ(compute_scan_targets(vec(), &rr, t), c.mode);
		EXPECT_EQ(t[LRU_INACTIVE_ANON], c.anon);
		EXPECT_EQ(t[LRU_ACTIVE_ANON], c.anon);
		EXPECT_EQ(t[LRU_INACTIVE_FILE], c.file);
		EXPECT_EQ(t[LRU_ACTIVE_FILE], c.file);
	}
	// No free swap at all: file only, whatever was allowed.
	atomic_long_set(&nr_swap_pages, 0);
	struct reclaim_request rr = request(2);
	unsigned long t[NR_EVICTABLE_LRU_LISTS];
	EXPECT_EQ(compute_scan_targets(vec(), &rr, t), SCAN_BALANCE_FILE_ONLY);
	EXPECT_EQ(t[LRU_INACTIVE_ANON], 0u);
}

TEST_F(reclaim, scan_balance_follows_the_cost_of_each_side)
{
	zone_bias lists[] = {{NR_ZONE_INACTIVE_ANON, 4000}, {NR_ZONE_INACTIVE_FILE, 4000}};
	(void)lists;
	atomic_long_set(&nr_swap_pages, 1000);
	vm_swappiness = 100;
	struct reclaim_request rr = request(2);
	// Anonymous reclaim cost three times as much: its share drops.
	rr.anon_scan_cost = 300;
	rr.file_scan_cost = 100;
	unsigned long t[NR_EVICTABLE_LRU_LISTS];
	compute_scan_targets(vec(), &rr, t);
	EXPECT_LT(t[LRU_INACTIVE_ANON], t[LRU_INACTIVE_FILE]);
	EXPECT_EQ(t[LRU_INACTIVE_ANON] + t[LRU_INACTIVE_FILE], 1000u - 1) << "the two shares split the scan";
}

TEST_F(reclaim, too_many_isolated_waits_once_then_gives_up)
{
	// Everything on the inactive file list is already isolated elsewhere.
	node_bias isolated(NR_ISOLATED_FILE, 1000);
	unsigned long got = ~0UL, slept = 0;
	struct task_struct *t = ktest_task_create("direct", [&] {
		current->flags &= ~TASKF_KTHREAD;
		struct reclaim_request rr = request(DEF_PRIORITY);
		unsigned long start = jiffies;
		got = scan_inactive_list(32, vec(), &rr, LRU_INACTIVE_FILE);
		slept = jiffies - start;
		current->flags |= TASKF_KTHREAD;
	});
	// Two jiffies from within the current one.
	EXPECT_LE(run_ticking(t), 3u);
	EXPECT_EQ(got, 0u);
	EXPECT_GE(slept, 2u);
	EXPECT_LE(slept, 3u);
}

TEST_F(reclaim, only_kswapd_cuts_the_scan_short_once_the_target_is_met)
{
	// 64 real file folios behind lists counted 4096 * 128 long on both
	// sides: half of 128 pages of each are planned at priority 12, in two
	// batches.
	zone_bias lists[] = {{NR_ZONE_INACTIVE_ANON, 4096 * 128}, {NR_ZONE_INACTIVE_FILE, 4096 * 128 - 64}};
	(void)lists;
	atomic_long_set(&nr_swap_pages, 1000);
	vm_swappiness = 100;
	for (bool kswapd : {false, true}) {
		SCOPED_TRACE(kswapd);
		truncate_inode_pages(mapping, 0);
		fill(0, 64);
		struct reclaim_request rr = request(DEF_PRIORITY);
		rr.target_pages = 1;
		unsigned int saved = current->flags;
		if (kswapd)
			current->flags |= TASKF_KSWAPD;
		reclaim_lruvec(vec(), &rr);
		current->flags = saved;
		// kswapd stops the file side after its first batch (the sides are
		// even) and scales the anonymous one down to nothing; direct
		// reclaim at the first priority scans all it planned.
		EXPECT_EQ(rr.reclaimed, kswapd ? 32u : 64u);
	}
}

/* ---- Direct and cgroup reclaim ---------------------------------------------- */

TEST_F(reclaim, direct_reclaim_frees_clean_cache_and_counts_a_stall)
{
	fill(0, 64);
	unsigned long stalls = event(ALLOCSTALL_NORMAL), steals = event(PGSTEAL_DIRECT);
	unsigned long got = direct_reclaim_pages(&node0()->fallback_list, 0, GFP_KERNEL, nullptr);
	EXPECT_GE(got, RECLAIM_BATCH);
	EXPECT_EQ(event(ALLOCSTALL_NORMAL), stalls + 1);
	EXPECT_EQ(event(PGSTEAL_DIRECT), steals + got);
	EXPECT_EQ(mapping->nrpages, 64 - got);

	// Nothing left that can go: no progress, one more stall.
	truncate_inode_pages(mapping, 0);
	EXPECT_EQ(direct_reclaim_pages(&node0()->fallback_list, 0, GFP_KERNEL, nullptr), 0u);
	EXPECT_EQ(event(ALLOCSTALL_NORMAL), stalls + 2);
}

TEST_F(reclaim, skipped_deactivation_retries_once_forcing_it)
{
	// Active and inactive lists of the same size: no deactivation is due,
	// and every inactive folio is in use. The first run frees nothing; the
	// forced run moves active folios down and frees them.
	fill(0, 16);
	activate(8, 8);
	pin(0, 8);
	record_refault_snapshot(nullptr, node0());
	unsigned long stalls = event(ALLOCSTALL_NORMAL), deact = event(PGDEACTIVATE);
	unsigned long got = direct_reclaim_pages(&node0()->fallback_list, 0, GFP_KERNEL, nullptr);
	EXPECT_GT(got, 0u);
	EXPECT_EQ(event(ALLOCSTALL_NORMAL), stalls + 2) << "one retry";
	EXPECT_GT(event(PGDEACTIVATE), deact);
	for (int i = 0; i < 8; i++)
		EXPECT_NE(cached(i), nullptr) << "pinned folios stay";
}

TEST_F(reclaim, laptop_mode_writes_only_below_priority_10)
{
	// kswapd is the writer of file folios; the dirty folio is the one
	// real page behind a list 8192 pages long, so every depth reaches it.
	for (bool laptop : {false, true}) {
		SCOPED_TRACE(laptop);
		write_priorities.clear();
		laptop_mode = laptop ? 5 * HZ : 0;
		struct folio *f = dirty(0);
		// Off the flusher's lists: only reclaim itself may write the folio here.
		inode_io_list_del(mapping->host);
		lru_drain_local();
		page_flag_set(&f->page, PG_reclaim);
		page_flag_clear(&f->page, PG_referenced);
		zone_bias big(NR_ZONE_INACTIVE_FILE, 8192);
		node_bias big_node(NR_INACTIVE_FILE, 8192);
		struct reclaim_request rr = request(DEF_PRIORITY);
		rr.allow_writepage = !laptop_mode;
		rr.target_pages = 1000;
		watched = &rr;
		unsigned int saved = current->flags;
		current->flags |= TASKF_KSWAPD;
		set_bit(PGDAT_DIRTY, &node0()->flags);
		run_direct_reclaim(&node0()->fallback_list, &rr);
		current->flags = saved;
		watched = nullptr;
		ASSERT_FALSE(write_priorities.empty());
		// The pass at priority 9 turns writing on for the passes after it.
		EXPECT_EQ(write_priorities[0], laptop ? 8 : DEF_PRIORITY);
		ktest_pw_end_in_flight();
		truncate_inode_pages(mapping, 0);
	}
}

TEST_F(reclaim, cgroup_reclaim_tries_at_least_a_batch)
{
	// 64 pages: a target of 5 met by the shallow passes would free 7.
	fill(0, 64);
	EXPECT_GE(cgroup_reclaim_pages(nullptr, 5, GFP_KERNEL, CGROUP_RECLAIM_MAY_SWAP), RECLAIM_BATCH);
	EXPECT_EQ(current->flags & PF_MEMALLOC, 0u) << "restored";
	EXPECT_EQ(current->reclaim_progress, nullptr);
}

TEST_F(reclaim, throttled_direct_reclaimers)
{
	// Reclaimable pages, and (inside each task, after its stack was
	// allocated) free pages below half the minimum mark.
	fill(0, 8);
	unsigned long throttled = event(PGSCAN_DIRECT_THROTTLE);

	bool kthread_throttled = true, reserves_ok = true;
	struct task_struct *k = ktest_task_create("kthread", [&] {
		free_pages_set low(1);
		reserves_ok = reserves_allow_direct_reclaim(node0());
		kthread_throttled = throttle_direct_reclaimer(GFP_KERNEL, &node0()->fallback_list, nullptr);
	});
	ASSERT_TRUE(ktest_run_until_done(k, 1));
	ktest_task_put(k);
	EXPECT_FALSE(reserves_ok);
	EXPECT_FALSE(kthread_throttled) << "a kernel thread never waits";
	EXPECT_EQ(event(PGSCAN_DIRECT_THROTTLE), throttled);

	// A caller inside a file system waits at most a second.
	unsigned long slept = 0;
	struct task_struct *t = ktest_task_create("nofs", [&] {
		current->flags &= ~TASKF_KTHREAD;
		free_pages_set low(1);
		unsigned long start = jiffies;
		EXPECT_FALSE(throttle_direct_reclaimer(GFP_NOFS, &node0()->fallback_list, nullptr));
		slept = jiffies - start;
		current->flags |= TASKF_KTHREAD;
	});
	// Late by at most the timer wheel's granule at that distance (8 jiffies).
	EXPECT_LE(run_ticking(t), (unsigned long)HZ + 8);
	EXPECT_GE(slept, (unsigned long)HZ);
	EXPECT_LE(slept, (unsigned long)HZ + 8);
	EXPECT_EQ(event(PGSCAN_DIRECT_THROTTLE), throttled + 1);

	// Once kswapd gave up, nobody is held back.
	free_pages_set low(1);
	node0()->kswapd_failures = MAX_RECLAIM_RETRIES;
	EXPECT_TRUE(reserves_allow_direct_reclaim(node0()));
}

/* ---- Node reclaim -------------------------------------------------------------- */

TEST_F(reclaim, passes_repeat_only_for_compaction_of_high_orders)
{
	// No zone can serve or compact the order; 100 inactive file pages.
	free_pages_set low(0);
	node_bias inactive(NR_INACTIVE_FILE, 100 - node_page_state(node0(), NR_INACTIVE_FILE));
	struct {
		int order, priority;
		unsigned long reclaimed;
		bool repeat;
	} cases[] = {
		{0, 0, 10, false}, {4, DEF_PRIORITY, 10, true}, {4, DEF_PRIORITY, 0, false},
		{2, DEF_PRIORITY, 10, false}, {2, 9, 10, true},
		// Inactive pages within 2 << order: nothing for compaction to work with.
		{5, 0, 10, true}, {6, 0, 10, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.order * 100 + c.priority);
		struct reclaim_request rr = request(c.priority);
		rr.order = (s8)c.order;
		EXPECT_EQ(reclaim_should_continue(node0(), c.reclaimed, &rr), c.repeat);
	}
}

/* ---- kswapd ---------------------------------------------------------------------- */

TEST_F(reclaim, wake_requests_raise_the_zone_and_order_never_lower_them)
{
	struct pglist_data *pgdat = node0();
	pgdat->kswapd_highest_zoneidx = MAX_NR_ZONES;
	pgdat->kswapd_order = 0;
	kswapd_wake(zone0(), GFP_KERNEL, 2, ZONE_NORMAL);
	EXPECT_EQ(pgdat->kswapd_highest_zoneidx, ZONE_NORMAL);
	EXPECT_EQ(pgdat->kswapd_order, 2);
	kswapd_wake(zone0(), GFP_KERNEL, 1, ZONE_MOVABLE);
	EXPECT_EQ(pgdat->kswapd_highest_zoneidx, ZONE_MOVABLE);
	kswapd_wake(zone0(), GFP_KERNEL, 0, ZONE_NORMAL);
	EXPECT_EQ(pgdat->kswapd_highest_zoneidx, ZONE_MOVABLE);
	EXPECT_EQ(pgdat->kswapd_order, 2);
	pgdat->kswapd_order = 0;
	pgdat->kswapd_highest_zoneidx = 0;
}

TEST_F(reclaim, a_boosted_run_that_frees_nothing_stops_and_lowers_the_boost)
{
	// Balanced even with the boost, nothing reclaimable.
	zone0()->boost = 50;
	ASSERT_TRUE(node_is_balanced(node0(), 0, ZONE_NORMAL));
	node0()->kcompactd_max_order = 0;
	unsigned long runs = event(PAGEOUTRUN), scans = event(PGSCAN_KSWAPD) + event(PGSCAN_DIRECT);
	EXPECT_EQ(balance_node(node0(), 0, ZONE_NORMAL), 0);
	EXPECT_EQ(event(PAGEOUTRUN), runs + 1);
	EXPECT_EQ(zone0()->boost, 0u);
	EXPECT_EQ(node0()->kswapd_failures, 1);
	EXPECT_EQ(node0()->kcompactd_max_order, (int)pageblock_order) << "compaction asked to undo the mixing";
	EXPECT_EQ(event(PGSCAN_KSWAPD) + event(PGSCAN_DIRECT), scans);
	EXPECT_FALSE(test_bit(1, &zone0()->flags)) << "reclaim-active cleared";
	node0()->kcompactd_max_order = 0;
}

TEST_F(reclaim, a_high_order_run_that_freed_enough_settles_for_order_0)
{
	fill(0, 64);
	// Short of the high mark: kswapd reclaims.
	{
		free_pages_set low(between_low_and_high());
		as_kswapd([&] { EXPECT_EQ(balance_node(node0(), 2, ZONE_NORMAL), 0); });
	}
	EXPECT_LT(mapping->nrpages, 64u - 8);
	// Nothing reclaimable: the order stays and the run counts as a failure.
	truncate_inode_pages(mapping, 0);
	free_pages_set low(between_low_and_high());
	as_kswapd([&] { EXPECT_EQ(balance_node(node0(), 2, ZONE_NORMAL), 2); });
	EXPECT_EQ(node0()->kswapd_failures, 1);
}

TEST_F(reclaim, page_cluster_by_memory_size)
{
	unsigned long saved_ram = _totalram_pages;
	int saved_cluster = page_cluster;
	for (auto [pages, cluster] : {std::pair{4096UL, 3}, {4095UL, 2}, {100000UL, 3}}) {
		_totalram_pages = pages;
		swap_cluster_setup();
		EXPECT_EQ(page_cluster, cluster) << pages;
	}
	_totalram_pages = saved_ram;
	page_cluster = saved_cluster;
}

TEST_F(reclaim, the_nap_resets_skip_marks_wakes_compaction_and_counts_an_early_wake)
{
	struct pglist_data *pgdat = node0();
	struct zone *z = zone0();
	z->compact_blockskip_flush = true;
	pgdat->kcompactd_max_order = 0;
	pgdat->kswapd_highest_zoneidx = MAX_NR_ZONES;
	pgdat->kswapd_order = 0;
	unsigned long low_hits = event(KSWAPD_LOW_WMARK_HIT_QUICKLY);

	struct task_struct *t = ktest_task_create("nap", [&] { kswapd_nap(pgdat, 3, 3, ZONE_NORMAL); });
	ktest_run_tasks();
	EXPECT_FALSE(z->compact_blockskip_flush) << "the skip marks were reset";
	EXPECT_EQ(pgdat->kcompactd_max_order, 3);
	// Woken within the short nap: the request is kept for the next run.
	ktest_tick(3);
	wake_up_interruptible(&pgdat->kswapd_wait);
	ASSERT_TRUE(ktest_run_until_done(t, 5));
	ktest_task_put(t);
	EXPECT_EQ(event(KSWAPD_LOW_WMARK_HIT_QUICKLY), low_hits + 1);
	EXPECT_EQ(pgdat->kswapd_order, 3);
	EXPECT_EQ(pgdat->kswapd_highest_zoneidx, ZONE_NORMAL);
	pgdat->kcompactd_max_order = 0;
	pgdat->kswapd_order = 0;
}

TEST_F(reclaim, the_thread_balances_when_woken_and_is_left_alone_after_16_failures)
{
	struct pglist_data *pgdat = node0();
	ASSERT_EQ(kswapd_start(pgdat), 0);
	ktest_run_tasks();
	ktest_tick(HZ / 10);
	ktest_run_tasks();
	ASSERT_TRUE(waitqueue_active(&pgdat->kswapd_wait)) << "asleep";
	EXPECT_STREQ(pgdat->kswapd->command_name, "kswapd0");

	// Balanced, no boost: an atomic request wakes only compaction.
	unsigned long runs = event(PAGEOUTRUN);
	pgdat->kcompactd_max_order = 0;
	kswapd_wake(zone0(), GFP_ATOMIC, 3, ZONE_NORMAL);
	ktest_run_tasks();
	EXPECT_EQ(event(PAGEOUTRUN), runs);
	EXPECT_EQ(pgdat->kcompactd_max_order, 3);
	pgdat->kcompactd_max_order = 0;

	fill(0, 32);
	{
		free_pages_set low(between_low_and_high());
		// Given up on: not woken even though the node is short.
		pgdat->kswapd_failures = MAX_RECLAIM_RETRIES;
		kswapd_wake(zone0(), GFP_KERNEL, 0, ZONE_NORMAL);
		ktest_run_tasks();
		EXPECT_EQ(event(PAGEOUTRUN), runs);
		// Reclaim that succeeds elsewhere brings it back.
		struct reclaim_request rr = request(0);
		reclaim_node(pgdat, &rr);
		EXPECT_EQ(pgdat->kswapd_failures, 0);
		fill(0, 32);
		kswapd_wake(zone0(), GFP_KERNEL, 0, ZONE_NORMAL);
		ktest_run_tasks();
		EXPECT_GT(event(PAGEOUTRUN), runs);
	}
	kswapd_stop(pgdat);
	EXPECT_EQ(pgdat->kswapd, nullptr);
	ktest_run_tasks();
}
