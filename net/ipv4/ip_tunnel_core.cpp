// Code every IP tunnel shares: the outer IPv4 header on send, removing a
// tunnel header on receive, offload state, "too big" replies for bridged
// tunnels, tunnel link attributes, and the route encapsulations that carry
// tunnel metadata ("IP" and "IPv6").
#include <net/ip_tunnels.h>
#include <net/dst_metadata.h>
#include <net/lwtunnel.h>
#include <net/netlink.h>
#include <net/ip.h>
#include <net/gso.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/ipv6.h>
#include <zelvo/netdevice.h>
#include <zelvo/etherdevice.h>
#include <zelvo/if_vlan.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/jump_label.h>
#include <uapi/ipv6.h>
#include <uapi/in.h>

// Prepares packets for tunnel transmission, strips tunnel headers on receipt, checks packets
// against the tunnel path MTU, and turns netlink attributes into tunnel settings and back. On
// send, iptunnel_handle_offloads records the inner header positions that iptunnel_xmit later uses
// for its accounting, so it has to run before the outer headers go on. skb_tunnel_check_pmtu may
// rewrite an oversized packet into an ICMP or ICMPv6 error addressed to its sender. For routes,
// iptun_build stores an ip_tunnel_info with its options directly behind it, and the fill, size and
// compare callbacks read that same block. The option parser, iptun_fill_opts and iptun_opts_nlsize
// must therefore agree on one layout.
const struct ip_tunnel_encap_ops *iptun_encaps[MAX_IPTUN_ENCAP_OPS];
const struct ip_tunnel_encap_ops *ip6tun_encaps[MAX_IPTUN_ENCAP_OPS];

/* ---- Metadata users ---- */

struct static_key ip_tunnel_metadata_cnt = STATIC_KEY_INIT_FALSE;

void ip_tunnel_need_metadata(void) { static_key_fast_inc_not_disabled(&ip_tunnel_metadata_cnt); }

void ip_tunnel_unneed_metadata(void) { static_key_slow_dec(&ip_tunnel_metadata_cnt); }

/* ---- Send and receive ---- */

#define IP_DF_BIT 0x4000
#define ETH_HLEN_ 14

// Pushes a 20-byte outer IPv4 header, hands the packet to ip_local_out and charges the result to
// the device the skb arrived with. Total length and header checksum are not filled in here. df is
// in network byte order and is copied into frag_off unless the route's MTU is locked.
void iptunnel_xmit(struct sock *sk, struct ipv4_route *rt, struct sk_buff *skb, __be32 src, __be32 dst, u8 proto,
		   u8 tos, u8 ttl, __be16 df, bool xnet)
{
	// Counts from the inner network header on, so tunnel headers already pushed are left out. With
	// 8 bytes of UDP, 8 of VXLAN and 14 of Ethernet in front, a length of 1530 counts as 1500.
	// Length and device are read now because the skb no longer belongs to this function after
	// ip_local_out.
	int pkt_len = (int)skb->len - skb_inner_network_offset(skb);
	struct net_namespace *net = dev_net(rt->dst.dev);
	struct net_device *dev = skb->dev;

	skb_scrub_packet(skb, xnet);
	// A hash not taken from the transport header may not describe the flow once the packet is
	// wrapped, so it is dropped and can be computed again. An L4 hash stays and keeps the inner
	// flow recognisable.
	if (!skb->l4_hash)
		skb->hash = 0, skb->sw_hash = 0;
	// Must follow the scrub, which drops whatever route the packet carried before.
	skb_dst_set(skb, &rt->dst);
	// The IP layer reads cb as its own ip_skb_cb; bytes left by an earlier layer would be taken
	// for IP options or flags.
	memset(skb->cb, 0, sizeof(struct ip_skb_cb));

	skb_push(skb, sizeof(struct ipv4_header));
	skb_reset_network_header(skb);
	struct ipv4_header *iph = ipv4_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	// A locked MTU means path MTU discovery may not adjust this route, so DF is cleared and
	// routers may fragment the outer packet. The lock can come from the route itself or from its
	// metrics.
	bool locked = rt->rt_mtu_locked || (dst_metric_raw(&rt->dst, RTAX_LOCK) & (1u << RTAX_MTU));
	iph->frag_off = locked ? 0 : df;
	iph->protocol = proto;
	iph->tos = tos;
	iph->daddr = dst;
	iph->saddr = src;
	iph->ttl = ttl;
	// Every segment cut from a GSO packet needs its own IP ID, so as many IDs are reserved as
	// there are segments. A count of 0 is raised to 1.
	int segs = skb_is_gso(skb) ? skb_shinfo(skb)->gso_segs : 1;
	__ip_select_ident(net, iph, segs ? segs : 1);

	int err = ip_local_out(net, sk, skb);
	if (!dev)
		return;
	// Congestion notification counts as sent.
	if (err < 0 && err != -EBUSY)
		pkt_len = 0;
	if (pkt_len > 0) {
		dev->legacy_stats.tx_bytes += (unsigned long)pkt_len;
		dev->legacy_stats.tx_packets++;
	} else if (pkt_len < 0) {
		dev->legacy_stats.tx_errors++;
		dev->legacy_stats.tx_aborted_errors++;
	} else {
		dev->legacy_stats.tx_dropped++;
	}
}

// Removes hdr_len bytes of tunnel header and makes the skb look like a freshly received inner
// packet. Returns 0 or a negative error; a later failure leaves the header already pulled, so the
// caller cannot go on using the packet as it was.
int __iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto, bool raw_proto, bool xnet)
{
	if (!skb_may_pull(skb, (unsigned int)hdr_len))
		return -ENOMEM;
	// Also takes the removed bytes out of a checksum the device computed over the whole packet,
	// which would otherwise no longer match the data.
	skb_pull_rcsum(skb, (unsigned int)hdr_len);

	// For bridged Ethernet payloads the real protocol sits in the inner Ethernet header, which has
	// to be in the linear area before it is read. raw_proto skips this and keeps inner_proto as
	// given.
	if (!raw_proto && inner_proto == htons(ETHERTYPE_TEB)) {
		if (!skb_may_pull(skb, ETH_HLEN_))
			return -ENOMEM;
		__be16 type;
		memcpy(&type, skb->data + 12, sizeof(type));
		// Values from 1536 up are EtherTypes, smaller ones are 802.3 lengths. 0x0800 (2048) is
		// kept as the protocol, while 60 is a length and gives 0x0004, the 802.2 frame marker.
		skb->protocol = ntohs(type) >= 1536 ? type : htons(0x0004);
	} else {
		skb->protocol = inner_proto;
	}

	if (!skb->l4_hash)
		skb->hash = 0, skb->sw_hash = 0;
	// The tag and the receive queue belonged to the outer packet and must not be applied to the
	// inner one.
	__vlan_hwaccel_clear_tag(skb);
	skb->queue_mapping = 0;
	skb_scrub_packet(skb, xnet);

	if (skb_is_gso(skb)) {
		// gso_type lives in the shared info that clones have in common, so a cloned header needs a
		// private copy before the tunnel bits are cleared. Otherwise another holder of the data
		// would see its offload type change.
		if (skb_header_cloned(skb)) {
			int err = pskb_expand_head(skb, 0, 0, GFP_ATOMIC);
			if (err)
				return err;
		}
		skb_shinfo(skb)->gso_type &= ~(SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPXIP4 | SKB_GSO_IPXIP6 |
					       SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM);
	}
	skb->encapsulation = 0;
	return 0;
}

