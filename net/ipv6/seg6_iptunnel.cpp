// Routes that push a segment list (encapsulation type 5): inserted into the
// packet's own header chain, or carried by a new outer IPv6 header (also a
// reduced form without the first segment, and whole Ethernet frames), then
// routed toward the first segment. The route found after encapsulation is
// cached per route and per processor.
#include <net/seg6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/addrconf.h>
#include <net/dst.h>
#include <net/dst_cache.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/ip_tunnels.h>
#include <net/gso.h>
#include <net/flow.h>
#include <net/flow_dissector.h>
#include <net/nf_hooks_lwtunnel.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rcupdate.h>
#include <zelvo/module.h>

// Wraps packets whose route carries a tunnel state and passes them on to the input or output
// function of the route toward the first segment. In both directions the core asks the cache for
// that route, lets seg6_encap_by_mode build the headers, and looks the route up from the new
// header when the cache had none. The builders use the cached route just to size the headroom, and
// leave a failed packet to their caller, while the cores free it. The segment list is validated
// once, when the state is built, so the packet path uses it without checking again.
#define SEG6_NEXTHDR_ETHERNET 143

/* The kind's data in a light-weight tunnel state: the route cache, then the information. */
struct seg6_tunnel_state {
	struct dst_cache cache;
	// The information has no fixed size: seg6_tunnel_build_state allocates the state with the
	// attribute's length added, and the mode and segment list lie here in the same layout as in
	// the attribute.
	alignas(4) u8 info[];
};

static struct seg6_tunnel_state *seg6_lwt_lwtunnel(struct lwtunnel_state *lwt)
{
	return (struct seg6_tunnel_state *)lwt->data;
}

struct seg6_encap_info *seg6_tunnel_info(struct lwtunnel_state *lwt)
{
	return (struct seg6_encap_info *)seg6_lwt_lwtunnel(lwt)->info;
}

/* ---- Outer header helpers ---- */

void seg6_tunnel_source(struct net_namespace *net, const struct net_device *dev, const struct in6_addr *daddr,
			struct in6_addr *saddr)
{
	static const struct in6_addr any = {};

	// The read section must last until the address is copied, because seg6_set_tunsrc may replace
	// and free it at any moment. A missing namespace block and an all-zero address both lead to
	// automatic selection, which depends on daddr.
	rcu_read_lock();
	struct seg6_namespace_data *sdata = seg6_pernet(net);
	const struct in6_addr *tun_src = sdata ? rcu_dereference(sdata->tun_src) : nullptr;
	if (tun_src && !ipv6_addr_same(tun_src, &any))
		*saddr = *tun_src;
	else
		ipv6_dev_get_saddr(net, dev, daddr, IPV6_PREFER_SRC_PUBLIC, saddr);
	rcu_read_unlock();
}

// s must lie between 1 and 31, as a shift by 32 would be undefined.
static u32 seg6_rol32(u32 w, unsigned int s) { return (w << s) | (w >> (32 - s)); }

// The outer label: from the flow hash, copied from an IPv6 inner header, or none.
static __be32 seg6_make_flowlabel(struct net_namespace *net, struct sk_buff *skb, const struct ipv6_header *inner)
{
	// Above zero the label comes from the hash, zero copies the inner label, and a negative value
	// gives none. A packet that isn't IPv6 has no label to copy, so zero gives none there too.
	int mode = net->ipv6.sysctl.seg6_flowlabel;

	if (mode > 0) {
		if (!skb->l4_hash && !skb->sw_hash)
			__skb_get_hash(skb);
		// The rotation brings the hash's upper half into the 20 label bits: 0x12345678 becomes
		// 0x56781234, and the label is 0x81234.
		return htonl(seg6_rol32(skb->hash, 16) & IPV6_FLOWLABEL_MASK);
	}
	if (mode == 0 && inner)
		return inner->vtc_flow & htonl(IPV6_FLOWLABEL_MASK);
	return 0;
}

static unsigned int seg6_ll_reserved(const struct net_device *dev)
{
	// Rounds down to a multiple of 16 and adds 16, so the result always exceeds the sum: 14 gives
	// 16, and 16 gives 32.
	return (((unsigned int)dev->link_header_len + dev->extra_headroom) & ~15u) + 16;
}

