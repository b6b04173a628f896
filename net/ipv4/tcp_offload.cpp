// TCP segmentation and receive aggregation. A large TCP packet built by
// the stack is cut into MSS-sized segments when the device cannot do it;
// segments of one flow received in a poll are merged back into one large
// packet. The protocol-independent steps serve IPv6's offload as well.
#include <net/tcp.h>
#include <net/tcp_offload.h>
#include <net/gro.h>
#include <net/gso.h>
#include <net/ip.h>
#include <net/inet_hashtables.h>
#include <net/protocol.h>
#include <net/sock.h>
#include <zelvo/checksum.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/inet.h>
#include <zelvo/bug.h>
#include <zelvo/netdevice.h>
#include <uapi/in.h>

// Any transmit timestamp a large packet may carry over to one segment.
#define TCP_GSO_TSTAMP_ANY (SKB_TSTAMP_HW | SKB_TSTAMP_SW | SKB_TSTAMP_HW_CYCLES | SKB_TSTAMP_SCHED)
// Fragment-list flows hold at most this many packets.
#define TCP_GRO_FLIST_MAX 64

namespace {

// The timestamp request goes to the segment that holds the byte it is keyed to.
void tcp_gso_tstamp(struct sk_buff *seg, u8 flags, u32 ts_seq, u32 seq, unsigned int mss)
{
	for (; seg; seg = seg->next, seq += mss) {
		if (before(ts_seq, seq + mss)) {
			skb_shinfo(seg)->tx_flags |= flags;
			skb_shinfo(seg)->tskey = ts_seq;
			return;
		}
	}
}

// A member's address and port rewritten to the first one's, both checksums kept right.
void tcp4_member_rewrite(struct sk_buff *seg, __be32 *oldip, __be32 newip, __be16 *oldport, __be16 newport)
{
	if (*oldip == newip && *oldport == newport)
		return;
	struct tcp_header *th = tcp_hdr(seg);
	inet_proto_csum_replace4(&th->check, seg, *oldip, newip, true);
	inet_proto_csum_replace4(&th->check, seg, *oldport, newport, false);
	*oldport = newport;
	csum_replace4(&ipv4_hdr(seg)->check, *oldip, newip);
	*oldip = newip;
}

struct sk_buff *tcp4_gso_segment_list(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *segs = skb_segment_list(skb, features, (unsigned int)(skb->network_header - skb->mac_header));
	if (IS_ERR(segs) || !segs->next)
		return segs;
	// Members were merged by flow, but address translation may have changed the head since.
	const struct tcp_header *th = tcp_hdr(segs);
	const struct ipv4_header *iph = ipv4_hdr(segs);
	const struct tcp_header *th2 = tcp_hdr(segs->next);
	const struct ipv4_header *iph2 = ipv4_hdr(segs->next);
	if (th->source == th2->source && th->dest == th2->dest && iph->saddr == iph2->saddr &&
	    iph->daddr == iph2->daddr)
		return segs;
	for (struct sk_buff *seg = segs->next; seg; seg = seg->next) {
		struct tcp_header *t = tcp_hdr(seg);
		struct ipv4_header *ip = ipv4_hdr(seg);
		tcp4_member_rewrite(seg, &ip->saddr, iph->saddr, &t->source, th->source);
		tcp4_member_rewrite(seg, &ip->daddr, iph->daddr, &t->dest, th->dest);
	}
	return segs;
}

// A segment's stored checksum for its own length, then finished in software or left to the device.
void tcp_gso_finish_check(struct sk_buff *seg, struct tcp_header *th, __wsum delta)
{
	th->check = (__sum16)~csum_fold(csum_add(csum_unfold(th->check), delta));
	if (seg->ip_summed == CSUM_PARTIAL) {
		if (!seg->remcsum_offload)
			gso_reset_checksum(seg, ~th->check);
	} else {
		th->check = gso_make_checksum(seg, ~th->check);
	}
}

} // namespace

