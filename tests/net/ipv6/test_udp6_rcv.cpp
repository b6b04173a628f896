// UDP and UDP-Lite over IPv6 reception: length and checksum checks with
// their counters, the port-unreachable answer, which socket a lookup
// picks, multicast fan-out over both kinds of slots, truncating reads,
// ICMPv6 errors and UDP-Lite's coverage minimum.
#include "udp6_env.h"
#include <net/icmpv6.h>
#include <net/ip6_route.h>
#include "support/ksk_lookup.h"

using namespace udp6t;

namespace {
struct icmp_call {
	u8 type, code;
};
std::vector<icmp_call> icmp_calls;
} // namespace

extern "C" void __wrap__Z10icmp6_sendP7sk_buffhhjPK8in6_addrPK14inet6_skb_parm(struct sk_buff *, u8 type, u8 code,
										 u32, const struct in6_addr *,
										 const struct inet6_skb_parm *)
{
	icmp_calls.push_back({type, code});
}

extern "C" int __wrap__Z13ip6_local_outP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
									  struct sk_buff *skb)
{
	sent.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}

namespace {

constexpr const char *PEER = "2001:db8:1::9";
constexpr const char *LOCAL = "2001:db8:1::1";

struct udp6_rcv : udp6_env {
	void SetUp() override
	{
		udp6_env::SetUp();
		icmp_calls.clear();
	}
};

TEST_F(udp6_rcv, length_and_checksum_checks_count_and_drop)
{
	struct socket *s = make();
	struct socket *z = make("::", 5001);
	set_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(z->sk)->udp_flags);
	std::string d = data_of(20);

	struct row {
		const char *what;
		u16 port;
		int len_field;
		sum s;
		bool delivered;
		int in_errors, csum_errors;
		unsigned int read_len;
	} rows[] = {
		{"ordinary", 5000, -1, sum::good, true, 0, 0, 20},
		{"length 0 is the packet's length", 5000, 0, sum::good, true, 0, 0, 20},
		{"length 6 is short", 5000, 6, sum::good, false, 1, 0, 0},
		{"length past the packet is short", 5000, 29, sum::good, false, 1, 0, 0},
		{"bad checksum", 5000, -1, sum::bad, false, 1, 1, 0},
		{"zero checksum, not allowed", 5000, -1, sum::zero, false, 1, 1, 0},
		{"zero checksum, allowed", 5001, -1, sum::zero, true, 0, 0, 20},
	};
	for (const auto &r : rows) {
		unsigned long in = udp6c(udp_mib::InErrors), cs = udp6c(udp_mib::InCsumErrors);
		deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, r.port, d, r.len_field, r.s));
		EXPECT_EQ(udp6c(udp_mib::InErrors) - in, (unsigned long)r.in_errors) << r.what;
		EXPECT_EQ(udp6c(udp_mib::InCsumErrors) - cs, (unsigned long)r.csum_errors) << r.what;
		std::string got;
		struct socket *reader = r.port == 5000 ? s : z;
		int rc = recv(reader, 100, 0, &got);
		if (r.delivered) {
			EXPECT_EQ(rc, (int)r.read_len) << r.what;
			EXPECT_EQ(got, d) << r.what;
		} else {
			EXPECT_EQ(rc, -EAGAIN) << r.what;
		}
		EXPECT_TRUE(icmp_calls.empty()) << r.what;
	}
	// Bytes behind a shorter length field are cut off before the sum is checked.
	std::string five = d.substr(0, 5);
	std::string u = udp_dgram(PEER, LOCAL, 6000, 5000, five) + "trailing";
	deliver(PEER, LOCAL, u);
	std::string got;
	EXPECT_EQ(recv(s, 100, 0, &got), 5);
	EXPECT_EQ(got, five);

	// Looped back with the sum left to a device: the field holds the pseudo-header's part only.
	std::string partial = udp_dgram(PEER, LOCAL, 6000, 5000, d, -1, sum::zero);
	struct in6_addr sa = kfib6_addr(PEER), da = kfib6_addr(LOCAL);
	__sum16 pseudo = (__sum16)~csum_ipv6_magic(&sa, &da, (u32)partial.size(), 17, 0);
	memcpy(partial.data() + 6, &pseudo, 2);
	struct sk_buff *skb = rx(packet(PEER, LOCAL, 17, partial), a);
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
	skb->csum_offset = 6;
	::udp6_rcv(skb);
	got.clear();
	EXPECT_EQ(recv(s, 100, 0, &got), 20);
	EXPECT_EQ(got, d);
}

