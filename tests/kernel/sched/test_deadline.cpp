/*
 * Runs tasks under the deadline policy on the test clock and checks their budget, throttling and
 * admission, together with the sysctl limits behind them. A test builds its reservation with
 * dl_attr, applies it with sched_setattr_nocheck and lets the task run or sleep. Admitted
 * bandwidth adds up in runqueue.deadline_queue.admission and outlives the policy change for a
 * while. A test that had a reservation admitted therefore calls back_to_normal and then
 * release_bandwidth, or the check in TearDown fails.
 */
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/hrtimer.h>
#include <zelvo/sysctl.h>
#include <zelvo/jiffies.h>

namespace {

class sched_deadline : public testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		// Moves the clock to the next tick boundary, so that times measured from a test's start
		// line up with ticks; a clock already on a boundary moves one whole tick.
		ktest_clock_advance_ns(TICK_NSEC - ktest_clock_ns() % TICK_NSEC);
	}
	void TearDown() override { EXPECT_EQ(runqueue.deadline_queue.admission.total_bw, 0u) << "bandwidth left behind"; }
};

constexpr u64 MS = 1000000;

// Times are in nanoseconds. A period of 0 stands for a period equal to the deadline.
struct sched_attributes dl_attr(u64 runtime, u64 deadline, u64 period, u64 flags = 0)
{
	struct sched_attributes a = {};
	a.policy = SCHED_DEADLINE;
	a.runtime = runtime;
	a.deadline = deadline;
	a.period = period;
	a.flags = flags;
	return a;
}

// Lets tasks run, and the clock move to the next timer while none can, until t has ended.
void run_until_done(struct task_struct *t)
{
	// A failed ASSERT returns only from this helper; the calling test carries on with its next
	// line.
	ASSERT_TRUE(ktest_run_until_done(t));
}

// Leaves the deadline policy and waits for its bandwidth to go (zero-lag time).
void back_to_normal(struct task_struct *t)
{
	struct sched_attributes a = {};
	a.policy = SCHED_NORMAL;
	EXPECT_EQ(sched_setattr_nocheck(t, &a), 0);
}

void release_bandwidth()
{
	// The bandwidth goes when a timer fires, so the clock has to be moved on. The limit of 100
	// waits ends the loop even if it never goes, and TearDown then reports it.
	for (int i = 0; i < 100 && runqueue.deadline_queue.admission.total_bw; i++)
		ktest_idle_wait();
}

int sysctl_write(struct ctl_table *table, const char *text)
{
	std::string buf = text;
	size_t len = buf.size();
	loff_t pos = 0;
	return table->proc_handler(table, 1, buf.data(), &len, &pos);
}

} // namespace

TEST_F(sched_deadline, a_spinning_task_runs_its_runtime_in_each_period)
{
	unsigned long long start = ktest_clock_ns(), end = start + 500 * MS;
	std::vector<u64> per_window(5);
	bool overrun_seen = false;
	struct task_struct *filler = ktest_task_create("filler", [&] { ktest_spin_until(end); });
	struct task_struct *t = ktest_task_create("dl", [&] {
		while (ktest_clock_ns() < end) {
			// Counts 1 ms steps by 100 ms window: a step that begins 230 ms after the start goes
			// to window 2. With 10 ms of runtime per period, each window should count 10.
			per_window[(ktest_clock_ns() - start) / (100 * MS)] += 1;
			ktest_busy_ns(MS);
			// The tick's CPU-timer check takes the overrun flag and sends SIGXCPU.
			overrun_seen |= sigset_has(&current->signal->shared_pending.signal, SIGXCPU);
			cond_resched();
		}
	});
	struct sched_attributes a = dl_attr(10 * MS, 100 * MS, 100 * MS, SCHED_FLAG_DL_OVERRUN);
	ASSERT_EQ(sched_setattr_nocheck(t, &a), 0);
	EXPECT_EQ(t->effective_prio, -1);
	EXPECT_EQ(t->sched_class, deadline_sched_class);
	run_until_done(t);
	run_until_done(filler);
	for (size_t w = 0; w < per_window.size(); w++)
		EXPECT_EQ(per_window[w], 10u) << "window " << w;
	EXPECT_TRUE(overrun_seen);
	// The deadline task can take about 5 * 10 = 50 of the 500 ms, and the filler gets the rest.
	EXPECT_GT(filler->fair_entity.total_runtime_ns, 400 * MS);
	back_to_normal(t);
	release_bandwidth();
	ktest_task_put(t);
	ktest_task_put(filler);
}

TEST_F(sched_deadline, a_constrained_task_woken_past_its_deadline_waits_for_its_period)
{
	unsigned long long start = 0, resumed = 0;
	struct task_struct *t = ktest_task_create("dl", [&] {
		start = ktest_clock_ns();
		ktest_busy_ns(MS);
		// Asleep until 30 ms past the 20 ms deadline.
		ktime_t sleep = 49 * MS;
		// Must be set before the call, since schedule_hrtimeout returns at once for a task still
		// marked as running.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule_hrtimeout(&sleep, HRTIMER_MODE_REL);
		resumed = ktest_clock_ns();
	});
	// The task wakes at 50 ms with 4 ms of budget unused, but its deadline passed at 20 ms. A
	// fresh budget then would allow more than 5 ms in one period, so it has to wait until 100 ms.
	struct sched_attributes a = dl_attr(5 * MS, 20 * MS, 100 * MS);
	ASSERT_EQ(sched_setattr_nocheck(t, &a), 0);
	run_until_done(t);
	EXPECT_GE(resumed - start, 100 * MS) << "throttled until the next period";
	EXPECT_LT(resumed - start, 120 * MS);
	back_to_normal(t);
	release_bandwidth();
	ktest_task_put(t);
}

