// fcntl and asynchronous notification: per-descriptor and per-file state,
// the owner that SIGIO and SIGURG go to, and the fasync lists that
// notifying objects walk, from hard interrupts too, to signal owners.
#include <zelvo/memfd.h>
#include <zelvo/fcntl.h>
#include <zelvo/fs.h>
#include <zelvo/file.h>
#include <zelvo/filelock.h>
#include <zelvo/dnotify.h>
#include <zelvo/pipe_fs_i.h>
#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/pid.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/printk.h>
#include <zelvo/init.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include <limits.h>

// Routes fcntl commands to their handlers and turns events on files into signals. The sys
// functions take the arguments from registers, the ksys functions pin the file, and do_fcntl
// dispatches; the 64-bit form handles flock64 locking itself and passes the rest on. Both halves
// meet in f_owner: F_SETOWN and F_SETSIG fill it, and send_sigio and send_sigurg read it to find
// the tasks to signal. kill_fasync reaches send_sigio by walking entries that fasync_helper adds
// and removes, and fcntl_init must create their cache before the first is allocated.
static int setfl(int fd, struct file *filp, unsigned int arg)
{
	struct inode *inode = file_inode(filp);
	int error;

	// The exclusive or picks out a change, so a call that leaves O_APPEND as it was passes even on
	// an append-only inode.
	if (((arg ^ filp->f_flags) & O_APPEND) && (inode->i_attr_flags & IFL_APPEND))
		return -EPERM;
	if ((arg & O_NOATIME) && !(filp->f_flags & O_NOATIME))
		if (!inode_owner_or_capable(file_mnt_idmap(filp), inode))
			return -EPERM;
	// On a FIFO O_DIRECT selects packet mode.
	if (!S_ISFIFO(inode->i_mode) && (arg & O_DIRECT) && !(filp->f_mode & FMODE_CAN_ODIRECT))
		return -EINVAL;
	if (filp->f_op->check_flags) {
		error = filp->f_op->check_flags((int)arg);
		if (error)
			return error;
	}
	// The method sets or clears FASYNC in f_flags itself.
	if (((arg ^ filp->f_flags) & FASYNC) && filp->f_op->fasync) {
		error = filp->f_op->fasync(fd, filp, (arg & FASYNC) != 0);
		if (error < 0)
			return error;
	}
	// Bits outside SETFL_MASK keep their value whatever arg says. f_iocb_flags is derived from
	// f_flags, so it is recomputed afterwards.
	filp->f_flags = (arg & SETFL_MASK) | (filp->f_flags & ~SETFL_MASK);
	filp->f_iocb_flags = iocb_flags(filp);
	return 0;
}

// ---- Owners ----

void __f_setown(struct file *filp, struct pid *pid, int type, int force)
{
	unsigned long flags;
	local_irq_save(flags);
	// Without force an existing owner stays. The setter's ids are stored beside the pid because
	// sigio_perm later compares them, not those of whoever causes the event, with each receiving
	// task.
	if (force || !filp->f_owner.pid) {
		put_pid(filp->f_owner.pid);
		filp->f_owner.pid = get_pid(pid);
		filp->f_owner.pid_type = type;
		if (pid) {
			const struct cred *cred = current_cred();
			filp->f_owner.uid = cred->uid;
			filp->f_owner.euid = cred->euid;
		}
	}
	local_irq_restore(flags);
}

// A positive who names a process, a negative one a process group, and 0 removes the owner: -1234
// becomes PIDTYPE_PGID with pid 1234.
int f_setown(struct file *filp, int who, int force)
{
	int type = PIDTYPE_TGID;
	struct pid *pid = nullptr;

	// Its negation is not a number.
	if (who == INT_MIN)
		return -EINVAL;
	if (who < 0) {
		type = PIDTYPE_PGID;
		who = -who;
	}
	// The read section keeps the found pid alive until __f_setown has taken its own reference.
	rcu_read_lock();
	if (who) {
		pid = find_vpid(who);
		if (!pid) {
			rcu_read_unlock();
			return -ESRCH;
		}
	}
	__f_setown(filp, pid, type, force);
	rcu_read_unlock();
	return 0;
}

void f_delown(struct file *filp) { __f_setown(filp, nullptr, PIDTYPE_TGID, 1); }

// Answers in the convention of F_SETOWN: group 1234 reads back as -1234, and an owner with no task
// left as 0.
pid_t f_getown(struct file *filp)
{
	pid_t pid = 0;
	unsigned long flags;
	local_irq_save(flags);
	rcu_read_lock();
	if (pid_task(filp->f_owner.pid, (enum pid_type)filp->f_owner.pid_type)) {
		pid = pid_vnr(filp->f_owner.pid);
		if (filp->f_owner.pid_type == PIDTYPE_PGID)
			pid = -pid;
	}
	rcu_read_unlock();
	local_irq_restore(flags);
	return pid;
}

