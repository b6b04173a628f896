// IPv6 route deletion and what device events, MTU changes and router
// changes do to routes: whole multipath routes go with one message, one
// member by ioctl or gateway; a device going down kills its members and
// moves flows; carrier loss marks routes; MTU changes follow the device;
// default routers are found per device and purged.
#include "support/kroute6_nl.h"
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <uapi/ipv6.h>
#include <net/dst.h>

namespace {

// Fixture that also records route notifications, so that a test can check how many messages a
// change sends as well as what it leaves in the tree.
struct ip6_route_del : kroute6_env {
	kroute6_listener group;

	void SetUp() override
	{
		kroute6_env::SetUp();
		open_devices();
		group.open();
	}
	// Closes the listener before the environment beneath it is taken down, the reverse of the
	// order in SetUp.
	void TearDown() override
	{
		group.close();
		kroute6_env::TearDown();
	}
	// Exact lookup in the main test table only; routes in the local table are not found here.
	// Returns the first route of the node without a reference, or null.
	struct fib6_info *leaf(const char *dst, int plen)
	{
		struct in6_addr d = kfib6_addr(dst);
		struct fib6_node *fn = fib6_locate(&tb->root, &d, plen, nullptr, 0, true);
		return fn ? fn->leaf : nullptr;
	}
	/* Routes of the node dst/plen, counting multipath members. */
	int routes(const char *dst, int plen)
	{
		int n = 0;
		// A node may hold the null entry in place of a real route, and that is not counted. A
		// missing node gives a null start and so the count 0.
		for (struct fib6_info *rt = leaf(dst, plen); rt; rt = rt->next)
			n += rt != null_entry();
		return n;
	}
	// The second request has the same prefix but another gateway and device, so it joins the first
	// as a sibling and does not replace it. The messages of both additions are discarded at the
	// end, so a later take() returns only what the test itself caused.
	void two_member_route()
	{
		ASSERT_EQ(add_route(request("2001:db8::", 32, a, "fe80::1")), 0);
		ASSERT_EQ(add_route(request("2001:db8::", 32, b, "fe80::2")), 0);
		ASSERT_EQ(routes("2001:db8::", 32), 2);
		group.take();
	}
	// Looks up the output device for a flow whose multipath hash is given directly, which lets a
	// test choose the spot in the hash range. The name is copied before the reference on the route
	// is dropped, and is empty if the route has no device.
	std::string dev_of(const char *dst, u32 hash)
	{
		struct flowi6 fl6 = {};
		fl6.daddr = kfib6_addr(dst);
		fl6.common.multipath_hash = hash;
		struct rt6_info *rt = ip6_route_output_plain(net, nullptr, &fl6);
		std::string name = rt->dst.dev ? rt->dst.dev->name : "";
		dst_release(&rt->dst);
		return name;
	}
};

TEST_F(ip6_route_del, netlink_deletes_a_multipath_route_whole_with_one_message_ioctl_one_member)
{
	two_member_route();
	struct fib6_route_request cfg = request("2001:db8::", 32);
	// Without a gateway in the request, this makes the deletion cover all siblings, and listeners
	// then get one message with both next hops instead of one message for each.
	cfg.delete_whole_object = 1;
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), 0);
	EXPECT_EQ(routes("2001:db8::", 32), 0);
	auto seen = group.take();
	ASSERT_EQ(seen.size(), 1u);
	EXPECT_EQ(kroute6_type(seen[0]), RTM_DELROUTE);
	EXPECT_EQ(kroute6_members(seen[0]), 2) << "the message lists every next hop";

	// The first half removed everything, so the ioctl starts again from two members. Its request
	// has no whole-object flag and names b, which selects a single sibling.
	two_member_route();
	struct in6_rtmsg m = {};
	m.rtmsg_dst = kfib6_addr("2001:db8::");
	m.rtmsg_dst_len = 32;
	m.rtmsg_ifindex = b->ifindex;
	m.rtmsg_flags = RTF_UP;
	// The ioctl is called without the routing-netlink lock, which is taken back before the tree is
	// inspected.
	rtnl_unlock();
	EXPECT_EQ(ipv6_route_ioctl(net, SIOCDELRT, &m), 0);
	rtnl_lock();
	ASSERT_EQ(routes("2001:db8::", 32), 1) << "the ioctl takes only the member through b";
	EXPECT_EQ(leaf("2001:db8::", 32)->fib6_nh->common.nhc_dev, a);

	// Nothing left that matches, and no such table.
	cfg = request("2001:db8::", 32, b);
	// The ioctl has already removed the member on b. The one left is on a, so the device filter
	// finds nothing.
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), -ESRCH);
	cfg.table = 99;
	// Cleared so that the text checked below can only come from this call. Both failures return
	// -ESRCH, and the message tells a missing table from a missing route.
	ack = {};
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), -ESRCH);
	EXPECT_STREQ(ack._msg, "FIB table does not exist");
}

