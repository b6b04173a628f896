// IPv6 route entries: what an entry made from a FIB entry carries (error,
// handlers, gateway, metrics, device), the special entries and their
// counters, the advertised segment size, validity through serial numbers
// and the route generation, entries for FIB entries being freed, and the
// loopback device's registration and repeated unregistration.
#include "support/kroute6.h"
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/percpu.h>
#include <uapi/rtnetlink.h>
#include <net/dst.h>
#include <net/ipv6.h>

namespace {

using ip6_route_entries = kroute6_env;

struct reject_case {
	u8 type;
	int error;
	int (*input)(struct sk_buff *);
	int (*output)(struct net_namespace *, struct sock *, struct sk_buff *);
};

TEST_F(ip6_route_entries, reject_routes_give_the_error_and_handlers_of_their_type)
{
	const reject_case cases[] = {
		{RTN_UNICAST, 0, ip6_noroute_input, ip6_noroute_output},
		{RTN_BLACKHOLE, -EINVAL, ip6_blackhole_input, dst_discard_out},
		{RTN_UNREACHABLE, -EHOSTUNREACH, ip6_noroute_input, ip6_noroute_output},
		{RTN_PROHIBIT, -EACCES, ip6_prohibit_input, ip6_prohibit_output},
		{RTN_THROW, -EAGAIN, ip6_noroute_input, ip6_noroute_output},
		{RTN_NAT, -EINVAL, ip6_noroute_input, ip6_noroute_output},
		{RTN_POLICY_FAILED, -EACCES, ip6_policy_failed_input, ip6_policy_failed_output},
	};
	for (const reject_case &c : cases) {
		struct fib6_info *f = route("2001:db8::", 32);
		f->type = c.type;
		f->flags = RTF_REJECT | RTF_NONEXTHOP;
		struct fib6_lookup_result res = result_of(f);
		struct rt6_info *rt = rt6_entry_for_result(&res);
		ASSERT_NE(rt, net->ipv6.ip6_entry_noroute);
		EXPECT_EQ(rt->dst.error, c.error) << "type " << (int)c.type;
		EXPECT_EQ(rt->dst.input, c.input) << "type " << (int)c.type;
		EXPECT_EQ(rt->dst.output, c.output) << "type " << (int)c.type;
		EXPECT_EQ(rt->origin, f);
		dst_release(&rt->dst);
	}
}

TEST_F(ip6_route_entries, ordinary_entries_forward_deliver_or_take_multicast_input)
{
	struct fib6_info *fwd = route("2001:db8::", 32, "fe80::1");
	fib6_metric_set(fwd, RTAX_MTU, 1400);
	fwd->flags |= RTF_EXPIRES;
	struct fib6_info *mc = route("ff05::", 16);
	struct fib6_info *loc = route("2001:db8::5", 128);
	loc->type = RTN_LOCAL;
	loc->flags = RTF_LOCAL | RTF_NONEXTHOP;

	struct fib6_lookup_result res = result_of(fwd);
	unsigned int metric_refs = refcount_read(&fwd->metrics->refcnt);
	unsigned int idev_refs = refcount_read(&a->ipv6_data->refcnt);
	struct rt6_info *rt = rt6_entry_for_result(&res);
	EXPECT_EQ(rt->dst.error, 0);
	EXPECT_EQ(rt->dst.input, ip6_forward);
	EXPECT_EQ(rt->dst.output, ip6_output);
	EXPECT_EQ(rt->dst.dev, a);
	EXPECT_TRUE(rt->route_flags & RTF_GATEWAY);
	EXPECT_FALSE(rt->route_flags & RTF_EXPIRES) << "the FIB entry's lifetime is checked through origin";
	EXPECT_TRUE(ipv6_addr_same(&rt->gateway_addr, &fwd->fib6_nh->common.nhc_gw.ipv6));
	EXPECT_EQ(rt->dst_key.plen, 32);
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1400u) << "the FIB entry's metrics are shared";
	EXPECT_EQ(refcount_read(&fwd->metrics->refcnt), metric_refs + 1);
	EXPECT_EQ(rt->rt6i_idev, a->ipv6_data);
	EXPECT_EQ(refcount_read(&a->ipv6_data->refcnt), idev_refs + 1);
	EXPECT_EQ(refcount_read(&fwd->refcnt), 2u) << "the test's and the entry's";
	dst_release(&rt->dst);
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&fwd->metrics->refcnt), metric_refs) << "destruction gives back every reference";
	EXPECT_EQ(refcount_read(&a->ipv6_data->refcnt), idev_refs);
	EXPECT_EQ(refcount_read(&fwd->refcnt), 1u);

	res = result_of(mc);
	rt = rt6_entry_for_result(&res);
	EXPECT_EQ(rt->dst.input, ip6_mc_input);
	dst_release(&rt->dst);

	// A local route's copy lives on loopback: packets to the address are delivered.
	loc->fib6_nh->cpu_routes = (struct rt6_info **)alloc_percpu(struct rt6_info *);
	res = result_of(loc);
	rt = rt6_cpu_copy_alloc(&res);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.input, ip6_input);
	EXPECT_EQ(rt->dst.dev, lo);
	EXPECT_TRUE(rt->route_flags & RTF_PCPU);
	EXPECT_TRUE(rt->dst.flags & DST_UNCOUNTED);
	*per_cpu_ptr(loc->fib6_nh->cpu_routes, 0) = rt;
	EXPECT_EQ(refcount_read(&loc->refcnt), 2u);
	// Leaving a tree cuts the copies off their FIB entry, so the two can be freed.
	fib6_nh_drop_cached_routes(loc->fib6_nh, loc);
	EXPECT_EQ(rt->origin, nullptr);
	EXPECT_EQ(refcount_read(&loc->refcnt), 1u);
}

