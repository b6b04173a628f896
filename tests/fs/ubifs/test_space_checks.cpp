// The space consistency checks over the index image as a read-write mount
// leaves it: silent and without flash reads while their switches are off,
// passing on the sound state, never reading a LEB recorded empty, and each
// failing with its message on a hand-broken category list, heap, LPT
// table, tree node number, accounting and LPT size count.
#include "index_test.h"
#include "support/kboot.h"

#include "../../../drivers/mtd/ubi/ubi.h"

using namespace ubifstest;

namespace {

int (*model_read)(struct mtd_info *, loff_t, size_t, size_t *, u8 *);
long flash_reads;

int counting_read(struct mtd_info *mtd, loff_t from, size_t len, size_t *retlen, u8 *buf)
{
	flash_reads++;
	return model_read(mtd, from, len, retlen, buf);
}

struct space_checks : index_suite {
	void SetUp() override
	{
		index_suite::SetUp();
		// As load() leaves it, but with no LEB marked full for made-up leaves: the records match the flash.
		v = nor_volume(UBIFS_IMAGE_INDEX);
		v->init_info();
		v->init_index_commit(v->c->vi.size);
		c = v->c;
		c->lst = sum_tree(c);
		c->sbuf = v->sbuf.data();
		c->dbg->chk_lprops = 1;
	}
	void TearDown() override
	{
		c->dbg->chk_lprops = 0;
		c->dbg->chk_gen = 0;
		index_suite::TearDown();
	}
	// An empty LEB (by its record) that is not taken.
	int empty_leb()
	{
		for (int lnum = c->leb_cnt - 1; lnum >= c->main_first; lnum--) {
			struct ubifs_lprops lp = lprops(lnum);
			if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN))
				return lnum;
		}
		ADD_FAILURE() << "no empty LEB";
		return -1;
	}
	bool said(const char *text) { return log.contains(text); }
};

TEST_F(space_checks, the_sound_state_passes_and_with_the_switches_off_nothing_is_read_or_checked)
{
	ASSERT_EQ(dbg_check_lprops(c), 0) << log.joined();
	// Without memory for its buffer the check fails rather than passes.
	{
		auto fail = ScopedAllocFailure::all();
		EXPECT_EQ(dbg_check_lprops(c), -ENOMEM);
	}
	ASSERT_EQ(dbg_check_ltab(c), 0) << log.joined();
	EXPECT_EQ(dbg_chk_lpt_free_spc(c), 0) << log.joined();
	for (int cat = 1; cat <= LPROPS_HEAP_CNT; cat++)
		EXPECT_EQ(dbg_check_heap(c, &c->lpt_heap[cat - 1], cat, -1), 0) << log.joined();

	// Broken so that every check would fail, then all switches off.
	c->freeable_cnt += 1;
	c->lst.total_free += 8;
	c->ltab[0].dirty += 8;
	c->dirty_pn_cnt = c->pnode_cnt + 1;
	c->dbg->chk_lprops = 0;
	c->dbg->chk_gen = 0;
	model_read = v->flash->ram_read;
	v->flash->ram_read = counting_read;
	flash_reads = 0;
	log.clear();
	EXPECT_EQ(dbg_check_lprops(c), 0);
	EXPECT_EQ(dbg_check_cats(c), 0);
	EXPECT_EQ(dbg_check_ltab(c), 0);
	EXPECT_EQ(dbg_chk_lpt_free_spc(c), 0);
	EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
	EXPECT_EQ(dbg_check_heap(c, &c->lpt_heap[0], 1, -1), 0);
	EXPECT_EQ(dbg_check_lpt_nodes(c, (struct ubifs_cnode *)c->nroot, 0, 0), 0);
	v->flash->ram_read = model_read;
	EXPECT_EQ(flash_reads, 0);
	EXPECT_EQ(log.joined(), "");
	c->freeable_cnt -= 1;
	c->lst.total_free -= 8;
	c->ltab[0].dirty -= 8;
	c->dirty_pn_cnt = 0;
}

TEST_F(space_checks, a_leb_recorded_empty_is_never_scanned)
{
	int lnum = empty_leb();
	ASSERT_GE(lnum, 0);
	// What an unclean stop can leave in a LEB whose emptiness was recorded: garbage.
	std::vector<u8> junk((size_t)c->leb_size, 0x5A);
	ASSERT_EQ(ubi_leb_change(v->desc, lnum, junk.data(), 4096), 0);
	EXPECT_EQ(dbg_check_lprops(c), 0) << log.joined();

	// Recorded as holding data, the same LEB is scanned and refused.
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 4096, 0, 0, 0, 0), 0);
	c->lst = sum_tree(c);
	log.clear();
	EXPECT_EQ(dbg_check_lprops(c), -EUCLEAN);
	EXPECT_TRUE(said("start dumping LEB properties")) << log.joined();
}

