/*
 * Tracing (kernel/ptrace.cpp): the ptrace word of a tracee, attaching,
 * linking and unlinking, traced stops and event reports, the access check
 * and the generic requests.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

struct list_head;
struct siginfo_core;
struct pt_regs;

#define TRACEF_TRACED 0x1
/* The tracer asked for system-call stops marked with 0x80 in their code. */
#define TRACEF_SYSGOOD 0x8
#define TRACEF_SEIZED 0x10000
#define TRACEF_EXITKILL 0x800000
/* Event e is enabled by this bit of the ptrace word. */
#define TRACEF_EVENT_FLAG(event) (1U << (3 + (event)))
/* The option bits of the ptrace word: the request's options shifted left by 3. */
#define TRACEF_OPTIONS_MASK 0x018007f8U

/* Options of seize and set-options. */
#define PTRACE_OPT_EXITKILL 0x100000
#define PTRACE_OPT_SUSPEND_SECCOMP 0x200000
#define PTRACE_SEIZE_OPTIONS 0x3000ff

/* Events: an event report stops the tracee with (event << 8) | SIGTRAP. */
#define PTRACE_EVENT_FORK 1
#define PTRACE_EVENT_VFORK 2
#define PTRACE_EVENT_CLONE 3
#define PTRACE_EVENT_EXEC 4
#define PTRACE_EVENT_VFORK_DONE 5
#ifndef PTRACE_EVENT_EXIT
#define PTRACE_EVENT_EXIT 6
#endif
#define PTRACE_EVENT_SECCOMP 7
#define PTRACE_EVENT_STOP 128

/* Access modes of ptrace_access_allowed. */
#define TRACE_ACCESS_READ 0x01
#define TRACE_ACCESS_ATTACH 0x02
#define TRACE_ACCESS_NOAUDIT 0x04
#define TRACE_ACCESS_FSCREDS 0x08
#define TRACE_ACCESS_REALCREDS 0x10

/* Requests. */
#define PTRACE_REQ_TRACEME 0
#define PTRACE_REQ_PEEKTEXT 1
#define PTRACE_REQ_PEEKDATA 2
#define PTRACE_REQ_POKETEXT 4
#define PTRACE_REQ_POKEDATA 5
#define PTRACE_REQ_CONT 7
#define PTRACE_REQ_KILL 8
#define PTRACE_REQ_SINGLESTEP 9
#define PTRACE_REQ_ATTACH 16
#define PTRACE_REQ_DETACH 17
#define PTRACE_REQ_SYSCALL 24
#define PTRACE_REQ_SYSEMU 29
#define PTRACE_REQ_SYSEMU_SINGLESTEP 30
#define PTRACE_REQ_SINGLEBLOCK 0x100
#define PTRACE_REQ_SETOPTIONS 0x4200
#define PTRACE_REQ_GETEVENTMSG 0x4201
#define PTRACE_REQ_GETSIGINFO 0x4202
#define PTRACE_REQ_SETSIGINFO 0x4203
#define PTRACE_REQ_GETREGSET 0x4204
#define PTRACE_REQ_SETREGSET 0x4205
#define PTRACE_REQ_SEIZE 0x4206
#define PTRACE_REQ_INTERRUPT 0x4207
#define PTRACE_REQ_LISTEN 0x4208
#define PTRACE_REQ_PEEKSIGINFO 0x4209
#define PTRACE_REQ_GETSIGMASK 0x420a
#define PTRACE_REQ_SETSIGMASK 0x420b
#define PTRACE_REQ_SECCOMP_GET_FILTER 0x420c
#define PTRACE_REQ_SECCOMP_GET_METADATA 0x420d
#define PTRACE_REQ_GET_SYSCALL_INFO 0x420e
#define PTRACE_REQ_GET_RSEQ_CONFIGURATION 0x420f
#define PTRACE_REQ_SET_SYSCALL_USER_DISPATCH 0x4210
#define PTRACE_REQ_GET_SYSCALL_USER_DISPATCH 0x4211

/* Operations of the system-call information record. */
#define PTRACE_SYSCALL_INFO_NONE 0
#define PTRACE_SYSCALL_INFO_ENTRY 1
#define PTRACE_SYSCALL_INFO_EXIT 2
#define PTRACE_SYSCALL_INFO_SECCOMP 3
#define PTRACE_SYSCALL_INFO_SIZE 88

/* Remote access flags of ptrace_access_vm. */
#define PTRACE_VM_WRITE 0x1
#define PTRACE_VM_FORCE 0x2

static inline bool ptrace_event_enabled(const struct task_struct *task, int event)
{
	return task->trace_flags & TRACEF_EVENT_FLAG(event);
}

/* Whether the current task may inspect the task in the given mode. */
bool ptrace_access_allowed(struct task_struct *task, unsigned int mode);

/* Task-list lock held for these four. */
void ptrace_link_tracee(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void ptrace_unlink_tracee(struct task_struct *child);
bool ptrace_detach_tracee(struct task_struct *tracer, struct task_struct *p);
void ptrace_release_tracees(struct task_struct *tracer, struct list_head *dead);

/* Stops the current task for its tracer (siglock held, dropped while stopped): the code the tracer left. */
int ptrace_stop_current(int exit_code, int why, unsigned long message, struct siginfo_core *info);
/* The job-control trap of a tracee (siglock held). */
void ptrace_jobctl_trap(void);
/* Stops the current task for its tracer with an event report: the signal the tracer handed back, or 0. */
int ptrace_notify_trap(int exit_code, unsigned long message);

int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int flags);
long ptrace_generic_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
int ptrace_peek_data(struct task_struct *tsk, unsigned long addr, unsigned long data);
long ptrace_syscall_info_get(struct task_struct *child, unsigned long size, void __user *datavp);
unsigned long ptrace_syscall_entry_info(struct pt_regs *regs, u8 *record);
void ptrace_siginfo_copy(struct siginfo_core *to, const struct siginfo_core *from);

/* Where a task stands in a system call; 32-bit registers zero-extended. */
struct task_syscall_info {
	u64 sp;
	s32 nr; /* -1 outside a system call */
	u32 arch;
	u64 instruction_pointer;
	u64 args[6];
};
static_assert(sizeof(struct task_syscall_info) == 72);
/* The task's current call: 0, or -EAGAIN while it runs (or ran during the look). */
int task_syscall_snapshot(struct task_struct *task, struct task_syscall_info *info);
