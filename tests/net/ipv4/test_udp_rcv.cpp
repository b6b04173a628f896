// UDP and UDP-Lite receiving over a fixture device a (10.1.0.2/24,
// broadcast 10.1.0.255): crafted packets handed to the receive handler,
// the counters and what the sockets read, the receive-memory rules, the
// reader's checksum skipping and peek offsets, ICMP errors, SIOCINQ and poll.
#include "udp_env.h"
#include <uapi/icmp.h>
#include <net/sock_reuseport.h>
#include "support/ksk_lookup.h"

namespace {

/* ---- Crafted packets ---- */

TEST_F(udp_receive, crafted_packets_count_and_deliver)
{
	// Both sockets can take port 5000, the default destination of a crafted packet, because UDP
	// and UDP-Lite keep separate port tables.
	struct socket *u = make(IPPROTO_UDP, 5000);
	struct socket *l = make(IPPROTO_UDPLITE, 5000);
	ASSERT_TRUE(u && l);

	// Each row gives a packet, what the read returns, the one counter that must rise by exactly 1,
	// and whether InCsumErrors rises with it. With 20 payload bytes the UDP length is 28: a
	// UDP-Lite coverage of 29 is a plain error, a coverage of 4 cannot span the 8-byte header and
	// counts as a checksum error, and a coverage of 8 leaves a corrupted payload byte unnoticed.
	struct {
		const char *what;
		pkt p;
		int read; // bytes the socket reads, -EAGAIN: nothing queued
		udp_mib counted;
		bool csum_error;
	} cases[] = {
		{"length field above the packet", {.payload = 20, .len_field = 40}, -EAGAIN, udp_mib::InErrors, false},
		{"length field below the header", {.payload = 20, .len_field = 6}, -EAGAIN, udp_mib::InErrors, false},
		{"header alone, length field 8", {.payload = 0}, 0, udp_mib::InDatagrams, false},
		{"UDP longer than its field is trimmed", {.payload = 20, .extra = 10}, 20, udp_mib::InDatagrams, false},
		{"zero UDP checksum accepted", {.payload = 20, .sum = csum::zero}, 20, udp_mib::InDatagrams, false},
		{"short bad UDP checksum", {.payload = 20, .sum = csum::bad}, -EAGAIN, udp_mib::InErrors, true},
		{"UDP-Lite is not trimmed", {.proto = IPPROTO_UDPLITE, .payload = 20, .len_field = 28, .extra = 10}, 30,
		 udp_mib::InDatagrams, false},
		{"zero UDP-Lite checksum", {.proto = IPPROTO_UDPLITE, .payload = 20, .sum = csum::zero}, -EAGAIN,
		 udp_mib::InErrors, true},
		{"UDP-Lite coverage 4", {.proto = IPPROTO_UDPLITE, .payload = 20, .len_field = 4}, -EAGAIN,
		 udp_mib::InErrors, true},
		{"UDP-Lite coverage past the end", {.proto = IPPROTO_UDPLITE, .payload = 20, .len_field = 29}, -EAGAIN,
		 udp_mib::InErrors, false},
		{"UDP-Lite coverage 8, payload byte corrupted",
		 {.proto = IPPROTO_UDPLITE, .payload = 20, .len_field = 8, .corrupt = 5}, 20, udp_mib::InDatagrams, false},
		{"UDP-Lite full coverage, payload byte corrupted",
		 {.proto = IPPROTO_UDPLITE, .payload = 100, .corrupt = 90}, -EAGAIN, udp_mib::InErrors, true},
	};
	for (auto &c : cases) {
		bool lite = c.p.proto == IPPROTO_UDPLITE;
		struct socket *s = lite ? l : u;
		// The flag selects the statistics of the protocol under test, since UDP-Lite counts apart
		// from UDP.
		counters before(lite);
		EXPECT_EQ(deliver(c.p), 0) << c.what;
		// The read comes before the second snapshot because the sum of a long datagram, such as
		// the 100-byte row's, is checked only in the read. The 200-byte buffer is larger than the
		// payloads, so the result is the datagram's full length.
		int got = recv(s, 200);
		EXPECT_EQ(got, c.read) << c.what;
		counters after(lite);
		EXPECT_EQ(after[c.counted], before[c.counted] + 1) << c.what;
		EXPECT_EQ(after[udp_mib::InCsumErrors], before[udp_mib::InCsumErrors] + (c.csum_error ? 1 : 0)) << c.what;
		// The opposite counter must stay put, so a row counted both as delivered and as an error
		// fails.
		if (c.counted == udp_mib::InErrors)
			EXPECT_EQ(after[udp_mib::InDatagrams], before[udp_mib::InDatagrams]) << c.what;
		else
			EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors]) << c.what;
	}
}

