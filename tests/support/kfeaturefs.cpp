// "featurefs": a tmpfs instance whose super block, directory operations and
// directory listings are narrowed after mounting (see kfeaturefs.h).
#include <zelvo/dcache.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_context.h>
#include <zelvo/fs_types.h>
#include <zelvo/namei.h>
#include <zelvo/shmem_fs.h>
#include <zelvo/string.h>
#include <zelvo/xattr.h>

#include "support/kfeaturefs.h"

// Wraps tmpfs so that a mount can be made to lack chosen features. A mount enters through
// featurefs_init_fs_context, which swaps in a context table whose get_tree first lets tmpfs build
// the super block and then narrows it. Attribute and export support is removed from the super
// block there, while the rename, tmpfile and listing wrappers ask lacks_of about their instance on
// each call. kfeaturefs_lacks is read at mount time, so it must be set before mounting.
unsigned int kfeaturefs_lacks;

namespace {

// One slot per mounted instance: the features it lacks.
struct featurefs_instance {
	struct super_block *sb;
	unsigned int lacks;
};
// A free slot has a null sb. featurefs_get_tree fills a slot and featurefs_kill_sb empties it.
featurefs_instance instances[64];
// Handler tables without the "security." or "user." handlers (or both), by the lacking bits.
const struct xattr_handler *narrowed_xattrs[4][8];

unsigned int lacks_of(const struct super_block *sb)
{
	for (auto &i : instances)
		if (i.sb == sb)
			return i.lacks;
	// A super block without a slot counts as lacking nothing.
	return 0;
}

struct inode_operations dir_iops;
const struct inode_operations *tmpfs_dir_iops;
struct file_operations dir_fops;
const struct file_operations *tmpfs_dir_fops;
struct fs_context_operations ctx_ops;
const struct fs_context_operations *tmpfs_ctx_ops;

// Non-directories and null inodes are left alone, so plain files keep the tmpfs tables.
void narrow_dir(struct inode *inode)
{
	if (inode && S_ISDIR(inode->i_mode)) {
		inode->i_op = &dir_iops;
		inode->i_fops = &dir_fops;
	}
}

int featurefs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	int err = tmpfs_dir_iops->mkdir(idmap, dir, dentry, mode);
	// A new directory comes back with the tmpfs tables; without this step the wrappers would stop
	// working below the root.
	if (!err)
		narrow_dir(d_inode(dentry));
	return err;
}

int featurefs_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry,
		     struct inode *new_dir, struct dentry *new_dentry, unsigned int flags)
{
	if ((flags & RENAME_WHITEOUT) && (lacks_of(old_dir->i_super) & KFEATUREFS_WHITEOUT))
		return -EINVAL;
	return tmpfs_dir_iops->rename(idmap, old_dir, old_dentry, new_dir, new_dentry, flags);
}

int featurefs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	if (lacks_of(dir->i_super) & KFEATUREFS_TMPFILE)
		return -EOPNOTSUPP;
	return tmpfs_dir_iops->tmpfile(idmap, dir, file, mode);
}

// A listing that forwards every entry with its type forgotten.
struct untyped_ctx {
	struct dir_context ctx;
	struct dir_context *outer;
};

bool untyped_actor(struct dir_context *ctx, const char *name, int namlen, loff_t pos, u64 ino, unsigned int)
{
	auto *u = container_of(ctx, struct untyped_ctx, ctx);
	// The outer actor's answer is passed back unchanged, so a full buffer still stops the tmpfs
	// listing.
	bool more = u->outer->actor(u->outer, name, namlen, pos, ino, DT_UNKNOWN);
	return more;
}

int featurefs_iterate(struct file *file, struct dir_context *ctx)
{
	if (!(lacks_of(file_inode(file)->i_super) & KFEATUREFS_DTYPE))
		return tmpfs_dir_fops->iterate_shared(file, ctx);
	struct untyped_ctx u = {};
	u.ctx.actor = untyped_actor;
	u.ctx.pos = ctx->pos;
	u.outer = ctx;
	int err = tmpfs_dir_fops->iterate_shared(file, &u.ctx);
	// tmpfs advanced the inner position; copying it back lets the next call resume where this one
	// stopped.
	ctx->pos = u.ctx.pos;
	return err;
}

