// A device's qdiscs through open, carrier changes and close: the default
// kinds, the noqueue fallback, the multiqueue root and its hash, the
// system default, and the shared no-op instance.
#include "sched_env.h"
#include "support/kcred.h"
#include "support/ktask.h"
#include <zelvo/workqueue.h>
#include "support/krtnl.h"

namespace {

class activate_test : public sched_test {
protected:
	// Credentials to drop a capability with.
	static void SetUpTestSuite() { ktest_process_boot(); }
	void TearDown() override
	{
		krtnl_release_after_failure();
		rtnl_lock();
		EXPECT_EQ(qdisc_default_set("pfifo_fast"), 0);
		rtnl_unlock();
		sched_test::TearDown();
	}
	// The link watch's rate limit lapses and its work runs.
	static void settle()
	{
		ktest_tick(2 * HZ);
		ktest_run_work();
	}
	static bool hashed(const struct Qdisc *q) { return !hlist_unhashed(&q->hash); }
};

struct default_case {
	const char *what;
	fake_netdev_opts opts;
	const char *system_default;
	const char *kind;
	unsigned int flags;
};

} // namespace

TEST_F(activate_test, default_kind_of_a_queue)
{
	const default_case cases[] = {
		{"one queue", {}, "pfifo_fast", "pfifo_fast", QF_ONE_TXQ | QF_NO_PARENT},
		{"no-queue flag", {.no_queue = true}, "pfifo_fast", "noqueue", QF_ONE_TXQ | QF_NO_PARENT},
		{"CAN whatever the default", {.type = 280}, "noqueue", "pfifo_fast", QF_ONE_TXQ | QF_NO_PARENT},
		{"the system default", {}, "noqueue", "noqueue", QF_ONE_TXQ | QF_NO_PARENT},
	};
	int n = 0;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		rtnl_lock();
		ASSERT_EQ(qdisc_default_set(c.system_default), 0);
		rtnl_unlock();
		std::string name = "dq" + std::to_string(n++);
		struct fake_netdev *fd = add(name.c_str(), c.opts);
		ASSERT_EQ(fake_netdev_open(fd), 0);

		struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);
		struct Qdisc *q = txq->qdisc_sleeping;
		EXPECT_STREQ(q->ops->id, c.kind);
		EXPECT_EQ(q->flags & (QF_ONE_TXQ | QF_NO_PARENT), c.flags);
		EXPECT_EQ(q->parent, TC_H_ROOT);
		EXPECT_EQ(q->handle, 0u);
		// Active, and the device's root with a reference of its own.
		EXPECT_EQ(txq->qdisc, q);
		EXPECT_EQ(fd->dev->qdisc, q);
		EXPECT_EQ(refcount_read(&q->refcnt), 2u);
		// noqueue tells the transmit entry to send directly.
		EXPECT_EQ(q->enqueue == nullptr, !strcmp(c.kind, "noqueue"));
	}
}

// pfifo_fast refuses a device queue length of 0: every default fails and the device falls back.
TEST_F(activate_test, every_default_failing_falls_back_to_noqueue)
{
	struct fake_netdev *fd = add("dq0", {.tx_queue_len = 0});
	KlogCapture log;

	ASSERT_EQ(fake_netdev_open(fd), 0);
	int warnings = 0;
	for (const auto &t : log.texts())
		warnings += t.find("fail, fallback") != std::string::npos;
	EXPECT_EQ(warnings, 1);
	EXPECT_TRUE(log.contains("default qdisc (pfifo_fast) fail, fallback to noqueue")) << log.joined();
	EXPECT_STREQ(fd->dev->qdisc->ops->id, "noqueue");
	EXPECT_EQ(netdev_get_tx_queue(fd->dev, 0)->qdisc, fd->dev->qdisc);
	// The flag was only borrowed.
	EXPECT_FALSE(fd->dev->priv_flags & PRIV_NO_QUEUE);
}

// A device without a queue whose noqueue instance cannot be made keeps its mark through the fall-back.
TEST_F(activate_test, a_failed_fall_back_leaves_a_no_queue_device_marked)
{
	struct fake_netdev *fd = add("dq0", {.no_queue = true});
	KlogCapture log;
	int err;
	{
		auto fail = ScopedAllocFailure::all();
		err = fake_netdev_open(fd);
	}
	ASSERT_EQ(err, 0);
	EXPECT_TRUE(log.contains("default qdisc (pfifo_fast) fail, fallback to noqueue")) << log.joined();
	EXPECT_EQ(fd->dev->qdisc, &noop_qdisc);
	EXPECT_TRUE(fd->dev->priv_flags & PRIV_NO_QUEUE);
}

// Without carrier nothing is published; the carrier's return completes the activation.
TEST_F(activate_test, activation_waits_for_carrier)
{
	struct fake_netdev *fd = add("dq0");
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);

	netif_carrier_off(fd->dev);
	settle();
	ASSERT_EQ(fake_netdev_open(fd), 0);
	EXPECT_NE(fd->dev->qdisc, &noop_qdisc);
	EXPECT_EQ(txq->qdisc, &noop_qdisc);

	netif_carrier_on(fd->dev);
	settle();
	EXPECT_EQ(txq->qdisc, txq->qdisc_sleeping);
	EXPECT_NE(txq->qdisc, &noop_qdisc);
	EXPECT_NE(txq->trans_start, 0u);
}

