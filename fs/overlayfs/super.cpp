// The "overlay" file-system type: a mount's layers and file-system slots,
// its work and index directories, the feature probes of the upper file
// system, the root, statfs, sync and tear-down, and start-up.
#include "overlay.h"
#include "../mount.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/errseq.h>
#include <zelvo/file.h>
#include <zelvo/init.h>
#include <zelvo/namei.h>
#include <zelvo/posix_acl.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rwsem.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/statfs.h>
#include <zelvo/string.h>
#include <zelvo/uuid.h>
#include <zelvo/xattr.h>

// Turns a set of mount options into a superblock and takes it apart again. ovl_sb_fill runs its
// steps in a fixed order: upper layer, work directory with the feature probes, lower layers, index
// directory, overlap check, export and attribute tables, root. What a step takes is recorded in
// the ovl_fs, so ovl_fs_destroy can release a half-built mount as well as a finished one. Many
// missing features just switch options off with a warning, and later steps read the options as
// they then stand. Failing to make the work or index directory can leave a read-only mount.
static struct kmem_cache *ovl_inode_cachep;
struct kmem_cache *ovl_aio_request_cachep;

// Objects come back from the cache with old contents, as the constructor runs once per object and
// not per allocation, so the overlay's own fields are reset by hand.
static struct inode *ovl_inode_alloc(struct super_block *sb)
{
	(void)sb;
	auto *oi = (struct ovl_inode *)kmem_cache_alloc(ovl_inode_cachep, GFP_KERNEL);

	if (!oi)
		return nullptr;
	oi->dir_cache = nullptr;
	oi->redirect = nullptr;
	oi->version = 0;
	oi->flags = 0;
	oi->upper = nullptr;
	oi->entry = nullptr;
	__mutex_init(&oi->lock, "&oi->lock", nullptr);
	return &oi->vfs_inode;
}

// First half of tearing down an inode: drops the references on the real objects. Memory that
// lockless path walks may still read, the entry and the redirect, is left to ovl_inode_free, which
// runs after an RCU grace period.
static void ovl_inode_destroy(struct inode *inode)
{
	struct ovl_inode *oi = OVL_I(inode);

	dput(oi->upper);
	if (oi->entry)
		ovl_paths_put(oi->entry->lowerstack, oi->entry->lower_count);
	if (S_ISDIR(inode->i_mode))
		ovl_dir_listing_drop(inode);
	else
		kfree(oi->data_redirect);
}

static void ovl_inode_free(struct inode *inode)
{
	struct ovl_inode *oi = OVL_I(inode);

	kfree(oi->redirect);
	kfree(oi->entry);
	kmem_cache_free(ovl_inode_cachep, oi);
}

static void ovl_inode_ctor(void *p) { inode_init_once(&((struct ovl_inode *)p)->vfs_inode); }

// ovl_sb_fill clears s_fs_info after a failed mount, so a release that comes later finds nothing
// to do.
static void ovl_sb_release(struct super_block *sb)
{
	struct ovl_fs *ofs = OVL_FS(sb);

	if (ofs)
		ovl_fs_destroy(ofs);
	sb->s_fs_info = nullptr;
}

// Folds 16 uuid bytes into two words, reading four bytes at a time with the lowest first whatever
// the machine's byte order: bytes 0-3 are xored with 8-11, and 4-7 with 12-15. Bytes 1, 2, 0, 0
// read as 0x0201.
static void ovl_fold_uuid(const u8 *u, struct kstatfs *buf)
{
	auto le = [](const u8 *p) { return (u32)p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; };

	buf->f_fsid.val[0] = (int)(le(u) ^ le(u + 8));
	buf->f_fsid.val[1] = (int)(le(u + 4) ^ le(u + 12));
}

static int ovl_sb_statfs(struct dentry *dentry, struct kstatfs *buf)
{
	struct super_block *sb = dentry->d_sb;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *root = sb->s_root;
	struct ovl_inode *oi = OVL_I(d_inode(root));
	struct path realpath;
	int err;

	// The space figures come from one real file system: the upper one, or else the topmost lower
	// one. The name length is the longest among the layers, as gathered by ovl_statfs_layer.
	if (oi->upper) {
		realpath = {ovl_upper_mnt(ofs), oi->upper};
	} else {
		realpath = {oi->entry->lowerstack[0].layer->mnt, oi->entry->lowerstack[0].dentry};
	}
	err = vfs_statfs(&realpath, buf);
	if (!err) {
		buf->f_namelen = ofs->name_max;
		buf->f_type = (long)OVL_SUPER_MAGIC;
		if (ovl_has_fsid(ofs))
			ovl_fold_uuid(sb->s_uuid, buf);
	}
	return err;
}

static int ovl_sb_sync(struct super_block *sb, int wait)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct super_block *upper_sb;
	int ret;

	ret = ovl_sync_needed(ofs);
	if (ret < 0) {
		// Recorded in s_wb_err as well, which syncfs checks for its open file.
		errseq_set(&sb->s_wb_err, -EIO);
		return -EIO;
	}
	// The pass without waiting is skipped; the waiting one does the whole work on the upper file
	// system.
	if (!ret || !wait)
		return 0;
	upper_sb = ovl_upper_mnt(ofs)->mnt_sb;
	down_read(&upper_sb->s_umount);
	ret = sync_filesystem(upper_sb);
	up_read(&upper_sb->s_umount);
	return ret;
}

const struct super_operations ovl_super_operations = {
	.alloc_inode = ovl_inode_alloc,
	.destroy_inode = ovl_inode_destroy,
	.free_inode = ovl_inode_free,
	.dirty_inode = nullptr,
	.write_inode = nullptr,
	.drop_inode = generic_delete_inode,
	.evict_inode = nullptr,
	.put_super = ovl_sb_release,
	.sync_fs = ovl_sb_sync,
	.freeze_super = nullptr,
	.freeze_fs = nullptr,
	.thaw_super = nullptr,
	.unfreeze_fs = nullptr,
	.statfs = ovl_sb_statfs,
	.remount_fs = nullptr,
	.umount_begin = nullptr,
	.show_options = ovl_sb_show_options,
	.show_devname = nullptr,
	.show_path = nullptr,
	.show_stats = nullptr,
	.nr_cached_objects = nullptr,
	.free_cached_objects = nullptr,
	.shutdown = nullptr,
};

// The own-prefix handler: users never see or change the private attributes.
static int ovl_private_xattr_get(const struct xattr_handler *, struct dentry *, struct inode *, const char *,
				 void *, size_t)
{
	return -EOPNOTSUPP;
}