// A unicast datagram without a listener counts as NoPorts and a broadcast one as IgnoredMulti. A
// broadcast that finds listeners is copied to each matching socket.
TEST_F(udp_receive, no_socket_and_broadcast_delivery)
{
	counters before;
	EXPECT_EQ(deliver({.dport = 5999}), 0);
	EXPECT_EQ(deliver({.daddr = A_BCAST, .dport = 5999}), 0);
	counters mid;
	EXPECT_EQ(mid[udp_mib::NoPorts], before[udp_mib::NoPorts] + 1);
	EXPECT_EQ(mid[udp_mib::IgnoredMulti], before[udp_mib::IgnoredMulti] + 1);
	EXPECT_EQ(mid[udp_mib::InErrors], before[udp_mib::InErrors]);

	// Three matching sockets (port sharing), one bound to another address that must not match.
	std::vector<struct socket *> s;
	for (int i = 0; i < 3; i++) {
		struct socket *x = nullptr;
		ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &x, 1), 0);
		socks.push_back(x);
		// Address reuse has to be set before the bind, or the second socket on port 5100 would be
		// refused. That is why these sockets are created by hand and only then bound.
		x->sk->skc_reuse = 1;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(5100);
		ASSERT_EQ(kernel_bind(x, (struct sockaddr *)&sin, sizeof(sin)), 0);
		s.push_back(x);
	}
	struct socket *other = nullptr;
	ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &other, 1), 0);
	socks.push_back(other);
	other->sk->skc_reuse = 1;
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	sin.sin_port = htons(5100);
	// Same port, but a specific unicast address: the datagram below goes to the broadcast address,
	// which does not equal it.
	sin.sin_addr.s_addr = A_ADDR;
	ASSERT_EQ(kernel_bind(other, (struct sockaddr *)&sin, sizeof(sin)), 0);

	EXPECT_EQ(deliver({.daddr = A_BCAST, .dport = 5100, .payload = 5}), 0);
	for (auto *x : s) {
		std::string d;
		EXPECT_EQ(recv(x, 100, 0, &d), 5);
		// Payload byte i is i * 7 + 1, so five bytes read 1, 8, 15, 22, 29. Each socket gets the
		// whole content, not a share of it.
		EXPECT_EQ(d, std::string("\x01\x08\x0f\x16\x1d", 5));
	}
	EXPECT_EQ(recv(other, 100), -EAGAIN) << "bound to another address";
	counters after;
	// One datagram arrived, but InDatagrams counts deliveries: one for each of the three sockets.
	EXPECT_EQ(after[udp_mib::InDatagrams], mid[udp_mib::InDatagrams] + 3);
	EXPECT_EQ(after[udp_mib::IgnoredMulti], mid[udp_mib::IgnoredMulti]);
}

// A connected socket takes datagrams of its peer only: another address or another port is no match.
TEST_F(udp_receive, a_connected_socket_takes_only_its_peers_datagrams)
{
	struct socket *c = make(IPPROTO_UDP, 5400);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(6000);
	peer.sin_addr.s_addr = PEER;
	ASSERT_EQ(c->ops->connect(c, (struct sockaddr *)&peer, sizeof(peer), 0), 0);
	// The first two rows differ from the connected peer in one part only, the address and then the
	// port, so each half of the match is tested alone.
	struct {
		__be32 saddr;
		u16 sport;
		bool taken;
	} cases[] = {
		{kfib_addr(10, 1, 0, 8), 6000, false},
		{PEER, 6001, false},
		{PEER, 6000, true},
	};
	for (auto &c_ : cases) {
		counters before;
		EXPECT_EQ(deliver({.dport = 5400, .saddr = c_.saddr, .sport = c_.sport}), 0);
		counters after;
		// 20 is the default payload length. A refused datagram leaves nothing queued and counts as
		// NoPorts, just as if the port were unbound.
		EXPECT_EQ(recv(c, 100), c_.taken ? 20 : -EAGAIN) << std::hex << ntohl(c_.saddr) << std::dec << ":" << c_.sport;
		EXPECT_EQ(after[udp_mib::NoPorts], before[udp_mib::NoPorts] + (c_.taken ? 0 : 1));
	}
}

/* ---- Socket-lookup programs ---- */

