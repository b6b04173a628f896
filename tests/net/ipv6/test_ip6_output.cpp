// IPv6 output: the headers ip6_xmit writes (hop limit, flow label, the
// jumbo header), its refusal of oversized packets, the output path to the
// wire (multicast scopes, a disabled device, a refused egress filter, a
// neighbour that cannot be made) and the route lookups of senders.
#include "ktest.h"
#include "support/kndisc.h"
#include <net/ip6_route.h>
#include <net/ipv6_sock.h>
#include <net/ipv6_service.h>
#include <net/ipv6_stats.h>
#include <net/inet_sock.h>
#include <net/dst_metadata.h>
#include <net/flow.h>
#include <zelvo/bpf-cgroup.h>
#include <zelvo/err.h>
#include <zelvo/string.h>

// The socket's error queue is not built: the errors reported are kept here.
struct local_error_seen {
	int err;
	u32 info;
};
static std::vector<local_error_seen> local_errors;
extern "C" void __wrap__Z16ipv6_local_errorP4sockiP6flowi6j(struct sock *, int err, struct flowi6 *, u32 info)
{
	local_errors.push_back({err, info});
}
// Egress programs cannot be attached yet: the test decides their verdict.
static int egress_verdict;
extern "C" int __real__Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type(struct sock *, struct sk_buff *,
											 enum cgroup_bpf_attach_type);
extern "C" int __wrap__Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type(
	struct sock *sk, struct sk_buff *skb, enum cgroup_bpf_attach_type t)
{
	if (egress_verdict)
		return egress_verdict;
	return __real__Z27__cgroup_bpf_run_filter_skbP4sockP7sk_buff22cgroup_bpf_attach_type(sk, skb, t);
}
static std::vector<enum skb_drop_reason> drops;
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *, enum skb_drop_reason);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	if (skb && r != DROP_REASON_CONSUMED)
		drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}

namespace {

/* A connected socket's records as ip6_xmit and the lookups read them. */
struct test6_sock {
	struct inet_sock inet;
	struct ipv6_pinfo np;
};

// What a route's output received: the IPv6 header on, and the buffer's flags.
static std::vector<std::vector<u8>> routed;
static std::vector<u16> routed_flags;
static std::vector<u32> routed_hash;
static int capture_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	std::vector<u8> b(skb->len);
	EXPECT_EQ(skb_copy_bits(skb, 0, b.data(), (int)skb->len), 0);
	routed.push_back(b);
	routed_flags.push_back(IP6CB(skb)->flags);
	routed_hash.push_back(skb->hash);
	consume_skb(skb);
	return 0;
}

struct ip6_output_env : kndisc_env {
	struct net_device *dev = nullptr;
	test6_sock *ts = nullptr;

	void SetUp() override
	{
		kndisc_env::SetUp();
		routed.clear();
		routed_flags.clear();
		routed_hash.clear();
		local_errors.clear();
		drops.clear();
		egress_verdict = 0;
		dev = eth("out0", 0x11);
		ASSERT_EQ(add(dev, "2001:db8::1", 64, IFA_F_NODAD), 0);
		frames(dev).clear();
		ts = new test6_sock();
		ts->inet.skc_family = AF_INET6;
		ts->inet.skc_net = net;
		ts->inet.skc_state = 1;
		ts->inet.pinet6 = &ts->np;
		ts->np.uc_hops = -1;
		ts->np.mc_loopback = 1;
	}
	void TearDown() override
	{
		sk_dst_set(sk(), nullptr);
		delete ts;
		net->ipv6.sysctl.auto_flowlabels = 1;
		net->ipv6.sysctl.flowlabel_state_ranges = 0;
		neigh_ifdown(&nd_tbl, dev);
		kndisc_env::TearDown();
	}
	struct sock *sk() { return &ts->inet; }