// Call this before pushing outer headers: the first encapsulation records the current header
// positions as the inner ones. An skb already marked as encapsulated keeps its recorded positions.
// Returns 0, or -ENOMEM if a cloned GSO header cannot be copied.
int iptunnel_handle_offloads(struct sk_buff *skb, int gso_type_mask)
{
	if (!skb->encapsulation) {
		skb_reset_inner_headers(skb);
		skb->encapsulation = 1;
	}
	if (skb_is_gso(skb)) {
		if (skb_header_cloned(skb) && pskb_expand_head(skb, 0, 0, GFP_ATOMIC))
			return -ENOMEM;
		// Adds the tunnel type to the existing segmentation type, so the device knows both how to
		// split the payload and which outer headers to repeat.
		skb_shinfo(skb)->gso_type |= (unsigned int)gso_type_mask;
		return 0;
	}
	// Without a partial checksum nothing is left for the device to finish.
	if (skb->ip_summed != CSUM_PARTIAL) {
		skb->ip_summed = CSUM_NONE;
		skb->encapsulation = 0;
	}
	return 0;
}

// Builds transmit metadata that answers a received packet: the sender's address becomes the
// destination, while tunnel ID, flags and options are carried over. Returns null for missing
// metadata, for another metadata type, for metadata already meant for transmit, or when allocation
// fails. The source address is not filled in from the received packet.
struct metadata_dst *iptunnel_metadata_reply(struct metadata_dst *md, gfp_t flags)
{
	if (!md || md->type != METADATA_IP_TUNNEL || (md->u.tun_info.mode & IP_TUNNEL_INFO_TX))
		return nullptr;
	const struct ip_tunnel_info *src = &md->u.tun_info;
	// Sized for the options as well, because they are stored directly behind the ip_tunnel_info
	// and copied there below.
	struct metadata_dst *res = metadata_dst_alloc(src->options_len, METADATA_IP_TUNNEL, flags);
	if (!res)
		return nullptr;
	struct ip_tunnel_info *dst = &res->u.tun_info;
	dst->key.tun_id = src->key.tun_id;
	if (src->mode & IP_TUNNEL_INFO_IPV6)
		memcpy(&dst->key.u.ipv6.dst, &src->key.u.ipv6.src, sizeof(struct in6_addr));
	else
		dst->key.u.ipv4.dst = src->key.u.ipv4.src;
	dst->key.tun_flags = src->key.tun_flags;
	dst->mode = src->mode | IP_TUNNEL_INFO_TX;
	dst->options_len = src->options_len;
	memcpy(dst + 1, src + 1, src->options_len);
	return res;
}

// Derives the protocol from the version nibble, since a layer 3 tunnel has no link header naming
// it. Returns 0 if the network header lies before the buffer, if fewer than 20 (IPv4) or 40 (IPv6)
// linear bytes follow it, or if the version is neither 4 nor 6.
__be16 ip_tunnel_parse_protocol(const struct sk_buff *skb)
{
	const u8 *nh = skb_network_header(skb);
	if (nh < skb->head)
		return 0;
	unsigned int avail = (unsigned int)(skb_tail_pointer(skb) > nh ? skb_tail_pointer(skb) - nh : 0);
	if (avail >= 20 && (nh[0] >> 4) == 4)
		return htons(ETHERTYPE_IPV4);
	if (avail >= 40 && (nh[0] >> 4) == 6)
		return htons(ETHERTYPE_IPV6);
	return 0;
}

const struct header_ops ip_tunnel_header_ops = {
	.create = nullptr,
	.parse = nullptr,
	.cache = nullptr,
	.cache_update = nullptr,
	.validate = nullptr,
	.parse_protocol = ip_tunnel_parse_protocol,
};

/* ---- Path MTU check with replies built in place ---- */

static u32 dst_mtu_of(const struct dst_entry *dst) { return dst->ops->mtu(dst); }

// The bytes the reply is built from, pulled into the head and made private.
static bool tunnel_reply_prepare(struct sk_buff *skb, unsigned int need, unsigned int headroom, unsigned int trim,
				 u8 *eth_save)
{
	// On entry data points at the Ethernet header, so need covers that header plus the fixed IP
	// header. Pulling may move the buffer, which makes header pointers taken earlier stale.
	if (!skb_may_pull(skb, need))
		return false;
	skb_shinfo(skb)->gso_size = 0;
	skb_shinfo(skb)->gso_segs = 0;
	skb_shinfo(skb)->gso_type = 0;
	// The headers pushed later are written over the bytes where this Ethernet header sits, so it
	// is saved first.
	memcpy(eth_save, skb_mac_header(skb), ETH_HLEN_);
	skb_pull(skb, ETH_HLEN_);
	skb_reset_network_header(skb);
	if (skb->len > trim)
		skb_trim_paged(skb, trim);
	// The reply is written in front of the quoted packet. The head is reallocated when room is
	// short or when a clone shares the headers, since the writes would otherwise show up in the
	// clone.
	int delta = (int)headroom - (int)skb_headroom(skb);
	if ((delta > 0 || skb_header_cloned(skb)) &&
	    pskb_expand_head(skb, delta > 0 ? (unsigned int)delta : 0, 0, GFP_ATOMIC))
		return false;
	return true;
}

// The link header of the reply: back to where the packet came from.
static void tunnel_reply_eth(struct sk_buff *skb, const u8 *eth_save)
{
	u8 *eth = (u8 *)skb_push(skb, ETH_HLEN_);
	skb_reset_mac_header(skb);
	// Bytes 6 to 11 hold the old source MAC, which becomes the destination, and the old
	// destination becomes the source. The EtherType stays, because the reply uses the same IP
	// version as the packet it answers.
	memcpy(eth, eth_save + 6, 6);
	memcpy(eth + 6, eth_save, 6);
	memcpy(eth + 12, eth_save + 12, 2);
	skb->ip_summed = CSUM_NONE;
}

