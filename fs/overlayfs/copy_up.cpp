// Copy-up: lower layers are never written, so before anything about a
// lower object changes, the object (and first each missing ancestor, top
// down) is copied into the upper layer. A copy is built out of sight (an
// unnamed temporary file, or a temporary name in the work directory) and
// moved into place with one link or rename, so no half-copied object ever
// shows under the visible name. With metadata-only copies a file gets its
// data later, at its first open for writing. The file-handle record of a
// real inode, stored as an origin and compared by lookups, is made here.
#include "overlay.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/file.h>
#include <zelvo/fileattr.h>
#include <zelvo/mm.h>
#include <zelvo/namei.h>
#include <zelvo/posix_acl.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/splice.h>
#include <zelvo/stat.h>
#include <zelvo/uidgid.h>
#include <zelvo/xattr.h>
#include <uapi/fcntl.h>
#include <uapi/fs.h>
#include <uapi/stat.h>

// Working state of one copy-up, filled in by ovl_copy_up_single and refined by ovl_do_copy_up.
// parent stays null for a disconnected file, which can then go only to the index. link is borrowed
// from vfs_get_link and stays usable until the delayed call at the end of ovl_copy_up_single.
struct ovl_copy_up_state {
	struct dentry *parent;
	struct dentry *dentry;
	struct path lower_path;
	struct vfs_kstat stat;
	// Times of the upper parent, read before the copy so that they can be put back after the link
	// or rename has changed them.
	struct vfs_kstat parent_stat;
	const char *link;
	struct dentry *dest_dir;
	// Borrowed from the overlay dentry for a normal copy; a copy that goes to the index gets an
	// allocated name instead, which ovl_do_copy_up frees.
	struct qstr dest_name;
	struct dentry *work_dir;
	bool origin;
	bool indexed;
	bool metacopy;
	// Set by ovl_copy_up_meta when the metacopy record got a digest, and turned into an inode flag
	// by ovl_copy_up_set_data_flags.
	bool metacopy_digest;
};

// Copies the extended attributes in two passes: one call for the size of the name list, one for
// the list itself. The overlay's private names are skipped, ACLs go through the ACL calls, and
// other values are copied as bytes. The first hard error ends the loop; what was copied by then
// stays on newdentry, so the caller has to discard that object.
int ovl_copy_up_xattrs(struct super_block *sb, const struct path *lower, struct dentry *newdentry)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *old = lower->dentry;
	ssize_t list_size, size, value_size = 0;
	char *buf, *name, *value = nullptr;
	int error = 0;
	size_t slen;

	if (!d_inode(old)->i_op->listxattr || !d_inode(newdentry)->i_op->listxattr)
		return 0;
	list_size = vfs_listxattr(old, nullptr, 0);
	if (list_size <= 0)
		return list_size == -EOPNOTSUPP ? 0 : (int)list_size;
	buf = (char *)kvmalloc_node((size_t)list_size, GFP_KERNEL | __GFP_ZERO, NUMA_NO_NODE);
	if (!buf)
		return -ENOMEM;
	list_size = vfs_listxattr(old, buf, (size_t)list_size);
	if (list_size <= 0) {
		error = (int)list_size;
		goto out;
	}
	for (name = buf; list_size; name += slen) {
		// The list is a run of null-terminated names. With "user.a" and "user.bc" it has 15 bytes:
		// the first step takes 7 and leaves 8, the second takes 8 and ends the loop. A last name
		// without its null byte gives a length one above what is left, and so -EIO.
		slen = strnlen(name, (size_t)list_size) + 1;
		if (WARN_ON(slen > (size_t)list_size)) {
			error = -EIO;
			break;
		}
		list_size -= (ssize_t)slen;
		if (ovl_name_is_private(sb, name))
			continue;
		// ACL entries hold user and group ids, so they are read through the lower mount and set
		// through the id mapping of the upper one. The ACL that was read may be shared with a
		// cache, hence the private clone.
		if (!strcmp(name, XATTR_NAME_POSIX_ACL_ACCESS) || !strcmp(name, XATTR_NAME_POSIX_ACL_DEFAULT)) {
			struct posix_acl *real_acl = ovl_read_acl_at(lower, name, false), *clone;

			if (!real_acl)
				continue;
			if (IS_ERR(real_acl)) {
				error = (int)PTR_ERR(real_acl);
				// The name was listed but has no ACL to read any more: go on with the next one.
				if (error == -ENODATA || error == -EOPNOTSUPP) {
					error = 0;
					continue;
				}
				break;
			}
			clone = posix_acl_clone(real_acl, GFP_KERNEL);
			posix_acl_release(real_acl);
			if (!clone) {
				error = -ENOMEM;
				break;
			}
			error = vfs_set_acl(ovl_upper_idmap(ofs), newdentry, name, clone);
			posix_acl_release(clone);
			if (error)
				break;
			continue;
		}
retry:
		// At first value_size is 0, so the call only asks for the size, and the jump back reads
		// the value into a buffer that fits. -ERANGE means that the value is larger than the
		// buffer, and the second call asks for its size. The buffer is kept between names: values
		// of 20 and then 8 bytes need one allocation.
		size = vfs_getxattr(mnt_idmap(lower->mnt), old, name, value, (size_t)value_size);
		if (size == -ERANGE)
			size = vfs_getxattr(mnt_idmap(lower->mnt), old, name, nullptr, 0);
		if (size < 0) {
			error = (int)size;
			break;
		}
		if (size > value_size) {
			char *nv = (char *)kvmalloc_node((size_t)size, GFP_KERNEL, NUMA_NO_NODE);

			if (!nv) {
				error = -ENOMEM;
				break;
			}
			kvfree(value);
			value = nv;
			value_size = size;
			goto retry;
		}
		error = vfs_setxattr(ovl_upper_idmap(ofs), newdentry, name, value, (size_t)size, 0);
		if (error) {
			// Security labels must arrive; other names may be unsupported above.
			if (error != -EOPNOTSUPP || !strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN))
				break;
			error = 0;
		}
	}
	kvfree(value);