static int ovl_private_xattr_set(const struct xattr_handler *, struct mnt_idmap *, struct dentry *,
				 struct inode *, const char *, const void *, size_t, int)
{
	return -EOPNOTSUPP;
}

static int ovl_other_xattr_get(const struct xattr_handler *, struct dentry *dentry, struct inode *inode,
			       const char *name, void *buffer, size_t size)
{
	return ovl_real_xattr_get(dentry, inode, name, buffer, size);
}

static int ovl_other_xattr_set(const struct xattr_handler *, struct mnt_idmap *, struct dentry *dentry,
			       struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
	return ovl_real_xattr_set(dentry, inode, name, value, size, flags);
}

static const struct xattr_handler ovl_own_trusted_xattr_handler = {
	.name = nullptr,
	.prefix = OVL_XATTR_TRUSTED_PREFIX,
	.flags = 0,
	.list = nullptr,
	.get = ovl_private_xattr_get,
	.set = ovl_private_xattr_set,
};
static const struct xattr_handler ovl_own_user_xattr_handler = {
	.name = nullptr,
	.prefix = OVL_XATTR_USER_PREFIX,
	.flags = 0,
	.list = nullptr,
	.get = ovl_private_xattr_get,
	.set = ovl_private_xattr_set,
};
static const struct xattr_handler ovl_other_xattr_handler = {
	.name = nullptr,
	.prefix = "",
	.flags = 0,
	.list = nullptr,
	.get = ovl_other_xattr_get,
	.set = ovl_other_xattr_set,
};
// The first handler whose prefix matches is taken, so the private prefix must stand before the
// empty one, which matches every name. With userxattr the user prefix is the refused one, and
// trusted names go to the catch-all handler.
static const struct xattr_handler *const ovl_trusted_xattr_handlers[] = {
	&ovl_own_trusted_xattr_handler, &ovl_other_xattr_handler, nullptr};
static const struct xattr_handler *const ovl_user_xattr_handlers[] = {
	&ovl_own_user_xattr_handler, &ovl_other_xattr_handler, nullptr};

// A directory in use by another mount is fatal only with the index on; otherwise 0 is returned and
// the mount goes on after a warning.
static int ovl_report_busy(struct ovl_fs *ofs, const char *name)
{
	if (ofs->opts.index) {
		pr_err("overlayfs: %s is in-use as upperdir/workdir of another mount, mount with '-o index=off' to override exclusive upperdir protection.\n",
		       name);
		return -EBUSY;
	}
	pr_warn("overlayfs: %s is in-use as upperdir/workdir of another mount, accessing files from both mounts will result in undefined behavior.\n",
		name);
	return 0;
}

// Claims dir for this mount; -ELOOP means that it conflicts with a directory claimed before.
// ovl_check_overlap later looks for these traps above each lower root. *ptrap is written on
// success alone, and the reference then belongs to the caller.
static int ovl_setup_trap(struct super_block *sb, struct dentry *dir, struct inode **ptrap, const char *name)
{
	struct inode *trap = ovl_make_trap_inode(sb, dir);
	int err = PTR_ERR_OR_ZERO(trap);

	if (err) {
		if (err == -ELOOP)
			pr_err("overlayfs: conflicting %s path\n", name);
	} else {
		*ptrap = trap;
	}
	return err;
}

static int ovl_statfs_layer(struct ovl_fs *ofs, const struct path *path, const char *name)
{
	struct kstatfs statfs = {};
	int err = vfs_statfs(path, &statfs);

	if (err)
		pr_err("overlayfs: statfs failed on '%s'\n", name);
	else if (statfs.f_namelen > ofs->name_max)
		ofs->name_max = statfs.f_namelen;
	return err;
}

// 2. The upper layer.
static int ovl_get_upper(struct super_block *sb, struct ovl_fs *ofs, struct ovl_layer *upper_layer,
			 const struct path *upperpath)
{
	struct vfsmount *upper_mnt;
	int err;

	if (__mnt_is_readonly(upperpath->mnt)) {
		pr_err("overlayfs: upper fs is r/o, try multi-lower layers mount\n");
		return -EINVAL;
	}
	err = ovl_statfs_layer(ofs, upperpath, ofs->opts.upperdir);
	if (err)
		return err;
	err = ovl_setup_trap(sb, upperpath->dentry, &upper_layer->trap, "upperdir");
	if (err)
		return err;
	// A private clone keeps later mounts and unmounts in the user's tree from reaching the layer.
	upper_mnt = clone_private_mount(upperpath);
	err = PTR_ERR_OR_ZERO(upper_mnt);
	if (err) {
		pr_err("overlayfs: failed to clone upperpath\n");
		return err;
	}
	// Access times are the upper file system's business through the overlay's own inodes.
	upper_mnt->mnt_flags &= ~(MNT_NOATIME | MNT_NODIRATIME | MNT_RELATIME);
	upper_layer->mnt = upper_mnt;
	upper_layer->real_fs = &ofs->real_fs[0];
	upper_layer->pos = 0;
	upper_layer->fs_slot = 0;
	if (upper_mnt->mnt_sb->s_flags & SB_NOSEC)
		sb->s_flags |= SB_NOSEC;

	// The mark lets other mounts notice the sharing; the flag makes ovl_fs_destroy release a mark
	// only if this mount took it.
	if (ovl_busy_take(upperpath->dentry)) {
		ofs->upper_busy_held = true;
	} else {
		err = ovl_report_busy(ofs, "upperdir");
		if (err)
			return err;
	}
	return 0;
}

