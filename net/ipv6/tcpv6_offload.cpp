// TCP over IPv6 in the segmentation and receive-aggregation engines: the
// checksum seeding and pseudo-header work around the shared TCP cutting
// and merging steps.
#include <net/ipv6_offload.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/protocol.h>
#include <net/inet_hashtables.h>
#include <net/inet6_hashtables.h>
#include <net/l3mdev.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/netdevice.h>
#include <zelvo/rcupdate.h>
#include <uapi/in.h>

// The IPv6 pseudo-header as an unfolded sum.
static __wsum tcp6_pseudo_sum(const struct ipv6_header *ip6h, u32 len)
{
	// csum_ipv6_magic folds the sum to 16 bits and complements it, so the inversion gives the
	// plain sum back. The u16 cast cuts off the high bits that integer promotion sets in the
	// inverted value; otherwise they would be added into the 32-bit sum.
	return (__wsum)(u16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, len, IPPROTO_TCP, 0);
}

// A member's address (16 bytes, pseudo-header) and port rewritten to the first packet's.
static void tcp6_member_rewrite(struct sk_buff *seg, struct in6_addr *oldip, const struct in6_addr *newip,
				__be16 *oldport, __be16 newport)
{
	struct tcp_header *th = tcp_hdr(seg);

	// The checksum is adjusted by the difference between old and new, without summing the payload
	// again, so this has to run before the old value is overwritten.
	if (memcmp(oldip, newip, sizeof(*newip))) {
		inet_proto_csum_replace16(&th->check, seg, oldip->s6_addr32, newip->s6_addr32, true);
		*oldip = *newip;
	}
	if (*oldport != newport) {
		// Ports lie in the TCP header and not in the pseudo-header, hence false here where the
		// address call passes true.
		inet_proto_csum_replace4(&th->check, seg, *oldport, newport, false);
		*oldport = newport;
	}
}

static struct sk_buff *tcp6_segment_list(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = skb_segment_list(skb, features, (unsigned int)(skb->network_header - skb->mac_header));
	if (IS_ERR(segs) || !segs->next)
		return segs;
	// Members were merged by flow, but address translation may have changed the head since.
	const struct tcp_header *th = tcp_hdr(segs);
	const struct ipv6_header *ip6h = ipv6_hdr(segs);
	const struct tcp_header *th2 = tcp_hdr(segs->next);
	const struct ipv6_header *ip6h2 = ipv6_hdr(segs->next);
	// One compare of 32 bytes covers both addresses, because daddr follows saddr in the header.
	if (th->source == th2->source && th->dest == th2->dest &&
	    !memcmp(&ip6h->saddr, &ip6h2->saddr, 2 * sizeof(struct in6_addr)))
		return segs;
	for (struct sk_buff *seg = segs->next; seg; seg = seg->next) {
		struct tcp_header *t = tcp_hdr(seg);
		struct ipv6_header *ip = ipv6_hdr(seg);
		tcp6_member_rewrite(seg, &ip->saddr, &ip6h->saddr, &t->source, th->source);
		tcp6_member_rewrite(seg, &ip->daddr, &ip6h->daddr, &t->dest, th->dest);
	}
	return segs;
}

struct sk_buff *tcp6_offload_segment(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV6) || !skb_may_pull(skb, sizeof(struct tcp_header)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	// With a 20-byte TCP header and gso_size 1400, a head holding 1420 bytes of its own takes the
	// list path. At another length the general cutter does the work, and CSUM_NONE makes the block
	// below seed the checksum anew.
	if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
		// Members of the geometry they were merged with split back unchanged.
		if (skb_own_pages_len(skb) - tcp_hdrlen(tcp_hdr(skb)) == skb_shinfo(skb)->gso_size)
			return tcp6_segment_list(skb, features);
		skb->ip_summed = CSUM_NONE;
	}
	if (skb->ip_summed != CSUM_PARTIAL) {
		struct tcp_header *th = tcp_hdr(skb);
		th->check = 0;
		skb->ip_summed = CSUM_PARTIAL;
		skb->csum_start = (u16)((unsigned char *)th - skb->head);
		skb->csum_offset = offsetof(struct tcp_header, check);
		// CSUM_PARTIAL expects the pseudo-header's sum here without the final complement: whoever
		// finishes the checksum adds the bytes from csum_start on and stores the result at
		// csum_offset.
		th->check = (__sum16)~csum_ipv6_magic(&ipv6_hdr(skb)->saddr, &ipv6_hdr(skb)->daddr, skb->len,
						       IPPROTO_TCP, 0);
	}
	return tcp_gso_segment(skb, features);
}

