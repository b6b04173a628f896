/*
 * The task record: one per thread of execution. Every task but the boot
 * task is made by duplicating the current one (kernel/fork.cpp) and ends
 * in task_exit (kernel/exit.cpp).
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/cpumask.h>
#include <zelvo/mutex.h>
#include <zelvo/signal_types.h>
#include <zelvo/restart_block.h>
#include <zelvo/posix-timers_types.h>
#include <zelvo/sched/entity.h>
#include <zelvo/timer.h>
#include <arch/thread.h>
#include <arch/current.h>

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
#define EXIT_TRACE (EXIT_ZOMBIE | EXIT_DEAD)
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
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_IDLE (TASK_UNINTERRUPTIBLE | TASK_NOLOAD)

/* Thread flags (the thread_flags word), tested on the way back to user mode. */
#define _TIF_SYSCALL_TRACE 0x1
#define _TIF_SIGPENDING 0x2
#define _TIF_NEED_RESCHED 0x4
#define _TIF_NOTIFY_SIGNAL 0x8
#define _TIF_SYSCALL_EMU 0x10
#define _TIF_SINGLESTEP 0x100
#define _TIF_SECCOMP 0x400
/* The system-call exit returns the value unchanged, even in the error range. */
#define _TIF_NOERROR 0x1000
#define _TIF_NOTIFY_RESUME 0x2000
/* An out-of-memory victim: the page allocator lets it use its reserves. */
#define _TIF_RESERVES_ACCESS 0x20000
/* The idle loop watches need-reschedule: a waker need not interrupt it. */
#define _TIF_POLLING_NRFLAG 0x80000

/* Task flags (the flags word). */
/* The task runs a virtual CPU: its system time is guest time. */
#define TASKF_VCPU 0x00000001
#define TASKF_IDLE 0x00000002
#define TASKF_EXITING 0x00000004
#define TASKF_POSTCOREDUMP 0x00000008
#define TASKF_IO_WORKER 0x00000010
#define TASKF_WQ_WORKER 0x00000020
#define TASKF_FORKNOEXEC 0x00000040
#define TASKF_SUPERPRIV 0x00000100
#define TASKF_SIGNALED 0x00000400
#define TASKF_NPROC_EXCEEDED 0x00001000
#define TASKF_USER_WORKER 0x00004000
/* The page-reclaim thread. */
#define TASKF_KSWAPD 0x00020000
#define TASKF_KTHREAD 0x00200000
/* Exec randomises the stack, the break and the mapping base. */
#define TASKF_RANDOMIZE 0x00400000
#define TASKF_NO_SETAFFINITY 0x04000000
/* Allocating for reclaim, and the allocation scopes: no file-system or I/O
 * recursion, no pages from the Movable zone (they may be pinned long). */
#define PF_MEMALLOC 0x00000800
#define TASKF_ALLOC_NOFS 0x00040000
#define TASKF_ALLOC_NOIO 0x00080000
#define TASKF_ALLOC_PINNABLE 0x10000000
/* Throttles itself for its own writes (an I/O flusher): reclaim does not throttle it for congestion. */
#define TASKF_LOCAL_THROTTLE 0x00100000
/* Never frozen. */
#define TASKF_NOFREEZE 0x00008000
/* The compaction thread. */
#define TASKF_KCOMPACTD 0x00010000
/* Dumping core: the allocator does not kill for it. */
#define TASKF_DUMPCORE 0x00000200

/* Bits of the atomic flags word. */
#define TASK_ATOMIC_NO_NEW_PRIVS 0

/*
 * Duplication flags of a clone_request. The low 8 bits of the legacy
 * argument word carry the exit signal instead.
 */
