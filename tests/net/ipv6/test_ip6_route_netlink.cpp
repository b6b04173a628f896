// IPv6 route messages through a routing socket: refused requests with
// their texts leave the tables alone (prefix lengths beyond 128 before
// any copy), requests become routes with their preference and lifetime,
// multipath adds and queries answer as the tables stand, and the size
// bound of a route message holds for the largest routes.
#include "support/kroute6_nl.h"
#include <uapi/netlink_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/ip_tunnels.h>
#include "support/krtnl.h"

namespace {

struct ip6_route_netlink : kroute6_env {
	struct socket *s = nullptr;
	kroute6_listener group;

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		rtnl_unlock();
		host_user_reset();
		s = nl_open(NETLINK_ROUTE_PROTO);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
		group.open();
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		group.close();
		sock_release(s);
		rtnl_lock();
		kroute6_env::TearDown();
	}
	krtnl_answer ask(kroute6_msg &m, u16 type, u16 flags = NLM_F_IS_REQUEST | NLM_F_CREATE)
	{
		struct nlmsghdr *h = m.nlh(type, flags | NLM_F_WANT_ACK);
		// Addressed to the kernel: the capability check then asks the sender only.
		EXPECT_GT(nl_send(s, std::string((const char *)h, h->nlmsg_len), true, 0, 0), 0);
		return krtnl_read_answer(s);
	}
	int count_routes()
	{
		int n = 0;
		rtnl_lock();
		fib6_clean_all(net, [](struct fib6_info *rt, void *p) {
			*(int *)p += rt->type != RTN_UNREACHABLE || rt->protocol != RTPROT_KERNEL;
			return 0;
		}, &n);
		rtnl_unlock();
		return n;
	}
	struct fib6_info *leaf(const char *dst, int plen, struct fib6_table *t = nullptr)
	{
		struct in6_addr d = kfib6_addr(dst);
		struct fib6_node *fn = fib6_locate(&(t ? t : tb)->root, &d, plen, nullptr, 0, true);
		return fn && fn->leaf != null_entry() ? fn->leaf : nullptr;
	}
};

