/*
 * What the threads of a group share. So far only the resource limits; the
 * task records and signal code grow the record in place.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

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

/* Signal numbers the exception road raises or tests (the host's C library has the same). */
#ifndef SIGILL
#define SIGILL 4
#define SIGTRAP 5
#define SIGABRT 6
#define SIGBUS 7
#define SIGFPE 8
#define SIGKILL 9
#define SIGSEGV 11
#define SIGSTOP 19
#endif
#define NSIG_KERNEL 64

/* Action flags. */
#ifndef SA_SIGINFO
#define SA_SIGINFO 0x00000004
#define SA_ONSTACK 0x08000000
#define SA_RESTART 0x10000000
#define SA_NODEFER 0x40000000
#define SA_RESETHAND 0x80000000
#endif
#define SIG_DFL_HANDLER 0UL
#define SIG_IGN_HANDLER 1UL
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
#define SI_KERNEL 0x80
#endif

struct k_sigaction {
	unsigned long handler;
	unsigned long flags;
	unsigned long restorer;
	u64 mask;
};

/* The 128-byte record a handler receives: the fields a fault fills, the rest zero. */
struct user_siginfo {
	s32 sig_no;
	s32 sig_errno;
	s32 sig_code;
	u32 sig_addr; /* fault address, or the sender's pid */
	u32 rest[28];
};
static_assert(sizeof(struct user_siginfo) == 128, "the user's siginfo record");

/* What delivery hands the frame builder: the action, the information, the number. */
struct ksignal {
	struct k_sigaction ka;
	struct user_siginfo info;
	int sig;
};

struct signal_struct {
	struct rlimit limits[RLIM_NLIMITS];
	/* The group's handlers, by signal number - 1. */
	struct k_sigaction action[NSIG_KERNEL];
	/* Memory: the address space the out-of-memory killer chose this group for. */
	struct mm_struct *victim_mm;
};

/* The boot task's group. */
extern struct signal_struct init_signals;

static inline unsigned long task_rlimit(const struct task_struct *task, unsigned int limit)
{
	return READ_ONCE(task->signal->limits[limit].rlim_cur);
}
static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

/* Whether a kill is pending for the task. */
static inline bool fatal_signal_pending(const struct task_struct *p)
{
	return signal_pending(p) && sigkill_pending(p);
}

static inline u64 sigmask64(int sig) { return 1ULL << (sig - 1); }

/* Delivery (kernel/signal.cpp). */
/* The next unblocked pending signal that has a handler; default actions are taken here. */
bool signal_get_next_to_deliver(struct ksignal *ksig);
/* After a frame was built: failure forces SIGSEGV; success blocks the handler's mask. */
void signal_setup_finish(int failed, struct ksignal *ksig, int stepping);
/* Forces a fault signal on the current task: unblocked, a default action if ignored. */
int force_sig_fault(int sig, int code, unsigned long addr);
int force_sig_fault_errno(int sig, int code, unsigned long addr, int errno_value);
void force_sig(int sig);
/* Kills the whole group (the context calls' last resort). */
void force_fatal_signal(int sig);
/* Installs the blocked set without SIGKILL and SIGSTOP. */
void signal_set_blocked_current(u64 set);
/* Whether the task has no handler of its own for the signal. */
bool signal_unhandled(struct task_struct *t, int sig);
/* Writes the 128-byte information record: 0 or non-zero on a fault. */
int siginfo_copy_to_user(void __user *to, const struct user_siginfo *info);
/* Installs an alternate-stack setting read from a user context: 0 or an error. */
int altstack_restore(const void __user *uss);
/* The restart function of a signal return: a restarted call returns -EINTR. */
long restart_block_none(struct restart_block *restart);
/* Ends the current task after an oops. */
__noreturn void task_make_dead_after_oops(int sig);
/* Unhandled fault signals are logged (default on). */
extern int show_unhandled_signals;