static int f_setown_ex(struct file *filp, unsigned long arg)
{
	struct f_owner_ex owner;
	int type;

	if (copy_from_user(&owner, (const void __user *)arg, sizeof(owner)))
		return -EFAULT;
	// F_OWNER_TID aims at one thread and F_OWNER_PID at the whole process, a difference the sign
	// convention of F_SETOWN cannot express.
	switch (owner.type) {
	case F_OWNER_TID:
		type = PIDTYPE_PID;
		break;
	case F_OWNER_PID:
		type = PIDTYPE_TGID;
		break;
	case F_OWNER_PGRP:
		type = PIDTYPE_PGID;
		break;
	default:
		return -EINVAL;
	}
	int ret = 0;
	rcu_read_lock();
	struct pid *pid = find_vpid(owner.pid);
	// A pid of 0 finds nothing but is no error: the null pid clears the owner.
	if (owner.pid && !pid)
		ret = -ESRCH;
	else
		__f_setown(filp, pid, type, 1);
	rcu_read_unlock();
	return ret;
}

static int f_getown_ex(struct file *filp, unsigned long arg)
{
	// Zeroed, so an owner whose tasks are gone is reported with pid 0 and its type.
	struct f_owner_ex owner = {};
	unsigned long flags;
	int ret = 0;

	local_irq_save(flags);
	rcu_read_lock();
	if (pid_task(filp->f_owner.pid, (enum pid_type)filp->f_owner.pid_type))
		owner.pid = pid_vnr(filp->f_owner.pid);
	rcu_read_unlock();
	switch (filp->f_owner.pid_type) {
	case PIDTYPE_PID:
		owner.type = F_OWNER_TID;
		break;
	case PIDTYPE_TGID:
		owner.type = F_OWNER_PID;
		break;
	case PIDTYPE_PGID:
		owner.type = F_OWNER_PGRP;
		break;
	default:
		WARN_ON(1);
		ret = -EINVAL;
		break;
	}
	local_irq_restore(flags);
	// The copy waits until interrupts are back on, because touching user memory can fault and
	// sleep.
	if (!ret && copy_to_user((void __user *)arg, &owner, sizeof(owner)))
		ret = -EFAULT;
	return ret;
}

// ---- Write-life hints ----

static long fcntl_rw_hint(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct inode *inode = file_inode(file);
	u64 __user *argp = (u64 __user *)arg;
	u64 hint;

	switch (cmd) {
	case F_GET_RW_HINT:
		hint = inode->i_wr_hint;
		if (copy_to_user(argp, &hint, sizeof(hint)))
			return -EFAULT;
		return 0;
	case F_SET_RW_HINT:
		if (copy_from_user(&hint, argp, sizeof(hint)))
			return -EFAULT;
		// Checked at full width before the cast to u8, which would turn 256 into 0.
		if (hint > RWH_WRITE_LIFE_EXTREME)
			return -EINVAL;
		inode_lock(inode);
		inode->i_wr_hint = (u8)hint;
		inode_unlock(inode);
		return 0;
	default:
		return -EINVAL;
	}
}

