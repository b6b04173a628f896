// TCP over IPv6: resets and ACKs sent without a socket (byte-exact),
// passive open and what it refuses, connect's address checks and the
// IPv4-mapped switch, the connection-socket helpers and ICMPv6 errors.
#include "ip6_dgram_env.h"
#include "support/ktcp.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <net/tcp.h>
#include <net/inet6_hashtables.h>
#include <net/inet6_connection_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ip6_route.h>
#include <net/gso.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <net/secure_seq.h>
#include <net/snmp.h>
#include <sodium.h>

using namespace ip6t;

// What left through a route's output: the bytes from the IPv6 header, sums completed.
extern "C" int __wrap__Z10ip6_outputP13net_namespaceP4sockP7sk_buff(struct net_namespace *, struct sock *,
								     struct sk_buff *skb)
{
	// The devices' own announcements (neighbour discovery, listener reports) are not the replies looked at.
	u8 next = ipv6_hdr(skb)->nexthdr;
	if (next == NEXTHDR_ICMP || next == NEXTHDR_HOP) {
		kfree_skb(skb);
		return 0;
	}
	// A sum left for the device to finish would fail the check in tcp_of(), so it is completed
	// before the bytes are copied.
	if (skb->ip_summed == CSUM_PARTIAL)
		EXPECT_EQ(skb_checksum_help(skb), 0);
	sent.push_back(take(skb));
	kfree_skb(skb);
	return 0;
}

// IPv4 connects of mapped peers are counted on their way.
namespace {
int v4_connects;
} // namespace
extern "C" int __real__Z14tcp_v4_connectP4sockP8sockaddri(struct sock *sk, struct sockaddr *uaddr, int addr_len);
extern "C" int __wrap__Z14tcp_v4_connectP4sockP8sockaddri(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	// Only counted, not replaced: the caller still sees the real function's result.
	v4_connects++;
	return __real__Z14tcp_v4_connectP4sockP8sockaddri(sk, uaddr, addr_len);
}

namespace {

// LPORT is this host's port and PPORT the peer's, both in host byte order.
constexpr u16 LPORT = 7000, PPORT = 40000;

// The defaults describe a bare SYN, sequence 1000, to LPORT, so a test names only what differs.
struct tcp_seg {
	u32 seq = 1000;
	u32 ack = 0;
	u8 flags = TCPHDR_SYN;
	u32 label = 0;
	u8 hops = 64;
	u16 dport = LPORT;
	std::string data;
	// The length must be a multiple of 4, because the header length is stored in 4-byte words;
	// tests pad with NOPs.
	std::string opts;
};

// Feeds hand-made segments to TCP's input function and reads the replies from sent, which the
// wrapped output fills. Sockets are built directly, without socket() or listen(), so the helpers
// do by hand what those calls would have done.
struct tcp6_test : dgram_env {
	// Owns the sockets made by sock6(). Children that a listener creates are not in it; a test
	// only drops the reference its lookup took.
	std::vector<struct sock *> socks;

	static void SetUpTestSuite()
	{
		ktcp_boot();
		dgram_env::SetUpTestSuite();
	}
	void SetUp() override
	{
		dgram_env::SetUp();
		ASSERT_EQ(add(a, "fe80::1", 64, IFA_F_NODAD), 0);
		sent.clear();
	}
	void TearDown() override
	{
		for (struct sock *sk : socks) {
			// The cached route is let go first, since it refers to a device that the environment
			// is about to take down.
			sk_dst_reset(sk);
			sk->sk_socket = nullptr;
			tcp_close(sk, 0);
		}
		socks.clear();
		// This setting belongs to the namespace, not to a socket, so a test's value would
		// otherwise carry over.
		net->ipv6.sysctl.flowlabel_reflect = 0;
		// Closing leaves some frees to RCU; they are run here, before the environment goes.
		rcu_test_end_grace_period();
		dgram_env::TearDown();
	}

	static u64 tcpc(tcp_mib f) { return snmp_read(&init_net.ipv4.mib.tcp[(int)f]); }

	/* A TCP-over-IPv6 socket as socket() makes it. */
	struct sock *sock6()
	{
		struct sock *sk = sk_alloc(net, AF_INET6, GFP_KERNEL, &tcpv6_prot, 0);
		EXPECT_TRUE(sk);
		sock_init_data(nullptr, sk);
		sk->sk_protocol = IPPROTO_TCP;
		sk->sk_type = SOCK_STREAM;
		// The IPv6 part lies inside the socket's own allocation, at the offset the protocol gives.
		// inet6_sk() goes through this pointer, so it has to be set before the next line.
		inet_sk(sk)->pinet6 = (struct ipv6_pinfo *)((char *)sk + tcpv6_prot.ipv6_pinfo_offset);
		inet6_sk(sk)->uc_hops = -1;
		sk->sk_backlog_rcv = tcpv6_prot.backlog_rcv;
		EXPECT_EQ(tcpv6_prot.init(sk), 0);
		socks.push_back(sk);
		return sk;
	}
	struct sock *listener(u16 port = LPORT)
	{
		struct sock *sk = sock6();
		EXPECT_EQ(inet_csk_get_port(sk, port), 0);
		// Getting a port books it but does not fill in the source port that replies carry; bind()
		// would do this.
		inet_sk(sk)->inet_sport = htons(port);
		EXPECT_EQ(inet_csk_listen_start(sk), 0);
		// listen() would pass the backlog; it isn't called here, so the limit is set directly.
		sk->sk_max_ack_backlog = 16;
		return sk;
	}

	/* A segment from src to dst, checksummed, routed as reception would. */
	struct sk_buff *segment(const char *src, const char *dst, const tcp_seg &s, struct net_device *dev = nullptr)
	{
		// Starts as zeros, which leaves the checksum field at offset 16 zero while the sum is
		// taken, as the algorithm requires.
		std::string th(20, '\0');
		put_unaligned_be16(PPORT, th.data());
		put_unaligned_be16(s.dport, th.data() + 2);
		put_unaligned_be32(s.seq, th.data() + 4);
		put_unaligned_be32(s.ack, th.data() + 8);
		th += s.opts;
		// Written after the options and before the data, since it counts header words only: 4
		// bytes of options give 24 / 4 = 6, so 0x6000 with the flags in the low bits.
		put_unaligned_be16((u16)((th.size() / 4) << 12 | s.flags), th.data() + 12);
		put_unaligned_be16(65535, th.data() + 14);
		th += s.data;
		struct in6_addr sa = kfib6_addr(src), da = kfib6_addr(dst);
		__sum16 c = csum_ipv6_magic(&sa, &da, (u32)th.size(), IPPROTO_TCP,
					    __csum_partial(th.data(), (int)th.size(), 0));
		memcpy(th.data() + 16, &c, 2);
		std::string pkt = packet(src, dst, IPPROTO_TCP, th, s.hops);
		// Overwrites the first word of the IPv6 header: version 6, traffic class 0 and the wanted
		// flow label.
		put_unaligned_be32(0x60000000u | s.label, pkt.data());
		struct sk_buff *skb = rx(pkt, dev ? dev : a);
		// TCP input expects a packet that already has its route, so the routing step is run by
		// hand.
		ip6_route_input(skb);
		return skb;
	}
	int input(const char *src, const char *dst, const tcp_seg &s, struct net_device *dev = nullptr)
	{
		return tcp_v6_input(segment(src, dst, s, dev));
	}

