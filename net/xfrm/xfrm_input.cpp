// IPsec receive path: a packet carrying AH, ESP or IPComp is matched to
// its SA by SPI, checked against the SA's state, replay window and
// lifetime, undone by the SA's type, stripped of its mode's headers and
// recorded on its security path, header after header. Tunnel-mode
// packets go back to the stack through GRO cells; transport-mode packets
// through the family's transport finish, which reinjects them from
// process context via the transport-finish queue below.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/gro_cells.h>
#include <net/ip.h>
#include <net/ip_tunnels.h>
#include <net/ip6_tunnel.h>
#include <net/ipv6.h>
#include <uapi/ipv6.h>
#include <zelvo/bottom_half.h>
#include <zelvo/bug.h>
#include <zelvo/byteorder.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/spinlock.h>
#include <zelvo/string.h>
#include <zelvo/timekeeping.h>
#include <zelvo/workqueue.h>

#define XFRM_ETH_P_IP 0x0800
#define XFRM_ETH_P_IPV6 0x86DD
#define XFRM_IPPROTO_BEETPH 94
// ECN occupies the low two bits of the TOS byte and DSCP the upper six, so 0xbb is DSCP 46 with
// both ECN bits set.
#define XFRM_ECN_MASK 3
#define XFRM_ECN_CE 3
// A 4-bit header length counts at most 15 words, which is 60 bytes, and the fixed header takes 20
// of them.
#define XFRM_IPV4_MAX_OPTLEN 40
// The input table's columns: families 0 to 10.
#define XFRM_INPUT_FAMILIES 11

static_assert(sizeof(struct sec_path) <= 64, "the security path fits its extension");

/* ---- Security paths ---- */

struct sec_path *secpath_set(struct sk_buff *skb)
{
	// Looked up before the add, because afterwards a path exists either way. An existing path
	// keeps its entries; only a fresh one is cleared below.
	struct sec_path *had = skb_sec_path(skb);
	auto *sp = (struct sec_path *)skb_ext_add(skb, SKB_EXT_SEC_PATH);

	if (!sp)
		return nullptr;
	if (had)
		return sp;
	sp->len = 0;
	sp->olen = 0;
	sp->verified_cnt = 0;
	// xvec is left unset: its entries count only below len, which starts at zero.
	memset(sp->ovec, 0, sizeof(sp->ovec));
	return sp;
}
EXPORT_SYMBOL(secpath_set);

// Returns the SA entered last, the one being processed when a packet comes back from the
// cryptography. Needs a security path with at least one entry.
static struct xfrm_state *xfrm_input_state(struct sk_buff *skb)
{
	struct sec_path *sp = skb_sec_path(skb);

	return sp->xvec[sp->len - 1];
}

/* ---- SPI parsing ---- */

static __be32 xfrm_read_be32(const u8 *p)
{
	// Copied bytewise because the header may sit at an unaligned address in the packet.
	__be32 v;

	memcpy(&v, p, sizeof(v));
	return v;
}

// Returns 0 with SPI and sequence number in network order, -EINVAL for a truncated header, and 1
// for a protocol that is not IPsec. The receive loop tells the last two apart: one drops the
// packet, the other ends the loop normally. Expects skb->data at the transport header, since the
// pull counts from data.
int xfrm_parse_spi(struct sk_buff *skb, u8 nexthdr, __be32 *spi, __be32 *seq)
{
	unsigned int hlen, off_spi, off_seq;

	switch (nexthdr) {
	case 51:
		hlen = 12;
		off_spi = 4;
		off_seq = 8;
		break;
	case 50:
		hlen = 8;
		off_spi = 0;
		off_seq = 4;
		break;
	// IPComp has a 16-bit CPI and no sequence number. The CPI is widened to a 32-bit SPI by value,
	// so the bytes 00 02 become 00 00 00 02 and fit the same SA lookup.
	case 108: {
		__be16 cpi;

		if (!skb_may_pull(skb, 4))
			return -EINVAL;
		memcpy(&cpi, skb_transport_header(skb) + 2, sizeof(cpi));
		*spi = htonl(ntohs(cpi));
		*seq = 0;
		return 0;
	}
	default:
		return 1;
	}
	if (!skb_may_pull(skb, hlen))
		return -EINVAL;
	*spi = xfrm_read_be32(skb_transport_header(skb) + off_spi);
	*seq = xfrm_read_be32(skb_transport_header(skb) + off_seq);
	return 0;
}
EXPORT_SYMBOL(xfrm_parse_spi);

