// Signal state of a task, as far as the scheduler and the sleeps read it so
// far: the pending set and the signal-pending thread flag, and the restart
// function that refuses a restart. Blocked masks and delivery come with the
// signal code.
#include <zelvo/sched/task.h>
#include <zelvo/restart_block.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>

void signal_pending_recalc(struct task_struct *t)
{
	if (!READ_ONCE(t->pending_signals))
		__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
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

// Delivery, as the exception road consumes it: pending signals are the bits
// of pending_signals, a forced fault signal keeps its information in
// fault_info until it is taken, handlers live in the group's action table.
// Queued information of signals sent by other tasks, job control and
// tracing come with the process code.
#include <zelvo/sched/signal.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/panic.h>
#include <zelvo/byteorder.h>
#include <zelvo/irqflags.h>

int show_unhandled_signals = 1;

long restart_block_none(struct restart_block *restart) { return no_restart_syscall(restart); }

static const u64 unblockable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));

void signal_set_blocked_current(u64 set)
{
	current->blocked = set & ~unblockable;
	if (READ_ONCE(current->pending_signals) & ~current->blocked)
		__atomic_fetch_or(&current->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
}

// The pending set is 64 bits wide: updated with interrupts off, as interrupts may send.
static void pending_update(struct task_struct *t, u64 set, u64 clear)
{
	unsigned long flags;
	local_irq_save(flags);
	t->pending_signals = (t->pending_signals | set) & ~clear;
	local_irq_restore(flags);
}

static struct k_sigaction *task_action(struct task_struct *t, int sig) { return &t->signal->action[sig - 1]; }

bool signal_unhandled(struct task_struct *t, int sig)
{
	unsigned long h = task_action(t, sig)->handler;
	return h == SIG_DFL_HANDLER || h == SIG_IGN_HANDLER;
}

int force_sig_fault_errno(int sig, int code, unsigned long addr, int errno_value)
{
	struct task_struct *t = current;
	struct k_sigaction *ka = task_action(t, sig);

	// A forced signal cannot be blocked or ignored away: it would loop on the fault.
	if (ka->handler == SIG_IGN_HANDLER)
		ka->handler = SIG_DFL_HANDLER;
	t->blocked &= ~sigmask64(sig);
	t->fault_info = {sig, code, addr, errno_value};
	pending_update(t, sigmask64(sig), 0);
	__atomic_fetch_or(&t->thread_flags, (unsigned long)_TIF_SIGPENDING, __ATOMIC_RELAXED);
	return 0;
}

int force_sig_fault(int sig, int code, unsigned long addr) { return force_sig_fault_errno(sig, code, addr, 0); }

void force_sig(int sig) { force_sig_fault(sig, SI_KERNEL, 0); }

void force_fatal_signal(int sig)
{
	task_action(current, sig)->handler = SIG_DFL_HANDLER;
	force_sig(sig);
}

static bool sig_default_ignored(int sig)
{
	// SIGCHLD, SIGCONT, SIGURG, SIGWINCH: the default action is nothing.
	return sig == 17 || sig == 18 || sig == 23 || sig == 28;
}

bool signal_get_next_to_deliver(struct ksignal *ksig)
{
	struct task_struct *t = current;

	for (;;) {
		u64 ready = READ_ONCE(t->pending_signals) & ~t->blocked;
		if (!ready) {
			signal_pending_recalc(t);
			__atomic_fetch_and(&t->thread_flags, ~(unsigned long)_TIF_NOTIFY_SIGNAL, __ATOMIC_RELAXED);
			return false;
		}
		int sig = __builtin_ctzll(ready) + 1;
		pending_update(t, 0, sigmask64(sig));

		memset(&ksig->info, 0, sizeof(ksig->info));
		ksig->info.sig_no = sig;
		if (t->fault_info.signo == sig) {
			ksig->info.sig_code = t->fault_info.code;
			ksig->info.sig_errno = t->fault_info.errno_value;
			ksig->info.sig_addr = (u32)t->fault_info.addr;
			t->fault_info.signo = 0;
		} else {
			ksig->info.sig_code = SI_KERNEL;
		}
		ksig->ka = *task_action(t, sig);
		ksig->sig = sig;
		if (ksig->ka.handler == SIG_IGN_HANDLER)
			continue;
		if (ksig->ka.handler == SIG_DFL_HANDLER) {
			if (sig_default_ignored(sig))
				continue;
			task_make_dead_after_oops(sig);
		}
		if (ksig->ka.flags & SA_RESETHAND)
			task_action(t, sig)->handler = SIG_DFL_HANDLER;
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
	u64 block = ksig->ka.mask;
	if (!(ksig->ka.flags & SA_NODEFER))
		block |= sigmask64(ksig->sig);
	current->restore_blocked = false;
	signal_set_blocked_current(current->blocked | block);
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

__noreturn void task_make_dead_after_oops(int sig)
{
	// Task exit comes with the process code; until then a killed task stops the system.
	panic("Attempted to kill %s[%d] with signal %d\n", current->comm, current->pid, sig);
}
