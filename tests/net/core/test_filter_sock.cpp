// Socket helpers of networking programs on real TCP sockets in the test
// namespace: the tuple, flag and namespace-id rules of the lookups, which
// kinds of socket each lookup returns and with what reference, steering a
// packet or a socket lookup to a socket, picking a group member, and the
// owner of a packet's socket. Every test ends with each count it touched
// back at its start.
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktcp.h"
#include "support/bpf_verifier_fixture.h"
#include <net/bpf_net_progs.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/net_namespace.h>
#include <net/request_sock.h>
#include <net/sock_reuseport.h>
#include <net/tcp.h>
#include <zelvo/bpf.h>
#include <zelvo/cgroup.h>
#include <zelvo/errno.h>
#include <zelvo/kernfs.h>
#include <zelvo/filter.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <uapi/bpf_ctx.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr __be32 addr(u8 a, u8 b, u8 c, u8 d) { return htonl(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d); }
const __be32 LOCAL = addr(10, 0, 0, 1), PEER = addr(10, 0, 0, 9);

// The 12-byte IPv4 tuple of a packet from (PEER, sport) to (LOCAL, dport).
struct tuple4 {
	u8 b[12];
	tuple4(u16 sport, u16 dport)
	{
		__be16 s = htons(sport), d = htons(dport);
		memcpy(b, &PEER, 4);
		memcpy(b + 4, &LOCAL, 4);
		memcpy(b + 8, &s, 2);
		memcpy(b + 10, &d, 2);
	}
};

u32 refs(const struct sock *sk) { return refcount_read(&sk->skc_refcnt); }

struct filter_sock : ::testing::Test {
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
			sk->sk_socket = nullptr;
			tcp_close(sk, 0);
		}
	}
	struct sock *sock(u16 port)
	{
		struct sock *sk = ktcp_sock(&init_net);
		sk->skc_rcv_saddr = inet_sk(sk)->inet_saddr = LOCAL;
		socks.push_back(sk);
		EXPECT_EQ(inet_csk_get_port(sk, port), 0);
		inet_sk(sk)->inet_sport = htons(port);
		return sk;
	}
	// A listener, which hashing marks as freed after a grace period (rcu_free false: unmarked again).
	struct sock *listener(u16 port, bool rcu_free = true)
	{
		struct sock *sk = sock(port);
		inet_sk_set_state(sk, SK_ST_LISTEN);
		EXPECT_EQ(inet_hash(sk), 0);
		EXPECT_TRUE(sock_flag(sk, SK_FLAG_RCU_FREE));
		if (!rcu_free)
			sock_reset_flag(sk, SK_FLAG_RCU_FREE);
		return sk;
	}
	struct sock *established(u16 port, u16 peer_port)
	{
		struct sock *sk = sock(port);
		sk->skc_daddr = PEER;
		sk->skc_dport = htons(peer_port);
		inet_sk_set_state(sk, SK_ST_ESTABLISHED);
		EXPECT_EQ(inet_hash(sk), 0);
		return sk;
	}
	static struct sock *skc(const tuple4 &t, u64 netns = ~0ULL, u64 flags = 0, u32 len = 12)
	{
		return __bpf_skc_lookup(nullptr, t.b, len, &init_net, 0, IPPROTO_TCP, netns, flags, 0);
	}
	static struct sock *full(const tuple4 &t, u64 netns = ~0ULL, u64 flags = 0, u32 len = 12)
	{
		return __bpf_sk_lookup(nullptr, t.b, len, &init_net, 0, IPPROTO_TCP, netns, flags, 0);
	}
	static void release(struct sock *sk) { bpf_sk_release((u64)(unsigned long)sk, 0, 0, 0, 0); }
};

