// The connection's receive side: subflow data in sequence, duplicates and
// the out-of-order tree, draining the tree across ack_seq, the window
// bound, reads with MSG_PEEK, the end-of-stream and error results of a
// read, and subflow errors reaching the connection.
#include "conn_fixture.h"
#include "support/kboot.h"
#include "support/ktask.h"
#include <uapi/errno.h>
#include <zelvo/timekeeping.h>

namespace {

struct mptcp_recv : mptcp_conn_fixture {
	struct sock *ssk = nullptr;
	void SetUp() override
	{
		mptcp_conn_fixture::SetUp();
		ssk = subflow(true);
	}
	int read(void *buf, size_t len, int flags)
	{
		struct msghdr msg = {};
		struct kvec v = {buf, len};
		int addr_len = 0;
		iov_iter_kvec(&msg.msg_iter, ITER_DEST, &v, 1, len);
		return sk->skc_prot->recvmsg(sk, &msg, len, flags, &addr_len);
	}
};

TEST_F(mptcp_recv, in_sequence_data_advances_ack_seq_and_old_data_is_dropped_whole)
{
	unsigned long dup = count(MPTCP_CNT_DuplicateData);
	deliver(ssk, ISN, 100);
	EXPECT_EQ(msk->ack_seq, ISN + 100);
	EXPECT_EQ(msk->bytes_received, 100u);
	ASSERT_EQ(in_sequence().size(), 1u);
	EXPECT_EQ(in_sequence()[0].first, ISN);

	// Starts before ack_seq and ends after it: still dropped as a whole.
	deliver(ssk, ISN + 90, 20);
	EXPECT_EQ(msk->ack_seq, ISN + 100);
	EXPECT_EQ(msk->bytes_received, 100u);
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dup + 1);
	EXPECT_TRUE(ooo().empty());
	EXPECT_EQ(tcp_sk(ssk)->copied_seq, 120u) << "the subflow's bytes were consumed";
}

TEST_F(mptcp_recv, the_tree_drains_across_ack_seq_with_the_overlap_as_offset)
{
	unsigned long dup = count(MPTCP_CNT_DuplicateData), ofo = count(MPTCP_CNT_OFOQueue);
	deliver(ssk, ISN + 2, 5, 'a');  // [2, 7): wholly below the coming ack_seq
	deliver(ssk, ISN + 10, 20, 'b'); // [10, 30): straddles it
	EXPECT_EQ(count(MPTCP_CNT_OFOQueue), ofo + 2);
	EXPECT_EQ(ooo(), (std::vector<std::pair<u64, u64>>{{ISN + 2, ISN + 7}, {ISN + 10, ISN + 30}}));
	EXPECT_EQ(msk->ack_seq, ISN);

	deliver(ssk, ISN, 15, 'c');
	EXPECT_EQ(msk->ack_seq, ISN + 15);
	EXPECT_TRUE(__mptcp_ofo_queue(msk));
	EXPECT_TRUE(ooo().empty());
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dup + 1) << "the buffer ending before ack_seq";
	EXPECT_EQ(msk->ack_seq, ISN + 30);
	EXPECT_EQ(msk->bytes_received, 30u);

	// Read it all out: the straddling buffer gives only its 15 new bytes.
	char buf[64] = {};
	EXPECT_EQ(read(buf, sizeof(buf), MSG_DONTWAIT), 30);
	EXPECT_EQ(std::string(buf, 30), std::string(15, 'c') + std::string(15, 'b'));
	EXPECT_EQ(msk->bytes_consumed, 30u);
}

TEST_F(mptcp_recv, a_longer_buffer_with_the_same_start_replaces_the_node)
{
	unsigned long dup = count(MPTCP_CNT_DuplicateData);
	deliver(ssk, ISN + 10, 10);
	deliver(ssk, ISN + 40, 10);
	deliver(ssk, ISN + 10, 20);
	EXPECT_EQ(ooo(), (std::vector<std::pair<u64, u64>>{{ISN + 10, ISN + 30}, {ISN + 40, ISN + 50}}));
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dup + 1);
	// Nothing new: dropped; one covering later nodes removes them.
	deliver(ssk, ISN + 12, 5);
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dup + 2);
	deliver(ssk, ISN + 5, 60);
	EXPECT_EQ(ooo(), (std::vector<std::pair<u64, u64>>{{ISN + 5, ISN + 65}}));
	EXPECT_EQ(count(MPTCP_CNT_DuplicateData), dup + 4);
}

