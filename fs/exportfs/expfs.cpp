// File handles: inodes encoded as words a file system can decode again,
// and the decoding back to a dentry, reconnecting a disconnected directory
// to the file system's root when the caller needs a connected one.
#include <zelvo/exportfs.h>
#include <zelvo/fs.h>
#include <zelvo/dcache.h>
#include <zelvo/mount.h>
#include <zelvo/namei.h>
#include <zelvo/stat.h>
#include <zelvo/cred.h>
#include <zelvo/sched.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

// Encoding packs an inode's number and generation, and on request its parent's, through the file
// system's encode_fh or a generic layout. Decoding takes a dentry from fh_to_dentry and then looks
// for one that acceptable takes: a directory is first joined to the tree by reconnect_path,
// anything else is tried under its aliases and finally looked up by name in its parent. Names come
// from exportfs_get_name, which scans the directory when there is no get_name method. Errors
// travel as ERR_PTR values, and a returned dentry carries a reference the caller must drop.
#define EXPORT_NAME_MAX 255

int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child);

// dentry itself, or another alias of its inode, that acceptable takes: it
// replaces (and drops) the given one; null when there is none.
static struct dentry *find_acceptable_alias(struct dentry *result, int (*acceptable)(void *, struct dentry *),
					    void *context)
{
	struct dentry *dentry, *toput = nullptr;
	struct inode *inode;

	// On success the given reference passes back to the caller; after a null return the caller
	// still holds it and has to drop it.
	if (acceptable(context, result))
		return result;
	inode = result->d_inode;
	hlist_for_each_entry(dentry, &inode->i_aliases, d_alias_link) {
		dget(dentry);
		if (toput)
			dput(toput);
		if (dentry != result && acceptable(context, dentry)) {
			dput(result);
			return dentry;
		}
		// This reference lasts until the next alias is pinned, because the loop reads the next
		// link out of this one.
		toput = dentry;
	}
	if (toput)
		dput(toput);
	return nullptr;
}

// Climbs through flagged ancestors. One without DCACHE_DISCONNECTED counts as joined to the root
// and gives true; a flagged dentry that is its own parent tops a detached tree and gives false.
static bool dentry_connected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);
		dput(dentry);
		if (dentry == parent) {
			dput(parent);
			return false;
		}
		dentry = parent;
	}
	dput(dentry);
	return true;
}

// May run only once the whole path reaches the root. With c and b flagged below an unflagged a, it
// clears c, then b, and stops at a.
static void clear_disconnected(struct dentry *dentry)
{
	dget(dentry);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		struct dentry *parent = dget_parent(dentry);
		WARN_ON_ONCE(IS_ROOT(dentry));
		dentry->d_flags &= ~DCACHE_DISCONNECTED;
		dput(dentry);
		dentry = parent;
	}
	dput(dentry);
}

// The parent of a tree-root dentry, now holding it as a child; null when
// a rename connected it meanwhile.
static struct dentry *reconnect_one(struct vfsmount *mnt, struct dentry *dentry, char *nbuf)
{
	struct dentry *parent;
	struct dentry *tmp;
	int err;

	parent = (struct dentry *)ERR_PTR(-EACCES);
	inode_lock(dentry->d_inode);
	if (mnt->mnt_sb->s_export_op->get_parent)
		parent = mnt->mnt_sb->s_export_op->get_parent(dentry);
	inode_unlock(dentry->d_inode);
	if (IS_ERR(parent))
		return parent;

	err = exportfs_get_name(mnt, parent, nbuf, dentry);
	if (err == -ENOENT)
		goto out_reconnected;
	if (err)
		goto out_err;
	// The lookup is what attaches the child: it should find the existing dentry and place it under
	// parent, so that tmp is dentry itself.
	tmp = lookup_one_unlocked(mnt_idmap(mnt), nbuf, parent, (int)strlen(nbuf));
	if (IS_ERR(tmp)) {
		err = (int)PTR_ERR(tmp);
		goto out_err;
	}
	if (tmp != dentry) {
		// Renamed meanwhile, so connected by whoever did it.
		dput(tmp);
		goto out_reconnected;
	}
	dput(tmp);
	// Still its own parent, so the lookup attached nothing and parent must not be reported as
	// holding it.
	if (IS_ROOT(dentry)) {
		err = -ESTALE;
		goto out_err;
	}
	return parent;

out_err:
	dput(parent);
	return (struct dentry *)ERR_PTR(err);
out_reconnected:
	dput(parent);
	// A missing or different name only suggests a rename, so the flags up the path decide.
	if (!dentry_connected(dentry))
		return (struct dentry *)ERR_PTR(-ESTALE);
	return nullptr;
}