out:
	kvfree(buf);
	return error;
}

// Append-only and immutable go into a private attribute, because set for real they would block the
// link or rename that finishes the copy. Sync and no-atime are set on the upper object itself. A
// lower file system without such flags answers -ENOTTY or -EINVAL, and there is nothing to copy.
static int ovl_copy_up_fileattr(struct inode *inode, const struct path *lower, const struct path *upper)
{
	static bool warned_xattr, warned_support;
	struct fileattr oldfa = {}, newfa = {};
	int err;

	oldfa.flags_valid = true;
	err = ovl_real_fileattr_fetch(lower, &oldfa);
	if (err) {
		if (err == -ENOTTY || err == -EINVAL)
			return 0;
		pr_warn("overlayfs: failed to retrieve lower fileattr (%pd2, err=%i)\n", lower->dentry, err);
		return err;
	}
	// Append-only and immutable are the overlay's to keep, never the upper object's.
	if (oldfa.flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) {
		unsigned int flags = oldfa.flags, xflags = oldfa.fsx_xflags;

		err = ovl_store_protattr(inode, upper->dentry, &flags, &xflags);
		// An upper layer that refuses the attribute costs these two flags and one warning, not the
		// whole copy.
		if (err == -EPERM) {
			if (!warned_xattr) {
				warned_xattr = true;
				pr_warn("overlayfs: copying fileattr: no xattr on upper\n");
			}
		} else if (err) {
			return err;
		}
	}
	if (!(oldfa.flags & (FS_SYNC_FL | FS_NOATIME_FL)))
		return 0;
	newfa.flags_valid = true;
	err = ovl_real_fileattr_fetch(upper, &newfa);
	if (err) {
		if (err == -ENOTTY || err == -EINVAL) {
			if (!warned_support) {
				warned_support = true;
				pr_warn("overlayfs: copying fileattr: no support on upper\n");
			}
			return 0;
		}
		pr_warn("overlayfs: failed to retrieve upper fileattr (%pd2, err=%i)\n", upper->dentry, err);
		return err;
	}
	// Replaces only the two copied bits and keeps what else the upper file system has set. With
	// sync below and no-atime above, the result has sync and lacks no-atime. The xflags are
	// changed alike, so both views agree.
	newfa.flags = (newfa.flags & ~(u32)(FS_SYNC_FL | FS_NOATIME_FL)) | (oldfa.flags & (FS_SYNC_FL | FS_NOATIME_FL));
	newfa.fsx_xflags = (newfa.fsx_xflags & ~(u32)(FS_XFLAG_SYNC | FS_XFLAG_NOATIME)) |
			   (oldfa.fsx_xflags & (FS_XFLAG_SYNC | FS_XFLAG_NOATIME));
	return ovl_real_fileattr_store(upper, &newfa);
}

