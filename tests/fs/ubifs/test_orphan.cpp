// Orphans over an empty mkfs.ubifs file system with two orphan LEBs: the
// limit and adding twice, deleting before, while and after they are
// written, extended-attribute inodes going with their inode, the area
// rewritten from its start when the space after the head runs out, the
// mount after an unclean unmount deleting orphans that still have no link
// (and the order of commits it checks), and the self-check finding an
// unlinked inode nobody listed.
#include "rw_test.h"

#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

using namespace ubifstest;

namespace {

struct orphan_node {
	u64 cmt_no;
	std::vector<u64> inos;
};

struct orphan_suite : rw_suite {
	void SetUp() override
	{
		rw_suite::SetUp();
		load_rw(UBIFS_IMAGE_ORPH2);
		ASSERT_EQ(c->orph_lebs, 2);
	}
	// An inode node with nlink links, on flash and in the index.
	void put_inode(unsigned long inum, unsigned int nlink)
	{
		std::vector<u8> n(UBIFS_INO_NODE_SZ, 0);
		auto *in = (struct ubifs_ino_node *)n.data();
		in->ch.node_type = UBIFS_INO_NODE;
		union ubifs_key key = ino(inum);
		key_write(c, &key, in->key);
		in->nlink = cpu_to_le32(nlink);
		in->mode = cpu_to_le32(0100644);
		ASSERT_EQ(ubifs_prepare_node(c, n.data(), UBIFS_INO_NODE_SZ, 0), 0);
		int offs = write_leaf(n.data(), UBIFS_INO_NODE_SZ);
		ASSERT_EQ(ubifs_tnc_insert(c, &key, leaf_leb, offs, UBIFS_INO_NODE_SZ), 0);
	}
	// An extended-attribute entry of host naming the attribute inode xinum.
	void put_xent(unsigned long host, const char *name, unsigned long xinum)
	{
		int nlen = (int)strlen(name), len = UBIFS_DENT_NODE_SZ + nlen + 1;
		std::vector<u8> n((size_t)len, 0);
		auto *d = (struct ubifs_dent_node *)n.data();
		d->ch.node_type = UBIFS_XENT_NODE;
		union ubifs_key key = xent(host, c->key_hash(name, nlen));
		key_write(c, &key, d->key);
		d->inum = cpu_to_le64(xinum);
		d->nlen = cpu_to_le16((u16)nlen);
		memcpy(d->name, name, (size_t)nlen);
		ASSERT_EQ(ubifs_prepare_node(c, n.data(), len, 0), 0);
		int offs = write_leaf(n.data(), len);
		struct ubifs_entry_name nm = {name, nlen};
		ASSERT_EQ(ubifs_tnc_insert_name(c, &key, leaf_leb, offs, len, &nm), 0);
	}
	// The orphan phases of one commit.
	int orphan_commit()
	{
		c->cmt_no += 1;
		EXPECT_EQ(ubifs_orphan_commit_begin(c), 0);
		return ubifs_orphan_commit_finish(c);
	}
	std::vector<orphan_node> on_flash(int lnum)
	{
		std::vector<orphan_node> out;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
		EXPECT_FALSE(IS_ERR(sleb));
		if (IS_ERR(sleb))
			return out;
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list) {
			EXPECT_EQ(snod->type, UBIFS_ORPH_NODE);
			auto *o = (struct ubifs_orph_node *)snod->node;
			orphan_node n = {le64_to_cpu(o->cmt_no), {}};
			for (int i = 0; i < (snod->len - UBIFS_ORPH_NODE_SZ) / 8; i++)
				n.inos.push_back(le64_to_cpu(o->inos[i]));
			out.push_back(n);
		}
		ubifs_scan_destroy(sleb);
		return out;
	}
	bool listed(unsigned long inum)
	{
		struct ubifs_orphan *o;
		list_for_each_entry(o, &c->orph_list, list)
			if (o->inum == inum)
				return true;
		return false;
	}
	bool indexed(unsigned long inum)
	{
		union ubifs_key key = ino(inum);
		struct znode *zn;
		int n;
		mutex_lock(&c->tnc_mutex);
		int found = ubifs_tnc_find_leaf(c, &key, &zn, &n);
		mutex_unlock(&c->tnc_mutex);
		return found == 1;
	}
	// A sealed orphan node of this commit number with these numbers.
	std::vector<u8> orph_node(u64 cmt_no, std::vector<u64> inos)
	{
		int len = UBIFS_ORPH_NODE_SZ + 8 * (int)inos.size();
		std::vector<u8> n((size_t)ALIGN(len, 8), 0);
		auto *o = (struct ubifs_orph_node *)n.data();
		o->ch.node_type = UBIFS_ORPH_NODE;
		o->cmt_no = cpu_to_le64(cmt_no);
		for (size_t i = 0; i < inos.size(); i++)
			o->inos[i] = cpu_to_le64(inos[i]);
		EXPECT_EQ(ubifs_prepare_node(c, n.data(), len, 0), 0);
		return n;
	}
	// The mount after an unclean unmount, on the area as it is on flash.
	int unclean_mount()
	{
		vfree(c->orph_buf);
		c->orph_buf = nullptr;
		c->no_orphs = 0;
		return ubifs_orphan_mount(c, 1, 0);
	}
};

