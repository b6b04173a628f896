// IPv6 extension headers on reception: the option lists of hop-by-hop and
// destination options with their limits, the routing header with segment
// routing and RPL source routes, no next header; and the transmit option
// blocks sockets attach to what they send. Receive handlers record where
// each header lies in the control block so that later stages find them.
#include <uapi/seg6.h>
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/ip6_route.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <net/rpl.h>
#include <net/ioam6.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <net/drop_reasons.h>
#include <net/sock.h>
#include <net/flow.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <uapi/if.h>

// Checks IPv6 extension headers on input and writes them on output. On input, each parser starts
// with the transport offset on its own header, bounds its length, acts on it, notes its offset in
// IP6CB and moves transport_header past it. A return of 1 means the packet goes on to the next
// header; -1 means it was freed or handed elsewhere, so the caller must not touch it. The two
// source route handlers can also rewrite the destination, route again and loop while the new
// destination is local. On output, headers are pushed back to front from a socket's option block,
// each push chaining the next-header byte through a shared proto variable.
#define IPV6_ETHERTYPE_IP 0x0800

static struct net_namespace *exthdr_net(const struct sk_buff *skb)
{
	// A packet without a device must already carry a route, because the namespace then comes from
	// the route's device.
	if (skb->dev)
		return dev_net(skb->dev);
	return dev_net(skb_dst(skb)->dev);
}

// The namespace's option limits (net/ipv6 settings).
static const auto *exthdr_limits(struct net_namespace *net)
{
	return &net->ipv6.sysctl;
}

static void exthdr_stats_inc(struct net_namespace *net, ipv6_mib f) { ip6_stats_inc(net, nullptr, f); }

// Offset of the transport header from the network header.
static unsigned int exthdr_offset(const struct sk_buff *skb)
{
	return (unsigned int)(skb->transport_header - skb->network_header);
}

// Whether the header at the transport offset is wholly linear: its first 8 bytes, then its length.
static bool exthdr_pull(struct sk_buff *skb)
{
	// The length byte can only be read once the first 8 bytes are linear, hence two pulls. Pulling
	// may reallocate the head, so header pointers have to be fetched after this returns.
	unsigned int off = (unsigned int)skb_transport_offset(skb);

	if (!skb_may_pull(skb, off + 8))
		return false;
	return skb_may_pull(skb, off + ipv6_optlen((const struct ipv6_opt_hdr *)skb_transport_header(skb)));
}

/* ---- Option lists ---- */

bool ipv6_option_unknown(struct sk_buff *skb, int optoff, bool disallow_unknowns)
{
	// Returns true to step over the option; on false the packet is already consumed. The top two
	// bits of the option type pick the action: type 0x1e is skipped, 0x5e dropped silently, 0x9e
	// dropped with an ICMPv6 answer. optoff counts from the network header, so it also serves as
	// the pointer in that answer.
	const u8 *nh = skb_network_header(skb);

	if (disallow_unknowns) {
		// Beyond the permitted list nothing is answered.
		kfree_skb_reason(skb, DROP_REASON_UNHANDLED_PROTO);
		return false;
	}
	switch (nh[optoff] & 0xc0) {
	case 0x00: // skip over
		return true;
	case 0x40: // discard
		break;
	case 0xc0: // discard, answering only unicast
		if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr))
			break;
		fallthrough;
	case 0x80: // discard and answer
		icmpv6_param_prob_reason(skb, ICMPV6_UNK_OPTION, optoff, DROP_REASON_UNHANDLED_PROTO);
		return false;
	}
	kfree_skb_reason(skb, DROP_REASON_UNHANDLED_PROTO);
	return false;
}

static bool ipv6_hop_ra(struct sk_buff *skb, int optoff)
{
	const u8 *nh = skb_network_header(skb);

	// The option's data is exactly 2 bytes; any other length would make the copy below read
	// something else.
	if (nh[optoff + 1] != 2) {
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return false;
	}
	IP6CB(skb)->flags |= IP6SKB_ROUTERALERT;
	// The value is copied byte for byte and stays in network order.
	memcpy(&IP6CB(skb)->ra, nh + optoff + 2, sizeof(IP6CB(skb)->ra));
	return true;
}

static bool ipv6_hop_calipso(struct sk_buff *skb, int optoff)
{
	// For example, a bitmap of 2 words needs a data length of at least 8 + 4 * 2 = 16.
	const u8 *nh = skb_network_header(skb);

	// The option data covers the fixed fields and the compartment bitmap it announces.
	if (nh[optoff + 1] < 8 || nh[optoff + 1] < 8 + 4 * nh[optoff + 6]) {
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return false;
	}
	return true;
}