struct sk_buff *tcp_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
	struct sk_buff *gso_skb = skb;
	struct tcp_header *th = tcp_hdr(skb);
	unsigned int thlen = tcp_hdrlen(th);

	if (thlen < sizeof(*th) || skb_checksum_start_offset(skb) != skb_transport_offset(skb) ||
	    !skb_may_pull(skb, thlen))
		return (struct sk_buff *)ERR_PTR(-EINVAL);
	th = tcp_hdr(skb);
	u32 oldlen = ~skb->len;
	skb_pull(skb, thlen);

	unsigned int mss = skb_shinfo(skb)->gso_size;
	if (skb->len <= mss)
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (skb_gso_ok(skb, features | NETDEV_FEAT(TX_GSO_ROBUST))) {
		// The count may come from an untrusted source: the device sees the true one.
		skb_shinfo(skb)->gso_segs = (u16)DIV_ROUND_UP(skb->len, mss);
		return nullptr;
	}

	bool copy_destructor = gso_skb->destructor == tcp_tsq_skb_free;
	bool ooo_okay = gso_skb->ooo_okay;
	// Only the first segment may take another transmit queue.
	skb->ooo_okay = 0;

	struct sk_buff *segs = skb_segment(skb, features);
	if (IS_ERR(segs))
		return segs;
	segs->ooo_okay = ooo_okay;
	// Partial segmentation: each segment still carries several.
	if (skb_is_gso(segs))
		mss *= skb_shinfo(segs)->gso_segs;

	__wsum delta = (__wsum)htonl(oldlen + (thlen + mss));
	skb = segs;
	th = tcp_hdr(skb);
	u32 seq = ntohl(th->seq);
	u8 tstamps = skb_shinfo(gso_skb)->tx_flags & TCP_GSO_TSTAMP_ANY;
	if (tstamps)
		tcp_gso_tstamp(segs, tstamps, skb_shinfo(gso_skb)->tskey, seq, mss);

	unsigned int sum_truesize = 0;
	while (skb->next) {
		th->doff_flags &= htons((u16)~(TCPHDR_FIN | TCPHDR_PSH));
		// Every segment's header is a copy of the large packet's: the same adjustment fits each.
		tcp_gso_finish_check(skb, th, delta);
		seq += mss;
		if (copy_destructor) {
			skb->destructor = gso_skb->destructor;
			skb->sk = gso_skb->sk;
			sum_truesize += skb->truesize;
		}
		skb = skb->next;
		th = tcp_hdr(skb);
		th->seq = htonl(seq);
		th->doff_flags &= htons((u16)~TCPHDR_CWR);
	}

	// The last segment takes over the large packet's owner and send charge.
	if (copy_destructor) {
		swap(gso_skb->sk, skb->sk);
		swap(gso_skb->destructor, skb->destructor);
		sum_truesize += skb->truesize;
		int diff = (int)sum_truesize - (int)gso_skb->truesize;
		if (diff >= 0)
			refcount_add((unsigned int)diff, &skb->sk->sk_wmem_alloc);
		else
			WARN_ON_ONCE(refcount_sub_and_test((unsigned int)-diff, &skb->sk->sk_wmem_alloc));
	}
	delta = (__wsum)htonl(oldlen + (u32)(skb_tail_pointer(skb) - skb_transport_header(skb)) + skb->data_len);
	tcp_gso_finish_check(skb, th, delta);
	return segs;
}

struct sk_buff *tcp4_gso_entry(struct sk_buff *skb, netdev_features_t features)
{
	if (!(skb_shinfo(skb)->gso_type & SKB_GSO_TCPV4) || !skb_may_pull(skb, sizeof(struct tcp_header)))
		return (struct sk_buff *)ERR_PTR(-EINVAL);

