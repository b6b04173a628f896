// Squashfs file handles: inode numbers decoded through the export table,
// the parents of directories, and images made without the table.
#include "sqfs_test.h"

#include <zelvo/exportfs.h>

namespace {

using squashfs_export = sqfs_test;

TEST_F(squashfs_export, handles_decode_through_the_export_table)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree"), 1024, &sb), 0);
	ASSERT_EQ(sb->s_export_op, &squashfs_export_ops);
	const struct export_operations *ops = sb->s_export_op;
	struct dentry *file = walk(sb, "files/tail");
	struct dentry *dir = walk(sb, "files");
	ASSERT_FALSE(IS_ERR_OR_NULL(file));
	ASSERT_FALSE(IS_ERR_OR_NULL(dir));

	// The default encoder: type 2 with the parent, generation 0.
	struct fid fid {};
	int len = 6;
	EXPECT_EQ(exportfs_encode_inode_fh(d_inode(file), &fid, &len, d_inode(dir), 0), FILEID_INO32_GEN_PARENT);
	EXPECT_EQ(len, 4);
	EXPECT_EQ(fid.raw[0], (u32)d_inode(file)->i_number);
	EXPECT_EQ(fid.raw[2], (u32)d_inode(dir)->i_number);

	struct {
		int type, len;
		bool found;
	} to_dentry[] = { { 1, 2, true }, { 2, 2, true }, { 1, 1, false }, { 3, 4, false }, { 0, 2, false } };
	for (auto &c : to_dentry) {
		SCOPED_TRACE(c.type * 10 + c.len);
		struct dentry *d = ops->fh_to_dentry(sb, &fid, c.len, c.type);
		if (!c.found) {
			EXPECT_EQ(d, nullptr);
			continue;
		}
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_EQ(d_inode(d), d_inode(file));
		dput(d);
	}
	struct {
		int type, len;
		bool found;
	} to_parent[] = { { 2, 4, true }, { 2, 3, false }, { 1, 4, false } };
	for (auto &c : to_parent) {
		SCOPED_TRACE(c.type * 10 + c.len);
		struct dentry *d = ops->fh_to_parent(sb, &fid, c.len, c.type);
		if (!c.found) {
			EXPECT_EQ(d, nullptr);
			continue;
		}
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_EQ(d_inode(d), d_inode(dir));
		dput(d);
	}

	// Inode numbers 0 and past the last are absent.
	for (u32 n : { 0u, squashfs_sbi(sb)->inodes + 1 }) {
		SCOPED_TRACE(n);
		struct fid bad {};
		bad.raw[0] = n;
		EXPECT_EQ(PTR_ERR(ops->fh_to_dentry(sb, &bad, 2, 1)), -ENOENT);
	}
	// Every number from 1 to the last decodes, the inode at the table's very start (reference 0) too.
	for (u32 n = 1; n <= squashfs_sbi(sb)->inodes; n++) {
		SCOPED_TRACE(n);
		struct fid each {};
		each.raw[0] = n;
		struct dentry *d = ops->fh_to_dentry(sb, &each, 2, 1);
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_EQ(d_inode(d)->i_number, n);
		dput(d);
	}

	// The parent of a directory, from its inode record.
	struct dentry *parent = ops->get_parent(dir);
	ASSERT_FALSE(IS_ERR_OR_NULL(parent));
	EXPECT_EQ(d_inode(parent), d_inode(sb->s_root));
	dput(parent);
	dput(file);
	dput(dir);
}

TEST_F(squashfs_export, the_inode_count_bounds_the_handles)
{
	// One inode fewer in the super block: the table still holds the last
	// one, but a handle naming it now lies past the count.
	sqfs_bytes img = sqfs_image("tree");
	u32 inodes = (u32)sqfs_get(img, SB_INODES, 4);
	sqfs_put(img, SB_INODES, 4, inodes - 1);
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	struct fid fid {};
	fid.raw[0] = inodes - 1;
	struct dentry *d = sb->s_export_op->fh_to_dentry(sb, &fid, 2, 1);
	ASSERT_FALSE(IS_ERR_OR_NULL(d));
	dput(d);
	fid.raw[0] = inodes;
	EXPECT_EQ(PTR_ERR(sb->s_export_op->fh_to_dentry(sb, &fid, 2, 1)), -ENOENT);
}

TEST_F(squashfs_export, a_handle_whose_table_block_cannot_be_read_is_absent)
{
	// The export table's first metadata block claims an empty stored block:
	// the numbers it holds decode to nothing, those of the next block still do.
	sqfs_bytes img = sqfs_image("tree");
	u64 first = sqfs_get(img, (size_t)sqfs_get(img, SB_LOOKUP_TABLE, 8), 8);
	sqfs_put(img, (size_t)first, 2, 0x8000);
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(img, 1024, &sb), 0);
	ASSERT_GT(squashfs_sbi(sb)->inodes, 1024u) << "the table spans two blocks";
	struct fid fid {};
	fid.raw[0] = 1;
	EXPECT_EQ(PTR_ERR(sb->s_export_op->fh_to_dentry(sb, &fid, 2, 1)), -ENOENT);
	fid.raw[0] = 1025;
	struct dentry *d = sb->s_export_op->fh_to_dentry(sb, &fid, 2, 1);
	ASSERT_FALSE(IS_ERR_OR_NULL(d)) << PTR_ERR(d);
	EXPECT_EQ(d_inode(d)->i_number, 1025u);
	dput(d);
}

TEST_F(squashfs_export, images_without_the_table_have_no_export_operations)
{
	struct super_block *sb = nullptr;
	ASSERT_EQ(mount_image(sqfs_image("tree-noexp"), 1024, &sb), 0);
	EXPECT_EQ(squashfs_sbi(sb)->inode_lookup_table, nullptr);
	EXPECT_EQ(sb->s_export_op, nullptr);
}

} // namespace
