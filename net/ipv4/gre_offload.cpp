// GRE segmentation and receive aggregation without a GRE device: the
// payload is handed to the offload of its Ethernet type, so GRE carrying
// IPv4, IPv6 or Ethernet frames is segmented and merged like the inner
// packets themselves.
#include <net/gre.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/netdevice.h>

#define IPPROTO_GRE_NR 47

static inline u32 gre_load32(const void *p)
{
	u32 v;
	memcpy(&v, p, sizeof(v));
	return v;
}

static struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	int tnl_hlen = (int)(skb_inner_mac_header(skb) - skb_transport_header(skb));
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	u16 mac_offset = skb->mac_header;
	__be16 protocol = skb->protocol;
	u16 mac_len = skb->mac_len;

	if (!skb->encapsulation)
		return segs;
	if (tnl_hlen < (int)sizeof(struct gre_base_hdr) || !skb_may_pull(skb, (unsigned int)tnl_hlen))
		return segs;

	// The inner packet becomes the one being segmented.
	skb->encapsulation = 0;
	skb_segment_cb_of(skb)->encap_level = 0;
	skb_pull(skb, (unsigned int)tnl_hlen);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, skb_inner_network_offset(skb));
	skb->mac_len = (u16)skb_inner_network_offset(skb);
	skb->protocol = skb->inner_protocol;

	bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_GRE_CSUM;
	skb->encap_hdr_csum = need_csum;
	features &= skb->dev ? skb->dev->encap_features : 0;
	if (need_csum)
		features &= ~NETDEV_FEAT(TX_CSUM_SCTP);
	bool need_ipsec = skb_dst(skb) && skb_dst(skb)->xfrm_state;
	bool gso_partial;
	bool offload_csum = need_csum && !need_ipsec && skb->dev &&
			    (skb->dev->features & NETDEV_FEAT(TX_CSUM_GENERIC));

	segs = skb_mac_gso_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		skb->protocol = protocol;
		skb->encapsulation = 1;
		skb_push(skb, (unsigned int)tnl_hlen);
		skb_reset_transport_header(skb);
		skb->mac_header = mac_offset;
		skb->network_header = (u16)(skb->mac_header + mac_len);
		skb->mac_len = mac_len;
		return segs;
	}

	gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	int outer_hlen = skb_tnl_header_len(skb);
	unsigned int gre_offset = (unsigned int)(outer_hlen - tnl_hlen);
	for (skb = segs; skb; skb = skb->next) {
		// The device finishes the inner checksum: it must find the inner headers.
		if (skb->ip_summed == CSUM_PARTIAL) {
			skb_reset_inner_headers(skb);
			skb->encapsulation = 1;
		}
		skb->mac_len = mac_len;
		skb->protocol = protocol;
		skb_push(skb, (unsigned int)outer_hlen);
		skb_reset_mac_header(skb);
		skb_set_network_header(skb, mac_len);
		skb_set_transport_header(skb, (int)gre_offset);
		if (!need_csum)
			continue;

		auto *pcsum = (struct gre_csum_section *)(skb_transport_header(skb) + sizeof(struct gre_base_hdr));
		pcsum->csum = 0;
		pcsum->reserved = 0;
		if (gso_partial && skb_is_gso(skb)) {
			// The device adds each segment's length to this running value.
			u32 partial_adj = skb->len + (u32)skb_headroom(skb) - (u32)skb_segment_cb_of(skb)->data_offset -
					  skb_shinfo(skb)->gso_size;
			pcsum->csum = (__sum16)csum_fold_32(htonl(partial_adj));
		}
		if (skb->encapsulation || !offload_csum) {
			pcsum->csum = gso_make_checksum(skb, 0);
		} else {
			skb->ip_summed = CSUM_PARTIAL;
			skb->csum_start = skb->transport_header;
			skb->csum_offset = sizeof(struct gre_base_hdr);
		}
	}
	return segs;
}

