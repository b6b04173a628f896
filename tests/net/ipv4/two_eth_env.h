/*
 * Two recording Ethernet devices (kneigh.h) with an IPv4 address each,
 * EA = 10.0.0.1/24 on "arpe0" and EB = 10.1.0.1/24 on "arpe1", their
 * local and subnet routes, over the routing tables of kfib.h. Include
 * after the system headers.
 */
#pragma once

#include "support/kfib.h"
#include "support/kneigh.h"
#include <net/route.h>
#include <net/inetpeer.h>

int blackhole_netdev_init(void);

constexpr __be32 EA = kfib_addr(10, 0, 0, 1);
constexpr __be32 EB = kfib_addr(10, 1, 0, 1);

struct two_eth_env : kfib_env {
	struct neigh_eth *e0 = nullptr, *e1 = nullptr;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		neigh_fixture_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
			inet_peer_setup();
		}
	}

	void add_addr(struct net_device *dev, __be32 addr)
	{
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(dev));
		ASSERT_TRUE(ifa);
		ifa->ifa_local = ifa->ifa_address = addr;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		strscpy(ifa->ifa_label, dev->name, IFNAMSIZ);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		// The routes the address brings, where the address code has not made them already.
		struct fib_config local = kfib_route(addr, 32, RT_TABLE_LOCAL);
		local.fc_type = RTN_LOCAL;
		local.fc_scope = RT_SCOPE_HOST;
		local.fc_oif = dev->ifindex;
		local.fc_prefsrc = addr;
		int err = insert(local, local_tb);
		ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
		struct fib_config net = kfib_route(addr & inet_make_mask(24), 24);
		net.fc_oif = dev->ifindex;
		net.fc_scope = RT_SCOPE_LINK;
		net.fc_prefsrc = addr;
		err = insert(net);
		ASSERT_TRUE(err == 0 || err == -EEXIST) << err;
	}

	void SetUp() override
	{
		kfib_env::SetUp();
		rtnl_unlock();
		e0 = neigh_eth_create("arpe0", 1);
		e1 = neigh_eth_create("arpe1", 2);
		rtnl_lock();
		ASSERT_TRUE(e0 && e1);
		add_addr(e0->dev, EA);
		add_addr(e1->dev, EB);
		rtnl_unlock();
		e0->frames.clear();
		e1->frames.clear();
	}

	void TearDown() override
	{
		neigh_ifdown(&arp_tbl, e0->dev);
		neigh_ifdown(&arp_tbl, e1->dev);
		rtnl_lock();
		fib_nh_sync_down_dev(e0->dev, NETDEV_UNREGISTER, true);
		fib_nh_sync_down_dev(e1->dev, NETDEV_UNREGISTER, true);
		kfib_env::TearDown();
		neigh_eth_destroy(e0);
		neigh_eth_destroy(e1);
		rcu_test_end_grace_period();
	}

	void conf(struct net_device *dev, int n, int v) { ipv4_devconf_set(&__in_dev_get_rtnl(dev)->cnf, n, v); }
};
