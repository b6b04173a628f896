/*
 * Tests the fair class at two levels. The lower one calls the weighting, enqueue, charge and pick
 * functions directly, mostly on a test_queue, whose time moves by adding to the global run queue's
 * task clock. The upper one runs real tasks on the test clock and judges them by their runtimes,
 * turns, deadlines or reschedule requests. Both rest on the scheduler boot that the fixture does
 * before each test. Charges can leave a reschedule request on the current task, so the tests that
 * charge a test_queue clear it before they end.
 */
#include <memory>
#include <random>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>

class sched_fair : public ::testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

TEST_F(sched_fair, weighted_delta_scales_by_1024_over_the_weight)
{
	const struct {
		u32 weight;
		u64 delta;
	} cases[] = {
		{1024, 10000000}, {1024, ~0ULL}, {2048, 10000000}, {15, 1ULL << 40}, {88761, 1ULL << 50},
		{3, 123456789},   {335, 700000}, {1, 1ULL << 36},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.weight);
		struct fair_entity se = {};
		se.weight = c.weight;
		u64 got = weighted_delta(c.delta, &se);
		long double want = (long double)c.delta * 1024 / c.weight;
		// Allows one part in a million plus 1, since the inverse is a whole number with its
		// fraction cut off: for weight 335 it is 12820798.
		EXPECT_NEAR((long double)got, want, want * 1e-6L + 1) << "the product is taken in 96 bits";
		if (c.weight != 1024)
			EXPECT_EQ(se.inverse_weight, 0xFFFFFFFFu / c.weight) << "a missing inverse is computed once";
	}
	// Weight 0 has no inverse to divide out and counts as weight 1: 1000 gives about 1000 x 1024 =
	// 1024000.
	struct fair_entity weightless = {};
	EXPECT_NEAR((long double)weighted_delta(1000, &weightless), 1024000.0L, 1024.0L);
	// A task's inverse comes from the weight table and is used as it is.
	struct fair_entity idle = {};
	idle.weight = WEIGHT_IDLEPRIO;
	idle.inverse_weight = WMULT_IDLEPRIO;
	// 3000 x 1024 / 3 is 1024000, but the inverse is rounded down, so the result ends one lower.
	EXPECT_EQ(weighted_delta(3000, &idle), 1023999u);
}

// A queue of entities set up by real placements and charges, never by hand.
struct test_queue {
	struct fair_queue q = {};
	std::vector<struct task_struct> tasks;

	// The vector gets its full size here and must not grow later, since the queue holds pointers
	// to the entities inside it.
	test_queue(size_t n, u64 base) : tasks(n)
	{
		fair_queue_init(&q);
		// Charges take their time from the owner's task clock, the one run() advances.
		q.owner = &runqueue;
		q.min_virtual_runtime = base;
		for (auto &t : tasks) {
			t.policy = SCHED_NORMAL;
			RB_CLEAR_NODE(&t.fair_entity.tree_node);
			t.fair_entity.queue = &q;
			t.fair_entity.slice_ns = base_slice_ns;
		}
	}
	struct fair_entity *se(size_t i) { return &tasks[i].fair_entity; }
	// The entity runs for ns of run-queue time.
	void run(size_t i, u64 ns)
	{
		// The clock moves only while the entity is the running one, so the charge covers exactly
		// ns; the put-back has to follow the charge. The entity must be queued already.
		fair_set_running(&q, se(i));
		runqueue.task_clock_ns += ns;
		fair_update_curr(&q);
		fair_put_back(&q, se(i));
	}
};

// Earliest deadline among the eligible, by definition (lag >= 0).
static struct fair_entity *brute_force_pick(test_queue &t)
{
	std::vector<struct fair_entity *> all;
	for (size_t i = 0; i < t.tasks.size(); i++)
		if (t.se(i)->on_queue)
			all.push_back(t.se(i));
	// An entity is eligible when its virtual runtime is not past the weighted average, sum / load.
	// Multiplying out avoids a division and its rounding: with two weights of 1024 and keys 0 and
	// 100, sum is 102400 and load 2048, so key 0 passes, while key 100 needs 204800 and does not.
	s64 sum = 0, load = 0;
	for (auto *e : all) {
		// The difference is taken unsigned and then read as signed, so the key stays right when
		// one of the two values has wrapped past 2^64.
		sum += (s64)(e->virtual_runtime - t.q.min_virtual_runtime) * e->weight;
		load += e->weight;
	}
	struct fair_entity *best = nullptr;
	for (auto *e : all) {
		s64 key = (s64)(e->virtual_runtime - t.q.min_virtual_runtime);
		if (sum < key * load)
			continue;
		if (!best || (s64)(e->virtual_deadline - best->virtual_deadline) < 0)
			best = e;
	}
	return best;
}

