// Extended attributes, POSIX ACLs and file flags of overlay objects: those
// of the real object, read under the mounter's credentials. Any change
// copies the object up first. The overlay's own attributes are never shown
// or changed, and append-only and immutable live in "protattr" rather than
// on the upper object.
#include "overlay.h"

#include <zelvo/capability.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/fileattr.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/posix_acl.h>
#include <zelvo/slab.h>
#include <zelvo/user_namespace.h>
#include <zelvo/xattr.h>
#include <uapi/fcntl.h>

// Passes attribute requests on an overlay object to the real object beneath it, switching to the
// mounter's credentials around the real call and restoring the caller's afterwards. Changes follow
// one order: take write access to the upper filesystem, copy up, change the upper object, refresh
// the overlay inode with ovl_copy_real_attrs, and drop the write access. Removing an attribute or
// ACL looks at the lower object first, so that an error there avoids the copy-up. ACL reads by
// inode and by dentry meet in ovl_fetch_acl.
bool ovl_name_is_private(struct super_block *sb, const char *name)
{
	struct ovl_fs *ofs = OVL_FS(sb);

	if (ofs->opts.userxattr)
		return !strncmp(name, OVL_XATTR_USER_PREFIX, sizeof(OVL_XATTR_USER_PREFIX) - 1);
	return !strncmp(name, OVL_XATTR_TRUSTED_PREFIX, sizeof(OVL_XATTR_TRUSTED_PREFIX) - 1);
}

ssize_t ovl_filter_xattr_names(struct super_block *sb, char *list, ssize_t res, bool show_trusted)
{
	size_t len;
	char *s;

	// The list is a run of NUL-terminated names. A hidden name is overwritten by moving the rest
	// down, and s stays; a visible one is stepped over. With names of 5 and 7 bytes and the first
	// hidden, 7 bytes move, and both len and res fall from 12 to 7.
	for (s = list, len = (size_t)res; len;) {
		size_t slen = strnlen(s, len) + 1;

		// strnlen stops at len, so a larger slen means that the last name has no terminator.
		if (WARN_ON(slen > len))
			return -EIO;
		len -= slen;
		if (ovl_name_is_private(sb, s) ||
		    (!show_trusted && !strncmp(s, XATTR_TRUSTED_PREFIX, XATTR_TRUSTED_PREFIX_LEN))) {
			res -= (ssize_t)slen;
			memmove(s, s + slen, len);
		} else {
			s += slen;
		}
	}
	return res;
}

ssize_t ovl_list_xattrs(struct dentry *dentry, char *list, size_t size)
{
	struct dentry *realdentry = ovl_real_of(dentry);
	const struct cred *old;
	ssize_t res;

	old = ovl_as_mounter(dentry->d_sb);
	res = vfs_listxattr(realdentry, list, size);
	revert_creds(old);
	// With size 0 only the length was asked for and there is no list to filter, so that length
	// still counts hidden names and may exceed what a real read returns.
	if (res <= 0 || size == 0)
		return res;
	// Asked after the credentials are restored: the caller's own capability, not the mounter's,
	// decides whether trusted names are shown.
	return ovl_filter_xattr_names(dentry->d_sb, list, res, ns_capable_noaudit(&init_user_ns, CAP_SYS_ADMIN));
}

// The upper object a change goes to, copied up first when missing.
static struct dentry *ovl_upper_for_change(struct dentry *dentry)
{
	int err = ovl_copy_up_entry(dentry);

	return err ? (struct dentry *)ERR_PTR(err) : ovl_upper_of(dentry);
}

int ovl_real_xattr_get(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	struct path real;
	const struct cred *old;
	ssize_t res;

	(void)dentry;
	// Without a real object the attribute is reported as missing.
	if (!ovl_inode_real_path(inode, &real))
		return -ENODATA;
	old = ovl_as_mounter(inode->i_super);
	res = vfs_getxattr(mnt_idmap(real.mnt), real.dentry, name, value, size);
	revert_creds(old);
	return (int)res;
}

