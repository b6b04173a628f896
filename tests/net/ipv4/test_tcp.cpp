// TCP sockets from creation to close: initial values, state changes and
// their counters, close with unread data, zero linger and FIN-WAIT-2
// timeouts, shutdown, disconnect, abort, and the shared accounting.
#include <vector>

#include "ktest.h"
#include "support/klog.h"
#include "support/ktcp.h"
#include "support/ktask.h"
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <net/inet_connection_sock.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/errno.h>

namespace {

struct time_wait_call {
	int state;
	int timeo;
};
std::vector<time_wait_call> time_waits;

} // namespace

extern "C" void __real__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo);
extern "C" void __wrap__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo)
{
	time_waits.push_back({state, timeo});
	__real__Z13tcp_time_waitP4sockii(sk, state, timeo);
}

namespace {

struct tcp_life : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override { time_waits.clear(); }

	// A socket in state st holding unread bytes of the given sequence spans.
	static struct sock *sock_in(int st)
	{
		struct sock *sk = ktcp_sock();
		// Bound to a port of its own, as a connected socket is: its
		// time-wait record takes the port over.
		static unsigned short next_port = 20000;
		EXPECT_EQ(inet_csk_get_port(sk, next_port++), 0);
		sk->skc_state = (u8)st;
		return sk;
	}
	static void queue_rx(struct sock *sk, u32 seq, u32 end_seq, u8 flags)
	{
		struct sk_buff *skb = alloc_skb(64, GFP_KERNEL);
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = end_seq;
		TCP_SKB_CB(skb)->tcp_flags = flags;
		__skb_queue_tail(&sk->sk_receive_queue, skb);
	}
	// Ends a socket the tests left alive (not orphaned, or orphaned and not CLOSED).
	static void finish(struct sock *sk)
	{
		if (!sock_flag(sk, SK_FLAG_DEAD)) {
			tcp_close(sk, 0);
			if (sk->skc_state == SK_ST_CLOSE)
				return;
		}
		tcp_done(sk);
	}
};

TEST_F(tcp_life, init_sock_gives_the_initial_values_and_the_namespace_congestion_control)
{
	u64 before = tcp_sockets_allocated;
	struct sock *sk = ktcp_sock();
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);

	EXPECT_EQ(icsk->icsk_rto, 100u);
	EXPECT_EQ(icsk->icsk_rto_min, 20u);
	EXPECT_EQ(icsk->icsk_delack_max, 20u);
	EXPECT_EQ(tp->mdev_us, 1000000u);
	EXPECT_EQ(tp->rtt_min.s[0].v, 0xFFFFFFFFu);
	EXPECT_EQ(tp->snd_cwnd, 10u);
	EXPECT_EQ(tp->app_limited, 0xFFFFFFFFu);
	EXPECT_EQ(tp->rate_app_limited, 1);
	EXPECT_EQ(tp->snd_ssthresh, 0x7FFFFFFFu);
	EXPECT_EQ(tp->snd_cwnd_clamp, 0xFFFFFFFFu);
	EXPECT_EQ(tp->mss_cache, 536u);
	EXPECT_EQ(tp->reordering, 3u);
	EXPECT_EQ(tp->rack.reo_wnd_steps, 1);
	EXPECT_EQ(tp->scaling_ratio, 128);
	EXPECT_EQ(sk->sk_sndbuf, init_net.ipv4.sysctl_tcp_wmem[1]);
	EXPECT_EQ(sk->sk_rcvbuf, init_net.ipv4.sysctl_tcp_rmem[1]);
	EXPECT_EQ(sk->sk_write_space, sk_stream_write_space);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_USE_WRITE_QUEUE));
	EXPECT_EQ(icsk->icsk_sync_mss, tcp_sync_mss);
	ASSERT_NE(icsk->icsk_ca_ops, nullptr);
	EXPECT_STREQ(icsk->icsk_ca_ops->name, "reno");
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(tcp_sockets_allocated, before + 1);
	finish(sk);
	EXPECT_EQ(tcp_sockets_allocated, before) << "destroy gives the count back";
}

