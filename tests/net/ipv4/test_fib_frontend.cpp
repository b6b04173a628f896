// Route requests: the refusals of route messages with their ack texts,
// adding, finding and deleting through messages, and address types.
#include <algorithm>
#include <tuple>
#include <vector>

#include "support/kfib.h"
#include "support/kcred.h"
#include "support/knetlink.h"
#include <net/route.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <zelvo/rcupdate.h>

namespace {

// Drives the IPv4 routing code through its four entry points: route messages, the old route ioctl,
// table dumps and the lookup socket, plus the source check made on received packets. Messages are
// built as raw bytes by route_msg and passed by the fixture's request() to the add or delete
// handler, and the result is then read back with table lookups and the ack text. The fixture
// starts each test with the routing-netlink lock held, so a test that calls code taking that lock
// itself first releases it and has it held again when it ends. Tests share init_net, so changes to
// its flags and registrations are undone by hand.
constexpr int NETLINK_FIB_LOOKUP_PROTO = 10;

// A route message: header, route header, attributes appended in order.
struct route_msg {
	// The whole message as sent. Resizing may move the storage, so pointers into it, including the
	// header returned by nlh(), are good only until the next attribute is appended.
	std::vector<u8> buf;

	// The resize zero-fills, so header fields not set here, such as the flags and source length,
	// start at 0. Scope and protocol have no parameter; tests needing other values patch the byte
	// in buf at NLMSG_HDRLEN plus the field's offset.
	explicit route_msg(u8 dst_len = 24, u8 tos = 0, u8 type = RTN_UNICAST, u8 table = RT_TABLE_MAIN)
	{
		buf.resize(NLMSG_HDRLEN + sizeof(struct rtmsg));
		struct rtmsg *rtm = (struct rtmsg *)(buf.data() + NLMSG_HDRLEN);
		rtm->rtm_family = AF_INET;
		rtm->rtm_dst_len = dst_len;
		rtm->rtm_tos = tos;
		rtm->rtm_type = type;
		rtm->rtm_table = table;
		rtm->rtm_protocol = RTPROT_STATIC;
		rtm->rtm_scope = RT_SCOPE_UNIVERSE;
	}
	// Appends one attribute and returns the same object so that calls can be chained. The buffer
	// grows by the aligned size while nla_len keeps the exact one: a 1-byte payload gives nla_len
	// 5 but takes 8 bytes, the last 3 zero, so the next attribute starts aligned.
	route_msg &attr(u16 type, const void *data, size_t len)
	{
		size_t at = buf.size();
		buf.resize(at + NLA_ALIGN(NLA_HDRLEN + len));
		struct nlattr *nla = (struct nlattr *)(buf.data() + at);
		nla->nla_type = type;
		nla->nla_len = (u16)(NLA_HDRLEN + len);
		memcpy(buf.data() + at + NLA_HDRLEN, data, len);
		return *this;
	}
	// Stores v exactly as held in memory. Addresses must therefore already be in network order, as
	// kfib_addr gives them, while indexes, priorities and table numbers go in host order.
	route_msg &u32a(u16 type, u32 v) { return attr(type, &v, 4); }
	// The length is taken from the buffer at this moment, so call this after the last attribute or
	// resize. Calling it again with another type turns the same message from an add into a delete.
	struct nlmsghdr *nlh(u16 type)
	{
		struct nlmsghdr *h = (struct nlmsghdr *)buf.data();
		h->nlmsg_len = (u32)buf.size();
		h->nlmsg_type = type;
		h->nlmsg_flags = NLM_F_IS_REQUEST | NLM_F_CREATE;
		return h;
	}
};

struct fib_frontend : kfib_env {
	struct sk_buff *skb = nullptr;

