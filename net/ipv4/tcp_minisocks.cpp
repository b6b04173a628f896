// TCP's small sockets: the request that stands for a half-open passive
// connection until its handshake completes, and the TIME_WAIT sock that
// stands for a closed one while the peer may still retransmit.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_metrics.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_timewait_sock.h>
#include <net/ipv6.h>
#include <net/ipv6_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <net/dst.h>
#include <uapi/rtnetlink.h>
#include <zelvo/jiffies.h>
#include <zelvo/timekeeping.h>
#include <zelvo/bottom_half.h>
#include <zelvo/irqflags.h>
#include <zelvo/win_minmax.h>
#include <zelvo/string.h>
#include <zelvo/module_ref.h>

// Decides what an arriving segment means to a TIME_WAIT sock or a pending request, and moves state
// between those and full sockets. tcp_time_wait copies what late segments need from a closing
// socket, and tcp_timewait_state_process judges them against that copy and returns a verdict. On
// the passive side tcp_openreq_init_rwin sizes the request's window, tcp_check_req validates later
// segments, and tcp_create_openreq_child fills a clone of the listener from the request.
// tcp_child_process then feeds the child its first segment and releases its lock and a reference.
// Both segment checks share tcp_paws_rejects and tcp_seq_in_window.
static inline struct tcp_timewait_sock *tcp_twsk(const struct sock *sk) { return (struct tcp_timewait_sock *)sk; }

// A recent timestamp this old (24 days) can no longer be trusted to order segments.
constexpr u32 TCP_PAWS_WRAP = 24 * 24 * 60 * 60;
// A reset older than this relative to the recent timestamp is not held against it.
constexpr u32 TCP_PAWS_MSL = 60;
// A reused four-tuple starts its sequence space this far beyond the old one.
constexpr u32 TCP_TW_SEQ_BUMP = 65537;

bool tcp_paws_rejects(const struct tcp_options_received *rx_opt, int rst)
{
	u32 now = (u32)ktime_get_seconds();

	// The signed difference survives wrap-around: ts_recent 100 against 90 gives 10, an old
	// segment, while 0xFFFFFFFE against 5 gives -7, a newer one that passes.
	if ((s32)(rx_opt->ts_recent - rx_opt->rcv_tsval) <= 0)
		return false;
	if ((s32)(now - (u32)rx_opt->ts_recent_stamp - TCP_PAWS_WRAP) >= 0)
		return false;
	// A zero ts_recent counts as nothing recorded, so it rejects no segment.
	if (!rx_opt->ts_recent)
		return false;
	if (rst && (s32)(now - (u32)rx_opt->ts_recent_stamp - TCP_PAWS_MSL) >= 0)
		return false;
	return true;
}

bool tcp_seq_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	// The left edge is accepted even when the window is zero, so a bare ACK or a probe at the
	// expected sequence still gets through.
	if (seq == s_win)
		return true;
	// Any overlap will do. With a window of 1000 to 2000, a segment covering 900 to 1001 passes,
	// and one ending at 1000 brings nothing new and fails. The last test below admits only an
	// empty segment sitting exactly at 2000.
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

/* ---- TIME_WAIT ---- */

