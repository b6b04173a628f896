// Directories: looking names up in the entry list, listing it, and the
// operations that create, link, remove and rename names. Every change is
// written to the medium as inode and entry nodes before it returns; the
// in-memory list keeps deletion entries so listing positions stay stable.
#include <zelvo/crc32.h>
#include <zelvo/dcache.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/fs_types.h>
#include <zelvo/namei.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#include "records.h"
#include "summary.h"
#include "vfs.h"

// Implements the operations on directories. A name is a jffs2_full_dirent in the directory's dents
// list, where inode number 0 marks a deletion entry; lookup and readdir walk that list under the
// directory's sem. Mkdir, symlink and mknod share jffs2_make_named, which writes the inode node
// first and links the name last, so the name appears after the inode it refers to. Rename links
// the new name and then unlinks, whites out or relinks the old one. Once the nodes are written,
// link counts and directory times in memory are brought in line with them.
static u32 jffs2_now(void) { return jffs2_clamp_time(ktime_get_real_seconds()); }

// Sets the modification and change times together, with zero nanoseconds, since the medium keeps
// whole seconds.
static void jffs2_set_dir_times(struct inode *dir, u32 sec)
{
	dir->i_mtime_ts = dir->i_ctime_ts = {(time64_t)sec, 0};
}

// The entry type of an inode of mode: its type bits, a regular file when there are none.
static u8 jffs2_entry_type(umode_t mode)
{
	// The type bits shifted down by 12 are the DT_ values: S_IFDIR is 0040000 octal, which gives
	// 4, DT_DIR.
	u8 type = (u8)((mode & S_IFMT) >> 12);

	return type ? type : DT_REG;
}

// Tells whether a directory still names something, for rmdir and for a rename over a directory.
// Takes f->sem itself, so the caller must not hold it.
static bool jffs2_has_live_entries(struct jffs2_inode_info *f)
{
	bool live = false;

	mutex_lock(&f->sem);
	for (struct jffs2_full_dirent *fd = f->dents; fd && !live; fd = fd->next)
		live = fd->ino != 0;
	mutex_unlock(&f->sem);
	return live;
}

// Finds the inode number under sem, then loads the inode after dropping it, so the directory is
// not locked while jffs2_iget runs. A missing name is not an error: the dentry is then spliced
// with a null inode and becomes negative.
static struct dentry *jffs2_lookup(struct inode *dir_i, struct dentry *target, unsigned int flags)
{
	struct jffs2_inode_info *dir_f = jffs2_inode_of(dir_i);
	const struct qstr *name = &target->d_name;
	struct jffs2_full_dirent *fd = nullptr, *fd_list;
	struct inode *inode = nullptr;
	u32 ino = 0;
	u32 nhash;

	(void)flags;
	if (name->len > JFFS2_MAX_NAME_LEN)
		return (struct dentry *)ERR_PTR(-ENAMETOOLONG);

	nhash = full_name_hash(nullptr, (const char *)name->name, name->len);
	mutex_lock(&dir_f->sem);
	// The list is sorted by hash: the newest entry of equal name among equal hashes wins.
	for (fd_list = dir_f->dents; fd_list && fd_list->nhash <= nhash; fd_list = fd_list->next) {
		// Hashes can collide, so the length and the bytes are compared too. The version decides
		// between entries of one name: with version 5 naming inode 12 and version 7 holding inode
		// 0, version 7 wins and the name counts as deleted.
		if (fd_list->nhash == nhash && (!fd || fd_list->version > fd->version) &&
		    strlen((const char *)fd_list->name) == name->len &&
		    !strncmp((const char *)fd_list->name, (const char *)name->name, name->len))
			fd = fd_list;
	}
	if (fd)
		ino = fd->ino;
	mutex_unlock(&dir_f->sem);

	if (ino) {
		inode = jffs2_iget(dir_i->i_super, ino);
		if (IS_ERR(inode))
			pr_warn("jffs2: iget() failed for ino #%u\n", ino);
	}
	// An error pointer from jffs2_iget goes through here as well; d_splice_alias hands it back to
	// the caller.
	return d_splice_alias(inode, target);
}