/* ---- Input notification table ---- */

static const struct xfrm_input_afinfo *xfrm_input_afinfo[2][XFRM_INPUT_FAMILIES];
// Serialises writers only; xfrm_rcv_notify() reads the table under RCU.
static DEFINE_SPINLOCK(xfrm_input_afinfo_lock);

// One handler per slot: a second registration gets -EEXIST and leaves the first in place. The
// table stores the pointer itself, so the structure must stay alive until it is unregistered.
int xfrm_input_register_afinfo(const struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	if (WARN_ON(afinfo->family >= XFRM_INPUT_FAMILIES))
		return -EAFNOSUPPORT;
	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (xfrm_input_afinfo[afinfo->is_ipip][afinfo->family])
		err = -EEXIST;
	else
		rcu_assign_pointer(xfrm_input_afinfo[afinfo->is_ipip][afinfo->family], afinfo);
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	return err;
}
EXPORT_SYMBOL(xfrm_input_register_afinfo);

int xfrm_input_unregister_afinfo(const struct xfrm_input_afinfo *afinfo)
{
	int err = 0;

	spin_lock_bh(&xfrm_input_afinfo_lock);
	if (afinfo->family < XFRM_INPUT_FAMILIES) {
		const struct xfrm_input_afinfo **slot = &xfrm_input_afinfo[afinfo->is_ipip][afinfo->family];

		// An empty slot counts as success; only a slot held by a different handler is refused.
		if (*slot && *slot != afinfo)
			err = -EINVAL;
		else
			RCU_INIT_POINTER(*slot, nullptr);
	}
	spin_unlock_bh(&xfrm_input_afinfo_lock);
	// Waits for readers that already fetched the pointer, so once this returns no callback is
	// still running through the removed entry. It must come after the slot is cleared.
	synchronize_rcu();
	return err;
}
EXPORT_SYMBOL(xfrm_input_unregister_afinfo);

// Returns the handler's verdict, or -EAFNOSUPPORT if none is registered. On the success path of
// xfrm_input() any nonzero result drops the packet, so a family without a handler receives
// nothing.
static int xfrm_rcv_notify(struct sk_buff *skb, unsigned int family, u8 protocol, int err)
{
	const struct xfrm_input_afinfo *afinfo;
	int ret = -EAFNOSUPPORT;

	if (WARN_ON_ONCE(family >= XFRM_INPUT_FAMILIES))
		return -EAFNOSUPPORT;
	rcu_read_lock();
	// The comparison picks the row: protocols 4 and 41, IP carried in IP, use the is_ipip
	// handlers, and the rest use row 0.
	afinfo = rcu_dereference(xfrm_input_afinfo[protocol == 4 || protocol == 41][family]);
	if (afinfo)
		ret = afinfo->callback(skb, protocol, err);
	rcu_read_unlock();
	return ret;
}

/* ---- Header extraction and mode removal ---- */

void xfrm_mode_cb_from_ipv4(struct sk_buff *skb)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);

	cb->ihl = sizeof(*iph);
	cb->id = iph->id;
	cb->frag_off = iph->frag_off;
	cb->tos = iph->tos;
	cb->ttl = iph->ttl;
	// Length of the options alone: a header length of 6 words gives 24 - 20 = 4 bytes.
	cb->optlen = (u8)(iph->ihl * 4 - sizeof(*iph));
	memset(cb->flow_lbl, 0, sizeof(cb->flow_lbl));
}
EXPORT_SYMBOL(xfrm_mode_cb_from_ipv4);