enum tcp_tw_verdict tcp_timewait_state_process(struct inet_timewait_sock *tw, struct sk_buff *skb,
					       const struct tcp_header *th)
{
	// The caller's reference on tw follows the verdict: each path that returns TW_VERDICT_DONE has
	// dropped it, while ACK, RST and SYN leave it with the caller, who still needs the sock to act
	// on them.
	struct tcp_timewait_part *tcptw = &tcp_twsk((struct sock *)tw)->tw_tcp;
	struct net_namespace *net = tw->tw_net;
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	struct tcp_options_received tmp_opt;
	u8 flags = tcp_hdr_flags(th);
	bool paws_reject = false;

	// tmp_opt is otherwise uninitialised, and later branches test saw_tstamp even when no options
	// were parsed. A zero tw_last_tsval_time means no timestamp was recorded, so parsing is
	// skipped.
	tmp_opt.saw_tstamp = 0;
	if (tcp_hdrlen(th) > sizeof(*th) && tcptw->tw_last_tsval_time) {
		tcp_parse_options(net, skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			// Our timestamps went out with a per-connection offset added; taking it off the echo
			// restores our own clock. A zero echo is left alone.
			if (tmp_opt.rcv_tsecr)
				tmp_opt.rcv_tsecr -= tcptw->tw_ts_shift;
			tmp_opt.ts_recent = tcptw->tw_last_tsval;
			tmp_opt.ts_recent_stamp = tcptw->tw_last_tsval_time;
			paws_reject = tcp_paws_rejects(&tmp_opt, flags & TCPHDR_RST);
		}
	}

	if (tw->tw_substate == SK_ST_FIN_WAIT2) {
		// Our FIN is acknowledged; the peer's is outstanding.
		if (paws_reject || !tcp_seq_in_window(cb->seq, cb->end_seq, tcptw->tw_rcv_next,
						      tcptw->tw_rcv_next + tcptw->tw_rcv_window))
			goto oow_ack_finwait2;
		if (flags & TCPHDR_RST)
			goto kill;
		if ((flags & TCPHDR_SYN) && !before(cb->seq, tcptw->tw_rcv_next))
			return TW_VERDICT_RST;
		// Without an ACK, without new sequence space or with no length at all, the segment cannot
		// carry the awaited FIN, so it is dropped without touching the timer.
		if (!(flags & TCPHDR_ACK) || !after(cb->end_seq, tcptw->tw_rcv_next) || cb->end_seq == cb->seq) {
			inet_twsk_put(tw);
			return TW_VERDICT_DONE;
		}
		// Data after the half-close cannot be delivered any more.
		if (!(flags & TCPHDR_FIN) || cb->end_seq != tcptw->tw_rcv_next + 1)
			return TW_VERDICT_RST;

		// Only a FIN that ends one past tw_rcv_next gets here. With tw_rcv_next at 5000, a bare
		// FIN ends at 5001 and passes, while ten new bytes plus FIN end at 5011 and were answered
		// with a reset. The full TIME_WAIT period starts now.
		tw->tw_substate = SK_ST_TIME_WAIT;
		tcptw->tw_rcv_next = cb->end_seq;
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_last_tsval_time = (s32)ktime_get_seconds();
			tcptw->tw_last_tsval = tmp_opt.rcv_tsval;
		}
		inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		return TW_VERDICT_ACK;
	}

	if (!paws_reject && cb->seq == tcptw->tw_rcv_next && (cb->seq == cb->end_seq || (flags & TCPHDR_RST))) {
		// An in-window duplicate or a reset.
		if (flags & TCPHDR_RST) {
			// With the sysctl off, a reset ends TIME_WAIT at once. With it on, the sock survives
			// and its timer is not extended, though the timestamp below is still recorded.
			if (!READ_ONCE(net->ipv4.sysctl_tcp_rfc1337)) {
kill:
				inet_twsk_deschedule_put(tw);
				return TW_VERDICT_DONE;
			}
		} else {
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		}
		if (tmp_opt.saw_tstamp) {
			tcptw->tw_last_tsval = tmp_opt.rcv_tsval;
			tcptw->tw_last_tsval_time = (s32)ktime_get_seconds();
		}
		inet_twsk_put(tw);
		return TW_VERDICT_DONE;
	}

	// A new connection may take over the tuple when it provably starts after the old one.
	if ((flags & (TCPHDR_SYN | TCPHDR_RST | TCPHDR_ACK)) == TCPHDR_SYN && !paws_reject &&
	    (after(cb->seq, tcptw->tw_rcv_next) ||
	     (tmp_opt.saw_tstamp && (s32)(tcptw->tw_last_tsval - tmp_opt.rcv_tsval) < 0))) {
		// The new sequence space starts clear of the old one, and zero is replaced by 1: a
		// tw_snd_next of 0xFFFEFFFF plus 65537 wraps to 0.
		u32 isn = tcptw->tw_snd_next + TCP_TW_SEQ_BUMP;

		TCP_SKB_CB(skb)->tcp_tw_isn = isn ? isn : 1;
		return TW_VERDICT_SYN;
	}

	if (paws_reject)
		ext_stats_inc(net, ext_mib::PAWSEstab);

	// A reset is never answered. For the rest, an ACK or a stale timestamp suggests the peer is
	// still retransmitting, so the period restarts even when the rate limit then suppresses our
	// reply.
	if (!(flags & TCPHDR_RST)) {
		if (paws_reject || (flags & TCPHDR_ACK))
			inet_twsk_reschedule(tw, TCP_TIMEWAIT_LEN);
		if (tcp_oow_rate_limited(net, skb, ext_mib::TCPACKSkippedTimeWait, &tcptw->tw_oow_ack_time))
			goto put;
		return TW_VERDICT_ACK;
	}