	void SetUp() override
	{
		kfib_env::SetUp();
		skb = alloc_skb(64, GFP_KERNEL);
		ASSERT_TRUE(skb);
		// The handlers get no namespace argument, so the buffer has to carry a socket that belongs
		// to init_net.
		skb->sk = init_net.rtnl_sock;
	}
	void TearDown() override
	{
		kfree_skb(skb);
		kfib_env::TearDown();
	}
	// Clears ack first, so that text left by an earlier request cannot satisfy the next check. Any
	// type other than RTM_NEWROUTE goes to the delete handler.
	int request(route_msg &m, u16 type)
	{
		ack = {};
		struct nlmsghdr *h = m.nlh(type);
		return type == RTM_NEWROUTE ? inet_route_new_request(skb, h, &ack) : inet_route_del_request(skb, h, &ack);
	}
};

TEST_F(fib_frontend, refused_route_messages_change_nothing)
{
	// An RTA_VIA payload is a 2-byte family followed by the address. This one claims IPv6 but
	// carries 4 address bytes instead of 16.
	u8 via6[2 + 4] = {};
	u16 fam6 = AF_INET6;
	memcpy(via6, &fam6, 2);
	// An IPv4 address of 5 bytes, and an IPv6 one of 17.
	u8 via4_long[2 + 5] = {}, via6_long[2 + 17] = {};
	u16 fam4 = AF_INET;
	memcpy(via4_long, &fam4, 2);
	memcpy(via6_long, &fam6, 2);
	// One byte cannot even hold the family, so this fails on length before any family is looked
	// at; via_odd below has a sound length and fails on its family, 9.
	u8 via_short[1] = {};
	u16 fam9 = 9;
	u8 via_odd[2 + 4] = {};
	memcpy(via_odd, &fam9, 2);

	struct {
		const char *what;
		route_msg m;
		const char *text;
	} cases[] = {
		{"ecn", route_msg(24, 0x03), "Invalid dsfield (tos): ECN bits must be 0"},
		{"host bits", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 1)), "Invalid prefix for given prefix length"},
		{"length", route_msg(33).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)), "Invalid prefix length"},
		{"type", route_msg(24, 0, 13).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)), "Invalid route type"},
		{"nh id and oif",
		 route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).u32a(RTA_NH_ID, 5).u32a(RTA_OIF, 1),
		 "Nexthop specification and nexthop id are mutually exclusive"},
		{"via v6 short", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_VIA, via6, sizeof via6),
		 "Invalid IPv6 address in RTA_VIA"},
		{"via v4 long",
		 route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_VIA, via4_long, sizeof via4_long),
		 "Invalid IPv4 address in RTA_VIA"},
		{"via v6 long",
		 route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_VIA, via6_long, sizeof via6_long),
		 "Invalid IPv6 address in RTA_VIA"},
		{"via length", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_VIA, via_short, 1),
		 "Invalid attribute length for RTA_VIA"},
		{"via family", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_VIA, via_odd, sizeof via_odd),
		 "Unsupported address family in RTA_VIA"},
	};
	// Taken by reference because request() writes the netlink header into the row's own buffer.
	for (auto &c : cases) {
		EXPECT_EQ(request(c.m, RTM_NEWROUTE), -EINVAL) << c.what;
		EXPECT_EQ(msg(), c.text) << c.what;
	}

	// GATEWAY and VIA together.
	u8 via4[2 + 4] = {};
	memcpy(via4, &fam4, 2);
	__be32 gw = kfib_addr(10, 0, 0, 9);
	memcpy(via4 + 2, &gw, 4);
	route_msg both(24);
	both.u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).u32a(RTA_GATEWAY, gw).attr(RTA_VIA, via4, sizeof via4);
	EXPECT_EQ(request(both, RTM_NEWROUTE), -EINVAL);
	EXPECT_EQ(msg(), "Nexthop configuration can not contain both GATEWAY and VIA");

	// Attributes from the nexthop id on are checked strictly: a long one is refused, a long priority is not.
	u32 eight[2] = {0, 0};
	route_msg late(24);
	late.u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).u32a(RTA_OIF, ifa()).attr(RTA_NH_ID, eight, sizeof eight);
	EXPECT_EQ(request(late, RTM_NEWROUTE), -EINVAL);
	route_msg early(24);
	early.u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).u32a(RTA_OIF, ifa()).attr(RTA_PRIORITY, eight, sizeof eight);
	early.u32a(RTA_PROTOINFO, 1);
	// The route names a device and no gateway, so the scope is narrowed from the constructor's
	// universe to link.
	early.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_scope)] = RT_SCOPE_LINK;
	EXPECT_EQ(request(early, RTM_NEWROUTE), 0) << msg();
	ASSERT_EQ(request(early, RTM_DELROUTE), 0) << msg();

	// A message too short for a route header.
	route_msg tiny(24);
	// Leaves 8 of the 12 bytes of struct rtmsg. nlh() takes the length from the shortened buffer,
	// so the header agrees with it.
	tiny.buf.resize(NLMSG_HDRLEN + 8);
	EXPECT_EQ(request(tiny, RTM_NEWROUTE), -EINVAL);

	struct fib_result res = {};
	EXPECT_EQ(lookup(kfib_addr(10, 0, 0, 1), &res), -EAGAIN) << "nothing was added";
	EXPECT_FALSE(fib_table_get(&init_net, 100));
}

// A path record of a multipath payload holding one attribute.
static std::vector<u8> one_path(u16 type, const void *data, size_t len)
{
	// Lays out an rtnexthop followed by one attribute. As in route_msg, the lengths leave out the
	// padding while the vector includes it: a 2-byte payload gives nla_len 6 and rtnh_len 8 + 6 =
	// 14 in a 16-byte vector.
	std::vector<u8> p(RTNH_ALIGN(sizeof(struct rtnexthop) + NLA_ALIGN(NLA_HDRLEN + len)));
	struct rtnexthop *nh = (struct rtnexthop *)p.data();
	nh->rtnh_len = (u16)(sizeof(*nh) + NLA_HDRLEN + len);
	struct nlattr *nla = (struct nlattr *)(p.data() + sizeof(*nh));
	nla->nla_type = type;
	nla->nla_len = (u16)(NLA_HDRLEN + len);
	memcpy(p.data() + sizeof(*nh) + NLA_HDRLEN, data, len);
	return p;
}