	struct flowi6 flow(const char *saddr, const char *daddr, u8 proto = 253)
	{
		struct flowi6 fl6 = {};
		fl6.saddr = a6(saddr);
		fl6.daddr = a6(daddr);
		fl6.common.proto = proto;
		return fl6;
	}
	/* A host route on dev for the flow, whose output is the capture unless real is asked. */
	struct dst_entry *route(struct flowi6 &fl6, bool real = false)
	{
		struct dst_entry *dst = icmp6_dst_alloc(dev, &fl6);
		EXPECT_FALSE(IS_ERR(dst));
		if (!real)
			dst->output = capture_output;
		return dst;
	}
	/* A segment of len bytes with room in front for every header. */
	static struct sk_buff *segment(unsigned int len)
	{
		struct sk_buff *skb = alloc_skb(len + 256, GFP_KERNEL);
		skb_reserve(skb, 256);
		u8 *p = (u8 *)skb_put(skb, len);
		for (unsigned int i = 0; i < len; i++)
			p[i] = (u8)i;
		return skb;
	}
	static struct ipv6_header hdr(const std::vector<u8> &b)
	{
		struct ipv6_header h;
		memcpy(&h, b.data(), sizeof(h));
		return h;
	}
	u64 stat(ipv6_mib f) { return ip6_stats_read(net, f); }
};

TEST_F(ip6_output_env, xmit_writes_the_header_and_the_jumbo_option)
{
	const struct {
		unsigned int len;
		int uc_hops;
		u16 payload_len;
		u8 nexthdr;
		u8 hop_limit;
	} cases[] = {
		{100, -1, 100, 253, 64},      // the route's (the device's) hop limit
		{100, 7, 100, 253, 7},	      // the socket's own
		{65535, -1, 65535, 253, 64},  // the largest plain payload
		{65536, -1, 0, NEXTHDR_HOP, 64}, // a jumbogram
	};
	for (const auto &c : cases) {
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
		struct sk_buff *skb = segment(c.len);
		skb->ignore_df = 1;
		skb_dst_set(skb, route(fl6));
		ts->np.uc_hops = c.uc_hops;
		routed.clear();
		routed_flags.clear();
		u64 req = stat(ipv6_mib::OutRequests);
		EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 5, nullptr, 0x2a, 3), 0) << c.len;
		ASSERT_EQ(routed.size(), 1u) << c.len;
		EXPECT_EQ(stat(ipv6_mib::OutRequests), req + 1);
		struct ipv6_header h = hdr(routed[0]);
		EXPECT_EQ(ntohl(h.vtc_flow) >> 20, 0x600u | 0x2a) << c.len;
		EXPECT_EQ(ntohs(h.payload_len), c.payload_len) << c.len;
		EXPECT_EQ(h.nexthdr, c.nexthdr) << c.len;
		EXPECT_EQ(h.hop_limit, c.hop_limit) << c.len;
		EXPECT_EQ(text(h.daddr), "2001:db8::2");
		if (c.nexthdr == NEXTHDR_HOP) {
			ASSERT_EQ(routed[0].size(), 40u + 8 + c.len);
			EXPECT_EQ(std::vector<u8>(routed[0].begin() + 40, routed[0].begin() + 48),
				  (std::vector<u8>{253, 0, 0xc2, 4, 0, 1, 0, 8}));
			EXPECT_TRUE(routed_flags[0] & IP6SKB_FAKEJUMBO);
		} else {
			EXPECT_EQ(routed[0].size(), 40u + c.len);
			EXPECT_FALSE(routed_flags[0] & IP6SKB_FAKEJUMBO);
		}
	}
}

TEST_F(ip6_output_env, xmit_refuses_one_byte_over_the_mtu_unless_fragmenting_is_allowed)
{
	struct {
		unsigned int len; // with the 40-byte header: 1500 is the route's MTU
		bool ignore_df, refused;
	} cases[] = {
		{1460, false, false},
		{1461, false, true},
		{1461, true, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.len + 40);
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
		struct sk_buff *skb = segment(c.len);
		skb->ignore_df = c.ignore_df;
		skb_dst_set(skb, route(fl6));
		u64 fails = stat(ipv6_mib::FragFails);
		routed.clear();
		local_errors.clear();
		int ret = ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0);
		if (c.refused) {
			EXPECT_EQ(ret, -EMSGSIZE);
			EXPECT_EQ(stat(ipv6_mib::FragFails), fails + 1);
			ASSERT_EQ(local_errors.size(), 1u);
			EXPECT_EQ(local_errors[0].err, EMSGSIZE);
			EXPECT_EQ(local_errors[0].info, 1500u);
			EXPECT_TRUE(routed.empty());
		} else {
			EXPECT_EQ(ret, 0);
			EXPECT_EQ(routed.size(), 1u);
			EXPECT_TRUE(local_errors.empty());
		}
	}
}