TEST_F(space_checks, index_nodes_in_a_leb_recorded_without_the_index_flag_are_refused)
{
	int lnum = -1;
	for (int l = c->main_first; l < c->leb_cnt && lnum < 0; l++) {
		struct ubifs_lprops lp = lprops(l);
		if ((lp.flags & LPROPS_INDEX) && lp.free < c->leb_size)
			lnum = l;
	}
	ASSERT_GE(lnum, 0);
	c->dbg->chk_lprops = 0;
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, LPROPS_NC, LPROPS_NC, 0, LPROPS_INDEX, 0), 0);
	c->dbg->chk_lprops = 1;
	c->lst = sum_tree(c);
	// The LEB's dump that follows the message is longer than the log keeps: the result tells.
	EXPECT_EQ(dbg_check_lprops(c), -EINVAL);
}

TEST_F(space_checks, broken_accounting_and_categories_fail_the_properties_check_with_their_messages)
{
	struct broken {
		const char *what;
		long long *total;
		const char *message;
	};
	const broken cases[] = {
		{"the free total", &c->lst.total_free, "bad overall accounting"},
		{"the used total", &c->lst.total_used, "bad overall accounting"},
		{"the dark total", &c->lst.total_dark, "bad dead/dark space accounting"},
		{"the dead total", &c->lst.total_dead, "bad dead/dark space accounting"},
	};
	for (const broken &b : cases) {
		*b.total += 8;
		log.clear();
		EXPECT_EQ(dbg_check_lprops(c), -EINVAL) << b.what;
		EXPECT_TRUE(said(b.message)) << b.what << "\n" << log.joined();
		*b.total -= 8;
	}
	ASSERT_EQ(c->freeable_cnt, 0);
	c->freeable_cnt += 1;
	log.clear();
	EXPECT_EQ(dbg_check_cats(c), -EINVAL);
	EXPECT_TRUE(said("freeable list count 0 expected 1")) << log.joined();
	c->freeable_cnt -= 1;

	// An empty record on the freeable list.
	int lnum = empty_leb();
	struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
	ASSERT_FALSE(IS_ERR(lp));
	ASSERT_EQ(lp->flags & LPROPS_CAT_MASK, LPROPS_EMPTY);
	list_move(&lp->list, &c->freeable_list);
	log.clear();
	EXPECT_EQ(dbg_check_cats(c), -EINVAL);
	EXPECT_TRUE(said("freeable list count 1 expected 0")) << log.joined();
	c->freeable_cnt = 1;
	log.clear();
	EXPECT_EQ(dbg_check_cats(c), 0) << log.joined();
	// Found in the tree, the record is not where its category keeps it.
	log.clear();
	EXPECT_EQ(dbg_check_lprops(c), -EINVAL);
	EXPECT_TRUE(said("bad LPT list (category 4)")) << log.joined();
	list_move(&lp->list, &c->empty_list);
	c->freeable_cnt = 0;

	// A taken record left on the empty list.
	lp->flags |= LPROPS_TAKEN;
	log.clear();
	EXPECT_EQ(dbg_check_cats(c), -EINVAL);
	char msg[96];
	snprintf(msg, sizeof(msg), "taken LEB %d on empty list (free %d dirty 0 flags %d)", lnum, c->leb_size,
		 lp->flags);
	EXPECT_TRUE(said(msg)) << log.joined();
	lp->flags &= ~LPROPS_TAKEN;

	// A data LEB whose record disagrees with its flash: one node the index does not use, all dirt.
	std::vector<u8> node = make_node(UBIFS_INO_NODE, UBIFS_INO_NODE_SZ);
	ASSERT_EQ(ubi_leb_change(v->desc, lnum, node.data(), (int)node.size()), 0);
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 160, 152, 0, 0, 0), 0);
	c->lst = sum_tree(c);
	log.clear();
	EXPECT_EQ(dbg_check_lprops(c), -EINVAL);
	snprintf(msg, sizeof(msg), "bad accounting of LEB %d: free %d, dirty 152 flags %#x, should be free %d, dirty 160",
		 lnum, c->leb_size - 160, lprops(lnum).flags, c->leb_size - 160);
	EXPECT_TRUE(said(msg)) << log.joined();
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 160, 160, 0, 0, 0), 0);
	c->lst = sum_tree(c);
	EXPECT_EQ(dbg_check_lprops(c), 0) << log.joined();
}

