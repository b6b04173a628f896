// Trains of received IPv4 frames through receive aggregation with the
// IPv4, IP-in-IP, UDP and GRE offloads: a poll's worth of frames of any
// bytes from the IPv4 header on, their checksums made right unless the
// input says otherwise (header, UDP, GRE and nested headers alike), so
// that the merge rules and not only the checksum checks are reached.
//
// Input: a set-up byte (bit 0 the device forwards UDP aggregates, bit 1
// fragment-list aggregation), a frame count (1-16); per frame a flags byte
// (bit 0 checksums left as given, bits 4-7 a flow hash), a length byte and
// that many bytes. Invariants: after the flush every segment that entered
// leaves exactly once (a merged packet counts as its segments); bytes never
// grow; a merged packet leaves with an option-less header whose checksum is
// right and whose total length is its length; nothing leaks.
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "fuzz.h"
#include "support/krtnl.h"
#include "support/ksockfamily.h"
#include <net/arp.h>
#include <net/fib_notifier.h>
#include <net/fib_rules.h>
#include <net/gre.h>
#include <net/gro.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/route.h>
#include <zelvo/etherdevice.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/bottom_half.h>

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

// Makes the checksums of the IPv4 packet at b[o..n) right, inner packets first.
void fix_ip(std::vector<u8> &b, size_t o, int depth)
{
	if (depth > 4 || o + 20 > b.size() || (b[o] >> 4) != 4)
		return;
	size_t ihl = (b[o] & 15) * 4u;
	if (ihl < 20 || o + ihl > b.size())
		return;
	size_t l4 = o + ihl;
	u8 proto = b[o + 9];
	if (proto == 4) {
		fix_ip(b, l4, depth + 1);
	} else if (proto == 17 && l4 + 8 <= b.size()) {
		size_t ulen = rd16(&b[l4 + 4]);
		if (ulen >= 8 && l4 + ulen <= b.size() && rd16(&b[l4 + 6])) {
			wr16(&b[l4 + 6], 0);
			u16 c = (u16)~fold(sum16(&b[l4], ulen, sum16(&b[o + 12], 8) + 17 + ulen));
			wr16(&b[l4 + 6], c ? c : 0xffff);
		}
	} else if (proto == 47 && l4 + 4 <= b.size()) {
		u16 flags = rd16(&b[l4]);
		size_t glen = gre_hdr_len(flags & (GRE_CSUM | GRE_KEY | GRE_SEQ));
		if (l4 + glen <= b.size()) {
			if (rd16(&b[l4 + 2]) == ETHERTYPE_IPV4)
				fix_ip(b, l4 + glen, depth + 1);
			if (flags & GRE_CSUM) {
				wr16(&b[l4 + 4], 0);
				wr16(&b[l4 + 4], (u16)~fold(sum16(&b[l4], b.size() - l4)));
			}
		}
	}
	wr16(&b[o + 10], 0);
	wr16(&b[o + 10], (u16)~fold(sum16(&b[o], ihl)));
}

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	bool merged = skb_shinfo(skb)->gso_size && skb_shinfo(skb)->gso_segs > 1;
	tapped_segs += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
	tapped_bytes += skb->len;
	if (merged) {
		u8 h[20];
		if (skb->len < 20 || skb_copy_bits(skb, 0, h, 20) || h[0] != 0x45 || fold(sum16(h, 20)) != 0xffff ||
		    rd16(h + 2) != (skb->len > 65535 ? 0 : skb->len))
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
	if (sysctl_ipv4_init() || ipv4_offload_init() || gre_offload_setup())
		abort();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	netif_napi_add_weight(fuzz_dev, &fuzz_napi, [](struct napi_struct *, int) { return 0; }, 64);
	dev_add_pack(&tap);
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

	local_bh_disable();
	for (int i = 0; i < count && in.n; i++) {
		u8 flags = in.u8();
		unsigned int len = in.u8();
		std::vector<u8> bytes(len);
		for (auto &b : bytes)
			b = in.u8();
		if (!(flags & 1))
			fix_ip(bytes, 0, 0);
		struct sk_buff *skb = alloc_skb(len + 14 + 32, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 18);
		u8 *p = (u8 *)skb_put(skb, 14);
		memcpy(p, own_addr, 6);
		memset(p + 6, 0x02, 6);
		wr16(p + 12, ETHERTYPE_IPV4);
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
	local_bh_enable();
	drain_napi_cache();
	rcu_test_end_grace_period();
	fuzz_check(!fuzz_napi.gro_mask, "mask %x after a full flush", fuzz_napi.gro_mask);
	fuzz_check(tapped_segs == want_segs, "%lu segments left, %lu entered", tapped_segs, want_segs);
	fuzz_check(tapped_bytes <= fed_bytes, "%lu bytes left, %lu entered", tapped_bytes, fed_bytes);
	fuzz_check(merged_ok, "a merged packet left with a wrong IPv4 header");
	return 0;
}
