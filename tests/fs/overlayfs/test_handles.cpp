// File handles of overlay objects on tmpfs layers: the encoding choice
// (upper object or origin), buffer lengths, the two handle forms, decoding
// through the inode cache and the connected walk, and the errors and
// messages of bad, stale and parent handles.
#include "ovl_test.h"

#include <zelvo/exportfs.h>
#include <zelvo/file.h>
#include <zelvo/slab.h>
#include <zelvo/stat.h>
#include <uapi/fcntl.h>
#include <uapi/stat.h>

namespace {

// Checks what overlay file handles hold and how they turn back into dentries. The tests encode a
// handle through the superblock's export operations, often look at its raw bytes, and hand it to
// ovl_fh_to_dentry under one of the two type numbers below: the first for the padded record, the
// second for the record alone. Between encoding and decoding a test may remount, drop dentries or
// remove the object, so that the decode has less in memory to lean on. Successful decodes return a
// dentry reference that the test must put.
constexpr int kWhole = 0xf8, kBody = 0xfb;

struct ovl_handle_test : ovl_test {
	std::string opts(const std::string &extra = "") const
	{
		// A non-empty extra has to bring its own leading comma, as in ",index=on".
		return "lowerdir=" + p("a") + ",upperdir=" + p("u") + ",workdir=" + p("w") + extra;
	}
	// Returns void because the ASSERT macros need it; a failed assertion leaves only this helper,
	// and the calling test runs on. Given a name under the overlay mount, it creates the file
	// through the overlay and not in a layer.
	static void touch(const std::string &name)
	{
		struct file *f = filp_open(name.c_str(), O_WRONLY | O_CREAT, 0644);
		ASSERT_FALSE(IS_ERR(f)) << name;
		fput(f);
	}
	// The overlay handle of name: its type, words in buf and *len.
	static int encode(const std::string &name, u32 *buf, int *len, bool with_parent = false)
	{
		// On entry *len is the room in buf, counted in 32-bit words; encode_fh replaces it with
		// the words used or needed. Results below zero come from this helper, everything else is
		// the handle type.
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return -ENOENT;
		struct inode *inode = d_inode(path.dentry);
		const struct export_operations *ops = inode->i_super->s_export_op;
		int type = ops ? ops->encode_fh(inode, buf, len, with_parent ? d_inode(path.dentry->d_parent) : nullptr)
			       : -EOPNOTSUPP;
		// The inode is only borrowed through the path, so the path may be put only after encode_fh
		// has finished with it.
		path_put(&path);
		return type;
	}
	// The returned inode carries no reference of its own: use it for comparing pointers while
	// something else, such as a decoded dentry, keeps the object alive.
	static struct inode *inode_of(const std::string &name)
	{
		struct path path;
		if (kern_path(name.c_str(), 0, &path))
			return nullptr;
		struct inode *inode = d_inode(path.dentry);
		path_put(&path);
		return inode;
	}
	// The record's flags byte: 3 bytes of padding, then version, magic, len, flags.
	static u8 fh_flags(const u32 *buf) { return ((const u8 *)buf)[6]; }
};

TEST_F(ovl_handle_test, encoding_refuses_parents_and_reports_the_needed_length)
{
	touch(p("u/file"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	u32 buf[32];
	int len = 32;
	EXPECT_EQ(encode(p("m/file"), buf, &len, true), FILEID_INVALID);
	EXPECT_EQ(len, 32) << "the length is left alone";

	ASSERT_EQ(encode(p("m/file"), buf, &len), kWhole);
	int exact = len;
	ASSERT_GT(exact, 6);
	// One word too few must fail and still put the needed count in len, so that a caller can retry
	// with a larger buffer.
	len = exact - 1;
	EXPECT_EQ(encode(p("m/file"), buf, &len), FILEID_INVALID);
	EXPECT_EQ(len, exact);
	len = exact;
	EXPECT_EQ(encode(p("m/file"), buf, &len), kWhole);
	// Byte 5 is the record's length field, behind three bytes of padding, version and magic. A
	// handle of 8 words, for example, is 32 bytes and must hold a length of 29.
	EXPECT_EQ(((const u8 *)buf)[5] + 3, exact * 4) << "the record's own length plus padding";
}

TEST_F(ovl_handle_test, upper_objects_and_the_root_encode_as_upper_lower_objects_as_lower)
{
	touch(p("u/up"));
	touch(p("a/low"));
	ASSERT_EQ(ovl_mount(opts()), 0);
	const struct {
		const char *name;
		bool upper;
	} cases[] = {{"m/up", true}, {"m", true}, {"m/low", false}};
	for (auto &c : cases) {
		u32 buf[32];
		int len = 32;
		ASSERT_EQ(encode(p(c.name), buf, &len), kWhole) << c.name;
		EXPECT_EQ((fh_flags(buf) & OVL_FH_FLAG_PATH_UPPER) != 0, c.upper) << c.name;
	}
	struct vfs_kstat st;
	// Looks in the upper directory itself, since a stat through the overlay would find the file
	// whether or not it was copied up.
	EXPECT_EQ(init_stat(p("u/low").c_str(), &st, 0), -ENOENT) << "encoding copied nothing up";
}

TEST_F(ovl_handle_test, both_handle_forms_decode_to_the_same_object)
{
	touch(p("u/up"));
	touch(p("a/low"));
	ASSERT_EQ(ovl_mount(opts(",index=on,nfs_export=on")), 0);
	struct super_block *sb = sb_at();
	for (const char *name : {"m/up", "m/low"}) {
		u32 buf[32];
		int len = 32;
		ASSERT_EQ(encode(p(name), buf, &len), kWhole) << name;
		struct dentry *whole = ovl_fh_to_dentry(sb, (struct fid *)buf, len, kWhole);
		ASSERT_FALSE(IS_ERR_OR_NULL(whole)) << name << " " << PTR_ERR(whole);
		// The older form is the body alone, without the padding.
		u32 body[32] = {};
		// Moves the record to the start of the buffer. With len 8, 29 bytes are copied from byte 3
		// on, and the last three bytes of the 32 announced to the decoder stay zero.
		memcpy(body, (const u8 *)buf + 3, (size_t)len * 4 - 3);
		struct dentry *older = ovl_fh_to_dentry(sb, (struct fid *)body, len, kBody);
		ASSERT_FALSE(IS_ERR_OR_NULL(older)) << name << " " << PTR_ERR(older);
		EXPECT_EQ(d_inode(whole), inode_of(p(name))) << name;
		EXPECT_EQ(d_inode(older), d_inode(whole)) << name;
		// Each decode gave a reference of its own, even where both dentries share one inode.
		dput(whole);
		dput(older);
	}
}

// A lower directory's handle is decoded connected through the index entry of
// its copied-up parent, by a mount that has not met either of them yet.
TEST_F(ovl_handle_test, a_lower_directory_is_reached_through_its_copied_up_parents_index)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/d/e").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts(",index=on,nfs_export=on")), 0);
	u32 buf[32];
	int len = 32;
	// The handle is taken while both directories are still purely lower. It is plain data in buf,
	// so it outlives the unmount below.
	ASSERT_EQ(encode(p("m/d/e"), buf, &len), kWhole);
	ASSERT_FALSE(fh_flags(buf) & OVL_FH_FLAG_PATH_UPPER);
	// Creating a file inside d forces d into the upper layer, but leaves its child e lower.
	touch(p("m/d/new"));
	struct vfs_kstat st;
	ASSERT_EQ(init_stat(p("u/d").c_str(), &st, 0), 0) << "the parent was copied up";
	ASSERT_EQ(init_stat(p("u/d/e").c_str(), &st, 0), -ENOENT) << "the directory was not";
	// Lets the closed file's final put finish before the unmount.
	ktest_vfs_settle();
	umount_last();
	// The next mount checks the index: the directory's entry is sound and stays.
	KlogCapture log;
	ASSERT_EQ(ovl_mount(opts(",index=on,nfs_export=on")), 0);
	EXPECT_FALSE(log.contains("overlayfs: ")) << log.joined();
	// The superblock has to be fetched again, as the earlier one went with its mount.
	struct super_block *sb = sb_at();
	struct dentry *d = ovl_fh_to_dentry(sb, (struct fid *)buf, len, kWhole);
	ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d) << log.joined();
	EXPECT_EQ(std::string((const char *)d->d_name.name), "e");
	EXPECT_EQ(std::string((const char *)d->d_parent->d_name.name), "d");
	EXPECT_NE(ovl_upper_of(d->d_parent), nullptr);
	EXPECT_FALSE(d->d_flags & DCACHE_DISCONNECTED);
	dput(d);
	EXPECT_FALSE(log.contains("overlayfs: ")) << log.joined();
}

TEST_F(ovl_handle_test, a_directory_decodes_connected_after_its_dentries_went)
{
	ASSERT_EQ(init_mkdir(p("a/d").c_str(), 0755), 0);
	ASSERT_EQ(init_mkdir(p("a/d/e").c_str(), 0755), 0);
	ASSERT_EQ(ovl_mount(opts(",index=on,nfs_export=on")), 0);
	struct super_block *sb = sb_at();
	u32 buf[32];
	int len = 32;
	ASSERT_EQ(encode(p("m/d/e"), buf, &len), kWhole);
	EXPECT_FALSE(fh_flags(buf) & OVL_FH_FLAG_PATH_UPPER);
	struct vfs_kstat st;
	EXPECT_EQ(init_stat(p("u/d").c_str(), &st, 0), -ENOENT) << "reached from the root: nothing copied up";
	// Drops the unused dentries of d and e, so that the decode must rebuild the path up to the
	// root from the handle.
	shrink_dcache_sb(sb);
	KlogCapture log;
	struct dentry *d = ovl_fh_to_dentry(sb, (struct fid *)buf, len, kWhole);
	ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d) << log.joined();
	EXPECT_EQ(std::string((const char *)d->d_name.name), "e");
	EXPECT_EQ(std::string((const char *)d->d_parent->d_name.name), "d");
	EXPECT_EQ(d->d_parent->d_parent, sb->s_root);
	EXPECT_FALSE(d->d_flags & DCACHE_DISCONNECTED);
	dput(d);
	EXPECT_FALSE(log.contains("overlayfs: ")) << log.joined();
}