TEST_F(mptcp_recv, data_beyond_the_announced_window_is_dropped)
{
	unsigned long nodss = count(MPTCP_CNT_NoDSSInWindow);
	atomic64_set(&msk->rcv_wnd_sent, (s64)(ISN + 100));
	deliver(ssk, ISN + 50, 50); // ends exactly at the edge
	deliver(ssk, ISN + 60, 41); // one past it
	EXPECT_EQ(ooo(), (std::vector<std::pair<u64, u64>>{{ISN + 50, ISN + 100}}));
	EXPECT_EQ(count(MPTCP_CNT_NoDSSInWindow), nodss + 1);
}

TEST_F(mptcp_recv, peek_changes_nothing_and_a_read_consumes)
{
	deliver(ssk, ISN, 10, 'p');
	__mptcp_move_skbs(msk);
	char buf[16] = {};
	EXPECT_EQ(read(buf, 4, MSG_PEEK | MSG_DONTWAIT), 4);
	struct sk_buff *skb = skb_peek(&msk->receive_queue);
	ASSERT_NE(skb, nullptr);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->offset, 0u);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->map_seq, ISN);
	EXPECT_EQ(msk->bytes_consumed, 0u);

	EXPECT_EQ(read(buf, 4, MSG_DONTWAIT), 4);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->offset, 4u);
	EXPECT_EQ(MPTCP_SKB_CB(skb)->map_seq, ISN + 4);
	EXPECT_EQ(msk->bytes_consumed, 4u);
	EXPECT_EQ(read(buf, 16, MSG_DONTWAIT), 6);
	EXPECT_TRUE(skb_queue_empty(&msk->receive_queue));
	EXPECT_EQ(msk->rmem_released, 0) << "returned in one step at release";
	EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
	EXPECT_EQ(msk->bytes_consumed, 10u);
	// A zero-length read copies nothing.
	EXPECT_EQ(read(buf, 0, MSG_DONTWAIT), 0);
}

TEST_F(mptcp_recv, reads_with_nothing_queued_report_the_connection_state)
{
	char buf[4];
	struct {
		int state;
		u8 shutdown;
		int sk_err;
		int want;
	} cases[] = {
		{SK_ST_ESTABLISHED, 0, 0, -EAGAIN},
		{SK_ST_ESTABLISHED, SK_RCV_SHUTDOWN, 0, 0},
		{SK_ST_ESTABLISHED, 0, ECONNRESET, -ECONNRESET},
		{SK_ST_CLOSE, 0, 0, -ENOTCONN},
		{SK_ST_LISTEN, 0, 0, -ENOTCONN},
	};
	for (auto &c : cases) {
		sk->skc_state = (u8)c.state;
		sk->sk_shutdown = c.shutdown;
		sk->sk_err = c.sk_err;
		EXPECT_EQ(read(buf, sizeof(buf), MSG_DONTWAIT), c.want) << c.state << " " << (int)c.shutdown;
		EXPECT_EQ(sk->sk_err, 0);
	}
	sk->skc_state = SK_ST_ESTABLISHED;
	sk->sk_shutdown = 0;
}

TEST_F(mptcp_recv, subflow_errors_reach_the_connection_only_while_connecting_or_fallen_back)
{
	ssk->sk_err = ECONNREFUSED;
	EXPECT_FALSE(__mptcp_subflow_error_report(sk, ssk));
	EXPECT_EQ(ssk->sk_err, 0) << "taken even when not propagated";
	EXPECT_EQ(sk->sk_err, 0);

	mptcp_set_state(sk, SK_ST_SYN_SENT);
	ssk->sk_err = ECONNREFUSED;
	ssk->skc_state = SK_ST_CLOSE;
	EXPECT_TRUE(__mptcp_subflow_error_report(sk, ssk));
	EXPECT_EQ(sk->sk_err, ECONNREFUSED);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	sk->sk_err = 0;

	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	ssk->skc_state = SK_ST_ESTABLISHED;
	ssk->sk_err = EPIPE;
	EXPECT_TRUE(__mptcp_subflow_error_report(sk, ssk));
	EXPECT_EQ(sk->sk_err, EPIPE);
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED) << "a subflow still open leaves the state";
	sk->sk_err = 0;

	// Connecting with the subflow still open, or closed but orphaned: the state stays.
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	struct {
		int ssk_state;
		bool dead;
	} keep[] = {{SK_ST_ESTABLISHED, false}, {SK_ST_CLOSE, true}};
	for (auto &c : keep) {
		mptcp_set_state(sk, SK_ST_SYN_SENT);
		ssk->skc_state = (u8)c.ssk_state;
		if (c.dead)
			sock_set_flag(sk, SK_FLAG_DEAD);
		ssk->sk_err = ETIMEDOUT;
		EXPECT_TRUE(__mptcp_subflow_error_report(sk, ssk));
		EXPECT_EQ(sk->skc_state, SK_ST_SYN_SENT) << c.ssk_state;
		sock_reset_flag(sk, SK_FLAG_DEAD);
		sk->sk_err = 0;
	}

	// The subflow's callback: nothing for a connection without a user socket.
	struct socket *user = sk->sk_socket;
	sk->sk_socket = nullptr;
	ssk->sk_err = ECONNREFUSED;
	subflow_error_report(ssk);
	EXPECT_EQ(ssk->sk_err, ECONNREFUSED);
	sk->sk_socket = user;
	subflow_error_report(ssk);
	EXPECT_EQ(ssk->sk_err, 0);
	EXPECT_EQ(sk->sk_err, ECONNREFUSED);
	sk->sk_err = 0;
	ssk->skc_state = SK_ST_ESTABLISHED;
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
}