TEST_F(ip6_route_entries, advertised_segment_size_is_bounded_both_ways)
{
	const struct {
		u32 mtu;
		u32 advmss;
	} cases[] = {{1280, 1220}, {1300, 1240}, {1500, 1440}, {65575, 65515}, {65576, 65535}, {65600, 65535}};
	ASSERT_EQ(net->ipv6.ip6_rt_min_advmss, 1220);
	for (auto c : cases) {
		struct fib6_info *f = route("2001:db8::", 32);
		fib6_metric_set(f, RTAX_MTU, c.mtu);
		struct fib6_lookup_result res = result_of(f);
		struct rt6_info *rt = rt6_entry_for_result(&res);
		EXPECT_EQ(rt->dst.ops->default_advmss(&rt->dst), c.advmss) << "mtu " << c.mtu;
		dst_release(&rt->dst);
	}
	// Without an MTU metric the device record's setting counts, 1280 without a record.
	struct fib6_info *f = route("2001:db8::", 32);
	a->ipv6_data->cnf.mtu = 1492;
	struct fib6_lookup_result res = result_of(f);
	struct rt6_info *rt = rt6_entry_for_result(&res);
	EXPECT_EQ(rt6_entry_mtu(&rt->dst), 1492u);
	struct inet6_dev *idev = rt->rt6i_idev;
	a->ipv6_data = nullptr;
	EXPECT_EQ(rt6_entry_mtu(&rt->dst), 1280u);
	a->ipv6_data = idev;
	dst_release(&rt->dst);
}

TEST_F(ip6_route_entries, a_fib_entry_being_freed_yields_the_null_entry_or_nothing)
{
	struct fib6_info *f = route("2001:db8::", 32);
	f->fib6_nh->cpu_routes = (struct rt6_info **)alloc_percpu(struct rt6_info *);
	struct rt6_info *nr = net->ipv6.ip6_entry_noroute;
	unsigned int nr_refs = rcuref_read(&nr->dst.refcnt);
	struct fib6_lookup_result res = result_of(f);

	refcount_set(&f->refcnt, 0);
	struct rt6_info *rt = rt6_entry_for_result(&res);
	struct rt6_info *clone = rt6_clone_alloc(&res, &f->dst.addr, nullptr);
	struct rt6_info *copy = rt6_cpu_copy_alloc(&res);
	refcount_set(&f->refcnt, 1);
	EXPECT_EQ(rt, nr);
	EXPECT_EQ(rcuref_read(&nr->dst.refcnt), nr_refs + 1) << "the null entry comes with a reference";
	EXPECT_EQ(clone, nullptr);
	EXPECT_EQ(copy, nullptr);
	dst_release(&rt->dst);
	EXPECT_EQ(rcuref_read(&nr->dst.refcnt), nr_refs);

	// An entry whose count reached zero is replaced by the null entry with a reference.
	struct rt6_info *live = rt6_entry_for_result(&res);
	struct rt6_info *p = live;
	EXPECT_TRUE(rt6_hold_or_noroute(net, &p));
	EXPECT_EQ(p, live);
	dst_release(&live->dst);
	dst_release(&live->dst);
	rcu_test_end_grace_period();
}

