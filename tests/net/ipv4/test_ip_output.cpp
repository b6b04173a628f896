// IPv4 output: the local-out length and checksum, multicast loopback and
// the TTL-0 rule, DF refusals at the MTU step, replies' identification,
// and GSO packets whose segments fit.
#include <cstdlib>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ipv4_fixture.h"
#include <net/ip.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/lwtunnel.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/rcupdate.h>
#include "ip_road_wraps.h"
#include "support/kcgroup_progs.h"
#include "support/ksockproto.h"

// One entry for each looped copy, so its size counts them. It is global and is cleared in SetUp.
static std::vector<u8> looped_ttls;

// The loopback device's receive is not under test: the copy is seen and freed.
extern "C" int __wrap__Z17dev_loopback_xmitP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									    struct sk_buff *skb)
{
	// The TTL is read before the free because the real function would take over the packet, and so
	// this one must release it.
	looped_ttls.push_back(ipv4_hdr(skb)->ttl);
	kfree_skb(skb);
	return 0;
}

namespace {

constexpr __be32 B_PEER = ipv4_fx_addr(10, 2, 0, 9), GROUP = ipv4_fx_addr(224, 1, 2, 3);

// The fixture's devices and captured packets are shared by all helpers. Routes obtained through
// the helpers are held by one reference each in the list and released at the end.
struct ip_output_test : ::testing::Test {
	ipv4_fixture fx;
	std::vector<struct ipv4_route *> routes;

	void SetUp() override
	{
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		ip_road_watch_reset();
		looped_ttls.clear();
	}
	void TearDown() override
	{
		// The references go before the fixture is taken down, because the entries still refer to
		// its devices.
		for (auto *rt : routes)
			dst_release(&rt->dst);
		// Some tests lower the MTU of this device to 1400; it is put back here even when one of
		// them stops early.
		fx.b->mtu = 1500;
		ipv4_fixture_teardown(&fx);
	}

