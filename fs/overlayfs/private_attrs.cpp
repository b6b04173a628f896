// The overlay's private extended attributes: their names under the
// mount's prefix, reading and writing them on the real objects, and the
// checks of the stored formats (file-handle header, redirect, metadata-only
// record, protection letters) and the instance uuid of the upper root.
#include "overlay.h"

#include <zelvo/bitops.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/uuid.h>
#include <zelvo/xattr.h>

// Names, reads and writes the overlay's private extended attributes and checks the formats stored
// in them. The trusted or user name table is picked by the mount's userxattr option, and reads go
// through ovl_getxattr_path on any layer's object, while writes and removals go to the upper one.
// ovl_set_private_attr adds a memory of failure: once the upper refuses attributes, ofs->no_xattr
// makes later calls return the caller's fallback at once. The metadata-only, protection, uuid and
// impure routines build on these helpers and keep their results in the inode, superblock or mount
// options.
#define OVL_KIND_NAMES(prefix)                                                                                 \
	{                                                                                                      \
		prefix "opaque", prefix "redirect", prefix "origin", prefix "impure", prefix "nlink",         \
			prefix "upper", prefix "uuid", prefix "metacopy", prefix "protattr"                    \
	}

// Both tables are indexed by enum ovl_xattr, so the macro's names must keep the enum's order:
// OVL_XATTR_NLINK is 4 and picks the fifth string, "trusted.overlay.nlink" or
// "user.overlay.nlink". A kind added without a name would leave a null entry.
static const char *const ovl_trusted_names[OVL_XATTR_KINDS] = OVL_KIND_NAMES(OVL_XATTR_TRUSTED_PREFIX);
static const char *const ovl_user_names[OVL_XATTR_KINDS] = OVL_KIND_NAMES(OVL_XATTR_USER_PREFIX);

const char *ovl_xattr_name(const struct ovl_fs *ofs, enum ovl_xattr kind)
{
	return ofs->opts.userxattr ? ovl_user_names[kind] : ovl_trusted_names[kind];
}

ssize_t ovl_getxattr_path(struct ovl_fs *ofs, const struct path *path, enum ovl_xattr kind, void *value,
			  size_t size)
{
	WARN_ON_ONCE(path->dentry->d_sb != path->mnt->mnt_sb);
	return vfs_getxattr(mnt_idmap(path->mnt), path->dentry, ovl_xattr_name(ofs, kind), value, size);
}

// Creates or replaces the value, as the flags argument is 0. It neither consults nor sets
// no_xattr, so the caller sees the raw error. The mount must have an upper layer, because the
// upper mount is dereferenced here.
int ovl_setxattr_plain(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind, const void *value,
		       size_t size)
{
	WARN_ON_ONCE(upperdentry->d_sb != ovl_upper_mnt(ofs)->mnt_sb);
	return vfs_setxattr(ovl_upper_idmap(ofs), upperdentry, ovl_xattr_name(ofs, kind), value, size, 0);
}

int ovl_removexattr_plain(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind)
{
	WARN_ON_ONCE(upperdentry->d_sb != ovl_upper_mnt(ofs)->mnt_sb);
	return vfs_removexattr(ovl_upper_idmap(ofs), upperdentry, ovl_xattr_name(ofs, kind));
}

// The fallback states how much the caller needs the attribute: 0 carries on without it, an error
// code makes its absence a failure. It is returned only for lack of support; other errors pass
// through unchanged.
int ovl_set_private_attr(struct ovl_fs *ofs, struct dentry *upperdentry, enum ovl_xattr kind, const void *value,
			 size_t size, int fallback)
{
	int err;

	if (ofs->no_xattr)
		return fallback;
	err = ovl_setxattr_plain(ofs, upperdentry, kind, value, size);
	if (err == -EOPNOTSUPP) {
		pr_warn("overlayfs: cannot set %s xattr on upper\n", ovl_xattr_name(ofs, kind));
		// Set for the rest of the mount, so later calls skip the attempt and do not repeat the
		// warning.
		ofs->no_xattr = true;
		return fallback;
	}
	return err;
}

