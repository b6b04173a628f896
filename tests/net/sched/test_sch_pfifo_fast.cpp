// pfifo_fast: bands by priority, full rings, resizing, its options record;
// then the transmit watchdog and carrier events on a running device.
#include "sched_env.h"
#include <net/netlink.h>

namespace {

class pfifo_fast_test : public sched_test {
protected:
	static std::vector<u32> drain(struct Qdisc *q)
	{
		std::vector<u32> v;
		while (struct sk_buff *skb = q->dequeue(q)) {
			v.push_back(skb->mark);
			kfree_skb(skb);
		}
		return v;
	}
	static int enqueue(struct fake_netdev *fd, struct Qdisc *q, u32 id, u32 prio, struct sk_buff **to_free)
	{
		return q->enqueue(fake_skb(fd, id, 0, prio), q, to_free);
	}
};

} // namespace

TEST_F(pfifo_fast_test, bands_by_priority)
{
	struct fake_netdev *fd = add("pf0");
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	// id: priority; band 0 (6, 7, 22 & 15 = 6) leaves before band 1 (0, 8) and band 2 (1, 3).
	const u32 prio[] = {0, 1, 6, 7, 22, 8, 3};
	for (u32 id = 0; id < 7; id++)
		fill(fd, q, id, 1, 0, prio[id]);
	EXPECT_EQ(qdisc_qlen_sum(q), 7u);
	EXPECT_EQ(q->ops->peek(q)->mark, 2u);
	EXPECT_EQ(drain(q), std::vector<u32>({2, 3, 4, 0, 5, 1, 6}));
	EXPECT_EQ(qdisc_qlen_sum(q), 0u);
	EXPECT_EQ(q->cpu_qstats->backlog, 0u);
	EXPECT_EQ(q->cpu_bstats->packets, 7u);
	EXPECT_EQ(q->cpu_bstats->bytes, 700u);
	// Nothing left: the marks of a stopped queue are cleared by the empty look.
	set_bit(QS_DRAINING, &q->state);
	EXPECT_EQ(q->dequeue(q), nullptr);
	EXPECT_FALSE(test_bit(QS_DRAINING, &q->state));
	EXPECT_TRUE(q->flags & QF_CAN_BYPASS);
}

