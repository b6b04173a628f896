// The receive path: taps and protocol handlers with their registries, a
// device's receive handler, the receive core's order and references, the
// backlog with its limit, list receive and forwarding checks.
#include <cstring>

#include "rx_env.h"
#include "support/klog.h"
#include <zelvo/if_vlan.h>
#include <zelvo/sprintf.h>
#include <uapi/if_link.h>
#include "support/krtnl.h"
#include "support/kwarn.h"

namespace {

constexpr u16 TEST_TYPE = 0x88b5;

int rx_verdict;
struct net_device *rx_redirect_to;
int rx_handler_calls;
int rx_test_handler(struct sk_buff **pskb)
{
	rx_handler_calls++;
	if (rx_verdict == RX_HANDLER_ANOTHER && rx_redirect_to) {
		(*pskb)->dev = rx_redirect_to;
		rx_redirect_to = nullptr;
	} else if (rx_verdict == RX_HANDLER_ANOTHER) {
		return RX_HANDLER_PASS;
	}
	if (rx_verdict == RX_HANDLER_CONSUMED)
		kfree_skb(*pskb);
	return rx_verdict;
}

class rx_core_test : public rx_test {
protected:
	void TearDown() override
	{
		krtnl_release_after_failure();
		rtnl_lock();
		for (auto *dev : devs)
			if (dev->rx_handler)
				netdev_rx_handler_unregister(dev);
		rtnl_unlock();
		rx_test::TearDown();
	}
};

} // namespace

TEST_F(rx_core_test, taps_and_handlers_see_what_they_are_bound_to_newest_first)
{
	struct net_device *a = tst(), *b = tst();
	struct packet_type &all = keep(rx_handler_of("all", PACKET_TYPE_ALL));
	struct packet_type &tap_a = keep(rx_handler_of("tap_a", PACKET_TYPE_ALL, a));
	struct packet_type &first = keep(rx_handler_of("first", TEST_TYPE));
	struct packet_type &second = keep(rx_handler_of("second", TEST_TYPE));
	struct packet_type &other = keep(rx_handler_of("other", 0x88b6));
	add_pack(&all);
	add_pack(&tap_a);
	add_pack(&first);
	add_pack(&second);
	add_pack(&other);

	EXPECT_EQ(netif_receive_skb(rx_frame(a, TEST_TYPE)), NET_RX_SUCCESS);
	EXPECT_EQ(netif_receive_skb(rx_frame(b, TEST_TYPE)), NET_RX_SUCCESS);
	std::vector<std::string> order;
	for (auto &s : rx_log)
		order.push_back(s.who + "@" + s.dev->name);
	std::string an = std::string("@") + a->name, bn = std::string("@") + b->name;
	EXPECT_EQ(order, (std::vector<std::string>{"all" + an, "tap_a" + an, "second" + an, "first" + an, "all" + bn,
						   "second" + bn, "first" + bn}));

	// The device-bound tap sees its device's sent packets too, and only those.
	rx_log.clear();
	for (struct net_device *dev : {a, b}) {
		struct sk_buff *skb = rx_frame(dev, TEST_TYPE);
		skb_reset_network_header(skb);
		skb_push(skb, 14);
		dev_queue_xmit_nit(skb, dev);
		kfree_skb(skb);
	}
	ASSERT_EQ(rx_log.size(), 3u);
	EXPECT_EQ(rx_log[0].who + rx_log[1].who + rx_log[2].who, "alltap_aall");
	EXPECT_EQ(rx_log[2].dev, b);
	EXPECT_EQ(rx_log[0].pkt_type, PKT_TYPE_OUTGOING);
	EXPECT_TRUE(dev_nit_active(b));
}

TEST_F(rx_core_test, removing_a_handler_never_added_only_warns)
{
	struct packet_type &pt = keep(rx_handler_of("x", TEST_TYPE));
	KlogCapture log;
	char want[64];

	dev_remove_pack(&pt);
	snprintf(want, sizeof(want), "dev_remove_pack: %p not found", (void *)&pt);
	EXPECT_TRUE(log.contains(want)) << log.joined();
}

