// Name changes of the merged tree. Every new object and every whiteout is
// built in the work directory under a temporary name and moved into place
// by one rename, so a name never shows a half-made object. Removing a name
// that exists below leaves a whiteout; a directory made where a whiteout
// was is opaque; a merged directory renamed with redirects on records where
// its lower part lives.
#include "overlay.h"

#include <zelvo/atomic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/namei.h>
#include <zelvo/posix_acl.h>
#include <zelvo/slab.h>
#include <zelvo/sprintf.h>
#include <zelvo/stat.h>
#include <zelvo/xattr.h>
#include <uapi/stat.h>

// One counter for the whole system: names stay unique among all mounts.
static atomic_t ovl_temp_counter = ATOMIC_INIT(0);

// Returns a negative dentry under an unused temporary name, with a reference, or an error pointer.
// The caller holds the lock of work_dir. The name is "#" and the counter in hex: a step from 25 to
// 26 gives "#1a". The counter has at most 8 digits, so 20 bytes are enough.
struct dentry *ovl_new_temp_entry(struct ovl_fs *ofs, struct dentry *work_dir)
{
	char name[20];
	struct dentry *temp;

	snprintf(name, sizeof(name), "#%x", (unsigned int)atomic_inc_return(&ovl_temp_counter));
	temp = lookup_one(ovl_upper_idmap(ofs), name, work_dir, (int)strlen(name));
	// A leftover under this name is refused, not reused, because its content is unknown.
	if (!IS_ERR(temp) && d_inode(temp)) {
		pr_err("overlayfs: workdir/%s already exists\n", name);
		dput(temp);
		return (struct dentry *)ERR_PTR(-EIO);
	}
	return temp;
}

// The entry of dentry's name in the real directory dir (locked by the caller).
static struct dentry *ovl_lookup_real_name(struct ovl_fs *ofs, struct dentry *dentry, struct dentry *dir)
{
	return lookup_one(ovl_upper_idmap(ofs), (const char *)dentry->d_name.name, dir, (int)dentry->d_name.len);
}

// Takes a pointer to the dentry because it may have to replace it. On success the caller's
// reference is on whatever *newdentry holds then; on an error *newdentry is unchanged and still
// the caller's to drop.
int ovl_mkdir_upper(struct ovl_fs *ofs, struct inode *dir, struct dentry **newdentry, umode_t mode)
{
	struct dentry *d = *newdentry;
	int err = vfs_mkdir(ovl_upper_idmap(ofs), dir, d, mode);

	if (err || !d_unhashed(d))
		return err;
	// The file system made the directory but left the dentry negative: ask again.
	struct dentry *again = ovl_lookup_real_name(ofs, d, d->d_parent);
	if (IS_ERR(again)) {
		err = (int)PTR_ERR(again);
		pr_warn("overlayfs: failed lookup after mkdir (%pd2, err=%i).\n", d, err);
		return err;
	}
	dput(d);
	*newdentry = again;
	return 0;
}

// Makes one object of the type in attrs->mode, or a hard link if attrs->hardlink is set, with dir
// locked by the caller. It consumes the reference on newdentry: an error drops it, success returns
// it, after a mkdir perhaps on another dentry. An error pointer is passed through, so a lookup
// result can go in unchecked.
struct dentry *ovl_make_real_object(struct ovl_fs *ofs, struct inode *dir, struct dentry *newdentry,
				    const struct ovl_create_attrs *attrs)
{
	struct mnt_idmap *idmap = ovl_upper_idmap(ofs);
	int err;

	if (IS_ERR(newdentry))
		return newdentry;
	err = -ESTALE;
	// The name was expected to be free, so an object here means that the upper layer changed
	// unnoticed.
	if (d_inode(newdentry))
		goto out;
	if (attrs->hardlink) {
		err = vfs_link(attrs->hardlink, idmap, dir, newdentry, nullptr);
	} else {
		switch (attrs->mode & S_IFMT) {
		case S_IFREG:
			err = vfs_create(idmap, dir, newdentry, attrs->mode, true);
			break;
		case S_IFDIR:
			err = ovl_mkdir_upper(ofs, dir, &newdentry, attrs->mode);
			break;
		case S_IFCHR:
		case S_IFBLK:
		case S_IFIFO:
		case S_IFSOCK:
			err = vfs_mknod(idmap, dir, newdentry, attrs->mode, attrs->rdev);
			break;
		case S_IFLNK:
			err = vfs_symlink(idmap, dir, newdentry, attrs->link);
			break;
		default:
			err = -EPERM;
			break;
		}
	}
	// Callers use the inode of the result without a check, so success with a negative dentry is
	// turned into an error.
	if (!err && WARN_ON(d_really_is_negative(newdentry)))
		err = -EIO;
out:
	if (err) {
		dput(newdentry);
		return (struct dentry *)ERR_PTR(err);
	}
	return newdentry;
}

struct dentry *ovl_create_in_workdir(struct ovl_fs *ofs, struct dentry *work_dir, const struct ovl_create_attrs *attrs)
{
	return ovl_make_real_object(ofs, d_inode(work_dir), ovl_new_temp_entry(ofs, work_dir), attrs);
}

// dir must be the directory that holds dentry now; after an exchange that is the other one of the
// two. A failure is logged, and the callers here keep their own result, as what remains is only a
// leftover.
int ovl_cleanup_entry(struct ovl_fs *ofs, struct inode *dir, struct dentry *dentry)
{
	int err;

	dget(dentry);
	if (d_is_dir(dentry))
		err = vfs_rmdir(ovl_upper_idmap(ofs), dir, dentry);
	else
		err = vfs_unlink(ovl_upper_idmap(ofs), dir, dentry, nullptr);
	dput(dentry);
	if (err)
		pr_err("overlayfs: cleanup of '%pd2' failed (%i)\n", dentry, err);
	return err;
}

