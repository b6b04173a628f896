// CFS bandwidth control with real tasks on the test clock: quotas per
// period, throttling and the period edges, runtime returned by sleeping
// groups, lifting the limit, and burst.
#include <functional>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "cgroup_fixture.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/hrtimer.h>

namespace {

class sched_bandwidth : public testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

// Runs the tasks, letting the clock pass while all of them are throttled.
void run_until_done(const std::vector<struct task_struct *> &tasks)
{
	for (;;) {
		ktest_run_tasks();
		bool done = true;
		for (auto *t : tasks)
			done &= ktest_task_done(t);
		if (done)
			return;
		ktest_busy_ns(1000000);
	}
}

struct task_struct *task_in(struct css_set *cset, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create("member", std::move(body));
	EXPECT_EQ(task_attach(t, cset), 0);
	return t;
}

} // namespace

TEST_F(sched_bandwidth, a_busy_task_gets_its_quota_in_each_period)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, 50000000, 0), 0);
	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	unsigned long long start = ktest_clock_ns(), end = start + 1000000000ULL;
	// Milliseconds run in each 100 ms window after the first.
	std::vector<int> per_window(10);
	struct task_struct *t = task_in(cset, [&] {
		ktest_spin_until(end, [&] { per_window[(ktest_clock_ns() - start) / 100000000]++; });
	});
	run_until_done({t});

	// Quota is enforced at ticks: a period may run over by up to one, paid
	// back from the next; the timer's random phase gives 10 or 11 refills.
	EXPECT_GE(t->fair_entity.total_runtime_ns, 490000000u);
	EXPECT_LE(t->fair_entity.total_runtime_ns, 570000000u);
	for (int w = 1; w < 9; w++)
		EXPECT_NEAR(per_window[w], 50, 15) << "window " << w;
	EXPECT_GE(pool->nr_throttled, 8);
	EXPECT_GE(pool->nr_periods, pool->nr_throttled);
	EXPECT_NEAR((double)pool->throttled_time, 500e6, 60e6);
	EXPECT_EQ(tg->queues[0]->throttled, 0);
	EXPECT_EQ(runqueue.runnable_count, 0u);
	std::string stat = cg_show(cpu_legacy_files, "stat", &tg->css);
	EXPECT_NE(stat.find("nr_throttled " + std::to_string(pool->nr_throttled) + "\n"), std::string::npos) << stat;
	// The unified hierarchy's statistics give the times in microseconds.
	char buf[256];
	struct seq_file m = {.buf = buf, .size = sizeof(buf)};
	ASSERT_EQ(cpu_cgrp_subsys.css_extra_stat_show(&m, &tg->css), 0);
	std::string extra(buf, m.count);
	EXPECT_NE(extra.find("throttled_usec " + std::to_string(pool->throttled_time / 1000) + "\n"), std::string::npos)
		<< extra;
	m.count = 0;
	ASSERT_EQ(cpu_cgrp_subsys.css_local_stat_show(&m, &tg->css), 0);
	EXPECT_EQ(std::string(buf, m.count),
		  "throttled_usec " + std::to_string(tg->queues[0]->throttled_self_ns / 1000) + "\n");
	EXPECT_GT(tg->queues[0]->throttled_self_ns, 0u);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, RUNTIME_INF, 0), 0);
	ktest_task_put(t);
}

TEST_F(sched_bandwidth, a_sleeping_group_keeps_at_most_a_millisecond)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, 50000000, 0), 0);
	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	struct fair_queue *q = tg->queues[0];
	s64 kept = 0;
	u64 pool_after = 0;
	struct task_struct *t = task_in(cset, [&] { ktest_busy_ns(2000000); });
	struct task_struct *watcher = ktest_task_create("watcher", [&] {
		kept = q->runtime_remaining;
		pool_after = pool->runtime;
	});
	run_until_done({t, watcher});
	EXPECT_GT(kept, 0);
	EXPECT_LE(kept, 1000000);
	// The slice drawn was 5 ms: what was not run or kept went back.
	EXPECT_GE(pool_after, 50000000u - 5000000u + 2000000u - 1);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, RUNTIME_INF, 0), 0);
	ktest_task_put(t);
	ktest_task_put(watcher);
}