TEST_F(ip6_route_netlink, refused_requests_give_their_text_and_change_nothing)
{
	u8 wide[32];
	memset(wide, 0xab, sizeof wide);
	std::string bad_gw = kroute6_nexthop(a, "fe80::1");
	bad_gw[8] = 4 + 8; // an 8-byte gateway
	bad_gw.resize(8 + 12);
	u16 l = (u16)bad_gw.size();
	memcpy(&bad_gw[0], &l, 2);
	std::string device_only(8, '\0');
	struct rtnexthop dn = {8, 0, 0, 0};
	dn.rtnh_ifindex = a->ifindex;
	memcpy(&device_only[0], &dn, 8);
	std::string stub(8, '\0');
	struct rtnexthop sn = {4, 0, 0, 0};
	memcpy(&stub[0], &sn, 8);
	kroute6_msg tiny;
	tiny.buf.resize(NLMSG_HDRLEN + 8);
	auto strict_header = [](u8 dst_len, u32 flags) {
		kroute6_msg m(dst_len, 0, 0, 0);
		m.rtm()->rtm_protocol = 0;
		m.rtm()->rtm_flags = flags;
		return m;
	};
	struct {
		const char *what;
		u16 type;
		kroute6_msg m;
		int err;
		const char *text;
		bool strict = false;
	} cases[] = {
		{"short header", RTM_NEWROUTE, tiny, -EINVAL, "Invalid header length"},
		{"short query header", RTM_GETROUTE, tiny, -EINVAL, "ipv6: Invalid header for get route request"},
		{"tos", RTM_NEWROUTE, kroute6_msg(32, RTN_UNICAST, 4).addr(RTA_DST, "2001:db8::").u32a(RTA_OIF, 0), -EINVAL,
		 "Invalid dsfield (tos): option not available for IPv6"},
		{"id and device", RTM_NEWROUTE, kroute6_msg().addr(RTA_DST, "2001:db8::").u32a(RTA_NH_ID, 3).u32a(RTA_OIF, 1),
		 -EINVAL, "Nexthop specification and nexthop id are mutually exclusive"},
		{"via", RTM_NEWROUTE, kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_VIA, wide, 18), -EINVAL,
		 "IPv6 does not support RTA_VIA attribute"},
		{"destination 200 new", RTM_NEWROUTE, kroute6_msg(200).attr(RTA_DST, wide, 32), -EINVAL,
		 "Invalid prefix length"},
		{"destination 200 delete", RTM_DELROUTE, kroute6_msg(200).attr(RTA_DST, wide, 32), -EINVAL,
		 "Invalid prefix length"},
		{"source 200 delete", RTM_DELROUTE, [&] {
			 kroute6_msg m(32);
			 m.rtm()->rtm_src_len = 200;
			 return m.addr(RTA_DST, "2001:db8::").attr(RTA_SRC, wide, 32);
		 }(),
		 -EINVAL, "Invalid source address length"},
		{"destination shorter than its length", RTM_NEWROUTE, kroute6_msg(64).attr(RTA_DST, wide, 4), -EINVAL, ""},
		{"type 13", RTM_NEWROUTE, kroute6_msg(32, 13).addr(RTA_DST, "2001:db8::").u32a(RTA_OIF, 0), -EINVAL,
		 "Invalid route type"},
		{"short gateway in a record", RTM_NEWROUTE,
		 kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, bad_gw.data(), bad_gw.size()), -EINVAL,
		 "Invalid IPv6 address in RTA_GATEWAY"},
		{"device-only member", RTM_NEWROUTE,
		 kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, device_only.data(), device_only.size()),
		 -EINVAL, "Device only routes can not be added for IPv6 using the multipath API."},
		{"no usable record", RTM_NEWROUTE,
		 kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, stub.data(), stub.size()), -EINVAL,
		 "Invalid nexthop configuration - no valid nexthops"},
		{"unknown nexthop id", RTM_DELROUTE, kroute6_msg().addr(RTA_DST, "2001:db8::").u32a(RTA_NH_ID, 77), -EINVAL,
		 "Nexthop id does not exist"},
		{"nothing to delete", RTM_DELROUTE, kroute6_msg().addr(RTA_DST, "2001:db8::"), -ESRCH, ""},
		// Strict sockets: the query's header and attributes are checked.
		{"strict query with a table", RTM_GETROUTE,
		 strict_header(128, 0).addr(RTA_DST, "2001:db8::7").u32a(RTA_TABLE, 254), -EINVAL,
		 "ipv6: Unsupported attribute in get route request", true},
		{"strict query of length 64", RTM_GETROUTE, strict_header(64, 0).addr(RTA_DST, "2001:db8::7"), -EINVAL,
		 "ipv6: Invalid values in header for get route request", true},
		{"strict query with the cloned flag", RTM_GETROUTE,
		 strict_header(128, RTM_F_CLONED).addr(RTA_DST, "2001:db8::7"), -EINVAL,
		 "ipv6: Invalid flags for get route request", true},
		{"strict query of length 0 with a destination", RTM_GETROUTE,
		 strict_header(0, 0).addr(RTA_DST, "2001:db8::7"), -EINVAL,
		 "ipv6: rtm_src_len and rtm_dst_len must be 128 for IPv6", true},
	};
	int before = count_routes();
	for (auto &c : cases) {
		ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, c.strict), 0);
		krtnl_answer r = ask(c.m, c.type, c.type == RTM_GETROUTE ? NLM_F_IS_REQUEST : NLM_F_IS_REQUEST | NLM_F_CREATE);
		EXPECT_EQ(r.err, c.err) << c.what;
		EXPECT_EQ(r.text, c.text) << c.what;
		EXPECT_TRUE(r.msgs.empty()) << c.what;
		EXPECT_EQ(count_routes(), before) << c.what;
	}
	EXPECT_TRUE(group.take().empty());
}

