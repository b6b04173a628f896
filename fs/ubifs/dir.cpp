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
#include <zelvo/namei.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/writeback.h>

#include "debug.h"
#include "key.h"
#include "misc.h"

/* Positions above this no entry can have. */
#define UBIFS_S_KEY_HASH_MAX 0x1FFFFFFF

/* The name hash of an entry node's key. */
static u32 dent_hash(const struct ubifs_info *c, const struct ubifs_dent_node *dent)
{
	union ubifs_key key;

	// The hash is read from the key stored in the node, not computed again from the name, so it
	// matches the order in which the index returns entries. ubifs_readdir uses it as the directory
	// position.
	key_read(c, dent->key, &key);
	return key_hash(c, &key);
}

// Tests the flag in the file system's own inode flags. Directory operations use it to refuse
// encrypted directories with -EOPNOTSUPP, as nothing here can read or write their names.
static bool dir_encrypted(const struct inode *dir) { return ubifs_inode(dir)->flags & UBIFS_CRYPT_FL; }

// Reads the name's entry from the index, then the inode it points to, and hands the outcome to
// d_splice_alias. A null inode gives a negative dentry for a name that does not exist, and an
// error pointer comes back to the caller as the error.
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
	// The limit is checked before the allocation because the entry buffer has room for a name of
	// at most UBIFS_MAX_NLEN bytes.
	if (nm.len > UBIFS_MAX_NLEN) {
		inode = (struct inode *)ERR_PTR(-ENAMETOOLONG);
		goto done;
	}
	{
		auto *dent = (struct ubifs_dent_node *)kmalloc(UBIFS_MAX_DENT_NODE_SZ, GFP_NOFS);
		if (!dent)
			return (struct dentry *)ERR_PTR(-ENOMEM);
		dent_key_init(c, &key, dir->i_number, nm.name, nm.len);
		// The key holds only a hash of the name, and two names can share one. The name itself is
		// therefore passed along to pick the right entry among colliding ones.
		err = ubifs_tnc_find_name(c, &key, dent, &nm);
		if (err) {
			// A missing name is a normal answer, not a failure: inode stays null and the dentry
			// becomes negative. Other errors are passed on as they are.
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
		// Attributes have no names of their own: an entry naming one is corrupt.
		if (!IS_ERR(inode) && ubifs_inode(inode)->xattr) {
			iput(inode);
			inode = (struct inode *)ERR_PTR(-EINVAL);
		}
		// A name whose inode cannot be read, or turns out to be an attribute, means that index and
		// inodes disagree. The volume is switched to read-only so that later writes do not build
		// on that state.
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
	// Indexed by the type byte of the entry on flash, so the order must follow the on-flash
	// numbering. With seven entries, type 1 gives DT_DIR, while type 7 is past the end and gives
	// DT_UNKNOWN.
	static const u8 types[] = {DT_REG, DT_DIR, DT_LNK, DT_BLK, DT_CHR, DT_FIFO, DT_SOCK};

	return type < ARRAY_SIZE(types) ? types[type] : DT_UNKNOWN;
}

// Emits entries in hash order until the caller's buffer is full or the index has no more. Between
// calls two things must agree: ctx->pos is the hash of the next entry to emit, and private_data
// holds that entry's node. The node is needed as well as the hash, since colliding names share one
// position and only the name tells them apart.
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
	// Any nonzero value will do: it marks the cursor as belonging to the current position until a
	// seek zeroes the field again.
	file->f_version = 1;

	if (ctx->pos < 2) {
		ubifs_assert(c, !file->private_data);
		// When the buffer fills up here the position stays at 0 or 1, so the next call goes on
		// with the dot entry that did not fit.
		if (!dir_emit_dots(file, ctx))
			return 0;
		// The empty name together with the lowest key of this directory makes the search return
		// its first entry. An empty directory gives -ENOENT, which the exit path turns into a
		// normal end.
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
		// Positions 0, 1 and 2 were dealt with above, so hash is at least 3 here and hash - 1
		// cannot wrap. For a position of 0x500 the walk starts at 0x4ff, steps over entries that
		// have that lower hash, and stops at the first one with 0x500 or more.
		dent_key_init_hash(c, &key, dir->i_number, hash - 1);
		dent = ubifs_tnc_next_entry(c, &key, &nm);
		while (!IS_ERR(dent) && dent_hash(c, dent) < hash) {
			struct ubifs_entry_name cur = {(const char *)dent->name, le16_to_cpu(dent->nlen)};
			struct ubifs_dent_node *next;

			// The key is copied out, but cur.name still points into dent. The old node may be
			// freed only after the search for the next one has used it.
			key_read(c, dent->key, &key);
			next = ubifs_tnc_next_entry(c, &key, &cur);
			kfree(dent);
			dent = next;
		}
		if (IS_ERR(dent)) {
			err = (int)PTR_ERR(dent);
			goto out;
		}
		// The entry found may have a larger hash than the one sought, for instance when the sought
		// name has been removed. The position is moved to the entry that is really next.
		ctx->pos = dent_hash(c, dent);
		file->private_data = dent;
	}
	while (1) {
		// Entries of a directory are written after the directory itself was created, so each must
		// have a larger sequence number than its creation number.
		ubifs_assert(c, le64_to_cpu(dent->ch.sqnum) > ubifs_inode(dir)->creat_sqnum);
		// A false return means the entry did not fit. Position and cursor still describe this
		// entry, so the next call emits it first and nothing is lost or repeated.
		if (!dir_emit(ctx, (const char *)dent->name, le16_to_cpu(dent->nlen), le64_to_cpu(dent->inum),
			      vfs_dent_type(dent->type)))
			return 0;
		key_read(c, dent->key, &key);
		struct ubifs_entry_name cur = {(const char *)dent->name, le16_to_cpu(dent->nlen)};
		// The cursor advances only after the entry was accepted. The old node stays in
		// private_data during the search because cur.name points into it; on failure the exit path
		// frees it from there.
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
	// Both the normal end and real errors arrive here. The cursor is dropped and the position
	// becomes 2, so a further call returns at once instead of searching again. -ENOENT only says
	// that no entries are left and is reported as success.
	kfree(file->private_data);
	file->private_data = nullptr;
	if (err != -ENOENT)
		ubifs_err(c, "cannot find next direntry, error %d", err);
	else
		err = 0;
	ctx->pos = 2;
	return err;
}

// Closing the directory frees the cursor that a partly finished ubifs_readdir left behind; after a
// complete read it is already null.
static int ubifs_dir_release(struct inode *, struct file *file)
{
	kfree(file->private_data);
	file->private_data = nullptr;
	return 0;
}

// Returns 0 for an empty directory, -ENOTEMPTY when one entry is found, or the search error. The
// dot entries are not stored in the index, so the first hit is already a real name. The answer
// holds only as long as the caller keeps names from being added.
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

// The target text is the inode's inline data, already in memory, so a plain link needs no reading
// and works without a dentry. For an encrypted link a null dentry means a path walk that must not
// block: -ECHILD makes the walk start again in blocking mode, where the real error -EOPNOTSUPP is
// given.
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

	// The parent is not a directory when an attribute inode is created for a file; there is
	// nothing to inherit then.
	if (!S_ISDIR(dir->i_mode))
		return 0;
	int flags = ui->flags & (UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL);
	if (!S_ISDIR(mode))
		flags &= ~UBIFS_DIRSYNC_FL;
	return flags;
}