void xfrm_mode_cb_from_ipv6(struct sk_buff *skb)
{
	const struct ipv6_header *iph = ipv6_hdr(skb);
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);

	cb->ihl = sizeof(*iph);
	cb->id = 0;
	// IPv6 routers do not fragment, so an IPv4 header rebuilt from these fields gets "don't
	// fragment" set.
	cb->frag_off = htons(IP_FRAG_DF);
	// The traffic class lies in bits 20 to 27. 0x6b800000 shifted right by 20 is 0x6b8, and the
	// cast keeps 0xb8.
	cb->tos = (u8)(ntohl(iph->vtc_flow) >> 20);
	cb->ttl = iph->hop_limit;
	cb->optlen = 0;
	// Takes the three bytes after the first. The top nibble of the first copied byte still belongs
	// to the traffic class, so the BEET rebuild masks it off.
	memcpy(cb->flow_lbl, (const u8 *)iph + 1, sizeof(cb->flow_lbl));
}
EXPORT_SYMBOL(xfrm_mode_cb_from_ipv6);

// Slides the IP header up over the gap left by the removed IPsec header. With a 20-byte header at
// offset 0 and data at 36, the transport header stands at 16, and the header moves from 0 to 16.
// The ranges overlap, hence memmove.
static int xfrm4_transport_input(struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_transport_header(skb));

	if (skb->transport_header != skb->network_header) {
		struct xfrm_offload *xo = xfrm_offload(skb);

		memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
		if (xo)
			xo->orig_mac_len = skb_has_mac_header(skb) ? (u32)(skb->network_header - skb->mac_header) : 0;
		skb->network_header = skb->transport_header;
	}
	ipv4_hdr(skb)->tot_len = htons((u16)(skb->len + (unsigned int)ihl));
	// Only now, because both the header length and the move's destination came from the old
	// transport offset.
	skb_reset_transport_header(skb);
	return 0;
}

static int xfrm6_transport_input(struct sk_buff *skb)
{
	int ihl = (int)(skb->data - skb_transport_header(skb));

	if (skb->transport_header != skb->network_header) {
		struct xfrm_offload *xo = xfrm_offload(skb);

		memmove(skb_transport_header(skb), skb_network_header(skb), (size_t)ihl);
		if (xo)
			xo->orig_mac_len = skb_has_mac_header(skb) ? (u32)(skb->network_header - skb->mac_header) : 0;
		skb->network_header = skb->transport_header;
	}
	// The IPv6 payload length leaves out the fixed 40 bytes but counts extension headers: 100
	// bytes of data behind 48 bytes of headers give 108.
	ipv6_hdr(skb)->payload_len = htons((u16)(skb->len + (unsigned int)ihl - sizeof(struct ipv6_header)));
	skb_reset_transport_header(skb);
	return 0;
}

// The link-layer header follows the network header it belongs to.
static void xfrm_mac_header_rebuild(struct sk_buff *skb)
{
	if (!skb_has_mac_header(skb))
		return;
	u8 *old = skb_mac_header(skb);

	// Puts the link-layer header directly before the new network header. The EtherType at offset
	// 12 is then rewritten from skb->protocol, since inner and outer family can differ.
	skb->mac_header = (u16)(skb->network_header - skb->mac_len);
	memmove(skb_mac_header(skb), old, skb->mac_len);
	if (skb->mac_len)
		memcpy(skb_mac_header(skb) + 12, &skb->protocol, sizeof(skb->protocol));
}

// Keeps the TOS bits in mask, sets those in value, and patches the header checksum incrementally
// instead of summing the header again.
static void xfrm4_set_dsfield(struct ipv4_header *iph, u8 mask, u8 value)
{
	u8 tos = (u8)((iph->tos & mask) | value);
	__be16 from, to;

	// The TOS shares its checksum word with version and header length.
	memcpy(&from, iph, sizeof(from));
	iph->tos = tos;
	memcpy(&to, iph, sizeof(to));
	csum_replace2(&iph->check, from, to);
}

