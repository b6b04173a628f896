// The connection timers driven by the test clock: RTO back-off and giving
// up (SYN linear time-outs, user time-out), zero-window probing and its
// limits, keepalive, the delayed ACK and the retransmission budget.
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/ktcp_sender.h"
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/timer.h>

namespace {

constexpr u32 I = ktcp_sender::isn;

struct setting {
	int *field;
	int saved;
	// TCP's start sets the defaults: it comes first, or a test run first would see its setting undone.
	setting(int *f, int v) : field(f)
	{
		ktcp_boot();
		saved = *f;
		*f = v;
	}
	~setting() { *field = saved; }
};

// Ticks until the socket closes or max passed: the ticks (from now) at which segments left.
// The timer wheel runs a timer at the first tick after it falls due, a
// little later for long ones: tests check what was armed, and times loosely.
struct run_result {
	std::vector<unsigned long> sent;
	// After each segment: the retransmission timer's and the socket timer's delay as armed.
	std::vector<long> armed;
	std::vector<long> ka_armed;
	unsigned long closed_at = 0;
};
run_result run(ktcp_sender &s, unsigned long max, bool answer_probes = false)
{
	run_result r;
	unsigned long start = jiffies;
	size_t n = ktcp_captured().pkts.size();
	for (unsigned long i = 0; i < max; i++) {
		ktest_tick(1);
		while (n < ktcp_captured().pkts.size()) {
			r.sent.push_back(jiffies - start);
			r.armed.push_back(inet_csk(s.sk)->icsk_pending ? (long)(inet_csk(s.sk)->icsk_timeout - jiffies) : -1);
			r.ka_armed.push_back(timer_pending(&s.sk->sk_timer) ? (long)(s.sk->sk_timer.expires - jiffies) : -1);
			n++;
			if (answer_probes && s.sk->skc_state == SK_ST_ESTABLISHED) {
				// The peer answers with its window still closed.
				ktcp_ack a = s.pure(s.tp->snd_una);
				a.win = 0;
				s.ack(a);
			}
		}
		if (s.sk->skc_state == SK_ST_CLOSE) {
			r.closed_at = jiffies - start;
			break;
		}
	}
	return r;
}

// The socket is an orphan from now on; the stack destroys it when it gives up.
void orphan(ktcp_sender &s)
{
	sock_hold(s.sk);
	sock_orphan(s.sk);
	tcp_orphan_count_add(1);
}
void forget_orphan(ktcp_sender &s)
{
	ASSERT_EQ(s.sk->skc_state, SK_ST_CLOSE);
	s.released = true;
	sock_put(s.sk);
}

struct sk_buff *queue_unsent(ktcp_sender &s, u32 bytes)
{
	struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_add_rx_frag(skb, 0, alloc_page(GFP_KERNEL), 0, (int)bytes, 4096);
	tcp_force_mem_charge(s.sk, (int)skb->truesize);
	s.sk->sk_wmem_queued += (int)skb->truesize;
	TCP_SKB_CB(skb)->seq = s.tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = s.tp->write_seq + bytes;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	tcp_skb_pcount_set(skb, 1);
	s.tp->write_seq += bytes;
	__skb_queue_tail(&s.sk->sk_write_queue, skb);
	return skb;
}

// A sender on the test clock with one segment sent now.
void start_on_clock(ktcp_sender &s, u8 flags = TCPHDR_ACK)
{
	tcp_mstamp_refresh(s.tp);
	s.add({I, I + (flags & TCPHDR_SYN ? 1u : 1000u), 1, 0, s.tp->tcp_mstamp, flags});
	s.tp->rcv_tstamp = tcp_jiffies32();
	inet_csk(s.sk)->icsk_ack.lrcvtime = tcp_jiffies32();
}

TEST(tcp_timer, syn_sent_repeats_at_the_initial_interval_then_doubles_then_gives_up)
{
	setting lin(&init_net.ipv4.sysctl_tcp_syn_linear_timeouts, 4);
	setting retries(&init_net.ipv4.sysctl_tcp_syn_retries, 6);
	ktcp_sender s;
	s.sk->skc_state = SK_ST_SYN_SENT;
	start_on_clock(s, TCPHDR_SYN);
	inet_csk(s.sk)->icsk_rto = TCP_TIMEOUT_INIT;
	tcp_arm_xmit_timer(s.sk, ICSK_TIME_RETRANS, TCP_TIMEOUT_INIT);
	unsigned long timeouts = ktcp_mib("TCPTimeouts");
	run_result r = run(s, 20000);
	// The back-off stays linear while it is at most 4: five SYNs 1 s apart, then doubling.
	EXPECT_EQ(r.armed, (std::vector<long>{100, 100, 100, 100, 200, 400, 800, 1600, 3200, 6400}));
	ASSERT_EQ(r.sent.size(), 10u);
	EXPECT_GE(r.closed_at, r.sent.back() + 6400) << "given up at the next time-out, after tcp_syn_retries + 4";
	EXPECT_LT(r.closed_at, r.sent.back() + 6400 + 6400 / 8);
	EXPECT_EQ(s.sk->sk_err, ETIMEDOUT);
	EXPECT_EQ(ktcp_mib("TCPTimeouts") - timeouts, 11u);
}

TEST(tcp_timer, a_user_timeout_bounds_every_rto_and_then_aborts)
{
	for (u32 wnd : {65535u, 0u}) {
		SCOPED_TRACE(wnd ? "open window" : "zero window: window probes");
		ktcp_sender s;
		start_on_clock(s);
		s.tp->snd_wnd = wnd;
		inet_csk(s.sk)->icsk_user_timeout = 5000;
		inet_csk(s.sk)->icsk_rto = 100;
		tcp_arm_xmit_timer(s.sk, ICSK_TIME_RETRANS, 100);
		unsigned long aborts = ktcp_mib("TCPAbortOnTimeout");
		unsigned long start = jiffies;
		run_result got = run(s, wnd ? 2000 : 350);
		ASSERT_GE(got.sent.size(), 2u);
		// The episode starts with the first retransmission; no arming reaches past 5 s from it.
		unsigned long end = got.sent[0] + 500;
		for (size_t i = 0; i < got.sent.size(); i++)
			EXPECT_LE(got.sent[i] + (unsigned long)got.armed[i], end) << "retransmission " << i;
		if (wnd) {
			EXPECT_GE(got.closed_at, end);
			EXPECT_LE(got.closed_at, end + 8);
		} else {
			// A window probe exactly at the time-out still goes; nothing is left, so 1 tick later it aborts.
			sk_stop_timer(s.sk, &inet_csk(s.sk)->icsk_retransmit_timer);
			ktest_tick(start + end - jiffies);
			inet_csk(s.sk)->icsk_timeout = jiffies;
			size_t before = ktcp_captured().pkts.size();
			tcp_xmit_timer_run(s.sk);
			EXPECT_EQ(ktcp_captured().pkts.size(), before + 1);
			EXPECT_EQ(inet_csk(s.sk)->icsk_timeout - jiffies, 1u);
			got = run(s, 3);
			EXPECT_TRUE(got.sent.empty());
			EXPECT_GT(got.closed_at, 0u);
		}
		EXPECT_EQ(s.sk->sk_err, ETIMEDOUT);
		EXPECT_EQ(ktcp_mib("TCPAbortOnTimeout") - aborts, 1u);
	}
}

TEST(tcp_timer, zero_window_probing_lives_while_answered_unless_orphaned_or_timed_out)
{
	struct row {
		const char *what;
		bool answer;
		bool orphaned;
		u32 user_timeout;
		u32 rto;
		int soft_err;
		unsigned long ticks;
		size_t min_probes, max_probes;
		bool closes;
		int err;
	} rows[] = {
		{"answered probes keep it open", true, false, 0, 20, 0, 2000, 10, 100, false, 0},
		{"unanswered: closed after tcp_retries2 probes", false, false, 0, 20, 0, 2000, 3, 3, true, ETIMEDOUT},
		{"answered but a user time-out of 3 s", true, false, 3000, 20, 0, 2000, 3, 100, true, ETIMEDOUT},
		{"answered but orphaned: given up once the back-off reaches the RTO cap", true, true, 0, 1500, 0, 30000, 3, 3,
		 true, ETIMEDOUT},
		{"an orphan at RTO 12000 with a soft error: retry limit 0", false, true, 0, 12000, EHOSTUNREACH, 100, 0, 0,
		 true, EHOSTUNREACH},
	};
	ktcp_boot(); // before the setting, which the boot would reset
	setting retries(&init_net.ipv4.sysctl_tcp_retries2, 3);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		struct inet_connection_sock *icsk = inet_csk(s.sk);
		s.tp->snd_wnd = 0;
		s.tp->rcv_tstamp = tcp_jiffies32();
		queue_unsent(s, 1000);
		icsk->icsk_rto = r.rto;
		icsk->icsk_user_timeout = r.user_timeout;
		s.sk->sk_err_soft = r.soft_err;
		if (r.orphaned)
			orphan(s);
		tcp_arm_xmit_timer(s.sk, ICSK_TIME_PROBE0, min(r.rto, 20u));
		run_result got = run(s, r.ticks, r.answer);
		EXPECT_GE(got.sent.size(), r.min_probes);
		EXPECT_LE(got.sent.size(), r.max_probes);
		if (r.closes) {
			EXPECT_EQ(s.sk->skc_state, SK_ST_CLOSE);
			EXPECT_EQ(s.sk->sk_err, r.err);
			if (r.user_timeout)
				EXPECT_GE(got.closed_at, 20 + msecs_to_jiffies(r.user_timeout));
		} else {
			EXPECT_EQ(s.sk->skc_state, SK_ST_ESTABLISHED);
			EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
		}
		if (r.orphaned)
			forget_orphan(s);
	}
}

