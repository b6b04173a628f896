// How a connection ends: shutdown and close with a DATA_FIN or with
// MP_FASTCLOSE, single subflows closed while the connection lives on,
// the orphan waiting for its close timeout, destruction, the disconnect
// that makes the socket reusable, and falling back to plain TCP.
#include "protocol.h"

#include <zelvo/bug.h>
#include <zelvo/jiffies.h>
#include <zelvo/net.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/tcp_ulp.h>
#include <uapi/errno.h>
#include <uapi/fcntl.h>

namespace {

#define MPTCP_ACTION_FIN 0x80

// Next state by current state, with the DATA_FIN mark.
const unsigned char mptcp_new_state[16] = {
	/* 0 */ SK_ST_CLOSE,
	/* ESTABLISHED */ SK_ST_FIN_WAIT1 | MPTCP_ACTION_FIN,
	/* SYN_SENT */ SK_ST_CLOSE,
	/* SYN_RECV */ SK_ST_FIN_WAIT1 | MPTCP_ACTION_FIN,
	/* FIN_WAIT1 */ SK_ST_FIN_WAIT1,
	/* FIN_WAIT2 */ SK_ST_FIN_WAIT2,
	/* TIME_WAIT */ SK_ST_CLOSE,
	/* CLOSE */ SK_ST_CLOSE,
	/* CLOSE_WAIT */ SK_ST_LAST_ACK | MPTCP_ACTION_FIN,
	/* LAST_ACK */ SK_ST_LAST_ACK,
	/* LISTEN */ SK_ST_CLOSE,
	/* CLOSING */ SK_ST_CLOSING,
	/* NEW_SYN_RECV */ SK_ST_CLOSE,
	0,
	0,
	0,
};

void mptcp_write_shutdown(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	// The DATA_FIN takes the sequence number after the last byte.
	WRITE_ONCE(msk->write_seq, msk->write_seq + 1);
	WRITE_ONCE(msk->snd_data_fin_enable, true);
	__mptcp_push_pending(sk, 0);
	mptcp_check_send_data_fin(sk);
}

void mptcp_subflow_ctx_reset(struct mptcp_subflow_context *subflow)
{
	subflow->map_valid = 0;
	subflow->data_avail = 0;
	subflow->map_data_len = 0;
	subflow->map_seq = 0;
	subflow->map_subflow_seq = 0;
	subflow->mp_capable = 0;
	subflow->mp_join = 0;
	subflow->fully_established = 0;
	subflow->conn_finished = 0;
	subflow->remote_key_valid = 0;
	subflow->pm_notified = 0;
	subflow->send_fastclose = 0;
	subflow->send_infinite_map = 0;
	subflow->disposable = 0;
	subflow->close_event_done = 0;
	subflow->request_mptcp = 1;
	subflow->local_id = -1;
}

} // namespace

bool mptcp_close_state(struct sock *sk)
{
	int next = (int)mptcp_new_state[sk->skc_state & 0xf];
	int ns = next & 0xf;

	mptcp_set_state(sk, ns);
	return next & MPTCP_ACTION_FIN;
}

void mptcp_shutdown(struct sock *sk, int how)
{
	if (!(how & SK_SEND_SHUTDOWN))
		return;
	if (mptcp_close_state(sk))
		mptcp_write_shutdown(sk);
}

bool __mptcp_try_fallback(struct mptcp_sock *msk)
{
	if (mptcp_is_fallen_back(msk))
		return true;
	if (!msk->allow_infinite_fallback)
		return false;
	msk->allow_subflows = false;
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	return true;
}

void mptcp_dss_corruption(struct mptcp_sock *msk, struct sock *ssk)
{
	(void)msk;
	if (mptcp_try_fallback(ssk)) {
		mptcp_count(sock_net(ssk), MPTCP_CNT_DSSCorruptionFallback);
		return;
	}
	mptcp_count(sock_net(ssk), MPTCP_CNT_DSSCorruptionReset);
	mptcp_subflow_ctx(ssk)->reset_reason = 1;
	mptcp_subflow_abort(ssk);
}

int tcp_abort_override(struct sock *ssk, int err)
{
	// A listener belongs to its connection: only closing that ends it.
	if (ssk->skc_state == SK_ST_LISTEN)
		return -EINVAL;
	return tcp_abort(ssk, err);
}

