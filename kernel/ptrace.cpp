// Tracing: attaching (trace-me, attach, seize) with the access check,
// linking a tracee to its tracer and unlinking it, detach and the release
// of tracees when a tracer exits, the traced stop and event reports, and
// the requests every platform shares.
#include <zelvo/ptrace.h>
#include <zelvo/sched/task.h>
#include <zelvo/sched/signal.h>
#include <zelvo/signal.h>
#include <zelvo/pid.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/binfmts.h>
#include <zelvo/mm_types.h>
#include <zelvo/mman.h>
#include <zelvo/gup.h>
#include <zelvo/mutex.h>
#include <zelvo/wait_bit.h>
#include <zelvo/task_work.h>
#include <zelvo/cgroup.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/syscalls.h>
#include <zelvo/bug.h>
#include <zelvo/regset.h>
#include <arch/ptrace.h>

// Lets one task stop, inspect and steer another. sys_ptrace runs in the tracer: it attaches a
// target, or has ptrace_check_attach confirm the caller's hold on it before the request goes on.
// ptrace_stop_current runs in the tracee: it publishes an exit code and siginfo, tells the tracer
// and sleeps until a resume or detach leaves an answer in exit_code. Attach and detach change the
// tracer links with tasklist_lock held for writing, while job_control and the stop data are
// guarded by siglock. Where both locks are held, tasklist_lock is taken first.
#define SYSCALL_TRAP_CODE 0xc00
#define PTRACE_SYSCALL_STOP_CODE (SIGTRAP | 0x80)
#define PTRACE_SECCOMP_STOP_CODE ((PTRACE_EVENT_SECCOMP << 8) | SIGTRAP)
#define PTRACE_STALE_EXEC_CODE ((PTRACE_EVENT_EXEC << 8) | SIGTRAP)
#define AUDIT_ARCH_PPC 20


// Looks at the task's own pending set alone; a SIGKILL held only in shared_pending does not count
// here.
static bool fatal_signal_pending_on(const struct task_struct *t)
{
	return sigset_has(&t->pending.signal, SIGKILL);
}

// ---- Linking ----

void ptrace_link_tracee(struct task_struct *child, struct task_struct *new_parent, const struct cred *ptracer_cred)
{
	// A task has one tracer at a time, and adding an entry that is already on a list would corrupt
	// both lists.
	BUG_ON(!list_empty(&child->tracee_link));
	list_add(&child->tracee_link, &new_parent->tracees);
	child->parent = new_parent;
	// The reference taken here is dropped by ptrace_unlink_tracee. ptrace_access_vm later judges
	// by these stored credentials, not by those the tracer has by then.
	child->tracer_cred = get_cred(ptracer_cred);
}

// Hands the child back to origin_parent, then clears its tracing state and gets it out of the
// traced stop. siglock is taken with a plain spin_lock, so callers come with interrupts already
// off, as ptrace_detach does.
void ptrace_unlink_tracee(struct task_struct *child)
{
	BUG_ON(!child->trace_flags);
	clear_tsk_thread_flag(child, _TIF_SYSCALL_TRACE | _TIF_SYSCALL_EMU);
	child->parent = child->origin_parent;
	list_del_init(&child->tracee_link);
	const struct cred *old_cred = child->tracer_cred;
	child->tracer_cred = nullptr;
	put_cred(old_cred);

	spin_lock(&child->sighand->siglock);
	child->trace_flags = 0;
	jobctl_clear_pending(child, JC_TRAP_STOP | JC_TRAP_NOTIFY);
	child->job_control &= ~JC_TRAPPING;
	// A tracer may still sleep in ptrace_attach_task until JC_TRAPPING is gone, and after the
	// unlink no trap would clear it.
	wake_up_var(&child->job_control);
	// Back with its real parent, a tracee of a stopped group stops again.
	struct signal_struct *sig = child->signal;
	if (!(child->flags & TASKF_EXITING) && ((sig->flags & SIGNALF_STOP_STOPPED) || sig->group_stop_count)) {
		child->job_control |= JC_STOP_PENDING;
		if (!(child->job_control & JC_STOP_SIGMASK))
			child->job_control |= SIGSTOP;
	}
	// A child in the traced stop must leave it, and one that owes a group stop must get to its
	// signal handling to enter it. A child with neither bit is not disturbed.
	if ((child->job_control & JC_STOP_PENDING) || (child->job_control & JC_TRACED)) {
		child->job_control &= ~JC_TRACED;
		set_tsk_thread_flag(child, _TIF_SIGPENDING);
		wake_up_state(child, __TASK_TRACED | TASK_INTERRUPTIBLE);
	}
	spin_unlock(&child->sighand->siglock);
}