// Builds an inode in memory only: operations by file type, inherited flags, and a new inode number
// and sequence number. Nothing is written, and the inode is not hashed. The caller still has to
// attach data, set security attributes, write the journal and hash it. Returns an error pointer on
// failure, never null.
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

	// Attribute inodes are exempt from this check, so only named files below an encrypted parent
	// are refused.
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
		// An empty directory counts as the size of its own inode node; each name later adds
		// dent_size bytes and its removal takes the same amount off. i_size and ui_size must
		// change together.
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
	// The mode must carry a file type. That is why ubifs_mkdir adds S_IFDIR and ubifs_symlink adds
	// S_IFLNK before calling.
	default:
		BUG();
	}

	ui->flags = inherit_flags(dir, mode);
	ubifs_set_inode_flags(inode);
	// Only regular files take the mount's default compressor; other kinds start with none.
	if (S_ISREG(mode))
		ui->compr_type = (unsigned int)c->default_compr;
	else
		ui->compr_type = UBIFS_COMPR_NONE;
	ui->synced_i_size = 0;

	// One lock covers both counters, so two inodes created at the same time cannot get the same
	// number or the same sequence number.
	spin_lock(&c->cnt_lock);
	/* Inode numbers are never reused or wrapped: warn well before they run out. */
	if (c->highest_inum >= INUM_WARN_WATERMARK) {
		// From the lower mark on, creation still works but warns each time; at the upper mark it
		// is refused before the counter moves. The lock must be dropped by hand on this exit.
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

/* ---- Name changes: each one budget, one journal write, sizes and links undone on failure. ---- */

static inline struct ubifs_info *sb_info(const struct inode *inode)
{
	return (struct ubifs_info *)inode->i_super->s_fs_info;
}

/* What one entry of a name of nlen bytes adds to its directory's size. */
static inline int dent_size(int nlen) { return ALIGN(UBIFS_DENT_NODE_SZ + nlen + 1, 8); }

static inline struct ubifs_entry_name dentry_name(const struct dentry *dentry)
{
	// The name is not copied: the result points into the dentry and is usable only while that
	// dentry keeps its name.
	struct ubifs_entry_name nm = {(const char *)dentry->d_name.name, (int)dentry->d_name.len};
	return nm;
}

/* Device numbers on flash: minor bits 0-7, then the major number, then minor bits 8-19. */
static inline u32 encode_dev(dev_t dev)
{
	unsigned int major = MAJOR(dev), minor = MINOR(dev);

	// Example: major 8, minor 0x123 gives 0x23 for the low minor bits, 0x800 for the major number
	// and 0x100000 for the high minor bits, together 0x100823.
	return (minor & 0xff) | (major << 8) | ((minor & ~0xffU) << 12);
}

/* After an unbudgeted removal there is free space again: let budgets be tried anew. */
static void clear_nospace(struct ubifs_info *c)
{
	c->bi.nospace = c->bi.nospace_rp = 0;
	smp_wmb();
}

// Adds the name to the directory and writes entry, new inode and parent through one journal call.
// The parent's size is raised before the call, so that the size written matches the new entry, and
// lowered again if it fails. The caller holds the budget and disposes of the inode on error.
static int create_common(struct inode *dir, struct dentry *dentry, struct inode *inode, struct ubifs_info *c)
{
	struct ubifs_inode *dir_ui = ubifs_inode(dir);
	struct ubifs_entry_name nm = dentry_name(dentry);
	// The closing zero of the name counts and the sum is rounded up to 8. With a fixed part of 56
	// bytes, a 7-byte name adds 64 and an 8-byte name adds 72.
	int sz_change = dent_size(nm.len);

	mutex_lock(&dir_ui->ui_mutex);
	dir->i_size += sz_change;
	dir_ui->ui_size = dir->i_size;
	dir->i_mtime_ts = dir->i_ctime_ts = inode->i_ctime_ts;
	int err = ubifs_jnl_update(c, dir, &nm, inode, 0, 0);
	if (err) {
		dir->i_size -= sz_change;
		dir_ui->ui_size = dir->i_size;
	}
	mutex_unlock(&dir_ui->ui_mutex);
	return err;
}

/* Budgets a new name with a new inode of ino_d data bytes in dir; an encrypted dir gets none. */
static int budget_new_name(struct ubifs_info *c, struct inode *dir, struct ubifs_budget_req *req, int ino_d)
{
	req->new_ino = 1;
	req->new_dent = 1;
	req->new_ino_d = ALIGN(ino_d, 8);
	req->dirtied_ino = 1;
	int err = ubifs_budget_space(c, req);
	if (err)
		return err;
	// The budget is given back here because callers return at once when this function fails and
	// release nothing themselves.
	if (dir_encrypted(dir)) {
		ubifs_release_budget(c, req);
		return -EOPNOTSUPP;
	}
	return 0;
}

// Order matters: budget, inode, security attributes, journal write, and only then the hash and the
// dentry. Until the journal write succeeds the inode is known to nobody else, so a failure only
// has to discard it and return the budget.
int ubifs_create(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	struct ubifs_info *c = sb_info(dir);
	struct ubifs_budget_req req = {};
	struct inode *inode;
	int err;

	err = budget_new_name(c, dir, &req, 0);
	if (err) {
		if (err == -EOPNOTSUPP)
			ubifs_err(c, "cannot create regular file, error %d", err);
		return err;
	}

	inode = ubifs_new_inode(c, dir, mode, false);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	err = ubifs_init_security(dir, inode, &dentry->d_name);
	if (err)
		goto out_inode;
	err = create_common(dir, dentry, inode, c);
	if (err)
		goto out_inode;
	ubifs_release_budget(c, &req);
	insert_inode_hash(inode);
	d_instantiate(dentry, inode);
	return 0;

out_inode:
	make_bad_inode(inode);
	iput(inode);
out_budg:
	ubifs_release_budget(c, &req);
	ubifs_err(c, "cannot create regular file, error %d", err);
	return err;
}

// Works like ubifs_create, but does the journal step itself because two link counts change as
// well: the new directory gains the link of its own "." and the parent gains the one of the
// child's "..".
int ubifs_mkdir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	struct ubifs_info *c = sb_info(dir);
	struct ubifs_inode *dir_ui = ubifs_inode(dir);
	struct ubifs_entry_name nm = dentry_name(dentry);
	struct ubifs_budget_req req = {};
	struct inode *inode;
	int err, sz_change = dent_size(nm.len);

	err = budget_new_name(c, dir, &req, 0);
	if (err)
		return err;

	inode = ubifs_new_inode(c, dir, S_IFDIR | mode, false);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	err = ubifs_init_security(dir, inode, &dentry->d_name);
	if (err)
		goto out_inode;

	mutex_lock(&dir_ui->ui_mutex);
	insert_inode_hash(inode);
	inc_nlink(inode);
	inc_nlink(dir);
	dir->i_size += sz_change;
	dir_ui->ui_size = dir->i_size;
	dir->i_mtime_ts = dir->i_ctime_ts = inode->i_ctime_ts;
	err = ubifs_jnl_update(c, dir, &nm, inode, 0, 0);
	// Size and parent link count are put back before the mutex is dropped, so no one who takes it
	// sees the values of the failed change. The new inode's own count needs no undo, as the inode
	// is discarded.
	if (err) {
		ubifs_err(c, "cannot create directory, error %d", err);
		dir->i_size -= sz_change;
		dir_ui->ui_size = dir->i_size;
		drop_nlink(dir);
		mutex_unlock(&dir_ui->ui_mutex);
		goto out_inode;
	}
	mutex_unlock(&dir_ui->ui_mutex);
	ubifs_release_budget(c, &req);
	d_instantiate(dentry, inode);
	return 0;

out_inode:
	make_bad_inode(inode);
	iput(inode);
out_budg:
	ubifs_release_budget(c, &req);
	return err;
}

