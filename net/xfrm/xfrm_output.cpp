// IPsec transmit path: a packet on a bundle route gets, SA after SA, the
// outer header its mode needs, its output sequence number and its type's
// transformation, moving one route down the bundle per SA. After a tunnel
// SA the new outer packet passes local output and the post-routing hook
// before the next SA, so that filters see every header that leaves.
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/icmp.h>
#include <net/ip.h>
#include <net/ipv6.h>
#include <net/ipv6_service.h>
#include <net/ipv6_sock.h>
#include <net/lwtunnel.h>
#include <net/sock.h>
#include <uapi/ipv6.h>
#include <uapi/rtnetlink.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/printk.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>

#define XFRM_ETH_P_IP 0x0800
#define XFRM_ETH_P_IPV6 0x86DD
#define XFRM_IPV6_MIN_MTU 1280
#define XFRM_IPV6_PMTUDISC_PROBE 3
#define XFRM_BEET_PHMAXLEN 8
#define XFRM_IPPROTO_BEETPH 94
#define XFRM_IPOPT_NOP 1
#define XFRM_ECN_MASK 3
#define XFRM_ECN_ECT_0 2
#define XFRM_ECN_CE 3

static_assert(sizeof(struct ip_skb_cb) == sizeof(((struct xfrm_tunnel_skb_cb *)nullptr)->header) &&
	      sizeof(struct inet6_skb_parm) == sizeof(((struct xfrm_tunnel_skb_cb *)nullptr)->header),
	      "the family block comes first in every IPsec view");

// The pseudo header BEET puts in front of the inner IPv4 options.
struct xfrm_beet_phdr {
	u8 nexthdr;
	u8 hdrlen;
	u8 padlen;
	u8 reserved;
};
static_assert(sizeof(struct xfrm_beet_phdr) == 4);

static bool xfrm_state_is_packet_offload(const struct xfrm_state *x)
{
	return xfrm_dev_offload_type(&x->offload) == XFRM_DEV_OFFLOAD_PACKET;
}

static u32 xfrm_dst_mtu(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

static u8 xfrm_af2proto(unsigned int family)
{
	switch (family) {
	case 2:
		return 4;
	case 10:
		return 41;
	default:
		return 0;
	}
}

void xfrm_local_error(struct sk_buff *skb, u32 mtu)
{
	const struct xfrm_state_afinfo *afinfo;
	unsigned int family;

	if (skb->protocol == htons(XFRM_ETH_P_IP))
		family = 2;
	else if (skb->protocol == htons(XFRM_ETH_P_IPV6) && skb->sk && skb->sk->skc_family == 10)
		family = 10;
	else
		return;
	rcu_read_lock();
	afinfo = xfrm_state_afinfo_get_rcu(family);
	if (afinfo && afinfo->local_error)
		afinfo->local_error(skb, mtu);
	rcu_read_unlock();
}
EXPORT_SYMBOL(xfrm_local_error);

/* ---- Size checks and inner-header extraction ---- */

static int xfrm4_tunnel_check_size(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	u32 mtu;
	bool too_big;

	// A packet passes at any size when an earlier SA on this path has checked it already, when DF
	// is clear, so that it can be fragmented later, or when ignore_df is set.
	if ((ip_cb(skb)->flags & IP_CB_XFRM_TUNNEL_SIZE) || !(ipv4_hdr(skb)->frag_off & htons(IP_FRAG_DF)) ||
	    skb->ignore_df)
		return 0;
	mtu = xfrm_dst_mtu(dst);
	// A GSO packet is judged by the segments it will become, since its own length may be far above
	// the MTU. A plain one of 1450 bytes against 1438 is too big, and the sender is told 1438
	// through its socket or, without one, by ICMP type 3 code 4.
	too_big = skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, ip_skb_path_mtu(skb->sk, skb)) : skb->len > mtu;
	if (!too_big)
		return 0;
	skb->protocol = htons(XFRM_ETH_P_IP);
	if (skb->sk)
		xfrm_local_error(skb, mtu);
	else
		icmp_send(skb, 3, 4, htonl(mtu));
	return -EMSGSIZE;
}

