// Child processes for host tests (see kchild.h).
#include <gtest/gtest.h>

#include "kchild.h"
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/pid.h>
#include <zelvo/sched/task.h>
#include <zelvo/signal.h>

void ktest_become_uid(kuid_t uid, kernel_cap_t caps)
{
	struct cred *c = prepare_creds();
	c->uid = c->euid = c->suid = c->fsuid = uid;
	c->cap_effective = c->cap_permitted = caps;
	ASSERT_EQ(commit_creds(c), 0);
}

static int ktest_child_fn(void *arg)
{
	auto *c = (ktest_child *)arg;
	if (c->uid)
		ktest_become_uid(c->uid);
	if (c->setup)
		c->setup();
	WRITE_ONCE(c->ready, true);
	for (;;) {
		set_current_state(TASK_INTERRUPTIBLE);
		if (READ_ONCE(c->release))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	// The record lives on the parent's stack: the last touch of it.
	WRITE_ONCE(c->done, true);
	task_exit(0);
}

void ktest_child_spawn(ktest_child *c)
{
	struct clone_request args = {};
	args.exit_signal = SIGCHLD;
	args.flags = c->clone_flags;
	args.name = "child";
	args.thread_fn = ktest_child_fn;
	args.thread_arg = c;
	struct task_struct *p = task_duplicate(nullptr, 0, -1, &args);
	ASSERT_FALSE(IS_ERR(p));
	c->task = p;
	c->pid = task_pid_vnr(p);
	sched_wake_up_new_task(p);
	while (!READ_ONCE(c->ready))
		yield();
}

void ktest_child_release(ktest_child *c)
{
	WRITE_ONCE(c->release, true);
	wake_up_process(c->task);
	while (!READ_ONCE(c->done))
		yield();
}
