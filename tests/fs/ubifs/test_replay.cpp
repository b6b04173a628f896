// Journal replay over the empty mkfs.ubifs image (NOR) as mount leaves it
// before replay, with journals made by the journal builder: the log read
// from its tail with its refusals, buds used once, changes applied in
// sequence order (newer versions, relinked inodes, truncations), the bud
// LEBs' properties and the heads' positions.
#include "index_test.h"
#include "jnl_builder.h"
#include "support/kboot.h"

using namespace ubifstest;

namespace {

// Gives each test a volume that stands just before replay and a builder, j, that collects log and
// bud nodes in memory. A test calls bud(), ref() and the node methods on j, then replay(), which
// writes the journal out and replays it. The result is read back through at(), the LEB properties,
// the write-buffer positions and the captured messages. Offsets that a check needs are taken from
// j before replay() runs. Tests with several rows call fresh() per row, so what one row leaves in
// c never reaches the next.
struct replay_suite : index_suite {
	std::unique_ptr<jnl_builder> j;
	int tail = 0;

	void SetUp() override
	{
		// Goes to suite's SetUp by name, passing over any override in index_suite; the volume
		// comes from fresh().
		suite::SetUp();
		fresh();
	}
	// A new volume: the image as mkfs.ubifs made it, and an empty builder.
	void fresh()
	{
		// On a second call within a test the previous volume is still there and has to be released
		// before load() sets up another.
		if (c)
			drop();
		load(UBIFS_IMAGE_EMPTY);
		ASSERT_EQ(replay_ready(*v), 0) << log.joined();
		c->lst = sum_tree(c);
		// Before replay the log head still stands where the log starts, so this LEB is also the
		// expected ltail_lnum afterwards.
		tail = c->lhead_lnum;
		j = std::make_unique<jnl_builder>(c);
		// Messages from loading are dropped, so a later log.contains() speaks only of the journal
		// under test.
		log.clear();
	}
	// Order matters: the buds and the master node are freed through c, and the builder was made
	// with c, so all of them go before the volume. Clearing c last tells fresh() and TearDown()
	// that there is nothing left to drop.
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
	// Returns the replay's error for the caller to judge, but checks on success and failure alike
	// that the replaying flag is off and both replay lists are empty. With nothing added to j, it
	// replays the journal as the image has it.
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
		// A result of 1 is an exact match; anything else leaves pos at {-1, -1}. The branch is
		// copied into pos before the mutex is released, because zn points into the live index.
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
	// No change was applied, so no znode became dirty and no index growth needs to be budgeted.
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
	// The attribute entry points to inum + 1 while its key carries inum. Had replay taken the
	// target into account, highest_inum would come out one too high below.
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
	// Each bud counts from its start to the end of its LEB: with LEBs of 65408 bytes, 65408 for a
	// and 65408 - 4096 = 61312 for b, 126720 together.
	EXPECT_EQ(c->bud_bytes, 2LL * c->leb_size - 4096);
	ASSERT_NE(ubifs_search_bud(c, b), nullptr);
	EXPECT_EQ(ubifs_search_bud(c, b)->start, 4096);
	// The indexed entries so far exist only in memory; each dirty znode is budgeted at the largest
	// size an index node can have.
	EXPECT_EQ(c->bi.uncommitted_idx, (long long)atomic_long_read(&c->dirty_zn_cnt) * c->max_idx_node_sz);
	EXPECT_GT(c->bi.uncommitted_idx, 0);
	EXPECT_EQ(verify(), 0) << log.joined();
}

// Whichever allocation of a replay fails, the replay fails with -ENOMEM and
// leaves no entries behind; once none fails, the entry is indexed.
TEST_F(replay_suite, a_replay_without_memory_fails_with_enomem)
{
	bool whole = false;
	// The n-th allocation fails in round n, each time on a new volume. The loop ends at the first
	// round in which the replay finishes before reaching its n-th allocation.
	for (unsigned long n = 1; n < 300 && !whole; n++) {
		SCOPED_TRACE(n);
		fresh();
		int a = bud_leb(0);
		unsigned long inum = c->highest_inum + 10;
		j->bud(BASEHD, a, 0);
		j->ino(a, inum, 1, 0);
		int o_dent = j->dent(a, 1, "file", inum, 0);
		// Written outside the failure scope, so that n counts the replay's allocations and not the
		// builder's. That is why this test calls ubifs_replay_journal() itself instead of
		// replay().
		ASSERT_EQ(j->write(), 0);
		int err;
		{
			// The inner block ends the injected failure and the message capture before the checks,
			// so the lookup in at() can allocate again.
			KlogCapture quiet;
			auto fail = ScopedAllocFailure::nth(n);
			err = ubifs_replay_journal(c);
			whole = fail.failures() == 0;
		}
		EXPECT_TRUE(list_empty(&c->replay_list));
		if (whole) {
			ASSERT_EQ(err, 0);
			EXPECT_EQ(at(entry(1, "file")), std::make_pair(a, o_dent));
		} else {
			EXPECT_EQ(err, -ENOMEM);
		}
	}
	// Fails if 299 rounds were not enough to get past the last allocation; without it the success
	// branch might never have run.
	EXPECT_TRUE(whole);
}

TEST_F(replay_suite, a_bad_log_is_refused_with_its_report_and_nothing_left_behind)
{
	// build runs after fresh() and adds the fault to the new journal. The messages are put
	// together once, from the first volume, and stay valid because each fresh() loads the same
	// image.
	struct row {
		const char *what;
		std::function<void()> build;
		std::string message;
	};
	auto next_log = [&] { return ubifs_next_log_lnum(c, tail); };
	// Rows that call log_leb(tail) start the tail LEB over, without its commit-start node; the
	// others add to the log after that node.
	std::vector<row> rows = {
		{"reference first", [&] { j->log_leb(tail); j->ref(BASEHD, bud_leb(0), 0); },
		 "first log node at LEB 3:0 is not CS node"},
		{"commit number", [&] { j->log_leb(tail); j->cs(c->cmt_no + 1); },
		 "first CS node at LEB 3:0 has wrong commit number"},
		{"empty head", [&] { ASSERT_EQ(ubifs_leb_unmap(c, tail), 0); },
		 "no UBIFS nodes found at the log head LEB 3:0, possibly corrupted"},
		{"other head", [&] { j->bud(BASEHD, bud_leb(0), 0); j->ref(DATAHD, bud_leb(0), 4096); },
		 "bud at LEB " + std::to_string(c->leb_cnt - 2) + ":4096 was already referred"},
		{"earlier start", [&] { j->bud(BASEHD, bud_leb(0), 4096); j->ref(BASEHD, bud_leb(0), 0); },
		 "bud at LEB " + std::to_string(c->leb_cnt - 2) + ":0 was already referred"},
		{"head count", [&] { j->ref(c->jhead_cnt, bud_leb(0), 0); }, "log error detected"},
		{"below main", [&] { j->ref(BASEHD, c->main_first - 1, 0); }, "log error detected"},
		{"past the volume", [&] { j->ref(BASEHD, c->leb_cnt, 0); }, "log error detected"},
		{"past the LEB", [&] { j->ref(BASEHD, bud_leb(0), c->leb_size + 8); }, "log error detected"},
		{"unaligned", [&] { c->min_io_size = 16; j->ref(BASEHD, bud_leb(0), 8); }, "log error detected"},
		{"inode in log", [&] { j->ino(tail, 99, 1, 0); }, "unexpected node in log"},
		{"second start", [&] { j->cs(c->cmt_no); }, "unexpected node in log"},
		{"older node", [&] { j->ref(BASEHD, bud_leb(0), 0, 1); }, "bad sqnum 1, commit sqnum"},
		{"life ended", [&] { j->ref(BASEHD, bud_leb(0), 0, SQNUM_WATERMARK); }, "file system's life ended"},
		{"not at 0", [&] { j->log_leb(next_log()); j->pad(next_log(), 64); j->ref(BASEHD, bud_leb(0), 0); },
		 "first node is not at zero offset"},
	};
	for (const row &r : rows) {
		fresh();
		r.build();
		EXPECT_EQ(replay(), -EINVAL) << r.what;
		// Puts back what the "unaligned" row raised to 16, where a bud start of 8 is no longer a
		// multiple of the I/O unit.
		c->min_io_size = 8;
		EXPECT_TRUE(log.contains(r.message)) << r.what << "\n" << log.joined();
		// Rows with a specific message must also name the log LEB in a general report. The rows
		// that expect only the general text have been checked already, and for the empty head this
		// report is not required.
		if (r.message != "log error detected" && strncmp(r.what, "empty", 5))
			EXPECT_TRUE(log.contains("log error detected while replaying the log at LEB")) << r.what;
	}
}

TEST_F(replay_suite, the_limits_of_a_reference_are_accepted)
{
	// The last head, the first and last main LEB, a head at its LEB end.
	j->bud(c->jhead_cnt - 1, c->main_first + 1, 0);
	j->ino(c->main_first + 1, 70, 1, 0);
	// A start equal to the LEB size leaves no room for nodes, yet it is legal: the head then
	// stands at the LEB's end with 0 bytes free. Eight bytes more is the "past the LEB" row above.
	j->bud(BASEHD, c->leb_cnt - 1, c->leb_size);
	ASSERT_EQ(replay(), 0) << log.joined();
	ASSERT_NE(ubifs_search_bud(c, c->leb_cnt - 1), nullptr);
	EXPECT_EQ(v->wbuf(BASEHD)->offs, c->leb_size);
	EXPECT_EQ(lprops(c->leb_cnt - 1).free, 0);
}

// The log LEBs are reused in turn, so the one after the tail may still hold nodes from before the
// last commit. A first node older than the commit start therefore ends the log quietly, and its
// bud is ignored. The same sequence number 1 inside the tail LEB is an error, as the "older node"
// row shows.
TEST_F(replay_suite, an_older_log_leb_after_the_tail_ends_the_log)
{
	int next = ubifs_next_log_lnum(c, tail), a = bud_leb(0);
	// {sequence number of the next LEB's first node below the commit start?}
	for (bool older : {true, false}) {
		fresh();
		j->log_leb(next);
		// Sequence number 1 lies below the commit start's; 0 lets the builder give the next one.
		j->ref(BASEHD, a, 0, older ? 1 : 0);
		j->ino(a, 70, 1, 0);
		ASSERT_EQ(replay(), 0) << log.joined();
		EXPECT_EQ(ubifs_search_bud(c, a) == nullptr, older);
		EXPECT_EQ(c->lhead_lnum, older ? tail : next);
		EXPECT_EQ(c->ltail_lnum, tail);
		EXPECT_EQ(at(ino(70)).first, older ? -1 : a);
	}
}

TEST_F(replay_suite, a_bud_referenced_again_by_its_head_is_replayed_once)
{
	int a = bud_leb(0);
	j->bud(BASEHD, a, 0);
	int o = j->ino(a, 70, 1, 0);
	// Repeats by the same head at the same or a later start add nothing: the bud keeps start 0 and
	// is counted once. Another head, or an earlier start, would be refused.
	j->ref(BASEHD, a, 4096);
	j->ref(BASEHD, a, 0);
	ASSERT_EQ(replay(), 0) << log.joined();
	struct ubifs_bud *bud = ubifs_search_bud(c, a);
	ASSERT_NE(bud, nullptr);
	EXPECT_EQ(bud->start, 0);
	EXPECT_EQ(c->bud_bytes, c->leb_size);
	EXPECT_TRUE(list_is_singular(&c->jheads[BASEHD].buds_list));
	EXPECT_EQ(at(ino(70)), std::make_pair(a, o));
}

TEST_F(replay_suite, the_newer_version_wins_though_its_bud_comes_first_in_the_log)
{
	int a = bud_leb(0), b = bud_leb(1);
	// Both numbers are drawn before any node is made, so the node in the first bud can carry the
	// higher one.
	unsigned long long older = j->next_sqnum(), newer = j->next_sqnum();
	j->bud(BASEHD, a, 0);
	int o_new = j->data(a, 70, 0, 100, newer);
	j->bud(DATAHD, b, 0);
	j->data(b, 70, 0, 200, older);
	int len_old = UBIFS_DATA_NODE_SZ + 200;
	int end_b = ALIGN(j->offs(b), c->min_io_size), pad_b = end_b - j->offs(b);
	ASSERT_EQ(replay(), 0) << log.joined();
	EXPECT_EQ(at(data(70, 0)), std::make_pair(a, o_new));
	// The older node became dirt through the index update.
	EXPECT_EQ(lprops(b).dirty, ALIGN(len_old, 8) + pad_b);
	EXPECT_EQ(lprops(a).dirty, ALIGN(j->offs(a), c->min_io_size) - j->offs(a));
}

TEST_F(replay_suite, an_inode_unlinked_then_linked_again_is_kept)
{
	// The link count of the inode node before its data, then those after it: the last decides.
	const std::vector<std::vector<unsigned int>> cases = {{0, 1}, {1, 0}, {1, 0, 1}, {1, 1, 0}, {1, 0, 0, 1}};
	for (const auto &links : cases) {
		SCOPED_TRACE(::testing::PrintToString(links));
		fresh();
		int a = bud_leb(0);
		j->bud(BASEHD, a, 0);
		j->ino(a, 70, links[0], 4096);
		j->data(a, 70, 0, 4096);
		int o = 0;
		// Each case has at least two counts, so o ends up as the offset of the last inode node,
		// the one the index must point to.
		for (size_t i = 1; i < links.size(); i++)
			o = j->ino(a, 70, links[i], 4096);
		ASSERT_EQ(replay(), 0) << log.joined();
		if (links.back()) {
			EXPECT_EQ(at(ino(70)), std::make_pair(a, o));
			EXPECT_EQ(at(data(70, 0)).first, a);
		} else {
			EXPECT_EQ(at(ino(70)).first, -1);
			EXPECT_EQ(at(data(70, 0)).first, -1) << "the inode's data goes with it";
		}
	}
}

TEST_F(replay_suite, a_truncation_removes_the_blocks_past_the_new_size_up_to_the_old)
{
	struct row {
		long long old_size, new_size;
		std::vector<unsigned int> kept, gone;
	};
	long long max = 1LL << 41;
	// The last: both sizes inside the largest file's last block, nothing to remove.
	for (const row &r : std::vector<row>{{10000, 5000, {0, 1, 3}, {2}}, {8192, 4096, {0, 2}, {1}},
					    {4097, 0, {2}, {0, 1}}, {max, max - 1, {0, 1, 2, 3}, {}}}) {
		fresh();
		int a = bud_leb(0);
		j->bud(BASEHD, a, 0);
		j->ino(a, 70, 1, r.old_size);
		for (unsigned int blk = 0; blk < 4; blk++)
			j->data(a, 70, blk, 512);
		j->trun(a, 70, r.old_size, r.new_size);
		ASSERT_EQ(replay(), 0) << log.joined();
		for (unsigned int blk : r.kept)
			EXPECT_EQ(at(data(70, blk)).first, a) << r.old_size << " to " << r.new_size << " block " << blk;
		for (unsigned int blk : r.gone)
			EXPECT_EQ(at(data(70, blk)).first, -1) << r.old_size << " to " << r.new_size << " block " << blk;
		// In the last row, rounding the new size up gives block 536870912, one past the largest
		// file's last block 536870911. The range is empty, and no key may be built from that
		// number.
		EXPECT_FALSE(log.contains("assert failed")) << log.joined();
	}
}

TEST_F(replay_suite, a_bad_bud_node_is_refused_with_its_place)
{
	long long max = 1LL << 41;
	struct row {
		const char *what;
		std::function<int(int)> build;
		const char *message;
	};
	// Each build adds one bad node to bud a and returns its offset, which the report has to name.
	std::vector<row> rows = {
		{"growing", [&](int a) { return j->trun(a, 70, 4096, 8192); }, "bad truncation node"},
		{"same size", [&](int a) { return j->trun(a, 70, 4096, 4096); }, "bad truncation node"},
		{"negative new", [&](int a) { return j->trun(a, 70, 4096, -1); }, "bad truncation node"},
		{"negative old", [&](int a) { return j->trun(a, 70, -4096, -8192); }, "bad truncation node"},
		{"old too large", [&](int a) { return j->trun(a, 70, max + 1, 0); }, "bad truncation node"},
		{"new too large", [&](int a) { return j->trun(a, 70, max + 2, max + 1); }, "bad truncation node"},
		{"entry type", [&](int a) { return j->dent(a, 1, "f", 70, 7); }, "bad directory entry node"},
		{"life ended", [&](int a) { return j->ino(a, 70, 1, 0, SQNUM_WATERMARK); }, "file system's life ended"},
		{"log node", [&](int a) {
			 // A commit-start node is valid in the log, so here it is the node's type in this
			 // place that is refused, not a damaged node.
			 std::vector<u8> n((size_t)UBIFS_CS_NODE_SZ, 0);
			 ((struct ubifs_ch *)n.data())->node_type = UBIFS_CS_NODE;
			 return j->node(a, n);
		 }, "unexpected node type 10 in bud LEB"},
	};
	for (const row &r : rows) {
		fresh();
		int a = bud_leb(0);
		j->bud(BASEHD, a, 0);
		// A good node comes first, so the reported offset must be the bad node's own and not just
		// the start of the bud.
		j->ino(a, 70, 1, 0);
		int o = r.build(a);
		EXPECT_EQ(replay(), -EINVAL) << r.what;
		EXPECT_TRUE(log.contains(r.message)) << r.what << "\n" << log.joined();
		EXPECT_TRUE(log.contains("bad node is at LEB " + std::to_string(a) + ":" + std::to_string(o))) << r.what;
	}
	// The largest file size is accepted.
	fresh();
	int a = bud_leb(0);
	j->bud(BASEHD, a, 0);
	j->trun(a, 70, max, max - 1);
	EXPECT_EQ(replay(), 0) << log.joined();
}

TEST_F(replay_suite, a_reused_bud_leb_loses_the_dirt_of_its_previous_life)
{
	// free and dirty are the LEB's properties before replay; dirty_after is the part of the old
	// dirt that must remain, with the padding of the new nodes on top.
	struct row {
		int start, free, dirty, dirty_after;
	};
	// Started at 0 in a LEB collected since the commit; started inside a LEB in use.
	for (const row &r : {row{0, 65408 - 8192, 8192, 0}, row{4096, 65408 - 4096, 1024, 1024}}) {
		fresh();
		int a = bud_leb(0);
		ASSERT_EQ(c->leb_size, 65408);
		ASSERT_EQ(ubifs_change_one_lp(c, a, r.free, r.dirty, 0, 0, 0), 0);
		j->bud(BASEHD, a, r.start);
		j->ino(a, 70, 1, 0);
		int nodes = j->offs(a), end = ALIGN(nodes, c->min_io_size);
		ASSERT_EQ(replay(), 0) << log.joined();
		struct ubifs_lprops lp = lprops(a);
		EXPECT_EQ(lp.dirty, r.dirty_after + end - nodes) << r.start;
		EXPECT_EQ(lp.free, c->leb_size - end);
		EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
	}
}

TEST_F(replay_suite, a_bud_of_deletions_and_padding_is_all_dirt)
{
	int a = bud_leb(0), start = 4096;
	j->bud(BASEHD, a, start);
	j->ino(a, 70, 0, 0);
	j->trun(a, 71, 8192, 0);
	// An entry whose target inode is 0 records a removed name.
	j->dent(a, 1, "gone", 0);
	j->pad(a, 104);
	int end = ALIGN(j->offs(a), c->min_io_size);
	// Makes the LEB look written up to start with no dirt, so any dirt found afterwards comes from
	// the bud itself.
	ASSERT_EQ(ubifs_change_one_lp(c, a, c->leb_size - start, 0, 0, 0, 0), 0);
	ASSERT_EQ(replay(), 0) << log.joined();
	EXPECT_EQ(lprops(a).dirty, end - start);
	EXPECT_EQ(lprops(a).free, c->leb_size - end);
	// Deletions count as well: the highest number comes from the key of the truncation node.
	EXPECT_EQ(c->highest_inum, 71u);
}

TEST_F(replay_suite, a_bad_index_head_is_refused_before_the_log_is_read)
{
	c->ihead_offs += 8;
	EXPECT_EQ(replay(), -EINVAL);
	EXPECT_TRUE(log.contains("bad index head LEB " + std::to_string(c->ihead_lnum) + ":" +
				 std::to_string(c->ihead_offs)))
		<< log.joined();
	// Still 0, so the commit-start node was not read.
	EXPECT_EQ(c->cs_sqnum, 0u);
}

TEST_F(replay_suite, when_recovering_only_the_last_bud_of_a_head_may_end_in_a_cut_write)
{
	// last says whether bud a is the final one of its head. A power cut can only have hit the
	// write in progress, so a torn node in an earlier bud is corruption even when recovering.
	struct row {
		bool recovering, last;
		int err;
	};
	for (const row &r : {row{false, true, -EUCLEAN}, row{true, true, 0}, row{true, false, -EUCLEAN}}) {
		fresh();
		c->need_recovery = r.recovering;
		int a = bud_leb(0), b = bud_leb(1);
		j->bud(BASEHD, a, 0);
		int o = j->ino(a, 70, 1, 100);
		j->data(a, 70, 0, 100);
		int cut = j->offs(a);
		if (!r.last) {
			j->bud(BASEHD, b, 0);
			j->ino(b, 71, 1, 0);
		}
		// The intact nodes go to the flash first, so that the torn one can be placed right behind
		// them at cut.
		ASSERT_EQ(j->write(), 0);
		// An inode node the power cut: its CRC does not cover what reached the flash.
		std::vector<u8> torn = make_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ, j->next_sqnum());
		torn[150] ^= 0xFF;
		ASSERT_EQ(ubifs_leb_write(c, a, torn.data(), cut, (int)torn.size()), 0);

		EXPECT_EQ(replay(), r.err) << r.recovering << r.last << "\n" << log.joined();
		if (r.err)
			continue;
		EXPECT_EQ(at(ino(70)), std::make_pair(a, o));
		EXPECT_EQ(at(data(70, 0)).first, a);
		// The torn node's space is given back as free, not counted as dirt, and the head goes on
		// from cut.
		EXPECT_EQ(lprops(a).free, c->leb_size - cut);
		EXPECT_EQ(v->wbuf(BASEHD)->offs, cut);
		struct ubifs_scan_leb *sleb = ubifs_scan(c, a, 0, c->sbuf, 0);
		ASSERT_FALSE(IS_ERR(sleb)) << "the cut write is gone from the flash";
		EXPECT_EQ(sleb->endpt, cut);
		ubifs_scan_destroy(sleb);
	}
}

TEST_F(replay_suite, a_block_far_into_a_file_raises_its_size_at_recovery)
{
	// Has to be set before the replay, which gathers inode and data sizes for ubifs_recover_size()
	// only when recovery is needed.
	c->need_recovery = 1;
	int a = bud_leb(0);
	j->bud(BASEHD, a, 0);
	j->ino(a, 70, 1, 0);
	// Block 1048576 starts at 1048576 * 4096 = 4294967296, or 2^32, so the file must reach
	// 4294971392 bytes. Computed in 32 bits, that would wrap to 4096.
	j->data(a, 70, 1048576, 4096);
	ASSERT_EQ(replay(), 0) << log.joined();
	ASSERT_EQ(ubifs_recover_size(c, true), 0) << log.joined();
	union ubifs_key k = ino(70);
	std::vector<u8> node((size_t)UBIFS_MAX_INO_NODE_SZ);
	ASSERT_EQ(ubifs_tnc_find(c, &k, node.data(), nullptr, nullptr), 0) << log.joined();
	EXPECT_EQ(le64_to_cpu(((struct ubifs_ino_node *)node.data())->size), 4294971392ULL);
}

} // namespace
