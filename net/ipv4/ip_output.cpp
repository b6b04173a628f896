// IPv4 output. So far the header checksum that every writer of a header
// recomputes after changing it.
#include <net/ip.h>
#include <zelvo/checksum.h>

void ip_send_check(struct ipv4_header *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}
