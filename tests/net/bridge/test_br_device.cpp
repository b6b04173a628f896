// The bridge device: defaults of a new bridge, the MAC and MTU operations
// (with the fake route following the MTU), link speed over the ports,
// feature folding, driver information, transmit and deletion by name.
#include "br_env.h"
#include <zelvo/netdev_stats.h>
#include <net/dst.h>
#include <net/netpoll.h>
#include <zelvo/slab.h>
#include <uapi/if_link.h>

namespace {

using br_device = br_test;

TEST_F(br_device, a_new_bridge_has_the_defaults)
{
	struct net_device *dev = bridge("br0");
	ASSERT_NE(dev, nullptr);
	struct net_bridge *br = br_of(dev);

	// A random locally administered unicast address.
	EXPECT_EQ(dev->dev_addr[0] & 0x01, 0);
	EXPECT_EQ(dev->dev_addr[0] & 0x02, 0x02);
	EXPECT_EQ(dev->addr_assign_type, ADDR_RANDOM);
	// Bytes 0x80 0x00 make priority 32768, the 802.1D default. The address half is still zero
	// because no port and no MAC change has yet caused it to be calculated.
	EXPECT_EQ(br->bridge_id.prio[0], 0x80);
	EXPECT_EQ(br->bridge_id.prio[1], 0x00);
	EXPECT_TRUE(is_zero_ether_addr(br->bridge_id.addr));
	// Eight bytes cover the whole id, two of priority and six of address: a bridge that has heard
	// of no other takes itself for the root.
	EXPECT_EQ(memcmp(&br->designated_root, &br->bridge_id, 8), 0);
	EXPECT_EQ(br->stp_state, BR_NO_STP);
	// Times are in ticks; at 100 ticks a second these are the 802.1D defaults of 300 s, 15 s, 2 s
	// and 20 s.
	EXPECT_EQ(br->ageing_time, 30000u);
	EXPECT_EQ(br->cfg_ageing_time, 30000u);
	EXPECT_EQ(br->forward_delay, 1500u);
	EXPECT_EQ(br->hello_time, 200u);
	EXPECT_EQ(br->max_age, 2000u);
	const u8 group[6] = {0x01, 0x80, 0xc2, 0, 0, 0};
	EXPECT_EQ(memcmp(br->group_addr, group, 6), 0);
	EXPECT_EQ(br->group_fwd_mask, 0);
	EXPECT_EQ(dev->mtu_max, 65535u);
	EXPECT_TRUE(netif_is_bridge_master(dev));
	EXPECT_TRUE(dev->priv_flags & PRIV_NO_QUEUE);
	EXPECT_STREQ(dev->dev.type->name, "bridge");

	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_LOCKLESS));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(NETNS_LOCAL));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_GSO_LIST));
	// A feature missing from changeable_features is fixed: a user cannot switch lockless transmit
	// off, but can switch VLAN tag insertion.
	EXPECT_FALSE(dev->changeable_features & NETDEV_FEAT(TX_LOCKLESS));
	EXPECT_TRUE(dev->changeable_features & NETDEV_FEAT(TX_VLAN_HW_INSERT));
	// These are the features a VLAN device on top of the bridge takes over; tag insertion is left
	// out while scatter-gather stays.
	EXPECT_FALSE(dev->vlan_inherit_features & NETDEV_FEAT(TX_VLAN_HW_INSERT));
	EXPECT_TRUE(dev->vlan_inherit_features & NETDEV_FEAT(TX_SG));

	struct ethtool_drvinfo info = {};
	dev->ethtool_handlers->get_drvinfo(dev, &info);
	EXPECT_STREQ(info.driver, "bridge");
	EXPECT_STREQ(info.version, "2.3");
	EXPECT_STREQ(info.fw_version, "N/A");
	EXPECT_STREQ(info.bus_info, "N/A");
}