// A private head with room for push bytes and the link-layer space.
static int seg6_make_room(struct sk_buff *skb, unsigned int push, struct dst_entry *cache_dst)
{
	// Without a cached route the outgoing device is still unknown, so just the present link-layer
	// header is allowed for. The cores reserve the device's real need after their lookup.
	unsigned int reserve = cache_dst && cache_dst->dev ? seg6_ll_reserved(cache_dst->dev) : skb->mac_len;
	return skb_own_head(skb, push + reserve);
}

// After a push the link-layer header, if any, ends right before the network header.
static void seg6_move_mac(struct sk_buff *skb)
{
	if (!skb_has_mac_header(skb))
		return;
	// The network header must already be at its new place. Old and new positions can overlap when
	// few bytes were pushed, hence memmove.
	unsigned int len = skb->mac_len;
	u8 *to = skb_network_header(skb) - len;
	memmove(to, skb_mac_header(skb), len);
	skb->mac_header = (u16)(skb->network_header - len);
}

static void seg6_flow_hdr(struct ipv6_header *hdr, unsigned int tclass, __be32 flowlabel)
{
	// Version 6 fills the top four bits and the traffic class the next eight: class 0xb8 without a
	// label gives 0x6b800000. The label is passed in network order already.
	hdr->vtc_flow = htonl(0x60000000u | (tclass & 0xff) << 20) | flowlabel;
}

static unsigned int seg6_tclass(const struct ipv6_header *h) { return (ntohl(h->vtc_flow) >> 20) & 0xff; }

/*
 * Pushes tot bytes and writes the outer IPv6 header (everything but the
 * addresses and the next header); returns it, or null without a route.
 */
static struct ipv6_header *seg6_push_outer(struct sk_buff *skb, unsigned int tot, int proto)
{
	// The caller must have checked the route and made room first. Making room may move the head,
	// so the inner header is located only now.
	struct dst_entry *dst = skb_dst(skb);
	struct net_namespace *net = dev_net(dst->dev);
	// An Ethernet payload starts with its own header, never an IPv6 one.
	bool inner6 = skb->protocol == htons(ETHERTYPE_IPV6) && proto != SEG6_NEXTHDR_ETHERNET;
	auto *inner = (const struct ipv6_header *)skb_network_header(skb);
	// Everything taken from the inner header is read before the push, because afterwards the
	// network header names the outer one. An IPv6 packet passes on its class and hop limit; other
	// payloads get class 0 and the route's hop limit.
	__be32 flowlabel = seg6_make_flowlabel(net, skb, inner6 ? inner : nullptr);
	unsigned int tclass = inner6 ? seg6_tclass(inner) : 0;
	u8 hop_limit = inner6 ? inner->hop_limit : (u8)ip6_dst_hoplimit(dst);

	skb_push(skb, tot);
	skb_reset_network_header(skb);
	seg6_move_mac(skb);
	auto *hdr = (struct ipv6_header *)skb_network_header(skb);
	seg6_flow_hdr(hdr, tclass, flowlabel);
	hdr->hop_limit = hop_limit;
	if (!inner6) {
		// The control block of a packet that wasn't IPv6 has another layout, so it is cleared
		// before IPv6 code reads it, keeping just the arrival interface.
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		IP6CB(skb)->iif = skb->skb_iif;
	}
	return hdr;
}

static void seg6_finish_outer(struct sk_buff *skb, struct ipv6_header *hdr, unsigned int pushed)
{
	struct dst_entry *dst = skb_dst(skb);

	// The destination must be set before this call, since the source is chosen to suit it. The
	// checksum update comes last because it covers the finished bytes.
	seg6_tunnel_source(dev_net(dst->dev), dst->dev, &hdr->daddr, &hdr->saddr);
	// The payload length leaves out the outer IPv6 header but counts the routing header: a
	// 100-byte packet with 80 bytes pushed gives 180 - 40 = 140.
	hdr->payload_len = htons((u16)(skb->len - sizeof(struct ipv6_header)));
	skb_rcsum_inserted(skb, hdr, pushed, 0);
}

/* ---- The three builders ---- */

