// Bad inodes: an inode whose reading failed, or that a file system gave
// up on, stays in use by whoever holds it, but every operation on it
// fails with -EIO instead of reaching data that cannot be trusted.
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

namespace {

// Supplies two operation tables whose handlers ignore their arguments and report -EIO, as a plain
// number or as an error pointer where the caller expects a pointer. make_bad_inode puts both
// tables into an inode, and the address of the inode table then doubles as the mark that
// is_bad_inode tests for. iget_failed serves an inode still locked as new: it makes the inode bad
// first, then unlocks it and drops the reference.
int bad_file_open(struct inode *inode, struct file *filp) { return -EIO; }

// Open is the only entry needed: it refuses, so no newly opened file comes to use the others.
const struct file_operations bad_file_ops = {
	.open = bad_file_open,
};

struct dentry *bad_inode_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
	return (struct dentry *)ERR_PTR(-EIO);
}
const char *bad_inode_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *done)
{
	return (const char *)ERR_PTR(-EIO);
}
int bad_inode_permission(struct mnt_idmap *idmap, struct inode *inode, int mask) { return -EIO; }
struct posix_acl *bad_inode_get_acl(struct inode *inode, int type, bool rcu)
{
	return (struct posix_acl *)ERR_PTR(-EIO);
}
int bad_inode_readlink(struct dentry *dentry, char __user *buffer, int buflen) { return -EIO; }
int bad_inode_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	return -EIO;
}
int bad_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry) { return -EIO; }
int bad_inode_unlink(struct inode *dir, struct dentry *dentry) { return -EIO; }
int bad_inode_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	return -EIO;
}
int bad_inode_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode) { return -EIO; }
int bad_inode_rmdir(struct inode *dir, struct dentry *dentry) { return -EIO; }
int bad_inode_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	return -EIO;
}
int bad_inode_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	return -EIO;
}
int bad_inode_setattr(struct mnt_idmap *idmap, struct dentry *direntry, struct iattr *attrs) { return -EIO; }
int bad_inode_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat, u32 request_mask,
		      unsigned int query_flags)
{
	return -EIO;
}
ssize_t bad_inode_listxattr(struct dentry *dentry, char *buffer, size_t buffer_size) { return -EIO; }
int bad_inode_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len) { return -EIO; }
int bad_inode_update_time(struct inode *inode, int flags) { return -EIO; }
int bad_inode_atomic_open(struct inode *inode, struct dentry *dentry, struct file *file, unsigned int open_flag,
			  umode_t create_mode)
{
	return -EIO;
}
int bad_inode_tmpfile(struct mnt_idmap *idmap, struct inode *inode, struct file *file, umode_t mode) { return -EIO; }
int bad_inode_set_acl(struct mnt_idmap *idmap, struct dentry *dentry, struct posix_acl *acl, int type)
{
	return -EIO;
}

const struct inode_operations dead_inode_ops = {
	.lookup = bad_inode_lookup,
	.get_link = bad_inode_get_link,
	.permission = bad_inode_permission,
	.get_inode_acl = bad_inode_get_acl,
	.readlink = bad_inode_readlink,
	.create = bad_inode_create,
	.link = bad_inode_link,
	.unlink = bad_inode_unlink,
	.symlink = bad_inode_symlink,
	.mkdir = bad_inode_mkdir,
	.rmdir = bad_inode_rmdir,
	.mknod = bad_inode_mknod,
	.rename = bad_inode_rename,
	.setattr = bad_inode_setattr,
	.getattr = bad_inode_getattr,
	.listxattr = bad_inode_listxattr,
	.fiemap = bad_inode_fiemap,
	.update_time = bad_inode_update_time,
	.atomic_open = bad_inode_atomic_open,
	.tmpfile = bad_inode_tmpfile,
	.set_acl = bad_inode_set_acl,
};

} // namespace

// The caller keeps its reference; the inode changes in place, so other holders see the failing
// operations too.
void make_bad_inode(struct inode *inode)
{
	// Unhashed first, so that a later search of the inode hash does not hand out this inode.
	remove_inode_hash(inode);
	// Replaces the type and the permission bits alike: a directory turns into a regular file with
	// mode 0.
	inode->i_mode = S_IFREG;
	inode->i_ctime_ts = current_time(inode);
	inode->i_atime_ts = inode->i_mtime_ts = inode->i_ctime_ts;
	inode->i_op = &dead_inode_ops;
	inode->i_fops = &bad_file_ops;
	// Clears just the xattr bit; the other bits of i_op_caps stay as they were.
	inode->i_op_caps &= (u16)~IOPC_XATTR;
}

bool is_bad_inode(struct inode *inode) { return inode->i_op == &dead_inode_ops; }

// Uses up the caller's reference, so the inode must not be touched afterwards. It is made bad
// before the unlock, because whoever waits for the new inode may look at it as soon as it is
// unlocked.
void iget_failed(struct inode *inode)
{
	make_bad_inode(inode);
	unlock_new_inode(inode);
	iput(inode);
}
