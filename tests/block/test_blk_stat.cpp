// The latency statistics switch and samples, and the QoS hook chain.
#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include <zelvo/blk_mq.h>
#include <zelvo/blk-rq-qos.h>
#include <zelvo/blk-stat.h>
#include <zelvo/blkdev.h>
#include <zelvo/jiffies.h>
#include <zelvo/rculist.h>
#include <zelvo/timer.h>

namespace {

// Each test gets its own queue without a disk, and TearDown() drops the reference. Callbacks and
// policies that live on a test's stack must therefore be off the queue before the test returns.
struct blk_stat : ::testing::Test {
	static void SetUpTestSuite() { ktest_bio_boot(); }
	struct request_queue *q = nullptr;
	void SetUp() override { q = queue_alloc(NUMA_NO_NODE); }
	void TearDown() override { blk_put_queue(q); }
};

// Requests with a time-out of 1 go to bucket 1, the rest are left out.
int bucket_by_timeout(const struct request *rq) { return rq->timeout == 1 ? 1 : -1; }
// The timer needs a function, but the test only cares whether the timer is pending.
void no_expiry(struct timer_list *) {}

std::string qos_trace;
void trace_issue(struct rq_qos *rqos, struct request *) { qos_trace += "issue" + std::to_string(rqos->id) + " "; }
void trace_exit(struct rq_qos *rqos) { qos_trace += "exit" + std::to_string(rqos->id) + " "; }
void trace_depth(struct rq_qos *rqos)
{
	// The depth is read back through the disk instead of being passed in, so the trace reveals
	// whether it was stored before the hook ran.
	qos_trace += "depth" + std::to_string(rqos->id) + "=" + std::to_string(rqos->disk->queue->queue_depth) + " ";
}

} // namespace

TEST_F(blk_stat, accounting_is_counted_and_samples_reach_collecting_callbacks)
{
	EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));
	// Enabled twice and disabled twice: the flag may fall only when the count of users returns to
	// zero.
	blk_stat_enable_accounting(q);
	blk_stat_enable_accounting(q);
	blk_stat_disable_accounting(q);
	EXPECT_TRUE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags)) << "one user is left";
	blk_stat_disable_accounting(q);
	EXPECT_FALSE(test_bit(QUEUE_FLAG_STATS, &q->queue_flags));

	struct blk_rq_stat buckets[2] = {};
	// The minimum starts at the largest value so that the first sample can lower it; from 0 it
	// would never move.
	buckets[1].min = ~0ULL;
	struct blk_stat_callback cb = {};
	cb.bucket_fn = bucket_by_timeout;
	cb.buckets = 2;
	cb.cpu_stat = buckets;
	timer_setup(&cb.timer, no_expiry, 0);
	// Linked into the queue's list directly, which leaves the timer idle, so the case of a listed
	// but inactive callback can be tested first.
	list_add_tail_rcu(&cb.list, &q->stats->callbacks);

	struct request rq = {};
	rq.q = q;
	rq.timeout = 1;
	rq.io_start_time_ns = 1000;
	blk_stat_add(&rq, 5000);
	EXPECT_EQ(buckets[1].nr_samples, 0u) << "an idle callback takes no samples";

	// A pending timer is what marks the callback as collecting. The expiry lies far enough ahead
	// not to end the window during the test.
	mod_timer(&cb.timer, jiffies + 1000);
	// Less the start time of 1000, the three samples are 4000, 500 and 0. That makes the minimum
	// 0, the maximum 4000 and the sum in batch 4500.
	blk_stat_add(&rq, 5000);
	blk_stat_add(&rq, 1500);
	blk_stat_add(&rq, 500); // earlier than the start: counted as 0
	rq.timeout = 2;
	blk_stat_add(&rq, 9000); // a negative bucket: left out
	EXPECT_EQ(buckets[1].nr_samples, 3u);
	EXPECT_EQ(buckets[1].min, 0u);
	EXPECT_EQ(buckets[1].max, 4000u);
	EXPECT_EQ(buckets[1].batch, 4500u);
	EXPECT_EQ(buckets[0].nr_samples, 0u);
	// The timer is stopped before the callback is unlinked. Both live in cb on this stack, so
	// neither may be reachable after the test returns.
	del_timer_sync(&cb.timer);
	list_del_rcu(&cb.list);
}

TEST_F(blk_stat, the_qos_chain_runs_in_order_and_exit_empties_it)
{
	rq_qos_exit(q); // no policies: returns at once
	EXPECT_EQ(q->rq_qos, nullptr);

	static const struct rq_qos_ops with_issue = { .issue = trace_issue, .exit = trace_exit };
	// The missing issue hook must be skipped without breaking the walk, so policy 3 still hears of
	// the request. The exit hook is present and runs for policy 2 too.
	static const struct rq_qos_ops without_issue = { .exit = trace_exit };
	struct rq_qos first = { &with_issue, nullptr, 1, nullptr }, second = { &without_issue, nullptr, 2, nullptr },
		      third = { &with_issue, nullptr, 3, nullptr };
	first.next = &second;
	second.next = &third;
	q->rq_qos = &first;
	qos_trace.clear();
	struct request rq = {};
	__rq_qos_issue(q->rq_qos, &rq);
	EXPECT_EQ(qos_trace, "issue1 issue3 ");
	qos_trace.clear();
	// The policies are locals and trace_exit() frees nothing; what counts is that the queue no
	// longer points at them when TearDown() releases it.
	rq_qos_exit(q);
	EXPECT_EQ(qos_trace, "exit1 exit2 exit3 ");
	EXPECT_EQ(q->rq_qos, nullptr);
}

// A new queue depth reaches every policy that asks to hear of it, in chain
// order, once the depth is stored.
TEST_F(blk_stat, a_new_queue_depth_is_told_to_the_policies)
{
	blk_set_queue_depth(q, 16); // no policies
	EXPECT_EQ(q->queue_depth, 16u);

	struct gendisk disk = {};
	// trace_depth() follows the policy's disk to the queue, so this link is needed before the
	// depth changes.
	disk.queue = q;
	static const struct rq_qos_ops with_depth = { .queue_depth_changed = trace_depth, .exit = trace_exit };
	static const struct rq_qos_ops without_depth = { .exit = trace_exit };
	struct rq_qos first = { &with_depth, &disk, 1, nullptr }, second = { &without_depth, &disk, 2, nullptr },
		      third = { &with_depth, &disk, 3, nullptr };
	first.next = &second;
	second.next = &third;
	q->rq_qos = &first;
	qos_trace.clear();
	// Both entries must show 32: a hook called before the store would have traced the old 16.
	blk_set_queue_depth(q, 32);
	EXPECT_EQ(qos_trace, "depth1=32 depth3=32 ");
	// Empties the chain while its stack-allocated policies still exist.
	rq_qos_exit(q);
}
