// Input and output route lookups over a test-filled FIB: martians,
// error routes and their unreachables, forwarding and redirects, source
// and interface checks, the loopback and broadcast cases, on-link
// fallback, gateways, and reuse of the entry cached on the next hop.
#include <vector>

#include "support/kfib.h"
#include "support/kipv4.h"
#include "support/knetlink.h"
#include <net/route.h>
#include <net/dst.h>
#include <net/icmp.h>
#include <net/inetpeer.h>
#include <net/nf_route.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <zelvo/igmp.h>
#include <net/dst_metadata.h>
#include <zelvo/netfilter.h>
#include <zelvo/err.h>
#include <zelvo/jiffies.h>
#include <net/sock.h>
#include "support/krtnl.h"

// Checks what the route layer returns, caches and counts for flows and packets built by hand. The
// fixtures build on each other: route_output gives device a an address and a connected route,
// route_input adds local delivery, forwarding and packets, and route_lwt and route_query add
// tunnel states and a netlink socket. Output lookups go through route() and packets through
// input(), optionally followed by deliver(), which runs the chosen route's handler. The fixtures
// collect routes and packets in vectors and release them in TearDown, so a test that gives one
// away must take it out first. Counters and settings outlive a test, so counters are compared by
// difference and changed global settings are put back.
int blackhole_netdev_init(void);

namespace {
struct icmp_call {
	int type, code;
};
// Filled only by the replacement below and emptied by route_input's SetUp, since it outlives each
// test.
std::vector<icmp_call> icmp_sent;
} // namespace

// ICMP sends nothing yet; the test sees what the route layer asked of it.
extern "C" void __wrap__Z11__icmp_sendP7sk_buffiijPK10ip_options(struct sk_buff *, int type, int code, __be32,
								   const struct ip_options *)
{
	// The symbol above is the linker's --wrap form of the mangled __icmp_send, so changing that
	// function's parameter types changes the name this must carry. The packet is neither stored
	// nor freed here; it stays with the caller.
	icmp_sent.push_back({type, code});
}

namespace {

// In network byte order, like every address made by kfib_addr; device a owns it with a /24, so
// 10.1.0.x is on-link there.
constexpr __be32 A_ADDR = kfib_addr(10, 1, 0, 2);

struct route_output : kfib_env {
	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		// The test framework calls this once for each fixture class that inherits it, while the
		// static is shared by them all, so the two set-ups below run a single time per process.
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(blackhole_netdev_init(), 0);
			inet_peer_setup();
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(ifa);
		// Local and peer address are the same, which is how an ordinary, not point-to-point,
		// address is recorded.
		ifa->ifa_local = ifa->ifa_address = A_ADDR;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		// Five bytes: the four letters and the terminating zero.
		memcpy(ifa->ifa_label, "fiba", 5);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		// The connected route is inserted by hand; lookups for 10.1.0.x in the tests below match
		// this /24.
		ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
		ASSERT_TRUE(init_net.loopback);
	}
	void TearDown() override
	{
		// A failed ASSERT returns from the function on the spot, for instance between rtnl_lock
		// and rtnl_unlock in route_to_b, so this comes before any other clean-up.
		krtnl_release_after_failure();
		// One release per stored element, even when a cached route was returned twice and is in
		// the list twice: each lookup took its own reference.
		for (auto *rt : held)
			dst_release(&rt->dst);
		kfib_env::TearDown();
	}
	// dst/len through the gateway 10.1.0.1 on device a.
	struct fib_config via_gateway(__be32 dst, u8 len)
	{
		struct fib_config gw = kfib_route(dst, len);
		gw.fc_gw_family = 2;
		gw.fc_gw4 = kfib_addr(10, 1, 0, 1);
		gw.fc_oif = ifa();
		return gw;
	}
	// The lookup's answer: the route (kept until the test ends) or the error.
	long route(struct flowi4 &fl4, struct ipv4_route **out = nullptr)
	{
		// The flow is both input and output: the lookup writes the chosen source address and
		// device back into it. That is why the tests clear fl4 before using it again.
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		if (IS_ERR(rt))
			return PTR_ERR(rt);
		// The list owns the reference; the pointer handed out through out is only borrowed and
		// must not be released by the test. On an error nothing is stored and out is left
		// untouched.
		held.push_back(rt);
		if (out)
			*out = rt;
		return 0;
	}
	// One reference per element. A test that passes a reference on must remove the element, as
	// blackhole_and_clone_copy_the_route does.
	std::vector<struct ipv4_route *> held;
};

TEST_F(route_output, refused_flows)
{
	struct flowi4 fl4 = {};
	struct {
		const char *what;
		__be32 saddr, daddr;
		int oif; // 1: device a, 2: device b (closed), 99: no such device
		// 0x01 lifts the rule that the source must be an address of this host. The loopback row
		// sets it, so its -EINVAL cannot come from the ownership check, which answers -ENETUNREACH
		// in the first row.
		u8 flags;
		long err;
	} cases[] = {
		{"source owned by nobody", kfib_addr(10, 0, 0, 1), kfib_addr(10, 1, 0, 5), 0, 0, -ENETUNREACH},
		{"multicast source", kfib_addr(224, 0, 0, 5), kfib_addr(10, 1, 0, 5), 0, 0, -EINVAL},
		{"limited broadcast source", 0xffffffffu, kfib_addr(10, 1, 0, 5), 0, 0, -EINVAL},
		{"unknown output interface", 0, kfib_addr(10, 1, 0, 5), 99, 0, -ENODEV},
		{"down output interface", 0, kfib_addr(10, 1, 0, 5), 2, 0, -ENETUNREACH},
		{"no route and no interface", 0, kfib_addr(192, 0, 2, 1), 0, 0, -ENETUNREACH},
		{"loopback source on an Ethernet device", kfib_addr(127, 0, 0, 1), kfib_addr(10, 1, 0, 5), 0, 0x01,
		 -EINVAL},
	};
	// Closed before the loop so that the row with interface 2 finds an existing device that is
	// down, as opposed to 99, which does not exist at all.
	dev_close(b);
	for (auto &c : cases) {
		fl4 = {};
		fl4.saddr = c.saddr;
		fl4.daddr = c.daddr;
		fl4.flowi4_oif = c.oif == 1 ? ifa() : c.oif == 2 ? ifb() : c.oif;
		fl4.flowi4_flags = c.flags;
		EXPECT_EQ(route(fl4), c.err) << c.what;
	}
	// The same addresses as the table's first row with only the flag changed, so the switch from
	// -ENETUNREACH to success is due to the flag alone.
	fl4 = {};
	fl4.saddr = kfib_addr(10, 0, 0, 1);
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	fl4.flowi4_flags = 0x01;
	EXPECT_EQ(route(fl4), 0) << "any-source lets a foreign source through";
}

TEST_F(route_output, every_address_of_a_local_prefix_route_is_this_hosts)
{
	struct fib_config loc = kfib_route(kfib_addr(10, 78, 0, 0), 16, RT_TABLE_LOCAL);
	loc.fc_type = RTN_LOCAL;
	loc.fc_scope = RT_SCOPE_HOST;
	loc.fc_oif = init_net.loopback->ifindex;
	ASSERT_EQ(insert(loc, local_tb), 0) << msg();
	// The false argument asks for no device reference, so the returned pointer may be used only
	// inside this read-side section.
	rcu_read_lock();
	EXPECT_EQ(__ip_dev_find(&init_net, kfib_addr(10, 78, 3, 4), false), init_net.loopback);
	EXPECT_EQ(__ip_dev_find(&init_net, kfib_addr(10, 79, 3, 4), false), nullptr);
	rcu_read_unlock();

	// Answers from an address of the prefix leave from that address: to itself, and to a peer.
	struct ipv4_route *rt;
	struct flowi4 fl4 = {};
	fl4.saddr = fl4.daddr = kfib_addr(10, 78, 3, 4);
	// Source and destination are both in the local prefix, so the packet never leaves the host and
	// the route is on loopback.
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(rt->dst.dev, init_net.loopback);
	EXPECT_TRUE(rt->rt_flags & IPV4_RT_LOCAL);
	fl4 = {};
	fl4.saddr = kfib_addr(10, 78, 3, 4);
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	ASSERT_EQ(route(fl4, &rt), 0);
	// The source belongs to loopback's prefix but does not tie the packet to that device: the
	// destination alone chooses a.
	EXPECT_EQ(rt->dst.dev, a);
	fl4 = {};
	fl4.saddr = kfib_addr(10, 79, 3, 4);
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	EXPECT_EQ(route(fl4), -ENETUNREACH) << "outside the prefix the source is nobody's";
	ASSERT_EQ(remove(loc, local_tb), 0);
}

