/*
 * What the threads of a group share (signal_struct) and the shared table of
 * signal actions (sighand_struct); the resource limits of a group.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>
#include <zelvo/wait.h>
#include <zelvo/hrtimer.h>
#include <zelvo/rwsem.h>
#include <zelvo/mutex.h>
#include <zelvo/spinlock.h>
#include <zelvo/signal_types.h>
#include <zelvo/signal.h>

#define RLIMIT_CPU 0
#define RLIMIT_FSIZE 1
#define RLIMIT_DATA 2
#define RLIMIT_STACK 3
#define RLIMIT_CORE 4
#define RLIMIT_RSS 5
#define RLIMIT_NPROC 6
#define RLIMIT_NOFILE 7
#define RLIMIT_MEMLOCK 8
#define RLIMIT_AS 9
#define RLIMIT_LOCKS 10
#define RLIMIT_SIGPENDING 11
#define RLIMIT_MSGQUEUE 12
#define RLIMIT_NICE 13
#define RLIMIT_RTPRIO 14
#define RLIMIT_RTTIME 15
#define RLIM_NLIMITS 16
#define RLIM_INFINITY (~0UL)

struct rlimit {
	unsigned long rlim_cur;
	unsigned long rlim_max;
};

/* Alternate-stack flags: disarmed while a handler runs on it. */
#define SS_AUTODISARM 0x80000000U

/* Fault codes. */
#ifndef SEGV_MAPERR
#define SEGV_MAPERR 1
#define SEGV_ACCERR 2
#define BUS_ADRERR 2
#define TRAP_BRKPT 1
#define TRAP_TRACE 2
#define TRAP_HWBKPT 4
#define TRAP_UNK 5
#define ILL_ILLOPC 1
#define ILL_PRVOPC 5
#define FPE_FLTUNK 14
#endif

/* What delivery hands the frame builder: the action, the information, the number. */
struct delivered_signal {
	struct k_sigaction ka;
	struct siginfo_core info;
	int sig;
};

/* Group flags (signal_struct.flags). */
#define SIGNALF_STOP_STOPPED 0x00000001
#define SIGNALF_STOP_CONTINUED 0x00000002
#define SIGNALF_GROUP_EXIT 0x00000004
#define SIGNALF_CLD_STOPPED 0x00000010
#define SIGNALF_CLD_CONTINUED 0x00000020
#define SIGNALF_UNKILLABLE 0x00000040

/* A core dump in progress: the threads still to arrive and those that have. */
struct core_thread {
	struct task_struct *task;
	struct core_thread *next;
};
struct core_dump_state {
	atomic_t nr_threads;
	struct core_thread dumper;
	struct completion *startup;
};

/*
 * A fork between its registration and the linking of the child: signals
 * sent to the caller's whole process group or session meanwhile are
 * collected here and given to the child.
 */
struct fork_in_progress {
	struct hlist_node node;
	kernel_sigset_t signal;
};

struct tty_struct;

struct signal_struct {
	refcount_t group_refs;
	/* Threads not yet through the group-death step of exit. */
	atomic_t live_threads;
	int thread_count;
	/* Threads not yet through the group-exit bookkeeping of exit. */
	int unexited_threads;
	struct list_head threads;
	struct wait_queue_head wait_chldexit;
	/* The thread to try first for group signals. */
	struct task_struct *next_target;
	struct pending_set shared_pending;
	struct hlist_head forks_in_progress;
	unsigned int flags;
	int group_exit_code;
	int group_stop_count;
	int exec_notify_count;
	struct task_struct *exec_waiter;
	struct core_dump_state *core_dump_state;
	struct list_head posix_timers;
	/* The real-time interval timer and its period. */
	struct hrtimer itimer_real;
	ktime_t itimer_real_incr;
	/*
	 * CPU-time timers of the process, the group counter they need (in
	 * nanoseconds; 64-bit atomics, which the processor lacks, go through
	 * the kernel's own helpers), the CPU interval timers.
	 */
	struct posix_cputimers cpu_timers;
	atomic64_t group_utime;
	atomic64_t group_stime;
	atomic64_t group_runtime;
	struct cpu_itimer cpu_itimers[2];
	/* Thread-group, process-group and session pid records (by pid type minus 1). */
	struct pid *group_pids[PIDTYPE_MAX - 1];
	struct tty_struct *tty;
	/* The foreground group when a hangup took the terminal: the leader's exit signals it. */
	struct pid *tty_old_pgrp;
	unsigned int is_subreaper : 1;
	unsigned int has_subreaper_above : 1;
	/* The group leads its session (setsid). */
	unsigned int session_leader : 1;
	/* Accumulated over dead threads, and over reaped children (the c forms). */
	u64 utime, stime, gtime;
	u64 cutime, cstime, cgtime;
	unsigned long nvcsw, nivcsw, cnvcsw, cnivcsw;
	unsigned long min_flt, maj_flt, cmin_flt, cmaj_flt;
	unsigned long inblock, oublock, cinblock, coublock;
	u64 sum_sched_runtime;
	unsigned long max_rss, cmax_rss;
	struct rlimit limits[RLIM_NLIMITS];
	short oom_score_adj;
	short oom_score_adj_min;
	/* The space of a victim of the out-of-memory killer, with a structure reference. */
	struct mm_struct *oom_victim_mm;
	/* Set while the group frees memory for others (swap-off): the killer prefers it. */
	u8 oom_origin;
	struct mutex cred_guard_mutex;
	struct rw_semaphore exec_update_lock;

