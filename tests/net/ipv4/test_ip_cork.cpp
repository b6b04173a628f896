// Corked datagrams on the IPv4 road: data cut to fragment size and joined
// on push, the size limits by path-MTU mode, the local error they queue,
// and replies from a control socket.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/ipv4_fixture.h"
#include "support/ksockproto.h"
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/route.h>
#include <net/flow.h>
#include <net/sock.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/rcupdate.h>
#include <zelvo/uio.h>
#include <zelvo/socket.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>

namespace {

constexpr __be32 A_ADDR = ipv4_fx_addr(10, 1, 0, 1), A_PEER = ipv4_fx_addr(10, 1, 0, 9);
constexpr __be32 B_ADDR = ipv4_fx_addr(10, 2, 0, 1), B_PEER = ipv4_fx_addr(10, 2, 0, 9);

__wsum pseudo_sum(__be32 saddr, __be32 daddr, u32 len, u8 proto, __wsum sum)
{
	return csum_add(csum_add(csum_add(sum, saddr), daddr), cpu_to_be32(len + proto));
}

struct ip_cork : ::testing::Test {
	ipv4_fixture fx;
	ktest_proto proto{"corktest", {.obj_size = sizeof(struct inet_sock)}};
	struct sock *sk = nullptr;
	struct flowi4 fl4 = {};
	std::string payload;

	void SetUp() override
	{
		ksock_boot();
		ASSERT_EQ(ipv4_fixture_setup(&fx), 0);
		ASSERT_EQ(proto.reg(), 0);
		sk = ksock_new(&proto);
		ASSERT_TRUE(sk);
		sk->skc_family = AF_INET;
		sk->sk_type = SOCK_DGRAM;
		sk->sk_protocol = IPPROTO_UDP;
		struct inet_sock *inet = inet_sk(sk);
		inet->uc_ttl = -1;
		inet->mc_ttl = 1;
		inet->pmtudisc = IP_PMTUDISC_WANT;
		for (int i = 0; i < 70000; i++)
			payload.push_back((char)(i * 7 + 3));
	}
	void TearDown() override
	{
		ip_flush_pending_frames(sk);
		sk_free(sk);
		fx.b->mtu = 1500;
		ipv4_fixture_teardown(&fx);
	}
	struct ipv4_route *route_to(__be32 daddr)
	{
		fl4 = {};
		fl4.daddr = daddr;
		fl4.flowi4_proto = IPPROTO_UDP;
		struct ipv4_route *rt = ip_route_output_key(&init_net, &fl4);
		EXPECT_FALSE(IS_ERR(rt));
		return IS_ERR(rt) ? nullptr : rt;
	}
	// Appends len bytes of the payload (from off) as the message data.
	int append(unsigned int off, int len, int transhdrlen, unsigned int flags, struct ipv4_route *rt)
	{
		struct kvec kv = {(void *)(payload.data() + off), (size_t)len};
		struct msghdr msg = {};
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, (size_t)len);
		struct ipcm_params ipc;
		ipcm_init_sk(&ipc, sk);
		struct ipv4_route *r = rt;
		int err = ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, len, transhdrlen, &ipc, &r, flags);
		if (r)
			dst_release(&r->dst);
		return err;
	}
	std::vector<unsigned int> queued_lengths()
	{
		std::vector<unsigned int> v;
		for (struct sk_buff *s = sk->sk_write_queue.next; s != (struct sk_buff *)&sk->sk_write_queue; s = s->next)
			v.push_back(s->len);
		return v;
	}
	int push()
	{
		rcu_read_lock();
		int err = ip_push_pending_frames(sk, &fl4);
		rcu_read_unlock();
		return err;
	}
	static const struct ipv4_header *hdr(const ipv4_fx_sent &s) { return (const struct ipv4_header *)s.bytes.data(); }
};

TEST_F(ip_cork, sizes_at_the_mtu_one_packet_or_a_fragment_list)
{
	struct {
		int data;
		std::vector<unsigned int> queued;
		std::vector<unsigned int> on_wire;
	} cases[] = {
		{1472, {1500}, {1500}},
		{1473, {1500, 21}, {1500, 21}},
	};
	for (auto &c : cases) {
		fx.sent.clear();
		struct ipv4_route *rt = route_to(B_PEER);
		ASSERT_TRUE(rt);
		ASSERT_EQ(append(0, c.data + 8, 8, 0, rt), 0);
		EXPECT_EQ(queued_lengths(), c.queued) << c.data;
		ASSERT_EQ(push(), 0);
		std::vector<unsigned int> wire;
		for (auto &s : fx.sent)
			wire.push_back((unsigned int)s.bytes.size());
		EXPECT_EQ(wire, c.on_wire) << c.data;
		if (c.on_wire.size() == 2) {
			// The second piece continues the first at its 8-byte offset.
			EXPECT_EQ(ntohs(hdr(fx.sent[0])->frag_off) & (IP_FRAG_MF | IP_FRAG_OFFSET), IP_FRAG_MF);
			EXPECT_EQ(ntohs(hdr(fx.sent[1])->frag_off) & IP_FRAG_OFFSET, 1480 / 8);
			EXPECT_EQ(fx.sent[1].bytes[20], payload[1472]);
		}
		EXPECT_EQ(hdr(fx.sent[0])->saddr, B_ADDR);
		EXPECT_EQ(hdr(fx.sent[0])->protocol, IPPROTO_UDP);
		EXPECT_EQ(ip_fast_csum(hdr(fx.sent[0]), 5), 0);
		EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	}
	EXPECT_EQ(sk_wmem_alloc_get(sk), 0) << "every charge comes back once the packets are freed";
}