TEST_F(tcp_life, state_changes_keep_the_connection_counters)
{
	struct {
		int from, to;
		long curr_estab, estab_resets;
	} cases[] = {
		{SK_ST_SYN_SENT, SK_ST_ESTABLISHED, 1, 0},
		{SK_ST_ESTABLISHED, SK_ST_ESTABLISHED, 0, 0},
		{SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT, 0, 0},
		{SK_ST_SYN_RECV, SK_ST_CLOSE_WAIT, 1, 0},
		{SK_ST_CLOSE_WAIT, SK_ST_LAST_ACK, -1, 0},
		{SK_ST_ESTABLISHED, SK_ST_FIN_WAIT1, -1, 0},
		{SK_ST_ESTABLISHED, SK_ST_CLOSE, -1, 1},
		{SK_ST_CLOSE_WAIT, SK_ST_CLOSE, -1, 1},
		{SK_ST_SYN_SENT, SK_ST_CLOSE, 0, 0},
	};
	for (auto &c : cases) {
		struct sock *sk = sock_in(c.from);
		unsigned long estab = ktcp_mib("CurrEstab"), resets = ktcp_mib("EstabResets");

		tcp_set_state(sk, c.to);
		EXPECT_EQ(sk->skc_state, c.to);
		EXPECT_EQ((long)(ktcp_mib("CurrEstab") - estab), c.curr_estab) << c.from << " -> " << c.to;
		EXPECT_EQ((long)(ktcp_mib("EstabResets") - resets), c.estab_resets) << c.from << " -> " << c.to;
		sk->skc_state = SK_ST_CLOSE;
		finish(sk);
	}
}

// The unhash slot must still see the old state: lookups that meet the new
// state must no longer find the socket.
int unhash_saw_state;
void recording_unhash(struct sock *sk) { unhash_saw_state = sk->skc_state; }

TEST_F(tcp_life, closing_unhashes_before_the_state_is_stored)
{
	struct proto saved = tcp_prot;
	tcp_prot.unhash = recording_unhash;
	struct sock *sk = sock_in(SK_ST_ESTABLISHED);
	unhash_saw_state = 0;
	tcp_set_state(sk, SK_ST_CLOSE);
	tcp_prot.unhash = saved.unhash;
	EXPECT_EQ(unhash_saw_state, SK_ST_ESTABLISHED);
	finish(sk);
}

