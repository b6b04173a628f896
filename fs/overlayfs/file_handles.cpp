// The stored file-handle records of the overlay: reading an "origin" or
// "upper" record, comparing one with what an object stores, decoding one
// in a layer, the names of index entries (a record in hexadecimal), index
// lookups and the check of an index entry at mount; and the handles the
// overlay hands out for its own objects, which wrap the handle of the upper
// object or of the copy-up origin, and their decoding back into overlay
// dentries.
#include "overlay.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/ctype.h>
#include <zelvo/exportfs.h>
#include <zelvo/namei.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>

// Reads the record in two steps, first asking for its size and then for its bytes. Null covers an
// absent record, a failed read and a malformed one alike, so callers can't tell these apart; the
// only error pointer is -ENOMEM. The caller frees the result.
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
	// The record proper starts 3 bytes into struct ovl_fh, so the buffer is 3 bytes longer than
	// the value: a 29-byte record takes 32 bytes, and the file id behind the header starts at byte
	// 24, a multiple of 4.
	fh = (struct ovl_fh *)kzalloc(3 + (size_t)res, GFP_KERNEL);
	if (!fh)
		return (struct ovl_fh *)ERR_PTR(-ENOMEM);
	res = ovl_getxattr_path(ofs, &path, kind, &fh->fb, (size_t)res);
	if (res < 0) {
		kfree(fh);
		goto fail;
	}
	// The header is checked against the length the second read returned, not against the first
	// answer, because the value may have changed between the two calls.
	err = ovl_check_fh_header(&fh->fb, (size_t)res);
	if (err) {
		// -ENODATA from the header check gives null without a warning; other header errors are
		// logged first and then also give null.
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

// Returns 0 when the stored record equals fh, -ENODATA when ovl_get_fh finds none it can use,
// -ESTALE when they differ, or -ENOMEM. ovl_verify_set_fh relies on -ENODATA being distinct from
// -ESTALE to decide whether it may store.
int ovl_match_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, const struct ovl_fh *fh)
{
	struct ovl_fh *ofh = ovl_get_fh(ofs, dentry, kind);
	int err = 0;

	if (IS_ERR(ofh))
		return (int)PTR_ERR(ofh);
	if (!ofh)
		return -ENODATA;
	// The lengths are compared first, so memcmp never runs past the end of the shorter record.
	if (fh->fb.len != ofh->fb.len || memcmp(&fh->fb, &ofh->fb, fh->fb.len))
		err = -ESTALE;
	kfree(ofh);
	return err;
}

// Filter for connected decoding. Non-directories pass unconditionally; a directory must still be
// hashed and lie at or below the root of the layer mount, since a layer may be just a subtree of
// its filesystem.
static int ovl_layer_acceptable(void *ctx, struct dentry *dentry)
{
	auto *mnt = (struct vfsmount *)ctx;

	if (!d_is_dir(dentry))
		return 1;
	if (d_unhashed(dentry))
		return 0;
	return is_subdir(dentry, mnt->mnt_root);
}