TEST_F(mptcp_recv, freed_receive_memory_goes_back_in_whole_pages)
{
	struct {
		unsigned int truesize;
		int left;
	} cases[] = {{4095, 4095}, {4096, 0}, {4097, 1}};
	for (auto &c : cases) {
		struct sk_buff *skb = alloc_skb(16, GFP_KERNEL);
		msk->rmem_fwd_alloc = (int)c.truesize;
		skb->truesize = c.truesize;
		mptcp_set_owner_r(skb, sk);
		EXPECT_EQ(msk->rmem_fwd_alloc, 0);
		EXPECT_EQ(sk_rmem_alloc_get(sk), (int)c.truesize);
		kfree_skb(skb);
		EXPECT_EQ(sk_rmem_alloc_get(sk), 0);
		EXPECT_EQ(msk->rmem_fwd_alloc, c.left) << c.truesize;
		msk->rmem_fwd_alloc = 0;
	}
}

TEST_F(mptcp_recv, a_read_tunes_the_receive_buffer_once_an_rtt_has_passed)
{
	struct tcp_sock *tp = tcp_sk(ssk);
	tp->advmss = 536;
	tp->scaling_ratio = 128;
	struct {
		u32 rtt_us;
		int moderate;
		u8 userlocks;
		int rcvbuf;
		u32 space = 1000;
		u32 last_rtt = 0; // the RTT the last measurement kept
	} cases[] = {
		// 1000 us since the measurement began: an eighth of 8000 has passed, of 8008 not.
		// copied 2000 over space 1000: window 2 * 2000 + 16 * 536 = 12576 grows by twice
		// 12576 * 1000 / 1000 to 37728, a buffer of 37728 * 256 / 128.
		{8000, 1, 0, 75456},
		{8008, 1, 0, 10000},
		{8000, 0, 0, 10000},
		{8000, 1, SK_USERLOCK_RCVBUF, 10000},
		// Copied no more than the last measure: nothing grows.
		{8000, 1, 0, 10000, 2000},
		// The RTT kept from the last measurement is asked first: an eighth of it has passed, or not.
		{8000, 1, 0, 75456, 1000, 8000},
		{8000, 1, 0, 10000, 1000, 8008},
	};
	int saved = init_net.ipv4.sysctl_tcp_moderate_rcvbuf;
	for (auto &c : cases) {
		sk->sk_rcvbuf = ssk->sk_rcvbuf = 10000;
		sk->sk_userlocks = c.userlocks;
		init_net.ipv4.sysctl_tcp_moderate_rcvbuf = c.moderate;
		tp->rcv_rtt_est.rtt_us = c.rtt_us;
		msk->rcvspace_init = 1;
		msk->rcvq_space.space = c.space;
		msk->rcvq_space.copied = 0;
		msk->rcvq_space.rtt_us = c.last_rtt;
		deliver(ssk, msk->ack_seq, 2000);
		msk->rcvq_space.time = ktime_get_ns() / 1000;
		ktest_clock_advance_ns(1000 * 1000);
		char buf[2000];
		EXPECT_EQ(read(buf, sizeof(buf), MSG_DONTWAIT), 2000);
		EXPECT_EQ(sk->sk_rcvbuf, c.rcvbuf) << c.rtt_us << " " << c.moderate << " " << (int)c.userlocks << " "
						   << c.last_rtt;
		EXPECT_EQ(ssk->sk_rcvbuf, c.rcvbuf);
		if (c.rcvbuf != 10000)
			EXPECT_EQ(tp->window_clamp, (u32)c.rcvbuf * 128 / 256);
	}
	init_net.ipv4.sysctl_tcp_moderate_rcvbuf = saved;
	sk->sk_userlocks = 0;
}

