// Local segment identifiers (encapsulation type 7): routes toward this
// host's segments hand their packets to a behaviour that advances the
// segment list, forwards to a next hop or table, decapsulates into a
// device, table or VRF, pushes a new policy, or runs a BPF program.
#include <net/seg6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/net_namespace.h>
#include <net/l3mdev.h>
#include <net/gso.h>
#include <net/flow.h>
#include <net/nf_hooks_lwtunnel.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/netdevice.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/printk.h>
#include <zelvo/percpu.h>
#include <zelvo/seqlock.h>
#include <zelvo/bpf.h>
#include <zelvo/ethertype.h>
#include <zelvo/bottom_half.h>
#include <zelvo/rcupdate.h>
#include <uapi/if.h>
#include <uapi/in.h>

#define SEG6_NEXTHDR_ETHERNET 143
#define SEG6_BPF_PROG_TYPE 19
#define SEG6_ETH_HLEN 14
#define SEG6_ARPHRD_ETHER 1
#define SEG6_BPF_OK 0
#define SEG6_BPF_DROP 2
#define SEG6_BPF_REDIRECT 7

// One bit per attribute number, so a set of attributes fits in a u32. The behaviour table, the
// parser and the dump, size and compare code all exchange such masks.
#define SEG6_F_ATTR(n) (1u << (n))

// SEG6_VRF_INVALID is the starting value set in seg6_local_build_state. A build step replaces it
// with legacy mode, which looks up a plain table number, or with VRF mode, which hands the inner
// packet to a VRF device.
enum seg6_vrf_mode { SEG6_VRF_INVALID = -1, SEG6_VRF_LEGACY = 0, SEG6_VRF_MODE = 1 };

// One processor's share of the statistics. A writer brackets its update with sync, and
// seg6_counters_sum repeats a read that overlapped one, so the three values always belong
// together.
struct seg6_local_counters {
	u64 packets;
	u64 bytes;
	u64 errors;
	seqcount_t sync;
};

struct seg6_local_state;

// Describes one action: the attributes it must have, those it may have, and the handler that
// consumes the packet. static_headroom is added to the tunnel headroom on top of what parsed
// attributes ask for. The optional build step runs after all attributes are parsed and may still
// refuse the route.
struct seg6_local_behaviour {
	int action;
	u32 attrs;
	u32 optattrs;
	int (*input)(struct sk_buff *skb, struct seg6_local_state *slwt);
	int static_headroom;
	int (*build)(struct seg6_local_state *slwt, const void *cfg, struct netlink_ext_ack *extack);
	u32 flavours;
};

// The private data of one route, stored in lwtunnel_state. It owns srh, the BPF name and program
// reference, and the per-cpu counters; destroy_attrs_in releases them. Which other fields carry
// meaning depends on desc->attrs and parsed_optattrs.
struct seg6_local_state {
	int action;
	struct seg6_srh *srh;
	int table;
	struct in_addr nh4;
	struct in6_addr nh6;
	int iif;
	int oif;
	struct {
		struct bpf_prog *prog;
		char *name;
	} bpf;
	// Used by the decapsulating table behaviours. family pins the inner protocol that is accepted,
	// and zero accepts both IPv4 and IPv6, which is how End.DT46 shares the code of the other two.
	struct {
		int mode;
		struct net_namespace *net;
		int vrf_ifindex;
		u32 vrf_table;
		u16 family;
	} dt;
	// The two lengths are in bits and are filled in only when ops contains SEG6L_FLV_CSID. The
	// parser admits whole bytes only, so the packet path can divide by 8 without a remainder.
	struct {
		u32 ops;
		u8 lcblock_bits;
		u8 lcnode_fn_bits;
	} flv;
	struct seg6_local_counters *pcpu_counters;
	int headroom;
	const struct seg6_local_behaviour *desc;
	// Optional attributes that were really supplied. Together with desc->attrs this tells which
	// fields to dump, compare and release.
	u32 parsed_optattrs;
};

static struct seg6_local_state *seg6_local_lwtunnel(struct lwtunnel_state *lwt)
{
	return (struct seg6_local_state *)lwt->data;
}

/* ---- Common steps ---- */

static struct seg6_srh *get_and_validate_srh(struct sk_buff *skb)
{
	// The first routing header that still has segments to visit.
	return seg6_find_srh(skb, IP6_FH_F_SKIP_RH);
}

static void advance_nextseg(struct seg6_srh *srh, struct in6_addr *daddr)
{
	// The decrement has to come first, because segments_left is the index of the next segment in a
	// list stored in reverse. With segments_left at 2 it becomes 1 and segments[1] is the new
	// destination. At zero the decrement would wrap, so a caller must hold a header with segments
	// remaining.
	srh->segments_left--;
	*daddr = srh->segments[srh->segments_left];
}

// Consumes the packet and returns a nonzero code, which seg6_local_input_core counts as an error.
// After this call the caller must not touch skb again.
static int seg6_drop(struct sk_buff *skb, int err = -EINVAL)
{
	kfree_skb(skb);
	return err;
}

// Finds a route for the packet and attaches it, replacing the one that led here. A null nhaddr
// means the packet's own destination, and table 0 means the normal input lookup instead of one
// fixed table. Some route is always attached, the blackhole if nothing else fits, so callers can
// ignore the result and go straight to seg6_finish.
int seg6_route_lookup(struct sk_buff *skb, struct in6_addr *nhaddr, u32 tbl_id, bool local_delivery)
{
	struct net_namespace *net = dev_net(skb->dev);
	const struct ipv6_header *hdr = ipv6_hdr(skb);
	struct flowi6 fl6 = {};
	struct dst_entry *dst = nullptr;
	int flags = RT6_LOOKUP_F_HAS_SADDR;

	fl6.common.iif = skb->dev->ifindex;
	// The address is copied here because nhaddr may point into the state of the current route, and
	// that route is let go further down.
	fl6.daddr = nhaddr ? *nhaddr : hdr->daddr;
	fl6.saddr = hdr->saddr;
	fl6.flowlabel = hdr->vtc_flow & htonl(IPV6_FLOWINFO_MASK);
	fl6.common.mark = skb->mark;
	fl6.common.proto = hdr->nexthdr;
	if (nhaddr)
		fl6.common.flags = FLOW_FLAG_OWN_NEXTHOP;

	if (!tbl_id) {
		struct rt6_info *rt = ip6_route_input_lookup(net, skb->dev, &fl6, skb, flags);
		dst = rt ? &rt->dst : nullptr;
	} else {
		// An unknown table leaves dst null, so the packet ends at the blackhole and does not fall
		// back to the main lookup.
		struct fib6_table *table = fib6_get_table(net, tbl_id);
		if (table) {
			struct rt6_info *rt = ip6_pol_route(net, table, 0, &fl6, skb, flags);
			dst = rt ? &rt->dst : nullptr;
		}
	}
	// A route that delivers here is no use when the packet must go on.
	if (dst && !local_delivery && dst->dev && (dst->dev->flags & IFFLAG_LOOPBACK) && !dst->error) {
		dst_release(dst);
		dst = nullptr;
	}
	if (!dst) {
		struct rt6_info *bh = net->ipv6.ip6_entry_blackhole;
		dst = &bh->dst;
		// The blackhole route is never released while the namespace lives.
		(void)dst_hold_live(dst);
	}
	// The old route is dropped only after its replacement has been found, and the reference gained
	// by the lookup passes to the packet.
	skb_dst_drop(skb);
	skb_dst_set(skb, dst);
	return dst->error;
}

// The form used when the packet must travel on: a route that would deliver it to this host is
// turned into the blackhole. The End.DT6 handler calls seg6_route_lookup directly because local
// delivery is allowed there.
int seg6_lookup_nexthop(struct sk_buff *skb, struct in6_addr *nhaddr, u32 tbl_id)
{
	return seg6_route_lookup(skb, nhaddr, tbl_id, false);
}