	/* A connection accepted by a listener on LPORT from [2001:db8:1::9]:PPORT, MSS 1440 offered; held. */
	struct sock *accepted(u32 *iss)
	{
		listener();
		tcp_seg syn;
		// Option kind 2, length 4, value 0x05a0 = 1440.
		syn.opts = std::string("\x02\x04\x05\xa0", 4);
		EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
		// Without exactly one reply there is no initial sequence to acknowledge; with none at all
		// the caller gets null and must check for it.
		EXPECT_EQ(sent.size(), 1u);
		if (sent.empty())
			return nullptr;
		*iss = get_unaligned_be32(sent[0].bytes.data() + 44);
		tcp_seg ack;
		ack.flags = TCPHDR_ACK;
		// The SYN took sequence 1000 and counts as one, so the peer goes on at 1001.
		ack.seq = 1001;
		ack.ack = *iss + 1;
		EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", ack), 0);
		// The SYN-ACK is dropped from the list, so that a test starts with its own replies only.
		sent.clear();
		struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
		return __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
	}

	/* An ICMPv6 error quoting a segment of the connection (LPORT to PPORT) with sequence seq. */
	struct sk_buff *icmp_quote(u32 seq)
	{
		tcp_seg q;
		q.flags = TCPHDR_ACK;
		q.seq = seq;
		q.dport = PPORT;
		// Addresses are already those of a packet this host sent, but segment() puts PPORT in as
		// the source port, so the ports are set again below.
		struct sk_buff *skb = segment("2001:db8:1::1", "2001:db8:1::9", q);
		// Ports as this host sent them.
		put_unaligned_be16(LPORT, skb->data);
		put_unaligned_be16(PPORT, skb->data + 2);
		// Brings the IPv6 header back to the front of the data; the handlers are then told that
		// TCP starts at offset 40.
		skb_push(skb, 40);
		return skb;
	}

	/* The TCP header of a sent frame, after checking its sum over the pseudo-header. */
	static const u8 *tcp_of(const frame &f)
	{
		const auto *h = (const struct ipv6_header *)f.bytes.data();
		u32 len = (u32)f.bytes.size() - 40;
		EXPECT_EQ(h->nexthdr, IPPROTO_TCP);
		// Summing a segment together with its stored checksum folds to 0 when that checksum is
		// right.
		EXPECT_EQ(csum_ipv6_magic(&h->saddr, &h->daddr, len, IPPROTO_TCP,
					  __csum_partial(f.bytes.data() + 40, (int)len, 0)),
			  0)
			<< "TCP checksum";
		return (const u8 *)f.bytes.data() + 40;
	}
};

/* ---- Replies without a socket ---- */

struct reset_case {
	const char *name;
	u8 flags;
	unsigned int data;
	bool answered;
	u8 rflags;
	// Sequence and acknowledgement number expected in the reset.
	u32 rseq, rack;
};

TEST_F(tcp6_test, closed_port_resets_by_the_flags_of_the_segment)
{
	// A segment without ACK is answered from sequence 0, acknowledging all it occupied: 1000 + 1
	// for SYN + 10 bytes + 1 for FIN = 1012. One with ACK gets a reset at the number it
	// acknowledged, 5000, with no acknowledgement of its own. A reset is never answered with a
	// reset.
	const reset_case cases[] = {
		{"syn", TCPHDR_SYN, 0, true, TCPHDR_RST | TCPHDR_ACK, 0, 1001},
		{"syn_data_fin", TCPHDR_SYN | TCPHDR_FIN, 10, true, TCPHDR_RST | TCPHDR_ACK, 0, 1012},
		{"ack", TCPHDR_ACK, 0, true, TCPHDR_RST, 5000, 0},
		{"ack_data", TCPHDR_ACK | TCPHDR_PSH, 3, true, TCPHDR_RST, 5000, 0},
		{"rst", TCPHDR_RST, 0, false, 0, 0, 0},
	};
	for (const reset_case &c : cases) {
		SCOPED_TRACE(c.name);
		sent.clear();
		// Counters run on from test to test, so only the difference is checked.
		u64 rsts = tcpc(tcp_mib::OutRsts), segs = tcpc(tcp_mib::OutSegs);
		tcp_seg s;
		s.flags = c.flags;
		// Set in every case, also where the ACK flag is clear; the syn row's expected sequence of
		// 0 shows that the field is then ignored.
		s.ack = 5000;
		s.data.assign(c.data, 'x');
		EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", s), 0);
		if (!c.answered) {
			EXPECT_TRUE(sent.empty());
			EXPECT_EQ(tcpc(tcp_mib::OutRsts), rsts);
			continue;
		}
		ASSERT_EQ(sent.size(), 1u);
		const frame &f = sent[0];
		// 40 + 20: neither options nor data.
		ASSERT_EQ(f.bytes.size(), 60u);
		EXPECT_EQ(f.bytes.substr(8, 16), addr_bytes("2001:db8:1::1"));
		EXPECT_EQ(f.bytes.substr(24, 16), addr_bytes("2001:db8:1::9"));
		const u8 *t = tcp_of(f);
		EXPECT_EQ(get_unaligned_be16(t), LPORT);
		EXPECT_EQ(get_unaligned_be16(t + 2), PPORT);
		EXPECT_EQ(get_unaligned_be32(t + 4), c.rseq);
		EXPECT_EQ(get_unaligned_be32(t + 8), c.rack);
		EXPECT_EQ(t[12], 0x50);
		EXPECT_EQ(t[13], c.rflags);
		EXPECT_EQ(get_unaligned_be16(t + 14), 0);
		EXPECT_EQ(f.ifindex, a->ifindex);
		EXPECT_EQ(tcpc(tcp_mib::OutRsts), rsts + 1);
		EXPECT_EQ(tcpc(tcp_mib::OutSegs), segs + 1);
	}
}

TEST_F(tcp6_test, reset_reflects_the_label_only_when_asked)
{
	tcp_seg s;
	s.label = 0x12345;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", s), 0);
	net->ipv6.sysctl.flowlabel_reflect = 2;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", s), 0);
	// Bit 1 (value 1) is the socket default, not the reply without socket.
	net->ipv6.sysctl.flowlabel_reflect = 1;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", s), 0);
	// Otherwise the label is the sender's own (an automatic one here).
	ASSERT_EQ(sent.size(), 3u);
	// Only the low 20 bits of the first word are the label.
	EXPECT_NE(get_unaligned_be32(sent[0].bytes.data()) & 0xfffff, 0x12345u);
	EXPECT_EQ(get_unaligned_be32(sent[1].bytes.data()) & 0xfffff, 0x12345u);
	EXPECT_NE(get_unaligned_be32(sent[2].bytes.data()) & 0xfffff, 0x12345u);
}

TEST_F(tcp6_test, reset_to_a_link_local_peer_leaves_on_the_input_device)
{
	// Device a already holds a link-local address, so the fe80:: prefix exists on both links and a
	// lookup by address alone could not tell which one to use.
	ASSERT_EQ(add(b, "fe80::2", 64, IFA_F_NODAD), 0);
	tcp_seg s;
	ASSERT_EQ(input("fe80::9", "fe80::2", s, b), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].ifindex, b->ifindex);
	EXPECT_EQ(sent[0].bytes.substr(24, 16), addr_bytes("fe80::9"));
}

