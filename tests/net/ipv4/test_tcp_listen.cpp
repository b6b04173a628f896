// TCP listeners: SYNs become request socks answered by SYN-ACKs, the final
// ACK makes a child that waits for accept, the queue limits and the SYN
// flood decision, the request timer, and TIME_WAIT socks answering late
// segments of a closed connection.
#include <cstring>
#include <sodium.h>
#include <set>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ipv4_fixture.h"
#include "support/ktcp.h"
#include <net/ip.h>
#include <net/route.h>
#include <net/protocol.h>
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/inet_timewait_sock.h>
#include <net/request_sock.h>
#include <net/snmp.h>
#include <net/secure_seq.h>
#include <net/tcp_fastopen.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/skbuff.h>
#include <zelvo/rcupdate.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <uapi/icmp.h>
#include <uapi/fcntl.h>
#include <zelvo/siphash.h>
#include <zelvo/filter.h>
#include "support/kcgroup_progs.h"

// The cookie keys (net/ipv4/syncookies.cpp), drawn on first use.
extern siphash_key_t syncookie_secret[2];

namespace {

// The addresses are in network byte order and LPORT is in host order. The established-table
// lookups below therefore take PEER and LOCAL as they are, wrap the peer's port in htons, and pass
// LPORT unconverted.
constexpr __be32 LOCAL = ipv4_fx_addr(10, 1, 0, 1), PEER = ipv4_fx_addr(10, 1, 0, 9);
constexpr u16 LPORT = 8000;

// Numbers here are in host order; frame() converts them. A default seg is a plain SYN whose only
// option is an MSS of 0x05b4 = 1460. Tests clear opts for segments after the SYN, which leaves a
// bare 20-byte header.
struct seg {
	u32 seq = 1000;
	u32 ack = 0;
	u8 flags = TCPHDR_SYN;
	unsigned int len = 0;
	u16 sport = 40000;
	u16 dport = LPORT;
	u8 tos = 0;
	// Options after the header, a multiple of 4 bytes.
	std::vector<u8> opts = {2, 4, 0x05, 0xb4};
};

struct reply {
	u32 seq, ack;
	u8 flags;
	u16 sport, dport;
	u8 tos;
};

// Each test starts with a listener and feeds it hand-built segments through the IPv4 input path,
// then looks at the captured output, the queues and the counters. The fixture notes listeners,
// accepted children and peer ports as they are used, so that TearDown can find what a test leaves
// behind, even after an early ASSERT.
struct tcp_listen : ::testing::Test {
	ipv4_fixture fx;
	static struct net_protocol proto;
	std::vector<struct sock *> listeners, children;
	std::set<u16> sports;
	struct net_namespace saved_settings_owner;

	void SetUp() override
	{
		ksock_boot();
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		ktcp_boot();
		ASSERT_EQ(inet_add_protocol(&proto, IPPROTO_TCP), 0);
		// Zeroed counters let the tests expect absolute values such as 1 instead of differences.
		// The settings below are written anew each time because several tests change them and
		// don't restore them.
		init_net.ipv4.mib = {};
		init_net.ipv4.sysctl_tcp_syncookies = 1;
		init_net.ipv4.sysctl_tcp_max_syn_backlog = 128;
		init_net.ipv4.sysctl_tcp_synack_retries = 5;
		init_net.ipv4.sysctl_tcp_ecn = 2;
		init_net.ipv4.sysctl_tcp_rfc1337 = 0;
		init_net.ipv4.sysctl_tcp_tw_reuse = 2;
		init_net.ipv4.sysctl_tcp_migrate_req = 0;
	}
	void TearDown() override
	{
		// Requests still waiting for their final ACK go with their timers.
		for (u16 sp : sports) {
			// The lookup hands back a sock with a reference, and each branch gives that reference
			// up: requests are dropped from their listener's queue, TIME_WAIT socks have their
			// timer descheduled, and other socks are simply put. This has to precede stopping the
			// listeners, because a request is dropped through its rsk_listener.
			struct sock *s = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(sp), LOCAL, LPORT,
								   fx.a->ifindex, 0);
			if (!s)
				continue;
			if (s->skc_state == SK_ST_NEW_SYN_RECV)
				inet_csk_reqsk_queue_drop_and_put(inet_reqsk(s)->rsk_listener, inet_reqsk(s));
			else if (s->skc_state == SK_ST_TIME_WAIT)
				inet_twsk_deschedule_put(inet_twsk(s));
			else
				sock_put(s);
		}
		for (struct sock *c : children)
			close_child(c);
		for (struct sock *sk : listeners) {
			// A listener that a test has already stopped is still in the list, so this call also
			// runs on one whose accept queue was emptied before. The final sock_put releases the
			// reference listener() got from ktcp_sock().
			inet_csk_listen_stop(sk);
			tcp_set_state(sk, SK_ST_CLOSE);
			sock_set_flag(sk, SK_FLAG_DEAD);
			sock_put(sk);
		}
		inet_del_protocol(&proto, IPPROTO_TCP);
		// Ending the grace period lets frees deferred through RCU happen while the fixture's
		// devices still exist, so it stays ahead of the fixture's teardown.
		rcu_test_end_grace_period();
		ipv4_fixture_teardown(&fx);
	}
	static void close_child(struct sock *c)
	{
		// With its timers stopped and its state already SK_ST_CLOSE, the child has no connection
		// left for tcp_close to shut down, so the cleanup doesn't start a FIN exchange.
		inet_csk_clear_xmit_timers(c);
		tcp_set_state(c, SK_ST_CLOSE);
		tcp_close(c, 0);
	}

	static u64 tcp(tcp_mib f) { return snmp_read(&init_net.ipv4.mib.tcp[(int)f]); }
	static u64 ext(ext_mib f) { return snmp_read(&init_net.ipv4.mib.ext[(int)f]); }

	struct sock *listener(u32 backlog = 128, bool reuseport = false)
	{
		struct sock *sk = ktcp_sock();
		sk->skc_reuseport = reuseport;
		EXPECT_NE(sk, nullptr);
		// As the family's create sets them; children inherit both.
		sk->sk_backlog_rcv = tcp_prot.backlog_rcv;
		sk->sk_destruct = inet_sock_destruct;
		// SO_REUSEADDR: the port may hold TIME_WAIT socks of earlier connections.
		sk->skc_reuse = 1;
		// The port is set directly, without a bind call, so inet_csk_listen_start has to claim it.
		// A port held by a conflicting sock shows up here as a failed EXPECT, and the state check
		// after it fails too.
		sk->skc_num = LPORT;
		sk->sk_max_ack_backlog = backlog;
		EXPECT_EQ(inet_csk_listen_start(sk), 0);
		EXPECT_EQ(sk->skc_state, SK_ST_LISTEN);
		listeners.push_back(sk);
		return sk;
	}
	// This counts requests still waiting for their final ACK. Children that finished the handshake
	// and wait for accept are counted in sk_ack_backlog instead, so a completed handshake moves
	// one unit from the first count to the second.
	static int qlen(struct sock *l) { return atomic_read(&inet_csk(l)->icsk_accept_queue.qlen); }

	// The segment as the device hands it to IPv4, from PEER to LOCAL.
	struct sk_buff *frame(const seg &s)
	{
		// The port is noted before anything can fail, so TearDown looks up the tuple whatever the
		// segment leads to. It is a set, so sending several segments from one port costs one
		// lookup.
		sports.insert(s.sport);
		unsigned int hl = 20 + (unsigned int)s.opts.size();
		ipv4_fx_frame f;
		f.saddr = PEER;
		f.daddr = LOCAL;
		f.protocol = IPPROTO_TCP;
		f.tos = s.tos;
		f.payload = hl + s.len;
		struct sk_buff *skb = ipv4_fixture_frame(fx.a, f);
		if (!skb)
			return nullptr;
		// The fixture's frame begins with a 20-byte IPv4 header, so the TCP header starts right
		// behind it. f.payload was sized for header, options and data together, which is the room
		// the writes below use.
		u8 *p = skb->data + 20;
		auto *th = (struct tcp_header *)p;
		memset(th, 0, hl);
		th->source = htons(s.sport);
		th->dest = htons(s.dport);
		th->seq = htonl(s.seq);
		th->ack_seq = htonl(s.ack);
		// The data offset counts 32-bit words in the top four bits, and the flags sit at the
		// bottom. The default SYN has hl = 24, so 6 << 12 | 0x02 gives 0x6002. An options list
		// that isn't a multiple of 4 would make the offset disagree with hl.
		th->doff_flags = htons((u16)((hl / 4) << 12 | s.flags));
		th->window = htons(5000);
		memcpy(p + 20, s.opts.data(), s.opts.size());
		for (unsigned int i = 0; i < s.len; i++)
			p[hl + i] = (u8)i;
		// The pseudo header adds both addresses, the TCP length and the protocol. Length and
		// protocol can share one word because the ones' complement sum doesn't care how they are
		// grouped: for the default SYN it is 24 + 6 = 30. The check field must still be zero while
		// the sum runs, which the memset ensured.
		__wsum pseudo = csum_add(csum_add(PEER, LOCAL), htonl(hl + s.len + IPPROTO_TCP));
		th->check = csum_fold(__csum_partial(p, (int)(hl + s.len), pseudo));
		return skb;
	}
	void rcv(const seg &s)
	{
		// The segment enters at ip_rcv, so it passes through IPv4 input and the registered
		// protocol before TCP sees it. The ASSERT leaves only this helper when no frame can be
		// made; the calling test carries on.
		struct sk_buff *skb = frame(s);
		ASSERT_NE(skb, nullptr);
		ip_rcv(skb, skb->dev, nullptr, skb->dev);
	}
	// The TCP segments sent back to PEER since the last clear.
	std::vector<reply> replies() const
	{
		std::vector<reply> out;
		for (const ipv4_fx_sent &p : fx.sent) {
			const u8 *b = (const u8 *)p.bytes.data();
			// Forty bytes are the least that hold an IPv4 and a TCP header without options, and
			// byte 9 is the IPv4 protocol field. Other captured output is skipped, so a count of
			// replies means TCP segments only.
			if (p.bytes.size() < 40 || b[9] != IPPROTO_TCP)
				continue;
			unsigned int ihl = (b[0] & 15) * 4u;
			const auto *th = (const struct tcp_header *)(b + ihl);
			out.push_back({ntohl(th->seq), ntohl(th->ack_seq), tcp_hdr_flags(th), ntohs(th->source),
				       ntohs(th->dest), b[1]});
		}
		return out;
	}
	// A SYN from sport and its SYN-ACK: the ISN chosen.
	u32 syn(u16 sport, u32 seq = 1000)
	{
		// Clearing the capture first makes the single reply expected below the answer to this SYN,
		// but it also discards whatever a test had not yet read. Only SYNs that should be answered
		// belong here; tests of dropped SYNs call rcv() themselves.
		fx.sent.clear();
		rcv({.seq = seq, .sport = sport});
		auto got = replies();
		EXPECT_EQ(got.size(), 1u);
		if (got.empty())
			return 0;
		EXPECT_EQ(got[0].flags, TCPHDR_SYN | TCPHDR_ACK);
		EXPECT_EQ(got[0].ack, seq + 1);
		return got[0].seq;
	}
	struct request_sock *request(u16 sport)
	{
		struct sock *s = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(sport), LOCAL, LPORT,
							   fx.a->ifindex, 0);
		if (!s)
			return nullptr;
		// The lookup's reference is dropped at once, so callers get a borrowed pointer that lasts
		// only while the table or the timer still holds the request. It also means that tests
		// reading rsk_refcnt don't see an extra count from this helper.
		sock_gen_put(s);
		return s->skc_state == SK_ST_NEW_SYN_RECV ? inet_reqsk(s) : nullptr;
	}
	struct sock *accept(struct sock *l, int *err)
	{
		*err = 0;
		// O_NONBLOCK turns an empty queue into a null result with -EAGAIN in err, where a blocking
		// accept would hang the test. An accepted child is remembered so that TearDown closes it.
		struct sock *c = inet_csk_accept(l, O_NONBLOCK, err, false);
		if (c)
			children.push_back(c);
		return c;
	}
};
struct net_protocol tcp_listen::proto = {tcp_v4_input, tcp_v4_icmp_error, NET_PROTO_NO_POLICY | NET_PROTO_STRICT_ICMP};