// Climbs to the first connected ancestor, attaching each detached root on the way. The flags are
// cleared only after the climb succeeds, so a failure leaves target_dir marked for another try.
static int reconnect_path(struct vfsmount *mnt, struct dentry *target_dir, char *nbuf)
{
	struct dentry *dentry, *parent;

	dentry = dget(target_dir);
	while (dentry->d_flags & DCACHE_DISCONNECTED) {
		BUG_ON(dentry == mnt->mnt_sb->s_root);
		if (IS_ROOT(dentry))
			parent = reconnect_one(mnt, dentry, nbuf);
		else
			parent = dget_parent(dentry);
		// Null means dentry is connected already; its reference is still held and is dropped after
		// the loop.
		if (!parent)
			break;
		dput(dentry);
		if (IS_ERR(parent))
			return (int)PTR_ERR(parent);
		dentry = parent;
	}
	dput(dentry);
	clear_disconnected(target_dir);
	return 0;
}

// State of one directory scan. Embedding ctx lets filldir_one get from the context it is handed to
// the whole struct, and sequence counts the entries seen.
struct getdents_callback {
	struct dir_context ctx;
	char *name;
	u64 ino;
	bool found;
	int sequence;
};

static bool filldir_one(struct dir_context *ctx, const char *name, int len, loff_t pos, u64 ino,
			unsigned int d_type)
{
	(void)pos;
	(void)d_type;
	auto *buf = container_of(ctx, struct getdents_callback, ctx);

	buf->sequence++;
	// A 255-byte name still fits, as the callers' buffer has one byte more for the terminator.
	// Returning false stops the iteration.
	if (buf->ino == ino && len <= EXPORT_NAME_MAX) {
		memcpy(buf->name, name, (size_t)len);
		buf->name[len] = '\0';
		buf->found = true;
		return false;
	}
	return true;
}

// The search by reading the directory, for file systems without get_name.
static int get_name(const struct path *path, char *name, struct dentry *child)
{
	const struct cred *cred = current_cred();
	struct inode *dir = path->dentry->d_inode;
	struct getdents_callback buffer = {};
	struct vfs_kstat stat;
	struct path child_path = {path->mnt, child};
	struct file *file;
	int error;

	if (!dir || !S_ISDIR(dir->i_mode))
		return -ENOTDIR;
	if (!dir->i_fops)
		return -EINVAL;
	// The attribute path gives the whole number, which a 64-bit inode
	// number needs to compare with the entries' numbers.
	error = vfs_getattr_nosec(&child_path, &stat, STATX_INO, 0);
	if (error)
		return error;
	buffer.ino = stat.ino;
	buffer.ctx.actor = filldir_one;
	buffer.name = name;

	file = dentry_open(path, O_RDONLY, cred);
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	error = -EINVAL;
	if (!file->f_op->iterate_shared)
		goto out_close;
	buffer.sequence = 0;
	for (;;) {
		int old_seq = buffer.sequence;

		error = iterate_dir(file, &buffer.ctx);
		if (buffer.found) {
			error = 0;
			break;
		}
		if (error < 0)
			break;
		// One pass may cover only part of the directory, so the search ends only when a pass adds
		// no entry: counts of 40, 75 and 75 stop it after the third.
		error = -ENOENT;
		if (old_seq == buffer.sequence)
			break;
	}
out_close:
	fput(file);
	return error;
}

int exportfs_get_name(struct vfsmount *mnt, struct dentry *dir, char *name, struct dentry *child)
{
	const struct export_operations *nop = dir->d_sb->s_export_op;
	struct path path = {mnt, dir};

	if (nop->get_name)
		return nop->get_name(dir, name, child);
	return get_name(&path, name, child);
}

// The generic handle: inode number and generation, with the parent's after them.
static int export_encode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent)
{
	// Lengths count 32-bit words. With a parent and room for 3, max_len becomes 4 and
	// FILEID_INVALID comes back, telling the caller the size to retry with.
	int len = *max_len;
	int type = FILEID_INO32_GEN;

	if (parent && len < 4) {
		*max_len = 4;
		return FILEID_INVALID;
	} else if (len < 2) {
		*max_len = 2;
		return FILEID_INVALID;
	}
	len = 2;
	fid->raw[0] = (u32)inode->i_number;
	fid->raw[1] = inode->i_generation_no;
	if (parent) {
		fid->raw[2] = (u32)parent->i_number;
		fid->raw[3] = parent->i_generation_no;
		len = 4;
		type = FILEID_INO32_GEN_PARENT;
	}
	*max_len = len;
	return type;
}

