// IPv6 socket options.
#include <net/ipv6.h>
#include <zelvo/errno.h>

/* ---- least form until IPv6 datagram routines land ---- */
// No IPv6 option can be set or read yet; no socket asks for a minimum hop count.
int ipv6_setsockopt(struct sock *, int, int, struct ukptr, unsigned int) { return -ENOPROTOOPT; }
int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }
bool ipv6_min_hops_enabled(void) { return false; }
