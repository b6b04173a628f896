// The overlay's private attributes: names under the mount's prefix, the
// stored formats' checks (file-handle header, redirect, metadata-only
// record, protection letters), writes on an upper file system without
// attributes, and the uuid of the upper root.
#include "ovl_test.h"

#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <uapi/fcntl.h>

namespace {

using ovl_attrs_test = ovl_test;

// The plain mount string over a, u and w. Callers append further options after a comma, and since
// the overlay lists its options with a leading comma, the same string serves for the expected
// output.
std::string std_opts(const ovl_test &t) { return "lowerdir=" + t.p("a") + ",upperdir=" + t.p("u") + ",workdir=" + t.p("w"); }

// An absolute redirect needs a name after each slash, so doubled and trailing slashes fail, as
// does "/" alone. A relative one is a single name: "b" passes and "a/b" does not.
TEST(ovl_attrs, redirect_values)
{
	struct {
		const char *value;
		bool valid;
	} cases[] = {
		{"/", false}, {"//a", false}, {"/a/", false}, {"a/b", false}, {"/a//b", false}, {"", false},
		{"/a/b", true}, {"b", true}, {"/a", true},
	};
	for (auto &c : cases)
		EXPECT_EQ(ovl_redirect_valid(c.value, strlen(c.value)), c.valid) << c.value;
}

TEST(ovl_attrs, file_handle_header)
{
	// The structure starts at offset 3, its header takes 21 bytes and 8 bytes of handle follow.
	// The expected len is therefore 21 + 8 = 29.
	u8 buf[3 + 21 + 8] = {};
	auto *fb = (struct ovl_fb *)(buf + 3);
	// Restores a valid header before each case, so that one case's change does not carry over into
	// the next.
	auto fill = [&]() {
		memset(buf, 0, sizeof(buf));
		fb->version = 0;
		fb->magic = 0xfb;
		fb->len = 29;
		fb->flags = OVL_FH_FLAG_BIG_ENDIAN;
		fb->type = 1;
	};
	struct {
		// Lambdas without captures convert to plain function pointers, which is why each receives
		// fb as an argument.
		void (*change)(struct ovl_fb *fb);
		size_t n;
		// Two kinds of refusal: -EINVAL for a value that is malformed, and -ENODATA for one that
		// is well formed but cannot be used here, such as a newer version, an unknown flag or the
		// other byte order. The last case loses its byte-order flag by plain assignment and so
		// counts as the other order.
		int result;
	} cases[] = {
		{[](struct ovl_fb *) {}, 29, 0},
		{[](struct ovl_fb *fb) { fb->flags = OVL_FH_FLAG_ANY_ENDIAN; }, 29, 0},
		{[](struct ovl_fb *fb) { fb->flags |= OVL_FH_FLAG_PATH_UPPER; }, 29, 0},
		{[](struct ovl_fb *) {}, 20, -EINVAL},                   // shorter than the header
		{[](struct ovl_fb *) {}, 28, -EINVAL},                   // shorter than len
		{[](struct ovl_fb *fb) { fb->magic = 0xfa; }, 29, -EINVAL},
		{[](struct ovl_fb *fb) { fb->version = 1; }, 29, -ENODATA},
		{[](struct ovl_fb *fb) { fb->flags |= 0x08; }, 29, -ENODATA},
		{[](struct ovl_fb *fb) { fb->flags = 0; }, 29, -ENODATA}, // little-endian encoder
		{[](struct ovl_fb *fb) { fb->flags = OVL_FH_FLAG_PATH_UPPER; }, 29, -ENODATA},
	};
	int i = 0;
	for (auto &c : cases) {
		fill();
		c.change(fb);
		// The lambdas have no name to print, so the running number identifies a failing case.
		EXPECT_EQ(ovl_check_fh_header(fb, c.n), c.result) << "case " << i;
		i++;
	}
}

TEST(ovl_attrs, metacopy_records)
{
	struct ovl_metacopy_rec rec;
	// The filler makes it visible that an empty value writes each header field, rather than
	// leaving what was there.
	memset(&rec, 0x55, sizeof(rec));
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 0, nullptr), 4) << "an empty value";
	EXPECT_EQ(rec.version, 0);
	EXPECT_EQ(rec.len, 4);
	EXPECT_EQ(rec.flags, 0);
	EXPECT_EQ(rec.digest_algo, 0);
	KlogCapture log;
	// An empty value has a meaning of its own, but 1 to 3 bytes are neither empty nor a full
	// 4-byte header.
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 3, nullptr), -EIO);
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 1, nullptr), -EIO);
	EXPECT_EQ(ovl_metacopy_size_check(nullptr, 3, nullptr), -EIO) << "a size query alone";
	// Without a record there is no len to compare with, so any size from the minimum up is
	// returned as it is.
	EXPECT_EQ(ovl_metacopy_size_check(nullptr, 10, nullptr), 10);
	EXPECT_TRUE(log.contains("has too small xattr")) << log.joined();
	rec = {0, 4, 0, 0, {}};
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 4, nullptr), 4) << "the bare record";
	// The len of 12 stands for 4 bytes of header and 8 of digest. It must equal the size read
	// exactly, so 10 fails and 12 passes.
	rec = {0, 12, 0, 1, {}};
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 10, nullptr), -EIO) << "len says 12";
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 12, nullptr), 12);
	// The size is still right; the unknown version alone makes the record unusable.
	rec.version = 1;
	EXPECT_EQ(ovl_metacopy_size_check(&rec, 12, nullptr), -EIO);
}

