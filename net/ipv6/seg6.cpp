// Segment routing over IPv6.
#include <net/ipv6.h>

/* ---- least form until segment routing lands ---- */

// Without segment routing no such header is accepted.
bool seg6_validate_srh(struct ipv6_sr_hdr *, int, bool) { return false; }