TEST_F(tcp_listen, handshake_puts_the_child_on_the_accept_queue)
{
	struct sock *l = listener();
	int err;
	EXPECT_EQ(accept(l, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN) << "nothing queued, no waiting";

	u32 isn = syn(40000);
	EXPECT_EQ(qlen(l), 1);
	struct request_sock *req = request(40000);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 2) << "the table and the timer";
	EXPECT_EQ(tcp_rsk(req)->snt_isn, isn);
	EXPECT_EQ(req->mss, 1460);

	fx.sent.clear();
	// Each SYN uses up one sequence number, so the peer's next byte is 1000 + 1 and it
	// acknowledges isn + 1. The child must start from the same two values, checked below as
	// rcv_nxt and snd_una.
	rcv({.seq = 1001, .ack = isn + 1, .flags = TCPHDR_ACK, .opts = {}});
	EXPECT_TRUE(replies().empty());
	EXPECT_EQ(qlen(l), 0);
	EXPECT_EQ(l->sk_ack_backlog, 1u);
	EXPECT_EQ(tcp(tcp_mib::PassiveOpens), 1u);

	struct sock *c = accept(l, &err);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(c->skc_daddr, PEER);
	EXPECT_EQ(ntohs(c->skc_dport), 40000);
	EXPECT_EQ(c->skc_num, LPORT);
	EXPECT_EQ(tcp_sk(c)->snd_una, isn + 1);
	EXPECT_EQ(tcp_sk(c)->rcv_nxt, 1001u);
	EXPECT_EQ(l->sk_ack_backlog, 0u);
	EXPECT_EQ(accept(l, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);

	// A second listener cannot take the port; accept needs a listener.
	struct sock *other = ktcp_sock();
	// This sock leaves skc_reuse unset and asks for a port the first listener still holds. Besides
	// the error, the failed start must put the state back to SK_ST_CLOSE, since a sock left in
	// SK_ST_LISTEN would be accepted by the next call.
	other->skc_num = LPORT;
	EXPECT_EQ(inet_csk_listen_start(other), -EADDRINUSE);
	EXPECT_EQ(other->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(inet_csk_accept(other, O_NONBLOCK, &err, false), nullptr);
	EXPECT_EQ(err, -EINVAL);
	sock_put(other);
}

// The final ACK of a handshake meeting a full accept queue: kept for a retry by default, reset with
// tcp_abort_on_overflow.
TEST_F(tcp_listen, a_full_accept_queue_drops_the_ack_or_resets_by_the_setting)
{
	struct sock *l = listener();
	for (u8 abort : {0, 1}) {
		SCOPED_TRACE((int)abort);
		init_net.ipv4.sysctl_tcp_abort_on_overflow = abort;
		// The limit is raised while the three SYNs come in, so that none of them is refused for
		// the small backlog that the final ACKs are to meet. On the second pass this also undoes
		// the 1 left by the first.
		l->sk_max_ack_backlog = 128;
		const u16 a = (u16)(41000 + 10 * abort), b = (u16)(a + 1), c = (u16)(a + 2);
		u32 isn_a = syn(a), isn_b = syn(b), isn_c = syn(c);
		rcv({.seq = 1001, .ack = isn_a + 1, .flags = TCPHDR_ACK, .sport = a, .opts = {}});
		ASSERT_EQ(l->sk_ack_backlog, 1u);
		// The queue counts as full only when its length is above the maximum. With one child
		// waiting and a maximum of 1, c's ACK still gets in and makes two; b's ACK then finds 2 >
		// 1 and is refused.
		l->sk_max_ack_backlog = 1;
		rcv({.seq = 1001, .ack = isn_c + 1, .flags = TCPHDR_ACK, .sport = c, .opts = {}});
		ASSERT_EQ(l->sk_ack_backlog, 2u) << "a queue at its maximum is not yet over it";
		fx.sent.clear();
		u64 overflows = ext(ext_mib::ListenOverflows);
		rcv({.seq = 1001, .ack = isn_b + 1, .flags = TCPHDR_ACK, .sport = b, .opts = {}});
		EXPECT_EQ(l->sk_ack_backlog, 2u) << "no third child";
		EXPECT_EQ(ext(ext_mib::ListenOverflows), overflows + 1);
		auto got = replies();
		if (abort) {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_TRUE(got[0].flags & TCPHDR_RST);
			EXPECT_EQ(request(b), nullptr) << "the request goes with the reset";
		} else {
			EXPECT_TRUE(got.empty());
			struct request_sock *req = request(b);
			ASSERT_NE(req, nullptr) << "kept for the peer's next ACK";
			EXPECT_TRUE(inet_rsk(req)->acked);
		}
		int err;
		// Both children are taken off so that the second pass starts from an empty accept queue;
		// its ASSERT on a backlog of 1 depends on that.
		EXPECT_NE(accept(l, &err), nullptr);
		EXPECT_NE(accept(l, &err), nullptr);
	}
	// SetUp doesn't write this setting, so the test has to put it back for the tests that follow.
	init_net.ipv4.sysctl_tcp_abort_on_overflow = 0;
}

// With tcp_reflect_tos the SYN-ACK and the child take the SYN's DS field (not its ECN bits);
// with tcp_fwmark_accept the child takes the SYN's mark.
TEST_F(tcp_listen, reflect_tos_and_fwmark_accept_carry_the_syn_over)
{
	struct sock *l = listener();
	for (u8 on : {0, 1}) {
		SCOPED_TRACE((int)on);
		init_net.ipv4.sysctl_tcp_reflect_tos = on;
		init_net.ipv4.sysctl_tcp_fwmark_accept = on;
		const u16 sport = (u16)(42000 + on);
		fx.sent.clear();
		// The traffic class 0x29 has its low two ECN bits set to 01. Reflecting only the upper six
		// bits gives 0x28, so a reply of 0x29 would show the ECN bits leaking through.
		struct sk_buff *skb = frame({.sport = sport, .tos = 0x29});
		ASSERT_NE(skb, nullptr);
		// The mark belongs to the buffer and not to the wire format, so it must be set between
		// building the frame and handing it to ip_rcv; rcv() leaves no room for that.
		skb->mark = 77;
		ip_rcv(skb, skb->dev, nullptr, skb->dev);
		auto got = replies();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].tos, on ? 0x28 : 0);
		struct request_sock *req = request(sport);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(inet_rsk(req)->ir_mark, on ? 77u : 0u);
		rcv({.seq = 1001, .ack = got[0].seq + 1, .flags = TCPHDR_ACK, .sport = sport, .opts = {}});
		int err;
		struct sock *c = accept(l, &err);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(inet_sk(c)->tos, on ? 0x28 : 0);
		EXPECT_EQ(c->sk_mark, on ? 77u : 0u);
	}
	// Neither of these two is among the settings SetUp writes, so they are reset by hand.
	init_net.ipv4.sysctl_tcp_reflect_tos = 0;
	init_net.ipv4.sysctl_tcp_fwmark_accept = 0;
}