TEST_F(ip6_route_entries, copies_of_object_routes_die_with_the_generation_plain_ones_with_the_node)
{
	struct fib6_info *plain = route("2001:db8::", 32);
	plain->fib6_nh->cpu_routes = (struct rt6_info **)alloc_percpu(struct rt6_info *);
	ASSERT_EQ(add(plain), 0);
	struct fib6_lookup_result res = result_of(plain);
	struct rt6_info *pc = rt6_cpu_copy_alloc(&res);
	ASSERT_TRUE(pc);
	EXPECT_EQ(pc->sernum, 0);
	u32 cookie = rt6_get_cookie(pc);
	EXPECT_EQ(cookie, (u32)plain->node->sernum);

	// The same FIB entry seen through a nexthop object: only the flag matters to the copy.
	plain->nh = (struct nexthop *)1;
	struct rt6_info *oc = rt6_cpu_copy_alloc(&res);
	plain->nh = nullptr;
	ASSERT_TRUE(oc);
	EXPECT_EQ(oc->sernum, atomic_read(&net->ipv6.route_generation));
	oc->sernum = atomic_read(&net->ipv6.route_generation) ?: 1;
	atomic_set(&net->ipv6.route_generation, oc->sernum);
	EXPECT_EQ(rt6_entry_check(&oc->dst, 0), &oc->dst);
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie), &pc->dst);

	atomic_inc(&net->ipv6.route_generation);
	EXPECT_EQ(rt6_entry_check(&oc->dst, 0), nullptr) << "a new generation";
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie), &pc->dst) << "the plain copy ignores the generation";
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie + 1), nullptr) << "its node's serial number moved";

	pc->dst.obsolete = DST_OBSOLETE_DEAD;
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie), nullptr) << "a dead entry";
	pc->dst.obsolete = DST_OBSOLETE_FORCE_CHK;
	plain->flags |= RTF_EXPIRES;
	plain->expires = jiffies - 1;
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie), nullptr) << "an expired FIB entry";
	plain->flags &= ~RTF_EXPIRES;
	rt6_entry_ifdown(&pc->dst, a);
	EXPECT_EQ(pc->origin, nullptr);
	EXPECT_EQ(rt6_entry_check(&pc->dst, cookie), nullptr) << "cut from its FIB entry";
	dst_release(&pc->dst);
	dst_release(&oc->dst);
	ASSERT_EQ(del(plain), 0);
}

TEST_F(ip6_route_entries, clones_are_host_entries_and_mark_anycast_prefixes)
{
	struct fib6_info *f = route("2001:db8::", 64);
	f->src.addr = kfib6_addr("2001:db8:9::");
	f->src.plen = 48;
	struct fib6_lookup_result res = result_of(f);
	struct in6_addr d = kfib6_addr("2001:db8::"), s = kfib6_addr("2001:db8:9::7");
	struct rt6_info *c = rt6_clone_alloc(&res, &d, &s);
	ASSERT_TRUE(c);
	EXPECT_TRUE(c->route_flags & RTF_CACHE);
	EXPECT_TRUE(c->route_flags & RTF_ANYCAST) << "the destination is the prefix address itself";
	EXPECT_EQ(c->dst_key.plen, 128);
	EXPECT_EQ(c->src_key.plen, 128);
	EXPECT_TRUE(ipv6_addr_same(&c->src_key.addr, &s));
	dst_release(&c->dst);

	struct fib6_info *g = route("2001:db8::", 64, "fe80::1");
	res = result_of(g);
	c = rt6_clone_alloc(&res, &d, &s);
	EXPECT_FALSE(c->route_flags & RTF_ANYCAST) << "never through a router";
	EXPECT_EQ(c->src_key.plen, 0);
	dst_release(&c->dst);
}

// A packet of IPv6 header only, routed to rt, received on dev.
static struct sk_buff *v6_packet(struct net_device *dev, struct rt6_info *rt, const struct in6_addr &daddr)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	EXPECT_TRUE(skb);
	skb_reset_network_header(skb);
	u8 *h = (u8 *)skb_put(skb, 40);
	memset(h, 0, 40);
	h[0] = 0x60;
	memcpy(h + 24, &daddr, 16);
	skb->dev = dev;
	skb_dst_set_noref(skb, &rt->dst);
	return skb;
}