TEST_F(fib_frontend, encapsulation_types_must_be_supported)
{
	// A kind the test provides; its slot is free in this program.
	static const struct lwtunnel_encap_ops kind = {};
	// The table of kinds keeps hold of this slot until the matching removal at the end. The checks
	// in between are EXPECTs, so a failure there still reaches the removal.
	ASSERT_EQ(lwtunnel_encap_add_ops(&kind, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
	u16 zero = 0, eleven = 11, ours = LWTUNNEL_ENCAP_SEG6_LOCAL;
	u8 one_byte = 7;
	auto path0 = one_path(RTA_ENCAP_TYPE, &zero, 2), path_short = one_path(RTA_ENCAP_TYPE, &one_byte, 1),
	     path_ours = one_path(RTA_ENCAP_TYPE, &ours, 2);
	// The error is part of each row because the same unknown type gives -EINVAL on the route but
	// -EOPNOTSUPP inside a path. In the last row the path is valid, so the refusal can only come
	// from the route's own type.
	struct {
		const char *what;
		route_msg m;
		int err;
		const char *text;
	} cases[] = {
		{"type 0", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_ENCAP_TYPE, &zero, 2), -EINVAL,
		 "Unknown lwt encapsulation type"},
		{"type 11", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_ENCAP_TYPE, &eleven, 2), -EINVAL,
		 "Unknown lwt encapsulation type"},
		{"a path of type 0", route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_MULTIPATH, path0.data(), path0.size()),
		 -EOPNOTSUPP, "Unknown lwt encapsulation type"},
		{"a path's one-byte type",
		 route_msg(24).u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_MULTIPATH, path_short.data(), path_short.size()),
		 -EINVAL, "Invalid RTA_ENCAP_TYPE"},
		{"a path of ours, the route of type 0",
		 route_msg(24)
			 .u32a(RTA_DST, kfib_addr(10, 0, 0, 0))
			 .attr(RTA_MULTIPATH, path_ours.data(), path_ours.size())
			 .attr(RTA_ENCAP_TYPE, &zero, 2),
		 -EINVAL, "Unknown lwt encapsulation type"},
	};
	for (auto &c : cases) {
		EXPECT_EQ(request(c.m, RTM_NEWROUTE), c.err) << c.what;
		EXPECT_EQ(msg(), c.text) << c.what;
	}
	struct fib_result res = {};
	EXPECT_EQ(lookup(kfib_addr(10, 0, 0, 1), &res), -EAGAIN) << "nothing was added";

	// A registered kind passes, in the route and in its paths.
	route_msg good(24);
	good.u32a(RTA_DST, kfib_addr(10, 0, 0, 0)).attr(RTA_MULTIPATH, path_ours.data(), path_ours.size());
	good.attr(RTA_ENCAP_TYPE, &ours, 2);
	struct fib_config cfg;
	ack = {};
	// Stops once the message has become a fib_config, so no route is inserted and none has to be
	// deleted. ack is cleared by hand above because request() is not used.
	EXPECT_EQ(fib_config_from_msg(&init_net, skb, good.nlh(RTM_NEWROUTE), &cfg, &ack), 0) << msg();
	EXPECT_EQ(cfg.fc_encap_type, LWTUNNEL_ENCAP_SEG6_LOCAL);
	EXPECT_EQ(cfg.fc_mp_len, (int)path_ours.size());
	ASSERT_EQ(lwtunnel_encap_del_ops(&kind, LWTUNNEL_ENCAP_SEG6_LOCAL), 0);
}