TEST_F(udp_receive, lookup_programs_steer_or_refuse_datagrams)
{
	struct socket *rx = make(IPPROTO_UDP, 7001);
	// This socket matches port 7000 and the exact address, so without a program it would win. That
	// makes a delivery to rx proof that the program was asked first.
	struct socket *at = make(IPPROTO_UDP, 7000, A_ADDR);
	struct socket *conn = make(IPPROTO_UDP, 7002, A_ADDR);
	struct socket *lite = make(IPPROTO_UDPLITE, 7000);
	ASSERT_TRUE(rx && at && conn && lite);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(6000);
	peer.sin_addr.s_addr = PEER;
	ASSERT_EQ(conn->ops->connect(conn, (struct sockaddr *)&peer, sizeof(peer), 0), 0);

	// The context belongs to the lookup in progress, so its fields are checked later through copy.
	// The pointer itself is only compared with null, to tell whether the program ran.
	const struct bpf_sk_lookup_kern *seen = nullptr;
	struct bpf_sk_lookup_kern copy = {};
	// Starts at a value other than success, so the 0 checked below shows that the assignment ran
	// and was accepted.
	s64 err = 1;
	ksk_lookup::attached progs;
	auto steer = ksk_lookup::assigning(rx->sk, 0, SK_PASS, &err);
	progs.add([&](struct bpf_sk_lookup_kern *ctx) {
		seen = ctx;
		copy = *ctx;
		return steer(ctx);
	});
	progs.attach();
	// The datagram for 7000 reaches the chosen socket, ahead of the one bound to the address.
	counters before;
	EXPECT_EQ(deliver({.dport = 7000}), 0);
	EXPECT_EQ(err, 0);
	EXPECT_EQ(recv(rx, 100), 20);
	EXPECT_EQ(recv(at, 100), -EAGAIN);
	ASSERT_TRUE(seen);
	EXPECT_EQ(copy.family, AF_INET);
	EXPECT_EQ(copy.protocol, IPPROTO_UDP);
	EXPECT_EQ(copy.v4.saddr, PEER);
	EXPECT_EQ(copy.v4.daddr, A_ADDR);
	// The context mixes byte orders: the remote port stays in network order, while the local port
	// is a host-order number.
	EXPECT_EQ(copy.sport, htons(6000));
	EXPECT_EQ(copy.dport, 7000);
	EXPECT_EQ(copy.ingress_ifindex, (u32)a->ifindex);
	EXPECT_EQ(copy.v6.saddr, nullptr);
	// A socket connected to the sender comes first.
	EXPECT_EQ(deliver({.dport = 7002}), 0);
	// The datagram comes from PEER port 6000, the default sender, which is exactly conn's peer.
	// The program would have chosen rx, so an empty rx shows that its choice was not used.
	EXPECT_EQ(recv(conn, 100), 20);
	EXPECT_EQ(recv(rx, 100), -EAGAIN);
	// UDP-Lite has tables of its own, which the programs do not serve.
	seen = nullptr;
	EXPECT_EQ(deliver({.proto = IPPROTO_UDPLITE, .dport = 7000}), 0);
	EXPECT_EQ(recv(lite, 100), 20);
	EXPECT_EQ(seen, nullptr);
	// All three datagrams so far found a socket, so the counter has not moved since the first
	// snapshot.
	EXPECT_EQ(counters()[udp_mib::NoPorts], before[udp_mib::NoPorts]);

	// A drop without a choice refuses the datagram though a socket is bound to its port.
	ksk_lookup::attached refuse;
	refuse.add(ksk_lookup::drop_if(KSK_LOOKUP_OFF(local_port), BPF_W, 7000));
	// The steering program has to go first. Left attached, its choice of rx would still be in play
	// and the drop would not stand alone.
	progs.detach();
	refuse.attach();
	EXPECT_EQ(deliver({.dport = 7000}), 0);
	EXPECT_EQ(recv(at, 100), -EAGAIN);
	EXPECT_EQ(counters()[udp_mib::NoPorts], before[udp_mib::NoPorts] + 1);
	// Switched off, nothing is asked.
	refuse.detach();
	refuse.attach(false);
	EXPECT_EQ(deliver({.dport = 7000}), 0);
	// The same datagram that was refused above now reaches the socket by the ordinary lookup,
	// though the dropping program is still in place.
	EXPECT_EQ(recv(at, 100), 20);
}

// A port-sharing group whose program refuses the datagram: no socket, with
// or without connected members.
TEST_F(udp_receive, a_groups_refusal_is_no_socket)
{
	struct socket *g[2];
	for (auto *&x : g) {
		ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_DGRAM, 0, &x, 1), 0);
		socks.push_back(x);
		// Port sharing is set before the bind because the bind is what puts the socket in a group;
		// the check below confirms that both joined the same one.
		x->sk->skc_reuseport = 1;
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(7100);
		ASSERT_EQ(kernel_bind(x, (struct sockaddr *)&sin, sizeof(sin)), 0);
	}
	struct sock_reuseport *reuse = g[0]->sk->sk_reuseport_cb;
	ASSERT_TRUE(reuse && reuse == g[1]->sk->sk_reuseport_cb);
	struct bpf_prog *refusing = kbpf::make({kbpf::mov64_imm(0, SK_DROP), kbpf::exit_insn()});
	refusing->type = BPF_PROG_TYPE_SK_REUSEPORT;
	reuse->prog = refusing;
	// The lookup treats a group with connected members differently, so has_conns is set by hand to
	// take both paths without connecting a socket. In neither may the refusal fall back to a
	// member picked some other way.
	for (bool conns : {false, true}) {
		reuse->has_conns = conns;
		counters before;
		EXPECT_EQ(deliver({.dport = 7100}), 0);
		EXPECT_EQ(counters()[udp_mib::NoPorts], before[udp_mib::NoPorts] + 1) << "connected members " << conns;
		EXPECT_EQ(recv(g[0], 100), -EAGAIN);
		EXPECT_EQ(recv(g[1], 100), -EAGAIN);
	}
	// The group must let go of the program before it is freed, or the next delivery would run
	// freed memory.
	reuse->prog = nullptr;
	reuse->has_conns = 0;
	bpf_prog_free(refusing);
	// Without the program the group takes it.
	EXPECT_EQ(deliver({.dport = 7100}), 0);
	// Which member takes the datagram depends on the group's selection, so the two results are
	// added: one reads 20 bytes and the other finds nothing, in either order.
	EXPECT_EQ(recv(g[0], 100) + recv(g[1], 100), 20 + -EAGAIN);
}

