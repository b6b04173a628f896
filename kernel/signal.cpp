// Signals: recording a signal in a task's or a group's pending record (with
// its siginfo when an entry can be had), choosing the thread that handles
// it, the group kill of a fatal signal; delivery on the way back to user
// mode with default actions and job control; actions, masks, waiting for
// signals and the alternate stack; and the signal system calls.
#include <zelvo/signal.h>
#include <zelvo/posix-timers.h>
#include <zelvo/sched/signal.h>
#include <zelvo/coredump.h>
#include <zelvo/sched/task.h>
#include <zelvo/pid.h>
#include <zelvo/pid_namespace.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/user_namespace.h>
#include <zelvo/uidgid.h>
#include <zelvo/ptrace.h>
#include <zelvo/slab.h>
#include <zelvo/restart_block.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/panic.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/byteorder.h>
#include <zelvo/irqflags.h>
#include <zelvo/task_work.h>
#include <zelvo/cgroup.h>
#include <zelvo/hrtimer.h>
#include <zelvo/time.h>
#include <zelvo/syscalls.h>
#include <zelvo/sysctl.h>
#include <zelvo/wait_bit.h>
#include <arch/ptrace.h>

// Sending runs signal_prepare, adds an entry and a bit to the target's own or shared pending_set,
// then lets signal_complete pick a thread and set its _TIF_SIGPENDING flag. That thread comes
// through signal_get_next_to_deliver, which dequeues, lets a tracer alter the signal, carries out
// default actions itself and hands back only signals that have a handler; signal_setup_finish then
// applies the handler's mask. Pending sets, blocked masks, the action table and the job control
// bits are shared state under the siglock, and the flag has to be recomputed when a mask or a
// pending set changes.
static struct kmem_cache *sigqueue_cachep;

void sigqueue_cache_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no test here.
	sigqueue_cachep = kmem_cache_create("sigqueue", sizeof(struct sigqueue), 4, SLAB_PANIC | SLAB_ACCOUNT, nullptr);
}

// The action flag set by a forced exit signal: later sigaction calls fail.
#define SA_IMMUTABLE 0x00800000UL
// Flags kept from user requests.
#define SA_USER_FLAGS 0xdc000807UL
// A marker, not an address: a kernel thread with this handler drops signals that are not forced,
// see sig_task_ignored.
#define SIGHANDLER_KTHREAD 3UL
#define MINSIGSTKSZ 2048
#define SS_MODE_MASK (~(unsigned int)SS_AUTODISARM)

// The masks cover one word, so a real-time signal answers false before sig_word_bit is applied to
// it.
static inline bool sig_in_mask(int sig, unsigned long low_mask) { return sig < SIGRTMIN_KERNEL && (low_mask & sig_word_bit(sig)); }
static inline bool sig_kernel_ignore(int sig) { return sig_in_mask(sig, SIG_DEFAULT_IGNORE_MASK); }
static inline bool sig_kernel_stop(int sig) { return sig_in_mask(sig, SIG_STOP_MASK); }
static inline bool sig_kernel_only(int sig) { return sig_in_mask(sig, SIG_KERNEL_ONLY_MASK); }
static inline bool sig_kernel_coredump(int sig) { return sig_in_mask(sig, SIG_COREDUMP_MASK); }

// The frames carry a set as one 64-bit word: signal n at bit n - 1.
static u64 sigset_word64(const kernel_sigset_t *set) { return (u64)(u32)set->sig[0] | ((u64)(u32)set->sig[1] << 32); }
// The inverse of sigset_word64. Signal 33 is bit 32 of the word and lands in bit 0 of sig[1].
static kernel_sigset_t sigset_of_word64(u64 word)
{
	kernel_sigset_t set;
	set.sig[0] = (unsigned long)(u32)word;
	set.sig[1] = (unsigned long)(u32)(word >> 32);
	return set;
}
static const u64 unblockable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));
static const u64 stop_signals = (u64)SIG_STOP_MASK;

// The table starts at signal 1, so signal 0 would index before it; a number from user space has to
// be range checked first, as signal_do_sigaction does.
static struct k_sigaction *task_action(struct task_struct *t, int sig) { return &t->sighand->actions[sig - 1]; }
static unsigned long sig_handler(struct task_struct *t, int sig) { return task_action(t, sig)->handler; }
static bool is_global_init(const struct task_struct *t) { return t->thread_group_id == 1; }

// ---- Siginfo layouts and user copies ----

// The highest signal-specific code of each signal that has them (0: none).
static int sig_code_limit(int sig)
{
	switch (sig) {
	case SIGILL: return 11;
	case SIGTRAP: return 6;
	case SIGBUS: return 5;
	case SIGFPE: return 15;
	case SIGSEGV: return 10;
	case SIGCHLD: return 6;
	case SIGPOLL: return 6;
	case SIGSYS: return 2;
	default: return 0;
	}
}

// Tells which siginfo fields are valid for a signal and code. A code within the signal's own limit
// picks that signal's layout; beyond it the code is judged alone. SIGSEGV with code 3 gives
// SIL_FAULT_BNDERR, SIGSYS with code 3 is past its limit of 2 and gives SIL_POLL, and SIGSEGV with
// code 11 gives SIL_KILL.
int siginfo_layout_of(int sig, int code)
{
	// Codes outside the range between 0 and SICODE_KERNEL tell how the signal was sent, so the
	// signal number plays no part in them.
	if (code <= 0 || code >= SICODE_KERNEL) {
		if (code == SI_TIMER)
			return SIL_TIMER;
		if (code == SICODE_POLL)
			return SIL_POLL;
		return code < 0 ? SIL_RT : SIL_KILL;
	}
	int limit = sig_in_mask(sig, SIG_SPECIFIC_CODES_MASK) ? sig_code_limit(sig) : 0;
	if (limit && code <= limit) {
		switch (sig) {
		case SIGCHLD: return SIL_CHLD;
		case SIGPOLL: return SIL_POLL;
		case SIGSYS: return SIL_SYS;
		case SIGTRAP: return code == 6 ? SIL_FAULT_PERF_EVENT : SIL_FAULT;
		case SIGBUS: return code >= 4 ? SIL_FAULT_MCEERR : SIL_FAULT;
		case SIGSEGV: return code == 3 ? SIL_FAULT_BNDERR : code == 4 ? SIL_FAULT_PKUERR : SIL_FAULT;
		default: return SIL_FAULT;
		}
	}
	return code <= 6 ? SIL_POLL : SIL_KILL;
}

// Whether the code names a layout the kernel knows; others must carry no tail.
static bool siginfo_code_known(int sig, int code)
{
	if (code == SI_USER || code == SICODE_KERNEL || (code < 0 && code >= -7) || code == -60)
		return true;
	if (code <= 0 || code > SICODE_KERNEL)
		return false;
	int limit = sig_in_mask(sig, SIG_SPECIFIC_CODES_MASK) ? sig_code_limit(sig) : 0;
	return limit ? code <= limit : code <= 6;
}

// signal_send_locked rewrites kill.pid and kill.uid for these layouts only; the others carry no
// sender to translate.
static bool siginfo_has_pid_uid(const struct siginfo_core *info)
{
	int layout = siginfo_layout_of(info->si_signo, info->si_code);
	return layout == SIL_KILL || layout == SIL_CHLD || layout == SIL_RT;
}

int siginfo_copy_to_user(void __user *to, const struct siginfo_core *info)
{
	// The user reads its record in its own byte order: big-endian words.
	u32 be[USER_SIGINFO_SIZE / 4] = {};
	const u32 *w = (const u32 *)info;
	for (unsigned int i = 0; i < sizeof(*info) / 4; i++)
		be[i] = cpu_to_be32(w[i]);
	// The whole user-sized record is written, so the words past siginfo_core arrive as the zeros
	// of the initializer and not as old stack contents.
	return copy_to_user(to, be, sizeof(be)) ? -EFAULT : 0;
}

// Copies in two steps: the part the kernel keeps first, then, if its code is not a known one, the
// rest of the user record just to check that it is zero. A nonzero tail gives -E2BIG, since its
// meaning would be lost without notice. The destination is already filled when the second step
// fails.
int siginfo_copy_from_user(struct siginfo_core *to, const void __user *from)
{
	u32 be[USER_SIGINFO_SIZE / 4];
	if (copy_from_user(be, from, sizeof(*to)))
		return -EFAULT;
	u32 *w = (u32 *)to;
	for (unsigned int i = 0; i < sizeof(*to) / 4; i++)
		w[i] = be32_to_cpu(be[i]);
	if (siginfo_code_known(to->si_signo, to->si_code))
		return 0;
	if (copy_from_user(be, (const char __user *)from + sizeof(*to), USER_SIGINFO_SIZE - sizeof(*to)))
		return -EFAULT;
	for (unsigned int i = 0; i < (USER_SIGINFO_SIZE - sizeof(*to)) / 4; i++)
		if (be[i])
			return -E2BIG;
	return 0;
}

// ---- The pending bit ----

static bool has_pending(const struct pending_set *p, const kernel_sigset_t *blocked)
{
	return sigset_any_unmasked(&p->signal, blocked);
}

