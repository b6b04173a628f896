// The check that multicast snooping applies to a received IPv6 packet
// before it acts on it as MLD: IPv6 header, hop-by-hop header, ICMPv6
// checksum and the MLD message's own rules. The packet stays the
// caller's; only a trimmed copy made for the checksum is freed here.
#include <net/mld.h>
#include <zelvo/checksum.h>
#include <zelvo/errno.h>
#include <zelvo/string.h>
#include <zelvo/unaligned.h>

static int ipv6_mc_check_ip6hdr(struct sk_buff *skb)
{
	unsigned int offset = (unsigned int)skb_network_offset(skb) + IPV6_HDR_LEN;

	if (!skb_may_pull(skb, offset))
		return -EINVAL;
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	if (ipv6_header_version(ip6h) != 6)
		return -EINVAL;
	unsigned int len = offset + ntohs(ip6h->payload_len);
	if (skb->len < len || len <= offset)
		return -EINVAL;
	skb_set_transport_header(skb, (int)offset);
	return 0;
}

static int ipv6_mc_check_exthdrs(struct sk_buff *skb)
{
	__be16 frag_off;
	u8 nexthdr = ipv6_hdr(skb)->nexthdr;

	if (nexthdr != NEXTHDR_HOP)
		return -ENOMSG;
	int offset = ipv6_skip_exthdr(skb, skb_network_offset(skb) + IPV6_HDR_LEN, &nexthdr, &frag_off);
	if (offset < 0)
		return -EINVAL;
	if (nexthdr != NEXTHDR_ICMP)
		return -ENOMSG;
	skb_set_transport_header(skb, offset);
	return 0;
}

// 0 when the ICMPv6 sum over the copy (data at the transport header) is right.
static __sum16 ipv6_mc_validate_checksum(struct sk_buff *skb)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	__wsum sum = skb_checksum(skb, 0, (int)skb->len, 0);
	return csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, NEXTHDR_ICMP, sum);
}

static int ipv6_mc_check_icmpv6(struct sk_buff *skb)
{
	unsigned int len = (unsigned int)skb_transport_offset(skb) + 8;
	unsigned int transport_len = ipv6_transport_len(skb);

	if (!ipv6_mc_may_pull(skb, len))
		return -EINVAL;
	struct sk_buff *skb_chk = skb_checksum_trimmed(skb, transport_len, ipv6_mc_validate_checksum);
	if (!skb_chk)
		return -EINVAL;
	if (skb_chk != skb)
		kfree_skb(skb_chk);
	return 0;
}

static bool ipv6_mc_is_ll_all_nodes(const struct in6_addr *a)
{
	return a->s6_addr32[0] == htonl(0xff020000) && !a->s6_addr32[1] && !a->s6_addr32[2] &&
	       a->s6_addr32[3] == htonl(1);
}

static int ipv6_mc_check_mld_query(struct sk_buff *skb)
{
	unsigned int transport_len = ipv6_transport_len(skb);
	unsigned int len = (unsigned int)skb_transport_offset(skb);

	// Queries come only from link-local routers.
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_LINKLOCAL))
		return -EINVAL;
	if (transport_len != 24) {
		if (transport_len < 28)
			return -EINVAL;
		if (!ipv6_mc_may_pull(skb, len + 28))
			return -EINVAL;
	}
	struct in6_addr group;
	memcpy(&group, skb_transport_header(skb) + 8, 16);
	// A general query goes to all nodes and nowhere else.
	if (!(group.s6_addr32[0] | group.s6_addr32[1] | group.s6_addr32[2] | group.s6_addr32[3]) &&
	    !ipv6_mc_is_ll_all_nodes(&ipv6_hdr(skb)->daddr))
		return -EINVAL;
	return 0;
}

static int ipv6_mc_check_mld_msg(struct sk_buff *skb)
{
	unsigned int len = (unsigned int)skb_transport_offset(skb) + 24;

	if (!ipv6_mc_may_pull(skb, len))
		return -ENODATA;
	switch (skb_transport_header(skb)[0]) {
	case ICMPV6_MGM_REDUCTION:
	case ICMPV6_MGM_REPORT:
		return 0;
	case ICMPV6_MLD2_REPORT:
		return ipv6_mc_may_pull(skb, (unsigned int)skb_transport_offset(skb) + 8) ? 0 : -EINVAL;
	case ICMPV6_MGM_QUERY:
		return ipv6_mc_check_mld_query(skb);
	default:
		return -ENODATA;
	}
}

int ipv6_mc_check_mld(struct sk_buff *skb)
{
	int ret = ipv6_mc_check_ip6hdr(skb);
	if (ret < 0)
		return ret;
	ret = ipv6_mc_check_exthdrs(skb);
	if (ret < 0)
		return ret;
	ret = ipv6_mc_check_icmpv6(skb);
	if (ret < 0)
		return ret;
	return ipv6_mc_check_mld_msg(skb);
}
