// The cpu controller and fair-class task groups, driven through the
// controller's operations and files with real tasks on the test clock.
#include <functional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "cgroup_fixture.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/errno.h>

namespace {

// The unified-hierarchy key is a global that a test may set to 1. It is cleared before each test,
// and again afterwards because a failed ASSERT leaves the test body before any clean-up there.
class sched_group : public testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		cpu_cgrp_subsys_on_dfl_key = 0;
	}
	void TearDown() override { cpu_cgrp_subsys_on_dfl_key = 0; }
};

s64 read_s64(struct cgroup_file_type *files, const char *name, struct task_group *tg)
{
	struct cgroup_file_type *f = cg_file(files, name);
	// A control file has either a signed or an unsigned handler; taking whichever is present lets
	// the tests treat all number files alike.
	return f->read_s64 ? f->read_s64(&tg->css, f) : (s64)f->read_u64(&tg->css, f);
}

int write_s64(struct cgroup_file_type *files, const char *name, struct task_group *tg, s64 v)
{
	struct cgroup_file_type *f = cg_file(files, name);
	// Through an unsigned handler a negative value arrives as a huge one: -1 becomes 2^64 - 1.
	return f->write_s64 ? f->write_s64(&tg->css, f, v) : f->write_u64(&tg->css, f, (u64)v);
}

} // namespace