TEST_F(tcp_life, a_failed_attempt_counts_when_done)
{
	for (int st : {SK_ST_SYN_SENT, SK_ST_SYN_RECV, SK_ST_ESTABLISHED}) {
		struct sock *sk = sock_in(st);
		unsigned long fails = ktcp_mib("AttemptFails");

		sock_hold(sk);
		tcp_done(sk);
		EXPECT_EQ(ktcp_mib("AttemptFails") - fails, st == SK_ST_ESTABLISHED ? 0u : 1u) << st;
		EXPECT_EQ(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
		sock_put(sk);
		finish(sk);
	}
}

TEST(tcp_close_state_table, every_state)
{
	const u8 want[13] = {0x07, 0x84, 0x07, 0x84, 0x04, 0x05, 0x07, 0x07, 0x89, 0x09, 0x07, 0x0b, 0x07};
	for (int st = 0; st < 13; st++)
		EXPECT_EQ(tcp_close_state_table[st], want[st]) << st;
}

TEST_F(tcp_life, shutdown_of_the_sending_side)
{
	struct {
		int from, to;
		bool fin;
	} cases[] = {
		{SK_ST_ESTABLISHED, SK_ST_FIN_WAIT1, true},
		{SK_ST_CLOSE_WAIT, SK_ST_LAST_ACK, true},
		{SK_ST_SYN_SENT, SK_ST_CLOSE, false},
		{SK_ST_SYN_RECV, SK_ST_SYN_RECV, false},
		{SK_ST_FIN_WAIT2, SK_ST_FIN_WAIT2, false},
	};
	for (auto &c : cases) {
		struct sock *sk = sock_in(c.from);
		u32 seq = tcp_sk(sk)->write_seq;

		tcp_shutdown(sk, SK_RCV_SHUTDOWN);
		EXPECT_EQ(sk->skc_state, c.from) << "the receiving side alone changes nothing";
		tcp_shutdown(sk, SK_SEND_SHUTDOWN);
		EXPECT_EQ(sk->skc_state, c.to) << c.from;
		EXPECT_EQ(tcp_sk(sk)->write_seq - seq, c.fin ? 1u : 0u) << c.from;
		struct sk_buff *tail = skb_peek_tail(&sk->sk_write_queue);
		EXPECT_EQ(tail && (TCP_SKB_CB(tail)->tcp_flags & TCPHDR_FIN), c.fin) << c.from;
		finish(sk);
	}
}

TEST_F(tcp_life, close_with_unread_data_resets_and_destroys)
{
	struct sock *sk = sock_in(SK_ST_ESTABLISHED);
	queue_rx(sk, 1000, 1001, TCPHDR_ACK);
	unsigned long rsts = ktcp_mib("OutRsts"), aborts = ktcp_mib("TCPAbortOnClose");
	int orphans = tcp_orphan_count;
	u64 socks = tcp_sockets_allocated;

	tcp_close(sk, 0);
	EXPECT_EQ(ktcp_mib("OutRsts") - rsts, 1u);
	EXPECT_EQ(ktcp_mib("TCPAbortOnClose") - aborts, 1u);
	EXPECT_EQ(tcp_orphan_count, orphans) << "orphaned and destroyed";
	EXPECT_EQ(tcp_sockets_allocated, socks - 1);
}

TEST_F(tcp_life, close_with_only_a_fin_queued_sends_a_fin)
{
	struct sock *sk = sock_in(SK_ST_CLOSE_WAIT);
	queue_rx(sk, 1000, 1001, TCPHDR_ACK | TCPHDR_FIN);
	unsigned long rsts = ktcp_mib("OutRsts"), aborts = ktcp_mib("TCPAbortOnClose");
	u32 seq = tcp_sk(sk)->write_seq;
	int orphans = tcp_orphan_count;

	tcp_close(sk, 0);
	EXPECT_EQ(ktcp_mib("OutRsts"), rsts);
	EXPECT_EQ(ktcp_mib("TCPAbortOnClose"), aborts);
	EXPECT_EQ(sk->skc_state, SK_ST_LAST_ACK);
	EXPECT_EQ(tcp_sk(sk)->write_seq, seq + 1);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_DEAD));
	EXPECT_EQ(tcp_orphan_count, orphans + 1) << "the orphan lives on";
	tcp_done(sk);
	EXPECT_EQ(tcp_orphan_count, orphans);
}

TEST_F(tcp_life, close_with_zero_linger_aborts)
{
	struct sock *sk = sock_in(SK_ST_ESTABLISHED);
	sock_set_flag(sk, SK_FLAG_LINGER);
	sk->sk_lingertime = 0;
	unsigned long rsts = ktcp_mib("OutRsts"), aborts = ktcp_mib("TCPAbortOnData");

	tcp_close(sk, 0);
	EXPECT_EQ(ktcp_mib("TCPAbortOnData") - aborts, 1u);
	EXPECT_EQ(ktcp_mib("OutRsts") - rsts, 1u);
}

TEST_F(tcp_life, an_orphan_in_fin_wait2_waits_by_its_timeout)
{
	struct {
		int fin_timeout, linger2;
		u32 rto;
		bool time_wait;
		int timeo;
		bool reset;
	} cases[] = {
		{6000, 0, 100, true, 6000, false},   // 60 s: TIME_WAIT for 6000 ticks
		{6100, 0, 100, false, 100, false},   // 61 s: keepalive timer for the excess
		{100, 0, 300, true, 1050, false},    // raised to 4 x RTO - RTO / 2
		{6000, 200, 100, true, 350, false},  // the socket's own, still at least 3.5 RTO
		{6000, -1, 100, false, 0, true},     // negative: reset at once
	};
	int saved = init_net.ipv4.sysctl_tcp_fin_timeout;
	for (auto &c : cases) {
		init_net.ipv4.sysctl_tcp_fin_timeout = c.fin_timeout;
		struct sock *sk = sock_in(SK_ST_FIN_WAIT2);
		tcp_sk(sk)->linger2 = c.linger2;
		inet_csk(sk)->icsk_rto = c.rto;
		unsigned long lingers = ktcp_mib("TCPAbortOnLinger");
		time_waits.clear();

		tcp_close(sk, 0);
		if (c.time_wait) {
			ASSERT_EQ(time_waits.size(), 1u);
			EXPECT_EQ(time_waits[0].state, SK_ST_FIN_WAIT2);
			EXPECT_EQ(time_waits[0].timeo, c.timeo);
		} else if (c.reset) {
			EXPECT_TRUE(time_waits.empty());
			EXPECT_EQ(ktcp_mib("TCPAbortOnLinger") - lingers, 1u);
		} else {
			EXPECT_TRUE(time_waits.empty());
			EXPECT_EQ(sk->skc_state, SK_ST_FIN_WAIT2);
			EXPECT_TRUE(timer_pending(&sk->sk_timer));
			EXPECT_EQ(sk->sk_timer.expires - jiffies, (unsigned long)c.timeo);
			tcp_done(sk);
		}
	}
	init_net.ipv4.sysctl_tcp_fin_timeout = saved;
}