// True means that p is now EXIT_DEAD and the caller has to release it: ptrace_detach calls
// task_release, ptrace_release_tracees collects it on a list.
bool ptrace_detach_tracee(struct task_struct *tracer, struct task_struct *p)
{
	ptrace_unlink_tracee(p);
	if (p->exit_state != EXIT_ZOMBIE)
		return false;
	// A zombie thread that is not the leader has no parent waiting for it, so it is finished at
	// once. A leader whose group still has threads stays a zombie.
	bool dead = !thread_group_leader(p);
	if (!dead && thread_group_empty(p)) {
		if (!same_thread_group(p->origin_parent, tracer)) {
			dead = task_notify_parent_exit(p, p->exit_signal);
		} else {
			// The tracer is the parent too: a parent that wants no zombies gets none.
			const struct k_sigaction *ka = &tracer->sighand->actions[SIGCHLD - 1];
			if (ka->handler == SIGHANDLER_IGNORE || (ka->flags & SA_NOCLDWAIT)) {
				__wake_up(&tracer->signal->wait_chldexit, TASK_INTERRUPTIBLE, 0, p);
				dead = true;
			}
		}
	}
	if (dead)
		p->exit_state = EXIT_DEAD;
	return dead;
}

// The safe iterator is needed because detaching takes p off the list being walked. The emptied
// tracee_link then serves to chain p on the dead list.
void ptrace_release_tracees(struct task_struct *tracer, struct list_head *dead)
{
	struct task_struct *p, *n;
	list_for_each_entry_safe(p, n, &tracer->tracees, tracee_link) {
		// Has to be tested before the detach, which sets trace_flags to 0.
		if (p->trace_flags & TRACEF_EXITKILL)
			send_sig_info(SIGKILL, SEND_SIG_PRIV, p);
		if (ptrace_detach_tracee(tracer, p))
			list_add(&p->tracee_link, dead);
	}
}

// ---- The traced stop ----

int ptrace_stop_current(int exit_code, int why, unsigned long message, struct siginfo_core *info)
{
	// Entered with siglock held and interrupts off; the lock is dropped for the sleep and held
	// again on return. The result is the tracer's answer, so a resume with data 0 gives 0, while a
	// stop that is skipped gives exit_code back unchanged.
	struct task_struct *t = current;
	bool gstop_done = false;

	if (!t->trace_flags || fatal_signal_pending_on(t))
		return exit_code;

	// The state is set before siglock is released. A resume arriving between the release and
	// schedule() then makes the task runnable again instead of being lost.
	set_current_state(__TASK_TRACED);
	t->job_control |= JC_TRACED;
	t->ptrace_message = message;
	t->last_siginfo = info;
	t->exit_code = exit_code;
	// This stop also counts as the thread's share of a pending group stop. A true result is kept
	// so that the real parent can be told once siglock is dropped.
	if (why == CLD_STOPPED && (t->job_control & JC_STOP_PENDING))
		gstop_done = jobctl_participate_group_stop(t);
	jobctl_clear_pending(t, JC_TRAP_STOP);
	if (info && info->si_code >> 8 == PTRACE_EVENT_STOP)
		jobctl_clear_pending(t, JC_TRAP_NOTIFY);
	// The tracer waiting for the trap to be entered may go on.
	t->job_control &= ~JC_TRAPPING;
	wake_up_var(&t->job_control);
	// siglock must go before tasklist_lock is taken: ptrace_attach_task and ptrace_check_attach
	// nest them the other way round, and mixing the orders could deadlock.
	spin_unlock_irq(&t->sighand->siglock);

	read_lock(&tasklist_lock);
	// Tested again because the tracer may have detached while neither lock was held.
	if (t->trace_flags)
		signal_notify_parent_stop(t, true, why);
	// The real parent hears of a finished group stop separately, unless its thread group is also
	// the tracer's and was told just above.
	if (gstop_done && (!t->trace_flags || !same_thread_group(t->parent, t->origin_parent)))
		signal_notify_parent_stop(t, false, why);
	read_unlock(&tasklist_lock);

	cgroup_freezer_task_parked();
	schedule();
	cgroup_freezer_task_unparked(true);

	spin_lock_irq(&t->sighand->siglock);
	exit_code = t->exit_code;
	// The siginfo may live on the stack of ptrace_do_notify, so the pointer must not outlast the
	// stop.
	t->last_siginfo = nullptr;
	t->ptrace_message = 0;
	t->exit_code = 0;
	t->job_control &= ~(JC_LISTENING | JC_PTRACE_FROZEN);
	// Signals and traps may have arrived during the stop, and PTRACE_REQ_SETSIGMASK changes the
	// blocked mask without touching the thread flag. Work that can now be handled would otherwise
	// go unnoticed.
	if (t->job_control & (JC_PENDING_MASK | JC_TRAP_FREEZE) ||
	    sigset_any_unmasked(&t->pending.signal, &t->blocked) ||
	    sigset_any_unmasked(&t->signal->shared_pending.signal, &t->blocked))
		set_tsk_thread_flag(t, _TIF_SIGPENDING);
	return exit_code;
}

// A stop with a siginfo naming the task itself as the sender.
static int ptrace_do_notify(int signr, int exit_code, int why, unsigned long message)
{
	struct siginfo_core info = {};
	info.si_signo = signr;
	info.si_code = exit_code;
	info.kill.pid = task_pid_vnr(current);
	info.kill.uid = from_kuid_munged(current_user_ns(), current_uid());
	return ptrace_stop_current(exit_code, why, message, &info);
}