int featurefs_get_tree(struct fs_context *fc)
{
	int err = tmpfs_ctx_ops->get_tree(fc);
	if (err)
		return err;
	struct super_block *sb = fc->root->d_sb;
	struct inode *root = d_inode(sb->s_root);
	// The tmpfs tables are taken from the first root mounted and copied once; later mounts share
	// the patched copies.
	if (!tmpfs_dir_iops) {
		tmpfs_dir_iops = root->i_op;
		tmpfs_dir_fops = root->i_fops;
		dir_iops = *tmpfs_dir_iops;
		dir_iops.mkdir = featurefs_mkdir;
		dir_iops.rename = featurefs_rename;
		dir_iops.tmpfile = featurefs_tmpfile;
		dir_fops = *tmpfs_dir_fops;
		dir_fops.iterate_shared = featurefs_iterate;
	}
	for (auto &i : instances) {
		if (!i.sb || i.sb == sb) {
			i.sb = sb;
			i.lacks = kfeaturefs_lacks;
			break;
		}
	}
	if (kfeaturefs_lacks & KFEATUREFS_XATTRS) {
		sb->s_xattr = nullptr;
		sb->s_flags &= ~SB_POSIXACL;
	}
	// The shift turns 0x20 and 0x40 into 1 and 2, so names is 1, 2 or 3 and picks the table to
	// fill. Refusing both gives 0x60 >> 5 = 3.
	unsigned int names = (kfeaturefs_lacks & (KFEATUREFS_SECURITY_XATTRS | KFEATUREFS_USER_XATTRS)) >> 5;
	if (names && sb->s_xattr) {
		const struct xattr_handler **table = narrowed_xattrs[names];
		int n = 0;
		// At most 7 handlers are copied, which leaves the eighth place for the closing null.
		for (const struct xattr_handler *const *h = sb->s_xattr; *h && n < 7; h++) {
			const char *prefix = (*h)->prefix ? (*h)->prefix : "";
			if ((names & 1) && !strcmp(prefix, XATTR_SECURITY_PREFIX))
				continue;
			if ((names & 2) && !strcmp(prefix, XATTR_USER_PREFIX))
				continue;
			table[n++] = *h;
		}
		table[n] = nullptr;
		sb->s_xattr = table;
	}
	if (kfeaturefs_lacks & KFEATUREFS_FILE_HANDLES)
		sb->s_export_op = nullptr;
	narrow_dir(root);
	return 0;
}

int featurefs_init_fs_context(struct fs_context *fc)
{
	int err = shmem_init_mount_context(fc);
	if (err)
		return err;
	if (!tmpfs_ctx_ops) {
		tmpfs_ctx_ops = fc->ops;
		ctx_ops = *tmpfs_ctx_ops;
		ctx_ops.get_tree = featurefs_get_tree;
	}
	fc->ops = &ctx_ops;
	return 0;
}

void featurefs_kill_sb(struct super_block *sb)
{
	// The slot is cleared before tmpfs frees the super block, so a later one at the same address
	// does not inherit its features.
	for (auto &i : instances)
		if (i.sb == sb)
			i = {};
	tmpfs_fs_type.kill_sb(sb);
}

struct file_system_type featurefs_type = {
	.name = "featurefs",
	.fs_flags = 0,
	.init_fs_context = featurefs_init_fs_context,
	.parameters = nullptr,
	.mount = nullptr,
	.kill_sb = featurefs_kill_sb,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

} // namespace

void kfeaturefs_register()
{
	static bool done;
	if (!done) {
		done = true;
		featurefs_type.parameters = tmpfs_fs_type.parameters;
		register_filesystem(&featurefs_type);
	}
}