TEST_F(tcp_life, disconnect_resets_the_connection_for_reuse)
{
	struct {
		int from;
		bool rst;
		int err;
	} cases[] = {
		{SK_ST_ESTABLISHED, true, ECONNRESET},
		{SK_ST_CLOSE_WAIT, true, ECONNRESET},
		{SK_ST_SYN_SENT, false, ECONNRESET},
		{SK_ST_CLOSE, false, 0},
	};
	for (auto &c : cases) {
		struct sock *sk = sock_in(c.from);
		struct tcp_sock *tp = tcp_sk(sk);
		tp->srtt_us = 800;
		tp->snd_cwnd = 40;
		tp->snd_ssthresh = 20;
		inet_csk(sk)->icsk_rto = 300;
		inet_csk(sk)->icsk_backoff = 3;
		tp->total_retrans = 7;
		tp->rx_opt.mss_clamp = 1460;
		tp->write_seq = 5000;
		tp->max_window = 100;
		unsigned long rsts = ktcp_mib("OutRsts");

		EXPECT_EQ(tcp_disconnect(sk, 0), 0);
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
		EXPECT_EQ(ktcp_mib("OutRsts") - rsts, c.rst ? 1u : 0u) << c.from;
		EXPECT_EQ(sk->sk_err, c.err) << c.from;
		EXPECT_EQ(tp->write_seq, 5102u);
		EXPECT_EQ(tp->srtt_us, 0u);
		EXPECT_EQ(tp->mdev_us, 1000000u);
		EXPECT_EQ(tp->snd_cwnd, 10u);
		EXPECT_EQ(tp->snd_ssthresh, 0x7FFFFFFFu);
		EXPECT_EQ(inet_csk(sk)->icsk_rto, 100u);
		EXPECT_EQ(inet_csk(sk)->icsk_backoff, 0);
		EXPECT_EQ(inet_csk(sk)->icsk_ack.rcv_mss, 88);
		EXPECT_EQ(tp->rx_opt.mss_clamp, 0);
		EXPECT_EQ(tp->undo_retrans, -1);
		EXPECT_EQ(tp->total_retrans, 0u);
		EXPECT_EQ(sk->sk_shutdown, 0);
		sk->sk_err = 0;
		finish(sk);
	}
}

TEST_F(tcp_life, disconnect_never_leaves_write_seq_zero)
{
	struct sock *sk = sock_in(SK_ST_CLOSE);
	tcp_sk(sk)->max_window = 1000;
	tcp_sk(sk)->write_seq = 0u - 1000 - 2;
	tcp_disconnect(sk, 0);
	EXPECT_EQ(tcp_sk(sk)->write_seq, 1u);
	finish(sk);
}

TEST_F(tcp_life, abort)
{
	struct sock *sk = sock_in(SK_ST_CLOSE);
	EXPECT_EQ(tcp_abort(sk, ECONNABORTED), -ENOENT);
	finish(sk);

	sk = sock_in(SK_ST_ESTABLISHED);
	unsigned long rsts = ktcp_mib("OutRsts");
	EXPECT_EQ(tcp_abort(sk, ECONNABORTED), 0);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(sk->sk_err, ECONNABORTED);
	EXPECT_EQ(ktcp_mib("OutRsts") - rsts, 1u);
	finish(sk);
}

