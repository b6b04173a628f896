// Bridge ports: refused attach attempts with their errors and messages,
// the port number space, what an attach sets up and a detach takes down,
// path costs, promiscuity, the automatic MTU and backup ports.
#include "br_env.h"
#include <zelvo/netlink.h>
#include <net/switchdev.h>

namespace {

// The device's master, read under RTNL as the adjacency lists are.
struct net_device *master_of(struct net_device *dev)
{
	rtnl_lock();
	struct net_device *m = netdev_master_upper_dev_get(dev);
	rtnl_unlock();
	return m;
}

using br_port = br_test;

TEST_F(br_port, refused_attach_attempts)
{
	struct net_device *br = bridge("br0");
	struct net_device *other = bridge("br1");
	br_eth_opts o;
	struct net_device *lo = eth("l0", 5, o);
	lo->flags |= IFFLAG_LOOPBACK;
	struct net_device *mastered = eth("m0", 1, o);
	ASSERT_EQ(attach(other, mastered), 0);
	struct net_device *zero = eth("z0", 2, o);
	u8 zeros[6] = {};
	dev_addr_set(zero, zeros);
	struct net_device *forbidden = eth("f0", 3, o);
	forbidden->priv_flags |= PRIV_NO_BRIDGING;
	struct net_device *odd = eth("t0", 4, o);
	odd->type = 772;

	struct {
		struct net_device *dev;
		int err;
		const char *msg;
	} cases[] = {
		{lo, -EINVAL, nullptr},
		{odd, -EINVAL, nullptr},
		{zero, -EINVAL, nullptr},
		{other, -ELOOP, "bridge: Can not enslave a bridge to a bridge"},
		{mastered, -EBUSY, nullptr},
		{forbidden, -EOPNOTSUPP, "bridge: Device does not allow enslaving to a bridge"},
	};
	for (auto &c : cases) {
		ASSERT_NE(c.dev, nullptr);
		struct netlink_ext_ack extack = {};
		EXPECT_EQ(attach(br, c.dev, &extack), c.err) << c.dev->name;
		if (c.msg)
			EXPECT_STREQ(extack._msg, c.msg) << c.dev->name;
		else
			EXPECT_EQ(extack._msg, nullptr) << c.dev->name;
		if (c.dev != mastered)
			EXPECT_EQ(port_of(c.dev), nullptr) << c.dev->name;
	}
	EXPECT_TRUE(list_empty(&br_of(br)->port_list));
	odd->type = 1;
	lo->flags &= ~IFFLAG_LOOPBACK;
}

TEST_F(br_port, attach_sets_up_the_port_and_detach_takes_it_all_down)
{
	struct net_device *br = bridge("br0");
	struct net_device *dev = eth("e0", 1);
	int refs = netdev_refcnt_read(dev);

	ASSERT_EQ(attach(br, dev), 0);
	struct net_bridge_port *p = port_of(dev);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(p->br, br_of(br));
	EXPECT_EQ(p->port_no, 1);
	EXPECT_EQ(p->flags & ~BR_PORT_PROMISC, 0x4860ul);
	EXPECT_EQ(p->priority, 32);
	EXPECT_EQ(p->port_id, (32 << 10) | 1);
	EXPECT_EQ(p->path_cost, 5u);
	EXPECT_NE(dev->rx_handler, nullptr);
	EXPECT_EQ(master_of(dev), br);
	EXPECT_EQ(dev->allmulti, 1u);
	EXPECT_TRUE(p->brport_kobj.state_in_sysfs);
	// The bridge takes the port's address and keeps a local entry for it.
	EXPECT_EQ(memcmp(br->dev_addr, dev->dev_addr, 6), 0);
	struct net_bridge_fdb_entry *f = br_fdb_lookup(br_of(br), dev->dev_addr, 0);
	ASSERT_NE(f, nullptr);
	EXPECT_EQ(f->port, p);
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_LOCAL, &f->flags));
	EXPECT_TRUE(test_bit(BR_FDB_FLAG_STATIC, &f->flags));
	// Filtering off: every port is promiscuous.
	EXPECT_TRUE(p->flags & BR_PORT_PROMISC);
	EXPECT_EQ(dev->promiscuity, 1u);
	EXPECT_EQ(br_of(br)->auto_port_count, 1u);
	EXPECT_TRUE(br_port_flag_is_set(dev, BR_LEARNING));
	EXPECT_FALSE(br_port_flag_is_set(dev, BR_ISOLATED));

	EXPECT_EQ(detach(br, eth("e9", 9)), -EINVAL);
	// A reference of the test's own keeps the record readable after the bridge lets go.
	kobject_get(&p->brport_kobj);
	ASSERT_EQ(detach(br, dev), 0);
	EXPECT_FALSE(p->brport_kobj.state_in_sysfs);
	EXPECT_EQ(dev->rx_handler, nullptr);
	EXPECT_FALSE(netif_is_bridge_port(dev));
	EXPECT_EQ(master_of(dev), nullptr);
	EXPECT_EQ(dev->allmulti, 0u);
	EXPECT_EQ(dev->promiscuity, 0u);
	EXPECT_EQ(br_fdb_lookup(br_of(br), dev->dev_addr, 0), nullptr);
	EXPECT_TRUE(hlist_empty(&br_of(br)->fdb_entries));
	EXPECT_EQ(br_of(br)->auto_port_count, 0u);
	// Without ports the bridge id goes back to all zeros.
	EXPECT_TRUE(is_zero_ether_addr(br_of(br)->bridge_id.addr));
	// The record holds the device until a grace period has passed, then it is freed (ASan).
	EXPECT_GT(netdev_refcnt_read(dev), refs);
	EXPECT_EQ(p->dev, dev);
	rcu_test_end_grace_period();
	rcu_test_end_grace_period();
	EXPECT_EQ(netdev_refcnt_read(dev), refs);
	// After the grace period the record is cut loose and only the test's reference is left.
	EXPECT_EQ(p->br, nullptr);
	EXPECT_EQ(p->dev, nullptr);
	EXPECT_EQ(kref_read(&p->brport_kobj.kref), 1u);
	kobject_put(&p->brport_kobj);
}