TEST_F(tcp_listen, request_answers_what_follows_the_syn)
{
	// Each row runs one handshake up to the SYN-ACK and then sends one more segment at seq 1000 +
	// seq_off and ack isn + ack_off. Offsets of 1 and 1 are the correct final ACK; the rows differ
	// from it in one respect, or use deferred accept. ext_mib::Count stands for no counter to
	// check.
	struct row {
		const char *name;
		u8 defer;
		// The second segment, its sequence and ack relative to IRS and ISS.
		u8 flags;
		u32 seq_off, ack_off;
		unsigned int len;
		// Replies to it; whether a child waits for accept; whether the request stays.
		u8 reply_flags;
		bool child, request_stays;
		ext_mib counter;
	};
	const row rows[] = {
		{"a wrong SEG.ACK draws the listener's reset", 0, TCPHDR_ACK, 1, 5, 0, TCPHDR_RST, false, true,
		 ext_mib::Count},
		{"deferred accept drops a bare ACK", 1, TCPHDR_ACK, 1, 1, 0, 0, false, true, ext_mib::TCPDeferAcceptDrop},
		{"deferred accept takes an ACK with data", 1, TCPHDR_ACK | TCPHDR_PSH, 1, 1, 10, TCPHDR_ACK, true, false,
		 ext_mib::Count},
		{"an in-window reset ends the request", 0, TCPHDR_RST, 1, 0, 0, 0, false, false, ext_mib::EmbryonicRsts},
		{"a SYN inside the window resets it", 0, TCPHDR_SYN, 5, 0, 0, TCPHDR_RST | TCPHDR_ACK, false, false,
		 ext_mib::EmbryonicRsts},
	};
	u16 sport = 41000;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// One listener serves the whole table, because a second one could not take the port. What
		// a row may change is set anew: the deferred-accept count, the counters, and a fresh peer
		// port so that an earlier request can't match.
		struct sock *l = listeners.empty() ? listener() : listeners[0];
		inet_csk(l)->icsk_accept_queue.rskq_defer_accept = r.defer;
		init_net.ipv4.mib = {};
		sport++;
		u32 isn = syn(sport);
		fx.sent.clear();
		rcv({.seq = 1000 + r.seq_off, .ack = isn + r.ack_off, .flags = r.flags, .len = r.len, .sport = sport,
		     .opts = {}});
		auto got = replies();
		if (r.reply_flags) {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].flags, r.reply_flags);
			// A reset drawn by a wrong acknowledgement takes its sequence number from that
			// acknowledgement, so the first row expects isn + 5. The RST with ACK of the last row
			// isn't covered by this check.
			if (r.reply_flags == TCPHDR_RST)
				EXPECT_EQ(got[0].seq, isn + r.ack_off);
		} else {
			EXPECT_TRUE(got.empty());
		}
		int err;
		struct sock *c = accept(l, &err);
		EXPECT_EQ(c != nullptr, r.child);
		struct request_sock *req = request(sport);
		EXPECT_EQ(req != nullptr, r.request_stays);
		// A bare ACK dropped by deferred accept must still leave its mark on the request, because
		// the request timer treats an acknowledged request differently.
		if (req && r.defer)
			EXPECT_EQ(inet_rsk(req)->acked, 1);
		if (r.counter != ext_mib::Count)
			EXPECT_EQ(ext(r.counter), 1u);
	}
}

TEST_F(tcp_listen, retransmitted_syn_resends_once_per_rate_limit_and_rearms)
{
	listener();
	u32 isn = syn(42000);
	struct request_sock *req = request(42000);
	ASSERT_NE(req, nullptr);
	// Time moves half an interval on, with the first timer still pending. That separates the two
	// possible results: an untouched timer would have 50 ticks left, a re-armed one has 100.
	ktest_tick(50);
	fx.sent.clear();
	rcv({.seq = 1000, .sport = 42000});
	rcv({.seq = 1000, .sport = 42000});
	auto got = replies();
	ASSERT_EQ(got.size(), 1u) << "the second copy is inside tcp_invalid_ratelimit";
	EXPECT_EQ(got[0].seq, isn);
	EXPECT_EQ(ext(ext_mib::TCPACKSkippedSynRecv), 1u);
	// Two copies arrived but one was answered, so the count follows the SYN-ACKs sent again and
	// not the SYNs received.
	EXPECT_EQ(req->num_retrans, 1);
	EXPECT_EQ(req->rsk_timer.expires, jiffies + 100) << "re-armed a full interval from now";
}

TEST_F(tcp_listen, request_timer_backs_off_and_expires)
{
	struct sock *l = listener();
	init_net.ipv4.sysctl_tcp_synack_retries = 2;
	syn(43000);
	struct request_sock *req = request(43000);
	ASSERT_NE(req, nullptr);
	fx.sent.clear();
	// Each time-out resends and re-arms for twice the last interval; the third ends it.
	for (u8 n = 1; n <= 2; n++) {
		SCOPED_TRACE(n);
		// Ticking singly stops the clock on the very tick at which the timer fired, so what
		// remains until expires is the whole new interval: 100 << 1 = 200 after the first
		// time-out, 100 << 2 = 400 after the second. The bound of 1000 ends the loop if the timer
		// never fires.
		for (int t = 0; t < 1000 && req->num_timeout < n; t++)
			ktest_tick(1);
		ASSERT_EQ(req->num_timeout, n);
		EXPECT_EQ(replies().size(), n);
		EXPECT_EQ(req->rsk_timer.expires - jiffies, 100ul << n);
	}
	// The third time-out comes 400 ticks after the second. With num_timeout at the limit of 2 it
	// removes the request instead of sending again, so three time-outs are counted against two
	// SYN-ACKs.
	for (int t = 0; t < 1000 && request(43000); t++)
		ktest_tick(1);
	EXPECT_EQ(request(43000), nullptr);
	EXPECT_EQ(replies().size(), 2u) << "no SYN-ACK when it expires";
	EXPECT_EQ(qlen(l), 0);
	EXPECT_EQ(atomic_read(&inet_csk(l)->icsk_accept_queue.young), 0);
	EXPECT_EQ(ext(ext_mib::TCPTimeouts), 3u) << "every time-out of the request counts";
}

TEST_F(tcp_listen, request_interval_is_capped_at_two_minutes)
{
	listener();
	// Ten retries keep the eighth time-out below the limit, so the request lives on and its
	// interval can be read.
	init_net.ipv4.sysctl_tcp_synack_retries = 10;
	syn(44000);
	struct request_sock *req = request(44000);
	ASSERT_NE(req, nullptr);
	// 100 << 8 would be 256 s.
	req->num_timeout = 7;
	// Changing num_timeout doesn't move the timer already set by the SYN, which is due 100 ticks
	// after it; 200 ticks are ample. The time-out then raises the count to 8, and 100 << 8 = 25600
	// ticks is cut to 12000, two minutes at 100 ticks a second.
	for (int t = 0; t < 200 && req->num_timeout == 7; t++)
		ktest_tick(1);
	ASSERT_EQ(req->num_timeout, 8);
	EXPECT_EQ(req->rsk_timer.expires - jiffies, 12000ul);
}

TEST_F(tcp_listen, crowded_queue_and_deferred_accept_limit_retries)
{
	struct sock *l = ktcp_sock();
	l->sk_max_ack_backlog = 100;
	struct request_sock_queue *q = &inet_csk(l)->icsk_accept_queue;
	// The counters are set by hand because only the arithmetic is under test. Twice 60 is above
	// the backlog of 100, so the queue is crowded. The doubled young count starts at 20 and
	// doubles while it is not above 60: 20 and 40 each cost one retry, 80 stops it, and 5 becomes
	// 3.
	atomic_set(&q->qlen, 60);
	atomic_set(&q->young, 10);
	init_net.ipv4.sysctl_tcp_synack_retries = 5;
	EXPECT_EQ(inet_reqsk_max_retries(l, q), 3) << "120 > 100: 60 >= 20 and 60 >= 40 take two";
	atomic_set(&q->qlen, 50);
	EXPECT_EQ(inet_reqsk_max_retries(l, q), 5) << "100 is not above the backlog";
	sock_put(l);

	struct tcp_request_sock treq = {};
	struct request_sock *req = &treq;
	// The peer has already acknowledged, so it isn't waiting for another SYN-ACK and the early
	// time-outs stay silent. At count 2 the retry limit is reached, yet the request is kept for
	// the deferred-accept limit of 3 and gets one more SYN-ACK.
	inet_rsk(req)->acked = 1;
	struct row {
		u8 num_timeout;
		int expire, resend;
	};
	// Deferred accept 3, 2 retries: resent only from count 2; expires at max(3, retries).
	const row rows[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}, {3, 1, 1}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.num_timeout);
		req->num_timeout = r.num_timeout;
		int expire, resend;
		syn_ack_recalc(req, 2, 3, &expire, &resend);
		EXPECT_EQ(expire, r.expire);
		EXPECT_EQ(resend, r.resend);
	}
}

TEST_F(tcp_listen, syn_flood_choices)
{
	KlogCapture log;
	// Cookies always: no request is kept and no flood is reported.
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	// The backlog of 1 matters to the second half: the listener stays in place while the setting
	// changes from cookies to none.
	struct sock *l = listener(1);
	syn(45000);
	EXPECT_EQ(qlen(l), 0);
	EXPECT_EQ(ext(ext_mib::SyncookiesSent), 1u);
	EXPECT_FALSE(log.contains("Possible SYN flooding"));

	// Cookies off: a queue as long as the backlog takes one more, then drops.
	init_net.ipv4.sysctl_tcp_syncookies = 0;
	init_net.ipv4.mib = {};
	// With a backlog of 1, the first SYN finds an empty queue and the second finds one request,
	// which is not above the limit. The two SYNs sent after these find 2 > 1 and are dropped.
	syn(45001);
	syn(45002);
	EXPECT_EQ(qlen(l), 2);
	fx.sent.clear();
	rcv({.sport = 45003});
	rcv({.sport = 45004});
	EXPECT_TRUE(replies().empty());
	EXPECT_EQ(ext(ext_mib::TCPReqQFullDrop), 2u);
	EXPECT_EQ(ext(ext_mib::ListenDrops), 2u);
	int warned = 0;
	for (const std::string &t : log.texts())
		if (t.find("Possible SYN flooding on port 0.0.0.0:8000. Dropping request.") != std::string::npos)
			warned++;
	EXPECT_EQ(warned, 1) << log.joined();
}