/* ---- Receive memory ---- */

TEST_F(udp_receive, receive_buffer_takes_one_datagram_past_its_limit)
{
	// Pages charged to the pool can sit in the shared total or in the per-CPU reserve not yet
	// folded into it, so only the sum of both is comparable.
	auto pages = [] { return atomic_long_read(&udp_memory_allocated) + udp_memory_per_cpu_fw_alloc; };
	long pool = pages();
	struct socket *s = make();
	struct sock *sk = s->sk;
	sk->sk_rcvbuf = 4096;
	counters before;
	// The buffer check looks at what is already charged, not at the newcomer's size. The first
	// datagram sees 0 against 4096 and is taken although it is charged as 8192; the second sees
	// 8192, which is above 4096, and is dropped.
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = build({.payload = 10});
		// The charge follows truesize, not the 10 payload bytes, so setting it by hand gives round
		// numbers.
		skb->truesize = 8192;
		deliver({}, skb);
	}
	counters after;
	EXPECT_EQ(after[udp_mib::RcvbufErrors], before[udp_mib::RcvbufErrors] + 1);
	// A drop for lack of buffer space counts twice, under its own reason and in the general error
	// counter.
	EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors] + 1);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 8192);
	EXPECT_EQ(pages(), pool + 2) << "two whole pages charged";
	close(s);
	// The grace period is ended before the pool is compared, so that teardown deferred through RCU
	// has run.
	rcu_test_end_grace_period();
	EXPECT_EQ(pages(), pool) << "all returned at close";
}

// A count exactly at the buffer is not above it: the next datagram still fits, the one after does not.
TEST_F(udp_receive, a_receive_count_equal_to_the_buffer_still_takes_one_more)
{
	struct socket *s = make();
	struct sock *sk = s->sk;
	sk->sk_rcvbuf = 8192;
	counters before;
	// The first datagram brings the count to 8192, equal to the limit. The second is still
	// accepted because only a count above the limit refuses.
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = build({.payload = 10});
		skb->truesize = 8192;
		deliver({}, skb);
	}
	counters after;
	EXPECT_EQ(after[udp_mib::RcvbufErrors], before[udp_mib::RcvbufErrors]);
	EXPECT_GT(sk_rmem_alloc_get(sk), 8192);
	// Condensing shrinks the second datagram's charge once more than half the buffer is in use.
	// Uncondensed, the total would be exactly 8192 + 8192 = 16384.
	EXPECT_LT(sk_rmem_alloc_get(sk), 16384) << "above half the buffer the second was condensed";
	deliver({.payload = 10});
	counters last;
	EXPECT_EQ(last[udp_mib::RcvbufErrors], before[udp_mib::RcvbufErrors] + 1);
	// Exactly two datagrams come out, so the third was dropped and did not push out an earlier
	// one.
	for (int i = 0; i < 2; i++)
		EXPECT_EQ(recv(s, 100), 10);
	EXPECT_EQ(recv(s, 100), -EAGAIN);
	close(s);
}

// Reading does not return receive memory at once. It gathers in forward_deficit and goes back when
// that grows past a threshold or the reader's queue runs empty.
TEST_F(udp_receive, memory_returns_in_threshold_batches)
{
	struct socket *s = make();
	struct sock *sk = s->sk;
	for (int i = 0; i < 3; i++)
		deliver({.payload = 10});
	int charged = sk_rmem_alloc_get(sk);
	ASSERT_GT(charged, 0);
	// The three datagrams are built alike and so cost the same, which makes a third of the total
	// the charge of one.
	int each = charged / 3;
	// Precondition for the next check: if one datagram alone reached the threshold, the first read
	// would already give its memory back.
	ASSERT_LT(each, udp_sk(sk)->forward_threshold);
	EXPECT_EQ(recv(s, 100), 10);
	EXPECT_EQ(sk_rmem_alloc_get(sk), charged) << "below the threshold with more to read: kept";
	EXPECT_EQ(udp_sk(sk)->forward_deficit, each);
	EXPECT_EQ(recv(s, 100), 10);
	EXPECT_EQ(recv(s, 100), 10);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0) << "the reader queue ran empty";
	EXPECT_EQ(udp_sk(sk)->forward_deficit, 0);
	EXPECT_LE(sk->sk_forward_alloc, SK_PAGE_SIZE) << "whole pages went back to the pool, less the partial byte";
}

/* ---- Reading ---- */