TEST_F(ip6_route_del, a_gateway_names_one_member)
{
	two_member_route();
	struct fib6_route_request cfg = request("2001:db8::", 32, nullptr, "fe80::2");
	// Set on purpose: a gateway in the request narrows the deletion to one member even when the
	// whole object is asked for.
	cfg.delete_whole_object = 1;
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), 0);
	ASSERT_EQ(routes("2001:db8::", 32), 1);
	struct fib6_info *left = leaf("2001:db8::", 32);
	// The cast binds the returned value to a const reference so that its address can be taken; the
	// temporary lives until the end of the full expression, which covers the comparison.
	EXPECT_TRUE(ipv6_addr_same(&left->fib6_nh->common.nhc_gw.ipv6, &(const struct in6_addr &)kfib6_addr("fe80::1")));
	// The survivor must be a plain route again, with no count left over from the sibling that
	// went.
	EXPECT_EQ(left->nsiblings, 0u);
}

TEST_F(ip6_route_del, cached_deletes_remove_the_exception_or_find_nothing_to_do)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	// With RTF_CACHE the /128 does not name a route of that length, and the tree has none. It
	// names the exception for one destination, kept under the covering /32.
	struct fib6_route_request cfg = request("2001:db8::7", 128);
	cfg.flags |= RTF_CACHE;
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), 0) << "no exception: nothing to do";
	struct fib6_lookup_result res = result_of(leaf("2001:db8::", 32));
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &d, nullptr);
	// The clone gets its MTU before insertion, because insertion compares it with the MTU of the
	// route.
	rt6_pmtu_apply(c, 1400);
	ASSERT_EQ(rt6_exc_insert(c, &res), 0);
	// A device that is not the clone's keeps it.
	cfg.ifindex = b->ifindex;
	// Having no exception counted as success above, but one that exists on another device is
	// reported as not found, and it stays.
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), -ESRCH);
	EXPECT_EQ(stats().fib_rt_cache, 1u);
	cfg.ifindex = a->ifindex;
	EXPECT_EQ(ip6_route_delete(&cfg, &ack), 0);
	EXPECT_EQ(stats().fib_rt_cache, 0u);
	EXPECT_EQ(routes("2001:db8::", 32), 1) << "the route itself stays";
}

TEST_F(ip6_route_del, one_device_down_kills_its_member_and_moves_every_flow_the_second_deletes_the_route)
{
	two_member_route();
	// The event is delivered by a direct call, so only the routing side reacts and the device
	// itself is not closed.
	rt6_dev_down_sync(a, NETDEV_DOWN);
	ASSERT_EQ(routes("2001:db8::", 32), 2);
	struct fib6_info *first = leaf("2001:db8::", 32);
	// The order of siblings in the list is not assumed; the member is picked by its device.
	struct fib6_info *on_a = first->fib6_nh->common.nhc_dev == a ? first : first->next;
	EXPECT_EQ(on_a->fib6_nh->common.nhc_flags & (RTNH_F_DEAD | RTNH_F_LINKDOWN), RTNH_F_DEAD | RTNH_F_LINKDOWN);
	// The hashes cover the low end, the middle and the top of the 31-bit range: 0x40000000 is half
	// of 2^31 and 0x7fffffff the largest value. A share still left to the dead member would be hit
	// by one of them.
	for (u32 h : {1u, 0x40000000u, 0x7fffffffu, 0x12345u})
		EXPECT_EQ(dev_of("2001:db8::9", h), "v6b") << h;
	EXPECT_TRUE(group.take().empty()) << "a member marked dead is no deletion";

	// No live member remains after this, so the route is deleted as a whole and listeners are
	// told.
	rt6_dev_down_sync(b, NETDEV_DOWN);
	EXPECT_EQ(routes("2001:db8::", 32), 0);
	EXPECT_FALSE(group.take().empty());

	// A revived device clears what its going down set.
	two_member_route();
	rt6_dev_down_sync(a, NETDEV_DOWN);
	// Only the dead flag is passed, yet both marks have to go. The flags of the two members are
	// combined with OR, so zero proves that neither keeps one.
	rt6_nh_revive(a, RTNH_F_DEAD);
	first = leaf("2001:db8::", 32);
	EXPECT_EQ(first->fib6_nh->common.nhc_flags | first->next->fib6_nh->common.nhc_flags, 0);
}

