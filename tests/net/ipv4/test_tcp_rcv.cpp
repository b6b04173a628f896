// Receiving TCP data: in-order and out-of-order placement with SACK and
// D-SACK blocks, memory limits, FIN and urgent data, and the receive-side
// ACK decisions (quick ACKs, delayed-ACK timeout, segment-size estimate,
// ACK compression, buffer auto-tuning).
#include <vector>

#include "ktest.h"
#include "support/kboot.h"
#include "support/klog.h"
#include "support/fake_netdev.h"
#include "support/ktcp_receiver.h"
#include <net/tcp.h>
#include <net/inet_connection_sock.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/skbuff.h>
#include <zelvo/socket.h>
#include <zelvo/uio.h>

namespace {
struct time_wait_call {
	struct sock *sk;
	int state;
	int timeo;
};
std::vector<time_wait_call> time_waits;
} // namespace

extern "C" void __real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r);
extern "C" void __wrap__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(struct sk_buff *skb, enum skb_drop_reason r)
{
	ktcp_drops().push_back(r);
	__real__Z16kfree_skb_reasonP7sk_buff15skb_drop_reason(skb, r);
}
extern "C" void __real__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo);
extern "C" void __wrap__Z13tcp_time_waitP4sockii(struct sock *sk, int state, int timeo)
{
	time_waits.push_back({sk, state, timeo});
	__real__Z13tcp_time_waitP4sockii(sk, state, timeo);
}

namespace {

using blocks = std::vector<std::pair<u32, u32>>;
constexpr u32 S = ktcp_receiver::irs;

struct tcp_rcv : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	void SetUp() override { time_waits.clear(); }
};

TEST_F(tcp_rcv, in_order_data_coalesces_and_advances)
{
	ktcp_receiver r;
	u64 before = r.tp->bytes_received;
	unsigned long coalesced = ktcp_mib("TCPRcvCoalesce");

	r.data(S, 500);
	r.data(S + 500, 700);
	EXPECT_EQ(r.tp->rcv_nxt, S + 1200);
	EXPECT_EQ(r.tp->bytes_received - before, 1200u);
	EXPECT_TRUE(r.queue_holds(S, S + 1200));
	EXPECT_EQ(skb_queue_len(&r.sk->sk_receive_queue), 1u);
	EXPECT_EQ(ktcp_mib("TCPRcvCoalesce") - coalesced, 1u);
	EXPECT_TRUE(ktcp_drops().empty());
}

// Segments the window or the sequence space refuse: the reason, the counters, the D-SACK, quick ACKs.
TEST_F(tcp_rcv, refused_segments)
{
	struct row {
		const char *name;
		u32 seq, len;
		u8 flags;
		u32 rcv_wnd;
		enum skb_drop_reason reason;
		const char *counter;
		bool dsack;
	};
	const row rows[] = {
		{"zero window at rcv_nxt", S, 100, TCPHDR_ACK, 0, DROP_REASON_TCP_ZEROWINDOW, "TCPZeroWindowDrop", false},
		{"bare FIN, zero window", S, 0, TCPHDR_ACK | TCPHDR_FIN, 0, DROP_REASON_TCP_ZEROWINDOW, "TCPZeroWindowDrop",
		 false},
		{"acknowledged data again", S - 300, 200, TCPHDR_ACK, 65535, DROP_REASON_TCP_OLD_DATA, "DelayedACKLost", true},
		{"beyond the window", S + 65535, 100, TCPHDR_ACK, 65535, DROP_REASON_TCP_OVERWINDOW, nullptr, false},
		{"partly old, zero window", S - 100, 200, TCPHDR_ACK, 0, DROP_REASON_TCP_ZEROWINDOW, "TCPZeroWindowDrop", true},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.name);
		ktcp_receiver r;
		r.tp->rcv_wnd = c.rcv_wnd;
		inet_csk(r.sk)->icsk_ack.quick = 0;
		inet_csk(r.sk)->icsk_ack.pingpong = 1;
		unsigned long cnt = c.counter ? ktcp_mib(c.counter) : 0;
		int drops = atomic_read(&r.sk->sk_drops);

		r.data(c.seq, c.len, c.flags);
		EXPECT_TRUE(r.dropped(c.reason));
		EXPECT_EQ(atomic_read(&r.sk->sk_drops), drops + 1);
		if (c.counter)
			EXPECT_EQ(ktcp_mib(c.counter) - cnt, 1u);
		EXPECT_EQ(r.tp->rcv_nxt, S);
		EXPECT_TRUE(skb_queue_empty(&r.sk->sk_receive_queue));
		EXPECT_EQ(r.sk->skc_state, SK_ST_ESTABLISHED) << "a refused FIN changes nothing";
		EXPECT_GT(inet_csk(r.sk)->icsk_ack.quick, 0) << "quick-ACK mode";
		EXPECT_EQ(inet_csk(r.sk)->icsk_ack.pingpong, 0);
		EXPECT_EQ(r.tp->rx_opt.dsack, c.dsack ? 1 : 0);
		if (c.dsack)
			EXPECT_EQ(r.tp->duplicate_sack[0].start_seq, c.seq);
		if (c.reason == DROP_REASON_TCP_OLD_DATA) {
			EXPECT_EQ(r.tp->duplicate_sack[0].end_seq, c.seq + c.len) << "the whole segment";
			tcp_ack_snd_check(r.sk);
			EXPECT_EQ(r.acks(), 1u) << "answered at once";
		}
	}
}