TEST_F(tcp_life, abort_from_a_program_works_under_the_lock_its_caller_holds)
{
	struct sock *sk = sock_in(SK_ST_ESTABLISHED);
	int ret = 1;
	// As a program run for the socket calls it: the lock is held and a program context is set.
	struct task_struct *t = ktest_task_create("tcp-abort-prog", [&] {
		lock_sock(sk);
		int ctx;
		current->bpf_ctx = &ctx;
		ret = tcp_abort(sk, ECONNABORTED);
		current->bpf_ctx = nullptr;
		release_sock(sk);
	});
	bool done = ktest_run_until_done(t, 100);
	EXPECT_TRUE(done) << "it waited for the lock its caller holds";
	if (!done) {
		release_sock(sk);
		ktest_run_tasks();
	}
	ktest_task_put(t);
	EXPECT_EQ(ret, 0);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_FALSE(sock_owned_by_user(sk));
	finish(sk);
}

TEST_F(tcp_life, resource_check_by_orphans_and_memory)
{
	struct sock *sk = ktcp_sock();
	int saved_max = sysctl_tcp_max_orphans, saved_cached = tcp_orphans_cached;
	long saved_hard = sysctl_tcp_mem[2];
	sysctl_tcp_max_orphans = 100;

	{
		KlogCapture log;
		tcp_orphans_cached = 25;
		EXPECT_FALSE(tcp_check_resources(sk, 2)) << "100 is not more than 100";
		tcp_orphans_cached = 26;
		EXPECT_TRUE(tcp_check_resources(sk, 2));
		EXPECT_FALSE(tcp_check_resources(sk, 1));
		EXPECT_EQ(log.texts(), std::vector<std::string>{"TCP: too many orphaned sockets"});
	}
	{
		KlogCapture log;
		tcp_orphans_cached = 0;
		sysctl_tcp_mem[2] = atomic_long_read(&tcp_memory_allocated) - 1;
		sk->sk_wmem_queued = 4480;
		EXPECT_FALSE(tcp_check_resources(sk, 0)) << "a small send queue is never reset for memory";
		sk->sk_wmem_queued = 4481;
		EXPECT_TRUE(tcp_check_resources(sk, 0));
		EXPECT_EQ(log.texts(), std::vector<std::string>{"TCP: out of memory -- consider tuning tcp_mem"});
		sk->sk_wmem_queued = 0;
	}
	sysctl_tcp_max_orphans = saved_max;
	tcp_orphans_cached = saved_cached;
	sysctl_tcp_mem[2] = saved_hard;
	finish(sk);
}

TEST_F(tcp_life, memory_pressure_entered_at_tick_zero_still_reads_as_pressure)
{
	struct sock *sk = ktcp_sock();
	u64 saved = jiffies_64;
	unsigned long entered = ktcp_mib("TCPMemoryPressures"), chrono = ktcp_mib("TCPMemoryPressuresChrono");

	jiffies_64 = 0x100000000ULL;
	tcp_enter_memory_pressure(sk);
	EXPECT_EQ(tcp_memory_pressure, 0xFFFFFFFFu);
	tcp_enter_memory_pressure(sk);
	EXPECT_EQ(ktcp_mib("TCPMemoryPressures") - entered, 1u) << "only the first entry counts";
	jiffies_64 = 0x100000000ULL + 50;
	tcp_leave_memory_pressure(sk);
	EXPECT_EQ(tcp_memory_pressure, 0u);
	EXPECT_EQ(ktcp_mib("TCPMemoryPressuresChrono") - chrono, 510u) << "51 ticks since 0xFFFFFFFF";
	tcp_leave_memory_pressure(sk);
	EXPECT_EQ(ktcp_mib("TCPMemoryPressuresChrono") - chrono, 510u);
	jiffies_64 = saved;
	finish(sk);
}

TEST_F(tcp_life, the_orphan_refresh_never_caches_a_negative_count)
{
	int saved = tcp_orphan_count;
	tcp_orphan_count = -3;
	tcp_orphan_update(&tcp_orphan_refresh_timer);
	EXPECT_EQ(tcp_orphans_cached, 0);
	EXPECT_EQ(tcp_orphan_refresh_timer.expires, jiffies + 10);
	tcp_orphan_count = 7;
	tcp_orphan_update(&tcp_orphan_refresh_timer);
	EXPECT_EQ(tcp_orphans_cached, 7);
	tcp_orphan_count = saved;
	tcp_orphan_update(&tcp_orphan_refresh_timer);
}

} // namespace
