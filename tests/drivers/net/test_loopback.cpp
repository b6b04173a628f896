// The loopback device of every namespace and the system's blackhole
// device, on the network core booted by its start-up functions: what a
// new namespace's "lo" looks like and what its teardown frees; frames sent
// on it coming back through the receive backlog with their counters, the
// backlog refusing them, borrowed routes, sockets and time stamps on the
// way; and the blackhole dropping what it is given.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktask.h"
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/etherdevice.h>
#include <zelvo/ethtool.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/sched.h>
#include <zelvo/user_namespace.h>
#include <net/dst.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include "support/krtnl.h"

namespace {

// A local experimental type: nothing else in the stack claims it.
constexpr u16 TEST_ETHERTYPE = 0x88b5;

struct arrival {
	struct net_device *dev;
	u16 protocol;
	unsigned int len;
	unsigned long refdst;
	struct sock *sk;
	s64 tstamp;
};
std::vector<arrival> arrivals;

int record_arrival(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
	arrivals.push_back({dev, ntohs(skb->protocol), skb->len, skb->refdst, skb->sk, skb->tstamp});
	// The route taken along is the receiver's to release.
	kfree_skb(skb);
	return NET_RX_SUCCESS;
}

struct packet_type test_handler = {.type = htons(TEST_ETHERTYPE), .handler = record_arrival};

int destructor_runs;
void count_destructor(struct sk_buff *) { destructor_runs++; }

class loopback_test : public ktest_task_fixture {
protected:
	static void SetUpTestSuite()
	{
		ktest_workers_boot();
		skb_init();
		ktest_netdev_boot();
		static bool blackhole;
		if (!blackhole) {
			blackhole = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
		}
		// The first teardown starts the namespace workqueue's worker: not a leak of a test's.
		struct net_namespace *warm = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(warm));
		net_release(warm);
		settle();
	}
	void SetUp() override
	{
		ktest_task_fixture::SetUp();
		arrivals.clear();
		destructor_runs = 0;
		lo = init_net.loopback;
		ASSERT_NE(lo, nullptr);
		rtnl_lock();
		ASSERT_EQ(dev_open(lo, nullptr), 0);
		rtnl_unlock();
		dev_add_pack(&test_handler);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		dev_remove_pack(&test_handler);
		ktest_task_fixture::TearDown();
	}
	// A frame of len bytes (the Ethernet header included) for dev.
	static struct sk_buff *frame(struct net_device *dev, unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len, GFP_KERNEL);
		EXPECT_NE(skb, nullptr);
		u8 *data = (u8 *)skb_put(skb, len);
		memset(data, 0, len);
		memcpy(data, dev->dev_addr, ETH_ADDR_LEN);
		data[12] = TEST_ETHERTYPE >> 8;
		data[13] = TEST_ETHERTYPE & 0xff;
		skb->dev = dev;
		skb_reset_mac_header(skb);
		return skb;
	}
	// Sends one frame from task context; the receive softirq runs as bottom halves come back on.
	static netdev_tx_t send(struct sk_buff *skb)
	{
		local_bh_disable();
		netdev_tx_t ret = skb->dev->device_ops->ndo_start_xmit(skb, skb->dev);
		local_bh_enable();
		return ret;
	}
	static void settle()
	{
		for (int round = 0; round < 3; round++) {
			ktest_run_tasks();
			rcu_test_end_grace_period();
		}
		ktest_run_tasks();
	}
	struct net_device *lo = nullptr;
};

} // namespace