TEST_F(tcp_rcv, partly_old_segment_queues_the_new_part)
{
	ktcp_receiver r;
	r.data(S, 300);
	r.data(S + 100, 400);
	EXPECT_EQ(r.tp->rcv_nxt, S + 500);
	EXPECT_EQ(r.tp->rx_opt.dsack, 1);
	EXPECT_EQ(r.tp->duplicate_sack[0].start_seq, S + 100);
	EXPECT_EQ(r.tp->duplicate_sack[0].end_seq, S + 300);
}

TEST_F(tcp_rcv, no_dsack_block_when_the_namespace_turns_them_off)
{
	init_net.ipv4.sysctl_tcp_dsack = 0;
	ktcp_receiver r;
	r.data(S, 300);
	r.data(S + 100, 400);
	EXPECT_EQ(r.tp->rcv_nxt, S + 500) << "the new part is still taken";
	EXPECT_EQ(r.tp->rx_opt.dsack, 0);
	init_net.ipv4.sysctl_tcp_dsack = 1;
}

TEST_F(tcp_rcv, five_holes_keep_four_blocks_newest_first)
{
	ktcp_receiver r;
	for (u32 i = 1; i <= 5; i++)
		r.data(S + i * 1000, 100);
	EXPECT_EQ(r.sacks(), (blocks{{S + 5000, S + 5100}, {S + 4000, S + 4100}, {S + 3000, S + 3100}, {S + 2000, S + 2100}}));
	EXPECT_EQ(r.ofo().size(), 5u);
	EXPECT_EQ(r.tp->rcv_nxt, S);

	// A held compressed ACK describes the old order: extending the third block sends it first.
	r.tp->compressed_ack = 3;
	unsigned long comp = ktcp_mib("TCPAckCompressed");
	r.data(S + 3100, 100);
	EXPECT_EQ(r.tp->compressed_ack, 0);
	EXPECT_EQ(r.acks(), 1u);
	EXPECT_EQ(ktcp_mib("TCPAckCompressed") - comp, 2u);
	EXPECT_EQ(r.sacks(), (blocks{{S + 3000, S + 3200}, {S + 5000, S + 5100}, {S + 4000, S + 4100}, {S + 2000, S + 2100}}));
	EXPECT_EQ(r.ofo().size(), 5u) << "coalesced into its neighbour";
}

TEST_F(tcp_rcv, bridging_segment_merges_blocks)
{
	ktcp_receiver r;
	r.data(S + 1000, 100);
	r.data(S + 1200, 100);
	r.data(S + 1100, 100);
	EXPECT_EQ(r.sacks(), (blocks{{S + 1000, S + 1300}}));
}