TEST_F(orphan_suite, the_limit_is_half_the_area_and_an_orphan_is_added_once)
{
	const int per_leb = (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8;
	EXPECT_EQ(c->max_orphans, 2 * per_leb / 2);
	ASSERT_EQ(ubifs_orphan_add(c, 100), 0);
	EXPECT_EQ(ubifs_orphan_add(c, 100), -EINVAL);
	EXPECT_TRUE(log.contains("orphaned twice")) << log.joined();
	EXPECT_EQ(c->tot_orphans, 1);
	for (int i = 1; i < c->max_orphans; i++)
		ASSERT_EQ(ubifs_orphan_add(c, 100 + i), 0) << i;
	EXPECT_EQ(c->tot_orphans, c->max_orphans);
	EXPECT_EQ(ubifs_orphan_add(c, 100000), -ENFILE);
	EXPECT_EQ(c->tot_orphans, c->max_orphans);
	EXPECT_FALSE(listed(100000));
	// The area takes them all in one commit.
	ASSERT_EQ(orphan_commit(), 0) << log.joined();
	auto nodes = on_flash(c->orph_first);
	ASSERT_EQ(nodes.size(), 1u);
	EXPECT_EQ(nodes[0].inos.size(), (size_t)c->max_orphans);
	EXPECT_EQ(nodes[0].cmt_no, c->cmt_no | (1ULL << 63));
}

TEST_F(orphan_suite, deleting_before_while_and_after_writing)
{
	// Before any commit: no trace.
	ASSERT_EQ(ubifs_orphan_add(c, 10), 0);
	ubifs_orphan_delete(c, 10);
	EXPECT_EQ(c->tot_orphans, 0);
	EXPECT_EQ(c->new_orphans, 0);
	EXPECT_TRUE(list_empty(&c->orph_new));
	ASSERT_EQ(orphan_commit(), 0);
	EXPECT_EQ(ubifs_is_mapped(c, c->orph_first), 0);
	EXPECT_TRUE(c->no_orphs);

	// After it was written: forgotten at once; its number stays on flash until the area is rewritten.
	ASSERT_EQ(ubifs_orphan_add(c, 11), 0);
	ASSERT_EQ(ubifs_orphan_add(c, 12), 0);
	ASSERT_EQ(orphan_commit(), 0);
	EXPECT_FALSE(c->no_orphs);
	ubifs_orphan_delete(c, 11);
	EXPECT_FALSE(listed(11));
	EXPECT_EQ(c->tot_orphans, 1);
	ASSERT_EQ(orphan_commit(), 0);
	EXPECT_EQ(c->tot_orphans, 1);

	// While the commit writes it: written, then erased at that commit's end.
	ASSERT_EQ(ubifs_orphan_add(c, 13), 0);
	c->cmt_no += 1;
	ASSERT_EQ(ubifs_orphan_commit_begin(c), 0);
	ubifs_orphan_delete(c, 13);
	EXPECT_TRUE(listed(13));
	ASSERT_EQ(ubifs_orphan_commit_finish(c), 0);
	EXPECT_FALSE(listed(13));
	auto nodes = on_flash(c->orph_first);
	ASSERT_EQ(nodes.size(), 2u);
	EXPECT_EQ(nodes[0].inos, (std::vector<u64>{11, 12}));
	EXPECT_EQ(nodes[1].inos, std::vector<u64>{13});

	// A number never listed is reported, and nothing changes.
	ubifs_orphan_delete(c, 999);
	EXPECT_TRUE(log.contains("missing orphan ino 999")) << log.joined();
	EXPECT_EQ(c->tot_orphans, 1);
}

TEST_F(orphan_suite, extended_attribute_inodes_go_with_their_inode)
{
	put_inode(70, 0);
	put_xent(70, "user.a", 71);
	put_xent(70, "user.b", 72);
	put_xent(73, "user.c", 74);
	ASSERT_EQ(ubifs_orphan_add(c, 70), 0);
	EXPECT_EQ(c->tot_orphans, 3);
	EXPECT_TRUE(listed(71));
	EXPECT_TRUE(listed(72));
	EXPECT_FALSE(listed(74));
	ASSERT_EQ(orphan_commit(), 0);
	auto nodes = on_flash(c->orph_first);
	ASSERT_EQ(nodes.size(), 1u);
	std::vector<u64> inos = nodes[0].inos;
	std::sort(inos.begin(), inos.end());
	EXPECT_EQ(inos, (std::vector<u64>{70, 71, 72}));

	ubifs_orphan_delete(c, 70);
	ASSERT_EQ(orphan_commit(), 0);
	EXPECT_EQ(c->tot_orphans, 0);
	EXPECT_TRUE(list_empty(&c->orph_list));
}

TEST_F(orphan_suite, a_commit_without_room_after_the_head_rewrites_the_area_from_its_start)
{
	const int per_leb = (c->leb_size - UBIFS_ORPH_NODE_SZ) / 8;
	unsigned long next = 1000;
	auto add = [&](int n) {
		for (int i = 0; i < n; i++)
			ASSERT_EQ(ubifs_orphan_add(c, next++), 0);
	};
	// The first LEB nearly full, then the second.
	add(8000);
	ASSERT_EQ(orphan_commit(), 0);
	for (unsigned long i = 1000; i < 8990; i++)
		ubifs_orphan_delete(c, i);
	add(8000 - 10 + 60);
	ASSERT_EQ(orphan_commit(), 0) << log.joined();
	EXPECT_EQ(c->ohead_lnum, c->orph_first + 1);
	EXPECT_EQ(ubifs_is_mapped(c, c->orph_first + 1), 1);
	int room = (c->leb_size - c->ohead_offs - UBIFS_ORPH_NODE_SZ) / 8;
	ASSERT_LT(room, per_leb);

	// More new orphans than that room: everything listed is written again from the start.
	for (unsigned long i = 9000; i < 9000 + 8000 - 10; i++)
		ubifs_orphan_delete(c, i);
	ASSERT_EQ(orphan_commit(), 0);
	int kept = c->tot_orphans;
	add(room + 1);
	ASSERT_EQ(orphan_commit(), 0) << log.joined();
	EXPECT_EQ(c->ohead_lnum, c->orph_first);
	EXPECT_EQ(c->ohead_offs, ALIGN(UBIFS_ORPH_NODE_SZ + 8 * (kept + room + 1), 8));
	EXPECT_EQ(ubifs_is_mapped(c, c->orph_first + 1), 0);
	auto nodes = on_flash(c->orph_first);
	ASSERT_EQ(nodes.size(), 1u);
	EXPECT_EQ(nodes[0].inos.size(), (size_t)(kept + room + 1));
	EXPECT_EQ(nodes[0].cmt_no, c->cmt_no | (1ULL << 63));
}

TEST_F(orphan_suite, an_unclean_mount_deletes_unlinked_orphans_and_keeps_linked_ones_until_the_next_commit)
{
	put_inode(50, 0);
	put_xent(50, "user.x", 51);
	put_inode(51, 0);
	put_inode(52, 1);
	ASSERT_EQ(ubifs_orphan_add(c, 50), 0);
	ASSERT_EQ(ubifs_orphan_add(c, 52), 0);
	ASSERT_EQ(orphan_commit(), 0);
	// The memory of them goes with the power.
	for (unsigned long inum : {50, 52})
		ubifs_orphan_delete(c, inum);
	ASSERT_EQ(orphan_commit(), 0);
	ASSERT_EQ(c->tot_orphans, 0);
	unsigned long long cmt_no = c->cmt_no;
	c->cmt_no = 0;

	ASSERT_EQ(unclean_mount(), 0) << log.joined();
	EXPECT_FALSE(indexed(50));
	EXPECT_FALSE(indexed(51));
	EXPECT_TRUE(indexed(52));
	// The newest commit number found is the file system's at least.
	EXPECT_EQ(c->cmt_no, cmt_no - 1);
	EXPECT_EQ(c->ohead_lnum, c->orph_first);
	EXPECT_EQ(c->ohead_offs, ALIGN(UBIFS_ORPH_NODE_SZ + 3 * 8, 8));
	EXPECT_EQ(c->tot_orphans, 3);
	ASSERT_EQ(orphan_commit(), 0);
	EXPECT_EQ(c->tot_orphans, 0);
}

TEST_F(orphan_suite, the_unclean_mount_checks_the_order_of_commits)
{
	struct {
		const char *what;
		std::vector<std::vector<std::pair<u64, u64>>> lebs; // per LEB: (commit number, inode)
		int err;
		bool second_deleted;
		const char *msg;
	} cases[] = {
		{"the second LEB is older than the flagged node before it: out of date",
		 {{{5 | (1ULL << 63), 60}}, {{3 | (1ULL << 63), 61}}}, 0, false, nullptr},
		{"the same commit goes on in the second LEB", {{{5, 60}}, {{5 | (1ULL << 63), 61}}}, 0, true, nullptr},
		// Each half alone is no sign of an older LEB.
		{"an older commit after an unflagged node goes on", {{{5, 60}}, {{3 | (1ULL << 63), 61}}}, 0, true, nullptr},
		{"a newer commit after a flagged node goes on",
		 {{{3 | (1ULL << 63), 60}}, {{5 | (1ULL << 63), 61}}}, 0, true, nullptr},
		{"an older node after a flagged one in the same LEB",
		 {{{5 | (1ULL << 63), 60}, {3, 61}}}, -EINVAL, false, "out of order commit number 3 in orphan node at"},
	};
	for (auto &k : cases) {
		SCOPED_TRACE(k.what);
		v.reset();
		c = nullptr;
		load_rw(UBIFS_IMAGE_ORPH2);
		put_inode(60, 0);
		put_inode(61, 0);
		for (size_t l = 0; l < k.lebs.size(); l++) {
			std::vector<u8> leb;
			for (auto &n : k.lebs[l]) {
				std::vector<u8> node = orph_node(n.first, {n.second});
				leb.insert(leb.end(), node.begin(), node.end());
			}
			ASSERT_EQ(ubifs_leb_change(c, c->orph_first + (int)l, leb.data(), (int)leb.size()), 0);
		}
		EXPECT_EQ(unclean_mount(), k.err) << log.joined();
		if (k.msg)
			EXPECT_TRUE(log.contains(k.msg)) << log.joined();
		if (!k.err) {
			EXPECT_FALSE(indexed(60));
			EXPECT_EQ(indexed(61), !k.second_deleted);
		}
	}
}

TEST_F(orphan_suite, an_orphan_leb_whose_last_write_was_cut_off_is_recovered)
{
	put_inode(60, 0);
	put_inode(61, 0);
	// A whole node, then the first half of a second one: the power went while it was written.
	std::vector<u8> leb = orph_node(4 | (1ULL << 63), {60});
	std::vector<u8> cut = orph_node(5 | (1ULL << 63), {61});
	leb.insert(leb.end(), cut.begin(), cut.begin() + 24);
	ASSERT_EQ(ubifs_leb_change(c, c->orph_first, leb.data(), (int)leb.size()), 0);
	ASSERT_EQ(unclean_mount(), 0) << log.joined();
	EXPECT_FALSE(indexed(60));
	EXPECT_TRUE(indexed(61));
	EXPECT_EQ(c->ohead_lnum, c->orph_first);
	EXPECT_EQ(c->ohead_offs, 40);
}

TEST_F(orphan_suite, an_unclean_mount_refuses_other_nodes_in_the_area_and_skips_it_without_orphans)
{
	put_inode(60, 0);
	std::vector<u8> leb = orph_node(2 | (1ULL << 63), {60});
	ASSERT_EQ(ubifs_leb_change(c, c->orph_first, leb.data(), (int)leb.size()), 0);
	// The master node said there were none: the area is not read.
	vfree(c->orph_buf);
	c->orph_buf = nullptr;
	c->no_orphs = 1;
	ASSERT_EQ(ubifs_orphan_mount(c, 1, 0), 0);
	EXPECT_TRUE(indexed(60));

	std::vector<u8> ino_node(UBIFS_INO_NODE_SZ, 0);
	auto *in = (struct ubifs_ino_node *)ino_node.data();
	in->ch.node_type = UBIFS_INO_NODE;
	union ubifs_key key = ino(60);
	key_write(c, &key, in->key);
	ASSERT_EQ(ubifs_prepare_node(c, ino_node.data(), UBIFS_INO_NODE_SZ, 0), 0);
	leb.insert(leb.end(), ino_node.begin(), ino_node.end());
	ASSERT_EQ(ubifs_leb_change(c, c->orph_first, leb.data(), (int)leb.size()), 0);
	EXPECT_EQ(unclean_mount(), -EINVAL);
	EXPECT_TRUE(log.contains("invalid node type 0 in orphan area at " + std::to_string(c->orph_first) + ":40"))
		<< log.joined();
}

TEST_F(orphan_suite, the_self_check_finds_an_unlinked_inode_nobody_listed)
{
	c->dbg->chk_orph = 1;
	put_inode(80, 0);
	put_inode(81, 0);
	put_inode(82, 2);
	ASSERT_EQ(ubifs_orphan_add(c, 80), 0);
	EXPECT_EQ(orphan_commit(), -EINVAL);
	EXPECT_TRUE(log.contains("missing orphan, ino 81")) << log.joined();
	EXPECT_TRUE(log.contains("1 missing orphan(s)")) << log.joined();
	EXPECT_FALSE(log.contains("missing orphan, ino 80")) << log.joined();

	// Listed on flash by the last commit, then forgotten in memory: still no fault.
	log.clear();
	ASSERT_EQ(ubifs_orphan_add(c, 81), 0);
	ASSERT_EQ(orphan_commit(), 0) << log.joined();
	c->dbg->chk_orph = 0;
}

} // namespace