// Positions 0 and 1 stand for the two dot entries, and position 2 is the first record of the list.
// Deletion entries take up a position without being shown, so with records a, deleted, b the name
// b sits at position 4 whether or not the middle one is live.
static int jffs2_readdir(struct file *file, struct dir_context *ctx)
{
	struct inode *inode = file_inode(file);
	struct jffs2_inode_info *f = jffs2_inode_of(inode);
	struct jffs2_full_dirent *fd;
	unsigned long curofs = 1;

	if (ctx->pos == 0) {
		if (!dir_emit(ctx, ".", 1, inode->i_number, DT_DIR))
			return 0;
		ctx->pos = 1;
	}
	if (ctx->pos == 1) {
		struct dentry *dentry = file->f_path.dentry;
		// Without a dentry the parent is not known, and the directory's own number stands in for
		// it.
		u64 pino = dentry ? d_inode(dentry->d_parent)->i_number : inode->i_number;

		if (!dir_emit(ctx, "..", 2, pino, DT_DIR))
			return 0;
		ctx->pos = 2;
	}

	mutex_lock(&f->sem);
	for (fd = f->dents; fd; fd = fd->next) {
		// Starts from 1, so the first record gets 2, the position that follows the dot entries.
		curofs++;
		// Records before the position were emitted by an earlier call.
		if (curofs < (unsigned long)ctx->pos)
			continue;
		// The position must move past a deletion entry too, otherwise it would fall behind curofs
		// and a later call would repeat names.
		if (!fd->ino) {
			ctx->pos++;
			continue;
		}
		// The caller's buffer is full. The position stays on this record, so the next call begins
		// with it.
		if (!dir_emit(ctx, (const char *)fd->name, (int)strlen((const char *)fd->name), fd->ino, fd->type))
			break;
		ctx->pos++;
	}
	mutex_unlock(&f->sem);
	return 0;
}

// Makes a regular file. The inode node and the entry are both written by jffs2_do_create, which
// does its own space reservation, unlike the route through jffs2_make_named. The raw inode is
// scratch memory and is freed on each way out.
static int jffs2_create(struct mnt_idmap *idmap, struct inode *dir_i, struct dentry *dentry, umode_t mode, bool excl)
{
	struct jffs2_sb_info *c = jffs2_sb_of(dir_i->i_super);
	struct jffs2_inode_info *f, *dir_f = jffs2_inode_of(dir_i);
	struct jffs2_raw_inode *ri;
	struct inode *inode;
	int ret;

	(void)idmap;
	(void)excl;
	ri = jffs2_alloc_raw_inode();
	if (!ri)
		return -ENOMEM;

	// The new inode comes back with its sem held, which is why it is unlocked below before
	// jffs2_do_create.
	inode = jffs2_new_inode(dir_i, mode, ri);
	if (IS_ERR(inode)) {
		jffs2_free_raw_inode(ri);
		return (int)PTR_ERR(inode);
	}
	inode->i_op = &jffs2_file_inode_operations;
	inode->i_fops = &jffs2_file_operations;
	inode->i_map->a_ops = &jffs2_file_address_operations;
	inode->i_map->nrpages = 0;

	f = jffs2_inode_of(inode);
	// jffs2_do_create takes sem again after reserving space: space comes before sem.
	mutex_unlock(&f->sem);

	ret = jffs2_do_create(c, dir_f, f, ri, &dentry->d_name);
	if (ret) {
		iget_failed(inode);
		jffs2_free_raw_inode(ri);
		return ret;
	}
	// Read from ri before it is freed, so the directory carries the same time as the new file.
	jffs2_set_dir_times(dir_i, be32_to_cpu(ri->ctime));
	jffs2_free_raw_inode(ri);
	d_instantiate_new(dentry, inode);
	return 0;
}