TEST_F(filter_sock, tuple_length_flags_and_namespace_ids)
{
	struct sock *l = listener(7300);
	tuple4 t(40000, 7300);
	u32 start = refs(l);
	struct case_t {
		u32 len;
		u64 netns, flags;
		bool found;
	} cases[] = {
		{12, ~0ULL, 0, true},
		{13, ~0ULL, 0, false},
		{0, ~0ULL, 0, false},
		{11, ~0ULL, 0, false},
		{12, ~0ULL, 1, false},
		// A negative low half is "here" whatever the upper half holds.
		{12, 0x80000000ULL, 0, true},
		{12, 0xffffffffULL, 0, true},
		{12, 0x123456780fffffffULL | 0x80000000ULL, 0, true},
		// Otherwise the upper half must be 0, and the id must name a namespace.
		{12, 1ULL << 32, 0, false},
		{12, 0x7fffffffULL, 0, false},
	};
	for (const case_t &c : cases) {
		struct sock *got = full(t, c.netns, c.flags, c.len);
		EXPECT_EQ(got, c.found ? l : nullptr) << "len " << c.len << " id " << c.netns << " flags " << c.flags;
		if (got)
			release(got);
	}
	// A 36-byte tuple is an IPv6 lookup: nothing of the IPv4 listener matches it.
	u8 t6[36] = {};
	EXPECT_EQ(__bpf_sk_lookup(nullptr, t6, 36, &init_net, 0, IPPROTO_TCP, ~0ULL, 0, 0), nullptr);
	EXPECT_EQ(refs(l), start);
}

TEST_F(filter_sock, a_36_byte_tuple_finds_an_ipv6_listener)
{
	struct sock *sk = ktcp_sock(&init_net);
	socks.push_back(sk);
	sk->skc_family = AF_INET6;
	sk->skc_v6_rcv_saddr = {};
	sk->skc_ipv6only = 1;
	ASSERT_EQ(inet_csk_get_port(sk, 7370), 0);
	inet_sk(sk)->inet_sport = htons(7370);
	inet_sk_set_state(sk, SK_ST_LISTEN);
	ASSERT_EQ(inet_hash(sk), 0);
	u8 t6[36] = {};
	t6[0] = 0x20, t6[1] = 0x01, t6[15] = 9;
	t6[16] = 0x20, t6[17] = 0x01, t6[31] = 1;
	__be16 sport = htons(40010), dport = htons(7370);
	memcpy(t6 + 32, &sport, 2);
	memcpy(t6 + 34, &dport, 2);
	u32 start = refs(sk);
	EXPECT_EQ(__bpf_sk_lookup(nullptr, t6, 36, &init_net, 0, IPPROTO_TCP, ~0ULL, 0, 0), sk);
	EXPECT_EQ(refs(sk), start);
	// An IPv6-only listener takes no IPv4 connection.
	EXPECT_EQ(full(tuple4(40010, 7370)), nullptr);

	// A connected IPv6 socket comes with a reference.
	struct sock *e = ktcp_sock(&init_net);
	socks.push_back(e);
	e->skc_family = AF_INET6;
	memcpy(&e->skc_v6_rcv_saddr, t6 + 16, 16);
	memcpy(&e->skc_v6_daddr, t6, 16);
	e->skc_ipv6only = 1;
	ASSERT_EQ(inet_csk_get_port(e, 7371), 0);
	inet_sk(e)->inet_sport = htons(7371);
	e->skc_dport = sport;
	inet_sk_set_state(e, SK_ST_ESTABLISHED);
	ASSERT_EQ(inet_hash(e), 0);
	dport = htons(7371);
	memcpy(t6 + 34, &dport, 2);
	u32 estart = refs(e);
	struct sock *got = __bpf_sk_lookup(nullptr, t6, 36, &init_net, 0, IPPROTO_TCP, ~0ULL, 0, 0);
	EXPECT_EQ(got, e);
	EXPECT_EQ(refs(e), estart + 1);
	if (got)
		release(got);
	EXPECT_EQ(refs(e), estart);
}