static bool ipv4_addr_multicast(__be32 a) { return (ntohl(a) & 0xf0000000u) == 0xe0000000u; }

// Turns the packet into "destination unreachable, fragmentation needed" (type 3, code 4), quoting
// its own beginning. Returns the length of the finished frame including Ethernet, or -EINVAL if
// the buffer cannot be prepared.
static int iptunnel_pmtud_build_icmp(struct sk_buff *skb, int mtu)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	u8 eth[ETH_HLEN_];

	// Reserves 42 bytes of headroom (14 + 20 + 8) and quotes at most 548 bytes. 548 + 8 + 20 gives
	// an IP packet of 576 bytes, or 590 with the Ethernet header.
	if (!tunnel_reply_prepare(skb, ETH_HLEN_ + sizeof(struct ipv4_header), ETH_HLEN_ + 20 + 8, 576 - 20 - 8, eth))
		return -EINVAL;
	// Read again because the preparation may have moved the buffer. The fields are then copied
	// out, since the pushes below overwrite the old header area.
	iph = ipv4_hdr(skb);
	__be32 saddr = iph->saddr, daddr = iph->daddr;
	u8 ttl = iph->ttl;

	u8 *icmp = (u8 *)skb_push(skb, 8);
	icmp[0] = 3;
	icmp[1] = 4;
	// The checksum field has to be zero while the sum over ICMP header and quoted data is taken.
	// It is filled in only after the MTU is in place, as the MTU is part of the sum.
	icmp[2] = icmp[3] = 0;
	icmp[4] = icmp[5] = 0;
	__be16 nmtu = htons((u16)mtu);
	memcpy(icmp + 6, &nmtu, 2);
	__sum16 csum = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
	memcpy(icmp + 2, &csum, 2);
	skb_reset_transport_header(skb);

	auto *niph = (struct ipv4_header *)skb_push(skb, sizeof(struct ipv4_header));
	skb_reset_network_header(skb);
	niph->version = 4;
	niph->ihl = 5;
	niph->tos = 0;
	niph->tot_len = htons((u16)skb->len);
	niph->id = 0;
	niph->frag_off = htons(IP_DF_BIT);
	niph->ttl = ttl;
	niph->protocol = IPPROTO_ICMP;
	// The reply claims to come from the packet's original destination, so the sender can match it
	// to its own traffic.
	niph->saddr = daddr;
	niph->daddr = saddr;
	ip_send_check(niph);
	tunnel_reply_eth(skb, eth);
	return (int)skb->len;
}

// Decides whether an IPv4 packet may be answered with an error; 0 means no reply was built. An MTU
// below 576 is not reported.
static int iptunnel_pmtud_check_icmp(struct sk_buff *skb, int mtu)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	// frag_off must equal DF exactly. That leaves out packets that may be fragmented, and also
	// fragments, so the ICMP type read below really sits at the start of the payload.
	if (mtu < 576 || iph->frag_off != htons(IP_DF_BIT))
		return 0;
	// No error goes out for broadcast or multicast destinations, nor to a source that does not
	// name a single reachable host: zero, broadcast, loopback or multicast.
	if (iph->daddr == htonl(0xffffffffu) || ipv4_addr_multicast(iph->daddr))
		return 0;
	if (!iph->saddr || iph->saddr == htonl(0xffffffffu) || (ntohl(iph->saddr) >> 24) == 127 ||
	    ipv4_addr_multicast(iph->saddr))
		return 0;
	if (iph->protocol == IPPROTO_ICMP) {
		// Uses ihl so that IP options are skipped: ihl 6 puts the ICMP type 24 bytes after the
		// start of the header.
		unsigned int off = (unsigned int)skb_network_offset(skb) + iph->ihl * 4u;
		u8 type;
		if (skb_copy_bits(skb, (int)off, &type, 1))
			return 0;
		// Errors are never answered with errors.
		if (type == 3 || type == 4 || type == 5 || type == 11 || type == 12)
			return 0;
	}
	return iptunnel_pmtud_build_icmp(skb, mtu);
}

#define IPPROTO_ICMPV6_NR 58
#define IPV6_NEXTHDR_FRAGMENT 44

static bool ipv6_ext_hdr(u8 nexthdr)
{
	return nexthdr == 0 || nexthdr == 43 || nexthdr == IPV6_NEXTHDR_FRAGMENT || nexthdr == 51 || nexthdr == 50 ||
	       nexthdr == 60 || nexthdr == 59;
}

// Walks the extension headers from off: the upper protocol's offset, or -1.
static int ipv6_skip_ext(const struct sk_buff *skb, int off, u8 *nexthdrp, __be16 *frag_offp)
{
	// On success nexthdrp receives the protocol found at the returned offset. On -1 it keeps its
	// old value, and frag_offp may already have been set.
	u8 nexthdr = *nexthdrp;

	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		u8 hdr[2];
		unsigned int hdrlen;

		// "No next header" ends the chain without an upper protocol, so there is no offset to
		// return.
		if (nexthdr == 59)
			return -1;
		if (skb_copy_bits(skb, off, hdr, 2))
			return -1;
		if (nexthdr == IPV6_NEXTHDR_FRAGMENT) {
			__be16 fo;
			if (skb_copy_bits(skb, off + 2, &fo, 2))
				return -1;
			*frag_offp = fo & htons(0xfff8);
			// Only the first fragment holds the upper header. For a later one the walk stops at
			// the fragment header and the nonzero offset tells the caller.
			if (*frag_offp)
				break;
			hdrlen = 8;
		} else if (nexthdr == 51) {
			// The authentication header counts its length in 4-byte units minus 2: a length byte
			// of 4 gives 24 bytes.
			hdrlen = (hdr[1] + 2u) << 2;
		} else {
			// Other headers count 8-byte units beyond the first: 0 means 8 bytes, 1 means 16.
			hdrlen = (hdr[1] + 1u) << 3;
		}
		nexthdr = hdr[0];
		off += (int)hdrlen;
	}
	*nexthdrp = nexthdr;
	return off;
}