put:
	inet_twsk_put(tw);
	return TW_VERDICT_DONE;

// An unacceptable segment in FIN_WAIT2 is answered with a rate-limited ACK, which tells the peer
// what we expect, and the timer stays as it is. Resets get no answer.
oow_ack_finwait2:
	if (!(flags & TCPHDR_RST) &&
	    !tcp_oow_rate_limited(net, skb, ext_mib::TCPACKSkippedFinWait2, &tcptw->tw_oow_ack_time))
		return TW_VERDICT_ACK;
	inet_twsk_put(tw);
	return TW_VERDICT_DONE;
}

// Either address in 127.0.0.0/8.
static bool tcp_tw_loopback(const struct inet_timewait_sock *tw)
{
	const struct sock *sk = (const struct sock *)tw;

	if (sk->skc_bound_dev_if == 1)
		return true;
	if (sk->skc_family == AF_INET6) {
		auto loop6 = [](const struct in6_addr *a) {
			static const struct in6_addr lo = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};
			if (!memcmp(a, &lo, sizeof(lo)))
				return true;
			return a->s6_addr32[0] == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == htonl(0x0000ffff) &&
			       a->s6_addr[12] == 127;
		};
		return loop6(&sk->skc_v6_daddr) || loop6(&sk->skc_v6_rcv_saddr);
	}
	return (ntohl(sk->skc_daddr) >> 24) == 127 || (ntohl(sk->skc_rcv_saddr) >> 24) == 127;
}

int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	const struct inet_timewait_sock *tw = inet_twsk(sktw);
	const struct tcp_timewait_part *tcptw = &tcp_twsk(sktw)->tw_tcp;
	int reuse = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_tw_reuse);
	struct tcp_sock *tp = tcp_sk(sk);

	// Not before the peer's FIN arrived.
	if (tw->tw_substate == SK_ST_FIN_WAIT2)
		reuse = 0;
	if (reuse == 2 && !tcp_tw_loopback(tw))
		reuse = 0;

	// Reuse relies on timestamps to tell old segments from new, so a recorded one is required.
	// When twp is given, reuse must also be enabled and the clock must have moved on: a stamp
	// taken at second 100 permits reuse from second 101.
	if (tcptw->tw_last_tsval_time &&
	    (!twp || (reuse && (s32)((u32)ktime_get_seconds() - (u32)tcptw->tw_last_tsval_time) > 0))) {
		// A count already at zero means the sock is being freed and must not be revived. On a
		// return of 1 the reference taken here is still held for the caller.
		if (!refcount_inc_not_zero(&sktw->skc_refcnt))
			return 0;
		// A socket under repair keeps the sequence and timestamps set on it. Otherwise write_seq
		// jumps past the old connection's space, and the inherited timestamp lets PAWS reject its
		// stragglers.
		if (!tp->repair) {
			u32 seq = tcptw->tw_snd_next + TCP_TW_SEQ_BUMP;

			WRITE_ONCE(tp->write_seq, seq ? seq : 1);
			tp->rx_opt.ts_recent = tcptw->tw_last_tsval;
			tp->rx_opt.ts_recent_stamp = tcptw->tw_last_tsval_time;
		}
		return 1;
	}
	return 0;
}