TEST_F(udp_receive, short_buffer_truncates)
{
	struct socket *s = make();
	unsigned int mflags = 0;
	struct sockaddr_in from = {};
	deliver({.payload = 100});
	// Only 10 of the 100 bytes are copied and the rest is discarded with the datagram, so the
	// later reads start with a fresh one.
	EXPECT_EQ(recv(s, 10, 0, nullptr, &mflags, &from), 10);
	EXPECT_TRUE(mflags & MSG_TRUNC);
	EXPECT_EQ(from.sin_family, AF_INET);
	EXPECT_EQ(from.sin_port, htons(6000));
	EXPECT_EQ(from.sin_addr.s_addr, PEER);
	deliver({.payload = 100});
	// MSG_TRUNC passed in as a flag changes the result from the bytes copied to the datagram's
	// real length, 100 here despite the 10-byte buffer.
	EXPECT_EQ(recv(s, 10, MSG_TRUNC, nullptr, &mflags), 100);
	deliver({.payload = 100});
	EXPECT_EQ(recv(s, 200, 0, nullptr, &mflags), 100);
	// mflags was set by an earlier read, so this also shows that each call writes it anew.
	EXPECT_FALSE(mflags & MSG_TRUNC);
}

TEST_F(udp_receive, bad_checksum_skipped_for_the_next_datagram)
{
	struct socket *s = make();
	counters before;
	// Longer than 76 bytes: checked only as it is read.
	deliver({.payload = 100, .corrupt = 50});
	deliver({.payload = 90});
	EXPECT_EQ(recv(s, 200), 90);
	counters after;
	EXPECT_EQ(after[udp_mib::InCsumErrors], before[udp_mib::InCsumErrors] + 1);
	// Two datagrams arrived but one was handed to the reader, so InDatagrams rises by 1 only.
	EXPECT_EQ(after[udp_mib::InDatagrams], before[udp_mib::InDatagrams] + 1);
	EXPECT_EQ(recv(s, 200), -EAGAIN);

	// A short buffer checks the whole sum before copying.
	deliver({.payload = 100, .corrupt = 99});
	deliver({.payload = 80});
	EXPECT_EQ(recv(s, 10), 10);
	// This is the check that tells the two apart. Either datagram could have filled the 10-byte
	// read, but had the bad one done so, the 80-byte one would still be queued here.
	EXPECT_EQ(recv(s, 200), -EAGAIN);
}

TEST_F(udp_receive, socket_map_reader_hands_over_the_next_good_datagram)
{
	struct socket *s = make();
	ASSERT_EQ(s->ops->read_skb, udp_read_skb);
	// The actor is passed as a plain function pointer and cannot capture, so it reports through
	// static variables.
	static unsigned int got_len;
	static bool owned;
	auto actor = [](struct sock *sk, struct sk_buff *skb) {
		got_len = skb->len;
		owned = skb->sk == sk && refcount_read(&sk->skc_refcnt) > 1;
		// The actor owns the datagram it is handed and has to free it. Doing so drops the
		// datagram's hold on the socket, which the reference count below depends on.
		kfree_skb(skb);
		return (int)got_len;
	};
	EXPECT_EQ(s->ops->read_skb(s->sk, actor), -EAGAIN) << "nothing queued: no wait";

	counters before;
	int drops = atomic_read(&s->sk->sk_drops);
	unsigned int refs = refcount_read(&s->sk->skc_refcnt);
	deliver({.payload = 100, .corrupt = 50});
	deliver({.payload = 90});
	// Cleared because the static value would otherwise survive from an earlier call and hide an
	// actor that never ran.
	got_len = 0;
	EXPECT_EQ(s->ops->read_skb(s->sk, actor), 90);
	EXPECT_EQ(got_len, 90u) << "the bad datagram went first";
	EXPECT_TRUE(owned) << "the actor's datagram holds the socket";
	counters after;
	EXPECT_EQ(after[udp_mib::InCsumErrors], before[udp_mib::InCsumErrors] + 1);
	EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors] + 1);
	// The bad datagram is counted in three places: checksum errors, input errors and the socket's
	// own drop count.
	EXPECT_EQ(atomic_read(&s->sk->sk_drops), drops + 1);
	EXPECT_EQ(refcount_read(&s->sk->skc_refcnt), refs) << "freed, the datagram lets the socket go";
	// The charge for the good datagram was released as well, so nothing stays accounted to the
	// socket once it has been handed over.
	EXPECT_EQ(sk_rmem_alloc_get(s->sk), 0);
	EXPECT_EQ(s->ops->read_skb(s->sk, actor), -EAGAIN);
}

TEST_F(udp_receive, peek_offset_advances_and_shrinks)
{
	struct socket *s = make();
	s->sk->sk_peek_off = 0;
	deliver({.payload = 30});
	std::string d;
	EXPECT_EQ(recv(s, 10, MSG_PEEK, &d), 10);
	EXPECT_EQ(s->sk->sk_peek_off, 10);
	std::string d2;
	// Starts at offset 10 and returns bytes 10 to 19 of the same datagram, moving the offset to
	// 20.
	EXPECT_EQ(recv(s, 10, MSG_PEEK, &d2), 10);
	EXPECT_EQ(s->sk->sk_peek_off, 20);
	EXPECT_NE(d, d2) << "the second peek starts at the offset";
	// A real read ignores the offset and returns the datagram from its first byte. It then takes
	// 30 off an offset of 20, which stops at 0.
	EXPECT_EQ(recv(s, 100), 30);
	EXPECT_EQ(s->sk->sk_peek_off, 0) << "a read takes it back, not below 0";
}