TEST_F(sched_fair, eevdf_pick_equals_a_brute_force_scan)
{
	// The fixed seed lets a failing round come back when the same build runs again.
	std::mt19937 rng(20240601);
	const size_t sizes[] = {1, 2, 3, 5, 16, 64, 256};
	// Bases just below wrap-around: every queue's keys cross 2^64.
	const u64 bases[] = {FAIR_MIN_VRUNTIME_INIT, ~0ULL - 5000000000ULL, 0x7FFFFFFFFFF00000ULL};
	int picked_running = 0;
	for (int round = 0; round < 300; round++) {
		size_t n = sizes[rng() % 7];
		test_queue t(n, bases[rng() % 3]);
		for (size_t i = 0; i < n; i++) {
			struct fair_entity *se = t.se(i);
			se->weight = sched_prio_to_weight[rng() % 40];
			se->lag = (s64)(rng() % 20000000) - 10000000;
			fair_enqueue_entity(&t.q, se, ENQUEUE_WAKEUP);
		}
		// Each entity is still queued here, as run() requires; the departures come only
		// afterwards.
		for (size_t k = 0; k < 3 * n; k++)
			t.run(rng() % n, rng() % 3000000);
		// Some entities leave again, one may be the running one.
		for (size_t i = 0; i < n; i++)
			if (rng() % 5 == 0)
				fair_dequeue_entity(&t.q, t.se(i), DEQUEUE_SLEEP);
		if (rng() % 2) {
			size_t c = rng() % n;
			if (t.se(c)->on_queue) {
				fair_set_running(&t.q, t.se(c));
				// Past its pick: no run-to-parity shortcut.
				t.se(c)->lag = (s64)t.se(c)->virtual_deadline + 1;
			}
		}
		struct fair_entity *want = brute_force_pick(t);
		struct fair_entity *got = eevdf_pick(&t.q);
		SCOPED_TRACE("round " + std::to_string(round) + ", " + std::to_string(n) + " entities");
		// Both are null only when every entity has left, which is likeliest at n = 1. In a queue
		// with entities, the one furthest behind cannot be past the average, so something is
		// eligible.
		ASSERT_EQ(got == nullptr, want == nullptr);
		if (!got)
			continue;
		EXPECT_TRUE(entity_is_eligible(&t.q, got));
		// Deadlines are compared, not pointers: two entities may share the earliest one, and
		// either is a right answer.
		EXPECT_EQ(got->virtual_deadline, want->virtual_deadline);
		picked_running += got == t.q.curr_entity;
	}
	EXPECT_GT(picked_running, 0) << "the running entity competes too";
	clear_tsk_need_resched(current);
}

TEST_F(sched_fair, the_running_entity_keeps_the_processor_until_its_slice_ends)
{
	// The heavier entity has the earlier deadline (half the virtual slice).
	test_queue t(2, FAIR_MIN_VRUNTIME_INIT);
	// In virtual time a 700000 ns slice is 700000 x 1024 / 2048 = 350000 for entity 0 and 700000
	// for entity 1.
	t.se(0)->weight = 2048;
	t.se(1)->weight = 1024;
	fair_enqueue_entity(&t.q, t.se(0), ENQUEUE_WAKEUP);
	fair_enqueue_entity(&t.q, t.se(1), ENQUEUE_WAKEUP);
	ASSERT_LT((s64)(t.se(0)->virtual_deadline - t.se(1)->virtual_deadline), 0);
	fair_set_running(&t.q, t.se(1));
	EXPECT_EQ(eevdf_pick(&t.q), t.se(1)) << "picked, slice not over: run to parity";
	// One whole slice at weight 1024: the virtual runtime reaches the deadline, the charge sets a
	// later one, and the pick goes by deadlines again.
	runqueue.task_clock_ns += 700000;
	fair_update_curr(&t.q);
	EXPECT_EQ(eevdf_pick(&t.q), t.se(0)) << "the new slice gives way";
	clear_tsk_need_resched(current);
}

