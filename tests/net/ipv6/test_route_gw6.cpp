// IPv4 next hops behind IPv6 gateways, with IPv6 running: the gateway is
// judged by IPv6's next-hop set-up, and the neighbour of such a route is
// IPv6's, found, made and confirmed in the neighbour-discovery table.
#include "ip6_dgram_env.h"
#include <net/ip_fib.h>
#include <net/route.h>
#include <net/arp.h>
#include <net/ip.h>
#include <net/ndisc.h>
#include <net/neighbour.h>
#include <net/ipv6_service.h>
#include <net/netlink.h>
#include <net/nexthop.h>
#include <uapi/nexthop.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>

using namespace ip6t;

namespace {

struct route_gw6 : dgram_env {
	static void SetUpTestSuite()
	{
		static bool once;
		dgram_env::SetUpTestSuite();
		// IPv4 routes come from IPv4's route code.
		if (!once) {
			once = true;
			// As in the image: the ARP table before devices get their IPv4 records.
			arp_init();
			ASSERT_EQ(ip_route_setup(), 0);
			ASSERT_EQ(nexthop_subsys_start(), 0);
		}
	}
	static int refs(struct net_device *dev) { return netdev_refcnt_read(dev); }

	/* A new-nexthop or delete request: id, then an output device and an IPv6 gateway when given. */
	int nexthop_request(u16 type, u32 id, struct net_device *dev, const char *gw, struct netlink_ext_ack *ack)
	{
		std::vector<u8> buf(NLMSG_HDRLEN + sizeof(struct nexthop_hdr));
		auto put = [&](u16 t, const void *d, size_t len) {
			size_t at = buf.size();
			buf.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
			auto *nla = (struct nlattr *)(buf.data() + at);
			nla->nla_type = t;
			nla->nla_len = (u16)(NLA_HDRLEN + len);
			memcpy(buf.data() + at + NLA_HDRLEN, d, len);
		};
		((struct nexthop_hdr *)(buf.data() + NLMSG_HDRLEN))->nh_family = type == RTM_NEWNEXTHOP ? AF_INET6 : 0;
		put(NH_ATTR_ID, &id, 4);
		if (dev) {
			u32 oif = (u32)dev->ifindex;
			put(NH_ATTR_OIF, &oif, 4);
		}
		if (gw) {
			struct in6_addr g = kfib6_addr(gw);
			put(NH_ATTR_GATEWAY, &g, 16);
		}
		auto *h = (struct nlmsghdr *)buf.data();
		h->nlmsg_len = (u32)buf.size();
		h->nlmsg_type = type;
		h->nlmsg_flags = NLM_F_IS_REQUEST | (type == RTM_NEWNEXTHOP ? NLM_F_CREATE | NLM_F_EXCL : 0);
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb->sk = net->rtnl_sock;
		int err = type == RTM_NEWNEXTHOP ? nexthop_new_request(skb, h, ack) : nexthop_delete_request(skb, h, ack);
		kfree_skb(skb);
		return err;
	}
};

TEST_F(route_gw6, ipv6_gateway_is_judged_by_ipv6)
{
	ASSERT_NE(ipv6_stub, &ipv6_stub_default) << "IPv6 fills the services";
	struct row {
		const char *what;
		const char *gw;
		bool on_a;
		u32 flags;
		int err;
		bool ok;
	};
	const row rows[] = {
		{"link-local on a", "fe80::99", true, 0, 0, true},
		{"global, through a's prefix route", "2001:db8:1::9", false, 0, 0, true},
		{"global, device named", "2001:db8:1::9", true, 0, 0, true},
		{"link-local without a device", "fe80::99", false, 0, 0, false},
		{"no route to it", "2001:db8:77::9", false, 0, 0, false},
		{"a local address", "2001:db8:1::1", true, 0, 0, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.what);
		struct fib_nh nh = {};
		nh.fib_nh_gw_family = AF_INET6;
		nh.fib_nh_gw6 = kfib6_addr(r.gw);
		nh.fib_nh_oif = r.on_a ? a->ifindex : 0;
		nh.fib_nh_flags = r.flags;
		int before = refs(a);
		struct netlink_ext_ack ack = {};
		int err = fib_nh_validate(net, &nh, RT_TABLE_MAIN, RT_SCOPE_UNIVERSE, &ack);
		if (!r.ok) {
			EXPECT_LT(err, 0);
			EXPECT_EQ(nh.fib_nh_dev, nullptr);
			EXPECT_EQ(refs(a), before) << "nothing kept";
			continue;
		}
		ASSERT_EQ(err, 0) << (ack._msg ? ack._msg : "");
		EXPECT_EQ(nh.fib_nh_dev, a);
		EXPECT_EQ(nh.fib_nh_oif, a->ifindex);
		EXPECT_EQ(nh.fib_nh_scope, RT_SCOPE_LINK);
		EXPECT_EQ(refs(a), before + 1) << "the next hop holds the device, IPv6's own hold is gone";
		netdev_ref_put(a);
	}
}

TEST_F(route_gw6, ipv4_route_resolves_its_ipv6_gateway_in_neighbour_discovery)
{
	struct ipv4_route *rt = rt_dst_alloc(a, 0, RTN_UNICAST, false);
	ASSERT_TRUE(rt);
	rt->rt_gw_family = AF_INET6;
	rt->rt_gw6 = kfib6_addr("fe80::99");
	rt->rt_uses_gateway = 1;
	struct in6_addr gw = rt->rt_gw6;
	EXPECT_EQ(neigh_lookup(&nd_tbl, &gw, a), nullptr);

	// Confirming a neighbour that does not exist makes none.
	rt->dst.ops->confirm_neigh(&rt->dst, nullptr);
	EXPECT_EQ(neigh_lookup(&nd_tbl, &gw, a), nullptr);

	__be32 dst4 = htonl(0x0a010203);
	struct neighbour *n = rt->dst.ops->neigh_lookup(&rt->dst, nullptr, &dst4);
	ASSERT_TRUE(n);
	EXPECT_EQ(n->tbl, &nd_tbl);
	EXPECT_EQ(n->dev, a);
	EXPECT_EQ(memcmp(n->key, &gw, 16), 0);
	struct neighbour *again = neigh_lookup(&nd_tbl, &gw, a);
	EXPECT_EQ(again, n) << "the same entry, now in the table";
	if (again)
		neigh_release(again);

	n->confirmed_at = jiffies - 100;
	rt->dst.ops->confirm_neigh(&rt->dst, &dst4);
	EXPECT_EQ(n->confirmed_at, jiffies);
	neigh_release(n);
	dst_release(&rt->dst);
}

TEST_F(route_gw6, ipv4_packet_waits_for_its_ipv6_gateway)
{
	struct ipv4_route *rt = rt_dst_alloc(a, 0, RTN_UNICAST, false);
	ASSERT_TRUE(rt);
	rt->rt_gw_family = AF_INET6;
	rt->rt_gw6 = kfib6_addr("fe80::98");
	rt->rt_uses_gateway = 1;
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	ASSERT_TRUE(skb);
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put(skb, 28);
	memset(iph, 0, 28);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = htons(28);
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = htonl(0x0a090001);
	iph->daddr = htonl(0x0a010005);
	ip_send_check(iph);
	skb->protocol = htons(0x0800);
	skb->dev = a;
	skb_dst_set(skb, &rt->dst);
	EXPECT_EQ(ip_output(net, nullptr, skb), 0);

	// It left through the gateway's IPv6 neighbour, made for it; no IPv4 one was asked for.
	struct in6_addr gw = kfib6_addr("fe80::98");
	struct neighbour *n = neigh_lookup(&nd_tbl, &gw, a);
	ASSERT_TRUE(n);
	EXPECT_EQ(n->dev, a);
	neigh_release(n);
}

TEST_F(route_gw6, ipv6_nexthop_objects_are_set_up_by_ipv6)
{
	int before = refs(a);
	struct netlink_ext_ack ack = {};
	ASSERT_EQ(nexthop_request(RTM_NEWNEXTHOP, 5, a, "fe80::99", &ack), 0) << (ack._msg ? ack._msg : "");
	struct nexthop *nh = nexthop_find_by_id(net, 5);
	ASSERT_TRUE(nh);
	struct nexthop_info *nhi = nh->nh_info;
	EXPECT_EQ(nhi->family, AF_INET6);
	EXPECT_EQ(nhi->fib6_nh.common.nhc_dev, a);
	EXPECT_EQ(nhi->fib6_nh.common.nhc_gw_family, AF_INET6);
	EXPECT_NE(nhi->fib6_nh.cpu_routes, nullptr) << "a routed IPv6 next hop";
	EXPECT_EQ(refs(a), before + 1);

	// A global gateway IPv6 cannot reach, and a link-local one without a device, make nothing.
	for (auto [id, dev, gw] : {std::tuple{6u, (struct net_device *)nullptr, "2001:db8:77::9"},
				   std::tuple{7u, (struct net_device *)nullptr, "fe80::99"}}) {
		SCOPED_TRACE(gw);
		ack = {};
		EXPECT_LT(nexthop_request(RTM_NEWNEXTHOP, id, dev, gw, &ack), 0);
		EXPECT_EQ(nexthop_find_by_id(net, id), nullptr);
		EXPECT_EQ(refs(a), before + 1);
	}

	ack = {};
	ASSERT_EQ(nexthop_request(RTM_DELNEXTHOP, 5, nullptr, nullptr, &ack), 0);
	rcu_test_end_grace_period();
	EXPECT_EQ(refs(a), before) << "IPv6 released its next hop";
}

} // namespace
