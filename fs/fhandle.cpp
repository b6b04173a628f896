// name_to_handle_at and open_by_handle_at: a file named by the handle its
// file system gives for it, and opened again from that handle later.
#include <zelvo/exportfs.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/file.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/uaccess.h>
#include <zelvo/syscalls.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <arch/ptrace.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include "mount.h"

// Encoding resolves a path, asks the file system's export operations for an identifier and copies
// it out together with the mount id. Decoding goes the other way: the mount behind a descriptor
// and the caller's handle give a dentry, which is opened and put under a new descriptor. Both
// directions check the caller's length against MAX_HANDLE_SZ before it sizes a kernel buffer. The
// mount and dentry references collected in a struct path are dropped by the function that asked
// for the path, after the work on it is done.
static long do_sys_name_to_handle(const struct path *path, struct file_handle __user *ufh, int __user *mnt_id,
				  int fh_flags)
{
	const struct export_operations *nop = path->dentry->d_sb->s_export_op;
	struct file_handle f_handle;
	struct file_handle *handle;
	int handle_dwords, handle_bytes;
	long retval;

	// Reopening needs fh_to_dentry. With EXPORT_FH_FID the handle only has to identify the file,
	// so export operations without a decoder are enough.
	if (!nop || (!(fh_flags & EXPORT_FH_FID) && !nop->fh_to_dentry))
		return -EOPNOTSUPP;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	if (f_handle.handle_bytes > MAX_HANDLE_SZ)
		return -EINVAL;
	// Zeroed because the buffer is copied back to user space: bytes the encoder leaves unset must
	// not carry old kernel memory.
	handle = (struct file_handle *)kzalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL);
	if (!handle)
		return -ENOMEM;

	// The capacity goes in as whole 32-bit words, rounded down: 10 bytes give 2 words. The encoder
	// replaces it with the number of words used or needed.
	handle_dwords = (int)(f_handle.handle_bytes >> 2);
	retval = exportfs_encode_fh(path->dentry, (struct fid *)handle->f_handle, &handle_dwords, fh_flags);
	handle->handle_type = (int)retval;
	handle_bytes = handle_dwords * (int)sizeof(u32);
	handle->handle_bytes = (u32)handle_bytes;
	// A caller may probe with handle_bytes 0: if the encoder wants 3 words, 12 > 0 ends in
	// -EOVERFLOW and the header carries 12 for the next try.
	if ((u32)handle_bytes > f_handle.handle_bytes || retval == FILEID_INVALID || retval < 0) {
		// Too small a buffer: the caller learns the size it needs from
		// the header alone. Other errors stay as they are.
		if (retval >= 0 || retval == -ENOSPC)
			retval = -EOVERFLOW;
		handle_bytes = 0;
	} else {
		retval = 0;
	}
	int id = real_mount(path->mnt)->mnt_id;
	// The mount id and the header are written on encoding errors too, since the caller needs the
	// size from them. A failed copy replaces the earlier result.
	if (copy_to_user(mnt_id, &id, sizeof(id)) ||
	    copy_to_user(ufh, handle, sizeof(struct file_handle) + (size_t)handle_bytes))
		retval = -EFAULT;
	kfree(handle);
	return retval;
}

long sys_name_to_handle_at(struct pt_regs *regs)
{
	int dfd = (int)regs->gpr[3];
	auto *name = (const char __user *)regs->gpr[4];
	auto *handle = (struct file_handle __user *)regs->gpr[5];
	auto *mnt_id = (int __user *)regs->gpr[6];
	int flag = (int)regs->gpr[7];
	struct path path;
	int lookup_flags;
	int fh_flags;
	long err;

	if (flag & ~(AT_SYMLINK_FOLLOW | AT_EMPTY_PATH | AT_HANDLE_FID))
		return -EINVAL;
	lookup_flags = (flag & AT_SYMLINK_FOLLOW) ? WALK_FOLLOW : 0;
	fh_flags = (flag & AT_HANDLE_FID) ? EXPORT_FH_FID : 0;
	if (flag & AT_EMPTY_PATH)
		lookup_flags |= WALK_EMPTY;
	err = user_path_at(dfd, name, (unsigned int)lookup_flags, &path);
	if (!err) {
		err = do_sys_name_to_handle(&path, handle, mnt_id, fh_flags);
		path_put(&path);
	}
	return err;
}

