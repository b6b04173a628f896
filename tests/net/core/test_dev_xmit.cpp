// The transmit path: queueless devices (busy drivers, nesting), queue
// selection, the queueing length of segmentation packets, taps of sent
// packets, freeing from interrupt context and the forward-path walk.
#include "rx_env.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <net/qdisc.h>

namespace {

// Both test_xmit and chain_xmit count their calls here, so a test can tell a packet that reached a
// driver from one that was dropped or kept waiting. The counter and the two variables below are
// globals that outlive a test, which is why SetUp resets them.
int xmit_calls;
std::vector<bool> xmit_more_seen;
netdev_tx_t xmit_result = NETDEV_TX_OK;

// Follows the ownership rule of ndo_start_xmit: the packet is consumed only when the answer is
// NETDEV_TX_OK. With NETDEV_TX_BUSY it still belongs to the caller, so freeing it here would free
// it twice.
netdev_tx_t test_xmit(struct sk_buff *skb, struct net_device *dev)
{
	xmit_calls++;
	// The more-to-follow hint lives in softnet_data and not in the packet, so it has to be sampled
	// during the call.
	xmit_more_seen.push_back(softnet_data.xmit_more);
	if (xmit_result == NETDEV_TX_OK)
		kfree_skb(skb);
	return xmit_result;
}
const struct net_device_ops xmit_ops = {.ndo_start_xmit = test_xmit};

// Each device sends on to the next one: nested virtual devices.
std::vector<struct net_device *> chain;
// Looks up its own place in the chain and sends the packet through dev_queue_xmit again, so each
// level adds one nested transmit on the same stack. The last device, or one that is not in the
// chain, frees the packet.
netdev_tx_t chain_xmit(struct sk_buff *skb, struct net_device *dev)
{
	xmit_calls++;
	for (size_t i = 0; i + 1 < chain.size(); i++) {
		if (chain[i] == dev) {
			skb->dev = chain[i + 1];
			dev_queue_xmit(skb);
			return NETDEV_TX_OK;
		}
	}
	kfree_skb(skb);
	return NETDEV_TX_OK;
}
const struct net_device_ops chain_ops = {.ndo_start_xmit = chain_xmit};

// Four is one past the last valid index of a device with four queues, which are numbered 0 to 3.
u16 select_four(struct net_device *, struct sk_buff *, struct net_device *) { return 4; }
const struct net_device_ops select_ops = {.ndo_start_xmit = test_xmit, .ndo_select_queue = select_four};

class xmit_test : public rx_test {
protected:
	void SetUp() override
	{
		rx_test::SetUp();
		xmit_calls = 0;
		xmit_more_seen.clear();
		xmit_result = NETDEV_TX_OK;
		chain.clear();
	}
	struct net_device *queueless(const struct net_device_ops *ops, unsigned int txqs = 1)
	{
		return tst(true, ops, txqs, rx_test_queueless_setup);
	}
	// Leaves 32 bytes of headroom and 32 of tailroom around len bytes. The data is cleared by hand
	// because alloc_skb does not do it, and the network header sits behind a 14-byte Ethernet
	// header.
	static struct sk_buff *tx_frame(struct net_device *dev, unsigned int len = 60)
	{
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		memset(skb_put(skb, len), 0, len);
		skb_set_network_header(skb, 14);
		skb->dev = dev;
		return skb;
	}
	static u64 tx_dropped(struct net_device *dev)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_stats(dev, &s);
		return s.tx_dropped;
	}
};

} // namespace

TEST_F(xmit_test, a_queueless_device_sends_directly_and_drops_when_its_driver_is_busy)
{
	struct net_device *dev = queueless(&xmit_ops);
	KlogCapture log;

	ASSERT_EQ(dev->tx_queues[0].qdisc->enqueue, nullptr);
	EXPECT_EQ(dev_queue_xmit(tx_frame(dev)), 0);
	EXPECT_EQ(xmit_calls, 1);
	EXPECT_EQ(xmit_more_seen, std::vector<bool>{false});
	EXPECT_EQ(dev->tx_queues[0].xmit_lock_owner, -1);

	xmit_result = NETDEV_TX_BUSY;
	// The packet cannot be queued anywhere, so a busy driver means a drop and -100, which is
	// -ENETDOWN. test_xmit counts this call as well, bringing xmit_calls to 2.
	EXPECT_EQ(dev_queue_xmit(tx_frame(dev)), -100);
	EXPECT_TRUE(log.contains(std::string("Virtual device ") + dev->name + " asks to queue packet!")) << log.joined();
	EXPECT_EQ(tx_dropped(dev), 1u);

	// Down: the queue's discipline is the one that drops everything.
	log.clear();
	rtnl_lock();
	dev_close(dev);
	rtnl_unlock();
	// The driver would accept packets again, so the unchanged count of 2 below shows that it was
	// not asked at all.
	xmit_result = NETDEV_TX_OK;
	EXPECT_EQ(dev_queue_xmit(tx_frame(dev)), QDISC_XMIT_CN);
	EXPECT_EQ(xmit_calls, 2);
	EXPECT_FALSE(log.contains("Virtual device"));
}

