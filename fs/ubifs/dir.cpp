/*
 * Directories and symbolic links, the read side: looking a name up,
 * reading a directory with its position cookies, and link targets; and
 * the one constructor of new inodes of every kind.
 *
 * A directory position is 0 before ".", 1 before "..", 2 at the end, and
 * otherwise the name hash of the next entry; entry hashes are never 0, 1
 * or 2. The open file keeps a copy of the next entry as its cursor, so a
 * reader resumes exactly where the caller's buffer filled up.
 */
#include <zelvo/dcache.h>
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>

#include "debug.h"
#include "key.h"
#include "misc.h"

/* Positions above this no entry can have. */
#define UBIFS_S_KEY_HASH_MAX 0x1FFFFFFF

/* The name hash of an entry node's key. */
static u32 dent_hash(const struct ubifs_info *c, const struct ubifs_dent_node *dent)
{
	union ubifs_key key;

	key_read(c, dent->key, &key);
	return key_hash(c, &key);
}

static bool dir_encrypted(const struct inode *dir) { return ubifs_inode(dir)->flags & UBIFS_CRYPT_FL; }

static struct dentry *ubifs_lookup(struct inode *dir, struct dentry *dentry, unsigned int)
{
	struct ubifs_info *c = (struct ubifs_info *)dir->i_super->s_fs_info;
	struct ubifs_entry_name nm = {(const char *)dentry->d_name.name, (int)dentry->d_name.len};
	struct inode *inode = nullptr;
	union ubifs_key key;
	int err;

	if (dir_encrypted(dir))
		return (struct dentry *)ERR_PTR(-EOPNOTSUPP);
	generic_set_encrypted_ci_d_ops(dentry);
	if (nm.len > UBIFS_MAX_NLEN) {
		inode = (struct inode *)ERR_PTR(-ENAMETOOLONG);
		goto done;
	}
	{
		auto *dent = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
		if (!dent)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		dent_key_init(c, &key, dir->i_number, nm.name, nm.len);
		err = ubifs_tnc_find_name(c, &key, dent, &nm);
		if (err) {
			inode = err == -ENOENT ? nullptr : (struct inode *)ERR_PTR(err);
			kfree(dent);
			goto done;
		}
		if (dbg_is_chk_gen(c) &&
		    (le16_to_cpu(dent->nlen) != nm.len || memcmp(dent->name, nm.name, (size_t)nm.len))) {
			kfree(dent);
			inode = (struct inode *)ERR_PTR(-EINVAL);
			goto done;
		}
		/* Inode numbers are 32-bit here. */
		inode = ubifs_iget(dir->i_super, (u32)le64_to_cpu(dent->inum));
		if (IS_ERR(inode)) {
			err = (int)PTR_ERR(inode);
			ubifs_err(c, "dead directory entry '%.*s', error %d", nm.len, nm.name, err);
			ubifs_ro_mode(c, err);
		}
		kfree(dent);
	}
done:
	return d_splice_alias(inode, dentry);
}

/* Entry types as the file types readdir reports. */
static unsigned int vfs_dent_type(u8 type)
{
	static const u8 types[] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};

	return type < ARRAY_SIZE(types) ? types[type] : DT_UNKNOWN;
}

