// Delivery-rate sampling: every sent segment is stamped with the
// connection's delivery counters; an ACK's sample takes them from the most
// recently sent segment it delivers and measures packets delivered over
// the longer of the send and the receive interval. The best recent sample
// is kept for the connection.
#include <net/tcp.h>
#include <zelvo/minmax.h>

static bool tcp_rate_sent_after(u64 t1, u64 t2, u32 seq1, u32 seq2)
{
	return t1 > t2 || (t1 == t2 && after(seq1, seq2));
}

void tcp_rate_on_send(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_segment_cb *scb = TCP_SKB_CB(skb);

	// Nothing in flight: a new send phase starts with this segment.
	if (!tp->packets_out) {
		u64 tstamp_us = tcp_skb_timestamp_us(skb);

		tp->first_tx_mstamp = tstamp_us;
		tp->delivered_mstamp = tstamp_us;
	}
	scb->tx.first_tx_mstamp = tp->first_tx_mstamp;
	scb->tx.delivered_mstamp = tp->delivered_mstamp;
	scb->tx.delivered = tp->delivered;
	scb->tx.delivered_ce = tp->delivered_ce & 0xfffff;
	scb->tx.is_app_limited = tp->app_limited ? 1 : 0;
}

void tcp_rate_on_delivery(struct sock *sk, struct sk_buff *skb, struct tcp_rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcp_segment_cb *scb = TCP_SKB_CB(skb);
	u64 tx_tstamp = tcp_skb_timestamp_us(skb);

	// Accounted already when it was SACKed.
	if (!scb->tx.delivered_mstamp)
		return;
	// The most recently sent of the segments this ACK delivers makes the sample.
	if (!rs->prior_delivered ||
	    tcp_rate_sent_after(tx_tstamp, tp->first_tx_mstamp, scb->end_seq, rs->last_end_seq)) {
		rs->prior_delivered_ce = scb->tx.delivered_ce;
		rs->prior_delivered = scb->tx.delivered;
		rs->prior_mstamp = scb->tx.delivered_mstamp;
		rs->is_app_limited = scb->tx.is_app_limited;
		rs->is_retrans = scb->sacked & TCPCB_RETRANS;
		rs->last_end_seq = scb->end_seq;
		tp->first_tx_mstamp = tx_tstamp;
		rs->snd_interval_us = tcp_stamp_us_delta(tp->first_tx_mstamp, scb->tx.first_tx_mstamp);
	}
	if (scb->sacked & TCPCB_SACKED_ACKED)
		scb->tx.delivered_mstamp = 0;
}

void tcp_rate_sample_make(struct sock *sk, u32 delivered, u32 lost, bool is_sack_reneg, struct tcp_rate_sample *rs)
{
	struct tcp_sock *tp = tcp_sk(sk);

	if (tp->app_limited && after(tp->delivered, tp->app_limited))
		tp->app_limited = 0;
	if (delivered)
		tp->delivered_mstamp = tp->tcp_mstamp;
	rs->acked_sacked = delivered;
	rs->losses = (int)lost;

	if (!rs->prior_mstamp || is_sack_reneg) {
		rs->delivered = -1;
		rs->interval_us = -1;
		return;
	}
	rs->delivered = (s32)(tp->delivered - rs->prior_delivered);
	rs->delivered_ce = (s32)((tp->delivered_ce - rs->prior_delivered_ce) & 0xfffff);
	rs->rcv_interval_us = tcp_stamp_us_delta(tp->tcp_mstamp, rs->prior_mstamp);
	rs->interval_us = (long)max(rs->snd_interval_us, rs->rcv_interval_us);

	// Shorter than the minimum RTT: the ACKs were compressed, the rate would be too high.
	if (rs->interval_us < (long)minmax_get(&tp->rtt_min)) {
		rs->interval_us = -1;
		return;
	}
	if (!rs->is_app_limited ||
	    (u64)rs->delivered * tp->rate_interval_us >= (u64)tp->rate_delivered * (u64)rs->interval_us) {
		tp->rate_delivered = (u32)rs->delivered;
		tp->rate_interval_us = (u32)rs->interval_us;
		tp->rate_app_limited = rs->is_app_limited;
	}
}

// The per-segment record: app-limited bit, 20-bit CE count and spare bits in one word, then the stamps.
static_assert(sizeof(decltype(tcp_segment_cb::tx)) == 24);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(decltype(tcp_segment_cb::tx), delivered) == 4);
static_assert(offsetof(decltype(tcp_segment_cb::tx), first_tx_mstamp) == 8);
static_assert(offsetof(decltype(tcp_segment_cb::tx), delivered_mstamp) == 16);
#pragma GCC diagnostic pop

// Below one buffer's true size of transmit memory nothing waits in the host queues.
#define TCP_RATE_IDLE_WMEM 449

void tcp_rate_check_app_limited(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// The sender, not the network, limits the rate: samples of this period may be low.
	if (tp->write_seq - tp->snd_nxt < tp->mss_cache && sk_wmem_alloc_get(sk) < TCP_RATE_IDLE_WMEM &&
	    tcp_packets_in_flight(tp) < tcp_snd_cwnd(tp) && tp->lost_out <= tp->retrans_out) {
		u32 marker = tp->delivered + tcp_packets_in_flight(tp);

		tp->app_limited = marker ? marker : 1;
	}
}