// The IPv6 counterpart of iptunnel_pmtud_build_icmp: writes a "packet too big" message (type 2)
// with the MTU as a 32-bit field, and returns the frame length or -EINVAL.
static int iptunnel_pmtud_build_icmpv6(struct sk_buff *skb, int mtu)
{
	u8 eth[ETH_HLEN_];

	// Reserves 62 bytes of headroom (14 + 40 + 8) and quotes at most 1232 bytes, so the IPv6 reply
	// stays within the minimum MTU of 1280.
	if (!tunnel_reply_prepare(skb, ETH_HLEN_ + sizeof(struct ipv6_header), ETH_HLEN_ + 40 + 8, 1280 - 40 - 8, eth))
		return -EINVAL;
	const struct ipv6_header *ip6 = (const struct ipv6_header *)skb_network_header(skb);
	struct in6_addr saddr = ip6->saddr, daddr = ip6->daddr;
	u8 hop = ip6->hop_limit;

	u8 *icmp = (u8 *)skb_push(skb, 8);
	icmp[0] = 2;
	icmp[1] = 0;
	icmp[2] = icmp[3] = 0;
	__be32 nmtu = htonl((u32)mtu);
	memcpy(icmp + 4, &nmtu, 4);
	skb_reset_transport_header(skb);
	// Taken before the IPv6 header is pushed, so it covers just the ICMPv6 message. Both the
	// pseudo header and payload_len need that length.
	u32 plen = skb->len;
	__wsum sum = skb_checksum(skb, 0, (int)plen, 0);
	// Unlike ICMP over IPv4, the ICMPv6 checksum also covers the addresses, in the roles they have
	// in the reply.
	__sum16 csum = csum_ipv6_magic(&daddr, &saddr, plen, IPPROTO_ICMPV6_NR, sum);
	memcpy(icmp + 2, &csum, 2);

	auto *nip6 = (struct ipv6_header *)skb_push(skb, sizeof(struct ipv6_header));
	skb_reset_network_header(skb);
	nip6->vtc_flow = htonl(0x60000000u);
	nip6->payload_len = htons((u16)plen);
	nip6->nexthdr = IPPROTO_ICMPV6_NR;
	nip6->hop_limit = hop;
	nip6->saddr = daddr;
	nip6->daddr = saddr;
	tunnel_reply_eth(skb, eth);
	return (int)skb->len;
}

// The IPv6 reply rules; 0 means no reply was built. An MTU below 1280 is not reported, because
// every IPv6 link must carry packets of that size.
static int iptunnel_pmtud_check_icmpv6(struct sk_buff *skb, int mtu)
{
	const struct ipv6_header *ip6 = (const struct ipv6_header *)skb_network_header(skb);

	if (mtu < 1280)
		return 0;
	int type = ipv6_addr_type(&ip6->saddr);
	if (type == IPV6_ADDR_ANY || (type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_LOOPBACK)))
		return 0;
	u8 proto = ip6->nexthdr;
	__be16 frag_off;
	int off = ipv6_skip_ext(skb, skb_network_offset(skb) + (int)sizeof(struct ipv6_header), &proto, &frag_off);
	// A broken header chain or a later fragment gets no reply, since the upper protocol cannot be
	// inspected and might itself be an error message.
	if (off < 0 || frag_off)
		return 0;
	if (proto == IPPROTO_ICMPV6_NR) {
		u8 t;
		if (skb_copy_bits(skb, off, &t, 1))
			return 0;
		// Errors and redirects are never answered.
		if (t == 1 || t == 2 || t == 3 || t == 4 || t == 137)
			return 0;
	}
	return iptunnel_pmtud_build_icmpv6(skb, mtu);
}

// Returns 0 if the packet fits or no reply was made, the reply's frame length if the skb was
// rewritten into one, or a negative error. After a positive result the skb no longer holds the
// original packet, and the caller has to send it back instead of into the tunnel.
int skb_tunnel_check_pmtu(struct sk_buff *skb, struct dst_entry *encap_dst, int headroom, bool reply)
{
	// headroom is what the tunnel adds. An outer MTU of 1500 with 50 bytes of overhead leaves 1450
	// for the inner packet.
	int mtu = (int)dst_mtu_of(encap_dst) - headroom;

	// A GSO packet is judged by the size of its segments, as its total length is larger than what
	// goes on the wire. Other packets are measured from the network header, so a link header does
	// not count.
	if ((skb_is_gso(skb) && skb_gso_validate_network_len(skb, (unsigned int)mtu)) ||
	    (!skb_is_gso(skb) && (int)(skb->len - (unsigned int)skb_network_offset(skb)) <= mtu))
		return 0;

	// Tells the packet's own route about the smaller MTU, so local senders can adapt even when no
	// reply is requested.
	struct dst_entry *own = skb_dst(skb);
	if (own && own->ops->update_pmtu)
		own->ops->update_pmtu(own, nullptr, skb, (u32)mtu, false);

	if (!reply)
		return 0;
	if (skb->protocol == htons(ETHERTYPE_IPV4))
		return iptunnel_pmtud_check_icmp(skb, mtu);
	if (skb->protocol == htons(ETHERTYPE_IPV6))
		return iptunnel_pmtud_check_icmpv6(skb, mtu);
	return 0;
}

/* ---- Tunnel link attributes ---- */

void ip_tunnel_netlink_parms(struct nlattr *data[], struct ip_tunnel_parm *parms)
{
	// Only attributes that are present overwrite a field; the others keep what the caller put into
	// parms. The one default applied here is DF, at the end.
	if (data[IFLA_IPTUN_LINK])
		parms->link = (int)nla_get_u32(data[IFLA_IPTUN_LINK]);
	if (data[IFLA_IPTUN_LOCAL])
		parms->iph.saddr = nla_get_in_addr(data[IFLA_IPTUN_LOCAL]);
	if (data[IFLA_IPTUN_REMOTE])
		parms->iph.daddr = nla_get_in_addr(data[IFLA_IPTUN_REMOTE]);
	if (data[IFLA_IPTUN_TTL]) {
		parms->iph.ttl = *(const u8 *)nla_data(data[IFLA_IPTUN_TTL]);
		// A fixed TTL needs path MTU discovery: the packet must not be fragmented on the way.
		if (parms->iph.ttl)
			parms->iph.frag_off = htons(IP_DF_BIT);
	}
	if (data[IFLA_IPTUN_TOS])
		parms->iph.tos = *(const u8 *)nla_data(data[IFLA_IPTUN_TOS]);
	if (data[IFLA_IPTUN_FLAGS])
		parms->i_flags = nla_get_u16(data[IFLA_IPTUN_FLAGS]);
	if (data[IFLA_IPTUN_PROTO])
		parms->iph.protocol = *(const u8 *)nla_data(data[IFLA_IPTUN_PROTO]);
	// Without the attribute, path MTU discovery counts as switched on. An explicit 0 merely skips
	// setting DF here: with a TTL of 64 it was already set above, and with a TTL of 0 frag_off
	// stays as the caller left it.
	if (!data[IFLA_IPTUN_PMTUDISC] || *(const u8 *)nla_data(data[IFLA_IPTUN_PMTUDISC]))
		parms->iph.frag_off = htons(IP_DF_BIT);
}

