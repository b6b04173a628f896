// How a connection ends: the shutdown table, the first subflow left
// closed on an established connection, a corrupt mapping before and
// after falling back is ruled out, the disconnect that resets the
// socket, and the destroy operation of listening subflows.
#include "conn_fixture.h"
#include <zelvo/jiffies.h>
#include <uapi/errno.h>

namespace {

using mptcp_close_fx = mptcp_conn_fixture;

// Runs one shutdown for reading and one for writing from each state. A DATA_FIN takes one sequence
// number, so from ESTABLISHED write_seq goes from 1000 to 1001; where none is due it stays at
// 1000.
TEST_F(mptcp_close_fx, shutdown_for_writing_follows_the_table)
{
	struct {
		int state;
		int next;
		// Expected in two places: the enable flag and the extra sequence number. It is true just
		// for the rows that move on to FIN_WAIT1 or LAST_ACK.
		bool data_fin;
	} cases[] = {
		{SK_ST_ESTABLISHED, SK_ST_FIN_WAIT1, true}, {SK_ST_SYN_RECV, SK_ST_FIN_WAIT1, true},
		{SK_ST_CLOSE_WAIT, SK_ST_LAST_ACK, true},   {SK_ST_FIN_WAIT1, SK_ST_FIN_WAIT1, false},
		{SK_ST_FIN_WAIT2, SK_ST_FIN_WAIT2, false},  {SK_ST_LAST_ACK, SK_ST_LAST_ACK, false},
		{SK_ST_CLOSING, SK_ST_CLOSING, false},      {SK_ST_SYN_SENT, SK_ST_CLOSE, false},
		{SK_ST_TIME_WAIT, SK_ST_CLOSE, false},      {SK_ST_LISTEN, SK_ST_CLOSE, false},
		{SK_ST_CLOSE, SK_ST_CLOSE, false},          {12, SK_ST_CLOSE, false},
		{13, 0, false},
	};
	for (auto &c : cases) {
		// Written straight into the field, so a row can start from any value without passing
		// through mptcp_set_state.
		sk->skc_state = (u8)c.state;
		// The row before may have left write_seq at 1001 and the DATA_FIN flag set; each row needs
		// a connection with nothing sent.
		msk->write_seq = msk->snd_nxt = msk->snd_una = ISN;
		msk->snd_data_fin_enable = false;
		// Reading only changes nothing.
		mptcp_shutdown(sk, SK_RCV_SHUTDOWN);
		EXPECT_EQ(sk->skc_state, c.state);
		EXPECT_EQ(msk->write_seq, ISN);
		mptcp_shutdown(sk, SK_SEND_SHUTDOWN);
		EXPECT_EQ(sk->skc_state, c.next) << c.state;
		EXPECT_EQ(msk->write_seq, ISN + (c.data_fin ? 1 : 0)) << c.state;
		EXPECT_EQ(msk->snd_data_fin_enable, c.data_fin) << c.state;
	}
	// Takes back what the rows left behind, so that the teardown meets a closed connection that
	// owes no DATA_FIN.
	msk->write_seq = msk->snd_nxt = msk->snd_una = ISN;
	msk->snd_data_fin_enable = false;
	mptcp_set_state(sk, SK_ST_CLOSE);
}

// Closes the same first subflow several times. The connection outlives it only when established
// and already accepted; otherwise it closes with it.
TEST_F(mptcp_close_fx, the_last_first_subflow_closed_starts_the_close_timeout_only_when_established)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	// Data in flight stays as it is without MPTCP_CF_PUSH; no fast close without its flag.
	char data[100] = {};
	// Sends 100 bytes through the connection's own sendmsg, so snd_nxt moves from 1000 to 1100 and
	// there is unacknowledged data when the subflow closes.
	struct msghdr msg = {};
	struct kvec v = {data, sizeof(data)};
	iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, sizeof(data));
	msg.msg_flags = MSG_DONTWAIT;
	ASSERT_EQ(sk->skc_prot->sendmsg(sk, &msg, sizeof(data)), 100);
	ASSERT_EQ(msk->snd_nxt, ISN + 100) << "in flight on the subflow";
	ssk->skc_state = SK_ST_CLOSE;
	__mptcp_close_ssk(sk, ssk, ctx, 0);
	EXPECT_FALSE(msk->recovery) << "no re-injection without MPTCP_CF_PUSH";
	EXPECT_FALSE(sock_flag(ssk, SK_FLAG_LINGER)) << "no MP_FASTCLOSE without its flag";
	EXPECT_EQ(msk->first_pending, nullptr);
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED) << "new subflows may still join";
	// The connection keeps the start of its close timeout in this MTU-probe field; 0 means that no
	// timeout runs.
	EXPECT_NE(inet_csk(sk)->icsk_mtup.probe_timestamp, 0u);
	EXPECT_TRUE(timer_pending(&sk->sk_timer));
	EXPECT_EQ(msk->first, ssk) << "kept for a later connect";
	// The socket stays as msk->first, but its context is put back to the state before a connect:
	// MPTCP is to be requested again and no local address id is chosen.
	EXPECT_TRUE(ctx->request_mptcp);
	EXPECT_EQ(ctx->local_id, -1);

	// A join in time stops it.
	EXPECT_TRUE(__mptcp_finish_join(msk, ssk));
	EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_timestamp, 0u);
	EXPECT_FALSE(timer_pending(&sk->sk_timer));

	// Not established, or still unaccepted: the connection closes.
	struct {
		// Each row meets one of the two conditions alone, which shows that either is enough.
		int state;
		bool in_accept_queue;
	} cases[] = {{SK_ST_CLOSE_WAIT, false}, {SK_ST_ESTABLISHED, true}};
	for (auto &c : cases) {
		// The state is set anew for each row, because the close in the row before left the
		// connection in CLOSE.
		mptcp_set_state(sk, c.state);
		msk->in_accept_queue = c.in_accept_queue;
		ssk->skc_state = SK_ST_CLOSE;
		__mptcp_close_ssk(sk, ssk, ctx, 0);
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE) << c.state;
		EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_timestamp, 0u);
	}
	msk->in_accept_queue = 0;
}