TEST_F(ip6_route_netlink, requests_set_preference_lifetime_and_table)
{
	struct case_ {
		const char *dst;
		kroute6_msg m;
		u32 pref_bits;
		bool expires;
		unsigned long life;
	} cases[] = {
		{"2001:db8:1::", kroute6_msg(48).addr(RTA_DST, "2001:db8:1::").u32a(RTA_OIF, (u32)a->ifindex).u8a(RTA_PREF, 2),
		 0, false, 0},
		{"2001:db8:2::", kroute6_msg(48).addr(RTA_DST, "2001:db8:2::").u32a(RTA_OIF, (u32)a->ifindex).u8a(RTA_PREF, 3),
		 0x18000000, false, 0},
		{"2001:db8:3::",
		 kroute6_msg(48).addr(RTA_DST, "2001:db8:3::").u32a(RTA_OIF, (u32)a->ifindex).u32a(RTA_EXPIRES, 0xffffffff), 0,
		 false, 0},
		{"2001:db8:4::", kroute6_msg(48).addr(RTA_DST, "2001:db8:4::").u32a(RTA_OIF, (u32)a->ifindex).u32a(RTA_EXPIRES, 30),
		 0, true, 30 * HZ},
	};
	for (auto &c : cases) {
		ASSERT_EQ(ask(c.m, RTM_NEWROUTE).err, 0) << c.dst;
		struct fib6_info *rt = leaf(c.dst, 48);
		ASSERT_TRUE(rt) << c.dst;
		EXPECT_EQ(rt->flags & RTF_PREF_MASK, c.pref_bits) << c.dst;
		EXPECT_EQ(!!(rt->flags & RTF_EXPIRES), c.expires) << c.dst;
		if (c.expires)
			EXPECT_EQ(rt->expires, jiffies + c.life) << c.dst;
		EXPECT_EQ(rt->metric, 1024u) << "metric 0 asks for the user default";
	}
	auto seen = group.take();
	ASSERT_EQ(seen.size(), 4u);
	EXPECT_EQ(kroute6_type(seen[1]), RTM_NEWROUTE);
	auto at = kroute6_attrs(seen[1]);
	ASSERT_EQ(at.count(RTA_PREF), 1u);
	EXPECT_EQ((u8)at.find(RTA_PREF)->second[0], 3);

	// Type 9: a reject route, so a rule lookup falls through to the next table.
	kroute6_msg th = kroute6_msg(48, RTN_THROW).addr(RTA_DST, "2001:db8:8::");
	ASSERT_EQ(ask(th, RTM_NEWROUTE).err, 0);
	struct fib6_info *thr = leaf("2001:db8:8::", 48);
	ASSERT_TRUE(thr);
	EXPECT_EQ(thr->type, RTN_THROW);
	EXPECT_TRUE(thr->flags & RTF_REJECT);
	group.take();

	// A table above 255: 252 in the header, in full in the attribute.
	kroute6_msg big = kroute6_msg(48).addr(RTA_DST, "2001:db8:9::").u32a(RTA_OIF, (u32)a->ifindex).u32a(RTA_TABLE, 300);
	ASSERT_EQ(ask(big, RTM_NEWROUTE).err, 0);
	seen = group.take();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(kroute6_rtm(seen[0]).rtm_table, RT_TABLE_COMPAT);
	EXPECT_EQ(krtnl_u32(kroute6_attrs(seen[0]).find(RTA_TABLE)->second), 300u);
}

TEST_F(ip6_route_netlink, multipath_adds_are_announced_once_and_duplicates_leave_nothing)
{
	std::string two = kroute6_nexthop(a, "fe80::1") + kroute6_nexthop(b, "fe80::2", 2);
	kroute6_msg m = kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, two.data(), two.size());
	ASSERT_EQ(ask(m, RTM_NEWROUTE).err, 0);
	struct fib6_info *rt = leaf("2001:db8::", 32);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->nsiblings, 1u);
	EXPECT_EQ(rt->next->fib6_nh->common.nhc_weight, 3) << "hops + 1";
	auto seen = group.take();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(kroute6_members(seen[0]), 2);

	std::string dup = kroute6_nexthop(a, "fe80::7") + kroute6_nexthop(a, "fe80::7");
	kroute6_msg d = kroute6_msg().addr(RTA_DST, "2001:db9::").attr(RTA_MULTIPATH, dup.data(), dup.size());
	EXPECT_EQ(ask(d, RTM_NEWROUTE).err, -EEXIST);
	EXPECT_EQ(leaf("2001:db9::", 32), nullptr);
	EXPECT_TRUE(group.take().empty());

	// Deleting by the records removes each member.
	kroute6_msg del = kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, two.data(), two.size());
	EXPECT_EQ(ask(del, RTM_DELROUTE).err, 0);
	EXPECT_EQ(leaf("2001:db8::", 32), nullptr);
}

