// Copy-up: lower objects are read-only through the overlay until copying
// them into the upper layer exists. An object that already lives in the
// upper layer needs no copy. The file-handle record of a real inode, which
// copy-up stores as an origin and lookups compare, is made here.
#include "overlay.h"

#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/exportfs.h>
#include <zelvo/slab.h>

int ovl_copy_up_entry(struct dentry *dentry) { return ovl_upper_of(dentry) ? 0 : -EROFS; }

int ovl_copy_up_full(struct dentry *dentry)
{
	if (ovl_upper_of(dentry) && ovl_upper_has_data(d_inode(dentry)))
		return 0;
	return -EROFS;
}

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
	return err == -EPERM ? 0 : err;
}
