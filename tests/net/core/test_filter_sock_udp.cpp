// Socket helpers of networking programs on bound UDP sockets: the lookup
// finds them without a reference, and a socket-lookup program may choose
// them.
#include "ktest.h"
#include "../ipv4/udp_env.h"
#include <net/bpf_net_progs.h>
#include <zelvo/errno.h>
#include <zelvo/filter.h>

namespace {

struct filter_sock_udp : udp_receive {
	// The datagram tuple from (PEER, sport) to (daddr, dport).
	static void tuple(u8 *t, __be32 daddr, u16 sport, u16 dport)
	{
		__be16 s = htons(sport), d = htons(dport);
		memcpy(t, &PEER, 4);
		memcpy(t + 4, &daddr, 4);
		memcpy(t + 8, &s, 2);
		memcpy(t + 10, &d, 2);
	}
};

TEST_F(filter_sock_udp, bound_sockets_are_found_and_chosen_without_references)
{
	struct socket *s = make(IPPROTO_UDP, 5300, A_ADDR);
	ASSERT_TRUE(s);
	struct sock *sk = s->sk;
	u32 start = refcount_read(&sk->skc_refcnt);
	u8 t[12];
	tuple(t, A_ADDR, 6000, 5300);

	EXPECT_EQ(__bpf_sk_lookup(nullptr, t, 12, &init_net, 0, IPPROTO_UDP, ~0ULL, 0, 0), sk);
	EXPECT_EQ(__bpf_skc_lookup(nullptr, t, 12, &init_net, 0, IPPROTO_UDP, 0xffffffffULL, 0, 0), sk);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), start);
	// Releasing what came without a reference leaves the count alone.
	EXPECT_EQ(bpf_sk_release((u64)(unsigned long)sk, 0, 0, 0, 0), 0u);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), start);
	tuple(t, A_ADDR, 6000, 5301);
	EXPECT_EQ(__bpf_sk_lookup(nullptr, t, 12, &init_net, 0, IPPROTO_UDP, ~0ULL, 0, 0), nullptr);

	struct bpf_sk_lookup_kern ctx = {};
	ctx.family = AF_INET;
	ctx.protocol = IPPROTO_TCP;
	EXPECT_EQ((s64)bpf_sk_lookup_assign((u64)(unsigned long)&ctx, (u64)(unsigned long)sk, 0, 0, 0), -EPROTOTYPE);
	ctx.protocol = IPPROTO_UDP;
	EXPECT_EQ(bpf_sk_lookup_assign((u64)(unsigned long)&ctx, (u64)(unsigned long)sk, 0, 0, 0), 0u);
	EXPECT_EQ(ctx.selected_sk, sk);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), start);
}

} // namespace