// Called in the tracee with siglock held, as ptrace_stop_current requires. A seized tracee reports
// an event stop with a siginfo; an attached one reports the bare stop signal without one, so
// PTRACE_REQ_GETSIGINFO answers -EINVAL there.
void ptrace_jobctl_trap(void)
{
	struct task_struct *t = current;
	int signr = (int)(t->job_control & JC_STOP_SIGMASK);
	// Untraced meanwhile or dying: there is nobody to trap for.
	if (!t->trace_flags || fatal_signal_pending_on(t)) {
		t->job_control &= ~(JC_TRAP_STOP | JC_TRAP_NOTIFY);
		return;
	}
	if (t->trace_flags & TRACEF_SEIZED) {
		// With no group stop under way or complete, the trap was asked for by itself and is
		// reported as SIGTRAP; otherwise the stop signal from job_control is kept.
		if (!t->signal->group_stop_count && !(t->signal->flags & SIGNALF_STOP_STOPPED))
			signr = SIGTRAP;
		WARN_ON_ONCE(!signr);
		ptrace_do_notify(signr, signr | (PTRACE_EVENT_STOP << 8), CLD_STOPPED, 0);
	} else {
		WARN_ON_ONCE(!signr);
		ptrace_stop_current(signr, CLD_STOPPED, 0, nullptr);
	}
}

int ptrace_notify_trap(int exit_code, unsigned long message)
{
	int signr = 0;

	// The low seven bits must be SIGTRAP and nothing may lie above bit 15; the bits between carry
	// the event. So 0x85 and 0x405 pass, while 0x10005 does not.
	BUG_ON((exit_code & (0x7f | ~0xffff)) != SIGTRAP);
	// Work queued for this task would otherwise wait until the tracer lets it go.
	if (task_work_pending(current))
		task_work_run_pending();
	spin_lock_irq(&current->sighand->siglock);
	// ptrace_stop_current makes the same test but then returns exit_code, which the caller would
	// take for a signal number. Testing here keeps the result 0 when there was no stop.
	if (current->trace_flags && !fatal_signal_pending_on(current))
		signr = ptrace_do_notify(SIGTRAP, exit_code, CLD_TRAPPED, message);
	spin_unlock_irq(&current->sighand->siglock);
	return signr;
}

// ---- Access ----

// The capability rule: a target with no more permitted capabilities than the caller holds.
static bool ptrace_caps_allowed(const struct cred *cred, const struct cred *tcred, unsigned int mode)
{
	kernel_cap_t caller_caps = (mode & TRACE_ACCESS_FSCREDS) ? cred->cap_effective : cred->cap_permitted;
	// Capability sets can be compared only within one user namespace; across namespaces
	// CAP_SYS_PTRACE over the target's is required.
	if (cred->user_ns == tcred->user_ns && cap_issubset(tcred->cap_permitted, caller_caps))
		return true;
	return (mode & TRACE_ACCESS_NOAUDIT) ? ns_capable_noaudit(tcred->user_ns, CAP_SYS_PTRACE)
					     : ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
}

// The capability rule takes the same mode word.
static_assert(TRACE_ACCESS_READ == PTRACE_MODE_READ && TRACE_ACCESS_ATTACH == PTRACE_MODE_ATTACH &&
	      TRACE_ACCESS_NOAUDIT == PTRACE_MODE_NOAUDIT && TRACE_ACCESS_FSCREDS == PTRACE_MODE_FSCREDS &&
	      TRACE_ACCESS_REALCREDS == PTRACE_MODE_REALCREDS);

// Applies the tests in turn: matching ids or CAP_SYS_PTRACE, then the dumpable state of the
// address space, then the capability rule. Failing one of them refuses access.
bool ptrace_access_allowed(struct task_struct *task, unsigned int mode)
{
	const struct cred *cred = current_cred(), *tcred;
	kuid_t caller_uid;
	kgid_t caller_gid;

	// The two negations are equal when both flags are set and when neither is, so exactly one kind
	// of credentials has to be chosen.
	if (!(mode & TRACE_ACCESS_FSCREDS) == !(mode & TRACE_ACCESS_REALCREDS)) {
		WARN(1, "denying ptrace access check without PTRACE_MODE_*CREDS\n");
		return false;
	}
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
	// All three user and group ids have to match, not just the real ones. A caller with uid 1000
	// is thus kept from a set-user-ID program that has uid 1000 but euid 0.
	bool same_ids = uid_eq(caller_uid, tcred->euid) && uid_eq(caller_uid, tcred->suid) &&
			uid_eq(caller_uid, tcred->uid) && gid_eq(caller_gid, tcred->egid) &&
			gid_eq(caller_gid, tcred->sgid) && gid_eq(caller_gid, tcred->gid);
	bool privileged = (mode & TRACE_ACCESS_NOAUDIT) ? ns_capable_noaudit(tcred->user_ns, CAP_SYS_PTRACE)
							: ns_capable(tcred->user_ns, CAP_SYS_PTRACE);
	if (!same_ids && !privileged)
		return false;
	// A space that may not be dumped is only open to the privileged.
	struct mm_struct *mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !ns_capable(mm->user_ns, CAP_SYS_PTRACE))
		return false;
	return ptrace_caps_allowed(cred, tcred, mode);
}

