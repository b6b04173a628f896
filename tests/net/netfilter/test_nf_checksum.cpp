// Transport checksums as hooks check them (a device's complete sum is
// trusted only where the packet was received), partial checks, and the
// IPv6 hop-by-hop length check.
#include "nf_env.h"
#include <zelvo/checksum.h>
#include <zelvo/unaligned.h>
#include <net/ip.h>
#include <net/nf_checksum.h>
#include <uapi/ipv6.h>

namespace {

constexpr unsigned int kUdp = 1400;
constexpr __be32 kSrc = 0x0a000001, kDst = 0x0a000002;

class nf_checksum_test : public nf_test {};

// IPv4 and UDP with a pattern payload; the UDP checksum covers covered bytes with kUdp in the pseudo-header.
struct sk_buff *udp4(unsigned int covered = kUdp)
{
	struct sk_buff *skb = nf_test_skb(20 + kUdp);
	u8 *p = skb->data;
	struct ipv4_header *iph = ipv4_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tot_len = cpu_to_be16(20 + kUdp);
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = cpu_to_be32(kSrc);
	iph->daddr = cpu_to_be32(kDst);
	ip_send_check(iph);
	u8 *udp = p + 20;
	for (unsigned int i = 8; i < kUdp; i++)
		udp[i] = (u8)(i * 7 + 1);
	put_unaligned_be16(1000, udp);
	put_unaligned_be16(53, udp + 2);
	put_unaligned_be16(kUdp, udp + 4);
	__sum16 sum = csum_ipv4_pseudo_header(iph->saddr, iph->daddr, kUdp, 17, __csum_partial(udp, (int)covered, 0));
	memcpy(udp + 6, &sum, 2);
	return skb;
}

// The state a device leaves: the sum of everything from the network header on.
void device_sum(struct sk_buff *skb)
{
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = __csum_partial(skb->data, (int)skb->len, 0);
}

} // namespace

TEST_F(nf_checksum_test, ipv4_complete_sums_are_trusted_only_where_received)
{
	struct sk_buff *skb = udp4();
	device_sum(skb);
	EXPECT_EQ(nf_checksum(skb, NF_INET_FORWARD, 20, 17, NFPROTO_IPV4), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_COMPLETE) << "not examined at forward";
	EXPECT_EQ(nf_checksum(skb, NF_INET_PRE_ROUTING, 20, 17, NFPROTO_IPV4), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_UNNECESSARY);
	kfree_skb(skb);

	// A wrong complete sum is checked again in software, which finds the packet good.
	skb = udp4();
	device_sum(skb);
	skb->csum += 1;
	EXPECT_EQ(nf_checksum(skb, NF_INET_LOCAL_IN, 20, 17, NFPROTO_IPV4), 0);
	kfree_skb(skb);

	// A corrupted packet fails either way.
	for (u8 state : {CSUM_COMPLETE, CSUM_NONE}) {
		skb = udp4();
		skb->data[100] ^= 0x40;
		device_sum(skb);
		skb->ip_summed = state;
		EXPECT_NE(nf_checksum(skb, NF_INET_PRE_ROUTING, 20, 17, NFPROTO_IPV4), 0) << (int)state;
		EXPECT_NE(skb->ip_summed, CSUM_UNNECESSARY);
		kfree_skb(skb);
	}
	skb = udp4();
	EXPECT_EQ(nf_checksum(skb, NF_INET_LOCAL_OUT, 20, 17, NFPROTO_IPV4), 0) << "software checks at any hook";
	skb->ip_summed = CSUM_UNNECESSARY;
	skb->data[100] ^= 0x40;
	EXPECT_EQ(nf_checksum(skb, NF_INET_PRE_ROUTING, 20, 17, NFPROTO_IPV4), 0) << "already checked";
	EXPECT_EQ(nf_checksum(skb, NF_INET_PRE_ROUTING, 20, 17, NFPROTO_ARP), 0);
	kfree_skb(skb);
}

TEST_F(nf_checksum_test, a_partial_check_covers_its_length_with_the_whole_in_the_pseudo_header)
{
	// The stored checksum covers only the first 8 transport bytes, but with 1400 as the length.
	struct sk_buff *skb = udp4(8);
	EXPECT_EQ(nf_checksum_partial(skb, NF_INET_PRE_ROUTING, 20, 8, 17, NFPROTO_IPV4), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	EXPECT_NE(nf_checksum(skb, NF_INET_PRE_ROUTING, 20, 17, NFPROTO_IPV4), 0);
	kfree_skb(skb);

	// Complete over the whole transport part is the full check.
	skb = udp4();
	device_sum(skb);
	EXPECT_EQ(nf_checksum_partial(skb, NF_INET_PRE_ROUTING, 20, kUdp, 17, NFPROTO_IPV4), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_UNNECESSARY);
	kfree_skb(skb);
}

namespace {

// IPv6 and UDP; next_hdr 17 directly after the fixed header.
struct sk_buff *udp6()
{
	struct sk_buff *skb = nf_test_skb(40 + kUdp);
	auto *ip6 = (struct ipv6_header *)skb->data;
	ip6->vtc_flow = cpu_to_be32(0x60000000);
	ip6->payload_len = cpu_to_be16(kUdp);
	ip6->nexthdr = 17;
	ip6->hop_limit = 64;
	ip6->saddr.s6_addr[0] = 0xfe;
	ip6->saddr.s6_addr[15] = 1;
	ip6->daddr.s6_addr[0] = 0xfe;
	ip6->daddr.s6_addr[15] = 2;
	u8 *udp = skb->data + 40;
	for (unsigned int i = 8; i < kUdp; i++)
		udp[i] = (u8)(i * 3);
	put_unaligned_be16(kUdp, udp + 4);
	__sum16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, kUdp, 17, __csum_partial(udp, kUdp, 0));
	memcpy(udp + 6, &sum, 2);
	return skb;
}

} // namespace