// Moves length bytes of the object's data into new_file: one clone when the
// file systems share blocks, else splices of at most a chunk that skip holes.
static int ovl_copy_up_file_data(struct ovl_fs *ofs, struct dentry *dentry, struct file *new_file, loff_t len)
{
	struct path datapath;
	struct file *old_file;
	loff_t old_pos = 0, new_pos = 0, cloned, data_pos = -1;
	bool skip_hole;
	int error = 0;

	ovl_data_path(dentry, &datapath);
	if (WARN_ON(!datapath.dentry))
		return -EIO;
	old_file = ovl_open_real(&datapath, O_LARGEFILE | O_RDONLY);
	if (IS_ERR(old_file))
		return (int)PTR_ERR(old_file);
	// A full clone ends the work here. An error or a short count falls through to the loop, which
	// starts again at position 0.
	cloned = do_clone_file_range(old_file, 0, new_file, 0, len, 0);
	if (cloned == len) {
		fput(old_file);
		return 0;
	}
	skip_hole = old_file->f_mode & FMODE_LSEEK;
	while (len) {
		// One chunk per turn lets a fatal signal stop the copy of a large file between chunks.
		size_t this_len = len < OVL_COPY_UP_CHUNK ? (size_t)len : OVL_COPY_UP_CHUNK;
		long bytes;

		if (fatal_signal_pending(current)) {
			error = -EINTR;
			break;
		}
		// data_pos is the last known start of data, asked for again only once the copy has passed
		// it. For a file of 1 MiB with data from 512 KiB on, the first seek returns 524288, len
		// drops to 524288 and both positions jump there; the next turn copies. The part jumped
		// over stays a hole in the new file.
		if (skip_hole && data_pos < old_pos) {
			data_pos = vfs_llseek(old_file, old_pos, SEEK_DATA);
			if (data_pos > old_pos) {
				len -= data_pos - old_pos;
				old_pos = new_pos = data_pos;
				continue;
			}
			// Nothing but a hole is left. The length of the copy comes from ovl_store_size, not
			// from this loop.
			if (data_pos == -ENXIO)
				break;
			// Any other seek error only turns hole skipping off; the rest is copied with its
			// zeros.
			if (data_pos < 0)
				skip_hole = false;
		}
		bytes = (long)do_splice_direct(old_file, &old_pos, new_file, &new_pos, this_len, SPLICE_F_MOVE);
		if (bytes <= 0) {
			error = (int)bytes;
			break;
		}
		WARN_ON(old_pos != new_pos);
		len -= bytes;
	}
	// Spliced data is flushed before the caller gives the copy its name or removes its metacopy
	// mark. Otherwise a crash could leave a file that looks complete but lacks data. A volatile
	// mount gives up this guarantee.
	if (!error && !ovl_is_volatile(ofs))
		error = vfs_fsync(new_file, 0);
	fput(old_file);
	return error;
}

// Like the two functions below, this needs the inode lock of upper held by the caller, as
// notify_change demands.
int ovl_store_size(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat)
{
	struct iattr attr = {};

	attr.ia_valid = ATTR_SIZE;
	attr.ia_size = stat->size;
	return notify_change(ovl_upper_idmap(ofs), upper, &attr, nullptr);
}

int ovl_store_times(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat)
{
	struct iattr attr = {};

	// The _SET bits store the given times instead of the current one. The change time cannot be
	// chosen and becomes the present.
	attr.ia_valid = ATTR_ATIME | ATTR_MTIME | ATTR_ATIME_SET | ATTR_MTIME_SET | ATTR_CTIME;
	attr.ia_atime = stat->atime;
	attr.ia_mtime = stat->mtime;
	return notify_change(ovl_upper_idmap(ofs), upper, &attr, nullptr);
}

int ovl_store_attr(struct ovl_fs *ofs, struct dentry *upper, const struct vfs_kstat *stat)
{
	int err = 0;

	// A symlink has no mode of its own to set, so it gets only owner and times.
	if (!S_ISLNK(stat->mode)) {
		struct iattr attr = {};

		attr.ia_valid = ATTR_MODE;
		attr.ia_mode = stat->mode;
		err = notify_change(ovl_upper_idmap(ofs), upper, &attr, nullptr);
	}
	if (!err) {
		struct iattr attr = {};

		attr.ia_valid = ATTR_UID | ATTR_GID;
		attr.ia_vfsuid = stat->uid;
		attr.ia_vfsgid = stat->gid;
		err = notify_change(ovl_upper_idmap(ofs), upper, &attr, nullptr);
	}
	// Times are best effort: their error is dropped.
	if (!err)
		ovl_store_times(ofs, upper, stat);
	return err;
}

// Returns a header followed by the file system's own handle, to be freed with kfree, or an error
// pointer, never null. words goes in as the room in units of 4 bytes and comes back as the length
// used: 2 words add 8 to the header size in fb.len.
struct ovl_fh *ovl_encode_real_handle(struct ovl_fs *ofs, struct inode *realinode, bool is_upper)
{
	int words = OVL_FH_FID_MAX / 4;
	struct ovl_fh *fh;
	int type;

