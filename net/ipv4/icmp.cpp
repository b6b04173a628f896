// ICMP errors about received packets. Until ICMP itself is built this is
// its least form: an error is built and sent back to the packet's source,
// quoting the offending header and the bytes after it, with no rate limit
// and no options echoed.
#include <net/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/flow.h>
#include <net/snmp.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/string.h>

#define ICMP_HDR_LEN 8
// An error fits the smallest datagram every host takes.
#define ICMP_ERROR_MAX 576u

static bool icmp_type_is_error(u8 type)
{
	return type == 3 || type == 4 || type == 5 || type == 11 || type == 12;
}

void __icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info, const struct ip_options *opt)
{
	struct ipv4_route *rt = skb_ipv4_route(skb_in);
	const struct ipv4_header *iph = ipv4_hdr(skb_in);

	(void)opt;
	if (!rt)
		return;
	if ((u8 *)iph < skb_in->head || (u8 *)iph + sizeof(*iph) > skb_in->data + skb_headlen(skb_in))
		return;
	// Never about a group or broadcast packet, a later fragment, or another error.
	if (skb_in->pkt_type != PKT_TYPE_HOST || (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST)))
		return;
	if (iph->frag_off & htons(IP_FRAG_OFFSET))
		return;
	unsigned int hlen = iph->ihl * 4u;
	if (iph->protocol == 1 /* ICMP */) {
		u8 inner_type;

		if (skb_copy_bits(skb_in, skb_network_offset(skb_in) + (int)hlen, &inner_type, 1) ||
		    icmp_type_is_error(inner_type))
			return;
	}

	struct net_namespace *net = dev_net(rt->dst.dev);
	struct flowi4 fl4 = {};
	fl4.daddr = iph->saddr;
	fl4.saddr = (rt->rt_flags & IPV4_RT_LOCAL) ? iph->daddr : 0;
	fl4.flowi4_tos = iph->tos & 0x1C;
	fl4.flowi4_proto = 1;
	struct ipv4_route *out = ip_route_output_key(net, &fl4);
	if (IS_ERR(out))
		return;

	unsigned int avail = skb_in->len - (unsigned int)skb_network_offset(skb_in);
	unsigned int room = ICMP_ERROR_MAX - sizeof(struct ipv4_header) - ICMP_HDR_LEN;
	unsigned int quote = avail < room ? avail : room;
	struct net_device *dev = out->dst.dev;
	unsigned int reserve = LL_RESERVED_SPACE(dev);
	struct sk_buff *skb = alloc_skb(reserve + sizeof(struct ipv4_header) + ICMP_HDR_LEN + quote, GFP_ATOMIC);
	if (!skb) {
		dst_release(&out->dst);
		return;
	}
	skb_reserve(skb, (int)reserve);
	skb_reset_network_header(skb);
	struct ipv4_header *niph = (struct ipv4_header *)skb_put_zero(skb, sizeof(struct ipv4_header));
	u8 *icmph = (u8 *)skb_put_zero(skb, ICMP_HDR_LEN);
	skb_set_transport_header(skb, (int)sizeof(struct ipv4_header));
	if (skb_copy_bits(skb_in, skb_network_offset(skb_in), skb_put(skb, quote), (int)quote)) {
		kfree_skb(skb);
		dst_release(&out->dst);
		return;
	}
	icmph[0] = (u8)type;
	icmph[1] = (u8)code;
	memcpy(icmph + 4, &info, 4);
	__sum16 csum = csum_fold(__csum_partial(icmph, (int)(ICMP_HDR_LEN + quote), 0));
	memcpy(icmph + 2, &csum, 2);

	niph->version = 4;
	niph->ihl = 5;
	niph->tos = (u8)((iph->tos & 0x1E) | 0xC0);
	u8 ttl = READ_ONCE(net->ipv4.ip.sysctl_ip_default_ttl);
	niph->ttl = ttl ? ttl : 64;
	niph->protocol = 1;
	niph->saddr = fl4.saddr;
	niph->daddr = fl4.daddr;
	__ip_select_ident(net, niph, 1);
	skb->priority = 0;
	skb_dst_set(skb, &out->dst);
	icmp_stats_inc(net, icmp_mib::OutMsgs);
	icmpmsg_stats_inc(net, (u8)type, true);
	ip_local_out(net, nullptr, skb);
}