TEST_F(route_output, destination_zero_is_loopback)
{
	struct flowi4 fl4 = {};
	struct ipv4_route *rt;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(fl4.saddr, kfib_addr(127, 0, 0, 1));
	EXPECT_EQ(fl4.daddr, kfib_addr(127, 0, 0, 1));
	EXPECT_EQ(rt->dst.dev, init_net.loopback);
	EXPECT_EQ(fl4.flowi4_oif, init_net.loopback->ifindex);
	EXPECT_EQ(rt->rt_type, RTN_LOCAL);
	EXPECT_TRUE(rt->rt_flags & IPV4_RT_LOCAL);
}

TEST_F(route_output, limited_broadcast_out_an_interface)
{
	// The statistics run on across tests, so only the growth by one is checked and never an
	// absolute value.
	u32 mc_before = rt_cache_stat->out_slow_mc;
	struct flowi4 fl4 = {};
	fl4.daddr = 0xffffffffu;
	fl4.flowi4_oif = ifa();
	struct ipv4_route *rt;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(fl4.saddr, A_ADDR) << "a link-scope source of the device";
	EXPECT_EQ(rt->dst.dev, a);
	EXPECT_EQ(rt->rt_type, RTN_BROADCAST);
	// The local flag comes with the broadcast flag because the sending host is itself a receiver
	// of the broadcast.
	EXPECT_EQ(rt->rt_flags, IPV4_RT_BROADCAST | IPV4_RT_LOCAL);
	EXPECT_EQ(rt->rt_iif, ifa());
	EXPECT_EQ(rt_cache_stat->out_slow_mc, mc_before + 1);
}

TEST_F(route_output, no_route_but_an_interface_is_on_link)
{
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(192, 0, 2, 9);
	fl4.flowi4_oif = ifa();
	struct ipv4_route *rt;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(rt->dst.dev, a);
	EXPECT_EQ(rt->rt_type, RTN_UNICAST);
	EXPECT_EQ(fl4.saddr, A_ADDR);
	EXPECT_EQ(rt->rt_gw_family, 0) << "no FIB entry: the packet's destination is the next hop";
	EXPECT_FALSE(rt->rt_uses_gateway);
	// Without a FIB entry there is no next hop to cache the route on, so it is put on the uncached
	// list instead.
	EXPECT_FALSE(list_empty(&rt->dst.uncached_link));
}

TEST_F(route_output, one_entry_per_next_hop_until_a_flush)
{
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	// Counts routes built by the slow path. Three lookups follow but only two builds are expected:
	// the first one and the one after the flush.
	u32 built = rt_cache_stat->out_slow_tot;
	struct ipv4_route *first, *second, *third;
	ASSERT_EQ(route(fl4, &first), 0);
	EXPECT_EQ(fl4.saddr, A_ADDR);
	EXPECT_EQ(first->rt_type, RTN_UNICAST);
	EXPECT_EQ(first->dst.dev, a);
	EXPECT_FALSE(first->rt_uses_gateway);
	fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 77);
	ASSERT_EQ(route(fl4, &second), 0);
	EXPECT_EQ(second, first) << "another destination behind the same next hop";
	EXPECT_EQ(rt_cache_stat->out_slow_tot, built + 1);
	// The flush makes the cached entry stale but does not free it. Since held still has a
	// reference to first, its memory cannot be reused for third, and the comparison of pointers
	// below is meaningful.
	rt_cache_flush(&init_net);
	fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	ASSERT_EQ(route(fl4, &third), 0);
	EXPECT_NE(third, first) << "a flushed entry is rebuilt";
	EXPECT_EQ(rt_cache_stat->out_slow_tot, built + 2);
}

TEST_F(route_output, gateway_routes_and_their_mtu)
{
	ASSERT_EQ(insert(via_gateway(kfib_addr(10, 5, 0, 0), 16)), 0);
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 5, 3, 3);
	struct ipv4_route *rt;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_TRUE(rt->rt_uses_gateway);
	EXPECT_EQ(rt->rt_gw_family, 2);
	EXPECT_EQ(rt->rt_gw4, kfib_addr(10, 1, 0, 1));
	// Set here so that the expected value does not depend on what the device started with; a route
	// without a tunnel state reports the device's full MTU.
	a->mtu = 1500;
	EXPECT_EQ(rt->dst.ops->mtu(&rt->dst), 1500u);
}

TEST_F(route_output, flows_with_a_protocol_name_their_device)
{
	struct flowi4 plain = {};
	plain.daddr = kfib_addr(10, 1, 0, 5);
	struct ipv4_route *rt = nullptr;
	// This first lookup fills the cache on the next hop, so the second one, through the other
	// entry point, has an entry to find.
	ASSERT_EQ(route(plain, &rt), 0);

	// No IPsec policy applies: the same cached entry, with the output device in the flow.
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	fl4.flowi4_proto = 17;
	struct ipv4_route *flow_rt = ip_route_output_flow(&init_net, &fl4, nullptr);
	ASSERT_FALSE(IS_ERR(flow_rt));
	// This lookup bypasses route(), so its reference has to be handed to the list by hand.
	held.push_back(flow_rt);
	EXPECT_EQ(flow_rt, rt);
	EXPECT_EQ(fl4.flowi4_oif, ifa());
	EXPECT_EQ(fl4.saddr, A_ADDR);
}

TEST_F(route_output, tunnel_routes_refuse_loops_and_use_the_tunnel_cache)
{
	struct ip_tunnel_info info = {};
	info.key.u.ipv4.dst = kfib_addr(10, 1, 0, 5);
	info.key.tos = 0xff;
	ASSERT_EQ(dst_cache_init(&info.dst_cache, GFP_KERNEL), 0);
	jiffies_64 += 1; // a slot filled in the jiffy of the cache's reset never hits
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_TRUE(skb);
	skb->mark = 3;

	__be32 saddr = 0;
	// Out of device b's tunnel: found, and kept in the cache.
	struct ipv4_route *rt = ip_route_output_tunnel(skb, b, &init_net, &saddr, &info, 17, true);
	ASSERT_FALSE(IS_ERR(rt));
	EXPECT_EQ(rt->dst.dev, a);
	EXPECT_EQ(saddr, A_ADDR);
	// The cache answers for the tunnel, whatever its key says now.
	info.key.u.ipv4.dst = kfib_addr(192, 0, 2, 1);
	saddr = 0;
	struct ipv4_route *cached = ip_route_output_tunnel(skb, b, &init_net, &saddr, &info, 17, true);
	EXPECT_EQ(cached, rt) << "from the tunnel's cache";
	EXPECT_EQ(saddr, A_ADDR);
	// Each call returned a reference of its own, and neither is in held, so both are dropped here.
	dst_release(&cached->dst);
	dst_release(&rt->dst);
	// No route and no cache: net unreachable, whatever the lookup said.
	EXPECT_EQ(ip_route_output_tunnel(skb, b, &init_net, &saddr, &info, 17, false), ERR_PTR(-ENETUNREACH));
	info.key.u.ipv4.dst = kfib_addr(10, 1, 0, 5);

	// A route back out of the tunnel device itself is a loop; nothing goes into the cache.
	dst_cache_reset_now(&info.dst_cache);
	// Cleared so that the check below can tell that a refused lookup does not write a source
	// address.
	saddr = 0;
	EXPECT_EQ(ip_route_output_tunnel(skb, a, &init_net, &saddr, &info, 17, false), ERR_PTR(-ELOOP));
	// The second call allows the cache, so the empty cache two lines down shows that the looping
	// route is refused before it is stored, not after.
	EXPECT_EQ(ip_route_output_tunnel(skb, a, &init_net, &saddr, &info, 17, true), ERR_PTR(-ELOOP));
	EXPECT_EQ(saddr, 0u);
	EXPECT_EQ(dst_cache_get(&info.dst_cache), nullptr);
	kfree_skb(skb);
	// After the packet is gone the cache is destroyed too; info is on the stack, so nothing may
	// keep using it past this test.
	dst_cache_destroy(&info.dst_cache);
}