TEST_F(fib_frontend, add_find_and_delete_through_messages)
{
	// A policy-failed route is accepted; lookups meeting it are refused.
	route_msg pol(8, 0, RTN_POLICY_FAILED);
	pol.u32a(RTA_DST, kfib_addr(22, 0, 0, 0));
	ASSERT_EQ(request(pol, RTM_NEWROUTE), 0) << msg();
	struct fib_result res = {};
	EXPECT_EQ(lookup(kfib_addr(22, 1, 1, 1), &res), -EACCES);

	// A route into table 100 through the table attribute creates the table.
	route_msg r100(24, 0, RTN_UNICAST, 0);
	// The header's table field is 0 here, so the number 100 comes from the attribute alone.
	r100.u32a(RTA_DST, kfib_addr(10, 7, 0, 0)).u32a(RTA_OIF, ifa()).u32a(RTA_TABLE, 100);
	r100.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_scope)] = RT_SCOPE_LINK;
	// Copied before the add, so the delete carries exactly the same destination, device, scope and
	// table.
	route_msg del100 = r100;

	// Deleting from a table that was never made.
	EXPECT_EQ(request(del100, RTM_DELROUTE), -ESRCH);
	EXPECT_EQ(msg(), "FIB table does not exist");

	ASSERT_EQ(request(r100, RTM_NEWROUTE), 0) << msg();
	struct fib_table *t100 = fib_table_get(&init_net, 100);
	ASSERT_TRUE(t100);
	ASSERT_EQ(lookup(kfib_addr(10, 7, 0, 3), &res, 0, 0, t100), 0);
	EXPECT_EQ(res.prefixlen, 24);
	EXPECT_EQ(res.nhc->nhc_dev, a);
	// The route has to stay confined to its table: the same address that matched in table 100
	// finds nothing by the default lookup.
	EXPECT_EQ(lookup(kfib_addr(10, 7, 0, 3), &res), -EAGAIN) << "not in the main table";

	// A nexthop id that does not exist is named on delete.
	route_msg delnh(24, 0, RTN_UNICAST, 0);
	delnh.u32a(RTA_DST, kfib_addr(10, 7, 0, 0)).u32a(RTA_NH_ID, 4242).u32a(RTA_TABLE, 100);
	// This refusal leaves the route in place, which the successful delete just below relies on.
	EXPECT_EQ(request(delnh, RTM_DELROUTE), -EINVAL);
	EXPECT_EQ(msg(), "Nexthop id does not exist");

	ASSERT_EQ(request(del100, RTM_DELROUTE), 0) << msg();
	// The table outlives its last route, so t100 can still be searched and simply finds nothing.
	EXPECT_EQ(lookup(kfib_addr(10, 7, 0, 3), &res, 0, 0, t100), -EAGAIN);

	// A local route raises the custom-local-routes flag.
	bool before = init_net.ipv4.fib.fib_has_custom_local_routes;
	route_msg loc(32, 0, RTN_LOCAL, RT_TABLE_LOCAL);
	loc.u32a(RTA_DST, kfib_addr(10, 9, 9, 9)).u32a(RTA_OIF, ifa());
	// An address of the host itself is reachable no further than the host, hence the narrowest
	// scope used in these messages.
	loc.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_scope)] = RT_SCOPE_HOST;
	ASSERT_EQ(request(loc, RTM_NEWROUTE), 0) << msg();
	EXPECT_TRUE(init_net.ipv4.fib.fib_has_custom_local_routes);
	EXPECT_EQ(inet_addr_type(&init_net, kfib_addr(10, 9, 9, 9)), (unsigned)RTN_LOCAL);
	EXPECT_EQ(inet_dev_addr_type(&init_net, a, kfib_addr(10, 9, 9, 9)), (unsigned)RTN_LOCAL);
	// The local route belongs to a, so asking about b ignores it and the address counts as an
	// ordinary unicast one.
	EXPECT_EQ(inet_dev_addr_type(&init_net, b, kfib_addr(10, 9, 9, 9)), (unsigned)RTN_UNICAST)
		<< "found through another device";
	ASSERT_EQ(request(loc, RTM_DELROUTE), 0) << msg();
	// Restored by hand so that later tests do not inherit the raised flag.
	init_net.ipv4.fib.fib_has_custom_local_routes = before;
}

TEST_F(fib_frontend, address_types)
{
	struct {
		__be32 addr;
		unsigned int type;
	} cases[] = {
		{kfib_addr(255, 255, 255, 255), RTN_BROADCAST},
		{0, RTN_BROADCAST},
		{kfib_addr(224, 0, 0, 1), RTN_MULTICAST},
		{kfib_addr(239, 255, 255, 255), RTN_MULTICAST},
		{kfib_addr(192, 0, 2, 77), RTN_UNICAST},
	};
	for (auto &c : cases)
		EXPECT_EQ(inet_addr_type(&init_net, c.addr), c.type) << std::hex << ntohl(c.addr);
	// A table that does not exist answers broadcast except for the fixed classes.
	EXPECT_EQ(inet_addr_type_table(&init_net, kfib_addr(192, 0, 2, 77), 123), (unsigned)RTN_BROADCAST);
	// Multicast is still recognised with table 123 missing, which shows that this answer needs no
	// table.
	EXPECT_EQ(inet_addr_type_table(&init_net, kfib_addr(224, 0, 0, 1), 123), (unsigned)RTN_MULTICAST);
}

// An old route record: destination/mask, the rest filled by the case.
struct ipv4_route_req old_route(__be32 dst, __be32 mask, u16 flags = RTREQ_UP)
{
	// The record holds its fields in network order. dst and mask arrive converted by kfib_addr,
	// but flags are given in host order and converted here, so a test that replaces rt_flags later
	// must apply htons itself.
	struct ipv4_route_req rt = {};
	rt.rt_dst.sin_family = htons(AF_INET);
	rt.rt_dst.sin_addr.s_addr = dst;
	rt.rt_genmask.sin_family = htons(AF_INET);
	rt.rt_genmask.sin_addr.s_addr = mask;
	rt.rt_flags = htons(flags);
	return rt;
}