// Out-of-order data already held: dropped "TCP_OFOMERGE" and reported by D-SACK.
TEST_F(tcp_rcv, ofo_overlaps)
{
	{
		ktcp_receiver r;
		r.data(S + 1000, 500);
		unsigned long merge = ktcp_mib("TCPOFOMerge");
		r.data(S + 1100, 200);
		EXPECT_TRUE(r.dropped(DROP_REASON_TCP_OFOMERGE));
		EXPECT_EQ(ktcp_mib("TCPOFOMerge") - merge, 1u);
		EXPECT_EQ(r.tp->rx_opt.dsack, 1);
		EXPECT_EQ(r.tp->duplicate_sack[0].start_seq, S + 1100);
		EXPECT_EQ(r.tp->duplicate_sack[0].end_seq, S + 1300);
		EXPECT_EQ(r.ofo(), (blocks{{S + 1000, S + 1500}}));
	}
	{
		// A segment covering two queued ones replaces both.
		ktcp_receiver r;
		r.data(S + 1000, 100);
		r.data(S + 1200, 100);
		r.data(S + 3000, 100);
		r.data(S + 1000, 400);
		EXPECT_EQ(r.ofo(), (blocks{{S + 1000, S + 1400}, {S + 3000, S + 3100}}));
		EXPECT_EQ(r.tp->duplicate_sack[0].start_seq, S + 1000);
		// The second covered range is disjoint from the pending D-SACK block: not added.
		EXPECT_EQ(r.tp->duplicate_sack[0].end_seq, S + 1100);
		EXPECT_EQ(r.sacks(), (blocks{{S + 1000, S + 1400}, {S + 3000, S + 3100}}));
	}
}

TEST_F(tcp_rcv, filling_the_hole_moves_everything_and_acks_now)
{
	ktcp_receiver r;
	r.data(S + 500, 500);
	r.data(S + 1000, 500);
	r.data(S + 3000, 100);
	inet_csk(r.sk)->icsk_ack.quick = 0;
	inet_csk(r.sk)->icsk_ack.pingpong = 1;
	r.data(S, 500);
	EXPECT_EQ(r.tp->rcv_nxt, S + 1500);
	EXPECT_TRUE(r.queue_holds(S, S + 1500));
	EXPECT_EQ(r.ofo(), (blocks{{S + 3000, S + 3100}}));
	EXPECT_EQ(r.sacks(), (blocks{{S + 3000, S + 3100}}));
	r.data(S + 1500, 1500);
	EXPECT_TRUE(r.ofo().empty());
	EXPECT_EQ(r.tp->rx_opt.num_sacks, 0);
	EXPECT_TRUE(r.queue_holds(S, S + 3100));
	EXPECT_TRUE(inet_csk(r.sk)->icsk_ack.pending & TCP_ACK_NOW);
	tcp_ack_snd_check(r.sk);
	EXPECT_EQ(r.acks(), 1u);
}

TEST_F(tcp_rcv, full_buffer_drops_the_incoming_segment_above_all)
{
	ktcp_receiver r;
	r.data(S + 1000, 1000);
	r.data(S + 3000, 1000);
	blocks held = r.ofo();
	r.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	r.sk->sk_rcvbuf = sk_rmem_alloc_get(r.sk) - 1;
	unsigned long ofodrop = ktcp_mib("TCPOFODrop");
	r.data(S + 5000, 1000);
	EXPECT_TRUE(r.dropped(DROP_REASON_PROTO_MEM));
	EXPECT_FALSE(r.dropped(DROP_REASON_TCP_OFO_QUEUE_PRUNE));
	EXPECT_EQ(ktcp_mib("TCPOFODrop") - ofodrop, 1u);
	EXPECT_EQ(r.ofo(), held);
}

TEST_F(tcp_rcv, full_buffer_prunes_ofo_above_an_incoming_segment)
{
	ktcp_receiver r;
	r.data(S + 1000, 1000);
	r.data(S + 3000, 1000);
	r.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	r.sk->sk_rcvbuf = sk_rmem_alloc_get(r.sk) - 1;
	unsigned long pruned = ktcp_mib("OfoPruned");
	r.data(S + 2000, 500);
	EXPECT_TRUE(r.dropped(DROP_REASON_TCP_OFO_QUEUE_PRUNE));
	EXPECT_EQ(ktcp_mib("OfoPruned") - pruned, 1u);
	EXPECT_EQ(r.ofo().front().first, S + 1000);
	for (auto &b : r.ofo())
		EXPECT_NE(b.first, S + 3000u);
}

TEST_F(tcp_rcv, full_in_order_queue_drops_but_empty_one_takes_it)
{
	ktcp_receiver r;
	r.data(S, 1000);
	r.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	r.sk->sk_rcvbuf = 1;
	unsigned long qdrop = ktcp_mib("TCPRcvQDrop");
	r.data(S + 1000, 1000);
	EXPECT_TRUE(r.dropped(DROP_REASON_PROTO_MEM));
	EXPECT_EQ(ktcp_mib("TCPRcvQDrop") - qdrop, 1u);
	EXPECT_TRUE(inet_csk(r.sk)->icsk_ack.pending & ICSK_ACK_NOMEM);
	EXPECT_EQ(r.tp->rcv_nxt, S + 1000);

	ktcp_receiver e;
	e.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	e.sk->sk_rcvbuf = 1;
	e.data(S, 1000);
	EXPECT_EQ(e.tp->rcv_nxt, S + 1000) << "forced charge on an empty queue";
	EXPECT_TRUE(e.queue_holds(S, S + 1000));
}

