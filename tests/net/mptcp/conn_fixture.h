/*
 * An MPTCP connection for host tests of the data paths: a user MPTCP
 * socket set to ESTABLISHED with known sequence numbers, and bare TCP
 * sockets with subflow contexts on its list whose segments are captured
 * instead of sent. Data enters a subflow's receive queue under a mapping
 * the test chooses. Include after the system headers.
 */
#pragma once

#include <vector>

#include "ktest.h"
#include "support/ktcp.h"
#include "../../../net/mptcp/protocol.h"
#include <zelvo/net.h>
#include <zelvo/slab.h>
#include <zelvo/skbuff.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>

struct mptcp_conn_fixture : ::testing::Test {
	static void SetUpTestSuite() { ktcp_boot(); }
	struct socket *s = nullptr;
	struct sock *sk = nullptr;
	struct mptcp_sock *msk = nullptr;
	std::vector<struct sock *> ssks;
	static constexpr u64 ISN = 1000;

	void SetUp() override
	{
		ASSERT_EQ(__sock_create(&init_net, AF_INET, SOCK_STREAM, IPPROTO_MPTCP, &s, 0), 0);
		sk = s->sk;
		msk = mptcp_sk(sk);
		mptcp_set_state(sk, SK_ST_ESTABLISHED);
		msk->write_seq = msk->snd_nxt = msk->snd_una = ISN;
		msk->wnd_end = ISN + 1000000;
		msk->ack_seq = ISN;
		msk->can_ack = true;
		atomic64_set(&msk->rcv_wnd_sent, (s64)(ISN + 1000000));
		ktcp_captured().clear();
	}

	void TearDown() override
	{
		struct mptcp_data_frag *dfrag, *tmp;

		// A test that closed the socket itself leaves nothing to undo.
		if (!s)
			return;

		mptcp_stop_rtx_timer(sk);
		mptcp_stop_tout_timer(sk);
		list_for_each_entry_safe (dfrag, tmp, &msk->rtx_queue, list)
			dfrag_clear(sk, dfrag);
		msk->first_pending = nullptr;
		skb_queue_purge(&msk->receive_queue);
		skb_queue_purge(&sk->sk_receive_queue);
		skb_rbtree_purge(&msk->out_of_order_queue);
		__mptcp_update_rmem(sk);
		for (auto *ssk : ssks) {
			struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
			if (ctx) {
				list_del_init(&ctx->node);
				inet_csk(ssk)->icsk_ulp_data = nullptr;
				kfree(ctx);
			}
			tcp_sk(ssk)->is_mptcp = false;
			skb_queue_purge(&ssk->sk_receive_queue);
			tcp_prot.destroy(ssk);
			ssk->skc_state = SK_ST_CLOSE;
			sk_free(ssk);
		}
		// A test may tear down and set up again: nothing is freed twice.
		ssks.clear();
		msk->first = nullptr;
		mptcp_set_state(sk, SK_ST_CLOSE);
		sock_release(s);
		s = nullptr;
	}

	// An established subflow of the connection with room to send; first makes it msk->first.
	struct sock *subflow(bool first = false, bool backup = false)
	{
		struct sock *ssk = ktcp_sock();
		EXPECT_NE(ssk, nullptr);
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx_new(ssk, GFP_KERNEL);
		ctx->conn = sk;
		ctx->tcp_state_change = ssk->sk_state_change;
		ctx->fully_established = 1;
		ctx->mp_capable = 1;
		ctx->backup = backup;
		ctx->rel_write_seq = 1;
		ctx->icsk_af_ops = &ipv4_specific;
		tcp_sk(ssk)->is_mptcp = true;
		ssk->skc_state = SK_ST_ESTABLISHED;
		tcp_sk(ssk)->snd_wnd = 1 << 20;
		ssk->sk_pacing_rate = 1000000;
		ssk->sk_sndbuf = 1 << 20;
		ktcp_capture_on(ssk);
		list_add_tail(&ctx->node, &msk->conn_list);
		if (first)
			msk->first = ssk;
		ssks.push_back(ssk);
		return ssk;
	}

	// len bytes of value fill mapped at data sequence dsn, queued on the subflow at its next sequence.
	void queue_on(struct sock *ssk, u64 dsn, unsigned int len, u8 fill = 'x')
	{
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
		struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL);
		memset(skb_put(skb, len), fill, len);
		u32 seq = tcp_sk(ssk)->copied_seq;
		TCP_SKB_CB(skb)->seq = seq;
		TCP_SKB_CB(skb)->end_seq = seq + len;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
		ctx->map_seq = dsn;
		ctx->map_subflow_seq = seq - ctx->ssn_offset;
		ctx->map_data_len = len;
		ctx->map_valid = 1;
		skb_set_owner_r(skb, ssk);
		__skb_queue_tail(&ssk->sk_receive_queue, skb);
	}

	// The same, moved to the connection at once.
	void deliver(struct sock *ssk, u64 dsn, unsigned int len, u8 fill = 'x')
	{
		queue_on(ssk, dsn, len, fill);
		unsigned int bytes = 0;
		__mptcp_move_skbs_from_subflow(msk, ssk, &bytes);
	}

	unsigned long count(enum mptcp_counter c) { return mptcp_counter_read(&init_net, c); }

	// What the connection holds in sequence, in order: map_seq and offset of each buffer.
	std::vector<std::pair<u64, u32>> in_sequence()
	{
		std::vector<std::pair<u64, u32>> out;
		struct sk_buff *skb, *tmp;
		skb_queue_walk_safe(&sk->sk_receive_queue, skb, tmp)
			out.push_back({MPTCP_SKB_CB(skb)->map_seq, MPTCP_SKB_CB(skb)->offset});
		return out;
	}

	std::vector<std::pair<u64, u64>> ooo()
	{
		std::vector<std::pair<u64, u64>> out;
		for (struct rb_node *n = rb_first(&msk->out_of_order_queue); n; n = rb_next(n)) {
			struct sk_buff *skb = rb_entry(n, struct sk_buff, rbnode);
			out.push_back({MPTCP_SKB_CB(skb)->map_seq, MPTCP_SKB_CB(skb)->end_seq});
		}
		return out;
	}
};
