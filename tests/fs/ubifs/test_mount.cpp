// Read-only mounts of mkfs.ubifs images: the tree read back equals the
// tree the images were made from, whatever the compressor; mount sources,
// shared and refused second mounts, the empty volume, options and their
// listing, the notices, the format-version parameter, unmount writing
// nothing, a mount refused at the master node freeing what it took, a root
// that is no directory refused, statfs and stat sizes.
#include <filesystem>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "mount_test.h"
#include "support/kboot.h"

#include <zelvo/init_syscalls.h>
#include <zelvo/kdev_t.h>
#include <zelvo/unaligned.h>
#include <zelvo/mnt_idmapping.h>
#include <zelvo/moduleparam.h>
#include <zelvo/seq_file.h>
#include <zelvo/stat.h>
#include <zelvo/statfs.h>

#include "../../../drivers/mtd/ubi/ubi.h"


using namespace ubifstest;
namespace fs = std::filesystem;

namespace {

struct ubifs_mount : mount_suite {};

std::vector<u8> host_file(const fs::path &p)
{
	std::vector<u8> text = ubifs_fixture_file(p.c_str());
	return text;
}

// Compares the mounted directory dir with the source directory src, recursively.
void compare_dir(struct super_block *sb, const std::string &rel, const fs::path &src,
		 std::map<u64, std::string> &inos, std::map<std::string, u64> &host_inos)
{
	std::set<std::string> names;
	{
		dir_reader r(sb, rel);
		for (const listed &e : r.all())
			names.insert(e.name);
	}
	std::set<std::string> want = {".", ".."};
	for (const auto &entry : fs::directory_iterator(src))
		want.insert(entry.path().filename().string());
	// The device table adds the one node the tree cannot hold.
	if (rel == "dev")
		want.insert("console");
	EXPECT_EQ(names, want) << rel;

	for (const auto &entry : fs::directory_iterator(src)) {
		std::string name = entry.path().filename().string();
		std::string path = rel.empty() ? name : rel + "/" + name;
		struct stat st;
		ASSERT_EQ(lstat(entry.path().c_str(), &st), 0);
		struct inode *inode = path_inode(sb, path);
		ASSERT_NE(inode, nullptr) << path;
		EXPECT_EQ(inode->i_mode & S_IFMT, st.st_mode & S_IFMT) << path;
		EXPECT_EQ(inode->i_mode & 07777, st.st_mode & 07777) << path;
		EXPECT_EQ(inode->i_nlink, (unsigned int)st.st_nlink) << path;
		// Hard links share their inode on both sides.
		std::string key = std::to_string(st.st_ino);
		if (host_inos.count(key))
			EXPECT_EQ(inode->i_number, host_inos[key]) << path;
		host_inos[key] = inode->i_number;
		inos[inode->i_number] = path;
		if (S_ISDIR(st.st_mode)) {
			iput(inode);
			compare_dir(sb, path, entry.path(), inos, host_inos);
			continue;
		}
		if (S_ISREG(st.st_mode)) {
			long err;
			EXPECT_EQ(read_file(inode, &err), host_file(entry.path())) << path;
			EXPECT_EQ(err, 0) << path;
		} else if (S_ISLNK(st.st_mode)) {
			std::string target = fs::read_symlink(entry.path()).string();
			struct dentry *d = walk(sb, path);
			const char *got = inode->i_op->get_link(d, inode, nullptr);
			EXPECT_EQ(std::string(got), target) << path;
			EXPECT_EQ(inode->i_size, (loff_t)target.size());
			dput(d);
		}
		iput(inode);
	}
}

TEST_F(ubifs_mount, every_image_reads_back_as_its_source_tree)
{
	for (const char *kind : {"lzo", "zlib", "zstd", "none", "favor_lzo"}) {
		SCOPED_TRACE(kind);
		auto v = ro_volume(ro_image(kind));
		struct super_block *sb = mount_ubifs_src(this, "ubi" + std::to_string(v->ubi_num) + ":rootfs");
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		std::map<u64, std::string> inos;
		std::map<std::string, u64> host_inos;
		compare_dir(sb, "", ro_tree(), inos, host_inos);

		// The device table's node: character device 5:1 in a directory the tree made.
		struct inode *dev = path_inode(sb, "dev/console");
		ASSERT_NE(dev, nullptr);
		EXPECT_TRUE(S_ISCHR(dev->i_mode));
		EXPECT_EQ(dev->i_devno, MKDEV(5, 1));
		iput(dev);
		umount(sb);
		volumes.clear();
	}
}

// Source forms: by name, by number, by node path; malformed forms are -EINVAL.
TEST_F(ubifs_mount, sources_name_volumes_by_name_number_or_node)
{
	auto v0 = ro_volume(ro_image("lzo"));
	auto v1 = ro_volume(ro_image("none"));
	ASSERT_EQ(v0->ubi_num, 0);
	ASSERT_EQ(v1->ubi_num, 1);
	struct ubi_device *ubi = ubi_get_device(0);
	unsigned int major = MAJOR(ubi->cdev.dev);
	ubi_put_device(ubi);
	// Volume 0's node has minor 1 (the device's own node has 0).
	ASSERT_EQ(init_mknod("/ubifs_vol0", S_IFCHR | 0600, (major << 8) | 1), 0);

	struct {
		const char *source;
		int ubi_num;
	} ok[] = {{"ubi0:rootfs", 0}, {"ubi!rootfs", 0}, {"ubi1_0", 1}, {"ubi0", 0}, {"/ubifs_vol0", 0},
		  {"ubi1:rootfs", 1}, {"ubi0x1!rootfs", 1}, {"ubi01_00", 1}};
	for (const auto &t : ok) {
		struct super_block *sb = mount_ubifs_src(this, t.source);
		ASSERT_FALSE(IS_ERR(sb)) << t.source << " " << PTR_ERR(sb);
		EXPECT_EQ(info(sb)->vi.ubi_num, t.ubi_num) << t.source;
		umount(sb);
	}
	for (const char *bad : {"ubi1_0x", "ubifs", "ubi", "ubi:", "ubi0_", "ubi0:", "", "rootfs"}) {
		log.clear();
		EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, bad)), -EINVAL) << bad;
		EXPECT_TRUE(log.contains("UBIFS error (pid: ")) << bad;
		EXPECT_TRUE(log.contains(std::string("cannot open \"") + bad + "\", error -22")) << bad;
	}
	// A missing volume is UBI's answer.
	EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0:nosuch")), -ENODEV);
	EXPECT_EQ(init_unlink("/ubifs_vol0"), 0);
}