static bool ipv6_hop_jumbo(struct sk_buff *skb, int optoff)
{
	const u8 *nh = skb_network_header(skb);
	u32 pkt_len;

	// The offset must be 2 modulo 4 so that the 4-byte length itself is aligned. As the first
	// option after the fixed header it sits at 40 + 2 = 42, and 42 & 3 is 2.
	if (nh[optoff + 1] != 4 || (optoff & 3) != 2) {
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return false;
	}
	pkt_len = (u32)nh[optoff + 2] << 24 | (u32)nh[optoff + 3] << 16 | (u32)nh[optoff + 4] << 8 | nh[optoff + 5];
	// A length that fits the ordinary 16-bit field may not be sent as a jumbogram; the answer
	// points at the value, 2 bytes into the option.
	if (pkt_len <= IPV6_MAXPLEN) {
		icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, optoff + 2, DROP_REASON_IP_INHDR);
		return false;
	}
	// The jumbo length replaces payload_len, which must therefore be zero. Here the answer points
	// at the option's type byte.
	if (ipv6_hdr(skb)->payload_len) {
		icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, optoff, DROP_REASON_IP_INHDR);
		return false;
	}
	// The jumbo length leaves out the fixed header, so 40 bytes come off skb->len before
	// comparing.
	if (pkt_len > skb->len - IPV6_HDR_LEN) {
		kfree_skb_reason(skb, DROP_REASON_PKT_TOO_SMALL);
		return false;
	}
	// Bytes beyond the announced length are cut off: with pkt_len 70000 and skb->len 70050, the
	// packet is trimmed to 70040.
	if (skb->len > pkt_len + IPV6_HDR_LEN && skb_trim_rcsum(skb, pkt_len + IPV6_HDR_LEN)) {
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return false;
	}
	IP6CB(skb)->flags |= IP6SKB_JUMBOGRAM;
	return true;
}

// In-situ OAM: the trace gets this node's data when its namespace is known here.
static bool ipv6_hop_ioam(struct sk_buff *skb, int optoff)
{
	return ioam6_option_rcv(skb, optoff);
}

// Walks the options of the header at the transport offset, which the caller must have made wholly
// linear. On false the packet has been freed, either here or by the option's handler, so the
// caller must not free it again.
bool ipv6_options_walk(bool hopbyhop, struct sk_buff *skb, int max_count)
{
	const u8 *nh = skb_network_header(skb);
	int off = (int)exthdr_offset(skb);
	// The next-header and length bytes are not options. A header with length byte 0 is 8 bytes
	// long and leaves 6 bytes to walk.
	int len = ipv6_optlen((const struct ipv6_opt_hdr *)(nh + off)) - 2;
	bool disallow_unknowns = false;
	int tlv_count = 0, padlen = 0;

	// A negative limit sets the same count but also refuses unknown options: -8 permits eight
	// options, all of which must be known.
	if (max_count < 0) {
		disallow_unknowns = true;
		max_count = -max_count;
	}
	off += 2;
	while (len > 0) {
		int optlen;

		if (nh[off] == IPV6_TLV_PAD1) {
			// A padding run of Pad1 and PadN never reaches 8 bytes.
			if (++padlen > 7)
				goto bad;
			off++;
			len--;
			continue;
		}
		// Anything but Pad1 has a type and a length byte, so both must lie inside the header
		// before the length is read.
		if (len < 2)
			goto bad;
		// The length byte leaves out the two leading bytes; adding them gives the full step to the
		// next option.
		optlen = nh[off + 1] + 2;
		if (optlen > len)
			goto bad;
		if (nh[off] == IPV6_TLV_PADN) {
			padlen += optlen;
			if (padlen > 7)
				goto bad;
			// PadN data must be zero, so padding cannot carry hidden content.
			for (int i = 2; i < optlen; i++)
				if (nh[off + i])
					goto bad;
		} else {
			bool ok;

			// Padding is not counted against the limit, only real options are.
			if (++tlv_count > max_count)
				goto bad;
			// In a destination options header no type has a handler here, so each option goes by
			// its action bits.
			if (!hopbyhop) {
				ok = ipv6_option_unknown(skb, off, disallow_unknowns);
			} else {
				switch (nh[off]) {
				case IPV6_TLV_ROUTERALERT:
					ok = ipv6_hop_ra(skb, off);
					break;
				case IPV6_TLV_IOAM:
					ok = ipv6_hop_ioam(skb, off);
					break;
				case IPV6_TLV_JUMBO:
					ok = ipv6_hop_jumbo(skb, off);
					break;
				case IPV6_TLV_CALIPSO:
					ok = ipv6_hop_calipso(skb, off);
					break;
				default:
					ok = ipv6_option_unknown(skb, off, disallow_unknowns);
					break;
				}
			}
			if (!ok)
				return false;
			// A handler may have moved the head.
			nh = skb_network_header(skb);
			// A real option ends the padding run, so the 7-byte limit applies between options and
			// not to the header as a whole.
			padlen = 0;
		}
		off += optlen;
		len -= optlen;
	}
	if (len == 0)
		return true;
bad:
	kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
	return false;
}