// Close: noop published, the configured qdisc kept, marked and emptied.
TEST_F(activate_test, deactivation_keeps_the_configured_qdisc_empty)
{
	struct fake_netdev *fd = add("dq0");
	ASSERT_EQ(fake_netdev_open(fd), 0);
	struct netdev_queue *txq = netdev_get_tx_queue(fd->dev, 0);
	struct Qdisc *q = txq->qdisc_sleeping;
	fill(fd, q, 1, 5);
	// One more waiting for another queue's turn, and one handed back by the driver.
	__skb_queue_tail(&q->gso_skb, fake_skb(fd, 6));
	__skb_queue_tail(&q->skb_bad_txq, fake_skb(fd, 7));

	fake_netdev_close(fd);
	EXPECT_EQ(txq->qdisc, &noop_qdisc);
	EXPECT_EQ(txq->qdisc_sleeping, q);
	EXPECT_TRUE(test_bit(QS_DEACTIVATED, &q->state));
	EXPECT_EQ(qdisc_qlen_sum(q), 0u);
	EXPECT_EQ(qdisc_qstats(q)->backlog, 0u);
	EXPECT_TRUE(skb_queue_empty(&q->gso_skb));
	EXPECT_TRUE(skb_queue_empty(&q->skb_bad_txq));

	// Open again: the same instance, no longer marked.
	ASSERT_EQ(fake_netdev_open(fd), 0);
	EXPECT_EQ(txq->qdisc, q);
	EXPECT_FALSE(test_bit(QS_DEACTIVATED, &q->state));
}

// More than one queue: an "mq" root whose children follow the count of queues in use.
TEST_F(activate_test, multiqueue_children_follow_the_active_count)
{
	struct fake_netdev *fd = add("dq0", {.txqs = 4});
	rtnl_lock();
	ASSERT_EQ(netif_set_real_num_tx_queues(fd->dev, 2), 0);
	rtnl_unlock();
	ASSERT_EQ(fake_netdev_open(fd), 0);

	struct Qdisc *root = fd->dev->qdisc;
	EXPECT_STREQ(root->ops->id, "mq");
	EXPECT_TRUE(root->flags & QF_MQ_ROOT);
	auto child = [&](unsigned int i) { return netdev_get_tx_queue(fd->dev, i)->qdisc_sleeping; };
	for (unsigned int i = 0; i < 4; i++) {
		SCOPED_TRACE(i);
		EXPECT_STREQ(child(i)->ops->id, "pfifo_fast");
		EXPECT_EQ(child(i)->parent, i + 1);
		EXPECT_EQ(child(i)->flags & (QF_ONE_TXQ | QF_NO_PARENT), (unsigned)(QF_ONE_TXQ | QF_NO_PARENT));
		EXPECT_EQ(hashed(child(i)), i < 2);
		EXPECT_EQ(netdev_get_tx_queue(fd->dev, i)->qdisc, child(i));
	}

	struct { unsigned int count; bool hashed[4]; } steps[] = {
		{4, {true, true, true, true}},
		{1, {true, false, false, false}},
		{3, {true, true, true, false}},
	};
	for (const auto &s : steps) {
		SCOPED_TRACE(s.count);
		rtnl_lock();
		ASSERT_EQ(netif_set_real_num_tx_queues(fd->dev, s.count), 0);
		rtnl_unlock();
		for (unsigned int i = 0; i < 4; i++)
			EXPECT_EQ(hashed(child(i)), s.hashed[i]) << "queue " << i;
	}
}

TEST_F(activate_test, system_default_by_name)
{
	char name[QDISC_ID_LEN];

	rtnl_lock();
	EXPECT_EQ(qdisc_default_set("nosuch"), -ENOENT);
	rtnl_unlock();
	qdisc_get_default_name(name, sizeof(name));
	EXPECT_STREQ(name, "pfifo_fast");
	// A short buffer gets a terminated prefix.
	char shortbuf[5];
	qdisc_get_default_name(shortbuf, sizeof(shortbuf));
	EXPECT_STREQ(shortbuf, "pfif");

	{
		// Without the network-administration capability nothing changes.
		as_user plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0);
		EXPECT_EQ(qdisc_default_set("noqueue"), -EPERM);
	}
	qdisc_get_default_name(name, sizeof(name));
	EXPECT_STREQ(name, "pfifo_fast");

	rtnl_lock();
	EXPECT_EQ(qdisc_default_set("noqueue"), 0);
	rtnl_unlock();
	qdisc_get_default_name(name, sizeof(name));
	EXPECT_STREQ(name, "noqueue");
}

