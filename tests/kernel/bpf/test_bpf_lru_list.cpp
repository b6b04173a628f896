// LRU lists: the local free target, the forced shrink when every element is
// referenced, a callback that refuses every node, a pending node pushed
// back, and the per-CPU variant's rotation and shrink.
#include "ktest.h"
#include "support/kboot.h"
#include "support/kwarn.h"
#include <zelvo/bpf_lru_list.h>
#include <set>

namespace {

struct elem {
	u32 word;
	struct bpf_lru_node node;
	u32 hash;
	bool in_table;
};

// The table side: which elements are linked, which the callback may take.
struct table {
	std::vector<elem> elems;
	bool refuse = false;
	std::vector<elem *> deleted;
};

bool del_from(void *arg, struct bpf_lru_node *node)
{
	auto *t = (table *)arg;
	elem *e = container_of(node, elem, node);
	if (t->refuse || !e->in_table)
		return false;
	e->in_table = false;
	t->deleted.push_back(e);
	return true;
}

class bpf_lru_list : public ::testing::Test {
protected:
	void SetUp() override { ktest_boot(); }
	void TearDown() override
	{
		if (inited)
			bpf_lru_destroy(&lru);
	}
	void make(unsigned int n, bool percpu = false)
	{
		t.elems.assign(n, elem{});
		ASSERT_EQ(bpf_lru_init(&lru, percpu, __builtin_offsetof(elem, hash) - __builtin_offsetof(elem, node),
				       del_from, &t),
			  0);
		inited = true;
		bpf_lru_populate(&lru, t.elems.data(), __builtin_offsetof(elem, node), sizeof(elem), n);
	}
	// Takes a node for an element that then enters the table.
	elem *insert(u32 hash)
	{
		struct bpf_lru_node *node = bpf_lru_pop_free(&lru, hash);
		if (!node)
			return nullptr;
		elem *e = container_of(node, elem, node);
		e->in_table = true;
		return e;
	}
	// Four used elements of a four-node per-CPU list, then a fifth insert:
	// the forced pass makes the four active and evicts the oldest, whose
	// node the new element takes (the last of the returned five). The
	// other three stay active, their use bits spent.
	std::vector<elem *> three_active_one_inactive()
	{
		make(4, true);
		std::vector<elem *> order;
		for (u32 i = 0; i < 4; i++)
			order.push_back(insert(i));
		for (elem *e : order)
			bpf_lru_node_set_ref(&e->node);
		order.push_back(insert(10));
		return order;
	}
	struct bpf_lru lru = {};
	bool inited = false;
	table t;
};

TEST_F(bpf_lru_list, the_local_free_target_is_half_a_cpu_share_within_1_to_128)
{
	const struct {
		unsigned int n, target;
	} cases[] = {{1, 1}, {2, 1}, {4, 2}, {256, 128}, {258, 128}, {1000, 128}};
	for (const auto &c : cases) {
		make(c.n);
		EXPECT_EQ(lru.target_free, c.target) << c.n;
		EXPECT_EQ(lru.nr_scans, 128u);
		bpf_lru_destroy(&lru);
		inited = false;
	}
}

TEST_F(bpf_lru_list, a_pop_writes_the_hash_and_leaves_the_node_pending)
{
	make(4);
	elem *e = insert(0xabcd1234);
	ASSERT_NE(e, nullptr);
	EXPECT_EQ(e->hash, 0xabcd1234u);
	EXPECT_EQ(e->node.type, BPF_LRU_LOCAL_LIST_T_PENDING);
	EXPECT_EQ(e->node.cpu, 0);
	EXPECT_EQ(e->node.ref, 0);
}

TEST_F(bpf_lru_list, when_everything_is_referenced_a_pop_still_evicts)
{
	// The local batches run dry before the table is full: fill until the first eviction.
	make(6);
	while (t.deleted.empty())
		ASSERT_NE(insert(1), nullptr);
	t.deleted.clear();
	for (elem &e : t.elems)
		if (e.in_table)
			bpf_lru_node_set_ref(&e.node);
	// Free nodes left in the local batch go first; each new element is used at once too.
	elem *e = nullptr;
	for (int i = 0; i < 6 && t.deleted.empty(); i++) {
		e = insert(99);
		ASSERT_NE(e, nullptr) << "the forced pass takes a node whatever its bit";
		bpf_lru_node_set_ref(&e->node);
	}
	ASSERT_EQ(t.deleted.size(), 1u);
	EXPECT_EQ(e, t.deleted[0]) << "the evicted element's node is the one handed out";
}

TEST_F(bpf_lru_list, forced_eviction_takes_the_oldest_and_unreferenced_go_first)
{
	// Per-CPU lists: every pop lands on the inactive list, so the age order is known.
	for (int unused : {-1, 2}) {
		make(4, true);
		std::vector<elem *> order;
		for (u32 i = 0; i < 4; i++)
			order.push_back(insert(i));
		for (int i = 0; i < 4; i++)
			if (i != unused)
				bpf_lru_node_set_ref(&order[i]->node);
		ASSERT_NE(insert(99), nullptr) << unused;
		ASSERT_EQ(t.deleted.size(), 1u) << unused;
		EXPECT_EQ(t.deleted[0], order[unused < 0 ? 0 : unused]) << unused;
		bpf_lru_destroy(&lru);
		inited = false;
		t.deleted.clear();
	}
}

TEST_F(bpf_lru_list, a_callback_refusing_all_gives_null)
{
	make(3);
	for (u32 i = 0; i < 3; i++)
		ASSERT_NE(insert(i), nullptr);
	t.refuse = true;
	EXPECT_EQ(bpf_lru_pop_free(&lru, 7), nullptr);
	t.refuse = false;
	EXPECT_NE(bpf_lru_pop_free(&lru, 7), nullptr) << "refusal lost no node";
}

TEST_F(bpf_lru_list, a_pushed_back_pending_node_is_the_next_pop)
{
	make(8);
	elem *a = insert(1);
	elem *b = insert(2);
	ASSERT_NE(a, nullptr);
	ASSERT_NE(b, nullptr);
	a->in_table = false;
	bpf_lru_push_free(&lru, &a->node);
	EXPECT_EQ(a->node.type, BPF_LRU_LOCAL_LIST_T_FREE);
	EXPECT_EQ(insert(3), a);
	EXPECT_EQ(a->hash, 3u);
}

TEST_F(bpf_lru_list, pushing_a_free_node_is_refused_once_and_changes_nothing)
{
	ktest_expect_warning("kernel/bpf/bpf_lru_list.cpp:");
	make(4);
	elem *a = insert(1);
	a->in_table = false;
	bpf_lru_push_free(&lru, &a->node);
	unsigned int warnings = ktest_warning_count();
	bpf_lru_push_free(&lru, &a->node);
	bpf_lru_push_free(&lru, &a->node);
	EXPECT_EQ(ktest_warning_count(), warnings + 1);
	EXPECT_EQ(insert(5), a);
	EXPECT_NE(insert(6), a) << "the node was on its list once";
}

TEST_F(bpf_lru_list, per_cpu_lists_shrink_four_at_a_time_from_the_oldest)
{
	make(8, true);
	EXPECT_EQ(lru.nr_scans, 4u);
	std::vector<elem *> order;
	for (u32 i = 0; i < 8; i++) {
		elem *e = insert(i);
		ASSERT_NE(e, nullptr);
		EXPECT_EQ(e->node.type, BPF_LRU_LIST_T_INACTIVE);
		order.push_back(e);
	}
	elem *e = insert(100);
	ASSERT_NE(e, nullptr);
	ASSERT_EQ(t.deleted.size(), 4u) << "one shrink frees the per-CPU target";
	std::set<elem *> gone(t.deleted.begin(), t.deleted.end());
	for (int i = 0; i < 4; i++)
		EXPECT_TRUE(gone.count(order[i])) << i;
	// The next three come from the freed ones without another eviction.
	for (u32 i = 0; i < 3; i++)
		ASSERT_NE(insert(200 + i), nullptr);
	EXPECT_EQ(t.deleted.size(), 4u);
}

TEST_F(bpf_lru_list, per_cpu_rotation_keeps_a_referenced_node)
{
	make(4, true);
	std::vector<elem *> order;
	for (u32 i = 0; i < 4; i++)
		order.push_back(insert(i));
	bpf_lru_node_set_ref(&order[0]->node);
	ASSERT_NE(insert(9), nullptr);
	std::set<elem *> gone(t.deleted.begin(), t.deleted.end());
	EXPECT_FALSE(gone.count(order[0])) << "the referenced oldest moved to the active list";
	EXPECT_EQ(order[0]->node.type, BPF_LRU_LIST_T_ACTIVE);
}

TEST_F(bpf_lru_list, set_up_fails_cleanly_without_memory)
{
	for (bool percpu : {false, true}) {
		struct bpf_lru l = {};
		ScopedAllocFailure fail = ScopedAllocFailure::all();
		EXPECT_EQ(bpf_lru_init(&l, percpu, 0, del_from, &t), -ENOMEM) << percpu;
	}
}

TEST_F(bpf_lru_list, an_inactive_rotation_looks_at_most_at_the_scan_count)
{
	// Per-CPU lists scan 4 nodes: a used node fifth from the old end is not reached.
	make(8, true);
	std::vector<elem *> order;
	for (u32 i = 0; i < 8; i++)
		order.push_back(insert(i));
	bpf_lru_node_set_ref(&order[4]->node);
	ASSERT_NE(insert(99), nullptr);
	EXPECT_EQ(order[4]->node.type, BPF_LRU_LIST_T_INACTIVE) << "beyond the scan";
	EXPECT_EQ(order[4]->node.ref, 1);
	ASSERT_EQ(t.deleted.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(t.deleted[i], order[i]) << i;
}

TEST_F(bpf_lru_list, an_active_rotation_stops_after_the_node_first_when_it_began)
{
	std::vector<elem *> order = three_active_one_inactive();
	elem *n10 = order.back();
	order.pop_back();
	ASSERT_EQ(n10, order[0]);
	ASSERT_EQ(n10->node.type, BPF_LRU_LIST_T_INACTIVE);
	ASSERT_EQ(t.deleted.size(), 1u);
	t.deleted.clear();
	int active = 0;
	for (elem *e : order)
		if (e != n10 && e->node.type == BPF_LRU_LIST_T_ACTIVE) {
			bpf_lru_node_set_ref(&e->node);
			active++;
		}
	ASSERT_EQ(active, 3);
	// Three used active nodes are rotated once each, not again after losing their bit.
	EXPECT_EQ(insert(11), n10) << "only the one inactive element was evictable";
	EXPECT_EQ(t.deleted.size(), 1u);
	for (int i = 1; i < 4; i++)
		EXPECT_EQ(order[i]->node.type, BPF_LRU_LIST_T_ACTIVE) << i;
}

TEST_F(bpf_lru_list, an_active_rotation_moves_every_unused_node_it_reaches)
{
	std::vector<elem *> order = three_active_one_inactive();
	elem *n10 = order.back();
	order.pop_back();
	ASSERT_EQ(n10, order[0]);
	t.deleted.clear();
	for (int i = 1; i < 4; i++)
		ASSERT_EQ(order[i]->node.type, BPF_LRU_LIST_T_ACTIVE) << i;
	// The inactive list runs low: all three go inactive in one rotation, and the shrink takes all four.
	ASSERT_NE(insert(11), nullptr);
	EXPECT_EQ(std::set<elem *>(t.deleted.begin(), t.deleted.end()), std::set<elem *>(order.begin(), order.end()));
	for (int i = 1; i < 4; i++)
		EXPECT_NE(order[i]->node.type, BPF_LRU_LIST_T_ACTIVE) << i;
}

} // namespace
