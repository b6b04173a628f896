// IPv6 output and forwarding entry points that route entries carry. The
// transmit path arrives with IPv6 output; until then a packet routed here
// is dropped.
#include <net/ipv6.h>
#include <zelvo/skbuff.h>

int ip6_forward(struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}

int ip6_output(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	kfree_skb(skb);
	return 0;
}
