// Transmit checks and the software fallbacks: tag insertion, software
// segmentation past the device's limits, checksums the device cannot do,
// the two-tag feature set, and the GSO and TSO helpers drivers call.
#include "rx_env.h"
#include "support/klog.h"
#include "support/kwarn.h"
#include <net/gro.h>
#include <net/gso.h>
#include <zelvo/netdev_stats.h>

namespace {

// Holds the MAC header's offset from skb->data at each call of the segmenter. It is negative when
// the data pointer has moved past the link header.
std::vector<int> seen_data_offsets;

// The test segmenter: the bytes before the payload (up to the transport
// header plus 20) lead every segment; the payload is cut at the segment size.
struct sk_buff *test_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	seen_data_offsets.push_back(skb_mac_offset(skb));
	// Assumes the 20-byte TCP header that frame() writes. An untagged IPv4 frame gives 14 + 20 +
	// 20 = 54.
	unsigned int hdr = (unsigned int)(skb->transport_header - skb->mac_header) + 20;
	unsigned int mss = skb_shinfo(skb)->gso_size;
	// skb->len counts from the data pointer, which may already be past the link header, so that
	// distance is added back. With one tag and 30 bytes of payload this is 70 + 18 = 88.
	unsigned int total = skb->len + (unsigned int)(skb->data - skb_mac_header(skb));
	struct sk_buff *head = nullptr, **tail = &head, *last = nullptr;

	for (unsigned int off = hdr; off < total; off += mss) {
		// The last segment takes what is left and may be shorter than the segment size.
		unsigned int n = min(mss, total - off);
		struct sk_buff *seg = alloc_skb(hdr + n, GFP_ATOMIC);
		if (!seg) {
			// Only the segments built so far are released; the packet being segmented still
			// belongs to the caller, on failure as on success.
			kfree_skb_list(head);
			return (struct sk_buff *)ERR_PTR(-ENOMEM);
		}
		u8 *p = (u8 *)skb_put(seg, hdr + n);
		// skb_copy_bits counts from skb->data, so a negative offset reaches back to the link
		// header.
		int mac = skb_mac_offset(skb);
		EXPECT_EQ(skb_copy_bits(skb, mac, p, (int)hdr), 0);
		EXPECT_EQ(skb_copy_bits(skb, mac + (int)off, p + hdr, (int)n), 0);
		seg->dev = skb->dev;
		seg->protocol = skb->protocol;
		*tail = seg;
		tail = &seg->next;
		last = seg;
	}
	// The first segment's prev names the last one, so a caller can append to the list without
	// walking it. A frame with no payload yields no segments and a null result.
	if (head)
		head->prev = last;
	return head;
}

// Registers the test segmenter for IPv4 and IPv6 around each test. The packet_offload structures
// are members of the fixture, so they must be removed again before it is destroyed.
struct xmit_check_test : rx_test {
	struct packet_offload ipv4 = {}, ipv6 = {};
	struct net_device *dev = nullptr;

