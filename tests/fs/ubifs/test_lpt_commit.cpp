// Committing the properties tree: nothing to write yet trivial GC, a
// commit that reads back the same after the tree is freed, the head left
// on an I/O unit, the ltab first in the next LEB when it does not fit and
// a node that fits exactly left in place, dirt of the root after a commit,
// and LPT garbage collection that leaves the head LEB alone.
#include "lpt_test.h"
#include "support/kboot.h"

#include <set>

#include <zelvo/slab.h>

#include <zelvo/mtd/ubi.h>

using namespace ubifstest;

namespace {

struct lpt_commit : dflt_tree {
	int commit()
	{
		int err = ubifs_lpt_start_commit(c);
		if (!err)
			err = ubifs_lpt_end_commit(c);
		if (!err)
			err = ubifs_lpt_post_commit(c);
		return err;
	}
	// Every record of the tree, as (free, dirty, index flag).
	std::vector<std::array<int, 3>> records()
	{
		std::vector<std::array<int, 3>> out;
		mutex_lock(&c->lp_mutex);
		for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
			const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
			EXPECT_FALSE(IS_ERR(lp));
			if (IS_ERR(lp))
				break;
			out.push_back({ lp->free, lp->dirty, lp->flags & LPROPS_INDEX });
		}
		mutex_unlock(&c->lp_mutex);
		return out;
	}
	void reread()
	{
		ubifs_lpt_free(c, 0);
		ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
	}
	int dirt() const
	{
		int sum = 0;
		for (int i = 0; i < c->lpt_lebs; i++)
			sum += c->ltab[i].dirty;
		return sum;
	}
};

TEST_F(lpt_commit, nothing_dirty_writes_nothing_but_frees_dirty_lpt_lebs)
{
	ASSERT_EQ(make(600, 2048), 0);
	// LEB 4 holds only obsolete nodes.
	ASSERT_NE(c->nhead_lnum, 4);
	std::vector<u8> junk(512, 0x5A);
	ASSERT_EQ(ubi_leb_write(v->desc, 4, junk.data(), 0, 512), 0);
	c->ltab[1] = { 0, c->leb_size, 0, 0 };
	long ops = v->flash->op_count;
	ASSERT_EQ(ubifs_lpt_start_commit(c), 0);
	EXPECT_EQ(c->ltab[1].tgc, 1u);
	EXPECT_EQ(c->ltab[1].free, c->leb_size);
	ASSERT_EQ(ubifs_lpt_end_commit(c), 0);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(ubi_is_mapped(v->desc, 4), 1);
	ASSERT_EQ(ubifs_lpt_post_commit(c), 0);
	EXPECT_EQ(ubi_is_mapped(v->desc, 4), 0);
	EXPECT_EQ(c->ltab[1].tgc, 0u);
	EXPECT_EQ(c->ltab[1].dirty, 0);
}

TEST_F(lpt_commit, a_committed_tree_reads_back_the_same)
{
	for (int min_io : { 8, 128 }) {
		SCOPED_TRACE(min_io);
		ASSERT_EQ(make(600, 2048, 3, min_io), 0);
		as_mounted();
		for (int i = 0; i < 40; i++)
			ASSERT_EQ(ubifs_change_one_lp(c, c->main_first + 7 * i, min_io * (i + 1), 8 * i,
						      i % 5 == 0 ? LPROPS_INDEX : 0, 0, 0),
				  0);
		auto before = records();
		int root_lnum = c->lpt_lnum, root_offs = c->lpt_offs;
		ASSERT_EQ(commit(), 0);
		EXPECT_EQ(c->nhead_offs % c->min_io_size, 0);
		EXPECT_EQ(c->dirty_pn_cnt + c->dirty_nn_cnt, 0);
		EXPECT_TRUE(c->lpt_lnum != root_lnum || c->lpt_offs != root_offs);
		EXPECT_EQ(c->lpt_cnext, nullptr);
		reread();
		EXPECT_EQ(records(), before);
		// The ltab as read from flash is the one the commit wrote.
		for (int i = 0; i < c->lpt_lebs; i++)
			EXPECT_LE(c->ltab[i].free + c->ltab[i].dirty, c->leb_size);

		// A second round on top of the first.
		ASSERT_EQ(ubifs_change_one_lp(c, c->leb_cnt - 1, 0, c->leb_size, 0, 0, 0), 0);
		before = records();
		ASSERT_EQ(commit(), 0);
		reread();
		EXPECT_EQ(records(), before);
		// The tree check takes it all, the freeable LEB among it.
		c->dbg->chk_lprops = 1;
		EXPECT_EQ(dbg_check_ltab(c), 0) << log.joined();
		c->dbg->chk_lprops = 0;
	}
}

