// IPv6 sockets in the shared connection tables: where the established
// hash puts them, which listener a packet finds, socket-lookup programs,
// and the connect-time uniqueness check with TIME_WAIT recycling.
#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "support/ksk_lookup.h"
#include <net/tcp.h>
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/smp.h>

namespace {

struct in6_addr a6(u16 last, u16 first = 0x2001, u16 second = 0x0db8)
{
	struct in6_addr a = {};
	a.s6_addr[0] = (u8)(first >> 8);
	a.s6_addr[1] = (u8)first;
	a.s6_addr[2] = (u8)(second >> 8);
	a.s6_addr[3] = (u8)second;
	a.s6_addr[14] = (u8)(last >> 8);
	a.s6_addr[15] = (u8)last;
	return a;
}
const struct in6_addr LOCAL = a6(1), PEER = a6(9), ANY = {};

struct inet6_tables : ::testing::Test {
	std::vector<struct sock *> socks;

	static void SetUpTestSuite() { ktcp_boot(); }
	void TearDown() override
	{
		for (struct sock *sk : socks) {
			if (sk_hashed(sk))
				inet_unhash(sk);
			inet_sk_set_state(sk, SK_ST_CLOSE);
			if (inet_csk(sk)->icsk_bind_hash)
				inet_put_port(sk);
			// The listeners here were given a port without a bind bucket.
			sk->skc_num = 0;
			sk->sk_socket = nullptr;
			tcp_close(sk, 0);
		}
	}
	// An IPv6 TCP socket with local address and port (not in any table), on no CPU.
	struct sock *sock(const struct in6_addr &local, u16 port, int dev = 0)
	{
		struct sock *sk = ktcp_sock();
		sk->skc_family = AF_INET6;
		sk->skc_v6_rcv_saddr = local;
		sk->skc_rcv_saddr = htonl(IPV6_BOUND_V4_MARKER);
		sk->skc_num = port;
		inet_sk(sk)->inet_sport = htons(port);
		sk->skc_bound_dev_if = dev;
		sk->skc_incoming_cpu = -1;
		socks.push_back(sk);
		return sk;
	}
	struct sock *listener(const struct in6_addr &local, u16 port, int dev = 0)
	{
		struct sock *sk = sock(local, port, dev);
		inet_sk_set_state(sk, SK_ST_LISTEN);
		EXPECT_EQ(inet6_hash(sk), 0);
		return sk;
	}
	static void peer(struct sock *sk, const struct in6_addr &addr, u16 port)
	{
		sk->skc_v6_daddr = addr;
		sk->skc_dport = htons(port);
	}
	static struct sock *listen_lookup(const struct in6_addr &daddr, u16 port, int dif = 0)
	{
		return inet6_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, &PEER, htons(40000), &daddr, port, dif,
					     0);
	}
	static struct sock *est_lookup(const struct in6_addr &saddr, u16 sport, const struct in6_addr &daddr, u16 dport,
				       int dif = 0)
	{
		return __inet6_lookup_established(&init_net, &tcp_hashinfo, &saddr, htons(sport), &daddr, dport, dif, 0);
	}
};

TEST_F(inet6_tables, exact_and_bound_listeners_win)
{
	struct sock *any = listener(ANY, 7000);
	struct sock *exact = listener(LOCAL, 7000);
	// Found in the first scan; the :: one only serves other addresses.
	EXPECT_EQ(listen_lookup(LOCAL, 7000), exact);
	EXPECT_EQ(listen_lookup(a6(2), 7000), any);
	EXPECT_EQ(listen_lookup(LOCAL, 7001), nullptr);

	// Same address, one bound to the incoming device: it scores 2 against 1.
	struct sock *unbound = listener(LOCAL, 7100);
	struct sock *bound = listener(LOCAL, 7100, 5);
	EXPECT_EQ(listen_lookup(LOCAL, 7100, 5), bound);
	EXPECT_EQ(listen_lookup(LOCAL, 7100, 6), unbound);
	// Being this CPU's socket adds one: still below a bound one, above another unbound one.
	unbound->skc_incoming_cpu = raw_smp_processor_id();
	EXPECT_EQ(listen_lookup(LOCAL, 7100, 5), bound);
	EXPECT_EQ(listen_lookup(LOCAL, 7100, 6), unbound);
}