int seg6_encap_outer(struct sk_buff *skb, struct seg6_srh *osrh, int proto, struct dst_entry *cache_dst)
{
	// Pushes an outer IPv6 header and a full copy of the list. With two segments that is 40 + 8 +
	// 32 = 80 bytes.
	unsigned int hdrlen = seg6_srh_bytes(osrh);
	unsigned int tot = hdrlen + sizeof(struct ipv6_header);

	if (!skb_dst(skb))
		return -EINVAL;
	int err = seg6_make_room(skb, tot, cache_dst);
	if (unlikely(err))
		return err;
	struct ipv6_header *hdr = seg6_push_outer(skb, tot, proto);
	hdr->nexthdr = NEXTHDR_ROUTING;
	auto *isrh = (struct seg6_srh *)(hdr + 1);
	memcpy(isrh, osrh, hdrlen);
	isrh->nexthdr = (u8)proto;
	// Segments are stored in reverse, so the highest entry is the first one to visit.
	hdr->daddr = isrh->segments[isrh->last_entry];
	seg6_finish_outer(skb, hdr, tot);
	return 0;
}

int seg6_insert_inline(struct sk_buff *skb, struct seg6_srh *osrh, struct dst_entry *cache_dst)
{
	unsigned int hdrlen = seg6_srh_bytes(osrh);

	if (!skb_dst(skb) || skb->len < sizeof(struct ipv6_header))
		return -EINVAL;
	int err = seg6_make_room(skb, hdrlen, cache_dst);
	if (unlikely(err))
		return err;
	// The old header moves to the new start; its bytes leave and re-enter the sum.
	skb_pull_rcsum(skb, sizeof(struct ipv6_header));
	skb_partial_csum_check(skb);
	// The 40 bytes just pulled are pushed again together with the routing header. For a
	// two-segment list the packet grows by 40 bytes, and the IPv6 header moves from offset 40 to
	// offset 0.
	skb_push(skb, sizeof(struct ipv6_header) + hdrlen);
	skb_reset_network_header(skb);
	seg6_move_mac(skb);

	auto *hdr = (struct ipv6_header *)skb_network_header(skb);
	// A one-segment header is 24 bytes, less than the IPv6 header, so source and target overlap
	// and memcpy would not do.
	memmove(hdr, (u8 *)hdr + hdrlen, sizeof(*hdr));
	auto *isrh = (struct seg6_srh *)(hdr + 1);
	memcpy(isrh, osrh, hdrlen);
	// The routing header is linked into the chain: it takes over the old next-header value before
	// that is overwritten.
	isrh->nexthdr = hdr->nexthdr;
	hdr->nexthdr = NEXTHDR_ROUTING;
	// Entry 0 of the configured list is a placeholder for the old destination.
	isrh->segments[0] = hdr->daddr;
	// The old destination must be in entry 0 by now, or it would be lost. With last_entry 0 the
	// packet simply keeps its destination.
	hdr->daddr = isrh->segments[isrh->last_entry];
	hdr->payload_len = htons((u16)(skb->len - sizeof(struct ipv6_header)));
	skb_rcsum_inserted(skb, hdr, sizeof(*hdr) + hdrlen, 0);
	return 0;
}

int seg6_encap_reduced(struct sk_buff *skb, struct seg6_srh *osrh, int proto, struct dst_entry *cache_dst)
{
	unsigned int hdrlen = seg6_srh_bytes(osrh);
	unsigned int first = osrh->last_entry;
	// A single segment fits into the outer destination, so the routing header is left out entirely
	// unless the keyed flag is set, in which case it is carried whole.
	bool skip_srh = first == 0 && !(osrh->flags & SEG6_FLAG_KEYED);
	// Three segments without TLVs take 8 + 48 = 56 bytes, of which 40 are carried; with the IPv6
	// header, 80 bytes are pushed.
	unsigned int carried = first > 0 ? hdrlen - 16 : (skip_srh ? 0 : hdrlen);
	unsigned int tot = carried + sizeof(struct ipv6_header);

	if (!skb_dst(skb))
		return -EINVAL;
	int err = seg6_make_room(skb, tot, cache_dst);
	if (unlikely(err))
		return err;
	struct ipv6_header *hdr = seg6_push_outer(skb, tot, proto);
	hdr->daddr = osrh->segments[first];
	if (skip_srh) {
		hdr->nexthdr = (u8)proto;
		seg6_finish_outer(skb, hdr, tot);
		return 0;
	}
	hdr->nexthdr = NEXTHDR_ROUTING;
	auto *isrh = (struct seg6_srh *)(hdr + 1);
	if (first > 0) {
		// The first segment travels in the destination only: entries 0 .. F-1, then the TLVs.
		unsigned int head = 8 + 16 * first;
		unsigned int tlv_off = head + 16;
		memcpy(isrh, osrh, head);
		memcpy((u8 *)isrh + head, (const u8 *)osrh + tlv_off, hdrlen - tlv_off);
		// The counts must match the shortened list: for three segments last_entry goes from 2 to 1
		// and hdrlen from 6 to 4, which is 40 bytes. segments_left is kept, so it may be
		// last_entry + 1, the case that seg6_validate_srh accepts for reduced headers.
		isrh->last_entry--;
		isrh->hdrlen = (u8)(isrh->hdrlen - 2);
	} else {
		memcpy(isrh, osrh, hdrlen);
	}
	isrh->nexthdr = (u8)proto;
	seg6_finish_outer(skb, hdr, tot);
	return 0;
}

