// Mounting JFFS2 from MTD partitions: the size checks with their messages,
// the inode-cache hash, the options and how they are shown, statfs at the
// reserve, remount between writable (collector running) and read-only
// (buffer flushed), a medium that must stay read-only, file handles, and
// unmount leaving the partition free to mount again.
#include "vfs_env.h"

#include <zelvo/exportfs.h>
#include <zelvo/seq_file.h>
#include <zelvo/statfs.h>

namespace {

using namespace jffs2_vfs_env;
using jffs2_media::read_file;

struct jffs2_super : vfs_suite {
	KlogCapture log;
};

TEST(jffs2_hashsize, follows_the_flash_size)
{
	// ((MiB x 2) & ~63) within 128..1024.
	const struct {
		u32 flash;
		int buckets;
	} cases[] = {
		{16u << 20, 128}, {95u << 20, 128}, {96u << 20, 192}, {256u << 20, 512},
		{511u << 20, 960}, {512u << 20, 1024}, {0xffff0000u, 1024},
	};
	for (const auto &t : cases)
		EXPECT_EQ(jffs2_inocache_hashsize(t.flash), t.buckets) << t.flash;
}

TEST_F(jffs2_super, mounts_a_partition_by_name_or_number)
{
	two_parts f(flash_mtd::NOR, 16u << 20, read_file(JFFS2_VFS_IMAGE));
	int index = -1;
	for (const char *src : {"mtd:jffs2a", "mtd%d"}) {
		std::string source = src;
		if (source == "mtd%d")
			source = "mtd" + std::to_string(index);
		struct super_block *sb = mount(source.c_str());
		ASSERT_FALSE(IS_ERR(sb)) << source << " " << PTR_ERR(sb);
		struct jffs2_sb_info *c = sbi(sb);
		index = c->mtd->index;
		EXPECT_EQ(c->nr_blocks, 256u);
		EXPECT_EQ(c->inocache_hashsize, 128);
		EXPECT_EQ(sb->s_magic, 0x72b6u);
		EXPECT_EQ(sb->s_blocksize, 4096u);
		EXPECT_EQ(sb->s_blocksize_bits, 12);
		EXPECT_EQ(sb->s_maxbytes, 0xffffffffLL);
		EXPECT_EQ(sb->s_time_min, 0);
		EXPECT_EQ(sb->s_time_max, 0xffffffffLL);
		EXPECT_TRUE(sb->s_flags & SB_NOATIME);
		EXPECT_TRUE(sb->s_flags & SB_POSIXACL);
		ASSERT_NE(c->gc_task, nullptr) << "writable: the collector runs";
		EXPECT_EQ(std::string(c->gc_task->command_name), "jffs2_gcd_mtd" + std::to_string(index));
		EXPECT_EQ(d_inode(sb->s_root)->i_number, 1u);
		umount(sb);
	}
	// Read-only: no collector.
	struct super_block *sb = mount("mtd:jffs2a", SB_RDONLY);
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(sbi(sb)->gc_task, nullptr);
	umount(sb);
}

TEST_F(jffs2_super, refuses_too_few_blocks_and_cuts_an_unaligned_size)
{
	{
		two_parts f(flash_mtd::NOR, 4 * kSector);
		struct super_block *sb = mount("mtd:jffs2a");
		// A mount that wrongly succeeds is taken down before its flash goes.
		if (!IS_ERR(sb))
			umount(sb);
		EXPECT_EQ(PTR_ERR_OR_ZERO(sb), -EINVAL);
		EXPECT_TRUE(log.contains("jffs2: Too few erase blocks (4)")) << log.joined();
	}
	{
		two_parts f(flash_mtd::NOR, 5 * kSector);
		log.clear();
		struct super_block *sb = mount("mtd:jffs2a");
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		EXPECT_EQ(sbi(sb)->nr_blocks, 5u);
		EXPECT_FALSE(log.contains("Too few erase blocks"));
		umount(sb);
	}
	{
		// 1000 KiB partitions of a 2000 KiB chip: the first holds 15 whole blocks.
		two_parts f(flash_mtd::NOR, 1000 * 1024);
		log.clear();
		struct super_block *sb = mount("mtd:jffs2a", SB_RDONLY);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		EXPECT_EQ(sbi(sb)->flash_size, 960u * 1024);
		EXPECT_TRUE(log.contains("jffs2: Flash size not aligned to erasesize, reducing to 960KiB")) << log.joined();
		umount(sb);
	}
}

// Any allocation of the mount may fail: -ENOMEM before the medium is read,
// -EIO (how a failed build is reported) once its scan has begun.
TEST_F(jffs2_super, a_mount_without_memory_fails_and_holds_nothing)
{
	two_parts f(flash_mtd::NOR, 5 * kSector);
	bool mounted = false, refused_early = false;
	for (unsigned long n = 1; n < 1000 && !mounted; n++) {
		SCOPED_TRACE(n);
		struct super_block *sb;
		bool failed;
		{
			auto fail = ScopedAllocFailure::nth(n);
			sb = mount("mtd:jffs2a", SB_RDONLY);
			failed = fail.failures() != 0;
		}
		mounted = !IS_ERR(sb);
		if (mounted) {
			umount(sb);
			EXPECT_FALSE(failed) << "a mount that lost an allocation succeeded";
		} else if (PTR_ERR(sb) == -ENOMEM) {
			refused_early = true;
		} else {
			ASSERT_EQ(PTR_ERR(sb), -EIO) << log.joined();
		}
		log.clear();
	}
	EXPECT_TRUE(mounted);
	EXPECT_TRUE(refused_early);
}

TEST_F(jffs2_super, options_are_checked_stored_and_shown)
{
	two_parts f(flash_mtd::NOR, 16u << 20, read_file(JFFS2_VFS_IMAGE));
	// The largest KiB count that fits 32 bits once multiplied, and the first that does not.
	struct fs_context *fc = ktest_fs_context(&jffs2_fs_type, 0, "mtd:jffs2a");
	ASSERT_NE(fc, nullptr);
	EXPECT_EQ(vfs_parse_fs_string(fc, "rp_size", "4194303", 7), 0);
	EXPECT_EQ(((struct jffs2_sb_info *)fc->s_fs_info)->mount_opts.rp_size, 4194303u * 1024);
	EXPECT_EQ(vfs_parse_fs_string(fc, "rp_size", "4194304", 7), -EINVAL);
	EXPECT_TRUE(log.contains("jffs2: rp_size unrepresentable")) << log.joined();
	EXPECT_EQ(vfs_parse_fs_string(fc, "compr", "lzma", 4), -EINVAL) << "only none can be forced";
	EXPECT_EQ(vfs_parse_fs_string(fc, "bogus", "1", 1), -EINVAL);
	put_fs_context(fc);

	// The pool may be the whole device, not a KiB more.
	log.clear();
	std::string whole = std::to_string((16u << 20) / 1024), more = std::to_string((16u << 20) / 1024 + 1);
	EXPECT_EQ(PTR_ERR(mount("mtd:jffs2a", 0, {{"rp_size", more}})), -EINVAL);
	EXPECT_TRUE(log.contains("jffs2: Too large reserve pool specified, max is 16384 KB")) << log.joined();
	struct super_block *sb = mount("mtd:jffs2a", SB_RDONLY, {{"rp_size", whole}});
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	umount(sb);

	char buf[128];
	auto shown = [&](struct super_block *s) {
		struct seq_file m = {.buf = buf, .size = sizeof(buf)};
		EXPECT_EQ(s->s_op->show_options(&m, s->s_root), 0);
		return std::string(buf, m.count);
	};
	sb = mount("mtd:jffs2a", 0, {{"compr", "none"}, {"rp_size", "64"}});
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(shown(sb), ",compr=none,rp_size=64");
	EXPECT_TRUE(sbi(sb)->mount_opts.override_compr);
	EXPECT_EQ(sbi(sb)->mount_opts.compr, (u32)JFFS2_COMPR_MODE_NONE);
	// A remount keeps what it does not give.
	EXPECT_EQ(remount(sb, 0, {{"rp_size", "128"}}), 0);
	EXPECT_EQ(shown(sb), ",compr=none,rp_size=128");
	umount(sb);
	sb = mount("mtd:jffs2a");
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(shown(sb), "");
	umount(sb);
}

TEST_F(jffs2_super, statfs_counts_dirty_as_free_and_keeps_the_write_reserve)
{
	two_parts f(flash_mtd::NOR, 16u << 20, read_file(JFFS2_VFS_IMAGE));
	struct super_block *sb = mount("mtd:jffs2a", SB_RDONLY);
	ASSERT_FALSE(IS_ERR(sb));
	struct jffs2_sb_info *c = sbi(sb);
	struct kstatfs st = {};
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_type, 0x72b6);
	EXPECT_EQ(st.f_bsize, 4096);
	EXPECT_EQ(st.f_blocks, 4096u);
	EXPECT_EQ(st.f_bfree, (c->dirty_size + c->free_size - c->sector_size * c->resv_blocks_write) / 4096);
	EXPECT_EQ(st.f_bavail, st.f_bfree);
	EXPECT_EQ(st.f_files, 0u);
	EXPECT_EQ(st.f_ffree, 0u);
	EXPECT_EQ(st.f_namelen, 254);
	EXPECT_EQ(st.f_fsid.val[0], 0x72b6);
	EXPECT_EQ(st.f_fsid.val[1], c->mtd->index);

