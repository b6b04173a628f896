// Segmentation and receive aggregation of IPv6 and of IP-in-IP tunnels over
// or under it. The transport handlers (TCP, UDP) do the cutting and
// merging; this layer steps over extension headers, decides which
// received packets may belong to one flow, and rewrites the fixed header of
// every segment or merged packet, with a Jumbo option once a merged
// payload no longer fits the 16-bit length.
#include <net/ipv6_offload.h>
#include <net/ipv6.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/protocol.h>
#include <net/ipv6_frag.h>
#include <zelvo/bug.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/etherdevice.h>
#include <zelvo/init.h>
#include <zelvo/inet.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>

// The Hop-by-Hop header that carries only the Jumbo option.
struct ipv6_jumbo_hbh {
	u8 nexthdr;
	u8 hdrlen;
	u8 tlv_type;
	u8 tlv_len;
	__be32 jumbo_payload_len;
};
static_assert(sizeof(struct ipv6_jumbo_hbh) == 8);

// Version and flow label must match within a flow; traffic class only forces a flush.
#define IP6_GRO_FLOW_MASK 0xF00FFFFFu
#define IP6_GRO_TCLASS_MASK 0x0FF00000u
#define IPPROTO_IPIP_NR 4

static const struct net_offload *ip6_offload_entry(u8 proto) { return READ_ONCE(inet6_offloads[proto]); }

// Whether the walkers step over this next header.
static bool ip6_offload_skippable(u8 proto)
{
	if (proto == NEXTHDR_HOP)
		return true;
	const struct net_offload *ops = ip6_offload_entry(proto);
	return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

// Steps over extension headers at skb->data, making each linear and
// pulling it: the first next header not stepped over.
static int ipv6_offload_pull_exthdrs(struct sk_buff *skb, int proto)
{
	while (ip6_offload_skippable((u8)proto)) {
		if (!skb_may_pull(skb, 8))
			break;
		auto *opth = (const struct ipv6_opt_hdr *)skb->data;
		unsigned int len = ipv6_optlen(opth);
		if (!skb_may_pull(skb, len))
			break;
		opth = (const struct ipv6_opt_hdr *)skb->data;
		proto = opth->nexthdr;
		skb_pull(skb, len);
	}
	return proto;
}

// The same walk over linear bytes from off without pulling: the upper
// layer's number, *off moved past the headers; -1 when the walk runs out
// of linear bytes.
static int ipv6_offload_walk_linear(struct sk_buff *skb, int proto, unsigned int *off, bool make_linear)
{
	while (ip6_offload_skippable((u8)proto)) {
		if (make_linear && !skb_may_pull(skb, *off + 8))
			return -1;
		if (*off + 8 > skb_headlen(skb))
			return -1;
		auto *opth = (const struct ipv6_opt_hdr *)(skb->data + *off);
		unsigned int len = ipv6_optlen(opth);
		if (make_linear && !skb_may_pull(skb, *off + len))
			return -1;
		if (*off + len > skb_headlen(skb))
			return -1;
		opth = (const struct ipv6_opt_hdr *)(skb->data + *off);
		proto = opth->nexthdr;
		*off += len;
	}
	return proto;
}

// A Hop-by-Hop header of length 0 whose first option is Jumbo, over TCP.
static bool ipv6_has_jumbo_tcp(const struct sk_buff *skb)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	auto *hbh = (const struct ipv6_jumbo_hbh *)(ip6h + 1);

	return ip6h->nexthdr == NEXTHDR_HOP && hbh->hdrlen == 0 && hbh->tlv_type == IPV6_TLV_JUMBO &&
	       hbh->nexthdr == NEXTHDR_TCP;
}

// Takes the Jumbo header of a merged packet out again: segments carry real
// lengths. Everything in front of it (outer tunnel headers included) slides
// up by 8 bytes, so the offsets the segmenter keeps stay consistent.
static int ipv6_remove_jumbo(struct sk_buff *skb)
{
	int err = skb_own_head(skb, 0);
	if (err)
		return err;
	int tnl_hlen = skb_tnl_header_len(skb);
	unsigned char *start = skb_mac_header(skb) - tnl_hlen;
	unsigned int moved = (unsigned int)(skb_network_header(skb) + sizeof(struct ipv6_header) - start);
	memmove(start + sizeof(struct ipv6_jumbo_hbh), start, moved);
	skb_segment_cb_of(skb)->mac_offset += (int)sizeof(struct ipv6_jumbo_hbh);
	skb->mac_header = (u16)(skb->mac_header + sizeof(struct ipv6_jumbo_hbh));
	skb->network_header = (u16)(skb->network_header + sizeof(struct ipv6_jumbo_hbh));
	skb_pull(skb, sizeof(struct ipv6_jumbo_hbh));
	ipv6_hdr(skb)->nexthdr = NEXTHDR_TCP;
	return 0;
}