// 4.6: whether the upper file system turns a renamed-away name into a whiteout.
static int ovl_rename_whiteout_probe(struct ovl_fs *ofs)
{
	// Makes a file without permissions, renames it with RENAME_WHITEOUT and looks at what is left
	// under the old name. The answer is 1 or 0, or a negative error; the caller takes -EINVAL to
	// mean that the flag is not known.
	struct dentry *workdir = ofs->work_dir;
	struct inode *dir = d_inode(workdir);
	struct dentry *temp, *dest, *whiteout;
	struct rename_request rd = {};
	struct qstr name;
	int err;

	struct ovl_create_attrs file = {0, S_IFREG | 0, nullptr, nullptr};

	inode_lock(dir);
	temp = ovl_create_in_workdir(ofs, workdir, &file);
	err = PTR_ERR_OR_ZERO(temp);
	if (err)
		goto out_unlock;
	dest = ovl_new_temp_entry(ofs, workdir);
	err = PTR_ERR_OR_ZERO(dest);
	if (err)
		goto cleanup_temp;
	// The first name is asked for again once it has moved.
	name = temp->d_name;
	name.name = (const unsigned char *)kmemdup_nul((const char *)name.name, name.len, GFP_KERNEL);
	err = -ENOMEM;
	if (!name.name)
		goto cleanup_dest;
	rd.src_idmap = ovl_upper_idmap(ofs);
	rd.src_dir = dir;
	rd.src_dentry = temp;
	rd.dst_idmap = ovl_upper_idmap(ofs);
	rd.dst_dir = dir;
	rd.dst_dentry = dest;
	rd.flags = RENAME_WHITEOUT;
	err = vfs_rename(&rd);
	if (err)
		goto free_name;
	whiteout = lookup_one(ovl_upper_idmap(ofs), (const char *)name.name, workdir, (int)name.len);
	err = PTR_ERR_OR_ZERO(whiteout);
	if (err)
		goto free_name;
	// A true result becomes the return value 1, and the whiteout itself is removed so that the
	// probe leaves nothing behind.
	err = ovl_is_real_whiteout(whiteout);
	if (err)
		ovl_cleanup_entry(ofs, dir, whiteout);
	dput(whiteout);
free_name:
	kfree(name.name);
cleanup_dest:
	dput(dest);
cleanup_temp:
	// The file itself, under the second name once the rename moved it.
	if (d_inode(temp))
		ovl_cleanup_entry(ofs, dir, temp);
	dput(temp);
out_unlock:
	inode_unlock(dir);
	return err;
}

// 10. A work subdirectory: the existing one (persistent) or a fresh empty one.
static struct dentry *ovl_make_work_subdir(struct ovl_fs *ofs, const char *name, bool persist)
{
	// There are three outcomes: the directory, an error pointer that fails the mount, or null
	// after a warning, which makes the mount read-only. The parent stays locked except where
	// ovl_work_entry_cleanup lets go of it.
	struct inode *dir = d_inode(ofs->work_base);
	struct dentry *work;
	bool retried = false;
	int err;

	inode_lock(dir);
retry:
	work = lookup_one(ovl_upper_idmap(ofs), name, ofs->work_base, (int)strlen(name));
	if (IS_ERR(work)) {
		err = (int)PTR_ERR(work);
		goto out_err;
	}
	if (d_inode(work)) {
		err = -EEXIST;
		// One cleanup is attempted; if the name is still there after it, -EEXIST ends the loop.
		if (retried)
			goto out_dput;
		if (persist)
			goto out_unlock;
		retried = true;
		err = ovl_work_entry_cleanup(ofs, dir, ovl_upper_mnt(ofs), work, 0);
		dput(work);
		// This is how ovl_work_entry_cleanup reports a leftover "incompat" feature such as
		// volatile, so the mount fails instead of falling back to read-only. After other errors
		// the second lookup decides.
		if (err == -EINVAL) {
			work = (struct dentry *)ERR_PTR(err);
			goto out_unlock;
		}
		goto retry;
	}
	err = ovl_mkdir_upper(ofs, dir, &work, S_IFDIR | 0);
	if (err)
		goto out_dput;
	err = -EINVAL;
	// A file system may report success and still leave the dentry without an inode, and the steps
	// below need one.
	if (d_really_is_negative(work))
		goto out_dput;
	// A fresh work directory inherits no ACLs and is nobody's to look into.
	err = vfs_remove_acl(ovl_upper_idmap(ofs), work, XATTR_NAME_POSIX_ACL_DEFAULT);
	// Having no ACL, or a file system without ACLs, is as good as having removed one.
	if (err && err != -ENODATA && err != -EOPNOTSUPP)
		goto out_dput;
	err = vfs_remove_acl(ovl_upper_idmap(ofs), work, XATTR_NAME_POSIX_ACL_ACCESS);
	if (err && err != -ENODATA && err != -EOPNOTSUPP)
		goto out_dput;
	{
		struct iattr attr = {};
		attr.ia_valid = ATTR_MODE;
		attr.ia_mode = S_IFDIR | 0;
		// notify_change needs the lock of the inode it changes; holding dir covers only the names
		// in it.
		inode_lock(d_inode(work));
		err = notify_change(ovl_upper_idmap(ofs), work, &attr, nullptr);
		inode_unlock(d_inode(work));
		if (err)
			goto out_dput;
	}
out_unlock:
	inode_unlock(dir);
	return work;

out_dput:
	dput(work);
out_err:
	pr_warn("overlayfs: failed to create directory %s/%s (errno: %i); mounting read-only\n", ofs->opts.workdir,
		name, -err);
	work = nullptr;
	goto out_unlock;
}

// 4.9: the chain that marks a work directory as used by a volatile mount.
static int ovl_create_volatile_dirty(struct ovl_fs *ofs)
{
	// Each name is made inside the one before, giving work/incompat/volatile/dirty under the work
	// base. A later mount that empties "work" finds a name in "incompat" and refuses, as the upper
	// layer may lack data that was never synced.
	static const struct {
		const char *name;
		umode_t mode;
	} chain[] = {{"work", S_IFDIR}, {"incompat", S_IFDIR}, {"volatile", S_IFDIR}, {"dirty", S_IFREG}};
	struct dentry *d = dget(ofs->work_base);
	int err = 0;

	for (const auto &c : chain) {
		struct inode *dir = d_inode(d);
		struct dentry *child;

		inode_lock(dir);
		child = lookup_one(ovl_upper_idmap(ofs), c.name, d, (int)strlen(c.name));
		if (!IS_ERR(child) && !d_inode(child)) {
			struct ovl_create_attrs attrs = {0, c.mode, nullptr, nullptr};

			child = ovl_make_real_object(ofs, dir, child, &attrs);
		}
		inode_unlock(dir);
		dput(d);
		if (IS_ERR(child)) {
			err = (int)PTR_ERR(child);
			return err;
		}
		d = child;
	}
	dput(d);
	return 0;
}