// One probe-timer run at each side of its two other limits: the user time-out counted from the first
// probe, and an orphan's back-off reaching tcp_orphan_retries (moved off its default of 0).
TEST(tcp_timer, zero_window_probing_gives_up_exactly_at_the_user_timeout_and_the_orphan_limit)
{
	struct row {
		const char *what;
		u32 user_timeout;
		u32 probing_for; // ticks since the first probe, 0: none yet
		bool orphaned;
		u8 backoff;
		bool aborts;
	} rows[] = {
		{"a tick before the user time-out", 3000, 299, false, 0, false},
		{"at the user time-out", 3000, 300, false, 0, true},
		{"an orphan one back-off short of the limit", 0, 0, true, 2, false},
		{"an orphan at the limit", 0, 0, true, 3, true},
	};
	ktcp_boot(); // before the settings, which the boot would reset
	setting retries(&init_net.ipv4.sysctl_tcp_retries2, 15);
	setting orphan_retries(&init_net.ipv4.sysctl_tcp_orphan_retries, 3);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		struct inet_connection_sock *icsk = inet_csk(s.sk);
		s.tp->snd_wnd = 0;
		s.tp->lsndtime = tcp_jiffies32();
		queue_unsent(s, 1000);
		// At the RTO cap an orphan's path counts as dead whatever its back-off.
		icsk->icsk_rto = r.orphaned ? TCP_RTO_MAX : 20;
		icsk->icsk_backoff = r.backoff;
		icsk->icsk_user_timeout = r.user_timeout;
		icsk->icsk_probes_tstamp = r.probing_for ? tcp_jiffies32() - r.probing_for : 0;
		if (r.orphaned)
			orphan(s);
		icsk->icsk_pending = ICSK_TIME_PROBE0;
		icsk->icsk_timeout = jiffies;
		size_t before = ktcp_captured().pkts.size();
		tcp_xmit_timer_run(s.sk);
		if (r.aborts) {
			EXPECT_EQ(s.sk->skc_state, SK_ST_CLOSE);
			EXPECT_EQ(s.sk->sk_err, ETIMEDOUT);
		} else {
			EXPECT_EQ(s.sk->skc_state, SK_ST_ESTABLISHED);
			EXPECT_EQ(ktcp_captured().pkts.size() - before, 1u) << "a probe went";
			EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
			if (r.orphaned)
				tcp_done(s.sk);
		}
		if (r.orphaned)
			forget_orphan(s);
	}
}

