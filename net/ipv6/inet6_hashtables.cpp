// Socket lookups of TCP over IPv6.
#include <net/inet6_hashtables.h>

/* ---- least form until TCP over IPv6 lands ---- */
// No IPv6 TCP socket exists yet: no 4-tuple finds one.
struct sock *__inet6_lookup_established(const struct net_namespace *, struct inet_hashinfo *, const struct in6_addr *,
					__be16, const struct in6_addr *, u16, int, int)
{
	return nullptr;
}