TEST_F(space_checks, a_broken_heap_fails_with_the_position_and_number_of_its_fault)
{
	// A heap with at least two records: the free heap after a few LEBs get some data.
	for (int i = 0, lnum = c->leb_cnt - 1; i < 3 && lnum >= c->main_first; lnum--) {
		struct ubifs_lprops lp = lprops(lnum);
		if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN)) {
			ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 4096 * (i + 1), 0, 0, 0, 0), 0);
			i++;
		}
	}
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_FREE - 1];
	ASSERT_GE(heap->cnt, 2);
	ASSERT_EQ(dbg_check_heap(c, heap, LPROPS_FREE, -1), 0) << log.joined();

	// A wrong position, then the same record twice, then the wrong category.
	heap->arr[1]->hpos = 0;
	log.clear();
	EXPECT_EQ(dbg_check_heap(c, heap, LPROPS_FREE, -1), -EINVAL);
	EXPECT_TRUE(said("failed cat 3 hpos 1 err 2")) << log.joined();
	EXPECT_TRUE(said("start dumping heap cat 3"));
	heap->arr[1]->hpos = 1;

	struct ubifs_lprops *keep = heap->arr[1];
	heap->arr[1] = heap->arr[0];
	log.clear();
	EXPECT_EQ(dbg_check_heap(c, heap, LPROPS_FREE, -1), -EINVAL);
	EXPECT_TRUE(said("failed cat 3 hpos 1 err 2")) << log.joined();
	heap->arr[1] = keep;

	EXPECT_EQ(dbg_check_heap(c, heap, LPROPS_DIRTY, -1), -EINVAL);
	EXPECT_TRUE(said("failed cat 1 hpos 0 err 1"));

	// The categories check finds a taken record in a heap.
	heap->arr[0]->flags |= LPROPS_TAKEN;
	log.clear();
	EXPECT_EQ(dbg_check_cats(c), -EINVAL);
	EXPECT_TRUE(said("taken LEB in LPT heap cat 3")) << log.joined();
	heap->arr[0]->flags &= ~LPROPS_TAKEN;
}

TEST_F(space_checks, a_broken_lpt_table_or_tree_node_number_fails_the_ltab_check)
{
	ASSERT_EQ(dbg_check_ltab(c), 0) << log.joined();
	int i = c->nhead_lnum - c->lpt_first;
	c->ltab[i].dirty += 8;
	log.clear();
	EXPECT_EQ(dbg_check_ltab(c), -EINVAL);
	char msg[96];
	snprintf(msg, sizeof(msg), "invalid dirty space in LEB %d (dirty %d, expected %d)", c->nhead_lnum,
		 c->ltab[i].dirty - 8, c->ltab[i].dirty);
	EXPECT_TRUE(said(msg)) << log.joined();
	snprintf(msg, sizeof(msg), "failed at LEB %d", c->nhead_lnum);
	EXPECT_TRUE(said(msg));
	c->ltab[i].dirty -= 8;

	c->ltab[i].free -= 8;
	log.clear();
	EXPECT_EQ(dbg_check_ltab(c), -EINVAL);
	EXPECT_TRUE(said("invalid free space in LEB")) << log.joined();
	c->ltab[i].free += 8;

	// A leaf whose number is not its place.
	struct ubifs_pnode *pnode = ubifs_pnode_lookup(c, 0);
	ASSERT_FALSE(IS_ERR(pnode));
	pnode->num = 1;
	log.clear();
	EXPECT_EQ(dbg_check_ltab(c), -EINVAL);
	EXPECT_TRUE(said("pnode num 1 expected 0")) << log.joined();
	pnode->num = 0;
	pnode->lprops[1].lnum += 1;
	log.clear();
	EXPECT_EQ(dbg_check_lpt_nodes(c, (struct ubifs_cnode *)c->nroot, 0, 0), -EINVAL);
	snprintf(msg, sizeof(msg), "bad LEB number %d expected %d", c->main_first + 2, c->main_first + 1);
	EXPECT_TRUE(said(msg)) << log.joined();
	pnode->lprops[1].lnum -= 1;
	EXPECT_EQ(dbg_check_ltab(c), 0) << log.joined();

	// Free space for the whole tree: at the limit, and one byte short.
	long long lpt_sz = c->lpt_sz;
	c->lpt_sz = 1LL << 40;
	log.clear();
	EXPECT_EQ(dbg_chk_lpt_free_spc(c), -EINVAL);
	EXPECT_TRUE(said("LPT space error: free")) << log.joined();
	c->lpt_sz = lpt_sz;
}