TEST(tcp_timer, keepalive_probes_an_idle_peer_and_gives_up_after_its_probe_count)
{
	struct row {
		const char *what;
		int xmit_result;
		u32 urgent;
		u32 intvl;
		unsigned long ticks;
		size_t sent;
		std::vector<long> ka_armed;
		bool closes;
		u8 probes_out;
	} rows[] = {
		{"nine unanswered probes, then a reset", 0, 0, 10, 400, 10, {10, 10, 10, 10, 10, 10, 10, 10, 10, -1}, true, 9},
		{"a probe our own queue drops is retried after 0.5 s, uncounted", 1, 0, 10, 230, 3, {50, 50, 50}, false, 0},
		{"urgent data pending: two probe segments", 0, 10, 100, 115, 2, {100, 100}, false, 1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.tp->rcv_tstamp = tcp_jiffies32();
		inet_csk(s.sk)->icsk_ack.lrcvtime = tcp_jiffies32();
		s.tp->keepalive_time = 100;
		s.tp->keepalive_intvl = r.intvl;
		s.tp->snd_up = I + r.urgent;
		tcp_set_keepalive(s.sk, 1);
		sock_set_flag(s.sk, SK_FLAG_KEEPOPEN);
		ktcp_captured().result = r.xmit_result;
		unsigned long counted = ktcp_mib("TCPKeepAlive");
		run_result got = run(s, r.ticks);
		EXPECT_EQ(got.sent.size(), r.sent);
		EXPECT_EQ(got.ka_armed, r.ka_armed);
		EXPECT_EQ(inet_csk(s.sk)->icsk_probes_out, r.probes_out);
		if (r.closes) {
			EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_RST);
			EXPECT_EQ(s.sk->sk_err, ETIMEDOUT);
		} else {
			EXPECT_EQ(s.sk->skc_state, SK_ST_ESTABLISHED);
			EXPECT_EQ(ktcp_mib("TCPKeepAlive") - counted, r.sent);
		}
		sock_reset_flag(s.sk, SK_FLAG_KEEPOPEN);
		inet_csk_delete_keepalive_timer(s.sk);
	}
}

