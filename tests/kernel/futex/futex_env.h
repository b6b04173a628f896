/*
 * Shared set-up of the futex tests: real tasks over the host's simulated
 * user range, words at fixed offsets in it, and the waits run in tasks.
 */
#pragma once

#include <functional>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "../../../kernel/sched/sched.h"
#include "../../../kernel/futex/futex.h"
#include <zelvo/futex.h>
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/policy.h>
#include <zelvo/pid.h>
#include <zelvo/timekeeping.h>
#include <arch/uaccess.h>

class futex_test : public testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		host_user_reset();
	}
};

// A user word at an offset into the simulated range.
static inline u32 *uword(unsigned long off) { return (u32 *)(HOST_USER_START + off); }

// Lets the other tasks run until none is runnable.
static inline void let_others_run()
{
	while (runqueue.runnable_count > 1)
		yield();
}

static inline struct task_struct *futex_task(const char *name, std::function<void()> body)
{
	return ktest_task_create(name, std::move(body));
}

static inline struct task_struct *futex_rt_task(const char *name, int prio, std::function<void()> body)
{
	struct task_struct *t = ktest_task_create(name, std::move(body));
	struct sched_param_word sp = {prio};
	EXPECT_EQ(sched_setscheduler_kernel(t, SCHED_FIFO, &sp), 0);
	return t;
}

// Runs the tasks to the end and drops them.
static inline void finish_all(std::initializer_list<struct task_struct *> tasks)
{
	ktest_run_tasks();
	for (auto *t : tasks) {
		EXPECT_TRUE(ktest_task_done(t)) << t->command_name;
		ktest_task_put(t);
	}
}

// The thread id a futex word names for the current task.
static inline u32 my_tid() { return (u32)task_pid_vnr(current); }

/*
 * Test tasks are kernel threads, which cannot own priority-inheritance
 * words; inside scope the current one counts as a user thread.
 */
struct as_user_thread {
	as_user_thread() { current->flags &= ~PF_KTHREAD; }
	~as_user_thread() { current->flags |= PF_KTHREAD; }
};