struct sk_buff *ipv6_packet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	bool encap, udpfrag;
	unsigned int gso_type = skb_shinfo(skb)->gso_type;

	skb_reset_network_header(skb);
	if (skb->len > 65536 && skb->protocol == htons(ETHERTYPE_IPV6) &&
	    skb_may_pull(skb, sizeof(struct ipv6_header) + sizeof(struct ipv6_jumbo_hbh)) && ipv6_has_jumbo_tcp(skb)) {
		int err = ipv6_remove_jumbo(skb);
		if (err)
			return (struct sk_buff *)ERR_PTR(err);
	}

	int nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
	if (!skb_may_pull(skb, sizeof(struct ipv6_header)))
		return segs;

	encap = skb_segment_cb_of(skb)->encap_level > 0;
	if (encap)
		features &= skb->dev ? skb->dev->encap_features : 0;
	skb_segment_cb_of(skb)->encap_level += (int)sizeof(struct ipv6_header);

	u8 first = ipv6_hdr(skb)->nexthdr;
	skb_pull(skb, sizeof(struct ipv6_header));
	int proto = ipv6_offload_pull_exthdrs(skb, first);

	if (skb->encapsulation && (gso_type & (SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6)))
		udpfrag = proto == NEXTHDR_UDP && (gso_type & SKB_GSO_UDP) && encap;
	else
		udpfrag = proto == NEXTHDR_UDP && (gso_type & SKB_GSO_UDP) && !skb->encapsulation;

	segs = (struct sk_buff *)ERR_PTR(-EPROTONOSUPPORT);
	const struct net_offload *ops = ip6_offload_entry((u8)proto);
	if (ops && ops->callbacks.gso_segment) {
		skb_reset_transport_header(skb);
		segs = ops->callbacks.gso_segment(skb, features);
		if (!segs)
			skb->network_header = (u16)(skb->mac_header + nhoff);
	}
	if (IS_ERR_OR_NULL(segs))
		return segs;

	bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	unsigned int offset = 0;
	for (skb = segs; skb; skb = skb->next) {
		auto *ip6h = (struct ipv6_header *)(skb_mac_header(skb) + nhoff);
		unsigned int payload;

		if (gso_partial && skb_is_gso(skb))
			payload = skb_shinfo(skb)->gso_size + (unsigned int)skb_segment_cb_of(skb)->data_offset -
				  (unsigned int)((unsigned char *)(ip6h + 1) - skb->head);
		else
			payload = skb->len - (unsigned int)nhoff - sizeof(*ip6h);
		ip6h->payload_len = htons((u16)payload);
		skb->network_header = (u16)((unsigned char *)ip6h - skb->head);
		skb_update_mac_len(skb);

		if (udpfrag) {
			u8 *prevhdr;
			int fragpos = ip6_find_1stfragopt(skb, &prevhdr);
			if (fragpos < 0) {
				kfree_skb_list(segs);
				return (struct sk_buff *)ERR_PTR(fragpos);
			}
			auto *fh = (struct frag6_hdr *)((unsigned char *)ip6h + fragpos);
			fh->frag_off = htons((u16)offset);
			if (skb->next)
				fh->frag_off |= htons(IP6_FRAG_MORE);
			// Headers in front of the Fragment header repeat in every fragment: they are no part of the offset.
			offset += payload - ((unsigned int)fragpos - sizeof(*ip6h)) - sizeof(struct frag6_hdr);
		}
		if (encap)
			skb_reset_inner_headers(skb);
	}
	return segs;
}

