// The tasks-trace flavour with real tasks: readers that block inside their
// sections become holdouts, the grace-period thread polls them on the test
// clock, batches callbacks lazily and reports stalls.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/rcupdate_trace.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>
#include <zelvo/list.h>

// Start-up runs once for the whole suite, so its log line is recorded here for the first test to
// assert later.
static bool start_up_line_seen;
// Shared by the tests and null until the first start_thread(); the test that needs no thread
// relies on running before that.
static struct task_struct *gp_thread;

class tasks_trace : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_sched_boot();
		local_irq_enable();
		rcu_scheduler_start();
		// The capture has to exist before the start-up call, or the line it prints would be
		// missed.
		KlogCapture log;
		rcu_tasks_trace_start_up();
		start_up_line_seen = log.contains(
			"RCU Tasks Trace: Setting shift to 0 and lim to 1 rcu_task_cb_adjust=1 rcu_task_cpu_ids=1.");
	}
	void SetUp() override { local_irq_enable(); }
	void TearDown() override
	{
		// A test may end with tasks still asleep. All are woken before any is finished, in order
		// of creation, so a reader leaves its section before a waiter that depends on it is dealt
		// with.
		for (auto *t : tasks)
			if (!ktest_task_done(t)) {
				wake_up_process(t);
				settle();
			}
		for (auto *t : tasks)
			ktest_task_finish(t);
	}
	// The grace-period thread, started once as kernel-thread creation would.
	static void start_thread()
	{
		// The thread outlives the test that starts it. It is not put in tasks, so TearDown()
		// neither wakes nor finishes it, and later calls return here.
		if (gp_thread)
			return;
		gp_thread = ktest_task_create("rcu_tasks_trace_kthread", [] { rcu_tasks_trace_kthread(nullptr); });
		ktest_run_tasks();
		ASSERT_EQ(get_rcu_tasks_trace_gp_kthread(), gp_thread);
	}
	// Lets the holdout polling see a few more jiffies.
	static void settle(unsigned long ticks = 3)
	{
		// Each round runs the tasks and then moves the clock by one jiffy. The run after the loop
		// serves whatever the last tick woke: settle(3) makes four runs and three ticks.
		for (unsigned long i = 0; i < ticks; i++) {
			ktest_run_tasks();
			ktest_tick(1);
		}
		ktest_run_tasks();
	}
	struct task_struct *spawn(const char *name, std::function<void()> body)
	{
		struct task_struct *t = ktest_task_create(name, std::move(body));
		// Being in the list hands the task to TearDown(), so tests do not release what they spawn.
		tasks.push_back(t);
		// The task runs before spawn() returns, so callers find it finished or at its first sleep
		// and can check its state directly.
		ktest_run_tasks();
		return t;
	}
	// A reader that sleeps inside its section until woken.
	struct task_struct *blocked_reader()
	{
		return spawn("reader", [] {
			rcu_read_lock_trace();
			// The state is set first because schedule() would leave a running task runnable. No
			// condition is rechecked afterwards, so a single wake-up is enough to end the section.
			set_current_state(TASK_INTERRUPTIBLE);
			schedule();
			rcu_read_unlock_trace();
		});
	}
	std::vector<struct task_struct *> tasks;
};

static u8 need_qs(struct task_struct *t) { return t->trace_special.b.need_qs; }

// Counts callback runs across the suite; each test that reads it sets it to zero first.
static int ran;
static void count_cb(struct callback_head *) { ran++; }

// Runs first, before the thread exists.
TEST_F(tasks_trace, without_the_thread_a_grace_period_runs_in_the_caller)
{
	EXPECT_TRUE(start_up_line_seen);
	EXPECT_EQ(get_rcu_tasks_trace_gp_kthread(), nullptr);
	struct task_struct *t = spawn("quick", [] {
		rcu_read_lock_trace();
		rcu_read_lock_trace();
		rcu_read_unlock_trace();
		rcu_read_unlock_trace();
	});
	EXPECT_TRUE(ktest_task_done(t));
	// The word s covers the flags in b, so one comparison with zero shows that neither blocked nor
	// need_qs was left set.
	EXPECT_EQ(t->trace_special.s, 0u);
	EXPECT_TRUE(list_empty(&t->trace_blocked_link)) << "never switched out inside: never blocked";
	// A holdout would need the polling sleep, which the clock standing still never ends.
	synchronize_rcu_tasks_trace();
}

