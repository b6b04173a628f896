// What the commit, garbage-collection and orphan tests share: the index
// fixture's image as a read-write mount leaves it for a commit (the log,
// the master node, the GC LEB, the commit state, orphans), and the newest
// master node on flash.
#pragma once

#include "index_test.h"

namespace ubifstest {

struct rw_suite : index_suite {
	void load_rw(const char *image)
	{
		load(image);
		v->init_rw();
		c->lst = sum_tree(c);
	}
	// Erasures UBI queued are done, so that flash operations counted next are this file system's.
	void settle() { ASSERT_EQ(ubi_flush(c->vi.ubi_num, -1, -1), 0); }
	// A commit of what set-up dirtied (taking the GC LEB changes its properties).
	void commit_setup()
	{
		ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
		settle();
	}
	// The last master node in the first master LEB.
	struct ubifs_mst_node flash_master()
	{
		struct ubifs_mst_node mst = {};
		struct ubifs_scan_leb *sleb = ubifs_scan(c, UBIFS_MST_LNUM, 0, c->sbuf, 1);
		EXPECT_FALSE(IS_ERR(sleb));
		if (IS_ERR(sleb))
			return mst;
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			memcpy(&mst, snod->node, sizeof(mst));
		ubifs_scan_destroy(sleb);
		return mst;
	}
	// The data keys of the file with the most blocks: its inode number and how many.
	std::pair<u32, int> biggest_file()
	{
		std::map<u32, int> blocks;
		for (const leaf &l : walk())
			if ((l[1] >> 29) == UBIFS_DATA_KEY)
				blocks[l[0]] += 1;
		std::pair<u32, int> best = {0, 0};
		for (auto &b : blocks)
			if (b.second > best.second)
				best = b;
		return best;
	}
	int delete_data(u32 inum)
	{
		union ubifs_key from = data(inum, 0), to = data(inum, 0x1FFFFFFF);
		return ubifs_tnc_delete_range(c, &from, &to);
	}
};

} // namespace ubifstest
