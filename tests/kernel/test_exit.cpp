// Process exit on real tasks: who adopts the children, when a task is
// reaped at once, orphaned stopped groups, the oops counter and init.
#include <functional>
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/sched.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/irqflags.h>

namespace {

using body = std::function<void()>;

int run_body(void *arg)
{
	(*static_cast<body *>(arg))();
	task_exit(0);
}

// A child of the current task running b (a thread with DUP_THREAD).
struct task_struct *spawn(body *b, unsigned long flags = 0)
{
	pid_t nr = kernel_thread_fork(run_body, b, "child", SIGCHLD | flags);
	EXPECT_GT(nr, 0);
	return task_lookup_pid_ns(nr, &init_pid_ns);
}

// Sleeps until woken by the test.
void nap()
{
	set_current_state(TASK_UNINTERRUPTIBLE);
	schedule();
}

bool pid_gone(pid_t nr)
{
	rcu_test_end_grace_period();
	return find_pid_ns(nr, &init_pid_ns) == nullptr;
}

// Moves the current task into a new process group (and session).
void set_group(bool new_session)
{
	write_lock_irq(&tasklist_lock);
	if (new_session)
		pid_change(current, PIDTYPE_SID, current->own_pid);
	pid_change(current, PIDTYPE_PGID, current->own_pid);
	write_unlock_irq(&tasklist_lock);
}

class exit_test : public ::testing::Test {
protected:
	void SetUp() override { ktest_sched_boot(); }
};

} // namespace

TEST_F(exit_test, children_go_to_a_live_thread_then_a_subreaper_then_the_reaper)
{
	// DEEP: the subreaper is found behind a live ancestor that is none.
	enum { THREAD, SUBREAPER, DEEP, REAPER };
	for (int mode : {THREAD, SUBREAPER, DEEP, REAPER}) {
		struct task_struct *child = nullptr, *thread = nullptr, *parent = nullptr, *middle = nullptr;
		body sleeper = [] { nap(); };
		body parent_body = [&] {
			parent = current;
			child = spawn(&sleeper);
			if (mode == THREAD)
				thread = spawn(&sleeper, DUP_THREAD | DUP_SIGHAND);
		};
		body middle_body = [&] {
			spawn(&parent_body);
			nap();
		};
		// The grandparent stays alive while the parent exits.
		struct task_struct *top = ktest_task_create("top", [&] {
			current->signal->is_subreaper = mode == SUBREAPER || mode == DEEP;
			if (mode == DEEP)
				middle = spawn(&middle_body);
			else
				spawn(&parent_body);
			nap();
		});
		ktest_run_tasks();
		ASSERT_NE(child, nullptr);
		struct task_struct *want = mode == THREAD		    ? thread
					   : mode == SUBREAPER || mode == DEEP ? top
									   : init_pid_ns.child_reaper;
		EXPECT_EQ(child->origin_parent, want) << "mode " << mode;
		EXPECT_EQ(child->parent, want) << "mode " << mode;
		EXPECT_NE(child->origin_parent, parent);

		wake_up_process(child);
		if (thread)
			wake_up_process(thread);
		if (middle)
			wake_up_process(middle);
		ktest_run_tasks();
		ktest_task_finish(top);
	}
}

TEST_F(exit_test, a_parent_ignoring_sigchld_never_has_zombies)
{
	// Every task here copies the boot task's ignored SIGCHLD.
	pid_t nr = 0;
	body quick = [] {};
	struct task_struct *parent = ktest_task_create("parent", [&] {
		nr = spawn(&quick)->pid;
		nap();
	});
	ktest_run_tasks();
	EXPECT_TRUE(list_empty(&parent->children)) << "reaped as it ended";
	EXPECT_TRUE(pid_gone(nr));
	EXPECT_FALSE(sigset_has(&parent->signal->shared_pending.signal, SIGCHLD)) << "and nobody was told";

	// With the default action the child stays a zombie until waited for.
	struct task_struct *zombie = nullptr;
	struct task_struct *waiter = ktest_task_create("waiter", [&] {
		current->sighand->actions[SIGCHLD - 1].handler = SIGHANDLER_DEFAULT;
		zombie = spawn(&quick);
		get_task_struct(zombie);
		nap();
	});
	ktest_run_tasks();
	ASSERT_NE(zombie, nullptr);
	EXPECT_EQ(zombie->exit_state, (unsigned)EXIT_ZOMBIE);
	EXPECT_EQ(list_first_entry(&waiter->children, struct task_struct, sibling_link), zombie);
	// What a waiting parent does once it has claimed the zombie.
	zombie->exit_state = EXIT_DEAD;
	task_release(zombie);
	EXPECT_TRUE(list_empty(&waiter->children));
	put_task_struct(zombie);
	ktest_task_finish(parent);
	ktest_task_finish(waiter);
}