	fh = (struct ovl_fh *)kzalloc(sizeof(struct ovl_fh) + OVL_FH_FID_MAX, GFP_KERNEL);
	if (!fh)
		return (struct ovl_fh *)ERR_PTR(-ENOMEM);
	type = exportfs_encode_inode_fh(realinode, (struct fid *)((u8 *)fh + sizeof(struct ovl_fh)), &words, nullptr, 0);
	if (type < 0 || type == FILEID_INVALID) {
		kfree(fh);
		return (struct ovl_fh *)ERR_PTR(-EIO);
	}
	if (WARN_ON(words * 4 > OVL_FH_FID_MAX)) {
		kfree(fh);
		return (struct ovl_fh *)ERR_PTR(-EIO);
	}
	fh->fb.version = OVL_FH_VERSION;
	fh->fb.magic = OVL_FH_MAGIC;
	fh->fb.len = (u8)(sizeof(struct ovl_fb) + (size_t)words * 4);
	fh->fb.flags = OVL_FH_FLAG_BIG_ENDIAN | (is_upper ? OVL_FH_FLAG_PATH_UPPER : 0);
	fh->fb.type = (u8)type;
	// With uuids off the field stays as kzalloc left it, so the record does not depend on the uuid
	// of the file system.
	if (ofs->opts.uuid_mode != OVL_UUID_OFF)
		memcpy(fh->fb.uuid, realinode->i_super->s_uuid, sizeof(fh->fb.uuid));
	return fh;
}

int ovl_store_origin(struct ovl_fs *ofs, struct dentry *lower, struct dentry *upper)
{
	struct ovl_fh *fh = nullptr;
	int err;

	if (ovl_fh_support(lower->d_sb)) {
		fh = ovl_encode_real_handle(ofs, d_inode(lower), false);
		if (IS_ERR(fh))
			return (int)PTR_ERR(fh);
	}
	// Without a handle the empty value still says the object has an origin.
	err = ovl_set_private_attr(ofs, upper, OVL_XATTR_ORIGIN, fh ? (const void *)&fh->fb : "",
				   fh ? fh->fb.len : 0, 0);
	kfree(fh);
	// An upper layer that refuses the attribute costs the copy its origin but does not fail it.
	return err == -EPERM ? 0 : err;
}

// Puts everything but the data on temp while it is still out of sight. Private attributes are not
// copied from below, so the origin and the metacopy record are written here. On an error temp is
// left for the caller to remove.
static int ovl_copy_up_meta(struct ovl_copy_up_state *c, struct dentry *temp)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct inode *inode = d_inode(c->dentry);
	struct path upperpath = {ovl_upper_mnt(ofs), temp};
	int err;

	err = ovl_copy_up_xattrs(c->dentry->d_sb, &c->lower_path, temp);
	if (err)
		return err;
	if ((inode->i_attr_flags & (IFL_SYNC | IFL_NOATIME | IFL_APPEND | IFL_IMMUTABLE)) &&
	    (S_ISREG(c->stat.mode) || S_ISDIR(c->stat.mode))) {
		err = ovl_copy_up_fileattr(inode, &c->lower_path, &upperpath);
		if (err)
			return err;
	}
	if (c->origin) {
		err = ovl_store_origin(ofs, c->lower_path.dentry, temp);
		if (err)
			return err;
	}
	if (c->metacopy) {
		struct ovl_metacopy_rec rec = {};
		struct path datapath;

		rec.len = OVL_METACOPY_MIN_SIZE;
		ovl_data_path(c->dentry, &datapath);
		if (WARN_ON_ONCE(!datapath.dentry))
			return -EIO;
		err = ovl_get_verity_digest(ofs, &datapath, &rec);
		if (err)
			return err;
		if (rec.digest_algo)
			c->metacopy_digest = true;
		err = ovl_store_metacopy(ofs, temp, &rec);
		if (err)
			return err;
	}
	inode_lock(d_inode(temp));
	// Changing the size also changes the modification time, so it comes before ovl_store_attr,
	// which sets the times. In a metadata-only copy this step gives the empty file its full length
	// as one hole.
	if (S_ISREG(c->stat.mode))
		err = ovl_store_size(ofs, temp, &c->stat);
	if (!err)
		err = ovl_store_attr(ofs, temp, &c->stat);
	inode_unlock(d_inode(temp));
	return err;
}

// Both copy paths call this just before ovl_attach_upper, so the flags are right by the time the
// overlay inode has an upper object.
static void ovl_copy_up_set_data_flags(struct ovl_copy_up_state *c)
{
	struct ovl_inode *oi = OVL_I(d_inode(c->dentry));

	if (c->metacopy_digest)
		set_bit(OVL_I_DIGEST_SET, &oi->flags);
	else
		clear_bit(OVL_I_DIGEST_SET, &oi->flags);
	clear_bit(OVL_I_DIGEST_OK, &oi->flags);
	if (!c->metacopy)
		ovl_mark_upper_data(d_inode(c->dentry));
}

