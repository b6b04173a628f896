// TCP's socket tables and ports: bind's conflict rules and free-port
// search, the established and listening lookups, TIME_WAIT socks, TCP's
// start-up sizes, per-namespace tables and /proc/net/tcp.
#include <string>
#include <vector>
#include <set>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktcp.h"
#include "support/ksockproto.h"
#include "support/ksk_lookup.h"
#include <net/tcp.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/inet_connection_sock.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/sprintf.h>
#include <zelvo/slab.h>
#include <zelvo/nsproxy.h>
#include <zelvo/user_namespace.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/socket_numbers.h>

extern "C" u32 __real__Z22__get_random_u32_belowj(u32 ceil);
// The search start, fixed by a test when set (else the real draw).
static long fixed_offset = -1;
extern "C" u32 __wrap__Z22__get_random_u32_belowj(u32 ceil)
{
	if (fixed_offset >= 0)
		return (u32)fixed_offset % ceil;
	return __real__Z22__get_random_u32_belowj(ceil);
}

namespace {

constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d); }

struct inet_tables : ::testing::Test {
	std::vector<struct sock *> socks;
	std::vector<ksock_socket *> owners;

	static void SetUpTestSuite()
	{
		ktcp_boot();
	}
	void SetUp() override
	{
		fixed_offset = -1;
		// The start-up default: these tests boot TCP alone, without the family's per-namespace settings.
		set_range(32768, 60999);
	}
	void TearDown() override
	{
		for (struct sock *sk : socks) {
			if (sk_hashed(sk))
				inet_unhash(sk);
			inet_sk_set_state(sk, SK_ST_CLOSE);
			if (inet_csk(sk)->icsk_bind_hash)
				inet_put_port(sk);
			sk->sk_socket = nullptr;
			tcp_close(sk, 0);
		}
		for (ksock_socket *o : owners)
			delete o;
		fixed_offset = -1;
		set_range(32768, 60999);
	}
	static void set_range(int lo, int hi)
	{
		init_net.ipv4.inet.ip_local_ports_range[0] = lo;
		init_net.ipv4.inet.ip_local_ports_range[1] = hi;
	}
	// A CLOSED IPv4 TCP socket bound to no port, with the given address and settings.
	struct sock *sock(__be32 a = 0, int reuse = 0, bool reuseport = false, int dev = 0, int uid = -1,
			  struct net_namespace *net = &init_net)
	{
		struct sock *sk = ktcp_sock(net);
		sk->skc_rcv_saddr = inet_sk(sk)->inet_saddr = a;
		sk->skc_reuse = (u8)reuse;
		sk->skc_reuseport = reuseport;
		sk->skc_bound_dev_if = dev;
		if (uid >= 0) {
			auto *o = new ksock_socket();
			o->obj.vfs_inode.i_owner_uid = (kuid_t)uid;
			sk->sk_socket = &o->sock;
			owners.push_back(o);
		}
		socks.push_back(sk);
		return sk;
	}
	static struct sock *sock6(struct sock *sk, const struct in6_addr &a, bool v6only)
	{
		sk->skc_family = AF_INET6;
		sk->skc_v6_rcv_saddr = a;
		sk->skc_ipv6only = v6only;
		return sk;
	}
	static int bind(struct sock *sk, unsigned short port)
	{
		int err = inet_csk_get_port(sk, port);
		if (!err)
			inet_sk(sk)->inet_sport = htons(sk->skc_num);
		return err;
	}
	// Makes sk a listener in the listening table (as listen would).
	static void listen(struct sock *sk)
	{
		inet_sk_set_state(sk, SK_ST_LISTEN);
		ASSERT_EQ(inet_hash(sk), 0);
	}
	// Makes sk a connected socket to (daddr, dport) in the established table.
	static void establish(struct sock *sk, __be32 daddr, u16 dport)
	{
		sk->skc_daddr = daddr;
		sk->skc_dport = htons(dport);
		inet_sk_set_state(sk, SK_ST_ESTABLISHED);
		ASSERT_EQ(inet_hash(sk), 0);
	}
};

/* ---- Bind conflicts ---- */

struct conflict_case {
	const char *name;
	// First socket: address, reuse, port reuse, device, owner, listening.
	__be32 a1;
	int reuse1;
	bool rp1;
	int dev1;
	int uid1;
	bool listen1;
	__be32 a2;
	int reuse2;
	bool rp2;
	int dev2;
	int uid2;
	int result;
};