static int ubifs_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *dir = file_inode(file);
	struct ubifs_info *c = (struct ubifs_info *)dir->i_super->s_fs_info;
	struct ubifs_entry_name nm = {nullptr, 0};
	struct ubifs_dent_node *dent;
	union ubifs_key key;
	int err = 0;

	if (ctx->pos == 2 || ctx->pos > UBIFS_S_KEY_HASH_MAX)
		return 0;
	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	/* A seek that moved the position zeroes f_version: the cursor is stale. */
	if (file->f_version == 0) {
		kfree(file->private_data);
		file->private_data = nullptr;
	}
	file->f_version = 1;

	if (ctx->pos < 2) {
		ubifs_assert(c, !file->private_data);
		if (!dir_emit_dots(file, ctx))
			return 0;
		lowest_dent_key(c, &key, dir->i_number);
		dent = ubifs_tnc_next_entry(c, &key, &nm);
		if (IS_ERR(dent)) {
			err = (int)PTR_ERR(dent);
			goto out;
		}
		ctx->pos = dent_hash(c, dent);
		file->private_data = dent;
	}
	dent = (struct ubifs_dent_node *)file->private_data;
	if (!dent) {
		/*
		 * Sought to a hash: go on at the first entry at or after it. A
		 * lookup of the hash itself may land inside a run of colliding
		 * names and skip its first ones, so the walk starts below the
		 * hash and steps by name, which keeps a run's order.
		 */
		u32 hash = (u32)ctx->pos;
		dent_key_init_hash(c, &key, dir->i_number, hash - 1);
		dent = ubifs_tnc_next_entry(c, &key, &nm);
		while (!IS_ERR(dent) && dent_hash(c, dent) < hash) {
			struct ubifs_entry_name cur = {(const char *)dent->name, le16_to_cpu(dent->nlen)};
			struct ubifs_dent_node *next;

			key_read(c, dent->key, &key);
			next = ubifs_tnc_next_entry(c, &key, &cur);
			kfree(dent);
			dent = next;
		}
		if (IS_ERR(dent)) {
			err = (int)PTR_ERR(dent);
			goto out;
		}
		ctx->pos = dent_hash(c, dent);
		file->private_data = dent;
	}
	while (1) {
		ubifs_assert(c, le64_to_cpu(dent->ch.sqnum) > ubifs_inode(dir)->creat_sqnum);
		if (!dir_emit(ctx, (const char *)dent->name, le16_to_cpu(dent->nlen), le64_to_cpu(dent->inum),
			      vfs_dent_type(dent->type)))
			return 0;
		key_read(c, dent->key, &key);
		struct ubifs_entry_name cur = {(const char *)dent->name, le16_to_cpu(dent->nlen)};
		dent = ubifs_tnc_next_entry(c, &key, &cur);
		if (IS_ERR(dent)) {
			err = (int)PTR_ERR(dent);
			goto out;
		}
		kfree(file->private_data);
		ctx->pos = dent_hash(c, dent);
		file->private_data = dent;
		cond_resched();
	}

out:
	kfree(file->private_data);
	file->private_data = nullptr;
	if (err != -ENOENT)
		ubifs_err(c, "cannot find next direntry, error %d", err);
	else
		err = 0;
	ctx->pos = 2;
	return err;
}

static int ubifs_dir_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

int ubifs_check_dir_empty(struct inode *dir)
{
	struct ubifs_info *c = (struct ubifs_info *)dir->i_super->s_fs_info;
	struct ubifs_entry_name nm = {nullptr, 0};
	union ubifs_key key;

	lowest_dent_key(c, &key, dir->i_number);
	struct ubifs_dent_node *dent = ubifs_tnc_next_entry(c, &key, &nm);
	if (IS_ERR(dent)) {
		int err = (int)PTR_ERR(dent);
		return err == -ENOENT ? 0 : err;
	}
	kfree(dent);
	return -ENOTEMPTY;
}

static const char *ubifs_get_link(struct dentry *dentry, struct inode *inode, struct delayed_call *)
{
	struct ubifs_inode *ui = ubifs_inode(inode);

	if (!(ui->flags & UBIFS_CRYPT_FL))
		return (const char *)ui->data;
	return (const char *)ERR_PTR(dentry ? -EOPNOTSUPP : -ECHILD);
}

static int ubifs_symlink_getattr(struct mnt_idmap *idmap, const struct path *path, struct vfs_kstat *stat,
				 u32 request_mask, unsigned int query_flags)
{
	ubifs_getattr(idmap, path, stat, request_mask, query_flags);
	if (ubifs_inode(d_inode(path->dentry))->flags & UBIFS_CRYPT_FL)
		return -EOPNOTSUPP;
	return 0;
}

/* ---- Inode creation ---- */