// The same close runs twice from the same states; only the fallback bit differs, so it alone
// decides about the linger.
TEST_F(mptcp_close_fx, a_fast_close_lingers_zero_only_while_mptcp_runs)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	ssk->skc_state = SK_ST_CLOSE;
	__mptcp_close_ssk(sk, ssk, ctx, MPTCP_CF_FASTCLOSE);
	EXPECT_FALSE(sock_flag(ssk, SK_FLAG_LINGER)) << "plain TCP has no MP_FASTCLOSE";
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	ssk->skc_state = SK_ST_CLOSE;
	__mptcp_close_ssk(sk, ssk, ctx, MPTCP_CF_FASTCLOSE);
	EXPECT_TRUE(sock_flag(ssk, SK_FLAG_LINGER));
	// A linger time of 0 makes TCP drop unsent data and send a RST on close instead of a FIN, and
	// the fast close travels on that RST.
	EXPECT_EQ(ssk->sk_lingertime, 0);
}

// Follows a close by the user from the DATA_FIN to the destroyed orphan. The worker is called
// directly and the timeout's start is moved back, so nothing has to wait.
TEST_F(mptcp_close_fx, an_idle_close_sends_a_data_fin_and_the_orphan_lives_until_the_close_timeout)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	// As a real subflow: it holds the connection, the list holds it, TCP runs its ULP.
	sock_hold(sk);
	sock_hold(ssk);
	inet_csk(ssk)->icsk_ulp_ops = &mptcp_subflow_ulp_ops;
	// The connection's list now owns the subflow and the destroy path drops it, so the fixture
	// must not free it as well.
	ssks.clear();

	// The counter belongs to the namespace and keeps its value from earlier tests, so only the
	// difference is checked.
	unsigned long fctx = count(MPTCP_CNT_MPFastcloseTx);
	// Keeps sk readable after the release and the destroy. With s set to null, TearDown returns at
	// once and does not touch it.
	sock_hold(sk);
	struct socket *user = s;
	s = nullptr;
	user->ops->release(user);
	EXPECT_EQ(sk->skc_state, SK_ST_FIN_WAIT1);
	EXPECT_TRUE(sock_flag(sk, SK_FLAG_DEAD));
	EXPECT_EQ(msk->write_seq, ISN + 1) << "the DATA_FIN's sequence number";
	EXPECT_EQ(msk->snd_nxt, ISN + 1) << "sent at once: nothing was pending";
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	// Captured segments start at the TCP header, where byte 13 holds the flags.
	EXPECT_FALSE(ktcp_captured().pkts.back()[13] & TCPHDR_FIN) << "an ACK carrying the DATA_FIN";
	EXPECT_NE(inet_csk(sk)->icsk_mtup.probe_timestamp, 0u);
	EXPECT_TRUE(timer_pending(&sk->sk_timer));
	EXPECT_EQ(ssk->sk_socket, nullptr) << "the subflow is orphaned too";

	// A worker run before the 60 s leaves it alone; after them it fast-closes and destroys.
	inet_csk(sk)->icsk_mtup.probe_timestamp = (u32)(jiffies - 6000);
	// A scheduled worker owns a reference and drops it when it ends, so a direct call has to be
	// given one.
	sock_hold(sk);
	mptcp_worker(&msk->work);
	EXPECT_EQ(sk->skc_state, SK_ST_FIN_WAIT1);
	// The 60 s are 6000 ticks and must be exceeded: at 6000 the orphan stayed, at 6001 it goes.
	inet_csk(sk)->icsk_mtup.probe_timestamp = (u32)(jiffies - 6001);
	// Emptied so that the first captured segment is the first one the worker sends.
	ktcp_captured().clear();
	sock_hold(sk);
	// Keeps the subflow allocated through the destroy, until the matching put at the end.
	sock_hold(ssk);
	mptcp_worker(&msk->work);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(count(MPTCP_CNT_MPFastcloseTx), fctx + 1);
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	EXPECT_TRUE(ktcp_captured().pkts[0][13] & TCPHDR_RST);
	EXPECT_TRUE(list_empty(&msk->conn_list)) << "destroyed";
	(void)ctx;
	// The test's own references.
	sock_put(ssk);
	sock_put(sk);
}