TEST_F(inet_tables, bind_conflict_rules)
{
	const __be32 ten = addr(10, 0, 0, 1);
	const conflict_case cases[] = {
		{"wildcard vs specific", 0, 0, false, 0, 0, false, ten, 0, false, 0, 0, -EADDRINUSE},
		{"specific vs wildcard", ten, 0, false, 0, 0, false, 0, 0, false, 0, 0, -EADDRINUSE},
		{"both reuse, none listening", 0, 1, false, 0, 0, false, ten, 1, false, 0, 0, 0},
		{"both reuse, wildcard listening", 0, 1, false, 0, 0, true, ten, 1, false, 0, 0, -EADDRINUSE},
		{"port reuse, same owner", ten, 0, true, 0, 1000, false, ten, 0, true, 0, 1000, 0},
		{"port reuse, other owner", ten, 0, true, 0, 1000, false, ten, 0, true, 0, 2000, -EADDRINUSE},
		{"devices A and B", ten, 0, false, 3, 0, false, ten, 0, false, 5, 0, 0},
		{"device A and unbound", ten, 0, false, 3, 0, false, ten, 0, false, 0, 0, -EADDRINUSE},
		{"different addresses", ten, 0, false, 0, 0, false, addr(10, 0, 0, 2), 0, false, 0, 0, 0},
	};
	unsigned short port = 7000;
	for (const auto &c : cases) {
		struct sock *s1 = sock(c.a1, c.reuse1, c.rp1, c.dev1, c.uid1);
		if (c.listen1)
			inet_sk_set_state(s1, SK_ST_LISTEN);
		ASSERT_EQ(bind(s1, port), 0) << c.name;
		struct sock *s2 = sock(c.a2, c.reuse2, c.rp2, c.dev2, c.uid2);
		EXPECT_EQ(bind(s2, port), c.result) << c.name;
		if (c.listen1)
			inet_sk_set_state(s1, SK_ST_CLOSE);
		port++;
	}
}

TEST_F(inet_tables, ipv6_only_wildcard_and_mapped_wildcard)
{
	struct in6_addr any6 = {};
	struct in6_addr mapped_any = {};
	mapped_any.s6_addr32[2] = htonl(0xffff);

	// [::] IPv6-only leaves 0.0.0.0 of the same port free; without the flag it does not.
	struct sock *v6only = sock6(sock(), any6, true);
	ASSERT_EQ(bind(v6only, 7100), 0);
	EXPECT_EQ(bind(sock(), 7100), 0);

	struct sock *dual = sock6(sock(), any6, false);
	ASSERT_EQ(bind(dual, 7101), 0);
	EXPECT_EQ(bind(sock(), 7101), -EADDRINUSE);

	// ::ffff:0.0.0.0 is IPv4's wildcard: 10.0.0.1 of that port collides with it.
	struct sock *mapped = sock6(sock(), mapped_any, false);
	ASSERT_EQ(bind(mapped, 7102), 0);
	EXPECT_EQ(bind(sock(addr(10, 0, 0, 1)), 7102), -EADDRINUSE);
}

TEST_F(inet_tables, a_time_wait_owner_never_blocks_port_reuse)
{
	struct sock *full = sock(addr(10, 0, 0, 1), 0, true, 0, 1000);
	ASSERT_EQ(bind(full, 7200), 0);
	establish(full, addr(10, 0, 0, 9), 80);
	struct inet_timewait_sock *tw = inet_twsk_alloc(full, &init_net.ipv4.tcp_death_row, SK_ST_TIME_WAIT);
	ASSERT_TRUE(tw);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	inet_twsk_hashdance(tw, full, &tcp_hashinfo);
	inet_put_port(full);

	// Another owner with port reuse may take the port from the TIME_WAIT sock.
	EXPECT_EQ(bind(sock(addr(10, 0, 0, 1), 0, true, 0, 2000), 7200), 0);
	// The taker's reference, as a lookup gives it.
	refcount_inc(&tw->tw_refcnt);
	inet_twsk_deschedule_put(tw);
}

TEST_F(inet_tables, reserved_ports_bind_explicitly_but_are_never_chosen)
{
	unsigned long *map = (unsigned long *)kzalloc(65536 / 8, GFP_KERNEL);
	unsigned long *old = init_net.ipv4.inet.sysctl_local_reserved_ports;
	init_net.ipv4.inet.sysctl_local_reserved_ports = map;
	set_range(40000, 40003);
	for (int p = 40000; p <= 40002; p++)
		__set_bit(p, map);

	EXPECT_EQ(bind(sock(), 40001), 0);
	for (int i = 0; i < 4; i++) {
		struct sock *sk = sock();
		int err = bind(sk, 0);
		if (i == 0) {
			EXPECT_EQ(err, 0);
			EXPECT_EQ(sk->skc_num, 40003);
		} else {
			EXPECT_EQ(err, -EADDRINUSE);
		}
	}
	init_net.ipv4.inet.sysctl_local_reserved_ports = old;
	kfree(map);
}

/* ---- The free-port search ---- */

TEST_F(inet_tables, search_scans_odd_offsets_then_even)
{
	// 32768..60999: 28232 candidates; from offset 1 (odd) the first half of the
	// ports taken are all odd offsets, then the even ones follow.
	set_range(32768, 32775);
	fixed_offset = 0;
	std::vector<int> order;
	for (int i = 0; i < 8; i++) {
		struct sock *sk = sock();
		ASSERT_EQ(bind(sk, 0), 0);
		order.push_back(sk->skc_num);
	}
	EXPECT_EQ(order, (std::vector<int>{32769, 32771, 32773, 32775, 32768, 32770, 32772, 32774}));
	EXPECT_EQ(bind(sock(), 0), -EADDRINUSE);
}

TEST_F(inet_tables, search_remaining_and_a_one_port_range)
{
	// A draw of 28230 (even) becomes offset 28231: the last odd offset of 28232.
	fixed_offset = 28230;
	struct sock *sk = sock();
	ASSERT_EQ(bind(sk, 0), 0);
	EXPECT_EQ(sk->skc_num, 32768 + 28231);

	set_range(45000, 45000);
	struct sock *only = sock();
	ASSERT_EQ(bind(only, 0), 0);
	EXPECT_EQ(only->skc_num, 45000);
	EXPECT_EQ(bind(sock(), 0), -EADDRINUSE);
}