// Null means that this layer has no answer: the caller lacks the capability, the record carries
// another filesystem's uuid, or the object is gone or unusable. That lets ovl_check_origin_fh go
// on to the next layer, while an error pointer stops its search. A dentry is returned with a
// reference.
struct dentry *ovl_decode_in_layer(struct ovl_fs *ofs, const struct ovl_fh *fh, struct vfsmount *mnt,
				   bool connected)
{
	static const u8 zero_uuid[16] = {};
	struct dentry *real;
	int bytes;

	if (!capable(CAP_DAC_READ_SEARCH))
		return nullptr;
	// With uuids switched off a record must carry sixteen zero bytes; otherwise it must carry the
	// uuid of the layer's filesystem. A record written under one setting therefore doesn't decode
	// under the other, unless the filesystem's own uuid is zero.
	if (ofs->opts.uuid_mode != OVL_UUID_OFF ? memcmp(fh->fb.uuid, mnt->mnt_sb->s_uuid, 16)
						 : memcmp(fh->fb.uuid, zero_uuid, 16))
		return nullptr;
	// What follows the header is the file id of the real filesystem, and exportfs counts it in
	// 4-byte words: a 29-byte record leaves 29 - 21 = 8 bytes, passed as 2 words.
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

// On success slot 0 of *stackp holds the layer and a referenced origin. An array passed in is
// reused and its slot overwritten without a put, so the caller must have released the old dentry.
// On failure the array is left as it was.
int ovl_check_origin_fh(struct ovl_fs *ofs, const struct ovl_fh *fh, bool connected, struct dentry *upper,
			struct ovl_path **stackp)
{
	struct dentry *origin = nullptr;
	unsigned int i;

	// Layer 0 is the upper one and the data layers come last, so both are left out: with 5 layers
	// of which 1 is for data, layers 1 to 3 are tried. After the break i still names the matching
	// layer and is used to fill the slot.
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
	// XOR leaves the bits in which the modes differ and S_IFMT keeps the file type: 0100644
	// against 0040755 gives 0140000, a mismatch, while 0100644 against 0100600 gives 0. A whiteout
	// stands for an object of another type, so it is exempt.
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

// Encodes real and compares it with the record on dentry. With store set, a missing record is
// written and counts as success; without it, -ENODATA is a failure like a mismatch. An existing
// record that differs is not overwritten.
int ovl_verify_set_fh(struct ovl_fs *ofs, struct dentry *dentry, enum ovl_xattr kind, struct dentry *real,
		      bool is_upper, bool store)
{
	struct ovl_fh *fh = ovl_encode_real_handle(ofs, d_inode(real), is_upper);
	int err;

	if (IS_ERR(fh)) {
		err = (int)PTR_ERR(fh);
		// The exit path frees fh, which must not be an error pointer by then.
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

// Two hexadecimal digits per byte, so a 29-byte record becomes a name of 58 characters. The extra
// zeroed byte ends the string. The caller frees name->name, which is allocated only when 0 is
// returned.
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

// The origin is encoded as a lower object. An index entry is found again only because encoding the
// same origin yields the same bytes, and so the same name.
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

// Finds the entry from a record alone, without the origin's dentry. Null means no entry; a
// whiteout gives -ESTALE, because the object was indexed and has since been removed.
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

// Returns the referenced index entry of origin, null if there is none, or an error. With verify
// set the entry must also fit upper, and a whiteout counts as a bad entry (-EIO) rather than as a
// removed object (-ESTALE).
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
	// A directory's index entry is not the upper directory itself but carries a record naming it.
	// Checking that record against upper catches two upper directories that claim the same origin.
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
	// For non-directories the index entry is a hard link to the upper file. A different inode
	// means that upper is no longer tied to this index, so it is treated as not indexed, which is
	// no error.
	if (upper && d_inode(index) != d_inode(upper)) {
		dput(index);
		index = nullptr;
	}
out:
	kfree(name.name);
	return index;
}

// Maps an index entry to the upper object it stands for, with a reference of its own, so the
// caller still puts index separately. Null means a directory entry without a usable record;
// -ESTALE means that the record no longer leads to an object.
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

// The reverse of ovl_index_name_of_fh. *fhp is set only on success and is then the caller's to
// free. Names that are too short, of odd length or not hexadecimal give -EINVAL, before or after
// the buffer is allocated.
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

// Checks the chain in both directions: the name gives the origin's record, the entry leads to the
// upper object, and that object's own origin record must equal the name. Returns 0 for a good
// entry, -ENOENT for an orphan and another error for a bad one.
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
	// Only an attribute of the upper object is read afterwards, so a disconnected dentry will do
	// and the cost of reconnecting a directory is saved.
	upper = ovl_index_upper(ofs, index, false);
	if (IS_ERR_OR_NULL(upper)) {
		err = upper ? (int)PTR_ERR(upper) : -ESTALE;
		// The error is already kept in err, and the exit path calls dput on upper, so an error
		// pointer must not stay in it.
		upper = nullptr;
		if (err == -ESTALE)
			goto orphan;
		goto fail;
	}
	err = ovl_match_fh(ofs, upper, OVL_XATTR_ORIGIN, fh);
	if (err)
		goto fail;
	// A link count of 1 means that the index entry is the upper file's last name. Whether the
	// overlay still shows the object then depends on the lower links, which is why the origin must
	// be decoded here.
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

// Handle types of the overlay's own handles.
#define OVL_FILEID_WHOLE 0xf8
// This form begins directly with the record, while the other begins with the 3 padding bytes and
// so has the layout of struct ovl_fh. ovl_fh_to_dentry has to copy this one but can use the other
// in place.
#define OVL_FILEID_BODY 0xfb

// Position 0 means the upper dentry. Lower ones are matched by their layer's position and not by
// their place in the stack, since an object missing from some layers has a shorter stack. No
// reference is taken; null means nothing at that layer.
struct dentry *ovl_real_at_layer(struct dentry *dentry, int pos)
{
	struct ovl_entry *oe = dentry->d_inode ? OVL_I(dentry->d_inode)->entry : nullptr;

	if (!pos)
		return ovl_upper_of(dentry);
	for (unsigned int i = 0; oe && i < oe->lower_count; i++)
		if (oe->lowerstack[i].layer && oe->lowerstack[i].layer->pos == pos)
			return oe->lowerstack[i].dentry;
	return nullptr;
}

// The lowest layer from which dentry can be reached by the decode walk.
static int ovl_connectable_layer(struct dentry *dentry)
{
	struct ovl_entry *oe = OVL_I(d_inode(dentry))->entry;

	// The root is merged from its whole stack, so the walk can start from any of its layers: with
	// 3 lower layers the answer is 3.
	if (dentry == dentry->d_sb->s_root)
		return oe ? (int)oe->lower_count : 0;
	// An upper object without an index can't be found from its origin, so it is reachable through
	// layer 0 only.
	if (ovl_upper_of(dentry) && !test_bit(OVL_I_INDEXED, &OVL_I(d_inode(dentry))->flags))
		return 0;
	return ovl_lower_layer_of(dentry) ? ovl_lower_layer_of(dentry)->pos : 0;
}

// An object that already has an upper counts as done. Otherwise write access to the upper mount is
// held just for the length of the copy-up.
static int ovl_encode_maybe_copy_up(struct dentry *dentry)
{
	int err;

	if (ovl_upper_of(dentry))
		return 0;
	err = ovl_upper_want_write(dentry->d_sb);
	if (!err) {
		err = ovl_copy_up_entry(dentry);
		ovl_upper_drop_write(dentry->d_sb);
	}
	if (err)
		pr_warn_ratelimited("overlayfs: failed to copy up on encode (%pd2, err=%i)\n", dentry, err);
	return err;
}

// A directory's handle names its origin: make sure the walk from that
// layer reaches it, copying up the ancestor where the path leaves the layer.
static int ovl_connect_layer(struct dentry *dentry)
{
	struct dentry *next, *parent = nullptr;
	int origin_layer;
	int err = 0;

	if (WARN_ON(dentry == dentry->d_sb->s_root) || WARN_ON(!ovl_lower_of(dentry)))
		return -EIO;
	origin_layer = ovl_lower_layer_of(dentry)->pos;
	if (ovl_d_flag_test(OVL_D_CONNECTED, dentry))
		return 0;
	// Climbs from dentry while each parent can be reached from the origin's layer. Both next and
	// parent hold references: on each step the old next is put and parent's reference moves into
	// next, so after any break exactly one of each is left to drop.
	next = dget(dentry);
	for (;;) {
		parent = dget_parent(next);
		if (WARN_ON(parent == next)) {
			err = -EIO;
			break;
		}
		// A smaller number is a higher layer. With the origin in layer 2 and a parent reachable
		// from layer 1 at the lowest, a walk up layer 2 would miss that parent, so next is copied
		// up to give the decoder another way to it.
		if (ovl_connectable_layer(parent) < origin_layer) {
			err = ovl_encode_maybe_copy_up(next);
			break;
		}
		// Above a connected or indexed parent nothing more needs checking, so the climb ends
		// early.
		if (ovl_d_flag_test(OVL_D_CONNECTED, parent) || test_bit(OVL_I_INDEXED, &OVL_I(d_inode(parent))->flags))
			break;
		dput(next);
		next = parent;
	}
	dput(parent);
	dput(next);
	// Remembers the result, so that later encodes of this directory, or of directories below it,
	// skip the walk.
	if (!err)
		ovl_d_flag_set(OVL_D_CONNECTED, dentry);
	return err;
}

// 1: encode the lower object (the origin), 0: the upper one; or an error.
static int ovl_encode_origin_choice(struct dentry *dentry)
{
	struct ovl_fs *ofs = OVL_FS(dentry->d_sb);
	bool decodable = ofs->opts.nfs_export;
	struct dentry *upper = ovl_upper_of(dentry);
	int err;

	if (!ovl_upper_mnt(ofs))
		return 1;
	if (!upper && !decodable)
		return 1;
	if (!ovl_lower_of(dentry) || dentry == dentry->d_sb->s_root)
		return 0;
	if (upper && decodable && !test_bit(OVL_I_INDEXED, &OVL_I(d_inode(dentry))->flags))
		return 0;
	if (!decodable)
		return 1;
	// Connecting may copy up an ancestor or the directory itself. The lower object is still the
	// one encoded afterwards.
	if (d_is_dir(dentry)) {
		err = ovl_connect_layer(dentry);
		if (err)
			return err;
	}
	return 1;
}

// Fills buf (of *max_len words) with the overlay handle of dentry.
static int ovl_dentry_to_fid(struct ovl_fs *ofs, struct dentry *dentry, u32 *buf, int *max_len)
{
	struct inode *inode = d_inode(dentry);
	struct ovl_fh *fh;
	int enc_lower, len;

	enc_lower = ovl_encode_origin_choice(dentry);
	if (enc_lower < 0) {
		pr_warn_ratelimited("overlayfs: failed to encode file handle (ino=%lu, err=%i)\n", inode->i_number,
				    enc_lower);
		return FILEID_INVALID;
	}
	fh = ovl_encode_real_handle(ofs, enc_lower ? d_inode(ovl_lower_of(dentry)) : ovl_upper_inode(inode),
				    !enc_lower);
	if (IS_ERR(fh))
		return FILEID_INVALID;
	len = fh->fb.len + (int)offsetof(struct ovl_fh, fb);
	if (len > *max_len * 4) {
		*max_len = len / 4;
		kfree(fh);
		return FILEID_INVALID;
	}
	memcpy(buf, fh, (size_t)len);
	*max_len = len / 4;
	kfree(fh);
	return OVL_FILEID_WHOLE;
}

static int ovl_encode_handle(struct inode *inode, u32 *fid, int *max_len, struct inode *parent)
{
	struct dentry *dentry;
	int type;

	// Handles that also name the parent are not offered.
	if (parent)
		return FILEID_INVALID;
	// The choice between upper and origin needs a dentry, so an inode without any alias can't be
	// encoded.
	dentry = d_find_any_alias(inode);
	if (!dentry)
		return FILEID_INVALID;
	type = ovl_dentry_to_fid(OVL_FS(inode->i_super), dentry, fid, max_len);
	dput(dentry);
	return type;
}

// A disconnected overlay dentry for a non-directory found by its real objects.
static struct dentry *ovl_obtain_alias(struct super_block *sb, struct dentry *upper_alias, struct ovl_path *lowerpath,
				       struct dentry *index)
{
	struct dentry *lower = lowerpath ? lowerpath->dentry : nullptr;
	struct dentry *upper = upper_alias ? upper_alias : index;
	struct ovl_inode_args args = {};
	struct dentry *dentry;
	struct inode *inode;
	struct ovl_entry *oe;

	if (WARN_ON(d_is_dir(upper ? upper : lower)))
		return (struct dentry *)ERR_PTR(-EIO);
	oe = ovl_entry_new(lower ? 1 : 0);
	if (!oe)
		return (struct dentry *)ERR_PTR(-ENOMEM);
	if (lower) {
		oe->lowerstack[0].layer = lowerpath->layer;
		oe->lowerstack[0].dentry = dget(lower);
	}
	args.upper = dget(upper);
	args.entry = oe;
	args.index = index != nullptr;
	inode = ovl_get_inode(sb, &args);
	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	if (upper)
		ovl_mark_upper_data(inode);
	// An alias that already exists is preferred, so one overlay object doesn't gain a second
	// dentry for every decode. The alias keeps the inode alive, so the reference from
	// ovl_get_inode can go.
	dentry = d_find_any_alias(inode);
	if (dentry) {
		iput(inode);
		return dentry;
	}
	dentry = d_alloc_anon(inode->i_super);
	if (!dentry) {
		iput(inode);
		return (struct dentry *)ERR_PTR(-ENOMEM);
	}
	// Set only when the upper was decoded itself. An upper reached through the index shows that
	// the object was copied up, not that this name was.
	if (upper_alias)
		ovl_d_flag_set(OVL_D_UPPER_ALIAS, dentry);
	ovl_reval_init(dentry, upper, OVL_I(inode)->entry);
	return d_instantiate_anon(dentry, inode);
}

// The child of the connected overlay directory whose real dentry in the
// layer is real, looked up by real's name.
static struct dentry *ovl_lookup_real_one(struct dentry *connected, struct dentry *real, const struct ovl_layer *layer)
{
	struct inode *dir = d_inode(connected);
	struct dentry *found, *parent;
	struct name_snapshot name;
	int err;

	// Lookup in connected needs its lock, and the lock also keeps its entries from being renamed
	// until the result has been checked.
	inode_lock(dir);
	parent = dget_parent(real);
	err = -ECHILD;
	// real must still sit directly in the directory that connected stands for. If not, -ECHILD
	// tells ovl_lookup_real to look for a new starting point instead of giving up.
	if (ovl_real_at_layer(connected, layer->pos) != parent)
		goto fail;
	// real can be renamed on its layer during the lookup, so a stable copy of its name is used.
	take_dentry_name_snapshot(&name, real);
	found = lookup_one_len((const char *)name.name.name, connected, (int)name.name.len);
	release_dentry_name_snapshot(&name);
	if (IS_ERR(found)) {
		err = (int)PTR_ERR(found);
		goto fail;
	}
	if (!found || !found->d_inode) {
		dput(found);
		err = -ENOENT;
		goto fail;
	}
	// A name match isn't enough: another layer may cover real, or a rename may have put something
	// else under that name.
	if (ovl_real_at_layer(found, layer->pos) != real) {
		dput(found);
		err = -ESTALE;
		goto fail;
	}
out:
	dput(parent);
	inode_unlock(dir);
	return found;
fail:
	pr_warn_ratelimited("overlayfs: failed to lookup one by real (%pd2, layer=%d, connected=%pd2, err=%i)\n", real,
			    layer->pos, connected, err);
	found = (struct dentry *)ERR_PTR(err);
	goto out;
}

// An overlay dentry already cached or indexed for real, or null.
static struct dentry *ovl_lookup_real_inode(struct super_block *sb, struct dentry *real, const struct ovl_layer *layer)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *index = nullptr, *found = nullptr;
	struct inode *inode = ovl_find_inode_by_real(sb, real, !layer->pos);

	if (IS_ERR(inode))
		return (struct dentry *)ERR_CAST(inode);
	if (inode) {
		found = d_find_any_alias(inode);
		iput(inode);
	}
	// Only lower directories are sought through the index. The nested ovl_lookup_real call works
	// on layer 0, where this branch is skipped, so the recursion goes no deeper than one level.
	if (!found && layer->pos && ofs->index_dir && !WARN_ON(!d_is_dir(real))) {
		index = ovl_lookup_index(ofs, nullptr, real, false);
		if (IS_ERR(index))
			return index;
	}
	if (index) {
		struct dentry *upper = ovl_index_upper(ofs, index, true);

		dput(index);
		if (IS_ERR_OR_NULL(upper))
			return upper;
		found = ovl_lookup_real(sb, upper, &ofs->layers[0]);
		dput(upper);
	}
	if (IS_ERR_OR_NULL(found))
		return found;
	if (ovl_real_at_layer(found, layer->pos) != real) {
		dput(found);
		found = (struct dentry *)ERR_PTR(-EIO);
	}
	return found;
}

// Climbs the real path from real itself until some directory has an overlay dentry, falling back
// to the overlay root once the layer's root is reached. Returns a referenced dentry or an error,
// never null.
struct dentry *ovl_find_connected_ancestor(struct super_block *sb, struct dentry *real, const struct ovl_layer *layer)
{
	struct dentry *next, *parent = nullptr;
	struct dentry *ancestor;

	if (real == layer->mnt->mnt_root)
		return dget(sb->s_root);
	next = dget(real);
	for (;;) {
		parent = dget_parent(next);
		ancestor = ovl_lookup_real_inode(sb, next, layer);
		if (ancestor)
			break;
		if (parent == layer->mnt->mnt_root) {
			ancestor = dget(sb->s_root);
			break;
		}
		// Moved out of the layer by a rename in it.
		if (parent == next) {
			ancestor = (struct dentry *)ERR_PTR(-EXDEV);
			break;
		}
		dput(next);
		next = parent;
	}
	dput(parent);
	dput(next);
	return ancestor;
}

// Goes down one directory per pass of the outer loop. For real = a/b/c with a connected, the first
// pass climbs from c to b, whose parent is a, and looks up b; the second looks up c; the third
// finds that connected stands for real and stops.
struct dentry *ovl_lookup_real(struct super_block *sb, struct dentry *real, const struct ovl_layer *layer)
{
	struct dentry *connected = ovl_find_connected_ancestor(sb, real, layer);
	int err = 0;

	if (IS_ERR(connected))
		return connected;
	while (!err) {
		struct dentry *real_connected = ovl_real_at_layer(connected, layer->pos);
		struct dentry *next, *parent = nullptr, *found;

		if (real_connected == real)
			break;
		// The child of the connected directory on the way to real.
		next = dget(real);
		for (;;) {
			parent = dget_parent(next);
			if (parent == real_connected)
				break;
			// The climb passed the whole path without meeting connected's real directory, so that
			// directory has been moved away. Starting again at the overlay root works, because
			// next is now a direct child of the layer's root.
			if (parent == layer->mnt->mnt_root) {
				dput(connected);
				connected = dget(sb->s_root);
				break;
			}
			if (parent == next) {
				err = -EXDEV;
				break;
			}
			dput(next);
			next = parent;
		}
		if (!err) {
			found = ovl_lookup_real_one(connected, next, layer);
			err = PTR_ERR_OR_ZERO(found);
			// An overlay rename moved the connected directory: start again nearer.
			if (err == -ECHILD) {
				found = ovl_find_connected_ancestor(sb, real, layer);
				err = PTR_ERR_OR_ZERO(found);
			}
			// connected is replaced only on success, so it stays a valid dentry for the warning
			// and the final dput, and an error pointer in found is never put.
			if (!err) {
				dput(connected);
				connected = found;
			}
		}
		dput(parent);
		dput(next);
	}
	if (err) {
		pr_warn_ratelimited("overlayfs: failed to lookup by real (%pd2, layer=%d, connected=%pd2, err=%i)\n",
				    real, layer->pos, connected, err);
		dput(connected);
		return (struct dentry *)ERR_PTR(err);
	}
	return connected;
}

// The real object is upper if given, else index, else the lower one. Without upper, lowerpath must
// be set, as it supplies the layer. Directories are looked up by path so that they come out
// connected; other objects may get an anonymous dentry.
struct dentry *ovl_dentry_from_real(struct super_block *sb, struct dentry *upper, struct ovl_path *lowerpath,
				    struct dentry *index)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	const struct ovl_layer *layer = upper ? &ofs->layers[0] : lowerpath->layer;
	struct dentry *real = upper ? upper : (index ? index : lowerpath->dentry);

	if (d_is_dir(real)) {
		// A removed empty directory.
		if ((real->d_flags & DCACHE_DISCONNECTED) || d_unhashed(real))
			return (struct dentry *)ERR_PTR(-ENOENT);
		return ovl_lookup_real(sb, real, layer);
	}
	return ovl_obtain_alias(sb, upper, lowerpath, index);
}

static struct dentry *ovl_upper_fh_to_d(struct super_block *sb, const struct ovl_fh *fh)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct dentry *dentry, *upper;

	if (!ovl_upper_mnt(ofs))
		return (struct dentry *)ERR_PTR(-EACCES);
	// Connected decoding is asked for because a directory found here has its real parents climbed
	// in ovl_lookup_real.
	upper = ovl_decode_in_layer(ofs, fh, ovl_upper_mnt(ofs), true);
	if (IS_ERR_OR_NULL(upper))
		return upper;
	dentry = ovl_dentry_from_real(sb, upper, nullptr, nullptr);
	dput(upper);
	return dentry;
}