int seg6_do_srh_encap(struct sk_buff *skb, struct seg6_srh *osrh, int proto)
{
	return seg6_encap_outer(skb, osrh, proto, nullptr);
}
EXPORT_SYMBOL_GPL(seg6_do_srh_encap);

int seg6_do_srh_inline(struct sk_buff *skb, struct seg6_srh *osrh)
{
	return seg6_insert_inline(skb, osrh, nullptr);
}
EXPORT_SYMBOL_GPL(seg6_do_srh_inline);

static void seg6_drop_conntrack(struct sk_buff *skb)
{
	nf_conntrack_put(skb_nfct(skb));
	// Cleared so that the reference just given back isn't released again with the packet.
	skb->nfct = 0;
}

int seg6_encap_by_mode(struct sk_buff *skb, struct dst_entry *cache_dst)
{
	struct dst_entry *dst = skb_dst(skb);
	if (!dst || !dst->lwt)
		return -EINVAL;
	struct seg6_encap_info *tinfo = seg6_tunnel_info(dst->lwt);
	int err, proto;

	switch (tinfo->mode) {
	case SEG6_MODE_INLINE:
		// The inline form extends an existing IPv6 header, so no other protocol can take it.
		if (skb->protocol != htons(ETHERTYPE_IPV6))
			return -EINVAL;
		err = seg6_insert_inline(skb, tinfo->srh, cache_dst);
		if (err)
			return err;
		break;
	case SEG6_MODE_OUTER:
	case SEG6_MODE_OUTER_REDUCED: {
		// Offload state must be set up for the inner packet before an outer header hides it.
		err = iptunnel_handle_offloads(skb, SKB_GSO_IPXIP6);
		if (err)
			return err;
		if (skb->protocol == htons(ETHERTYPE_IPV6))
			proto = NEXTHDR_IPV6;
		else if (skb->protocol == htons(ETHERTYPE_IPV4))
			proto = NEXTHDR_IPV4;
		else
			return -EINVAL;
		if (tinfo->mode == SEG6_MODE_OUTER)
			err = seg6_encap_outer(skb, tinfo->srh, proto, cache_dst);
		else
			err = seg6_encap_reduced(skb, tinfo->srh, proto, cache_dst);
		if (err)
			return err;
		// The push leaves the old transport header where it was: it becomes the inner one.
		skb->inner_transport_header = skb->transport_header;
		// The inner protocol has to be recorded before the next line replaces it with the outer
		// one.
		skb_set_inner_protocol(skb, skb->protocol);
		skb->protocol = htons(ETHERTYPE_IPV6);
		break;
	}
	case SEG6_MODE_L2_OUTER:
	case SEG6_MODE_L2_OUTER_REDUCED:
		if (!skb_has_mac_header(skb))
			return -EINVAL;
		// Adds headroom for the link-layer header that is about to become payload. The header's
		// address is taken after this call, as the head may have moved.
		if (pskb_expand_head(skb, skb->mac_len, 0, GFP_ATOMIC) < 0)
			return -ENOMEM;
		{
			// The whole frame, link-layer header first, becomes the payload.
			unsigned int len = skb->mac_len;
			u8 *mac = skb_mac_header(skb);
			skb_push(skb, len);
			if (skb->data != mac)
				memmove(skb->data, mac, len);
			// Both headers now start at the frame. The builder's push then copies the link-layer
			// header in front of the outer header, while the original stays behind as payload.
			skb_reset_mac_header(skb);
			skb_reset_network_header(skb);
		}
		if (tinfo->mode == SEG6_MODE_L2_OUTER)
			err = seg6_encap_outer(skb, tinfo->srh, SEG6_NEXTHDR_ETHERNET, cache_dst);
		else
			err = seg6_encap_reduced(skb, tinfo->srh, SEG6_NEXTHDR_ETHERNET, cache_dst);
		if (err)
			return err;
		skb->protocol = htons(ETHERTYPE_IPV6);
		break;
	default:
		break;
	}
	// Points behind the outer IPv6 header, at the routing header or, if that was left out,
	// directly at the payload.
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6_header));
	// The tracked connection belongs to the packet as it was before encapsulation.
	seg6_drop_conntrack(skb);
	return 0;
}

