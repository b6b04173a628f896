/*
 * The task record. Only what start-up, the early services and the
 * scheduler need so far; the process subsystem grows it in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched/entity.h>
#include <arch/thread.h>
#include <arch/current.h>
#include <zelvo/restart_block.h>

#ifndef __user
#define __user
#endif

/* Written into the lowest word of a kernel stack; a changed value is an overflow. */
#define STACK_END_MAGIC 0x57AC6E9D

/* Task states. */
#define TASK_RUNNING 0x0000
#define TASK_INTERRUPTIBLE 0x0001
#define TASK_UNINTERRUPTIBLE 0x0002
#define __TASK_STOPPED 0x0004
#define __TASK_TRACED 0x0008
#define EXIT_DEAD 0x0010
#define EXIT_ZOMBIE 0x0020
#define TASK_PARKED 0x0040
#define TASK_DEAD 0x0080
#define TASK_WAKEKILL 0x0100
#define TASK_WAKING 0x0200
#define TASK_NOLOAD 0x0400
#define TASK_NEW 0x0800
#define TASK_RTLOCK_WAIT 0x1000
#define TASK_FREEZABLE 0x2000
#define TASK_FROZEN 0x8000
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

/* Thread flags (the thread_flags word). */
#define _TIF_SIGPENDING 0x2
#define _TIF_NEED_RESCHED 0x4
#define _TIF_NOTIFY_SIGNAL 0x8
/* The system-call exit returns the value unchanged, even in the error range. */
#define _TIF_NOERROR 0x1000
/* The idle loop watches need-reschedule: a waker need not interrupt it. */
#define _TIF_POLLING_NRFLAG 0x80000

/* Process flags (the flags word). */
#define PF_IDLE 0x00000002
#define PF_EXITING 0x00000004
#define PF_IO_WORKER 0x00000010
#define PF_WQ_WORKER 0x00000020
#define PF_MEMALLOC 0x00000800
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000
#define PF_NO_SETAFFINITY 0x04000000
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
/* The task is writing a core dump. */
#define PF_DUMPCORE 0x00000200

struct cred;
struct mm_struct;
struct signal_struct;

/* Scheduling policies; bit 0x40000000 of a policy argument asks for reset-on-fork. */
#define SCHED_NORMAL 0
#define SCHED_FIFO 1
#define SCHED_RR 2
#define SCHED_BATCH 3
#define SCHED_IDLE 5
#define SCHED_DEADLINE 6

/* Priorities: -1 deadline, 0..99 real time, 100..139 fair (120 + nice). */
#define MAX_RT_PRIO 100
#define DEFAULT_PRIO 120
#define NICE_TO_PRIO(nice) ((nice) + DEFAULT_PRIO)
#define PRIO_TO_NICE(prio) ((prio) - DEFAULT_PRIO)

/* Signal 9 in the low word of the pending set: a fatal signal is pending. */
#define SIGKILL_PENDING_BIT 0x100ULL

struct pid;
struct blk_plug;
struct sched_class;
struct task_group;
struct rt_mutex_waiter;

/* The link of a task on a deferred wake list: null, the next node, or the end marker 1. */
struct deferred_wake_node {
	struct deferred_wake_node *next;
};

/* The tasks-trace special word: four bytes in memory order. */
union rcu_special_trace {
	struct {
		u8 blocked;
		u8 need_qs;
		u8 exp_hint;
		u8 need_mb;
	} b;
	u32 s;
};

struct task_struct {
	/* First word: softirq and hard-interrupt counts (no preemption-disable count). */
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

	/* Scheduler: state parked by others, queueing, priorities and class entities. */
	unsigned int held_state;
	int queued_state;
	int effective_prio;
	int nice_prio;
	int policy_prio;
	unsigned int rt_prio_level;
	struct fair_entity fair_entity;
	struct rt_entity rt_entity;
	struct deadline_entity deadline_entity;
	const struct sched_class *sched_class;
	struct task_group *group;
	unsigned int policy;
	/* A kernel thread (no mm) runs on the borrowed_mm of the task before it. */
	struct mm_struct *borrowed_mm;
	unsigned int exit_state;
	unsigned int load_contrib : 1;
	unsigned int reset_on_fork : 1;
	unsigned int iowait : 1;
	struct pid *thread_pid;
	u32 voluntary_switches;
	u32 involuntary_switches;
	u64 pending_signals;
	int __user *child_tid_addr;
	struct blk_plug *block_plug;
	refcount_t stack_refs;
	/* Task references; the RCU-user references free the record after a grace period. */
	refcount_t usage;
	refcount_t rcu_users;
	struct callback_head rcu;
	struct deferred_wake_node wake_node;

	/* CPU time charged by the tick, in ns. */
	u64 utime;
	u64 stime;
	/* Timed sleeps: an interrupted sleep's restart, and the slack its timers may take. */
	struct restart_block restart_block;
	u64 timer_slack_ns;
	u64 default_timer_slack_ns;
	/* Affinity: the processors the task may run on (only bit 0 means anything). */
	u32 cpus_allowed;

	/*
	 * RCU tasks-trace reader state: the nesting depth (0x80000000 + depth - 1
	 * while leaving the outermost section), the processor a check interrupt
	 * is outstanding to (-1: none), the special word changed only by
	 * compare-and-swap, and the holdout and blocked-reader links.
	 */
	s32 trace_nesting;
	s32 trace_ipi_cpu;
	union rcu_special_trace trace_special;
	struct list_head trace_holdout_link;
	struct list_head trace_blocked_link;
	s32 trace_blocked_cpu;

