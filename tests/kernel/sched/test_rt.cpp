/*
 * Exercises the real-time class: throttling to a runtime budget, round-robin slices, and the
 * checks on the settings behind them. Tasks made by rt_task spin until a given time on the test
 * clock, and the tests compare run times or the order of turns. Settings are written as text
 * through their own handlers by sysctl_write. They are global, so a test that changes one writes
 * the usual value back at its end: 950000 us of runtime in a period of 1000000 us, and a slice of
 * 100 ms.
 */
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/sysctl.h>
#include <zelvo/jiffies.h>

namespace {

class sched_rt : public testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

// A task made real-time by the kernel's own request before it first runs.
struct task_struct *rt_task(const char *name, int policy, int prio, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create(name, std::move(body));
	struct sched_param_word sp = {prio};
	// An EXPECT, because the fatal ASSERT form cannot be used in a function that returns a value.
	EXPECT_EQ(sched_setscheduler_kernel(t, policy, &sp), 0);
	return t;
}

// Writes text to a setting through its handler.
int sysctl_write(struct ctl_table *table, const char *text)
{
	// The handler takes a writable buffer, so the text is copied first.
	std::string buf = text;
	size_t len = buf.size();
	loff_t pos = 0;
	return table->proc_handler(table, 1, buf.data(), &len, &pos);
}

struct ctl_table *setting(const char *name)
{
	// Iterates by reference, so the returned pointer refers to the table's own entry and not to a
	// loop copy.
	for (auto &t : sched_rt_sysctls)
		if (std::string(t.procname) == name)
			return &t;
	return nullptr;
}

} // namespace

TEST_F(sched_rt, a_spinning_fifo_task_is_throttled_to_its_budget)
{
	KlogCapture log;
	// Moves to the next tick boundary, so the measured times start in step with the tick. A clock
	// already on a boundary moves one whole tick.
	ktest_clock_advance_ns(TICK_NSEC - ktest_clock_ns() % TICK_NSEC);
	unsigned long long start = ktest_clock_ns(), end = start + 4000000000ULL;
	struct task_struct *fifo = nullptr, *normal = nullptr;
	// Run times of both at 1 s, 2 s and 4 s.
	u64 at1[2] = {}, at2[2] = {}, at4[2] = {};
	// Both tasks call this while they spin, and whichever runs first after a mark records both run
	// times. A zero in the first slot means that the mark is still open.
	auto sample = [&] {
		if (!at1[0] && ktest_clock_ns() >= start + 1000000000ULL) {
			at1[0] = fifo->fair_entity.total_runtime_ns;
			at1[1] = normal->fair_entity.total_runtime_ns;
		}
		if (!at2[0] && ktest_clock_ns() >= start + 2000000000ULL) {
			at2[0] = fifo->fair_entity.total_runtime_ns;
			at2[1] = normal->fair_entity.total_runtime_ns;
		}
	};
	normal = ktest_task_create("normal", [&] { ktest_spin_until(end, sample); });
	fifo = rt_task("fifo", SCHED_FIFO, 50, [&] { ktest_spin_until(end, sample); });
	ktest_run_tasks();
	// The end falls in a throttled stretch: the real-time task finishes
	// once its period timer gives the time back.
	for (int i = 0; i < 10 && !ktest_task_done(fifo); i++) {
		// Waiting moves the clock on to the next timer event. The limit of ten rounds turns a task
		// that stays throttled into a failed check, not an endless loop.
		ktest_idle_wait();
		ktest_run_tasks();
	}
	at4[0] = fifo->fair_entity.total_runtime_ns;
	at4[1] = normal->fair_entity.total_runtime_ns;

	// The first period already ends with the normal task's 50 ms: the
	// period runs from the real-time task's first enqueue.
	EXPECT_NEAR((double)at1[1], 50e6, 25e6);
	// Two whole periods in the steady state: 950 ms of each second for the
	// real-time task, the rest for the normal one.
	ASSERT_NE(at2[0], 0u);
	// Two periods of 950 ms make 1900 ms, and the 50 ms left in each make 100 ms for the normal
	// task.
	EXPECT_NEAR((double)(at4[0] - at2[0]), 1900e6, 25e6);
	EXPECT_NEAR((double)(at4[1] - at2[1]), 100e6, 25e6);
	// The budget runs out in several periods, but the message may appear only once.
	int reported = 0;
	for (auto &t : log.texts())
		reported += t == "sched: RT throttling activated";
	EXPECT_EQ(reported, 1);
	EXPECT_EQ(runqueue.rt_queue.nr_running, 0u);
	EXPECT_EQ(runqueue.runnable_count, 0u);
	ktest_task_put(fifo);
	ktest_task_put(normal);
}