// The options header must directly follow the fixed header, with the transport offset already on
// it: the pulls are measured from the network header plus 40, while the length is read through the
// transport header.
int ipv6_hopopts_parse(struct sk_buff *skb)
{
	struct net_namespace *net = exthdr_net(skb);
	unsigned int noff = (unsigned int)skb_network_offset(skb);
	int extlen;

	if (!skb_may_pull(skb, noff + IPV6_HDR_LEN + 8) ||
	    !skb_may_pull(skb, noff + IPV6_HDR_LEN + ((skb_transport_header(skb)[1] + 1u) << 3))) {
		// A header running past the packet is a header error like any other.
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return -1;
	}
	extlen = (skb_transport_header(skb)[1] + 1) << 3;
	if (extlen > exthdr_limits(net)->max_hbh_opts_len) {
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return -1;
	}
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	if (!ipv6_options_walk(true, skb, exthdr_limits(net)->max_hbh_opts_cnt))
		return -1;
	skb->transport_header = (u16)(skb->transport_header + extlen);
	// Both offsets name the header just parsed, whose first byte is the next-header value, so the
	// next protocol is read from there.
	IP6CB(skb)->lastopt = IPV6_HDR_LEN;
	IP6CB(skb)->nhoff = IPV6_HDR_LEN;
	return 1;
}

/* ---- Destination options ---- */

int ipv6_destopt_receive(struct sk_buff *skb)
{
	struct net_namespace *net = exthdr_net(skb);
	struct inet6_skb_parm *opt = IP6CB(skb);
	int extlen;

	if (!exthdr_pull(skb)) {
		exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return -1;
	}
	extlen = ipv6_optlen((const struct ipv6_opt_hdr *)skb_transport_header(skb));
	if (extlen > exthdr_limits(net)->max_dst_opts_len) {
		kfree_skb_reason(skb, DROP_REASON_NOT_SPECIFIED);
		return -1;
	}
	// dst1 holds the latest destination options header. If a routing header of an unhandled type
	// follows, exthdr_rthdr_done moves this offset to dst0, which leaves dst1 for options after
	// the route.
	opt->lastopt = opt->dst1 = (u16)exthdr_offset(skb);
	if (!ipv6_options_walk(false, skb, exthdr_limits(net)->max_dst_opts_cnt)) {
		exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
		return -1;
	}
	opt = IP6CB(skb);
	skb->transport_header = (u16)(skb->transport_header + extlen);
	opt->nhoff = opt->dst1;
	return 1;
}

/* ---- Routing headers ---- */

// The smaller of the all-devices value and the receiving device's.
static int exthdr_devconf_min(const struct sk_buff *skb, s32 ipv6_devconf::*field)
{
	// Taking the minimum means both settings must be positive for a feature to be on: all-devices
	// 1 with device 0 gives 0. A packet without a device, or a device without IPv6 state, also
	// gives 0 and so counts as off.
	struct net_namespace *net = exthdr_net(skb);
	struct inet6_dev *idev = skb->dev ? __in6_dev_get(skb->dev) : nullptr;

	if (!idev)
		return 0;
	s32 v = idev->cnf.*field;
	if (net->ipv6.devconf_all && net->ipv6.devconf_all->*field < v)
		v = net->ipv6.devconf_all->*field;
	return v;
}

// Steps over a routing header with nothing left to do: later stages find it in the control block.
static int exthdr_rthdr_done(struct sk_buff *skb, bool move_dst1)
{
	struct inet6_skb_parm *opt = IP6CB(skb);
	unsigned int off = exthdr_offset(skb);

	// The offset was read before transport_header moves, as it would otherwise name the following
	// header.
	opt->lastopt = opt->srcrt = (u16)off;
	skb->transport_header = (u16)(skb->transport_header + ipv6_optlen((const struct ipv6_opt_hdr *)skb_transport_header(skb)));
	if (move_dst1) {
		// Destination options seen so far stood before the route, so they are filed as dst0.
		opt->dst0 = opt->dst1;
		opt->dst1 = 0;
	}
	opt->nhoff = (u16)off;
	return 1;
}

// The inner packet after a spent routing header goes round reception again.
static void exthdr_decap(struct sk_buff *skb, u8 inner)
{
	// The end of the outer headers is worked out while both header offsets still describe the
	// outer packet; the resets below overwrite them.
	unsigned int end = exthdr_offset(skb) + ipv6_optlen((const struct ipv6_opt_hdr *)skb_transport_header(skb));

	skb_rcsum_removed(skb, skb_network_header(skb), end, 0);
	skb_pull(skb, (unsigned int)(skb_network_header(skb) + end - skb->data));
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	skb->encapsulation = 0;
	// The outer packet was IPv6, so the protocol only changes for an IPv4 payload.
	if (inner == NEXTHDR_IPV4)
		skb->protocol = htons(IPV6_ETHERTYPE_IP);
	// A hash not taken from the transport ports may describe the outer addresses, so it is cleared
	// and computed afresh when needed.
	if (!skb->l4_hash) {
		skb->hash = 0;
		skb->sw_hash = 0;
	}
	skb->queue_mapping = 0;
	skb_scrub_packet(skb, false);
	// Ownership passes to the receive queue here; callers return -1 at once.
	netif_rx(skb);
}