TEST_F(tcp6_test, bare_ack_carries_timestamps_only_with_an_echo)
{
	tcp_seg s;
	s.flags = TCPHDR_ACK;
	struct sk_buff *skb = segment("2001:db8:1::9", "2001:db8:1::1", s);
	// The packet goes straight to the reply function, not through TCP input, so the control block
	// that input would have filled is set up here.
	tcp_v6_cb_from_headers(skb, ipv6_hdr(skb), tcp_hdr(skb));
	// Sequence 77, acknowledgement 88, window 512 and own timestamp 1234 with an echo of 0. The
	// second call differs in its echo, 5678, and its traffic class, 0x28.
	tcp_v6_reply_ack(nullptr, skb, 77, 88, 512, 1234, 0, 0, 0, 0, 0, 0);
	tcp_v6_reply_ack(nullptr, skb, 77, 88, 512, 1234, 5678, 0, 0x28, 0, 0, 0);
	kfree_skb(skb);
	ASSERT_EQ(sent.size(), 2u);
	ASSERT_EQ(sent[0].bytes.size(), 60u);
	const u8 *t = tcp_of(sent[0]);
	EXPECT_EQ(get_unaligned_be32(t + 4), 77u);
	EXPECT_EQ(get_unaligned_be32(t + 8), 88u);
	EXPECT_EQ(t[12], 0x50);
	EXPECT_EQ(t[13], TCPHDR_ACK);
	EXPECT_EQ(get_unaligned_be16(t + 14), 512);
	// 40 + 20 + 12 bytes of options, so the header length below is 8 words, 0x80.
	ASSERT_EQ(sent[1].bytes.size(), 72u);
	t = tcp_of(sent[1]);
	EXPECT_EQ(t[12], 0x80);
	// Two NOPs, then kind 8 with length 10; the NOPs align the two 4-byte timestamps that follow.
	EXPECT_EQ(get_unaligned_be32(t + 20), 0x0101080Au);
	EXPECT_EQ(get_unaligned_be32(t + 24), 1234u);
	EXPECT_EQ(get_unaligned_be32(t + 28), 5678u);
	// The traffic class leaves without its ECN bits.
	EXPECT_EQ((get_unaligned_be32(sent[1].bytes.data()) >> 20) & 0xff, 0x28u);
}

/* ---- Passive open ---- */

