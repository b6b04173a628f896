// Work queued while kthreadd runs but before the init thread starts the
// workers: no caller runs it, a flush then warns and returns false, and the
// first workers run it.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include "../../kernel/workqueue_internal.h"
#include "support/kwarn.h"
#include <zelvo/kthread.h>
#include <zelvo/sched.h>

static int runs;
static struct task_struct *ran_on;

static void count_fn(struct work_struct *)
{
	runs++;
	ran_on = current;
}

TEST(workqueue_start, work_queued_before_the_workers_waits_for_them)
{
	ktest_expect_warning("kernel/workqueue.cpp:");
	ktest_sched_boot();
	ktest_kthreadd_start();
	ASSERT_FALSE(wq_started);

	static DECLARE_WORK(early, count_fn);
	EXPECT_TRUE(queue_work(system_wq, &early));
	EXPECT_EQ(ktest_run_work(), 0u) << "with kthreadd, no caller runs queued items";
	unsigned int warnings = ktest_warning_count();
	EXPECT_FALSE(flush_work(&early));
	flush_workqueue(system_wq);
	EXPECT_EQ(ktest_warning_count(), warnings + 2);
	EXPECT_EQ(runs, 0);
	EXPECT_TRUE(work_pending(&early)) << "the item stays queued";

	// Making the workers lets them run: the item may be done before the flush.
	workqueue_init_boot();
	ASSERT_TRUE(wq_started);
	flush_work(&early);
	EXPECT_EQ(runs, 1);
	EXPECT_FALSE(work_pending(&early));
	ASSERT_NE(ran_on, nullptr);
	EXPECT_TRUE(ran_on->flags & TASKF_WQ_WORKER);
}