struct sk_buff *tcp6_offload_gro_receive(struct list_head *head, struct sk_buff *skb)
{
	// Verified before merging, because tcp6_offload_gro_complete writes a fresh checksum over a
	// merged packet and a damaged segment could no longer be told apart.
	if (!GRO_CB(skb)->flush_now &&
	    skb_gro_checksum_validate(skb, false, 0, tcp6_pseudo_sum(ipv6_hdr(skb), skb_gro_len(skb))))
		goto flush;
	{
		struct tcp_header *th = tcp_gro_pull_header(skb);
		if (!th)
			goto flush;
		if (skb->dev->features & NETDEV_FEAT(RX_GRO_LIST)) {
			struct sk_buff *p = tcp_gro_flow_find(head, th);
			if (p) {
				// A flow keeps the mode of the packet already held, so one aggregate does not mix
				// the two ways of merging.
				gro_set_flag(skb, GRO_IS_FLIST, gro_flag(p, GRO_IS_FLIST));
			} else {
				// Whole packets are kept only for flows no local socket reads.
				const struct ipv6_header *ip6h = ipv6_hdr(skb);
				struct net_device *dev = skb->dev;
				struct net_namespace *net = dev_net(dev);
				int iif = skb->skb_iif, sdif = 0;
				if (netif_is_l3_slave(dev)) {
					rcu_read_lock();
					iif = l3mdev_master_ifindex_rcu(dev);
					rcu_read_unlock();
					sdif = dev->ifindex;
				}
				struct sock *sk = __inet6_lookup_established(net, net->ipv4.tcp_death_row.hashinfo,
									     &ip6h->saddr, th->source, &ip6h->daddr,
									     ntohs(th->dest), iif, sdif);
				gro_set_flag(skb, GRO_IS_FLIST, !sk);
				// The lookup took a reference, but just the answer was needed.
				if (sk)
					sock_gen_put(sk);
			}
		}
		return tcp_gro_receive(head, skb, th);
	}
flush:
	GRO_CB(skb)->flush_now = 1;
	return nullptr;
}

int tcp6_offload_gro_complete(struct sk_buff *skb, int thoff)
{
	const struct ipv6_header *ip6h = ipv6_hdr(skb);
	auto *th = (struct tcp_header *)(skb->data + thoff);

	skb_set_transport_header(skb, thoff);
	// List members keep their own headers and checksums, so the head gets no new seed and
	// tcp_gro_complete is skipped.
	if (gro_flag(skb, GRO_IS_FLIST)) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV6;
		skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
		skb_incr_checksum_unnecessary(skb);
		return 0;
	}
	// The pseudo-header covers the merged length: skb->len 4260 with thoff 40 counts 4220 bytes of
	// TCP.
	th->check = (__sum16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - (unsigned int)thoff, IPPROTO_TCP,
					       0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV6;
	tcp_gro_complete(skb);
	return 0;
}

static const struct net_offload tcpv6_offload = {
	.callbacks = {
		.gso_segment = tcp6_offload_segment,
		.gro_receive = tcp6_offload_gro_receive,
		.gro_complete = tcp6_offload_gro_complete,
	},
	.flags = 0,
};

int tcp6_offload_setup(void) { return inet6_add_offload(&tcpv6_offload, IPPROTO_TCP); }