struct sk_buff *ipv6_packet_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	struct sk_buff *pp = nullptr, *p;
	unsigned int off = skb_gro_offset(skb);
	int flush = 1;
	unsigned int nlen;
	int proto;

	auto *iph = (const struct ipv6_header *)skb_gro_header(skb, off + sizeof(struct ipv6_header), off);
	if (!iph)
		goto out;

	skb_set_network_header(skb, (int)off);
	GRO_CB(skb)->net_offsets[gro_flag(skb, GRO_ENCAP_MARK) ? 1 : 0] = (u16)off;
	flush += ntohs(iph->payload_len) != skb_gro_len(skb) - sizeof(*iph);

	{
		proto = iph->nexthdr;
		const struct net_offload *ops = ip6_offload_entry((u8)proto);
		if (!ops || !ops->callbacks.gro_receive) {
			// Extension headers first: read them in the linear area from now on.
			GRO_CB(skb)->frag0_ptr = nullptr;
			GRO_CB(skb)->frag0_avail = 0;
			if (!skb_may_pull(skb, off + sizeof(struct ipv6_header)))
				goto out;
			unsigned int toff = off + sizeof(struct ipv6_header);
			proto = ipv6_offload_walk_linear(skb, proto, &toff, true);
			if (proto < 0)
				goto out;
			iph = (const struct ipv6_header *)(skb->data + off);
			GRO_CB(skb)->gro_offset = (int)toff;
			skb_set_transport_header(skb, (int)toff);
			ops = ip6_offload_entry((u8)proto);
			if (!ops || !ops->callbacks.gro_receive)
				goto out;
		} else {
			skb_gro_pull(skb, sizeof(struct ipv6_header));
			skb_set_transport_header(skb, (int)skb_gro_offset(skb));
		}

		GRO_CB(skb)->l4_proto = (u16)proto;
		flush--;
		nlen = skb_gro_offset(skb) - off;

		gro_list_for_each(p, head) {
			if (!gro_flow_match(p))
				continue;
			auto *iph2 = (const struct ipv6_header *)(p->data + off);
			u32 first_word = ntohl(iph->vtc_flow ^ iph2->vtc_flow);
			bool other = (first_word & IP6_GRO_FLOW_MASK) ||
				     memcmp(&iph->saddr, &iph2->saddr, 2 * sizeof(struct in6_addr)) ||
				     iph->nexthdr != iph2->nexthdr;
			if (!other && nlen > sizeof(*iph)) {
				// The held packet's chain must be as long before its bytes are compared.
				other = (unsigned int)(p->transport_header - p->network_header) != nlen ||
					memcmp(iph + 1, iph2 + 1, nlen - sizeof(*iph));
			}
			if (other) {
				gro_set_flow_match(p, false);
				continue;
			}
			GRO_CB(p)->flush_now |= (u16)(!!(first_word & IP6_GRO_TCLASS_MASK) | (iph->hop_limit != iph2->hop_limit));
			GRO_CB(p)->flush_now |= (u16)flush;
			if (gro_flag(skb, GRO_IP_ATOMIC))
				GRO_CB(p)->ip_id_check = 0;
		}

		gro_set_flag(skb, GRO_IP_ATOMIC, true);
		GRO_CB(skb)->flush_now |= (u16)flush;
		skb_gro_postpull_rcsum(skb, iph, nlen);
		pp = call_gro_receive(ops->callbacks.gro_receive, head, skb);
	}
out:
	skb_gro_flush_final(skb, pp, flush);
	return pp;
}

// Opens the 8 bytes behind the fixed header at nhoff for a Jumbo header.
static int ipv6_insert_jumbo(struct sk_buff *skb, int nhoff, unsigned int payload)
{
	unsigned char *start = skb_mac_header(skb);
	if (start > skb->data)
		start = skb->data;
	if (start - skb->head < (int)sizeof(struct ipv6_jumbo_hbh))
		return -ENOMEM;
	unsigned int moved = (unsigned int)(skb->data + nhoff + sizeof(struct ipv6_header) - start);
	memmove(start - sizeof(struct ipv6_jumbo_hbh), start, moved);
	skb_push(skb, sizeof(struct ipv6_jumbo_hbh));
	skb->mac_header = (u16)(skb->mac_header - sizeof(struct ipv6_jumbo_hbh));
	skb->network_header = (u16)(skb->network_header - sizeof(struct ipv6_jumbo_hbh));

	auto *ip6h = (struct ipv6_header *)(skb->data + nhoff);
	auto *hbh = (struct ipv6_jumbo_hbh *)(ip6h + 1);
	hbh->nexthdr = ip6h->nexthdr;
	hbh->hdrlen = 0;
	hbh->tlv_type = IPV6_TLV_JUMBO;
	hbh->tlv_len = 4;
	hbh->jumbo_payload_len = htonl(payload + sizeof(*hbh));
	ip6h->nexthdr = NEXTHDR_HOP;
	ip6h->payload_len = 0;
	return 0;
}

