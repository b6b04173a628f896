// UDP segmentation and receive aggregation. A UDP segmentation packet is
// one large datagram whose payload is cut into gso_size pieces, each sent
// as a datagram of its own; on receive, datagrams of one flow of equal
// size are merged back into such a packet for sockets (or forwarding
// devices) that asked for it.
#include <net/udp_tunnel.h>
#include <net/udp.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/dst.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <zelvo/checksum.h>
#include <zelvo/inet.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/jump_label.h>
#include <zelvo/kernel.h>
#include <zelvo/netdevice.h>
#include <zelvo/bug.h>
#include <uapi/in.h>

// A computed checksum of 0 goes out as all ones: 0 means "none".
#define UDP_CSUM_MANGLED_0 ((__sum16)0xffff)
#define NETDEV_FEAT_CSUM_MASK \
	(NETDEV_FEAT(TX_CSUM_IPV4) | NETDEV_FEAT(TX_CSUM_GENERIC) | NETDEV_FEAT(TX_CSUM_IPV6))

// Ones'-complement 16-bit arithmetic on stored checksum fields.
static inline __sum16 csum16_add(__sum16 csum, __be16 addend)
{
	u16 res = (u16)(csum + addend);
	return (__sum16)(res + (res < addend));
}
static inline __sum16 csum16_sub(__sum16 csum, __be16 addend) { return csum16_add(csum, (__be16)~addend); }


static inline struct udphdr *udp_hdr_rw(const struct sk_buff *skb) { return (struct udphdr *)skb_transport_header(skb); }


// Puts back what a tunnel segmenter took off before its inner segmenter failed.
static void skb_gso_error_unwind(struct sk_buff *skb, __be16 protocol, int pulled_hlen, u16 mac_offset, u16 mac_len)
{
	skb->protocol = protocol;
	skb->encapsulation = 1;
	skb_push(skb, (unsigned int)pulled_hlen);
	skb_reset_transport_header(skb);
	skb->mac_header = mac_offset;
	skb->network_header = (u16)(skb->mac_header + mac_len);
	skb->mac_len = mac_len;
}

typedef struct sk_buff *(*gso_segment_t)(struct sk_buff *skb, netdev_features_t features);