TEST_F(tcp_listen, last_quarter_of_the_backlog_waits_for_proven_peers)
{
	init_net.ipv4.sysctl_tcp_syncookies = 0;
	init_net.ipv4.sysctl_tcp_max_syn_backlog = 4;
	struct sock *l = listener(100);
	// The check sees the queue as it is before each SYN. The fourth finds three requests, and 4 -
	// 3 = 1 is not below 4 / 4 = 1, so it is taken. A listener backlog of 100 keeps the other
	// queue limit out of the way.
	for (u16 p = 46000; p < 46004; p++)
		syn(p);
	EXPECT_EQ(qlen(l), 4) << "4 - 3 is not below 4 / 4";
	fx.sent.clear();
	rcv({.sport = 46004});
	EXPECT_TRUE(replies().empty()) << "4 - 4 < 4 / 4 and the peer is unknown";
	EXPECT_EQ(ext(ext_mib::ListenDrops), 1u);
}

TEST_F(tcp_listen, ecn_only_when_asked_without_ect)
{
	struct row {
		const char *name;
		u8 tos;
		u8 flags;
		bool ece;
	};
	const row rows[] = {
		{"ECE and CWR on a not-ECT SYN", 0, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, true},
		{"ECE and CWR with ECT set", 2, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR, false},
		{"ECE alone", 0, TCPHDR_SYN | TCPHDR_ECE, false},
	};
	init_net.ipv4.sysctl_tcp_ecn = 1;
	listener();
	u16 sport = 47000;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		fx.sent.clear();
		// A new port for each row makes every SYN a first one; a repeated port would meet the
		// request of the row before. The tos of 2 puts ECT in the IP header.
		rcv({.flags = r.flags, .sport = sport++, .tos = r.tos});
		auto got = replies();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ((got[0].flags & TCPHDR_ECE) != 0, r.ece);
	}
}

// A sock-operations program without instructions: it asks for 20000 ticks of SYN-ACK time-out.
static u32 long_timeout(const void *ctx, const struct bpf_insn *)
{
	// The verdict of 1 is returned for every operation, but a reply is written only for the
	// time-out question. The 20000 ticks asked for are 200 s, above the two-minute limit of 12000
	// ticks.
	auto *ops = (struct bpf_sock_ops_kern *)ctx;
	if (ops->op == TCP_SOCK_OPS_TIMEOUT_INIT)
		ops->reply = 20000;
	return 1;
}

TEST_F(tcp_listen, sock_ops_timeout_is_capped_at_two_minutes)
{
	struct sock *l = listener();
	syn(47990);
	struct request_sock *req = request(47990);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->timeout, (u32)TCP_TIMEOUT_INIT) << "without programs";
	{
		// The inner block limits the program's lifetime to this one SYN. The request made earlier
		// has shown the default, and the checks after the block read values stored in the new
		// request, which outlive the program.
		kcgroup_progs ops(l, cg_sock_ops, {long_timeout});
		syn(48000);
	}
	req = request(48000);
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(req->timeout, 12000u);
	EXPECT_EQ(req->rsk_timer.expires - jiffies, 12000u);
}

// The program is a plain function with no place for state of its own, so it reports through these
// globals, and the test must clear them first. The sock pointers are kept only to be compared.
std::vector<std::pair<int, struct sock *>> sock_ops_seen;
int sock_ops_seen_header = -1;

u32 note_sock_ops(const void *ctx, const struct bpf_insn *)
{
	auto *ops = (const struct bpf_sock_ops_kern *)ctx;
	sock_ops_seen.push_back({ops->op, ops->sk});
	// Only this operation's header is measured, from the start of the buffer's data to the end the
	// program may read. The value stays -1 if the operation never comes or comes without a buffer.
	if (ops->op == TCP_SOCK_OPS_PASSIVE_ESTABLISHED && ops->skb)
		sock_ops_seen_header = (int)((const u8 *)ops->skb_data_end - ops->skb->data);
	return 1;
}

// Listening and the handshake's end on the passive side reach the group's programs.
TEST_F(tcp_listen, sock_ops_hear_listen_and_passive_established)
{
	// The listener is put together by hand because the program must be attached before listening
	// starts; listener() would already have called inet_csk_listen_start.
	struct sock *l = ktcp_sock();
	l->sk_backlog_rcv = tcp_prot.backlog_rcv;
	l->sk_destruct = inet_sock_destruct;
	l->skc_reuse = 1;
	l->skc_num = LPORT;
	sock_ops_seen.clear();
	sock_ops_seen_header = -1;
	kcgroup_progs ops(l, cg_sock_ops, {note_sock_ops});
	ASSERT_EQ(__inet_listen_sk(l, 8), 0);
	listeners.push_back(l);
	ASSERT_EQ(sock_ops_seen.size(), 1u);
	EXPECT_EQ(sock_ops_seen[0].first, TCP_SOCK_OPS_TCP_LISTEN);
	EXPECT_EQ(__inet_listen_sk(l, 16), 0);
	EXPECT_EQ(sock_ops_seen.size(), 1u) << "a listener changing its backlog starts nothing";

	u32 isn = syn(40100);
	sock_ops_seen.clear();
	rcv({.seq = 1001, .ack = isn + 1, .flags = TCPHDR_ACK, .sport = 40100, .opts = {}});
	int err;
	struct sock *c = accept(l, &err);
	ASSERT_NE(c, nullptr);
	bool passive = false;
	// Other operations may be heard during the same handshake, so the list is searched instead of
	// compared whole. The expected length of 20 is the final ACK's bare header, sent with empty
	// opts.
	for (auto &[op, who] : sock_ops_seen)
		if (op == TCP_SOCK_OPS_PASSIVE_ESTABLISHED) {
			passive = true;
			EXPECT_EQ(who, c) << "the child, not its listener";
		}
	EXPECT_TRUE(passive);
	EXPECT_EQ(sock_ops_seen_header, 20);
}

TEST_F(tcp_listen, icmp_errors_on_requests)
{
	struct sock *l = listener();
	u32 isn = syn(49000);
	// This builds an ICMP error quoting our own SYN-ACK, so the quoted addresses and ports run
	// from LOCAL to PEER. Eight bytes of the quoted TCP header are enough, as they hold the ports
	// and the sequence number by which the request is found and checked.
	auto icmp = [&](u8 type, u8 code, u32 seq) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *p = (u8 *)skb_put_zero(skb, 8 + 20 + 8);
		skb_reset_transport_header(skb);
		p[0] = type;
		p[1] = code;
		auto *iph = (struct ipv4_header *)(p + 8);
		iph->version = 4;
		iph->ihl = 5;
		iph->ttl = 64;
		iph->protocol = IPPROTO_TCP;
		iph->saddr = LOCAL;
		iph->daddr = PEER;
		auto *th = (struct tcp_header *)(p + 28);
		th->source = htons(LPORT);
		th->dest = htons(49000);
		th->seq = htonl(seq);
		// The error handler expects the data to start at the quoted IPv4 header, while the
		// transport header, set before this pull, still points at the ICMP header with the type
		// and code. The handler doesn't take the buffer over, so the lambda frees it.
		skb_pull(skb, 8);
		skb_reset_network_header(skb);
		skb->dev = fx.a;
		EXPECT_EQ(tcp_v4_icmp_error(skb, 0), 0);
		kfree_skb(skb);
	};
	// The quoted sequence number must match the SYN-ACK's. One that is off by 7 is only counted
	// and leaves the request alone; the exact isn then removes it.
	icmp(ICMP_TIME_EXCEEDED, 0, isn + 7);
	EXPECT_EQ(ext(ext_mib::OutOfWindowIcmps), 1u);
	EXPECT_NE(request(49000), nullptr) << "a wrong sequence leaves it";
	icmp(ICMP_TIME_EXCEEDED, 0, isn);
	EXPECT_EQ(request(49000), nullptr);
	EXPECT_EQ(qlen(l), 0);
	EXPECT_EQ(ext(ext_mib::ListenDrops), 1u);
}

TEST_F(tcp_listen, stopping_resets_and_destroys_waiting_children)
{
	struct sock *l = listener();
	// The count is taken after the listener exists, so the difference seen below is the child
	// alone. Stopping must bring it back to this value although the child was never accepted.
	u64 allocated = tcp_sockets_allocated;
	u32 isn = syn(50000);
	rcv({.seq = 1001, .ack = isn + 1, .flags = TCPHDR_ACK, .sport = 50000, .opts = {}});
	ASSERT_EQ(l->sk_ack_backlog, 1u);
	EXPECT_EQ(tcp_sockets_allocated, allocated + 1) << "the child is a TCP socket too";
	unsigned int orphans = tcp_orphan_count;
	fx.sent.clear();
	inet_csk_listen_stop(l);
	EXPECT_EQ(l->sk_ack_backlog, 0u);
	auto got = replies();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags & TCPHDR_RST, TCPHDR_RST);
	EXPECT_EQ(got[0].dport, 50000);
	EXPECT_EQ(tcp_orphan_count, orphans) << "counted as an orphan and destroyed";
	EXPECT_EQ(tcp_sockets_allocated, allocated) << "and its count given back";
}