TEST_F(sched_deadline, admission_keeps_the_reservations_within_the_real_time_ratio)
{
	struct task_struct *a = ktest_sleeping_task("a");
	struct task_struct *b = ktest_sleeping_task("b");
	struct task_struct *c = ktest_sleeping_task("c");
	struct sched_attributes half = dl_attr(50 * MS, 100 * MS, 100 * MS);
	struct sched_attributes four = dl_attr(40 * MS, 100 * MS, 100 * MS);
	struct sched_attributes tenth = dl_attr(10 * MS, 100 * MS, 100 * MS);
	EXPECT_EQ(sched_setattr_nocheck(a, &half), 0);
	EXPECT_EQ(sched_setattr_nocheck(b, &four), 0);
	EXPECT_EQ(sched_setattr_nocheck(c, &tenth), -EBUSY) << "0.5 + 0.4 + 0.1 is above 0.95";
	EXPECT_EQ(c->policy, (unsigned int)SCHED_NORMAL);

	// The real-time runtime cannot fall below what is admitted; both values stay.
	struct ctl_table *runtime = &sched_rt_sysctls[1];
	// 0.8 is below the admitted 0.5 + 0.4, so the write is refused; 0.9 equals the sum and passes.
	EXPECT_EQ(sysctl_write(runtime, "800000"), -EBUSY);
	EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
	EXPECT_EQ(sysctl_sched_rt_period, 1000000u);
	EXPECT_EQ(sysctl_write(runtime, "900000"), 0);
	EXPECT_EQ(sysctl_write(runtime, "950000"), 0);

	// A task changing its own reservation is measured without its old one.
	struct sched_attributes bigger = dl_attr(44 * MS, 100 * MS, 100 * MS);
	// 0.5 + 0.44 = 0.94 fits under 0.95; with the old 0.4 still counted it would not.
	EXPECT_EQ(sched_setattr_nocheck(b, &bigger), 0);

	back_to_normal(a);
	back_to_normal(b);
	release_bandwidth();
	ktest_task_finish(a);
	ktest_task_finish(b);
	ktest_task_finish(c);
}

TEST_F(sched_deadline, parameters_outside_the_rules_are_refused)
{
	struct {
		const char *what;
		struct sched_attributes attr;
	} cases[] = {
		{"runtime 1000 ns", dl_attr(1000, 10 * MS, 10 * MS)},
		{"deadline above period", dl_attr(MS, 20 * MS, 10 * MS)},
		{"runtime above deadline", dl_attr(20 * MS, 10 * MS, 0)},
		{"period 50 us", dl_attr(10000, 50000, 50000)},
		{"period above the maximum", dl_attr(MS, 5000 * MS, 5000 * MS)},
		{"deadline 0", dl_attr(MS, 0, 10 * MS)},
		{"bit 63 of the period", dl_attr(MS, 10 * MS, (1ULL << 63) | (10 * MS))},
	};
	struct task_struct *t = ktest_sleeping_task("t");
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(sched_setattr_nocheck(t, &c.attr), -EINVAL);
		EXPECT_EQ(t->policy, (unsigned int)SCHED_NORMAL);
	}
	// Period 0 means the deadline; the bounds themselves are accepted.
	struct sched_attributes ok = dl_attr(1024, 100000, 0);
	EXPECT_EQ(sched_setattr_nocheck(t, &ok), 0);
	EXPECT_EQ(t->deadline_entity.dl_period, 100000u);
	back_to_normal(t);
	release_bandwidth();
	ktest_task_finish(t);

	// The period bounds cannot cross each other.
	EXPECT_EQ(sysctl_write(&sched_dl_sysctls[1], "5000000"), -EINVAL);
	EXPECT_EQ(sysctl_write(&sched_dl_sysctls[0], "50"), -EINVAL);
	EXPECT_EQ(sysctl_sched_dl_period_min, 100u);
	EXPECT_EQ(sysctl_sched_dl_period_max, 4194304u);
}

TEST_F(sched_deadline, reclaim_ratio_keeps_its_scale_for_small_runtimes)
{
	struct {
		const char *runtime;
		u64 ratio;
	} cases[] = {{"200", 1280000}, {"950000", 269}, {"500000", 512}};
	struct ctl_table *runtime = &sched_rt_sysctls[1];
	for (auto &c : cases) {
		SCOPED_TRACE(c.runtime);
		ASSERT_EQ(sysctl_write(runtime, c.runtime), 0);
		EXPECT_EQ(runqueue.deadline_queue.bw_ratio, c.ratio);
	}
	// -1 removes the limit: the ratio becomes exactly 1 and admission gets the largest possible
	// bound.
	ASSERT_EQ(sysctl_write(runtime, "-1"), 0);
	EXPECT_EQ(runqueue.deadline_queue.bw_ratio, 256u);
	EXPECT_EQ(runqueue.deadline_queue.admission.bw, ~0ULL);
	ASSERT_EQ(sysctl_write(runtime, "950000"), 0);
}