TEST_F(inet_tables, address_reuse_searches_the_lower_half_first)
{
	// 40000..40015: half = 40000 + (16 / 4) * 2 = 40008.
	set_range(40000, 40015);
	fixed_offset = 0;
	std::vector<int> ports;
	for (int i = 0; i < 10; i++) {
		struct sock *sk = sock(0, 1);
		inet_sk_set_state(sk, SK_ST_LISTEN); // listening: no sharing, every bind takes a new port
		ASSERT_EQ(bind(sk, 0), 0);
		ports.push_back(sk->skc_num);
	}
	for (int i = 0; i < 8; i++)
		EXPECT_LT(ports[i], 40008) << i;
	EXPECT_GE(ports[8], 40008);
	EXPECT_GE(ports[9], 40008);
}

TEST_F(inet_tables, release_frees_the_buckets)
{
	struct sock *sk = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(sk, 7300), 0);
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	ASSERT_TRUE(tb);
	EXPECT_EQ(tb->port, 7300);
	EXPECT_EQ(inet_csk(sk)->icsk_bind2_hash->rcv_saddr, addr(10, 0, 0, 1));
	inet_put_port(sk);
	EXPECT_FALSE(inet_csk(sk)->icsk_bind_hash);
	EXPECT_EQ(sk->skc_num, 0);
	// The port is free again for a conflicting bind.
	EXPECT_EQ(bind(sock(), 7300), 0);
}

/* ---- Lookups ---- */

TEST_F(inet_tables, listener_choice)
{
	struct sock *specific = sock(addr(10, 0, 0, 1)), *wild = sock();
	ASSERT_EQ(bind(specific, 80), 0);
	ASSERT_EQ(bind(wild, 80), -EADDRINUSE);
	wild->skc_reuse = 1;
	specific->skc_reuse = 1;
	// Listeners only: reuse lets them share the port as long as the addresses differ.
	inet_put_port(specific);
	ASSERT_EQ(bind(specific, 80), 0);
	ASSERT_EQ(bind(wild, 80), 0);
	listen(specific);
	listen(wild);

	EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, addr(1, 2, 3, 4), htons(999),
					 addr(10, 0, 0, 1), 80, 1, 0),
		  specific);
	EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, addr(1, 2, 3, 4), htons(999),
					 addr(10, 0, 0, 2), 80, 1, 0),
		  wild);
}

TEST_F(inet_tables, listener_device_rule_and_scores)
{
	struct sock *on3 = sock(0, 1, false, 3);
	ASSERT_EQ(bind(on3, 81), 0);
	listen(on3);
	// A packet from device 5 whose layer-3 master is 3 reaches the socket bound to 3.
	EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, addr(1, 2, 3, 4), htons(9), 0, 81, 5, 3),
		  on3);
	EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, addr(1, 2, 3, 4), htons(9), 0, 81, 6, 0),
		  nullptr);
	inet_unhash(on3);

	// IPv4 outranks a dual-stack IPv6 listener of the same address (inserted first, at the head).
	struct sock *v4 = sock(0, 1), *dual = sock(0, 1);
	ASSERT_EQ(bind(v4, 82), 0);
	listen(v4);
	dual->skc_family = AF_INET6;
	ASSERT_EQ(bind(dual, 82), 0);
	listen(dual);
	EXPECT_EQ(__inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, addr(1, 2, 3, 4), htons(9),
					 addr(10, 0, 0, 5), 82, 1, 0),
		  v4);
}

TEST_F(inet_tables, established_lookup_takes_a_reference)
{
	struct sock *sk = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(sk, 5000), 0);
	establish(sk, addr(10, 0, 0, 9), 6000);

	int before = (int)refcount_read(&sk->skc_refcnt);
	struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(6000),
						       addr(10, 0, 0, 1), 5000, 1, 0);
	ASSERT_EQ(found, sk);
	EXPECT_EQ((int)refcount_read(&sk->skc_refcnt), before + 1);
	sock_gen_put(found);
	EXPECT_EQ(__inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(6001),
					    addr(10, 0, 0, 1), 5000, 1, 0),
		  nullptr);

}

/* ---- Socket-lookup programs ---- */

using ksk_lookup::attached;
#define LK(f) KSK_LOOKUP_OFF(f)

const __be32 SKL_LOCAL = addr(10, 0, 0, 1), SKL_PEER = addr(10, 0, 0, 9);

struct sk_lookup_tables : inet_tables {
	// A listener bound to (a, port); port-sharing ones of one owner form a group.
	struct sock *listener(__be32 a, u16 port, bool reuseport = false)
	{
		struct sock *sk = sock(a, 1, reuseport, 0, reuseport ? 1000 : -1);
		EXPECT_EQ(bind(sk, port), 0);
		listen(sk);
		return sk;
	}
	// The listener a packet from SKL_PEER:40000 to SKL_LOCAL:port on device 3 finds.
	static struct sock *lookup(u16 port)
	{
		return __inet_lookup_listener(&init_net, &tcp_hashinfo, nullptr, 0, SKL_PEER, htons(40000), SKL_LOCAL,
					      port, 3, 0);
	}
};