static struct sk_buff *__skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features,
						gso_segment_t inner_segment, __be16 new_protocol, bool is_ipv6)
{
	int tnl_hlen = (int)(skb_inner_mac_header(skb) - skb_transport_header(skb));
	struct sk_buff *segs = (struct sk_buff *)ERR_PTR(-EINVAL);
	u16 mac_offset = skb->mac_header;
	__be16 protocol = skb->protocol;
	u16 mac_len = skb->mac_len;
	__wsum partial;

	if (tnl_hlen < (int)sizeof(struct udphdr) || !skb_may_pull(skb, (unsigned int)tnl_hlen))
		return segs;
	struct udphdr *uh = udp_hdr_rw(skb);

	// The stored length may not be the real one: the outer header can make
	// a 64 KiB inner packet longer than 16 bits say.
	if (skb_shinfo(skb)->gso_type & SKB_GSO_PARTIAL)
		partial = uh->len;
	else
		partial = htonl(skb->len);
	partial = csum_sub(csum_unfold(uh->check), partial);

	skb->encapsulation = 0;
	skb_segment_cb_of(skb)->encap_level = 0;
	skb_pull(skb, (unsigned int)tnl_hlen);
	skb_reset_mac_header(skb);
	skb_set_network_header(skb, skb_inner_network_offset(skb));
	skb_set_transport_header(skb, (int)(skb->head + skb->inner_transport_header - skb->data));
	skb->mac_len = (u16)skb_inner_network_offset(skb);
	skb->protocol = new_protocol;

	bool need_csum = skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM;
	skb->encap_hdr_csum = need_csum;
	bool remcsum = skb_shinfo(skb)->gso_type & SKB_GSO_TUNNEL_REMCSUM;
	skb->remcsum_offload = remcsum;
	bool need_ipsec = skb_dst(skb) && skb_dst(skb)->xfrm_state;
	netdev_features_t dev_features = skb->dev ? skb->dev->features : 0;
	netdev_features_t family_csum = is_ipv6 ? NETDEV_FEAT(TX_CSUM_IPV6) : NETDEV_FEAT(TX_CSUM_IPV4);
	bool offload_csum = need_csum && !need_ipsec && (dev_features & (NETDEV_FEAT(TX_CSUM_GENERIC) | family_csum));

	features &= skb->dev ? skb->dev->encap_features : 0;
	if (need_csum)
		features &= ~NETDEV_FEAT(TX_CSUM_SCTP);
	// With remote checksum offload only the outer checksum is ours to care about.
	if (remcsum) {
		features &= ~NETDEV_FEAT_CSUM_MASK;
		if (!need_csum || offload_csum)
			features |= NETDEV_FEAT(TX_CSUM_GENERIC);
	}

	segs = inner_segment(skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
		return segs;
	}

	bool gso_partial = skb_shinfo(segs)->gso_type & SKB_GSO_PARTIAL;
	int outer_hlen = skb_tnl_header_len(skb);
	int udp_offset = outer_hlen - tnl_hlen;
	for (skb = segs; skb; skb = skb->next) {
		if (remcsum)
			skb->ip_summed = CSUM_NONE;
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
		skb_set_transport_header(skb, udp_offset);
		unsigned int len = skb->len - (unsigned int)udp_offset;
		uh = udp_hdr_rw(skb);

		// A partial segment's inner headers describe one segment only.
		if (gso_partial && skb_is_gso(skb))
			uh->len = htons((u16)(skb_shinfo(skb)->gso_size + skb_segment_cb_of(skb)->data_offset +
					      (int)(skb->head - (unsigned char *)uh)));
		else
			uh->len = htons((u16)len);

		if (!need_csum)
			continue;
		uh->check = (__sum16)~csum_fold(csum_add(partial, htonl(len)));
		if (skb->encapsulation || !offload_csum) {
			uh->check = gso_make_checksum(skb, ~uh->check);
			if (!uh->check)
				uh->check = UDP_CSUM_MANGLED_0;
		} else {
			skb->ip_summed = CSUM_PARTIAL;
			skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
			skb->csum_offset = offsetof(struct udphdr, check);
		}
	}
	return segs;
}

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	gso_segment_t inner;
	__be16 protocol = skb->protocol;

	if (skb->inner_protocol_type == 0) {
		// An Ethernet frame inside: the device layer finds its protocol's segmenter.
		protocol = skb->inner_protocol;
		inner = skb_mac_gso_segment;
	} else {
		const struct net_offload *const *table = is_ipv6 ? inet6_offloads : inet_offloads;
		const struct net_offload *ops = READ_ONCE(table[skb->inner_ipproto]);
		if (!ops || !ops->callbacks.gso_segment)
			return (struct sk_buff *)ERR_PTR(-EINVAL);
		inner = ops->callbacks.gso_segment;
	}
	return __skb_udp_tunnel_segment(skb, features, inner, protocol, is_ipv6);
}

// A member's addresses and ports rewritten to the first one's, both checksums kept right.
static void udpv4_segment_rewrite(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport)
{
	if (*oldip == newip && *oldport == newport)
		return;
	struct udphdr *uh = udp_hdr_rw(seg);
	struct ipv4_header *iph = ipv4_hdr(seg);
	if (uh->check) {
		inet_proto_csum_replace4(&uh->check, seg, *oldip, newip, true);
		inet_proto_csum_replace4(&uh->check, seg, *oldport, newport, false);
		if (!uh->check)
			uh->check = UDP_CSUM_MANGLED_0;
	}
	*oldport = newport;
	csum_replace4(&iph->check, *oldip, newip);
	*oldip = newip;
}

static struct sk_buff *udpv4_segment_list_fixup(struct sk_buff *segs)
{
	struct sk_buff *seg = segs;
	const struct udphdr *uh = udp_hdr(seg);
	const struct ipv4_header *iph = ipv4_hdr(seg);

	if (!seg->next)
		return segs;
	const struct udphdr *uh2 = udp_hdr(seg->next);
	const struct ipv4_header *iph2 = ipv4_hdr(seg->next);
	if (uh->dest == uh2->dest && uh->source == uh2->source && iph->daddr == iph2->daddr &&
	    iph->saddr == iph2->saddr)
		return segs;
	// Members were merged by flow, but NAT may have changed the head since.
	while ((seg = seg->next)) {
		struct udphdr *u = udp_hdr_rw(seg);
		struct ipv4_header *ip = ipv4_hdr(seg);
		udpv4_segment_rewrite(seg, &ip->saddr, iph->saddr, &u->source, uh->source);
		udpv4_segment_rewrite(seg, &ip->daddr, iph->daddr, &u->dest, uh->dest);
	}
	return segs;
}

static struct sk_buff *udp_gso_segment_list(struct sk_buff *skb, netdev_features_t features, bool is_ipv6)
{
	unsigned int mss = skb_shinfo(skb)->gso_size;