// With "tcp_migrate_req" a stopping listener's children go to another
// listener of its port-reuse group instead of being reset.
TEST_F(tcp_listen, stopping_a_reuseport_listener_moves_its_children)
{
	init_net.ipv4.sysctl_tcp_migrate_req = 1;
	// Both listeners need the reuseport flag to share LPORT, and the migration setting is switched
	// on before any connection arrives.
	struct sock *a = listener(128, true), *b = listener(128, true);
	for (u16 sport = 51000; sport < 51004; sport++) {
		u32 isn = syn(sport);
		rcv({.seq = 1001, .ack = isn + 1, .flags = TCPHDR_ACK, .sport = sport, .opts = {}});
	}
	ASSERT_EQ(a->sk_ack_backlog + b->sk_ack_backlog, 4u);
	// Which listener a connection lands on depends on its tuple, so the split of the four isn't
	// known in advance. Picking one that holds at least one child keeps the move from being tested
	// on an empty queue; even a split of 4 and 0 works.
	struct sock *from = a->sk_ack_backlog ? a : b, *to = from == a ? b : a;
	unsigned int moving = from->sk_ack_backlog, staying = to->sk_ack_backlog;
	fx.sent.clear();
	// As closing a listener does: out of the tables and its group first.
	tcp_set_state(from, SK_ST_CLOSE);
	inet_csk_listen_stop(from);
	EXPECT_TRUE(replies().empty()) << "no child is reset";
	EXPECT_EQ(ext(ext_mib::TCPMigrateReqSuccess), moving);
	EXPECT_EQ(from->sk_ack_backlog, 0u);
	ASSERT_EQ(to->sk_ack_backlog, moving + staying);
	int err;
	// Accepting moving + staying children shows that the moved ones can be used from the new queue
	// and are still established, not merely counted there.
	for (unsigned int i = 0; i < moving + staying; i++) {
		struct sock *c = accept(to, &err);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->skc_state, SK_ST_ESTABLISHED);
	}
}

} // namespace

namespace {

// A connection LOCAL:LPORT <-> PEER:sport closed into a TIME_WAIT sock.
struct inet_timewait_sock *time_wait(u16 sport, int substate, u32 snd_nxt = 5000)
{
	// The TIME_WAIT sock is made from a fabricated connection, without a handshake. Both
	// directions are set as if all data were settled: the peer's next byte is 1000 with a window
	// of 8000, and ours is snd_nxt with nothing unacknowledged.
	struct sock *sk = ktcp_sock();
	sk->skc_rcv_saddr = LOCAL;
	inet_sk(sk)->inet_saddr = LOCAL;
	sk->skc_daddr = PEER;
	sk->skc_dport = htons(sport);
	// Reuse lets many of these socks share LPORT within one test, and lets a listener bind the
	// port later while they still exist.
	sk->skc_reuse = 1;
	EXPECT_EQ(inet_csk_get_port(sk, LPORT), 0);
	inet_sk(sk)->inet_sport = htons(LPORT);
	struct tcp_sock *tp = tcp_sk(sk);
	tp->snd_una = tp->snd_nxt = tp->write_seq = snd_nxt;
	tp->rcv_nxt = tp->rcv_wup = tp->copied_seq = 1000;
	tp->rcv_wnd = 8000;
	tcp_set_state(sk, SK_ST_FIN_WAIT2);
	// The full sock must be in the established table before tcp_time_wait, because the TIME_WAIT
	// sock takes over its place there. The lookup below then finds the small sock, and the state
	// check proves that the exchange took place.
	EXPECT_TRUE(inet_ehash_nolisten(sk, nullptr, nullptr));
	tcp_time_wait(sk, substate, 0);
	sock_put(sk);
	struct sock *s = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(sport), LOCAL, LPORT, 0, 0);
	EXPECT_NE(s, nullptr);
	if (!s)
		return nullptr;
	EXPECT_EQ(s->skc_state, SK_ST_TIME_WAIT);
	// As in request(), the pointer is returned without a reference; it remains usable while the
	// table and the timer keep the sock.
	sock_gen_put(s);
	return inet_twsk(s);
}

// The cast relies on the inet_timewait_sock being the leading part of a tcp_timewait_sock, so it
// is only good for socks made by TCP, such as those from time_wait().
struct tcp_timewait_part *tw_tcp(struct inet_timewait_sock *tw) { return &((struct tcp_timewait_sock *)tw)->tw_tcp; }

} // namespace

TEST_F(tcp_listen, time_wait_answers_late_segments)
{
	struct row {
		const char *name;
		int substate;
		int rfc1337;
		seg s;
		u8 reply;
		// The sock afterwards: gone, or in which substate with how many ticks left.
		bool alive;
		int substate_after;
		bool rearmed;
	};
	const row rows[] = {
		{"FIN_WAIT2 takes the peer's FIN into TIME_WAIT", SK_ST_FIN_WAIT2, 0,
		 {.seq = 1000, .ack = 5000, .flags = TCPHDR_FIN | TCPHDR_ACK, .opts = {}}, TCPHDR_ACK, true,
		 SK_ST_TIME_WAIT, true},
		{"an in-window reset ends TIME_WAIT", SK_ST_TIME_WAIT, 0,
		 {.seq = 1000, .flags = TCPHDR_RST, .opts = {}}, 0, false, 0, false},
		{"with rfc1337 the reset is ignored", SK_ST_TIME_WAIT, 1, {.seq = 1000, .flags = TCPHDR_RST, .opts = {}},
		 0, true, SK_ST_TIME_WAIT, false},
		{"an old segment is acknowledged again", SK_ST_TIME_WAIT, 0,
		 {.seq = 900, .ack = 5000, .flags = TCPHDR_ACK, .opts = {}}, TCPHDR_ACK, true, SK_ST_TIME_WAIT, true},
		{"a new SYN without a listener draws an ACK", SK_ST_TIME_WAIT, 0, {.seq = 9000, .opts = {}}, TCPHDR_ACK,
		 true, SK_ST_TIME_WAIT, false},
	};
	u16 sport = 51000;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.sysctl_tcp_rfc1337 = r.rfc1337;
		// The row is constant, so its segment is copied to receive a port of its own. Numbers in
		// the rows fit the socks from time_wait(): 1000 is the peer's next sequence number and
		// 5000 ours.
		seg s = r.s;
		s.sport = ++sport;
		sports.insert(sport);
		struct inet_timewait_sock *tw = time_wait(sport, r.substate);
		ASSERT_NE(tw, nullptr);
		// Letting ten ticks pass makes the two outcomes differ. If the segment came on the tick
		// that made the sock, a re-armed timer and an untouched one would expire at the same time.
		ktest_tick(10);
		unsigned long expires = tw->tw_timer.expires;
		fx.sent.clear();
		rcv(s);
		auto got = replies();
		ASSERT_EQ(got.size(), r.reply ? 1u : 0u);
		if (r.reply) {
			EXPECT_EQ(got[0].flags, r.reply);
			// An ACK sent for a TIME_WAIT sock carries the sequence number at which the old
			// connection stopped sending, here the default snd_nxt.
			EXPECT_EQ(got[0].seq, 5000u);
		}
		struct sock *now = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(sport), LOCAL, LPORT,
							     0, 0);
		ASSERT_EQ(now != nullptr, r.alive);
		if (!now)
			continue;
		EXPECT_EQ(inet_twsk(now)->tw_substate, r.substate_after);
		if (r.rearmed)
			EXPECT_EQ(inet_twsk(now)->tw_timer.expires, jiffies + TCP_TIMEWAIT_LEN);
		else
			EXPECT_EQ(inet_twsk(now)->tw_timer.expires, expires);
		sock_gen_put(now);
	}
}

TEST_F(tcp_listen, syn_in_time_wait_reuses_the_tuple_past_the_old_sequence)
{
	sports.insert(52000);
	// The starting value is chosen for the wrap: 0xFFFEFFFF + 65537 is exactly 2^32, which becomes
	// 0 in 32 bits. Since 0 has to mean that no sequence number was chosen, the result must be 1.
	struct inet_timewait_sock *tw = time_wait(52000, SK_ST_TIME_WAIT, 0xFFFEFFFF);
	ASSERT_NE(tw, nullptr);
	// Without a listener the verdict stands alone: the bumped sequence wraps past 0 to 1.
	struct sk_buff *skb = frame({.seq = 2000, .sport = 52000, .opts = {}});
	// The steps from here to the control block stand in for the input path, since the TIME_WAIT
	// decision is called directly: a route, the IPv4 header pulled off, the transport header set,
	// and the sequence numbers read from the headers.
	ASSERT_EQ(ip_route_input_noref(skb, LOCAL, PEER, 0, fx.a), 0);
	skb_pull(skb, 20);
	skb_reset_transport_header(skb);
	tcp_v4_cb_from_headers(skb, ipv4_hdr(skb), tcp_hdr(skb));
	EXPECT_EQ(tcp_timewait_state_process(tw, skb, tcp_hdr(skb)), TW_VERDICT_SYN);
	EXPECT_EQ(TCP_SKB_CB(skb)->tcp_tw_isn, 1u);
	kfree_skb(skb);

	// A listener takes it, past a full last quarter of its backlog.
	init_net.ipv4.sysctl_tcp_syncookies = 0;
	init_net.ipv4.sysctl_tcp_max_syn_backlog = 4;
	// A plain value replaces the wrapping one, so the SYN-ACK's sequence number can be checked as
	// 7000 + 65537 = 72537.
	tw_tcp(tw)->tw_snd_next = 7000;
	struct sock *l = listener(100);
	// Four requests fill the queue to the point where a SYN from an unknown peer would be dropped.
	// The next SYN still gets through and makes five, because it carries a sequence number chosen
	// by the TIME_WAIT sock.
	for (u16 p = 52001; p < 52005; p++)
		syn(p);
	EXPECT_EQ(qlen(l), 4);
	fx.sent.clear();
	rcv({.seq = 2000, .sport = 52000, .opts = {}});
	auto got = replies();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].flags, TCPHDR_SYN | TCPHDR_ACK);
	EXPECT_EQ(got[0].seq, 7000u + 65537);
	EXPECT_EQ(qlen(l), 5);
}