static int ovl_real_rename(struct ovl_fs *ofs, struct inode *olddir, struct dentry *old, struct inode *newdir,
			   struct dentry *newdentry, unsigned int flags)
{
	struct rename_request rd = {ovl_upper_idmap(ofs), olddir, old, ovl_upper_idmap(ofs), newdir, newdentry,
				    nullptr, flags};

	return vfs_rename(&rd);
}

// A whiteout in the work directory: a link to the mount's shared one where
// the file system allows, else a fresh one that becomes the shared one.
static struct dentry *ovl_whiteout_in_workdir(struct ovl_fs *ofs)
{
	// All whiteouts are the same kind of device node, so they can be names of a single inode,
	// which saves an inode for each removal. The caller holds the lock of the work directory.
	struct dentry *workdir = ofs->work_dir;
	struct inode *wdir = d_inode(workdir);
	struct dentry *whiteout, *link;
	int err;

	if (!ofs->whiteout) {
		whiteout = ovl_new_temp_entry(ofs, workdir);
		if (IS_ERR(whiteout))
			return whiteout;
		err = vfs_mknod(ovl_upper_idmap(ofs), wdir, whiteout, S_IFCHR | 0, WHITEOUT_DEV);
		if (err) {
			dput(whiteout);
			return (struct dentry *)ERR_PTR(err);
		}
		ofs->whiteout = whiteout;
	}
	if (!ofs->no_shared_whiteout) {
		link = ovl_new_temp_entry(ofs, workdir);
		if (IS_ERR(link))
			return link;
		err = vfs_link(ofs->whiteout, ovl_upper_idmap(ofs), wdir, link, nullptr);
		if (!err)
			return link;
		// At the link limit (-EMLINK) sharing stays on: the shared whiteout itself is handed out
		// below, and the next call makes a new one to share. Any other error ends sharing for this
		// mount.
		if (err != -EMLINK) {
			pr_warn("overlayfs: Failed to link whiteout - disabling whiteout inode sharing(nlink=%u, err=%i)\n",
				d_inode(ofs->whiteout)->i_nlink, err);
			ofs->no_shared_whiteout = true;
		}
		dput(link);
	}
	// The reference goes to the caller too. The field must be cleared, or the next removal would
	// use a whiteout that already has its place in the tree.
	whiteout = ofs->whiteout;
	ofs->whiteout = nullptr;
	return whiteout;
}

// Needs the locks of the work directory and of dir. A plain rename replaces a file or fills a free
// name, but it cannot put a device node over a directory. So a directory changes places with the
// whiteout and is removed from the work directory, for which it must be empty of real entries.
int ovl_replace_with_whiteout(struct ovl_fs *ofs, struct dentry *dir, struct dentry *dentry)
{
	struct inode *wdir = d_inode(ofs->work_dir);
	struct dentry *whiteout = ovl_whiteout_in_workdir(ofs);
	unsigned int flags = 0;
	int err;

	if (IS_ERR(whiteout))
		return (int)PTR_ERR(whiteout);
	if (d_is_dir(dentry))
		flags = RENAME_EXCHANGE;
	err = ovl_real_rename(ofs, wdir, whiteout, d_inode(dir), dentry, flags);
	if (err)
		ovl_cleanup_entry(ofs, wdir, whiteout);
	else if (flags)
		// The emptied directory now sits in the work directory.
		ovl_cleanup_entry(ofs, wdir, dentry);
	dput(whiteout);
	return err;
}

// error_if_unsupported is the result for an upper layer that cannot store the attribute. The
// overlay dentry is marked only after the attribute is in place, so the two agree.
int ovl_store_opaque(struct dentry *dentry, struct dentry *upper, int error_if_unsupported)
{
	int err = ovl_set_private_attr(OVL_FS(dentry->d_sb), upper, OVL_XATTR_OPAQUE, "y", 1, error_if_unsupported);

	if (!err)
		ovl_mark_opaque(dentry);
	return err;
}

// Joins a finished upper object to the overlay dentry. Success uses up the caller's reference on
// newdentry; after an error the caller still has it and must remove the object. For a new object
// ovl_get_inode returns the inode passed in, or one already cached for the same upper object. A
// hard link reuses its inode and raises the count.
int ovl_instantiate(struct dentry *dentry, struct inode *inode, struct dentry *newdentry, bool hardlink)
{
	struct inode *given = inode;

	ovl_dir_changed(dentry->d_parent, false);
	ovl_mark_upper_alias(dentry);
	ovl_reval_init(dentry, newdentry, nullptr);
	if (!hardlink) {
		struct ovl_inode_args args = {};

		args.new_inode = inode;
		args.upper = dget(newdentry);
		inode = ovl_get_inode(dentry->d_sb, &args);
		if (IS_ERR(inode))
			return (int)PTR_ERR(inode);
		if (inode == given)
			ovl_mark_upper_data(inode);
		// The inode keeps its own reference to the upper dentry.
		dput(newdentry);
	} else {
		WARN_ON(ovl_upper_inode(inode) != d_inode(newdentry));
		dput(newdentry);
		inc_nlink(inode);
	}
	d_instantiate(dentry, inode);
	if (inode != given) {
		WARN_ON(hardlink);
		pr_warn_ratelimited("overlayfs: newly created inode found in cache (%pd2)\n", dentry);
	}
	// The next lookup of a new link finds its lower part too.
	if (hardlink)
		d_drop(dentry);
	return 0;
}

// Whether lower layers may not change while the mount is away.
static bool ovl_offline_changes_forbidden(const struct ovl_fs *ofs)
{
	// Index entries, metadata-only copies and redirects all refer to objects in the lower layers,
	// which an offline change there could replace.
	return ofs->opts.index || ofs->opts.metacopy || ofs->opts.redirect_mode == OVL_REDIRECT_ON ||
	       ofs->opts.xino == OVL_XINO_ON;
}