TEST_F(lpt_commit, a_big_tree_saves_as_many_empty_lebs_as_the_lsave_holds)
{
	ASSERT_EQ(make(20000, 20000), 0);
	ASSERT_TRUE(c->big_lpt);
	as_mounted();
	// More empty LEBs than the lsave has room for, all on the empty list.
	for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++)
		ASSERT_FALSE(IS_ERR(ubifs_lpt_lookup(c, lnum)));
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first, 1024, 0, 0, 0, 0), 0);
	// A guard just past the array: nothing is written beyond its count.
	auto *guarded = (int *)kmalloc_array((size_t)c->lsave_cnt + 1, sizeof(int), GFP_KERNEL);
	ASSERT_NE(guarded, nullptr);
	guarded[c->lsave_cnt] = -7;
	kfree(c->lsave);
	c->lsave = guarded;
	ASSERT_EQ(commit(), 0);
	EXPECT_EQ(guarded[c->lsave_cnt], -7);
	std::set<int> saved(c->lsave, c->lsave + c->lsave_cnt);
	EXPECT_EQ(saved.size(), (size_t)c->lsave_cnt);
	EXPECT_EQ(saved.count(c->main_first), 0u) << "not empty";
}

TEST_F(lpt_commit, the_first_dirtying_of_the_root_after_a_commit_adds_its_and_the_ltab_dirt)
{
	ASSERT_EQ(make(13, 13), 0);
	as_mounted();
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first + 2, 1024, 0, 0, 0, 0), 0);
	ASSERT_EQ(commit(), 0);
	EXPECT_FALSE(c->lpt_drty_flgs & LTAB_DIRTY);

	std::vector<int> d0(c->lpt_lebs);
	for (int i = 0; i < c->lpt_lebs; i++)
		d0[i] = c->ltab[i].dirty;
	int pn_lnum = c->nroot->nbranch[1].lnum;
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first + 5, 2048, 0, 0, 0, 0), 0);
	std::vector<int> want = d0;
	want[c->lpt_lnum - c->lpt_first] += c->nnode_sz;
	want[c->ltab_lnum - c->lpt_first] += c->ltab_sz;
	want[pn_lnum - c->lpt_first] += c->pnode_sz;
	for (int i = 0; i < c->lpt_lebs; i++)
		EXPECT_EQ(c->ltab[i].dirty, want[i]) << i;
	// Again before the next commit: nothing more.
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first + 6, 4096, 0, 0, 0, 0), 0);
	for (int i = 0; i < c->lpt_lebs; i++)
		EXPECT_EQ(c->ltab[i].dirty, want[i]) << i;
}

TEST_F(lpt_commit, an_ltab_that_does_not_fit_starts_the_next_leb)
{
	ASSERT_EQ(make(13, 13), 0);
	as_mounted();
	ASSERT_EQ(c->nhead_lnum, 3);
	// Eight bytes left at the head: less than the ltab, a leaf and the root.
	c->nhead_offs = c->leb_size - 8;
	c->ltab[0].free = 8;
	c->ltab[0].dirty = 0;
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first, 0, 0, 0, 0, 0), 0);
	ASSERT_EQ(commit(), 0);
	EXPECT_EQ(c->ltab_lnum, 4);
	EXPECT_EQ(c->ltab_offs, 0);
	EXPECT_EQ(c->nroot->nbranch[0].lnum, 4);
	EXPECT_EQ(c->nroot->nbranch[0].offs, c->ltab_sz);
	EXPECT_EQ(c->lpt_lnum, 4);
	EXPECT_EQ(c->nhead_lnum, 4);
	auto before = records();
	reread();
	EXPECT_EQ(records(), before);
}

