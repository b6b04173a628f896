// TCP's timers: the retransmission timer (RTOs, zero-window probes, tail
// loss probes and the reordering time-out), the delayed ACK, keepalive and
// an orphan's FIN-WAIT-2 wait, and the compressed-ACK high-resolution
// timer. A timer that finds a task owning the socket leaves its work to the
// socket's release.
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_fastopen.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <zelvo/bitops.h>
#include <zelvo/minmax.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>

// Thin streams keep a linear RTO for this many retransmissions.
#define TCP_THIN_LINEAR_RETRIES 6
// An orphan that is still alive gets this many retries when none are set.
#define TCP_ORPHAN_DEFAULT_RETRIES 8
// A zero-window probe never waits less than this after the user time-out clamp.
#define TCP_TIMEOUT_MIN 2
// Keepalive looks again this soon when a task holds the socket.
#define TCP_KEEPALIVE_OWNED_RETRY 5

static u32 tcp_ts_ms(const struct tcp_sock *tp) { return (u32)(tp->tcp_mstamp / 1000); }

static u32 tcp_keepalive_time_of(const struct tcp_sock *tp)
{
	return tp->keepalive_time ? tp->keepalive_time
				  : (u32)READ_ONCE(sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_time);
}
static u32 tcp_keepalive_intvl_of(const struct tcp_sock *tp)
{
	return tp->keepalive_intvl ? tp->keepalive_intvl
				   : (u32)READ_ONCE(sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_intvl);
}
static u32 tcp_keepalive_probes_of(const struct tcp_sock *tp)
{
	return tp->keepalive_probes ? tp->keepalive_probes
				    : (u32)READ_ONCE(sock_net((const struct sock *)tp)->ipv4.sysctl_tcp_keepalive_probes);
}

static void tcp_abort_on_timeout(struct sock *sk)
{
	int err = READ_ONCE(sk->sk_err_soft);

	tcp_done_with_error(sk, err ? err : ETIMEDOUT);
	ext_stats_inc(sock_net(sk), ext_mib::TCPAbortOnTimeout);
}

// The route may be stale (learned, redirected or expiring): let its family decide.
static void tcp_route_negative_advice(struct sock *sk)
{
	struct dst_entry *dst = READ_ONCE(sk->sk_dst_cache);

	if (!dst || !dst->ops->negative_advice)
		return;
	struct dst_entry *ndst = dst->ops->negative_advice(dst);
	if (ndst != dst) {
		WRITE_ONCE(sk->sk_dst_pending_confirm, 0);
		WRITE_ONCE(sk->sk_dst_cache, ndst);
	}
}

static int tcp_orphan_retry_limit(struct sock *sk, bool alive)
{
	int retries = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_orphan_retries);

	// A soft error on a dead path: nothing is left to wait for.
	if (READ_ONCE(sk->sk_err_soft) && !alive)
		retries = 0;
	if (retries == 0 && alive)
		retries = TCP_ORPHAN_DEFAULT_RETRIES;
	return retries;
}

bool tcp_orphan_pressure_check(struct sock *sk, bool do_reset)
{
	struct tcp_sock *tp = tcp_sk(sk);
	s32 since_send = (s32)(tcp_jiffies32() - tp->lsndtime);
	int shift = 0;

	// Long idle or already failing orphans are the first to go.
	if (since_send > 2 * TCP_RTO_MAX || !do_reset)
		shift++;
	if (READ_ONCE(sk->sk_err_soft))
		shift++;
	if (tcp_check_resources(sk, shift)) {
		if (since_send <= TCP_TIMEWAIT_LEN || (!tp->snd_wnd && !tp->packets_out))
			do_reset = true;
		if (do_reset)
			tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		ext_stats_inc(sock_net(sk), ext_mib::TCPAbortOnMemory);
		return true;
	}
	if (!atomic_read(&sock_net(sk)->ns.count)) {
		tcp_done(sk);
		return true;
	}
	return false;
}