// The first keepalive probe goes when the peer has been silent exactly the idle time, not a tick sooner.
TEST(tcp_timer, keepalive_probes_once_the_idle_time_is_reached)
{
	for (u32 idle : {99u, 100u}) {
		SCOPED_TRACE(idle);
		ktcp_sender s;
		s.tp->keepalive_time = 100;
		s.tp->keepalive_intvl = 10;
		tcp_set_keepalive(s.sk, 1);
		sock_set_flag(s.sk, SK_FLAG_KEEPOPEN);
		s.tp->rcv_tstamp = tcp_jiffies32() - idle;
		inet_csk(s.sk)->icsk_ack.lrcvtime = s.tp->rcv_tstamp;
		// The timer's work, run now: armed (with its reference), taken off the wheel, then called.
		inet_csk_reset_keepalive_timer(s.sk, 1);
		ASSERT_TRUE(timer_delete(&s.sk->sk_timer));
		size_t before = ktcp_captured().pkts.size();
		s.sk->sk_timer.function(&s.sk->sk_timer);
		EXPECT_EQ(ktcp_captured().pkts.size() - before, idle == 100 ? 1u : 0u);
		EXPECT_EQ(inet_csk(s.sk)->icsk_probes_out, idle == 100 ? 1 : 0);
		EXPECT_EQ((long)(s.sk->sk_timer.expires - jiffies), idle == 100 ? 10 : 1) << "the next look";
		sock_reset_flag(s.sk, SK_FLAG_KEEPOPEN);
		inet_csk_delete_keepalive_timer(s.sk);
	}
}

TEST(tcp_timer, keepalive_on_a_listener_only_logs)
{
	ktcp_sender s;
	s.sk->skc_state = SK_ST_LISTEN;
	inet_csk_reset_keepalive_timer(s.sk, 5);
	KlogCapture log;
	run(s, 10);
	EXPECT_TRUE(log.contains("Hmm... keepalive on a LISTEN ???"));
	EXPECT_FALSE(timer_pending(&s.sk->sk_timer));
	EXPECT_TRUE(ktcp_captured().pkts.empty());
}