TEST_F(sk_lookup_tables, programs_see_the_packet)
{
	struct sock *l = listener(0, 7400);
	// Each program drops only when its one field holds the packet's value.
	const struct {
		s16 off;
		u8 size;
		u32 value;
	} fields[] = {
		{LK(family), BPF_W, AF_INET},
		{LK(protocol), BPF_W, IPPROTO_TCP},
		{LK(remote_ip4), BPF_W, SKL_PEER},
		{LK(local_ip4), BPF_W, SKL_LOCAL},
		{LK(remote_port), BPF_W, htons(40000)},
		{LK(local_port), BPF_W, 7400},
		{LK(ingress_ifindex), BPF_W, 3},
		// An IPv4 packet has no IPv6 addresses.
		{LK(remote_ip6) + 12, BPF_W, 0},
		{LK(local_ip6), BPF_W, 0},
	};
	for (const auto &f : fields) {
		{
			attached progs;
			progs.add(ksk_lookup::drop_if(f.off, f.size, f.value)).attach();
			EXPECT_EQ(lookup(7400), nullptr) << "a drop refuses the listener, offset " << f.off;
		}
		attached progs;
		progs.add(ksk_lookup::drop_if(f.off, f.size, f.value + 1)).attach();
		EXPECT_EQ(lookup(7400), l) << "offset " << f.off;
	}
}

TEST_F(sk_lookup_tables, the_last_passing_choice_wins)
{
	struct sock *l = listener(0, 7401);
	struct sock *p = listener(SKL_LOCAL, 7501), *q = listener(SKL_LOCAL, 7502);
	const u32 PASS = SK_PASS, DROP = SK_DROP;
	auto pass = [](struct bpf_sk_lookup_kern *) { return SK_PASS; };
	auto drop = [](struct bpf_sk_lookup_kern *) { return SK_DROP; };
	s64 err = 0;
	struct case_t {
		const char *what;
		std::vector<ksk_lookup::body_fn> chain;
		struct sock *want;
	} cases[] = {
		{"passing without a choice: the tables answer", {pass}, l},
		{"a choice, for another port", {ksk_lookup::assigning(p)}, p},
		{"a choice outlasts an earlier drop", {drop, ksk_lookup::assigning(p)}, p},
		{"and a later one", {ksk_lookup::assigning(p), drop}, p},
		{"a drop and no choice: refused", {pass, drop, pass}, nullptr},
		{"a dropping program's choice does not count", {ksk_lookup::assigning(p, 0, DROP)}, nullptr},
		{"a replacement", {ksk_lookup::assigning(p), ksk_lookup::assigning(q, 1)}, q},
		{"no replacement without the flag", {ksk_lookup::assigning(p), ksk_lookup::assigning(q, 0, PASS, &err)}, p},
		// Clearing the choice and passing leaves the earlier one.
		{"a cleared choice", {ksk_lookup::assigning(p), ksk_lookup::assigning(nullptr, 1)}, p},
	};
	for (case_t &c : cases) {
		attached progs;
		for (auto &fn : c.chain)
			progs.add(fn);
		progs.attach();
		EXPECT_EQ(lookup(7401), c.want) << c.what;
	}
	EXPECT_EQ(err, -EEXIST);

	// Each program sees the choice so far, restored after one that cleared it.
	struct sock *seen = nullptr;
	attached progs;
	progs.add(ksk_lookup::assigning(p))
		.add(ksk_lookup::assigning(nullptr, 1, DROP))
		.add([&](struct bpf_sk_lookup_kern *ctx) {
			seen = ctx->selected_sk;
			return SK_PASS;
		})
		.attach();
	EXPECT_EQ(lookup(7401), p);
	EXPECT_EQ(seen, p);
}

TEST_F(sk_lookup_tables, a_group_member_gives_way_unless_asked_not_to)
{
	struct sock *a = listener(SKL_LOCAL, 7600, true), *b = listener(SKL_LOCAL, 7600, true);
	ASSERT_TRUE(a->sk_reuseport_cb && a->sk_reuseport_cb == b->sk_reuseport_cb);
	struct sock *group = inet_lookup_reuseport(&init_net, a, nullptr, 0, SKL_PEER, htons(40000), SKL_LOCAL, 7600);
	ASSERT_TRUE(group == a || group == b);
	struct sock *other = group == a ? b : a;
	const u32 REPLACE = 1, NO_REUSEPORT = 2;
	{
		attached progs;
		progs.add(ksk_lookup::assigning(other)).attach();
		EXPECT_EQ(lookup(7600), group);
	}
	{
		attached progs;
		progs.add(ksk_lookup::assigning(other, NO_REUSEPORT)).attach();
		EXPECT_EQ(lookup(7600), other);
	}
	{
		// A checked program re-assigning the choice it sees, without port reuse.
		attached progs;
		progs.add(ksk_lookup::assigning(other)).add(ksk_lookup::reassign(REPLACE | NO_REUSEPORT)).attach();
		EXPECT_EQ(lookup(7600), other);
	}
	{
		// The wish is the latest choice's.
		attached progs;
		progs.add(ksk_lookup::assigning(other, NO_REUSEPORT)).add(ksk_lookup::reassign(REPLACE)).attach();
		EXPECT_EQ(lookup(7600), group);
	}
}

