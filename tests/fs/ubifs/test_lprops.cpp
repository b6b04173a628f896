// LEB properties records: categories, dark space, the one change routine
// and what it keeps (totals, categories, heap order), full heaps, the
// single-LEB calls and their failure, and the space dumps' exact lines.
#include "lpt_test.h"

using namespace ubifstest;

namespace {

struct lprops : dflt_tree {
	void SetUp() override
	{
		dflt_tree::SetUp();
		ASSERT_EQ(make(600, 2048), 0);
		as_mounted();
		log.clear();
	}
	// Changes LEB lnum under the lock and checks the totals still equal the records' sum.
	const struct ubifs_lprops *change(int lnum, int free, int dirty, int flags)
	{
		mutex_lock(&c->lp_mutex);
		const struct ubifs_lprops *lp = ubifs_lpt_lookup(c, lnum);
		EXPECT_FALSE(IS_ERR(lp));
		// As every caller passes them: the record's category bits kept.
		if (flags != (int)LPROPS_NC)
			flags |= lp->flags & LPROPS_CAT_MASK;
		lp = ubifs_change_lp(c, lp, free, dirty, flags, 0);
		struct ubifs_lp_stats s = sum_tree(c);
		mutex_unlock(&c->lp_mutex);
		EXPECT_TRUE(same_stats(s, c->lst)) << "change of LEB " << lnum;
		return lp;
	}
	int cat(const struct ubifs_lprops *lp) { return lp->flags & LPROPS_CAT_MASK; }
};

TEST_F(lprops, categories_of_records)
{
	const int L = c->leb_size, W = c->dead_wm;
	struct {
		int free, dirty, flags, cat;
	} cases[] = {
		{ L, 0, 0, LPROPS_EMPTY },
		{ L, 0, LPROPS_TAKEN, LPROPS_UNCAT },
		{ 1000, L - 1000, 0, LPROPS_FREEABLE },
		{ 1000, L - 1000, LPROPS_INDEX, LPROPS_FRDI_IDX },
		{ 0, c->min_idx_node_sz, LPROPS_INDEX, LPROPS_DIRTY_IDX },
		{ 0, c->min_idx_node_sz - 8, LPROPS_INDEX, LPROPS_UNCAT },
		{ 0, W, 0, LPROPS_DIRTY },
		{ 8, W - 8, 0, LPROPS_FREE },
		{ 0, W - 8, 0, LPROPS_UNCAT },
		{ 1000, 1000, 0, LPROPS_FREE }, // dirty == free is never dirty
		{ W, W + 8, 0, LPROPS_DIRTY },
		{ 0, 0, 0, LPROPS_UNCAT },
	};
	for (auto &t : cases) {
		struct ubifs_lprops lp = {};
		lp.free = t.free;
		lp.dirty = t.dirty;
		lp.flags = t.flags;
		EXPECT_EQ(ubifs_categorize_lprops(c, &lp), t.cat) << t.free << " " << t.dirty << " " << t.flags;
	}
}

TEST_F(lprops, dark_space)
{
	const int D = c->dark_wm;
	EXPECT_EQ(ubifs_calc_dark(c, D - 8), D - 8);
	EXPECT_EQ(ubifs_calc_dark(c, D), D - 56);
	EXPECT_EQ(ubifs_calc_dark(c, D + 48), D - 8);
	EXPECT_EQ(ubifs_calc_dark(c, D + 56), D);
	EXPECT_EQ(ubifs_calc_dark(c, c->leb_size), D);
}

TEST_F(lprops, changes_keep_totals_and_round_to_8)
{
	int lnum = c->main_first + 10;
	long long free0 = c->lst.total_free;
	const struct ubifs_lprops *lp = change(lnum, 5, 0, LPROPS_NC);
	EXPECT_EQ(lp->free, 8);
	EXPECT_EQ(c->lst.total_free, free0 + 8 - c->leb_size);
	EXPECT_EQ(cat(lp), LPROPS_FREE);
	lp = change(lnum, LPROPS_NC, 13, LPROPS_NC);
	EXPECT_EQ(lp->dirty, 16);
	EXPECT_EQ(c->lst.total_dead, 24);

	// A taken empty LEB counts in both; clearing the flag only in empty_lebs.
	int empty0 = c->lst.empty_lebs;
	lp = change(lnum + 1, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN);
	EXPECT_EQ(c->lst.empty_lebs, empty0);
	EXPECT_EQ(c->lst.taken_empty_lebs, 1);
	EXPECT_EQ(cat(lp), LPROPS_UNCAT);
	lp = change(lnum + 1, LPROPS_NC, LPROPS_NC, 0);
	EXPECT_EQ(c->lst.empty_lebs, empty0);
	EXPECT_EQ(c->lst.taken_empty_lebs, 0);
	EXPECT_EQ(cat(lp), LPROPS_EMPTY);

	// An index LEB is out of used, dead and dark.
	lp = change(lnum + 2, 4096, 30000, LPROPS_NC);
	long long used = c->lst.total_used, dark = c->lst.total_dark;
	int idx = c->lst.idx_lebs;
	lp = change(lnum + 2, LPROPS_NC, LPROPS_NC, LPROPS_INDEX);
	EXPECT_EQ(c->lst.idx_lebs, idx + 1);
	EXPECT_EQ(c->lst.total_used, used - (c->leb_size - 34096));
	EXPECT_EQ(c->lst.total_dark, dark - ubifs_calc_dark(c, 34096));
	EXPECT_EQ(cat(lp), LPROPS_DIRTY_IDX);
	EXPECT_EQ(c->idx_gc_cnt, 0);
}

TEST_F(lprops, no_change_still_restores_heap_order)
{
	// Above the root inode's LEB (65248 free), below an empty one.
	for (int i = 0; i < 5; i++)
		change(c->main_first + 20 + i, 65256 + 8 * i, 0, LPROPS_NC);
	mutex_lock(&c->lp_mutex);
	EXPECT_EQ(ubifs_fast_find_free(c)->free, 65256 + 32);
	// The key moves behind the heap's back; a change of nothing puts it in its place.
	struct ubifs_lprops *low = ubifs_lpt_lookup(c, c->main_first + 20);
	struct ubifs_lp_stats before = c->lst;
	low->free = 65400;
	before.total_free += 144;
	c->lst.total_free += 144;
	c->lst.total_used -= 144;
	before.total_used -= 144;
	ubifs_change_lp(c, low, LPROPS_NC, LPROPS_NC, LPROPS_NC, 0);
	EXPECT_EQ(ubifs_fast_find_free(c), low);
	EXPECT_TRUE(same_stats(before, c->lst));
	mutex_unlock(&c->lp_mutex);
}

// Sifting down, a record smaller than two equal children goes to the first of them.
TEST_F(lprops, sifting_down_takes_the_first_of_two_equal_children)
{
	for (int i = 0; i < 6; i++)
		change(c->main_first + 20 + i, 65256 + 8 * i, 0, LPROPS_NC);
	mutex_lock(&c->lp_mutex);
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_FREE - 1];
	ASSERT_GE(heap->cnt, 3);
	struct ubifs_lprops *root = heap->arr[0], *left = heap->arr[1], *right = heap->arr[2];
	// Behind the heap's back: both children as large as the larger one, the root below them.
	const int x = std::max(left->free, right->free);
	long long delta = (x - left->free) + (x - right->free) + (8 - root->free);
	left->free = right->free = x;
	root->free = 8;
	c->lst.total_free += delta;
	c->lst.total_used -= delta;
	ubifs_change_lp(c, root, LPROPS_NC, LPROPS_NC, LPROPS_NC, 0);
	EXPECT_EQ(heap->arr[0], left);
	EXPECT_EQ(heap->arr[2], right);
	for (int i = 0; i < heap->cnt; i++) {
		EXPECT_EQ(heap->arr[i]->hpos, i);
		if (i)
			EXPECT_GE(heap->arr[(i - 1) / 2]->free, heap->arr[i]->free) << i;
	}
	mutex_unlock(&c->lp_mutex);
}

