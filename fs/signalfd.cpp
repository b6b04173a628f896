// signalfd: a task's pending signals of a chosen set, read as records.
// The file holds only the set; reads and polls always look at the calling
// task, so a descriptor passed to another process reports that process's
// signals. Waiters sleep on the queue of the signal-handler record, which
// the signal code wakes whenever it queues a signal.
#include <zelvo/signalfd.h>
#include <zelvo/signal.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/anon_inodes.h>
#include <zelvo/poll.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <zelvo/seq_file.h>
#include <zelvo/uaccess.h>
#include <zelvo/byteorder.h>
#include <zelvo/wait.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/syscalls.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

// A descriptor made here turns pending signals into fixed-size records that a program can read or
// poll for. Creation stores the complement of the requested set, because the dequeue and pending
// tests take a mask of signals to leave alone; fdinfo inverts it back for display. A read
// repeatedly takes one signal off the caller's queues, converts it to a big-endian record and
// copies that out, sleeping only while it has nothing to return. The stored mask and the pending
// queues are examined under the signal-handler lock, and changing the set of an existing
// descriptor wakes sleepers so that they test again.
#define SFD_FLAGS (SFD_CLOEXEC | SFD_NONBLOCK)

// Never readable through a signalfd: they are the kernel's to act on.
static const u64 signalfd_unreadable = (1ULL << (SIGKILL - 1)) | (1ULL << (SIGSTOP - 1));

// The wait queue is embedded in the signal-handler record, so this has to run before that record's
// memory goes away, or a waiter still linked would point into freed memory.
void signalfd_detach_waiters(struct sighand_struct *sighand)
{
	if (waitqueue_active(&sighand->signalfd_wqh))
		wait_queue_wake_freeing(&sighand->signalfd_wqh);
}

static int signalfd_release(struct inode *inode, struct file *file)
{
	(void)inode;
	kfree(file->private_data);
	return 0;
}

// Call with siglock held, since both the task's own queue and the group's shared one are examined.
// A signal counts only if its bit in sigmask is clear.
static bool signalfd_pending(const struct signalfd_context *ctx)
{
	return sigset_any_unmasked(&current->pending.signal, &ctx->sigmask) ||
	       sigset_any_unmasked(&current->signal->shared_pending.signal, &ctx->sigmask);
}

static __poll_t signalfd_poll(struct file *file, poll_table *wait)
{
	struct signalfd_context *ctx = (struct signalfd_context *)file->private_data;
	__poll_t events = 0;

	// Registering on the queue comes before the test, so a signal queued just after the test still
	// wakes the poller.
	poll_wait(file, &current->sighand->signalfd_wqh, wait);
	spin_lock_irq(&current->sighand->siglock);
	if (signalfd_pending(ctx))
		events |= EPOLLIN;
	spin_unlock_irq(&current->sighand->siglock);
	return events;
}

// Widens a 32-bit value with its sign: 0x80001000 becomes 0xffffffff80001000, while 0x10001000
// keeps a zero upper half.
static inline __be64 sext64(u32 v) { return cpu_to_be64((u64)(s64)(s32)v); }

