// Delivery-rate samples and RACK: which segment a sample comes from, when
// a sample is invalid, which deliveries move RACK's reference, the
// reordering window, and the reordering timer's bound.
#include <vector>

#include "ktest.h"
#include "support/ktcp_sender.h"
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/minmax.h>

namespace {

constexpr u32 I = ktcp_sender::isn;

TEST(tcp_rate, a_stretch_ack_samples_the_most_recently_sent_segment)
{
	ktcp_sender s;
	for (u32 i = 0; i < 3; i++) {
		s.tp->delivered = 10 + i;
		s.add({I + 1000 * i, I + 1000 * (i + 1), 1, 0, 1000000 + 1000 * i});
	}
	minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 5000);
	struct tcp_rate_sample rs = {};
	for (struct sk_buff *skb : s.queue())
		tcp_rate_on_delivery(s.sk, skb, &rs);
	s.tp->delivered = 15;
	s.clock(1050000);
	tcp_rate_sample_make(s.sk, 3, 0, false, &rs);
	EXPECT_EQ(rs.last_end_seq, I + 3000);
	EXPECT_EQ(rs.prior_delivered, 12u);
	EXPECT_EQ(rs.delivered, 3);
	EXPECT_EQ(rs.acked_sacked, 3u);
	// Sent 2 ms into the phase, acknowledged 50 ms after the phase began.
	EXPECT_EQ(rs.snd_interval_us, 2000u);
	EXPECT_EQ(rs.rcv_interval_us, 50000u);
	EXPECT_EQ(rs.interval_us, 50000);
	EXPECT_EQ(s.tp->rate_delivered, 3u);
	EXPECT_EQ(s.tp->rate_interval_us, 50000u);
}

TEST(tcp_rate, an_interval_below_the_minimum_rtt_is_invalid_and_keeps_the_best_sample)
{
	struct row {
		const char *what;
		u64 acked_at;
		bool sack_reneg;
		long interval;
		s32 delivered;
	} rows[] = {
		{"10 ms against a 50 ms minimum RTT", 1010000, false, -1, 1},
		{"SACK reneging", 1100000, true, -1, -1},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.add_run(1, 1000000);
		minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 50000);
		s.tp->rate_delivered = 7;
		s.tp->rate_interval_us = 100000;
		struct tcp_rate_sample rs = {};
		tcp_rate_on_delivery(s.sk, s.queue()[0], &rs);
		s.tp->delivered++;
		s.clock(r.acked_at);
		tcp_rate_sample_make(s.sk, 1, 0, r.sack_reneg, &rs);
		EXPECT_EQ(rs.interval_us, r.interval);
		EXPECT_EQ(rs.delivered, r.delivered);
		EXPECT_EQ(s.tp->rate_delivered, 7u);
		EXPECT_EQ(s.tp->rate_interval_us, 100000u);
	}
}

TEST(tcp_rate, application_limited_only_when_the_sender_has_nothing_waiting)
{
	struct row {
		const char *what;
		u32 unsent;
		u32 cwnd;
		bool lost_waiting;
		u32 marker;
	} rows[] = {
		{"idle sender below its window", 0, 10, false, 5 + 2},
		{"a full MSS waiting to be sent", 1000, 10, false, 0},
		{"the congestion window is full", 0, 2, false, 0},
		{"a lost segment waits for retransmission", 0, 10, true, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.add_run(2);
		s.tp->delivered = 5;
		s.tp->snd_cwnd = r.cwnd;
		s.tp->write_seq += r.unsent;
		if (r.lost_waiting)
			s.tp->lost_out = 1;
		s.tp->app_limited = 0;
		tcp_rate_check_app_limited(s.sk);
		EXPECT_EQ(s.tp->app_limited, r.marker);
		s.tp->write_seq = s.tp->snd_nxt;
		s.tp->lost_out = 0;
	}
}

TEST(tcp_rack, a_retransmission_acknowledged_faster_than_the_minimum_rtt_does_not_move_rack)
{
	ktcp_sender s;
	minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 50000);
	s.clock(2000000);
	s.tp->rack.mstamp = 1000000;
	s.tp->rack.end_seq = I + 1000;
	s.tp->rack.advanced = 0;
	// Sent 10 ms ago: the ACK is for the first transmission.
	tcp_rack_note_delivery(s.tp, TCPCB_RETRANS, I + 2000, 1990000);
	EXPECT_EQ(s.tp->rack.mstamp, 1000000u);
	EXPECT_EQ(s.tp->rack.advanced, 0);
	// Sent 60 ms ago it counts.
	tcp_rack_note_delivery(s.tp, TCPCB_RETRANS, I + 2000, 1940000);
	EXPECT_EQ(s.tp->rack.mstamp, 1940000u);
	EXPECT_EQ(s.tp->rack.end_seq, I + 2000);
	EXPECT_EQ(s.tp->rack.rtt_us, 60000u);
	EXPECT_EQ(s.tp->rack.advanced, 1);
}