// Sets the pending bit when something is there to act on; true then.
static bool signal_recalc_pending_task(struct task_struct *t)
{
	// Job control work and a freeze request count like a signal, because
	// signal_get_next_to_deliver is where the task acts on them. t->blocked filters the signals
	// but not these bits.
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

// Takes no lock itself. A signal recorded between the test and the clear would lose its flag, so
// the caller has to hold the siglock.
void recalc_sigpending(void) { signal_pending_recalc(current); }

// Sets the flag before the wakeup, so the woken task finds it when it tests signal_pending. The
// fatal argument widens the set of sleeps that are ended; ptrace_trap_notify uses it for a
// listening tracee too.
void signal_wake_task(struct task_struct *t, bool fatal)
{
	set_tsk_thread_flag(t, _TIF_SIGPENDING);
	unsigned int state = TASK_INTERRUPTIBLE;
	// A fatal signal also ends killable sleeps, stops and traced stops, unless a tracer holds the task.
	if (fatal && !(t->job_control & JC_PTRACE_FROZEN)) {
		t->job_control &= ~(JC_STOPPED | JC_TRACED);
		state = TASK_WAKEKILL | __TASK_TRACED | TASK_INTERRUPTIBLE;
	}
	// A running task is the current one here: it sees the bit on its way out.
	wake_up_state(t, state);
}

// ---- Queues ----

static void sigqueue_free(struct sigqueue *q)
{
	// A preallocated entry belongs to its timer and survives each delivery; sigqueue_release
	// clears the flag first when the entry is really to go.
	if (q->flags & SIGQUEUE_PREALLOC)
		return;
	if (q->ucounts)
		ucounts_dec_rlimit_put(q->ucounts, UCOUNT_RLIMIT_SIGPENDING);
	kmem_cache_free(sigqueue_cachep, q);
}

void flush_sigqueue(struct pending_set *queue)
{
	sigset_clear(&queue->signal);
	while (!list_empty(&queue->list)) {
		struct sigqueue *q = list_first_entry(&queue->list, struct sigqueue, list);
		// The entry is reinitialized, not just unlinked: a preallocated one lives on, and
		// list_empty on it must then say that it is not queued.
		list_del_init(&q->list);
		sigqueue_free(q);
	}
}

// Empties the group's shared record as well, so signals that other threads could have taken are
// gone too.
void flush_signals(struct task_struct *t)
{
	unsigned long flags;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	clear_tsk_thread_flag(t, _TIF_SIGPENDING);
	flush_sigqueue(&t->pending);
	flush_sigqueue(&t->signal->shared_pending);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
}

// Removes the signals of a 64-bit mask from a pending record, with their entries.
static void pending_remove(struct pending_set *p, u64 mask)
{
	u64 have = sigset_word64(&p->signal);
	// An entry is queued only together with its bit, so without the bit there is no need to walk
	// the list.
	if (!(have & mask))
		return;
	p->signal = sigset_of_word64(have & ~mask);
	struct sigqueue *q, *n;
	list_for_each_entry_safe(q, n, &p->list, list) {
		if (mask & sigmask64(q->info.si_signo)) {
			list_del_init(&q->list);
			sigqueue_free(q);
		}
	}
}

// Removes the signals from the group's record and every thread's own.
static void pending_remove_group(struct task_struct *p, u64 mask)
{
	struct task_struct *t;
	pending_remove(&p->signal->shared_pending, mask);
	// The threads' _TIF_SIGPENDING flags stay as they are. A thread flagged for a signal removed
	// here finds nothing to dequeue, and dequeue_signal recomputes its flag.
	for_each_thread(p, t)
		pending_remove(&t->pending, mask);
}

static DEFINE_RATELIMIT_STATE(dropped_signal_rs, 500, 10);

static void print_dropped_signal(int sig)
{
	// The switch is tested first so that messages that are turned off do not use up the rate
	// limit.
	if (!print_fatal_signals || !__ratelimit(&dropped_signal_rs))
		return;
	pr_info("%s/%d: reached RLIMIT_SIGPENDING, dropped signal %d\n", current->command_name, task_pid_nr(current), sig);
}

// An entry charged to the target's user; null past its pending-signal limit unless overridden.
static struct sigqueue *sigqueue_entry_alloc(struct task_struct *t, int sig, gfp_t gfp, int flags, bool override_rlimit)
{
	// Before the cache exists signals are recorded without their siginfo.
	if (!sigqueue_cachep)
		return nullptr;
	struct ucounts *ucounts = t->objective_cred->ucounts;
	// The charge is taken before the limit is tested, so the count includes this entry: with a
	// limit of 10 the tenth entry sees 10 and passes, the eleventh sees 11 and is refused.
	long sigpending = ucounts_inc_rlimit_get(ucounts, UCOUNT_RLIMIT_SIGPENDING, override_rlimit);
	if (!sigpending)
		return nullptr;
	struct sigqueue *q = nullptr;
	if (override_rlimit || (unsigned long)sigpending <= task_rlimit(t, RLIMIT_SIGPENDING))
		q = (struct sigqueue *)kmem_cache_alloc(sigqueue_cachep, gfp);
	else
		print_dropped_signal(sig);
	// Reached both when the limit refused the entry and when the allocation failed; either way the
	// charge must go back.
	if (!q) {
		ucounts_dec_rlimit_put(ucounts, UCOUNT_RLIMIT_SIGPENDING);
		return nullptr;
	}
	// The info field is left unset: sigqueue_fill writes it for ordinary sends, and the owner of a
	// preallocated entry has to do so itself.
	INIT_LIST_HEAD(&q->list);
	q->flags = flags;
	q->ucounts = ucounts;
	return q;
}

// ---- Sending ----

static bool sig_task_ignored(struct task_struct *t, int sig, bool force)
{
	unsigned long handler = sig_handler(t, sig);
	if (is_global_init(t) && sig_kernel_only(sig))
		return true;
	// A namespace's init dies only of what its ancestors force on it.
	if ((t->signal->flags & SIGNALF_UNKILLABLE) && handler == SIGHANDLER_DEFAULT &&
	    !(force && sig_kernel_only(sig)))
		return true;
	if ((t->flags & TASKF_KTHREAD) && handler == SIGHANDLER_KTHREAD && !force)
		return true;
	return handler == SIGHANDLER_IGNORE || (handler == SIGHANDLER_DEFAULT && sig_kernel_ignore(sig));
}

// blocked_before_wait counts as blocked because signal_timed_wait opens the mask only to be woken.
// Otherwise a waiter for SIGCHLD, which is ignored by default, would never see it recorded.
static bool sig_ignored(struct task_struct *t, int sig, bool force)
{
	// Blocked signals are recorded: the handler may change before they are unblocked.
	if (sigset_has(&t->blocked, sig) || sigset_has(&t->blocked_before_wait, sig))
		return false;
	// A tracer sees every signal but SIGKILL, even ignored ones.
	if (t->trace_flags && sig != SIGKILL)
		return false;
	return sig_task_ignored(t, sig, force);
}

static void ptrace_trap_notify(struct task_struct *t)
{
	// A listening tracee sits in a traced stop that a plain wake would not end, so its
	// JC_LISTENING bit is passed as the fatal argument to reach that state.
	if (jobctl_set_pending(t, JC_TRAP_NOTIFY))
		signal_wake_task(t, t->job_control & JC_LISTENING);
}

// Whether the signal is to be recorded at all; stop and continue signals
// cancel each other's pending instances.
static bool signal_prepare(int sig, struct task_struct *p, bool force)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	// Once the group is exiting, new signals have no one left to act on them and are dropped.
	if (signal->flags & SIGNALF_GROUP_EXIT) {
		// Only a dump in progress can still be cut short.
		return sig == SIGKILL && signal->core_dump_state;
	}
	if (sig_kernel_stop(sig)) {
		pending_remove_group(p, sigmask64(SIGCONT));
	} else if (sig == SIGCONT) {
		pending_remove_group(p, stop_signals);
		// The continuing itself is done here at send time, so it works even when SIGCONT is
		// blocked or ignored. Only running a handler is left to delivery.
		for_each_thread(p, t) {
			jobctl_clear_pending(t, JC_STOP_PENDING);
			if (t->trace_flags & TRACEF_SEIZED) {
				ptrace_trap_notify(t);
			} else {
				t->job_control &= ~JC_STOPPED;
				wake_up_state(t, __TASK_STOPPED);
			}
		}
		// Chooses what the parent is told: a completed stop is reported as continued, while a stop
		// that was still collecting threads is reported as the stop it cut short. The report
		// itself is made later, by the first thread to enter signal_get_next_to_deliver.
		unsigned int why = 0;
		if (signal->flags & SIGNALF_STOP_STOPPED)
			why = SIGNALF_CLD_CONTINUED;
		else if (signal->group_stop_count)
			why = SIGNALF_CLD_STOPPED;
		if (why) {
			WARN_ON_ONCE(signal->exec_waiter);
			signal->flags = why | SIGNALF_STOP_CONTINUED;
			signal->group_stop_count = 0;
			signal->group_exit_code = 0;
		}
	}
	return !sig_ignored(p, sig, force);
}

// Tells whether a thread is a good choice to handle the signal now. SIGKILL is taken even by a
// stopped thread, but a blocked mask or a thread past TASKF_EXITING rules it out first.
static bool wants_signal(int sig, struct task_struct *p)
{
	if (sigset_has(&p->blocked, sig) || (p->flags & TASKF_EXITING))
		return false;
	if (sig == SIGKILL)
		return true;
	if (p->state & (__TASK_STOPPED | __TASK_TRACED))
		return false;
	// A thread that already has something pending is passed over in favour of an idle one; the
	// current thread needs no wakeup and is always acceptable here.
	return p == current || !signal_pending(p);
}

// Picks the thread that handles a signal; a fatal one kills the group at once.
static void signal_complete(int sig, struct task_struct *p, enum pid_type type)
{
	struct signal_struct *signal = p->signal;
	struct task_struct *t;

	if (wants_signal(sig, p)) {
		t = p;
	} else if (type == PIDTYPE_PID || thread_group_empty(p)) {
		return;
	} else {
		// Walks the ring of threads from where the last choice ended, so successive signals spread
		// over the group. The list head is not a task and is stepped over. Coming back to the
		// start means that no thread wants the signal; it stays in the shared record until one
		// unblocks it.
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

	// Decides whether the signal is certain to kill the group. A thread inside signal_timed_wait
	// will take the signal as a value, and a tracer may cancel it, so neither case may start the
	// exit here, except that SIGKILL passes the tracer.
	if (sig_handler(t, sig) == SIGHANDLER_DEFAULT && !sig_in_mask(sig, SIG_FATAL_EXCLUDED_MASK) &&
	    (signal->core_dump_state || !(signal->flags & SIGNALF_GROUP_EXIT)) &&
	    !sigset_has(&t->blocked_before_wait, sig) && (sig == SIGKILL || !t->trace_flags)) {
		// A signal that dumps core is left to normal delivery, where do_coredump needs its siginfo
		// and the group must still be intact.
		if (!sig_kernel_coredump(sig)) {
			// Every thread dies: the group exit starts here with the signal.
			signal->flags = SIGNALF_GROUP_EXIT;
			signal->group_exit_code = sig;
			signal->group_stop_count = 0;
			struct task_struct *th;
			for_each_thread(p, th) {
				th->job_control &= ~JC_PENDING_MASK;
				// Only the bit is set, without an entry; signal_get_next_to_deliver clears it when
				// it sees the group exit.
				sigset_add(&th->pending.signal, SIGKILL);
				signal_wake_task(th, true);
			}
			return;
		}
	}
	signal_wake_task(t, sig == SIGKILL);
}

static void sigqueue_fill(struct sigqueue *q, int sig, struct siginfo_core *info, struct task_struct *t)
{
	// Cleared first because the special cases below set only some fields, and the record may be
	// copied to user mode later.
	memset(&q->info, 0, sizeof(q->info));
	if (info == SEND_SIG_NOINFO) {
		q->info.si_signo = sig;
		q->info.si_code = SI_USER;
		// The ids are written as the receiver sees them: the pid is 0 when the sender has none in
		// the target's namespace, and an unmapped uid becomes the overflow uid.
		q->info.kill.pid = __task_pid_nr_ns(current, PIDTYPE_TGID, task_active_pid_ns(t));
		q->info.kill.uid = from_kuid_munged(t->objective_cred->user_ns, current_uid());
	} else if (info == SEND_SIG_PRIV) {
		q->info.si_signo = sig;
		q->info.si_code = SICODE_KERNEL;
	} else {
		q->info = *info;
	}
}

// Forks under way in the group take what was sent to the whole process group or session.
static void forks_in_progress_add(struct task_struct *t, int sig)
{
	struct fork_in_progress *delayed;
	hlist_for_each_entry(delayed, &t->signal->forks_in_progress, node) {
		// The same cancelling as in signal_prepare, so the collected set does not hold SIGCONT and
		// a stop signal together.
		if (sig_kernel_stop(sig))
			sigset_del(&delayed->signal, SIGCONT);
		else if (sig == SIGCONT)
			sigset_del_mask(&delayed->signal, SIG_STOP_MASK);
		sigset_add(&delayed->signal, sig);
	}
}

// Records one signal; the siglock must be held. It returns 0 also when the signal was ignored or
// merged with a pending one, so success does not mean that a handler will run. -EAGAIN is left for
// real-time signals whose siginfo could not be queued.
int signal_send_core(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type, bool force)
{
	if (!signal_prepare(sig, t, force))
		return 0;
	struct pending_set *pending = type != PIDTYPE_PID ? &t->signal->shared_pending : &t->pending;
	// Standard signals do not count up: a second SIGUSR1 before the first is taken is dropped
	// along with its siginfo. Real-time signals go on and get an entry each.
	if (sig < SIGRTMIN_KERNEL && sigset_has(&pending->signal, sig))
		return 0;

	if (sig != SIGKILL && !(t->flags & TASKF_KTHREAD)) {
		// Standard signals from the kernel or from kill may exceed the pending limit; merging
		// keeps that to one entry per signal in a record. The test for the special values comes
		// first because those are not pointers to a siginfo.
		bool override = sig < SIGRTMIN_KERNEL && (siginfo_is_special(info) || info->si_code >= 0);
		struct sigqueue *q = sigqueue_entry_alloc(t, sig, GFP_ATOMIC, 0, override);
		if (q) {
			list_add_tail(&q->list, &pending->list);
			sigqueue_fill(q, sig, info, t);
		} else if (sig >= SIGRTMIN_KERNEL && !siginfo_is_special(info) && info->si_code != SI_USER) {
			// Queued real-time signals are not lost silently: the sender may retry.
			return -EAGAIN;
		}
	}

	__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 0, nullptr);
	// The bit is set even when no entry could be had. pending_collect then makes up a bare
	// siginfo, so the signal arrives but its details are lost.
	sigset_add(&pending->signal, sig);
	// Types past PIDTYPE_TGID are sends to many processes: pgrp_send_signal passes PIDTYPE_PGID
	// and kill with pid -1 passes PIDTYPE_MAX.
	if (type > PIDTYPE_TGID)
		forks_in_progress_add(t, sig);
	signal_complete(sig, t, type);
	return 0;
}