TEST_F(ip6_route_del, carrier_loss_marks_routes_but_not_local_ones)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	// A local route on the same device, kept in the local table, serves as the counterexample to
	// the ordinary one.
	struct fib6_route_request local = request("2001:db8::5", 128, a);
	local.table = RT_TABLE_LOCAL;
	local.type = RTN_LOCAL;
	local.flags |= RTF_LOCAL | RTF_NONEXTHOP;
	ASSERT_EQ(add_route(local), 0);
	// A change event sets the link-down mark alone. The comparison is for equality, so a dead mark
	// would fail it too.
	rt6_dev_down_sync(a, NETDEV_CHANGE);
	EXPECT_EQ(leaf("2001:db8::", 32)->fib6_nh->common.nhc_flags, RTNH_F_LINKDOWN);
	struct in6_addr l = kfib6_addr("2001:db8::5");
	// The lookup is written out because leaf() searches only the main test table.
	struct fib6_node *fn = fib6_locate(&net->ipv6.fib6_local_table->root, &l, 128, nullptr, 0, true);
	ASSERT_TRUE(fn && fn->leaf);
	EXPECT_EQ(fn->leaf->fib6_nh->common.nhc_flags, 0);
	rt6_nh_revive(a, RTNH_F_LINKDOWN);
	EXPECT_EQ(leaf("2001:db8::", 32)->fib6_nh->common.nhc_flags, 0);
	// Unregistering removes the route outright, where the carrier change only marked it.
	rt6_dev_down_sync(a, NETDEV_UNREGISTER);
	EXPECT_EQ(routes("2001:db8::", 32), 0);
}

TEST_F(ip6_route_del, skip_notify_on_dev_down_keeps_deletions_quiet)
{
	for (u8 skip : {1, 0}) {
		net->ipv6.skip_notify_on_dev_down = skip;
		// The previous pass deleted the route, so it can be added afresh with the other setting.
		ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
		// Drops the message of the addition, which would otherwise be counted as a deletion
		// notice.
		group.take();
		rt6_dev_down_sync(a, NETDEV_DOWN);
		EXPECT_EQ(routes("2001:db8::", 32), 0);
		auto seen = group.take();
		EXPECT_EQ(seen.size(), skip ? 0u : 1u) << (int)skip;
	}
	net->ipv6.skip_notify_on_dev_down = 0;
}