// Drops the temporary object from the work directory and keeps err.
static int ovl_drop_temp(struct ovl_fs *ofs, struct dentry *temp, int err)
{
	ovl_cleanup_entry(ofs, d_inode(ofs->work_dir), temp);
	dput(temp);
	return err;
}

// Creates straight in the upper directory, because there is no whiteout to replace and a single
// create call already shows all or nothing. The opaque mark is best effort here: its result is not
// looked at.
static int ovl_create_in_place(struct dentry *dentry, struct inode *inode, const struct ovl_create_attrs *attrs)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *parent = dentry->d_parent;
	struct dentry *upperdir = ovl_upper_of(parent);
	struct inode *udir = d_inode(upperdir);
	struct dentry *newdentry;
	int err;

	inode_lock(udir);
	newdentry = ovl_lookup_real_name(ofs, dentry, upperdir);
	newdentry = ovl_make_real_object(ofs, udir, newdentry, attrs);
	err = PTR_ERR_OR_ZERO(newdentry);
	if (err)
		goto out_unlock;
	// A new directory in a merged parent never merges with what appears below later.
	if ((ovl_path_kind(parent) & OVL_PATH_MERGE) && d_is_dir(newdentry) && ovl_offline_changes_forbidden(ofs))
		ovl_store_opaque(dentry, newdentry, -EIO);
	err = ovl_instantiate(dentry, inode, newdentry, attrs->hardlink != nullptr);
	if (err) {
		// The object already has its final name, so it is removed again; otherwise it would appear
		// although the call failed.
		ovl_cleanup_entry(ofs, udir, newdentry);
		dput(newdentry);
	}
out_unlock:
	inode_unlock(udir);
	return err;
}

// For a name that a whiteout hides. Mode, ACLs and opaque mark are finished in the work directory,
// then one rename takes the whiteout's place, so the lower object does not show in between. Both
// directories stay locked from the check of the whiteout until the dentry has its inode.
static int ovl_create_replacing_whiteout(struct dentry *dentry, struct inode *inode, struct ovl_create_attrs *attrs)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->work_dir;
	struct inode *wdir = workdir ? d_inode(workdir) : nullptr;
	struct dentry *upperdir = ovl_upper_of(dentry->d_parent);
	struct inode *udir = d_inode(upperdir);
	struct posix_acl *acl = nullptr, *default_acl = nullptr;
	struct dentry *upper, *newdentry;
	int err;

	if (!workdir) {
		pr_warn("overlayfs: no work directory to replace a whiteout\n");
		return -EROFS;
	}
	if (!attrs->hardlink) {
		// Applies the parent's default ACL or, without one, the umask to attrs->mode, and returns
		// the ACLs that the new object has to get. A hard link keeps the mode and ACLs of its
		// inode.
		err = posix_acl_create(d_inode(dentry->d_parent), &attrs->mode, &default_acl, &acl);
		if (err)
			return err;
	}
	err = ovl_lock_work_and_upper(workdir, upperdir);
	if (err)
		goto out_acl;
	upper = ovl_lookup_real_name(ofs, dentry, upperdir);
	err = PTR_ERR_OR_ZERO(upper);
	if (err)
		goto out_unlock;
	err = -ESTALE;
	// The overlay dentry said whiteout, but that was before the lock, so the upper entry itself is
	// asked again.
	if (!ovl_is_real_whiteout(upper))
		goto out_dput;
	newdentry = ovl_create_in_workdir(ofs, workdir, attrs);
	err = PTR_ERR_OR_ZERO(newdentry);
	if (err)
		goto out_dput;
	// The file system may have applied a umask or a set-group-id rule.
	if (!attrs->hardlink && !S_ISLNK(attrs->mode) && d_inode(newdentry)->i_mode != attrs->mode) {
		struct iattr attr = {};

		attr.ia_valid = ATTR_MODE;
		attr.ia_mode = attrs->mode;
		inode_lock(d_inode(newdentry));
		err = notify_change(ovl_upper_idmap(ofs), newdentry, &attr, nullptr);
		inode_unlock(d_inode(newdentry));
		if (err) {
			err = ovl_drop_temp(ofs, newdentry, err);
			goto out_dput;
		}
	}
	if (!attrs->hardlink) {
		if (acl)
			err = vfs_set_acl(ovl_upper_idmap(ofs), newdentry, XATTR_NAME_POSIX_ACL_ACCESS, acl);
		if (!err && default_acl)
			err = vfs_set_acl(ovl_upper_idmap(ofs), newdentry, XATTR_NAME_POSIX_ACL_DEFAULT, default_acl);
		if (err) {
			err = ovl_drop_temp(ofs, newdentry, err);
			goto out_dput;
		}
	}
	// A rename cannot put a directory over a device node, so a directory is exchanged with the
	// whiteout. The opaque mark is set first; otherwise a lower directory of that name would merge
	// into the new one as soon as the whiteout is gone.
	if (!attrs->hardlink && S_ISDIR(attrs->mode)) {
		// A directory swaps places with the whiteout, which then goes.
		err = ovl_store_opaque(dentry, newdentry, -EIO);
		if (!err)
			err = ovl_real_rename(ofs, wdir, newdentry, udir, upper, RENAME_EXCHANGE);
		if (err) {
			err = ovl_drop_temp(ofs, newdentry, err);
			goto out_dput;
		}
		// After the exchange upper lies in the work directory, hence wdir.
		ovl_cleanup_entry(ofs, wdir, upper);
	} else {
		err = ovl_real_rename(ofs, wdir, newdentry, udir, upper, 0);
		if (err) {
			err = ovl_drop_temp(ofs, newdentry, err);
			goto out_dput;
		}
	}
	err = ovl_instantiate(dentry, inode, newdentry, attrs->hardlink != nullptr);
	if (err) {
		// By now the object is in the upper directory, so ovl_drop_temp, which looks in the work
		// directory, would be the wrong call.
		ovl_cleanup_entry(ofs, udir, newdentry);
		dput(newdentry);
	}
