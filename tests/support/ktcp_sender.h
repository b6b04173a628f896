/*
 * A TCP sender for host tests of ACK processing: an established socket
 * whose retransmit tree is built from a list of sent segments (start, end,
 * segment count, SACK state, send time), a socket clock the test sets, and
 * an ACK builder that writes a real header with window, SACK and timestamp
 * options and hands the segment to tcp_ack. Include after the system
 * headers.
 */
#pragma once

#include <utility>
#include <vector>

#include "support/ktcp.h"
#include <net/tcp.h>
#include <zelvo/gfp.h>
#include <zelvo/skbuff.h>
#include <zelvo/unaligned.h>

struct ktcp_seg {
	u32 start;
	u32 end;
	u16 count = 1;
	u8 sacked = 0;
	/* Send time in µs of the socket clock. */
	u64 sent_us = 1000;
	u8 flags = TCPHDR_ACK;
};

struct ktcp_ack {
	u32 ack;
	/* The segment's own sequence; end_seq == seq for a pure ACK. */
	u32 seq = 0;
	u32 end_seq = 0;
	/* The header's window field, before scaling. */
	u16 win = 65535;
	u8 flags = TCPHDR_ACK;
	std::vector<std::pair<u32, u32>> sacks = {};
	bool ts = false;
	u32 tsval = 0;
	u32 tsecr = 0;
	/* Aggregated pure ACKs (the buffer's segment count). */
	u16 gso_segs = 0;
};

class ktcp_sender {
public:
	struct sock *sk;
	struct tcp_sock *tp;
	/* Set by a test whose socket the stack destroyed: the destructor leaves it alone. */
	bool released = false;
	static constexpr u32 isn = 1000;
	static constexpr u32 mss = 1000;

	/* An established sender at snd_una = isn with SACK on or off. */
	explicit ktcp_sender(bool sack = true)
	{
		ktcp_boot();
		sk = ktcp_sock();
		tp = tcp_sk(sk);
		sk->skc_state = SK_ST_ESTABLISHED;
		tp->mss_cache = mss;
		tp->tcp_header_len = 20;
		tp->advmss = mss;
		tp->rx_opt.sack_ok = sack ? 1 : 0;
		tp->snd_una = tp->snd_nxt = tp->write_seq = isn;
		tp->snd_wl1 = 5000;
		tp->snd_wnd = tp->max_window = 65535;
		tp->rcv_wup = tp->rcv_nxt = 5000;
		tp->bytes_acked = 100000;
		sk->sk_sndbuf = 1 << 20;
		// Segments it sends (retransmissions, probes, ACKs) land in ktcp_captured().
		ktcp_captured().clear();
		inet_csk(sk)->icsk_af_ops = routed_capture_ops();
		clock(1000000);
	}
	~ktcp_sender()
	{
		// The socket was given up as an orphan and destroyed by the stack.
		if (released)
			return;
		if (saved_ca)
			inet_csk(sk)->icsk_ca_ops = saved_ca;
		tcp_purge_send_queues(sk);
		tp->sacked_out = tp->lost_out = tp->retrans_out = 0;
		inet_csk_clear_xmit_timers(sk);
		sk->skc_state = SK_ST_CLOSE;
		tcp_close(sk, 0);
	}
	ktcp_sender(const ktcp_sender &) = delete;
	ktcp_sender &operator=(const ktcp_sender &) = delete;

	/* Runs the connection with ca (a test's own operations) until the sender goes. */
	void use_ca(const struct tcp_congestion_ops *ca)
	{
		if (!saved_ca)
			saved_ca = inet_csk(sk)->icsk_ca_ops;
		inet_csk(sk)->icsk_ca_ops = ca;
	}

	/* The socket clock (tcp_mstamp) and the timestamp clock follow the µs value. */
	void clock(u64 us)
	{
		tp->tcp_mstamp = us;
		tp->tcp_clock_cache = us * 1000;
	}

	/* Queues a sent segment with paged data (SYN and FIN take a sequence number each, no bytes). */
	struct sk_buff *add(const ktcp_seg &s)
	{
		u32 bytes = s.end - s.start - ((s.flags & TCPHDR_SYN) ? 1 : 0) - ((s.flags & TCPHDR_FIN) ? 1 : 0);
		// Room for the headers, as the send path leaves it.
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		for (u32 off = 0, i = 0; off < bytes; i++) {
			u32 n = bytes - off < 4096 ? bytes - off : 4096;
			skb_add_rx_frag(skb, (int)i, alloc_page(GFP_KERNEL), 0, (int)n, 4096);
			off += n;
		}
		tcp_force_mem_charge(sk, (int)skb->truesize);
		sk->sk_wmem_queued += (int)skb->truesize;
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->seq = s.start;
		cb->end_seq = s.end;
		cb->tcp_gso_segs = s.count;
		cb->tcp_gso_size = s.count > 1 ? (u16)mss : 0;
		cb->tcp_flags = s.flags;
		cb->sacked = s.sacked;
		skb->tstamp = (s64)(s.sent_us * 1000);
		// Stamped as the transmit path stamps a segment it sent.
		tcp_rate_on_send(sk, skb);
		tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
		if (s.sacked & TCPCB_SACKED_ACKED)
			INIT_LIST_HEAD(&skb->tcp_tsorted_anchor);
		else
			list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
		tp->packets_out += s.count;
		// highest_sack is the segment after the highest SACKed one.
		if (s.sacked & TCPCB_SACKED_ACKED) {
			tp->sacked_out += s.count;
			tp->highest_sack = nullptr;
			after_sacked = true;
		} else if (after_sacked) {
			tp->highest_sack = skb;
			after_sacked = false;
		}
		if (s.sacked & TCPCB_LOST)
			tp->lost_out += s.count;
		if (s.sacked & TCPCB_SACKED_RETRANS) {
			tp->retrans_out += s.count;
			tp->total_retrans += s.count;
		}
		if (after(s.end, tp->snd_nxt))
			tp->snd_nxt = tp->write_seq = s.end;
		return skb;
	}
	void add(const std::vector<ktcp_seg> &segs)
	{
		for (const auto &s : segs)
			add(s);
	}
	/* n full segments of one MSS each from snd_nxt, sent at sent_us. */
	void add_run(int n, u64 sent_us = 1000)
	{
		for (int i = 0; i < n; i++)
			add({tp->snd_nxt, tp->snd_nxt + mss, 1, 0, sent_us});
	}

