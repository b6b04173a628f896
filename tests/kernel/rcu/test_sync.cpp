// rcu_sync phases over real grace periods, and the segmented callback list.
#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/rcu_sync.h>
#include <zelvo/rcu_segcblist.h>
#include <zelvo/rcupdate.h>
#include <zelvo/irqflags.h>

class rcu_sync_test : public ::testing::Test {
protected:
	static void SetUpTestSuite() { ktest_boot(); }
	void SetUp() override
	{
		local_irq_enable();
		rcu_sync_setup(&rss);
	}
	struct rcu_sync rss;
};

TEST_F(rcu_sync_test, enter_and_exit_return_to_idle_after_a_grace_period)
{
	EXPECT_TRUE(rcu_sync_is_idle(&rss));
	rcu_sync_begin_writer(&rss);
	EXPECT_EQ(rss.phase, SYNC_PASSED) << "the first writer's grace period is immediate";
	rcu_sync_end_writer(&rss);
	EXPECT_EQ(rss.phase, SYNC_EXIT);
	EXPECT_FALSE(rcu_sync_is_idle(&rss)) << "readers stay on the slow path until the grace period";
	// The last writer leaving queued a callback; ending the grace period runs it and takes the
	// phase from EXIT to IDLE.
	rcu_test_end_grace_period();
	EXPECT_EQ(rss.phase, SYNC_IDLE);
	rcu_sync_teardown(&rss);
}

TEST_F(rcu_sync_test, enter_during_the_return_keeps_readers_on_the_slow_path)
{
	rcu_sync_begin_writer(&rss);
	rcu_sync_end_writer(&rss);
	rcu_sync_begin_writer(&rss);
	// The callback from the first exit is still outstanding, so the phase stays EXIT and only the
	// writer count records the new writer.
	EXPECT_EQ(rss.phase, SYNC_EXIT) << "no grace period for the second writer";
	EXPECT_EQ(rss.writers, 1);
	rcu_test_end_grace_period();
	EXPECT_EQ(rss.phase, SYNC_PASSED) << "the callback sees the writer";
	rcu_sync_end_writer(&rss);
	rcu_test_end_grace_period();
	EXPECT_EQ(rss.phase, SYNC_IDLE);
}

TEST_F(rcu_sync_test, two_cycles_before_the_callback_replay_one_more_grace_period)
{
	rcu_sync_begin_writer(&rss);
	rcu_sync_end_writer(&rss);
	rcu_sync_begin_writer(&rss);
	// The callback from the first exit is still queued and cannot be queued twice, so the second
	// exit marks the phase SYNC_REPLAY instead.
	rcu_sync_end_writer(&rss);
	EXPECT_EQ(rss.phase, SYNC_REPLAY);
	// The callback finds REPLAY, steps back to EXIT and waits for one more grace period, which
	// covers the second writer.
	rcu_test_end_grace_period();
	EXPECT_EQ(rss.phase, SYNC_EXIT) << "queued itself again";
	rcu_test_end_grace_period();
	EXPECT_EQ(rss.phase, SYNC_IDLE);
}

TEST_F(rcu_sync_test, teardown_waits_for_the_outstanding_callback)
{
	rcu_sync_begin_writer(&rss);
	rcu_sync_end_writer(&rss);
	rcu_sync_begin_writer(&rss);
	rcu_sync_end_writer(&rss);
	unsigned int warnings = ktest_warning_count();
	// Called in SYNC_REPLAY with no writers left. The test ends no grace period itself: teardown
	// must bring the phase to IDLE before it returns, and without a warning.
	rcu_sync_teardown(&rss);
	EXPECT_EQ(rss.phase, SYNC_IDLE) << "the record may be freed now";
	EXPECT_EQ(ktest_warning_count(), warnings);
}

struct cb {
	int id;
	struct callback_head head;
};

// Moves the finished callbacks to a plain list and returns their ids in queue order, with their
// number in *count. The segmented list still counts them afterwards, so the caller takes them off
// with segcb_add_count.
static std::vector<int> take_done_ids(struct rcu_segcblist *l, s32 *count)
{
	struct cb_plain_list out;
	cb_plain_list_init(&out);
	segcb_take_done(l, &out);
	*count = out.count;
	std::vector<int> ids;
	while (struct callback_head *h = cb_plain_list_take(&out))
		ids.push_back(container_of(h, struct cb, head)->id);
	EXPECT_EQ(out.count, 0);
	return ids;
}