	if (skb_shinfo(skb)->gso_type & SKB_GSO_FRAGLIST) {
		// Members of the geometry they were merged with split back unchanged.
		if (skb_own_pages_len(skb) - tcp_hdrlen(tcp_hdr(skb)) == skb_shinfo(skb)->gso_size)
			return tcp4_gso_segment_list(skb, features);
		skb->ip_summed = CSUM_NONE;
	}
	if (skb->ip_summed != CSUM_PARTIAL) {
		const struct ipv4_header *iph = ipv4_hdr(skb);
		tcp_hdr(skb)->check = 0;
		tcp_v4_csum_prepare(skb, iph->saddr, iph->daddr);
	}
	return tcp_gso_segment(skb, features);
}

/* ---- Receive aggregation ---- */

struct tcp_header *tcp_gro_pull_header(struct sk_buff *skb)
{
	unsigned int off = skb_gro_offset(skb);
	auto *th = (struct tcp_header *)skb_gro_header(skb, off + sizeof(struct tcp_header), off);

	if (!th)
		return nullptr;
	unsigned int thlen = tcp_hdrlen(th);
	if (thlen < sizeof(*th))
		return nullptr;
	th = (struct tcp_header *)skb_gro_header(skb, off + thlen, off);
	if (!th)
		return nullptr;
	skb_gro_pull(skb, thlen);
	return th;
}

struct sk_buff *tcp_gro_flow_find(struct list_head *head, const struct tcp_header *th)
{
	struct sk_buff *p;

	gro_list_for_each(p, head) {
		if (!gro_flow_match(p))
			continue;
		const struct tcp_header *th2 = tcp_hdr(p);
		if (th->source != th2->source || th->dest != th2->dest) {
			gro_set_flow_match(p, false);
			continue;
		}
		return p;
	}
	return nullptr;
}

struct sk_buff *tcp_gro_receive(struct list_head *head, struct sk_buff *skb, struct tcp_header *th)
{
	unsigned int thlen = tcp_hdrlen(th);
	unsigned int len = skb_gro_len(skb);
	u32 flags = tcp_flag_word(th);
	unsigned int mss = 1;
	u32 flush = 1;
	struct sk_buff *pp = nullptr;
	struct sk_buff *p = tcp_gro_flow_find(head, th);

	if (p) {
		struct tcp_header *th2 = tcp_hdr(p);
		u32 flags2 = tcp_flag_word(th2);

		flush = flags & TCP_FLAG_CWR;
		// The window is part of the word: a changed window is not merged.
		flush |= (flags ^ flags2) & ~(TCP_FLAG_CWR | TCP_FLAG_FIN | TCP_FLAG_PSH);
		flush |= th->ack_seq ^ th2->ack_seq;
		for (unsigned int i = sizeof(*th); i < thlen; i += 4)
			flush |= get_unaligned_be32((const u8 *)th + i) ^ get_unaligned_be32((const u8 *)th2 + i);
		flush |= (u32)gro_network_flush(p);

		mss = skb_shinfo(p)->gso_size;
		if (skb_is_gso(skb))
			flush |= mss != skb_shinfo(skb)->gso_size;
		else
			flush |= (len - 1) >= mss;
		flush |= (ntohl(th2->seq) + skb_gro_len(p)) ^ ntohl(th->seq);

		if (gro_flag(p, GRO_IS_FLIST)) {
			flush |= flags ^ flags2;
			flush |= skb->ip_summed != p->ip_summed;
			flush |= skb->csum_level != p->csum_level;
			flush |= GRO_CB(p)->seg_count >= TCP_GRO_FLIST_MAX;
			if (flush || skb_gro_receive_list(p, skb))
				mss = 1;
		} else if (flush || skb_gro_receive(p, skb)) {
			mss = 1;
		} else {
			tcp_flag_word_or(th2, flags & (TCP_FLAG_FIN | TCP_FLAG_PSH));
		}
	}