	// At the reserve exactly and one page above it: 0 and 1; below it 0, never a wrapped count.
	const u8 saved_resv = c->resv_blocks_write;
	const u32 saved_free = c->free_size, saved_dirty = c->dirty_size;
	c->resv_blocks_write = 10;
	c->free_size = 6 * c->sector_size;
	c->dirty_size = 4 * c->sector_size;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bfree, 0u);
	c->dirty_size += 4096;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bfree, 1u);
	c->resv_blocks_write = 11;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bfree, 0u) << "below the reserve";
	EXPECT_EQ(st.f_bavail, 0u);
	c->resv_blocks_write = saved_resv;
	c->free_size = saved_free;
	c->dirty_size = saved_dirty;
	umount(sb);
}

TEST_F(jffs2_super, remount_switches_the_collector_and_flushes_the_buffer)
{
	// NOR written in 16-byte units: nodes wait in the write buffer.
	two_parts f(flash_mtd::ECC_NOR, 16u << 20, read_file(JFFS2_VFS_IMAGE));
	struct super_block *sb = mount("mtd:jffs2a");
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	struct jffs2_sb_info *c = sbi(sb);
	ASSERT_NE(c->wbuf, nullptr);
	ASSERT_NE(c->gc_task, nullptr);
	// An attribute change of the root: one node, part of a buffer page.
	struct iattr ia = {};
	ia.ia_valid = ATTR_MODE;
	ia.ia_mode = S_IFDIR | 0700;
	ASSERT_EQ(jffs2_do_setattr(d_inode(sb->s_root), &ia), 0);
	EXPECT_NE(c->wbuf_len, 0u);

	EXPECT_EQ(remount(sb, SB_RDONLY), 0);
	EXPECT_TRUE(sb_rdonly(sb));
	EXPECT_EQ(c->gc_task, nullptr);
	EXPECT_EQ(c->wbuf_len, 0u) << "flushed with padding";
	EXPECT_EQ(remount(sb, 0), 0);
	EXPECT_FALSE(sb_rdonly(sb));
	EXPECT_NE(c->gc_task, nullptr);
	EXPECT_TRUE(sb->s_flags & SB_NOATIME);
	umount(sb);

	// What was flushed is on the medium: the next mount reads the new mode.
	sb = mount("mtd:jffs2a", SB_RDONLY);
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(d_inode(sb->s_root)->i_mode, S_IFDIR | 0700);
	umount(sb);
}