	skb = skb_segment_list(skb, features, (unsigned int)(skb->network_header - skb->mac_header));
	if (IS_ERR(skb))
		return skb;
	udp_hdr_rw(skb)->len = htons((u16)(sizeof(struct udphdr) + mss));
	// IPv6 members carry no header checksum; their rewrite belongs to IPv6's offload.
	return is_ipv6 ? skb : udpv4_segment_list_fixup(skb);
}

// The stored checksum of a datagram whose UDP length changes from old to now.
static inline __sum16 udp_len_adjusted(__sum16 check, __be16 old, __be16 now) { return csum16_add(csum16_sub(check, old), now); }

static void udp_finish_segment(struct sk_buff *seg, struct udphdr *uh, __be16 newlen)
{
	__sum16 check = udp_len_adjusted(uh->check, uh->len, newlen);

	uh->len = newlen;
	uh->check = check;
	if (seg->ip_summed == CSUM_PARTIAL) {
		gso_reset_checksum(seg, ~check);
	} else {
		uh->check = gso_make_checksum(seg, ~check);
		if (!uh->check)
			uh->check = UDP_CSUM_MANGLED_0;
	}
}

struct sk_buff *__udp_gso_segment(struct sk_buff *gso_skb, netdev_features_t features, bool is_ipv6)
{
	struct sock *sk = gso_skb->sk;
	unsigned int mss = skb_shinfo(gso_skb)->gso_size;
	unsigned int sum_truesize = 0;
	struct udphdr *uh;

	if (gso_skb->len <= sizeof(*uh) + mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (gso_skb->csum_start != gso_skb->transport_header && !(skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// Without device checksumming the device cannot finish segments either.
	if (gso_skb->ip_summed != CSUM_PARTIAL)
		features &= ~(NETDEV_FEAT(TX_GSO_UDP_L4) | NETDEV_FEAT_CSUM_MASK);

	if (skb_gso_ok(gso_skb, features | NETDEV_FEAT(TX_GSO_ROBUST))) {
		// The count may come from an untrusted source: the device sees the true one.
		skb_shinfo(gso_skb)->gso_segs = (u16)DIV_ROUND_UP(gso_skb->len - sizeof(*uh), mss);
		return nullptr;
	}

	if (skb_shinfo(gso_skb)->gso_type & SKB_GSO_FRAGLIST) {
		// Members of the geometry they were merged with split back unchanged.
		if (skb_own_pages_len(gso_skb) - sizeof(*uh) == mss)
			return udp_gso_segment_list(gso_skb, features, is_ipv6);
		int err = skb_linearise(gso_skb);
		if (err)
			return (struct sk_buff *)ERR_PTR(err);
		gso_skb->csum_start = gso_skb->transport_header;
		gso_skb->csum_offset = offsetof(struct udphdr, check);
		gso_skb->ip_summed = CSUM_PARTIAL;
		uh = udp_hdr_rw(gso_skb);
		if (!is_ipv6) {
			const struct ipv4_header *iph = ipv4_hdr(gso_skb);
			uh->check = (__sum16)~csum_ipv4_pseudo_header(iph->saddr, iph->daddr, gso_skb->len, IPPROTO_UDP, 0);
		}
	}

	skb_pull(gso_skb, sizeof(*uh));

	// The segmenter would move the send charge to the last segment; each gets its own here.
	bool copy_dtor = gso_skb->destructor == sock_wfree;
	if (copy_dtor) {
		gso_skb->destructor = nullptr;
		gso_skb->sk = nullptr;
	}
	struct sk_buff *segs = skb_segment(gso_skb, features);
	if (IS_ERR_OR_NULL(segs)) {
		if (copy_dtor) {
			gso_skb->destructor = sock_wfree;
			gso_skb->sk = sk;
		}
		return segs;
	}

	// Partial segments still carry several datagrams each.
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;

	struct sk_buff *seg = segs;
	uh = udp_hdr_rw(seg);
	skb_shinfo(seg)->tskey = skb_shinfo(gso_skb)->tskey;
	skb_shinfo(seg)->tx_flags |= skb_shinfo(gso_skb)->tx_flags & (SKB_TSTAMP_HW | SKB_TSTAMP_SW | SKB_TSTAMP_SCHED);

	__be16 newlen = htons((u16)(sizeof(*uh) + mss));
	for (;;) {
		if (copy_dtor) {
			seg->destructor = sock_wfree;
			seg->sk = sk;
			sum_truesize += seg->truesize;
		}
		if (!seg->next)
			break;
		udp_finish_segment(seg, uh, newlen);
		seg = seg->next;
		uh = udp_hdr_rw(seg);
	}
	// The last datagram may be shorter.
	udp_finish_segment(seg, uh, htons((u16)(skb_tail_pointer(seg) - skb_transport_header(seg) + seg->data_len)));

	if (copy_dtor) {
		int delta = (int)sum_truesize - (int)gso_skb->truesize;
		if (delta >= 0)
			refcount_add((unsigned int)delta, &sk->sk_wmem_alloc);
		else
			WARN_ON_ONCE(refcount_sub_and_test((unsigned int)-delta, &sk->sk_wmem_alloc));
	}
	return segs;
}

struct sk_buff *udp4_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	unsigned int type = skb_shinfo(skb)->gso_type;

	if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, false);
	if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)) || !skb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (type & SKB_GSO_UDP_L4)
		return __udp_gso_segment(skb, features, false);

	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// Sent as IP fragments: no device can checksum those, so the whole datagram is summed here.
	struct udphdr *uh = udp_hdr_rw(skb);
	const struct ipv4_header *iph = ipv4_hdr(skb);
	uh->check = 0;
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	uh->check = csum_ipv4_pseudo_header(iph->saddr, iph->daddr, skb->len, IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = UDP_CSUM_MANGLED_0;
	skb->ip_summed = CSUM_UNNECESSARY;
	// Nothing is left to sum unless an outer header needs it.
	if (!skb->encap_hdr_csum)
		features |= NETDEV_FEAT(TX_CSUM_GENERIC);
	return skb_segment(skb, features);
}

