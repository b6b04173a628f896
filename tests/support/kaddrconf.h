/*
 * IPv6 address configuration for host tests: routing netlink, the route
 * code and the address code started once (the loopback device and every
 * test device then get their IPv6 records from device events), Ethernet-
 * like test devices made per test and destroyed at its end, and the
 * address work let run to the end. At the end of a test no address of a
 * test device may be left in the namespace's hash. Include after the
 * system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include "support/kfib6.h"
#include <net/addrconf.h>
#include <net/if_inet6.h>
#include <net/ip6_fib.h>
#include <net/ip6_route.h>
#include <net/fib_notifier.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/workqueue.h>

inline void kaddrconf_boot()
{
	static bool booted;
	krtnl_boot();
	if (booted)
		return;
	booted = true;
	if (!blackhole_netdev)
		ASSERT_EQ(blackhole_netdev_init(), 0);
	ASSERT_EQ(fib_notifier_init(), 0);
	ASSERT_EQ(ipv6_route_setup(), 0);
	ASSERT_EQ(addrconf_init(), 0);
	// New addresses are usable at once unless a test turns duplicate address detection on.
	addrconf_devconf_dflt(&init_net)->accept_dad = 0;
}

/* The device setup of the routing fixture with a given MTU and address. */
inline void kaddrconf_dev_setup(struct net_device *dev) { krtnl_dev_setup(dev); }

struct kaddrconf_env : ::testing::Test {
	struct net_namespace *net = &init_net;
	std::vector<struct net_device *> devs;
	struct netlink_ext_ack ack = {};

	static void SetUpTestSuite() { kaddrconf_boot(); }

	void SetUp() override { rtnl_lock(); }

	void TearDown() override
	{
		settle();
		rtnl_unlock();
		for (auto it = devs.rbegin(); it != devs.rend(); ++it)
			krtnl_dev_destroy(*it);
		devs.clear();
		flush_workqueue(addrconf_wq);
		rcu_test_end_grace_period();
		rcu_test_end_grace_period();
		// Only the loopback device's addresses may stay.
		for (u32 h = 0; h < IPV6_ADDR_HASH_SIZE; h++) {
			struct inet6_ifaddr *ifp;
			hlist_for_each_entry(ifp, inet6_addr_bucket(net, h), addr_lst)
				EXPECT_EQ(ifp->idev->dev, net->loopback) << "address left on " << ifp->idev->dev->name;
		}
	}

	/* Lets queued address work (DAD) run: it takes RTNL itself. */
	void settle()
	{
		rtnl_unlock();
		flush_workqueue(addrconf_wq);
		rtnl_lock();
	}

	/* A registered Ethernet-like device with a six-byte address; with up, opened and ready. */
	struct net_device *add_dev(const char *name, bool up = true, u32 mtu = 1500, const u8 *mac = nullptr)
	{
		rtnl_unlock();
		struct net_device *dev = alloc_netdev_mqs(0, name, NAME_USER, krtnl_dev_setup, 1, 1);
		EXPECT_TRUE(dev);
		dev->mtu = mtu;
		if (mac) {
			u8 m[6];
			memcpy(m, mac, 6);
			dev_addr_mod(dev, 0, m, 6);
		}
		dev->flags |= IFFLAG_BROADCAST | IFFLAG_MULTICAST;
		EXPECT_EQ(register_netdev(dev), 0);
		rtnl_lock();
		devs.push_back(dev);
		if (up)
			open(dev);
		return dev;
	}
	void open(struct net_device *dev)
	{
		EXPECT_EQ(dev_open(dev, nullptr), 0);
		settle();
	}

	static struct in6_addr a6(const char *t) { return kfib6_addr(t); }

	/* Adds text/plen to dev as the address ioctl does (permanent, infinite). */
	int add(struct net_device *dev, const char *text, unsigned int plen, u32 flags = 0, u32 valid = INFINITY_LIFE_TIME,
		u32 preferred = INFINITY_LIFE_TIME)
	{
		struct in6_addr a = a6(text);
		struct ifa6_config cfg = {};
		cfg.pfx = &a;
		cfg.plen = plen;
		cfg.ifa_flags = flags;
		cfg.valid_lft = valid;
		cfg.preferred_lft = preferred;
		int err = inet6_addr_add(net, dev->ifindex, &cfg, &ack);
		settle();
		return err;
	}
	int del(struct net_device *dev, const char *text, unsigned int plen)
	{
		struct in6_addr a = a6(text);
		return inet6_addr_del(net, dev->ifindex, &a, plen, &ack);
	}

	/* The device's addresses in list order, as "addr/plen". */
	static std::vector<std::string> addrs(struct net_device *dev)
	{
		std::vector<std::string> out;
		struct inet6_dev *idev = __in6_dev_get(dev);
		struct inet6_ifaddr *ifp;
		if (!idev)
			return out;
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			out.push_back(text(ifp->addr) + "/" + std::to_string(ifp->prefix_len));
		return out;
	}
	struct inet6_ifaddr *find(struct net_device *dev, const char *t)
	{
		struct in6_addr a = a6(t);
		struct inet6_dev *idev = __in6_dev_get(dev);
		struct inet6_ifaddr *ifp;
		if (!idev)
			return nullptr;
		list_for_each_entry(ifp, &idev->addr_list, if_list)
			if (ipv6_addr_same(&ifp->addr, &a))
				return ifp;
		return nullptr;
	}

	/* Compressed-free text: eight groups of lower-case hex without leading zeros, "::" for the longest zero run. */
	static std::string text(const struct in6_addr &a)
	{
		unsigned int g[8];
		for (int i = 0; i < 8; i++)
			g[i] = (unsigned int)a.s6_addr[2 * i] << 8 | a.s6_addr[2 * i + 1];
		int best = -1, best_len = 0;
		for (int i = 0; i < 8;) {
			int j = i;
			while (j < 8 && !g[j])
				j++;
			if (j - i > best_len && j - i >= 2) {
				best = i;
				best_len = j - i;
			}
			i = j == i ? i + 1 : j;
		}
		std::string s;
		static const char hex[] = "0123456789abcdef";
		for (int i = 0; i < 8; i++) {
			if (i == best) {
				s += "::";
				i += best_len - 1;
				continue;
			}
			if (!s.empty() && s.back() != ':')
				s += ":";
			std::string h;
			for (unsigned int v = g[i]; v || h.empty(); v >>= 4)
				h.insert(h.begin(), hex[v & 15]);
			s += h;
		}
		return s;
	}

	/* The route of exactly pfx/plen through dev in the table (main by default), or null (no reference kept). */
	struct fib6_info *route(const char *pfx, int plen, struct net_device *dev, u32 table = RT_TABLE_MAIN)
	{
		struct fib6_table *tb = fib6_get_table(net, table);
		if (!tb)
			return nullptr;
		struct in6_addr a = a6(pfx);
		struct fib6_node *fn = fib6_locate(&tb->root, &a, plen, nullptr, 0, true);
		if (!fn)
			return nullptr;
		for (struct fib6_info *rt = fn->leaf; rt; rt = rt->next)
			if (rt != net->ipv6.fib6_null_entry && !rt->nh && rt->fib6_nh->common.nhc_dev == dev)
				return rt;
		return nullptr;
	}
	std::string msg() const { return ack._msg ? ack._msg : ""; }
};