void __mptcp_close_ssk(struct sock *sk, struct sock *ssk, struct mptcp_subflow_context *subflow, unsigned int flags)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	bool dispose_it, need_push = false;

	// The listener took the subflow with its queue: nothing is left but the context.
	if (msk->in_accept_queue && msk->first == ssk &&
	    (sock_flag(sk, SK_FLAG_DEAD) || sock_flag(ssk, SK_FLAG_DEAD))) {
		unsigned long when = jiffies - MPTCP_CLOSE_TIMEOUT - 1;

		sock_set_flag(sk, SK_FLAG_DEAD);
		// The next worker run finds the close timeout expired.
		inet_csk(sk)->icsk_mtup.probe_timestamp = when ? (u32)when : 1;
		list_del_init(&subflow->node);
		lock_sock_nested(ssk, 1);
		mptcp_subflow_ctx_drop(ssk);
		goto out_release;
	}

	dispose_it = msk->free_first || ssk != msk->first;
	if (dispose_it)
		list_del_init(&subflow->node);

	lock_sock_nested(ssk, 1);
	if ((flags & MPTCP_CF_FASTCLOSE) && !mptcp_is_fallen_back(msk)) {
		// TCP's close then sends a reset carrying MP_FASTCLOSE.
		ssk->sk_lingertime = 0;
		sock_set_flag(ssk, SK_FLAG_LINGER);
		subflow->send_fastclose = 1;
	}

	need_push = (flags & MPTCP_CF_PUSH) && __mptcp_retransmit_pending_data(sk);
	if (!dispose_it) {
		// The first subflow stays for a later connect: only disconnected.
		if ((1 << ssk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN)) || (flags & MPTCP_CF_FASTCLOSE)) {
			WARN_ON_ONCE(tcp_disconnect(ssk, 0));
			mptcp_subflow_ctx_reset(subflow);
		} else {
			tcp_shutdown(ssk, SK_SEND_SHUTDOWN);
		}
		release_sock(ssk);
		goto out;
	}

	subflow->disposable = 1;
	if (!inet_csk(ssk)->icsk_ulp_ops) {
		// TCP destroyed it already; its context goes after a grace period.
		WARN_ON_ONCE(!sock_flag(ssk, SK_FLAG_DEAD));
		mptcp_subflow_ctx_drop(ssk);
	} else {
		__tcp_close(ssk, 0);
		// The reference close took for the orphan.
		__sock_put(ssk);
	}

out_release:
	__mptcp_subflow_error_report(sk, ssk);
	release_sock(ssk);
	sock_put(ssk);
	if (ssk == msk->first)
		WRITE_ONCE(msk->first, nullptr);

out:
	__mptcp_sync_sndbuf(sk);
	if (need_push)
		__mptcp_push_pending(sk, 0);

	// Only the first subflow is left, and it is closed.
	if (list_is_singular(&msk->conn_list) && msk->first && READ_ONCE(msk->first->skc_state) == SK_ST_CLOSE) {
		if (sk->skc_state != SK_ST_ESTABLISHED || msk->in_accept_queue || sock_flag(sk, SK_FLAG_DEAD)) {
			mptcp_set_state(sk, SK_ST_CLOSE);
			mptcp_close_wake_up(sk);
		} else {
			// A new subflow may still join the established connection.
			mptcp_start_tout_timer(sk);
		}
	}
}

void mptcp_close_ssk(struct sock *sk, struct sock *ssk, struct mptcp_subflow_context *subflow)
{
	if (subflow->close_event_done)
		return;
	subflow->close_event_done = 1;
	if (sk->skc_state == SK_ST_ESTABLISHED)
		mptcp_pm_event(PMNL_EV_SUB_CLOSED, mptcp_sk(sk), ssk, GFP_KERNEL);
	mptcp_pm_subflow_check_next(mptcp_sk(sk), ssk, subflow);
	__mptcp_close_ssk(sk, ssk, subflow, MPTCP_CF_PUSH);
}

void mptcp_do_fastclose(struct sock *sk)
{
	struct mptcp_subflow_context *subflow, *tmp;
	struct mptcp_sock *msk = mptcp_sk(sk);

	mptcp_set_state(sk, SK_ST_CLOSE);
	list_for_each_entry_safe (subflow, tmp, &msk->conn_list, node)
		__mptcp_close_ssk(sk, subflow->tcp_sock, subflow, MPTCP_CF_FASTCLOSE);
}

void __mptcp_unaccepted_force_close(struct sock *sk)
{
	sock_set_flag(sk, SK_FLAG_DEAD);
	mptcp_do_fastclose(sk);
	__mptcp_destroy_sock(sk);
}