// 4. The work directory and the probes of the upper file system.
static int ovl_make_workdir(struct super_block *sb, struct ovl_fs *ofs, const struct path *workpath)
{
	struct vfsmount *mnt = ovl_upper_mnt(ofs);
	struct dentry *workdir;
	struct file *tmpfile;
	bool rename_whiteout, d_type;
	int fh_type;
	int err;

	// Write access is held over all the probes, as they create, rename and remove files.
	err = mnt_want_write(mnt);
	if (err)
		return err;
	workdir = ovl_make_work_subdir(ofs, "work", false);
	err = PTR_ERR_OR_ZERO(workdir);
	// Null without an error means the directory could not be made: 0 is returned, work_dir stays
	// null and ovl_sb_fill makes the mount read-only.
	if (err || !workdir)
		goto out;
	ofs->work_dir = workdir;
	err = ovl_setup_trap(sb, ofs->work_dir, &ofs->work_dir_trap, "workdir");
	if (err)
		goto out;

	// Read after "work" was made in this directory, so there is a real name whose type can be
	// tested.
	err = ovl_dtype_supported(ofs, workpath);
	if (err < 0)
		goto out;
	d_type = err;
	if (!d_type)
		pr_warn("overlayfs: upper fs needs to support d_type.\n");

	{
		struct path tmppath = {mnt, ofs->work_dir};
		tmpfile = kernel_tmpfile_open(ovl_upper_idmap(ofs), &tmppath, S_IFREG | 0, O_WRONLY, current_cred());
	}
	ofs->has_tmpfile = !IS_ERR(tmpfile);
	if (ofs->has_tmpfile)
		fput(tmpfile);
	else
		pr_warn("overlayfs: upper fs does not support tmpfile.\n");

	err = ovl_rename_whiteout_probe(ofs);
	// -EINVAL is the usual answer of a file system that doesn't know the rename flag, and counts
	// as no support. Other errors fail the mount.
	if (err < 0 && err != -EINVAL)
		goto out;
	rename_whiteout = err > 0;
	if (!rename_whiteout)
		pr_warn("overlayfs: upper fs does not support RENAME_WHITEOUT.\n");

	// A throwaway attribute shows whether the upper file system stores attributes. Without them
	// redirects, metacopy, the index and a kept uuid have nowhere to be recorded, so each is
	// turned off and the mount goes on.
	err = ovl_setxattr_plain(ofs, ofs->work_dir, OVL_XATTR_OPAQUE, "0", 1);
	if (err) {
		pr_warn("overlayfs: failed to set xattr on upper\n");
		ofs->no_xattr = true;
		if (ovl_redirect_follow(ofs)) {
			ofs->opts.redirect_mode = OVL_REDIRECT_NOFOLLOW;
			pr_warn("overlayfs: ...falling back to redirect_dir=nofollow.\n");
		}
		if (ofs->opts.metacopy) {
			ofs->opts.metacopy = false;
			pr_warn("overlayfs: ...falling back to metacopy=off.\n");
		}
		if (ofs->opts.index) {
			ofs->opts.index = false;
			pr_warn("overlayfs: ...falling back to index=off.\n");
		}
		if (ovl_has_fsid(ofs)) {
			ofs->opts.uuid_mode = OVL_UUID_NULL;
			pr_warn("overlayfs: ...falling back to uuid=null.\n");
		}
		if (err == -EPERM && !ofs->opts.userxattr)
			pr_info("overlayfs: try mounting with 'userxattr' option\n");
		err = 0;
	} else {
		ovl_removexattr_plain(ofs, ofs->work_dir, OVL_XATTR_OPAQUE);
	}

	// A remote upper file system must offer everything: its names may change behind the overlay.
	if (ovl_needs_reval(ofs->work_dir) && (!d_type || !rename_whiteout || ofs->no_xattr)) {
		pr_err("overlayfs: upper fs missing required features.\n");
		err = -EINVAL;
		goto out;
	}

	if (ofs->opts.volatile_mount) {
		err = ovl_create_volatile_dirty(ofs);
		if (err < 0) {
			pr_err("overlayfs: Failed to create volatile/dirty file.\n");
			goto out;
		}
	}

	fh_type = ovl_fh_support(ofs->work_dir->d_sb);
	// The index names objects by their file handles, so it can't work without them.
	if (!fh_type && ofs->opts.index) {
		ofs->opts.index = false;
		pr_warn("overlayfs: upper fs does not support file handles, falling back to index=off.\n");
	}
	ofs->no_fh |= !fh_type;
	if (fh_type != 1)
		ofs->ino_bits = -1;

	// Comes after the checks above, as they may have turned the index off.
	if (ofs->opts.nfs_export && !ofs->opts.index) {
		pr_warn("overlayfs: NFS export requires \"index=on\", falling back to nfs_export=off.\n");
		ofs->opts.nfs_export = false;
	}
out:
	mnt_drop_write(mnt);
	return err;
}

static int ovl_get_workdir(struct super_block *sb, struct ovl_fs *ofs, const struct path *upperpath,
			   const struct path *workpath)
{
	int err;

	// Finished files are renamed from the work directory into the upper one, and a rename can't
	// cross mounts.
	if (upperpath->mnt != workpath->mnt) {
		pr_err("overlayfs: workdir and upperdir must reside under the same mount\n");
		return -EINVAL;
	}
	// The rename lock finds one directory above the other.
	if (workpath->dentry == upperpath->dentry) {
		pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
		return -EINVAL;
	}
	struct dentry *trap = lock_rename(workpath->dentry, upperpath->dentry);
	unlock_rename(workpath->dentry, upperpath->dentry);
	if (trap) {
		pr_err("overlayfs: workdir and upperdir must be separate subtrees\n");
		return -EINVAL;
	}

	// Held by ofs from here on, so the error returns below leave the reference and the busy mark
	// to ovl_fs_destroy.
	ofs->work_base = dget(workpath->dentry);
	if (ovl_busy_take(ofs->work_base)) {
		ofs->work_busy_held = true;
	} else {
		err = ovl_report_busy(ofs, "workdir");
		if (err)
			return err;
	}
	err = ovl_setup_trap(sb, ofs->work_base, &ofs->work_base_trap, "workdir");
	if (err)
		return err;
	return ovl_make_workdir(sb, ofs, workpath);
}

#define OVL_INDEX_HINT "overlayfs: try deleting index dir or mounting with '-o index=off' to disable inodes index.\n"