TEST_F(tcp6_test, listener_answers_a_syn_and_hands_over_the_child)
{
	struct sock *l = listener();
	struct ipv6_pinfo *lnp = inet6_sk(l);
	// Asks for the hop limit of received packets. With it set, the SYN's 33 would show up in
	// mc_hops if the listener took notes from it.
	lnp->rx_opts = IPV6_RX_HOPLIMIT;
	int hops0 = lnp->mc_hops;
	tcp_seg syn;
	syn.hops = 33;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
	ASSERT_EQ(sent.size(), 1u);
	const u8 *t = tcp_of(sent[0]);
	EXPECT_EQ(t[13], TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(get_unaligned_be32(t + 8), 1001u);
	u32 iss = get_unaligned_be32(t + 4);
	// A listener keeps no options of SYNs.
	EXPECT_EQ(lnp->saved_pkt, nullptr);
	EXPECT_EQ(lnp->mc_hops, hops0);

	tcp_seg ack;
	ack.flags = TCPHDR_ACK;
	ack.seq = 1001;
	ack.ack = iss + 1;
	ack.hops = 44;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", ack), 0);
	struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
	struct sock *child = __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
	ASSERT_TRUE(child);
	EXPECT_EQ(child->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(inet_csk(child)->icsk_af_ops, &tcp_v6_af_ops);
	struct ipv6_pinfo *cnp = inet6_sk(child);
	// The child must use the IPv6 part of its own allocation; a pointer copied along from the
	// listener would make both share one.
	ASSERT_EQ(cnp, (struct ipv6_pinfo *)((char *)child + tcpv6_prot.ipv6_pinfo_offset));
	EXPECT_TRUE(ipv6_addr_same(&cnp->src_addr, &local));
	// An IPv6 address can't be held in this IPv4 field, so it has a marker that says an address is
	// bound.
	EXPECT_EQ(child->skc_rcv_saddr, htonl(IPV6_BOUND_V4_MARKER));
	// Taken from the ACK that completed the handshake, not from the SYN with 33.
	EXPECT_EQ(cnp->mc_hops, 44);

	// Only in-order segments update what the packet-options query reads.
	cnp->rx_opts = IPV6_RX_HOPLIMIT;
	tcp_seg data;
	data.flags = TCPHDR_ACK | TCPHDR_PSH;
	data.seq = 1001;
	data.ack = iss + 1;
	data.hops = 50;
	data.data = "abcd";
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", data), 0);
	EXPECT_EQ(cnp->mc_hops, 50);
	// After the four bytes the next expected sequence is 1005, so 2001 leaves a gap and the
	// segment is out of order; its hop limit of 51 must not be taken over.
	data.seq = 2001;
	data.hops = 51;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", data), 0);
	EXPECT_EQ(cnp->mc_hops, 50);
	sock_put(child);
}

TEST_F(tcp6_test, time_wait_keeps_the_label_class_and_v6_only_flag_of_its_connection)
{
	u32 iss;
	struct sock *child = accepted(&iss);
	ASSERT_TRUE(child);
	struct ipv6_pinfo *np = inet6_sk(child);
	np->flowinfo_out = htonl(0x0abcde);
	np->traffic_class = 0x28;
	child->skc_ipv6only = 1;
	// The full connection is replaced by a small time-wait entry under the same addresses and
	// ports, which is why the same lookup below finds a different kind of socket.
	tcp_time_wait(child, SK_ST_TIME_WAIT, 0);
	sock_put(child);

	struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
	struct sock *sk = __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
	ASSERT_TRUE(sk);
	ASSERT_EQ(sk->skc_state, SK_ST_TIME_WAIT);
	struct inet_timewait_sock *tw = inet_twsk(sk);
	// The entry holds the label in host byte order, while the socket had it in network order.
	EXPECT_EQ(tw->tw_flowlabel, 0x0abcdeu);
	EXPECT_EQ(tw->tw_tos, 0x28u);
	EXPECT_TRUE(tw->__tw_common.skc_ipv6only) << "a v6-only connection's entry stays v6-only in bind conflicts";

	// An old segment is acknowledged from TIME_WAIT with the connection's label and class.
	tcp_seg old;
	old.flags = TCPHDR_ACK;
	// One byte at 901 lies wholly before 1001, the next sequence expected, so it is a repeat and
	// gets a plain ACK.
	old.seq = 901;
	old.ack = iss + 1;
	old.data = "x";
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", old), 0);
	ASSERT_EQ(sent.size(), 1u);
	u32 word0 = get_unaligned_be32(sent[0].bytes.data());
	EXPECT_EQ(word0 & 0xfffff, 0x0abcdeu);
	EXPECT_EQ((word0 >> 20) & 0xff, 0x28u);
	EXPECT_EQ(tcp_of(sent[0])[13], TCPHDR_ACK);
	// Stops the entry's timer and drops the lookup's reference, so it does not linger into later
	// tests.
	inet_twsk_deschedule_put(tw);
}

TEST_F(tcp6_test, a_syn_from_a_mapped_source_is_counted_and_not_answered)
{
	listener();
	u64 hdr_errors = ip6c(ipv6_mib::InHdrErrors);
	tcp_seg syn;
	// Input reports 0 although the packet is dropped, so the drop shows only in the missing reply
	// and the counter.
	ASSERT_EQ(input("::ffff:a00:1", "2001:db8:1::1", syn), 0);
	EXPECT_TRUE(sent.empty());
	EXPECT_EQ(ip6c(ipv6_mib::InHdrErrors), hdr_errors + 1);
}

/* ---- Active open ---- */

struct open_case {
	const char *name;
	const char *addr;
	unsigned short family;
	int len;
	u32 scope;
	bool v6only;
	int err;
};

TEST_F(tcp6_test, connect_refuses_bad_destinations)
{
	// Lengths matter here: 24 bytes is an address without its scope field and is the least
	// accepted, 28 is the full structure. So 23 is refused outright, while 24 with scope 3 counts
	// as having no scope, which a link-local peer needs.
	const open_case cases[] = {
		{"short", "2001:db8:1::9", AF_INET6, 23, 0, false, -EINVAL},
		{"family", "2001:db8:1::9", AF_INET, 28, 0, false, -EAFNOSUPPORT},
		{"multicast", "ff02::1", AF_INET6, 28, 0, false, -ENETUNREACH},
		{"link_local_unscoped", "fe80::9", AF_INET6, 28, 0, false, -EINVAL},
		{"link_local_short_address", "fe80::9", AF_INET6, 24, 3, false, -EINVAL},
		{"mapped_on_v6_only", "::ffff:a00:9", AF_INET6, 28, 0, true, -ENETUNREACH},
	};
	for (const open_case &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh socket per row, so that no address or binding from an earlier attempt plays a
		// part.
		struct sock *sk = sock6();
		sk->skc_ipv6only = c.v6only;
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = c.family;
		sin6.sin6_port = htons(80);
		sin6.sin6_addr = kfib6_addr(c.addr);
		sin6.sin6_scope_id = c.scope;
		EXPECT_EQ(tcp_v6_open(sk, (struct sockaddr *)&sin6, c.len), c.err);
		// A refused connect has to leave the socket usable: still closed, bound to no device and
		// with the IPv6 operations in place.
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(sk->skc_bound_dev_if, 0);
		EXPECT_EQ(inet_csk(sk)->icsk_af_ops, &tcp_v6_af_ops);
	}
}

// A connect program that refuses; counts its runs.
int connect6_calls;
u32 refuse_connect6(const void *, const struct bpf_insn *)
{
	connect6_calls++;
	// Returning 0 refuses the connect, which the caller sees as -EPERM.
	return 0;
}

// A sock-operations program that asks for ECN on every connection.
u32 wants_ecn(const void *ctx, const struct bpf_insn *)
{
	auto *ops = (struct bpf_sock_ops_kern *)ctx;
	// Other questions put to the program are left unanswered; only the one about ECN gets a 1.
	if (ops->op == TCP_SOCK_OPS_NEEDS_ECN)
		ops->reply = 1;
	return 1;
}

TEST_F(tcp6_test, a_sock_ops_program_may_mark_the_syn_ack_ect0)
{
	for (bool with_program : {false, true}) {
		SCOPED_TRACE(with_program);
		// The first listener stays open until TearDown, so the second round needs a port of its
		// own.
		u16 port = with_program ? LPORT + 1 : LPORT;
		struct sock *l = listener(port);
		tcp_seg syn;
		syn.dport = port;
		sent.clear();
		if (with_program) {
			// Scoped to this block, so the program is attached just while the SYN is handled.
			kcgroup_progs ops(l, cg_sock_ops, {wants_ecn});
			EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
		} else {
			EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
		}
		ASSERT_EQ(sent.size(), 1u);
		u8 tclass = (u8)(get_unaligned_be32(sent[0].bytes.data()) >> 20);
		EXPECT_EQ(tclass & INET_ECN_ECT_0, with_program ? INET_ECN_ECT_0 : 0);
	}
}

TEST_F(tcp6_test, connect_programs_run_after_the_length_check)
{
	struct sock *sk = sock6();
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(80);
	sin6.sin6_addr = kfib6_addr("2001:db8::9");
	connect6_calls = 0;
	EXPECT_EQ(tcpv6_prot.pre_connect(sk, (struct sockaddr *)&sin6, 24), 0) << "no programs";
	kcgroup_progs conn(sk, cg_connect6, {refuse_connect6});
	// The length is judged first: at 23 bytes the program must not even run, as the zero count
	// below shows.
	EXPECT_EQ(tcpv6_prot.pre_connect(sk, (struct sockaddr *)&sin6, 23), -EINVAL);
	EXPECT_EQ(connect6_calls, 0);
	EXPECT_EQ(tcpv6_prot.pre_connect(sk, (struct sockaddr *)&sin6, 24), -EPERM);
	EXPECT_EQ(connect6_calls, 1);
}

// A mapped peer on a v6-only socket is refused before the IPv4 connect is tried, whose own
// refusals (no IPv4 route here) would give the same error.
TEST_F(tcp6_test, connect_to_a_mapped_peer_is_refused_by_the_v6_only_rule_alone)
{
	for (bool v6only : {true, false}) {
		SCOPED_TRACE(v6only);
		struct sock *sk = sock6();
		sk->skc_ipv6only = v6only;
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(80);
		sin6.sin6_addr = kfib6_addr("::ffff:a00:9");
		// Both rounds return the same error, so this count is what tells the early refusal from an
		// IPv4 attempt that failed.
		v4_connects = 0;
		EXPECT_EQ(tcp_v6_open(sk, (struct sockaddr *)&sin6, sizeof(sin6)), -ENETUNREACH);
		EXPECT_EQ(v4_connects, v6only ? 0 : 1);
		// In the second round the operations were switched to the IPv4 ones for the attempt, so
		// this also checks that they came back.
		EXPECT_EQ(inet_csk(sk)->icsk_af_ops, &tcp_v6_af_ops);
	}
}

TEST_F(tcp6_test, connect_scope_binds_and_mapped_failure_restores)
{
	// A scoped link-local peer binds the socket to that interface.
	struct sock *sk = sock6();
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(80);
	sin6.sin6_addr = kfib6_addr("fe80::9");
	sin6.sin6_scope_id = (u32)a->ifindex;
	// The result is not looked at: the binding is made from the scope before a route is needed.
	tcp_v6_open(sk, (struct sockaddr *)&sin6, sizeof(sin6));
	EXPECT_EQ(sk->skc_bound_dev_if, a->ifindex);
	// Bound elsewhere: the scope may not move it.
	struct sock *other = sock6();
	other->skc_bound_dev_if = b->ifindex;
	EXPECT_EQ(tcp_v6_open(other, (struct sockaddr *)&sin6, sizeof(sin6)), -EINVAL);
	EXPECT_EQ(other->skc_bound_dev_if, b->ifindex);

	// :: on a socket bound to a mapped address means 127.0.0.1 over IPv4; with no
	// IPv4 route the IPv4 connect fails and every IPv6 operation comes back.
	struct sock *m = sock6();
	m->skc_v6_rcv_saddr = kfib6_addr("::ffff:7f00:1");
	// Zeroing the structure leaves :: as the destination, which is the case under test.
	sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(80);
	int err = tcp_v6_open(m, (struct sockaddr *)&sin6, sizeof(sin6));
	EXPECT_LT(err, 0);
	struct in6_addr loop4 = kfib6_addr("::ffff:7f00:1");
	// The destination stays rewritten to the mapped loopback address even though the connect
	// failed; the port and the state are the ones reset.
	EXPECT_TRUE(ipv6_addr_same(&m->skc_v6_daddr, &loop4));
	EXPECT_EQ(inet_csk(m)->icsk_af_ops, &tcp_v6_af_ops);
	EXPECT_EQ(m->sk_backlog_rcv, tcp_v6_sock_rcv);
	EXPECT_EQ(m->skc_dport, 0);
	EXPECT_EQ(m->skc_state, SK_ST_CLOSE);
}

TEST_F(tcp6_test, connect_sends_a_syn_with_the_ipv6_mss)
{
	struct sock *sk = sock6();
	struct sockaddr_in6 sin6 = {};
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = htons(80);
	sin6.sin6_addr = kfib6_addr("2001:db8:1::9");
	ASSERT_EQ(tcp_v6_open(sk, (struct sockaddr *)&sin6, sizeof(sin6)), 0);
	EXPECT_EQ(sk->skc_state, SK_ST_SYN_SENT);
	struct in6_addr src = kfib6_addr("2001:db8:1::1");
	EXPECT_TRUE(ipv6_addr_same(&inet6_sk(sk)->src_addr, &src));
	EXPECT_EQ(sk->skc_rcv_saddr, htonl(IPV6_BOUND_V4_MARKER));
	// Nothing has been heard from the peer yet, so the cap is what the smallest IPv6 MTU allows:
	// 1280 - 40 - 20 = 1220.
	EXPECT_EQ(tcp_sk(sk)->rx_opt.mss_clamp, 1220);
	ASSERT_EQ(sent.size(), 1u);
	const u8 *t = tcp_of(sent[0]);
	EXPECT_EQ(t[13], TCPHDR_SYN);
	EXPECT_EQ(get_unaligned_be16(t + 2), 80);
	EXPECT_EQ(get_unaligned_be16(t), sk->skc_num);
	// The connection is found by its tuple.
	struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
	// The remote port is passed in network order and the local one in host order.
	struct sock *found = __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(80), &local, sk->skc_num, 0, 0);
	EXPECT_EQ(found, sk);
	if (found)
		sock_gen_put(found);
	// Takes the half-open connection out of the tables, so that TearDown closes an idle socket.
	tcp_set_state(sk, SK_ST_CLOSE);
}

/* ---- Connection-socket helpers ---- */

TEST_F(tcp6_test, routing_header_routes_to_the_first_hop_header_names_the_peer)
{
	struct sock *sk = sock6();
	struct ipv6_pinfo *np = inet6_sk(sk);
	sk->skc_v6_daddr = kfib6_addr("2001:db8:77::5");
	np->src_addr = kfib6_addr("2001:db8:1::1");
	sk->skc_dport = htons(80);
	inet_sk(sk)->inet_sport = htons(5000);
	// Next header TCP, extension length 2 (24 bytes in all), type 0, one segment left. The hop's
	// address goes into the slot at byte 8.
	alignas(8) u8 rt[24] = {IPPROTO_TCP, 2, 0, 1};
	struct in6_addr hop = kfib6_addr("2001:db8:1::9");
	memcpy(rt + 8, &hop, 16);
	struct ipv6_txoptions opt = {};
	// The options live on the stack; this one reference is never dropped, so nothing tries to free
	// them.
	refcount_set(&opt.refcnt, 1);
	opt.tot_len = sizeof(opt) + 24;
	opt.opt_nflen = 24;
	opt.srcrt = (struct ipv6_rt_hdr *)rt;
	np->traffic_class = 2;

	// No route leads to the peer itself: only the hop's can be found.
	struct flowi6 fl6;
	// Shows that the peer's network is unreachable by itself, so the success below can only come
	// from the hop.
	EXPECT_EQ(inet6_csk_route_socket(sk, &fl6), ERR_PTR(-ENETUNREACH));
	np->sticky_opts = &opt;
	struct dst_entry *dst = inet6_csk_route_socket(sk, &fl6);
	ASSERT_FALSE(IS_ERR(dst));
	// ECT(0) of the class goes into the lookup's label.
	EXPECT_EQ(fl6.flowlabel & htonl(0x00200000), htonl(0x00200000));
	EXPECT_EQ(dst->dev, a);

	// Head room as TCP leaves it: the pushed headers stay aligned.
	struct sk_buff *skb = alloc_skb(400, GFP_KERNEL);
	skb_reserve(skb, 320);
	skb_put(skb, 20);
	skb_reset_transport_header(skb);
	memset(skb->data, 0, 20);
	EXPECT_EQ(inet6_csk_xmit(sk, skb, nullptr), 0);
	ASSERT_EQ(sent.size(), 1u);
	// The final destination is in the header; the routing header carries the hop.
	EXPECT_EQ(sent[0].bytes.substr(24, 16), addr_bytes("2001:db8:1::9"));
	EXPECT_EQ((u8)sent[0].bytes[6], NEXTHDR_ROUTING);
	// Sending exchanges the two addresses: the IPv6 header is addressed to the hop, and the slot
	// at 40 + 8 = 48 now holds the connection's peer.
	EXPECT_EQ(sent[0].bytes.substr(48, 16), addr_bytes("2001:db8:77::5"));
	// The options are about to go out of scope, and closing the socket in TearDown would otherwise
	// still find them.
	np->sticky_opts = nullptr;
}

TEST_F(tcp6_test, peer_address_scope_only_for_link_scope)
{
	struct sock *sk = sock6();
	sk->skc_bound_dev_if = 3;
	sk->skc_dport = htons(443);
	const struct {
		const char *addr;
		u32 scope;
	} cases[] = {{"fe80::9", 3}, {"2001:db8::9", 0}, {"ff02::1", 3}, {"ff0e::1", 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.addr);
		sk->skc_v6_daddr = kfib6_addr(c.addr);
		struct sockaddr_in6 sin6;
		// Filled with junk so that a field the function forgets to write, such as the flow
		// information or an unneeded scope, shows up as wrong.
		memset(&sin6, 0xaa, sizeof(sin6));
		inet6_csk_addr2sockaddr(sk, (struct sockaddr *)&sin6);
		EXPECT_EQ(sin6.sin6_family, AF_INET6);
		EXPECT_EQ(sin6.sin6_port, htons(443));
		EXPECT_EQ(sin6.sin6_flowinfo, 0u);
		EXPECT_TRUE(ipv6_addr_same(&sin6.sin6_addr, &sk->skc_v6_daddr));
		EXPECT_EQ(sin6.sin6_scope_id, c.scope);
	}
}

/* ---- ICMPv6 errors ---- */

TEST_F(tcp6_test, icmp_error_without_socket_is_counted)
{
	unsigned long in_errors = icmp6c(icmpv6_mib::InErrors);
	tcp_seg s;
	struct sk_buff *skb = segment("2001:db8:1::1", "2001:db8:1::9", s);
	// The quote starts at the data, as ICMPv6 hands it on.
	skb_push(skb, 40);
	// 40 is the offset of the quoted TCP header. The handler does not take over the packet, so the
	// test frees it.
	EXPECT_EQ(tcp_v6_icmp_error(skb, IP6CB(skb), ICMPV6_DEST_UNREACH, 0, 40, 0), -ENOENT);
	EXPECT_EQ(icmp6c(icmpv6_mib::InErrors), in_errors + 1);
	kfree_skb(skb);
}

// The minimum hop count: a hop limit below it is dropped and counted, one equal to it passes, for
// segments and for ICMPv6 errors (the hop limit of the error's own header) alike.
TEST_F(tcp6_test, minimum_hop_count_drops_below_it_and_delivers_at_it)
{
	u32 iss;
	struct sock *child = accepted(&iss);
	ASSERT_TRUE(child);
	int v = 200;
	ASSERT_EQ(ipv6_setsockopt(child, SOL_IPV6, IPV6_MIN_HOP_COUNT, ukptr_kernel(&v), sizeof(v)), 0);
	struct {
		u8 hops;
		unsigned long drops;
		// How many bytes the connection is to accept from the segment.
		u32 data;
		int soft;
	} cases[] = {
		{199, 1, 0, 0},
		{200, 0, 3, ECONNREFUSED},
	};
	u32 rcv_nxt = tcp_sk(child)->rcv_nxt;
	// The order of the rows matters: the first must leave both the receive sequence and the soft
	// error untouched, so the second can send the same three bytes again and be seen to change
	// them.
	for (auto &c : cases) {
		SCOPED_TRACE((int)c.hops);
		unsigned long before = ktcp_mib("TCPMinTTLDrop");
		tcp_seg s;
		s.flags = TCPHDR_ACK;
		s.seq = rcv_nxt;
		s.ack = iss + 1;
		s.hops = c.hops;
		s.data = "abc";
		EXPECT_EQ(input("2001:db8:1::9", "2001:db8:1::1", s), 0);
		EXPECT_EQ(tcp_sk(child)->rcv_nxt, rcv_nxt + c.data);
		rcv_nxt = tcp_sk(child)->rcv_nxt;
		EXPECT_EQ(ktcp_mib("TCPMinTTLDrop") - before, c.drops);

		before = ktcp_mib("TCPMinTTLDrop");
		// The quoted sequence iss + 1 is the next one this side would send. An error is believed
		// only if its sequence fits the connection.
		struct sk_buff *skb = icmp_quote(iss + 1);
		ipv6_hdr(skb)->hop_limit = c.hops;
		EXPECT_EQ(tcp_v6_icmp_error(skb, IP6CB(skb), ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 40, 0), 0);
		kfree_skb(skb);
		// An established connection survives an unreachable port: the error is only noted as a
		// soft one.
		EXPECT_EQ(child->sk_err_soft, c.soft);
		EXPECT_EQ(ktcp_mib("TCPMinTTLDrop") - before, c.drops);
	}
	sock_put(child);
}

TEST_F(tcp6_test, packet_too_big_shrinks_the_mss_unless_below_the_minimum)
{
	u32 iss;
	struct sock *child = accepted(&iss);
	ASSERT_TRUE(child);
	// 1500 - 40 - 20, the full room of the link.
	EXPECT_EQ(tcp_sk(child)->mss_cache, 1440u);
	struct sk_buff *skb = icmp_quote(iss + 1);
	// 1000 is below 1280, the smallest MTU IPv6 permits, so the report is accepted with 0 but
	// changes nothing.
	EXPECT_EQ(tcp_v6_icmp_error(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, 40, htonl(1000)), 0);
	kfree_skb(skb);
	EXPECT_EQ(tcp_sk(child)->mss_cache, 1440u);
	EXPECT_EQ(tcp_sk(child)->mtu_info, 0u);

	skb = icmp_quote(iss + 1);
	EXPECT_EQ(tcp_v6_icmp_error(skb, IP6CB(skb), ICMPV6_PKT_TOOBIG, 0, 40, htonl(1400)), 0);
	kfree_skb(skb);
	EXPECT_EQ(tcp_sk(child)->mtu_info, 1400u);
	// 1400 less the IPv6 and TCP headers.
	EXPECT_EQ(tcp_sk(child)->mss_cache, 1340u);
	sock_put(child);
}

} // namespace