// Works out whether the target must treat the signal as forced, and rewrites the sender's ids in
// info, in place, for the target's namespaces. The siglock is held by the caller.
int signal_send_locked(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type)
{
	bool force = false;
	struct pid_namespace *target_ns = task_active_pid_ns(t);

	if (info == SEND_SIG_NOINFO) {
		// A sender in an ancestor namespace is the kernel to the target.
		force = !__task_pid_nr_ns(current, PIDTYPE_TGID, target_ns);
	} else if (info == SEND_SIG_PRIV) {
		force = true;
	} else if (siginfo_has_pid_uid(info)) {
		struct user_namespace *t_user_ns = t->objective_cred->user_ns;
		if (current_user_ns() != t_user_ns) {
			// The uid came in as the sender's namespace numbers it, so it goes through the
			// kernel's own id before it is expressed in the target's namespace.
			kuid_t uid = make_kuid(current_user_ns(), info->kill.uid);
			info->kill.uid = from_kuid_munged(t_user_ns, uid);
		}
		force = info->si_code == SICODE_KERNEL;
		// A sender without a number in the target's pid namespace is shown as pid 0, and its
		// signal counts as forced, which lets SIGKILL reach that namespace's init.
		if (!__task_pid_nr_ns(current, PIDTYPE_TGID, target_ns)) {
			info->kill.pid = 0;
			force = true;
		}
	}
	return signal_send_core(sig, info, t, type, force);
}

int task_send_signal(int sig, struct siginfo_core *info, struct task_struct *t, enum pid_type type)
{
	unsigned long flags;
	struct sighand_struct *sighand = READ_ONCE(t->sighand);
	if (!sighand)
		return -ESRCH;
	spin_lock_irqsave(&sighand->siglock, flags);
	// Looked at again under the lock, because an exiting task may have given up its handler table
	// since the first read. The local pointer is the one unlocked, whatever the task's field says
	// by then.
	int ret = t->sighand ? signal_send_locked(sig, info, t, type) : -ESRCH;
	spin_unlock_irqrestore(&sighand->siglock, flags);
	return ret;
}

// Codes above 0 mark signals raised by the kernel, which skip the permission check.
// SEND_SIG_NOINFO counts as a user's signal although it carries no code.
static bool si_fromuser(const struct siginfo_core *info)
{
	return info == SEND_SIG_NOINFO || (!siginfo_is_special(info) && info->si_code <= 0);
}

// Senders from user space need the target's uid or CAP_KILL.
static int signal_check_kill_permission(int sig, struct siginfo_core *info, struct task_struct *t)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	if (!si_fromuser(info) || same_thread_group(current, t))
		return 0;
	const struct cred *cred = current_cred();
	const struct cred *tcred = t->objective_cred;
	// The sender's real or effective uid must match the target's real or saved uid. The target's
	// effective uid is not consulted.
	if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) || uid_eq(cred->uid, tcred->suid) ||
	    uid_eq(cred->uid, tcred->uid) || ns_capable(tcred->user_ns, CAP_KILL))
		return 0;
	// SIGCONT may go to a process of the sender's own session whatever its uid, so a shell can
	// continue a job that has changed its uid.
	if (sig == SIGCONT) {
		struct pid *sid = task_session(t);
		if (!sid || sid == task_session(current))
			return 0;
	}
	return -EPERM;
}

int group_send_signal(int sig, struct siginfo_core *info, struct task_struct *p, enum pid_type type)
{
	int ret = signal_check_kill_permission(sig, info, p);
	// Signal 0 sends nothing: the caller only learns whether the target may be signalled.
	if (!ret && sig)
		ret = task_send_signal(sig, info, p, type);
	return ret;
}

int pid_send_signal(int sig, struct siginfo_core *info, struct pid *pid)
{
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	// The pid may name a single thread, but PIDTYPE_TGID puts the signal in the shared record,
	// where another thread of the group may take it.
	return group_send_signal(sig, info, p, PIDTYPE_TGID);
}

// One member reached is enough for 0. If none was, the last member's error is returned, and a null
// or empty group gives -ESRCH. The callers here hold tasklist_lock so that the membership stays
// put during the walk.
int pgrp_send_signal(int sig, struct siginfo_core *info, struct pid *pgrp)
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

// Makes no permission check, and PIDTYPE_PID keeps the signal to this one thread.
int send_sig_info(int sig, struct siginfo_core *info, struct task_struct *p)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	return task_send_signal(sig, info, p, PIDTYPE_PID);
}

int send_sig(int sig, struct task_struct *p, int priv)
{
	return send_sig_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p);
}

// A memory error's SIGBUS: codes 4 (action required) and 5 (action optional) only.
static struct siginfo_core mceerr_siginfo(int code, unsigned long addr, short lsb)
{
	WARN_ON(code != 4 && code != 5);
	struct siginfo_core info = {};
	info.si_signo = SIGBUS;
	info.si_code = code;
	info.fault.addr = (u32)addr;
	// After the conversion to big-endian the upper half of the word comes first in user memory, so
	// the shift puts the short at the word's start: lsb 12 becomes 0x000c0000 and is stored as the
	// bytes 00 0c 00 00.
	info.fault.lsb_word = (u32)(u16)lsb << 16;
	return info;
}

int send_sig_mceerr(int code, unsigned long addr, short lsb, struct task_struct *t)
{
	struct siginfo_core info = mceerr_siginfo(code, addr, lsb);
	return send_sig_info(SIGBUS, &info, t);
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

// Permission is judged by the cred passed in and not by current, with no capability to fall back
// on. signal_send_core is called directly for the same reason: signal_send_locked would derive
// force from current's namespaces. Signal 0 only checks.
int kill_pid_usb_asyncio(int sig, int errno_value, unsigned long addr, struct pid *pid, const struct cred *cred)
{
	if (!valid_signal((unsigned long)sig))
		return -EINVAL;
	struct siginfo_core info = {};
	info.si_signo = sig;
	info.si_errno = errno_value;
	info.si_code = SI_ASYNCIO;
	info.fault.addr = (u32)addr;
	rcu_read_lock();
	int ret = -ESRCH;
	struct task_struct *p = pid_task(pid, PIDTYPE_PID);
	if (p) {
		const struct cred *tcred = p->objective_cred;
		ret = -EPERM;
		if (uid_eq(cred->euid, tcred->suid) || uid_eq(cred->euid, tcred->uid) ||
		    uid_eq(cred->uid, tcred->suid) || uid_eq(cred->uid, tcred->uid)) {
			ret = 0;
			if (sig) {
				unsigned long flags;
				ret = -ESRCH;
				if (p->sighand) {
					spin_lock_irqsave(&p->sighand->siglock, flags);
					ret = signal_send_core(sig, &info, p, PIDTYPE_TGID, false);
					spin_unlock_irqrestore(&p->sighand->siglock, flags);
				}
			}
		}
	}
	rcu_read_unlock();
	return ret;
}

// ---- Forced signals ----

int signal_force_on_task(struct siginfo_core *info, struct task_struct *t, int mode)
{
	unsigned long flags;
	int sig = info->si_signo;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	struct k_sigaction *action = task_action(t, sig);
	bool blocked = sigset_has(&t->blocked, sig);
	// A forced signal cannot be blocked or ignored away: it would loop on its cause.
	if (blocked || action->handler == SIGHANDLER_IGNORE || mode != SIGFORCE_CURRENT) {
		action->handler = SIGHANDLER_DEFAULT;
		if (mode == SIGFORCE_EXIT)
			action->flags |= SA_IMMUTABLE;
		if (blocked) {
			sigset_del(&t->blocked, sig);
			signal_recalc_pending_task(t);
		}
	}
	// Without this, a namespace's init would have a default SIGSEGV dropped by sig_task_ignored
	// and would run into the same fault again. A traced task keeps the flag unless the exit is
	// forced.
	if (action->handler == SIGHANDLER_DEFAULT && (!t->trace_flags || mode == SIGFORCE_EXIT))
		t->signal->flags &= ~SIGNALF_UNKILLABLE;
	// Sent to the thread alone: a fault concerns the thread that caused it, not whichever one has
	// the signal unblocked.
	int ret = signal_send_locked(sig, info, t, PIDTYPE_PID);
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
	return ret;
}

static int force_info(int sig, int code, int errno_value, unsigned long addr, int mode)
{
	struct siginfo_core info = {};
	info.si_signo = sig;
	info.si_errno = errno_value;
	info.si_code = code;
	info.fault.addr = (u32)addr;
	return signal_force_on_task(&info, current, mode);
}

int force_sig_fault_errno(int sig, int code, unsigned long addr, int errno_value)
{
	return force_info(sig, code, errno_value, addr, SIGFORCE_CURRENT);
}

int force_sig_fault(int sig, int code, unsigned long addr) { return force_sig_fault_errno(sig, code, addr, 0); }

void force_sig(int sig) { force_info(sig, SICODE_KERNEL, 0, 0, SIGFORCE_CURRENT); }

void force_fatal_signal(int sig) { force_info(sig, SICODE_KERNEL, 0, 0, SIGFORCE_DEFAULT); }

void force_exit_signal(int sig) { force_info(sig, SICODE_KERNEL, 0, 0, SIGFORCE_EXIT); }

int force_sig_mceerr(int code, unsigned long addr, short lsb)
{
	struct siginfo_core info = mceerr_siginfo(code, addr, lsb);
	return signal_force_on_task(&info, current, SIGFORCE_CURRENT);
}

int force_sig_ptrace_errno_trap(int errno_value, unsigned long addr)
{
	return force_info(SIGTRAP, TRAP_HWBKPT, errno_value, addr, SIGFORCE_CURRENT);
}

int force_sig_seccomp(int syscall, int reason, bool force_coredump)
{
	struct siginfo_core info = {};
	info.si_signo = SIGSYS;
	info.si_code = 1;
	info.si_errno = reason;
	struct pt_regs *regs = current->thread.regs;
	// A task without user registers reports 0 as the call address.
	info.sys.call_addr = regs ? (u32)regs->nip : 0;
	info.sys.syscall = syscall;
	info.sys.arch = 20;
	// SIGFORCE_EXIT rules out a SIGSYS handler; the other mode lets the program's handler run.
	return signal_force_on_task(&info, current, force_coredump ? SIGFORCE_EXIT : SIGFORCE_CURRENT);
}

// ---- POSIX timer entries ----

struct sigqueue *sigqueue_alloc_prealloc(void)
{
	return sigqueue_entry_alloc(current, 0, GFP_KERNEL, SIGQUEUE_PREALLOC, false);
}

// Ends the timer's ownership of its entry. Clearing the flag and testing the list under one hold
// of the lock settles who frees it, here or the dequeue, so it is freed once. The lock is
// current's, so the caller must share the sighand on which the entry may be queued.
void sigqueue_release(struct sigqueue *q)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	spinlock_t *lock = &current->sighand->siglock;
	spin_lock_irq(lock);
	q->flags &= ~SIGQUEUE_PREALLOC;
	// Still queued: the dequeue frees it.
	bool queued = !list_empty(&q->list);
	spin_unlock_irq(lock);
	if (!queued)
		sigqueue_free(q);
}

