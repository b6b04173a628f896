// IPsec output for IPv6 bundle entries. IPv6 routers never fragment, so
// a tunnel SA decides here what to do with a packet its outer header
// makes too big: tell the sender, fragment the inner packet, or let an
// already fragmented ESP/AH packet grow past the MTU.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/gso.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/lwtunnel.h>
#include <net/sock.h>
#include <uapi/in.h>
#include <uapi/rtnetlink.h>
#include <uapi/socket_numbers.h>
#include <zelvo/errno.h>
#include <zelvo/ethertype.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

// The socket setting "probe" and above: the device MTU, not the learned one.
#define IPV6_PMTUDISC_PROBE 3

void xfrm6_local_rxpmtu(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	struct flowi6 fl6;

	memset(&fl6, 0, sizeof(fl6));
	fl6.common.oif = sk->skc_bound_dev_if;
	fl6.daddr = ipv6_hdr(skb)->daddr;
	ipv6_local_rxpmtu(sk, &fl6, mtu);
}

void xfrm6_local_error(struct sk_buff *skb, u32 mtu)
{
	struct sock *sk = skb->sk;
	const struct ipv6_header *hdr;
	struct flowi6 fl6;

	hdr = skb->encapsulation ? (const struct ipv6_header *)skb_inner_network_header(skb) : ipv6_hdr(skb);
	memset(&fl6, 0, sizeof(fl6));
	fl6.dport = sk->skc_dport;
	fl6.daddr = hdr->daddr;
	ipv6_local_error(sk, EMSGSIZE, &fl6, mtu);
}

// A UDP or raw sender that asked not to be fragmented learns the path MTU instead.
static bool xfrm6_local_dontfrag(const struct sock *sk)
{
	if (!sk || sk->skc_family != AF_INET6)
		return false;
	if (sk->sk_protocol != IPPROTO_UDP && sk->sk_protocol != IPPROTO_RAW)
		return false;
	return inet6_sk(sk)->no_frag;
}

// ESP or AH behind a fragment header: fragmenting again would split a fragment.
static bool xfrm6_noneed_inner_frag(const struct sk_buff *skb)
{
	const u8 *nh = skb_network_header(skb);

	if (ipv6_hdr(skb)->nexthdr != NEXTHDR_FRAGMENT)
		return false;
	if (skb_tail_pointer(skb) - nh <= (long)sizeof(struct ipv6_header))
		return false;
	u8 inner = nh[sizeof(struct ipv6_header)];
	return inner == IPPROTO_ESP || inner == IPPROTO_AH;
}

static u32 xfrm6_skb_dst_mtu(const struct sk_buff *skb)
{
	const struct dst_entry *dst = skb_dst(skb);
	const struct ipv6_pinfo *np =
		skb->sk && sk_fullsock(skb->sk) && skb->sk->skc_family == AF_INET6 ? inet6_sk(skb->sk) : nullptr;

	if (np && np->pmtu_mode >= IPV6_PMTUDISC_PROBE) {
		u32 mtu = READ_ONCE(dst->dev->mtu);
		const struct lwtunnel_state *lws = dst->lwt;

		if (lws && (lws->flags & (LWTUNNEL_STATE_OUTPUT_REDIRECT | LWTUNNEL_STATE_XMIT_REDIRECT)) &&
		    lws->headroom < mtu)
			mtu -= lws->headroom;
		return mtu;
	}
	return dst->ops->mtu(dst);
}

static bool xfrm6_dst_allfrag(const struct dst_entry *dst)
{
	return dst_metric_raw(dst, RTAX_FEATURES) & RTAX_FEATURE_ALLFRAG;
}

static int xfrm6_output_frag(struct net_namespace *, struct sock *sk, struct sk_buff *skb)
{
	return xfrm_output(sk, skb);
}

static int __xfrm6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	struct xfrm_state *x = dst->xfrm_state;
	bool toobig;
	u32 mtu;

	if (!x) {
		IP6CB(skb)->flags |= IP6SKB_REROUTED;
		return dst->output(net, sk, skb);
	}
	if (x->props.mode != XFRM_MODE_TUNNEL)
		return xfrm_output(sk, skb);

	mtu = skb->protocol == htons(ETHERTYPE_IPV6) ? xfrm6_skb_dst_mtu(skb) : dst->ops->mtu(dst);
	toobig = skb->len > mtu && !skb_is_gso(skb);

	if (toobig && xfrm6_local_dontfrag(skb->sk)) {
		xfrm6_local_rxpmtu(skb, mtu);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	if (toobig && xfrm6_noneed_inner_frag(skb)) {
		skb->ignore_df = 1;
		return xfrm_output(sk, skb);
	}
	if (toobig && !skb->ignore_df && skb->sk) {
		xfrm_local_error(skb, mtu);
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	if (toobig || xfrm6_dst_allfrag(dst))
		return ip6_fragment(net, sk, skb, xfrm6_output_frag);
	return xfrm_output(sk, skb);
}

int xfrm6_output(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int ret;

	if (IP6CB(skb)->flags & IP6SKB_REROUTED)
		return __xfrm6_output(net, sk, skb);
	ret = nf_hook(NFPROTO_IPV6, NF_INET_POST_ROUTING, net, sk, skb, skb->dev, skb_dst(skb)->dev, __xfrm6_output);
	if (ret == 1)
		ret = __xfrm6_output(net, sk, skb);
	return ret;
}