// For block and character devices the encoded device number becomes the inode's inline data, four
// bytes long; sockets and FIFOs have no data.
int ubifs_mknod(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	struct ubifs_info *c = sb_info(dir);
	struct ubifs_budget_req req = {};
	__le32 *dev = nullptr;
	struct inode *inode;
	int devlen = 0, err;

	if (S_ISBLK(mode) || S_ISCHR(mode)) {
		dev = (__le32 *)kmalloc(8, GFP_NOFS);
		if (!dev)
			return -ENOMEM;
		*dev = cpu_to_le32(encode_dev(rdev));
		devlen = 4;
	}
	err = budget_new_name(c, dir, &req, devlen);
	if (err) {
		kfree(dev);
		return err;
	}

	inode = ubifs_new_inode(c, dir, mode, false);
	if (IS_ERR(inode)) {
		kfree(dev);
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	init_special_inode(inode, inode->i_mode, rdev);
	inode->i_size = ubifs_inode(inode)->ui_size = devlen;
	// From here on the inode holds the buffer. The failure path below therefore only drops the
	// inode, while the earlier ones free dev themselves.
	ubifs_inode(inode)->data = dev;
	ubifs_inode(inode)->data_len = devlen;

	err = ubifs_init_security(dir, inode, &dentry->d_name);
	if (!err)
		err = create_common(dir, dentry, inode, c);
	if (err) {
		make_bad_inode(inode);
		iput(inode);
		goto out_budg;
	}
	ubifs_release_budget(c, &req);
	insert_inode_hash(inode);
	d_instantiate(dentry, inode);
	return 0;

out_budg:
	ubifs_release_budget(c, &req);
	return err;
}

// The target is stored as inline data of the inode, so it has to fit in UBIFS_MAX_INO_DATA with
// its closing zero. A target of exactly UBIFS_MAX_INO_DATA bytes is already refused.
int ubifs_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *symname)
{
	struct ubifs_info *c = sb_info(dir);
	struct ubifs_budget_req req = {};
	int err, len = (int)strlen(symname);

	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	if (len + 1 > UBIFS_MAX_INO_DATA)
		return -ENAMETOOLONG;
	err = budget_new_name(c, dir, &req, len);
	if (err)
		return err;

	struct inode *inode = ubifs_new_inode(c, dir, S_IFLNK | 0777, false);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	{
		struct ubifs_inode *ui = ubifs_inode(inode);

		// One byte more than the stored length, since path lookup reads the target as a
		// zero-terminated string through i_link.
		ui->data = kmalloc((size_t)len + 1, GFP_NOFS);
		if (!ui->data) {
			err = -ENOMEM;
			goto out_inode;
		}
		memcpy(ui->data, symname, (size_t)len + 1);
		inode->i_special.i_link = (char *)ui->data;
		/* The terminating zero stays in memory only. */
		ui->data_len = len;
		inode->i_size = ui->ui_size = len;
	}
	err = ubifs_init_security(dir, inode, &dentry->d_name);
	if (!err)
		err = create_common(dir, dentry, inode, c);
	if (err)
		goto out_inode;
	insert_inode_hash(inode);
	d_instantiate(dentry, inode);
	ubifs_release_budget(c, &req);
	return 0;

out_inode:
	make_bad_inode(inode);
	iput(inode);
out_budg:
	ubifs_release_budget(c, &req);
	return err;
}