TEST_F(ip_cork, more_to_come_fills_to_the_boundary_and_moves_the_unaligned_tail)
{
	// MTU 1499: pieces are cut at 1492 (1472 data bytes, a multiple of 8).
	fx.b->mtu = 1499;
	rt_cache_flush(&init_net);
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	ASSERT_EQ(append(0, 1471 + 8, 8, MSG_MORE, rt), 0);
	EXPECT_EQ(queued_lengths(), (std::vector<unsigned int>{1499}));
	ASSERT_EQ(append(1471, 10, 0, MSG_MORE, nullptr), 0);
	EXPECT_EQ(queued_lengths(), (std::vector<unsigned int>{1492, 37})) << "7 bytes past 1492 moved on";
	ASSERT_EQ(append(1481, 100, 0, MSG_MORE, nullptr), 0);
	EXPECT_EQ(queued_lengths(), (std::vector<unsigned int>{1492, 137})) << "then the new packet fills";

	// The pieces' sums still add up to the data's sum.
	struct sk_buff *skb = ip_finish_skb(sk, &fl4);
	ASSERT_TRUE(skb);
	ASSERT_TRUE(skb_has_frag_list(skb));
	EXPECT_EQ(skb->len, 1492u + 117u);
	__wsum sum = skb->csum;
	for (struct sk_buff *f = skb_shinfo(skb)->frag_list; f; f = f->next)
		sum = csum_add(sum, f->csum);
	EXPECT_EQ(csum_fold(sum), csum_fold(__csum_partial(payload.data(), 1581, 0)));
	std::string bytes(skb->len, '\0');
	ASSERT_EQ(skb_copy_bits(skb, 28, bytes.data(), (int)skb->len - 28), 0);
	EXPECT_EQ(bytes.substr(0, 1581), payload.substr(0, 1581));
	kfree_skb(skb);
}

TEST_F(ip_cork, size_limit_by_path_mtu_mode)
{
	struct inet_sock *inet = inet_sk(sk);
	inet_set_bit(INET_FLAGS_RECVERR, sk);

	// DO: nothing beyond one MTU, with the MTU on the error queue.
	inet->pmtudisc = IP_PMTUDISC_DO;
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	EXPECT_EQ(append(0, 1481, 8, 0, rt), -EMSGSIZE);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	struct sk_buff *err = skb_peek(&sk->sk_error_queue);
	ASSERT_TRUE(err);
	EXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_errno, (u32)EMSGSIZE);
	EXPECT_EQ(SKB_EXT_ERR(err)->ee.ee_info, 1500u);
	ip_flush_pending_frames(sk);

	// DONT: up to 65535 - 20 bytes, sent without DF and allowed to be cut.
	inet->pmtudisc = IP_PMTUDISC_DONT;
	rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	ASSERT_EQ(append(0, 40000, 8, MSG_MORE, rt), 0);
	EXPECT_EQ(append(40000, 65535 - 20 - 40000 + 1, 0, MSG_MORE, nullptr), -EMSGSIZE) << "one byte too many";
	ASSERT_EQ(append(40000, 65535 - 20 - 40000, 0, 0, nullptr), 0);
	struct sk_buff *skb = ip_finish_skb(sk, &fl4);
	ASSERT_TRUE(skb);
	EXPECT_EQ(skb->len, 65535u);
	EXPECT_EQ(ipv4_hdr(skb)->frag_off & htons(IP_FRAG_DF), 0);
	EXPECT_TRUE(skb->ignore_df);
	kfree_skb(skb);

	// Below the MTU: DF for WANT and DO, but only DO refuses local cutting.
	for (int mode : {IP_PMTUDISC_WANT, IP_PMTUDISC_DO}) {
		inet->pmtudisc = (u8)mode;
		rt = route_to(B_PEER);
		ASSERT_TRUE(rt);
		ASSERT_EQ(append(0, 100, 8, 0, rt), 0);
		skb = ip_finish_skb(sk, &fl4);
		ASSERT_TRUE(skb);
		EXPECT_NE(ipv4_hdr(skb)->frag_off & htons(IP_FRAG_DF), 0) << mode;
		EXPECT_EQ(skb->ignore_df, mode == IP_PMTUDISC_WANT) << mode;
		kfree_skb(skb);
	}
}

