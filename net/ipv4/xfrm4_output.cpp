// IPsec output for IPv4 bundle entries: the post-routing hook runs once
// per pass, then the SA chain; a route without an SA is the plain path out.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <zelvo/errno.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>

static int __xfrm4_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (!dst->xfrm_state) {
		ip_cb(skb)->flags |= IP_CB_REROUTED;
		return dst->output(net, sk, skb);
	}
	return xfrm_output(sk, skb);
}

int xfrm4_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int ret;

	// A packet that came back through the hook once goes on at once.
	if (ip_cb(skb)->flags & IP_CB_REROUTED)
		return __xfrm4_output(net, sk, skb);
	ret = nf_hook(NFPROTO_IPV4, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->dev, __xfrm4_output);
	if (ret == 1)
		ret = __xfrm4_output(net, sk, skb);
	return ret;
}

void xfrm4_local_error(struct sk_buff *skb, u32 mtu)
{
	const struct ipv4_header *hdr;

	hdr = skb->encapsulation ? (const struct ipv4_header *)skb_inner_network_header(skb) : ipv4_hdr(skb);
	ip_local_error(skb->sk, EMSGSIZE, hdr->daddr, skb->sk->skc_dport, mtu);
}
