// UDP and UDP-Lite receiving over a fixture device a (10.1.0.2/24,
// broadcast 10.1.0.255): crafted packets handed to the receive handler,
// the counters and what the sockets read, the receive-memory rules, the
// reader's checksum skipping and peek offsets, ICMP errors, SIOCINQ and poll.
#include <string>
#include <vector>
#include <cstring>

#include "support/kfib.h"
#include "support/kipv4.h"
#include "support/ksockfamily.h"
#include <zelvo/fs.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <net/route.h>
#include <net/snmp.h>
#include <zelvo/checksum.h>
#include <zelvo/net.h>
#include <zelvo/socket.h>
#include <zelvo/string.h>
#include <uapi/in.h>
#include <uapi/poll.h>
#include <uapi/socket_numbers.h>

int sysctl_ipv4_init(void);

namespace {

constexpr int SIOCINQ = 0x4004667f, SIOCOUTQ = 0x40047473;

constexpr __be32 A_ADDR = kfib_addr(10, 1, 0, 2);
constexpr __be32 A_BCAST = kfib_addr(10, 1, 0, 255);
constexpr __be32 PEER = kfib_addr(10, 1, 0, 9);

// How a crafted datagram's checksum field is filled.
enum class csum { good, zero, bad };

struct pkt {
	int proto = IPPROTO_UDP;
	__be32 daddr = A_ADDR;
	u16 dport = 5000;
	unsigned int payload = 20;
	int len_field = -1;  // -1: the UDP length (UDP) or 0 (UDP-Lite, full coverage)
	unsigned int extra = 0; // bytes past the length field (UDP)
	csum sum = csum::good;
	int corrupt = -1; // payload byte flipped after the checksum
};

struct udp_receive : kfib_env {
	std::vector<struct socket *> socks;

	static void SetUpTestSuite()
	{
		kfib_env::SetUpTestSuite();
		ksockfs_boot();
		static bool once;
		if (!once) {
			once = true;
			ASSERT_EQ(inet_family_register(), 0);
			inet_protosw_setup();
			inet_mibs_setup();
			inet_transports_setup();
			inet_pernet_setup();
			ASSERT_EQ(sysctl_ipv4_init(), 0);
		}
	}
	void SetUp() override
	{
		kfib_env::SetUp();
		struct in_ifaddr *ifa = inet_alloc_ifa(__in_dev_get_rtnl(a));
		ASSERT_TRUE(ifa);
		ifa->ifa_local = ifa->ifa_address = A_ADDR;
		ifa->ifa_prefixlen = 24;
		ifa->ifa_mask = inet_make_mask(24);
		ifa->ifa_broadcast = A_BCAST;
		memcpy(ifa->ifa_label, "fiba", 5);
		set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
		ASSERT_EQ(__inet_insert_ifa(ifa, nullptr, 0, nullptr), 0);
		ASSERT_EQ(insert(on_a(kfib_addr(10, 1, 0, 0), 24)), 0);
		ASSERT_EQ(insert(local(A_ADDR, RTN_LOCAL, RT_SCOPE_HOST), local_tb), 0);
		ASSERT_EQ(insert(local(A_BCAST, RTN_BROADCAST, RT_SCOPE_LINK), local_tb), 0);
		rtnl_unlock();
	}
	void TearDown() override
	{
		for (auto *s : socks)
			sock_release(s);
		rcu_test_end_grace_period();
		rtnl_lock();
		kfib_env::TearDown();
	}
	struct fib_config local(__be32 dst, u8 type, u8 scope)
	{
		struct fib_config cfg = kfib_route(dst, 32, RT_TABLE_LOCAL);
		cfg.fc_type = type;
		cfg.fc_scope = scope;
		cfg.fc_oif = ifa();
		cfg.fc_prefsrc = A_ADDR;
		return cfg;
	}
	struct socket *make(int protocol = IPPROTO_UDP, u16 port = 5000, __be32 addr = 0)
	{
		struct socket *s = nullptr;
		if (__sock_create(&init_net, AF_INET, SOCK_DGRAM, protocol, &s, 1))
			return nullptr;
		socks.push_back(s);
		struct sockaddr_in sin = {};
		sin.sin_family = AF_INET;
		sin.sin_port = htons(port);
		sin.sin_addr.s_addr = addr;
		EXPECT_EQ(kernel_bind(s, (struct sockaddr *)&sin, sizeof(sin)), 0);
		return s;
	}
	void close(struct socket *s)
	{
		std::erase(socks, s);
		sock_release(s);
	}