// Both master copies carrying an inode number at its limit fail the
// master node's check; a first copy like that beside a second one that is
// unreadable is recovered first, and its recovered copy fails the check in
// turn. Either way the refused mount leaves nothing of what it took: the
// master node read, the recovered copy kept for a later write.
TEST_F(ubifs_mount, a_mount_refused_at_the_master_node_keeps_nothing)
{
	for (bool recovered : {false, true}) {
		SCOPED_TRACE(recovered);
		auto v = ro_volume(ro_image("lzo"));
		// A mount as the image is first: what a first mount sets up for good is there then.
		struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
		umount(sb);
		v->desc = ubi_open_volume(v->ubi_num, 0, UBI_READWRITE);
		ASSERT_FALSE(IS_ERR(v->desc));
		for (int lnum : {1, 2}) {
			std::vector<u8> leb = v->leb(lnum);
			auto *m = (struct ubifs_mst_node *)leb.data();
			ASSERT_EQ(m->ch.node_type, UBIFS_MST_NODE);
			if (lnum == 2 && recovered) {
				m->ch.magic = cpu_to_le32(0xdeadbeef);
			} else {
				m->highest_inum = cpu_to_le64(INUM_WATERMARK);
				m->ch.crc = cpu_to_le32(crc32_le(0xFFFFFFFF, leb.data() + 8, UBIFS_MST_NODE_SZ - 8));
			}
			ASSERT_EQ(ubi_leb_change(v->desc, lnum, leb.data(), (int)leb.size()), 0);
		}
		ubi_close_volume(v->desc);
		v->desc = nullptr;
		ktest_vfs_settle();
		unsigned long objects = ktest_slab_held_objects(), vpages = ktest_vmalloc_pages();

		log.clear();
		EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0:rootfs")), -EINVAL);
		EXPECT_TRUE(log.contains("bad master node at offset 0 error 3")) << log.joined();
		EXPECT_EQ(log.contains("recovered master node from LEB 1"), recovered) << log.joined();
		ktest_vfs_settle();
		EXPECT_EQ(ktest_slab_held_objects(), objects);
		EXPECT_EQ(ktest_vmalloc_pages(), vpages);
		volumes.clear();
	}
}