// Returns true if at least one encapsulation attribute was present, so a caller can tell "not
// requested" from "requested with zero values". encap is cleared in either case, also when data is
// null.
bool ip_tunnel_netlink_encap_parms(struct nlattr *data[], struct ip_tunnel_encap *encap)
{
	bool ret = false;

	memset(encap, 0, sizeof(*encap));
	if (!data)
		return ret;
	if (data[IFLA_IPTUN_ENCAP_TYPE]) {
		ret = true;
		encap->type = nla_get_u16(data[IFLA_IPTUN_ENCAP_TYPE]);
	}
	if (data[IFLA_IPTUN_ENCAP_FLAGS]) {
		ret = true;
		encap->flags = nla_get_u16(data[IFLA_IPTUN_ENCAP_FLAGS]);
	}
	if (data[IFLA_IPTUN_ENCAP_SPORT]) {
		ret = true;
		encap->sport = nla_get_u16(data[IFLA_IPTUN_ENCAP_SPORT]);
	}
	if (data[IFLA_IPTUN_ENCAP_DPORT]) {
		ret = true;
		encap->dport = nla_get_u16(data[IFLA_IPTUN_ENCAP_DPORT]);
	}
	return ret;
}

/* ---- Route encapsulation with tunnel metadata ---- */

template <int N> struct iptun_policy_table {
	// One slot per attribute number from 0 to N, because the parser indexes the policy by
	// attribute type.
	struct nla_policy p[N + 1];
};

static constexpr auto ip_tun_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_MAX> t = {};
	// Attributes from LWTUNNEL_IP_OPTS on are checked strictly even though iptun_build parses
	// liberally; the older ones keep the lenient rules.
	t.p[LWTUNNEL_IP_UNSPEC].strict_start_type = LWTUNNEL_IP_OPTS;
	t.p[LWTUNNEL_IP_ID] = nla_pol(NLA_U64);
	t.p[LWTUNNEL_IP_DST] = nla_pol(NLA_U32);
	t.p[LWTUNNEL_IP_SRC] = nla_pol(NLA_U32);
	t.p[LWTUNNEL_IP_TTL] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_TOS] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_FLAGS] = nla_pol(NLA_U16);
	t.p[LWTUNNEL_IP_OPTS] = nla_pol(NLA_NESTED);
	return t;
}();

static constexpr auto ip6_tun_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_MAX> t = {};
	t.p[LWTUNNEL_IP_UNSPEC].strict_start_type = LWTUNNEL_IP_OPTS;
	t.p[LWTUNNEL_IP_ID] = nla_pol(NLA_U64);
	// The address size matters: iptun_build copies a full in6_addr from these payloads without
	// checking their length again.
	t.p[LWTUNNEL_IP_DST] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	t.p[LWTUNNEL_IP_SRC] = nla_pol(NLA_UNSPEC, sizeof(struct in6_addr));
	t.p[LWTUNNEL_IP_TTL] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_TOS] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_FLAGS] = nla_pol(NLA_U16);
	t.p[LWTUNNEL_IP_OPTS] = nla_pol(NLA_NESTED);
	return t;
}();

static constexpr auto ip_opts_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_OPTS_MAX> t = {};
	t.p[LWTUNNEL_IP_OPTS_GENEVE] = nla_pol(NLA_NESTED);
	t.p[LWTUNNEL_IP_OPTS_VXLAN] = nla_pol(NLA_NESTED);
	t.p[LWTUNNEL_IP_OPTS_ERSPAN] = nla_pol(NLA_NESTED);
	return t;
}();

static constexpr auto geneve_opt_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_OPT_GENEVE_MAX> t = {};
	t.p[LWTUNNEL_IP_OPT_GENEVE_CLASS] = nla_pol(NLA_U16);
	t.p[LWTUNNEL_IP_OPT_GENEVE_TYPE] = nla_pol(NLA_U8);
	// Data must come in whole 4-byte words, so this limit allows up to 124 bytes. That is 31
	// words, the largest count the option's 5-bit length field can hold.
	t.p[LWTUNNEL_IP_OPT_GENEVE_DATA] = nla_pol(NLA_BINARY, 127);
	return t;
}();

static constexpr auto vxlan_opt_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_OPT_VXLAN_MAX> t = {};
	t.p[LWTUNNEL_IP_OPT_VXLAN_GBP] = nla_pol(NLA_U32);
	return t;
}();

static constexpr auto erspan_opt_policy = [] {
	iptun_policy_table<LWTUNNEL_IP_OPT_ERSPAN_MAX> t = {};
	t.p[LWTUNNEL_IP_OPT_ERSPAN_VER] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_OPT_ERSPAN_INDEX] = nla_pol(NLA_U32);
	t.p[LWTUNNEL_IP_OPT_ERSPAN_DIR] = nla_pol(NLA_U8);
	t.p[LWTUNNEL_IP_OPT_ERSPAN_HWID] = nla_pol(NLA_U8);
	return t;
}();

// An option kind's own attributes, parsed strictly: the kind must say it is nested.
static int iptun_parse_nested_strict(struct nlattr **tb, int maxtype, const struct nlattr *attr,
				     const struct nla_policy *policy, struct netlink_ext_ack *extack)
{
	if (!(attr->nla_type & NLA_F_NESTED)) {
		nl_set_err_msg_attr(extack, attr, nullptr, "NLA_F_NESTED is missing");
		return -EINVAL;
	}
	return __nla_parse(tb, maxtype, (const struct nlattr *)nla_data(attr), nla_len(attr), policy,
			   NL_VALIDATE_STRICT, extack);
}

static u8 nla_u8(const struct nlattr *a) { return *(const u8 *)nla_data(a); }

// One Geneve option at info's options + opts_len (when info is given): its size, or an error.
static int ip_tun_parse_opts_geneve(const struct nlattr *attr, struct ip_tunnel_info *info, int opts_len,
				    struct netlink_ext_ack *extack)
{
	// Runs twice for each option: with info null it only checks and reports the size, with info
	// set it also writes. Class, type and data are all required, though the data may be empty.
	struct nlattr *tb[LWTUNNEL_IP_OPT_GENEVE_MAX + 1];
	int err = iptun_parse_nested_strict(tb, LWTUNNEL_IP_OPT_GENEVE_MAX, attr, geneve_opt_policy.p, extack);
	if (err)
		return err;
	if (!tb[LWTUNNEL_IP_OPT_GENEVE_CLASS] || !tb[LWTUNNEL_IP_OPT_GENEVE_TYPE] || !tb[LWTUNNEL_IP_OPT_GENEVE_DATA])
		return -EINVAL;
	const struct nlattr *data = tb[LWTUNNEL_IP_OPT_GENEVE_DATA];
	int data_len = nla_len(data);
	if (data_len % 4)
		return -EINVAL;
	if (info) {
		auto *opt = (struct geneve_opt *)((u8 *)ip_tunnel_info_opts(info) + opts_len);
		memcpy(opt->opt_data, nla_data(data), (size_t)data_len);
		// The length field counts 4-byte words of data without the option header: 8 bytes of data
		// are stored as 2.
		opt->length = (u8)((data_len / 4) & 0x1f);
		opt->opt_class = nla_get_u16(tb[LWTUNNEL_IP_OPT_GENEVE_CLASS]);
		opt->type = nla_u8(tb[LWTUNNEL_IP_OPT_GENEVE_TYPE]);
		info->key.tun_flags |= TUNNEL_GENEVE_OPT;
	}
	return (int)sizeof(struct geneve_opt) + data_len;
}