TEST_F(nf_checksum_test, ipv6_checks)
{
	struct sk_buff *skb = udp6();
	EXPECT_EQ(nf_checksum(skb, NF_INET_LOCAL_IN, 40, 17, NFPROTO_IPV6), 0);
	kfree_skb(skb);
	skb = udp6();
	device_sum(skb);
	EXPECT_EQ(nf_checksum(skb, NF_INET_POST_ROUTING, 40, 17, NFPROTO_IPV6), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_COMPLETE);
	EXPECT_EQ(nf_checksum(skb, NF_INET_LOCAL_IN, 40, 17, NFPROTO_IPV6), 0);
	EXPECT_EQ(skb->ip_summed, CSUM_UNNECESSARY);
	kfree_skb(skb);
	skb = udp6();
	skb->data[500] ^= 1;
	EXPECT_NE(nf_checksum(skb, NF_INET_PRE_ROUTING, 40, 17, NFPROTO_IPV6), 0);
	EXPECT_NE(nf_checksum_partial(skb, NF_INET_PRE_ROUTING, 40, kUdp, 17, NFPROTO_IPV6), 0);
	kfree_skb(skb);
}

namespace {

// An IPv6 packet whose hop-by-hop header holds the option bytes given, padded to whole units.
struct sk_buff *hbh(const std::vector<u8> &opts, unsigned int payload_len, unsigned int extra = 0)
{
	unsigned int area = (unsigned int)(2 + opts.size() + 7) / 8 * 8;
	struct sk_buff *skb = nf_test_skb(40 + area + extra);
	auto *ip6 = (struct ipv6_header *)skb->data;
	ip6->payload_len = cpu_to_be16((u16)payload_len);
	ip6->nexthdr = 0;
	u8 *h = skb->data + 40;
	h[0] = 59;
	h[1] = (u8)(area / 8 - 1);
	memcpy(h + 2, opts.data(), opts.size());
	return skb;
}

std::vector<u8> jumbo(u32 v) { return {0xc2, 4, (u8)(v >> 24), (u8)(v >> 16), (u8)(v >> 8), (u8)v}; }

} // namespace

TEST_F(nf_checksum_test, hop_by_hop_lengths)
{
	struct {
		const char *what;
		std::vector<u8> opts;
		unsigned int payload_len, extra;
		int result;
		u32 plen;
	} cases[] = {
		{"pad1 only", {0, 0, 0, 0, 0, 0}, 8, 0, 0, 0},
		{"padn", {1, 4, 0, 0, 0, 0}, 8, 0, 0, 0},
		{"jumbo", jumbo(66000), 0, 66000, 0, 66000},
		{"jumbo 65535", jumbo(65535), 0, 66000, -EBADMSG, 0},
		{"jumbo with a payload length", jumbo(66000), 8, 66000, -EBADMSG, 0},
		{"jumbo longer than the packet", jumbo(66000), 0, 65000, -EBADMSG, 0},
		{"jumbo misplaced", {1, 0, 0xc2, 4, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}, 0, 70000, -EBADMSG, 0},
		{"jumbo of length 5", {0xc2, 5, 0, 1, 0x20, 0, 0}, 0, 70000, -EBADMSG, 0},
		{"option past the area", {1, 5, 0, 0, 0, 0}, 8, 0, -EBADMSG, 0},
		{"one byte left for an option", {1, 3, 0, 0, 0, 7}, 8, 0, -EBADMSG, 0},
	};
	for (auto &c : cases) {
		struct sk_buff *skb = hbh(c.opts, c.payload_len, c.extra);
		u32 plen = 0;
		EXPECT_EQ(nf_ip6_check_hbh_len(skb, &plen), c.result) << c.what;
		EXPECT_EQ(plen, c.plen) << c.what;
		kfree_skb(skb);
	}
	struct sk_buff *skb = nf_test_skb(44);
	u32 plen = 0;
	EXPECT_EQ(nf_ip6_check_hbh_len(skb, &plen), -ENOMEM) << "shorter than the two headers";
	kfree_skb(skb);
}
