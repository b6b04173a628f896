/*
 * Checks a counting semaphore whose up() hands a unit straight to the longest sleeper and raises
 * the count only when nobody waits. Tasks are run until they sleep in a down call, then the test
 * body or an interrupt handler releases a unit, and count, task states and return values show
 * where it went. The same hand-over decides the races with signals and timeouts: a unit already
 * granted is kept.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/semaphore.h>
#include <zelvo/sched.h>
#include <zelvo/interrupt.h>
#include <zelvo/jiffies.h>
#include <zelvo/irqflags.h>
#include <arch/host_irq.h>

class semaphore_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

TEST_F(semaphore_test, units_go_to_sleepers_in_the_order_they_queued)
{
	struct semaphore sem;
	sema_init(&sem, 2);
	std::vector<int> order;
	std::vector<struct task_struct *> ts;
	for (int i = 0; i < 4; i++) {
		ts.push_back(ktest_task_create("taker", [&, i] {
			down(&sem);
			order.push_back(i);
		}));
		ktest_run_tasks();
	}
	EXPECT_EQ(order, (std::vector<int>{0, 1})) << "two units admit two; the others sleep";
	EXPECT_EQ(sem.count, 0u);

	up(&sem);
	// Had the unit been counted, a late taker could grab it before the woken sleeper ran.
	EXPECT_EQ(sem.count, 0u) << "handed to the sleeper, not counted";
	EXPECT_EQ(ts[2]->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(ts[3]->state, (unsigned)TASK_UNINTERRUPTIBLE);
	// A late taker cannot overtake the sleeper that was handed the unit.
	EXPECT_EQ(down_trylock(&sem), 1);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(sem.count, 0u) << "the woken down did not touch the count";

	up(&sem);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
	up(&sem);
	EXPECT_EQ(sem.count, 1u) << "nobody waits: counted";
	// Unlike mutex_trylock, down_trylock returns 0 when it succeeds and 1 when it is refused.
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(sem.count, 0u);
	for (auto *t : ts)
		ktest_task_put(t);
}

TEST_F(semaphore_test, signals_end_only_waits_and_never_a_granted_one)
{
	struct semaphore sem;
	sema_init(&sem, 1);
	current->thread_flags |= _TIF_SIGPENDING;
	EXPECT_EQ(down_interruptible(&sem), 0) << "a unit is there: the signal does not matter";
	EXPECT_EQ(down_interruptible(&sem), -EINTR);
	// down_killable gives up only for a pending fatal signal, so the flag set above is not enough
	// and the signal set needs its bit too.
	current->pending.signal.sig[0] = SIGKILL_PENDING_BIT;
	EXPECT_EQ(down_killable(&sem), -EINTR) << "signal 9";
	current->pending.signal.sig[0] = 0;
	current->thread_flags &= ~_TIF_SIGPENDING;
	EXPECT_TRUE(list_empty(&sem.wait_list));
	EXPECT_EQ(sem.count, 0u);

	// A unit handed over before the sleeper runs is kept even though a signal came too.
	int ret = 1;
	struct task_struct *t = ktest_task_create("granted", [&] { ret = down_interruptible(&sem); });
	ktest_run_tasks();
	// The grant comes before the signal, and the sleeper runs after both. It must return 0, as
	// -EINTR would lose the unit.
	up(&sem);
	t->thread_flags |= _TIF_SIGPENDING;
	ktest_run_tasks();
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(sem.count, 0u);
	ktest_task_put(t);
}

TEST_F(semaphore_test, down_timeout_gives_up_after_its_ticks)
{
	struct semaphore sem;
	sema_init(&sem, 0);
	EXPECT_EQ(down_timeout(&sem, 0), -ETIME) << "no time: at once";
	EXPECT_TRUE(list_empty(&sem.wait_list));

	int ret = 1, in_time = 1;
	unsigned long start = 0, ended = 0;
	struct task_struct *t = ktest_task_create("timed", [&] {
		start = jiffies;
		ret = down_timeout(&sem, 5);
		ended = jiffies;
		in_time = down_timeout(&sem, 50);
	});
	// Ends when the first wait has returned; the bound of 8 rounds keeps a timeout that never
	// fires from hanging the test.
	for (int i = 0; i < 8 && !ended; i++) {
		ktest_run_tasks();
		ktest_tick(1);
	}
	EXPECT_EQ(ret, -ETIME);
	EXPECT_GE(ended - start, 5u);
	// The extra tick is allowed because a timer may fire on the tick after its period but not
	// before it.
	EXPECT_LE(ended - start, 6u);
	ktest_run_tasks();
	// Only a few of the 50 ticks have passed when the unit arrives, so the second wait must
	// succeed.
	ktest_tick(2);
	up(&sem);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_EQ(in_time, 0) << "an up within the time";
	EXPECT_EQ(sem.count, 0u);
	ktest_task_put(t);
}

// Global because the handler is passed only its interrupt source and has no other way to reach the
// semaphore.
static struct semaphore irq_sem;
static void up_from_irq(struct host_irq_source *)
{
	// Marks the code as running in interrupt context, where sleeping is forbidden; up() may be
	// called there because it does not sleep.
	hardirq_enter();
	up(&irq_sem);
	hardirq_exit();
}

TEST_F(semaphore_test, an_interrupt_handler_releases)
{
	sema_init(&irq_sem, 0);
	bool got = false;
	struct task_struct *t = ktest_task_create("sleeper", [&] {
		down(&irq_sem);
		got = true;
	});
	ktest_run_tasks();
	struct host_irq_source irq = {};
	irq.handler = up_from_irq;
	irq.name = "device";
	host_irq_inject(&irq);
	ktest_run_tasks();
	EXPECT_TRUE(got);
	EXPECT_EQ(irq_sem.count, 0u);
	ktest_task_put(t);
}