TEST_F(filter_sock, a_namespace_named_by_its_id)
{
	struct sock *l = listener(7301);
	tuple4 t(40011, 7301);
	int id = peernet2id_alloc(&init_net, &init_net, GFP_KERNEL);
	ASSERT_GE(id, 0);
	int held = atomic_read(&init_net.ns.count);
	struct sock *got = full(t, (u64)id);
	EXPECT_EQ(got, l);
	// The namespace reference taken by id is given back before the result.
	EXPECT_EQ(atomic_read(&init_net.ns.count), held);
	// The same id with any upper half is no id.
	EXPECT_EQ(full(t, (u64)id | (1ULL << 32)), nullptr);
	EXPECT_EQ(full(t, (u64)id + 1), nullptr);
}

TEST_F(filter_sock, established_sockets_come_with_a_reference)
{
	struct sock *e = established(7310, 40001);
	u32 start = refs(e);
	for (auto lookup : {&filter_sock::full, &filter_sock::skc}) {
		struct sock *got = lookup(tuple4(40001, 7310), ~0ULL, 0, 12);
		ASSERT_EQ(got, e);
		EXPECT_EQ(refs(e), start + 1);
		release(got);
		EXPECT_EQ(refs(e), start);
	}
	// A listener without grace-period freeing is never handed out unreferenced.
	listener(7311, false);
	KlogCapture log;
	EXPECT_EQ(full(tuple4(40002, 7311)), nullptr);
	EXPECT_EQ(skc(tuple4(40002, 7311)), nullptr);
	EXPECT_TRUE(log.contains("Found non-RCU, unreferenced socket!")) << log.joined();
}

TEST_F(filter_sock, time_wait_is_found_only_by_the_any_socket_lookup)
{
	struct sock *e = established(7320, 40003);
	struct inet_timewait_sock *tw = inet_twsk_alloc(e, &init_net.ipv4.tcp_death_row, SK_ST_TIME_WAIT);
	ASSERT_TRUE(tw);
	inet_twsk_schedule(tw, TCP_TIMEWAIT_LEN);
	inet_twsk_hashdance(tw, e, &tcp_hashinfo);
	inet_unhash(e);
	u32 start = refcount_read(&tw->tw_refcnt);

	struct sock *got = skc(tuple4(40003, 7320));
	ASSERT_EQ(got, (struct sock *)tw);
	EXPECT_EQ(got->skc_state, SK_ST_TIME_WAIT);
	EXPECT_EQ(refcount_read(&tw->tw_refcnt), start + 1);
	release(got);
	EXPECT_EQ(refcount_read(&tw->tw_refcnt), start);

	EXPECT_EQ(full(tuple4(40003, 7320)), nullptr);
	EXPECT_EQ(refcount_read(&tw->tw_refcnt), start);
	// Taken down as by one who found it: with a reference of its own.
	refcount_inc(&tw->tw_refcnt);
	inet_twsk_deschedule_put(tw);
}

TEST_F(filter_sock, a_request_socket_gives_its_listener)
{
	struct sock *l = listener(7330);
	u32 lstart = refs(l);
	struct request_sock *req = inet_reqsk_alloc(&tcp_v4_request_ops, l, true);
	ASSERT_TRUE(req);
	struct sock *rs = req_to_sk(req);
	rs->skc_family = AF_INET;
	rs->skc_net = &init_net;
	rs->skc_rcv_saddr = LOCAL;
	rs->skc_num = 7330;
	rs->skc_daddr = PEER;
	rs->skc_dport = htons(40004);
	rs->skc_state = SK_ST_NEW_SYN_RECV;
	refcount_set(&req->rsk_refcnt, 1);
	ASSERT_TRUE(inet_ehash_insert_sk(rs, nullptr, nullptr));

	EXPECT_EQ(full(tuple4(40004, 7330)), l);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 1u);
	struct sock *got = skc(tuple4(40004, 7330));
	EXPECT_EQ(got, rs);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 2u);
	EXPECT_EQ(bpf_get_listener_sock((u64)(unsigned long)got, 0, 0, 0, 0), (u64)(unsigned long)l);
	release(got);
	EXPECT_EQ(refcount_read(&req->rsk_refcnt), 1u);

	hlist_nulls_del_init_rcu(&rs->skc_node);
	reqsk_put(req);
	EXPECT_EQ(refs(l), lstart);
	// Only a listening socket is a listener.
	struct sock *e = established(7331, 40005);
	EXPECT_EQ(bpf_get_listener_sock((u64)(unsigned long)e, 0, 0, 0, 0), 0u);
}

