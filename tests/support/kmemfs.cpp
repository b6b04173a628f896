// The kmemfs test file system (kmemfs.h).
#include "support/kmemfs.h"
#include <zelvo/fs_context.h>
#include <zelvo/cred.h>
#include <zelvo/slab.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>

bool kmemfs_offset_dirs;

namespace {

struct offset_ctx *kmemfs_get_offset_ctx(struct inode *inode) { return (struct offset_ctx *)inode->i_fs_private; }

const struct inode_operations kmemfs_dir_iops = {
	.lookup = simple_lookup,
};
const struct inode_operations kmemfs_offset_dir_iops = {
	.lookup = simple_lookup,
	.get_offset_ctx = kmemfs_get_offset_ctx,
};

// Regular files open and do nothing else.
const struct file_operations kmemfs_file_fops = {};

void kmemfs_free_inode(struct inode *inode)
{
	// The operations pointer is the only mark that i_fs_private holds an offset map owned by the
	// inode; other inodes skip this step.
	if (inode->i_op == &kmemfs_offset_dir_iops) {
		simple_offset_destroy((struct offset_ctx *)inode->i_fs_private);
		kfree(inode->i_fs_private);
	}
	free_inode_nonrcu(inode);
}

const struct super_operations kmemfs_super_ops = {
	.free_inode = kmemfs_free_inode,
	.drop_inode = generic_delete_inode,
};

void kmemfs_make_dir(struct inode *inode, bool offsets)
{
	if (offsets) {
		auto *octx = (struct offset_ctx *)kzalloc(sizeof(struct offset_ctx), GFP_KERNEL);
		simple_offset_init(octx);
		inode->i_fs_private = octx;
		inode->i_op = &kmemfs_offset_dir_iops;
		inode->i_fops = &simple_offset_dir_operations;
	} else {
		inode->i_op = &kmemfs_dir_iops;
		inode->i_fops = &simple_dir_operations;
	}
	// One link for the entry in the parent and one for the directory's own dot entry.
	set_nlink(inode, 2);
}

int kmemfs_fill_super(struct super_block *sb, struct fs_context *fc)
{
	sb->s_blocksize = 4096;
	sb->s_blocksize_bits = 12;
	sb->s_magic = 0x6b6d656d;
	sb->s_op = &kmemfs_super_ops;
	sb->s_time_gran = 1;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_number = 1;
	root->i_mode = S_IFDIR | 0755;
	kmemfs_make_dir(root, (bool)fc->fs_private);
	// d_make_root takes over the inode, and drops it itself on failure, so there is nothing to
	// release here.
	sb->s_root = d_make_root(root);
	return sb->s_root ? 0 : -ENOMEM;
}

int kmemfs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, kmemfs_fill_super); }

const struct fs_context_operations kmemfs_context_ops = {
	.get_tree = kmemfs_get_tree,
};

int kmemfs_init_fs_context(struct fs_context *fc)
{
	// The flag is stored as the pointer value itself, 0 or 1, so the context owns no memory.
	// Changing kmemfs_offset_dirs later does not affect this mount: new directories follow their
	// parent.
	fc->fs_private = (void *)(unsigned long)kmemfs_offset_dirs;
	fc->ops = &kmemfs_context_ops;
	return 0;
}

} // namespace

// kill_litter_super drops the creation references that kmemfs_create leaves on the entries;
// without it they would stay pinned at unmount.
struct file_system_type kmemfs_type = {
	.name = "kmemfs",
	.init_fs_context = kmemfs_init_fs_context,
	.kill_sb = kill_litter_super,
};

struct vfsmount *kmemfs_mount() { return vfs_kern_mount(&kmemfs_type, SB_KERNMOUNT, "kmemfs", nullptr); }

struct offset_ctx *kmemfs_offset_ctx(struct inode *dir) { return kmemfs_get_offset_ctx(dir); }

struct dentry *kmemfs_create(struct dentry *parent, const char *name, umode_t mode, u64 ino)
{
	struct inode *dir = parent->d_inode;
	struct dentry *dentry = d_alloc_name(parent, name);
	struct inode *inode = new_inode(parent->d_sb);

	inode->i_number = ino ? (unsigned long)ino : get_next_ino();
	inode->i_mode = mode;
	simple_inode_init_ts(inode);
	if (S_ISDIR(mode)) {
		kmemfs_make_dir(inode, dir->i_op == &kmemfs_offset_dir_iops);
		// The child's dot-dot entry counts as a link to the parent: a root with one subdirectory
		// has 3.
		inc_nlink(dir);
	} else {
		inode->i_fops = &kmemfs_file_fops;
	}
	if (dir->i_op == &kmemfs_offset_dir_iops)
		EXPECT_EQ(simple_offset_add(kmemfs_get_offset_ctx(dir), dentry), 0);
	// The allocation's reference stays as the entry's creation reference.
	d_add(dentry, inode);
	return dentry;
}

void kmemfs_remove(struct dentry *dentry)
{
	struct inode *dir = dentry->d_parent->d_inode;

	// simple_unlink and simple_rmdir drop the creation reference, so this one keeps the dentry
	// usable for d_delete until the dput below.
	dget(dentry);
	if (dir->i_op == &kmemfs_offset_dir_iops)
		simple_offset_remove(kmemfs_get_offset_ctx(dir), dentry);
	if (d_is_dir(dentry)) {
		EXPECT_EQ(simple_rmdir(dir, dentry), 0);
		// As rmdir marks it: open files of it read nothing more.
		dentry->d_inode->i_attr_flags |= IFL_DEAD;
	}
	else
		EXPECT_EQ(simple_unlink(dir, dentry), 0);
	// d_delete turns the dentry negative when ours is the last reference and otherwise only
	// unhashes it, so an open file keeps its inode.
	d_delete(dentry);
	dput(dentry);
}

struct file *kmemfs_open(struct vfsmount *mnt, struct dentry *dentry, int flags)
{
	struct file *f = alloc_empty_file(flags, current_cred());
	struct inode *inode = dentry->d_inode;

	EXPECT_FALSE(IS_ERR(f));
	f->f_path.mnt = mntget(mnt);
	f->f_path.dentry = dget(dentry);
	f->f_inode = inode;
	f->f_mapping = inode->i_map;
	f->f_op = inode->i_fops;
	f->f_mode |= FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE | FMODE_OPENED | FMODE_CAN_READ;
	atomic_inc(&inode->i_readers);
	// kmemfs_file_fops is empty, so only directories can have an open step.
	if (f->f_op->open)
		EXPECT_EQ(f->f_op->open(inode, f), 0);
	return f;
}

// Runs the release before returning instead of deferring it, so a test sees its effects at once.
void kmemfs_close(struct file *file) { __fput_sync(file); }
