// Attribute changes: the checks of an owner, group, mode, size or time
// change, which set-id bits a writer must drop, applying a change to an
// inode, and notify_change, through which every change goes.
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
#include <zelvo/namei.h>
#include <zelvo/cred.h>
#include <zelvo/pagemap.h>
#include <zelvo/signal.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/fsnotify.h>
#include <zelvo/filelock.h>
#include <uapi/fcntl.h>

// Decides whether an attribute change is allowed and stores it in the inode. notify_change takes a
// request whose ia_valid bits say which iattr fields count, edits it in place (times filled in,
// kill bits turned into a mode), then hands it to the file system's setattr method or to
// simple_setattr. It does not itself call setattr_prepare, which holds the ownership checks, or
// setattr_copy, which does the final store; those serve setattr implementations. The caller holds
// i_rwsem throughout. The group test here decides in both helpers whether a requested S_ISGID may
// stay.
bool group_member_or_fsetid(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t gid)
{
	return vfsgid_in_group_p(gid) || capable_wrt_inode_uidgid(idmap, inode, CAP_FSETID);
}

int inode_newsize_ok(const struct inode *inode, loff_t offset)
{
	if (offset < 0)
		return -EINVAL;
	// Asking for the current size is not growth: with i_size 4096 and offset 4096 both limits are
	// skipped and just the swap file test applies.
	if (inode->i_size < offset) {
		unsigned long limit = rlimit(RLIMIT_FSIZE);

		// The limit itself is still allowed. With a limit of 1000, offset 1000 passes and 1001
		// raises SIGXFSZ as well as failing; exceeding s_maxbytes fails without a signal.
		if (limit != RLIM_INFINITY && offset > (loff_t)limit) {
			send_sig(SIGXFSZ, current, 0);
			return -EFBIG;
		}
		if (offset > inode->i_super->s_maxbytes)
			return -EFBIG;
	} else if (inode->i_attr_flags & IFL_SWAPFILE) {
		// The swap code maps the file's blocks directly.
		return -ETXTBSY;
	}
	return 0;
}

// A chown the caller may make: to the owner it already has, or with CAP_CHOWN.
static bool chown_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsuid_t ia_vfsuid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);

	if (vfsuid_eq_kuid(vfsuid, current_fsuid()) && vfsuid == ia_vfsuid)
		return true;
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	// An owner with no valid mapping cannot satisfy the check above, so CAP_CHOWN in the file
	// system's own user namespace is accepted instead. This lets such a file be given a usable
	// owner.
	if (!vfsuid_valid(vfsuid) && ns_capable(inode->i_super->s_user_ns, CAP_CHOWN))
		return true;
	return false;
}

static bool chgrp_ok(struct mnt_idmap *idmap, const struct inode *inode, vfsgid_t ia_vfsgid)
{
	vfsuid_t vfsuid = i_uid_into_vfsuid(idmap, inode);
	vfsgid_t vfsgid = i_gid_into_vfsgid(idmap, inode);

	if (vfsuid_eq_kuid(vfsuid, current_fsuid())) {
		// Keeping the present group is allowed even if the owner is not a member of it; moving to
		// another group needs membership.
		if (vfsgid == ia_vfsgid)
			return true;
		if (vfsgid_in_group_p(ia_vfsgid))
			return true;
	}
	if (capable_wrt_inode_uidgid(idmap, inode, CAP_CHOWN))
		return true;
	if (!vfsgid_valid(vfsgid) && ns_capable(inode->i_super->s_user_ns, CAP_CHOWN))
		return true;
	return false;
}

int setattr_prepare(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	unsigned int ia_valid = attr->ia_valid;

	// Size limits hold even for forced changes.
	if (ia_valid & ATTR_SIZE) {
		int error = inode_newsize_ok(inode, attr->ia_size);
		if (error)
			return error;
	}
	// A forced change skips the ownership checks but still has its file capabilities dropped when
	// asked.
	if (ia_valid & ATTR_FORCE)
		goto kill_priv;
	if ((ia_valid & ATTR_UID) && !chown_ok(idmap, inode, attr->ia_vfsuid))
		return -EPERM;
	if ((ia_valid & ATTR_GID) && !chgrp_ok(idmap, inode, attr->ia_vfsgid))
		return -EPERM;
	if (ia_valid & ATTR_MODE) {
		vfsgid_t vfsgid;

		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
		// When group and mode change together, the new group is the one that counts. A caller
		// outside it and without CAP_FSETID is not refused: 02755 quietly becomes 0755.
		vfsgid = (ia_valid & ATTR_GID) ? attr->ia_vfsgid : i_gid_into_vfsgid(idmap, inode);
		if (!group_member_or_fsetid(idmap, inode, vfsgid))
			attr->ia_mode &= ~S_ISGID;
	}
	if (ia_valid & (ATTR_MTIME_SET | ATTR_ATIME_SET | ATTR_TIMES_SET)) {
		if (!inode_owner_or_capable(idmap, inode))
			return -EPERM;
	}
kill_priv:
	// Dropping capabilities modifies the file, so it waits until the checks above have passed.
	if (ia_valid & ATTR_KILL_PRIV) {
		int error = cap_inode_drop_file_caps(idmap, dentry);
		if (error)
			return error;
	}
	return 0;
}

