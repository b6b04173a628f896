// The index commit over mkfs.ubifs images: nothing to write, rounds of
// changes committed at the head and (under the index check, at random) in
// the gaps of dirty index LEBs, each giving after a reload exactly the
// index the cache held; a gap a node would fill exactly; the head out of
// space at its last accepted and first refused offset; layout and write
// phase disagreeing; and a second kernel thread changing the cache while
// the write phase runs.
#include "index_test.h"

#include "support/ktask.h"

using namespace ubifstest;

namespace {

struct index_commit : index_suite {
	// The model of the index: every level-0 branch in order.
	std::multimap<std::array<u32, 2>, leaf> model;

	void take_model()
	{
		model.clear();
		for (const leaf &l : walk())
			model.emplace(std::array<u32, 2>{l[0], l[1]}, l);
	}
	std::vector<leaf> model_leaves()
	{
		std::vector<leaf> out;
		for (auto &m : model)
			out.push_back(m.second);
		return out;
	}
	void model_insert(const union ubifs_key &key, int len)
	{
		int lnum, offs;
		next_pos(&lnum, &offs);
		ASSERT_EQ(ubifs_tnc_insert(c, &key, lnum, offs, len), 0);
		model.erase(w(key));
		model.emplace(w(key), leaf{key.words[0], key.words[1], (u32)lnum, (u32)offs, (u32)len});
	}
	void model_delete_data(u32 inum)
	{
		union ubifs_key from = data(inum, 0), to = data(inum, 0x1FFFFFFF);
		ASSERT_EQ(ubifs_tnc_delete_range(c, &from, &to), 0);
		model.erase(model.lower_bound(w(from)), model.upper_bound(w(to)));
	}
	// The next draw of the index check forces the gaps layout (or not).
	void next_draw_forces(bool force)
	{
		for (;;) {
			struct rnd_state s = c->dbg->chk_index_rnd;
			bool forces = !(prandom_u32_state(&c->dbg->chk_index_rnd) & 0xE0);
			if (forces == force) {
				c->dbg->chk_index_rnd = s;
				return;
			}
		}
	}
	// An index node of one branch (key, to the leaf at leaf_leb:0), sealed, 48 bytes.
	std::vector<u8> one_branch_idx(const union ubifs_key &key)
	{
		int len = ubifs_idx_node_sz(c, 1);
		std::vector<u8> n((size_t)len, 0);
		auto *idx = (struct ubifs_idx_node *)n.data();
		idx->ch.node_type = UBIFS_IDX_NODE;
		idx->child_cnt = cpu_to_le16(1);
		struct ubifs_branch *b = ubifs_idx_branch(c, idx, 0);
		b->lnum = cpu_to_le32((u32)leaf_leb);
		b->len = cpu_to_le32(160);
		key_write_idx(c, &key, b->key);
		EXPECT_EQ(ubifs_prepare_node(c, idx, len, 0), 0);
		return n;
	}
};

TEST_F(index_commit, a_commit_with_nothing_dirty_writes_nothing_and_keeps_the_head)
{
	load(UBIFS_IMAGE_INDEX);
	take_model();
	struct zbranch root = c->zroot;
	int head_lnum = c->ihead_lnum, head_offs = c->ihead_offs;
	long ops = v->flash->op_count;
	ASSERT_EQ(commit(), 0);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(c->ihead_lnum, head_lnum);
	EXPECT_EQ(c->ihead_offs, head_offs);
	EXPECT_EQ(c->zroot.lnum, root.lnum);
	EXPECT_EQ(c->zroot.offs, root.offs);
	EXPECT_EQ(c->cnext, nullptr);
	EXPECT_EQ(c->bi.old_idx_sz, (unsigned long long)v->index_size);
	EXPECT_EQ(verify(), 0) << log.joined();
}

TEST_F(index_commit, commits_at_the_head_and_in_the_gaps_give_the_index_a_reload_finds)
{
	load(UBIFS_IMAGE_INDEX);
	c->dbg->chk_index = 1;
	c->dbg->chk_index_rnd = {12345, 67890, 1357911, 24681012};
	take_model();
	std::vector<u32> files;
	for (auto &m : model)
		if ((m.first[1] >> 29) == UBIFS_DATA_KEY && (files.empty() || files.back() != m.first[0]))
			files.push_back(m.first[0]);
	ASSERT_GE(files.size(), 20u);

	int in_gaps = 0, at_head = 0;
	for (int round = 0; round < 200 && !(in_gaps >= 2 && at_head >= 2); round++) {
		// One file's blocks go, a new file comes, inode nodes all over are written anew.
		if ((size_t)round < files.size())
			model_delete_data(files[(size_t)round]);
		model_insert(ino(5000 + round), 160);
		for (unsigned int b = 0; b < 3; b++)
			model_insert(data(5000 + round, b), 100);
		for (size_t k = 0; k < 48; k++)
			model_insert(ino(files[(round * 7 + k * 31) % files.size()]), 160);
		ASSERT_EQ(verify(), 0) << log.joined();

		struct zbranch zr;
		ASSERT_EQ(ubifs_tnc_commit_begin(c, &zr), 0) << log.joined();
		bool gaps = c->gap_lebs && c->gap_lebs[0] != -1;
		ASSERT_EQ(ubifs_tnc_commit_finish(c), 0) << log.joined();
		(gaps ? in_gaps : at_head) += 1;
		if (c->dbg->new_ihead_lnum > 0) {
			EXPECT_EQ(c->ihead_lnum, c->dbg->new_ihead_lnum);
			EXPECT_EQ(c->ihead_offs, c->dbg->new_ihead_offs);
		}
		EXPECT_EQ(c->bi.old_idx_sz, (unsigned long long)c->calc_idx_sz);
		ASSERT_EQ(verify(), 0) << log.joined();
		drop_cache();
		ASSERT_EQ(walk(), model_leaves()) << "round " << round << (gaps ? " in the gaps" : " at the head");
	}
	EXPECT_GE(in_gaps, 2);
	EXPECT_GE(at_head, 2);
}

TEST_F(index_commit, a_gap_a_node_would_fill_exactly_is_not_used)
{
	// {offset of the node in use after the obsolete one, where the root lands}
	const std::array<int, 2> rows[] = {{48, 96}, {56, 0}};
	for (auto row : rows) {
		load(UBIFS_IMAGE_EMPTY);
		// A dirty index LEB: an obsolete node at 0, one the last index still uses after it.
		int x = empty_leb();
		std::vector<u8> a = one_branch_idx(ino(3)), b = one_branch_idx(ino(4));
		ASSERT_EQ(ubifs_leb_write(c, x, a.data(), 0, (int)a.size()), 0);
		if (row[0] > 48) {
			std::vector<u8> pad((size_t)(row[0] - 48));
			ubifs_pad(c, pad.data(), (int)pad.size());
			ASSERT_EQ(ubifs_leb_write(c, x, pad.data(), 48, (int)pad.size()), 0);
		}
		ASSERT_EQ(ubifs_leb_write(c, x, b.data(), row[0], (int)b.size()), 0);
		ASSERT_EQ(old_idx_add(c, x, row[0]), 0);
		ASSERT_EQ(ubifs_change_one_lp(c, x, c->leb_size - row[0] - 48, row[0], LPROPS_INDEX, 0, 0), 0);
		c->dirty_idx.arr[0] = (struct ubifs_lprops *)(uintptr_t)x;
		c->dirty_idx.cnt = 1;

		// The root (one branch, 48 bytes) is dirty; the head has no room; the check forces the gaps.
		ASSERT_EQ(insert(ino(UBIFS_ROOT_INO), 160), 0);
		c->ihead_offs = c->leb_size - 8;
		c->dbg->chk_index = 1;
		next_draw_forces(true);
		ASSERT_EQ(commit(), 0) << log.joined();
		EXPECT_EQ(c->zroot.lnum, x) << row[0];
		EXPECT_EQ(c->zroot.offs, row[1]) << row[0];
		std::vector<leaf> before = walk();
		drop_cache();
		EXPECT_EQ(walk(), before) << row[0];
		// The gap LEB is an index LEB again, not taken.
		EXPECT_EQ(lprops(x).flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_INDEX) << row[0];
		v.reset();
		c = nullptr;
	}
}

TEST_F(index_commit, without_taken_lebs_the_head_takes_a_node_up_to_the_leb_end_and_no_further)
{
	for (int room : {48, 40}) {
		load(UBIFS_IMAGE_EMPTY);
		ASSERT_EQ(insert(ino(UBIFS_ROOT_INO), 160), 0);
		// No empty or freeable LEB can be taken and no index LEB has gaps.
		for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
			struct ubifs_lprops lp = lprops(lnum);
			if (lp.free + lp.dirty == c->leb_size || (lp.flags & LPROPS_INDEX))
				ASSERT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
		}
		c->ihead_offs = c->leb_size - room;
		long ops = v->flash->op_count;
		struct zbranch zr;
		int err = ubifs_tnc_commit_begin(c, &zr);
		EXPECT_TRUE(log.contains("UBIFS warning")) << "the gaps are out of space too";
		if (room == 48) {
			ASSERT_EQ(err, 0) << log.joined();
			EXPECT_EQ(c->zroot.lnum, c->ihead_lnum);
			EXPECT_EQ(c->zroot.offs, c->leb_size - 48);
			ASSERT_EQ(ubifs_tnc_commit_finish(c), 0);
			EXPECT_EQ(c->ihead_offs, c->leb_size);
			std::vector<leaf> before = walk();
			drop_cache();
			EXPECT_EQ(walk(), before);
		} else {
			EXPECT_EQ(err, -ENOSPC);
			EXPECT_TRUE(log.contains("UBIFS error")) << log.joined();
			EXPECT_TRUE(log.contains("out of space")) << log.joined();
			EXPECT_EQ(v->flash->op_count, ops);
		}
		log.clear();
		v.reset();
		c = nullptr;
	}
}

