// CUBIC: the reduction, the cube root, the curve after a loss, the growth
// bound of a fresh connection, the quiet second after a reduction, HyStart's
// two detectors and the values fixed at registration; and protective load
// balancing's round count, its pause after an RTO and idle rehash.
#include <cmath>
#include <cstring>
#include <string>

#include "ktest.h"
#include "support/ktcp.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/tcp_cubic.h>
#include <net/tcp_plb.h>
#include <net/sock.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/string.h>

namespace {

void set_param(const std::string &word)
{
	char buf[64];
	strscpy(buf, word.c_str(), sizeof(buf));
	ASSERT_EQ(params_parse_args("test", buf, builtin_param_table(), builtin_param_count(), -1, -1, nullptr, nullptr),
		  nullptr);
}

struct tcp_cubic : ::testing::Test {
	struct sock *sk = nullptr;
	struct tcp_sock *tp = nullptr;

	static void SetUpTestSuite()
	{
		ktcp_boot();
		// As at device level in the image (host tests run no initcalls).
		bool ecn;
		if (!tcp_ca_get_key_by_name("cubic", &ecn))
			ASSERT_EQ(tcp_cubic_register(), 0);
	}
	void SetUp() override
	{
		sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		tp = tcp_sk(sk);
		inet_csk(sk)->icsk_ca_ops = &tcp_cubic_ops;
		tcp_cubic_ops.init(sk);
	}
	void TearDown() override
	{
		set_param("tcp_cubic.hystart_detect=3");
		set_param("tcp_cubic.tcp_friendliness=1");
		set_param("tcp_cubic.beta=717");
		tcp_close(sk, 0);
	}
	struct cubic_state *ca() { return (struct cubic_state *)inet_csk_ca(sk); }
	// Congestion avoidance at window w, limited by it.
	void avoid(u32 w, u32 acked = 1)
	{
		tcp_snd_cwnd_set(tp, w);
		tp->snd_ssthresh = w;
		tp->is_cwnd_limited = 1;
		tcp_cubic_ops.cong_avoid(sk, 0, acked);
	}
	void sample(s32 rtt_us)
	{
		struct tcp_ack_sample s = {1, rtt_us, 0};
		tcp_cubic_ops.pkts_acked(sk, &s);
	}
};

TEST_F(tcp_cubic, derived_values_and_reduction)
{
	EXPECT_EQ(cubic_derived_values.friendliness_scale, 15u);
	EXPECT_EQ(cubic_derived_values.rtt_scale, 410u);
	EXPECT_EQ(cubic_derived_values.cube_factor, (1ULL << 40) / 410);

	struct {
		u32 max_before, w, ssthresh, max_after;
	} cases[] = {
		{0, 10, 7, 10},    // first loss: the maximum is the window
		{0, 2, 2, 2},      // never below two
		{100, 50, 35, 42}, // below the last maximum: it is lowered (fast convergence)
		{40, 50, 35, 50},
	};
	for (auto &c : cases) {
		ca()->max_cwnd = c.max_before;
		ca()->epoch_start = 5;
		tcp_snd_cwnd_set(tp, c.w);
		EXPECT_EQ(tcp_cubic_ops.ssthresh(sk), c.ssthresh) << c.w;
		EXPECT_EQ(ca()->max_cwnd, c.max_after) << c.w;
		EXPECT_EQ(ca()->epoch_start, 0u);
	}
	// Later parameter changes are read by the reduction but leave the values fixed at registration.
	set_param("tcp_cubic.beta=512");
	tcp_snd_cwnd_set(tp, 10);
	EXPECT_EQ(tcp_cubic_ops.ssthresh(sk), 5u);
	EXPECT_EQ(cubic_derived_values.friendliness_scale, 15u);
}

TEST_F(tcp_cubic, cube_root)
{
	static const u8 table[64] = {
		0,   54,  54,  54,  118, 118, 118, 118, 123, 129, 134, 138, 143, 147, 151, 156,
		157, 161, 164, 168, 170, 173, 176, 179, 181, 185, 187, 190, 192, 194, 197, 199,
		200, 202, 204, 206, 209, 211, 213, 215, 217, 219, 221, 222, 224, 225, 227, 229,
		231, 232, 234, 236, 237, 239, 240, 242, 244, 245, 246, 248, 250, 251, 252, 254,
	};
	for (u32 a = 0; a < 64; a++)
		EXPECT_EQ(cubic_root(a), ((u32)table[a] + 35) >> 6) << a;
	EXPECT_EQ(cubic_root(27), 3u);
	// Beyond the table: one Newton step keeps within 0.1 % of the true root.
	const u64 large[] = {1000, 27000, 1000000, 1ULL << 30, 1ULL << 40, 1000000000000000ULL, 1ULL << 63, ~0ULL};
	for (u64 a : large) {
		double want = std::cbrt((double)a);
		EXPECT_NEAR((double)cubic_root(a), want, std::max(1.0, want / 1000)) << a;
	}
}

TEST_F(tcp_cubic, first_loss_starts_a_concave_epoch)
{
	tcp_snd_cwnd_set(tp, 100);
	tp->snd_ssthresh = tcp_cubic_ops.ssthresh(sk);
	ASSERT_EQ(tp->snd_ssthresh, 70u);
	ASSERT_EQ(ca()->max_cwnd, 100u);
	avoid(70);
	EXPECT_NE(ca()->epoch_start, 0u);
	EXPECT_EQ(ca()->origin, 100u);
	// K = cube root of (2^40 / 410 × 30) ≈ 4.3 s in 1/1024 s.
	EXPECT_EQ(ca()->k, cubic_root(cubic_derived_values.cube_factor * 30));
	EXPECT_GT(ca()->k, 4000u);
	// At the epoch's start the curve is at the window itself: slow growth.
	EXPECT_GE(ca()->growth_div, 60u);
	// Half-way to K the curve is well above a window left at 70: fast growth.
	auto at = [&](u32 w, u32 t_1024) {
		ca()->epoch_start = (u32)jiffies - t_1024 * HZ / 1024;
		ca()->last_update = (u32)jiffies - 10;
		avoid(w);
		return ca()->growth_div;
	};
	EXPECT_EQ(at(70, ca()->k / 2), 2u);
	// Near K, just below the old maximum, it flattens again (concave).
	EXPECT_GE(at(99, ca()->k), 90u);
	// Past K it probes above the old maximum, ever faster.
	u32 after_k = at(101, ca()->k + 2048);
	EXPECT_LT(after_k, at(101, ca()->k + 512));
}

TEST_F(tcp_cubic, fresh_connection_grows_at_least_five_percent)
{
	set_param("tcp_cubic.tcp_friendliness=0");
	for (u32 w : {10u, 100u, 1000u}) {
		tcp_cubic_ops.init(sk);
		avoid(w);
		EXPECT_EQ(ca()->max_cwnd, 0u);
		EXPECT_EQ(ca()->growth_div, 20u) << w;
	}
	// The divisor is kept while the window and the jiffy stay.
	u32 before = ca()->growth_div;
	avoid(1000, 5);
	EXPECT_EQ(ca()->growth_div, before);
}

TEST_F(tcp_cubic, quiet_second_after_a_reduction_ignores_rtt)
{
	ca()->epoch_start = (u32)jiffies - (HZ - 1);
	sample(5000);
	EXPECT_EQ(ca()->min_rtt_us, 0u);
	ca()->epoch_start = (u32)jiffies - HZ;
	sample(5000);
	EXPECT_EQ(ca()->min_rtt_us, 5000u);
	sample(-1); // no RTT: nothing
	sample(0);  // at least 1 µs
	EXPECT_EQ(ca()->min_rtt_us, 1u);
}

TEST_F(tcp_cubic, hystart_detectors)
{
	struct {
		int detect;
		bool train, delay;
	} cases[] = {
		{3, true, true},
		{1, true, false},
		{2, false, true},
		{0, false, false},
	};
	for (auto &c : cases) {
		set_param("tcp_cubic.hystart_detect=" + std::to_string(c.detect));
		// Slow start at 20 packets; the round ends far ahead.
		auto start = [&]() {
			tcp_snd_cwnd_set(tp, 20);
			tp->snd_ssthresh = 1000;
			tp->snd_una = 1000;
			tp->snd_nxt = 100000;
			tp->tcp_mstamp = 1000000;
			tcp_cubic_ops.init(sk);
			ca()->min_rtt_us = 1000;
		};

		// An ACK train: ACKs 100 µs apart for longer than half the minimum RTT (no pacing).
		start();
		unsigned long trains = ktcp_mib("TCPHystartTrainDetect"), cwnds = ktcp_mib("TCPHystartTrainCwnd");
		for (int i = 0; i < 7 && !ca()->found; i++) {
			tp->tcp_mstamp += 100;
			sample(1000);
		}
		EXPECT_EQ(ca()->found != 0, c.train) << c.detect;
		EXPECT_EQ(ktcp_mib("TCPHystartTrainDetect") - trains, c.train ? 1u : 0u);
		EXPECT_EQ(ktcp_mib("TCPHystartTrainCwnd") - cwnds, c.train ? 20u : 0u);
		if (c.train)
			EXPECT_EQ(tp->snd_ssthresh, 20u);

		// Rising delay: samples 3 ms apart (no train) with RTT 1000 + 5000 µs.
		start();
		unsigned long delays = ktcp_mib("TCPHystartDelayDetect");
		for (int i = 0; i < 10 && !ca()->found; i++) {
			tp->tcp_mstamp += 3000;
			sample(6000);
		}
		EXPECT_EQ(ca()->found != 0, c.delay) << c.detect;
		EXPECT_EQ(ktcp_mib("TCPHystartDelayDetect") - delays, c.delay ? 1u : 0u);
		// A rise within the 4 ms margin never ends slow start.
		start();
		for (int i = 0; i < 10; i++) {
			tp->tcp_mstamp += 3000;
			sample(4900);
		}
		EXPECT_EQ(ca()->found, 0) << c.detect;
	}
}

TEST_F(tcp_cubic, hystart_waits_for_the_low_window)
{
	tcp_snd_cwnd_set(tp, 15);
	tp->snd_ssthresh = 1000;
	tp->tcp_mstamp = 1000000;
	tcp_cubic_ops.init(sk);
	ca()->min_rtt_us = 1000;
	for (int i = 0; i < 20; i++) {
		tp->tcp_mstamp += 3000;
		sample(9000);
	}
	EXPECT_EQ(ca()->found, 0);
}

TEST_F(tcp_cubic, loss_state_resets_and_idle_moves_the_epoch)
{
	ca()->max_cwnd = 80;
	ca()->found = 1;
	tcp_cubic_ops.set_state(sk, TCP_CA_Recovery);
	EXPECT_EQ(ca()->max_cwnd, 80u);
	tcp_cubic_ops.set_state(sk, TCP_CA_Loss);
	EXPECT_EQ(ca()->max_cwnd, 0u);
	EXPECT_EQ(ca()->found, 0);
	EXPECT_EQ(ca()->round_min_rtt_us, ~0u);

	u32 now = (u32)jiffies;
	ca()->epoch_start = now - 500;
	tp->lsndtime = now - 200;
	tcp_cubic_ops.cwnd_event(sk, 0);
	EXPECT_EQ(ca()->epoch_start, now - 300);
	tp->lsndtime = now - 400; // more idle than the epoch's age: never past now
	tcp_cubic_ops.cwnd_event(sk, 0);
	EXPECT_EQ(ca()->epoch_start, now);
	tcp_cubic_ops.cwnd_event(sk, 1); // other events: nothing
	EXPECT_EQ(ca()->epoch_start, now);
}

TEST_F(tcp_cubic, is_the_default_after_late_start)
{
	// As at late level in the image.
	ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "cubic"), 0);
	char name[TCP_CA_NAME_MAX];
	tcp_ca_default_name(&init_net, name);
	EXPECT_STREQ(name, "cubic");
	struct sock *fresh = ktcp_sock();
	ASSERT_NE(fresh, nullptr);
	EXPECT_EQ(inet_csk(fresh)->icsk_ca_ops, &tcp_cubic_ops);
	tcp_close(fresh, 0);
	ASSERT_EQ(tcp_set_default_congestion_control(&init_net, "reno"), 0);
}