int signalfd_build_record(struct signalfd_siginfo __user *buf, const struct siginfo_core *info)
{
	// Zeroed because each layout fills only some fields; the whole structure is copied out, and
	// stale stack bytes would otherwise reach user space.
	struct signalfd_siginfo r = {};

	r.ssi_signo = cpu_to_be32((u32)info->si_signo);
	r.ssi_errno = cpu_to_be32((u32)info->si_errno);
	r.ssi_code = cpu_to_be32((u32)info->si_code);
	// Signal number and code together decide which union member of info is valid, so only that
	// member may be read.
	switch (siginfo_layout_of(info->si_signo, info->si_code)) {
	case SIL_KILL:
		r.ssi_pid = cpu_to_be32((u32)info->kill.pid);
		r.ssi_uid = cpu_to_be32(info->kill.uid);
		break;
	case SIL_TIMER:
		r.ssi_tid = cpu_to_be32((u32)info->timer.tid);
		r.ssi_overrun = cpu_to_be32((u32)info->timer.overrun);
		r.ssi_int = cpu_to_be32((u32)info->timer.value);
		r.ssi_ptr = sext64((u32)info->timer.value);
		break;
	case SIL_POLL:
		r.ssi_band = cpu_to_be32((u32)info->poll.band);
		r.ssi_fd = cpu_to_be32((u32)info->poll.fd);
		break;
	case SIL_FAULT:
	case SIL_FAULT_BNDERR:
	case SIL_FAULT_PKUERR:
	case SIL_FAULT_PERF_EVENT:
		// The platform's faults carry no trap number: that kind never occurs.
		r.ssi_addr = sext64(info->fault.addr);
		break;
	case SIL_FAULT_MCEERR:
		r.ssi_addr = sext64(info->fault.addr);
		// The value sits in the upper half of the word: 0x000c0000 yields 12.
		r.ssi_addr_lsb = cpu_to_be16((u16)(info->fault.lsb_word >> 16));
		break;
	case SIL_CHLD:
		r.ssi_pid = cpu_to_be32((u32)info->child.pid);
		r.ssi_uid = cpu_to_be32(info->child.uid);
		r.ssi_status = cpu_to_be32((u32)info->child.status);
		r.ssi_utime = sext64((u32)info->child.utime);
		r.ssi_stime = sext64((u32)info->child.stime);
		break;
	case SIL_RT:
		r.ssi_pid = cpu_to_be32((u32)info->kill.pid);
		r.ssi_uid = cpu_to_be32(info->kill.uid);
		r.ssi_int = cpu_to_be32((u32)info->kill.value);
		r.ssi_ptr = sext64((u32)info->kill.value);
		break;
	case SIL_SYS:
		r.ssi_call_addr = sext64(info->sys.call_addr);
		r.ssi_syscall = cpu_to_be32((u32)info->sys.syscall);
		r.ssi_arch = cpu_to_be32(info->sys.arch);
		break;
	}
	if (copy_to_user(buf, &r, sizeof(r)))
		return -EFAULT;
	return sizeof(r);
}

// One signal of the set off the current task's queues (its own first, then
// the group's): the signal number, -EAGAIN, or -ERESTARTSYS when another
// signal ends the wait.
static int signalfd_take_signal(struct signalfd_context *ctx, struct siginfo_core *info, bool nonblock)
{
	struct sighand_struct *sighand = current->sighand;
	struct wait_queue_entry wait;
	enum pid_type type;
	int ret;

	spin_lock_irq(&sighand->siglock);
	ret = dequeue_signal(current, &ctx->sigmask, info, &type);
	// A signal already pending, or a caller that won't wait, leaves here before joining the queue,
	// so there is nothing to undo.
	if (ret || nonblock) {
		spin_unlock_irq(&sighand->siglock);
		return ret ? ret : -EAGAIN;
	}
	init_waitqueue_entry(&wait, current);
	add_wait_queue(&sighand->signalfd_wqh, &wait);
	for (;;) {
		// The state is set before the queues are tested. A wake-up arriving between the unlock and
		// schedule() then makes the task runnable again instead of being lost.
		set_current_state(TASK_INTERRUPTIBLE);
		ret = dequeue_signal(current, &ctx->sigmask, info, &type);
		if (ret)
			break;
		// Tested after the dequeue, so a wanted signal is returned even if another one is pending
		// too.
		if (signal_pending(current)) {
			ret = -ERESTARTSYS;
			break;
		}
		spin_unlock_irq(&sighand->siglock);
		schedule();
		spin_lock_irq(&sighand->siglock);
	}
	spin_unlock_irq(&sighand->siglock);
	remove_wait_queue(&sighand->signalfd_wqh, &wait);
	// Leaving the loop by break keeps the sleeping state set, so it must be reset before the task
	// carries on.
	__set_current_state(TASK_RUNNING);
	return ret;
}