// Adds a second name for a file that is not a directory. The entry is written first and the counts
// follow, so a failed write leaves them untouched.
static int jffs2_link(struct dentry *old_dentry, struct inode *dir_i, struct dentry *dentry)
{
	struct jffs2_sb_info *c = jffs2_sb_of(old_dentry->d_sb);
	struct inode *old_i = d_inode(old_dentry);
	struct jffs2_inode_info *f = jffs2_inode_of(old_i);
	struct jffs2_inode_info *dir_f = jffs2_inode_of(dir_i);
	u32 now;
	int ret;

	// A bad inode has no cache record to count the link in.
	if (!f->inocache)
		return -EIO;
	if (d_is_dir(old_dentry))
		return -EPERM;

	now = jffs2_now();
	ret = jffs2_do_link(c, dir_f, f->inocache->ino, jffs2_entry_type(old_i->i_mode),
			    (const char *)dentry->d_name.name, (int)dentry->d_name.len, now);
	if (ret)
		return ret;

	mutex_lock(&f->sem);
	// The cache record and the VFS inode each keep a link count; raising one and copying it to the
	// other under sem keeps them equal.
	set_nlink(old_i, ++f->inocache->pino_nlink);
	mutex_unlock(&f->sem);
	d_instantiate(dentry, old_i);
	jffs2_set_dir_times(dir_i, now);
	// The new dentry holds its own reference to the inode, next to the one of the old dentry.
	ihold(old_i);
	return 0;
}

static int jffs2_unlink(struct inode *dir_i, struct dentry *dentry)
{
	struct jffs2_sb_info *c = jffs2_sb_of(dir_i->i_super);
	struct jffs2_inode_info *dir_f = jffs2_inode_of(dir_i);
	struct jffs2_inode_info *dead_f = jffs2_inode_of(d_inode(dentry));
	u32 now = jffs2_now();
	int ret;

	ret = jffs2_do_unlink(c, dir_f, (const char *)dentry->d_name.name, (int)dentry->d_name.len, dead_f, now);
	// Copied whether or not the unlink succeeded, so the VFS count follows the cache record in
	// both cases. This fits files alone: in a directory's record the field holds the parent.
	if (dead_f->inocache)
		set_nlink(d_inode(dentry), dead_f->inocache->pino_nlink);
	if (!ret)
		jffs2_set_dir_times(dir_i, now);
	return ret;
}

// What differs between the inodes made by mkdir, symlink and mknod.
struct jffs2_new_kind {
	// File type and permissions together; the type bits steer the choices in jffs2_make_named.
	umode_t mode;
	// The inode node's data: a link target or a device number.
	const unsigned char *data;
	// Zero for directories, pipes and sockets, which have no data in their node.
	u32 datalen;
	dev_t rdev;
	// The DT_ value stored in the directory entry.
	u8 type;
	// Set when the inode is made by a rename to cover the old name.
	bool whiteout;
};