TEST_F(route_output, blackhole_and_clone_copy_the_route)
{
	ASSERT_EQ(insert(via_gateway(kfib_addr(10, 5, 0, 0), 16)), 0);
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 5, 0, 9);
	struct ipv4_route *rt;
	ASSERT_EQ(route(fl4, &rt), 0);
	// The blackhole call further down consumes the reference to rt. Left in the list, it would be
	// released a second time in TearDown.
	held.clear();

	// The clone is a separate entry with a reference of its own: it takes b as its device and the
	// remaining fields from rt, and rt stays usable for the blackhole call.
	struct ipv4_route *clone = rt_dst_clone(b, rt);
	ASSERT_TRUE(clone);
	EXPECT_EQ(clone->dst.dev, b);
	EXPECT_EQ(clone->rt_gw4, rt->rt_gw4);
	EXPECT_EQ(clone->rt_type, rt->rt_type);
	EXPECT_EQ(clone->rt_iif, rt->rt_iif);
	EXPECT_EQ(clone->dst.output, rt->dst.output);
	// A check that returns the entry itself means it is still valid; null means the holder has to
	// look the route up again.
	EXPECT_EQ(clone->dst.ops->check(&clone->dst, 0), &clone->dst);
	dst_release(&clone->dst);

	struct ipv4_route *bh = ipv4_blackhole_route(&init_net, rt); // takes rt's reference
	ASSERT_FALSE(IS_ERR(bh));
	EXPECT_EQ(bh->dst.dev, init_net.loopback);
	EXPECT_EQ(bh->rt_gw4, kfib_addr(10, 1, 0, 1));
	EXPECT_TRUE(bh->rt_uses_gateway);
	EXPECT_EQ(bh->rt_type, RTN_UNICAST);
	// Packets sent through the copy are dropped, yet the gateway, type and flags of the real route
	// can still be read from it.
	EXPECT_EQ(bh->dst.output, dst_discard_out);
	EXPECT_EQ(bh->dst.ops->check(&bh->dst, 0), nullptr) << "a blackhole entry never validates";
	dst_release(&bh->dst);
}

// ---- Input ----

struct route_input : route_output {
	void SetUp() override
	{
		route_output::SetUp();
		icmp_sent.clear();
		local_addr(A_ADDR);
		conf(a, IN4CONF_FORWARDING, 1);
		conf(b, IN4CONF_FORWARDING, 1);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		// Packets go first, then the routes in the base class, because a packet can still point to
		// a route.
		for (auto *skb : packets)
			kfree_skb(skb);
		route_output::TearDown();
	}
	void local_addr(__be32 addr)
	{
		// A host route of type local: prefix length 32 and host scope, placed in the local table
		// rather than in the main one.
		struct fib_config loc = on_a(addr, 32, RT_SCOPE_HOST);
		loc.fc_type = RTN_LOCAL;
		loc.fc_table = RT_TABLE_LOCAL;
		ASSERT_EQ(insert(loc, local_tb), 0);
	}
	// Writes the device's own value directly, without going through the settings files, so nothing
	// is flushed as a side effect of this helper.
	static void conf(struct net_device *dev, int n, int v) { ipv4_devconf_set(&__in_dev_get_rtnl(dev)->cnf, n, v); }
	struct sk_buff *packet(__be32 saddr, __be32 daddr, u8 proto = 17)
	{
		// Builds a packet as if device a had just received it. 0x0800 is the Ethernet type of
		// IPv4, and the default protocol 17 is UDP. The fixture owns the packet until a test
		// removes it from packets.
		struct sk_buff *skb = ktest_ipv4_packet(nullptr, 0, saddr, daddr, nullptr);
		EXPECT_TRUE(skb);
		skb->dev = a;
		skb->protocol = htons(0x0800);
		ipv4_hdr(skb)->protocol = proto;
		packets.push_back(skb);
		return skb;
	}
	// The lookup's result; the packet's route is at route_of(skb).
	int input(struct sk_buff *skb)
	{
		const struct ipv4_header *iph = ipv4_hdr(skb);
		// A return of 0 means that a route was attached, not that the packet can be delivered: an
		// error route also gives 0 and keeps its reason in dst.error.
		return ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
	}
	static struct ipv4_route *route_of(struct sk_buff *skb) { return skb_ipv4_route(skb); }
	// Runs the route's input function, which takes the packet.
	void deliver(struct sk_buff *skb)
	{
		// The handler consumes the packet, so it leaves the list first; otherwise TearDown would
		// free it again.
		std::erase(packets, skb);
		// The route may be attached without a reference, so it is used under the RCU read lock.
		rcu_read_lock();
		skb_dst(skb)->input(skb);
		rcu_read_unlock();
	}
	// Owned packets, freed in TearDown. Anything that passes a packet to a consuming function has
	// to erase it here beforehand.
	std::vector<struct sk_buff *> packets;
};

TEST_F(route_input, martians)
{
	struct {
		const char *what;
		__be32 saddr, daddr;
		int err;
		// Chooses which of the two counters must grow; the other one must stay as it was, so each
		// refusal is charged to exactly one side.
		bool martian_src;
	} cases[] = {
		{"from 0.0.0.0 to a unicast address", 0, A_ADDR, -EINVAL, true},
		{"to 0.0.0.0 from a unicast address", kfib_addr(10, 1, 0, 9), 0, -EINVAL, false},
		{"from a multicast address", kfib_addr(224, 0, 0, 5), A_ADDR, -EINVAL, true},
		{"from the limited broadcast", 0xffffffffu, A_ADDR, -EINVAL, true},
		{"to loopback on an Ethernet device", kfib_addr(10, 1, 0, 9), kfib_addr(127, 0, 0, 1), -EINVAL, false},
		{"from loopback on an Ethernet device", kfib_addr(127, 0, 0, 1), A_ADDR, -EINVAL, true},
		{"from one of our own addresses", A_ADDR, A_ADDR, -EINVAL, true},
	};
	for (auto &c : cases) {
		// Read again for each row, since every earlier row has already raised one of them.
		u32 src = rt_cache_stat->in_martian_src, dst = rt_cache_stat->in_martian_dst;
		struct sk_buff *skb = packet(c.saddr, c.daddr);
		EXPECT_EQ(input(skb), c.err) << c.what;
		EXPECT_FALSE(skb_dst(skb)) << c.what;
		EXPECT_EQ(rt_cache_stat->in_martian_src, src + (c.martian_src ? 1 : 0)) << c.what;
		EXPECT_EQ(rt_cache_stat->in_martian_dst, dst + (c.martian_src ? 0 : 1)) << c.what;
	}
	// The device's route_localnet lets loopback addresses through (to no route here: an error route).
	conf(a, IN4CONF_ROUTE_LOCALNET, 1);
	struct sk_buff *skb = packet(kfib_addr(10, 1, 0, 9), kfib_addr(127, 0, 0, 1));
	EXPECT_EQ(input(skb), 0);
	ASSERT_TRUE(skb_dst(skb));
	EXPECT_EQ(route_of(skb)->rt_type, RTN_UNREACHABLE);
}

TEST_F(route_input, broadcast_from_nowhere_is_accepted_unchecked)
{
	u32 brd = rt_cache_stat->in_brd;
	// A host that has no address yet sends like this, as a DHCP client does; the same zero source
	// towards a unicast address is refused in the martians test.
	struct sk_buff *skb = packet(0, 0xffffffffu);
	ASSERT_EQ(input(skb), 0);
	struct ipv4_route *rt = route_of(skb);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->rt_type, RTN_BROADCAST);
	EXPECT_EQ(rt->rt_flags, IPV4_RT_BROADCAST | IPV4_RT_LOCAL);
	EXPECT_TRUE(rt->rt_is_input);
	// The entry is for received packets only, so its output function is the one that reports
	// misuse.
	EXPECT_EQ(rt->dst.output, ip_rt_bug);
	EXPECT_EQ(rt_cache_stat->in_brd, brd + 1);
}

