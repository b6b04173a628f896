// Trains of received IPv6 frames through receive aggregation with the IPv6,
// TCP, UDP, extension-header and IP-in-IP offloads, and one IPv6 packet of
// any header chain cut by __skb_gso_segment. Upper-layer checksums are made
// right (through extension headers and nested IPv6 headers) unless the
// input says otherwise, so that the merge rules and not only the checksum
// checks are reached.
//
// Input: a set-up byte (bit 0 the device forwards UDP aggregates, bit 1
// fragment-list aggregation, bit 2 also segment the last frame), a frame
// count (1-16); per frame a flags byte (bit 0 checksums left as given,
// bits 4-7 a flow hash), a length byte and that many bytes from the IPv6
// header on. With bit 2: a segmentation-type choice and a 16-bit segment
// size. Invariants: after the flush every segment that entered leaves
// exactly once; bytes never grow; a merged packet leaves with a version-6
// header whose payload length is its length less 40; every segment of a
// segmented packet carries its own payload length; nothing leaks.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/ipv6_offload.h>
#include <net/ipv6_startup.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/route.h>
#include <zelvo/err.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/bottom_half.h>
#include <net/inet6_hashtables.h>

int sysctl_ipv4_init(void);

namespace {

const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
struct net_device *fuzz_dev;
struct napi_struct fuzz_napi;
unsigned long tapped_segs, tapped_bytes;
bool merged_ok = true;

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

// Makes the upper-layer checksum of the IPv6 packet at b[o..) right, inner packets first.
void fix_ip6(std::vector<u8> &b, size_t o, int depth)
{
	if (depth > 4 || o + 40 > b.size() || (b[o] >> 4) != 6)
		return;
	u8 nh = b[o + 6];
	size_t l4 = o + 40;
	// Hop-by-Hop, Routing and Destination Options are stepped over.
	for (int i = 0; i < 8 && (nh == 0 || nh == 43 || nh == 60); i++) {
		if (l4 + 2 > b.size())
			return;
		size_t len = (b[l4 + 1] + 1u) * 8;
		nh = b[l4];
		l4 += len;
	}
	if (l4 > b.size())
		return;
	size_t len = b.size() - l4;
	if (nh == 41) {
		fix_ip6(b, l4, depth + 1);
	} else if ((nh == 6 && len >= 20) || (nh == 17 && len >= 8)) {
		size_t cs = nh == 6 ? 16 : 6;
		if (nh == 17 && !rd16(&b[l4 + 6]))
			return; // no checksum sent
		wr16(&b[l4 + cs], 0);
		u32 ps = sum16(&b[o + 8], 32) + (u32)len + nh;
		u16 c = (u16)~fold(sum16(&b[l4], len, ps));
		wr16(&b[l4 + cs], nh == 17 && !c ? 0xffff : c);
	}
}

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	bool merged = skb_shinfo(skb)->gso_size && skb_shinfo(skb)->gso_segs > 1;
	tapped_segs += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
	tapped_bytes += skb->len;
	if (merged) {
		u8 h[40];
		if (skb->len < 40 || skb_copy_bits(skb, 0, h, 40) || (h[0] >> 4) != 6 || rd16(h + 4) != skb->len - 40)
			merged_ok = false;
	}
	kfree_skb(skb);
	return 0;
}
struct packet_type tap = {.type = cpu_to_be16(PACKET_TYPE_ALL), .handler = on_tap};

void setup(struct net_device *dev) { ether_setup(dev); }

void drain_napi_cache()
{
	struct napi_alloc_cache *nc = &napi_alloc_cache;
	if (nc->skb_count)
		kmem_cache_free_bulk(skbuff_head_cache, nc->skb_count, nc->skb_cache);
	nc->skb_count = 0;
}

const unsigned int gso_types[] = {
	SKB_GSO_TCPV6,
	SKB_GSO_UDP,
	SKB_GSO_UDP_L4,
	SKB_GSO_TCPV6 | SKB_GSO_IPXIP6,
	SKB_GSO_UDP | SKB_GSO_IPXIP6,
	SKB_GSO_TCPV6 | SKB_GSO_FRAGLIST,
};