TEST_F(udp_receive, udplite_receive_coverage)
{
	struct socket *l = make(IPPROTO_UDPLITE, 5200);
	// As UDPLITE_RECV_CSCOV 0 leaves it: full coverage required.
	set_bit(UDP_FLAGS_UDPLITE_RECV_CC, &udp_sk(l->sk)->udp_flags);
	udp_sk(l->sk)->pcrlen = 0;
	counters before(true);
	// The datagram is 28 bytes long, so a coverage of 12 spans the 8-byte header and 4 payload
	// bytes. With pcrlen at 0, covering less than the whole is refused.
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20, .len_field = 12});
	EXPECT_EQ(recv(l, 100), -EAGAIN) << "partial coverage refused";
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20});
	EXPECT_EQ(recv(l, 100), 20) << "full coverage taken";
	// A minimum of 12: a coverage of 12 is enough, 11 is not.
	udp_sk(l->sk)->pcrlen = 12;
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20, .len_field = 12});
	EXPECT_EQ(recv(l, 100), 20) << "coverage equal to the minimum taken";
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20, .len_field = 11});
	EXPECT_EQ(recv(l, 100), -EAGAIN) << "coverage one below the minimum refused";
	counters after(true);
	// The two refusals are the coverage of 12 under the full-coverage rule and the coverage of 11
	// under the minimum of 12.
	EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors] + 2);
}

/* ---- ICMP errors ---- */

TEST_F(udp_receive, port_unreachable_reaches_only_connected_sockets)
{
	struct socket *c = make(IPPROTO_UDP, 5300);
	struct socket *u = make(IPPROTO_UDP, 5301);
	struct sockaddr_in peer = {};
	peer.sin_family = AF_INET;
	peer.sin_port = htons(7000);
	peer.sin_addr.s_addr = PEER;
	ASSERT_EQ(c->ops->connect(c, (struct sockaddr *)&peer, sizeof(peer), 0), 0);

	// Builds an ICMP error and hands it to udp_err in the state the ICMP layer leaves it: network
	// header at the outer IPv4 header, transport header at the ICMP header, data at the quoted
	// IPv4 header.
	auto icmp_error = [&](u16 local_port, u8 type, u8 code) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 16);
		// The outer header, from router PEER, then the ICMP message quoting our datagram.
		u8 *outer = (u8 *)skb_put(skb, 20);
		memset(outer, 0, 20);
		outer[0] = 0x45;
		memcpy(outer + 12, &PEER, 4);
		memcpy(outer + 16, &A_ADDR, 4);
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		// The 36 bytes are 8 of ICMP header, 20 of quoted IPv4 header and 8 of quoted UDP header,
		// which puts the UDP header at offset 28.
		u8 *d = (u8 *)skb_put(skb, 36);
		memset(d, 0, 36);
		d[0] = type;
		d[1] = code;
		struct ipv4_header *iph = (struct ipv4_header *)(d + 8);
		iph->ihl = 5;
		iph->version = 4;
		iph->protocol = IPPROTO_UDP;
		// The quote is a datagram this host sent, so the local address and port are its source.
		// The socket is found by reading it in reverse.
		iph->saddr = A_ADDR;
		iph->daddr = PEER;
		struct udphdr *uh = (struct udphdr *)(d + 28);
		uh->source = htons(local_port);
		uh->dest = htons(7000);
		skb->dev = a;
		skb_reset_transport_header(skb);
		skb_pull(skb, 8);
		rcu_read_lock();
		int rc = udp_err(skb, 0);
		rcu_read_unlock();
		kfree_skb(skb);
		return rc;
	};
	EXPECT_EQ(icmp_error(5300, 3, 3), 0);
	EXPECT_EQ(c->sk->sk_err, ECONNREFUSED);
	EXPECT_EQ(icmp_error(5301, 3, 3), 0);
	EXPECT_EQ(u->sk->sk_err, 0) << "unconnected, no IP_RECVERR";
	unsigned long icmp_in = init_net.ipv4.mib.icmp[(int)icmp_mib::InErrors];
	// Port 5399 has no socket, so the error cannot be placed; it counts as an ICMP input error,
	// not a UDP one.
	EXPECT_EQ(icmp_error(5399, 3, 3), -ENOENT);
	EXPECT_EQ(init_net.ipv4.mib.icmp[(int)icmp_mib::InErrors], icmp_in + 1);
	EXPECT_EQ(recv(c, 10), -ECONNREFUSED) << "the reader takes the error";
	// A pending error is reported once: the read that returns it also clears it.
	EXPECT_EQ(c->sk->sk_err, 0);

	// With IP_RECVERR the unconnected socket hears it too, and reads it back from the error queue.
	ip_sock_set_recverr(u->sk);
	EXPECT_EQ(icmp_error(5301, 3, 3), 0);
	EXPECT_EQ(u->sk->sk_err, ECONNREFUSED);
	cmsgs got = recv_cmsgs(u, MSG_ERRQUEUE);
	EXPECT_EQ(got.rc, 0) << "the quoted datagram carried no payload";
	EXPECT_TRUE(got.flags & MSG_ERRQUEUE);
	EXPECT_EQ(got.from.sin_addr.s_addr, PEER) << "the datagram's destination";
	EXPECT_EQ(got.from.sin_port, htons(7000));
	ASSERT_EQ(got.list.size(), 1u);
	EXPECT_EQ(got.list[0].level, 0);
	EXPECT_EQ(got.list[0].type, IP_RECVERR);
	const std::string &ee = got.list[0].data;
	// 16 bytes of error record are followed by a 16-byte socket address for the offender, whose
	// IPv4 address therefore starts at 16 + 4 = 20.
	ASSERT_EQ(ee.size(), 32u);
	EXPECT_EQ(get_unaligned_be32(ee.data()), (u32)ECONNREFUSED);
	EXPECT_EQ((u8)ee[4], SO_EE_ORIGIN_ICMP);
	EXPECT_EQ((u8)ee[5], 3);
	EXPECT_EQ((u8)ee[6], 3);
	EXPECT_EQ(memcmp(ee.data() + 20, &PEER, 4), 0) << "the offender: the sender of the ICMP message";
	// The first error for this socket came before IP_RECVERR was set and left no record, so a
	// single entry was queued.
	EXPECT_EQ(recv_cmsgs(u, MSG_ERRQUEUE).rc, -EAGAIN);
}

