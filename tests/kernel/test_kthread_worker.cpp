// Kthread workers: queueing rules, delayed items, flushing a running item
// that was queued again, cancelling against self-requeueing, destruction.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "support/kwarn.h"
#include <zelvo/completion.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <zelvo/kthread.h>
#include <zelvo/sched/task.h>

namespace {

// Test work with a run counter and two hooks. The delayed work contains a plain work, so one item
// serves both ways of queueing. Items live on a test's stack, while the worker is destroyed later
// in TearDown, so a test has to see its items finished before it returns.
struct item {
	struct kthread_delayed_work dwork;
	int runs = 0;
	// Blocks the run until completed, when set.
	struct completion *gate = nullptr;
	// Called at the end of a run, after the gate has opened.
	std::function<void()> during;
};

// Steps outwards from the plain work to the delayed work and then to the item. The run is counted
// before the gate is waited on, so a blocked run already shows in runs.
void item_fn(struct kthread_work *work)
{
	item *it = container_of(container_of(work, struct kthread_delayed_work, work), item, dwork);
	it->runs++;
	if (it->gate)
		wait_for_completion(it->gate);
	if (it->during)
		it->during();
}

class KthreadWorker : public ::testing::Test {
protected:
	struct kthread_worker *worker = nullptr;

	void SetUp() override
	{
		ktest_sched_boot();
		ktest_kthreadd_start();
		worker = kthread_create_worker(0, "kw/%d", 3);
		ASSERT_FALSE(IS_ERR(worker));
		// Lets the worker's thread start, because destroying a worker whose thread never ran is
		// refused.
		ktest_run_tasks();
	}
	void TearDown() override
	{
		// Null when the test has destroyed the worker itself.
		if (worker)
			kthread_destroy_worker(worker);
		ktest_run_tasks();
	}
	static void init(item &it) { kthread_init_delayed_work(&it.dwork, item_fn); }
	// A helper thread that does fn once the boot task sleeps.
	static struct task_struct *helper(std::function<void()> fn) { return ktest_task_create("helper", fn); }
};

TEST_F(KthreadWorker, a_queued_item_is_not_queued_again_and_runs_in_order)
{
	item a, b;
	init(a);
	init(b);
	EXPECT_STREQ(worker->task->command_name, "kw/3");
	std::vector<char> order;
	a.during = [&] { order.push_back('a'); };
	b.during = [&] { order.push_back('b'); };

	// Queueing runs nothing yet: the worker gets its turn in ktest_run_tasks(), so the list can be
	// examined in between.
	EXPECT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	EXPECT_TRUE(kthread_queue_work(worker, &b.dwork.work));
	EXPECT_FALSE(kthread_queue_work(worker, &a.dwork.work));
	EXPECT_EQ(worker->work_list.next, &a.dwork.work.node) << "not moved behind b";
	ktest_run_tasks();
	EXPECT_EQ(order, (std::vector<char>{'a', 'b'}));
	EXPECT_EQ(a.runs, 1);
}

TEST_F(KthreadWorker, delay_zero_queues_at_once_and_mod_rearms_a_pending_item)
{
	item a;
	init(a);
	EXPECT_TRUE(kthread_queue_delayed_work(worker, &a.dwork, 0));
	// A delay of 0 skips the timer and puts the item straight on work_list.
	EXPECT_FALSE(timer_pending(&a.dwork.timer));
	EXPECT_EQ(worker->work_list.next, &a.dwork.work.node);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 1);

	// Idle: armed, nothing cancelled.
	EXPECT_FALSE(kthread_mod_delayed_work(worker, &a.dwork, 5));
	EXPECT_TRUE(timer_pending(&a.dwork.timer));
	EXPECT_EQ(worker->delayed_work_list.next, &a.dwork.work.node);
	// Pending: re-armed with the new delay.
	EXPECT_TRUE(kthread_mod_delayed_work(worker, &a.dwork, 20));
	EXPECT_EQ(a.dwork.timer.expires, jiffies + 20);
	ktest_tick(10);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 1) << "the old delay no longer counts";
	// 10 ticks went past the first delay of 5 without a run; 11 more make 21, past the new delay
	// of 20.
	ktest_tick(11);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 2);
	EXPECT_TRUE(list_empty(&worker->delayed_work_list));

	// Cancelling a pending delayed item removes it and stops its timer.
	EXPECT_TRUE(kthread_queue_delayed_work(worker, &a.dwork, 3));
	EXPECT_TRUE(kthread_cancel_delayed_work_sync(&a.dwork));
	EXPECT_FALSE(timer_pending(&a.dwork.timer));
	// Goes beyond the cancelled delay of 3, so a timer left armed would have raised the count.
	ktest_tick(5);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 2);
}