TEST_F(route_input, local_delivery_reuses_the_cached_entry)
{
	struct sk_buff *one = packet(kfib_addr(10, 1, 0, 9), A_ADDR), *two = packet(kfib_addr(10, 1, 0, 10), A_ADDR);
	// Two packets from different senders follow, and the counter may grow by only one: the entry
	// belongs to the next hop, not to the sender.
	u32 built = rt_cache_stat->in_slow_tot;
	ASSERT_EQ(input(one), 0);
	ASSERT_EQ(input(two), 0);
	struct ipv4_route *rt = route_of(one);
	ASSERT_TRUE(rt);
	EXPECT_EQ(route_of(two), rt) << "one entry on the next hop";
	EXPECT_EQ(rt_cache_stat->in_slow_tot, built + 1);
	EXPECT_EQ(rt->rt_type, RTN_LOCAL);
	EXPECT_TRUE(rt->rt_flags & IPV4_RT_LOCAL);
	// Local routes are bound to loopback whatever device the packet came in on; the receiving
	// device is kept in rt_iif.
	EXPECT_EQ(rt->dst.dev, init_net.loopback);
	EXPECT_EQ(rt->rt_iif, ifa());
	rt_cache_flush(&init_net);
	struct sk_buff *three = packet(kfib_addr(10, 1, 0, 9), A_ADDR);
	ASSERT_EQ(input(three), 0);
	EXPECT_NE(route_of(three), rt) << "a flush makes the next packet build a new entry";
}

TEST_F(route_input, forwarding_and_redirects)
{
	ASSERT_EQ(insert([&] {
			  struct fib_config c = kfib_route(kfib_addr(10, 3, 0, 0), 24);
			  c.fc_oif = ifb();
			  c.fc_scope = RT_SCOPE_LINK;
			  return c;
		  }()),
		  0);
	ASSERT_EQ(insert(via_gateway(kfib_addr(10, 4, 0, 0), 24)), 0);
	conf(a, IN4CONF_SEND_REDIRECTS, 1);

	u32 built = rt_cache_stat->in_slow_tot;
	struct sk_buff *one = packet(kfib_addr(10, 1, 0, 9), kfib_addr(10, 3, 0, 5));
	struct sk_buff *two = packet(kfib_addr(10, 1, 0, 9), kfib_addr(10, 3, 0, 6));
	ASSERT_EQ(input(one), 0);
	ASSERT_EQ(input(two), 0);
	struct ipv4_route *rt = route_of(one);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.dev, b);
	EXPECT_TRUE(rt->rt_is_input);
	EXPECT_EQ(route_of(two), rt) << "two packets to one next hop share its cached entry";
	EXPECT_EQ(rt_cache_stat->in_slow_tot, built + 1);
	// In over a and out over b: the sender could not have used a shorter path, so no redirect is
	// marked.
	EXPECT_FALSE(ip_cb(one)->flags & IP_CB_DOREDIRECT);

	// Back out of the interface it came in on, from an on-link sender.
	struct sk_buff *hairpin = packet(kfib_addr(10, 1, 0, 9), kfib_addr(10, 4, 0, 5));
	ASSERT_EQ(input(hairpin), 0);
	EXPECT_EQ(route_of(hairpin)->dst.dev, a);
	EXPECT_TRUE(route_of(hairpin)->rt_uses_gateway);
	EXPECT_TRUE(ip_cb(hairpin)->flags & IP_CB_DOREDIRECT);
}

// A packet sent back out of its interface draws a redirect for a sender the medium is shared with:
// any directly connected sender when "shared_media" is on, one on a subnet of the interface when off.
TEST_F(route_input, shared_media_decides_which_hairpinned_senders_get_a_redirect)
{
	ASSERT_EQ(insert(via_gateway(kfib_addr(10, 4, 0, 0), 24)), 0);
	// 10.6.0.0/24 is reached directly over a, but no address of a is in it.
	ASSERT_EQ(insert(on_a(kfib_addr(10, 6, 0, 0), 24)), 0);
	conf(a, IN4CONF_SEND_REDIRECTS, 1);
	struct {
		int shared_media;
		__be32 sender;
		bool redirect;
	} cases[] = {
		{1, kfib_addr(10, 6, 0, 9), true},
		{0, kfib_addr(10, 6, 0, 9), false},
		{0, kfib_addr(10, 1, 0, 9), true},
	};
	// Both the namespace-wide and the device's value are saved, because both are changed in the
	// loop.
	const int all_before = ipv4_devconf_all_get(&init_net, IN4CONF_SHARED_MEDIA);
	const int a_before = IN_DEV_CONF_GET(__in_dev_get_rtnl(a), IN4CONF_SHARED_MEDIA);
	for (auto &c : cases) {
		// Both values are set alike so that the outcome does not depend on how the two are
		// combined.
		ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_SHARED_MEDIA, c.shared_media);
		conf(a, IN4CONF_SHARED_MEDIA, c.shared_media);
		// Every row has the same destination and next hop, so without a flush a later row could
		// get the entry built under the earlier setting.
		rt_cache_flush(&init_net);
		struct sk_buff *skb = packet(c.sender, kfib_addr(10, 4, 0, 5));
		ASSERT_EQ(input(skb), 0);
		ASSERT_EQ(route_of(skb)->dst.dev, a);
		EXPECT_EQ((ip_cb(skb)->flags & IP_CB_DOREDIRECT) != 0, c.redirect)
			<< "shared_media " << c.shared_media << ", sender " << std::hex << ntohl(c.sender);
	}
	// The namespace-wide value would otherwise carry over into later tests.
	ipv4_devconf_set(init_net.ipv4.devconf_all, IN4CONF_SHARED_MEDIA, all_before);
	conf(a, IN4CONF_SHARED_MEDIA, a_before);
}

TEST_F(route_input, error_routes_and_their_unreachables)
{
	// Forwarding off: a foreign destination is an error route 113, dropped without ICMP.
	conf(a, IN4CONF_FORWARDING, 0);
	struct sk_buff *skb = packet(kfib_addr(10, 1, 0, 9), kfib_addr(10, 1, 0, 20));
	ASSERT_EQ(input(skb), 0);
	struct ipv4_route *rt = route_of(skb);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.error, EHOSTUNREACH);
	EXPECT_EQ(rt->dst.input, ip_error);
	EXPECT_FALSE(rt->rt_flags & IPV4_RT_LOCAL);
	u64 addr_errors = ip_stats_read(&init_net, ip_mib::InAddrErrors);
	u64 no_routes = ip_stats_read(&init_net, ip_mib::InNoRoutes);
	deliver(skb);
	EXPECT_TRUE(icmp_sent.empty());
	// With forwarding off the drop counts as a wrongly addressed packet and not as a missing
	// route, hence one counter moves and the other stays.
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::InAddrErrors), addr_errors + 1);
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::InNoRoutes), no_routes);

	// Forwarding on, no route: net unreachable, a burst of 5, then one per second.
	conf(a, IN4CONF_FORWARDING, 1);
	// Eight packets from one sender: all eight raise InNoRoutes, but only the first five draw a
	// message, as the limit applies to replies and not to the counting.
	for (int i = 0; i < 8; i++) {
		skb = packet(kfib_addr(10, 1, 0, 33), kfib_addr(192, 0, 2, 1));
		ASSERT_EQ(input(skb), 0);
		EXPECT_EQ(route_of(skb)->dst.error, ENETUNREACH);
		deliver(skb);
	}
	ASSERT_EQ(icmp_sent.size(), 5u);
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::InNoRoutes), no_routes + 8) << "each one counted, sent or not";
	EXPECT_EQ(ip_stats_read(&init_net, ip_mib::InAddrErrors), addr_errors + 1);
	EXPECT_EQ(icmp_sent[0].type, ICMP_TYPE_DEST_UNREACH);
	EXPECT_EQ(icmp_sent[0].code, 0);
	// One second earns one more message. Two packets follow, so the total goes from 5 to 6 and the
	// second packet is dropped silently.
	jiffies_64 += HZ;
	for (int i = 0; i < 2; i++) {
		skb = packet(kfib_addr(10, 1, 0, 33), kfib_addr(192, 0, 2, 1));
		ASSERT_EQ(input(skb), 0);
		deliver(skb);
	}
	EXPECT_EQ(icmp_sent.size(), 6u) << "one more after a second";
	skb = packet(kfib_addr(10, 1, 0, 34), kfib_addr(192, 0, 2, 1));
	ASSERT_EQ(input(skb), 0);
	deliver(skb);
	EXPECT_EQ(icmp_sent.size(), 7u) << "another source has its own bucket";
}