struct packet {
	struct net_device *dev;
	struct sk_buff *skb;
	packet()
	{
		dev = (struct net_device *)calloc(1, sizeof(struct net_device));
		dev->nd_net = &init_net;
		dev->ifindex = 3;
		skb = alloc_skb(64, GFP_KERNEL);
		skb->dev = dev;
		skb->tc_at_ingress = 1;
	}
	~packet()
	{
		kfree_skb(skb);
		free(dev);
	}
	u64 assign(struct sock *sk, u64 flags = 0)
	{
		return bpf_sk_assign((u64)(unsigned long)skb, (u64)(unsigned long)sk, flags, 0, 0);
	}
};

TEST_F(filter_sock, traffic_control_assign)
{
	struct sock *l = listener(7340);
	struct sock *e = established(7341, 40006);
	struct sock *unhashed = sock(7342);
	{
		packet p;
		p.skb->tc_at_ingress = 0;
		EXPECT_EQ((s64)p.assign(l), -EOPNOTSUPP);
		p.skb->tc_at_ingress = 1;
		EXPECT_EQ((s64)p.assign(l, 1), -EINVAL);
		EXPECT_EQ((s64)p.assign(nullptr), -EINVAL);
		EXPECT_EQ((s64)p.assign(unhashed), -EOPNOTSUPP);
		// A device of another namespace: compared by identity only.
		struct net_namespace *other = (struct net_namespace *)calloc(1, sizeof(struct net_namespace));
		p.dev->nd_net = other;
		EXPECT_EQ((s64)p.assign(l), -ENETUNREACH);
		p.dev->nd_net = &init_net;
		free(other);
		EXPECT_EQ(p.skb->sk, nullptr);
		u32 lstart = refs(l);
		EXPECT_EQ(p.assign(l), 0u);
		EXPECT_EQ(p.skb->sk, l);
		EXPECT_EQ(p.skb->destructor, sock_pfree);
		EXPECT_EQ(refs(l), lstart);
	}
	u32 estart = refs(e);
	{
		packet p;
		EXPECT_EQ(p.assign(e), 0u);
		EXPECT_EQ(refs(e), estart + 1);
	}
	EXPECT_EQ(refs(e), estart);
	// The helper as traffic-control programs call it.
	packet p;
	tuple4 t(40006, 7341);
	u64 got = bpf_tc_sk_lookup_tcp_proto.func((u64)(unsigned long)p.skb, (u64)(unsigned long)t.b, 12, ~0ULL, 0);
	EXPECT_EQ(got, (u64)(unsigned long)e);
	release(e);
	EXPECT_EQ(refs(e), estart);
}

// A crafted socket of the given kind, for the socket-lookup choice rules.
struct crafted_sock {
	struct sock sk = {};
	crafted_sock(u16 family, u16 type, u16 proto, u8 state, bool rcu_free = true, bool v6only = false)
	{
		sk.skc_family = family;
		sk.sk_type = type;
		sk.sk_protocol = proto;
		sk.skc_state = state;
		sk.skc_ipv6only = v6only;
		if (rcu_free)
			sock_set_flag(&sk, SK_FLAG_RCU_FREE);
	}
};