TEST_F(lprops, a_full_heap_admits_only_a_larger_key)
{
	// 256 free LEBs of 8 * (1000 + i) bytes fill the free heap.
	for (int i = 0; i < LPT_HEAP_SZ; i++)
		change(c->main_first + 10 + i, 8 * (1000 + i), 0, LPROPS_NC);
	struct ubifs_lpt_heap *heap = &c->lpt_heap[LPROPS_FREE - 1];
	ASSERT_EQ(heap->cnt, LPT_HEAP_SZ);
	int in_cat = c->in_a_category_cnt;

	std::vector<struct ubifs_lprops *> before(heap->arr, heap->arr + heap->cnt);
	const struct ubifs_lprops *small = change(c->main_first + 300, 8, 0, LPROPS_NC);
	EXPECT_EQ(cat(small), LPROPS_UNCAT);
	EXPECT_EQ(std::vector<struct ubifs_lprops *>(heap->arr, heap->arr + heap->cnt), before);

	const struct ubifs_lprops *big_one = change(c->main_first + 301, 65400, 0, LPROPS_NC);
	EXPECT_EQ(cat(big_one), LPROPS_FREE);
	EXPECT_EQ(heap->cnt, LPT_HEAP_SZ);
	EXPECT_EQ(heap->arr[0], big_one);
	// Exactly one former member left for "not categorized"; the category count is unchanged.
	int evicted = 0;
	for (auto *lp : before)
		if (cat(lp) == LPROPS_UNCAT)
			evicted += 1;
	EXPECT_EQ(evicted, 1);
	EXPECT_EQ(c->in_a_category_cnt, in_cat);
	for (int i = 0; i < heap->cnt; i++) {
		EXPECT_EQ(heap->arr[i]->hpos, i);
		if (i)
			EXPECT_GE(heap->arr[(i - 1) / 2]->free, heap->arr[i]->free);
	}

	// A key equal to its candidate slot's stays out; 8 bytes more take the slot.
	const int lnum = c->main_first + 302;
	mutex_lock(&c->lp_mutex);
	const struct ubifs_lprops *rec = ubifs_lpt_lookup_dirty(c, lnum);
	mutex_unlock(&c->lp_mutex);
	ASSERT_FALSE(IS_ERR(rec));
	const int b = LPT_HEAP_SZ / 2 - 1;
	int cpos = (int)(((uintptr_t)rec >> 4) & b) + b;
	struct ubifs_lprops *slot = heap->arr[cpos];
	before.assign(heap->arr, heap->arr + heap->cnt);
	const struct ubifs_lprops *equal = change(lnum, slot->free, 0, LPROPS_NC);
	ASSERT_EQ(equal, rec);
	EXPECT_EQ(cat(equal), LPROPS_UNCAT);
	EXPECT_EQ(cat(slot), LPROPS_FREE);
	EXPECT_EQ(std::vector<struct ubifs_lprops *>(heap->arr, heap->arr + heap->cnt), before);
	const struct ubifs_lprops *larger = change(lnum, slot->free + 8, 0, LPROPS_NC);
	EXPECT_EQ(cat(larger), LPROPS_FREE);
	EXPECT_EQ(cat(slot), LPROPS_UNCAT);
}