struct tcp_plb : ::testing::Test {
	struct sock *sk = nullptr;
	struct tcp_plb_state plb = {};
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override
	{
		sk = ktcp_sock();
		ASSERT_NE(sk, nullptr);
		sk->sk_txhash = 0x1234;
		sk->sk_txrehash = 1;
		init_net.ipv4.sysctl_tcp_plb_enabled = 1;
		init_net.ipv4.sysctl_tcp_plb_cong_thresh = 128;
		init_net.ipv4.sysctl_tcp_plb_rehash_rounds = 12;
		init_net.ipv4.sysctl_tcp_plb_idle_rehash_rounds = 3;
		init_net.ipv4.sysctl_tcp_plb_suspend_rto_sec = 60;
	}
	void TearDown() override
	{
		init_net.ipv4.sysctl_tcp_plb_enabled = 0;
		tcp_close(sk, 0);
	}
};

TEST_F(tcp_plb, rounds_count_saturate_and_reset)
{
	plb.cong_rounds_bits = 5; // spare bits survive
	for (int i = 0; i < 20; i++)
		tcp_plb_update_state(sk, &plb, 200);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 12);
	EXPECT_EQ(plb.cong_rounds_bits & 7, 5);
	tcp_plb_update_state(sk, &plb, -1); // no measurement
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 12);
	tcp_plb_update_state(sk, &plb, 127);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
	init_net.ipv4.sysctl_tcp_plb_enabled = 0;
	tcp_plb_update_state(sk, &plb, 200);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
}