TEST(tcp_rack, without_reordering_seen_the_window_closes_and_the_scan_marks_every_expired_segment)
{
	struct row {
		const char *what;
		u32 reord_seen;
		u32 sacked;
		u8 ca_state;
		u32 lost;
	} rows[] = {
		{"SACKed at the reordering threshold: window 0", 0, 3, TCP_CA_Open, 2},
		{"reordering seen: a quarter of the minimum RTT of grace", 1, 3, TCP_CA_Open, 0},
		{"below the threshold: the window stays", 0, 2, TCP_CA_Open, 0},
		{"in recovery: window 0", 0, 2, TCP_CA_Recovery, 2},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.add_run(2, 1000000);
		for (u32 i = 0; i < r.sacked; i++)
			s.add({s.tp->snd_nxt, s.tp->snd_nxt + 1000, 1, TCPCB_SACKED_ACKED, 1001000});
		s.tp->reordering = 3;
		s.tp->reord_seen = r.reord_seen;
		inet_csk(s.sk)->icsk_ca_state = r.ca_state;
		minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 8000);
		s.tp->srtt_us = 8 * 10000;
		s.tp->rack.reo_wnd_steps = 1;
		s.tp->rack.mstamp = 1001000;
		s.tp->rack.end_seq = s.tp->snd_nxt;
		s.tp->rack.rtt_us = 10000;
		// 1 µs past the segments' RTT; a 2 ms window would still hold them.
		s.clock(1010001);
		u32 timeout = 1;
		tcp_rack_scan(s.sk, &timeout);
		EXPECT_EQ(s.tp->lost_out, r.lost);
		EXPECT_EQ(timeout, r.lost ? 0u : 1999u);
		EXPECT_TRUE(s.consistent());
		inet_csk(s.sk)->icsk_ca_state = TCP_CA_Open;
	}
}

TEST(tcp_rack, the_reordering_timer_fires_no_later_than_the_rto)
{
	struct row {
		u32 rto;
		u32 remaining_us;
		unsigned long armed;
	} rows[] = {
		{30, 1000000, 30},
		{300, 100000, 10 + 2},
	};
	for (const auto &r : rows) {
		ktcp_sender s;
		s.add_run(2, 1000000);
		s.tp->reord_seen = 1;
		minmax_reset(&s.tp->rtt_min, tcp_jiffies32(), 4000);
		s.tp->srtt_us = 8 * 1000;
		s.tp->rack.reo_wnd_steps = 1;
		s.tp->rack.mstamp = 1000000;
		s.tp->rack.end_seq = s.tp->snd_nxt;
		// remaining = RTT + window (1 ms) - elapsed (1 ms).
		s.tp->rack.rtt_us = r.remaining_us;
		s.tp->rack.advanced = 1;
		inet_csk(s.sk)->icsk_rto = r.rto;
		s.clock(1001000);
		EXPECT_TRUE(tcp_rack_mark(s.sk));
		EXPECT_EQ(inet_csk(s.sk)->icsk_pending, ICSK_TIME_REO_TIMEOUT);
		EXPECT_EQ(inet_csk(s.sk)->icsk_timeout - jiffies, r.armed);
		EXPECT_EQ(s.tp->lost_out, 0u);
	}
}

} // namespace