TEST_F(KthreadWorker, the_flush_marker_sits_right_after_a_running_item_queued_again)
{
	item a, b, never;
	init(a);
	init(b);
	init(never);
	DECLARE_COMPLETION_ONSTACK(gate);
	a.gate = &gate;

	// Flushing an item that was never queued returns at once.
	kthread_flush_work(&never.dwork.work);

	ASSERT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	ktest_run_tasks();
	ASSERT_EQ(worker->current_work, &a.dwork.work) << "a runs and waits";
	// The first run has already read the pointer and goes on waiting at the gate; the second run
	// finds null and does not block.
	a.gate = nullptr;
	ASSERT_TRUE(kthread_queue_work(worker, &a.dwork.work)) << "a running item may be queued again";
	ASSERT_TRUE(kthread_queue_work(worker, &b.dwork.work));

	// While the boot task waits in the flush, look at the queue and let a go on.
	struct list_head *first = nullptr, *second = nullptr, *third = nullptr;
	// The helper gets to run when the boot task sleeps inside the flush, so it sees the list with
	// the marker in place: a, marker, b. Opening the gate lets the first run of a end, then the
	// second, and then the marker is reached. The saved pointers are afterwards only compared, not
	// followed.
	struct task_struct *h = helper([&] {
		first = worker->work_list.next;
		second = first->next;
		third = second->next;
		complete(&gate);
	});
	kthread_flush_work(&a.dwork.work);
	EXPECT_EQ(first, &a.dwork.work.node);
	EXPECT_NE(second, &b.dwork.work.node) << "the marker comes before b";
	EXPECT_EQ(third, &b.dwork.work.node);
	EXPECT_EQ(a.runs, 2) << "the flush waited for both instances";
	// The flush did not wait for b, which must finish before its stack storage goes away.
	ktest_run_tasks();
	ktest_task_put(h);
}

TEST_F(KthreadWorker, an_item_cannot_be_queued_while_it_is_being_cancelled)
{
	item a;
	init(a);
	DECLARE_COMPLETION_ONSTACK(gate);
	a.gate = &gate;
	// -1 tells a hook that never ran apart from a refused queueing, which gives 0.
	int requeued = -1;
	a.during = [&] { requeued = kthread_queue_work(worker, &a.dwork.work); };

	ASSERT_TRUE(kthread_queue_work(worker, &a.dwork.work));
	ktest_run_tasks();
	ASSERT_EQ(worker->current_work, &a.dwork.work);
	// The gate opens only once the boot task sleeps in the cancel, so the hook tries to queue a
	// while the cancel is still under way.
	struct task_struct *h = helper([&] { complete(&gate); });
	EXPECT_FALSE(kthread_cancel_work_sync(&a.dwork.work)) << "nothing pending, only running";
	EXPECT_EQ(requeued, 0) << "its own re-queueing was refused";
	EXPECT_TRUE(list_empty(&a.dwork.work.node));
	// Back at 0, the item may be queued again.
	EXPECT_EQ(a.dwork.work.canceling, 0);
	ktest_run_tasks();
	EXPECT_EQ(a.runs, 1);
	ktest_task_put(h);
}

TEST_F(KthreadWorker, destroying_a_worker_runs_everything_queued_before)
{
	ktest_expect_warning("kernel/kthread.cpp:");
	item items[3];
	for (auto &it : items) {
		init(it);
		ASSERT_TRUE(kthread_queue_work(worker, &it.dwork.work));
	}
	int tasks = task_count_total;
	// None of the three items has run at this point; the destruction itself has to wait for them.
	kthread_destroy_worker(worker);
	// Keeps TearDown from destroying it a second time.
	worker = nullptr;
	for (auto &it : items)
		EXPECT_EQ(it.runs, 1);
	ktest_run_tasks();
	EXPECT_EQ(task_count_total, tasks - 1) << "its thread is gone";

	// A worker whose thread never started is refused with a warning.
	struct kthread_worker idle;
	// Only the structure is set up, and no thread is attached to it.
	kthread_init_worker(&idle);
	unsigned int warnings = ktest_warning_count();
	kthread_destroy_worker(&idle);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
}

} // namespace
