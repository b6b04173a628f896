// Sockets' transmit option blocks: building and copying them, the headers
// they put in front of a packet and where the flow is sent first.
#include "ktest.h"
#include "support/kboot.h"
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/flow.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include <zelvo/inet.h>
#include <zelvo/err.h>
#include <uapi/errno.h>
#include <uapi/seg6.h>

namespace {

struct in6_addr a6(const char *s)
{
	struct in6_addr a = {};
	EXPECT_EQ(in6_pton(s, -1, a.s6_addr, -1, nullptr), 1) << s;
	return a;
}

std::vector<u8> hdr_bytes(u8 fill, u8 len8)
{
	std::vector<u8> h((len8 + 1u) * 8u, fill);
	h[0] = 0xee; // replaced by the push
	h[1] = len8;
	return h;
}
std::vector<u8> rthdr(u8 type, u8 segs_left, std::vector<const char *> addrs, u8 first = 0, unsigned int tlv8 = 0)
{
	std::vector<u8> h = {0xee, (u8)(2 * addrs.size() + tlv8), type, segs_left, first, 0, 0, 0};
	for (const char *s : addrs) {
		struct in6_addr a = a6(s);
		h.insert(h.end(), a.s6_addr, a.s6_addr + 16);
	}
	for (unsigned int i = 0; i < tlv8 * 8; i++)
		h.push_back((u8)(0xa0 + i));
	return h;
}
struct ipv6_opt_hdr *as_hdr(std::vector<u8> &v) { return (struct ipv6_opt_hdr *)v.data(); }

struct txopt_test : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_boot();
		ktest_skb_boot();
	}
	struct sock *sk = nullptr;
	std::vector<struct ipv6_txoptions *> blocks;
	std::vector<struct sk_buff *> skbs;
	void SetUp() override { sk = (struct sock *)calloc(1, sizeof(struct sock)); }
	void TearDown() override
	{
		for (auto *b : blocks)
			sock_kfree_s(sk, b, b->tot_len);
		EXPECT_EQ(atomic_read(&sk->sk_omem_alloc), 0);
		free(sk);
		for (auto *s : skbs)
			kfree_skb(s);
	}
	struct ipv6_txoptions *keep(struct ipv6_txoptions *o)
	{
		if (o && !IS_ERR(o))
			blocks.push_back(o);
		return o;
	}
	struct ipv6_txoptions *renew(struct ipv6_txoptions *o, int type, std::vector<u8> *h)
	{
		return keep(ipv6_renew_options(sk, o, type, h ? as_hdr(*h) : nullptr));
	}
	/* A packet holding 8 bytes of upper layer, with room in front. */
	struct sk_buff *payload()
	{
		struct sk_buff *skb = alloc_skb(512, GFP_KERNEL);
		skb_reserve(skb, 400);
		memset(skb_put(skb, 8), 0x77, 8);
		skbs.push_back(skb);
		return skb;
	}
	static bool inside(const void *p, const struct ipv6_txoptions *b)
	{
		return (const u8 *)p >= (const u8 *)(b + 1) && (const u8 *)p < (const u8 *)b + b->tot_len;
	}
};

TEST_F(txopt_test, leading_destination_options_need_a_routing_header)
{
	std::vector<u8> dst0 = hdr_bytes(0x55, 0);
	struct ipv6_txoptions *o = renew(nullptr, IPV6_RTHDRDSTOPTS, &dst0);
	ASSERT_TRUE(o && !IS_ERR(o));
	EXPECT_EQ(o->opt_nflen, 8);
	EXPECT_EQ(o->opt_flen, 0);

	struct ipv6_txoptions scratch;
	struct ipv6_txoptions *use = __ipv6_fixup_options(&scratch, o);
	EXPECT_EQ(use, &scratch);
	EXPECT_FALSE(use->dst0opt);
	EXPECT_EQ(use->opt_nflen, 0);
	EXPECT_TRUE(o->dst0opt); // the socket's block is left as it was
	struct sk_buff *skb = payload();
	u8 proto = 17;
	struct in6_addr d = a6("2001:db8::d"), *dp = &d;
	ipv6_push_unfrag_opts(skb, use, &proto, &dp, nullptr);
	EXPECT_EQ(skb->len, 8u);
	EXPECT_EQ(proto, 17);

	// With a Routing header the leading options go out, in front of it.
	std::vector<u8> rh = rthdr(0, 1, {"2001:db8::a"});
	struct ipv6_txoptions *o2 = renew(o, IPV6_RTHDR, &rh);
	EXPECT_EQ(__ipv6_fixup_options(&scratch, o2), o2);
	EXPECT_EQ(o2->opt_nflen, 8 + 24);
	skb = payload();
	proto = 17;
	ipv6_push_unfrag_opts(skb, o2, &proto, &dp, nullptr);
	ASSERT_EQ(skb->len, 8u + 8 + 24);
	EXPECT_EQ(proto, 60);
	EXPECT_EQ(skb->data[0], 43);	 // the options name the Routing header
	EXPECT_EQ(skb->data[2], 0x55);	 // their own bytes
	EXPECT_EQ(skb->data[8], 17);	 // the Routing header names the upper layer
	EXPECT_EQ(skb->data[8 + 2], 0); // type 0
}