TEST_F(tcp_rcv, collapse_keeps_the_bytes)
{
	ktcp_receiver r;
	// Small segments waste their buffers' space: collapsing packs them.
	for (u32 i = 0; i < 40; i++)
		r.data(S + 20000 + i * 100, 100);
	r.data(S + 60000, 100);
	ASSERT_GT(r.ofo().size(), 2u);
	int before = sk_rmem_alloc_get(r.sk);
	unsigned long collapsed = ktcp_mib("TCPRcvCollapsed");
	tcp_collapse_ofo_queue(r.sk);
	EXPECT_LT(sk_rmem_alloc_get(r.sk), before);
	EXPECT_GT(ktcp_mib("TCPRcvCollapsed"), collapsed);
	EXPECT_EQ(r.ofo(), (blocks{{S + 20000, S + 23840}, {S + 23840, S + 24000}, {S + 60000, S + 60100}}));
	r.data(S, 20000);
	EXPECT_TRUE(r.queue_holds(S, S + 24000));
}

// FIN by state: the next state, an ACK where the peer must hear one, the hand-over in FIN-WAIT-2.
TEST_F(tcp_rcv, fin_by_state)
{
	struct row {
		int state, next;
		size_t acks;
	};
	const row rows[] = {
		{SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT, 0},
		{SK_ST_FIN_WAIT1, SK_ST_CLOSING, 1},
		{SK_ST_FIN_WAIT2, SK_ST_CLOSE, 1},
		{SK_ST_CLOSE_WAIT, SK_ST_CLOSE_WAIT, 0},
	};
	for (const row &c : rows) {
		SCOPED_TRACE(c.state);
		time_waits.clear();
		ktcp_receiver r;
		r.sk->skc_state = c.state;
		r.data(S + 2000, 100);
		r.data(S, 100, TCPHDR_ACK | TCPHDR_FIN);
		EXPECT_EQ(r.sk->skc_state, c.next);
		EXPECT_EQ(r.tp->rcv_nxt, S + 101);
		EXPECT_TRUE(r.sk->sk_shutdown & SK_RCV_SHUTDOWN);
		EXPECT_TRUE(r.ofo().empty()) << "data after the FIN goes";
		EXPECT_EQ(r.tp->rx_opt.num_sacks, 0);
		EXPECT_EQ(r.acks(), c.acks);
		if (c.state == SK_ST_FIN_WAIT2) {
			ASSERT_EQ(time_waits.size(), 1u);
			EXPECT_EQ(time_waits[0].state, SK_ST_TIME_WAIT);
			EXPECT_EQ(time_waits[0].timeo, 0);
		} else {
			EXPECT_TRUE(time_waits.empty());
		}
		if (c.state == SK_ST_ESTABLISHED)
			EXPECT_EQ(inet_csk(r.sk)->icsk_ack.pingpong, 1);
	}
}

TEST_F(tcp_rcv, urgent_pointer_marks_its_byte)
{
	struct row {
		int stdurg;
		u16 ptr;
		u32 urg_seq;
	};
	for (const row &c : {row{0, 1, S}, row{1, 1, S + 1}, row{0, 10, S + 9}}) {
		SCOPED_TRACE(c.ptr);
		ktcp_receiver r;
		init_net.ipv4.sysctl_tcp_stdurg = c.stdurg;
		struct sk_buff *skb = r.build({S, 100, TCPHDR_ACK | TCPHDR_URG, 65535, c.ptr});
		tcp_urg(r.sk, skb, tcp_hdr(skb));
		EXPECT_EQ(r.tp->urg_seq, c.urg_seq);
		EXPECT_EQ(r.tp->urg_data, TCP_URG_VALID | ktcp_receiver::byte_at(c.urg_seq));
		EXPECT_EQ(r.tp->pred_flags, 0u);
		tcp_data_queue(r.sk, skb);
		init_net.ipv4.sysctl_tcp_stdurg = 0;
	}
	// A pointer the reader already passed is ignored.
	ktcp_receiver r;
	r.tp->copied_seq = r.tp->rcv_nxt = S + 200;
	struct sk_buff *skb = r.build({S + 200, 10, TCPHDR_ACK | TCPHDR_URG, 65535, 0});
	TCP_SKB_CB(skb)->seq = S + 200;
	put_unaligned_be32(S + 50, skb_transport_header(skb) + 4);
	tcp_urg(r.sk, skb, tcp_hdr(skb));
	EXPECT_EQ(r.tp->urg_data, 0);
	kfree_skb(skb);
}

