// ACK processing on a sender: refused ACKs, the send window, freeing the
// acknowledged part of the retransmit tree, the emulated SACK of duplicate
// ACKs, restart after idle, and the RTT estimator with the RTO it yields.
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktcp_sender.h"
#include "support/kwarn.h"
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <zelvo/jiffies.h>
#include <net/dst.h>
#include <uapi/rtnetlink.h>
#include <zelvo/jump_label.h>
#include <zelvo/timekeeping.h>

namespace {

// A congestion control that records what ACK processing tells it.
struct recorder {
	int cong_avoid = 0;
	std::vector<u32> acked_samples;
	std::vector<u32> ack_events;
};
recorder rec;

struct tcp_congestion_ops recording_ca = [] {
	struct tcp_congestion_ops ca = {};
	ca.ssthresh = tcp_reno_ssthresh;
	ca.undo_cwnd = tcp_reno_undo_cwnd;
	ca.cong_avoid = [](struct sock *, u32, u32) { rec.cong_avoid++; };
	ca.pkts_acked = [](struct sock *, const struct tcp_ack_sample *s) { rec.acked_samples.push_back(s->pkts_acked); };
	ca.in_ack_event = [](struct sock *, u32 ev) { rec.ack_events.push_back(ev); };
	return ca;
}();

struct tcp_ack_test : ::testing::Test {
	void SetUp() override { rec = {}; }
};

TEST_F(tcp_ack_test, refuses_too_old_and_unsent_acks_without_touching_the_connection)
{
	ktcp_sender s;
	s.add_run(2);
	s.tp->bytes_acked = 0;
	unsigned long challenges = ktcp_mib("TCPChallengeACK");

	// Nothing acknowledged yet: even one byte below snd_una is outside the allowed window.
	EXPECT_EQ(s.ack(s.pure(s.isn - 1)), -35);
	EXPECT_EQ(ktcp_mib("TCPChallengeACK"), challenges + 1);
	EXPECT_EQ(s.ack(s.pure(s.isn - 1), ACK_SLOWPATH | ACK_NO_CHALLENGE), -35);
	EXPECT_EQ(ktcp_mib("TCPChallengeACK"), challenges + 1);

	ktcp_ack above = s.pure(s.tp->snd_nxt + 1);
	above.win = 100;
	EXPECT_EQ(s.ack(above), -36);
	EXPECT_EQ(s.tp->snd_una, s.isn);
	EXPECT_EQ(s.tp->snd_wnd, 65535u);
	EXPECT_EQ(s.tp->packets_out, 2u);

	// Once data was acknowledged, an ACK just below snd_una is old, not refused.
	s.tp->bytes_acked = 5000;
	EXPECT_EQ(s.ack(s.pure(s.isn - 1)), 0);
	EXPECT_EQ(s.tp->packets_out, 2u);
}

TEST_F(tcp_ack_test, window_updates_follow_the_sequence_rules)
{
	struct {
		const char *what;
		u32 seq_delta; // from snd_wl1
		u16 win;
		u32 expect_wnd;
	} cases[] = {
		{"larger window at snd_wl1", 0, 65535, 65535},
		{"zero window at snd_wl1", 0, 0, 0},
		{"smaller non-zero window at snd_wl1", 0, 1000, 40000},
		{"smaller window from a later segment", 1, 1000, 1000},
		{"larger window from an older segment", (u32)-1, 65535, 40000},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.add_run(1);
		s.tp->snd_wnd = 40000;
		ktcp_ack a = s.pure(s.isn);
		a.seq = a.end_seq = s.tp->snd_wl1 + c.seq_delta;
		a.win = c.win;
		EXPECT_EQ(s.ack(a), 1);
		EXPECT_EQ(s.tp->snd_wnd, c.expect_wnd);
	}
}

TEST_F(tcp_ack_test, scaled_window_grows_max_window_but_a_syn_window_is_not_scaled)
{
	ktcp_sender s;
	s.add_run(1);
	s.tp->rx_opt.snd_wscale = 2;
	ktcp_ack a = s.pure(s.isn);
	a.win = 30000;
	s.ack(a);
	EXPECT_EQ(s.tp->snd_wnd, 120000u);
	EXPECT_EQ(s.tp->max_window, 120000u);

	a.flags = TCPHDR_ACK | TCPHDR_SYN;
	a.win = 20000;
	a.seq = a.end_seq = s.tp->snd_wl1 + 1;
	s.ack(a);
	EXPECT_EQ(s.tp->snd_wnd, 20000u);
	EXPECT_EQ(s.tp->max_window, 120000u);
}

TEST_F(tcp_ack_test, frees_acknowledged_segments_and_trims_multi_segment_ones_by_whole_segments)
{
	struct {
		u32 acked;
		u32 packets_left;
		u32 head_count;
		size_t queue_len;
	} cases[] = {
		{500, 5, 4, 2},  // less than one MSS of the 4-MSS segment: its count stays
		{2500, 3, 2, 2}, // two whole segments of it went
		{4000, 1, 1, 1}, // all of it
		{5000, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.acked);
		ktcp_sender s;
		s.add({s.isn, s.isn + 4000, 4});
		s.add_run(1);
		EXPECT_EQ(s.ack(s.pure(s.isn + c.acked)), 1);
		EXPECT_EQ(s.tp->snd_una, s.isn + c.acked);
		EXPECT_EQ(s.tp->packets_out, c.packets_left);
		auto q = s.queue();
		ASSERT_EQ(q.size(), c.queue_len);
		if (!q.empty())
			EXPECT_EQ(tcp_skb_pcount(q[0]), (int)c.head_count);
		EXPECT_TRUE(s.consistent());
	}
}

TEST_F(tcp_ack_test, ack_of_a_syn_with_data_clears_retrans_stamp_and_does_not_count_as_data)
{
	ktcp_sender s;
	s.use_ca(&recording_ca);
	s.add({s.isn, s.isn + 501, 1, 0, 1000, TCPHDR_SYN});
	s.tp->retrans_stamp = 77;
	EXPECT_EQ(s.ack(s.pure(s.isn + 501)), 1);
	EXPECT_EQ(s.tp->retrans_stamp, 0u);
	EXPECT_EQ(s.tp->packets_out, 0u);
	// Only acknowledged data may grow the window.
	EXPECT_EQ(rec.cong_avoid, 0);
	ASSERT_EQ(rec.acked_samples.size(), 1u);

	ktcp_sender d;
	d.use_ca(&recording_ca);
	d.add_run(1);
	d.ack(d.pure(d.isn + d.mss));
	EXPECT_EQ(rec.cong_avoid, 1);
}

TEST_F(tcp_ack_test, without_sack_duplicates_stand_for_sacked_segments_until_the_cumulative_ack)
{
	ktcp_sender s(false);
	s.add_run(5);
	u32 delivered = s.tp->delivered;

	s.ack(s.pure(s.isn));
	s.ack(s.pure(s.isn));
	EXPECT_EQ(s.tp->sacked_out, 2u);
	EXPECT_EQ(s.tp->delivered, delivered + 2);
	EXPECT_EQ(inet_csk(s.sk)->icsk_ca_state, TCP_CA_Disorder);

	// Three segments acknowledged: two of them were counted by the duplicates already.
	s.ack(s.pure(s.isn + 3 * s.mss));
	EXPECT_EQ(s.tp->delivered, delivered + 3);
	EXPECT_EQ(s.tp->sacked_out, 0u);
	EXPECT_EQ(s.tp->packets_out, 2u);
	EXPECT_TRUE(s.consistent());
}

TEST_F(tcp_ack_test, aggregated_pure_acks_count_as_that_many_duplicates)
{
	ktcp_sender s(false);
	s.add_run(6);
	ktcp_ack a = s.pure(s.isn);
	a.gso_segs = 2;
	s.ack(a);
	EXPECT_EQ(s.tp->sacked_out, 2u);
}

TEST_F(tcp_ack_test, window_update_after_an_idle_rto_restarts_the_window)
{
	struct {
		u32 idle_rtos;
		u32 cwnd_after;
	} cases[] = {{0, 40}, {1, 20}, {2, 10}, {6, 10}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.idle_rtos);
		ktcp_sender s;
		s.tp->snd_cwnd = 40;
		s.tp->snd_wnd = 20000;
		s.tp->write_seq = s.tp->snd_nxt + 3000; // unsent data waits
		u32 rto = inet_csk(s.sk)->icsk_rto;
		s.tp->lsndtime = tcp_jiffies32() - c.idle_rtos * rto - 1;
		ktcp_ack a = s.pure(s.isn);
		a.win = 30000;
		EXPECT_EQ(s.ack(a), 1);
		EXPECT_EQ(s.tp->snd_cwnd, c.cwnd_after);
	}
}