static struct sk_buff *gre_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	struct sk_buff *pp = nullptr, *p;
	int flush = 1;

	// Only one GRE level is merged.
	if (gro_flag(skb, GRO_ENCAP_MARK))
		goto out;
	gro_set_flag(skb, GRO_ENCAP_MARK, true);

	{
		unsigned int off = skb_gro_offset(skb);
		unsigned int hlen = off + sizeof(struct gre_base_hdr);
		auto *greh = (const struct gre_base_hdr *)skb_gro_header(skb, hlen, off);
		if (!greh)
			goto out;
		u16 flags = gre_flags(greh);
		// Routing, sequence numbers and other versions (PPTP) have per-packet state.
		if (flags & ~(GRE_CSUM | GRE_KEY))
			goto out;
		// A FOU or GUE checksum already covers what a merge would change.
		if ((flags & GRE_CSUM) && gro_flag(skb, GRO_IS_FOU))
			goto out;
		__be16 type = greh->protocol;
		struct packet_offload *ptype = gro_find_receive_by_type(type);
		if (!ptype)
			goto out;

		unsigned int grehlen = gre_hdr_len(flags);
		hlen = off + grehlen;
		greh = (const struct gre_base_hdr *)skb_gro_header(skb, hlen, off);
		if (!greh)
			goto out;

		// The GRE checksum is checked here; the inner layer then starts from its sum.
		if ((flags & GRE_CSUM) && !GRO_CB(skb)->flush_now) {
			if (skb_gro_checksum_validate(skb, false, 0, 0))
				goto out;
			skb_gro_checksum_try_convert(skb, 0);
		}

		flush = 0;
		gro_list_for_each(p, head) {
			if (!gro_flow_match(p))
				continue;
			auto *greh2 = (const struct gre_base_hdr *)(p->data + off);
			if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
				gro_set_flow_match(p, false);
				continue;
			}
			if (flags & GRE_KEY) {
				unsigned int koff = sizeof(*greh) + ((flags & GRE_CSUM) ? 4 : 0);
				if (gre_load32((const u8 *)greh + koff) != gre_load32((const u8 *)greh2 + koff)) {
					gro_set_flow_match(p, false);
					continue;
				}
			}
		}

		skb_gro_pull(skb, grehlen);
		// The header's bytes leave the running sum with it.
		skb_gro_postpull_rcsum(skb, greh, grehlen);
		pp = call_gro_receive(ptype->callbacks.gro_receive, head, skb);
	}
out:
	skb_gro_flush_final(skb, pp, flush);
	return pp;
}

static int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
	auto *greh = (const struct gre_base_hdr *)(skb->data + nhoff);
	u16 flags = gre_flags(greh);

	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type = SKB_GSO_GRE;
	unsigned int grehlen = sizeof(*greh) + ((flags & GRE_KEY) ? 4 : 0) + ((flags & GRE_CSUM) ? 4 : 0);
	struct packet_offload *ptype = gro_find_complete_by_type(greh->protocol);
	int err = -ENOENT;
	if (ptype)
		err = ptype->callbacks.gro_complete(skb, nhoff + (int)grehlen);
	skb_set_inner_mac_header(skb, nhoff + (int)grehlen);
	return err;
}

const struct net_offload gre_offload = {
	.callbacks = {
		.gso_segment = gre_gso_segment,
		.gro_receive = gre_gro_receive,
		.gro_complete = gre_gro_complete,
	},
	.flags = 0,
};

int gre_offload_setup(void)
{
	int err = inet_add_offload(&gre_offload, IPPROTO_GRE_NR);
	if (err)
		return err;
	err = inet6_add_offload(&gre_offload, IPPROTO_GRE_NR);
	if (err)
		inet_del_offload(&gre_offload, IPPROTO_GRE_NR);
	return err;
}
device_initcall(gre_offload_setup);