static int seg6_finish(struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

// Tracking data gathered for the outer packet says nothing about the inner one, so decapsulation
// releases it and clears the field, letting the inner flow be tracked afresh.
static void seg6_drop_conntrack(struct sk_buff *skb)
{
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;
}

// Strips all headers in front of the inner packet of type proto. Decapsulation is allowed only at
// the end of the path: a routing header with segments left refuses it, while a packet without any
// routing header is accepted. On false the packet still belongs to the caller, which has to free
// it.
bool seg6_decap_validate(struct sk_buff *skb, int proto)
{
	struct seg6_srh *srh = seg6_find_srh(skb, 0);
	unsigned int off = 0;

	if (srh && srh->segments_left > 0)
		return false;
	if (ipv6_find_hdr(skb, &off, proto, nullptr, nullptr) < 0)
		return false;
	// The offset counts from the data start.
	unsigned int before = off;
	if (!skb_may_pull(skb, before))
		return false;
	// The pull also takes the removed bytes out of the receive checksum. Network and transport
	// headers then both point at the inner packet, and handlers that need it move the transport
	// header on themselves.
	skb_pull_rcsum(skb, before);
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	if (skb_is_gso(skb)) {
		// The shared area may be in use by a clone, so it is made private before the tunnel bits
		// are cleared. Those bits would otherwise make later segmentation look for an outer header
		// that is gone.
		if (skb_unclone(skb, GFP_ATOMIC))
			return false;
		skb_shinfo(skb)->gso_type &= ~(SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6);
	}
	skb->encapsulation = 0;
	return true;
}

/* ---- Behaviours ---- */

static int input_action_end_core(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
	seg6_lookup_nexthop(skb, nullptr, 0);
	return seg6_finish(skb);
}

static int input_action_end_x_core(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
	seg6_lookup_nexthop(skb, &slwt->nh6, 0);
	return seg6_finish(skb);
}

// Compressed segments: the argument after block and function shifts left over the function.
static bool seg6_csid_arg_empty(const struct in6_addr *daddr, unsigned int start)
{
	// A start of 16 makes the loop body never run, so a block and function that fill the whole
	// address always count as having no argument left.
	for (unsigned int i = start; i < 16; i++)
		if (daddr->s6_addr[i])
			return false;
	return true;
}

// Advances within the destination address itself while it still holds compressed segments, leaving
// the routing header untouched. Once the argument is all zero, the uncompressed handler given as
// plain takes over and moves to the next full segment. A null nh routes by the shifted address.
static int seg6_csid_step(struct sk_buff *skb, struct seg6_local_state *slwt, struct in6_addr *nh,
			  int (*plain)(struct sk_buff *, struct seg6_local_state *))
{
	unsigned int b = slwt->flv.lcblock_bits / 8, f = slwt->flv.lcnode_fn_bits / 8;
	struct in6_addr *daddr = &ipv6_hdr(skb)->daddr;

	if (seg6_csid_arg_empty(daddr, b + f))
		return plain(skb, slwt);
	unsigned int rest = 16 - (b + f);
	// The checksum loses the old sixteen bytes before the shift and gains the new ones after it;
	// 24 is where the destination address starts in the IPv6 header.
	skb_rcsum_removed(skb, daddr, 16, 24);
	// With a 32-bit block and a 16-bit function, b is 4 and f is 2. The ten bytes 6 to 15 move to
	// 4 to 13, and bytes 14 and 15 become zero. The ranges overlap, hence memmove, and the zero
	// fill is what finally makes the argument empty.
	memmove(&daddr->s6_addr[b], &daddr->s6_addr[b + f], rest);
	memset(&daddr->s6_addr[16 - f], 0, f);
	skb_rcsum_inserted(skb, daddr, 16, 24);
	seg6_lookup_nexthop(skb, nh, 0);
	return seg6_finish(skb);
}

// Removes the header at offset off from the network header, repairing the next-header chain.
static int seg6_psp_remove(struct sk_buff *skb, struct seg6_srh *srh)
{
	// Positions are kept as offsets because skb_may_pull and skb_ensure_writable can move the
	// packet's data. srh is computed again after the first call, and no pointer into the old data
	// is used after the second.
	unsigned int off = (unsigned int)((u8 *)srh - skb_network_header(skb));
	unsigned int nhoff = (unsigned int)skb_network_offset(skb);

	if (off < sizeof(struct ipv6_header) || !skb_may_pull(skb, nhoff + off + 8))
		return -EINVAL;
	srh = (struct seg6_srh *)(skb_network_header(skb) + off);
	unsigned int srhlen = seg6_srh_bytes(srh);
	// Saved now because the slide below overwrites the header, and the chain repair needs this
	// value.
	u8 srh_nexthdr = srh->nexthdr;
	if (skb_ensure_writable(skb, nhoff + off + srhlen))
		return -EINVAL;

	bool have_t = skb_has_transport_header(skb);
	int toff = have_t ? (int)skb->transport_header - (int)skb->network_header : 0;
	// A transport header behind the removed part moves back by its length, one at or before its
	// start stays, and one inside it is refused. With off 40 and a 40-byte routing header, a
	// transport offset of 80 becomes 40.
	if (have_t) {
		if (toff >= (int)(off + srhlen))
			toff -= (int)srhlen;
		else if (toff > (int)off)
			return -EINVAL;
	}

	// Everything before the header slides forward over it.
	skb_pull_rcsum(skb, nhoff + off + srhlen);
	// After the pull, data stands just behind the routing header. The leading off bytes are copied
	// to end there, then skb_push uncovers them as the new start of the packet. Only the headers
	// in front move, never the payload.
	u8 *to = skb->data - off;
	memmove(to, skb->data - off - srhlen, off);
	skb_push(skb, off);
	skb_reset_network_header(skb);
	if (skb_has_mac_header(skb)) {
		// The link-layer header follows the network header to its new place, so that the two stay
		// adjacent.
		memmove(skb_network_header(skb) - skb->mac_len, skb_mac_header(skb), skb->mac_len);
		skb->mac_header = (u16)(skb->network_header - skb->mac_len);
	}
	if (have_t)
		skb->transport_header = (u16)(skb->network_header + toff);

	struct ipv6_header *hdr = ipv6_hdr(skb);
	// The field that named the routing header must now name what came after it. That field is in
	// the IPv6 header if the routing header came first, and otherwise in one of the extension
	// headers walked below.
	if (hdr->nexthdr == NEXTHDR_ROUTING) {
		hdr->nexthdr = srh_nexthdr;
	} else {
		unsigned int pos = sizeof(struct ipv6_header);
		u8 nexthdr = hdr->nexthdr;
		for (;;) {
			if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE)
				return -EINVAL;
			// These two do not store their length in units of eight bytes after the first eight,
			// so the step at the end of the loop would land in the wrong place.
			if (nexthdr == NEXTHDR_FRAGMENT || nexthdr == NEXTHDR_AUTH)
				return -EINVAL;
			if (pos + 2 > off)
				return -EINVAL;
			u8 *eh = skb_network_header(skb) + pos;
			if (eh[0] == NEXTHDR_ROUTING) {
				eh[0] = srh_nexthdr;
				break;
			}
			nexthdr = eh[0];
			// The length byte leaves out the first eight bytes: a value of 0 advances by 8, and 2
			// advances by 24.
			pos += ((unsigned int)eh[1] + 1) * 8;
		}
	}
	hdr->payload_len = htons((u16)(skb->len - sizeof(struct ipv6_header)));
	// The earlier pull removed the front bytes from the checksum and skb_push did not put them
	// back. They are added only now, after the next-header and length edits, so that the sum
	// covers their final contents.
	skb_rcsum_inserted(skb, skb->data, off, 0);
	return 0;
}

static int input_action_end_finish(struct sk_buff *skb)
{
	seg6_lookup_nexthop(skb, nullptr, 0);
	return seg6_finish(skb);
}