TEST_F(ip6_output_env, automatic_flow_labels_follow_the_namespace_and_the_socket)
{
	const struct {
		int mode;
		bool sock_set, sock_on;
		bool ranges;
		bool labelled;
	} cases[] = {
		{0, false, false, false, false}, {1, false, false, false, true}, {1, true, false, false, false},
		{2, false, false, false, false}, {2, true, true, false, true},	 {3, true, false, false, true},
		{3, true, false, true, true},
	};
	for (const auto &c : cases) {
		net->ipv6.sysctl.auto_flowlabels = (u8)c.mode;
		net->ipv6.sysctl.flowlabel_state_ranges = c.ranges;
		ts->np.auto_label_set = c.sock_set;
		ts->np.auto_label = c.sock_on;
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
		struct sk_buff *skb = segment(20);
		skb_dst_set(skb, route(fl6));
		routed.clear();
		routed_hash.clear();
		ASSERT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0);
		ASSERT_EQ(routed.size(), 1u);
		u32 label = ntohl(hdr(routed[0]).vtc_flow) & 0xfffff;
		if (!c.labelled) {
			EXPECT_EQ(label, 0u) << c.mode;
			continue;
		}
		u32 hash = routed_hash[0];
		u32 want = ((hash << 16) | (hash >> 16)) & 0xfffff;
		if (c.ranges)
			want |= 0x80000;
		EXPECT_EQ(label, want) << c.mode;
		EXPECT_NE(label, 0u);
	}
	// A label given by the flow is kept.
	net->ipv6.sysctl.auto_flowlabels = 3;
	struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
	fl6.flowlabel = htonl(0x12345);
	struct sk_buff *skb = segment(20);
	skb_dst_set(skb, route(fl6));
	routed.clear();
	ASSERT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0);
	EXPECT_EQ(ntohl(hdr(routed[0]).vtc_flow) & 0xfffff, 0x12345u);
}

TEST_F(ip6_output_env, output_to_the_wire_by_multicast_scope)
{
	// ff02::1 leaves the device; ff01::1 never does (it only loops back when joined).
	for (const char *group : {"ff02::1", "ff01::1"}) {
		struct flowi6 fl6 = flow("fe80::1", group);
		struct sk_buff *skb = segment(20);
		skb_dst_set(skb, route(fl6, true));
		frames(dev).clear();
		u64 mc = stat(ipv6_mib::OutMcastPkts);
		ts->np.mc_loopback = 0;
		EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0) << group;
		EXPECT_EQ(stat(ipv6_mib::OutMcastPkts), mc + 1) << group;
		if (!strcmp(group, "ff02::1")) {
			ASSERT_EQ(frames(dev).size(), 1u);
			EXPECT_EQ(nd_frame(frames(dev)[0].begin(), frames(dev)[0].begin() + 6),
				  (nd_frame{0x33, 0x33, 0, 0, 0, 1}));
		} else {
			EXPECT_TRUE(frames(dev).empty());
		}
	}
	// A unicast packet to a neighbour with a known address leaves with its header and is counted.
	struct in6_addr peer = a6("2001:db8::2");
	struct neighbour *n = neigh_create(&nd_tbl, &peer, dev);
	ASSERT_FALSE(IS_ERR_OR_NULL(n));
	u8 mac[6] = {2, 0, 0, 0, 0, 0x22};
	neigh_update(n, mac, NUD_REACHABLE, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN, 0);
	neigh_release(n);
	struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
	struct sk_buff *skb = segment(20);
	skb_dst_set(skb, route(fl6, true));
	frames(dev).clear();
	u64 tx = stat(ipv6_mib::OutTransmits), octets = stat(ipv6_mib::OutOctets);
	EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0);
	ASSERT_EQ(frames(dev).size(), 1u);
	EXPECT_EQ(frames(dev)[0].size(), 14u + 40 + 20);
	EXPECT_EQ(nd_frame(frames(dev)[0].begin(), frames(dev)[0].begin() + 14),
		  (nd_frame{2, 0, 0, 0, 0, 0x22, 2, 0, 0, 0, 0, 0x11, 0x86, 0xdd}));
	EXPECT_EQ(stat(ipv6_mib::OutTransmits), tx + 1);
	EXPECT_EQ(stat(ipv6_mib::OutOctets), octets + 60);
}

