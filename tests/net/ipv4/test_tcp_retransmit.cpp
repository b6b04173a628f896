// Retransmission of sent segments: how much one retransmission may send,
// splitting and merging on the way, the ECN fallback of a repeated SYN, the
// walk over lost segments and its small-queue stop, tail loss probes, and
// the probes of a stalled connection (wakeup, keepalive, zero window).
#include <algorithm>
#include <string>
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/ktcp_sender.h"
#include "support/kwarn.h"
#include <net/tcp.h>
#include <net/net_namespace.h>
#include <zelvo/jiffies.h>
#include <zelvo/unaligned.h>

namespace {

constexpr u32 I = ktcp_sender::isn;

// Sets a sysctl for one scope and puts the old value back in the destructor, which also runs when
// an ASSERT leaves the test early. The old value is read in the initializer list, before the body
// overwrites it.
struct setting {
	int *field;
	int saved;
	setting(int *f, int v) : field(f), saved(*f) { *f = v; }
	~setting() { *field = saved; }
};

struct pkt {
	u32 seq;
	u8 flags;
	u32 len;
};
// Reads the captured packets as raw TCP headers: sequence number in bytes 4 to 7, header length in
// words in the upper half of byte 12, flags in byte 13. A byte 12 of 0x80 means 32 header bytes,
// so a packet of 1032 bytes has 1000 of data.
std::vector<pkt> sent()
{
	std::vector<pkt> v;
	for (const auto &b : ktcp_captured().pkts) {
		u32 hl = (u32)(b[12] >> 4) * 4;
		v.push_back({get_unaligned_be32(&b[4]), b[13], (u32)b.size() - hl});
	}
	return v;
}
// Lengths in sequence space and in queue order, which shows where a segment was split or merged.
std::vector<u32> lengths(const ktcp_sender &s)
{
	std::vector<u32> v;
	for (struct sk_buff *skb : s.queue())
		v.push_back(TCP_SKB_CB(skb)->end_seq - TCP_SKB_CB(skb)->seq);
	return v;
}

// A segment queued by the application and not sent yet.
struct sk_buff *queue_unsent(ktcp_sender &s, u32 bytes)
{
	// The data sits in one page, so bytes may not exceed 4096.
	struct sk_buff *skb = alloc_skb_fclone(MAX_TCP_HEADER, GFP_KERNEL);
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_add_rx_frag(skb, 0, alloc_page(GFP_KERNEL), 0, (int)bytes, 4096);
	tcp_force_mem_charge(s.sk, (int)skb->truesize);
	s.sk->sk_wmem_queued += (int)skb->truesize;
	TCP_SKB_CB(skb)->seq = s.tp->write_seq;
	TCP_SKB_CB(skb)->end_seq = s.tp->write_seq + bytes;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	// Zero marks a segment that has not been divided into packets yet; that happens when it is
	// sent.
	tcp_skb_pcount_set(skb, 0);
	s.tp->write_seq += bytes;
	__skb_queue_tail(&s.sk->sk_write_queue, skb);
	return skb;
}

// A device queue that holds what it is given until released, as a busy NIC would.
std::vector<struct sk_buff *> held;
// Reports success and keeps the buffer, so the copy stays alive and counts as queued on the host.
// Each test has to call release_held afterwards.
int hold_xmit(struct sock *, struct sk_buff *skb, struct flowi *)
{
	held.push_back(skb);
	return 0;
}
void release_held()
{
	for (struct sk_buff *skb : held)
		kfree_skb(skb);
	held.clear();
}
// Copies the capturing operations and replaces two hooks. Packets then end up in held, which is
// where tests using this look instead of sent(). The table is static because sockets keep a
// pointer to it.
const struct inet_connection_sock_af_ops *holding_ops()
{
	static struct inet_connection_sock_af_ops ops;
	ops = *ktcp_capture_ops();
	ops.queue_xmit = hold_xmit;
	ops.rebuild_header = [](struct sock *) { return 0; };
	return &ops;
}

// With an MSS of 1000 a window of 2500 is rounded down to 2000. The head goes out even against a
// zero window, since the answer to it is what reveals a reopened window. The segment count is a
// second limit: one segment asked for means 1000 bytes, however large the window is.
TEST(tcp_retransmit, the_window_decides_how_much_one_retransmission_sends)
{
	struct row {
		const char *what;
		u32 wnd;
		int segs;
		u32 sent_len;
		std::vector<u32> queue;
	} rows[] = {
		{"2.5 MSS of window: 2 MSS go, the rest is split off", 2500, 3, 2000, {2000, 1000}},
		{"a zero window still sends the head, as one MSS", 0, 3, 1000, {1000, 2000}},
		{"less than one MSS of window: what fits goes", 600, 3, 600, {600, 2400}},
		{"one segment asked of a 3-MSS segment", 65535, 1, 1000, {1000, 2000}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.add({I, I + 3000, 3});
		s.tp->snd_wnd = r.wnd;
		unsigned long retrans = ktcp_mib("RetransSegs");
		ASSERT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[0], r.segs), 0);
		auto p = sent();
		ASSERT_EQ(p.size(), 1u);
		EXPECT_EQ(p[0].seq, I);
		EXPECT_EQ(p[0].len, r.sent_len);
		EXPECT_EQ(lengths(s), r.queue);
		// Counted in packets, not buffers: the first row sends one buffer of two packets, so
		// retrans_out is 2.
		EXPECT_EQ(s.tp->retrans_out, (u32)tcp_skb_pcount(s.queue()[0]));
		EXPECT_EQ(TCP_SKB_CB(s.queue()[0])->sacked & TCPCB_RETRANS, TCPCB_RETRANS);
		// The part split off was not sent and must not inherit the retransmission marks.
		EXPECT_EQ(TCP_SKB_CB(s.queue()[1])->sacked, 0);
		EXPECT_EQ(ktcp_mib("RetransSegs") - retrans, (unsigned long)tcp_skb_pcount(s.queue()[0]));
		EXPECT_TRUE(s.consistent());
	}
}

