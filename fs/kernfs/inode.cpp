// Kernfs node attributes: the record of owner, group and times a node
// gets once something differs from the defaults.
#include "kernfs-internal.h"

#include <zelvo/fs.h>
#include <zelvo/errno.h>
#include <zelvo/stat.h>
#include <zelvo/timekeeping.h>

struct kernfs_iattrs *kernfs_iattrs(struct kernfs_node *kn, bool alloc)
{
	struct kernfs_iattrs *attrs = kn->iattr;

	if (attrs || !alloc)
		return attrs;
	attrs = (struct kernfs_iattrs *)kmem_cache_zalloc(kernfs_iattrs_cache, GFP_KERNEL);
	if (!attrs)
		return nullptr;
	attrs->ia_uid = GLOBAL_ROOT_UID;
	attrs->ia_gid = GLOBAL_ROOT_GID;
	ktime_get_real_ts64(&attrs->ia_atime);
	attrs->ia_mtime = attrs->ia_atime;
	attrs->ia_ctime = attrs->ia_atime;
	atomic_set(&attrs->nr_user_xattrs, 0);
	atomic_set(&attrs->user_xattr_size, 0);
	kn->iattr = attrs;
	return attrs;
}

int __kernfs_setattr(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_iattrs *attrs = kernfs_iattrs(kn, true);
	unsigned int valid = iattr->ia_valid;

	if (!attrs)
		return -ENOMEM;
	if (valid & ATTR_UID)
		attrs->ia_uid = iattr->ia_vfsuid;
	if (valid & ATTR_GID)
		attrs->ia_gid = iattr->ia_vfsgid;
	if (valid & ATTR_ATIME)
		attrs->ia_atime = iattr->ia_atime;
	if (valid & ATTR_MTIME)
		attrs->ia_mtime = iattr->ia_mtime;
	if (valid & ATTR_CTIME)
		attrs->ia_ctime = iattr->ia_ctime;
	if (valid & ATTR_MODE)
		kn->mode = iattr->ia_mode;
	return 0;
}

int kernfs_set_attributes(struct kernfs_node *kn, const struct iattr *iattr)
{
	struct kernfs_root *root = kernfs_root_of(kn);
	int ret;

	down_write(&root->kernfs_iattr_rwsem);
	ret = __kernfs_setattr(kn, iattr);
	up_write(&root->kernfs_iattr_rwsem);
	return ret;
}
