// The write loop: which queued segments leave and how large, under the
// congestion and receive windows, Nagle and corking, TSO deferral, the
// small-queue limit and pacing; and the completion, tasklet and release
// paths that resume a throttled socket.
#include <functional>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktcp_sender.h"
#include <net/tcp.h>
#include <zelvo/skbuff.h>
#include <zelvo/bottom_half.h>
#include <zelvo/mm.h>
#include <zelvo/gfp.h>

namespace {

u32 be32(const std::vector<unsigned char> &b, size_t at)
{
	return (u32)b[at] << 24 | (u32)b[at + 1] << 16 | (u32)b[at + 2] << 8 | b[at + 3];
}
// Payload bytes of a captured segment (the header's data offset skipped).
size_t payload(const std::vector<unsigned char> &p) { return p.size() - (size_t)(p[12] >> 4) * 4; }

struct tcp_xmit : ::testing::Test {
	ktcp_sender *s = nullptr;
	struct sock *sk = nullptr;
	struct tcp_sock *tp = nullptr;
	static constexpr u32 mss = ktcp_sender::mss;

	void SetUp() override
	{
		s = new ktcp_sender();
		sk = s->sk;
		tp = s->tp;
		ktcp_capture_on(sk);
		ktcp_captured().clear();
		// A device that takes 64 segments per packet, as a route would set it.
		sk->sk_gso_max_size = 65536;
		sk->sk_gso_max_segs = 64;
		tcp_snd_cwnd_set(tp, 100);
		// No urgent data: the urgent pointer rests at SND.UNA.
		tp->snd_up = tp->snd_una;
		init_net.ipv4.sysctl_tcp_tso_win_divisor = 3;
	}
	void TearDown() override
	{
		init_net.ipv4.sysctl_tcp_tso_win_divisor = 3;
		sk->sk_tsq_flags = 0;
		delete s;
	}

