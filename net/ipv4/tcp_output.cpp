// TCP's transmit side as closing needs it: the active RST and the FIN
// queued behind the data. Sending itself comes with the transmit path;
// until then a queued FIN waits on the write queue.
#include <net/tcp.h>
#include <net/snmp.h>
#include <zelvo/skbuff.h>
#include <zelvo/jiffies.h>

// Charges size bytes even beyond the limits: the FIN must not be lost.
void tcp_force_mem_charge(struct sock *sk, int size)
{
	if (size > sk->sk_forward_alloc) {
		int amt = sk_mem_pages(size - sk->sk_forward_alloc);

		sk->sk_forward_alloc += amt * SK_PAGE_SIZE;
		if (sk_has_account(sk))
			atomic_long_add(amt, sk->skc_prot->memory_allocated);
	}
	sk_mem_charge(sk, size);
}

void tcp_send_active_reset(struct sock *sk, gfp_t priority)
{
	(void)priority;
	tcp_stats_inc(sock_net(sk), tcp_mib::OutRsts);
}

void tcp_queue_fin(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *tskb = skb_peek_tail(&sk->sk_write_queue);

	if (!tskb && READ_ONCE(tcp_memory_pressure)) {
		struct rb_node *last = rb_last(&tcp_sk(sk)->tcp_rtx_queue);

		tskb = last ? rb_entry(last, struct sk_buff, rbnode) : nullptr;
		if (tskb) {
			// Already sent: it carries the FIN on its next retransmission.
			TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
			TCP_SKB_CB(tskb)->end_seq++;
			tp->write_seq++;
			tp->snd_nxt++;
			return;
		}
	}
	if (tskb) {
		TCP_SKB_CB(tskb)->tcp_flags |= TCPHDR_FIN;
		TCP_SKB_CB(tskb)->end_seq++;
		tp->write_seq++;
		return;
	}
	struct sk_buff *skb = alloc_skb_fclone(320, sk->sk_allocation | __GFP_NOWARN);
	if (!skb)
		return;
	skb_reserve(skb, 320);
	tcp_force_mem_charge(sk, (int)skb->truesize);
	sk->sk_wmem_queued += (int)skb->truesize;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | TCPHDR_FIN;
	TCP_SKB_CB(skb)->seq = tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = tp->write_seq + 1;
	__skb_queue_tail(&sk->sk_write_queue, skb);
	tp->write_seq++;
	tcp_chrono_start(sk, TCP_CHRONO_BUSY);
}

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	inet_csk(sk)->icsk_pmtu_cookie = pmtu;
	return tcp_sk(sk)->mss_cache;
}

static void tcp_chrono_set(struct tcp_sock *tp, int type)
{
	u32 now = (u32)jiffies;

	if (tp->chrono_type > TCP_CHRONO_UNSPEC)
		tp->chrono_stat[tp->chrono_type - 1] += now - tp->chrono_start;
	tp->chrono_start = now;
	tp->chrono_type = type & 3;
}

void tcp_chrono_start(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// A stronger limitation replaces a weaker one, never the other way round.
	if (type > tp->chrono_type)
		tcp_chrono_set(tp, type);
}

void tcp_chrono_stop(struct sock *sk, int type)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// With nothing queued the connection is idle, not limited.
	if (skb_queue_empty(&sk->sk_write_queue) && RB_EMPTY_ROOT(&tcp_sk(sk)->tcp_rtx_queue))
		tcp_chrono_set(tp, TCP_CHRONO_UNSPEC);
	else if (type == tp->chrono_type)
		tcp_chrono_set(tp, TCP_CHRONO_BUSY);
}

/* ---- Retransmission, splitting and probes as ACK processing uses them ---- */

#include <zelvo/bug.h>
#include <zelvo/minmax.h>
#include <zelvo/mm.h>
#include <net/dst.h>
#include <uapi/rtnetlink.h>

void tcp_rbtree_insert(struct rb_root *root, struct sk_buff *skb)
{
	struct rb_node **p = &root->node;
	struct rb_node *parent = nullptr;

	while (*p) {
		struct sk_buff *skb1;

		parent = *p;
		skb1 = rb_entry(parent, struct sk_buff, rbnode);
		if (before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb1)->seq))
			p = &parent->left;
		else
			p = &parent->right;
	}
	rb_link_node(&skb->rbnode, parent, p);
	rb_insert_color(&skb->rbnode, root);
}

unsigned long tcp_pacing_delay(const struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (tp->tcp_wstamp_ns <= tp->tcp_clock_cache)
		return 0;
	return usecs_to_jiffies((u32)((tp->tcp_wstamp_ns - tp->tcp_clock_cache) / 1000));
}

