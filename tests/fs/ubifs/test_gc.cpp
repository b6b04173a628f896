// Garbage collection over the mkfs.ubifs index and empty images: a LEB with
// only free and dirty space is freed unread, an index LEB is dirtied in the
// index and unmapped only at the end of the next commit, a data node too
// big for the GC head's rest stops the data pass, the pass limits with and
// without freed index LEBs pending, and a commit wanted stops collection.
#include "rw_test.h"

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

struct gc_suite : rw_suite {
	struct ubifs_wbuf *gc_head() { return &c->jheads[GCHD].wbuf; }

	// A sealed node of len bytes with key: a data node, or an inode node with inline data.
	std::vector<u8> node(const union ubifs_key &key, int len)
	{
		std::vector<u8> n((size_t)ALIGN(len, 8), 0);
		auto *ch = (struct ubifs_ch *)n.data();
		if (key_type(c, &key) == UBIFS_DATA_KEY) {
			ch->node_type = UBIFS_DATA_NODE;
			auto *dn = (struct ubifs_data_node *)n.data();
			key_write(c, &key, dn->key);
			dn->size = cpu_to_le32((u32)(len - UBIFS_DATA_NODE_SZ));
		} else {
			ch->node_type = UBIFS_INO_NODE;
			auto *in = (struct ubifs_ino_node *)n.data();
			key_write(c, &key, in->key);
			in->nlink = cpu_to_le32(1);
			in->data_len = cpu_to_le32((u32)(len - UBIFS_INO_NODE_SZ));
		}
		EXPECT_EQ(ubifs_prepare_node(c, n.data(), len, 0), 0);
		return n;
	}
	// Writes the nodes one after another into an empty LEB and indexes them; the LEB's dirt is the rest.
	int data_leb(const std::vector<std::pair<union ubifs_key, int>> &nodes)
	{
		int lnum = empty_leb(), offs = 0;
		for (auto &k : nodes) {
			std::vector<u8> n = node(k.first, k.second);
			EXPECT_EQ(ubifs_leb_write(c, lnum, n.data(), offs, (int)n.size()), 0);
			EXPECT_EQ(ubifs_tnc_insert(c, &k.first, lnum, offs, k.second), 0);
			offs += (int)n.size();
		}
		EXPECT_EQ(ubifs_change_one_lp(c, lnum, 0, c->leb_size - offs, 0, 0, 0), 0);
		return lnum;
	}
	// The place the index gives key.
	std::pair<int, int> where(const union ubifs_key &key)
	{
		struct znode *zn;
		int n;
		mutex_lock(&c->tnc_mutex);
		EXPECT_EQ(ubifs_tnc_find_leaf(c, &key, &zn, &n), 1);
		std::pair<int, int> at = {zn->zbranch[n].lnum, zn->zbranch[n].offs};
		mutex_unlock(&c->tnc_mutex);
		return at;
	}
	// Collects one LEB as the collector does: taken, under the GC head's lock.
	int collect(int lnum)
	{
		EXPECT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
		struct ubifs_lprops lp = lprops(lnum);
		mutex_lock(&gc_head()->io_mutex);
		int ret = ubifs_garbage_collect_leb(c, &lp);
		mutex_unlock(&gc_head()->io_mutex);
		return ret;
	}
	int garbage_collect(int anyway)
	{
		down_read(&c->commit_sem);
		int ret = ubifs_garbage_collect(c, anyway);
		up_read(&c->commit_sem);
		return ret;
	}
	size_t idx_gc_len()
	{
		size_t n = 0;
		struct ubifs_gced_idx_leb *e;
		list_for_each_entry(e, &c->idx_gc, list)
			n++;
		return n;
	}
};

TEST_F(gc_suite, a_leb_of_free_and_dirty_space_is_freed_unread)
{
	for (bool reserve_used : {false, true}) {
		SCOPED_TRACE(reserve_used ? "no GC LEB" : "with a GC LEB");
		load_rw(UBIFS_IMAGE_EMPTY);
		int lnum = empty_leb();
		// Not nodes: a scan would refuse them.
		std::vector<u8> junk(4096, 0x5A);
		ASSERT_EQ(ubifs_leb_write(c, lnum, junk.data(), 0, 4096), 0);
		ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 4096, 4096, 0, 0, 0), 0);
		int gc_lnum = c->gc_lnum;
		if (reserve_used)
			c->gc_lnum = -1;

		EXPECT_EQ(collect(lnum), reserve_used ? LEB_RETAINED : LEB_FREED) << log.joined();
		EXPECT_EQ(c->gc_lnum, reserve_used ? lnum : gc_lnum);
		EXPECT_EQ(lprops(lnum).free, c->leb_size);
		EXPECT_EQ(lprops(lnum).dirty, 0);
		EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
		EXPECT_FALSE(log.contains("UBIFS error")) << log.joined();
		v.reset();
		c = nullptr;
	}
}