out_dput:
	dput(upper);
out_unlock:
	unlock_rename(workdir, upperdir);
out_acl:
	posix_acl_release(acl);
	posix_acl_release(default_acl);
	return err;
}

// Common path of all creations and hard links, with write access to the upper mount held by the
// caller. The parent is copied up first, since the new entry needs a real directory. origin tells
// whether the linked object has a lower origin.
static int ovl_create_upper_entry(struct dentry *dentry, struct inode *inode, struct ovl_create_attrs *attrs,
				  bool origin)
{
	struct dentry *parent = dentry->d_parent;
	const struct cred *old;
	int err = ovl_copy_up_entry(parent);

	if (err)
		return err;
	old = ovl_as_mounter(dentry->d_sb);
	// The parent now holds an object with an origin.
	if (origin) {
		err = ovl_mark_impure(parent, ovl_upper_of(parent));
		if (err)
			goto out_revert;
	}
	if (!attrs->hardlink) {
		// The real object gets the owner the new overlay inode has.
		struct cred *override = prepare_creds();

		err = -ENOMEM;
		if (!override)
			goto out_revert;
		// A file system takes the owner of a new object from fsuid and fsgid. All other rights
		// stay those of the mounter.
		override->fsuid = inode->i_owner_uid;
		override->fsgid = inode->i_owner_gid;
		// override_creds returns the mounter's credentials that were in force, and the outer put
		// drops their reference. The next put drops the one from prepare_creds. old still stands
		// for the caller's own, so one revert_creds undoes both changes.
		put_cred(override_creds(override));
		put_cred(override);
	}
	if (ovl_is_whiteout_dentry(dentry))
		err = ovl_create_replacing_whiteout(dentry, inode, attrs);
	else
		err = ovl_create_in_place(dentry, inode, attrs);
out_revert:
	revert_creds(old);
	return err;
}

// The overlay inode is allocated before the real object, so a lack of memory shows before anything
// is on disk. inode_init_owner may change the mode and group, for example below a set-group-id
// directory, and attrs.mode takes the result so that the real object gets the same mode.
static int ovl_create_new_object(struct dentry *dentry, umode_t mode, dev_t rdev, const char *link)
{
	struct super_block *sb = dentry->d_sb;
	struct ovl_create_attrs attrs = {rdev, 0, link, nullptr};
	struct inode *inode;
	int err = ovl_upper_want_write(sb);

	if (err)
		return err;
	err = -ENOMEM;
	inode = ovl_alloc_new_inode(sb, mode, rdev);
	if (!inode)
		goto out_drop_write;
	inode->i_state_bits |= IST_CREATING;
	inode_init_owner(&nop_mnt_idmap, inode, d_inode(dentry->d_parent), mode);
	attrs.mode = inode->i_mode;
	err = ovl_create_upper_entry(dentry, inode, &attrs, false);
	// Another task's inode for the same upper object won: this one was not used.
	if (d_inode(dentry) != inode)
		iput(inode);
out_drop_write:
	ovl_upper_drop_write(sb);
	return err;
}

static int ovl_make_file(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, bool excl)
{
	(void)idmap;
	(void)dir;
	(void)excl;
	// ovl_make_real_object chooses the call by the type bits, so they are set here: 0644 becomes
	// 0100644.
	return ovl_create_new_object(dentry, (mode & 07777) | S_IFREG, 0, nullptr);
}

static int ovl_make_dir(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode)
{
	(void)idmap;
	(void)dir;
	return ovl_create_new_object(dentry, (mode & 07777) | S_IFDIR, 0, nullptr);
}

static int ovl_make_node(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, umode_t mode, dev_t rdev)
{
	(void)idmap;
	(void)dir;
	// Whiteouts are the overlay's own: none are made through it.
	if (S_ISCHR(mode) && rdev == WHITEOUT_DEV)
		return -EPERM;
	return ovl_create_new_object(dentry, mode, rdev, nullptr);
}

static int ovl_make_symlink(struct mnt_idmap *idmap, struct inode *dir, struct dentry *dentry, const char *link)
{
	(void)idmap;
	(void)dir;
	return ovl_create_new_object(dentry, S_IFLNK, 0, link);
}

// The absolute path of dentry, built backwards from the leaf: an ancestor's
// own absolute redirect ends the walk early.
static char *ovl_absolute_redirect(struct dentry *dentry)
{
	// For c in /a/b/c, where b has the redirect /x/y, the loop writes "c", a slash and "/x/y",
	// then stops: the result is /x/y/c. A relative redirect "q" on b only stands in for its name
	// and gives /a/q/c. The caller frees the result.
	size_t size = (size_t)ovl_redirect_max + 1;
	char *buf = (char *)kmalloc(size, GFP_KERNEL);
	char *start, *ret;
	size_t left;

	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	start = buf + size - 1;
	*start = '\0';
	left = size - 1;
	for (struct dentry *d = dentry; !IS_ROOT(d); d = d->d_parent) {
		const char *name = d->d_inode ? ovl_redirect_of(d) : nullptr;
		size_t len = name ? strlen(name) : d->d_name.len;

		if (!name)
			name = (const char *)d->d_name.name;
		// The slash counts unless the text brings its own. With an ovl_redirect_max of 8, /abc/def
		// just fits: "def" takes 3 + 1 and leaves 4, which "abc" uses up. One byte more gives
		// -EXDEV, on which tools such as mv copy the files instead.
		if (len + (name[0] != '/') > left) {
			kfree(buf);
			return (char *)ERR_PTR(-EXDEV);
		}
		start -= len;
		left -= len;
		memcpy(start, name, len);
		if (start[0] == '/')
			break;
		*--start = '/';
		left--;
	}
	ret = kstrdup(start, GFP_KERNEL);
	kfree(buf);
	return ret ? ret : (char *)ERR_PTR(-ENOMEM);
}

