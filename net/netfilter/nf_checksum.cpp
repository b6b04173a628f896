// Transport checksums as hooks see them: a complete sum from the device
// is trusted only where the packet was received (pre-routing, local-in);
// otherwise the software check runs. And the IPv6 hop-by-hop length check.
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/unaligned.h>
#include <net/nf_checksum.h>
#include <net/ip.h>
#include <uapi/ipv6.h>

// Transport protocol numbers whose checksums cover a pseudo-header.
enum { NF_PROTO_TCP = 6, NF_PROTO_UDP = 17 };

// A device's sum describes the packet as it arrived, so it is evidence only at these two hooks.
static bool received_here(unsigned int hook) { return hook == NF_INET_PRE_ROUTING || hook == NF_INET_LOCAL_IN; }

static bool tcp_or_udp(u8 protocol) { return protocol == NF_PROTO_TCP || protocol == NF_PROTO_UDP; }

// Returns 0 when the checksum holds or no check is made, nonzero when it is bad. dataoff must not
// exceed skb->len, or the unsigned length given to the pseudo-header would wrap.
__sum16 nf_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	switch (skb->ip_summed) {
	case CSUM_COMPLETE:
		if (!received_here(hook))
			return 0;
		if ((!tcp_or_udp(protocol) && !csum_fold(skb->csum)) ||
		    !csum_ipv4_pseudo_header(iph->saddr, iph->daddr, skb->len - dataoff, protocol, skb->csum)) {
			// Success is remembered here: a later call matches neither case and returns 0 at once.
			skb->ip_summed = CSUM_UNNECESSARY;
			return 0;
		}
		fallthrough;
	case CSUM_NONE:
		// This is only the seed; __skb_checksum_complete adds the packet bytes. The IPv4 header
		// may stay in that sum because a valid one adds up to zero.
		skb->csum = tcp_or_udp(protocol) ? csum_ipv4_pseudo_sum(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0)
						 : 0;
		return __skb_checksum_complete(skb);
	}
	return 0;
}

static __sum16 nf_ip_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
				      u8 protocol)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);

	switch (skb->ip_summed) {
	case CSUM_COMPLETE:
		// The device's sum covers the whole packet, so it helps only when len reaches the end.
		// With skb->len 60 and dataoff 20, len 40 takes the full check, while len 8 sums just the
		// first 28 bytes.
		if (len == skb->len - dataoff)
			return nf_ip_checksum(skb, hook, dataoff, protocol);
		fallthrough;
	case CSUM_NONE:
		skb->csum = csum_ipv4_pseudo_sum(iph->saddr, iph->daddr, skb->len - dataoff, protocol, 0);
		// csum now holds a seed and no longer a device sum, so the CSUM_COMPLETE mark must go.
		skb->ip_summed = CSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	}
	return 0;
}

// The IPv6 pseudo-header over the transport part: the bytes before it are taken out of the sum.
static __sum16 ipv6_pseudo(const struct sk_buff *skb, unsigned int dataoff, u8 protocol, __wsum sum)
{
	const auto *ip6h = (const struct ipv6_header *)skb_network_header(skb);

	// An IPv6 header carries no checksum of its own, so its bytes would not cancel out of a
	// whole-packet sum.
	return csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
			       csum_sub(sum, skb_checksum(skb, 0, (int)dataoff, 0)));
}

__sum16 nf_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
	switch (skb->ip_summed) {
	case CSUM_COMPLETE:
		if (!received_here(hook))
			return 0;
		if (!ipv6_pseudo(skb, dataoff, protocol, skb->csum)) {
			skb->ip_summed = CSUM_UNNECESSARY;
			return 0;
		}
		fallthrough;
	case CSUM_NONE:
		// The folded result comes back inverted, so it is inverted again to serve as a seed. The
		// leading bytes are already subtracted in it and cancel when the whole packet is added.
		skb->csum = ~csum_unfold(ipv6_pseudo(skb, dataoff, protocol, 0));
		return __skb_checksum_complete(skb);
	}
	return 0;
}

static __sum16 nf_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
				       unsigned int len, u8 protocol)
{
	switch (skb->ip_summed) {
	case CSUM_COMPLETE:
		if (len == skb->len - dataoff)
			return nf_ip6_checksum(skb, hook, dataoff, protocol);
		fallthrough;
	case CSUM_NONE:
		skb->csum = ~csum_unfold(ipv6_pseudo(skb, dataoff, protocol, 0));
		skb->ip_summed = CSUM_NONE;
		return __skb_checksum_complete_head(skb, (int)(dataoff + len));
	}
	return 0;
}

__sum16 nf_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol, unsigned short family)
{
	switch (family) {
	case NFPROTO_IPV4:
		return nf_ip_checksum(skb, hook, dataoff, protocol);
	case NFPROTO_IPV6:
		return nf_ip6_checksum(skb, hook, dataoff, protocol);
	}
	return 0;
}

__sum16 nf_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, unsigned int len,
			    u8 protocol, unsigned short family)
{
	switch (family) {
	case NFPROTO_IPV4:
		return nf_ip_checksum_partial(skb, hook, dataoff, len, protocol);
	case NFPROTO_IPV6:
		return nf_ip6_checksum_partial(skb, hook, dataoff, len, protocol);
	}
	return 0;
}

// Writes *plen only when a jumbo option is found; otherwise the caller's value stands.
int nf_ip6_check_hbh_len(struct sk_buff *skb, u32 *plen)
{
	unsigned int nhoff = (unsigned int)skb_network_offset(skb), off = sizeof(struct ipv6_header);

	if (!skb_may_pull(skb, nhoff + off + 8))
		return -ENOMEM;
	const u8 *nh = skb_network_header(skb);
	// The length byte counts 8-byte units after the first: 1 gives (1 + 1) << 3 = 16 bytes.
	int len = (nh[off + 1] + 1) << 3;
	if (!skb_may_pull(skb, nhoff + off + (unsigned int)len))
		return -ENOMEM;
	// Pulling may have moved the head.
	nh = skb_network_header(skb);
	off += 2;
	len -= 2;
	while (len > 0) {
		if (nh[off] == IPV6_TLV_PAD1) {
			off++;
			len--;
			continue;
		}
		if (len < 2)
			return -EBADMSG;
		int optlen = nh[off + 1] + 2;
		if (optlen > len)
			return -EBADMSG;
		if (nh[off] == IPV6_TLV_JUMBO) {
			// The 4-byte value must itself be aligned. The first option sits at offset 42, and 42
			// & 3 is 2, so a jumbo option there passes.
			if (nh[off + 1] != 4 || (off & 3) != 2)
				return -EBADMSG;
			u32 pkt_len = get_unaligned_be32(nh + off + 2);
			if (pkt_len <= IPV6_MAXPLEN || ((const struct ipv6_header *)nh)->payload_len ||
			    pkt_len > skb->len - nhoff - sizeof(struct ipv6_header))
				return -EBADMSG;
			*plen = pkt_len;
		}
		off += (unsigned int)optlen;
		len -= optlen;
	}
	return len ? -EBADMSG : 0;
}
