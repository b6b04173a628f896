// "ktestmtdfs": see kmtdfs.h.
#include "support/kmtdfs.h"

#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/mtd/super.h>
#include <zelvo/errno.h>

struct ktest_mtd_fs_hooks ktest_mtd_fs;

namespace {

int kmtdfs_fill_super(struct super_block *sb, struct fs_context *)
{
	// Counted before the error check, so a refused mount counts too.
	ktest_mtd_fs.fills++;
	if (ktest_mtd_fs.fill_error)
		return ktest_mtd_fs.fill_error;
	sb->s_magic = 0x6b6d7464;
	sb->s_op = &simple_super_operations;
	struct inode *root = new_inode(sb);
	if (!root)
		return -ENOMEM;
	root->i_number = 1;
	root->i_mode = S_IFDIR | 0755;
	root->i_op = &simple_dir_inode_operations;
	root->i_fops = &simple_dir_operations;
	// Two links are what a directory without subdirectories has.
	set_nlink(root, 2);
	sb->s_root = d_make_root(root);
	// d_make_root answers null on failure, having dropped the inode already.
	return sb->s_root ? 0 : -ENOMEM;
}

// get_tree_mtd runs the fill step only for a new superblock, so a mount that shares an existing
// one leaves fills unchanged.
int kmtdfs_get_tree(struct fs_context *fc) { return get_tree_mtd(fc, kmtdfs_fill_super); }

const struct fs_context_operations kmtdfs_context_ops = {
	.get_tree = kmtdfs_get_tree,
};

int kmtdfs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &kmtdfs_context_ops;
	return 0;
}

} // namespace

struct file_system_type ktest_mtd_fs_type = {
	.name = "ktestmtdfs",
	.fs_flags = 0,
	.init_fs_context = kmtdfs_init_fs_context,
	.kill_sb = kill_mtd_super,
};
