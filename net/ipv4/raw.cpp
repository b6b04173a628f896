// Raw IPv4 sockets. So far only the receive side's entry points: no raw
// socket can be opened yet, so no packet finds a taker.
#include <net/ip.h>
#include <net/sock.h>

int raw_v4_input(struct net_namespace *net, struct sk_buff *skb, const struct ipv4_header *iph, int hash)
{
	(void)net;
	(void)skb;
	(void)iph;
	(void)hash;
	return 0;
}

int raw_rcv(struct sock *sk, struct sk_buff *skb)
{
	(void)sk;
	kfree_skb(skb);
	return 1; // dropped: no raw receive queue exists yet
}