	/* Queues an unsent segment of len bytes (and FIN) at write_seq, as the send path leaves it. */
	struct sk_buff *queue(u32 len, u8 flags = TCPHDR_ACK)
	{
		struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
		skb_reserve(skb, MAX_TCP_HEADER);
		for (u32 off = 0, i = 0; off < len; i++) {
			u32 n = len - off < 4096 ? len - off : 4096;
			skb_add_rx_frag(skb, (int)i, alloc_page(GFP_KERNEL), 0, (int)n, 4096);
			off += n;
		}
		skb->tcp_tsorted_anchor.next = skb->tcp_tsorted_anchor.prev = nullptr;
		tcp_force_mem_charge(sk, (int)skb->truesize);
		sk->sk_wmem_queued += (int)skb->truesize;
		struct tcp_segment_cb *cb = TCP_SKB_CB(skb);
		cb->seq = tp->write_seq;
		cb->end_seq = tp->write_seq + len + ((flags & TCPHDR_FIN) ? 1 : 0);
		cb->tcp_flags = flags;
		cb->tcp_gso_segs = 0;
		tp->write_seq = cb->end_seq;
		__skb_queue_tail(&sk->sk_write_queue, skb);
		return skb;
	}
	size_t sent_bytes() const
	{
		size_t n = 0;
		for (auto &p : ktcp_captured().pkts)
			n += payload(p);
		return n;
	}
	std::vector<size_t> sent() const
	{
		std::vector<size_t> v;
		for (auto &p : ktcp_captured().pkts)
			v.push_back(payload(p));
		return v;
	}
	u64 now_ns() const { return ktime_get_ns(); }
};

// One row: the state before the loop, the call, what leaves.
struct loop_case {
	const char *name;
	std::function<void(tcp_xmit &)> setup;
	int nonagle;
	int push_one;
	std::vector<size_t> want;
	bool want_ret;
};

TEST_F(tcp_xmit, window_nagle_and_deferral_table)
{
	// A head segment sent 100 ms ago with an RTT of 100 ms: an ACK is due, deferral may wait.
	auto old_head = [](tcp_xmit &t) {
		t.tp->srtt_us = 8 * 100000;
		t.tp->tcp_wstamp_ns = t.now_ns();
		t.s->add_run(1, (t.now_ns() / 1000) - 100000);
	};
	const std::vector<loop_case> cases = {
		{"divisor 0: room of exactly 3 MSS waits",
		 [&](tcp_xmit &t) {
			 init_net.ipv4.sysctl_tcp_tso_win_divisor = 0;
			 old_head(t);
			 t.tp->snd_wnd = mss + 3 * mss;
			 t.queue(5 * mss);
		 },
		 TCP_NAGLE_OFF, 0, {}, false},
		{"divisor 0: 3 MSS + 1 byte sends what the window holds",
		 [&](tcp_xmit &t) {
			 init_net.ipv4.sysctl_tcp_tso_win_divisor = 0;
			 old_head(t);
			 t.tp->snd_wnd = mss + 3 * mss + 1;
			 t.queue(5 * mss);
		 },
		 TCP_NAGLE_OFF, 0, {3 * mss + 1}, false},
		{"a head sent within half an RTT: no deferral",
		 [&](tcp_xmit &t) {
			 init_net.ipv4.sysctl_tcp_tso_win_divisor = 0;
			 old_head(t);
			 t.tp->srtt_us = 8 * 1000000;
			 t.tp->snd_wnd = mss + 3 * mss;
			 t.queue(5 * mss);
		 },
		 TCP_NAGLE_OFF, 0, {3 * mss}, false},
		{"a FIN of count 1 goes with the window full",
		 [](tcp_xmit &t) {
			 tcp_snd_cwnd_set(t.tp, 2);
			 t.s->add_run(2);
			 t.queue(0, TCPHDR_ACK | TCPHDR_FIN);
		 },
		 TCP_NAGLE_OFF, 0, {0}, false},
		{"a full window holds data",
		 [](tcp_xmit &t) {
			 tcp_snd_cwnd_set(t.tp, 2);
			 t.s->add_run(2);
			 t.queue(mss);
		 },
		 TCP_NAGLE_OFF, 0, {}, false},
		{"a loss probe sends one with in flight equal to the window",
		 [](tcp_xmit &t) {
			 tcp_snd_cwnd_set(t.tp, 2);
			 t.s->add_run(2);
			 t.queue(mss);
			 t.queue(mss);
		 },
		 TCP_NAGLE_OFF, 2, {mss}, false},
		{"push-one sends one segment of several",
		 [](tcp_xmit &t) {
			 t.queue(mss);
			 t.queue(mss);
		 },
		 TCP_NAGLE_PUSH, 1, {mss}, false},
		{"beyond the receive window nothing leaves",
		 [](tcp_xmit &t) {
			 t.tp->snd_wnd = mss - 1;
			 t.queue(mss);
		 },
		 TCP_NAGLE_OFF, 0, {}, true},
		{"corked: a partial segment waits with nothing out",
		 [](tcp_xmit &t) { t.queue(500); },
		 TCP_NAGLE_CORK, 0, {}, true},
		{"corked: full segments go, the partial tail waits",
		 [](tcp_xmit &t) {
			 t.queue(mss);
			 t.queue(500);
		 },
		 TCP_NAGLE_CORK, 0, {mss}, false},
		{"Nagle: a partial segment goes with nothing out",
		 [](tcp_xmit &t) { t.queue(500); },
		 0, 0, {500}, false},
		{"Nagle: a partial segment waits behind an unacknowledged small one",
		 [](tcp_xmit &t) {
			 t.s->add({t.tp->snd_nxt, t.tp->snd_nxt + 100});
			 t.tp->snd_sml = t.tp->snd_nxt;
			 t.queue(500);
		 },
		 0, 0, {}, false},
		{"Nagle off: a partial segment goes behind a small one",
		 [](tcp_xmit &t) {
			 t.s->add({t.tp->snd_nxt, t.tp->snd_nxt + 100});
			 t.tp->snd_sml = t.tp->snd_nxt;
			 t.queue(500);
		 },
		 TCP_NAGLE_OFF, 0, {500}, false},
		{"an empty segment stops the loop",
		 [](tcp_xmit &t) { t.queue(0); },
		 TCP_NAGLE_OFF, 0, {}, true},
		{"a large segment leaves in window-sized pieces of whole segments",
		 [](tcp_xmit &t) {
			 t.tp->snd_wnd = 2 * mss + 500;
			 t.queue(4 * mss);
		 },
		 TCP_NAGLE_OFF, 0, {2 * mss + 500}, false},
	};
	for (const auto &c : cases) {
		TearDown();
		SetUp();
		c.setup(*this);
		u32 nxt = tp->snd_nxt;
		bool ret = tcp_xmit_write_queue(sk, mss, c.nonagle, c.push_one, GFP_ATOMIC);
		EXPECT_EQ(sent(), c.want) << c.name;
		EXPECT_EQ(ret, c.want_ret) << c.name;
		size_t bytes = 0;
		for (size_t b : c.want)
			bytes += b;
		// SND.NXT moves past what left, the FIN's sequence number included.
		if (!c.want.empty())
			EXPECT_TRUE(after(tp->snd_nxt, nxt) && tp->snd_nxt - nxt >= bytes) << c.name;
		else
			EXPECT_EQ(tp->snd_nxt, nxt) << c.name;
		EXPECT_TRUE(s->consistent()) << c.name;
	}
}

TEST_F(tcp_xmit, sent_segments_carry_their_sequence_and_fin)
{
	queue(mss);
	queue(300, TCPHDR_ACK | TCPHDR_FIN);
	u32 seq = tp->snd_nxt;
	EXPECT_FALSE(tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC));
	auto &p = ktcp_captured().pkts;
	ASSERT_EQ(p.size(), 2u);
	EXPECT_EQ(be32(p[0], 4), seq);
	EXPECT_EQ(be32(p[1], 4), seq + mss);
	EXPECT_FALSE(p[0][13] & TCPHDR_FIN);
	EXPECT_TRUE(p[1][13] & TCPHDR_FIN);
	EXPECT_EQ(tp->snd_nxt, seq + mss + 301);
	EXPECT_EQ(tp->packets_out, 2u);
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	// The last short segment is Nagle's mark.
	EXPECT_EQ(tp->snd_sml, tp->snd_nxt);
	EXPECT_TRUE(s->consistent());
}

