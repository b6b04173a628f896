// CPU time accounting: the tick's charge to tasks and processor counters,
// and the scaled times that reports give; CPU-accounting groups on top.
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "cgroup_fixture.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/cputime.h>
#include <zelvo/preempt.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>

namespace {

class sched_cputime : public testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

u64 counter(int index) { return cpu_times.cpustat[index]; }

} // namespace

TEST_F(sched_cputime, ticks_on_the_idle_task_and_on_handlers)
{
	ASSERT_EQ(current, runqueue.idle_task);
	// Real ticks while the idle task runs: idle time, or I/O wait while a task waits for I/O.
	ktest_tick(1);
	u64 idle = counter(CPUTIME_IDLE), iowait = counter(CPUTIME_IOWAIT);
	ktest_tick(3);
	EXPECT_EQ(counter(CPUTIME_IDLE) - idle, 3 * TICK_NSEC);
	atomic_inc(&runqueue.iowait_count);
	ktest_tick(2);
	atomic_dec(&runqueue.iowait_count);
	EXPECT_EQ(counter(CPUTIME_IOWAIT) - iowait, 2 * TICK_NSEC);
	EXPECT_EQ(counter(CPUTIME_IDLE) - idle, 3 * TICK_NSEC);

	// A tick taken inside a handler running on the idle task, or inside a softirq.
	const struct {
		int count;
		int index;
	} cases[] = {
		{2 * HARDIRQ_OFFSET, CPUTIME_IRQ},
		{HARDIRQ_OFFSET + SOFTIRQ_OFFSET, CPUTIME_SOFTIRQ},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.index);
		u64 before = counter(c.index), stime = current->stime;
		int saved = current->preempt_count;
		current->preempt_count = c.count;
		account_process_tick(current, false);
		current->preempt_count = saved;
		EXPECT_EQ(counter(c.index) - before, TICK_NSEC);
		EXPECT_EQ(current->stime - stime, TICK_NSEC);
	}
}

TEST_F(sched_cputime, user_ticks_go_to_the_nice_counter_for_positive_nice)
{
	struct task_struct *t = ktest_task_create("nice", [] {});
	const struct {
		int nice;
		int index;
	} cases[] = {{5, CPUTIME_NICE}, {0, CPUTIME_USER}, {-3, CPUTIME_USER}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.nice);
		set_user_nice(t, c.nice);
		u64 before = counter(c.index), utime = t->utime;
		account_process_tick(t, true);
		EXPECT_EQ(counter(c.index) - before, TICK_NSEC);
		EXPECT_EQ(t->utime - utime, TICK_NSEC);
	}
	// A virtual CPU's system time is guest time.
	t->flags |= TASKF_VCPU;
	u64 guest = counter(CPUTIME_GUEST), gtime = t->gtime;
	int saved = current->preempt_count;
	current->preempt_count = HARDIRQ_OFFSET;
	account_system_time(t, HARDIRQ_OFFSET, TICK_NSEC);
	current->preempt_count = saved;
	t->flags &= ~TASKF_VCPU;
	EXPECT_EQ(counter(CPUTIME_GUEST) - guest, TICK_NSEC);
	EXPECT_EQ(t->gtime - gtime, TICK_NSEC);
	ktest_run_tasks();
	ktest_task_put(t);
}

TEST_F(sched_cputime, reported_times_add_up_and_never_decrease)
{
	// Samples of one task over time: system, user, run time.
	const struct cputime_sample samples[] = {
		{0, 20000000, 25000000},	// user only so far: all of it is user
		{10000000, 20000000, 45000000}, // system appears
		{30000000, 20000000, 60000000}, // the ratio turns towards system
		{30000000, 60000000, 70000000}, // and back towards user
		{30000000, 60000000, 65000000}, // run time not above the last report
		{30000000, 60000000, 70000001},
	};
	struct cputime_reported reported = {};
	u64 last_u = 0, last_s = 0;
	for (auto &s : samples) {
		SCOPED_TRACE(s.runtime_ns);
		u64 ut, st;
		cputime_adjust_scaled(&s, &reported, &ut, &st);
		EXPECT_GE(ut, last_u);
		EXPECT_GE(st, last_s);
		EXPECT_EQ(ut + st, std::max<u64>(s.runtime_ns, last_u + last_s));
		last_u = ut;
		last_s = st;
	}
	struct cputime_sample user_only = {0, 5, 90000000};
	struct cputime_reported fresh = {};
	u64 ut, st;
	cputime_adjust_scaled(&user_only, &fresh, &ut, &st);
	EXPECT_EQ(ut, 90000000u);
	EXPECT_EQ(st, 0u);
	// Products beyond 64 bits still scale: 3/4 of the run time is system.
	struct cputime_sample big = {3ULL << 40, 1ULL << 40, 1ULL << 42};
	fresh = {};
	cputime_adjust_scaled(&big, &fresh, &ut, &st);
	EXPECT_EQ(st, 3ULL << 40);
	EXPECT_EQ(ut, 1ULL << 40);
}