TEST_F(lprops, single_leb_calls_and_their_failure)
{
	int lnum = c->main_first + 40;
	ASSERT_EQ(ubifs_change_one_lp(c, lnum, 2048, 64, LPROPS_TAKEN, 0, 2), 0);
	EXPECT_EQ(c->idx_gc_cnt, 2);
	ASSERT_EQ(ubifs_update_one_lp(c, lnum, LPROPS_NC, 64, 0, LPROPS_TAKEN), 0);
	struct ubifs_lprops lp;
	ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
	EXPECT_EQ(lp.free, 2048);
	EXPECT_EQ(lp.dirty, 128);
	EXPECT_EQ(lp.flags & LPROPS_TAKEN, 0);

	// A leaf that cannot be read: the message, the error, and nothing changed.
	struct ubifs_lp_stats before = c->lst;
	ubifs_lpt_free(c, 0);
	ASSERT_EQ(ubifs_lpt_init(c, 1, 0), 0);
	c->lst = before;
	v->flash->power_lost = true;
	log.clear();
	EXPECT_EQ(ubifs_change_one_lp(c, lnum, 0, 0, 0, 0, 0), -EIO);
	EXPECT_TRUE(log.contains("cannot change properties of LEB " + std::to_string(lnum) + ", error -5"));
	EXPECT_EQ(ubifs_update_one_lp(c, lnum, 0, 0, 0, 0), -EIO);
	EXPECT_TRUE(log.contains("cannot update properties of LEB " + std::to_string(lnum) + ", error -5"));
	EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), -EIO);
	EXPECT_TRUE(log.contains("cannot read properties of LEB " + std::to_string(lnum) + ", error -5"));
	EXPECT_TRUE(same_stats(before, c->lst));
	EXPECT_FALSE(mutex_is_locked(&c->lp_mutex));
	v->flash->power_lost = false;
}