TEST_F(tasks_trace, a_blocked_reader_is_a_holdout_until_it_leaves)
{
	start_thread();
	// The reader is already asleep inside its section when the grace period is requested below, so
	// the scan must find it.
	struct task_struct *r = blocked_reader();
	EXPECT_EQ(r->trace_nesting, 1);
	EXPECT_EQ(r->trace_special.b.blocked, 1) << "switched out inside its section";
	EXPECT_FALSE(list_empty(&r->trace_blocked_link));

	bool synced = false;
	spawn("syncer", [&] {
		synchronize_rcu_tasks_trace();
		synced = true;
	});
	settle();
	EXPECT_EQ(need_qs(r), TRACE_QS_CHECKED | TRACE_QS_REPORT) << "examined, inside, will report";
	EXPECT_FALSE(list_empty(&r->trace_holdout_link));
	EXPECT_FALSE(synced);

	wake_up_process(r);
	// No tick is given between the wake-up and these checks: the flags and the blocked list change
	// when the reader unlocks. The waiter is only checked after settle(), since the holdout list
	// is polled on the clock.
	ktest_run_tasks();
	EXPECT_EQ(need_qs(r), TRACE_QS_CHECKED) << "reported on leaving";
	EXPECT_EQ(r->trace_special.b.blocked, 0);
	EXPECT_TRUE(list_empty(&r->trace_blocked_link));
	EXPECT_EQ(r->trace_nesting, 0);
	settle();
	EXPECT_TRUE(synced);
	EXPECT_TRUE(list_empty(&r->trace_holdout_link));
}

// "At once" below is within the thread's pause of one jiffy between rounds.
TEST_F(tasks_trace, callbacks_wait_lazily_unless_someone_waits_or_many_queue)
{
	start_thread();
	// A synchronous waiter's urgency lasts until the thread finds its queue empty.
	settle(5);
	ran = 0;
	struct callback_head lazy;
	call_rcu_tasks_trace(&lazy, count_cb);
	// 20 ticks stay below the 25 of the lazy wait and the 6 that follow make 26, so the callback
	// must run in the second stretch.
	settle(20);
	EXPECT_EQ(ran, 0) << "lazy for 25 jiffies";
	settle(6);
	EXPECT_EQ(ran, 1);

	settle(5);
	ran = 0;
	// The limit is compared with what is already queued. Calls 1 to 32 find 0 to 31 callbacks and
	// stay lazy; the 33rd finds 32 and ends the wait for them all.
	struct callback_head many[33];
	for (int i = 0; i < 32; i++)
		call_rcu_tasks_trace(&many[i], count_cb);
	settle(3);
	EXPECT_EQ(ran, 0);
	call_rcu_tasks_trace(&many[32], count_cb);
	settle(1);
	EXPECT_EQ(ran, 33) << "queued onto rcu_task_lazy_lim callbacks: no laziness";

	// The thread needs time to become idle again, or leftover urgency could run the next callback
	// without help from the waiter. The head lazy can be queued again because its earlier callback
	// has run.
	settle(5);
	ran = 0;
	call_rcu_tasks_trace(&lazy, count_cb);
	bool synced = false;
	spawn("syncer", [&] {
		synchronize_rcu_tasks_trace();
		synced = true;
	});
	// One tick is far short of the lazy wait, so the callback can only have run because of the
	// synchronous waiter.
	settle(1);
	EXPECT_TRUE(synced) << "wakeme_after_rcu wakes the thread at once";
	EXPECT_EQ(ran, 1) << "the lazy one went with it";
}

TEST_F(tasks_trace, barriers_and_callbacks_without_a_function)
{
	start_thread();
	struct task_struct *r = blocked_reader();

	// Nothing queued: the barrier needs no grace period, so the holdout cannot hold it.
	rcu_barrier_tasks_trace();

	ran = 0;
	bool passed = false;
	// Starts at -1 so that a barrier that never returned differs from one that returned with no
	// callback run, which would give 0. It is sampled right after the barrier, so a callback that
	// runs later cannot hide a barrier that returned early.
	int ran_at_barrier = -1;
	struct callback_head broken, fine;
	spawn("barrier", [&] {
		// The callback without a function goes first, so the count of 1 shows that it does not
		// stop the one behind it.
		call_rcu_tasks_trace(&broken, nullptr);
		call_rcu_tasks_trace(&fine, count_cb);
		rcu_barrier_tasks_trace();
		ran_at_barrier = ran;
		passed = true;
	});
	// 30 ticks outlast the lazy wait of 25, so only the reader can still be holding the barrier
	// back.
	settle(30);
	EXPECT_FALSE(passed) << "behind a grace period that the reader holds";
	wake_up_process(r);
	settle(30);
	EXPECT_TRUE(passed);
	EXPECT_EQ(ran_at_barrier, 1) << "the broken one was skipped, the next one ran first";
	// The skipped callback still counted as invoked: the queue is empty again.
	struct task_struct *r2 = blocked_reader();
	// Called from the test itself while r2 blocks any grace period: a callback still counted as
	// queued would keep this call from returning.
	rcu_barrier_tasks_trace();
	wake_up_process(r2);
	settle();
}

