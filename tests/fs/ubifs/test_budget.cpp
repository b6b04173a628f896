// Budgeting over the empty mkfs.ubifs image as a read-write mount leaves
// it: the three growths of a request and their release, empty requests,
// the available-space and reserved-pool limits at the last accepted and
// first refused byte, the no-space flags, the index reservation, and the
// figures statfs is built from.
#include "rw_test.h"

#include <zelvo/capability.h>
#include <zelvo/cred.h>
#include <zelvo/rwsem.h>
#include <zelvo/user_namespace.h>

using namespace ubifstest;

namespace {

// The budget sizes and the main area as mount sets them from the superblock; no reserved pool.
static void mount_budgets(struct ubifs_info *c)
{
	c->bi.page_budget = UBIFS_MAX_DATA_NODE_SZ;
	c->bi.inode_budget = UBIFS_INO_NODE_SZ;
	c->bi.dent_budget = UBIFS_MAX_DENT_NODE_SZ;
	c->main_bytes = (long long)c->main_lebs * c->leb_size;
	c->rp_size = 0;
}

struct budget : index_suite {
	const struct cred *saved = nullptr;
	struct cred *mine = nullptr;

	void SetUp() override
	{
		index_suite::SetUp();
		load(UBIFS_IMAGE_EMPTY);
		mount_budgets(c);
	}
	void TearDown() override
	{
		restore();
		index_suite::TearDown();
	}
	// From now on the caller is uid 1000 without CAP_SYS_RESOURCE: no reserved pool.
	void ordinary_user(gid_t fsgid = 1000)
	{
		struct cred *nc = prepare_creds();
		nc->fsuid = 1000;
		nc->fsgid = fsgid;
		nc->cap_effective &= ~(1ULL << CAP_SYS_RESOURCE);
		saved = override_creds(nc);
		mine = nc;
	}
	void restore()
	{
		if (saved) {
			revert_creds(saved);
			put_cred(mine);
		}
		saved = nullptr;
		mine = nullptr;
	}
	std::array<long long, 4> totals() const
	{
		return {c->bi.idx_growth, c->bi.data_growth, c->bi.dd_growth, c->bi.uncommitted_idx};
	}
	// Bytes a fast request may still reserve beyond what is outstanding.
	long long headroom()
	{
		long long avail = ubifs_calc_available(c, ubifs_calc_min_idx_lebs(c));
		return avail - c->bi.data_growth - c->bi.dd_growth;
	}
	static struct ubifs_budget_req fast_dent()
	{
		struct ubifs_budget_req req = {};
		req.fast = 1;
		req.new_dent = 1;
		return req;
	}
};

struct growth_row {
	const char *what;
	struct ubifs_budget_req req;
	int idx_nodes, data, dd;
};

TEST_F(budget, each_request_reserves_its_three_growths_and_the_release_returns_them_to_the_uncommitted_index)
{
	auto r = [](auto fill) {
		struct ubifs_budget_req q = {};
		q.fast = 1;
		fill(q);
		return q;
	};
	const growth_row rows[] = {
		{"a new entry alone", r([](auto &q) { q.new_dent = 1; }), 1, 312, 0},
		{"a new inode with 16 data bytes", r([](auto &q) { q.new_ino = 1; q.new_ino_d = 16; }), 1, 176, 0},
		{"create: inode, entry, dirtied parent",
		 r([](auto &q) { q.new_ino = 1; q.new_dent = 1; q.dirtied_ino = 1; }), 2, 472, 160},
		{"a new page", r([](auto &q) { q.new_page = 1; }), 1, 4144, 0},
		{"dirtied page, four inodes with data, changed entry",
		 r([](auto &q) { q.dirtied_page = 1; q.dirtied_ino = 4; q.dirtied_ino_d = 4096 * 4; q.mod_dent = 1; }), 0,
		 0, 4144 + 640 + 312 + 16384},
	};
	for (const growth_row &row : rows) {
		struct ubifs_budget_req req = row.req;
		auto before = totals();
		ASSERT_EQ(ubifs_budget_space(c, &req), 0) << row.what;
		EXPECT_EQ(req.idx_growth, row.idx_nodes * c->max_idx_node_sz) << row.what;
		EXPECT_EQ(req.data_growth, row.data) << row.what;
		EXPECT_EQ(req.dd_growth, row.dd) << row.what;
		EXPECT_EQ(c->bi.idx_growth - before[0], req.idx_growth) << row.what;
		EXPECT_EQ(c->bi.data_growth - before[1], row.data) << row.what;
		EXPECT_EQ(c->bi.dd_growth - before[2], row.dd) << row.what;

		ubifs_release_budget(c, &req);
		auto after = totals();
		EXPECT_EQ(after[0], before[0]) << row.what;
		EXPECT_EQ(after[1], before[1]) << row.what;
		EXPECT_EQ(after[2], before[2]) << row.what;
		// Released index growth waits for the next commit.
		EXPECT_EQ(after[3] - before[3], row.idx_nodes * c->max_idx_node_sz) << row.what;
		EXPECT_EQ(c->bi.min_idx_lebs, ubifs_calc_min_idx_lebs(c)) << row.what;
	}
	EXPECT_FALSE(log.contains("assert")) << log.joined();
}

TEST_F(budget, a_request_without_data_or_dirtied_growth_touches_nothing_and_neither_does_its_release)
{
	struct ubifs_budget_req req = {};
	req.new_ino_d = 0;
	c->bi.nospace = c->bi.nospace_rp = 1;
	auto before = totals();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0);
	EXPECT_EQ(totals(), before);
	EXPECT_EQ(req.idx_growth + req.data_growth + req.dd_growth, 0);
	ubifs_release_budget(c, &req);
	EXPECT_EQ(totals(), before);
	// An empty release frees nothing, so the file system stays full.
	EXPECT_TRUE(c->bi.nospace);
	EXPECT_TRUE(c->bi.nospace_rp);