// Creates an inode without a name. Two budgets are taken because they end at different times: req
// covers the journal write and is returned here, while ino_req pays for the dirty inode and passes
// to it in d_tmpfile. After that point ino_req must not be released here.
int ubifs_tmpfile(struct mnt_idmap *idmap, struct inode *dir, struct file *file, umode_t mode)
{
	struct dentry *dentry = file->f_path.dentry;
	struct ubifs_info *c = sb_info(dir);
	struct ubifs_inode *dir_ui = ubifs_inode(dir);
	struct ubifs_entry_name nm = dentry_name(dentry);
	struct ubifs_budget_req req = {}, ino_req = {};
	int err;

	ino_req.dirtied_ino = 1;
	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	err = budget_new_name(c, dir, &req, 0);
	if (err)
		return err;
	err = ubifs_budget_space(c, &ino_req);
	if (err) {
		ubifs_release_budget(c, &req);
		return err;
	}

	struct inode *inode = ubifs_new_inode(c, dir, mode, false);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out_budg;
	}
	{
		struct ubifs_inode *ui = ubifs_inode(inode);

		err = ubifs_init_security(dir, inode, &dentry->d_name);
		if (err) {
			make_bad_inode(inode);
			iput(inode);
			goto out_budg;
		}
		mutex_lock(&ui->ui_mutex);
		insert_inode_hash(inode);
		/* Unnamed: no links and dirty; the inode budget now belongs to it. */
		d_tmpfile(file, inode);
		ubifs_assert(c, ui->dirty);
		mutex_unlock(&ui->ui_mutex);

		// The inode's mutex was dropped above so that both can be taken in the usual order,
		// directory first and then the inode.
		mutex_lock(&dir_ui->ui_mutex);
		mutex_lock(&ui->ui_mutex);
		// Called with the same flags as in remove_name, not as for a new name. The directory gains
		// no entry, so its size is left alone.
		err = ubifs_jnl_update(c, dir, &nm, inode, 1, 0);
		mutex_unlock(&ui->ui_mutex);
		mutex_unlock(&dir_ui->ui_mutex);
		if (err) {
			// No iput here: d_tmpfile has already given the inode to the file's dentry, which
			// drops it. The inode's own budget is likewise no longer ours to return.
			make_bad_inode(inode);
			ubifs_release_budget(c, &req);
			goto out_msg;
		}
	}
	ubifs_release_budget(c, &req);
	return finish_open_simple(file, 0);

out_budg:
	ubifs_release_budget(c, &req);
	ubifs_release_budget(c, &ino_req);
out_msg:
	ubifs_err(c, "cannot create temporary file, error %d", err);
	return err;
}

