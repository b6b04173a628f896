// What the qdisc tests share: scripted devices that go away with the test,
// a locked FIFO kind that counts its dequeues, and the softirq run.
#pragma once
#include "support/fake_netdev.h"
#include "support/kboot.h"
#include "support/klog.h"
#include <zelvo/bottom_half.h>
#include <zelvo/rtnetlink.h>
#include <net/qdisc.h>

// A FIFO on the instance's packet list, run under the queue lock.
inline unsigned int tfifo_dequeues;

inline int tfifo_enqueue(struct sk_buff *skb, struct Qdisc *q, struct sk_buff **to_free)
{
	(void)to_free;
	skb->next = nullptr;
	if (q->q.tail)
		q->q.tail->next = skb;
	else
		q->q.head = skb;
	q->q.tail = skb;
	q->q.qlen++;
	q->qstats.backlog += qdisc_pkt_len(skb);
	return QDISC_XMIT_SUCCESS;
}

inline struct sk_buff *tfifo_dequeue(struct Qdisc *q)
{
	struct sk_buff *skb = q->q.head;

	tfifo_dequeues++;
	if (!skb)
		return nullptr;
	q->q.head = skb->next;
	if (!q->q.head)
		q->q.tail = nullptr;
	skb->next = nullptr;
	q->q.qlen--;
	q->qstats.backlog -= qdisc_pkt_len(skb);
	return skb;
}

inline void tfifo_reset(struct Qdisc *q)
{
	while (struct sk_buff *skb = tfifo_dequeue(q))
		kfree_skb(skb);
}

inline struct Qdisc_ops tfifo_ops = {
	.id = "tfifo",
	.enqueue = tfifo_enqueue,
	.dequeue = tfifo_dequeue,
	.peek = tfifo_dequeue,
	.reset = tfifo_reset,
};

class sched_test : public testing::Test {
protected:
	void SetUp() override
	{
		fake_netdev_boot();
		tfifo_dequeues = 0;
	}
	void TearDown() override
	{
		// A test that failed with bottom halves off would leave scheduled runs
		// pending for ever, and the teardown's wait for them with it.
		if (in_softirq()) {
			ADD_FAILURE() << "bottom halves left disabled";
			while (in_softirq())
				local_bh_enable();
		}
		for (auto *q : standalone) {
			rtnl_lock();
			qdisc_put(q);
			rtnl_unlock();
		}
		for (auto it = devs.rbegin(); it != devs.rend(); ++it)
			fake_netdev_destroy(*it);
		rcu_test_end_grace_period();
	}
	struct fake_netdev *add(const char *name, const fake_netdev_opts &opts = {})
	{
		struct fake_netdev *fd = fake_netdev_create(name, opts);
		EXPECT_NE(fd, nullptr);
		devs.push_back(fd);
		return fd;
	}
	// An instance of ops on queue 0 of fd, attached to no queue.
	struct Qdisc *instance(struct fake_netdev *fd, const struct Qdisc_ops *ops, unsigned int flags = 0)
	{
		struct Qdisc *q = qdisc_create_dflt(netdev_get_tx_queue(fd->dev, 0), ops, TC_H_ROOT, nullptr);
		EXPECT_NE(q, nullptr);
		if (q) {
			q->flags |= flags;
			standalone.push_back(q);
		}
		return q;
	}
	// Enqueues packets id first.. on queue with priority prio.
	static void fill(struct fake_netdev *fd, struct Qdisc *q, u32 first, u32 count, u16 queue = 0, u32 prio = 0)
	{
		for (u32 id = first; id < first + count; id++) {
			struct sk_buff *to_free = nullptr;
			ASSERT_EQ(q->enqueue(fake_skb(fd, id, queue, prio), q, &to_free), QDISC_XMIT_SUCCESS);
		}
	}
	// One run from a transmit context: bottom halves stay off, so the softirq waits.
	static void run_held(struct Qdisc *q)
	{
		local_bh_disable();
		qdisc_run_if_idle(q);
	}
	// Lets the transmit softirq run what was scheduled.
	static void release() { local_bh_enable(); }
	static std::vector<u32> ids(u32 first, u32 count)
	{
		std::vector<u32> v;
		for (u32 id = first; id < first + count; id++)
			v.push_back(id);
		return v;
	}
	std::vector<struct fake_netdev *> devs;
	std::vector<struct Qdisc *> standalone;
};