TEST_F(xmit_test, nesting_deeper_than_eight_is_a_dead_loop)
{
	for (int i = 0; i < 10; i++)
		chain.push_back(queueless(&chain_ops));
	KlogCapture log;

	// The outermost device and eight nested under it send; the next level is refused.
	dev_queue_xmit(tx_frame(chain[0]));
	// chain[0] to chain[8] each enter chain_xmit, which makes nine calls. The tenth device,
	// chain[9], is refused before its driver runs, so the message and the drop are booked on it.
	EXPECT_EQ(xmit_calls, 9);
	EXPECT_TRUE(log.contains(std::string("Dead loop on virtual device ") + chain[9]->name + ", fix it urgently!"))
		<< log.joined();
	EXPECT_EQ(tx_dropped(chain[9]), 1u);
	// The depth is shared by whatever transmits on this CPU. If unwinding left it above zero,
	// later sends would hit the limit too early.
	EXPECT_EQ(softnet_data.xmit_depth, 0);
}

TEST_F(xmit_test, a_selected_queue_out_of_range_becomes_queue_0)
{
	struct net_device *dev = tst(true, &select_ops, 4);
	KlogCapture log;
	struct sk_buff *skb = tx_frame(dev);

	ASSERT_EQ(dev->real_num_tx_queues, 4u);
	EXPECT_EQ(pick_tx_queue(dev, skb, nullptr), &dev->tx_queues[0]);
	EXPECT_EQ(skb->queue_mapping, 0);
	EXPECT_TRUE(log.contains(std::string(dev->name) + " selects TX queue 4, but real number of TX queues is 4"))
		<< log.joined();
	kfree_skb(skb);

	// Without a selection operation a recorded receive queue maps onto the range.
	struct net_device *plain = tst(true, &xmit_ops, 4);
	skb = tx_frame(plain);
	skb->queue_mapping = 7;
	// The mapping holds the receive queue plus one, so that 0 can mean none was recorded. 7
	// therefore stands for queue 6, and 6 folded into four queues gives 2.
	EXPECT_EQ(netdev_pick_tx(plain, skb, nullptr), 2);
	skb->queue_mapping = 0;
	u16 q = netdev_pick_tx(plain, skb, nullptr);
	EXPECT_LT(q, 4);
	EXPECT_NE(skb->hash, 0u) << "the flow hash chose it";
	kfree_skb(skb);
}

TEST_F(xmit_test, queueing_length_of_segmentation_packets)
{
	struct net_device *dev = tst();
	struct sk_buff *skb = tx_frame(dev, 14 + 20 + 20 + 3000);

	skb_set_transport_header(skb, 34);
	// The high half of byte 12 in the TCP header is its length in 32-bit words: 5 means 20 bytes.
	// The headers then add up to 14 + 20 + 20 = 54.
	skb->data[34 + 12] = 0x50;
	qdisc_len_init(skb);
	EXPECT_EQ(qdisc_pkt_len(skb), skb->len) << "not a segmentation packet";

	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_segs = 3;
	skb_shinfo(skb)->gso_type = 1; // TCP over IPv4
	qdisc_len_init(skb);
	// The first segment's headers are already part of skb->len. The two further segments repeat 54
	// bytes each on the wire, which adds 108.
	EXPECT_EQ(qdisc_pkt_len(skb), skb->len + 108);

	// An untrusted source: segments counted from the payload.
	skb_shinfo(skb)->gso_type = 1 | 2;
	// With the count at zero it has to come from the sizes: 3000 bytes of payload at 1000 per
	// segment are three segments, so two extra headers again.
	skb_shinfo(skb)->gso_segs = 0;
	qdisc_len_init(skb);
	EXPECT_EQ(qdisc_pkt_len(skb), skb->len + 2 * 54);
	skb_shinfo(skb)->gso_size = 0;
	kfree_skb(skb);
}