static int xfrm4_remove_tunnel_encap(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 outer = cb->tos;
	struct ipv4_header *inner;

	skb->protocol = htons(XFRM_ETH_P_IP);
	if (!skb_may_pull(skb, sizeof(struct ipv4_header)))
		return -EINVAL;
	// The inner header may be rewritten below, and a clone sharing the data must not see that.
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	// Taken after the pull and the unclone, as either can move the packet's head and leave an
	// earlier pointer stale.
	inner = (struct ipv4_header *)skb_transport_header(skb);
	// Takes DSCP from the outer header and keeps the inner ECN bits: inner 0x02 with outer 0xb9
	// gives 0xba.
	if (x->props.flags & XFRM_STATE_DECAP_DSCP)
		xfrm4_set_dsfield(inner, XFRM_ECN_MASK, (u8)(outer & ~XFRM_ECN_MASK));
	if (!(x->props.flags & XFRM_STATE_NOECN) && (outer & XFRM_ECN_MASK) == XFRM_ECN_CE) {
		u8 ecn = inner->tos & XFRM_ECN_MASK;

		// Only ECN-capable inner packets may carry the congestion mark.
		if (ecn == 1 || ecn == 2)
			xfrm4_set_dsfield(inner, (u8)~XFRM_ECN_MASK, XFRM_ECN_CE);
	}
	skb_reset_network_header(skb);
	xfrm_mac_header_rebuild(skb);
	return 0;
}

static int xfrm6_remove_tunnel_encap(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	u8 outer = cb->tos;
	__be32 from, to;
	u32 word;
	u8 *inner;

	skb->protocol = htons(XFRM_ETH_P_IPV6);
	if (!skb_may_pull(skb, sizeof(struct ipv6_header)))
		return -EINVAL;
	if (skb_unclone(skb, GFP_ATOMIC))
		return -ENOMEM;
	inner = skb_transport_header(skb);
	if (x->props.flags & XFRM_STATE_DECAP_DSCP) {
		memcpy(&from, inner, sizeof(from));
		word = ntohl(from);
		// Replaces the six DSCP bits inside the first header word: 0x60000000 with an outer TOS of
		// 0xb9 becomes 0x6b800000.
		word = (word & ~(0xfcu << 20)) | ((u32)(outer & ~XFRM_ECN_MASK) << 20);
		to = htonl(word);
		memcpy(inner, &to, sizeof(to));
	}
	if (!(x->props.flags & XFRM_STATE_NOECN) && (outer & XFRM_ECN_MASK) == XFRM_ECN_CE) {
		memcpy(&from, inner, sizeof(from));
		word = ntohl(from);
		// Zero means the inner sender does not support ECN, so its packet is left unmarked.
		if ((word >> 20) & XFRM_ECN_MASK) {
			to = htonl(word | (XFRM_ECN_CE << 20));
			memcpy(inner, &to, sizeof(to));
			// IPv6 has no header checksum to absorb the change, so a checksum over the whole
			// packet must be adjusted by the difference between old and new word.
			if (skb->ip_summed == CSUM_COMPLETE)
				skb->csum = csum_add(csum_sub(skb->csum, (__wsum)from), (__wsum)to);
		}
	}
	skb_reset_network_header(skb);
	xfrm_mac_header_rebuild(skb);
	return 0;
}

// Rebuilds the IPv4 header that BEET mode does not transmit: addresses come from the SA's
// selector, the other fields from the saved outer header. A pseudo header, if present, carries the
// real protocol and the length of the IPv4 options behind it.
static int xfrm4_remove_beet_encap(struct xfrm_state *x, struct sk_buff *skb)
{
	struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	unsigned int optlen = 0;
	struct ipv4_header *iph;

	skb->protocol = htons(XFRM_ETH_P_IP);
	if (cb->protocol == XFRM_IPPROTO_BEETPH) {
		unsigned int phlen;
		const u8 *ph;

		if (!skb_may_pull(skb, 4))
			return -EINVAL;
		ph = skb->data;
		phlen = 4u + ph[2];
		// Options come in whole words; a pad longer than the options wraps. The
		// rebuilt header's 4-bit length holds at most 40 bytes of them.
		optlen = ph[1] * 8u + 8u - phlen;
		// A length byte of 1 and a pad of 4 give phlen 8 and optlen 16 - 8 = 8, so the rebuilt
		// header is 7 words long. A length of 0 with a pad of 6 wraps to a huge value and is
		// refused here.
		if (optlen > 250 || (optlen & 3) || optlen > XFRM_IPV4_MAX_OPTLEN)
			return -EINVAL;
		cb->protocol = ph[0];
		if (!skb_may_pull(skb, phlen))
			return -EINVAL;
		skb_pull(skb, phlen);
	}
	skb_push(skb, sizeof(*iph));
	skb_reset_network_header(skb);
	xfrm_mac_header_rebuild(skb);
	iph = ipv4_hdr(skb);
	iph->version = 4;
	iph->ihl = (u8)(5 + optlen / 4);
	iph->protocol = cb->protocol;
	iph->tos = cb->tos;
	iph->id = cb->id;
	iph->frag_off = cb->frag_off;
	iph->ttl = cb->ttl;
	iph->tot_len = htons((u16)skb->len);
	iph->daddr = x->sel.daddr.a4;
	iph->saddr = x->sel.saddr.a4;
	// The checksum is computed over the header including this field, so the field must be zero
	// first.
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
	return 0;
}