// The modelled length of boundary exponentially backed-off RTOs from rto_base, in ticks.
static unsigned int tcp_model_timeout(unsigned int boundary, unsigned int rto_base)
{
	unsigned int thresh = 0;

	for (unsigned int q = TCP_RTO_MAX / rto_base; q > 1; q >>= 1)
		thresh++;
	if (boundary <= thresh)
		return ((2U << boundary) - 1) * rto_base;
	return ((2U << thresh) - 1) * rto_base + (boundary - thresh) * TCP_RTO_MAX;
}

bool tcp_rtx_elapsed_exceeds(const struct sock *sk, unsigned int boundary, unsigned int timeout)
{
	const struct tcp_sock *tp = tcp_sk(sk);

	if (!inet_csk(sk)->icsk_retransmits)
		return false;
	if (!timeout) {
		unsigned int rto_base = TCP_RTO_MIN;

		if (TCPF(sk->skc_state) & (TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV)))
			rto_base = TCP_TIMEOUT_INIT;
		timeout = jiffies_to_msecs(tcp_model_timeout(boundary, rto_base));
	}
	return (s32)(tcp_ts_ms(tp) - tp->retrans_stamp - timeout) >= 0;
}

// Repeated RTOs may mean a black hole for large packets: probe lower.
static void tcp_mtu_probing_step(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct net_namespace *net = sock_net(sk);

	if (!READ_ONCE(net->ipv4.sysctl_tcp_mtu_probing))
		return;
	if (!icsk->icsk_mtup.enabled) {
		icsk->icsk_mtup.enabled = 1;
		icsk->icsk_mtup.probe_timestamp = tcp_jiffies32();
	} else {
		int mss = tcp_mtu_to_mss(sk, icsk->icsk_mtup.search_low) >> 1;

		mss = min(READ_ONCE(net->ipv4.sysctl_tcp_base_mss), mss);
		mss = max(mss, READ_ONCE(net->ipv4.sysctl_tcp_mtu_probe_floor));
		mss = max(mss, READ_ONCE(net->ipv4.sysctl_tcp_min_snd_mss));
		icsk->icsk_mtup.search_low = tcp_mss_to_mtu(sk, mss);
	}
	tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
}

// Whether the connection is given up; true when the socket was closed.
static bool tcp_give_up_check(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	bool expired = false;
	int retry_until;

	if (TCPF(sk->skc_state) & (TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV))) {
		if (icsk->icsk_retransmits)
			tcp_route_negative_advice(sk);
		retry_until = icsk->icsk_syn_retries ? icsk->icsk_syn_retries : READ_ONCE(net->ipv4.sysctl_tcp_syn_retries);
		if (sk->skc_state == SK_ST_SYN_SENT)
			retry_until += READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts);
		expired = icsk->icsk_retransmits >= retry_until;
	} else {
		if (tcp_rtx_elapsed_exceeds(sk, (unsigned int)READ_ONCE(net->ipv4.sysctl_tcp_retries1), 0)) {
			tcp_mtu_probing_step(sk);
			tcp_route_negative_advice(sk);
		}
		retry_until = READ_ONCE(net->ipv4.sysctl_tcp_retries2);
		if (sock_flag(sk, SK_FLAG_DEAD)) {
			const bool alive = icsk->icsk_rto < TCP_RTO_MAX;

			retry_until = tcp_orphan_retry_limit(sk, alive);
			bool do_reset = alive || !tcp_rtx_elapsed_exceeds(sk, (unsigned int)retry_until, 0);
			if (tcp_orphan_pressure_check(sk, do_reset))
				return true;
		}
		expired = tcp_rtx_elapsed_exceeds(sk, (unsigned int)retry_until, READ_ONCE(icsk->icsk_user_timeout));
	}
	tcp_fo_timeout_check(sk, expired);
	if (tcp_sock_ops_cb_wanted(sk, TCP_SOCK_OPS_RTO_CB_FLAG))
		tcp_call_sock_ops_with(sk, TCP_SOCK_OPS_RTO, nullptr, icsk->icsk_retransmits, icsk->icsk_rto, expired);
	if (expired) {
		tcp_abort_on_timeout(sk);
		return true;
	}
	// Another path may serve better: a new flow hash lets the network pick one.
	if (sk->sk_txhash && sk->sk_txrehash == 1) {
		u32 h;

		do
			h = get_random_u32();
		while (!h);
		WRITE_ONCE(sk->sk_txhash, h);
		tp->timeout_rehash++;
		ext_stats_inc(net, ext_mib::TcpTimeoutRehash);
	}
	return false;
}

