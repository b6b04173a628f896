// Sleepable RCU: reader indexes and cookies, the boot list, and a reader
// that sleeps across a grace period driven by the real work item.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/srcu.h>
#include <zelvo/rcupdate.h>
#include <zelvo/workqueue.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>

class srcu_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_sched_boot(); }
	void SetUp() override
	{
		local_irq_enable();
		// With the scheduler marked as started, synchronize_srcu really waits; the early start-up
		// test undoes this for itself.
		rcu_scheduler_start();
		ASSERT_EQ(init_srcu_struct(&ssp), 0);
	}
	struct srcu_struct ssp;
};

// Shared by the tests that queue count_cb, so each of them sets it to 0 first.
static int ran;
static void count_cb(struct callback_head *) { ran++; }

// Runs first: before start-up a domain's work waits on the boot list.
TEST_F(srcu_test, domains_asked_before_start_up_wait_on_the_boot_list)
{
	ran = 0;
	struct callback_head h;
	call_srcu(&ssp, &h, count_cb);
	EXPECT_FALSE(work_pending(&ssp.gp_work));
	EXPECT_FALSE(list_empty(&ssp.gp_work.entry)) << "on the boot list";
	EXPECT_EQ(ktest_run_work(), 0u);
	srcu_start_up();
	EXPECT_TRUE(work_pending(&ssp.gp_work));
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_EQ(ran, 1);
	// seq rises by one when a grace period starts and by one when it ends, so one full period
	// takes it from 0 to 2. An odd value means one is running.
	EXPECT_EQ(ssp.seq, 2u);
	cleanup_srcu_struct(&ssp);
}

TEST_F(srcu_test, reader_indexes_and_cookies_follow_seq)
{
	struct {
		u32 seq;
		int index;
		unsigned long cookie;
	} cases[] = {{0, 0, 2}, {1, 1, 4}, {2, 1, 4}, {3, 0, 6}, {0xffffffffu, 0, 2}};
	// The index for new readers changes when a grace period starts, at odd seq, and stays when it
	// ends. A cookie names the end of a full period still to come: at seq 1 the running one may
	// have started too early, so the cookie is 4, not 2. The last row wraps past 2^32.
	for (auto &c : cases) {
		ssp.seq = c.seq;
		int idx = srcu_read_lock(&ssp);
		EXPECT_EQ(idx, c.index) << "seq " << c.seq;
		srcu_read_unlock(&ssp, idx);
		EXPECT_EQ(get_state_synchronize_srcu(&ssp), c.cookie) << "seq " << c.seq;
	}

	struct {
		u32 seq;
		unsigned long cookie;
		bool done;
	} polls[] = {{0, 2, false}, {1, 2, false}, {2, 2, true}, {3, 2, true}, {0x80000002u, 2, true}, {0xffffffffu, 2, false}};
	// Far past the cookie still counts as done, as 0x80000002 shows, while 0xffffffff lies three
	// steps before 2 across the wrap and does not.
	for (auto &p : polls) {
		ssp.seq = p.seq;
		EXPECT_EQ(poll_state_synchronize_srcu(&ssp, p.cookie), p.done) << "seq " << p.seq;
	}
	ssp.seq = 0;
}

TEST_F(srcu_test, a_sleeping_reader_holds_the_grace_period_until_it_leaves)
{
	srcu_start_up();
	struct task_struct *reader = ktest_task_create("reader", [&] {
		int idx = srcu_read_lock(&ssp);
		// The state is set before schedule() so that the task really sleeps, still holding its
		// index.
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		srcu_read_unlock(&ssp, idx);
	});
	bool synced = false;
	struct task_struct *syncer = ktest_task_create("syncer", [&] {
		synchronize_srcu(&ssp);
		synced = true;
	});
	ktest_run_tasks();
	EXPECT_TRUE(work_pending(&ssp.gp_work));
	// The work has to block until index 0 is free, so it runs in a task of its own and not in the
	// test's thread.
	struct task_struct *worker = ktest_task_create("worker", [] { ktest_run_work(); });
	ktest_run_tasks();
	EXPECT_EQ(ssp.readers[0], 1);
	EXPECT_FALSE(synced);
	EXPECT_EQ(ssp.seq, 1u) << "running: new readers use index 1";
	EXPECT_EQ(ssp.gp_blocked, 1);
	EXPECT_EQ(srcu_read_lock(&ssp), 1);
	srcu_read_unlock(&ssp, 1);
	EXPECT_FALSE(ktest_task_done(worker)) << "the work waits for index 0";

	wake_up_process(reader);
	ktest_run_tasks();
	EXPECT_TRUE(synced) << "the unlock woke the work, which ran the waiter's callback";
	EXPECT_TRUE(ktest_task_done(worker));
	EXPECT_EQ(ssp.seq, 2u);
	for (auto *t : {reader, syncer, worker})
		ktest_task_put(t);
	cleanup_srcu_struct(&ssp);
}

TEST_F(srcu_test, early_start_up_returns_at_once)
{
	int saved = rcu_scheduler_state;
	// State 0 stands for the time before the scheduler runs. The reader below is in the same
	// thread, so a synchronize_srcu that waited would never return.
	rcu_scheduler_state = 0;
	int idx = srcu_read_lock(&ssp);
	synchronize_srcu(&ssp);
	srcu_read_unlock(&ssp, idx);
	EXPECT_EQ(ssp.pending_first, nullptr) << "nothing queued";
	EXPECT_FALSE(work_pending(&ssp.gp_work));
	rcu_scheduler_state = saved;
}

TEST_F(srcu_test, a_callback_without_a_function_is_reported_and_skipped)
{
	srcu_start_up();
	ran = 0;
	struct callback_head broken, fine;
	// The broken callback is queued first, so the good one runs only if the work carries on past
	// it.
	call_srcu(&ssp, &broken, nullptr);
	call_srcu(&ssp, &fine, count_cb);
	unsigned long cookie = start_poll_synchronize_srcu(&ssp);
	EXPECT_FALSE(poll_state_synchronize_srcu(&ssp, cookie));
	ktest_run_work();
	EXPECT_EQ(ran, 1) << "the one after it still ran";
	EXPECT_TRUE(poll_state_synchronize_srcu(&ssp, cookie));
	cleanup_srcu_struct(&ssp);
}

TEST_F(srcu_test, cleanup_warns_about_a_reader_still_inside)
{
	ktest_expect_warning("kernel/rcu/srcutiny.cpp:");
	int idx = srcu_read_lock(&ssp);
	// Compared as a difference, so warnings from earlier tests do not matter.
	unsigned int before = ktest_warning_count();
	cleanup_srcu_struct(&ssp);
	EXPECT_EQ(ktest_warning_count(), before + 1);
	srcu_read_unlock(&ssp, idx);
}