TEST_F(lpt_commit, a_node_that_fits_exactly_stays_and_one_byte_less_moves_it)
{
	for (int spare : { 0, 1 }) {
		SCOPED_TRACE(spare);
		// One-byte I/O units, so the head may sit anywhere.
		ASSERT_EQ(make(13, 13, 3, 1), 0);
		as_mounted();
		ASSERT_EQ(ubifs_change_one_lp(c, c->main_first, 0, 0, 0, 0, 0), 0);
		// Room for the ltab, the leaf and the root, less spare bytes.
		int room = c->ltab_sz + c->pnode_sz + c->nnode_sz - spare;
		c->nhead_offs = c->leb_size - room;
		c->ltab[0] = { room, c->ltab[0].dirty, 0, 0 };
		ASSERT_EQ(commit(), 0);
		EXPECT_EQ(c->ltab_lnum, 3);
		EXPECT_EQ(c->nroot->nbranch[0].lnum, 3);
		if (spare == 0) {
			EXPECT_EQ(c->lpt_lnum, 3);
			EXPECT_EQ(c->lpt_offs, c->leb_size - c->nnode_sz);
		} else {
			EXPECT_EQ(c->lpt_lnum, 4);
			EXPECT_EQ(c->lpt_offs, 0);
		}
		auto before = records();
		reread();
		EXPECT_EQ(records(), before);
	}
}

TEST_F(lpt_commit, free_space_of_twice_the_tree_rewrites_the_whole_tree)
{
	for (int short_by : { 0, 1 }) {
		SCOPED_TRACE(short_by);
		ASSERT_EQ(make(600, 2048), 0);
		as_mounted();
		ASSERT_FALSE(c->big_lpt);
		ASSERT_GT(c->pnode_cnt, 1);
		ASSERT_EQ(ubifs_change_one_lp(c, c->main_first, 0, 0, 0, 0, 0), 0);
		// The LPT area's free space as the commit counts it.
		long long free = 0;
		for (int i = 0; i < c->lpt_lebs; i++)
			if (i + c->lpt_first == c->nhead_lnum)
				free += c->leb_size - c->nhead_offs;
			else if (c->ltab[i].free + c->ltab[i].dirty == c->leb_size)
				free += c->leb_size;
		ASSERT_EQ(free % 2, 0);
		// A tree of half the free space (or one byte less) stands in for a large one.
		long long lpt_sz = c->lpt_sz;
		c->lpt_sz = free / 2 - short_by;
		ASSERT_EQ(ubifs_lpt_start_commit(c), 0);
		c->lpt_sz = lpt_sz;
		// The nodes the commit writes: one leaf's path, or every leaf and its parents.
		int written = 0;
		if (struct ubifs_cnode *cn = c->lpt_cnext)
			do {
				written += 1;
				cn = cn->cnext;
			} while (cn && cn != c->lpt_cnext && written <= c->pnode_cnt + c->nnode_cnt);
		if (short_by)
			EXPECT_LT(written, c->pnode_cnt);
		else
			EXPECT_EQ(written, c->pnode_cnt + c->nnode_cnt);
		ASSERT_EQ(ubifs_lpt_end_commit(c), 0);
		ASSERT_EQ(ubifs_lpt_post_commit(c), 0);
	}
}

TEST_F(lpt_commit, lpt_gc_empties_a_leb_but_never_the_head)
{
	ASSERT_EQ(make(16000, 16000), 0);
	ASSERT_TRUE(big);
	int head = c->nhead_lnum - c->lpt_first;
	ASSERT_GT(head, 0) << "the tree spans more than one LEB";
	// The head is the dirtiest LEB; LEB 3 has a little dirt.
	c->ltab[head].dirty += 4096;
	c->ltab[0].dirty += 8;
	int free0 = c->ltab[0].free, dirty0 = c->ltab[0].dirty;
	ASSERT_EQ(ubifs_lpt_gc(c), 0);
	// Every live node of LEB 3 is dirty now: the LEB is entirely dirt (and its fake 8 bytes).
	EXPECT_EQ(free0, c->ltab[0].free);
	EXPECT_EQ(c->ltab[0].free + c->ltab[0].dirty, c->leb_size + 8) << dirty0;
	EXPECT_GT(c->dirty_pn_cnt, 0);
	// The commit moves them; afterwards the tree reads back the same.
	c->ltab[head].dirty -= 4096;
	c->ltab[0].dirty -= 8;
	auto before = records();
	ASSERT_EQ(ubifs_lpt_start_commit(c), 0);
	ASSERT_EQ(ubifs_lpt_end_commit(c), 0);
	EXPECT_EQ(c->ltab[0].free + c->ltab[0].dirty, c->leb_size);
	reread();
	EXPECT_EQ(records(), before);
}