// Queues a timer's own entry. Returns 0 when it was queued or counted as an overrun, 1 when the
// signal is ignored, and -1 when the target is gone.
int sigqueue_send_preallocated(struct sigqueue *q, struct pid *pid, enum pid_type type)
{
	BUG_ON(!(q->flags & SIGQUEUE_PREALLOC));
	int sig = q->info.si_signo;
	int ret = -1;
	unsigned long flags;
	rcu_read_lock();
	struct task_struct *t = pid_task(pid, PIDTYPE_PID);
	// For a signal to the whole process, the running thread is the cheapest one to take it, unless
	// it is exiting.
	if (t && type != PIDTYPE_PID && same_thread_group(t, current) && !(current->flags & TASKF_EXITING))
		t = current;
	if (!t || !t->sighand)
		goto out;
	spin_lock_irqsave(&t->sighand->siglock, flags);
	ret = 1;
	if (!signal_prepare(sig, t, false))
		goto unlock;
	ret = 0;
	// One entry cannot be on the list twice, so an expiry that finds it still queued is only
	// counted. Three expiries before the signal is taken leave one entry with an overrun of 2.
	if (!list_empty(&q->list)) {
		BUG_ON(q->info.si_code != SI_TIMER);
		q->info.timer.overrun++;
		goto unlock;
	}
	q->info.timer.overrun = 0;
	__wake_up(&t->sighand->signalfd_wqh, TASK_NORMAL, 0, nullptr);
	{
		struct pending_set *pending = type == PIDTYPE_PID ? &t->pending : &t->signal->shared_pending;
		list_add_tail(&q->list, &pending->list);
		sigset_add(&pending->signal, sig);
	}
	signal_complete(sig, t, type);
unlock:
	spin_unlock_irqrestore(&t->sighand->siglock, flags);
out:
	rcu_read_unlock();
	return ret;
}

// ---- Dequeueing ----

// Takes one instance of sig off a record: its entry's siginfo, or a bare one.
// True when it was a POSIX timer's entry that asks for the timer's rearm.
static bool pending_collect(struct pending_set *p, int sig, struct siginfo_core *info)
{
	bool rearm = false;
	struct sigqueue *found = nullptr, *q;
	bool more = false;
	// The first match is the one taken, which keeps instances of a signal in the order sent; the
	// walk goes on only to learn whether a second exists.
	list_for_each_entry(q, &p->list, list) {
		if (q->info.si_signo != sig)
			continue;
		if (found) {
			more = true;
			break;
		}
		found = q;
	}
	// The bit falls with the last instance: with two entries of signal 40 the first call leaves it
	// set and the second clears it.
	if (!more)
		sigset_del(&p->signal, sig);
	if (found) {
		list_del_init(&found->list);
		*info = found->info;
		// Has to be worked out before sigqueue_free, which may release the entry.
		rearm = (found->flags & SIGQUEUE_PREALLOC) && info->si_code == SI_TIMER && info->timer.priv;
		sigqueue_free(found);
	} else {
		// A pending bit without an entry, as for SIGKILL or when the allocation was refused: the
		// sender is unknown and reads as pid 0 and uid 0.
		memset(info, 0, sizeof(*info));
		info->si_signo = sig;
		info->si_code = SI_USER;
	}
	return rearm;
}

// The next signal of a record: synchronous ones first among 1..32, else the lowest.
static int pending_next(const struct pending_set *p, const kernel_sigset_t *mask)
{
	unsigned long low = p->signal.sig[0] & ~mask->sig[0];
	if (low) {
		if (low & SIG_SYNCHRONOUS_MASK)
			low &= SIG_SYNCHRONOUS_MASK;
		return __builtin_ctzl(low) + 1;
	}
	unsigned long high = p->signal.sig[1] & ~mask->sig[1];
	// Bit 0 of the high word gives 0 + 1 + 32 = 33. A result of 0 means that nothing unmasked is
	// pending.
	return high ? __builtin_ctzl(high) + 1 + SIGSET_WORD_BITS : 0;
}

static int pending_dequeue(struct pending_set *p, const kernel_sigset_t *mask, struct siginfo_core *info,
			   bool *rearm)
{
	int sig = pending_next(p, mask);
	if (sig)
		*rearm = pending_collect(p, sig, info);
	return sig;
}

// Takes the next signal outside the mask, from the thread's own record before the group's. Called
// with the siglock held and returns with it held, but may release it in between for a timer, so
// state read before the call must be read again.
int dequeue_signal(struct task_struct *tsk, const kernel_sigset_t *mask, struct siginfo_core *info,
		   enum pid_type *type)
{
	bool rearm = false;
	*type = PIDTYPE_PID;
	int sig = pending_dequeue(&tsk->pending, mask, info, &rearm);
	if (!sig) {
		*type = PIDTYPE_TGID;
		sig = pending_dequeue(&tsk->signal->shared_pending, mask, info, &rearm);
		// The real-time interval timer's period starts again when its signal is taken.
		if (sig == SIGALRM)
			itimer_real_rearm_at_dequeue(tsk->signal);
	}
	signal_pending_recalc(tsk);
	// Remembers that a stop signal was taken. A SIGCONT that comes before the stop is carried out
	// clears this bit through jobctl_clear_pending, and signal_do_stop then gives up.
	if (sig && sig_kernel_stop(sig))
		tsk->job_control |= JC_STOP_DEQUEUED;
	if (rearm) {
		// The timer's lock comes before the siglock: rearm without it.
		spin_unlock(&tsk->sighand->siglock);
		posix_timer_rearm_at_dequeue(info);
		spin_lock(&tsk->sighand->siglock);
		// The field is the kernel's own rearm mark and must not show in the siginfo passed to the
		// user.
		info->timer.priv = 0;
	}
	return sig;
}

// A fault's own signal goes first: the first queued synchronous entry sent by the kernel.
static int dequeue_synchronous(struct task_struct *t, struct siginfo_core *info)
{
	struct sigqueue *q, *found = nullptr;
	list_for_each_entry(q, &t->pending.list, list) {
		int sig = q->info.si_signo;
		// An instance sent with kill has a code of 0 or less and waits its turn. The kernel's own
		// goes first because its siginfo describes the registers as they are now, before another
		// handler's frame changes them.
		if (q->info.si_code > 0 && sig_in_mask(sig, SIG_SYNCHRONOUS_MASK) && !sigset_has(&t->blocked, sig)) {
			found = q;
			break;
		}
	}
	if (!found)
		return 0;
	int sig = found->info.si_signo;
	bool more = false;
	// Entries before the found one need no look for the bit: a standard signal has one entry in a
	// record.
	for (q = list_next_entry(found, list); &q->list != &t->pending.list; q = list_next_entry(q, list))
		if (q->info.si_signo == sig)
			more = true;
	if (!more)
		sigset_del(&t->pending.signal, sig);
	list_del_init(&found->list);
	*info = found->info;
	sigqueue_free(found);
	signal_pending_recalc(t);
	return sig;
}

// ---- Job control ----

bool jobctl_set_pending(struct task_struct *task, unsigned int mask)
{
	BUG_ON(mask & ~(JC_STOP_SIGMASK | JC_PENDING_MASK | JC_STOP_CONSUME | JC_TRAPPING));
	if ((task->flags & TASKF_EXITING) || (task->signal->flags & SIGNALF_GROUP_EXIT))
		return false;
	// The signal number is a field, not a set of flags, so the old one is cleared first: 19 and 20
	// ORed together would read as 23.
	if (mask & JC_STOP_SIGMASK)
		task->job_control &= ~JC_STOP_SIGMASK;
	task->job_control |= mask;
	return true;
}

static void jobctl_trapping_done(struct task_struct *task)
{
	if (task->job_control & JC_TRAPPING) {
		task->job_control &= ~JC_TRAPPING;
		// The address of job_control is the key, so a waiter has to wait on that same word.
		wake_up_var(&task->job_control);
	}
}

void jobctl_clear_pending(struct task_struct *task, unsigned int mask)
{
	BUG_ON(mask & ~JC_PENDING_MASK);
	// These two bits mean nothing without the pending stop. Dropping JC_STOP_DEQUEUED is what
	// cancels a stop whose signal was already taken.
	if (mask & JC_STOP_PENDING)
		mask |= JC_STOP_CONSUME | JC_STOP_DEQUEUED;
	task->job_control &= ~mask;
	// With no trap or stop left to enter, whoever waits for the task to become trapped would wait
	// for nothing, so it is released.
	if (!(task->job_control & JC_PENDING_MASK))
		jobctl_trapping_done(task);
}

// Counts the task out of the stop in progress and returns true for the one that completes it,
// which then has to notify the parent. With three threads the count goes 3, 2, 1, 0 and the third
// caller gets true. A task without JC_STOP_CONSUME was never counted and changes nothing.
bool jobctl_participate_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = task->signal;
	bool consume = task->job_control & JC_STOP_CONSUME;
	task->job_control &= ~(JC_STOP_PENDING | JC_STOP_CONSUME | JC_STOP_DEQUEUED);
	if (!consume)
		return false;
	if (!WARN_ON_ONCE(sig->group_stop_count == 0))
		sig->group_stop_count--;
	if (!sig->group_stop_count && !(sig->flags & SIGNALF_STOP_STOPPED)) {
		sig->flags = SIGNALF_STOP_STOPPED;
		return true;
	}
	return false;
}

// Makes a task follow the stop that current's group is in. While the stop is still collecting
// threads the task is counted and must consume its share; once the stop is complete it only has to
// stop, so it gets no JC_STOP_CONSUME.
void jobctl_join_group_stop(struct task_struct *task)
{
	struct signal_struct *sig = current->signal;
	unsigned int signr = current->job_control & JC_STOP_SIGMASK;
	if (sig->group_stop_count) {
		sig->group_stop_count++;
		task->job_control |= JC_STOP_PENDING | JC_STOP_CONSUME | signr;
	} else if (sig->flags & SIGNALF_STOP_STOPPED) {
		task->job_control |= JC_STOP_PENDING | signr;
	}
}

// One tick is 10 ms: 1.5 seconds of run time, 1500000000 ns, gives 150.
static inline s32 ns_to_clock_ticks(u64 ns) { return (s32)(ns / 10000000ULL); }

void signal_notify_parent_stop(struct task_struct *tsk, bool for_tracer, int why)
{
	struct task_struct *parent;
	// A tracer hears about the very thread; the real parent hears about the process, through its
	// leader.
	if (for_tracer) {
		parent = tsk->parent;
	} else {
		tsk = tsk->group_leader;
		parent = tsk->origin_parent;
	}
	struct siginfo_core info = {};
	info.si_signo = SIGCHLD;
	info.si_code = why;
	info.child.pid = __task_pid_nr_ns(tsk, PIDTYPE_PID, task_active_pid_ns(parent));
	info.child.uid = from_kuid_munged(parent->objective_cred->user_ns, tsk->objective_cred->uid);
	info.child.utime = ns_to_clock_ticks(tsk->utime);
	info.child.stime = ns_to_clock_ticks(tsk->stime);
	switch (why) {
	case CLD_CONTINUED: info.child.status = SIGCONT; break;
	case CLD_STOPPED: info.child.status = tsk->signal->group_exit_code & 0x7f; break;
	case CLD_TRAPPED: info.child.status = tsk->exit_code & 0x7f; break;
	default: BUG();
	}
	unsigned long flags;
	struct sighand_struct *sighand = parent->sighand;
	spin_lock_irqsave(&sighand->siglock, flags);
	const struct k_sigaction *ka = &sighand->actions[SIGCHLD - 1];
	// Only the signal is optional. Waiters are woken in either case, since a wait call can report
	// the stop without SIGCHLD. signal_send_core is used directly because the ids above are
	// already those the parent sees.
	if (ka->handler != SIGHANDLER_IGNORE && !(ka->flags & SA_NOCLDSTOP))
		signal_send_core(SIGCHLD, &info, parent, PIDTYPE_TGID, false);
	__wake_up_sync_key(&parent->signal->wait_chldexit, TASK_INTERRUPTIBLE, tsk);
	spin_unlock_irqrestore(&sighand->siglock, flags);
}

