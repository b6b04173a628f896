// The IPv6 offload table: what the IPv6 layer's offload hands the payload
// of each next-header number to. Slots change by compare-and-exchange, as
// in the IPv4 table; a removal waits for a grace period.
#include <net/protocol.h>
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
