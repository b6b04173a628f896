// Finding space: the index reservation, dirty index against dirty data
// LEBs, tree scans that resume after the last find and never give a head a
// LEB of only free and dirty space, no flash reads once every leaf is in
// memory, unmapped LEBs for heads at offset 0, and dirty index LEBs for the
// index commit.
#include "lpt_test.h"

#include <zelvo/mtd/ubi.h>

using namespace ubifstest;

namespace {

struct finding : dflt_tree {
	void set(int lnum, int free, int dirty, int flags)
	{
		ASSERT_EQ(ubifs_change_one_lp(c, lnum, free, dirty, flags, 0, 0), 0);
	}
};

TEST_F(finding, the_index_reservation_keeps_empty_lebs_from_data)
{
	ASSERT_EQ(make(40, 40), 0);
	as_mounted();
	int avail = c->lst.empty_lebs; // no freeable LEBs, none taken
	int offs, lnum;
	struct ubifs_lprops lp;

	// Reservation equal to what is available: no empty LEB for a head or for GC.
	c->bi.min_idx_lebs = c->lst.idx_lebs + avail;
	EXPECT_EQ(ubifs_find_free_space(c, c->leb_size - 8, &offs, 0), -ENOSPC);
	lnum = ubifs_find_free_space(c, 100, &offs, 0);
	EXPECT_EQ(lnum, c->main_first + 1) << "the root inode's LEB still has room";
	EXPECT_EQ(offs, 160);
	EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 8, 1), -ENOSPC);
	EXPECT_EQ(c->lst.taken_empty_lebs, 0);

	// One less: the empty LEB is given, at offset 0, and counted taken.
	c->bi.min_idx_lebs -= 1;
	lnum = ubifs_find_free_space(c, c->leb_size - 8, &offs, 0);
	ASSERT_GE(lnum, c->main_first + 2);
	EXPECT_EQ(offs, 0);
	EXPECT_EQ(c->lst.taken_empty_lebs, 1);
	// The taken LEB counts no more as available: GC is refused too until the reservation shrinks.
	EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 8, 1), -ENOSPC);
	c->bi.min_idx_lebs -= 1;
	ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 8, 1), 0);
	EXPECT_EQ(lp.free, c->leb_size);
	EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
	EXPECT_NE(lp.lnum, lnum);
}

TEST_F(finding, a_dirty_index_leb_wins_with_half_a_leb_and_no_less_than_data)
{
	ASSERT_EQ(make(600, 2048), 0);
	as_mounted();
	c->bi.min_idx_lebs = 0;
	// The root index LEB is full, out of the way.
	set(c->main_first, 0, 0, 0);
	const int H = c->half_leb_size;
	const int idx = c->main_first + 10, data = c->main_first + 11;
	struct {
		int idx_space, data_space, winner;
	} cases[] = {
		{ H, H - 8, idx },      // half a LEB and more than data
		{ H, H, idx },          // ties go to the index
		{ H - 8, H - 512, data }, // below half a LEB
		{ H + 8, H + 16, data },  // less than data
	};
	for (auto &t : cases) {
		set(idx, 0, t.idx_space, LPROPS_INDEX);
		set(data, 0, t.data_space, 0);
		struct ubifs_lprops lp;
		ASSERT_EQ(ubifs_find_dirty_leb(c, &lp, 64, 0), 0);
		EXPECT_EQ(lp.lnum, t.winner) << t.idx_space << " " << t.data_space;
		ASSERT_EQ(ubifs_change_one_lp(c, lp.lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_TAKEN, 0), 0);
		set(idx, c->leb_size - 64, 0, 0);
		ASSERT_EQ(ubifs_change_one_lp(c, idx, c->leb_size, 0, 0, LPROPS_INDEX, 0), 0);
		set(data, c->leb_size, 0, 0);
	}
	// With the reservation unmet, index LEBs are left out.
	set(idx, 0, H + 64, LPROPS_INDEX);
	c->bi.min_idx_lebs = c->lst.idx_lebs;
	struct ubifs_lprops lp;
	EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 64, 0), -ENOSPC);
}

TEST_F(finding, tree_scans_resume_and_skip_only_free_and_dirty_lebs)
{
	ASSERT_EQ(make(600, 2048), 0);
	// On flash: leaf 2 (LEBs main_first + 8..11) gets a LEB of only free and dirty space and a free one.
	std::vector<u8> leb = v->leb(c->lpt_first);
	struct ubifs_pnode pn = {};
	for (auto &lp : pn.lprops)
		lp.free = c->leb_size;
	pn.lprops[0].free = 32768;
	pn.lprops[0].dirty = c->leb_size - 32768;
	pn.lprops[1].free = 40000;
	ubifs_pack_pnode(c, leb.data() + 2 * c->pnode_sz, &pn);
	ASSERT_EQ(ubi_leb_change(v->desc, c->lpt_first, leb.data(), c->leb_size), 0);
	ubifs_lpt_free(c, 0);
	ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);

	// Nothing in memory and no empty LEBs counted: the scan decides.
	c->lscan_lnum = c->main_first + 7;
	int offs;
	int lnum = ubifs_find_free_space(c, 30000, &offs, 0);
	EXPECT_EQ(lnum, c->main_first + 9);
	EXPECT_EQ(offs, c->leb_size - 40000);
	EXPECT_EQ(c->lscan_lnum, c->main_first + 9);
	// The next scan starts after it, wraps, and reaches the root inode's LEB.
	lnum = ubifs_find_free_space(c, 30000, &offs, 0);
	EXPECT_EQ(lnum, c->main_first + 1);
	EXPECT_EQ(c->lscan_lnum, c->main_first + 1);
	EXPECT_EQ(ubifs_find_free_space(c, 30000, &offs, 0), -ENOSPC);

	// The scans kept that LEB in memory: freeable LEBs are always worth it.
	mutex_lock(&c->lp_mutex);
	const struct ubifs_lprops *fr = ubifs_fast_find_freeable(c);
	ASSERT_NE(fr, nullptr);
	EXPECT_EQ(fr->lnum, c->main_first + 8);
	mutex_unlock(&c->lp_mutex);
}

