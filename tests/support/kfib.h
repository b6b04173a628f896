/*
 * IPv4 routing tables for host tests: the initial namespace with its main,
 * local and default tables, the ARP table, and two registered, opened
 * Ethernet-like devices, each with its IPv4 record. Routes are written as a route configuration filled by the test.
 * Include after the system headers.
 */
#pragma once

#include <string>

#include "ktest.h"
#include "support/kboot.h"
#include "support/krtnl.h"
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/in_device.h>
#include <net/arp.h>
#include <net/neighbour.h>
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/netlink.h>
#include <zelvo/byteorder.h>

constexpr __be32 kfib_addr(u8 a, u8 b, u8 c, u8 d)
{
	return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d);
}

/* A unicast route of the main table to dst/len, created if absent. */
inline struct fib_config kfib_route(__be32 dst, u8 len, u32 table = RT_TABLE_MAIN)
{
	struct fib_config cfg = {};

	cfg.fc_dst = dst;
	cfg.fc_dst_len = len;
	cfg.fc_table = table;
	cfg.fc_type = RTN_UNICAST;
	cfg.fc_scope = RT_SCOPE_UNIVERSE;
	cfg.fc_protocol = RTPROT_STATIC;
	cfg.fc_nlflags = NLM_F_CREATE;
	cfg.fc_nlinfo.nl_net = &init_net;
	return cfg;
}

struct kfib_env : ::testing::Test {
	struct net_device *a = nullptr, *b = nullptr;
	struct fib_table *main_tb = nullptr, *local_tb = nullptr, *default_tb = nullptr;
	struct netlink_ext_ack ack = {};
	unsigned int blocks_before = 0;

	static void SetUpTestSuite()
	{
		static bool booted;
		// The socket layer's boot brings the device core, /proc and the file cache.
		krtnl_boot();
		if (!booted) {
			ASSERT_EQ(net_sysctl_init(), 0);
			arp_init();
			// The address code and the FIB start as in the image.
			ASSERT_EQ(ip_route_setup(), 0);
		}
		booted = true;
	}

	void SetUp() override
	{
		a = krtnl_dev_create("fiba");
		b = krtnl_dev_create("fibb");
		ASSERT_TRUE(a && b);
		rtnl_lock();
		ASSERT_EQ(dev_open(a, nullptr), 0);
		ASSERT_EQ(dev_open(b, nullptr), 0);
		ASSERT_TRUE(__in_dev_get_rtnl(a) && __in_dev_get_rtnl(b));
		main_tb = fib_new_table(&init_net, RT_TABLE_MAIN);
		local_tb = fib_new_table(&init_net, RT_TABLE_LOCAL);
		default_tb = fib_new_table(&init_net, RT_TABLE_DEFAULT);
		ASSERT_TRUE(main_tb && local_tb && default_tb);
		blocks_before = fib_info_count();
	}

	void TearDown() override
	{
		// Routes through the devices die with them; the rest go with a full flush.
		fib_nh_sync_down_dev(a, NETDEV_UNREGISTER, true);
		fib_nh_sync_down_dev(b, NETDEV_UNREGISTER, true);
		for (struct fib_table *tb : {main_tb, local_tb, default_tb})
			fib_table_flush(&init_net, tb, true);
		EXPECT_EQ(fib_info_count(), blocks_before) << "attribute blocks leaked";
		rtnl_unlock();
		rcu_test_end_grace_period();
		krtnl_dev_destroy(a);
		krtnl_dev_destroy(b);
		rcu_test_end_grace_period();
	}

	int ifa() const { return a->ifindex; }
	int ifb() const { return b->ifindex; }

	int insert(struct fib_config cfg, struct fib_table *tb = nullptr)
	{
		ack = {};
		return fib_table_insert(&init_net, tb ? tb : main_tb, &cfg, &ack);
	}
	int remove(struct fib_config cfg, struct fib_table *tb = nullptr)
	{
		ack = {};
		return fib_table_delete(&init_net, tb ? tb : main_tb, &cfg, &ack);
	}
	std::string msg() const { return ack._msg ? ack._msg : ""; }

	/* A route on device a, no gateway. */
	struct fib_config on_a(__be32 dst, u8 len, u8 scope = RT_SCOPE_LINK)
	{
		struct fib_config cfg = kfib_route(dst, len);
		cfg.fc_oif = ifa();
		cfg.fc_scope = scope;
		return cfg;
	}

	int lookup(__be32 daddr, struct fib_result *res, u8 tos = 0, u8 scope = 0, struct fib_table *tb = nullptr)
	{
		struct flowi4 fl4 = {};
		fl4.daddr = daddr;
		fl4.flowi4_tos = tos;
		fl4.flowi4_scope = scope;
		rcu_read_lock();
		int err = fib_table_lookup(tb ? tb : main_tb, &fl4, res, FIB_LOOKUP_NOREF);
		rcu_read_unlock();
		return err;
	}
};
