/*
 * Drives the kernel mutex through scripted tasks and checks its owner word between steps. That
 * word joins the owning task's pointer with flags for waiters, a requested hand-off and a lock
 * reserved for pickup, so one comparison shows both who holds the lock and what is owed to the
 * sleepers. A test creates a task, lets it run until it blocks or ends, then unlocks or wakes
 * somebody and looks again. Tasks have to be blocked before the next step, since the expected
 * results depend on who queued first.
 */
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/atomic.h>
#include <zelvo/irqflags.h>

class mutex_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		local_irq_enable();
	}
};

// The cast through unsigned drops a sign extension: -4096 reads as 0xfffff000, not as
// 0xfffffffffffff000 where long has 64 bits. It keeps 32 bits, so comparing with a task pointer
// needs pointers that fit in them.
static unsigned long owner_word(struct mutex *m) { return (unsigned long)(unsigned)atomic_long_read(&m->owner); }
static unsigned long word(struct task_struct *t, unsigned long flags) { return (unsigned long)t | flags; }

// A task that sleeps until its flag is set, as a step of a scripted test.
static void wait_for(bool &flag)
{
	for (;;) {
		// The state is set before the flag is tested, so a wake-up arriving between the test and
		// schedule() makes the task runnable again instead of being lost. Whoever wakes it must
		// set the flag first, or the loop goes back to sleep.
		set_current_state(TASK_UNINTERRUPTIBLE);
		if (flag)
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
}

TEST_F(mutex_test, lock_records_the_owner)
{
	DEFINE_MUTEX(m);
	EXPECT_FALSE(mutex_is_locked(&m));
	mutex_lock(&m);
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_owner(&m), current);
	EXPECT_EQ(owner_word(&m), (unsigned long)current);
	EXPECT_EQ(mutex_trylock(&m), 0);
	EXPECT_EQ(owner_word(&m), (unsigned long)current) << "a failed trylock changes nothing";
	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m), 0u);
	EXPECT_EQ(mutex_trylock(&m), 1);
	mutex_unlock(&m);
	EXPECT_EQ(mutex_lock_killable(&m), 0);
	mutex_unlock(&m);
	{
		mutex_guard g(&m);
		EXPECT_TRUE(mutex_is_locked(&m));
	}
	EXPECT_FALSE(mutex_is_locked(&m));
}

TEST_F(mutex_test, unlock_wakes_the_first_waiter_only)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	std::vector<int> order;
	std::vector<struct task_struct *> ts;
	for (int i = 0; i < 2; i++) {
		ts.push_back(ktest_task_create("waiter", [&, i] {
			if (i == 0)
				mutex_lock_io(&m);
			else
				mutex_lock(&m);
			order.push_back(i);
			mutex_unlock(&m);
		}));
		// Running the tasks after each creation puts waiter 0 in the queue ahead of waiter 1.
		ktest_run_tasks();
	}
	EXPECT_EQ(owner_word(&m), word(current, MUTEX_WAITERS));
	EXPECT_EQ(sched_nr_iowait(), 1u) << "mutex_lock_io sleeps as I/O wait";

	mutex_unlock(&m);
	EXPECT_EQ(owner_word(&m), MUTEX_WAITERS) << "released, the first waiter is being woken";
	EXPECT_EQ(ts[0]->state, (unsigned)TASK_RUNNING);
	EXPECT_EQ(ts[1]->state, (unsigned)TASK_UNINTERRUPTIBLE);
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<int>{0, 1}));
	EXPECT_EQ(owner_word(&m), 0u) << "the last waiter left no flags behind";
	EXPECT_EQ(ts[0]->iowait, 0u);
	for (auto *t : ts)
		ktest_task_put(t);
}

