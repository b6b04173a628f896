// Klists: walkers step past nodes deleted under them, a dead node is never
// returned and leaves the list with its last walker (and only then is put),
// a walk from a node that is already gone starts at the beginning, and a
// removal waits for the walker standing on the node, on real kernel threads.
#include "ktest.h"
#include "support/kboot.h"
#include "support/ktask.h"

#include <zelvo/klist.h>
#include <zelvo/completion.h>

namespace {

// The list links only the embedded node; container_of leads back to the id.
struct item {
	struct klist_node node;
	int id;
};

// These log the ids in callback order. They are global because the callbacks receive nothing but
// the node.
std::vector<int> gets, puts;
// Null maps to -1, so the end of a walk can be compared like an id.
int id_of(struct klist_node *n) { return n ? container_of(n, struct item, node)->id : -1; }
void get_cb(struct klist_node *n) { gets.push_back(id_of(n)); }
void put_cb(struct klist_node *n) { puts.push_back(id_of(n)); }

// The put callback only records and frees nothing, so a test may still inspect an item after its
// release.
class klist_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_workers_boot(); }
	struct klist list;
	item items[4];
	void SetUp() override
	{
		// Clearing comes before the adds, since every add calls get_cb and logs an id.
		gets.clear();
		puts.clear();
		klist_init(&list, get_cb, put_cb);
		for (int i = 0; i < 4; i++) {
			items[i] = {};
			items[i].id = i;
			klist_add_tail(&items[i].node, &list);
		}
	}
	// Lists the ids a fresh walker sees, in order; dead nodes that are still linked do not appear.
	std::vector<int> walk()
	{
		std::vector<int> ids;
		struct klist_iter it;
		klist_iter_init(&list, &it);
		while (struct klist_node *n = klist_next(&it))
			ids.push_back(id_of(n));
		klist_iter_exit(&it);
		return ids;
	}
};

TEST_F(klist_test, adds_in_every_position_and_walks_both_ways)
{
	EXPECT_EQ(gets, (std::vector<int>{0, 1, 2, 3}));
	item head = {}, behind = {}, before = {};
	head.id = 10;
	behind.id = 11;
	before.id = 12;
	klist_add_head(&head.node, &list);
	klist_add_behind(&behind.node, &items[1].node);
	klist_add_before(&before.node, &items[1].node);
	EXPECT_EQ(walk(), (std::vector<int>{10, 0, 12, 1, 11, 2, 3}));

	std::vector<int> back;
	struct klist_iter it;
	klist_iter_init(&list, &it);
	// A fresh iterator has no current node, so the first backward step starts at the tail.
	while (struct klist_node *n = klist_prev(&it))
		back.push_back(id_of(n));
	klist_iter_exit(&it);
	EXPECT_EQ(back, (std::vector<int>{3, 2, 11, 1, 12, 0, 10}));
	// Walkers take and drop references of their own, but the list's reference keeps each count
	// above zero, so put never runs.
	EXPECT_TRUE(puts.empty());
}

