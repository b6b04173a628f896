// UDP over IPv6.
#include <net/udp.h>
#include <zelvo/jump_label.h>

/* ---- least form until UDP over IPv6 lands ---- */
// No IPv6 UDP socket exists yet: no datagram finds one.
struct static_key udpv6_encap_needed_key = STATIC_KEY_INIT_FALSE;

struct sock *__udp6_lib_lookup(const struct net_namespace *, const struct in6_addr *, __be16, const struct in6_addr *,
			       __be16, int, int, struct udp_table *, struct sk_buff *)
{
	return nullptr;
}