bool ovl_has_origin_attr(struct ovl_fs *ofs, const struct path *path)
{
	// A null buffer of size 0 asks only for the length, so even an empty value counts as present,
	// and every error reads as absent.
	return ovl_getxattr_path(ofs, path, OVL_XATTR_ORIGIN, nullptr, 0) >= 0;
}

bool ovl_dir_attr_is_y(struct ovl_fs *ofs, const struct path *path, enum ovl_xattr kind)
{
	char val;

	if (!d_is_dir(path->dentry))
		return false;
	// The value must be exactly one byte: a longer one does not fit the buffer and comes back as
	// an error, so "yes" is not taken for 'y'.
	return ovl_getxattr_path(ofs, path, kind, &val, 1) == 1 && val == 'y';
}

int ovl_check_fh_header(const struct ovl_fb *fb, size_t n)
{
	// The size test comes first so that the header fields are read only when n covers all 21
	// bytes. A record claiming len 40 in a 30-byte value is malformed.
	if (n < sizeof(struct ovl_fb) || n < fb->len || fb->magic != OVL_FH_MAGIC)
		return -EINVAL;
	// A well-formed record of another version or with unknown flags gives -ENODATA, the code of a
	// missing attribute, so callers can tell it from a corrupt one.
	if (fb->version != OVL_FH_VERSION || (fb->flags & ~OVL_FH_FLAG_ALL))
		return -ENODATA;
	// A handle encoded on a little-endian system names nothing here.
	if (!(fb->flags & (OVL_FH_FLAG_ANY_ENDIAN | OVL_FH_FLAG_BIG_ENDIAN)))
		return -ENODATA;
	return 0;
}

// An absolute redirect may hold several components but no empty one: "/a/b" passes, while "/",
// "/a/" and "/a//b" fail. A relative one must be a single name, so "a/b" fails.
bool ovl_redirect_valid(const char *value, size_t len)
{
	if (!len)
		return false;
	if (value[0] == '/') {
		for (size_t i = 0; i < len; i++)
			if (value[i] == '/' && (i + 1 == len || value[i + 1] == '/'))
				return false;
		return true;
	}
	return !memchr(value, '/', len);
}

// Returns null when there is no redirect, an ERR_PTR on failure, or a new string the caller must
// free. The first call learns the length, the second reads the value.
char *ovl_get_redirect_xattr(struct ovl_fs *ofs, const struct path *path, int extra)
{
	ssize_t res;
	char *buf;

	res = ovl_getxattr_path(ofs, path, OVL_XATTR_REDIRECT, nullptr, 0);
	if (res == -ENODATA || res == -EOPNOTSUPP)
		return nullptr;
	if (res < 0)
		goto fail;
	if (res == 0)
		goto invalid;
	// The extra bytes leave the caller room to lengthen the string in place; zeroing supplies the
	// terminator that the stored value lacks.
	buf = (char *)kzalloc((size_t)res + (size_t)extra + 1, GFP_KERNEL);
	if (!buf)
		return (char *)ERR_PTR(-ENOMEM);
	res = ovl_getxattr_path(ofs, path, OVL_XATTR_REDIRECT, buf, (size_t)res);
	// The value can change between the two calls, so this result is checked afresh, including for
	// a value that has become empty.
	if (res < 0) {
		kfree(buf);
		goto fail;
	}
	if (res == 0 || !ovl_redirect_valid(buf, (size_t)res)) {
		pr_warn_ratelimited("overlayfs: invalid redirect (%s)\n", buf);
		kfree(buf);
		return (char *)ERR_PTR(-EINVAL);
	}
	return buf;

invalid:
	pr_warn_ratelimited("overlayfs: invalid redirect (%s)\n", "");
	return (char *)ERR_PTR(-EINVAL);
fail:
	pr_warn_ratelimited("overlayfs: failed to get redirect (%i)\n", (int)res);
	return (char *)ERR_PTR(res);
}

