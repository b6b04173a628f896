// TCP receive aggregation and segmentation: a poll's worth of TCP/IPv4
// segments of up to four flows through the engine (IPv4's and TCP's merge
// steps), every merged packet cut again by software segmentation.
//
// Input: a set-up byte (bit 0 fragment-list aggregation, bit 1 IPv4
// identifiers fixed), a segment count (1-32); per segment a control byte
// (bit 0 checksum left as given, bit 1 sequence continues the flow, bits
// 2-3 the flow, bit 4 flags byte given, bit 5 window given, bit 6 options
// given, bit 7 acknowledgement given), the given fields, a payload length
// and the payload.
//
// Invariant: what leaves, merged packets cut back into segments, is the
// segments that entered, each exactly once, byte for byte from the TCP
// header on, every checksum of a cut segment right; nothing leaks. Two
// header fields are left out of the comparison: the checksum (0 and
// 0xffff are the same sum) and, without URG, the urgent pointer, which
// merging does not compare because it means nothing then.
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
#include <net/gro.h>
#include <net/gso.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/net_sysctl.h>
#include <net/protocol.h>
#include <net/route.h>
#include <zelvo/etherdevice.h>
#include <zelvo/err.h>
#include <zelvo/rtnetlink.h>
#include <zelvo/slab.h>
#include <zelvo/bottom_half.h>

int sysctl_ipv4_init(void);

namespace {

const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
struct net_device *fuzz_dev;
struct napi_struct fuzz_napi;
std::map<std::string, int> entered; // normalised TCP bytes -> how many are still to leave
bool left_ok = true;
std::string fault;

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

// The TCP part of an IPv4 packet with the two fields merging may change.
std::string normalised(const std::vector<u8> &pkt)
{
	size_t ihl = (pkt[0] & 15) * 4u;
	std::string t(pkt.begin() + (long)ihl, pkt.end());
	if (t.size() >= 18)
		t[16] = t[17] = 0;
	if (t.size() >= 20 && !(t[13] & 0x20))
		t[18] = t[19] = 0;
	return t;
}

void leave(const std::vector<u8> &pkt)
{
	auto it = entered.find(normalised(pkt));
	if (it == entered.end() || it->second == 0) {
		left_ok = false;
		fault = "a segment left that never entered (or twice)";
		return;
	}
	it->second--;
}

std::vector<u8> bytes_of(struct sk_buff *skb)
{
	std::vector<u8> b(skb->len);
	if (skb_copy_bits(skb, 0, b.data(), (int)skb->len))
		abort();
	return b;
}

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	if (!skb_shinfo(skb)->gso_size || skb_shinfo(skb)->gso_segs <= 1) {
		leave(bytes_of(skb));
		kfree_skb(skb);
		return 0;
	}
	unsigned int want = skb_shinfo(skb)->gso_segs;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	if (IS_ERR_OR_NULL(segs)) {
		left_ok = false;
		fault = "a merged packet did not segment";
		kfree_skb(skb);
		return 0;
	}
	unsigned int n = 0;
	while (segs) {
		struct sk_buff *next = segs->next;
		segs->next = nullptr;
		std::vector<u8> b = bytes_of(segs);
		size_t ihl = (b[0] & 15) * 4u;
		if (b.size() < ihl + 20 || fold(sum16(&b[ihl], b.size() - ihl, sum16(&b[12], 8) + 6 + (u32)(b.size() - ihl))) != 0xffff) {
			left_ok = false;
			fault = "a cut segment's TCP checksum is wrong";
		}
		leave(b);
		kfree_skb(segs);
		segs = next;
		n++;
	}
	if (n != want) {
		left_ok = false;
		fault = "a merged packet cut into another number of segments than it counted";
	}
	// A fragment-list packet is cut in place: its head is the first segment, with a reference of its own.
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

struct flow {
	u32 next_seq;
	u16 ip_id;
};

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
	if (sysctl_ipv4_init() || ipv4_offload_init())
		abort();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	netif_napi_add_weight(fuzz_dev, &fuzz_napi, [](struct napi_struct *, int) { return 0; }, 64);
	dev_add_pack(&tap);
	rcu_test_end_grace_period();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	u8 setup_byte = in.u8();
	int count = in.u8() % 32 + 1;
	fuzz_dev->features |= NETDEV_FEAT(RX_GRO);
	fuzz_dev->features &= ~NETDEV_FEAT(RX_GRO_LIST);
	if (setup_byte & 1)
		fuzz_dev->features |= NETDEV_FEAT(RX_GRO_LIST);
	drain_napi_cache();
	rcu_test_end_grace_period();
	fuzz::NoLeaks no_leaks;
	entered.clear();
	left_ok = true;
	flow flows[4] = {{1000, 1}, {5000, 100}, {0xfffffff0u, 200}, {7, 300}};