/* ---- SYN cookies ---- */
namespace {

// SipHash-2-4 of the 40-byte cookie block, by libsodium.
u32 sodium_cookie6_hash(const siphash_key_t *key, const char *saddr, const char *daddr, u16 sport, u16 dport,
			u32 count)
{
	// The block is source address, destination address, counter, source port and destination port:
	// 16 + 16 + 4 + 2 + 2 = 40 bytes, with no padding between them.
	u8 msg[40], k[16], out[8];
	struct in6_addr s = kfib6_addr(saddr), d = kfib6_addr(daddr);
	memcpy(msg, &s, 16);
	memcpy(msg + 16, &d, 16);
	put_unaligned_be32(count, msg + 32);
	put_unaligned_be16(sport, msg + 36);
	put_unaligned_be16(dport, msg + 38);
	// SipHash defines its key as two little-endian words, so each is laid out lowest byte first,
	// whatever the host's own order.
	for (int w = 0; w < 2; w++)
		for (int i = 0; i < 8; i++)
			k[w * 8 + i] = (u8)(key->key[w] >> (8 * i));
	crypto_shorthash_siphash24(out, msg, sizeof(msg), k);
	// The cookie uses only the low 32 bits of the 64-bit result.
	return get_unaligned_le32(out);
}

// Headers from the peer to LPORT. The same type serves the SYN and the ACK that answers the
// cookie; the ACK's sequence is the SYN's plus one.
struct cookie6_hdrs {
	struct ipv6_header iph = {};
	struct tcp_header th = {};
	cookie6_hdrs(u32 seq, u16 sport = PPORT)
	{
		iph.saddr = kfib6_addr("2001:db8:1::9");
		iph.daddr = kfib6_addr("2001:db8:1::1");
		th.source = htons(sport);
		th.dest = htons(LPORT);
		th.seq = htonl(seq);
	}
};

} // namespace