TEST(tcp_timer, the_delayed_ack_timer_sends_the_ack_and_adapts_ato)
{
	struct row {
		const char *what;
		u8 pingpong;
		u32 ato;
		u32 rto;
		u32 ato_after;
	} rows[] = {
		{"leaving ping-pong mode: ATO 40 ms", 1, 20, 100, TCP_ATO_MIN},
		{"outside ping-pong mode the ATO doubles", 0, 20, 100, 40},
		{"... up to the RTO", 0, 80, 100, 100},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		struct inet_connection_sock *icsk = inet_csk(s.sk);
		icsk->icsk_ack.pingpong = r.pingpong;
		icsk->icsk_ack.ato = r.ato;
		icsk->icsk_rto = r.rto;
		icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + 5;
		sk_reset_timer(s.sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
		unsigned long delayed = ktcp_mib("DelayedACKs");
		run_result got = run(s, 7);
		EXPECT_EQ(got.sent.size(), 1u);
		EXPECT_EQ(icsk->icsk_ack.ato, r.ato_after);
		EXPECT_EQ(icsk->icsk_ack.pingpong, 0);
		EXPECT_EQ(ktcp_mib("DelayedACKs") - delayed, 1u);
	}
}

TEST(tcp_timer, a_timer_finding_the_socket_owned_defers_its_work_with_one_reference)
{
	ktcp_sender s;
	struct inet_connection_sock *icsk = inet_csk(s.sk);
	start_on_clock(s);
	icsk->icsk_ack.pending = ICSK_ACK_SCHED | ICSK_ACK_TIMER;
	icsk->icsk_ack.timeout = jiffies + 2;
	sk_reset_timer(s.sk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	icsk->icsk_rto = 3;
	tcp_arm_xmit_timer(s.sk, ICSK_TIME_RETRANS, 3);
	unsigned long locked = ktcp_mib("DelayedACKLocked");
	lock_sock(s.sk);
	int refs = refcount_read(&s.sk->skc_refcnt);
	run(s, 5);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	EXPECT_EQ(ktcp_mib("DelayedACKLocked") - locked, 1u);
	EXPECT_TRUE(test_bit(TCP_DELACK_TIMER_DEFERRED, &s.sk->sk_tsq_flags));
	EXPECT_TRUE(test_bit(TCP_WRITE_TIMER_DEFERRED, &s.sk->sk_tsq_flags));
	// Each timer dropped its own reference and took one for the deferred work.
	EXPECT_EQ(refcount_read(&s.sk->skc_refcnt), refs);
	// What the release does with the bits: run the bodies, drop their references.
	ASSERT_TRUE(test_and_clear_bit(TCP_WRITE_TIMER_DEFERRED, &s.sk->sk_tsq_flags));
	tcp_xmit_timer_run(s.sk);
	__sock_put(s.sk);
	ASSERT_TRUE(test_and_clear_bit(TCP_DELACK_TIMER_DEFERRED, &s.sk->sk_tsq_flags));
	tcp_delack_run(s.sk);
	__sock_put(s.sk);
	release_sock(s.sk);
	// The retransmission carried the ACK the delayed-ACK timer was to send.
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_EQ(s.tp->retrans_out, 1u);
	EXPECT_FALSE(icsk->icsk_ack.pending & ICSK_ACK_SCHED);
}

TEST(tcp_timer, the_retransmission_budget_models_backed_off_rtos)
{
	struct row {
		int state;
		unsigned int boundary;
		unsigned int timeout;
		u32 elapsed_ms;
		bool exceeded;
	} rows[] = {
		// 20 ticks doubling: (2^4 - 1) x 200 ms.
		{SK_ST_ESTABLISHED, 3, 0, 2999, false},
		{SK_ST_ESTABLISHED, 3, 0, 3000, true},
		// Past floor(log2(12000 / 20)) = 9 doublings each RTO is 120 s.
		{SK_ST_ESTABLISHED, 15, 0, 924599, false},
		{SK_ST_ESTABLISHED, 15, 0, 924600, true},
		// SYN states start at 1 s: threshold floor(log2(120)) = 6.
		{SK_ST_SYN_SENT, 6, 0, 126999, false},
		{SK_ST_SYN_SENT, 6, 0, 127000, true},
		{SK_ST_SYN_SENT, 7, 0, 247000, true},
		// An explicit time-out replaces the model.
		{SK_ST_ESTABLISHED, 15, 5000, 4999, false},
		{SK_ST_ESTABLISHED, 15, 5000, 5000, true},
	};
	ktcp_sender s;
	tcp_mstamp_refresh(s.tp);
	u32 now_ms = (u32)(s.tp->tcp_mstamp / 1000);
	for (const auto &r : rows) {
		SCOPED_TRACE(std::to_string(r.state) + " " + std::to_string(r.boundary) + " " + std::to_string(r.elapsed_ms));
		s.sk->skc_state = r.state;
		inet_csk(s.sk)->icsk_retransmits = 1;
		s.tp->retrans_stamp = now_ms - r.elapsed_ms;
		EXPECT_EQ(tcp_rtx_elapsed_exceeds(s.sk, r.boundary, r.timeout), r.exceeded);
		inet_csk(s.sk)->icsk_retransmits = 0;
		EXPECT_FALSE(tcp_rtx_elapsed_exceeds(s.sk, r.boundary, r.timeout)) << "nothing retransmitted yet";
	}
	s.sk->skc_state = SK_ST_ESTABLISHED;
}

// A thin stream, marked by TCP_THIN_LINEAR or by the namespace's tcp_thin_linear_timeouts, keeps
// its RTO linear for six retransmissions.
TEST(tcp_timer, a_thin_stream_keeps_a_linear_rto_for_six_retransmissions)
{
	for (bool by_namespace : {false, true}) {
		SCOPED_TRACE(by_namespace);
		setting linear(&init_net.ipv4.sysctl_tcp_thin_linear_timeouts, by_namespace);
		ktcp_sender s;
		start_on_clock(s);
		s.tp->thin_lto = !by_namespace;
		s.tp->snd_ssthresh = 10;
		s.tp->srtt_us = 8 * 100000;
		s.tp->rttvar_us = 50000;
		inet_csk(s.sk)->icsk_rto = 20;
		tcp_arm_xmit_timer(s.sk, ICSK_TIME_RETRANS, 20);
		run_result got = run(s, 175);
		// 150 ms from the estimate, raised to the 200 ms minimum; doubling from the seventh.
		EXPECT_EQ(got.armed, (std::vector<long>{20, 20, 20, 20, 20, 20, 40}));
		EXPECT_EQ(inet_csk(s.sk)->icsk_backoff, 1);
	}
}

TEST(tcp_timer, an_orphan_in_fin_wait2_without_linger_is_reset_by_its_timer)
{
	ktcp_sender s;
	s.sk->skc_state = SK_ST_FIN_WAIT2;
	s.tp->linger2 = -1;
	orphan(s);
	inet_csk_reset_keepalive_timer(s.sk, 3);
	run_result got = run(s, 10);
	ASSERT_EQ(got.sent.size(), 1u);
	EXPECT_TRUE(ktcp_captured().pkts[0][13] & TCPHDR_RST);
	forget_orphan(s);
}

// What is left of an orphan's FIN-WAIT-2 time past the TIME_WAIT length is spent in TIME_WAIT; nothing left
// is a reset. linger2 0 takes tcp_fin_timeout (moved off its default of 60 s).
TEST(tcp_timer, an_orphan_in_fin_wait2_spends_only_time_past_the_time_wait_length_in_time_wait)
{
	struct row {
		int linger2, fin_timeout;
		bool time_wait;
	} rows[] = {
		{60 * HZ, 60 * HZ, false},
		{60 * HZ + 1, 60 * HZ, true},
		{0, 61 * HZ, true},
	};
	ktcp_boot(); // before the setting, which the boot would reset
	setting fin_timeout(&init_net.ipv4.sysctl_tcp_fin_timeout, 0);
	for (const auto &r : rows) {
		SCOPED_TRACE(r.linger2);
		init_net.ipv4.sysctl_tcp_fin_timeout = r.fin_timeout;
		ktcp_sender s;
		// Bound, as a connected socket is: its time-wait record takes the port over.
		ASSERT_EQ(inet_csk_get_port(s.sk, (unsigned short)(20100 + (&r - rows))), 0);
		s.sk->skc_state = SK_ST_FIN_WAIT2;
		s.tp->linger2 = r.linger2;
		inet_csk(s.sk)->icsk_rto = 20;
		orphan(s);
		unsigned int tw = refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount);
		size_t before = ktcp_captured().pkts.size();
		// The timer's work, run now: armed (with its reference), taken off the wheel, then called.
		inet_csk_reset_keepalive_timer(s.sk, 1);
		ASSERT_TRUE(timer_delete(&s.sk->sk_timer));
		s.sk->sk_timer.function(&s.sk->sk_timer);
		EXPECT_EQ(s.sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount), tw + (r.time_wait ? 1 : 0));
		if (r.time_wait) {
			EXPECT_EQ(ktcp_captured().pkts.size(), before);
		} else {
			ASSERT_EQ(ktcp_captured().pkts.size(), before + 1);
			EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_RST);
		}
		forget_orphan(s);
		ktest_tick(200);
		EXPECT_EQ(refcount_read(&init_net.ipv4.tcp_death_row.tw_refcount), tw) << "the TIME_WAIT sock expired";
	}
}

