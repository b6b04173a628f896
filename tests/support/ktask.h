/*
 * Tasks for host tests: real kernel threads, each on its own kernel stack,
 * switched on the host thread by the host's task switch. A test body runs
 * as the boot task, which is the idle task: other tasks run when it lets
 * them (ktest_run_tasks, or any sleep of it), and it runs again when none
 * of them is runnable. Include after the system headers.
 */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zelvo/sched.h>
#include <zelvo/sched/task.h>

/*
 * ktest_boot, then what making tasks needs, once per program: the tree node
 * caches, the pid table, the credential and process caches, as start-up
 * makes them. The boot task ignores SIGCHLD, as kthreadd does.
 */
void ktest_process_boot();
/* ktest_process_boot, then the scheduler clock running and the fair slice set, once per program. */
void ktest_sched_boot();
/* Starts kthreadd (once) and makes it the kernel-thread creator; returns it. */
struct task_struct *ktest_kthreadd_start();
/* ktest_sched_boot, kthreadd started and the workqueue workers running, once per program. */
void ktest_workers_boot();

struct ktest_task_spec {
	const char *name = "ktest";
	int nice = 0;
	unsigned int policy = SCHED_NORMAL;
	bool reset_on_fork = false;
	/* A load weight other than the nice value's (0: the nice value's). */
	u32 weight = 0;
};

/*
 * Makes a kernel thread through process duplication, as kthreadd forks one,
 * with the scheduling settings given in ktest_task_spec, and wakes it; it runs body once
 * scheduled, then exits. The fixture keeps a reference until ktest_task_put.
 */
struct task_struct *ktest_task_create(const ktest_task_spec &spec, std::function<void()> body);
static inline struct task_struct *ktest_task_create(const char *name, std::function<void()> body)
{
	ktest_task_spec spec;
	spec.name = name;
	return ktest_task_create(spec, std::move(body));
}
/* Whether the task's body has returned. */
bool ktest_task_done(struct task_struct *t);
/* Drops the fixture's reference; the task must have ended. */
void ktest_task_put(struct task_struct *t);

/* A task that has gone to sleep interruptibly once; woken, it ends. */
struct task_struct *ktest_sleeping_task(const char *name);
/* Wakes the task if it sleeps, runs the tasks until it has ended and drops the fixture's reference. */
void ktest_task_finish(struct task_struct *t);

/*
 * From the boot task: runs body as a process of its own (a task forked
 * from the boot task) until it returns, then drops the task; false if the
 * body did not finish.
 */
bool ktest_as_process(std::function<void()> body);

/* From the boot task: lets every runnable task run until none is runnable, then frees the dead. */
void ktest_run_tasks();

/*
 * From the boot task: runs the tasks, and while t has not ended lets the
 * processor idle to the next timer interrupt; false when t has not ended
 * after max_waits interrupts or when nothing is left that could wake it.
 */
bool ktest_run_until_done(struct task_struct *t, int max_waits = 100000);

/*
 * From a task: yields until cond holds, at most max_yields times, so that
 * a partner that never does its part fails the test instead of leaving
 * the task spinning; whether cond held.
 */
bool ktest_yield_until(const std::function<bool()> &cond, int max_yields = 100000);

/*
 * The running task computes for ns: the clock moves on and each tick that
 * falls due in that time comes as the tick device's interrupt (jiffies,
 * timers, the scheduler tick), held while interrupts are disabled.
 */
void ktest_busy_ns(unsigned long long ns);

/*
 * The running task computes in 1 ms pieces until the clock reaches end,
 * calling each (when given) before every piece and offering the processor
 * after it.
 */
void ktest_spin_until(unsigned long long end, const std::function<void()> &each = {});

/*
 * The lengths of the runs of equal entries in a trace of who ran (one entry
 * per step), and the same as text for failure messages.
 */
std::vector<int> ktest_turns(const std::vector<char> &trace, std::string *pattern);

/* A fixture for tests that make tasks: the scheduler runs, and every task a test made has ended by its end. */
class ktest_task_fixture : public ::testing::Test {
protected:
	void SetUp() override
	{
		ktest_sched_boot();
		ktest_run_tasks();
		tasks_ = task_count_total;
	}
	void TearDown() override
	{
		ktest_run_tasks();
		EXPECT_EQ(task_count_total, tasks_) << "a task was left";
	}
	int tasks_ = 0;
};
