/*
 * Task references, kernel stacks and the arguments of task creation
 * (kernel/fork.cpp). So far what the scheduler needs: the process
 * subsystem grows these into process creation and exit.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/sched.h>

/* What a new task is made from. */
struct kernel_clone_args {
	u64 flags;
	/* A kernel thread's start function and its argument. */
	int (*fn)(void *arg);
	void *fn_arg;
	/* A new user stack pointer and thread pointer, or 0. */
	unsigned long stack;
	unsigned long tls;
};

static inline struct task_struct *get_task_struct(struct task_struct *t)
{
	refcount_inc(&t->usage);
	return t;
}

/* Frees the task record after its last reference. */
void __put_task_struct(struct task_struct *t);

static inline void put_task_struct(struct task_struct *t)
{
	if (refcount_dec_and_test(&t->usage))
		__put_task_struct(t);
}

/* Drops the RCU-user reference: the last one frees the task after a grace period. */
void task_put_rcu_user(struct task_struct *t);

/* A kernel stack of THREAD_SIZE bytes for a new task, with its one reference; null on failure. */
void *task_stack_alloc(struct task_struct *t);
/* Drops a reference on the task's kernel stack: the last one frees it. */
void task_stack_put(struct task_struct *t);
/* Writes the stack-end marker into the lowest word of the task's stack. */
void task_stack_end_mark(struct task_struct *t);

/* Clears the signal-pending flag unless a signal is really pending (kernel/signal.cpp). */
void signal_pending_recalc(struct task_struct *t);