// 5. The inode index directory: the upper root names its first lower root,
// the index directory names the upper root, and stale entries go.
static int ovl_get_indexdir(struct super_block *sb, struct ovl_fs *ofs, struct ovl_entry *oe,
			    const struct path *upperpath)
{
	struct vfsmount *mnt = ovl_upper_mnt(ofs);
	int err;

	err = mnt_want_write(mnt);
	if (err)
		return err;
	err = ovl_verify_set_fh(ofs, upperpath->dentry, OVL_XATTR_ORIGIN, oe->lowerstack[0].dentry, false, true);
	if (err) {
		pr_err("overlayfs: failed to verify upper root origin\n");
		goto out;
	}
	// The work directory gives way to the index directory.
	iput(ofs->work_dir_trap);
	ofs->work_dir_trap = nullptr;
	dput(ofs->work_dir);
	ofs->work_dir = nullptr;
	// Persistent, because the index carries over from mount to mount; ovl_index_dir_cleanup then
	// sorts out its entries one by one.
	ofs->index_dir = ovl_make_work_subdir(ofs, "index", true);
	if (IS_ERR_OR_NULL(ofs->index_dir)) {
		// err is 0 when the directory could not be made; index_dir and work_dir then stay null and
		// ovl_sb_fill makes the mount read-only.
		err = PTR_ERR_OR_ZERO(ofs->index_dir);
		ofs->index_dir = nullptr;
		pr_warn(OVL_INDEX_HINT);
		goto out;
	}
	// The index directory doubles as the work directory, which is why ovl_index_dir_cleanup has to
	// expect temporaries, told by their leading '#'.
	ofs->work_dir = dget(ofs->index_dir);
	err = ovl_setup_trap(sb, ofs->index_dir, &ofs->index_dir_trap, "indexdir");
	if (err)
		goto out;
	{
		const struct path index = {mnt, ofs->index_dir};

		// An index directory carried over from another upper layer says so.
		if (ovl_has_origin_attr(ofs, &index) &&
		    ovl_verify_set_fh(ofs, ofs->index_dir, OVL_XATTR_ORIGIN, upperpath->dentry, true, false))
			pr_err("overlayfs: failed to verify index dir 'origin' xattr\n");
	}
	err = ovl_verify_set_fh(ofs, ofs->index_dir, OVL_XATTR_UPPER, upperpath->dentry, true, true);
	if (err)
		pr_err("overlayfs: failed to verify index dir 'upper' xattr\n");
	else
		err = ovl_index_dir_cleanup(ofs);
	if (err)
		pr_warn(OVL_INDEX_HINT);
out:
	mnt_drop_write(mnt);
	return err;
}

static bool ovl_uuid_is_null(const u8 *u)
{
	for (int i = 0; i < 16; i++)
		if (u[i])
			return false;
	return true;
}

// 7.4: whether a lower file system's uuid can name it.
static bool ovl_lower_uuid_ok(struct ovl_fs *ofs, const u8 *uuid)
{
	// With neither an export nor an upper layer, the uuid isn't needed to recognise a lower object
	// again.
	if (!ofs->opts.nfs_export && !ovl_upper_mnt(ofs))
		return true;
	// A null uuid doesn't tell one file system from another. It is refused unless index, metacopy,
	// redirect creation or xino=on is in use.
	if (ovl_uuid_is_null(uuid) && !ofs->opts.index && !ofs->opts.metacopy && !ovl_redirect_create(ofs) &&
	    ofs->opts.xino != OVL_XINO_ON)
		return false;
	// Two lower file systems with the same uuid can't be told apart, so both are marked: the
	// earlier slot here, the new one by ovl_get_fsid.
	for (unsigned int i = 0; i < ofs->fs_count; i++) {
		if (ofs->real_fs[i].is_lower && ofs->real_fs[i].sb && !memcmp(ofs->real_fs[i].sb->s_uuid, uuid, 16)) {
			ofs->real_fs[i].bad_uuid = true;
			return false;
		}
	}
	return true;
}

// 7.2/7.3: the slot of a lower layer's file system, a new one when needed.
static int ovl_get_fsid(struct ovl_fs *ofs, const struct path *path)
{
	// Layers on one superblock share a slot: with the upper layer on A and lower layers on A, B
	// and B, the answers are 0, 1 and 1.
	struct super_block *sb = path->mnt->mnt_sb;
	bool bad_uuid = false;
	dev_t dev;
	int err;

	for (unsigned int i = 0; i < ofs->fs_count; i++)
		if (ofs->real_fs[i].sb == sb)
			return (int)i;

	if (!ovl_lower_uuid_ok(ofs, sb->s_uuid)) {
		bad_uuid = true;
		if (ofs->opts.index || ofs->opts.nfs_export) {
			ofs->opts.index = false;
			ofs->opts.nfs_export = false;
			pr_warn("overlayfs: %s uuid detected in lower fs '%pd2', falling back to xino=%s,index=off,nfs_export=off.\n",
				ovl_uuid_is_null(sb->s_uuid) ? "null" : "conflicting", path->dentry,
				ovl_xino_word(ofs->opts.xino));
		}
	}
	// ovl_fs_destroy frees the number of each counted slot. The count is raised last, so a failure
	// here leaves nothing to undo.
	err = get_anon_bdev(&dev);
	if (err) {
		pr_err("overlayfs: failed to get anonymous bdev for lowerpath\n");
		return err;
	}
	ofs->real_fs[ofs->fs_count].sb = sb;
	ofs->real_fs[ofs->fs_count].anon_dev = dev;
	ofs->real_fs[ofs->fs_count].bad_uuid = bad_uuid;
	return (int)ofs->fs_count++;
}

// 6.2: what one lower layer's file system supports.
static int ovl_lower_dir(struct ovl_fs *ofs, const struct path *path, const char *name, int *stack_depth)
{
	int fh_type;
	int err = ovl_statfs_layer(ofs, path, name);

	if (err)
		return err;
	if (path->mnt->mnt_sb->s_stack_depth > *stack_depth)
		*stack_depth = path->mnt->mnt_sb->s_stack_depth;
	fh_type = ovl_fh_support(path->dentry->d_sb);
	// File handles are needed for an export, and for the index when there is an upper layer; a
	// lower file system without them costs the mount both options.
	if (!fh_type && (ofs->opts.nfs_export || (ofs->opts.index && ovl_upper_mnt(ofs)))) {
		ofs->opts.index = false;
		ofs->opts.nfs_export = false;
		pr_warn("overlayfs: fs on '%s' does not support file handles, falling back to index=off,nfs_export=off.\n",
			name);
	}
	ofs->no_fh |= !fh_type;
	if (fh_type != 1)
		ofs->ino_bits = -1;
	return 0;
}

// 7. Layers and file-system slots; the root's lower stack.
static int ovl_get_layers(struct super_block *sb, struct ovl_fs *ofs, struct ovl_mount_ctx *ctx,
			  struct ovl_layer *layers)
{
	size_t nr_merged = ctx->count - ctx->data_count;
	int err;

