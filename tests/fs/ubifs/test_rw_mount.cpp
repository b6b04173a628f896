// Read-write mounts through the file-system type: an empty volume
// formatted and written, a -F image fixed at its first writable mount,
// files made by ubifs_new_inode and the journal and read back after a
// remount, the remounts in both directions with the master node they
// leave on flash, refusals after errors, and filling a volume until the
// budget says no.
#include "mount_test.h"

#include <zelvo/vmalloc.h>

#include "../../../fs/ubifs/key.h"

using namespace ubifstest;

namespace {

struct rw_mount : mount_suite {
	// The instance's newest master node as flash holds it.
	struct ubifs_mst_node flash_master(struct ubifs_info *c)
	{
		struct ubifs_mst_node mst = {};
		void *buf = vmalloc((unsigned long)c->leb_size);
		struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, buf, 1);
		EXPECT_FALSE(IS_ERR(sleb));
		if (!IS_ERR(sleb)) {
			struct ubifs_scan_node *snod;
			list_for_each_entry(snod, &sleb->nodes, list)
				memcpy(&mst, snod->node, sizeof(mst));
			ubifs_scan_destroy(sleb);
		}
		vfree(buf);
		return mst;
	}
	int remount(struct super_block *sb, unsigned int flags)
	{
		int f = (int)flags;
		char opts[1] = "";
		down_write(&sb->s_umount);
		int err = sb->s_op->remount_fs(sb, &f, opts);
		if (!err)
			sb->s_flags = (sb->s_flags & ~SB_RDONLY) | (flags & SB_RDONLY);
		up_write(&sb->s_umount);
		return err;
	}
	// A new file name in the root holding data (budgeted, one journal update, one data node, the inode).
	struct inode *create(struct super_block *sb, const char *name, const std::string &data = "", int *err = nullptr)
	{
		struct ubifs_info *c = info(sb);
		struct inode *dir = d_inode(sb->s_root);
		struct ubifs_budget_req req = {};
		req.new_ino = 1;
		req.new_dent = 1;
		req.dirtied_ino = 1;
		int e = ubifs_budget_space(c, &req);
		if (err)
			*err = e;
		if (e)
			return nullptr;
		struct inode *inode = ubifs_new_inode(c, dir, S_IFREG | 0644, false);
		EXPECT_FALSE(IS_ERR(inode));
		set_nlink(inode, 1);
		struct ubifs_entry_name nm = {name, (int)strlen(name)};
		mutex_lock(&ubifs_inode(dir)->ui_mutex);
		dir->i_size += ALIGN(UBIFS_DENT_NODE_SZ + nm.len + 1, 8);
		ubifs_inode(dir)->ui_size = dir->i_size;
		e = ubifs_jnl_update(c, dir, &nm, inode, 0, 0);
		mutex_unlock(&ubifs_inode(dir)->ui_mutex);
		ubifs_release_budget(c, &req);
		EXPECT_EQ(e, 0) << log.joined();
		if (!data.empty()) {
			union ubifs_key key;
			data_key_init(c, &key, inode->i_number, 0);
			EXPECT_EQ(ubifs_jnl_write_data(c, inode, &key, data.data(), (int)data.size()), 0);
			mutex_lock(&ubifs_inode(inode)->ui_mutex);
			inode->i_size = ubifs_inode(inode)->ui_size = (loff_t)data.size();
			EXPECT_EQ(ubifs_jnl_write_inode(c, inode), 0);
			mutex_unlock(&ubifs_inode(inode)->ui_mutex);
		}
		return inode;
	}
};

TEST_F(rw_mount, an_empty_volume_is_formatted_written_and_left_clean_for_the_next_mount)
{
	ro_volume(ro_image("empty"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_TRUE(log.contains("default file-system created")) << log.joined();
	EXPECT_TRUE(log.contains("background thread \"ubifs_bgt0_0\" started, PID")) << log.joined();
	struct ubifs_info *c = info(sb);
	EXPECT_FALSE(c->ro_mount);
	EXPECT_NE(c->bgt, nullptr);
	EXPECT_NE(le32_to_cpu(flash_master(c).flags) & UBIFS_MST_DIRTY, 0u) << "writable: dirty on flash";

	struct inode *f = create(sb, "hello", "hello, flash\n");
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->i_number, (unsigned long)UBIFS_FIRST_INO + 1);
	EXPECT_EQ(f->i_nlink, 1u);
	EXPECT_EQ(ubifs_inode(f)->compr_type, (unsigned)c->default_compr);
	iput(f);
	EXPECT_EQ(c->bi.data_growth + c->bi.dd_growth + c->bi.idx_growth, 0);

	umount(sb);
	EXPECT_TRUE(log.contains("un-mount UBI device 0")) << log.joined();
	log.clear();

	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_FALSE(log.contains("recovery needed")) << log.joined();
	c = info(sb);
	EXPECT_EQ(le32_to_cpu(c->mst_node->flags) & (UBIFS_MST_DIRTY | UBIFS_MST_NO_ORPHS),
		  (u32)UBIFS_MST_NO_ORPHS);
	struct inode *back = path_inode(sb, "hello");
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->i_size, 13);
	std::vector<u8> bytes = read_file(back);
	EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hello, flash\n");
	iput(back);
}