TEST_F(gc_suite, an_index_leb_is_dirtied_and_unmapped_only_when_the_next_commit_ends)
{
	load_rw(UBIFS_IMAGE_INDEX);
	// Commits of new keys until the index head has moved on from a LEB that holds index nodes.
	int idx_leb = -1;
	for (int round = 0; round < 40 && idx_leb < 0; round++) {
		for (int i = 0; i < 200; i++)
			ASSERT_EQ(insert(ino(20000 + round * 200 + i), 160), 0);
		ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
		for (int lnum = c->main_first; lnum < c->leb_cnt && idx_leb < 0; lnum++)
			if ((lprops(lnum).flags & LPROPS_INDEX) && lnum != c->ihead_lnum && lprops(lnum).free < c->leb_size)
				idx_leb = lnum;
	}
	ASSERT_GE(idx_leb, 0);
	settle();
	std::vector<leaf> model = walk();
	int idx_lebs = c->lst.idx_lebs;

	EXPECT_EQ(collect(idx_leb), LEB_FREED_IDX) << log.joined();
	ASSERT_EQ(idx_gc_len(), 1u);
	auto *e = list_first_entry(&c->idx_gc, struct ubifs_gced_idx_leb, list);
	EXPECT_EQ(e->lnum, idx_leb);
	EXPECT_EQ(e->unmap, 0);
	EXPECT_EQ(c->idx_gc_cnt, 1);
	struct ubifs_lprops lp = lprops(idx_leb);
	EXPECT_EQ(lp.free, c->leb_size);
	EXPECT_EQ(lp.flags & (LPROPS_TAKEN | LPROPS_INDEX), LPROPS_TAKEN);
	EXPECT_EQ(c->lst.idx_lebs, idx_lebs - 1);
	// Its nodes are still what the committed index on flash points at.
	EXPECT_EQ(ubifs_is_mapped(c, idx_leb), 1);
	EXPECT_TRUE(ubifs_zn_dirty(c->zroot.znode));

	ASSERT_EQ(ubifs_run_commit(c), 0) << log.joined();
	EXPECT_EQ(idx_gc_len(), 0u);
	EXPECT_EQ(c->idx_gc_cnt, 0);
	EXPECT_EQ(ubifs_is_mapped(c, idx_leb), 0);
	EXPECT_EQ(lprops(idx_leb).flags & (LPROPS_TAKEN | LPROPS_INDEX), 0);
	drop_cache();
	EXPECT_EQ(walk(), model);
}

TEST_F(gc_suite, a_data_node_too_big_for_the_gc_head_stops_the_data_pass)
{
	load_rw(UBIFS_IMAGE_EMPTY);
	union ubifs_key big = data(9001, 0), small = data(9001, 1), other = data(9002, 0);
	// Written out of order: the move sorts them by inode and block.
	int lnum = data_leb({{other, 200}, {small, 200}, {big, 2000}});
	// The GC head has 1000 bytes left: the big node does not fit, the small ones would.
	int head = empty_leb();
	std::vector<u8> pad((size_t)(c->leb_size - 1000));
	ubifs_pad(c, pad.data(), (int)pad.size());
	ASSERT_EQ(ubifs_leb_write(c, head, pad.data(), 0, (int)pad.size()), 0);
	ASSERT_EQ(ubifs_change_one_lp(c, head, 1000, c->leb_size - 1000, LPROPS_TAKEN, 0, 0), 0);
	mutex_lock(&gc_head()->io_mutex);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(gc_head(), head, c->leb_size - 1000), 0);
	mutex_unlock(&gc_head()->io_mutex);
	int reserve = c->gc_lnum;

	EXPECT_EQ(collect(lnum), LEB_RETAINED) << log.joined();
	EXPECT_EQ(c->gc_lnum, lnum);
	EXPECT_EQ(gc_head()->lnum, reserve);
	EXPECT_EQ(where(big), std::make_pair(reserve, 0));
	EXPECT_EQ(where(small), std::make_pair(reserve, 2000));
	EXPECT_EQ(where(other), std::make_pair(reserve, 2200));
	EXPECT_EQ(c->gced_lnum, lnum);
	// The reserve is now a bud of the GC head in the log.
	EXPECT_NE(ubifs_search_bud(c, reserve), nullptr);

	// The properties agree with the flash: a commit checking them goes through.
	ASSERT_EQ(ubifs_change_one_lp(c, leaf_leb, c->leb_size, 0, 0, 0, 0), 0);
	c->dbg->chk_lprops = 1;
	EXPECT_EQ(ubifs_run_commit(c), 0) << log.joined();
	c->dbg->chk_lprops = 0;
}

