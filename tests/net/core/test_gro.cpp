// Receive aggregation: the offload registry order, bucket limits and
// flushing, the merge forms and limits of skb_gro_receive, fragment-based
// receive, and Ethernet inside tunnels. A test protocol on an experimental
// ether type merges frames whose first payload word (the flow word) matches.
#include "rx_env.h"
#include "support/klog.h"
#include <net/gro.h>
#include <zelvo/sprintf.h>

namespace {

constexpr u16 TEST_TYPE = 0x88b5;
constexpr unsigned int FLOW_HDR = 4;

std::vector<unsigned int> completed_segs;

struct sk_buff *test_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	const u8 *hdr = (const u8 *)skb_gro_header(skb, off + FLOW_HDR, off);
	struct sk_buff *p;

	if (!hdr)
		return nullptr;
	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		if (memcmp(p->data + off, hdr, FLOW_HDR)) {
			gro_set_flow_match(p, false);
			continue;
		}
		skb_gro_pull(skb, FLOW_HDR);
		// A refused merge finishes the held packet; the new one starts over.
		return skb_gro_receive(p, skb) ? p : nullptr;
	}
	skb_gro_pull(skb, FLOW_HDR);
	return nullptr;
}

int test_gro_complete(struct sk_buff *skb, int nhoff)
{
	completed_segs.push_back(GRO_CB(skb)->seg_count);
	return 0;
}

struct gro_test : rx_test {
	struct napi_struct napi = {};
	struct packet_offload po = {};
	struct net_device *dev = nullptr;

	void SetUp() override
	{
		rx_test::SetUp();
		completed_segs.clear();
		dev = tst();
		dev->features |= NETDEV_FEAT(RX_GRO);
		netif_napi_add_weight(dev, &napi, [](struct napi_struct *, int) { return 0; }, 64);
		po.type = cpu_to_be16(TEST_TYPE);
		po.callbacks.gro_receive = test_gro_receive;
		po.callbacks.gro_complete = test_gro_complete;
		dev_add_offload(&po);
		add_pack(&keep(rx_handler_of("h", TEST_TYPE)));
		local_bh_disable();
	}
	void TearDown() override
	{
		napi_gro_flush(&napi, false);
		gro_batch_flush(&napi);
		local_bh_enable();
		dev_remove_offload(&po);
		netif_napi_del(&napi);
		rx_test::TearDown();
	}
	// A frame of the test protocol whose flow word is flow.
	struct sk_buff *frame(u32 flow, unsigned int payload = 100, u32 hash = 0)
	{
		struct sk_buff *skb = rx_frame(dev, TEST_TYPE, payload);
		memcpy(skb->data, &flow, sizeof(flow));
		skb->hash = hash;
		return skb;
	}
	void deliver()
	{
		napi_gro_flush(&napi, false);
		gro_batch_flush(&napi);
	}
};

} // namespace

TEST_F(gro_test, registry_keeps_ascending_priority_with_equals_after)
{
	struct packet_offload a = {}, b = {}, c = {};
	a.priority = 10;
	b.priority = 0;
	c.priority = 10;
	a.type = b.type = c.type = cpu_to_be16(0x88b6);
	a.callbacks.gro_receive = b.callbacks.gro_receive = c.callbacks.gro_receive = test_gro_receive;
	dev_add_offload(&a);
	dev_add_offload(&b);
	dev_add_offload(&c);
	EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x88b6)), &b);
	EXPECT_EQ(b.list.next, &a.list);
	EXPECT_EQ(a.list.next, &c.list);
	dev_remove_offload(&b);
	EXPECT_EQ(b.list.prev, (struct list_head *)0x122) << "the back link is poisoned";
	EXPECT_EQ(gro_find_receive_by_type(cpu_to_be16(0x88b6)), &a);
	dev_remove_offload(&a);
	dev_remove_offload(&c);

	KlogCapture log;
	dev_remove_offload(&c);
	char want[64];
	snprintf(want, sizeof(want), "dev_remove_offload: %p not found", (void *)&c);
	EXPECT_TRUE(log.contains(want)) << log.joined();
}

TEST_F(gro_test, one_flow_merges_into_one_packet)
{
	for (int i = 0; i < 64; i++) {
		enum gro_result r = napi_gro_receive(&napi, frame(7));
		EXPECT_EQ(r, i ? GRO_MERGED : GRO_HELD) << i;
	}
	EXPECT_TRUE(rx_log.empty());
	EXPECT_EQ(napi.gro_mask, 1u) << "no hash: bucket 0";
	deliver();
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(completed_segs, std::vector<unsigned int>{64});
	EXPECT_EQ(napi.gro_mask, 0u);
	EXPECT_EQ(napi.gro_buckets[0].count, 0);
}

