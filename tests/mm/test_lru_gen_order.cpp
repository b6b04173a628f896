// The multi-generation LRU's order of cgroup vectors on a node, with
// vectors the tests place themselves: where each rotation puts a vector,
// the generation sequence moving on as the oldest one empties, walks over
// the order, and kswapd's node reclaim in this mode.
#include <vector>
#include <tuple>

#include "support/kpagecache.h"
#include "support/ktask.h"
#include "support/kboot.h"
#include <zelvo/lru_gen.h>
#include <zelvo/swap.h>
#include <zelvo/vmstat.h>
#include <zelvo/memcontrol.h>

#include "../../mm/internal.h"

static struct pglist_data *node0() { return NODE_DATA(0); }
static struct cgroup_gen_lru *order() { return &node0()->cgroup_gen_lru; }
static int oldest() { return (int)(order()->cgroup_seq % CGROUP_GENS); }
static int young() { return (int)((order()->cgroup_seq + 1) % CGROUP_GENS); }

// Where a vector is: generation, bin, place in the bin's list, the list's length (-1s: nowhere).
struct place {
	int gen = -1, bin = -1, index = -1, length = -1;
};
static place where(struct lruvec *v)
{
	place p;
	for (int g = 0; g < CGROUP_GENS; g++)
		for (int b = 0; b < CGROUP_BINS; b++) {
			int i = 0;
			struct hlist_node *n = order()->cgroup_bins[g][b].first;
			for (; !((unsigned long)n & 1); n = n->next, i++)
				if (n == &v->gen.cgroup_link)
					p = {g, b, i, -1};
			EXPECT_EQ((unsigned long)n, ((unsigned long)g << 1) | 1) << "the end marker names the generation";
			if (p.gen == g && p.bin == b)
				p.length = i;
		}
	return p;
}

struct cgroup_order : ::testing::Test {
	struct lruvec vecs[3];

	// The file suite below boots the file layer: both boot the same way.
	static void SetUpTestSuite() { ktest_pc_file::SetUpTestSuite(); }
	void SetUp() override
	{
		for (auto &v : vecs)
			lruvec_init_lists(&v);
		ASSERT_EQ((unsigned long)order()->cgroup_bins[1][7].first, 3UL) << "set up with the node";
		for (auto &v : vecs) {
			v.node = node0();
			cgroup_gen_add_lruvec(&v);
		}
	}
	void TearDown() override
	{
		for (auto &v : vecs)
			cgroup_gen_release_lruvec(&v);
		EXPECT_EQ(order()->nr_cgroups[0] + order()->nr_cgroups[1] + order()->nr_cgroups[2], 0);
	}
	long counted() { return order()->nr_cgroups[0] + order()->nr_cgroups[1] + order()->nr_cgroups[2]; }
};

TEST_F(cgroup_order, new_vectors_join_the_oldest_generation)
{
	for (auto &v : vecs) {
		EXPECT_EQ(where(&v).gen, oldest());
		EXPECT_EQ(v.gen.cgroup_gen, oldest());
	}
	EXPECT_EQ(order()->nr_cgroups[oldest()], 3);
}

TEST_F(cgroup_order, rotations_by_kind)
{
	struct {
		enum cgroup_gen_op op;
		bool young_gen, at_head;
		int seg;
	} cases[] = {
		{CGROUP_GEN_HEAD, false, true, CGROUP_SEG_HEAD},
		{CGROUP_GEN_TAIL, false, false, CGROUP_SEG_TAIL},
		{CGROUP_GEN_OLD, false, true, CGROUP_SEG_NONE},
		{CGROUP_GEN_YOUNG, true, false, CGROUP_SEG_NONE},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.op);
		unsigned long seq = order()->cgroup_seq;
		cgroup_gen_rotate(&vecs[0], c.op);
		place p = where(&vecs[0]);
		EXPECT_EQ(p.gen, c.young_gen ? young() : oldest());
		EXPECT_EQ(vecs[0].gen.cgroup_gen, p.gen);
		EXPECT_EQ(vecs[0].gen.cgroup_seg, c.seg);
		if (c.at_head)
			EXPECT_EQ(p.index, 0);
		else
			EXPECT_EQ(p.index, p.length - 1);
		EXPECT_EQ(order()->cgroup_seq, seq) << "the oldest generation still holds the others";
		EXPECT_EQ(counted(), 3);
		// Back for the next case.
		if (c.young_gen) {
			cgroup_gen_release_lruvec(&vecs[0]);
			cgroup_gen_add_lruvec(&vecs[0]);
		}
	}
}