int may_setattr(struct mnt_idmap *idmap, struct inode *inode, unsigned int ia_valid)
{
	// Append-only files refuse these changes too, yet still accept a touch below, which tests just
	// for immutable.
	if (ia_valid & (ATTR_MODE | ATTR_UID | ATTR_GID | ATTR_TIMES_SET)) {
		if (inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE))
			return -EPERM;
	}
	// Setting the times to now is what a writer may do.
	if (ia_valid & ATTR_TOUCH) {
		if (inode->i_attr_flags & IFL_IMMUTABLE)
			return -EPERM;
		if (!inode_owner_or_capable(idmap, inode)) {
			int error = inode_permission(idmap, inode, PERM_WRITE);
			if (error)
				return error;
		}
	}
	return 0;
}

int setattr_should_drop_sgid(struct mnt_idmap *idmap, const struct inode *inode)
{
	umode_t mode = inode->i_mode;

	if (!(mode & S_ISGID))
		return 0;
	// With group execute, as in 02755, the bit grants a group identity and must go. Without it, as
	// in 02644, it stays if the caller is in the group or has CAP_FSETID.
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
	// Bits found above are reported just for regular files and callers lacking CAP_FSETID;
	// otherwise the answer is 0.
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
		// Tested again because setattr_prepare skips its own test for forced changes.
		if (!group_member_or_fsetid(idmap, inode, vfsgid))
			mode &= ~S_ISGID;
		inode->i_mode = mode;
	}
}

int notify_change(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr, struct inode **delegated_inode)
{
	struct inode *inode = dentry->d_inode;
	umode_t mode = inode->i_mode;
	unsigned int ia_valid = attr->ia_valid;
	struct user_namespace *fs_ns = inode->i_super->s_user_ns;
	int error;

	WARN_ON_ONCE(!rwsem_is_locked(&inode->i_rwsem));
	error = may_setattr(idmap, inode, ia_valid);
	if (error)
		return error;
	if (ia_valid & ATTR_MODE) {
		if (S_ISLNK(mode))
			return -EOPNOTSUPP;
		if (attr->ia_mode & (S_ISUID | S_ISGID))
			inode->i_attr_flags &= ~IFL_NOSEC;
	}
	// One clock reading serves all three times, so they agree. Times given by the caller are
	// instead cut to the precision the file system keeps.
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
		// Zero means there is nothing to remove, so the request is withdrawn. Local ia_valid and
		// attr->ia_valid are updated together here and below, since later steps read both.
		if (error == 0)
			ia_valid = attr->ia_valid &= ~ATTR_KILL_PRIV;
	}
	// Callers never combine a kill bit with a mode of their own.
	BUG_ON((ia_valid & (ATTR_KILL_SUID | ATTR_KILL_SGID)) && (ia_valid & ATTR_MODE));
	// A kill bit becomes an ordinary mode change: 04755 turns into ATTR_MODE with 0755.
	if (ia_valid & ATTR_KILL_SUID) {
		if (mode & S_ISUID) {
			ia_valid = attr->ia_valid |= ATTR_MODE;
			attr->ia_mode = (inode->i_mode & ~S_ISUID);
		}
	}
	if (ia_valid & ATTR_KILL_SGID) {
		if (mode & S_ISGID) {
			// If the setuid step already built a mode, continue from it: 06755 became 02755 there
			// and ends as 0755. Starting from i_mode again would bring setuid back.
			if (!(ia_valid & ATTR_MODE)) {
				ia_valid = attr->ia_valid |= ATTR_MODE;
				attr->ia_mode = inode->i_mode;
			}
			attr->ia_mode &= ~S_ISGID;
		}
	}
	// Nothing is left when, say, ATTR_KILL_SUID alone meets a file without setuid. That succeeds
	// without calling the file system or sending a notification.
	if (!(attr->ia_valid & ~(ATTR_KILL_SUID | ATTR_KILL_SGID)))
		return 0;

	// The ids must be ones the file system can store.
	if ((ia_valid & ATTR_UID) && !uid_valid(from_vfsuid(idmap, fs_ns, attr->ia_vfsuid)))
		return -EOVERFLOW;
	if ((ia_valid & ATTR_GID) && !gid_valid(from_vfsgid(idmap, fs_ns, attr->ia_vfsgid)))
		return -EOVERFLOW;
	// An id that does not map blocks the change unless this request replaces it. If both are
	// unmapped, a chown of the user alone still fails on the group.
	if (!(ia_valid & ATTR_UID) && !vfsuid_valid(i_uid_into_vfsuid(idmap, inode)))
		return -EOVERFLOW;
	if (!(ia_valid & ATTR_GID) && !vfsgid_valid(i_gid_into_vfsgid(idmap, inode)))
		return -EOVERFLOW;

	// Waiting for a delegation holder with i_rwsem held could stall or deadlock, hence O_NONBLOCK.
	// On -EWOULDBLOCK the caller receives a referenced inode, so it can unlock, wait for the
	// break, drop the reference and retry.
	error = break_deleg(inode, O_WRONLY | O_NONBLOCK);
	if (error == -EWOULDBLOCK && delegated_inode) {
		*delegated_inode = inode;
		ihold(inode);
	}
	if (error)
		return error;

	if (inode->i_op->setattr)
		error = inode->i_op->setattr(idmap, dentry, attr);
	else
		error = simple_setattr(idmap, dentry, attr);
	// Watchers hear of successful changes alone, and ia_valid by now includes an ATTR_MODE added
	// by the kill bits.
	if (!error)
		fsnotify_change(dentry, ia_valid);
	return error;
}