TEST_F(gc_suite, a_freed_leb_is_unmapped_only_after_its_moved_nodes_reach_the_flash)
{
	load_rw(UBIFS_IMAGE_EMPTY);
	union ubifs_key a = data(9101, 0), b = data(9101, 1);
	std::vector<u8> na = node(a, 200), nb = node(b, 100);
	int lnum = data_leb({{a, 200}, {b, 100}});
	// The GC head at the start of an empty LEB; the reserve is kept, so the LEB is freed.
	int head = empty_leb();
	ASSERT_EQ(ubifs_change_one_lp(c, head, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
	mutex_lock(&gc_head()->io_mutex);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(gc_head(), head, 0), 0);
	mutex_unlock(&gc_head()->io_mutex);
	ASSERT_NE(c->gc_lnum, -1);

	EXPECT_EQ(collect(lnum), LEB_FREED) << log.joined();
	EXPECT_EQ(ubifs_is_mapped(c, lnum), 0);
	// A power cut now loses nothing: the flash holds both nodes where the index says.
	EXPECT_EQ(gc_head()->used, 0);
	for (auto [key, bytes] : {std::pair{a, &na}, std::pair{b, &nb}}) {
		auto [at, offs] = where(key);
		ASSERT_EQ(at, head);
		std::vector<u8> got = v->leb(head, offs, (int)bytes->size());
		// The same node past its CRC and sequence number, which the move renews.
		u32 len = le32_to_cpu(((struct ubifs_ch *)bytes->data())->len);
		EXPECT_EQ(memcmp(got.data() + 16, bytes->data() + 16, len - 16), 0);
		EXPECT_EQ(le32_to_cpu(((struct ubifs_ch *)got.data())->magic), UBIFS_NODE_MAGIC);
	}
}

TEST_F(gc_suite, moved_inodes_go_before_entries_whatever_their_lengths)
{
	load_rw(UBIFS_IMAGE_EMPTY);
	// An entry longer than the inode node it comes before in the LEB.
	std::string name(200, 'n');
	int nlen = (int)name.size(), dlen = UBIFS_DENT_NODE_SZ + nlen + 1;
	std::vector<u8> dent((size_t)ALIGN(dlen, 8), 0);
	auto *d = (struct ubifs_dent_node *)dent.data();
	d->ch.node_type = UBIFS_DENT_NODE;
	union ubifs_key dkey;
	dent_key_init_hash(c, &dkey, 9301, c->key_hash(name.c_str(), nlen));
	key_write(c, &dkey, d->key);
	d->inum = cpu_to_le64(9302);
	d->type = UBIFS_ITYPE_REG;
	d->nlen = cpu_to_le16((u16)nlen);
	memcpy(d->name, name.data(), (size_t)nlen);
	ASSERT_EQ(ubifs_prepare_node(c, dent.data(), dlen, 0), 0);
	union ubifs_key ikey;
	ino_key_init(c, &ikey, 9302);
	std::vector<u8> ino = node(ikey, UBIFS_INO_NODE_SZ);
	ASSERT_LT(ino.size(), dent.size());

	int lnum = empty_leb();
	ASSERT_EQ(ubifs_leb_write(c, lnum, dent.data(), 0, (int)dent.size()), 0);
	ASSERT_EQ(ubifs_leb_write(c, lnum, ino.data(), (int)dent.size(), (int)ino.size()), 0);
	struct ubifs_entry_name nm = {name.c_str(), nlen};
	ASSERT_EQ(ubifs_tnc_insert_name(c, &dkey, lnum, 0, dlen, &nm), 0);
	ASSERT_EQ(ubifs_tnc_insert(c, &ikey, lnum, (int)dent.size(), UBIFS_INO_NODE_SZ), 0);
	int used = (int)(dent.size() + ino.size());
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, 0, c->leb_size - used, 0, 0, 0), 0);

	int head = empty_leb();
	ASSERT_EQ(ubifs_change_one_lp(c, head, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
	mutex_lock(&gc_head()->io_mutex);
	ASSERT_EQ(ubifs_wbuf_seek_nolock(gc_head(), head, 0), 0);
	mutex_unlock(&gc_head()->io_mutex);

	EXPECT_EQ(collect(lnum), LEB_FREED) << log.joined();
	EXPECT_EQ(where(ikey), std::make_pair(head, 0));
	EXPECT_EQ(where(dkey), std::make_pair(head, (int)ino.size()));
}

TEST_F(gc_suite, the_pass_limits_with_and_without_freed_index_lebs_pending)
{
	// LEBs of 15 inode nodes with inline data (1568 bytes left) whose
	// properties claim 5824 bytes of dirt: each is found at every minimum
	// the passes try, and each collection fills what the GC head has left
	// and the reserve, so none frees a LEB.
	const int per_leb = 15, len = UBIFS_MAX_INO_NODE_SZ, claimed_dirt = 5824;
	struct {
		bool idx_pending;
		int lebs, err, collected;
		int state;
	} cases[] = {
		// Passes 0 to 4 collect; pass 5 asks for the commit.
		{true, 33, -EAGAIN, 5, COMMIT_REQUIRED},
		// Passes 0 to 32 collect; pass 33 gives up.
		{false, 34, -ENOSPC, 33, COMMIT_RESTING},
		{false, 33, -ENOSPC, 33, COMMIT_RESTING},
		{true, 0, -EAGAIN, 0, COMMIT_REQUIRED},
		{false, 0, -ENOSPC, 0, COMMIT_RESTING},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(std::string(k.idx_pending ? "pending" : "none pending") + ", " + std::to_string(k.lebs));
		load_rw(UBIFS_IMAGE_EMPTY);
		commit_setup();
		if (k.idx_pending) {
			// An index LEB collected earlier waits for the next commit.
			int lnum = empty_leb();
			union ubifs_key key = ino(1);
			int idx_len = ubifs_idx_node_sz(c, 1);
			std::vector<u8> n((size_t)ALIGN(idx_len, 8), 0);
			auto *idx = (struct ubifs_idx_node *)n.data();
			idx->ch.node_type = UBIFS_IDX_NODE;
			idx->child_cnt = cpu_to_le16(1);
			key_write_idx(c, &key, ubifs_idx_branch(c, idx, 0)->key);
			ASSERT_EQ(ubifs_prepare_node(c, idx, idx_len, 0), 0);
			ASSERT_EQ(ubifs_leb_write(c, lnum, n.data(), 0, (int)n.size()), 0);
			ASSERT_EQ(ubifs_change_one_lp(c, lnum, 0, c->leb_size - (int)n.size(), LPROPS_INDEX, 0, 0), 0);
			ASSERT_EQ(collect(lnum), LEB_FREED_IDX);
		}
		std::vector<int> lebs;
		unsigned long inum = 100;
		for (int i = 0; i < k.lebs; i++) {
			std::vector<std::pair<union ubifs_key, int>> nodes;
			for (int j = 0; j < per_leb; j++)
				nodes.push_back({ino(inum++), len});
			int lnum = data_leb(nodes);
			ASSERT_EQ(ubifs_change_one_lp(c, lnum, 0, claimed_dirt, 0, 0, 0), 0);
			lebs.push_back(lnum);
		}
		ASSERT_LT(c->leb_size - per_leb * len, len);
		ASSERT_GE(claimed_dirt, c->dark_wm);

		EXPECT_EQ(garbage_collect(1), k.err) << log.joined();
		int collected = 0;
		for (int lnum : lebs)
			collected += lprops(lnum).free == c->leb_size;
		EXPECT_EQ(collected, k.collected);
		EXPECT_EQ(c->cmt_state, k.state);
		// Every node is still found where the index says.
		for (unsigned long i = 100; i < inum; i++) {
			auto at = where(ino(i));
			std::vector<u8> got((size_t)len);
			ASSERT_EQ(ubifs_read_node(c, got.data(), UBIFS_INO_NODE, len, at.first, at.second), 0) << i;
		}
		v.reset();
		c = nullptr;
	}
}

TEST_F(gc_suite, a_commit_wanted_stops_collection_before_and_between_passes)
{
	load_rw(UBIFS_IMAGE_EMPTY);
	c->cmt_state = COMMIT_BACKGROUND;
	long ops = v->flash->op_count;
	EXPECT_EQ(garbage_collect(0), -EAGAIN);
	EXPECT_EQ(c->cmt_state, COMMIT_REQUIRED);
	EXPECT_EQ(v->flash->op_count, ops);
	c->cmt_state = COMMIT_RESTING;

	c->ro_error = 1;
	EXPECT_EQ(garbage_collect(0), -EROFS);
	c->ro_error = 0;
}

} // namespace