TEST_F(rw_mount, a_free_space_fixup_image_is_fixed_at_its_first_writable_mount)
{
	ro_volume(UBIFS_IMAGE_FIXUP);
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_TRUE(info(sb)->space_fixup) << "a read-only mount leaves it";
	umount(sb);

	sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_FALSE(info(sb)->space_fixup);
	umount(sb);
	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_FALSE(info(sb)->space_fixup) << "the superblock no longer asks";
}

TEST_F(rw_mount, remounts_switch_both_ways_and_leave_the_master_clean_or_dirty_on_flash)
{
	ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	struct inode *f = create(sb, "before", "1");
	iput(f);

	ASSERT_EQ(remount(sb, SB_RDONLY), 0) << log.joined();
	EXPECT_TRUE(c->ro_mount);
	EXPECT_EQ(c->bgt, nullptr);
	struct ubifs_mst_node mst = flash_master(c);
	EXPECT_EQ(le32_to_cpu(mst.flags) & (UBIFS_MST_DIRTY | UBIFS_MST_NO_ORPHS), (u32)UBIFS_MST_NO_ORPHS);
	EXPECT_EQ((int)le32_to_cpu(mst.gc_lnum), c->gc_lnum);

	ASSERT_EQ(remount(sb, 0), 0) << log.joined();
	EXPECT_FALSE(c->ro_mount);
	EXPECT_NE(c->bgt, nullptr);
	EXPECT_NE(le32_to_cpu(flash_master(c).flags) & UBIFS_MST_DIRTY, 0u);
	f = create(sb, "after", "2");
	iput(f);

	// After an error nothing may switch.
	c->ro_error = 1;
	EXPECT_EQ(remount(sb, SB_RDONLY), -EROFS);
	EXPECT_TRUE(log.contains("cannot re-mount R/O due to prior errors")) << log.joined();
	c->ro_error = 0;
	ASSERT_EQ(remount(sb, SB_RDONLY), 0);
	c->ro_error = 1;
	EXPECT_EQ(remount(sb, 0), -EROFS);
	EXPECT_TRUE(log.contains("cannot re-mount R/W due to prior errors")) << log.joined();
	EXPECT_TRUE(c->ro_mount);
	c->ro_error = 0;
	umount(sb);

	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	for (const char *name : {"before", "after"}) {
		struct inode *back = path_inode(sb, name);
		ASSERT_NE(back, nullptr) << name;
		EXPECT_EQ(back->i_size, 1) << name;
		iput(back);
	}
}