	/*
	 * Signal delivery: the blocked set and the one saved by a mask-setting
	 * wait (put back when restore_blocked is set), the alternate stack, and
	 * the information of the fault signal last forced on the task.
	 */
	u64 blocked;
	u64 saved_blocked;
	bool restore_blocked;
	unsigned long altstack_sp;
	unsigned long altstack_size;
	unsigned int altstack_flags;
	struct kernel_siginfo_fault {
		int signo;
		int code;
		unsigned long addr;
		int errno_value;
	} fault_info;

	/*
	 * Priority inheritance: the most urgent task blocked on a lock this one
	 * holds, the top waiters of the locks it owns, and the waiter record of
	 * the lock it is blocked on (kernel/locking/rtmutex.cpp).
	 */
	struct task_struct *boost_task;
	struct rb_root_cached boost_waiters;
	struct rt_mutex_waiter *blocked_lock;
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
static inline bool sigkill_pending(const struct task_struct *t)
{
	return READ_ONCE(t->pending_signals) & SIGKILL_PENDING_BIT;
}
static inline bool is_idle_task(const struct task_struct *t) { return t->flags & PF_IDLE; }

/*
 * Whether a pending signal ends a sleep in state: an interruptible sleep
 * ends on any signal, a killable (wake-kill) one only on signal 9. The one
 * rule of every sleeping path.
 */
static inline bool signal_ends_sleep(unsigned int state, const struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)) || !signal_pending(p))
		return false;
	return (state & TASK_INTERRUPTIBLE) || sigkill_pending(p);
}

/* Core schedule routine and its callers (kernel/sched/core.cpp). */
#define SCHED_MODE_PLAIN 0
#define SCHED_MODE_PREEMPT 1
void schedule_core(unsigned int mode);
void schedule(void);
void schedule_from_idle(void);
void schedule_preempt_disabled_call(void);
__noreturn void task_dead_schedule(void);
int __cond_resched(void);
#define cond_resched() __cond_resched()
/* The lock-dropping reschedule points are in <zelvo/spinlock.h>. */
/* Yielding (kernel/sched/core.cpp). */
void yield(void);
int yield_to(struct task_struct *p, bool preempt);
void sched_yield_current(void);
/* Sleeps accounted as I/O wait. */
void io_schedule(void);
long io_schedule_timeout(long timeout);
int io_wait_prepare(void);
void io_wait_finish(int token);
/* Affinity: with one processor only masks holding processor 0 are accepted. */
int task_set_affinity(int pid, u32 mask);
int task_get_affinity(int pid, u32 *mask);
/* A marker of functions that may sleep; nothing checks it in this build. */
#define might_sleep() do { } while (0)
bool task_is_current(const struct task_struct *p);
void resched_processor(int cpu);
void sched_fork_tail(struct task_struct *prev);
unsigned int sched_nr_running(void);
u64 sched_nr_switches(void);
unsigned int sched_nr_iowait(void);
bool single_task_running(void);

/* Wake-ups (kernel/sched/core.cpp). */
int task_try_to_wake_up(struct task_struct *p, unsigned int state_mask, int wake_flags);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
/* Wakes tasks after the caller dropped a lock they need: built on the caller's stack. */
struct deferred_wake_list {
	struct deferred_wake_node *first;
	struct deferred_wake_node **last;
};
#define DEFERRED_WAKE_END ((struct deferred_wake_node *)1)
#define DEFINE_DEFERRED_WAKE_LIST(name) struct deferred_wake_list name = {DEFERRED_WAKE_END, &name.first}
void deferred_wake_list_add(struct deferred_wake_list *list, struct task_struct *p);
void deferred_wake_list_add_ref(struct deferred_wake_list *list, struct task_struct *p);
void deferred_wake_list_run(struct deferred_wake_list *list);
u32 task_wait_inactive(struct task_struct *p, unsigned int state_mask);
int task_call_pinned(struct task_struct *p, int (*func)(struct task_struct *p, void *arg), void *arg);
struct task_struct *current_task_snapshot(int cpu);

/* Task creation hooks (kernel/sched/core.cpp); clone arguments in <zelvo/sched/task.h>. */
struct kernel_clone_args;
int sched_fork_init(u64 clone_flags, struct task_struct *p);
void sched_fork_group(struct task_struct *p, struct kernel_clone_args *args);
void sched_fork_post(struct task_struct *p, struct kernel_clone_args *args);
void sched_wake_up_new_task(struct task_struct *p);

/* The tick and CPU time (kernel/sched/core.cpp). */
void sched_tick(void);
u64 task_sched_runtime_get(struct task_struct *p);

/* Start-up and settings (kernel/sched/core.cpp, kernel/sched/clock.cpp). */
void sched_init_boot(void);
void sched_init_idle(struct task_struct *idle, int cpu);
void sched_clock_start(void);
void sched_slice_setup(void);
u64 sched_clock_gated(void);
void task_set_load_weight(struct task_struct *p, bool update);

/* The idle loop (kernel/sched/idle.cpp). */
__noreturn void cpu_startup_entry(int state);
void idle_loop_once(void);
void cpu_idle_poll_ctrl(bool enable);

/* Diagnostics (kernel/sched/debug.cpp). */
void sched_show_task(struct task_struct *p);
void schedule_atomic_bug_report(struct task_struct *prev);
char task_state_letter(const struct task_struct *p);

/* Per-tick charging of CPU time (kernel/sched/cputime.cpp). */
void account_process_tick(struct task_struct *p, bool user_tick);
/* The global load-average sample, from the jiffies update (kernel/sched/loadavg.cpp). */
void load_average_sample(void);