void tcp_twsk_destructor(struct sock *sk) { (void)sk; }

void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct inet_timewait_sock *tw = inet_twsk_alloc(sk, &net->ipv4.tcp_death_row, state);

	if (tw) {
		struct tcp_timewait_part *tcptw = &tcp_twsk((struct sock *)tw)->tw_tcp;
		// Three and a half times the retransmission timeout, as 4x less x/2: 200 gives 800 - 100 =
		// 700. It is the floor for timeo, leaving the peer room for several retransmissions.
		const int rto = (int)((icsk->icsk_rto << 2) - (icsk->icsk_rto >> 1));

		tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
		tw->tw_mark = sk->sk_mark;
		tw->tw_priority = (u32)READ_ONCE(sk->sk_priority);
		tw->tw_rcv_wscale = tp->rx_opt.rcv_wscale;
		tcptw->tw_rcv_next = tp->rcv_nxt;
		tcptw->tw_snd_next = tp->snd_nxt;
		// What is left open of the last window advertised.
		s32 left = (s32)(tp->rcv_wup + tp->rcv_wnd - tp->rcv_nxt);
		// With rcv_wup 1000, rcv_wnd 500 and rcv_nxt 1200, 300 bytes remain open. If rcv_nxt has
		// passed the edge the difference is negative and the window is stored as zero.
		tcptw->tw_rcv_window = left > 0 ? (u32)left : 0;
		tcptw->tw_last_tsval = tp->rx_opt.ts_recent;
		tcptw->tw_last_tsval_time = tp->rx_opt.ts_recent_stamp;
		tcptw->tw_ts_shift = tp->tsoffset;
		tcptw->tw_oow_ack_time = 0;
		tcptw->tw_send_delay = tp->tcp_tx_delay;
		tw->tw_txhash = sk->sk_txhash;
		// What the IPv6 header of its ACKs and resets carries, and how it
		// counts in bind conflicts; a peer behind an IPv4-mapped address is
		// answered over IPv4, with the IPv4 TOS.
		const struct ipv6_pinfo *np = inet6_sk(sk);
		if (np && !(ipv6_addr_type(&sk->skc_v6_daddr) & IPV6_ADDR_MAPPED)) {
			tw->tw_tos = np->traffic_class;
			tw->tw_flowlabel = be32_to_cpu(np->flowinfo_out) & 0xFFFFF;
			tw->__tw_common.skc_ipv6only = sk->skc_ipv6only;
		}

		if (timeo < rto)
			timeo = rto;
		if (state == SK_ST_TIME_WAIT)
			timeo = TCP_TIMEWAIT_LEN;

		// The timer must not run before the sock is in the tables.
		local_bh_disable();
		inet_twsk_schedule(tw, timeo);
		inet_twsk_hashdance(tw, sk, net->ipv4.tcp_death_row.hashinfo);
		local_bh_enable();
	} else {
		unsigned long flags;

		local_irq_save(flags);
		ext_stats_inc(net, ext_mib::TCPTimeWaitOverflow);
		local_irq_restore(flags);
	}
	// These run even when no timewait sock could be allocated: the close still completes, only
	// without TIME_WAIT behind it. The metrics are read from sk, so they are saved before tcp_done
	// tears it down.
	tcp_metrics_store(sk);
	tcp_done(sk);
}

void tcp_tw_purge_nets(struct list_head *net_exit_list)
{
	bool purged_once = false;
	struct net_namespace *net;

	list_for_each_entry(net, net_exit_list, exit_link) {
		struct inet_hashinfo *h = net->ipv4.tcp_death_row.hashinfo;

		// A namespace with its own table has that one purged. The shared table is purged a single
		// time, however many namespaces on the list use it.
		if (h && h->pernet) {
			inet_twsk_purge(h);
		} else if (!purged_once) {
			inet_twsk_purge(&tcp_hashinfo);
			purged_once = true;
		}
	}
}