// The holder releases to a waiter that a stealer overtakes; the waiter asks
// for a hand-off and gets the lock from the stealer's unlock, past a fourth
// task's trylock. Tasks of nice -20 run before the waiter of nice 19 when
// both are runnable.
TEST_F(mutex_test, a_woken_waiter_that_was_overtaken_gets_the_lock_handed_over)
{
	DEFINE_MUTEX(m);
	std::vector<std::string> log;
	bool release_holder = false, release_stealer = false;
	unsigned long at_trylock = 0;
	struct task_struct *stealer = nullptr, *trier = nullptr;

	struct task_struct *holder = ktest_task_create("holder", [&] {
		mutex_lock(&m);
		wait_for(release_holder);
		mutex_unlock(&m);
		log.push_back("holder released");
		// The waiter is already runnable after the unlock, but the stealer's nice value lets it
		// run first and take the free lock. The pointer is still null when this task is created
		// and is filled in before release_holder is set.
		wake_up_process(stealer);
	});
	ktest_run_tasks();
	ktest_task_spec slow;
	slow.name = "waiter";
	slow.nice = 19;
	struct task_struct *waiter = ktest_task_create(slow, [&] {
		mutex_lock(&m);
		log.push_back("waiter took it");
		mutex_unlock(&m);
	});
	ktest_run_tasks();
	EXPECT_EQ(owner_word(&m), word(holder, MUTEX_WAITERS));

	ktest_task_spec fast;
	fast.name = "stealer";
	fast.nice = -20;
	stealer = ktest_task_create(fast, [&] {
		// Parks outside the mutex until the holder's wake-up, so the stealer never shows up as a
		// waiter.
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		mutex_lock(&m);
		log.push_back("stealer took it");
		wait_for(release_stealer);
		mutex_unlock(&m);
		log.push_back("stealer handed over");
		wake_up_process(trier);
	});
	fast.name = "trier";
	trier = ktest_task_create(fast, [&] {
		set_current_state(TASK_UNINTERRUPTIBLE);
		schedule();
		// Taken between the stealer's unlock and the waiter's first run, the only moment at which
		// the pickup state can be seen.
		at_trylock = owner_word(&m);
		log.push_back(mutex_trylock(&m) ? "trylock took it" : "trylock failed");
	});
	ktest_run_tasks();

	release_holder = true;
	wake_up_process(holder);
	ktest_run_tasks();
	EXPECT_EQ(log, (std::vector<std::string>{"holder released", "stealer took it"}));
	EXPECT_EQ(owner_word(&m), word(stealer, MUTEX_WAITERS | MUTEX_HANDOFF))
		<< "the woken waiter lost the race and asked for a hand-off";

	release_stealer = true;
	wake_up_process(stealer);
	ktest_run_tasks();
	// The unlock wrote the waiter into the owner word instead of clearing it, so the trier finds
	// an owner and fails although it runs first.
	EXPECT_EQ(at_trylock, word(waiter, MUTEX_WAITERS | MUTEX_PICKUP));
	EXPECT_EQ(log, (std::vector<std::string>{"holder released", "stealer took it", "stealer handed over",
						  "trylock failed", "waiter took it"}));
	EXPECT_EQ(owner_word(&m), 0u);
	for (auto *t : {holder, waiter, stealer, trier})
		ktest_task_put(t);
}

TEST_F(mutex_test, a_signal_before_the_first_sleep_gives_eintr)
{
	for (bool alone : {true, false}) {
		SCOPED_TRACE(alone ? "alone" : "behind another waiter");
		DEFINE_MUTEX(m);
		mutex_lock(&m);
		struct task_struct *other = nullptr;
		if (!alone) {
			other = ktest_task_create("other", [&] {
				mutex_lock(&m);
				mutex_unlock(&m);
			});
			ktest_run_tasks();
		}
		int ret = 1;
		struct task_struct *t = ktest_task_create("signalled", [&] {
			current->thread_flags |= _TIF_SIGPENDING;
			ret = mutex_lock_interruptible(&m);
			current->thread_flags &= ~_TIF_SIGPENDING;
		});
		ktest_run_tasks();
		EXPECT_EQ(ret, -EINTR);
		// The interrupted task takes back only its own entry: with nobody else queued the waiters
		// flag goes too, while behind another waiter it must stay or the unlock would not wake
		// that one.
		EXPECT_EQ(owner_word(&m), alone ? word(current, 0) : word(current, MUTEX_WAITERS));
		mutex_unlock(&m);
		ktest_run_tasks();
		EXPECT_EQ(owner_word(&m), 0u);
		ktest_task_put(t);
		if (other)
			ktest_task_put(other);
	}
}

TEST_F(mutex_test, dec_and_lock_takes_the_mutex_only_at_zero)
{
	DEFINE_MUTEX(m);
	atomic_t count = ATOMIC_INIT(3);
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 0);
	EXPECT_EQ(owner_word(&m), 0u) << "untouched";
	EXPECT_EQ(atomic_read(&count), 2);
	atomic_set(&count, 1);
	// Going from 1 to 0 returns 1 with the mutex held, so the caller has to unlock it. The drop
	// from 3 to 2 above returned 0 and left nothing to unlock.
	EXPECT_EQ(atomic_dec_and_mutex_lock(&count, &m), 1);
	EXPECT_EQ(mutex_owner(&m), current);
	EXPECT_EQ(atomic_read(&count), 0);
	mutex_unlock(&m);
}