static void tcp_update_rto_stats(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (!icsk->icsk_retransmits) {
		tp->total_rto_recoveries++;
		tp->rto_stamp = tcp_ts_ms(tp);
	}
	icsk->icsk_retransmits++;
	tp->total_rto++;
}

// The RTO, but never beyond what the user time-out leaves of this episode.
static unsigned long tcp_rto_user_clamp(const struct sock *sk)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcp_sock *tp = tcp_sk(sk);
	u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);

	if (!user_timeout)
		return icsk->icsk_rto;
	s32 remaining = (s32)(user_timeout - (tcp_ts_ms(tp) - tp->retrans_stamp));
	if (remaining <= 0)
		return 1;
	return min((unsigned long)icsk->icsk_rto, msecs_to_jiffies((unsigned int)remaining));
}

static bool tcp_stream_is_thin(const struct tcp_sock *tp)
{
	return tp->packets_out < 4 && tp->snd_ssthresh < TCP_INFINITE_SSTHRESH;
}

void tcp_rto_fire(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	struct net_namespace *net = sock_net(sk);
	struct sk_buff *skb;

	// A passive Fast Open child's SYN-ACK is the request's to repeat.
	if (tp->fastopen_rsk)
		return;
	if (!tp->packets_out)
		return;
	skb = tcp_rtx_queue_head(sk);
	if (WARN_ON_ONCE(!skb))
		return;

	if (!tp->snd_wnd && !sock_flag(sk, SK_FLAG_DEAD) &&
	    !(TCPF(sk->skc_state) & (TCPF(SK_ST_SYN_SENT) | TCPF(SK_ST_SYN_RECV)))) {
		// The peer closed its window over data in flight: probe, without backing off.
		u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);
		u32 rtx_delta = tcp_ts_ms(tp) - (tp->retrans_stamp ? tp->retrans_stamp : tcp_skb_timestamp_ms(skb));

		if (user_timeout && rtx_delta > user_timeout) {
			tcp_abort_on_timeout(sk);
			return;
		}
		u32 limit = 2 * TCP_RTO_MAX;
		if (user_timeout)
			limit = min(limit, (u32)msecs_to_jiffies(user_timeout));
		if ((u32)(icsk->icsk_timeout - tp->rcv_tstamp) > limit && msecs_to_jiffies(rtx_delta) > limit) {
			tcp_abort_on_timeout(sk);
			return;
		}
		tcp_enter_loss(sk);
		tcp_retransmit_and_mark(sk, skb, 1);
		sk_dst_reset(sk);
		goto out_reset_timer;
	}

	ext_stats_inc(net, ext_mib::TCPTimeouts);
	if (tcp_give_up_check(sk))
		return;

	if (!icsk->icsk_retransmits) {
		ext_mib mib;

		if (icsk->icsk_ca_state == TCP_CA_Recovery)
			mib = tcp_is_sack(tp) ? ext_mib::TCPSackRecoveryFail : ext_mib::TCPRenoRecoveryFail;
		else if (icsk->icsk_ca_state == TCP_CA_Loss)
			mib = ext_mib::TCPLossFailures;
		else if (icsk->icsk_ca_state == TCP_CA_Disorder || tp->sacked_out)
			mib = tcp_is_sack(tp) ? ext_mib::TCPSackFailures : ext_mib::TCPRenoFailures;
		else
			goto counted;
		ext_stats_inc(net, mib);
	}
