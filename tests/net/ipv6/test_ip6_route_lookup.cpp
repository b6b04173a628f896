// IPv6 route lookup: the choice among the routes of a node (score,
// round-robin cursor, neighbour reachability), backtracking, the interface
// rule, multipath bounds and hashing, the per-processor copies handed out
// and the simple lookups.
#include "support/kroute6.h"
#include <zelvo/errno.h>
#include <zelvo/skbuff.h>
#include <uapi/rtnetlink.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/flow.h>

namespace {

struct ip6_route_lookup : kroute6_env {
	struct ipv6_devconf all = {};

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		net->ipv6.devconf_all = &all;
	}
	void TearDown() override
	{
		net->ipv6.devconf_all = nullptr;
		net->ipv6.fib_multipath_hash_policy = 0;
		kroute6_env::TearDown();
	}

	/* The device an output lookup for daddr goes out of (null for no route). */
	struct net_device *out_dev(const char *daddr, int oif = 0, int flags = 0)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(daddr);
		fl6.common.oif = oif;
		struct rt6_info *rt = ip6_pol_route(net, tb, oif, &fl6, nullptr, flags);
		struct net_device *dev = rt == net->ipv6.ip6_entry_noroute ? nullptr : rt->dst.dev;
		dst_release(&rt->dst);
		return dev;
	}
	std::string devs(const char *daddr, int n, int oif = 0, int flags = 0)
	{
		std::string s;
		for (int i = 0; i < n; i++) {
			struct net_device *d = out_dev(daddr, oif, flags);
			s += d == a ? "a" : d == b ? "b" : "-";
		}
		return s;
	}
	struct fib6_info *only_route(const char *dst, int plen)
	{
		struct fib6_node *fn = lookup(dst);
		EXPECT_EQ(fn->bit, plen);
		return fn->leaf;
	}
};

TEST_F(ip6_route_lookup, hosts_rotate_among_routers_of_unknown_reachability_routers_do_not)
{
	// Default routes as router advertisements give them: never multipath siblings.
	struct fib6_route_request r1 = request("::", 0, a, "fe80::1"), r2 = request("::", 0, b, "fe80::2");
	r1.flags |= RTF_ADDRCONF | RTF_DEFAULT;
	r2.flags |= RTF_ADDRCONF | RTF_DEFAULT;
	ASSERT_EQ(add_route(r1), 0);
	ASSERT_EQ(add_route(r2), 0);
	EXPECT_EQ(devs("2001:db8::1", 4), "abab") << "no neighbour entries: the cursor moves on each lookup";
	all.forwarding = 1;
	EXPECT_EQ(devs("2001:db8::1", 3)[0], devs("2001:db8::1", 1)[0]);
	std::string r = devs("2001:db8::1", 3);
	EXPECT_TRUE(r == "aaa" || r == "bbb") << "a router never judges neighbours: " << r;
	all.forwarding = 0;
	// A lower metric is preferred over any rotation.
	ASSERT_EQ(add_route(request("::", 0, b, "fe80::3", 512)), 0);
	EXPECT_EQ(devs("2001:db8::1", 3), "bbb");
}

TEST_F(ip6_route_lookup, interface_rule_scores_and_restricts)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	EXPECT_EQ(devs("2001:db8::1", 2, b->ifindex), "aa") << "another device scores 0 but still serves";
	EXPECT_EQ(devs("2001:db8::1", 2, b->ifindex, RT6_LOOKUP_F_IFACE), "--") << "never another device";
	ASSERT_EQ(add_route(request("2001:db8::", 32, b)), 0);
	EXPECT_EQ(devs("2001:db8::1", 3, b->ifindex), "bbb");
	EXPECT_EQ(devs("2001:db8::1", 3, a->ifindex, RT6_LOOKUP_F_IFACE), "aaa");
}

TEST_F(ip6_route_lookup, dead_next_hops_send_the_lookup_back_to_a_shorter_prefix)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, b)), 0);
	ASSERT_EQ(add_route(request("2001:db8:1::", 48, a)), 0);
	EXPECT_EQ(devs("2001:db8:1::1", 1), "a");
	only_route("2001:db8:1::1", 48)->fib6_nh->common.nhc_flags |= RTNH_F_DEAD;
	EXPECT_EQ(devs("2001:db8:1::1", 2), "bb");
	only_route("2001:db8:1::1", 48)->fib6_nh->common.nhc_flags &= ~RTNH_F_DEAD;
	// Without carrier a next hop counts only where the device does not ignore it.
	only_route("2001:db8:1::1", 48)->fib6_nh->common.nhc_flags |= RTNH_F_LINKDOWN;
	a->ipv6_data->cnf.ignore_routes_with_linkdown = 1;
	EXPECT_EQ(devs("2001:db8:1::1", 1), "b");
	EXPECT_EQ(devs("2001:db8:1::1", 1, 0, RT6_LOOKUP_F_IGNORE_LINKSTATE), "a");
	a->ipv6_data->cnf.ignore_routes_with_linkdown = 0;
	EXPECT_EQ(devs("2001:db8:1::1", 1), "a");
}