// Writes the inode node, then security attributes and ACL, then the directory entry. Up to the
// entry nothing names the inode, so a failure just discards it through iget_failed. The space
// reservation and f->sem both have to be released before the later steps.
static int jffs2_make_named(struct inode *dir_i, struct dentry *dentry, const struct jffs2_new_kind *k)
{
	struct jffs2_sb_info *c = jffs2_sb_of(dir_i->i_super);
	struct jffs2_inode_info *f, *dir_f = jffs2_inode_of(dir_i);
	struct jffs2_raw_inode *ri;
	struct jffs2_full_dnode *fn;
	struct inode *inode;
	const struct qstr *name = &dentry->d_name;
	u32 alloclen, now;
	int ret;

	ri = jffs2_alloc_raw_inode();
	if (!ri)
		return -ENOMEM;

	// Reserved ahead of jffs2_new_inode because that returns with sem held, and space has to be
	// taken before sem.
	ret = jffs2_reserve_space(c, sizeof(*ri) + k->datalen, &alloclen, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE);
	if (ret) {
		jffs2_free_raw_inode(ri);
		return ret;
	}

	inode = jffs2_new_inode(dir_i, k->mode, ri);
	if (IS_ERR(inode)) {
		jffs2_free_raw_inode(ri);
		jffs2_complete_reservation(c);
		return (int)PTR_ERR(inode);
	}
	f = jffs2_inode_of(inode);

	if (S_ISDIR(k->mode)) {
		inode->i_op = &jffs2_dir_inode_operations;
		inode->i_fops = &jffs2_dir_operations;
		// Two links from the start: the entry in the parent and its own dot entry.
		set_nlink(inode, 2);
		// A directory's cache record holds its parent instead of a link count.
		f->inocache->pino_nlink = dir_i->i_number;
	} else {
		if (S_ISLNK(k->mode)) {
			inode->i_op = &jffs2_symlink_inode_operations;
			inode->i_size = k->datalen;
			ri->isize = cpu_to_be32(k->datalen);
		} else {
			inode->i_op = &jffs2_file_inode_operations;
			init_special_inode(inode, inode->i_mode, k->rdev);
		}
		ri->dsize = ri->csize = cpu_to_be32(k->datalen);
		// totlen lies in the node header, so hdr_crc is computed after it. A symlink to a 10-byte
		// target has a totlen of the raw inode size plus 10.
		ri->totlen = cpu_to_be32(sizeof(*ri) + k->datalen);
		ri->hdr_crc = cpu_to_be32(crc32_le(0, ri, sizeof(struct jffs2_unknown_node) - 4));
		ri->compr = JFFS2_COMPR_NONE;
	}
	ri->data_crc = cpu_to_be32(k->datalen ? crc32_le(0, k->data, k->datalen) : 0);
	// Comes after the other fields of ri have been set, since a later change to a covered field
	// would make the checksum wrong.
	ri->node_crc = cpu_to_be32(crc32_le(0, ri, JFFS2_INODE_CRC_LEN));

	fn = jffs2_write_dnode(c, f, ri, k->data, k->datalen, ALLOC_NORMAL);
	// The raw inode is no longer needed once the write has returned, whether or not it worked.
	jffs2_free_raw_inode(ri);
	if (IS_ERR(fn)) {
		mutex_unlock(&f->sem);
		jffs2_complete_reservation(c);
		ret = (int)PTR_ERR(fn);
		goto fail;
	}

	if (S_ISLNK(k->mode)) {
		// The target bytes are copied with a closing zero, because i_link is read as a C string
		// while the node stores the bytes without one.
		f->target = (unsigned char *)kmemdup_nul((const char *)k->data, k->datalen, GFP_KERNEL);
		if (!f->target) {
			pr_warn("jffs2: Can't allocate %d bytes of memory\n", (int)k->datalen + 1);
			mutex_unlock(&f->sem);
			jffs2_complete_reservation(c);
			ret = -ENOMEM;
			goto fail;
		}
		inode->i_special.i_link = (char *)f->target;
	}

	// The data-less or fixed-data node carries the metadata for good.
	f->metadata = fn;
	// Sem and the reservation are both given up here, since the calls that follow write nodes of
	// their own; jffs2_create follows the same order, space before sem.
	mutex_unlock(&f->sem);
	jffs2_complete_reservation(c);

	ret = jffs2_init_security(inode, dir_i, name);
	if (ret)
		goto fail;
	ret = jffs2_init_acl_post(inode);
	if (ret)
		goto fail;

	now = jffs2_now();
	// The step that makes the inode reachable. Its failure still leads to the fail path, as no
	// name exists yet.
	ret = jffs2_do_link(c, dir_f, (u32)inode->i_number, k->type, (const char *)name->name, (int)name->len, now);
	if (ret)
		goto fail;
	jffs2_set_dir_times(dir_i, now);
	// The ".." of the new directory counts as a link to its parent.
	if (S_ISDIR(k->mode))
		inc_nlink(dir_i);

	// A whiteout left by a rename has no dentry to hold its inode.
	if (k->whiteout) {
		// The old dentry still belongs to the renamed inode, so this one is unlocked and its
		// reference dropped instead of being instantiated.
		unlock_new_inode(inode);
		iput(inode);
	} else {
		d_instantiate_new(dentry, inode);
	}
	return 0;

fail:
	// Marks the inode bad, unlocks it and drops the reference, so callers must not touch it
	// afterwards.
	iget_failed(inode);
	return ret;
}

static int jffs2_mkdir(struct mnt_idmap *idmap, struct inode *dir_i, struct dentry *dentry, umode_t mode)
{
	const struct jffs2_new_kind k = {.mode = (umode_t)(mode | S_IFDIR), .type = DT_DIR};

	(void)idmap;
	return jffs2_make_named(dir_i, dentry, &k);
}