int ovl_metacopy_size_check(struct ovl_metacopy_rec *rec, ssize_t size, const struct dentry *dentry)
{
	// An empty value stands for the bare 4-byte header, so the size reported is 4 and not 0, which
	// would mean that the file is not metadata only.
	if (size == 0) {
		if (rec) {
			memset(rec, 0, sizeof(*rec));
			rec->len = OVL_METACOPY_MIN_SIZE;
		}
		return OVL_METACOPY_MIN_SIZE;
	}
	if (size < OVL_METACOPY_MIN_SIZE) {
		pr_warn_ratelimited("overlayfs: metacopy file '%pd' has too small xattr\n", dentry);
		return -EIO;
	}
	if (rec) {
		if (rec->version != 0) {
			pr_warn_ratelimited("overlayfs: metacopy file '%pd' has unsupported version\n", dentry);
			return -EIO;
		}
		// The record's own len counts the header too: a 32-byte digest needs len 36 and a value of
		// 36 bytes.
		if (size != rec->len) {
			pr_warn_ratelimited("overlayfs: metacopy file '%pd' has invalid xattr size\n", dentry);
			return -EIO;
		}
	}
	return (int)size;
}

int ovl_check_metacopy_xattr(struct ovl_fs *ofs, const struct path *path, struct ovl_metacopy_rec *rec)
{
	ssize_t res;

	if (!S_ISREG(d_inode(path->dentry)->i_mode))
		return 0;
	// With no record wanted only the length is fetched, so version and len go unchecked. With one,
	// a value over 68 bytes fails the read.
	res = ovl_getxattr_path(ofs, path, OVL_XATTR_METACOPY, rec, rec ? sizeof(*rec) : 0);
	if (res < 0) {
		if (res == -ENODATA || res == -EOPNOTSUPP)
			return 0;
		// An unprivileged mounter may not read the real file's user attributes.
		if (ofs->opts.userxattr && res == -EACCES)
			return 0;
		pr_warn_ratelimited("overlayfs: failed to get metacopy (%i)\n", (int)res);
		return (int)res;
	}
	return ovl_metacopy_size_check(rec, res, path->dentry);
}

int ovl_store_metacopy(struct ovl_fs *ofs, struct dentry *upperdentry, const struct ovl_metacopy_rec *rec)
{
	size_t len = rec->len;

	// The record of a plain metadata-only copy is stored as an empty value.
	if (rec->version == 0 && rec->flags == 0 && rec->digest_algo == 0)
		len = 0;
	// Without attribute support the caller must get an error: an upper file lacking this mark
	// would pass for one with its own data.
	return ovl_set_private_attr(ofs, upperdentry, OVL_XATTR_METACOPY, rec, len, -EOPNOTSUPP);
}

int ovl_protattr_parse(const char *value, int n, unsigned int flags)
{
	int i;

	if (n <= 0)
		return -EINVAL;
	for (i = 0; i < n; i++) {
		if (value[i] == 'a')
			flags |= IFL_APPEND;
		else if (value[i] == 'i')
			flags |= IFL_IMMUTABLE;
		else
			break;
	}
	// The loop stops at the first unknown letter, so i reaches n only if every letter was known;
	// "ax" stops at 1 and is refused.
	return i == n ? (int)flags : -EINVAL;
}