TEST(tcp_retransmit, a_segment_past_a_shrunk_window_is_not_sent)
{
	ktcp_sender s;
	s.add_run(2);
	s.tp->snd_wnd = 500;
	// The window ends at I + 500 and this segment starts at I + 1000. The exception for a closed
	// window covers only the head, so this one waits.
	EXPECT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[1], 1), -EAGAIN);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(s.tp->retrans_out, 0u);
	EXPECT_EQ(TCP_SKB_CB(s.queue()[1])->sacked, 0);
}

// Some paths drop a SYN that asks for ECN. With the fallback on, the repeat is a plain SYN and the
// connection can still come up without ECN.
TEST(tcp_retransmit, a_repeated_syn_drops_ece_and_cwr_after_a_refused_ecn_syn)
{
	for (int fallback : {1, 0}) {
		SCOPED_TRACE(fallback);
		setting f(&init_net.ipv4.sysctl_tcp_ecn_fallback, fallback);
		ktcp_sender s;
		s.sk->skc_state = SK_ST_SYN_SENT;
		s.add({I, I + 1, 1, 0, 1000, TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR});
		unsigned long syn = ktcp_mib("TCPSynRetrans");
		ASSERT_EQ(tcp_retransmit_segment(s.sk, s.queue()[0], 1), 0);
		auto p = sent();
		ASSERT_EQ(p.size(), 1u);
		EXPECT_EQ(p[0].flags, fallback ? TCPHDR_SYN : TCPHDR_SYN | TCPHDR_ECE | TCPHDR_CWR);
		EXPECT_EQ(ktcp_mib("TCPSynRetrans") - syn, 1u);
	}
}