TEST(ovl_attrs, protattr_letters)
{
	const unsigned int both = IFL_APPEND | IFL_IMMUTABLE;
	// The result is the set of flags, or a negative error, hence the casts to int. The order of
	// the letters does not matter.
	EXPECT_EQ(ovl_protattr_parse("ai", 2, 0), (int)both);
	EXPECT_EQ(ovl_protattr_parse("ia", 2, 0), (int)both);
	EXPECT_EQ(ovl_protattr_parse("a", 1, IFL_IMMUTABLE), (int)both) << "starts from the inode's flags";
	// One unknown letter rejects the whole value; the valid "a" before it is not kept.
	EXPECT_EQ(ovl_protattr_parse("ax", 2, 0), -EINVAL);
	EXPECT_EQ(ovl_protattr_parse("", 0, IFL_APPEND), -EINVAL);
}

TEST_F(ovl_attrs_test, names_follow_the_prefix_of_the_mount)
{
	ASSERT_EQ(ovl_mount(std_opts(*this) + ",userxattr"), 0);
	struct ovl_fs *ofs = ofs_at();
	ASSERT_TRUE(ofs);
	EXPECT_STREQ(ovl_xattr_name(ofs, OVL_XATTR_OPAQUE), "user.overlay.opaque");
	EXPECT_STREQ(ovl_xattr_name(ofs, OVL_XATTR_PROTATTR), "user.overlay.protattr");
	// The mount itself stored the 16-byte uuid on the upper root, under the user prefix and not
	// the trusted one.
	EXPECT_EQ(xattr_len(p("u"), "user.overlay.uuid"), 16);
	EXPECT_EQ(xattr_len(p("u"), "trusted.overlay.uuid"), -ENODATA);
	// The user did not ask for redirect_dir=nofollow: userxattr forces it, and it is listed
	// because it differs from the default.
	EXPECT_EQ(options_of(), "," + std_opts(*this) + ",redirect_dir=nofollow,uuid=on,userxattr");

	// The upper root's attributes under the other prefix mean nothing to this mount.
	struct path upper = {ovl_upper_mnt(ofs), ovl_upper_mnt(ofs)->mnt_root};
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "trusted.overlay.impure", "y", 1, 0), 0);
	EXPECT_FALSE(ovl_dir_attr_is_y(ofs, &upper, OVL_XATTR_IMPURE));
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "user.overlay.impure", "y", 1, 0), 0);
	EXPECT_TRUE(ovl_dir_attr_is_y(ofs, &upper, OVL_XATTR_IMPURE));
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "user.overlay.redirect", "/a//b", 5, 0), 0);
	KlogCapture log;
	// The error comes back inside the pointer. The value is stored and readable, so this is the
	// format check refusing the doubled slash.
	EXPECT_EQ(PTR_ERR(ovl_get_redirect_xattr(ofs, &upper, 0)), -EINVAL);
	EXPECT_TRUE(log.contains("overlayfs: invalid redirect (/a//b)")) << log.joined();
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "user.overlay.redirect", "/a/b", 4, 0), 0);
	char *r = ovl_get_redirect_xattr(ofs, &upper, 3);
	ASSERT_FALSE(IS_ERR_OR_NULL(r));
	EXPECT_STREQ(r, "/a/b");
	// A valid redirect is returned in allocated memory that the caller must free.
	kfree(r);

	// Users never see the private names through the overlay.
	struct path merged;
	ASSERT_EQ(kern_path(p("m").c_str(), WALK_FOLLOW, &merged), 0);
	// Both attributes are present on the upper root, as shown above, so the error means hidden and
	// not absent: a missing one would give -ENODATA.
	EXPECT_EQ(vfs_getxattr(mnt_idmap(merged.mnt), merged.dentry, "user.overlay.uuid", nullptr, 0), -EOPNOTSUPP);
	EXPECT_EQ(vfs_getxattr(mnt_idmap(merged.mnt), merged.dentry, "user.overlay.impure", nullptr, 0), -EOPNOTSUPP);
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "user.other", "v", 1, 0), 0);
	EXPECT_EQ(vfs_getxattr(mnt_idmap(merged.mnt), merged.dentry, "user.other", nullptr, 0), 1) << "others pass through";
	// Only the looked-up path holds references to give back; upper was put together from pointers
	// the mount keeps.
	path_put(&merged);
}