// Unlike the idle close, this one sends no DATA_FIN and waits for no timeout: the release itself
// resets the subflow and tears everything down.
TEST_F(mptcp_close_fx, a_close_with_unread_data_resets_with_mp_fastclose_and_destroys_at_once)
{
	struct sock *ssk = subflow(true);
	sock_hold(sk);
	sock_hold(ssk);
	inet_csk(ssk)->icsk_ulp_ops = &mptcp_subflow_ulp_ops;
	ssks.clear();
	// Ten bytes received and none consumed count as unread data, though no buffer is queued.
	msk->bytes_received = 10;

	unsigned long fctx = count(MPTCP_CNT_MPFastcloseTx);
	sock_hold(sk);
	sock_hold(ssk);
	struct socket *user = s;
	s = nullptr;
	user->ops->release(user);
	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_TRUE(list_empty(&msk->conn_list)) << "destroyed at once";
	EXPECT_FALSE(timer_pending(&sk->sk_timer)) << "no orphan waits";
	EXPECT_EQ(count(MPTCP_CNT_MPFastcloseTx), fctx + 1);
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	const auto &rst = ktcp_captured().pkts[0];
	EXPECT_TRUE(rst[13] & TCPHDR_RST);
	bool fastclose = false;
	// Walks the TCP options. They start after the 20 fixed bytes and end at the header length, the
	// upper half of byte 12 in units of 4 bytes: 0x80 gives 32, so options fill bytes 20 to 31.
	// Kinds 0 and 1 are single bytes, others carry their length in the second byte. An MPTCP
	// option has its subtype in the upper half of the third.
	for (size_t i = 20; i + 2 < rst.size() && i < (size_t)(rst[12] >> 4) * 4; i += rst[i] <= 1 ? 1 : rst[i + 1])
		if (rst[i] == TCPOPT_MPTCP && (rst[i + 2] >> 4) == MPTCPOPT_MP_FASTCLOSE)
			fastclose = true;
	EXPECT_TRUE(fastclose);
	sock_put(ssk);
	sock_put(sk);
}