TEST_F(route_input, multicast_from_nowhere)
{
	struct sk_buff *all_hosts = packet(0, kfib_addr(224, 0, 0, 1));
	ASSERT_EQ(input(all_hosts), 0);
	ASSERT_TRUE(route_of(all_hosts));
	EXPECT_EQ(route_of(all_hosts)->rt_type, RTN_MULTICAST);
	EXPECT_EQ(route_of(all_hosts)->rt_flags, IPV4_RT_MULTICAST | IPV4_RT_LOCAL);

	conf(a, IN4CONF_MC_FORWARDING, 1);
	EXPECT_EQ(input(packet(0, kfib_addr(239, 1, 1, 1))), -EINVAL) << "only IGMP may come from 0.0.0.0";
	// The same addresses as the packet just refused; only the protocol differs, 2 for IGMP in
	// place of UDP.
	struct sk_buff *igmp = packet(0, kfib_addr(239, 1, 1, 1), 2);
	ASSERT_EQ(input(igmp), 0);
	// No local flag: the host has not joined this group, so the packet is only for forwarding.
	EXPECT_EQ(route_of(igmp)->rt_flags, IPV4_RT_MULTICAST);
	EXPECT_EQ(input(packet(kfib_addr(10, 1, 0, 9), kfib_addr(239, 1, 1, 2))), 0);
	// The packet accepted one line above is sent again with the switch off, so its refusal is due
	// to the setting alone.
	conf(a, IN4CONF_MC_FORWARDING, 0);
	EXPECT_EQ(input(packet(kfib_addr(10, 1, 0, 9), kfib_addr(239, 1, 1, 2))), -EINVAL)
		<< "a group nobody joined, not forwarded";
}

// ---- Tunnel states on next hops ----

namespace {
int lwt_outputs, lwt_inputs;
int lwt_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	// An output function owns the packet it is given, so it frees it after counting; the same
	// holds for the input function.
	lwt_outputs++;
	kfree_skb(skb);
	return 0;
}
int lwt_input(struct sk_buff *skb)
{
	lwt_inputs++;
	kfree_skb(skb);
	return 0;
}
// The kind reports itself as one attribute 1 holding 0xabcd.
int lwt_fill(struct sk_buff *skb, struct lwtunnel_state *) { return nla_put_u32(skb, 1, 0xabcd); }
// Must agree with what the fill function writes: a four-byte value plus its attribute header, 8
// bytes together.
int lwt_size(struct lwtunnel_state *) { return nla_total_size(4); }
const struct lwtunnel_encap_ops lwt_kind = {
	.output = lwt_output, .input = lwt_input, .fill_encap = lwt_fill, .get_encap_size = lwt_size};
constexpr unsigned int LWT_KIND = LWTUNNEL_ENCAP_SEG6;
} // namespace

struct route_lwt : route_input {
	void SetUp() override
	{
		route_input::SetUp();
		lwt_outputs = lwt_inputs = 0;
		ASSERT_EQ(lwtunnel_encap_add_ops(&lwt_kind, LWT_KIND), 0);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		// The next hops let go of their states; entries still holding one free it last.
		for (auto *nhc : tunnelled) {
			// The pointer is cleared before the reference is dropped, so the next hop never points
			// to a state that may already be freed.
			struct lwtunnel_state *lws = nhc->nhc_lwtstate;
			nhc->nhc_lwtstate = nullptr;
			lwtstate_put(lws);
		}
		route_input::TearDown();
		// Unregistered last: releasing the held routes in the base class can free the final
		// states, and these belong to the kind.
		EXPECT_EQ(lwtunnel_encap_del_ops(&lwt_kind, LWT_KIND), 0);
	}
	// Gives the next hop that daddr's route in tb uses a state of the test kind.
	struct lwtunnel_state *tunnel(__be32 daddr, u16 flags, struct fib_table *tb = nullptr)
	{
		struct fib_result res = {};
		// The lookup serves only to find the next hop that the route uses; the state is then hung
		// directly on it.
		EXPECT_EQ(lookup(daddr, &res, 0, 0, tb), 0);
		if (!res.nhc)
			return nullptr;
		struct lwtunnel_state *lws = lwtunnel_state_alloc(0);
		lws->type = LWT_KIND;
		lws->flags = flags;
		// The single reference belongs to the next hop and is dropped in TearDown; the returned
		// pointer is borrowed.
		atomic_set(&lws->refcnt, 1);
		// Tests call this before the first lookup through the next hop, because a cached entry is
		// returned as it was built.
		res.nhc->nhc_lwtstate = lws;
		tunnelled.push_back(res.nhc);
		return lws;
	}
	std::vector<struct fib_nh_common *> tunnelled;
};

TEST_F(route_lwt, states_take_over_the_functions_they_ask_for)
{
	// Output: both redirections on a sent route; the kind gets the packet.
	struct lwtunnel_state *lws =
		tunnel(kfib_addr(10, 1, 0, 0), LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_INPUT_REDIRECT);
	ASSERT_TRUE(lws);
	// Set before the lookup; the MTU check below expects exactly these 100 bytes to be missing
	// from the device's value.
	lws->headroom = 100;
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	struct ipv4_route *rt = nullptr;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(rt->dst.lwt, lws);
	EXPECT_EQ(ipv4_mtu(&rt->dst), a->mtu - 100) << "the tunnel's headers come off the MTU";
	EXPECT_EQ(rt->dst.output, lwtunnel_output);
	// The redirection swaps the route's function and keeps the replaced one in the state, so that
	// the kind can pass the packet on to it later.
	EXPECT_EQ(lws->saved_output, ip_output);
	EXPECT_EQ(rt->dst.input, lwtunnel_input);
	struct sk_buff *skb = packet(A_ADDR, fl4.daddr);
	// The kind frees the packet, so the fixture has to forget it before it is sent.
	std::erase(packets, skb);
	// The packet needs a reference of its own, since skb_dst_set hands it over and freeing the
	// packet drops it; the one in held stays untouched.
	ASSERT_TRUE(dst_hold_live(&rt->dst));
	skb_dst_set(skb, &rt->dst);
	EXPECT_EQ(rt->dst.output(&init_net, nullptr, skb), 0);
	EXPECT_EQ(lwt_outputs, 1);
	struct ipv4_route *again = nullptr;
	ASSERT_EQ(route(fl4, &again), 0);
	EXPECT_EQ(again, rt) << "the cached entry keeps its redirection";

	// Forwarded: the input redirection stands in front of forwarding.
	ASSERT_EQ(insert([&] {
			  struct fib_config c = kfib_route(kfib_addr(10, 3, 0, 0), 24);
			  c.fc_oif = ifb();
			  c.fc_scope = RT_SCOPE_LINK;
			  return c;
		  }()),
		  0);
	struct lwtunnel_state *fwd = tunnel(kfib_addr(10, 3, 0, 0), LWTUNNEL_STATE_INPUT_REDIRECT);
	ASSERT_TRUE(fwd);
	skb = packet(kfib_addr(10, 1, 0, 9), kfib_addr(10, 3, 0, 5));
	ASSERT_EQ(input(skb), 0);
	EXPECT_EQ(route_of(skb)->dst.input, lwtunnel_input);
	EXPECT_EQ(fwd->saved_input, ip_forward);
	// The state asks for input only, so output keeps its ordinary function.
	EXPECT_EQ(route_of(skb)->dst.output, ip_output) << "not asked for";
	deliver(skb);
	EXPECT_EQ(lwt_inputs, 1);

	// Local delivery too.
	struct lwtunnel_state *loc = tunnel(A_ADDR, LWTUNNEL_STATE_INPUT_REDIRECT, local_tb);
	ASSERT_TRUE(loc);
	skb = packet(kfib_addr(10, 1, 0, 9), A_ADDR);
	ASSERT_EQ(input(skb), 0);
	EXPECT_EQ(route_of(skb)->dst.input, lwtunnel_input);
	EXPECT_EQ(loc->saved_input, ip_local_deliver);
}