TEST(segcblist, accelerate_then_advance_hands_out_the_callbacks_in_order)
{
	struct rcu_segcblist l;
	segcb_init(&l);
	struct cb c[3] = {{1, {}}, {2, {}}, {3, {}}};
	for (auto &x : c)
		segcb_enqueue(&l, &x.head);
	EXPECT_TRUE(segcb_has_pending(&l));
	// Assigns grace period 4 to all three callbacks, which have none until then.
	EXPECT_TRUE(segcb_accelerate(&l, 4));
	segcb_advance(&l, 3);
	EXPECT_FALSE(segcb_has_done(&l)) << "grace period 3 is not the one they wait for";
	segcb_advance(&l, 4);
	ASSERT_TRUE(segcb_has_done(&l));
	s32 count = 0;
	EXPECT_EQ(take_done_ids(&l, &count), (std::vector<int>{1, 2, 3}));
	EXPECT_EQ(count, 3);
	// The three callbacks were handed out above but stay in the list's total until this call.
	segcb_add_count(&l, -3);
	EXPECT_TRUE(segcb_empty(&l));
	EXPECT_EQ(segcb_n_cbs(&l), 0);
	for (auto *tail : l.seg_tails)
		EXPECT_EQ(tail, &l.first) << "all tails back at first";
}

TEST(segcblist, later_callbacks_keep_their_own_grace_period)
{
	struct rcu_segcblist l;
	segcb_init(&l);
	struct cb a{1, {}}, b{2, {}}, d{3, {}};
	segcb_enqueue(&l, &a.head);
	segcb_accelerate(&l, 4);
	segcb_enqueue(&l, &b.head);
	// The first callback already waits for 4, so only the second is given 8, and each sits in a
	// segment of its own.
	segcb_accelerate(&l, 8);
	EXPECT_EQ(l.seg_count[RCU_WAIT_TAIL], 1);
	EXPECT_EQ(l.seg_count[RCU_NEXT_READY_TAIL], 1);
	segcb_advance(&l, 4);
	s32 count = 0;
	EXPECT_EQ(take_done_ids(&l, &count), (std::vector<int>{1}));
	segcb_add_count(&l, -count);
	EXPECT_EQ(l.seg_count[RCU_WAIT_TAIL], 1) << "moved down into the freed segment";
	EXPECT_EQ(l.seg_gp_seq[RCU_WAIT_TAIL], 8u);

	// The entrained one goes behind everything queued.
	EXPECT_TRUE(segcb_entrain(&l, &d.head));
	// The entrained callback was never accelerated. It shares the segment of the one before it, so
	// both finish with grace period 8, in order.
	segcb_advance(&l, 8);
	EXPECT_EQ(take_done_ids(&l, &count), (std::vector<int>{2, 3}));
	// Three were queued or entrained and 1 + 2 are now taken off, so the total is 0 and the next
	// entrain must refuse.
	segcb_add_count(&l, -count);

	struct cb e{4, {}};
	EXPECT_FALSE(segcb_entrain(&l, &e.head)) << "an empty list queues nothing";
	EXPECT_EQ(segcb_n_cbs(&l), 0);
	EXPECT_FALSE(segcb_has_pending(&l));
}

TEST(segcblist, sequence_comparisons_wrap)
{
	struct rcu_segcblist l;
	segcb_init(&l);
	struct cb a{1, {}};
	segcb_enqueue(&l, &a.head);
	// 0xfffffffc + 8 wraps to 4 in 32 bits, so the awaited number is smaller than the current one.
	// A plain comparison would call it done at 0xfffffffc.
	segcb_accelerate(&l, 0xfffffffcu + 8);
	segcb_advance(&l, 0xfffffffcu);
	EXPECT_FALSE(segcb_has_done(&l)) << "4 lies after 0xfffffffc";
	segcb_advance(&l, 4);
	EXPECT_TRUE(segcb_has_done(&l));
}