// Copies a regular file without a temporary name, so a failed step leaves nothing to clean up. The
// upper directory is locked only for the lookup and the link, and a long data copy does not block
// it.
static int ovl_copy_up_tmpfile(struct ovl_copy_up_state *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct path workpath = {ovl_upper_mnt(ofs), c->work_dir};
	struct inode *udir = d_inode(c->dest_dir);
	struct dentry *temp, *upper;
	struct file *tmpfile;
	int err;

	tmpfile = kernel_tmpfile_open(ovl_upper_idmap(ofs), &workpath, c->stat.mode, O_LARGEFILE | O_WRONLY,
				      current_cred());
	if (IS_ERR(tmpfile))
		return (int)PTR_ERR(tmpfile);
	temp = tmpfile->f_path.dentry;
	err = 0;
	// Data goes first, since a later write would drop the file capability that ovl_copy_up_meta
	// copies.
	if (!c->metacopy && c->stat.size)
		err = ovl_copy_up_file_data(ofs, c->dentry, tmpfile, c->stat.size);
	if (!err)
		err = ovl_copy_up_meta(c, temp);
	if (!err) {
		inode_lock(udir);
		upper = lookup_one(ovl_upper_idmap(ofs), (const char *)c->dest_name.name, c->dest_dir,
				   (int)c->dest_name.len);
		err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
		if (!err) {
			err = vfs_link(temp, ovl_upper_idmap(ofs), udir, upper, nullptr);
			dput(upper);
		}
		inode_unlock(udir);
	}
	if (!err) {
		ovl_copy_up_set_data_flags(c);
		// temp belongs to tmpfile, so the inode gets a reference of its own, which outlives the
		// fput below.
		ovl_attach_upper(d_inode(c->dentry), dget(temp));
	}
	// An unlinked temporary file goes with its last reference.
	fput(tmpfile);
	return err;
}

// The index entry of a directory copied up on a mount that indexes everything.
static int ovl_create_index(struct dentry *dentry, struct dentry *origin, struct dentry *upper)
{
	// The entry is an empty directory named after the origin, with the handle of the new upper
	// directory in an attribute. No lock is taken here: ovl_do_copy_up made the index directory
	// the work directory, and ovl_copy_up_workdir has it locked.
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *indexdir = ovl_index_dir_of(dentry->d_sb);
	struct ovl_create_attrs dir = {0, S_IFDIR, nullptr, nullptr};
	struct dentry *temp, *index;
	struct qstr name = {};
	struct ovl_fh *fh;
	int err;

	if (WARN_ON(!d_is_dir(dentry) || test_bit(OVL_I_INDEXED, &OVL_I(d_inode(dentry))->flags)))
		return -EIO;
	err = ovl_index_name(ofs, origin, &name);
	if (err)
		return err;
	temp = ovl_create_in_workdir(ofs, indexdir, &dir);
	if (IS_ERR(temp)) {
		err = (int)PTR_ERR(temp);
		goto free_name;
	}
	fh = ovl_encode_real_handle(ofs, d_inode(upper), true);
	if (IS_ERR(fh)) {
		err = (int)PTR_ERR(fh);
		goto cleanup;
	}
	// Stored before the rename, so the final name never shows an entry without its handle.
	err = ovl_setxattr_plain(ofs, temp, OVL_XATTR_UPPER, &fh->fb, fh->fb.len);
	kfree(fh);
	if (err)
		goto cleanup;
	index = lookup_one(ovl_upper_idmap(ofs), (const char *)name.name, indexdir, (int)name.len);
	if (IS_ERR(index)) {
		err = (int)PTR_ERR(index);
	} else {
		struct rename_request rd = {ovl_upper_idmap(ofs), d_inode(indexdir), temp, ovl_upper_idmap(ofs),
					    d_inode(indexdir), index, nullptr, 0};
		err = vfs_rename(&rd);
		dput(index);
	}
cleanup:
	if (err)
		ovl_cleanup_entry(ofs, d_inode(indexdir), temp);
	dput(temp);
free_name:
	kfree(name.name);
	return err;
}

