// Reading real directories for the mount: whether the upper file system
// reports entry types, and the removal of what an earlier mount left in
// the work directory.
#include "overlay.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/file.h>
#include <zelvo/namei.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

struct ovl_dtype_probe {
	struct dir_context ctx;
	bool d_type_supported;
};

static bool ovl_dtype_filler(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int d_type)
{
	auto *probe = container_of(ctx, struct ovl_dtype_probe, ctx);

	if (!(namelen == 1 && name[0] == '.') && !(namelen == 2 && name[0] == '.' && name[1] == '.') && d_type)
		probe->d_type_supported = true;
	return true;
}

int ovl_dtype_supported(struct ovl_fs *ofs, const struct path *realpath)
{
	struct ovl_dtype_probe probe = {};
	struct file *file;
	int err;

	(void)ofs;
	probe.ctx.actor = ovl_dtype_filler;
	file = dentry_open(realpath, O_RDONLY | O_DIRECTORY, current_cred());
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	err = iterate_dir(file, &probe.ctx);
	fput(file);
	return err ? err : probe.d_type_supported;
}

// The names of a directory, one after another, each ended by a NUL.
struct ovl_name_list {
	struct dir_context ctx;
	char *buf;
	size_t len, size;
	int err;
};

static bool ovl_list_filler(struct dir_context *ctx, const char *name, int namelen, loff_t, u64, unsigned int)
{
	auto *list = container_of(ctx, struct ovl_name_list, ctx);

	if ((namelen == 1 && name[0] == '.') || (namelen == 2 && name[0] == '.' && name[1] == '.'))
		return true;
	if (list->len + (size_t)namelen + 1 > list->size) {
		size_t size = list->size ? list->size * 2 : 256;
		while (size < list->len + (size_t)namelen + 1)
			size *= 2;
		char *grown = (char *)krealloc(list->buf, size, GFP_KERNEL);
		if (!grown) {
			list->err = -ENOMEM;
			return false;
		}
		list->buf = grown;
		list->size = size;
	}
	memcpy(list->buf + list->len, name, (size_t)namelen);
	list->len += (size_t)namelen;
	list->buf[list->len++] = '\0';
	return true;
}

static int ovl_list_names(struct vfsmount *mnt, struct dentry *dir, struct ovl_name_list *list)
{
	struct path path = {mnt, dir};
	struct file *file;
	int err;

	list->ctx.actor = ovl_list_filler;
	file = dentry_open(&path, O_RDONLY | O_DIRECTORY, current_cred());
	if (IS_ERR(file))
		return (int)PTR_ERR(file);
	err = iterate_dir(file, &list->ctx);
	fput(file);
	return err ? err : list->err;
}

int ovl_work_entry_cleanup(struct ovl_fs *ofs, struct inode *dir, struct vfsmount *mnt, struct dentry *dentry,
			   int level)
{
	struct ovl_name_list list = {};
	int err;

	if (!d_is_dir(dentry) || level > 1)
		return ovl_cleanup_entry(ofs, dir, dentry);
	err = vfs_rmdir(ovl_upper_idmap(ofs), dir, dentry);
	if (!err)
		return 0;

	inode_unlock(dir);
	err = ovl_list_names(mnt, dentry, &list);
	if (!err && level == 1 && !strcmp((const char *)dentry->d_name.name, "incompat") && list.len) {
		pr_err("overlayfs: overlay with incompat feature '%s' cannot be mounted\n", list.buf);
		err = -EINVAL;
	}
	if (!err) {
		inode_lock(d_inode(dentry));
		for (size_t off = 0; off < list.len && !err; off += strlen(list.buf + off) + 1) {
			const char *name = list.buf + off;
			struct dentry *child = lookup_one(ovl_upper_idmap(ofs), name, dentry, (int)strlen(name));
			if (IS_ERR(child))
				continue;
			if (d_inode(child))
				err = ovl_work_entry_cleanup(ofs, d_inode(dentry), mnt, child, level + 1);
			dput(child);
		}
		inode_unlock(d_inode(dentry));
	}
	kfree(list.buf);
	inode_lock(dir);
	if (!err)
		err = ovl_cleanup_entry(ofs, dir, dentry);
	return err;
}
