// ICMPv6 error sending. The message building, rate limits and control
// sockets arrive with ICMPv6; until then no message leaves and the
// offending packet stays with the caller, as it always does.
#include <net/ipv6.h>

void icmp6_send(struct sk_buff *, u8, u8, u32, const struct in6_addr *, const struct inet6_skb_parm *) {}