TEST_F(br_port, port_numbers_run_out_after_1023)
{
	struct net_device *br = bridge("br0");
	br_eth_opts o;
	o.open = false;
	char name[16];
	for (unsigned int i = 1; i <= 1023; i++) {
		std::string pn = "p" + std::to_string(i);
		memcpy(name, pn.c_str(), pn.size() + 1);
		struct net_device *dev = eth(name, i, o);
		ASSERT_EQ(attach(br, dev), 0) << i;
		ASSERT_EQ(port_of(dev)->port_no, i);
	}
	struct net_device *last = eth("p1024", 1024, o);
	EXPECT_EQ(attach(br, last), -EXFULL);
	EXPECT_EQ(port_of(last), nullptr);
	// A freed number is handed out again, the lowest first.
	ASSERT_EQ(detach(br, __dev_get_by_name(&init_net, "p7")), 0);
	ASSERT_EQ(attach(br, last), 0);
	EXPECT_EQ(port_of(last)->port_no, 7);
}

TEST_F(br_port, default_path_cost_follows_the_link_speed_then_the_name)
{
	struct {
		const char *name;
		u32 speed;
		int settings_err;
		int cost;
	} cases[] = {
		{"c0", 10000, 0, 2},	{"c1", 5000, 0, 3},	  {"c2", 2500, 0, 4},	{"c3", 1000, 0, 5},
		{"c4", 100, 0, 19},	{"c5", 10, 0, 100},	  {"c6", SPEED_UNKNOWN, 0, 100},
		{"c7", 40000, 0, 1},	{"c8", 20, 0, 100},	  {"plip0", 0, -EOPNOTSUPP, 2500},
		{"plip1", 20, 0, 2500}, {"lec0", 0, -ENODEV, 7},  {"c9", 0, -EOPNOTSUPP, 100},
	};
	unsigned int mac = 1;
	for (auto &c : cases) {
		br_eth_opts o;
		o.speed = c.speed;
		o.settings_err = c.settings_err;
		o.open = false;
		struct net_device *dev = eth(c.name, mac++, o);
		rtnl_lock();
		EXPECT_EQ(br_port_cost(dev), c.cost) << c.name;
		rtnl_unlock();
	}
}

