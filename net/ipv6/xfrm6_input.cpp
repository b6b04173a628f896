// IPsec's receive side for IPv6: plain ESP/AH/IPComp reception, ESP in
// UDP on IPv6 (and dual-stack) sockets, protocols found by address rather
// than by SPI, and the end of a transport-mode packet, which goes back
// into IPv6 input once decrypted.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/checksum.h>
#include <zelvo/ethertype.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

int xfrm6_rcv_spi(struct sk_buff *skb, int nexthdr, __be32 spi, struct ip6_tnl *t)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip6 = t;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET6;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv6_header, daddr);
	return xfrm_input(skb, nexthdr, spi, 0);
}

int xfrm6_rcv_tnl(struct sk_buff *skb, struct ip6_tnl *t)
{
	return xfrm6_rcv_spi(skb, skb_network_header(skb)[IP6CB(skb)->nhoff], 0, t);
}

int xfrm6_rcv(struct sk_buff *skb) { return xfrm6_rcv_tnl(skb, nullptr); }

// Runs in process context from the transport-finish queue; the receive
// finish routes the packet itself.
static int xfrm6_transport_finish2(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	if (xfrm_trans_queue(skb, ip6_rcv_finish)) {
		kfree_skb(skb);
		return 1;
	}
	return 0;
}

int xfrm6_transport_finish(struct sk_buff *skb, int async)
{
	struct xfrm_offload *xo = xfrm_offload(skb);
	unsigned int nhlen = (unsigned int)(skb->data - skb_network_header(skb));

	(void)async;
	skb_network_header(skb)[IP6CB(skb)->nhoff] = XFRM_MODE_SKB_CB(skb)->protocol;
	skb_push(skb, nhlen);
	ipv6_hdr(skb)->payload_len = htons((u16)(skb->len - sizeof(struct ipv6_header)));
	skb_rcsum_inserted(skb, skb->data, nhlen, 0);

	if (xo && (xo->flags & XFRM_GRO)) {
		// The GRO cells take it with its full link-layer header in front.
		if (skb_has_mac_header(skb)) {
			unsigned char *mac = skb->data - xo->orig_mac_len;

			memmove(mac, skb_mac_header(skb), xo->orig_mac_len);
			skb->mac_header = (u16)(mac - skb->head);
			skb_push(skb, xo->orig_mac_len - skb->mac_len);
		}
		skb_reset_network_header(skb);
		skb_reset_transport_header(skb);
		return 0;
	}

	if (nf_hook(NFPROTO_IPV6, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
		    xfrm6_transport_finish2) == 1)
		(void)xfrm6_transport_finish2(dev_net(skb->dev), nullptr, skb);
	return 0;
}

// ESP in UDP over IPv6; IPv4 datagrams of a dual-stack socket take the
// IPv4 road unchanged.
int xfrm6_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	unsigned int len, strip;
	const u8 *udpdata;
	__be32 w0, w1;
	u8 encap_type;

	if (skb->protocol == htons(ETHERTYPE_IPV4))
		return xfrm4_udp_encap_rcv(sk, skb);

	encap_type = READ_ONCE(up->encap_type);
	if (!encap_type)
		return 1;

	len = skb->len - sizeof(struct udphdr);
	if (!skb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
		return 1;

	udpdata = skb_transport_header(skb) + sizeof(struct udphdr);
	if (len == 1 && udpdata[0] == 0xff)
		goto consume;

	if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		if (len <= 2 * sizeof(u32) + sizeof(struct udphdr))
			return 1;
		memcpy(&w0, udpdata, sizeof(w0));
		memcpy(&w1, udpdata + sizeof(w0), sizeof(w1));
		if (w0 || w1)
			return 1;
		strip = sizeof(struct udphdr) + 2 * sizeof(u32);
	} else {
		if (len <= sizeof(struct udphdr))
			return 1;
		memcpy(&w0, udpdata, sizeof(w0));
		if (!w0)
			return 1;
		strip = sizeof(struct udphdr);
	}

	if (skb_unclone(skb, GFP_ATOMIC))
		goto consume;
	{
		struct ipv6_header *ip6h = ipv6_hdr(skb);

		ip6h->payload_len = htons((u16)(ntohs(ip6h->payload_len) - strip));
		if (skb->len + (unsigned int)(skb->data - skb_network_header(skb)) < sizeof(struct ipv6_header) + strip)
			goto consume;
		skb_pull(skb, strip);
		skb_reset_transport_header(skb);
	}
	return xfrm6_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);

consume:
	kfree_skb(skb);
	return 0;
}

// For protocols whose SA is named by addresses: the exact pair, then any
// source, then any pair; the wider lookups only find SAs that accept it.
int xfrm6_input_addr(struct sk_buff *skb, union xfrm_address *daddr, union xfrm_address *saddr, u8 proto)
{
	struct net_namespace *net = dev_net(skb->dev);
	static const union xfrm_address any = {};
	struct xfrm_state *x = nullptr;
	struct sec_path *sp;

	sp = secpath_set(skb);
	if (!sp)
		return -1;
	if (sp->len + 1 >= XFRM_MAX_DEPTH)
		return -1;

	for (int i = 0; i < 3; i++) {
		const union xfrm_address *dst = i < 2 ? daddr : &any;
		const union xfrm_address *src = i == 0 ? saddr : &any;
		bool usable;

		x = xfrm_state_lookup_byaddr(net, skb->mark, dst, src, proto, AF_INET6);
		if (!x)
			continue;
		spin_lock(&x->lock);
		usable = (!i || (x->props.flags & XFRM_STATE_WILDRECV)) && x->km.state == XFRM_STATE_VALID &&
			 !xfrm_state_check_expire(x);
		spin_unlock(&x->lock);
		if (usable && x->type->input(x, skb) > 0)
			break;
		xfrm_state_ref_put(x);
		x = nullptr;
	}
	if (!x)
		return -1;

	sp->xvec[sp->len++] = x;
	spin_lock(&x->lock);
	x->curlft.bytes += skb->len;
	x->curlft.packets++;
	spin_unlock(&x->lock);
	return 1;
}