	void SetUp() override
	{
		rx_test::SetUp();
		seen_data_offsets.clear();
		dev = tst();
		ipv4.type = cpu_to_be16(ETHERTYPE_IPV4);
		ipv4.callbacks.gso_segment = test_gso_segment;
		ipv6.type = cpu_to_be16(ETHERTYPE_IPV6);
		ipv6.callbacks.gso_segment = test_gso_segment;
		dev_add_offload(&ipv4);
		dev_add_offload(&ipv6);
	}
	void TearDown() override
	{
		dev_remove_offload(&ipv4);
		dev_remove_offload(&ipv6);
		rx_test::TearDown();
	}
	// A frame at its MAC header: Ethernet of type, a network header of nh_len, TCP, payload.
	struct sk_buff *frame(u16 type, unsigned int nh_len, unsigned int payload, unsigned int tags = 0)
	{
		// Each tag adds four bytes to the link header: two tags make 14 + 8 = 22.
		unsigned int l2 = ETH_HDR_LEN + VLAN_HDR_LEN * tags;
		struct sk_buff *skb = alloc_skb(64 + l2 + nh_len + 20 + payload, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *p = (u8 *)skb_put_zero(skb, l2 + nh_len + 20 + payload);
		for (unsigned int i = 0; i < 12; i++)
			p[i] = (u8)(i + 1);
		u16 outer = tags ? 0x8100 : type;
		p[12] = (u8)(outer >> 8);
		p[13] = (u8)outer;
		for (unsigned int t = 0; t < tags; t++) {
			// A tag is two bytes of tag value followed by the type of what comes next. With two
			// tags, bytes 16 and 17 hold 0x8100 again and bytes 20 and 21 the real type.
			u16 next = t + 1 < tags ? 0x8100 : type;
			p[ETH_HDR_LEN + 4 * t + 2] = (u8)(next >> 8);
			p[ETH_HDR_LEN + 4 * t + 3] = (u8)next;
		}
		// Varying bytes make sure that a checksum over the payload has something to sum.
		for (unsigned int i = 0; i < payload; i++)
			p[l2 + nh_len + 20 + i] = (u8)(i * 7 + 3);
		p[l2 + nh_len + 12] = 5 << 4; // TCP data offset: 20 bytes
		skb->dev = dev;
		skb->protocol = cpu_to_be16(outer);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, (int)l2);
		skb_set_transport_header(skb, (int)(l2 + nh_len));
		skb->mac_len = (u16)l2;
		return skb;
	}
	static u64 tx_dropped(struct net_device *d)
	{
		struct rtnl_link_stats64 s = {};
		dev_get_stats(d, &s);
		return s.tx_dropped;
	}
	static unsigned int count(struct sk_buff *segs)
	{
		unsigned int n = 0;
		for (; segs; segs = segs->next)
			n++;
		return n;
	}
};

} // namespace

TEST_F(xmit_check_test, tag_the_device_cannot_insert_is_written_into_the_frame)
{
	// Without this feature the device cannot take the tag from the packet's fields, so validation
	// has to move it into the data.
	dev->features &= ~NETDEV_FEAT(TX_VLAN_HW_INSERT);
	struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 10);
	skb->vlan_proto = cpu_to_be16(0x8100);
	skb->vlan_tci = 0x0123;
	bool again = false;
	skb = validate_xmit_skb(skb, dev, &again);
	ASSERT_NE(skb, nullptr);
	// The twelve address bytes move to the front, then come the tag type 0x8100, the value 0x0123
	// and the original type 0x0800.
	const u8 want[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0x81, 0x00, 0x01, 0x23, 0x08, 0x00};
	EXPECT_EQ(memcmp(skb->data, want, sizeof(want)), 0);
	EXPECT_EQ(skb->protocol, cpu_to_be16(0x8100));
	// The tag outside the frame must be gone once it is inside, or the packet would count as
	// tagged twice.
	EXPECT_EQ(skb->vlan_all, 0u);
	EXPECT_EQ(skb_mac_header(skb), skb->data);
	kfree_skb(skb);

	// A device that inserts it keeps the tag outside the frame.
	dev->features |= NETDEV_FEAT(TX_VLAN_HW_INSERT);
	skb = frame(ETHERTYPE_IPV4, 20, 10);
	skb->vlan_proto = cpu_to_be16(0x8100);
	skb->vlan_tci = 5;
	skb = validate_xmit_skb(skb, dev, &again);
	EXPECT_EQ(skb->protocol, cpu_to_be16(ETHERTYPE_IPV4));
	EXPECT_NE(skb->vlan_all, 0u);
	kfree_skb(skb);
}

