// Checks of a packet against the device's features before the driver sees
// it, and the software fallbacks for what the device cannot do: VLAN tag
// insertion, segmentation, linearising and checksums.
#include <zelvo/netdevice.h>
#include <zelvo/netdev_stats.h>
#include <zelvo/if_vlan.h>
#include <zelvo/ethertype.h>
#include <zelvo/checksum.h>
#include <zelvo/crc32.h>
#include <zelvo/device.h>
#include <zelvo/inet.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <net/gso.h>
#include <net/sock.h>
#include <zelvo/module.h>
#include <zelvo/err.h>

#define CSUM_FEATURES (NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(TX_CSUM_IPV6))
// What a device without its own check can do for a packet with two tags.
#define TWO_TAG_FEATURES                                                                              \
	(NETDEV_FEAT(TX_SG) | NETDEV_FEAT(HIGHDMA) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(TX_SG_FRAGLIST) | \
	 NETDEV_FEAT(TX_VLAN_HW_INSERT) | NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT))
#define IPV6_HDR_LEN 40
#define IPV6_JUMBO_MIN 65536u
#define IPV6_NEXTHDR_HOP 0
#define IPV6_NEXTHDR_TCP 6
#define IPV6_TLV_JUMBO 0xC2
#define IPV4_DF 0x4000

void warn_bad_offload(const struct sk_buff *skb)
{
	static const netdev_features_t none = 0;
	const struct net_device *dev = skb->dev;
	const char *name = "";

	if (!net_ratelimit())
		return;
	if (dev)
		name = dev->dev.parent ? dev_driver_string(dev->dev.parent) : netdev_print_name(dev);
	skb_dump(KERN_WARNING, skb, false);
	WARN(1, "%s: caps=(%pNF, %pNF)\n", name, dev ? &dev->features : &none,
	     skb->sk ? &skb->sk->sk_route_caps : &none);
}

// An IPv6 packet of more than 64 KiB whose length lives in a hop-by-hop jumbo option.
static bool ipv6_jumbogram(const struct sk_buff *skb)
{
	if (skb->len <= IPV6_JUMBO_MIN || skb->protocol != cpu_to_be16(ETHERTYPE_IPV6))
		return false;
	const u8 *nh = skb_network_header(skb);
	if (nh + IPV6_HDR_LEN + 8 > skb_tail_pointer(skb))
		return false;
	const u8 *hop = nh + IPV6_HDR_LEN;
	return nh[6] == IPV6_NEXTHDR_HOP && hop[1] == 0 && hop[2] == IPV6_TLV_JUMBO && hop[0] == IPV6_NEXTHDR_TCP;
}

static unsigned int network_header_len(const struct sk_buff *skb)
{
	return (unsigned int)(skb->transport_header - skb->network_header);
}

// Two sets meet: a generic checksum on one side stands for both IP ones.
static netdev_features_t features_intersect(netdev_features_t f1, netdev_features_t f2)
{
	if ((f1 ^ f2) & NETDEV_FEAT(TX_CSUM_GENERIC)) {
		if (f1 & NETDEV_FEAT(TX_CSUM_GENERIC))
			f1 |= NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_IPV6);
		else
			f2 |= NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_IPV6);
	}
	return f1 & f2;
}