TEST_F(sched_cputime, a_task_and_its_thread_group_report_its_run_time)
{
	u64 ut = 0, st = 0, gut = 0, gst = 0;
	struct task_struct *t = ktest_task_create("busy", [&] {
		ktest_busy_ns(95000000);
		task_cputime_adjusted(current, &ut, &st);
		thread_group_cputime_adjusted(current, &gut, &gst);
	});
	ktest_run_tasks();
	// A kernel thread's ticks are system time; the run time is exact.
	// The task's own report has the run time charged at its last tick; the
	// group's brings the running thread up to date first.
	EXPECT_EQ(ut, 0u);
	EXPECT_EQ(st, 90000000u);
	EXPECT_EQ(gut, 0u);
	EXPECT_EQ(gst, 95000000u);
	ktest_task_put(t);
}

// ---- CPU-accounting groups ----

TEST_F(sched_cputime, accounting_groups_charge_up_the_tree_and_reset)
{
	struct cgroup_subsys_state *root = cgroup_boot_cset.subsys[cpuacct_cgrp_id];
	struct cgroup_file_type *files = cpuacct_cgrp_subsys.legacy_files;
	struct cgroup_subsys_state *parent = css_create(&cpuacct_cgrp_subsys, root);
	struct cgroup_subsys_state *child = css_create(&cpuacct_cgrp_subsys, parent);
	ASSERT_FALSE(IS_ERR_OR_NULL(child));
	struct css_set *cset = cset_with(child);
	auto read = [&](const char *name, struct cgroup_subsys_state *css) {
		return cg_file(files, name)->read_u64(css, cg_file(files, name));
	};
	u64 root_usage = read("usage", root);

	struct task_struct *t = ktest_task_create("busy", [] { ktest_busy_ns(50000000); });
	ASSERT_EQ(task_attach(t, cset, cpuacct_cgrp_id), 0);
	ktest_run_tasks();
	u64 usage = read("usage", child);
	EXPECT_NEAR((double)usage, 50e6, 1e6);
	EXPECT_EQ(read("usage", parent), usage);
	EXPECT_GE(read("usage", root) - root_usage, usage);
	EXPECT_NEAR((double)read("usage_sys", child), 50e6, 10e6) << "ticks of a kernel thread";
	EXPECT_EQ(read("usage_user", child), 0u);
	EXPECT_EQ(read("usage_sys", parent), read("usage_sys", child));

	std::string all = cg_show(files, "usage_all", child);
	EXPECT_EQ(all, "cpu user system\n0 0 " + std::to_string(read("usage_sys", child)) + "\n");
	EXPECT_EQ(cg_show(files, "usage_percpu", child), std::to_string(usage) + " \n");
	EXPECT_EQ(cg_show(files, "stat", child), "user 0\nsystem 5\n");

	auto write = [&](struct cgroup_subsys_state *css, u64 v) {
		return cg_file(files, "usage")->write_u64(css, cg_file(files, "usage"), v);
	};
	EXPECT_EQ(write(child, 5), -EINVAL);
	EXPECT_EQ(read("usage", child), usage);
	EXPECT_EQ(write(child, 0), 0);
	EXPECT_EQ(read("usage", child), 0u);
	EXPECT_EQ(read("usage_sys", child), 0u);
	EXPECT_EQ(read("usage", parent), usage) << "only the group written is reset";
	u64 before = read("usage", root);
	EXPECT_EQ(write(root, 0), 0);
	EXPECT_EQ(read("usage", root), before) << "the root is never reset";
	ktest_task_put(t);
}