// Handles every type by way of a temporary name. Both directories stay locked from the creation to
// the rename, data copy included, which is why regular files use ovl_copy_up_tmpfile where they
// can.
static int ovl_copy_up_workdir(struct ovl_copy_up_state *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct inode *wdir = d_inode(c->work_dir), *udir = d_inode(c->dest_dir);
	// The final mode comes with the metadata copy.
	struct ovl_create_attrs attrs = {c->stat.rdev, (umode_t)(c->stat.mode & S_IFMT), c->link, nullptr};
	struct dentry *temp, *upper;
	int err;

	// A result other than null means that one directory lies inside the other, a layout in which
	// nothing can be moved between them.
	if (lock_rename(c->work_dir, c->dest_dir)) {
		err = -EIO;
		goto unlock;
	}
	temp = ovl_create_in_workdir(ofs, c->work_dir, &attrs);
	if (IS_ERR(temp)) {
		err = (int)PTR_ERR(temp);
		goto unlock;
	}
	err = 0;
	// Data before metadata: writing data drops "security.capability".
	if (S_ISREG(c->stat.mode) && !c->metacopy && c->stat.size) {
		struct path temppath = {ovl_upper_mnt(ofs), temp};
		struct file *f = ovl_open_real(&temppath, O_LARGEFILE | O_WRONLY);

		if (IS_ERR(f)) {
			err = (int)PTR_ERR(f);
		} else {
			err = ovl_copy_up_file_data(ofs, c->dentry, f, c->stat.size);
			fput(f);
		}
	}
	if (!err)
		err = ovl_copy_up_meta(c, temp);
	// The index entry is made while the directory is still hidden, so no indexed directory becomes
	// visible without one.
	if (!err && S_ISDIR(c->stat.mode) && c->indexed)
		err = ovl_create_index(c->dentry, c->lower_path.dentry, temp);
	if (!err) {
		upper = lookup_one(ovl_upper_idmap(ofs), (const char *)c->dest_name.name, c->dest_dir,
				   (int)c->dest_name.len);
		if (IS_ERR(upper)) {
			err = (int)PTR_ERR(upper);
		} else {
			struct rename_request rd = {ovl_upper_idmap(ofs), wdir, temp, ovl_upper_idmap(ofs), udir,
						    upper, nullptr, 0};
			err = vfs_rename(&rd);
			dput(upper);
		}
	}
	if (err) {
		ovl_cleanup_entry(ofs, wdir, temp);
		dput(temp);
		goto unlock;
	}
	ovl_copy_up_set_data_flags(c);
	// The rename took this dentry along to the final name, so the reference from its creation
	// passes to the inode without another dget.
	ovl_attach_upper(d_inode(c->dentry), temp);
	// With this flag a later rmdir, or a rename over the directory, first runs
	// ovl_check_dir_empty, as the upper part may come to hold whiteouts.
	if (S_ISDIR(c->stat.mode))
		set_bit(OVL_I_MERGED_DIR, &OVL_I(d_inode(c->dentry))->flags);
unlock:
	unlock_rename(c->work_dir, c->dest_dir);
	return err;
}

// Decides where the copy goes. An indexed file is copied into the index directory and gets its
// visible name afterwards from ovl_link_up. An indexed directory is built in the index directory
// but moved to its parent. Anything else goes from the work directory or a temporary file straight
// to the parent.
static int ovl_do_copy_up(struct ovl_copy_up_state *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct inode *inode = d_inode(c->dentry);
	bool to_index = false;
	int err;

	if (ovl_copy_up_needs_index(c->dentry)) {
		c->indexed = true;
		if (S_ISDIR(c->stat.mode))
			c->work_dir = ofs->index_dir;
		else
			to_index = true;
	}
	// A lower file with 3 links and no index gets no origin, because its copy stands for just one
	// of the names. With the index the same file has one, as all names then share the copy.
	if (S_ISDIR(c->stat.mode) || c->stat.nlink == 1 || to_index)
		c->origin = true;
	if (to_index) {
		c->dest_dir = ofs->index_dir;
		err = ovl_index_name(ofs, c->lower_path.dentry, &c->dest_name);
		if (err)
			return err;
	} else {
		if (WARN_ON(!c->parent))
			return -EIO;
		// Marked before the object arrives: a crash in between leaves a needless mark, while the
		// other order could leave an unmarked parent.
		err = ovl_mark_impure(c->parent, ovl_upper_of(c->parent));
		if (err)
			return err;
	}
	if (S_ISREG(c->stat.mode) && ofs->has_tmpfile)
		err = ovl_copy_up_tmpfile(c);
	else
		err = ovl_copy_up_workdir(c);
	if (err)
		goto out;
	if (c->indexed)
		set_bit(OVL_I_INDEXED, &OVL_I(inode)->flags);
	if (to_index) {
		err = ovl_store_upper_nlink_delta(c->dentry);
	} else {
		struct dentry *udir = ovl_upper_of(c->parent);

		inode_lock(d_inode(udir));
		// For users nothing in the parent has changed, so the times from before the link or rename
		// return.
		ovl_store_times(ofs, udir, &c->parent_stat);
		inode_unlock(d_inode(udir));
		ovl_mark_upper_alias(c->dentry);
		ovl_reval_merge(c->dentry, ovl_upper_of(c->dentry));
	}
out:
	if (to_index) {
		// Only the index name was allocated; the other branch borrows the dentry's name, which
		// must not be freed.
		kfree(c->dest_name.name);
		c->dest_name = {};
	}
	return err;
}