TEST_F(udp6_rcv, no_socket_answers_port_unreachable_unless_the_checksum_is_zero)
{
	unsigned long noports = udp6c(udp_mib::NoPorts), cs = udp6c(udp_mib::InCsumErrors);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7999, data_of(10)));
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].type, 1);
	EXPECT_EQ(icmp_calls[0].code, 4);
	EXPECT_EQ(udp6c(udp_mib::NoPorts) - noports, 1u);

	icmp_calls.clear();
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7999, data_of(10), -1, sum::zero));
	EXPECT_TRUE(icmp_calls.empty());
	EXPECT_EQ(udp6c(udp_mib::NoPorts) - noports, 1u);
	EXPECT_EQ(udp6c(udp_mib::InCsumErrors) - cs, 1u);

	// A bad sum is not answered either.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7999, data_of(10), -1, sum::bad));
	EXPECT_TRUE(icmp_calls.empty());
	EXPECT_EQ(udp6c(udp_mib::InCsumErrors) - cs, 2u);
}

TEST_F(udp6_rcv, lookup_prefers_the_bound_address_and_then_the_connected_socket)
{
	struct socket *any = make("::", 5000, IPPROTO_UDP, true);
	struct socket *bound = make(LOCAL, 5000, IPPROTO_UDP, true);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, "x"));
	EXPECT_EQ(recv(bound, 10), 1);
	EXPECT_EQ(recv(any, 10), -EAGAIN);
	// Another address of the host still finds the wildcard socket.
	deliver(PEER, "2001:db8:2::1", udp_dgram(PEER, "2001:db8:2::1", 6000, 5000, "y"), 17, b);
	EXPECT_EQ(recv(any, 10), 1);
	EXPECT_EQ(recv(bound, 10), -EAGAIN);

	// Connected (peer and port) against unconnected on the same address, whichever came first.
	struct socket *conn = make(LOCAL, 5000, IPPROTO_UDP, true);
	set_peer(conn, PEER, 6000);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, "z"));
	EXPECT_EQ(recv(conn, 10), 1);
	EXPECT_EQ(recv(bound, 10), -EAGAIN);
	// Another source port does not match the connected socket at all.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6001, 5000, "w"));
	EXPECT_EQ(recv(conn, 10), -EAGAIN);
	EXPECT_EQ(recv(bound, 10), 1);
	// Nor does another peer address.
	deliver("2001:db8:1::8", LOCAL, udp_dgram("2001:db8:1::8", LOCAL, 6000, 5000, "v"));
	EXPECT_EQ(recv(conn, 10), -EAGAIN);
	EXPECT_EQ(recv(bound, 10), 1);

	// A socket bound to the other device is skipped for packets of this one.
	struct socket *dev = make("::", 5002);
	dev->sk->skc_bound_dev_if = b->ifindex;
	unsigned long noports = udp6c(udp_mib::NoPorts);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5002, "u"));
	EXPECT_EQ(recv(dev, 10), -EAGAIN);
	EXPECT_EQ(udp6c(udp_mib::NoPorts) - noports, 1u);
}