TEST_F(tcp_listen, time_wait_timestamps_reject_old_segments_for_24_days)
{
	struct row {
		const char *name;
		s32 age;
		bool rejected;
		u32 tsval = 90000;
	};
	const row rows[] = {
		{"a day-old recent timestamp rejects", 24 * 3600, true},
		{"a 25-day-old one never does", 25 * 24 * 3600, false},
		{"one second short of 24 days it still rejects", 24 * 24 * 3600 - 1, true},
		{"from 24 days on it does not", 24 * 24 * 3600, false},
		{"a timestamp equal to the recent one is not older", 24 * 3600, false, 100000},
	};
	u16 sport = 53000;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.mib = {};
		sports.insert(++sport);
		struct inet_timewait_sock *tw = time_wait(sport, SK_ST_TIME_WAIT);
		ASSERT_NE(tw, nullptr);
		// A segment is old only if its timestamp is below this one, so 90000 is and 100000 isn't.
		// The age limit exists because 32-bit millisecond stamps can't be ordered beyond 2^31 ms,
		// about 24.8 days; a remembered value of 24 days or more is no longer compared.
		tw_tcp(tw)->tw_last_tsval = 100000;
		tw_tcp(tw)->tw_last_tsval_time = (s32)ktime_get_seconds() - r.age;
		// NOP, NOP, timestamps tsval / 0 (90000 is older than the recent one).
		rcv({.seq = 1000, .ack = 5000, .flags = TCPHDR_ACK, .sport = sport,
		     .opts = {1, 1, 8, 10, (u8)(r.tsval >> 24), (u8)(r.tsval >> 16), (u8)(r.tsval >> 8), (u8)r.tsval, 0, 0,
			      0, 0}});
		EXPECT_EQ(ext(ext_mib::PAWSEstab), r.rejected ? 1u : 0u);
	}
}

TEST_F(tcp_listen, connect_takes_over_time_wait_tuples)
{
	struct row {
		const char *name;
		int reuse;
		__be32 daddr;
		bool explicit_bind;
		s32 age;
		int taken;
	};
	const row rows[] = {
		{"loopback-only reuse refuses another host", 2, ipv4_fx_addr(10, 0, 0, 1), false, 2, 0},
		{"loopback-only reuse takes 127.0.0.1", 2, ipv4_fx_addr(127, 0, 0, 1), false, 2, 1},
		{"not within the same second", 2, ipv4_fx_addr(127, 0, 0, 1), false, 0, 0},
		{"an explicit bind takes it whatever the setting", 0, ipv4_fx_addr(10, 0, 0, 1), true, 2, 1},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.sysctl_tcp_tw_reuse = r.reuse;
		// The sock lives on the stack and is in no table, so only the fields the decision reads
		// are filled in. Its count starts at 1, which makes a reference taken on success visible
		// as 2.
		struct tcp_timewait_sock ttw = {};
		struct inet_timewait_sock *tw = &ttw.tw_sk;
		tw->tw_net = &init_net;
		tw->tw_substate = SK_ST_TIME_WAIT;
		tw->__tw_common.skc_daddr = r.daddr;
		tw->__tw_common.skc_rcv_saddr = LOCAL;
		refcount_set(&tw->tw_refcnt, 1);
		ttw.tw_tcp.tw_snd_next = 9000;
		ttw.tw_tcp.tw_last_tsval = 4242;
		ttw.tw_tcp.tw_last_tsval_time = (s32)ktime_get_seconds() - r.age;
		struct sock *sk = ktcp_sock();
		struct inet_timewait_sock *out = nullptr;
		// A null third argument stands for an explicit bind, and a pointer for a connect looking
		// for a port. When the tuple is taken, the new connection starts at 9000 + 65537 = 74537,
		// beyond the old one's numbers, and inherits its last timestamp.
		EXPECT_EQ(tcp_twsk_unique(sk, (struct sock *)tw, r.explicit_bind ? nullptr : &out), r.taken);
		if (r.taken) {
			EXPECT_EQ(tcp_sk(sk)->write_seq, 9000u + 65537);
			EXPECT_EQ(tcp_sk(sk)->rx_opt.ts_recent, 4242u);
			EXPECT_EQ(refcount_read(&tw->tw_refcnt), 2u);
		}
		sock_put(sk);
	}
}

namespace {

// SipHash-2-4 of the 16-byte cookie message, by libsodium.
u32 sodium_cookie_hash(const siphash_key_t *key, __be32 saddr, __be32 daddr, __be16 sport, __be16 dport, u32 count)
{
	// The hash is computed by a second implementation, so a mistake in the kernel's own can't
	// cancel itself out. The message is two 64-bit words: the destination address above the
	// source, then the count above the two ports. All are turned to host order first.
	u64 words[2] = {(u64)ntohl(daddr) << 32 | ntohl(saddr), (u64)count << 32 | (u32)ntohs(sport) << 16 | ntohs(dport)};
	u8 msg[16], k[16], out[8];
	// SipHash reads its message and key as little-endian words, so the bytes are laid out by
	// shifting and the result doesn't depend on the machine's byte order. The low 32 bits of the
	// output are gathered in the same manner.
	for (int w = 0; w < 2; w++)
		for (int i = 0; i < 8; i++) {
			msg[w * 8 + i] = (u8)(words[w] >> (8 * i));
			k[w * 8 + i] = (u8)(key->key[w] >> (8 * i));
		}
	crypto_shorthash_siphash24(out, msg, sizeof(msg), k);
	u32 low = 0;
	for (int i = 0; i < 4; i++)
		low |= (u32)out[i] << (8 * i);
	return low;
}

// Only the fields that enter a cookie are set. A SYN and the final ACK both come from PEER, so one
// type serves for either, with a sequence number one higher for the ACK.
struct cookie_hdrs {
	struct ipv4_header iph = {};
	struct tcp_header th = {};
	cookie_hdrs(u32 seq)
	{
		iph.saddr = PEER;
		iph.daddr = LOCAL;
		th.source = htons(40000);
		th.dest = htons(LPORT);
		th.seq = htonl(seq);
	}
};

// At 100 ticks a second, 6000 ticks make a minute. Cookies carry this count, so two made in the
// same minute for the same SYN are equal.
u32 cookie_minute() { return (u32)(get_jiffies_64() / 6000); }

} // namespace

TEST_F(tcp_listen, cookies_encode_the_mss_under_the_keyed_hash)
{
	struct row {
		u16 offered, mss;
		u32 index;
	};
	// The offered MSS is rounded down to a table entry, and the cookie carries the entry's index:
	// 1459 falls to 1440, index 2. An offer below the smallest entry still gets 536, and one above
	// the largest gets 1460.
	const row rows[] = {{1299, 536, 0}, {100, 536, 0}, {1300, 1300, 1}, {1459, 1440, 2}, {9000, 1460, 3}};
	for (const row &r : rows) {
		SCOPED_TRACE(r.offered);
		cookie_hdrs syn(0x12345678);
		u16 mss = r.offered;
		u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
		EXPECT_EQ(mss, r.mss);
		u32 t = cookie_minute();
		// The keys are read only after the cookie was made, because they are drawn on first use.
		// The cookie adds the client's sequence number to the first hash, puts the minute's low
		// eight bits in the top byte, and hides the MSS index in 24 bits under the second hash.
		u32 h0 = sodium_cookie_hash(&syncookie_secret[0], PEER, LOCAL, syn.th.source, syn.th.dest, 0);
		u32 h1 = sodium_cookie_hash(&syncookie_secret[1], PEER, LOCAL, syn.th.source, syn.th.dest, t);
		EXPECT_EQ(cookie, h0 + 0x12345678 + (t << 24) + ((h1 + r.index) & 0xFFFFFF));
		// The final ACK carries the client's ISN + 1 and the cookie + 1.
		cookie_hdrs ack(0x12345679);
		EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), r.mss);
		ack.th.source = htons(40001);
		EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), 0) << "another connection";
	}
}

TEST_F(tcp_listen, cookie_lives_through_the_next_minute)
{
	// To the last tick of a minute.
	ktest_tick(6000 - (unsigned long)(get_jiffies_64() % 6000) - 1);
	cookie_hdrs syn(777), ack(778);
	u16 mss = 1460;
	u32 cookie = __cookie_v4_init_sequence(&syn.iph, &syn.th, &mss);
	EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), 1460);
	// The cookie was made on the last tick of its minute, its shortest possible life. One tick
	// later it is the next minute, 5999 more reach that minute's last tick, and the one after that
	// is two minutes on. A cookie thus lasts between one and two minutes.
	ktest_tick(1);
	EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), 1460) << "the next minute";
	ktest_tick(5999);
	EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), 1460) << "its last tick";
	ktest_tick(1);
	EXPECT_EQ(__cookie_v4_check(&ack.iph, &ack.th, cookie), 0) << "two minutes on";
}

