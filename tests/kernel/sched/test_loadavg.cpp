// The load average: the run queue's contribution folded once per period,
// the three averages sampled ten ticks later.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/jiffies.h>

namespace {

class sched_loadavg : public testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

// Samples as the timekeeping tick would, due each time, with active tasks.
void sample_due(int active)
{
	atomic_set(&load_active_tasks, active);
	load_next_sample = (u32)jiffies - 10;
	load_average_sample();
}

} // namespace

TEST_F(sched_loadavg, samples_decay_towards_the_active_count)
{
	int saved = atomic_read(&load_active_tasks);
	load_averages[0] = load_averages[1] = load_averages[2] = 0;
	sample_due(1);
	EXPECT_EQ(load_averages[0], 164u) << "(2048 x 164 + 2047) >> 11";
	EXPECT_EQ(load_averages[1], 34u);
	EXPECT_EQ(load_averages[2], 11u);
	for (int i = 0; i < 300; i++)
		sample_due(1);
	EXPECT_EQ(load_averages[0], 2048u) << "reached from below";
	for (int i = 0; i < 300; i++)
		sample_due(0);
	EXPECT_EQ(load_averages[0], 0u);
	for (int i = 0; i < 300; i++)
		sample_due(3);
	for (int i = 0; i < 300; i++)
		sample_due(1);
	EXPECT_EQ(load_averages[0], 2048u) << "and from above";

	unsigned long out[3];
	load_average_read(out, 1, 5);
	EXPECT_EQ(out[0], 2049ul << 5);

	// Too early: nothing happens; when due, the next time is exactly 501 on.
	u32 due = (u32)jiffies - 9;
	load_next_sample = due;
	u32 avg = load_averages[0];
	atomic_set(&load_active_tasks, 0);
	load_average_sample();
	EXPECT_EQ(load_next_sample, due);
	EXPECT_EQ(load_averages[0], avg);
	load_next_sample = due - 5;
	load_average_sample();
	EXPECT_EQ(load_next_sample, due - 5 + 501);
	EXPECT_LT(load_averages[0], avg);
	atomic_set(&load_active_tasks, saved);
}

TEST_F(sched_loadavg, a_busy_task_is_folded_in_by_the_tick)
{
	int before = atomic_read(&load_active_tasks);
	int seen = -1;
	unsigned long long end = ktest_clock_ns() + 6000000000ULL;
	struct task_struct *t = ktest_task_create("busy", [&] {
		while (ktest_clock_ns() < end)
			ktest_busy_ns(10000000);
		seen = atomic_read(&load_active_tasks);
	});
	ktest_run_tasks();
	// A fold fell within the 6 s: the running task counted once.
	EXPECT_EQ(seen, before + 1);
	ktest_tick(502);
	EXPECT_EQ(atomic_read(&load_active_tasks), before);
	ktest_task_put(t);
}