counted:
	tcp_enter_loss(sk);
	tcp_update_rto_stats(sk);
	if (tcp_retransmit_and_mark(sk, tcp_rtx_queue_head(sk), 1) > 0) {
		// Our own queues refused it: retry soon, the peer is not to blame.
		tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, TCP_RESOURCE_PROBE_INTERVAL);
		return;
	}
	icsk->icsk_backoff++;

out_reset_timer:
	if (sk->skc_state == SK_ST_ESTABLISHED &&
	    (tp->thin_lto || READ_ONCE(net->ipv4.sysctl_tcp_thin_linear_timeouts)) && tcp_stream_is_thin(tp) &&
	    icsk->icsk_retransmits <= TCP_THIN_LINEAR_RETRIES) {
		// A thin stream cannot fast-retransmit: keep its RTO linear for a while.
		u32 rto = (u32)usecs_to_jiffies((tp->srtt_us >> 3) + tp->rttvar_us);
		u32 rto_min = (u32)usecs_to_jiffies(tcp_rto_min_us(sk));

		icsk->icsk_backoff = 0;
		icsk->icsk_rto = min(max(rto, rto_min), (u32)TCP_RTO_MAX);
	} else if (sk->skc_state != SK_ST_SYN_SENT ||
		   icsk->icsk_backoff > READ_ONCE(net->ipv4.sysctl_tcp_syn_linear_timeouts)) {
		icsk->icsk_rto = min(icsk->icsk_rto << 1, (u32)TCP_RTO_MAX);
	}
	tcp_arm_xmit_timer(sk, ICSK_TIME_RETRANS, tcp_rto_user_clamp(sk));
	if (tcp_rtx_elapsed_exceeds(sk, (unsigned int)READ_ONCE(net->ipv4.sysctl_tcp_retries1) + 1, 0))
		sk_dst_reset(sk);
}

unsigned long tcp_probe0_user_clamp(const struct sock *sk, unsigned long when)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);

	if (!user_timeout || !icsk->icsk_probes_tstamp)
		return when;
	s32 elapsed = (s32)(tcp_jiffies32() - icsk->icsk_probes_tstamp);
	if (elapsed < 0)
		elapsed = 0;
	u32 remaining = (u32)msecs_to_jiffies(user_timeout) - (u32)elapsed;
	remaining = max(remaining, (u32)TCP_TIMEOUT_MIN);
	return min(when, (unsigned long)remaining);
}

static void tcp_probe_timer(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	int max_probes;

	if (tp->packets_out || !tcp_send_head(sk)) {
		icsk->icsk_probes_out = 0;
		icsk->icsk_probes_tstamp = 0;
		return;
	}
	// A peer answering our probes keeps the connection, up to the user time-out.
	if (!icsk->icsk_probes_tstamp) {
		icsk->icsk_probes_tstamp = tcp_jiffies32();
	} else {
		u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);

		if (user_timeout && (s32)(tcp_jiffies32() - icsk->icsk_probes_tstamp) >=
					    (s32)msecs_to_jiffies(user_timeout))
			goto abort;
	}
	max_probes = READ_ONCE(sock_net(sk)->ipv4.sysctl_tcp_retries2);
	if (sock_flag(sk, SK_FLAG_DEAD)) {
		u64 backed_off = (u64)icsk->icsk_rto << icsk->icsk_backoff;
		const bool alive = min(backed_off, (u64)TCP_RTO_MAX) < TCP_RTO_MAX;

		max_probes = tcp_orphan_retry_limit(sk, alive);
		if (!alive && icsk->icsk_backoff >= max_probes)
			goto abort;
		if (tcp_orphan_pressure_check(sk, true))
			return;
	}
	if (icsk->icsk_probes_out >= max_probes) {
abort:
		tcp_abort_on_timeout(sk);
	} else {
		tcp_send_zero_window_probe(sk);
	}
}

