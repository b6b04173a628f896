// The transmit engine against a scripted driver: requeueing in order when
// the driver refuses, unexpected driver codes, the run quota, stopped
// queues, slow bulking across queues and the missed-run mark.
#include "sched_env.h"

namespace {

class engine_test : public sched_test {
protected:
	// The instance serves no queue, so the queue's wake-up is the test's to pass on.
	static void wake_and_run(struct fake_netdev *fd, struct Qdisc *q)
	{
		local_bh_disable();
		fake_netdev_wake_queue(fd, 0);
		__netif_schedule(q);
		release();
	}
};

std::vector<u32> requeued(struct Qdisc *q)
{
	std::vector<u32> v;
	for (struct sk_buff *skb = q->gso_skb.next; skb != (struct sk_buff *)&q->gso_skb; skb = skb->next)
		v.push_back(skb->mark);
	return v;
}

struct refusal_case {
	const char *kind;
	bool lockless;
	int code;
	bool requeues;
	const char *warning;
};

} // namespace

// The driver's answer to a batch of 3: a refusal puts all of it back in order.
TEST_F(engine_test, driver_codes_on_a_batch)
{
	const refusal_case cases[] = {
		{"busy, pfifo_fast", true, DRV_TX_BUSY, true, nullptr},
		{"busy, locked fifo", false, DRV_TX_BUSY, true, nullptr},
		{"unexpected 0x11", true, 0x11, true, "BUG fq0 code 17 qlen 0"},
		{"error -22 is complete", false, -22, false, nullptr},
	};
	struct fake_netdev *fd = add("fq0");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.kind);
		ktest_tick(6 * HZ); // the warning's rate limit lapses
		KlogCapture log;
		struct Qdisc *q = instance(fd, c.lockless ? &pfifo_fast_ops : &tfifo_ops);
		fd->sent.clear();
		fd->script = {c.code};
		fill(fd, q, 1, 3);

		run_held(q);
		if (c.requeues) {
			EXPECT_TRUE(fd->sent.empty());
			EXPECT_EQ(requeued(q), ids(1, 3));
			EXPECT_EQ(qdisc_qstats(q)->requeues, 3u);
			EXPECT_EQ(qdisc_qlen_sum(q), 3u);
			EXPECT_EQ(qdisc_qstats(q)->backlog, 300u);
			// Rescheduled: the softirq has it, or (lockless) the run's end will.
			EXPECT_TRUE(test_bit(QS_SCHED, &q->state));
		} else {
			EXPECT_EQ(fake_sent_ids(fd), ids(1, 3));
			EXPECT_EQ(fd->sent[0].code, -22);
			EXPECT_EQ(qdisc_qlen_sum(q), 0u);
		}
		EXPECT_EQ(log.contains("BUG fq0 code"), c.warning != nullptr);
		if (c.warning)
			EXPECT_TRUE(log.contains(c.warning)) << log.joined();

		// The next run sends the requeued packets one at a time: a driver that
		// stops after the first takes it alone and nothing is requeued again.
		fd->stop_after_send = c.requeues;
		release();
		if (c.requeues) {
			EXPECT_EQ(fake_sent_ids(fd), ids(1, 1));
			EXPECT_EQ(requeued(q), std::vector<u32>({2, 3}));
			EXPECT_EQ(qdisc_qstats(q)->requeues, 3u);
			fd->stop_after_send = false;
			wake_and_run(fd, q);
			EXPECT_EQ(fake_sent_ids(fd), ids(1, 3));
			EXPECT_EQ(qdisc_qlen_sum(q), 0u);
			EXPECT_EQ(qdisc_qstats(q)->backlog, 0u);
		}
	}
}

// 100 packets and a driver that takes all: the run ends at the quota and the softirq sends the rest.
TEST_F(engine_test, quota_hands_the_rest_to_the_softirq)
{
	struct fake_netdev *fd = add("fq0");
	for (const Qdisc_ops *ops : {&pfifo_fast_ops, &tfifo_ops}) {
		SCOPED_TRACE(ops->id);
		struct Qdisc *q = instance(fd, ops);
		fd->sent.clear();
		fill(fd, q, 1, 100);

		run_held(q);
		EXPECT_GE(fd->sent.size(), 64u);
		EXPECT_LT(fd->sent.size(), 100u);
		EXPECT_TRUE(test_bit(QS_SCHED, &q->state));
		release();
		EXPECT_EQ(fake_sent_ids(fd), ids(1, 100));
		EXPECT_FALSE(test_bit(QS_SCHED, &q->state));
	}
}