// The packet's IPv6 output MTU, as IPv6 output computes it.
static u32 xfrm6_skb_dst_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	const struct ipv6_pinfo *np = skb->sk && sk_fullsock(skb->sk) ? inet6_sk(skb->sk) : nullptr;

	// Such a socket ignores the learned path MTU and uses the device's, less the room a
	// lightweight tunnel takes; the headroom < mtu test keeps the unsigned subtraction from
	// wrapping.
	if (np && np->pmtu_mode >= XFRM_IPV6_PMTUDISC_PROBE) {
		u32 mtu = READ_ONCE(dst->dev->mtu);
		const struct lwtunnel_state *lws = dst->lwt;

		if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
		    lws->headroom < mtu)
			mtu -= lws->headroom;
		return mtu;
	}
	return xfrm_dst_mtu(dst);
}

static int xfrm6_tunnel_check_size(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct sock *sk = skb->sk;
	u32 mtu;
	bool too_big;

	if (skb->ignore_df)
		return 0;
	mtu = xfrm_dst_mtu(dst);
	// IPv6 requires links to carry 1280 bytes, so a smaller route value is raised and a plain
	// packet of up to 1280 bytes passes whatever the SAs add.
	if (mtu < XFRM_IPV6_MIN_MTU)
		mtu = XFRM_IPV6_MIN_MTU;
	too_big = skb_is_gso(skb) ? !skb_gso_validate_network_len(skb, xfrm6_skb_dst_mtu(skb)) : skb->len > mtu;
	if (!too_big)
		return 0;
	skb->dev = dst->dev;
	skb->protocol = htons(XFRM_ETH_P_IPV6);
	if (!sk) {
		icmpv6_send(skb, 2, 0, mtu);
	} else if (sk->skc_family == 10) {
		if ((sk->sk_protocol == 17 || sk->sk_protocol == 255) && inet6_sk(sk)->no_frag)
			ipv6_stub->xfrm6_local_rxpmtu(skb, mtu);
		else
			xfrm_local_error(skb, mtu);
	}
	return -EMSGSIZE;
}

// Copies what the outer header needs out of the inner one into the control block, before the
// encapsulation functions move the offsets or overwrite the inner header. skb->protocol must still
// name the inner family here; the callers change it afterwards.
static int xfrm_inner_extract_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err;

	if (skb->protocol == htons(XFRM_ETH_P_IP)) {
		const struct ipv4_header *iph = ipv4_hdr(skb);

		if (x->outer_mode.encap == XFRM_MODE_BEET && (iph->frag_off & htons(IP_FRAG_MF | IP_FRAG_OFFSET))) {
			if (net_ratelimit())
				pr_warn("BEET mode doesn't support inner IPv4 fragments\n");
			return -EAFNOSUPPORT;
		}
		err = xfrm4_tunnel_check_size(skb);
		if (err)
			return err;
		XFRM_MODE_SKB_CB(skb)->protocol = ipv4_hdr(skb)->protocol;
		xfrm_mode_cb_from_ipv4(skb);
		return 0;
	}
	if (skb->protocol == htons(XFRM_ETH_P_IPV6)) {
		err = xfrm6_tunnel_check_size(skb);
		if (err)
			return err;
		XFRM_MODE_SKB_CB(skb)->protocol = ipv6_hdr(skb)->nexthdr;
		xfrm_mode_cb_from_ipv6(skb);
		return 0;
	}
	return -EAFNOSUPPORT;
}

/* ---- Outer headers ---- */

