/* Futex state of a task at exit and exec (kernel/futex/core.cpp). */
#pragma once

struct task_struct;

/* The robust list and priority-inheritance states are released; the state ends dead or normal. */
void futex_release_at_exit(struct task_struct *tsk);
void futex_release_at_exec(struct task_struct *tsk);
/* A task that faulted again while exiting: its futex state is dead. */
void futex_exit_mark_dead(struct task_struct *tsk);
/* A new task's futex state: nothing owned, state normal. */
void futex_task_init(struct task_struct *tsk);