static int xfrm6_remove_beet_encap(struct xfrm_state *x, struct sk_buff *skb)
{
	const struct xfrm_mode_skb_cb *cb = XFRM_MODE_SKB_CB(skb);
	struct ipv6_header *ip6;
	u8 *b;

	skb->protocol = htons(XFRM_ETH_P_IPV6);
	// The 40-byte IPv6 header can be larger than what was stripped, for instance when the outer
	// header was IPv4, so room for it and the link-layer header is secured before the push.
	if (skb_own_head(skb, sizeof(*ip6) + skb->mac_len))
		return -ENOMEM;
	skb_push(skb, sizeof(*ip6));
	skb_reset_network_header(skb);
	xfrm_mac_header_rebuild(skb);
	ip6 = ipv6_hdr(skb);
	b = (u8 *)ip6;
	memcpy(b + 1, cb->flow_lbl, sizeof(cb->flow_lbl));
	// The traffic class straddles two bytes: 0xb8 makes the first byte 0x6b and the top nibble of
	// the second 0x8, whose low nibble stays flow label.
	b[0] = (u8)(0x60 | (cb->tos >> 4));
	b[1] = (u8)((b[1] & 0x0f) | (cb->tos << 4));
	ip6->nexthdr = cb->protocol;
	ip6->hop_limit = cb->ttl;
	ip6->payload_len = htons((u16)(skb->len - sizeof(*ip6)));
	ip6->daddr = x->sel.daddr.in6;
	ip6->saddr = x->sel.saddr.in6;
	return 0;
}

// Saves the outer header's fields first, because removing the encapsulation can overwrite that
// header. Tunnel mode picks the inner family from the protocol number found in the packet, BEET
// from the SA's selector.
static int xfrm_prepare_input(struct xfrm_state *x, struct sk_buff *skb)
{
	switch (x->props.family) {
	case 2:
		xfrm_mode_cb_from_ipv4(skb);
		break;
	case 10:
		xfrm_mode_cb_from_ipv6(skb);
		break;
	default:
		WARN_ON_ONCE(1);
		return -EAFNOSUPPORT;
	}
	if (x->props.mode == XFRM_MODE_TUNNEL) {
		switch (XFRM_MODE_SKB_CB(skb)->protocol) {
		case 4:
			return xfrm4_remove_tunnel_encap(x, skb);
		case 41:
			return xfrm6_remove_tunnel_encap(x, skb);
		default:
			return -EINVAL;
		}
	}
	switch (x->sel.family) {
	case 2:
		return xfrm4_remove_beet_encap(x, skb);
	case 10:
		return xfrm6_remove_beet_encap(x, skb);
	default:
		WARN_ON_ONCE(1);
		return -EAFNOSUPPORT;
	}
}

static int xfrm_inner_mode_input(struct xfrm_state *x, struct sk_buff *skb)
{
	switch (x->props.mode) {
	case XFRM_MODE_TUNNEL:
	case XFRM_MODE_BEET:
		return xfrm_prepare_input(x, skb);
	case XFRM_MODE_TRANSPORT:
		if (x->props.family == 2)
			return xfrm4_transport_input(skb);
		if (x->props.family == 10)
			return xfrm6_transport_input(skb);
		return -EAFNOSUPPORT;
	default:
		WARN_ON_ONCE(1);
		return -EOPNOTSUPP;
	}
}