// The outer traffic class: the inner DSCP unless the SA hides it, the
// inner ECN bits with CE sent as ECT(0), none with the no-ECN flag.
static u8 xfrm_outer_dsfield(const struct xfrm_state *x, u8 inner)
{
	// Inner 0xbb (DSCP 46, ECN 3) gives 0xba: ECN 3 becomes 2 and the DSCP stays. With the DSCP
	// hidden the result is 0x02, and with the no-ECN flag alone 0xb8.
	u8 ds = (x->props.extra_flags & XFRM_SA_XFLAG_DONT_ENCAP_DSCP) ? 0 : inner;
	u8 ecn = inner & XFRM_ECN_MASK;

	if (ecn == XFRM_ECN_CE)
		ecn = XFRM_ECN_ECT_0;
	ds = (u8)((ds & ~XFRM_ECN_MASK) | ecn);
	if (x->props.flags & XFRM_STATE_NOECN)
		ds &= (u8)~XFRM_ECN_MASK;
	return ds;
}

// Opens a gap for the IPsec header by moving the IP header towards the buffer's start. With
// header_len 24 and a 20-byte header at offset 100, the header goes to 76, transport_header to 96
// and data to 120, leaving 24 bytes between the last two. The offsets are set before skb_pull
// because skb_set_network_header counts from data.
static int xfrm4_transport_output(struct xfrm_state *x, struct sk_buff *skb)
{
	u8 *iph = skb->data;
	int ihl = ((const struct ipv4_header *)iph)->ihl * 4;

	skb->inner_transport_header = skb->transport_header;
	skb_set_network_header(skb, -x->props.header_len);
	// mac_header marks no link-layer header here but the protocol byte of the moved header, the
	// byte that has to change once the payload is transformed.
	skb->mac_header = (u16)(skb->network_header + offsetof(struct ipv4_header, protocol));
	skb->transport_header = (u16)(skb->network_header + ihl);
	skb_pull(skb, (unsigned int)ihl);
	memmove(skb_network_header(skb), iph, (size_t)ihl);
	return 0;
}

static int xfrm6_transport_output(struct xfrm_state *x, struct sk_buff *skb, bool inner_transport)
{
	u8 *iph = skb_network_header(skb), *prevhdr;
	// hdr_len covers the headers that stay in front of the IPsec header, and prevhdr points at the
	// next-header byte before the gap. Both are found in the unmoved packet, so prevhdr is shifted
	// by header_len to mark the same byte after the move.
	int hdr_len = ip6_find_1stfragopt(skb, &prevhdr);

	if (hdr_len < 0)
		return hdr_len;
	if (inner_transport)
		skb->inner_transport_header = skb->transport_header;
	skb_set_mac_header(skb, (int)(prevhdr - x->props.header_len - skb->data));
	skb_set_network_header(skb, -x->props.header_len);
	skb->transport_header = (u16)(skb->network_header + hdr_len);
	skb_pull(skb, (unsigned int)hdr_len);
	memmove(skb_network_header(skb), iph, (size_t)hdr_len);
	return 0;
}

// Leaves data at the inner header, so that the whole inner packet becomes payload, and points the
// offsets at the outer header still to be written. The inner offsets are saved first, because the
// following lines overwrite the fields they come from. header_len has to include the outer header.
static void xfrm_tunnel_set_headers(struct xfrm_state *x, struct sk_buff *skb, int macoff, int hlen)
{
	skb->inner_network_header = skb->network_header;
	skb->inner_transport_header = skb->transport_header;
	skb_set_network_header(skb, -x->props.header_len);
	skb->mac_header = (u16)(skb->network_header + macoff);
	skb->transport_header = (u16)(skb->network_header + hlen);
}

