// What the properties-tree and properties tests share: the totals summed
// from every record of a tree, and a new file system's tree made by
// ubifs_create_dflt_lpt in the LPT area of the NOR test volume.
#pragma once

#include "ubifs_test.h"

namespace ubifstest {

// The volume totals as defined for the records (free, dirty, used, dead and dark space).
inline struct ubifs_lp_stats sum_tree(struct ubifs_info *c)
{
	struct ubifs_lp_stats s = {};
	for (int lnum = c->main_first; lnum < c->leb_cnt; lnum++) {
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		EXPECT_FALSE(IS_ERR(lp)) << lnum;
		if (IS_ERR(lp))
			return s;
		int spc = lp->free + lp->dirty;
		s.empty_lebs += lp->free == c->leb_size;
		s.taken_empty_lebs += lp->free == c->leb_size && (lp->flags & LPROPS_TAKEN);
		s.total_free += lp->free;
		s.total_dirty += lp->dirty;
		if (lp->flags & LPROPS_INDEX) {
			s.idx_lebs += 1;
			continue;
		}
		s.total_used += c->leb_size - spc;
		if (spc < c->dead_wm)
			s.total_dead += spc;
		else
			s.total_dark += ubifs_calc_dark(c, spc);
	}
	return s;
}

inline bool same_stats(const struct ubifs_lp_stats &a, const struct ubifs_lp_stats &b)
{
	return a.empty_lebs == b.empty_lebs && a.taken_empty_lebs == b.taken_empty_lebs && a.idx_lebs == b.idx_lebs &&
	       a.total_free == b.total_free && a.total_dirty == b.total_dirty && a.total_used == b.total_used &&
	       a.total_dead == b.total_dead && a.total_dark == b.total_dark;
}

// A new file system's tree for leb_cnt LEBs (room for max_leb_cnt) with its LPT area from LEB 3,
// opened for reading and writing; the totals are left zero (as_mounted fills them from the tree).
struct dflt_tree : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;
	int lpt_lebs = 0, big = 0;

	int make(int leb_cnt, int max_leb_cnt, int lpt_first = 3, int min_io = 0)
	{
		v = nor_volume();
		v->init_info(min_io);
		c = v->c;
		c->leb_cnt = leb_cnt;
		c->max_leb_cnt = max_leb_cnt;
		c->lsave_cnt = 256;
		c->dead_wm = ALIGN(56, c->min_io_size);
		c->dark_wm = ALIGN(UBIFS_MAX_NODE_SZ, c->min_io_size);
		c->min_idx_node_sz = ALIGN(ubifs_idx_node_sz(c, 1), 8);
		c->half_leb_size = c->leb_size / 2;
		mutex_init(&c->lp_mutex);
		spin_lock_init(&c->space_lock);
		int main_lebs = leb_cnt - lpt_first;
		int err = ubifs_create_dflt_lpt(c, &main_lebs, lpt_first, &lpt_lebs, &big);
		if (err)
			return err;
		EXPECT_EQ(c->main_lebs, main_lebs);
		return ubifs_lpt_init(c, 1, 1);
	}
	// All leaves read and the totals set from them, as mount leaves them for a clean volume.
	void as_mounted()
	{
		c->lst = sum_tree(c);
	}
};

} // namespace ubifstest
