// IPv4 forwarding: the input function of routes beyond this host. The
// packet is checked (TTL, source route, MTU), its TTL lowered, its sender
// perhaps told of a better first hop, and it leaves through the forward
// hook and its route's output function.
#include <net/ip.h>
#include <net/icmp.h>
#include <net/route.h>
#include <net/dst.h>
#include <net/xfrm.h>
#include <net/xfrm_dst.h>
#include <net/snmp.h>
#include <net/sock.h>
#include <net/gso.h>
#include <zelvo/module.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/printk.h>

const u8 ip_tos2prio[16] = {0, 0, 0, 0, 2, 2, 2, 2, 6, 6, 6, 6, 4, 4, 4, 4};
EXPORT_SYMBOL(ip_tos2prio);

// Whether the packet is too big for the next hop and may not be cut here.
static bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
	if (skb->len <= mtu)
		return false;
	if (!(ipv4_hdr(skb)->frag_off & htons(IP_FRAG_DF)))
		return false;
	// Fragments larger than the MTU were reassembled: they may not go on whole.
	if (ip_cb(skb)->frag_max_size > mtu)
		return true;
	if (skb->ignore_df)
		return false;
	if (skb_is_gso(skb) && skb_gso_validate_network_len(skb, mtu))
		return false;
	return true;
}

static int ip_forward_finish(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	ip_stats_inc(net, ip_mib::ForwDatagrams);
	// Switch hardware already forwarded it at layer 3.
	if (skb->offload_l3_fwd_mark) {
		consume_skb(skb);
		return 0;
	}
	if (unlikely(ip_cb(skb)->opt.optlen))
		ip_forward_options(skb);
	if (!skb->mono_delivery_time)
		skb->tstamp = 0;
	return skb_dst(skb)->output(net, sk, skb);
}

int ip_forward(struct sk_buff *skb)
{
	enum skb_drop_reason reason = DROP_REASON_NOT_SPECIFIED;
	struct ip_options *opt = &ip_cb(skb)->opt;
	struct ipv4_route *rt;
	struct ipv4_header *iph;
	struct net_namespace *net;
	unsigned int mtu;

	if (skb->pkt_type != PKT_TYPE_HOST)
		goto drop;
	if (unlikely(skb->sk))
		goto drop;
	// Large-receive offload merged frames cannot be forwarded as they were sent.
	if (skb_is_nonlinear(skb) && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type) {
		WARN_ONCE(1, "%s: received packets cannot be forwarded while LRO is enabled\n", skb->dev->name);
		goto drop;
	}
	if (!ip_xfrm_policy_check(nullptr, 2, skb)) {
		reason = DROP_REASON_XFRM_POLICY;
		goto drop;
	}
	if (opt->router_alert && ip_call_ra_chain(skb))
		return 0;

	if (skb->ip_summed == CSUM_COMPLETE)
		skb->ip_summed = CSUM_NONE;

	if (ipv4_hdr(skb)->ttl <= 1)
		goto too_many_hops;

	if (!xfrm4_route_forward(skb)) {
		reason = DROP_REASON_XFRM_POLICY;
		goto drop;
	}
	rt = skb_ipv4_route(skb);
	if ((opt->flags & IP_OPTS_STRICT_ROUTE) && rt->rt_uses_gateway)
		goto sr_failed;

	ip_cb(skb)->flags |= IP_CB_FORWARDED;
	mtu = ip_dst_mtu_maybe_forward(rt, true);
	net = dev_net(rt->dst.dev);
	if (ip_exceeds_mtu(skb, mtu)) {
		ip_stats_inc(net, ip_mib::FragFails);
		icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 4 /* fragmentation needed */, htonl(mtu));
		reason = DROP_REASON_PKT_TOO_BIG;
		goto drop;
	}

	if (skb_own_head(skb, LL_RESERVED_SPACE(rt->dst.dev) + rt->dst.header_len))
		goto drop;
	iph = ipv4_hdr(skb);

	// TTL down by one; the checksum field up by 0x0100 with the carry wrapped round.
	{
		u32 check = ntohs((u16)iph->check) + 0x0100u;

		check += check >= 0xFFFF;
		iph->check = (__sum16)htons((u16)check);
		iph->ttl--;
	}

	if ((ip_cb(skb)->flags & IP_CB_DOREDIRECT) && !opt->srr && !skb_sec_path(skb))
		ip_rt_send_redirect(skb);

	if (READ_ONCE(net->ipv4.inet.sysctl_ip_fwd_update_priority))
		skb->priority = rt_tos2priority(iph->tos);

	return ip_nf_hook(NF_INET_FORWARD, net, nullptr, skb, skb->dev, rt->dst.dev, ip_forward_finish);

sr_failed:
	icmp_send(skb, ICMP_TYPE_DEST_UNREACH, 5 /* source route failed */, 0);
	goto drop;

too_many_hops:
	ip_stats_inc(dev_net(skb_dst(skb)->dev), ip_mib::InHdrErrors);
	icmp_send(skb, ICMP_TYPE_TIME_EXCEEDED, 0 /* TTL exceeded in transit */, 0);
	reason = DROP_REASON_IP_INHDR;
drop:
	kfree_skb_reason(skb, reason);
	return NET_RX_DROP;
}