// Gives this name of an object copied up through another hard link its upper link.
static int ovl_link_up(struct ovl_copy_up_state *c)
{
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct dentry *udir = ovl_upper_of(c->parent);
	struct inode *udirinode = d_inode(udir);
	struct dentry *upper;
	int err;

	err = ovl_mark_impure(c->parent, udir);
	if (err)
		return err;
	// The stored difference refers to the lower link count while the link below changes the upper
	// one. After the link it is stored against the upper count again.
	err = ovl_store_lower_nlink_delta(c->dentry);
	if (err)
		return err;
	inode_lock(udirinode);
	upper = lookup_one(ovl_upper_idmap(ofs), (const char *)c->dentry->d_name.name, udir,
			   (int)c->dentry->d_name.len);
	err = IS_ERR(upper) ? (int)PTR_ERR(upper) : 0;
	if (!err) {
		// The source is the upper object already attached to the shared inode, so both names lead
		// to one upper inode.
		err = vfs_link(ovl_upper_of(c->dentry), ovl_upper_idmap(ofs), udirinode, upper, nullptr);
		if (!err) {
			ovl_store_times(ofs, udir, &c->parent_stat);
			ovl_mark_upper_alias(c->dentry);
			ovl_reval_merge(c->dentry, upper);
		}
		dput(upper);
	}
	inode_unlock(udirinode);
	if (err)
		return err;
	return ovl_store_upper_nlink_delta(c->dentry);
}

// Fills in the data of a file copied up as metadata only.
static int ovl_copy_up_meta_data(struct ovl_copy_up_state *c)
{
	// Works on a file that is already visible, so order matters: data, capability, removal of the
	// metacopy attribute, then the inode flags. If a step before the removal fails, the file still
	// counts as metadata only and the next open for writing tries again.
	struct ovl_fs *ofs = OVL_FS(c->dentry->d_sb);
	struct path upperpath;
	ssize_t cap_size = 0;
	char *capability = nullptr;
	struct file *f;
	int err;

	ovl_upper_path(c->dentry, &upperpath);
	if (WARN_ON(!upperpath.dentry))
		return -EIO;
	if (c->stat.size) {
		cap_size = vfs_getxattr(ovl_upper_idmap(ofs), upperpath.dentry, XATTR_NAME_CAPS, nullptr, 0);
		// No capability is the normal case: the pointer stays null and nothing is restored later.
		if (cap_size == -ENODATA || cap_size == -EOPNOTSUPP) {
			cap_size = 0;
		} else if (cap_size < 0) {
			return (int)cap_size;
		} else if (cap_size > 0) {
			capability = (char *)kzalloc((size_t)cap_size, GFP_KERNEL);
			if (!capability)
				return -ENOMEM;
			cap_size = vfs_getxattr(ovl_upper_idmap(ofs), upperpath.dentry, XATTR_NAME_CAPS, capability,
						(size_t)cap_size);
			if (cap_size < 0) {
				kfree(capability);
				return (int)cap_size;
			}
		}
	}
	f = ovl_open_real(&upperpath, O_LARGEFILE | O_WRONLY);
	if (IS_ERR(f)) {
		err = (int)PTR_ERR(f);
	} else {
		err = ovl_copy_up_file_data(ofs, c->dentry, f, c->stat.size);
		fput(f);
	}
	if (err)
		goto out;
	// The data write dropped the capability: put it back.
	if (capability) {
		err = vfs_setxattr(ovl_upper_idmap(ofs), upperpath.dentry, XATTR_NAME_CAPS, capability,
				   (size_t)cap_size, 0);
		if (err)
			goto out;
	}
	err = ovl_removexattr_plain(ofs, upperpath.dentry, OVL_XATTR_METACOPY);
	if (err)
		goto out;
	clear_bit(OVL_I_DIGEST_SET, &OVL_I(d_inode(c->dentry))->flags);
	clear_bit(OVL_I_DIGEST_OK, &OVL_I(d_inode(c->dentry))->flags);
	ovl_mark_upper_data(d_inode(c->dentry));
out:
	kfree(capability);
	return err;
}