// Adds a second name to an existing inode. Both the link count and the orphan state are prepared
// before the journal write and put back if it fails.
int ubifs_link(struct dentry *old_dentry, struct inode *dir, struct dentry *dentry)
{
	struct ubifs_info *c = sb_info(dir);
	struct inode *inode = d_inode(old_dentry);
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_inode *dir_ui = ubifs_inode(dir);
	struct ubifs_entry_name nm = dentry_name(dentry);
	int err, sz_change = dent_size(nm.len);
	struct ubifs_budget_req req = {};

	req.new_dent = 1;
	// The two inodes are the directory and the linked inode. The latter is written again with its
	// inline data, hence the extra data bytes below.
	req.dirtied_ino = 2;
	req.dirtied_ino_d = ALIGN(ui->data_len, 8);

	ubifs_assert(c, rwsem_is_locked(&dir->i_rwsem));
	ubifs_assert(c, rwsem_is_locked(&inode->i_rwsem));
	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	err = dbg_check_synced_i_size(c, inode);
	if (err)
		return err;
	err = ubifs_budget_space(c, &req);
	if (err)
		return err;

	mutex_lock(&dir_ui->ui_mutex);
	mutex_lock(&ui->ui_mutex);
	/* An open tmpfile gets its first name: it stops being an orphan. */
	if (inode->i_nlink == 0)
		ubifs_orphan_delete(c, inode->i_number);
	inc_nlink(inode);
	// The new dentry needs its own reference to the inode. On success d_instantiate takes it over;
	// on failure iput gives it back.
	ihold(inode);
	inode_set_ctime_current(inode);
	dir->i_size += sz_change;
	dir_ui->ui_size = dir->i_size;
	dir->i_mtime_ts = dir->i_ctime_ts = inode->i_ctime_ts;
	err = ubifs_jnl_update(c, dir, &nm, inode, 0, 0);
	if (err) {
		dir->i_size -= sz_change;
		dir_ui->ui_size = dir->i_size;
		// If the count falls back to 0 the inode is a nameless open file again and has to return
		// to the orphan list, from which it was taken above.
		drop_nlink(inode);
		if (inode->i_nlink == 0)
			ubifs_orphan_add(c, inode->i_number);
		mutex_unlock(&ui->ui_mutex);
		mutex_unlock(&dir_ui->ui_mutex);
		ubifs_release_budget(c, &req);
		iput(inode);
		return err;
	}
	mutex_unlock(&ui->ui_mutex);
	mutex_unlock(&dir_ui->ui_mutex);
	ubifs_release_budget(c, &req);
	d_instantiate(dentry, inode);
	return 0;
}

/*
 * Removes dentry's name from dir in one journal write: a file loses one
 * link, a directory all of them and its parent the one of "..". A removal
 * frees space, so on a full volume it goes on without a budget and then
 * lets budgets be tried again.
 */
static int remove_name(struct inode *dir, struct dentry *dentry, bool is_dir)
{
	struct ubifs_info *c = sb_info(dir);
	struct inode *inode = d_inode(dentry);
	struct ubifs_inode *ui = ubifs_inode(inode);
	struct ubifs_inode *dir_ui = ubifs_inode(dir);
	struct ubifs_entry_name nm = dentry_name(dentry);
	int err, sz_change = dent_size(nm.len), budgeted = 1;
	struct ubifs_budget_req req = {};
	// Kept because clear_nlink below forgets the old count: a directory goes straight from 2 to 0,
	// and a failed write must bring back the 2.
	unsigned int saved_nlink = inode->i_nlink;

	req.mod_dent = 1;
	req.dirtied_ino = 2;

	/*
	 * Attributes beyond one deletion's worth are removed on their own, but
	 * only when this is the last name: another link keeps the file, and
	 * with it every attribute.
	 */
	if (is_dir || inode->i_nlink <= 1) {
		err = ubifs_purge_xattrs(inode);
		if (err)
			return err;
	}
	err = ubifs_budget_space(c, &req);
	if (err) {
		// Only lack of space is tolerated. Other budget errors, such as those of a failing volume,
		// end the removal before anything has changed.
		if (err != -ENOSPC)
			return err;
		budgeted = 0;
	}

	mutex_lock(&dir_ui->ui_mutex);
	mutex_lock(&ui->ui_mutex);
	inode_set_ctime_current(inode);
	if (is_dir) {
		clear_nlink(inode);
		drop_nlink(dir);
	} else {
		drop_nlink(inode);
	}
	dir->i_size -= sz_change;
	dir_ui->ui_size = dir->i_size;
	dir->i_mtime_ts = dir->i_ctime_ts = inode->i_ctime_ts;
	err = ubifs_jnl_update(c, dir, &nm, inode, 1, 0);
	if (err) {
		dir->i_size += sz_change;
		dir_ui->ui_size = dir->i_size;
		if (is_dir)
			inc_nlink(dir);
		set_nlink(inode, saved_nlink);
	}
	mutex_unlock(&ui->ui_mutex);
	mutex_unlock(&dir_ui->ui_mutex);
	// A removal without a budget has nothing to return. Only if it succeeded was space freed, so
	// only then are the no-space flags cleared.
	if (budgeted)
		ubifs_release_budget(c, &req);
	else if (!err)
		clear_nospace(c);
	return err;
}

int ubifs_unlink(struct inode *dir, struct dentry *dentry)
{
	struct ubifs_info *c = sb_info(dir);

	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	ubifs_assert(c, rwsem_is_locked(&dir->i_rwsem));
	ubifs_assert(c, rwsem_is_locked(&d_inode(dentry)->i_rwsem));
	int err = dbg_check_synced_i_size(c, d_inode(dentry));
	if (err)
		return err;
	return remove_name(dir, dentry, false);
}