TEST_F(filter_sock, socket_lookup_choice)
{
	crafted_sock udp4(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE), udp4b(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE);
	crafted_sock v6only(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE, true, true);
	crafted_sock dual(AF_INET6, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE);
	crafted_sock counted(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE, false);
	crafted_sock bound_udp(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SK_ST_ESTABLISHED);
	crafted_sock tcp_open(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_ESTABLISHED);
	crafted_sock tcp_listen(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN);

	struct bpf_sk_lookup_kern ctx = {};
	ctx.family = AF_INET;
	ctx.protocol = IPPROTO_UDP;
	auto assign = [&](struct sock *sk, u64 flags) {
		return (s64)bpf_sk_lookup_assign((u64)(unsigned long)&ctx, (u64)(unsigned long)sk, flags, 0, 0);
	};
	struct case_t {
		struct sock *sk;
		u64 flags;
		s64 result;
	} refusals[] = {
		{&udp4.sk, 4, -EINVAL},
		{&counted.sk, 0, -ESOCKTNOSUPPORT},
		{&bound_udp.sk, 0, -ESOCKTNOSUPPORT},
		{&tcp_open.sk, 0, -ESOCKTNOSUPPORT},
		{&tcp_listen.sk, 0, -EPROTOTYPE},
		{&v6only.sk, 0, -EAFNOSUPPORT},
	};
	for (const case_t &c : refusals) {
		EXPECT_EQ(assign(c.sk, c.flags), c.result) << "flags " << c.flags;
		EXPECT_EQ(ctx.selected_sk, nullptr);
	}
	EXPECT_EQ(assign(&dual.sk, 0), 0);
	EXPECT_EQ(ctx.selected_sk, &dual.sk);
	EXPECT_EQ(assign(&udp4.sk, 0), -EEXIST);
	EXPECT_EQ(ctx.selected_sk, &dual.sk);
	EXPECT_EQ(assign(&udp4.sk, 1 | 2), 0);
	EXPECT_EQ(ctx.selected_sk, &udp4.sk);
	EXPECT_TRUE(ctx.no_reuseport);
	EXPECT_EQ(assign(nullptr, 1), 0);
	EXPECT_EQ(ctx.selected_sk, nullptr);
	EXPECT_FALSE(ctx.no_reuseport);
	EXPECT_EQ(assign(&udp4b.sk, 0), 0);
}

// A map whose lookup answers from a table of sockets by key.
struct sock_table_map {
	struct bpf_map map = {};
	struct bpf_map_ops ops = {};
	static inline struct sock *slots[4];
	static void *lookup(struct bpf_map *, void *key)
	{
		u32 k = *(u32 *)key;
		return k < 4 ? slots[k] : nullptr;
	}
	explicit sock_table_map(u32 type)
	{
		ops.map_lookup_elem = lookup;
		map.ops = &ops;
		map.map_type = type;
	}
};

TEST_F(filter_sock, group_member_selection)
{
	crafted_sock here(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN), member(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN);
	crafted_sock stranger(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN), loner(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN);
	crafted_sock udp_stranger(AF_INET, SOCK_DGRAM, IPPROTO_UDP, SK_ST_CLOSE), v6_stranger(AF_INET6, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN);
	struct sock_reuseport mine = {}, theirs = {};
	mine.reuseport_id = 1;
	theirs.reuseport_id = 2;
	member.sk.sk_reuseport_cb = &mine;
	stranger.sk.sk_reuseport_cb = &theirs;
	udp_stranger.sk.sk_reuseport_cb = &theirs;
	v6_stranger.sk.sk_reuseport_cb = &theirs;
	sock_table_map::slots[0] = &member.sk;
	sock_table_map::slots[1] = &stranger.sk;
	sock_table_map::slots[2] = &loner.sk;
	sock_table_map::slots[3] = nullptr;

	struct sk_reuseport_kern ctx = {};
	ctx.sk = &here.sk;
	ctx.reuseport_id = 1;
	auto select = [&](sock_table_map &m, u32 key) {
		return (s64)sk_select_reuseport((u64)(unsigned long)&ctx, (u64)(unsigned long)&m.map,
						(u64)(unsigned long)&key, 0, 0);
	};
	sock_table_map array(20), hash(15);
	EXPECT_EQ(select(array, 3), -ENOENT);
	EXPECT_EQ(select(array, 2), -ENOENT);
	EXPECT_EQ(select(hash, 2), -EINVAL);
	EXPECT_EQ(select(array, 1), -EBADFD);
	sock_table_map::slots[1] = &udp_stranger.sk;
	EXPECT_EQ(select(array, 1), -EPROTOTYPE);
	sock_table_map::slots[1] = &v6_stranger.sk;
	EXPECT_EQ(select(array, 1), -EAFNOSUPPORT);
	EXPECT_EQ(ctx.selected_sk, nullptr);
	// A socket handed out with a reference gives it back when refused.
	crafted_sock counted(AF_INET, SOCK_STREAM, IPPROTO_TCP, SK_ST_LISTEN, false);
	counted.sk.sk_reuseport_cb = &theirs;
	refcount_set(&counted.sk.skc_refcnt, 2);
	sock_table_map::slots[1] = &counted.sk;
	EXPECT_EQ(select(array, 1), -EBADFD);
	EXPECT_EQ(refcount_read(&counted.sk.skc_refcnt), 1u);
	EXPECT_EQ(select(array, 0), 0);
	EXPECT_EQ(ctx.selected_sk, &member.sk);
}