TEST_F(txopt_test, type0_route_is_sent_to_its_first_hop)
{
	std::vector<u8> rh = rthdr(0, 3, {"2001:db8::a", "2001:db8::b", "2001:db8::c"});
	struct ipv6_txoptions *o = renew(nullptr, IPV6_RTHDR, &rh);
	struct flowi6 fl6 = {};
	fl6.daddr = a6("2001:db8::d");
	struct in6_addr saved;
	EXPECT_EQ(fl6_update_dst(&fl6, o, &saved), &saved);
	struct in6_addr A = a6("2001:db8::a"), B = a6("2001:db8::b"), C = a6("2001:db8::c"), D = a6("2001:db8::d");
	EXPECT_TRUE(ipv6_addr_same(&fl6.daddr, &A));
	EXPECT_TRUE(ipv6_addr_same(&saved, &D));

	struct sk_buff *skb = payload();
	u8 proto = 6;
	struct in6_addr *dp = &saved;
	ipv6_push_unfrag_opts(skb, o, &proto, &dp, nullptr);
	EXPECT_EQ(proto, 43);
	EXPECT_TRUE(ipv6_addr_same(dp, &A)); // the fixed header goes to A
	auto *sent = (const struct rt0_hdr *)skb->data;
	EXPECT_EQ(sent->rt_hdr.nexthdr, 6);
	EXPECT_EQ(sent->rt_hdr.segments_left, 3);
	EXPECT_TRUE(ipv6_addr_same(&sent->addr[0], &B));
	EXPECT_TRUE(ipv6_addr_same(&sent->addr[1], &C));
	EXPECT_TRUE(ipv6_addr_same(&sent->addr[2], &D));
}

TEST_F(txopt_test, segment_routing_header_push)
{
	std::vector<u8> rh = rthdr(4, 2, {"2001:db8::", "2001:db8::1", "2001:db8::2"}, 2, 1);
	struct ipv6_txoptions *o = renew(nullptr, IPV6_RTHDR, &rh);
	struct flowi6 fl6 = {};
	fl6.daddr = a6("2001:db8::d");
	struct in6_addr saved, S1 = a6("2001:db8::1"), S2 = a6("2001:db8::2"), D = a6("2001:db8::d");
	ASSERT_TRUE(fl6_update_dst(&fl6, o, &saved));
	EXPECT_TRUE(ipv6_addr_same(&fl6.daddr, &S2));

	struct sk_buff *skb = payload();
	u8 proto = 17;
	struct in6_addr *dp = &saved;
	ipv6_push_unfrag_opts(skb, o, &proto, &dp, nullptr);
	ASSERT_EQ(skb->len, 8u + rh.size());
	auto *sent = (const struct seg6_srh *)skb->data;
	EXPECT_EQ(sent->nexthdr, 17);
	EXPECT_TRUE(ipv6_addr_same(&sent->segments[0], &D));
	EXPECT_TRUE(ipv6_addr_same(&sent->segments[1], &S1));
	EXPECT_TRUE(ipv6_addr_same(&sent->segments[2], &S2));
	EXPECT_TRUE(ipv6_addr_same(dp, &S2));
	// The TLV area travels along.
	EXPECT_EQ(memcmp(skb->data + 56, rh.data() + 56, 8), 0);

	// Routing types not carried out on send leave the flow alone, the address saved.
	std::vector<u8> rh3 = rthdr(3, 1, {"2001:db8::a"});
	struct ipv6_txoptions *o3 = renew(nullptr, IPV6_RTHDR, &rh3);
	fl6.daddr = D;
	saved = {};
	EXPECT_FALSE(fl6_update_dst(&fl6, o3, &saved));
	EXPECT_TRUE(ipv6_addr_same(&saved, &D));
	EXPECT_TRUE(ipv6_addr_same(&fl6.daddr, &D));
	EXPECT_FALSE(fl6_update_dst(&fl6, nullptr, &saved));
}