int ovl_real_xattr_set(struct dentry *dentry, struct inode *inode, const char *name, const void *value,
		       size_t size, int flags)
{
	struct ovl_fs *ofs = OVL_FS(inode->i_super);
	struct dentry *upper = ovl_upper_of(dentry);
	struct path lower;
	const struct cred *old;
	int err;

	// Needed before the copy-up too, which itself writes to the upper filesystem. Later exits go
	// through out_drop to give it back.
	err = ovl_upper_want_write(dentry->d_sb);
	if (err)
		return err;
	if (!value && !upper) {
		// Removing what the lower object lacks fails without a copy-up.
		ovl_lower_path(dentry, &lower);
		old = ovl_as_mounter(dentry->d_sb);
		// A size of 0 asks only whether the attribute exists, without reading its value.
		err = (int)vfs_getxattr(mnt_idmap(lower.mnt), lower.dentry, name, nullptr, 0);
		revert_creds(old);
		if (err < 0)
			goto out_drop;
	}
	upper = ovl_upper_for_change(dentry);
	if (IS_ERR(upper)) {
		err = (int)PTR_ERR(upper);
		goto out_drop;
	}
	old = ovl_as_mounter(dentry->d_sb);
	if (value) {
		err = vfs_setxattr(ovl_upper_idmap(ofs), upper, name, value, size, flags);
	} else {
		// A null value means removal, and that request is expected to carry XATTR_REPLACE.
		WARN_ON(flags != XATTR_REPLACE);
		err = vfs_removexattr(ovl_upper_idmap(ofs), upper, name);
	}
	revert_creds(old);
	ovl_copy_real_attrs(inode);
out_drop:
	ovl_upper_drop_write(dentry->d_sb);
	return err;
}

static int ovl_acl_type_of(const char *acl_name)
{
	if (!strcmp(acl_name, XATTR_NAME_POSIX_ACL_ACCESS))
		return ACL_TYPE_ACCESS;
	if (!strcmp(acl_name, XATTR_NAME_POSIX_ACL_DEFAULT))
		return ACL_TYPE_DEFAULT;
	return -1;
}

static const char *ovl_acl_name_of(int type)
{
	switch (type) {
	case ACL_TYPE_ACCESS:
		return XATTR_NAME_POSIX_ACL_ACCESS;
	case ACL_TYPE_DEFAULT:
		return XATTR_NAME_POSIX_ACL_DEFAULT;
	default:
		return "";
	}
}

struct posix_acl *ovl_read_acl_at(const struct path *path, const char *acl_name, bool noperm)
{
	struct mnt_idmap *idmap = mnt_idmap(path->mnt);
	struct user_namespace *fs_userns;
	struct posix_acl *real_acl, *clone;

	// ovl_acl_for_inode sets noperm and gets the ACL straight from the inode; requests through a
	// dentry go by way of vfs_get_acl.
	if (noperm)
		real_acl = get_inode_acl(d_inode(path->dentry), ovl_acl_type_of(acl_name));
	else
		real_acl = vfs_get_acl(idmap, path->dentry, acl_name);
	if (IS_ERR_OR_NULL(real_acl) || idmap == &nop_mnt_idmap)
		return real_acl;
	// Through an id-mapped mount the ids are shown as the mount maps them.
	clone = posix_acl_clone(real_acl, GFP_KERNEL);
	// The fetched ACL may be shared with the inode's cache, so the ids are changed in the clone
	// only. The original is released whether or not cloning worked.
	posix_acl_release(real_acl);
	if (!clone)
		return (struct posix_acl *)ERR_PTR(-ENOMEM);
	fs_userns = d_inode(path->dentry)->i_super->s_user_ns;
	// Only entries for a named user or group carry an id; the other tags are left alone.
	for (u32 i = 0; i < clone->acl_count; i++) {
		struct posix_acl_entry *e = &clone->acl_entries[i];

		if (e->e_tag == ACL_USER)
			e->e_id = (u32)make_vfsuid(idmap, fs_userns, (kuid_t)e->e_id);
		else if (e->e_tag == ACL_GROUP)
			e->e_id = (u32)make_vfsgid(idmap, fs_userns, (kgid_t)e->e_id);
	}
	return clone;
}