// Tries the cheap ways first: an overlay inode in the cache, then the index, and only then a
// connected decode of the origin. The index must be consulted before the origin is used, or a
// copied-up object would come back as its old lower version.
static struct dentry *ovl_lower_fh_to_d(struct super_block *sb, const struct ovl_fh *fh)
{
	struct ovl_fs *ofs = OVL_FS(sb);
	struct ovl_path *stack = nullptr;
	struct dentry *dentry, *index = nullptr;
	struct dentry *origin, *upper;
	struct inode *inode;
	int err;

	err = ovl_check_origin_fh(ofs, fh, false, nullptr, &stack);
	if (err)
		return (struct dentry *)ERR_PTR(err);
	origin = stack[0].dentry;
	// An overlay inode already made for the origin serves.
	if (!d_is_dir(origin) || !(origin->d_flags & DCACHE_DISCONNECTED)) {
		inode = ovl_find_inode_by_real(sb, origin, false);
		err = PTR_ERR_OR_ZERO(inode);
		if (err)
			goto out_err;
		if (inode) {
			dentry = d_find_any_alias(inode);
			iput(inode);
			if (dentry)
				goto out;
		}
	}
	if (ofs->index_dir) {
		index = ovl_index_by_fh(ofs, fh);
		err = PTR_ERR_OR_ZERO(index);
		if (err) {
			// The exit path puts index, so the error pointer is cleared once err holds its value.
			index = nullptr;
			goto out_err;
		}
	}
	// An indexed directory is rebuilt from its upper object, so the origin needn't be reconnected
	// at all.
	if (index && d_is_dir(index)) {
		upper = ovl_index_upper(ofs, index, true);
		if (IS_ERR_OR_NULL(upper)) {
			dentry = upper;
			goto out;
		}
		dentry = ovl_dentry_from_real(sb, upper, nullptr, nullptr);
		dput(upper);
		goto out;
	}
	// Directories are only handed out connected.
	if (d_is_dir(origin)) {
		// Drops the dentry but keeps the array, which the second decode fills again. origin still
		// points at the dropped dentry from here on, so later steps read stack[0].dentry instead.
		ovl_paths_put(stack, 1);
		err = ovl_check_origin_fh(ofs, fh, true, nullptr, &stack);
		if (err) {
			// A failed decode leaves the dropped dentry in the slot, and the exit path would put
			// it a second time.
			stack[0].dentry = nullptr;
			goto out_err;
		}
	}
	if (index) {
		// The entry was found by its name alone, so its stored origin record is compared with the
		// decoded origin before the two are joined in one overlay inode.
		err = ovl_verify_set_fh(ofs, index, OVL_XATTR_ORIGIN, stack[0].dentry, false, false);
		if (err)
			goto out_err;
	}
	dentry = ovl_dentry_from_real(sb, nullptr, &stack[0], index);
out:
	dput(index);
	ovl_paths_free(stack, 1);
	return dentry;
out_err:
	dentry = (struct dentry *)ERR_PTR(err);
	goto out;
}