// Records where the lower part of dentry lives. It must run before the move, while the names are
// still the old ones. An object that stays in its directory needs only its old name, one that
// leaves it an absolute path. An existing redirect already leads to the lower place and is kept,
// unless a relative one has to become absolute.
int ovl_set_redirect(struct dentry *dentry, bool same_dir)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	const char *redirect = ovl_redirect_of(dentry);
	bool absolute = !same_dir;
	char *text;
	int err;

	if (same_dir && !d_is_dir(dentry)) {
		struct dentry *lower = ovl_lower_of(dentry);

		// Other links of the lower file may lie in other directories, where a relative name would
		// lead to the wrong place.
		absolute = lower && d_inode(lower)->i_nlink > 1;
	}
	if (redirect && (!absolute || redirect[0] == '/'))
		return 0;
	if (absolute)
		text = ovl_absolute_redirect(dentry);
	else
		text = kstrndup((const char *)dentry->d_name.name, dentry->d_name.len, GFP_KERNEL);
	if (!text)
		return -ENOMEM;
	if (IS_ERR(text))
		return (int)PTR_ERR(text);
	err = ovl_set_private_attr(ofs, ovl_upper_of(dentry), OVL_XATTR_REDIRECT, text, strlen(text), -EXDEV);
	if (!err) {
		// The dentry keeps text from here on, so only the failure path frees it.
		ovl_redirect_set(dentry, text);
		return 0;
	}
	kfree(text);
	pr_warn_ratelimited("overlayfs: failed to set redirect (%i)\n", err);
	// Whatever the cause, the caller sees -EXDEV and can fall back to copying.
	return -EXDEV;
}

static int ovl_make_link(struct dentry *old, struct inode *newdir, struct dentry *newdentry)
{
	struct super_block *sb = old->d_sb;
	struct ovl_create_attrs attrs = {};
	struct inode *inode;
	int err = ovl_upper_want_write(sb);

	(void)newdir;
	if (err)
		return err;
	// old comes first, because the new name will be a hard link to its upper object; then the new
	// parent, which has to hold that link.
	err = ovl_copy_up_entry(old);
	if (!err)
		err = ovl_copy_up_entry(newdentry->d_parent);
	if (err)
		goto out_drop_write;
	// The new name must find the same lower data wherever it lives.
	if (ovl_is_metacopy(old)) {
		const struct cred *cred = ovl_as_mounter(sb);

		err = ovl_set_redirect(old, false);
		revert_creds(cred);
		if (err)
			goto out_drop_write;
	}
	// Once this succeeds, ovl_link_change_end must run on success and failure alike.
	err = ovl_link_change_begin(old);
	if (err)
		goto out_drop_write;
	inode = d_inode(old);
	// This reference is for the new dentry. If the link fails no dentry uses it, and iput gives it
	// back.
	ihold(inode);
	attrs.hardlink = ovl_upper_of(old);
	err = ovl_create_upper_entry(newdentry, inode, &attrs, ovl_path_kind(old) & OVL_PATH_ORIGIN);
	if (err)
		iput(inode);
	ovl_link_change_end(old);
out_drop_write:
	ovl_upper_drop_write(sb);
	return err;
}

// Removal never takes the count to 0 while another name still refers to the inode.
static void ovl_drop_one_link(struct dentry *dentry)
{
	struct inode *inode = d_inode(dentry);
	struct dentry *alias;
	bool hashed_alias = false;

	hlist_for_each_entry(alias, &inode->i_aliases, d_alias_link) {
		if (alias != dentry && !d_unhashed(alias)) {
			hashed_alias = true;
			break;
		}
	}
	// With a count of 2 it drops to 1. With a count of 1 it drops to 0 only if no other hashed
	// name is left, because changes below the overlay can make the count lower than the number of
	// names in use.
	if (inode->i_nlink > (hashed_alias ? 1u : 0u))
		drop_nlink(inode);
}

// Swaps an upper directory that holds nothing but whiteouts for an empty opaque one, since a real
// rmdir or rename fails while any entry is left. The swap is one exchange, so if the removal that
// follows fails, the name still shows an empty directory. Returns the new directory with a
// reference, or an error pointer.
struct dentry *ovl_replace_with_opaque_dir(struct dentry *dentry, struct list_head *whiteouts)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->work_dir;
	struct dentry *upperdir = ovl_upper_of(dentry->d_parent);
	struct dentry *upper = ovl_upper_of(dentry);
	struct path upperpath = {ovl_upper_mnt(ofs), upper};
	struct ovl_create_attrs attrs = {};
	struct vfs_kstat stat;
	struct dentry *opaquedir;
	int err;

	if (!workdir) {
		pr_warn("overlayfs: no work directory to replace a merged directory\n");
		return (struct dentry *)ERR_PTR(-EROFS);
	}
	err = ovl_lock_work_and_upper(workdir, upperdir);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	err = vfs_getattr(&upperpath, &stat, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT);
	if (err)
		goto out_unlock;
	err = -ESTALE;
	// Checked under the locks: upper must still be a directory in the place where the overlay
	// knows it.
	if (!S_ISDIR(stat.mode) || upper->d_parent != upperdir)
		goto out_unlock;
	attrs.mode = stat.mode;
	opaquedir = ovl_create_in_workdir(ofs, workdir, &attrs);
	err = PTR_ERR_OR_ZERO(opaquedir);
	if (err)
		goto out_unlock;
	// The source is the old upper directory, whose attributes users see. Private names are skipped
	// by this copy, so the opaque mark is stored separately.
	err = ovl_copy_up_xattrs(dentry->d_sb, &upperpath, opaquedir);
	if (!err)
		err = ovl_store_opaque(dentry, opaquedir, -EIO);
	if (!err) {
		inode_lock(d_inode(opaquedir));
		err = ovl_store_attr(ofs, opaquedir, &stat);
		inode_unlock(d_inode(opaquedir));
	}
	if (!err)
		err = ovl_real_rename(ofs, d_inode(workdir), opaquedir, d_inode(upperdir), upper, RENAME_EXCHANGE);
	if (err) {
		ovl_drop_temp(ofs, opaquedir, err);
		goto out_unlock;
	}
	// The old upper directory is in the work directory now: empty it and remove it.
	ovl_clear_upper_whiteouts(ofs, upper, whiteouts);
	ovl_cleanup_entry(ofs, d_inode(workdir), upper);
	unlock_rename(workdir, upperdir);
	// The dentry still refers to the old upper directory, which is gone, so the next lookup has to
	// build a new one.
	d_drop(dentry);
	return opaquedir;

