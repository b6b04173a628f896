#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"

#include <zelvo/dynamic_queue_limits.h>
#include <zelvo/jiffies.h>

namespace {

// One step of a trace: bytes queued (each entry one object), bytes completed,
// ticks that pass first, and the limit and adj_limit expected afterwards.
struct dql_step {
	std::vector<unsigned int> queue;
	unsigned int ticks;
	unsigned int complete;
	unsigned int limit;
	unsigned int adj_limit; // relative to the counters' base
};

// Hand-computed with hold time 10: starvation raises the limit, a busy
// queue with slack lowers it by the lowest slack only after the hold time.
const dql_step trace[] = {
	{{}, 0, 0, 0, 0},                  // empty queue: nothing changes
	{{1000}, 0, 1000, 1000, 2000},     // over the limit (0) and now empty: +1000
	{{1500, 500}, 0, 1500, 1000, 3500}, // 500 still in flight, previous excess 1000
	{{400}, 0, 900, 2400, 5800},       // all previous completed: +400 past it, +1000 excess
	{{1000}, 0, 0, 2400, 5800},        // nothing completed, nothing in flight before
	{{1000}, 0, 500, 2400, 6300},      // busy: slack 2400 - 2*500 = 1400 recorded
	{{}, 10, 100, 2400, 6400},         // slack 2200; hold time reached but not passed
	{{}, 1, 300, 1000, 5300},          // hold time passed: 2400 - lowest slack 1400
};

void run_trace(unsigned int base)
{
	struct dql d;
	dql_init(&d, 10);
	// A long-running queue: all counters at the same free-running value.
	d.num_queued = d.num_completed = d.prev_num_queued = base;
	for (size_t i = 0; i < ARRAY_SIZE(trace); i++) {
		const dql_step &s = trace[i];
		for (unsigned int q : s.queue)
			dql_queued(&d, q);
		if (s.ticks)
			ktest_tick(s.ticks);
		dql_completed(&d, s.complete);
		EXPECT_EQ(d.limit, s.limit) << "step " << i << " base " << base;
		EXPECT_EQ(d.adj_limit - base, s.adj_limit) << "step " << i << " base " << base;
	}
	EXPECT_EQ(d.lowest_slack, 0xffffffffu) << "the lowered limit starts a new slack period";
	EXPECT_EQ(d.slack_start_time, jiffies);
	EXPECT_EQ(dql_avail(&d), (int)(d.adj_limit - d.num_queued));
}

} // namespace

TEST(dynamic_queue_limits, hand_computed_trace)
{
	ktest_boot();
	run_trace(0);
}

TEST(dynamic_queue_limits, counters_wrapping_at_2_32)
{
	ktest_boot();
	// The trace crosses 2^32 in its third step.
	run_trace(0xfffff000u);
	run_trace(0xffffffffu);
}

TEST(dynamic_queue_limits, init_reset_and_clamps)
{
	ktest_boot();
	struct dql d;
	dql_init(&d, 7);
	EXPECT_EQ(d.max_limit, 0x70000000u);
	EXPECT_EQ(d.min_limit, 0u);
	EXPECT_EQ(d.slack_hold_time, 7u);
	EXPECT_EQ(d.limit, 0u);
	EXPECT_EQ(d.lowest_slack, 0xffffffffu);

	// Starvation computing 0x40000000 + 0x30000000 + 0x10000000 = 0x80000000.
	d.limit = 0x40000000;
	dql_queued(&d, 0x50000000);
	dql_completed(&d, 0x10000000);
	EXPECT_EQ(d.limit, 0x40000000u);
	EXPECT_EQ(d.prev_ovlimit, 0x10000000u);
	dql_queued(&d, 0x30000000);
	dql_completed(&d, 0x70000000);
	EXPECT_EQ(d.limit, 0x70000000u);

	// A limit below min_limit is raised to it.
	d.min_limit = 0x1000;
	d.limit = 0x10;
	dql_completed(&d, 0);
	EXPECT_EQ(d.limit, 0x1000u);

	// Reset keeps the configuration and adj_limit.
	unsigned int adj = d.adj_limit;
	dql_reset(&d);
	EXPECT_EQ(d.limit, 0x1000u);
	EXPECT_EQ(d.num_queued, 0u);
	EXPECT_EQ(d.num_completed, 0u);
	EXPECT_EQ(d.prev_ovlimit, 0u);
	EXPECT_EQ(d.adj_limit, adj);
}

TEST(dynamic_queue_limits, last_object_counts_as_slack)
{
	ktest_boot();
	struct dql d;
	dql_init(&d, 0);
	d.limit = 1000;
	// 1500 queued against a limit of 1000: 500 over, the last object 900 long.
	dql_queued(&d, 600);
	dql_queued(&d, 900);
	dql_completed(&d, 100);
	EXPECT_EQ(d.prev_ovlimit, 500u);
	EXPECT_EQ(d.prev_last_obj_cnt, 900u);
	// Busy: slack = 1000 + 500 - 2 * 650 = 200, but the last object's
	// 900 - 500 = 400 could not have fitted anyway: lowest slack 400.
	dql_queued(&d, 100);
	dql_completed(&d, 650);
	EXPECT_EQ(d.lowest_slack, 400u);
	EXPECT_EQ(d.limit, 1000u) << "the hold time has not passed";
	ktest_tick(1);
	dql_queued(&d, 100);
	dql_completed(&d, 100);
	EXPECT_EQ(d.limit, 600u) << "lowered by the lowest slack after the hold time";
}

TEST(dynamic_queue_limits, completing_more_than_queued_is_fatal)
{
	ktest_expect_warning("lib/dynamic_queue_limits.cpp:");
	ktest_boot();
	struct dql d;
	dql_init(&d, 1);
	dql_queued(&d, 100);
	EXPECT_TRUE(ktest_catch_panic([&] { dql_completed(&d, 101); }));
	EXPECT_EQ(d.num_completed, 0u);
}