TEST_F(ovl_handle_test, an_index_name_without_memory_fails_with_enomem)
{
	// The spare 8 bytes match the length set below, so the whole record that is turned into a name
	// lies inside the vector.
	std::vector<u8> raw(sizeof(struct ovl_fh) + 8, 0x5a);
	auto *fh = (struct ovl_fh *)raw.data();
	fh->fb.len = (u8)(sizeof(struct ovl_fb) + 8);
	struct qstr name = {};
	{
		// Allocations fail only within this scope; the same call is then repeated with memory
		// available.
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(ovl_index_name_of_fh(fh, &name), -ENOMEM);
	}
	ASSERT_EQ(ovl_index_name_of_fh(fh, &name), 0);
	EXPECT_EQ(name.len, 2u * fh->fb.len) << "two hex digits a byte";
	kfree(name.name);
}

TEST_F(ovl_handle_test, bad_handles_fail_with_their_errors_and_messages)
{
	touch(p("u/up"));
	touch(p("u/gone"));
	ASSERT_EQ(ovl_mount(opts(",index=on,nfs_export=on")), 0);
	struct super_block *sb = sb_at();
	u32 up[32], gone[32];
	int uplen = 32, gonelen = 32;
	// Both handles are taken while the files exist, since a removed name could no longer be looked
	// up for encoding.
	ASSERT_EQ(encode(p("m/up"), up, &uplen), kWhole);
	ASSERT_EQ(encode(p("m/gone"), gone, &gonelen), kWhole);

	{
		KlogCapture log;
		struct dentry *d = ovl_fh_to_dentry(sb, (struct fid *)up, 5, kWhole);
		EXPECT_EQ(PTR_ERR(d), -EINVAL);
		// Type 248 is 0xf8 and -22 is -EINVAL. The flags are logged as 0 although this handle's
		// own are 5, as the last message in this test shows: a handle this short is refused
		// without reporting its flags.
		EXPECT_TRUE(log.contains("overlayfs: failed to decode file handle (len=5, type=248, flags=0, err=-22)"))
			<< log.joined();
		EXPECT_EQ(PTR_ERR(ovl_fh_to_dentry(sb, (struct fid *)up, uplen, 0x1)), -EINVAL);
		EXPECT_EQ(PTR_ERR(ovl_fh_to_dentry(sb, (struct fid *)up, 0, kBody)), -EINVAL);
	}
	{
		KlogCapture log;
		struct dentry *d = sb->s_export_op->fh_to_parent(sb, (struct fid *)up, uplen, kWhole);
		EXPECT_EQ(PTR_ERR(d), -EACCES);
		EXPECT_TRUE(log.contains("overlayfs: connectable file handles not supported; use 'no_subtree_check' "
					 "exportfs option."));
	}
	{
		ASSERT_EQ(do_unlinkat(AT_FDCWD, getname_kernel(p("m/gone").c_str())), 0);
		// With the name unlinked, cached dentries and pending puts must go too, so that the decode
		// has to look in the upper layer.
		shrink_dcache_sb(sb);
		ktest_vfs_settle();
		KlogCapture log;
		// The upper layer no longer has the object its handle names: stale, and silently so.
		struct dentry *d = ovl_fh_to_dentry(sb, (struct fid *)gone, gonelen, kWhole);
		EXPECT_EQ(PTR_ERR(d), -ESTALE);
		if (!IS_ERR_OR_NULL(d))
			dput(d);
		EXPECT_FALSE(log.contains("overlayfs: ")) << log.joined();
	}
	// An upper handle means nothing to a mount without an upper layer.
	ASSERT_EQ(ovl_mount("lowerdir=" + p("u") + ":" + p("a"), p("ro")), 0);
	{
		KlogCapture log;
		// The directory u is a layer here as well, but as a lower one. The handle's upper flag
		// decides, and -13 is -EACCES.
		struct dentry *d = ovl_fh_to_dentry(sb_at(p("ro")), (struct fid *)up, uplen, kWhole);
		EXPECT_EQ(PTR_ERR(d), -EACCES);
		EXPECT_TRUE(log.contains("flags=5, err=-13")) << log.joined();
	}
}

} // namespace
