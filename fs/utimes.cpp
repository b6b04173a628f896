// Setting a file's access and modification times: utime, utimes,
// futimesat and utimensat in its 32-bit and 64-bit time forms.
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/time.h>
#include <zelvo/filelock.h>
#include <zelvo/dcache.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <arch/ptrace.h>

// The records user space hands in (big-endian on the target, read as the
// processor's own order).
struct old_utimbuf32 {
	s32 actime;
	s32 modtime;
};
static_assert(sizeof(struct __kernel_timespec[2]) == 32, "utimensat_time64 record pair");
static_assert(sizeof(struct old_timespec32[2]) == 16, "utimensat record pair");
static_assert(sizeof(struct old_timeval32[2]) == 16, "utimes record pair");
static_assert(sizeof(struct old_utimbuf32) == 8, "utime record");

static bool nsec_valid(long nsec)
{
	if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
		return true;
	return nsec >= 0 && nsec <= 999999999;
}

// With ts null both times become the current time (write permission is
// enough); explicit times need the owner rules of the attribute change.
int vfs_utimes(const struct path *path, struct timespec64 *ts)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error;

	if (ts) {
		if (!nsec_valid(ts[0].tv_nsec) || !nsec_valid(ts[1].tv_nsec))
			return -EINVAL;
		if (ts[0].tv_nsec == UTIME_NOW && ts[1].tv_nsec == UTIME_NOW)
			ts = nullptr;
	}
	error = mnt_want_write(path->mnt);
	if (error)
		return error;
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (ts) {
		if (ts[0].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_ATIME;
		} else if (ts[0].tv_nsec != UTIME_NOW) {
			newattrs.ia_atime = ts[0];
			newattrs.ia_valid |= ATTR_ATIME_SET;
		}
		if (ts[1].tv_nsec == UTIME_OMIT) {
			newattrs.ia_valid &= ~ATTR_MTIME;
		} else if (ts[1].tv_nsec != UTIME_NOW) {
			newattrs.ia_mtime = ts[1];
			newattrs.ia_valid |= ATTR_MTIME_SET;
		}
		newattrs.ia_valid |= ATTR_TIMES_SET;
	} else {
		newattrs.ia_valid |= ATTR_TOUCH;
	}
retry_deleg:
	inode_lock(inode);
	error = notify_change(mnt_idmap(path->mnt), path->dentry, &newattrs, &delegated_inode);
	inode_unlock(inode);
	if (delegated_inode) {
		error = break_deleg_wait(&delegated_inode);
		if (!error)
			goto retry_deleg;
	}
	mnt_drop_write(path->mnt);
	return error;
}

static long do_utimes_path(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	unsigned int lookup_flags = WALK_FOLLOW;
	struct path path;
	int error;

	if (flags & ~(AT_SYMLINK_NOFOLLOW | AT_EMPTY_PATH))
		return -EINVAL;
	if (flags & AT_SYMLINK_NOFOLLOW)
		lookup_flags &= ~WALK_FOLLOW;
	if (flags & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
retry:
	error = user_path_at(dfd, filename, lookup_flags, &path);
	if (error)
		return error;
	error = vfs_utimes(&path, times);
	path_put(&path);
	if (retry_estale(error, lookup_flags)) {
		lookup_flags |= WALK_REVAL;
		goto retry;
	}
	return error;
}

static long do_utimes_fd(int fd, struct timespec64 *times, int flags)
{
	if (flags)
		return -EINVAL;
	struct fd f = fdget((unsigned int)fd);
	if (fd_empty(f))
		return -EBADF;
	int error = vfs_utimes(&fd_file(f)->f_path, times);
	fdput(f);
	return error;
}

long do_utimes(int dfd, const char __user *filename, struct timespec64 *times, int flags)
{
	if (!filename && dfd != AT_FDCWD)
		return do_utimes_fd(dfd, times, flags);
	return do_utimes_path(dfd, filename, times, flags);
}

// Both halves OMIT asks for nothing: not even the name is looked up.
static long utimensat_common(int dfd, const char __user *filename, struct timespec64 *tstimes, int flags)
{
	if (tstimes && tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
		return 0;
	return do_utimes(dfd, filename, tstimes, flags);
}

long sys_utimensat_time64(struct pt_regs *regs)
{
	const auto *utimes = (const struct __kernel_timespec __user *)regs->gpr[5];
	struct timespec64 tstimes[2];

	if (utimes && (get_timespec64(&tstimes[0], &utimes[0]) || get_timespec64(&tstimes[1], &utimes[1])))
		return -EFAULT;
	return utimensat_common((int)regs->gpr[3], (const char __user *)regs->gpr[4], utimes ? tstimes : nullptr,
				(int)regs->gpr[6]);
}

long sys_utimensat(struct pt_regs *regs)
{
	const auto *utimes = (const struct old_timespec32 __user *)regs->gpr[5];
	struct timespec64 tstimes[2];

	if (utimes && (get_old_timespec32(&tstimes[0], &utimes[0]) || get_old_timespec32(&tstimes[1], &utimes[1])))
		return -EFAULT;
	return utimensat_common((int)regs->gpr[3], (const char __user *)regs->gpr[4], utimes ? tstimes : nullptr,
				(int)regs->gpr[6]);
}

// Microseconds cannot express NOW or OMIT: anything out of range is refused.
static long do_futimesat(int dfd, const char __user *filename, const struct old_timeval32 __user *utimes)
{
	struct timespec64 tstimes[2];

	if (utimes) {
		struct old_timeval32 tv[2];
		if (copy_from_user(tv, utimes, sizeof(tv)))
			return -EFAULT;
		for (int i = 0; i < 2; i++) {
			if (tv[i].tv_usec < 0 || tv[i].tv_usec >= 1000000)
				return -EINVAL;
			tstimes[i].tv_sec = tv[i].tv_sec;
			tstimes[i].tv_nsec = (long)tv[i].tv_usec * 1000;
		}
	}
	return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_futimesat(struct pt_regs *regs)
{
	return do_futimesat((int)regs->gpr[3], (const char __user *)regs->gpr[4],
			    (const struct old_timeval32 __user *)regs->gpr[5]);
}

long sys_utimes(struct pt_regs *regs)
{
	return do_futimesat(AT_FDCWD, (const char __user *)regs->gpr[3],
			    (const struct old_timeval32 __user *)regs->gpr[4]);
}

long sys_utime(struct pt_regs *regs)
{
	const auto *times = (const struct old_utimbuf32 __user *)regs->gpr[4];
	struct timespec64 tv[2];

	if (times) {
		struct old_utimbuf32 buf;
		if (copy_from_user(&buf, times, sizeof(buf)))
			return -EFAULT;
		tv[0] = {buf.actime, 0};
		tv[1] = {buf.modtime, 0};
	}
	return do_utimes(AT_FDCWD, (const char __user *)regs->gpr[3], times ? tv : nullptr, 0);
}