static int input_action_end(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	u32 ops = slwt->flv.ops;

	if (!ops)
		return input_action_end_core(skb, slwt);
	// Compressed segments have their own step, which falls back to the plain handler once the
	// address holds no further segment.
	if (ops & SEG6L_FLV_CSID)
		return seg6_csid_step(skb, slwt, nullptr, input_action_end_core);
	if (ops != SEG6L_FLV_PSP) {
		pr_warn_once("seg6local: invalid RFC8986 flavors\n");
		return seg6_drop(skb);
	}
	struct seg6_srh *srh = seg6_find_srh(skb, 0);
	// States are 0 for no routing header, 1 for no segments left, 2 for exactly one and 3 for
	// more. With bit 2 set in ops, state 2 gives (8 | 2) / 2 = 5 and state 3 gives (12 | 2) / 2 =
	// 7. States 0 and 1 give 1 and 3, which reach the drop at the end.
	unsigned int state = !srh ? 0 : srh->segments_left == 0 ? 1 : srh->segments_left == 1 ? 2 : 3;
	unsigned int index = ((state * 4) | (ops & 2)) / 2;
	if (index == 5) {
		// The last segment has to be copied into the destination before the header holding it is
		// removed.
		advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
		if (seg6_psp_remove(skb, srh))
			return seg6_drop(skb);
		return input_action_end_finish(skb);
	}
	if (index == 7) {
		advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
		return input_action_end_finish(skb);
	}
	return seg6_drop(skb);
}

static int input_action_end_x(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	if (slwt->flv.ops & SEG6L_FLV_CSID)
		return seg6_csid_step(skb, slwt, &slwt->nh6, input_action_end_x_core);
	return input_action_end_x_core(skb, slwt);
}

static int input_action_end_t(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	// Works like the plain handler, except that the next segment is looked up in the configured
	// table.
	advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
	seg6_lookup_nexthop(skb, nullptr, (u32)slwt->table);
	return seg6_finish(skb);
}

// Sends the inner Ethernet frame out of the configured interface as it is, without any routing.
// The output device must be an Ethernet device in the same namespace that is up and has carrier.
static int input_action_end_dx2(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct net_namespace *net = dev_net(skb->dev);

	if (!seg6_decap_validate(skb, SEG6_NEXTHDR_ETHERNET))
		return seg6_drop(skb);
	if (!skb_may_pull(skb, SEG6_ETH_HLEN))
		return seg6_drop(skb);
	skb_reset_mac_header(skb);
	__be16 type;
	memcpy(&type, skb->data + 12, 2);
	// The type field follows the two six-byte addresses. Values below 0x0600 are frame lengths and
	// not protocol numbers, so there would be nothing to store in skb->protocol.
	if (ntohs(type) < 0x0600)
		return seg6_drop(skb);
	struct net_device *odev = dev_get_by_index_rcu(net, slwt->oif);
	if (!odev || odev->type != SEG6_ARPHRD_ETHER || !(odev->flags & IFFLAG_UP) || !netif_carrier_ok(odev))
		return seg6_drop(skb);
	skb_orphan(skb);
	// A packet merged by the receiving device cannot be sent on as it is.
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		__skb_warn_lro_forwarding(skb);
		return seg6_drop(skb);
	}
	// A complete checksum describes received data and has no such meaning on transmit, so it is
	// withdrawn before the packet changes direction.
	if (skb->ip_summed == CSUM_COMPLETE)
		skb->ip_summed = CSUM_NONE;
	// The MTU does not include the link-layer header: with an MTU of 1500, a frame of up to 1514
	// bytes passes.
	if (skb->len - SEG6_ETH_HLEN > odev->mtu)
		return seg6_drop(skb);
	skb->dev = odev;
	skb->protocol = type;
	return __dev_queue_xmit(skb, nullptr);
}

static int input_action_end_dx6(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	static const struct in6_addr any = {};

	if (!seg6_decap_validate(skb, NEXTHDR_IPV6))
		return seg6_drop(skb);
	if (!skb_may_pull(skb, sizeof(struct ipv6_header)))
		return seg6_drop(skb);
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6_header));
	seg6_drop_conntrack(skb);
	// An all-zero configured next hop means that the inner packet is routed by its own destination
	// address.
	struct in6_addr *nh = ipv6_addr_same(&slwt->nh6, &any) ? nullptr : &slwt->nh6;
	seg6_lookup_nexthop(skb, nh, 0);
	return seg6_finish(skb);
}

static int input_action_end_dx4(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	if (!seg6_decap_validate(skb, NEXTHDR_IPV4))
		return seg6_drop(skb);
	if (!skb_may_pull(skb, 20))
		return seg6_drop(skb);
	skb->protocol = htons(ETHERTYPE_IPV4);
	skb->transport_header = (u16)(skb->network_header + 20);
	seg6_drop_conntrack(skb);
	// Read before the current route is dropped, since slwt hangs off that route. Zero selects the
	// inner destination instead, read from offset 16 of the IPv4 header; the source is at offset
	// 12.
	__be32 nhaddr = slwt->nh4.s_addr;
	__be32 daddr, saddr;
	memcpy(&daddr, skb_network_header(skb) + 16, 4);
	memcpy(&saddr, skb_network_header(skb) + 12, 4);
	if (!nhaddr)
		nhaddr = daddr;
	skb_dst_drop(skb);
	if (ip_route_input_noref(skb, nhaddr, saddr, 0, skb->dev))
		return seg6_drop(skb);
	// The route is held from here on.
	skb_dst_force(skb);
	return seg6_finish(skb);
}

// Passes a decapsulated packet through the VRF device so that later lookups use that VRF. There
// are three outcomes: a packet to continue with, null if the device's handler consumed it, or an
// error pointer after the packet was freed here. In none of the last two may the caller free it
// again.
static struct sk_buff *seg6_dt_vrf_core_skb(struct sk_buff *skb, struct seg6_local_state *slwt, u16 family)
{
	struct net_device *vrf;
	__be16 protocol;
	unsigned int hdrlen;

	// An interface index has meaning only inside its own namespace, so a packet arriving from
	// another one cannot use the index stored at build time.
	if (slwt->dt.vrf_ifindex < 0 || !net_eq(dev_net(skb->dev), slwt->dt.net))
		goto drop;
	vrf = dev_get_by_index_rcu(slwt->dt.net, slwt->dt.vrf_ifindex);
	if (!vrf)
		goto drop;
	switch (family) {
	case 2:
		protocol = htons(ETHERTYPE_IPV4);
		hdrlen = 20;
		break;
	case 10:
		protocol = htons(ETHERTYPE_IPV6);
		hdrlen = 40;
		break;
	default:
		goto drop;
	}
	if (slwt->dt.family && slwt->dt.family != family) {
		pr_warn_once("seg6local: SRv6 End.DT* family mismatch\n");
		goto drop;
	}
	skb->protocol = protocol;
	// The route that led here belongs to the outer packet. All reads of slwt are done before this
	// line because the state is attached to that route.
	skb_dst_drop(skb);
	skb->transport_header = (u16)(skb->network_header + hdrlen);
	seg6_drop_conntrack(skb);
	if (!netif_is_l3_master(vrf) || !vrf->l3_master_ops || !vrf->l3_master_ops->l3_receive)
		goto drop;
	// The inner packet has no link-layer header of its own, and the position still recorded refers
	// to the outer one.
	skb->mac_header = SKB_HEADER_UNSET;
	skb = vrf->l3_master_ops->l3_receive(vrf, skb, family);
	if (!skb)
		return nullptr;
	// The handler is expected to make the VRF the receiving device. Without that the following
	// lookup would not run in the VRF's table, so such a packet is dropped.
	if (skb->dev != vrf || IP6CB(skb)->iif != vrf->ifindex) {
		kfree_skb(skb);
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	}
	return skb;
drop:
	kfree_skb(skb);
	return (struct sk_buff *)ERR_PTR(-EINVAL);
}