TEST_F(tcp_ack_test, fast_path_ack_only_advances_snd_una)
{
	ktcp_sender s;
	s.add_run(3);
	unsigned long hp = ktcp_mib("TCPHPAcks");
	ktcp_ack a = s.pure(s.isn + s.mss);
	a.win = 1; // ignored: header prediction vouched for the window
	EXPECT_EQ(s.ack(a, 0), 1);
	EXPECT_EQ(s.tp->snd_una, s.isn + s.mss);
	EXPECT_EQ(s.tp->snd_wnd, 65535u);
	EXPECT_EQ(ktcp_mib("TCPHPAcks"), hp + 1);
}

/* ---- RTT and the retransmission timeout ---- */

TEST_F(tcp_ack_test, first_rtt_sample_of_100ms_gives_an_rto_of_30_ticks)
{
	ktcp_sender s;
	s.add_run(1, 1000000);
	inet_csk(s.sk)->icsk_backoff = 3;
	s.clock(1100000);
	s.ack(s.pure(s.isn + s.mss));
	EXPECT_EQ(s.tp->srtt_us, 800000u);
	EXPECT_EQ(s.tp->mdev_us, 200000u);
	EXPECT_EQ(s.tp->rttvar_us, 200000u);
	EXPECT_EQ(inet_csk(s.sk)->icsk_rto, 30u);
	EXPECT_EQ(inet_csk(s.sk)->icsk_backoff, 0);
	EXPECT_EQ(minmax_get(&s.tp->rtt_min), 100000u);
}