TEST_F(gro_test, merged_packet_carries_every_payload_byte)
{
	struct sk_buff *first = frame(7, 100);
	ASSERT_EQ(napi_gro_receive(&napi, first), GRO_HELD);
	EXPECT_EQ(skb_shinfo(first)->gso_size, 100u - FLOW_HDR) << "segment size of the held packet";
	struct sk_buff *second = frame(7, 100);
	memset(second->data + FLOW_HDR, 0xa5, 100 - FLOW_HDR);
	ASSERT_EQ(napi_gro_receive(&napi, second), GRO_MERGED);
	EXPECT_EQ(first->len, 100u + 100u - FLOW_HDR);
	EXPECT_EQ(skb_shinfo(first)->frag_list, second) << "a linear head is chained";
	EXPECT_EQ(GRO_CB(first)->seg_count, 2);
	std::vector<u8> flat(first->len);
	ASSERT_EQ(skb_copy_bits(first, 0, flat.data(), first->len), 0);
	EXPECT_EQ(flat[100], 0xa5);
	EXPECT_EQ(flat.back(), 0xa5);
	deliver();
	EXPECT_EQ(rx_log.size(), 1u);
}

TEST_F(gro_test, full_bucket_passes_its_oldest_on)
{
	struct sk_buff *oldest = frame(100);
	napi_gro_receive(&napi, oldest);
	for (u32 f = 1; f < 8; f++)
		EXPECT_EQ(napi_gro_receive(&napi, frame(100 + f)), GRO_HELD);
	EXPECT_EQ(napi.gro_buckets[0].count, 8);
	EXPECT_EQ(napi_gro_receive(&napi, frame(200)), GRO_HELD);
	EXPECT_EQ(napi.gro_buckets[0].count, 8);
	gro_batch_flush(&napi);
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(rx_log[0].skb, oldest);
	EXPECT_TRUE(completed_segs.empty()) << "a packet never merged needs no completion";
}

TEST_F(gro_test, never_merged_packet_leaves_as_an_ordinary_one)
{
	struct sk_buff *skb = frame(1);
	napi_gro_receive(&napi, skb);
	EXPECT_NE(skb_shinfo(skb)->gso_size, 0u);
	napi_gro_flush(&napi, false);
	EXPECT_EQ(skb_shinfo(skb)->gso_size, 0u);
}

TEST_F(gro_test, old_only_flush_keeps_this_ticks_packets)
{
	napi_gro_receive(&napi, frame(1, 100, 3));
	napi_gro_receive(&napi, frame(2, 100, 3));
	napi_gro_flush(&napi, true);
	EXPECT_EQ(napi.gro_buckets[3].count, 2);
	EXPECT_EQ(napi.gro_mask, 1u << 3);
	// Age the oldest: it alone goes.
	struct sk_buff *oldest = list_last_entry(&napi.gro_buckets[3].list, struct sk_buff, list);
	GRO_CB(oldest)->held_since = (u32)jiffies - 1;
	napi_gro_flush(&napi, true);
	EXPECT_EQ(napi.gro_buckets[3].count, 1);
	EXPECT_EQ(napi.gro_mask, 1u << 3);
	napi_gro_flush(&napi, false);
	EXPECT_EQ(napi.gro_mask, 0u);
}

TEST_F(gro_test, no_aggregation_without_rx_gro_or_with_generic_xdp)
{
	dev->features &= ~NETDEV_FEAT(RX_GRO);
	EXPECT_EQ(napi_gro_receive(&napi, frame(1)), GRO_NORMAL);
	dev->features |= NETDEV_FEAT(RX_GRO);
	// Only the pointer is looked at before the batch is delivered.
	dev->xdp_generic_prog = (struct bpf_prog *)&po;
	EXPECT_EQ(napi_gro_receive(&napi, frame(1)), GRO_NORMAL);
	dev->xdp_generic_prog = nullptr;
	EXPECT_EQ(napi.gro_mask, 0u);
	gro_batch_flush(&napi);
	EXPECT_EQ(rx_log.size(), 2u);
}