// Returns the number of bytes moved, and 0 when access is refused, so callers compare the result
// with the length they asked for.
int ptrace_access_vm(struct task_struct *tsk, unsigned long addr, void *buf, int len, unsigned int flags)
{
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return 0;
	if (!tsk->trace_flags || tsk->parent != current)
		return 0;
	// cap_capable returns 0 when the capability is held, so a nonzero result refuses.
	if (get_dumpable(mm) != SUID_DUMP_USER &&
	    (!tsk->tracer_cred || cap_capable(tsk->tracer_cred, mm->user_ns, CAP_SYS_PTRACE, 0)))
		return 0;
	return mm_access_remote(mm, addr, buf, len, ((flags & PTRACE_VM_WRITE) ? GUP_WRITE : 0) |
							 ((flags & PTRACE_VM_FORCE) ? GUP_FORCE : 0));
}

// ---- Attaching ----

static int ptrace_traceme(void)
{
	int ret = -EPERM;
	write_lock_irq(&tasklist_lock);
	if (!current->trace_flags) {
		struct task_struct *parent = current->origin_parent;
		const struct cred *cred = current_cred(), *pcred = parent->objective_cred;
		// Traced by the parent: it must hold what this task may do, or be privileged over it.
		bool allowed = (pcred->user_ns == cred->user_ns && cap_issubset(cred->cap_permitted, pcred->cap_permitted)) ||
			       !cap_capable(pcred, cred->user_ns, CAP_SYS_PTRACE, 0);
		ret = allowed ? 0 : -EPERM;
		// With an exiting parent the call still returns 0, but the task stays untraced.
		if (!ret && !(parent->flags & TASKF_EXITING)) {
			current->trace_flags = TRACEF_TRACED;
			// The caller is the tracee here, so its own credentials are recorded, not the
			// parent's.
			ptrace_link_tracee(current, parent, current_cred());
		}
	}
	write_unlock_irq(&tasklist_lock);
	return ret;
}

static int ptrace_attach_task(struct task_struct *task, long request, unsigned long addr, unsigned long flags)
{
	bool seize = request == PTRACE_REQ_SEIZE;
	int retval;

	if (seize) {
		if (addr || (flags & ~(unsigned long)PTRACE_SEIZE_OPTIONS))
			return -EIO;
		if (flags & PTRACE_OPT_SUSPEND_SECCOMP)
			return -EINVAL;
		// Options are kept in trace_flags three bits up, above the flags for the kind of
		// attachment: option value 1 becomes 8. ptrace_setoptions uses the same shift.
		flags = TRACEF_TRACED | TRACEF_SEIZED | (flags << 3);
	} else {
		flags = TRACEF_TRACED;
	}
	if ((task->flags & TASKF_KTHREAD) || same_thread_group(task, current))
		return -EPERM;
	// Held from the access check until the task is linked, so that nobody else who takes this
	// mutex can change the credentials in between.
	if (mutex_lock_interruptible(&task->signal->cred_guard_mutex))
		return -ERESTARTNOINTR;
	retval = -EPERM;
	if (!ptrace_access_allowed(task, TRACE_ACCESS_ATTACH | TRACE_ACCESS_REALCREDS))
		goto unlock_creds;

	write_lock_irq(&tasklist_lock);
	// Decided under the write lock, so of two tasks attaching at once the second finds trace_flags
	// set and gets -EPERM.
	if (task->exit_state || task->trace_flags)
		goto unlock_tasklist;
	task->trace_flags = (unsigned int)flags;
	ptrace_link_tracee(task, current, current_cred());
	// A plain attach stops the task by a signal, sent after linking so that the new tracer gets to
	// see it. A seized task keeps running.
	if (!seize)
		send_sig_info(SIGSTOP, SEND_SIG_PRIV, task);
	spin_lock(&task->sighand->siglock);
	// A stopped task moves into the traced stop before the attach returns.
	if ((task->job_control & JC_STOPPED) && jobctl_set_pending(task, JC_TRAP_STOP | JC_TRAPPING)) {
		// The task sleeps in its group stop and has to wake to enter the traced stop by itself.
		// JC_TRAPPING stays set until ptrace_stop_current clears it.
		task->job_control &= ~JC_STOPPED;
		set_tsk_thread_flag(task, _TIF_SIGPENDING);
		wake_up_state(task, __TASK_STOPPED);
	}
	spin_unlock(&task->sighand->siglock);
	retval = 0;
unlock_tasklist:
	write_unlock_irq(&tasklist_lock);
unlock_creds:
	mutex_unlock(&task->signal->cred_guard_mutex);
	// The wait comes after the locks are dropped, because the tracee needs them to reach its stop.
	// A fatal signal ends the wait early, but the attachment stands and 0 is returned.
	if (!retval)
		(void)wait_var_event_killable(&task->job_control, !(READ_ONCE(task->job_control) & JC_TRAPPING));
	return retval;
}