TEST_F(rx_core_test, two_taps_and_a_handler_share_the_callers_reference)
{
	struct net_device *a = tst();
	struct packet_type &t1 = keep(rx_handler_of("t1", PACKET_TYPE_ALL));
	struct packet_type &t2 = keep(rx_handler_of("t2", PACKET_TYPE_ALL));
	struct packet_type &ip = keep(rx_handler_of("ip", TEST_TYPE));
	add_pack(&ip);
	add_pack(&t2);
	add_pack(&t1);

	struct sk_buff *skb = rx_frame(a, TEST_TYPE);
	EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
	ASSERT_EQ(rx_log.size(), 3u);
	// Each tap gets an extra reference; the handler gets the caller's own. No clones.
	EXPECT_EQ(rx_log[0].who, "t1");
	EXPECT_EQ(rx_log[0].users, 2u);
	EXPECT_EQ(rx_log[1].users, 2u);
	EXPECT_EQ(rx_log[2].who, "ip");
	EXPECT_EQ(rx_log[2].users, 1u);
	for (auto &s : rx_log)
		EXPECT_EQ(s.skb, skb);
}

TEST_F(rx_core_test, receive_handler_registration)
{
	struct net_device *a = tst(), *b = tst();
	int data;

	rtnl_lock();
	EXPECT_EQ(netdev_rx_handler_register(a, rx_test_handler, &data), 0);
	EXPECT_EQ(netdev_rx_handler_register(a, rx_test_handler, nullptr), -16);
	EXPECT_EQ(a->rx_handler_data, &data);
	EXPECT_TRUE(netdev_is_rx_handler_busy(a));
	EXPECT_FALSE(netdev_is_rx_handler_busy(nullptr));
	b->priv_flags |= PRIV_NO_RX_HANDLER;
	EXPECT_EQ(netdev_rx_handler_register(b, rx_test_handler, nullptr), -22);
	b->priv_flags &= ~PRIV_NO_RX_HANDLER;
	netdev_rx_handler_unregister(a);
	EXPECT_EQ(a->rx_handler, nullptr);
	EXPECT_EQ(a->rx_handler_data, nullptr);
	rtnl_unlock();

	KlogCapture log;
	EXPECT_EQ(netdev_rx_handler_register(a, rx_test_handler, nullptr), 0);
	EXPECT_TRUE(log.contains("RTNL: assertion failed")) << log.joined();
}

TEST_F(rx_core_test, handler_verdicts)
{
	struct net_device *low = tst(), *up = tst();
	struct packet_type &on_low = keep(rx_handler_of("low", TEST_TYPE, low));
	struct packet_type &on_up = keep(rx_handler_of("up", TEST_TYPE, up));
	struct packet_type &any = keep(rx_handler_of("any", TEST_TYPE));
	add_pack(&on_low);
	add_pack(&on_up);
	add_pack(&any);
	rtnl_lock();
	ASSERT_EQ(netdev_rx_handler_register(low, rx_test_handler, nullptr), 0);
	rtnl_unlock();

	// Consumed: nobody else sees it.
	rx_verdict = RX_HANDLER_CONSUMED;
	EXPECT_EQ(netif_receive_skb(rx_frame(low, TEST_TYPE)), NET_RX_SUCCESS);
	EXPECT_TRUE(rx_log.empty());

	// Another round: counted twice, with the upper device's index; handlers of both devices see it.
	rx_verdict = RX_HANDLER_ANOTHER;
	rx_redirect_to = up;
	u32 rounds = softnet_data.processed_count;
	struct sk_buff *skb = rx_frame(low, TEST_TYPE);
	EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
	EXPECT_EQ(softnet_data.processed_count - rounds, 2u);
	ASSERT_EQ(rx_log.size(), 3u);
	EXPECT_EQ(rx_log[0].who + rx_log[1].who + rx_log[2].who, "anylowup");
	EXPECT_EQ(rx_log[2].dev, up);
	EXPECT_EQ(rx_log[2].orig_dev, low);
	EXPECT_EQ(rx_log[2].iif, up->ifindex);

	// Exact: only bound handlers; a packet nobody bound takes counts as no-handler.
	rx_log.clear();
	rx_verdict = RX_HANDLER_EXACT;
	EXPECT_EQ(netif_receive_skb(rx_frame(low, TEST_TYPE)), NET_RX_SUCCESS);
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].who, "low");
	u64 nohandler = rx_nohandler(low), dropped = rx_dropped(low);
	EXPECT_EQ(netif_receive_skb(rx_frame(low, 0x88b7)), NET_RX_DROP);
	EXPECT_EQ(rx_nohandler(low), nohandler + 1);
	EXPECT_EQ(rx_dropped(low), dropped);

	rx_verdict = RX_HANDLER_PASS;
	EXPECT_EQ(netif_receive_skb(rx_frame(low, 0x88b7)), NET_RX_DROP);
	EXPECT_EQ(rx_dropped(low), dropped + 1);
}