	local_bh_disable();
	for (int i = 0; i < count && in.n; i++) {
		u8 c = in.u8();
		flow &f = flows[(c >> 2) & 3];
		u8 th[60] = {};
		wr16(th, (u16)(6000 + ((c >> 2) & 3)));
		wr16(th + 2, 5000);
		u32 seq = (c & 2) ? f.next_seq : in.u32();
		wr16(th + 4, (u16)(seq >> 16));
		wr16(th + 6, (u16)seq);
		wr16(th + 8, 0);
		wr16(th + 10, 77);
		th[12] = 5 << 4;
		th[13] = 0x10; // ACK
		wr16(th + 14, 500);
		if (c & 0x10)
			th[13] = in.u8();
		if (c & 0x20)
			wr16(th + 14, in.u16());
		unsigned int thlen = 20;
		if (c & 0x40) {
			u8 doff = in.u8();
			th[12] = doff;
			thlen = (doff >> 4) * 4u;
			for (unsigned int k = 20; k < 60; k++)
				th[k] = in.u8();
		}
		if (c & 0x80) {
			u32 ack = in.u32();
			wr16(th + 8, (u16)(ack >> 16));
			wr16(th + 10, (u16)ack);
		}
		unsigned int plen = in.u8();
		// A data offset below 5 still sends 20 bytes of header.
		unsigned int hdr = thlen < 20 ? 20 : thlen;
		std::vector<u8> pkt(20 + hdr + plen);
		memcpy(&pkt[20], th, hdr);
		for (unsigned int k = 0; k < plen; k++)
			pkt[20 + hdr + k] = in.u8();
		f.next_seq = seq + plen;
		u8 *ip = pkt.data();
		ip[0] = 0x45;
		wr16(ip + 2, (u16)pkt.size());
		wr16(ip + 4, (setup_byte & 2) ? f.ip_id : f.ip_id++);
		wr16(ip + 6, 0x4000);
		ip[8] = 64;
		ip[9] = 6;
		const u8 saddr[4] = {10, 1, 0, 9}, daddr[4] = {10, 1, 0, 2};
		memcpy(ip + 12, saddr, 4);
		memcpy(ip + 16, daddr, 4);
		wr16(ip + 10, (u16)~fold(sum16(ip, 20)));
		if (!(c & 1)) {
			size_t tl = pkt.size() - 20;
			wr16(&pkt[36], 0);
			wr16(&pkt[36], (u16)~fold(sum16(&pkt[20], tl, sum16(ip + 12, 8) + 6 + (u32)tl)));
		}
		entered[normalised(pkt)]++;

		struct sk_buff *skb = alloc_skb((unsigned int)pkt.size() + 14 + 32, GFP_KERNEL);
		fuzz_check(skb);
		skb_reserve(skb, 18);
		u8 *p = (u8 *)skb_put(skb, 14);
		memcpy(p, own_addr, 6);
		memset(p + 6, 0x02, 6);
		wr16(p + 12, ETHERTYPE_IPV4);
		skb_put_data(skb, pkt.data(), (unsigned int)pkt.size());
		skb->protocol = eth_type_trans(skb, fuzz_dev);
		napi_gro_receive(&fuzz_napi, skb);
	}
	napi_gro_flush(&fuzz_napi, false);
	gro_batch_flush(&fuzz_napi);
	local_bh_enable();
	drain_napi_cache();
	rcu_test_end_grace_period();
	fuzz_check(!fuzz_napi.gro_mask, "mask %x after a full flush", fuzz_napi.gro_mask);
	fuzz_check(left_ok, "%s", fault.c_str());
	for (auto &e : entered)
		fuzz_check(e.second == 0, "%d segments never left", e.second);
	return 0;
}