/* ---- Receive aggregation ---- */

static struct sk_buff *udp_gro_receive_segment(struct list_head *head, struct sk_buff *skb)
{
	auto *uh = (struct udphdr *)(skb->data + skb_gro_offset(skb));
	struct sk_buff *p;
	int ret = 0;

	// A flow without checksums cannot be re-segmented the same way.
	if (!uh->check) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	// Padded or lying datagrams are not merged.
	unsigned int ulen = ntohs(uh->len);
	if (ulen <= sizeof(*uh) || ulen != skb_gro_len(skb)) {
		GRO_CB(skb)->flush_now = 1;
		return nullptr;
	}
	skb_gro_pull(skb, sizeof(struct udphdr));

	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		const struct udphdr *uh2 = udp_hdr(p);
		if (uh->source != uh2->source || uh->dest != uh2->dest) {
			gro_set_flow_match(p, false);
			continue;
		}
		if (gro_flag(skb, GRO_IS_FLIST) != gro_flag(p, GRO_IS_FLIST)) {
			GRO_CB(skb)->flush_now = 1;
			return p;
		}
		struct sk_buff *pp = nullptr;
		int flush = gro_network_flush(p);
		// A longer datagram cannot follow: only the last may be short.
		if (ulen > ntohs(uh2->len) || flush) {
			pp = p;
		} else if (gro_flag(skb, GRO_IS_FLIST)) {
			if (!skb_may_pull(skb, skb_gro_offset(skb)) || skb->ip_summed != p->ip_summed ||
			    skb->csum_level != p->csum_level) {
				GRO_CB(skb)->flush_now = 1;
				return nullptr;
			}
			skb_set_network_header(skb, GRO_CB(skb)->net_offsets[0]);
			ret = skb_gro_receive_list(p, skb);
		} else {
			skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
			ret = skb_gro_receive(p, skb);
		}
		if (ret || ulen != ntohs(uh2->len) || GRO_CB(p)->seg_count >= UDP_GRO_CNT_MAX)
			pp = p;
		return pp;
	}
	// The first of its flow: held.
	return nullptr;
}

struct sk_buff *udp_gro_receive(struct list_head *head, struct sk_buff *skb, struct udphdr *uh, struct sock *sk)
{
	struct sk_buff *pp = nullptr, *p;
	unsigned int off = skb_gro_offset(skb);
	int flush = 1;

	gro_set_flag(skb, GRO_IS_FLIST, false);
	if (!sk || !udp_sk(sk)->gro_receive) {
		// Locally encapsulated in a tunnel we did not see: merging could corrupt the inner stream.
		if (skb->encapsulation)
			goto out;
		netdev_features_t dev_features = skb->dev->features;
		bool sk_gro = sk && test_bit(UDP_FLAGS_GRO_ENABLED, &udp_sk(sk)->udp_flags);
		if (dev_features & NETDEV_FEAT(RX_GRO_LIST))
			gro_set_flag(skb, GRO_IS_FLIST, !sk || !sk_gro);
		if ((!sk && (dev_features & NETDEV_FEAT(RX_UDP_GRO_FORWARDING))) || sk_gro || gro_flag(skb, GRO_IS_FLIST))
			return call_gro_receive(udp_gro_receive_segment, head, skb);
		goto out;
	}