TEST_F(index_commit, a_write_phase_that_disagrees_with_the_layout_fails)
{
	for (const char *what : {"inconsistent znode posn", "inconsistent ihead"}) {
		load(UBIFS_IMAGE_EMPTY);
		ASSERT_EQ(insert(ino(5), 160), 0);
		struct zbranch zr;
		ASSERT_EQ(ubifs_tnc_commit_begin(c, &zr), 0);
		if (what[13] == 'z')
			c->enext->offs += 8;
		else
			c->dbg->new_ihead_offs += 8;
		EXPECT_EQ(ubifs_tnc_commit_finish(c), -EINVAL);
		EXPECT_TRUE(log.contains(what)) << log.joined();
		log.clear();
		// A failed commit leaves its list for unmount to take apart.
		c->cmt_state = COMMIT_BROKEN;
		drop_cache();
		v.reset();
		c = nullptr;
	}
}

// The write phase's flash writes, with one change of the cache by another thread at the first.
struct during_write {
	std::function<void()> change;
	int (*model_write)(struct mtd_info *, loff_t, size_t, size_t *, const u8 *);
	bool done = false;
};
during_write *writing;

int write_and_change(struct mtd_info *mtd, loff_t to, size_t len, size_t *retlen, const u8 *buf)
{
	during_write *dw = writing;
	int err = dw->model_write(mtd, to, len, retlen, buf);
	if (!dw->done) {
		dw->done = true;
		struct task_struct *t = ktest_task_create("tnc-writer", dw->change);
		EXPECT_TRUE(ktest_run_until_done(t));
		ktest_task_put(t);
	}
	return err;
}