TEST_F(tcp_listen, cookie_timestamp_carries_the_syn_options)
{
	struct row {
		const char *name;
		bool saw_tstamp;
		u32 echo;
		int sack_setting, ts_setting;
		bool ok;
		u8 wscale_ok, snd_wscale, sack_ok;
	};
	// The echoed stamp holds the window scale in its low four bits, with 15 for none, and SACK in
	// 0x10. The 0x40 lies above the option bits and only makes the stamp look like a clock value.
	// A stamp naming an option that is now switched off must be refused.
	const row rows[] = {
		{"scale 7 and SACK", true, 0x40 | 0x10 | 7, 1, 1, true, 1, 7, 1},
		{"low bits 15: no window scaling", true, 0x40 | 15, 1, 1, true, 0, 0, 0},
		{"SACK while tcp_sack is off", true, 0x40 | 0x10 | 7, 0, 1, false, 0, 0, 1},
		{"timestamps turned off since", true, 0x40 | 7, 1, 0, false, 0, 0, 0},
		{"no timestamp: none of the options", false, 0, 1, 1, true, 0, 0, 0},
	};
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.sysctl_tcp_sack = r.sack_setting;
		init_net.ipv4.sysctl_tcp_timestamps = r.ts_setting;
		init_net.ipv4.sysctl_tcp_window_scaling = 1;
		struct tcp_options_received opt = {};
		opt.saw_tstamp = r.saw_tstamp;
		opt.rcv_tsecr = r.echo;
		// The options start out set, with a scale that matches no row, so a field the decoder
		// fails to overwrite or clear shows up as a wrong value.
		opt.sack_ok = 1;
		opt.wscale_ok = 1;
		opt.snd_wscale = 3;
		EXPECT_EQ(cookie_timestamp_decode(&init_net, &opt), r.ok);
		if (!r.ok)
			continue;
		EXPECT_EQ(opt.wscale_ok, r.wscale_ok);
		EXPECT_EQ(opt.snd_wscale, r.snd_wscale);
		EXPECT_EQ(opt.sack_ok, r.sack_ok);
	}
	init_net.ipv4.sysctl_tcp_sack = 1;
	init_net.ipv4.sysctl_tcp_timestamps = 1;

	// The stamp that carries them is never ahead of the clock.
	struct tcp_request_sock treq = {};
	struct request_sock *req = &treq;
	inet_rsk(req)->wscale_ok = 1;
	inet_rsk(req)->snd_wscale = 15;
	inet_rsk(req)->sack_ok = 1;
	// The options are 0x10 | 15 = 31 and replace the low six bits of the time in milliseconds. At
	// 1000 ms, 960 | 31 = 991 is already in the past. At 961 ms the same 991 would lie ahead, so
	// 64 is taken off to give 927, whose low bits are still 31.
	EXPECT_EQ(cookie_options_stamp(req, 1000 * 1000000ull), 991 * 1000000ull) << "960 | 31";
	EXPECT_EQ(cookie_options_stamp(req, 961 * 1000000ull), 927 * 1000000ull) << "991 is later: 64 ms off";
}

TEST_F(tcp_listen, cookie_handshake_makes_the_child)
{
	init_net.ipv4.sysctl_tcp_syncookies = 2;
	struct sock *l = listener();
	// MSS 1460, NOP, window scale 6, SACK permitted, timestamps 5555 / 0.
	fx.sent.clear();
	rcv({.seq = 3000, .sport = 54000,
	     .opts = {2, 4, 5, 0xb4, 1, 3, 3, 6, 4, 2, 8, 10, 0, 0, 0x15, 0xb3, 0, 0, 0, 0}});
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(qlen(l), 0) << "no request is kept";
	const u8 *b = (const u8 *)fx.sent[0].bytes.data();
	const auto *th = (const struct tcp_header *)(b + 20);
	u32 cookie = ntohl(th->seq);
	// The SYN-ACK's timestamp value: find option 8.
	u32 tsval = 0;
	const u8 *o = b + 40, *end = b + 20 + tcp_hdrlen(th);
	while (o < end) {
		// NOP is a single byte without a length, so it is stepped over separately. Other options
		// advance by their length byte, and a length of zero counts as one so that the loop still
		// ends.
		if (*o == 1) {
			o++;
			continue;
		}
		if (*o == 8)
			tsval = (u32)o[2] << 24 | (u32)o[3] << 16 | (u32)o[4] << 8 | o[5];
		o += o[1] ? o[1] : 1;
	}
	ASSERT_NE(tsval, 0u);
	// The stamp on the wire has an offset for this pair of addresses added to it. It must be
	// subtracted before the low bits show the options: 0x10 | 6 = 0x16.
	u32 off = secure_tcp_ts_off(&init_net, LOCAL, PEER);
	EXPECT_EQ((tsval - off) & 0x3F, 0x10u | 6) << "SACK and the scale in the low bits";

	fx.sent.clear();
	// The peer echoes our stamp unchanged. Since no request was kept, the child can learn the
	// scale and SACK only from this echo, and the MSS only from the cookie; the ACK itself carries
	// none of the three.
	u8 echo[4] = {(u8)(tsval >> 24), (u8)(tsval >> 16), (u8)(tsval >> 8), (u8)tsval};
	rcv({.seq = 3001, .ack = cookie + 1, .flags = TCPHDR_ACK, .sport = 54000,
	     .opts = {1, 1, 8, 10, 0, 0, 0x15, 0xb4, echo[0], echo[1], echo[2], echo[3]}});
	EXPECT_EQ(ext(ext_mib::SyncookiesRecv), 1u);
	EXPECT_EQ(ext(ext_mib::SyncookiesFailed), 0u);
	int err;
	struct sock *c = accept(l, &err);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(c->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(tcp_sk(c)->rx_opt.snd_wscale, 6);
	EXPECT_EQ(tcp_sk(c)->rx_opt.sack_ok, 1);
	EXPECT_EQ(tcp_sk(c)->rx_opt.mss_clamp, 1460);
	EXPECT_EQ(tcp_sk(c)->snd_una, cookie + 1);
}

TEST_F(tcp_listen, only_recent_overflow_acks_are_checked_for_cookies)
{
	struct row {
		const char *name;
		u8 flags;
		unsigned long since_overflow;
		u64 failed;
	};
	const row rows[] = {
		{"a bad cookie after an overflow fails", TCPHDR_ACK, 0, 1},
		{"an ACK with RST is not checked", TCPHDR_ACK | TCPHDR_RST, 0, 0},
		{"two minutes after the overflow nothing is", TCPHDR_ACK, 12001, 0},
	};
	struct sock *l = listener();
	u16 sport = 55000;
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		init_net.ipv4.mib = {};
		// An ACK without a request is checked as a cookie only if the listener recently
		// overflowed, so each row records an overflow and then lets time pass: 101 ticks for the
		// first two rows, 12102 for the last, just over two minutes.
		tcp_synq_overflow(l);
		ktest_tick(r.since_overflow + 101);
		// No SYN came from this port and no cookie was given out, so the acknowledgement can't be
		// valid. The rows differ only in whether it is examined and counted as failed.
		rcv({.seq = 100, .ack = 0xdeadbeef, .flags = r.flags, .sport = sport++, .opts = {}});
		EXPECT_EQ(ext(ext_mib::SyncookiesFailed), r.failed);
		EXPECT_EQ(ext(ext_mib::SyncookiesRecv), 0u);
		int err;
		EXPECT_EQ(accept(l, &err), nullptr);
	}
}

/* ---- Fast Open SYNs ---- */

