// The connection's background work: the retransmission and socket
// timers, re-injection of data a subflow stalled on, the DATA_FIN
// exchange, the worker that does what needs process context, the work
// left for the lock owner's release, and actions delegated to subflows
// through a NAPI context on a dummy device.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/sched.h>
#include <zelvo/jiffies.h>
#include <zelvo/netdevice.h>
#include <zelvo/percpu.h>
#include <zelvo/panic.h>
#include <zelvo/fcntl.h>
#include <uapi/fcntl.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <uapi/errno.h>

namespace {

// Carries out work that can't be done where the need arises. Timers set a bit and schedule
// mptcp_worker, or, if a user owns the socket, leave a bit in cb_flags that mptcp_release_cb acts
// on at release. Subflow actions take a similar route: mptcp_subflow_delegate queues the subflow
// on this structure's list, and mptcp_napi_poll runs the actions or leaves them to
// tcp_release_cb_override. The worker drives the closing handshake, retransmission and destruction
// under the socket lock. Each queued subflow holds a socket reference until the poll has handled
// it.
struct mptcp_delegated_action {
	struct napi_struct napi;
	struct list_head head;
};

struct mptcp_delegated_action mptcp_delegated_actions;
struct net_device mptcp_napi_dev;

// The connection's own MTU probe timestamp is used as the start of the close timeout, with 0
// meaning that none runs.
inline bool mptcp_tout_running(const struct sock *sk) { return inet_csk(sk)->icsk_mtup.probe_timestamp != 0; }

void mptcp_close_tout_set_start(struct sock *sk, unsigned long when)
{
	// 0 means no close timeout runs.
	inet_csk(sk)->icsk_mtup.probe_timestamp = when ? (u32)when : 1;
}

} // namespace

/* ---- Timers ---- */

void mptcp_retransmit_timer(struct timer_list *t)
{
	struct inet_connection_sock *icsk = from_timer(icsk, t, icsk_retransmit_timer);
	struct sock *sk = (struct sock *)icsk;
	struct mptcp_sock *msk = mptcp_sk(sk);

	bh_lock_sock(sk);
	if (!sock_owned_by_user(sk)) {
		// The bit stays set until the worker takes it, so a timer firing again meanwhile doesn't
		// schedule the work twice.
		if (!test_and_set_bit(MPTCP_WORK_RTX, &msk->flags))
			mptcp_schedule_work(sk);
	} else {
		// The owner retransmits when it lets the connection go.
		__set_bit(MPTCP_RETRANSMIT, &msk->cb_flags);
	}
	bh_unlock_sock(sk);
	// Drops the reference that the armed timer held on the socket.
	sock_put(sk);
}

// One timer serves both the close timeout and MP_FAIL's. The handler doesn't tell them apart: the
// worker checks each deadline itself.
void mptcp_tout_timer(struct timer_list *t)
{
	struct sock *sk = from_timer(sk, t, sk_timer);

	mptcp_schedule_work(sk);
	sock_put(sk);
}

void mptcp_reset_tout_timer(struct mptcp_sock *msk, unsigned long fail_tout)
{
	struct sock *sk = (struct sock *)msk;
	unsigned long timeout, close_timeout;

	// With neither a fail timeout given nor a close timeout running, there is no deadline to arm.
	if (!fail_tout && !mptcp_tout_running(sk))
		return;
	close_timeout = (unsigned long)inet_csk(sk)->icsk_mtup.probe_timestamp + MPTCP_CLOSE_TIMEOUT;
	// The close timeout takes precedence over MP_FAIL's.
	timeout = mptcp_tout_running(sk) ? close_timeout : fail_tout;
	sk_reset_timer(sk, &sk->sk_timer, timeout);
}

void mptcp_start_tout_timer(struct sock *sk)
{
	// The start must be stored first: mptcp_reset_tout_timer is called with no fail timeout and
	// would return without arming anything if it found 0.
	mptcp_close_tout_set_start(sk, jiffies);
	mptcp_reset_tout_timer(mptcp_sk(sk), 0);
}