/* Flags a new inode takes over from a directory parent: compression, sync, and dirsync for directories. */
static int inherit_flags(const struct inode *dir, umode_t mode)
{
	const struct ubifs_inode *ui = ubifs_inode(dir);

	if (!S_ISDIR(dir->i_mode))
		return 0;
	int flags = ui->flags & (UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL);
	if (!S_ISDIR(mode))
		flags &= ~UBIFS_DIRSYNC_FL;
	return flags;
}

struct inode *ubifs_new_inode(struct ubifs_info *c, struct inode *dir, umode_t mode, bool is_xattr)
{
	int err;
	struct inode *inode = new_inode(c->vfs_sb);

	if (!inode)
		return (struct inode *)ERR_PTR(-ENOMEM);
	struct ubifs_inode *ui = ubifs_inode(inode);

	/* Change times are this file system's to set: the journal writes them with the change. */
	inode->i_attr_flags |= IFL_NOCMTIME;
	inode_init_owner(&nop_mnt_idmap, inode, dir, mode);
	inode->i_mtime_ts = inode->i_atime_ts = inode->i_ctime_ts = current_time(inode);
	inode->i_map->nrpages = 0;

	if (!is_xattr && (dir->i_attr_flags & IFL_ENCRYPTED)) {
		/* No encryption here to give the new inode a key. */
		err = -EOPNOTSUPP;
		ubifs_err(c, "fscrypt_prepare_new_inode failed: %i", err);
		goto out_iput;
	}

	switch (mode & S_IFMT) {
	case S_IFREG:
		inode->i_map->a_ops = &ubifs_file_address_operations;
		inode->i_op = &ubifs_file_inode_operations;
		inode->i_fops = &ubifs_file_operations;
		break;
	case S_IFDIR:
		inode->i_op = &ubifs_dir_inode_operations;
		inode->i_fops = &ubifs_dir_operations;
		inode->i_size = ui->ui_size = UBIFS_INO_NODE_SZ;
		break;
	case S_IFLNK:
		inode->i_op = &ubifs_symlink_inode_operations;
		break;
	case S_IFSOCK:
	case S_IFIFO:
	case S_IFBLK:
	case S_IFCHR:
		inode->i_op = &ubifs_file_inode_operations;
		break;
	default:
		BUG();
	}

	ui->flags = inherit_flags(dir, mode);
	ubifs_set_inode_flags(inode);
	if (S_ISREG(mode))
		ui->compr_type = (unsigned int)c->default_compr;
	else
		ui->compr_type = UBIFS_COMPR_NONE;
	ui->synced_i_size = 0;

	spin_lock(&c->cnt_lock);
	/* Inode numbers are never reused or wrapped: warn well before they run out. */
	if (c->highest_inum >= INUM_WARN_WATERMARK) {
		if (c->highest_inum >= INUM_WATERMARK) {
			spin_unlock(&c->cnt_lock);
			ubifs_err(c, "out of inode numbers");
			err = -EINVAL;
			goto out_iput;
		}
		ubifs_warn(c, "running out of inode numbers (current %lu, max %u)", c->highest_inum,
			   (unsigned int)INUM_WATERMARK);
	}
	inode->i_number = ++c->highest_inum;
	/* The creation sequence number tells this inode from an older one of the same number. */
	ui->creat_sqnum = ++c->max_sqnum;
	spin_unlock(&c->cnt_lock);
	return inode;

out_iput:
	make_bad_inode(inode);
	iput(inode);
	return (struct inode *)ERR_PTR(err);
}

/* The changing slots join with the directory operations. */
const struct inode_operations ubifs_dir_inode_operations = {
	.lookup = ubifs_lookup,
	.getattr = ubifs_getattr,
};

const struct file_operations ubifs_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = ubifs_readdir,
	.release = ubifs_dir_release,
};

const struct inode_operations ubifs_symlink_inode_operations = {
	.get_link = ubifs_get_link,
	.getattr = ubifs_symlink_getattr,
};