TEST_F(mptcp_recv, a_zero_length_read_lets_only_a_subflow_with_an_ack_due_update)
{
	struct tcp_sock *tp = tcp_sk(ssk);
	struct inet_connection_sock *icsk = inet_csk(ssk);
	char buf[1];
	struct {
		u8 pending;
		u32 unacked;
		size_t acks;
	} cases[] = {
		// More than one MSS received since the last window update, an ACK scheduled: sent.
		{ICSK_ACK_SCHED, 1461, 1},
		{ICSK_ACK_SCHED, 1460, 0},
		{0, 1461, 0},
	};
	// Plenty of receive room: only the copied count keeps the general update back.
	sk->sk_rcvbuf = 1 << 20;
	msk->old_wspace = 0;
	for (auto &c : cases) {
		icsk->icsk_ack.rcv_mss = 1460;
		icsk->icsk_ack.pending = c.pending;
		tp->rcv_wup = tp->rcv_nxt - c.unacked;
		ktcp_captured().clear();
		EXPECT_EQ(read(buf, 0, MSG_DONTWAIT), 0);
		EXPECT_EQ(ktcp_captured().pkts.size(), c.acks) << (int)c.pending << " " << c.unacked;
	}
	icsk->icsk_ack.pending = 0;
	tp->rcv_wup = tp->rcv_nxt;
}

TEST_F(mptcp_recv, a_disconnect_during_a_blocking_read_ends_it_with_what_was_copied)
{
	for (unsigned int queued : {4u, 0u}) {
		if (queued)
			deliver(ssk, msk->ack_seq, queued, 'd');
		int rc = 99;
		char buf[8];
		sk->sk_rcvtimeo = 1000;
		struct task_struct *t = ktest_task_create("mptcp-reader", [&] { rc = read(buf, sizeof(buf), MSG_WAITALL); });
		ktest_run_tasks();
		ASSERT_FALSE(ktest_task_done(t)) << "the reader waits for the rest";
		sk->sk_disconnects++;
		sk->sk_data_ready(sk);
		ktest_run_tasks();
		ASSERT_TRUE(ktest_task_done(t));
		ktest_task_put(t);
		EXPECT_EQ(rc, (int)queued);
	}
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
}

int g_data_ready;
void count_data_ready(struct sock *) { g_data_ready++; }

TEST_F(mptcp_recv, readers_are_woken_only_when_data_moved_in_sequence)
{
	deliver(ssk, ISN, 10);
	void (*saved)(struct sock *) = sk->sk_data_ready;
	sk->sk_data_ready = count_data_ready;
	g_data_ready = 0;
	// Readable already, but what arrives now waits out of order.
	queue_on(ssk, ISN + 100, 10);
	mptcp_data_ready(sk, ssk);
	EXPECT_EQ(ooo().size(), 1u);
	EXPECT_EQ(g_data_ready, 0);
	queue_on(ssk, ISN + 10, 10);
	mptcp_data_ready(sk, ssk);
	EXPECT_EQ(msk->ack_seq, ISN + 20);
	EXPECT_EQ(g_data_ready, 1);
	sk->sk_data_ready = saved;
}

TEST_F(mptcp_recv, the_receive_space_starts_from_the_window_or_ten_segments)
{
	struct tcp_sock *tp = tcp_sk(ssk);
	struct {
		u32 rcv_wnd;
		u16 advmss;
		u32 space;
	} cases[] = {
		{3000, 536, 3000},
		{10000, 536, 5360},
		{10000, 1000, 10000},
		{0, 1460, 5360},
		{3000, 0, 5360},
	};
	for (auto &c : cases) {
		tp->rcv_wnd = c.rcv_wnd;
		tp->advmss = c.advmss;
		msk->rcvq_space.copied = 7;
		msk->rcvq_space.rtt_us = 7;
		mptcp_rcv_space_init(msk, ssk);
		EXPECT_EQ(msk->rcvq_space.space, c.space) << c.rcv_wnd << " " << c.advmss;
		EXPECT_EQ(msk->rcvq_space.copied, 0u);
		EXPECT_EQ(msk->rcvq_space.rtt_us, 0u);
		EXPECT_TRUE(msk->rcvspace_init);
	}
}