TEST_F(tcp_rcv, repair_queue_injects_at_rcv_nxt)
{
	ktcp_receiver r;
	for (size_t size : {(size_t)300, (size_t)9000}) {
		SCOPED_TRACE(size);
		u32 start = r.tp->rcv_nxt;
		std::vector<u8> buf(size);
		for (size_t i = 0; i < size; i++)
			buf[i] = ktcp_receiver::byte_at(start + (u32)i);
		struct kvec kv = {buf.data(), size};
		struct msghdr msg = {};
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &kv, 1, size);
		EXPECT_EQ(tcp_send_rcvq(r.sk, &msg, size), (int)size);
		EXPECT_EQ(r.tp->rcv_nxt, start + (u32)size);
	}
	EXPECT_TRUE(r.queue_holds(S, S + 9300));
	struct msghdr empty = {};
	EXPECT_EQ(tcp_send_rcvq(r.sk, &empty, 0), 0);
}

/* ---- ACK scheduling ---- */

TEST_F(tcp_rcv, first_data_sets_ato_and_quick_budget)
{
	struct row {
		u32 rcv_wnd;
		u8 quick;
	};
	for (const row &c : {row{65535, 16}, row{8000, 4}, row{1000, 2}}) {
		SCOPED_TRACE(c.rcv_wnd);
		ktcp_receiver r;
		inet_csk(r.sk)->icsk_ack.ato = 0;
		inet_csk(r.sk)->icsk_ack.quick = 0;
		r.tp->rcv_wnd = c.rcv_wnd;
		r.data(S, 100);
		EXPECT_EQ(inet_csk(r.sk)->icsk_ack.ato, (u32)TCP_ATO_MIN);
		EXPECT_EQ(inet_csk(r.sk)->icsk_ack.quick, c.quick);
		EXPECT_TRUE(inet_csk(r.sk)->icsk_ack.pending & ICSK_ACK_SCHED);
	}
}

TEST_F(tcp_rcv, close_arrivals_drive_ato_down)
{
	ktcp_receiver r;
	struct inet_connection_sock *icsk = inet_csk(r.sk);
	icsk->icsk_ack.ato = 20;
	icsk->icsk_rto = 100;
	u32 seq = S;
	std::vector<u32> atos;
	for (int i = 0; i < 5; i++) {
		icsk->icsk_ack.lrcvtime = (u32)jiffies - 2;
		r.data(seq, 100);
		seq += 100;
		atos.push_back(icsk->icsk_ack.ato);
	}
	EXPECT_EQ(atos, (std::vector<u32>{12, 8, 6, 5, 4}));
	// A gap beyond the RTO refills the quick budget.
	icsk->icsk_ack.quick = 0;
	icsk->icsk_ack.lrcvtime = (u32)jiffies - 200;
	r.data(seq, 100);
	EXPECT_GT(icsk->icsk_ack.quick, 0);
}

TEST_F(tcp_rcv, smaller_peer_mss_is_learnt_on_the_second_segment)
{
	ktcp_receiver r;
	r.tp->advmss = 1460;
	inet_csk(r.sk)->icsk_ack.rcv_mss = 1460;
	r.data(S, 1000);
	EXPECT_EQ(inet_csk(r.sk)->icsk_ack.last_seg_size, 1000);
	EXPECT_EQ(inet_csk(r.sk)->icsk_ack.rcv_mss, 1460);
	r.data(S + 1000, 1000);
	EXPECT_EQ(inet_csk(r.sk)->icsk_ack.rcv_mss, 1000);
}