// Returns a mount with a reference of its own, which the caller drops with mntput, or an error
// pointer.
static struct vfsmount *get_vfsmount_from_fd(int fd)
{
	struct vfsmount *mnt;

	if (fd == AT_FDCWD) {
		struct path pwd;
		get_fs_pwd(current->fs, &pwd);
		// The mount is pinned before the path or the file it was read from is let go.
		mnt = mntget(pwd.mnt);
		path_put(&pwd);
	} else {
		struct fd f = fdget((unsigned int)fd);
		if (fd_empty(f))
			return (struct vfsmount *)ERR_PTR(-EBADF);
		mnt = mntget(fd_file(f)->f_path.mnt);
		fdput(f);
	}
	return mnt;
}

// Every dentry will do: a disconnected non-directory opens as it is.
static int vfs_dentry_acceptable(void *context, struct dentry *dentry)
{
	(void)context;
	(void)dentry;
	return 1;
}

// On success path holds a mount and a dentry reference for the caller to drop with path_put. On
// failure it holds neither.
static int do_handle_to_path(int mountdirfd, struct file_handle *handle, struct path *path)
{
	int handle_dwords;

	path->mnt = get_vfsmount_from_fd(mountdirfd);
	if (IS_ERR(path->mnt))
		return (int)PTR_ERR(path->mnt);
	handle_dwords = (int)(handle->handle_bytes >> 2);
	path->dentry = exportfs_decode_fh(path->mnt, (struct fid *)handle->f_handle, handle_dwords,
					  handle->handle_type, vfs_dentry_acceptable, nullptr);
	if (IS_ERR(path->dentry)) {
		int err = (int)PTR_ERR(path->dentry);
		mntput(path->mnt);
		return err;
	}
	return 0;
}

static int handle_to_path(int mountdirfd, struct file_handle __user *ufh, struct path *path)
{
	struct file_handle f_handle;
	struct file_handle *handle;
	int retval;

	// Handles bypass the directories' search rights: the capability
	// comes before anything the caller gave is read.
	if (!capable(CAP_DAC_READ_SEARCH))
		return -EPERM;
	if (copy_from_user(&f_handle, ufh, sizeof(struct file_handle)))
		return -EFAULT;
	// Length zero is refused here, although the encoding side accepts it as a size probe.
	if (f_handle.handle_bytes > MAX_HANDLE_SZ || f_handle.handle_bytes == 0)
		return -EINVAL;
	handle = (struct file_handle *)kmalloc(sizeof(struct file_handle) + f_handle.handle_bytes, GFP_KERNEL);
	if (!handle)
		return -ENOMEM;
	*handle = f_handle;
	// Only the payload is read again. The header stays the checked copy, so a length changed
	// meanwhile in user memory cannot exceed the allocation.
	if (copy_from_user(handle->f_handle, &ufh->f_handle, f_handle.handle_bytes))
		retval = -EFAULT;
	else
		retval = do_handle_to_path(mountdirfd, handle, path);
	kfree(handle);
	return retval;
}

static long do_handle_open(int mountdirfd, struct file_handle __user *ufh, int open_flag)
{
	struct path path;
	struct file *file;
	long retval;
	int fd;

	retval = handle_to_path(mountdirfd, ufh, &path);
	if (retval)
		return retval;
	fd = get_unused_fd_flags((unsigned int)open_flag);
	if (fd < 0) {
		path_put(&path);
		return fd;
	}
	// The empty name opens the decoded dentry itself, with no further lookup below it.
	file = file_open_root(&path, "", open_flag, 0);
	if (IS_ERR(file)) {
		put_unused_fd((unsigned int)fd);
		retval = PTR_ERR(file);
	} else {
		retval = fd;
		// Installing comes last because the descriptor is then visible to other threads and can no
		// longer be taken back with put_unused_fd.
		fd_install((unsigned int)fd, file);
	}
	path_put(&path);
	return retval;
}

long sys_open_by_handle_at(struct pt_regs *regs)
{
	int mountdirfd = (int)regs->gpr[3];
	auto *handle = (struct file_handle __user *)regs->gpr[4];
	int flags = (int)regs->gpr[5];

	return do_handle_open(mountdirfd, handle, flags);
}