TEST_F(klist_test, deleting_the_node_a_walker_stands_on)
{
	struct klist_iter it;
	klist_iter_init(&list, &it);
	ASSERT_EQ(id_of(klist_next(&it)), 0);
	ASSERT_EQ(id_of(klist_next(&it)), 1);

	// This drops the list's reference and marks the node dead. The walker's reference remains, so
	// the node stays linked and the walker can still find its neighbour.
	klist_del(&items[1].node);
	EXPECT_TRUE(puts.empty()) << "the walker still holds it";
	EXPECT_TRUE(klist_node_attached(&items[1].node));
	EXPECT_EQ(walk(), (std::vector<int>{0, 2, 3})) << "invisible to new walks";

	EXPECT_EQ(id_of(klist_next(&it)), 2) << "the step goes on past it";
	EXPECT_EQ(puts, std::vector<int>{1}) << "released by that step";
	EXPECT_FALSE(klist_node_attached(&items[1].node));

	// A delete without walkers releases at once.
	klist_del(&items[3].node);
	EXPECT_EQ(puts, (std::vector<int>{1, 3}));
	// Node 3 left the list at once, so node 2 was the last one.
	EXPECT_EQ(klist_next(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_EQ(walk(), (std::vector<int>{0, 2}));
}

TEST_F(klist_test, starting_at_a_node_and_at_one_already_gone)
{
	struct klist_iter it;
	// The given node becomes the current one and is referenced, which is why the first step
	// returns its successor.
	klist_iter_init_node(&list, &it, &items[1].node);
	EXPECT_EQ(id_of(klist_next(&it)), 2) << "the walk starts after it";
	klist_iter_exit(&it);

	// Another walker holds node 2 while it is deleted; the list's and the
	// walker's references go: the count of node 2 is then zero.
	klist_iter_init_node(&list, &it, &items[2].node);
	klist_del(&items[2].node);
	klist_iter_exit(&it);
	ASSERT_EQ(kref_read(&items[2].node.n_ref), 0u);
	struct klist_iter late;
	// A count of zero cannot be raised again, so the iterator starts without a current node.
	klist_iter_init_node(&list, &late, &items[2].node);
	EXPECT_EQ(late.i_cur, nullptr);
	EXPECT_EQ(id_of(klist_next(&late)), 0) << "from the beginning";
	klist_iter_exit(&late);
}

TEST_F(klist_test, a_list_of_dead_nodes_yields_nothing)
{
	struct klist_iter holders[4];
	// Each holder pins one node before its deletion, so all four stay linked but dead.
	for (int i = 0; i < 4; i++) {
		klist_iter_init_node(&list, &holders[i], &items[i].node);
		klist_del(&items[i].node);
	}
	struct klist_iter it;
	klist_iter_init(&list, &it);
	EXPECT_EQ(klist_next(&it), nullptr);
	EXPECT_EQ(klist_prev(&it), nullptr);
	klist_iter_exit(&it);
	EXPECT_TRUE(puts.empty());
	for (auto &h : holders)
		klist_iter_exit(&h);
	// Each exit drops the last reference to its node, so the puts follow the order of the holders.
	EXPECT_EQ(puts, (std::vector<int>{0, 1, 2, 3}));
	EXPECT_TRUE(list_empty(&list.k_list));
}

TEST_F(klist_test, remove_returns_at_once_without_walkers_and_waits_for_one)
{
	klist_remove(&items[0].node);
	EXPECT_EQ(puts, std::vector<int>{0}) << "put ran before the return";

	// Two signals fix the order: stood says the walker has reached node 1, and go lets it step on.
	// The tasks use these locals by reference, so both must finish before the test returns.
	struct completion stood, go;
	init_completion(&stood);
	init_completion(&go);
	bool removed = false;
	struct task_struct *walker = ktest_task_create("walker", [&] {
		struct klist_iter it;
		klist_iter_init(&list, &it);
		EXPECT_EQ(id_of(klist_next(&it)), 1);
		complete(&stood);
		wait_for_completion(&go);
		EXPECT_EQ(id_of(klist_next(&it)), 2);
		klist_iter_exit(&it);
	});
	ktest_run_tasks();
	ASSERT_TRUE(try_wait_for_completion(&stood));
	struct task_struct *remover = ktest_task_create("remover", [&] {
		klist_remove(&items[1].node);
		removed = true;
	});
	ktest_run_tasks();
	// The deletion has happened, but the remover sleeps until the node's last reference is gone.
	EXPECT_FALSE(removed) << "the walker stands on the node";
	EXPECT_EQ(puts, std::vector<int>{0});

	complete(&go);
	// The walker wakes and steps to node 2, which releases node 1; that release in turn wakes the
	// remover.
	ktest_run_tasks();
	EXPECT_TRUE(removed);
	EXPECT_EQ(puts, (std::vector<int>{0, 1}));
	EXPECT_TRUE(ktest_task_done(walker));
	EXPECT_TRUE(ktest_task_done(remover));
	// The task references are dropped only after both tasks are known to be done.
	ktest_task_put(walker);
	ktest_task_put(remover);
	EXPECT_EQ(walk(), (std::vector<int>{2, 3}));
}

} // namespace