TEST_F(lprops, dump_lines)
{
	// Index, taken and free LEBs, and the GC LEB.
	int base = c->main_first + 50;
	change(base, 4096, 30000, LPROPS_INDEX);
	change(base + 1, 8192, 16, LPROPS_TAKEN);
	change(base + 2, 60000, 5000, LPROPS_NC);
	c->gc_lnum = base + 2;
	struct ubifs_lprops lp;
	log.clear();
	for (int i = 0; i < 3; i++) {
		ASSERT_EQ(ubifs_read_one_lp(c, base + i, &lp), 0);
		ubifs_dump_lprop(c, &lp);
	}
	char want[3][200];
	snprintf(want[0], 200,
		 "LEB %-7d free 4096     dirty 30000    used 31312    free + dirty 34096    flags 0x22 (dirty index)",
		 base);
	snprintf(want[1], 200,
		 "LEB %-7d free 8192     dirty 16       used 57200    free + dirty 8208     dark 4256 dead 0    "
		 "nodes fit 1   flags 0x10 (taken)",
		 base + 1);
	snprintf(want[2], 200,
		 "LEB %-7d free 60000    dirty 5000     used 408      free + dirty 65000    dark 4256 dead 0    "
		 "nodes fit 15  flags 0x3  (free, GC LEB)",
		 base + 2);
	std::vector<std::string> t = log.texts();
	ASSERT_EQ(t.size(), 3u) << log.joined();
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(t[i], want[i]);

	// A bud names its journal head, as the head's current LEB or as one it filled before.
	struct ubifs_jhead heads[3] = {};
	for (auto &h : heads) {
		INIT_LIST_HEAD(&h.buds_list);
		h.wbuf.lnum = -1;
	}
	c->jheads = heads;
	c->jhead_cnt = 3;
	heads[BASEHD].wbuf.lnum = base + 3;
	struct ubifs_bud head_bud = {base + 3, 0, BASEHD, {}, {}}, earlier = {base + 4, 0, BASEHD, {}, {}};
	ubifs_add_bud(c, &head_bud);
	ubifs_add_bud(c, &earlier);
	log.clear();
	for (int lnum : {base + 3, base + 4}) {
		ASSERT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
		ubifs_dump_lprop(c, &lp);
	}
	t = log.texts();
	ASSERT_EQ(t.size(), 2u) << log.joined();
	EXPECT_NE(t[0].find(", jhead 1 (base))"), std::string::npos) << t[0];
	EXPECT_NE(t[1].find(", bud of jhead 1 (base))"), std::string::npos) << t[1];
	for (struct ubifs_bud *b : {&head_bud, &earlier}) {
		rb_erase(&b->rb, &c->buds);
		list_del(&b->list);
	}
	c->bud_bytes = 0;
	c->jheads = nullptr;
	c->jhead_cnt = 0;

	log.clear();
	struct ubifs_lp_stats lst = { 590, 0, 2, 1000, 2000, 3000, 4000, 5000 };
	ubifs_dump_lstats(&lst);
	t = log.texts();
	ASSERT_EQ(t.size(), 3u);
	EXPECT_NE(t[0].find(") Lprops statistics: empty_lebs 590, idx_lebs  2"), std::string::npos) << t[0];
	EXPECT_EQ(t[1], "\ttaken_empty_lebs 0, total_free 1000, total_dirty 2000");
	EXPECT_EQ(t[2], "\ttotal_used 3000, total_dark 5000, total_dead 4000");

	log.clear();
	ubifs_dump_lpt_info(c);
	t = log.texts();
	ASSERT_EQ(t.size(), 1u + 18 + 3 + 2) << log.joined();
	EXPECT_NE(t[0].find(") dumping LPT information"), std::string::npos);
	EXPECT_EQ(t[1], "\tlpt_sz:        " + std::to_string(c->lpt_sz));
	EXPECT_EQ(t[2], "\tpnode_sz:      16");
	EXPECT_EQ(t[3], "\tnnode_sz:      12");
	EXPECT_EQ(t[7], "\tlpt_hght:      5");
	EXPECT_EQ(t[18], "\tlnum_bits:     11");
	EXPECT_EQ(t[19], "\tLPT root is at " + std::to_string(c->lpt_lnum) + ":" + std::to_string(c->lpt_offs));
	EXPECT_EQ(t[21], "\tLPT ltab is at " + std::to_string(c->ltab_lnum) + ":" + std::to_string(c->ltab_offs));
	EXPECT_EQ(t[23], "\tLPT LEB 4 free 65408 dirty 0 tgc 0 cmt 0");

	// Every main LEB, between the frame lines.
	log.clear();
	ubifs_dump_lprops(c);
	t = log.texts();
	ASSERT_EQ(t.size(), (size_t)(2 + 3 + c->main_lebs));
	EXPECT_NE(t.back().find("finish dumping LEB properties"), std::string::npos);
	EXPECT_EQ(t[4 + 50], want[0]);

	log.clear();
	ubifs_dump_lpt_lebs(c);
	EXPECT_TRUE(log.contains("LEB 3:0, pnode")) << log.joined();
	EXPECT_TRUE(log.contains("LEB 3:" + std::to_string(c->ltab_offs) + ", ltab"));
	EXPECT_TRUE(log.contains("LEB 4:0, free 65408 bytes"));
}

} // namespace