TEST_F(sk_lookup_tables, programs_run_only_when_switched_on_and_for_the_namespaces_tables)
{
	struct sock *l = listener(0, 7402);
	attached progs;
	int runs = 0;
	progs.add([&](struct bpf_sk_lookup_kern *) {
		runs++;
		return SK_DROP;
	});
	progs.attach(false);
	EXPECT_EQ(lookup(7402), l) << "switched off";
	EXPECT_EQ(runs, 0);
	progs.attach();
	struct inet_hashinfo *own = init_net.ipv4.tcp_death_row.hashinfo;
	ASSERT_EQ(own, &tcp_hashinfo);
	struct inet_hashinfo other = {};
	init_net.ipv4.tcp_death_row.hashinfo = &other;
	EXPECT_EQ(lookup(7402), l) << "other tables";
	init_net.ipv4.tcp_death_row.hashinfo = own;
	EXPECT_EQ(runs, 0);
	// Runs are counted while statistics are on.
	atomic_set(&bpf_stats_enabled_key.enabled, 1);
	EXPECT_EQ(lookup(7402), nullptr);
	atomic_set(&bpf_stats_enabled_key.enabled, 0);
	EXPECT_EQ(runs, 1);
	struct bpf_prog_kstats st;
	bpf_prog_read_stats(progs.progs[0], &st);
	EXPECT_EQ(st.cnt, 1u);
	// The established table is asked first and is no business of theirs.
	struct sock *e = sock(SKL_LOCAL);
	ASSERT_EQ(bind(e, 7403), 0);
	establish(e, SKL_PEER, 40000);
	struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, SKL_PEER, htons(40000), SKL_LOCAL,
						       7403, 3, 0);
	EXPECT_EQ(found, e);
	if (found)
		sock_gen_put(found);
	EXPECT_EQ(runs, 1);
}

TEST_F(inet_tables, a_child_whose_request_is_gone_is_destroyed_as_an_orphan)
{
	struct sock *old = sock(addr(10, 0, 0, 1));
	old->skc_daddr = addr(10, 0, 0, 9);
	old->skc_dport = htons(1);
	old->skc_num = 5001;
	// The request was unhashed by its timer: the child must not be inserted.
	struct sock *child = ktcp_sock();
	child->skc_rcv_saddr = old->skc_rcv_saddr;
	child->skc_daddr = old->skc_daddr;
	child->skc_dport = old->skc_dport;
	ASSERT_EQ(bind(child, 5001), 0);
	old->skc_hash = inet_ehashfn(&init_net, old->skc_rcv_saddr, old->skc_num, old->skc_daddr, old->skc_dport);
	int orphans = tcp_orphan_count;
	sock_hold(child);
	inet_sk_set_state(child, SK_ST_SYN_RECV);
	EXPECT_FALSE(inet_ehash_nolisten(child, old, nullptr));
	EXPECT_TRUE(sock_flag(child, SK_FLAG_DEAD));
	EXPECT_EQ(child->skc_state, SK_ST_CLOSE);
	// Counted, then uncounted by the destruction.
	EXPECT_EQ(tcp_orphan_count, orphans);
	sock_put(child);
	old->skc_num = 0;
}

/* ---- TIME_WAIT ---- */

struct time_wait : inet_tables {
	// The timer's expiry as the wheel runs it: due after timeo ticks, then its handler.
	static void fire(struct inet_timewait_sock *tw, unsigned long timeo)
	{
		ASSERT_EQ(tw->tw_timer.expires, jiffies + timeo);
		ASSERT_TRUE(timer_delete(&tw->tw_timer));
		tw->tw_timer.function(&tw->tw_timer);
	}
	struct inet_timewait_sock *tw_of(struct sock *full, int substate, int timeo)
	{
		struct inet_timewait_sock *tw = inet_twsk_alloc(full, &init_net.ipv4.tcp_death_row, substate);
		if (!tw)
			return nullptr;
		inet_twsk_schedule(tw, timeo);
		inet_twsk_hashdance(tw, full, &tcp_hashinfo);
		return tw;
	}
};

