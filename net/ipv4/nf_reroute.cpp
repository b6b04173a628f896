// Re-routing of locally sent IPv4 packets whose addresses, TOS or mark a
// hook changed.
#include <zelvo/netfilter.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <net/nf_route.h>
#include <net/ip.h>
#include <net/ip_fib.h>
#include <net/in_device.h>
#include <net/l3mdev.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/flow.h>
#include <net/dst.h>

#define REROUTE_TOS_MASK 0x1e
#define REROUTE_ANYSRC 0x01

int ip_route_me_harder(struct net_namespace *net, struct sock *sk, struct sk_buff *skb, unsigned int addr_type)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	struct ipv4_route *old = skb_ipv4_route(skb);
	struct net_device *dev = old ? old->dst.dev : nullptr;
	struct flowi4 fl4 = {};
	__be32 saddr = iph->saddr;
	u8 flags = 0;

	// Only a full socket says which device it is bound to.
	if (sk && !sk_fullsock(sk))
		sk = nullptr;
	if (addr_type == RTN_UNSPEC)
		addr_type = dev ? inet_addr_type_dev_table(net, dev, saddr) : (unsigned int)RTN_UNSPEC;
	if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST)
		flags |= REROUTE_ANYSRC;
	else
		saddr = 0;

	fl4.daddr = iph->daddr;
	fl4.saddr = saddr;
	fl4.flowi4_tos = iph->tos & REROUTE_TOS_MASK;
	fl4.flowi4_oif = sk ? sk->skc_bound_dev_if : 0;
	rcu_read_lock();
	fl4.flowi4_l3mdev = dev ? l3mdev_master_ifindex_rcu(dev) : 0;
	rcu_read_unlock();
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_flags = flags;

	struct ipv4_route *rt = ip_route_output_flow(net, &fl4, nullptr);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);

	skb_dst_drop(skb);
	skb_dst_set(skb, &rt->dst);
	if (rt->dst.error)
		return rt->dst.error;

	// The new device may need more room in front for its link header.
	unsigned int hh_len = rt->dst.dev->link_header_len;
	if (skb_headroom(skb) < hh_len &&
	    pskb_expand_head(skb, (int)ALIGN(hh_len - skb_headroom(skb), 16), 0, GFP_ATOMIC))
		return -ENOMEM;
	return 0;
}

int nf_ip_route(struct net_namespace *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
	// No socket: the flow alone decides; strict changes nothing for IPv4.
	struct ipv4_route *rt = ip_route_output_flow(net, &fl->u.ip4, nullptr);
	if (IS_ERR(rt))
		return (int)PTR_ERR(rt);
	*dst = &rt->dst;
	return 0;
}
