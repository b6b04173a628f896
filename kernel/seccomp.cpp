// Seccomp filter references across duplication and release. A child shares
// the whole chain of its parent's filters; each filter holds a reference on
// the one before it, so putting the newest may free the chain.
#include <zelvo/seccomp.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/sched/signal.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/uaccess.h>
#include <zelvo/bitops.h>
#include <zelvo/errno.h>
#include <zelvo/signal.h>
#include <arch/ptrace.h>

void seccomp_filter_get(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	if (!orig)
		return;
	refcount_inc(&orig->refs);
	refcount_inc(&orig->users);
}

static void seccomp_filter_put(struct seccomp_filter *filter)
{
	while (filter && refcount_dec_and_test(&filter->refs)) {
		struct seccomp_filter *prev = filter->prev;
		kfree(filter);
		filter = prev;
	}
}

void seccomp_filter_release(struct task_struct *tsk)
{
	struct seccomp_filter *orig = tsk->seccomp.filter;
	tsk->seccomp.filter = nullptr;
	if (!orig)
		return;
	(void)refcount_dec_and_test(&orig->users);
	seccomp_filter_put(orig);
}

// Strict mode: read, write, exit and the signal returns; anything else
// kills the task. No filter can be installed before the BPF runtime, so a
// task in no strict mode runs every call.
static const unsigned short strict_syscalls[] = {3, 4, 1, 119, 172};

int seccomp_filter_run(void)
{
	if (current->seccomp.mode != 1)
		return 0;
	struct pt_regs *regs = current->thread.regs;
	unsigned long nr = regs ? regs->gpr[0] : ~0UL;
	for (unsigned short ok : strict_syscalls)
		if (nr == ok)
			return 0;
	force_sig(SIGKILL);
	return 1;
}

// Strict mode admits only read, write, exit and sigreturn; filter mode
// needs the classic-filter compiler, which comes with the BPF runtime.
#define SECCOMP_MODE_STRICT 1
#define SECCOMP_MODE_FILTER 2
#define BPF_MAXINSNS 4096

struct sock_fprog_user {
	u16 len;
	u32 filter;
};

static int seccomp_filter_prepare(const void __user *uprog)
{
	struct sock_fprog_user fprog;
	if (!test_bit(TASK_ATOMIC_NO_NEW_PRIVS, &current->atomic_flags) &&
	    !ns_capable(current_user_ns(), CAP_SYS_ADMIN))
		return -EACCES;
	if (copy_from_user(&fprog, uprog, sizeof(fprog)))
		return -EFAULT;
	if (fprog.len == 0 || fprog.len > BPF_MAXINSNS)
		return -EINVAL;
	return -EINVAL;
}

int seccomp_mode_set(unsigned long mode, const void __user *arg)
{
	if (mode == SECCOMP_MODE_STRICT) {
		if (arg)
			return -EINVAL;
		spin_lock_irq(&current->sighand->siglock);
		int err = -EINVAL;
		if (current->seccomp.mode != SECCOMP_MODE_FILTER) {
			current->seccomp.mode = SECCOMP_MODE_STRICT;
			set_tsk_thread_flag(current, _TIF_SECCOMP);
			err = 0;
		}
		spin_unlock_irq(&current->sighand->siglock);
		return err;
	}
	if (mode == SECCOMP_MODE_FILTER)
		return seccomp_filter_prepare(arg);
	return -EINVAL;
}