// A root that is no directory (every copy of inode 1 on the flash made a
// socket, or a file) cannot be the mount's root: the mount is refused.
TEST_F(ubifs_mount, a_root_inode_that_is_no_directory_is_refused)
{
	for (u32 mode : {(u32)S_IFDIR | 0755, (u32)S_IFSOCK | 0755, (u32)S_IFREG | 0644}) {
		SCOPED_TRACE(mode);
		auto v = ro_volume(ro_image("lzo"));
		v->desc = ubi_open_volume(v->ubi_num, 0, UBI_READWRITE);
		ASSERT_FALSE(IS_ERR(v->desc));
		struct ubi_volume_info vi;
		ubi_get_volume_info(v->desc, &vi);
		int copies = 0;
		for (int lnum = 0; lnum < vi.size; lnum++) {
			std::vector<u8> leb = v->leb(lnum);
			bool changed = false;
			for (size_t offs = 0; offs + UBIFS_INO_NODE_SZ <= leb.size(); offs += 8) {
				auto *ino = (struct ubifs_ino_node *)(leb.data() + offs);
				u32 len = le32_to_cpu(ino->ch.len);
				if (le32_to_cpu(ino->ch.magic) != UBIFS_NODE_MAGIC || ino->ch.node_type != UBIFS_INO_NODE ||
				    get_unaligned_le32(ino->key) != UBIFS_ROOT_INO || offs + len > leb.size())
					continue;
				ino->mode = cpu_to_le32(mode);
				ino->ch.crc = cpu_to_le32(crc32_le(0xFFFFFFFF, leb.data() + offs + 8, len - 8));
				changed = true;
				copies++;
			}
			if (changed)
				ASSERT_EQ(ubi_leb_change(v->desc, lnum, leb.data(), (int)leb.size()), 0);
		}
		ASSERT_GT(copies, 0);
		ubi_close_volume(v->desc);
		v->desc = nullptr;

		log.clear();
		struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
		if (S_ISDIR(mode)) {
			ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb) << log.joined();
			umount(sb);
		} else {
			EXPECT_EQ(PTR_ERR(sb), -EINVAL);
			EXPECT_TRUE(log.contains("root inode is not a directory")) << log.joined();
		}
		volumes.clear();
	}
}

TEST_F(ubifs_mount, a_second_mount_shares_read_only_and_refuses_read_write)
{
	auto v = ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	struct super_block *again = mount_ubifs_src(this, "ubi0_0");
	ASSERT_FALSE(IS_ERR(again));
	EXPECT_EQ(again, sb);
	EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0", 0)), -EBUSY);
}

TEST_F(ubifs_mount, an_empty_volume_cannot_be_formatted_read_only)
{
	auto v = ro_volume(ro_image("empty"));
	long before = v->flash->op_count;
	EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0:rootfs")), -EROFS);
	EXPECT_TRUE(log.contains("UBIFS error (ubi0:0 pid ")) << log.joined();
	EXPECT_TRUE(log.contains("can't format empty UBI volume: read-only mount")) << log.joined();
	EXPECT_EQ(v->flash->op_count, before);
}