TEST_F(ip6_route_netlink, a_member_that_fails_to_insert_undoes_the_group)
{
	// The second member's next hop is already a route of its own.
	rtnl_lock();
	ASSERT_EQ(add_route(request("2001:db8::", 32, b, "fe80::2")), 0);
	rtnl_unlock();
	group.take();
	std::string two = kroute6_nexthop(a, "fe80::1") + kroute6_nexthop(b, "fe80::2");
	kroute6_msg m = kroute6_msg().addr(RTA_DST, "2001:db8::").attr(RTA_MULTIPATH, two.data(), two.size());
	krtnl_answer r = ask(m, RTM_NEWROUTE);
	EXPECT_EQ(r.err, -EEXIST);
	EXPECT_EQ(r.text, "");
	// What went in is announced, then its removal.
	auto seen = group.take();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(kroute6_type(seen[0]), RTM_NEWROUTE);
	EXPECT_EQ(kroute6_type(seen[1]), RTM_DELROUTE);
	struct fib6_info *rt = leaf("2001:db8::", 32);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->next, nullptr);
	EXPECT_EQ(rt->nsiblings, 0u);
	EXPECT_EQ(rt->fib6_nh->common.nhc_dev, b);

	// Replace mode: the first member replaces the old route, the second runs
	// into an address-configured route with its next hop.
	rtnl_lock();
	ASSERT_EQ(add_route(request("2001:db9::", 32, a, "fe80::9")), 0);
	struct fib6_route_request ac = request("2001:db9::", 32, b, "fe80::2");
	ac.flags |= RTF_ADDRCONF;
	ASSERT_EQ(add_route(ac), 0);
	rtnl_unlock();
	group.take();
	kroute6_msg rm = kroute6_msg().addr(RTA_DST, "2001:db9::").attr(RTA_MULTIPATH, two.data(), two.size());
	r = ask(rm, RTM_NEWROUTE, NLM_F_IS_REQUEST | NLM_F_CREATE | NLM_F_REPLACE);
	EXPECT_EQ(r.err, -EEXIST);
	EXPECT_EQ(r.text, "ipv6: multipath route replace failed (check consistency of installed routes)");
	rt = leaf("2001:db9::", 32);
	ASSERT_TRUE(rt);
	EXPECT_TRUE(rt->flags & RTF_ADDRCONF) << "the member that went in is taken out again";
	EXPECT_EQ(rt->next, nullptr);
	seen = group.take();
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(kroute6_type(seen[0]), RTM_NEWROUTE);
	EXPECT_EQ(kroute6_type(seen[1]), RTM_DELROUTE);
}

TEST_F(ip6_route_netlink, queries_report_the_flow_the_fib_entry_or_the_exception)
{
	kroute6_msg add = kroute6_msg().addr(RTA_DST, "2001:db8::").u32a(RTA_OIF, (u32)a->ifindex);
	ASSERT_EQ(ask(add, RTM_NEWROUTE).err, 0);
	kroute6_msg q = kroute6_msg(128).addr(RTA_DST, "2001:db8::7");
	krtnl_answer r = ask(q, RTM_GETROUTE, NLM_F_IS_REQUEST);
	ASSERT_EQ(r.err, 0);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_EQ(kroute6_rtm(r.msgs[0]).rtm_dst_len, 128);
	EXPECT_EQ(krtnl_u32(kroute6_attrs(r.msgs[0]).find(RTA_OIF)->second), (u32)a->ifindex);

	kroute6_msg fm = kroute6_msg(128).addr(RTA_DST, "2001:db8::7");
	fm.rtm()->rtm_flags = RTM_F_FIB_MATCH;
	r = ask(fm, RTM_GETROUTE, NLM_F_IS_REQUEST);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_EQ(kroute6_rtm(r.msgs[0]).rtm_dst_len, 32) << "the FIB entry's own prefix";

	// A learned MTU: the clone answers.
	rtnl_lock();
	struct fib6_lookup_result res = result_of(leaf("2001:db8::", 32));
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &d, nullptr);
	rt6_pmtu_apply(c, 1400);
	ASSERT_EQ(rt6_exc_insert(c, &res), 0);
	rtnl_unlock();
	r = ask(q, RTM_GETROUTE, NLM_F_IS_REQUEST);
	ASSERT_EQ(r.msgs.size(), 1u);
	EXPECT_TRUE(kroute6_rtm(r.msgs[0]).rtm_flags & RTM_F_CLONED);
	auto at = kroute6_attrs(r.msgs[0]);
	ASSERT_EQ(at.count(RTA_METRICS), 1u);
	auto metrics = krtnl_attrs(at.find(RTA_METRICS)->second, 0);
	ASSERT_EQ(metrics.count(RTAX_MTU), 1u);
	EXPECT_EQ(krtnl_u32(metrics.find(RTAX_MTU)->second), 1400u);

	// Strict parsing takes the addresses, which have no fixed type.
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	kroute6_msg sq(128, 0, 0, 0);
	sq.rtm()->rtm_protocol = 0;
	sq.addr(RTA_DST, "2001:db8::7").addr(RTA_SRC, "2001:db8::1").u32a(RTA_OIF, (u32)a->ifindex);
	sq.rtm()->rtm_src_len = 128;
	r = ask(sq, RTM_GETROUTE, NLM_F_IS_REQUEST);
	EXPECT_EQ(r.err, 0) << r.text;
	EXPECT_EQ(r.msgs.size(), 1u);
}