TEST_F(tcp_ack_test, retransmitted_data_gives_a_sample_only_through_the_echoed_timestamp)
{
	const u64 now_us = 3000000000ull; // 3,000,000 ms on the timestamp clock
	struct {
		const char *what;
		bool ts;
		u32 echo_age_ms;
		u32 srtt;
	} cases[] = {
		{"no timestamps", false, 0, 0},
		{"echo 50 ms old", true, 50, 400000},
		{"echo of now counts as 1 ms", true, 0, 8000},
		// The largest sample still taken is held where srtt (x8) fits 32 bits.
		{"echo 2147482 ms old", true, 2147482, 0x1fffffffu * 8},
		{"echo 2147483 ms old", true, 2147483, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.add({s.isn, s.isn + s.mss, 1, TCPCB_SACKED_RETRANS | TCPCB_EVER_RETRANS, 1000});
		inet_csk(s.sk)->icsk_backoff = 4;
		s.clock(now_us);
		ktcp_ack a = s.pure(s.isn + s.mss);
		a.ts = c.ts;
		a.tsval = 1;
		a.tsecr = (u32)(now_us / 1000) - c.echo_age_ms;
		s.ack(a);
		EXPECT_EQ(s.tp->srtt_us, c.srtt);
		// Karn: without a valid sample the backoff stays.
		EXPECT_EQ(inet_csk(s.sk)->icsk_backoff, c.srtt ? 0 : 4);
		EXPECT_EQ(s.tp->retrans_out, 0u);
	}
}

TEST_F(tcp_ack_test, the_estimator_moves_mdev_with_a_quarter_up_and_a_32nd_down)
{
	struct {
		long second_us;
		u32 srtt, mdev;
	} cases[] = {
		{180000, 880000, 230000}, // error 80000: mdev += (80000 - 50000)
		{20000, 720000, 203750},  // error -80000: mdev += (80000 - 50000) / 8
		{50000, 750000, 200000},  // error -50000 equals mdev/4: no change
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.second_us);
		ktcp_sender s;
		tcp_rtt_estimator(s.sk, 100000);
		tcp_rtt_estimator(s.sk, c.second_us);
		EXPECT_EQ(s.tp->srtt_us, c.srtt);
		EXPECT_EQ(s.tp->mdev_us, c.mdev);
	}
}