TEST_F(rx_core_test, a_verdict_out_of_range_stops_the_system)
{
	ktest_expect_warning("net/core/dev_rx.cpp:");
	struct net_device *a = tst();
	rtnl_lock();
	ASSERT_EQ(netdev_rx_handler_register(a, rx_test_handler, nullptr), 0);
	rtnl_unlock();
	rx_verdict = 4;
	struct sk_buff *skb = rx_frame(a, TEST_TYPE);
	struct packet_type *pt = nullptr;
	EXPECT_TRUE(ktest_catch_panic([&] { receive_core(&skb, false, &pt); }));
	rx_verdict = RX_HANDLER_PASS;
}

TEST_F(rx_core_test, vlan_tags_nobody_claims)
{
	struct net_device *a = tst();
	struct packet_type &pt = keep(rx_handler_of("h", TEST_TYPE));
	add_pack(&pt);

	for (u16 vid : {5, 0}) {
		rx_log.clear();
		struct sk_buff *skb = rx_frame(a, TEST_TYPE);
		skb->vlan_proto = cpu_to_be16(0x8100);
		skb->vlan_tci = (u16)(0x6000 | vid);
		EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
		ASSERT_EQ(rx_log.size(), 1u) << vid;
		EXPECT_EQ(rx_log[0].pkt_type, vid ? PKT_TYPE_OTHERHOST : PKT_TYPE_HOST) << vid;
		EXPECT_FALSE(rx_log[0].tagged);
	}
}

TEST_F(rx_core_test, skip_classification_passes_the_taps_by)
{
	struct net_device *a = tst();
	struct packet_type &tap = keep(rx_handler_of("tap", PACKET_TYPE_ALL));
	struct packet_type &pt = keep(rx_handler_of("h", TEST_TYPE));
	add_pack(&tap);
	add_pack(&pt);

	struct sk_buff *skb = rx_frame(a, TEST_TYPE);
	skb->tc_skip_classify = 1;
	EXPECT_EQ(netif_receive_skb(skb), NET_RX_SUCCESS);
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].who, "h");
	EXPECT_EQ(rx_log[0].users, 1u);
}

namespace {
std::vector<std::vector<struct sk_buff *>> list_calls;
void list_record(struct list_head *head, struct packet_type *pt, struct net_device *orig)
{
	list_calls.emplace_back();
	while (!list_empty(head)) {
		struct sk_buff *skb = list_first_entry(head, struct sk_buff, list);
		list_calls.back().push_back(skb);
		skb_list_del_init(skb);
		kfree_skb(skb);
	}
}
} // namespace

TEST_F(rx_core_test, list_receive_batches_runs_for_one_handler_in_order)
{
	struct net_device *a = tst();
	struct packet_type &batched = keep(rx_handler_of("b", TEST_TYPE));
	struct packet_type &single = keep(rx_handler_of("s", 0x88b6));
	batched.list_handler = list_record;
	add_pack(&batched);
	add_pack(&single);
	list_calls.clear();

	LIST_HEAD(head);
	netif_receive_skb_list(&head);
	EXPECT_TRUE(list_calls.empty());

	std::vector<struct sk_buff *> sent;
	for (u16 type : {TEST_TYPE, TEST_TYPE, TEST_TYPE, (u16)0x88b6, (u16)0x1234, TEST_TYPE}) {
		sent.push_back(rx_frame(a, type));
		list_add_tail(&sent.back()->list, &head);
	}
	netif_receive_skb_list(&head);
	ASSERT_EQ(list_calls.size(), 2u);
	EXPECT_EQ(list_calls[0], (std::vector<struct sk_buff *>{sent[0], sent[1], sent[2]}));
	// The unhandled one in between is finished; the single handler's one ends the first run.
	EXPECT_EQ(list_calls[1], (std::vector<struct sk_buff *>{sent[5]}));
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].skb, sent[3]);
}