// Copies one object whose parent, if given, is already in the upper layer. After ovl_copy_up_begin
// each of the three steps checks what is still missing, so an object that lacks only its name or
// only its data gets just that part.
static int ovl_copy_up_single(struct dentry *parent, struct dentry *dentry, int flags)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct ovl_copy_up_state c = {};
	DEFINE_DELAYED_CALL(done);
	int err;

	if (WARN_ON(!ovl_work_dir_of(dentry->d_sb)))
		return -EROFS;
	c.parent = parent;
	c.dentry = dentry;
	c.work_dir = ofs->work_dir;
	ovl_lower_path(dentry, &c.lower_path);
	err = vfs_getattr(&c.lower_path, &c.stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
	if (err)
		return err;
	// An owner without an id in this user namespace is refused before anything is created.
	if (!kuid_has_mapping(current_user_ns(), c.stat.uid) || !kgid_has_mapping(current_user_ns(), c.stat.gid))
		return -EOVERFLOW;
	c.metacopy = ofs->opts.metacopy && S_ISREG(c.stat.mode) && !ovl_open_flags_need_data(flags);
	if (c.metacopy && ofs->opts.verity_mode == OVL_VERITY_REQUIRE) {
		struct path datapath;

		// Verity needs the data's digest, so the data itself is copied.
		ovl_data_path(dentry, &datapath);
		if (datapath.dentry)
			ovl_load_verity(&datapath);
		c.metacopy = false;
	}
	if (parent) {
		struct path parentpath;

		ovl_upper_path(parent, &parentpath);
		c.dest_dir = parentpath.dentry;
		c.dest_name = dentry->d_name;
		err = vfs_getattr(&parentpath, &c.parent_stat, STATX_ATIME | STATX_MTIME, AT_STATX_SYNC_AS_STAT);
		if (err)
			return err;
	}
	// The open discards the content, so the copy is made with size 0. Other types ignore this
	// field.
	if (flags & O_TRUNC)
		c.stat.size = 0;
	if (S_ISLNK(c.stat.mode)) {
		c.link = vfs_get_link(c.lower_path.dentry, &done);
		if (IS_ERR(c.link))
			return (int)PTR_ERR(c.link);
	}
	err = ovl_copy_up_begin(dentry, flags);
	// A positive result means that another task has finished the copy, which counts as success. In
	// that case and on an error there is nothing to finish.
	if (err > 0) {
		err = 0;
	} else if (!err) {
		if (!ovl_upper_of(dentry))
			err = ovl_do_copy_up(&c);
		if (!err && parent && !ovl_has_upper_alias(dentry))
			err = ovl_link_up(&c);
		if (!err && ovl_open_needs_data_locked(dentry, flags))
			err = ovl_copy_up_meta_data(&c);
		ovl_copy_up_finish(dentry);
	}
	do_delayed_call(&done);
	return err;
}

// Each turn copies the topmost missing object and then looks again. For /a/b/f with only the root
// above, the turns copy a, b and f. A file that has only metadata goes round once more when flags
// need its data.
static int ovl_copy_up_path(struct dentry *dentry, int flags)
{
	bool disconnected = dentry->d_flags & DCACHE_DISCONNECTED;
	const struct cred *old;
	int err;

	if (WARN_ON(disconnected && d_is_dir(dentry)))
		return -EIO;
	err = ovl_lowerdata_ready(dentry);
	if (err)
		return err;
	old = ovl_as_mounter(dentry->d_sb);
	while (!err && !ovl_is_copied_up(dentry, flags)) {
		struct dentry *next = dget(dentry), *parent = nullptr;

		// The highest ancestor still missing goes first.
		while (!disconnected) {
			parent = dget_parent(next);
			if (ovl_upper_of(parent))
				break;
			dput(next);
			// next takes over the reference from dget_parent.
			next = parent;
		}
		err = ovl_copy_up_single(parent, next, flags);
		dput(parent);
		dput(next);
	}
	revert_creds(old);
	return err;
}

int ovl_copy_up_entry(struct dentry *dentry) { return ovl_copy_up_path(dentry, 0); }

// O_WRONLY stands for an open that writes, so the data comes along; flags of 0 accept a
// metadata-only copy.
int ovl_copy_up_full(struct dentry *dentry) { return ovl_copy_up_path(dentry, O_WRONLY); }

int ovl_copy_up_for_open(struct dentry *dentry, int flags)
{
	umode_t mode = d_inode(dentry)->i_mode;
	int err;

	// Writing to a device, pipe or socket does not change the lower object, so these need no copy.
	// Write access to the upper mount is taken only when a copy is due.
	if (ovl_is_copied_up(dentry, flags) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) ||
	    S_ISSOCK(mode) || !ovl_open_flags_need_data(flags))
		return 0;
	err = ovl_upper_want_write(dentry->d_sb);
	if (err)
		return err;
	err = ovl_copy_up_path(dentry, flags);
	ovl_upper_drop_write(dentry->d_sb);
	return err;
}