TEST_F(exit_test, a_thread_is_released_at_once_and_the_leader_waits_for_the_last)
{
	struct task_struct *thread = nullptr;
	body sleeper = [] { nap(); };
	body quick = [] {};
	pid_t quick_nr = 0;
	struct task_struct *leader = ktest_task_create("leader", [&] {
		thread = spawn(&sleeper, DUP_THREAD | DUP_SIGHAND);
		quick_nr = spawn(&quick, DUP_THREAD | DUP_SIGHAND)->pid;
	});
	pid_t leader_nr = leader->pid;
	ktest_run_tasks();
	EXPECT_TRUE(pid_gone(quick_nr)) << "a thread is released as it exits";
	EXPECT_EQ(leader->exit_state, (unsigned)EXIT_ZOMBIE) << "a thread still runs";
	EXPECT_FALSE(pid_gone(leader_nr));
	EXPECT_EQ(get_nr_threads(leader), 2);

	wake_up_process(thread);
	ktest_run_tasks();
	EXPECT_EQ(leader->exit_state, (unsigned)EXIT_DEAD) << "reaped with its last thread";
	EXPECT_TRUE(pid_gone(leader_nr));
	ktest_task_put(leader);
}

TEST_F(exit_test, an_orphaned_stopped_group_gets_sighup_then_sigcont)
{
	struct task_struct *stopped = nullptr, *running = nullptr;
	// Each member leads a group of its own in the leader's session.
	auto member = [](bool stop) {
		set_group(false);
		if (stop)
			current->signal->flags |= SIGNALF_STOP_STOPPED;
		// Blocked, the signals stay recorded for the test to see.
		sigset_add(&current->blocked, SIGHUP);
		sigset_add(&current->blocked, SIGCONT);
		nap();
	};
	body stopped_body = [&] { member(true); }, running_body = [&] { member(false); };
	struct task_struct *leader = ktest_task_create("session", [&] {
		set_group(true);
		stopped = spawn(&stopped_body);
		running = spawn(&running_body);
		nap();
	});
	ktest_run_tasks();
	ASSERT_NE(stopped, nullptr);
	EXPECT_EQ(task_session(stopped), task_session(leader));
	EXPECT_NE(task_pgrp(stopped), task_pgrp(leader));
	// The leader was their groups' last link to another group of the session.
	wake_up_process(leader);
	ktest_run_tasks();
	for (struct task_struct *t : {stopped, running}) {
		bool is_stopped = t == stopped;
		const kernel_sigset_t *sent = &t->signal->shared_pending.signal;
		EXPECT_EQ(sigset_has(sent, SIGHUP), is_stopped);
		EXPECT_EQ(sigset_has(sent, SIGCONT), is_stopped);
	}
	stopped->signal->flags &= ~SIGNALF_STOP_STOPPED;
	wake_up_process(stopped);
	wake_up_process(running);
	ktest_run_tasks();
	ktest_task_put(leader);
}

// Runs fn in a task of its own and returns the panic message it ended in
// ("" without one). After a panic the task sleeps for good: its exit is
// half done.
static std::string panic_in_task(body fn)
{
	std::string msg;
	bool panicked = false;
	body b = [&] {
		panicked = ktest_catch_panic(fn, &msg);
		if (panicked)
			for (;;)
				nap();
	};
	spawn(&b);
	ktest_run_tasks();
	return panicked ? msg : "";
}

TEST_F(exit_test, oops_limit_zero_never_panics_and_one_panics_at_once)
{
	unsigned int saved = oops_limit;
	oops_limit = 0;
	atomic_set(&oops_count, 9999);
	struct task_struct *oopsed = nullptr;
	EXPECT_EQ(panic_in_task([&] {
			  oopsed = get_task_struct(current);
			  task_make_dead_after_oops(SIGSEGV);
		  }),
		  "");
	EXPECT_EQ(atomic_read(&oops_count), 10000);
	ASSERT_NE(oopsed, nullptr);
	EXPECT_EQ(oopsed->exit_code, SIGSEGV) << "it exited with the signal";
	EXPECT_EQ(oopsed->exit_state, (unsigned)EXIT_DEAD);
	put_task_struct(oopsed);

	oops_limit = 1;
	atomic_set(&oops_count, 0);
	EXPECT_EQ(panic_in_task([] { task_make_dead_after_oops(SIGSEGV); }),
		  "Oopsed too often (kernel.oops_limit is 1)");
	oops_limit = saved;
}

TEST_F(exit_test, init_exiting_stops_the_system_with_its_exit_code)
{
	EXPECT_EQ(panic_in_task([] {
			  current->thread_group_id = 1;
			  task_exit(0x100);
		  }),
		  "Attempted to kill init! exitcode=0x00000100");
}
