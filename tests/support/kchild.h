/*
 * Child processes for host tests that act between processes (groups,
 * sessions, priorities across users): forked from the current task, which
 * is a process of the test (ktest_as_process), each child takes its user
 * id and runs its setup, then waits until released. Include after the
 * system headers.
 */
#pragma once

#include <functional>

#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/uidgid.h>

/* The current task takes these ids (all four of each kind) and capabilities. */
void ktest_become_uid(kuid_t uid, kernel_cap_t caps = CAP_EMPTY_SET);

struct ktest_child {
	/* Taken first when not 0, without capabilities. */
	kuid_t uid = 0;
	/* Then run in the child, before the parent goes on. */
	std::function<void()> setup;
	u64 clone_flags = 0;
	bool ready = false, release = false, done = false;
	struct task_struct *task = nullptr;
	pid_t pid = 0;
};

/* Forks the child and lets it reach its wait. */
void ktest_child_spawn(ktest_child *c);
/* Lets the child end and waits until it no longer uses its record. */
void ktest_child_release(ktest_child *c);
