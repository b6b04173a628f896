// Test image: tp0's queueing on the running system. With pfifo_fast made
// the default first, tp0 (one transmit queue) comes up on pfifo_fast; 100
// frames go out through a driver that refuses once, so one frame is
// handed back and sent by the transmit softirq, and none is lost. Then
// tp0's queue is stopped and left so: the transmit watchdog reports it
// and the driver's timeout runs. Last, 1000 frames the device drops give
// the transmit cost per packet (in instructions under -icount). Then the
// default goes back to fq_codel, which a second pair (tp2) comes up on: a
// bulk flow fills tp2's queue and a sparse frame that arrives behind it
// leaves next, ahead of the bulk backlog.
#include <zelvo/init.h>
#include <zelvo/delay.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/printk.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <net/qdisc.h>
#include <net/addrconf.h>
#include <net/net_namespace.h>
#include "tp_pair.h"

static int qdisc_image_fail;

#define CHECK(cond)                                                                \
	do {                                                                       \
		if (!(cond)) {                                                     \
			pr_info("qdisc: FAILED: %s (line %d)\n", #cond, __LINE__); \
			qdisc_image_fail++;                                        \
		}                                                                  \
	} while (0)

// tp0's own operations, with a transmit that refuses the 10th frame once and a timeout.
static struct net_device_ops qdisc_image_ops;
static netdev_tx_t (*tp_xmit)(struct sk_buff *skb, struct net_device *dev);
static unsigned int xmit_calls, busy_given, timeouts;

// The fq_codel round: the device, the bulk frames it sent, and when the sparse one went.
static struct net_device *fq_dev;
static unsigned int fq_bulk_sent, fq_stop_after, fq_sparse_at;
static bool fq_sparse_sent;

static netdev_tx_t busy_once_xmit(struct sk_buff *skb, struct net_device *dev)
{
	if (dev == fq_dev) {
		if (skb->data[15] == 2) {
			fq_sparse_sent = true;
			fq_sparse_at = fq_bulk_sent;
		} else if (++fq_bulk_sent == fq_stop_after) {
			// The ring is full: the rest of the bulk backlog waits in the qdisc.
			set_bit(QUEUE_STOPPED_BY_DRIVER, &netdev_get_tx_queue(dev, 0)->state);
		}
		return tp_xmit(skb, dev);
	}
	if (++xmit_calls == 10 && !busy_given) {
		busy_given++;
		return NETDEV_TX_BUSY;
	}
	return tp_xmit(skb, dev);
}

static void qdisc_image_timeout(struct net_device *dev, unsigned int queue)
{
	pr_info("qdisc: %s transmit timeout on queue %u\n", dev->name, queue);
	timeouts++;
}

static struct sk_buff *frame(struct net_device *dev, struct net_device *peer, unsigned int n)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reserve(skb, 16);
	u8 *h = (u8 *)skb_put(skb, 60);
	memset(h, 0, 60);
	memcpy(h, peer->dev_addr, 6);
	memcpy(h + 6, dev->dev_addr, 6);
	// The local experimental ether type: no handler takes it on the peer.
	h[12] = 0x88;
	h[13] = 0xb5;
	h[14] = (u8)n;
	skb_reset_mac_header(skb);
	skb->protocol = htons(0x88b5);
	skb->dev = dev;
	return skb;
}

// Waits up to seconds s for the device to have sent count frames (or dropped them).
static bool wait_tx(struct net_device *dev, u64 count, unsigned int s)
{
	unsigned long end = jiffies + s * HZ;
	struct tp_counters c;

	do {
		tp_counters_read(dev, &c);
		if (c.tx_frames + c.tx_dropped >= count)
			return true;
		msleep(10);
	} while (time_before(jiffies, end));
	return false;
}

// A frame of flow 1 (bulk) or 2 (sparse): the flow's hash is set, as a socket would.
static struct sk_buff *flow_frame(struct net_device *dev, struct net_device *peer, unsigned int n, u8 flow)
{
	struct sk_buff *skb = frame(dev, peer, n);

	if (skb) {
		skb->data[15] = flow;
		skb->hash = flow == 1 ? 0x10000000U : 0x90000000U;
		skb->sw_hash = 1;
	}
	return skb;
}