// After the destination changed: route again; a local next hop comes back as true to go round once more.
static bool exthdr_reroute(struct sk_buff *skb, struct net_namespace *net, unsigned int hlen)
{
	struct dst_entry *dst;

	// Expects skb->data at the network header, which is why both callers push first. On false the
	// packet has been consumed. On true it has been pulled by hlen, so data is back at the routing
	// header, as the callers' loop expects.
	skb_dst_drop(skb);
	ip6_route_input(skb);
	dst = skb_dst(skb);
	if (!dst) {
		kfree_skb(skb);
		return false;
	}
	// An error route still has an input handler, which takes the packet and deals with it.
	if (dst->error) {
		dst->input(skb);
		return false;
	}
	if (dst->dev->flags & IFFLAG_LOOPBACK) {
		struct ipv6_header *ip6 = ipv6_hdr(skb);

		// Without this check a route whose segments are all local addresses could circle here
		// without using up its hop limit.
		if (ip6->hop_limit <= 1) {
			exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
			icmpv6_send(skb, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
			kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
			return false;
		}
		// Every local pass costs a hop.
		skb_rcsum_removed(skb, &ip6->hop_limit, 1, 7);
		ip6->hop_limit--;
		skb_rcsum_inserted(skb, &ip6->hop_limit, 1, 7);
		skb_pull(skb, hlen);
		return true;
	}
	dst->input(skb);
	return false;
}

static void exthdr_out_discard(struct sk_buff *skb, struct net_namespace *net)
{
	exthdr_stats_inc(net, ipv6_mib::OutDiscards);
	kfree_skb(skb);
}

static int ipv6_srh_rcv(struct sk_buff *skb)
{
	struct net_namespace *net = exthdr_net(skb);
	struct seg6_srh *hdr;
	unsigned int hlen;

	if (exthdr_devconf_min(skb, &ipv6_devconf::seg6_enabled) <= 0) {
		kfree_skb(skb);
		return -1;
	}
looped_back:
	// Each pass reads the header again, since the previous one may have moved the packet head.
	hdr = (struct seg6_srh *)skb_transport_header(skb);
	if (hdr->segments_left == 0) {
		// At the last segment an encapsulated packet is unwrapped, while any other payload
		// continues as the next header of this packet.
		if (hdr->nexthdr == NEXTHDR_IPV6 || hdr->nexthdr == NEXTHDR_IPV4) {
			exthdr_decap(skb, hdr->nexthdr);
			return -1;
		}
		return exthdr_rthdr_done(skb, false);
	}
	// hdrlen counts 8-byte units after the first 8 bytes and a segment takes two of them, so
	// hdrlen / 2 bounds the list. With hdrlen 4 there are 2 segments and segments_left may be at
	// most 1, which keeps the index below in range.
	if (hdr->segments_left >= hdr->hdrlen / 2) {
		exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
		icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, (int)exthdr_offset(skb) + 3, DROP_REASON_IP_INHDR);
		return -1;
	}
	// The destination and the counter are changed in place, so the data must not be shared with a
	// clone.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		exthdr_out_discard(skb, net);
		return -1;
	}
	// Expanding the head moves the data and leaves the earlier pointer stale.
	hdr = (struct seg6_srh *)skb_transport_header(skb);
	hlen = exthdr_offset(skb);
	skb_push(skb, hlen);

	struct ipv6_header *ip6 = ipv6_hdr(skb);
	unsigned int slpos = hlen + 2; // the word holding segments left
	// Removing the old bytes and adding the new ones keeps a hardware checksum over the packet
	// valid. Type and segments left are taken together because the sum works on 16-bit words; the
	// destination starts at byte 24 of the fixed header.
	skb_rcsum_removed(skb, &hdr->type, 2, slpos);
	skb_rcsum_removed(skb, &ip6->daddr, 16, 24);
	hdr->segments_left--;
	// Segments are stored in reverse, so the decremented count is itself the index of the next
	// one.
	ip6->daddr = hdr->segments[hdr->segments_left];
	skb_rcsum_inserted(skb, &hdr->type, 2, slpos);
	skb_rcsum_inserted(skb, &ip6->daddr, 16, 24);

	if (exthdr_reroute(skb, net, hlen))
		goto looped_back;
	return -1;
}

