// Raw IPv6 sockets. Until they can be created no socket sees a received
// header, and local delivery goes on to the protocol table alone.
#include <net/ipv6.h>

bool raw6_local_deliver(struct sk_buff *, int) { return false; }