TEST_F(loopback_test, every_new_namespace_gets_lo_at_index_1_and_frees_it_at_teardown)
{
	settle();
	unsigned long objects = ktest_slab_live_objects();
	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(net));
	struct net_device *dev = net->loopback;
	ASSERT_NE(dev, nullptr);
	EXPECT_STREQ(dev->name, "lo");
	EXPECT_EQ(dev->ifindex, 1);
	EXPECT_EQ(dev_net(dev), net);
	EXPECT_EQ(dev->name_assign_type, NAME_PREDICTABLE);
	EXPECT_EQ(dev->mtu, 65536u);
	EXPECT_EQ(dev->type, 772);
	EXPECT_EQ(dev->flags, 0x8u);
	EXPECT_EQ(dev->link_header_len, 14);
	EXPECT_EQ(dev->link_header_min, 14);
	EXPECT_EQ(dev->addr_len, 6);
	EXPECT_EQ(dev->changeable_features & 0x00000006401d0000ULL, 0x00000006401d0000ULL);
	EXPECT_EQ(dev->features & 0x00000512401d3469ULL, 0x00000512401d3469ULL);
	EXPECT_EQ(dev->tso_max_size, 524280u);
	EXPECT_EQ(dev->priv_flags & (PRIV_LIVE_ADDR_CHANGE | PRIV_NO_QUEUE | PRIV_XMIT_DST_RELEASE |
				     PRIV_XMIT_DST_RELEASE_PERM),
		  PRIV_LIVE_ADDR_CHANGE | PRIV_NO_QUEUE);
	EXPECT_EQ(dev->ethtool_handlers->get_link(dev), 1u);
	struct ethtool_ts_info ts = {};
	EXPECT_EQ(dev->ethtool_handlers->get_ts_info(dev, &ts), 0);
	EXPECT_EQ(ts.so_timestamping, 0x1au);
	EXPECT_EQ(ts.phc_index, -1);
	EXPECT_NE(dev->pcpu_stats, nullptr);
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_index(net, 1), dev);
	rtnl_unlock();

	// Another device of the namespace, one that may move, goes home instead.
	struct net_device *other = alloc_netdev(0, "tst0", NAME_USER, ether_setup);
	ASSERT_NE(other, nullptr);
	other->nd_net = net;
	other->needs_free = true;
	other->priv_destructor = [](struct net_device *) { destructor_runs++; };
	ASSERT_EQ(register_netdev(other), 0);
	EXPECT_EQ(other->ifindex, 2);

	// The record outlives the namespace's contents while a passive reference holds it.
	net_passive_inc(net);
	net_release(net);
	settle();
	EXPECT_EQ(net->loopback, nullptr) << "the destructor ran";
	EXPECT_EQ(dev_net(other), &init_net) << "the other device returned to the initial namespace";
	EXPECT_EQ(destructor_runs, 0);
	unregister_netdev(other);
	settle();
	EXPECT_EQ(destructor_runs, 1) << "the other device was unregistered and freed";
	net_passive_dec(net);
	settle();
	EXPECT_EQ(ktest_slab_live_objects(), objects) << "device, counters and namespace freed";
}

TEST_F(loopback_test, frames_come_back_on_the_same_device_and_count_both_ways)
{
	struct rtnl_link_stats64 before = {}, after = {};
	dev_get_stats(lo, &before);

	const unsigned int n = 5, len = 100;
	for (unsigned int i = 0; i < n; i++)
		EXPECT_EQ(send(frame(lo, len)), NETDEV_TX_OK);
	ASSERT_EQ(arrivals.size(), n);
	for (const arrival &a : arrivals) {
		EXPECT_EQ(a.dev, lo);
		EXPECT_EQ(a.protocol, TEST_ETHERTYPE) << "the type eth_type_trans gives";
		EXPECT_EQ(a.len, len - 14);
	}
	dev_get_stats(lo, &after);
	EXPECT_EQ(after.rx_packets - before.rx_packets, n);
	EXPECT_EQ(after.tx_packets - before.tx_packets, n);
	EXPECT_EQ(after.rx_bytes - before.rx_bytes, n * (len - 14));
	EXPECT_EQ(after.tx_bytes - before.tx_bytes, n * (len - 14));
}

TEST_F(loopback_test, frames_the_backlog_refuses_are_not_counted_yet_reported_sent)
{
	u64 packets, bytes, packets_after, bytes_after;
	int saved = netdev_max_backlog;

	dev_lstats_read(lo, &packets, &bytes);
	// A queue at its limit takes one more: of three frames sent before the
	// receive softirq runs, a limit of 1 refuses the third.
	netdev_max_backlog = 1;
	local_bh_disable();
	for (int i = 0; i < 3; i++) {
		struct sk_buff *skb = frame(lo, 60);
		EXPECT_EQ(lo->device_ops->ndo_start_xmit(skb, lo), NETDEV_TX_OK);
	}
	netdev_max_backlog = saved;
	local_bh_enable();
	dev_lstats_read(lo, &packets_after, &bytes_after);
	EXPECT_EQ(packets_after - packets, 2u);
	EXPECT_EQ(bytes_after - bytes, 2u * (60 - 14));
	EXPECT_EQ(arrivals.size(), 2u);
}