// Stops the timer only when a close timeout runs. If it was armed for MP_FAIL alone, the start is
// 0 and the timer is left to fire.
void mptcp_stop_tout_timer(struct sock *sk)
{
	if (!inet_csk(sk)->icsk_mtup.probe_timestamp)
		return;
	sk_stop_timer(sk, &sk->sk_timer);
	inet_csk(sk)->icsk_mtup.probe_timestamp = 0;
}

bool mptcp_close_tout_expired(const struct sock *sk)
{
	u32 start = inet_csk(sk)->icsk_mtup.probe_timestamp;

	// A connection already closed has nothing left to time out, whatever start is still stored.
	if (!start || sk->skc_state == SK_ST_CLOSE)
		return false;
	return time_after((unsigned long)(u32)jiffies, (unsigned long)(u32)(start + MPTCP_CLOSE_TIMEOUT));
}

/* ---- Retransmission ---- */

struct sock *mptcp_subflow_get_retrans(struct mptcp_sock *msk)
{
	struct sock *backup = nullptr, *pick = nullptr;
	struct mptcp_subflow_context *subflow;
	// Starts at the largest int, so that when no subflow is busy the final test lets the backup be
	// used.
	int min_stale_count = 2147483647;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;

		// A joined subflow can't carry data until its handshake is fully confirmed.
		if (subflow->request_join && !subflow->fully_established)
			continue;
		if (!((1 << ssk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_CLOSE_WAIT))))
			continue;
		// A subflow still busy with its own data is no place to re-send.
		if (!tcp_rtx_queue_empty(ssk) || tcp_send_head(ssk)) {
			// The staleness check runs before the count is read, so that the minimum reflects its
			// result.
			mptcp_pm_subflow_chk_stale(msk, ssk);
			min_stale_count = min(min_stale_count, (int)subflow->stale_count);
			continue;
		}
		if (subflow->backup || subflow->request_bkup) {
			if (!backup)
				backup = ssk;
			continue;
		}
		if (!pick)
			pick = ssk;
	}
	if (pick)
		return pick;
	// The backup is used only if every busy subflow has a stale count of at least 2. Counts of 3
	// and 1 give a minimum of 1 and null; counts of 3 and 2 give the backup.
	return min_stale_count > 1 ? backup : nullptr;
}