const u8 fo_key_a[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const u8 fo_key_b[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};

// The Fast Open tests add a setting and per-namespace keys to the base fixture. The base SetUp
// runs first and its TearDown last, so the keys are dropped while the rest is still standing.
struct tcp_listen_fastopen : tcp_listen {
	int saved_fastopen = 0;

	void SetUp() override
	{
		tcp_listen::SetUp();
		saved_fastopen = init_net.ipv4.sysctl_tcp_fastopen;
		init_net.ipv4.sysctl_tcp_fastopen = 3;
	}
	void TearDown() override
	{
		init_net.ipv4.sysctl_tcp_fastopen = saved_fastopen;
		tcp_fo_net_keys_drop(&init_net);
		tcp_listen::TearDown();
	}
	struct sock *fo_listener(int max_qlen = 16)
	{
		struct sock *l = listener();
		// The Fast Open queue has a limit of its own, apart from the listener's backlog. A length
		// of 0 leaves the listener without Fast Open.
		inet_csk(l)->icsk_accept_queue.fastopenq.max_qlen = max_qlen;
		return l;
	}
	// The server cookie of a SYN from PEER to LOCAL under key, as libsodium makes it.
	static std::vector<u8> cookie_of(const u8 key[16])
	{
		// The message is the source and then the destination address, in the byte order of the
		// IPv4 header. Ports are not part of it, which is why one cookie serves SYNs from several
		// ports below.
		u8 addrs[8];
		memcpy(addrs, &PEER, 4);
		memcpy(addrs + 4, &LOCAL, 4);
		std::vector<u8> out(8);
		crypto_shorthash_siphash24(out.data(), addrs, sizeof(addrs), key);
		return out;
	}
	// SYN options: the MSS, then the Fast Open option with the cookie (empty: a request), padded.
	static std::vector<u8> syn_opts(const std::vector<u8> &cookie)
	{
		std::vector<u8> o = {2, 4, 0x05, 0xb4, 34, (u8)(2 + cookie.size())};
		o.insert(o.end(), cookie.begin(), cookie.end());
		// An 8-byte cookie makes 4 + 2 + 8 = 14 bytes, and two NOPs bring it to 16. A cookie
		// request has 6 bytes and becomes 8. Without the padding the data offset could not express
		// the header's length.
		while (o.size() % 4)
			o.push_back(1);
		return o;
	}
	// The Fast Open cookie of the last segment sent to PEER; nullopt-like: {0xff} when none.
	std::vector<u8> sent_cookie() const
	{
		if (fx.sent.empty())
			return {0xff};
		const u8 *b = (const u8 *)fx.sent.back().bytes.data();
		unsigned int ihl = (b[0] & 15) * 4u;
		const auto *th = (const struct tcp_header *)(b + ihl);
		const u8 *o = b + ihl + 20, *end = b + ihl + tcp_hdrlen(th);
		while (o < end && *o) {
			if (*o == 1) {
				o++;
				continue;
			}
			// A length below 2 would keep the walk from moving past the option, and a missing
			// length byte would be read from beyond the header, so both end the search.
			if (o + 1 >= end || o[1] < 2)
				break;
			if (o[0] == 34)
				return std::vector<u8>(o + 2, o + o[1]);
			o += o[1];
		}
		return {0xff};
	}
	struct sock *child_of(u16 sport)
	{
		struct sock *s = __inet_lookup_established(&init_net, &tcp_hashinfo, PEER, htons(sport), LOCAL, LPORT,
							   fx.a->ifindex, 0);
		if (!s)
			return nullptr;
		sock_gen_put(s);
		// Only a Fast Open child is in the table in this state before the final ACK; a normal
		// handshake has a request there instead, and the result is null. The pointer carries no
		// reference.
		return s->skc_state == SK_ST_SYN_RECV ? s : nullptr;
	}
};

TEST_F(tcp_listen_fastopen, the_syn_cookie_decides_the_child_and_what_the_syn_ack_carries)
{
	const std::vector<u8> none = {0xff}, a = cookie_of(fo_key_a), b = cookie_of(fo_key_b);
	struct row {
		const char *name;
		bool backup_key;
		int max_qlen;
		std::vector<u8> cookie; // in the SYN; empty asks for one
		unsigned int data;
		bool child;
		std::vector<u8> answer; // in the SYN-ACK
		ext_mib counted;
	};
	const row rows[] = {
		{"a cookie request gets the primary key's cookie", false, 16, {}, 0, false, a, ext_mib::TCPFastOpenCookieReqd},
		{"no Fast Open queue: no cookie", false, 0, {}, 0, false, none, ext_mib::TCPFastOpenCookieReqd},
		{"the primary's cookie with data makes the child", true, 16, a, 5, true, none, ext_mib::TCPFastOpenPassive},
		{"the backup's cookie is taken and replaced", true, 16, b, 5, true, a, ext_mib::TCPFastOpenPassiveAltKey},
		{"a 4-byte cookie never matches", false, 16, std::vector<u8>(a.begin(), a.begin() + 4), 5, false, a,
		 ext_mib::TCPFastOpenPassiveFail},
	};
	u16 sport = 41000;
	struct sock *l = fo_listener();
	for (const row &r : rows) {
		SCOPED_TRACE(r.name);
		// The keys are set again for each row, since the rows differ in having a backup key. A
		// cookie made under the backup is still accepted, but the SYN-ACK then brings the
		// primary's cookie so that the peer can change over.
		ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, fo_key_a, r.backup_key ? fo_key_b : nullptr), 0);
		inet_csk(l)->icsk_accept_queue.fastopenq.max_qlen = r.max_qlen;
		init_net.ipv4.mib = {};
		fx.sent.clear();
		rcv({.seq = 7000, .len = r.data, .sport = sport, .opts = syn_opts(r.cookie)});
		auto got = replies();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].flags, TCPHDR_SYN | TCPHDR_ACK);
		// The SYN's data is acknowledged only when the child took it.
		EXPECT_EQ(got[0].ack, 7001 + (r.child ? r.data : 0));
		EXPECT_EQ(sent_cookie(), r.answer);
		EXPECT_EQ(ext(r.counted), 1u);
		// The general counter goes up for each child, whichever key its cookie was made under. In
		// the backup row it must therefore read 1 along with the backup's own counter.
		EXPECT_EQ(ext(ext_mib::TCPFastOpenPassive), r.child ? 1u : 0u);
		int err;
		struct sock *c = accept(l, &err);
		EXPECT_EQ(c != nullptr, r.child) << "a Fast Open child is there to accept before the handshake ends";
		if (c) {
			EXPECT_EQ(c->skc_state, SK_ST_SYN_RECV);
			EXPECT_EQ(tcp_sk(c)->rcv_nxt, 7001 + r.data);
			struct sk_buff *data = skb_peek(&c->sk_receive_queue);
			ASSERT_NE(data, nullptr) << "the SYN's data waits for a read";
			EXPECT_EQ(data->len, r.data);
			EXPECT_EQ(tcp_sk(c)->copied_seq, 7001u);
			EXPECT_EQ(tcp_sk(c)->snd_wnd, 5000u) << "the SYN's window, unscaled";
			EXPECT_NE(tcp_sk(c)->fastopen_rsk, nullptr);
			// The child occupies a place in the Fast Open queue until its handshake ends, even
			// though accept has already handed it out. The final ACK below brings the count back
			// to 0.
			EXPECT_EQ(inet_csk(l)->icsk_accept_queue.fastopenq.qlen, 1);
			// The final ACK ends the handshake and lets the request go.
			rcv({.seq = 7001 + r.data, .ack = got[0].seq + 1, .flags = TCPHDR_ACK, .sport = sport, .opts = {}});
			EXPECT_EQ(c->skc_state, SK_ST_ESTABLISHED);
			EXPECT_EQ(tcp_inq(c), (int)r.data);
			EXPECT_EQ(tcp_sk(c)->fastopen_rsk, nullptr);
			EXPECT_EQ(inet_csk(l)->icsk_accept_queue.fastopenq.qlen, 0);
		} else {
			EXPECT_NE(request(sport), nullptr) << "the SYN took the normal handshake";
		}
		sport++;
	}
}

// The Fast Open queue takes children up to its length: in a queue of 2 the second child still fits,
// and with both waiting for their handshakes the third SYN goes the normal way.
TEST_F(tcp_listen_fastopen, the_fast_open_queue_takes_children_up_to_its_length)
{
	const std::vector<u8> a = cookie_of(fo_key_a);
	struct sock *l = fo_listener();
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, fo_key_a, nullptr), 0);
	inet_csk(l)->icsk_accept_queue.fastopenq.max_qlen = 2;
	init_net.ipv4.mib = {};
	for (u16 sport = 43000; sport < 43003; sport++) {
		SCOPED_TRACE(sport);
		// Ports 43000 and 43001 bring the count to 1 and 2. The SYN from 43002 has an equally good
		// cookie, but finds the queue at its limit, so the count stays at 2 and an ordinary
		// request is made.
		const bool fits = sport < 43002;
		rcv({.seq = 7000, .len = 5, .sport = sport, .opts = syn_opts(a)});
		EXPECT_EQ(inet_csk(l)->icsk_accept_queue.fastopenq.qlen, fits ? sport - 43000 + 1 : 2);
		EXPECT_EQ(request(sport) != nullptr, !fits) << "the refused SYN takes the normal handshake";
	}
	EXPECT_EQ(ext(ext_mib::TCPFastOpenPassive), 2u);
	EXPECT_EQ(ext(ext_mib::TCPFastOpenListenOverflow), 1u);
	int err;
	// Accepting is done for its side effect: accept() records each child, so TearDown closes them.
	while (accept(l, &err))
		;
}

TEST_F(tcp_listen_fastopen, a_child_accepted_after_its_handshake_frees_its_request)
{
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, fo_key_a, nullptr), 0);
	struct sock *l = fo_listener();
	fx.sent.clear();
	rcv({.seq = 9000, .len = 3, .sport = 42000, .opts = syn_opts(cookie_of(fo_key_a))});
	auto got = replies();
	ASSERT_EQ(got.size(), 1u);
	struct sock *pending = child_of(42000);
	ASSERT_NE(pending, nullptr);
	struct request_sock *req = tcp_sk(pending)->fastopen_rsk;
	ASSERT_NE(req, nullptr);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 1) << "one, which the handshake's end and accept settle between them";
	// The test takes a reference of its own, because accept drops the last other one and the count
	// could not be read afterwards. The reqsk_put at the end gives it back.
	refcount_inc(&req->rsk_refcnt);

	// The SYN took one sequence number and its data three, so the final ACK comes at 9000 + 1 + 3
	// = 9004. It arrives before accept here, the reverse of the order in the table test above.
	rcv({.seq = 9004, .ack = got[0].seq + 1, .flags = TCPHDR_ACK, .sport = 42000, .opts = {}});
	EXPECT_EQ(tcp_sk(pending)->fastopen_rsk, nullptr);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 2) << "the end of the handshake leaves it to accept";
	int err;
	struct sock *c = accept(l, &err);
	ASSERT_EQ(c, pending);
	EXPECT_EQ(c->skc_state, SK_ST_ESTABLISHED);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 1) << "accept dropped the queue's reference: only the test's is left";
	reqsk_put(req);
}

// A SYN with a good cookie whose only "data" is a FIN never reaches Fast
// Open: a listener drops SYN with FIN first, makes no child and answers
// nothing.
TEST_F(tcp_listen_fastopen, a_syn_carrying_a_fin_is_dropped_before_fast_open)
{
	const std::vector<u8> a = cookie_of(fo_key_a);
	ASSERT_EQ(tcp_fastopen_reset_cipher(&init_net, nullptr, fo_key_a, nullptr), 0);
	struct sock *l = fo_listener();
	fx.sent.clear();
	// The cookie is good and the queue has room, so the FIN flag is the only thing that can stop
	// this SYN. The empty request queue shows that it didn't fall back to the normal handshake
	// either.
	rcv({.seq = 9000, .flags = TCPHDR_SYN | TCPHDR_FIN, .sport = 42000, .opts = syn_opts(a)});
	EXPECT_TRUE(replies().empty());
	EXPECT_EQ(qlen(l), 0);
	EXPECT_EQ(ext(ext_mib::TCPFastOpenPassive), 0u);
	int err;
	EXPECT_EQ(accept(l, &err), nullptr);
	EXPECT_EQ(err, -EAGAIN);
}