TEST_F(filter_sock, owner_control_group_and_connection_of_a_socket)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	ASSERT_TRUE(skb);
	EXPECT_EQ(bpf_get_socket_uid((u64)(unsigned long)skb, 0, 0, 0, 0), 65534u);
	struct sock *e = established(7350, 40007);
	e->sk_uid = (kuid_t)1000;
	skb->sk = e;
	EXPECT_EQ(bpf_get_socket_uid((u64)(unsigned long)skb, 0, 0, 0, 0), 1000u);
	skb->sk = nullptr;
	kfree_skb(skb);

	// The socket's group is its creator's; levels outside the group's own read 0.
	struct cgroup *cg = e->sk_cgrp_data.cgroup.cgroup;
	ASSERT_TRUE(cg && cg->kn);
	u64 id = cg->kn->id;
	EXPECT_NE(id, 0u);
	EXPECT_EQ(bpf_sk_cgroup_id((u64)(unsigned long)e, 0, 0, 0, 0), id);
	EXPECT_EQ(bpf_sk_ancestor_cgroup_id((u64)(unsigned long)e, (u64)cg->level, 0, 0, 0), id);
	EXPECT_EQ(bpf_sk_ancestor_cgroup_id((u64)(unsigned long)e, (u64)cg->level + 1, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_sk_ancestor_cgroup_id((u64)(unsigned long)e, (u64)-1, 0, 0, 0), 0u);
	// A socket outside any group reads 0.
	e->sk_cgrp_data.cgroup.cgroup = nullptr;
	EXPECT_EQ(bpf_sk_cgroup_id((u64)(unsigned long)e, 0, 0, 0, 0), 0u);
	e->sk_cgrp_data.cgroup.cgroup = cg;
	// A plain TCP socket is no subflow.
	EXPECT_EQ(bpf_skc_to_mptcp_sock((u64)(unsigned long)e, 0, 0, 0, 0), 0u);
	EXPECT_EQ(bpf_skc_to_mptcp_sock(0, 0, 0, 0, 0), 0u);
}

// ---- Through the verifier ----

using namespace kbpf;
constexpr struct bpf_insn st_imm(u8 size, u8 dst, s16 off, s32 imm) { return raw(BPF_ST | BPF_MEM | size, dst, 0, off, imm); }
constexpr struct bpf_insn call(s32 id) { return raw(BPF_JMP | BPF_CALL, 0, 0, 0, id); }

// Looks the tuple up with helper id, reads one field of the result at off, releases it (unless not), returns the field.
prog lookup_and_read(s32 id, int off, u16 sport, u16 dport, bool release_it = true)
{
	prog p = {
		st_imm(BPF_W, 10, -16, (s32)PEER),
		st_imm(BPF_W, 10, -12, (s32)LOCAL),
		st_imm(BPF_H, 10, -8, htons(sport)),
		st_imm(BPF_H, 10, -6, htons(dport)),
		mov64_reg(2, 10),
		alu64_imm(BPF_ADD, 2, -16),
		mov64_imm(3, 12),
		mov64_imm(4, -1),
		mov64_imm(5, 0),
		call(id),
		jmp_imm(BPF_JNE, 0, 0, 2),
		mov64_imm(0, 0),
		exit_insn(),
		ldx(BPF_W, 6, 0, (s16)off),
	};
	if (release_it) {
		p.push_back(mov64_reg(1, 0));
		p.push_back(call(86));
	}
	p.push_back(mov64_reg(0, 6));
	p.push_back(exit_insn());
	return p;
}