/* ---- Requests ---- */

void tcp_openreq_init_rwin(struct request_sock *req, const struct sock *sk_listener, const struct dst_entry *dst)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	const struct tcp_sock *tp = tcp_sk(sk_listener);
	u32 mss = dst_metric_raw(dst, RTAX_ADVMSS);
	u32 window_clamp;
	u8 rcv_wscale;
	u32 rcv_wnd;
	int space;

	if (!mss && dst->ops && dst->ops->default_advmss)
		mss = dst->ops->default_advmss(dst);
	if (tp->rx_opt.user_mss && tp->rx_opt.user_mss < mss)
		mss = tp->rx_opt.user_mss;
	// scaling_ratio is the usable share of the buffer in 256ths: 131072 bytes at ratio 128 leave
	// 65536 for the window. The product is taken in 64 bits because a large buffer would overflow
	// 32.
	space = (int)(((u64)(u32)READ_ONCE(sk_listener->sk_rcvbuf) * tp->scaling_ratio) >> 8);

	window_clamp = READ_ONCE(tp->window_clamp);
	if (!window_clamp)
		window_clamp = dst_metric_raw(dst, RTAX_WINDOW);
	if ((sk_listener->sk_userlocks & SK_USERLOCK_RCVBUF) && (window_clamp > (u32)space || window_clamp == 0))
		window_clamp = (u32)space;
	req->rsk_window_clamp = window_clamp;

	// The sock_ops program's answer, counted in segments, wins over the route's. Only the
	// program's value may enlarge space: 20 segments of 1460 bytes raise it to at least 29200.
	rcv_wnd = 0;
	int bpf = tcp_call_sock_ops((struct sock *)sk_listener, TCP_SOCK_OPS_RWND_INIT);
	if (bpf > 0)
		rcv_wnd = (u32)bpf;
	if (!rcv_wnd)
		rcv_wnd = dst_metric_raw(dst, RTAX_INITRWND);
	else if (space < (int)(rcv_wnd * mss))
		space = (int)(rcv_wnd * mss);

	tcp_select_initial_window(sk_listener, space, mss - (ireq->tstamp_ok ? 12 : 0), &req->rsk_rcv_wnd,
				  &req->rsk_window_clamp, ireq->wscale_ok, &rcv_wscale, rcv_wnd);
	ireq->rcv_wscale = rcv_wscale & 0xF;
}

void tcp_ca_openreq_child(struct sock *sk, const struct dst_entry *dst)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 ca_key = dst_metric_raw(dst, RTAX_CC_ALGO);
	bool ca_got_dst = false;

	if (ca_key) {
		const struct tcp_congestion_ops *ca;

		// RCU keeps the looked-up algorithm valid until its module is pinned. If the pin fails,
		// the code falls through to the listener's choice or the default.
		rcu_read_lock();
		ca = tcp_ca_by_key(ca_key);
		if (ca && try_module_get(ca->owner)) {
			icsk->icsk_ca_dst_locked = (dst_metric_raw(dst, RTAX_LOCK) >> RTAX_CC_ALGO) & 1;
			icsk->icsk_ca_ops = ca;
			ca_got_dst = true;
		}
		rcu_read_unlock();
	}
	// The listener's algorithm, when its socket option chose it and it can still be pinned.
	if (!ca_got_dst && (!icsk->icsk_ca_setsockopt || !icsk->icsk_ca_ops || !try_module_get(icsk->icsk_ca_ops->owner)))
		tcp_assign_congestion_control(sk);
	tcp_ca_state_set(sk, TCP_CA_Open);
}

