// The real-object operations in work directories that the mount's probes
// and set-up use: fresh temporary names, directories and files made there,
// and their removal.
#include "overlay.h"

#include <zelvo/atomic.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/sprintf.h>
#include <zelvo/namei.h>

static atomic_t ovl_temp_counter = ATOMIC_INIT(0);

struct dentry *ovl_new_temp_entry(struct ovl_fs *ofs, struct dentry *work_dir)
{
	char name[20];
	struct dentry *temp;

	snprintf(name, sizeof(name), "#%x", (unsigned int)atomic_inc_return(&ovl_temp_counter));
	temp = lookup_one(ovl_upper_idmap(ofs), name, work_dir, (int)strlen(name));
	if (!IS_ERR(temp) && d_inode(temp)) {
		pr_err("overlayfs: workdir/%s already exists\n", name);
		dput(temp);
		return (struct dentry *)ERR_PTR(-EIO);
	}
	return temp;
}

int ovl_mkdir_upper(struct ovl_fs *ofs, struct inode *dir, struct dentry **newdentry, umode_t mode)
{
	struct dentry *d = *newdentry;
	int err = vfs_mkdir(ovl_upper_idmap(ofs), dir, d, mode);

	if (err || !d_unhashed(d))
		return err;
	// The file system made the directory but left the dentry negative: ask again.
	struct dentry *again = lookup_one(ovl_upper_idmap(ofs), (const char *)d->d_name.name, d->d_parent,
					  (int)d->d_name.len);
	if (IS_ERR(again)) {
		err = (int)PTR_ERR(again);
		pr_warn("overlayfs: failed lookup after mkdir (%pd2, err=%i).\n", d, err);
		return err;
	}
	dput(d);
	*newdentry = again;
	return 0;
}

struct dentry *ovl_make_real_object(struct ovl_fs *ofs, struct inode *dir, struct dentry *newdentry, umode_t mode)
{
	int err;

	if (IS_ERR(newdentry))
		return newdentry;
	err = -ESTALE;
	if (d_inode(newdentry))
		goto out;
	switch (mode & S_IFMT) {
	case S_IFREG:
		err = vfs_create(ovl_upper_idmap(ofs), dir, newdentry, mode, true);
		break;
	case S_IFDIR:
		err = ovl_mkdir_upper(ofs, dir, &newdentry, mode);
		break;
	default:
		err = -EPERM;
		break;
	}
	if (!err && d_really_is_negative(newdentry))
		err = -EIO;
out:
	if (err) {
		dput(newdentry);
		return (struct dentry *)ERR_PTR(err);
	}
	return newdentry;
}

struct dentry *ovl_create_in_workdir(struct ovl_fs *ofs, struct dentry *work_dir, umode_t mode)
{
	return ovl_make_real_object(ofs, d_inode(work_dir), ovl_new_temp_entry(ofs, work_dir), mode);
}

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