TEST_F(sched_rt, without_a_runtime_limit_nothing_is_throttled)
{
	struct ctl_table *runtime = setting("sched_rt_runtime_us");
	ASSERT_EQ(sysctl_write(runtime, "-1"), 0);
	// 1.5 s is longer than the 950 ms budget, so with throttling on, the normal task would get to
	// run before the end.
	unsigned long long end = ktest_clock_ns() + 1500000000ULL;
	bool normal_ran_early = false;
	struct task_struct *normal = ktest_task_create("normal", [&] {
		normal_ran_early = ktest_clock_ns() < end;
		ktest_spin_until(end);
	});
	struct task_struct *fifo = rt_task("fifo", SCHED_FIFO, 1, [&] { ktest_spin_until(end); });
	ktest_run_tasks();
	EXPECT_FALSE(normal_ran_early);
	// Allows one 10 ms tick less than the full 1500 ms.
	EXPECT_GE(fifo->fair_entity.total_runtime_ns, 1490000000ULL);
	ASSERT_EQ(sysctl_write(runtime, "950000"), 0);
	ktest_task_put(fifo);
	ktest_task_put(normal);
}

TEST_F(sched_rt, budget_settings_are_checked_and_restored_on_failure)
{
	struct ctl_table *period = setting("sched_rt_period_us"), *runtime = setting("sched_rt_runtime_us");
	// The valid pair is 1000000 and 950000, so the first two rows fail because the runtime would
	// exceed the period. After each refusal the settings and the root group must hold their old
	// values.
	struct {
		struct ctl_table *table;
		const char *text;
		int want;
	} cases[] = {
		{runtime, "1000001", -EINVAL},
		{period, "900000", -EINVAL},
		{period, "0", -EINVAL},
		{runtime, "-2", -EINVAL},
		{runtime, "x", -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(sysctl_write(c.table, c.text), c.want);
		EXPECT_EQ(sysctl_sched_rt_period, 1000000u);
		EXPECT_EQ(sysctl_sched_rt_runtime, 950000);
		EXPECT_EQ(root_task_group.rt_bandwidth.runtime, 950000000ULL);
	}
	// A valid change reaches the budgets and the deadline limit.
	ASSERT_EQ(sysctl_write(runtime, "500000"), 0);
	EXPECT_EQ(root_task_group.rt_bandwidth.runtime, 500000000ULL);
	EXPECT_EQ(runqueue.rt_queue.runtime, 500000000ULL);
	// The share is a fixed-point fraction of 2^20: 500000 / 1000000 gives one half, or 2^19.
	EXPECT_EQ(runqueue.deadline_queue.admission.bw, 1ULL << 19);
	ASSERT_EQ(sysctl_write(runtime, "950000"), 0);
}

TEST_F(sched_rt, round_robin_tasks_alternate_every_slice)
{
	// Unthrottled: only the slices decide.
	ASSERT_EQ(sysctl_write(setting("sched_rt_runtime_us"), "-1"), 0);
	ktest_clock_advance_ns(TICK_NSEC - ktest_clock_ns() % TICK_NSEC);
	unsigned long long end = ktest_clock_ns() + 700000000ULL;
	std::vector<char> trace;
	struct task_struct *a = rt_task("a", SCHED_RR, 5, [&] { ktest_spin_until(end, [&] { trace.push_back('a'); }); });
	struct task_struct *b = rt_task("b", SCHED_RR, 5, [&] { ktest_spin_until(end, [&] { trace.push_back('b'); }); });
	ktest_run_tasks();
	std::string pattern;
	// Turns the trace into the lengths of the unbroken runs of one letter; a full slice is 100
	// entries.
	std::vector<int> runs = ktest_turns(trace, &pattern);
	ASSERT_GE(runs.size(), 6u) << pattern;
	// Skips the first and last turns, which the start and the end of the measurement may cut
	// short.
	for (size_t i = 1; i + 1 < runs.size(); i++)
		EXPECT_EQ(runs[i], 100) << "turn " << i << ": " << pattern;
	ktest_task_put(a);
	ktest_task_put(b);

	// Alone on its list, a round-robin task keeps the processor at slice end.
	end = ktest_clock_ns() + 300000000ULL;
	u64 switches = 0;
	// 300 ms spans several slice ends, and none of them may cause an involuntary switch.
	struct task_struct *alone = rt_task("alone", SCHED_RR, 5, [&] {
		u32 before = current->involuntary_switches;
		ktest_spin_until(end);
		switches = current->involuntary_switches - before;
	});
	ktest_run_tasks();
	EXPECT_EQ(switches, 0u);
	ktest_task_put(alone);
	ASSERT_EQ(sysctl_write(setting("sched_rt_runtime_us"), "950000"), 0);
}

TEST_F(sched_rt, the_round_robin_slice_setting_is_kept_in_ticks)
{
	struct ctl_table *slice = setting("sched_rr_timeslice_ms");
	// A tick is 10 ms and the slice is rounded up, so 25 ms becomes 3 ticks. Zero and negative
	// values select the default of 100 ms, and the last row leaves that default in place.
	struct {
		const char *text;
		int stored;
		unsigned int ticks;
	} cases[] = {{"0", 100, 10}, {"25", 25, 3}, {"-5", 100, 10}, {"10", 10, 1}, {"100", 100, 10}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		ASSERT_EQ(sysctl_write(slice, c.text), 0);
		EXPECT_EQ(sysctl_sched_rr_timeslice, c.stored);
		EXPECT_EQ(sched_rr_timeslice, c.ticks);
	}
}

TEST_F(sched_rt, the_root_group_keeps_a_runtime_within_its_period)
{
	// The last row asks for only half of its period, which the ratio would allow, so it is the
	// bound on the runtime that refuses it.
	struct {
		const char *what;
		u64 runtime, period;
		int want;
	} cases[] = {
		{"runtime 0", 0, 1000000000, -EINVAL},
		{"runtime above the period", 1000001000, 1000000000, -EINVAL},
		{"period 0", 950000000, 0, -EINVAL},
		{"above the global ratio", 960000000, 1000000000, -EINVAL},
		{"runtime above 2^44 - 1 ns", 1ULL << 44, 1ULL << 45, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		// The call takes the period before the runtime, the reverse of the order in the rows.
		EXPECT_EQ(rt_group_set_budget(&root_task_group, c.period, c.runtime), c.want);
		EXPECT_EQ(sched_group_rt_runtime(&root_task_group), 950000);
		EXPECT_EQ(sched_group_rt_period(&root_task_group), 1000000);
	}
	EXPECT_EQ(sched_group_set_rt_runtime(&root_task_group, 500000), 0);
	EXPECT_EQ(sched_group_rt_runtime(&root_task_group), 500000);
	EXPECT_EQ(runqueue.rt_queue.runtime, 500000000ULL);
	// The period is given in microseconds; multiplied by 1000 to get nanoseconds, this one would
	// overflow 64 bits.
	EXPECT_EQ(sched_group_set_rt_period(&root_task_group, ~0ULL / 999), -EINVAL);
	EXPECT_EQ(sched_group_set_rt_runtime(&root_task_group, 950000), 0);
	EXPECT_TRUE(rt_group_can_attach(&root_task_group, current));
}