TEST_F(xmit_test, sent_packets_reach_the_taps_that_want_them)
{
	struct net_device *dev = queueless(&xmit_ops);
	struct packet_type &plain = keep(rx_handler_of("plain", PACKET_TYPE_ALL));
	struct packet_type &rx_only = keep(rx_handler_of("rx_only", PACKET_TYPE_ALL));
	struct packet_type &own = keep(rx_handler_of("own", PACKET_TYPE_ALL));
	struct packet_type &deliver = keep(rx_handler_of("h", 0x88b5));
	// Only the address of this byte matters: it is the common identity of the tap's owner and the
	// packet's sender.
	static char sock_stand_in;
	rx_only.skip_outgoing = true;
	own.owner_priv = &sock_stand_in;
	add_pack(&plain);
	add_pack(&rx_only);
	add_pack(&own);
	add_pack(&deliver);

	struct sk_buff *skb = tx_frame(dev);
	skb->sk = (struct sock *)&sock_stand_in;
	struct sk_buff *nit = skb_clone(skb, GFP_KERNEL);
	// A clone does not inherit the socket, so it is set by hand. The original loses its socket in
	// the next line, ready for the send at the end of the test.
	nit->sk = skb->sk;
	skb->sk = nullptr;
	dev_queue_xmit_nit(nit, dev);
	// The pointer does not lead to a real socket, so it is taken away before the packet is freed.
	nit->sk = nullptr;
	kfree_skb(nit);
	// rx_only declines outgoing packets and own is the sender itself, so neither gets a copy. The
	// handler for 0x88b5 is no tap and sees nothing on transmit.
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].who, "plain");
	EXPECT_EQ(rx_log[0].pkt_type, PKT_TYPE_OUTGOING);

	rx_log.clear();
	EXPECT_EQ(netif_receive_skb(rx_frame(dev, 0x88b5)), 0);
	EXPECT_EQ(rx_log.size(), 4u) << "all three taps and the handler on receive";

	rx_log.clear();
	EXPECT_EQ(dev_queue_xmit(skb), 0);
	EXPECT_EQ(rx_log.size(), 2u) << "plain and own: the packet has no socket";
}

TEST_F(xmit_test, an_empty_lockless_discipline_is_bypassed_and_a_stopped_queue_requeues)
{
	struct net_device *dev = tst(true, &xmit_ops);
	struct netdev_queue *txq = &dev->tx_queues[0];
	struct Qdisc *q = txq->qdisc;

	ASSERT_NE(q->enqueue, nullptr);
	ASSERT_TRUE(q->flags & QF_LOCKLESS);
	ASSERT_TRUE(q->flags & QF_CAN_BYPASS);
	EXPECT_EQ(dev_queue_xmit(tx_frame(dev)), 0);
	EXPECT_EQ(xmit_calls, 1) << "sent at once";
	// Bypassing the queue must not bypass the statistics: the packet is counted although it was
	// never enqueued.
	EXPECT_EQ(q->cpu_bstats->packets, 1u);
	EXPECT_EQ(qdisc_qlen_sum(q), 0u);

	// The driver's queue is stopped: the packet waits in the discipline until it wakes.
	netif_tx_stop_queue(txq);
	EXPECT_EQ(dev_queue_xmit(tx_frame(dev)), 0);
	EXPECT_EQ(xmit_calls, 1);
	EXPECT_EQ(skb_queue_len(&q->gso_skb), 1u) << "handed back by the driver's stopped queue";
	// A packet parked in gso_skb still counts towards the queue length, otherwise the discipline
	// would look empty.
	EXPECT_EQ(qdisc_qlen_sum(q), 1u);
	// Waking the queue only schedules the discipline. With bottom halves off the softirq cannot
	// run yet, so the scheduled state can be checked before local_bh_enable lets it send.
	local_bh_disable();
	netif_tx_wake_queue(txq);
	EXPECT_TRUE(test_bit(QS_SCHED, &q->state));
	EXPECT_EQ(softnet_data.tx_sched_head, q);
	local_bh_enable();
	EXPECT_EQ(xmit_calls, 2) << "the transmit softirq ran the discipline";
	EXPECT_FALSE(test_bit(QS_SCHED, &q->state));
	// An empty list has its tail pointing at its own head pointer, so the next discipline can be
	// appended without a special case.
	EXPECT_EQ(softnet_data.tx_sched_tail, &softnet_data.tx_sched_head);
}

