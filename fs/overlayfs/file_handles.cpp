// The stored file-handle records of the overlay: reading an "origin" or
// "upper" record, comparing one with what an object stores, the names of
// index entries (a record in hexadecimal) and the check of an index entry
// at mount.
#include "overlay.h"

#include <zelvo/ctype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

struct ovl_fh *ovl_get_fh(struct ovl_fs *ofs, struct dentry *upper, enum ovl_xattr kind)
{
	struct path path = {ovl_upper_mnt(ofs), upper};
	ssize_t res;
	struct ovl_fh *fh;
	int err;

	res = ovl_getxattr_path(ofs, &path, kind, nullptr, 0);
	if (res == -ENODATA || res == -EOPNOTSUPP || res == 0)
		return nullptr;
	if (res < 0)
		goto fail;
	fh = (struct ovl_fh *)kzalloc(3 + (size_t)res, GFP_KERNEL);
	if (!fh)
		return (struct ovl_fh *)ERR_PTR(-ENOMEM);
	res = ovl_getxattr_path(ofs, &path, kind, &fh->fb, (size_t)res);
	if (res < 0) {
		kfree(fh);
		goto fail;
	}
	err = ovl_check_fh_header(&fh->fb, (size_t)res);
	if (err) {
		if (err != -ENODATA)
			pr_warn_ratelimited("overlayfs: invalid origin (%*phN)\n", (int)res, &fh->fb);
		kfree(fh);
		return nullptr;
	}
	return fh;
fail:
	pr_warn_ratelimited("overlayfs: failed to get origin (%i)\n", (int)res);
	return nullptr;
}

int ovl_match_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, const struct ovl_fh *fh)
{
	struct ovl_fh *ofh = ovl_get_fh(ofs, dentry, kind);
	int err = 0;

	if (IS_ERR(ofh))
		return (int)PTR_ERR(ofh);
	if (!ofh)
		return -ENODATA;
	if (fh->fb.len != ofh->fb.len || memcmp(&fh->fb, &ofh->fb, fh->fb.len))
		err = -ESTALE;
	kfree(ofh);
	return err;
}

int ovl_index_name_of_fh(const struct ovl_fh *fh, struct qstr *name)
{
	int n = fh->fb.len * 2;
	char *s = (char *)kzalloc((size_t)n + 1, GFP_KERNEL);

	if (!s)
		return -ENOMEM;
	bin2hex(s, &fh->fb, fh->fb.len);
	name->name = (const unsigned char *)s;
	name->len = (u32)n;
	return 0;
}

int ovl_index_name_decode(const char *name, size_t len, struct ovl_fh **fhp)
{
	struct ovl_fh *fh;
	int err;

	// The shortest record, 21 bytes of header, names itself in 42 characters.
	if (len < sizeof(struct ovl_fb) * 2 || len % 2)
		return -EINVAL;
	fh = (struct ovl_fh *)kzalloc(3 + len / 2, GFP_KERNEL);
	if (!fh)
		return -ENOMEM;
	err = hex2bin((u8 *)&fh->fb, name, len / 2) ? -EINVAL : ovl_check_fh_header(&fh->fb, len / 2);
	if (err) {
		kfree(fh);
		return err;
	}
	*fhp = fh;
	return 0;
}

int ovl_verify_index(struct ovl_fs *ofs, struct dentry *index)
{
	struct ovl_fh *fh = nullptr;
	int err;

	if (!d_inode(index))
		return 0;
	err = ovl_index_name_decode((const char *)index->d_name.name, index->d_name.len, &fh);
	if (err)
		goto fail;
	err = 0;
	if (ovl_is_real_whiteout(index))
		goto out;
	if (d_is_dir(index) && !ofs->opts.nfs_export)
		goto out;
	if (d_is_dir(index)) {
		// The upper directory a directory entry names is found through file
		// handles, which come with their own code: it is left as it is.
		goto out;
	}
	// A non-directory entry is itself the upper object: its origin must be the name's record.
	err = ovl_match_fh(ofs, index, OVL_XATTR_ORIGIN, fh);
	if (err)
		goto fail;
	if (d_inode(index)->i_nlink == 1) {
		// No upper name is left; unless the stored count says so, lower
		// names may still use the entry (their count needs the origin,
		// which is decoded through file handles).
		struct path path = {ovl_upper_mnt(ofs), index};
		char buf[13];
		char kind = 0;
		int delta = 0;
		int n = (int)ovl_getxattr_path(ofs, &path, OVL_XATTR_NLINK, buf, sizeof(buf) - 1);
		if (n >= 0 && !ovl_nlink_text_parse(buf, n, &kind, &delta) && kind == 'U' && 1 + delta < 1) {
			pr_warn_ratelimited("overlayfs: orphan index entry (%pd2, ftype=%x, nlink=%u)\n", index,
					    d_inode(index)->i_mode & S_IFMT, d_inode(index)->i_nlink);
			err = -ENOENT;
		}
	}
out:
	kfree(fh);
	return err;
fail:
	pr_warn_ratelimited("overlayfs: failed to verify index (%pd2, ftype=%x, err=%i)\n", index,
			    d_inode(index)->i_mode & S_IFMT, err);
	goto out;
}
