// UDP over IPv6 in the segmentation and receive-aggregation engines. A
// UDP fragmentation packet leaves as IPv6 fragments of one datagram: the
// whole datagram is summed here and a Fragment header opened in front of
// the UDP header, which the IPv6 layer then numbers segment by segment.
#include <net/ipv6_offload.h>
#include <net/ipv6.h>
#include <net/ipv6_frag.h>
#include <net/udp.h>
#include <net/udp_tunnel.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/jump_label.h>
#include <zelvo/netdevice.h>
#include <zelvo/string.h>
#include <uapi/in.h>

// A computed checksum of 0 goes out as all ones: 0 means "none".
#define UDP6_CSUM_MANGLED_0 ((__sum16)0xffff)

static __wsum udp6_pseudo_sum(const struct ipv6_header *ip6h, u32 len)
{
	return (__wsum)(u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_UDP, 0);
}

// Cuts a UDP datagram into IPv6 fragments.
static struct sk_buff *udp6_fragment_segment(struct sk_buff *skb, netdev_features_t features)
{
	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// No device checksums fragments: the whole datagram is summed here.
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	uh->check = 0;
	__wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
	uh->check = csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_UDP, csum);
	if (!uh->check)
		uh->check = UDP6_CSUM_MANGLED_0;
	skb->ip_summed = CSUM_UNNECESSARY;
	// Nothing is left to sum unless an outer header needs it.
	if (!skb->encap_hdr_csum)
		features |= NETDEV_FEAT(TX_CSUM_GENERIC);

	int tnl_hlen = skb_tnl_header_len(skb);
	if (skb->mac_header < tnl_hlen + (int)sizeof(struct frag6_hdr))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	u8 *prevhdr;
	int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
	if (unfrag_ip6hlen < 0)
		return (struct sk_buff *)ERR_PTR(unfrag_ip6hlen);
	u8 nexthdr = *prevhdr;
	*prevhdr = NEXTHDR_FRAGMENT;

	// Everything in front of the fragmentable part moves 8 bytes down to make room.
	unsigned int unfrag_len = (unsigned int)(skb_network_header(skb) - skb_mac_header(skb)) +
				  (unsigned int)unfrag_ip6hlen + (unsigned int)tnl_hlen;
	unsigned char *packet_start = skb_mac_header(skb) - tnl_hlen;
	memmove(packet_start - sizeof(struct frag6_hdr), packet_start, unfrag_len);
	skb_segment_cb_of(skb)->mac_offset -= (int)sizeof(struct frag6_hdr);
	skb->mac_header = (u16)(skb->mac_header - sizeof(struct frag6_hdr));
	skb->network_header = (u16)(skb->network_header - sizeof(struct frag6_hdr));

	auto *fh = (struct frag6_hdr *)(skb_network_header(skb) + unfrag_ip6hlen);
	fh->nexthdr = nexthdr;
	fh->reserved = 0;
	fh->frag_off = 0;
	fh->identification = ipv6_proxy_select_ident(dev_net(skb->dev), skb);

	return skb_segment(skb, features);
}

struct sk_buff *udp6_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	unsigned int type = skb_shinfo(skb)->gso_type;

	if (skb->encapsulation && (type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
		return skb_udp_tunnel_segment(skb, features, true);
	if (!(type & (SKB_GSO_UDP | SKB_GSO_UDP_L4)) || !skb_may_pull(skb, sizeof(struct udphdr)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	if (type & SKB_GSO_UDP_L4)
		return __udp_gso_segment(skb, features, true);
	return udp6_fragment_segment(skb, features);
}

// The socket a merged datagram is for, by the IPv6 addresses and the given ports.
static struct sock *udp6_gro_lookup_skb(const struct sk_buff *skb, __be16 sport, __be16 dport)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	struct net_device *dev = skb->dev;
	struct net_namespace *net = dev_net(dev);
	int iif = skb->skb_iif, sdif = 0;

	if (netif_is_l3_master(dev)) {
		// Received on a slave of this master: the slave is the second index.
		sdif = skb->skb_iif;
		iif = dev->ifindex;
	}
	return __udp6_lib_lookup(net, &ip6h->saddr, sport, &ip6h->daddr, dport, iif, sdif, net->ipv4.inet.udp_table,
				 nullptr);
}

struct sk_buff *udp6_offload_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	auto *uh = (struct udphdr *)skb_gro_header(skb, off + sizeof(struct udphdr), off);
	struct sock *sk = nullptr;

	if (!uh)
		goto flush;
	if (!GRO_CB(skb)->flush_now) {
		__wsum psum = udp6_pseudo_sum(ipv6_hdr(skb), skb_gro_len(skb));
		if (skb_gro_checksum_validate(skb, true, uh->check, psum))
			goto flush;
		if (uh->check)
			skb_gro_checksum_try_convert(skb, psum);
	}
	gro_set_flag(skb, GRO_IS_IPV6, true);
	if (static_key_enabled(&udpv6_encap_needed_key))
		sk = udp6_gro_lookup_skb(skb, uh->source, uh->dest);
	return udp_gro_receive(head, skb, uh, sk);

flush:
	GRO_CB(skb)->flush_now = 1;
	return nullptr;
}

int udp6_offload_gro_complete(struct sk_buff *skb, int nhoff)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	auto *uh = (struct udphdr *)(skb->data + nhoff);

	if (gro_flag(skb, GRO_IS_FLIST) && !gro_flag(skb, GRO_ENCAP_MARK)) {
		uh->len = htons((u16)(skb->len - (unsigned int)nhoff));
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_UDP_L4;
		skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
		skb_incr_checksum_unnecessary(skb);
		return 0;
	}
	// The merged datagram is left to be checksummed as one.
	if (uh->check)
		uh->check = (__sum16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - (unsigned int)nhoff,
						       IPPROTO_UDP, 0);
	return udp_gro_complete(skb, nhoff, udp6_gro_lookup_skb);
}

static const struct net_offload udpv6_offload = {
	.callbacks = {
		.gso_segment = udp6_offload_segment,
		.gro_receive = udp6_offload_gro_receive,
		.gro_complete = udp6_offload_gro_complete,
	},
	.flags = 0,
};

int udp6_offload_init(void) { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }

void udp6_offload_exit(void) { (void)inet6_del_offload(&udpv6_offload, IPPROTO_UDP); }
