/*
 * The RCU tasks-trace flavour (kernel/rcu/tasks.cpp): read sections that
 * may sleep. A reader only counts its nesting in its own task record; the
 * grace-period thread does the rest, waiting for every task that was inside
 * a section at the start of a grace period to leave it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/compiler.h>
#include <zelvo/sched.h>

/* need_qs bits: report on leaving, and examined in this grace period. */
#define TRACE_QS_REPORT 0x1
#define TRACE_QS_CHECKED 0x2

void rcu_read_unlock_trace_special(struct task_struct *t);

static inline void rcu_read_lock_trace(void)
{
	struct task_struct *t = current;
	WRITE_ONCE(t->trace_nesting, READ_ONCE(t->trace_nesting) + 1);
	barrier();
}

static inline void rcu_read_unlock_trace(void)
{
	struct task_struct *t = current;
	s32 n = READ_ONCE(t->trace_nesting) - 1;

	barrier();
	// While leaving, a check sees a negative nesting and looks again later.
	WRITE_ONCE(t->trace_nesting, (s32)(0x80000000u + (u32)n));
	barrier();
	if (!READ_ONCE(t->trace_special.s) || n) {
		WRITE_ONCE(t->trace_nesting, n);
		return;
	}
	rcu_read_unlock_trace_special(t);
}

void call_rcu_tasks_trace(struct callback_head *head, rcu_callback_t func);
void synchronize_rcu_tasks_trace(void);
void rcu_barrier_tasks_trace(void);
struct task_struct *get_rcu_tasks_trace_gp_kthread(void);
void rcu_tasks_trace_start_up(void);
/* The grace-period thread's body; the argument is unused. */
int rcu_tasks_trace_kthread(void *arg);

/* The core schedule routine's check of the outgoing task. */
void trace_task_switch_hook(struct task_struct *t);
/* Task exit: ends what is left of the task's reader state. */
void trace_exit_finish(struct task_struct *t);
/* A new task starts outside any section, on no list. */
void rcu_tasks_trace_task_init(struct task_struct *t);
u8 rcu_trc_cmpxchg_need_qs(struct task_struct *t, u8 old, u8 newv);
