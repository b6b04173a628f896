// ICMP. Sending errors is a least form until ICMP itself is built: the IP
// layer already calls it where an error is due, and nothing is sent.
#include <net/icmp.h>

void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt) {}
