/*
 * MLD messages as snooping sees them (net/ipv6/mcast_snoop.cpp): the
 * message check and the length helpers that go with it.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/skbuff.h>
#include <net/ipv6.h>

/* ICMPv6 types of MLD. */
#define ICMPV6_MGM_QUERY 130
#define ICMPV6_MGM_REPORT 131
#define ICMPV6_MGM_REDUCTION 132
#define ICMPV6_MLD2_REPORT 143
#define ICMPV6_MRDISC_ADV 151

/*
 * 0 for a valid MLD message (transport header set to it); -EINVAL broken;
 * -ENOMSG not ICMPv6 behind a hop-by-hop header; -ENODATA ICMPv6 but no
 * MLD message. The packet stays the caller's.
 */
int ipv6_mc_check_mld(struct sk_buff *skb);

/* Bytes from the transport header to the declared end of the IPv6 packet. */
static inline unsigned int ipv6_transport_len(const struct sk_buff *skb)
{
	return (unsigned int)(skb_network_offset(skb) + IPV6_HDR_LEN + ntohs(ipv6_hdr(skb)->payload_len) -
			      skb_transport_offset(skb));
}

/* Whether len bytes lie inside the declared packet and can be made linear. */
static inline bool ipv6_mc_may_pull(struct sk_buff *skb, unsigned int len)
{
	if ((unsigned int)skb_transport_offset(skb) + ipv6_transport_len(skb) < len)
		return false;
	return skb_may_pull(skb, len);
}