TEST_F(tcp_plb, rehash_after_congested_rounds_and_when_idle)
{
	unsigned long rehashes = ktcp_mib("TCPPLBRehash");
	tcp_sk(sk)->packets_out = 4;
	tcp_plb_set_cong_rounds(&plb, 11);
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(sk->sk_txhash, 0x1234u);
	tcp_plb_set_cong_rounds(&plb, 12);
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_NE(sk->sk_txhash, 0x1234u);
	EXPECT_NE(sk->sk_txhash, 0u);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
	EXPECT_EQ(tcp_sk(sk)->plb_rehash, 1u);
	EXPECT_EQ(ktcp_mib("TCPPLBRehash") - rehashes, 1u);

	// Nothing in flight: the idle count (3) is enough.
	tcp_plb_set_cong_rounds(&plb, 3);
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 3);
	tcp_sk(sk)->packets_out = 0;
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
	EXPECT_EQ(tcp_sk(sk)->plb_rehash, 2u);
}

TEST_F(tcp_plb, rto_pauses_between_one_and_two_suspend_periods)
{
	tcp_sk(sk)->packets_out = 4;
	for (int i = 0; i < 50; i++) {
		tcp_plb_set_cong_rounds(&plb, 7);
		tcp_plb_update_state_upon_rto(sk, &plb);
		EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
		u32 pause = plb.pause_until - (u32)jiffies;
		EXPECT_GE(pause, 60u * HZ);
		EXPECT_LT(pause, 120u * HZ);
	}
	// Still paused: no rehash even at the full count.
	tcp_plb_set_cong_rounds(&plb, 12);
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 12);
	// A pause end further off than two periods means jiffies wrapped: over.
	plb.pause_until = (u32)jiffies + 121 * HZ;
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(tcp_plb_cong_rounds(&plb), 0);
	EXPECT_EQ(plb.pause_until, 0u);
	// An ended pause is cleared too.
	plb.pause_until = (u32)jiffies - 1;
	tcp_plb_set_cong_rounds(&plb, 12);
	tcp_plb_check_rehash(sk, &plb);
	EXPECT_EQ(plb.pause_until, 0u);
	EXPECT_EQ(tcp_sk(sk)->plb_rehash, 2u);
}

} // namespace