static struct posix_acl *ovl_fetch_acl(struct mnt_idmap *idmap, struct inode *inode, int type, bool rcu,
				       bool noperm)
{
	struct path realpath;
	struct inode *realinode = ovl_inode_real_path(inode, &realpath);
	const struct cred *old;
	struct posix_acl *acl;

	(void)idmap;
	// The real object can be missing only in a lockless walk. -ECHILD makes the walk start again
	// with references held.
	if (!realinode) {
		WARN_ON(!rcu);
		return (struct posix_acl *)ERR_PTR(-ECHILD);
	}
	if (!(realinode->i_super->s_flags & SB_POSIXACL))
		return nullptr;
	if (rcu) {
		// An id-mapped real mount needs a translated copy: not without locks.
		if (mnt_idmap(realpath.mnt) != &nop_mnt_idmap)
			return (struct posix_acl *)ERR_PTR(-ECHILD);
		return get_cached_acl_rcu(realinode, type);
	}
	old = ovl_as_mounter(inode->i_super);
	acl = ovl_read_acl_at(&realpath, ovl_acl_name_of(type), noperm);
	revert_creds(old);
	return acl;
}

struct posix_acl *ovl_acl_for_inode(struct inode *inode, int type, bool rcu)
{
	return ovl_fetch_acl(&nop_mnt_idmap, inode, type, rcu, true);
}

struct posix_acl *ovl_acl_for_dentry(struct mnt_idmap *idmap, struct dentry *dentry, int type)
{
	return ovl_fetch_acl(idmap, d_inode(dentry), type, false, false);
}

int ovl_store_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	struct inode *inode = d_inode(dentry);
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ovl_work_dir_of(dentry->d_sb);
	struct inode *realinode = ovl_real_inode(inode);
	const char *acl_name = ovl_acl_name_of(type);
	struct dentry *upper;
	const struct cred *old;
	int err;

	(void)idmap;
	// The work directory stands for a writable upper layer: without it nothing could be copied up,
	// and its superblock tells whether ACLs can be stored there.
	if (!workdir || !(d_inode(workdir)->i_super->s_flags & SB_POSIXACL) || !realinode ||
	    !realinode->i_op->set_acl)
		return -EOPNOTSUPP;
	// Only directories have a default ACL. Setting one elsewhere is refused, while removing one
	// has nothing to do and succeeds.
	if (type == ACL_TYPE_DEFAULT && !S_ISDIR(inode->i_mode))
		return acl ? -EACCES : 0;
	// Tested on the overlay inode as the caller, because the change itself runs with the mounter's
	// rights.
	if (!inode_owner_or_capable(&nop_mnt_idmap, inode))
		return -EPERM;
	// The caller's own right decides whether the set-group-id bit survives.
	if ((inode->i_mode & S_ISGID) && type == ACL_TYPE_ACCESS && !in_group_p(inode->i_owner_gid) &&
	    !capable_wrt_inode_uidgid(&nop_mnt_idmap, inode, CAP_FSETID)) {
		struct iattr iattr = {};

		iattr.ia_valid = ATTR_KILL_SGID;
		err = ovl_change_attr(&nop_mnt_idmap, dentry, &iattr);
		if (err)
			return err;
	}
	err = ovl_upper_want_write(dentry->d_sb);
	if (err)
		return err;
	upper = ovl_upper_of(dentry);
	if (!acl && !upper) {
		struct path lower;
		struct posix_acl *real_acl;

		ovl_lower_path(dentry, &lower);
		old = ovl_as_mounter(dentry->d_sb);
		real_acl = vfs_get_acl(mnt_idmap(lower.mnt), lower.dentry, acl_name);
		revert_creds(old);
		// An error from the lower object ends the removal before any copy-up. The ACL itself is
		// not needed and is released at once.
		if (IS_ERR(real_acl)) {
			err = (int)PTR_ERR(real_acl);
			goto out_drop;
		}
		posix_acl_release(real_acl);
	}
	upper = ovl_upper_for_change(dentry);
	if (IS_ERR(upper)) {
		err = (int)PTR_ERR(upper);
		goto out_drop;
	}
	old = ovl_as_mounter(dentry->d_sb);
	if (acl)
		err = vfs_set_acl(ovl_upper_idmap(ofs), upper, acl_name, acl);
	else
		err = vfs_remove_acl(ovl_upper_idmap(ofs), upper, acl_name);
	revert_creds(old);
	ovl_copy_real_attrs(inode);
