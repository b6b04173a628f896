// IPv6 socket options.
#include <net/ipv6.h>
#include <net/sock.h>
#include <zelvo/errno.h>

/* ---- least form until IPv6 datagram routines land ---- */

// No level-41 option is known yet.
int ipv6_setsockopt(struct sock *, int, int, struct ukptr, unsigned int) { return -ENOPROTOOPT; }
int ipv6_getsockopt(struct sock *, int, int, char __user *, int __user *) { return -ENOPROTOOPT; }
// No router-alert chain exists yet.
int ipv6_ra_chain_control(struct sock *, int) { return 0; }