// Re-sends the oldest unacknowledged fragment on each subflow the scheduler marked, or repeats the
// DATA_FIN if no data is left. It takes subflow locks that may sleep, so it is called from the
// worker or from the release callback with the spin lock dropped.
void __mptcp_retrans(struct sock *sk)
{
	struct mptcp_sendmsg_info info = {};
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_subflow_context *subflow;
	struct mptcp_data_frag *dfrag;
	struct sock *ssk;
	int ret, err;
	u16 len = 0;

	// Acknowledged fragments are dropped first, so that the head read below is one the peer still
	// lacks.
	mptcp_data_lock(sk);
	__mptcp_clean_una_wakeup(sk);
	mptcp_data_unlock(sk);

	err = mptcp_sched_pick_retrans(msk);
	dfrag = mptcp_rtx_head(msk);
	if (!dfrag) {
		// Handled before the scheduler's error is looked at, since the DATA_FIN goes out on all
		// subflows and needs no pick.
		if (mptcp_data_fin_enabled(msk)) {
			struct inet_connection_sock *icsk = inet_csk(sk);

			// The count is raised before the shift, so the first repeat waits twice MPTCP_RTO_MIN
			// and the second four times, until MPTCP_RTO_MAX_SHIFT caps it.
			icsk->icsk_retransmits++;
			msk->timer_ival = (unsigned long)MPTCP_RTO_MIN
					  << min((int)icsk->icsk_retransmits, MPTCP_RTO_MAX_SHIFT);
			// The DATA_FIN goes out again on every ACK.
			mptcp_send_ack(msk);
			goto reset_timer;
		}
		// With nothing unacknowledged and nothing waiting, the timer isn't armed again.
		if (!mptcp_send_head(msk))
			return;
		goto reset_timer;
	}

	if (err)
		goto reset_timer;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		if (!READ_ONCE(subflow->scheduled))
			continue;
		// The mark is used up even if nothing can be sent, so a later round starts from a fresh
		// choice.
		mptcp_subflow_mark_scheduled(subflow, false);
		u16 copied = 0;

		ssk = subflow->tcp_sock;
		lock_sock(ssk);
		info.sent = 0;
		// Normally just the part sent before is repeated. With checksums on, the limit is the
		// whole fragment, because a checksum covers a complete mapping.
		info.limit = READ_ONCE(msk->csum_enabled) ? dfrag->data_len : dfrag->already_sent;

		// Held from the test through the last send, so that the connection can't fall back to
		// plain TCP while mapped data is being queued.
		spin_lock_bh(&msk->fallback_lock);
		if (mptcp_is_fallen_back(msk)) {
			// Plain TCP has nothing to re-send at connection level.
			spin_unlock_bh(&msk->fallback_lock);
			release_sock(ssk);
			return;
		}
		while (info.sent < info.limit) {
			ret = mptcp_sendmsg_frag(sk, ssk, dfrag, &info);
			if (ret <= 0)
				break;
			mptcp_count(sock_net(sk), MPTCP_CNT_MPTCPRetrans);
			copied = (u16)(copied + ret);
			info.sent = (u16)(info.sent + ret);
		}
		if (copied) {
			// Several subflows may carry the same bytes, so the largest amount counts, not the
			// sum: 1000 on one and 1400 on another give 1400.
			len = max(copied, len);
			tcp_push(ssk, 0, info.mss_now, tcp_sk(ssk)->nonagle, info.size_goal);
			// Once data was sent again, subflow and connection sequence no longer advance
			// together, which an infinite mapping relies on.
			msk->allow_infinite_fallback = false;
		}
		spin_unlock_bh(&msk->fallback_lock);
		release_sock(ssk);
	}

	msk->bytes_retrans += len;
	// A short repeat must not shrink what was sent before: 1000 sent and 600 repeated stays 1000.
	// With checksums the repeat can go further than the first send, and then the value grows.
	dfrag->already_sent = max(dfrag->already_sent, len);

reset_timer:
	mptcp_check_and_set_pending(sk);
	if (!mptcp_rtx_timer_pending(sk))
		mptcp_reset_rtx_timer(sk);
}

// Rewinds the send position to the oldest unacknowledged fragment, so that the normal push path
// sends the data again. It sends nothing itself; true tells the caller that there is something to
// push.
bool __mptcp_retransmit_pending_data(struct sock *sk)
{
	struct mptcp_data_frag *cur, *rtx_head;
	struct mptcp_sock *msk = mptcp_sk(sk);

	if (mptcp_is_fallen_back(msk))
		return false;

	mptcp_data_lock(sk);
	__mptcp_clean_una_wakeup(sk);
	rtx_head = mptcp_rtx_head(msk);
	if (!rtx_head) {
		mptcp_data_unlock(sk);
		return false;
	}
	// Keeps the send position as it was when recovery began, since the rewind below doesn't alter
	// snd_nxt.
	msk->recovery_snd_nxt = msk->snd_nxt;
	msk->recovery = true;
	mptcp_data_unlock(sk);

	msk->first_pending = rtx_head;
	msk->snd_burst = 0;
	// Everything not acknowledged goes out again; snd_nxt stays where it is.
	list_for_each_entry (cur, &msk->rtx_queue, list) {
		// Fragments are sent in queue order, so the first one with nothing sent ends the part to
		// reset.
		if (!cur->already_sent)
			break;
		cur->already_sent = 0;
	}
	return true;
}

/* ---- DATA_FIN ---- */

void __mptcp_subflow_send_ack(struct sock *ssk)
{
	// In these states the subflow has no synchronized connection on which a bare ACK could carry
	// MPTCP options.
	if ((1 << ssk->skc_state) & ((1 << SK_ST_SYN_SENT) | (1 << SK_ST_SYN_RECV) | (1 << SK_ST_TIME_WAIT) |
				     (1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN)))
		return;
	tcp_send_ack(ssk);
}