	if (gro_flag(skb, GRO_ENCAP_MARK) ||
	    (uh->check && skb->ip_summed != CSUM_PARTIAL && gro_csum_levels(skb) == 0 &&
	     !(GRO_CB(skb)->flags & GRO_CSUM_OK)))
		goto out;
	gro_set_flag(skb, GRO_ENCAP_MARK, true);
	flush = 0;

	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		auto *uh2 = (const struct udphdr *)(p->data + off);
		// Same ports, and checksums both present or both absent.
		if (uh->source != uh2->source || uh->dest != uh2->dest || (!uh->check ^ !uh2->check))
			gro_set_flow_match(p, false);
	}
	skb_gro_pull(skb, sizeof(struct udphdr));
	skb_gro_postpull_rcsum(skb, uh, sizeof(struct udphdr));
	pp = call_gro_receive_sk(udp_sk(sk)->gro_receive, sk, head, skb);
out:
	skb_gro_flush_final(skb, pp, flush);
	return pp;
}

struct sk_buff *udp4_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	auto *uh = (struct udphdr *)skb_gro_header(skb, off + sizeof(struct udphdr), off);
	struct sock *sk = nullptr;

	if (!uh)
		goto flush;
	if (!GRO_CB(skb)->flush_now) {
		const struct ipv4_header *iph = ipv4_hdr(skb);
		__wsum psum = csum_ipv4_pseudo_sum(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_UDP, 0);
		if (skb_gro_checksum_validate(skb, true, uh->check, psum))
			goto flush;
		if (uh->check)
			skb_gro_checksum_try_convert(skb, psum);
	}
	gro_set_flag(skb, GRO_IS_IPV6, false);
	if (static_key_enabled(&udp_encap_needed_key))
		sk = udp4_lib_lookup_skb(skb, uh->source, uh->dest);
	return udp_gro_receive(head, skb, uh, sk);

flush:
	GRO_CB(skb)->flush_now = 1;
	return nullptr;
}

int udp_gro_complete(struct sk_buff *skb, int nhoff, udp_lookup_t lookup)
{
	auto *uh = (struct udphdr *)(skb->data + nhoff);
	__be16 newlen = htons((u16)(skb->len - (unsigned int)nhoff));
	int err = -ENOSYS;

	uh->len = newlen;
	struct sock *sk = lookup(skb, uh->source, uh->dest);
	if (sk && udp_sk(sk)->gro_complete) {
		skb_shinfo(skb)->gso_type = uh->check ? SKB_GSO_UDP_TUNNEL_CSUM : SKB_GSO_UDP_TUNNEL;
		gro_set_flag(skb, GRO_ENCAP_MARK, false);
		skb->encapsulation = 1;
		err = udp_sk(sk)->gro_complete(sk, skb, nhoff + (int)sizeof(struct udphdr));
	} else {
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)((unsigned char *)uh - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
		skb_shinfo(skb)->gso_type |= SKB_GSO_UDP_L4;
		if (skb->encapsulation)
			skb->inner_transport_header = skb->transport_header;
		err = 0;
	}
	if (skb->remcsum_offload)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TUNNEL_REMCSUM;
	return err;
}

int udp4_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	auto *uh = (struct udphdr *)(skb->data + nhoff);

	if (gro_flag(skb, GRO_IS_FLIST) && !gro_flag(skb, GRO_ENCAP_MARK)) {
		uh->len = htons((u16)(skb->len - (unsigned int)nhoff));
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
		skb_incr_checksum_unnecessary(skb);
		return 0;
	}
	// The merged datagram is left to be checksummed as one.
	if (uh->check)
		uh->check = (__sum16)~csum_ipv4_pseudo_header(iph->saddr, iph->daddr, skb->len - (unsigned int)nhoff,
							       IPPROTO_UDP, 0);
	return udp_gro_complete(skb, nhoff, udp4_lib_lookup_skb);
}

const struct net_offload udpv4_offload = {
	.callbacks = {
		.gso_segment = udp4_gso_segment,
		.gro_receive = udp4_gro_receive,
		.gro_complete = udp4_gro_complete,
	},
	.flags = 0,
};

int udpv4_offload_init(void) { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