struct sock *tcp_create_openreq_child(const struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);

	if (!newsk)
		return nullptr;
	// A child never passes tcp_init_sock, yet its destruction gives a count
	// back: it is counted here, or "alloc" in sockstat would drift down.
	unsigned long flags;
	local_irq_save(flags);
	tcp_sockets_allocated++;
	local_irq_restore(flags);
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_request_sock *treq = tcp_rsk(req);
	struct inet_connection_sock *newicsk = inet_csk(newsk);
	struct tcp_sock *newtp = tcp_sk(newsk);
	// A SYN takes one sequence number, so the receive side starts one past the peer's initial
	// sequence and the send side, below, one past ours: with snt_isn 999, every send pointer
	// starts at 1000.
	u32 seq = treq->rcv_isn + 1;

	newtp->pred_flags = 0;
	newtp->rcv_wup = seq;
	WRITE_ONCE(newtp->copied_seq, seq);
	WRITE_ONCE(newtp->rcv_nxt, seq);
	newtp->segs_in = 1;
	seq = treq->snt_isn + 1;
	newtp->snd_sml = seq;
	newtp->snd_una = seq;
	newtp->snd_nxt = seq;
	newtp->snd_up = seq;
	INIT_LIST_HEAD(&newtp->tsq_node);
	INIT_LIST_HEAD(&newtp->tsorted_sent_queue);
	newtp->snd_wl1 = treq->rcv_isn;
	minmax_reset(&newtp->rtt_min, (u32)jiffies, ~0U);
	newtp->lsndtime = (u32)jiffies;
	newicsk->icsk_ack.lrcvtime = (u32)jiffies;
	newtp->rcv_tstamp = (u32)jiffies;
	newsk->sk_txhash = req->rsk_txhash;
	newtp->total_retrans = req->num_retrans;
	WRITE_ONCE(newtp->write_seq, seq);
	newtp->pushed_seq = seq;

	newtp->rx_opt.tstamp_ok = ireq->tstamp_ok;
	newtp->rx_opt.sack_ok = ireq->sack_ok;
	newtp->window_clamp = req->rsk_window_clamp;
	newtp->rcv_ssthresh = req->rsk_rcv_wnd;
	newtp->rcv_wnd = req->rsk_rcv_wnd;
	newtp->rx_opt.wscale_ok = ireq->wscale_ok;
	if (newtp->rx_opt.wscale_ok) {
		newtp->rx_opt.snd_wscale = ireq->snd_wscale;
		newtp->rx_opt.rcv_wscale = ireq->rcv_wscale;
	} else {
		newtp->rx_opt.snd_wscale = newtp->rx_opt.rcv_wscale = 0;
		newtp->window_clamp = min(newtp->window_clamp, 65535U);
	}
	// The handshake's final ACK carries a scaled window, so this must follow the choice of
	// snd_wscale above: 502 with a shift of 7 gives 64256 bytes.
	newtp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << newtp->rx_opt.snd_wscale;
	newtp->max_window = newtp->snd_wnd;

	if (newtp->rx_opt.tstamp_ok) {
		newtp->rx_opt.ts_recent = req->ts_recent;
		newtp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		newtp->tcp_header_len = sizeof(struct tcp_header) + 12;
	} else {
		newtp->rx_opt.ts_recent_stamp = 0;
		newtp->tcp_header_len = sizeof(struct tcp_header);
	}
	if (req->num_timeout) {
		// The SYN-ACK timed out: its retransmissions are the connection's first.
		newtp->undo_marker = treq->snt_isn;
		newtp->retrans_stamp = (u32)(treq->snt_synack / 1000);
		newtp->total_rto = req->num_timeout;
		newtp->total_rto_recoveries = 1;
		newtp->total_rto_time = tcp_clock_ms(newtp) - newtp->retrans_stamp;
	}
	newtp->tsoffset = treq->ts_off;
	if (skb->len >= 536u + newtp->tcp_header_len)
		newicsk->icsk_ack.last_seg_size = (u16)(skb->len - newtp->tcp_header_len);
	newtp->rx_opt.mss_clamp = req->mss;
	newtp->ecn_flags = ireq->ecn_ok ? TCP_ECN_OK : 0;
	newtp->fastopen_req = nullptr;
	newtp->fastopen_rsk = nullptr;
	newtp->bpf_chg_cc_inprogress = 0;

	tcp_timers_init(newsk);
	// The clone inherits the keepalive flag but has no timer running, so it is armed here, after
	// tcp_timers_init has set the timers up.
	if (sock_flag(newsk, SK_FLAG_KEEPOPEN)) {
		u32 t = newtp->keepalive_time ? newtp->keepalive_time
					      : (u32)READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_keepalive_time);
		inet_csk_reset_keepalive_timer(newsk, t);
	}
	tcp_stats_inc(sock_net(sk), tcp_mib::PassiveOpens);
	return newsk;
}