TEST_F(tcp_ack_test, a_probably_delayed_ack_feeds_the_minimum_only_with_a_lower_rtt)
{
	struct {
		int flag;
		long ca_rtt;
		u32 min_after;
	} cases[] = {
		{ACK_MAYBE_DELAYED, 50000, 20000},
		{ACK_MAYBE_DELAYED, 10000, 10000},
		{0, 50000, 20000}, // a higher sample does not replace a fresh minimum either
	};
	for (const auto &c : cases) {
		ktcp_sender s;
		struct tcp_rate_sample rs = {};
		minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 20000);
		s.tp->srtt_us = 800000;
		EXPECT_TRUE(tcp_ack_update_rtt(s.sk, c.flag, c.ca_rtt, -1, c.ca_rtt, &rs));
		EXPECT_EQ(minmax_get(&s.tp->rtt_min), c.min_after);
		EXPECT_NE(s.tp->srtt_us, 800000u) << "srtt is updated in every case";
		EXPECT_EQ(rs.rtt_us, c.ca_rtt);
	}
}

TEST_F(tcp_ack_test, rearm_after_a_probe_timer_credits_the_time_the_head_waited)
{
	ktcp_sender s;
	s.add_run(2, 1000000);
	struct inet_connection_sock *icsk = inet_csk(s.sk);
	icsk->icsk_rto = 30;
	icsk->icsk_pending = ICSK_TIME_LOSS_PROBE;
	s.clock(1100000); // 100 ms of the 300 ms RTO spent
	tcp_rearm_rto(s.sk);
	EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_RETRANS);
	EXPECT_EQ(icsk->icsk_timeout, jiffies + 20);

	icsk->icsk_pending = ICSK_TIME_RETRANS;
	tcp_rearm_rto(s.sk);
	EXPECT_EQ(icsk->icsk_timeout, jiffies + 30);

	s.tp->packets_out = 0;
	tcp_rearm_rto(s.sk);
	EXPECT_EQ(icsk->icsk_pending, 0);
	s.tp->packets_out = 2;
}

TEST_F(tcp_ack_test, rearm_with_an_empty_queue_warns_once)
{
	ktest_expect_warning("net/ipv4/tcp_input.cpp:");
	ktcp_sender s;
	KlogCapture log;
	struct inet_connection_sock *icsk = inet_csk(s.sk);
	s.tp->packets_out = 1; // a queue that lost track of its segment
	for (int i = 0; i < 2; i++) {
		icsk->icsk_pending = ICSK_TIME_REO_TIMEOUT;
		tcp_rearm_rto_timer(s.sk);
		EXPECT_EQ(icsk->icsk_timeout, jiffies + icsk->icsk_rto);
	}
	s.tp->packets_out = 0;
	int warnings = 0;
	for (const auto &t : log.texts())
		warnings += t.find("rtx queue emtpy: out:1 sacked:0 lost:0 retrans:0 tlp_high_seq:0 sk_state:1 ca_state:0") !=
			    std::string::npos;
	EXPECT_EQ(warnings, 1);
}

TEST_F(tcp_ack_test, reports_the_events_and_the_delivered_count)
{
	ktcp_sender s;
	s.use_ca(&recording_ca);
	s.add_run(3);
	unsigned long delivered = ktcp_mib("TCPDelivered");
	s.ack(s.pure(s.isn + 2 * s.mss));
	EXPECT_EQ(ktcp_mib("TCPDelivered"), delivered + 2);
	ASSERT_EQ(rec.ack_events.size(), 1u);
	EXPECT_EQ(rec.ack_events[0], 3u); // slow path and window update
	ASSERT_EQ(rec.acked_samples.size(), 1u);
	EXPECT_EQ(rec.acked_samples[0], 2u);
}

TEST_F(tcp_ack_test, send_buffer_grows_with_the_window_up_to_the_ceiling)
{
	struct {
		u32 cwnd, reordering;
		u16 mss_clamp;
		int sndbuf_before, wmem_max;
		int sndbuf_after;
	} cases[] = {
		// per segment: the next power of two of 1000 + 576 is 2048, + 192 = 2240; times 2.
		{5, 3, 0, 4096, 4 << 20, 2 * 10 * 2240},
		{20, 3, 0, 4096, 4 << 20, 2 * 20 * 2240},
		{5, 30, 0, 4096, 4 << 20, 2 * 31 * 2240},
		{5, 3, 1460, 4096, 4 << 20, 2 * 10 * (2048 + 192)},
		{5, 3, 1500, 4096, 4 << 20, 2 * 10 * (4096 + 192)},
		{20, 3, 0, 4096, 50000, 50000},
		{20, 3, 0, 200000, 4 << 20, 200000}, // never shrinks
	};
	int saved = init_net.ipv4.sysctl_tcp_wmem[2];
	for (const auto &c : cases) {
		ktcp_sender s;
		s.tp->snd_cwnd = c.cwnd;
		s.tp->reordering = c.reordering;
		s.tp->rx_opt.mss_clamp = c.mss_clamp;
		s.sk->sk_sndbuf = c.sndbuf_before;
		init_net.ipv4.sysctl_tcp_wmem[2] = c.wmem_max;
		tcp_sndbuf_expand(s.sk);
		EXPECT_EQ(s.sk->sk_sndbuf, c.sndbuf_after) << c.cwnd << " " << c.reordering << " " << c.mss_clamp;
	}
	init_net.ipv4.sysctl_tcp_wmem[2] = saved;
}