// Handles come as 4-byte words. The record's own flag, not the handle type, decides whether the
// upper or the origin path is taken. -ESTALE and null are returned without a warning, since a
// handle may simply outlive its object.
struct dentry *ovl_fh_to_dentry(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	struct dentry *dentry = nullptr;
	struct ovl_fh *fh = nullptr;
	int len = fh_len << 2;
	unsigned int flags = 0;
	int err;

	err = -EINVAL;
	if (fh_type != OVL_FILEID_WHOLE && fh_type != OVL_FILEID_BODY)
		goto out_err;
	// Checked before the older form is moved behind its padding.
	if (len < (int)sizeof(struct ovl_fh))
		goto out_err;
	if (fh_type == OVL_FILEID_BODY) {
		fh = (struct ovl_fh *)kzalloc((size_t)len, GFP_KERNEL);
		err = -ENOMEM;
		if (!fh)
			goto out_err;
		// Shifts the record by the 3 padding bytes so that its file id is aligned: of a 28-byte
		// handle, 25 bytes are copied to offset 3, and the header check is given the same 25.
		memcpy(&fh->fb, fid, (size_t)len - offsetof(struct ovl_fh, fb));
	} else {
		fh = (struct ovl_fh *)fid;
	}
	err = ovl_check_fh_header(&fh->fb, (size_t)len - offsetof(struct ovl_fh, fb));
	if (err)
		goto out_err;
	flags = fh->fb.flags;
	if (flags & OVL_FH_FLAG_PATH_UPPER)
		dentry = ovl_upper_fh_to_d(sb, fh);
	else
		dentry = ovl_lower_fh_to_d(sb, fh);
	err = PTR_ERR_OR_ZERO(dentry);
	if (err && err != -ESTALE)
		goto out_err;
out:
	// Only the shifted copy belongs to this function; the other form points into the caller's
	// buffer.
	if (fh_type == OVL_FILEID_BODY)
		kfree(fh);
	return dentry;
out_err:
	pr_warn_ratelimited("overlayfs: failed to decode file handle (len=%d, type=%d, flags=%x, err=%i)\n", fh_len,
			    fh_type, flags, err);
	dentry = (struct dentry *)ERR_PTR(err);
	goto out;
}