static int ipv6_rpl_srh_rcv(struct sk_buff *skb)
{
	struct net_namespace *net = exthdr_net(skb);
	struct ipv6_rpl_sr_hdr *hdr, *ohdr, *chdr;
	unsigned int prefix, oldlen, newlen, bufhalf;
	s64 n;
	u8 *buf;

	if (exthdr_devconf_min(skb, &ipv6_devconf::rpl_seg_enabled) <= 0) {
		kfree_skb(skb);
		return -1;
	}
looped_back:
	hdr = (struct ipv6_rpl_sr_hdr *)skb_transport_header(skb);
	if (hdr->segments_left == 0) {
		if (hdr->nexthdr == NEXTHDR_IPV6) {
			exthdr_decap(skb, hdr->nexthdr);
			return -1;
		}
		return exthdr_rthdr_done(skb, false);
	}
	// n is the number of addresses before the last, each shortened by the CmprI prefix; the last
	// one is shortened by CmprE. With hdrlen 4, no padding and both prefixes 8, 32 - 0 - 8 = 24
	// bytes remain, and 24 / 8 gives n = 3, four addresses in all. A remainder means the fields
	// contradict each other.
	n = (s64)hdr->hdrlen * 8 - rpl_pad(hdr) - (16 - rpl_cmpre(hdr));
	if (n < 0 || n % (16 - rpl_cmpri(hdr))) {
		kfree_skb(skb);
		return -1;
	}
	n /= 16 - rpl_cmpri(hdr);
	// segments_left is a single byte, so no more than 255 addresses can be described.
	if (n + 1 > 255) {
		kfree_skb(skb);
		return -1;
	}
	if (hdr->segments_left > n + 1) {
		exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
		icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, (int)exthdr_offset(skb) + 3, DROP_REASON_IP_INHDR);
		return -1;
	}
	// The header is rewritten in place: a clone's data must not change under it.
	if (skb_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC)) {
		exthdr_out_discard(skb, net);
		return -1;
	}
	hdr = (struct ipv6_rpl_sr_hdr *)skb_transport_header(skb);
	hdr->segments_left--;
	// This list is stored in travel order, so the index runs upwards as the count falls. With n =
	// 3 and segments_left going from 4 to 3, i is 0, the first address.
	int i = (int)(n - hdr->segments_left);

	// Everything before the routing header (the fixed header and any options headers) is kept.
	prefix = exthdr_offset(skb);
	oldlen = ipv6_optlen(hdr);
	// One allocation has three parts: the uncompressed header, the recompressed header and the
	// saved bytes before the routing header. For n = 3 each half is 8 + 16 * 5 = 88 bytes, so with
	// a 40-byte prefix the buffer takes 216.
	bufhalf = 8 + 16 * ((unsigned int)n + 2);
	buf = (u8 *)kzalloc(2 * bufhalf + prefix, GFP_ATOMIC);
	if (!buf) {
		kfree_skb(skb);
		return -1;
	}
	ohdr = (struct ipv6_rpl_sr_hdr *)buf;
	chdr = (struct ipv6_rpl_sr_hdr *)(buf + bufhalf);
	u8 *saved = buf + 2 * bufhalf;
	struct in6_addr *segs = (struct in6_addr *)ohdr->addrs;

	// The current destination supplies the prefix bytes that the compressed addresses leave out,
	// so this must run before the destination is replaced.
	rpl_srh_decompress(ohdr, hdr, &ipv6_hdr(skb)->daddr, (unsigned char)n);
	if (ipv6_addr_is_multicast(&segs[i])) {
		kfree(buf);
		kfree_skb(skb);
		return -1;
	}
	if (ipv6_chk_rpl_srh_loop(net, segs, (unsigned char)(n + 1))) {
		kfree(buf);
		icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, 0, DROP_REASON_NOT_SPECIFIED);
		return -1;
	}
	// The edits go to a copy, because the original bytes are pulled off and may be overwritten
	// when the new header is pushed.
	memcpy(saved, skb_network_header(skb), prefix);
	struct ipv6_header *sip6 = (struct ipv6_header *)saved;
	struct in6_addr tmp = sip6->daddr;
	sip6->daddr = segs[i];
	// The next hop and the old destination trade places, so the list keeps the address just
	// visited.
	segs[i] = tmp;
	// Compression is redone against the new destination, so the shared prefix and thus the header
	// length can differ from before.
	rpl_srh_compress(chdr, ohdr, &sip6->daddr, (unsigned char)n);
	newlen = ipv6_optlen(chdr);

	// Out with the old headers, in with the new.
	skb_rcsum_removed(skb, skb_network_header(skb), prefix + oldlen, 0);
	skb_pull(skb, oldlen);
	// The link-layer header moves down in front of the new headers: it needs
	// room too. Growing by a multiple of 16 bytes keeps the IPv6 header aligned.
	unsigned int mac_len = skb_has_mac_header(skb) ? skb->mac_len : 0;
	unsigned int need = prefix + newlen + mac_len;
	if ((skb_headroom(skb) < need || skb_header_cloned(skb)) &&
	    pskb_expand_head(skb, skb_headroom(skb) < need ? (int)ALIGN(need - skb_headroom(skb), 16) : 0, 0,
			     GFP_ATOMIC)) {
		kfree(buf);
		exthdr_out_discard(skb, net);
		return -1;
	}
	// The pointer is taken after the possible expansion, and the link-layer header is moved before
	// the new headers are written: if those are longer than the old ones, they can cover the place
	// where it lay.
	const u8 *mac = skb_has_mac_header(skb) ? skb_mac_header(skb) : nullptr;
	skb_push(skb, prefix + newlen);
	if (mac) {
		memmove(skb->data - mac_len, mac, mac_len);
		skb_set_mac_header(skb, -(int)mac_len);
	}
	skb_reset_network_header(skb);
	skb_set_transport_header(skb, (int)prefix);
	memcpy(skb->data, saved, prefix);
	memcpy(skb->data + prefix, chdr, newlen);
	// The header may have changed size, so the payload length is set again, ahead of the checksum
	// that takes in the new bytes.
	ipv6_hdr(skb)->payload_len = htons((u16)(skb->len - IPV6_HDR_LEN));
	skb_rcsum_inserted(skb, skb->data, prefix + newlen, 0);
	kfree(buf);

	if (exthdr_reroute(skb, net, prefix))
		goto looped_back;
	return -1;
}