TEST_F(udp6_rcv, lookup_programs_steer_or_refuse_datagrams)
{
	struct socket *rx = make("::", 7001);
	struct socket *at = make(LOCAL, 7000);
	struct socket *conn = make(LOCAL, 7002);
	ASSERT_TRUE(rx && at && conn);
	set_peer(conn, PEER, 6000);
	struct bpf_sk_lookup_kern seen = {};
	struct in6_addr saddr = {}, daddr = {};
	ksk_lookup::attached progs(net);
	auto steer = ksk_lookup::assigning(rx->sk);
	progs.add([&](struct bpf_sk_lookup_kern *ctx) {
		seen = *ctx;
		saddr = *ctx->v6.saddr;
		daddr = *ctx->v6.daddr;
		return steer(ctx);
	});
	progs.attach();
	// For 7000, ahead of the socket bound to the address.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7000, "x"));
	EXPECT_EQ(recv(rx, 10), 1);
	EXPECT_EQ(recv(at, 10), -EAGAIN);
	EXPECT_EQ(seen.family, AF_INET6);
	EXPECT_EQ(seen.protocol, IPPROTO_UDP);
	EXPECT_EQ(seen.sport, htons(6000));
	EXPECT_EQ(seen.dport, 7000);
	EXPECT_EQ(seen.ingress_ifindex, (u32)a->ifindex);
	struct in6_addr peer6 = kfib6_addr(PEER), local6 = kfib6_addr(LOCAL);
	EXPECT_EQ(memcmp(&saddr, &peer6, 16), 0);
	EXPECT_EQ(memcmp(&daddr, &local6, 16), 0);
	// The socket connected to the sender comes first.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7002, "y"));
	EXPECT_EQ(recv(conn, 10), 1);
	EXPECT_EQ(recv(rx, 10), -EAGAIN);

	// A drop without a choice refuses, and is answered as no socket.
	ksk_lookup::attached refuse(net);
	refuse.add(ksk_lookup::drop_if(KSK_LOOKUP_OFF(local_port), BPF_W, 7000));
	progs.detach();
	refuse.attach();
	unsigned long noports = udp6c(udp_mib::NoPorts);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7000, "z"));
	EXPECT_EQ(recv(at, 10), -EAGAIN);
	EXPECT_EQ(udp6c(udp_mib::NoPorts) - noports, 1u);
	ASSERT_EQ(icmp_calls.size(), 1u);
	EXPECT_EQ(icmp_calls[0].code, 4);
	refuse.detach();
	refuse.attach(false);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 7000, "w"));
	EXPECT_EQ(recv(at, 10), 1) << "switched off";
}

TEST_F(udp6_rcv, multicast_reaches_every_matching_socket)
{
	const char *group = "ff0e::101";
	std::vector<struct socket *> three = {make("::", 5100, IPPROTO_UDP, true), make("::", 5100, IPPROTO_UDP, true),
					      make(group, 5100, IPPROTO_UDP, true)};
	// Bound to another address, or connected elsewhere: not for this datagram.
	struct socket *other = make(LOCAL, 5100, IPPROTO_UDP, true);
	struct socket *elsewhere = make("::", 5100, IPPROTO_UDP, true);
	set_peer(elsewhere, "2001:db8:1::7", 6000);
	unsigned long ignored = udp6c(udp_mib::IgnoredMulti);
	deliver(PEER, group, udp_dgram(PEER, group, 6000, 5100, "hello"));
	for (auto *s : three) {
		std::string got;
		EXPECT_EQ(recv(s, 10, 0, &got), 5);
		EXPECT_EQ(got, "hello");
	}
	EXPECT_EQ(recv(other, 10), -EAGAIN);
	EXPECT_EQ(recv(elsewhere, 10), -EAGAIN);
	EXPECT_EQ(udp6c(udp_mib::IgnoredMulti), ignored);

	// No taker at all.
	deliver(PEER, group, udp_dgram(PEER, group, 6000, 5199, "hello"));
	EXPECT_EQ(udp6c(udp_mib::IgnoredMulti) - ignored, 1u);
	EXPECT_TRUE(icmp_calls.empty()) << "multicast is never answered";

	// A zero checksum skips sockets that do not accept one.
	set_bit(UDP_FLAGS_NO_CHECK6_RX, &udp_sk(three[1]->sk)->udp_flags);
	deliver(PEER, group, udp_dgram(PEER, group, 6000, 5100, "zero", -1, sum::zero));
	EXPECT_EQ(recv(three[0], 10), -EAGAIN);
	EXPECT_EQ(recv(three[1], 10), 4);
	EXPECT_EQ(recv(three[2], 10), -EAGAIN);
}