// Commits leave the head on an I/O unit: the nodes of the next one follow a
// gap, and collecting the LEB reaches them too.
TEST_F(lpt_commit, lpt_gc_goes_on_past_the_gap_a_commit_left)
{
	ASSERT_EQ(make(16000, 16000, 3, 64), 0);
	ASSERT_TRUE(big);
	as_mounted();
	const int lnum = c->nhead_lnum, leb = lnum - c->lpt_first;
	ASSERT_LT(leb + 1, c->lpt_lebs);
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(ubifs_change_one_lp(c, c->main_first + 8 * i, 1024 * (i + 1), 0, 0, 0, 0), 0);
		ASSERT_EQ(commit(), 0);
	}
	ASSERT_EQ(c->nhead_lnum, lnum);
	// Gaps before the head: between the nodes of one commit and the next.
	std::vector<u8> buf((size_t)c->leb_size);
	ASSERT_EQ(ubifs_leb_read(c, lnum, buf.data(), 0, c->leb_size, 1), 0);
	int type, offs = 0, gaps = 0, nodes_after = 0;
	while (offs < c->nhead_offs) {
		int len = ubifs_lpt_node_len(c, buf.data() + offs, c->leb_size - offs, &type);
		if (!len) {
			gaps++;
			offs = ALIGN(offs + 1, c->min_io_size);
		} else {
			nodes_after += gaps > 0;
			offs += len;
		}
	}
	ASSERT_GT(nodes_after, 0) << c->nhead_offs;
	// The head moved on: the LEB may be collected, and the next commit leaves nothing live in it.
	c->nhead_lnum += 1;
	c->nhead_offs = 0;
	c->ltab[leb].dirty += 8;
	ASSERT_EQ(ubifs_lpt_gc(c), 0);
	c->ltab[leb].dirty -= 8;
	auto before = records();
	ASSERT_EQ(commit(), 0);
	EXPECT_EQ(c->ltab[leb].free + c->ltab[leb].dirty, c->leb_size);
	reread();
	EXPECT_EQ(records(), before);
}

// Reading the tree in without memory fails with -ENOMEM, wherever the
// memory runs out (a failed flash read is retried), and never hands back a
// tree that reads differently.
TEST_F(lpt_commit, reading_the_tree_without_memory_fails_with_enomem)
{
	ASSERT_EQ(make(600, 2048), 0);
	as_mounted();
	auto before = records();
	ubifs_lpt_free(c, 0);
	for (unsigned long n = 1;; n++) {
		SCOPED_TRACE(n);
		int err;
		bool failed;
		{
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			err = ubifs_lpt_init(c, 1, 0);
			failed = fail.failures() != 0;
		}
		if (err) {
			EXPECT_EQ(err, -ENOMEM);
			ASSERT_TRUE(failed);
			ASSERT_LT(n, 100u);
			continue;
		}
		EXPECT_EQ(records(), before);
		if (!failed)
			break;
		ubifs_lpt_free(c, 0);
	}
}

TEST_F(lpt_commit, a_lookup_without_memory_for_an_inner_node_fails_and_the_next_one_reads_it)
{
	ASSERT_EQ(make(16000, 16000), 0);
	ASSERT_GT(c->lpt_hght, 2);
	reread();
	mutex_lock(&c->lp_mutex);
	{
		auto fail = ScopedAllocFailure::nth(1);
		EXPECT_EQ(PTR_ERR(ubifs_lpt_lookup(c, c->leb_cnt - 1)), -ENOMEM);
	}
	const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, c->leb_cnt - 1);
	mutex_unlock(&c->lp_mutex);
	ASSERT_FALSE(IS_ERR(lp));
	EXPECT_EQ(lp->lnum, c->leb_cnt - 1);
}

TEST_F(lpt_commit, lpt_gc_of_the_lsave_leb_marks_the_lsave_dirty)
{
	ASSERT_EQ(make(16000, 16000), 0);
	ASSERT_TRUE(big);
	// The head moved on to the next LEB: the lsave's LEB may be collected.
	int leb = c->lsave_lnum - c->lpt_first;
	ASSERT_EQ(c->nhead_lnum, c->lsave_lnum);
	ASSERT_LT(leb + 1, c->lpt_lebs);
	c->nhead_lnum += 1;
	c->nhead_offs = 0;
	c->ltab[leb].dirty += 8192;
	ASSERT_FALSE(c->lpt_drty_flgs & (LSAVE_DIRTY | LTAB_DIRTY));
	ASSERT_EQ(ubifs_lpt_gc(c), 0);
	EXPECT_TRUE(c->lpt_drty_flgs & LSAVE_DIRTY);
	EXPECT_TRUE(c->lpt_drty_flgs & LTAB_DIRTY);
	c->nhead_lnum -= 1;
}

} // namespace
