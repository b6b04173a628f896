/*
 * Signals: numbers, sets, the 32-byte kernel siginfo and the sending and
 * group operations (kernel/signal.cpp). Numbers are spelt as the host's C
 * library spells them, so that tests can see both.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/signal_types.h>
#include <zelvo/sched.h>
#include <uapi/signal.h>

/* The first real-time signal. */
#define SIGRTMIN_KERNEL 32

/* Classes over signals 1..31 (bit n-1 for signal n). */
#define SIG_STOP_MASK 0x003c0000UL
#define SIG_DEFAULT_IGNORE_MASK 0x08430000UL
#define SIG_COREDUMP_MASK 0x418004fcUL
#define SIG_KERNEL_ONLY_MASK 0x00040100UL
#define SIG_SYNCHRONOUS_MASK 0x400004d8UL
#define SIG_SPECIFIC_CODES_MASK 0x500104d8UL
#define SIG_FATAL_EXCLUDED_MASK 0x087f0000UL

/* Codes; the host's C library has them as constants of its own, of the same values. */
#ifndef SI_USER
#define SI_USER 0
#define SI_KERNEL 0x80
#define SI_QUEUE -1
#define SI_TIMER -2
#define SI_MESGQ -3
#define SI_ASYNCIO -4
#endif
#define SICODE_KERNEL 0x80
#define SICODE_POLL -5
#define SICODE_TKILL -6
#ifndef CLD_EXITED
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#define CLD_TRAPPED 4
#define CLD_STOPPED 5
#define CLD_CONTINUED 6
#endif

/* Layouts of the siginfo union, by signal and code. */
enum siginfo_layout {
	SIL_KILL = 0,
	SIL_TIMER = 1,
	SIL_POLL = 2,
	SIL_FAULT = 3,
	SIL_FAULT_MCEERR = 5,
	SIL_FAULT_BNDERR = 6,
	SIL_FAULT_PKUERR = 7,
	SIL_FAULT_PERF_EVENT = 8,
	SIL_CHLD = 9,
	SIL_RT = 10,
	SIL_SYS = 11,
};

/* The kernel's siginfo: the first 32 bytes of the user's 128. */
struct siginfo_core {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		u32 words[5];
		struct {
			pid_t pid;
			uid_t uid;
			s32 value;
		} kill;
		struct {
			s32 tid;
			s32 overrun;
			s32 value;
			s32 priv;
		} timer;
		struct {
			pid_t pid;
			uid_t uid;
			int status;
			s32 utime;
			s32 stime;
		} child;
		struct {
			u32 addr;
			/* A memory error's least significant address bit, in the high half as the user reads it. */
			u32 lsb_word;
		} fault;
		struct {
			s32 band;
			s32 fd;
		} poll;
		struct {
			u32 call_addr;
			s32 syscall;
			u32 arch;
		} sys;
	};
};
static_assert(sizeof(struct siginfo_core) == 32);
static_assert(offsetof(struct siginfo_core, kill.pid) == 12);
static_assert(offsetof(struct siginfo_core, kill.value) == 20);
static_assert(offsetof(struct siginfo_core, timer.priv) == 24);
static_assert(offsetof(struct siginfo_core, child.status) == 20);
static_assert(offsetof(struct siginfo_core, child.stime) == 28);
static_assert(offsetof(struct siginfo_core, sys.arch) == 20);
/* The user's record: these 32 bytes, then zeros. */
#define USER_SIGINFO_SIZE 128

/* The special siginfo arguments: from the current task in user space, from the kernel. */
#define SEND_SIG_NOINFO ((struct siginfo_core *)0)
#define SEND_SIG_PRIV ((struct siginfo_core *)1)
static inline bool siginfo_is_special(const struct siginfo_core *info)
{
	return info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV;
}

/* A queued signal with its siginfo; preallocated entries belong to a POSIX timer. */
#define SIGQUEUE_PREALLOC 1
struct sigqueue {
	struct list_head list;
	int flags;
	struct siginfo_core info;
	struct ucounts *ucounts;
};

static inline bool valid_signal(unsigned long sig) { return sig <= SIGNAL_COUNT; }
static inline unsigned long sig_word_bit(int sig) { return 1UL << ((sig - 1) % SIGSET_WORD_BITS); }
static inline void sigset_add(kernel_sigset_t *set, int sig)
{
	set->sig[(sig - 1) / SIGSET_WORD_BITS] |= sig_word_bit(sig);
}
static inline void sigset_del(kernel_sigset_t *set, int sig)
{
	set->sig[(sig - 1) / SIGSET_WORD_BITS] &= ~sig_word_bit(sig);
}
static inline bool sigset_has(const kernel_sigset_t *set, int sig)
{
	return set->sig[(sig - 1) / SIGSET_WORD_BITS] & sig_word_bit(sig);
}
static inline void sigset_clear(kernel_sigset_t *set) { set->sig[0] = set->sig[1] = 0; }
static inline void sigset_fill(kernel_sigset_t *set) { set->sig[0] = set->sig[1] = ~0UL; }
static inline bool sigset_is_empty(const kernel_sigset_t *set) { return !(set->sig[0] | set->sig[1]); }
/* Signals of set not in the mask: any? */
static inline bool sigset_any_unmasked(const kernel_sigset_t *set, const kernel_sigset_t *mask)
{
	return (set->sig[0] & ~mask->sig[0]) | (set->sig[1] & ~mask->sig[1]);
}
static inline void sigset_del_mask(kernel_sigset_t *set, unsigned long low_mask) { set->sig[0] &= ~low_mask; }
static inline void pending_set_init(struct pending_set *p)
{
	INIT_LIST_HEAD(&p->list);
	sigset_clear(&p->signal);
}

