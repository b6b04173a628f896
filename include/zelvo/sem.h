/*
 * System V semaphore undo lists and created shared memory of a task
 * (ipc/sem.cpp, ipc/shm.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/list.h>

struct task_struct;

/* The undo records of the tasks sharing them. */
struct sem_undo_list {
	refcount_t refcnt;
	struct list_head list_proc;
};

/* With DUP_SYSVSEM the child shares the caller's list (made first if missing); else none. */
int sem_undo_copy_for_fork(u64 clone_flags, struct task_struct *tsk);
/* Applies and drops the task's undo list. */
void exit_sem(struct task_struct *tsk);
/* Detaches the task from the segments it created. */
void exit_shm(struct task_struct *tsk);