// The index's scan wants a LEB of only free and dirty space that is neither
// taken nor an index LEB: each of those passed over alone, the next LEB serves.
TEST_F(finding, the_index_scan_passes_over_taken_and_index_lebs)
{
	for (bool taken : {true, false}) {
		SCOPED_TRACE(taken ? "taken" : "index");
		ASSERT_EQ(make(600, 2048), 0);
		const int first = c->main_first + 8;
		// On flash: leaf 2 starts with an index LEB of free and dirty space only.
		std::vector<u8> leb = v->leb(c->lpt_first);
		struct ubifs_pnode pn = {};
		for (auto &lp : pn.lprops)
			lp.free = c->leb_size;
		if (!taken) {
			pn.lprops[0].free = 32768;
			pn.lprops[0].dirty = c->leb_size - 32768;
			pn.lprops[0].flags = LPROPS_INDEX;
		}
		ubifs_pack_pnode(c, leb.data() + 2 * c->pnode_sz, &pn);
		ASSERT_EQ(ubi_leb_change(v->desc, c->lpt_first, leb.data(), c->leb_size), 0);
		ubifs_lpt_free(c, 0);
		ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
		if (taken) {
			// In memory: a LEB of free and dirty space taken by a head, the rest of its leaf full.
			// The totals count the empty LEBs these were (all but the root's two) without reading the tree.
			c->lst.empty_lebs = c->main_lebs - 2;
			set(first, 32768, c->leb_size - 32768, LPROPS_TAKEN);
			for (int i = 1; i < 4; i++)
				set(first + i, 0, 0, 0);
		}
		c->lscan_lnum = first - 1;
		EXPECT_EQ(ubifs_find_free_leb_for_idx(c), taken ? first + 4 : first + 1);
	}
}

TEST_F(finding, with_every_leaf_in_memory_a_failed_search_reads_nothing)
{
	ASSERT_EQ(make(600, 2048), 0);
	as_mounted();
	ASSERT_EQ(c->pnodes_have, c->pnode_cnt);
	// No empty LEB may be given, and nothing in memory qualifies (the root index LEB made full).
	c->bi.min_idx_lebs = c->main_lebs;
	ASSERT_EQ(ubifs_change_one_lp(c, c->main_first, 0, 0, 0, 0, 0), 0);
	v->flash->power_lost = true;
	int offs;
	struct ubifs_lprops lp;
	EXPECT_EQ(ubifs_find_free_space(c, c->leb_size - 64, &offs, 0), -ENOSPC);
	EXPECT_EQ(ubifs_find_dirty_leb(c, &lp, 64, 0), -ENOSPC);
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), -ENOSPC);
	v->flash->power_lost = false;
}

TEST_F(finding, a_head_at_offset_0_gets_an_unmapped_leb)
{
	ASSERT_EQ(make(40, 40), 0);
	ASSERT_LE(c->leb_cnt, v->c->vi.size);
	as_mounted();
	// After an unclean unmount empty LEBs may still be mapped.
	for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++)
		if (!ubi_is_mapped(v->desc, lnum))
			ASSERT_EQ(ubi_leb_map(v->desc, lnum), 0);
	int offs;
	int lnum = ubifs_find_free_space(c, c->leb_size, &offs, 0);
	ASSERT_GE(lnum, c->main_first);
	EXPECT_EQ(offs, 0);
	EXPECT_EQ(ubi_is_mapped(v->desc, lnum), 0);
	struct ubifs_lprops lp;
	ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
	EXPECT_TRUE(lp.flags & LPROPS_TAKEN);

	// The index gets one too, marked index and entirely free.
	int ilnum = ubifs_find_free_leb_for_idx(c);
	ASSERT_GE(ilnum, c->main_first);
	EXPECT_NE(ilnum, lnum);
	EXPECT_EQ(ubi_is_mapped(v->desc, ilnum), 0);
	ASSERT_EQ(ubifs_read_one_lp(c, ilnum, &lp), 0);
	EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN | LPROPS_INDEX);
	EXPECT_EQ(lp.free, c->leb_size);
}

TEST_F(finding, dirty_index_lebs_for_the_commit_come_dirtiest_first)
{
	ASSERT_EQ(make(600, 2048), 0);
	as_mounted();
	const int base = c->main_first + 20;
	set(base, 0, 20000, LPROPS_INDEX);
	set(base + 1, 0, 30000, LPROPS_INDEX);
	set(base + 2, 0, 10000, LPROPS_INDEX);
	ASSERT_EQ(ubifs_save_dirty_idx_lnums(c), 0);
	// The root index LEB, nearly all free, is a dirty index LEB too.
	ASSERT_EQ(c->dirty_idx.cnt, 4);
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), c->main_first);
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), base + 1);
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), base);
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), base + 2);
	// Saved array and heaps used up, every leaf in memory, no GC'd index LEB: none.
	EXPECT_EQ(ubifs_find_dirty_idx_leb(c), -ENOSPC);
}

} // namespace