TEST_F(fib_frontend, old_route_requests)
{
	// The fixture holds the routing-netlink lock; the requests take it themselves.
	ASSERT_EQ(insert(on_a(kfib_addr(10, 0, 0, 0), 24)), 0);
	rtnl_unlock();

	struct ipv4_route_req via = old_route(kfib_addr(10, 8, 0, 0), kfib_addr(255, 255, 0, 0), RTREQ_UP | RTREQ_GATEWAY);
	via.rt_gateway.sin_family = htons(AF_INET);
	via.rt_gateway.sin_addr.s_addr = kfib_addr(10, 0, 0, 1);

	struct ipv4_route_req holes = old_route(kfib_addr(10, 0, 0, 0), kfib_addr(255, 0, 255, 0));
	struct ipv4_route_req hostbits = old_route(kfib_addr(10, 0, 0, 1), kfib_addr(255, 255, 255, 0));
	struct ipv4_route_req nogw = old_route(kfib_addr(10, 8, 0, 0), kfib_addr(255, 255, 0, 0), RTREQ_UP | RTREQ_GATEWAY);
	// A copy of the valid request with only the destination family changed, so that the family
	// alone causes the refusal.
	struct ipv4_route_req v6 = via;
	v6.rt_dst.sin_family = htons(AF_INET6);
	struct {
		const char *what;
		unsigned int cmd;
		struct ipv4_route_req rt;
		int err;
	} refused[] = {
		{"mask with holes", SIOCADDRT, holes, -EINVAL},
		{"bits outside the mask", SIOCADDRT, hostbits, -EINVAL},
		{"gateway flag, no gateway", SIOCADDRT, nogw, -EINVAL},
		{"family", SIOCADDRT, v6, -EAFNOSUPPORT},
		{"command", 0x890D, via, -EINVAL},
	};
	for (auto &c : refused)
		EXPECT_EQ(ip_rt_ioctl(&init_net, c.cmd, &c.rt), c.err) << c.what;
	{
		// The request itself is valid, so the refusal is about the caller's rights. The braces end
		// nobody's lifetime before the add below, which must succeed.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &via), -EPERM);
	}

	// Metric 1 is priority 0; an MTU of 1500 is stored as an advertised MSS of 1460.
	via.rt_metric = htons(1);
	via.rt_flags = htons(RTREQ_UP | RTREQ_GATEWAY | RTREQ_MTU);
	// 1500 less 20 bytes of IP header and 20 of TCP header gives the 1460 checked below.
	via.rt_mtu = htonl(1500);
	ASSERT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &via), 0);
	// Lookups and reads of res.fi are done under the lock, which must be dropped again before the
	// next ioctl because that takes it itself.
	rtnl_lock();
	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 8, 1, 1), &res), 0);
	EXPECT_EQ(res.prefixlen, 16);
	EXPECT_EQ(res.fi->fib_priority, 0u);
	EXPECT_EQ(res.fi->fib_protocol, RTPROT_BOOT);
	EXPECT_EQ(res.fi->fib_scope, RT_SCOPE_UNIVERSE) << "a gateway known as unicast widens the scope";
	// Metric numbers start at 1 and the array at 0, hence the subtraction.
	EXPECT_EQ(res.fi->fib_metrics->metrics[RTAX_ADVMSS - 1], 1460u);
	EXPECT_EQ(res.nhc->nhc_gw.ipv4, kfib_addr(10, 0, 0, 1));
	rtnl_unlock();

	// A reject route, then both deleted; a delete from a missing table names it.
	struct ipv4_route_req rej = old_route(kfib_addr(10, 9, 0, 0), kfib_addr(255, 255, 0, 0), RTREQ_UP | RTREQ_REJECT);
	ASSERT_EQ(ip_rt_ioctl(&init_net, SIOCADDRT, &rej), 0);
	rtnl_lock();
	EXPECT_EQ(lookup(kfib_addr(10, 9, 0, 1), &res), -EHOSTUNREACH);
	rtnl_unlock();
	EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &rej), 0);
	EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &via), 0);
	EXPECT_EQ(ip_rt_ioctl(&init_net, SIOCDELRT, &via), -ESRCH) << "already gone";

	// Locked for the last lookups and left held, as the fixture had it when the test began.
	rtnl_lock();
	EXPECT_EQ(lookup(kfib_addr(10, 8, 1, 1), &res), -EAGAIN);
	EXPECT_EQ(lookup(kfib_addr(10, 9, 0, 1), &res), -EAGAIN);
}

// A route dump driven call by call, each into a buffer with room for `room` bytes.
struct route_dump {
	// Keeps the position of the dump between calls to step(), so one route_dump stands for one
	// dump from start to finish.
	struct netlink_callback cb = {};
	struct sk_buff *req = nullptr;
	struct netlink_ext_ack ack = {};
	route_msg m;
	bool strict = false;

