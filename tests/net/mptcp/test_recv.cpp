// The connection's receive side: subflow data in sequence, duplicates and
// the out-of-order tree, draining the tree across ack_seq, the window
// bound, reads with MSG_PEEK, the end-of-stream and error results of a
// read, and subflow errors reaching the connection.
#include "conn_fixture.h"
#include <uapi/errno.h>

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
}

} // namespace