// The same corruption has two outcomes: a fallback to plain TCP that keeps the subflow, or a reset
// once a second subflow has joined, since plain TCP cannot carry one stream over two.
TEST_F(mptcp_close_fx, a_corrupt_mapping_falls_back_unless_a_join_was_admitted)
{
	struct sock *ssk = subflow(true);
	unsigned long fb = count(MPTCP_CNT_DSSCorruptionFallback), rst = count(MPTCP_CNT_DSSCorruptionReset);
	mptcp_dss_corruption(msk, ssk);
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	EXPECT_FALSE(msk->allow_subflows);
	EXPECT_EQ(count(MPTCP_CNT_DSSCorruptionFallback), fb + 1);
	EXPECT_EQ(ssk->skc_state, SK_ST_ESTABLISHED);
	// Once fallen back, again succeeds at once.
	mptcp_dss_corruption(msk, ssk);
	// The repeated call counts as a fallback too, although the connection had already fallen back.
	EXPECT_EQ(count(MPTCP_CNT_DSSCorruptionFallback), fb + 2);

	// A join admitted: the connection may no longer fall back.
	clear_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	// The fallback turned joins off; without this and the cleared bit the join below would be
	// refused.
	msk->allow_subflows = true;
	struct sock *joined = subflow();
	EXPECT_TRUE(__mptcp_finish_join(msk, joined));
	EXPECT_FALSE(msk->allow_infinite_fallback);
	mptcp_dss_corruption(msk, ssk);
	EXPECT_FALSE(mptcp_is_fallen_back(msk));
	EXPECT_EQ(count(MPTCP_CNT_DSSCorruptionReset), rst + 1);
	// Unchanged at two: the corruption is counted as a reset or as a fallback, not as both.
	EXPECT_EQ(count(MPTCP_CNT_DSSCorruptionFallback), fb + 2);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE) << "reset";
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_RST);
	// Takes back any work the reset scheduled, so that no worker runs on a connection being torn
	// down.
	mptcp_cancel_work(sk);
}

TEST_F(mptcp_close_fx, a_corrupt_mapping_that_falls_back_with_a_data_fin_due_sends_a_plain_fin)
{
	struct sock *ssk = subflow(true);
	// A DATA_FIN is due when the flag is set and write_seq is one past snd_nxt, here 1001 against
	// 1000. After the fallback no mapping can carry it, so the end of the stream has to be a TCP
	// FIN.
	msk->snd_data_fin_enable = true;
	msk->write_seq = ISN + 1;
	mptcp_dss_corruption(msk, ssk);
	EXPECT_TRUE(mptcp_is_fallen_back(msk));
	EXPECT_EQ(ssk->skc_state, SK_ST_FIN_WAIT1);
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_FIN);
	msk->snd_data_fin_enable = false;
	msk->write_seq = ISN;
}

// Dirties the fields a connection changes in its life, then checks that disconnect puts each back.
// A new such field belongs in both halves of the test.
TEST_F(mptcp_close_fx, disconnect_resets_the_connection_for_a_new_connect)
{
	msk->fastopening = 1;
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
	EXPECT_EQ(sk->skc_prot->disconnect(sk, 0), -EBUSY);
	EXPECT_EQ(sk->skc_state, SK_ST_ESTABLISHED) << "nothing done during a Fast Open send";
	msk->fastopening = 0;

	// Any non-zero value would do; the counters are summed below, so a single one left over shows.
	msk->bytes_consumed = msk->bytes_acked = msk->bytes_received = msk->bytes_sent = msk->bytes_retrans = 7;
	msk->recovery = msk->fully_established = msk->rcv_data_fin = msk->snd_data_fin_enable = true;
	msk->rcv_fastclose = msk->use_64bit_ack = true;
	// These two start out true in a fresh connection, so here false is the dirty value.
	msk->allow_subflows = msk->allow_infinite_fallback = false;
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	msk->cb_flags = 1ul << MPTCP_PUSH_PENDING;
	msk->rcvspace_init = 1;
	sk->sk_shutdown = SK_RCV_SHUTDOWN;
	// Both timers run before the disconnect, otherwise finding them stopped would prove nothing.
	mptcp_start_tout_timer(sk);
	mptcp_reset_rtx_timer(sk);
	EXPECT_EQ(sk->skc_prot->disconnect(sk, 0), 0);

	EXPECT_EQ(sk->skc_state, SK_ST_CLOSE);
	EXPECT_EQ(msk->bytes_consumed + msk->bytes_acked + msk->bytes_received + msk->bytes_sent + msk->bytes_retrans, 0u);
	EXPECT_FALSE(msk->recovery || msk->can_ack || msk->fully_established || msk->rcv_data_fin ||
		     msk->snd_data_fin_enable || msk->rcv_fastclose || msk->use_64bit_ack);
	EXPECT_TRUE(msk->allow_subflows && msk->allow_infinite_fallback);
	EXPECT_EQ(msk->flags, 0ul);
	EXPECT_EQ(msk->cb_flags, 0ul);
	EXPECT_EQ(msk->rcvspace_init, 0);
	EXPECT_EQ(sk->sk_shutdown, 0);
	EXPECT_FALSE(timer_pending(&sk->sk_timer) || mptcp_rtx_timer_pending(sk));
	EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_timestamp, 0u);
}

