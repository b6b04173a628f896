// IPv6 flow labels held by sockets.
#include <net/ipv6.h>

/* ---- least form until IPv6 datagram routines land ---- */
// No label can be reserved yet: none is exclusive and no socket holds one.
bool fl6_exclusive_in_use(const struct net_namespace *) { return false; }
struct flow_label_entry *__fl6_sock_lookup(struct sock *, __be32) { return nullptr; }
void fl6_sock_release(struct flow_label_entry *) {}
