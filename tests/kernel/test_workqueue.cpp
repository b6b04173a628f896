/*
 * Exercises the workqueue calls with the test deciding when work runs: a queued item stays put
 * until ktest_run_work() runs it and counts it, or until a flush or a destroy does. The job
 * functions append an id to a shared log, which the tests compare with the expected order. Delayed
 * items must first have their timer expire through ktest_tick(), and RCU items need a grace period
 * ended by hand, before ktest_run_work() finds them.
 */
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/workqueue.h>
#include <zelvo/jiffies.h>
#include <zelvo/rcupdate.h>

class workqueue : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		// Runs what an earlier test left queued before the log is cleared, so that leftovers do
		// not count here.
		ktest_run_work();
		runs.clear();
	}
	static std::vector<int> runs;
};
std::vector<int> workqueue::runs;

struct job {
	struct work_struct work;
	int id;
};
// The job functions are plain functions and cannot reach the fixture's protected log, so a test
// that logs points this at it before its items run.
static std::vector<int> *run_log;
static void job_fn(struct work_struct *w) { run_log->push_back(container_of(w, struct job, work)->id); }

TEST_F(workqueue, items_run_once_at_the_explicit_point)
{
	run_log = &runs;
	job a, b;
	a.id = 1, b.id = 2;
	INIT_WORK(&a.work, job_fn);
	INIT_WORK(&b.work, job_fn);
	// A new item names no pool. Once it has run, its data word holds the id of the pool that ran
	// it, as checked below.
	EXPECT_EQ((unsigned long)a.work.data.counter, WDATA_NO_POOL);
	EXPECT_TRUE(schedule_work(&a.work));
	EXPECT_FALSE(schedule_work(&a.work)) << "already pending";
	EXPECT_TRUE(queue_work(system_wq, &b.work));
	EXPECT_TRUE(work_pending(&a.work));
	EXPECT_TRUE(runs.empty());
	EXPECT_EQ(ktest_run_work(), 2u);
	EXPECT_EQ(runs, (std::vector<int>{1, 2}));
	EXPECT_FALSE(work_pending(&a.work));
	EXPECT_EQ((unsigned long)a.work.data.counter, 0ul) << "off queue: the last pool's id (0) above bit 5";
	EXPECT_EQ(ktest_run_work(), 0u);
}

TEST_F(workqueue, flush_runs_and_cancel_removes)
{
	run_log = &runs;
	job a, b;
	a.id = 1, b.id = 2;
	INIT_WORK(&a.work, job_fn);
	INIT_WORK(&b.work, job_fn);
	EXPECT_FALSE(flush_work(&a.work)) << "idle: nothing to wait for";
	schedule_work(&a.work);
	schedule_work(&b.work);
	EXPECT_TRUE(flush_work(&b.work));
	EXPECT_EQ(runs, (std::vector<int>{1, 2})) << "the queue runs in order up to the item";
	schedule_work(&a.work);
	EXPECT_TRUE(cancel_work_sync(&a.work));
	EXPECT_FALSE(cancel_work_sync(&a.work));
	EXPECT_EQ(ktest_run_work(), 0u);
	// Cancelling resets the data word to no pool, whereas a plain run leaves the last pool's id in
	// it.
	EXPECT_EQ((unsigned long)a.work.data.counter, WDATA_NO_POOL);
}

struct dwork_job {
	struct delayed_work dw;
	int id;
};
static void dwork_fn(struct work_struct *w)
{
	run_log->push_back(container_of(to_delayed_work(w), struct dwork_job, dw)->id);
}

TEST_F(workqueue, delayed_items_wait_for_their_tick)
{
	run_log = &runs;
	dwork_job d;
	d.id = 5;
	INIT_DELAYED_WORK(&d.dw, dwork_fn);
	EXPECT_TRUE(schedule_delayed_work(&d.dw, 3));
	// The refused call leaves the first delay of 3 in force; had the 1 replaced it, the item would
	// be ready after the three ticks below.
	EXPECT_FALSE(schedule_delayed_work(&d.dw, 1));
	// The timer fires one tick after its expiry: it never fires early.
	ktest_tick(3);
	EXPECT_EQ(ktest_run_work(), 0u);
	ktest_tick(1);
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_EQ(runs, (std::vector<int>{5}));

	// Re-arming moves the expiry; cancelling stops the timer.
	EXPECT_TRUE(schedule_delayed_work(&d.dw, 10));
	// The delay of 1 replaces the 10, so the item is ready after two ticks, the second being the
	// late one.
	EXPECT_TRUE(mod_delayed_work(system_wq, &d.dw, 1));
	ktest_tick(1);
	EXPECT_EQ(ktest_run_work(), 0u);
	ktest_tick(1);
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_TRUE(schedule_delayed_work(&d.dw, 5));
	EXPECT_TRUE(cancel_delayed_work_sync(&d.dw));
	// Six ticks would cover the delay of 5 and the late tick, so a timer still armed would show.
	ktest_tick(6);
	EXPECT_EQ(ktest_run_work(), 0u);
	// Delay 0 queues at once, without waiting for a tick.
	EXPECT_TRUE(schedule_delayed_work(&d.dw, 0));
	EXPECT_EQ(ktest_run_work(), 1u);
	// Flushing a timed item queues it now and runs it.
	EXPECT_TRUE(schedule_delayed_work(&d.dw, 100));
	EXPECT_TRUE(flush_delayed_work(&d.dw));
	// The four runs are the first timed one, the re-armed one, the one with delay 0 and the
	// flushed one; the cancelled one adds nothing.
	EXPECT_EQ(runs.size(), 4u);
}

static int requeues;
static void requeue_fn(struct work_struct *w)
{
	// The first two runs queue the item again and the third does not, so one ktest_run_work() call
	// counts three.
	if (++requeues < 3)
		schedule_work(w);
}

TEST_F(workqueue, an_item_may_queue_itself_again)
{
	requeues = 0;
	struct work_struct w;
	INIT_WORK(&w, requeue_fn);
	schedule_work(&w);
	EXPECT_EQ(ktest_run_work(), 3u);
	EXPECT_EQ(requeues, 3);
}

TEST_F(workqueue, rcu_work_runs_after_a_grace_period)
{
	run_log = &runs;
	static struct rcu_work rw;
	INIT_WORK(&rw.work, [](struct work_struct *) { run_log->push_back(9); });
	EXPECT_TRUE(queue_rcu_work(system_wq, &rw));
	EXPECT_FALSE(queue_rcu_work(system_wq, &rw));
	// The item is already pending, hence the refusal above, but it reaches the queue only when the
	// grace period ends.
	EXPECT_EQ(ktest_run_work(), 0u);
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_run_work(), 1u);
	EXPECT_EQ(runs, (std::vector<int>{9}));
}

TEST_F(workqueue, own_queues)
{
	run_log = &runs;
	struct workqueue_struct *wq = alloc_workqueue("test_%d", WQF_UNBOUND, 0, 3);
	ASSERT_NE(wq, nullptr);
	job a;
	a.id = 3;
	INIT_WORK(&a.work, job_fn);
	queue_work(wq, &a.work);
	flush_workqueue(wq);
	EXPECT_EQ(runs, (std::vector<int>{3}));
	// Left queued on purpose, so that the second run can only come from destroying the queue.
	queue_work(wq, &a.work);
	destroy_workqueue(wq);
	EXPECT_EQ(runs.size(), 2u) << "destroying drains the queue";
}