int ipv6_rthdr_receive(struct sk_buff *skb)
{
	struct net_namespace *net = exthdr_net(skb);
	struct ipv6_rt_hdr *hdr;

	if (!exthdr_pull(skb)) {
		exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
		kfree_skb(skb);
		return -1;
	}
	// Source routes are followed only for packets addressed to this host; multicast destinations
	// and frames picked up for others are refused.
	if (ipv6_addr_is_multicast(&ipv6_hdr(skb)->daddr) || skb->pkt_type != PKT_TYPE_HOST) {
		exthdr_stats_inc(net, ipv6_mib::InAddrErrors);
		kfree_skb(skb);
		return -1;
	}
	hdr = (struct ipv6_rt_hdr *)skb_transport_header(skb);
	switch (hdr->type) {
	case IPV6_SRCRT_TYPE_4:
		return ipv6_srh_rcv(skb);
	case IPV6_SRCRT_TYPE_3:
		return ipv6_rpl_srh_rcv(skb);
	default:
		break;
	}
	// A spent route of an unhandled type asks nothing of this node and is simply stepped over.
	if (hdr->segments_left == 0)
		return exthdr_rthdr_done(skb, true);
	// Source routes of types 0, 1 and 2 are not carried out.
	exthdr_stats_inc(net, ipv6_mib::InHdrErrors);
	icmpv6_param_prob_reason(skb, ICMPV6_HDR_FIELD, (int)exthdr_offset(skb) + 2, DROP_REASON_IP_INHDR);
	return -1;
}

int ipv6_nodata_receive(struct sk_buff *skb)
{
	// There is no payload to deliver, which is a normal end, so the packet is not counted as a
	// drop.
	consume_skb(skb);
	return 0;
}

static const struct inet6_protocol rthdr_protocol = {
	.handler = ipv6_rthdr_receive,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};
static const struct inet6_protocol destopt_protocol = {
	.handler = ipv6_destopt_receive,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};
static const struct inet6_protocol nodata_protocol = {
	.handler = ipv6_nodata_receive,
	.err_handler = nullptr,
	.flags = INET6_PROTO_NOPOLICY,
};

// Registers all three handlers or none: on failure the labels undo the earlier registrations in
// reverse order.
int ipv6_exthdr_handlers_init(void)
{
	if (inet6_add_protocol(&rthdr_protocol, NEXTHDR_ROUTING))
		return -1;
	if (inet6_add_protocol(&destopt_protocol, NEXTHDR_DEST))
		goto out_rthdr;
	if (inet6_add_protocol(&nodata_protocol, NEXTHDR_NONE))
		goto out_destopt;
	return 0;

out_destopt:
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
out_rthdr:
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
	return -1;
}

void ipv6_exthdr_handlers_exit(void)
{
	inet6_del_protocol(&nodata_protocol, NEXTHDR_NONE);
	inet6_del_protocol(&destopt_protocol, NEXTHDR_DEST);
	inet6_del_protocol(&rthdr_protocol, NEXTHDR_ROUTING);
}

/* ---- Transmit option blocks ---- */

// Writes hdr in front of the packet, chaining it to what follows through *proto.
static void ipv6_push_one_header(struct sk_buff *skb, u8 *proto, u8 type, const struct ipv6_opt_hdr *hdr)
{
	// The skb needs enough headroom for the header, as skb_push does not grow it.
	struct ipv6_opt_hdr *h = (struct ipv6_opt_hdr *)skb_push(skb, ipv6_optlen(hdr));

	memcpy(h, hdr, ipv6_optlen(hdr));
	h->nexthdr = *proto;
	*proto = type;
}

static void ipv6_push_rthdr0(struct sk_buff *skb, u8 *proto, const struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	// With a template list {A, B} and final destination D, the packet carries {B, D} and *addr_p
	// ends up pointing at A. That pointer leads into the option block, which must stay alive until
	// the address has been written to the fixed header.
	const struct rt0_hdr *tmpl = (const struct rt0_hdr *)opt;
	struct rt0_hdr *phdr = (struct rt0_hdr *)skb_push(skb, ipv6_optlen(opt));
	int hops = opt->hdrlen / 2;

	memcpy(phdr, tmpl, sizeof(struct rt0_hdr));
	// The list moves up by one: the final destination last, the first hop into the fixed header.
	if (hops > 1)
		memcpy(phdr->addr, tmpl->addr + 1, (hops - 1) * sizeof(struct in6_addr));
	if (hops > 0) {
		phdr->addr[hops - 1] = **addr_p;
		*addr_p = (struct in6_addr *)tmpl->addr;
	}
	phdr->rt_hdr.nexthdr = *proto;
	*proto = NEXTHDR_ROUTING;
}

