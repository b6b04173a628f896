// TCP over IPv4 reception: header and checksum checks, resets for segments
// no socket owns, bare ACKs, the socket backlog and its merging, the
// minimum-TTL gate, and the ICMP errors that reach a connection.
#include <cstring>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ipv4_fixture.h"
#include "support/ktcp.h"
#include "support/kbpf.h"
#include "support/kcgroup_progs.h"
#include <zelvo/filter.h>
#include <zelvo/bpf.h>
#include <zelvo/file.h>
#include <zelvo/seq_file.h>
#include <arch/uaccess.h>
#include <algorithm>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst_ops.h>
#include <net/protocol.h>
#include <net/inet_hashtables.h>
#include <net/udp.h>
#include <net/inet_connection_sock.h>
#include <net/snmp.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <uapi/icmp.h>

namespace {
// Reasons of the buffers freed since the last clear, in order. Tests look for a reason among them
// instead of expecting just one, as other buffers may be freed on the way.
std::vector<enum skb_drop_reason> drops;
} // namespace

// These names follow the linker's wrap option: calls to the mangled kfree_skb_reason arrive at the
// __wrap_ function, and __real_ reaches the original. A change to that function's signature
// changes its mangled name, and both declarations must follow.
extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	drops.push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}

namespace {

constexpr __be32 LOCAL = ipv4_fx_addr(10, 1, 0, 1), PEER = ipv4_fx_addr(10, 1, 0, 9);
constexpr u16 LPORT = 8000, PPORT = 40000;

// One segment in host byte order. The defaults make a bare ACK from PEER to LPORT with a 20-byte
// header, so a test names only the fields that matter to it.
struct seg {
	u32 seq = 1000;
	u32 ack = 0;
	u8 flags = TCPHDR_ACK;
	unsigned int len = 0;
	u8 doff = 5;
	bool bad_sum = false;
	u16 dport = LPORT;
	u8 ttl = 64;
	// Bytes of options after the header (doff must cover them).
	std::vector<u8> opts;
	u8 pkt_type = PKT_TYPE_HOST;
};

struct reply {
	u32 seq, ack;
	u8 flags;
	unsigned int hdrlen;
	u16 sport, dport;
};

// Feeds built segments to IPv4 and reads the outcome from three places: frames the fixture device
// sent, the MIB counters, and the reasons collected by the wrapper. Counters and reasons are
// cleared for each test, so some tests compare totals and not differences. Sockets put in socks
// are released by TearDown, which then unregisters the protocol and ends the grace period before
// the addresses and device go.
struct tcp_ipv4 : ::testing::Test {
	ipv4_fixture fx;
	static struct net_protocol proto;
	std::vector<struct sock *> socks;

	void SetUp() override
	{
		ksock_boot();
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		ktcp_boot();
		// Registered anew for each test and removed in TearDown. This is how segments given to
		// ip_rcv get to tcp_v4_input.
		ASSERT_EQ(inet_add_protocol(&proto, IPPROTO_TCP), 0);
		init_net.ipv4.mib = {};
		drops.clear();
	}
	void TearDown() override
	{
		for (struct sock *sk : socks) {
			tcp_set_state(sk, SK_ST_CLOSE);
			// A retransmission routes the socket again; these socks have no family destructor to drop it.
			sk_dst_reset(sk);
			sock_put(sk);
		}
		inet_del_protocol(&proto, IPPROTO_TCP);
		rcu_test_end_grace_period();
		ipv4_fixture_teardown(&fx);
	}

	static u64 tcp(tcp_mib f) { return snmp_read(&init_net.ipv4.mib.tcp[(int)f]); }
	static u64 ext(ext_mib f) { return snmp_read(&init_net.ipv4.mib.ext[(int)f]); }

