/*
 * The task record. Only what start-up and the early services need so far;
 * the scheduler and process subsystems grow it in place.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/thread.h>
#include <arch/current.h>

/* Written into the lowest word of a kernel stack; a changed value is an overflow. */
#define STACK_END_MAGIC 0x57AC6E9D

/* Task states. */
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_WAKEKILL 0x0100
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NOLOAD 0x0400
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

/* Thread flags (the thread_flags word). */
#define _TIF_SIGPENDING 0x2
#define _TIF_NEED_RESCHED 0x4
#define _TIF_NOTIFY_SIGNAL 0x8
/* The system-call exit returns the value unchanged, even in the error range. */
#define _TIF_NOERROR 0x1000

/* Process flags (the flags word). */
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_WQ_WORKER 0x00000020
#define PF_MEMALLOC 0x00000800
#define PF_KTHREAD 0x00200000
/* The task used superuser privileges. */
#define TASKF_SUPERPRIV 0x00000100
/* The process-count limit was exceeded at the last change of user id. */
#define TASKF_NPROC_EXCEEDED 0x00001000

/* Duplication flags that credentials act on. */
#define DUP_THREAD 0x00010000ULL
#define DUP_NEWUSER 0x10000000ULL
/* Memory-allocation flags of a task: exiting, allocating for reclaim, and the allocation scopes. */
#define PF_EXITING 0x00000004
#define PF_MEMALLOC 0x00000800
#define PF_MEMALLOC_NOFS 0x00040000
#define PF_MEMALLOC_NOIO 0x00080000
#define PF_MEMALLOC_PIN 0x10000000

struct cred;
struct mm_struct;
struct signal_struct;

struct task_struct {
	/* First word: preemption, softirq and hard-interrupt counts. */
	int preempt_count;
	unsigned long thread_flags;
	unsigned int __state;
	void *stack;
	int pid;
	int tgid;
	unsigned int flags;
	char comm[16];
	/* What other tasks see when they act on this one, and what it acts with. */
	const struct cred *objective_cred;
	const struct cred *subjective_cred;
	u32 reserved_[3];
	/* Per-task processor state; its offset is fixed for the entry code. */
	struct thread_struct thread;
	/* Process management: what credentials and the identity calls use so far. */
	struct mm_struct *mm;
	int parent_death_signal;
	struct task_struct *origin_parent;
	/* The tracer's credentials at attach time, or null when untraced. */
	const struct cred *tracer_cred;
	struct signal_struct *signal;
};

extern struct task_struct init_task;
extern unsigned long init_stack[];

#define current get_current()

static inline void set_current_state_value(unsigned int state) { WRITE_ONCE(current->__state, state); }
#define __set_current_state(state) set_current_state_value(state)
#define set_current_state(state) set_current_state_value(state)

static inline bool test_tsk_need_resched(const struct task_struct *t)
{
	return READ_ONCE(t->thread_flags) & _TIF_NEED_RESCHED;
}
static inline bool need_resched(void) { return test_tsk_need_resched(current); }
static inline void set_tsk_need_resched(struct task_struct *t)
{
	__atomic_fetch_or(&t->thread_flags, _TIF_NEED_RESCHED, __ATOMIC_RELAXED);
}
static inline void clear_tsk_need_resched(struct task_struct *t)
{
	__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_NEED_RESCHED, __ATOMIC_RELAXED);
}
static inline bool signal_pending(const struct task_struct *t)
{
	return READ_ONCE(t->thread_flags) & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL);
}
/* Marks the current system call's value as a success whatever it is. */
static inline void force_successful_syscall_return(void)
{
	__atomic_fetch_or(&current->thread_flags, (unsigned long)_TIF_NOERROR, __ATOMIC_RELAXED);
}
static inline bool is_idle_task(const struct task_struct *t) { return t->flags & PF_IDLE; }

/* Core schedule routine and voluntary rescheduling points (kernel/sched/core.cpp). */
void schedule(void);
int __cond_resched(void);
#define cond_resched() __cond_resched()
/* A marker of functions that may sleep; nothing checks it in this build. */
#define might_sleep() do { } while (0)
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