TEST_F(ip6_route_netlink, the_message_size_bound_holds_for_the_largest_multipath_route)
{
	iptun_lwt_register();
	// Every member with a tunnel state, every metric set.
	std::string mp;
	for (int i = 1; i <= 8; i++) {
		std::string encap;
		auto put = [&](u16 type, const void *p, size_t len) {
			std::string a(4, '\0');
			u16 alen = (u16)(4 + len);
			memcpy(&a[0], &alen, 2);
			memcpy(&a[2], &type, 2);
			a.append((const char *)p, len);
			a.resize(NLA_ALIGN(a.size()), '\0');
			encap += a;
		};
		u64 id = 0x1122334455667788ull;
		struct in6_addr td = kfib6_addr("2001:db8:ffff::1"), ts = kfib6_addr("2001:db8:fffe::1");
		u8 ttl = 64, tos = 1;
		u16 fl = 1;
		put(LWTUNNEL_IP_ID, &id, 8);
		put(LWTUNNEL_IP_DST, &td, 16);
		put(LWTUNNEL_IP_SRC, &ts, 16);
		put(LWTUNNEL_IP_TTL, &ttl, 1);
		put(LWTUNNEL_IP_TOS, &tos, 1);
		put(LWTUNNEL_IP_FLAGS, &fl, 2);
		std::string more(4, '\0');
		u16 elen = (u16)(4 + encap.size()), et = RTA_ENCAP | NLA_F_NESTED;
		memcpy(&more[0], &elen, 2);
		memcpy(&more[2], &et, 2);
		more += encap;
		u16 etype = LWTUNNEL_ENCAP_IP6;
		std::string t(4, '\0');
		u16 tlen = 6, tt = RTA_ENCAP_TYPE;
		memcpy(&t[0], &tlen, 2);
		memcpy(&t[2], &tt, 2);
		t.append((const char *)&etype, 2);
		t.resize(8, '\0');
		more += t;
		std::string gw = "fe80::" + std::to_string(i);
		mp += kroute6_nexthop(i % 2 ? a : b, gw.c_str(), 0, more);
	}
	std::string metrics;
	for (u16 m = 1; m <= RTAX_MAX; m++) {
		if (m == RTAX_CC_ALGO)
			continue;
		std::string a(4, '\0');
		u16 alen = 8;
		memcpy(&a[0], &alen, 2);
		memcpy(&a[2], &m, 2);
		u32 v = m == RTAX_MTU ? 1400 : (m == RTAX_FEATURES ? 0 : 0xfffffff0u);
		if (m == RTAX_HOPLIMIT)
			v = 255;
		a.append((const char *)&v, 4);
		metrics += a;
	}
	kroute6_msg add = kroute6_msg(64)
				  .addr(RTA_DST, "2001:db8:1234:5678::")
				  .addr(RTA_PREFSRC, "::")
				  .attr(RTA_METRICS, metrics.data(), metrics.size())
				  .attr(RTA_MULTIPATH, mp.data(), mp.size())
				  .u32a(RTA_EXPIRES, 1000)
				  .u8a(RTA_PREF, 1);
	krtnl_answer r = ask(add, RTM_NEWROUTE);
	ASSERT_EQ(r.err, 0) << r.text;
	rtnl_lock();
	struct fib6_info *rt = leaf("2001:db8:1234:5678::", 64);
	ASSERT_TRUE(rt);
	ASSERT_EQ(rt->nsiblings, 7u);
	ASSERT_TRUE(rt->fib6_nh->common.nhc_lwtstate) << "the members carry tunnel states";
	for (int type : {RTM_NEWROUTE, RTM_DELROUTE}) {
		struct sk_buff *skb = alloc_skb(65536, GFP_KERNEL);
		ASSERT_TRUE(skb);
		EXPECT_EQ(rt6_route_message_fill(net, skb, rt, nullptr, nullptr, nullptr, 0, type, 1, 2, 0), 0);
		// Within the promised room: header plus the bound.
		EXPECT_LE(skb->len, NLMSG_HDRLEN + rt6_message_size(rt)) << type;
		kfree_skb(skb);
	}
	rtnl_unlock();
	auto seen = group.take();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(kroute6_members(seen[0]), 8);
}

} // namespace
