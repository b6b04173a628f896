// IPv6 route creation: every check of a route request with its message and
// error in order, gateway validation (on-link and reachability), reject
// routes through loopback, carrier marks, the route ioctl, host routes of
// addresses, tables made without NLM_F_CREATE, and failures that leave
// every reference as it was.
#include "support/kroute6.h"
#include "support/klog.h"
#include "support/kcred.h"
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/rtnetlink.h>
#include <uapi/netlink_numbers.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <algorithm>

namespace {

// Fixture for these tests: the base class supplies the devices a, b and lo and the table tb, and
// this one adds a snapshot of reference counts and an exact lookup in the tree.
struct ip6_route_add : kroute6_env {
	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
	}

	// One reading of the reference counts that a route request can move. Two snapshots are
	// compared as a whole, so a reference kept and a reference dropped once too often both show up
	// as a difference.
	struct refs {
		unsigned int dev_a, dev_b, dev_lo, idev_a, idev_b, idev_lo;
		bool operator==(const refs &o) const
		{
			return dev_a == o.dev_a && dev_b == o.dev_b && dev_lo == o.dev_lo && idev_a == o.idev_a &&
			       idev_b == o.idev_b && idev_lo == o.idev_lo;
		}
	};
	// Reads the counts as they stand now. References whose release waits for RCU are still
	// included, so a caller must end the grace period before comparing with an earlier snapshot.
	refs counts() const
	{
		return {refcount_read(&a->refcnt), refcount_read(&b->refcnt), refcount_read(&lo->refcnt),
			refcount_read(&a->ipv6_data->refcnt), refcount_read(&b->ipv6_data->refcnt),
			refcount_read(&lo->ipv6_data->refcnt)};
	}
	// Finds the node for exactly dst/plen and returns its first route, or null when there is no
	// such node. The pointer is borrowed from the tree: no reference is taken and callers must not
	// release it.
	struct fib6_info *built(const char *dst, int plen)
	{
		struct fib6_node *fn = fib6_locate(&tb->root, ptr(kfib6_addr(dst)), plen, nullptr, 0, true);
		return fn ? fn->leaf : nullptr;
	}
	// Gives a returned address value a place in memory whose address can be passed on. The static
	// slot is overwritten by the next call, so two results must not be used in one argument list:
	// both would point at the later address.
	static const struct in6_addr *ptr(const struct in6_addr &x)
	{
		static struct in6_addr keep;
		keep = x;
		return &keep;
	}
};

struct bad_case {
	const char *what;
	// Spoils an otherwise good request, and may change the fixture too, by closing a device or
	// adding a route that the check needs.
	void (*shape)(struct fib6_route_request &, ip6_route_add &);
	int error;
	const char *message;
};