TEST_F(tcp_xmit, repair_mode_counts_the_queue_as_sent_without_sending)
{
	tp->repair = 1;
	tp->repair_queue = TCP_SEND_QUEUE;
	// Even a closed window does not hold a restored queue.
	tp->snd_wnd = 0;
	queue(2 * mss);
	queue(300);
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_TRUE(sent().empty());
	EXPECT_TRUE(skb_queue_empty(&sk->sk_write_queue));
	EXPECT_EQ(tp->snd_nxt, tp->write_seq);
	EXPECT_EQ(tp->packets_out, 3u);
	EXPECT_TRUE(s->consistent());
	tp->repair = 0;
}

TEST_F(tcp_xmit, push_pending_arms_the_window_probe_when_nothing_can_leave)
{
	tp->snd_wnd = 0;
	queue(mss);
	tcp_push_pending(sk, mss, TCP_NAGLE_OFF);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(inet_csk(sk)->icsk_pending, ICSK_TIME_PROBE0);
	EXPECT_EQ(inet_csk(sk)->icsk_timeout, jiffies + inet_csk(sk)->icsk_rto);

	// A closed socket sends nothing and arms nothing.
	inet_csk_clear_xmit_timers(sk);
	inet_csk(sk)->icsk_pending = 0;
	tp->snd_wnd = 65535;
	sk->skc_state = SK_ST_CLOSE;
	tcp_push_pending(sk, mss, TCP_NAGLE_OFF);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(inet_csk(sk)->icsk_pending, 0);
	sk->skc_state = SK_ST_ESTABLISHED;
}

TEST_F(tcp_xmit, small_queue_limit)
{
	init_net.ipv4.sysctl_tcp_limit_output_bytes = 4096;
	// Bytes still in the device's queue.
	refcount_add(100000, &sk->sk_wmem_alloc);

	// One segment out: never held back.
	s->add_run(1);
	queue(mss);
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_EQ(sent().size(), 1u);
	EXPECT_FALSE(sk->sk_tsq_flags & TCPF_TSQ_THROTTLED);

	// Two out: throttled, nothing sent.
	ktcp_captured().clear();
	queue(mss);
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_TRUE(sent().empty());
	EXPECT_TRUE(sk->sk_tsq_flags & TCPF_TSQ_THROTTLED);

	// The device completes its packet: the socket goes on the tasklet list and the tasklet sends.
	struct sk_buff *done = alloc_skb(0, GFP_KERNEL);
	done->sk = sk;
	done->destructor = tcp_tsq_skb_free;
	u32 truesize = done->truesize;
	refcount_add((int)truesize, &sk->sk_wmem_alloc);
	EXPECT_TRUE(refcount_sub_and_test(100000, &sk->sk_wmem_alloc) == false);
	local_bh_disable();
	kfree_skb(done);
	EXPECT_TRUE(sk->sk_tsq_flags & TCPF_TSQ_QUEUED);
	EXPECT_FALSE(sk->sk_tsq_flags & TCPF_TSQ_THROTTLED);
	EXPECT_TRUE(sent().empty());
	local_bh_enable();
	EXPECT_EQ(sent_bytes(), mss);
	EXPECT_FALSE(sk->sk_tsq_flags & TCPF_TSQ_QUEUED);
	// The list's hold on the socket went with it.
	EXPECT_EQ(refcount_read(&sk->sk_wmem_alloc), 1u);
	init_net.ipv4.sysctl_tcp_limit_output_bytes = 1048576;
}

