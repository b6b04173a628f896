// Tracing as duplication, exit and address-space access meet it: linking a
// tracee to its tracer, unlinking, releasing the tracees of an exiting
// tracer, and the access check. Attaching, requests and traced stops come
// with the ptrace call.
#include <zelvo/ptrace.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm_types.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>

void ptrace_link_tracee(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred)
{
	BUG_ON(!list_empty(&child->tracee_link));
	list_add(&child->tracee_link, &new_parent->tracees);
	child->parent = new_parent;
	child->tracer_cred = get_cred(ptracer_cred);
}

void ptrace_unlink_tracee(struct task_struct *child)
{
	BUG_ON(!child->trace_flags);
	child->parent = child->origin_parent;
	list_del_init(&child->tracee_link);
	const struct cred *old_cred = child->tracer_cred;
	child->tracer_cred = nullptr;
	put_cred(old_cred);
	child->trace_flags = 0;
	child->job_control &= ~(JC_TRAP_STOP | JC_TRAP_NOTIFY | JC_TRAPPING | JC_LISTENING);
	// Back with its real parent a stopped tracee resumes the group stop, or runs.
	if (child->signal->flags & SIGNALF_STOP_STOPPED)
		child->job_control |= JC_STOP_PENDING;
	signal_wake_up(child, child->job_control & JC_LISTENING);
}

// Detaches one tracee; true when it is a zombie now to be released.
static bool ptrace_detach_tracee(struct task_struct *tracer, struct task_struct *p)
{
	ptrace_unlink_tracee(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->origin_parent, tracer))
			dead = task_notify_parent_exit(p, p->exit_signal);
		else
			dead = true;
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

void ptrace_release_tracees(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->tracees, tracee_link) {
		if (p->trace_flags & TRACEF_EXITKILL)
			send_sig(SIGKILL, p, 1);
		if (ptrace_detach_tracee(tracer, p))
			list_add(&p->tracee_link, dead);
	}
}

// Event reports stop the tracee; the stop itself comes with the ptrace
// call, and no tracer can enable an event before it exists.
void ptrace_notify_trap(int exit_code, unsigned long message)
{
	(void)exit_code;
	current->ptrace_message = message;
}

bool ptrace_access_allowed(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	kuid_t caller_uid;
	kgid_t caller_gid;

	if (!(mode & TRACE_ACCESS_FSCREDS) == !(mode & TRACE_ACCESS_REALCREDS))
		return false;
	// A thread may always look at its own group.
	if (same_thread_group(task, current))
		return true;
	if (mode & TRACE_ACCESS_FSCREDS) {
		caller_uid = cred->fsuid;
		caller_gid = cred->fsgid;
	} else {
		caller_uid = cred->uid;
		caller_gid = cred->gid;
	}
	tcred = task->objective_cred;
	bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
			uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
			gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
	if (!same_ids && !ns_capable(tcred->user_ns, CAP_SYS_PTRACE))
		return false;
	// A space that may not be dumped is only open to the privileged.
	struct mm_struct *mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ns_capable(mm->user_ns, CAP_SYS_PTRACE))
		return false;
	return true;
}

// The shared requests (peek and poke of memory, options, events, resume and
// detach) come with the ptrace call; until then none is answered.
long ptrace_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	(void)child;
	(void)request;
	(void)addr;
	(void)data;
	return -EIO;
}