static int jffs2_symlink(struct mnt_idmap *idmap, struct inode *dir_i, struct dentry *dentry, const char *target)
{
	size_t targetlen = strlen(target);

	(void)idmap;
	// The length is checked before the cast to 32 bits and before anything is allocated.
	if (targetlen > JFFS2_MAX_NAME_LEN)
		return -ENAMETOOLONG;
	const struct jffs2_new_kind k = {.mode = S_IFLNK | S_IRWXUGO,
					 .data = (const unsigned char *)target,
					 .datalen = (u32)targetlen,
					 .type = DT_LNK};
	return jffs2_make_named(dir_i, dentry, &k);
}

// Shared by mknod and the whiteout of a rename. The encoded device number lives on this stack
// frame, which is enough because jffs2_make_named has written the data by the time it returns.
static int jffs2_mknod_common(struct inode *dir_i, struct dentry *dentry, umode_t mode, dev_t rdev, bool whiteout)
{
	union jffs2_device_node dev;
	struct jffs2_new_kind k = {.mode = mode, .rdev = rdev, .type = (u8)((mode & S_IFMT) >> 12),
				   .whiteout = whiteout};

	// Pipes and sockets skip this and keep datalen 0 and null data from the initialiser.
	if (S_ISBLK(mode) || S_ISCHR(mode)) {
		k.datalen = (u32)jffs2_encode_dev(&dev, rdev);
		k.data = (const unsigned char *)&dev;
	}
	return jffs2_make_named(dir_i, dentry, &k);
}

static int jffs2_mknod(struct mnt_idmap *idmap, struct inode *dir_i, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	(void)idmap;
	return jffs2_mknod_common(dir_i, dentry, mode, rdev, false);
}

// The directory must be empty of live entries, and its link count goes straight to zero because
// both of its links, the name and its own dot entry, go together.
static int jffs2_rmdir(struct inode *dir_i, struct dentry *dentry)
{
	struct jffs2_sb_info *c = jffs2_sb_of(dir_i->i_super);
	struct jffs2_inode_info *dir_f = jffs2_inode_of(dir_i);
	struct jffs2_inode_info *f = jffs2_inode_of(d_inode(dentry));
	u32 now = jffs2_now();
	int ret;

	// Deletion entries name nothing: a directory holding only them is empty.
	if (jffs2_has_live_entries(f))
		return -ENOTEMPTY;

	ret = jffs2_do_unlink(c, dir_f, (const char *)dentry->d_name.name, (int)dentry->d_name.len, f, now);
	if (!ret) {
		jffs2_set_dir_times(dir_i, now);
		clear_nlink(d_inode(dentry));
		// The ".." of the removed directory no longer counts towards the parent.
		drop_nlink(dir_i);
	}
	return ret;
}

// Moves, replaces, exchanges or whites out, as two separate writes. The first gives the source
// inode the new name, the second deals with the old name. The source's own link count stays the
// same on success, as it gains one name and loses one.
static int jffs2_rename(struct mnt_idmap *idmap, struct inode *old_dir_i, struct dentry *old_dentry,
			struct inode *new_dir_i, struct dentry *new_dentry, unsigned int flags)
{
	struct jffs2_sb_info *c = jffs2_sb_of(old_dir_i->i_super);
	struct inode *src = d_inode(old_dentry);
	struct inode *victim = nullptr;
	bool exchange = flags & RENAME_EXCHANGE;
	u32 now;
	u8 type;
	int ret;