TEST_F(xmit_test, a_list_hands_over_with_more_to_follow)
{
	struct net_device *dev = tst(true, &xmit_ops);
	struct sk_buff *a = tx_frame(dev), *b = tx_frame(dev), *c = tx_frame(dev);
	int rc;

	a->next = b;
	b->next = c;
	EXPECT_EQ(dev_hard_start_xmit(a, dev, &dev->tx_queues[0], &rc), nullptr);
	EXPECT_EQ(rc, 0);
	EXPECT_EQ(xmit_more_seen, (std::vector<bool>{true, true, false}));

	// A stopped queue after a taken packet ends the hand-over as busy.
	a = tx_frame(dev);
	b = tx_frame(dev);
	a->next = b;
	netif_tx_stop_queue(&dev->tx_queues[0]);
	// The driver takes a, then the stopped queue ends the loop. The return value is the unsent
	// rest of the list, which stays with the caller and is freed below.
	EXPECT_EQ(dev_hard_start_xmit(a, dev, &dev->tx_queues[0], &rc), b);
	EXPECT_EQ(rc, NETDEV_TX_BUSY);
	// Clearing the bit directly makes the queue usable again without scheduling the discipline, as
	// a wake would do.
	clear_bit(QUEUE_STOPPED_BY_DRIVER, &dev->tx_queues[0].state);
	kfree_skb(b);
}

TEST_F(xmit_test, an_interrupt_free_of_a_shared_buffer_drops_one_reference)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);

	// Two references now exist. The first free only lowers the count to 1 and must not put the
	// buffer on the free list, since the other holder still uses it.
	skb_get(skb);
	local_irq_disable();
	dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
	local_irq_enable();
	EXPECT_EQ(refcount_read(&skb->users), 1u);
	EXPECT_EQ(softnet_data.tx_free_list, nullptr);
	local_irq_disable();
	// This drops the last reference. With interrupts off the buffer is only linked into
	// tx_free_list, and the real freeing is left to the softirq.
	dev_kfree_skb_irq_reason(skb, DROP_REASON_NOT_SPECIFIED);
	EXPECT_EQ(softnet_data.tx_free_list, skb);
	local_irq_enable();
	local_bh_disable();
	local_bh_enable();
	EXPECT_EQ(softnet_data.tx_free_list, nullptr) << "the transmit softirq freed it";
}

namespace {
std::vector<struct net_device *> path_chain;
// Records the current device and moves the context on to the next one. In these tests the chain
// ends with the plain device, for which the walk itself adds the Ethernet entry.
int path_step(struct net_device_path_ctx *ctx, struct net_device_path *path)
{
	for (size_t i = 0; i < path_chain.size(); i++) {
		if (path_chain[i] == ctx->dev) {
			path->type = 9;
			path->dev = ctx->dev;
			ctx->dev = i + 1 < path_chain.size() ? path_chain[i + 1] : nullptr;
			return 0;
		}
	}
	return -1;
}
const struct net_device_ops path_ops = {.ndo_fill_forward_path = path_step};
} // namespace

TEST_F(xmit_test, forward_paths)
{
	ktest_expect_warning("net/core/dev_xmit.cpp:");
	struct net_device *plain = tst();
	struct net_device_path_stack stack;
	const u8 daddr[6] = {0x02, 0, 0, 0, 0, 0x42};

	EXPECT_EQ(dev_fill_forward_path(plain, daddr, &stack), 0);
	ASSERT_EQ(stack.num_paths, 1);
	EXPECT_EQ(stack.path[0].type, DEV_PATH_ETHERNET);
	EXPECT_EQ(stack.path[0].dev, plain);

	// Four stepping devices above the plain one: five entries, the limit.
	path_chain.clear();
	for (int i = 0; i < 4; i++)
		path_chain.push_back(tst(true, &path_ops));
	path_chain.push_back(plain);
	EXPECT_EQ(dev_fill_forward_path(path_chain[0], daddr, &stack), 0);
	EXPECT_EQ(stack.num_paths, 5);
	EXPECT_EQ(stack.path[4].dev, plain);

	// One more needs a sixth entry.
	path_chain.insert(path_chain.begin(), tst(true, &path_ops));
	// Five stepping devices and the plain one would make six entries, so the walk fails instead of
	// writing past the array.
	EXPECT_EQ(dev_fill_forward_path(path_chain[0], daddr, &stack), -1);
	// The global list would otherwise keep pointers to this test's devices.
	path_chain.clear();
}