long do_fcntl(int fd, unsigned int cmd, unsigned long arg, struct file *filp)
{
	void __user *argp = (void __user *)arg;
	struct flock flock;
	// Stays the answer for an unknown command and for a signal number that F_SETSIG rejects.
	long err = -EINVAL;

	switch (cmd) {
	case F_DUPFD:
		err = f_dupfd((unsigned int)arg, filp, 0);
		break;
	case F_DUPFD_CLOEXEC:
		err = f_dupfd((unsigned int)arg, filp, O_CLOEXEC);
		break;
	case F_GETFD:
		err = get_close_on_exec((unsigned int)fd) ? FD_CLOEXEC : 0;
		break;
	case F_SETFD:
		err = 0;
		set_close_on_exec((unsigned int)fd, (int)(arg & FD_CLOEXEC));
		break;
	case F_GETFL:
		err = filp->f_flags;
		break;
	case F_SETFL:
		err = setfl(fd, filp, (unsigned int)arg);
		break;
	case F_GETLK:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		err = fcntl_getlk(filp, cmd, &flock);
		if (!err && copy_to_user(argp, &flock, sizeof(flock)))
			return -EFAULT;
		break;
	case F_SETLK:
	case F_SETLKW:
		if (copy_from_user(&flock, argp, sizeof(flock)))
			return -EFAULT;
		err = fcntl_setlk((unsigned int)fd, filp, cmd, &flock);
		break;
	case F_GETOWN:
		// A process group comes back negative: not an error.
		err = f_getown(filp);
		force_successful_syscall_return();
		break;
	case F_SETOWN:
		err = f_setown(filp, (int)arg, 1);
		break;
	case F_GETOWN_EX:
		err = f_getown_ex(filp, arg);
		break;
	case F_SETOWN_EX:
		err = f_setown_ex(filp, arg);
		break;
	case F_GETSIG:
		err = filp->f_owner.signum;
		break;
	case F_SETSIG:
		if (!valid_signal(arg))
			break;
		err = 0;
		// Signal 0 selects the default: send_sigio_to_task then sends plain SIGIO.
		filp->f_owner.signum = (int)arg;
		break;
	case F_GETLEASE:
		err = fcntl_getlease(filp);
		break;
	case F_SETLEASE:
		err = fcntl_setlease((unsigned int)fd, filp, (int)arg);
		break;
	case F_NOTIFY:
		err = fcntl_dirnotify(fd, filp, (unsigned int)arg);
		break;
	case F_SETPIPE_SZ:
	case F_GETPIPE_SZ:
		err = pipe_fcntl(filp, cmd, arg);
		break;
	case F_ADD_SEALS:
	case F_GET_SEALS:
		err = memfd_seal_fcntl(filp, cmd, (unsigned int)arg);
		break;
	case F_GET_RW_HINT:
	case F_SET_RW_HINT:
		err = fcntl_rw_hint(filp, cmd, arg);
		break;
	default:
		break;
	}
	return err;
}

// What an O_PATH descriptor allows: nothing that touches the file itself.
static bool check_fcntl_cmd(unsigned int cmd)
{
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC:
	case F_GETFD:
	case F_SETFD:
	case F_GETFL:
		return true;
	}
	return false;
}

long ksys_fcntl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	// The raw lookup also finds O_PATH files, which check_fcntl_cmd then limits to a few commands.
	struct fd f = fdget_raw(fd);
	struct file *filp = fd_file(f);
	if (fd_empty(f))
		return -EBADF;
	long err = -EBADF;
	if (!(filp->f_mode & FMODE_PATH) || check_fcntl_cmd(cmd))
		err = do_fcntl((int)fd, cmd, arg, filp);
	fdput(f);
	return err;
}

long ksys_fcntl64(unsigned int fd, unsigned int cmd, unsigned long arg)
{
	void __user *argp = (void __user *)arg;
	struct fd f = fdget_raw(fd);
	struct file *filp = fd_file(f);
	struct flock64 flock;
	long err = -EBADF;

	if (fd_empty(f))
		return -EBADF;
	if ((filp->f_mode & FMODE_PATH) && !check_fcntl_cmd(cmd))
		goto out;

	switch (cmd) {
	case F_GETLK64:
	case F_OFD_GETLK:
		// Set before the copy, so that a failed one can break out with it; a direct return would
		// skip fdput.
		err = -EFAULT;
		if (copy_from_user(&flock, argp, sizeof(flock)))
			break;
		err = fcntl_getlk64(filp, cmd, &flock);
		if (!err && copy_to_user(argp, &flock, sizeof(flock)))
			err = -EFAULT;
		break;
	case F_SETLK64:
	case F_SETLKW64:
	case F_OFD_SETLK:
	case F_OFD_SETLKW:
		err = -EFAULT;
		if (copy_from_user(&flock, argp, sizeof(flock)))
			break;
		err = fcntl_setlk64(fd, filp, cmd, &flock);
		break;
	default:
		err = do_fcntl((int)fd, cmd, arg, filp);
		break;
	}
out:
	fdput(f);
	return err;
}

long sys_fcntl(struct pt_regs *regs)
{
	return ksys_fcntl((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], regs->gpr[5]);
}

long sys_fcntl64(struct pt_regs *regs)
{
	return ksys_fcntl64((unsigned int)regs->gpr[3], (unsigned int)regs->gpr[4], regs->gpr[5]);
}

// ---- SIGIO and SIGURG ----

// The poll mask each band code stands for in the signal's band field.
static const s32 band_table[POLL_HUP] = {
	0x41,  // POLL_IN: EPOLLIN | EPOLLRDNORM
	0x304, // POLL_OUT: EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND
	0x441, // POLL_MSG: EPOLLIN | EPOLLRDNORM | EPOLLMSG
	0x8,   // POLL_ERR
	0x82,  // POLL_PRI: EPOLLPRI | EPOLLRDBAND
	0x18,  // POLL_HUP: EPOLLHUP | EPOLLERR
};