// The victim's rwsem is held by the caller, so no name can be added between the empty check and
// the removal.
int ubifs_rmdir(struct inode *dir, struct dentry *dentry)
{
	struct ubifs_info *c = sb_info(dir);
	struct inode *inode = d_inode(dentry);

	ubifs_assert(c, rwsem_is_locked(&dir->i_rwsem));
	ubifs_assert(c, rwsem_is_locked(&inode->i_rwsem));
	int err = ubifs_check_dir_empty(inode);
	if (err)
		return err;
	if (dir_encrypted(dir))
		return -EOPNOTSUPP;
	return remove_name(dir, dentry, true);
}

/* ---- Rename: one journal write for every variant; budgets before any inode mutex. ---- */

/* Whether a change of this directory must be on flash before the call returns. */
static bool is_dirsync(const struct inode *dir)
{
	// Either a mount-wide flag or a flag of the directory itself is enough.
	return (dir->i_super->s_flags & (SB_SYNCHRONOUS | SB_DIRSYNC)) || (dir->i_attr_flags & (IFL_SYNC | IFL_DIRSYNC));
}

static bool is_sync(const struct inode *inode)
{
	return (inode->i_super->s_flags & SB_SYNCHRONOUS) || (inode->i_attr_flags & IFL_SYNC);
}

/* The inode mutexes of a rename in their order: old directory, new directory, replaced inode, whiteout. */
static void lock_rename_inodes(struct inode *i1, struct inode *i2, struct inode *i3, struct inode *i4)
{
	// Both parents can be the same inode, whose mutex must be taken only once. The last two may be
	// null when nothing is replaced or no whiteout is made.
	mutex_lock(&ubifs_inode(i1)->ui_mutex);
	if (i2 != i1)
		mutex_lock(&ubifs_inode(i2)->ui_mutex);
	if (i3)
		mutex_lock(&ubifs_inode(i3)->ui_mutex);
	if (i4)
		mutex_lock(&ubifs_inode(i4)->ui_mutex);
}

// Takes the same four arguments as the lock call and applies the same tests in reverse order, so
// it releases exactly what was taken.
static void unlock_rename_inodes(struct inode *i1, struct inode *i2, struct inode *i3, struct inode *i4)
{
	if (i4)
		mutex_unlock(&ubifs_inode(i4)->ui_mutex);
	if (i3)
		mutex_unlock(&ubifs_inode(i3)->ui_mutex);
	if (i1 != i2)
		mutex_unlock(&ubifs_inode(i2)->ui_mutex);
	mutex_unlock(&ubifs_inode(i1)->ui_mutex);
}

// Makes the character device inode that marks a renamed name as deleted for overlay use. It gets
// no directory entry and no inline device number here; ubifs_do_rename attaches the number and
// writes the inode with the rename.
struct inode *ubifs_create_whiteout(struct inode *dir, struct dentry *dentry)
{
	struct ubifs_info *c = sb_info(dir);
	int err;

	struct inode *inode = ubifs_new_inode(c, dir, S_IFCHR, false);
	if (IS_ERR(inode)) {
		err = (int)PTR_ERR(inode);
		goto out;
	}
	init_special_inode(inode, inode->i_mode, WHITEOUT_DEV);
	ubifs_assert(c, inode->i_op == &ubifs_file_inode_operations);
	err = ubifs_init_security(dir, inode, &dentry->d_name);
	if (err) {
		make_bad_inode(inode);
		iput(inode);
		goto out;
	}
	insert_inode_hash(inode);
	return inode;

out:
	ubifs_err(c, "cannot create whiteout file, error %d", err);
	return (struct inode *)ERR_PTR(err);
}