// Cuts one packet of the frame's bytes; the segments must each carry their own length.
void segment(const std::vector<u8> &bytes, u8 choice, unsigned int mss)
{
	if (bytes.size() < 40)
		return;
	struct sk_buff *skb = alloc_skb((unsigned int)bytes.size() + 128, GFP_KERNEL);
	fuzz_check(skb);
	skb_reserve(skb, 64);
	skb_reset_network_header(skb);
	skb_put_data(skb, bytes.data(), (unsigned int)bytes.size());
	skb_set_transport_header(skb, 40);
	skb->protocol = htons(ETHERTYPE_IPV6);
	skb->dev = fuzz_dev;
	skb->ip_summed = CSUM_UNNECESSARY;
	unsigned int type = gso_types[choice % (sizeof(gso_types) / sizeof(gso_types[0]))];
	skb->encapsulation = (type & SKB_GSO_IPXIP6) && (choice & 0x80);
	skb_shinfo(skb)->gso_type = type;
	skb_shinfo(skb)->gso_size = (u16)mss;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	if (!IS_ERR_OR_NULL(segs)) {
		for (struct sk_buff *s = segs; s; s = s->next) {
			u8 h[40];
			fuzz_check(s->len >= 40 && !skb_copy_bits(s, 0, h, 40));
			fuzz_check(rd16(h + 4) == s->len - 40, "payload length %u of a %u-byte segment", rd16(h + 4), s->len);
		}
		kfree_skb_list(segs);
	}
	kfree_skb(skb);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
	krtnl_boot();
	if (net_sysctl_init())
		abort();
	arp_init();
	if (fib_notifier_init() || fib_rules_init() || ip_route_setup())
		abort();
	ksockfs_boot();
	if (inet_family_register())
		abort();
	inet_protosw_setup();
	inet_mibs_setup();
	inet_transports_setup();
	inet_pernet_setup();
	if (sysctl_ipv4_init() || ipv4_offload_init() || ipv6_offload_init() || udp6_offload_init())
		abort();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	netif_napi_add_weight(fuzz_dev, &fuzz_napi, [](struct napi_struct *, int) { return 0; }, 64);
	dev_add_pack(&tap);
	// The established-table secrets are drawn once, on the first lookup, which leaves a queued
	// clean-up behind: drawn here, so the first merged TCP segment is not counted for it.
	struct in6_addr any = {};
	(void)inet6_ehashfn(&init_net, &any, 0, &any, 0);
	ktest_run_work();
	// What start-up left for a grace period goes before the first input is measured.
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 setup_byte = in.u8();
	int count = in.u8() % 16 + 1;
	fuzz_dev->features |= NETDEV_FEAT(RX_GRO);
	fuzz_dev->features &= ~(NETDEV_FEAT(RX_UDP_GRO_FORWARDING) | NETDEV_FEAT(RX_GRO_LIST));
	if (setup_byte & 1)
		fuzz_dev->features |= NETDEV_FEAT(RX_UDP_GRO_FORWARDING);
	if (setup_byte & 2)
		fuzz_dev->features |= NETDEV_FEAT(RX_GRO_LIST);
	drain_napi_cache();
	rcu_test_end_grace_period();
	fuzz::NoLeaks no_leaks;
	unsigned long want_segs = 0, fed_bytes = 0;
	tapped_segs = tapped_bytes = 0;
	merged_ok = true;
	std::vector<u8> last;

	local_bh_disable();
	for (int i = 0; i < count && in.n; i++) {
		u8 flags = in.u8();
		unsigned int len = in.u8();
		std::vector<u8> bytes(len);
		for (auto &b : bytes)
			b = in.u8();
		if (!(flags & 1))
			fix_ip6(bytes, 0, 0);
		last = bytes;
		struct sk_buff *skb = alloc_skb(len + 14 + 32, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 18);
		u8 *p = (u8 *)skb_put(skb, 14);
		memcpy(p, own_addr, 6);
		memset(p + 6, 0x02, 6);
		wr16(p + 12, ETHERTYPE_IPV6);
		if (len)
			skb_put_data(skb, bytes.data(), len);
		skb->protocol = eth_type_trans(skb, fuzz_dev);
		skb->hash = flags >> 4;
		fed_bytes += len;
		want_segs++;
		napi_gro_receive(&fuzz_napi, skb);
	}
	napi_gro_flush(&fuzz_napi, false);
	gro_batch_flush(&fuzz_napi);
	if (setup_byte & 4) {
		u8 choice = in.u8();
		unsigned int mss = in.u16() % 1500 + 1;
		segment(last, choice, mss);
	}
	local_bh_enable();
	drain_napi_cache();
	rcu_test_end_grace_period();
	fuzz_check(!fuzz_napi.gro_mask, "mask %x after a full flush", fuzz_napi.gro_mask);
	fuzz_check(tapped_segs == want_segs, "%lu segments left, %lu entered", tapped_segs, want_segs);
	fuzz_check(tapped_bytes <= fed_bytes, "%lu bytes left, %lu entered", tapped_bytes, fed_bytes);
	fuzz_check(merged_ok, "a merged packet left with a wrong IPv6 header");
	return 0;
}