out_drop:
	ovl_upper_drop_write(dentry->d_sb);
	return err;
}

// Opening the real object proves the caller of the fetch or store may reach it.
static int ovl_real_fileattr_open(const struct path *path)
{
	// Uses the credentials in force, which are the mounter's when the overlay's own fetch and
	// store call in. The file is closed again at once; only the outcome of the open matters.
	struct file *f = dentry_open(path, O_RDONLY, current_cred());

	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	fput(f);
	return 0;
}

int ovl_real_fileattr_fetch(const struct path *path, struct fileattr *fa)
{
	int err = ovl_real_fileattr_open(path);

	if (err)
		return err;
	err = vfs_fileattr_get(path->dentry, fa);
	// -ENOIOCTLCMD is internal to the kernel; user space expects -ENOTTY for an unsupported
	// request.
	return err == -ENOIOCTLCMD ? -ENOTTY : err;
}

int ovl_real_fileattr_store(const struct path *path, struct fileattr *fa)
{
	int err = ovl_real_fileattr_open(path);

	if (err)
		return err;
	return vfs_fileattr_set(mnt_idmap(path->mnt), path->dentry, fa);
}

int ovl_fileattr_fetch(struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	struct path realpath;
	const struct cred *old;
	int err;

	ovl_real_path(dentry, &realpath);
	old = ovl_as_mounter(inode->i_super);
	err = ovl_real_fileattr_fetch(&realpath, fa);
	// The protected flags are the overlay inode's, whatever the real object says.
	if (inode->i_attr_flags & IFL_APPEND) {
		// The record holds the flags in two encodings, so both have to be updated to agree.
		fa->flags |= FS_APPEND_FL;
		fa->fsx_xflags |= FS_XFLAG_APPEND;
	}
	if (inode->i_attr_flags & IFL_IMMUTABLE) {
		fa->flags |= FS_IMMUTABLE_FL;
		fa->fsx_xflags |= FS_XFLAG_IMMUTABLE;
	}
	revert_creds(old);
	return err;
}

int ovl_fileattr_store(struct mnt_idmap *idmap, struct dentry *dentry, struct fileattr *fa)
{
	struct inode *inode = d_inode(dentry);
	struct path upperpath;
	const struct cred *old;
	unsigned int flags;
	int err;

	(void)idmap;
	err = ovl_upper_want_write(dentry->d_sb);
	if (err)
		return err;
	err = ovl_copy_up_entry(dentry);
	if (err)
		goto out_drop;
	// After the copy-up the real path is the upper one.
	ovl_real_path(dentry, &upperpath);
	old = ovl_as_mounter(inode->i_super);
	// Gets the addresses of both flag words and can change what is passed on, so it has to run
	// before the store to the upper inode.
	err = ovl_store_protattr(inode, upperpath.dentry, &fa->flags, &fa->fsx_xflags);
	if (!err)
		err = ovl_real_fileattr_store(&upperpath, fa);
	revert_creds(old);
	// Sync and noatime follow the upper inode; append and immutable stay ours.
	flags = (d_inode(upperpath.dentry)->i_attr_flags & (IFL_SYNC | IFL_NOATIME | IFL_APPEND | IFL_IMMUTABLE)) |
		(inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE));
	// The four bits are cleared first so that one no longer set really goes away. With noatime on
	// the upper inode and sync plus append on the overlay's, the result is noatime plus append.
	inode->i_attr_flags = (inode->i_attr_flags & ~(IFL_SYNC | IFL_NOATIME | IFL_APPEND | IFL_IMMUTABLE)) | flags;
	ovl_copy_real_attrs(inode);
out_drop:
	ovl_upper_drop_write(dentry->d_sb);
	return err;
}
