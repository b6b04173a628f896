// IPv6 output helpers: where a Fragment header goes, the local-output
// entry, identifications, the route's hop limit and the UDP checksum
// set-up on send and receive.
#include <deque>

#include "ktest.h"
#include "support/kboot.h"
#include <net/ipv6.h>
#include <net/dst.h>
#include <net/udp.h>
#include <net/if_inet6.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/checksum.h>
#include <zelvo/string.h>
#include <zelvo/slab.h>
#include <uapi/errno.h>
#include <uapi/rtnetlink.h>

static std::deque<u32> scripted_random;
extern "C" u32 __real__Z14get_random_u32v();
extern "C" u32 __wrap__Z14get_random_u32v()
{
	if (scripted_random.empty())
		return __real__Z14get_random_u32v();
	u32 v = scripted_random.front();
	scripted_random.pop_front();
	return v;
}

namespace {

struct out_env : ::testing::Test {
	static void SetUpTestSuite()
	{
		ktest_namespace_boot();
		ktest_skb_boot();
	}
	std::vector<struct sk_buff *> skbs;
	void TearDown() override
	{
		for (struct sk_buff *s : skbs)
			kfree_skb(s);
		scripted_random.clear();
	}
	/* Fixed header naming first, then chain; the transport header after the chain's first tlen bytes. */
	struct sk_buff *packet(u8 first, const std::vector<u8> &chain, unsigned int total = 0)
	{
		unsigned int len = total ? total : 40 + (unsigned int)chain.size();
		struct sk_buff *skb = alloc_skb(64 + len, GFP_KERNEL);
		EXPECT_TRUE(skb);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put(skb, len);
		memset(p, 0, len);
		p[0] = 0x60;
		p[6] = first;
		p[7] = 64;
		p[23] = 1;		// 2000::1 to 2000::2
		p[8] = p[24] = 0x20;
		p[39] = 2;
		memcpy(p + 40, chain.data(), chain.size());
		skb_reset_network_header(skb);
		skbs.push_back(skb);
		return skb;
	}
};

std::vector<u8> ext(u8 next, u8 len8)
{
	std::vector<u8> h((len8 + 1u) * 8u, 0);
	h[0] = next;
	h[1] = len8;
	return h;
}
std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts)
{
	std::vector<u8> out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

TEST_F(out_env, find_1stfragopt_table)
{
	const std::vector<u8> udp(8, 0);
	struct row {
		const char *what;
		u8 first;
		std::vector<u8> chain;
		int want;
		int nexthdr_at; /* offset of the byte naming the header found */
	} rows[] = {
		{"no extension", 17, udp, 40, 6},
		{"hop-by-hop and destination options are skipped", 0, cat({ext(60, 0), ext(17, 0), udp}), 56, 48},
		{"destination options after a routing header stay", 43, cat({ext(60, 2), ext(17, 0), udp}), 64, 40},
		{"routing header alone", 43, cat({ext(17, 2), udp}), 64, 40},
		{"truncated header", 0, {17}, -EINVAL, 0},
		{"chain past the data", 0, cat({ext(60, 4)}), -EINVAL, 0},
	};
	for (const row &r : rows) {
		struct sk_buff *skb = packet(r.first, r.chain);
		u8 *nh = nullptr;
		EXPECT_EQ(ip6_find_1stfragopt(skb, &nh), r.want) << r.what;
		if (r.want >= 0) {
			EXPECT_EQ(nh - skb_network_header(skb), r.nexthdr_at) << r.what;
		}
	}
}

int outputs;
int count_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	outputs++;
	return 7;
}

TEST_F(out_env, local_out_sets_payload_length)
{
	struct dst_entry dst = {};
	dst.output = count_output;
	struct row {
		unsigned int total;
		u16 payload_len;
	} rows[] = {{48, 8}, {40 + 65535, 65535}, {65576, 0}};
	for (const row &r : rows) {
		struct sk_buff *skb = packet(17, {}, r.total);
		skb_dst_set_noref(skb, &dst);
		outputs = 0;
		EXPECT_EQ(__ip6_local_out(&init_net, nullptr, skb), 1) << r.total;
		EXPECT_EQ(ntohs(ipv6_hdr(skb)->payload_len), r.payload_len) << r.total;
		EXPECT_EQ(IP6CB(skb)->nhoff, 6);
		EXPECT_EQ(skb->protocol, htons(0x86DD));
		EXPECT_EQ(outputs, 0);
		// The full entry goes on to the route's output and hands back its result.
		EXPECT_EQ(ip6_local_out(&init_net, nullptr, skb), 7);
		EXPECT_EQ(outputs, 1);
		skb_dst_drop(skb);
	}
}

TEST_F(out_env, identifications_are_never_zero)
{
	struct in6_addr a = {};
	scripted_random = {0, 0, 0x01020304};
	EXPECT_EQ(ipv6_select_ident(&init_net, &a, &a), htonl(0x01020304));
	EXPECT_TRUE(scripted_random.empty());
	for (int i = 0; i < 1000; i++)
		ASSERT_NE(ipv6_select_ident(&init_net, &a, &a), 0u);

	struct sk_buff *skb = packet(17, std::vector<u8>(8, 0));
	scripted_random = {0, 9};
	EXPECT_EQ(ipv6_proxy_select_ident(&init_net, skb), htonl(9));
	// Without both addresses there is nothing to answer for.
	skb_trim(skb, 30);
	EXPECT_EQ(ipv6_proxy_select_ident(&init_net, skb), 0u);
}