static void ipv6_push_rthdr4(struct sk_buff *skb, u8 *proto, const struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	// The list is in reverse order, so the final destination goes into slot 0 and the other slots
	// are copied as they are. The first hop, at segments_left, becomes the address for the fixed
	// header and points into the option block.
	const struct seg6_srh *tmpl = (const struct seg6_srh *)opt;
	struct seg6_srh *sr = (struct seg6_srh *)skb_push(skb, ipv6_optlen(opt));
	int hops = tmpl->last_entry + 1;

	memcpy(sr, tmpl, sizeof(struct seg6_srh));
	if (hops > 1)
		memcpy(sr->segments + 1, tmpl->segments + 1, (hops - 1) * sizeof(struct in6_addr));
	sr->segments[0] = **addr_p;
	*addr_p = (struct in6_addr *)&tmpl->segments[tmpl->segments_left];
	// The TLV area after the list travels unchanged.
	if (tmpl->hdrlen > 2 * hops) {
		// For example, last_entry 1 and hdrlen 6 give 2 segments, so the TLVs start at (1 + 4) * 8
		// = 40 and run for (6 - 4) * 8 = 16 bytes.
		int tlvs_offset = (1 + 2 * hops) * 8;
		int tlvs_length = (tmpl->hdrlen - 2 * hops) * 8;

		memcpy((u8 *)sr + tlvs_offset, (const u8 *)tmpl + tlvs_offset, tlvs_length);
	}
	sr->nexthdr = *proto;
	*proto = NEXTHDR_ROUTING;
}

static void ipv6_push_rthdr(struct sk_buff *skb, u8 *proto, const struct ipv6_rt_hdr *opt, struct in6_addr **addr_p)
{
	switch (opt->type) {
	case IPV6_SRCRT_TYPE_0:
	case 1:
	case IPV6_SRCRT_TYPE_2:
		ipv6_push_rthdr0(skb, proto, opt, addr_p);
		break;
	case IPV6_SRCRT_TYPE_4:
		ipv6_push_rthdr4(skb, proto, opt, addr_p);
		break;
	// Any other type pushes nothing and leaves both the proto chain and the destination alone.
	default:
		break;
	}
}

// Each push lands in front of the last, so the wire order is hop-by-hop, destination options for
// the route, then routing header. dst0opt is sent only together with a route.
void ipv6_push_unfrag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto, struct in6_addr **daddr,
			   struct in6_addr *)
{
	if (opt->srcrt) {
		ipv6_push_rthdr(skb, proto, opt->srcrt, daddr);
		// Options for each hop of the route go before it.
		if (opt->dst0opt)
			ipv6_push_one_header(skb, proto, NEXTHDR_DEST, opt->dst0opt);
	}
	if (opt->hopopt)
		ipv6_push_one_header(skb, proto, NEXTHDR_HOP, opt->hopopt);
}

// Must run before ipv6_push_unfrag_opts, so that these options end up behind the routing header
// and next to the payload.
void ipv6_push_frag_opts(struct sk_buff *skb, struct ipv6_txoptions *opt, u8 *proto)
{
	if (opt->dst1opt)
		ipv6_push_one_header(skb, proto, NEXTHDR_DEST, opt->dst1opt);
}

// Moves a header pointer of src into the copy at dst.
template <typename T> static T *txopt_moved(T *p, const struct ipv6_txoptions *src, struct ipv6_txoptions *dst)
{
	// Keeps the header's distance from the start of the block, which holds only if the headers lie
	// in the same allocation as the struct.
	return p ? (T *)((u8 *)dst + ((const u8 *)p - (const u8 *)src)) : nullptr;
}

struct ipv6_txoptions *ipv6_dup_options(struct sock *sk, struct ipv6_txoptions *opt)
{
	struct ipv6_txoptions *opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, opt->tot_len, GFP_ATOMIC);

	if (opt2) {
		// The copied pointers still lead into the old block and the copied count belongs to its
		// users, so both are replaced. Returns null when the allocation fails.
		memcpy(opt2, opt, opt->tot_len);
		refcount_set(&opt2->refcnt, 1);
		opt2->hopopt = txopt_moved(opt->hopopt, opt, opt2);
		opt2->dst0opt = txopt_moved(opt->dst0opt, opt, opt2);
		opt2->srcrt = txopt_moved(opt->srcrt, opt, opt2);
		opt2->dst1opt = txopt_moved(opt->dst1opt, opt, opt2);
	}
	return opt2;
}

static int txopt_len(const void *hdr) { return hdr ? ipv6_optlen((const struct ipv6_opt_hdr *)hdr) : 0; }

// Copies one header into place: the slot takes the new header when its selector was named.
static void ipv6_renew_option(int renewtype, struct ipv6_opt_hdr **dest, struct ipv6_opt_hdr *old,
			      struct ipv6_opt_hdr *newopt, int newtype, char **p)
{
	// A selected slot with a null newopt ends up empty, which is how one header is removed while
	// the others are kept.
	struct ipv6_opt_hdr *src = renewtype == newtype ? newopt : old;

