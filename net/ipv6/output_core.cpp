// IPv6 output helpers shared by the transports, fragmentation, tunnels and
// forwarding: where a Fragment header goes, the local-output entry with its
// hook, fragment identifications, the route's hop limit and the UDP
// checksum set-up in both directions.
#include <net/ipv6.h>
#include <net/if_inet6.h>
#include <net/dst.h>
#include <net/udp.h>
#include <net/net_namespace.h>
#include <zelvo/netdevice.h>
#include <zelvo/netfilter.h>
#include <zelvo/checksum.h>
#include <zelvo/random.h>
#include <zelvo/rcupdate.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>
#include <uapi/rtnetlink.h>

// Holds the small steps IPv6 senders and receivers share. On output, ip6_local_out completes the
// header, passes the packet through the local-output hook and calls the route's output function if
// the hook lets it go on. Around that sit the search for the fragmentation point, random fragment
// identifications and a hop limit lookup. The UDP functions work on one pseudo-header sum:
// udp6_set_csum stores it for a device to finish or completes it, and udp6_csum_init checks it or
// saves it for a later check.
#define IPV6_ETHERTYPE 0x86DD
// In UDP a checksum field of 0 means none was computed, so a computed 0 is sent as 0xffff, its
// equal in one's complement arithmetic.
#define UDP_CSUM_ZERO_SENT ((__sum16)0xffff)

// Returns the offset where a Fragment header belongs and leaves *nexthdr at the byte that names
// what follows, ready to be overwritten. With an 8-byte Hop-by-Hop and a 24-byte Routing header
// the result is 40 + 8 + 24 = 72. Only the linear part of the packet is searched; a chain running
// beyond it gives -EINVAL.
int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
	unsigned int offset = sizeof(struct ipv6_header);
	unsigned int packet_len = (unsigned int)(skb_tail_pointer(skb) - skb_network_header(skb));
	bool found_rhdr = false;

	*nexthdr = &ipv6_hdr(skb)->nexthdr;
	while (offset <= IPV6_MAXPLEN) {
		struct ipv6_opt_hdr *exthdr;
		unsigned int len;

		if (offset > packet_len)
			return -EINVAL;
		switch (**nexthdr) {
		case NEXTHDR_HOP:
			break;
		case NEXTHDR_ROUTING:
			found_rhdr = true;
			break;
		case NEXTHDR_DEST:
			// Options for the final destination follow the Routing header into every fragment.
			if (found_rhdr)
				return (int)offset;
			break;
		default:
			return (int)offset;
		}
		if (offset + sizeof(struct ipv6_opt_hdr) > packet_len)
			return -EINVAL;
		exthdr = (struct ipv6_opt_hdr *)(skb_network_header(skb) + offset);
		len = ipv6_optlen(exthdr);
		*nexthdr = &exthdr->nexthdr;
		offset += len;
	}
	return -EINVAL;
}

// Returns 1 when the caller must still send the packet. Any other value means it has been dealt
// with or has failed.
int __ip6_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);
	unsigned int len = skb->len - sizeof(struct ipv6_header);

	// A jumbogram's length lives in its option.
	if (len > IPV6_MAXPLEN)
		len = 0;
	ipv6_hdr(skb)->payload_len = htons((u16)len);
	IP6CB(skb)->nhoff = offsetof(struct ipv6_header, nexthdr);

	if (dst && dst->dev && netif_is_l3_slave(dst->dev)) {
		struct net_device *master;

		rcu_read_lock();
		master = netdev_master_upper_dev_get_rcu(dst->dev);
		if (master && master->l3_master_ops && master->l3_master_ops->l3_output)
			skb = master->l3_master_ops->l3_output(master, sk, skb, 10);
		rcu_read_unlock();
		// The master took the packet over; returning 0 keeps ip6_local_out from sending it again.
		if (!skb)
			return 0;
		// The master may have given the packet another route, so the earlier pointer is stale.
		dst = skb_dst(skb);
	}
	skb->protocol = htons(IPV6_ETHERTYPE);
	return nf_hook(NFPROTO_IPV6, NF_INET_LOCAL_OUT, net, sk, skb, nullptr, dst ? dst->dev : nullptr,
		       dst ? dst->output : nullptr);
}

int ip6_local_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb)
{
	int err = __ip6_local_out(net, sk, skb);

	// The route is read again from the packet, because a hook can replace it, as
	// ip6_route_me_harder does.
	if (err == 1)
		err = skb_dst(skb)->output(net, sk, skb);
	return err;
}

static __be32 ipv6_random_ident(void)
{
	u32 id;

	// 0 is never an identification.
	do
		id = get_random_u32();
	while (!id);
	return htonl(id);
}

__be32 ipv6_select_ident(struct net_namespace *, const struct in6_addr *, const struct in6_addr *)
{
	return ipv6_random_ident();
}

// The addresses are copied only to prove that the packet really holds them. 0 reports failure and
// cannot be mistaken for an identification, which is never 0.
__be32 ipv6_proxy_select_ident(struct net_namespace *, struct sk_buff *skb)
{
	struct in6_addr addrs[2];

	if (skb_copy_bits(skb, skb_network_offset(skb) + (int)offsetof(struct ipv6_header, saddr), addrs,
			  sizeof(addrs)))
		return 0;
	return ipv6_random_ident();
}