void mptcp_send_ack(struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		bool slow = __lock_sock_fast(ssk);

		__mptcp_subflow_send_ack(ssk);
		unlock_sock_fast(ssk, slow);
	}
}

// Passes a shutdown of the connection to one subflow. While MPTCP is in use the subflow stays open
// and just sends an ACK to carry the DATA_FIN; its own FIN follows from mptcp_shutdown_subflows.
// It takes the subflow lock and may sleep.
void mptcp_subflow_shutdown(struct sock *sk, struct sock *ssk, int how)
{
	lock_sock(ssk);
	switch (ssk->skc_state) {
	case SK_ST_LISTEN:
		if (how & SK_RCV_SHUTDOWN)
			WARN_ON_ONCE(tcp_disconnect(ssk, O_NONBLOCK));
		break;
	case SK_ST_SYN_SENT:
		WARN_ON_ONCE(tcp_disconnect(ssk, O_NONBLOCK));
		break;
	default:
		if (mptcp_is_fallen_back(mptcp_sk(sk))) {
			// The plain FIN stands for the DATA_FIN and its acknowledgement.
			ssk->sk_shutdown |= (u8)how;
			tcp_shutdown(ssk, how);
			// No DATA_ACK will come on plain TCP, so everything sent is marked acknowledged here,
			// and the scheduled worker can advance the state in mptcp_check_data_fin_ack.
			WRITE_ONCE(mptcp_sk(sk)->snd_una, mptcp_sk(sk)->snd_nxt);
			mptcp_schedule_work(sk);
		} else {
			tcp_send_ack(ssk);
			// The ACK may be lost and TCP doesn't repeat it, so the connection's timer has to
			// bring the DATA_FIN out again.
			if (!mptcp_rtx_timer_pending(sk))
				mptcp_reset_rtx_timer(sk);
		}
		break;
	}
	release_sock(ssk);
}

void mptcp_check_send_data_fin(struct sock *sk)
{
	struct mptcp_subflow_context *subflow;
	struct mptcp_sock *msk = mptcp_sk(sk);

	// The DATA_FIN takes one sequence number, so it is due when exactly that one is left. If data
	// ended at 1000 and closing raised write_seq to 1001, snd_nxt must have reached 1000.
	if (!msk->snd_data_fin_enable || msk->snd_nxt + 1 != msk->write_seq || mptcp_send_head(msk))
		return;
	// Advancing snd_nxt makes the test above fail from now on, so later calls don't start the
	// shutdown again. Repeats are left to the retransmission timer.
	WRITE_ONCE(msk->snd_nxt, msk->write_seq);
	list_for_each_entry (subflow, &msk->conn_list, node)
		mptcp_subflow_shutdown(sk, subflow->tcp_sock, SK_SEND_SHUTDOWN);
}

// Sends each subflow's own FIN. The callers do this once the DATA_FINs of both directions are
// settled, because no subflow is needed for data any longer.
void mptcp_shutdown_subflows(struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow;

	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		bool slow = __lock_sock_fast(ssk);

		tcp_shutdown(ssk, SK_SEND_SHUTDOWN);
		unlock_sock_fast(ssk, slow);
	}
}

void mptcp_close_wake_up(struct sock *sk)
{
	if (sock_flag(sk, SK_FLAG_DEAD))
		return;
	sk->sk_state_change(sk);
	// Hang-up is reported only when both directions are shut or the connection is closed; a
	// half-close is signalled as readable, so that the reader notices the end of data.
	if (sk->sk_shutdown == (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) || sk->skc_state == SK_ST_CLOSE)
		sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_HUP);
	else
		sk_wake_async(sk, SOCK_WAKE_WAITD, POLL_IN);
}

void mptcp_check_data_fin_ack(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	// write_seq includes the DATA_FIN's number, so snd_una reaching it shows that the peer has
	// acknowledged the data and the DATA_FIN.
	if (!((1 << sk->skc_state) & ((1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_CLOSING) | (1 << SK_ST_LAST_ACK))) ||
	    msk->write_seq != READ_ONCE(msk->snd_una))
		return;
	WRITE_ONCE(msk->snd_data_fin_enable, false);
	switch (sk->skc_state) {
	case SK_ST_FIN_WAIT1:
		mptcp_set_state(sk, SK_ST_FIN_WAIT2);
		break;
	// The peer's DATA_FIN came earlier in both states, so this acknowledgement completes the
	// close.
	case SK_ST_CLOSING:
	case SK_ST_LAST_ACK:
		mptcp_shutdown_subflows(msk);
		mptcp_set_state(sk, SK_ST_CLOSE);
		break;
	}
	mptcp_close_wake_up(sk);
}

