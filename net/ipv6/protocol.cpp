// The IPv6 upper-protocol and offload tables: what local delivery and the
// IPv6 layer's offload hand the payload of each next-header number to.
// Slots change by compare-and-exchange, as in the IPv4 tables; a removal
// waits for a grace period.
#include <net/protocol.h>
#include <net/ipv6.h>
#include <zelvo/atomic.h>
#include <zelvo/netdevice.h>

const struct net_offload *inet6_offloads[MAX_INET_PROTOS];

int inet6_add_offload(const struct net_offload *prot, unsigned char protocol)
{
	return cmpxchg(&inet6_offloads[protocol], (const struct net_offload *)nullptr, prot) == nullptr ? 0 : -1;
}

int inet6_del_offload(const struct net_offload *prot, unsigned char protocol)
{
	int ret = cmpxchg(&inet6_offloads[protocol], prot, (const struct net_offload *)nullptr) == prot ? 0 : -1;

	synchronize_net();
	return ret;
}

const struct inet6_protocol *inet6_protos[256];

int inet6_add_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	return cmpxchg(&inet6_protos[protocol], (const struct inet6_protocol *)nullptr, prot) == nullptr ? 0 : -1;
}

int inet6_del_protocol(const struct inet6_protocol *prot, unsigned char protocol)
{
	int ret = cmpxchg(&inet6_protos[protocol], prot, (const struct inet6_protocol *)nullptr) == prot ? 0 : -1;

	synchronize_net();
	return ret;
}