static int input_action_end_dt4(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	if (!seg6_decap_validate(skb, NEXTHDR_IPV4))
		return seg6_drop(skb);
	if (!skb_may_pull(skb, 20))
		return seg6_drop(skb);
	skb = seg6_dt_vrf_core_skb(skb, slwt, 2);
	// Null means the packet was consumed, not lost, so success is returned and the counters record
	// it as processed.
	if (!skb)
		return 0;
	if (IS_ERR(skb))
		return (int)PTR_ERR(skb);
	__be32 daddr, saddr;
	memcpy(&daddr, skb_network_header(skb) + 16, 4);
	memcpy(&saddr, skb_network_header(skb) + 12, 4);
	skb_dst_drop(skb);
	if (ip_route_input_noref(skb, daddr, saddr, 0, skb->dev))
		return seg6_drop(skb);
	skb_dst_force(skb);
	return seg6_finish(skb);
}

static int input_action_end_dt6(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	if (!seg6_decap_validate(skb, NEXTHDR_IPV6))
		return seg6_drop(skb);
	if (!skb_may_pull(skb, sizeof(struct ipv6_header)))
		return seg6_drop(skb);
	// End.DT46 also arrives here for inner IPv6; its build step always sets VRF mode, so it never
	// reaches the plain table lookup below.
	if (slwt->dt.mode == SEG6_VRF_MODE) {
		skb = seg6_dt_vrf_core_skb(skb, slwt, 10);
		if (!skb)
			return 0;
		if (IS_ERR(skb))
			return (int)PTR_ERR(skb);
		// Table 0 is right here because the packet's device is now the VRF, and the input lookup
		// picks the table from that device.
		seg6_route_lookup(skb, nullptr, 0, true);
		return seg6_finish(skb);
	}
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6_header));
	seg6_route_lookup(skb, nullptr, (u32)slwt->table, true);
	return seg6_finish(skb);
}

static int input_action_end_dt46(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	unsigned int off = 0;
	// A target of -1 walks to the last header and returns its protocol number, which tells whether
	// the inner packet is IPv4 or IPv6. Nothing is stripped yet; the chosen handler does the full
	// decapsulation.
	int nexthdr = ipv6_find_hdr(skb, &off, -1, nullptr, nullptr);

	switch (nexthdr) {
	case NEXTHDR_IPV4:
		return input_action_end_dt4(skb, slwt);
	case NEXTHDR_IPV6:
		return input_action_end_dt6(skb, slwt);
	default:
		return seg6_drop(skb);
	}
}

static int input_action_end_b6(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	// The policy's header is inserted into the existing packet. The packet's own list is not
	// advanced, in contrast to the encapsulating variant, so its current segment is still to be
	// visited once the inserted policy ends.
	int err = seg6_do_srh_inline(skb, slwt->srh);
	if (err)
		return seg6_drop(skb, err);
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6_header));
	seg6_lookup_nexthop(skb, nullptr, 0);
	return seg6_finish(skb);
}

static int input_action_end_b6_encap(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	// The inner packet must already point at its next segment when it is wrapped, because the
	// outer header hides it until the pushed policy ends.
	advance_nextseg(srh, &ipv6_hdr(skb)->daddr);
	skb_reset_inner_headers(skb);
	skb->encapsulation = 1;
	int err = seg6_do_srh_encap(skb, slwt->srh, NEXTHDR_IPV6);
	if (err)
		return seg6_drop(skb, err);
	skb->transport_header = (u16)(skb->network_header + sizeof(struct ipv6_header));
	seg6_lookup_nexthop(skb, nullptr, 0);
	return seg6_finish(skb);
}

static struct seg6_bpf_srh_state seg6_bpf_state;

struct seg6_bpf_srh_state *seg6_bpf_state_this_cpu(void)
{
	return this_cpu_ptr(&seg6_bpf_state);
}

// Tells whether the routing header may still be used after a program could have changed it. A
// header already marked valid passes at once. Otherwise the tracked length is written back, the
// header is checked in full and the result is remembered.
bool seg6_bpf_srh_valid(struct sk_buff *skb)
{
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();
	struct seg6_srh *srh = st->srh;

	if (!srh)
		return false;
	if (!st->valid) {
		// The tracked length is in bytes and leaves out the first eight. A value of 16 gives a
		// length field of 2 and a total of (2 + 1) << 3 = 24 bytes; one that is no multiple of
		// eight cannot be expressed.
		if (st->hdrlen & 7)
			return false;
		srh->hdrlen = (u8)(st->hdrlen / 8);
		if (!seg6_validate_srh(srh, ((int)srh->hdrlen + 1) << 3, true))
			return false;
		st->valid = true;
	}
	return true;
}

static int input_action_end_bpf(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_srh *srh = get_and_validate_srh(skb);
	if (!srh)
		return seg6_drop(skb);
	advance_nextseg(srh, &ipv6_hdr(skb)->daddr);

	// The state belongs to the processor, so bottom halves stay off from filling it until it is
	// cleared, which keeps another packet from taking it over in between.
	local_bh_disable();
	struct seg6_bpf_srh_state *st = seg6_bpf_state_this_cpu();
	st->srh = srh;
	st->hdrlen = (u16)(srh->hdrlen << 3);
	st->valid = true;
	char saved_cb[sizeof(skb->cb)];
	// Computing the data pointers writes into the control block, which still holds IPv6 receive
	// data, so its contents are put back after the run.
	memcpy(saved_cb, skb->cb, sizeof(saved_cb));
	bpf_compute_data_pointers(skb);
	u32 ret = bpf_prog_run(slwt->bpf.prog, skb);
	memcpy(skb->cb, saved_cb, sizeof(saved_cb));
	bool bad = false;
	switch (ret) {
	case SEG6_BPF_OK:
	case SEG6_BPF_REDIRECT:
		break;
	case SEG6_BPF_DROP:
		bad = true;
		break;
	default:
		pr_warn_once("bpf-seg6local: Illegal return value %u\n", ret);
		bad = true;
		break;
	}
	// Even an accepting program may have left the routing header malformed, so it is checked
	// before the packet goes on. This needs the per-processor state and therefore comes before srh
	// is cleared.
	if (!bad && st->srh && !seg6_bpf_srh_valid(skb))
		bad = true;
	st->srh = nullptr;
	local_bh_enable();
	if (bad)
		return seg6_drop(skb);
	// On redirect the program has chosen the route itself, and a lookup here would overwrite that
	// choice.
	if (ret != SEG6_BPF_REDIRECT)
		seg6_lookup_nexthop(skb, nullptr, 0);
	return seg6_finish(skb);
}

/* ---- Behaviour build steps ---- */

static int seg6_vrf_build(struct seg6_local_state *slwt, const void *cfg, u16 family,
			  struct netlink_ext_ack *extack)
{
	struct net_namespace *net = cfg ? *(struct net_namespace *const *)cfg : nullptr;
	(void)net;
	net = slwt->dt.net;
	// The VRF is found once, when the route is created, and stored by index. The packet path turns
	// the index into a device again for each packet, so a VRF that was deleted leads to drops, not
	// to a stale pointer.
	int ifindex = l3mdev_ifindex_lookup_by_table_id(L3MDEV_TYPE_ROUTE_DOMAIN, net, slwt->dt.vrf_table);
	if (ifindex < 0) {
		if (ifindex == -EPERM)
			nl_set_err_msg(extack, "Strict mode for VRF is disabled");
		else if (ifindex == -ENODEV)
			nl_set_err_msg(extack, "Table has no associated VRF device");
		return ifindex;
	}
	slwt->dt.vrf_ifindex = ifindex;
	slwt->dt.family = family;
	slwt->dt.mode = SEG6_VRF_MODE;
	return 0;
}

static int seg6_end_dt6_build(struct seg6_local_state *slwt, const void *cfg, struct netlink_ext_ack *extack)
{
	bool legacy = slwt->parsed_optattrs & SEG6_F_ATTR(SEG6L_A_TABLE);
	bool vrf = slwt->parsed_optattrs & SEG6_F_ATTR(SEG6L_A_VRF_TABLE);

	// Equal values mean that either both attributes or neither were given, and exactly one is
	// needed to settle the mode.
	if (legacy == vrf) {
		nl_set_err_msg(extack, "table or vrftable must be specified");
		return -EINVAL;
	}
	if (legacy) {
		slwt->dt.mode = SEG6_VRF_LEGACY;
		return 0;
	}
	return seg6_vrf_build(slwt, cfg, 10, extack);
}

