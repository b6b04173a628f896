// Attribute changes as the write path needs them: which set-id bits a
// writer must drop, and applying a change to an inode. The ownership and
// permission checks of chmod, chown and utimes, delegations and change
// notification come with the attribute system calls.
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/capability.h>
#include <zelvo/security.h>
#include <zelvo/writeback.h>
#include <zelvo/rwsem.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/xattr.h>

int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!(mode & S_ISGID))
		return 0;
	if (mode & S_IXGRP)
		return ATTR_KILL_SGID;
	if (!vfsgid_in_group_p(i_gid_into_vfsgid(idmap, inode)) && !capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID))
		return ATTR_KILL_SGID;
	return 0;
}

int setattr_should_drop_suidgid(struct mnt_idmap *idmap, struct inode *inode)
{
	umode_t mode = inode->i_mode;
	int kill = 0;

	if (mode & S_ISUID)
		kill = ATTR_KILL_SUID;
	kill |= setattr_should_drop_sgid(idmap, inode);
	if (unlikely(kill && !capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID) && S_ISREG(mode)))
		return kill;
	return 0;
}

void setattr_copy(struct mnt_idmap *idmap, struct inode *inode, const struct iattr *attr)
{
	unsigned int ia_valid = attr->ia_valid;
	struct user_namespace *fs_ns = inode->i_super->s_user_ns;

	if (ia_valid & ATTR_UID)
		inode->i_owner_uid = from_vfsuid(idmap, fs_ns, attr->ia_vfsuid);
	if (ia_valid & ATTR_GID)
		inode->i_owner_gid = from_vfsgid(idmap, fs_ns, attr->ia_vfsgid);
	if (ia_valid & ATTR_ATIME)
		inode->i_atime_ts = attr->ia_atime;
	if (ia_valid & ATTR_MTIME)
		inode->i_mtime_ts = attr->ia_mtime;
	if (ia_valid & ATTR_CTIME)
		inode->i_ctime_ts = attr->ia_ctime;
	if (ia_valid & ATTR_MODE) {
		umode_t mode = attr->ia_mode;
		vfsgid_t vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		if (!vfsgid_in_group_p(vfsgid) && !capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	unsigned int ia_valid = attr->ia_valid;
	(void)delegated_inode;

	WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
	if (ia_valid & ATTR_MODE) {
		if (S_ISLNK(mode))
			return -EOPNOTSUPP;
		if (attr->ia_mode & (S_ISUID | S_ISGID))
			inode->i_attr_flags &= ~IFL_NOSEC;
	}
	struct timespec64 now = current_time(inode);
	attr->ia_ctime = now;
	if (!(ia_valid & ATTR_ATIME_SET))
		attr->ia_atime = now;
	else
		attr->ia_atime = timestamp_truncate(attr->ia_atime, inode);
	if (!(ia_valid & ATTR_MTIME_SET))
		attr->ia_mtime = now;
	else
		attr->ia_mtime = timestamp_truncate(attr->ia_mtime, inode);

	if (ia_valid & ATTR_KILL_PRIV) {
		int error = cap_inode_need_killpriv(dentry);
		if (error < 0)
			return error;
		if (error == 0)
			ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
	}
	// Callers never combine a kill bit with a mode of their own.
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
	if (ia_valid & ATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & ATTR_KILL_SGID) {
		if (mode & S_ISGID) {
			if (!(ia_valid & ATTR_MODE)) {
				ia_valid = attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	if (inode->i_op->setattr)
		return inode->i_op->setattr(idmap, dentry, attr);
	// What an in-memory file system does by default.
	if (ia_valid & ATTR_KILL_PRIV) {
		int error = __vfs_removexattr(idmap, dentry, XATTR_NAME_CAPS);
		if (error && error != -EOPNOTSUPP)
			return error;
	}
	setattr_copy(idmap, inode, attr);
	mark_inode_dirty(inode);
	return 0;
}
