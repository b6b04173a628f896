// Program-owned CPU sets on a one-processor system: creation, references
// with the deferred free, the single-bit operations with the invalid CPU,
// the combining functions. The start-up registrations return 0 (set-up).
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/bpf_helpers.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_trace.h>
#include <zelvo/irqflags.h>

namespace {

// The fixture brings up the workers and RCU by hand, and the tests release sets through deferred
// callbacks. Nothing runs in the background: the trace RCU thread is a test task that advances
// only when ktest_run_tasks() is called, so a test that drops its last reference calls drain()
// before it ends or allocates again.
struct cpumask : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		local_irq_enable();
		rcu_scheduler_start();
		rcu_tasks_trace_start_up();
		ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
		ASSERT_EQ(bpf_cpus_kfunc_init(), 0);
		ASSERT_EQ(bpf_kfunc_sets_init(), 0);
	}
	static void drain()
	{
		// One stage of a deferred free can queue the next, such as a callback that needs another
		// task turn, so the steps are repeated instead of run once.
		for (int i = 0; i < 20; i++) {
			ktest_run_tasks();
			ktest_run_work();
			rcu_test_end_grace_period();
			ktest_tick(1);
		}
	}
};

TEST_F(cpumask, a_new_set_is_empty_and_cpu_one_does_not_exist)
{
	struct bpf_cpus *s = bpf_cpus_new();
	ASSERT_NE(s, nullptr);
	// The only valid CPU is 0, so a search that finds nothing returns 1, the number of CPUs.
	EXPECT_EQ(bpf_cpus_first(&s->mask), 1u) << "none";
	EXPECT_EQ(bpf_cpus_first_unset(&s->mask), 0u);
	EXPECT_TRUE(bpf_cpus_none(&s->mask));
	EXPECT_FALSE(bpf_cpus_all(&s->mask));
	EXPECT_EQ(bpf_cpus_pick(&s->mask), 1u);

	bpf_cpus_add(1, s);
	EXPECT_EQ(s->mask, 0u) << "an invalid CPU changes nothing";
	EXPECT_FALSE(bpf_cpus_has(1, &s->mask));
	// False also means "was clear", so the return value alone does not reveal an invalid CPU; the
	// unchanged mask does.
	EXPECT_FALSE(bpf_cpus_test_add(1, s));
	EXPECT_EQ(s->mask, 0u);

	EXPECT_FALSE(bpf_cpus_test_add(0, s)) << "was clear";
	EXPECT_EQ(s->mask, 1u);
	EXPECT_TRUE(bpf_cpus_test_add(0, s)) << "now set";
	EXPECT_TRUE(bpf_cpus_has(0, &s->mask));
	EXPECT_TRUE(bpf_cpus_all(&s->mask));
	EXPECT_EQ(bpf_cpus_first(&s->mask), 0u);
	EXPECT_EQ(bpf_cpus_first_unset(&s->mask), 1u);
	EXPECT_EQ(bpf_cpus_pick(&s->mask), 0u);

	// A kernel mask with bits beyond the valid CPUs still answers by CPU 0 alone.
	u32 wide = 0xfffffffe;
	EXPECT_TRUE(bpf_cpus_has(0, &s->mask));
	EXPECT_FALSE(bpf_cpus_has(1, &wide));
	EXPECT_TRUE(bpf_cpus_none(&wide));
	EXPECT_FALSE(bpf_cpus_overlap(&s->mask, &wide));

	EXPECT_FALSE(bpf_cpus_test_remove(1, s));
	EXPECT_EQ(s->mask, 1u);
	EXPECT_TRUE(bpf_cpus_test_remove(0, s));
	EXPECT_FALSE(bpf_cpus_test_remove(0, s));
	bpf_cpus_add(0, s);
	bpf_cpus_remove(1, s);
	EXPECT_EQ(s->mask, 1u);
	bpf_cpus_remove(0, s);
	EXPECT_EQ(s->mask, 0u);
	// Filling sets the valid CPUs only, giving 1 and not 0xffffffff.
	bpf_cpus_fill(s);
	EXPECT_EQ(s->mask, 1u);
	bpf_cpus_reset(s);
	EXPECT_EQ(s->mask, 0u);
	bpf_cpus_put(s);
	drain();
}