	if (skb_is_gso(skb))
		flush = len != GRO_CB(skb)->seg_count * skb_shinfo(skb)->gso_size;
	else
		flush = len < mss;
	flush |= flags & (TCP_FLAG_URG | TCP_FLAG_PSH | TCP_FLAG_RST | TCP_FLAG_SYN | TCP_FLAG_FIN);
	if (p && (!gro_flow_match(skb) || flush))
		pp = p;
	GRO_CB(skb)->flush_now |= (u16)(flush != 0);
	return pp;
}

struct sk_buff *tcp4_gro_entry(struct list_head *head, struct sk_buff *skb)
{
	if (!GRO_CB(skb)->flush_now) {
		const struct ipv4_header *iph = ipv4_hdr(skb);
		__wsum psum = csum_ipv4_pseudo_sum(iph->saddr, iph->daddr, skb_gro_len(skb), IPPROTO_TCP, 0);
		if (skb_gro_checksum_validate(skb, false, 0, psum))
			goto flush;
	}
	{
		struct tcp_header *th = tcp_gro_pull_header(skb);
		if (!th)
			goto flush;
		if (skb->dev->features & NETDEV_FEAT(RX_GRO_LIST)) {
			struct sk_buff *p = tcp_gro_flow_find(head, th);
			if (p) {
				gro_set_flag(skb, GRO_IS_FLIST, gro_flag(p, GRO_IS_FLIST));
			} else {
				// Whole packets are kept only for flows no local socket reads.
				const struct ipv4_header *iph = ipv4_hdr(skb);
				struct net_namespace *net = dev_net(skb->dev);
				struct sock *sk = __inet_lookup_established(net, net->ipv4.tcp_death_row.hashinfo,
									    iph->saddr, th->source, iph->daddr,
									    ntohs(th->dest), skb->skb_iif, 0);
				gro_set_flag(skb, GRO_IS_FLIST, !sk);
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

void tcp_gro_complete(struct sk_buff *skb)
{
	struct tcp_header *th = tcp_hdr(skb);

	if (skb->encapsulation)
		skb->inner_transport_header = skb->transport_header;
	skb->csum_start = (u16)((unsigned char *)th - skb->head);
	skb->csum_offset = offsetof(struct tcp_header, check);
	skb->ip_summed = CSUM_PARTIAL;
	skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
	if (tcp_hdr_flags(th) & TCPHDR_CWR)
		skb_shinfo(skb)->gso_type |= SKB_GSO_TCP_ECN;
}

int tcp4_gro_finish(struct sk_buff *skb, int thoff)
{
	const struct ipv4_header *iph = ipv4_hdr(skb);
	auto *th = (struct tcp_header *)(skb->data + thoff);

	skb_set_transport_header(skb, thoff);
	if (gro_flag(skb, GRO_IS_FLIST)) {
		skb_shinfo(skb)->gso_type |= SKB_GSO_FRAGLIST | SKB_GSO_TCPV4;
		skb_shinfo(skb)->gso_segs = GRO_CB(skb)->seg_count;
		skb_incr_checksum_unnecessary(skb);
		return 0;
	}
	th->check = (__sum16)~csum_ipv4_pseudo_header(iph->saddr, iph->daddr, skb->len - (unsigned int)thoff,
						       IPPROTO_TCP, 0);
	skb_shinfo(skb)->gso_type |= SKB_GSO_TCPV4 | (gro_flag(skb, GRO_IP_ATOMIC) ? SKB_GSO_TCP_FIXEDID : 0);
	tcp_gro_complete(skb);
	return 0;
}

static const struct net_offload tcpv4_offload = {
	.callbacks = {
		.gso_segment = tcp4_gso_entry,
		.gro_receive = tcp4_gro_entry,
		.gro_complete = tcp4_gro_finish,
	},
	.flags = 0,
};

int tcpv4_offload_init(void) { return inet_add_offload(&tcpv4_offload, IPPROTO_TCP); }