static int seg6_end_dt4_build(struct seg6_local_state *slwt, const void *cfg, struct netlink_ext_ack *extack)
{
	return seg6_vrf_build(slwt, cfg, 2, extack);
}

static int seg6_end_dt46_build(struct seg6_local_state *slwt, const void *cfg, struct netlink_ext_ack *extack)
{
	return seg6_vrf_build(slwt, cfg, 0, extack);
}

#define F(n) SEG6_F_ATTR(n)

// The fields are action, required attributes, optional attributes, handler, fixed headroom, build
// step and supported flavours. No attribute may be in both masks, which parse_nla_action checks.
// End.B6.Encaps reserves 40 bytes for the outer IPv6 header, in addition to the routing header
// counted by parse_nla_srh.
static const struct seg6_local_behaviour seg6_action_table[] = {
	{SEG6L_END, 0, F(SEG6L_A_COUNTERS) | F(SEG6L_A_FLAVOURS), input_action_end, 0, nullptr,
	 SEG6L_FLV_PSP | SEG6L_FLV_CSID},
	{SEG6L_END_X, F(SEG6L_A_NEXTHOP6), F(SEG6L_A_COUNTERS) | F(SEG6L_A_FLAVOURS), input_action_end_x, 0, nullptr,
	 SEG6L_FLV_CSID},
	{SEG6L_END_T, F(SEG6L_A_TABLE), F(SEG6L_A_COUNTERS), input_action_end_t, 0, nullptr, 0},
	{SEG6L_END_DX2, F(SEG6L_A_OUT_IF), F(SEG6L_A_COUNTERS), input_action_end_dx2, 0, nullptr, 0},
	{SEG6L_END_DX6, F(SEG6L_A_NEXTHOP6), F(SEG6L_A_COUNTERS), input_action_end_dx6, 0, nullptr, 0},
	{SEG6L_END_DX4, F(SEG6L_A_NEXTHOP4), F(SEG6L_A_COUNTERS), input_action_end_dx4, 0, nullptr, 0},
	{SEG6L_END_DT6, 0, F(SEG6L_A_TABLE) | F(SEG6L_A_VRF_TABLE) | F(SEG6L_A_COUNTERS), input_action_end_dt6, 0,
	 seg6_end_dt6_build, 0},
	{SEG6L_END_DT4, F(SEG6L_A_VRF_TABLE), F(SEG6L_A_COUNTERS), input_action_end_dt4, 0, seg6_end_dt4_build, 0},
	{SEG6L_END_DT46, F(SEG6L_A_VRF_TABLE), F(SEG6L_A_COUNTERS), input_action_end_dt46, 0, seg6_end_dt46_build,
	 0},
	{SEG6L_END_B6, F(SEG6L_A_SRH), F(SEG6L_A_COUNTERS), input_action_end_b6, 0, nullptr, 0},
	{SEG6L_END_B6_ENCAPS, F(SEG6L_A_SRH), F(SEG6L_A_COUNTERS), input_action_end_b6_encap, 40, nullptr, 0},
	{SEG6L_END_BPF, F(SEG6L_A_BPF), F(SEG6L_A_COUNTERS), input_action_end_bpf, 0, nullptr, 0},
};

static const struct seg6_local_behaviour *__get_action_desc(int action)
{
	for (const auto &d : seg6_action_table)
		if (d.action == action)
			return &d;
	return nullptr;
}

/* ---- Input ---- */

static int seg6_local_input_core(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	// The behaviour may free the packet, change its length or replace its route, so the state, the
	// length and the counters pointer are all fetched before it runs. Bytes are therefore counted
	// with the size the packet had on arrival.
	struct dst_entry *orig_dst = skb_dst(skb);
	struct seg6_local_state *slwt = seg6_local_lwtunnel(orig_dst->lwt);
	unsigned int len = skb->len;
	struct seg6_local_counters *pcpu = slwt->pcpu_counters;
	int rc = slwt->desc->input(skb, slwt);

	if (pcpu) {
		struct seg6_local_counters *c = this_cpu_ptr(pcpu);
		write_seqcount_begin(&c->sync);
		// Any nonzero result counts as one error and adds neither a packet nor bytes.
		if (rc) {
			c->errors++;
		} else {
			c->packets++;
			c->bytes += len;
		}
		write_seqcount_end(&c->sync);
	}
	return rc;
}

int seg6_local_input(struct sk_buff *skb)
{
	if (skb->protocol != htons(ETHERTYPE_IPV6))
		return seg6_drop(skb);
	if (static_key_enabled(&nf_hooks_lwtunnel_enabled)) {
		struct net_namespace *net = dev_net(skb->dev);
		int ret = nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_IN, net, nullptr, skb, skb->dev, nullptr,
				  seg6_local_input_core);
		// Only a result of 1 leaves the packet with this function, which then runs the behaviour
		// itself. With any other value the hooks have dealt with the packet, and it must not be
		// touched.
		if (ret != 1)
			return ret;
	}
	return seg6_local_input_core(nullptr, nullptr, skb);
}

/* ---- Attributes ---- */

static const struct nla_policy seg6_local_policy[SEG6L_A_LAST + 1] = {
	{},
	nla_pol(NLA_U32),        /* action */
	nla_pol(NLA_BINARY),     /* header */
	nla_pol(NLA_U32),        /* table */
	nla_pol(NLA_BINARY, 4),  /* IPv4 next hop, exact length checked below */
	nla_pol(NLA_BINARY, 16), /* IPv6 next hop */
	nla_pol(NLA_U32),
	nla_pol(NLA_U32),
	nla_pol(NLA_NESTED),
	nla_pol(NLA_U32),
	nla_pol(NLA_NESTED),
	nla_pol(NLA_NESTED),
};

static const struct nla_policy bpf_prog_policy[SEG6L_BPF_A_LAST + 1] = {
	{}, nla_pol(NLA_U32), nla_pol(NLA_NUL_STRING, SEG6L_BPF_NAME_MAX),
};
static const struct nla_policy seg6_local_counters_policy[SEG6L_CNT_A_LAST + 1] = {
	{}, nla_pol(NLA_UNSPEC), nla_pol(NLA_U64), nla_pol(NLA_U64), nla_pol(NLA_U64),
};
static const struct nla_policy seg6_local_flavors_policy[SEG6L_FLV_A_LAST + 1] = {
	{}, nla_pol(NLA_U32), nla_pol(NLA_U8), nla_pol(NLA_U8),
};

static u32 attr_get_u32(const struct nlattr *a)
{
	u32 v = 0;
	// A shorter attribute fills only the leading bytes and leaves the rest zero; a longer one is
	// cut off at four.
	memcpy(&v, nla_data(a), nla_len(a) < 4 ? (size_t)nla_len(a) : 4);
	return v;
}
static u8 attr_get_u8(const struct nlattr *a) { return nla_len(a) >= 1 ? *(const u8 *)nla_data(a) : 0; }

static int parse_nla_srh(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *extack)
{
	int len = nla_len(attrs[SEG6L_A_SRH]);
	// The least useful header is eight fixed bytes and one 16-byte segment.
	if (len < 8 + 16)
		return -EINVAL;
	auto *srh = (struct seg6_srh *)kmemdup(nla_data(attrs[SEG6L_A_SRH]), (size_t)len, GFP_KERNEL);
	if (!srh)
		return -ENOMEM;
	if (!seg6_validate_srh(srh, len, false)) {
		kfree(srh);
		return -EINVAL;
	}
	// Ownership passes to the state only after validation, so a failing parse leaves nothing
	// behind for its caller to release. The whole header counts as headroom because it is added to
	// each packet.
	slwt->srh = srh;
	slwt->headroom += len;
	return 0;
}

