// IPv6's route lookup for netfilter. IPv6 has no routing tables yet, so
// no IPv6 flow has a route.
#include <zelvo/errno.h>
#include <net/nf_route.h>

int __nf_ip6_route(struct net_namespace *, struct dst_entry **, struct flowi *, bool) { return -ENETUNREACH; }
