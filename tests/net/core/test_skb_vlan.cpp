// VLAN tags, MPLS labels and Ethernet headers pushed into and popped out
// of packets in socket buffers: frames byte-exact after each step, header
// offsets and lengths, and a complete receive sum equal to a fresh sum of
// the packet.
#include "ktest.h"
#include "skb_env.h"
#include "skb_fixture.h"
#include "support/klog.h"
#include "support/kwarn.h"

#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>

namespace {

using bytes = std::vector<u8>;

class skb_vlan : public skb_leak_checked {};

const bytes dst_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, src_mac = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

bytes cat(std::initializer_list<bytes> parts)
{
	bytes out;
	for (const auto &p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}
bytes be16(u16 v) { return {(u8)(v >> 8), (u8)v}; }
bytes tag(u16 type, u16 tci) { return cat({be16(type), be16(tci)}); }
bytes payload(unsigned int n) { return skb_test_pattern(n, 0x45); }

/*
 * A frame in a buffer: data at byte data_at of it, the MAC header at 0,
 * the network header at net_at, a complete receive sum over the packet
 * from data. linear bytes lie in the linear part, the rest in a fragment.
 */
struct sk_buff *frame(const bytes &f, u16 proto, unsigned int net_at, unsigned int data_at = 0, unsigned int linear = 0)
{
	skb_test_layout l;
	l.headroom = 40;
	l.linear = linear ? linear : (unsigned int)f.size();
	if (f.size() > l.linear)
		l.frags = {(unsigned int)f.size() - l.linear};
	l.frag_offset = 1;
	struct sk_buff *skb = skb_test_build_bytes(l, f.data());
	skb->protocol = cpu_to_be16(proto);
	skb_set_mac_header(skb, 0);
	skb_set_network_header(skb, (int)net_at);
	skb_update_mac_len(skb);
	skb_pull(skb, data_at);
	skb->ip_summed = CSUM_COMPLETE;
	skb->csum = __csum_partial(f.data() + data_at, (int)(f.size() - data_at), 0);
	return skb;
}

// The packet from data on, and whether the complete sum is that of these bytes.
bytes packet(const struct sk_buff *skb) { return skb_test_flat(skb); }
bool sum_fresh(const struct sk_buff *skb)
{
	bytes p = packet(skb);
	return skb_test_folded(skb->csum) == skb_test_folded(__csum_partial(p.data(), (int)p.size(), 0));
}
u16 meta_proto(const struct sk_buff *skb) { return be16_to_cpu(skb->vlan_proto); }

} // namespace

TEST_F(skb_vlan, pushing_a_tag_sets_the_metadata_and_moves_a_held_one_in)
{
	ktest_expect_warning("net/core/skbuff.cpp:");
	bytes ip = payload(30);
	bytes plain = cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip});
	struct sk_buff *skb = frame(plain, ETHERTYPE_IPV4, 14);
	ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021Q), 0x0123), 0);
	EXPECT_EQ(packet(skb), plain) << "only the metadata";
	EXPECT_EQ(meta_proto(skb), ETHERTYPE_8021Q);
	EXPECT_EQ(skb->vlan_tci, 0x0123);
	EXPECT_EQ(skb->mac_len, 14);

	// A second push moves the held tag into the packet, after the addresses.
	ASSERT_EQ(skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021AD), 0x0456), 0);
	EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 0x0123), be16(ETHERTYPE_IPV4), ip}));
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETHERTYPE_8021Q);
	EXPECT_EQ(skb->mac_len, 18);
	EXPECT_EQ(skb_mac_offset(skb), 0);
	EXPECT_EQ(skb_network_offset(skb), 18);
	EXPECT_EQ(meta_proto(skb), ETHERTYPE_8021AD);
	EXPECT_EQ(skb->vlan_tci, 0x0456);
	EXPECT_TRUE(sum_fresh(skb));

	// data elsewhere than at the MAC header: refused, said once.
	skb_pull(skb, 14);
	KlogCapture log;
	EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021Q), 1), -EINVAL);
	EXPECT_EQ(skb_vlan_push(skb, cpu_to_be16(ETHERTYPE_8021Q), 1), -EINVAL);
	auto texts = log.texts();
	EXPECT_EQ(std::count(texts.begin(), texts.end(),
			     "skb_vlan_push got skb with skb->data not at mac header (offset 14)"),
		  1)
		<< log.joined();
	EXPECT_EQ(skb->vlan_tci, 0x0456);
	kfree_skb(skb);
}