	// An IPv4 datagram from PEER:6000 as local delivery hands it on: data at the transport header, routed.
	struct sk_buff *build(const pkt &p)
	{
		unsigned int ulen = 8 + p.payload;
		unsigned int total = 20 + ulen + p.extra;
		struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *d = (u8 *)skb_put(skb, total);
		memset(d, 0, total);
		struct ipv4_header *iph = (struct ipv4_header *)d;
		iph->ihl = 5;
		iph->version = 4;
		iph->ttl = 64;
		iph->protocol = (u8)p.proto;
		iph->tot_len = htons((u16)total);
		iph->saddr = PEER;
		iph->daddr = p.daddr;
		iph->check = ip_fast_csum(iph, 5);
		struct udphdr *uh = (struct udphdr *)(d + 20);
		uh->source = htons(6000);
		uh->dest = htons(p.dport);
		for (unsigned int i = 0; i < p.payload + p.extra; i++)
			d[28 + i] = (u8)(i * 7 + 1);
		bool lite = p.proto == IPPROTO_UDPLITE;
		int field = p.len_field >= 0 ? p.len_field : (lite ? 0 : (int)ulen);
		uh->len = htons((u16)field);
		if (p.sum == csum::good) {
			unsigned int cov = lite ? (field ? (unsigned int)field : ulen + p.extra) : ulen;
			unsigned int plen = lite ? ulen + p.extra : ulen;
			if (cov > plen)
				cov = plen;
			__sum16 c = csum_ipv4_pseudo_header(PEER, p.daddr, plen, (u8)p.proto, __csum_partial(uh, (int)cov, 0));
			uh->check = c ? c : 0xFFFF;
		} else if (p.sum == csum::bad) {
			uh->check = htons(0x1234);
		}
		if (p.corrupt >= 0)
			d[28 + p.corrupt] ^= 0x40;
		skb->dev = a;
		skb->pkt_type = PKT_TYPE_HOST;
		skb_reset_network_header(skb);
		skb_pull(skb, 20);
		skb_reset_transport_header(skb);
		if (p.daddr == A_BCAST) {
			// What the input route of a broadcast says; the route code's own tests cover finding it.
			static struct ipv4_route bcast;
			bcast.rt_flags = IPV4_RT_BROADCAST | IPV4_RT_LOCAL;
			skb_dst_set_noref(skb, &bcast.dst);
			return skb;
		}
		rcu_read_lock();
		EXPECT_EQ(ip_route_input_noref(skb, p.daddr, PEER, 0, a), 0);
		rcu_read_unlock();
		return skb;
	}
	int deliver(const pkt &p, struct sk_buff *skb = nullptr)
	{
		if (!skb)
			skb = build(p);
		rcu_read_lock();
		int rc = p.proto == IPPROTO_UDPLITE ? udplite_rcv(skb) : udp_rcv(skb);
		rcu_read_unlock();
		return rc;
	}
	// A read without waiting: the result, the message flags in *mflags.
	int recv(struct socket *s, size_t size, int flags = 0, std::string *data = nullptr, unsigned int *mflags = nullptr,
		 struct sockaddr_in *from = nullptr)
	{
		std::vector<char> buf(size ? size : 1);
		struct kvec vec = {buf.data(), size};
		struct msghdr msg = {};
		struct sockaddr_in sin = {};
		msg.msg_name = &sin;
		msg.msg_namelen = sizeof(sin);
		int rc = kernel_recvmsg(s, &msg, &vec, 1, size, flags | MSG_DONTWAIT);
		if (data && rc > 0)
			data->assign(buf.data(), std::min<size_t>((size_t)rc, size));
		if (mflags)
			*mflags = msg.msg_flags;
		if (from)
			*from = sin;
		return rc;
	}
};

struct counters {
	unsigned long v[(int)udp_mib::Count];
	explicit counters(bool lite = false)
	{
		memcpy(v, lite ? init_net.ipv4.mib.udplite : init_net.ipv4.mib.udp, sizeof(v));
	}
	unsigned long operator[](udp_mib f) const { return v[(int)f]; }
};

/* ---- Crafted packets ---- */

TEST_F(udp_receive, crafted_packets_count_and_deliver)
{
	struct socket *u = make(IPPROTO_UDP, 5000);
	struct socket *l = make(IPPROTO_UDPLITE, 5000);
	ASSERT_TRUE(u && l);

	struct {
		const char *what;
		pkt p;
		int read; // bytes the socket reads, -EAGAIN: nothing queued
		udp_mib counted;
		bool csum_error;
	} cases[] = {
		{"length field above the packet", {.payload = 20, .len_field = 40}, -EAGAIN, udp_mib::InErrors, false},
		{"length field below the header", {.payload = 20, .len_field = 6}, -EAGAIN, udp_mib::InErrors, false},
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
		counters before(lite);
		EXPECT_EQ(deliver(c.p), 0) << c.what;
		int got = recv(s, 200);
		EXPECT_EQ(got, c.read) << c.what;
		counters after(lite);
		EXPECT_EQ(after[c.counted], before[c.counted] + 1) << c.what;
		EXPECT_EQ(after[udp_mib::InCsumErrors], before[udp_mib::InCsumErrors] + (c.csum_error ? 1 : 0)) << c.what;
		if (c.counted == udp_mib::InErrors)
			EXPECT_EQ(after[udp_mib::InDatagrams], before[udp_mib::InDatagrams]) << c.what;
		else
			EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors]) << c.what;
	}
}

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
	sin.sin_addr.s_addr = A_ADDR;
	ASSERT_EQ(kernel_bind(other, (struct sockaddr *)&sin, sizeof(sin)), 0);

	EXPECT_EQ(deliver({.daddr = A_BCAST, .dport = 5100, .payload = 5}), 0);
	for (auto *x : s) {
		std::string d;
		EXPECT_EQ(recv(x, 100, 0, &d), 5);
		EXPECT_EQ(d, std::string("\x01\x08\x0f\x16\x1d", 5));
	}
	EXPECT_EQ(recv(other, 100), -EAGAIN) << "bound to another address";
	counters after;
	EXPECT_EQ(after[udp_mib::InDatagrams], mid[udp_mib::InDatagrams] + 3);
	EXPECT_EQ(after[udp_mib::IgnoredMulti], mid[udp_mib::IgnoredMulti]);
}