// Matches ovl_encode_handle, which refuses to encode a parent, so there is no parent to decode
// from the overlay's handles.
static struct dentry *ovl_fh_to_parent(struct super_block *sb, struct fid *fid, int fh_len, int fh_type)
{
	(void)sb;
	(void)fid;
	(void)fh_len;
	(void)fh_type;
	pr_warn_ratelimited("overlayfs: connectable file handles not supported; use 'no_subtree_check' exportfs option.\n");
	return (struct dentry *)ERR_PTR(-EACCES);
}

// Decoding always yields connected directories: the walk up never asks these.
static int ovl_export_get_name(struct dentry *parent, char *name, struct dentry *child)
{
	(void)parent;
	(void)name;
	(void)child;
	WARN_ON_ONCE(1);
	return -EIO;
}

static struct dentry *ovl_export_get_parent(struct dentry *dentry)
{
	(void)dentry;
	WARN_ON_ONCE(1);
	return (struct dentry *)ERR_PTR(-EIO);
}

const struct export_operations ovl_export_operations = {
	.encode_fh = ovl_encode_handle,
	.fh_to_dentry = ovl_fh_to_dentry,
	.fh_to_parent = ovl_fh_to_parent,
	.get_name = ovl_export_get_name,
	.get_parent = ovl_export_get_parent,
};

// Has no decode method, so handles made through this table can identify an object but can't be
// opened again.
const struct export_operations ovl_export_fid_operations = {
	.encode_fh = ovl_encode_handle,
};