// The first source that has a value wins: the route's metric, where 0 means unset, then the
// device's setting, the namespace's and the built-in default.
int ip6_dst_hoplimit(struct dst_entry *dst)
{
	int hoplimit = (int)dst_metric_raw(dst, RTAX_HOPLIMIT);

	if (hoplimit == 0) {
		struct net_device *dev = dst->dev;
		struct inet6_dev *idev;

		rcu_read_lock();
		idev = __in6_dev_get(dev);
		if (idev)
			hoplimit = idev->cnf.hop_limit;
		else if (dev_net(dev)->ipv6.devconf_all)
			hoplimit = dev_net(dev)->ipv6.devconf_all->hop_limit;
		else
			hoplimit = IPV6_DEFAULT_HOPLIMIT;
		rcu_read_unlock();
	}
	return hoplimit;
}

// The IPv6 pseudo-header as an unfolded sum.
static __wsum udp6_pseudo_sum(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, u8 proto)
{
	// csum_ipv6_magic returns a complemented sum, which ~ turns back. The u16 cast drops the high
	// bits ~ sets after promotion to int: 0x1234 becomes 0xedcb, not 0xffffedcb.
	return (__wsum)(u16)~csum_ipv6_magic(saddr, daddr, len, proto, 0);
}

// The sum of the bytes before an inner checksum the device is to finish.
static __wsum udp6_lco_csum(struct sk_buff *skb)
{
	u8 *inner = skb->head + skb->csum_start;
	__sum16 *inner_check = (__sum16 *)(inner + skb->csum_offset);
	// The inner field holds its pseudo-header sum. Once the device finishes it, everything from
	// csum_start on will add up to that sum's complement, so only the bytes in front need to be
	// read.
	__wsum partial = ~csum_unfold(*inner_check);

	return __csum_partial(skb_transport_header(skb), (int)(inner - skb_transport_header(skb)), partial);
}

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
		   int len)
{
	struct udphdr *uh = (struct udphdr *)skb_transport_header(skb);

	if (nocheck) {
		uh->check = 0;
	} else if (skb_is_gso(skb)) {
		// Only the pseudo-header sum is stored; the data is added when the checksum of each
		// segment is completed.
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_UDP, 0);
	} else if (skb->ip_summed == CSUM_PARTIAL) {
		// The field lies inside the range about to be summed, so an old value would spoil the
		// result.
		uh->check = 0;
		uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_UDP, udp6_lco_csum(skb));
		if (uh->check == 0)
			uh->check = UDP_CSUM_ZERO_SENT;
	} else {
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
		skb->csum_offset = offsetof(struct udphdr, check);
		uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, NEXTHDR_UDP, 0);
	}
}

// Returns 1 for a packet to refuse and 0 otherwise. After 0, csum_valid tells whether the check is
// already settled or must still be done from skb->csum.
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
	const struct ipv6_header *ip6 = ipv6_hdr(skb);
	__wsum pseudo = udp6_pseudo_sum(&ip6->saddr, &ip6->daddr, skb->len, (u8)proto);

	udp_skb_cb(skb)->partial_cov = 0;
	udp_skb_cb(skb)->cscov = (u16)skb->len;

	if (proto == NEXTHDR_UDPLITE) {
		u16 cscov = ntohs(uh->len);

		// UDP-Lite always carries a checksum, covering at least its header.
		if (!uh->check)
			return 1;
		// A coverage of 0 means the whole packet. With 100 bytes, a coverage of 20 is partial, 100
		// is full, and 7 or 101 is refused.
		if (cscov) {
			if (cscov < sizeof(struct udphdr) || cscov > skb->len)
				return 1;
			if (cscov < skb->len) {
				udp_skb_cb(skb)->partial_cov = 1;
				udp_skb_cb(skb)->cscov = cscov;
				// The device summed the whole packet, which says nothing about a partly covered
				// one.
				if (skb->ip_summed == CSUM_COMPLETE)
					skb->ip_summed = CSUM_NONE;
				skb->csum_valid = 0;
			}
		}
		if (udp_skb_cb(skb)->partial_cov) {
			skb->csum = pseudo;
			return 0;
		}
	}

	// A zero checksum is judged later by the socket.
	if (skb->ip_summed == CSUM_UNNECESSARY || !uh->check) {
		// One level of the device's verification is used up here, so an inner checksum cannot
		// claim it again.
		if (skb->ip_summed == CSUM_UNNECESSARY && skb->csum_level)
			skb->csum_level--;
		else if (skb->ip_summed == CSUM_UNNECESSARY)
			skb->ip_summed = CSUM_NONE;
		skb->csum_valid = 1;
		return 0;
	}
	skb->csum_valid = 0;
	if (skb->ip_summed == CSUM_COMPLETE) {
		// Data and pseudo-header of an intact packet add up to 0xffff, which csum_fold turns into
		// 0.
		if (!csum_fold(csum_add(skb->csum, pseudo))) {
			skb->csum_valid = 1;
			return 0;
		}
		// This sum came from software, so computing it again would not change the verdict.
		if (skb->csum_complete_sw)
			return 1;
		// The device's sum is not trusted: verify in software later.
		skb->ip_summed = CSUM_NONE;
	}
	skb->csum = pseudo;
	// Short packets are summed at once; longer ones keep the pseudo-header sum as the start for a
	// later check.
	if (skb->len <= 76)
		return __skb_checksum_complete(skb) != 0;
	return 0;
}