void tcp_arm_xmit_timer(struct sock *sk, int what, unsigned long when)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	when = tcp_rto_capped(when);
	icsk->icsk_pending = (u8)what;
	icsk->icsk_timeout = jiffies + when;
	sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}

// Count 1 up to one MSS, else whole MSS-sized pieces.
static void tcp_set_skb_tso_segs(struct sk_buff *skb, unsigned int mss_now)
{
	if (skb->len <= mss_now || !mss_now) {
		tcp_skb_pcount_set(skb, 1);
		TCP_SKB_CB(skb)->tcp_gso_size = 0;
	} else {
		tcp_skb_pcount_set(skb, (int)((skb->len + mss_now - 1) / mss_now));
		TCP_SKB_CB(skb)->tcp_gso_size = (u16)mss_now;
	}
}

// A sent segment's count went down by decr: the socket's counters follow.
static void tcp_adjust_packet_counts(struct sock *sk, const struct sk_buff *skb, int decr)
{
	struct tcp_sock *tp = tcp_sk(sk);
	u8 sacked = TCP_SKB_CB(skb)->sacked;

	tp->packets_out -= (u32)decr;
	if (sacked & TCP_SEG_SACKED)
		tp->sacked_out -= (u32)decr;
	if (sacked & TCP_SEG_RETRANS)
		tp->retrans_out -= (u32)decr;
	if (sacked & TCP_SEG_LOST)
		tp->lost_out -= (u32)decr;
	if (tcp_is_reno(tp) && decr > 0)
		tp->sacked_out -= min(tp->sacked_out, (u32)decr);
	if (tp->lost_skb_hint && before(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(tp->lost_skb_hint)->seq) &&
	    (sacked & TCP_SEG_SACKED))
		tp->lost_cnt_hint -= decr;
	WARN_ON_ONCE(tcp_left_out(tp) > tp->packets_out);
}

int tcp_split_skb(struct sock *sk, enum tcp_queue tcp_queue, struct sk_buff *skb, u32 len, unsigned int mss_now,
		  gfp_t gfp)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;
	int old_factor;
	u8 flags;

	if (WARN_ON_ONCE(len > skb->len))
		return -EINVAL;
	// A retransmit tree grown far beyond the send buffer is not split further in its middle.
	if ((sk->sk_wmem_queued >> 1) > sk->sk_sndbuf + 131968 && tcp_queue == TCP_FRAG_IN_RTX_QUEUE &&
	    skb != tcp_rtx_queue_head(sk) && skb != tcp_rtx_queue_tail(sk)) {
		ext_stats_inc(sock_net(sk), ext_mib::TCPWqueueTooBig);
		return -ENOMEM;
	}
	if (skb_unclone_keeptruesize(skb, gfp))
		return -ENOMEM;

	unsigned int nsize = skb_headlen(skb) > len ? skb_headlen(skb) - len : 0;
	buff = alloc_skb_fclone(nsize + 320, gfp);
	if (!buff)
		return -ENOMEM;
	skb_reserve(buff, 320);
	tcp_force_mem_charge(sk, (int)buff->truesize);
	sk->sk_wmem_queued += (int)buff->truesize;
	unsigned int tail = skb->len - len;
	buff->truesize += tail;
	skb->truesize -= tail;

	TCP_SKB_CB(buff)->seq = TCP_SKB_CB(skb)->seq + len;
	TCP_SKB_CB(buff)->end_seq = TCP_SKB_CB(skb)->end_seq;
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(buff)->seq;
	flags = TCP_SKB_CB(skb)->tcp_flags;
	TCP_SKB_CB(skb)->tcp_flags = flags & (u8)~(TCPHDR_FIN | TCPHDR_PSH);
	TCP_SKB_CB(buff)->tcp_flags = flags;
	TCP_SKB_CB(buff)->sacked = TCP_SKB_CB(skb)->sacked;
	TCP_SKB_CB(buff)->eor = TCP_SKB_CB(skb)->eor;
	TCP_SKB_CB(skb)->eor = 0;

	skb_split(skb, buff, len);
	buff->tstamp = skb->tstamp;
	// A timestamp request on a byte of the second half goes with it.
	if (TCP_SKB_CB(skb)->txstamp_ack && skb_shinfo(skb)->tskey - TCP_SKB_CB(skb)->seq >= len) {
		skb_shinfo(buff)->tx_flags = skb_shinfo(skb)->tx_flags;
		skb_shinfo(buff)->tskey = skb_shinfo(skb)->tskey;
		skb_shinfo(skb)->tx_flags = 0;
		skb_shinfo(skb)->tskey = 0;
		TCP_SKB_CB(buff)->txstamp_ack = 1;
		TCP_SKB_CB(skb)->txstamp_ack = 0;
	}

	old_factor = tcp_skb_pcount(skb);
	tcp_set_skb_tso_segs(skb, mss_now);
	tcp_set_skb_tso_segs(buff, mss_now);

	if (!before(tp->snd_nxt, TCP_SKB_CB(buff)->end_seq)) {
		int diff = old_factor - tcp_skb_pcount(skb) - tcp_skb_pcount(buff);

		if (diff)
			tcp_adjust_packet_counts(sk, skb, diff);
	}

	if (tcp_queue == TCP_FRAG_IN_RTX_QUEUE) {
		list_add(&buff->tcp_tsorted_anchor, &skb->tcp_tsorted_anchor);
		tcp_rbtree_insert(&tp->tcp_rtx_queue, buff);
	} else {
		__skb_queue_after(&sk->sk_write_queue, skb, buff);
	}
	return 0;
}

