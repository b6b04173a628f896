// The FIFO kinds: "pfifo" counts packets, "bfifo" bytes, "pfifo_head_drop"
// makes room by dropping the oldest. They keep packets on the instance's
// own list and serve as the default children of classful kinds.
#include <net/qdisc.h>
#include <net/netlink.h>
#include <zelvo/err.h>
#include <zelvo/netlink.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// Implements three queue kinds over one linked list, sch->q, with qlen counting packets and the
// qstats backlog counting bytes. The enqueue functions differ in how they test sch->limit and in
// which packet they discard, but share the helpers that keep list, count and bytes in step. Init
// doubles as change: it sets the limit and the bypass flag, and for pfifo and bfifo then informs a
// capable device. The last two functions give other kinds a FIFO child with a chosen limit.
static void fifo_queue_tail(struct Qdisc *sch, struct sk_buff *skb)
{
	struct qdisc_skb_head *qh = &sch->q;

	skb->next = nullptr;
	if (qh->tail)
		qh->tail->next = skb;
	else
		qh->head = skb;
	qh->tail = skb;
	qh->qlen++;
	qdisc_qstats(sch)->backlog += qdisc_pkt_len(skb);
}

static struct sk_buff *fifo_unlink_head(struct Qdisc *sch)
{
	struct qdisc_skb_head *qh = &sch->q;
	struct sk_buff *skb = qh->head;

	if (!skb)
		return nullptr;
	qh->head = skb->next;
	// Otherwise tail would still point at the removed packet, and the next fifo_queue_tail would
	// link behind it instead of setting head.
	if (!qh->head)
		qh->tail = nullptr;
	skb->next = nullptr;
	qh->qlen--;
	qdisc_qstats(sch)->backlog -= qdisc_pkt_len(skb);
	return skb;
}

static int fifo_drop(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	qdisc_drop_list_add(skb, to_free);
	qdisc_qstats_drop(sch);
	return QDISC_XMIT_DROP;
}

static int bfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	// The limit is in bytes and inclusive: with limit 3000 and 2000 queued, a 1000-byte packet
	// fits and a 1001-byte one does not.
	if (likely(qdisc_qstats(sch)->backlog + qdisc_pkt_len(skb) <= sch->limit)) {
		fifo_queue_tail(sch, skb);
		return QDISC_XMIT_SUCCESS;
	}
	return fifo_drop(skb, sch, to_free);
}

static int pfifo_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	// The limit is in packets and qlen does not yet include this one, so limit 2 admits at qlen 0
	// and 1.
	if (likely(sch->q.qlen < sch->limit)) {
		fifo_queue_tail(sch, skb);
		return QDISC_XMIT_SUCCESS;
	}
	return fifo_drop(skb, sch, to_free);
}

static int pfifo_tail_enqueue(struct sk_buff *skb, struct Qdisc *sch, struct sk_buff **to_free)
{
	// With limit 0 there may be no head to evict, and the new packet must not be queued either.
	if (unlikely(sch->limit == 0))
		return fifo_drop(skb, sch, to_free);
	if (likely(sch->q.qlen < sch->limit)) {
		fifo_queue_tail(sch, skb);
		return QDISC_XMIT_SUCCESS;
	}
	unsigned int prev_backlog = qdisc_qstats(sch)->backlog;
	qdisc_drop_list_add(fifo_unlink_head(sch), to_free);
	qdisc_qstats_drop(sch);
	// The ancestors count the new packet themselves; the old one's bytes they must lose.
	unsigned int dropped_len = prev_backlog - qdisc_qstats(sch)->backlog;
	fifo_queue_tail(sch, skb);
	// One packet left and one came: the ancestors keep their count.
	qdisc_tree_reduce_backlog(sch, 0, (int)dropped_len);
	return QDISC_XMIT_CN;
}

static struct sk_buff *fifo_dequeue(struct Qdisc *sch)
{
	struct sk_buff *skb = fifo_unlink_head(sch);

	// Counted here and not in fifo_unlink_head, so that an evicted packet is not recorded as sent.
	if (skb)
		qdisc_bstats_update(sch, skb);
	return skb;
}

static struct sk_buff *fifo_peek(struct Qdisc *sch) { return sch->q.head; }

static void fifo_reset(struct Qdisc *sch)
{
	ASSERT_RTNL();
	if (!sch->q.qlen)
		return;
	rtnl_kfree_skbs(sch->q.head, sch->q.tail);
	sch->q.head = nullptr;
	sch->q.tail = nullptr;
	sch->q.qlen = 0;
}

static bool fifo_can_offload(struct net_device *dev)
{
	return (dev->features & NETDEV_FEAT(HW_TC_OFFLOAD)) && dev->device_ops && dev->device_ops->ndo_setup_tc;
}

static void fifo_offload_init(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);

	// The driver's answer below is ignored, so a refusal does not make fifo_init fail.
	if (!fifo_can_offload(dev))
		return;
	struct tc_fifo_qopt_offload qopt = {};
	qopt.command = TC_FIFO_REPLACE;
	qopt.handle = sch->handle;
	qopt.parent = sch->parent;
	dev->device_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_FIFO, &qopt);
}

static void fifo_offload_destroy(struct Qdisc *sch)
{
	struct net_device *dev = qdisc_dev(sch);

	if (!fifo_can_offload(dev))
		return;
	struct tc_fifo_qopt_offload qopt = {};
	qopt.command = TC_FIFO_DESTROY;
	qopt.handle = sch->handle;
	qopt.parent = sch->parent;
	dev->device_ops->ndo_setup_tc(dev, TC_SETUP_QDISC_FIFO, &qopt);
}