out_unlock:
	unlock_rename(workdir, upperdir);
	return (struct dentry *)ERR_PTR(err);
}

// The name exists only in the upper layer: remove the upper entry.
static int ovl_remove_upper(struct dentry *dentry, bool is_dir, struct list_head *whiteouts)
{
	// With nothing below to hide, a real rmdir or unlink is enough. There can still be whiteouts
	// inside, as in a merged directory that was renamed to this place; it is then swapped for an
	// empty one first.
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *parent = dentry->d_parent;
	struct dentry *upperdir = ovl_upper_of(parent);
	struct inode *udir = d_inode(upperdir);
	struct dentry *opaquedir = nullptr, *upper;
	int err;

	if (!list_empty(whiteouts)) {
		opaquedir = ovl_replace_with_opaque_dir(dentry, whiteouts);
		if (IS_ERR(opaquedir))
			return (int)PTR_ERR(opaquedir);
	}
	inode_lock(udir);
	upper = ovl_lookup_real_name(ofs, dentry, upperdir);
	err = PTR_ERR_OR_ZERO(upper);
	if (err)
		goto out_unlock;
	err = -ESTALE;
	// The entry must be the directory just swapped in or the upper inode that the overlay knows.
	// Anything else came in from outside the mount and gets -ESTALE instead of being removed.
	if (opaquedir ? upper != opaquedir
		      : !ovl_upper_of(dentry) || d_inode(upper) != d_inode(ovl_upper_of(dentry)))
		goto out_dput;
	if (is_dir)
		err = vfs_rmdir(ovl_upper_idmap(ofs), udir, upper);
	else
		err = vfs_unlink(ovl_upper_idmap(ofs), udir, upper, nullptr);
	ovl_dir_changed(parent, ovl_path_kind(dentry) & OVL_PATH_ORIGIN);
	// Unhashed, so that the next use of the name looks it up anew.
	if (!err)
		d_drop(dentry);
out_dput:
	dput(upper);
out_unlock:
	inode_unlock(udir);
	dput(opaquedir);
	return err;
}

// The name exists below: a whiteout takes its upper place.
static int ovl_remove_and_whiteout(struct dentry *dentry, struct list_head *whiteouts)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	struct dentry *workdir = ofs->work_dir;
	struct dentry *parent = dentry->d_parent;
	struct dentry *upperdir = ovl_upper_of(parent);
	struct dentry *opaquedir = nullptr, *upper;
	int err;

	if (!workdir) {
		pr_warn("overlayfs: no work directory to leave a whiteout\n");
		return -EROFS;
	}
	// This takes and releases the locks of the work and upper directories itself, so it has to
	// come before they are locked here.
	if (!list_empty(whiteouts)) {
		opaquedir = ovl_replace_with_opaque_dir(dentry, whiteouts);
		if (IS_ERR(opaquedir))
			return (int)PTR_ERR(opaquedir);
	}
	err = ovl_lock_work_and_upper(workdir, upperdir);
	if (err)
		goto out_dput;
	upper = ovl_lookup_real_name(ofs, dentry, upperdir);
	err = PTR_ERR_OR_ZERO(upper);
	if (err)
		goto out_unlock;
	err = -ESTALE;
	// An object that was never copied up has no upper part to compare. Its upper name is then
	// free, and the whiteout simply fills it.
	if (opaquedir) {
		if (upper != opaquedir)
			goto out_dput_upper;
	} else if (ovl_upper_of(dentry) && d_inode(upper) != d_inode(ovl_upper_of(dentry))) {
		goto out_dput_upper;
	}
	err = ovl_replace_with_whiteout(ofs, upperdir, upper);
	if (!err)
		ovl_dir_changed(parent, true);
	// Done after a failure as well, so that the next lookup reads the real state.
	d_drop(dentry);
out_dput_upper:
	dput(upper);
out_unlock:
	unlock_rename(workdir, upperdir);
out_dput:
	dput(opaquedir);
	return err;
}

// Shared by unlink and rmdir. The check for emptiness collects the whiteouts inside the directory,
// and a list that is not empty makes the removal helpers swap in an opaque directory first.
// Whether a whiteout must stay behind depends only on the name existing in a lower layer.
static int ovl_remove_entry(struct dentry *dentry, bool is_dir)
{
	struct super_block *sb = dentry->d_sb;
	bool lower_positive = ovl_lower_has_name(dentry);
	const struct cred *old;
	LIST_HEAD(whiteouts);
	int err;

	// A purely upper directory needs no check here, because vfs_rmdir refuses it when it is not
	// empty.
	if (is_dir && (lower_positive || ovl_lower_of(dentry) ||
		       test_bit(OVL_I_MERGED_DIR, &OVL_I(d_inode(dentry))->flags))) {
		err = ovl_check_dir_empty(dentry, &whiteouts);
		if (err)
			goto out_free;
	}
	err = ovl_upper_want_write(sb);
	if (err)
		goto out_free;
	err = ovl_copy_up_entry(dentry->d_parent);
	if (err)
		goto out_drop_write;
	err = ovl_link_change_begin(dentry);
	if (err)
		goto out_drop_write;
	old = ovl_as_mounter(sb);
	if (!lower_positive)
		err = ovl_remove_upper(dentry, is_dir, &whiteouts);
	else
		err = ovl_remove_and_whiteout(dentry, &whiteouts);
	revert_creds(old);
	if (!err) {
		// A directory has a single name, so its count goes straight to 0; a file may have others.
		if (is_dir)
			clear_nlink(d_inode(dentry));
		else
			ovl_drop_one_link(dentry);
	}
	ovl_link_change_end(dentry);
	// The removal changed the upper inode, for example its change time, and the overlay inode
	// follows.
	if (ovl_upper_of(dentry))
		ovl_copy_real_attrs(d_inode(dentry));
out_drop_write:
	ovl_upper_drop_write(sb);
out_free:
	ovl_listing_free_entries(&whiteouts);
	return err;
}

