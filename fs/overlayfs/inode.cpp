// Overlay inodes as far as the mount needs them: the trap inodes that mark
// the layer roots of a mount, a fresh overlay inode and its fields, and the
// pass-through of other extended attributes to the real object.
#include "overlay.h"

#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/xattr.h>

int ovl_inode_key_match(struct inode *inode, void *key) { return inode->i_fs_private == key; }

int ovl_inode_key_set(struct inode *inode, void *key)
{
	inode->i_fs_private = key;
	return 0;
}

struct inode *ovl_make_trap_inode(struct super_block *sb, struct dentry *dir)
{
	struct inode *key = d_inode(dir);
	struct inode *trap;

	if (!d_is_dir(dir))
		return (struct inode *)ERR_PTR(-ENOTDIR);
	trap = iget5_locked(sb, (unsigned long)key, ovl_inode_key_match, ovl_inode_key_set, key);
	if (!trap)
		return (struct inode *)ERR_PTR(-ENOMEM);
	if (!(trap->i_state_bits & IST_NEW)) {
		// Two layer roots of one mount would be the same directory.
		iput(trap);
		return (struct inode *)ERR_PTR(-ELOOP);
	}
	trap->i_mode = S_IFDIR;
	trap->i_attr_flags = IFL_DEAD;
	unlock_new_inode(trap);
	return trap;
}

bool ovl_is_trap_inode(struct super_block *sb, struct inode *dir)
{
	struct inode *inode = ilookup5(sb, (unsigned long)dir, ovl_inode_key_match, dir);
	bool trap;

	if (!inode)
		return false;
	trap = (inode->i_attr_flags & IFL_DEAD) && S_ISDIR(inode->i_mode) && !OVL_I(inode)->upper &&
	       !(OVL_I(inode)->entry && OVL_I(inode)->entry->lower_count);
	iput(inode);
	return trap;
}

struct inode *ovl_alloc_new_inode(struct super_block *sb, umode_t mode, dev_t rdev)
{
	struct inode *inode = new_inode(sb);

	if (!inode)
		return nullptr;
	inode->i_mode = mode;
	// Times come from the real inode; ACLs are always asked of the real layer.
	inode->i_attr_flags |= IFL_NOCMTIME;
	inode->i_acl_access = ACL_NEVER_CACHE_MARK;
	inode->i_acl_default = ACL_NEVER_CACHE_MARK;
	switch (mode & S_IFMT) {
	case S_IFDIR:
		// Lookup and listing of the merged tree come with their own code.
		inode->i_op = &simple_dir_inode_operations;
		inode->i_fops = &simple_dir_operations;
		break;
	case S_IFREG:
	case S_IFLNK:
		break;
	default:
		init_special_inode(inode, mode, rdev);
		break;
	}
	return inode;
}

void ovl_init_inode_fields(struct inode *inode, struct dentry *upper, struct ovl_entry *entry, unsigned long ino,
			   int fs_slot)
{
	struct ovl_inode *oi = OVL_I(inode);
	struct inode *real;

	(void)fs_slot;
	oi->upper = upper;
	oi->entry = entry;
	inode->i_number = ino;
	real = upper ? d_inode(upper) : (entry && entry->lower_count ? d_inode(entry->lowerstack[0].dentry) : nullptr);
	if (!real)
		return;
	inode->i_mode = (inode->i_mode & S_IFMT) | (real->i_mode & ~S_IFMT);
	inode->i_owner_uid = real->i_owner_uid;
	inode->i_owner_gid = real->i_owner_gid;
	inode->i_atime_ts = real->i_atime_ts;
	inode->i_mtime_ts = real->i_mtime_ts;
	inode->i_ctime_ts = real->i_ctime_ts;
	set_nlink(inode, real->i_nlink);
}

// The real object behind an overlay inode and the mount it is reached through.
static bool ovl_inode_real(struct inode *inode, struct path *path)
{
	struct ovl_inode *oi = OVL_I(inode);
	struct ovl_fs *ofs = OVL_FS(inode->i_super);

	if (oi->upper) {
		*path = {ovl_upper_mnt(ofs), oi->upper};
		return true;
	}
	if (oi->entry && oi->entry->lower_count) {
		*path = {oi->entry->lowerstack[0].layer->mnt, oi->entry->lowerstack[0].dentry};
		return true;
	}
	return false;
}

int ovl_passthru_xattr_get(struct dentry *dentry, struct inode *inode, const char *name, void *value, size_t size)
{
	struct path real;
	const struct cred *old;
	ssize_t res;

	(void)dentry;
	if (!ovl_inode_real(inode, &real))
		return -ENODATA;
	old = ovl_as_mounter(inode->i_super);
	res = vfs_getxattr(mnt_idmap(real.mnt), real.dentry, name, value, size);
	revert_creds(old);
	return (int)res;
}

int ovl_passthru_xattr_set(struct dentry *dentry, struct inode *inode, const char *name, const void *value,
			   size_t size, int flags)
{
	struct ovl_fs *ofs = OVL_FS(inode->i_super);
	struct dentry *upper = OVL_I(inode)->upper;
	const struct cred *old;
	int err;

	(void)dentry;
	// Changing a lower object needs copy-up, which comes with its own code.
	if (!upper)
		return -EOPNOTSUPP;
	err = ovl_upper_want_write(inode->i_super);
	if (err)
		return err;
	old = ovl_as_mounter(inode->i_super);
	if (value)
		err = vfs_setxattr(ovl_upper_idmap(ofs), upper, name, value, size, flags);
	else
		err = vfs_removexattr(ovl_upper_idmap(ofs), upper, name);
	revert_creds(old);
	ovl_upper_drop_write(inode->i_super);
	return err;
}

// The real object behind a merged-tree dentry: the upper one, else the top lower one.
static struct dentry *ovl_d_real(struct dentry *dentry, const struct inode *inode)
{
	struct path real;

	(void)inode;
	if (!d_inode(dentry) || !ovl_inode_real(d_inode(dentry), &real))
		return dentry;
	return real.dentry;
}

struct dentry *ovl_d_real_of(struct dentry *dentry) { return ovl_d_real(dentry, nullptr); }

const struct dentry_operations ovl_dentry_operations = {
	.d_real = ovl_d_real,
};