TEST_F(mptcp_close_fx, aborting_a_subflow_resets_it_and_asks_for_its_close_once)
{
	struct sock *ssk = subflow(true);
	// Read before the abort, because scheduling the worker takes one reference more.
	unsigned int refs = refcount_read(&sk->skc_refcnt);
	mptcp_subflow_abort(ssk);
	EXPECT_EQ(ssk->skc_state, SK_ST_CLOSE);
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_RST);
	EXPECT_TRUE(test_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags));
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1) << "the worker's reference";
	// Closed already: no second reset, no second scheduling.
	ktcp_captured().clear();
	// Cleared by hand while the work is still pending, so a second request would show as the bit
	// set again or as a reference above refs + 1.
	clear_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags);
	mptcp_subflow_abort(ssk);
	EXPECT_TRUE(ktcp_captured().pkts.empty());
	EXPECT_FALSE(test_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags));
	EXPECT_EQ(refcount_read(&sk->skc_refcnt), refs + 1);
	// Cancels the pending work and gives back its reference, which would otherwise keep the
	// connection alive after the teardown.
	mptcp_cancel_work(sk);
}

TEST_F(mptcp_close_fx, a_listening_subflow_cannot_be_destroyed_from_outside)
{
	struct sock *ssk = subflow(true);
	ssk->skc_state = SK_ST_LISTEN;
	EXPECT_EQ(tcp_abort_override(ssk, ECONNABORTED), -EINVAL);
	EXPECT_EQ(ssk->skc_state, SK_ST_LISTEN);
	// LISTEN was only written into the field and no listener was started, so CLOSE is put back
	// before the teardown.
	ssk->skc_state = SK_ST_CLOSE;
}

// A dead connection or a dead subflow is each enough for this path. The timeout is stamped as
// already over, so the next worker run can destroy the orphan without a wait.
TEST_F(mptcp_close_fx, an_unaccepted_first_subflow_gone_with_its_listener_leaves_an_expired_orphan)
{
	u64 saved = jiffies_64;
	// A fixed clock makes the stamp exact: 100000 - 6001 = 93999, one tick more than the 6000 of
	// the timeout.
	jiffies_64 = 100000;
	struct {
		bool sk_dead, ssk_dead;
	} cases[] = {{true, false}, {false, true}};
	for (auto &c : cases) {
		// Each row needs a new subflow, because the close frees the context of the one before and
		// unlinks it.
		struct sock *ssk = subflow(true);
		msk->in_accept_queue = 1;
		sock_reset_flag(sk, SK_FLAG_DEAD);
		if (c.sk_dead)
			sock_set_flag(sk, SK_FLAG_DEAD);
		if (c.ssk_dead)
			sock_set_flag(ssk, SK_FLAG_DEAD);
		// The fixture's own reference stays for its teardown.
		sock_hold(ssk);
		__mptcp_close_ssk(sk, ssk, mptcp_subflow_ctx(ssk), 0);
		EXPECT_TRUE(sock_flag(sk, SK_FLAG_DEAD)) << c.sk_dead << c.ssk_dead;
		EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_timestamp, 100000u - 6001) << c.sk_dead << c.ssk_dead;
		EXPECT_TRUE(mptcp_close_tout_expired(sk));
		// The teardown still visits this socket; it finds no context there and skips that part.
		EXPECT_EQ(mptcp_subflow_ctx(ssk), nullptr) << "only the context goes";
		EXPECT_EQ(msk->first, nullptr);
		EXPECT_TRUE(list_empty(&msk->conn_list));
	}
	msk->in_accept_queue = 0;
	sock_reset_flag(sk, SK_FLAG_DEAD);
	inet_csk(sk)->icsk_mtup.probe_timestamp = 0;
	// The clock is shared by the whole program, so later tests need the real value back.
	jiffies_64 = saved;
}

} // namespace