/* ---- Route input and output ---- */

static bool seg6_nf_hooks_on(void) { return static_key_enabled(&nf_hooks_lwtunnel_enabled); }

static int seg6_input_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

static int seg6_input_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *orig_dst = skb_dst(skb);
	struct lwtunnel_state *lwt = orig_dst->lwt;
	struct seg6_tunnel_state *slwt = seg6_lwt_lwtunnel(lwt);
	struct dst_entry *dst;
	int err;

	// The cache is per processor, so bottom halves are kept off while it is used. A returned route
	// carries a reference that must end up with the packet or be released.
	local_bh_disable();
	dst = dst_cache_get(&slwt->cache);
	local_bh_enable();

	err = seg6_encap_by_mode(skb, dst);
	if (unlikely(err)) {
		// The packet doesn't own the cached route yet, so its reference is given back here.
		dst_release(dst);
		goto drop;
	}
	if (!dst) {
		// The old route must go first, so that the lookup attaches one for the new destination,
		// the first segment.
		skb_dst_drop(skb);
		ip6_route_input(skb);
		dst = skb_dst(skb);
		if (!dst) {
			err = -ENETUNREACH;
			goto drop;
		}
		// A route that leads back into this state would hold itself.
		if (!dst->error && dst->lwt != lwt) {
			local_bh_disable();
			dst_cache_set_ip6(&slwt->cache, dst, &ipv6_hdr(skb)->saddr);
			local_bh_enable();
		}
		// The headers were built without knowing this device, so its link-layer space is ensured
		// now. On the cached path seg6_make_room has done that already.
		err = skb_own_head(skb, seg6_ll_reserved(dst->dev));
		if (unlikely(err))
			goto drop;
	} else {
		skb_dst_drop(skb);
		// The reference obtained from the cache passes to the packet.
		skb_dst_set(skb, dst);
	}
	if (seg6_nf_hooks_on()) {
		int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, dev_net(skb_dst(skb)->dev), nullptr, skb, nullptr,
				  skb_dst(skb)->dev, seg6_input_finish);
		// Only a result of 1 lets the caller go on. Otherwise the hook has taken the packet, and
		// it must not be touched again.
		if (ret != 1)
			return ret;
	}
	return seg6_input_finish(net, sk, skb);
drop:
	kfree_skb(skb);
	return err;
}

// Hooks on: the packet passes the post-routing point of its own family first.
static int seg6_post_routing(struct net_namespace *net, struct sock *sk, struct sk_buff *skb,
			     int (*core)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	// With hooks off the core runs directly. With hooks on, the core is also given as the
	// continuation, so a packet that a hook held back can resume there.
	if (!seg6_nf_hooks_on())
		return core(net, sk, skb);
	u8 pf;
	if (skb->protocol == htons(ETHERTYPE_IPV4))
		pf = NFPROTO_IPV4;
	else if (skb->protocol == htons(ETHERTYPE_IPV6))
		pf = NFPROTO_IPV6;
	else {
		kfree_skb(skb);
		return -EINVAL;
	}
	int ret = nf_hook(pf, NF_INET_POST_ROUTING, net, sk, skb, nullptr, skb_dst(skb)->dev, core);
	if (ret != 1)
		return ret;
	return core(net, sk, skb);
}

int seg6_tunnel_input(struct sk_buff *skb)
{
	// No namespace is passed on input, so it is taken from the route's device.
	struct dst_entry *dst = skb_dst(skb);
	return seg6_post_routing(dev_net(dst->dev), nullptr, skb, seg6_input_core);
}