TEST_F(ip6_route_entries, null_entry_counts_address_errors_no_routes_and_output_no_routes)
{
	struct rt6_info *nr = net->ipv6.ip6_entry_noroute;
	ASSERT_EQ(nr->dst.dev, lo) << "the special entries live on loopback";
	EXPECT_EQ(nr->dst.error, -ENETUNREACH);
	EXPECT_EQ(net->ipv6.ip6_entry_prohibit->dst.error, -EACCES);
	EXPECT_EQ(net->ipv6.ip6_entry_policy_failed->dst.error, -EACCES);
	EXPECT_EQ(net->ipv6.ip6_entry_blackhole->dst.error, -EINVAL);
	EXPECT_EQ(nr->dst.obsolete, DST_OBSOLETE_FORCE_CHK);
	EXPECT_EQ(nr->route_flags, RTF_REJECT | RTF_NONEXTHOP);
	u64 *mib = net->ipv6.mib6.ip6.mibs;
	u64 addr_err = mib[(int)ipv6_mib::InAddrErrors], in_nr = mib[(int)ipv6_mib::InNoRoutes],
	    out_nr = mib[(int)ipv6_mib::OutNoRoutes];

	EXPECT_EQ(nr->dst.input(v6_packet(a, nr, in6addr_any)), 0);
	EXPECT_EQ(mib[(int)ipv6_mib::InAddrErrors], addr_err + 1);
	EXPECT_EQ(mib[(int)ipv6_mib::InNoRoutes], in_nr) << "the unspecified destination is an address error";

	EXPECT_EQ(nr->dst.input(v6_packet(a, nr, kfib6_addr("2001:db8::1"))), 0);
	EXPECT_EQ(mib[(int)ipv6_mib::InNoRoutes], in_nr + 1);

	EXPECT_EQ(nr->dst.output(net, nullptr, v6_packet(a, nr, kfib6_addr("2001:db8::1"))), 0);
	EXPECT_EQ(mib[(int)ipv6_mib::OutNoRoutes], out_nr + 1);
	EXPECT_EQ(mib[(int)ipv6_mib::InNoRoutes], in_nr + 1);
}

TEST_F(ip6_route_entries, loopback_registration_attaches_and_repeated_unregistration_detaches_once)
{
	struct inet6_dev *lidev = lo->ipv6_data;
	unsigned int base = refcount_read(&lidev->refcnt);
	struct dev_notifier_info info = {};
	info.dev = lo;

	EXPECT_EQ(rt6_loopback_event(nullptr, NETDEV_REGISTER, &info), NOTIFY_OK);
	EXPECT_EQ(refcount_read(&lidev->refcnt), base + 4);
	EXPECT_EQ(net->ipv6.ip6_entry_blackhole->rt6i_idev, lidev);
	EXPECT_EQ(net->ipv6.fib6_null_entry->fib6_nh->common.nhc_dev, lo);
	EXPECT_EQ(rt6_loopback_event(nullptr, NETDEV_REGISTER, &info), NOTIFY_OK);
	EXPECT_EQ(refcount_read(&lidev->refcnt), base + 4) << "a replayed registration takes nothing more";

	EXPECT_EQ(rt6_loopback_event(nullptr, NETDEV_UNREGISTER, &info), NOTIFY_OK);
	EXPECT_EQ(refcount_read(&lidev->refcnt), base);
	EXPECT_EQ(net->ipv6.ip6_entry_noroute->rt6i_idev, nullptr);
	u8 state = lo->reg_state;
	lo->reg_state = REG_UNREGISTERED;
	EXPECT_EQ(rt6_loopback_event(nullptr, NETDEV_UNREGISTER, &info), NOTIFY_OK);
	lo->reg_state = state;
	EXPECT_EQ(refcount_read(&lidev->refcnt), base) << "the second report drops nothing";

	// Other devices are none of the route code's business here.
	info.dev = a;
	unsigned int arefs = refcount_read(&a->ipv6_data->refcnt);
	EXPECT_EQ(rt6_loopback_event(nullptr, NETDEV_REGISTER, &info), NOTIFY_OK);
	EXPECT_EQ(refcount_read(&a->ipv6_data->refcnt), arefs);
}

TEST_F(ip6_route_entries, blackhole_copy_keeps_keys_and_drops_everything)
{
	struct fib6_info *f = route("2001:db8::", 32, "fe80::1");
	f->fib6_nh->cpu_routes = (struct rt6_info **)alloc_percpu(struct rt6_info *);
	fib6_metric_set(f, RTAX_MTU, 1400);
	struct fib6_lookup_result res = result_of(f);
	struct rt6_info *pc = rt6_cpu_copy_alloc(&res);
	ASSERT_TRUE(pc);
	struct dst_entry *bh = ip6_blackhole_copy(net, &pc->dst);
	ASSERT_FALSE(IS_ERR(bh));
	auto *b6 = (struct rt6_info *)bh;
	EXPECT_EQ(bh->ops, &ip6_blackhole_entry_ops);
	EXPECT_EQ(bh->obsolete, DST_OBSOLETE_DEAD);
	EXPECT_EQ(bh->output, dst_discard_out);
	EXPECT_EQ(bh->dev, lo);
	EXPECT_FALSE(b6->route_flags & RTF_PCPU);
	EXPECT_TRUE(b6->route_flags & RTF_GATEWAY);
	EXPECT_EQ(dst_metric_raw(bh, RTAX_MTU), 1400u) << "a private copy of the metrics";
	EXPECT_FALSE(dst_metrics_read_only(bh));
	dst_release(bh);
	rcu_test_end_grace_period();
	EXPECT_EQ(refcount_read(&f->refcnt), 1u) << "the given route was released";
}

} // namespace
