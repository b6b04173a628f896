// ICMP. Sending errors is a least form until ICMP itself is built: the IP
// layer already calls it where an error is due, and nothing is sent.
#include <net/icmp.h>

void __icmp_send(struct sk_buff *skb, int type, int code, __be32 info, const struct ip_options *opt) {}

/* ---- Destination-unreachable codes as socket errors ---- */

#include <zelvo/errno.h>

const struct icmp_err icmp_err_convert[] = {
	{ENETUNREACH, 0},  /* network unreachable */
	{EHOSTUNREACH, 0}, /* host unreachable */
	{ENOPROTOOPT, 1},  /* protocol unreachable */
	{ECONNREFUSED, 1}, /* port unreachable */
	{EMSGSIZE, 0},	   /* fragmentation needed */
	{EOPNOTSUPP, 0},   /* source route failed */
	{ENETUNREACH, 1},  /* network unknown */
	{EHOSTDOWN, 1},	   /* host unknown */
	{ENONET, 1},	   /* host isolated */
	{ENETUNREACH, 1},  /* network administratively prohibited */
	{EHOSTUNREACH, 1}, /* host administratively prohibited */
	{ENETUNREACH, 0},  /* network unreachable for TOS */
	{EHOSTUNREACH, 0}, /* host unreachable for TOS */
	{EHOSTUNREACH, 1}, /* communication administratively prohibited */
	{EHOSTUNREACH, 1}, /* host precedence violation */
	{EHOSTUNREACH, 1}, /* precedence cut-off */
};
static_assert(sizeof(icmp_err_convert) / sizeof(icmp_err_convert[0]) == 16);