TEST_F(sched_group, max_file_sets_quota_and_period)
{
	struct task_group *tg = group_create();
	// The cases run on one group and build on each other. An accepted write returns the length of
	// its text, 12 for "50000 100000". A lone quota keeps the period set before it, so "50000"
	// shows the 200000 of the case above, and a refused write leaves both values as they were.
	const struct {
		const char *text;
		long result;
		const char *shown;
	} cases[] = {
		{"max 100000", 10, "max 100000\n"},
		{"50000 100000", 12, "50000 100000\n"},
		{"20000 200000", 12, "20000 200000\n"},
		{"50000", 5, "50000 200000\n"},
		{"fifty", -EINVAL, "50000 200000\n"},
		{"", -EINVAL, "50000 200000\n"},
		{"500 100000", -EINVAL, "50000 200000\n"},
		{"50000 2000000", -EINVAL, "50000 200000\n"},
		{"max", 3, "max 200000\n"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(cg_write(cpu_dfl_files, "max", &tg->css, c.text), c.result);
		EXPECT_EQ(cg_show(cpu_dfl_files, "max", &tg->css), c.shown);
	}
	EXPECT_EQ(tg->cfs_bandwidth.quota, RUNTIME_INF);
	EXPECT_EQ(tg->queues[0]->bandwidth_on, 0);

	// Burst: at most the quota.
	ASSERT_EQ(cg_write(cpu_dfl_files, "max", &tg->css, "50000 100000"), 12);
	// 60000 is more than the quota of 50000 set just above, so it is refused; 20000 fits.
	EXPECT_EQ(write_s64(cpu_dfl_files, "max.burst", tg, 60000), -EINVAL);
	EXPECT_EQ(write_s64(cpu_dfl_files, "max.burst", tg, 20000), 0);
	EXPECT_EQ(read_s64(cpu_dfl_files, "max.burst", tg), 20000);
	// The group's queue is marked as limited only while a quota is set: the same flag was 0 after
	// "max".
	EXPECT_EQ(tg->queues[0]->bandwidth_on, 1);
	// The root group takes no quota.
	EXPECT_EQ(sched_set_cfs_bandwidth(&root_task_group, 100000000, 50000000, 0), -EINVAL);
	ASSERT_EQ(cg_write(cpu_dfl_files, "max", &tg->css, "max"), 3);
	css_destroy(&cpu_cgrp_subsys, &tg->css);
}

TEST_F(sched_group, legacy_quota_files_take_the_whole_value)
{
	struct task_group *tg = group_create();
	// Values are in microseconds. Several have a high half that is not zero and a low half that
	// would be acceptable by itself: 4294967296 + 100000 cut to 32 bits is a plain 100 ms period.
	// Refusing it shows that the range check sees all 64 bits.
	const struct {
		const char *file;
		s64 value;
		int result;
	} cases[] = {
		{"cfs_quota_us", 50000, 0},
		// Not 50 ms from the low half: a quota of 4295 s is what was asked.
		{"cfs_quota_us", 4294967296LL + 50000, 0},
		{"cfs_quota_us", 1LL << 44, -EINVAL},
		{"cfs_period_us", -1, -EINVAL},
		{"cfs_period_us", 4294967296LL + 100000, -EINVAL},
		{"cfs_burst_us", -1, -EINVAL},
		{"cfs_quota_us", -1, 0},
		{"rt_runtime_us", 4294967296LL + 1000, -EINVAL},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		EXPECT_EQ(write_s64(cpu_legacy_files, c.file, tg, c.value), c.result);
		// The accepted -1 means no limit and is checked after the loop, together with the period,
		// which the refused writes must have left at 100000.
		if (c.result == 0 && c.value >= 0)
			EXPECT_EQ(read_s64(cpu_legacy_files, c.file, tg), c.value);
	}
	EXPECT_EQ(read_s64(cpu_legacy_files, "cfs_quota_us", tg), -1);
	EXPECT_EQ(read_s64(cpu_legacy_files, "cfs_period_us", tg), 100000);
	css_destroy(&cpu_cgrp_subsys, &tg->css);
}

TEST_F(sched_group, child_ratio_above_its_parent)
{
	struct task_group *parent = group_create();
	struct task_group *child = group_create(parent);
	// 20 ms in every 100 ms is a ratio of 1/5, kept as a fraction of BW_UNIT. The child has no
	// quota yet and takes over the parent's 1/5.
	ASSERT_EQ(sched_set_cfs_bandwidth(parent, 100000000, 20000000, 0), 0);
	EXPECT_EQ(parent->cfs_bandwidth.hierarchical_quota, (s64)(BW_UNIT / 5));

	// Legacy: refused, and nothing changes.
	EXPECT_EQ(sched_set_cfs_bandwidth(child, 100000000, 50000000, 0), -EINVAL);
	// The refused request was for 1/2, above the parent's 1/5. The 1/10 tried next lies below it
	// and is accepted as the child's own ratio.
	EXPECT_EQ(child->cfs_bandwidth.quota, RUNTIME_INF);
	EXPECT_EQ(child->cfs_bandwidth.hierarchical_quota, (s64)(BW_UNIT / 5));
	EXPECT_EQ(sched_set_cfs_bandwidth(child, 100000000, 10000000, 0), 0);
	EXPECT_EQ(child->cfs_bandwidth.hierarchical_quota, (s64)(BW_UNIT / 10));

	// Unified: accepted, limited by the parent's.
	cpu_cgrp_subsys_on_dfl_key = 1;
	// The child keeps the quota it asked for, 50 ms, while its effective ratio is the smaller of
	// 1/2 and 1/5.
	EXPECT_EQ(sched_set_cfs_bandwidth(child, 100000000, 50000000, 0), 0);
	EXPECT_EQ(child->cfs_bandwidth.quota, 50000000u);
	EXPECT_EQ(child->cfs_bandwidth.hierarchical_quota, (s64)(BW_UNIT / 5));
	// A parent made unlimited passes the child's own ratio down.
	EXPECT_EQ(sched_set_cfs_bandwidth(parent, 100000000, RUNTIME_INF, 0), 0);
	EXPECT_EQ(child->cfs_bandwidth.hierarchical_quota, (s64)(BW_UNIT / 2));
	EXPECT_EQ(sched_set_cfs_bandwidth(child, 100000000, RUNTIME_INF, 0), 0);
	// The child goes before its parent, which still has it linked as a child until then.
	css_destroy(&cpu_cgrp_subsys, &child->css);
	css_destroy(&cpu_cgrp_subsys, &parent->css);
}

TEST_F(sched_group, weight_files_convert_and_check_their_range)
{
	struct task_group *tg = group_create();
	// A new group has 1024 shares, which the files show as weight 100 and nice 0.
	EXPECT_EQ(read_s64(cpu_dfl_files, "weight", tg), 100);
	EXPECT_EQ(read_s64(cpu_dfl_files, "weight.nice", tg), 0);
	// The last column is what the group holds after the write, so a refused one repeats the value
	// before it. Weight 200 gives 200 x 1024 / 100 = 2048 shares, and weight 1 gives 10.24, stored
	// as 10. The shares file clamps to 2 and 262144 instead of refusing; 2^33 must reach the upper
	// bound, though its low 32 bits are 0.
	const struct {
		const char *file;
		s64 value;
		int result;
		u32 shares;
	} cases[] = {
		{"weight", 0, -ERANGE, 1024},
		{"weight", 10001, -ERANGE, 1024},
		{"weight", 200, 0, 2048},
		{"weight", 1, 0, 10},
		{"weight.nice", -21, -ERANGE, 10},
		{"weight.nice", 20, -ERANGE, 10},
		{"weight.nice", -20, 0, 88761},
		{"shares", 1, 0, 2},
		{"shares", 300000, 0, 262144},
		{"shares", 1LL << 33, 0, 262144},
		{"shares", 1100, 0, 1100},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		// Shares exist in the legacy table, the two weight files in the unified one.
		struct cgroup_file_type *files = std::string(c.file) == "shares" ? cpu_legacy_files : cpu_dfl_files;
		EXPECT_EQ(write_s64(files, c.file, tg, c.value), c.result);
		EXPECT_EQ(tg->shares, c.shares);
	}
	// 1024 is closer to 1100 than 1277 is.
	EXPECT_EQ(read_s64(cpu_dfl_files, "weight.nice", tg), 0);
	EXPECT_EQ(sched_group_set_shares(&root_task_group, 2048), -EINVAL);
	css_destroy(&cpu_cgrp_subsys, &tg->css);
}

TEST_F(sched_group, real_time_tasks_need_group_runtime)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	EXPECT_EQ(tg->rt_bandwidth.runtime, 0u) << "a new group has no real-time runtime";

	// Both stay queued, not yet run, while they are moved.
	struct task_struct *normal = ktest_task_create("normal", [] {});
	struct task_struct *fifo = ktest_task_create("fifo", [] {});
	struct sched_param_word sp = {10};
	ASSERT_EQ(sched_setscheduler_kernel(fifo, SCHED_FIFO, &sp), 0);
	EXPECT_EQ(task_attach(fifo, cset), -EINVAL);
	EXPECT_EQ(fifo->group, &root_task_group);

	ASSERT_EQ(task_attach(normal, cset), 0);
	EXPECT_EQ(normal->group, tg);
	// The move rewires the entity as well as the group pointer: it now queues on the group's own
	// queue, one level below the root, with the group's entity as its parent.
	EXPECT_EQ(normal->fair_entity.queue, tg->queues[0]);
	EXPECT_EQ(normal->fair_entity.parent, tg->entities[0]);
	EXPECT_EQ(normal->fair_entity.depth, 1);
	struct sched_attributes attr = {};
	attr.size = sizeof(attr);
	attr.policy = SCHED_FIFO;
	attr.priority = 10;
	// The same rule from the other side: a task already inside a group without runtime cannot turn
	// real-time.
	EXPECT_EQ(sched_setscheduler_core(normal, &attr, true, true), -EPERM);

	// Given runtime, the group takes the task; then its runtime cannot go back to 0.
	ASSERT_EQ(rt_group_set_budget(tg, 1000000000, 100000000), 0);
	EXPECT_EQ(task_attach(fifo, cset), 0);
	EXPECT_EQ(fifo->rt_entity.queue, tg->rt_queues[0]);
	// The period comes first, so the group had 100 ms in each second. Taking it away would leave
	// the real-time task inside with nothing to run on, and the refusal must keep the old budget.
	EXPECT_EQ(rt_group_set_budget(tg, 1000000000, 0), -EBUSY);
	EXPECT_EQ(tg->rt_bandwidth.runtime, 100000000u);

	ktest_run_tasks();
	ktest_task_put(normal);
	ktest_task_put(fifo);
}

