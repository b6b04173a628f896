// Signals as process duplication and exit need them: recording a signal in
// a task's or a group's pending record (with its siginfo when an entry can
// be had), choosing the thread that handles it, the group kill of a fatal
// signal, the fork-in-progress sets, and the group steps of exit. Delivery,
// handlers, masks and job-control stops come with the signal code proper.
#include <zelvo/signal.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/slab.h>
#include <zelvo/restart_block.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>

static struct kmem_cache *sigqueue_cachep;

void sigqueue_cache_init(void)
{
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

static inline bool sig_in_mask(int sig, unsigned long low_mask) { return sig < SIGRTMIN_KERNEL && (low_mask & sig_word_bit(sig)); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_DEFAULT_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_STOP_MASK); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }

// ---- The pending bit ----

static bool has_pending(const struct pending_set *p, const kernel_sigset_t *blocked)
{
	return sigset_any_unmasked(&p->signal, blocked);
}

// Sets the pending bit when something is there to act on; true then.
static bool signal_recalc_pending_task(struct task_struct *t)
{
	if ((t->job_control & (JC_PENDING_MASK | JC_TRAP_FREEZE)) || has_pending(&t->pending, &t->blocked) ||
	    (t->signal && has_pending(&t->signal->shared_pending, &t->blocked))) {
		set_tsk_thread_flag(t, _TIF_SIGPENDING);
		return true;
	}
	return false;
}

void signal_pending_recalc(struct task_struct *t)
{
	if (!signal_recalc_pending_task(t))
		clear_tsk_thread_flag(t, _TIF_SIGPENDING);
}

void recalc_sigpending(void) { signal_pending_recalc(current); }

void signal_wake_up(struct task_struct *t, bool fatal)
{
	set_tsk_thread_flag(t, _TIF_SIGPENDING);
	unsigned int state = TASK_INTERRUPTIBLE;
	// A fatal signal also ends killable sleeps, stops and traced stops.
	if (fatal)
		state |= TASK_WAKEKILL | __TASK_STOPPED | __TASK_TRACED;
	if (!wake_up_state(t, state))
		resched_processor(0);
}

// ---- Queues ----