	// A recalculated release of a real request clears the flags.
	req = fast_dent();
	c->bi.nospace = c->bi.nospace_rp = 0;
	ASSERT_EQ(ubifs_budget_space(c, &req), 0);
	c->bi.nospace = c->bi.nospace_rp = 1;
	struct ubifs_budget_req again = {};
	again.recalculate = 1;
	again.new_dent = 1;
	ubifs_release_budget(c, &again);
	EXPECT_EQ(totals()[1], before[1]);
	EXPECT_FALSE(c->bi.nospace);
	EXPECT_FALSE(c->bi.nospace_rp);
}

TEST_F(budget, an_ordinary_user_stops_above_the_reserved_pool_which_its_owner_may_use_to_the_last_byte)
{
	c->rp_size = 65536;
	c->rp_uid = 0;
	// Leave exactly rp_size + 312 + 8 of room, then test the limits with one 312-byte entry.
	long long room = headroom();
	ASSERT_GT(room, c->rp_size + 4096);
	c->bi.dd_growth += room - (c->rp_size + 312 + 8);
	ordinary_user();
	struct ubifs_budget_req req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "8 bytes above the pool";
	ubifs_release_budget(c, &req);
	c->bi.dd_growth += 8;
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << "reaching into the pool";
	EXPECT_EQ(headroom(), c->rp_size + 312) << "a refused budget leaves the totals";

	// The pool's users: its uid, CAP_SYS_RESOURCE, its group; each alone.
	restore();
	req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "root with every capability";
	ubifs_release_budget(c, &req);
	c->rp_uid = 1000;
	ordinary_user();
	req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "the pool's uid";
	ubifs_release_budget(c, &req);
	restore();
	c->rp_uid = 0;
	c->rp_gid = 77;
	ordinary_user(77);
	req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "the pool's group";
	ubifs_release_budget(c, &req);

	// A pool user stops where the flash ends: all of it may go, not one byte more.
	c->bi.dd_growth += c->rp_size;
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), 0) << "the last byte";
	ubifs_release_budget(c, &req);
	c->bi.dd_growth += 8;
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << "one unit too many";
	c->bi.dd_growth = 0;
}