TEST_F(rx_core_test, the_backlog_holds_one_more_than_its_limit)
{
	struct net_device *a = tst();
	struct packet_type &pt = keep(rx_handler_of("h", TEST_TYPE));
	add_pack(&pt);
	u32 dropped = softnet_data.dropped_count;
	u64 dev_dropped = rx_dropped(a);
	int results[2] = {};

	local_bh_disable();
	for (int i = 0; i < 1002; i++)
		results[netif_rx(rx_frame(a, TEST_TYPE))]++;
	EXPECT_EQ(skb_queue_len(&softnet_data.rx_input_queue), 1001u);
	EXPECT_TRUE(rx_log.empty());
	local_bh_enable();
	// Each softirq run polls the backlog once per round; later runs take the rest.
	for (int i = 0; i < 100 && !skb_queue_empty(&softnet_data.rx_process_queue); i++)
		softirq_run_now();

	EXPECT_EQ(results[NET_RX_SUCCESS], 1001);
	EXPECT_EQ(results[NET_RX_DROP], 1);
	EXPECT_EQ(softnet_data.dropped_count - dropped, 1u);
	EXPECT_EQ(rx_dropped(a) - dev_dropped, 1u);
	// The softirq delivered all, in order, and the backlog context is idle again.
	EXPECT_EQ(rx_log.size(), 1001u);
	EXPECT_EQ(softnet_data.backlog_napi.state & NAPIF(SCHED), 0u);
	EXPECT_TRUE(skb_queue_empty(&softnet_data.rx_input_queue));
	EXPECT_TRUE(skb_queue_empty(&softnet_data.rx_process_queue));
}

TEST_F(rx_core_test, a_stopped_device_drops_what_it_queues)
{
	struct net_device *a = tst(false);
	u32 dropped = softnet_data.dropped_count;

	EXPECT_EQ(netif_rx(rx_frame(a, TEST_TYPE)), NET_RX_DROP);
	EXPECT_EQ(softnet_data.dropped_count - dropped, 1u);
	EXPECT_EQ(rx_dropped(a), 1u);
}

TEST_F(rx_core_test, queued_packets_of_an_unregistered_device_are_purged)
{
	struct net_device *a = tst();
	unsigned int before;

	local_bh_disable();
	before = skb_queue_len(&softnet_data.rx_input_queue);
	EXPECT_EQ(netif_rx(rx_frame(a, TEST_TYPE)), NET_RX_SUCCESS);
	a->reg_state = REG_UNREGISTERING;
	backlog_flush_work();
	a->reg_state = REG_REGISTERED;
	EXPECT_EQ(skb_queue_len(&softnet_data.rx_input_queue), before);
	local_bh_enable();
}

TEST_F(rx_core_test, forwardable_sizes)
{
	struct net_device *a = tst(), *down = tst(false);
	struct sk_buff *skb = alloc_skb(1600, GFP_KERNEL);

	skb_put(skb, 1518);
	EXPECT_TRUE(is_skb_forwardable(a, skb));
	EXPECT_FALSE(is_skb_forwardable(down, skb));
	skb_put(skb, 1);
	EXPECT_FALSE(is_skb_forwardable(a, skb));
	skb_shinfo(skb)->gso_size = 1448;
	EXPECT_TRUE(is_skb_forwardable(a, skb));
	skb_shinfo(skb)->gso_size = 0;
	kfree_skb(skb);

	skb = alloc_skb(64, GFP_KERNEL);
	skb_put(skb, 10);
	EXPECT_FALSE(is_skb_forwardable(down, skb));
	kfree_skb(skb);
}

TEST_F(rx_core_test, a_forwarded_frame_arrives_on_the_other_device)
{
	struct net_device *a = tst(), *b = tst();
	struct packet_type &pt = keep(rx_handler_of("h", TEST_TYPE));
	add_pack(&pt);

	struct sk_buff *skb = rx_frame(a, TEST_TYPE);
	skb_push(skb, 14);
	memcpy(skb->data, b->dev_addr, 6);
	skb->priority = 7;
	local_bh_disable();
	EXPECT_EQ(dev_forward_skb(b, skb), NET_RX_SUCCESS);
	local_bh_enable();
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].dev, b);
	EXPECT_EQ(rx_log[0].pkt_type, PKT_TYPE_HOST);

	struct sk_buff *big = alloc_skb(1600, GFP_KERNEL);
	memset(skb_put(big, 1519), 0, 1519);
	big->dev = a;
	EXPECT_EQ(dev_forward_skb(b, big), NET_RX_DROP);
	EXPECT_EQ(rx_dropped(b), 1u);
}