// The owner's ids must match the task's, unless the owner was root.
static bool sigio_perm(struct task_struct *p, struct fown_struct *fown)
{
	// __task_cred needs an RCU read section, which fown_for_each_task holds around its callback.
	const struct cred *cred = __task_cred(p);
	return uid_eq(fown->euid, GLOBAL_ROOT_UID) || uid_eq(fown->euid, cred->suid) ||
	       uid_eq(fown->euid, cred->uid) || uid_eq(fown->uid, cred->suid) || uid_eq(fown->uid, cred->uid);
}

static bool sig_has_specific_codes(int sig) { return sig <= 31 && (SIG_SPECIFIC_CODES_MASK & sig_word_bit(sig)); }

static void send_sigio_to_task(struct task_struct *p, struct fown_struct *fown, int fd, int band,
			       enum pid_type type)
{
	// Read once, since F_SETSIG may change it meanwhile and the test and the signal sent must
	// agree.
	int signum = READ_ONCE(fown->signum);

	if (!sigio_perm(p, fown))
		return;
	if (signum) {
		struct siginfo_core si = {};
		si.si_signo = signum;
		si.si_errno = 0;
		// A signal whose codes mean something of their own says only
		// that SIGIO machinery sent it; the band goes in its field.
		si.si_code = (signum != SIGPOLL && sig_has_specific_codes(signum)) ? SI_SIGIO : band;
		BUG_ON(band < POLL_IN || band > POLL_HUP);
		// Bands count from 1 and the table from 0: POLL_PRI, which is 5, picks entry 4, 0x82.
		si.poll.band = band_table[band - 1];
		si.poll.fd = fd;
		if (!task_send_signal(signum, &si, p, type))
			return;
	}
	// No signal of its own, or it could not be queued.
	task_send_signal(SIGIO, SEND_SIG_PRIV, p, type);
}

// Runs fn on every task the owner names: the one task of a thread or
// process owner, every task of a group.
template <typename Fn>
static void fown_for_each_task(struct fown_struct *fown, Fn fn)
{
	struct pid *pid = fown->pid;
	enum pid_type type = (enum pid_type)fown->pid_type;
	if (!pid)
		return;
	rcu_read_lock();
	// A thread and a process are looked up the same way; the type handed to fn carries the
	// difference on to task_send_signal.
	if (type <= PIDTYPE_TGID) {
		struct task_struct *p = pid_task(pid, PIDTYPE_PID);
		if (p)
			fn(p, type);
	} else {
		struct task_struct *p;
		do_each_pid_task(pid, type, p) fn(p, type);
	}
	rcu_read_unlock();
}

void send_sigio(struct fown_struct *fown, int fd, int band)
{
	unsigned long flags;
	local_irq_save(flags);
	fown_for_each_task(fown, [&](struct task_struct *p, enum pid_type type) {
		send_sigio_to_task(p, fown, fd, band, type);
	});
	local_irq_restore(flags);
}

int send_sigurg(struct fown_struct *fown)
{
	unsigned long flags;
	local_irq_save(flags);
	// Tells whether an owner is set, not whether a signal went out: it is 1 even if sigio_perm
	// turns every task down.
	int ret = fown->pid ? 1 : 0;
	fown_for_each_task(fown, [&](struct task_struct *p, enum pid_type type) {
		if (sigio_perm(p, fown))
			task_send_signal(SIGURG, SEND_SIG_PRIV, p, type);
	});
	local_irq_restore(flags);
	return ret;
}

// ---- fasync lists ----

// Serialises insertion and removal on every list; walkers use RCU.
static DEFINE_SPINLOCK(fasync_lock);
static struct kmem_cache *fasync_cache;

struct fasync_struct *fasync_alloc(void) { return (struct fasync_struct *)kmem_cache_alloc(fasync_cache, GFP_KERNEL); }

static void fasync_free_rcu(struct callback_head *head)
{
	kmem_cache_free(fasync_cache, container_of(head, struct fasync_struct, fa_rcu));
}

// For an entry that never got on a list; a listed one may still have walkers and is freed through
// call_rcu.
void fasync_free(struct fasync_struct *entry) { kmem_cache_free(fasync_cache, entry); }

// The link that points to the file's entry, or to the list's end (fasync_lock held).
static struct fasync_struct **fasync_find(struct file *filp, struct fasync_struct **fapp)
{
	// Holds the address of the link, not of the entry, so unlinking the head needs no special
	// case.
	struct fasync_struct **fp = fapp;
	while (*fp && (*fp)->fa_file != filp)
		fp = &(*fp)->fa_next;
	return fp;
}