	/* The received segment as the receive path hands it over, options parsed into rx_opt. */
	struct sk_buff *build(const ktcp_ack &a)
	{
		u8 opts[60] = {};
		unsigned int olen = 0, sack_off = 0;

		if (a.ts) {
			opts[olen++] = 1;
			opts[olen++] = 1;
			opts[olen++] = 8;
			opts[olen++] = 10;
			put_unaligned_be32(a.tsval, opts + olen);
			put_unaligned_be32(a.tsecr, opts + olen + 4);
			olen += 8;
		}
		if (!a.sacks.empty()) {
			opts[olen++] = 1;
			opts[olen++] = 1;
			sack_off = 20 + olen;
			opts[olen++] = 5;
			opts[olen++] = (u8)(2 + 8 * a.sacks.size());
			for (const auto &b : a.sacks) {
				put_unaligned_be32(b.first, opts + olen);
				put_unaligned_be32(b.second, opts + olen + 4);
				olen += 8;
			}
		}
		unsigned int hlen = 20 + olen;
		struct sk_buff *skb = alloc_skb(128, GFP_KERNEL);
		skb_reserve(skb, 32);
		u8 *h = (u8 *)skb_put(skb, hlen);
		memset(h, 0, 20);
		skb_reset_transport_header(skb);
		put_unaligned_be32(a.seq, h + 4);
		put_unaligned_be32(a.ack, h + 8);
		h[12] = (u8)((hlen / 4) << 4);
		h[13] = a.flags;
		put_unaligned_be16(a.win, h + 14);
		memcpy(h + 20, opts, olen);
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->seq = a.seq;
		cb->end_seq = a.end_seq ? a.end_seq : a.seq;
		cb->ack_seq = a.ack;
		cb->tcp_flags = a.flags;
		cb->sacked = (u8)sack_off;
		skb_shinfo(skb)->gso_segs = a.gso_segs;
		tp->rx_opt.saw_tstamp = a.ts;
		tp->rx_opt.rcv_tsval = a.tsval;
		tp->rx_opt.rcv_tsecr = a.tsecr;
		return skb;
	}

	/* Builds the ACK, runs tcp_ack with flag and frees the segment: tcp_ack's result. */
	int ack(const ktcp_ack &a, int flag = ACK_SLOWPATH)
	{
		struct sk_buff *skb = build(a);
		int ret = tcp_ack(sk, skb, flag);
		kfree_skb(skb);
		return ret;
	}
	/* An ACK with the segment's sequence at snd_wl1 (an in-window pure ACK). */
	ktcp_ack pure(u32 ack) const
	{
		ktcp_ack a{ack};
		a.seq = a.end_seq = tp->snd_wl1;
		return a;
	}

	std::vector<struct sk_buff *> queue() const
	{
		std::vector<struct sk_buff *> v;
		for (struct sk_buff *skb = tcp_rtx_queue_head(sk); skb; skb = tcp_skb_next(skb))
			v.push_back(skb);
		return v;
	}
	/* The counters are consistent: none negative, packets_out covers the left-out ones and the queue's counts. */
	::testing::AssertionResult consistent() const
	{
		u32 sum = 0, sacked = 0, lost = 0, retrans = 0;
		for (struct sk_buff *skb : queue()) {
			sum += (u32)tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_ACKED)
				sacked += (u32)tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_LOST)
				lost += (u32)tcp_skb_pcount(skb);
			if (TCP_SKB_CB(skb)->sacked & TCPCB_SACKED_RETRANS)
				retrans += (u32)tcp_skb_pcount(skb);
		}
		if ((int)tp->sacked_out < 0 || (int)tp->lost_out < 0 || (int)tp->retrans_out < 0 ||
		    tp->packets_out < tp->sacked_out + tp->lost_out || tp->packets_out != sum ||
		    (tcp_is_sack(tp) && (tp->sacked_out != sacked)) || tp->lost_out != lost || tp->retrans_out != retrans)
			return ::testing::AssertionFailure()
			       << "packets " << tp->packets_out << "/" << sum << " sacked " << tp->sacked_out << "/" << sacked
			       << " lost " << tp->lost_out << "/" << lost << " retrans " << tp->retrans_out << "/" << retrans;
		return ::testing::AssertionSuccess();
	}

	/* The capture hook, with a route that is always there. */
	static const struct inet_connection_sock_af_ops *routed_capture_ops()
	{
		static struct inet_connection_sock_af_ops ops;
		ops = *ktcp_capture_ops();
		ops.rebuild_header = [](struct sock *) { return 0; };
		return &ops;
	}

private:
	const struct tcp_congestion_ops *saved_ca = nullptr;
	bool after_sacked = false;
};
