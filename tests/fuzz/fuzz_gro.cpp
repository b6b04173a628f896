// Received frames through receive aggregation: a poll's worth of frames of
// any bytes, each handed to napi_gro_receive or built in a page fragment
// for napi_gro_frags, some with a flow hash, under a test protocol (0x88b5,
// merging frames whose first payload word matches) and Ethernet inside
// tunnels (0x6558, through eth_gro_receive).
//
// Input: a frame count (1-16); per frame a set-up byte (bit 0 fragment
// receive, bit 1 a flow hash from bits 4-7, bit 2 an odd fragment offset),
// a length byte and that many frame bytes. Invariants: after the flush
// every segment that entered leaves exactly once (the tap counts a merged
// packet as its segments); only a fragment frame too short for an
// Ethernet header is dropped, and a VLAN-tagged frame too short for its
// tag, the inner type and the two bytes after it, which the receive core
// drops as it takes the tag out before the taps see the frame; bytes
// never grow; nothing leaks.
#include "fuzz.h"
#include "net/core/skb_env.h"

#include <zelvo/etherdevice.h>
#include <zelvo/ethertype.h>
#include <zelvo/unaligned.h>
#include <zelvo/rtnetlink.h>
#include <net/gro.h>

namespace {

const u8 own_addr[6] = {0x02, 0, 0, 0, 0, 0x01};
struct net_device *fuzz_dev;
struct napi_struct fuzz_napi;
unsigned long tapped_segs, tapped_bytes;

struct sk_buff *flow_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *hdr = (const u8 *)skb_gro_header(skb, off + 4, off);
	struct sk_buff *p;

	if (!hdr)
		return nullptr;
	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		// A held packet with no payload has no segment size to merge under,
		// as a real protocol's zero segment size would end its flow.
		if (memcmp(p->data + off, hdr, 4) || !skb_shinfo(p)->gso_size) {
			gro_set_flow_match(p, false);
			continue;
		}
		skb_gro_pull(skb, 4);
		return skb_gro_receive(p, skb) ? p : nullptr;
	}
	skb_gro_pull(skb, 4);
	return nullptr;
}

int flow_complete(struct sk_buff *skb, int nhoff)
{
	skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
	return 0;
}

struct packet_offload flow_offload = {.type = cpu_to_be16(0x88b5), .priority = 0,
				      .callbacks = {nullptr, flow_receive, flow_complete}, .list = {}};
struct packet_offload eth_offload = {.type = cpu_to_be16(0x6558), .priority = 10,
				     .callbacks = {nullptr, eth_gro_receive, eth_gro_complete}, .list = {}};

int on_tap(struct sk_buff *skb, struct net_device *, struct packet_type *, struct net_device *)
{
	tapped_segs += skb_shinfo(skb)->gso_size ? skb_shinfo(skb)->gso_segs : 1;
	tapped_bytes += skb->len;
	kfree_skb(skb);
	return 0;
}
struct packet_type tap = {.type = cpu_to_be16(PACKET_TYPE_ALL), .handler = on_tap};

void setup(struct net_device *dev) { ether_setup(dev); }

// Whether the receive core drops the frame while taking its VLAN tag out.
bool vlan_tag_cut_short(__be16 type, unsigned int after_eth_header)
{
	return ethertype_is_vlan(type) && after_eth_header < VLAN_HDR_LEN + ETH_TYPE_LEN;
}

// Buffers merged away go back to the NAPI head cache, which is no leak: empty it around each input.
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
	skb_test_boot();
	fuzz_dev = alloc_netdev(0, "fz%d", NAME_ENUM, setup);
	if (!fuzz_dev || register_netdev(fuzz_dev))
		abort();
	rtnl_lock();
	dev_addr_set(fuzz_dev, own_addr);
	rtnl_unlock();
	fuzz_dev->features |= NETDEV_FEAT(RX_GRO);
	netif_napi_add_weight(fuzz_dev, &fuzz_napi, [](struct napi_struct *, int) { return 0; }, 64);
	dev_add_offload(&flow_offload);
	dev_add_offload(&eth_offload);
	dev_add_pack(&tap);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::Input in(data, size);
	int count = in.u8() % 16 + 1;
	drain_napi_cache();
	fuzz::NoLeaks no_leaks;
	unsigned long want_segs = 0, fed_bytes = 0;
	tapped_segs = tapped_bytes = 0;

	local_bh_disable();
	for (int i = 0; i < count && in.n; i++) {
		u8 flags = in.u8();
		unsigned int len = in.u8();
		std::vector<u8> bytes(len);
		for (auto &b : bytes)
			b = in.u8();
		fuzz::Bytes copy(bytes.data(), bytes.size());
		if (flags & 1) {
			// A plain buffer: the NAPI allocator's cache would fill in bulk and look like a leak.
			if (!fuzz_napi.frag_skb) {
				fuzz_napi.frag_skb = alloc_skb(304, GFP_KERNEL);
				fuzz_check(fuzz_napi.frag_skb);
				fuzz_napi.frag_skb->dev = fuzz_dev;
			}
			struct sk_buff *skb = napi_get_frags(&fuzz_napi);
			fuzz_check(skb);
			struct page *page = alloc_page(GFP_KERNEL);
			fuzz_check(page);
			unsigned int off = (flags & 4) ? 1 : 2;
			memcpy((u8 *)page_address(page) + off, copy.data(), len);
			skb_add_rx_frag(skb, 0, page, (int)off, (int)len, PAGE_SIZE);
			if (flags & 2)
				skb->hash = flags >> 4;
			napi_gro_frags(&fuzz_napi);
			if (len >= ETH_HDR_LEN &&
			    !vlan_tag_cut_short(cpu_to_be16(get_unaligned_be16(&bytes[12])), len - ETH_HDR_LEN)) {
				want_segs++;
				fed_bytes += len;
			}
		} else {
			struct sk_buff *skb = alloc_skb(len + 32, GFP_KERNEL);
			fuzz_check(skb);
			skb_reserve(skb, 16);
			if (len)
				skb_put_data(skb, copy.data(), len);
			skb->protocol = eth_type_trans(skb, fuzz_dev);
			if (flags & 2)
				skb->hash = flags >> 4;
			fed_bytes += len;
			bool dropped = vlan_tag_cut_short(skb->protocol, skb->len);
			napi_gro_receive(&fuzz_napi, skb);
			if (!dropped)
				want_segs++;
		}
	}
	napi_gro_flush(&fuzz_napi, false);
	gro_batch_flush(&fuzz_napi);
	local_bh_enable();
	fuzz_check(!fuzz_napi.gro_mask, "mask %x after a full flush", fuzz_napi.gro_mask);
	if (fuzz_napi.frag_skb) {
		kfree_skb(fuzz_napi.frag_skb);
		fuzz_napi.frag_skb = nullptr;
	}
	drain_napi_cache();
	fuzz_check(tapped_segs == want_segs, "%lu segments left, %lu entered", tapped_segs, want_segs);
	fuzz_check(tapped_bytes <= fed_bytes, "%lu bytes left, %lu entered", tapped_bytes, fed_bytes);
	return 0;
}