static netdev_features_t gso_features_check(const struct sk_buff *skb, const struct net_device *dev,
					    netdev_features_t f)
{
	const struct skb_shared_info *sh = skb_shinfo(skb);
	u32 max_size = skb->protocol == cpu_to_be16(ETHERTYPE_IPV6) ? dev->gso_max_size : dev->gso_ipv4_max_size;

	if (sh->gso_segs > dev->gso_max_segs || skb->len >= max_size)
		return f & ~NETDEV_FEAT_GSO_MASK;
	if (!sh->gso_type) {
		warn_bad_offload(skb);
		return f & ~NETDEV_FEAT_GSO_MASK;
	}
	if (!(sh->gso_type & SKB_GSO_PARTIAL))
		f &= ~dev->partial_gso_features;
	if (sh->gso_type & SKB_GSO_TCPV4) {
		const u8 *iph = skb->encapsulation ? skb->head + skb->inner_network_header : skb_network_header(skb);
		u16 frag;
		memcpy(&frag, iph + 6, sizeof(frag));
		if (!(be16_to_cpu(frag) & IPV4_DF))
			f &= ~NETDEV_FEAT(TX_TSO_MANGLEID);
	}
	if ((f & NETDEV_FEAT(TX_CSUM_IPV6)) &&
	    ((sh->gso_type & SKB_GSO_TCPV6) ||
	     ((sh->gso_type & SKB_GSO_UDP_L4) && skb_vlan_aware_protocol(skb) == cpu_to_be16(ETHERTYPE_IPV6))) &&
	    skb_has_transport_header(skb) && network_header_len(skb) != IPV6_HDR_LEN && !ipv6_jumbogram(skb))
		f &= ~(NETDEV_FEAT(TX_CSUM_IPV6) | NETDEV_FEAT(TX_TSO6) | NETDEV_FEAT(TX_GSO_UDP_L4));
	return f;
}

static bool skb_two_tags(struct sk_buff *skb)
{
	if (!ethertype_is_vlan(skb->protocol))
		return false;
	if (skb->vlan_all)
		return true;
	if (!skb_may_pull(skb, 2 * VLAN_HDR_LEN + ETH_HDR_LEN - 2))
		return false;
	__be16 inner;
	memcpy(&inner, skb->data + ETH_HDR_LEN + 2, sizeof(inner));
	return ethertype_is_vlan(inner);
}

static bool can_checksum_protocol(netdev_features_t f, __be16 protocol)
{
	if (protocol == cpu_to_be16(ETHERTYPE_FCOE))
		return f & NETDEV_FEAT(TX_CSUM_FCOE_CRC);
	if (f & NETDEV_FEAT(TX_CSUM_GENERIC))
		return true;
	if (protocol == cpu_to_be16(ETHERTYPE_IPV4))
		return f & NETDEV_FEAT(TX_CSUM_IPV4);
	if (protocol == cpu_to_be16(ETHERTYPE_IPV6))
		return f & NETDEV_FEAT(TX_CSUM_IPV6);
	return false;
}

netdev_features_t netif_skb_features(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	netdev_features_t f = dev->features;

	if (skb_is_gso(skb))
		f = gso_features_check(skb, dev, f);
	if (skb->encapsulation)
		f &= dev->encap_features;
	if (skb_vlan_tagged(skb))
		f = features_intersect(f, dev->vlan_inherit_features | NETDEV_FEAT(TX_VLAN_HW_INSERT) |
						  NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT));
	if (dev->device_ops && dev->device_ops->ndo_features_check)
		f &= dev->device_ops->ndo_features_check(skb, dev, f);
	else if (skb_two_tags(skb))
		f &= TWO_TAG_FEATURES;

	__be16 type = skb_network_protocol(skb, nullptr);
	if (type == cpu_to_be16(ETHERTYPE_MPLS_UC) || type == cpu_to_be16(ETHERTYPE_MPLS_MC))
		f &= dev->mpls_inherit_features;
	if (skb->ip_summed != CSUM_NONE && !can_checksum_protocol(f, type))
		f &= ~(CSUM_FEATURES | NETDEV_FEAT_GSO_MASK);
	return f;
}
EXPORT_SYMBOL(netif_skb_features);

static bool skb_frags_shared(const struct sk_buff *skb)
{
	return skb_is_nonlinear(skb) && (skb_shinfo(skb)->flags & SKB_ZC_USER_SHARED);
}