// A single-queue instance whose queue is stopped does not even dequeue.
TEST_F(engine_test, one_txq_stopped_never_dequeues)
{
	struct fake_netdev *fd = add("fq0");
	struct Qdisc *q = instance(fd, &tfifo_ops, QF_ONE_TXQ);
	fill(fd, q, 1, 2);
	fake_netdev_stop_queue(fd, 0);
	tfifo_dequeues = 0;

	run_held(q);
	release();
	EXPECT_EQ(tfifo_dequeues, 0u);
	EXPECT_TRUE(fd->sent.empty());
	EXPECT_TRUE(test_bit(QS_DRAINING, &q->state));

	// The driver's wake-up runs it again.
	wake_and_run(fd, q);
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 2));
}

// Slow bulking: a packet for another queue waits on the bad-queue list and goes first next run.
TEST_F(engine_test, packet_for_another_queue_waits_then_goes_first)
{
	struct fake_netdev *fd = add("fq0", {.txqs = 2});
	struct Qdisc *q = instance(fd, &tfifo_ops);
	fill(fd, q, 1, 1, 0);
	fill(fd, q, 2, 1, 1);
	fill(fd, q, 3, 1, 0);
	fake_netdev_stop_queue(fd, 1);

	run_held(q);
	release();
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 1));
	ASSERT_EQ(skb_queue_len(&q->skb_bad_txq), 1u);
	EXPECT_EQ(skb_peek(&q->skb_bad_txq)->mark, 2u);
	// Counted back onto the instance while it waits.
	EXPECT_EQ(qdisc_qlen(q), 2u);

	fake_netdev_wake_queue(fd, 1);
	run_held(q);
	release();
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 3));
	EXPECT_EQ(fd->sent[1].queue, 1u);
	EXPECT_EQ(qdisc_qlen(q), 0u);
}

// A batch without a byte limit holds at most 9 packets.
TEST_F(engine_test, slow_batch_is_at_most_nine)
{
	struct fake_netdev *fd = add("fq0");
	struct Qdisc *q = instance(fd, &tfifo_ops);
	fill(fd, q, 1, 20);
	fd->stop_after_send = true;

	// The driver stops after the first packet: the rest of the batch comes back.
	run_held(q);
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 1));
	EXPECT_EQ(qdisc_qstats(q)->requeues, 8u);
	release();
	fd->stop_after_send = false;
	wake_and_run(fd, q);
	EXPECT_EQ(fake_sent_ids(fd), ids(1, 20));
}

// The settle after finding a queue stopped: a wake-up that raced it is not lost.
TEST_F(engine_test, settle_keeps_a_racing_wake_up)
{
	struct fake_netdev *fd = add("fq0");
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);

	for (bool woken : {false, true}) {
		SCOPED_TRACE(woken ? "woken meanwhile" : "still stopped");
		fake_netdev_stop_queue(fd, 0);
		local_bh_disable();
		ASSERT_TRUE(qdisc_try_start_run(q));
		// The wake-up came between the engine's look at the queue and the settle:
		// its mark is set and the queue runs again.
		set_bit(QS_MISSED, &q->state);
		if (woken)
			clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
		qdisc_settle_missed(q, txq);
		EXPECT_EQ(test_bit(QS_MISSED, &q->state), woken);
		EXPECT_EQ(test_bit(QS_DRAINING, &q->state), !woken);
		qdisc_finish_run(q);
		EXPECT_EQ(test_bit(QS_SCHED, &q->state), woken);
		release();
		clear_bit(QS_DRAINING, &q->state);
		clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	}
}

// A locked instance runs in one context at a time.
TEST_F(engine_test, locked_run_is_exclusive)
{
	struct fake_netdev *fd = add("fq0");
	struct Qdisc *q = instance(fd, &tfifo_ops);

	EXPECT_TRUE(qdisc_try_start_run(q));
	EXPECT_FALSE(qdisc_try_start_run(q));
	qdisc_finish_run(q);
	EXPECT_TRUE(qdisc_try_start_run(q));
	qdisc_finish_run(q);
}