	// cb points into this object's own message buffer and ack, and req is freed by the destructor.
	// The object must therefore not be copied, nor its message changed, once built. Port 77 is
	// what step() expects in each reply.
	explicit route_dump(route_msg msg, bool strict_check = false) : m(std::move(msg)), strict(strict_check)
	{
		req = alloc_skb(64, GFP_KERNEL);
		NL_CB(req).portid = 77;
		cb.request = req;
		cb.request_hdr = m.nlh(RTM_GETROUTE);
		cb.extack = &ack;
		cb.strict_check = strict;
	}
	~route_dump() { kfree_skb(req); }

	// One call: its result and the (table, dst, priority) of every message written.
	int step(int room, std::vector<std::tuple<u32, u32, u32>> *out)
	{
		// A fresh buffer for each call, while cb carries the progress. Rows are appended to out,
		// so successive calls build up the full list. The result is positive while messages are
		// being written, 0 when the dump is finished and negative on error.
		struct sk_buff *skb = alloc_skb(4096, GFP_KERNEL);
		skb->sk = init_net.rtnl_sock;
		// Uses up the space in front so that about room bytes remain. Rounding down to a multiple
		// of 4 keeps the messages aligned and can leave up to 3 bytes more: with 4096 free and
		// room 201, 3892 are reserved and 204 remain.
		skb_reserve(skb, (skb_tailroom(skb) - room) & ~3);
		rtnl_lock();
		int err = inet_route_dump(skb, &cb);
		rtnl_unlock();
		int rem = (int)skb->len;
		for (struct nlmsghdr *h = (struct nlmsghdr *)skb->data; nlmsg_ok(h, rem); h = nlmsg_next(h, &rem)) {
			EXPECT_EQ(h->nlmsg_type, RTM_NEWROUTE);
			EXPECT_EQ(h->nlmsg_pid, 77u);
			// An attribute absent from the message leaves its 0, which is how a route without a
			// priority shows up. The destination is turned to host order so rows compare with
			// constants such as 0x0a010000 for 10.1.0.0.
			u32 table = 0, dst = 0, prio = 0;
			struct nlattr *a;
			int arem;
			nla_for_each_attr(a, nlmsg_attrdata(h, sizeof(struct rtmsg)), nlmsg_attrlen(h, sizeof(struct rtmsg)), arem) {
				if (nla_type(a) == RTA_TABLE)
					table = nla_get_u32(a);
				if (nla_type(a) == RTA_DST)
					dst = ntohl(nla_get_in_addr(a));
				if (nla_type(a) == RTA_PRIORITY)
					prio = nla_get_u32(a);
			}
			out->emplace_back(table, dst, prio);
		}
		kfree_skb(skb);
		return err;
	}
};