TEST_F(tcp_ack_test, an_ack_with_nothing_outstanding_drives_the_zero_window_probe)
{
	struct {
		u32 wnd;
		u8 backoff;
		u8 pending;
		unsigned long timeout;
	} cases[] = {
		{500, 0, ICSK_TIME_PROBE0, 100},   // the RTO
		{500, 3, ICSK_TIME_PROBE0, 800},   // doubled per backoff
		{500, 15, ICSK_TIME_PROBE0, 12000}, // at most 120 s
		{5000, 3, 0, 0},                   // the window opened: probing ends
	};
	for (const auto &c : cases) {
		ktcp_sender s;
		struct inet_connection_sock *icsk = inet_csk(s.sk);
		struct sk_buff *head = alloc_skb(0, GFP_KERNEL);
		TCP_SKB_CB(head)->seq = s.isn;
		TCP_SKB_CB(head)->end_seq = s.isn + 1000;
		// Charged as a queued segment is, so the close gives it back.
		s.sk->sk_wmem_queued += (int)head->truesize;
		sk_mem_charge(s.sk, (int)head->truesize);
		__skb_queue_tail(&s.sk->sk_write_queue, head);
		s.tp->write_seq = s.isn + 1000;
		icsk->icsk_backoff = c.backoff;
		icsk->icsk_pending = ICSK_TIME_PROBE0;
		s.tp->snd_wnd = 0;
		ktcp_ack a = s.pure(s.isn);
		a.win = (u16)c.wnd;
		EXPECT_EQ(s.ack(a), 1);
		EXPECT_EQ(icsk->icsk_pending, c.pending) << c.wnd << " " << (int)c.backoff;
		if (c.pending)
			EXPECT_EQ(icsk->icsk_timeout - jiffies, c.timeout);
		else
			EXPECT_EQ(icsk->icsk_backoff, 0);
	}
}

TEST_F(tcp_ack_test, the_cleaned_ack_hook_sees_each_advance_while_the_switch_is_on)
{
	static std::vector<u32> seen;
	seen.clear();
	ktcp_sender s;
	s.add_run(3);
	clean_acked_data_enable(s.sk, [](struct sock *, u32 seq) { seen.push_back(seq); });
	s.ack(s.pure(s.isn + 1000));
	s.ack(s.pure(s.isn + 1000)); // no advance, no call
	clean_acked_data_disable(s.sk);
	clean_acked_data_flush();
	s.ack(s.pure(s.isn + 2000));
	EXPECT_EQ(seen, std::vector<u32>{s.isn + 1000});

	// Switching before the static-key machinery is ready is reported, and works.
	KlogCapture log;
	static_key_initialized = false;
	clean_acked_data_enable(s.sk, [](struct sock *, u32 seq) { seen.push_back(seq); });
	static_key_initialized = true;
	EXPECT_TRUE(log.contains("static_key_fast_inc_not_disabled(): static key '"));
	EXPECT_TRUE(log.contains("' used before call to jump_label_init()"));
	s.ack(s.pure(s.isn + 3000));
	EXPECT_EQ(seen.size(), 2u);
	clean_acked_data_disable(s.sk);
	clean_acked_data_flush();
}