// The three segments add up to 900 bytes and fit in one MSS of 1000, so one packet repairs them. A
// SACKed neighbour has already arrived, and merging it would send its data for nothing.
TEST(tcp_retransmit, small_segments_merge_into_the_retransmitted_one)
{
	struct row {
		const char *what;
		int collapse;
		u8 middle_sacked;
		u32 sent_len;
		std::vector<u32> queue;
	} rows[] = {
		{"three small segments go as one", 1, 0, 900, {900}},
		{"merging switched off", 0, 0, 300, {300, 300, 300}},
		{"a SACKed segment stops the merge", 1, TCPCB_SACKED_ACKED, 300, {300, 300, 300}},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		setting c(&init_net.ipv4.sysctl_tcp_retrans_collapse, r.collapse);
		ktcp_sender s;
		s.add({{I, I + 300}, {I + 300, I + 600, 1, r.middle_sacked}, {I + 600, I + 900, 1, 0, 1000, TCPHDR_ACK | TCPHDR_PSH}});
		ASSERT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[0], 1), 0);
		auto p = sent();
		ASSERT_EQ(p.size(), 1u);
		EXPECT_EQ(p[0].len, r.sent_len);
		EXPECT_EQ(lengths(s), r.queue);
		if (r.queue.size() == 1)
			EXPECT_TRUE(p[0].flags & TCPHDR_PSH) << "the absorbed segment's PSH carries over";
		EXPECT_TRUE(s.consistent());
	}
}

TEST(tcp_retransmit, a_copy_still_in_a_local_queue_is_not_sent_again)
{
	ktcp_sender s;
	inet_csk(s.sk)->icsk_af_ops = holding_ops();
	s.add_run(1);
	ASSERT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[0], 1), 0);
	ASSERT_EQ(held.size(), 1u);
	unsigned long spurious = ktcp_mib("TCPSpuriousRtxHostQueues"), fail = ktcp_mib("TCPRetransFail");
	// Undoes the marks of the first retransmission so that the next call looks like a new repair.
	// Flag and counter change together, since retrans_out counts the segments that bear the flag.
	TCP_SKB_CB(s.queue()[0])->sacked &= (u8)~TCPCB_SACKED_RETRANS;
	s.tp->retrans_out = 0;
	EXPECT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[0], 1), -EBUSY);
	EXPECT_EQ(held.size(), 1u);
	EXPECT_EQ(ktcp_mib("TCPSpuriousRtxHostQueues") - spurious, 1u);
	// Held back is not a failed transmission, so the failure counter stays put.
	EXPECT_EQ(ktcp_mib("TCPRetransFail"), fail);
	release_held();
	EXPECT_EQ(tcp_retransmit_and_mark(s.sk, s.queue()[0], 1), 0) << "the device let the copy go";
	release_held();
}