static int parse_nla_table(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	slwt->table = (int)attr_get_u32(attrs[SEG6L_A_TABLE]);
	return 0;
}

static int parse_nla_nh4(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	if (nla_len(attrs[SEG6L_A_NEXTHOP4]) != 4)
		return -EINVAL;
	memcpy(&slwt->nh4, nla_data(attrs[SEG6L_A_NEXTHOP4]), 4);
	return 0;
}

static int parse_nla_nh6(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	if (nla_len(attrs[SEG6L_A_NEXTHOP6]) != 16)
		return -EINVAL;
	memcpy(&slwt->nh6, nla_data(attrs[SEG6L_A_NEXTHOP6]), 16);
	return 0;
}

static int parse_nla_iif(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	slwt->iif = (int)attr_get_u32(attrs[SEG6L_A_IN_IF]);
	return 0;
}

static int parse_nla_oif(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	slwt->oif = (int)attr_get_u32(attrs[SEG6L_A_OUT_IF]);
	return 0;
}

static int parse_nla_bpf(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[SEG6L_BPF_A_LAST + 1] = {};
	struct nlattr *a = attrs[SEG6L_A_BPF];
	int err = __nla_parse(tb, SEG6L_BPF_A_LAST, (const struct nlattr *)nla_data(a), nla_len(a), bpf_prog_policy,
			      NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	// The descriptor finds the program, and the name is kept because dumps and comparisons use it.
	if (!tb[SEG6L_BPF_A_FD] || !tb[SEG6L_BPF_A_NAME])
		return -EINVAL;
	slwt->bpf.name = nla_strdup(tb[SEG6L_BPF_A_NAME], GFP_KERNEL);
	if (!slwt->bpf.name)
		return -ENOMEM;
	struct bpf_prog *p = bpf_prog_get_type_dev(attr_get_u32(tb[SEG6L_BPF_A_FD]), SEG6_BPF_PROG_TYPE, false);
	if (IS_ERR(p)) {
		// This parser undoes its own partial work: parse_nla_action releases only attributes whose
		// parse succeeded.
		kfree(slwt->bpf.name);
		slwt->bpf.name = nullptr;
		return (int)PTR_ERR(p);
	}
	slwt->bpf.prog = p;
	return 0;
}

static int parse_nla_vrftable(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *)
{
	slwt->dt.vrf_table = attr_get_u32(attrs[SEG6L_A_VRF_TABLE]);
	return 0;
}

static int parse_nla_counters(struct nlattr **attrs, struct seg6_local_state *slwt,
			      struct netlink_ext_ack *extack)
{
	struct nlattr *tb[SEG6L_CNT_A_LAST + 1] = {};
	struct nlattr *a = attrs[SEG6L_A_COUNTERS];
	int err = __nla_parse(tb, SEG6L_CNT_A_LAST, (const struct nlattr *)nla_data(a), nla_len(a),
			      seg6_local_counters_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	// All three values have to be present, but their contents are not read; counting starts from
	// zero in the newly allocated memory.
	if (!tb[SEG6L_CNT_A_PACKETS] || !tb[SEG6L_CNT_A_BYTES] || !tb[SEG6L_CNT_A_ERRORS])
		return -EINVAL;
	slwt->pcpu_counters = alloc_percpu_gfp(struct seg6_local_counters, GFP_KERNEL | __GFP_ZERO);
	if (!slwt->pcpu_counters)
		return -ENOMEM;
	return 0;
}

// Accepts whole bytes from 8 to 120 bits. Zero would make the shift do nothing.
static bool seg6_flv_len_ok(unsigned int bits) { return bits && !(bits & 7) && bits <= 120; }

static int parse_nla_flavors(struct nlattr **attrs, struct seg6_local_state *slwt,
			     struct netlink_ext_ack *extack)
{
	struct nlattr *tb[SEG6L_FLV_A_LAST + 1] = {};
	struct nlattr *a = attrs[SEG6L_A_FLAVOURS];
	int err = __nla_parse(tb, SEG6L_FLV_A_LAST, (const struct nlattr *)nla_data(a), nla_len(a),
			      seg6_local_flavors_policy, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[SEG6L_FLV_A_OPS])
		return -EINVAL;
	u32 ops = attr_get_u32(tb[SEG6L_FLV_A_OPS]);
	// Needs slwt->desc, which parse_nla_action sets before it calls any parser.
	u32 supp = slwt->desc->flavours;
	if (!supp || (ops & ~supp)) {
		nl_set_err_msg(extack, "Unsupported Flavor operation(s)");
		return -EOPNOTSUPP;
	}
	slwt->flv.ops = ops;
	if (ops & SEG6L_FLV_CSID) {
		// Missing lengths default to a 32-bit block and a 16-bit function. Together they may not
		// exceed the 128 bits of an address, which keeps the byte offsets in seg6_csid_step within
		// it.
		unsigned int block = tb[SEG6L_FLV_A_BLOCK_BITS] ? attr_get_u8(tb[SEG6L_FLV_A_BLOCK_BITS]) : 32;
		unsigned int func = tb[SEG6L_FLV_A_FUNC_BITS] ? attr_get_u8(tb[SEG6L_FLV_A_FUNC_BITS]) : 16;
		if (!seg6_flv_len_ok(block) || !seg6_flv_len_ok(func) || block + func > 128) {
			nl_set_err_msg(extack, "Invalid Locator Block/Node Function lengths");
			return -EINVAL;
		}
		slwt->flv.lcblock_bits = (u8)block;
		slwt->flv.lcnode_fn_bits = (u8)func;
	}
	return 0;
}

static void destroy_attr_srh(struct seg6_local_state *slwt)
{
	kfree(slwt->srh);
	slwt->srh = nullptr;
}

static void destroy_attr_bpf(struct seg6_local_state *slwt)
{
	kfree(slwt->bpf.name);
	slwt->bpf.name = nullptr;
	if (slwt->bpf.prog)
		bpf_prog_put(slwt->bpf.prog);
	slwt->bpf.prog = nullptr;
}

static void destroy_attr_counters(struct seg6_local_state *slwt)
{
	free_percpu(slwt->pcpu_counters);
	slwt->pcpu_counters = nullptr;
}

// Every processor's three values, each read consistently.
static struct seg6_local_counters seg6_counters_sum(const struct seg6_local_state *slwt)
{
	struct seg6_local_counters sum = {};
	int cpu;

	// All possible processors are visited, not just those online, so counts made on one that has
	// since gone offline are not lost.
	for_each_possible_cpu(cpu) {
		struct seg6_local_counters *c = per_cpu_ptr(slwt->pcpu_counters, cpu);
		u64 p, b, e;
		unsigned int start;
		do {
			start = read_seqcount_begin(&c->sync);
			p = c->packets;
			b = c->bytes;
			e = c->errors;
		} while (read_seqcount_retry(&c->sync, start));
		sum.packets += p;
		sum.bytes += b;
		sum.errors += e;
	}
	return sum;
}

static int put_nla_srh(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put(skb, SEG6L_A_SRH, (int)seg6_srh_bytes(slwt->srh), slwt->srh) ? -EMSGSIZE : 0;
}
static int put_nla_table(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put_u32(skb, SEG6L_A_TABLE, (u32)slwt->table) ? -EMSGSIZE : 0;
}
static int put_nla_nh4(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put(skb, SEG6L_A_NEXTHOP4, 4, &slwt->nh4) ? -EMSGSIZE : 0;
}
static int put_nla_nh6(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put(skb, SEG6L_A_NEXTHOP6, 16, &slwt->nh6) ? -EMSGSIZE : 0;
}
static int put_nla_iif(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put_u32(skb, SEG6L_A_IN_IF, (u32)slwt->iif) ? -EMSGSIZE : 0;
}
static int put_nla_oif(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put_u32(skb, SEG6L_A_OUT_IF, (u32)slwt->oif) ? -EMSGSIZE : 0;
}
static int put_nla_bpf(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	if (!slwt->bpf.prog)
		return 0;
	struct nlattr *nest = nla_open_plain_nest(skb, SEG6L_A_BPF);
	if (!nest)
		return -EMSGSIZE;
	// The attribute that carried a file descriptor on the way in carries the program's id on the
	// way out, since a descriptor means nothing outside the process that opened it.
	if (nla_put_u32(skb, SEG6L_BPF_A_FD, slwt->bpf.prog->aux->id) ||
	    (slwt->bpf.name && nla_put_string(skb, SEG6L_BPF_A_NAME, slwt->bpf.name))) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}
static int put_nla_vrftable(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	return nla_put_u32(skb, SEG6L_A_VRF_TABLE, slwt->dt.vrf_table) ? -EMSGSIZE : 0;
}
static int put_nla_counters(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct seg6_local_counters sum = seg6_counters_sum(slwt);
	struct nlattr *nest = nla_open_nest(skb, SEG6L_A_COUNTERS);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_64bit(skb, SEG6L_CNT_A_PACKETS, 8, &sum.packets, SEG6L_CNT_A_PAD) ||
	    nla_put_64bit(skb, SEG6L_CNT_A_BYTES, 8, &sum.bytes, SEG6L_CNT_A_PAD) ||
	    nla_put_64bit(skb, SEG6L_CNT_A_ERRORS, 8, &sum.errors, SEG6L_CNT_A_PAD)) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}
static int put_nla_flavors(struct sk_buff *skb, struct seg6_local_state *slwt)
{
	struct nlattr *nest = nla_open_nest(skb, SEG6L_A_FLAVOURS);
	if (!nest)
		return -EMSGSIZE;
	if (nla_put_u32(skb, SEG6L_FLV_A_OPS, slwt->flv.ops) ||
	    ((slwt->flv.ops & SEG6L_FLV_CSID) &&
	     (nla_put_u8(skb, SEG6L_FLV_A_BLOCK_BITS, slwt->flv.lcblock_bits) ||
	      nla_put_u8(skb, SEG6L_FLV_A_FUNC_BITS, slwt->flv.lcnode_fn_bits)))) {
		nla_drop_nest(skb, nest);
		return -EMSGSIZE;
	}
	nla_close_nest(skb, nest);
	return 0;
}

static int cmp_nla_srh(struct seg6_local_state *a, struct seg6_local_state *b)
{
	// Lengths are compared first so that memcmp never reads past the shorter header.
	unsigned int len = seg6_srh_bytes(a->srh);
	if (len != seg6_srh_bytes(b->srh))
		return 1;
	return memcmp(a->srh, b->srh, len) != 0;
}
static int cmp_nla_table(struct seg6_local_state *a, struct seg6_local_state *b) { return a->table != b->table; }
static int cmp_nla_nh4(struct seg6_local_state *a, struct seg6_local_state *b)
{
	return memcmp(&a->nh4, &b->nh4, 4) != 0;
}
static int cmp_nla_nh6(struct seg6_local_state *a, struct seg6_local_state *b)
{
	return memcmp(&a->nh6, &b->nh6, 16) != 0;
}
static int cmp_nla_iif(struct seg6_local_state *a, struct seg6_local_state *b) { return a->iif != b->iif; }
static int cmp_nla_oif(struct seg6_local_state *a, struct seg6_local_state *b) { return a->oif != b->oif; }
static int cmp_nla_bpf(struct seg6_local_state *a, struct seg6_local_state *b)
{
	// Programs are compared by name only. Two states without a name are equal, and a name on one
	// side alone makes them differ.
	if (!a->bpf.name && !b->bpf.name)
		return 0;
	if (!a->bpf.name || !b->bpf.name)
		return 1;
	return strcmp(a->bpf.name, b->bpf.name);
}
static int cmp_nla_vrftable(struct seg6_local_state *a, struct seg6_local_state *b)
{
	return a->dt.vrf_table != b->dt.vrf_table;
}
static int cmp_nla_counters(struct seg6_local_state *a, struct seg6_local_state *b)
{
	// Only the presence of counters is part of the configuration. Their values change with traffic
	// and must not make two otherwise equal routes differ.
	return !a->pcpu_counters != !b->pcpu_counters;
}
static int cmp_nla_flavors(struct seg6_local_state *a, struct seg6_local_state *b)
{
	if (a->flv.ops != b->flv.ops)
		return 1;
	// The lengths are left unset without this flavour, so they count only when it is in use.
	if (a->flv.ops & SEG6L_FLV_CSID)
		return a->flv.lcblock_bits != b->flv.lcblock_bits || a->flv.lcnode_fn_bits != b->flv.lcnode_fn_bits;
	return 0;
}

// How one attribute is handled over its lifetime. parse and put return a negative error on
// failure, cmp returns nonzero for a difference, and destroy is null where the value lives in the
// state itself and owns nothing.
struct seg6_local_attr_ops {
	int (*parse)(struct nlattr **attrs, struct seg6_local_state *slwt, struct netlink_ext_ack *extack);
	int (*put)(struct sk_buff *skb, struct seg6_local_state *slwt);
	int (*cmp)(struct seg6_local_state *a, struct seg6_local_state *b);
	void (*destroy)(struct seg6_local_state *slwt);
};

// Indexed by attribute number, so the rows must keep the order of the attribute enumeration, just
// as the policy table does. The first two rows are empty because number 0 is unused and the action
// is handled apart; loops over this table start at SEG6L_A_SRH.
static const struct seg6_local_attr_ops seg6_action_params[SEG6L_A_LAST + 1] = {
	{},
	{},
	{parse_nla_srh, put_nla_srh, cmp_nla_srh, destroy_attr_srh},
	{parse_nla_table, put_nla_table, cmp_nla_table, nullptr},
	{parse_nla_nh4, put_nla_nh4, cmp_nla_nh4, nullptr},
	{parse_nla_nh6, put_nla_nh6, cmp_nla_nh6, nullptr},
	{parse_nla_iif, put_nla_iif, cmp_nla_iif, nullptr},
	{parse_nla_oif, put_nla_oif, cmp_nla_oif, nullptr},
	{parse_nla_bpf, put_nla_bpf, cmp_nla_bpf, destroy_attr_bpf},
	{parse_nla_vrftable, put_nla_vrftable, cmp_nla_vrftable, nullptr},
	{parse_nla_counters, put_nla_counters, cmp_nla_counters, destroy_attr_counters},
	{parse_nla_flavors, put_nla_flavors, cmp_nla_flavors, nullptr},
};

// The set must name only attributes that were parsed or whose fields are still null. The destroy
// functions clear their pointers, so running one twice does no harm.
static void destroy_attrs_in(struct seg6_local_state *slwt, u32 set)
{
	for (int i = SEG6L_A_SRH; i <= SEG6L_A_LAST; i++)
		if ((set & F(i)) && seg6_action_params[i].destroy)
			seg6_action_params[i].destroy(slwt);
}

// Valid once parsing has succeeded, because every required attribute is then known to be present.
static u32 seg6_attr_set(const struct seg6_local_state *slwt) { return slwt->desc->attrs | slwt->parsed_optattrs; }

// Selects the behaviour, parses required and then optional attributes, and runs the build step
// last, since it reads the parsed values. On every failure it releases what it acquired, so the
// caller has only the state's memory to free.
static int parse_nla_action(struct nlattr **attrs, struct seg6_local_state *slwt, const void *cfg,
			    struct netlink_ext_ack *extack)
{
	const struct seg6_local_behaviour *desc = __get_action_desc(slwt->action);
	if (!desc)
		return -EINVAL;
	if (!desc->input)
		return -EOPNOTSUPP;
	slwt->desc = desc;
	slwt->headroom += desc->static_headroom;

	// Such an attribute would be parsed by both loops, and the second pass would overwrite
	// pointers obtained by the first.
	if (desc->attrs & desc->optattrs) {
		WARN_ONCE(1, "An attribute cannot be both required AND optional");
		return -EINVAL;
	}
	u32 parsed = 0;
	for (int i = SEG6L_A_SRH; i <= SEG6L_A_LAST; i++) {
		if (!(desc->attrs & F(i)))
			continue;
		int err = attrs[i] ? seg6_action_params[i].parse(attrs, slwt, extack) : -EINVAL;
		if (err < 0) {
			// Only the attributes parsed so far are released; the failing one has cleaned up after
			// itself.
			destroy_attrs_in(slwt, parsed);
			return err;
		}
		parsed |= F(i);
	}
	for (int i = SEG6L_A_SRH; i <= SEG6L_A_LAST; i++) {
		if (!(desc->optattrs & F(i)) || !attrs[i])
			continue;
		int err = seg6_action_params[i].parse(attrs, slwt, extack);
		if (err < 0) {
			destroy_attrs_in(slwt, slwt->parsed_optattrs);
			slwt->parsed_optattrs = 0;
			destroy_attrs_in(slwt, desc->attrs);
			return err;
		}
		slwt->parsed_optattrs |= F(i);
	}
	// Flavours given to a behaviour without any are refused, not ignored.
	if (attrs[SEG6L_A_FLAVOURS] && !((desc->attrs | desc->optattrs) & F(SEG6L_A_FLAVOURS))) {
		// The nest is parsed even though it will be refused, so that malformed contents report
		// their own error code.
		int err = parse_nla_flavors(attrs, slwt, extack);
		if (err >= 0)
			err = -EOPNOTSUPP;
		destroy_attrs_in(slwt, seg6_attr_set(slwt));
		return err;
	}
	if (desc->build) {
		int err = desc->build(slwt, cfg, extack);
		if (err < 0) {
			destroy_attrs_in(slwt, seg6_attr_set(slwt));
			return err;
		}
	}
	return 0;
}

/* ---- Light-weight tunnel operations ---- */

int seg6_local_build_state(struct net_namespace *net, struct nlattr *nla, unsigned int family, const void *cfg,
			   struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	// Attributes that were not sent stay null in this array, which is how the later code
	// recognises them.
	struct nlattr *tb[SEG6L_A_LAST + 1] = {};

	if (family != 10)
		return -EINVAL;
	int err = __nla_parse(tb, SEG6L_A_LAST, (const struct nlattr *)nla_data(nla), nla_len(nla), seg6_local_policy,
			      NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;
	if (!tb[SEG6L_A_ACTION])
		return -EINVAL;

	struct lwtunnel_state *newts = lwtunnel_state_alloc((int)sizeof(struct seg6_local_state));
	if (!newts)
		return -ENOMEM;
	struct seg6_local_state *slwt = seg6_local_lwtunnel(newts);
	slwt->action = (int)attr_get_u32(tb[SEG6L_A_ACTION]);
	// Until a build step succeeds, these values mark the state as having no VRF, and
	// seg6_dt_vrf_core_skb drops packets on a negative index. The other fields are not set here:
	// headroom and parsed_optattrs are only added to, so the state has to start out zeroed.
	slwt->dt.mode = SEG6_VRF_INVALID;
	slwt->dt.vrf_ifindex = -1;
	slwt->dt.net = net;

	err = parse_nla_action(tb, slwt, cfg, extack);
	if (err < 0) {
		// Freeing the block is enough, because parse_nla_action has already released whatever the
		// attributes held.
		kfree(newts);
		return err;
	}
	newts->type = LWTUNNEL_ENCAP_SEG6_LOCAL;
	// Asks the tunnel layer to send packets that match the route to seg6_local_input in place of
	// the route's normal input.
	newts->flags = LWTUNNEL_STATE_INPUT_REDIRECT;
	newts->headroom = (u16)slwt->headroom;
	*ts = newts;
	return 0;
}

// Releases only what the attributes own; the block that contains the state is not freed here.
void seg6_local_destroy_state(struct lwtunnel_state *lwt)
{
	struct seg6_local_state *slwt = seg6_local_lwtunnel(lwt);
	destroy_attrs_in(slwt, seg6_attr_set(slwt));
}

int seg6_local_fill_encap(struct sk_buff *skb, struct lwtunnel_state *lwt)
{
	struct seg6_local_state *slwt = seg6_local_lwtunnel(lwt);
	u32 set = seg6_attr_set(slwt);

	if (nla_put_u32(skb, SEG6L_A_ACTION, (u32)slwt->action))
		return -EMSGSIZE;
	// Attributes go out in numerical order, and a full message stops the dump with -EMSGSIZE.
	// seg6_local_encap_size counts the same set of attributes in advance.
	for (int i = SEG6L_A_SRH; i <= SEG6L_A_LAST; i++)
		if ((set & F(i)) && seg6_action_params[i].put(skb, slwt))
			return -EMSGSIZE;
	return 0;
}

// Each attribute costs its four-byte header plus the payload, rounded up to four. The action takes
// 8 bytes, and a routing header with one segment has length field 2, so (2 + 1) << 3 = 24 and 28
// in all.
int seg6_local_encap_size(struct lwtunnel_state *lwt)
{
	struct seg6_local_state *slwt = seg6_local_lwtunnel(lwt);
	u32 set = seg6_attr_set(slwt);
	int nlsize = nla_total_size(4);

	if (set & F(SEG6L_A_SRH))
		nlsize += nla_total_size(((int)slwt->srh->hdrlen + 1) << 3);
	if (set & F(SEG6L_A_TABLE))
		nlsize += nla_total_size(4);
	if (set & F(SEG6L_A_NEXTHOP4))
		nlsize += nla_total_size(4);
	if (set & F(SEG6L_A_NEXTHOP6))
		nlsize += nla_total_size(16);
	if (set & F(SEG6L_A_IN_IF))
		nlsize += nla_total_size(4);
	if (set & F(SEG6L_A_OUT_IF))
		nlsize += nla_total_size(4);
	if (set & F(SEG6L_A_BPF))
		nlsize += 276; /* the nest, the id and the longest name */
	if (set & F(SEG6L_A_VRF_TABLE))
		nlsize += nla_total_size(4);
	if (set & F(SEG6L_A_COUNTERS))
		nlsize += nla_total_size(0) + 3 * nla_total_size(8);
	if (set & F(SEG6L_A_FLAVOURS)) {
		nlsize += nla_total_size(0) + nla_total_size(4);
		if (slwt->flv.ops & SEG6L_FLV_CSID)
			nlsize += 2 * nla_total_size(1);
	}
	return nlsize;
}

// Returns zero for equal configurations and 1 for any difference. Equal attribute sets are
// required before the single comparisons, which can then rely on both sides having the field, such
// as a non-null srh.
int seg6_local_cmp_encap(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	struct seg6_local_state *sa = seg6_local_lwtunnel(a), *sb = seg6_local_lwtunnel(b);

	if (sa->action != sb->action)
		return 1;
	u32 set = seg6_attr_set(sa);
	if (set != seg6_attr_set(sb))
		return 1;
	for (int i = SEG6L_A_SRH; i <= SEG6L_A_LAST; i++)
		if ((set & F(i)) && seg6_action_params[i].cmp(sa, sb))
			return 1;
	return 0;
}

static const struct lwtunnel_encap_ops seg6_local_ops = {
	.build_state = seg6_local_build_state,
	.destroy_state = seg6_local_destroy_state,
	.output = nullptr,
	.input = seg6_local_input,
	.fill_encap = seg6_local_fill_encap,
	.get_encap_size = seg6_local_encap_size,
	.cmp_encap = seg6_local_cmp_encap,
	.xmit = nullptr,
	.owner = nullptr,
};

// From a successful return on, routes with this encapsulation type can be created. A failure to
// register is passed to the caller.
int seg6_local_init(void)
{
	return lwtunnel_encap_add_ops(&seg6_local_ops, LWTUNNEL_ENCAP_SEG6_LOCAL);
}

void seg6_local_exit(void)
{
	lwtunnel_encap_del_ops(&seg6_local_ops, LWTUNNEL_ENCAP_SEG6_LOCAL);
}