// Takes in the peer's DATA_FIN once it is next in sequence and moves the state as TCP does for a
// FIN. Returns true if one was consumed.
bool mptcp_check_data_fin(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	u64 rcv_data_fin_seq;

	if (!mptcp_pending_data_fin(sk, &rcv_data_fin_seq))
		return false;

	// The DATA_FIN takes one data sequence number.
	WRITE_ONCE(msk->ack_seq, msk->ack_seq + 1);
	WRITE_ONCE(msk->rcv_data_fin, false);
	WRITE_ONCE(sk->sk_shutdown, sk->sk_shutdown | SK_RCV_SHUTDOWN);

	switch (sk->skc_state) {
	case SK_ST_ESTABLISHED:
		mptcp_set_state(sk, SK_ST_CLOSE_WAIT);
		break;
	case SK_ST_FIN_WAIT1:
		mptcp_set_state(sk, SK_ST_CLOSING);
		break;
	// Our own DATA_FIN was acknowledged before, so the peer's ends the connection, and the
	// subflows can send their FINs.
	case SK_ST_FIN_WAIT2:
		mptcp_shutdown_subflows(msk);
		mptcp_set_state(sk, SK_ST_CLOSE);
		break;
	default:
		WARN_ON_ONCE(1);
		break;
	}
	// Sent after ack_seq was raised, so that the ACK covers the DATA_FIN. After fallback, TCP's
	// own ACK of the FIN does this.
	if (!mptcp_is_fallen_back(msk))
		mptcp_send_ack(msk);
	mptcp_close_wake_up(sk);
	return true;
}

/* ---- The worker ---- */

namespace {

// A peer's MP_FASTCLOSE: every subflow is reset and the connection ends at once.
void mptcp_check_fastclose(struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow, *tmp;
	struct sock *sk = (struct sock *)msk;

	if (likely(!READ_ONCE(msk->rcv_fastclose)))
		return;
	// The token goes first, so that a new join can't find a connection that is being torn down.
	mptcp_token_remove_connection(msk);
	list_for_each_entry_safe (subflow, tmp, &msk->conn_list, node) {
		struct sock *tcp_sk = subflow->tcp_sock;
		bool slow = __lock_sock_fast(tcp_sk);

		if (tcp_sk->skc_state != SK_ST_CLOSE) {
			tcp_send_active_reset(tcp_sk, GFP_ATOMIC);
			tcp_set_state(tcp_sk, SK_ST_CLOSE);
		}
		unlock_sock_fast(tcp_sk, slow);
	}

	// The error follows TCP's rules for a received reset, and depends on the state before it is
	// overwritten below.
	switch (sk->skc_state) {
	case SK_ST_SYN_SENT:
		WRITE_ONCE(sk->sk_err, ECONNREFUSED);
		break;
	case SK_ST_CLOSE_WAIT:
		WRITE_ONCE(sk->sk_err, EPIPE);
		break;
	case SK_ST_CLOSE:
		return;
	default:
		WRITE_ONCE(sk->sk_err, ECONNRESET);
	}
	mptcp_set_state(sk, SK_ST_CLOSE);
	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);
	// The subflows are closed now but still linked; the worker handles this bit later in the same
	// pass.
	set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags);
	if (!sock_flag(sk, SK_FLAG_DEAD)) {
		sk->sk_state_change(sk);
		sk_error_report(sk);
	}
}