int skb_checksum_help(struct sk_buff *skb)
{
	static bool dumped;

	if (skb->ip_summed == CSUM_COMPLETE) {
		skb->ip_summed = CSUM_NONE;
		return 0;
	}
	if (unlikely(skb_is_gso(skb))) {
		warn_bad_offload(skb);
		return -EINVAL;
	}
	if (skb_frags_shared(skb) && skb_linearise(skb))
		return -ENOMEM;

	int offset = skb_checksum_start_offset(skb);
	if (unlikely(offset < 0 || (unsigned int)offset >= skb_headlen(skb))) {
		if (!dumped) {
			dumped = true;
			skb_dump(KERN_ERR, skb, false);
		}
		WARN_ONCE(1, "offset (%d) >= skb_headlen() (%u)\n", offset, skb_headlen(skb));
		return -EINVAL;
	}
	__wsum csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);

	offset += skb->csum_offset;
	if (unlikely((unsigned int)offset + sizeof(__sum16) > skb_headlen(skb))) {
		if (!dumped) {
			dumped = true;
			skb_dump(KERN_ERR, skb, false);
		}
		WARN_ONCE(1, "offset+2 (%zu) > skb_headlen() (%u)\n", (size_t)offset + sizeof(__sum16), skb_headlen(skb));
		return -EINVAL;
	}
	int ret = skb_ensure_writable(skb, (unsigned int)offset + sizeof(__sum16));
	if (ret)
		return ret;
	__sum16 sum = csum_fold(csum);
	// A zero sum would read as "no checksum".
	if (!sum)
		sum = (__sum16)0xffff;
	memcpy(skb->data + offset, &sum, sizeof(sum));
	skb->ip_summed = CSUM_NONE;
	return 0;
}
EXPORT_SYMBOL(skb_checksum_help);

static __wsum crc32c_update(const void *buff, int len, __wsum sum)
{
	return __crc32c_le(sum, buff, (size_t)len);
}

static __wsum crc32c_combine(__wsum crc, __wsum crc2, int offset, int len)
{
	return __crc32c_le_shift(crc, (size_t)len) ^ crc2;
}

static const struct skb_csum_ops crc32c_ops = {
	.update = crc32c_update,
	.combine = crc32c_combine,
};

int crc32c_csum_help(struct sk_buff *skb)
{
	if (skb->ip_summed != CSUM_PARTIAL || skb_is_gso(skb))
		return 0;
	if (skb_frags_shared(skb) && skb_linearise(skb))
		return -ENOMEM;
	int start = skb_checksum_start_offset(skb);
	int offset = start + 8;
	if (WARN_ON_ONCE(start < 0 || (unsigned int)offset >= skb_headlen(skb)))
		return -EINVAL;
	int ret = skb_ensure_writable(skb, (unsigned int)offset + sizeof(u32));
	if (ret)
		return ret;
	u32 crc = ~__skb_checksum(skb, start, (int)skb->len - start, ~0u, &crc32c_ops);
	__le32 stored = cpu_to_le32(crc);
	memcpy(skb->data + offset, &stored, sizeof(stored));
	skb->ip_summed = CSUM_NONE;
	skb->csum_not_inet = 0;
	return 0;
}
EXPORT_SYMBOL(crc32c_csum_help);

int skb_csum_hwoffload_help(struct sk_buff *skb, netdev_features_t f)
{
	if (unlikely(skb->csum_not_inet))
		return (f & NETDEV_FEAT(TX_CSUM_SCTP)) ? 0 : crc32c_csum_help(skb);
	if (f & NETDEV_FEAT(TX_CSUM_GENERIC))
		return 0;
	if (f & (NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_IPV6))) {
		if (skb_vlan_aware_protocol(skb) == cpu_to_be16(ETHERTYPE_IPV6) &&
		    network_header_len(skb) != IPV6_HDR_LEN && !ipv6_jumbogram(skb))
			return skb_checksum_help(skb);
		// TCP and UDP keep their checksum at these offsets.
		if (skb->csum_offset == 16 || skb->csum_offset == 6)
			return 0;
	}
	return skb_checksum_help(skb);
}
EXPORT_SYMBOL(skb_csum_hwoffload_help);