TEST_F(tasks_trace, a_stuck_holdout_gets_info_lines_then_a_stall_report)
{
	start_thread();
	struct task_struct *r = blocked_reader();
	KlogCapture log;
	bool synced = false;
	spawn("syncer", [&] {
		synchronize_rcu_tasks_trace();
		synced = true;
	});
	unsigned long start = jiffies;
	// The unsigned difference stays correct when jiffies wraps. Steps of 50 let the thread run
	// often enough to keep each info line within the tolerance checked below.
	while (jiffies - start < 60500) {
		ktest_run_tasks();
		ktest_tick(50);
	}
	ktest_run_tasks();

	std::vector<unsigned long> ages;
	bool stall = false, task_line = false;
	for (auto &line : log.texts()) {
		const std::string head = "rcu_tasks_wait_gp: rcu_tasks_trace grace period number ";
		size_t is = line.find(" (since boot) is ");
		// A match at position 0 makes rfind a test for the prefix. The 17 added to is below is the
		// length of " (since boot) is ", which leaves the number at the front for stoul.
		if (line.rfind(head, 0) == 0 && is != std::string::npos && line.ends_with(" jiffies old.")) {
			// Lines are scanned in log order, so stall is set here only if the report came before
			// this line.
			EXPECT_FALSE(stall) << "no info lines once a stall was reported";
			ages.push_back(std::stoul(line.substr(is + 17)));
		}
		if (line == "INFO: rcu_tasks_trace detected stalls on tasks:")
			stall = true;
		if (line == "P" + std::to_string(r->pid) + ": ...B nesting: 1N  cpu: 0")
			task_line = true;
	}
	// The gaps grow threefold: 1000, then 3000 more gives 4000, 9000 more 13000, 27000 more 40000.
	// Another 81000 would give 121000, past the end of the loop, so exactly four lines are
	// expected.
	std::vector<unsigned long> expect = {1000, 4000, 13000, 40000};
	ASSERT_EQ(ages.size(), expect.size());
	for (size_t i = 0; i < ages.size(); i++) {
		EXPECT_GE(ages[i], expect[i]);
		EXPECT_LE(ages[i], expect[i] + 500) << "info line " << i << ": polled at most a second late each time";
	}
	EXPECT_TRUE(stall);
	EXPECT_TRUE(task_line) << log.joined().substr(0, 2000);
	EXPECT_FALSE(synced);
	wake_up_process(r);
	settle(120);
	EXPECT_TRUE(synced);
}

TEST_F(tasks_trace, exit_inside_a_section_warns_and_cleans_up)
{
	ktest_expect_warning("kernel/rcu/tasks.cpp:");
	// The count is taken beforehand because only the increase shows that this test caused a
	// warning.
	unsigned int before = ktest_warning_count();
	struct task_struct *t = spawn("exiting", [] {
		rcu_read_lock_trace();
		set_current_state(TASK_INTERRUPTIBLE);
		schedule();
		// The task leaves without unlocking, after a sleep that put it on the blocked list. The
		// exit call has to unlink it, since the link is part of the task and the list must not
		// outlive it.
		trace_exit_finish(current);
	});
	EXPECT_EQ(t->trace_special.b.blocked, 1);
	wake_up_process(t);
	ktest_run_tasks();
	EXPECT_TRUE(ktest_task_done(t));
	EXPECT_GT(ktest_warning_count(), before);
	EXPECT_EQ(t->trace_nesting, 0);
	EXPECT_EQ(t->trace_special.b.blocked, 0);
	EXPECT_TRUE(list_empty(&t->trace_blocked_link));
}
