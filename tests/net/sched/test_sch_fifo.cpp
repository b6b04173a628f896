// The FIFO kinds' limits, drops and bypass flag, head drop with its report
// to the parents, fifo_set_limit and fifo_create_dflt, the offload
// commands a FIFO sends, blackhole, and mq's children per queue.
#include <vector>

#include "ktest.h"
#include "tc_requests.h"
#include <zelvo/err.h>

namespace {

// One recorded driver call. The command and handle are copied out of the payload so that a test
// can compare them after the call has returned.
struct setup_call {
	int type;
	int command;
	u32 handle;
};
std::vector<setup_call> setup_calls;

// Driver hook that logs the request and then declines it. The payload is cast without looking at
// the type, so it suits only devices whose qdiscs send FIFO requests.
int record_setup_tc(struct net_device *, int type, void *data)
{
	setup_calls.push_back({type, (int)((struct tc_fifo_qopt_offload *)data)->command,
			       ((struct tc_fifo_qopt_offload *)data)->handle});
	return -EOPNOTSUPP;
}
const struct net_device_ops offload_ops = {.ndo_setup_tc = record_setup_tc};

// Fixture with one device, "ff0", whose FIFO instances are driven by direct calls to their
// operations, except where a parent chain has to be built through netlink.
class sch_fifo : public sched_test {
protected:
	void SetUp() override
	{
		tc_boot();
		sched_test::SetUp();
		// The log is a global that outlives each fixture, so calls from an earlier test would
		// otherwise be counted here.
		setup_calls.clear();
		fd = add("ff0");
		// The header length enters the byte limits: 14 plus an MTU of 1500 gives the 1514-byte
		// frame used below.
		fd->dev->link_header_len = 14;
	}
	// Creates the instance with its defaults, then applies the limit through change() with a
	// hand-built attribute, a header followed by the option struct. The attribute is freed before
	// returning, so the instance must not keep a pointer into it.
	struct Qdisc *with_opts(const struct Qdisc_ops *ops, u32 limit)
	{
		struct Qdisc *q = instance(fd, ops);
		struct tc_fifo_qopt o = {limit};
		struct nlattr *a = (struct nlattr *)malloc(NLA_HDRLEN + sizeof(o));
		a->nla_type = TCA_OPTIONS;
		a->nla_len = NLA_HDRLEN + sizeof(o);
		memcpy(nla_data(a), &o, sizeof(o));
		EXPECT_EQ(q->ops->change(q, a, nullptr), 0);
		free(a);
		return q;
	}
	// Calls the instance's enqueue directly, so the packet length in the control block has to be
	// filled in first. Whatever the qdisc puts on the to_free list is freed here, with the marks
	// noted in list order if the caller passed a vector.
	static int enqueue(struct Qdisc *q, struct sk_buff *skb, std::vector<u32> *dropped = nullptr)
	{
		struct sk_buff *to_free = nullptr;
		qdisc_skb_cb(skb)->pkt_len = skb->len;
		int ret = q->enqueue(skb, q, &to_free);
		while (to_free) {
			// The link is read before the packet holding it is freed.
			struct sk_buff *next = to_free->next;
			if (dropped)
				dropped->push_back(to_free->mark);
			kfree_skb(to_free);
			to_free = next;
		}
		return ret;
	}
	struct fake_netdev *fd;
};

TEST_F(sch_fifo, limits_without_options)
{
	EXPECT_EQ(instance(fd, &pfifo_qdisc_ops)->limit, 1000u);
	struct Qdisc *b = instance(fd, &bfifo_qdisc_ops);
	// 1000 frames of 1514 bytes.
	EXPECT_EQ(b->limit, 1514000u);
	EXPECT_TRUE(b->flags & QF_CAN_BYPASS);
	EXPECT_EQ(instance(fd, &pfifo_head_drop_qdisc_ops)->limit, 1000u);
	// A short options attribute is refused.
	struct Qdisc *p = instance(fd, &pfifo_qdisc_ops);
	// Two payload bytes, fewer than the four that the limit needs.
	struct nlattr a = {NLA_HDRLEN + 2, TCA_OPTIONS};
	EXPECT_EQ(p->ops->change(p, &a, nullptr), -EINVAL);
}

TEST_F(sch_fifo, byte_limit_drops_and_forbids_bypass)
{
	struct Qdisc *b = with_opts(&bfifo_qdisc_ops, 1000);
	EXPECT_FALSE(b->flags & QF_CAN_BYPASS);
	// 1514 bytes exceed the limit of 1000 even on an empty queue. The next packet, of exactly
	// 1000, fits because the limit is inclusive.
	EXPECT_EQ(enqueue(b, fake_skb(fd, 1, 0, 0, 1514)), QDISC_XMIT_DROP);
	EXPECT_EQ(b->q.qlen, 0u);
	EXPECT_EQ(b->qstats.drops, 1u);
	EXPECT_EQ(enqueue(b, fake_skb(fd, 2, 0, 0, 1000)), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(b->qstats.backlog, 1000u);
	// A packet limit of 0 cannot be bypassed either.
	EXPECT_FALSE(with_opts(&pfifo_qdisc_ops, 0)->flags & QF_CAN_BYPASS);
	// Room for one packet, or for one frame of the device's MTU with its header, can.
	EXPECT_TRUE(with_opts(&pfifo_qdisc_ops, 1)->flags & QF_CAN_BYPASS);
	EXPECT_TRUE(with_opts(&bfifo_qdisc_ops, 1514)->flags & QF_CAN_BYPASS);
	EXPECT_FALSE(with_opts(&bfifo_qdisc_ops, 1513)->flags & QF_CAN_BYPASS);
}

TEST_F(sch_fifo, packet_limit_then_dequeue_in_order)
{
	struct Qdisc *p = with_opts(&pfifo_qdisc_ops, 2);
	EXPECT_EQ(enqueue(p, fake_skb(fd, 1)), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(enqueue(p, fake_skb(fd, 2)), QDISC_XMIT_SUCCESS);
	// The arriving packet is the one refused; the two already waiting keep their places.
	EXPECT_EQ(enqueue(p, fake_skb(fd, 3)), QDISC_XMIT_DROP);
	EXPECT_EQ(p->ops->peek(p)->mark, 1u);
	for (u32 id : {1u, 2u}) {
		struct sk_buff *skb = p->dequeue(p);
		ASSERT_TRUE(skb);
		EXPECT_EQ(skb->mark, id);
		kfree_skb(skb);
	}
	EXPECT_EQ(p->dequeue(p), nullptr);
	// The refused packet is not in the statistics: two packets of 100 bytes were sent.
	EXPECT_EQ(p->bstats.packets, 2u);
	EXPECT_EQ(p->bstats.bytes, 200u);
	EXPECT_EQ(p->qstats.backlog, 0u);
}

// Under "tnest" 1: the head-drop child tells its parent what left.
TEST_F(sch_fifo, head_drop_reports_bytes_to_the_parents)
{
	tc_socket sock;
	sock.open();
	ASSERT_EQ(fake_netdev_open(fd), 0);
	int ifindex = fd->dev->ifindex;
	// Handles carry the major number in the upper 16 bits: the root is 1:, and the child 2: is
	// attached below its class 1:1.
	ASSERT_EQ(sock.ask(RTM_NEWQDISC, NLM_F_CREATE, tc_hdr(ifindex, TC_H_ROOT, 0x10000) + tc_kind("tnest")).error, 0);
	ASSERT_EQ(sock.ask(RTM_NEWQDISC, NLM_F_CREATE,
			   tc_hdr(ifindex, 0x10001, 0x20000) + tc_kind("pfifo_head_drop") + tc_limit(2))
			  .error,
		  0);
	struct Qdisc *root = fd->dev->qdisc;
	struct Qdisc *child = tnest_of(root)->child;
	ASSERT_STREQ(child->ops->id, "pfifo_head_drop");
	ASSERT_EQ(child->limit, 2u);
	std::vector<u32> dropped;
	rtnl_lock();
	EXPECT_EQ(enqueue(root, fake_skb(fd, 1, 0, 0, 100)), QDISC_XMIT_SUCCESS);
	EXPECT_EQ(enqueue(root, fake_skb(fd, 2, 0, 0, 200)), QDISC_XMIT_SUCCESS);
	// The queue is full at 2, so packet 1 leaves from the head and packet 3 is still queued. The
	// return code signals congestion, not the loss of the packet just given.
	EXPECT_EQ(enqueue(root, fake_skb(fd, 3, 0, 0, 300), &dropped), QDISC_XMIT_CN);
	rtnl_unlock();
	EXPECT_EQ(dropped, std::vector<u32>{1});
	EXPECT_EQ(child->q.qlen, 2u);
	// Packets 2 and 3 remain, 200 + 300 bytes.
	EXPECT_EQ(child->qstats.backlog, 500u);
	EXPECT_EQ(child->qstats.drops, 1u);
	// The parent counted 600 bytes in and was told 100 went; its packet count stays.
	EXPECT_EQ(root->qstats.backlog, 500u);
	EXPECT_EQ(root->q.qlen, 3u);
	sock.close();
	// Limit 0 drops everything.
	struct Qdisc *z = with_opts(&pfifo_head_drop_qdisc_ops, 0);
	EXPECT_EQ(enqueue(z, fake_skb(fd, 9)), QDISC_XMIT_DROP);
}

TEST_F(sch_fifo, set_limit_and_default_children)
{
	struct Qdisc *codel = instance(fd, &fq_codel_qdisc_ops);
	u32 before = codel->limit;
	// A kind that is not a FIFO is left alone, and the call still reports success.
	EXPECT_EQ(fifo_set_limit(codel, 5), 0);
	EXPECT_EQ(codel->limit, before);
	struct Qdisc *p = instance(fd, &pfifo_qdisc_ops);
	EXPECT_EQ(fifo_set_limit(p, 5), 0);
	EXPECT_EQ(p->limit, 5u);

	struct Qdisc *parent = instance(fd, &tnest_ops);
	// The child's parent is derived from this handle with minor 1, so 7: gives 7:1.
	parent->handle = 0x70000;
	struct Qdisc *c = fifo_create_dflt(parent, &bfifo_qdisc_ops, 3000, nullptr);
	ASSERT_FALSE(IS_ERR(c));
	// This child was not made by instance(), which adds its results to the list itself, so it is
	// added by hand.
	standalone.push_back(c);
	EXPECT_EQ(c->parent, 0x70001u);
	EXPECT_EQ(c->limit, 3000u);
}

TEST_F(sch_fifo, offload_commands_only_with_the_feature)
{
	fd->dev->device_ops = &offload_ops;
	struct Qdisc *q = instance(fd, &pfifo_qdisc_ops);
	EXPECT_TRUE(setup_calls.empty());
	rtnl_lock();
	qdisc_put(q);
	rtnl_unlock();
	// The reference was already put above, so the entry must go or the list would keep a stale
	// pointer.
	standalone.pop_back();
	EXPECT_TRUE(setup_calls.empty());

	fd->dev->features |= NETDEV_FEAT(HW_TC_OFFLOAD);
	q = instance(fd, &pfifo_qdisc_ops);
	// Set after creation, so the replace command was sent before this handle existed; only the
	// later statistics command is checked for it.
	q->handle = 0x50000;
	struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
	// The dump succeeds although the driver declines the statistics request.
	EXPECT_GT(q->ops->dump(q, skb), 0);
	kfree_skb(skb);
	// Head drop sends no offload command, which the total of 3 below confirms.
	instance(fd, &pfifo_head_drop_qdisc_ops);
	rtnl_lock();
	qdisc_put(q);
	rtnl_unlock();
	// q was added before the head-drop instance, so its entry is the first.
	standalone.erase(standalone.begin());
	ASSERT_EQ(setup_calls.size(), 3u);
	EXPECT_EQ(setup_calls[0].type, TC_SETUP_QDISC_FIFO);
	EXPECT_EQ(setup_calls[0].command, TC_FIFO_REPLACE);
	EXPECT_EQ(setup_calls[1].command, TC_FIFO_STATS);
	EXPECT_EQ(setup_calls[1].handle, 0x50000u);
	EXPECT_EQ(setup_calls[2].command, TC_FIFO_DESTROY);
	fd->dev->features &= ~NETDEV_FEAT(HW_TC_OFFLOAD);
}

TEST_F(sch_fifo, blackhole_frees_and_counts_everything)
{
	struct Qdisc *q = instance(fd, &blackhole_qdisc_ops);
	std::vector<u32> dropped;
	for (u32 id = 1; id <= 3; id++) {
		int ret = enqueue(q, fake_skb(fd, id), &dropped);
		// The code combines success with a bypass bit, so the mask is needed to compare the base
		// value. The sender sees success although the packet is dropped.
		EXPECT_EQ(ret & QDISC_XMIT_MASK, QDISC_XMIT_SUCCESS);
		EXPECT_TRUE(ret & QDISC_XMIT_BYPASS);
	}
	EXPECT_EQ(dropped, (std::vector<u32>{1, 2, 3}));
	EXPECT_EQ(q->qstats.drops, 3u);
	EXPECT_EQ(q->dequeue(q), nullptr);
	EXPECT_EQ(q->ops->peek(q), nullptr);
}

TEST_F(sch_fifo, mq_children_per_queue)
{
	fake_netdev_opts o;
	o.txqs = 4;
	struct fake_netdev *m = add("mq0", o);
	rtnl_lock();
	ASSERT_EQ(netif_set_real_num_tx_queues(m->dev, 2), 0);
	rtnl_unlock();
	ASSERT_EQ(fake_netdev_open(m), 0);
	ASSERT_STREQ(m->dev->qdisc->ops->id, "mq");
	for (unsigned int i = 0; i < 4; i++) {
		struct Qdisc *c = m->dev->tx_queues[i].qdisc_sleeping;
		SCOPED_TRACE(i);
		EXPECT_EQ(c->flags & (QF_ONE_TXQ | QF_NO_PARENT), QF_ONE_TXQ | QF_NO_PARENT);
		// Only the 2 queues in use take the system default; the spare ones get pfifo_fast whatever
		// that default is.
		EXPECT_STREQ(c->ops->id, i < 2 ? default_qdisc_ops->id : "pfifo_fast");
		EXPECT_EQ(hlist_unhashed(&c->hash), i >= 2);
	}
	// A single queue, or a parent other than the root: refused.
	rtnl_lock();
	// Each call breaks one condition: here the parent is the root but the device has one queue,
	// while below the device has four but the parent is 1:1.
	EXPECT_EQ(qdisc_create_dflt(netdev_get_tx_queue(fd->dev, 0), &mq_qdisc_ops, TC_H_ROOT, nullptr), nullptr);
	EXPECT_EQ(qdisc_create_dflt(netdev_get_tx_queue(m->dev, 0), &mq_qdisc_ops, 0x10001, nullptr), nullptr);
	rtnl_unlock();
}

} // namespace