TEST(tcp_timer, the_compressed_ack_timer_sends_one_ack_or_defers_to_the_owner)
{
	for (bool owned : {false, true}) {
		SCOPED_TRACE(owned ? "owned" : "free");
		ktcp_sender s;
		s.tp->compressed_ack = 2;
		if (owned)
			lock_sock(s.sk);
		int refs = refcount_read(&s.sk->skc_refcnt);
		sock_hold(s.sk);
		hrtimer_start(&s.tp->compressed_ack_timer, ns_to_ktime(1000000), HRTIMER_MODE_REL_SOFT);
		run(s, 2);
		EXPECT_EQ(ktcp_captured().pkts.size(), owned ? 0u : 1u);
		EXPECT_EQ(test_bit(TCP_DELACK_TIMER_DEFERRED, &s.sk->sk_tsq_flags), owned);
		EXPECT_EQ(refcount_read(&s.sk->skc_refcnt), refs + (owned ? 1 : 0));
		if (owned) {
			// The release runs the delayed-ACK body, which sends the held ACKs.
			release_sock(s.sk);
			EXPECT_EQ(ktcp_captured().pkts.size(), 1u);
			EXPECT_EQ(refcount_read(&s.sk->skc_refcnt), refs);
		}
		EXPECT_EQ(s.tp->compressed_ack, 0);
	}
}