TEST_F(sched_group, a_boosted_task_in_a_group_without_runtime_is_never_throttled)
{
	struct task_group *tg = group_create();
	struct css_set *cset = cset_with(&tg->css);
	unsigned long long end = ktest_clock_ns() + 1500000000ULL;
	struct task_struct *donor = ktest_task_create("donor", [] {});
	struct sched_param_word sp = {50};
	ASSERT_EQ(sched_setscheduler_kernel(donor, SCHED_FIFO, &sp), 0);
	struct task_struct *boosted = ktest_task_create("boosted", [&] { ktest_spin_until(end); });
	struct task_struct *normal = ktest_task_create("normal", [&] { ktest_spin_until(end); });
	// Attached while still a fair task, which a group without real-time runtime accepts; the boost
	// comes only afterwards.
	ASSERT_EQ(task_attach(boosted, cset), 0);
	// The donor's priority moves the task into the real-time class without the policy change that
	// such a group refuses.
	task_pi_setprio(boosted, donor);
	ASSERT_EQ(boosted->sched_class, rt_sched_class);
	u64 normal_before = normal->fair_entity.total_runtime_ns;
	// Taken after the set-up, so that end - start covers only the time in which the tasks run; the
	// 20 ms allowed below it leaves room for the donor and the switches.
	unsigned long long start = ktest_clock_ns();
	ktest_run_tasks();
	// The donor ran first; then the boosted task held the processor to the end.
	EXPECT_GE(boosted->fair_entity.total_runtime_ns, end - start - 20000000ULL);
	EXPECT_EQ(tg->rt_queues[0]->throttled, 0);
	// Each charge past the zero budget was forgiven, not carried.
	EXPECT_LE(tg->rt_queues[0]->time_used, 20000000ULL);
	// If the zero budget throttled the boosted task, this waiting fair task would get the
	// processor; it may have 1 ms at most in about 1.5 s.
	EXPECT_LE(normal->fair_entity.total_runtime_ns - normal_before, 1000000ULL)
		<< "the normal task got no throttled time to run in";
	ktest_task_put(donor);
	ktest_task_put(boosted);
	ktest_task_put(normal);
}