void ovl_check_protattr(struct inode *inode, struct dentry *upper)
{
	struct ovl_fs *ofs = OVL_FS(inode->i_super);
	struct path upperpath = {ovl_upper_mnt(ofs), upper};
	char buf[32];
	ssize_t res = ovl_getxattr_path(ofs, &upperpath, OVL_XATTR_PROTATTR, buf, sizeof(buf));
	int flags;

	if (res < 0)
		return;
	// Parsing starts from the flags already set, so a stored value can add protection but not
	// clear it.
	flags = ovl_protattr_parse(buf, (int)res, inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE));
	if (flags < 0) {
		pr_warn_ratelimited("overlayfs: incompatible overlay.protattr format (%pd2, len=%d)\n", upper, (int)res);
		return;
	}
	inode->i_attr_flags = (inode->i_attr_flags & ~(IFL_APPEND | IFL_IMMUTABLE)) | (unsigned int)flags;
}

// The file-attribute bits of the requests that reach the overlay.
#define OVL_FA_APPEND 0x20
#define OVL_FA_IMMUTABLE 0x10
#define OVL_FA_XAPPEND 0x10
#define OVL_FA_XIMMUTABLE 0x08

int ovl_store_protattr(struct inode *inode, struct dentry *upper, unsigned int *fa_flags, unsigned int *fa_xflags)
{
	struct ovl_fs *ofs = OVL_FS(inode->i_super);
	char letters[2];
	int n = 0, err;
	unsigned int iflags = 0;

	if (*fa_flags & OVL_FA_APPEND) {
		letters[n++] = 'a';
		iflags |= IFL_APPEND;
	}
	if (*fa_flags & OVL_FA_IMMUTABLE) {
		letters[n++] = 'i';
		iflags |= IFL_IMMUTABLE;
	}
	if (n) {
		// The flags exist only in this attribute, so failing to store them must refuse the request
		// with -EPERM. Setting both writes "ai".
		err = ovl_set_private_attr(ofs, upper, OVL_XATTR_PROTATTR, letters, (size_t)n, -EPERM);
		if (err)
			return err;
	} else if (inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE)) {
		// A missing or unsupported attribute already is the wanted state, so those two errors
		// count as success.
		err = ovl_removexattr_plain(ofs, upper, OVL_XATTR_PROTATTR);
		if (err && err != -EOPNOTSUPP && err != -ENODATA)
			return err;
	}
	// Reached only after the stored value was changed, so a failed write leaves the inode's flags
	// as they were.
	inode->i_attr_flags = (inode->i_attr_flags & ~(IFL_APPEND | IFL_IMMUTABLE)) | iflags;
	// The upper file system never sees these flags: the overlay keeps them.
	*fa_flags &= ~(unsigned int)(OVL_FA_APPEND | OVL_FA_IMMUTABLE);
	if (fa_xflags)
		*fa_xflags &= ~(unsigned int)(OVL_FA_XAPPEND | OVL_FA_XIMMUTABLE);
	return 0;
}

// Returns false only after falling back to a zeroed uuid and OVL_UUID_NULL. The uuid mode in the
// options may change here, so it must be read after this call.
bool ovl_uuid_load_or_create(struct super_block *sb, struct ovl_fs *ofs, const struct path *upperpath)
{
	const char *what = "get";
	ssize_t res;

	res = ovl_getxattr_path(ofs, upperpath, OVL_XATTR_UUID, sb->s_uuid, 16);
	if (res == 16)
		return true;
	// Only a missing attribute leads to a new uuid; a value of another length or a read error
	// falls back instead of overwriting what is stored.
	if (res != -ENODATA)
		goto fail;

	if (ofs->opts.uuid_mode == OVL_UUID_AUTO) {
		// An upper layer used before uuids were kept stays without one.
		res = ovl_getxattr_path(ofs, upperpath, OVL_XATTR_IMPURE, nullptr, 0);
		// An impure mark shows earlier use of this upper root, whereas its absence turns auto into
		// on and a uuid is generated.
		if (res > 0) {
			memset(sb->s_uuid, 0, 16);
			ofs->opts.uuid_mode = OVL_UUID_NULL;
			return true;
		}
		if (res == -ENODATA)
			ofs->opts.uuid_mode = OVL_UUID_ON;
		else if (res < 0)
			goto fail;
	}

	uuid_gen((uuid_t *)sb->s_uuid);
	res = ovl_setxattr_plain(ofs, upperpath->dentry, OVL_XATTR_UUID, sb->s_uuid, 16);
	if (!res)
		return true;
	what = "set";
fail:
	memset(sb->s_uuid, 0, 16);
	ofs->opts.uuid_mode = OVL_UUID_NULL;
	pr_warn("overlayfs: failed to %s uuid (%pd2, err=%i); falling back to uuid=null.\n", what, upperpath->dentry,
		(int)res);
	return false;
}