static int ovl_remove_nondir(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	return ovl_remove_entry(dentry, false);
}

static int ovl_remove_dir(struct inode *dir, struct dentry *dentry)
{
	(void)dir;
	return ovl_remove_entry(dentry, true);
}

// Renaming in the upper layer needs no redirect for files and purely upper directories.
static bool ovl_may_move(struct dentry *dentry)
{
	// Moved without a redirect, a directory with a lower part would lose that part. It is refused,
	// and ovl_rename_entry answers -EXDEV.
	unsigned int kind = ovl_path_kind(dentry);

	if (ovl_redirect_create(OVL_FS(dentry->d_sb)) || !d_is_dir(dentry))
		return true;
	return (kind & OVL_PATH_UPPER) && !(kind & OVL_PATH_MERGE);
}

// Before a move: a redirect for what has a lower part, or opacity for a
// purely upper directory that goes into a merged parent.
static int ovl_redirect_or_opaque(struct dentry *dentry, struct dentry *newparent, bool same_dir)
{
	unsigned int kind = ovl_path_kind(dentry);

	if (!(kind & OVL_PATH_UPPER) || (kind & OVL_PATH_MERGE))
		return ovl_set_redirect(dentry, same_dir);
	// Without the mark, a lower directory that has the same name in the new parent would merge
	// into the moved one.
	if (d_is_dir(dentry) && !ovl_is_opaque(dentry) && (ovl_path_kind(newparent) & OVL_PATH_MERGE))
		return ovl_store_opaque(dentry, ovl_upper_of(dentry), -EXDEV);
	return 0;
}

// Works in three stages. First it chooses the flags of the real rename and copies up what takes
// part. Then, with both upper directories locked, it checks that the upper layer matches the
// dentries. Last it stores redirects or opaque marks and does one real rename. The labels at the
// end undo the stages in reverse order.
static int ovl_rename_entry(struct mnt_idmap *idmap, struct inode *olddir, struct dentry *old, struct inode *newdir,
			    struct dentry *newdentry, unsigned int flags)
{
	struct super_block *sb = old->d_sb;
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *oldparent = old->d_parent, *newparent = newdentry->d_parent;
	struct dentry *old_upperdir, *new_upperdir, *olddentry = nullptr, *newreal = nullptr, *trap;
	struct dentry *opaquedir = nullptr;
	bool overwrite = !(flags & RENAME_EXCHANGE);
	bool same_dir = olddir == newdir;
	bool is_dir = d_is_dir(old);
	bool new_is_dir = d_is_dir(newdentry);
	bool cleanup_whiteout = false, link_change = false;
	bool old_origin, new_origin;
	unsigned int realflags = 0;
	const struct cred *cred = nullptr;
	LIST_HEAD(whiteouts);
	int err;

	(void)idmap;
	if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
		return -EINVAL;
	// The VFS has already checked for an existing target. Passed on, the flag would fail on a
	// whiteout, which to users is a free name.
	flags &= ~RENAME_NOREPLACE;
	err = -EXDEV;
	if (!ovl_may_move(old) || (!overwrite && !ovl_may_move(newdentry)))
		goto out_free;
	// A merged target can look empty while its upper part holds whiteouts; they are collected here
	// for the swap below.
	if (overwrite && new_is_dir && (ovl_lower_of(newdentry) ||
					test_bit(OVL_I_MERGED_DIR, &OVL_I(d_inode(newdentry))->flags))) {
		err = ovl_check_dir_empty(newdentry, &whiteouts);
		if (err)
			goto out_free;
	}
	// If the old name exists below, a whiteout must end up there: the real rename leaves a new
	// one, or, when the target is a whiteout, the exchange puts that one there. If it does not, a
	// directory moving onto a whiteout also needs an exchange, and the whiteout is removed
	// afterwards. In the remaining cases a plain rename will do.
	if (overwrite) {
		if (ovl_lower_has_name(old)) {
			// The old place must stay hidden: a whiteout goes there.
			if (!ovl_is_whiteout_dentry(newdentry))
				realflags = RENAME_WHITEOUT;
			else
				realflags = RENAME_EXCHANGE;
		} else if (is_dir && ovl_is_whiteout_dentry(newdentry)) {
			realflags = RENAME_EXCHANGE;
			cleanup_whiteout = true;
		}
	} else {
		realflags = RENAME_EXCHANGE;
	}

	err = ovl_upper_want_write(sb);
	if (err)
		goto out_free;
	err = ovl_copy_up_entry(old);
	if (!err)
		err = ovl_copy_up_entry(newparent);
	if (err)
		goto out_drop_write;
	if (!overwrite) {
		err = ovl_copy_up_entry(newdentry);
		if (err)
			goto out_drop_write;
	} else if (d_inode(newdentry)) {
		// A target that is overwritten loses a link, so its count is guarded from here until
		// ovl_link_change_end.
		err = ovl_link_change_begin(newdentry);
		if (err)
			goto out_drop_write;
		link_change = true;
	}
	old_origin = ovl_path_kind(old) & OVL_PATH_ORIGIN;
	new_origin = d_inode(newdentry) && (ovl_path_kind(newdentry) & OVL_PATH_ORIGIN);