TEST_F(sched_group, shares_of_an_idle_group_and_its_idle_counts)
{
	struct task_group *outer = group_create();
	struct task_group *inner = group_create(outer);
	struct css_set *cset = cset_with(&inner->css);
	std::vector<struct task_struct *> tasks;
	for (int i = 0; i < 2; i++) {
		// Queued, not yet run, until the end.
		tasks.push_back(ktest_task_create("member", [] {}));
		ASSERT_EQ(task_attach(tasks.back(), cset), 0);
	}
	struct fair_queue *outer_q = outer->queues[0], *root_q = &runqueue.fair_queue;
	struct fair_entity *inner_se = inner->entities[0];
	ASSERT_EQ(inner->queues[0]->nr_tasks, 2u);
	// Counts on the root queue are compared with this starting value, not with 0, so idle tasks
	// already there do no harm.
	u32 root_idle = root_q->nr_idle_tasks;

	// An idle group drops to 3 shares. Its parent queue then counts one idle entity, the group's,
	// but two idle tasks, the members, and the task count goes on up to the root.
	EXPECT_EQ(sched_group_set_idle(inner, 1), 0);
	EXPECT_EQ(inner->shares, 3u);
	EXPECT_EQ(inner_se->weight, 3u);
	EXPECT_EQ(outer_q->nr_idle_queued, 1u);
	EXPECT_EQ(outer_q->nr_idle_tasks, 2u);
	EXPECT_EQ(root_q->nr_idle_tasks, root_idle + 2);
	EXPECT_EQ(sched_group_set_shares(inner, 2048), -EINVAL) << "an idle group's shares are fixed";

	// An idle queue above stops the counting there.
	EXPECT_EQ(sched_group_set_idle(outer, 1), 0);
	// The outer queue falls from 2 idle tasks to 0. The root keeps its 2, because the same tasks
	// still sit below an idle group, and they are counted there once, not twice.
	EXPECT_EQ(sched_group_set_idle(inner, 0), 0);
	EXPECT_EQ(outer_q->nr_idle_tasks, 0u);
	EXPECT_EQ(root_q->nr_idle_tasks, root_idle + 2) << "the idle outer group still counts them";
	EXPECT_EQ(sched_group_set_idle(outer, 0), 0);
	EXPECT_EQ(root_q->nr_idle_tasks, root_idle);
	// Leaving idle gives the group the default 1024 shares again, and its queued entity takes on
	// that weight at once.
	EXPECT_EQ(inner_se->weight, 1024u);
	EXPECT_EQ(outer_q->nr_idle_queued, 0u);

	// The idle setting takes 0 or 1 only, and the root group takes neither shares nor idle.
	EXPECT_EQ(sched_group_set_idle(inner, 2), -EINVAL);
	EXPECT_EQ(sched_group_set_idle(&root_task_group, 1), -EINVAL);
	ktest_run_tasks();
	for (auto *t : tasks)
		ktest_task_put(t);
}

