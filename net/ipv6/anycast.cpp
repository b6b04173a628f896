// IPv6 anycast addresses of this host.
#include <net/ipv6.h>

/* ---- least form until anycast addresses land ---- */

// No anycast address is joined yet, so none can be a source.
bool ipv6_chk_acast_addr_src(struct net_namespace *, struct net_device *, const struct in6_addr *) { return false; }