static int seg6_output_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return skb_dst(skb)->output(net, sk, skb);
}

static int seg6_output_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *orig_dst = skb_dst(skb);
	struct seg6_tunnel_state *slwt = seg6_lwt_lwtunnel(orig_dst->lwt);
	struct dst_entry *dst;
	int err;

	local_bh_disable();
	dst = dst_cache_get(&slwt->cache);
	local_bh_enable();

	err = seg6_encap_by_mode(skb, dst);
	if (unlikely(err))
		goto drop;
	if (!dst) {
		// The lookup key comes from the header just built, so the destination is the first segment
		// and the source is the outer one. In the inline form the source is still the packet's
		// own.
		const struct ipv6_header *hdr = ipv6_hdr(skb);
		struct flowi6 fl6 = {};
		fl6.daddr = hdr->daddr;
		fl6.saddr = hdr->saddr;
		fl6.flowlabel = hdr->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
		fl6.common.mark = skb->mark;
		fl6.common.proto = hdr->nexthdr;

		struct rt6_info *rt = ip6_route_output_flags(net, nullptr, &fl6, 0);
		// The lookup reports failure through the route's error field and not by a null pointer, so
		// a failed result also holds a reference to release.
		dst = &rt->dst;
		if (dst->error) {
			err = dst->error;
			dst_release(dst);
			// Makes the release at drop a no-op, as this reference is already gone.
			dst = nullptr;
			goto drop;
		}
		local_bh_disable();
		dst_cache_set_ip6(&slwt->cache, dst, &fl6.saddr);
		local_bh_enable();
		err = skb_own_head(skb, seg6_ll_reserved(dst->dev));
		if (unlikely(err))
			goto drop;
	}
	// The original route is let go only after the new one is ready, and the new reference moves to
	// the packet.
	skb_dst_drop(skb);
	skb_dst_set(skb, dst);
	if (seg6_nf_hooks_on()) {
		int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst->dev, seg6_output_finish);
		if (ret != 1)
			return ret;
	}
	return seg6_output_finish(net, sk, skb);
drop:
	// Every jump here happens before the packet has taken over the route, so the reference is
	// still held separately.
	dst_release(dst);
	kfree_skb(skb);
	return err;
}

int seg6_tunnel_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	return seg6_post_routing(net, sk, skb, seg6_output_core);
}

/* ---- Configuration ---- */

static const struct nla_policy seg6_iptunnel_policy[SEG6_ENCAP_A_LAST + 1] = {
	{},
	nla_pol(NLA_BINARY),
};