TEST_F(sched_bandwidth, lifting_the_limit_unthrottles_and_the_timer_stops)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	ASSERT_EQ(cg_write(cpu_dfl_files, "max", &tg->css, "10000 100000"), 12);
	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	unsigned long long end = ktest_clock_ns() + 300000000ULL;
	struct task_struct *t = task_in(cset, [&] { ktest_spin_until(end); });
	// The first time it cannot run, the group is throttled.
	ktest_run_tasks();
	ASSERT_FALSE(ktest_task_done(t));
	ASSERT_EQ(tg->queues[0]->throttled, 1);
	u32 runnable = runqueue.runnable_count;

	ASSERT_EQ(cg_write(cpu_dfl_files, "max", &tg->css, "max"), 3);
	EXPECT_EQ(tg->queues[0]->throttled, 0);
	EXPECT_EQ(tg->queues[0]->bandwidth_on, 0);
	EXPECT_EQ(runqueue.runnable_count, runnable + 1);
	EXPECT_TRUE(list_empty(&pool->throttled_queues));
	run_until_done({t});
	EXPECT_GE(t->fair_entity.total_runtime_ns, 250000000u) << "unlimited until the end";
	ktest_busy_ns(200000000);
	EXPECT_EQ(pool->period_active, 0);
	EXPECT_FALSE(hrtimer_active(&pool->period_timer));
	ktest_task_put(t);
}

TEST_F(sched_bandwidth, burst_carries_unused_quota_into_the_next_period)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, 50000000, 20000000), 0);
	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	// Two idle periods: the refills fill the pool to quota plus burst and the timer stops.
	ktest_busy_ns(300000000);
	ASSERT_EQ(pool->runtime, 70000000u);
	ASSERT_EQ(pool->period_active, 0);
	// Start just after a period edge of the timer's grid.
	s64 period = pool->period;
	s64 edge = hrtimer_get_expires(&pool->period_timer);
	s64 now = (s64)ktest_clock_ns();
	while (edge <= now)
		edge += period;
	ktest_busy_ns((u64)(edge - now) + 1000000);

	unsigned long long end = ktest_clock_ns() + 500000000ULL;
	struct task_struct *t = task_in(cset, [&] { ktest_spin_until(end); });
	ktest_run_tasks();
	ASSERT_EQ(tg->queues[0]->throttled, 1);
	// Quota and burst in one period, give or take the tick that notices the end.
	EXPECT_GE(t->fair_entity.total_runtime_ns, 68000000u);
	EXPECT_LE(t->fair_entity.total_runtime_ns, 81000000u);
	EXPECT_EQ(pool->nr_bursts, 0);
	run_until_done({t});
	EXPECT_GE(pool->nr_bursts, 1);
	EXPECT_GE(pool->burst_time, 15000000u);
	std::string stat = cg_show(cpu_legacy_files, "stat", &tg->css);
	EXPECT_NE(stat.find("nr_bursts " + std::to_string(pool->nr_bursts) + "\n"), std::string::npos) << stat;
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, RUNTIME_INF, 0), 0);
	ktest_task_put(t);
}