TEST_F(ip6_output_env, a_looped_multicast_packet_with_hop_limit_0_stays_on_the_host)
{
	struct flowi6 fl6 = flow("fe80::1", "ff02::1");
	struct sk_buff *skb = segment(20);
	skb_dst_set(skb, route(fl6, true));
	ts->np.uc_hops = 0;
	ts->np.mc_loopback = 1;
	frames(dev).clear();
	u64 discards = stat(ipv6_mib::OutDiscards), mc = stat(ipv6_mib::OutMcastPkts);
	// Reception of this program has no IPv6 handler: one stands in to count the copy.
	static int looped;
	looped = 0;
	static struct packet_type pt = {};
	pt.type = htons(0x86DD);
	pt.handler = [](struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *) {
		if (skb->pkt_type == PKT_TYPE_LOOPBACK)
			looped++;
		consume_skb(skb);
		return 0;
	};
	dev_add_pack(&pt);
	EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0);
	local_bh_disable();
	local_bh_enable();
	dev_remove_pack(&pt);
	// The copy came back in once; the packet itself never left.
	EXPECT_EQ(looped, 1);
	EXPECT_TRUE(frames(dev).empty());
	EXPECT_EQ(stat(ipv6_mib::OutDiscards), discards + 1);
	EXPECT_EQ(stat(ipv6_mib::OutMcastPkts), mc);
}

TEST_F(ip6_output_env, output_drops_with_its_reasons)
{
	// A disabled device: counted, dropped, and 0 returned.
	{
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
		struct sk_buff *skb = segment(20);
		skb_dst_set(skb, route(fl6, true));
		__in6_dev_get(dev)->cnf.disable_ipv6 = 1;
		u64 discards = stat(ipv6_mib::OutDiscards);
		drops.clear();
		EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), 0);
		__in6_dev_get(dev)->cnf.disable_ipv6 = 0;
		EXPECT_EQ(stat(ipv6_mib::OutDiscards), discards + 1);
		EXPECT_EQ(drops, std::vector<enum skb_drop_reason>{DROP_REASON_IPV6DISABLED});
	}
	// An egress program's refusal is the result.
	{
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
		struct sk_buff *skb = segment(20);
		skb_dst_set(skb, route(fl6, true));
		skb->sk = sk();
		egress_verdict = -EPERM;
		drops.clear();
		frames(dev).clear();
		EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), -EPERM);
		egress_verdict = 0;
		EXPECT_EQ(drops, std::vector<enum skb_drop_reason>{DROP_REASON_BPF_CGROUP_EGRESS});
		EXPECT_TRUE(frames(dev).empty());
	}
	// No neighbour entry can be made (the device lost its IPv6 record under the route).
	{
		struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::3");
		struct dst_entry *dst = route(fl6, true);
		struct sk_buff *skb = segment(20);
		skb_dst_set(skb, dst);
		struct inet6_dev *saved = __in6_dev_get(dev);
		rcu_assign_pointer(dev->ipv6_data, (struct inet6_dev *)nullptr);
		u64 noroutes = stat(ipv6_mib::OutNoRoutes);
		drops.clear();
		EXPECT_EQ(ip6_xmit(sk(), skb, &fl6, 0, nullptr, 0, 0), -EINVAL);
		rcu_assign_pointer(dev->ipv6_data, saved);
		EXPECT_EQ(stat(ipv6_mib::OutNoRoutes), noroutes + 1);
		EXPECT_EQ(drops, std::vector<enum skb_drop_reason>{DROP_REASON_NEIGH_CREATEFAIL});
	}
}