TEST(tcp_timer, rtos_past_tcp_retries1_start_mtu_probing_and_then_lower_its_floor)
{
	setting probing(&init_net.ipv4.sysctl_tcp_mtu_probing, 1);
	ktcp_sender s;
	struct inet_connection_sock *icsk = inet_csk(s.sk);
	start_on_clock(s);
	s.tp->rx_opt.mss_clamp = 1460;
	icsk->icsk_pmtu_cookie = 1500;
	tcp_mtup_init(s.sk);
	ASSERT_EQ(icsk->icsk_mtup.enabled, 0u);
	ASSERT_EQ(icsk->icsk_mtup.search_low, 1064);
	// Retransmitting for 3 s: past tcp_retries1 (3) backed-off RTOs of 200 ms.
	icsk->icsk_retransmits = 1;
	s.tp->retrans_stamp = (u32)(s.tp->tcp_mstamp / 1000) - 3000;
	tcp_rto_fire(s.sk);
	EXPECT_EQ(icsk->icsk_mtup.enabled, 1u);
	EXPECT_EQ(icsk->icsk_mtup.probe_timestamp, tcp_jiffies32());
	EXPECT_EQ(icsk->icsk_mtup.search_low, 1064);
	// The next one halves the floor's MSS: 1024 / 2 = 512 bytes, an MTU of 552.
	tcp_rto_fire(s.sk);
	EXPECT_EQ(icsk->icsk_mtup.search_low, 552);
	EXPECT_EQ(s.sk->skc_state, SK_ST_ESTABLISHED);
}

TEST(tcp_timer, an_orphan_over_the_orphan_limit_is_reset_and_closed_by_its_probe_timer)
{
	ktcp_boot(); // before the setting, which the boot would reset
	setting limit(&sysctl_tcp_max_orphans, -1);
	ktcp_sender s;
	s.tp->snd_wnd = 0;
	s.tp->lsndtime = tcp_jiffies32();
	queue_unsent(s, 1000);
	inet_csk(s.sk)->icsk_rto = 20;
	orphan(s);
	unsigned long mem = ktcp_mib("TCPAbortOnMemory");
	tcp_arm_xmit_timer(s.sk, ICSK_TIME_PROBE0, 20);
	run_result got = run(s, 40);
	ASSERT_EQ(got.sent.size(), 1u);
	EXPECT_TRUE(ktcp_captured().pkts[0][13] & TCPHDR_RST) << "data went out recently: the peer is told";
	EXPECT_GT(got.closed_at, 0u);
	EXPECT_EQ(ktcp_mib("TCPAbortOnMemory") - mem, 1u);
	forget_orphan(s);
}

} // namespace
