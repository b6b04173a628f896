// Errors an IPv6 datagram send reports to its socket.
#include <net/ipv6.h>

/* ---- least form until datagram socket errors land ---- */

// No error queue exists yet: the send's own return value carries the error.
void ipv6_local_error(struct sock *, int, struct flowi6 *, u32) {}
void ipv6_local_rxpmtu(struct sock *, struct flowi6 *, u32) {}

/* ---- least form until IPv6 datagram routines land ---- */
// Without an error queue the error reaches the socket through its error fields alone.
void ipv6_icmp_error(struct sock *, struct sk_buff *, int, __be16, u32, u8 *) {}