// A path of 68 bytes, the IPv4 minimum, still carries datagrams; one of 67 none.
TEST_F(ip_cork, the_smallest_mtu_a_cork_takes_is_68)
{
	const unsigned int mtu = fx.b->mtu;
	for (unsigned int m : {68u, 67u}) {
		fx.b->mtu = m;
		struct ipv4_route *rt = route_to(B_PEER);
		ASSERT_TRUE(rt);
		EXPECT_EQ(append(0, 10, 8, 0, rt), m < 68 ? -ENETUNREACH : 0) << m;
		ip_flush_pending_frames(sk);
	}
	fx.b->mtu = mtu;
}

TEST_F(ip_cork, set_up_errors_and_private_cork)
{
	struct kvec kv = {(void *)payload.data(), 10};
	struct msghdr msg = {};
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, 10);
	struct ipcm_params ipc;
	ipcm_init_sk(&ipc, sk);
	struct ipv4_route *none = nullptr;
	EXPECT_EQ(ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, 18, 8, &ipc, &none, 0), -EFAULT);
	EXPECT_EQ(ip_append_data(sk, &fl4, ip_generic_getfrag, &msg, 18, 8, &ipc, &none, MSG_PROBE), 0)
		<< "a probe does nothing";

	// A short copy from the message fails the append and discards nothing else.
	struct ipv4_route *rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	struct inet_cork cork = {};
	struct sk_buff *skb = ip_make_skb(sk, &fl4, ip_generic_getfrag, &msg, 100 + 8, 8, &ipc, &rt, &cork, 0);
	EXPECT_EQ(PTR_ERR(skb), -EFAULT);
	EXPECT_FALSE(rt) << "the cork took the route";
	EXPECT_FALSE(cork.dst) << "and released it";
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));

	// The private cork builds one datagram without touching the socket's queue.
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, 10);
	rt = route_to(B_PEER);
	ASSERT_TRUE(rt);
	ipc.ttl = 9;
	ipc.tos = 0x28;
	skb = ip_make_skb(sk, &fl4, ip_generic_getfrag, &msg, 10 + 8, 8, &ipc, &rt, &cork, 0);
	ASSERT_FALSE(IS_ERR_OR_NULL(skb));
	EXPECT_EQ(skb->len, 38u);
	EXPECT_EQ(ipv4_hdr(skb)->ttl, 9);
	EXPECT_EQ(ipv4_hdr(skb)->tos, 0x28);
	EXPECT_EQ(ip_send_skb(&init_net, skb), 0);
	ASSERT_EQ(fx.sent.size(), 1u);
	EXPECT_EQ(fx.sent[0].bytes.substr(28), payload.substr(0, 10));
}

TEST_F(ip_cork, reply_with_unechoable_options_is_not_sent)
{
	// A received segment 10.1.0.9 -> 10.1.0.1 whose record-route option has no room left.
	const u8 rr_full[8] = {7, 7, 5, 0, 0, 0, 0, 1};
	for (bool echoable : {false, true}) {
		fx.sent.clear();
		ipv4_fx_frame f;
		f.saddr = A_PEER;
		f.daddr = A_ADDR;
		f.protocol = IPPROTO_TCP;
		f.payload = 20;
		f.opts = echoable ? nullptr : rr_full;
		f.optlen = echoable ? 0 : 8;
		struct sk_buff *in = ipv4_fixture_frame(fx.a, f);
		ASSERT_TRUE(in);
		in->skb_iif = fx.a->ifindex;
		skb_set_transport_header(in, 20 + (int)f.optlen);
		struct ip_options sopt = {};
		if (!echoable) {
			sopt.optlen = 8;
			sopt.rr = 20;
			sopt.flags = IP_OPTS_RR_NEEDS_ADDR;
		}
		u8 reply[20] = {0x13, 0x88, 0x27, 0x10};
		struct ip_reply_arg arg = {};
		arg.iov[0].iov_base = reply;
		arg.iov[0].iov_len = sizeof(reply);
		arg.csumoffset = 8;
		arg.csum = pseudo_sum(A_ADDR, A_PEER, sizeof(reply), IPPROTO_TCP, 0);
		arg.tos = 0x13;
		local_bh_disable();
		ip_send_unicast_reply(sk, in, &sopt, A_PEER, A_ADDR, &arg, sizeof(reply), 0, 0);
		local_bh_enable();
		kfree_skb(in);
		if (!echoable) {
			EXPECT_TRUE(fx.sent.empty());
			continue;
		}
		ASSERT_EQ(fx.sent.size(), 1u);
		const std::string &b = fx.sent[0].bytes;
		ASSERT_EQ(b.size(), 40u);
		EXPECT_EQ(hdr(fx.sent[0])->daddr, A_PEER);
		EXPECT_EQ(hdr(fx.sent[0])->protocol, IPPROTO_TCP);
		EXPECT_EQ(hdr(fx.sent[0])->tos, 0x10) << "the ECN bits stay off";
		// The folded sum at word 8 makes the segment check out.
		__wsum s = pseudo_sum(A_ADDR, A_PEER, 20, IPPROTO_TCP, __csum_partial(b.data() + 20, 20, 0));
		EXPECT_EQ(csum_fold(s), 0);
	}
}

} // namespace
