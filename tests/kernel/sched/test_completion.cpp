/*
 * Checks completions as a counter with a queue of sleepers: complete() adds one, a wait that gets
 * through takes one off, and complete_all() leaves a value that waits do not use up. Most waiting
 * is done by tasks that make progress when ktest_run_tasks() is called, so the state between a
 * wake-up and the sleeper's next run can be examined. Waits called straight from a test body are
 * arranged to return without sleeping.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/completion.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <arch/host_irq.h>

class completion_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

TEST_F(completion_test, each_complete_lets_one_wait_through)
{
	DECLARE_COMPLETION(x);
	EXPECT_FALSE(completion_done(&x));
	// Both calls come before any waiter exists, so the count reaches 2. The loop below takes it to
	// 1 and 0, and its third wait has to sleep.
	complete(&x);
	complete(&x);
	EXPECT_TRUE(completion_done(&x));
	int passed = 0;
	struct task_struct *t = ktest_task_create("waiter", [&] {
		for (int i = 0; i < 3; i++) {
			wait_for_completion(&x);
			passed++;
		}
	});
	ktest_run_tasks();
	EXPECT_EQ(passed, 2) << "the third wait sleeps";
	EXPECT_EQ(x.done, 0u);
	EXPECT_FALSE(completion_done(&x));
	EXPECT_TRUE(swait_active(&x.wait));
	complete(&x);
	ktest_run_tasks();
	EXPECT_EQ(passed, 3);
	EXPECT_EQ(x.done, 0u) << "consumed";
	ktest_task_put(t);
}

TEST_F(completion_test, one_complete_wakes_the_first_waiter_only)
{
	DECLARE_COMPLETION(x);
	std::vector<int> order;
	std::vector<struct task_struct *> ts;
	for (int i = 0; i < 2; i++) {
		// The index is captured by value because the task resumes after this loop has ended.
		ts.push_back(ktest_task_create("waiter", [&, i] {
			wait_for_completion(&x);
			order.push_back(i);
		}));
		// Running each task before the next is created fixes the queue order as 0, then 1.
		ktest_run_tasks();
	}
	complete(&x);
	// Checked before the tasks run again: complete() has made only the first sleeper runnable.
	EXPECT_EQ(ts[0]->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(ts[1]->state, (unsigned)TASK_UNINTERRUPTIBLE);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<int>{0}));
	complete(&x);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<int>{0, 1}));
	for (auto *t : ts)
		ktest_task_put(t);
}

TEST_F(completion_test, complete_all_stays_done_for_every_waiter)
{
	DECLARE_COMPLETION(x);
	int passed = 0;
	std::vector<struct task_struct *> ts;
	for (int i = 0; i < 3; i++)
		ts.push_back(ktest_task_create("waiter", [&] {
			wait_for_completion(&x);
			passed++;
		}));
	ktest_run_tasks();
	complete_all(&x);
	ktest_run_tasks();
	EXPECT_EQ(passed, 3);
	EXPECT_EQ(x.done, COMPLETION_DONE_ALL);
	// These waits run in the test itself, so a count that they used up would leave it asleep.
	for (int i = 0; i < 4; i++)
		wait_for_completion(&x);
	EXPECT_TRUE(try_wait_for_completion(&x));
	complete(&x);
	EXPECT_EQ(x.done, COMPLETION_DONE_ALL) << "neither waits nor complete change it";
	// Done only after all three waiters have passed; one that had been woken but not yet run would
	// find the count cleared and sleep again.
	reinit_completion(&x);
	EXPECT_FALSE(try_wait_for_completion(&x));
	EXPECT_FALSE(completion_done(&x));
	for (auto *t : ts)
		ktest_task_put(t);
}

TEST_F(completion_test, a_zero_timeout_answers_at_once)
{
	DECLARE_COMPLETION(x);
	EXPECT_EQ(wait_for_completion_timeout(&x, 0), 0u);
	EXPECT_FALSE(swait_active(&x.wait)) << "not queued";
	EXPECT_EQ(current->state, (unsigned)TASK_RUNNING);
	complete(&x);
	EXPECT_EQ(wait_for_completion_timeout(&x, 0), 1u) << "done: 1, not 0";
	EXPECT_EQ(x.done, 0u);
}

TEST_F(completion_test, timed_waits_report_the_time_left)
{
	DECLARE_COMPLETION(x);
	// No wait of 2 jiffies can return this value, so the loop below uses it to tell that the wait
	// has not ended.
	unsigned long left = ~0UL;
	long intr_left = 1;
	unsigned long start = 0;
	struct task_struct *t = ktest_task_create("timed", [&] {
		left = wait_for_completion_timeout(&x, 2);
		start = jiffies;
		intr_left = wait_for_completion_interruptible_timeout(&x, 20);
	});
	for (int i = 0; i < 4 && left == ~0UL; i++) {
		ktest_run_tasks();
		ktest_tick(1);
	}
	EXPECT_EQ(left, 0u) << "timed out";
	ktest_run_tasks();
	ktest_tick(5);
	// Worked out before complete(), with no tick until the waiter has run. If 6 jiffies have
	// passed since start, the wait must return 14.
	long expect = 20 - (long)(jiffies - start);
	complete(&x);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(intr_left, expect);
	ktest_task_put(t);
}

TEST_F(completion_test, killable_waits_end_only_for_signal_9)
{
	DECLARE_COMPLETION(x);
	int ret = 1;
	struct task_struct *t = ktest_task_create("killable", [&] { ret = wait_for_completion_killable(&x); });
	ktest_run_tasks();
	t->thread_flags |= _TIF_SIGPENDING;
	// The signal is made by hand from the thread flag and a pending bit. The killable wait looks
	// at which signal is pending, so this one only makes it go back to sleep.
	t->pending.signal.sig[0] = 0x2;
	wake_up_state(t, TASK_KILLABLE);
	ktest_run_tasks();
	EXPECT_FALSE(ktest_task_done(t)) << "a non-fatal signal: it sleeps on";
	t->pending.signal.sig[0] |= SIGKILL_PENDING_BIT;
	wake_up_state(t, TASK_KILLABLE);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(ret, -ERESTARTSYS);
	EXPECT_FALSE(swait_active(&x.wait));
	EXPECT_EQ(x.done, 0u);
	ktest_task_put(t);

	// Already done: a pending signal changes nothing and the count is consumed.
	complete(&x);
	// Only the flag is set, which is enough for an interruptible wait. The first wait takes the
	// count before looking at signals; the second finds 0 and returns the error without sleeping.
	current->thread_flags |= _TIF_SIGPENDING;
	EXPECT_EQ(wait_for_completion_interruptible(&x), 0);
	EXPECT_EQ(wait_for_completion_interruptible(&x), -ERESTARTSYS);
	current->thread_flags &= ~_TIF_SIGPENDING;
	EXPECT_EQ(x.done, 0u);
}

// Static because the handler is given only its interrupt source and has no other way to reach the
// completion.
static struct completion irq_done;
static void complete_from_irq(struct host_irq_source *)
{
	hardirq_enter();
	complete(&irq_done);
	hardirq_exit();
}

TEST_F(completion_test, an_interrupt_handler_completes)
{
	init_completion(&irq_done);
	bool woke = false;
	struct task_struct *t = ktest_task_create("io", [&] {
		wait_for_completion_io(&irq_done);
		woke = true;
	});
	ktest_run_tasks();
	EXPECT_EQ(sched_nr_iowait(), 1u) << "the sleep counts as I/O wait";
	struct host_irq_source irq = {};
	irq.handler = complete_from_irq;
	irq.name = "device";
	host_irq_inject(&irq);
	// No task has run since the interrupt, so the runnable state and the lowered I/O count both
	// come from the wake-up itself.
	EXPECT_EQ(t->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(sched_nr_iowait(), 0u);
	ktest_run_tasks();
	EXPECT_TRUE(woke);
	EXPECT_EQ(t->iowait, 0u) << "the mark is restored";
	ktest_task_put(t);
}