TEST_F(fib_frontend, dumps_resume_and_filter)
{
	struct fib_table *t100 = fib_new_table(&init_net, 100);
	ASSERT_TRUE(t100);
	// Same prefix with three priorities, giving three aliases on one leaf, so a dump can be
	// interrupted in the middle of a leaf.
	for (u32 prio : {1, 2, 3}) {
		struct fib_config c = on_a(kfib_addr(10, 1, 0, 0), 16);
		c.fc_priority = prio;
		c.fc_table = 100;
		ASSERT_EQ(insert(c, t100), 0) << msg();
	}
	// The highest possible key: a resume point of key plus one would overflow to 0 here.
	struct fib_config top = on_a(kfib_addr(255, 255, 255, 255), 32);
	top.fc_table = 100;
	ASSERT_EQ(insert(top, t100), 0) << msg();
	// step() takes the lock around each dump call.
	rtnl_unlock();

	using row = std::tuple<u32, u32, u32>;
	const std::vector<row> want = {{100, 0x0a010000, 1}, {100, 0x0a010000, 2}, {100, 0x0a010000, 3},
				       {100, 0xffffffff, 0}};

	// The whole table in one buffer; a finished dump writes nothing more.
	route_msg q(0, 0, 0, 100);
	std::vector<row> got;
	int total;
	{
		route_dump d(q, true);
		// On success this is the number of bytes written, used below to work out the size of one
		// message.
		total = d.step(4000, &got);
		ASSERT_GT(total, 0);
		EXPECT_EQ(d.step(4000, &got), 0);
		EXPECT_EQ(got, want);
	}
	// Room for one message and not two: each call resumes at the next alias of the leaf, and
	// the leaf at 255.255.255.255 ends the walk instead of wrapping to the start.
	int one = (total + 8) / 4; // three routes carry a priority, the last does not
	// A priority attribute takes 8 bytes, so adding 8 to the total makes four equal messages. With
	// sizes 60, 60, 60 and 52 the total is 232, one is 60 and the room is 90: enough for one
	// message, too little for two.
	route_dump each(q, true);
	got.clear();
	int r, calls = 0;
	// Only calls that wrote something are counted, so four routes give four calls and the fifth
	// returns 0. The limit of 10 stops a dump that never finishes.
	while ((r = each.step(one + one / 2, &got)) > 0 && ++calls < 10)
		;
	EXPECT_EQ(r, 0);
	EXPECT_EQ(calls, 4);
	EXPECT_EQ(got, want);

	// Strict requests.
	struct {
		const char *what;
		route_msg q;
		int err;
		const char *text;
	} refused[] = {
		{"tos", route_msg(0, 0x04, 0, 0), -EINVAL, "Invalid values in header for FIB dump request"},
		{"dst len", route_msg(8, 0, 0, 0), -EINVAL, "Invalid values in header for FIB dump request"},
		{"priority", route_msg(0, 0, 0, 0).u32a(RTA_PRIORITY, 1), -EINVAL, "Unsupported attribute in dump request"},
		{"absent table", route_msg(0, 0, 0, 0).u32a(RTA_TABLE, 101), -ENOENT, "ipv4: FIB table does not exist"},
	};
	for (auto &c : refused) {
		// The constructor sets the protocol to static; it is cleared so that the row's own value
		// is what gets refused.
		c.q.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_protocol)] = 0;
		route_dump d(c.q, true);
		std::vector<row> got;
		EXPECT_EQ(d.step(4000, &got), c.err) << c.what;
		EXPECT_STREQ(d.ack._msg, c.text) << c.what;
		EXPECT_TRUE(got.empty());
	}
	{
		route_msg q(0, 0, 0, 100);
		q.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_flags)] = 0x01; // 0x100 in network order: not allowed
		route_dump d(q, true);
		std::vector<row> got;
		EXPECT_EQ(d.step(4000, &got), -EINVAL);
		EXPECT_STREQ(d.ack._msg, "Invalid flags for FIB dump request");
	}

	// Exceptions only: no routes; the same without strict checking.
	for (bool strict : {true, false}) {
		route_msg q(0, 0, 0, 100);
		q.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_protocol)] = 0;
		u32 cloned = RTM_F_CLONED;
		memcpy(&q.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_flags)], &cloned, 4);
		route_dump d(q, strict);
		std::vector<row> got;
		EXPECT_GE(d.step(4000, &got), 0);
		// Rows are checked for the strict request only. The other pass checks that the call
		// succeeds and that the answer is not marked as filtered.
		if (strict)
			EXPECT_TRUE(got.empty());
		EXPECT_EQ(d.cb.answer_flags, strict ? NLM_F_DUMP_FILTERED : 0);
	}

	// A dump of every table holds table 100's routes once.
	{
		route_msg q(0, 0, 0, 0);
		q.buf[NLMSG_HDRLEN + offsetof(struct rtmsg, rtm_protocol)] = 0;
		route_dump d(q, false);
		std::vector<row> got;
		int r, calls = 0;
		// Room for 200 bytes forces the dump across several calls. Other tables may add rows of
		// their own, so the check counts single rows instead of comparing the whole list; a count
		// of 2 would mean that resuming repeated a route.
		while ((r = d.step(200, &got)) > 0 && ++calls < 50)
			;
		EXPECT_EQ(r, 0);
		EXPECT_EQ(std::count(got.begin(), got.end(), want[1]), 1);
		EXPECT_EQ(std::count(got.begin(), got.end(), want[3]), 1);
	}

	rtnl_lock();
	// Only dead routes are flushed: the device's routes die first.
	fib_nh_sync_down_dev(a, NETDEV_UNREGISTER, true);
	fib_table_flush(&init_net, t100, true);
}

