/*
 * Signals: numbers, sets, the 32-byte kernel siginfo and the sending and
 * group operations (kernel/signal.cpp). Numbers are spelt as the host's C
 * library spells them, so that tests can see both.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/signal_types.h>
#include <zelvo/sched.h>

#define SIGHUP 1
#define SIGINT 2
#define SIGQUIT 3
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGUSR1 10
#define SIGSEGV 11
#define SIGUSR2 12
#define SIGPIPE 13
#define SIGALRM 14
#define SIGTERM 15
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19
#define SIGTSTP 20
#define SIGTTIN 21
#define SIGTTOU 22
#define SIGURG 23
#define SIGXCPU 24
#define SIGXFSZ 25
#define SIGVTALRM 26
#define SIGPROF 27
#define SIGWINCH 28
#define SIGPOLL 29
#define SIGSYS 31
/* The first real-time signal. */
#define SIGRTMIN_KERNEL 32

/* Classes over signals 1..31 (bit n-1 for signal n). */
#define SIG_STOP_MASK 0x003c0000UL
#define SIG_DEFAULT_IGNORE_MASK 0x08430000UL
#define SIG_KERNEL_ONLY_MASK 0x00040100UL

/* Codes; the host's C library has them as constants of its own, of the same values. */
#ifndef SI_USER
#define SI_USER 0
#define SI_KERNEL 0x80
#endif
#ifndef CLD_EXITED
#define CLD_EXITED 1
#define CLD_KILLED 2
#define CLD_DUMPED 3
#endif

/* The kernel's siginfo: the first 32 bytes of the user's 128. */
struct kernel_siginfo {
	int si_signo;
	int si_errno;
	int si_code;
	union {
		u32 words[5];
		struct {
			pid_t pid;
			uid_t uid;
		} kill;
		struct {
			pid_t pid;
			uid_t uid;
			int status;
			s32 utime;
			s32 stime;
		} child;
	};
};
static_assert(sizeof(struct kernel_siginfo) == 32);
static_assert(offsetof(struct kernel_siginfo, child.status) == 20);

/* The special siginfo arguments: from the current task in user space, from the kernel. */
#define SEND_SIG_NOINFO ((struct kernel_siginfo *)0)
#define SEND_SIG_PRIV ((struct kernel_siginfo *)1)

/* A queued signal with its siginfo. */
struct sigqueue {
	struct list_head list;
	int flags;
	struct kernel_siginfo info;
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
/* Records a signal on a task (its siglock held): 0 or -EAGAIN. */
int signal_send_core(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type, bool force);
int task_send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type);
int group_send_signal(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type);
int pid_send_signal(int sig, struct kernel_siginfo *info, struct pid *pid);
int pgrp_send_signal(int sig, struct kernel_siginfo *info, struct pid *pgrp);
int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pgrp(struct pid *pid, int sig, int priv);
/* Wakes the task to look at its signals; fatal wakes killable sleeps too. */
void signal_wake_up(struct task_struct *t, bool fatal);
/* Empties both pending queues of a task. */
void flush_signals(struct task_struct *t);
void flush_sigqueue(struct pending_set *queue);

/* Group operations (kernel/signal.cpp). */
void task_exit_signals(struct task_struct *tsk);
/* A new thread joins a group stop under way. */
void jobctl_join_group_stop(struct task_struct *task);
/* The current task's signal-pending flag, recomputed. */
void recalc_sigpending(void);
int group_kill_other_threads(struct task_struct *p);
void signal_ignore_all(void);
/* The "sigqueue" cache. */
void sigqueue_cache_init(void);