TEST_F(budget, once_found_full_an_ordinary_user_fails_at_once_and_a_pool_user_until_the_pool_is_full_too)
{
	c->rp_size = 65536;
	c->bi.nospace = 1;
	struct ubifs_budget_req req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "root still reaches the pool";
	ubifs_release_budget(c, &req);
	EXPECT_FALSE(c->bi.nospace) << "a release clears the flag";

	c->bi.nospace = 1;
	ordinary_user();
	auto before = totals();
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << "plenty of room, but found full";
	EXPECT_EQ(totals(), before);
	restore();

	c->bi.nospace_rp = 1;
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << "the pool is full too";
	c->bi.nospace = c->bi.nospace_rp = 0;
}

TEST_F(budget, the_index_takes_thrice_its_size_plus_its_head_never_fewer_than_two_lebs_and_must_fit_in_free_lebs)
{
	c->bi.old_idx_sz = c->bi.uncommitted_idx = c->bi.idx_growth = 0;
	EXPECT_EQ(ubifs_calc_min_idx_lebs(c), 2);
	// Thrice the size exactly fills two LEBs: two plus the head; one byte more needs a fourth.
	c->bi.old_idx_sz = (unsigned long long)c->idx_leb_size * 2 / 3;
	ASSERT_EQ(c->bi.old_idx_sz * 3, (unsigned long long)c->idx_leb_size * 2);
	EXPECT_EQ(ubifs_calc_min_idx_lebs(c), 3);
	c->bi.uncommitted_idx = 1;
	EXPECT_EQ(ubifs_calc_min_idx_lebs(c), 4);
	c->bi.uncommitted_idx = 0;

	// Index LEBs beyond those it holds must come from empty, freeable or index-GC LEBs nobody took.
	c->bi.old_idx_sz = (unsigned long long)c->idx_leb_size * 2;
	struct ubifs_budget_req req = fast_dent();
	c->bi.idx_growth += c->max_idx_node_sz;
	int need = ubifs_calc_min_idx_lebs(c);
	c->bi.idx_growth -= c->max_idx_node_sz;
	struct ubifs_lp_stats lst = c->lst;
	int freeable = c->freeable_cnt, idx_gc = c->idx_gc_cnt;
	c->freeable_cnt = c->idx_gc_cnt = 0;
	c->lst.idx_lebs = need - 1;
	c->lst.taken_empty_lebs = c->lst.empty_lebs - 1;
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "one more index LEB, one untaken empty LEB";
	ubifs_release_budget(c, &req);
	c->lst.taken_empty_lebs = c->lst.empty_lebs;
	req = fast_dent();
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << "every empty LEB taken";
	c->freeable_cnt = 1;
	req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "a freeable LEB will do";
	ubifs_release_budget(c, &req);
	c->freeable_cnt = 0;
	c->lst.idx_lebs = need;
	req = fast_dent();
	ASSERT_EQ(ubifs_budget_space(c, &req), 0) << "the index holds enough LEBs";
	ubifs_release_budget(c, &req);
	c->lst = lst;
	c->freeable_cnt = freeable;
	c->idx_gc_cnt = idx_gc;
	c->bi.uncommitted_idx = 0;
	c->bi.old_idx_sz = v->index_size;
	c->bi.min_idx_lebs = ubifs_calc_min_idx_lebs(c);
}

