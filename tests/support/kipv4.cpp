/*
 * Builds one finished IPv4 packet in a fresh skb for tests, with no device or socket involved.
 */
#include <net/ip.h>
#include <net/route.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>
#include "support/kipv4.h"

struct sk_buff *ktest_ipv4_packet(const u8 *opts, unsigned int optlen, __be32 saddr, __be32 daddr,
				  struct ipv4_route *rt)
{
	// With optlen 4, hl is 24, so ihl becomes 6 and tot_len 32.
	unsigned int hl = (unsigned int)sizeof(struct ipv4_header) + optlen;
	struct sk_buff *skb = alloc_skb(hl + 8, GFP_KERNEL);

	if (!skb)
		return nullptr;
	skb_reset_network_header(skb);
	auto *iph = (struct ipv4_header *)skb_put_zero(skb, hl + 8);
	iph->version = 4;
	iph->ihl = hl / 4;
	iph->tot_len = htons((u16)(hl + 8));
	iph->ttl = 64;
	iph->protocol = 17;
	iph->saddr = saddr;
	iph->daddr = daddr;
	if (optlen)
		memcpy(iph + 1, opts, optlen);
	// The checksum covers the options too, so it must follow the memcpy.
	ip_send_check(iph);
	memset(skb->cb, 0, sizeof(skb->cb));
	ip_cb(skb)->opt.optlen = (u8)optlen;
	if (rt)
		skb_dst_set_noref(skb, &rt->dst);
	return skb;
}