// Siglock held on entry; dropped while stopped. True when the task stopped.
static bool signal_do_stop(int signr)
{
	struct task_struct *t = current;
	struct signal_struct *sig = t->signal;

	if (!(t->job_control & JC_STOP_PENDING)) {
		unsigned int gstop = JC_STOP_PENDING | JC_STOP_CONSUME;
		// A missing JC_STOP_DEQUEUED means that a SIGCONT came in after the stop signal was taken,
		// so the stop is void.
		if (!(t->job_control & JC_STOP_DEQUEUED) || signal_group_exit(sig))
			return false;
		// A group that is already stopped keeps the signal that first stopped it as its reported
		// code.
		if (!(sig->flags & SIGNALF_STOP_STOPPED))
			sig->group_exit_code = signr;
		sig->group_stop_count = 0;
		if (jobctl_set_pending(t, (unsigned int)signr | gstop))
			sig->group_stop_count++;
		struct task_struct *other;
		for_each_thread(t, other) {
			// Threads that are dead or already stopped will not come here to be counted out;
			// counting them would keep the stop from completing.
			if (other == t || other->exit_state || (other->job_control & JC_STOPPED))
				continue;
			if (!jobctl_set_pending(other, (unsigned int)signr | gstop))
				continue;
			sig->group_stop_count++;
			if (other->trace_flags & TRACEF_SEIZED)
				ptrace_trap_notify(other);
			else
				signal_wake_task(other, false);
		}
	}

	if (!t->trace_flags) {
		bool notify = jobctl_participate_group_stop(t);
		t->job_control |= JC_STOPPED;
		// The state is set before the lock is released, so a SIGCONT arriving before schedule
		// makes the task runnable again instead of being missed.
		set_current_state(TASK_STOPPED);
		spin_unlock_irq(&t->sighand->siglock);
		// Done after the unlock because the notification takes tasklist_lock and the parent's
		// siglock.
		if (notify) {
			read_lock(&tasklist_lock);
			signal_notify_parent_stop(t, false, CLD_STOPPED);
			read_unlock(&tasklist_lock);
		}
		cgroup_freezer_task_parked();
		schedule();
		cgroup_freezer_task_unparked(true);
		return true;
	}
	// A tracee stops in the traced stop instead, as a trap.
	jobctl_set_pending(t, JC_TRAP_STOP);
	// The siglock is still held here, unlike after a real stop; the delivery loop then finds
	// JC_TRAP_STOP and enters the trap.
	return false;
}

void task_exit_signals(struct task_struct *tsk)
{
	// Alone, or in a group that is dying as a whole, there is no thread to hand signals to.
	if (thread_group_empty(tsk) || (tsk->signal->flags & SIGNALF_GROUP_EXIT)) {
		tsk->flags |= TASKF_EXITING;
		return;
	}
	bool notify = false;
	spin_lock_irq(&tsk->sighand->siglock);
	// Set under the siglock so that signal_complete, which also runs under it, no longer chooses
	// this thread.
	tsk->flags |= TASKF_EXITING;
	if (signal_pending(tsk)) {
		// Group signals this thread would have taken go to a thread that stays.
		kernel_sigset_t retarget = tsk->signal->shared_pending.signal;
		retarget.sig[0] &= ~tsk->blocked.sig[0];
		retarget.sig[1] &= ~tsk->blocked.sig[1];
		struct task_struct *t;
		for_each_thread(tsk, t) {
			if (sigset_is_empty(&retarget))
				break;
			if (t == tsk || (t->flags & TASKF_EXITING))
				continue;
			if (!sigset_any_unmasked(&retarget, &t->blocked))
				continue;
			// Keeps only what this thread blocks and which still needs a taker: from signals 10
			// and 12, a thread that blocks just 12 leaves 12 for the next one.
			retarget.sig[0] &= t->blocked.sig[0];
			retarget.sig[1] &= t->blocked.sig[1];
			// A thread with the flag already set looks at the shared record anyway.
			if (!signal_pending(t))
				signal_wake_task(t, false);
		}
		// The thread leaves without stopping, so it is counted out here; otherwise
		// group_stop_count would not reach 0. It may be the last one awaited, which makes the
		// report to the parent its job.
		if (tsk->job_control & JC_STOP_PENDING)
			notify = jobctl_participate_group_stop(tsk);
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	if (notify) {
		read_lock(&tasklist_lock);
		signal_notify_parent_stop(tsk, false, CLD_STOPPED);
		read_unlock(&tasklist_lock);
	}
}

// Sends SIGKILL to the other threads and returns how many the caller has to wait for. Threads
// already exiting are counted but not signalled again; a user worker that is not also an I/O
// worker is signalled but not counted. It takes no lock itself.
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
		signal_wake_task(t, true);
	}
	return count;
}

// ---- Delivery ----

int print_fatal_signals;
int show_unhandled_signals = 1;

static int print_fatal_signals_setup(char *str)
{
	if (str)
		print_fatal_signals = (int)simple_strtoul(str, nullptr, 0);
	return 1;
}
boot_switch(print_fatal_signals, print_fatal_signals_setup);

static void print_fatal_signal(int signr)
{
	pr_info("%s: potentially unexpected fatal signal %d.\n", current->command_name, signr);
}

// The tracer's answer to a signal report; 0 cancels it. Siglock held.
static int ptrace_signal(int signr, struct siginfo_core *info, enum pid_type type)
{
	// Set in advance because the tracer may answer with a stop signal, which signal_do_stop
	// accepts only with this bit. A SIGCONT during the traced stop clears it again.
	current->job_control |= JC_STOP_DEQUEUED;
	signr = ptrace_stop_current(signr, CLD_TRAPPED, 0, info);
	if (!signr)
		return 0;
	// A changed signal comes from the tracer.
	if (signr != info->si_signo) {
		memset(info, 0, sizeof(*info));
		info->si_signo = signr;
		info->si_code = SI_USER;
		struct task_struct *tracer = current->parent;
		info->kill.pid = __task_pid_nr_ns(tracer, PIDTYPE_TGID, task_active_pid_ns(current));
		info->kill.uid = from_kuid_munged(current_user_ns(), tracer->objective_cred->uid);
	}
	// Now blocked, or behind a fatal one: back on the queue.
	if (sigset_has(&current->blocked, signr) || sigset_has(&current->pending.signal, SIGKILL)) {
		// The signal goes back to the record it came from, as told by type.
		signal_send_core(signr, info, current, type, false);
		return 0;
	}
	return signr;
}

// Parks the current task for its cgroup's freezer, siglock held (released
// here). Only a thaw or a fatal signal wakes it for good; anything else
// sends it back here.
static void signal_freezer_trap(void)
{
	struct task_struct *t = current;
	__set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
	// With the flag left set, schedule would not let an interruptible task sleep. A later
	// recalculation sets it again while JC_TRAP_FREEZE stands.
	clear_tsk_thread_flag(t, _TIF_SIGPENDING);
	spin_unlock_irq(&t->sighand->siglock);
	cgroup_freezer_task_parked();
	schedule();
}

// Returns true with a signal, its siginfo and a copy of its action when a handler is to run, and
// false when there is nothing to do. Stops, traps and ignored signals are dealt with inside the
// loop, and a fatal signal does not come back at all.
bool signal_get_next_to_deliver(struct delivered_signal *ksig)
{
	struct task_struct *t = current;
	struct sighand_struct *sighand = t->sighand;
	struct signal_struct *signal = t->signal;
	int signr;

	// Cleared before the work is run, so work added meanwhile can raise the flag again.
	clear_tsk_thread_flag(t, _TIF_NOTIFY_SIGNAL);
	if (task_work_pending(t))
		task_work_run_pending();
	if (!test_tsk_thread_flag(t, _TIF_SIGPENDING))
		return false;

relock:
	spin_lock_irq(&sighand->siglock);
	// The report that signal_prepare left behind when SIGCONT was sent. The lock has to be
	// released to make it, so the checks start over afterwards.
	if (signal->flags & (SIGNALF_CLD_STOPPED | SIGNALF_CLD_CONTINUED)) {
		int why = (signal->flags & SIGNALF_CLD_CONTINUED) ? CLD_CONTINUED : CLD_STOPPED;
		signal->flags &= ~(SIGNALF_CLD_STOPPED | SIGNALF_CLD_CONTINUED);
		spin_unlock_irq(&sighand->siglock);
		read_lock(&tasklist_lock);
		signal_notify_parent_stop(t, false, why);
		struct task_struct *leader = t->group_leader;
		// A tracer in another process than the real parent gets its own report; in the same one
		// the first report is enough.
		if (leader->trace_flags && !same_thread_group(leader->parent, leader->origin_parent))
			signal_notify_parent_stop(leader, true, why);
		read_unlock(&tasklist_lock);
		goto relock;
	}

	for (;;) {
		enum pid_type type = PIDTYPE_PID;
		struct k_sigaction *ka;
		// Back from the freeze trap: stay there while the cgroup still freezes, unless dying.
		if (t->frozen)
			cgroup_freezer_task_unparked(signal_group_exit(signal));
		// Tested ahead of stops, traps and the freezer, so a dying thread does not park on its way
		// out. SIGKILL stands in here for whatever signal began the exit.
		if (signal_group_exit(signal)) {
			memset(&ksig->info, 0, sizeof(ksig->info));
			ksig->info.si_signo = signr = SIGKILL;
			sigset_del(&t->pending.signal, SIGKILL);
			signal_pending_recalc(t);
			goto fatal;
		}
		// Another thread began this stop, so the signal number is already in job_control and the
		// argument 0 is not used.
		if ((t->job_control & JC_STOP_PENDING) && signal_do_stop(0))
			goto relock;
		if (t->job_control & (JC_TRAP_STOP | JC_TRAP_NOTIFY)) {
			ptrace_jobctl_trap();
			continue;
		}
		if (t->job_control & JC_TRAP_FREEZE) {
			signal_freezer_trap();
			goto relock;
		}

		signr = dequeue_synchronous(t, &ksig->info);
		if (!signr)
			signr = dequeue_signal(t, &t->blocked, &ksig->info, &type);
		if (!signr)
			break;

		ka = task_action(t, signr);
		// An action made immutable by a forced exit is kept from the tracer, which could otherwise
		// cancel it.
		if (t->trace_flags && signr != SIGKILL && !(ka->flags & SA_IMMUTABLE)) {
			signr = ptrace_signal(signr, &ksig->info, type);
			if (!signr)
				continue;
			// The tracer may have put another signal in place, whose action is a different one.
			ka = task_action(t, signr);
		}
		if (ka->handler == SIGHANDLER_IGNORE)
			continue;
		if (ka->handler != SIGHANDLER_DEFAULT) {
			// Copied before SA_RESETHAND changes the table, so this delivery still runs the
			// handler while the next one finds the default.
			ksig->ka = *ka;
			if (ka->flags & SA_RESETHAND)
				ka->handler = SIGHANDLER_DEFAULT;
			break;
		}
		if (sig_kernel_ignore(signr))
			continue;
		// An init keeps running through signals whose default would kill it. signal_force_on_task
		// clears the flag when that must not happen.
		if ((signal->flags & SIGNALF_UNKILLABLE) && !sig_kernel_only(signr))
			continue;
		if (sig_kernel_stop(signr)) {
			// A group nobody in its session can continue does not stop for terminal signals.
			if (signr != SIGSTOP) {
				// A SIGCONT may arrive while the lock is open; it clears JC_STOP_DEQUEUED, and
				// signal_do_stop below then declines to stop.
				spin_unlock_irq(&sighand->siglock);
				if (pgrp_current_is_orphaned())
					goto relock;
				spin_lock_irq(&sighand->siglock);
			}
			if (signal_do_stop(signr))
				goto relock;
			continue;
		}
	fatal:
		spin_unlock_irq(&sighand->siglock);
		t->flags |= TASKF_SIGNALED;
		if (sig_kernel_coredump(signr)) {
			if (print_fatal_signals)
				print_fatal_signal(signr);
			// The dump sets the group's exit code, with 0x80 when it was written.
			do_coredump(&ksig->info);
		}
		// The loop relies on this call not returning, since the siglock was released above.
		task_group_exit(signr);
	}
	spin_unlock_irq(&sighand->siglock);
	ksig->sig = signr;
	return signr > 0;
}