// With IP_RECVERR_RFC4884 the error record says where the quoted datagram
// ends and whether the extension structure behind it is sound.
TEST_F(udp_receive, error_queue_reports_the_extension_structure)
{
	struct socket *u = make(IPPROTO_UDP, 5302);
	ip_sock_set_recverr(u->sk);
	// The quote is 128 bytes (32 words in byte 5), then a version-2 header and one object.
	auto icmp_error = [&](u16 object_len) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 16);
		u8 *outer = (u8 *)skb_put(skb, 20);
		memset(outer, 0, 20);
		outer[0] = 0x45;
		memcpy(outer + 12, &PEER, 4);
		memcpy(outer + 16, &A_ADDR, 4);
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		// The parts are the ICMP header, the padded quote, a 4-byte extension header and one
		// 8-byte object, made of a 4-byte header and 4 bytes of content.
		u8 *d = (u8 *)skb_put(skb, 8 + 128 + 4 + 8);
		memset(d, 0, 8 + 128 + 4 + 8);
		d[0] = 3;
		d[1] = 3;
		d[5] = 128 / 4;
		struct ipv4_header *iph = (struct ipv4_header *)(d + 8);
		iph->ihl = 5;
		iph->version = 4;
		iph->protocol = IPPROTO_UDP;
		iph->saddr = A_ADDR;
		iph->daddr = PEER;
		struct udphdr *uh = (struct udphdr *)(d + 28);
		uh->source = htons(5302);
		uh->dest = htons(7000);
		d[8 + 128] = 0x20; // version 2, checksum 0: not checked
		put_unaligned_be16(object_len, d + 8 + 128 + 4);
		skb->dev = a;
		skb_reset_transport_header(skb);
		skb_pull(skb, 8);
		rcu_read_lock();
		EXPECT_EQ(udp_err(skb, 0), 0);
		rcu_read_unlock();
		kfree_skb(skb);
		cmsgs got = recv_cmsgs(u, MSG_ERRQUEUE);
		EXPECT_EQ(got.list.size(), 1u);
		struct icmp_ext_report r = {};
		// The size is tested by hand because a fatal assertion cannot be used in a lambda that
		// returns a value. A missing record gives an all-zero report and a failed expectation, not
		// a read past the end.
		if (!got.list.empty() && got.list[0].data.size() >= 16) {
			r.len = get_unaligned_be16(got.list[0].data.data() + 12);
			r.flags = (u8)got.list[0].data[14];
		}
		return r;
	};
	struct icmp_ext_report r = icmp_error(8);
	EXPECT_EQ(r.len, 0) << "not asked for: nothing reported";
	EXPECT_EQ(r.flags, 0);

	inet_set_bit(INET_FLAGS_RECVERR_RFC4884, u->sk);
	r = icmp_error(8);
	// The quoted headers are 20 bytes of IPv4 and 8 of UDP, so the extension starts 128 - 28 = 100
	// bytes into the data that follows them.
	EXPECT_EQ(r.len, 128 - 28) << "the quote's end, counted from the data after the quoted headers";
	EXPECT_EQ(r.flags, 0);
	r = icmp_error(2);
	EXPECT_EQ(r.len, 128 - 28);
	EXPECT_EQ(r.flags, ICMP_EXT_REPORT_INVALID) << "an object shorter than its own header";
}

/* ---- Receive control messages ---- */

