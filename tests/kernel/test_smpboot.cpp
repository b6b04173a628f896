// Per-CPU hotplug threads: the common loop with its callbacks, a store that
// already holds a task, creation failure, cleanup mirroring setup, and the
// softirq thread registered through them.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/interrupt.h>
#include <zelvo/kthread.h>
#include <zelvo/sched/task.h>
#include <zelvo/smpboot.h>
#include <zelvo/string.h>

namespace {

// Registers one hotplug descriptor whose callbacks only count their calls, and checks the counts
// as the thread is created, woken and stopped. The counters in c and the task slot test_store are
// globals shared by the callbacks and the tests, so SetUp resets both. Threads make progress only
// when the test lets them run, mostly through ktest_run_tasks(), and work is offered by raising
// c.work and then waking the thread. The last test goes through the softirq code's own
// registration instead.
struct counts {
	int setup = 0, cleanup = 0, runs = 0, created = 0;
	bool cleanup_online = false;
	int work = 0;
} c;

struct task_struct *test_store;

int test_should_run(unsigned int) { return c.work > 0; }
void test_run(unsigned int)
{
	// Each run uses up one unit; without this test_should_run() would stay true and the thread
	// would never sleep.
	c.work--;
	c.runs++;
}
void test_setup(unsigned int) { c.setup++; }
void test_cleanup(unsigned int, bool online)
{
	c.cleanup++;
	c.cleanup_online = online;
}
void test_create(unsigned int) { c.created++; }

struct hotplug_thread_desc test_threads = {
	.store = &test_store,
	.should_run = test_should_run,
	.run = test_run,
	.create = test_create,
	.setup = test_setup,
	.cleanup = test_cleanup,
	.name_fmt = "pcpu/%u",
};

int idle_thread(void *)
{
	while (!kthread_should_stop()) {
		// The state is set before the second check, so a stop arriving in between makes the task
		// runnable again and schedule() cannot sleep through it.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return 0;
}

class Smpboot : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		// Kernel threads are created by this task, so it has to exist before anything is
		// registered.
		ktest_kthreadd_start();
		c = counts{};
		test_store = nullptr;
	}
};

TEST_F(Smpboot, the_thread_runs_its_work_and_cleanup_mirrors_setup)
{
	ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	ASSERT_NE(test_store, nullptr);
	EXPECT_STREQ(test_store->command_name, "pcpu/0");
	EXPECT_EQ(c.created, 1) << "create runs once the thread is parked";
	ktest_run_tasks();
	EXPECT_EQ(c.setup, 1);
	EXPECT_EQ(c.runs, 0);

	c.work = 2;
	// Raising c.work does not wake the thread; it rechecks test_should_run() only once woken.
	wake_up_process(test_store);
	ktest_run_tasks();
	EXPECT_EQ(c.runs, 2);

	smpboot_unregister_percpu_thread(&test_threads);
	EXPECT_EQ(test_store, nullptr);
	EXPECT_EQ(c.cleanup, 1);
	EXPECT_TRUE(c.cleanup_online);

	// Stopped before it ever ran: no setup, so no cleanup.
	c = counts{};
	ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	smpboot_unregister_percpu_thread(&test_threads);
	ktest_run_tasks();
	EXPECT_EQ(c.setup, 0);
	EXPECT_EQ(c.cleanup, 0);
}

TEST_F(Smpboot, a_store_that_holds_a_task_gets_no_second_thread)
{
	struct task_struct *t = kthread_run(idle_thread, nullptr, "mine");
	ASSERT_FALSE(IS_ERR(t));
	// The store owns a reference of its own, which unregistering gives up along with the pointer.
	test_store = get_task_struct(t);
	// Counted after the thread above was made, so an unchanged total proves that registering added
	// none.
	int tasks = task_count_total;
	ASSERT_EQ(smpboot_register_percpu_thread(&test_threads), 0);
	EXPECT_EQ(test_store, t);
	EXPECT_EQ(task_count_total, tasks);
	EXPECT_EQ(c.created, 0);
	smpboot_unregister_percpu_thread(&test_threads);
	EXPECT_EQ(test_store, nullptr);
	ktest_run_tasks();
}

TEST_F(Smpboot, a_creation_failure_leaves_no_thread_behind)
{
	int tasks = task_count_total;
	{
		// Fails the first allocation made in this scope; the braces end the failure before the
		// cleanup runs.
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(smpboot_register_percpu_thread(&test_threads), -ENOMEM);
	}
	EXPECT_EQ(test_store, nullptr);
	ktest_run_tasks();
	EXPECT_EQ(task_count_total, tasks);
}

int ran_in_ksoftirqd;
void test_softirq_action(struct softirq_action *)
{
	// Counts only runs inside the softirq thread, so a handler run in the raiser's own context
	// would leave the total at 0.
	ran_in_ksoftirqd += strcmp(current->command_name, "ksoftirqd/0") == 0;
}

TEST_F(Smpboot, softirqs_raised_by_a_kernel_thread_run_in_ksoftirqd)
{
	ASSERT_EQ(softirq_spawn_threads(), 0);
	ASSERT_NE(ksoftirqd, nullptr);
	EXPECT_STREQ(ksoftirqd->command_name, "ksoftirqd/0");
	softirq_set_handler(BLOCK_SOFTIRQ, test_softirq_action);

	// The raise comes from plain task context, with no interrupt exit to run the softirq, so the
	// thread has to be woken for it.
	struct task_struct *t = ktest_task_create("raiser", [] { softirq_raise(BLOCK_SOFTIRQ); });
	ktest_run_tasks();
	EXPECT_EQ(ran_in_ksoftirqd, 1);
	EXPECT_EQ(local_softirq_pending(), 0u);
	ktest_task_put(t);
	softirq_set_handler(BLOCK_SOFTIRQ, nullptr);
}

} // namespace