std::string shown_options(struct super_block *sb)
{
	struct seq_file m {};
	char buf[256] = {};
	m.buf = buf;
	m.size = sizeof(buf);
	sb->s_op->show_options(&m, sb->s_root);
	return std::string(buf, m.count);
}

TEST_F(ubifs_mount, options_are_checked_and_listed_in_order)
{
	auto v = ro_volume(ro_image("lzo"));
	struct {
		const char *opt;
		const char *message;
	} bad[] = {
		{"compr=lz4", "unknown compressor \"lz4\""},
		{"assert=ignore", "unknown assert action \"ignore\""},
		{"noatime", "unrecognized mount option \"noatime\" or missing value"},
		{"compr", "unrecognized mount option \"compr\" or missing value"},
		{"bulk_read=1", "unrecognized mount option \"bulk_read=1\" or missing value"},
	};
	for (const auto &t : bad) {
		log.clear();
		EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0:rootfs", SB_RDONLY, {t.opt})), -EINVAL) << t.opt;
		EXPECT_TRUE(log.contains(t.message)) << t.opt << "\n" << log.joined();
	}
	log.clear();
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", SB_RDONLY,
						 {"assert=panic", "compr=zstd", "chk_data_crc", "no_bulk_read",
						  "fast_unmount", "ubi=7", "vol=9"});
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb);
	// "sync" reaches the file system only in the monolithic option text.
	char text[] = "sync,bulk_read";
	EXPECT_FALSE(sb->s_flags & SB_SYNCHRONOUS);
	EXPECT_EQ(ubifs_parse_options(info(sb), text, 1), 0);
	EXPECT_TRUE(log.contains("UBIFS: parse sync")) << log.joined();
	EXPECT_TRUE(sb->s_flags & SB_SYNCHRONOUS);
	EXPECT_TRUE(info(sb)->bulk_read);
	char later[] = "no_bulk_read";
	EXPECT_EQ(ubifs_parse_options(info(sb), later, 1), 0);
	EXPECT_EQ(shown_options(sb), ",fast_unmount,no_bulk_read,chk_data_crc,compr=zstd,assert=panic,ubi=0,vol=0");
	EXPECT_EQ(info(sb)->default_compr, UBIFS_COMPR_ZSTD);
	EXPECT_FALSE(info(sb)->no_chk_data_crc);
	// Turned off again by option: data nodes are read without their CRC check.
	char unchecked[] = "no_chk_data_crc";
	EXPECT_EQ(ubifs_parse_options(info(sb), unchecked, 1), 0);
	EXPECT_TRUE(info(sb)->no_chk_data_crc);
	EXPECT_EQ(shown_options(sb), ",fast_unmount,no_bulk_read,no_chk_data_crc,compr=zstd,assert=panic,ubi=0,vol=0");
	umount(sb);

	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	EXPECT_EQ(shown_options(sb), ",assert=read-only,ubi=0,vol=0");
	EXPECT_EQ(info(sb)->default_compr, UBIFS_COMPR_LZO) << "the superblock's";
	umount(sb);

	// An authentication key cannot be used by this build.
	log.clear();
	EXPECT_EQ(PTR_ERR(mount_ubifs_src(this, "ubi0:rootfs", SB_RDONLY, {"auth_key=k"})), -EINVAL);
	EXPECT_TRUE(log.contains("auth_key_name, but UBIFS is built without authentication support"));
}