TEST_F(xmit_check_test, too_many_segments_are_cut_in_software)
{
	dev->features |= NETDEV_FEAT(TX_TSO) | NETDEV_FEAT(TX_SG) | NETDEV_FEAT(TX_CSUM_GENERIC);
	dev->gso_max_segs = 64;
	// The first value is exactly the limit and passes whole. The second exceeds it, so the
	// device's own segmentation is not used and 70 packets of 10 payload bytes come out.
	for (unsigned int segs : {64u, 70u}) {
		SCOPED_TRACE(segs);
		struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, segs * 10);
		skb->ip_summed = CSUM_PARTIAL;
		// csum_start counts from the start of the buffer, as transport_header does, so it can be
		// copied. The checksum field of TCP is at byte 16 of its header.
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 16;
		skb_shinfo(skb)->gso_size = 10;
		skb_shinfo(skb)->gso_segs = (u16)segs;
		skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
		bool again = false;
		struct sk_buff *out = validate_xmit_skb_list(skb, dev, &again);
		ASSERT_NE(out, nullptr);
		EXPECT_EQ(count(out), segs == 64 ? 1u : 70u);
		if (segs == 70) {
			EXPECT_EQ(out->len, 14u + 20 + 20 + 10);
			EXPECT_EQ(out->prev->next, nullptr) << "the list's prev names its last segment";
		}
		kfree_skb_list(out);
	}
	// Cutting a packet replaces it by its segments and is not counted as a drop.
	EXPECT_EQ(tx_dropped(dev), 0u);
}

TEST_F(xmit_check_test, ipv6_with_extension_header_is_checksummed_in_software)
{
	dev->features = NETDEV_FEAT(TX_CSUM_IPV6);
	// 40 is the plain IPv6 header and 48 leaves room for an 8-byte extension header. Only the
	// distance between the two headers differs, since frame() writes no extension header contents.
	for (unsigned int nh : {40u, 48u}) {
		SCOPED_TRACE(nh);
		struct sk_buff *skb = frame(ETHERTYPE_IPV6, nh, 33);
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = skb->transport_header;
		skb->csum_offset = 16;
		bool again = false;
		skb = validate_xmit_skb(skb, dev, &again);
		ASSERT_NE(skb, nullptr);
		if (nh == 40) {
			EXPECT_EQ(skb->ip_summed, CSUM_PARTIAL) << "the device does it";
		} else {
			EXPECT_EQ(skb->ip_summed, CSUM_NONE);
			int off = skb_transport_offset(skb);
			// A sum over data that includes its own correct checksum folds to 0. The 53 bytes from
			// the transport header on also cover an odd length.
			EXPECT_EQ(csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0)), 0);
		}
		kfree_skb(skb);
	}
}

TEST_F(xmit_check_test, software_checksum_limits_and_folding)
{
	ktest_expect_warning("net/core/dev_xmit_check.cpp:");
	// Bytes ff ff sum to the all-ones value: the stored sum would be 0.
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	u8 *p = (u8 *)skb_put_zero(skb, 4);
	// The two bytes sum to 0xffff, whose complement is 0. UDP reads 0 as no checksum, so the
	// equivalent 0xffff is stored.
	p[0] = p[1] = 0xff;
	skb->ip_summed = CSUM_PARTIAL;
	skb->csum_start = (u16)skb_headroom(skb);
	skb->csum_offset = 2;
	ASSERT_EQ(skb_checksum_help(skb), 0);
	EXPECT_EQ(p[2], 0xff);
	EXPECT_EQ(p[3], 0xff);
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	kfree_skb(skb);

	KlogCapture log;
	for (int i = 0; i < 2; i++) {
		skb = alloc_skb(64, GFP_KERNEL);
		skb_put_zero(skb, 8);
		// The linear part has 8 bytes and the checksum would start at byte 8, the first one in the
		// fragment. The helper needs the start within the linear part and answers -22, which is
		// -EINVAL.
		skb_test_add_frag(skb, 100, 0, 0);
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_headroom(skb) + 8);
		skb->csum_offset = 0;
		EXPECT_EQ(skb_checksum_help(skb), -22);
		kfree_skb(skb);
	}
	std::string all = log.joined();
	size_t first = all.find("offset (8) >= skb_headlen() (8)");
	EXPECT_NE(first, std::string::npos) << all;
	// The second search starts behind the first hit, so it finds the text only if the second round
	// logged it again.
	EXPECT_EQ(all.find("offset (8) >= skb_headlen()", first + 1), std::string::npos) << "warned once";
}

