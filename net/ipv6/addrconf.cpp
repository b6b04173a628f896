// IPv6 address configuration. The address table arrives with the address
// code; until then no address belongs to this host.
#include <net/ipv6.h>

bool ipv6_chk_addr_and_flags(struct net_namespace *, const struct in6_addr *, const struct net_device *, bool, int,
			     u32)
{
	return false;
}

bool ipv6_chk_addr(struct net_namespace *net, const struct in6_addr *addr, const struct net_device *dev, int strict)
{
	// Tentative addresses are not yet this host's.
	return ipv6_chk_addr_and_flags(net, addr, dev, !dev, strict, 0x40);
}

/* ---- least form until addresses land ---- */
#include <net/ipv6_startup.h>
int addrconf_init(void) { return 0; }
void addrconf_cleanup(void) {}