struct lag_case {
	u32 weight;
	s64 limit;
};

TEST_F(sched_fair, the_lag_saved_at_a_sleep_is_clamped_and_restored_on_wake_up)
{
	// The bound is 10 ms, as 2 x 0.7 ms is less. Weight 2048 would halve it to 5000000, and the
	// rounded-down inverse makes that 4999997.
	const lag_case cases[] = {{1024, 10000000}, {2048, 4999997}, {335, 30567162}};
	for (const lag_case &c : cases) {
		SCOPED_TRACE(c.weight);
		// 0 runs far ahead of its share, 1 falls far behind; each leaves in turn.
		auto make = [&c] {
			// Kept on the heap because the queue and its entities point at each other, so a
			// test_queue must stay at one address.
			auto t = std::make_unique<test_queue>(2, FAIR_MIN_VRUNTIME_INIT);
			t->se(0)->weight = 1024;
			t->se(1)->weight = c.weight;
			fair_enqueue_entity(&t->q, t->se(0), ENQUEUE_WAKEUP);
			fair_enqueue_entity(&t->q, t->se(1), ENQUEUE_WAKEUP);
			// At equal weights this moves the average by 250 ms, leaving lags of -250 ms and +250
			// ms, far outside the 10 ms bound on both sides.
			t->run(0, 500000000);
			return t;
		};
		auto ahead = make();
		fair_dequeue_entity(&ahead->q, ahead->se(0), DEQUEUE_SLEEP);
		EXPECT_EQ(ahead->se(0)->lag, -10000000);

		auto behind = make();
		fair_dequeue_entity(&behind->q, behind->se(1), DEQUEUE_SLEEP);
		EXPECT_EQ(behind->se(1)->lag, c.limit) << "max(2 x slice, 10 ms), weighted";
		// Woken again beside the other one: left of the average, and picked.
		fair_enqueue_entity(&behind->q, behind->se(1), ENQUEUE_WAKEUP);
		u64 avg = average_virtual_runtime(&behind->q);
		EXPECT_LT((s64)(behind->se(1)->virtual_runtime - avg), 0);
		EXPECT_GT((s64)(behind->se(0)->virtual_runtime - avg), 0);
		EXPECT_EQ(eevdf_pick(&behind->q), behind->se(1));
	}
	clear_tsk_need_resched(current);
}

// Computes in pieces that end on whole milliseconds and offers the processor
// after each. A tick's reschedule takes 10 us to reach the switch, charged to
// the task it ends.
static void busy_until(unsigned long long end, std::vector<char> *trace, char name)
{
	while (ktest_clock_ns() < end) {
		if (trace)
			trace->push_back(name);
		// From 3.25 ms this computes 0.75 ms and ends at 4 ms; from a whole millisecond it
		// computes a full one.
		ktest_busy_ns(1000000 - ktest_clock_ns() % 1000000);
		if (need_resched())
			ktest_busy_ns(10000);
		cond_resched();
	}
}

TEST_F(sched_fair, two_busy_equal_tasks_alternate_at_every_tick)
{
	std::vector<char> trace;
	// The first task starts on a tick.
	ktest_clock_advance_ns(TICK_NSEC - ktest_clock_ns() % TICK_NSEC);
	unsigned long long end = ktest_clock_ns() + 200000000;
	struct task_struct *a = ktest_task_create("a", [&] { busy_until(end, &trace, 'a'); });
	struct task_struct *b = ktest_task_create("b", [&] { busy_until(end, &trace, 'b'); });
	ktest_run_tasks();

	std::string pattern;
	std::vector<int> runs = ktest_turns(trace, &pattern);
	ASSERT_GE(runs.size(), 15u) << pattern;
	// The 0.7 ms slice end is noticed at the tick's charge, which asks for
	// the switch. The first waiter starts behind by the switch's cost and
	// keeps one more tick; from then on every turn is one tick.
	EXPECT_LE(runs[1], 20) << pattern;
	// A trace entry stands for about 1 ms, so 10 of them make one 10 ms tick. The last turn is
	// left out because the end time may cut it short.
	for (size_t i = 2; i + 1 < runs.size(); i++)
		EXPECT_EQ(runs[i], 10) << "turn " << i << ": " << pattern;
	ktest_task_put(a);
	ktest_task_put(b);
}