TEST_F(xmit_check_test, crc32c_of_zero_bytes_is_stored_little_endian)
{
	struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
	u8 *p = (u8 *)skb_put_zero(skb, 32);
	skb->ip_summed = CSUM_PARTIAL;
	// Selects CRC32c instead of the Internet checksum. The feature set 0 passed below offers no
	// device help, so it is computed in software.
	skb->csum_not_inet = 1;
	skb->csum_start = (u16)skb_headroom(skb);
	skb->csum_offset = 8;
	ASSERT_EQ(skb_csum_hwoffload_help(skb, 0), 0);
	// The CRC32c of 32 zero bytes is 0x8a9136aa, stored with its lowest byte first. The field
	// itself lies inside the summed range and is still zero at that time.
	const u8 want[] = {0xaa, 0x36, 0x91, 0x8a};
	EXPECT_EQ(memcmp(p + 8, want, 4), 0);
	EXPECT_EQ(skb->csum_not_inet, 0);
	EXPECT_EQ(skb->ip_summed, CSUM_NONE);
	kfree_skb(skb);
}

TEST_F(xmit_check_test, two_tags_without_a_features_check_keep_six_features)
{
	// With all bits set on the device and for its tagged traffic, a missing bit in the result can
	// only come from the check for two tags.
	dev->features = ~(netdev_features_t)0;
	dev->vlan_inherit_features = ~(netdev_features_t)0;
	struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 10, 2);
	netdev_features_t want = NETDEV_FEAT(TX_SG) | NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_CSUM_GENERIC) |
				 NETDEV_FEAT(TX_SG_FRAGLIST) | NETDEV_FEAT(TX_VLAN_HW_INSERT) |
				 NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT);
	EXPECT_EQ(netif_skb_features(skb), want);
	kfree_skb(skb);
	skb = frame(ETHERTYPE_IPV4, 20, 10, 1);
	EXPECT_NE(netif_skb_features(skb) & NETDEV_FEAT(TX_TSO), 0u) << "one tag keeps the rest";
	kfree_skb(skb);
}

TEST_F(xmit_check_test, vlan_walk_depth_limits)
{
	const struct {
		unsigned int tags;
		// Seven tags are the deepest stack that is resolved; an eighth makes the walk give up with
		// protocol 0.
		u16 want;
	} cases[] = {{0, 0x0800}, {1, 0x0800}, {7, 0x0800}, {8, 0}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.tags);
		struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 10, c.tags);
		// With no link header length recorded, the walk takes the first tag to start right behind
		// the Ethernet header. Seven tags then end at 14 + 28 = 42, while an untagged frame
		// reports depth 0.
		skb->mac_len = 0;
		int depth = -1;
		EXPECT_EQ(skb_network_protocol(skb, &depth), cpu_to_be16(c.want));
		if (c.want)
			EXPECT_EQ(depth, c.tags ? (int)(ETH_HDR_LEN + 4 * c.tags) : 0);
		kfree_skb(skb);
	}
}

TEST_F(xmit_check_test, segmentation_looks_behind_tags_and_returns_to_the_mac_header)
{
	struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 30, 1);
	skb_shinfo(skb)->gso_size = 10;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	skb->ip_summed = CSUM_PARTIAL;
	struct sk_buff *segs = __skb_gso_segment(skb, 0, true);
	ASSERT_FALSE(IS_ERR_OR_NULL(segs));
	EXPECT_EQ(count(segs), 3u);
	// The link header is 14 bytes plus one 4-byte tag, so the MAC header lies 18 bytes before the
	// data.
	EXPECT_EQ(seen_data_offsets, std::vector<int>{-18}) << "the handler starts at the IPv4 header";
	EXPECT_EQ(skb->data, skb_mac_header(skb));
	kfree_skb_list(segs);
	kfree_skb(skb);

	skb = frame(0x88cc, 20, 30);
	skb_shinfo(skb)->gso_size = 10;
	// No segmenter is registered for this type, which gives -93, -EPROTONOSUPPORT. The packet is
	// untouched by the failure and still has to be freed.
	EXPECT_EQ(PTR_ERR(__skb_gso_segment(skb, 0, true)), -93);
	kfree_skb(skb);
}