static void sigqueue_free(struct sigqueue *q)
{
	if (q->ucounts)
		ucounts_dec_rlimit_put(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct pending_set *queue)
{
	sigset_clear(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		list_del_init(&q->list);
		sigqueue_free(q);
	}
}

void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, _TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// An entry charged to the target's user; null past its pending-signal limit unless overridden.
static struct sigqueue *sigqueue_entry_alloc(struct task_struct *t, bool override_rlimit)
{
	struct ucounts *ucounts = t->objective_cred->ucounts;
	long sigpending = ucounts_inc_rlimit_get(ucounts, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	if (!sigpending)
		return nullptr;
	if (!override_rlimit && (unsigned long)sigpending > task_rlimit(t, RLIMIT_SIGPENDING)) {
		ucounts_dec_rlimit_put(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	auto *q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, GFP_ATOMIC);
	if (!q) {
		ucounts_dec_rlimit_put(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	INIT_LIST_HEAD(&q->list);
	q->flags = 0;
	q->ucounts = ucounts;
	return q;
}

// ---- Sending ----

static unsigned long sig_handler(struct task_struct *t, int sig) { return t->sighand->actions[sig - 1].handler; }

static bool sig_task_ignored(struct task_struct *t, int sig)
{
	unsigned long handler = sig_handler(t, sig);
	// The reaper of a namespace never dies of a signal it did not ask for.
	if ((t->signal->flags & SIGNALF_UNKILLABLE) && handler == SIGHANDLER_DEFAULT && !sig_kernel_only(sig))
		return true;
	// A kernel thread's default is to ignore what it did not ask for.
	if ((t->flags & TASKF_KTHREAD) && handler == SIGHANDLER_DEFAULT && sig != SIGKILL)
		return true;
	return handler == SIGHANDLER_IGNORE || (handler == SIGHANDLER_DEFAULT && sig_kernel_ignore(sig));
}

// Whether the signal is to be recorded at all; stop and continue signals
// cancel each other's pending instances.
static bool signal_prepare(int sig, struct task_struct *p)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (signal->flags & SIGNALF_GROUP_EXIT)
		return sig == SIGKILL;
	if (sig_kernel_stop(sig)) {
		sigset_del(&signal->shared_pending.signal, SIGCONT);
		for_each_thread(p, t)
			sigset_del(&t->pending.signal, SIGCONT);
	} else if (sig == SIGCONT) {
		sigset_del_mask(&signal->shared_pending.signal, SIG_STOP_MASK);
		for_each_thread(p, t)
			sigset_del_mask(&t->pending.signal, SIG_STOP_MASK);
	}
	// Blocked signals are recorded: the handler may change before they are unblocked.
	if (sigset_has(&p->blocked, sig))
		return true;
	return !sig_task_ignored(p, sig);
}

static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigset_has(&p->blocked, sig) || (p->flags & TASKF_EXITING))
		return false;
	if (sig == SIGKILL)
		return true;
	return !signal_pending(p);
}

// Picks the thread that handles a group signal; a fatal one kills the group.
static void complete_signal(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || list_is_singular(&signal->threads)) {
		return;
	} else {
		t = signal->next_target;
		while (!wants_signal(sig, t)) {
			t = list_next_entry(t, signal_threads_link);
			if (&t->signal_threads_link == &signal->threads)
				t = list_first_entry(&signal->threads, struct task_struct, signal_threads_link);
			if (t == signal->next_target)
				return;
		}
		signal->next_target = t;
	}

	bool fatal = sig == SIGKILL || (sig_handler(t, sig) == SIGHANDLER_DEFAULT && !sig_kernel_ignore(sig) &&
					!sig_kernel_stop(sig) && !sigset_has(&t->blocked, sig) &&
					!(signal->flags & SIGNALF_UNKILLABLE) && !t->trace_flags);
	if (fatal && !(signal->flags & SIGNALF_GROUP_EXIT)) {
		// Every thread dies: the group exit starts here with the signal.
		signal->flags = SIGNALF_GROUP_EXIT;
		signal->group_exit_code = sig;
		signal->group_stop_count = 0;
		struct task_struct *th;
		for_each_thread(p, th) {
			th->job_control &= ~JC_PENDING_MASK;
			sigset_add(&th->pending.signal, SIGKILL);
			signal_wake_up(th, true);
		}
		return;
	}
	signal_wake_up(t, sig == SIGKILL);
}

static bool legacy_queue(const struct pending_set *signals, int sig)
{
	return sig < SIGRTMIN_KERNEL && sigset_has(&signals->signal, sig);
}

int signal_send_core(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type, bool force)
{
	(void)force;
	if (!signal_prepare(sig, t))
		return 0;
	struct pending_set *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	if (legacy_queue(pending, sig))
		return 0;

	if (sig != SIGKILL && !(t->flags & TASKF_KTHREAD)) {
		bool override = sig < SIGRTMIN_KERNEL &&
				(info == SEND_SIG_NOINFO || info == SEND_SIG_PRIV || info->si_code >= 0);
		struct sigqueue *q = sigqueue_entry_alloc(t, override);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			memset(&q->info, 0, sizeof(q->info));
			if (info == SEND_SIG_NOINFO) {
				q->info.si_signo = sig;
				q->info.si_code = SI_USER;
				q->info.kill.pid = __task_pid_nr_ns(current, PIDTYPE_TGID, task_active_pid_ns(t));
				q->info.kill.uid = from_kuid_munged(t->objective_cred->user_ns, current_cred()->uid);
			} else if (info == SEND_SIG_PRIV) {
				q->info.si_signo = sig;
				q->info.si_code = SI_KERNEL;
			} else {
				q->info = *info;
			}
		} else if (sig >= SIGRTMIN_KERNEL && info != SEND_SIG_NOINFO && info != SEND_SIG_PRIV &&
			   info->si_code != SI_USER) {
			return -EAGAIN;
		}
	}

	sigset_add(&pending->signal, sig);

	// Forks under way in the group take what was sent to the whole process group or session.
	if (type > PIDTYPE_TGID) {
		struct fork_in_progress *delayed;
		hlist_for_each_entry(delayed, &t->signal->forks_in_progress, node) {
			if (sig_kernel_stop(sig))
				sigset_del(&delayed->signal, SIGCONT);
			else if (sig == SIGCONT)
				sigset_del_mask(&delayed->signal, SIG_STOP_MASK);
			sigset_add(&delayed->signal, sig);
		}
	}
	complete_signal(sig, t, type);
	return 0;
}