static void fq_codel_round(void)
{
	char name[16];

	rtnl_lock();
	CHECK(qdisc_default_set("fq_codel") == 0);
	qdisc_get_default_name(name, sizeof(name));
	rtnl_unlock();
	pr_info("qdisc: default %s\n", name);
	// Only the test's own frames may cross the links: IPv6 would announce itself on each new device.
	addrconf_devconf_dflt(&init_net)->disable_ipv6 = 1;
	CHECK(tp_pair_create(1) == 0);
	struct net_device *tp2 = tp_device(2), *tp3 = tp_device(3);
	if (!tp2 || !tp3) {
		pr_info("qdisc: FAILED: no second tp pair\n");
		qdisc_image_fail++;
		return;
	}
	tp2->device_ops = &qdisc_image_ops;
	rtnl_lock();
	CHECK(dev_open(tp2, nullptr) == 0);
	CHECK(dev_open(tp3, nullptr) == 0);
	rtnl_unlock();
	struct netdev_queue *txq = netdev_get_tx_queue(tp2, 0);
	struct Qdisc *q = txq->qdisc_sleeping;
	pr_info("qdisc: %s %u queue on %s\n", tp2->name, tp2->num_tx_queues, q->ops->id);
	CHECK(!strcmp(q->ops->id, "fq_codel"));
	CHECK(tp_control(tp2, "drop 101") == 0);

	// 100 bulk frames queue up while the ring is full; 40 go once it drains, then it fills again.
	fq_stop_after = 40;
	set_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	fq_dev = tp2;
	for (unsigned int n = 0; n < 100; n++) {
		struct sk_buff *skb = flow_frame(tp2, tp3, n, 1);
		CHECK(skb && dev_queue_xmit(skb) == QDISC_XMIT_SUCCESS);
	}
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	netif_schedule_queue(txq);
	unsigned long end = jiffies + 3 * HZ;
	while (READ_ONCE(fq_bulk_sent) < fq_stop_after && time_before(jiffies, end))
		msleep(10);
	CHECK(fq_bulk_sent == fq_stop_after);

	// The sparse frame arrives behind 60 queued bulk frames.
	unsigned int bulk_before = fq_bulk_sent;
	struct sk_buff *skb = flow_frame(tp2, tp3, 0, 2);
	CHECK(skb && dev_queue_xmit(skb) == QDISC_XMIT_SUCCESS);
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	netif_schedule_queue(txq);
	CHECK(wait_tx(tp2, 101, 3));
	CHECK(fq_sparse_sent && fq_bulk_sent == 100);
	CHECK(qdisc_qstats(q)->drops == 0);
	pr_info("fq_codel: sparse flow delayed %u packets behind bulk\n", fq_sparse_at - bulk_before);
}

static int __init qdisc_image_init(void)
{
	char name[16];

	qdisc_get_default_name(name, sizeof(name));
	pr_info("qdisc: boot default %s\n", name);
	rtnl_lock();
	CHECK(qdisc_default_set("pfifo_fast") == 0);
	rtnl_unlock();
	CHECK(tp_pair_create(1) == 0);
	struct net_device *tp0 = tp_device(0), *tp1 = tp_device(1);
	if (!tp0 || !tp1) {
		pr_info("qdisc: FAILED: no tp pair\n");
		return 0;
	}
	qdisc_image_ops = *tp0->device_ops;
	tp_xmit = qdisc_image_ops.ndo_start_xmit;
	qdisc_image_ops.ndo_start_xmit = busy_once_xmit;
	qdisc_image_ops.ndo_tx_timeout = qdisc_image_timeout;
	tp0->device_ops = &qdisc_image_ops;

	rtnl_lock();
	CHECK(dev_open(tp0, nullptr) == 0);
	CHECK(dev_open(tp1, nullptr) == 0);
	rtnl_unlock();
	struct netdev_queue *txq = netdev_get_tx_queue(tp0, 0);
	struct Qdisc *q = txq->qdisc_sleeping;
	CHECK(tp0->qdisc == q && txq->qdisc == q);
	pr_info("qdisc: %s %u queue on %s, flags 0x%x\n", tp0->name, tp0->num_tx_queues, q->ops->id, q->flags);

	int failed = 0;
	for (unsigned int n = 0; n < 100; n++) {
		struct sk_buff *skb = frame(tp0, tp1, n);
		if (!skb || dev_queue_xmit(skb) != QDISC_XMIT_SUCCESS)
			failed++;
	}
	CHECK(wait_tx(tp0, 100, 3));
	struct tp_counters c;
	tp_counters_read(tp0, &c);
	u32 drops = qdisc_qstats(q)->drops + (u32)c.tx_dropped + failed;
	pr_info("qdisc: sent %llu drops %u requeues %u, refused by the driver %u\n", (unsigned long long)c.tx_frames,
		drops, qdisc_qstats(q)->requeues, busy_given);
	CHECK(c.tx_frames == 100 && drops == 0 && qdisc_qstats(q)->requeues == 1);

	// A queue that stays stopped: the watchdog's report comes 5 s after its last start.
	txq->trans_start = jiffies;
	set_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	unsigned long end = jiffies + 8 * HZ;
	while (!READ_ONCE(timeouts) && time_before(jiffies, end))
		msleep(50);
	CHECK(timeouts == 1);
	CHECK(atomic_long_read(&txq->trans_timeout) == 1);
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &txq->state);
	netif_schedule_queue(txq);

	// The cost per packet: the device drops what it is given, so nothing is received.
	CHECK(tp_control(tp0, "drop 1000") == 0);
	u64 start = ktime_get_ns();
	for (unsigned int n = 0; n < 1000; n++) {
		struct sk_buff *skb = frame(tp0, tp1, n);
		if (skb)
			dev_queue_xmit(skb);
	}
	u64 spent = ktime_get_ns() - start;
	CHECK(wait_tx(tp0, 1100, 3));
	pr_info("qdisc: 1000 frames through pfifo_fast, %llu ns each\n", (unsigned long long)(spent / 1000));

	fq_codel_round();

	if (!qdisc_image_fail)
		pr_info("qdisc: ok\n");
	return 0;
}
late_initcall(qdisc_image_init);
