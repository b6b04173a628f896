/*
 * IPsec host tests: a fresh namespace per test, set up by the real
 * namespace operations, policies built from a compact description, flows
 * and a key manager that records what it is told.
 */
#pragma once

#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include <net/net_namespace.h>
#include <net/net_sysctl.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <net/xfrm.h>
#include <zelvo/byteorder.h>
#include <zelvo/nsproxy.h>
#include <zelvo/skbuff.h>
#include <zelvo/user_namespace.h>

static inline __be32 xt_ip4(unsigned a, unsigned b, unsigned c, unsigned d)
{
	return cpu_to_be32(a << 24 | b << 16 | c << 8 | d);
}

// A selector's and policy's essentials; the rest stays zero.
struct xt_pol {
	u16 family = 2;
	__be32 daddr = 0;
	u8 plen_d = 0;
	__be32 saddr = 0;
	u8 plen_s = 0;
	u32 priority = 0;
	u8 proto = 0;
	__be16 dport = 0, dport_mask = 0, sport = 0, sport_mask = 0;
	u32 mark_v = 0, mark_m = 0;
	u32 if_id = 0;
	u32 index = 0;
	bool offload = false;
	u8 action = XFRM_POLICY_ALLOW;
};

static inline struct xfrm_policy *xt_make(struct net_namespace *net, const xt_pol &d)
{
	struct xfrm_policy *p = xfrm_policy_alloc(net, GFP_KERNEL);
	if (!p)
		return nullptr;
	p->family = d.family;
	p->selector.family = d.family;
	p->selector.daddr.a4 = d.daddr;
	p->selector.saddr.a4 = d.saddr;
	p->selector.prefixlen_d = d.plen_d;
	p->selector.prefixlen_s = d.plen_s;
	p->selector.proto = d.proto;
	p->selector.dport = d.dport;
	p->selector.dport_mask = d.dport_mask;
	p->selector.sport = d.sport;
	p->selector.sport_mask = d.sport_mask;
	p->priority = d.priority;
	p->mark.v = d.mark_v;
	p->mark.m = d.mark_m;
	p->if_id = d.if_id;
	p->index = d.index;
	p->action = d.action;
	if (d.offload)
		p->offload.bits = XFRM_DEV_OFFLOAD_PACKET << 4;
	return p;
}

static inline struct flowi xt_flow4(__be32 saddr, __be32 daddr, u8 proto = 0, __be16 sport = 0, __be16 dport = 0,
				    u32 mark = 0)
{
	struct flowi fl = {};
	fl.u.ip4.saddr = saddr;
	fl.u.ip4.daddr = daddr;
	fl.u.ip4.flowi4_proto = proto;
	fl.u.ip4.flowi4_mark = mark;
	fl.u.ip4.uli.ports.sport = sport;
	fl.u.ip4.uli.ports.dport = dport;
	return fl;
}

// What a key manager heard: (event, hard) per policy event, and calls made.
struct xt_km_log {
	std::vector<std::pair<u32, u32>> policy_events;
	int acquires = 0;
	int reports = 0;
	int mappings = 0;
};

class xfrm_test : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		ktest_netdev_boot();
		ktest_skb_boot();
		static bool once;
		if (!once) {
			once = true;
			(void)net_sysctl_init();
			xfrm_init();
		}
	}
	void SetUp() override
	{
		init_user_ns.ucount_max[UCOUNT_NET_NAMESPACES] = 100;
		net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
		ASSERT_FALSE(IS_ERR(net));
	}
	void TearDown() override
	{
		net_release(net);
		ktest_run_work();
		rcu_test_end_grace_period();
		ktest_run_work();
	}
	// Inserts a described policy; the test owns no reference afterwards.
	struct xfrm_policy *add(const xt_pol &d, int dir = XFRM_POLICY_OUT, int expect = 0)
	{
		struct xfrm_policy *p = xt_make(net, d);
		EXPECT_NE(p, nullptr);
		int err = xfrm_policy_insert(dir, p, 0);
		EXPECT_EQ(err, expect);
		if (err) {
			p->walk.dead = 1;
			xfrm_pol_put(p);
			return nullptr;
		}
		xfrm_pol_put(p);
		return p;
	}
	struct xfrm_policy *lookup(const struct flowi &fl, u8 dir = XFRM_POLICY_OUT, u16 family = 2, u32 if_id = 0)
	{
		struct xfrm_policy *p = xfrm_policy_lookup(net, &fl, family, dir, if_id);
		if (p)
			xfrm_pol_put(p);
		return p;
	}
	struct net_namespace *net = nullptr;
};