// A band of 4 entries (batch 1): the fifth is dropped; one dequeue frees an entry at once.
TEST_F(pfifo_fast_test, full_band_drops_and_frees_at_once)
{
	struct fake_netdev *fd = add("pf0", {.tx_queue_len = 4});
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	struct sk_buff *to_free = nullptr;

	for (u32 id = 1; id <= 4; id++)
		ASSERT_EQ(enqueue(fd, q, id, 0, &to_free), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(enqueue(fd, q, 5, 0, &to_free), QDISC_XMIT_DROP);
	ASSERT_NE(to_free, nullptr);
	EXPECT_EQ(to_free->mark, 5u);
	kfree_skb(to_free);
	to_free = nullptr;
	EXPECT_EQ(q->cpu_qstats->drops, 1u);
	// Other bands are not affected.
	EXPECT_EQ(enqueue(fd, q, 6, 6, &to_free), QDISC_XMIT_SUCCESS);

	struct sk_buff *skb = q->dequeue(q);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(skb->mark, 6u);
	kfree_skb(skb);
	skb = q->dequeue(q);
	EXPECT_EQ(skb->mark, 1u);
	kfree_skb(skb);
	EXPECT_EQ(enqueue(fd, q, 7, 0, &to_free), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(drain(q), std::vector<u32>({2, 3, 4, 7}));
}

TEST_F(pfifo_fast_test, queue_length_zero_is_refused)
{
	struct fake_netdev *fd = add("pf0", {.tx_queue_len = 0});

	EXPECT_EQ(qdisc_create_dflt(netdev_get_tx_queue(fd->dev, 0), &pfifo_fast_ops, TC_H_ROOT, nullptr), nullptr);
}

TEST_F(pfifo_fast_test, resize_keeps_the_oldest)
{
	struct {
		unsigned int len;
		std::vector<u32> kept;
	} cases[] = {
		{4, {1, 2, 3, 4}},
		{10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
		{32, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
	};
	struct fake_netdev *fd = add("pf0", {.tx_queue_len = 16});
	for (const auto &c : cases) {
		SCOPED_TRACE(c.len);
		struct Qdisc *q = instance(fd, &pfifo_fast_ops);
		fill(fd, q, 1, 10);
		ASSERT_EQ(q->ops->change_tx_queue_len(q, c.len), 0);
		EXPECT_EQ(qdisc_qlen_sum(q), c.kept.size());
		EXPECT_EQ(q->cpu_qstats->backlog, 100 * c.kept.size());
		// The ring is the new size: exactly its free entries can be filled.
		struct sk_buff *to_free = nullptr;
		for (u32 id = 100; id < 100 + c.len - c.kept.size(); id++)
			ASSERT_EQ(enqueue(fd, q, id, 0, &to_free), QDISC_XMIT_SUCCESS);
		EXPECT_EQ(enqueue(fd, q, 999, 0, &to_free), QDISC_XMIT_DROP);
		kfree_skb(to_free);
		std::vector<u32> out = drain(q);
		out.resize(c.kept.size());
		EXPECT_EQ(out, c.kept);
	}
}

// A failed resize changes nothing.
TEST_F(pfifo_fast_test, failed_resize_keeps_the_rings)
{
	struct fake_netdev *fd = add("pf0", {.tx_queue_len = 8});
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	fill(fd, q, 1, 3);

	EXPECT_EQ(q->ops->change_tx_queue_len(q, 2097153), -ENOMEM);
	{
		auto fail = ScopedAllocFailure::nth(2);
		EXPECT_EQ(q->ops->change_tx_queue_len(q, 64), -ENOMEM);
	}
	EXPECT_EQ(drain(q), ids(1, 3));
}

TEST_F(pfifo_fast_test, dump_options)
{
	struct fake_netdev *fd = add("pf0");
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	struct sk_buff *msg = alloc_skb(256, GFP_KERNEL);

	ASSERT_GT(q->ops->dump(q, msg), 0);
	const struct nlattr *a = (const struct nlattr *)msg->data;
	EXPECT_EQ(a->nla_type, TCA_OPTIONS);
	ASSERT_EQ(nla_len(a), 20);
	struct tc_prio_qopt opt;
	memcpy(&opt, nla_data(a), sizeof(opt));
	EXPECT_EQ(opt.bands, 3);
	const u8 map[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
	EXPECT_EQ(memcmp(opt.priomap, map, 16), 0);
	kfree_skb(msg);

	// A full message.
	msg = alloc_skb(16, GFP_KERNEL);
	skb_put(msg, skb_tailroom(msg) - 8);
	EXPECT_EQ(q->ops->dump(q, msg), -1);
	kfree_skb(msg);
}

namespace {

class watchdog_test : public sched_test {
protected:
	void SetUp() override
	{
		sched_test::SetUp();
		fd = add("wd0", {.watchdog = true});
		ASSERT_EQ(fake_netdev_open(fd), 0);
	}
	struct fake_netdev *fd;
};

} // namespace

// A queue stopped past 500 jiffies is reported once, the driver recovers with the queues frozen.
TEST_F(watchdog_test, stuck_queue_is_reported_once)
{
	struct net_device *dev = fd->dev;
	struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
	EXPECT_EQ(dev->watchdog_timeo, 500);
	EXPECT_TRUE(timer_pending(&dev->watchdog_timer));

	KlogCapture log;
	fake_netdev_stop_queue(fd, 0);
	unsigned long start = txq->trans_start;
	ktest_tick(499);
	EXPECT_EQ(fd->timeouts, 0u);
	unsigned long seen = 0;
	for (int i = 0; i < 400 && !fd->timeouts; i++) {
		ktest_tick(1);
		seen = jiffies;
	}
	ASSERT_EQ(fd->timeouts, 1u);
	EXPECT_EQ(fd->timeout_queue, 0u);
	EXPECT_TRUE(fd->frozen_in_timeout);
	EXPECT_FALSE(test_bit(QUEUE_FROZEN, &txq->state));
	EXPECT_EQ(atomic_long_read(&txq->trans_timeout), 1);

	std::string want = "NETDEV WATCHDOG: CPU: 0: transmit queue 0 timed out " +
			   std::to_string(jiffies_to_msecs(seen - start)) + " ms";
	auto lines = log.lines();
	int found = 0;
	for (const auto &l : lines)
		if (l.text.find("NETDEV WATCHDOG") != std::string::npos) {
			found++;
			EXPECT_NE(l.text.find(want), std::string::npos) << l.text;
			EXPECT_NE(l.text.find("wd0"), std::string::npos) << l.text;
			EXPECT_EQ(l.level, 2);
		}
	EXPECT_EQ(found, 1);
	EXPECT_TRUE(timer_pending(&dev->watchdog_timer));
	fake_netdev_wake_queue(fd, 0);
}

// Closing deletes the pending timer and gives back the device reference it held.
TEST_F(watchdog_test, deactivation_returns_the_timers_reference)
{
	struct net_device *dev = fd->dev;
	ASSERT_TRUE(timer_pending(&dev->watchdog_timer));
	int refs = netdev_refcnt_read(dev);

	fake_netdev_close(fd);
	EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(netdev_refcnt_read(dev), refs - 1);
	// A timer that found the device closed drops its reference itself.
	ASSERT_EQ(fake_netdev_open(fd), 0);
	EXPECT_EQ(netdev_refcnt_read(dev), refs);
	set_bit(QUEUE_STOPPED_BY_DRIVER, &netdev_get_tx_queue(dev, 0)->state);
	clear_bit(STATE_RUNNING, &dev->state_bits);
	ktest_tick(700);
	EXPECT_FALSE(timer_pending(&dev->watchdog_timer));
	EXPECT_EQ(netdev_refcnt_read(dev), refs - 1);
	EXPECT_EQ(fd->timeouts, 0u);
	set_bit(STATE_RUNNING, &dev->state_bits);
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &netdev_get_tx_queue(dev, 0)->state);
}

// Carrier events: only real changes count, and nothing before registration.
TEST_F(watchdog_test, carrier_changes_fire_once)
{
	struct net_device *dev = fd->dev;
	int up = atomic_read(&dev->carrier_up_count), down = atomic_read(&dev->carrier_down_count);

	netif_carrier_on(dev);
	EXPECT_EQ(atomic_read(&dev->carrier_up_count), up);
	netif_carrier_off(dev);
	netif_carrier_off(dev);
	netif_carrier_on(dev);
	netif_carrier_on(dev);
	EXPECT_EQ(atomic_read(&dev->carrier_up_count), up + 1);
	EXPECT_EQ(atomic_read(&dev->carrier_down_count), down + 1);
	netif_carrier_event(dev);
	EXPECT_EQ(atomic_read(&dev->carrier_up_count), up + 2);
	EXPECT_EQ(atomic_read(&dev->carrier_down_count), down + 2);
	ktest_tick(2 * HZ);
	ktest_run_work();

	struct net_device *fresh = alloc_netdev(0, "wd1", NAME_USER, [](struct net_device *d) { d->tx_queue_len = 1; });
	ASSERT_NE(fresh, nullptr);
	netif_carrier_off(fresh);
	netif_carrier_event(fresh);
	EXPECT_FALSE(netif_carrier_ok(fresh));
	EXPECT_EQ(atomic_read(&fresh->carrier_down_count), 0);
	EXPECT_EQ(atomic_read(&fresh->carrier_up_count), 0);
	free_netdev(fresh);
}