TEST_F(mptcp_recv, a_read_that_frees_room_updates_every_subflow_window)
{
	struct tcp_sock *tp = tcp_sk(ssk);
	struct {
		int rcvbuf;
		int old_wspace;
		u8 pending;
		size_t acks;
		int len = 10;
	} cases[] = {
		// Room after the read is rcvbuf * 128 / 256; the update is due at twice the last window,
		// whatever ACK the subflow has scheduled.
		{1 << 20, 262144, 0, 1},
		{1 << 20, 262144, ICSK_ACK_SCHED, 1},
		{1 << 20, 262145, 0, 0},
		{(1 << 20) - 2, 262144, 0, 0},
		// No general update: a pushed segment is acknowledged once the reader emptied the queue.
		{1 << 20, 1 << 28, ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 1},
		{1 << 20, 1 << 28, ICSK_ACK_SCHED, 0},
		{1 << 20, 1 << 28, ICSK_ACK_SCHED | ICSK_ACK_PUSHED, 0, 5},
	};
	char buf[10];
	sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	msk->scaling_ratio = 128;
	for (auto &c : cases) {
		sk->sk_rcvbuf = 1 << 20;
		deliver(ssk, msk->ack_seq, 10);
		sk->sk_rcvbuf = c.rcvbuf;
		msk->old_wspace = c.old_wspace;
		// Less than an MSS unacknowledged on the subflow, and a closed window it can open.
		inet_csk(ssk)->icsk_ack.pending = c.pending;
		inet_csk(ssk)->icsk_ack.rcv_mss = 1460;
		tp->rcv_wup = tp->rcv_nxt;
		tp->rcv_wnd = 0;
		tp->window_clamp = 65535;
		tp->rcv_ssthresh = 65535;
		ktcp_captured().clear();
		EXPECT_EQ(read(buf, (size_t)c.len, MSG_DONTWAIT), c.len);
		EXPECT_EQ(ktcp_captured().pkts.size(), c.acks)
			<< c.rcvbuf << " " << c.old_wspace << " " << (int)c.pending << " " << c.len;
	}
	inet_csk(ssk)->icsk_ack.pending = 0;
	EXPECT_EQ(read(buf, sizeof(buf), MSG_DONTWAIT), 5);
	sk->sk_userlocks = 0;
}

TEST_F(mptcp_recv, a_blocking_read_returns_once_the_low_water_mark_is_reached)
{
	for (int lowat : {4, 5}) {
		deliver(ssk, msk->ack_seq, 4, 'l');
		sk->sk_rcvlowat = lowat;
		sk->sk_rcvtimeo = 1000;
		int rc = 99;
		char buf[8];
		struct task_struct *t = ktest_task_create("mptcp-reader", [&] { rc = read(buf, sizeof(buf), 0); });
		ktest_run_tasks();
		EXPECT_EQ(ktest_task_done(t), lowat == 4) << lowat;
		if (!ktest_task_done(t)) {
			// Short of the mark the reader waits; a disconnect ends it with what it has.
			sk->sk_disconnects++;
			sk->sk_data_ready(sk);
			ktest_run_tasks();
		}
		ASSERT_TRUE(ktest_task_done(t)) << lowat;
		ktest_task_put(t);
		EXPECT_EQ(rc, 4) << lowat;
	}
	sk->sk_rcvlowat = 1;
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
}

TEST_F(mptcp_recv, a_blocking_read_that_times_out_is_eagain)
{
	int rc = 99;
	char buf[8];
	sk->sk_rcvtimeo = 5;
	struct task_struct *t = ktest_task_create("mptcp-reader", [&] { rc = read(buf, sizeof(buf), 0); });
	ASSERT_TRUE(ktest_run_until_done(t, 1000));
	ktest_task_put(t);
	EXPECT_EQ(rc, -EAGAIN);
	sk->sk_rcvtimeo = MAX_SCHEDULE_TIMEOUT;
}

TEST_F(mptcp_recv, in_sequence_buffers_coalesce_up_to_an_eighth_of_the_receive_buffer)
{
	struct {
		int rcvbuf;
		size_t buffers;
	} cases[] = {
		{160, 1},
		{159, 2},
	};
	char buf[20];
	sk->sk_userlocks |= SK_USERLOCK_RCVBUF;
	for (auto &c : cases) {
		sk->sk_rcvbuf = c.rcvbuf;
		deliver(ssk, msk->ack_seq, 10);
		deliver(ssk, msk->ack_seq, 10);
		EXPECT_EQ(in_sequence().size(), c.buffers) << c.rcvbuf;
		sk->sk_rcvbuf = 1 << 20;
		EXPECT_EQ(read(buf, sizeof(buf), MSG_DONTWAIT), 20);
	}
	sk->sk_userlocks = 0;
}

} // namespace