// Finishes a delivery after the handler's frame was attempted: on success it applies the handler's
// mask, on failure it turns the failure into a SIGSEGV.
void signal_setup_finish(int failed, struct delivered_signal *ksig, int stepping)
{
	if (failed) {
		// If even the SIGSEGV handler got no frame, running it again would fail the same way, so
		// this one is made fatal.
		if (ksig->sig == SIGSEGV)
			force_fatal_signal(SIGSEGV);
		else
			force_sig(SIGSEGV);
		return;
	}
	// The handler runs with the old mask, its own mask and the signal itself blocked: 2 blocked
	// before, a mask of 10 and signal 12 give 2, 10 and 12. SA_NODEFER leaves the signal itself
	// out.
	u64 block = sigset_word64(&ksig->ka.mask);
	if (!(ksig->ka.flags & SA_NODEFER))
		block |= sigmask64(ksig->sig);
	current->restore_blocked = false;
	signal_set_blocked_current(sigset_word64(&current->blocked) | block);
	// The alternate stack is switched off while the handler runs on it, so the handler may leave
	// it and set another; sigaltstack_restore brings back the setting kept in the frame.
	if (current->altstack_flags & SS_AUTODISARM) {
		current->altstack_sp = 0;
		current->altstack_size = 0;
		current->altstack_flags = SS_DISABLE;
	}
	if (stepping)
		ptrace_notify_trap(SIGTRAP, 0);
}

// ---- Blocked masks ----

u64 signal_blocked_word(const struct task_struct *t) { return sigset_word64(&t->blocked); }
u64 signal_saved_blocked_word(const struct task_struct *t) { return sigset_word64(&t->saved_blocked); }

// Shared signals the new mask blocks go to a thread that can take them.
static void signal_retarget_shared(struct task_struct *tsk, u64 newly_blocked)
{
	u64 retarget = sigset_word64(&tsk->signal->shared_pending.signal) & newly_blocked;
	struct task_struct *t;
	for_each_thread(tsk, t) {
		if (!retarget)
			return;
		if (t == tsk || (t->flags & TASKF_EXITING))
			continue;
		u64 takes = retarget & ~sigset_word64(&t->blocked);
		if (!takes)
			continue;
		// Each signal is handed to the first thread that can take it and is not offered to the
		// rest.
		retarget &= ~takes;
		if (!signal_pending(t))
			signal_wake_task(t, false);
	}
}

static void signal_set_task_blocked(struct task_struct *tsk, u64 newset)
{
	spin_lock_irq(&tsk->sighand->siglock);
	// Compares with the old mask to find what becomes blocked, so it must run before the
	// assignment below.
	if (signal_pending(tsk) && !thread_group_empty(tsk))
		signal_retarget_shared(tsk, newset & ~sigset_word64(&tsk->blocked));
	tsk->blocked = sigset_of_word64(newset);
	signal_pending_recalc(tsk);
	spin_unlock_irq(&tsk->sighand->siglock);
}

// Does not strip SIGKILL and SIGSTOP: masks from user space have to be filtered before they get
// here.
void signal_set_blocked_current_raw(u64 set)
{
	if (set == sigset_word64(&current->blocked))
		return;
	signal_set_task_blocked(current, set);
}

void signal_set_blocked_current(u64 set) { signal_set_blocked_current_raw(set & ~unblockable); }

// The set must not be null, while oldset may be. The old mask is stored before how is checked, so
// it is written even when -EINVAL is returned.
int sigprocmask(int how, kernel_sigset_t *set, kernel_sigset_t *oldset)
{
	u64 now = sigset_word64(&current->blocked), change = sigset_word64(set), next;
	if (oldset)
		*oldset = current->blocked;
	switch (how) {
	case SIG_BLOCK_HOW: next = now | change; break;
	case SIG_UNBLOCK_HOW: next = now & ~change; break;
	case SIG_SETMASK_HOW: next = change; break;
	default: return -EINVAL;
	}
	signal_set_blocked_current_raw(next);
	return 0;
}

// The first word holds signals 1 to 32 and the second 33 to 64, each big-endian; the result is in
// the layout of sigset_word64.
int get_user_sigset(u64 *set, const void __user *uset)
{
	u32 w[2];
	if (copy_from_user(w, uset, sizeof(w)))
		return -EFAULT;
	*set = (u64)be32_to_cpu(w[0]) | ((u64)be32_to_cpu(w[1]) << 32);
	return 0;
}

// The size may be less than the full set: with 4 only signals 1 to 32 are written and the rest of
// the user's buffer is left alone.
static int put_user_sigset(void __user *uset, u64 set, size_t size)
{
	u32 w[2] = {cpu_to_be32((u32)set), cpu_to_be32((u32)(set >> 32))};
	return copy_to_user(uset, w, size) ? -EFAULT : 0;
}

// Installs a mask for the length of one system call. The old mask is kept in saved_blocked, and
// restore_blocked asks for it to be put back; signal_setup_finish cancels that request once a
// handler's frame is in place. A null pointer leaves the mask alone.
int signal_set_user_sigmask(const void __user *uset, size_t size)
{
	if (!uset)
		return 0;
	if (size != sizeof(kernel_sigset_t))
		return -EINVAL;
	u64 set;
	if (get_user_sigset(&set, uset))
		return -EFAULT;
	current->restore_blocked = true;
	current->saved_blocked = current->blocked;
	signal_set_blocked_current(set);
	return 0;
}

// ---- Actions ----

