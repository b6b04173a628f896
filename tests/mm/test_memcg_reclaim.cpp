// Reclaim over real memory cgroups holding charged page-cache folios: the
// multi-generation order moving reclaimed cgroups young, the scan target
// of what a removed cgroup leaves, and direct reclaim's second pass into
// cgroups under their low protection.
#include <string>
#include <vector>

#include "support/kpagecache.h"
#include "support/ktask.h"
#include "support/kboot.h"
#include "support/kfs.h"
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/lru_gen.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/proc_fs.h>
#include <zelvo/file.h>
#include <zelvo/kernfs.h>
#include <zelvo/init_syscalls.h>
#include <zelvo/seq_file.h>
#include <uapi/fcntl.h>

#include "../../mm/internal.h"
#include "memcg_pc_test.h"


namespace {


struct reclaim_request node_request(int priority)
{
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.target_pages = 1000;
	rr.priority = (s8)priority;
	rr.highest_zone = ZONE_MOVABLE;
	rr.allow_writepage = rr.allow_unmap = 1;
	return rr;
}

struct memcg_reclaim : memcg_pc_file {

	static void SetUpTestSuite()
	{
		memcg_pc_file::SetUpTestSuite();
	}
	void TearDown() override
	{
		ktest_pc_file::TearDown();
		remove_made();
		lru_gen_switch(false);
	}
};

TEST_F(memcg_reclaim, three_reclaimed_cgroups_move_young)
{
	lru_gen_switch(true);
	struct cgroup_gen_lru *order = &node0()->cgroup_gen_lru;
	struct mem_cgroup *cg[3] = {make("ya"), make("yb"), make("yc")};
	ASSERT_TRUE(cg[0] && cg[1] && cg[2]);
	int oldest = (int)(order->cgroup_seq % CGROUP_GENS), young = (oldest + 1) % CGROUP_GENS;
	for (int i = 0; i < 3; i++) {
		struct lruvec *v = memcg_lruvec(cg[i], node0());
		EXPECT_EQ(v->gen.cgroup_gen, oldest) << "online cgroups start oldest";
		// Two agings, the empty old generations dropped, then new folios:
		// all in the young generations, so the next reclaim ages first.
		for (int a = 0; a < 2; a++) {
			ktest_tick(5);
			ASSERT_TRUE(lru_gen_try_age(v, false));
		}
		lru_gen_trim_oldest(v, false);
		fill_for(cg[i], 16 * (unsigned long)i, 16);
		EXPECT_EQ(cached_pages(cg[i]), 16UL);
	}
	struct reclaim_request rr = node_request(DEF_PRIORITY - 2);
	task_set_reclaim_progress(current, &rr.progress);
	reclaim_node(node0(), &rr);
	task_set_reclaim_progress(current, nullptr);
	for (int i = 0; i < 3; i++) {
		struct lruvec *v = memcg_lruvec(cg[i], node0());
		EXPECT_EQ(v->gen.cgroup_gen, young) << i << " moved young";
		EXPECT_EQ(v->gen.cgroup_seg, CGROUP_SEG_NONE) << i;
	}
	// Once nothing is left in the oldest generation, the order advances.
	if (!order->nr_cgroups[oldest])
		EXPECT_EQ((int)(order->cgroup_seq % CGROUP_GENS), young);
	else
		EXPECT_EQ((int)(order->cgroup_seq % CGROUP_GENS), oldest);
}

TEST_F(memcg_reclaim, a_removed_cgroup_with_ten_pages_has_them_all_scanned_at_priority_12)
{
	struct mem_cgroup *m = make("gone");
	ASSERT_NE(m, nullptr);
	fill_for(m, 0, 10);
	ASSERT_EQ(cached_pages(m), 10UL);
	unsigned long targets[NR_LRU_LISTS] = {};
	struct reclaim_request rr = node_request(DEF_PRIORITY);
	compute_scan_targets(memcg_lruvec(m, node0()), &rr, targets);
	EXPECT_EQ(targets[LRU_INACTIVE_FILE], 0UL) << "online, 10 >> 12 is nothing";

	// Removed: its folios keep it alive, offline.
	ASSERT_EQ(init_rmdir("/cg/gone"), 0);
	made.pop_back();
	for (int i = 0; i < 3; i++)
		ktest_run_tasks();
	ASSERT_FALSE(mem_cgroup_online(m));
	compute_scan_targets(memcg_lruvec(m, node0()), &rr, targets);
	EXPECT_EQ(targets[LRU_INACTIVE_FILE], 10UL);
	EXPECT_EQ(targets[LRU_INACTIVE_ANON], 0UL);
}

// Above its low protection a cgroup is scanned, but less, and the request
// learns that protection held some back unless it reclaims under it.
TEST_F(memcg_reclaim, a_cgroup_above_memory_low_gets_a_smaller_scan_and_marks_the_skip)
{
	struct mem_cgroup *m = make("lowp");
	ASSERT_NE(m, nullptr);
	fill_for(m, 0, 64);
	ASSERT_EQ(cg_write("/lowp/memory.low", "128K"), 4);
	mem_cgroup_calculate_protection(nullptr, m);
	ASSERT_FALSE(cgroup_below_low(m)) << "64 pages used, 32 protected";
	struct {
		bool low_reclaim, skipped;
	} cases[] = {{false, true}, {true, false}};
	unsigned long file[2] = {}; // the inactive file targets
	for (int i = 0; i < 2; i++) {
		struct reclaim_request rr = node_request(0);
		rr.cgroup_low_reclaim = cases[i].low_reclaim;
		unsigned long targets[NR_LRU_LISTS] = {};
		compute_scan_targets(memcg_lruvec(m, node0()), &rr, targets);
		EXPECT_EQ((bool)rr.cgroup_low_skipped, cases[i].skipped) << i;
		file[i] = targets[LRU_INACTIVE_FILE];
	}
	EXPECT_EQ(file[0], 64UL - 64 * 32 / 65) << "the protection shrinks the scan";
	EXPECT_EQ(file[1], 64UL);
}

TEST_F(memcg_reclaim, direct_reclaim_enters_low_protected_cgroups_on_its_retry)
{
	struct mem_cgroup *m = make("lowd");
	ASSERT_NE(m, nullptr);
	fill_for(m, 0, 16);
	ASSERT_EQ(cg_write("/lowd/memory.low", "1M"), 2);
	// The first run alone (no retry): protected, nothing is taken.
	struct reclaim_request first = node_request(DEF_PRIORITY);
	first.target_cgroup = nullptr;
	first.allow_swap = 0;
	first.target_pages = RECLAIM_BATCH;
	for (int prio = DEF_PRIORITY; prio >= 0; prio--) {
		first.priority = (s8)prio;
		reclaim_node(node0(), &first);
	}
	EXPECT_EQ(first.reclaimed, 0UL);
	EXPECT_TRUE(first.cgroup_low_skipped);
	EXPECT_EQ(atomic_long_read(&m->memory_events[MEMCG_LOW]), 0);
	EXPECT_EQ(cached_pages(m), 16UL);
	unsigned long stalls = vm_event_states.event[ALLOCSTALL_NORMAL];
	unsigned long got = direct_reclaim_pages(&node0()->fallback_list, 0, GFP_KERNEL, nullptr);
	EXPECT_GT(got, 0UL);
	EXPECT_EQ(vm_event_states.event[ALLOCSTALL_NORMAL], stalls + 2) << "the first run skipped it, one retry";
	EXPECT_LT(mapping->nrpages, 16UL);
	EXPECT_EQ(cached_pages(m), mapping->nrpages) << "what went was the cgroup's";
	// Every pass of the retry that reclaimed under protection said so.
	EXPECT_GT(atomic_long_read(&m->memory_events[MEMCG_LOW]), 0) << "reclaimed under protection";
}

} // namespace
