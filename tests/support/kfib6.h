/*
 * IPv6 routing tables for host tests: the initial namespace brought up
 * through the route code's start-up (its no-route entry, the main and local
 * tables, the walker list and gc timer), two registered devices, and routes
 * built field by field as the route code will build them. Every route a
 * test made is flushed and released at the end, and the tree counters must
 * then be back at zero. Include after the system headers.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/krtnl.h"
#include <net/ip6_fib.h>
#include <net/ipv6.h>
#include <net/net_namespace.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <zelvo/netdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/spinlock.h>

/* An address written as hexadecimal groups with at most one "::". */
inline struct in6_addr kfib6_addr(const char *text)
{
	std::vector<unsigned int> head, tail, *cur = &head;
	std::string t = text;
	size_t i = 0;
	while (i < t.size()) {
		if (t.compare(i, 2, "::") == 0) {
			cur = &tail;
			i += 2;
			continue;
		}
		if (t[i] == ':') {
			i++;
			continue;
		}
		size_t used = 0;
		cur->push_back((unsigned int)std::stoul(t.substr(i), &used, 16));
		i += used;
	}
	EXPECT_LE(head.size() + tail.size(), 8u) << text;
	struct in6_addr a = {};
	for (size_t g = 0; g < head.size(); g++) {
		a.s6_addr[2 * g] = (u8)(head[g] >> 8);
		a.s6_addr[2 * g + 1] = (u8)head[g];
	}
	for (size_t g = 0; g < tail.size(); g++) {
		size_t at = 8 - tail.size() + g;
		a.s6_addr[2 * at] = (u8)(tail[g] >> 8);
		a.s6_addr[2 * at + 1] = (u8)tail[g];
	}
	return a;
}

struct kfib6_env : ::testing::Test {
	struct net_namespace *net = &init_net;
	struct net_device *a = nullptr, *b = nullptr;
	struct fib6_table *tb = nullptr;
	struct netlink_ext_ack ack = {};
	std::vector<struct fib6_info *> made;

	static void SetUpTestSuite()
	{
		static bool booted;
		krtnl_boot();
		if (!booted) {
			// The namespace's FIB set-up registers its notifier family there.
			ASSERT_EQ(fib_notifier_init(), 0);
			// The route start-up registers the family's policy rules with the rule core.
			ASSERT_EQ(fib_rules_init(), 0);
			ASSERT_EQ(ipv6_route_setup(), 0);
		}
		booted = true;
	}

	void SetUp() override
	{
		a = krtnl_dev_create("v6a");
		b = krtnl_dev_create("v6b");
		ASSERT_TRUE(a && b);
		tb = net->ipv6.fib6_main_table;
		ASSERT_TRUE(tb);
		rtnl_lock();
	}

	void TearDown() override
	{
		fib6_clean_all_skip_notify(net, [](struct fib6_info *, void *) { return -1; }, nullptr);
		struct rt6_statistics *st = net->ipv6.rt6_stats;
		EXPECT_EQ(st->fib_nodes, 0u) << "nodes leaked";
		EXPECT_EQ(st->fib_route_nodes, 0u);
		EXPECT_EQ(st->fib_rt_entries, 0u);
		for (struct fib6_table *t : {net->ipv6.fib6_main_table, net->ipv6.fib6_local_table}) {
			EXPECT_EQ(t->root.leaf, null_entry());
			EXPECT_FALSE(t->root.left || t->root.right || t->root.subtree);
		}
		EXPECT_EQ(refcount_read(&null_entry()->refcnt), 1u) << "placeholder references of the null entry";
		for (struct fib6_info *rt : made)
			fib6_info_release(rt);
		made.clear();
		rtnl_unlock();
		rcu_test_end_grace_period();
		krtnl_dev_destroy(a);
		krtnl_dev_destroy(b);
		rcu_test_end_grace_period();
	}

	struct fib6_info *null_entry() const { return net->ipv6.fib6_null_entry; }
	struct rt6_statistics &stats() const { return *net->ipv6.rt6_stats; }

	/* A unicast route of the main table; the test keeps the creator's reference until the end. */
	struct fib6_info *route(const char *dst, int plen, const char *gw = nullptr, u32 metric = 1024,
				struct net_device *dev = nullptr)
	{
		struct fib6_info *rt = fib6_info_alloc(GFP_KERNEL, true);
		EXPECT_TRUE(rt);
		rt->table = tb;
		rt->dst.addr = kfib6_addr(dst);
		rt->dst.plen = plen;
		rt->metric = metric;
		rt->protocol = RTPROT_STATIC;
		rt->type = RTN_UNICAST;
		struct fib_nh_common &c = rt->fib6_nh->common;
		c.nhc_family = AF_INET6;
		c.nhc_dev = dev ? dev : a;
		c.nhc_weight = 1;
		netdev_ref_hold(c.nhc_dev);
		if (gw) {
			c.nhc_gw_family = AF_INET6;
			c.nhc_gw.ipv6 = kfib6_addr(gw);
			rt->flags |= RTF_GATEWAY;
		}
		made.push_back(rt);
		return rt;
	}
	struct fib6_info *from(struct fib6_info *rt, const char *src, int plen)
	{
		rt->src.addr = kfib6_addr(src);
		rt->src.plen = plen;
		return rt;
	}

	/* fib6_add under the table lock; nlflags < 0: a kernel-internal addition without request header. */
	int add(struct fib6_info *rt, int nlflags = -1, struct fib6_table *t = nullptr)
	{
		struct nlmsghdr h = {};
		struct nl_info info = {};
		t = t ? t : tb;
		rt->table = t;
		info.nl_net = net;
		if (nlflags >= 0) {
			h.nlmsg_len = sizeof(h);
			h.nlmsg_type = RTM_NEWROUTE;
			h.nlmsg_flags = (u16)nlflags;
			info.nlh = &h;
		}
		ack = {};
		spin_lock_bh(&t->lock);
		int err = fib6_add(&t->root, rt, &info, &ack);
		spin_unlock_bh(&t->lock);
		return err;
	}
	int del(struct fib6_info *rt)
	{
		struct nl_info info = {};
		info.nl_net = net;
		struct fib6_table *t = rt->table ? rt->table : tb;
		spin_lock_bh(&t->lock);
		int err = fib6_del(rt, &info);
		spin_unlock_bh(&t->lock);
		return err;
	}
	std::string msg() const { return ack._msg ? ack._msg : ""; }

	/* The routes of a node's list, in order. */
	static std::vector<struct fib6_info *> routes_of(const struct fib6_node *fn)
	{
		std::vector<struct fib6_info *> v;
		for (struct fib6_info *rt = fn->leaf; rt; rt = rt->next)
			v.push_back(rt);
		return v;
	}
	struct fib6_node *lookup(const char *daddr, const char *saddr = nullptr)
	{
		struct in6_addr d = kfib6_addr(daddr), s;
		if (saddr)
			s = kfib6_addr(saddr);
		rcu_read_lock();
		struct fib6_node *fn = fib6_node_lookup(&tb->root, &d, saddr ? &s : nullptr);
		rcu_read_unlock();
		return fn;
	}
};