static int fifo_offload_dump(struct Qdisc *sch)
{
	struct tc_fifo_qopt_offload qopt = {};

	qopt.command = TC_FIFO_STATS;
	qopt.handle = sch->handle;
	qopt.parent = sch->parent;
	qopt.stats.bstats = &sch->bstats;
	qopt.stats.qstats = &sch->qstats;
	return qdisc_offload_dump_helper(sch, TC_SETUP_QDISC_FIFO, &qopt);
}

static int __fifo_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	(void)extack;
	struct net_device *dev = qdisc_dev(sch);
	bool is_bfifo = sch->ops == &bfifo_qdisc_ops;
	u32 frame = dev->mtu + dev->link_header_len;

	// Without options the limit comes from the device's queue length. A bfifo scales it to bytes:
	// 1000 packets at 1500 + 14 bytes give 1514000.
	if (!opt) {
		u32 limit = dev->tx_queue_len;
		if (is_bfifo)
			limit *= frame;
		sch->limit = limit;
	} else {
		if (nla_len(opt) < sizeof(struct tc_fifo_qopt))
			return -EINVAL;
		struct tc_fifo_qopt ctl;
		memcpy(&ctl, nla_data(opt), sizeof(ctl));
		sch->limit = ctl.limit;
	}
	// Bypass is allowed only if an empty queue would accept a packet: one full frame for bfifo,
	// one packet otherwise. The flag is also cleared, because a change can lower the limit.
	bool bypass = is_bfifo ? sch->limit >= frame : sch->limit >= 1;
	if (bypass)
		sch->flags |= QF_CAN_BYPASS;
	else
		sch->flags &= ~QF_CAN_BYPASS;
	return 0;
}

static int fifo_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	int err = __fifo_init(sch, opt, extack);
	if (err)
		return err;
	fifo_offload_init(sch);
	return 0;
}

static int fifo_hd_init(struct Qdisc *sch, struct nlattr *opt, struct netlink_ext_ack *extack)
{
	// No offload step follows, which is why this kind has no destroy op and dumps the limit alone.
	return __fifo_init(sch, opt, extack);
}

static void fifo_destroy(struct Qdisc *sch) { fifo_offload_destroy(sch); }

static int fifo_dump_limit(struct Qdisc *sch, struct sk_buff *skb)
{
	struct tc_fifo_qopt opt = {sch->limit};

	if (nla_put(skb, TCA_OPTIONS, sizeof(opt), &opt))
		return -1;
	return (int)skb->len;
}

static int fifo_dump(struct Qdisc *sch, struct sk_buff *skb)
{
	int err = fifo_offload_dump(sch);
	if (err)
		return err;
	return fifo_dump_limit(sch, skb);
}

struct Qdisc_ops pfifo_qdisc_ops = {
	.id = "pfifo",
	.enqueue = pfifo_enqueue,
	.dequeue = fifo_dequeue,
	.peek = fifo_peek,
	.init = fifo_init,
	.reset = fifo_reset,
	.destroy = fifo_destroy,
	.change = fifo_init,
	.dump = fifo_dump,
};

// __fifo_init recognises bfifo by the address of this table, so a copy of it would have its limit
// treated as packets.
struct Qdisc_ops bfifo_qdisc_ops = {
	.id = "bfifo",
	.enqueue = bfifo_enqueue,
	.dequeue = fifo_dequeue,
	.peek = fifo_peek,
	.init = fifo_init,
	.reset = fifo_reset,
	.destroy = fifo_destroy,
	.change = fifo_init,
	.dump = fifo_dump,
};

struct Qdisc_ops pfifo_head_drop_qdisc_ops = {
	.id = "pfifo_head_drop",
	.enqueue = pfifo_tail_enqueue,
	.dequeue = fifo_dequeue,
	.peek = fifo_peek,
	.init = fifo_hd_init,
	.reset = fifo_reset,
	.change = fifo_hd_init,
	.dump = fifo_dump_limit,
};

// Wraps the limit in a temporary options attribute and passes it to the kind's own change op. It
// returns 0 also for a kind that is no FIFO or has no change op, so 0 does not prove that the
// limit was set.
int fifo_set_limit(struct Qdisc *q, unsigned int limit)
{
	// "pfifo", "bfifo", "pfifo_head_drop" and "pfifo_fast".
	if (strncmp(q->ops->id + 1, "fifo", 4) != 0)
		return 0;
	if (!q->ops->change)
		return 0;
	struct nlattr *nla = (struct nlattr *)kmalloc(nla_attr_size(sizeof(struct tc_fifo_qopt)), GFP_KERNEL);
	if (!nla)
		return -ENOMEM;
	nla->nla_type = TCA_OPTIONS;
	nla->nla_len = (u16)nla_attr_size(sizeof(struct tc_fifo_qopt));
	struct tc_fifo_qopt opt = {limit};
	memcpy(nla_data(nla), &opt, sizeof(opt));
	int ret = q->ops->change(q, nla, nullptr);
	kfree(nla);
	return ret;
}

// The child's parent is class 1 of sch: handle 8001: gives 8001:1. Failure comes back as an
// ERR_PTR, not null, and a child whose limit cannot be set is released first.
struct Qdisc *fifo_create_dflt(struct Qdisc *sch, const struct Qdisc_ops *ops, unsigned int limit,
			       struct netlink_ext_ack *extack)
{
	struct Qdisc *q = qdisc_create_dflt(sch->dev_queue, ops, TC_H_MAKE(sch->handle, 1), extack);
	if (!q)
		return (struct Qdisc *)ERR_PTR(-ENOMEM);
	int err = fifo_set_limit(q, limit);
	if (err < 0) {
		qdisc_put(q);
		return (struct Qdisc *)ERR_PTR(err);
	}
	return q;
}