int ovl_mark_impure(struct dentry *dentry, struct dentry *upperdentry)
{
	struct ovl_inode *oi = OVL_I(d_inode(dentry));
	int err;

	if (test_bit(OVL_I_IMPURE_DIR, &oi->flags))
		return 0;
	// The fallback of 0 lets an upper without attribute support pass, and the in-memory bit is
	// then still set, which spares later calls the attempt.
	err = ovl_set_private_attr(OVL_FS(dentry->d_sb), upperdentry, OVL_XATTR_IMPURE, "y", 1, 0);
	if (!err)
		set_bit(OVL_I_IMPURE_DIR, &oi->flags);
	return err;
}

// No real file system here keeps fs-verity state: no data inode carries
// the verity flag, so there is never anything to load, and no data file
// reports a digest.
int ovl_load_verity(const struct path *datapath)
{
	(void)datapath;
	return 0;
}

static bool ovl_verity_digest_of(const struct path *datapath)
{
	(void)datapath;
	return false;
}

int ovl_validate_verity(struct ovl_fs *ofs, const struct path *metapath, const struct path *datapath)
{
	struct ovl_metacopy_rec rec;
	int res;

	if (!ofs->opts.verity_mode || !S_ISREG(d_inode(metapath->dentry)->i_mode))
		return 0;
	res = ovl_check_metacopy_xattr(ofs, metapath, &rec);
	if (res < 0)
		return res;
	// The zero result must be tested first: without an attribute rec is never filled in. An empty
	// value zeroes rec, so its digest_algo is 0 too.
	if (res == 0 || rec.digest_algo == 0) {
		if (ofs->opts.verity_mode == OVL_VERITY_REQUIRE) {
			pr_warn_ratelimited("overlayfs: metacopy file '%pd' has no digest specified\n", metapath->dentry);
			return -EIO;
		}
		return 0;
	}
	if (ovl_load_verity(datapath)) {
		pr_warn_ratelimited("overlayfs: lower file '%pd' failed to load fs-verity info\n", datapath->dentry);
		return -EIO;
	}
	// A record that names a digest cannot be confirmed without one from the data file, so this
	// fails even when verity is on but not required.
	if (!ovl_verity_digest_of(datapath)) {
		pr_warn_ratelimited("overlayfs: lower file '%pd' has no fs-verity digest\n", datapath->dentry);
		return -EIO;
	}
	return 0;
}

int ovl_get_verity_digest(struct ovl_fs *ofs, const struct path *src, struct ovl_metacopy_rec *rec)
{
	(void)rec;
	if (!ofs->opts.verity_mode || !S_ISREG(d_inode(src->dentry)->i_mode))
		return 0;
	if (ovl_load_verity(src)) {
		pr_warn_ratelimited("overlayfs: lower file '%pd' failed to load fs-verity info\n", src->dentry);
		return -EIO;
	}
	// A missing digest is an error only in require mode; otherwise the call succeeds and rec stays
	// as the caller set it.
	if (!ovl_verity_digest_of(src) && ofs->opts.verity_mode == OVL_VERITY_REQUIRE) {
		pr_warn_ratelimited("overlayfs: lower file '%pd' has no fs-verity digest\n", src->dentry);
		return -EIO;
	}
	return 0;
}