TEST_F(ip6_route_lookup, copies_are_kept_per_next_hop_and_noref_callers_get_no_reference)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	struct flowi6 fl6 = {};
	fl6.daddr = kfib6_addr("2001:db8::7");
	struct rt6_info *r1 = ip6_pol_route(net, tb, 0, &fl6, nullptr, 0);
	struct rt6_info *r2 = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
	EXPECT_EQ(r1, r2) << "the same per-processor copy";
	EXPECT_TRUE(r1->route_flags & RTF_PCPU);
	EXPECT_EQ(rcuref_read(&r1->dst.refcnt), 2u) << "the slot's and the first caller's";
	dst_release(&r1->dst);

	// A caller resolving its own next hop gets an uncached clone it owns, even without references.
	fl6.common.flags = FLOW_FLAG_OWN_NEXTHOP;
	struct rt6_info *c = ip6_pol_route(net, tb, 0, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
	EXPECT_TRUE(c->route_flags & RTF_CACHE);
	EXPECT_EQ(c->dst.uncached_list, &ip6_uncached_routes.head);
	EXPECT_EQ(rcuref_read(&c->dst.refcnt), 1u);
	dst_release(&c->dst);

	// No route: the null entry, and rt6_lookup gives nothing at all.
	struct in6_addr far = kfib6_addr("2001:db9::1");
	EXPECT_EQ(rt6_lookup(net, &far, nullptr, 0, nullptr, 0), nullptr);
	struct in6_addr near = kfib6_addr("2001:db8::1");
	struct rt6_info *s = rt6_lookup(net, &near, nullptr, 0, nullptr, 0);
	ASSERT_TRUE(s);
	EXPECT_EQ(s->dst.dev, a);
	EXPECT_FALSE(s->route_flags & RTF_PCPU) << "the simple lookup makes a fresh entry";
	dst_release(&s->dst);
	fl6 = {};
	fl6.daddr = far;
	struct rt6_info *o = ip6_route_output_flags(net, nullptr, &fl6, 0);
	EXPECT_EQ(o, net->ipv6.ip6_entry_noroute);
	EXPECT_EQ(o->dst.error, -ENETUNREACH);
	dst_release(&o->dst);
}

TEST_F(ip6_route_lookup, link_local_destinations_match_only_the_arrival_device)
{
	ASSERT_EQ(add_route(request("fe80::", 64, a)), 0);
	ASSERT_EQ(add_route(request("fe80::", 64, b)), 0);
	for (struct net_device *in : {a, b, a}) {
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr("fe80::9");
		fl6.common.iif = in->ifindex;
		struct rt6_info *rt = ip6_route_input_lookup(net, in, &fl6, nullptr, RT6_LOOKUP_F_DST_NOREF);
		EXPECT_EQ(rt->dst.dev, in);
	}
}

TEST_F(ip6_route_lookup, multipath_bounds_follow_weights_and_dead_members)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a, "fe80::1")), 0);
	ASSERT_EQ(add_route(request("2001:db8::", 32, b, "fe80::2")), 0);
	struct fib6_info *first = only_route("2001:db8::1", 32);
	ASSERT_EQ(first->nsiblings, 1u) << "gateway routes of one metric join as one multipath route";
	struct fib6_info *second = list_first_entry(&first->siblings, struct fib6_info, siblings);
	const struct {
		int w1, w2;
		bool first_dead;
		int b1, b2;
	} cases[] = {
		{1, 1, false, 1073741823, 2147483647},
		{1, 3, false, 536870911, 2147483647},
		{1, 3, true, -1, 2147483647},
		{2, 1, false, 1431655764, 2147483647},
	};
	for (auto c : cases) {
		first->fib6_nh->common.nhc_weight = c.w1;
		second->fib6_nh->common.nhc_weight = c.w2;
		if (c.first_dead)
			first->fib6_nh->common.nhc_flags |= RTNH_F_DEAD;
		rt6_multipath_rebalance(first);
		EXPECT_EQ(atomic_read(&first->fib6_nh->common.nhc_upper_bound), c.b1) << c.w1 << ":" << c.w2;
		EXPECT_EQ(atomic_read(&second->fib6_nh->common.nhc_upper_bound), c.b2) << c.w1 << ":" << c.w2;
		if (c.first_dead) {
			// Every hash goes to the live member.
			for (u32 h : {0u, 1u, 0x7fffffffu}) {
				struct fib6_lookup_result res = result_of(first);
				struct flowi6 fl6 = {};
				fl6.path_hash = h;
				fib6_path_choose(net, &res, &fl6, 0, false, nullptr, 0);
				EXPECT_EQ(res.f6i, second) << h;
			}
			first->fib6_nh->common.nhc_flags &= ~RTNH_F_DEAD;
		}
	}
}