TEST_F(gro_test, different_hash_or_mac_never_merges)
{
	napi_gro_receive(&napi, frame(1, 100, 1));
	EXPECT_EQ(napi_gro_receive(&napi, frame(1, 100, 9)), GRO_HELD) << "bucket 1 too, but another hash";
	struct sk_buff *other_src = frame(1, 100, 1);
	skb_mac_header(other_src)[11] ^= 1;
	EXPECT_EQ(napi_gro_receive(&napi, other_src), GRO_HELD);
	EXPECT_EQ(napi.gro_buckets[1].count, 3);
	EXPECT_EQ(napi_gro_receive(&napi, frame(1, 100, 1)), GRO_MERGED);
}

// A held packet of len bytes past its headers, and a buffer to merge into it.
struct merge_case {
	const char *name;
	u16 proto;
	unsigned int held_len;
	unsigned int new_payload;
	u16 l4;
	unsigned int headroom;
	int want;
};

TEST_F(gro_test, merge_limits)
{
	dev->gro_max_size = 200000;
	dev->gro_ipv4_max_size = 100000;
	const merge_case cases[] = {
		{"sum at the limit", 0x0800, 99000, 1000, 6, 32, -7},
		{"one under the limit", 0x0800, 98999, 1000, 6, 32, 0},
		{"above 65535 not TCP", 0x0800, 65000, 1000, 17, 32, -7},
		{"above 65535 TCP", 0x0800, 65000, 1000, 6, 32, 0},
		{"IPv6 TCP with 8 bytes of headroom", 0x86dd, 65000, 1000, 6, 8, 0},
		{"IPv6 TCP with 7 bytes of headroom", 0x86dd, 65000, 1000, 6, 7, -7},
		{"65535 exactly, not TCP", 0x0800, 64535, 1000, 17, 32, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		struct sk_buff *p = alloc_skb(c.headroom + 64, GFP_KERNEL);
		skb_reserve(p, (int)c.headroom);
		skb_put(p, 64);
		// The rest of the held length as a (pretend) chained payload count.
		p->len += c.held_len - 64;
		p->data_len += c.held_len - 64;
		p->protocol = cpu_to_be16(c.proto);
		p->dev = dev;
		GRO_CB(p)->chain_last = p;
		GRO_CB(p)->seg_count = 1;
		struct sk_buff *b = alloc_skb(c.new_payload + 64, GFP_KERNEL);
		skb_put(b, c.new_payload);
		memset(b->cb, 0, sizeof(b->cb));
		GRO_CB(b)->seg_count = 1;
		GRO_CB(b)->l4_proto = c.l4;
		EXPECT_EQ(skb_gro_receive(p, b), c.want);
		if (c.want)
			kfree_skb(b);
		// The pretend bytes were never there.
		p->len -= c.held_len - 64 + (c.want ? 0 : c.new_payload);
		p->data_len -= c.held_len - 64 + (c.want ? 0 : c.new_payload);
		kfree_skb(p);
	}
}

TEST_F(gro_test, page_payload_moves_as_fragments_until_seventeen)
{
	auto paged = [&](unsigned int nfrags) {
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		skb_put(skb, FLOW_HDR);
		for (unsigned int i = 0; i < nfrags; i++)
			skb_test_add_frag(skb, 100, 0, (u8)i);
		skb->dev = dev;
		skb->protocol = cpu_to_be16(TEST_TYPE);
		memset(skb->cb, 0, sizeof(skb->cb));
		GRO_CB(skb)->seg_count = 1;
		GRO_CB(skb)->gro_offset = FLOW_HDR;
		return skb;
	};
	struct sk_buff *p = paged(15);
	GRO_CB(p)->chain_last = p;

	struct sk_buff *b = paged(2);
	ASSERT_EQ(skb_gro_receive(p, b), 0);
	EXPECT_EQ(skb_shinfo(p)->nr_frags, 17);
	EXPECT_EQ(gro_free_mode(b), (unsigned int)GRO_FREE_DATA_TAKEN);
	EXPECT_EQ(b->truesize, skb_end_offset(b) + 448);
	EXPECT_EQ(b->len, FLOW_HDR);
	kfree_skb(b);

	struct sk_buff *c = paged(1);
	ASSERT_EQ(skb_gro_receive(p, c), 0);
	EXPECT_EQ(skb_shinfo(p)->nr_frags, 17);
	EXPECT_EQ(skb_shinfo(p)->frag_list, c) << "the 18th fragment chains the buffer instead";
	EXPECT_EQ(GRO_CB(p)->chain_last, c);
	EXPECT_EQ(p->len, FLOW_HDR + 18 * 100u);
	EXPECT_EQ(GRO_CB(p)->seg_count, 3);
	kfree_skb(p);
}

TEST_F(gro_test, short_fragment_frame_is_dropped_and_its_buffer_reused)
{
	struct sk_buff *skb = napi_get_frags(&napi);
	ASSERT_NE(skb, nullptr);
	skb_test_add_frag(skb, 10, 0, 0x11);
	KlogCapture log;
	EXPECT_EQ(napi_gro_frags(&napi), GRO_CONSUMED);
	char want[96];
	snprintf(want, sizeof(want), "napi_frags_skb: dropping impossible skb from %s", dev->name);
	EXPECT_TRUE(log.contains(want)) << log.joined();
	EXPECT_EQ(napi_get_frags(&napi), skb);
	EXPECT_EQ(skb->len, 0u) << "nothing of the dropped frame leads the next one";
	EXPECT_EQ(skb_headroom(skb), 66u);
}

TEST_F(gro_test, fragment_frames_merge_through_the_first_fragment)
{
	auto feed = [&](u32 flow) {
		struct sk_buff *skb = napi_get_frags(&napi);
		u8 *bytes = (u8 *)page_address(skb_test_add_frag(skb, 14 + 200, 0, 0x33));
		memcpy(bytes, dev->dev_addr, 6);
		bytes[12] = (u8)(TEST_TYPE >> 8);
		bytes[13] = (u8)TEST_TYPE;
		memcpy(bytes + 14, &flow, 4);
		// The first fragment's offset must make the network header word aligned.
		skb_shinfo(skb)->frags[0].offset = 2;
		memmove(bytes + 2, bytes, 14 + 200);
		return napi_gro_frags(&napi);
	};
	EXPECT_EQ(feed(5), GRO_HELD);
	EXPECT_EQ(feed(5), GRO_MERGED_FREE);
	EXPECT_NE(napi.frag_skb, nullptr) << "the emptied buffer is kept for the next frame";
	struct sk_buff *held = list_first_entry(&napi.gro_buckets[0].list, struct sk_buff, list);
	EXPECT_EQ(held->len, 200u + 200u - FLOW_HDR);
	EXPECT_EQ(skb_headlen(held), FLOW_HDR) << "only the parsed header was copied";
	EXPECT_EQ(skb_shinfo(held)->nr_frags, 2);
	EXPECT_EQ(held->protocol, cpu_to_be16(TEST_TYPE));
	deliver();
	ASSERT_EQ(rx_log.size(), 1u);
	EXPECT_EQ(completed_segs, std::vector<unsigned int>{2});
}

// Ethernet inside a tunnel: the test protocol's frames wrapped in a 14-byte inner header.
TEST_F(gro_test, tunnelled_ethernet_merges_on_the_inner_header)
{
	auto inner = [&](u8 src_last) {
		struct sk_buff *skb = alloc_skb(256, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *h = (u8 *)skb_put(skb, 14 + 100);
		memset(h, 0, 14 + 100);
		h[11] = src_last;
		h[12] = (u8)(TEST_TYPE >> 8);
		h[13] = (u8)TEST_TYPE;
		h[14] = 9;
		skb->dev = dev;
		skb->protocol = cpu_to_be16(0x6558);
		skb_reset_mac_header(skb);
		return skb;
	};
	struct packet_offload eth = {};
	eth.type = cpu_to_be16(0x6558);
	eth.priority = 10;
	eth.callbacks.gro_receive = eth_gro_receive;
	eth.callbacks.gro_complete = eth_gro_complete;
	dev_add_offload(&eth);
	struct sk_buff *a = inner(1);
	EXPECT_EQ(napi_gro_receive(&napi, a), GRO_HELD);
	EXPECT_EQ(napi_gro_receive(&napi, inner(2)), GRO_HELD) << "another inner source";
	EXPECT_EQ(napi_gro_receive(&napi, inner(1)), GRO_MERGED);
	EXPECT_EQ(GRO_CB(a)->seg_count, 2);

	// One level below the limit: the next level flushes instead of passing on.
	struct sk_buff *deep = inner(1);
	memset(deep->cb, 0, sizeof(deep->cb));
	GRO_CB(deep)->flags = 14;
	EXPECT_EQ(eth_gro_receive(&napi.gro_buckets[0].list, deep), nullptr);
	EXPECT_EQ(GRO_CB(deep)->flush_now, 1);
	EXPECT_EQ(skb_gro_offset(deep), 14u);
	kfree_skb(deep);
	deliver();
	EXPECT_EQ(completed_segs, std::vector<unsigned int>{2});
	dev_remove_offload(&eth);
}
