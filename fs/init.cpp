// Path operations of the start-up code. They do what the name system calls
// do but take kernel strings, resolve relative names against the start-up
// task's working directory and copy nothing from user memory. Each releases
// the path it looked up, on success and on failure.
#include <zelvo/init_syscalls.h>
#include <zelvo/namei.h>
#include <zelvo/fs.h>
#include <zelvo/fs_struct.h>
#include <zelvo/file.h>
#include <zelvo/mount.h>
#include <zelvo/stat.h>
#include <zelvo/time.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/sched.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>
#include <uapi/mount.h>
#include "internal.h"

// The path operations turn a kernel string into a path or a name, pass it to the shared
// file-system routine and return its result. Those using kern_path put the path themselves, except
// init_umount, whose references go to path_umount; those using getname_kernel hand the name on and
// do not touch it again. Permission tests go through path_permission, which applies the mount's id
// mapping. The state changed directly here is the current task's: its working directory, its root
// and, in init_dup, its descriptor table.
int path_permission(const struct path *path, int mask)
{
	return inode_permission(mnt_idmap(path->mnt), d_inode(path->dentry), mask);
}

int __init init_mount(const char *dev_name, const char *dir_name, const char *type_page, unsigned long flags,
		      void *data_page)
{
	struct path path;
	int ret = kern_path(dir_name, WALK_FOLLOW, &path);

	if (ret)
		return ret;
	ret = path_mount(dev_name, &path, type_page, flags, data_page);
	path_put(&path);
	return ret;
}

int __init init_umount(const char *name, int flags)
{
	unsigned int lookup_flags = WALK_MOUNTPOINT;
	struct path path;
	int ret;

	if (!(flags & UMOUNT_NOFOLLOW))
		lookup_flags |= WALK_FOLLOW;
	ret = kern_path(name, lookup_flags, &path);
	if (ret)
		return ret;
	// The unmount consumes the path's references.
	return path_umount(&path, flags);
}

// The directory behind name, checked for search and change of directory.
static int __init lookup_dir_for_change(const char *name, struct path *path)
{
	int error = kern_path(name, WALK_FOLLOW | WALK_DIRECTORY, path);

	if (error)
		return error;
	error = path_permission(path, PERM_EXEC | PERM_CHDIR);
	// A refused path is put here, so the caller owns it only when the result is 0.
	if (error)
		path_put(path);
	return error;
}

int __init init_chdir(const char *filename)
{
	struct path path;
	int error = lookup_dir_for_change(filename, &path);

	if (error)
		return error;
	// The lookup's reference is dropped right after this, so the task's working directory has to
	// rest on references of its own.
	set_fs_pwd(current->fs, &path);
	path_put(&path);
	return 0;
}

int __init init_chroot(const char *filename)
{
	struct path path;
	int error = lookup_dir_for_change(filename, &path);

	if (error)
		return error;
	// The capability is tested after the lookup, so a missing directory reports its own error and
	// not -EPERM.
	if (!ns_capable(current_user_ns(), CAP_SYS_CHROOT))
		error = -EPERM;
	else
		set_fs_root(current->fs, &path);
	path_put(&path);
	return error;
}

int __init init_chown(const char *filename, uid_t user, gid_t group, int flags)
{
	// Without WALK_FOLLOW the walk ends at a final symbolic link, and the link itself changes
	// owner.
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);

	if (error)
		return error;
	// Write access to the mount brackets the change and is given back only if it was granted.
	error = mnt_want_write(path.mnt);
	if (!error) {
		error = chown_common(&path, user, group);
		mnt_drop_write(path.mnt);
	}
	path_put(&path);
	return error;
}

int __init init_chmod(const char *filename, umode_t mode)
{
	struct path path;
	int error = kern_path(filename, WALK_FOLLOW, &path);

	if (error)
		return error;
	error = chmod_common(&path, mode);
	path_put(&path);
	return error;
}

int __init init_eaccess(const char *filename)
{
	struct path path;
	int error = kern_path(filename, WALK_FOLLOW, &path);

	if (error)
		return error;
	error = path_permission(&path, PERM_ACCESS);
	path_put(&path);
	return error;
}

int __init init_stat(const char *filename, struct vfs_kstat *stat, int flags)
{
	unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : WALK_FOLLOW;
	struct path path;
	int error = kern_path(filename, lookup_flags, &path);

	if (error)
		return error;
	// AT_NO_AUTOMOUNT is added whatever the caller passed, so asking for attributes does not
	// trigger a mount.
	error = vfs_getattr(&path, stat, STATX_BASIC_STATS, (unsigned int)flags | AT_NO_AUTOMOUNT);
	path_put(&path);
	return error;
}

int __init init_mknod(const char *filename, umode_t mode, unsigned int dev)
{
	// Only nodes: files come from open, directories from init_mkdir.
	switch (mode & S_IFMT) {
	case S_IFCHR:
	case S_IFBLK:
	case S_IFIFO:
	case S_IFSOCK:
		break;
	// Regular files, directories and a mode without type bits end here, before any name is
	// allocated.
	default:
		return -EINVAL;
	}
	// FIFOs and sockets get device 0 there; the umask is the create step's.
	return mknod_by_name(AT_FDCWD, getname_kernel(filename), mode, dev);
}

int __init init_link(const char *oldname, const char *newname)
{
	return link_by_name(AT_FDCWD, getname_kernel(oldname), AT_FDCWD, getname_kernel(newname), 0);
}

int __init init_symlink(const char *oldname, const char *newname)
{
	// oldname is only the text of the link and is not looked up, which is why it comes without a
	// directory.
	return symlink_by_name(getname_kernel(oldname), AT_FDCWD, getname_kernel(newname));
}

int __init init_unlink(const char *pathname) { return do_unlinkat(AT_FDCWD, getname_kernel(pathname)); }

int __init init_mkdir(const char *pathname, umode_t mode)
{
	return mkdir_by_name(AT_FDCWD, getname_kernel(pathname), mode);
}

int __init init_rmdir(const char *pathname) { return rmdir_by_name(AT_FDCWD, getname_kernel(pathname)); }

int __init init_utimes(const char *filename, struct timespec64 *ts)
{
	struct path path;
	// Lookup flags of 0 leave a final symbolic link unfollowed, so the link's own times change.
	int error = kern_path(filename, 0, &path);

	if (error)
		return error;
	error = vfs_utimes(&path, ts);
	path_put(&path);
	return error;
}

int __init init_dup(struct file *file)
{
	int fd = get_unused_fd_flags(0);

	if (fd < 0)
		return fd;
	// The table keeps the reference taken by get_file, and the caller keeps its own. The lowest
	// free number is used, so three calls on an empty table fill 0, 1 and 2; the number itself is
	// not returned.
	fd_install((unsigned int)fd, get_file(file));
	return 0;
}
