// Segmentation packets as the send path and tunnels hand them down, cut
// by __skb_gso_segment for a device with chosen offloads: UDP segmentation
// (plain, inside IP-in-IP, inside GRE with or without checksum) and UDP
// sent as IP fragments, of any segment size and length.
//
// Input: a kind byte (bits 0-1: UDP segmentation, IP fragments, inside
// IP-in-IP, inside GRE; bit 2 GRE checksum; bit 3 DF clear), a features
// byte (bit 0 IPv4 checksum, 1 generic checksum, 2 scatter-gather, 3 UDP
// segmentation), the segment size and the payload length (16 bits each),
// then payload bytes (zeros past the input); a fragment size is rounded up
// to a multiple of 8, as the send path sizes fragments from the MTU.
// Invariants: an error, no result, or segments that re-parse: each IPv4
// header (outer and inner) has a right checksum and a total length that is
// its length; UDP lengths match; a datagram's checksum is right once a
// device finishes what was left to it; fragments' offsets follow each other
// with More Fragments on all but the last; the payload bytes come out whole
// and in order; nothing leaks.
#include <gtest/gtest.h>
#include <vector>

#include "fuzz.h"
#include "net/core/skb_env.h"
#include <net/gre.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/protocol.h>
#include <net/udp.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <uapi/in.h>

namespace {

struct net_device *fuzz_dev;

u16 rd16(const u8 *p) { return (u16)(p[0] << 8 | p[1]); }
void wr16(u8 *p, u16 v)
{
	p[0] = (u8)(v >> 8);
	p[1] = (u8)v;
}
u32 sum16(const u8 *p, size_t n, u32 s = 0)
{
	for (size_t i = 0; i + 1 < n; i += 2)
		s += (u32)(p[i] << 8 | p[i + 1]);
	if (n & 1)
		s += (u32)p[n - 1] << 8;
	return s;
}
u16 fold(u32 s)
{
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (u16)s;
}

void put_ip(u8 *p, u8 proto, unsigned int payload, bool df)
{
	memset(p, 0, 20);
	p[0] = 0x45;
	wr16(p + 2, (u16)(20 + payload));
	wr16(p + 4, 77);
	wr16(p + 6, df ? 0x4000 : 0);
	p[8] = 64;
	p[9] = proto;
	p[12] = 10, p[15] = 1;
	p[16] = 10, p[19] = 2;
	wr16(p + 10, (u16)~fold(sum16(p, 20)));
}

bool ip_ok(const u8 *p, size_t len) { return p[0] == 0x45 && fold(sum16(p, 20)) == 0xffff && rd16(p + 2) == len; }

void setup(struct net_device *dev) { ether_setup(dev); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	skb_test_boot();
	if (ipv4_offload_init() || gre_offload_setup())
		abort();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	fuzz_dev->encap_features = ~(netdev_features_t)0;
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 kind = in.u8(), feat = in.u8();
	unsigned int mss = in.u16() % 3000 + 1;
	unsigned int payload = in.u16() % 9000;
	std::vector<u8> pay(payload);
	for (auto &b : pay)
		b = in.u8();
	int shape = kind & 3;
	if (shape == 1)
		mss = (mss + 7) & ~7u;
	bool gre_csum = kind & 4, df = !(kind & 8) || shape != 1;
	netdev_features_t features = 0;
	if (feat & 1)
		features |= NETDEV_FEAT(TX_CSUM_IPV4);
	if (feat & 2)
		features |= NETDEV_FEAT(TX_CSUM_GENERIC);
	if (feat & 4)
		features |= NETDEV_FEAT(TX_SG);
	if (feat & 8)
		features |= NETDEV_FEAT(TX_GSO_UDP_L4);
	fuzz_dev->features = features;

	fuzz::NoLeaks no_leaks;
	unsigned int outer = shape == 2 ? 20 : shape == 3 ? 20 + (gre_csum ? 8 : 4) : 0;
	unsigned int total = outer + 28 + payload;
	struct sk_buff *skb = alloc_skb(total + 64, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 48);
	u8 *p = (u8 *)skb_put(skb, total);
	u8 *in_ip = p + outer;
	put_ip(in_ip, IPPROTO_UDP, 8 + payload, df);
	wr16(in_ip + 20, 6000);
	wr16(in_ip + 22, 5000);
	wr16(in_ip + 24, (u16)(8 + payload));
	if (payload)
		memcpy(in_ip + 28, pay.data(), payload);
	// The pseudo-header's sum in the field, as a send with a device checksum leaves it.
	wr16(in_ip + 26, fold(sum16(in_ip + 12, 8) + 17 + 8 + payload));
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, (int)outer + 20);
	unsigned int type = shape == 1 ? SKB_GSO_UDP : SKB_GSO_UDP_L4;
	if (shape == 2) {
		put_ip(p, 4, 28 + payload, true);
		type |= SKB_GSO_IPXIP4;
	} else if (shape == 3) {
		put_ip(p, 47, outer - 20 + 28 + payload, true);
		wr16(p + 20, gre_csum ? GRE_CSUM : 0);
		wr16(p + 22, ETHERTYPE_IPV4);
		type |= gre_csum ? SKB_GSO_GRE_CSUM : SKB_GSO_GRE;
	}
	if (outer) {
		skb_set_inner_mac_header(skb, (int)outer);
		skb_set_inner_network_header(skb, (int)outer);
		skb_set_inner_transport_header(skb, (int)outer + 20);
		skb->inner_protocol = htons(ETHERTYPE_IPV4);
		skb->encapsulation = 1;
		skb_set_transport_header(skb, 20);
	}
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = skb->inner_transport_header && outer ? skb->inner_transport_header : skb->transport_header;
	skb->csum_offset = 6;
	skb_push(skb, ETH_HDR_LEN);
	skb_reset_mac_header(skb);
	skb_pull(skb, ETH_HDR_LEN);
	skb->protocol = htons(ETHERTYPE_IPV4);
	skb->dev = fuzz_dev;
	skb_shinfo(skb)->gso_size = (u16)mss;
	skb_shinfo(skb)->gso_type = type;
	skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(payload ? payload : 1, mss);