TEST_F(tcp_ack_test, ts_recent_is_taken_only_from_an_in_window_segment_that_passes_paws)
{
	struct {
		const char *what;
		u32 seq_delta; // from rcv_wup
		u32 ts_recent, tsval;
		u32 expect;
	} cases[] = {
		{"newer value", 0, 100, 200, 200},
		{"older value", 0, 300, 200, 300},
		{"no value yet", 0, 0, 200, 200},
		{"segment beyond rcv_wup", 1, 100, 200, 100},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ktcp_sender s;
		s.add_run(1);
		s.tp->rx_opt.ts_recent = c.ts_recent;
		s.tp->rx_opt.ts_recent_stamp = (int)ktime_get_seconds();
		ktcp_ack a = s.pure(s.isn + 1000);
		a.seq = a.end_seq = s.tp->rcv_wup + c.seq_delta;
		a.ts = true;
		a.tsval = c.tsval;
		a.tsecr = 1;
		s.ack(a, ACK_SLOWPATH | ACK_UPDATE_TS_RECENT);
		EXPECT_EQ(s.tp->rx_opt.ts_recent, c.expect);
	}
}

TEST_F(tcp_ack_test, a_locked_route_minimum_rto_replaces_the_sockets_own)
{
	struct {
		u32 lock_bits;
		u32 rto_min_ms;
		u32 rto;
	} cases[] = {
		{0, 50, 21},                 // 10 ms + the socket's 200 ms
		{1u << RTAX_RTO_MIN, 50, 6}, // 10 ms + the route's 50 ms
	};
	for (const auto &c : cases) {
		ktcp_sender s;
		struct dst_metric_block block = {};
		block.metrics[RTAX_LOCK - 1] = c.lock_bits;
		block.metrics[RTAX_RTO_MIN - 1] = c.rto_min_ms;
		struct dst_entry dst = {};
		dst.metrics = (unsigned long)&block | DST_METRICS_READ_ONLY;
		s.sk->sk_dst_cache = &dst;
		tcp_rtt_estimator(s.sk, 10000);
		tcp_set_rto(s.sk);
		s.sk->sk_dst_cache = nullptr;
		EXPECT_EQ(inet_csk(s.sk)->icsk_rto, c.rto) << c.lock_bits;
	}
}

TEST_F(tcp_ack_test, a_runt_segment_acknowledged_alone_is_taken_for_a_delayed_ack)
{
	struct {
		u32 bytes;
		u32 min_after;
	} cases[] = {
		{500, 20000},  // probably delayed: a higher RTT does not replace the (expired) minimum
		{1000, 50000}, // a full segment: it does
	};
	for (const auto &c : cases) {
		ktcp_sender s;
		s.add({s.isn, s.isn + c.bytes, 1, 0, 1000000});
		s.add_run(1, 1000000);
		// Stamped longer ago than the filter's window (300 s).
		minmax_reset(&s.tp->rtt_min, tcp_jiffies32() - 30001, 20000);
		s.clock(1050000);
		s.ack(s.pure(s.isn + c.bytes));
		EXPECT_EQ(minmax_get(&s.tp->rtt_min), c.min_after) << c.bytes;
		EXPECT_EQ(s.tp->srtt_us, 400000u);
	}
}

TEST_F(tcp_ack_test, the_rate_sample_comes_from_the_most_recently_sent_segment_delivered)
{
	ktcp_sender s;
	s.add_run(1, 1000000);
	s.clock(1100000);
	s.ack(s.pure(s.isn + 1000)); // one delivered: the next sends carry delivered 1
	s.add_run(3, 1100000);
	s.add_run(1, 1120000);
	minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 50000);
	s.clock(1200000);
	s.ack(s.pure(s.isn + 5000)); // a stretch ACK of four segments
	// Four delivered since the newest segment left, over the 100 ms since the count last grew.
	EXPECT_EQ(s.tp->rate_delivered, 4u);
	EXPECT_EQ(s.tp->rate_interval_us, 100000u);

	// Compressed ACKs: an interval below the minimum RTT is no sample, and the best stays.
	struct tcp_rate_sample rs = {};
	rs.prior_mstamp = s.tp->tcp_mstamp - 10000;
	rs.prior_delivered = s.tp->delivered - 3;
	tcp_rate_sample_make(s.sk, 3, 0, false, &rs);
	EXPECT_EQ(rs.interval_us, -1);
	EXPECT_EQ(s.tp->rate_delivered, 4u);
	EXPECT_EQ(s.tp->rate_interval_us, 100000u);
	// A SACK reneging makes the sample invalid altogether.
	rs = {};
	rs.prior_mstamp = s.tp->tcp_mstamp - 100000;
	tcp_rate_sample_make(s.sk, 3, 0, true, &rs);
	EXPECT_EQ(rs.delivered, -1);
}

} // namespace
