// The log over the mkfs.ubifs NAND image (2048-byte units): the commit's
// log write with a commit-start node and the heads' references, buds kept
// or released by a commit and the journal size, references between
// commits with the free-log and journal limits, mapping of buds started at
// offset 0, the commit end writing the master node, the post-commit, and
// consolidation of a log that referenced a bud twice.
#include "ubifs_test.h"

#include <zelvo/slab.h>

using namespace ubifstest;

namespace {

struct log_suite : suite {
	std::unique_ptr<ubifs_volume> v;
	struct ubifs_info *c = nullptr;

	void SetUp() override
	{
		suite::SetUp();
		v = nand_volume();
		v->init_info();
		v->read_lprops_geometry();
		c = v->c;
		// Grown into the volume, as mount grows it: empty LEBs for buds.
		c->leb_cnt = min(c->max_leb_cnt, c->vi.size);
		c->main_lebs = c->leb_cnt - c->main_first;
		ASSERT_EQ(ubifs_calc_lpt_geom(c), 0);
		ASSERT_EQ(ubifs_lpt_init(c, 1, 1), 0);
		c->max_idx_node_sz = ubifs_idx_node_sz(c, c->fanout);
		c->mst_node_alsz = ALIGN(UBIFS_MST_NODE_SZ, c->min_io_size);
		c->sbuf = v->sbuf.data();
		ASSERT_EQ(ubifs_read_master(c), 0) << log.joined();
		ASSERT_GE(c->log_lebs, 3);
		c->log_last = UBIFS_LOG_LNUM + c->log_lebs - 1;
		c->log_bytes = (long long)c->log_lebs * c->leb_size;
		c->ref_node_alsz = ALIGN(UBIFS_REF_NODE_SZ, c->min_io_size);
		c->min_log_bytes = c->leb_size;
		c->max_bud_bytes = c->bg_bud_bytes = 1LL << 40;
		mutex_init(&c->log_mutex);
		INIT_LIST_HEAD(&c->old_buds);
		// mkfs.ubifs leaves a commit-start node in the first unit of the head LEB.
		c->ltail_lnum = c->lhead_lnum;
		c->lhead_offs = c->min_io_size;
	}
	void TearDown() override
	{
		struct ubifs_bud *bud, *n;
		rbtree_postorder_for_each_entry_safe(bud, n, &c->buds, rb)
			kfree(bud);
		c->buds = RB_ROOT;
		list_for_each_entry_safe(bud, n, &c->old_buds, list)
			kfree(bud);
		kfree(c->mst_node);
	}
	// An empty main LEB for buds, unmapped.
	int bud_leb(int i) { return c->leb_cnt - 1 - i; }
	void head_in(int jhead, int lnum, int offs)
	{
		c->jheads[jhead].wbuf.lnum = lnum;
		c->jheads[jhead].wbuf.offs = offs;
	}
	struct ubifs_bud *bud(int jhead, int lnum, int start)
	{
		auto *b = (struct ubifs_bud *)kzalloc(sizeof(struct ubifs_bud), GFP_KERNEL);
		b->jhead = jhead;
		b->lnum = lnum;
		b->start = start;
		ubifs_add_bud(c, b);
		return b;
	}
	const struct ubifs_ch *node_at(const std::vector<u8> &leb, int offs)
	{
		return (const struct ubifs_ch *)(leb.data() + offs);
	}
};

TEST_F(log_suite, a_commit_writes_the_start_node_and_one_reference_per_head_inside_a_bud)
{
	// {head 0 at its LEB end?, references expected}
	for (bool at_end : {false, true}) {
		for (int i = 0; i < 3; i++)
			head_in(i, bud_leb(i), 4096);
		if (at_end)
			head_in(0, bud_leb(0), c->leb_size);
		c->cmt_no += 1;
		int tail = -1, old_head = c->lhead_lnum;
		ASSERT_EQ(ubifs_log_start_commit(c, &tail), 0) << log.joined();
		EXPECT_EQ(tail, ubifs_next_log_lnum(c, old_head));
		EXPECT_EQ(c->lhead_lnum, tail);
		EXPECT_EQ(c->lhead_offs, 2048);
		std::vector<u8> leb = v->leb(tail, 0, 2048);
		ASSERT_EQ(leb.size(), 2048u);
		EXPECT_EQ(node_at(leb, 0)->node_type, UBIFS_CS_NODE);
		EXPECT_EQ(le64_to_cpu(((const struct ubifs_cs_node *)leb.data())->cmt_no), c->cmt_no);
		int refs = at_end ? 2 : 3, offs = 32;
		for (int r = 0; r < refs; r++, offs += 64) {
			const auto *ref = (const struct ubifs_ref_node *)(leb.data() + offs);
			EXPECT_EQ(ref->ch.node_type, UBIFS_REF_NODE) << offs;
			EXPECT_EQ(le32_to_cpu(ref->jhead), (u32)(r + at_end)) << offs;
			EXPECT_EQ(le32_to_cpu(ref->lnum), (u32)bud_leb(r + at_end));
			EXPECT_EQ(le32_to_cpu(ref->offs), 4096u);
		}
		EXPECT_EQ(node_at(leb, offs)->node_type, UBIFS_PAD_NODE) << "padding from " << offs;
		EXPECT_EQ(le32_to_cpu(((const struct ubifs_pad_node *)(leb.data() + offs))->pad_len),
			  (u32)(2048 - offs - UBIFS_PAD_NODE_SZ));
		EXPECT_EQ(c->min_log_bytes, 0);
		ASSERT_EQ(ubifs_log_end_commit(c, tail), 0) << log.joined();
		EXPECT_EQ(c->ltail_lnum, tail);
		EXPECT_EQ(c->min_log_bytes, c->leb_size);
		ASSERT_EQ(ubifs_log_post_commit(c, old_head), 0);
		EXPECT_EQ(ubifs_is_mapped(c, old_head), 0) << "the log LEB the tail left";
	}
}

TEST_F(log_suite, a_commit_keeps_a_written_bud_from_its_write_position_and_releases_the_rest)
{
	c->dbg->chk_gen = 1;
	int a = bud_leb(0), b = bud_leb(1);
	head_in(1, a, 4096);
	struct ubifs_bud *kept = bud(1, a, 0);
	bud(2, b, 1024);
	ASSERT_EQ(ubifs_change_one_lp(c, b, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
	EXPECT_EQ(c->bud_bytes, 2LL * c->leb_size - 1024);

	int tail, old_tail = c->ltail_lnum;
	ASSERT_EQ(ubifs_log_start_commit(c, &tail), 0) << log.joined();
	EXPECT_EQ(kept->start, 4096);
	EXPECT_EQ(c->cmt_bud_bytes, 4096 + (c->leb_size - 1024));
	EXPECT_EQ(ubifs_search_bud(c, a), kept);
	EXPECT_EQ(ubifs_search_bud(c, b), nullptr);
	EXPECT_FALSE(list_empty(&c->old_buds));
	ASSERT_EQ(ubifs_log_end_commit(c, tail), 0) << log.joined();
	EXPECT_EQ(c->bud_bytes, c->leb_size - 4096);
	ASSERT_EQ(ubifs_log_post_commit(c, old_tail), 0);
	EXPECT_TRUE(list_empty(&c->old_buds));
	struct ubifs_lprops lp;
	ASSERT_EQ(ubifs_read_one_lp(c, b, &lp), 0);
	EXPECT_FALSE(lp.flags & LPROPS_TAKEN);

	// The commit end wrote the next master slot.
	EXPECT_EQ(c->mst_offs, c->mst_node_alsz);
	// A wrong total is caught by the check.
	c->bud_bytes += 8;
	EXPECT_EQ(dbg_check_bud_bytes(c), -EINVAL);
	EXPECT_TRUE(log.contains("bad bud_bytes")) << log.joined();
	c->bud_bytes -= 8;
	c->dbg->chk_gen = 0;
}

TEST_F(log_suite, references_between_commits_map_a_bud_started_at_0_and_keep_to_the_limits)
{
	int a = bud_leb(0), b = bud_leb(1);
	int head = c->lhead_lnum, offs = c->lhead_offs;
	ASSERT_EQ(ubifs_add_bud_to_log(c, 2, a, 0), 0);
	EXPECT_EQ(ubifs_is_mapped(c, a), 1);
	ASSERT_EQ(ubifs_add_bud_to_log(c, 1, b, 4096), 0);
	EXPECT_EQ(ubifs_is_mapped(c, b), 0);
	EXPECT_EQ(c->lhead_offs, offs + 2 * c->ref_node_alsz);
	std::vector<u8> leb = v->leb(head, offs, 64);
	const auto *ref = (const struct ubifs_ref_node *)leb.data();
	EXPECT_EQ(ref->ch.node_type, UBIFS_REF_NODE);
	EXPECT_EQ(le32_to_cpu(ref->lnum), (u32)a);
	EXPECT_EQ(ubifs_search_bud(c, a)->jhead, 2);
	EXPECT_EQ(c->bud_bytes, 2LL * c->leb_size - 4096);

	// The journal limit at its last accepted and first refused size.
	c->max_bud_bytes = c->bud_bytes + c->leb_size - 8192;
	EXPECT_EQ(ubifs_add_bud_to_log(c, 1, bud_leb(2), 8192), 0);
	long ops = v->flash->op_count;
	EXPECT_EQ(ubifs_add_bud_to_log(c, 1, bud_leb(3), 8184), -EAGAIN);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(c->cmt_state, COMMIT_REQUIRED);
	c->cmt_state = COMMIT_RESTING;
	c->max_bud_bytes = 1LL << 40;

	// The background limit asks for a commit and goes on.
	c->bg_bud_bytes = c->bud_bytes;
	EXPECT_EQ(ubifs_add_bud_to_log(c, 1, bud_leb(3), 8192), 0);
	EXPECT_EQ(c->cmt_state, COMMIT_BACKGROUND);
}

TEST_F(log_suite, a_head_moving_into_a_leb_with_old_references_unmaps_it_first)
{
	// A cut between a commit's master write and the unmap of the old log
	// left references in the next log LEB; the head's LEB is full.
	int next = ubifs_next_log_lnum(c, c->lhead_lnum);
	ASSERT_NE(next, c->ltail_lnum);
	std::vector<u8> old((size_t)c->min_io_size * 2, 0x5A);
	ASSERT_EQ(ubifs_leb_write(c, next, old.data(), 0, (int)old.size()), 0);
	c->lhead_offs = c->leb_size - c->ref_node_alsz + 8;
	log.clear();
	ASSERT_EQ(ubifs_add_bud_to_log(c, 1, bud_leb(0), 4096), 0) << log.joined();
	EXPECT_EQ(c->lhead_lnum, next);
	EXPECT_EQ(c->lhead_offs, c->ref_node_alsz);
	std::vector<u8> leb = v->leb(next, 0, (int)old.size());
	const auto *ref = (const struct ubifs_ref_node *)leb.data();
	EXPECT_EQ(ref->ch.node_type, UBIFS_REF_NODE);
	EXPECT_EQ(le32_to_cpu(ref->lnum), (u32)bud_leb(0));
	EXPECT_TRUE(std::all_of(leb.begin() + c->ref_node_alsz, leb.end(), [](u8 b) { return b == 0xFF; }))
		<< "the old references are gone";
	// Written over erased flash, not over the old references (which the flash refuses).
	EXPECT_FALSE(log.contains("error")) << log.joined();
}

TEST_F(log_suite, a_head_that_would_wrap_onto_the_tail_needs_a_commit_first)
{
	// Two log LEBs, the tail in the first, the head at the end of the second.
	c->log_lebs = 2;
	c->log_last = 4;
	c->log_bytes = 2LL * c->leb_size;
	c->ltail_lnum = 3;
	c->lhead_lnum = 4;
	c->lhead_offs = c->leb_size;
	EXPECT_EQ(ubifs_empty_log_bytes(c), 0);
	long ops = v->flash->op_count;
	EXPECT_EQ(ubifs_add_bud_to_log(c, 1, bud_leb(0), 0), -EAGAIN);
	EXPECT_EQ(v->flash->op_count, ops);
	EXPECT_EQ(c->cmt_state, COMMIT_REQUIRED);
	EXPECT_EQ(ubifs_search_bud(c, bud_leb(0)), nullptr);
	// Free space is counted from head to tail around the end.
	c->lhead_lnum = 3;
	c->lhead_offs = 4096;
	EXPECT_EQ(ubifs_empty_log_bytes(c), 2LL * c->leb_size - 4096);
	c->lhead_offs = 0;
	EXPECT_EQ(ubifs_empty_log_bytes(c), 2LL * c->leb_size);
}

struct log_consolidate : log_suite {
	// Writes the nodes (sealed, 8-aligned) to a log LEB from offset 0.
	void write_log(int lnum, std::vector<std::vector<u8>> nodes)
	{
		std::vector<u8> buf;
		for (auto &n : nodes) {
			n.resize(ALIGN(n.size(), 8), 0);
			buf.insert(buf.end(), n.begin(), n.end());
		}
		size_t len = ALIGN(buf.size(), (size_t)c->min_io_size);
		size_t at = buf.size();
		buf.resize(len, 0);
		ubifs_pad(c, buf.data() + at, (int)(len - at));
		ASSERT_EQ(ubifs_leb_change(c, lnum, buf.data(), (int)len), 0);
	}
	std::vector<u8> cs()
	{
		std::vector<u8> n(UBIFS_CS_NODE_SZ, 0);
		n[20] = UBIFS_CS_NODE;
		ubifs_prepare_node(c, n.data(), UBIFS_CS_NODE_SZ, 0);
		return n;
	}
	std::vector<u8> ref(int lnum)
	{
		std::vector<u8> n(UBIFS_REF_NODE_SZ, 0);
		auto *r = (struct ubifs_ref_node *)n.data();
		r->ch.node_type = UBIFS_REF_NODE;
		r->lnum = cpu_to_le32((u32)lnum);
		r->offs = cpu_to_le32(0);
		r->jhead = cpu_to_le32(1);
		ubifs_prepare_node(c, n.data(), UBIFS_REF_NODE_SZ, 0);
		return n;
	}
	std::vector<int> refs_in(int lnum)
	{
		std::vector<int> out;
		struct ubifs_scan_leb *sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
		EXPECT_FALSE(IS_ERR(sleb));
		struct ubifs_scan_node *snod;
		list_for_each_entry(snod, &sleb->nodes, list)
			out.push_back(snod->type == UBIFS_REF_NODE
					      ? (int)le32_to_cpu(((const struct ubifs_ref_node *)snod->node)->lnum)
					      : -snod->type);
		ubifs_scan_destroy(sleb);
		return out;
	}
};

TEST_F(log_consolidate, a_bud_referenced_twice_keeps_its_first_reference_and_frees_a_log_leb)
{
	int a = bud_leb(0), b = bud_leb(1), d = bud_leb(2);
	write_log(3, {cs(), ref(a), ref(b)});
	write_log(4, {ref(a), ref(d), cs()});
	c->ltail_lnum = 3;
	c->lhead_lnum = 4;
	c->lhead_offs = 2048;
	ASSERT_EQ(ubifs_consolidate_log(c), 0) << log.joined();
	EXPECT_EQ(refs_in(3), (std::vector<int>{-UBIFS_CS_NODE, a, b, d}));
	EXPECT_EQ(ubifs_is_mapped(c, 4), 0);
	EXPECT_EQ(c->lhead_lnum, 3);
	EXPECT_EQ(c->lhead_offs, 2048);
	EXPECT_EQ(c->ltail_lnum, 3);

	// All in one LEB already: nothing to gain.
	log.clear();
	EXPECT_EQ(ubifs_consolidate_log(c), -EINVAL);
	EXPECT_TRUE(log.contains("log is too full")) << log.joined();
}

} // namespace