// The keys of the code under test, so the expected cookie can be worked out independently with
// libsodium.
extern siphash_key_t syncookie6_secret[2];

TEST_F(tcp6_test, cookies_encode_the_ipv6_mss_under_the_keyed_hash)
{
	struct row {
		u16 offered, mss;
		u32 index;
	};
	// The cookie has room for an index, not for the MSS itself, so an offer is rounded down to a
	// table entry: 1439 becomes 1420, and 8939 only 1440. An offer under the smallest entry, such
	// as 1400 against 1420, gets 1220.
	const row rows[] = {{1400, 1220, 0}, {1420, 1420, 1}, {1439, 1420, 1}, {1440, 1440, 2}, {8939, 1440, 2},
			    {9000, 8940, 3}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.offered);
		cookie6_hdrs syn(0x12345678);
		// Goes in as the offer and comes back as the table entry that was chosen.
		u16 mss = r.offered;
		u32 cookie = __cookie_v6_init_sequence(&syn.iph, &syn.th, &mss);
		EXPECT_EQ(mss, r.mss);
		// Counts minutes of 6000 ticks. It enters the cookie twice, in the top 8 bits and inside
		// the second hash.
		u32 t = (u32)(get_jiffies_64() / 6000);
		u32 h0 = sodium_cookie6_hash(&syncookie6_secret[0], "2001:db8:1::9", "2001:db8:1::1", PPORT, LPORT, 0);
		u32 h1 = sodium_cookie6_hash(&syncookie6_secret[1], "2001:db8:1::9", "2001:db8:1::1", PPORT, LPORT, t);
		// Low 24 bits: second hash plus index; top 8 bits: the minute. The first hash and the
		// SYN's sequence are added over the whole, so the checker subtracts them first and can
		// then read the minute and recover the index.
		EXPECT_EQ(cookie, h0 + 0x12345678 + (t << 24) + ((h1 + r.index) & 0xFFFFFF));
		cookie6_hdrs ack(0x12345679);
		EXPECT_EQ(__cookie_v6_check(&ack.iph, &ack.th, cookie), r.mss);
		cookie6_hdrs other(0x12345679, PPORT + 1);
		EXPECT_EQ(__cookie_v6_check(&other.iph, &other.th, cookie), 0) << "another connection";
		ack.iph.daddr = kfib6_addr("2001:db8:1::2");
		EXPECT_EQ(__cookie_v6_check(&ack.iph, &ack.th, cookie), 0) << "another local address";
	}
	// The index rides in the low bits: one more names the next table entry, and past the last none.
	cookie6_hdrs syn9000(5000), ack9000(5001);
	u16 big = 9000;
	u32 c3 = __cookie_v6_init_sequence(&syn9000.iph, &syn9000.th, &big);
	EXPECT_EQ(__cookie_v6_check(&ack9000.iph, &ack9000.th, c3), 8940);
	EXPECT_EQ(__cookie_v6_check(&ack9000.iph, &ack9000.th, c3 + 1), 0) << "index 4";
	// 1440 has index 2, so the cookie plus one decodes as index 3 and names 8940.
	u16 mid = 1440;
	EXPECT_EQ(__cookie_v6_check(&ack9000.iph, &ack9000.th, __cookie_v6_init_sequence(&syn9000.iph, &syn9000.th, &mid) + 1),
		  8940);
	// Good for the rest of its minute and the next one.
	ktest_tick(6000 - (unsigned long)(get_jiffies_64() % 6000) - 1);
	// The clock now stands on the last tick of a minute, so 6000 ticks more end the next minute,
	// one minute apart by count. One further tick makes it two apart, and the cookie is refused.
	cookie6_hdrs syn(777), ack(778);
	u16 mss = 1440;
	u32 cookie = __cookie_v6_init_sequence(&syn.iph, &syn.th, &mss);
	ktest_tick(6000);
	EXPECT_EQ(__cookie_v6_check(&ack.iph, &ack.th, cookie), 1440) << "last tick of the next minute";
	ktest_tick(1);
	EXPECT_EQ(__cookie_v6_check(&ack.iph, &ack.th, cookie), 0) << "two minutes on";
}