// The order of checks is tested by requests that break two rules at once: type 13 together with a
// prefix of 129 must report the type, and a source prefix of 129 together with the unknown object
// 77 must report the source length.
TEST_F(ip6_route_add, every_failed_check_gives_its_message_and_error_and_leaves_no_trace)
{
	const bad_case cases[] = {
		{"per-processor flag", [](auto &c, auto &) { c.flags |= RTF_PCPU | RTF_CACHE; }, -EINVAL,
		 "Userspace can not set RTF_PCPU"},
		{"cache flag", [](auto &c, auto &) { c.flags |= RTF_CACHE; c.type = 13; }, -EINVAL,
		 "Userspace can not set RTF_CACHE"},
		{"type", [](auto &c, auto &) { c.type = 13; c.dst_len = 129; }, -EINVAL, "Invalid route type"},
		{"prefix", [](auto &c, auto &) { c.dst_len = 129; c.src_len = 129; }, -EINVAL, "Invalid prefix length"},
		{"source prefix", [](auto &c, auto &) { c.src_len = 129; c.nexthop_id = 77; }, -EINVAL,
		 "Invalid source address length"},
		{"object", [](auto &c, auto &) { c.nexthop_id = 77; }, -EINVAL, "Nexthop id does not exist"},
		{"no device", [](auto &c, auto &) { c.ifindex = 999; }, -ENODEV, ""},
		{"onlink without device", [](auto &c, auto &) { c.ifindex = 0; c.flags |= RTNH_F_ONLINK; }, -ENODEV,
		 "Nexthop device required for onlink"},
		{"onlink device down", [](auto &c, auto &f) { dev_close(f.b); c.ifindex = f.b->ifindex; c.flags |= RTNH_F_ONLINK; },
		 -ENETDOWN, "Nexthop device is not up"},
		{"multicast gateway", [](auto &c, auto &) { c.gateway = kfib6_addr("ff02::1"); c.flags |= RTF_GATEWAY; },
		 -EINVAL, "Invalid gateway address"},
		{"onlink mismatch",
		 [](auto &c, auto &f) {
			 // The gateway 2001:db8:5::1 then resolves through b, while the request names a, which
			 // is the mismatch. A failed assertion here leaves only this lambda, not the whole
			 // test.
			 ASSERT_EQ(f.add_route(f.request("2001:db8:5::", 64, f.b)), 0);
			 c.gateway = kfib6_addr("2001:db8:5::1");
			 c.flags |= RTF_GATEWAY | RTNH_F_ONLINK;
		 },
		 -EINVAL, "Nexthop has invalid gateway or device mismatch"},
		{"gateway behind a router",
		 [](auto &c, auto &f) {
			 // The prefix that covers the gateway is itself reached through fe80::9, so
			 // 2001:db8:7::1 is not a direct neighbour and cannot serve as a next hop.
			 ASSERT_EQ(f.add_route(f.request("2001:db8:7::", 64, f.b, "fe80::9")), 0);
			 c.gateway = kfib6_addr("2001:db8:7::1");
			 c.flags |= RTF_GATEWAY;
		 },
		 -EHOSTUNREACH, ""},
		{"link-local gateway without device",
		 [](auto &c, auto &) { c.ifindex = 0; c.gateway = kfib6_addr("fe80::1"); c.flags |= RTF_GATEWAY; },
		 -EINVAL, "Egress device not specified"},
		{"gateway through loopback",
		 [](auto &c, auto &f) {
			 // The destination has to be ::1/128: for other destinations a route through loopback
			 // becomes a reject route, as the next test shows, and would not reach this check.
			 c.ifindex = f.lo->ifindex;
			 c.dst = kfib6_addr("::1");
			 c.dst_len = 128;
			 c.gateway = kfib6_addr("fe80::1");
			 c.flags |= RTF_GATEWAY;
		 },
		 -EINVAL, "Egress device can not be loopback device for this route"},
		{"IPv6 disabled", [](auto &, auto &f) { f.a->ipv6_data->cnf.disable_ipv6 = 1; }, -EACCES,
		 "IPv6 is disabled on nexthop device"},
		{"device down", [](auto &, auto &f) { dev_close(f.a); }, -ENETDOWN, "Nexthop device is not up"},
		{"preferred source", [](auto &c, auto &) { c.prefsrc = kfib6_addr("2001:db8::99"); }, -EINVAL,
		 "Invalid source address"},
	};
	for (const bad_case &bc : cases) {
		// Each case starts again from a request that is valid on its own, so the error can come
		// only from what shape changes.
		struct fib6_route_request cfg = request("2001:db8::", 32, a);
		// This runs before the snapshot, so that helper routes and closed devices belong to the
		// baseline and are not mistaken for traces of the failed request.
		bc.shape(cfg, *this);
		refs before = counts();
		unsigned int entries = stats().fib_rt_entries;
		EXPECT_EQ(add_route(cfg), bc.error) << bc.what;
		EXPECT_EQ(msg(), bc.message) << bc.what;
		// Releases deferred by RCU have to finish first, or a reference already given up would
		// still be counted as kept.
		rcu_test_end_grace_period();
		EXPECT_TRUE(counts() == before) << bc.what << ": a reference was kept";
		EXPECT_EQ(stats().fib_rt_entries, entries) << bc.what;
		// Undoes what a case may have done to the devices. It runs after every case, so opening a
		// device that is already up must also return 0.
		a->ipv6_data->cnf.disable_ipv6 = 0;
		ASSERT_EQ(dev_open(a, nullptr), 0);
		ASSERT_EQ(dev_open(b, nullptr), 0);
	}
}