TEST_F(ovl_attrs_test, impure_root_without_uuid_stays_without)
{
	ASSERT_EQ(init_mkdir(p("u2").c_str(), 0755), 0);
	struct path upper;
	ASSERT_EQ(kern_path(p("u2").c_str(), 0, &upper), 0);
	// Set directly on the directory and before mounting, because the choice of the uuid mode is
	// made during the mount.
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "trusted.overlay.impure", "y", 1, 0), 0);
	path_put(&upper);
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("u2") + ",workdir=" + p("w")), 0);
	// An impure mark without a uuid points to an upper used earlier. Auto then turns into null,
	// nothing is stored, and the change appears in the option string.
	EXPECT_EQ(ofs_at()->opts.uuid_mode, OVL_UUID_NULL);
	EXPECT_EQ(xattr_len(p("u2"), "trusted.overlay.uuid"), -ENODATA);
	EXPECT_EQ(options_of(), ",lowerdir=" + p("a") + ",upperdir=" + p("u2") + ",workdir=" + p("w") + ",uuid=null");
	EXPECT_TRUE(test_bit(OVL_I_IMPURE_DIR, &OVL_I(d_inode(sb_at()->s_root))->flags)) << "the root is impure";
}

// Only an impure mark with a value tells of an upper used before uuids were
// kept; an empty one leaves the uuid to be made and stored.
TEST_F(ovl_attrs_test, empty_impure_mark_on_the_root_still_gets_a_uuid)
{
	ASSERT_EQ(init_mkdir(p("u2").c_str(), 0755), 0);
	struct path upper;
	ASSERT_EQ(kern_path(p("u2").c_str(), 0, &upper), 0);
	ASSERT_EQ(vfs_setxattr(mnt_idmap(upper.mnt), upper.dentry, "trusted.overlay.impure", "", 0, 0), 0);
	path_put(&upper);
	// Makes sure that the attribute exists with length 0; if it were missing, the test would
	// merely repeat the case of a fresh upper.
	ASSERT_EQ(xattr_len(p("u2"), "trusted.overlay.impure"), 0);
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("u2") + ",workdir=" + p("w")), 0);
	EXPECT_NE(ofs_at()->opts.uuid_mode, OVL_UUID_NULL);
	// The only difference from the test before is the length of the mark, and here the uuid is
	// stored.
	EXPECT_EQ(xattr_len(p("u2"), "trusted.overlay.uuid"), 16);
}