TEST_F(jffs2_super, a_medium_flagged_read_only_stays_so)
{
	auto image = read_file(JFFS2_VFS_IMAGE);
	two_parts f(flash_mtd::NOR, 16u << 20, image);
	// A node of a read-only-compatible feature this system does not know, in the erased tail.
	auto node = jffs2_media::bare_node(JFFS2_FEATURE_ROCOMPAT | JFFS2_NODE_ACCURATE | 0x0f, 16);
	u32 at = (u32)(16u << 20) - kSector;
	memcpy(f.flash.contents().data() + at, jffs2_media::cleanmarker().data(), 12);
	memcpy(f.flash.contents().data() + at + 12, node.data(), node.size());
	// The scan refuses a writable mount of it.
	struct super_block *sb = mount("mtd:jffs2a");
	EXPECT_TRUE(IS_ERR(sb));
	sb = mount("mtd:jffs2a", SB_RDONLY);
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	EXPECT_TRUE(sbi(sb)->flags & JFFS2_SB_FLAG_RO);
	EXPECT_EQ(remount(sb, 0), -EROFS);
	EXPECT_TRUE(sb_rdonly(sb));
	EXPECT_EQ(sbi(sb)->gc_task, nullptr);
	umount(sb);
}

TEST_F(jffs2_super, file_handles_ignore_the_generation)
{
	two_parts f(flash_mtd::NOR, 16u << 20, read_file(JFFS2_VFS_IMAGE));
	struct super_block *sb = mount("mtd:jffs2a", SB_RDONLY);
	ASSERT_FALSE(IS_ERR(sb));
	// Inode 2 is the first mkfs.jffs2 wrote; any generation finds it.
	for (u32 gen : {0u, 1u, 0xdeadbeefu}) {
		struct fid fid = {};
		fid.raw[0] = 2;
		fid.raw[1] = gen;
		fid.raw[2] = 1;
		fid.raw[3] = gen;
		struct dentry *d = sb->s_export_op->fh_to_dentry(sb, &fid, 2, FILEID_INO32_GEN);
		ASSERT_FALSE(IS_ERR_OR_NULL(d)) << gen;
		EXPECT_EQ(d_inode(d)->i_number, 2u);
		dput(d);
		d = sb->s_export_op->fh_to_parent(sb, &fid, 4, FILEID_INO32_GEN_PARENT);
		ASSERT_FALSE(IS_ERR_OR_NULL(d));
		EXPECT_EQ(d, sb->s_root);
		dput(d);
	}
	struct fid fid = {};
	EXPECT_EQ(sb->s_export_op->fh_to_dentry(sb, &fid, 1, FILEID_INO32_GEN), nullptr) << "too short";
	EXPECT_EQ(sb->s_export_op->fh_to_parent(sb, &fid, 4, FILEID_INO32_GEN), nullptr) << "no parent in it";
	umount(sb);
}

} // namespace