// Moves a name, replacing an existing target or leaving a whiteout if asked. Checks and budgets
// come first, then all counts and sizes change under the inode mutexes, then one journal call
// writes the result. If that call fails, out_cancel reverses the counts and sizes before
// unlocking.
static int ubifs_do_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			   struct dentry *new_dentry, unsigned int flags)
{
	struct ubifs_info *c = sb_info(old_dir);
	struct inode *old_inode = d_inode(old_dentry), *new_inode = d_inode(new_dentry);
	struct inode *whiteout = nullptr;
	struct ubifs_inode *old_inode_ui = ubifs_inode(old_inode);
	struct ubifs_inode *whiteout_ui = nullptr;
	int err, release, sync = 0, move = (new_dir != old_dir);
	int is_dir = S_ISDIR(old_inode->i_mode);
	int unlink = !!new_inode, new_sz, old_sz;
	struct ubifs_budget_req req = {}, ino_req = {}, wht_req = {};
	struct ubifs_entry_name old_nm = dentry_name(old_dentry), new_nm = dentry_name(new_dentry);
	unsigned int saved_nlink = 0;

	req.new_dent = 1;
	req.mod_dent = 1;
	// Up to three inodes besides the moved one: both parents and the replaced target. The moved
	// inode has its own request, ino_req, because that budget may have to outlive this call.
	req.dirtied_ino = 3;
	ino_req.dirtied_ino = 1;
	ino_req.dirtied_ino_d = ALIGN(old_inode_ui->data_len, 8);

	if (unlink) {
		ubifs_assert(c, rwsem_is_locked(&new_inode->i_rwsem));
		req.dirtied_ino_d = ALIGN(ubifs_inode(new_inode)->data_len, 8);
		/* As at unlink: only the target's last name takes its attributes. */
		if (is_dir || new_inode->i_nlink <= 1) {
			err = ubifs_purge_xattrs(new_inode);
			if (err)
				return err;
		}
		if (is_dir) {
			err = ubifs_check_dir_empty(new_inode);
			if (err)
				return err;
		}
	}

	if (dir_encrypted(old_dir) || dir_encrypted(new_dir))
		return -EOPNOTSUPP;
	new_sz = dent_size(new_nm.len);
	old_sz = dent_size(old_nm.len);

	err = ubifs_budget_space(c, &req);
	if (err)
		return err;
	err = ubifs_budget_space(c, &ino_req);
	if (err) {
		ubifs_release_budget(c, &req);
		return err;
	}

	if (flags & RENAME_WHITEOUT) {
		// Allocated before the whiteout exists, so it must be freed by hand if creation fails.
		// Once stored in the whiteout's data it goes with that inode.
		void *dev = kzalloc(8, GFP_NOFS);
		if (!dev) {
			err = -ENOMEM;
			goto out_release;
		}
		whiteout = ubifs_create_whiteout(old_dir, old_dentry);
		if (IS_ERR(whiteout)) {
			err = (int)PTR_ERR(whiteout);
			kfree(dev);
			goto out_release;
		}
		whiteout_ui = ubifs_inode(whiteout);
		/* Device number 0 in the four-byte encoding. */
		whiteout_ui->data = dev;
		whiteout_ui->data_len = 4;
		ubifs_assert(c, !whiteout_ui->dirty);

		wht_req.new_ino = 1;
		wht_req.new_ino_d = ALIGN(whiteout_ui->data_len, 8);
		err = ubifs_budget_space(c, &wht_req);
		if (err) {
			iput(whiteout);
			goto out_release;
		}
		/* The whiteout takes over the old name's entry: the old directory keeps its size. */
		old_sz = 0;
	}

	lock_rename_inodes(old_dir, new_dir, new_inode, whiteout);

	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);

	// The moved directory's ".." leaves the old parent. With no target the new parent gains it.
	// With a replaced directory the new parent loses one and gains one, so its count stays. Within
	// a single parent only a replacement matters: one subdirectory fewer.
	if (is_dir) {
		if (move) {
			drop_nlink(old_dir);
			if (!unlink)
				inc_nlink(new_dir);
		} else if (unlink) {
			drop_nlink(old_dir);
		}
	}

	old_dir->i_size -= old_sz;
	ubifs_inode(old_dir)->ui_size = old_dir->i_size;
	// A replaced target keeps its entry under the same name, so the new directory's size does not
	// change; only the target loses its link, or all of them if it is a directory.
	if (unlink) {
		saved_nlink = new_inode->i_nlink;
		if (is_dir)
			clear_nlink(new_inode);
		else
			drop_nlink(new_inode);
	} else {
		new_dir->i_size += new_sz;
		ubifs_inode(new_dir)->ui_size = new_dir->i_size;
	}

	if (is_sync(old_inode)) {
		if (is_dirsync(old_dir) || is_dirsync(new_dir))
			sync = 1;
		if (unlink && is_sync(new_inode))
			sync = 1;
	}

	err = ubifs_jnl_rename(c, old_dir, old_inode, &old_nm, new_dir, new_inode, &new_nm, whiteout, sync);
	if (err)
		goto out_cancel;

	unlock_rename_inodes(old_dir, new_dir, new_inode, whiteout);
	ubifs_release_budget(c, &req);
	if (whiteout) {
		ubifs_release_budget(c, &wht_req);
		iput(whiteout);
	}

	mutex_lock(&old_inode_ui->ui_mutex);
	// The dirty state must be read before the inode is marked. If it was already dirty it has a
	// budget, and ours is surplus; if it was clean, ours stays with it.
	release = old_inode_ui->dirty;
	mark_inode_dirty_sync(old_inode);
	mutex_unlock(&old_inode_ui->ui_mutex);
	/* A clean inode became dirty: its budget stays with it until it is written. */
	if (release)
		ubifs_release_budget(c, &ino_req);
	if (is_sync(old_inode))
		(void)old_inode->i_super->s_op->write_inode(old_inode, nullptr);
	return 0;

out_cancel:
	// Mirrors the changes above under the same conditions and while the mutexes are still held.
	// With a whiteout old_sz is 0, so adding it back changes nothing. Control then falls through
	// to release the two remaining budgets.
	if (unlink) {
		set_nlink(new_inode, saved_nlink);
	} else {
		new_dir->i_size -= new_sz;
		ubifs_inode(new_dir)->ui_size = new_dir->i_size;
	}
	old_dir->i_size += old_sz;
	ubifs_inode(old_dir)->ui_size = old_dir->i_size;
	if (is_dir) {
		if (move) {
			inc_nlink(old_dir);
			if (!unlink)
				drop_nlink(new_dir);
		} else if (unlink) {
			inc_nlink(old_dir);
		}
	}
	unlock_rename_inodes(old_dir, new_dir, new_inode, whiteout);
	if (whiteout) {
		ubifs_release_budget(c, &wht_req);
		iput(whiteout);
	}