TEST_F(skb_vlan, popping_a_double_tagged_packet)
{
	bytes ip = payload(41);
	// Metadata tag outside, an in-packet tag inside it, headers split over a fragment.
	struct sk_buff *skb =
		frame(cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 0x0200), be16(ETHERTYPE_IPV4), ip}), ETHERTYPE_8021Q,
		      14, 0, 10);
	skb->vlan_proto = cpu_to_be16(ETHERTYPE_8021AD);
	skb->vlan_tci = 0x0100;
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip}));
	EXPECT_EQ(meta_proto(skb), ETHERTYPE_8021Q) << "the inner tag is the held one now";
	EXPECT_EQ(skb->vlan_tci, 0x0200);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETHERTYPE_IPV4);
	EXPECT_EQ(skb_mac_offset(skb), 0);
	EXPECT_EQ(skb_network_offset(skb), 14) << "moved up to the end of the Ethernet header";
	EXPECT_EQ(skb->mac_len, 14);
	EXPECT_TRUE(sum_fresh(skb));
	ASSERT_EQ(skb_vlan_pop(skb), 0);
	EXPECT_FALSE(skb_vlan_tag_in_meta(skb));
	ASSERT_EQ(skb_vlan_pop(skb), 0) << "nothing left to pop";
	EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip}));
	kfree_skb(skb);
}

TEST_F(skb_vlan, an_encapsulated_length_names_the_802_3_framing)
{
	struct {
		bytes after_tag;
		u16 proto;
	} cases[] = {
		{cat({be16(0x0040), be16(0xFFFF), payload(20)}), ETHERTYPE_8023},
		{cat({be16(0x0040), be16(0xAAAA), payload(20)}), ETHERTYPE_8022},
		// The frame ends right after the length: nothing is read past it.
		{be16(0x0040), ETHERTYPE_8022},
		{cat({be16(0x05FF), be16(0xFFFF)}), ETHERTYPE_8023},
		{cat({be16(0x0600), be16(0xFFFF)}), 0x0600},
	};
	for (auto &c : cases) {
		bytes f = cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 0x0fff), c.after_tag});
		// The length's successor lies in the fragment.
		struct sk_buff *skb = frame(f, ETHERTYPE_8021Q, 14, 0, 18);
		u16 tci = 0;
		ASSERT_EQ(__skb_vlan_pop(skb, &tci), 0);
		EXPECT_EQ(tci, 0x0fff);
		EXPECT_EQ(be16_to_cpu(skb->protocol), c.proto) << c.after_tag.size();
		EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, c.after_tag}));
		EXPECT_TRUE(sum_fresh(skb));
		kfree_skb(skb);
	}

	// Too short for a tag, or data not at the MAC header.
	struct sk_buff *skb = frame(cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 1)}), ETHERTYPE_8021Q, 14);
	u16 tci;
	EXPECT_EQ(__skb_vlan_pop(skb, &tci), -ENOMEM);
	EXPECT_EQ(skb->len, 16u);
	skb_pull(skb, 2);
	KlogCapture log;
	EXPECT_EQ(__skb_vlan_pop(skb, &tci), -EINVAL);
	EXPECT_TRUE(log.contains("__skb_vlan_pop got skb with skb->data not at mac header (offset 2)")) << log.joined();
	kfree_skb(skb);
}