TEST_F(tcp6_test, cookie_handshake_makes_the_child)
{
	// At 2 cookies are sent for every SYN, not just when the queue is full, so a single SYN is
	// enough.
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	struct sock *l = listener();
	u64 recv0 = snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::SyncookiesRecv]);
	u64 failed0 = snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::SyncookiesFailed]);
	// MSS 1440, NOP, window scale 6, SACK permitted, timestamps 5555 / 0.
	tcp_seg syn;
	syn.seq = 3000;
	syn.opts = std::string("\x02\x04\x05\xa0\x01\x03\x03\x06\x04\x02\x08\x0a\x00\x00\x15\xb3\x00\x00\x00\x00", 20);
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(atomic_read(&inet_csk(l)->icsk_accept_queue.qlen), 0) << "no request is kept";
	const u8 *t = tcp_of(sent[0]);
	EXPECT_EQ(t[13], TCPHDR_SYN | TCPHDR_ACK);
	u32 cookie = get_unaligned_be32(t + 4);
	// Headers with the same addresses, ports and sequence as the SYN sent above, so the cookie can
	// be computed a second time and compared.
	cookie6_hdrs h(3000);
	u16 mss = 1440;
	EXPECT_EQ(cookie, __cookie_v6_init_sequence(&h.iph, &h.th, &mss)) << "the SYN-ACK's sequence is the cookie";
	u32 tsval = 0;
	// Walks the options: a NOP is one byte, any other kind carries its length in the second byte.
	// A length of 0 still moves on by one, so the loop always ends.
	for (const u8 *o = t + 20, *end = t + (t[12] >> 4) * 4; o < end;) {
		if (*o == 1) {
			o++;
			continue;
		}
		if (*o == 8)
			tsval = get_unaligned_be32(o + 2);
		o += o[1] ? o[1] : 1;
	}
	ASSERT_NE(tsval, 0u);
	struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
	// The sent timestamp is shifted by an offset that depends on the address pair, so this is
	// subtracted before the low bits are read.
	u32 off = secure_tcpv6_ts_off(&init_net, local.s6_addr32, peer.s6_addr32);
	// Of the low 6 bits, the scale 6 takes the lower four and 0x10 marks SACK, giving 0x16. With
	// no request kept, this is the only place these choices are remembered.
	EXPECT_EQ((tsval - off) & 0x3F, 0x10u | 6) << "SACK and the scale in the low bits";

	// A forged cookie is counted and the listener answers it as a stray ACK.
	sent.clear();
	tcp_seg bad;
	bad.flags = TCPHDR_ACK;
	bad.seq = 3001;
	// Raises the hidden index by 0x100000, far beyond the table's four entries.
	bad.ack = cookie + 1 + 0x100000;
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", bad), 0);
	EXPECT_EQ(snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::SyncookiesFailed]), failed0 + 1);
	EXPECT_EQ(__inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0),
		  nullptr);

	sent.clear();
	tcp_seg ack;
	ack.flags = TCPHDR_ACK;
	ack.seq = 3001;
	ack.ack = cookie + 1;
	ack.opts = std::string("\x01\x01\x08\x0a\x00\x00\x15\xb4", 8);
	// The SYN-ACK's timestamp goes back as the echo, in network order, and with it the stored
	// option choices.
	ack.opts += std::string({(char)(tsval >> 24), (char)(tsval >> 16), (char)(tsval >> 8), (char)tsval});
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", ack), 0);
	EXPECT_EQ(snmp_read(&init_net.ipv4.mib.ext[(int)ext_mib::SyncookiesRecv]), recv0 + 1);
	struct sock *child = __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
	// Put back before the next assertion, which would end the test early and leave cookies forced
	// on.
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	ASSERT_TRUE(child);
	EXPECT_EQ(child->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(inet_csk(child)->icsk_af_ops, &tcp_v6_af_ops);
	EXPECT_EQ(tcp_sk(child)->rx_opt.snd_wscale, 6);
	EXPECT_EQ(tcp_sk(child)->rx_opt.sack_ok, 1);
	EXPECT_EQ(tcp_sk(child)->rx_opt.mss_clamp, 1440);
	// The cookie served as this side's initial sequence, and the SYN-ACK used up one number.
	EXPECT_EQ(tcp_sk(child)->snd_una, cookie + 1);
	EXPECT_EQ(tcp_sk(child)->tsoffset, off);
	EXPECT_EQ(tcp_sk(child)->rcv_nxt, 3001u);
	EXPECT_EQ(child->skc_bound_dev_if, 0) << "a global peer binds the child to no device";
	// The share of the buffer that counts as window: the scaling ratio is in 256ths.
	u32 full_space = (u32)(((u64)(u32)l->sk_rcvbuf * tcp_sk(l)->scaling_ratio) >> 8);
	EXPECT_NE(tcp_sk(child)->window_clamp, full_space) << "no receive buffer set: no clamp to it";
	// The scale was chosen for the whole space, not for a window cut to the buffer.
	u32 wnd = 0, clamp = 0;
	u8 wscale = 0;
	// Repeats the choice the code had to make, from the whole space and the MSS less 12 bytes of
	// timestamps, with no clamp given.
	tcp_select_initial_window(l, (int)full_space, 1440 - 12, &wnd, &clamp, 1, &wscale, 0);
	EXPECT_EQ(tcp_sk(child)->rx_opt.rcv_wscale, wscale);
	EXPECT_EQ(atomic_read(&inet_csk(l)->icsk_accept_queue.qlen), 0);
	// The child went straight to the accept queue although no request was ever counted.
	EXPECT_NE(inet_csk(l)->icsk_accept_queue.rskq_accept_head, nullptr) << "the child waits for accept";
	sock_put(child);
}