TEST_F(br_port, with_filtering_on_one_automatic_port_leaves_promiscuous_mode)
{
	struct net_device *br = bridge("br0");
	struct net_bridge *b = br_of(br);
	br_eth_opts no_filter;
	no_filter.unicast_filter = false;
	struct net_device *a = eth("e0", 1), *n = eth("e1", 2), *nf = eth("e2", 3, no_filter);
	for (auto *d : {a, n, nf})
		ASSERT_EQ(attach(br, d), 0);
	for (auto *d : {a, n, nf})
		EXPECT_TRUE(port_of(d)->flags & BR_PORT_PROMISC) << d->name;

	rtnl_lock();
	set_bit(BR_OPTION_VLAN_ENABLED, &b->options);
	br_port_update_promisc(b);
	// Three automatic ports: all stay promiscuous.
	for (auto *d : {a, n, nf})
		EXPECT_TRUE(port_of(d)->flags & BR_PORT_PROMISC) << d->name;
	for (auto *d : {n, nf}) {
		port_of(d)->flags &= ~(BR_LEARNING | BR_FLOOD);
		br_port_flags_changed(port_of(d), BR_LEARNING | BR_FLOOD);
	}
	rtnl_unlock();
	EXPECT_EQ(b->auto_port_count, 1u);
	// Only the automatic port leaves: the others' traffic is not known statically yet.
	EXPECT_FALSE(port_of(a)->flags & BR_PORT_PROMISC);
	EXPECT_TRUE(port_of(n)->flags & BR_PORT_PROMISC);
	EXPECT_TRUE(port_of(nf)->flags & BR_PORT_PROMISC);
	EXPECT_EQ(a->promiscuity, 0u);
	EXPECT_EQ(n->promiscuity, 1u);
	// Its filter now holds the bridge's static addresses (the ports' local entries).
	for (unsigned int m : {1u, 2u, 3u})
		EXPECT_TRUE(has_uc(a, br_mac(m))) << m;
	EXPECT_EQ(netdev_uc_count(n), 0);

	// No automatic port: every port with a filter leaves, the one without stays.
	rtnl_lock();
	port_of(a)->flags &= ~(BR_LEARNING | BR_FLOOD);
	br_port_flags_changed(port_of(a), BR_LEARNING);
	rtnl_unlock();
	EXPECT_EQ(b->auto_port_count, 0u);
	EXPECT_FALSE(port_of(a)->flags & BR_PORT_PROMISC);
	EXPECT_FALSE(port_of(n)->flags & BR_PORT_PROMISC);
	EXPECT_TRUE(port_of(nf)->flags & BR_PORT_PROMISC);
	EXPECT_EQ(nf->promiscuity, 1u);
	for (unsigned int m : {1u, 2u, 3u})
		EXPECT_TRUE(has_uc(n, br_mac(m))) << m;
	EXPECT_FALSE(has_uc(nf, br_mac(1)));

	// The bridge itself promiscuous: everyone is again, and the filters are emptied.
	rtnl_lock();
	EXPECT_EQ(dev_set_promiscuity(br, 1), 0);
	rtnl_unlock();
	EXPECT_TRUE(port_of(a)->flags & BR_PORT_PROMISC);
	EXPECT_FALSE(has_uc(a, br_mac(2)));
	EXPECT_EQ(netdev_uc_count(a), 0);
}