TEST_F(cgroup_order, the_sequence_moves_on_when_the_oldest_generation_empties)
{
	unsigned long seq = order()->cgroup_seq;
	int first_young = young();
	cgroup_gen_rotate(&vecs[0], CGROUP_GEN_YOUNG);
	cgroup_gen_rotate(&vecs[1], CGROUP_GEN_YOUNG);
	EXPECT_EQ(order()->cgroup_seq, seq);
	cgroup_gen_rotate(&vecs[2], CGROUP_GEN_YOUNG);
	EXPECT_EQ(order()->cgroup_seq, seq + 1);
	EXPECT_EQ(oldest(), first_young) << "the young generation is now the oldest";
	EXPECT_EQ(order()->nr_cgroups[oldest()], 3);

	// Releasing the last vector of the oldest generation moves it on too.
	cgroup_gen_rotate(&vecs[0], CGROUP_GEN_YOUNG);
	cgroup_gen_rotate(&vecs[1], CGROUP_GEN_YOUNG);
	cgroup_gen_release_lruvec(&vecs[2]);
	EXPECT_EQ(order()->cgroup_seq, seq + 2);
	EXPECT_EQ(where(&vecs[2]).gen, -1);
	// A released vector is never put back by a late rotation.
	cgroup_gen_rotate(&vecs[2], CGROUP_GEN_YOUNG);
	EXPECT_EQ(where(&vecs[2]).gen, -1);
	EXPECT_EQ(counted(), 2);
}

TEST_F(cgroup_order, walks_move_small_vectors_to_the_tail_then_to_the_young_end)
{
	// Empty vectors give nothing: each goes to a tail first, to the young
	// end the next time it is met; once all did, the sequence moves on.
	unsigned long seq = order()->cgroup_seq;
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.target_pages = RECLAIM_BATCH;
	rr.priority = DEF_PRIORITY;
	rr.highest_zone = ZONE_MOVABLE;
	rr.allow_writepage = rr.allow_unmap = rr.allow_swap = 1;
	for (int walk = 0; walk < 3 && order()->cgroup_seq == seq; walk++) {
		lru_gen_reclaim_many(node0(), &rr);
		EXPECT_EQ(counted(), 3);
		for (auto &v : vecs) {
			place p = where(&v);
			EXPECT_EQ(p.gen, v.gen.cgroup_gen);
			if (order()->cgroup_seq == seq)
				EXPECT_TRUE(p.gen == young() || v.gen.cgroup_seg == CGROUP_SEG_TAIL);
		}
	}
	EXPECT_EQ(order()->cgroup_seq, seq + 1);
	for (auto &v : vecs)
		EXPECT_EQ(v.gen.cgroup_gen, oldest());
	EXPECT_EQ(rr.reclaimed, 0u);
}

struct lru_gen_node : ktest_pc_file {
	static void SetUpTestSuite()
	{
		ktest_pc_file::SetUpTestSuite();
		lru_gen_switch(true);
	}
};

TEST_F(lru_gen_node, kswapd_counts_this_call_but_reports_the_total)
{
	for (unsigned long i = 0; i < 64; i++)
		cache(i);
	lru_drain_local();
	// Two agings make the new folios' generation the oldest.
	struct lruvec *vec = memcg_lruvec(nullptr, node0());
	for (int i = 0; i < 2; i++) {
		ktest_tick(5);
		ASSERT_TRUE(lru_gen_try_age(vec, false));
	}
	struct reclaim_request rr = {};
	rr.gfp_mask = GFP_KERNEL;
	rr.target_pages = RECLAIM_BATCH;
	rr.priority = 0;
	rr.highest_zone = ZONE_MOVABLE;
	rr.allow_writepage = rr.allow_unmap = rr.allow_swap = 1;
	// Far past the target from earlier passes: a stop test on the total
	// would free nothing more.
	rr.reclaimed = 1000;
	node0()->kswapd_failures = 3;
	unsigned int saved = current->flags;
	current->flags |= TASKF_KSWAPD;
	task_set_reclaim_progress(current, &rr.progress);
	reclaim_node(node0(), &rr);
	task_set_reclaim_progress(current, nullptr);
	current->flags = saved;
	unsigned long freed = 64 - mapping->nrpages;
	EXPECT_GT(freed, 0u);
	EXPECT_EQ(rr.reclaimed, 1000 + freed);
	EXPECT_EQ(node0()->kswapd_failures, 0);
}