// A new device queue length reaches the rings of an up device; its queued packets do not survive the restart.
TEST_F(activate_test, queue_length_change_resizes_the_rings)
{
	struct fake_netdev *fd = add("dq0", {.tx_queue_len = 8});
	ASSERT_EQ(fake_netdev_open(fd), 0);
	struct Qdisc *q = netdev_get_tx_queue(fd->dev, 0)->qdisc_sleeping;
	fill(fd, q, 1, 3);

	rtnl_lock();
	ASSERT_EQ(dev_change_tx_queue_len(fd->dev, 2), 0);
	rtnl_unlock();
	EXPECT_EQ(netdev_get_tx_queue(fd->dev, 0)->qdisc, q);
	EXPECT_EQ(qdisc_qlen_sum(q), 0u);
	struct sk_buff *to_free = nullptr;
	fill(fd, q, 10, 2);
	EXPECT_EQ(q->enqueue(fake_skb(fd, 12), q, &to_free), QDISC_XMIT_DROP);
	kfree_skb(to_free);
	q->ops->reset(q);
}

TEST_F(activate_test, registry_refuses_duplicates_and_inconsistent_kinds)
{
	static struct Qdisc_ops dup = {.id = "pfifo_fast"};
	static struct Qdisc_ops no_peek = {.id = "nopeek", .dequeue = tfifo_dequeue};
	static struct Qdisc_ops bare = {.id = "bare"};

	EXPECT_EQ(register_qdisc(&dup), -EEXIST);
	EXPECT_EQ(register_qdisc(&no_peek), -EINVAL);
	// Missing slots come from "noop".
	ASSERT_EQ(register_qdisc(&bare), 0);
	EXPECT_EQ(bare.enqueue, noop_qdisc_ops.enqueue);
	EXPECT_EQ(bare.dequeue, noop_qdisc_ops.dequeue);
	EXPECT_EQ(qdisc_lookup_ops("bare"), &bare);
	EXPECT_EQ(unregister_qdisc(&bare), 0);
	EXPECT_EQ(qdisc_lookup_ops("bare"), nullptr);
	KlogCapture log;
	EXPECT_EQ(unregister_qdisc(&bare), -ENOENT);
	EXPECT_TRUE(log.contains("unregister qdisc(bare) failed"));
}

// The shared instance is never counted or freed; putting it does nothing.
TEST_F(activate_test, putting_noop_does_nothing)
{
	unsigned int refs = refcount_read(&noop_qdisc.refcnt);

	qdisc_put(&noop_qdisc);
	qdisc_put(nullptr);
	EXPECT_EQ(refcount_read(&noop_qdisc.refcnt), refs);
	struct sk_buff *to_free = nullptr;
	struct fake_netdev *fd = add("dq0");
	struct sk_buff *skb = fake_skb(fd, 1);
	EXPECT_EQ(noop_qdisc.enqueue(skb, &noop_qdisc, &to_free), QDISC_XMIT_CN);
	EXPECT_EQ(to_free, skb);
	kfree_skb(skb);
	EXPECT_EQ(noop_qdisc.dequeue(&noop_qdisc), nullptr);
}

TEST_F(activate_test, latest_transmit_start_ignores_zero)
{
	struct fake_netdev *fd = add("dq0", {.txqs = 3});
	struct {
		unsigned long t[3];
		unsigned long latest;
	} cases[] = {
		{{0, 0, 0}, 0},
		{{0, 0xFFFF9000UL, 0}, 0xFFFF9000UL},
		{{0xFFFF9000UL, 0, 0xFFFF8000UL}, 0xFFFF9000UL},
		// Across the wrap of jiffies.
		{{0xFFFFFFF0UL, 0x10UL, 0}, 0x10UL},
	};
	for (const auto &c : cases) {
		for (unsigned int i = 0; i < 3; i++)
			netdev_get_tx_queue(fd->dev, i)->trans_start = c.t[i];
		EXPECT_EQ(dev_trans_start(fd->dev), c.latest);
	}
}

TEST_F(activate_test, mini_qdisc_pair_alternates)
{
	struct fake_netdev *fd = add("dq0");
	struct Qdisc *q = instance(fd, &pfifo_fast_ops);
	struct mini_Qdisc *active = nullptr;
	struct mini_Qdisc_pair pair = {};
	auto *tp1 = (struct tcf_proto *)0x1000, *tp2 = (struct tcf_proto *)0x2000;

	mini_qdisc_pair_init(&pair, q, &active);
	EXPECT_EQ(pair.miniq1.cpu_bstats, q->cpu_bstats);
	EXPECT_EQ(pair.miniq2.cpu_qstats, q->cpu_qstats);
	rtnl_lock();
	mini_qdisc_pair_swap(&pair, tp1);
	EXPECT_EQ(active, &pair.miniq1);
	EXPECT_EQ(active->filter_list, tp1);
	mini_qdisc_pair_swap(&pair, tp2);
	EXPECT_EQ(active, &pair.miniq2);
	EXPECT_EQ(active->filter_list, tp2);
	mini_qdisc_pair_swap(&pair, nullptr);
	EXPECT_EQ(active, nullptr);
	// Reused only after a grace period since it was last active.
	unsigned long last = pair.miniq1.rcu_state;
	mini_qdisc_pair_swap(&pair, tp1);
	EXPECT_EQ(active, &pair.miniq1);
	EXPECT_TRUE(poll_state_synchronize_rcu(last));
	rtnl_unlock();
}