	cred = ovl_as_mounter(sb);
	if (!list_empty(&whiteouts)) {
		// Locks the work and upper directories on its own, so it must be finished before
		// lock_rename below.
		opaquedir = ovl_replace_with_opaque_dir(newdentry, &whiteouts);
		err = PTR_ERR_OR_ZERO(opaquedir);
		if (err) {
			// The exit path calls dput on this pointer, which must not see an error pointer.
			opaquedir = nullptr;
			goto out_revert;
		}
	}
	old_upperdir = ovl_upper_of(oldparent);
	new_upperdir = ovl_upper_of(newparent);
	// A parent that receives an object with a lower origin is marked before the object arrives.
	// Within one directory nothing new comes in.
	if (!same_dir) {
		if (old_origin) {
			err = ovl_mark_impure(newparent, new_upperdir);
			if (err)
				goto out_revert;
		}
		if (!overwrite && new_origin) {
			err = ovl_mark_impure(oldparent, old_upperdir);
			if (err)
				goto out_revert;
		}
	}

	// trap is set if one of the directories lies inside the other. Moving or replacing it would
	// cut the tree or make a loop, so it is compared with both entries below.
	trap = lock_rename(new_upperdir, old_upperdir);
	olddentry = ovl_lookup_real_name(ofs, old, old_upperdir);
	err = PTR_ERR_OR_ZERO(olddentry);
	if (err) {
		olddentry = nullptr;
		goto out_unlock;
	}
	err = -ESTALE;
	// The real entry must still be the one that the overlay has for old, as its name was looked up
	// only now under the lock.
	if (d_inode(olddentry) != d_inode(ovl_upper_of(old)))
		goto out_unlock;
	newreal = ovl_lookup_real_name(ofs, newdentry, new_upperdir);
	err = PTR_ERR_OR_ZERO(newreal);
	if (err) {
		newreal = nullptr;
		goto out_unlock;
	}
	err = -ESTALE;
	// Three states of the target are accepted: the upper object known to the overlay (or the
	// opaque directory just put there), a whiteout where the dentry is opaque, and, when
	// overwriting, no entry.
	if (d_inode(newdentry) && ovl_upper_of(newdentry)) {
		if (opaquedir ? newreal != opaquedir : d_inode(newreal) != d_inode(ovl_upper_of(newdentry)))
			goto out_unlock;
	} else if (d_inode(newreal)) {
		if (!ovl_is_real_whiteout(newreal) || !ovl_is_opaque(newdentry))
			goto out_unlock;
	} else if (!overwrite) {
		goto out_unlock;
	}
	// Two names of one inode are refused as well: a real rename between them does nothing, while
	// the code below would count it as done.
	if (olddentry == trap || newreal == trap || d_inode(olddentry) == d_inode(newreal))
		goto out_unlock;

	// Stored before the rename. After a crash in between, the redirect still leads to the right
	// lower object; the other order could leave a moved directory without its lower part.
	err = ovl_redirect_or_opaque(old, newparent, same_dir);
	if (!err && !overwrite && d_inode(newdentry))
		err = ovl_redirect_or_opaque(newdentry, oldparent, same_dir);
	if (err)
		goto out_unlock;

	err = ovl_real_rename(ofs, d_inode(old_upperdir), olddentry, d_inode(new_upperdir), newreal, realflags);
	if (err)
		goto out_unlock;
	// The exchange put the whiteout at the old place: remove it there.
	if (cleanup_whiteout)
		ovl_cleanup_entry(ofs, d_inode(old_upperdir), newreal);
	if (overwrite && d_inode(newdentry)) {
		// The target has lost its name: a directory is gone for good, a file may live on under
		// another one.
		if (new_is_dir)
			clear_nlink(d_inode(newdentry));
		else
			ovl_drop_one_link(newdentry);
	}
	// The second argument tells each parent whether an object with an origin came or went; in an
	// exchange both objects count for both parents.
	ovl_dir_changed(oldparent, old_origin || (!overwrite && new_origin));
	ovl_dir_changed(newparent, old_origin || new_origin);
	ovl_copy_real_attrs(d_inode(old));
	if (d_inode(newdentry) && ovl_upper_of(newdentry))
		ovl_copy_real_attrs(d_inode(newdentry));

out_unlock:
	// dput accepts null, so an early exit only has to leave these pointers null.
	dput(newreal);
	dput(olddentry);
	unlock_rename(new_upperdir, old_upperdir);
out_revert:
	revert_creds(cred);
	if (link_change)
		ovl_link_change_end(newdentry);
out_drop_write:
	ovl_upper_drop_write(sb);
out_free:
	dput(opaquedir);
	ovl_listing_free_entries(&whiteouts);
	return err;
}

// Operations of directories in the merged tree. create, mkdir, mknod and symlink all lead to
// ovl_create_new_object, unlink and rmdir to ovl_remove_entry.
const struct inode_operations ovl_dir_inode_operations = {
	.lookup = ovl_lookup,
	.permission = ovl_check_permission,
	.get_inode_acl = ovl_acl_for_inode,
	.create = ovl_make_file,
	.link = ovl_make_link,
	.unlink = ovl_remove_nondir,
	.symlink = ovl_make_symlink,
	.mkdir = ovl_make_dir,
	.rmdir = ovl_remove_dir,
	.mknod = ovl_make_node,
	.rename = ovl_rename_entry,
	.setattr = ovl_change_attr,
	.getattr = ovl_report_attr,
	.listxattr = ovl_list_xattrs,
	.update_time = ovl_touch_time,
	.get_acl = ovl_acl_for_dentry,
	.set_acl = ovl_store_acl,
	.fileattr_set = ovl_fileattr_store,
	.fileattr_get = ovl_fileattr_fetch,
};