TEST_F(ubifs_mount, a_mount_prints_its_notices_and_unmount_writes_nothing)
{
	auto v = ro_volume(ro_image("lzo"));
	long before = v->flash->op_count;
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	const struct ubifs_info *c = info(sb);
	char uuid[40];
	snprintf(uuid, sizeof(uuid), "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", c->uuid[0],
		 c->uuid[1], c->uuid[2], c->uuid[3], c->uuid[4], c->uuid[5], c->uuid[6], c->uuid[7], c->uuid[8], c->uuid[9],
		 c->uuid[10], c->uuid[11], c->uuid[12], c->uuid[13], c->uuid[14], c->uuid[15]);
	std::vector<std::string> golden = {
		"UBIFS (ubi0:0): mounted UBI device 0, volume 0, name \"rootfs\", R/O mode",
		"UBIFS (ubi0:0): LEB size: 65408 bytes (63 KiB), min./max. I/O unit sizes: 8 bytes/64 bytes",
		"UBIFS (ubi0:0): FS size: 3270400 bytes (3 MiB, 50 LEBs), max 64 LEBs, journal size 719488 bytes (0 MiB, 11 LEBs)",
		"UBIFS (ubi0:0): reserved for root: 0 bytes (0 KiB)",
		"UBIFS (ubi0:0): media format: w4/r0 (latest is w5/r0), UUID " + std::string(uuid) + ", small LPT model",
	};
	for (const std::string &line : golden)
		EXPECT_TRUE(log.contains(line)) << line << "\n" << log.joined();
	EXPECT_EQ(v->flash->op_count, before) << "a read-only mount writes nothing";
	// Syncing without waiting does nothing; with waiting, empty buffers write nothing either.
	EXPECT_EQ(sb->s_op->sync_fs(sb, 0), 0);
	EXPECT_EQ(sb->s_op->sync_fs(sb, 1), 0);
	EXPECT_EQ(v->flash->op_count, before);
	log.clear();
	umount(sb);
	EXPECT_TRUE(log.contains("UBIFS (ubi0:0): un-mount UBI device 0")) << log.joined();
	EXPECT_EQ(v->flash->op_count, before) << "nor does its unmount";
}

// Remounting read-only with bulk read on or off makes or frees its buffer; read-write and back works until an error.
TEST_F(ubifs_mount, a_read_only_remount_switches_bulk_read)
{
	ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	struct ubifs_info *c = info(sb);
	EXPECT_EQ(c->bu.buf, nullptr);
	// As a remount calls it: with the super block's s_umount held.
	down_write(&sb->s_umount);
	int flags = SB_RDONLY;
	char on[] = "bulk_read";
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, on), 0);
	EXPECT_NE(c->bu.buf, nullptr);
	EXPECT_EQ(shown_options(sb), ",bulk_read,assert=read-only,ubi=0,vol=0");
	char off[] = "no_bulk_read";
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, off), 0);
	EXPECT_EQ(c->bu.buf, nullptr);
	log.clear();
	char bad[] = "compr=lz4";
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, bad), -EINVAL);
	EXPECT_TRUE(log.contains("invalid or unknown remount parameter"));
	// Read-write and back; after an error read-write is refused.
	flags = 0;
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, nullptr), 0) << log.joined();
	flags = SB_RDONLY;
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, nullptr), 0) << log.joined();
	flags = 0;
	c->ro_error = 1;
	log.clear();
	EXPECT_EQ(sb->s_op->remount_fs(sb, &flags, nullptr), -EROFS);
	EXPECT_TRUE(log.contains("cannot re-mount R/W due to prior errors"));
	c->ro_error = 0;
	up_write(&sb->s_umount);
	EXPECT_FALSE(log.contains("UBIFS assert failed"));
}

TEST_F(ubifs_mount, the_format_version_parameter_takes_4_or_5)
{
	for (const char *bad : {"6", "3", "x", "", "5x"})
		EXPECT_EQ(ubifs_default_version_ops.set(bad, nullptr), -EINVAL) << bad;
	EXPECT_EQ(ubifs_default_version, 5);
	EXPECT_EQ(ubifs_default_version_ops.set("4", nullptr), 0);
	EXPECT_EQ(ubifs_default_version, 4);
	char buf[16];
	EXPECT_EQ(ubifs_default_version_ops.get(buf, nullptr), 2);
	EXPECT_STREQ(buf, "4\n");
	EXPECT_EQ(ubifs_default_version_ops.set("5", nullptr), 0);
}

