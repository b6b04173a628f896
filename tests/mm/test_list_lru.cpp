// List LRUs: adding and removing with the counts, walks with their budget
// and every callback status (restarts look the list up again), the private
// move, the interrupt-masked walk, and destroying a never-made list.
#include <functional>
#include <vector>
#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/list_lru.h>
#include <zelvo/irqflags.h>

// Puts five numbered items on a list_lru before each fixture test and checks what adding, deleting
// and walking do to their order and to the two counts, per list and per node. A walk goes through
// walk_cb(), which notes the item's number and lets the test's own step function choose the
// status. The items belong to the test and not to the LRU, so taking one off a list frees nothing.
struct item {
	struct list_head link;
	int n;
};

// seen holds one entry per callback, so an item visited again after a restart appears again.
struct walk_state {
	std::function<enum lru_walk_status(struct item *, struct lru_item_list *)> step;
	std::vector<int> seen;
};

static enum lru_walk_status walk_cb(struct list_head *link, struct lru_item_list *list, spinlock_t *, void *arg)
{
	auto *w = (walk_state *)arg;
	struct item *it = container_of(link, struct item, link);
	w->seen.push_back(it->n);
	return w->step(it, list);
}

struct list_lrus : ::testing::Test {
	static void SetUpTestSuite() { ktest_boot(); }
	struct list_lru lru = {};
	struct item items[5];

	void SetUp() override
	{
		ASSERT_EQ(list_lru_init(&lru), 0);
		for (int i = 0; i < 5; i++) {
			items[i].n = i;
			// The link must be initialised first: list_lru_add() refuses an item whose link is not
			// empty, which is how a double add is caught.
			INIT_LIST_HEAD(&items[i].link);
			ASSERT_TRUE(list_lru_add(&lru, &items[i].link));
		}
	}
	void TearDown() override { list_lru_destroy(&lru); }
	std::vector<int> order()
	{
		std::vector<int> v;
		struct item *it;
		list_for_each_entry(it, &lru.nodes[0].root_list.list, link)
			v.push_back(it->n);
		return v;
	}
	// The budget is passed by value, so what is left of it is lost; a test that needs the
	// remainder calls the walk itself.
	unsigned long walk(walk_state &w, unsigned long budget)
	{
		return list_lru_walk_one(&lru, 0, nullptr, walk_cb, &w, &budget);
	}
};

TEST_F(list_lrus, add_and_delete_keep_the_counts)
{
	EXPECT_EQ(order(), (std::vector<int>{0, 1, 2, 3, 4}));
	EXPECT_FALSE(list_lru_add(&lru, &items[2].link));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 5u);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 5);

	EXPECT_TRUE(list_lru_del(&lru, &items[2].link));
	EXPECT_FALSE(list_lru_del(&lru, &items[2].link));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 4u);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 4);
	EXPECT_TRUE(list_empty(&items[2].link));
	EXPECT_TRUE(list_lru_add(&lru, &items[2].link));
	EXPECT_EQ(order(), (std::vector<int>{0, 1, 3, 4, 2}));
}

TEST_F(list_lrus, budget_counts_every_callback)
{
	walk_state w;
	w.step = [](struct item *, struct lru_item_list *) { return LRU_WALK_SKIP; };
	EXPECT_EQ(walk(w, 0), 0u);
	EXPECT_TRUE(w.seen.empty());

	// Three calls over five items, whatever the callbacks answer.
	for (int status : {LRU_WALK_ROTATE, LRU_WALK_SKIP, LRU_WALK_RESTART, LRU_WALK_REMOVED}) {
		SCOPED_TRACE(status);
		walk_state w3;
		w3.step = [status](struct item *it, struct lru_item_list *l) {
			// A removal status only reports what the callback has done, so the item must be
			// isolated before it is returned. The removing round comes last because it alone
			// shrinks the list, from 5 items to 2.
			if (status == LRU_WALK_REMOVED)
				list_lru_isolate(l, &it->link);
			return (enum lru_walk_status)status;
		};
		unsigned long budget = 3;
		unsigned long isolated = list_lru_walk_node(&lru, 0, walk_cb, &w3, &budget);
		EXPECT_EQ(w3.seen.size(), 3u);
		EXPECT_EQ(budget, 0u);
		EXPECT_EQ(isolated, status == LRU_WALK_REMOVED ? 3u : 0u);
	}
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 2u);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 2);
}

TEST_F(list_lrus, rotate_moves_to_the_tail)
{
	walk_state w;
	w.step = [](struct item *it, struct lru_item_list *) { return it->n < 2 ? LRU_WALK_ROTATE : LRU_WALK_SKIP; };
	EXPECT_EQ(walk(w, 3), 0u);
	EXPECT_EQ(w.seen, (std::vector<int>{0, 1, 2}));
	EXPECT_EQ(order(), (std::vector<int>{2, 3, 4, 0, 1}));
}