	static u64 c(ip_mib f) { return ip_stats_read(&init_net, f); }
	// The lookup hands over a reference, which goes into the list for TearDown. An error pointer
	// becomes null, so callers can test the result with a plain ASSERT_TRUE.
	struct ipv4_route *route_to(__be32 daddr)
	{
		struct flowi4 fl4 = {};
		fl4.daddr = daddr;
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		EXPECT_FALSE(IS_ERR(rt));
		if (IS_ERR(rt))
			return nullptr;
		routes.push_back(rt);
		return rt;
	}
	// A multicast entry on device b, looped to local listeners or not.
	struct ipv4_route *group_route(bool local)
	{
		// Built by hand rather than looked up, so that the local flag can be chosen freely and the
		// output function set to ip_mc_output.
		struct ipv4_route *rt =
			rt_dst_alloc(fx.b, IPV4_RT_MULTICAST | (local ? IPV4_RT_LOCAL : 0), RTN_MULTICAST, false);
		EXPECT_TRUE(rt);
		rt->dst.output = ip_mc_output;
		rt_add_uncached_list(rt);
		routes.push_back(rt);
		return rt;
	}
	// A locally built packet of len bytes (header included) with rt attached.
	struct sk_buff *packet(struct ipv4_route *rt, unsigned int len, __be32 daddr, u8 ttl = 64, u16 frag_off = 0)
	{
		struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
		EXPECT_TRUE(skb);
		// Leaves headroom for the link-layer header that is put in front on transmission.
		skb_reserve(skb, 64);
		skb_reset_network_header(skb);
		auto *iph = (struct ipv4_header *)skb_put_zero(skb, len);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = ttl;
		iph->protocol = 17;
		iph->frag_off = htons(frag_off);
		iph->saddr = ipv4_fx_addr(10, 2, 0, 1);
		iph->daddr = daddr;
		// The field has 16 bits, so a length of 65536 cannot be stored and is written as 0.
		iph->tot_len = htons((u16)(len > 65535 ? 0 : len));
		// The checksum covers the fields above, so it has to be computed after them.
		ip_send_check(iph);
		skb_set_transport_header(skb, 20);
		// The IP layer keeps its options, flags and fragment limit in cb; stale bytes there would
		// be taken for real ones.
		memset(skb->cb, 0, sizeof(skb->cb));
		// The packet takes a reference of its own, apart from the one in the list. If the entry is
		// already dying, the packet is left without a route.
		dst_hold_live(&rt->dst) ? skb_dst_set(skb, &rt->dst) : (void)0;
		return skb;
	}
	// Takes over the packet whatever the result, so callers must not touch or free it afterwards.
	int out(struct sk_buff *skb)
	{
		rcu_read_lock();
		int ret = ip_local_out(&init_net, nullptr, skb);
		rcu_read_unlock();
		return ret;
	}
	static const struct ipv4_header *hdr(const ipv4_fx_sent &s) { return (const struct ipv4_header *)s.bytes.data(); }
};

TEST_F(ip_output_test, local_out_length_and_checksum)
{
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	for (unsigned int len : {100u, 65535u, 65536u}) {
		struct sk_buff *skb = packet(rt, len, B_PEER);
		// A wrong length is planted after the checksum was made, so both checks below pass just if
		// the call rewrites the two fields.
		ipv4_hdr(skb)->tot_len = htons(1);
		// A return of 1 leaves the packet with the caller, which is why it is freed at the end of
		// the loop.
		EXPECT_EQ(ip_local_out_hook(&init_net, nullptr, skb), 1) << "no hook: the caller goes on";
		EXPECT_EQ(ntohs(ipv4_hdr(skb)->tot_len), len > 65535 ? 0u : len) << len;
		EXPECT_EQ(ip_fast_csum(ipv4_hdr(skb), 5), 0) << len;
		kfree_skb(skb);
	}
	EXPECT_EQ(c(ip_mib::OutRequests), 3u);
}

namespace {
u32 egress_answer;
int egress_calls;
// Stands in for a loaded program: it ignores its arguments, counts the call and gives the answer
// chosen by the case, 0 to drop and 1 to pass.
u32 egress_prog(const void *, const struct bpf_insn *)
{
	egress_calls++;
	return egress_answer;
}
} // namespace

TEST_F(ip_output_test, egress_programs_judge_only_the_sending_sockets_packets)
{
	ksock_boot();
	ktest_proto p{"KEGRESS", {.obj_size = sizeof(struct inet_sock)}};
	struct sock *sk = ksock_new(&p), *other = ksock_new(&p);
	ASSERT_TRUE(sk && other);
	sk->skc_family = other->skc_family = AF_INET;
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	// A packet the socket sent is its program's to drop; one another socket owns, or none does, is not.
	const struct {
		const char *what;
		struct sock *owner;
		u32 answer;
		bool sent;
		int calls;
	} cases[] = {
		{"its own, dropped", sk, 0, false, 1},
		{"its own, passed", sk, 1, true, 1},
		{"another socket's", other, 0, true, 0},
		{"nobody's", nullptr, 0, true, 0},
	};
	// The program is attached for sk. The last two cases keep the answer at 0, so a packet that
	// was wrongly judged would be dropped and noticed.
	kcgroup_progs eg(sk, cg_egress, {egress_prog});
	for (const auto &c : cases) {
		fx.sent.clear();
		egress_calls = 0;
		egress_answer = c.answer;
		struct sk_buff *skb = packet(rt, 100, B_PEER);
		if (c.owner)
			skb_set_owner_w(skb, c.owner);
		rcu_read_lock();
		// The socket argument is sk in all cases; what varies is the packet's owner, and the two
		// must match for the program to run.
		int r = ip_finish_output(&init_net, sk, skb);
		rcu_read_unlock();
		EXPECT_EQ(r == 0, c.sent) << c.what << ": " << r;
		EXPECT_EQ(fx.sent.size(), c.sent ? 1u : 0u) << c.what;
		EXPECT_EQ(egress_calls, c.calls) << c.what;
	}
	sock_put(sk);
	sock_put(other);
}

TEST_F(ip_output_test, unicast_leaves_through_the_neighbour)
{
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	EXPECT_EQ(rt->dst.output, ip_output);
	EXPECT_EQ(out(packet(rt, 100, B_PEER)), 0);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].ifindex, fx.b->ifindex);
	EXPECT_EQ(fx.sent[0].bytes.size(), 100u);
	EXPECT_EQ(c(ip_mib::OutRequests), 1u);
	EXPECT_EQ(c(ip_mib::OutTransmits), 1u);
	// Octets count the IP header too: 20 bytes of header and 80 of data.
	EXPECT_EQ(c(ip_mib::OutOctets), 100u);
}