static int xfrm4_tunnel_encap_add(struct xfrm_state *x, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct dst_entry *child = xfrm_dst_child(dst);
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	struct ipv4_header *top;
	u32 ttl;

	xfrm_tunnel_set_headers(x, skb, offsetof(struct ipv4_header, protocol), sizeof(*top));
	top = ipv4_hdr(skb);
	top->version = 4;
	top->ihl = 5;
	top->protocol = xfrm_af2proto(dst->ops->family);
	top->tos = xfrm_outer_dsfield(x, cb->tos);
	// The outer packet inherits DF, so that a router that cannot forward it reports this instead
	// of fragmenting; the flag turns that off.
	top->frag_off = (x->props.flags & XFRM_STATE_NOPMTUDISC) ? 0 : (__be16)(cb->frag_off & htons(IP_FRAG_DF));
	ttl = child ? dst_metric_raw(child, RTAX_HOPLIMIT) : 0;
	if (!ttl)
		ttl = READ_ONCE(dst->dev->nd_net->ipv4.inet.sysctl_ip_default_ttl);
	top->ttl = (u8)ttl;
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	// A packet that cannot be fragmented needs no identification. With ignore_df set it may be
	// fragmented after all, and then gets a real one.
	if ((top->frag_off & htons(IP_FRAG_DF)) && !skb->ignore_df)
		top->id = 0;
	else
		__ip_select_ident(dst->dev->nd_net, top, 1);
	return 0;
}

static void xfrm6_set_vtc(struct ipv6_header *ip6, const u8 flow_lbl[3], u8 tclass)
{
	u8 *b = (u8 *)ip6;

	// The label's three bytes go in first, since the traffic class shares byte 1 with them: for
	// class 0xb8, byte 0 becomes 0x6b and byte 1 keeps its low four bits under 0x80.
	memcpy(b + 1, flow_lbl, 3);
	b[0] = (u8)(0x60 | (tclass >> 4));
	b[1] = (u8)((b[1] & 0x0f) | (tclass << 4));
}

static int xfrm6_tunnel_encap_add(struct xfrm_state *x, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct dst_entry *child = xfrm_dst_child(dst);
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	struct ipv6_header *top;

	xfrm_tunnel_set_headers(x, skb, offsetof(struct ipv6_header, nexthdr), sizeof(*top));
	top = ipv6_hdr(skb);
	xfrm6_set_vtc(top, cb->flow_lbl, xfrm_outer_dsfield(x, cb->tos));
	top->nexthdr = xfrm_af2proto(dst->ops->family);
	top->hop_limit = (u8)ip6_dst_hoplimit(child ? child : dst);
	top->saddr = x->props.saddr.in6;
	top->daddr = x->id.daddr.in6;
	return 0;
}

// Bytes of pseudo header and padding placed before the options, so that the sum is a multiple of
// eight: 4 bytes of options take 4, making 8; 8 bytes take 8, making 16.
static int xfrm_beet_hdrlen(u8 optlen) { return optlen ? XFRM_BEET_PHMAXLEN - (optlen & 4) : 0; }

static void xfrm_beet_fill_phdr(struct xfrm_beet_phdr *ph, u8 optlen, u8 nexthdr)
{
	ph->padlen = (u8)(4 - (optlen & 4));
	// Counts units of eight bytes beyond the first eight: 8 or 12 bytes of options make 16 in all
	// and give 1, while 4 make 8 and give 0.
	ph->hdrlen = (u8)(optlen / 8);
	ph->nexthdr = nexthdr;
	ph->reserved = 0;
	if (ph->padlen)
		memset(ph + 1, XFRM_IPOPT_NOP, ph->padlen);
}

