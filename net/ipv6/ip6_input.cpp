// IPv6 reception's entry points that route entries carry. Local delivery
// and multicast input arrive with the reception code; until then a packet
// routed here is dropped.
#include <net/ipv6.h>
#include <zelvo/skbuff.h>

int ip6_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip6_mc_input(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