TEST_F(tcp_rcv, oversized_offload_warning_once_and_only_at_the_mtu)
{
	const char *msg = "Driver has suspect GRO implementation";
	fake_netdev_boot();
	struct fake_netdev *fd = fake_netdev_create("gro0");
	ASSERT_TRUE(fd);
	fd->dev->mtu = 1500;
	{
		KlogCapture log;
		tcp_gro_warned = false;
		ktcp_receiver r;
		struct sk_buff *skb = r.build({S, 1200});
		skb->skb_iif = fd->dev->ifindex;
		tcp_data_queue(r.sk, skb);
		skb = r.build({S + 1200, 3000});
		skb->skb_iif = fd->dev->ifindex;
		tcp_data_queue(r.sk, skb);
		EXPECT_FALSE(log.contains(msg)) << "the first one was below the MTU";
		EXPECT_TRUE(tcp_gro_warned);
	}
	{
		KlogCapture log;
		tcp_gro_warned = false;
		ktcp_receiver r;
		struct sk_buff *skb = r.build({S, 1500});
		skb->skb_iif = fd->dev->ifindex;
		tcp_data_queue(r.sk, skb);
		EXPECT_TRUE(log.contains(std::string("TCP: gro0: ") + msg));
	}
	fake_netdev_destroy(fd);
}

TEST_F(tcp_rcv, duplicate_acks_then_compression)
{
	ktcp_receiver r;
	r.data(S + 1000, 100);
	struct inet_connection_sock *icsk = inet_csk(r.sk);
	icsk->icsk_ack.quick = 0;
	icsk->icsk_ack.pingpong = 1;
	r.tp->rcv_rtt_est.rtt_us = 800000;
	r.tp->srtt_us = 64000;
	ktcp_captured().clear();
	for (int i = 0; i < 4; i++)
		__tcp_ack_snd_check(r.sk, 1);
	EXPECT_EQ(r.acks(), 3u);
	EXPECT_EQ(r.tp->compressed_ack, 1);
	ASSERT_TRUE(hrtimer_is_queued(&r.tp->compressed_ack_timer));
	s64 left = hrtimer_get_remaining(&r.tp->compressed_ack_timer);
	// Due after 5 % of the 8 ms RTT, plus the slack the timer may take.
	s64 slack = init_net.ipv4.sysctl_tcp_comp_sack_slack_ns;
	EXPECT_LE(left - slack, 400000);
	EXPECT_GT(left - slack, 390000);
	int refs = refcount_read(&r.sk->skc_refcnt);
	tcp_sack_compress_send_ack(r.sk);
	EXPECT_EQ(refcount_read(&r.sk->skc_refcnt), refs - 1) << "the timer's reference goes with it";
	EXPECT_FALSE(hrtimer_is_queued(&r.tp->compressed_ack_timer));
	EXPECT_EQ(r.acks(), 4u);
}

TEST_F(tcp_rcv, receive_buffer_grows_only_on_more_read_per_rtt)
{
	ktcp_receiver r;
	r.sk->sk_rcvbuf = 100000;
	r.tp->rcv_rtt_est.rtt_us = 8 * 1000;
	r.tp->rcvq_space.space = 20000;
	r.tp->rcvq_space.seq = r.tp->copied_seq;
	tcp_mstamp_refresh(r.tp);
	r.tp->rcvq_space.time = r.tp->tcp_mstamp;
	ktest_clock_advance_ns(2000000);

	r.tp->copied_seq += 15000;
	tcp_rcv_space_adjust(r.sk);
	EXPECT_EQ(r.sk->sk_rcvbuf, 100000) << "read less than before";
	EXPECT_EQ(r.tp->rcvq_space.space, 20000u);

	ktest_clock_advance_ns(2000000);
	r.tp->copied_seq += 60000;
	tcp_rcv_space_adjust(r.sk);
	EXPECT_GT(r.sk->sk_rcvbuf, 100000);
	EXPECT_LE(r.sk->sk_rcvbuf, init_net.ipv4.sysctl_tcp_rmem[2]);
	EXPECT_EQ(r.tp->rcvq_space.space, 60000u);
	EXPECT_EQ((int)r.tp->window_clamp, tcp_win_from_space(r.sk, r.sk->sk_rcvbuf));

	// Without moderation the buffer stays, however much is read.
	init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 0;
	r.sk->sk_rcvbuf = 100000;
	const int before = r.sk->sk_rcvbuf;
	ktest_clock_advance_ns(2000000);
	r.tp->copied_seq += 120000;
	tcp_rcv_space_adjust(r.sk);
	EXPECT_EQ(r.sk->sk_rcvbuf, before);
	init_net.ipv4.sysctl_tcp_moderate_rcvbuf = 1;

	// A buffer the user set stays.
	r.sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	int set = r.sk->sk_rcvbuf;
	ktest_clock_advance_ns(2000000);
	r.tp->copied_seq += 200000;
	tcp_rcv_space_adjust(r.sk);
	EXPECT_EQ(r.sk->sk_rcvbuf, set);
}

} // namespace