TEST_F(inet6_tables, native_and_mapped_peers_hash_by_their_family)
{
	// A native socket inserted by the shared code is found by the IPv6 lookup.
	struct sock *native = sock(LOCAL, 7200);
	peer(native, PEER, 41000);
	inet_sk_set_state(native, SK_ST_ESTABLISHED);
	ASSERT_EQ(inet6_hash(native), 0);
	EXPECT_EQ(native->skc_hash, inet6_ehashfn(&init_net, &LOCAL, 7200, &PEER, htons(41000)));
	struct sock *found = est_lookup(PEER, 41000, LOCAL, 7200);
	EXPECT_EQ(found, native);
	if (found)
		sock_gen_put(found);
	// The tuple, the ports and the device must all match.
	EXPECT_EQ(est_lookup(PEER, 41001, LOCAL, 7200), nullptr);
	EXPECT_EQ(est_lookup(a6(8), 41000, LOCAL, 7200), nullptr);
	native->skc_bound_dev_if = 4;
	EXPECT_EQ(est_lookup(PEER, 41000, LOCAL, 7200, 3), nullptr);
	found = est_lookup(PEER, 41000, LOCAL, 7200, 4);
	EXPECT_EQ(found, native);
	if (found)
		sock_gen_put(found);

	// A socket talking to ::ffff:10.0.0.9 is an IPv4 connection to the IPv4 lookup.
	struct in6_addr mapped = {}, mapped_local = {};
	mapped.s6_addr32[2] = mapped_local.s6_addr32[2] = htonl(0xffff);
	mapped.s6_addr32[3] = htonl(0x0a000009);
	mapped_local.s6_addr32[3] = htonl(0x0a000001);
	struct sock *v4 = sock(mapped_local, 7201);
	v4->skc_rcv_saddr = htonl(0x0a000001);
	v4->skc_daddr = htonl(0x0a000009);
	peer(v4, mapped, 41000);
	inet_sk_set_state(v4, SK_ST_ESTABLISHED);
	ASSERT_EQ(inet6_hash(v4), 0);
	found = __inet_lookup_established(&init_net, &tcp_hashinfo, htonl(0x0a000009), htons(41000), htonl(0x0a000001),
					  7201, 0, 0);
	EXPECT_EQ(found, v4);
	if (found)
		sock_gen_put(found);
}

TEST_F(inet6_tables, a_dying_socket_is_not_returned)
{
	struct sock *sk = sock(LOCAL, 7300);
	peer(sk, PEER, 42000);
	inet_sk_set_state(sk, SK_ST_ESTABLISHED);
	ASSERT_EQ(inet6_hash(sk), 0);
	// With its last reference gone the lookup must not revive it.
	unsigned int refs = refcount_read(&sk->skc_refcnt);
	refcount_set(&sk->skc_refcnt, 0);
	EXPECT_EQ(est_lookup(PEER, 42000, LOCAL, 7300), nullptr);
	refcount_set(&sk->skc_refcnt, refs);
	// inet6_lookup holds whatever it returns, listeners included.
	struct sock *l = listener(ANY, 7301);
	unsigned int lrefs = refcount_read(&l->skc_refcnt);
	struct sock *got = inet6_lookup(&init_net, &tcp_hashinfo, nullptr, 0, &PEER, htons(1), &LOCAL, htons(7301), 0);
	ASSERT_EQ(got, l);
	EXPECT_EQ(refcount_read(&l->skc_refcnt), lrefs + 1);
	sock_put(got);
}

TEST_F(inet6_tables, lookup_programs_see_the_packet)
{
	struct sock *l = listener(ANY, 7400);
	u32 peer_last, local_first;
	memcpy(&peer_last, &PEER.s6_addr[12], 4);
	memcpy(&local_first, &LOCAL.s6_addr[0], 4);
	// Each program drops only when its one field holds the packet's value.
	const struct {
		s16 off;
		u32 value;
	} fields[] = {
		{KSK_LOOKUP_OFF(family), AF_INET6},
		{KSK_LOOKUP_OFF(protocol), IPPROTO_TCP},
		{KSK_LOOKUP_OFF(remote_ip6) + 12, peer_last},
		{KSK_LOOKUP_OFF(local_ip6), local_first},
		{KSK_LOOKUP_OFF(remote_port), htons(40000)},
		{KSK_LOOKUP_OFF(local_port), 7400},
		{KSK_LOOKUP_OFF(ingress_ifindex), 4},
		{KSK_LOOKUP_OFF(remote_ip4), 0},
	};
	for (const auto &f : fields) {
		{
			ksk_lookup::attached progs;
			progs.add(ksk_lookup::drop_if(f.off, BPF_W, f.value)).attach();
			EXPECT_EQ(listen_lookup(LOCAL, 7400, 4), nullptr) << "refused, offset " << f.off;
		}
		ksk_lookup::attached progs;
		progs.add(ksk_lookup::drop_if(f.off, BPF_W, f.value + 1)).attach();
		EXPECT_EQ(listen_lookup(LOCAL, 7400, 4), l) << "offset " << f.off;
	}
}