namespace {
int lwt_xmits, lwt_xmit_answer;
// Follows the ownership rule of the hook: on CONTINUE the packet stays with the caller, while with
// another answer the tunnel has taken it and must free it.
int lwt_xmit(struct sk_buff *skb)
{
	lwt_xmits++;
	if (lwt_xmit_answer == LWTUNNEL_XMIT_CONTINUE)
		return LWTUNNEL_XMIT_CONTINUE;
	kfree_skb(skb);
	return lwt_xmit_answer;
}
const struct lwtunnel_encap_ops lwt_xmit_kind = {.xmit = lwt_xmit};
} // namespace

TEST_F(ip_output_test, a_tunnel_state_may_take_over_transmission)
{
	ASSERT_EQ(lwtunnel_encap_add_ops(&lwt_xmit_kind, LWTUNNEL_ENCAP_RPL), 0);
	struct ipv4_route *base = route_to(B_PEER);
	ASSERT_TRUE(base);
	// The tunnel state is hung on a clone, so the entry found by the lookup stays without one.
	struct ipv4_route *rt = rt_dst_clone(fx.b, base);
	ASSERT_TRUE(rt);
	routes.push_back(rt);
	struct lwtunnel_state *lws = lwtunnel_state_alloc(0);
	ASSERT_TRUE(lws);
	lws->type = LWTUNNEL_ENCAP_RPL;
	// This flag is what makes the output path ask the tunnel's xmit before the neighbour.
	lws->flags = LWTUNNEL_STATE_XMIT_REDIRECT;
	atomic_set(&lws->refcnt, 1);
	rt->dst.lwt = lws; // the entry's own reference

	lwt_xmits = 0;
	lwt_xmit_answer = LWTUNNEL_XMIT_CONTINUE;
	EXPECT_EQ(out(packet(rt, 100, B_PEER)), 0);
	EXPECT_EQ(lwt_xmits, 1);
	EXPECT_EQ(fx.sent.size(), 1u) << "told to go on: the neighbour sends it";

	lwt_xmit_answer = -ENOBUFS;
	EXPECT_EQ(out(packet(rt, 100, B_PEER)), -ENOBUFS) << "the tunnel's answer comes back";
	EXPECT_EQ(lwt_xmits, 2);
	EXPECT_EQ(fx.sent.size(), 1u) << "the tunnel kept it";
	// Unregistered again so that the encapsulation type is free for later tests.
	ASSERT_EQ(lwtunnel_encap_del_ops(&lwt_xmit_kind, LWTUNNEL_ENCAP_RPL), 0);
}

TEST_F(ip_output_test, multicast_loopback_and_ttl_zero)
{
	// The group needs a neighbour entry on b, or the copy meant for the wire could not be sent.
	ASSERT_EQ(ipv4_fixture_neigh(&fx, fx.b, GROUP), 0);
	struct {
		const char *what;
		bool local, forwarded;
		u8 ttl;
		size_t looped, sent;
	} cases[] = {
		{"TTL 0: local listeners only", true, false, 0, 1, 0},
		{"TTL 1: looped and sent", true, false, 1, 1, 1},
		{"forwarded on a non-local route: not looped", false, true, 5, 0, 1},
		{"forwarded on a local route: looped", true, true, 5, 1, 1},
	};
	for (auto &k : cases) {
		looped_ttls.clear();
		fx.sent.clear();
		init_net.ipv4.mib = {};
		struct sk_buff *skb = packet(group_route(k.local), 60, GROUP, k.ttl);
		// Marks the packet as one being forwarded, not sent by this host; on a route without the
		// local flag it must then not be looped back.
		if (k.forwarded)
			ip_cb(skb)->flags |= IP_CB_FORWARDED;
		rcu_read_lock();
		EXPECT_EQ(ip_mc_output(&init_net, nullptr, skb), 0) << k.what;
		rcu_read_unlock();
		EXPECT_EQ(looped_ttls.size(), k.looped) << k.what;
		EXPECT_EQ(fx.sent.size(), k.sent) << k.what;
		// Counts what leaves by the device, so the TTL 0 packet, which was looped but not sent,
		// leaves it at 0.
		EXPECT_EQ(c(ip_mib::OutMcastPkts), k.sent) << k.what;
	}
}