out_release:
	ubifs_release_budget(c, &ino_req);
	ubifs_release_budget(c, &req);
	return err;
}

/* Moves a directory's ".." link from one parent to the other; by reverse the undo. */
static void exchange_links(struct inode *old_dir, struct inode *new_dir, struct inode *fst, struct inode *snd,
			   bool undo)
{
	struct inode *gains = nullptr, *loses = nullptr;

	// Within one parent an exchange leaves the number of subdirectories as it was.
	if (old_dir == new_dir)
		return;
	// Counts change only when exactly one of the two is a directory. If a directory in old_dir
	// trades places with a file in new_dir, new_dir gains one link and old_dir loses one; undo
	// swaps the two roles.
	if (S_ISDIR(fst->i_mode) && !S_ISDIR(snd->i_mode)) {
		gains = new_dir;
		loses = old_dir;
	} else if (S_ISDIR(snd->i_mode) && !S_ISDIR(fst->i_mode)) {
		gains = old_dir;
		loses = new_dir;
	} else {
		return;
	}
	if (undo)
		swap(gains, loses);
	inc_nlink(gains);
	drop_nlink(loses);
}

// Swaps the inodes behind two existing names. Both names stay in their directories, so no sizes
// change and neither inode loses a link; only the parents' counts may shift, through
// exchange_links.
static int ubifs_exchange(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
			  struct dentry *new_dentry)
{
	struct ubifs_info *c = sb_info(old_dir);
	struct ubifs_budget_req req = {};
	struct inode *fst_inode = d_inode(old_dentry), *snd_inode = d_inode(new_dentry);
	struct ubifs_entry_name fst_nm = dentry_name(old_dentry), snd_nm = dentry_name(new_dentry);
	int err, sync = is_dirsync(old_dir) || is_dirsync(new_dir);

	req.new_dent = 1;
	req.mod_dent = 1;
	req.dirtied_ino = 2;

	ubifs_assert(c, fst_inode && snd_inode);
	err = ubifs_budget_space(c, &req);
	if (err)
		return err;

	// Only the parents are locked: the link counts and sizes of the two exchanged inodes stay as
	// they are.
	lock_rename_inodes(old_dir, new_dir, nullptr, nullptr);
	simple_rename_timestamp(old_dir, old_dentry, new_dir, new_dentry);
	exchange_links(old_dir, new_dir, fst_inode, snd_inode, false);
	err = ubifs_jnl_xrename(c, old_dir, fst_inode, &fst_nm, new_dir, snd_inode, &snd_nm, sync);
	/*
	 * A failed write changed nothing on flash: the parents' link counts go
	 * back, else the next write of either directory would store them wrong.
	 */
	if (err)
		exchange_links(old_dir, new_dir, fst_inode, snd_inode, true);
	unlock_rename_inodes(old_dir, new_dir, nullptr, nullptr);
	ubifs_release_budget(c, &req);
	return err;
}

// Rejects unknown flags, then picks the exchange or the ordinary rename. RENAME_NOREPLACE is
// accepted but not acted on here: an existing target reaching ubifs_do_rename is replaced.
int ubifs_rename(struct mnt_idmap *idmap, struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
		 struct dentry *new_dentry, unsigned int flags)
{
	if (flags & ~(RENAME_NOREPLACE | RENAME_WHITEOUT | RENAME_EXCHANGE))
		return -EINVAL;
	ubifs_assert(sb_info(old_dir), rwsem_is_locked(&old_dir->i_rwsem));
	ubifs_assert(sb_info(old_dir), rwsem_is_locked(&new_dir->i_rwsem));
	if (dir_encrypted(old_dir) || dir_encrypted(new_dir))
		return -EOPNOTSUPP;
	if (flags & RENAME_EXCHANGE)
		return ubifs_exchange(old_dir, old_dentry, new_dir, new_dentry);
	return ubifs_do_rename(old_dir, old_dentry, new_dir, new_dentry, flags);
}

const struct inode_operations ubifs_dir_inode_operations = {
	.lookup = ubifs_lookup,
	.create = ubifs_create,
	.link = ubifs_link,
	.unlink = ubifs_unlink,
	.symlink = ubifs_symlink,
	.mkdir = ubifs_mkdir,
	.rmdir = ubifs_rmdir,
	.mknod = ubifs_mknod,
	.rename = ubifs_rename,
	.setattr = ubifs_setattr,
	.getattr = ubifs_getattr,
	.listxattr = ubifs_listxattr,
	.update_time = ubifs_update_time,
	.tmpfile = ubifs_tmpfile,
	.fileattr_set = ubifs_fileattr_set,
	.fileattr_get = ubifs_fileattr_get,
};

// Reading runs with the directory lock only shared, so several readers may be in ubifs_readdir at
// once. Its cursor belongs to the open file, not the directory, which keeps separate opens apart.
const struct file_operations ubifs_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = ubifs_readdir,
	.unlocked_ioctl = ubifs_ioctl,
	.release = ubifs_dir_release,
	.fsync = ubifs_fsync,
};

// Symbolic links have their own getattr, which reports an error for encrypted links after filling
// in the attributes.
const struct inode_operations ubifs_symlink_inode_operations = {
	.get_link = ubifs_get_link,
	.setattr = ubifs_setattr,
	.getattr = ubifs_symlink_getattr,
	.listxattr = ubifs_listxattr,
	.update_time = ubifs_update_time,
};
