// IPv6 extension headers. The hop-by-hop options are not yet interpreted:
// the header is checked for length and stepped over, so what follows it is
// delivered as usual.
#include <net/ipv6.h>

int ipv6_hopopts_parse(struct sk_buff *skb)
{
	unsigned int off = (unsigned int)skb_transport_offset(skb);

	// The header is at least 8 bytes; its second byte counts further 8-byte units.
	if (!skb_may_pull(skb, off + 8) || !skb_may_pull(skb, off + 8 + skb->data[off + 1] * 8u)) {
		kfree_skb_reason(skb, DROP_REASON_IP_INHDR);
		return -1;
	}
	unsigned int len = 8 + skb->data[off + 1] * 8u;
	IP6CB(skb)->flags |= IP6SKB_HOPBYHOP;
	IP6CB(skb)->lastopt = (u16)(skb->transport_header - skb->network_header);
	IP6CB(skb)->nhoff = IP6CB(skb)->lastopt;
	skb->transport_header = (u16)(skb->transport_header + len);
	return 1;
}
