// Segmentation offload helpers of the device layer.
#include <net/gso.h>
#include <zelvo/skbuff.h>
#include <zelvo/bug.h>
#include <zelvo/ethertype.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/netdevice.h>
#include <zelvo/module.h>
#include <net/gro.h>

// Tags a packet may carry before its network header.
#define SKB_VLAN_MAX_TAGS 7

// Walks VLAN headers from the MAC header: the inner type and where it ends, 0 when truncated.
static __be16 vlan_walk(const struct sk_buff *skb, __be16 type, int *depth, unsigned int max_tags)
{
	int vlan_depth = skb->mac_len;

	if (!ethertype_is_vlan(type)) {
		*depth = vlan_depth;
		return type;
	}
	// A set mac_len already includes the outer tag: with 18, the walk starts at 14, where that tag
	// lies. A zero mac_len means a plain Ethernet header, which also gives 14.
	if (vlan_depth) {
		if (WARN_ON(vlan_depth < VLAN_HDR_LEN))
			return 0;
		vlan_depth -= VLAN_HDR_LEN;
	} else {
		vlan_depth = ETH_HDR_LEN;
	}
	unsigned int tags = 0;
	do {
		u8 tag[VLAN_HDR_LEN];

		// The limit bounds the loop on stacked tags: with max_tags 7, an eighth tag ends the walk
		// with 0. The caller's depth is not written on any failure.
		if (tags++ == max_tags || skb_copy_bits(skb, vlan_depth, tag, VLAN_HDR_LEN))
			return 0;
		// A tag is two bytes of control information followed by the type of what comes next.
		memcpy(&type, tag + 2, sizeof(type));
		vlan_depth += VLAN_HDR_LEN;
	} while (ethertype_is_vlan(type));
	*depth = vlan_depth;
	return type;
}

// Returns 0 on failure and leaves *depth alone. On success the headers up to that depth are
// linear, so the caller may pull them directly.
__be16 skb_network_protocol(struct sk_buff *skb, int *depth)
{
	__be16 type = skb->protocol;
	int vlan_depth;

	// A tunnelled Ethernet frame names its protocol in its own header.
	if (type == cpu_to_be16(ETHERTYPE_TEB)) {
		// Here skb->data must point at the inner Ethernet header, whose type field is at byte 12.
		if (!skb_may_pull(skb, ETH_HDR_LEN))
			return 0;
		memcpy(&type, skb->data + 2 * ETH_ADDR_LEN, sizeof(type));
	}
	type = vlan_walk(skb, type, &vlan_depth, SKB_VLAN_MAX_TAGS);
	if (!type || !skb_may_pull(skb, (unsigned int)vlan_depth))
		return 0;
	if (depth)
		*depth = vlan_depth;
	return type;
}

__be16 skb_vlan_aware_protocol(const struct sk_buff *skb)
{
	int depth;
	return vlan_walk(skb, skb->protocol, &depth, SKB_VLAN_MAX_TAGS);
}

// The TSO helpers look through one more tag than the transmit checks.
__be16 skb_vlan_protocol_deep(const struct sk_buff *skb)
{
	int depth;
	// A mac_len of 1 to 3 cannot hold a tag. It is turned away here quietly, before vlan_walk
	// would warn about it.
	if (ethertype_is_vlan(skb->protocol) && skb->mac_len && skb->mac_len < VLAN_HDR_LEN)
		return 0;
	return vlan_walk(skb, skb->protocol, &depth, SKB_VLAN_MAX_TAGS + 1);
}

// Moves nothing itself: skb->data must already be where the handler for this type expects it.
struct sk_buff *skb_eth_gso_segment(struct sk_buff *skb, netdev_features_t features, __be16 type)
{
	struct packet_offload *po = gso_find_segment_by_type(type);

	if (!po)
		return (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	return po->callbacks.gso_segment(skb, features);
}
EXPORT_SYMBOL(skb_eth_gso_segment);

// Expects skb->data at the MAC header, steps over the link and VLAN headers for the handler, and
// steps back afterwards whether or not the handler succeeded.
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	int depth = skb->mac_len;
	__be16 type = skb_network_protocol(skb, &depth);
	struct sk_buff *segs;