TEST_F(sched_bandwidth, a_group_made_below_a_throttled_one_starts_throttled)
{
	struct task_group *parent = group_create();
	struct css_set *cset = cset_with(&parent->css);
	ASSERT_EQ(sched_set_cfs_bandwidth(parent, 100000000, 10000000, 0), 0);
	unsigned long long end = ktest_clock_ns() + 150000000ULL;
	struct task_struct *t = task_in(cset, [&] { ktest_spin_until(end); });
	ktest_run_tasks();
	ASSERT_EQ(parent->queues[0]->throttled, 1);

	struct task_group *child = group_create(parent);
	EXPECT_EQ(child->queues[0]->throttle_count, 1);
	// Its entity keeps its weight until the ancestor is unthrottled.
	EXPECT_EQ(sched_group_set_shares(child, 2048), 0);
	EXPECT_EQ(child->entities[0]->weight, 1024u);
	run_until_done({t});
	EXPECT_EQ(child->queues[0]->throttle_count, 0);
	ASSERT_EQ(sched_set_cfs_bandwidth(parent, 100000000, RUNTIME_INF, 0), 0);
	ktest_task_put(t);
	css_destroy(&cpu_cgrp_subsys, &child->css);
}

namespace {

// A clock for one call of the period callback that moves on by step at
// each of its first reads: the callback runs longer than its period.
ktime_t slow_clock_now, slow_clock_step;
int slow_clock_reads;
ktime_t slow_clock_read()
{
	if (slow_clock_reads-- > 0)
		slow_clock_now += slow_clock_step;
	return slow_clock_now;
}

std::vector<std::string> period_callback_on_a_slow_clock(struct cfs_bandwidth_pool *pool, ktime_t step, int reads)
{
	KlogCapture log;
	struct hrtimer *timer = &pool->period_timer;
	hrtimer_cancel(timer);
	struct hrtimer_queue slow = *timer->base, *base = timer->base;
	slow.get_time = slow_clock_read;
	slow_clock_now = base->get_time();
	slow_clock_step = step;
	slow_clock_reads = reads;
	hrtimer_set_expires(timer, slow_clock_now);
	timer->base = &slow;
	unsigned long flags;
	local_irq_save(flags);
	sched_cfs_period_timer(timer);
	local_irq_restore(flags);
	timer->base = base;
	pool->period_active = 0;
	std::vector<std::string> warnings;
	for (auto &t : log.texts())
		if (t.find("cfs_period_timer") != std::string::npos)
			warnings.push_back(t);
	return warnings;
}

} // namespace

TEST_F(sched_bandwidth, a_period_too_short_for_its_callback_is_scaled_up)
{
	struct task_group *tg = group_create();
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 1000000, 1000000, 0), 0);
	struct cfs_bandwidth_pool *pool = &tg->cfs_bandwidth;
	// Each step of the callback takes 10 ms: the period doubles until it outlasts that.
	std::vector<std::string> warnings = period_callback_on_a_slow_clock(pool, 10000000, 40);
	std::vector<std::string> want = {
		"cfs_period_timer[cpu0]: period too short, scaling up (new cfs_period_us = 2000, cfs_quota_us = 2000)",
		"cfs_period_timer[cpu0]: period too short, scaling up (new cfs_period_us = 4000, cfs_quota_us = 4000)",
		"cfs_period_timer[cpu0]: period too short, scaling up (new cfs_period_us = 8000, cfs_quota_us = 8000)",
		"cfs_period_timer[cpu0]: period too short, scaling up (new cfs_period_us = 16000, cfs_quota_us = 16000)",
	};
	EXPECT_EQ(warnings, want);
	EXPECT_EQ(pool->period, 16000000);
	EXPECT_EQ(pool->quota, 16000000u);

	// Never beyond 1 s.
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 600000000, 300000000, 0), 0);
	warnings = period_callback_on_a_slow_clock(pool, 700000000, 4);
	ASSERT_EQ(warnings.size(), 1u);
	EXPECT_EQ(warnings[0], "cfs_period_timer[cpu0]: period too short, but cannot scale up without losing "
			       "precision (cfs_period_us = 600000, cfs_quota_us = 300000)");
	EXPECT_EQ(pool->period, 600000000);
	ASSERT_EQ(sched_set_cfs_bandwidth(tg, 100000000, RUNTIME_INF, 0), 0);
	css_destroy(&cpu_cgrp_subsys, &tg->css);
}