TEST(tcp_retransmit, the_lost_walk_stops_where_the_small_queue_limit_holds_and_resumes_there)
{
	ktcp_sender s;
	inet_csk(s.sk)->icsk_af_ops = holding_ops();
	// Leaves room for all four segments, so that the small-queue limit is what stops the walk and
	// not the congestion window.
	s.tp->snd_cwnd = 10;
	for (int i = 0; i < 4; i++)
		s.add({I + 1000u * i, I + 1000u * (i + 1), 1, TCPCB_LOST});
	auto q = s.queue();
	// A limit of one copy, doubled for the walk: the third copy would exceed it.
	setting lob(&init_net.ipv4.sysctl_tcp_limit_output_bytes, (int)q[0]->truesize);
	// As its callers do, the walk runs with the socket held.
	lock_sock(s.sk);
	tcp_retransmit_lost(s.sk);
	ASSERT_EQ(held.size(), 2u);
	EXPECT_EQ(TCP_SKB_CB(held[1])->seq, I + 1000);
	// The hint remembers the first segment not sent, and the walk continues from there.
	EXPECT_EQ(s.tp->retransmit_skb_hint, q[2]);
	EXPECT_EQ(s.tp->retrans_out, 2u);
	EXPECT_TRUE(test_bit(0, &s.sk->sk_tsq_flags)) << "throttled: the completion resumes us";

	// The device frees the copies; the resumed walk starts at the segment held back and sends nothing twice.
	unsigned long retrans = ktcp_mib("RetransSegs");
	// The copies are freed while the socket is still held. The first tick gives the completion
	// work a chance to run in that state; the second lets the resumed walk run after the socket is
	// released.
	release_held();
	ktest_tick(1);
	release_sock(s.sk);
	ktest_tick(1);
	std::vector<u32> seqs;
	for (struct sk_buff *skb : held)
		seqs.push_back(TCP_SKB_CB(skb)->seq);
	// Only the set of segments matters here, not the order in which they were sent.
	std::sort(seqs.begin(), seqs.end());
	EXPECT_EQ(seqs, (std::vector<u32>{I + 2000, I + 3000}));
	EXPECT_EQ(ktcp_mib("RetransSegs") - retrans, 2u);
	EXPECT_EQ(s.tp->retrans_out, 4u);
	release_held();
	EXPECT_TRUE(s.consistent());
}

TEST(tcp_retransmit, a_tail_probe_of_a_two_mss_segment_sends_its_last_mss_alone)
{
	ktcp_sender s;
	s.add({I, I + 2000, 2});
	unsigned long probes = ktcp_mib("TCPLossProbes");
	// As if the probe timer had just fired; the probe must replace this with the retransmission
	// timer.
	inet_csk(s.sk)->icsk_pending = ICSK_TIME_LOSS_PROBE;
	tcp_send_tail_probe(s.sk);
	auto p = sent();
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].seq, I + 1000);
	EXPECT_EQ(p[0].len, 1000u);
	EXPECT_EQ(lengths(s), (std::vector<u32>{1000, 1000}));
	// The end of the data in flight. While it is set, a probe is outstanding, and that is what
	// keeps the second call from sending another.
	EXPECT_EQ(s.tp->tlp_high_seq, I + 2000);
	EXPECT_EQ(s.tp->tlp_retrans, 1);
	EXPECT_EQ(s.tp->retrans_out, 0u) << "a probe is not a repair";
	EXPECT_EQ(ktcp_mib("TCPLossProbes") - probes, 1u);
	EXPECT_EQ(inet_csk(s.sk)->icsk_pending, ICSK_TIME_RETRANS);

	// One probe per episode: the next timer only re-arms the RTO.
	ktcp_captured().clear();
	tcp_send_tail_probe(s.sk);
	EXPECT_TRUE(sent().empty());
	EXPECT_EQ(ktcp_mib("TCPLossProbes") - probes, 1u);
}

