// SYN cookies for IPv4 listeners.
#include <net/tcp.h>

// No listener sends cookies yet: no ACK can carry a valid one, and the
// listener handles the segment itself.
struct sock *cookie_v4_accept(struct sock *sk, struct sk_buff *skb)
{
	(void)skb;
	return sk;
}