TEST_F(list_lrus, restarts_look_again_without_removed_items)
{
	// Item 1 is removed with the lock dropped, item 3 is removed by another
	// party while the lock is dropped: both restarts begin at the head again.
	walk_state w;
	// Trace: 0 is skipped and 1 is removed, which restarts; 0 is skipped again and 2 takes out 3,
	// which restarts; then 0, 2 and 4 are skipped. That gives 0, 1, 0, 2, 0, 2, 4.
	w.step = [&](struct item *it, struct lru_item_list *l) {
		if (it->n == 1) {
			list_lru_isolate(l, &it->link);
			return LRU_WALK_REMOVED_RESTART;
		}
		if (it->n == 2 && !list_empty(&items[3].link)) {
			list_lru_isolate(l, &items[3].link);
			// Isolating lowers only the per-list count. The walk lowers the node's count for
			// removals reported by status, and LRU_WALK_RESTART reports none, so it is done by
			// hand here. The walk's result is 1 for the same reason.
			lru.nodes[0].node_items--;
			return LRU_WALK_RESTART;
		}
		return LRU_WALK_SKIP;
	};
	EXPECT_EQ(walk(w, 100), 1u);
	EXPECT_EQ(w.seen, (std::vector<int>{0, 1, 0, 2, 0, 2, 4}));
	EXPECT_EQ(order(), (std::vector<int>{0, 2, 4}));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 3u);
	EXPECT_EQ(list_lru_count_node(&lru, 0), 3);
}

TEST_F(list_lrus, isolate_move_to_a_private_list)
{
	LIST_HEAD(dispose);
	walk_state w;
	w.step = [&](struct item *it, struct lru_item_list *l) {
		if (it->n % 2)
			return LRU_WALK_SKIP;
		// Each item goes to the front of the private list, so 0, 2, 4 end up as 4, 2, 0.
		list_lru_isolate_move(l, &it->link, &dispose);
		return LRU_WALK_REMOVED;
	};
	EXPECT_EQ(walk(w, 5), 3u);
	EXPECT_EQ(order(), (std::vector<int>{1, 3}));
	std::vector<int> moved;
	struct item *it;
	list_for_each_entry(it, &dispose, link)
		moved.push_back(it->n);
	EXPECT_EQ(moved, (std::vector<int>{4, 2, 0}));
	EXPECT_EQ(list_lru_count_node(&lru, 0), 2);
	while (!list_empty(&dispose))
		list_del_init(dispose.next);
}

TEST_F(list_lrus, irqoff_walk_masks_interrupts)
{
	walk_state w;
	bool masked = false;
	w.step = [&](struct item *, struct lru_item_list *) {
		masked = irqs_disabled();
		return LRU_WALK_SKIP;
	};
	unsigned long budget = 1;
	EXPECT_FALSE(irqs_disabled());
	list_lru_walk_one_irqoff(&lru, 0, nullptr, walk_cb, &w, &budget);
	EXPECT_TRUE(masked);
	EXPECT_FALSE(irqs_disabled());
}

TEST_F(list_lrus, unknown_status_is_an_internal_fault)
{
	KlogCapture log;
	walk_state w;
	// 5 is not a status the walk knows: it logs the value and stops after this one callback, with
	// all items still listed.
	w.step = [](struct item *, struct lru_item_list *) { return (enum lru_walk_status)5; };
	EXPECT_EQ(walk(w, 5), 0u);
	EXPECT_EQ(w.seen.size(), 1u);
	EXPECT_TRUE(log.contains("list_lru: walk callback returned status 5"));
	EXPECT_EQ(list_lru_count_node(&lru, 0), 5);
}

TEST(list_lru, destroy_of_a_zeroed_lru_does_nothing)
{
	ktest_boot();
	struct list_lru lru = {};
	list_lru_destroy(&lru);
	EXPECT_EQ(lru.nodes, nullptr);

	// A cgroup-aware one leaves the registry; with no cgroup its items use the root list.
	struct item a;
	INIT_LIST_HEAD(&a.link);
	ASSERT_EQ(list_lru_init_memcg(&lru, nullptr), 0);
	EXPECT_EQ(lru.shrinker_id, -1);
	EXPECT_TRUE(list_lru_add(&lru, &a.link));
	EXPECT_EQ(list_lru_count_one(&lru, 0, nullptr), 1u);
	EXPECT_EQ(list_lru_add_memcg_lists(nullptr, &lru, GFP_KERNEL), 0);
	EXPECT_TRUE(list_lru_del(&lru, &a.link));
	list_lru_destroy(&lru);
	EXPECT_EQ(lru.nodes, nullptr);
	// A second destroy is harmless because the first one left nodes null.
	list_lru_destroy(&lru);
}