TEST_F(tcp6_test, a_cookie_ack_echoing_a_zero_timestamp_carries_no_options_in_it)
{
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	(void)listener();
	tcp_seg syn;
	syn.seq = 5000;
	syn.opts = std::string("\x02\x04\x05\xa0\x01\x03\x03\x06\x04\x02\x08\x0a\x00\x00\x15\xb3\x00\x00\x00\x00", 20);
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", syn), 0);
	ASSERT_EQ(sent.size(), 1u);
	u32 cookie = get_unaligned_be32(tcp_of(sent[0]) + 4);
	tcp_seg ack;
	ack.flags = TCPHDR_ACK;
	ack.seq = 5001;
	ack.ack = cookie + 1;
	// Same shape as a genuine ACK but with an echo of 0, so the cookie itself still proves valid
	// while the option bits are lost.
	ack.opts = std::string("\x01\x01\x08\x0a\x00\x00\x15\xb4\x00\x00\x00\x00", 12);
	ASSERT_EQ(input("2001:db8:1::9", "2001:db8:1::1", ack), 0);
	init_net.ipv4.sysctl_tcp_syncookies = 1;
	struct in6_addr peer = kfib6_addr("2001:db8:1::9"), local = kfib6_addr("2001:db8:1::1");
	struct sock *child = __inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
	ASSERT_TRUE(child);
	// Nothing is taken off an echo of 0: it decodes as no SACK and a scale of 0.
	EXPECT_EQ(tcp_sk(child)->rx_opt.sack_ok, 0);
	EXPECT_EQ(tcp_sk(child)->rx_opt.wscale_ok, 1);
	EXPECT_EQ(tcp_sk(child)->rx_opt.snd_wscale, 0);
	sock_put(child);
}

TEST_F(tcp6_test, cookie_child_of_a_locked_buffer_and_of_a_link_local_peer)
{
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	struct sock *l = listener();
	// The user set the receive buffer: the window never outgrows it.
	l->sk_userlocks |= SK_USERLOCK_RCVBUF;
	// Small enough to matter: the window clamp and the scale must both follow from this buffer.
	l->sk_rcvbuf = 20000;
	u32 full_space = (u32)(((u64)20000 * tcp_sk(l)->scaling_ratio) >> 8);
	struct row {
		const char *peer, *local;
		bool link_local;
	};
	// The second peer has a link-local address, which means something only together with its
	// device.
	const row rows[] = {{"2001:db8:1::9", "2001:db8:1::1", false}, {"fe80::9", "fe80::1", true}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.peer);
		sent.clear();
		tcp_seg syn;
		syn.seq = 7000;
		// MSS 1440, NOP, window scale 6, SACK permitted, timestamps 5555 / 0.
		syn.opts = std::string("\x02\x04\x05\xa0\x01\x03\x03\x06\x04\x02\x08\x0a\x00\x00\x15\xb3\x00\x00\x00\x00", 20);
		ASSERT_EQ(input(r.peer, r.local, syn), 0);
		ASSERT_EQ(sent.size(), 1u);
		const u8 *t = tcp_of(sent[0]);
		u32 cookie = get_unaligned_be32(t + 4);
		u32 tsval = 0;
		for (const u8 *o = t + 20, *end = t + (t[12] >> 4) * 4; o < end;) {
			if (*o == 1) {
				o++;
				continue;
			}
			if (*o == 8)
				tsval = get_unaligned_be32(o + 2);
			o += o[1] ? o[1] : 1;
		}
		tcp_seg ack;
		ack.flags = TCPHDR_ACK;
		ack.seq = 7001;
		ack.ack = cookie + 1;
		// The echo brings back the SACK and window-scale choice the cookie's timestamp holds.
		ack.opts = std::string("\x01\x01\x08\x0a\x00\x00\x15\xb4", 8);
		ack.opts += std::string({(char)(tsval >> 24), (char)(tsval >> 16), (char)(tsval >> 8), (char)tsval});
		// The packet's mark reaches the child only when the namespace says so.
		struct sk_buff *skb = segment(r.peer, r.local, ack);
		// Set on the ACK, the packet from which the child is made.
		skb->mark = 7;
		ASSERT_EQ(tcp_v6_input(skb), 0);
		struct in6_addr peer = kfib6_addr(r.peer), local = kfib6_addr(r.local);
		struct sock *child =
			__inet6_lookup_established(net, &tcp_hashinfo, &peer, htons(PPORT), &local, LPORT, a->ifindex, 0);
		ASSERT_TRUE(child);
		EXPECT_LE(tcp_sk(child)->window_clamp, full_space);
		// The scale was chosen for a window cut to the buffer.
		u32 wnd = 0, clamp = full_space;
		u8 wscale = 0;
		tcp_select_initial_window(l, (int)full_space, tcp_sk(child)->rx_opt.mss_clamp - 12, &wnd, &clamp, 1, &wscale, 0);
		EXPECT_EQ(tcp_sk(child)->rx_opt.wscale_ok, 1);
		EXPECT_EQ(tcp_sk(child)->rx_opt.rcv_wscale, wscale);
		// Replies to a link-local peer need a device, so this child is bound to the one its ACK
		// came in on; the global peer's child stays unbound.
		EXPECT_EQ(child->skc_bound_dev_if, r.link_local ? a->ifindex : 0);
		EXPECT_EQ(child->sk_mark, 0u) << "tcp_fwmark_accept is off";
		sock_put(child);
	}
	init_net.ipv4.sysctl_tcp_syncookies = 1;
}