// Returns the fixed size of vxlan_metadata. The GBP value is required and is reduced to the bits
// in VXLAN_GBP_KEPT_MASK before it is stored.
static int ip_tun_parse_opts_vxlan(const struct nlattr *attr, struct ip_tunnel_info *info, int opts_len,
				   struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LWTUNNEL_IP_OPT_VXLAN_MAX + 1];
	int err = iptun_parse_nested_strict(tb, LWTUNNEL_IP_OPT_VXLAN_MAX, attr, vxlan_opt_policy.p, extack);
	if (err)
		return err;
	if (!tb[LWTUNNEL_IP_OPT_VXLAN_GBP])
		return -EINVAL;
	if (info) {
		auto *md = (struct vxlan_metadata *)((u8 *)ip_tunnel_info_opts(info) + opts_len);
		md->gbp = nla_get_u32(tb[LWTUNNEL_IP_OPT_VXLAN_GBP]) & VXLAN_GBP_KEPT_MASK;
		info->key.tun_flags |= TUNNEL_VXLAN_OPT;
	}
	return (int)sizeof(struct vxlan_metadata);
}

// Returns the fixed size of erspan_metadata for either version. Which attributes are required
// depends on the version: 1 needs an index, 2 needs direction and hardware ID, and other values
// are refused.
static int ip_tun_parse_opts_erspan(const struct nlattr *attr, struct ip_tunnel_info *info, int opts_len,
				    struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LWTUNNEL_IP_OPT_ERSPAN_MAX + 1];
	int err = iptun_parse_nested_strict(tb, LWTUNNEL_IP_OPT_ERSPAN_MAX, attr, erspan_opt_policy.p, extack);
	if (err)
		return err;
	if (!tb[LWTUNNEL_IP_OPT_ERSPAN_VER])
		return -EINVAL;
	u8 ver = nla_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_VER]);
	if (ver == 1) {
		if (!tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX])
			return -EINVAL;
	} else if (ver == 2) {
		if (!tb[LWTUNNEL_IP_OPT_ERSPAN_DIR] || !tb[LWTUNNEL_IP_OPT_ERSPAN_HWID])
			return -EINVAL;
	} else {
		return -EINVAL;
	}
	if (info) {
		auto *md = (struct erspan_metadata *)((u8 *)ip_tunnel_info_opts(info) + opts_len);
		md->version = ver;
		// index and md2 share a union, so version decides which member is valid. iptun_fill_opts
		// and iptun_opts_nlsize choose by the same field.
		if (ver == 1)
			md->u.index = nla_get_u32(tb[LWTUNNEL_IP_OPT_ERSPAN_INDEX]);
		else
			erspan_md2_set(&md->u.md2, nla_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_HWID]),
				       nla_u8(tb[LWTUNNEL_IP_OPT_ERSPAN_DIR]));
		info->key.tun_flags |= TUNNEL_ERSPAN_OPT;
	}
	return (int)sizeof(struct erspan_metadata);
}

// The options attribute: their total length, stored behind info when it is given, or an error.
static int ip_tun_parse_opts(const struct nlattr *attr, struct ip_tunnel_info *info, struct netlink_ext_ack *extack)
{
	// Checks the option kinds first; their contents are parsed strictly one by one in the loop.
	int err = __nla_validate((const struct nlattr *)nla_data(attr), nla_len(attr), LWTUNNEL_IP_OPTS_MAX,
				 ip_opts_policy.p, NL_VALIDATE_LIBERAL, extack);
	if (err)
		return err;

	// type remembers the kind seen so far, as one tunnel cannot mix kinds. Geneve options may
	// repeat and are packed one after another at opts_len; VXLAN and ERSPAN metadata may appear
	// once and alone.
	int opts_len = 0, type = 0, rem;
	const struct nlattr *nla;
	nla_for_each_attr(nla, (const struct nlattr *)nla_data(attr), nla_len(attr), rem) {
		switch (nla_type(nla)) {
		case LWTUNNEL_IP_OPTS_GENEVE:
			if (type && type != TUNNEL_GENEVE_OPT)
				return -EINVAL;
			err = ip_tun_parse_opts_geneve(nla, info, opts_len, extack);
			if (err < 0)
				return err;
			// The total is later stored in the 8-bit options_len, so 255 is the limit. The pass
			// without info catches an excess before memory is sized or written.
			if (opts_len + err > 255)
				return -EINVAL;
			opts_len += err;
			type = TUNNEL_GENEVE_OPT;
			break;
		case LWTUNNEL_IP_OPTS_VXLAN:
			if (type)
				return -EINVAL;
			err = ip_tun_parse_opts_vxlan(nla, info, opts_len, extack);
			if (err < 0)
				return err;
			opts_len += err;
			type = TUNNEL_VXLAN_OPT;
			break;
		case LWTUNNEL_IP_OPTS_ERSPAN:
			if (type)
				return -EINVAL;
			err = ip_tun_parse_opts_erspan(nla, info, opts_len, extack);
			if (err < 0)
				return err;
			opts_len += err;
			type = TUNNEL_ERSPAN_OPT;
			break;
		default:
			return -EINVAL;
		}
	}
	return opts_len;
}

static struct ip_tunnel_info *lwt_tun_info(struct lwtunnel_state *lws) { return (struct ip_tunnel_info *)lws->data; }

// Copied bytewise because netlink payloads are only guaranteed 4-byte alignment.
static u64 nla_get_64(const struct nlattr *a)
{
	u64 v;
	memcpy(&v, nla_data(a), sizeof(v));
	return v;
}