TEST_F(tcp_xmit, owned_socket_defers_to_its_release)
{
	unsigned int refs = refcount_read(&sk->skc_refcnt);
	queue(mss);
	// The tasklet finds the socket owned: the work waits for the owner.
	lock_sock(sk);
	set_bit(TCP_TSQ_THROTTLED, &sk->sk_tsq_flags);
	struct sk_buff *done = alloc_skb(0, GFP_KERNEL);
	done->sk = sk;
	done->destructor = tcp_tsq_skb_free;
	refcount_add((int)done->truesize, &sk->sk_wmem_alloc);
	kfree_skb(done);
	local_bh_disable();
	local_bh_enable();
	EXPECT_TRUE(sent().empty());
	EXPECT_TRUE(sk->sk_tsq_flags & TCPF_TSQ_DEFERRED);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
	release_sock(sk);
	EXPECT_EQ(sent_bytes(), mss);
	EXPECT_EQ(sk->sk_tsq_flags & TCP_DEFERRED_ALL, 0u);
	// What is left of the socket's references is the retransmission timer's.
	inet_csk_clear_xmit_timers(sk);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);
}

TEST_F(tcp_xmit, departure_time_advances_from_the_tenth_paced_segment)
{
	struct {
		unsigned long rate;
		bool advances;
	} rows[] = {{1000000, true}, {~0UL, false}};
	for (auto r : rows) {
		TearDown();
		SetUp();
		sk->sk_pacing_status = SK_PACING_FQ;
		sk->sk_pacing_rate = r.rate;
		for (int i = 0; i < 9; i++)
			queue(mss);
		tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
		ASSERT_EQ(sent().size(), 9u);
		EXPECT_EQ(tp->tcp_wstamp_ns, tp->tcp_clock_cache) << r.rate;
		queue(mss);
		tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
		ASSERT_EQ(sent().size(), 10u);
		if (r.advances)
			// 1000 bytes at 1 MB/s is 1 ms; the departure was not late, so nothing is made up.
			EXPECT_EQ(tp->tcp_wstamp_ns, tp->tcp_clock_cache + 1000000);
		else
			EXPECT_EQ(tp->tcp_wstamp_ns, tp->tcp_clock_cache);
	}
}

TEST_F(tcp_xmit, internal_pacing_waits_for_the_departure_time)
{
	// The first tick switches the timers to high resolution.
	ktest_tick(1);
	sk->sk_pacing_status = SK_PACING_NEEDED;
	unsigned int refs = refcount_read(&sk->skc_refcnt);
	tp->tcp_wstamp_ns = now_ns() + 5000000;
	queue(mss);
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_TRUE(sent().empty());
	EXPECT_TRUE(hrtimer_is_queued(&tp->pacing_timer));
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
	// At the departure time the timer resumes sending and lets the socket go.
	ktest_clock_advance_ns(6000000);
	EXPECT_EQ(sent_bytes(), mss);
	EXPECT_FALSE(hrtimer_is_queued(&tp->pacing_timer));
	inet_csk_clear_xmit_timers(sk);
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs);
}

TEST_F(tcp_xmit, autosize_follows_rate_and_device_limits)
{
	struct {
		unsigned long rate;
		u32 gso_size, gso_segs, min_rtt_us, want;
	} rows[] = {
		// The device's limits bound an unlimited rate.
		{~0UL, 65536, 64, ~0U, 64},
		{~0UL, 65536, 10, ~0U, 10},
		// 1 MB/s: about a millisecond (1024 bytes) is below the minimum of 2.
		{1000000, 65536, 64, ~0U, 2},
		// A short path (2 ms >> 9 = 4) adds the device size >> 4: 976 + 4096 bytes.
		{1000000, 65536, 64, 2048, 5},
	};
	for (auto r : rows) {
		sk->sk_pacing_rate = r.rate;
		sk->sk_gso_max_size = r.gso_size;
		sk->sk_gso_max_segs = (u16)r.gso_segs;
		tp->rtt_min.s[0].v = r.min_rtt_us;
		EXPECT_EQ(tcp_tso_autosize_segs(sk, mss), r.want) << r.rate << " " << r.min_rtt_us;
	}
}

TEST_F(tcp_xmit, chronographs_account_the_limited_time)
{
	queue(mss);
	tp->snd_wnd = 0;
	u32 start = tp->chrono_stat[1];
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_EQ(tp->chrono_type, TCP_CHRONO_RWND_LIMITED);
	ktest_tick(5);
	tp->snd_wnd = 65535;
	tcp_xmit_write_queue(sk, mss, TCP_NAGLE_OFF, 0, GFP_ATOMIC);
	EXPECT_EQ(tp->chrono_stat[1] - start, 5u);
	EXPECT_EQ(tp->chrono_type, TCP_CHRONO_BUSY);
}

} // namespace