// The request's back-off interval after its time-outs so far.
static u32 tcp_reqsk_timeout(const struct request_sock *req)
{
	// Widened to 64 bits before the shift, so back-off cannot wrap to a short interval before the
	// cap applies. A timeout of 1000 after three time-outs gives 8000.
	u64 t = (u64)req->timeout << req->num_timeout;

	return (u32)(t < TCP_RTO_MAX ? t : TCP_RTO_MAX);
}

struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool fastopen,
			   bool *req_stolen)
{
	struct tcp_options_received tmp_opt;
	struct net_namespace *net = sock_net(sk);
	const struct tcp_header *th = tcp_hdr(skb);
	const struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
	u8 flg = tcp_hdr_flags(th) & (TCPHDR_RST | TCPHDR_SYN | TCPHDR_ACK);
	bool paws_reject = false;
	bool own_req;
	struct sock *child;

	tmp_opt.saw_tstamp = 0;
	if (tcp_hdrlen(th) > sizeof(*th)) {
		tcp_parse_options(net, skb, &tmp_opt, 0, nullptr);
		if (tmp_opt.saw_tstamp) {
			tmp_opt.ts_recent = req->ts_recent;
			if (tmp_opt.rcv_tsecr)
				tmp_opt.rcv_tsecr -= tcp_rsk(req)->ts_off;
			// The request keeps no stamp: estimate it from its time-outs.
			tmp_opt.ts_recent_stamp = (int)(ktime_get_seconds() - tcp_reqsk_timeout(req) / HZ);
			paws_reject = tcp_paws_rejects(&tmp_opt, 0);
		}
	}

	// A retransmitted SYN: the SYN-ACK was lost.
	if (cb->seq == tcp_rsk(req)->rcv_isn && flg == TCPHDR_SYN && !paws_reject) {
		if (!tcp_oow_rate_limited(net, skb, ext_mib::TCPACKSkippedSynRecv, &tcp_rsk(req)->last_oow_ack_time) &&
		    !inet_rtx_syn_ack(sk, req)) {
			// The timer is pushed back only when a SYN-ACK really went out. mod_timer_pending
			// leaves an inactive timer alone, so a request being removed at the same moment is not
			// armed again.
			unsigned long expires = jiffies + tcp_reqsk_timeout(req);

			if (!fastopen)
				mod_timer_pending(&req->rsk_timer, expires);
			else
				req->rsk_timer.expires = expires;
		}
		return nullptr;
	}

	// The ACK must cover exactly our SYN. Otherwise sk goes back to the caller, the request is
	// left untouched, and no child is made.
	if ((flg & TCPHDR_ACK) && !fastopen && cb->ack_seq != tcp_rsk(req)->snt_isn + 1)
		return sk;

	if (paws_reject || !tcp_seq_in_window(cb->seq, cb->end_seq, tcp_rsk(req)->rcv_nxt,
					      tcp_rsk(req)->rcv_nxt + req->rsk_rcv_wnd)) {
		if (!(flg & TCPHDR_RST) &&
		    !tcp_oow_rate_limited(net, skb, ext_mib::TCPACKSkippedSynRecv, &tcp_rsk(req)->last_oow_ack_time))
			req->rsk_ops->send_ack(sk, skb, req);
		if (paws_reject) {
			unsigned long flags;

			local_irq_save(flags);
			ext_stats_inc(net, ext_mib::PAWSEstab);
			local_irq_restore(flags);
		}
		return nullptr;
	}

	// The SYN lies before the window that starts at IRS + 1.
	if (cb->seq == tcp_rsk(req)->rcv_isn)
		flg &= (u8)~TCPHDR_SYN;

	if (flg & (TCPHDR_RST | TCPHDR_SYN)) {
		tcp_stats_inc(net, tcp_mib::AttemptFails);
		goto embryonic_reset;
	}
	if (!(flg & TCPHDR_ACK))
		return nullptr;
	if (fastopen)
		return sk;

	// Waiting for data: a bare ACK only marks the request.
	if (req->num_timeout < READ_ONCE(inet_csk(sk)->icsk_accept_queue.rskq_defer_accept) &&
	    cb->end_seq == tcp_rsk(req)->rcv_isn + 1) {
		inet_rsk(req)->acked = 1;
		ext_stats_inc(net, ext_mib::TCPDeferAcceptDrop);
		return nullptr;
	}

	// own_req reports whether this call won the request. Another CPU may have completed the same
	// handshake, and then req_stolen tells the caller so.
	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, nullptr, req, &own_req);
	if (!child)
		goto listen_overflow;

	if (own_req && tmp_opt.saw_tstamp && !after(cb->seq, tcp_rsk(req)->rcv_nxt))
		tcp_sk(child)->rx_opt.ts_recent = tmp_opt.rcv_tsval;
	if (own_req && tcp_rsk(req)->is_mptcp && tcp_rsk(req)->drop_req) {
		inet_csk_reqsk_queue_drop_and_put(sk, req);
		return child;
	}
	tcp_synack_rtt_meas(child, req);
	*req_stolen = !own_req;
	return inet_csk_complete_hashdance(sk, child, req, own_req);