TEST_F(ip_output_test, df_over_mtu)
{
	fx.b->mtu = 1400;
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	struct {
		const char *what;
		bool ignore_df;
		u16 frag_max;
		// Also tells the outcome: 1 means refused with -EMSGSIZE, 0 means fragmented.
		size_t icmp;
	} cases[] = {
		{"DF: refused with the MTU", false, 0, 1},
		{"ignore-DF but fragments larger than the MTU: refused", true, 1450, 1},
		{"ignore-DF: fragmented", true, 0, 0},
		{"ignore-DF, fragments that fit: fragmented", true, 1400, 0},
	};
	for (auto &k : cases) {
		icmp_calls.clear();
		fx.sent.clear();
		init_net.ipv4.mib = {};
		struct sk_buff *skb = packet(rt, 1500, B_PEER, 64, IP_FRAG_DF);
		skb->ignore_df = k.ignore_df;
		// The largest fragment the packet arrived in. At 1450 it is over the MTU of 1400 and
		// refused even with ignore_df; at exactly 1400 it passes.
		ip_cb(skb)->frag_max_size = k.frag_max;
		EXPECT_EQ(out(skb), k.icmp ? -EMSGSIZE : 0) << k.what;
		ASSERT_EQ(icmp_calls.size(), k.icmp) << k.what;
		if (k.icmp) {
			// Type 3 with code 4 is "fragmentation needed", and its info carries the MTU the
			// sender should use.
			EXPECT_EQ(icmp_calls[0].type, 3);
			EXPECT_EQ(icmp_calls[0].code, 4);
			EXPECT_EQ(icmp_calls[0].info, 1400u);
			EXPECT_EQ(c(ip_mib::FragFails), 1u) << k.what;
			EXPECT_TRUE(fx.sent.empty()) << k.what;
		} else {
			// 1480 bytes of data over 1400: 1376 and 104 in two fragments.
			EXPECT_EQ(c(ip_mib::FragOKs), 1u) << k.what;
			// An MTU of 1400 leaves 1380 bytes for data, cut to 1376 because fragment offsets
			// count units of 8.
			EXPECT_EQ(c(ip_mib::FragCreates), 2u) << k.what;
			EXPECT_EQ(fx.sent.size(), 2u) << k.what;
		}
	}
}

// A datagram exactly the MTU long leaves whole, DF or not.
TEST_F(ip_output_test, a_datagram_of_exactly_the_mtu_leaves_whole)
{
	fx.b->mtu = 1400;
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	for (u16 frag_off : {(u16)IP_FRAG_DF, (u16)0}) {
		icmp_calls.clear();
		fx.sent.clear();
		init_net.ipv4.mib = {};
		EXPECT_EQ(out(packet(rt, 1400, B_PEER, 64, frag_off)), 0) << frag_off;
		EXPECT_TRUE(icmp_calls.empty());
		ASSERT_EQ(fx.sent.size(), 1u);
		EXPECT_EQ(fx.sent[0].bytes.size(), 1400u);
		EXPECT_EQ(c(ip_mib::FragCreates), 0u);
	}
}

TEST_F(ip_output_test, locked_mtu_through_a_gateway_is_576)
{
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	rt->rt_mtu_locked = 1;
	rt->rt_uses_gateway = 1;
	struct sk_buff *skb = packet(rt, 100, B_PEER);
	// Both flags are needed: with the gateway flag cleared below, the same locked route gives the
	// device's 1500.
	EXPECT_EQ(ip_skb_path_mtu(nullptr, skb), 576u);
	rt->rt_uses_gateway = 0;
	EXPECT_EQ(ip_skb_path_mtu(nullptr, skb), 1500u);
	kfree_skb(skb);
}