TEST_F(fib_frontend, reverse_path_check)
{
	// The way back to 10.0.0.0/24 leaves through b; the packet arrives on a.
	struct fib_config back = kfib_route(kfib_addr(10, 0, 0, 0), 24);
	back.fc_oif = ifb();
	back.fc_scope = RT_SCOPE_LINK;
	ASSERT_EQ(insert(back), 0) << msg();
	struct in_device *ia = __in_dev_get_rtnl(a);
	bool local_routes = init_net.ipv4.fib.fib_has_custom_local_routes;
	// Lowered so that the unfiltered checks do not depend on what earlier tests left behind; the
	// saved value is put back at the end.
	init_net.ipv4.fib.fib_has_custom_local_routes = false;

	auto check = [&](int rpf) {
		ipv4_devconf_set(&ia->cnf, IN4CONF_RP_FILTER, rpf);
		u32 itag = 99;
		rcu_read_lock();
		int r = fib_validate_source(skb, kfib_addr(10, 0, 0, 5), kfib_addr(192, 0, 2, 1), 0, ifa(), a, ia, &itag);
		rcu_read_unlock();
		return r;
	};
	// Without addresses on a, only an unfiltered device accepts.
	EXPECT_EQ(check(0), 0);
	EXPECT_EQ(check(1), -EXDEV);
	// Even loose filtering refuses here although b has a route back, because a has no address yet.
	// The same call gives 0 once the address is added.
	EXPECT_EQ(check(2), -EXDEV);

	struct in_ifaddr *ifa4 = inet_alloc_ifa(ia);
	ASSERT_TRUE(ifa4);
	ifa4->ifa_local = ifa4->ifa_address = kfib_addr(192, 0, 2, 1);
	ifa4->ifa_prefixlen = 24;
	ifa4->ifa_mask = inet_make_mask(24);
	memcpy(ifa4->ifa_label, "fiba", 5);
	// Without an expiry the address cannot vanish while the checks run.
	set_ifa_lifetime(ifa4, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
	ASSERT_EQ(__inet_insert_ifa(ifa4, nullptr, 0, nullptr), 0);
	EXPECT_EQ(check(1), -EXDEV) << "strict: the route back uses another device";
	EXPECT_EQ(check(2), 0) << "loose: any route back will do";

	// A route back through a itself passes the strict check; its next hop is on the link (host scope).
	struct fib_config via_a = on_a(kfib_addr(10, 0, 0, 0), 25);
	ASSERT_EQ(insert(via_a), 0) << msg();
	EXPECT_EQ(check(1), 1);
	ASSERT_EQ(remove(via_a), 0);

	// No route back at all: refused under any filtering.
	ASSERT_EQ(remove(back), 0);
	EXPECT_EQ(check(1), -EXDEV);
	EXPECT_EQ(check(2), -EXDEV);
	EXPECT_EQ(check(0), 0);

	// Unfiltered, a source that is one of our own addresses is refused without a lookup
	// (the request names no input interface, so redirects do not force the full check).
	ipv4_devconf_set(&ia->cnf, IN4CONF_RP_FILTER, 0);
	u32 itag;
	rcu_read_lock();
	// The source is the address given to a above, and the fifth argument, the input interface, is
	// 0 where check() passes a's index.
	EXPECT_EQ(fib_validate_source(skb, kfib_addr(192, 0, 2, 1), kfib_addr(192, 0, 2, 1), 0, 0, a, ia, &itag),
		  -EINVAL);
	rcu_read_unlock();
	init_net.ipv4.fib.fib_has_custom_local_routes = local_routes;
}

TEST_F(fib_frontend, lookup_socket)
{
	// Remembers whether this test created the lookup socket, so that the end releases only what
	// was set up here.
	bool made = !init_net.ipv4.fib.fibnl;
	if (made)
		ASSERT_EQ(fib_net_setup(&init_net), 0);
	ASSERT_TRUE(init_net.ipv4.fib.fibnl);
	ASSERT_EQ(insert(on_a(kfib_addr(10, 6, 0, 0), 16)), 0);
	rtnl_unlock();

	struct socket *s = nl_open(NETLINK_FIB_LOOKUP_PROTO);
	ASSERT_TRUE(s);
	// Sends one request and returns the receive result with the answer, which is the same
	// structure sent back with its result fields filled. table_found starts as 0xEE so that an
	// untouched field can be told from a written one. If the reply is too short the answer stays
	// all zero, so callers check the length first.
	auto ask = [&](u8 table, __be32 addr, size_t body = sizeof(struct fib_lookup_req)) {
		struct fib_lookup_req q = {};
		q.addr = addr;
		q.table_in = table;
		q.table_found = 0xEE;
		std::string payload((const char *)&q, sizeof q);
		payload.resize(body);
		EXPECT_GE(nl_send(s, nl_msg(0, NLM_F_IS_REQUEST, 1, payload)), 0);
		nl_received r = nl_recv(s);
		struct fib_lookup_req a = {};
		if (r.ret >= (int)(NLMSG_HDRLEN + sizeof a))
			memcpy(&a, r.data.data() + NLMSG_HDRLEN, sizeof a);
		return std::make_pair(r.ret, a);
	};

	auto [n, missing] = ask(77, kfib_addr(10, 6, 1, 1));
	ASSERT_GT(n, 0);
	// The error travels as a 32-bit value in network order; converting it and then casting to int
	// brings back the negative number.
	EXPECT_EQ((int)ntohl(missing.err), -ENOENT);
	EXPECT_EQ(missing.table_found, 0xEE) << "left as sent";

	auto [n2, found] = ask(RT_TABLE_MAIN, kfib_addr(10, 6, 1, 1));
	ASSERT_GT(n2, 0);
	EXPECT_EQ((int)ntohl(found.err), 0);
	EXPECT_EQ(found.table_found, RT_TABLE_MAIN);
	EXPECT_EQ(found.prefixlen, 16);
	EXPECT_EQ(found.type, RTN_UNICAST);

	auto [n3, nothing] = ask(RT_TABLE_MAIN, kfib_addr(10, 7, 1, 1));
	ASSERT_GT(n3, 0);
	EXPECT_EQ((int)ntohl(nothing.err), -EAGAIN);

	auto [n4, shortq] = ask(RT_TABLE_MAIN, kfib_addr(10, 6, 1, 1), 12);
	EXPECT_EQ(n4, -EAGAIN) << "a short request gets no answer";

	sock_release(s);
	rtnl_lock();
	if (made)
		fib_net_release(&init_net);
}

} // namespace