int task_send_signal(int sig, struct kernel_siginfo *info, struct task_struct *t, enum pid_type type)
{
	unsigned long flags;
	int ret = -ESRCH;
	if (!t->sighand)
		return ret;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	ret = signal_send_core(sig, info, t, type, false);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

// Senders from user space need the target's uid or CAP_KILL.
static int check_kill_permission(int sig, struct kernel_siginfo *info, struct task_struct *t)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	if (info == SEND_SIG_PRIV || (info != SEND_SIG_NOINFO && info->si_code > 0 && info->si_code != SI_USER))
		return 0;
	if (same_thread_group(current, t))
		return 0;
	const struct cred *cred = current_cred();
	const struct cred *tcred = t->objective_cred;
	if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	    uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL))
		return 0;
	return -EPERM;
}

int group_send_signal(int sig, struct kernel_siginfo *info, struct task_struct *p, enum pid_type type)
{
	int ret = check_kill_permission(sig, info, p);
	if (!ret && sig)
		ret = task_send_signal(sig, info, p, type);
	return ret;
}

int pid_send_signal(int sig, struct kernel_siginfo *info, struct pid *pid)
{
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	return group_send_signal(sig, info, p, PIDTYPE_TGID);
}

int pgrp_send_signal(int sig, struct kernel_siginfo *info, struct pid *pgrp)
{
	struct task_struct *p;
	bool success = false;
	int retval = -ESRCH;
	if (!pgrp)
		return retval;
	do_each_pid_task(pgrp, PIDTYPE_PGID, p) {
		int err = group_send_signal(sig, info, p, PIDTYPE_PGID);
		success |= !err;
		retval = err;
	}
	return success ? 0 : retval;
}

int send_sig_info(int sig, struct kernel_siginfo *info, struct task_struct *p)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	return task_send_signal(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

int kill_pid(struct pid *pid, int sig, int priv)
{
	return pid_send_signal(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

int kill_pgrp(struct pid *pid, int sig, int priv)
{
	read_lock(&tasklist_lock);
	int ret = pgrp_send_signal(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
	read_unlock(&tasklist_lock);
	return ret;
}

// ---- Group steps ----

void jobctl_join_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = current->signal;
	unsigned long signr = current->job_control & JC_STOP_SIGMASK;
	if (sig->group_stop_count) {
		sig->group_stop_count++;
		task->job_control |= JC_STOP_PENDING | JC_STOP_CONSUME | signr;
	} else if (sig->flags & SIGNALF_STOP_STOPPED) {
		task->job_control |= JC_STOP_PENDING | signr;
	}
}

void task_exit_signals(struct task_struct *tsk)
{
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNALF_GROUP_EXIT)) {
		tsk->flags |= TASKF_EXITING;
		return;
	}
	spin_lock_irq(&tsk->sighand->siglock);
	tsk->flags |= TASKF_EXITING;
	// Group signals this thread would have taken go to a thread that stays.
	if (signal_pending(tsk)) {
		struct task_struct *t;
		for_each_thread(tsk, t) {
			if (t == tsk || (t->flags & TASKF_EXITING))
				continue;
			if (sigset_any_unmasked(&tsk->signal->shared_pending.signal, &t->blocked) && !signal_pending(t))
				signal_wake_up(t, false);
		}
		if ((tsk->job_control & JC_STOP_CONSUME) && tsk->signal->group_stop_count) {
			tsk->job_control &= ~(JC_STOP_PENDING | JC_STOP_CONSUME | JC_STOP_DEQUEUED);
			if (!--tsk->signal->group_stop_count)
				tsk->signal->flags = SIGNALF_STOP_STOPPED;
		}
	}
	spin_unlock_irq(&tsk->sighand->siglock);
}

int group_kill_other_threads(struct task_struct *p)
{
	struct task_struct *t;
	int count = 0;
	p->signal->group_stop_count = 0;
	for_each_thread(p, t) {
		if (t == p)
			continue;
		t->job_control &= ~JC_PENDING_MASK;
		if ((t->flags & (TASKF_USER_WORKER | TASKF_IO_WORKER)) != TASKF_USER_WORKER)
			count++;
		if (t->exit_state)
			continue;
		sigset_add(&t->pending.signal, SIGKILL);
		signal_wake_up(t, true);
	}
	return count;
}

void signal_ignore_all(void)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	for (struct k_sigaction &ka : sighand->actions)
		ka.handler = SIGHANDLER_IGNORE;
	spin_unlock_irq(&sighand->siglock);
	flush_signals(current);
}