	// Room for slot 0, for one slot per lower layer and for the further one that data-only layers
	// share.
	ofs->real_fs = (struct ovl_real_fs *)kcalloc(ctx->count + 2, sizeof(struct ovl_real_fs), GFP_KERNEL);
	if (!ofs->real_fs)
		return -ENOMEM;
	// Slot 0 is kept for the upper file system even in a mount without one, where its sb stays
	// null.
	ofs->fs_count = 1;
	err = get_anon_bdev(&ofs->real_fs[0].anon_dev);
	if (err) {
		pr_err("overlayfs: failed to get anonymous bdev for upper fs\n");
		return err;
	}
	if (ovl_upper_mnt(ofs))
		ofs->real_fs[0].sb = ovl_upper_mnt(ofs)->mnt_sb;

	for (size_t i = 0; i < ctx->count; i++) {
		struct ovl_mount_layer *l = &ctx->lower[i];
		struct vfsmount *mnt;
		struct inode *trap;
		int fsid;

		if (i < nr_merged) {
			fsid = ovl_get_fsid(ofs, &l->path);
			if (fsid < 0)
				return fsid;
		} else {
			// Data-only layers come last and share the slot after the counted ones. It gets no
			// device number and isn't part of fs_count, so it has no say in ino_bits.
			fsid = (int)ofs->fs_count;
		}
		err = ovl_setup_trap(sb, l->path.dentry, &trap, "lowerdir");
		if (err)
			return err;
		if (ovl_busy_test(l->path.dentry)) {
			err = ovl_report_busy(ofs, "lowerdir");
			if (err) {
				// The trap and the clone belong to ofs only once layer_count is raised; until then
				// an error return must release them by hand.
				iput(trap);
				return err;
			}
		}
		mnt = clone_private_mount(&l->path);
		err = PTR_ERR_OR_ZERO(mnt);
		if (err) {
			pr_err("overlayfs: failed to clone lowerpath\n");
			iput(trap);
			return err;
		}
		// Lower layers are never written; their access times are not kept up.
		mnt->mnt_flags |= MNT_READONLY | MNT_NOATIME;
		layers[ofs->layer_count].mnt = mnt;
		layers[ofs->layer_count].trap = trap;
		layers[ofs->layer_count].real_fs = &ofs->real_fs[fsid];
		layers[ofs->layer_count].pos = (int)ofs->layer_count;
		layers[ofs->layer_count].fs_slot = fsid;
		// The path text moves to ofs, and clearing the source keeps it from being freed twice.
		ofs->opts.lowerdirs[ofs->layer_count] = l->name;
		l->name = nullptr;
		ofs->layer_count++;
		ofs->real_fs[fsid].is_lower = true;
	}
	// Zero when the merged layers use one file system, else -1; slot 0 counts only with an upper
	// layer. Upper and lower both on A: 1 - 0 = 1 gives 0. No upper, two lowers on A: 2 - 1 = 1
	// gives 0. Upper on A, lower on B: 2 - 0 = 2 gives -1. ovl_dir_iterate_locked translates
	// numbers only for 0.
	ofs->ino_bits = ofs->fs_count - (ovl_upper_mnt(ofs) ? 0 : 1) == 1 ? 0 : -1;
	return 0;
}

static struct ovl_entry *ovl_get_lowerstack(struct super_block *sb, struct ovl_mount_ctx *ctx, struct ovl_fs *ofs,
					    struct ovl_layer *layers)
{
	size_t nr_merged = ctx->count - ctx->data_count;
	int stack_depth = 0;
	struct ovl_entry *oe;
	int err;

	if (!ctx->upper.dentry && ctx->count == 1) {
		pr_err("overlayfs: at least 2 lowerdir are needed while upperdir nonexistent\n");
		return (struct ovl_entry *)ERR_PTR(-EINVAL);
	}
	if (!nr_merged) {
		pr_err("overlayfs: at least one non-data lowerdir is required\n");
		return (struct ovl_entry *)ERR_PTR(-EINVAL);
	}
	// These checks may switch off the index and the export, so they run before ovl_get_layers
	// consults those options.
	for (size_t i = 0; i < ctx->count; i++) {
		err = ovl_lower_dir(ofs, &ctx->lower[i].path, ctx->lower[i].name, &stack_depth);
		if (err)
			return (struct ovl_entry *)ERR_PTR(err);
	}
	if (stack_depth + 1 > sb->s_stack_depth)
		sb->s_stack_depth = stack_depth + 1;
	if (sb->s_stack_depth > OVL_MAX_DEPTH) {
		pr_err("overlayfs: maximum fs stacking depth exceeded\n");
		return (struct ovl_entry *)ERR_PTR(-EINVAL);
	}

	err = ovl_get_layers(sb, ofs, ctx, layers);
	if (err)
		return (struct ovl_entry *)ERR_PTR(err);

	oe = ovl_entry_new((unsigned int)nr_merged);
	if (!oe)
		return (struct ovl_entry *)ERR_PTR(-ENOMEM);
	for (size_t i = 0; i < nr_merged; i++) {
		// layers[0] is the upper layer's place, so lower layer i sits in layers[i + 1]. Data-only
		// layers, at the end, are left out of the root's stack.
		oe->lowerstack[i].layer = &ofs->layers[i + 1];
		oe->lowerstack[i].dentry = dget(ctx->lower[i].path.dentry);
	}
	ofs->data_layer_count = (unsigned int)ctx->data_count;
	return oe;
}

// 8. A layer root below another layer's root, or below a busy directory.
static int ovl_check_overlap(struct super_block *sb, struct ovl_fs *ofs, struct dentry *dentry, const char *name,
			     bool is_lower)
{
	struct dentry *next = dentry, *parent;
	int err = 0;

	if (!dentry)
		return 0;
	parent = dget_parent(next);
	// Climbs to the root, whose parent is itself, taking the next reference before dropping the
	// current one. With lower layers /a and /a/b, the climb from /a/b meets the trap of /a and
	// gives -ELOOP. The upper and work directories are checked just for busy parents.
	while (!err && parent != next) {
		if (is_lower && ovl_is_trap_inode(sb, d_inode(parent))) {
			err = -ELOOP;
			pr_err("overlayfs: overlapping %s path\n", name);
		} else if (ovl_busy_test(parent)) {
			err = ovl_report_busy(ofs, name);
		}
		next = parent;
		parent = dget_parent(next);
		dput(next);
	}
	dput(parent);
	return err;
}

