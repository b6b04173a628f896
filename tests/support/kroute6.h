/*
 * IPv6 route entries for host tests: the routing-table fixture of kfib6.h
 * plus the loopback device and IPv6 records on the two test devices and on
 * loopback, built by hand until the address code creates them. Records
 * are detached and their references checked at the end. Include after the
 * system headers.
 */
#pragma once

#include <vector>

#include "support/kfib6.h"
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <zelvo/slab.h>
#include <zelvo/rcupdate.h>

struct kroute6_env : kfib6_env {
	struct net_device *lo = nullptr;
	std::vector<struct inet6_dev *> idevs;

	void SetUp() override
	{
		// Dead entries move onto the blackhole device, as in the image (before the lock is taken).
		if (!blackhole_netdev)
			ASSERT_EQ(blackhole_netdev_init(), 0);
		kfib6_env::SetUp();
		lo = net->loopback;
		ASSERT_TRUE(lo);
		// The option limits a namespace starts with (the IPv6 start-up sets them in the image).
		net->ipv6.sysctl.max_hbh_opts_cnt = net->ipv6.sysctl.max_dst_opts_cnt = IP6_DEFAULT_MAX_HBH_OPTS_CNT;
		net->ipv6.sysctl.max_hbh_opts_len = net->ipv6.sysctl.max_dst_opts_len = IP6_DEFAULT_MAX_OPTS_LEN;
		attach_idev(a);
		attach_idev(b);
		attach_idev(lo);
	}

	void TearDown() override
	{
		// Routes go first: their next hops' copies hold device records.
		fib6_clean_all_skip_notify(net, [](struct fib6_info *, void *) { return -1; }, nullptr);
		for (struct fib6_info *rt : made)
			fib6_info_release(rt);
		made.clear();
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
		for (struct inet6_dev *idev : idevs) {
			// The device's own reference is the only one left.
			EXPECT_EQ(refcount_read(&idev->refcnt), 1u) << idev->dev->name;
			EXPECT_EQ(special_refs(idev), 0u) << "special entries still hold " << idev->dev->name;
			rcu_assign_pointer(idev->dev->ipv6_data, (struct inet6_dev *)nullptr);
			idev->dead = 1;
			in6_dev_put(idev);
		}
		idevs.clear();
		kfib6_env::TearDown();
	}

	/* References the namespace's special entries hold on a record (loopback's keeps them). */
	unsigned int special_refs(const struct inet6_dev *idev) const
	{
		unsigned int n = 0;
		for (struct rt6_info *rt : {net->ipv6.ip6_entry_noroute, net->ipv6.ip6_entry_prohibit,
					    net->ipv6.ip6_entry_policy_failed, net->ipv6.ip6_entry_blackhole})
			n += rt->rt6i_idev == idev;
		return n;
	}

	struct inet6_dev *attach_idev(struct net_device *dev)
	{
		if (dev->ipv6_data)
			return dev->ipv6_data;
		auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		EXPECT_TRUE(idev);
		idev->dev = dev;
		netdev_ref_hold(dev);
		refcount_set(&idev->refcnt, 1);
		INIT_LIST_HEAD(&idev->addr_list);
		INIT_LIST_HEAD(&idev->tempaddr_list);
		idev->cnf.mtu = (s32)dev->mtu;
		rcu_assign_pointer(dev->ipv6_data, idev);
		idevs.push_back(idev);
		return idev;
	}

	/* Opens both test devices (carrier on): route creation wants them up. */
	void open_devices()
	{
		ASSERT_EQ(dev_open(a, nullptr), 0);
		ASSERT_EQ(dev_open(b, nullptr), 0);
		netif_carrier_on(a);
		netif_carrier_on(b);
	}

	/* A request for dst/plen through dev (0: none) and gateway gw (null: none), main table. */
	struct fib6_route_request request(const char *dst, int plen, struct net_device *dev = nullptr,
					  const char *gw = nullptr, u32 metric = 1024)
	{
		struct fib6_route_request cfg = {};
		cfg.table = RT_TABLE_MAIN;
		cfg.metric = metric;
		cfg.dst = kfib6_addr(dst);
		cfg.dst_len = plen;
		cfg.ifindex = dev ? dev->ifindex : 0;
		cfg.flags = RTF_UP;
		if (gw) {
			cfg.gateway = kfib6_addr(gw);
			cfg.flags |= RTF_GATEWAY;
		}
		cfg.request_info.nl_net = net;
		return cfg;
	}
	int add_route(struct fib6_route_request cfg)
	{
		ack = {};
		return ip6_route_add(&cfg, GFP_KERNEL, &ack);
	}

	struct fib6_lookup_result result_of(struct fib6_info *rt)
	{
		struct fib6_lookup_result res = {};
		res.f6i = rt;
		res.nh = rt->fib6_nh;
		res.result_flags = rt->flags;
		res.result_type = rt->type;
		return res;
	}
};