TEST_F(udp6_rcv, multicast_past_ten_sockets_walks_the_address_slots)
{
	const char *group = "ff0e::102";
	std::vector<struct socket *> any;
	for (int i = 0; i < 10; i++)
		any.push_back(make("::", 5200, IPPROTO_UDP, true));
	struct socket *on_group = make(group, 5200, IPPROTO_UDP, true);
	struct socket *on_local = make(LOCAL, 5200, IPPROTO_UDP, true);
	deliver(PEER, group, udp_dgram(PEER, group, 6000, 5200, "many"));
	for (auto *s : any)
		EXPECT_EQ(recv(s, 10), 4);
	EXPECT_EQ(recv(on_group, 10), 4);
	EXPECT_EQ(recv(on_local, 10), -EAGAIN);
}

TEST_F(udp6_rcv, short_reads_truncate_and_name_the_source)
{
	struct socket *s = make();
	std::string d = data_of(30);
	for (int pass = 0; pass < 2; pass++) {
		deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, d));
		std::string got;
		unsigned int mflags = 0;
		struct sockaddr_in6 from = {};
		int flags = pass ? MSG_TRUNC : 0;
		EXPECT_EQ(recv(s, 10, flags, &got, &mflags, &from), pass ? 30 : 10);
		EXPECT_EQ(got, d.substr(0, 10));
		EXPECT_TRUE(mflags & MSG_TRUNC);
		EXPECT_EQ(from.sin6_family, AF_INET6);
		EXPECT_EQ(ntohs(from.sin6_port), 6000);
		struct in6_addr peer = kfib6_addr(PEER);
		EXPECT_TRUE(ipv6_addr_same(&from.sin6_addr, &peer));
		EXPECT_EQ(from.sin6_scope_id, 0u);
	}
	unsigned long in = udp6c(udp_mib::InDatagrams);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, d));
	EXPECT_EQ(recv(s, 100, MSG_PEEK), 30);
	EXPECT_EQ(udp6c(udp_mib::InDatagrams), in) << "a peek counts nothing";
	EXPECT_EQ(recv(s, 100), 30);
	EXPECT_EQ(udp6c(udp_mib::InDatagrams) - in, 1u);
}

TEST_F(udp6_rcv, checksum_failure_found_while_reading_is_skipped)
{
	// Long enough that the sum is left to the read.
	struct socket *s = make();
	std::string bad = udp_dgram(PEER, LOCAL, 6000, 5000, data_of(200), -1, sum::bad);
	deliver(PEER, LOCAL, bad);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5000, data_of(100)));
	unsigned long cs = udp6c(udp_mib::InCsumErrors), in = udp6c(udp_mib::InErrors);
	EXPECT_EQ(recv(s, 500), 100);
	EXPECT_EQ(udp6c(udp_mib::InCsumErrors) - cs, 1u);
	EXPECT_EQ(udp6c(udp_mib::InErrors) - in, 1u);
	EXPECT_EQ(recv(s, 500), -EAGAIN);
}