int tcp_trim_acked_head(struct sock *sk, struct sk_buff *skb, u32 len)
{
	if (skb_unclone_keeptruesize(skb, GFP_ATOMIC))
		return -ENOMEM;

	u32 eat = min(len, skb_headlen(skb));
	if (eat)
		skb_pull(skb, eat);
	u32 rest = len - eat;
	// Whole fragments covered by the acknowledged bytes go; the first partly covered one shrinks.
	if (rest) {
		struct skb_shared_info *sh = skb_shinfo(skb);
		unsigned int k = 0;

		for (unsigned int i = 0; i < sh->nr_frags; i++) {
			unsigned int size = sh->frags[i].len;

			if (size <= rest) {
				put_page(sh->frags[i].page);
				rest -= size;
			} else {
				sh->frags[k] = sh->frags[i];
				if (rest) {
					sh->frags[k].offset += rest;
					sh->frags[k].len -= rest;
					rest = 0;
				}
				k++;
			}
		}
		sh->nr_frags = (u8)k;
		skb->data_len -= len - eat;
		skb->len -= len - eat;
	}

	TCP_SKB_CB(skb)->seq += len;
	skb->truesize -= len;
	sk->sk_wmem_queued -= (int)len;
	if (!(skb_shinfo(skb)->flags & SKB_ZC_PURE))
		sk_mem_uncharge(sk, (int)len);
	if (tcp_skb_pcount(skb) > 1)
		tcp_set_skb_tso_segs(skb, (unsigned int)tcp_skb_mss(skb));
	return 0;
}

// The time the head segment still has before its RTO, in µs.
static s64 tcp_rto_delta_us(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct sk_buff *head = tcp_rtx_queue_head(sk);
	u32 rto_us = jiffies_to_usecs(icsk->icsk_rto);

	if (!head) {
		WARN_ONCE(1,
			  "rtx queue emtpy: out:%u sacked:%u lost:%u retrans:%u tlp_high_seq:%u sk_state:%u ca_state:%u advmss:%u mss_cache:%u pmtu:%u\n",
			  tp->packets_out, tp->sacked_out, tp->lost_out, tp->retrans_out, tp->tlp_high_seq,
			  sk->skc_state, icsk->icsk_ca_state, tp->advmss, tp->mss_cache, icsk->icsk_pmtu_cookie);
		return rto_us;
	}
	return (s64)(tcp_skb_timestamp_us(head) + rto_us) - (s64)tp->tcp_mstamp;
}

bool tcp_arm_loss_probe(struct sock *sk, bool advancing_rto)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int early_retrans = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_early_retrans);
	unsigned long timeout;

	if (tp->fastopen_rsk)
		return false;
	if ((early_retrans != 3 && early_retrans != 4) || !tp->packets_out || !tcp_is_sack(tp) ||
	    (icsk->icsk_ca_state != TCP_CA_Open && icsk->icsk_ca_state != TCP_CA_CWR))
		return false;

	if (tp->srtt_us) {
		// Two RTTs, and room for a delayed ACK when a single segment is out.
		u32 timeout_us = tp->srtt_us >> 2;

		if (tp->packets_out == 1)
			timeout_us += tcp_rto_min_us(sk);
		else
			timeout_us += 2000;
		timeout = usecs_to_jiffies(timeout_us);
	} else {
		timeout = TCP_TIMEOUT_INIT;
	}

	s64 rto_delta_us = advancing_rto ? (s64)jiffies_to_usecs(icsk->icsk_rto) : tcp_rto_delta_us(sk);
	if (rto_delta_us > 0)
		timeout = min(timeout, usecs_to_jiffies((u32)rto_delta_us));
	tcp_arm_xmit_timer(sk, ICSK_TIME_LOSS_PROBE, timeout + tcp_pacing_delay(sk));
	return true;
}

