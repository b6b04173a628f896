// IPsec's receive side for IPv4: plain ESP/AH/IPComp reception, ESP
// carried in UDP by sockets that asked for it, and the end of a
// transport-mode packet, which goes back into IPv4 input once decrypted.
#include <net/xfrm.h>
#include <net/dst.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/udp.h>
#include <uapi/in.h>
#include <uapi/socket_numbers.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/skbuff.h>
#include <zelvo/string.h>

int xfrm4_rcv(struct sk_buff *skb)
{
	XFRM_TUNNEL_SKB_CB(skb)->tunnel.ip4 = nullptr;
	XFRM_SPI_SKB_CB(skb)->family = AF_INET;
	XFRM_SPI_SKB_CB(skb)->daddroff = offsetof(struct ipv4_header, daddr);
	return xfrm_input(skb, ipv4_hdr(skb)->protocol, 0, 0);
}

// Runs in process context from the transport-finish queue: IPv4 input again.
static int xfrm4_rcv_encap_finish2(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

static int xfrm4_rcv_encap_finish(struct net_namespace *, struct sock *, struct sk_buff *skb)
{
	if (!skb_dst(skb)) {
		const struct ipv4_header *iph = ipv4_hdr(skb);

		if (ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev))
			goto drop;
	}
	if (xfrm_trans_queue(skb, xfrm4_rcv_encap_finish2))
		goto drop;
	return 0;
drop:
	kfree_skb(skb);
	return 1;
}

int xfrm4_transport_finish(struct sk_buff *skb, int async)
{
	struct xfrm_offload *xo = xfrm_offload(skb);
	struct ipv4_header *iph = ipv4_hdr(skb);

	(void)async;
	iph->protocol = XFRM_MODE_SKB_CB(skb)->protocol;
	skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)));
	iph->tot_len = htons((u16)skb->len);
	ip_send_check(iph);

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

	if (nf_hook(NFPROTO_IPV4, NF_INET_PRE_ROUTING, dev_net(skb->dev), nullptr, skb, skb->dev, nullptr,
		    xfrm4_rcv_encap_finish) == 1)
		(void)xfrm4_rcv_encap_finish(dev_net(skb->dev), nullptr, skb);
	return 0;
}

// ESP in UDP: which of the socket's datagrams are ESP, how much of their
// front is encapsulation, and which are keep-alives nobody needs to see.
int xfrm4_udp_encap_rcv(struct sock *sk, struct sk_buff *skb)
{
	struct udp_sock *up = udp_sk(sk);
	unsigned int len, strip;
	const u8 *udpdata;
	__be32 w0, w1;
	u8 encap_type = READ_ONCE(up->encap_type);

	if (!encap_type)
		return 1;

	len = skb->len - sizeof(struct udphdr);
	if (!skb_may_pull(skb, sizeof(struct udphdr) + (len < 8 ? len : 8)))
		return 1;

	udpdata = skb_transport_header(skb) + sizeof(struct udphdr);
	if (len == 1 && udpdata[0] == 0xff)
		goto consume;

	if (encap_type == UDP_ENCAP_ESPINUDP_NON_IKE) {
		// Eight zero bytes mark ESP; up to 16 bytes there is no ESP behind them.
		if (len <= 2 * sizeof(u32) + sizeof(struct udphdr))
			return 1;
		memcpy(&w0, udpdata, sizeof(w0));
		memcpy(&w1, udpdata + sizeof(w0), sizeof(w1));
		if (w0 || w1)
			return 1;
		strip = sizeof(struct udphdr) + 2 * sizeof(u32);
	} else {
		// A zero first word is the IKE marker: the socket's own traffic.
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
		struct ipv4_header *iph = ipv4_hdr(skb);
		unsigned int iphlen = iph->ihl * 4u;

		// The packet measured from its IPv4 header must hold that header and what goes.
		iph->tot_len = htons((u16)(ntohs(iph->tot_len) - strip));
		if (skb->len + (unsigned int)(skb->data - skb_network_header(skb)) < iphlen + strip)
			goto consume;
		// The header checksum is recomputed by the transport finish.
		skb_pull(skb, strip);
		skb_reset_transport_header(skb);
	}
	return xfrm4_rcv_encap(skb, IPPROTO_ESP, 0, encap_type);

consume:
	kfree_skb(skb);
	return 0;
}