TEST_F(budget, reported_space_prices_each_block_with_its_header_and_thrice_its_index_share)
{
	const struct {
		int fanout, max_idx_node_sz;
		long long free, want;
	} rows[] = {
		// f = fanout / 2 above 3, else 2: 4096 / (4144 + 3 * sz / (f - 1)).
		{8, 188, 4144 + 188, 4096},
		{3, 88, 4144 + 264, 4096},
		{2, 68, 4144 + 204, 4096},
		{4, 108, (4144 + 324) * 10, 40960},
	};
	for (const auto &r : rows) {
		c->fanout = r.fanout;
		c->max_idx_node_sz = r.max_idx_node_sz;
		EXPECT_EQ(ubifs_reported_space(c, r.free), r.want) << "fanout " << r.fanout;
	}
}

TEST_F(budget, converting_a_new_page_budget_trades_its_index_branch_for_dirtied_data)
{
	struct ubifs_budget_req req = {};
	req.fast = 1;
	req.new_page = 1;
	ASSERT_EQ(ubifs_budget_space(c, &req), 0);
	auto before = totals();
	ubifs_convert_page_budget(c);
	EXPECT_EQ(c->bi.idx_growth, before[0] - c->max_idx_node_sz);
	EXPECT_EQ(c->bi.data_growth, before[1] - 4144);
	EXPECT_EQ(c->bi.dd_growth, before[2] + 4144);
	EXPECT_EQ(c->bi.min_idx_lebs, ubifs_calc_min_idx_lebs(c));

	struct ubifs_budget_req dirtied = {};
	dirtied.dirtied_page = 1;
	dirtied.recalculate = 1;
	ubifs_release_budget(c, &dirtied);
	// What remains: the inode budget of an inode with 12 data bytes (rounded to 16), released by itself.
	EXPECT_EQ(c->bi.idx_growth, 0);
	EXPECT_EQ(c->bi.data_growth, 0);
	EXPECT_EQ(c->bi.dd_growth, 0);

	struct ubifs_budget_req ino = {};
	ino.fast = 1;
	ino.dirtied_ino = 1;
	ino.dirtied_ino_d = 16;
	ASSERT_EQ(ubifs_budget_space(c, &ino), 0);
	struct ubifs_inode ui = {};
	ui.data_len = 12;
	ubifs_release_dirty_inode_budget(c, &ui);
	EXPECT_EQ(c->bi.dd_growth, 0);
}


// Budgets that must make room: write-back, garbage collection and commits first.
struct budget_rw : rw_suite {
	struct super_block sb = {};
	void SetUp() override
	{
		rw_suite::SetUp();
		load_rw(UBIFS_IMAGE_INDEX);
		mount_budgets(c);
		init_rwsem(&sb.s_umount);
		sb.s_user_ns = &init_user_ns;
		c->vfs_sb = &sb;
	}
};

TEST_F(budget_rw, a_budget_nothing_can_make_room_for_ends_in_enospc_and_marks_the_file_system_full)
{
	// More than the flash holds is promised to others: no collection or commit makes room for an entry.
	long long avail = ubifs_calc_available(c, ubifs_calc_min_idx_lebs(c));
	c->bi.dd_growth = (avail & ~7LL) + 4096 * 64;
	struct ubifs_budget_req req = {};
	req.new_dent = 1;
	unsigned long long cmt_no = c->cmt_no;
	EXPECT_EQ(ubifs_budget_space(c, &req), -ENOSPC) << log.joined();
	EXPECT_GT(c->cmt_no, cmt_no) << "commits were tried";
	EXPECT_TRUE(c->bi.nospace);
	// Root may use the pool, so the pool counts as full too.
	EXPECT_TRUE(c->bi.nospace_rp);
	EXPECT_FALSE(log.contains("cannot budget space")) << "-ENOSPC is no error";
	EXPECT_EQ(c->bi.data_growth, 0) << "nothing stays reserved";
	EXPECT_EQ(c->bi.idx_growth, 0);
	c->bi.dd_growth = 0;
	c->bi.nospace = c->bi.nospace_rp = 0;
}

} // namespace