int seg6_tunnel_build_state(struct net_namespace *net, struct nlattr *nla, unsigned int family, const void *cfg,
			    struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	// Runs at configuration time and either stores a complete state in ts or returns an error with
	// ts untouched. The working copy of the attribute is freed on both outcomes.
	struct nlattr *tb[SEG6_ENCAP_A_LAST + 1] = {};
	int err;

	if (family != 2 && family != 10)
		return -EINVAL;
	err = __nla_parse(tb, SEG6_ENCAP_A_LAST, (const struct nlattr *)nla_data(nla), nla_len(nla),
			  seg6_iptunnel_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[SEG6_ENCAP_A_INFO])
		return -EINVAL;
	int tuninfo_len = nla_len(tb[SEG6_ENCAP_A_INFO]);
	// Short attributes are refused before the mode or the header is read.
	if (tuninfo_len < SEG6_ENCAP_INFO_MIN)
		return -EINVAL;

	// Attribute data is only 4-byte aligned: work on an own copy.
	auto *tuninfo = (struct seg6_encap_info *)kmalloc((size_t)tuninfo_len, GFP_KERNEL);
	if (!tuninfo)
		return -ENOMEM;
	memcpy(tuninfo, nla_data(tb[SEG6_ENCAP_A_INFO]), (size_t)tuninfo_len);

	err = -EINVAL;
	switch (tuninfo->mode) {
	case SEG6_MODE_INLINE:
		// Inline insertion needs family 10; the other modes accept both families.
		if (family != 10)
			goto out;
		break;
	case SEG6_MODE_OUTER:
	case SEG6_MODE_L2_OUTER:
	case SEG6_MODE_OUTER_REDUCED:
	case SEG6_MODE_L2_OUTER_REDUCED:
		break;
	default:
		goto out;
	}
	// Four bytes of mode come before the header, and the rest must match its own length exactly. A
	// two-segment list without TLVs thus needs an attribute of 44 bytes. The full form is required
	// here, since the reduced one is made per packet.
	if (!seg6_validate_srh(tuninfo->srh, tuninfo_len - 4, false))
		goto out;
	{
		struct lwtunnel_state *newts =
			lwtunnel_state_alloc((int)(sizeof(struct seg6_tunnel_state) + (size_t)tuninfo_len));
		if (!newts) {
			err = -ENOMEM;
			goto out;
		}
		struct seg6_tunnel_state *slwt = seg6_lwt_lwtunnel(newts);
		err = dst_cache_init(&slwt->cache, GFP_ATOMIC);
		if (err) {
			// The state isn't published yet, so it can be freed directly.
			kfree(newts);
			goto out;
		}
		memcpy(slwt->info, tuninfo, (size_t)tuninfo_len);
		unsigned int hdrlen = seg6_srh_bytes(tuninfo->srh);
		newts->type = LWTUNNEL_ENCAP_SEG6;
		newts->flags = LWTUNNEL_STATE_INPUT_REDIRECT;
		if (tuninfo->mode != SEG6_MODE_L2_OUTER)
			newts->flags |= LWTUNNEL_STATE_OUTPUT_REDIRECT;
		// Tells the route how much a packet can grow: two segments give 40 inline and 80 with an
		// outer header. The reduced form announces the full size, which is an upper bound.
		switch (tuninfo->mode) {
		case SEG6_MODE_INLINE:
			newts->headroom = (u16)hdrlen;
			break;
		case SEG6_MODE_OUTER:
		case SEG6_MODE_OUTER_REDUCED:
			newts->headroom = (u16)(hdrlen + sizeof(struct ipv6_header));
			break;
		default:
			newts->headroom = 0;
			break;
		}
		*ts = newts;
		err = 0;
	}
out:
	kfree(tuninfo);
	return err;
}

void seg6_tunnel_destroy_state(struct lwtunnel_state *lwt)
{
	// Releases the cached routes only; the segment list lies inside the state itself and needs no
	// freeing of its own.
	dst_cache_destroy(&seg6_lwt_lwtunnel(lwt)->cache);
}

int seg6_tunnel_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwt)
{
	struct seg6_encap_info *tuninfo = seg6_tunnel_info(lwt);
	unsigned int len = seg6_encap_info_bytes(tuninfo);
	struct nlattr *nla = nla_reserve(skb, SEG6_ENCAP_A_INFO, (int)len);

	// No space left in the message.
	if (!nla)
		return -EMSGSIZE;
	memcpy(nla_data(nla), tuninfo, len);
	return 0;
}

int seg6_tunnel_encap_size(struct lwtunnel_state *lwt)
{
	// Must agree with what seg6_tunnel_fill_encap writes, including the attribute header and
	// padding: 28 bytes of information count as 32.
	return nla_total_size((int)seg6_encap_info_bytes(seg6_tunnel_info(lwt)));
}

int seg6_tunnel_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	struct seg6_encap_info *ia = seg6_tunnel_info(a), *ib = seg6_tunnel_info(b);
	unsigned int la = seg6_encap_info_bytes(ia);

	// Zero means equal. Lengths are compared first, so memcmp never reads beyond the shorter of
	// the two.
	if (la != seg6_encap_info_bytes(ib))
		return 1;
	return memcmp(ia, ib, la) != 0;
}

static const struct lwtunnel_encap_ops seg6_iptun_ops = {
	.build_state = seg6_tunnel_build_state,
	.destroy_state = seg6_tunnel_destroy_state,
	.output = seg6_tunnel_output,
	.input = seg6_tunnel_input,
	.fill_encap = seg6_tunnel_fill_encap,
	.get_encap_size = seg6_tunnel_encap_size,
	.cmp_encap = seg6_tunnel_cmp_encap,
	.xmit = nullptr,
	.owner = nullptr,
};

int seg6_iptunnel_init(void)
{
	return lwtunnel_encap_add_ops(&seg6_iptun_ops, LWTUNNEL_ENCAP_SEG6);
}

void seg6_iptunnel_exit(void)
{
	lwtunnel_encap_del_ops(&seg6_iptun_ops, LWTUNNEL_ENCAP_SEG6);
}