	/* CPU time accounting: the group's scaled times last reported. */
	struct cputime_reported cputime_reported;

	/* POSIX timers: the next timer id to try (ids wrap at 2^31). */
	int next_posix_timer_id;
};

struct sighand_struct {
	refcount_t refs;
	spinlock_t siglock;
	struct wait_queue_head signalfd_wqh;
	struct k_sigaction actions[SIGNAL_COUNT];
};

/* The boot task's group and handler table. */
extern struct signal_struct init_signals;
extern struct sighand_struct init_sighand;

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->limits[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

static inline struct pid *task_group_pid(const struct task_struct *t, enum pid_type type)
{
	return type == PIDTYPE_PID ? t->own_pid : t->signal->group_pids[type - 1];
}
static inline struct pid *task_tgid(const struct task_struct *t) { return task_group_pid(t, PIDTYPE_TGID); }
static inline struct pid *task_pgrp(const struct task_struct *t) { return task_group_pid(t, PIDTYPE_PGID); }
static inline struct pid *task_session(const struct task_struct *t) { return task_group_pid(t, PIDTYPE_SID); }

/* The threads of a group, through the signal record's list. */
#define for_each_thread(p, t) list_for_each_entry(t, &(p)->signal->threads, signal_threads_link)
static inline int get_nr_threads(const struct task_struct *t) { return t->signal->thread_count; }
static inline bool thread_group_empty(const struct task_struct *p) { return list_empty(&p->group_threads_link); }
static inline bool signal_group_exit(const struct signal_struct *sig)
{
	return (sig->flags & SIGNALF_GROUP_EXIT) || sig->exec_waiter;
}

static inline u64 sigmask64(int sig) { return 1ULL << (sig - 1); }

/* Delivery (kernel/signal.cpp). */
/* The next signal to act on: default actions are taken here; true when a handler must run. */
bool signal_get_next_to_deliver(struct delivered_signal *ksig);
/* After a frame was built: failure forces SIGSEGV; success blocks the handler's mask. */
void signal_setup_finish(int failed, struct delivered_signal *ksig, int stepping);
int dequeue_signal(struct task_struct *tsk, const kernel_sigset_t *mask, struct siginfo_core *info,
		   enum pid_type *type);
/* Forced signals on the current task: unblocked, a default action if ignored. */
int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_fault_errno(int sig, int code, unsigned long addr, int errno_value);
void force_sig(int sig);
/* The fatal forms: the handler goes back to default (exit: for good). */
void force_fatal_signal(int sig);
void force_exit_signal(int sig);
int force_sig_mceerr(int code, unsigned long addr, short lsb);
int force_sig_ptrace_errno_trap(int errno_value, unsigned long addr);
int force_sig_seccomp(int syscall, int reason, bool force_coredump);
/* A blocked-set change: adds (0), removes (1) or replaces (2). */
#define SIG_BLOCK_HOW 0
#define SIG_UNBLOCK_HOW 1
#define SIG_SETMASK_HOW 2
int sigprocmask(int how, kernel_sigset_t *set, kernel_sigset_t *oldset);
/* Installs the blocked set without SIGKILL and SIGSTOP, and as given. */
void signal_set_blocked_current(u64 set);
void signal_set_blocked_current_raw(u64 set);
/* A temporary mask for a wait, restored on the way out: 0, -EINVAL, -EFAULT. */
int signal_set_user_sigmask(const void __user *uset, size_t size);
int signal_do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact);
/* The task's blocked set, and the one a mask-setting wait saved, as the frames' 64-bit word. */
u64 signal_blocked_word(const struct task_struct *t);
u64 signal_saved_blocked_word(const struct task_struct *t);
/* Whether a signal would end the task without a handler of its own. */
bool signal_unhandled(struct task_struct *t, int sig);
/* Installs an alternate-stack setting read from a user context: 0 or an error. */
int sigaltstack_restore(const void __user *uss);
int sigaltstack_save(void __user *uss, unsigned long sp);
/* The restart function of a signal return: a restarted call returns -EINTR. */
long no_restart_syscall(struct restart_block *restart);
/* Unhandled fault signals are logged (default on). */
extern int show_unhandled_signals;
/* Sleeps until a signal of the set comes or the timeout ends: the signal, -EAGAIN, -EINTR. */
int signal_timed_wait(const kernel_sigset_t *which, struct siginfo_core *info, const struct timespec64 *ts);