// Shows that the destination, and not only the device, decides what a loopback route becomes.
TEST_F(ip6_route_add, routes_through_loopback_are_rejects_except_to_loopback_addresses)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, lo)), 0);
	struct fib6_info *r = built("2001:db8::", 32);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->flags, RTF_REJECT | RTF_NONEXTHOP);
	// The route rejects by its flag while its type stays unicast. That is why the entry made from
	// it below has error 0 although its input handler is the no-route one.
	EXPECT_EQ(r->type, RTN_UNICAST);
	EXPECT_EQ(r->fib6_nh->common.nhc_dev, lo);
	EXPECT_EQ(r->protocol, RTPROT_BOOT) << "an unspecified protocol is the boot protocol";
	struct fib6_lookup_result res = result_of(r);
	struct rt6_info *e = rt6_entry_for_result(&res);
	EXPECT_EQ(e->dst.error, 0);
	EXPECT_EQ(e->dst.input, ip6_noroute_input);
	// The entry came with a reference that belongs to the test.
	dst_release(&e->dst);

	// A route to a loopback address uses the device as it is: it must be up.
	EXPECT_EQ(add_route(request("::1", 128, lo)), -ENETDOWN);
	// Loopback was still down for the reject route above, which was accepted all the same; only
	// the plain ::1 route is held to the state of the device.
	ASSERT_EQ(dev_open(lo, nullptr), 0);
	ASSERT_EQ(add_route(request("::1", 128, lo)), 0);
	r = built("::1", 128);
	ASSERT_TRUE(r);
	EXPECT_FALSE(r->flags & RTF_REJECT);
	dev_close(lo);

	// A reject request goes to loopback whatever device it names; a blackhole drops silently.
	struct fib6_route_request bh = request("2001:db9::", 32, a);
	// The request names a, yet the next hop must end up on lo because of this flag. Unlike the
	// unicast reject above, the blackhole type gives the entry an error of its own, -EINVAL.
	bh.flags |= RTF_REJECT;
	bh.type = RTN_BLACKHOLE;
	ASSERT_EQ(add_route(bh), 0);
	r = built("2001:db9::", 32);
	EXPECT_EQ(r->fib6_nh->common.nhc_dev, lo);
	res = result_of(r);
	e = rt6_entry_for_result(&res);
	EXPECT_EQ(e->dst.error, -EINVAL);
	EXPECT_EQ(e->dst.output, dst_discard_out);
	dst_release(&e->dst);
}

// Covers both ways to accept a gateway: by finding a connected route to it, or by trusting the
// on-link flag and the named device.
TEST_F(ip6_route_add, gateways_validated_on_link_or_through_a_connected_route)
{
	// This connected prefix on b is the only route that makes 2001:db8:5::1 reachable, so the
	// requests that follow depend on it.
	ASSERT_EQ(add_route(request("2001:db8:5::", 64, b)), 0);
	// Reachable through the connected route, which also names the device.
	ASSERT_EQ(add_route(request("2001:db8:100::", 48, nullptr, "2001:db8:5::1")), 0);
	struct fib6_info *r = built("2001:db8:100::", 48);
	ASSERT_TRUE(r);
	EXPECT_EQ(r->fib6_nh->common.nhc_dev, b);
	EXPECT_EQ(r->fib6_nh->common.nhc_gw_family, AF_INET6);
	EXPECT_FALSE(r->flags & RTF_GATEWAY) << "the next hop carries the gateway";
	// The gateway still resolves through b, so naming a contradicts the lookup. Without the
	// on-link flag this is a reachability error, not the mismatch message.
	EXPECT_EQ(add_route(request("2001:db8:101::", 48, a, "2001:db8:5::1")), -EHOSTUNREACH) << "another device";

	// On-link: accepted with only a default route elsewhere.
	ASSERT_EQ(add_route(request("::", 0, b, "fe80::1")), 0);
	// 2001:db8:9::1 lies outside 2001:db8:5::/64, so only the default route through b covers it. A
	// match that general does not count against device a, whereas a more specific route on b would
	// be a mismatch.
	struct fib6_route_request on = request("2001:db8:102::", 48, a, "2001:db8:9::1");
	on.flags |= RTNH_F_ONLINK;
	ASSERT_EQ(add_route(on), 0) << msg();
	EXPECT_TRUE(built("2001:db8:102::", 48)->fib6_nh->common.nhc_flags & RTNH_F_ONLINK);
}