TEST_F(ovl_attrs_test, writes_on_an_upper_without_attributes)
{
	// A global switch, needed just while this featurefs is mounted and reset right after, so that
	// other mounts keep their features.
	kfeaturefs_lacks = KFEATUREFS_XATTRS;
	ASSERT_EQ(fs_mount("featurefs", p("f")), 0);
	kfeaturefs_lacks = 0;
	ASSERT_EQ(init_mkdir(p("f/u").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("f/w").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount("lowerdir=" + p("a") + ",upperdir=" + p("f/u") + ",workdir=" + p("f/w")), 0);
	struct ovl_fs *ofs = ofs_at();
	// The mount succeeds all the same and remembers that attributes cannot be written, which the
	// calls below rely on.
	ASSERT_TRUE(ofs->no_xattr);
	struct dentry *upper = ovl_upper_mnt(ofs)->mnt_root;
	KlogCapture log;
	// With no_xattr set there is no attempt and no warning; the last argument is handed back as
	// the result.
	EXPECT_EQ(ovl_set_private_attr(ofs, upper, OVL_XATTR_IMPURE, "y", 1, -EIO), -EIO) << "the fallback at once";
	EXPECT_FALSE(log.contains("cannot set")) << log.joined();
	// Losing the stored mark is acceptable here, so the call reports success and the inode flag
	// alone carries the state.
	EXPECT_EQ(ovl_mark_impure(sb_at()->s_root, upper), 0) << "marked in memory alone";
	EXPECT_TRUE(test_bit(OVL_I_IMPURE_DIR, &OVL_I(d_inode(sb_at()->s_root))->flags));

	// The first refusal warns once and turns writes off.
	ofs->no_xattr = false;
	// This time the write is really tried and refused. The result is again the caller's fallback,
	// now -EPERM, and not the file system's own error.
	EXPECT_EQ(ovl_set_private_attr(ofs, upper, OVL_XATTR_OPAQUE, "y", 1, -EPERM), -EPERM);
	EXPECT_TRUE(log.contains("overlayfs: cannot set trusted.overlay.opaque xattr on upper")) << log.joined();
	EXPECT_TRUE(ofs->no_xattr);
}

TEST_F(ovl_attrs_test, protattr_and_metacopy_on_upper_objects)
{
	ASSERT_EQ(ovl_mount(std_opts(*this)), 0);
	struct ovl_fs *ofs = ofs_at();
	struct super_block *sb = sb_at();
	struct dentry *upper = ovl_upper_mnt(ofs)->mnt_root;
	struct inode *inode = d_inode(sb->s_root);
	struct path upperpath = {ovl_upper_mnt(ofs), upper};

	// Bits 0x30 of flags and 0x18 of xflags are taken out and kept by the overlay. That leaves
	// 0x31 - 0x30 = 0x1 and 0x1a - 0x18 = 0x2 for the upper file system.
	unsigned int flags = 0x20 | 0x10 | 0x1, xflags = 0x10 | 0x08 | 0x2;
	ASSERT_EQ(ovl_store_protattr(inode, upper, &flags, &xflags), 0);
	EXPECT_EQ(flags, 0x1u) << "the flags stop at the overlay";
	EXPECT_EQ(xflags, 0x2u);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE), (unsigned int)(IFL_APPEND | IFL_IMMUTABLE));
	// Zeroed because the attribute is stored without a terminator: two bytes are read, and the
	// string comparison needs the zero after them.
	char value[8] = {};
	EXPECT_EQ(ovl_getxattr_path(ofs, &upperpath, OVL_XATTR_PROTATTR, value, sizeof(value)), 2);
	EXPECT_STREQ(value, "ai");

	// Clears the flags in memory, so that the check below can only get them back from the stored
	// attribute.
	inode->i_attr_flags &= ~(IFL_APPEND | IFL_IMMUTABLE);
	ovl_check_protattr(inode, upper);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE), (unsigned int)(IFL_APPEND | IFL_IMMUTABLE));

	// The plain setter writes past the letter logic, which would not produce such a value itself.
	ASSERT_EQ(ovl_setxattr_plain(ofs, upper, OVL_XATTR_PROTATTR, "ax", 2), 0);
	inode->i_attr_flags &= ~(IFL_APPEND | IFL_IMMUTABLE);
	KlogCapture log;
	ovl_check_protattr(inode, upper);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE), 0u) << "nothing changes";
	EXPECT_TRUE(log.contains("incompatible overlay.protattr format")) << log.joined();
	// An empty attribute is no format either.
	ASSERT_EQ(ovl_setxattr_plain(ofs, upper, OVL_XATTR_PROTATTR, "", 0), 0);
	// One flag is set beforehand, so that a wrong reset to zero would be noticed as well as a
	// wrong addition.
	inode->i_attr_flags |= IFL_APPEND;
	log.clear();
	ovl_check_protattr(inode, upper);
	EXPECT_EQ(inode->i_attr_flags & (IFL_APPEND | IFL_IMMUTABLE), (unsigned int)IFL_APPEND) << "nothing changes";
	EXPECT_TRUE(log.contains("incompatible overlay.protattr format")) << log.joined();
	EXPECT_TRUE(log.contains("len=0)")) << log.joined();

	// No letters while a flag is set: the attribute goes.
	inode->i_attr_flags |= IFL_APPEND;
	flags = 0;
	// A null xflags is allowed. The attribute is removed and not stored empty, because the reader
	// reports an empty one as an incompatible format.
	ASSERT_EQ(ovl_store_protattr(inode, upper, &flags, nullptr), 0);
	EXPECT_EQ(ovl_getxattr_path(ofs, &upperpath, OVL_XATTR_PROTATTR, nullptr, 0), -ENODATA);
	EXPECT_EQ(inode->i_attr_flags & IFL_APPEND, 0u);

	// Metadata-only records on a regular upper file.
	struct file *f = filp_open(p("u/f").c_str(), O_CREAT | O_WRONLY, 0644);
	ASSERT_FALSE(IS_ERR(f));
	// The file was created directly in the upper directory, not through the overlay, so it starts
	// without a record.
	fput(f);
	struct path file;
	ASSERT_EQ(kern_path(p("u/f").c_str(), 0, &file), 0);
	struct ovl_metacopy_rec rec = {};
	EXPECT_EQ(ovl_check_metacopy_xattr(ofs, &file, &rec), 0) << "no record: data is upper";
	rec = {0, 4, 0, 0, {}};
	// A record with no flags and no digest says nothing beyond its presence, so it is stored as an
	// empty value; reading it back fills in the 4-byte header again.
	ASSERT_EQ(ovl_store_metacopy(ofs, file.dentry, &rec), 0);
	EXPECT_EQ(ovl_getxattr_path(ofs, &file, OVL_XATTR_METACOPY, nullptr, 0), 0) << "stored empty";
	memset(&rec, 0x55, sizeof(rec));
	EXPECT_EQ(ovl_check_metacopy_xattr(ofs, &file, &rec), 4);
	EXPECT_EQ(rec.len, 4);
	// The length is explicit because the value contains zero bytes; at 3 bytes it is one short of
	// the header.
	ASSERT_EQ(ovl_setxattr_plain(ofs, file.dentry, OVL_XATTR_METACOPY, "\0\4\0", 3), 0);
	EXPECT_EQ(ovl_check_metacopy_xattr(ofs, &file, &rec), -EIO);
	struct path dir = {file.mnt, upper};
	EXPECT_EQ(ovl_check_metacopy_xattr(ofs, &dir, &rec), 0) << "directories are never metadata only";

	// Data digests: none can be checked here, so only a mount that asks for none passes.
	ASSERT_EQ(ovl_setxattr_plain(ofs, file.dentry, OVL_XATTR_METACOPY, "", 0), 0);
	// The same file stands in for both the metadata and the data side. Its record carries no
	// digest, and with verity off that is not looked at.
	EXPECT_EQ(ovl_validate_verity(ofs, &file, &file), 0) << "verity off";
	ofs->opts.verity_mode = OVL_VERITY_ON;
	EXPECT_EQ(ovl_validate_verity(ofs, &file, &file), 0) << "no digest asked for";
	EXPECT_EQ(ovl_get_verity_digest(ofs, &file, &rec), 0);
	// Mode "on" tolerates a missing digest, "require" does not, neither in the record nor on the
	// lower file.
	ofs->opts.verity_mode = OVL_VERITY_REQUIRE;
	log.clear();
	EXPECT_EQ(ovl_validate_verity(ofs, &file, &file), -EIO);
	EXPECT_TRUE(log.contains("metacopy file 'f' has no digest specified")) << log.joined();
	EXPECT_EQ(ovl_get_verity_digest(ofs, &file, &rec), -EIO);
	EXPECT_TRUE(log.contains("lower file 'f' has no fs-verity digest")) << log.joined();
	// 4 bytes of header and 4 of digest give the len of 8, which is also the size written.
	struct ovl_metacopy_rec digest = {0, 8, 0, 1, {1, 2, 3, 4}};
	ASSERT_EQ(ovl_setxattr_plain(ofs, file.dentry, OVL_XATTR_METACOPY, &digest, 8), 0);
	ofs->opts.verity_mode = OVL_VERITY_ON;
	// Once a digest is recorded it has to be confirmed, even in mode "on"; being optional applies
	// to recording one.
	EXPECT_EQ(ovl_validate_verity(ofs, &file, &file), -EIO) << "a digest the data file cannot show";
	// The mode was changed behind the mount's back, so it is put back before the overlay is taken
	// down.
	ofs->opts.verity_mode = OVL_VERITY_OFF;
	path_put(&file);
}

} // namespace