TEST_F(route_lwt, a_state_without_redirections_changes_nothing_but_is_reported)
{
	struct lwtunnel_state *lws = tunnel(kfib_addr(10, 1, 0, 0), 0);
	ASSERT_TRUE(lws);
	// The same headroom as in the redirecting test, but no flag is set, so it must not be
	// subtracted from the MTU.
	lws->headroom = 100;
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	struct ipv4_route *rt = nullptr;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(rt->dst.lwt, lws);
	EXPECT_EQ(rt->dst.output, ip_output);
	EXPECT_EQ(ipv4_mtu(&rt->dst), a->mtu) << "a state that sends nothing takes no room";

	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	ASSERT_TRUE(skb);
	ASSERT_EQ(rt_fill_info(&init_net, fl4.daddr, 0, rt, RT_TABLE_MAIN, 0, &fl4, skb, 0, 0, 0), 0);
	// Copied out before the buffer is freed; all parsing below works on the copy.
	std::string m((const char *)skb->data, skb->len);
	kfree_skb(skb);
	auto at = krtnl_attrs(m, NLMSG_HDRLEN + sizeof(struct rtmsg));
	ASSERT_EQ(at.count(RTA_ENCAP_TYPE), 1u);
	u16 type;
	memcpy(&type, at.find(RTA_ENCAP_TYPE)->second.data(), 2);
	EXPECT_EQ(type, LWT_KIND);
	ASSERT_EQ(at.count(RTA_ENCAP), 1u);
	// The nested value has no message header in front, so parsing starts at offset 0; it holds the
	// single attribute written by lwt_fill.
	auto inner = krtnl_attrs(at.find(RTA_ENCAP)->second, 0);
	ASSERT_EQ(inner.count(1), 1u);
	EXPECT_EQ(krtnl_u32(inner.find(1)->second), 0xabcdu);
}

TEST_F(route_input, joined_groups_are_delivered_and_looped_back)
{
	const __be32 group = kfib_addr(239, 1, 1, 1), other = kfib_addr(239, 1, 1, 2);
	// Joining is undone at the end of the test, where the same packet has to be refused again.
	ip_mc_inc_group(__in_dev_get_rtnl(a), group);

	struct sk_buff *in = packet(kfib_addr(10, 1, 0, 9), group);
	ASSERT_EQ(input(in), 0) << "a joined group, without multicast forwarding";
	EXPECT_EQ(route_of(in)->rt_flags, IPV4_RT_MULTICAST | IPV4_RT_LOCAL);
	EXPECT_EQ(input(packet(kfib_addr(10, 1, 0, 9), other)), -EINVAL);

	// Sent to the joined group: looped back through multicast output, and never cached.
	struct flowi4 fl4 = {};
	fl4.daddr = group;
	fl4.flowi4_oif = ifa();
	struct ipv4_route *rt = nullptr, *again = nullptr;
	ASSERT_EQ(route(fl4, &rt), 0);
	EXPECT_EQ(rt->rt_flags & (IPV4_RT_MULTICAST | IPV4_RT_LOCAL), IPV4_RT_MULTICAST | IPV4_RT_LOCAL);
	EXPECT_EQ(rt->dst.output, ip_mc_output);
	fl4 = {};
	fl4.daddr = group;
	fl4.flowi4_oif = ifa();
	ASSERT_EQ(route(fl4, &again), 0);
	// Two identical lookups give two entries. The first is still held, so its address cannot have
	// been reused and the difference shows that nothing was cached.
	EXPECT_NE(again, rt);
	fl4 = {};
	fl4.daddr = other;
	fl4.flowi4_oif = ifa();
	ASSERT_EQ(route(fl4, &rt), 0);
	// Both groups are multicast, so that flag is set either way; membership only decides about the
	// local flag and the output function that loops a copy back.
	EXPECT_EQ(rt->rt_flags & (IPV4_RT_MULTICAST | IPV4_RT_LOCAL), IPV4_RT_MULTICAST) << "not joined: not looped back";
	EXPECT_NE(rt->dst.output, ip_mc_output);

	ip_mc_dec_group(__in_dev_get_rtnl(a), group);
	EXPECT_EQ(input(packet(kfib_addr(10, 1, 0, 9), group)), -EINVAL) << "left again";
}

TEST_F(route_input, rerouting_a_changed_local_packet)
{
	// A local packet without a route yet: its source is not classified, so the lookup picks one.
	struct sk_buff *skb = packet(A_ADDR, kfib_addr(10, 1, 0, 5));
	ASSERT_EQ(ip_route_me_harder(&init_net, nullptr, skb, 0), 0);
	struct ipv4_route *rt = route_of(skb);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.dev, a);
	EXPECT_EQ(rt->rt_type, RTN_UNICAST);

	// A hook rewrote the destination to one with no route: the error comes back.
	ipv4_hdr(skb)->daddr = kfib_addr(192, 0, 2, 1);
	// The packet carries a valid route from the call above, yet the changed destination is looked
	// up afresh instead of relying on it.
	EXPECT_EQ(ip_route_me_harder(&init_net, nullptr, skb, 0), -ENETUNREACH);

	// A rewritten, foreign unicast source is kept (any-source) and routed out of device a.
	ipv4_hdr(skb)->daddr = kfib_addr(10, 1, 0, 5);
	// Routed once more with the old destination, so the next step changes nothing but the source.
	ASSERT_EQ(ip_route_me_harder(&init_net, nullptr, skb, 0), 0);
	ipv4_hdr(skb)->saddr = kfib_addr(10, 9, 9, 9);
	// As plain flow the foreign source would give -ENETUNREACH, as in refused_flows; here it
	// succeeds.
	ASSERT_EQ(ip_route_me_harder(&init_net, nullptr, skb, 0), 0);
	EXPECT_EQ(route_of(skb)->dst.dev, a);
}

TEST_F(route_input, netfilter_route_lookups_by_family)
{
	struct flowi fl = {};
	fl.u.ip4.daddr = kfib_addr(10, 1, 0, 5);
	struct dst_entry *dst = nullptr;
	ASSERT_EQ(nf_route(&init_net, &dst, &fl, false, NFPROTO_IPV4), 0);
	ASSERT_TRUE(dst);
	EXPECT_EQ(dst->dev, a);
	// A successful lookup hands its reference to the caller, and this one is not tracked by held.
	dst_release(dst);

	// The lookup's own error comes back, and nothing is stored.
	fl.u.ip4.daddr = kfib_addr(192, 0, 2, 1);
	dst = nullptr;
	EXPECT_EQ(nf_route(&init_net, &dst, &fl, false, NFPROTO_IPV4), -ENETUNREACH);
	EXPECT_FALSE(dst);
	// Other families have no route to look up (IPv6's is held by its own tests).
	EXPECT_EQ(nf_route(&init_net, &dst, &fl, false, NFPROTO_ARP), 0);
	EXPECT_FALSE(dst);
}

// ---- Multipath hash ----

struct multipath_hash : route_output {
	void TearDown() override
	{
		krtnl_release_after_failure();
		// The settings belong to the shared namespace and hash() leaves them changed, so they are
		// put back for the tests that follow.
		init_net.ipv4.fib.sysctl_fib_multipath_hash_policy = 0;
		init_net.ipv4.fib.sysctl_fib_multipath_hash_fields = 7;
		route_output::TearDown();
	}
	static int hash(u8 policy, u32 fields, __be32 src, __be32 dst, u16 sport, u16 dport, u8 proto = 17,
			u32 own = 0)
	{
		init_net.ipv4.fib.sysctl_fib_multipath_hash_policy = policy;
		init_net.ipv4.fib.sysctl_fib_multipath_hash_fields = fields;
		struct flowi4 fl4 = {};
		fl4.saddr = src;
		fl4.daddr = dst;
		fl4.fl4_sport = htons(sport);
		fl4.fl4_dport = htons(dport);
		fl4.flowi4_proto = proto;
		fl4.flowi4_multipath_hash = own;
		// No packet is passed, so the flow alone provides the fields.
		int h = fib_multipath_hash(&init_net, &fl4, nullptr, nullptr);
		// The result is an int whose top bit is always clear, so a negative value would mean that
		// the shift to 31 bits was lost.
		EXPECT_GE(h, 0) << "31 bits";
		return h;
	}
};