TEST_F(ip6_route_add, carrier_marks_and_down_devices)
{
	// The carrier goes before the route is added, so the mark has to be set while the route is
	// being created and not by a later device event.
	netif_carrier_off(a);
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	EXPECT_TRUE(built("2001:db8::", 32)->fib6_nh->common.nhc_flags & RTNH_F_LINKDOWN);

	struct in6_addr addr = kfib6_addr("2001:db8::5");
	// Builds a host route without putting it in a table, so the test holds the reference and must
	// release it. The false argument asks for a local route; true, used further down, gives an
	// anycast one.
	struct fib6_info *local = addrconf_f6i_alloc(net, a->ipv6_data, &addr, false, GFP_KERNEL, &ack);
	ASSERT_FALSE(IS_ERR(local));
	EXPECT_FALSE(local->fib6_nh->common.nhc_flags & RTNH_F_LINKDOWN) << "local routes ignore the carrier";
	EXPECT_EQ(local->flags, RTF_UP | RTF_NONEXTHOP | RTF_LOCAL);
	EXPECT_EQ(local->type, RTN_LOCAL);
	EXPECT_EQ(local->table, net->ipv6.fib6_local_table);
	EXPECT_TRUE(local->dst_nocount);
	fib6_info_release(local);

	// For an ordinary request a device that is down means -ENETDOWN; the address path has to skip
	// that check.
	dev_close(b);
	struct fib6_info *down = addrconf_f6i_alloc(net, b->ipv6_data, &addr, true, GFP_KERNEL, &ack);
	ASSERT_FALSE(IS_ERR(down)) << "host routes of addresses are made on a down device";
	EXPECT_EQ(down->flags, RTF_UP | RTF_NONEXTHOP | RTF_ANYCAST);
	EXPECT_EQ(down->type, RTN_ANYCAST);
	fib6_info_release(down);
	// Lets the deferred release of both routes finish before the fixture is torn down.
	rcu_test_end_grace_period();
}

TEST_F(ip6_route_add, ioctl_adds_with_the_user_metric_and_needs_the_capability)
{
	struct in6_rtmsg m = {};
	m.rtmsg_dst = kfib6_addr("2001:db8::");
	m.rtmsg_dst_len = 32;
	m.rtmsg_ifindex = a->ifindex;
	m.rtmsg_flags = RTF_UP;
	// The fixture holds the routing-netlink lock. It is given up around the ioctl calls and taken
	// again before the tree is read.
	rtnl_unlock();
	// Refused because of the command number: the same message is accepted below under SIOCADDRT.
	EXPECT_EQ(ipv6_route_ioctl(net, 0x8900, &m), -EINVAL);
	{
		// The block limits the change of credentials, so the identical call after it runs with the
		// original rights and succeeds.
		as_user nobody(1000, 1000, 0);
		EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), -EPERM);
	}
	EXPECT_EQ(ipv6_route_ioctl(net, SIOCADDRT, &m), 0);
	rtnl_lock();
	struct fib6_info *r = built("2001:db8::", 32);
	ASSERT_TRUE(r);
	// The request left its metric at zero, which is stored as 1024.
	EXPECT_EQ(r->metric, 1024u);
}

TEST_F(ip6_route_add, a_new_table_without_create_is_made_with_a_warning)
{
	// The zeroed flags mean that NLM_F_CREATE is absent. The builder sees this header through
	// request_info.
	struct nlmsghdr h = {};
	h.nlmsg_type = RTM_NEWROUTE;
	struct fib6_route_request cfg = request("2001:db8::", 32, a);
	cfg.table = 300;
	cfg.request_info.nlh = &h;
	KlogCapture log;
	ASSERT_EQ(fib6_get_table(net, 300), nullptr);
	// Only builds the route and its table; nothing is inserted, so the test releases the route
	// itself while the table stays.
	struct fib6_info *rt = fib6_entry_build(&cfg, GFP_KERNEL, &ack);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_TRUE(fib6_get_table(net, 300));
	EXPECT_EQ(rt->table->id, 300u);
	auto t = log.texts();
	EXPECT_EQ(std::count(t.begin(), t.end(), "IPv6: NLM_F_CREATE should be specified when creating new route"), 1);
	fib6_info_release(rt);

	// With the flag, or once the table exists, nothing is said.
	log.clear();
	// Table 301 has not been used in this test either, so the silence comes from the flag and not
	// from a table that exists already.
	h.nlmsg_flags = NLM_F_CREATE;
	cfg.table = 301;
	rt = fib6_entry_build(&cfg, GFP_KERNEL, &ack);
	ASSERT_FALSE(IS_ERR(rt));
	fib6_info_release(rt);
	EXPECT_FALSE(log.contains("NLM_F_CREATE"));
	rcu_test_end_grace_period();
}

} // namespace