TEST_F(skb_vlan, untagging_a_received_frame_moves_the_tag_to_the_metadata)
{
	bytes ip = payload(33);
	bytes f = cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 0x2005), be16(ETHERTYPE_IPV6), ip});
	// As the receive path leaves it: data after the Ethernet header, at the TCI; driver metadata before the MAC header.
	struct sk_buff *skb = frame(f, ETHERTYPE_8021Q, 14, 14);
	memcpy(skb_mac_header(skb) - 4, "META", 4);
	skb_shinfo(skb)->meta_len = 4;
	struct sk_buff *u = skb_vlan_untag(skb);
	ASSERT_EQ(u, skb);
	EXPECT_EQ(meta_proto(u), ETHERTYPE_8021Q);
	EXPECT_EQ(u->vlan_tci, 0x2005);
	EXPECT_EQ(be16_to_cpu(u->protocol), ETHERTYPE_IPV6);
	EXPECT_EQ(packet(u), ip);
	EXPECT_EQ(bytes(skb_mac_header(u), skb_mac_header(u) + 14), cat({dst_mac, src_mac, be16(ETHERTYPE_IPV6)}));
	EXPECT_EQ(bytes(skb_mac_header(u) - 4, skb_mac_header(u)), bytes({'M', 'E', 'T', 'A'})) << "metadata moves too";
	EXPECT_EQ(skb_network_offset(u), 0);
	EXPECT_EQ(skb_transport_offset(u), 0) << "set where it was unset";
	EXPECT_EQ(u->mac_len, 14);
	EXPECT_TRUE(sum_fresh(u));
	EXPECT_EQ(skb_vlan_untag(u), u) << "a held tag stays";
	kfree_skb(u);

	// A shared buffer is untagged on a clone; the other holder keeps its view and a set transport header stays.
	skb = frame(f, ETHERTYPE_8021Q, 14, 14);
	skb_set_transport_header(skb, 24);
	struct sk_buff *shared = skb_get(skb);
	u = skb_vlan_untag(skb);
	ASSERT_NE(u, nullptr);
	EXPECT_NE(u, shared);
	EXPECT_EQ(refcount_read(&shared->users), 1u);
	EXPECT_EQ(packet(u), ip);
	EXPECT_EQ(bytes(skb_mac_header(u), skb_mac_header(u) + 14), cat({dst_mac, src_mac, be16(ETHERTYPE_IPV6)}));
	EXPECT_EQ(skb_transport_offset(u), 20);
	EXPECT_TRUE(sum_fresh(u));
	EXPECT_EQ(packet(shared), cat({be16(0x2005), be16(ETHERTYPE_IPV6), ip}));
	EXPECT_EQ(bytes(skb_mac_header(shared), skb_mac_header(shared) + 14),
		  cat({dst_mac, src_mac, be16(ETHERTYPE_8021Q)}));
	kfree_skb(u);
	kfree_skb(shared);

	// Too short to hold a tag and the type after it: freed.
	skb = frame(cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 7), be16(ETHERTYPE_IPV4)}), ETHERTYPE_8021Q, 14, 14);
	skb_trim(skb, 5);
	EXPECT_EQ(skb_vlan_untag(skb), nullptr);
}

TEST_F(skb_vlan, ethernet_headers_on_and_off)
{
	bytes ip = payload(27);
	struct sk_buff *skb = frame(ip, ETHERTYPE_IPV4, 0);
	ASSERT_EQ(skb_eth_push(skb, dst_mac.data(), src_mac.data()), 0);
	EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip}));
	EXPECT_EQ(skb_mac_offset(skb), 0);
	EXPECT_EQ(skb->mac_len, 14);
	EXPECT_TRUE(sum_fresh(skb));
	EXPECT_EQ(skb_eth_push(skb, dst_mac.data(), src_mac.data()), -EPROTO) << "data not at the network header";
	ASSERT_EQ(skb_eth_pop(skb), 0);
	EXPECT_EQ(packet(skb), ip);
	EXPECT_EQ(skb_mac_offset(skb), 0);
	EXPECT_EQ(skb->mac_len, 0);
	EXPECT_TRUE(sum_fresh(skb));
	skb->vlan_tci = 3;
	EXPECT_EQ(skb_eth_push(skb, dst_mac.data(), src_mac.data()), -EPROTO) << "a held tag";
	kfree_skb(skb);

	// A frame that still carries a tag type, a network header inside the first 14 bytes, a short frame.
	struct {
		bytes f;
		u16 proto;
		unsigned int net_at;
	} refused[] = {
		{cat({dst_mac, src_mac, tag(ETHERTYPE_8021Q, 1), ip}), ETHERTYPE_8021Q, 18},
		{cat({dst_mac, src_mac, tag(ETHERTYPE_8021AD, 1), ip}), ETHERTYPE_8021AD, 18},
		{cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip}), ETHERTYPE_IPV4, 12},
		{cat({dst_mac, src_mac}), ETHERTYPE_IPV4, 14},
	};
	for (auto &c : refused) {
		skb = frame(c.f, c.proto, c.net_at);
		EXPECT_EQ(skb_eth_pop(skb), -EPROTO) << c.proto << " " << c.net_at;
		EXPECT_EQ(packet(skb), c.f);
		kfree_skb(skb);
	}
}

