/*
 * ACK processing over a 1,000-segment retransmit tree, reported per ACK:
 * cumulative ACKs freeing one segment each without SACK and with it, and
 * duplicate ACKs whose SACK block grows by one segment above a hole at the
 * head (the scoreboard's cache and merging at work) before the last ACK
 * covers everything. Each iteration builds the tree untimed, then times
 * its 1,000 ACKs. No independent library does this job: there is no
 * reference and no ratio.
 */
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench_report.h"
#include "bench_skb_boot.h"
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/tcp_cong.h>
#include <zelvo/gfp.h>
#include <zelvo/hrtimer.h>
#include <zelvo/timekeeping.h>
#include <zelvo/timer.h>
#include <zelvo/unaligned.h>

#define SEGS 1000u
#define MSS 1000u
#define ISN 1000u

namespace {

struct proto bench_proto;
struct page *payload;

void timer_idle(struct timer_list *t) { (void)t; }

void boot()
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	bench_boot_skb();
	timer_wheel_init();
	hrtimer_queues_init();
	timekeeping_init_boot();
	time_init();
	// The namespace's TCP settings as a namespace starts with them.
	auto &v4 = init_net.ipv4;
	v4.sysctl_tcp_reordering = 3;
	v4.sysctl_tcp_max_reordering = 300;
	v4.sysctl_tcp_recovery = 1;
	v4.sysctl_tcp_frto = 2;
	v4.sysctl_tcp_early_retrans = 3;
	v4.sysctl_tcp_min_rtt_wlen = 300;
	v4.sysctl_tcp_pacing_ss_ratio = 200;
	v4.sysctl_tcp_pacing_ca_ratio = 120;
	v4.sysctl_tcp_slow_start_after_idle = 1;
	v4.sysctl_tcp_wmem[2] = 4 << 20;
	memcpy(bench_proto.name, "bench_tcp", sizeof("bench_tcp"));
	payload = alloc_page(GFP_KERNEL);
	if (!payload)
		abort();
}

int bench_queue_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	kfree_skb(skb);
	return 0;
}
const struct inet_connection_sock_af_ops bench_af_ops = [] {
	struct inet_connection_sock_af_ops ops = {};
	ops.queue_xmit = bench_queue_xmit;
	ops.send_check = [](struct sock *, struct sk_buff *) {};
	return ops;
}();

struct sender {
	struct tcp_sock *tp;
	struct sock *sk;
	struct sk_buff *ack;

	explicit sender(bool sack)
	{
		boot();
		tp = (struct tcp_sock *)calloc(1, sizeof(struct tcp_sock));
		sk = tp;
		sk->skc_net = &init_net;
		sk->skc_prot = &bench_proto;
		sk->skc_state = SK_ST_ESTABLISHED;
		refcount_set(&sk->skc_refcnt, 1);
		skb_queue_head_init(&sk->sk_write_queue);
		tp->tcp_rtx_queue = RB_ROOT;
		tp->out_of_order_queue = RB_ROOT;
		INIT_LIST_HEAD(&tp->tsorted_sent_queue);
		timer_setup(&inet_csk(sk)->icsk_retransmit_timer, timer_idle, 0);
		inet_csk(sk)->icsk_ca_ops = &tcp_reno;
		// Retransmissions in recovery leave through a device that takes anything.
		inet_csk(sk)->icsk_af_ops = &bench_af_ops;
		refcount_set(&sk->sk_wmem_alloc, 1);
		sk->sk_write_space = [](struct sock *) {};
		tp->rx_opt.sack_ok = sack;
		sk->sk_sndbuf = 4 << 20;
		sk->sk_max_pacing_rate = ~0UL;
		ack = alloc_skb(128, GFP_KERNEL);
		skb_reserve(ack, 32);
		skb_put(ack, 20 + 2 + 2 + 8);
		skb_reset_transport_header(ack);
	}
	~sender()
	{
		kfree_skb(ack);
		timer_delete(&inet_csk(sk)->icsk_retransmit_timer);
		free(tp);
	}