/* ---- The receive loop ---- */

static struct net_device xfrm_napi_dev;
static struct gro_cells xfrm_gro_cells;

static void xfrm_input_dev_hold(struct sk_buff *skb)
{
	if (skb->dev)
		netdev_ref_hold(skb->dev);
}

static void xfrm_input_dev_put(struct sk_buff *skb)
{
	if (skb->dev)
		netdev_ref_put(skb->dev);
}

// A real route goes before the GRO cells; a metadata route stays with the packet.
static void xfrm_input_to_gro_cells(struct sk_buff *skb)
{
	struct sec_path *sp = skb_sec_path(skb);
	struct dst_entry *dst = skb_dst(skb);

	if (sp)
		sp->olen = 0;
	if (dst && !(dst->flags & DST_METADATA))
		skb_dst_drop(skb);
	gro_cells_receive(&xfrm_gro_cells, skb);
}

// A non-negative encap_type is a new packet, -1 resumes one after asynchronous cryptography, and
// other negative values enter with the SA already on the security path. Drops also return 0, since
// the packet has been consumed.
int xfrm_input(struct sk_buff *skb, int nexthdr, __be32 spi, int encap_type)
{
	const struct xfrm_state_afinfo *afinfo;
	struct net_namespace *net = skb->dev->nd_net;
	struct xfrm_offload *xo = xfrm_offload(skb);
	struct xfrm_state *x = nullptr;
	const union xfrm_address *daddr = nullptr;
	unsigned int family = 0;
	bool crypto_done = false, decaps = false, async = false, xfrm_gro = false;
	u32 mark = skb->mark;
	struct sec_path *sp;
	__be32 seq = 0;
	int err = 0;

	if (encap_type < 0) {
		x = xfrm_input_state(skb);
		// The SA may have been deleted or expired while the packet was away. A resumed packet
		// still holds the device reference taken before the cryptography, so it is released on
		// this exit too.
		if (x->km.state != XFRM_STATE_VALID) {
			if (encap_type == -1)
				xfrm_input_dev_put(skb);
			goto drop;
		}
		family = x->props.family;
		if (encap_type == -1) {
			async = true;
			seq = XFRM_SKB_CB(skb)->seq.input.low;
			goto resume;
		}
		// Receive offload: the device may have done the cryptography.
		seq = XFRM_SPI_SKB_CB(skb)->seq;
		if (xo && (xo->flags & CRYPTO_DONE)) {
			crypto_done = true;
			family = XFRM_SPI_SKB_CB(skb)->family;
			if (!(xo->status & CRYPTO_SUCCESS)) {
				if (xo->status & (CRYPTO_TRANSPORT_AH_AUTH_FAILED | CRYPTO_TRANSPORT_ESP_AUTH_FAILED |
						  CRYPTO_TUNNEL_AH_AUTH_FAILED | CRYPTO_TUNNEL_ESP_AUTH_FAILED))
					x->stats.integrity_failed++;
				goto drop;
			}
			if (xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq))
				goto drop;
		}
		// The negative marker must not reach the encapsulation check, which compares against the
		// SA's own type, 0 if it has none.
		encap_type = 0;
		goto lock;
	}

	// The SPI view is read before the sequence view overwrites it.
	family = XFRM_SPI_SKB_CB(skb)->family;
	if (family == 2 && XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4)
		mark = be32_to_cpu(XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4->parms.i_key);
	else if (family == 10 && XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6)
		mark = be32_to_cpu(XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6->parms.i_key);
	daddr = (const union xfrm_address *)(skb_network_header(skb) + XFRM_SPI_SKB_CB(skb)->daddroff);

	if (!secpath_set(skb))
		goto drop;
	seq = 0;
	// A zero SPI means the caller has not parsed it. With a nonzero one the packet is not read and
	// seq stays 0.
	if (!spi && xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq)) {
		secpath_reset(skb);
		goto drop;
	}

	do {
		sp = skb_sec_path(skb);
		// Keeps the append below within xvec and bounds how many nested headers one packet can
		// make the loop process.
		if (sp->len == XFRM_MAX_DEPTH) {
			secpath_reset(skb);
			goto drop;
		}
		x = xfrm_state_lookup(net, mark, daddr, spi, (u8)nexthdr, (unsigned short)family);
		if (!x) {
			secpath_reset(skb);
			goto drop;
		}
		// Replaces only the masked bits: mark 0x12 with mask 0x0f and value 0x05 gives 0x15. Later
		// lookups still use the mark captured on entry.
		skb->mark = (skb->mark & ~x->props.smark.m) | (x->props.smark.v & x->props.smark.m);
		// From here the security path carries the SA; no exit of this function puts x, and a
		// resumed packet finds it again as the last entry.
		sp->xvec[sp->len++] = x;
		// The packet may outlive the current RCU section during asynchronous cryptography, so its
		// route needs a real reference. The route is gone if none could be taken.
		skb_dst_force(skb);
		if (!skb_dst(skb))
			goto drop;
lock:
		spin_lock(&x->lock);
		if (x->km.state != XFRM_STATE_VALID)
			goto drop_unlock;
		// An SA set up for encapsulation refuses a bare packet, and the reverse.
		if ((x->encap ? x->encap->encap_type : 0) != encap_type)
			goto drop_unlock;
		if (xfrm_replay_check(x, skb, seq))
			goto drop_unlock;
		if (xfrm_state_check_expire(x))
			goto drop_unlock;
		spin_unlock(&x->lock);

		// A tunnel device's packet must have been carried by a tunnel SA.
		if ((family == 2 || family == 10) && XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 &&
		    !(x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL))
			goto drop;

		// Stored in the packet because local variables are lost if the type finishes
		// asynchronously; the resume path reads the low half back.
		XFRM_SKB_CB(skb)->seq.input.low = seq;
		XFRM_SKB_CB(skb)->seq.input.hi = htonl(xfrm_replay_seqhi(x, seq));

		xfrm_input_dev_hold(skb);
		if (crypto_done)
			nexthdr = x->type_offload->input_tail(x, skb);
		else
			nexthdr = x->type->input(x, skb);
		// The packet now belongs to the cryptography, whose completion goes on through
		// xfrm_input_resume(). It must not be touched here any more.
		if (nexthdr == -EINPROGRESS)
			return 0;
resume:
		xfrm_input_dev_put(skb);
		spin_lock(&x->lock);
		if (nexthdr < 0) {
			if (nexthdr == -EBADMSG)
				x->stats.integrity_failed++;
			goto drop_unlock;
		}
		// Only the outermost header can sit in the encapsulation, so further SAs must have none.
		encap_type = 0;
		// The lock was free during the cryptography, so two copies of one sequence number may both
		// have passed the first check. Checking again and advancing the window under one lock hold
		// lets only the first through.
		if (xfrm_replay_recheck(x, skb, seq))
			goto drop_unlock;
		xfrm_replay_advance(x, seq);
		x->curlft.bytes += skb->len;
		x->curlft.packets++;
		x->lastused = ktime_get_real_seconds();
		spin_unlock(&x->lock);

		// Only now: the re-check above read the sequence view that shares these bytes.
		XFRM_MODE_SKB_CB(skb)->protocol = (u8)nexthdr;
		if (xfrm_inner_mode_input(x, skb))
			goto drop;
		// What remains is a complete inner packet, which re-enters the stack on its own, so no
		// further header is parsed here.
		if (x->outer_mode.flags & XFRM_MODE_FLAG_TUNNEL) {
			decaps = true;
			break;
		}
		daddr = &x->id.daddr;
		family = x->props.family;
		// For ESP inside AH, the AH type returns 50, this returns 0 and the loop runs again. ESP
		// then returns, say, 6, this returns 1 and the loop ends.
		err = xfrm_parse_spi(skb, (u8)nexthdr, &spi, &seq);
		if (err < 0)
			goto drop;
		crypto_done = false;
	} while (!err);

	if (xfrm_rcv_notify(skb, family, x->type->proto, 0))
		goto drop;
	// The tracking entry was made for the protected packet; the decapsulated one must be
	// classified afresh.
	nf_conntrack_put(skb_nfct(skb));
	skb->nfct = 0;

	if (decaps) {
		xfrm_input_to_gro_cells(skb);
		return 0;
	}
	xo = xfrm_offload(skb);
	if (xo)
		xfrm_gro = xo->flags & XFRM_GRO;
	err = -EAFNOSUPPORT;
	rcu_read_lock();
	afinfo = xfrm_state_afinfo_get_rcu(x->props.family);
	if (afinfo)
		err = afinfo->transport_finish(skb, xfrm_gro || async);
	rcu_read_unlock();
	if (xfrm_gro)
		xfrm_input_to_gro_cells(skb);
	return err;

