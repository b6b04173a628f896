/*
 * JFFS2 mounted through the VFS: a flash model split into the MTD
 * partitions "jffs2a" and "jffs2b", images of the independent mkfs.jffs2
 * copied in, mounts through the file-system type with options, remounts,
 * and the nodes a mount left on the flash read back byte by byte.
 */
#pragma once

#include <algorithm>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "../../drivers/mtd/mtd_test.h"
#include "sim/flash_mtd.h"
#include "support/klog.h"
#include "support/ktask.h"
#include "mount_env.h"

#include <zelvo/dcache.h>
#include <zelvo/fs_context.h>
#include <zelvo/mtd/partitions.h>
#include <zelvo/rwsem.h>

#include "../../../fs/jffs2/vfs.h"

namespace jffs2_vfs_env {

using jffs2_media::kSector;

// Once per program: the file systems, /proc, the MTD core, kernel threads and JFFS2's start-up.
struct vfs_suite : ::testing::Test {
	static void SetUpTestSuite()
	{
		static bool booted;
		if (booted)
			return;
		mtd_disk_test_boot();
		ktest_kthreadd_start();
		ASSERT_EQ(jffs2_fs_init(), 0);
		booted = true;
	}
};

// A flash model with two partitions of part bytes each, the first holding image when one is given.
struct two_parts {
	flash_mtd flash;
	u64 part;

	two_parts(enum flash_mtd::kind kind, u64 part_, const std::vector<u8> &image = {}, u32 erasesize = kSector)
		: flash(kind, 2 * part_, erasesize, "jffs2flash"), part(part_)
	{
		if (!image.empty())
			memcpy(flash.contents().data(), image.data(), std::min<size_t>(image.size(), part));
		EXPECT_EQ(mtd_add_partition(flash.mtd(), "jffs2a", 0, (long long)part), 0);
		EXPECT_EQ(mtd_add_partition(flash.mtd(), "jffs2b", (long long)part, (long long)part), 0);
	}
};

// The mount, its super block with s_umount released, or an error pointer.
inline struct super_block *mount(const char *source, unsigned int sb_flags = 0,
				 const std::vector<std::pair<std::string, std::string>> &opts = {})
{
	struct fs_context *fc = ktest_fs_context(&jffs2_fs_type, sb_flags, source);
	if (!fc)
		return (struct super_block *)ERR_PTR(-ENOMEM);
	for (const auto &[key, value] : opts) {
		int err = vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size());
		if (err) {
			put_fs_context(fc);
			return (struct super_block *)ERR_PTR(err);
		}
	}
	return ktest_fs_mount_context(fc);
}

inline void umount(struct super_block *sb) { ktest_fs_umount(sb); }

// A remount to sb_flags (SB_RDONLY or 0) with options: its result.
inline int remount(struct super_block *sb, unsigned int sb_flags,
		   const std::vector<std::pair<std::string, std::string>> &opts = {})
{
	struct fs_context *fc = fs_context_for_reconfigure(sb->s_root, sb_flags, SB_RDONLY);
	if (IS_ERR(fc))
		return (int)PTR_ERR(fc);
	int err = 0;
	for (const auto &[key, value] : opts)
		if (!err)
			err = vfs_parse_fs_string(fc, key.c_str(), value.c_str(), value.size());
	if (!err) {
		down_write(&sb->s_umount);
		err = reconfigure_super(fc);
		up_write(&sb->s_umount);
	}
	put_fs_context(fc);
	return err;
}

// A message with up to two numbers put in, as the kernel formats them.
inline std::string fmt(const char *f, u32 a, u32 b = 0)
{
	char buf[256];
	snprintf(buf, sizeof(buf), f, a, b);
	return buf;
}

inline struct jffs2_sb_info *sbi(struct super_block *sb) { return jffs2_sb_of(sb); }

// Every inode node of inode ino on the flash bytes, in flash order, with its data.
struct raw_inode_node {
	u32 ofs;
	std::vector<u8> data;
	// Last: the record ends in its data.
	struct jffs2_raw_inode ri;
};
inline std::vector<raw_inode_node> inode_nodes(const std::vector<u8> &bytes, u32 ino, u64 from = 0, u64 len = 0)
{
	std::vector<raw_inode_node> out;
	u64 end = len ? from + len : bytes.size();
	for (u64 ofs = from; ofs + sizeof(struct jffs2_raw_inode) <= end; ofs += 4) {
		const auto *ri = (const struct jffs2_raw_inode *)(bytes.data() + ofs);
		if (be16_to_cpu(ri->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(ri->nodetype) != JFFS2_NODETYPE_INODE)
			continue;
		if (crc32_le(0, ri, JFFS2_INODE_CRC_LEN) != be32_to_cpu(ri->node_crc) || be32_to_cpu(ri->ino) != ino)
			continue;
		raw_inode_node n{(u32)(ofs - from), {}, *ri};
		u32 csize = be32_to_cpu(ri->csize);
		n.data.assign(ri->data, ri->data + std::min<u64>(csize, end - ofs - sizeof(*ri)));
		out.push_back(n);
	}
	return out;
}

// The entry nodes of directory pino on the flash bytes, in flash order.
inline std::vector<struct jffs2_raw_dirent> dirent_nodes(const std::vector<u8> &bytes, u32 pino)
{
	std::vector<struct jffs2_raw_dirent> out;
	for (size_t ofs = 0; ofs + sizeof(struct jffs2_raw_dirent) <= bytes.size(); ofs += 4) {
		const auto *rd = (const struct jffs2_raw_dirent *)(bytes.data() + ofs);
		if (be16_to_cpu(rd->magic) != JFFS2_MAGIC_BITMASK || be16_to_cpu(rd->nodetype) != JFFS2_NODETYPE_DIRENT)
			continue;
		if (crc32_le(0, rd, JFFS2_DIRENT_CRC_LEN) != be32_to_cpu(rd->node_crc) || be32_to_cpu(rd->pino) != pino)
			continue;
		out.push_back(*rd);
	}
	return out;
}

} // namespace jffs2_vfs_env