	if (unlikely(!type))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	unsigned int pull = min((unsigned int)depth, skb_headlen(skb));
	skb->data += pull;
	skb->len -= pull;
	struct packet_offload *po = gso_find_segment_by_type(type);
	segs = po ? po->callbacks.gso_segment(skb, features) : (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	// Back at the MAC header, whatever the handler moved.
	unsigned char *mac = skb->head + skb->mac_header;
	// The MAC position was worked out from skb->head after the call, since a handler may have
	// replaced the head. If data stands 14 bytes beyond it, the length grows by 14 again.
	skb->len += (unsigned int)(skb->data - mac);
	skb->data = mac;
	return segs;
}
EXPORT_SYMBOL(skb_mac_gso_segment);

// Whether the device segments every kind of this packet under partial segmentation.
static bool gso_partial_ok(const struct sk_buff *skb, netdev_features_t features)
{
	const struct net_device *dev = skb->dev;
	// The packet's kinds may be covered by the path's features or by those the device offers for
	// partial segmentation and also has enabled.
	netdev_features_t partial = features | NETDEV_FEAT(TX_GSO_ROBUST);
	if (dev)
		partial |= dev->features & dev->partial_gso_features;
	if (!net_gso_ok(partial, skb_shinfo(skb)->gso_type))
		return false;
	return !skb_has_frag_list(skb) || (partial & NETDEV_FEAT(TX_SG_FRAGLIST));
}

struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path)
{
	bool needs_csum = tx_path ? skb->ip_summed != CSUM_PARTIAL && skb->ip_summed != CSUM_UNNECESSARY
				  : skb->ip_summed == CSUM_NONE;

	// Segmenting may write checksum fields into the headers, so headers shared with a clone get a
	// private copy first.
	if (unlikely(needs_csum) && skb_header_cloned(skb)) {
		int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
		if (err)
			return (struct sk_buff *)ERR_PTR(err);
	}
	// Settled before the handlers run, because they act on the features passed down.
	if ((features & NETDEV_FEAT(TX_GSO_PARTIAL)) && !gso_partial_ok(skb, features))
		features &= ~NETDEV_FEAT(TX_GSO_PARTIAL);

	// The headroom at entry is noted before any handler moves skb->data. The MAC header is set
	// from the same position, so the caller must pass the packet with data at its MAC header.
	skb_segment_cb_of(skb)->mac_offset = (int)skb_headroom(skb);
	skb_segment_cb_of(skb)->encap_level = 0;
	skb_reset_mac_header(skb);
	skb->mac_len = (u16)(skb->network_header - skb->mac_header);

	struct sk_buff *segs = skb_mac_gso_segment(skb, features);
	if (segs != skb && !IS_ERR_OR_NULL(segs) && unlikely(needs_csum))
		warn_bad_offload(skb);
	return segs;
}
EXPORT_SYMBOL(__skb_gso_segment);

// The upper half of byte 12 is the header length in 32-bit words: 0x80 gives 8 words, or 32 bytes.
static unsigned int tcp_hdr_len_at(const u8 *th) { return (unsigned int)(th[12] >> 4) * 4; }

// A segment's transport header plus its payload.
static unsigned int gso_transport_seglen(const struct sk_buff *skb)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	unsigned int len;

	if (skb->encapsulation) {
		// For a tunnel this spans everything from the outer transport header to the inner one, and
		// an inner TCP header comes on top.
		len = (unsigned int)(skb->inner_transport_header - skb->transport_header);
		if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6))
			len += tcp_hdr_len_at(skb->head + skb->inner_transport_header);
	} else if (sh->gso_type & (SKB_GSO_TCPV4 | SKB_GSO_TCPV6)) {
		len = tcp_hdr_len_at(skb_transport_header(skb));
	} else if (sh->gso_type & SKB_GSO_SCTP) {
		// The SCTP common header is always 12 bytes and the UDP header below 8.
		len = 12;
	} else if (sh->gso_type & SKB_GSO_UDP_L4) {
		len = 8;
	} else {
		len = 0;
	}
	return len + sh->gso_size;
}

static bool gso_seglen_fits(const struct sk_buff *skb, unsigned int seg, unsigned int limit)
{
	// SKB_GSO_BY_FRAGS is a marker, not a size. The callers have added it into seg, so it is
	// subtracted below to get the bare header length.
	if (skb_shinfo(skb)->gso_size != SKB_GSO_BY_FRAGS)
		return seg <= limit;
	// Each fragment-list member is one segment, behind the headers.
	unsigned int hdr = seg - SKB_GSO_BY_FRAGS;
	for (const struct sk_buff *m = skb_shinfo(skb)->frag_list; m; m = m->next)
		if (hdr + skb_headlen(m) > limit)
			return false;
	return true;
}

bool skb_gso_validate_network_len(const struct sk_buff *skb, unsigned int mtu)
{
	// With 1448 payload bytes, a 32-byte TCP header and a 20-byte IP header, a segment is 1500
	// bytes and just fits an mtu of 1500.
	unsigned int seg = gso_transport_seglen(skb) + (unsigned int)(skb->transport_header - skb->network_header);
	return gso_seglen_fits(skb, seg, mtu);
}
EXPORT_SYMBOL(skb_gso_validate_network_len);

bool skb_gso_validate_mac_len(const struct sk_buff *skb, unsigned int len)
{
	// Measured from the MAC header, so the same segment behind a 14-byte Ethernet header counts
	// 1514.
	unsigned int seg = gso_transport_seglen(skb) + (unsigned int)(skb->transport_header - skb->mac_header);
	return gso_seglen_fits(skb, seg, len);
}
EXPORT_SYMBOL(skb_gso_validate_mac_len);
