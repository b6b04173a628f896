// The stored file-handle records of the overlay: reading an "origin" or
// "upper" record, comparing one with what an object stores, decoding one
// in a layer, the names of index entries (a record in hexadecimal), index
// lookups and the check of an index entry at mount.
#include "overlay.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/ctype.h>
#include <zelvo/exportfs.h>
#include <zelvo/namei.h>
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

static int ovl_layer_acceptable(void *ctx, struct dentry *dentry)
{
	auto *mnt = (struct vfsmount *)ctx;

	if (!d_is_dir(dentry))
		return 1;
	if (d_unhashed(dentry))
		return 0;
	return is_subdir(dentry, mnt->mnt_root);
}

struct dentry *ovl_decode_in_layer(struct ovl_fs *ofs, const struct ovl_fh *fh, struct vfsmount *mnt,
				   bool connected)
{
	static const u8 zero_uuid[16] = {};
	struct dentry *real;
	int bytes;

	if (!capable(CAP_DAC_READ_SEARCH))
		return nullptr;
	if (ofs->opts.uuid_mode != OVL_UUID_OFF ? memcmp(fh->fb.uuid, mnt->mnt_sb->s_uuid, 16)
						 : memcmp(fh->fb.uuid, zero_uuid, 16))
		return nullptr;
	bytes = fh->fb.len - (int)sizeof(struct ovl_fb);
	real = exportfs_decode_fh(mnt, (struct fid *)((u8 *)fh + sizeof(struct ovl_fh)), bytes >> 2, fh->fb.type,
				  connected ? ovl_layer_acceptable : nullptr, mnt);
	if (IS_ERR(real)) {
		// A lower object that is gone is no origin; an upper one is an error.
		if (PTR_ERR(real) == -ESTALE && !(fh->fb.flags & OVL_FH_FLAG_PATH_UPPER))
			real = nullptr;
		return real;
	}
	if (real && ovl_unusable_dentry(real)) {
		dput(real);
		real = nullptr;
	}
	return real;
}

int ovl_check_origin_fh(struct ovl_fs *ofs, const struct ovl_fh *fh, bool connected, struct dentry *upper,
			struct ovl_path **stackp)
{
	struct dentry *origin = nullptr;
	unsigned int i;

	for (i = 1; i < ofs->layer_count - ofs->data_layer_count; i++) {
		struct ovl_layer *layer = &ofs->layers[i];
		if (layer->fs_slot && layer->real_fs->bad_uuid)
			continue;
		origin = ovl_decode_in_layer(ofs, fh, layer->mnt, connected);
		if (origin)
			break;
	}
	if (!origin)
		return -ESTALE;
	if (IS_ERR(origin))
		return (int)PTR_ERR(origin);
	if (upper && !ovl_is_real_whiteout(upper) &&
	    ((d_inode(upper)->i_mode ^ d_inode(origin)->i_mode) & S_IFMT)) {
		pr_warn_ratelimited("overlayfs: invalid origin (%pd2, ftype=%x, origin ftype=%x).\n", upper,
				    d_inode(upper)->i_mode & S_IFMT, d_inode(origin)->i_mode & S_IFMT);
		dput(origin);
		return -ESTALE;
	}
	if (!*stackp) {
		*stackp = ovl_paths_new(1);
		if (!*stackp) {
			dput(origin);
			return -ENOMEM;
		}
	}
	(*stackp)[0] = {&ofs->layers[i], origin};
	return 0;
}

