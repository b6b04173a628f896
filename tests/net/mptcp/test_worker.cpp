// The connection's background work: the retransmission timer against the
// lock owner, re-injection after a failover, the DATA_FIN both ways, the
// close timeout, the worker on a listener and on a fast close, and the
// actions a subflow's owner runs when it lets the subflow go.
#include "conn_fixture.h"
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <uapi/errno.h>

namespace {

// Each test sets connection fields by hand, runs a piece of MPTCP background work by a direct
// call, then reads the state, flags, counters and captured packets it left. The fixture supplies a
// non-blocking write and a hand-fired retransmission timer. The timer callback and the worker each
// use up one socket reference, so a direct call needs a sock_hold before it. Loops over cases
// reuse one connection, so a round first sets the fields its row depends on. A test that moves
// jiffies_64 saves it and puts it back, because the clock is global.
struct mptcp_worker_fx : mptcp_conn_fixture {
	// Returns what sendmsg returns: the byte count or a negative error. len must stay within the
	// 4096 bytes of buf.
	int write(size_t len)
	{
		static char buf[4096];
		struct msghdr msg = {};
		struct kvec v = {buf, len};
		iov_iter_kvec(&msg.msg_iter, ITER_SOURCE, &v, 1, len);
		// MSG_DONTWAIT turns a full send buffer into an error instead of a sleep, and MSG_NOSIGNAL
		// keeps a broken connection from raising SIGPIPE.
		msg.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
		return sk->skc_prot->sendmsg(sk, &msg, len);
	}
	void TearDown() override
	{
		// A test may end with the work still queued. It must go before the base fixture takes down
		// the socket that the work points into.
		mptcp_cancel_work(sk);
		mptcp_conn_fixture::TearDown();
	}
	void fire_rtx_timer()
	{
		// The timer's own reference, which the callback drops.
		sock_hold(sk);
		mptcp_retransmit_timer(&inet_csk(sk)->icsk_retransmit_timer);
	}
};

TEST_F(mptcp_worker_fx, a_timer_firing_while_owned_retransmits_once_at_release)
{
	struct sock *a = subflow(true);
	struct sock *b = subflow();
	ASSERT_EQ(write(100), 100);
	ASSERT_EQ(msk->snd_nxt, ISN + 100);
	// One subflow carries the data; the other, idle, is where it goes again.
	struct sock *busy = skb_queue_empty(&a->sk_write_queue) && tcp_rtx_queue_empty(a) ? b : a;
	struct sock *idle = busy == a ? b : a;
	ktcp_captured().clear();

	unsigned long retrans = count(MPTCP_CNT_MPTCPRetrans);
	// While the lock is owned the callback can only leave a bit in cb_flags. Two expiries set the
	// same bit, so they fold into a single retransmission.
	lock_sock(sk);
	fire_rtx_timer();
	fire_rtx_timer();
	EXPECT_TRUE(test_bit(MPTCP_RETRANSMIT, &msk->cb_flags));
	EXPECT_FALSE(test_bit(MPTCP_WORK_RTX, &msk->flags)) << "no worker while owned";
	EXPECT_EQ(count(MPTCP_CNT_MPTCPRetrans), retrans);
	// Releasing the lock runs the release callback, which takes the bit and retransmits in this
	// context. That is why the counter moves here and not at the two expiries.
	release_sock(sk);
	EXPECT_FALSE(test_bit(MPTCP_RETRANSMIT, &msk->cb_flags));
	EXPECT_EQ(count(MPTCP_CNT_MPTCPRetrans), retrans + 1);
	EXPECT_EQ(msk->bytes_retrans, 100u);
	// The retransmission reuses the data sequence numbers already assigned, so only bytes_retrans
	// grows.
	EXPECT_EQ(msk->snd_nxt, ISN + 100);
	// The copy may sit in either queue: the write queue before it is transmitted, the
	// retransmission queue afterwards. Only both being empty would mean the idle subflow got
	// nothing.
	EXPECT_FALSE(tcp_rtx_queue_empty(idle) && skb_queue_empty(&idle->sk_write_queue)) << "sent on the idle one";
	EXPECT_FALSE(msk->allow_infinite_fallback) << "data re-sent at connection level";

	// Not owned: the worker is asked, once.
	fire_rtx_timer();
	EXPECT_TRUE(test_bit(MPTCP_WORK_RTX, &msk->flags));
	EXPECT_TRUE(work_pending(&msk->work));
}

TEST_F(mptcp_worker_fx, a_failover_makes_the_queue_pending_again_without_moving_snd_nxt_back)
{
	struct sock *a = subflow(true);
	ASSERT_EQ(write(100), 100);
	ASSERT_EQ(write(100), 100);
	ASSERT_EQ(msk->snd_nxt, ISN + 200);
	// The peer has acknowledged half of the first write. No queued data ends at or before ISN +
	// 50, so trimming frees no fragment and only moves the head's start from ISN to ISN + 50.
	msk->snd_una = ISN + 50;

	EXPECT_TRUE(__mptcp_retransmit_pending_data(sk));
	EXPECT_TRUE(msk->recovery);
	// The recovery point is snd_nxt at the time of the failover, so it covers everything sent up
	// to then.
	EXPECT_EQ(msk->recovery_snd_nxt, ISN + 200);
	struct mptcp_data_frag *head = list_first_entry(&msk->rtx_queue, struct mptcp_data_frag, list);
	EXPECT_EQ(msk->first_pending, head);
	EXPECT_EQ(head->data_seq, ISN + 50) << "the acknowledged part was trimmed first";
	struct mptcp_data_frag *d;
	// A push continues after the already_sent bytes of a fragment. Any count left over would make
	// it skip data that the failed subflow may have lost.
	list_for_each_entry (d, &msk->rtx_queue, list)
		EXPECT_EQ(d->already_sent, 0);

	// The remaining subflow sends it all again; snd_nxt stays.
	(void)a;
	__mptcp_push_pending(sk, 0);
	EXPECT_EQ(msk->snd_nxt, ISN + 200);
	// Only progress beyond snd_nxt counts as sent. The 150 bytes pushed again end at ISN + 200,
	// where snd_nxt already stands, so the total stays at 200.
	EXPECT_EQ(msk->bytes_sent, 200u);
	EXPECT_EQ(msk->first_pending, nullptr);

	// Once snd_una passes the recovery point, recovery ends.
	msk->snd_una = ISN + 201 - 1;
	// Recovery ends only when snd_una is strictly beyond the recovery point. snd_una is ISN + 200
	// here, so the point is lowered to ISN + 199 to put it one behind.
	msk->recovery_snd_nxt = ISN + 199;
	__mptcp_clean_una(sk);
	EXPECT_FALSE(msk->recovery);

	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	EXPECT_FALSE(__mptcp_retransmit_pending_data(sk)) << "nothing to re-inject on plain TCP";
}

TEST_F(mptcp_worker_fx, a_peer_data_fin_counts_only_once_ack_seq_reaches_it)
{
	// The connection follows TCP's own moves on a received FIN, with the DATA_FIN in the FIN's
	// place.
	struct {
		int state;
		int next;
	} cases[] = {
		{SK_ST_ESTABLISHED, SK_ST_CLOSE_WAIT},
		{SK_ST_FIN_WAIT1, SK_ST_CLOSING},
		{SK_ST_FIN_WAIT2, SK_ST_CLOSE},
	};
	for (auto &c : cases) {
		mptcp_set_state(sk, c.state);
		sk->sk_shutdown = 0;
		// Ten bytes before the DATA_FIN are still missing, so the first check must leave the state
		// alone. Once ack_seq is ISN + 10 the DATA_FIN is next in order and is consumed, giving
		// ISN + 11.
		msk->ack_seq = ISN;
		msk->rcv_data_fin = true;
		msk->rcv_data_fin_seq = ISN + 10;
		EXPECT_FALSE(mptcp_check_data_fin(sk)) << c.state;
		EXPECT_EQ(sk->skc_state, c.state);
		msk->ack_seq = ISN + 10;
		EXPECT_TRUE(mptcp_check_data_fin(sk)) << c.state;
		EXPECT_EQ(sk->skc_state, c.next);
		EXPECT_EQ(msk->ack_seq, ISN + 11) << "the DATA_FIN's own sequence number";
		EXPECT_FALSE(msk->rcv_data_fin);
		EXPECT_TRUE(sk->sk_shutdown & SK_RCV_SHUTDOWN);
	}
	// Not in a state that expects one.
	mptcp_set_state(sk, SK_ST_CLOSE_WAIT);
	msk->rcv_data_fin = true;
	// The sequence number would match here, so the state alone makes the check return false.
	msk->rcv_data_fin_seq = msk->ack_seq;
	EXPECT_FALSE(mptcp_check_data_fin(sk));
	msk->rcv_data_fin = false;
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
}

TEST_F(mptcp_worker_fx, our_data_fin_acknowledged_moves_the_state_on)
{
	struct {
		int state;
		int next;
	} cases[] = {
		{SK_ST_FIN_WAIT1, SK_ST_FIN_WAIT2},
		{SK_ST_CLOSING, SK_ST_CLOSE},
		{SK_ST_LAST_ACK, SK_ST_CLOSE},
		{SK_ST_ESTABLISHED, SK_ST_ESTABLISHED},
	};
	// The DATA_FIN takes the one number between ISN and ISN + 1, so it is acknowledged when
	// snd_una reaches write_seq. The last row shows that a full acknowledgement moves nothing in a
	// state that has sent no DATA_FIN.
	for (auto &c : cases) {
		mptcp_set_state(sk, c.state);
		msk->snd_data_fin_enable = true;
		msk->write_seq = ISN + 1;
		msk->snd_una = ISN;
		mptcp_check_data_fin_ack(sk);
		EXPECT_EQ(sk->skc_state, c.state) << "not acknowledged yet";
		msk->snd_una = ISN + 1;
		mptcp_check_data_fin_ack(sk);
		EXPECT_EQ(sk->skc_state, c.next) << c.state;
	}
	// Equal counters and a cleared flag leave nothing outstanding for teardown to send or wait
	// for.
	msk->write_seq = msk->snd_una = msk->snd_nxt = ISN;
	msk->snd_data_fin_enable = false;
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
}

TEST_F(mptcp_worker_fx, on_a_fallen_back_connection_shutdown_sends_a_plain_fin)
{
	struct sock *ssk = subflow(true);
	// snd_una starts behind this value, so the later check can tell that the shutdown moved it up
	// to snd_nxt.
	msk->snd_nxt = ISN + 5;
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	mptcp_subflow_shutdown(sk, ssk, SK_SEND_SHUTDOWN);
	EXPECT_TRUE(ssk->sk_shutdown & SK_SEND_SHUTDOWN);
	EXPECT_EQ(ssk->skc_state, SK_ST_FIN_WAIT1);
	ASSERT_FALSE(ktcp_captured().pkts.empty());
	// Byte 13 of a TCP header holds the flags.
	EXPECT_TRUE(ktcp_captured().pkts.back()[13] & TCPHDR_FIN);
	EXPECT_EQ(msk->snd_una, ISN + 5) << "the FIN stands for the DATA_FIN and its acknowledgement";
	// No DATA_ACK will arrive on plain TCP, so the worker is queued to move the closing state on.
	EXPECT_TRUE(work_pending(&msk->work));
}

TEST_F(mptcp_worker_fx, with_mptcp_shutdown_sends_an_ack_carrying_the_data_fin)
{
	struct sock *ssk = subflow(true);
	msk->snd_data_fin_enable = true;
	msk->write_seq = ISN + 1;
	mptcp_check_send_data_fin(sk);
	// The DATA_FIN is the only number between snd_nxt and write_seq, so sending it closes the gap.
	EXPECT_EQ(msk->snd_nxt, ISN + 1);
	EXPECT_FALSE(ssk->sk_shutdown & SK_SEND_SHUTDOWN) << "the subflow stays open";
	ASSERT_EQ(ktcp_captured().pkts.size(), 1u);
	const auto &p = ktcp_captured().pkts[0];
	EXPECT_FALSE(p[13] & TCPHDR_FIN);
	// A DSS option with the DATA_FIN flag.
	bool data_fin = false;
	// Options start at byte 20 and end at the header length, which the top half of byte 12 gives
	// in 32-bit words. Kinds 0 and 1 are a single byte; any other kind carries its length in the
	// next byte. For MPTCP the subtype is the top half of the third byte, and the DSS flags are in
	// the fourth.
	for (size_t i = 20; i + 3 < p.size() && i < (size_t)(p[12] >> 4) * 4; i += p[i] <= 1 ? 1 : p[i + 1])
		if (p[i] == TCPOPT_MPTCP && (p[i + 2] >> 4) == MPTCPOPT_DSS)
			data_fin = p[i + 3] & MPTCP_DSS_DATA_FIN;
	EXPECT_TRUE(data_fin);
	// The DATA_FIN can be lost like any data, so the connection-level timer must run until it is
	// acknowledged.
	EXPECT_TRUE(mptcp_rtx_timer_pending(sk));
	msk->snd_data_fin_enable = false;
}

TEST_F(mptcp_worker_fx, an_unacknowledged_data_fin_is_resent_with_a_doubling_interval)
{
	struct sock *ssk = subflow(true);
	(void)ssk;
	msk->snd_data_fin_enable = true;
	// With snd_nxt equal to write_seq the DATA_FIN counts as already sent, and with no data queued
	// it is all that is left to resend.
	msk->write_seq = msk->snd_nxt = msk->snd_una = ISN + 1;
	// The interval is 20 jiffies shifted by the new retransmit count, with the shift capped at 9.
	// A count of 0 becomes 1 and gives 20 << 1 = 40; 8 becomes 9 and gives 10240, and so does
	// every higher count.
	struct {
		u8 before;
		unsigned long ival;
	} cases[] = {{0, 40}, {7, 20u << 8}, {8, 20u << 9}, {9, 20u << 9}, {20, 20u << 9}};
	for (auto &c : cases) {
		inet_csk(sk)->icsk_retransmits = c.before;
		ktcp_captured().clear();
		__mptcp_retrans(sk);
		EXPECT_EQ(inet_csk(sk)->icsk_retransmits, c.before + 1);
		EXPECT_EQ(msk->timer_ival, c.ival) << (int)c.before;
		EXPECT_EQ(ktcp_captured().pkts.size(), 1u) << "an ACK carrying the DATA_FIN";
		EXPECT_TRUE(mptcp_rtx_timer_pending(sk));
	}
	msk->snd_data_fin_enable = false;
	// The loop left the timer armed. It has to be stopped first, or the last check could not tell
	// whether this call had armed it.
	mptcp_stop_rtx_timer(sk);
	// Without a DATA_FIN or anything pending, nothing is re-armed.
	__mptcp_retrans(sk);
	EXPECT_FALSE(mptcp_rtx_timer_pending(sk));
}

TEST_F(mptcp_worker_fx, the_close_timeout_expires_after_6000_jiffies)
{
	u64 saved = jiffies_64;
	jiffies_64 = 100000;
	// Exactly 6000 jiffies after the start is still in time; 6001 is too late. A start of 0 never
	// expires, and neither does a connection that is already closed.
	struct {
		u32 start;
		int state;
		bool expired;
	} cases[] = {
		{0, SK_ST_FIN_WAIT1, false},
		{100000 - 6000, SK_ST_FIN_WAIT1, false},
		{100000 - 6001, SK_ST_FIN_WAIT1, true},
		{100000 - 6001, SK_ST_CLOSE, false},
	};
	for (auto &c : cases) {
		sk->skc_state = (u8)c.state;
		inet_csk(sk)->icsk_mtup.probe_timestamp = c.start;
		EXPECT_EQ(mptcp_close_tout_expired(sk), c.expired) << c.start << " " << c.state;
	}
	sk->skc_state = SK_ST_ESTABLISHED;

	// A start at jiffies 0 is kept as 1: 0 means none runs.
	jiffies_64 = 0;
	mptcp_start_tout_timer(sk);
	EXPECT_EQ(inet_csk(sk)->icsk_mtup.probe_timestamp, 1u);
	// The expiry counts from the stored start, so 1 + 6000 gives 6001.
	EXPECT_EQ(sk->sk_timer.expires, 6001ul);
	// The close timeout takes precedence over MP_FAIL's.
	mptcp_reset_tout_timer(msk, 50);
	EXPECT_EQ(sk->sk_timer.expires, 6001ul);
	mptcp_stop_tout_timer(sk);
	EXPECT_FALSE(timer_pending(&sk->sk_timer));
	mptcp_reset_tout_timer(msk, 0);
	EXPECT_FALSE(timer_pending(&sk->sk_timer)) << "nothing to time";
	// With the close timeout stopped, the same value of 50 that was ignored above now sets the
	// timer.
	mptcp_reset_tout_timer(msk, 50);
	EXPECT_EQ(sk->sk_timer.expires, 50ul);
	sk_stop_timer(sk, &sk->sk_timer);
	jiffies_64 = saved;
}

TEST_F(mptcp_worker_fx, the_worker_of_a_listener_does_nothing)
{
	mptcp_set_state(sk, SK_ST_LISTEN);
	set_bit(MPTCP_WORK_RTX, &msk->flags);
	// Both kinds of work are laid out so that a worker that went on would show it: the fast close
	// would change the state and the error, and a retransmission would take the bit.
	msk->rcv_fastclose = true;
	sock_hold(sk);
	mptcp_worker(&msk->work);
	EXPECT_EQ(sk->skc_state, SK_ST_LISTEN);
	EXPECT_TRUE(test_bit(MPTCP_WORK_RTX, &msk->flags));
	EXPECT_EQ(sk->sk_err, 0);
	msk->rcv_fastclose = false;
	clear_bit(MPTCP_WORK_RTX, &msk->flags);
	mptcp_set_state(sk, SK_ST_CLOSE);
}

TEST_F(mptcp_worker_fx, a_received_fast_close_ends_the_connection_with_the_reset_error)
{
	// The error depends on how far the connection had come, as for a TCP reset: refused while
	// still connecting, a broken pipe once the peer had closed, and a reset otherwise.
	struct {
		int state;
		int err;
	} cases[] = {
		{SK_ST_ESTABLISHED, ECONNRESET},
		{SK_ST_SYN_SENT, ECONNREFUSED},
		{SK_ST_CLOSE_WAIT, EPIPE},
	};
	for (auto &c : cases) {
		mptcp_set_state(sk, c.state);
		sk->sk_err = 0;
		sk->sk_shutdown = 0;
		msk->rcv_fastclose = true;
		sock_hold(sk);
		mptcp_worker(&msk->work);
		EXPECT_EQ(sk->skc_state, SK_ST_CLOSE) << c.state;
		EXPECT_EQ(sk->sk_err, c.err) << c.state;
		EXPECT_EQ(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
	}
	sk->sk_err = 0;
	msk->rcv_fastclose = false;
}

TEST_F(mptcp_worker_fx, the_owner_runs_delegated_actions_when_it_lets_the_subflow_go)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	ctx->fully_established = 0;
	u64 saved = jiffies_64;
	jiffies_64 = 1000;
	// The ACK bit asks for an action, while the SCHEDULED bit says the context is on a poll list.
	// Only the poll unlinks it, so the release callback must leave that bit set.
	ctx->delegated_status = (1ul << MPTCP_DELEGATE_ACK) | (1ul << MPTCP_DELEGATE_SCHEDULED);
	tcp_release_cb_override(ssk);
	EXPECT_EQ(ctx->delegated_status, 1ul << MPTCP_DELEGATE_SCHEDULED) << "only the list mark stays";
	EXPECT_TRUE(inet_csk(ssk)->icsk_ack.pending & ICSK_ACK_TIMER);
	EXPECT_EQ(inet_csk(ssk)->icsk_ack.timeout, 1100ul) << "no RTT known: 100 jiffies";
	// Stopping the timer also drops the socket reference that a pending timer holds.
	sk_stop_timer(ssk, &inet_csk(ssk)->icsk_delack_timer);
	inet_csk(ssk)->icsk_ack.pending = 0;
	jiffies_64 = saved;
}

TEST_F(mptcp_worker_fx, the_delegated_actions_poll_stops_at_its_budget)
{
	// The poll's record as the delegated actions keep it: the context, then the subflow list.
	struct {
		struct napi_struct napi;
		// The poll is handed only napi and finds the list by its place behind it, so the order and
		// types here must match the kernel's own record.
		struct list_head head;
	} d = {};
	INIT_LIST_HEAD(&d.head);
	struct sock *a = subflow(true), *b = subflow();
	u64 saved = jiffies_64;
	for (struct sock *ssk : {a, b}) {
		struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
		ctx->fully_established = 0;
		ctx->delegated_status = (1ul << MPTCP_DELEGATE_ACK) | (1ul << MPTCP_DELEGATE_SCHEDULED);
		list_add_tail(&ctx->delegated_node, &d.head);
		sock_hold(ssk); // the list's reference, which the poll drops
	}
	INIT_LIST_HEAD(&d.napi.sched_link);
	INIT_LIST_HEAD(&d.napi.rx_batch);
	// The poll is called as if the context had been scheduled. Its links point to themselves so
	// that completing it finds valid lists.
	d.napi.state = NAPIF(SCHED);
	// One subflow served uses up the budget of 1, so the context stays scheduled. The second call
	// serves 1 of 8 and may complete.
	EXPECT_EQ(mptcp_napi_poll(&d.napi, 1), 1);
	EXPECT_EQ(mptcp_subflow_ctx(a)->delegated_status, 0ul) << "the first one served";
	ASSERT_TRUE(list_is_singular(&d.head)) << "the second waits for the next poll";
	EXPECT_EQ(mptcp_subflow_ctx(b)->delegated_status, (1ul << MPTCP_DELEGATE_ACK) | (1ul << MPTCP_DELEGATE_SCHEDULED));
	EXPECT_EQ(mptcp_napi_poll(&d.napi, 8), 1);
	EXPECT_TRUE(list_empty(&d.head));
	EXPECT_EQ(mptcp_subflow_ctx(b)->delegated_status, 0ul);
	EXPECT_FALSE(d.napi.state & NAPIF(SCHED)) << "done within the budget: the context completes";
	for (struct sock *ssk : {a, b}) {
		sk_stop_timer(ssk, &inet_csk(ssk)->icsk_delack_timer);
		inet_csk(ssk)->icsk_ack.pending = 0;
	}
	jiffies_64 = saved;
}

TEST_F(mptcp_worker_fx, retransmission_prefers_a_subflow_that_is_not_backup_by_either_side)
{
	struct sock *a = subflow(true);
	struct sock *b = subflow();
	struct mptcp_subflow_context *ca = mptcp_subflow_ctx(a), *cb = mptcp_subflow_ctx(b);
	// Either side's flag alone makes a subflow a backup, so both are written in every row.
	struct {
		bool a_peer, a_own, b_peer, b_own;
		struct sock *pick;
	} cases[] = {
		{false, false, false, false, a},
		{true, false, false, false, b},
		{false, true, false, false, b},
		// Only backups left and none of them stale: the first backup.
		{true, false, false, true, a},
	};
	for (auto &c : cases) {
		ca->backup = c.a_peer, ca->request_bkup = c.a_own;
		cb->backup = c.b_peer, cb->request_bkup = c.b_own;
		EXPECT_EQ(mptcp_subflow_get_retrans(msk), c.pick) << c.a_peer << c.a_own << c.b_peer << c.b_own;
	}
}

TEST_F(mptcp_worker_fx, a_softirq_push_that_sends_the_last_byte_before_the_data_fin_wakes_the_worker)
{
	for (bool data_fin : {false, true}) {
		// Work left from setup or the earlier round would make the pending check below
		// meaningless.
		mptcp_cancel_work(sk);
		ASSERT_EQ(write(10), 10) << "no subflow yet: it stays pending";
		msk->snd_data_fin_enable = data_fin;
		if (data_fin)
			msk->write_seq++;
		struct sock *ssk = subflow(true);
		__mptcp_check_push(sk, ssk);
		EXPECT_EQ(msk->first_pending, nullptr);
		// In the second round the data runs from ISN + 10 to ISN + 20 and the DATA_FIN puts
		// write_seq at ISN + 21. That gap of one is what the worker is woken to send.
		EXPECT_EQ(msk->snd_nxt + (data_fin ? 1 : 0), msk->write_seq);
		EXPECT_EQ(work_pending(&msk->work), data_fin);
		msk->snd_data_fin_enable = false;
		// The next round starts from an empty queue on a fresh subflow.
		msk->snd_una = msk->snd_nxt;
		msk->write_seq = msk->snd_nxt;
		__mptcp_clean_una(sk);
		// A closed subflow cannot carry data, so the next round's write stays pending again.
		mptcp_subflow_ctx(ssk)->tcp_sock->skc_state = SK_ST_CLOSE;
	}
}

TEST_F(mptcp_worker_fx, an_unanswered_mp_fail_resets_the_first_subflow_once_its_time_has_passed)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	u64 saved = jiffies_64;
	jiffies_64 = 100000;
	// Zero means no MP_FAIL is waiting for an answer. A deadline equal to jiffies has not passed
	// yet; one jiffy earlier has. The resetting row comes last because it closes the subflow the
	// others need open.
	struct {
		unsigned long fail_tout;
		bool reset;
	} cases[] = {
		{0, false},
		{100000, false},
		{99999, true},
	};
	for (auto &c : cases) {
		ctx->fail_tout = c.fail_tout;
		sock_hold(sk);
		mptcp_worker(&msk->work);
		EXPECT_EQ(ssk->skc_state, c.reset ? SK_ST_CLOSE : SK_ST_ESTABLISHED) << c.fail_tout;
		EXPECT_EQ(ctx->fail_tout, c.reset ? 0 : c.fail_tout) << c.fail_tout;
	}
	jiffies_64 = saved;
}

TEST_F(mptcp_worker_fx, the_worker_closes_subflows_the_peer_ended_only_while_the_connection_is_established)
{
	struct sock *ssk = subflow(true);
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);
	struct {
		int ssk_state, state;
		bool closed;
	} cases[] = {
		{SK_ST_CLOSE_WAIT, SK_ST_ESTABLISHED, true},
		{SK_ST_ESTABLISHED, SK_ST_ESTABLISHED, false},
		{SK_ST_CLOSE_WAIT, SK_ST_FIN_WAIT2, false},
	};
	for (auto &c : cases) {
		mptcp_set_state(sk, c.state);
		ssk->skc_state = (u8)c.ssk_state;
		// This flag records that the close path ran. It stays set, so each round must clear it to
		// see its own result.
		ctx->close_event_done = 0;
		set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags);
		sock_hold(sk);
		mptcp_worker(&msk->work);
		EXPECT_EQ((bool)ctx->close_event_done, c.closed) << c.ssk_state << " " << c.state;
	}
	mptcp_set_state(sk, SK_ST_ESTABLISHED);
}

} // namespace