TEST_F(filter_sock, a_classifier_finds_reads_and_releases_a_socket)
{
	struct sock *e = established(7360, 40008);
	u32 start = refs(e);
	kbpf_verifier::load l;
	l.type = 3;
	l.insns = lookup_and_read(84, offsetof(struct bpf_sock, src_port), 40008, 7360);
	auto o = kbpf_verifier::check(l, true);
	ASSERT_EQ(o.err, 0) << o.log;
	packet pk;
	u64 got = run(prog(o.prog->insns, o.prog->insns + o.prog->insn_count), (u64)(unsigned long)pk.skb);
	bpf_prog_free(o.prog);
	EXPECT_EQ(got, 7360u);
	EXPECT_EQ(refs(e), start);

	// A socket taken and never given back is refused.
	l.insns = lookup_and_read(84, offsetof(struct bpf_sock, src_port), 40008, 7360, false);
	o = kbpf_verifier::check(l);
	EXPECT_NE(o.err, 0);
	EXPECT_NE(o.log.find("Unreleased reference"), std::string::npos) << o.log;
	// What may be a request or time-wait socket has no mark.
	l.insns = lookup_and_read(99, offsetof(struct bpf_sock, mark), 40008, 7360);
	o = kbpf_verifier::check(l);
	EXPECT_EQ(o.err, -EACCES);
	EXPECT_NE(o.log.find("invalid sock_common access off=16 size=4"), std::string::npos) << o.log;
	// The full-socket lookup's result has one.
	l.insns = lookup_and_read(84, offsetof(struct bpf_sock, mark), 40008, 7360);
	EXPECT_EQ(kbpf_verifier::check(l).err, 0);
}

TEST_F(filter_sock, which_program_types_get_which_socket_helpers)
{
	struct case_t {
		u32 type;
		int id;
		const struct bpf_func_proto *proto;
	} cases[] = {
		{3, 84, &bpf_tc_sk_lookup_tcp_proto},
		{4, 99, &bpf_tc_skc_lookup_tcp_proto},
		{3, 124, &bpf_sk_assign_proto},
		{3, 98, &bpf_get_listener_sock_proto},
		{30, 124, &bpf_sk_lookup_assign_proto},
		{30, 86, &bpf_sk_release_proto},
		{8, 85, &bpf_skb_sk_lookup_udp_proto},
		{8, 128, &bpf_sk_cgroup_id_proto},
		{8, 129, &bpf_sk_ancestor_cgroup_id_proto},
		{14, 84, &bpf_skb_sk_lookup_tcp_proto},
		{14, 47, &bpf_get_socket_uid_proto},
		{6, 99, &bpf_xdp_skc_lookup_tcp_proto},
		{6, 86, &bpf_sk_release_proto},
		{18, 85, &bpf_sock_addr_sk_lookup_udp_proto},
		{21, 82, &sk_select_reuseport_proto},
		{1, 47, &bpf_get_socket_uid_proto},
		{1, 84, nullptr},
		{6, 124, nullptr},
		{30, 84, nullptr},
		{14, 98, nullptr},
		{3, 128, nullptr},
	};
	struct bpf_prog *p = make({exit_insn()});
	ASSERT_TRUE(p);
	for (const case_t &c : cases)
		EXPECT_EQ(bpf_verifier_ops_table[c.type]->get_func_proto(c.id, p), c.proto) << "type " << c.type << " id " << c.id;
	bpf_prog_free(p);
}

} // namespace