int ovl_verify_set_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, struct dentry *real,
		      bool is_upper, bool store)
{
	struct ovl_fh *fh = ovl_encode_real_handle(ofs, d_inode(real), is_upper);
	int err;

	if (IS_ERR(fh)) {
		err = (int)PTR_ERR(fh);
		fh = nullptr;
		goto fail;
	}
	err = ovl_match_fh(ofs, dentry, kind, fh);
	if (err == -ENODATA && store)
		err = ovl_setxattr_plain(ofs, dentry, kind, &fh->fb, fh->fb.len);
	if (err)
		goto fail;
out:
	kfree(fh);
	return err;
fail:
	pr_warn_ratelimited("overlayfs: failed to verify %s (%pd2, ino=%lu, err=%i)\n", is_upper ? "upper" : "origin",
			    real, d_inode(real) ? d_inode(real)->i_number : 0, err);
	goto out;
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

int ovl_index_name(struct ovl_fs *ofs, struct dentry *origin, struct qstr *name)
{
	struct ovl_fh *fh = ovl_encode_real_handle(ofs, d_inode(origin), false);
	int err;

	if (IS_ERR(fh))
		return (int)PTR_ERR(fh);
	err = ovl_index_name_of_fh(fh, name);
	kfree(fh);
	return err;
}

struct dentry *ovl_index_by_fh(struct ovl_fs *ofs, const struct ovl_fh *fh)
{
	struct qstr name;
	struct dentry *index;
	int err = ovl_index_name_of_fh(fh, &name);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	index = lookup_one_positive_unlocked(ovl_upper_idmap(ofs), (const char *)name.name, ofs->index_dir,
					     (int)name.len);
	kfree(name.name);
	if (IS_ERR(index))
		return PTR_ERR(index) == -ENOENT ? nullptr : index;
	if (ovl_is_real_whiteout(index))
		err = -ESTALE;
	else if (ovl_unusable_dentry(index))
		err = -EIO;
	if (err) {
		dput(index);
		return (struct dentry *)ERR_PTR(err);
	}
	return index;
}

struct dentry *ovl_lookup_index(struct ovl_fs *ofs, struct dentry *upper, struct dentry *origin, bool verify)
{
	struct inode *oinode = d_inode(origin);
	struct dentry *index;
	struct qstr name;
	int err = ovl_index_name(ofs, origin, &name);

	if (err)
		return (struct dentry *)ERR_PTR(err);
	index = lookup_one_positive_unlocked(ovl_upper_idmap(ofs), (const char *)name.name, ofs->index_dir,
					     (int)name.len);
	if (IS_ERR(index)) {
		err = (int)PTR_ERR(index);
		if (err == -ENOENT) {
			index = nullptr;
			goto out;
		}
		pr_warn_ratelimited("overlayfs: failed inode index lookup (ino=%lu, key=%.*s, err=%i);\n"
				    "overlayfs: mount with '-o index=off' to disable inodes index.\n",
				    oinode->i_number, (int)name.len, (const char *)name.name, err);
		goto out;
	}
	if (ovl_is_real_whiteout(index) && !verify) {
		dput(index);
		index = (struct dentry *)ERR_PTR(-ESTALE);
		goto out;
	}
	if (ovl_unusable_dentry(index) || ovl_is_real_whiteout(index) ||
	    ((d_inode(index)->i_mode ^ oinode->i_mode) & S_IFMT)) {
		pr_warn_ratelimited("overlayfs: bad index found (index=%pd2, ftype=%x, origin ftype=%x).\n", index,
				    d_inode(index)->i_mode & S_IFMT, oinode->i_mode & S_IFMT);
		dput(index);
		index = (struct dentry *)ERR_PTR(-EIO);
		goto out;
	}
	if (d_is_dir(origin) && verify) {
		if (!upper) {
			pr_warn_ratelimited(
				"overlayfs: suspected uncovered redirected dir found (origin=%pd2, index=%pd2).\n",
				origin, index);
			dput(index);
			index = (struct dentry *)ERR_PTR(-EIO);
			goto out;
		}
		err = ovl_verify_set_fh(ofs, index, OVL_XATTR_UPPER, upper, true, false);
		if (err) {
			if (err == -ESTALE)
				pr_warn_ratelimited("overlayfs: suspected multiply redirected dir found (upper=%pd2, "
						    "origin=%pd2, index=%pd2).\n",
						    upper, origin, index);
			dput(index);
			index = (struct dentry *)ERR_PTR(-EIO);
		}
		goto out;
	}
	if (upper && d_inode(index) != d_inode(upper)) {
		dput(index);
		index = nullptr;
	}
out:
	kfree(name.name);
	return index;
}

struct dentry *ovl_index_upper(struct ovl_fs *ofs, struct dentry *index, bool connected)
{
	struct ovl_fh *fh;
	struct dentry *upper;

	if (!d_is_dir(index))
		return dget(index);
	fh = ovl_get_fh(ofs, index, OVL_XATTR_UPPER);
	if (IS_ERR_OR_NULL(fh))
		return fh ? (struct dentry *)ERR_PTR(PTR_ERR(fh)) : nullptr;
	upper = ovl_decode_in_layer(ofs, fh, ovl_upper_mnt(ofs), connected);
	kfree(fh);
	if (IS_ERR_OR_NULL(upper))
		return upper ? upper : (struct dentry *)ERR_PTR(-ESTALE);
	if (!d_is_dir(upper)) {
		pr_warn_ratelimited("overlayfs: invalid index upper (%pd2, upper=%pd2).\n", index, upper);
		dput(upper);
		return (struct dentry *)ERR_PTR(-EIO);
	}
	return upper;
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
	struct dentry *upper = nullptr;
	struct ovl_path *stack = nullptr;
	int err;

	if (!d_inode(index))
		return 0;
	err = ovl_index_name_decode((const char *)index->d_name.name, index->d_name.len, &fh);
	if (err)
		goto fail;
	if (ovl_is_real_whiteout(index))
		goto out;
	// Directory entries are only checked where file handles are exported.
	if (d_is_dir(index) && !ofs->opts.nfs_export)
		goto out;
	upper = ovl_index_upper(ofs, index, false);
	if (IS_ERR_OR_NULL(upper)) {
		err = upper ? (int)PTR_ERR(upper) : -ESTALE;
		upper = nullptr;
		if (err == -ESTALE)
			goto orphan;
		goto fail;
	}
	err = ovl_match_fh(ofs, upper, OVL_XATTR_ORIGIN, fh);
	if (err)
		goto fail;
	if (!d_is_dir(index) && d_inode(index)->i_nlink == 1) {
		err = ovl_check_origin_fh(ofs, fh, false, index, &stack);
		if (err)
			goto fail;
		// Only the index keeps the object when no lower name is left either.
		if (!ovl_get_nlink(ofs, stack[0].dentry, index, 0))
			goto orphan;
	}
out:
	dput(upper);
	if (stack)
		ovl_paths_free(stack, 1);
	kfree(fh);
	return err;
fail:
	pr_warn_ratelimited("overlayfs: failed to verify index (%pd2, ftype=%x, err=%i)\n", index,
			    d_inode(index)->i_mode & S_IFMT, err);
	goto out;
orphan:
	pr_warn_ratelimited("overlayfs: orphan index entry (%pd2, ftype=%x, nlink=%u)\n", index,
			    d_inode(index)->i_mode & S_IFMT, d_inode(index)->i_nlink);
	err = -ENOENT;
	goto out;
}
