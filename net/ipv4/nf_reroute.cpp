// Re-routing of locally sent IPv4 packets whose addresses, TOS or mark a
// hook changed.
#include <zelvo/netfilter.h>
#include <zelvo/errno.h>
#include <net/nf_route.h>

int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type)
{
	(void)net, (void)sk, (void)skb, (void)addr_type;
	// There is no IPv4 output route lookup yet, so no route exists for any
	// header: the packet cannot be sent on and its caller drops it.
	return -ENETUNREACH;
}