void __mptcp_close_subflow(struct sock *sk)
{
	struct mptcp_subflow_context *subflow, *tmp;
	struct mptcp_sock *msk = mptcp_sk(sk);

	list_for_each_entry_safe (subflow, tmp, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		int ssk_state = READ_ONCE(ssk->skc_state);

		// A subflow is removed when closed, or when its peer has sent a FIN while the connection
		// itself is still established. Once the connection is closing, a half-closed subflow
		// stays, as it may still be needed for the DATA_FIN exchange.
		if (ssk_state != SK_ST_CLOSE &&
		    (ssk_state != SK_ST_CLOSE_WAIT || sk->skc_state != SK_ST_ESTABLISHED))
			continue;
		// Data still queued on it is the connection's until moved.
		if (!skb_queue_empty(&ssk->sk_receive_queue))
			continue;
		mptcp_close_ssk(sk, ssk, subflow);
	}
}

// Resets the first subflow when the peer hasn't answered MP_FAIL in time. A fail_tout of 0 means
// that no answer is awaited.
void mptcp_check_fail_tout(struct mptcp_sock *msk)
{
	struct sock *ssk = msk->first;
	struct mptcp_subflow_context *subflow;
	unsigned long fail_tout;
	bool slow;

	if (!ssk)
		return;
	subflow = mptcp_subflow_ctx(ssk);
	if (!subflow)
		return;
	fail_tout = READ_ONCE(subflow->fail_tout);
	if (!fail_tout || !time_after(jiffies, (unsigned long)fail_tout))
		return;
	slow = __lock_sock_fast(ssk);
	mptcp_subflow_abort(ssk);
	unlock_sock_fast(ssk, slow);
	// Cleared so that later worker runs don't abort the subflow again.
	WRITE_ONCE(subflow->fail_tout, 0ul);
}

} // namespace