TEST_F(br_device, the_mac_operation_checks_and_skips_an_unchanged_address)
{
	struct net_device *dev = bridge("br0");
	struct net_bridge *br = br_of(dev);
	struct sockaddr sa = {};

	struct {
		u8 addr[6];
		int err;
	} bad[] = {
		{{0x01, 0x00, 0x5e, 0, 0, 1}, -EADDRNOTAVAIL},
		{{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, -EADDRNOTAVAIL},
		{{0, 0, 0, 0, 0, 0}, -EADDRNOTAVAIL},
	};
	// The operation is called directly, under the RTNL it expects, so the error codes come from
	// the bridge's own code and not from checks the device core makes first.
	rtnl_lock();
	for (auto &c : bad) {
		memcpy(sa.sa_data, c.addr, 6);
		EXPECT_EQ(dev->device_ops->ndo_set_mac_address(dev, &sa), c.err);
	}
	// The address it already has: no bridge id recalculated, no local entry made.
	memcpy(sa.sa_data, dev->dev_addr, 6);
	EXPECT_EQ(dev->device_ops->ndo_set_mac_address(dev, &sa), 0);
	EXPECT_TRUE(is_zero_ether_addr(br->bridge_id.addr));
	EXPECT_EQ(br_fdb_lookup(br, dev->dev_addr, 0), nullptr);

	// A different address does all that the unchanged one did not: 02:00:00:00:00:77 reaches the
	// device, the bridge id and the forwarding database.
	std::vector<u8> fresh = br_mac(0x77);
	memcpy(sa.sa_data, fresh.data(), 6);
	EXPECT_EQ(dev->device_ops->ndo_set_mac_address(dev, &sa), 0);
	rtnl_unlock();
	EXPECT_EQ(memcmp(dev->dev_addr, fresh.data(), 6), 0);
	EXPECT_EQ(memcmp(br->bridge_id.addr, fresh.data(), 6), 0);
	struct net_bridge_fdb_entry *f = br_fdb_lookup(br, fresh.data(), 0);
	ASSERT_NE(f, nullptr);
	// A null port together with the local flag marks an entry that belongs to the bridge itself
	// and not to one of its ports.
	EXPECT_EQ(f->port, nullptr);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
}

TEST_F(br_device, an_mtu_change_sets_the_user_bit_and_the_fake_route)
{
	struct net_device *dev = bridge("br0");
	struct net_bridge *br = br_of(dev);
	struct dst_entry *dst = &br->netfilter_route.dst;

	EXPECT_EQ(dst->flags, 0x12);
	EXPECT_EQ(dst->dev, dev);
	EXPECT_EQ(dst->ops->family, 2);
	EXPECT_FALSE(dst_metrics_read_only(dst));
	// The MTU is read twice, from the raw metric and through the mtu operation, so that a change
	// reaching just one of them shows.
	EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1500u);
	EXPECT_EQ(dst->ops->mtu(dst), 1500u);

	rtnl_lock();
	EXPECT_EQ(dev_set_mtu(dev, 1400), 0);
	rtnl_unlock();
	EXPECT_TRUE(br_opt_get(br, BR_OPTION_MTU_SET_BY_USER));
	EXPECT_EQ(dst->ops->mtu(dst), 1400u);
	EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);

	// Neighbour lookups find nothing; path-MTU updates and redirects change nothing.
	u32 daddr = 0x0a000001;
	EXPECT_EQ(dst->ops->neigh_lookup(dst, nullptr, &daddr), nullptr);
	// 1280 lies below the current 1400, so an update that took effect would show in the two
	// readings after it.
	dst->ops->update_pmtu(dst, nullptr, nullptr, 1280, true);
	dst->ops->redirect(dst, nullptr, nullptr);
	EXPECT_EQ(dst_metric_raw(dst, RTAX_MTU), 1400u);
	EXPECT_EQ(dst->ops->mtu(dst), 1400u);
	EXPECT_EQ(dst->ops->cow_metrics(dst, dst->metrics), nullptr);
	EXPECT_EQ(dst->ops->check, nullptr);
	EXPECT_EQ(dst->ops->destroy, nullptr);
}

TEST_F(br_device, link_speed_is_the_fastest_running_port)
{
	struct net_device *dev = bridge("br0");
	struct ethtool_link_ksettings ks = {};

	rtnl_lock();
	EXPECT_EQ(dev->ethtool_handlers->get_link_ksettings(dev, &ks), 0);
	rtnl_unlock();
	EXPECT_EQ(ks.base.speed, SPEED_UNKNOWN);
	EXPECT_EQ(ks.base.duplex, DUPLEX_UNKNOWN);
	EXPECT_EQ(ks.base.port, PORT_OTHER);

	br_eth_opts slow, fast, mute, unknown;
	slow.speed = 100;
	fast.speed = 10000;
	mute.settings_err = -EOPNOTSUPP;
	// SPEED_UNKNOWN is all ones as a u32, larger than any real speed, so a plain maximum over the
	// ports would pick this one.
	unknown.speed = SPEED_UNKNOWN;
	struct net_device *a = eth("e0", 1, slow), *b = eth("e1", 2, fast), *c = eth("e2", 3, mute),
			  *d = eth("e3", 4, unknown);
	for (auto *p : {a, b, c, d})
		ASSERT_EQ(attach(dev, p), 0);
	auto speed = [&] {
		struct ethtool_link_ksettings k = {};
		rtnl_lock();
		dev->ethtool_handlers->get_link_ksettings(dev, &k);
		rtnl_unlock();
		return k.base.speed;
	};
	EXPECT_EQ(speed(), 10000u);
	// With e1 down the maximum falls from 10000 to e0's 100. With e0 down as well, the ports still
	// running are e2, whose query fails, and e3, whose speed is unknown, so no figure is left.
	set_up(b, false);
	EXPECT_EQ(speed(), 100u);
	set_up(a, false);
	EXPECT_EQ(speed(), SPEED_UNKNOWN);
}

