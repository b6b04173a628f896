/*
 * A TCP receiver for host tests of data placement and ACK scheduling: an
 * established socket at rcv_nxt = irs with a window of its own, segments
 * built as the receive path hands them over (real header, payload bytes
 * numbered by sequence so copies can be checked), the ACKs it sends
 * captured, and every drop's reason recorded through the link-time wrap of
 * kfree_skb_reason (the test's .cmake file adds it). Include after the
 * system headers.
 */
#pragma once

#include <vector>

#include "support/ktcp.h"
#include <net/tcp.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <zelvo/gfp.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

/* Reasons of every kfree_skb_reason call, in order. */
inline std::vector<enum skb_drop_reason> &ktcp_drops()
{
	static std::vector<enum skb_drop_reason> v;
	return v;
}

struct ktcp_in {
	u32 seq;
	u32 len = 0;
	u8 flags = TCPHDR_ACK;
	u16 win = 65535;
	u16 urg = 0;
	/* With the aligned timestamp option. */
	bool ts = false;
	u32 tsval = 0;
	u32 tsecr = 0;
	/* The acknowledgment field; 0 means snd_una. */
	u32 ack = 0;
	/* The IP header's ECN codepoint. */
	u8 ecn = 0;
	/* The segment size the offload set (0: none). */
	u16 gso_size = 0;
};

class ktcp_receiver {
public:
	struct sock *sk;
	struct tcp_sock *tp;
	static constexpr u32 irs = 5000;
	static constexpr u32 mss = 1000;

	explicit ktcp_receiver(bool sack = true)
	{
		ktcp_boot();
		sk = ktcp_sock();
		tp = tcp_sk(sk);
		sk->skc_state = SK_ST_ESTABLISHED;
		tp->mss_cache = mss;
		tp->advmss = mss;
		tp->rx_opt.sack_ok = sack ? 1 : 0;
		tp->snd_una = tp->snd_nxt = tp->write_seq = 1000;
		tp->snd_wl1 = irs;
		tp->snd_wnd = tp->max_window = 65535;
		tp->rcv_wup = tp->rcv_nxt = tp->copied_seq = irs;
		tp->rcv_wnd = 65535;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 65535;
		tp->tcp_header_len = 20;
		inet_csk(sk)->icsk_ack.rcv_mss = (u16)mss;
		inet_csk(sk)->icsk_ack.ato = TCP_ATO_MIN;
		sk->sk_rcvbuf = 1 << 20;
		ktcp_capture_on(sk);
		// A local port, as a connection has: a TIME_WAIT sock joins its bucket.
		inet_csk_get_port(sk, 0);
		// No route in these tests: nothing to cache or rebuild.
		static struct inet_connection_sock_af_ops ops;
		ops = *inet_csk(sk)->icsk_af_ops;
		ops.sk_rx_dst_set = nullptr;
		ops.rebuild_header = nullptr;
		inet_csk(sk)->icsk_af_ops = &ops;
		ktcp_captured().clear();
		ktcp_drops().clear();
	}
	~ktcp_receiver()
	{
		drop_time_wait();
		if (orphaned) {
			// Our reference keeps the memory of a sock the protocol destroyed.
			if (sk->skc_state != SK_ST_CLOSE)
				tcp_done(sk);
			sock_put(sk);
			return;
		}
		tcp_sack_compress_send_ack(sk);
		inet_csk_clear_xmit_timers(sk);
		sk->skc_state = SK_ST_CLOSE;
		tcp_close(sk, 0);
	}
	/* The application let go: the protocol alone ends the socket. */
	void orphan()
	{
		sock_hold(sk);
		sock_orphan(sk);
		(*sk->skc_prot->orphan_count)++;
		orphaned = true;
	}
	bool orphaned = false;
	/* The TIME_WAIT sock a close left in the sock's place goes at once. */
	void drop_time_wait()
	{
		struct inet_hashinfo *h = tcp_or_dccp_get_hashinfo(sk);
		struct inet_ehash_bucket *head = &h->ehash[sk->skc_hash & h->ehash_mask];
		struct hlist_node *node;
		struct sock *s;
	again:
		sk_nulls_for_each(s, node, &head->chain) {
			if (s->skc_state == SK_ST_TIME_WAIT && s->skc_num == sk->skc_num &&
			    refcount_inc_not_zero(&s->skc_refcnt)) {
				inet_twsk_deschedule_put(inet_twsk(s));
				goto again;
			}
		}
	}
	ktcp_receiver(const ktcp_receiver &) = delete;
	ktcp_receiver &operator=(const ktcp_receiver &) = delete;

