/*
 * Tracing as duplication and exit meet it (kernel/ptrace.cpp): the ptrace
 * word of a tracee, linking and unlinking, the release of tracees at exit.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/sched.h>

struct list_head;

#define TRACEF_TRACED 0x1
#define TRACEF_SEIZED 0x10000
#define TRACEF_EXITKILL 0x800000
/* Event e is enabled by this bit of the ptrace word. */
#define TRACEF_EVENT_FLAG(event) (1U << (3 + (event)))

/* Access modes of ptrace_access_allowed. */
#define TRACE_ACCESS_READ 0x01
#define TRACE_ACCESS_ATTACH 0x02
#define TRACE_ACCESS_NOAUDIT 0x04
#define TRACE_ACCESS_FSCREDS 0x08
#define TRACE_ACCESS_REALCREDS 0x10

static inline bool ptrace_event_enabled(const struct task_struct *task, int event)
{
	return task->trace_flags & TRACEF_EVENT_FLAG(event);
}

/* Whether the current task may inspect the task in the given mode. */
bool ptrace_access_allowed(struct task_struct *task, unsigned int mode);

/* Task-list lock held for these three. */
void ptrace_link_tracee(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred);
void ptrace_unlink_tracee(struct task_struct *child);
void ptrace_release_tracees(struct task_struct *tracer, struct list_head *dead);
/* Stops the current task for its tracer with an event report. */
void ptrace_notify_trap(int exit_code, unsigned long message);
/* The requests every architecture shares, for those arch_ptrace does not answer. */
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data);