TEST_F(inet6_tables, lookup_programs_pick_a_socket)
{
	struct sock *l = listener(ANY, 7401);
	struct sock *picked = listener(a6(77), 7500);
	ksk_lookup::attached progs;
	int runs = 0;
	progs.add([&](struct bpf_sk_lookup_kern *) {
		runs++;
		return SK_DROP;
	});
	progs.attach(false);
	EXPECT_EQ(listen_lookup(LOCAL, 7401), l) << "switched off";
	EXPECT_EQ(runs, 0);
	progs.attach();
	EXPECT_EQ(listen_lookup(LOCAL, 7401), nullptr) << "dropped and nothing chosen";
	struct inet_hashinfo *own = init_net.ipv4.tcp_death_row.hashinfo;
	struct inet_hashinfo other = {};
	init_net.ipv4.tcp_death_row.hashinfo = &other;
	EXPECT_EQ(listen_lookup(LOCAL, 7401), l) << "not the namespace's tables";
	init_net.ipv4.tcp_death_row.hashinfo = own;
	EXPECT_EQ(runs, 1);
	// A later program's choice wins over an earlier drop; a dual-stack choice is not asked about.
	progs.add(ksk_lookup::assigning(picked)).attach();
	EXPECT_EQ(listen_lookup(LOCAL, 7401), picked);
	struct sock *res = nullptr;
	bool no_reuseport = true;
	ASSERT_TRUE(inet6_sk_lookup_prog_run(&init_net, IPPROTO_TCP, &PEER, htons(1), &LOCAL, 7401, 0, &res,
					     &no_reuseport));
	EXPECT_EQ(res, picked);
	EXPECT_FALSE(no_reuseport);
	progs.detach();
	EXPECT_FALSE(inet6_sk_lookup_prog_run(&init_net, IPPROTO_TCP, &PEER, htons(1), &LOCAL, 7401, 0, &res,
					      &no_reuseport));
}

int take_over(struct sock *sk, struct sock *sktw, void *twp)
{
	(void)sk, (void)twp;
	sock_hold(sktw);
	return 1;
}

TEST_F(inet6_tables, time_wait_tuples_are_recycled_full_ones_refuse)
{
	struct inet_tw_row *dr = &init_net.ipv4.tcp_death_row;
	int *range = init_net.ipv4.inet.ip_local_ports_range;
	int lo = range[0], hi = range[1];
	range[0] = range[1] = 45100;
	auto connect = [&](struct sock *sk) { return inet6_hash_connect(dr, sk); };

	// A full socket owns the only port's tuple: the port is unavailable.
	struct sock *full = sock(LOCAL, 0);
	peer(full, PEER, 443);
	inet_sk_set_state(full, SK_ST_SYN_SENT);
	ASSERT_EQ(connect(full), 0);
	EXPECT_EQ(full->skc_num, 45100);
	struct sock *other = sock(LOCAL, 0);
	peer(other, PEER, 443);
	inet_sk_set_state(other, SK_ST_SYN_SENT);
	EXPECT_EQ(connect(other), -EADDRNOTAVAIL);
	EXPECT_TRUE(sk_unhashed(other));

	// The same tuple in TIME_WAIT: taken over only when the TIME_WAIT test allows it.
	struct inet_timewait_sock *tw = inet_twsk_alloc(full, dr, SK_ST_TIME_WAIT);
	ASSERT_TRUE(tw);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	inet_twsk_hashdance(tw, full, &tcp_hashinfo);
	inet_put_port(full);
	EXPECT_EQ(connect(other), -EADDRNOTAVAIL);

	auto *ops = tcp_prot.twsk_prot;
	auto saved = ops->twsk_unique;
	ops->twsk_unique = take_over;
	unsigned long recycled = ktcp_mib("TWRecycled");
	EXPECT_EQ(connect(other), 0);
	ops->twsk_unique = saved;
	range[0] = lo;
	range[1] = hi;
	EXPECT_EQ(other->skc_num, 45100);
	EXPECT_EQ(ktcp_mib("TWRecycled"), recycled + 1);
	struct sock *found = est_lookup(PEER, 443, LOCAL, 45100);
	EXPECT_EQ(found, other);
	if (found)
		sock_gen_put(found);
	EXPECT_EQ(refcount_read(&dr->tw_refcount), 1u);
}

} // namespace
