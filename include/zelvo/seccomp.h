/* Seccomp filters as duplication and release meet them (kernel/seccomp.cpp). */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>

struct task_struct;

#ifndef __user
#define __user
#endif

/* A filter: shared down the tree of tasks that inherited it. */
struct seccomp_filter {
	refcount_t refs;
	/* Tasks still running under it (a dead task's filter stays for its dumps). */
	refcount_t users;
	struct seccomp_filter *prev;
};

/* The child's references on the task's filter chain. */
void seccomp_filter_get(struct task_struct *tsk);
/* A released task detaches and puts its filter chain. */
void seccomp_filter_release(struct task_struct *tsk);
/* Runs the current task's filter: non-zero to skip the call (the filter may have set the result). */
int seccomp_filter_run(void);
/* prctl's seccomp entry: mode 1 strict (arg must be null), mode 2 a filter program: 0 or an error. */
int seccomp_mode_set(unsigned long mode, const void __user *arg);