// From IP_PMTUDISC_PROBE on, a socket's packets are sized by the device, not the learned path.
TEST_F(ip_output_test, probing_sockets_use_the_device_mtu)
{
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	rt->rt_pmtu = 1300;
	// A learned MTU counts until it expires, so the time is set well ahead; otherwise the 1300
	// would be ignored.
	rt->dst.expires = jiffies + 100 * HZ;
	struct sk_buff *skb = packet(rt, 100, B_PEER);
	struct {
		u8 mode;
		unsigned int mtu;
	} cases[] = {
		{IP_PMTUDISC_WANT, 1300},
		{IP_PMTUDISC_DO, 1300},
		{IP_PMTUDISC_PROBE, 1500},
		{IP_PMTUDISC_INTERFACE, 1500},
	};
	auto *isk = new struct inet_sock();
	for (auto &c : cases) {
		isk->pmtudisc = c.mode;
		EXPECT_EQ(ip_skb_path_mtu((struct sock *)isk, skb), c.mtu) << (int)c.mode;
	}
	delete isk;
	// Clears the learned value, so that it does not stay behind on the route entry.
	rt->rt_pmtu = 0;
	kfree_skb(skb);
}

TEST_F(ip_output_test, small_replies_leave_with_df_and_id_zero)
{
	struct inet_sock *inet = (struct inet_sock *)calloc(1, sizeof(struct inet_sock));
	ASSERT_TRUE(inet);
	struct sock *sk = inet;
	sk->skc_net = &init_net;
	sk->sk_protocol = 17;
	// -1 means that the socket sets no TTL of its own, so the default of 64 is expected in the
	// header.
	inet->uc_ttl = -1;
	inet->pmtudisc = IP_PMTUDISC_WANT;
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	// With the route's MTU locked only the size decides.
	rt->rt_mtu_locked = 1;
	// With the 20-byte header these make 68 and 69 bytes, the two sides of the limit for leaving
	// with DF and id 0.
	for (unsigned int payload : {48u, 49u}) {
		fx.sent.clear();
		// The buffer holds just the payload; the 128 bytes of headroom are for the IP header that
		// the call adds and the link header after it.
		struct sk_buff *skb = alloc_skb(128 + payload, GFP_KERNEL);
		ASSERT_TRUE(skb);
		skb_reserve(skb, 128);
		memset(skb_put(skb, payload), 0xab, payload);
		ASSERT_TRUE(dst_hold_live(&rt->dst));
		skb_dst_set(skb, &rt->dst);
		memset(skb->cb, 0, sizeof(skb->cb));
		rcu_read_lock();
		EXPECT_EQ(ip_build_and_send_pkt(skb, sk, ipv4_fx_addr(10, 2, 0, 1), B_PEER, nullptr, 0), 0);
		rcu_read_unlock();
		ASSERT_EQ(fx.sent.size(), 1u);
		const struct ipv4_header *iph = hdr(fx.sent[0]);
		bool small = 20 + payload <= 68;
		EXPECT_EQ(ntohs(iph->frag_off), small ? IP_FRAG_DF : 0) << 20 + payload << " bytes";
		if (small)
			EXPECT_EQ(iph->id, 0);
		EXPECT_EQ(iph->protocol, 17);
		EXPECT_EQ(iph->ttl, 64);
		EXPECT_EQ(ip_fast_csum(iph, 5), 0);
	}
	free(sk);
}

TEST_F(ip_output_test, gso_packet_whose_segments_fit_leaves_whole)
{
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	// 20 bytes of IP header, 20 of TCP and 3000 of data: three segments of 1000. Each would be
	// 1040 bytes long, within the MTU of 1500, although the packet as a whole is over it.
	struct sk_buff *skb = packet(rt, 3040, B_PEER);
	ipv4_hdr(skb)->protocol = 6;
	// The high half of this byte is the TCP header length in 4-byte words, and 5 words are 20
	// bytes. The segment length is worked out from it.
	skb_transport_header(skb)[12] = 0x50; // a 20-byte TCP header
	skb_shinfo(skb)->gso_size = 1000;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb_shinfo(skb)->gso_segs = 3;
	EXPECT_EQ(out(skb), 0);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].bytes.size(), 3040u);
}

} // namespace