// Does the connection's pending work in one pass under the socket lock. The steps depend on one
// another: each may change the state that the next one tests.
void mptcp_worker(struct work_struct *work)
{
	struct mptcp_sock *msk = container_of(work, struct mptcp_sock, work);
	struct sock *sk = (struct sock *)msk;
	int state;

	lock_sock(sk);
	state = sk->skc_state;
	if (unlikely((1 << state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		goto unlock;

	mptcp_check_fastclose(msk);
	mptcp_pm_nl_work(msk);
	// Goes before the check for the acknowledgement: after a fallback, sending the DATA_FIN also
	// marks it acknowledged, and the next call can then act on it at once.
	mptcp_check_send_data_fin(sk);
	mptcp_check_data_fin_ack(sk);
	mptcp_check_data_fin(sk);

	if (test_and_clear_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags))
		__mptcp_close_subflow(sk);

	if (mptcp_close_tout_expired(sk)) {
		mptcp_do_fastclose(sk);
		mptcp_close_wake_up(sk);
	}

	// Nobody owns the socket any more and the protocol is done, so it is destroyed here and
	// retransmission is skipped.
	if (sock_flag(sk, SK_FLAG_DEAD) && sk->skc_state == SK_ST_CLOSE) {
		__mptcp_destroy_sock(sk);
		goto unlock;
	}

	if (test_and_clear_bit(MPTCP_WORK_RTX, &msk->flags))
		__mptcp_retrans(sk);

	mptcp_check_fail_tout(msk);

unlock:
	release_sock(sk);
	// Drops the reference held for the queued work. It comes after release_sock, which still needs
	// the socket.
	sock_put(sk);
}

/* ---- Work left for the lock owner ---- */

void __mptcp_flush_join_list(struct mptcp_sock *msk, struct list_head *join_list)
{
	struct mptcp_subflow_context *subflow, *tmp;

	list_for_each_entry_safe (subflow, tmp, join_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		bool slow = __lock_sock_fast(ssk);

		// Linked before the join is finished, so that a refused subflow is also on conn_list and
		// gets cleaned up with the others.
		list_move_tail(&subflow->node, &msk->conn_list);
		if (!__mptcp_finish_join(msk, ssk)) {
			subflow->reset_reason = 3;
			mptcp_subflow_abort(ssk);
		}
		unlock_sock_fast(ssk, slow);
	}
}

// Runs when the owner releases the socket, with its spin lock held, and performs what others left
// in cb_flags meanwhile. The spin lock is held again on return.
void mptcp_release_cb(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	const unsigned long work_bits =
		(1ul << MPTCP_PUSH_PENDING) | (1ul << MPTCP_RETRANSMIT) | (1ul << MPTCP_FLUSH_JOIN_LIST);

	// New bits can be set while the spin lock is open, so the flags are read again until none of
	// the three remains.
	for (;;) {
		unsigned long flags = msk->cb_flags & work_bits;
		struct list_head join_list;

		if (!flags)
			break;
		INIT_LIST_HEAD(&join_list);
		// Taken while the spin lock is still held; subflows that join later go on the emptied list
		// and are handled in another round.
		list_splice_init(&msk->join_list, &join_list);
		// Subflow locks are taken before the data lock: the spin lock goes first.
		msk->cb_flags &= ~flags;
		spin_unlock_bh(&sk->sk_lock.slock);

		if (flags & (1ul << MPTCP_FLUSH_JOIN_LIST))
			__mptcp_flush_join_list(msk, &join_list);
		if (flags & (1ul << MPTCP_PUSH_PENDING))
			__mptcp_push_pending(sk, 0);
		if (flags & (1ul << MPTCP_RETRANSMIT))
			__mptcp_retrans(sk);

		cond_resched();
		spin_lock_bh(&sk->sk_lock.slock);
	}

	// This and the actions below run with the spin lock held, so they stay outside the loop.
	if (__test_and_clear_bit(MPTCP_CLEAN_UNA, &msk->cb_flags))
		__mptcp_clean_una_wakeup(sk);
	if (unlikely(msk->cb_flags)) {
		// The state is brought up to date before errors are reported, so that the report sees the
		// current state. The bit is cleared even when there is no first subflow.
		if (__test_and_clear_bit(MPTCP_SYNC_STATE, &msk->cb_flags) && msk->first)
			mptcp_sync_conn_state(msk, msk->pending_state);
		if (__test_and_clear_bit(MPTCP_ERROR_REPORT, &msk->cb_flags))
			__mptcp_error_report(sk);
		if (__test_and_clear_bit(MPTCP_SYNC_SNDBUF, &msk->cb_flags))
			__mptcp_sync_sndbuf(sk);
	}
	__mptcp_update_rmem(sk);
}

/* ---- Delegated actions ---- */

void mptcp_subflow_delegate(struct mptcp_subflow_context *subflow, int action)
{
	struct mptcp_delegated_action *delegated;
	bool schedule;

	// Set before the scheduled bit is tested. In the opposite order, a poll could collect the
	// status in between and the action would wait with nobody due to run it.
	set_bit(action, &subflow->delegated_status);
	// Already queued: the run will see the new bit.
	if (test_and_set_bit(MPTCP_DELEGATE_SCHEDULED, &subflow->delegated_status))
		return;
	delegated = this_cpu_ptr(&mptcp_delegated_actions);
	if (WARN_ON_ONCE(!list_empty(&subflow->delegated_node)))
		return;
	// A list that already had entries has a poll coming, so only the first entry schedules one.
	schedule = list_empty(&delegated->head);
	list_add_tail(&subflow->delegated_node, &delegated->head);
	sock_hold(subflow->tcp_sock);
	if (schedule)
		napi_schedule(&delegated->napi);
}

// Runs the actions named in status, with the subflow's lock held by the caller. If a user owns the
// connection, the work is passed on as a bit that mptcp_release_cb picks up.
void mptcp_subflow_process_delegated(struct sock *ssk, long status)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = subflow->conn;

	if (status & (1l << MPTCP_DELEGATE_SEND)) {
		mptcp_data_lock(sk);
		if (!sock_owned_by_user(sk))
			__mptcp_subflow_push_pending(sk, ssk, true);
		else
			__set_bit(MPTCP_PUSH_PENDING, &mptcp_sk(sk)->cb_flags);
		mptcp_data_unlock(sk);
	}
	if (status & (1l << MPTCP_DELEGATE_SNDBUF)) {
		mptcp_data_lock(sk);
		if (!sock_owned_by_user(sk))
			__mptcp_sync_sndbuf(sk);
		else
			__set_bit(MPTCP_SYNC_SNDBUF, &mptcp_sk(sk)->cb_flags);
		mptcp_data_unlock(sk);
	}
	if (status & (1l << MPTCP_DELEGATE_ACK) && !subflow->fully_established) {
		// The third ACK of a join is sent again until the peer answers it.
		struct inet_connection_sock *icsk = inet_csk(ssk);
		unsigned long timeout;
		u32 srtt = tcp_sk(ssk)->srtt_us;

		timeout = srtt ? usecs_to_jiffies(srtt >> 5) : 100;
		if (!timeout)
			timeout = 1;
		WARN_ON_ONCE(icsk->icsk_ack.pending & ICSK_ACK_TIMER);
		// The delayed-ACK timer is used for the repeat: the bits mark an ACK as due, so that its
		// handler sends one when it fires.
		icsk->icsk_ack.pending |= ICSK_ACK_SCHED | ICSK_ACK_TIMER;
		icsk->icsk_ack.timeout = jiffies + timeout;
		sk_reset_timer(ssk, &icsk->icsk_delack_timer, icsk->icsk_ack.timeout);
	}
}

int mptcp_napi_poll(struct napi_struct *napi, int budget)
{
	struct mptcp_delegated_action *delegated = container_of(napi, struct mptcp_delegated_action, napi);
	struct mptcp_subflow_context *subflow;
	int work_done = 0;

	while ((subflow = list_first_entry_or_null(&delegated->head, struct mptcp_subflow_context,
						   delegated_node)) != nullptr) {
		struct sock *ssk = subflow->tcp_sock;

		// Unlinked before the status is collected, because clearing the scheduled bit allows the
		// subflow to be queued again.
		list_del_init(&subflow->delegated_node);
		bh_lock_sock(ssk);
		if (!sock_owned_by_user(ssk)) {
			// Reads and clears the action bits and the scheduled bit in one step. A bit set
			// afterwards finds the subflow unscheduled and queues it anew.
			long status = (long)__atomic_exchange_n(&subflow->delegated_status, 0ul, __ATOMIC_SEQ_CST);

			mptcp_subflow_process_delegated(ssk, status);
		} else {
			// The owner's release runs the actions.
			clear_bit(MPTCP_DELEGATE_SCHEDULED, &subflow->delegated_status);
		}
		bh_unlock_sock(ssk);
		sock_put(ssk);
		// Returning the full budget without completing keeps the context scheduled, so the rest of
		// the list is handled in another poll.
		if (++work_done == budget)
			return budget;
	}
	napi_complete_done(napi, 0);
	return work_done;
}

// Replaces TCP's release callback on subflows: it runs the actions that the poll left behind, then
// TCP's own deferred work. A socket without a subflow context gets TCP's part alone.
void tcp_release_cb_override(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	if (subflow) {
		// The scheduled bit is kept because the subflow may still be on the list, and queueing it
		// twice would corrupt that list. The poll clears the bit.
		unsigned long keep = 1ul << MPTCP_DELEGATE_SCHEDULED;
		unsigned long status = __atomic_fetch_and(&subflow->delegated_status, keep, __ATOMIC_SEQ_CST) & ~keep;

		if (status)
			mptcp_subflow_process_delegated(ssk, (long)status);
	}
	tcp_release_cb(ssk);
}

// Has to run before the first mptcp_subflow_delegate, which tests the list head and schedules the
// context prepared here.
void mptcp_delegated_setup(void)
{
	struct mptcp_delegated_action *delegated = this_cpu_ptr(&mptcp_delegated_actions);

	init_dummy_netdev(&mptcp_napi_dev);
	INIT_LIST_HEAD(&delegated->head);
	// Marked before it is added, so that it takes no busy-poll id from the devices' contexts.
	set_bit(NAPI_BIT_NO_BUSY_POLL, &delegated->napi.state);
	netif_napi_add_weight(&mptcp_napi_dev, &delegated->napi, mptcp_napi_poll, 64);
	// Enabled last, when the list and poll function are in place, since a context can't be
	// scheduled before that.
	napi_enable(&delegated->napi);
}