static int ovl_check_layers(struct super_block *sb, struct ovl_fs *ofs)
{
	int err;

	if (ovl_upper_mnt(ofs)) {
		err = ovl_check_overlap(sb, ofs, ovl_upper_mnt(ofs)->mnt_root, "upperdir", false);
		if (err)
			return err;
		err = ovl_check_overlap(sb, ofs, ofs->work_base, "workdir", false);
		if (err)
			return err;
	}
	for (unsigned int i = 1; i < ofs->layer_count; i++) {
		err = ovl_check_overlap(sb, ofs, ofs->layers[i].mnt->mnt_root, "lowerdir", true);
		if (err)
			return err;
	}
	return 0;
}

// 9. The root of the merged tree.
static struct dentry *ovl_get_root(struct super_block *sb, struct dentry *upperdentry, struct ovl_entry *oe)
{
	struct ovl_path *lowerpath = oe->lowerstack;
	unsigned long ino = d_inode(lowerpath->dentry)->i_number;
	int fsid = lowerpath->layer->fs_slot;
	struct dentry *root;
	struct inode *inode;

	inode = ovl_alloc_new_inode(sb, S_IFDIR, 0);
	if (!inode)
		return nullptr;
	root = d_make_root(inode);
	if (!root)
		return nullptr;
	// Number and slot come from the upper root if there is one, else from the topmost lower root.
	if (upperdentry) {
		ino = d_inode(upperdentry)->i_number;
		fsid = 0;
		ovl_d_flag_set(OVL_D_UPPER_ALIAS, root);
		struct path upperpath = {ovl_upper_mnt(OVL_FS(sb)), upperdentry};
		if (ovl_dir_attr_is_y(OVL_FS(sb), &upperpath, OVL_XATTR_IMPURE))
			set_bit(OVL_I_IMPURE_DIR, &OVL_I(inode)->flags);
	}
	set_bit(OVL_I_MERGED_DIR, &OVL_I(inode)->flags);
	ovl_d_flag_set(OVL_D_CONNECTED, root);
	set_bit(OVL_I_UPPER_DATA, &OVL_I(inode)->flags);
	struct ovl_inode_args args = {};
	args.upper = dget(upperdentry);
	// The entry goes to the inode here; at the earlier null returns it is still the caller's to
	// free.
	args.entry = oe;
	ovl_init_inode_fields(inode, &args, ino, fsid);
	ovl_d_flags_init(root, upperdentry, oe, DCACHE_OP_WEAK_REVALIDATE);
	return root;
}

int ovl_sb_fill(struct super_block *sb, struct fs_context *fc)
{
	auto *ctx = (struct ovl_mount_ctx *)fc->fs_private;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct ovl_entry *oe = nullptr;
	struct ovl_layer *layers;
	struct cred *cred;
	int err;

	err = -EIO;
	if (WARN_ON(fc->user_ns != current_user_ns()))
		goto out_err;

	sb->s_d_op = &ovl_dentry_operations;
	err = -ENOMEM;
	cred = prepare_creds();
	if (!cred)
		goto out_err;
	ofs->mounter_cred = cred;

	err = ovl_options_resolve(fc, ofs, ctx);
	if (err)
		goto out_err;

	err = -EINVAL;
	if (!ctx->count) {
		if (!(fc->sb_flags & SB_SILENT))
			pr_err("overlayfs: missing 'lowerdir'\n");
		goto out_err;
	}

	err = -ENOMEM;
	layers = (struct ovl_layer *)kcalloc(ctx->count + 1, sizeof(struct ovl_layer), GFP_KERNEL);
	if (!layers)
		goto out_err;
	ofs->opts.lowerdirs = (char **)kcalloc(ctx->count + 1, sizeof(char *), GFP_KERNEL);
	if (!ofs->opts.lowerdirs) {
		kfree(layers);
		goto out_err;
	}
	ofs->layers = layers;
	// Slot 0 has no lower directory of its own, so it keeps the lowerdir text; moving the pointer
	// leaves the mount context nothing to free.
	ofs->opts.lowerdirs[0] = ctx->lowerdir_text;
	ctx->lowerdir_text = nullptr;
	// Slot 0 counts from now on, with or without an upper layer, so lower layers start at 1 and
	// ovl_fs_destroy visits slot 0 too.
	ofs->layer_count = 1;
	sb->s_stack_depth = 0;
	sb->s_maxbytes = OVL_MAX_BYTES;
	atomic_long_set(&ofs->last_ino, 1);
	if (ofs->opts.xino != OVL_XINO_OFF) {
		pr_warn("overlayfs: xino not supported on 32bit kernel, falling back to xino=off.\n");
		ofs->opts.xino = OVL_XINO_OFF;
	}
	sb->s_op = &ovl_super_operations;

	if (ofs->opts.upperdir) {
		struct super_block *upper_sb;

		err = -EINVAL;
		if (!ofs->opts.workdir) {
			pr_err("overlayfs: missing 'workdir'\n");
			goto out_err;
		}
		err = ovl_get_upper(sb, ofs, &layers[0], &ctx->upper);
		if (err)
			goto out_err;
		upper_sb = ovl_upper_mnt(ofs)->mnt_sb;
		if (ovl_is_volatile(ofs)) {
			// An error that nobody has seen yet makes errseq_sample return 0, and the check
			// against 0 then reports it. Once the error has been seen, the sample holds the
			// current state and the check passes.
			ofs->upper_err_seq = errseq_sample(&upper_sb->s_wb_err);
			if (errseq_check(&upper_sb->s_wb_err, ofs->upper_err_seq)) {
				err = -EIO;
				pr_err("overlayfs: Cannot mount volatile when upperdir has an unseen error. Sync upperdir fs to clear state.\n");
				goto out_err;
			}
		}
		err = ovl_get_workdir(sb, ofs, &ctx->upper, &ctx->work);
		if (err)
			goto out_err;
		if (!ofs->work_dir)
			sb->s_flags |= SB_RDONLY;
		sb->s_stack_depth = upper_sb->s_stack_depth;
		sb->s_time_gran = upper_sb->s_time_gran;
	}

	oe = ovl_get_lowerstack(sb, ctx, ofs, layers);
	err = PTR_ERR_OR_ZERO(oe);
	if (err) {
		oe = nullptr;
		goto out_err;
	}

	if (!ovl_upper_mnt(ofs))
		sb->s_flags |= SB_RDONLY;

	if (ofs->opts.uuid_mode == OVL_UUID_OFF && ofs->fs_count > 1) {
		pr_warn("overlayfs: The uuid=off requires a single fs for lower and upper, falling back to uuid=null.\n");
		ofs->opts.uuid_mode = OVL_UUID_NULL;
	} else if (ovl_has_fsid(ofs) && ovl_upper_mnt(ofs)) {
		ovl_uuid_load_or_create(sb, ofs, &ctx->upper);
	}

	if (ovl_upper_mnt(ofs) && ofs->work_dir && ofs->opts.index) {
		err = ovl_get_indexdir(sb, ofs, oe, &ctx->upper);
		if (err)
			goto out_err;
		if (!ofs->index_dir)
			sb->s_flags |= SB_RDONLY;
	}

	// Runs once the layer roots have their traps and the work base is known, or an overlap could
	// be missed.
	err = ovl_check_layers(sb, ofs);
	if (err)
		goto out_err;

	// Without an index directory the option must read as off, whatever was asked for, and an
	// export over an upper layer goes with it.
	if (!ofs->index_dir) {
		ofs->opts.index = false;
		if (ovl_upper_mnt(ofs) && ofs->opts.nfs_export) {
			pr_warn("overlayfs: NFS export requires an index dir, falling back to nfs_export=off.\n");
			ofs->opts.nfs_export = false;
		}
	}
	if (ofs->opts.metacopy && ofs->opts.nfs_export) {
		pr_warn("overlayfs: NFS export is not supported with metadata only copy up, falling back to nfs_export=off.\n");
		ofs->opts.nfs_export = false;
	}

	if (ofs->opts.nfs_export)
		sb->s_export_op = &ovl_export_operations;
	else if (!ofs->no_fh)
		sb->s_export_op = &ovl_export_fid_operations;
	else
		sb->s_export_op = nullptr;
	// Work on the real file systems stays inside their quotas and reserved space.
	cred->cap_effective &= ~(1ULL << CAP_SYS_RESOURCE);

	sb->s_magic = OVL_SUPER_MAGIC;
	sb->s_xattr = ofs->opts.userxattr ? ovl_user_xattr_handlers : ovl_trusted_xattr_handlers;
	sb->s_fs_info = ofs;
	sb->s_flags |= SB_POSIXACL;
	// sync(2) visits the upper superblock in its own right, so this one can be passed over.
	sb->s_iflags |= SB_I_SKIP_SYNC;

	err = -ENOMEM;
	sb->s_root = ovl_get_root(sb, ctx->upper.dentry, oe);
	if (!sb->s_root)
		goto out_free_oe;
	return 0;

out_free_oe:
	ovl_entry_free(oe);
	oe = nullptr;
out_err:
	if (oe)
		ovl_entry_free(oe);
	ovl_fs_destroy(ofs);
	// The superblock outlives this failure for a while and must not lead anyone to the freed ofs.
	sb->s_fs_info = nullptr;
	return err;
}