/* ---- Receive memory ---- */

TEST_F(udp_receive, receive_buffer_takes_one_datagram_past_its_limit)
{
	auto pages = [] { return atomic_long_read(&udp_memory_allocated) + udp_memory_per_cpu_fw_alloc; };
	long pool = pages();
	struct socket *s = make();
	struct sock *sk = s->sk;
	sk->sk_rcvbuf = 4096;
	counters before;
	for (int i = 0; i < 2; i++) {
		struct sk_buff *skb = build({.payload = 10});
		skb->truesize = 8192;
		deliver({}, skb);
	}
	counters after;
	EXPECT_EQ(after[udp_mib::RcvbufErrors], before[udp_mib::RcvbufErrors] + 1);
	EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors] + 1);
	EXPECT_EQ(sk_rmem_alloc_get(sk), 8192);
	EXPECT_EQ(pages(), pool + 2) << "two whole pages charged";
	close(s);
	rcu_test_end_grace_period();
	EXPECT_EQ(pages(), pool) << "all returned at close";
}

TEST_F(udp_receive, memory_returns_in_threshold_batches)
{
	struct socket *s = make();
	struct sock *sk = s->sk;
	for (int i = 0; i < 3; i++)
		deliver({.payload = 10});
	int charged = sk_rmem_alloc_get(sk);
	ASSERT_GT(charged, 0);
	int each = charged / 3;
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
	EXPECT_EQ(recv(s, 10, 0, nullptr, &mflags, &from), 10);
	EXPECT_TRUE(mflags & MSG_TRUNC);
	EXPECT_EQ(from.sin_family, AF_INET);
	EXPECT_EQ(from.sin_port, htons(6000));
	EXPECT_EQ(from.sin_addr.s_addr, PEER);
	deliver({.payload = 100});
	EXPECT_EQ(recv(s, 10, MSG_TRUNC, nullptr, &mflags), 100);
	deliver({.payload = 100});
	EXPECT_EQ(recv(s, 200, 0, nullptr, &mflags), 100);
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
	EXPECT_EQ(after[udp_mib::InDatagrams], before[udp_mib::InDatagrams] + 1);
	EXPECT_EQ(recv(s, 200), -EAGAIN);

	// A short buffer checks the whole sum before copying.
	deliver({.payload = 100, .corrupt = 99});
	deliver({.payload = 80});
	EXPECT_EQ(recv(s, 10), 10);
	EXPECT_EQ(recv(s, 200), -EAGAIN);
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
	EXPECT_EQ(recv(s, 10, MSG_PEEK, &d2), 10);
	EXPECT_EQ(s->sk->sk_peek_off, 20);
	EXPECT_NE(d, d2) << "the second peek starts at the offset";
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
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20, .len_field = 12});
	EXPECT_EQ(recv(l, 100), -EAGAIN) << "partial coverage refused";
	deliver({.proto = IPPROTO_UDPLITE, .dport = 5200, .payload = 20});
	EXPECT_EQ(recv(l, 100), 20) << "full coverage taken";
	counters after(true);
	EXPECT_EQ(after[udp_mib::InErrors], before[udp_mib::InErrors] + 1);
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

	auto icmp_error = [&](u16 local_port, u8 type, u8 code) {
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 16);
		u8 *d = (u8 *)skb_put(skb, 36);
		memset(d, 0, 36);
		d[0] = type;
		d[1] = code;
		struct ipv4_header *iph = (struct ipv4_header *)(d + 8);
		iph->ihl = 5;
		iph->version = 4;
		iph->protocol = IPPROTO_UDP;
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
	EXPECT_EQ(icmp_error(5399, 3, 3), -ENOENT);
	EXPECT_EQ(init_net.ipv4.mib.icmp[(int)icmp_mib::InErrors], icmp_in + 1);
	EXPECT_EQ(recv(c, 10), -ECONNREFUSED) << "the reader takes the error";
	EXPECT_EQ(c->sk->sk_err, 0);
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
	EXPECT_FALSE(udp_poll(&f, s, nullptr) & EPOLLIN) << "blocking: only a bad datagram";
	EXPECT_EQ(sk_rmem_alloc_get(s->sk), 0) << "freed and its memory returned";

	deliver({.payload = 100, .corrupt = 3});
	EXPECT_EQ(udp_ioctl(s->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_TRUE(skb_queue_empty(&udp_sk(s->sk)->reader_queue) && skb_queue_empty(&s->sk->sk_receive_queue));

	deliver({.payload = 100, .corrupt = 3});
	deliver({.payload = 77});
	EXPECT_EQ(udp_ioctl(s->sk, SIOCINQ, &n), 0);
	EXPECT_EQ(n, 77) << "the first good datagram";
	EXPECT_TRUE(udp_poll(&f, s, nullptr) & EPOLLIN);
	EXPECT_EQ(udp_ioctl(s->sk, SIOCOUTQ, &n), 0);
	EXPECT_EQ(n, 0);
	EXPECT_EQ(udp_ioctl(s->sk, 0x1234, &n), -ENOIOCTLCMD);
}

TEST_F(udp_receive, pool_limits)
{
	EXPECT_GE(sysctl_udp_mem[1], 128);
	EXPECT_EQ(sysctl_udp_mem[0], sysctl_udp_mem[1] / 4 * 3);
	EXPECT_EQ(sysctl_udp_mem[2], 2 * sysctl_udp_mem[0]);
	EXPECT_EQ(udp_prot.sysctl_mem, sysctl_udp_mem);
	EXPECT_EQ(udplite_prot.memory_allocated, udp_prot.memory_allocated) << "one pool";
}

} // namespace