TEST_F(br_port, automatic_mtu_until_the_user_sets_one)
{
	struct net_device *br = bridge("br0");
	struct net_bridge *b = br_of(br);
	br_eth_opts small, smaller;
	small.mtu = 1400;
	smaller.mtu = 1300;

	struct net_device *a = eth("e0", 1, small);
	ASSERT_EQ(attach(br, a), 0);
	EXPECT_EQ(br->mtu, 1400u);
	EXPECT_FALSE(br_opt_get(b, BR_OPTION_MTU_SET_BY_USER));
	ASSERT_EQ(detach(br, a), 0);
	EXPECT_EQ(br->mtu, 1500u);

	rtnl_lock();
	EXPECT_EQ(dev_set_mtu(br, 1450), 0);
	rtnl_unlock();
	ASSERT_EQ(attach(br, eth("e1", 2, smaller)), 0);
	EXPECT_EQ(br->mtu, 1450u);
}

TEST_F(br_port, segmentation_limits_are_the_smallest_of_the_ports)
{
	struct net_device *br = bridge("br0");
	struct net_device *a = eth("e0", 1), *c = eth("e1", 2);
	rtnl_lock();
	netif_set_tso_max_size(a, 30000);
	netif_set_tso_max_segs(a, 500);
	netif_set_tso_max_segs(c, 100);
	rtnl_unlock();
	ASSERT_EQ(attach(br, a), 0);
	ASSERT_EQ(attach(br, c), 0);
	EXPECT_EQ(br->tso_max_size, 30000u);
	EXPECT_EQ(br->tso_max_segs, 100u);
}

TEST_F(br_port, backup_ports)
{
	struct net_device *br = bridge("br0"), *br1 = bridge("br1");
	struct net_device *a = eth("e0", 1), *c = eth("e1", 2), *far = eth("e2", 3), *loose = eth("e3", 4);
	ASSERT_EQ(attach(br, a), 0);
	ASSERT_EQ(attach(br, c), 0);
	ASSERT_EQ(attach(br1, far), 0);

	rtnl_lock();
	EXPECT_EQ(br_port_backup_change(port_of(a), a), -EINVAL);
	EXPECT_EQ(br_port_backup_change(port_of(a), far), -EINVAL);
	EXPECT_EQ(br_port_backup_change(port_of(a), loose), -ENOENT);
	EXPECT_EQ(br_port_backup_change(port_of(a), c), 0);
	EXPECT_EQ(br_port_backup_change(port_of(a), c), 0);
	EXPECT_EQ(port_of(a)->backup_port, port_of(c));
	EXPECT_EQ(port_of(c)->backup_users, 1);
	rtnl_unlock();
	// Detaching the backup clears it everywhere it stood.
	ASSERT_EQ(detach(br, c), 0);
	EXPECT_EQ(port_of(a)->backup_port, nullptr);
}

TEST_F(br_port, carrier_changes_enable_and_disable_the_port)
{
	struct net_device *br = bridge("br0");
	struct net_device *a = eth("e0", 1);
	set_up(br, true);
	ASSERT_EQ(attach(br, a), 0);
	struct net_bridge_port *p = port_of(a);
	EXPECT_EQ(p->state, BR_STATE_FORWARDING);

	bool notified = true;
	set_up(a, false);
	rtnl_lock();
	br_port_link_check(p, &notified);
	rtnl_unlock();
	EXPECT_TRUE(notified);
	EXPECT_EQ(p->state, BR_STATE_DISABLED);
	br_eth(a)->speed = 100;
	set_up(a, true);
	rtnl_lock();
	br_port_link_check(p, &notified);
	br_port_link_check(p, &notified);
	rtnl_unlock();
	EXPECT_FALSE(notified);
	EXPECT_EQ(p->state, BR_STATE_FORWARDING);
	EXPECT_EQ(p->path_cost, 19u);
}