drop_unlock:
	spin_unlock(&x->lock);
drop:
	// Before an SA is found, only the header's protocol number is available to choose the handler.
	// The result is ignored because the packet is freed anyway.
	xfrm_rcv_notify(skb, family, x && x->type ? x->type->proto : (u8)nexthdr, -1);
	kfree_skb(skb);
	return 0;
}
EXPORT_SYMBOL(xfrm_input);

int xfrm_input_resume(struct sk_buff *skb, int nexthdr) { return xfrm_input(skb, nexthdr, 0, -1); }
EXPORT_SYMBOL(xfrm_input_resume);

/* ---- Transport-finish queue ---- */

struct xfrm_trans_queue {
	struct work_struct work;
	struct sk_buff_head queue;
};
static struct xfrm_trans_queue xfrm_trans;

static void xfrm_trans_reinject(struct work_struct *work)
{
	struct xfrm_trans_queue *trans = container_of(work, struct xfrm_trans_queue, work);
	struct sk_buff_head queue;
	struct sk_buff *skb;

	// Packets are moved to a local list first, so any that arrive during the loop wait for the
	// next run of the work.
	__skb_queue_head_init(&queue);
	local_bh_disable();
	skb_queue_splice_tail_init(&trans->queue, &queue);
	local_bh_enable();

	// The finish callbacks re-enter the receive path, which expects bottom halves to be disabled.
	local_bh_disable();
	while ((skb = __skb_dequeue(&queue)))
		XFRM_TRANS_SKB_CB(skb)->finish(XFRM_TRANS_SKB_CB(skb)->net, nullptr, skb);
	local_bh_enable();
}