TEST_F(skb_vlan, mpls_labels_pushed_rewritten_and_popped)
{
	bytes ip = payload(35);
	bytes plain = cat({dst_mac, src_mac, be16(ETHERTYPE_IPV4), ip});
	struct sk_buff *skb = frame(plain, ETHERTYPE_IPV4, 14);
	const u32 lse = 0x00abc140; // label 0xabc, bottom of stack, TTL 64
	ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32(lse), cpu_to_be16(ETHERTYPE_MPLS_UC), 14, true), 0);
	bytes labelled = cat({dst_mac, src_mac, be16(ETHERTYPE_MPLS_UC), be16(0x00ab), be16(0xc140), ip});
	EXPECT_EQ(packet(skb), labelled);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETHERTYPE_MPLS_UC);
	EXPECT_EQ(be16_to_cpu(skb->inner_protocol), ETHERTYPE_IPV4);
	EXPECT_EQ(skb->inner_network_header, skb->network_header + MPLS_LSE_LEN);
	EXPECT_EQ(skb_network_offset(skb), 14);
	EXPECT_EQ(skb->mac_len, 14);
	EXPECT_TRUE(sum_fresh(skb));

	ASSERT_EQ(skb_mpls_dec_ttl(skb), 0);
	EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, be16(ETHERTYPE_MPLS_UC), be16(0x00ab), be16(0xc13f), ip}));
	EXPECT_TRUE(sum_fresh(skb));
	ASSERT_EQ(skb_mpls_update_lse(skb, cpu_to_be32(0x00abc101)), 0);
	EXPECT_TRUE(sum_fresh(skb));
	// TTL 1 cannot go on; 0 must not wrap round. The label stays as it was.
	for (u32 last : {0x00abc101u, 0x00abc100u}) {
		ASSERT_EQ(skb_mpls_update_lse(skb, cpu_to_be32(last)), 0);
		EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
		EXPECT_EQ(packet(skb), cat({dst_mac, src_mac, be16(ETHERTYPE_MPLS_UC), be16(0x00ab), be16((u16)last), ip}));
	}

	ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETHERTYPE_IPV4), 14, true), 0);
	EXPECT_EQ(packet(skb), plain);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETHERTYPE_IPV4);
	EXPECT_EQ(skb_network_offset(skb), 14);
	EXPECT_TRUE(sum_fresh(skb));
	EXPECT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETHERTYPE_IPV6), 14, true), 0) << "not MPLS: nothing to do";
	EXPECT_EQ(packet(skb), plain);
	EXPECT_EQ(skb_mpls_dec_ttl(skb), -EINVAL);
	EXPECT_EQ(skb_mpls_update_lse(skb, 0), -EINVAL);

	EXPECT_EQ(skb_mpls_push(skb, 0, cpu_to_be16(ETHERTYPE_IPV4), 14, true), -EINVAL) << "not an MPLS type";
	skb->encapsulation = 1;
	EXPECT_EQ(skb_mpls_push(skb, 0, cpu_to_be16(ETHERTYPE_MPLS_MC), 14, true), -EINVAL) << "inside a tunnel";
	EXPECT_EQ(packet(skb), plain);
	kfree_skb(skb);

	// A label on a packet without a link-layer header; a cloned buffer is labelled on a private head.
	skb = frame(ip, ETHERTYPE_IPV4, 0);
	struct sk_buff *clone = skb_clone(skb, GFP_KERNEL);
	ASSERT_EQ(skb_mpls_push(skb, cpu_to_be32(lse), cpu_to_be16(ETHERTYPE_MPLS_MC), 0, false), 0);
	EXPECT_EQ(packet(skb), cat({be16(0x00ab), be16(0xc140), ip}));
	EXPECT_EQ(packet(clone), ip);
	EXPECT_TRUE(sum_fresh(skb));
	ASSERT_EQ(skb_mpls_pop(skb, cpu_to_be16(ETHERTYPE_IPV6), 0, false), 0);
	EXPECT_EQ(packet(skb), ip);
	EXPECT_EQ(be16_to_cpu(skb->protocol), ETHERTYPE_IPV6);
	kfree_skb(clone);
	kfree_skb(skb);
}