listen_overflow:
	if (sk != req->rsk_listener)
		ext_stats_inc(net, ext_mib::TCPMigrateReqFailure);
	// Without the sysctl, a failure to create the child is survivable: the request stays queued,
	// marked as acknowledged, and a later segment can try again. With it, the peer is reset and
	// the request dropped.
	if (!READ_ONCE(net->ipv4.sysctl_tcp_abort_on_overflow)) {
		inet_rsk(req)->acked = 1;
		return nullptr;
	}
	req->rsk_ops->send_reset(sk, skb);
	goto queue_drop;

embryonic_reset:
	if (!(flg & TCPHDR_RST)) {
		req->rsk_ops->send_reset(sk, skb);
	} else if (fastopen) {
		reqsk_fastopen_remove(sk, req, true);
		tcp_reset(sk, skb);
	}
queue_drop:
	if (!fastopen) {
		bool unlinked = inet_csk_reqsk_queue_drop(sk, req);

		if (unlinked)
			ext_stats_inc(net, ext_mib::EmbryonicRsts);
		*req_stolen = !unlinked;
	}
	return nullptr;
}

int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	// Saved before processing so that leaving SYN_RECV can be noticed afterwards.
	int state = child->skc_state;
	int ret = 0;

	if (skb->napi_id)
		child->sk_napi_id = skb->napi_id;
	// The mapping is stored one too high so that zero can mean no queue was recorded.
	if (skb->queue_mapping)
		child->skc_rx_queue_mapping = (u16)(skb->queue_mapping - 1);
	{
		struct tcp_sock *tp = tcp_sk(child);
		u32 segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;

		tp->segs_in += segs;
		if (skb->len > tcp_hdrlen(tcp_hdr(skb)))
			tp->data_segs_in += segs;
	}
	if (!sock_owned_by_user(child)) {
		ret = tcp_rcv_state_process(child, skb);
		// The handshake completed: tell the listener.
		if (state == SK_ST_SYN_RECV && child->skc_state != state)
			parent->sk_data_ready(parent);
	} else {
		// No limit: the child is new and its owner will drain it.
		sk_add_backlog(child, skb, 0xFFFFFFFFu);
	}
	// The child arrives locked and with a reference held; both end here on either path, so the
	// caller must not rely on the child afterwards.
	bh_unlock_sock(child);
	sock_put(child);
	return ret;
}