// Writes a tag the device cannot insert into the packet; null when it was freed.
struct sk_buff *vlan_push_into_packet(struct sk_buff *skb)
{
	if (skb_headroom(skb) < VLAN_HDR_LEN || skb_header_cloned(skb)) {
		int grow = skb_headroom(skb) < VLAN_HDR_LEN ? 64 : 0;
		if (pskb_expand_head(skb, grow, 0, GFP_ATOMIC)) {
			dev_kfree_skb_any_reason(skb, DROP_REASON_NOT_SPECIFIED);
			return nullptr;
		}
	}
	skb_push(skb, VLAN_HDR_LEN);
	memmove(skb->data, skb->data + VLAN_HDR_LEN, 2 * ETH_ADDR_LEN);
	if (skb_has_mac_header(skb))
		skb->mac_header -= VLAN_HDR_LEN;
	__be16 tci = cpu_to_be16(skb->vlan_tci);
	memcpy(skb->data + 2 * ETH_ADDR_LEN, &skb->vlan_proto, 2);
	memcpy(skb->data + 2 * ETH_ADDR_LEN + 2, &tci, 2);
	skb->protocol = skb->vlan_proto;
	skb->vlan_all = 0;
	return skb;
}

static bool skb_needs_linearize(const struct sk_buff *skb, netdev_features_t f)
{
	return skb_is_nonlinear(skb) && ((skb_has_frag_list(skb) && !(f & NETDEV_FEAT(TX_SG_FRAGLIST))) ||
					 (skb_shinfo(skb)->nr_frags && !(f & NETDEV_FEAT(TX_SG))));
}

struct sk_buff *validate_xmit_skb(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	(void)again;
	netdev_features_t f = netif_skb_features(skb);

	if (skb->vlan_all) {
		bool hw = (skb->vlan_proto == cpu_to_be16(ETHERTYPE_8021Q) && (f & NETDEV_FEAT(TX_VLAN_HW_INSERT))) ||
			  (skb->vlan_proto == cpu_to_be16(ETHERTYPE_8021AD) && (f & NETDEV_FEAT(TX_VLAN_STAG_HW_INSERT)));
		if (!hw) {
			skb = vlan_push_into_packet(skb);
			if (!skb)
				goto drop;
		}
	}

	if (skb->sk && sk_fullsock(skb->sk) && skb->sk->sk_validate_xmit_skb) {
		skb = skb->sk->sk_validate_xmit_skb(skb->sk, dev, skb);
		if (!skb)
			goto drop;
	} else if (unlikely(skb->decrypted)) {
		if (net_ratelimit())
			pr_warn("unencrypted skb with no associated socket - dropping\n");
		kfree_skb(skb);
		goto drop;
	}

	if (skb_is_gso(skb) && (!net_gso_ok(f, skb_shinfo(skb)->gso_type) ||
				(skb_has_frag_list(skb) && !(f & NETDEV_FEAT(TX_SG_FRAGLIST))) ||
				(skb->ip_summed != CSUM_PARTIAL && skb->ip_summed != CSUM_UNNECESSARY))) {
		struct sk_buff *segs = __skb_gso_segment(skb, f, true);
		if (IS_ERR(segs)) {
			kfree_skb(skb);
			goto drop;
		}
		if (segs && segs != skb) {
			consume_skb(skb);
			return segs;
		}
		return skb;
	}

	if (skb_needs_linearize(skb, f) && skb_linearise(skb)) {
		kfree_skb(skb);
		goto drop;
	}
	if (skb->ip_summed == CSUM_PARTIAL) {
		if (skb->encapsulation)
			skb->inner_transport_header = skb->csum_start;
		else
			skb->transport_header = skb->csum_start;
		if (skb_csum_hwoffload_help(skb, f)) {
			kfree_skb(skb);
			goto drop;
		}
	}
	return skb;

drop:
	dev_core_stats_tx_dropped_inc(dev);
	return nullptr;
}

struct sk_buff *validate_xmit_skb_list(struct sk_buff *skb, struct net_device *dev, bool *again)
{
	struct sk_buff *head = nullptr, *tail = nullptr, *next;

	for (; skb; skb = next) {
		next = skb->next;
		skb_mark_not_on_list(skb);
		// A segmented result points its first prev at its last segment.
		skb->prev = skb;
		skb = validate_xmit_skb(skb, dev, again);
		if (!skb)
			continue;
		if (!head)
			head = skb;
		else
			tail->next = skb;
		tail = skb->prev;
	}
	return head;
}