// RACK's reordering window passed: what it marked lost goes now.
static void tcp_reordering_timeout(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 timeout, prior_inflight = tcp_packets_in_flight(tp), prior_lost = tp->lost_out;

	tcp_rack_scan(sk, &timeout);
	if (prior_inflight != tcp_packets_in_flight(tp)) {
		if (icsk->icsk_ca_state != TCP_CA_Recovery) {
			tcp_enter_recovery(sk, false);
			if (!icsk->icsk_ca_ops->cong_control)
				tcp_cwnd_reduction(sk, 1, (int)(tp->lost_out - prior_lost), 0);
		}
		tcp_retransmit_lost(sk);
	}
	if (icsk->icsk_pending != ICSK_TIME_RETRANS)
		tcp_rearm_rto(sk);
}

void tcp_xmit_timer_run(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if ((TCPF(sk->skc_state) & (TCPF(SK_ST_CLOSE) | TCPF(SK_ST_LISTEN))) || !icsk->icsk_pending)
		return;
	// Re-armed for later since it was queued (a timer is never pulled in).
	if (time_after(icsk->icsk_timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
		return;
	}
	tcp_mstamp_refresh(tcp_sk(sk));
	switch (icsk->icsk_pending) {
	case ICSK_TIME_REO_TIMEOUT:
		tcp_reordering_timeout(sk);
		break;
	case ICSK_TIME_LOSS_PROBE:
		tcp_send_tail_probe(sk);
		break;
	case ICSK_TIME_RETRANS:
		icsk->icsk_pending = 0;
		tcp_rto_fire(sk);
		break;
	case ICSK_TIME_PROBE0:
		icsk->icsk_pending = 0;
		tcp_probe_timer(sk);
		break;
	}
}

void tcp_xmit_timer_expired(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_retransmit_timer);
	struct sock *sk = icsk;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk))
		tcp_xmit_timer_run(sk);
	else if (!test_and_set_bit(TCP_WRITE_TIMER_DEFERRED, &sk->sk_tsq_flags))
		sock_hold(sk);
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_delack_run(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	if (TCPF(sk->skc_state) & (TCPF(SK_ST_CLOSE) | TCPF(SK_ST_LISTEN)))
		return;
	// ACKs held by SACK compression go out now, as one.
	if (tp->compressed_ack) {
		tcp_mstamp_refresh(tp);
		tcp_sack_compress_send_ack(sk);
		return;
	}
	if (!(icsk->icsk_ack.pending & ICSK_ACK_TIMER))
		return;
	if (time_after(icsk->icsk_ack.timeout, jiffies)) {
		sk_reset_timer(sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		return;
	}
	icsk->icsk_ack.pending &= (u8)~ICSK_ACK_TIMER;
	if (icsk->icsk_ack.pending & ICSK_ACK_SCHED) {
		if (icsk->icsk_ack.pingpong) {
			// The delayed ACK found no reply to ride on: interactive mode ends.
			icsk->icsk_ack.pingpong = 0;
			icsk->icsk_ack.ato = TCP_ATO_MIN;
		} else {
			icsk->icsk_ack.ato = min(icsk->icsk_ack.ato << 1, icsk->icsk_rto);
		}
		tcp_mstamp_refresh(tp);
		tcp_send_ack(sk);
		ext_stats_inc(sock_net(sk), ext_mib::DelayedACKs);
	}
}

void tcp_delack_expired(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_delack_timer);
	struct sock *sk = icsk;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		tcp_delack_run(sk);
	} else {
		ext_stats_inc(sock_net(sk), ext_mib::DelayedACKLocked);
		if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &sk->sk_tsq_flags))
			sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_keepalive_expired(struct timer_list *t)
{
	struct sock *sk = from_timer(sk, t, sk_timer);
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 elapsed;

	bh_lock_sock(sk);
	if (sock_owned_by_user(sk)) {
		inet_csk_reset_keepalive_timer(sk, TCP_KEEPALIVE_OWNED_RETRY);
		goto out;
	}
	if (sk->skc_state == SK_ST_LISTEN) {
		pr_err("Hmm... keepalive on a LISTEN ???\n");
		goto out;
	}
	tcp_mstamp_refresh(tp);
	if (sk->skc_state == SK_ST_FIN_WAIT2 && sock_flag(sk, SK_FLAG_DEAD)) {
		// An orphan's FIN-WAIT-2 wait: what is left of it is spent as TIME_WAIT.
		if (tp->linger2 >= 0) {
			const int tmo = tcp_fin_time(sk) - TCP_TIMEWAIT_LEN;

			if (tmo > 0) {
				tcp_time_wait(sk, SK_ST_FIN_WAIT2, tmo);
				goto out;
			}
		}
		tcp_send_active_reset(sk, GFP_ATOMIC);
		tcp_done(sk);
		goto out;
	}
	if (!sock_flag(sk, SK_FLAG_KEEPOPEN) || (TCPF(sk->skc_state) & (TCPF(SK_ST_CLOSE) | TCPF(SK_ST_SYN_SENT))))
		goto out;

	elapsed = tcp_keepalive_time_of(tp);
	// Data moving proves the peer alive; the RTO watches it instead.
	if (tp->packets_out || tcp_send_head(sk))
		goto resched;

	elapsed = min(tcp_jiffies32() - icsk->icsk_ack.lrcvtime, tcp_jiffies32() - tp->rcv_tstamp);
	if (elapsed >= tcp_keepalive_time_of(tp)) {
		u32 user_timeout = READ_ONCE(icsk->icsk_user_timeout);

		if ((user_timeout && elapsed >= msecs_to_jiffies(user_timeout) && icsk->icsk_probes_out > 0) ||
		    (!user_timeout && icsk->icsk_probes_out >= tcp_keepalive_probes_of(tp))) {
			tcp_send_active_reset(sk, GFP_ATOMIC);
			tcp_abort_on_timeout(sk);
			goto out;
		}
		if (tcp_send_wakeup_probe(sk, ext_mib::TCPKeepAlive) <= 0) {
			icsk->icsk_probes_out++;
			elapsed = tcp_keepalive_intvl_of(tp);
		} else {
			// A local failure is not the peer's silence: retry without counting.
			elapsed = TCP_RESOURCE_PROBE_INTERVAL;
		}
	} else {
		elapsed = tcp_keepalive_time_of(tp) - elapsed;
	}
resched:
	inet_csk_reset_keepalive_timer(sk, elapsed);
out:
	bh_unlock_sock(sk);
	sock_put(sk);
}