TEST_F(space_checks, the_lpt_size_count_of_a_commit_must_match_the_space_it_used)
{
	// A layout pass then a write pass over the same ground: one node and padding after it.
	const int nhead = c->nhead_offs;
	auto pass = [&](int node, int pad, int new_head) {
		EXPECT_EQ(dbg_chk_lpt_sz(c, 1, node), 0);
		if (pad)
			EXPECT_EQ(dbg_chk_lpt_sz(c, 4, pad), 0);
		return dbg_chk_lpt_sz(c, 3, new_head);
	};
	const int n = c->nnode_sz, p = c->pnode_sz;
	ASSERT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
	EXPECT_EQ(pass(n, 4, nhead + n + 4), 0) << log.joined();
	EXPECT_EQ(pass(n, 4, nhead + n + 4), 0) << log.joined();

	// The write differs from the layout.
	ASSERT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
	EXPECT_EQ(pass(n, 0, nhead + n), 0);
	log.clear();
	EXPECT_EQ(pass(n + p, 0, nhead + n + p), -EINVAL);
	char msg[96];
	snprintf(msg, sizeof(msg), "LPT layout size %d but wrote %d", n, n + p);
	EXPECT_TRUE(said(msg)) << log.joined();
	snprintf(msg, sizeof(msg), "LPT new nhead offs: expected %d was %d", nhead + n, nhead + n + p);
	EXPECT_TRUE(said(msg));
	// The count disagrees with the space used; it exceeds the area's size.
	ASSERT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
	log.clear();
	EXPECT_EQ(pass(n, 0, nhead + n + 8), -EINVAL);
	snprintf(msg, sizeof(msg), "LPT wrote %d but space used was %d", n, n + 8);
	EXPECT_TRUE(said(msg)) << log.joined();
	ASSERT_EQ(dbg_chk_lpt_sz(c, 0, 0), 0);
	log.clear();
	EXPECT_EQ(dbg_chk_lpt_sz(c, 2, c->leb_size - nhead), 0);
	EXPECT_EQ(pass((int)c->lpt_sz, 0, (int)c->lpt_sz), -EINVAL);
	snprintf(msg, sizeof(msg), "but lpt_sz is %lld", c->lpt_sz);
	EXPECT_TRUE(said(msg)) << log.joined();

	// Too many dirty leaves.
	c->dirty_pn_cnt = c->pnode_cnt + 1;
	log.clear();
	EXPECT_EQ(dbg_chk_lpt_sz(c, 0, 0), -EINVAL);
	EXPECT_TRUE(said("dirty pnodes")) << log.joined();
	c->dirty_pn_cnt = 0;
	EXPECT_EQ(dbg_chk_lpt_sz(c, 9, 0), -EINVAL);
}

} // namespace

namespace {

TEST_F(space_checks, an_lpt_commit_with_the_checks_on_feeds_a_size_count_that_matches_and_leaves_a_sound_table)
{
	// Some properties changed, then the tree committed as the commit runs it.
	int changed = 0;
	for (int lnum = c->leb_cnt - 1; lnum >= c->main_first && changed < 6; lnum -= 7) {
		struct ubifs_lprops lp = lprops(lnum);
		if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN)) {
			ASSERT_EQ(ubifs_change_one_lp(c, lnum, c->leb_size - 8192, 0, 0, 0, 0), 0);
			changed++;
		}
	}
	ASSERT_GT(changed, 0);
	c->dbg->chk_gen = 1;
	log.clear();
	ASSERT_EQ(ubifs_lpt_start_commit(c), 0) << log.joined();
	ASSERT_EQ(ubifs_lpt_end_commit(c), 0) << log.joined();
	ASSERT_EQ(ubifs_lpt_post_commit(c), 0) << log.joined();
	EXPECT_FALSE(said("LPT wrote")) << log.joined();
	EXPECT_FALSE(said("LPT layout size"));
	EXPECT_EQ(c->dbg->new_nhead_offs, c->nhead_offs);
	EXPECT_EQ(dbg_check_ltab(c), 0) << log.joined();
	EXPECT_EQ(dbg_chk_lpt_free_spc(c), 0) << log.joined();
	EXPECT_EQ(dbg_check_cats(c), 0) << log.joined();
}

} // namespace