int ipv6_packet_gro_complete(struct sk_buff *skb, int nhoff)
{
	unsigned int payload = skb->len - (unsigned int)nhoff - sizeof(struct ipv6_header);

	if (payload > IPV6_MAXPLEN) {
		int err = ipv6_insert_jumbo(skb, nhoff, payload);
		if (err)
			return err;
	} else {
		((struct ipv6_header *)(skb->data + nhoff))->payload_len = htons((u16)payload);
	}
	if (skb->encapsulation) {
		skb_set_inner_protocol(skb, htons(ETHERTYPE_IPV6));
		skb_set_inner_network_header(skb, nhoff);
	}

	auto *ip6h = (struct ipv6_header *)(skb->data + nhoff);
	unsigned int off = (unsigned int)nhoff + sizeof(*ip6h);
	int proto = ipv6_offload_walk_linear(skb, ip6h->nexthdr, &off, false);
	const struct net_offload *ops = proto < 0 ? nullptr : ip6_offload_entry((u8)proto);
	if (WARN_ON(!ops || !ops->callbacks.gro_complete))
		return -ENOSYS;
	return ops->callbacks.gro_complete(skb, (int)off);
}

/* ---- Tunnels ---- */

static struct sk_buff *ip6_tunnel_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	// One tunnel level is merged; a nested one goes up whole.
	if (gro_flag(skb, GRO_ENCAP_MARK)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	gro_set_flag(skb, GRO_ENCAP_MARK, true);
	return ipv6_packet_gro_receive(head, skb);
}

static struct sk_buff *ip4ip6_offload_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	if (gro_flag(skb, GRO_ENCAP_MARK)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	gro_set_flag(skb, GRO_ENCAP_MARK, true);
	return inet_gro_receive(head, skb);
}

static int ip6ip6_offload_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return ipv6_packet_gro_complete(skb, nhoff);
}

static int sit_offload_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP4;
	return ipv6_packet_gro_complete(skb, nhoff);
}

static int ip4ip6_offload_gro_complete(struct sk_buff *skb, int nhoff)
{
	skb->encapsulation = 1;
	skb_shinfo(skb)->gso_type |= SKB_GSO_IPXIP6;
	return inet_gro_complete(skb, nhoff);
}

static struct sk_buff *ip6ip6_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return ipv6_packet_gso_segment(skb, features);
}

static struct sk_buff *sit_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP4))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return ipv6_packet_gso_segment(skb, features);
}

static struct sk_buff *ip4ip6_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_IPXIP6))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	return inet_gso_segment(skb, features);
}

static struct packet_offload ipv6_packet_offload = {
	.type = cpu_to_be16(ETHERTYPE_IPV6),
	.priority = 0,
	.callbacks = {
		.gso_segment = ipv6_packet_gso_segment,
		.gro_receive = ipv6_packet_gro_receive,
		.gro_complete = ipv6_packet_gro_complete,
	},
	.list = {},
};

static const struct net_offload sit_offload = {
	.callbacks = {
		.gso_segment = sit_offload_segment,
		.gro_receive = ip6_tunnel_gro_receive,
		.gro_complete = sit_offload_gro_complete,
	},
	.flags = 0,
};

static const struct net_offload ip4ip6_offload = {
	.callbacks = {
		.gso_segment = ip4ip6_offload_segment,
		.gro_receive = ip4ip6_offload_gro_receive,
		.gro_complete = ip4ip6_offload_gro_complete,
	},
	.flags = 0,
};

static const struct net_offload ip6ip6_offload = {
	.callbacks = {
		.gso_segment = ip6ip6_offload_segment,
		.gro_receive = ip6_tunnel_gro_receive,
		.gro_complete = ip6ip6_offload_gro_complete,
	},
	.flags = 0,
};

/* ---- Extension headers the walkers step over ---- */

static const struct net_offload rthdr_offload = {
	.callbacks = {},
	.flags = INET6_PROTO_GSO_EXTHDR,
};

static const struct net_offload dstopt_offload = {
	.callbacks = {},
	.flags = INET6_PROTO_GSO_EXTHDR,
};

int ipv6_exthdrs_offload_setup(void)
{
	int ret = inet6_add_offload(&rthdr_offload, NEXTHDR_ROUTING);
	if (ret)
		return ret;
	ret = inet6_add_offload(&dstopt_offload, NEXTHDR_DEST);
	if (ret)
		inet6_del_offload(&rthdr_offload, NEXTHDR_ROUTING);
	return ret;
}

int ipv6_offload_init(void)
{
	if (tcp6_offload_setup() < 0)
		pr_crit("%s: Cannot add TCP protocol offload\n", "ipv6_offload_init");
	if (ipv6_exthdrs_offload_setup() < 0)
		pr_crit("%s: Cannot add EXTHDRS protocol offload\n", "ipv6_offload_init");
	dev_add_offload(&ipv6_packet_offload);
	inet_add_offload(&sit_offload, NEXTHDR_IPV6);
	inet6_add_offload(&ip6ip6_offload, NEXTHDR_IPV6);
	inet6_add_offload(&ip4ip6_offload, IPPROTO_IPIP_NR);
	return 0;
}
fs_initcall(ipv6_offload_init);