TEST_F(br_device, features_fold_over_the_ports)
{
	struct net_device *dev = bridge("br0");
	struct net_bridge *br = br_of(dev);
	br_eth_opts sg, plain;
	sg.features = NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(HIGHDMA);

	// A port without scatter-gather takes it (and what depends on it) from the bridge.
	struct net_device *b = eth("e1", 2, plain);
	ASSERT_EQ(attach(dev, b), 0);
	EXPECT_FALSE(dev->features & NETDEV_FEAT(TX_SG));
	EXPECT_FALSE(dev->features & NETDEV_FEAT(HIGHDMA));
	EXPECT_FALSE(dev->features & NETDEV_FEAT(TX_TSO));

	// One port that has it is enough: the incrementer treats it as one-for-all. The port
	// segments no TCP, yet the bridge does: those features are folded in last.
	struct net_device *a = eth("e0", 1, sg);
	ASSERT_EQ(attach(dev, a), 0);
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_SG));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(HIGHDMA));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_TSO));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_TSO_ECN));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_TSO6));
	// SCTP segmentation is not among the features folded in last, and neither port offers it, so
	// the bridge is without it until both have left.
	EXPECT_FALSE(dev->features & NETDEV_FEAT(TX_GSO_SCTP));

	ASSERT_EQ(detach(dev, a), 0);
	EXPECT_FALSE(dev->features & NETDEV_FEAT(TX_SG));
	// With no ports the requested set stands.
	ASSERT_EQ(detach(dev, b), 0);
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_SG));
	EXPECT_TRUE(dev->features & NETDEV_FEAT(TX_GSO_SCTP));
	EXPECT_EQ(br_recompute_features(br, NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_GSO_SCTP)),
		  NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_GSO_SCTP));
}

TEST_F(br_device, transmit_always_reports_sent_and_counts_what_it_takes)
{
	struct net_device *dev = bridge("br0");
	struct rtnl_link_stats64 st = {};

	// Ten bytes are fewer than the 14 of an Ethernet header, so the frame is dropped before it is
	// counted, and yet the caller is told it was sent.
	struct sk_buff *tiny = alloc_skb(64, GFP_KERNEL);
	ASSERT_NE(tiny, nullptr);
	memset(skb_put(tiny, 10), 0, 10);
	tiny->dev = dev;
	EXPECT_EQ(br_device_xmit(tiny, dev), NETDEV_TX_OK);
	dev->device_ops->ndo_get_stats64(dev, &st);
	EXPECT_EQ(st.tx_packets, 0u);

	// Unicast to an unknown station, broadcast, multicast: each taken and counted.
	const u8 dests[][6] = {{0x02, 0, 0, 0, 0x12, 0x34}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, {0x01, 0, 0x5e, 0, 0, 1}};
	for (auto &d : dests) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		u8 *p = (u8 *)skb_put(skb, 60);
		memset(p, 0, 60);
		memcpy(p, d, 6);
		skb->dev = dev;
		// The read lock covers the lookups of ports and database entries made during transmit. The
		// buffer belongs to br_device_xmit once passed, so the test does not free it.
		rcu_read_lock();
		EXPECT_EQ(br_device_xmit(skb, dev), NETDEV_TX_OK);
		rcu_read_unlock();
	}
	dev->device_ops->ndo_get_stats64(dev, &st);
	// Three frames of 60 bytes make 180, Ethernet header included; the short one adds nothing.
	EXPECT_EQ(st.tx_packets, 3u);
	EXPECT_EQ(st.tx_bytes, 180u);
}