TEST_F(ip6_output_env, sender_lookups_choose_sources_and_refuse_what_cannot_go)
{
	// The route's preferred source wins over address selection.
	ASSERT_EQ(add(dev, "2001:db8::9", 64, IFA_F_NODAD), 0);
	struct in6_addr far = a6("2001:db9::2"), chosen;
	ASSERT_EQ(ipv6_dev_get_saddr(net, dev, &far, 0, &chosen), 0);
	const char *pref = text(chosen) == "2001:db8::1" ? "2001:db8::9" : "2001:db8::1";
	struct fib6_route_request cfg = {};
	cfg.table = RT_TABLE_MAIN;
	cfg.metric = 1024;
	cfg.dst = a6("2001:db9::");
	cfg.dst_len = 64;
	cfg.ifindex = dev->ifindex;
	cfg.flags = RTF_UP;
	cfg.protocol = RTPROT_BOOT;
	cfg.type = RTN_UNICAST;
	cfg.prefsrc = a6(pref);
	cfg.request_info.nl_net = net;
	ASSERT_EQ(ip6_route_add(&cfg, GFP_KERNEL, &ack), 0) << msg();
	struct flowi6 fl6 = flow("::", "2001:db9::2");
	struct dst_entry *dst = nullptr;
	ASSERT_EQ(ip6_dst_lookup(net, sk(), &dst, &fl6), 0);
	EXPECT_EQ(text(fl6.saddr), pref);
	dst_release(dst);

	// A mapped IPv4 source cannot reach a native IPv6 destination.
	fl6 = flow("::ffff:c000:201", "2001:db8::2");
	EXPECT_EQ(ip6_dst_lookup(net, sk(), &dst, &fl6), -EAFNOSUPPORT);
	EXPECT_EQ(dst, nullptr);

	// Nowhere to go: -101 and one count.
	u64 noroutes = stat(ipv6_mib::OutNoRoutes);
	fl6 = flow("2001:db8::1", "2001:dead::1");
	struct dst_entry *err = ip6_dst_lookup_flow(net, sk(), &fl6, nullptr);
	EXPECT_EQ(PTR_ERR(err), -ENETUNREACH);
	EXPECT_EQ(stat(ipv6_mib::OutNoRoutes), noroutes + 1);

	// A final destination after a routing header replaces the flow's.
	fl6 = flow("2001:db8::1", "2001:db8::2");
	struct in6_addr final_dst = a6("2001:db8::44");
	dst = ip6_dst_lookup_flow(net, sk(), &fl6, &final_dst);
	ASSERT_FALSE(IS_ERR(dst));
	EXPECT_EQ(text(fl6.daddr), "2001:db8::44");
	dst_release(dst);
}

TEST_F(ip6_output_env, connected_sockets_keep_their_route_while_the_destination_stays)
{
	ts->inet.skc_v6_daddr = a6("2001:db8::2");
	struct flowi6 fl6 = flow("2001:db8::1", "2001:db8::2");
	struct dst_entry *first = ip6_sk_dst_lookup_flow(sk(), &fl6, nullptr, true);
	ASSERT_FALSE(IS_ERR(first));
	EXPECT_EQ(sk()->sk_dst_cache, first);
	fl6 = flow("2001:db8::1", "2001:db8::2");
	struct dst_entry *again = ip6_sk_dst_lookup_flow(sk(), &fl6, nullptr, true);
	EXPECT_EQ(again, first);
	// Another destination, not connected: a fresh lookup, the stored route stays.
	fl6 = flow("2001:db8::1", "2001:db8::3");
	struct dst_entry *other = ip6_sk_dst_lookup_flow(sk(), &fl6, nullptr, false);
	ASSERT_FALSE(IS_ERR(other));
	EXPECT_EQ(sk()->sk_dst_cache, first);
	dst_release(other);
	dst_release(again);
	dst_release(first);
}

TEST_F(ip6_output_env, a_tunnel_route_back_through_the_tunnel_is_a_loop)
{
	struct ipv6_stub stub = *ipv6_stub;
	const struct ipv6_stub *saved = ipv6_stub;
	stub.ipv6_dst_lookup_flow = ip6_dst_lookup_flow;
	ipv6_stub = &stub;
	struct ip_tunnel_info info = {};
	info.key.u.ipv6.src = a6("2001:db8::1");
	info.key.u.ipv6.dst = a6("2001:db8::2");
	struct sk_buff *skb = segment(20);
	struct in6_addr saddr = {};
	struct dst_entry *dst = ip6_dst_lookup_tunnel(skb, dev, net, nullptr, &saddr, &info, 17, false);
	EXPECT_EQ(PTR_ERR(dst), -ELOOP);
	// Through another device it is the route, with the source written back.
	dst = ip6_dst_lookup_tunnel(skb, net->loopback, net, nullptr, &saddr, &info, 17, false);
	ASSERT_FALSE(IS_ERR(dst));
	EXPECT_EQ(dst->dev, dev);
	EXPECT_EQ(text(saddr), "2001:db8::1");
	dst_release(dst);
	kfree_skb(skb);
	ipv6_stub = saved;
}

} // namespace
