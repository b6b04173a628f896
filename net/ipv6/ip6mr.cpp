// IPv6 multicast routing.
#include <zelvo/mroute6.h>
#include <zelvo/errno.h>

/* ---- least form until IPv6 multicast routing lands ---- */

// No multicast-routing table exists yet, so none of its options apply.
int ip6_mroute_setsockopt(struct sock *, int, struct ukptr, unsigned int) { return -ENOPROTOOPT; }
int ip6_mroute_getsockopt(struct sock *, int, char __user *, int __user *) { return -ENOPROTOOPT; }