TEST_F(ip6_route_del, device_mtu_changes_lift_routes_that_followed_the_device_only)
{
	ASSERT_EQ(add_route(request("2001:db8::", 32, a)), 0);
	ASSERT_EQ(add_route(request("2001:db9::", 32, a)), 0);
	struct fib6_info *follows = leaf("2001:db8::", 32), *locked = leaf("2001:db9::", 32);
	// Both routes start with the same MTU of 1500 and differ only in the lock, so the lock alone
	// explains their different fate.
	fib6_metric_set(follows, RTAX_MTU, 1500);
	fib6_metric_set(locked, RTAX_MTU, 1500);
	// The lock metric is a bit mask indexed by metric number.
	fib6_metric_set(locked, RTAX_LOCK, 1U << RTAX_MTU);
	struct fib6_lookup_result res = result_of(follows);
	struct in6_addr d = kfib6_addr("2001:db8::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &d, nullptr);
	rt6_pmtu_apply(c, 1400);
	ASSERT_EQ(rt6_exc_insert(c, &res), 0);

	rt6_mtu_change(a, 9000);
	// Metric numbers start at 1 and the array at 0, hence the subtraction.
	EXPECT_EQ(follows->metrics->metrics[RTAX_MTU - 1], 9000u);
	EXPECT_EQ(locked->metrics->metrics[RTAX_MTU - 1], 1500u) << "an administrator's MTU stays";
	EXPECT_EQ(dst_metric_raw(&c->dst, RTAX_MTU), 1400u) << "a learned path MTU stays";
	// Down again below the learned one: it follows.
	a->ipv6_data->cnf.mtu = 9000;
	// The route and the interface setting both stand at 9000 at this point. The new 1300 is also
	// below the learned 1400, so the exception has to come down with the route.
	rt6_mtu_change(a, 1300);
	EXPECT_EQ(follows->metrics->metrics[RTAX_MTU - 1], 1300u);
	EXPECT_EQ(dst_metric_raw(&c->dst, RTAX_MTU), 1300u);
}

TEST_F(ip6_route_del, default_routers_are_per_device_and_purged_unless_accept_ra_is_2)
{
	struct in6_addr r1 = kfib6_addr("fe80::1"), r2 = kfib6_addr("fe80::2");
	// Returns the router's route with a reference for the caller, apart from the one the tree
	// holds.
	struct fib6_info *d1 = rt6_add_dflt_router(net, &r1, a, RT6_ROUTER_PREF_HIGH, 1024);
	ASSERT_TRUE(d1);
	// RTF_GATEWAY is in the mask but not in the expected value, so the check also proves that it
	// is absent; a gateway is kept in the next hop.
	EXPECT_EQ(d1->flags & (RTF_ADDRCONF | RTF_DEFAULT | RTF_GATEWAY), RTF_ADDRCONF | RTF_DEFAULT);
	EXPECT_EQ(d1->flags & RTF_PREF_MASK, (u32)RT6_ROUTER_PREF_HIGH << 27);
	EXPECT_EQ(d1->protocol, RTPROT_RA);
	EXPECT_TRUE(tb->flags & FIB6_TABLE_DEFAULT_ROUTER);
	EXPECT_EQ(rt6_get_dflt_router(net, &r1, b), nullptr) << "only on the device it was learned on";
	struct fib6_info *again = rt6_add_dflt_router(net, &r1, a, RT6_ROUTER_PREF_HIGH, 1024);
	EXPECT_EQ(again, d1) << "an existing router is found, not doubled";
	// Finding the same router again took a second reference on the same route, which is dropped
	// separately.
	fib6_info_release(again);
	struct fib6_info *d2 = rt6_add_dflt_router(net, &r2, b, RT6_ROUTER_PREF_MEDIUM, 1024);
	ASSERT_TRUE(d2);
	// Gives up the references of the test only. The routes stay in the tree, where the lookups
	// after the purge look for them.
	fib6_info_release(d1);
	fib6_info_release(d2);

	// Exempts b alone, so the same purge must remove the router on a and spare the one on b.
	b->ipv6_data->cnf.accept_ra = 2;
	rt6_purge_dflt_routers(net);
	EXPECT_EQ(rt6_get_dflt_router(net, &r1, a), nullptr);
	struct fib6_info *kept = rt6_get_dflt_router(net, &r2, b);
	EXPECT_TRUE(kept);
	fib6_info_release(kept);
	// The table flag is expected to be clear after a purge, even with the router on b still
	// present.
	EXPECT_FALSE(tb->flags & FIB6_TABLE_DEFAULT_ROUTER);
	b->ipv6_data->cnf.accept_ra = 0;
}

TEST_F(ip6_route_del, a_router_turned_host_loses_its_default_route_and_clones)
{
	struct in6_addr r = kfib6_addr("fe80::1");
	struct fib6_info *d = rt6_add_dflt_router(net, &r, a, RT6_ROUTER_PREF_MEDIUM, 1024);
	ASSERT_TRUE(d);
	fib6_info_release(d);
	// This route goes through fe80::9 and not through the router under test, so it must survive
	// and lose only the clone.
	ASSERT_EQ(add_route(request("2001:db8::", 32, a, "fe80::9")), 0);
	struct fib6_lookup_result res = result_of(leaf("2001:db8::", 32));
	struct in6_addr dst = kfib6_addr("2001:db8::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &dst, nullptr);
	// The clone is shaped by hand like the result of a redirect: dynamic, cached, and with the
	// former router as its gateway.
	c->route_flags = RTF_GATEWAY | RTF_UP | RTF_DYNAMIC | RTF_CACHE;
	c->gateway_addr = r;
	ASSERT_EQ(rt6_exc_insert(c, &res), 0);
	rt6_clean_tohost(net, &r);
	EXPECT_EQ(rt6_get_dflt_router(net, &r, a), nullptr);
	EXPECT_EQ(stats().fib_rt_cache, 0u);
	EXPECT_EQ(routes("2001:db8::", 32), 1);
}

} // namespace