TEST_F(out_env, hop_limit_sources)
{
	auto *dev = (struct net_device *)kzalloc(sizeof(struct net_device), GFP_KERNEL);
	dev->nd_net = &init_net;
	u32 metrics[RTAX_HOPLIMIT + 4] = {};
	struct dst_entry dst = {};
	dst.dev = dev;
	dst.metrics = (unsigned long)metrics | DST_METRICS_READ_ONLY;

	metrics[RTAX_HOPLIMIT - 1] = 17;
	EXPECT_EQ(ip6_dst_hoplimit(&dst), 17);

	metrics[RTAX_HOPLIMIT - 1] = 0;
	struct ipv6_devconf *saved = init_net.ipv6.devconf_all;
	init_net.ipv6.devconf_all = nullptr;
	EXPECT_EQ(ip6_dst_hoplimit(&dst), 64);
	struct ipv6_devconf all = {};
	all.hop_limit = 33;
	init_net.ipv6.devconf_all = &all;
	EXPECT_EQ(ip6_dst_hoplimit(&dst), 33);

	auto *idev = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
	idev->cnf.hop_limit = 5;
	dev->ipv6_data = idev;
	EXPECT_EQ(ip6_dst_hoplimit(&dst), 5);
	init_net.ipv6.devconf_all = saved;
	kfree(idev);
	kfree(dev);
}

// A UDP or UDP-Lite datagram with a correct checksum over coverage bytes (0: all).
struct sk_buff *udp_datagram(out_env &env, u8 proto, unsigned int payload, u16 len_field, bool good, bool zero)
{
	struct sk_buff *skb = env.packet(proto, std::vector<u8>(8 + payload, 0x5a));
	skb_set_transport_header(skb, 40);
	auto *uh = (struct udphdr *)skb_transport_header(skb);
	uh->source = htons(1000);
	uh->dest = htons(2000);
	uh->len = htons(len_field);
	uh->check = 0;
	unsigned int dlen = 8 + payload;
	unsigned int cov = (proto == 136 && len_field) ? len_field : dlen;
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	__wsum sum = __csum_partial(uh, (int)cov, 0);
	uh->check = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, dlen, proto, sum);
	if (!uh->check)
		uh->check = 0xffff;
	if (!good)
		uh->check ^= 0x0101;
	if (zero)
		uh->check = 0;
	skb_pull(skb, 40);
	skb->ip_summed = CSUM_NONE;
	return skb;
}

TEST_F(out_env, udp6_csum_init_table)
{
	struct row {
		const char *what;
		u8 proto;
		unsigned int payload;
		u16 len_field; /* 0xffff: the datagram's length */
		bool good, zero;
		int verdict;
		u8 partial_cov;
		u16 cscov;
	} rows[] = {
		{"udp good", 17, 20, 0xffff, true, false, 0, 0, 28},
		{"udp bad, short: verified now", 17, 20, 0xffff, false, false, 1, 0, 28},
		{"udp zero checksum left to the socket", 17, 20, 0xffff, true, true, 0, 0, 28},
		{"udp bad, long: verified later", 17, 100, 0xffff, false, false, 0, 0, 108},
		{"lite coverage 4 rejected", 136, 20, 4, true, false, 1, 0, 28},
		{"lite coverage beyond the packet", 136, 20, 29, true, false, 1, 0, 28},
		{"lite zero checksum rejected", 136, 20, 0, true, true, 1, 0, 28},
		{"lite coverage 0 is full, good", 136, 20, 0, true, false, 0, 0, 28},
		{"lite coverage 0 is full, bad", 136, 20, 0, false, false, 1, 0, 28},
		{"lite partial coverage", 136, 20, 12, true, false, 0, 1, 12},
	};
	for (const row &r : rows) {
		u16 lf = r.len_field == 0xffff ? (u16)(8 + r.payload) : r.len_field;
		struct sk_buff *skb = udp_datagram(*this, r.proto, r.payload, lf, r.good, r.zero);
		int got = udp6_csum_init(skb, (struct udphdr *)skb->data, r.proto);
		EXPECT_EQ(got != 0, r.verdict != 0) << r.what;
		if (!got) {
			EXPECT_EQ(udp_skb_cb(skb)->partial_cov, r.partial_cov) << r.what;
			EXPECT_EQ(udp_skb_cb(skb)->cscov, r.cscov) << r.what;
		}
	}
}

TEST_F(out_env, udp6_set_csum_forms)
{
	struct sk_buff *skb = packet(17, std::vector<u8>(8 + 20, 0x33));
	skb_set_transport_header(skb, 40);
	auto *uh = (struct udphdr *)skb_transport_header(skb);
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	uh->len = htons(28);

	udp6_set_csum(true, skb, &ip6->saddr, &ip6->daddr, 28);
	EXPECT_EQ(uh->check, 0);

	// Left to the device: the field holds the pseudo-header sum to finish.
	skb->ip_summed = CSUM_NONE;
	udp6_set_csum(false, skb, &ip6->saddr, &ip6->daddr, 28);
	EXPECT_EQ(skb->ip_summed, CSUM_PARTIAL);
	EXPECT_EQ(skb->csum_start, (u16)(skb_transport_header(skb) - skb->head));
	EXPECT_EQ(skb->csum_offset, 6);
	EXPECT_EQ(uh->check, (__sum16)~csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 28, 17, 0));
	// Finishing it as a device would gives a datagram that verifies.
	uh->check = csum_fold(__csum_partial(uh, 28, 0));
	EXPECT_EQ(csum_ipv6_magic(&ip6->saddr, &ip6->daddr, 28, 17, __csum_partial(uh, 28, 0)), 0);
}

} // namespace