// Both kinds: parse, size the state for its options, fill it.
static int iptun_build(struct nlattr *attr, bool v6, struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	struct nlattr *tb[LWTUNNEL_IP_MAX + 1];
	int err = __nla_parse(tb, LWTUNNEL_IP_MAX, (const struct nlattr *)nla_data(attr), nla_len(attr),
			      v6 ? ip6_tun_policy.p : ip_tun_policy.p, NL_VALIDATE_LIBERAL, extack);
	if (err < 0)
		return err;

	int opt_len = 0;
	if (tb[LWTUNNEL_IP_OPTS]) {
		// First pass, without info: it validates the options and yields the size to allocate.
		// Nothing has been allocated yet, so an error can return directly.
		opt_len = ip_tun_parse_opts(tb[LWTUNNEL_IP_OPTS], nullptr, extack);
		if (opt_len < 0)
			return opt_len;
	}
	struct lwtunnel_state *st = lwtunnel_state_alloc((int)sizeof(struct ip_tunnel_info) + opt_len);
	if (!st)
		return -ENOMEM;
	st->type = v6 ? LWTUNNEL_ENCAP_IP6 : LWTUNNEL_ENCAP_IP;
	struct ip_tunnel_info *info = lwt_tun_info(st);

	// Second pass over the same attribute, now writing into the space just sized. It also sets the
	// option kind in tun_flags, which is why the flags attribute below is merged in with an OR.
	if (tb[LWTUNNEL_IP_OPTS]) {
		err = ip_tun_parse_opts(tb[LWTUNNEL_IP_OPTS], info, extack);
		if (err < 0) {
			kfree(st);
			return err;
		}
	}
	// Only the IPv4 kind sets up a route cache, matching iptun_lwt_ops, which has a destroy
	// callback where iptun6_lwt_ops has none. It comes after the option parsing, so the error path
	// above has no cache to release.
	if (!v6) {
		err = dst_cache_init(&info->dst_cache, GFP_KERNEL);
		if (err) {
			kfree(st);
			return err;
		}
	}

	if (tb[LWTUNNEL_IP_ID])
		info->key.tun_id = nla_get_64(tb[LWTUNNEL_IP_ID]);
	if (v6) {
		if (tb[LWTUNNEL_IP_DST])
			memcpy(&info->key.u.ipv6.dst, nla_data(tb[LWTUNNEL_IP_DST]), sizeof(struct in6_addr));
		if (tb[LWTUNNEL_IP_SRC])
			memcpy(&info->key.u.ipv6.src, nla_data(tb[LWTUNNEL_IP_SRC]), sizeof(struct in6_addr));
	} else {
		if (tb[LWTUNNEL_IP_DST])
			info->key.u.ipv4.dst = nla_get_in_addr(tb[LWTUNNEL_IP_DST]);
		if (tb[LWTUNNEL_IP_SRC])
			info->key.u.ipv4.src = nla_get_in_addr(tb[LWTUNNEL_IP_SRC]);
	}
	if (tb[LWTUNNEL_IP_TTL])
		info->key.ttl = nla_u8(tb[LWTUNNEL_IP_TTL]);
	if (tb[LWTUNNEL_IP_TOS])
		info->key.tos = nla_u8(tb[LWTUNNEL_IP_TOS]);
	// The option kinds come only from the options themselves.
	if (tb[LWTUNNEL_IP_FLAGS])
		info->key.tun_flags |= (u16)(nla_get_u16(tb[LWTUNNEL_IP_FLAGS]) & TUNNEL_FLAGS_SETTABLE);
	// Readers walk or compare the trailing options by this length, so it must equal the size
	// allocated behind info.
	info->options_len = (u8)opt_len;
	info->mode = v6 ? (IP_TUNNEL_INFO_TX | IP_TUNNEL_INFO_IPV6) : IP_TUNNEL_INFO_TX;
	*ts = st;
	return 0;
}

static int iptun_lwt_build(struct net_namespace *, struct nlattr *attr, unsigned int, const void *,
			   struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	return iptun_build(attr, false, ts, extack);
}

static int iptun6_lwt_build(struct net_namespace *, struct nlattr *attr, unsigned int, const void *,
			    struct lwtunnel_state **ts, struct netlink_ext_ack *extack)
{
	return iptun_build(attr, true, ts, extack);
}

// Releases what dst_cache_init set up in iptun_build for IPv4 states.
static void iptun_lwt_destroy(struct lwtunnel_state *lws) { dst_cache_destroy(&lwt_tun_info(lws)->dst_cache); }

// Writes the stored options back in the form ip_tun_parse_opts accepts. Returns 0 without writing
// if no option kind is flagged, or -ENOMEM when the message has no room.
static int iptun_fill_opts(struct sk_buff *skb, const struct ip_tunnel_info *info)
{
	u16 flags = info->key.tun_flags;
	if (!(flags & TUNNEL_OPTIONS_PRESENT))
		return 0;
	struct nlattr *nest = nla_open_plain_nest(skb, LWTUNNEL_IP_OPTS);
	if (!nest)
		return -ENOMEM;
	const u8 *opts = (const u8 *)ip_tunnel_info_opts(info);
	int err = 0;

	if (flags & TUNNEL_GENEVE_OPT) {
		// Each option is its header plus its data words, so off moves by the same size the parser
		// returned for it. The walk ends at options_len.
		for (int off = 0; off < info->options_len && !err;) {
			auto *opt = (const struct geneve_opt *)(opts + off);
			struct nlattr *g = nla_open_nest(skb, LWTUNNEL_IP_OPTS_GENEVE);
			if (!g || nla_put_u16(skb, LWTUNNEL_IP_OPT_GENEVE_CLASS, opt->opt_class) ||
			    nla_put_u8(skb, LWTUNNEL_IP_OPT_GENEVE_TYPE, opt->type) ||
			    nla_put(skb, LWTUNNEL_IP_OPT_GENEVE_DATA, (int)geneve_opt_words(opt) * 4, opt->opt_data)) {
				// A half-written nest is removed from the message. g is null if the nest could not
				// even be opened.
				if (g)
					nla_drop_nest(skb, g);
				err = -ENOMEM;
				break;
			}
			nla_close_nest(skb, g);
			off += (int)sizeof(*opt) + (int)geneve_opt_words(opt) * 4;
		}
	} else if (flags & TUNNEL_VXLAN_OPT) {
		auto *md = (const struct vxlan_metadata *)opts;
		struct nlattr *v = nla_open_nest(skb, LWTUNNEL_IP_OPTS_VXLAN);
		if (!v || nla_put_u32(skb, LWTUNNEL_IP_OPT_VXLAN_GBP, md->gbp)) {
			if (v)
				nla_drop_nest(skb, v);
			err = -ENOMEM;
		} else {
			nla_close_nest(skb, v);
		}
	} else if (flags & TUNNEL_ERSPAN_OPT) {
		auto *md = (const struct erspan_metadata *)opts;
		struct nlattr *e = nla_open_nest(skb, LWTUNNEL_IP_OPTS_ERSPAN);
		bool bad = !e || nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_VER, (u8)md->version);
		if (!bad && md->version == 1)
			bad = nla_put_u32(skb, LWTUNNEL_IP_OPT_ERSPAN_INDEX, md->u.index);
		else if (!bad && md->version == 2)
			bad = nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_DIR, erspan_md2_dir(&md->u.md2)) ||
			      nla_put_u8(skb, LWTUNNEL_IP_OPT_ERSPAN_HWID, erspan_md2_hwid(&md->u.md2));
		if (bad) {
			if (e)
				nla_drop_nest(skb, e);
			err = -ENOMEM;
		} else {
			nla_close_nest(skb, e);
		}
	}
	// Dropping the outer nest also discards options that were already complete, so a dump never
	// shows just part of the list.
	if (err) {
		nla_drop_nest(skb, nest);
		return err;
	}
	nla_close_nest(skb, nest);
	return 0;
}