TEST_F(sched_fair, a_double_weight_gets_two_thirds)
{
	unsigned long long end = ktest_clock_ns() + 3000000000ULL;
	ktest_task_spec heavy;
	heavy.name = "heavy";
	heavy.weight = 2048;
	struct task_struct *h = ktest_task_create(heavy, [&] { busy_until(end, nullptr, 0); });
	struct task_struct *l = ktest_task_create("light", [&] { busy_until(end, nullptr, 0); });
	ktest_run_tasks();
	// The weights 2048 and 1024 should split the 3 s into about 2 s and 1 s; the tolerance of 0.02
	// is worth 60 ms.
	double share = (double)h->fair_entity.total_runtime_ns /
		       (double)(h->fair_entity.total_runtime_ns + l->fair_entity.total_runtime_ns);
	EXPECT_NEAR(share, 2.0 / 3.0, 0.02);
	ktest_task_put(h);
	ktest_task_put(l);
}

struct preempt_case {
	const char *what;
	unsigned int running_policy;
	unsigned int woken_policy;
	bool preempts;
};

TEST_F(sched_fair, a_woken_task_preempts_only_as_the_eevdf_choice)
{
	const preempt_case cases[] = {
		{"normal woken with positive lag", SCHED_NORMAL, SCHED_NORMAL, true},
		{"batch never preempts", SCHED_NORMAL, SCHED_BATCH, false},
		{"idle policy never preempts", SCHED_NORMAL, SCHED_IDLE, false},
		{"an idle-policy task is always preempted", SCHED_IDLE, SCHED_NORMAL, true},
	};
	for (const preempt_case &c : cases) {
		SCOPED_TRACE(c.what);
		struct task_struct *runner = nullptr;
		bool resched = false;
		ktest_task_spec ws;
		ws.name = "woken";
		ws.policy = c.woken_policy;
		// The woken task waits one turn of the runner, then sleeps with positive lag.
		struct task_struct *woken = ktest_task_create(ws, [&] {
			ktest_task_spec rs;
			rs.name = "runner";
			rs.policy = c.running_policy;
			// Saved here because inside the runner's body current is the runner itself.
			struct task_struct *me = current;
			runner = ktest_task_create(rs, [&resched, me] {
				ktest_busy_ns(10000000);
				cond_resched();
				ktest_busy_ns(20500000);
				wake_up_process(me);
				// Read straight after the wake-up, before a switch can clear the request.
				resched = need_resched();
			});
			ktest_clock_advance_ns(1000000);
			// The request makes cond_resched() hand over to the runner. Waiting through the
			// runner's first 10 ms gives this task the lag it then sleeps with.
			set_tsk_need_resched(current);
			cond_resched();
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
		});
		ktest_run_tasks();
		EXPECT_EQ(resched, c.preempts);
		EXPECT_TRUE(ktest_task_done(woken) && ktest_task_done(runner));
		ktest_task_put(runner);
		ktest_task_put(woken);
	}
}

TEST_F(sched_fair, yield_moves_the_deadline_only_beside_another_task)
{
	u64 alone_before = 0, alone_after = 0, before = 0, after = 0, other = 0;
	struct task_struct *o = nullptr;
	struct task_struct *t = ktest_task_create("yielder", [&] {
		unsigned long flags;
		// With interrupts off no tick can charge the task between the two reads, so a change in
		// the deadline comes from the yield alone.
		local_irq_save(flags);
		alone_before = current->fair_entity.virtual_deadline;
		fair_yield_task(&runqueue);
		alone_after = current->fair_entity.virtual_deadline;
		local_irq_restore(flags);

		o = ktest_task_create("other", [] {});
		local_irq_save(flags);
		before = current->fair_entity.virtual_deadline;
		fair_yield_task(&runqueue);
		after = current->fair_entity.virtual_deadline;
		other = o->fair_entity.virtual_deadline;
		local_irq_restore(flags);
	});
	ktest_run_tasks();
	EXPECT_EQ(alone_after, alone_before);
	// One base slice at weight 1024, where virtual and real time run alike.
	EXPECT_EQ(after - before, 700000u);
	EXPECT_GT((s64)(after - other), 0) << "behind the other task's deadline";
	ktest_task_put(t);
	ktest_task_put(o);
}