TEST_F(time_wait, limit_counters_and_expiry)
{
	struct inet_tw_row *dr = &init_net.ipv4.tcp_death_row;
	int limit = dr->sysctl_max_tw_buckets;
	struct sock *full = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(full, 5100), 0);
	establish(full, addr(10, 0, 0, 9), 80);

	dr->sysctl_max_tw_buckets = 0;
	EXPECT_FALSE(inet_twsk_alloc(full, dr, SK_ST_TIME_WAIT));
	dr->sysctl_max_tw_buckets = limit;

	unsigned long tw0 = ktcp_mib("TW"), killed0 = ktcp_mib("TWKilled");
	struct inet_timewait_sock *tw = tw_of(full, SK_ST_TIME_WAIT, 60 * HZ);
	ASSERT_TRUE(tw);
	EXPECT_EQ(refcount_read(&tw->tw_refcnt), 3u);
	EXPECT_EQ(ktcp_mib("TW"), tw0 + 1);
	EXPECT_FALSE(sk_hashed(full));

	// The TIME_WAIT sock is found in place of the full one.
	struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(80),
						       addr(10, 0, 0, 1), 5100, 1, 0);
	EXPECT_EQ(found, (struct sock *)tw);
	if (found)
		sock_gen_put(found);

	// The full socket goes; the TIME_WAIT sock is the port's last owner.
	struct inet_bind_bucket *tb = inet_csk(full)->icsk_bind_hash;
	inet_put_port(full);
	ASSERT_EQ(tw->tw_tb, tb);

	// Expiry: the bucket goes with its last owner; a bind of the port may then fail no more.
	fire(tw, 60 * HZ);
	EXPECT_EQ(__inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(80),
					    addr(10, 0, 0, 1), 5100, 1, 0),
		  nullptr);
	EXPECT_EQ(refcount_read(&dr->tw_refcount), 1u);
	EXPECT_EQ(bind(sock(addr(10, 0, 0, 1)), 5100), 0);

	// A short FIN-WAIT-2 wait counts as killed.
	struct sock *full2 = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(full2, 5101), 0);
	establish(full2, addr(10, 0, 0, 9), 81);
	struct inet_timewait_sock *tw2 = tw_of(full2, SK_ST_FIN_WAIT2, 3 * HZ);
	ASSERT_TRUE(tw2);
	EXPECT_EQ(ktcp_mib("TWKilled"), killed0 + 1);
	fire(tw2, 3 * HZ);
	// Re-arming after the timer fired does nothing: it stays stopped.
	EXPECT_EQ(refcount_read(&dr->tw_refcount), 1u);
}

TEST_F(time_wait, rearm_of_a_fired_timer_does_nothing)
{
	struct sock *full = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(full, 5102), 0);
	establish(full, addr(10, 0, 0, 9), 82);
	struct inet_timewait_sock *tw = tw_of(full, SK_ST_TIME_WAIT, HZ);
	ASSERT_TRUE(tw);
	// A lookup's reference keeps the sock while the timer kills it.
	struct sock *held = __inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(82),
						      addr(10, 0, 0, 1), 5102, 1, 0);
	ASSERT_EQ(held, (struct sock *)tw);
	fire(tw, HZ);
	EXPECT_FALSE(timer_pending(&tw->tw_timer));
	EXPECT_EQ(refcount_read(&tw->tw_refcnt), 1u);
	inet_twsk_reschedule(tw, 10 * HZ);
	EXPECT_FALSE(timer_pending(&tw->tw_timer));
	sock_gen_put(held);
}

// A wait of four seconds or less counts as killed, a longer one as a TIME_WAIT.
TEST_F(time_wait, a_wait_of_exactly_four_seconds_counts_as_killed)
{
	struct {
		int timeo;
		unsigned long killed, tw;
	} cases[] = {
		{4 * HZ, 1, 0},
		{4 * HZ + 1, 0, 1},
	};
	u16 port = 5103;
	for (auto &c : cases) {
		struct sock *full = sock(addr(10, 0, 0, 1));
		ASSERT_EQ(bind(full, port), 0);
		establish(full, addr(10, 0, 0, 9), port);
		unsigned long tw0 = ktcp_mib("TW"), killed0 = ktcp_mib("TWKilled");
		struct inet_timewait_sock *tw = tw_of(full, SK_ST_TIME_WAIT, c.timeo);
		ASSERT_TRUE(tw);
		EXPECT_EQ(ktcp_mib("TWKilled") - killed0, c.killed) << c.timeo;
		EXPECT_EQ(ktcp_mib("TW") - tw0, c.tw) << c.timeo;
		inet_put_port(full);
		fire(tw, (unsigned long)c.timeo);
		port++;
	}
}

/* ---- Connect-time port choice ---- */

struct connect_ports : inet_tables {
	// A socket from saddr with its peer set, as connect has it before the port choice.
	struct sock *to(__be32 daddr, u16 dport, __be32 saddr = addr(10, 0, 0, 1))
	{
		struct sock *sk = sock(saddr);
		sk->skc_daddr = daddr;
		sk->skc_dport = htons(dport);
		inet_sk_set_state(sk, SK_ST_SYN_SENT);
		return sk;
	}
	static int connect(struct sock *sk) { return inet_hash_connect(&init_net.ipv4.tcp_death_row, sk); }
};

TEST_F(connect_ports, even_offsets_first_then_odd_then_exhausted)
{
	set_range(40000, 40007);
	std::vector<int> offsets;
	for (int i = 0; i < 8; i++) {
		struct sock *sk = to(addr(10, 0, 0, 9), 80);
		ASSERT_EQ(connect(sk), 0) << i;
		offsets.push_back(sk->skc_num - 40000);
	}
	std::set<int> first(offsets.begin(), offsets.begin() + 4), second(offsets.begin() + 4, offsets.end());
	EXPECT_EQ(first, (std::set<int>{0, 2, 4, 6}));
	EXPECT_EQ(second, (std::set<int>{1, 3, 5, 7}));
	EXPECT_EQ(connect(to(addr(10, 0, 0, 9), 80)), -EADDRNOTAVAIL);
}