/* Job-control bits of a task (job_control): the stop signal in the low 16 bits. */
#define JC_STOP_SIGMASK 0xffff
#define JC_STOP_DEQUEUED 0x10000
#define JC_STOP_PENDING 0x20000
#define JC_STOP_CONSUME 0x40000
#define JC_TRAP_STOP 0x80000
#define JC_TRAP_NOTIFY 0x100000
#define JC_TRAPPING 0x200000
#define JC_LISTENING 0x400000
#define JC_TRAP_FREEZE 0x800000
#define JC_PTRACE_FROZEN 0x1000000
#define JC_STOPPED 0x4000000
#define JC_TRACED 0x8000000
#define JC_PENDING_MASK (JC_STOP_PENDING | JC_TRAP_STOP | JC_TRAP_NOTIFY)

static_assert(sizeof(struct k_sigaction) == 20, "the user's rt_sigaction layout");

/* Sending (kernel/signal.cpp). */
int siginfo_layout_of(int sig, int code);
/* Records a signal on a task (its siglock held): 0 or -EAGAIN. */
int signal_send_core(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type, bool force);
/* Translates the sender for the target, then the core (siglock held). */
int signal_send_locked(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type);
int task_send_signal(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type);
int group_send_signal(int sig, struct siginfo_core *info, struct task_struct *p, enum pid_type type);
int pid_send_signal(int sig, struct siginfo_core *info, struct pid *pid);
int pgrp_send_signal(int sig, struct siginfo_core *info, struct pid *pgrp);
int send_sig_info(int sig, struct siginfo_core *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int send_sig_mceerr(int code, unsigned long addr, short lsb, struct task_struct *t);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pid, int sig, int priv);
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, struct pid *pid, const struct cred *cred);
/* Handler modes of a forced signal. */
#define SIGFORCE_CURRENT 0
#define SIGFORCE_DEFAULT 1
#define SIGFORCE_EXIT 2
int signal_force_on_task(struct siginfo_core *info, struct task_struct *t, int mode);
/* POSIX timer entries. */
struct sigqueue *sigqueue_alloc_prealloc(void);
void sigqueue_release(struct sigqueue *q);
int sigqueue_send_preallocated(struct sigqueue *q, struct pid *pid, enum pid_type type);
/* Wakes the task to look at its signals; fatal wakes killable sleeps, stops and traced stops too. */
void signal_wake_task(struct task_struct *t, bool fatal);
/* Empties both pending queues of a task. */
void flush_signals(struct task_struct *t);
void flush_sigqueue(struct pending_set *queue);
/* pidfd_send_signal past its descriptor: the pid must be visible, a given siginfo must match. */
int pidfd_signal_send(struct pid *pid, int sig, const void __user *uinfo);
/* The 128-byte user record from and to the 32-byte core: 0, -EFAULT or -E2BIG. */
int siginfo_copy_to_user(void __user *to, const struct siginfo_core *info);
int siginfo_copy_from_user(struct siginfo_core *to, const void __user *from);
/* An 8-byte user signal set (two big-endian words, signals 1-32 first): 0 or -EFAULT. */
int get_user_sigset(u64 *set, const void __user *uset);

/* Job control (kernel/signal.cpp). */
void task_exit_signals(struct task_struct *tsk);
/* A new thread joins a group stop under way. */
void jobctl_join_group_stop(struct task_struct *task);
bool jobctl_set_pending(struct task_struct *task, unsigned int mask);
void jobctl_clear_pending(struct task_struct *task, unsigned int mask);
bool jobctl_participate_group_stop(struct task_struct *task);
/* Tells the parent (or the tracer) of a stop, a trap or a continue. */
void signal_notify_parent_stop(struct task_struct *tsk, bool for_tracer, int why);
/* The current task's signal-pending flag, recomputed. */
void recalc_sigpending(void);
void signal_pending_recalc(struct task_struct *t);
int group_kill_other_threads(struct task_struct *p);
void signal_ignore_all(void);
void signal_flush_handlers(struct task_struct *t, bool force_default);
void signal_flush_itimer_entries(void);
int kernel_sigaction(int sig, unsigned long handler);
/* The "sigqueue" cache. */
void sigqueue_cache_init(void);
/* Set by "print-fatal-signals=" and the sysctl of that name. */
extern int print_fatal_signals;
