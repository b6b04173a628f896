// Walking an IPv6 header chain: the upper-layer header, a given extension
// header, an option inside an options header. Shared by reception,
// netfilter, the flow dissector, segment routing and tunnels. The walkers
// only read: every failure is a negative result and the packet is left as
// it was.
#include <net/ipv6.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>

bool ipv6_ext_hdr(int nexthdr)
{
	return nexthdr == NEXTHDR_HOP || nexthdr == NEXTHDR_ROUTING || nexthdr == NEXTHDR_FRAGMENT ||
	       nexthdr == NEXTHDR_AUTH || nexthdr == NEXTHDR_NONE || nexthdr == NEXTHDR_DEST;
}

// Size of the extension header whose length byte is len.
static unsigned int exthdr_size(int nexthdr, u8 len)
{
	if (nexthdr == NEXTHDR_AUTH)
		return (len + 2u) * 4u;
	return (len + 1u) * 8u;
}

int ipv6_skip_exthdr(const struct sk_buff *skb, int start, u8 *nexthdrp, __be16 *frag_offp)
{
	u8 nexthdr = *nexthdrp;

	*frag_offp = 0;
	while (ipv6_ext_hdr(nexthdr)) {
		u8 hdr[2];
		unsigned int len;

		if (nexthdr == NEXTHDR_NONE)
			return -1;
		if (start < 0 || skb_copy_bits(skb, start, hdr, 2))
			return -1;
		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 fo;

			if (skb_copy_bits(skb, start + 2, &fo, 2))
				return -1;
			*frag_offp = fo;
			// A later fragment: what follows is not in this packet.
			if (fo & htons(0xfff8))
				break;
			len = 8;
		} else {
			len = exthdr_size(nexthdr, hdr[1]);
		}
		nexthdr = hdr[0];
		start += (int)len;
	}
	*nexthdrp = nexthdr;
	return start;
}

int ipv6_find_hdr(const struct sk_buff *skb, unsigned int *offset, int target, unsigned short *fragoff, int *flags)
{
	unsigned int start = (unsigned int)skb_network_offset(skb) + IPV6_HDR_LEN;
	// Read as a byte: a program's edit of the headers in front may have left them unaligned.
	u8 nexthdr = skb_network_header(skb)[offsetof(struct ipv6_header, nexthdr)];
	bool found;

	if (fragoff)
		*fragoff = 0;
	if (*offset) {
		// The caller names an inner IPv6 header.
		struct ipv6_header ip6;

		if (skb_copy_bits(skb, (int)*offset, &ip6, sizeof(ip6)) || ipv6_header_version(&ip6) != 6)
			return -EBADMSG;
		start = *offset + IPV6_HDR_LEN;
		nexthdr = ip6.nexthdr;
	}
	do {
		u8 hdr[2];
		unsigned int len;

		found = nexthdr == target;
		if (!ipv6_ext_hdr(nexthdr) || nexthdr == NEXTHDR_NONE) {
			if (target < 0 || found)
				break;
			return -ENOENT;
		}
		if (skb_copy_bits(skb, (int)start, hdr, 2))
			return -EBADMSG;
		// A spent Routing header is passed over only when asked; otherwise its first 2 bytes suffice.
		if (found && nexthdr == NEXTHDR_ROUTING && flags && (*flags & IP6_FH_F_SKIP_RH)) {
			u8 segs_left;

			if (skb_copy_bits(skb, (int)start + 3, &segs_left, 1))
				return -EBADMSG;
			if (!segs_left)
				found = false;
		}
		if (nexthdr == NEXTHDR_FRAGMENT) {
			__be16 fo;
			unsigned short bits;

			if (flags)
				*flags |= IP6_FH_F_FRAG;
			if (skb_copy_bits(skb, (int)start + 2, &fo, 2))
				return -EBADMSG;
			bits = ntohs(fo) & 0xfff8;
			if (bits) {
				if (target < 0 && (!ipv6_ext_hdr(hdr[0]) || hdr[0] == NEXTHDR_NONE)) {
					if (fragoff)
						*fragoff = bits;
					return hdr[0];
				}
				if (!found)
					return -ENOENT;
				if (fragoff)
					*fragoff = bits;
				break;
			}
			len = 8;
		} else if (nexthdr == NEXTHDR_AUTH) {
			if (flags && (*flags & IP6_FH_F_AUTH) && target < 0)
				break;
			len = exthdr_size(nexthdr, hdr[1]);
		} else {
			len = exthdr_size(nexthdr, hdr[1]);
		}
		if (!found) {
			nexthdr = hdr[0];
			start += len;
		}
	} while (!found);

	*offset = start;
	return nexthdr;
}

int ipv6_find_tlv(const struct sk_buff *skb, int offset, int type)
{
	const unsigned char *nh = skb_network_header(skb);
	int packet_len = (int)(skb_tail_pointer(skb) - nh);

	if (offset < 0 || offset + 2 > packet_len)
		return -1;
	int len = (nh[offset + 1] + 1) * 8;
	if (offset + len > packet_len)
		return -1;

	offset += 2;
	len -= 2;
	while (len > 0) {
		int opttype = nh[offset];
		int optlen;

		// The type is matched before the length is looked at.
		if (opttype == type)
			return offset;
		if (opttype == IPV6_TLV_PAD1) {
			optlen = 1;
		} else {
			if (len < 2)
				return -1;
			optlen = nh[offset + 1] + 2;
			if (optlen > len)
				return -1;
		}
		offset += optlen;
		len -= optlen;
	}
	return -1;
}