int xfrm_trans_queue_net(struct net_namespace *net, struct sk_buff *skb,
			 int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	// On a full queue the control block is untouched and the packet stays with the caller, who
	// must dispose of it.
	if (skb_queue_len(&xfrm_trans.queue) >= (u32)READ_ONCE(netdev_max_backlog))
		return -ENOBUFS;
	XFRM_TRANS_SKB_CB(skb)->finish = finish;
	XFRM_TRANS_SKB_CB(skb)->net = net;
	local_bh_disable();
	__skb_queue_tail(&xfrm_trans.queue, skb);
	local_bh_enable();
	schedule_work(&xfrm_trans.work);
	return 0;
}
EXPORT_SYMBOL(xfrm_trans_queue_net);

// Takes the namespace from the packet's device, so skb->dev must be set; other callers pass it
// through xfrm_trans_queue_net().
int xfrm_trans_queue(struct sk_buff *skb, int (*finish)(struct net_namespace *, struct sock *, struct sk_buff *))
{
	return xfrm_trans_queue_net(skb->dev->nd_net, skb, finish);
}
EXPORT_SYMBOL(xfrm_trans_queue);

void xfrm_input_init(void)
{
	// The GRO cells need a device to attach their NAPI contexts to; this one is a placeholder that
	// is not registered.
	init_dummy_netdev(&xfrm_napi_dev);
	// Without cells, tunnel-mode packets take the cells' ordinary receive path.
	if (gro_cells_init(&xfrm_gro_cells, &xfrm_napi_dev))
		xfrm_gro_cells.cells = nullptr;
	__skb_queue_head_init(&xfrm_trans.queue);
	INIT_WORK(&xfrm_trans.work, xfrm_trans_reinject);
}