#define DUP_NEWTIME 0x00000080ULL
#define DUP_VM 0x00000100ULL
#define DUP_FS 0x00000200ULL
#define DUP_FILES 0x00000400ULL
#define DUP_SIGHAND 0x00000800ULL
#define DUP_PIDFD 0x00001000ULL
#define DUP_PTRACE 0x00002000ULL
#define DUP_VFORK 0x00004000ULL
#define DUP_PARENT 0x00008000ULL
#define DUP_THREAD 0x00010000ULL
#define DUP_NEWNS 0x00020000ULL
#define DUP_SYSVSEM 0x00040000ULL
#define DUP_SETTLS 0x00080000ULL
#define DUP_PARENT_SETTID 0x00100000ULL
#define DUP_CHILD_CLEARTID 0x00200000ULL
#define DUP_DETACHED 0x00400000ULL
#define DUP_UNTRACED 0x00800000ULL
#define DUP_CHILD_SETTID 0x01000000ULL
#define DUP_NEWCGROUP 0x02000000ULL
#define DUP_NEWUTS 0x04000000ULL
#define DUP_NEWIPC 0x08000000ULL
#define DUP_NEWUSER 0x10000000ULL
#define DUP_NEWPID 0x20000000ULL
#define DUP_NEWNET 0x40000000ULL
#define DUP_IO 0x80000000ULL
#define DUP_CLEAR_SIGHAND 0x100000000ULL
#define DUP_INTO_CGROUP 0x200000000ULL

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
#define SIGKILL_PENDING_BIT 0x100UL

/* Pid types: the lists a pid record keeps and the links a task has. */
enum pid_type {
	PIDTYPE_PID = 0,
	PIDTYPE_TGID = 1,
	PIDTYPE_PGID = 2,
	PIDTYPE_SID = 3,
	PIDTYPE_MAX = 4,
};

struct gendisk;
struct cred;
struct bpf_local_storage;
struct mm_struct;
struct signal_struct;
struct sighand_struct;
struct pid;
struct blk_plug;
struct bio_queue;
struct sched_class;
struct task_group;
struct completion;
struct fs_struct;
struct files_struct;
struct nsproxy;
struct io_context;
struct css_set;
struct seccomp_filter_node;
struct sem_undo_list;
struct siginfo_core;
struct pipe_inode_info;
struct nameidata;
struct page;
struct rt_mutex_waiter;

/* User and system time as last reported, so that reports never go backwards. */
struct cputime_reported {
	u64 user_ns;
	u64 system_ns;
};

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

/* System V semaphore undo state shared by the threads that asked for it. */
struct sysv_sem {
	struct sem_undo_list *undo_list;
};
/* System V shared-memory segments the task created. */
struct sysv_shm {
	struct list_head shm_clist;
};

/* Seccomp: mode, the number of filters and the newest filter. */
struct seccomp_task_state {
	int mode;
	atomic_t filter_count;
	struct seccomp_filter_node *filter;
};

/* Futex exit states. */
#define FUTEX_STATE_OK 0
#define FUTEX_STATE_EXITING 1
#define FUTEX_STATE_DEAD 2

struct capture_control;

struct reclaim_progress;