// The bookkeeping of a retransmission; the segment itself goes out with the transmit path.
static int tcp_retransmit_and_mark(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int segs = tcp_skb_pcount(skb);

	skb->tstamp = (s64)tp->tcp_clock_cache;
	TCP_SKB_CB(skb)->sacked |= TCP_SEG_ANY_RETRANS;
	tp->retrans_out += (u32)segs;
	tp->total_retrans += (u32)segs;
	tp->bytes_retrans += skb->len;
	tcp_stats_add(sock_net(sk), tcp_mib::RetransSegs, segs);
	if (!tp->retrans_stamp)
		tp->retrans_stamp = tcp_skb_timestamp_ms(skb);
	if (tp->undo_retrans < 0)
		tp->undo_retrans = 0;
	tp->undo_retrans += segs;
	return 0;
}

void tcp_retransmit_lost(struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *skb, *rtx_head, *hole = nullptr;
	bool rearm_timer = false;

	if (!tp->packets_out)
		return;
	rtx_head = tcp_rtx_queue_head(sk);
	skb = tp->retransmit_skb_hint ? tp->retransmit_skb_hint : rtx_head;
	for (; skb; skb = tcp_skb_next(skb)) {
		u8 sacked = TCP_SKB_CB(skb)->sacked;
		int segs;

		if (!hole)
			tp->retransmit_skb_hint = skb;
		segs = (int)tcp_snd_cwnd(tp) - (int)tcp_packets_in_flight(tp);
		if (segs <= 0)
			break;
		if (tp->retrans_out >= tp->lost_out)
			break;
		if (!(sacked & TCP_SEG_LOST)) {
			if (!hole && !(sacked & (TCP_SEG_RETRANS | TCP_SEG_SACKED)))
				hole = skb;
			continue;
		}
		if (sacked & (TCP_SEG_SACKED | TCP_SEG_RETRANS))
			continue;
		if (tcp_retransmit_and_mark(sk, skb))
			break;
		ext_stats_add(sock_net(sk),
			      icsk->icsk_ca_state == TCP_CA_Loss ? ext_mib::TCPSlowStartRetrans : ext_mib::TCPFastRetrans,
			      (unsigned long)tcp_skb_pcount(skb));
		if (tcp_in_cwnd_reduction(sk))
			tp->prr_out += (u32)tcp_skb_pcount(skb);
		if (skb == rtx_head && icsk->icsk_pending != ICSK_TIME_REO_TIMEOUT)
			rearm_timer = true;
	}
	if (rearm_timer)
		tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, icsk->icsk_rto + tcp_pacing_delay(sk));
}

void tcp_push_pending(struct sock *sk, unsigned int cur_mss, int nonagle)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	(void)cur_mss;
	(void)nonagle;
	if (sk->skc_state == SK_ST_CLOSE)
		return;
	// Nothing can leave before the transmit loop exists: a queue with nothing
	// out waits on the zero-window probe, as when the loop cannot send.
	if (tcp_send_head(sk) && !tcp_sk(sk)->packets_out && !icsk->icsk_pending)
		tcp_arm_xmit_timer(sk, ICSK_TIME_PROBE0,
				   max(icsk->icsk_rto, (u32)TCP_RTO_MIN) + tcp_pacing_delay(sk));
}

void tcp_restart_cwnd_after_idle(struct sock *sk, s32 idle)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_congestion_ops *ca = inet_csk(sk)->icsk_ca_ops;
	const struct dst_entry *dst = READ_ONCE(sk->sk_dst_cache);
	u32 init_cwnd = dst && dst_metric_raw(dst, RTAX_INITCWND) ? dst_metric_raw(dst, RTAX_INITCWND) : TCP_INIT_CWND;
	u32 restart_cwnd = min(init_cwnd, tcp_snd_cwnd(tp));
	u32 cwnd = tcp_snd_cwnd(tp);
	s32 rto = (s32)inet_csk(sk)->icsk_rto;

	if (ca->cwnd_event)
		ca->cwnd_event(sk, 1);
	tp->snd_ssthresh = tcp_current_ssthresh(sk);
	// Half the window for every RTO of silence, down to the restart window.
	while ((idle -= rto) > 0 && cwnd > restart_cwnd)
		cwnd >>= 1;
	tcp_snd_cwnd_set(tp, max(cwnd, restart_cwnd));
	tp->snd_cwnd_stamp = tcp_jiffies32();
	tp->snd_cwnd_used = 0;
}