	struct sk_buff *segs = __skb_gso_segment(skb, features, true);
	if (!IS_ERR_OR_NULL(segs)) {
		std::vector<u8> joined;
		unsigned int next_off = 0;
		for (struct sk_buff *s = segs; s; s = s->next) {
			std::vector<u8> b(s->len);
			fuzz_check(skb_copy_bits(s, 0, b.data(), s->len) == 0);
			fuzz_check(b.size() >= outer + 28 || (shape == 1 && b.size() >= 20), "segment of %zu bytes", b.size());
			if (outer) {
				fuzz_check(ip_ok(b.data(), b.size()), "outer header");
				if (shape == 3 && gre_csum && s->ip_summed != CSUM_PARTIAL)
					fuzz_check(fold(sum16(b.data() + 20, b.size() - 20)) == 0xffff, "GRE checksum");
			}
			u8 *ip = b.data() + outer;
			size_t iplen = b.size() - outer;
			if (shape == 1) {
				// Fragments of one datagram: the checksum covers them all.
				fuzz_check(fold(sum16(ip, 20)) == 0xffff && rd16(ip + 2) == iplen, "fragment header");
				u16 frag = rd16(ip + 6);
				fuzz_check((frag & 0x1fff) * 8u == next_off, "offset %u, want %u", (frag & 0x1fff) * 8u, next_off);
				fuzz_check(!!(frag & 0x2000) == !!s->next, "more fragments");
				next_off += (unsigned int)iplen - 20;
				joined.insert(joined.end(), ip + 20, ip + iplen);
				continue;
			}
			fuzz_check(ip_ok(ip, iplen), "inner header");
			u8 *uh = ip + 20;
			fuzz_check(rd16(uh + 4) == iplen - 20, "UDP length %u of %zu", rd16(uh + 4), iplen - 20);
			if (s->ip_summed == CSUM_PARTIAL) {
				// What the device would do: sum from the start it was given into the field.
				unsigned int start = (unsigned int)(s->csum_start - (s->data - s->head));
				fuzz_check(start == outer + 20 && s->csum_offset == 6, "checksum left at %u+%u", start, s->csum_offset);
				u16 c = (u16)~fold(sum16(b.data() + start, b.size() - start));
				wr16(uh + 6, c ? c : 0xffff);
			}
			fuzz_check(fold(sum16(uh, iplen - 20, sum16(ip + 12, 8) + 17 + (iplen - 20))) == 0xffff,
				   "UDP checksum");
			joined.insert(joined.end(), uh + 8, uh + (iplen - 20));
		}
		if (shape == 1)
			fuzz_check(joined.size() == 8 + payload && !memcmp(joined.data() + 8, pay.data(), payload),
				   "fragments carry the datagram");
		else
			fuzz_check(joined.size() == payload && !memcmp(joined.data(), pay.data(), payload),
				   "payload %zu of %u bytes", joined.size(), payload);
		while (segs) {
			struct sk_buff *n = segs->next;
			kfree_skb(segs);
			segs = n;
		}
	}
	kfree_skb(skb);
	return 0;
}
