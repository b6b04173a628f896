// Common routines of IPv6 datagram sockets.

#include <net/ipv6.h>

/* ---- least form until datagram socket errors land ---- */

// The error queue of IPv6 sockets is not built: the error is not queued.
void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}
