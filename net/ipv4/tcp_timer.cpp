// TCP's timers: retransmission, delayed ACK and keepalive, and the
// high-resolution pacing and compressed-ACK timers. Their actions come
// with the send and receive paths; until then a firing timer does nothing.
#include <net/tcp.h>

static void tcp_write_timer(struct timer_list *t) { (void)t; }
static void tcp_delack_timer(struct timer_list *t) { (void)t; }
static void tcp_keepalive_timer(struct timer_list *t) { (void)t; }
static enum hrtimer_restart tcp_hrtimer_idle(struct hrtimer *t)
{
	(void)t;
	return HRTIMER_NORESTART;
}

void tcp_timers_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	inet_csk_init_xmit_timers(sk, tcp_write_timer, tcp_delack_timer, tcp_keepalive_timer);
	hrtimer_init(&tp->pacing_timer, CLOCK_MONOTONIC, (enum hrtimer_mode)(HRTIMER_MODE_ABS_PINNED | HRTIMER_MODE_SOFT));
	tp->pacing_timer.function = tcp_pacing_timer_fire;
	hrtimer_init(&tp->compressed_ack_timer, CLOCK_MONOTONIC, (enum hrtimer_mode)(HRTIMER_MODE_REL_PINNED | HRTIMER_MODE_SOFT));
	tp->compressed_ack_timer.function = tcp_hrtimer_idle;
}

#include <zelvo/minmax.h>

unsigned long tcp_clamp_probe0_to_user_timeout(const struct sock *sk, unsigned long when)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);

	if (!icsk->icsk_user_timeout || !icsk->icsk_probes_tstamp)
		return when;
	// What the user timeout leaves since the first probe, but at least two ticks.
	s32 remaining = (s32)msecs_to_jiffies(icsk->icsk_user_timeout) - (s32)((u32)jiffies - icsk->icsk_probes_tstamp);
	if (remaining < 2)
		remaining = 2;
	return min(when, (unsigned long)remaining);
}

// The retransmission time-out's work until the timer's own handling comes:
// the first unacknowledged segment goes again and the timer is re-armed.
void tcp_rto_fire(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	if (!tcp_rtx_queue_head(sk))
		return;
	tcp_enter_loss(sk);
	tcp_retransmit_lost(sk);
	icsk->icsk_pending = ICSK_TIME_RETRANS;
	icsk->icsk_timeout = jiffies + icsk->icsk_rto;
	sk_reset_timer(sk, &icsk->icsk_retransmit_timer, icsk->icsk_timeout);
}