TEST_F(ubifs_mount, statfs_counts_free_blocks_and_the_reserved_pool)
{
	auto v = ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	struct ubifs_info *c = info(sb);
	struct kstatfs st {};
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	long long free = ubifs_get_free_space(c);
	EXPECT_GT(free, 0);
	EXPECT_EQ(st.f_type, 0x24051905);
	EXPECT_EQ(st.f_bsize, 4096);
	EXPECT_EQ(st.f_blocks, c->block_cnt);
	EXPECT_EQ(st.f_bfree, (u64)free / 4096);
	EXPECT_EQ(st.f_bavail, st.f_bfree) << "no reserved pool";
	EXPECT_EQ(st.f_namelen, 255);
	u32 w[4];
	for (int i = 0; i < 4; i++)
		w[i] = (u32)c->uuid[4 * i] | (u32)c->uuid[4 * i + 1] << 8 | (u32)c->uuid[4 * i + 2] << 16 |
		       (u32)c->uuid[4 * i + 3] << 24;
	EXPECT_EQ((u32)st.f_fsid.val[0], w[0] ^ w[2]);
	EXPECT_EQ((u32)st.f_fsid.val[1], w[1] ^ w[3]);

	// The pool's last block and beyond: available is what exceeds it, then nothing.
	c->report_rp_size = free - 4096;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bavail, 1u);
	c->report_rp_size = free;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bavail, 0u);
	c->report_rp_size = free + 1;
	ASSERT_EQ(sb->s_op->statfs(sb->s_root, &st), 0);
	EXPECT_EQ(st.f_bavail, 0u);
	EXPECT_EQ(st.f_bfree, (u64)free / 4096);
	c->report_rp_size = 0;

	// Promised space counts as used.
	c->bi.data_growth = c->main_bytes;
	EXPECT_EQ(ubifs_get_free_space(c), 0);
	c->bi.data_growth = 0;
}

// Available space: the main area less used space, the reserved LEBs and dead and dark space.
TEST_F(ubifs_mount, available_space_reserves_the_index_and_head_lebs)
{
	auto v = ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	struct ubifs_info *c = info(sb);
	long long base = c->main_bytes - c->lst.total_used - c->lst.total_dead - c->lst.total_dark;
	int min = c->lst.idx_lebs;
	EXPECT_EQ(ubifs_calc_available(c, min), base - (long long)(min + 2 + c->jhead_cnt) * c->leb_size);
	// An index in more LEBs than reserved costs dark space per extra LEB.
	EXPECT_EQ(ubifs_calc_available(c, min - 1),
		  base - (long long)(min + 1 + c->jhead_cnt) * c->leb_size - c->dark_wm);
	// Never below zero.
	EXPECT_EQ(ubifs_calc_available(c, c->main_lebs), 0);
}

vfs_kstat stat_of(struct super_block *sb, const char *path_name)
{
	struct dentry *d = walk(sb, path_name);
	EXPECT_FALSE(IS_ERR_OR_NULL(d));
	struct path p = {nullptr, d};
	vfs_kstat st {};
	EXPECT_EQ(d_inode(d)->i_op->getattr(&nop_mnt_idmap, &p, &st, STATX_BASIC_STATS, 0), 0);
	dput(d);
	return st;
}

TEST_F(ubifs_mount, stat_counts_whole_blocks_of_regular_files_only)
{
	auto v = ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb));
	vfs_kstat one = stat_of(sb, "dir300/entry001");
	EXPECT_EQ(one.size, 8);
	EXPECT_EQ(one.blocks, 8u);
	EXPECT_EQ(one.blksize, 4096u);
	EXPECT_EQ(stat_of(sb, "f4097").blocks, 16u);
	EXPECT_EQ(stat_of(sb, "var/log/empty").blocks, 0u);
	EXPECT_EQ(stat_of(sb, "dir300").blocks, 0u);
	EXPECT_EQ(stat_of(sb, "link4095").blocks, 0u);
	EXPECT_EQ(stat_of(sb, "link4095").size, 4095);
	EXPECT_EQ(stat_of(sb, "etc").attr_supported & 0x834, 0x834u);
}

} // namespace
