#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/interrupt.h>

class rcu : public testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override { rcu_barrier(); }
};

static std::vector<int> ran;
struct item {
	int id;
	struct callback_head head;
};
static void note(struct callback_head *h) { ran.push_back(container_of(h, struct item, head)->id); }

TEST_F(rcu, callbacks_run_after_a_grace_period_in_order)
{
	ran.clear();
	item a{1, {}}, b{2, {}};
	unsigned long gp = get_state_synchronize_rcu();
	call_rcu(&a.head, note);
	call_rcu(&b.head, note);
	softirq_run_now();
	EXPECT_TRUE(ran.empty()) << "nothing before a quiescent state";
	EXPECT_FALSE(poll_state_synchronize_rcu(gp));
	rcu_quiescent_state();
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
	EXPECT_EQ(get_state_synchronize_rcu(), gp + 2);
	EXPECT_TRUE(ran.empty()) << "ready callbacks wait for the RCU softirq";
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
	EXPECT_EQ(a.head.func, nullptr);
	EXPECT_TRUE(poll_state_synchronize_rcu(get_completed_synchronize_rcu()));
}

TEST_F(rcu, a_callback_queued_after_the_quiescent_state_waits_for_the_next)
{
	ran.clear();
	item a{1, {}}, b{2, {}};
	call_rcu(&a.head, note);
	rcu_quiescent_state();
	call_rcu(&b.head, note);
	softirq_run_now();
	EXPECT_EQ(ran, (std::vector<int>{1}));
	rcu_test_end_grace_period();
	EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST_F(rcu, synchronize_advances_the_grace_period)
{
	unsigned long gp = start_poll_synchronize_rcu();
	EXPECT_FALSE(poll_state_synchronize_rcu(gp));
	synchronize_rcu();
	EXPECT_TRUE(poll_state_synchronize_rcu(gp));
}

struct node_with_head {
	char payload[40];
	struct callback_head rcu;
};

TEST_F(rcu, kfree_rcu_frees_the_enclosing_block)
{
	auto *n = (node_with_head *)kmalloc(sizeof(node_with_head), GFP_KERNEL);
	ASSERT_NE(n, nullptr);
	unsigned long live = ktest_slab_live_objects();
	kfree_rcu(n, rcu);
	EXPECT_EQ((unsigned long)n->rcu.func, offsetof(node_with_head, rcu)) << "the func word holds the offset";
	EXPECT_EQ(ktest_slab_live_objects(), live);
	rcu_test_end_grace_period();
	EXPECT_EQ(ktest_slab_live_objects(), live - 1);
}

TEST_F(rcu, barrier_waits_for_every_queued_callback)
{
	ran.clear();
	item items[5];
	for (int i = 0; i < 5; i++) {
		items[i].id = i;
		call_rcu(&items[i].head, note);
	}
	rcu_barrier();
	EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
}