static int xfrm4_beet_encap_add(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 optlen = cb->optlen;
	int hdrlen = xfrm_beet_hdrlen(optlen);
	struct xfrm_beet_phdr *ph;
	struct ipv4_header *top;

	// With cb->ihl at 20 and a selector that is not IPv6, a packet without options gets its header
	// header_len - 8 bytes before data. With 8 bytes of options hdrlen is 8, which cancels the
	// eight added below, and the header starts header_len bytes before data.
	skb_set_network_header(skb, -x->props.header_len - hdrlen + (cb->ihl - (int)sizeof(*top)));
	if (x->sel.family != 10)
		skb->network_header += XFRM_BEET_PHMAXLEN;
	skb->mac_header = (u16)(skb->network_header + offsetof(struct ipv4_header, protocol));
	skb->transport_header = (u16)(skb->network_header + sizeof(*top));
	top = ipv4_hdr(skb);
	top->version = 4;
	top->ihl = 5;
	top->protocol = cb->protocol;
	top->tos = cb->tos;
	top->id = cb->id;
	top->frag_off = cb->frag_off;
	top->ttl = cb->ttl;
	// Data stops hdrlen bytes short of cb->ihl, and the pseudo header is written there over the
	// tail of the old IP header. With cb->ihl 20 and hdrlen 8, data advances by 12 and byte 20
	// still follows the padding. The new header is therefore built from the control block, not
	// from the old one.
	ph = (struct xfrm_beet_phdr *)skb_pull(skb, (unsigned int)(cb->ihl - hdrlen));
	if (optlen) {
		xfrm_beet_fill_phdr(ph, optlen, top->protocol);
		top->protocol = XFRM_IPPROTO_BEETPH;
		top->ihl = 5;
	}
	top->saddr = x->props.saddr.a4;
	top->daddr = x->id.daddr.a4;
	return 0;
}

static int xfrm6_beet_encap_add(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 optlen = cb->optlen;
	int hdrlen = xfrm_beet_hdrlen(optlen);
	struct xfrm_beet_phdr *ph;
	struct ipv6_header *top;

	skb_set_network_header(skb, -x->props.header_len - hdrlen);
	if (x->sel.family != 10)
		skb->network_header += XFRM_BEET_PHMAXLEN;
	skb->mac_header = (u16)(skb->network_header + offsetof(struct ipv6_header, nexthdr));
	skb->transport_header = (u16)(skb->network_header + sizeof(*top));
	ph = (struct xfrm_beet_phdr *)skb_pull(skb, (unsigned int)(cb->ihl - hdrlen));
	top = ipv6_hdr(skb);
	xfrm6_set_vtc(top, cb->flow_lbl, cb->tos);
	top->nexthdr = cb->protocol;
	top->hop_limit = cb->ttl;
	if (optlen) {
		xfrm_beet_fill_phdr(ph, optlen, top->nexthdr);
		top->nexthdr = XFRM_IPPROTO_BEETPH;
	}
	top->saddr = x->props.saddr.in6;
	top->daddr = x->id.daddr.in6;
	return 0;
}

static int xfrm4_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = xfrm_inner_extract_output(x, skb);

	if (err)
		return err;
	// Set only after the extraction, whose size check reads the flag: the inner packet is measured
	// once, and the larger packet built here passes at the next SA.
	ip_cb(skb)->flags |= IP_CB_XFRM_TUNNEL_SIZE;
	skb->protocol = htons(XFRM_ETH_P_IP);
	switch (x->outer_mode.encap) {
	case XFRM_MODE_TUNNEL:
		return xfrm4_tunnel_encap_add(x, skb);
	case XFRM_MODE_BEET:
		return xfrm4_beet_encap_add(x, skb);
	default:
		WARN_ON_ONCE(1);
		return -EOPNOTSUPP;
	}
}

static int xfrm6_prepare_output(struct xfrm_state *x, struct sk_buff *skb)
{
	int err = xfrm_inner_extract_output(x, skb);

	if (err)
		return err;
	skb->ignore_df = 1;
	skb->protocol = htons(XFRM_ETH_P_IPV6);
	switch (x->outer_mode.encap) {
	case XFRM_MODE_TUNNEL:
		return xfrm6_tunnel_encap_add(x, skb);
	case XFRM_MODE_BEET:
		return xfrm6_beet_encap_add(x, skb);
	default:
		WARN_ON_ONCE(1);
		return -EOPNOTSUPP;
	}
}