	// A fresh connection with SEGS segments of one MSS sent 50 ms ago.
	void fill()
	{
		struct inet_connection_sock *icsk = inet_csk(sk);

		tp->snd_una = tp->snd_nxt = tp->write_seq = ISN;
		tp->snd_wl1 = 1;
		tp->snd_wnd = tp->max_window = 4 << 20;
		tp->rx_opt.snd_wscale = 7;
		tp->mss_cache = MSS;
		tp->snd_cwnd = SEGS;
		tp->snd_ssthresh = TCP_INFINITE_SSTHRESH;
		tp->reordering = 3;
		tp->srtt_us = tp->mdev_us = tp->rttvar_us = 0;
		tp->sacked_out = tp->lost_out = tp->retrans_out = tp->packets_out = 0;
		tp->undo_marker = 0;
		tp->highest_sack = nullptr;
		memset(tp->recv_sack_cache, 0, sizeof(tp->recv_sack_cache));
		minmax_reset(&tp->rtt_min, tcp_jiffies32(), ~0U);
		icsk->icsk_ca_state = TCP_CA_Open;
		icsk->icsk_rto = 100;
		icsk->icsk_rto_min = 20;
		tcp_mstamp_refresh(tp);
		u64 sent = tp->tcp_clock_cache - 50000000ull;
		for (u32 i = 0; i < SEGS; i++) {
			struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER, GFP_KERNEL);
			skb_reserve(skb, MAX_TCP_HEADER);
			get_page(payload);
			skb_add_rx_frag(skb, 0, payload, 0, MSS, MSS);
			sk->sk_wmem_queued += (int)skb->truesize;
			TCP_SKB_CB(skb)->seq = tp->snd_nxt;
			TCP_SKB_CB(skb)->end_seq = tp->snd_nxt + MSS;
			TCP_SKB_CB(skb)->tcp_gso_segs = 1;
			TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
			skb->tstamp = (s64)sent;
			tcp_rate_on_send(sk, skb);
			tcp_rbtree_insert(&tp->tcp_rtx_queue, skb);
			list_add_tail(&skb->tcp_tsorted_anchor, &tp->tsorted_sent_queue);
			tp->snd_nxt += MSS;
			tp->packets_out++;
		}
		tp->write_seq = tp->snd_nxt;
	}

	// The ACK segment: number ack, and with sack_end a block [ISN + MSS, sack_end).
	int send_ack(u32 ackno, u32 sack_end)
	{
		u8 *h = skb_transport_header(ack);
		memset(h, 0, 32);
		put_unaligned_be32(ackno, h + 8);
		h[13] = TCPHDR_ACK;
		put_unaligned_be16(0x8000, h + 14);
		struct tcp_segment_cb *cb = TCP_SKB_CB(ack);
		cb->seq = cb->end_seq = 1;
		cb->ack_seq = ackno;
		cb->tcp_flags = TCPHDR_ACK;
		cb->sacked = 0;
		if (sack_end) {
			h[20] = h[21] = 1;
			h[22] = 5;
			h[23] = 10;
			put_unaligned_be32(ISN + MSS, h + 24);
			put_unaligned_be32(sack_end, h + 28);
			cb->sacked = 22;
		}
		tcp_mstamp_refresh(tp);
		return tcp_ack(sk, ack, ACK_SLOWPATH);
	}
};

void check(benchmark::State &state, struct tcp_sock *tp)
{
	if (tp->packets_out || !RB_EMPTY_ROOT(&tp->tcp_rtx_queue))
		state.SkipWithError("the last ACK left segments queued");
}

void per_ack(benchmark::State &state)
{
	state.counters["per_ack"] =
		benchmark::Counter(SEGS, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
	state.SetItemsProcessed((int64_t)state.iterations() * SEGS);
}

// One segment freed per ACK.
void cumulative(benchmark::State &state, bool sack)
{
	sender s(sack);
	for (auto _ : state) {
		state.PauseTiming();
		s.fill();
		state.ResumeTiming();
		for (u32 k = 1; k <= SEGS; k++)
			benchmark::DoNotOptimize(s.send_ack(ISN + k * MSS, 0));
		state.PauseTiming();
		check(state, s.tp);
		state.ResumeTiming();
	}
	per_ack(state);
}

void BM_tcp_ack_cumulative(benchmark::State &state) { cumulative(state, false); }
void BM_tcp_ack_cumulative_sack(benchmark::State &state) { cumulative(state, true); }

// The head is lost: every ACK SACKs one more segment, the last covers all.
void BM_tcp_ack_sack_scoreboard(benchmark::State &state)
{
	sender s(true);
	for (auto _ : state) {
		state.PauseTiming();
		s.fill();
		state.ResumeTiming();
		for (u32 k = 1; k < SEGS; k++)
			benchmark::DoNotOptimize(s.send_ack(ISN, ISN + (k + 1) * MSS));
		benchmark::DoNotOptimize(s.send_ack(ISN + SEGS * MSS, 0));
		state.PauseTiming();
		check(state, s.tp);
		state.ResumeTiming();
	}
	per_ack(state);
}

BENCHMARK(BM_tcp_ack_cumulative);
BENCHMARK(BM_tcp_ack_cumulative_sack);
BENCHMARK(BM_tcp_ack_sack_scoreboard);

} // namespace

int main(int argc, char **argv) { return bench_main(argc, argv); }