int exportfs_encode_inode_fh(struct inode *inode, struct fid *fid, int *max_len, struct inode *parent, int flags)
{
	const struct export_operations *nop = inode->i_super->s_export_op;

	if (nop && !(flags & EXPORT_FH_FID) && !nop->fh_to_dentry)
		return -EOPNOTSUPP;
	if (nop && nop->encode_fh)
		return nop->encode_fh(inode, fid->raw, max_len, parent);
	return export_encode_fh(inode, fid, max_len, parent);
}

int exportfs_encode_fh(struct dentry *dentry, struct fid *fid, int *max_len, int flags)
{
	struct dentry *p = nullptr;
	struct inode *inode = dentry->d_inode, *parent = nullptr;
	int error;

	// A directory can find its parent through get_parent when decoded, so only other inodes need
	// it in the handle. p stays held during encoding because parent is borrowed from it.
	if ((flags & EXPORT_FH_CONNECTABLE) && !S_ISDIR(inode->i_mode)) {
		p = dget_parent(dentry);
		parent = p->d_inode;
	}
	error = exportfs_encode_inode_fh(inode, fid, max_len, parent, flags);
	dput(p);
	return error;
}

struct dentry *exportfs_decode_fh_raw(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				      int (*acceptable)(void *, struct dentry *), void *context)
{
	const struct export_operations *nop = mnt->mnt_sb->s_export_op;
	struct dentry *result, *alias;
	char nbuf[EXPORT_NAME_MAX + 1];
	int err;

	if (!nop || !nop->fh_to_dentry)
		return (struct dentry *)ERR_PTR(-ESTALE);
	result = nop->fh_to_dentry(mnt->mnt_sb, fid, fh_len, fileid_type);
	if (IS_ERR_OR_NULL(result))
		return result;
	// Without a test to satisfy, the dentry goes out as found, possibly still disconnected.
	if (!acceptable)
		return result;

	if (d_is_dir(result)) {
		// A directory has one dentry: connect it if it is not.
		if (result->d_flags & DCACHE_DISCONNECTED) {
			err = reconnect_path(mnt, result, nbuf);
			if (err)
				goto err_result;
		}
		if (!acceptable(context, result)) {
			err = -EACCES;
			goto err_result;
		}
		return result;
	}

	alias = find_acceptable_alias(result, acceptable, context);
	if (alias)
		return alias;

	// Through the parent, then by name, to a connected dentry.
	{
		struct dentry *target_dir, *nresult;

		err = -ESTALE;
		if (!nop->fh_to_parent)
			goto err_result;
		target_dir = nop->fh_to_parent(mnt->mnt_sb, fid, fh_len, fileid_type);
		if (!target_dir)
			goto err_result;
		// Meaningless for a good pointer, but then reconnect_path's result overwrites it.
		err = (int)PTR_ERR(target_dir);
		if (IS_ERR(target_dir))
			goto err_result;
		err = reconnect_path(mnt, target_dir, nbuf);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		err = exportfs_get_name(mnt, target_dir, nbuf, result);
		if (err) {
			dput(target_dir);
			goto err_result;
		}
		inode_lock(target_dir->d_inode);
		nresult = lookup_one(mnt_idmap(mnt), nbuf, target_dir, (int)strlen(nbuf));
		if (!IS_ERR(nresult)) {
			// Between finding the name and this lookup the name may have gone to another file or
			// been removed, so the inode is compared again.
			if (unlikely(nresult->d_inode != result->d_inode)) {
				dput(nresult);
				nresult = (struct dentry *)ERR_PTR(-ESTALE);
			}
		}
		inode_unlock(target_dir->d_inode);
		dput(target_dir);
		if (IS_ERR(nresult)) {
			err = (int)PTR_ERR(nresult);
			goto err_result;
		}
		// The new dentry takes result's place, so err_result drops the right one if the last try
		// fails.
		dput(result);
		result = nresult;

		alias = find_acceptable_alias(result, acceptable, context);
		if (!alias) {
			err = -EACCES;
			goto err_result;
		}
		return alias;
	}

err_result:
	dput(result);
	return (struct dentry *)ERR_PTR(err);
}

struct dentry *exportfs_decode_fh(struct vfsmount *mnt, struct fid *fid, int fh_len, int fileid_type,
				  int (*acceptable)(void *, struct dentry *), void *context)
{
	struct dentry *ret = exportfs_decode_fh_raw(mnt, fid, fh_len, fileid_type, acceptable, context);

	// Only -ENOMEM survives as it is. A null has PTR_ERR 0 and becomes -ESTALE, as -EACCES does.
	if (IS_ERR_OR_NULL(ret) && PTR_ERR(ret) != -ENOMEM)
		ret = (struct dentry *)ERR_PTR(-ESTALE);
	return ret;
}
