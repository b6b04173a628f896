// A volume filled until the budget refuses, then thinned and rewritten:
// garbage collection and commits make the room, the log wraps, and after
// a remount every file reads back as written and every LEB's properties
// are what they were before the unmount.
#include <algorithm>

#include "mount_test.h"

#include <map>

#include "../../../fs/ubifs/key.h"

using namespace ubifstest;

namespace {

struct fill : mount_suite {
	struct super_block *sb = nullptr;
	struct ubifs_info *c = nullptr;
	// The seed of each block of each file that is kept.
	std::map<unsigned long, std::vector<u32>> model;
	std::vector<struct inode *> open_files;
	int last_lhead = -1;
	bool log_wrapped = false;

	void TearDown() override
	{
		for (struct inode *i : open_files)
			iput(i);
		open_files.clear();
		mount_suite::TearDown();
	}
	// 4096 bytes that do not compress.
	static std::string block(u32 seed)
	{
		std::string b(UBIFS_BLOCK_SIZE, 0);
		u32 x = seed * 2654435761u + 1;
		for (auto &ch : b) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			ch = (char)x;
		}
		return b;
	}
	void note_log()
	{
		if (last_lhead >= 0 && c->lhead_lnum < last_lhead)
			log_wrapped = true;
		last_lhead = c->lhead_lnum;
	}
	// A budgeted change: 0 or the budget's refusal.
	int budgeted(struct ubifs_budget_req req, const std::function<int()> &write)
	{
		int err = ubifs_budget_space(c, &req);
		if (err)
			return err;
		err = write();
		ubifs_release_budget(c, &req);
		note_log();
		return err;
	}
	int write_inode(struct inode *inode)
	{
		mutex_lock(&ubifs_inode(inode)->ui_mutex);
		int err = ubifs_jnl_write_inode(c, inode);
		mutex_unlock(&ubifs_inode(inode)->ui_mutex);
		return err;
	}
	// A new file without a name (as one unlinked while open would be), or null when refused.
	struct inode *new_file()
	{
		struct ubifs_budget_req req = {};
		req.new_ino = 1;
		struct inode *inode = nullptr;
		int err = budgeted(req, [&] {
			inode = ubifs_new_inode(c, d_inode(sb->s_root), S_IFREG | 0644, false);
			if (IS_ERR(inode))
				return (int)PTR_ERR(inode);
			set_nlink(inode, 1);
			return write_inode(inode);
		});
		if (err) {
			EXPECT_EQ(err, -ENOSPC);
			return nullptr;
		}
		open_files.push_back(inode);
		return inode;
	}
	// Block blk written; a new one grows the file, whose inode is written with it.
	int write_block(struct inode *inode, unsigned int blk, u32 seed, bool rewrite)
	{
		struct ubifs_budget_req req = {};
		if (rewrite) {
			req.dirtied_page = 1;
		} else {
			req.new_page = 1;
			req.dirtied_ino = 1;
		}
		return budgeted(req, [&] { return write_budgeted(inode, blk, seed, rewrite); });
	}
	// The writing of write_block, for a budget already made.
	int write_budgeted(struct inode *inode, unsigned int blk, u32 seed, bool rewrite)
	{
		union ubifs_key key;
		data_key_init(c, &key, inode->i_number, blk);
		std::string b = block(seed);
		int err = ubifs_jnl_write_data(c, inode, &key, b.data(), (int)b.size());
		if (err || rewrite)
			return err;
		inode->i_size = ubifs_inode(inode)->ui_size = (loff_t)(blk + 1) * UBIFS_BLOCK_SIZE;
		return write_inode(inode);
	}
	// The last link goes: listed as an orphan, then deleted without a budget when the
	// last reference is dropped, as eviction of an unlinked file does.
	void remove(struct inode *inode)
	{
		ASSERT_EQ(ubifs_orphan_add(c, inode->i_number), 0);
		clear_nlink(inode);
		open_files.erase(std::find(open_files.begin(), open_files.end(), inode));
		iput(inode);
		EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();
		note_log();
	}
	std::vector<struct ubifs_lprops> lebs()
	{
		std::vector<struct ubifs_lprops> out;
		for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
			struct ubifs_lprops lp = {};
			EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
			out.push_back(lp);
		}
		return out;
	}
};