TEST_F(udp_receive, control_messages_in_order)
{
	struct socket *s = make(IPPROTO_UDP, 5000);
	ASSERT_TRUE(s);
	// The flags are set in a different order from the one the messages come in, so the order
	// checked below is the receive path's own.
	for (int bit : {INET_FLAGS_ORIGDSTADDR, INET_FLAGS_TOS, INET_FLAGS_TTL, INET_FLAGS_PKTINFO})
		inet_set_bit(bit, s->sk);
	pkt p;
	// Type of service and TTL can be changed after the packet is built because the UDP checksum's
	// pseudo-header includes neither.
	struct sk_buff *skb = build(p);
	((struct ipv4_header *)skb_network_header(skb))->tos = 0x10;
	((struct ipv4_header *)skb_network_header(skb))->ttl = 9;
	ip_cb(skb)->iif = a->ifindex; // as IP receive records it
	ASSERT_EQ(deliver(p, skb), 0);
	cmsgs got = recv_cmsgs(s, 0);
	ASSERT_EQ(got.rc, (int)p.payload);
	ASSERT_EQ(got.list.size(), 4u);
	// Packet info: arrival interface, the local address answering, the header's destination.
	EXPECT_EQ(got.list[0].type, IP_PKTINFO);
	ASSERT_EQ(got.list[0].data.size(), 12u);
	EXPECT_EQ(get_unaligned_be32(got.list[0].data.data()), (u32)a->ifindex);
	EXPECT_EQ(memcmp(got.list[0].data.data() + 4, &A_ADDR, 4), 0);
	EXPECT_EQ(memcmp(got.list[0].data.data() + 8, &A_ADDR, 4), 0);
	EXPECT_EQ(got.list[1].type, IP_TTL);
	EXPECT_EQ(get_unaligned_be32(got.list[1].data.data()), 9u);
	EXPECT_EQ(got.list[2].type, IP_TOS);
	EXPECT_EQ(got.list[2].data, std::string("\x10", 1));
	EXPECT_EQ(got.list[3].type, IP_RECVORIGDSTADDR);
	// The original destination is a whole IPv4 socket address: family at 0, port at 2, address at
	// 4.
	ASSERT_EQ(got.list[3].data.size(), 16u);
	EXPECT_EQ(get_unaligned_be16(got.list[3].data.data()), AF_INET);
	EXPECT_EQ(get_unaligned_be16(got.list[3].data.data() + 2), 5000);
	EXPECT_EQ(memcmp(got.list[3].data.data() + 4, &A_ADDR, 4), 0);
	for (auto &m : got.list)
		EXPECT_EQ(m.level, 0);

	// Without the flags: no IP messages at all.
	struct socket *plain = make(IPPROTO_UDP, 5001);
	pkt q;
	q.dport = 5001;
	ASSERT_EQ(deliver(q), 0);
	got = recv_cmsgs(plain, 0);
	EXPECT_EQ(got.rc, (int)q.payload);
	EXPECT_TRUE(got.list.empty());
}

/* ---- SIOCINQ and poll ---- */

TEST_F(udp_receive, inq_and_poll_skip_bad_datagrams)
{
	struct socket *s = make();
	int n = -1;
	EXPECT_EQ(udp_ioctl(s->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 0);
	deliver({.payload = 100, .corrupt = 3});
	EXPECT_GT(sk_rmem_alloc_get(s->sk), 0);
	struct file f = {};
	// A zeroed file has no non-blocking flag. Poll then has to check the datagram's sum before it
	// reports input, since a blocking reader sent in by a bad one would hang.
	EXPECT_FALSE(udp_poll(&f, s, nullptr) & EPOLLIN) << "blocking: only a bad datagram";
	EXPECT_EQ(sk_rmem_alloc_get(s->sk), 0) << "freed and its memory returned";

	deliver({.payload = 100, .corrupt = 3});
	EXPECT_EQ(udp_ioctl(s->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 0);
	// Datagrams move from the receive queue to the reader's queue as they are examined, so both
	// must be empty to show the bad one is gone.
	EXPECT_TRUE(skb_queue_empty(&udp_sk(s->sk)->reader_queue) && skb_queue_empty(&s->sk->sk_receive_queue));

	deliver({.payload = 100, .corrupt = 3});
	deliver({.payload = 77});
	EXPECT_EQ(udp_ioctl(s->sk, SIOCINQ, &n), 0);
	// The answer is the payload of one datagram without its header, and the bad one ahead of it is
	// dropped on the way.
	EXPECT_EQ(n, 77) << "the first good datagram";
	EXPECT_TRUE(udp_poll(&f, s, nullptr) & EPOLLIN);
	EXPECT_EQ(udp_ioctl(s->sk, SIOCOUTQ, &n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(udp_ioctl(s->sk, 0x1234, &n), -ENOIOCTLCMD);
}

TEST_F(udp_receive, pool_limits)
{
	EXPECT_GE(sysctl_udp_mem[1], 128);
	// The three limits hang on the middle one: at its floor of 128 pages the first is 128 / 4 * 3
	// = 96 and the last 2 * 96 = 192.
	EXPECT_EQ(sysctl_udp_mem[0], sysctl_udp_mem[1] / 4 * 3);
	EXPECT_EQ(sysctl_udp_mem[2], 2 * sysctl_udp_mem[0]);
	EXPECT_EQ(udp_prot.sysctl_mem, sysctl_udp_mem);
	EXPECT_EQ(udplite_prot.memory_allocated, udp_prot.memory_allocated) << "one pool";
}

} // namespace
