/* I/O contexts of tasks (block/blk-ioc.cpp): the I/O priority shared by the tasks using one. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>

struct task_struct;

struct io_context {
	atomic_long_t refcount;
	unsigned short ioprio;
};

/* With DUP_IO the child shares the caller's context; else a new one when the priority is set. */
int io_context_copy_for_fork(u64 clone_flags, struct task_struct *tsk);
/* Detaches the task's context and frees it with its last reference. */
void task_exit_io_context(struct task_struct *task);
/* The task's I/O priority: its context's, 0 (the default class) without one. */
int __get_task_ioprio(struct task_struct *p);
/* Whether the caller may ask for the priority (block/ioprio.cpp): 0, -EPERM or -EINVAL. */
int ioprio_check_cap(int ioprio);