void tcp_set_keepalive(struct sock *sk, int val)
{
	if (TCPF(sk->skc_state) & (TCPF(SK_ST_CLOSE) | TCPF(SK_ST_LISTEN)))
		return;
	if (val && !sock_flag(sk, SK_FLAG_KEEPOPEN))
		inet_csk_reset_keepalive_timer(sk, tcp_keepalive_time_of(tcp_sk(sk)));
	else if (!val)
		inet_csk_delete_keepalive_timer(sk);
}

enum hrtimer_restart tcp_sack_compress_expired(struct hrtimer *timer)
{
	struct tcp_sock *tp = container_of(timer, struct tcp_sock, compressed_ack_timer);
	struct sock *sk = tp;

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		if (tp->compressed_ack) {
			// The ACK about to go covers the held ones; it is not itself held.
			tp->compressed_ack--;
			tcp_send_ack(sk);
		}
	} else if (!test_and_set_bit(TCP_DELACK_TIMER_DEFERRED, &sk->sk_tsq_flags)) {
		sock_hold(sk);
	}
	bh_unlock_sock(sk);
	sock_put(sk);
	return HRTIMER_NORESTART;
}

void tcp_syn_ack_timeout(const struct request_sock *req)
{
	ext_stats_inc(sock_net(req_to_sk((struct request_sock *)req)), ext_mib::TCPTimeouts);
}

void tcp_timers_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_init_xmit_timers(sk, tcp_xmit_timer_expired, tcp_delack_expired, tcp_keepalive_expired);
	hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, (enum hrtimer_mode)(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
	tp->pacing_timer.function = tcp_pacing_timer_fire;
	hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC,
		     (enum hrtimer_mode)(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
	tp->compressed_ack_timer.function = tcp_sack_compress_expired;
}
