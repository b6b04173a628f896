// The test file system of support/kdatafs.h: files, directories, links and
// nodes, all kept in the dentry cache and the page cache.
#include "support/kdatafs.h"
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/dcache.h>
#include <zelvo/pagemap.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/errno.h>

namespace {

int ufs_setattr(struct mnt_idmap *idmap, struct dentry *dentry, struct iattr *attr)
{
	struct inode *inode = d_inode(dentry);
	int err = setattr_prepare(idmap, dentry, attr);
	if (err)
		return err;
	if ((attr->ia_valid & ATTR_SIZE) && attr->ia_size != inode->i_size)
		truncate_setsize(inode, attr->ia_size);
	setattr_copy(idmap, inode, attr);
	return 0;
}

const struct file_operations ufs_file_ops = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
};
const struct inode_operations ufs_file_iops = {.setattr = ufs_setattr};
const struct inode_operations ufs_special_iops = {.setattr = ufs_setattr};
extern const struct inode_operations ufs_dir_iops;

void ufs_free_inode(struct inode *inode)
{
	if (S_ISLNK(inode->i_mode))
		kfree(inode->i_special.i_link);
	free_inode_nonrcu(inode);
}
const struct super_operations ufs_sops = {.free_inode = ufs_free_inode, .drop_inode = generic_delete_inode};

struct inode *ufs_get_inode(struct super_block *sb, const struct inode *dir, umode_t mode, dev_t dev)
{
	struct inode *inode = new_inode(sb);
	if (!inode)
		return nullptr;
	inode->i_number = get_next_ino();
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_map->a_ops = &ram_aops;
	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_op = &ufs_file_iops;
		inode->i_fops = &ufs_file_ops;
		break;
	case S_IFDIR:
		inode->i_op = &ufs_dir_iops;
		inode->i_fops = &simple_dir_operations;
		inc_nlink(inode);
		break;
	case S_IFLNK:
		inode->i_op = &simple_symlink_inode_operations;
		break;
	default:
		inode->i_op = &ufs_special_iops;
		init_special_inode(inode, mode, dev);
		break;
	}
	return inode;
}

int ufs_mknod(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
	struct inode *inode = ufs_get_inode(dir->i_super, dir, mode, dev);
	if (!inode)
		return -ENOSPC;
	d_instantiate(dentry, inode);
	dget(dentry); // the tree lives in the cache
	if (S_ISDIR(mode))
		inc_nlink(dir);
	return 0;
}
int ufs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool)
{
	return ufs_mknod(idmap, dir, dentry, mode | S_IFREG, 0);
}
int ufs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	return ufs_mknod(idmap, dir, dentry, mode | S_IFDIR, 0);
}
int ufs_symlink(struct mnt_idmap *, struct inode *dir, struct dentry *dentry, const char *target)
{
	struct inode *inode = ufs_get_inode(dir->i_super, dir, S_IFLNK | 0777, 0);
	if (!inode)
		return -ENOSPC;
	inode->i_special.i_link = kstrdup(target, GFP_KERNEL);
	inode->i_size = (loff_t)strlen(target);
	d_instantiate(dentry, inode);
	dget(dentry);
	return 0;
}

const struct inode_operations ufs_dir_iops = {
	.lookup = simple_lookup,
	.create = ufs_create,
	.link = simple_link,
	.unlink = simple_unlink,
	.symlink = ufs_symlink,
	.mkdir = ufs_mkdir,
	.rmdir = simple_rmdir,
	.mknod = ufs_mknod,
	.setattr = ufs_setattr,
};

int ufs_fill_super(struct super_block *sb, struct fs_context *)
{
	sb->s_maxbytes = 0x7fffffff;
	sb->s_blocksize = PAGE_SIZE;
	sb->s_blocksize_bits = PAGE_SHIFT;
	sb->s_op = &ufs_sops;
	sb->s_magic = 0x55465321;
	sb->s_root = d_make_root(ufs_get_inode(sb, nullptr, S_IFDIR | 0755, 0));
	return sb->s_root ? 0 : -ENOMEM;
}
int ufs_get_tree(struct fs_context *fc) { return get_tree_nodev(fc, ufs_fill_super); }
const struct fs_context_operations ufs_ctx_ops = {.get_tree = ufs_get_tree};
int ufs_init_fs_context(struct fs_context *fc)
{
	fc->ops = &ufs_ctx_ops;
	return 0;
}
} // namespace

struct file_system_type ktest_datafs_type = {
	.name = "ktestdatafs",
	.init_fs_context = ufs_init_fs_context,
	.kill_sb = kill_litter_super,
};