int signal_do_sigaction(int sig, struct k_sigaction *act, struct k_sigaction *oact)
{
	struct task_struct *p = current, *t;
	// The actions of SIGKILL and SIGSTOP may be read but not changed, hence the test of act.
	if (sig < 1 || sig > SIGNAL_COUNT || (act && sig_kernel_only(sig)))
		return -EINVAL;
	struct k_sigaction *k = task_action(p, sig);
	spin_lock_irq(&p->sighand->siglock);
	if (k->flags & SA_IMMUTABLE) {
		spin_unlock_irq(&p->sighand->siglock);
		return -EINVAL;
	}
	if (oact) {
		*oact = *k;
		oact->flags &= SA_USER_FLAGS;
	}
	if (act) {
		// The caller's struct is edited in place. Reducing the flags to SA_USER_FLAGS also keeps
		// user space from setting SA_IMMUTABLE on its own.
		act->flags &= SA_USER_FLAGS;
		sigset_del(&act->mask, SIGKILL);
		sigset_del(&act->mask, SIGSTOP);
		*k = *act;
		// Ignoring a signal discards what is queued of it, blocked or not.
		if (act->handler == SIGHANDLER_IGNORE || (act->handler == SIGHANDLER_DEFAULT && sig_kernel_ignore(sig))) {
			pending_remove(&p->signal->shared_pending, sigmask64(sig));
			for_each_thread(p, t) {
				pending_remove(&t->pending, sigmask64(sig));
				signal_pending_recalc(t);
			}
		}
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

// For kernel callers: sig is not range checked, and the pending records of other threads are not
// searched, only the caller's own and the shared one.
int kernel_sigaction(int sig, unsigned long handler)
{
	struct task_struct *p = current;
	spin_lock_irq(&p->sighand->siglock);
	task_action(p, sig)->handler = handler;
	if (handler == SIGHANDLER_IGNORE) {
		pending_remove(&p->signal->shared_pending, sigmask64(sig));
		pending_remove(&p->pending, sigmask64(sig));
		signal_pending_recalc(p);
	}
	spin_unlock_irq(&p->sighand->siglock);
	return 0;
}

// Caught signals go back to the default while ignored ones stay ignored, the rule for exec, unless
// force_default is set. Clearing the flags also ends SA_IMMUTABLE. The siglock is not taken here.
void signal_flush_handlers(struct task_struct *t, bool force_default)
{
	for (struct k_sigaction &ka : t->sighand->actions) {
		if (force_default || ka.handler != SIGHANDLER_IGNORE)
			ka.handler = SIGHANDLER_DEFAULT;
		ka.flags = 0;
		ka.restorer = 0;
		sigset_clear(&ka.mask);
	}
}

void signal_ignore_all(void)
{
	struct sighand_struct *sighand = current->sighand;
	spin_lock_irq(&sighand->siglock);
	for (struct k_sigaction &ka : sighand->actions)
		ka.handler = SIGHANDLER_IGNORE;
	spin_unlock_irq(&sighand->siglock);
	// Drops what was recorded before the handlers changed. It takes the siglock itself, so it has
	// to follow the unlock.
	flush_signals(current);
}

// True when no handler and no tracer will deal with the signal. A task that is already being
// killed answers false, while the global init answers true whatever its handler is.
bool signal_unhandled(struct task_struct *t, int sig)
{
	unsigned long h = task_action(t, sig)->handler;
	if (is_global_init(t))
		return true;
	if (h != SIGHANDLER_DEFAULT && h != SIGHANDLER_IGNORE)
		return false;
	if (sigset_has(&t->pending.signal, SIGKILL) || signal_group_exit(t->signal))
		return false;
	return !t->trace_flags;
}

// Drops timer entries and sorts the signals seen into two sets. A signal pending without an entry
// is in neither and keeps its bit; signal 34 with one timer entry and one queued by a user is in
// both and keeps its bit too.
static void sigqueue_flush_timers(struct pending_set *p)
{
	struct sigqueue *q, *n;
	kernel_sigset_t removed, kept;
	sigset_clear(&removed);
	sigset_clear(&kept);
	list_for_each_entry_safe(q, n, &p->list, list) {
		if (q->info.si_code == SI_TIMER) {
			sigset_add(&removed, q->info.si_signo);
			list_del_init(&q->list);
			sigqueue_free(q);
		} else {
			sigset_add(&kept, q->info.si_signo);
		}
	}
	// A bit only timer entries stood for goes; other entries keep theirs.
	for (int i = 0; i < SIGSET_WORDS; i++)
		p->signal.sig[i] &= ~(removed.sig[i] & ~kept.sig[i]);
}

void signal_flush_itimer_entries(void)
{
	spin_lock_irq(&current->sighand->siglock);
	sigqueue_flush_timers(&current->pending);
	sigqueue_flush_timers(&current->signal->shared_pending);
	spin_unlock_irq(&current->sighand->siglock);
}

// A call interrupted under it returns -EINTR instead of starting again.
long no_restart_syscall(struct restart_block *restart)
{
	(void)restart;
	return -EINTR;
}

// ---- Waiting for signals ----

static long signal_sleep_until_pending(void)
{
	while (!signal_pending(current)) {
		// The state is set before the flag is tested again: a signal arriving after the test then
		// finds a sleeping state to wake, so it cannot be slept through.
		set_current_state(TASK_INTERRUPTIBLE);
		if (signal_pending(current))
			break;
		schedule();
	}
	__set_current_state(TASK_RUNNING);
	// The call starts again if no handler was run, and gives -EINTR if one was.
	return -ERESTARTNOHAND;
}

// The restore is requested only after the sleep, so the signal is chosen under the temporary mask
// and the old mask comes back afterwards.
static long signal_suspend(u64 set)
{
	current->saved_blocked = current->blocked;
	signal_set_blocked_current(set);
	long ret = signal_sleep_until_pending();
	current->restore_blocked = true;
	return ret;
}

// Takes one of the wanted signals as a return value instead of running its handler. A null ts
// waits without limit and a zero one only polls.
int signal_timed_wait(const kernel_sigset_t *which, struct siginfo_core *info, const struct timespec64 *ts)
{
	struct task_struct *tsk = current;
	ktime_t timeout = KTIME_MAX;
	if (ts) {
		if (ts->tv_sec < 0 || ts->tv_nsec < 0 || ts->tv_nsec >= 1000000000L)
			return -EINVAL;
		// Nanoseconds in a signed 64-bit value end a little past 9223372036 seconds; from there on
		// the timeout stays KTIME_MAX and does not overflow.
		if (ts->tv_sec < 9223372036LL)
			timeout = ts->tv_sec * 1000000000LL + ts->tv_nsec;
	}
	u64 want = sigset_word64(which) & ~unblockable;
	// dequeue_signal expects the signals to leave alone, so the wanted set is inverted.
	kernel_sigset_t mask = sigset_of_word64(~want);
	enum pid_type type;

	spin_lock_irq(&tsk->sighand->siglock);
	int sig = dequeue_signal(tsk, &mask, info, &type);
	if (!sig && timeout) {
		// The real mask is parked where sig_ignored and signal_complete look: they then record a
		// wanted signal and do not let it kill the group. The opened mask is what allows the
		// wakeup.
		tsk->blocked_before_wait = tsk->blocked;
		tsk->blocked = sigset_of_word64(sigset_word64(&tsk->blocked) & ~want);
		signal_pending_recalc(tsk);
		spin_unlock_irq(&tsk->sighand->siglock);

		set_current_state(TASK_INTERRUPTIBLE | TASK_FREEZABLE);
		int ret = 0;
		if (!signal_pending(tsk)) {
			if (timeout == KTIME_MAX) {
				schedule();
			} else {
				ktime_t expires = timeout;
				ret = schedule_hrtimeout_range(&expires, tsk->timer_slack, HRTIMER_MODE_REL);
			}
		}
		__set_current_state(TASK_RUNNING);
		spin_lock_irq(&tsk->sighand->siglock);
		// The real mask returns in the same lock hold as the second dequeue, so a wanted signal
		// cannot slip through to its handler in between.
		tsk->blocked = tsk->blocked_before_wait;
		sigset_clear(&tsk->blocked_before_wait);
		sig = dequeue_signal(tsk, &mask, info, &type);
		if (!sig)
			sig = ret ? -EINTR : -EAGAIN;
		signal_pending_recalc(tsk);
	} else if (!sig) {
		sig = -EAGAIN;
	}
	spin_unlock_irq(&tsk->sighand->siglock);
	return sig;
}

// ---- Alternate stack ----

static bool on_altstack(unsigned long sp)
{
	// The stack grows down, so the top address belongs to it and the base does not: with base
	// 0x1000 and size 0x800, 0x1800 is on the stack and 0x1000 is not.
	return sp > current->altstack_sp && sp - current->altstack_sp <= current->altstack_size;
}

static unsigned int altstack_report_flags(unsigned long sp)
{
	// No size means no stack is set, whatever the stored mode says.
	if (!current->altstack_size)
		return (current->altstack_flags & SS_AUTODISARM) | SS_DISABLE;
	if (!(current->altstack_flags & SS_AUTODISARM) && on_altstack(sp))
		return SS_ONSTACK;
	return 0;
}

static int sigaltstack_change(const u32 *nw, u32 *old, unsigned long sp, bool from_frame)
{
	(void)from_frame;
	// Filled before any check, so the old setting is that from before the change.
	if (old) {
		old[0] = (u32)current->altstack_sp;
		old[1] = altstack_report_flags(sp);
		old[2] = (u32)current->altstack_size;
	}
	if (!nw)
		return 0;
	unsigned long base = nw[0];
	unsigned int flags = nw[1];
	size_t size = nw[2];
	// Moving the stack while a handler runs on it would let a later signal overwrite live frames.
	// With SS_AUTODISARM the setting has been cleared by the time the handler runs.
	if (!(current->altstack_flags & SS_AUTODISARM) && current->altstack_size && on_altstack(sp))
		return -EPERM;
	unsigned int mode = flags & SS_MODE_MASK;
	if (mode != 0 && mode != SS_ONSTACK && mode != SS_DISABLE)
		return -EINVAL;
	// Setting the same values again succeeds before the size is checked.
	if (base == current->altstack_sp && size == current->altstack_size && flags == current->altstack_flags)
		return 0;
	if (mode == SS_DISABLE) {
		base = 0;
		size = 0;
	} else if (size < MINSIGSTKSZ) {
		return -ENOMEM;
	}
	current->altstack_sp = base;
	current->altstack_size = size;
	current->altstack_flags = flags;
	return 0;
}

static unsigned long user_stack_pointer_now(void)
{
	struct pt_regs *regs = current->thread.regs;
	// Register 1 is the stack pointer on PowerPC. Without user registers the 0 counts as not being
	// on the alternate stack.
	return regs ? regs->gpr[1] : 0;
}

int sigaltstack_restore(const void __user *uss)
{
	u32 w[3];
	if (copy_from_user(w, uss, sizeof(w)))
		return -EFAULT;
	for (u32 &x : w)
		x = be32_to_cpu(x);
	// Only a fault counts: a bad setting in a frame is ignored.
	sigaltstack_change(w, nullptr, user_stack_pointer_now(), true);
	return 0;
}

int sigaltstack_save(void __user *uss, unsigned long sp)
{
	(void)sp;
	// The raw flags are stored, with SS_AUTODISARM and not in the reported form, so that
	// sigaltstack_restore can set the same state again.
	u32 w[3] = {cpu_to_be32((u32)current->altstack_sp), cpu_to_be32(current->altstack_flags),
		    cpu_to_be32((u32)current->altstack_size)};
	return copy_to_user(uss, w, sizeof(w)) ? -EFAULT : 0;
}

// ---- System calls ----

static unsigned long arg(struct pt_regs *regs, int n) { return regs->gpr[3 + n]; }

// The ids are those of the caller's own namespaces; signal_send_locked translates them for the
// target.
static void kill_siginfo(struct siginfo_core *info, int sig, int code)
{
	memset(info, 0, sizeof(*info));
	info->si_signo = sig;
	info->si_code = code;
	info->kill.pid = task_tgid_vnr(current);
	info->kill.uid = from_kuid_munged(current_user_ns(), current_uid());
}

// A signal to one process (pid > 0), a process group (0, < -1) or every process (-1).
static int kill_something(int sig, struct siginfo_core *info, pid_t pid)
{
	if (pid > 0) {
		rcu_read_lock();
		int ret = pid_send_signal(sig, info, find_vpid(pid));
		rcu_read_unlock();
		return ret;
	}
	// INT_MIN has no positive counterpart, so negating it below would overflow.
	if (pid == INT_MIN)
		return -ESRCH;
	read_lock(&tasklist_lock);
	int ret;
	if (pid != -1) {
		ret = pgrp_send_signal(sig, info, pid ? find_vpid(-pid) : task_pgrp(current));
	} else {
		int count = 0;
		struct task_struct *p;
		struct pid_namespace *ns = task_active_pid_ns(current);
		ret = 0;
		for_each_process(p) {
			// Leaves out the namespace's init, processes without a number in it, which read as 0,
			// and the caller's own group.
			if (__task_pid_nr_ns(p, PIDTYPE_PID, ns) > 1 && !same_thread_group(p, current)) {
				int err = group_send_signal(sig, info, p, PIDTYPE_MAX);
				count++;
				// A process the caller may not signal does not spoil the result; with no candidate
				// at all the answer is -ESRCH.
				if (err != -EPERM)
					ret = err;
			}
		}
		ret = count ? ret : -ESRCH;
	}
	read_unlock(&tasklist_lock);
	return ret;
}

long sys_kill(struct pt_regs *regs)
{
	int sig = (int)arg(regs, 1);
	struct siginfo_core info;
	kill_siginfo(&info, sig, SI_USER);
	return kill_something(sig, &info, (pid_t)arg(regs, 0));
}

static int send_specific(pid_t tgid, pid_t pid, int sig, struct siginfo_core *info)
{
	int error = -ESRCH;
	rcu_read_lock();
	struct task_struct *p = task_lookup_vpid(pid);
	// A matching group id guards against a thread id that has been reused by another process; 0,
	// as sys_tkill passes, skips the test.
	if (p && (tgid <= 0 || task_tgid_vnr(p) == tgid)) {
		error = signal_check_kill_permission(sig, info, p);
		if (!error && sig) {
			error = task_send_signal(sig, info, p, PIDTYPE_PID);
			// The thread lost its handler table on the way out: it got it as well as it can.
			if (error == -ESRCH)
				error = 0;
		}
	}
	rcu_read_unlock();
	return error;
}

static int tkill_common(pid_t tgid, pid_t pid, int sig)
{
	struct siginfo_core info;
	kill_siginfo(&info, sig, SICODE_TKILL);
	return send_specific(tgid, pid, sig, &info);
}

long sys_tkill(struct pt_regs *regs)
{
	pid_t pid = (pid_t)arg(regs, 0);
	if (pid <= 0)
		return -EINVAL;
	return tkill_common(0, pid, (int)arg(regs, 1));
}

long sys_tgkill(struct pt_regs *regs)
{
	pid_t tgid = (pid_t)arg(regs, 0), pid = (pid_t)arg(regs, 1);
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	return tkill_common(tgid, pid, (int)arg(regs, 2));
}

// Reads a user siginfo for a queueing call; codes that claim the kernel or
// the caller's own use only go to the caller itself.
static int queueinfo_prepare(struct siginfo_core *info, int sig, const void __user *uinfo, pid_t target)
{
	int ret = siginfo_copy_from_user(info, uinfo);
	if (ret)
		return ret;
	// The user's number is overwritten so that the entry and the pending bit agree:
	// pending_collect finds entries by si_signo.
	info->si_signo = sig;
	if ((info->si_code >= 0 || info->si_code == SICODE_TKILL) && target != task_pid_vnr(current))
		return -EPERM;
	return 0;
}

long sys_rt_sigqueueinfo(struct pt_regs *regs)
{
	pid_t pid = (pid_t)arg(regs, 0);
	int sig = (int)arg(regs, 1);
	struct siginfo_core info;
	int ret = queueinfo_prepare(&info, sig, (const void __user *)arg(regs, 2), pid);
	if (ret)
		return ret;
	rcu_read_lock();
	ret = pid_send_signal(sig, &info, find_vpid(pid));
	rcu_read_unlock();
	return ret;
}

long sys_rt_tgsigqueueinfo(struct pt_regs *regs)
{
	pid_t tgid = (pid_t)arg(regs, 0), pid = (pid_t)arg(regs, 1);
	int sig = (int)arg(regs, 2);
	if (pid <= 0 || tgid <= 0)
		return -EINVAL;
	struct siginfo_core info;
	int ret = queueinfo_prepare(&info, sig, (const void __user *)arg(regs, 3), pid);
	return ret ? ret : send_specific(tgid, pid, sig, &info);
}

int pidfd_signal_send(struct pid *pid, int sig, const void __user *uinfo)
{
	struct siginfo_core info;
	// The target must have a number in the caller's pid namespace; a descriptor alone is not
	// enough to reach outside it.
	if (!pid_nr_ns(pid, task_active_pid_ns(current)))
		return -EINVAL;
	if (uinfo) {
		int ret = siginfo_copy_from_user(&info, uinfo);
		if (ret)
			return ret;
		// Unlike the queueing calls, a number that disagrees is refused and not replaced.
		if (info.si_signo != sig)
			return -EINVAL;
		if ((info.si_code >= 0 || info.si_code == SICODE_TKILL) && pid != task_tgid(current))
			return -EPERM;
	} else {
		kill_siginfo(&info, sig, SI_USER);
	}
	rcu_read_lock();
	int ret = pid_send_signal(sig, &info, pid);
	rcu_read_unlock();
	return ret;
}

long sys_pidfd_send_signal(struct pt_regs *regs)
{
	if (arg(regs, 3))
		return -EINVAL;
	unsigned int f_flags;
	struct pid *pid = pidfd_get_pid_ref((int)arg(regs, 0), &f_flags);
	if (IS_ERR(pid))
		return PTR_ERR(pid);
	int ret = pidfd_signal_send(pid, (int)arg(regs, 1), (const void __user *)arg(regs, 2));
	// The reference is held until the send is over, so the pid cannot be freed under it.
	put_pid(pid);
	return ret;
}

long sys_restart_syscall(struct pt_regs *regs)
{
	(void)regs;
	struct restart_block *restart = &current->restart_block;
	// The interrupted call left its continuation in fn; no_restart_syscall there turns the restart
	// into -EINTR.
	return restart->fn(restart);
}

long sys_pause(struct pt_regs *regs)
{
	(void)regs;
	return signal_sleep_until_pending();
}

long sys_rt_sigsuspend(struct pt_regs *regs)
{
	if (arg(regs, 1) != sizeof(kernel_sigset_t))
		return -EINVAL;
	u64 set;
	if (get_user_sigset(&set, (const void __user *)arg(regs, 0)))
		return -EFAULT;
	return signal_suspend(set);
}

long sys_sigsuspend(struct pt_regs *regs)
{
	// One word of mask: the high word is empty.
	return signal_suspend((u32)arg(regs, 0));
}

static int user_sigaction_read(struct k_sigaction *ka, unsigned long uaddr)
{
	u32 w[5];
	if (copy_from_user(w, (const void __user *)uaddr, sizeof(w)))
		return -EFAULT;
	// The words are handler, flags, restorer, then the low and high halves of the mask.
	ka->handler = be32_to_cpu(w[0]);
	ka->flags = be32_to_cpu(w[1]);
	ka->restorer = be32_to_cpu(w[2]);
	ka->mask = sigset_of_word64((u64)be32_to_cpu(w[3]) | ((u64)be32_to_cpu(w[4]) << 32));
	return 0;
}

static int user_sigaction_write(unsigned long uaddr, const struct k_sigaction *ka)
{
	u64 m = sigset_word64(&ka->mask);
	u32 w[5] = {cpu_to_be32((u32)ka->handler), cpu_to_be32((u32)ka->flags), cpu_to_be32((u32)ka->restorer),
		    cpu_to_be32((u32)m), cpu_to_be32((u32)(m >> 32))};
	return copy_to_user((void __user *)uaddr, w, sizeof(w)) ? -EFAULT : 0;
}

long sys_rt_sigaction(struct pt_regs *regs)
{
	int sig = (int)arg(regs, 0);
	unsigned long act = arg(regs, 1), oact = arg(regs, 2);
	if (arg(regs, 3) != sizeof(kernel_sigset_t))
		return -EINVAL;
	struct k_sigaction nk, ok;
	if (act && user_sigaction_read(&nk, act))
		return -EFAULT;
	int ret = signal_do_sigaction(sig, act ? &nk : nullptr, oact ? &ok : nullptr);
	// The new action is already in force at this point, so -EFAULT here does not mean that nothing
	// changed.
	if (!ret && oact && user_sigaction_write(oact, &ok))
		return -EFAULT;
	return ret;
}

long sys_sigaction(struct pt_regs *regs)
{
	int sig = (int)arg(regs, 0);
	unsigned long act = arg(regs, 1), oact = arg(regs, 2);
	struct k_sigaction nk = {}, ok;
	if (act) {
		u32 w[4];
		if (copy_from_user(w, (const void __user *)act, sizeof(w)))
			return -EFAULT;
		// The older layout has the one-word mask in second place. nk starts zeroed, so signals 33
		// and up are not blocked by the handler.
		nk.handler = be32_to_cpu(w[0]);
		nk.mask.sig[0] = be32_to_cpu(w[1]);
		nk.flags = be32_to_cpu(w[2]);
		nk.restorer = be32_to_cpu(w[3]);
	}
	int ret = signal_do_sigaction(sig, act ? &nk : nullptr, oact ? &ok : nullptr);
	if (!ret && oact) {
		u32 w[4] = {cpu_to_be32((u32)ok.handler), cpu_to_be32((u32)ok.mask.sig[0]), cpu_to_be32((u32)ok.flags),
			    cpu_to_be32((u32)ok.restorer)};
		if (copy_to_user((void __user *)oact, w, sizeof(w)))
			return -EFAULT;
	}
	return ret;
}

long sys_signal(struct pt_regs *regs)
{
	struct k_sigaction nk = {}, ok;
	nk.handler = arg(regs, 1);
	// These flags give the one-shot behaviour of the old call: the handler is reset on delivery,
	// and the signal is not blocked while it runs. The previous handler is the return value.
	nk.flags = SA_RESETHAND | SA_NODEFER;
	int ret = signal_do_sigaction((int)arg(regs, 0), &nk, &ok);
	return ret ? ret : (long)ok.handler;
}

long sys_rt_sigprocmask(struct pt_regs *regs)
{
	int how = (int)arg(regs, 0);
	unsigned long nset = arg(regs, 1), oset = arg(regs, 2);
	if (arg(regs, 3) != sizeof(kernel_sigset_t))
		return -EINVAL;
	// Read before the change, because the old mask is written out last, after the new one is in
	// force.
	u64 old = sigset_word64(&current->blocked);
	if (nset) {
		u64 set;
		if (get_user_sigset(&set, (const void __user *)nset))
			return -EFAULT;
		kernel_sigset_t ks = sigset_of_word64(set & ~unblockable);
		int ret = sigprocmask(how, &ks, nullptr);
		if (ret)
			return ret;
	}
	if (oset && put_user_sigset((void __user *)oset, old, sizeof(kernel_sigset_t)))
		return -EFAULT;
	return 0;
}

long sys_sigprocmask(struct pt_regs *regs)
{
	int how = (int)arg(regs, 0);
	unsigned long nset = arg(regs, 1), oset = arg(regs, 2);
	u64 old = sigset_word64(&current->blocked);
	if (nset) {
		u32 w;
		if (copy_from_user(&w, (const void __user *)nset, 4))
			return -EFAULT;
		u32 change = be32_to_cpu(w) & ~(u32)unblockable, low = (u32)old;
		switch (how) {
		case SIG_BLOCK_HOW: low |= change; break;
		case SIG_UNBLOCK_HOW: low &= ~change; break;
		case SIG_SETMASK_HOW: low = change; break;
		default: return -EINVAL;
		}
		// Only signals 1 to 32 can change: blocking bit 2 in an old mask of 0x100000002 gives
		// 0x100000006.
		signal_set_blocked_current_raw((old & 0xffffffff00000000ULL) | low);
	}
	if (oset) {
		u32 w = cpu_to_be32((u32)old);
		if (copy_to_user((void __user *)oset, &w, 4))
			return -EFAULT;
	}
	return 0;
}

static u64 pending_blocked_now(void)
{
	spin_lock_irq(&current->sighand->siglock);
	// Reports only blocked signals, from the thread's and the group's records; unblocked ones are
	// on their way to delivery.
	u64 set = (sigset_word64(&current->pending.signal) | sigset_word64(&current->signal->shared_pending.signal)) &
		  sigset_word64(&current->blocked);
	spin_unlock_irq(&current->sighand->siglock);
	return set;
}

long sys_rt_sigpending(struct pt_regs *regs)
{
	size_t size = arg(regs, 1);
	if (size > sizeof(kernel_sigset_t))
		return -EINVAL;
	return put_user_sigset((void __user *)arg(regs, 0), pending_blocked_now(), size);
}

long sys_sigpending(struct pt_regs *regs)
{
	u32 w = cpu_to_be32((u32)pending_blocked_now());
	return copy_to_user((void __user *)arg(regs, 0), &w, 4) ? -EFAULT : 0;
}

static long timedwait_common(struct pt_regs *regs, bool time64)
{
	unsigned long uthese = arg(regs, 0), uinfo = arg(regs, 1), uts = arg(regs, 2);
	if (arg(regs, 3) != sizeof(kernel_sigset_t))
		return -EINVAL;
	u64 set;
	if (get_user_sigset(&set, (const void __user *)uthese))
		return -EFAULT;
	struct timespec64 ts, *tsp = nullptr;
	if (uts) {
		if (time64) {
			u32 w[4];
			if (copy_from_user(w, (const void __user *)uts, sizeof(w)))
				return -EFAULT;
			ts.tv_sec = (s64)(((u64)be32_to_cpu(w[0]) << 32) | be32_to_cpu(w[1]));
			// The fourth word is the low half of the 64-bit nanoseconds field; the third, the high
			// half, is not looked at.
			ts.tv_nsec = (s32)be32_to_cpu(w[3]);
		} else {
			u32 w[2];
			if (copy_from_user(w, (const void __user *)uts, sizeof(w)))
				return -EFAULT;
			ts.tv_sec = (s32)be32_to_cpu(w[0]);
			ts.tv_nsec = (s32)be32_to_cpu(w[1]);
		}
		tsp = &ts;
	}
	kernel_sigset_t which = sigset_of_word64(set);
	struct siginfo_core info;
	int ret = signal_timed_wait(&which, &info, tsp);
	if (ret > 0 && uinfo && siginfo_copy_to_user((void __user *)uinfo, &info))
		return -EFAULT;
	return ret;
}

long sys_rt_sigtimedwait(struct pt_regs *regs) { return timedwait_common(regs, false); }
long sys_rt_sigtimedwait_time64(struct pt_regs *regs) { return timedwait_common(regs, true); }

long sys_sigaltstack(struct pt_regs *regs)
{
	unsigned long uss = arg(regs, 0), uoss = arg(regs, 1);
	u32 nw[3], old[3];
	if (uss) {
		if (copy_from_user(nw, (const void __user *)uss, sizeof(nw)))
			return -EFAULT;
		for (u32 &x : nw)
			x = be32_to_cpu(x);
	}
	// Works in host byte order on both arrays; the old setting is converted and copied out only
	// after the change succeeded.
	int ret = sigaltstack_change(uss ? nw : nullptr, old, regs->gpr[1], false);
	if (!ret && uoss) {
		for (u32 &x : old)
			x = cpu_to_be32(x);
		if (copy_to_user((void __user *)uoss, old, sizeof(old)))
			return -EFAULT;
	}
	return ret;
}

const char *vm_area_arch_name(struct vm_area_struct *vma)
{
	(void)vma;
	return nullptr;
}

// "debug/exception-trace": whether unhandled signals from faults are reported.
static struct ctl_table signal_debug_table[] = {
	{"exception-trace", &show_unhandled_signals, sizeof(int), 0644, 0, proc_dointvec, nullptr, nullptr, nullptr},
};

static int signal_sysctl_init(void)
{
	// The table has no terminating entry, so its length is passed along.
	register_sysctl_sz("debug", signal_debug_table, ARRAY_SIZE(signal_debug_table));
	return 0;
}
early_initcall_at(signal_sysctl_init, 003);

