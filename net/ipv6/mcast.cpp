// IPv6 multicast group membership. Until devices keep group lists, every
// device with IPv6 is in the all-nodes groups of interface and link scope
// and in no other, whatever the source.
#include <net/ipv6.h>
#include <net/if_inet6.h>

bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *)
{
	if (!dev || !__in6_dev_get(dev))
		return false;
	return (group->s6_addr32[0] == htonl(0xff010000) || group->s6_addr32[0] == htonl(0xff020000)) &&
	       !group->s6_addr32[1] && !group->s6_addr32[2] && group->s6_addr32[3] == htonl(1);
}

// Least form until IPv6 addresses land: device group memberships are not kept.
#include <net/addrconf.h>
int ipv6_dev_mc_inc(struct net_device *, const struct in6_addr *) { return 0; }
int ipv6_dev_mc_dec(struct net_device *, const struct in6_addr *) { return 0; }
