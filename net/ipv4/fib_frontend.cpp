// The FIB front end: address types and the address a packet was sent to.
// Least forms until the tables are built: they answer as an empty local
// table does, so no address counts as one of ours.
#include <net/ip_fib.h>
#include <net/ip.h>
#include <net/route.h>
#include <zelvo/byteorder.h>

unsigned int inet_addr_type(struct net_namespace *net, __be32 addr)
{
	u32 a = ntohl(addr);

	if (a == 0 || a == 0xffffffffu)
		return ROUTE_TYPE_BROADCAST;
	if ((a & 0xf0000000u) == 0xe0000000u)
		return ROUTE_TYPE_MULTICAST;
	// No local route matches: an address that is not ours.
	return ROUTE_TYPE_UNICAST;
}

__be32 fib_compute_spec_dst(struct sk_buff *skb)
{
	struct ipv4_route *rt = skb_ipv4_route(skb);

	if (rt && (rt->rt_flags & IPV4_RT_LOCAL) && !(rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)))
		return ipv4_hdr(skb)->daddr;
	// Answering needs an address of the device; none carries one yet.
	return 0;
}

// The routes of addresses: least forms until the tables are built, which
// then hold the local, broadcast and prefix routes of each address.
void fib_add_ifaddr(struct in_ifaddr *) {}
void fib_del_ifaddr(struct in_ifaddr *, struct in_ifaddr *) {}
void fib_modify_prefix_metric(struct in_ifaddr *, u32) {}