TEST_F(rw_mount, new_inodes_inherit_directory_flags_and_their_numbers_run_out_with_a_warning_first)
{
	ro_volume(ro_image("zstd"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	struct inode *dir = d_inode(sb->s_root);
	ubifs_inode(dir)->flags = UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL | UBIFS_APPEND_FL;

	struct inode *file = ubifs_new_inode(c, dir, S_IFREG | 0600, false);
	ASSERT_FALSE(IS_ERR(file));
	EXPECT_EQ(ubifs_inode(file)->flags, UBIFS_COMPR_FL | UBIFS_SYNC_FL);
	EXPECT_EQ(ubifs_inode(file)->compr_type, (unsigned)UBIFS_COMPR_ZSTD);
	EXPECT_TRUE(IS_SYNC(file));
	struct inode *sub = ubifs_new_inode(c, dir, S_IFDIR | 0700, false);
	ASSERT_FALSE(IS_ERR(sub));
	EXPECT_EQ(ubifs_inode(sub)->flags, UBIFS_COMPR_FL | UBIFS_SYNC_FL | UBIFS_DIRSYNC_FL);
	EXPECT_EQ(ubifs_inode(sub)->compr_type, (unsigned)UBIFS_COMPR_NONE);
	EXPECT_EQ(sub->i_size, UBIFS_INO_NODE_SZ);
	EXPECT_EQ(sub->i_number, file->i_number + 1);
	EXPECT_GT(ubifs_inode(sub)->creat_sqnum, ubifs_inode(file)->creat_sqnum);
	// A parent that is no directory (an attribute's host file) passes nothing on.
	struct inode *xattr = ubifs_new_inode(c, file, S_IFREG | 0777, true);
	ASSERT_FALSE(IS_ERR(xattr));
	EXPECT_EQ(ubifs_inode(xattr)->flags, 0);
	ubifs_inode(dir)->flags = 0;

	// The last numbers: a warning from 0xFFF00000 on, the end at 0xFFFFFF00, never a wrap.
	c->highest_inum = 0xFFF00000UL - 1;
	struct inode *quiet = ubifs_new_inode(c, dir, S_IFREG | 0600, false);
	ASSERT_FALSE(IS_ERR(quiet));
	EXPECT_FALSE(log.contains("running out of inode numbers")) << log.joined();
	struct inode *warned = ubifs_new_inode(c, dir, S_IFREG | 0600, false);
	ASSERT_FALSE(IS_ERR(warned));
	EXPECT_TRUE(log.contains("running out of inode numbers (current 4293918720, max 4294967040)")) << log.joined();
	c->highest_inum = 0xFFFFFF00UL - 1;
	struct inode *last = ubifs_new_inode(c, dir, S_IFREG | 0600, false);
	ASSERT_FALSE(IS_ERR(last));
	EXPECT_EQ(last->i_number, 0xFFFFFF00UL);
	EXPECT_EQ(PTR_ERR(ubifs_new_inode(c, dir, S_IFREG | 0600, false)), -EINVAL);
	EXPECT_TRUE(log.contains("out of inode numbers")) << log.joined();
	EXPECT_EQ(c->highest_inum, 0xFFFFFF00UL);
	for (struct inode *i : {file, sub, xattr, quiet, warned, last})
		iput(i);
	c->highest_inum = UBIFS_FIRST_INO + 100;
}


// Block b of a pass: bytes that do not compress, different in every pass.
static std::vector<u8> block_bytes(unsigned int pass, unsigned int b)
{
	std::vector<u8> out(4096);
	u32 x = 2654435761u * (b + 1) + 40503u * pass;
	for (u8 &byte : out) {
		x = x * 1664525u + 1013904223u;
		byte = (u8)(x >> 24);
	}
	return out;
}

// Writes blocks 0, 1, ... of f, each budgeted as a new page, until the budget says no; how many.
static unsigned int fill(struct ubifs_info *c, struct inode *f, unsigned int pass)
{
	unsigned int b = 0;
	for (; b < 100000; b++) {
		struct ubifs_budget_req req = {};
		req.new_page = 1;
		int err = ubifs_budget_space(c, &req);
		if (err) {
			EXPECT_EQ(err, -ENOSPC);
			break;
		}
		std::vector<u8> bytes = block_bytes(pass, b);
		union ubifs_key key;
		data_key_init(c, &key, f->i_number, b);
		err = ubifs_jnl_write_data(c, f, &key, bytes.data(), 4096);
		ubifs_release_budget(c, &req);
		EXPECT_EQ(err, 0) << "block " << b;
		if (err)
			break;
	}
	return b;
}

TEST_F(rw_mount, a_volume_filled_to_enospc_is_emptied_and_filled_again_by_collecting_garbage)
{
	ro_volume(ro_image("empty"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	struct inode *f = create(sb, "big");
	ASSERT_NE(f, nullptr);
	unsigned long long cmt_no = c->cmt_no;

	unsigned int first = fill(c, f, 1);
	ASSERT_GT(first, 50u) << log.joined();
	EXPECT_TRUE(c->bi.nospace);
	EXPECT_FALSE(c->ro_error) << log.joined();

	// Deleting every block needs no budget; the next fill must collect the dirt it left.
	mutex_lock(&ubifs_inode(f)->ui_mutex);
	ASSERT_EQ(ubifs_jnl_truncate(c, f, (loff_t)first * 4096, 0), 0) << log.joined();
	mutex_unlock(&ubifs_inode(f)->ui_mutex);
	c->bi.nospace = c->bi.nospace_rp = 0;
	unsigned int second = fill(c, f, 2);
	EXPECT_GE(second + 4, first) << "garbage collection gave the room back";
	EXPECT_GT(c->cmt_no, cmt_no + 1) << "commits ran: the log wrapped";
	EXPECT_FALSE(c->ro_error) << log.joined();

	mutex_lock(&ubifs_inode(f)->ui_mutex);
	f->i_size = ubifs_inode(f)->ui_size = (loff_t)second * 4096;
	ASSERT_EQ(ubifs_jnl_write_inode(c, f), 0);
	mutex_unlock(&ubifs_inode(f)->ui_mutex);
	iput(f);
	umount(sb);

	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_FALSE(log.contains("recovery needed"));
	struct inode *back = path_inode(sb, "big");
	ASSERT_NE(back, nullptr);
	ASSERT_EQ(back->i_size, (loff_t)second * 4096);
	std::vector<u8> bytes = read_file(back);
	ASSERT_EQ(bytes.size(), (size_t)second * 4096);
	for (unsigned int b = 0; b < second; b++)
		ASSERT_EQ(memcmp(bytes.data() + 4096 * b, block_bytes(2, b).data(), 4096), 0) << "block " << b;
	iput(back);
}


TEST_F(rw_mount, without_room_for_one_more_node_a_volume_stays_read_only)
{
	ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	struct ubifs_lp_stats lst = c->lst;
	// Free and dirty space together one byte short of a node's worst case, then exactly enough.
	c->lst.total_free = c->dark_wm - 1 - 8;
	c->lst.total_dirty = 8;
	EXPECT_EQ(remount(sb, 0), -ENOSPC);
	EXPECT_TRUE(log.contains("insufficient free space to mount in R/W mode")) << log.joined();
	EXPECT_TRUE(c->ro_mount);
	EXPECT_EQ(c->bgt, nullptr);
	EXPECT_EQ(c->write_reserve_buf, nullptr);
	c->lst.total_free += 1;
	ASSERT_EQ(remount(sb, 0), 0) << log.joined();
	EXPECT_FALSE(c->ro_mount);
	c->lst = lst;
}


TEST_F(rw_mount, a_commit_of_the_mkfs_image_without_files_reads_back)
{
	ro_volume(UBIFS_IMAGE_EMPTY);
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct inode *f = create(sb, "one", "1");
	iput(f);
	ASSERT_EQ(ubifs_run_commit(info(sb)), 0) << log.joined();
	umount(sb);
	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct inode *back = path_inode(sb, "one");
	ASSERT_NE(back, nullptr) << log.joined();
	iput(back);
}


TEST_F(rw_mount, write_back_writes_a_dirty_inode_once_and_eviction_deletes_only_an_unlinked_one)
{
	ro_volume(ro_image("lzo"));
	struct super_block *sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	struct ubifs_info *c = info(sb);
	struct ubifs_wbuf *base = &c->jheads[BASEHD].wbuf;
	auto head = [&] { return std::make_pair(base->lnum, base->offs + base->used); };
	auto indexed = [&](unsigned long inum) {
		union ubifs_key key;
		ino_key_init(c, &key, inum);
		std::vector<u8> node(UBIFS_MAX_INO_NODE_SZ);
		return ubifs_tnc_find(c, &key, node.data(), nullptr, nullptr);
	};

	// A dirtied inode, budgeted as its changer budgets it, is written once and its budget returned.
	struct inode *kept = create(sb, "kept", "k");
	struct ubifs_budget_req req = {};
	req.dirtied_ino = 1;
	ASSERT_EQ(ubifs_budget_space(c, &req), 0);
	mutex_lock(&ubifs_inode(kept)->ui_mutex);
	kept->i_mode = S_IFREG | 0600;
	sb->s_op->dirty_inode(kept, 0);
	mutex_unlock(&ubifs_inode(kept)->ui_mutex);
	auto before = head();
	ASSERT_EQ(sb->s_op->write_inode(kept, nullptr), 0) << log.joined();
	EXPECT_NE(head(), before) << "written";
	EXPECT_FALSE(ubifs_inode(kept)->dirty);
	EXPECT_EQ(c->bi.dd_growth, 0);
	before = head();
	ASSERT_EQ(sb->s_op->write_inode(kept, nullptr), 0);
	EXPECT_EQ(head(), before) << "clean: nothing to write";
	// Evicting a linked inode writes nothing.
	unsigned long kept_ino = kept->i_number;
	iput(kept);
	EXPECT_EQ(head(), before);
	EXPECT_EQ(indexed(kept_ino), 0);

	// Unlinked while open: listed as orphan; its eviction deletes it from the index and the list.
	struct inode *gone = create(sb, "gone", "g");
	struct inode *dir = d_inode(sb->s_root);
	struct ubifs_entry_name nm = {"gone", 4};
	mutex_lock(&ubifs_inode(dir)->ui_mutex);
	clear_nlink(gone);
	ASSERT_EQ(ubifs_jnl_update(c, dir, &nm, gone, 1, 0), 0) << log.joined();
	mutex_unlock(&ubifs_inode(dir)->ui_mutex);
	EXPECT_EQ(c->tot_orphans, 1);
	unsigned long gone_ino = gone->i_number;
	c->bi.nospace = 1;
	iput(gone);
	EXPECT_EQ(c->tot_orphans, 0);
	EXPECT_EQ(indexed(gone_ino), -ENOENT);
	EXPECT_FALSE(c->bi.nospace) << "a deletion frees space";
	EXPECT_FALSE(log.contains("can't delete inode")) << log.joined();
}

} // namespace