int fasync_remove_entry(struct file *filp, struct fasync_struct **fapp)
{
	int result = 0;

	spin_lock(&fasync_lock);
	struct fasync_struct **fp = fasync_find(filp, fapp);
	struct fasync_struct *fa = *fp;
	if (fa) {
		// Cleared first: a walker still on the entry skips it.
		write_lock_irq(&fa->fa_lock);
		// The write lock waits for a walker that is signalling through this entry, so none uses
		// filp from it afterwards. Interrupts are off because a handler on this CPU could call
		// kill_fasync and spin on the lock held here.
		fa->fa_file = nullptr;
		write_unlock_irq(&fa->fa_lock);
		*fp = fa->fa_next;
		// A walker may still stand on the entry and need its fa_next, which is left in place, so
		// the memory goes only after a grace period.
		call_rcu(&fa->fa_rcu, fasync_free_rcu);
		filp->f_flags &= ~FASYNC;
		result = 1;
	}
	spin_unlock(&fasync_lock);
	return result;
}

// The entry already on the list (its descriptor updated, new_entry
// unused), or null when new_entry was added.
struct fasync_struct *fasync_insert_entry(int fd, struct file *filp, struct fasync_struct **fapp,
					  struct fasync_struct *new_entry)
{
	spin_lock(&fasync_lock);
	struct fasync_struct *fa = *fasync_find(filp, fapp);
	if (fa) {
		write_lock_irq(&fa->fa_lock);
		fa->fa_fd = fd;
		write_unlock_irq(&fa->fa_lock);
		goto out;
	}
	rwlock_init(&new_entry->fa_lock);
	new_entry->magic = FASYNC_MAGIC;
	new_entry->fa_file = filp;
	new_entry->fa_fd = fd;
	// The entry is complete before rcu_assign_pointer publishes it at the head; otherwise a walker
	// could follow an unset link or take an uninitialised lock.
	new_entry->fa_next = *fapp;
	rcu_assign_pointer(*fapp, new_entry);
	filp->f_flags |= FASYNC;
out:
	spin_unlock(&fasync_lock);
	return fa;
}

static int fasync_add_entry(int fd, struct file *filp, struct fasync_struct **fapp)
{
	// Allocated before fasync_lock is taken, because GFP_KERNEL may sleep. The price is a spare
	// entry to free when the file is already listed.
	struct fasync_struct *new_entry = fasync_alloc();
	if (!new_entry)
		return -ENOMEM;
	if (fasync_insert_entry(fd, filp, fapp, new_entry)) {
		fasync_free(new_entry);
		return 0;
	}
	return 1;
}

// Positive when the list changed, 0 when it did not, negative when allocation failed: switching on
// twice gives 1, then 0.
int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	if (!on)
		return fasync_remove_entry(filp, fapp);
	return fasync_add_entry(fd, filp, fapp);
}

static void kill_fasync_rcu(struct fasync_struct *fa, int sig, int band)
{
	while (fa) {
		unsigned long flags;
		// An entry without the magic may hold a garbage fa_next too, so the walk ends instead of
		// skipping it.
		if (fa->magic != FASYNC_MAGIC) {
			pr_err("kill_fasync: bad magic number in fasync_struct!\n");
			return;
		}
		// Holding the lock keeps fa_file from being cleared while its owner is in use. The
		// interrupt state is saved because callers may come with interrupts already off.
		read_lock_irqsave(&fa->fa_lock, flags);
		if (fa->fa_file) {
			struct fown_struct *fown = &fa->fa_file->f_owner;
			// SIGURG has its own delivery (send_sigurg): only an
			// owner that chose a signal hears of it here.
			if (!(sig == SIGURG && fown->signum == 0))
				send_sigio(fown, fa->fa_fd, band);
		}
		read_unlock_irqrestore(&fa->fa_lock, flags);
		fa = rcu_dereference(fa->fa_next);
	}
}

void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	// Most objects have nobody listening: skip the read section.
	if (READ_ONCE(*fp)) {
		rcu_read_lock();
		// The head is read again inside the read section; if the list emptied since the first
		// look, the walk gets null and does nothing.
		kill_fasync_rcu(rcu_dereference(*fp), sig, band);
		rcu_read_unlock();
	}
}

int __init fcntl_init(void)
{
	// SLAB_PANIC stops the boot if the cache cannot be made, so the result needs no check.
	fasync_cache = kmem_cache_create("fasync_cache", sizeof(struct fasync_struct), 0, SLAB_PANIC | SLAB_ACCOUNT,
					 nullptr);
	return 0;
}
device_initcall(fcntl_init);