void mptcp_destroy_common(struct mptcp_sock *msk, unsigned int flags)
{
	struct mptcp_subflow_context *subflow, *tmp;
	struct sock *sk = (struct sock *)msk;
	struct mptcp_data_frag *dtmp, *dfrag;

	WRITE_ONCE(msk->first_pending, nullptr);
	list_for_each_entry_safe (dfrag, dtmp, &msk->rtx_queue, list)
		dfrag_clear(sk, dfrag);

	// Joins still on join_list are reset when the lock is released.
	list_for_each_entry_safe (subflow, tmp, &msk->conn_list, node)
		__mptcp_close_ssk(sk, subflow->tcp_sock, subflow, flags);

	mptcp_data_lock(sk);
	skb_queue_splice_tail_init(&msk->receive_queue, &sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_rbtree_purge(&msk->out_of_order_queue);
	msk->ooo_last_skb = nullptr;
	mptcp_data_unlock(sk);

	// The generic destruction gives the receive forward allocation back.
	sk->sk_forward_alloc += msk->rmem_fwd_alloc;
	WRITE_ONCE(msk->rmem_fwd_alloc, 0);
	mptcp_token_remove_connection(msk);
	mptcp_pm_free_anno_list(msk);
	mptcp_userspace_pm_free_list(msk);
}

void __mptcp_destroy_sock(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	mptcp_stop_rtx_timer(sk);
	sk_stop_timer(sk, &sk->sk_timer);
	mptcp_sched_detach(msk);
	sk->skc_prot->destroy(sk);
	WARN_ON_ONCE(READ_ONCE(msk->rmem_fwd_alloc));
	WARN_ON_ONCE(msk->rmem_released);
	sk_stream_kill_queues(sk);
	xfrm_sk_free_policy(sk);
	sock_put(sk);
}

bool __mptcp_close(struct sock *sk, long timeout)
{
	struct mptcp_subflow_context *subflow;
	struct mptcp_sock *msk = mptcp_sk(sk);
	bool do_cancel_work = false;
	int subflows_alive = 0;

	WRITE_ONCE(sk->sk_shutdown, SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN);

	if ((1 << sk->skc_state) & ((1 << SK_ST_LISTEN) | (1 << SK_ST_CLOSE))) {
		mptcp_check_listen_stop(sk);
		mptcp_set_state(sk, SK_ST_CLOSE);
		goto cleanup;
	}

	if (msk->bytes_received != msk->bytes_consumed || timeout < 0) {
		// Unread data: the peer must learn that it was lost.
		mptcp_do_fastclose(sk);
		timeout = 0;
	} else if (mptcp_close_state(sk)) {
		mptcp_write_shutdown(sk);
	}

	sk_stream_wait_close(sk, timeout);

cleanup:
	list_for_each_entry (subflow, &msk->conn_list, node) {
		struct sock *ssk = subflow->tcp_sock;
		bool slow = __lock_sock_fast(ssk);

		subflows_alive += ssk->skc_state != SK_ST_CLOSE;
		// The close timeout takes precedence over MP_FAIL's.
		if (ssk == msk->first)
			subflow->fail_tout = 0;
		// Incoming data is still acknowledged, but nobody waits for it.
		write_lock_bh(&ssk->sk_callback_lock);
		ssk->sk_socket = nullptr;
		ssk->sk_wq = nullptr;
		write_unlock_bh(&ssk->sk_callback_lock);
		unlock_sock_fast(ssk, slow);
	}
	sock_orphan(sk);
	if (!subflows_alive)
		mptcp_set_state(sk, SK_ST_CLOSE);

	sock_hold(sk);
	if (msk->token)
		mptcp_pm_event(PMNL_EV_CLOSED, msk, nullptr, GFP_KERNEL);
	if (sk->skc_state == SK_ST_CLOSE) {
		__mptcp_destroy_sock(sk);
		do_cancel_work = true;
	} else {
		mptcp_start_tout_timer(sk);
	}
	return do_cancel_work;
}

void mptcp_close(struct sock *sk, long timeout)
{
	bool do_cancel_work;

	lock_sock(sk);
	do_cancel_work = __mptcp_close(sk, timeout);
	release_sock(sk);
	if (do_cancel_work)
		mptcp_cancel_work(sk);
	sock_put(sk);
}

int mptcp_disconnect(struct sock *sk, int flags)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	(void)flags;
	// The Fast Open send holds the first subflow's lock: it retries afterwards.
	if (msk->fastopening)
		return -EBUSY;

	mptcp_check_listen_stop(sk);
	mptcp_set_state(sk, SK_ST_CLOSE);
	mptcp_stop_rtx_timer(sk);
	mptcp_stop_tout_timer(sk);
	if (msk->token)
		mptcp_pm_event(PMNL_EV_CLOSED, msk, nullptr, GFP_KERNEL);

	mptcp_destroy_common(msk, MPTCP_CF_FASTCLOSE);

	spin_lock_bh(&msk->fallback_lock);
	msk->allow_subflows = true;
	msk->allow_infinite_fallback = true;
	WRITE_ONCE(msk->flags, 0ul);
	spin_unlock_bh(&msk->fallback_lock);

	msk->cb_flags = 0;
	msk->recovery = false;
	WRITE_ONCE(msk->can_ack, false);
	WRITE_ONCE(msk->fully_established, false);
	WRITE_ONCE(msk->rcv_data_fin, false);
	WRITE_ONCE(msk->snd_data_fin_enable, false);
	WRITE_ONCE(msk->rcv_fastclose, false);
	WRITE_ONCE(msk->use_64bit_ack, false);
	WRITE_ONCE(msk->csum_enabled, mptcp_net_checksum_enabled(sock_net(sk)));
	mptcp_pm_data_reset(msk);
	msk->pm.server_side = false;
	mptcp_ca_reset(sk);
	msk->bytes_consumed = 0;
	msk->bytes_acked = 0;
	msk->bytes_received = 0;
	msk->bytes_sent = 0;
	msk->bytes_retrans = 0;
	msk->rcvspace_init = 0;
	WRITE_ONCE(sk->sk_shutdown, 0);
	// Waiters must see the connection gone.
	sk_error_report(sk);
	return 0;
}