// A byte below SND.UNA is one the peer already has, so it changes nothing there and only draws an
// ACK with the current window. Once the window is open, real data serves as the probe and the
// keepalive counter stays still.
TEST(tcp_probe, wakeup_probes_send_data_when_the_window_allows_else_an_old_byte)
{
	struct row {
		const char *what;
		u32 unsent;
		u32 wnd;
		u32 urgent;
		std::vector<u32> seqs;
		u32 data;
		unsigned long counted;
	} rows[] = {
		{"nothing queued: one ACK on the byte before SND.UNA", 0, 0, 0, {I - 1}, 0, 1},
		{"urgent data pending: its pointer first, then the old byte", 0, 0, 10, {I, I - 1}, 0, 2},
		{"zero window over queued data: the old byte", 1500, 0, 0, {I - 1}, 0, 1},
		{"the window opened by 1000: that much of the head goes", 1500, 1000, 0, {I}, 1000, 0},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		s.tp->snd_wnd = r.wnd;
		// An urgent pointer beyond SND.UNA is still unacknowledged and gets a packet of its own at
		// SND.UNA, which makes two counted probes.
		s.tp->snd_up = I + r.urgent;
		if (r.unsent)
			queue_unsent(s, r.unsent);
		unsigned long before = ktcp_mib("TCPKeepAlive");
		EXPECT_EQ(tcp_send_wakeup_probe(s.sk, ext_mib::TCPKeepAlive), 0);
		auto p = sent();
		ASSERT_EQ(p.size(), r.seqs.size());
		for (size_t i = 0; i < p.size(); i++) {
			EXPECT_EQ(p[i].seq, r.seqs[i]);
			EXPECT_EQ(p[i].flags & TCPHDR_ACK, TCPHDR_ACK);
		}
		EXPECT_EQ(p.back().len, r.data);
		EXPECT_EQ(ktcp_mib("TCPKeepAlive") - before, r.counted);
		// Of the 1500 bytes queued, the window lets 1000 go; the head is split and 500 remain
		// unsent.
		if (r.data) {
			EXPECT_TRUE(p[0].flags & TCPHDR_PSH);
			EXPECT_EQ(s.tp->snd_nxt, I + r.data);
			EXPECT_EQ(s.tp->packets_out, 1u);
			EXPECT_EQ(TCP_SKB_CB(tcp_send_head(s.sk))->seq, I + r.data) << "the rest waits";
		}
	}
}

// Times are in ticks of 10 ms. The back-off is raised first and then applied: an RTO of 2 counts
// as 20, back-off 2 becomes 3, and 20 << 3 gives 160 ticks. After a local drop the peer has seen
// nothing, so the back-off stays and the retry comes after 50 ticks.
TEST(tcp_probe, zero_window_probes_back_off_to_the_cap_and_a_local_drop_retries_soon)
{
	struct row {
		const char *what;
		u32 rto;
		u8 backoff;
		int xmit_result;
		unsigned long timeout;
		u8 backoff_after;
	} rows[] = {
		{"back-off 12: max(RTO, 200 ms) << 10, capped at 120 s", 10, 11, 0, 12000, 12},
		{"a small RTO counts as 200 ms", 2, 2, 0, 20 << 3, 3},
		{"back-off 3 of a 3 s RTO", 300, 2, 0, 300 << 3, 3},
		{"the back-off stops at tcp_retries2", 300, 15, 0, 12000, 15},
		{"held by a local queue: 0.5 s, no back-off", 300, 2, 1, 50, 2},
	};
	for (const auto &r : rows) {
		SCOPED_TRACE(r.what);
		ktcp_sender s;
		struct inet_connection_sock *icsk = inet_csk(s.sk);
		s.tp->snd_wnd = 0;
		queue_unsent(s, 1000);
		icsk->icsk_rto = r.rto;
		icsk->icsk_backoff = r.backoff;
		ktcp_captured().result = r.xmit_result;
		unsigned long probes = ktcp_mib("TCPWinProbe");
		tcp_send_zero_window_probe(s.sk);
		EXPECT_EQ(ktcp_mib("TCPWinProbe") - probes, 1u);
		EXPECT_EQ(icsk->icsk_pending, ICSK_TIME_PROBE0);
		EXPECT_EQ(icsk->icsk_timeout - jiffies, r.timeout);
		EXPECT_EQ(icsk->icsk_backoff, r.backoff_after);
		// A probe dropped locally counts as well, as the last row shows.
		EXPECT_EQ(icsk->icsk_probes_out, 1);
	}
}

// With a segment in flight its ACK will report the window, so probing is not needed even though
// unsent data waits behind a zero window. The probe state is cleared and no timer is set.
TEST(tcp_probe, zero_window_probing_ends_once_data_is_in_flight)
{
	ktcp_sender s;
	struct inet_connection_sock *icsk = inet_csk(s.sk);
	s.add_run(1);
	queue_unsent(s, 1000);
	s.tp->snd_wnd = 0;
	icsk->icsk_backoff = 4;
	icsk->icsk_probes_out = 3;
	icsk->icsk_probes_tstamp = tcp_jiffies32();
	icsk->icsk_pending = 0;
	tcp_send_zero_window_probe(s.sk);
	EXPECT_EQ(icsk->icsk_backoff, 0);
	EXPECT_EQ(icsk->icsk_probes_out, 0);
	EXPECT_EQ(icsk->icsk_probes_tstamp, 0u);
	EXPECT_EQ(icsk->icsk_pending, 0);
}