TEST_F(xmit_check_test, segment_lengths_against_the_mtu)
{
	struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 2920);
	skb_shinfo(skb)->gso_size = 1460;
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	// A full segment is 20 + 20 + 1460 = 1500 bytes at the network layer and 1514 with the
	// Ethernet header, so one byte less fails in both checks.
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1500));
	EXPECT_FALSE(skb_gso_validate_network_len(skb, 1499));
	EXPECT_TRUE(skb_gso_validate_mac_len(skb, 1514));
	EXPECT_FALSE(skb_gso_validate_mac_len(skb, 1513));

	// Segments by fragment list: each member must fit behind the headers.
	skb_shinfo(skb)->gso_size = SKB_GSO_BY_FRAGS;
	struct sk_buff *m = alloc_skb(1500, GFP_KERNEL);
	skb_put(m, 1460);
	// The member now belongs to the packet and is freed together with it.
	skb_shinfo(skb)->frag_list = m;
	EXPECT_TRUE(skb_gso_validate_network_len(skb, 1500));
	skb_put(m, 1);
	// The member has grown to 1461 bytes, and with 40 bytes of headers it needs 1501.
	EXPECT_FALSE(skb_gso_validate_network_len(skb, 1500));
	kfree_skb(skb);
}

TEST_F(xmit_check_test, tso_headers_per_segment)
{
	struct sk_buff *skb = frame(ETHERTYPE_IPV4, 20, 0);
	u8 *ip = skb_network_header(skb), *th = skb_transport_header(skb);
	ip[4] = 0x12;
	ip[5] = 0x34;
	th[4] = 0;
	th[5] = 0;
	th[6] = 0x10;
	th[7] = 0;
	th[13] = 0x19; // FIN, PSH, ACK
	skb_shinfo(skb)->gso_type = SKB_GSO_TCPV4;
	// The whole payload sits in a fragment, so the walk has to skip the empty rest of the head
	// before the first segment.
	skb_test_add_frag(skb, 300, 0, 0x44);
	struct tso_state t;
	EXPECT_EQ(tso_start(skb, &t), 14 + 20 + 20);
	EXPECT_EQ(t.next_frag, 1) << "a head of headers only: payload from fragment 0";
	EXPECT_EQ(t.chunk_len, 300);
	EXPECT_EQ(t.chunk_data, skb_frag_address(&skb_shinfo(skb)->frags[0]));
	EXPECT_FALSE(t.is_ipv6);

	char hdr[3][54];
	for (int i = 0; i < 3; i++) {
		// The header comes before the data step, because that step advances the sequence number.
		// The first header must still carry the starting value 0x1000.
		tso_build_hdr(skb, hdr[i], &t, 100, i == 2);
		tso_build_data(skb, &t, 100);
	}
	for (int i = 0; i < 3; i++) {
		SCOPED_TRACE(i);
		const u8 *sip = (const u8 *)hdr[i] + 14, *sth = sip + 20;
		// The IP total length covers 20 + 20 + 100 bytes and leaves out the Ethernet header.
		EXPECT_EQ((sip[2] << 8) | sip[3], 140);
		EXPECT_EQ((sip[4] << 8) | sip[5], 0x1234 + i);
		EXPECT_EQ(((u32)sth[6] << 8 | sth[7]) + ((u32)sth[5] << 16), 0x1000u + 100u * i);
		// FIN and PSH may appear only on the last segment. A FIN on an earlier one would end the
		// stream before its remaining data.
		EXPECT_EQ(sth[13], i == 2 ? 0x19 : 0x10);
	}
	EXPECT_EQ(t.chunk_len, 0);
	kfree_skb(skb);
}