struct task_struct {
	/* First word: softirq and hard-interrupt counts (no preemption-disable count). */
	int preempt_count;
	unsigned long thread_flags;
	unsigned int state;
	/* Lowest address of the 8 KiB kernel stack. */
	void *stack;
	refcount_t refs;
	unsigned int flags;
	unsigned int trace_flags;
	struct cpumask *cpu_mask_ptr;
	struct cpumask cpu_mask;
	/* Link in the list of thread-group leaders headed by init_task. */
	struct list_head leader_link;
	/* Address space (null for kernel threads) and the one loaded. */
	struct mm_struct *mm;
	struct mm_struct *loaded_mm;
	unsigned int exit_state;
	int exit_code;
	int exit_signal;
	int parent_death_signal;
	/*
	 * Per-task processor state; its offset is fixed for the entry code. It
	 * holds 64-bit registers, which the target aligns on 8 bytes and the
	 * host on 4: the pad puts it at the same offset in both builds.
	 */
	u32 thread_pad;
	struct thread_struct thread;
	unsigned int job_control;
	unsigned int personality;
	unsigned long atomic_flags;
	struct restart_block restart_block;
	pid_t pid;
	pid_t thread_group_id;
	u32 stack_canary;
	/* Creator (or reaper), and current parent (the tracer while traced). */
	struct task_struct *origin_parent;
	struct task_struct *parent;
	struct list_head children;
	struct list_head sibling_link;
	struct task_struct *group_leader;
	struct list_head tracees;
	struct list_head tracee_link;
	struct pid *own_pid;
	struct hlist_node pid_hash_links[PIDTYPE_MAX];
	struct list_head group_threads_link;
	struct list_head signal_threads_link;
	struct completion *vfork_completion;
	int __user *tid_set_address;
	int __user *tid_clear_address;
	/* A kernel thread's record, or another worker kind's own record. */
	void *worker_private;
	unsigned long min_faults;
	unsigned long maj_faults;
	u32 voluntary_switches;
	u32 involuntary_switches;
	u64 start_mono_ns;
	u64 start_boot_ns;
	struct cpu_timer_base cpu_timers[CPUCLOCK_MAX];
	/* The tracer's credentials at attach time, or null when untraced. */
	const struct cred *tracer_cred;
	/* What other tasks see when they act on this one, and what it acts with. */
	const struct cred *objective_cred;
	const struct cred *subjective_cred;
	char command_name[16];
	struct sysv_sem sysvsem;
	struct sysv_shm sysvshm;
	struct fs_struct *fs;
	struct files_struct *files;
	struct nsproxy *nsproxy;
	struct signal_struct *signal;
	struct sighand_struct *sighand;
	kernel_sigset_t blocked;
	kernel_sigset_t blocked_before_wait;
	kernel_sigset_t saved_blocked;
	struct pending_set pending;
	unsigned long altstack_sp;
	size_t altstack_size;
	unsigned int altstack_flags;
	struct callback_head *work_list;
	struct seccomp_task_state seccomp;
	u64 parent_exec_gen;
	u64 self_exec_gen;
	/* Futexes: the robust list, owned priority-inheritance records, exit state. */
	u32 __user *robust_head;
	struct list_head pi_records;
	void *pi_record_spare;
	unsigned int futex_exit_state;
	struct mutex futex_exit_mutex;
	struct io_context *io_context;
	/* What this task's reclaim freed besides folios, while it reclaims. */
	struct reclaim_progress *reclaim_progress;
	/* Memory cgroups: the charge override, pages charged over memory.high, the pending cgroup OOM. */
	struct mem_cgroup *active_memcg;
	unsigned int memcg_pages_over_high;
	struct mem_cgroup *memcg_in_oom;
	gfp_t memcg_oom_gfp_mask;
	int memcg_oom_order;
	unsigned int in_user_fault : 1;
	/* The delay owed on return to user mode counts as a memory stall too. */
	unsigned int use_memdelay : 1;
	/* The disk whose block-cgroup delay the task serves on its way back to user mode (a device reference). */
	struct gendisk *throttle_disk;
	/* Ptrace stop data: the event message and the siginfo of the current stop. */
	unsigned long ptrace_message;
	struct siginfo_core *last_siginfo;
	/* Dirty pages since the last throttle, the next throttle point, when it paused. */
	int nr_dirtied;
	int nr_dirtied_pause;
	unsigned long dirty_paused_when;
	u64 timer_slack;
	u64 default_timer_slack;
	struct callback_head rcu_head;
	refcount_t rcu_refs;
	refcount_t stack_refs;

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
	unsigned int load_contrib : 1;
	unsigned int reset_on_fork : 1;
	unsigned int iowait : 1;
	/* Kept out of control-group migration (kthreadd while it forks). */
	unsigned int no_cgroup_migration : 1;
	/* Counted frozen by its cgroup's freezer. */
	unsigned int frozen : 1;
	struct blk_plug *block_plug;
	/* While the task is inside the bio submission loop: its two bio lists {current, previous}. */
	struct bio_queue *submit_lists;
	struct deferred_wake_node wake_node;
	/* CPU time charged by the tick, in ns. */
	u64 utime;
	u64 stime;

	/* Control groups: the css set and the link in its task lists. */
	struct css_set *cgroups;
	struct list_head cg_list;

	/* Transient per-task pointers: each starts empty in a child. */
	struct pipe_inode_info *splice_pipe;
	/* The innermost path walk the task runs (a walk inside a walk chains to it). */
	struct nameidata *nameidata;
	struct page *frag_page;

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
	 * Signal delivery: whether the set a mask-setting wait saved in
	 * saved_blocked is put back on the way out.
	 */
	bool restore_blocked;
	/* Set while the task runs an eventfd's locked wake-up: catches recursion. */
	bool in_eventfd_signal;

	/*
	 * Priority inheritance: the most urgent task blocked on a lock this one
	 * holds, the top waiters of the locks it owns, and the waiter record of
	 * the lock it is blocked on (kernel/locking/rtmutex.cpp).
	 */
	struct task_struct *boost_task;
	struct rb_root_cached boost_waiters;
	struct rt_mutex_waiter *blocked_lock;