TEST_F(fill, a_full_volume_thinned_and_rewritten_collects_garbage_wraps_the_log_and_reads_back_after_remount)
{
	const unsigned int per_file = 16;
	ro_volume(ro_image("empty"));
	sb = mount_ubifs_src(this, "ubi0:rootfs", 0);
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	c = info(sb);
	// Every commit checks the space accounting against the flash.
	c->dbg->chk_lprops = 1;
	int gc_seq = c->gc_seq;
	unsigned long long cmt_no = c->cmt_no;
	u32 seed = 1;
	// A page dirtied early waits for write-back with its budget held.
	struct ubifs_budget_req held = {};
	held.new_page = 1;
	held.dirtied_ino = 1;
	ASSERT_EQ(ubifs_budget_space(c, &held), 0);

	// Fill until a block is refused.
	int refused = 0, blocks = 0;
	std::vector<struct inode *> files;
	while (!refused && files.size() < 2000) {
		struct inode *f = new_file();
		if (!f)
			break;
		files.push_back(f);
		std::vector<u32> &m = model[f->i_number];
		for (unsigned int b = 0; b < per_file && !refused; b++) {
			refused = write_block(f, b, seed, false);
			if (!refused) {
				m.push_back(seed++);
				blocks++;
			}
		}
	}
	ASSERT_EQ(refused, -ENOSPC) << log.joined();
	EXPECT_TRUE(c->bi.nospace);
	// Most of the main area holds data.
	EXPECT_GT((long long)blocks * UBIFS_BLOCK_SIZE, (long long)c->main_lebs * c->leb_size / 2);

	// Full, an ordinary budget fails at once.
	struct ubifs_budget_req one = {};
	one.dirtied_page = 1;
	EXPECT_EQ(ubifs_budget_space(c, &one), -ENOSPC);

	// Every other file goes (deletions need no budget); the page written back ends the full state.
	ASSERT_GE(files.size(), 4u);
	std::vector<unsigned long> gone;
	for (size_t i = 0; i < files.size(); i += 2) {
		gone.push_back(files[i]->i_number);
		model.erase(files[i]->i_number);
		remove(files[i]);
		files[i] = nullptr;
	}
	{
		struct inode *f = files[1];
		std::vector<u32> &m = model[f->i_number];
		ASSERT_EQ(write_budgeted(f, (unsigned int)m.size(), seed, false), 0) << log.joined();
		ubifs_release_budget(c, &held);
		EXPECT_FALSE(c->bi.nospace);
		m.push_back(seed++);
	}
	// A scattered quarter of the blocks each round, so that LEBs keep live nodes among the dead ones.
	for (unsigned int round = 0; round < 12; round++)
		for (size_t i = 1; i < files.size(); i += 2) {
			std::vector<u32> &m = model[files[i]->i_number];
			for (unsigned int b = 0; b < m.size(); b++) {
				if ((b * 7 + round * 5 + (unsigned int)i * 3) % 4)
					continue;
				ASSERT_EQ(write_block(files[i], b, seed, true), 0) << "file " << i << " block " << b << log.joined();
				m[b] = seed++;
			}
		}
	EXPECT_GT(c->gc_seq, gc_seq) << "garbage collection moved nodes";
	EXPECT_GT(c->cmt_no, cmt_no);
	EXPECT_TRUE(log_wrapped);
	EXPECT_FALSE(c->ro_error);

	// A commit, then what the properties say of each LEB.
	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	std::vector<struct ubifs_lprops> before = lebs();
	for (struct inode *i : open_files)
		iput(i);
	open_files.clear();
	umount(sb);
	EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();

	log.clear();
	sb = mount_ubifs_src(this, "ubi0:rootfs");
	ASSERT_FALSE(IS_ERR(sb)) << log.joined();
	EXPECT_FALSE(log.contains("recovery needed")) << log.joined();
	c = info(sb);
	std::vector<struct ubifs_lprops> after = lebs();
	ASSERT_EQ(after.size(), before.size());
	for (size_t i = 0; i < after.size(); i++) {
		EXPECT_EQ(after[i].free, before[i].free) << "LEB " << after[i].lnum;
		EXPECT_EQ(after[i].dirty, before[i].dirty) << "LEB " << after[i].lnum;
		EXPECT_EQ(after[i].flags & LPROPS_INDEX, before[i].flags & LPROPS_INDEX) << "LEB " << after[i].lnum;
	}
	for (auto &m : model) {
		struct inode *inode = ubifs_iget(sb, m.first);
		ASSERT_FALSE(IS_ERR(inode)) << m.first;
		std::vector<u8> bytes = read_file(inode);
		std::string want;
		for (u32 s : m.second)
			want += block(s);
		EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == want) << "inode " << m.first;
		iput(inode);
	}
	for (unsigned long inum : gone)
		EXPECT_EQ(PTR_ERR_OR_ZERO(ubifs_iget(sb, inum)), -ENOENT) << inum;
}

} // namespace
