// Anycast addresses of IPv6 devices.

#include <net/addrconf.h>

/* ---- least form until anycast addresses land ---- */

// No device holds an anycast address yet.
bool ipv6_chk_acast_addr(struct net_namespace *, struct net_device *, const struct in6_addr *) { return false; }