	/* CPU time accounting: guest time and the scaled times last reported. */
	u64 gtime;
	struct cputime_reported cputime_reported;

	/* Direct compaction: where the page allocator hands a freed block it captured. */
	struct capture_control *capture_control;

	/* Out-of-memory victims: the reaper's delay and the link in its queue. */
	struct timer_list oom_reaper_timer;
	struct task_struct *oom_reaper_list;

	/* BPF local storage of this task (null until a task storage map gives it a value). */
	struct bpf_local_storage *task_bpf_storage;
	/* What the BPF programs running for this task now see of their run (null outside a run). */
	void *bpf_ctx;
};

extern struct task_struct init_task;
extern unsigned long init_stack[];

#define current get_current()

static inline void set_current_state_value(unsigned int state) { WRITE_ONCE(current->state, state); }
#define __set_current_state(state) set_current_state_value(state)
#define set_current_state(state) set_current_state_value(state)

static inline bool test_tsk_thread_flag(const struct task_struct *t, unsigned long flag)
{
	return READ_ONCE(t->thread_flags) & flag;
}
static inline void set_tsk_thread_flag(struct task_struct *t, unsigned long flag)
{
	__atomic_fetch_or(&t->thread_flags, flag, __ATOMIC_RELAXED);
}
static inline void clear_tsk_thread_flag(struct task_struct *t, unsigned long flag)
{
	__atomic_fetch_and(&t->thread_flags, ~flag, __ATOMIC_RELAXED);
}
static inline bool test_tsk_need_resched(const struct task_struct *t)
{
	return READ_ONCE(t->thread_flags) & _TIF_NEED_RESCHED;
}
static inline bool need_resched(void) { return test_tsk_need_resched(current); }
static inline void set_tsk_need_resched(struct task_struct *t) { set_tsk_thread_flag(t, _TIF_NEED_RESCHED); }
static inline void clear_tsk_need_resched(struct task_struct *t) { clear_tsk_thread_flag(t, _TIF_NEED_RESCHED); }
static inline bool signal_pending(const struct task_struct *t)
{
	return READ_ONCE(t->thread_flags) & (_TIF_SIGPENDING | _TIF_NOTIFY_SIGNAL);
}
/* Marks the current system call's value as a success whatever it is. */
static inline void force_successful_syscall_return(void)
{
	set_tsk_thread_flag(current, _TIF_NOERROR);
}
static inline bool sigkill_pending(const struct task_struct *t)
{
	return READ_ONCE(t->pending.signal.sig[0]) & SIGKILL_PENDING_BIT;
}
/* A fatal signal is pending: the signal-pending flag with signal 9 in the private set. */
static inline bool fatal_signal_pending(const struct task_struct *t)
{
	return signal_pending(t) && sigkill_pending(t);
}
static inline bool is_idle_task(const struct task_struct *t) { return t->flags & TASKF_IDLE; }

/* Thread-group relations. */
static inline bool thread_group_leader(const struct task_struct *p) { return p->exit_signal >= 0; }
static inline bool same_thread_group(const struct task_struct *a, const struct task_struct *b)
{
	return a->signal == b->signal;
}
static inline pid_t task_pid_nr(const struct task_struct *t) { return t->pid; }
static inline pid_t task_tgid_nr(const struct task_struct *t) { return t->thread_group_id; }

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

/* Task creation hooks (kernel/sched/core.cpp); the request is in <zelvo/sched/task.h>. */
struct clone_request;
int sched_fork_init(u64 clone_flags, struct task_struct *p);
void sched_fork_group(struct task_struct *p, struct clone_request *args);
void sched_fork_post(struct task_struct *p, struct clone_request *args);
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
void play_idle_precise(u64 duration_ns, u64 latency_ns);

/* Diagnostics (kernel/sched/debug.cpp). */
void sched_show_task(struct task_struct *p);
void sched_show_state_filtered(unsigned int filter);
void schedule_atomic_bug_report(struct task_struct *prev);
char task_state_letter(const struct task_struct *p);

/* Per-tick charging of CPU time (kernel/sched/cputime.cpp). */
void account_process_tick(struct task_struct *p, bool user_tick);
/* The global load-average sample, from the jiffies update (kernel/sched/loadavg.cpp). */
void load_average_sample(void);
/* The three averages plus offset, shifted left by shift. */
void load_average_read(unsigned long out[3], unsigned long offset, int shift);