// A call interrupted under it returns -EINTR instead of starting again.
long no_restart_syscall(struct restart_block *restart)
{
	(void)restart;
	return -EINTR;
}

// Set by "print-fatal-signals=": report the signals that kill tasks.
unsigned long print_fatal_signals;

static int print_fatal_signals_setup(char *str)
{
	if (str)
		print_fatal_signals = simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(print_fatal_signals, print_fatal_signals_setup);

// Delivery, as the exception road consumes it: a forced fault signal keeps
// its information in fault_info until it is taken; a signal sent by another
// task brings its queued record. Job control and tracing stops come with the
// rest of the signal code.
#include <zelvo/uaccess.h>
#include <zelvo/panic.h>
#include <zelvo/byteorder.h>
#include <zelvo/irqflags.h>

int show_unhandled_signals = 1;

long restart_block_none(struct restart_block *restart) { return no_restart_syscall(restart); }

// The frames carry a set as one 64-bit word: signal n at bit n - 1.
static u64 sigset_word64(const kernel_sigset_t *set) { return (u64)(u32)set->sig[0] | ((u64)(u32)set->sig[1] << 32); }

static kernel_sigset_t sigset_of_word64(u64 word)
{
	kernel_sigset_t set;
	set.sig[0] = (unsigned long)(u32)word;
	set.sig[1] = (unsigned long)(u32)(word >> 32);
	return set;
}

u64 signal_blocked_word(const struct task_struct *t) { return sigset_word64(&t->blocked); }
u64 signal_saved_blocked_word(const struct task_struct *t) { return sigset_word64(&t->saved_blocked); }

static const u64 unblockable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));

