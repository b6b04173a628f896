// Recovery through the mount: a volume whose master node says it was not
// unmounted cleanly, mounted read-only, reports that recovery is needed and
// deferred, writes nothing to the flash and reads every file of its tree;
// mounted read-write, or remounted read-write after that, it completes the
// recovery, and the next mount finds it clean. Remounts both ways keep the
// free space a user sees, by a snapshot that leaves freeable LEBs out.
#include <filesystem>
#include <fstream>
#include <iterator>

#include "mount_test.h"

#include <zelvo/crc32.h>

#include "../../../drivers/mtd/ubi/ubi.h"

using namespace ubifstest;
namespace fs = std::filesystem;

namespace {

struct recovery_mount : mount_suite {};

// Marks the master node of the closed volume dirty, as a mount that never unmounted leaves it.
void make_unclean(ubifs_volume *v)
{
	struct ubi_volume_desc *desc = ubi_open_volume(v->ubi_num, 0, UBI_READWRITE);
	ASSERT_FALSE(IS_ERR(desc));
	std::vector<u8> mst(UBIFS_MST_NODE_SZ);
	ASSERT_EQ(ubi_leb_read(desc, UBIFS_MST_LNUM, (char *)mst.data(), 0, UBIFS_MST_NODE_SZ, 0), 0);
	auto *m = (struct ubifs_mst_node *)mst.data();
	ASSERT_EQ(m->ch.node_type, UBIFS_MST_NODE);
	m->flags |= cpu_to_le32(UBIFS_MST_DIRTY);
	m->ch.crc = cpu_to_le32(crc32_le(UBIFS_CRC32_INIT, mst.data() + 8, UBIFS_MST_NODE_SZ - 8));
	for (int lnum : {UBIFS_MST_LNUM, UBIFS_MST_LNUM + 1})
		ASSERT_EQ(ubi_leb_change(desc, lnum, (const char *)mst.data(), UBIFS_MST_NODE_SZ), 0);
	ubi_close_volume(desc);
	ASSERT_EQ(ubi_flush(v->ubi_num, -1, -1), 0);
}

// Every regular file of the source tree reads back through sb.
void expect_tree(struct super_block *sb)
{
	int files = 0;
	for (const auto &entry : fs::recursive_directory_iterator(ro_tree())) {
		if (!fs::is_regular_file(entry.symlink_status()))
			continue;
		std::string rel = fs::relative(entry.path(), ro_tree()).string();
		std::ifstream in(entry.path(), std::ios::binary);
		std::vector<u8> want((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		struct inode *inode = path_inode(sb, rel);
		ASSERT_NE(inode, nullptr) << rel;
		EXPECT_EQ(read_file(inode), want) << rel;
		iput(inode);
		files++;
	}
	EXPECT_GT(files, 0);
}

TEST_F(recovery_mount, an_unclean_volume_mounted_read_only_recovers_in_memory_and_reads_its_files)
{
	ubifs_volume *v = ro_volume(ro_image("none"));
	make_unclean(v);
	long ops = v->flash->op_count;
	log.clear();
	struct super_block *sb = mount_ubifs_src(this, "ubi" + std::to_string(v->ubi_num) + ":rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb) << "\n" << log.joined();
	EXPECT_TRUE(log.contains("recovery needed")) << log.joined();
	EXPECT_TRUE(log.contains("recovery deferred"));
	EXPECT_TRUE(info(sb)->need_recovery);
	expect_tree(sb);
	umount(sb);
	// Nothing reached the flash: the repairs wait for a read-write mount.
	EXPECT_EQ(v->flash->op_count, ops);
}

TEST_F(recovery_mount, a_read_write_mount_or_remount_completes_the_recovery_and_the_next_mount_is_clean)
{
	for (bool remount : {false, true}) {
		SCOPED_TRACE(remount ? "read-only, then remounted read-write" : "mounted read-write");
		ubifs_volume *v = ro_volume(ro_image("none"));
		make_unclean(v);
		std::string src = "ubi" + std::to_string(v->ubi_num) + ":rootfs";
		log.clear();
		struct super_block *sb = mount_ubifs_src(this, src, remount ? SB_RDONLY : 0);
		ASSERT_FALSE(IS_ERR(sb)) << PTR_ERR(sb) << "\n" << log.joined();
		EXPECT_TRUE(log.contains("recovery needed")) << log.joined();
		if (remount) {
			ASSERT_EQ(remount_ubifs(sb, 0), 0) << log.joined();
			EXPECT_TRUE(log.contains("completing deferred recovery")) << log.joined();
			EXPECT_TRUE(log.contains("deferred recovery completed"));
		} else {
			EXPECT_TRUE(log.contains("recovery completed")) << log.joined();
			EXPECT_FALSE(log.contains("recovery deferred"));
		}
		EXPECT_FALSE(info(sb)->need_recovery);
		EXPECT_FALSE(info(sb)->ro_mount);
		EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();
		expect_tree(sb);
		umount(sb);

		log.clear();
		sb = mount_ubifs_src(this, src);
		ASSERT_FALSE(IS_ERR(sb)) << log.joined();
		EXPECT_FALSE(log.contains("recovery needed")) << log.joined();
		expect_tree(sb);
		umount(sb);
		volumes.clear();
	}
}

TEST_F(recovery_mount, remounts_keep_the_free_space_and_its_snapshot_ignores_freeable_lebs)
{
	ubifs_volume *v = ro_volume(ro_image("none"));
	log.clear();
	struct super_block *sb = mount_ubifs_src(this, "ubi" + std::to_string(v->ubi_num) + ":rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	ASSERT_EQ(remount_ubifs(sb, SB_RDONLY), 0);
	EXPECT_FALSE(c->ro_error);
	ASSERT_EQ(remount_ubifs(sb, 0), 0) << log.joined();
	EXPECT_FALSE(log.contains("free space changed")) << log.joined();

	// Freeable LEBs found between snapshot and check are not a change.
	dbg_save_space_info(c);
	c->freeable_cnt += 3;
	EXPECT_EQ(dbg_check_space_info(c), 0) << log.joined();
	c->freeable_cnt -= 3;
	EXPECT_FALSE(log.contains("free space changed"));

	// One more empty LEB is.
	long long before = c->saved_free;
	c->lst.empty_lebs += 1;
	EXPECT_EQ(dbg_check_space_info(c), -EINVAL);
	int freeable = c->freeable_cnt;
	c->freeable_cnt = 0;
	long long after = ubifs_get_free_space(c);
	c->freeable_cnt = freeable;
	c->lst.empty_lebs -= 1;
	EXPECT_GT(after, before);
	char line[96];
	snprintf(line, sizeof(line), "free space changed from %lld to %lld", before, after);
	EXPECT_TRUE(log.contains(line)) << line << "\n" << log.joined();
	for (const char *text : {"saved lprops statistics dump", "saved budgeting info dump", "saved idx_gc_cnt 0",
				 "current lprops statistics dump", "current budgeting info dump"})
		EXPECT_TRUE(log.contains(text)) << text;
	// The saved budget is a record alone; the current one comes with the live state.
	std::string all = log.joined();
	size_t saved = all.find("saved budgeting info dump"), saved_end = all.find("saved idx_gc_cnt"),
	       live = all.find("current budgeting info dump");
	ASSERT_TRUE(saved < saved_end && saved_end < live && live != std::string::npos) << all;
	std::string saved_dump = all.substr(saved, saved_end - saved), current_dump = all.substr(live);
	EXPECT_NE(saved_dump.find("\tdark_wm "), std::string::npos) << saved_dump;
	EXPECT_EQ(saved_dump.find("freeable_cnt"), std::string::npos) << saved_dump;
	for (const char *text : {"\tfreeable_cnt ", "\tjhead 1 (base)\t LEB ", "\tcommit state ", "Budgeting predictions:",
				 "\tavailable: "})
		EXPECT_NE(current_dump.find(text), std::string::npos) << text << "\n" << current_dump;
	umount(sb);
}

} // namespace