TEST_F(multipath_hash, policies_pick_their_fields)
{
	const __be32 s = kfib_addr(10, 0, 0, 1), d = kfib_addr(10, 0, 0, 2), d2 = kfib_addr(10, 0, 0, 3);
	struct {
		const char *what;
		u8 policy;
		u32 fields;
		// States whether a change of that field must change the hash, so each row checks both the
		// fields that count and those that must be ignored.
		bool ports_matter, src_matters, dst_matters;
	} cases[] = {
		{"addresses", 0, 7, false, true, true},
		{"addresses and ports", 1, 7, true, true, true},
		{"inner addresses: a flow has only its own", 2, 7, false, true, true},
		{"custom: destination and ports", 3, 0x02 | 0x10 | 0x20, true, false, true},
		{"custom: source only", 3, 0x01, false, true, false},
	};
	for (auto &c : cases) {
		int base = hash(c.policy, c.fields, s, d, 1000, 80);
		EXPECT_EQ(hash(c.policy, c.fields, s, d, 1000, 80), base) << c.what;
		// Both ports change together. Each of the next two calls changes one address only, so a
		// difference can be blamed on that field.
		EXPECT_EQ(hash(c.policy, c.fields, s, d, 2000, 81) != base, c.ports_matter) << c.what;
		EXPECT_EQ(hash(c.policy, c.fields, d2, d, 1000, 80) != base, c.src_matters) << c.what;
		EXPECT_EQ(hash(c.policy, c.fields, s, d2, 1000, 80) != base, c.dst_matters) << c.what;
	}
	// Only inner fields are selected and a flow has none, so nothing is hashed and the result is a
	// fixed 0.
	EXPECT_EQ(hash(3, 0x40 | 0x80, s, d, 1, 2), 0) << "a flow has no inner header";
	EXPECT_NE(hash(0, 7, s, d, 1, 2, 17, 0x1234), hash(0, 7, s, d, 1, 2)) << "the flow's own hash is mixed in";

	// A packet that already carries a layer-4 hash keeps it under policy 1.
	struct sk_buff *skb = ktest_ipv4_packet(nullptr, 0, s, d, nullptr);
	ASSERT_TRUE(skb);
	skb->hash = 0xdeadbeef;
	skb->l4_hash = 1;
	init_net.ipv4.fib.sysctl_fib_multipath_hash_policy = 1;
	// Left empty, so the expected value can come only from the packet: 0xdeadbeef shifted right by
	// one is 0x6f56df77, which fits in 31 bits.
	struct flowi4 fl4 = {};
	EXPECT_EQ(fib_multipath_hash(&init_net, &fl4, skb, nullptr), (int)(0xdeadbeefu >> 1));
	// Policy 0 hashes the header's addresses: the same as the flow of those addresses.
	init_net.ipv4.fib.sysctl_fib_multipath_hash_policy = 0;
	fl4.saddr = s;
	fl4.daddr = d;
	// The flow is given the packet's addresses, so the call with the packet and the one without it
	// must agree.
	EXPECT_EQ(fib_multipath_hash(&init_net, &fl4, skb, nullptr), fib_multipath_hash(&init_net, &fl4, nullptr, nullptr));
	kfree_skb(skb);
}

// Route queries: a request on a routing socket answered by a route message from a real lookup.
struct route_query : route_input {
	struct socket *s = nullptr;

	void SetUp() override
	{
		route_input::SetUp();
		// The fixtures below run with the RTNL held; requests are sent without it, as from a
		// user's task, and tests take it only around changes to the FIB or the devices.
		rtnl_unlock();
		host_user_reset();
		s = nl_open(0);
		ASSERT_TRUE(s);
		ASSERT_EQ(nl_bind(s, 0, 0), 0);
		// Asks for the error text in the acknowledgement, which the refusal tests compare.
		ASSERT_EQ(nl_setopt(s, NLSO_EXT_ACK, 1), 0);
	}
	void TearDown() override
	{
		krtnl_release_after_failure();
		sock_release(s);
		// Taken again because the base class expects the lock as its own SetUp left it.
		rtnl_lock();
		route_input::TearDown();
	}
	// When the request fails, rtm stays zero and attrs empty, so err has to be checked first.
	struct answer {
		int err;
		std::string text;
		struct rtmsg rtm;
		std::multimap<int, std::string> attrs;
	};
	answer ask(const std::string &attrs, u8 dst_len = 32, u32 flags = 0, u8 table = 0)
	{
		struct rtmsg rtm = {};
		rtm.rtm_family = AF_INET;
		rtm.rtm_dst_len = dst_len;
		rtm.rtm_table = table;
		rtm.rtm_flags = flags;
		std::string payload = std::string((const char *)&rtm, sizeof rtm) + attrs;
		// The acknowledgement is requested so that a success and a refusal both end in an error
		// code to read.
		EXPECT_GT(nl_send(s, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 3, payload)), 0);
		// This name hides the fixture's device a until the end of the function.
		krtnl_answer a = krtnl_read_answer(s);
		answer r = {a.err, a.text, {}, {}};
		if (!a.msgs.empty()) {
			EXPECT_EQ(nl_hdr(a.msgs[0]).nlmsg_type, RTM_NEWROUTE);
			memcpy(&r.rtm, a.msgs[0].data() + NLMSG_HDRLEN, sizeof r.rtm);
			r.attrs = krtnl_attrs(a.msgs[0], NLMSG_HDRLEN + sizeof(struct rtmsg));
		}
		return r;
	}
	static std::string in4(u16 type, __be32 a) { return nl_attr(type, nl_u32(a)); }
	static u32 attr32(const answer &r, int type)
	{
		auto it = r.attrs.find(type);
		// A missing attribute gives a value that no check expects, so the comparison fails visibly
		// instead of reading past the end.
		return it == r.attrs.end() ? 0xDEADBEEF : krtnl_u32(it->second);
	}
	void route_to_b()
	{
		struct fib_config c = kfib_route(kfib_addr(10, 3, 0, 0), 24);
		c.fc_oif = ifb();
		c.fc_scope = RT_SCOPE_LINK;
		// The lock was dropped in SetUp, so this change to the FIB takes it for itself.
		rtnl_lock();
		ASSERT_EQ(insert(c), 0);
		rtnl_unlock();
	}
};

TEST_F(route_query, destination_only_answers_with_the_output_route)
{
	answer r = ask(in4(RTA_DST, kfib_addr(10, 1, 0, 5)));
	ASSERT_EQ(r.err, 0) << r.text;
	EXPECT_EQ(r.rtm.rtm_family, AF_INET);
	// Without the FIB match flag the answer describes the one address asked for, as a /32, even
	// though a /24 matched; the second request shows the /24.
	EXPECT_EQ(r.rtm.rtm_dst_len, 32);
	EXPECT_EQ(r.rtm.rtm_table, RT_TABLE_MAIN);
	EXPECT_EQ(r.rtm.rtm_type, RTN_UNICAST);
	EXPECT_TRUE(r.rtm.rtm_flags & RTM_F_CLONED);
	EXPECT_EQ(attr32(r, RTA_TABLE), (u32)RT_TABLE_MAIN);
	EXPECT_EQ(attr32(r, RTA_DST), (u32)kfib_addr(10, 1, 0, 5));
	EXPECT_EQ(attr32(r, RTA_OIF), (u32)ifa());
	EXPECT_EQ(attr32(r, RTA_PREFSRC), (u32)A_ADDR);
	EXPECT_EQ(r.attrs.count(RTA_UID), 1u);
	EXPECT_EQ(r.attrs.count(RTA_IIF), 0u) << "an output route";
	ASSERT_EQ(r.attrs.count(RTA_CACHEINFO), 1u);
	EXPECT_EQ(r.attrs.find(RTA_CACHEINFO)->second.size(), sizeof(struct rta_cacheinfo));

	// The table that matched, and the FIB entry itself.
	r = ask(in4(RTA_DST, kfib_addr(10, 1, 0, 5)), 32, RTM_F_LOOKUP_TABLE | RTM_F_FIB_MATCH);
	ASSERT_EQ(r.err, 0) << r.text;
	EXPECT_EQ(r.rtm.rtm_dst_len, 24) << "the /24 that matched";
	EXPECT_EQ(attr32(r, RTA_DST), (u32)kfib_addr(10, 1, 0, 0));
	EXPECT_EQ(attr32(r, RTA_TABLE), (u32)RT_TABLE_MAIN);

	EXPECT_EQ(ask(in4(RTA_DST, kfib_addr(192, 0, 2, 1))).err, -ENETUNREACH);
}