// The tracee must be ours and, unless the request needs no stop, frozen in its traced stop.
static int ptrace_check_attach(struct task_struct *child, bool ignore_state)
{
	int ret = -ESRCH;
	read_lock(&tasklist_lock);
	if (child->trace_flags && child->parent == current) {
		// KILL and INTERRUPT are meant for a tracee that may be running, so being its tracer is
		// enough.
		if (ignore_state) {
			ret = 0;
		} else if (!(child->job_control & JC_LISTENING)) {
			spin_lock_irq(&child->sighand->siglock);
			// An exec stop whose message differs from the child's present id means that the id
			// changed hands. If thread 101 took over id 100, the message is 101 and a request for
			// 100 gets -ESRCH while exit_code still holds the event.
			bool stale_exec = child->exit_code == PTRACE_STALE_EXEC_CODE &&
					  child->ptrace_message != (unsigned long)task_pid_vnr(child);
			if ((child->job_control & JC_TRACED) && !fatal_signal_pending_on(child) && !stale_exec) {
				// Keeps the tracee in its stop while the tracer works on it; ptrace_unfreeze ends
				// this and catches up on a SIGKILL that came meanwhile.
				child->job_control |= JC_PTRACE_FROZEN;
				ret = 0;
			}
			spin_unlock_irq(&child->sighand->siglock);
		}
	}
	read_unlock(&tasklist_lock);
	// JC_TRACED is set before the tracee calls schedule(), so its registers can be relied on only
	// after it has left the CPU. This wait is made without the locks.
	if (!ret && !ignore_state && WARN_ON_ONCE(!task_wait_inactive(child, __TASK_TRACED | TASK_FROZEN)))
		ret = -ESRCH;
	return ret;
}

static void ptrace_unfreeze(struct task_struct *child)
{
	struct sighand_struct *sighand = child->sighand;
	// A tracee that was resumed may have exited by now and given up its sighand.
	if (!sighand)
		return;
	spin_lock_irq(&sighand->siglock);
	child->job_control &= ~JC_PTRACE_FROZEN;
	if (fatal_signal_pending_on(child)) {
		child->job_control &= ~JC_TRACED;
		wake_up_state(child, __TASK_TRACED);
	}
	spin_unlock_irq(&sighand->siglock);
}

// ---- Requests ----