TEST_F(loopback_test, a_borrowed_route_arrives_counted_or_not_at_all)
{
	static struct dst_ops ops = {};
	struct dst_entry live = {}, dying = {};
	live.ops = dying.ops = &ops;
	live.flags = dying.flags = DST_NOCOUNT;
	rcuref_init(&live.refcnt, 1);
	// The last reference of this one already went: no new one can be taken.
	rcuref_init(&dying.refcnt, 1);
	ASSERT_TRUE(rcuref_put(&dying.refcnt));

	struct sk_buff *skb = frame(lo, 64);
	rcu_read_lock();
	skb_dst_set_noref(skb, &live);
	struct sk_buff *skb2 = frame(lo, 64);
	skb_dst_set_noref(skb2, &dying);
	rcu_read_unlock();
	// The handler frees each buffer, so keep the reference it took for checking.
	ASSERT_TRUE(dst_hold_live(&live));
	EXPECT_EQ(send(skb), NETDEV_TX_OK);
	EXPECT_EQ(send(skb2), NETDEV_TX_OK);

	ASSERT_EQ(arrivals.size(), 2u);
	EXPECT_EQ(arrivals[0].refdst, (unsigned long)&live) << "a counted reference, no borrow bit";
	EXPECT_EQ(arrivals[1].refdst, 0ul) << "a route being freed is dropped";
	// The receiver released the arrival's own reference: ours and the first remain.
	EXPECT_EQ(rcuref_read(&live.refcnt), 2u);
}

TEST_F(loopback_test, a_buffer_leaves_its_socket_and_its_arrival_time_behind)
{
	struct sk_buff *owned = frame(lo, 64);
	// Any non-null owner will do: the destructor is what leaving it runs.
	owned->sk = (struct sock *)&destructor_runs;
	owned->destructor = count_destructor;
	owned->tstamp = 12345;
	struct sk_buff *departing = frame(lo, 64);
	departing->tstamp = 67890;
	departing->mono_delivery_time = 1;

	EXPECT_EQ(send(owned), NETDEV_TX_OK);
	EXPECT_EQ(send(departing), NETDEV_TX_OK);
	ASSERT_EQ(arrivals.size(), 2u);
	EXPECT_EQ(destructor_runs, 1);
	EXPECT_EQ(arrivals[0].sk, nullptr);
	EXPECT_EQ(arrivals[0].tstamp, 0) << "an arrival time is cleared";
	EXPECT_EQ(arrivals[1].tstamp, 67890) << "a delivery time travels on";
}

TEST_F(loopback_test, the_blackhole_drops_what_it_is_sent_and_says_so_once)
{
	struct net_device *bh = blackhole_netdev;
	ASSERT_NE(bh, nullptr);
	EXPECT_STREQ(bh->name, "blackhole_dev");
	EXPECT_EQ(bh->name_assign_type, NAME_UNKNOWN);
	EXPECT_EQ(bh->mtu, 68u);
	EXPECT_EQ(bh->flags, 0x8u | 0x41u) << "up and running";
	EXPECT_EQ(bh->reg_state, REG_UNINITIALIZED) << "never registered";
	EXPECT_EQ(dev_net(bh), &init_net);
	rtnl_lock();
	EXPECT_EQ(__dev_get_by_name(&init_net, "blackhole_dev"), nullptr);
	rtnl_unlock();
	struct net_device *d;
	list_for_each_entry(d, &init_net.dev_list, ns_link)
		EXPECT_NE(d, bh);

	KlogCapture log;
	struct sk_buff *skb = frame(bh, 64);
	skb->destructor = count_destructor;
	EXPECT_EQ(bh->device_ops->ndo_start_xmit(skb, bh), NETDEV_TX_OK);
	EXPECT_EQ(destructor_runs, 1) << "freed";
	std::vector<std::string> said;
	for (const klog_line &l : log.lines())
		if (l.text == "blackhole_netdev_xmit(): Dropping skb.") {
			EXPECT_EQ(l.level, 4);
			said.push_back(l.text);
		}
	EXPECT_EQ(said.size(), 1u);
	EXPECT_TRUE(arrivals.empty());

	// A neighbour made on it sends nowhere too.
	struct neighbour n = {};
	EXPECT_EQ(bh->device_ops->ndo_neigh_construct(bh, &n), 0);
	ASSERT_NE(n.output, nullptr);
	skb = frame(bh, 64);
	skb->destructor = count_destructor;
	EXPECT_EQ(n.output(&n, skb), 0);
	EXPECT_EQ(destructor_runs, 2);
}