	// The segment as the device hands it to IPv4, from PEER to LOCAL.
	struct sk_buff *frame(const seg &s)
	{
		// At least 20 bytes are laid out even when doff claims fewer, so a data offset of 4 is
		// refused for its value and not because the frame is cut short.
		unsigned int hl = s.doff * 4u < 20 ? 20 : s.doff * 4u;
		ipv4_fx_frame f;
		f.saddr = PEER;
		f.daddr = LOCAL;
		f.protocol = IPPROTO_TCP;
		f.ttl = s.ttl;
		f.payload = hl + s.len;
		f.pkt_type = s.pkt_type;
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, f);
		if (!skb)
			return nullptr;
		u8 *p = skb->data + 20;
		auto *th = (struct tcp_header *)p;
		memset(th, 0, hl);
		th->source = htons(PPORT);
		th->dest = htons(s.dport);
		th->seq = htonl(s.seq);
		th->ack_seq = htonl(s.ack);
		th->doff_flags = htons((u16)(s.doff << 12 | s.flags));
		th->window = htons(1000);
		if (!s.opts.empty())
			memcpy(p + 20, s.opts.data(), s.opts.size());
		for (unsigned int i = 0; i < s.len; i++)
			p[hl + i] = (u8)i;
		// The pseudo-header has length and protocol in the same 16-bit lane, so they can be added
		// as one number: a bare header gives 20 + 6 = 26.
		__wsum pseudo = csum_add(csum_add(PEER, LOCAL), htonl(hl + s.len + IPPROTO_TCP));
		// The check field is still zero from the memset, as the sum requires. Options and payload
		// must be in place by now, since they are covered too.
		th->check = csum_fold(__csum_partial(p, (int)(hl + s.len), pseudo));
		// Flipping a few bits of a correct sum is certain to make it wrong, whatever the segment
		// holds.
		if (s.bad_sum)
			th->check ^= 0x1234;
		return skb;
	}
	// Enters at ip_rcv, so the IPv4 checks and routing run before TCP. A result of -1 means that
	// no frame could be allocated.
	int rcv(const seg &s)
	{
		struct sk_buff *skb = frame(s);
		return skb ? ip_rcv(skb, skb->dev, nullptr, skb->dev) : -1;
	}
	// The TCP segments sent back to PEER.
	std::vector<reply> replies() const
	{
		std::vector<reply> out;
		for (const ipv4_fx_sent &p : fx.sent) {
			const u8 *b = (const u8 *)p.bytes.data();
			// Anything shorter than an IPv4 and a TCP header, 20 + 20 bytes, or of another
			// protocol is passed over, so the count covers TCP answers alone.
			if (p.bytes.size() < 40 || b[9] != IPPROTO_TCP)
				continue;
			unsigned int ihl = (b[0] & 15) * 4u;
			const auto *th = (const struct tcp_header *)(b + ihl);
			__wsum pseudo = csum_add(csum_add(LOCAL, PEER), htonl((u32)(p.bytes.size() - ihl) + IPPROTO_TCP));
			// Summing a segment together with its own check field folds to 0 when that field is
			// right, so each answer is verified without computing the field again.
			EXPECT_EQ(csum_fold(__csum_partial(th, (int)(p.bytes.size() - ihl), pseudo)), 0) << "reply checksum";
			out.push_back({ntohl(th->seq), ntohl(th->ack_seq), tcp_hdr_flags(th), tcp_hdrlen(th), ntohs(th->source),
				       ntohs(th->dest)});
		}
		return out;
	}
	bool dropped(enum skb_drop_reason r) const
	{
		for (auto d : drops)
			if (d == r)
				return true;
		return false;
	}
	// An established connection LOCAL:LPORT <-> PEER:PPORT in the tables.
	struct sock *established(int state = SK_ST_ESTABLISHED, u16 pport = PPORT)
	{
		// The numbers here anchor the tests: the peer's next byte is 1000 and ours is 5000 with
		// nothing in flight. A segment with seq 1000 and ack 5000 is therefore in order, and 5000
		// is the one sequence number an ICMP quote may carry.
		struct sock *sk = ktcp_sock();
		EXPECT_NE(sk, nullptr);
		// As the family's create sets it: the release replays through the record's slot.
		sk->sk_backlog_rcv = tcp_prot.backlog_rcv;
		sk->skc_rcv_saddr = LOCAL;
		inet_sk(sk)->inet_saddr = LOCAL;
		sk->skc_daddr = PEER;
		sk->skc_dport = htons(pport);
		sk->skc_num = LPORT;
		inet_sk(sk)->inet_sport = htons(LPORT);
		struct tcp_sock *tp = tcp_sk(sk);
		tp->snd_una = tp->snd_nxt = tp->write_seq = 5000;
		tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 1000;
		tp->rcv_wnd = tp->window_clamp = tp->rcv_ssthresh = 65535;
		tp->snd_wnd = tp->max_window = 65535;
		tp->snd_wl1 = 1000;
		tp->mss_cache = tp->advmss = 1000;
		tp->tcp_header_len = 20;
		inet_csk(sk)->icsk_ack.rcv_mss = 1000;
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		sk->sk_rcvbuf = 1 << 20;
		// Answers go nowhere: no route is cached for the socket.
		ktcp_capture_on(sk);
		tcp_set_state(sk, state);
		// With no old socket given, no search is made for one with the same addresses. The
		// iterator test relies on this to put twenty identical connections in one bucket.
		EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr, nullptr));
		socks.push_back(sk);
		return sk;
	}
};
// The first function receives segments and the second the ICMP errors that quote them. Tests of
// errors call the second one directly.
struct net_protocol tcp_ipv4::proto = {tcp_v4_input, tcp_v4_icmp_error, NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

TEST_F(tcp_ipv4, closed_port_answers)
{
	struct row {
		const char *name;
		seg s;
		bool answered;
		u32 seq, ack;
		u8 flags;
	};
	// Without an ACK the reset has to acknowledge all the segment occupied: 7000 + 1 for SYN + 1
	// for FIN + 100 bytes = 7102. With an ACK it takes its sequence number from there, 4242, and
	// acknowledges nothing.
	const row rows[] = {
		{"no ACK: RST|ACK past SYN, FIN and data", {.seq = 7000, .flags = TCPHDR_SYN | TCPHDR_FIN, .len = 100},
		 true, 0, 7102, TCPHDR_RST | TCPHDR_ACK},
		{"ACK: bare RST at its ack", {.seq = 7000, .ack = 4242, .flags = TCPHDR_ACK}, true, 4242, 0, TCPHDR_RST},
		{"an RST is never answered", {.flags = TCPHDR_RST}, false, 0, 0, 0},
		{"nor an RST|ACK", {.ack = 9, .flags = TCPHDR_RST | TCPHDR_ACK}, false, 0, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fx.sent.clear();
		drops.clear();
		u64 in = tcp(tcp_mib::InSegs), rsts = tcp(tcp_mib::OutRsts);
		rcv(r.s);
		EXPECT_EQ(tcp(tcp_mib::InSegs) - in, 1u);
		EXPECT_TRUE(dropped(DROP_REASON_NO_SOCKET));
		auto got = replies();
		ASSERT_EQ(got.size(), r.answered ? 1u : 0u);
		EXPECT_EQ(tcp(tcp_mib::OutRsts) - rsts, r.answered ? 1u : 0u);
		if (!r.answered)
			continue;
		EXPECT_EQ(got[0].seq, r.seq);
		EXPECT_EQ(got[0].ack, r.ack);
		EXPECT_EQ(got[0].flags, r.flags);
		EXPECT_EQ(got[0].hdrlen, 20u);
		EXPECT_EQ(got[0].sport, LPORT);
		EXPECT_EQ(got[0].dport, PPORT);
	}
}

TEST_F(tcp_ipv4, broken_segments_are_counted_and_never_answered)
{
	struct row {
		const char *name;
		seg s;
		enum skb_drop_reason reason;
		u64 errs, csum_errs;
	};
	// A bad checksum raises both the general and the checksum counter, a bad data offset only the
	// first. The sum is tried on 20 and on 320 bytes, so the result does not hang on the segment's
	// size.
	const row rows[] = {
		{"data offset 4", {.doff = 4}, DROP_REASON_PKT_TOO_SMALL, 1, 0},
		{"bad checksum, short", {.bad_sum = true}, DROP_REASON_TCP_CSUM, 1, 1},
		{"bad checksum, long", {.len = 300, .bad_sum = true}, DROP_REASON_TCP_CSUM, 1, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fx.sent.clear();
		drops.clear();
		u64 in = tcp(tcp_mib::InSegs), errs = tcp(tcp_mib::InErrs), cs = tcp(tcp_mib::InCsumErrors);
		rcv(r.s);
		EXPECT_EQ(tcp(tcp_mib::InSegs) - in, 1u);
		EXPECT_EQ(tcp(tcp_mib::InErrs) - errs, r.errs);
		EXPECT_EQ(tcp(tcp_mib::InCsumErrors) - cs, r.csum_errs);
		EXPECT_TRUE(dropped(r.reason));
		EXPECT_TRUE(replies().empty());
	}
}

TEST_F(tcp_ipv4, a_frame_for_another_host_is_not_counted)
{
	// Calls TCP's handler directly, because ip_rcv would drop a frame for another host before TCP
	// saw it. The pull and the transport header do what IPv4 does before handing over.
	struct sk_buff *skb = frame({.pkt_type = PKT_TYPE_OTHERHOST});
	ASSERT_NE(skb, nullptr);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	EXPECT_EQ(tcp_v4_input(skb), 0);
	EXPECT_EQ(tcp(tcp_mib::InSegs), 0u);
	EXPECT_TRUE(dropped(DROP_REASON_NOT_SPECIFIED));
}

TEST_F(tcp_ipv4, bare_ack_carries_timestamps_only_with_an_echo)
{
	struct sock *sk = ktcp_sock();
	ASSERT_NE(sk, nullptr);
	for (u32 tsecr : {0u, 77u}) {
		SCOPED_TRACE(tsecr);
		fx.sent.clear();
		struct sk_buff *skb = frame({});
		ASSERT_NE(skb, nullptr);
		// As the receive path hands it over: routed, at the TCP header, control block filled.
		ASSERT_EQ(ip_route_input_noref(skb, LOCAL, PEER, 0, fx.a), 0);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		tcp_v4_cb_from_headers(skb, ipv4_hdr(skb), tcp_hdr(skb));
		// The values 111 and 222 come back as sequence and acknowledgement numbers. The call
		// leaves the received buffer with its owner, so the test frees it.
		tcp_v4_reply_ack(sk, skb, 111, 222, 333, 444, tsecr, 0, 0, 0, 0);
		kfree_skb(skb);
		auto got = replies();
		ASSERT_EQ(got.size(), 1u);
		// An echo adds two NOPs and the 10-byte timestamp option, 12 bytes in all, to the 20 of
		// the header.
		EXPECT_EQ(got[0].hdrlen, tsecr ? 32u : 20u);
		EXPECT_EQ(got[0].seq, 111u);
		EXPECT_EQ(got[0].ack, 222u);
		EXPECT_EQ(got[0].flags, TCPHDR_ACK);
		const std::string &b = fx.sent[0].bytes;
		if (tsecr) {
			// The options begin after 20 bytes of IPv4 and 20 of TCP. The echo is 8 bytes further:
			// two NOPs, kind, length and the 4-byte timestamp value come before it.
			const u8 *o = (const u8 *)b.data() + 40;
			EXPECT_EQ(o[0], 1);
			EXPECT_EQ(o[1], 1);
			EXPECT_EQ(o[2], 8);
			EXPECT_EQ(o[3], 10);
			u32 echo;
			memcpy(&echo, o + 8, 4);
			EXPECT_EQ(ntohl(echo), 77u);
		}
	}
	sock_put(sk);
}

TEST_F(tcp_ipv4, minimum_ttl_drops_before_the_socket_sees_it)
{
	struct sock *sk = established();
	// With 255 only a segment that crossed no router passes, as each hop lowers the TTL by one.
	// One hop leaves 254, which must be dropped without moving rcv_nxt.
	inet_sk(sk)->min_ttl = 255;
	u32 rcv_nxt = tcp_sk(sk)->rcv_nxt;
	rcv({.seq = 1000, .ack = 5000, .len = 10, .ttl = 254});
	EXPECT_TRUE(dropped(DROP_REASON_TCP_MINTTL));
	EXPECT_EQ(ext(ext_mib::TCPMinTTLDrop), 1u);
	EXPECT_EQ(atomic_read(&sk->sk_drops), 1);
	EXPECT_EQ(tcp_sk(sk)->rcv_nxt, rcv_nxt);
	EXPECT_TRUE(replies().empty()) << "a refused segment draws no reset";

	// A TTL equal to the minimum is delivered.
	drops.clear();
	rcv({.seq = 1000, .ack = 5000, .len = 10, .ttl = 255});
	EXPECT_FALSE(dropped(DROP_REASON_TCP_MINTTL));
	EXPECT_EQ(ext(ext_mib::TCPMinTTLDrop), 1u);
	EXPECT_EQ(tcp_sk(sk)->rcv_nxt, rcv_nxt + 10);
}

// Segments for a socket a task holds wait on its backlog, in-order pure data merged.
TEST_F(tcp_ipv4, backlog_merges_only_like_segments)
{
	// Two NOPs and a timestamp option fill the 12 bytes that doff 8 adds to the header. The two
	// sets differ only in the timestamp value, and that alone must prevent a merge.
	const std::vector<u8> ts1 = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0};
	const std::vector<u8> ts2 = {1, 1, 8, 10, 0, 0, 0, 2, 0, 0, 0, 0};
	struct row {
		const char *name;
		seg second;
		bool merged;
	};
	const row rows[] = {
		{"in order, same options", {.seq = 1100, .ack = 5000, .len = 100, .doff = 8, .opts = ts1}, true},
		{"urgent data", {.seq = 1100, .ack = 5000, .flags = TCPHDR_ACK | TCPHDR_URG, .len = 100, .doff = 8,
				 .opts = ts1},
		 false},
		{"other options", {.seq = 1100, .ack = 5000, .len = 100, .doff = 8, .opts = ts2}, false},
		{"a gap", {.seq = 1200, .ack = 5000, .len = 100, .doff = 8, .opts = ts1}, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct sock *sk = established();
		// Pretends that a task holds the socket, so that segments are put on the backlog and not
		// processed.
		sk->sk_lock.owned = 1;
		u64 merged = ext(ext_mib::TCPBacklogCoalesce);
		rcv({.seq = 1000, .ack = 5000, .len = 100, .doff = 8, .opts = ts1});
		rcv(r.second);
		ASSERT_NE(sk->sk_backlog.head, nullptr);
		unsigned int n = 0;
		for (struct sk_buff *b = sk->sk_backlog.head; b; b = b->next)
			n++;
		EXPECT_EQ(n, r.merged ? 1u : 2u);
		EXPECT_EQ(ext(ext_mib::TCPBacklogCoalesce) - merged, r.merged ? 1u : 0u);
		if (r.merged) {
			EXPECT_EQ(TCP_SKB_CB(sk->sk_backlog.head)->end_seq, 1200u);
			// A merged buffer keeps one header of 32 bytes and the data of both segments, 100 +
			// 100. Its end moves from 1100 to 1200.
			EXPECT_EQ(sk->sk_backlog.head->len, 32u + 200u);
		}
		// The release replays the backlog into the connection.
		release_sock(sk);
		EXPECT_EQ(sk->sk_backlog.head, nullptr);
		// Rows starting at 1100 continue the first segment, so both are taken and rcv_nxt is 1200.
		// After the gap only the first one counts, and rcv_nxt stops at 1100.
		EXPECT_EQ(tcp_sk(sk)->rcv_nxt, r.second.seq == 1100 ? 1200u : 1100u);
		// The next row opens a connection with the same addresses and ports, so this one leaves
		// the table or lookup could find it instead.
		tcp_set_state(sk, SK_ST_CLOSE);
		inet_unhash(sk);
	}
}

TEST_F(tcp_ipv4, backlog_limit_counts_queue_and_receive_memory)
{
	struct sock *sk = established();
	sk->sk_lock.owned = 1;
	sk->sk_rcvbuf = sk->sk_sndbuf = 8192;
	// 2 x 8192 + 8192 / 2 + 65536 = 86016: at the limit still queued, a byte over dropped.
	for (int over : {0, 1}) {
		SCOPED_TRACE(over);
		drops.clear();
		// URG on both segments keeps them apart, as the test above shows; a merge would get round
		// the case being measured.
		rcv({.seq = 1000, .ack = 5000, .flags = TCPHDR_ACK | TCPHDR_PSH | TCPHDR_URG, .len = 10});
		ASSERT_NE(sk->sk_backlog.tail, nullptr);
		// Read again in each round, because the backlog keeps what earlier rounds queued. Adding
		// 86016 - queued + over as receive memory brings the sum to 86016 or 86017.
		int queued = sk->sk_backlog.len;
		atomic_set(&sk->sk_backlog.rmem_alloc, 86016 - queued + over);
		u64 bd = ext(ext_mib::TCPBacklogDrop);
		rcv({.seq = 1010, .ack = 5000, .flags = TCPHDR_ACK | TCPHDR_URG, .len = 10});
		EXPECT_EQ(ext(ext_mib::TCPBacklogDrop) - bd, (u64)over);
		EXPECT_EQ(dropped(DROP_REASON_SOCKET_BACKLOG), over == 1);
		// This memory was never charged by a buffer, so it is taken off again before more segments
		// arrive or the release runs.
		atomic_set(&sk->sk_backlog.rmem_alloc, 0);
	}
	release_sock(sk);
}

// An ICMP error as ICMP hands it to TCP: data at the quoted IPv4 header,
// the transport header at the ICMP header.
struct sk_buff *icmp_error(struct net_device *dev, u8 type, u8 code, u32 seq, u8 ttl = 64)
{
	struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
	if (!skb)
		return nullptr;
	skb_reserve(skb, 32);
	// An ICMP header of 8 bytes, the quoted IPv4 header of 20, and 8 bytes of TCP. Those last hold
	// just the ports and the sequence number, so nothing beyond them may be read or written
	// through th.
	u8 *p = (u8 *)skb_put_zero(skb, 8 + 20 + 8);
	skb_reset_transport_header(skb);
	p[0] = type;
	p[1] = code;
	auto *iph = (struct ipv4_header *)(p + 8);
	iph->version = 4;
	iph->ihl = 5;
	iph->ttl = ttl;
	iph->protocol = IPPROTO_TCP;
	// The quote is a segment of our own coming back, so LOCAL is its source and PEER its
	// destination, the reverse of what frame() builds.
	iph->saddr = LOCAL;
	iph->daddr = PEER;
	auto *th = (struct tcp_header *)(p + 28);
	th->source = htons(LPORT);
	th->dest = htons(PPORT);
	th->seq = htonl(seq);
	skb_pull(skb, 8);
	skb_reset_network_header(skb);
	skb->dev = dev;
	return skb;
}

TEST_F(tcp_ipv4, connect_refuses_bad_addresses_before_changing_anything)
{
	struct row {
		const char *name;
		int len;
		u16 family;
		__be32 addr;
		int err;
		// Without a device to send on, the limited broadcast has no route at all.
		u64 no_routes;
	};
	// A sockaddr_in takes 16 bytes, so 15 is one too few. The first two rows are refused on the
	// argument alone and the other two by routing, and in all of them ports and state must stay as
	// they were.
	const row rows[] = {
		{"short address", 15, AF_INET, PEER, -EINVAL, 0},
		{"another family", 16, AF_INET6, PEER, -EAFNOSUPPORT, 0},
		{"subnet broadcast", 16, AF_INET, ipv4_fx_addr(10, 1, 0, 255), -ENETUNREACH, 0},
		{"limited broadcast", 16, AF_INET, htonl(0xffffffff), -ENETUNREACH, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct sock *sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		struct sockaddr_in sin = {};
		sin.sin_family = r.family;
		sin.sin_port = htons(80);
		sin.sin_addr.s_addr = r.addr;
		u64 opens = tcp(tcp_mib::ActiveOpens), noroutes = ip_stats_read(&init_net, ip_mib::OutNoRoutes);
		EXPECT_EQ(tcp_v4_connect(sk, (struct sockaddr *)&sin, r.len), r.err);
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(sk->skc_dport, 0);
		EXPECT_EQ(inet_sk(sk)->inet_sport, 0);
		EXPECT_EQ(tcp(tcp_mib::ActiveOpens), opens);
		EXPECT_EQ(ip_stats_read(&init_net, ip_mib::OutNoRoutes) - noroutes, r.no_routes);
		sock_put(sk);
	}
	struct sock *sk = ktcp_sock();
	// The null address shows that the length is tested before the address is read.
	EXPECT_EQ(tcp_prot.pre_connect(sk, nullptr, 15), -EINVAL);
	sock_put(sk);
}

// A connect program: moves the peer's port to 8080 and answers connect_answer.
u32 connect_answer;
int connect_calls;
// Rewrites the caller's address in place, so its effect can be seen in sin after the call.
// Returning 0 refuses the connect and 1 allows it.
u32 connect_prog(const void *ctx, const struct bpf_insn *)
{
	auto *k = (struct bpf_sock_addr_kern *)ctx;
	connect_calls++;
	((struct sockaddr_in *)k->uaddr)->sin_port = htons(8080);
	return connect_answer;
}

TEST_F(tcp_ipv4, connect_programs_run_after_the_length_check)
{
	struct sock *sk = ktcp_sock();
	ASSERT_NE(sk, nullptr);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(80);
	sin.sin_addr.s_addr = PEER;
	connect_calls = 0;
	{
		// The programs are attached for the length of this block only, which leaves the cgroup
		// free of them when the block below attaches to the other hook.
		kcgroup_progs conn(sk, cg_connect4, {connect_prog});
		EXPECT_EQ(tcp_prot.pre_connect(sk, (struct sockaddr *)&sin, 15), -EINVAL);
		EXPECT_EQ(connect_calls, 0);
		connect_answer = 0;
		EXPECT_EQ(tcp_prot.pre_connect(sk, (struct sockaddr *)&sin, sizeof(sin)), -EPERM);
		connect_answer = 1;
		// The refused call ran the program too, so the count is 2 after this one; the call with a
		// short length added nothing.
		EXPECT_EQ(tcp_prot.pre_connect(sk, (struct sockaddr *)&sin, sizeof(sin)), 0);
		EXPECT_EQ(ntohs(sin.sin_port), 8080);
		EXPECT_EQ(connect_calls, 2);
	}
	{
		kcgroup_progs other(sk, cg_connect6, {connect_prog});
		EXPECT_EQ(tcp_prot.pre_connect(sk, (struct sockaddr *)&sin, sizeof(sin)), 0);
		EXPECT_EQ(connect_calls, 2) << "the other family's programs";
	}
	sock_put(sk);
}

int mtu_reductions;
// Counts the call and then does the real work, so the release behaves as it would without the test
// in between.
void count_mtu_reduced(struct sock *sk)
{
	mtu_reductions++;
	tcp_v4_mtu_reduced(sk);
}

TEST_F(tcp_ipv4, icmp_errors_reach_the_connection)
{
	struct row {
		const char *name;
		int state;
		u8 type, code;
		u32 seq;
		int soft, hard, end_state;
		const char *counter;
	};
	// A soft error is noted while the connection lives on; in SYN-SENT the same report becomes the
	// socket's error and closes it. Sequence numbers 4999 and 9000 fall outside the window, which
	// is just 5000 here, and are counted but not acted on.
	const row rows[] = {
		{"port unreachable, established: soft", SK_ST_ESTABLISHED, ICMP_DEST_UNREACH, 3, 5000, ECONNREFUSED, 0,
		 SK_ST_ESTABLISHED, nullptr},
		{"port unreachable, SYN sent: closes", SK_ST_SYN_SENT, ICMP_DEST_UNREACH, 3, 5000, 0, ECONNREFUSED,
		 SK_ST_CLOSE, nullptr},
		{"time exceeded, established", SK_ST_ESTABLISHED, ICMP_TIME_EXCEEDED, 0, 5000, EHOSTUNREACH, 0,
		 SK_ST_ESTABLISHED, nullptr},
		{"quote outside the window", SK_ST_ESTABLISHED, ICMP_DEST_UNREACH, 3, 9000, 0, 0, SK_ST_ESTABLISHED,
		 "OutOfWindowIcmps"},
		{"quote before SND.UNA", SK_ST_ESTABLISHED, ICMP_DEST_UNREACH, 1, 4999, 0, 0, SK_ST_ESTABLISHED,
		 "OutOfWindowIcmps"},
		{"source quench is ignored", SK_ST_ESTABLISHED, 4, 0, 5000, 0, 0, SK_ST_ESTABLISHED, nullptr},
		{"unreachable code 15, the last known", SK_ST_ESTABLISHED, ICMP_DEST_UNREACH, 15, 5000, EHOSTUNREACH, 0,
		 SK_ST_ESTABLISHED, nullptr},
		{"unreachable code 16 is ignored", SK_ST_ESTABLISHED, ICMP_DEST_UNREACH, 16, 5000, 0, 0, SK_ST_ESTABLISHED,
		 nullptr},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		struct sock *sk = established(r.state);
		unsigned long before = r.counter ? ktcp_mib(r.counter) : 0;
		struct sk_buff *skb = icmp_error(fx.a, r.type, r.code, r.seq);
		ASSERT_NE(skb, nullptr);
		// The result is 0 even for errors that are ignored or out of the window: it says that a
		// socket was found, not that the error took effect.
		EXPECT_EQ(tcp_v4_icmp_error(skb, 0), 0);
		kfree_skb(skb);
		EXPECT_EQ(sk->sk_err_soft, r.soft);
		EXPECT_EQ(sk->sk_err, r.hard);
		EXPECT_EQ(sk->skc_state, r.end_state);
		if (r.counter)
			EXPECT_EQ(ktcp_mib(r.counter) - before, 1u);
		tcp_set_state(sk, SK_ST_CLOSE);
	}

	// Nobody's segment: ICMP counts it and TCP says so.
	struct sk_buff *skb = icmp_error(fx.a, ICMP_DEST_UNREACH, 3, 5000);
	auto *th = (struct tcp_header *)(skb->data + 20);
	// Port 8001 has no socket, so the lookup fails and the caller gets -ENOENT.
	th->source = htons(LPORT + 1);
	u64 in_errors = snmp_read(&init_net.ipv4.mib.icmp[(int)icmp_mib::InErrors]);
	EXPECT_EQ(tcp_v4_icmp_error(skb, 0), -ENOENT);
	EXPECT_EQ(snmp_read(&init_net.ipv4.mib.icmp[(int)icmp_mib::InErrors]) - in_errors, 1u);
	kfree_skb(skb);
}

// An ICMP error is judged by the TTL of the header it quotes, against the same minimum.
TEST_F(tcp_ipv4, minimum_ttl_holds_back_icmp_errors_below_it)
{
	struct sock *sk = established();
	inet_sk(sk)->min_ttl = 200;
	// Both cases use one socket and the soft error is not cleared between them, so the TTL below
	// the minimum has to come first.
	struct {
		u8 ttl;
		int soft;
		u64 drops;
	} cases[] = {
		{199, 0, 1},
		{200, ECONNREFUSED, 0},
	};
	for (auto &c : cases) {
		u64 before = ext(ext_mib::TCPMinTTLDrop);
		struct sk_buff *skb = icmp_error(fx.a, ICMP_DEST_UNREACH, 3, 5000, c.ttl);
		ASSERT_NE(skb, nullptr);
		EXPECT_EQ(tcp_v4_icmp_error(skb, 0), 0);
		kfree_skb(skb);
		EXPECT_EQ(sk->sk_err_soft, c.soft) << (int)c.ttl;
		EXPECT_EQ(ext(ext_mib::TCPMinTTLDrop) - before, c.drops) << (int)c.ttl;
	}
}

// Fragmentation needed while a task holds the socket: one reference
// however many arrive, one reduction at release.
TEST_F(tcp_ipv4, mtu_reduction_waits_for_the_release)
{
	struct sock *sk = established();
	// Static because the socket still points at it when TearDown releases it, after this function
	// has returned. Copying the original table changes one entry and keeps the rest.
	static struct inet_connection_sock_af_ops ops;
	ops = *inet_csk(sk)->icsk_af_ops;
	ops.mtu_reduced = count_mtu_reduced;
	inet_csk(sk)->icsk_af_ops = &ops;
	mtu_reductions = 0;
	sk->sk_lock.owned = 1;
	int refs = refcount_read(&sk->skc_refcnt);
	u64 lock_dropped = ext(ext_mib::LockDroppedIcmps);
	// Each report replaces the stored MTU, so 1200 remains, but only the first takes a reference.
	// One per report would leak two, as the release runs the reduction once and drops one.
	for (u32 mtu : {1400u, 1300u, 1200u}) {
		struct sk_buff *skb = icmp_error(fx.a, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, 5000);
		EXPECT_EQ(tcp_v4_icmp_error(skb, mtu), 0);
		kfree_skb(skb);
	}
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
	EXPECT_EQ(tcp_sk(sk)->mtu_info, 1200u);
	EXPECT_EQ(mtu_reductions, 0);
	EXPECT_EQ(ext(ext_mib::LockDroppedIcmps), lock_dropped) << "not counted as lost";
	release_sock(sk);
	EXPECT_EQ(mtu_reductions, 1);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);

	// Any other error while held is counted as dropped for the lock.
	sk->sk_lock.owned = 1;
	struct sk_buff *skb = icmp_error(fx.a, ICMP_DEST_UNREACH, 3, 5000);
	EXPECT_EQ(tcp_v4_icmp_error(skb, 0), 0);
	kfree_skb(skb);
	EXPECT_EQ(ext(ext_mib::LockDroppedIcmps) - lock_dropped, 1u);
	// The soft error is recorded even while the socket is held; what is given up is the heavier
	// handling that needs the lock.
	EXPECT_EQ(sk->sk_err_soft, ECONNREFUSED);
	release_sock(sk);
}

} // namespace

// Host unreachable for the segment at SND.UNA while the RTO backs off:
// the last doubling is taken back and the timer re-armed for what is left
// of the shorter wait, or the time-out runs at once when that is gone.
TEST_F(tcp_ipv4, host_unreachable_in_back_off_reverts_one_step)
{
	struct row {
		const char *name;
		u64 sent_ago_us;
		u32 seq;
		unsigned int backoff_after;
		bool rearmed;
	};
	// RTO 100 ms: three back-offs make 800 ms, the revert 400 ms.
	const row rows[] = {
		{"100 ms gone: re-armed for the rest", 100000, 5000, 2, true},
		{"a second gone: the time-out fires now and backs off again", 1000000, 5000, 3, false},
		{"not the oldest segment: nothing", 100000, 5500, 3, false},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// Far enough from the clock's start for the send stamp.
		ktest_tick(2 * HZ);
		struct sock *sk = established();
		struct tcp_sock *tp = tcp_sk(sk);
		struct inet_connection_sock *icsk = inet_csk(sk);
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER + 1000, GFP_KERNEL);
		ASSERT_NE(skb, nullptr);
		skb_reserve(skb, MAX_TCP_HEADER);
		skb_put_zero(skb, 1000);
		// The buffer does not come through the send path, so its memory is charged by hand;
		// otherwise freeing it would take off more than was ever added.
		tcp_force_mem_charge(sk, (int)skb->truesize);
		sk->sk_wmem_queued += (int)skb->truesize;
		TCP_SKB_CB(skb)->seq = 5000;
		TCP_SKB_CB(skb)->end_seq = 6000;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		TCP_SKB_CB(skb)->tcp_gso_segs = 1;
		// Marked as retransmitted to agree with retrans_out below. The buffer must also be in both
		// the retransmission tree and the list ordered by send time.
		TCP_SKB_CB(skb)->sacked = TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS;
		skb->tstamp = (s64)(tcp_clock_ns() - r.sent_ago_us * 1000);
		tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
		list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
		tp->snd_nxt = 6000;
		tp->packets_out = tp->retrans_out = 1;
		// The smoothed round-trip time is stored times 8, so this is 100 ms, from which the RTO
		// without back-off is computed again.
		tp->srtt_us = 100000 << 3;
		tp->mdev_us = 0;
		icsk->icsk_backoff = 3;
		icsk->icsk_rto = 800 * HZ / 1000;
		// Taken before the error arrives, so the expected expiry is counted from the moment of the
		// revert.
		unsigned long start = jiffies;

		struct sk_buff *icmp = icmp_error(fx.a, ICMP_DEST_UNREACH, ICMP_HOST_UNREACH, r.seq);
		ASSERT_NE(icmp, nullptr);
		EXPECT_EQ(tcp_v4_icmp_error(icmp, 0), 0);
		kfree_skb(icmp);
		EXPECT_EQ(icsk->icsk_backoff, r.backoff_after);
		if (r.rearmed) {
			EXPECT_EQ(icsk->icsk_rto, 400u * HZ / 1000);
			EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
			EXPECT_EQ(icsk->icsk_timeout, start + (400 - 100) * HZ / 1000);
		}
		// A timer left armed could fire on this socket while a later row moves the clock.
		inet_csk_clear_xmit_timers(sk);
		tcp_set_state(sk, SK_ST_CLOSE);
	}
}

// A connected socket whose route is gone routes again before it sends;
// a failure stays as the soft error, and in SYN-SENT with "ip_dynaddr" a
// source the routes no longer give is exchanged for the one they do.
TEST_F(tcp_ipv4, rebuild_header_routes_again)
{
	struct row {
		const char *name;
		__be32 daddr, saddr;
		int state;
		u8 dynaddr;
		int result;
		__be32 saddr_after;
	};
	const row rows[] = {
		{"a route to the peer", PEER, LOCAL, SK_ST_ESTABLISHED, 0, 0, LOCAL},
		{"no route: the soft error", ipv4_fx_addr(192, 0, 2, 1), LOCAL, SK_ST_ESTABLISHED, 0, -ENETUNREACH, LOCAL},
		{"a lost source without ip_dynaddr", PEER, ipv4_fx_addr(10, 1, 0, 77), SK_ST_SYN_SENT, 0, -ENETUNREACH,
		 ipv4_fx_addr(10, 1, 0, 77)},
		{"a lost source with ip_dynaddr in SYN-SENT", PEER, ipv4_fx_addr(10, 1, 0, 77), SK_ST_SYN_SENT, 1, 0, LOCAL},
		{"ip_dynaddr only in SYN-SENT", PEER, ipv4_fx_addr(10, 1, 0, 77), SK_ST_ESTABLISHED, 1, -ENETUNREACH,
		 ipv4_fx_addr(10, 1, 0, 77)},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.inet.sysctl_ip_dynaddr = r.dynaddr;
		struct sock *sk = established(r.state);
		sk->skc_daddr = r.daddr;
		inet_sk(sk)->inet_saddr = sk->skc_rcv_saddr = r.saddr;
		sk->sk_err_soft = 0;
		EXPECT_EQ(inet_sk_rebuild_header(sk), r.result);
		EXPECT_EQ(inet_sk(sk)->inet_saddr, r.saddr_after);
		if (r.result) {
			// The result is a negative error and the soft error holds the same number positive. No
			// route is left cached, so the next attempt looks one up again.
			EXPECT_EQ(sk->sk_err_soft, -r.result);
			EXPECT_EQ(sk->sk_dst_cache, nullptr);
		} else {
			ASSERT_NE(sk->sk_dst_cache, nullptr);
			EXPECT_EQ(sk->sk_dst_cache->dev, fx.a);
			EXPECT_EQ(inet_sk_rebuild_header(sk), 0) << "a valid route is kept";
		}
		tcp_set_state(sk, SK_ST_CLOSE);
	}
	// The setting belongs to the shared namespace, so later tests would otherwise run with it on.
	init_net.ipv4.inet.sysctl_ip_dynaddr = 0;
}

// A path-MTU report for a socket that lost its route rebuilds it and
// lowers the new one.
TEST_F(tcp_ipv4, pmtu_update_rebuilds_a_lost_route)
{
	struct sock *sk = established();
	ASSERT_EQ(sk->sk_dst_cache, nullptr);
	struct dst_entry *dst = inet_csk_update_pmtu(sk, 1300);
	ASSERT_NE(dst, nullptr);
	EXPECT_EQ(dst, sk->sk_dst_cache);
	// Asked through the route's own operation, so this is the MTU that senders using the route
	// will get.
	EXPECT_EQ(dst->ops->mtu(dst), 1300u);
	tcp_set_state(sk, SK_ST_CLOSE);
}

// ---- The BPF iterator "tcp" ----

namespace {

// Filled by record_tcp in the order of the walk, including the null socket of the closing call.
std::vector<struct sock_common *> iter_seen;
struct sock_common *iter_retry;

// Runs as the iterator program. Its context is an array of 64-bit values: the meta data first,
// then the socket, which is null once after the walk. Returning 1 asks for the same socket again,
// and iter_retry is cleared first so that this happens once. Each record prints two bytes, which
// the smallest read size depends on.
u64 record_tcp(u64 ctx_p, u64, u64, u64, u64)
{
	auto *ctx = (const u64 *)(unsigned long)ctx_p;
	auto *meta = (struct bpf_iter_meta *)(unsigned long)ctx[0];
	auto *skc = (struct sock_common *)(unsigned long)ctx[1];
	if (skc && skc == iter_retry) {
		iter_retry = nullptr;
		return 1;
	}
	iter_seen.push_back(skc);
	seq_puts(meta->seq, "s\n");
	return 0;
}

} // namespace

TEST_F(tcp_ipv4, iterator_shows_every_socket_once)
{
	// Registration lasts for the whole process, so it is done once even if the test is repeated.
	static bool registered;
	if (!registered)
		ASSERT_EQ(tcp_bpf_iter_register(), 0);
	registered = true;
	host_user_reset();
	std::vector<struct sock *> made;
	// Twenty in one bucket (more than a first batch holds), the rest (other peer ports) spread over others.
	for (int i = 0; i < 20; i++)
		made.push_back(established());
	for (u16 port = 40001; port < 40021; port++)
		made.push_back(established(SK_ST_ESTABLISHED, port));
	// Three listeners of one address and port share a listening bucket; a fourth port has another.
	auto listening_bucket = [](const struct sock *sk) {
		// These lists do not end in a null pointer but in a marker that is_a_nulls recognises. A
		// socket that is in no bucket gives -1.
		for (u32 b = 0; b <= tcp_hashinfo.lhash2_mask; b++)
			for (const struct hlist_node *n = tcp_hashinfo.lhash2[b].nulls_head.first; !is_a_nulls(n); n = n->next)
				if (n == &sk->skc_node)
					return (int)b;
		return -1;
	};
	auto listen_on = [&](u16 port) {
		struct sock *sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		sk->skc_rcv_saddr = LOCAL;
		sk->skc_num = port;
		inet_sk(sk)->inet_sport = htons(port);
		tcp_set_state(sk, SK_ST_LISTEN);
		ASSERT_EQ(__inet_hash(sk, nullptr), 0);
		socks.push_back(sk);
		made.push_back(sk);
	};
	for (u16 port : {LPORT + 1, LPORT + 1, LPORT + 1, LPORT + 2})
		listen_on(port);
	size_t n = made.size();
	ASSERT_EQ(listening_bucket(made[n - 4]), listening_bucket(made[n - 2]));
	ASSERT_EQ(listening_bucket(made[n - 3]), listening_bucket(made[n - 2]));
	ASSERT_NE(listening_bucket(made[n - 3]), listening_bucket(made[n - 1]));
	ASSERT_GE(listening_bucket(made[n - 1]), 0);
	// The table edges: listeners in the last two listening buckets (the walk
	// steps from one to the other), a connection in the last established one
	// (the walk ends after it, even where that table is the longer).
	const struct net_namespace *net = sock_net(made[0]);
	u32 lmask = tcp_hashinfo.lhash2_mask;
	for (u32 b : {lmask - 1, lmask}) {
		u16 port = LPORT + 3;
		// Tries ports upwards until one hashes to the wanted bucket, so the test reaches the
		// table's edge whatever its size.
		while ((ipv4_portaddr_hash(net, LOCAL, port) & lmask) != b)
			port++;
		listen_on(port);
		ASSERT_EQ(listening_bucket(made.back()), (int)b);
	}
	u16 pport = PPORT + 100;
	// The same search for the last established bucket. The port is 16 bits wide, so running out
	// shows as a wrap to 0 and ends the test instead of looping.
	while ((inet_ehashfn(net, LOCAL, LPORT, PEER, htons(pport)) & tcp_hashinfo.ehash_mask) != tcp_hashinfo.ehash_mask)
		ASSERT_NE(++pport, 0) << "no peer port hashes to the last bucket";
	made.push_back(established(SK_ST_ESTABLISHED, pport));
	// Two instructions: call record_tcp, then exit. Its return value is still in the result
	// register and becomes the program's own, which is how a retry request gets out.
	kbpf::prog p = {kbpf::raw(BPF_JMP | BPF_CALL, 0, 0, 0, kbpf::helper_imm(record_tcp)), kbpf::exit_insn()};
	struct bpf_prog *prog = kbpf::make(p);
	prog->type = BPF_PROG_TYPE_TRACING;
	prog->expected_attach_type = BPF_TRACE_ITER;
	prog->aux->attach_func_name = "bpf_iter_tcp";
	prog->aux->attach_btf_id = 910;
	ASSERT_TRUE(bpf_iter_prog_supported(prog));
	union bpf_attr a = {};
	long link_fd = bpf_iter_link_attach(&a, USER_BPFPTR(nullptr), prog);
	ASSERT_GE(link_fd, 0);
	struct bpf_link *link = bpf_link_get_from_fd((u32)link_fd);

	auto walk = [&](size_t chunk) {
		iter_seen.clear();
		long fd = bpf_iter_open_fd(link);
		EXPECT_GE(fd, 0);
		// The file is held by its own reference during the reads, so both that and the descriptor
		// have to be given back.
		struct file *f = fget((unsigned int)fd);
		loff_t pos = 0;
		ssize_t n;
		// A walk that never ends stops here, not in the memory it fills.
		for (int reads = 0; reads < 1000 && (n = f->f_op->read(f, (char __user *)HOST_USER_START, chunk, &pos)) > 0;
		     reads++)
			;
		EXPECT_EQ(n, 0) << "the walk ended";
		fput(f);
		close_fd((unsigned int)fd);
	};
	// Whole, then two bytes (one record) a read, then with one socket asked for again.
	for (size_t chunk : {4096u, 2u}) {
		walk(chunk);
		// One more than the sockets, for the closing call with a null socket.
		ASSERT_EQ(iter_seen.size(), made.size() + 1) << chunk;
		EXPECT_EQ(iter_seen.back(), nullptr);
		for (struct sock *sk : made)
			EXPECT_EQ(std::count(iter_seen.begin(), iter_seen.end(), static_cast<struct sock_common *>(sk)), 1);
	}
	std::vector<struct sock_common *> order = iter_seen;
	// Being shown again must not add, lose or move anything, so the list has to equal the one from
	// the walk before.
	iter_retry = order[1];
	walk(4096);
	EXPECT_EQ(iter_seen, order);
	// Two things hold the link, the reference taken from the descriptor and the descriptor itself,
	// and each is released.
	bpf_link_put(link);
	close_fd((unsigned int)link_fd);
	rcu_test_end_grace_period();
}