static ssize_t signalfd_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	(void)ppos;
	struct signalfd_context *ctx = (struct signalfd_context *)file->private_data;
	struct signalfd_siginfo __user *rec = (struct signalfd_siginfo __user *)buf;
	// Only whole records are delivered: a remainder of count is ignored, and a buffer smaller than
	// one record gives -EINVAL.
	size_t n = count / sizeof(struct signalfd_siginfo);
	bool nonblock = file->f_flags & O_NONBLOCK;
	ssize_t total = 0;
	int ret = 0;

	if (!n)
		return -EINVAL;
	do {
		struct siginfo_core info;
		ret = signalfd_take_signal(ctx, &info, nonblock);
		if (ret <= 0)
			break;
		ret = signalfd_build_record(rec, &info);
		if (ret < 0)
			break;
		rec++;
		total += ret;
		// Only the first record is waited for.
		nonblock = true;
	} while (--n);
	// An error after the first record ends the read but is not reported. With room for three
	// records and two signals pending, the third attempt gets -EAGAIN and the size of two records
	// is returned.
	return total ? total : ret;
}

static void signalfd_show_fdinfo(struct seq_file *m, struct file *file)
{
	struct signalfd_context *ctx = (struct signalfd_context *)file->private_data;
	kernel_sigset_t asked;

	spin_lock_irq(&current->sighand->siglock);
	asked.sig[0] = ~ctx->sigmask.sig[0];
	asked.sig[1] = ~ctx->sigmask.sig[1];
	spin_unlock_irq(&current->sighand->siglock);
	seq_put_sigset(m, "sigmask:\t", &asked);
}

static const struct file_operations signalfd_fops = {
	.llseek = noop_llseek,
	.read = signalfd_read,
	.poll = signalfd_poll,
	.release = signalfd_release,
	.show_fdinfo = signalfd_show_fdinfo,
};

static long do_signalfd4(int ufd, const void __user *user_mask, size_t sizemask, int flags)
{
	struct signalfd_context *ctx;
	u64 set;

	if (sizemask != sizeof(kernel_sigset_t))
		return -EINVAL;
	if (get_user_sigset(&set, user_mask))
		return -EFAULT;
	if ((unsigned int)flags & ~(unsigned int)SFD_FLAGS)
		return -EINVAL;
	// A request of 0x300 (signals 9 and 10) loses SIGKILL and becomes 0x200; the stored mask is
	// 0xfffffffffffffdff, split below into a low word 0xfffffdff and a high word 0xffffffff.
	set = ~(set & ~signalfd_unreadable);
	kernel_sigset_t mask = {{(unsigned long)(u32)set, (unsigned long)(u32)(set >> 32)}};

	if (ufd == -1) {
		ctx = (struct signalfd_context *)kmalloc(sizeof(*ctx), GFP_KERNEL);
		if (!ctx)
			return -ENOMEM;
		ctx->sigmask = mask;
		// On success the file owns ctx and signalfd_release frees it; on failure it is still ours
		// to free. The non-blocking flag passes into the file's flags, where signalfd_read looks
		// for it.
		ufd = anon_inode_getfd("[signalfd]", &signalfd_fops, ctx, O_RDWR | (flags & SFD_FLAGS));
		if (ufd < 0)
			kfree(ctx);
		return ufd;
	}

	struct fd f = fdget((unsigned int)ufd);
	if (fd_empty(f))
		return -EBADF;
	// Comparing the operations table proves that private_data is a signalfd context before it is
	// cast.
	if (fd_file(f)->f_op != &signalfd_fops) {
		fdput(f);
		return -EINVAL;
	}
	ctx = (struct signalfd_context *)fd_file(f)->private_data;
	// The mask is two words, so the lock keeps a reader sharing this signal-handler record from
	// seeing one old and one new.
	spin_lock_irq(&current->sighand->siglock);
	ctx->sigmask = mask;
	spin_unlock_irq(&current->sighand->siglock);
	// A sleeper may now want a signal that was pending all along.
	wake_up_all(&current->sighand->signalfd_wqh);
	fdput(f);
	return ufd;
}

long sys_signalfd4(struct pt_regs *regs)
{
	return do_signalfd4((int)regs->gpr[3], (const void __user *)regs->gpr[4], (size_t)regs->gpr[5],
			    (int)regs->gpr[6]);
}

// Same as sys_signalfd4 with no flags, so a new descriptor blocks and stays open across exec.
long sys_signalfd(struct pt_regs *regs)
{
	return do_signalfd4((int)regs->gpr[3], (const void __user *)regs->gpr[4], (size_t)regs->gpr[5], 0);
}