TEST_F(connect_ports, the_next_connect_to_a_destination_starts_past_the_last)
{
	struct sock *a = to(addr(10, 0, 0, 7), 443), *b = to(addr(10, 0, 0, 7), 443);
	ASSERT_EQ(connect(a), 0);
	ASSERT_EQ(connect(b), 0);
	EXPECT_GE(a->skc_num, 32768);
	EXPECT_LE(a->skc_num, 60999);
	u32 gap = (u32)(b->skc_num - a->skc_num + 28232) % 28232;
	EXPECT_GE(gap, 2u);
	EXPECT_EQ(gap % 2, 0u);
	// The chosen port is in the established table under the socket's four-tuple.
	struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 7), htons(443),
						       addr(10, 0, 0, 1), b->skc_num, 0, 0);
	EXPECT_EQ(found, b);
	if (found)
		sock_gen_put(found);
}

TEST_F(connect_ports, one_port_ranges)
{
	set_range(45000, 45000);
	// Two destinations share the connect-made bucket, marked never to be shared by bind.
	struct sock *a = to(addr(10, 0, 0, 9), 80), *b = to(addr(10, 0, 0, 10), 80);
	ASSERT_EQ(connect(a), 0);
	ASSERT_EQ(connect(b), 0);
	EXPECT_EQ(a->skc_num, 45000);
	EXPECT_EQ(b->skc_num, 45000);
	struct inet_bind_bucket *tb = inet_csk(a)->icsk_bind_hash;
	ASSERT_TRUE(tb);
	EXPECT_EQ(inet_csk(b)->icsk_bind_hash, tb);
	EXPECT_EQ(tb->fast_reuse, -1);
	EXPECT_EQ(tb->fast_reuseport, -1);
	// The same destination again: the one port is tried once.
	EXPECT_EQ(connect(to(addr(10, 0, 0, 9), 80)), -EADDRNOTAVAIL);

	// A port that bind took is never handed out by connect.
	set_range(45001, 45001);
	ASSERT_EQ(bind(sock(), 45001), 0);
	EXPECT_EQ(connect(to(addr(10, 0, 0, 9), 80)), -EADDRNOTAVAIL);
}

int take_over(struct sock *sk, struct sock *sktw, void *twp)
{
	(void)sk, (void)twp;
	sock_hold(sktw);
	return 1;
}

TEST_F(connect_ports, a_time_wait_four_tuple_is_taken_over)
{
	set_range(45002, 45002);
	struct sock *old = to(addr(10, 0, 0, 9), 80);
	ASSERT_EQ(connect(old), 0);
	struct inet_timewait_sock *tw = inet_twsk_alloc(old, &init_net.ipv4.tcp_death_row, SK_ST_TIME_WAIT);
	ASSERT_TRUE(tw);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	inet_twsk_hashdance(tw, old, &tcp_hashinfo);
	inet_put_port(old);

	// Refused while the TIME_WAIT test says no (the default until TIME_WAIT's state machine).
	EXPECT_EQ(connect(to(addr(10, 0, 0, 9), 80)), -EADDRNOTAVAIL);

	auto *ops = tcp_prot.twsk_prot;
	auto saved = ops->twsk_unique;
	ops->twsk_unique = take_over;
	unsigned long recycled = ktcp_mib("TWRecycled");
	struct sock *sk = to(addr(10, 0, 0, 9), 80);
	EXPECT_EQ(connect(sk), 0);
	ops->twsk_unique = saved;
	EXPECT_EQ(sk->skc_num, 45002);
	EXPECT_EQ(ktcp_mib("TWRecycled"), recycled + 1);
	// Only the new socket is found; the TIME_WAIT sock left every table.
	struct sock *found = __inet_lookup_established(&init_net, &tcp_hashinfo, addr(10, 0, 0, 9), htons(80),
						       addr(10, 0, 0, 1), 45002, 0, 0);
	EXPECT_EQ(found, sk);
	if (found)
		sock_gen_put(found);
	EXPECT_EQ(refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount), 1u);
}

/* ---- Start-up and namespaces ---- */

TEST_F(inet_tables, start_up_sizes_and_settings)
{
	// Without "thash_entries=" the tables stay within their caps.
	EXPECT_LE(tcp_hashinfo.ehash_mask + 1, 524288u);
	EXPECT_LE(tcp_hashinfo.bhash_size, 65536u);
	EXPECT_EQ(tcp_hashinfo.bhash2, tcp_hashinfo.bhash + tcp_hashinfo.bhash_size);
	EXPECT_EQ(sysctl_tcp_max_orphans, (int)((tcp_hashinfo.ehash_mask + 1) / 2));
	EXPECT_EQ(get_nulls_value(tcp_hashinfo.lhash2[0].nulls_head.first), LISTENING_NULLS_BASE);
	EXPECT_EQ((uintptr_t)tcp_hashinfo.lhash2[0].nulls_head.first, (1u << 30) + 1);
	EXPECT_EQ(get_nulls_value(tcp_hashinfo.ehash[5].chain.first), 5u);
	EXPECT_EQ(sysctl_tcp_mem[2], 2 * sysctl_tcp_mem[0]);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_keepalive_time, 720000);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_syn_retries, 6);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_notsent_lowat, 0xFFFFFFFFu);
	EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[1], 16384);
	EXPECT_EQ(init_net.ipv4.tcp_death_row.sysctl_max_tw_buckets, (int)((tcp_hashinfo.ehash_mask + 1) / 2));
}