	if (!src)
		return;
	memcpy(*p, src, ipv6_optlen(src));
	*dest = (struct ipv6_opt_hdr *)*p;
	*p += ipv6_optlen(src);
}

// Builds a new block and leaves opt untouched. Callers must tell three results apart: a block
// holding one reference, null when no headers remain, and an ERR_PTR when memory runs out.
struct ipv6_txoptions *ipv6_renew_options(struct sock *sk, struct ipv6_txoptions *opt, int newtype,
					  struct ipv6_opt_hdr *newopt)
{
	struct ipv6_txoptions *opt2;
	int tot_len = 0;
	char *p;

	// The slot being replaced is left out of the sum; newopt's length is added once afterwards.
	if (opt) {
		if (newtype != IPV6_HOPOPTS)
			tot_len += txopt_len(opt->hopopt);
		if (newtype != IPV6_RTHDRDSTOPTS)
			tot_len += txopt_len(opt->dst0opt);
		if (newtype != IPV6_RTHDR)
			tot_len += txopt_len(opt->srcrt);
		if (newtype != IPV6_DSTOPTS)
			tot_len += txopt_len(opt->dst1opt);
	}
	if (newopt)
		tot_len += ipv6_optlen(newopt);
	if (!tot_len)
		return nullptr;

	tot_len += sizeof(*opt2);
	opt2 = (struct ipv6_txoptions *)sock_kmalloc(sk, tot_len, GFP_ATOMIC);
	if (!opt2)
		return (struct ipv6_txoptions *)ERR_PTR(-ENOBUFS);
	memset(opt2, 0, tot_len);
	refcount_set(&opt2->refcnt, 1);
	opt2->tot_len = tot_len;
	// Headers are packed straight after the struct, and each copy advances p to the next free
	// byte. One allocation with tot_len as its size is what lets ipv6_dup_options copy the block
	// whole.
	p = (char *)(opt2 + 1);

	ipv6_renew_option(IPV6_HOPOPTS, &opt2->hopopt, opt ? opt->hopopt : nullptr, newopt, newtype, &p);
	ipv6_renew_option(IPV6_RTHDRDSTOPTS, &opt2->dst0opt, opt ? opt->dst0opt : nullptr, newopt, newtype, &p);
	ipv6_renew_option(IPV6_RTHDR, (struct ipv6_opt_hdr **)&opt2->srcrt,
			  opt ? (struct ipv6_opt_hdr *)opt->srcrt : nullptr, newopt, newtype, &p);
	ipv6_renew_option(IPV6_DSTOPTS, &opt2->dst1opt, opt ? opt->dst1opt : nullptr, newopt, newtype, &p);

	// The lengths are split as the push functions split the headers: opt_nflen covers what
	// ipv6_push_unfrag_opts writes, opt_flen what ipv6_push_frag_opts writes.
	opt2->opt_nflen = (u16)(txopt_len(opt2->hopopt) + txopt_len(opt2->dst0opt) + txopt_len(opt2->srcrt));
	opt2->opt_flen = (u16)txopt_len(opt2->dst1opt);
	return opt2;
}

struct ipv6_txoptions *__ipv6_fixup_options(struct ipv6_txoptions *opt_space, struct ipv6_txoptions *opt)
{
	// Options for the hops of a route mean nothing without the route.
	if (opt->dst0opt && !opt->srcrt) {
		// A shared block is not modified; the struct alone is copied to opt_space. The copy's
		// header pointers still lead into the original, which must outlive it.
		if (opt_space != opt) {
			memcpy(opt_space, opt, sizeof(*opt_space));
			opt = opt_space;
		}
		// The length is reduced while dst0opt is still set, so that the space reserved matches
		// what is pushed.
		opt->opt_nflen = (u16)(opt->opt_nflen - ipv6_optlen(opt->dst0opt));
		opt->dst0opt = nullptr;
	}
	return opt;
}

struct in6_addr *fl6_update_dst(struct flowi6 *fl6, const struct ipv6_txoptions *opt, struct in6_addr *orig)
{
	// Points the flow at the route's first hop, so that the lookup leads there, and returns orig
	// holding the final destination. Null means the flow was left unchanged, either for lack of a
	// route or because its type is not handled.
	if (!opt || !opt->srcrt)
		return nullptr;
	*orig = fl6->daddr;
	switch (opt->srcrt->type) {
	case IPV6_SRCRT_TYPE_0:
	case 1:
	case IPV6_SRCRT_TYPE_2:
		fl6->daddr = *((const struct rt0_hdr *)opt->srcrt)->addr;
		break;
	case IPV6_SRCRT_TYPE_4: {
		const struct seg6_srh *srh = (const struct seg6_srh *)opt->srcrt;
		fl6->daddr = srh->segments[srh->segments_left];
		break;
	}
	default:
		return nullptr;
	}
	return orig;
}