TEST_F(route_query, input_interface_asks_the_forwarding_path)
{
	route_to_b();
	std::string req = in4(RTA_DST, kfib_addr(10, 3, 0, 5)) + in4(RTA_SRC, kfib_addr(10, 1, 0, 9)) +
			  nl_attr(RTA_IIF, nl_u32((u32)ifa()));
	answer r = ask(req);
	ASSERT_EQ(r.err, 0) << r.text;
	EXPECT_EQ(attr32(r, RTA_IIF), (u32)ifa());
	EXPECT_EQ(attr32(r, RTA_OIF), (u32)ifb());
	EXPECT_EQ(r.rtm.rtm_src_len, 32);
	EXPECT_EQ(r.attrs.count(RTA_UID), 0u) << "no user for a received packet";

	rtnl_lock();
	conf(a, IN4CONF_FORWARDING, 0);
	rtnl_unlock();
	// For a packet the same case attaches an error route and returns 0; a query reports that
	// route's error as its own.
	EXPECT_EQ(ask(req).err, -EHOSTUNREACH);
	EXPECT_EQ(ask(in4(RTA_DST, kfib_addr(10, 3, 0, 5)) + nl_attr(RTA_IIF, nl_u32(999))).err, -ENODEV);
}

TEST_F(route_query, refused_requests)
{
	const std::string dst = in4(RTA_DST, kfib_addr(10, 1, 0, 5));
	// Lenient sockets take what strict ones refuse.
	EXPECT_EQ(ask(dst + nl_attr(RTA_TABLE, nl_u32(5)), 32).err, 0);
	// Stays on for the rest of the test, so the lenient request has to come before it.
	ASSERT_EQ(nl_setopt(s, NLSO_STRICT_GET, 1), 0);
	struct {
		std::string attrs;
		u8 dst_len;
		u32 flags;
		u8 table;
		const char *text;
	} cases[] = {
		{dst, 24, 0, 0, "ipv4: Invalid values in header for route get request"},
		{dst, 32, 0, 5, "ipv4: Invalid values in header for route get request"},
		{dst, 32, RTM_F_CLONED, 0, "ipv4: Unsupported rtm_flags for route get request"},
		{dst, 0, 0, 0, "ipv4: rtm_src_len and rtm_dst_len must be 32 for IPv4"},
		{dst + nl_attr(RTA_TABLE, nl_u32(5)), 32, 0, 0, "ipv4: Unsupported attribute in route get request"},
	};
	for (auto &c : cases) {
		answer r = ask(c.attrs, c.dst_len, c.flags, c.table);
		EXPECT_EQ(r.err, -EINVAL) << c.text;
		EXPECT_EQ(r.text, c.text);
	}
	struct rtmsg rtm = {};
	rtm.rtm_family = AF_INET;
	// Eight bytes of a twelve-byte header, so the request is refused before any of its fields can
	// be judged.
	std::string shortreq((const char *)&rtm, 8);
	EXPECT_GT(nl_send(s, nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST | NLM_F_WANT_ACK, 4, shortreq)), 0);
	krtnl_answer a = krtnl_read_answer(s);
	EXPECT_EQ(a.err, -EINVAL);
	EXPECT_EQ(a.text, "ipv4: Invalid header for route get request");
	EXPECT_EQ(ask(dst + nl_attr(RTA_IP_PROTO, std::string(1, (char)47))).err, -EOPNOTSUPP);
}

TEST_F(route_query, fill_reports_large_table_ids_and_leaves_nothing_when_full)
{
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 1, 0, 5);
	struct ipv4_route *rt = nullptr;
	ASSERT_EQ(route(fl4, &rt), 0);

	struct sk_buff *skb = alloc_skb(1024, GFP_KERNEL);
	ASSERT_TRUE(skb);
	// 300 does not fit in the header's one-byte table field, so that holds the placeholder value
	// and the real id travels in RTA_TABLE.
	ASSERT_EQ(rt_fill_info(&init_net, fl4.daddr, 0, rt, 300, 0, nullptr, skb, 0, 0, 0), 0);
	std::string m((const char *)skb->data, skb->len);
	struct rtmsg rtm;
	memcpy(&rtm, m.data() + NLMSG_HDRLEN, sizeof rtm);
	EXPECT_EQ(rtm.rtm_table, RT_TABLE_COMPAT);
	auto at = krtnl_attrs(m, NLMSG_HDRLEN + sizeof rtm);
	ASSERT_EQ(at.count(RTA_TABLE), 1u);
	EXPECT_EQ(krtnl_u32(at.find(RTA_TABLE)->second), 300u);
	EXPECT_EQ(at.count(RTA_UID), 0u) << "no flow given";
	kfree_skb(skb);

	// Room for the header and a little more, not for the whole message.
	skb = alloc_skb(256, GFP_KERNEL);
	ASSERT_TRUE(skb);
	// Uses up all but 60 bytes. The netlink header takes 16 and the route header 12, which leaves
	// 32 for attributes, too few for the whole set.
	skb_put(skb, skb_tailroom(skb) - 60);
	unsigned int len = skb->len;
	EXPECT_EQ(rt_fill_info(&init_net, fl4.daddr, 0, rt, 254, 0, &fl4, skb, 0, 0, 0), -EMSGSIZE);
	// The half-written message is removed again, so a dump can send the buffer as it stands and go
	// on in another one.
	EXPECT_EQ(skb->len, len);
	EXPECT_EQ(skb_tailroom(skb), 60);
	kfree_skb(skb);
}

TEST_F(route_query, dump_of_cached_routes_lists_live_exceptions)
{
	rtnl_lock();
	ASSERT_EQ(insert(via_gateway(kfib_addr(10, 4, 0, 0), 24)), 0);
	struct fib_result res = {};
	ASSERT_EQ(lookup(kfib_addr(10, 4, 0, 5), &res), 0);
	// Learned path MTUs for two destinations; only 10.4.0.5 is then routed and so has an entry to show.
	update_or_create_fnhe(res.nhc, kfib_addr(10, 4, 0, 5), 0, 1400, false, jiffies + 600 * HZ);
	update_or_create_fnhe(res.nhc, kfib_addr(10, 4, 0, 6), 0, 1300, false, jiffies + 600 * HZ);
	rtnl_unlock();
	struct flowi4 fl4 = {};
	fl4.daddr = kfib_addr(10, 4, 0, 5);
	ASSERT_EQ(route(fl4), 0);

	struct sk_buff *req = alloc_skb(64, GFP_KERNEL), *skb = alloc_skb(4096, GFP_KERNEL);
	ASSERT_TRUE(req && skb);
	// An empty route header of 12 bytes. The callback points into this string, so it must live
	// until the dump is done.
	std::string hdr = nl_msg(RTM_GETROUTE, NLM_F_IS_REQUEST, 8, std::string(12, '\0'));
	struct netlink_callback cb = {};
	cb.request = req;
	cb.request_hdr = (struct nlmsghdr *)hdr.data();
	struct fib_dump_filter filter = {};
	filter.dump_exceptions = true;
	rcu_read_lock();
	EXPECT_GE(fib_table_dump(main_tb, skb, &cb, &filter), 0);
	rcu_read_unlock();
	std::vector<std::string> msgs = nl_split(std::string((const char *)skb->data, skb->len));
	ASSERT_EQ(msgs.size(), 1u) << "an exception without a route entry is not shown";
	struct rtmsg rtm;
	memcpy(&rtm, msgs[0].data() + NLMSG_HDRLEN, sizeof rtm);
	EXPECT_TRUE(rtm.rtm_flags & RTM_F_CLONED);
	auto at = krtnl_attrs(msgs[0], NLMSG_HDRLEN + sizeof rtm);
	EXPECT_EQ(krtnl_u32(at.find(RTA_DST)->second), (u32)kfib_addr(10, 4, 0, 5));
	EXPECT_EQ(krtnl_u32(at.find(RTA_GATEWAY)->second), (u32)kfib_addr(10, 1, 0, 1));
	kfree_skb(req);
	kfree_skb(skb);
}

} // namespace