TEST_F(br_device, deleting_by_name)
{
	struct net_device *dev = bridge("br0");
	eth("e0", 1);
	rtnl_lock();
	// Three refusals in turn: no such device, a device that is not a bridge, and a bridge that is
	// still up. Only after dev_close does the deletion go through.
	EXPECT_EQ(br_bridge_del(&init_net, "nosuch"), -ENXIO);
	EXPECT_EQ(br_bridge_del(&init_net, "e0"), -EPERM);
	EXPECT_EQ(dev_open(dev, nullptr), 0);
	EXPECT_EQ(br_bridge_del(&init_net, "br0"), -EBUSY);
	dev_close(dev);
	EXPECT_EQ(br_bridge_del(&init_net, "br0"), 0);
	EXPECT_EQ(__dev_get_by_name(&init_net, "br0"), nullptr);
	rtnl_unlock();
	// The device is gone, so its pointer must leave the list before TearDown walks it.
	bridges.clear();
}

TEST_F(br_device, netpoll_on_the_bridge_reaches_every_port)
{
	struct net_device *dev = bridge("br0");
	struct net_device *a = eth("e0", 1), *b = eth("e1", 2);
	ASSERT_EQ(attach(dev, a), 0);
	ASSERT_EQ(attach(dev, b), 0);

	rtnl_lock();
	struct netpoll *np = (struct netpoll *)kzalloc(sizeof(*np), GFP_KERNEL);
	ASSERT_EQ(__netpoll_setup(np, dev), 0);
	rtnl_unlock();
	EXPECT_NE(port_of(a)->netpoll, nullptr);
	EXPECT_NE(port_of(b)->netpoll, nullptr);
	EXPECT_NE(a->netpoll_info, nullptr);
	// A port attached later joins at once; one detached lets go of its record.
	struct net_device *c = eth("e2", 3);
	ASSERT_EQ(attach(dev, c), 0);
	EXPECT_NE(port_of(c)->netpoll, nullptr);
	ASSERT_EQ(detach(dev, c), 0);
	EXPECT_EQ(c->netpoll_info, nullptr);

	rtnl_lock();
	// After a successful set-up this call frees np too, so no kfree follows; after a failed one np
	// remains the caller's, as further down.
	__netpoll_free(np);
	rtnl_unlock();
	EXPECT_EQ(port_of(a)->netpoll, nullptr);
	EXPECT_EQ(a->netpoll_info, nullptr);

	// A port that cannot poll fails the set-up, and no port keeps a record.
	// The private flag by which a device refuses polling.
	b->priv_flags |= 0x80;
	rtnl_lock();
	np = (struct netpoll *)kzalloc(sizeof(*np), GFP_KERNEL);
	EXPECT_NE(__netpoll_setup(np, dev), 0);
	kfree(np);
	rtnl_unlock();
	b->priv_flags &= ~0x80ull;
	EXPECT_EQ(port_of(a)->netpoll, nullptr);
	EXPECT_EQ(port_of(b)->netpoll, nullptr);
	EXPECT_EQ(a->netpoll_info, nullptr);
	EXPECT_EQ(dev->netpoll_info, nullptr);
}

TEST_F(br_device, the_forward_path_leads_through_the_port_of_the_station)
{
	struct net_device *dev = bridge("br0");
	struct net_device *a = eth("e0", 1);
	ASSERT_EQ(attach(dev, a), 0);
	std::vector<u8> station = br_mac(0x40), own = br_mac(0x41), stranger = br_mac(0x42);
	rcu_read_lock();
	br_fdb_learn(br_of(dev), port_of(a), station.data(), 0, 0);
	rcu_read_unlock();
	rtnl_lock();
	ASSERT_EQ(br_fdb_local_add(br_of(dev), nullptr, own.data(), 0), 0);
	rtnl_unlock();

	struct net_device_path_stack stack = {};
	rcu_read_lock();
	// The walk starts at br0, where the station's entry points to e0, and goes on from e0, which
	// leads no further. That makes two hops: the bridge step and the final Ethernet one.
	EXPECT_EQ(dev_fill_forward_path(dev, station.data(), &stack), 0);
	ASSERT_EQ(stack.num_paths, 2);
	EXPECT_EQ(stack.path[0].type, (u32)DEV_PATH_BRIDGE);
	EXPECT_EQ(stack.path[0].dev, dev);
	EXPECT_EQ(stack.path[1].type, (u32)DEV_PATH_ETHERNET);
	EXPECT_EQ(stack.path[1].dev, a);
	// No entry, or the bridge's own: no path.
	EXPECT_EQ(dev_fill_forward_path(dev, stranger.data(), &stack), -1);
	EXPECT_EQ(dev_fill_forward_path(dev, own.data(), &stack), -1);
	rcu_read_unlock();
}

} // namespace