	/* Payload byte at sequence s. */
	static u8 byte_at(u32 s) { return (u8)(s * 7 + 3); }

	struct sk_buff *build(const ktcp_in &in)
	{
		unsigned int hlen = in.ts ? 32 : 20;
		struct sk_buff *skb = alloc_skb(64 + hlen, GFP_KERNEL);
		skb_reserve(skb, 64);
		u8 *h = (u8 *)skb_put(skb, hlen);
		memset(h, 0, hlen);
		skb_reset_transport_header(skb);
		put_unaligned_be32(in.seq, h + 4);
		put_unaligned_be32(in.ack ? in.ack : tp->snd_una, h + 8);
		h[12] = (u8)((hlen / 4) << 4);
		h[13] = in.flags;
		put_unaligned_be16(in.win, h + 14);
		put_unaligned_be16(in.urg, h + 18);
		if (in.ts) {
			put_unaligned_be32(0x0101080A, h + 20);
			put_unaligned_be32(in.tsval, h + 24);
			put_unaligned_be32(in.tsecr, h + 28);
		}
		// The payload in page fragments, as a driver hands it over.
		for (u32 off = 0, i = 0; off < in.len; i++) {
			u32 n = in.len - off < 4096 ? in.len - off : 4096;
			struct page *pg = alloc_page(GFP_KERNEL);
			u8 *d = (u8 *)page_address(pg);
			for (u32 k = 0; k < n; k++)
				d[k] = byte_at(in.seq + off + k);
			skb_add_rx_frag(skb, (int)i, pg, 0, (int)n, 4096);
			off += n;
		}
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->seq = in.seq;
		cb->end_seq = in.seq + in.len + ((in.flags & TCPHDR_SYN) ? 1 : 0) + ((in.flags & TCPHDR_FIN) ? 1 : 0);
		cb->ack_seq = in.ack ? in.ack : tp->snd_una;
		cb->tcp_flags = in.flags;
		cb->ip_dsfield = in.ecn;
		// The IPv4 entry checked the sum already.
		skb->ip_summed = CSUM_UNNECESSARY;
		skb_shinfo(skb)->gso_size = in.gso_size;
		return skb;
	}
	/* Queues a data segment at seq of len bytes. */
	void data(u32 seq, u32 len, u8 flags = TCPHDR_ACK) { tcp_data_queue(sk, build({seq, len, flags})); }

	std::vector<std::pair<u32, u32>> sacks() const
	{
		std::vector<std::pair<u32, u32>> v;
		for (int i = 0; i < tp->rx_opt.num_sacks; i++)
			v.push_back({tp->selective_acks[i].start_seq, tp->selective_acks[i].end_seq});
		return v;
	}
	std::vector<std::pair<u32, u32>> ofo() const
	{
		std::vector<std::pair<u32, u32>> v;
		for (struct rb_node *n = rb_first(&tp->out_of_order_queue); n; n = rb_next(n)) {
			struct sk_buff *skb = rb_entry(n, struct sk_buff, rbnode);
			v.push_back({TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq});
		}
		return v;
	}
	/* The in-order bytes queued for the application, checked against their sequence numbers. */
	::testing::AssertionResult queue_holds(u32 from, u32 to) const
	{
		u32 next = from;
		struct sk_buff *skb;
		for (skb = sk->sk_receive_queue.next; skb != (struct sk_buff *)&sk->sk_receive_queue; skb = skb->next) {
			u32 s = TCP_SKB_CB(skb)->seq, e = TCP_SKB_CB(skb)->end_seq - ((TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN) ? 1 : 0);
			if (after(s, next))
				return ::testing::AssertionFailure() << "hole at " << next;
			std::vector<u8> b(skb->len);
			if (skb->len && skb_copy_bits(skb, 0, b.data(), (int)skb->len))
				return ::testing::AssertionFailure() << "unreadable buffer at " << s;
			if (skb->len != e - s)
				return ::testing::AssertionFailure() << "buffer " << s << " holds " << skb->len;
			for (u32 i = 0; i < skb->len; i++)
				if (b[i] != byte_at(s + i))
					return ::testing::AssertionFailure() << "wrong byte at " << s + i;
			if (after(e, next))
				next = e;
		}
		if (next != to)
			return ::testing::AssertionFailure() << "queue ends at " << next << ", not " << to;
		return ::testing::AssertionSuccess();
	}
	size_t acks() const { return ktcp_captured().pkts.size(); }
	static bool dropped(enum skb_drop_reason r)
	{
		for (auto d : ktcp_drops())
			if (d == r)
				return true;
		return false;
	}
};