int pktgen_xfrm_outer_mode_output(struct xfrm_state *x, struct sk_buff *skb)
{
	switch (x->outer_mode.encap) {
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		if (x->outer_mode.family == 2)
			return xfrm4_prepare_output(x, skb);
		if (x->outer_mode.family == 10)
			return xfrm6_prepare_output(x, skb);
		return -EOPNOTSUPP;
	case XFRM_MODE_TRANSPORT:
		if (x->outer_mode.family == 2)
			return xfrm4_transport_output(x, skb);
		if (x->outer_mode.family == 10)
			return xfrm6_transport_output(x, skb, true);
		return -EOPNOTSUPP;
	case XFRM_MODE_ROUTEOPTIMIZATION:
		if (x->outer_mode.family == 10)
			return xfrm6_transport_output(x, skb, false);
		WARN_ON_ONCE(1);
		return -EOPNOTSUPP;
	default:
		WARN_ON_ONCE(1);
		return -EOPNOTSUPP;
	}
}
EXPORT_SYMBOL(pktgen_xfrm_outer_mode_output);

/* ---- The SA chain ---- */

// Room for the outer headers and the device's link layer, grown at most once.
static int xfrm_skb_check_space(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	// With 100 bytes needed and 64 of headroom, nhead is 36; a surplus on one side counts as 0.
	// Expansion can move the buffer, so pointers into the packet must be taken after this call.
	int nhead = (int)(dst->header_len + LL_RESERVED_SPACE(dst->dev)) - (int)skb_headroom(skb);
	int ntail = (int)dst->dev->extra_tailroom - skb_tailroom(skb);

	if (nhead <= 0) {
		if (ntail <= 0)
			return 0;
		nhead = 0;
	} else if (ntail < 0) {
		ntail = 0;
	}
	return pskb_expand_head(skb, nhead, ntail, GFP_ATOMIC);
}

// Moves the packet to the next route of the bundle: the child, with its own reference.
static struct dst_entry *xfrm_skb_dst_pop(struct sk_buff *skb)
{
	struct dst_entry *child = xfrm_dst_child(skb_dst(skb));

	// The child's reference is taken before the parent is dropped, because the parent may be what
	// keeps the child alive. A child already being freed counts as none.
	if (child && !dst_hold_live(child))
		child = nullptr;
	skb_dst_drop(skb);
	return child;
}

static int xfrm_output_one(struct sk_buff *skb, int err)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm_state;

	// An err of 1 starts an SA. 0 or a negative value is the result of a transformation that
	// finished later, and the work goes on from there.
	if (err <= 0 || xfrm_state_is_packet_offload(x))
		goto resume;
	do {
		err = xfrm_skb_check_space(skb);
		if (err)
			goto error_nolock;
		// Only bits in the mask change: mark 0x12 with mask 0xf0 and value 0x30 becomes 0x32.
		skb->mark = (skb->mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
		err = pktgen_xfrm_outer_mode_output(x, skb);
		if (err)
			goto error_nolock;

		// State, lifetime, sequence number and counters are handled under one lock, so that
		// concurrent senders do not share a number and an SA that is no longer valid takes no
		// further packet.
		spin_lock_bh(&x->lock);
		if (x->km.state != XFRM_STATE_VALID) {
			err = -EINVAL;
			goto error;
		}
		err = xfrm_state_check_expire(x);
		if (err)
			goto error;
		err = xfrm_replay_overflow(x, skb);
		if (err)
			goto error;
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		x->lastused = ktime_get_real_seconds();
		spin_unlock_bh(&x->lock);

		// The transformation can finish after the caller's RCU section has ended, so a borrowed
		// route has to become a counted one first.
		skb_dst_force(skb);
		if (!skb_dst(skb)) {
			err = -EHOSTUNREACH;
			goto error_nolock;
		}
		if (xfrm_offload(skb)) {
			x->type_offload->encap(x, skb);
			err = 0;
		} else {
			// The inner headers no longer describe what is sent.
			skb->encapsulation = 0;
			err = x->type->output(x, skb);
			// The packet now belongs to the pending operation and must not be touched or freed
			// here.
			if (err == -EINPROGRESS)
				return err;
		}
resume:
		if (err)
			goto error_nolock;
		dst = xfrm_skb_dst_pop(skb);
		if (!dst) {
			err = -EHOSTUNREACH;
			goto error_nolock;
		}
		skb_dst_set(skb, dst);
		// A following SA that is not in tunnel mode is applied at once. Before a tunnel SA, or
		// when no SA is left, the loop ends with 0 and xfrm_output_resume passes the packet
		// through local output.
		x = dst->xfrm_state;
	} while (x && !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL));
	return 0;