TEST(tcp_retransmit, a_split_refuses_past_the_segment_and_in_the_middle_of_an_overgrown_queue)
{
	ktest_expect_warning("net/ipv4/tcp_output.cpp:");
	ktcp_sender s;
	s.add({{I, I + 2000, 2}, {I + 2000, I + 4000, 2}, {I + 4000, I + 6000, 2}});
	auto q = s.queue();
	// A cut at 2001 lies past the 2000 bytes of the segment.
	EXPECT_EQ(tcp_split_skb(s.sk, TCP_FRAG_IN_RTX_QUEUE, q[1], 2001, 1000, GFP_ATOMIC), -EINVAL);
	// Half the queued bytes above the send buffer plus 131,968: only the ends may still be cut.
	int queued = s.sk->sk_wmem_queued;
	s.sk->sk_sndbuf = 1000;
	// 265938 in total; half of it is 132969, one more than the limit of 1000 + 131968, so this is
	// the smallest even value that is refused.
	s.sk->sk_wmem_queued = 2 * (1000 + 131968) + 2;
	unsigned long big = ktcp_mib("TCPWqueueTooBig");
	EXPECT_EQ(tcp_split_skb(s.sk, TCP_FRAG_IN_RTX_QUEUE, q[1], 1000, 1000, GFP_ATOMIC), -ENOMEM);
	EXPECT_EQ(ktcp_mib("TCPWqueueTooBig") - big, 1u);
	EXPECT_EQ(lengths(s), (std::vector<u32>{2000, 2000, 2000}));
	// The same cut passes at the tail of the queue, so the limit alone does not forbid splitting.
	EXPECT_EQ(tcp_split_skb(s.sk, TCP_FRAG_IN_RTX_QUEUE, q[2], 1000, 1000, GFP_ATOMIC), 0);
	// Takes the artificial value out again but keeps what the successful split added, so that the
	// accounting balances at teardown.
	s.sk->sk_wmem_queued += queued - (2 * (1000 + 131968) + 2);
	EXPECT_EQ(lengths(s), (std::vector<u32>{2000, 2000, 1000, 1000}));
	EXPECT_TRUE(s.consistent());
}

TEST(tcp_retransmit, the_acknowledged_head_of_a_segment_is_not_sent_again)
{
	ktest_expect_warning("net/ipv4/tcp_output.cpp:");
	ktcp_sender s;
	s.add({I, I + 2000, 2});
	// Half of the first MSS is acknowledged. The segment is trimmed in the queue itself, which
	// leaves 2000 - 500 = 1500 bytes starting at I + 500.
	s.tp->snd_una = I + 500;
	ASSERT_EQ(tcp_retransmit_segment(s.sk, s.queue()[0], 2), 0);
	auto p = sent();
	ASSERT_EQ(p.size(), 1u);
	EXPECT_EQ(p[0].seq, I + 500);
	EXPECT_EQ(p[0].len, 1500u);
	EXPECT_EQ(TCP_SKB_CB(s.queue()[0])->seq, I + 500);
	EXPECT_EQ(s.queue()[0]->len, 1500u);
	// A segment wholly below SND.UNA is a fault of the caller.
	s.tp->snd_una = I + 2000;
	EXPECT_EQ(tcp_retransmit_segment(s.sk, s.queue()[0], 1), -EINVAL);
	// Puts SND.UNA back below the queued segment before the fixture is torn down.
	s.tp->snd_una = I;
}

} // namespace
