// Journal replay over the empty mkfs.ubifs image (NOR) as mount leaves it
// before replay, with journals made by the journal builder: the log read
// from its tail with its refusals, buds used once, changes applied in
// sequence order (newer versions, relinked inodes, truncations), the bud
// LEBs' properties and the heads' positions.
#include "index_test.h"
#include "jnl_builder.h"

using namespace ubifstest;

namespace {

struct replay_suite : index_suite {
	std::unique_ptr<jnl_builder> j;
	int tail = 0;

	void SetUp() override
	{
		suite::SetUp();
		fresh();
	}
	// A new volume: the image as mkfs.ubifs made it, and an empty builder.
	void fresh()
	{
		if (c)
			drop();
		load(UBIFS_IMAGE_EMPTY);
		ASSERT_EQ(replay_ready(*v), 0) << log.joined();
		c->lst = sum_tree(c);
		tail = c->lhead_lnum;
		j = std::make_unique<jnl_builder>(c);
		log.clear();
	}
	void drop()
	{
		free_buds(c);
		kfree(c->mst_node);
		c->mst_node = nullptr;
		j.reset();
		v.reset();
		c = nullptr;
	}
	void TearDown() override
	{
		index_suite::TearDown();
		if (c)
			drop();
	}
	// Empty main LEBs for buds (the last one is leaf_leb).
	int bud_leb(int i) { return c->leb_cnt - 2 - i; }
	int replay()
	{
		EXPECT_EQ(j->write(), 0);
		int err = ubifs_replay_journal(c);
		EXPECT_FALSE(c->replaying);
		EXPECT_TRUE(list_empty(&c->replay_list));
		EXPECT_TRUE(list_empty(&c->replay_buds));
		return err;
	}
	// The position the index gives key, or {-1, -1}.
	std::pair<int, int> at(const union ubifs_key &key)
	{
		struct znode *zn;
		int n;
		std::pair<int, int> pos{-1, -1};
		mutex_lock(&c->tnc_mutex);
		if (ubifs_tnc_find_leaf(c, &key, &zn, &n) == 1)
			pos = {zn->zbranch[n].lnum, zn->zbranch[n].offs};
		mutex_unlock(&c->tnc_mutex);
		return pos;
	}
	union ubifs_key entry(unsigned long parent, const char *name)
	{
		union ubifs_key k;
		dent_key_init(c, &k, parent, name, (int)strlen(name));
		return k;
	}
};

TEST_F(replay_suite, the_journal_mkfs_leaves_replays_to_nothing_and_takes_the_index_head)
{
	ASSERT_EQ(replay(), 0) << log.joined();
	EXPECT_EQ(c->buds.node, nullptr);
	EXPECT_EQ(c->ltail_lnum, tail);
	EXPECT_EQ(c->lhead_lnum, tail);
	// The head after the commit-start node, whose sequence number is the highest seen.
	EXPECT_EQ(c->lhead_offs, ALIGN(UBIFS_CS_NODE_SZ, c->min_io_size));
	EXPECT_NE(c->cs_sqnum, 0u);
	EXPECT_EQ(c->max_sqnum, c->cs_sqnum);
	EXPECT_EQ(c->bi.uncommitted_idx, 0);
	EXPECT_TRUE(lprops(c->ihead_lnum).flags & LPROPS_TAKEN);
	EXPECT_NE(at(ino(1)).first, -1) << "the root inode stays";
}

TEST_F(replay_suite, every_node_kind_is_indexed_and_the_heads_stand_at_the_end_of_their_buds)
{
	int a = bud_leb(0), b = bud_leb(1);
	unsigned long inum = c->highest_inum + 10;
	j->bud(BASEHD, a, 0);
	int o_ino = j->ino(a, inum, 1, 8000);
	int o_dent = j->dent(a, 1, "file", inum, 0);
	int o_xent = j->dent(a, inum, "user.x", inum + 1, 0, true);
	j->bud(DATAHD, b, 4096);
	int o_d0 = j->data(b, inum, 0, 4096);
	int o_d1 = j->data(b, inum, 1, 3904);
	int nodes_a = j->offs(a);
	int end_a = ALIGN(nodes_a, c->min_io_size), end_b = ALIGN(j->offs(b), c->min_io_size);
	// The last node's sequence number is the builder's highest.
	unsigned long long last = j->next_sqnum() - 1;

	ASSERT_EQ(replay(), 0) << log.joined();
	EXPECT_EQ(at(ino(inum)), std::make_pair(a, o_ino));
	EXPECT_EQ(at(entry(1, "file")), std::make_pair(a, o_dent));
	EXPECT_EQ(at(xent(inum, c->key_hash("user.x", 6))), std::make_pair(a, o_xent));
	EXPECT_EQ(at(data(inum, 0)), std::make_pair(b, o_d0));
	EXPECT_EQ(at(data(inum, 1)), std::make_pair(b, o_d1));
	EXPECT_EQ(c->highest_inum, inum) << "from the keys, not the entries' targets";
	EXPECT_EQ(c->max_sqnum, last);
	EXPECT_EQ(c->lhead_offs, j->offs(tail));

	// Each head at the end of its bud; the buds taken with only padding as dirt.
	EXPECT_EQ(v->wbuf(BASEHD)->lnum, a);
	EXPECT_EQ(v->wbuf(BASEHD)->offs, end_a);
	EXPECT_EQ(v->wbuf(DATAHD)->lnum, b);
	EXPECT_EQ(v->wbuf(DATAHD)->offs, end_b);
	struct ubifs_lprops la = lprops(a), lb = lprops(b);
	EXPECT_EQ(la.free, c->leb_size - end_a);
	EXPECT_EQ(la.dirty, end_a - nodes_a) << "padding after the last node";
	EXPECT_TRUE(la.flags & LPROPS_TAKEN);
	EXPECT_EQ(lb.free, c->leb_size - end_b);
	EXPECT_TRUE(lb.flags & LPROPS_TAKEN);
	EXPECT_EQ(c->bud_bytes, 2LL * c->leb_size - 4096);
	ASSERT_NE(ubifs_search_bud(c, b), nullptr);
	EXPECT_EQ(ubifs_search_bud(c, b)->start, 4096);
	EXPECT_EQ(c->bi.uncommitted_idx, (long long)atomic_long_read(&c->dirty_zn_cnt) * c->max_idx_node_sz);
	EXPECT_GT(c->bi.uncommitted_idx, 0);
	EXPECT_EQ(verify(), 0) << log.joined();
}

} // namespace