static int ptrace_resume(struct task_struct *child, long request, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	// Each resume sets or clears every stepping and syscall mode anew, so none carries over from
	// the last request. This must precede the wake, after which the child runs.
	if (request == PTRACE_REQ_SYSCALL)
		set_tsk_thread_flag(child, _TIF_SYSCALL_TRACE);
	else
		clear_tsk_thread_flag(child, _TIF_SYSCALL_TRACE);
	if (request == PTRACE_REQ_SYSEMU || request == PTRACE_REQ_SYSEMU_SINGLESTEP)
		set_tsk_thread_flag(child, _TIF_SYSCALL_EMU);
	else
		clear_tsk_thread_flag(child, _TIF_SYSCALL_EMU);
	if (request == PTRACE_REQ_SINGLESTEP || request == PTRACE_REQ_SYSEMU_SINGLESTEP)
		trace_single_step_enable(child);
	else if (request == PTRACE_REQ_SINGLEBLOCK)
		trace_block_step_enable(child);
	else
		trace_single_step_disable(child);

	spin_lock_irq(&child->sighand->siglock);
	// ptrace_stop_current returns this value in the tracee; 0 means no signal.
	child->exit_code = (int)data;
	child->job_control &= ~JC_TRACED;
	wake_up_state(child, __TASK_TRACED);
	spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

static int ptrace_detach(struct task_struct *child, unsigned long data)
{
	if (!valid_signal(data))
		return -EIO;
	// Stepping is turned off while the child is still stopped; otherwise it would trap with no
	// tracer to take it.
	trace_single_step_disable(child);
	write_lock_irq(&tasklist_lock);
	WARN_ON(!child->trace_flags || child->exit_state);
	// Must be stored before the detach, which wakes the child to read it.
	child->exit_code = (int)data;
	bool dead = ptrace_detach_tracee(current, child);
	write_unlock_irq(&tasklist_lock);
	if (dead)
		task_release(child);
	return 0;
}

static int put_user_word(unsigned long uaddr, u32 value)
{
	u32 be = cpu_to_be32(value);
	// The last address at which four bytes still end at 0xc0000000 or below.
	if (uaddr > 0xbffffffcUL)
		return -EFAULT;
	return copy_to_user((void __user *)uaddr, &be, 4) ? -EFAULT : 0;
}

// The word goes to the user address in data and not into the return value. A short read gives
// -EIO.
int ptrace_peek_data(struct task_struct *tsk, unsigned long addr, unsigned long data)
{
	u32 word;
	if (ptrace_access_vm(tsk, addr, &word, 4, PTRACE_VM_FORCE) != 4)
		return -EIO;
	// The word is read as the tracee's memory holds it, in its byte order.
	return put_user_word(data, be32_to_cpu(word));
}

void ptrace_siginfo_copy(struct siginfo_core *to, const struct siginfo_core *from) { *to = *from; }

static int ptrace_setoptions(struct task_struct *child, unsigned long data)
{
	if (data & ~(unsigned long)(0xff | PTRACE_OPT_EXITKILL))
		return -EINVAL;
	spin_lock_irq(&child->sighand->siglock);
	// The bits saying that the child is traced or seized lie outside the options mask and survive.
	child->trace_flags = (child->trace_flags & ~TRACEF_OPTIONS_MASK) | (unsigned int)(data << 3);
	spin_unlock_irq(&child->sighand->siglock);
	return 0;
}

static int ptrace_getsiginfo(struct task_struct *child, struct siginfo_core *info)
{
	if (!child->sighand)
		return -ESRCH;
	int ret = -EINVAL;
	spin_lock_irq(&child->sighand->siglock);
	if (child->last_siginfo) {
		ptrace_siginfo_copy(info, child->last_siginfo);
		ret = 0;
	}
	spin_unlock_irq(&child->sighand->siglock);
	return ret;
}

// Overwrites the siginfo in place, so the code that passed it to ptrace_stop_current sees the new
// values after the stop.
static int ptrace_setsiginfo(struct task_struct *child, const struct siginfo_core *info)
{
	if (!child->sighand)
		return -ESRCH;
	int ret = -EINVAL;
	spin_lock_irq(&child->sighand->siglock);
	if (child->last_siginfo) {
		ptrace_siginfo_copy(child->last_siginfo, info);
		ret = 0;
	}
	spin_unlock_irq(&child->sighand->siglock);
	return ret;
}

static long ptrace_peek_siginfo(struct task_struct *child, unsigned long addr, unsigned long data)
{
	u32 arg[4];
	if (copy_from_user(arg, (const void __user *)addr, sizeof(arg)))
		return -EFAULT;
	// The arguments are four big-endian words: the offset's high and low halves, the flags, where
	// 1 selects the group's shared queue, and the count.
	u64 off = ((u64)be32_to_cpu(arg[0]) << 32) | be32_to_cpu(arg[1]);
	u32 flags = be32_to_cpu(arg[2]);
	s32 nr = (s32)be32_to_cpu(arg[3]);
	if (flags > 1 || nr < 0)
		return -EINVAL;
	if (off >= 0x100000000ULL)
		return 0;
	struct pending_set *pending = flags ? &child->signal->shared_pending : &child->pending;
	long i;
	int ret = 0;
	for (i = 0; i < nr; i++) {
		struct siginfo_core info;
		bool found = false;
		u64 pos = off + (u64)i;
		unsigned long irqflags;
		// The lock is held for one entry at a time, since the copy to user memory may sleep. Each
		// round walks from the head again: offset 2 and i 1 give pos 3, the fourth entry. A queue
		// that changes between rounds can shift the entries.
		spin_lock_irqsave(&child->sighand->siglock, irqflags);
		struct sigqueue *q;
		list_for_each_entry(q, &pending->list, list) {
			if (!pos--) {
				info = q->info;
				found = true;
				break;
			}
		}
		spin_unlock_irqrestore(&child->sighand->siglock, irqflags);
		if (!found)
			break;
		ret = siginfo_copy_to_user((void __user *)(data + (unsigned long)i * USER_SIGINFO_SIZE), &info);
		if (ret)
			break;
		if (signal_pending(current))
			break;
	}
	// An error counts only if it hits the first entry; a failure at i 2 returns 2.
	return i > 0 ? i : ret;
}

// Stores the lowest byte last, which gives big-endian order whatever the alignment of p.
static void put_be64(u8 *p, u64 v)
{
	for (int i = 7; i >= 0; i--, v >>= 8)
		p[i] = (u8)v;
}

static void put_be32(u8 *p, u32 v)
{
	for (int i = 3; i >= 0; i--, v >>= 8)
		p[i] = (u8)v;
}

unsigned long ptrace_syscall_entry_info(struct pt_regs *regs, u8 *record)
{
	record[0] = PTRACE_SYSCALL_INFO_ENTRY;
	// The low four bits of trap are masked off before the comparison, so 0xc01 still counts as a
	// system call. For other traps the number is -1.
	s64 nr = (regs->trap & ~0xfUL) == SYSCALL_TRAP_CODE ? (s64)regs->gpr[0] : -1;
	put_be64(record + 24, (u64)nr);
	// The first argument comes from orig_gpr3, because gpr[3] also carries the result. The other
	// five are gpr[4] to gpr[8], and the length is 24 + 8 + 6 * 8 = 80.
	put_be64(record + 32, regs->orig_gpr3);
	for (int i = 1; i < 6; i++)
		put_be64(record + 32 + 8 * i, regs->gpr[3 + i]);
	return 80;
}

// Copies at most size bytes but returns the full length, so a caller can tell that its buffer was
// short: size 24 at a syscall entry copies 24 and returns 80.
long ptrace_syscall_info_get(struct task_struct *child, unsigned long size, void __user *datavp)
{
	u8 record[PTRACE_SYSCALL_INFO_SIZE] = {};
	struct pt_regs *regs = child->thread.regs;
	struct pt_regs none = {};
	if (!regs)
		regs = &none;
	put_be32(record + 4, AUDIT_ARCH_PPC);
	put_be64(record + 8, regs->nip);
	put_be64(record + 16, regs->gpr[1]);

	unsigned long actual = 24;
	const struct siginfo_core *info = child->last_siginfo;
	if (info && info->si_code == PTRACE_SYSCALL_STOP_CODE && child->ptrace_message == PTRACE_SYSCALL_INFO_ENTRY) {
		actual = ptrace_syscall_entry_info(regs, record);
	} else if (info && info->si_code == PTRACE_SYSCALL_STOP_CODE &&
		   child->ptrace_message == PTRACE_SYSCALL_INFO_EXIT) {
		record[0] = PTRACE_SYSCALL_INFO_EXIT;
		s64 rval = (s64)(s32)regs->gpr[3];
		// A failed call has the SO bit set and a positive error number in gpr[3]: 2 is reported as
		// -2 with the error byte set. Without the bit the register is sign-extended as it stands.
		if ((regs->ccr & CR0_SO) && regs->gpr[3]) {
			rval = -(s64)regs->gpr[3];
			record[32] = 1;
		}
		put_be64(record + 24, (u64)rval);
		actual = 33;
	} else if (info && info->si_code == PTRACE_SECCOMP_STOP_CODE) {
		ptrace_syscall_entry_info(regs, record);
		// Set after the call above, which marks the record as an entry.
		record[0] = PTRACE_SYSCALL_INFO_SECCOMP;
		put_be32(record + 80, (u32)child->ptrace_message);
		actual = 84;
	}
	unsigned long n = size < actual ? size : actual;
	if (copy_to_user(datavp, record, n))
		return -EFAULT;
	return (long)actual;
}

// A register set by note type through an {address, length} vector; the length used is written back.
static long ptrace_regset(struct task_struct *child, long request, unsigned long type, unsigned long data)
{
	u32 iov[2];
	if (data > 0xc0000000UL - sizeof(iov) || copy_from_user(iov, (const void __user *)data, sizeof(iov)))
		return -EFAULT;
	unsigned long base = be32_to_cpu(iov[0]), len = be32_to_cpu(iov[1]);
	const struct user_regset_view *view = task_user_regset_view(child);
	unsigned int setno;
	for (setno = 0; setno < view->n; setno++)
		if (view->regsets[setno].core_note_type == type)
			break;
	if (setno == view->n)
		return -EINVAL;
	const struct user_regset *rs = &view->regsets[setno];
	// Partial registers are refused. The length is then cut to the size of the set: 48 registers
	// of 4 bytes turn a request for 400 into 192.
	if (len % rs->size)
		return -EINVAL;
	len = min(len, (unsigned long)rs->n * rs->size);
	int ret;
	if (request == PTRACE_REQ_GETREGSET) {
		ret = regset_copy_to_user(child, view, setno, 0, (unsigned int)len, (void __user *)base);
	} else {
		if (!rs->set)
			return -EOPNOTSUPP;
		// Written as a subtraction because base + len could wrap around.
		if (len > TASK_SIZE || base > TASK_SIZE - len)
			return -EFAULT;
		ret = regset_copy_from_user(child, view, setno, 0, (unsigned int)len, (const void __user *)base);
	}
	if (ret)
		return ret;
	iov[1] = cpu_to_be32((u32)len);
	return copy_to_user((void __user *)(data + 4), &iov[1], 4) ? -EFAULT : 0;
}

long ptrace_generic_request(struct task_struct *child, long request, unsigned long addr, unsigned long data)
{
	// The answer of PTRACE_REQ_LISTEN when the child is not in an event stop.
	int ret = -EIO;
	struct siginfo_core info;

	switch (request) {
	case PTRACE_REQ_PEEKTEXT:
	case PTRACE_REQ_PEEKDATA:
		return ptrace_peek_data(child, addr, data);
	case PTRACE_REQ_POKETEXT:
	case PTRACE_REQ_POKEDATA: {
		u32 word = cpu_to_be32((u32)data);
		return ptrace_access_vm(child, addr, &word, 4, PTRACE_VM_FORCE | PTRACE_VM_WRITE) == 4 ? 0 : -EIO;
	}
	case PTRACE_REQ_CONT:
	case PTRACE_REQ_SINGLESTEP:
	case PTRACE_REQ_SYSCALL:
	case PTRACE_REQ_SYSEMU:
	case PTRACE_REQ_SYSEMU_SINGLESTEP:
	case PTRACE_REQ_SINGLEBLOCK:
		return ptrace_resume(child, request, data);
	case PTRACE_REQ_KILL:
		send_sig_info(SIGKILL, SEND_SIG_NOINFO, child);
		return 0;
	case PTRACE_REQ_DETACH:
		return ptrace_detach(child, data);
	case PTRACE_REQ_SETOPTIONS:
		return ptrace_setoptions(child, data);
	case PTRACE_REQ_GETEVENTMSG:
		return put_user_word(data, (u32)child->ptrace_message);
	case PTRACE_REQ_GETSIGINFO:
		ret = ptrace_getsiginfo(child, &info);
		return ret ? ret : siginfo_copy_to_user((void __user *)data, &info);
	case PTRACE_REQ_SETSIGINFO:
		ret = siginfo_copy_from_user(&info, (const void __user *)data);
		return ret ? ret : ptrace_setsiginfo(child, &info);
	case PTRACE_REQ_GETREGSET:
	case PTRACE_REQ_SETREGSET:
		return ptrace_regset(child, request, addr, data);
	case PTRACE_REQ_INTERRUPT: {
		if (!(child->trace_flags & TRACEF_SEIZED) || !child->sighand)
			return -EIO;
		spin_lock_irq(&child->sighand->siglock);
		if (jobctl_set_pending(child, JC_TRAP_STOP)) {
			signal_wake_task(child, false);
			// A listening tracee is still in its traced stop and must be taken out of it to enter
			// the new trap.
			if (child->job_control & JC_LISTENING) {
				child->job_control &= ~JC_TRACED;
				wake_up_state(child, __TASK_TRACED);
			}
		}
		spin_unlock_irq(&child->sighand->siglock);
		return 0;
	}
	case PTRACE_REQ_LISTEN: {
		if (!(child->trace_flags & TRACEF_SEIZED) || !child->sighand)
			return -EIO;
		spin_lock_irq(&child->sighand->siglock);
		const struct siginfo_core *si = child->last_siginfo;
		if (si && si->si_code >> 8 == PTRACE_EVENT_STOP) {
			child->job_control |= JC_LISTENING;
			// A notification that came before the listening began would go unreported, so the
			// child is woken at once to trap again.
			if (child->job_control & JC_TRAP_NOTIFY) {
				child->job_control &= ~JC_TRACED;
				wake_up_state(child, __TASK_TRACED);
			}
			ret = 0;
		}
		spin_unlock_irq(&child->sighand->siglock);
		return ret;
	}
	case PTRACE_REQ_PEEKSIGINFO:
		return ptrace_peek_siginfo(child, addr, data);
	case PTRACE_REQ_GETSIGMASK: {
		if (addr != sizeof(kernel_sigset_t))
			return -EINVAL;
		// With restore_blocked set, the current mask is a temporary one and the saved mask is what
		// the task will return to.
		u64 mask = child->restore_blocked ? signal_saved_blocked_word(child) : signal_blocked_word(child);
		u32 w[2] = {cpu_to_be32((u32)mask), cpu_to_be32((u32)(mask >> 32))};
		return copy_to_user((void __user *)data, w, sizeof(w)) ? -EFAULT : 0;
	}
	case PTRACE_REQ_SETSIGMASK: {
		if (addr != sizeof(kernel_sigset_t))
			return -EINVAL;
		u32 w[2];
		if (copy_from_user(w, (const void __user *)data, sizeof(w)))
			return -EFAULT;
		kernel_sigset_t set;
		set.sig[0] = be32_to_cpu(w[0]);
		set.sig[1] = be32_to_cpu(w[1]);
		sigset_del(&set, SIGKILL);
		sigset_del(&set, SIGSTOP);
		spin_lock_irq(&child->sighand->siglock);
		child->blocked = set;
		// Otherwise the saved mask would later replace the one just set.
		child->restore_blocked = false;
		spin_unlock_irq(&child->sighand->siglock);
		return 0;
	}
	case PTRACE_REQ_SECCOMP_GET_FILTER:
	case PTRACE_REQ_SECCOMP_GET_METADATA:
	case PTRACE_REQ_SET_SYSCALL_USER_DISPATCH:
	case PTRACE_REQ_GET_SYSCALL_USER_DISPATCH:
		return -EINVAL;
	case PTRACE_REQ_GET_SYSCALL_INFO:
		return ptrace_syscall_info_get(child, addr, (void __user *)data);
	default:
		return -EIO;
	}
}

long sys_ptrace(struct pt_regs *regs)
{
	long request = (long)regs->gpr[3];
	pid_t pid = (pid_t)regs->gpr[4];
	unsigned long addr = regs->gpr[5], data = regs->gpr[6];

	if (request == PTRACE_REQ_TRACEME)
		return ptrace_traceme();
	// The reference keeps the task structure valid until the end, even if a detach releases the
	// child.
	struct task_struct *child = task_lookup_get_vpid(pid);
	if (!child)
		return -ESRCH;
	long ret;
	if (request == PTRACE_REQ_ATTACH || request == PTRACE_REQ_SEIZE) {
		ret = ptrace_attach_task(child, request, addr, data);
	} else {
		ret = ptrace_check_attach(child, request == PTRACE_REQ_KILL || request == PTRACE_REQ_INTERRUPT);
		if (!ret) {
			ret = arch_ptrace(child, request, addr, data);
			// After a successful detach the child is no longer the caller's and may be released. A
			// detach refused for a bad signal number leaves it frozen, so it has to be unfrozen
			// here.
			if (ret || request != PTRACE_REQ_DETACH)
				ptrace_unfreeze(child);
		}
	}
	put_task_struct(child);
	return ret;
}