void ovl_fs_destroy(struct ovl_fs *ofs)
{
	struct vfsmount **mounts;
	unsigned int i;

	iput(ofs->work_base_trap);
	iput(ofs->work_dir_trap);
	iput(ofs->index_dir_trap);
	dput(ofs->whiteout);
	dput(ofs->index_dir);
	dput(ofs->work_dir);
	// Busy marks are taken off while the directories are still held; the upper one is reached
	// through its clone, so this comes before the unmounting.
	if (ofs->work_busy_held)
		ovl_busy_release(ofs->work_base);
	dput(ofs->work_base);
	if (ofs->upper_busy_held)
		ovl_busy_release(ovl_upper_mnt(ofs)->mnt_root);

	// Every clone goes in one pass: one grace period for all of them.
	mounts = (struct vfsmount **)kcalloc(ofs->layer_count ? ofs->layer_count : 1, sizeof(*mounts), GFP_KERNEL);
	for (i = 0; i < ofs->layer_count; i++) {
		iput(ofs->layers[i].trap);
		if (ofs->opts.lowerdirs)
			kfree(ofs->opts.lowerdirs[i]);
		if (mounts)
			mounts[i] = ofs->layers[i].mnt;
		else if (ofs->layers[i].mnt)
			kern_unmount_array(&ofs->layers[i].mnt, 1);
	}
	if (mounts) {
		unsigned int n = 0;
		// Closes the gaps, such as slot 0 without an upper layer: null, A, B becomes A, B with n =
		// 2. n never runs ahead of i, so no mount is overwritten before it is moved.
		for (i = 0; i < ofs->layer_count; i++)
			if (mounts[i])
				mounts[n++] = mounts[i];
		kern_unmount_array(mounts, n);
		kfree(mounts);
	}
	kfree(ofs->layers);
	if (ofs->real_fs) {
		// Stops at fs_count, which leaves out the shared slot of data-only layers. A zero device
		// is a slot whose number was not obtained.
		for (i = 0; i < ofs->fs_count; i++)
			if (ofs->real_fs[i].anon_dev)
				free_anon_bdev(ofs->real_fs[i].anon_dev);
	}
	kfree(ofs->real_fs);
	kfree(ofs->opts.lowerdirs);
	kfree(ofs->opts.upperdir);
	kfree(ofs->opts.workdir);
	if (ofs->mounter_cred)
		put_cred(ofs->mounter_cred);
	kfree(ofs);
}

struct file_system_type ovl_fs_type = {
	.name = "overlay",
	.fs_flags = FS_USERNS_MOUNT,
	.init_fs_context = ovl_ctx_init,
	.parameters = ovl_parameter_spec,
	.mount = nullptr,
	.kill_sb = kill_anon_super,
	.owner = nullptr,
	.next = nullptr,
	.fs_supers = {},
};

int __init ovl_module_init(void)
{
	int err = -ENOMEM;

	ovl_inode_cachep = kmem_cache_create("ovl_inode", sizeof(struct ovl_inode), 0,
					     SLAB_RECLAIM_ACCOUNT | SLAB_MEM_SPREAD | SLAB_ACCOUNT, ovl_inode_ctor);
	if (!ovl_inode_cachep)
		return err;
	ovl_aio_request_cachep = kmem_cache_create("ovl_aio_req", sizeof(struct ovl_aio_req), 0, SLAB_HWCACHE_ALIGN,
						   nullptr);
	if (!ovl_aio_request_cachep)
		goto out_inode;
	// Registered last, as a mount may begin at once and needs both caches.
	err = register_filesystem(&ovl_fs_type);
	if (!err)
		return 0;
	ovl_aio_cache_destroy();
out_inode:
	// Inodes are freed after a grace period, so pending frees must finish before their cache goes.
	rcu_barrier();
	kmem_cache_destroy(ovl_inode_cachep);
	return err;
}
fs_initcall(ovl_module_init);
