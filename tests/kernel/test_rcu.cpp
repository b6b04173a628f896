/*
 * Drives RCU by hand: a test queues callbacks, reports a quiescent state directly or through a
 * task switch or tick, then runs the softirq and checks what ran. A quiescent state only makes
 * earlier callbacks ready; the softirq step invokes them, so the two are checked apart. Callbacks
 * append their item's id to one shared list, which a test clears before relying on its contents.
 * Items live on the test's stack, so their callbacks have to run before the test returns.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/rcupdate.h>
#include <zelvo/rcupdate_wait.h>
#include <zelvo/slab.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>

class rcu : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_sched_boot(); }
	void SetUp() override
	{
		local_irq_enable();
		// Drains callbacks left by the previous test before this one queues its own.
		rcu_barrier();
		// Cleared last, so that need_resched() starts out false whatever the barrier did.
		clear_tsk_need_resched(current);
	}
};

static std::vector<int> ran;
struct item {
	int id;
	struct callback_head head;
};
// The callback receives just the embedded head, so container_of steps back from it to the
// enclosing item.
static void note(struct callback_head *h) { ran.push_back(container_of(h, struct item, head)->id); }

TEST_F(rcu, callbacks_run_after_a_grace_period_in_order)
{
	ran.clear();
	item a{1, {}}, b{2, {}};
	// A cookie for the grace period to come: polling it gives false until that period has ended.
	unsigned long gp = get_state_synchronize_rcu();
	call_rcu(&a.head, note);
	call_rcu(&b.head, note);
	softirq_run_now();
	EXPECT_TRUE(ran.empty()) << "nothing before a quiescent state";
	EXPECT_FALSE(poll_state_synchronize_rcu(gp));
	rcu_quiescent_state();
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
	// One grace period moves the state on by 2, so a cookie taken now is gp + 2.
	EXPECT_EQ(get_state_synchronize_rcu(), gp + 2);
	EXPECT_TRUE(ran.empty()) << "ready callbacks wait for the RCU softirq";
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
	// The func word is cleared when the callback is invoked.
	EXPECT_EQ(a.head.func, nullptr);
	EXPECT_TRUE(poll_state_synchronize_rcu(get_completed_synchronize_rcu()));
}

TEST_F(rcu, a_callback_queued_after_the_quiescent_state_waits_for_the_next)
{
	ran.clear();
	item a{1, {}}, b{2, {}};
	call_rcu(&a.head, note);
	rcu_quiescent_state();
	call_rcu(&b.head, note);
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1}));
	// No softirq_run_now() follows: this helper runs the ready callbacks as well as ending the
	// grace period.
	rcu_test_end_grace_period();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(rcu, synchronize_advances_the_grace_period)
{
	unsigned long gp = start_poll_synchronize_rcu();
	EXPECT_FALSE(poll_state_synchronize_rcu(gp));
	synchronize_rcu();
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
}

struct node_with_head {
	char payload[24];
	struct callback_head rcu;
};
static_assert(offsetof(node_with_head, rcu) == 24);

TEST_F(rcu, kfree_rcu_frees_the_enclosing_block)
{
	auto *n = (node_with_head *)kmalloc(sizeof(node_with_head), GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	// Counted after the allocation, so n is included: the count must hold until the grace period
	// ends, then drop by one.
	unsigned long live = ktest_slab_live_objects();
	kfree_rcu(n, rcu);
	EXPECT_EQ((unsigned long)n->rcu.func, offsetof(node_with_head, rcu)) << "the func word holds the offset";
	EXPECT_EQ(ktest_slab_live_objects(), live);
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_slab_live_objects(), live - 1);
	// The block went back at its own address: the cache hands it out next.
	void *again = kmalloc(sizeof(node_with_head), GFP_KERNEL);
	EXPECT_EQ(again, (void *)n);
	kfree(again);
}

TEST_F(rcu, barrier_waits_for_every_queued_callback)
{
	ran.clear();
	item items[5];
	for (int i = 0; i < 5; i++) {
		items[i].id = i;
		call_rcu(&items[i].head, note);
	}
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(rcu, a_task_switch_is_a_quiescent_state_and_softirq_9_runs_the_callbacks)
{
	ran.clear();
	item a{1, {}};
	call_rcu(&a.head, note);
	struct task_struct *t = ktest_task_create("switcher", [] {});
	set_tsk_need_resched(current);
	// Switching to t and back is the quiescent state; nothing else here reports one.
	schedule();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_TRUE(ran.empty()) << "ready after the switch, run by the softirq";
	EXPECT_TRUE(local_softirq_pending() & (1u << RCU_SOFTIRQ));
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1}));
	ktest_task_put(t);
}

TEST_F(rcu, ticks_and_the_idle_task)
{
	item a{1, {}};
	rcu_tick(false);
	EXPECT_FALSE(need_resched()) << "a kernel tick without callbacks does nothing";

	ran.clear();
	unsigned int flags = current->flags;
	current->flags |= TASKF_IDLE;
	call_rcu(&a.head, note);
	current->flags = flags;
	EXPECT_TRUE(need_resched()) << "queued from the idle task: the idle loop is to pass a quiescent state";
	clear_tsk_need_resched(current);
	rcu_tick(false);
	EXPECT_TRUE(need_resched()) << "a kernel tick with callbacks waiting";
	clear_tsk_need_resched(current);
	softirq_run_now();
	EXPECT_TRUE(ran.empty());
	rcu_tick(true);
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1})) << "a user-mode tick is a quiescent state";
}

static int calls_counted;
// Forwards to call_rcu so that the waiter still gets its wake-up; a wrapper that merely counted
// would leave it asleep.
static void counting_call_rcu(struct callback_head *head, rcu_callback_t func)
{
	calls_counted++;
	call_rcu(head, func);
}

TEST_F(rcu, wait_rcu_gp_queues_each_flavour_once)
{
	// A second wait on the copy would never end: returning shows it waited once.
	calls_counted = 0;
	call_rcu_func_t twice[2] = {counting_call_rcu, counting_call_rcu};
	struct rcu_gp_waiter rs[2];
	__wait_rcu_gp(false, 2, twice, rs);
	EXPECT_EQ(calls_counted, 1);

	call_rcu_func_t tiny[1] = {call_rcu};
	__wait_rcu_gp(true, 1, tiny, rs);
	// A kernel tick asks for a reschedule when callbacks wait, so the flag staying clear proves
	// the queue empty.
	rcu_tick(false);
	EXPECT_FALSE(need_resched()) << "the tiny flavour skipped: nothing was queued";
}

TEST_F(rcu, barrier_sleeps_until_the_earlier_callbacks_ran)
{
	ran.clear();
	item a{1, {}}, b{2, {}};
	std::vector<int> seen;
	struct task_struct *t = ktest_task_create("barrier", [&] {
		call_rcu(&a.head, note);
		call_rcu(&b.head, note);
		rcu_barrier();
		// Copied as the barrier returns, so the check shows both callbacks ran before the wake-up,
		// not just before the test ended.
		seen = ran;
	});
	set_tsk_need_resched(current);
	schedule();
	EXPECT_FALSE(ktest_task_done(t)) << "asleep in the barrier";
	EXPECT_EQ(t->state, (unsigned)TASK_UNINTERRUPTIBLE);
	rcu_test_end_grace_period();
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(seen, (std::vector<int>{1, 2}));
	ktest_task_put(t);
}