TEST_F(txopt_test, renew_and_duplicate)
{
	std::vector<u8> hop = hdr_bytes(0x11, 0), dst1 = hdr_bytes(0x22, 1), hop2 = hdr_bytes(0x33, 1);
	// A null block and a new header: a block of that header alone.
	struct ipv6_txoptions *o = renew(nullptr, IPV6_HOPOPTS, &hop);
	ASSERT_TRUE(o && !IS_ERR(o));
	EXPECT_EQ(refcount_read(&o->refcnt), 1u);
	EXPECT_EQ(o->tot_len, (int)(sizeof(*o) + 8));
	EXPECT_TRUE(inside(o->hopopt, o));
	EXPECT_FALSE(o->dst0opt || o->srcrt || o->dst1opt);

	// Slots stay in order whichever is added last.
	struct ipv6_txoptions *o2 = renew(o, IPV6_DSTOPTS, &dst1);
	EXPECT_EQ((u8 *)o2->dst1opt - (u8 *)o2->hopopt, 8);
	EXPECT_EQ(o2->opt_flen, 16);
	EXPECT_EQ(o2->opt_nflen, 8);
	struct ipv6_txoptions *o3 = renew(o2, IPV6_HOPOPTS, &hop2);
	EXPECT_EQ(o3->opt_nflen, 16);
	EXPECT_EQ(((u8 *)o3->hopopt)[2], 0x33);
	EXPECT_EQ((u8 *)o3->dst1opt - (u8 *)o3->hopopt, 16);

	// Removing the only header leaves no block.
	EXPECT_EQ(renew(o, IPV6_HOPOPTS, nullptr), nullptr);
	EXPECT_EQ(renew(nullptr, IPV6_DSTOPTS, nullptr), nullptr);

	// A copy's headers lie in the copy.
	struct ipv6_txoptions *d = keep(ipv6_dup_options(sk, o3));
	ASSERT_TRUE(d);
	EXPECT_NE(d, o3);
	EXPECT_TRUE(inside(d->hopopt, d));
	EXPECT_TRUE(inside(d->dst1opt, d));
	EXPECT_FALSE(d->srcrt);
	EXPECT_EQ(memcmp(d->dst1opt, o3->dst1opt, 16), 0);

	// The trailing options are pushed on their own, for every fragment.
	struct sk_buff *skb = payload();
	u8 proto = 17;
	ipv6_push_frag_opts(skb, d, &proto);
	EXPECT_EQ(proto, 60);
	EXPECT_EQ(skb->len, 24u);
	EXPECT_EQ(skb->data[0], 17);
	ipv6_push_unfrag_opts(skb, d, &proto, nullptr, nullptr);
	EXPECT_EQ(proto, 0);
	EXPECT_EQ(skb->data[0], 60);
	EXPECT_EQ(skb->len, 40u);
}

TEST_F(txopt_test, allocation_failure_is_an_error_pointer)
{
	std::vector<u8> hop = hdr_bytes(0x11, 0);
	atomic_set(&sk->sk_omem_alloc, sysctl_optmem_max);
	struct ipv6_txoptions *o = ipv6_renew_options(sk, nullptr, IPV6_HOPOPTS, as_hdr(hop));
	ASSERT_TRUE(IS_ERR(o));
	EXPECT_EQ(PTR_ERR(o), -ENOBUFS);
	atomic_set(&sk->sk_omem_alloc, 0);
}

} // namespace