TEST_F(cpumask, combining_functions)
{
	struct bpf_cpus *d = bpf_cpus_new();
	ASSERT_NE(d, nullptr);
	const u32 none = 0, one = 1, wide = 0xfffffffe, both = 0xffffffff;
	// Only bit 0 counts in each operand. For {wide, one} the first set is therefore empty: nothing
	// is shared, it lies within the second, union and symmetric difference are both 1, and the
	// first common CPU is 1, meaning none.
	struct {
		u32 a, b;
		bool inter, same, overlap, within;
		u32 uni, sym, first_common;
	} cases[] = {
		{none, none, false, true, false, true, 0, 0, 1},
		{one, none, false, false, false, false, 1, 1, 1},
		{none, one, false, false, false, true, 1, 1, 1},
		{one, one, true, true, true, true, 1, 0, 0},
		{one, both, true, true, true, true, 1, 0, 0},
		{wide, none, false, true, false, true, 0, 0, 1},
		{wide, one, false, false, false, true, 1, 1, 1},
	};
	for (const auto &c : cases) {
		// Stale bits in the destination must be overwritten, not merged into the result.
		d->mask = 0x5a5a;
		EXPECT_EQ(bpf_cpus_intersect(d, &c.a, &c.b), c.inter) << c.a << " " << c.b;
		// The return value of the intersection tells whether the result has any CPU.
		EXPECT_EQ(d->mask, c.inter ? 1u : 0u);
		bpf_cpus_union(d, &c.a, &c.b);
		EXPECT_EQ(d->mask, c.uni) << c.a << " " << c.b;
		bpf_cpus_symdiff(d, &c.a, &c.b);
		EXPECT_EQ(d->mask, c.sym) << c.a << " " << c.b;
		EXPECT_EQ(bpf_cpus_same(&c.a, &c.b), c.same) << c.a << " " << c.b;
		EXPECT_EQ(bpf_cpus_overlap(&c.a, &c.b), c.overlap) << c.a << " " << c.b;
		EXPECT_EQ(bpf_cpus_within(&c.a, &c.b), c.within) << c.a << " " << c.b;
		EXPECT_EQ(bpf_cpus_first_common(&c.a, &c.b), c.first_common) << c.a << " " << c.b;
		EXPECT_EQ(bpf_cpus_pick_common(&c.a, &c.b), c.first_common) << c.a << " " << c.b;
	}
	bpf_cpus_assign(d, &one);
	EXPECT_EQ(d->mask, 1u);
	bpf_cpus_put(d);
	drain();
}

TEST_F(cpumask, a_set_held_twice_outlives_one_release)
{
	struct bpf_cpus *s = bpf_cpus_new();
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(bpf_cpus_get(s), s);
	EXPECT_EQ(refcount_read(&s->usage), 2);
	// What a map holding it does through the destructor, and the program's own release.
	bpf_cpus_put(s);
	// Reading s is still allowed because the second reference is held; after the next put it is
	// not.
	EXPECT_EQ(refcount_read(&s->usage), 1);
	bpf_cpus_add(0, s);
	EXPECT_EQ(s->mask, 1u) << "still usable";
	bpf_cpus_put(s);
	drain();
	// Freed to the cache after the grace period: the next set reuses it, cleared.
	struct bpf_cpus *again = bpf_cpus_new();
	ASSERT_NE(again, nullptr);
	// The released set had bit 0 on, so a zero mask shows that creation clears memory that comes
	// back from the cache.
	EXPECT_EQ(again->mask, 0u);
	EXPECT_EQ(refcount_read(&again->usage), 1);
	bpf_cpus_put(again);
	drain();
}

} // namespace