TEST_F(inet_tables, a_child_namespace_gets_its_own_established_table)
{
	init_net.ipv4.sysctl_tcp_child_ehash_entries = 1000;
	struct net_namespace *net = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	init_net.ipv4.sysctl_tcp_child_ehash_entries = 0;
	ASSERT_FALSE(IS_ERR(net));
	struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;
	ASSERT_NE(h, &tcp_hashinfo);
	EXPECT_TRUE(h->pernet);
	EXPECT_EQ(h->ehash_mask + 1, 1024u);
	EXPECT_EQ(h->bhash, tcp_hashinfo.bhash);
	EXPECT_EQ(net->ipv4.sysctl_tcp_max_syn_backlog, 128);
	EXPECT_EQ(net->ipv4.tcp_death_row.sysctl_max_tw_buckets, 512);
	net_release(net);
}

/* ---- /proc/net/tcp ---- */

// The whole listing of init_net, through the file's operations.
std::vector<std::string> proc_tcp_lines(struct net_namespace *net = &init_net)
{
	struct seq_file seq = {};
	std::vector<char> buf(1 << 16);
	struct {
		struct seq_netns_state p;
		char rest[64];
	} state = {};
	state.p.net = net;
	seq.buf = buf.data();
	seq.size = buf.size();
	seq.private_ = &state;
	loff_t pos = 0;
	void *v = tcp_seq_start(&seq, &pos);
	while (v) {
		tcp4_proc_show(&seq, v);
		v = tcp_seq_next(&seq, v, &pos);
	}
	tcp_seq_stop(&seq, v);
	std::vector<std::string> lines;
	std::string text(seq.buf, seq.count);
	size_t start = 0, nl;
	while ((nl = text.find('\n', start)) != std::string::npos) {
		lines.push_back(text.substr(start, nl - start));
		start = nl + 1;
	}
	return lines;
}

TEST_F(inet_tables, proc_net_tcp)
{
	struct sock *l = sock(htonl(0x7F000001));
	ASSERT_EQ(bind(l, 5000), 0);
	listen(l);
	struct sock *e = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(e, 5200), 0);
	establish(e, addr(10, 0, 0, 9), 443);
	// The reader is ahead of what arrived for a moment.
	tcp_sk(e)->rcv_nxt = 100;
	tcp_sk(e)->copied_seq = 200;
	struct sock *t = sock(addr(10, 0, 0, 1));
	ASSERT_EQ(bind(t, 5201), 0);
	establish(t, addr(10, 0, 0, 9), 444);
	struct inet_timewait_sock *tw = inet_twsk_alloc(t, &init_net.ipv4.tcp_death_row, SK_ST_TIME_WAIT);
	ASSERT_TRUE(tw);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	inet_twsk_hashdance(tw, t, &tcp_hashinfo);

	// A socket of another namespace is not listed.
	struct net_namespace *other = copy_net_ns(DUP_NEWNET, &init_user_ns, &init_net);
	ASSERT_FALSE(IS_ERR(other));
	struct sock *o = sock(addr(10, 0, 0, 1), 0, false, 0, -1, other);
	ASSERT_EQ(bind(o, 5300), 0);
	establish(o, addr(10, 0, 0, 9), 445);

	std::vector<std::string> lines = proc_tcp_lines();
	ASSERT_EQ(lines.size(), 4u);
	std::string header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
			     "inode";
	EXPECT_EQ(lines[0], header + std::string(149 - header.size(), ' '));
	for (auto &line : lines)
		EXPECT_EQ(line.size(), 149u) << line;
	// The listener first: 127.0.0.1 as stored (the word in memory read as a number:
	// 7F000001 on the big-endian target).
	char local[16];
	snprintf(local, sizeof(local), "%08X:1388", (u32)htonl(0x7F000001));
	EXPECT_EQ(lines[1].substr(6, 13), local) << lines[1];
	EXPECT_EQ(lines[1].substr(19, 18), " 00000000:0000 0A ") << lines[1];
	// Slow start shows -1 last; the negative receive queue shows 0.
	bool est_seen = false, tw_seen = false;
	for (size_t i = 2; i < lines.size(); i++) {
		if (lines[i].find(":1450 ") != std::string::npos) {
			est_seen = true;
			EXPECT_NE(lines[i].find(" 01 00000000:00000000 "), std::string::npos) << lines[i];
			std::string trimmed = lines[i].substr(0, lines[i].find_last_not_of(' ') + 1);
			EXPECT_EQ(trimmed.substr(trimmed.size() - 3), " -1") << lines[i];
		}
		if (lines[i].find(":1451 ") != std::string::npos) {
			tw_seen = true;
			EXPECT_NE(lines[i].find(" 06 00000000:00000000 03:"), std::string::npos) << lines[i];
		}
		EXPECT_EQ(lines[i].find(":14B4 "), std::string::npos) << "another namespace's socket: " << lines[i];
	}
	EXPECT_TRUE(est_seen);
	EXPECT_TRUE(tw_seen);

	refcount_inc(&tw->tw_refcnt);
	inet_twsk_deschedule_put(tw);
	inet_unhash(o);
	inet_put_port(o);
	net_release(other);
}

} // namespace