	(void)idmap;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE | RENAME_WHITEOUT))
		return -EINVAL;

	if (exchange && old_dir_i != new_dir_i) {
		struct inode *other = d_inode(new_dentry);

		// One subdirectory changes parent: its ".." link moves with it.
		if (S_ISDIR(src->i_mode) && !S_ISDIR(other->i_mode)) {
			inc_nlink(new_dir_i);
			drop_nlink(old_dir_i);
		} else if (!S_ISDIR(src->i_mode) && S_ISDIR(other->i_mode)) {
			drop_nlink(new_dir_i);
			inc_nlink(old_dir_i);
		}
	}

	// An exchange keeps both inodes, so there is a victim just when an existing target is
	// replaced. A directory can be replaced only while it has no live entries.
	if (!exchange && d_really_is_positive(new_dentry)) {
		victim = d_inode(new_dentry);
		if (d_is_dir(new_dentry) && jffs2_has_live_entries(jffs2_inode_of(victim)))
			return -ENOTEMPTY;
	}

	type = jffs2_entry_type(src->i_mode);
	now = jffs2_now();
	// The new name first: a cut between the two writes leaves both names, never neither.
	ret = jffs2_do_link(c, jffs2_inode_of(new_dir_i), (u32)src->i_number, type,
			    (const char *)new_dentry->d_name.name, (int)new_dentry->d_name.len, now);
	if (ret)
		return ret;

	if (victim) {
		struct jffs2_inode_info *vf = jffs2_inode_of(victim);

		if (d_is_dir(new_dentry))
			clear_nlink(victim);
		else
			drop_nlink(victim);
		// The cache record follows the VFS count. For a directory the field is the parent's
		// number, so it is zeroed, not decremented; zero is what lets
		// jffs2_remove_node_refs_from_ino_list drop the record once its nodes are gone.
		if (vf->inocache) {
			mutex_lock(&vf->sem);
			if (S_ISDIR(victim->i_mode))
				vf->inocache->pino_nlink = 0;
			else
				vf->inocache->pino_nlink--;
			mutex_unlock(&vf->sem);
		}
	} else if (!exchange && d_is_dir(old_dentry)) {
		// A moved directory brings its ".." link along. Where it replaces another directory, the
		// victim's link is taken over and the count stays: a parent with 3 links still has 3.
		inc_nlink(new_dir_i);
	}

	if (flags & RENAME_WHITEOUT) {
		// A whiteout is a character device 0:0 with no permissions.
		ret = jffs2_mknod_common(old_dir_i, old_dentry, S_IFCHR, WHITEOUT_DEV, true);
	} else if (exchange) {
		struct inode *other = d_inode(new_dentry);

		ret = jffs2_do_link(c, jffs2_inode_of(old_dir_i), (u32)other->i_number,
				    jffs2_entry_type(other->i_mode), (const char *)old_dentry->d_name.name,
				    (int)old_dentry->d_name.len, now);
	} else {
		// Null stands in place of an inode losing its link, because the file lives on under its
		// new name.
		ret = jffs2_do_unlink(c, jffs2_inode_of(old_dir_i), (const char *)old_dentry->d_name.name,
				      (int)old_dentry->d_name.len, nullptr, now);
	}

	if (ret) {
		struct jffs2_inode_info *f = jffs2_inode_of(src);

		// Both names stay on the medium: count the second one.
		mutex_lock(&f->sem);
		inc_nlink(src);
		// A directory is left out here because its field holds the parent's number, which must not
		// be counted up.
		if (f->inocache && !S_ISDIR(src->i_mode))
			f->inocache->pino_nlink++;
		mutex_unlock(&f->sem);
		pr_notice("jffs2: %s(): Link succeeded, unlink failed (err %d). You now have a hard link\n",
			  "jffs2_rename", ret);
		d_invalidate(new_dentry);
		jffs2_set_dir_times(new_dir_i, now);
		return ret;
	}

	// The other half of the move. Within one parent this cancels the increment above, and where a
	// directory was replaced it stands alone, since one subdirectory fewer remains.
	if (!exchange && d_is_dir(old_dentry))
		drop_nlink(old_dir_i);

	jffs2_set_dir_times(old_dir_i, now);
	jffs2_set_dir_times(new_dir_i, now);
	return 0;
}

const struct inode_operations jffs2_dir_inode_operations = {
	.lookup = jffs2_lookup,
	.get_inode_acl = jffs2_get_acl,
	.create = jffs2_create,
	.link = jffs2_link,
	.unlink = jffs2_unlink,
	.symlink = jffs2_symlink,
	.mkdir = jffs2_mkdir,
	.rmdir = jffs2_rmdir,
	.mknod = jffs2_mknod,
	.rename = jffs2_rename,
	.setattr = jffs2_setattr,
	.listxattr = jffs2_listxattr,
	.set_acl = jffs2_set_acl,
};

const struct file_operations jffs2_dir_operations = {
	.llseek = generic_file_llseek,
	.read = generic_read_dir,
	.iterate_shared = jffs2_readdir,
	.unlocked_ioctl = jffs2_ioctl,
	.fsync = jffs2_fsync,
};