TEST_F(udp6_rcv, icmp_errors_reach_the_sender_by_path_mtu_mode)
{
	struct socket *s = make(LOCAL, 5300);
	set_peer(s, PEER, 6000);
	// The quoted datagram this host sent: LOCAL:5300 to PEER:6000.
	std::string quoted = packet(LOCAL, PEER, 17, udp_dgram(LOCAL, PEER, 5300, 6000, data_of(8)));
	auto err_of = [&](u8 type, u8 code, u32 info) {
		struct sk_buff *skb = alloc_skb((unsigned int)quoted.size() + 64, GFP_KERNEL);
		memcpy(skb_put(skb, (unsigned int)quoted.size()), quoted.data(), quoted.size());
		skb->dev = a;
		IP6CB(skb)->iif = a->ifindex;
		WRITE_ONCE(s->sk->sk_err, 0);
		int rc = udp6_err(skb, IP6CB(skb), type, code, 40, htonl(info));
		kfree_skb(skb);
		return rc;
	};
	struct ipv6_pinfo *np = inet6_sk(s->sk);
	np->pmtu_mode = IP_PMTUDISC_OMIT;
	EXPECT_EQ(err_of(ICMPV6_PKT_TOOBIG, 0, 1280), 0);
	EXPECT_EQ(s->sk->sk_err, 0) << "mode 5 ignores too-big";
	np->pmtu_mode = IP_PMTUDISC_DO;
	EXPECT_EQ(err_of(ICMPV6_PKT_TOOBIG, 0, 1280), 0);
	EXPECT_EQ(s->sk->sk_err, EMSGSIZE);
	// Port unreachable is hard; a socket that is not connected hears nothing.
	EXPECT_EQ(err_of(ICMPV6_DEST_UNREACH, 4, 0), 0);
	EXPECT_EQ(s->sk->sk_err, ECONNREFUSED);
	s->sk->skc_state = SK_ST_CLOSE;
	EXPECT_EQ(err_of(ICMPV6_DEST_UNREACH, 4, 0), 0);
	EXPECT_EQ(s->sk->sk_err, 0);

	// Nobody sent it: counted as an ICMPv6 input error.
	unsigned long ie = icmp6c(icmpv6_mib::InErrors);
	quoted = packet(LOCAL, PEER, 17, udp_dgram(LOCAL, PEER, 5399, 6000, data_of(8)));
	EXPECT_EQ(err_of(ICMPV6_DEST_UNREACH, 4, 0), -ENOENT);
	EXPECT_EQ(icmp6c(icmpv6_mib::InErrors) - ie, 1u);
}

TEST_F(udp6_rcv, udplite_coverage_below_the_socket_minimum_is_dropped)
{
	struct socket *s = make("::", 5400, IPPROTO_UDPLITE);
	struct udp_sock *up = udp_sk(s->sk);
	set_bit(UDP_FLAGS_UDPLITE_RECV_CC, &up->udp_flags);
	up->pcrlen = 20;
	std::string d = data_of(40);
	unsigned long in = udp6c(udp_mib::InErrors, true), udp_in = udp6c(udp_mib::InErrors);
	// Coverage 16 (8 of header, 8 of data) is below 20.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5400, d, 16, sum::good, 136), 136);
	EXPECT_EQ(recv(s, 100), -EAGAIN);
	EXPECT_EQ(udp6c(udp_mib::InErrors, true) - in, 1u);
	EXPECT_EQ(udp6c(udp_mib::InErrors), udp_in) << "UDP's own counter is apart";
	// Coverage 28 is enough; full coverage (0) always is.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5400, d, 28, sum::good, 136), 136);
	EXPECT_EQ(recv(s, 100), 40);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5400, d, 0, sum::good, 136), 136);
	EXPECT_EQ(recv(s, 100), 40);
	// For UDP-Lite the length field is a coverage, never a jumbo length: past the packet it is short.
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5400, d, 49, sum::good, 136), 136);
	EXPECT_EQ(recv(s, 100), -EAGAIN);
	EXPECT_EQ(udp6c(udp_mib::InErrors, true) - in, 2u);
	// A UDP socket on the same port never sees UDP-Lite.
	struct socket *u = make("::", 5400);
	deliver(PEER, LOCAL, udp_dgram(PEER, LOCAL, 6000, 5400, d, 0, sum::good, 136), 136);
	EXPECT_EQ(recv(u, 100), -EAGAIN);
	EXPECT_EQ(recv(s, 100), 40);
}

} // namespace