// Shared by both address families; v6 selects the address size and union member. Any attribute
// that does not fit makes the whole fill fail with -ENOMEM.
static int iptun_fill(struct sk_buff *skb, struct lwtunnel_state *lws, bool v6)
{
	const struct ip_tunnel_info *info = lwt_tun_info(lws);
	int alen = v6 ? 16 : 4;
	const void *dst = v6 ? (const void *)&info->key.u.ipv6.dst : (const void *)&info->key.u.ipv4.dst;
	const void *src = v6 ? (const void *)&info->key.u.ipv6.src : (const void *)&info->key.u.ipv4.src;

	if (nla_put_64bit(skb, LWTUNNEL_IP_ID, sizeof(info->key.tun_id), &info->key.tun_id, LWTUNNEL_IP_PAD) ||
	    nla_put(skb, LWTUNNEL_IP_DST, alen, dst) || nla_put(skb, LWTUNNEL_IP_SRC, alen, src) ||
	    nla_put_u8(skb, LWTUNNEL_IP_TOS, info->key.tos) || nla_put_u8(skb, LWTUNNEL_IP_TTL, info->key.ttl) ||
	    nla_put_u16(skb, LWTUNNEL_IP_FLAGS, info->key.tun_flags) || iptun_fill_opts(skb, info))
		return -ENOMEM;
	return 0;
}

static int iptun_lwt_fill(struct sk_buff *skb, struct lwtunnel_state *lws) { return iptun_fill(skb, lws, false); }
static int iptun6_lwt_fill(struct sk_buff *skb, struct lwtunnel_state *lws) { return iptun_fill(skb, lws, true); }

// Must follow iptun_fill_opts branch by branch, because the result is used to reserve message
// space. Too small a value would make the fill fail.
static int iptun_opts_nlsize(const struct ip_tunnel_info *info)
{
	u16 flags = info->key.tun_flags;
	if (!(flags & TUNNEL_OPTIONS_PRESENT))
		return 0;
	int size = nla_total_size(0);
	if (flags & TUNNEL_GENEVE_OPT) {
		// The fill writes a nest of its own for every option.
		const u8 *opts = (const u8 *)ip_tunnel_info_opts(info);
		for (int off = 0; off < info->options_len;) {
			auto *opt = (const struct geneve_opt *)(opts + off);
			int dlen = (int)geneve_opt_words(opt) * 4;
			// Each attribute costs a 4-byte header and is padded to 4 bytes. For 8 bytes of data
			// that is 4 for the nest, 8 for the class, 8 for the type and 12 for the data, 32 in
			// total.
			size += nla_total_size(0) + nla_total_size(2) + nla_total_size(1) + nla_total_size(dlen);
			off += (int)sizeof(*opt) + dlen;
		}
	} else if (flags & TUNNEL_VXLAN_OPT) {
		size += nla_total_size(0) + nla_total_size(4);
	} else if (flags & TUNNEL_ERSPAN_OPT) {
		const auto *md = (const struct erspan_metadata *)ip_tunnel_info_opts(info);
		// Version 1 carries a 4-byte index, version 2 two single-byte attributes.
		size += nla_total_size(0) + nla_total_size(1) +
			(md->version == 1 ? nla_total_size(4) : nla_total_size(1) + nla_total_size(1));
	}
	return size;
}

// Id, destination, source, TOS, TTL and flags, then the options.
static int iptun_lwt_nlsize(struct lwtunnel_state *lws)
{
	return nla_total_size(8) + nla_total_size(4) + nla_total_size(4) + nla_total_size(1) + nla_total_size(1) +
	       nla_total_size(2) + iptun_opts_nlsize(lwt_tun_info(lws));
}

static int iptun6_lwt_nlsize(struct lwtunnel_state *lws)
{
	return nla_total_size(8) + nla_total_size(16) + nla_total_size(16) + nla_total_size(1) + nla_total_size(1) +
	       nla_total_size(2) + iptun_opts_nlsize(lwt_tun_info(lws));
}

// Returns 0 when both states describe the same tunnel and nonzero otherwise; it gives no ordering.
// The route cache is not compared, as it is working state and not configuration.
static int iptun_lwt_cmp(struct lwtunnel_state *a, struct lwtunnel_state *b)
{
	const struct ip_tunnel_info *ia = lwt_tun_info(a), *ib = lwt_tun_info(b);
	// options_len is compared before the option bytes, so the last memcmp never reads past the
	// shorter of the two blocks.
	return memcmp(&ia->key, &ib->key, sizeof(ia->key)) || ia->options_len != ib->options_len ||
	       ia->mode != ib->mode || memcmp(ia + 1, ib + 1, ia->options_len);
}

const struct lwtunnel_encap_ops iptun_lwt_ops = {
	.build_state = iptun_lwt_build,
	.destroy_state = iptun_lwt_destroy,
	.output = nullptr,
	.input = nullptr,
	.fill_encap = iptun_lwt_fill,
	.get_encap_size = iptun_lwt_nlsize,
	.cmp_encap = iptun_lwt_cmp,
	.xmit = nullptr,
	.owner = nullptr,
};

// Shares the compare function with IPv4, since that one works on the whole key and the mode
// instead of on single addresses.
const struct lwtunnel_encap_ops iptun6_lwt_ops = {
	.build_state = iptun6_lwt_build,
	.destroy_state = nullptr,
	.output = nullptr,
	.input = nullptr,
	.fill_encap = iptun6_lwt_fill,
	.get_encap_size = iptun6_lwt_nlsize,
	.cmp_encap = iptun_lwt_cmp,
	.xmit = nullptr,
	.owner = nullptr,
};

void iptun_lwt_register(void)
{
	(void)lwtunnel_encap_add_ops(&iptun_lwt_ops, LWTUNNEL_ENCAP_IP);
	(void)lwtunnel_encap_add_ops(&iptun6_lwt_ops, LWTUNNEL_ENCAP_IP6);
}