error:
	spin_unlock_bh(&x->lock);
error_nolock:
	kfree_skb(skb);
	return err;
}

int xfrm_output_resume(struct sock *sk, struct sk_buff *skb, int err)
{
	struct net_namespace *net = skb_dst(skb)->xfrm_state->net;

	while ((err = xfrm_output_one(skb, err)) == 0) {
		struct dst_entry *dst;

		// The tracked connection was that of the packet before its transformation; what leaves now
		// has to be tracked on its own.
		nf_conntrack_put(skb_nfct(skb));
		skb->nfct = 0;
		dst = skb_dst(skb);
		err = dst->ops->local_out(net, sk, skb);
		if (err != 1)
			return err;
		dst = skb_dst(skb);
		if (!dst->xfrm_state)
			return dst->output(net, sk, skb);
		// A result of 1 means that the hook let the packet pass and left it here; with any other
		// the packet is no longer this function's. A hook that holds the packet back can continue
		// it with xfrm_output2.
		err = nf_hook((u8)dst->ops->family, NF_INET_POST_ROUTING, net, sk, skb, nullptr, dst->dev, xfrm_output2);
		if (err != 1)
			return err;
	}
	if (err == -EINPROGRESS)
		err = 0;
	return err;
}
EXPORT_SYMBOL(xfrm_output_resume);

int xfrm_output2(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	(void)net;
	return xfrm_output_resume(sk, skb, 1);
}
EXPORT_SYMBOL(xfrm_output2);

static int xfrm_output_gso(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct sk_buff *segs, *next;

	// Segmentation comes before the transformation, so that each segment gets its own IPsec header
	// and sequence number. After an error the segments not yet tried are freed; earlier ones have
	// been handed on already.
	segs = __skb_gso_segment(skb, 0, true);
	kfree_skb(skb);
	if (IS_ERR(segs))
		return (int)PTR_ERR(segs);
	if (!segs)
		return -EINVAL;
	for (; segs; segs = next) {
		int err;

		next = segs->next;
		skb_mark_not_on_list(segs);
		err = xfrm_output2(net, sk, segs);
		if (err) {
			kfree_skb_list(next);
			return err;
		}
	}
	return 0;
}

int xfrm_output(struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm_state;
	unsigned int family = xfrm_state_is_packet_offload(x) ? dst->ops->family : x->outer_mode.family;
	int err;

	// The control block may hold leftovers of another layer, and the size check reads its flags,
	// so it is cleared before the first SA.
	if (family == 2) {
		memset(ip_cb(skb), 0, sizeof(struct ip_skb_cb));
		ip_cb(skb)->flags |= IP_CB_XFRM_TRANSFORMED;
	} else if (family == 10) {
		memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
		IP6CB(skb)->flags |= IP6SKB_XFRM_TRANSFORMED;
	}
	if (xfrm_state_is_packet_offload(x)) {
		kfree_skb(skb);
		return -EHOSTUNREACH;
	}
	secpath_reset(skb);
	if (skb_is_gso(skb))
		return xfrm_output_gso(x->net, sk, skb);
	// A device could not find the inner checksum field once the payload is transformed, so the
	// checksum is completed now.
	if (skb->ip_summed == CSUM_PARTIAL) {
		err = skb_checksum_help(skb);
		if (err) {
			kfree_skb(skb);
			return err;
		}
	}
	return xfrm_output2(x->net, sk, skb);
}
EXPORT_SYMBOL(xfrm_output);