void signal_set_blocked_current(u64 set)
{
	struct task_struct *t = current;
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	t->blocked = sigset_of_word64(set & ~unblockable);
	signal_pending_recalc(t);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

static struct k_sigaction *task_action(struct task_struct *t, int sig) { return &t->sighand->actions[sig - 1]; }

bool signal_unhandled(struct task_struct *t, int sig)
{
	unsigned long h = task_action(t, sig)->handler;
	return h == SIGHANDLER_DEFAULT || h == SIGHANDLER_IGNORE;
}

int force_sig_fault_errno(int sig, int code, unsigned long addr, int errno_value)
{
	struct task_struct *t = current;
	struct k_sigaction *ka = task_action(t, sig);
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	// A forced signal cannot be blocked or ignored away: it would loop on the fault.
	if (ka->handler == SIGHANDLER_IGNORE)
		ka->handler = SIGHANDLER_DEFAULT;
	sigset_del(&t->blocked, sig);
	t->fault_info = {sig, code, addr, errno_value};
	sigset_add(&t->pending.signal, sig);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	__atomic_fetch_or(&t->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
	return 0;
}

int force_sig_fault(int sig, int code, unsigned long addr) { return force_sig_fault_errno(sig, code, addr, 0); }

void force_sig(int sig) { force_sig_fault(sig, SI_KERNEL, 0); }

void force_fatal_signal(int sig)
{
	task_action(current, sig)->handler = SIGHANDLER_DEFAULT;
	force_sig(sig);
}

// Takes sig off a pending set, with its queued record if one came with it.
static bool pending_take(struct pending_set *p, int sig, struct user_siginfo *info)
{
	if (!sigset_has(&p->signal, sig))
		return false;
	struct sigqueue *found = nullptr;
	bool more = false;
	struct sigqueue *q;
	list_for_each_entry(q, &p->list, list) {
		if (q->info.si_signo != sig)
			continue;
		if (found) {
			more = true;
			break;
		}
		found = q;
	}
	if (!more)
		sigset_del(&p->signal, sig);
	if (found) {
		list_del_init(&found->list);
		info->sig_code = found->info.si_code;
		info->sig_errno = found->info.si_errno;
		info->sig_addr = (u32)found->info.kill.pid;
		sigqueue_free(found);
	}
	return true;
}

bool signal_get_next_to_deliver(struct ksignal *ksig)
{
	struct task_struct *t = current;
	unsigned long flags;

	spin_lock_irqsave(&t->sighand->siglock, flags);
	for (;;) {
		u64 ready = (sigset_word64(&t->pending.signal) | sigset_word64(&t->signal->shared_pending.signal)) &
			    ~sigset_word64(&t->blocked);
		if (!ready) {
			signal_pending_recalc(t);
			__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_NOTIFY_SIGNAL, __ATOMIC_RELAXED);
			spin_unlock_irqrestore(&t->sighand->siglock, flags);
			return false;
		}
		int sig = __builtin_ctzll(ready) + 1;

		memset(&ksig->info, 0, sizeof(ksig->info));
		ksig->info.sig_no = sig;
		ksig->info.sig_code = SI_KERNEL;
		if (!pending_take(&t->pending, sig, &ksig->info))
			pending_take(&t->signal->shared_pending, sig, &ksig->info);
		if (t->fault_info.signo == sig) {
			ksig->info.sig_code = t->fault_info.code;
			ksig->info.sig_errno = t->fault_info.errno_value;
			ksig->info.sig_addr = (u32)t->fault_info.addr;
			t->fault_info.signo = 0;
		}
		ksig->ka = *task_action(t, sig);
		ksig->sig = sig;
		if (ksig->ka.handler == SIGHANDLER_IGNORE)
			continue;
		if (ksig->ka.handler == SIGHANDLER_DEFAULT) {
			if (sig_kernel_ignore(sig))
				continue;
			spin_unlock_irqrestore(&t->sighand->siglock, flags);
			task_make_dead_after_oops(sig);
		}
		if (ksig->ka.flags & SA_RESETHAND)
			task_action(t, sig)->handler = SIGHANDLER_DEFAULT;
		spin_unlock_irqrestore(&t->sighand->siglock, flags);
		return true;
	}
}

void signal_setup_finish(int failed, struct ksignal *ksig, int stepping)
{
	(void)stepping;
	if (failed) {
		force_fatal_signal(SIGSEGV);
		return;
	}
	u64 block = sigset_word64(&ksig->ka.mask);
	if (!(ksig->ka.flags & SA_NODEFER))
		block |= sigmask64(ksig->sig);
	current->restore_blocked = false;
	signal_set_blocked_current(sigset_word64(&current->blocked) | block);
	if (current->altstack_flags & SS_AUTODISARM) {
		current->altstack_sp = 0;
		current->altstack_size = 0;
	}
}

int siginfo_copy_to_user(void __user *to, const struct user_siginfo *info)
{
	// The user sees the record in its own byte order: the target's, big-endian.
	struct user_siginfo be = {};
	be.sig_no = (s32)cpu_to_be32((u32)info->sig_no);
	be.sig_errno = (s32)cpu_to_be32((u32)info->sig_errno);
	be.sig_code = (s32)cpu_to_be32((u32)info->sig_code);
	be.sig_addr = cpu_to_be32(info->sig_addr);
	return copy_to_user(to, &be, sizeof(be)) ? -EFAULT : 0;
}

int altstack_restore(const void __user *uss)
{
	u32 w[3];
	if (copy_from_user(w, uss, sizeof(w)))
		return -EFAULT;
	current->altstack_sp = be32_to_cpu(w[0]);
	current->altstack_flags = be32_to_cpu(w[1]);
	current->altstack_size = be32_to_cpu(w[2]);
	return 0;
}