TEST_F(index_commit, a_change_while_the_commit_writes_copies_what_is_not_written_yet)
{
	load(UBIFS_IMAGE_INDEX);
	take_model();
	// Dirty both ends of the tree: the leftmost znode is written first, the rightmost last.
	model_insert(data(0, 0), 100);
	model_insert(ino(9000), 160);
	struct zbranch zr;
	ASSERT_EQ(ubifs_tnc_commit_begin(c, &zr), 0);
	struct znode *left = holder(data(0, 0)), *right = holder(ino(9000));
	ASSERT_TRUE(ubifs_zn_cow(left) && ubifs_zn_cow(right));

	during_write dw;
	bool right_was_cow = false, left_was_cow = true;
	int l1, o1, l2, o2;
	next_pos(&l1, &o1);
	next_pos(&l2, &o2);
	dw.change = [&] {
		left_was_cow = ubifs_zn_cow(left);
		right_was_cow = ubifs_zn_cow(right);
		union ubifs_key k1 = data(0, 1), k2 = data(9000, 0);
		EXPECT_EQ(ubifs_tnc_insert(c, &k1, l1, o1, 100), 0);
		EXPECT_EQ(ubifs_tnc_insert(c, &k2, l2, o2, 100), 0);
	};
	dw.model_write = v->flash->ram_write;
	writing = &dw;
	v->flash->ram_write = write_and_change;
	ASSERT_EQ(ubifs_tnc_commit_finish(c), 0) << log.joined();
	v->flash->ram_write = dw.model_write;
	writing = nullptr;
	ASSERT_TRUE(dw.done);

	// The left one was written already: dirtied in place. The right one was copied.
	EXPECT_FALSE(left_was_cow);
	EXPECT_TRUE(right_was_cow);
	EXPECT_EQ(holder(data(0, 1)), left);
	EXPECT_TRUE(ubifs_zn_dirty(left));
	struct znode *copy = holder(data(9000, 0));
	EXPECT_NE(copy, right);
	EXPECT_TRUE(ubifs_zn_dirty(copy));
	EXPECT_FALSE(ubifs_zn_cow(copy));
	EXPECT_EQ(verify(), 0) << log.joined();

	// What the commit wrote lacks both changes; the next commit writes them.
	model.emplace(w(data(0, 1)), leaf{data(0, 1).words[0], data(0, 1).words[1], (u32)l1, (u32)o1, 100});
	model.emplace(w(data(9000, 0)), leaf{data(9000, 0).words[0], data(9000, 0).words[1], (u32)l2, (u32)o2, 100});
	ASSERT_EQ(commit(), 0) << log.joined();
	drop_cache();
	EXPECT_EQ(walk(), model_leaves());
}

} // namespace