// An ICMPv6 error about a flow (outer src, dst to the reporter), quoting its header.
static struct sk_buff *icmp6_error(u8 type, const struct in6_addr &qs, const struct in6_addr &qd, u32 label, u8 nh)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	skb_reset_network_header(skb);
	u8 *p = (u8 *)skb_put(skb, 88);
	memset(p, 0, 88);
	p[0] = 0x60;
	p[6] = 58;
	struct in6_addr os = kfib6_addr("2001:db8:ff::1"), od = kfib6_addr("2001:db8:ee::1");
	memcpy(p + 8, &os, 16);
	memcpy(p + 24, &od, 16);
	p[40] = type;
	u8 *q = p + 48;
	q[0] = 0x60 | 0;
	q[1] = (u8)((label >> 16) & 0x0f);
	q[2] = (u8)(label >> 8);
	q[3] = (u8)label;
	q[6] = nh;
	memcpy(q + 8, &qs, 16);
	memcpy(q + 24, &qd, 16);
	return skb;
}

TEST_F(ip6_route_lookup, hashes_follow_the_policy)
{
	struct flowi6 f1 = {}, f2 = {};
	f1.saddr = kfib6_addr("2001:db8::1");
	f1.daddr = kfib6_addr("2001:db8::2");
	f1.flowlabel = htonl(0x12345);
	f1.common.proto = 17;
	f1.sport = htons(1000);
	f2 = f1;
	f2.daddr = kfib6_addr("2001:db8::3");
	f2.sport = htons(2000);

	net->ipv6.fib_multipath_hash_policy = 0;
	u32 h1 = rt6_multipath_hash(net, &f1, nullptr);
	EXPECT_LE(h1, 0x7fffffffu);
	EXPECT_NE(h1, rt6_multipath_hash(net, &f2, nullptr));
	// A too-big error about the flow hashes as the flow; a non-error hashes as itself.
	struct sk_buff *tb2 = icmp6_error(2, f1.saddr, f1.daddr, 0x12345, 17);
	EXPECT_EQ(rt6_multipath_hash(net, &f2, tb2), h1);
	kfree_skb(tb2);
	struct sk_buff *echo = icmp6_error(128, f1.saddr, f1.daddr, 0x12345, 17);
	EXPECT_NE(rt6_multipath_hash(net, &f2, echo), h1);
	kfree_skb(echo);

	net->ipv6.fib_multipath_hash_policy = 1;
	struct flowi6 f3 = f1;
	f3.sport = htons(1001);
	EXPECT_NE(rt6_multipath_hash(net, &f1, nullptr), rt6_multipath_hash(net, &f3, nullptr)) << "ports count";

	net->ipv6.fib_multipath_hash_policy = 3;
	u32 saved = net->ipv6.fib_multipath_hash_fields;
	net->ipv6.fib_multipath_hash_fields = 0;
	EXPECT_EQ(rt6_multipath_hash(net, &f1, nullptr), rt6_multipath_hash(net, &f2, nullptr));
	EXPECT_EQ(rt6_multipath_hash(net, &f1, nullptr), 0u);
	net->ipv6.fib_multipath_hash_fields = 0x0010;
	struct flowi6 f4 = f1;
	f4.daddr = f2.daddr;
	EXPECT_EQ(rt6_multipath_hash(net, &f1, nullptr), rt6_multipath_hash(net, &f4, nullptr)) << "only the source port";
	EXPECT_NE(rt6_multipath_hash(net, &f1, nullptr), rt6_multipath_hash(net, &f3, nullptr));
	net->ipv6.fib_multipath_hash_fields = saved;

	net->ipv6.fib_multipath_hash_policy = 7;
	EXPECT_EQ(rt6_multipath_hash(net, &f1, nullptr), 0u) << "an unknown policy hashes to 0";
}

} // namespace
