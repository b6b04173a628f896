// Kernel threads made by kthreadd: stop before the first run, a killed
// creator, long names, parking, per-CPU names.
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/kthread.h>
#include <zelvo/wait.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

int runs;

// Counts how often a thread function is entered, then idles until it is stopped, parking when
// asked. The data pointer comes back as the exit value, which lets a test see that kthread_stop
// returned this function's result.
int count_and_wait(void *data)
{
	runs++;
	while (!kthread_should_stop()) {
		if (kthread_should_park())
			kthread_parkme();
		// The state is set before the requests are checked again. A stop or park arriving after
		// that check makes the thread runnable, so schedule() does not sleep through it; with the
		// order reversed that wakeup could be lost.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop() && !kthread_should_park())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	return (int)(unsigned long)data;
}

class kthread_test : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		// Thread creation is carried out by kthreadd, so it has to exist before a test calls
		// kthread_create.
		ktest_kthreadd_start();
		runs = 0;
	}
};

} // namespace

TEST_F(kthread_test, kthreadd_is_set_up_as_its_own_kind)
{
	struct task_struct *k = kthread_creator_task;
	EXPECT_STREQ(k->command_name, "kthreadd");
	EXPECT_TRUE(k->flags & TASKF_NOFREEZE);
	EXPECT_TRUE(k->flags & TASKF_KTHREAD);
	EXPECT_EQ(k->sighand->actions[SIGTERM - 1].handler, (unsigned long)SIGHANDLER_IGNORE);
}

TEST_F(kthread_test, a_thread_stopped_before_its_first_wake_never_runs)
{
	struct task_struct *t = kthread_create(count_and_wait, (void *)7, "never");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(t->state, (unsigned)TASK_UNINTERRUPTIBLE) << "created asleep";
	EXPECT_EQ(t->origin_parent, kthread_creator_task);
	EXPECT_EQ(kthread_stop(t), -EINTR);
	EXPECT_EQ(runs, 0);

	t = kthread_run(count_and_wait, (void *)7, "runs");
	ASSERT_FALSE(IS_ERR(t));
	// Lets the new thread enter its function. Without this the stop could come first, as in the
	// case above, and 7 would not be returned.
	ktest_run_tasks();
	EXPECT_EQ(runs, 1);
	EXPECT_EQ(kthread_stop(t), 7) << "the function's result";
}

TEST_F(kthread_test, a_new_thread_starts_normal_whatever_kthreadd_runs_as)
{
	// The new thread is forked from kthreadd and would inherit FIFO from it, so it must be reset
	// explicitly. kthreadd goes back to normal before the first assertion can leave the test.
	sched_set_fifo(kthread_creator_task);
	struct task_struct *t = kthread_create(count_and_wait, nullptr, "plain");
	sched_set_normal(kthread_creator_task, 0);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_EQ(t->policy, (unsigned)SCHED_NORMAL);
	EXPECT_EQ(t->rt_prio_level, 0u);
	EXPECT_EQ(t->effective_prio, NICE_TO_PRIO(0));
	EXPECT_EQ(kthread_stop(t), -EINTR);
}

TEST_F(kthread_test, a_killed_creator_gets_eintr_and_no_thread_runs)
{
	// Killed before kthreadd got to the request: the new thread finds it
	// abandoned, frees it and ends at once.
	sigset_add(&current->pending.signal, SIGKILL);
	// The pending bit and the thread flag are set by hand together and cleared right after the
	// call, so the boot task counts as killed only during the creation.
	set_tsk_thread_flag(current, _TIF_SIGPENDING);
	struct task_struct *t = kthread_create(count_and_wait, nullptr, "abandoned");
	sigset_del(&current->pending.signal, SIGKILL);
	clear_tsk_thread_flag(current, _TIF_SIGPENDING);
	EXPECT_EQ(PTR_ERR(t), -EINTR);
	int before = task_count_total;
	ktest_run_tasks();
	EXPECT_EQ(runs, 0);
	EXPECT_EQ(task_count_total, before) << "the thread kthreadd made has ended";
}

TEST_F(kthread_test, long_names_and_per_cpu_names)
{
	// 20 characters: command_name keeps the first 15, and the full name is fetched separately.
	const char *name = "abcdefghijklmnopqrst";
	struct task_struct *t = kthread_create(count_and_wait, nullptr, "%s", name);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->command_name, "abcdefghijklmno");
	char buf[64];
	kthread_full_name_get(buf, sizeof(buf), t);
	EXPECT_STREQ(buf, name);
	EXPECT_EQ(kthread_stop(t), -EINTR);

	t = kthread_create_on_cpu(count_and_wait, nullptr, 0, "worker/%u");
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->command_name, "worker/0");
	EXPECT_EQ(kthread_record_of(t)->cpu, 0U);
	EXPECT_TRUE(t->flags & TASKF_NO_SETAFFINITY) << "bound";
	EXPECT_EQ(kthread_stop(t), -EINTR);
}

TEST_F(kthread_test, park_twice_is_busy_and_unpark_lets_it_go_on)
{
	struct task_struct *t = kthread_run(count_and_wait, (void *)3, "parker");
	ASSERT_FALSE(IS_ERR(t));
	ktest_run_tasks();
	// The thread was asleep in schedule(). The park request wakes it, its loop calls
	// kthread_parkme(), and kthread_park returns only once it is parked, so the state can be
	// checked without running tasks first.
	EXPECT_EQ(kthread_park(t), 0);
	EXPECT_EQ(t->state, (unsigned)TASK_PARKED);
	KlogCapture log;
	EXPECT_EQ(kthread_park(t), -EBUSY);
	EXPECT_TRUE(log.contains("WARNING"));
	kthread_unpark(t);
	ktest_run_tasks();
	EXPECT_NE(t->state, (unsigned)TASK_PARKED);
	// Unparking a thread that is not parked changes nothing.
	kthread_unpark(t);
	EXPECT_EQ(kthread_stop(t), 3);
	// Parking suspended the one call and unparking resumed it; the function was not entered again.
	EXPECT_EQ(runs, 1);
}

TEST_F(kthread_test, a_thread_asked_to_park_does_not_sleep_in_wait_woken)
{
	// The thread function is a lambda without captures, as a plain function pointer is needed, so
	// it reports through statics.
	static long left;
	static bool parked_self;
	left = 0;
	struct task_struct *t = kthread_run(
		[](void *) -> int {
			// Parking itself only sets the bit.
			parked_self = kthread_park(current) == 0 && kthread_should_park();
			// The entry is never added to a wait queue, so nothing could wake it. Getting all 77
			// ticks back shows that the park request alone kept it from sleeping.
			struct wait_queue_entry e;
			init_waitqueue_func_entry(&e, woken_wake_function);
			left = wait_woken(&e, TASK_UNINTERRUPTIBLE, 77);
			// Withdraws the park request, since the loop below looks only for a stop.
			kthread_unpark(current);
			while (!kthread_should_stop()) {
				set_current_state(TASK_INTERRUPTIBLE);
				if (!kthread_should_stop())
					schedule();
				__set_current_state(TASK_RUNNING);
			}
			return 0;
		},
		nullptr, "selfpark");
	ASSERT_FALSE(IS_ERR(t));
	ktest_run_tasks();
	EXPECT_TRUE(parked_self);
	EXPECT_EQ(left, 77) << "returned at once, nobody woke it";
	EXPECT_EQ(kthread_stop(t), 0);
}
