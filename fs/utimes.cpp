// Setting a file's access and modification times by path.
#include <zelvo/fs.h>
#include <zelvo/mount.h>
#include <zelvo/time.h>
#include <zelvo/filelock.h>
#include <zelvo/dcache.h>

// With ts null both times become the current time; otherwise ts[0] is the
// access time and ts[1] the modification time.
int vfs_utimes(const struct path *path, struct timespec64 *ts)
{
	struct inode *inode = path->dentry->d_inode;
	struct inode *delegated_inode = nullptr;
	struct iattr newattrs = {};
	int error = mnt_want_write(path->mnt);

	if (error)
		return error;
	newattrs.ia_valid = ATTR_CTIME | ATTR_MTIME | ATTR_ATIME;
	if (ts) {
		newattrs.ia_atime = ts[0];
		newattrs.ia_mtime = ts[1];
		newattrs.ia_valid |= ATTR_ATIME_SET | ATTR_MTIME_SET;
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