TEST_F(sched_group, equal_groups_share_equally_whatever_their_task_counts)
{
	struct task_group *a = group_create(), *b = group_create();
	struct css_set *ca = cset_with(&a->css), *cb = cset_with(&b->css);
	// Two seconds at equal group weights make one second each: the single task gets all of its
	// group's, the three others a third of a second apiece. Shared out by task, the single one
	// would have had only half a second.
	unsigned long long end = ktest_clock_ns() + 2000000000ULL;
	std::vector<struct task_struct *> in_a, in_b;
	in_a.push_back(ktest_task_create("a", [&] { ktest_spin_until(end); }));
	ASSERT_EQ(task_attach(in_a.back(), ca), 0);
	for (int i = 0; i < 3; i++) {
		in_b.push_back(ktest_task_create("b", [&] { ktest_spin_until(end); }));
		ASSERT_EQ(task_attach(in_b.back(), cb), 0);
	}
	ktest_run_tasks();
	u64 sum_a = 0, sum_b = 0;
	// Runtimes are read from the task structs, so the puts come after both sums.
	for (auto *t : in_a)
		sum_a += t->fair_entity.total_runtime_ns;
	for (auto *t : in_b)
		sum_b += t->fair_entity.total_runtime_ns;
	EXPECT_NEAR((double)sum_a, 1000e6, 30e6);
	EXPECT_NEAR((double)sum_b, 1000e6, 30e6);
	for (auto *t : in_a)
		ktest_task_put(t);
	for (auto *t : in_b)
		ktest_task_put(t);
}

TEST_F(sched_group, a_group_tree_is_walked_in_order_and_unlinked_on_release)
{
	struct task_group *a = group_create(), *b = group_create(a), *c = group_create(a);
	std::string order;
	auto name = [&](struct task_group *tg) {
		return tg == a ? "a" : tg == b ? "b" : tg == c ? "c" : "?";
	};
	// The walk passes its callbacks one void pointer, so the output string and the naming function
	// travel together in this struct.
	struct walk {
		std::string *order;
		std::function<const char *(struct task_group *)> name;
	} w = {&order, name};
	auto down = [](struct task_group *tg, void *d) {
		auto *w = (struct walk *)d;
		*w->order += std::string("+") + w->name(tg);
		return 0;
	};
	auto up = [](struct task_group *tg, void *d) {
		auto *w = (struct walk *)d;
		*w->order += std::string("-") + w->name(tg);
		return 0;
	};
	EXPECT_EQ(walk_task_groups(a, down, up, &w), 0);
	// Children are linked at the head: the newest first.
	EXPECT_EQ(order, "+a+c-c+b-b-a");
	// A callback's nonzero result ends the walk and becomes its return value: a and c give 0, then
	// b gives 7.
	auto stop_at_b = [](struct task_group *tg, void *d) { return ((struct walk *)d)->name(tg)[0] == 'b' ? 7 : 0; };
	EXPECT_EQ(walk_task_groups(a, stop_at_b, task_group_nop, &w), 7);
	EXPECT_EQ(b->entities[0]->parent, a->entities[0]);
	EXPECT_EQ(b->entities[0]->depth, 1);

	// After the release the walk must pass c by, while b stays linked. The parent goes last, once
	// both children are gone.
	css_destroy(&cpu_cgrp_subsys, &c->css);
	order.clear();
	EXPECT_EQ(walk_task_groups(a, down, up, &w), 0);
	EXPECT_EQ(order, "+a+b-b-a");
	css_destroy(&cpu_cgrp_subsys, &b->css);
	css_destroy(&cpu_cgrp_subsys, &a->css);
}