// Refuses the bridge's address change to a new port's address.
struct net_device *refuse_for;
int refuse_addr(struct notifier_block *, unsigned long event, void *ptr)
{
	struct net_device *dev = ((struct dev_notifier_info *)ptr)->dev;
	if (event == NETDEV_PRE_CHANGEADDR && dev == refuse_for)
		return notifier_from_errno(-EADDRINUSE);
	return NOTIFY_DONE;
}
struct notifier_block refuse_nb = {.notifier_call = refuse_addr};

TEST_F(br_port, a_late_refusal_undoes_the_whole_attach)
{
	struct net_device *br = bridge("br0");
	struct net_device *a = eth("e0", 1), *dev = eth("e1", 2);
	ASSERT_EQ(attach(br, a), 0);
	int refs = netdev_refcnt_read(dev);

	refuse_for = br;
	ASSERT_EQ(register_netdevice_notifier(&refuse_nb), 0);
	EXPECT_EQ(attach(br, dev), -EADDRINUSE);
	ASSERT_EQ(unregister_netdevice_notifier(&refuse_nb), 0);

	EXPECT_EQ(port_of(dev), nullptr);
	EXPECT_EQ(dev->rx_handler, nullptr);
	EXPECT_FALSE(netif_is_bridge_port(dev));
	EXPECT_EQ(master_of(dev), nullptr);
	EXPECT_EQ(dev->allmulti, 0u);
	EXPECT_EQ(dev->promiscuity, 0u);
	EXPECT_EQ(br_fdb_lookup(br_of(br), dev->dev_addr, 0), nullptr);
	EXPECT_EQ(br_of(br)->auto_port_count, 1u);
	EXPECT_EQ(list_first_entry(&br_of(br)->port_list, struct net_bridge_port, list), port_of(a));
	EXPECT_EQ(list_last_entry(&br_of(br)->port_list, struct net_bridge_port, list), port_of(a));
	// The ageing time offered to switch drivers waits in their deferred queue with a reference.
	rtnl_lock();
	switchdev_deferred_process();
	rtnl_unlock();
	rcu_test_end_grace_period();
	rcu_test_end_grace_period();
	EXPECT_EQ(netdev_refcnt_read(dev), refs);

	// Nothing left behind in the way of a second attempt.
	ASSERT_EQ(attach(br, dev), 0);
	EXPECT_EQ(port_of(dev)->port_no, 2);
}

TEST_F(br_port, the_largest_forwarding_headroom_wins_and_is_recomputed_on_detach)
{
	struct net_device *br = bridge("br0");
	struct net_device *a = eth("e0", 1), *big = eth("e1", 2), *nominal = eth("e2", 3);
	a->extra_headroom = 16;
	big->extra_headroom = 64;
	nominal->extra_headroom = 128;
	nominal->priv_flags |= PRIV_NOMINAL_HEADROOM;

	ASSERT_EQ(attach(br, a), 0);
	EXPECT_EQ(br->extra_headroom, 16);
	EXPECT_EQ(br_eth(a)->rx_headroom, 16);
	ASSERT_EQ(attach(br, big), 0);
	EXPECT_EQ(br->extra_headroom, 64);
	EXPECT_EQ(br_eth(a)->rx_headroom, 64);
	EXPECT_EQ(br_eth(big)->rx_headroom, 64);
	// A nominal headroom counts as none: the port just takes the bridge's.
	ASSERT_EQ(attach(br, nominal), 0);
	EXPECT_EQ(br->extra_headroom, 64);
	EXPECT_EQ(br_eth(nominal)->rx_headroom, 64);

	ASSERT_EQ(detach(br, big), 0);
	EXPECT_EQ(br->extra_headroom, 16);
	EXPECT_EQ(br_eth(a)->rx_headroom, 16);
	EXPECT_EQ(br_eth(nominal)->rx_headroom, 16);
	EXPECT_EQ(br_eth(big)->rx_headroom, -1);
}

} // namespace
