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
	// Without a route and its device there is no namespace or way back to answer through.
	if (!rt || !rt->dst.dev)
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
	u8 ttl = READ_ONCE(net->ipv4.inet.sysctl_ip_default_ttl);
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

/* ---- The extension structure behind a queued error's quote ---- */

// Shortest quoted datagram a sender padding for the structure must give.
#define ICMP_EXT_ORIG_DGRAM_MIN_LEN 128

void ip_icmp_error_rfc4884(const struct sk_buff *skb, struct icmp_ext_report *out, int thlen, int off)
{
	// The quoted headers already pulled sit between the ICMP header and the data.
	int hlen = (int)(skb->data - (skb_transport_header(skb) + thlen));
	if (off < ICMP_EXT_ORIG_DGRAM_MIN_LEN || off < hlen)
		return;
	off -= hlen;
	if (off + (int)sizeof(struct icmp_ext_hdr) > (int)skb->len)
		return;
	out->len = (u16)off;

	struct icmp_ext_hdr ext;
	if (skb_copy_bits(skb, off, &ext, sizeof(ext)))
		goto invalid;
	if (icmp_ext_version(&ext) != ICMP_EXT_VERSION_2)
		return;
	if (ext.checksum && csum_fold(skb_checksum(skb, off, (int)skb->len - off, 0)))
		goto invalid;
	off += (int)sizeof(ext);
	while (off < (int)skb->len) {
		struct icmp_extobj_hdr obj;

		if (skb_copy_bits(skb, off, &obj, sizeof(obj)))
			goto invalid;
		u16 olen = icmp_extobj_len(&obj);
		if (olen < sizeof(obj))
			goto invalid;
		off += olen;
		if (off > (int)skb->len)
			goto invalid;
	}
	return;
invalid:
	out->flags |= ICMP_EXT_REPORT_INVALID;
}
