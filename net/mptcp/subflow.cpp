// Subflows: kernel TCP sockets that carry a connection's data take the
// "mptcp" upper-layer protocol, which hangs their MPTCP state off them.
#include "protocol.h"

#include <zelvo/slab.h>
#include <zelvo/panic.h>
#include <zelvo/rcupdate.h>
#include <net/tcp_ulp.h>
#include <net/sock.h>
#include <zelvo/string.h>
#include <zelvo/bitops.h>

struct mptcp_subflow_context *mptcp_subflow_ctx_new(struct sock *sk, gfp_t priority)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	auto *ctx = (struct mptcp_subflow_context *)kzalloc(sizeof(struct mptcp_subflow_context), priority);

	if (!ctx)
		return nullptr;
	rcu_assign_pointer(icsk->icsk_ulp_data, ctx);
	INIT_LIST_HEAD(&ctx->node);
	INIT_LIST_HEAD(&ctx->delegated_node);
	ctx->tcp_sock = sk;
	ctx->local_id = -1;
	return ctx;
}

// A subflow's address-family operations: TCP's, the handshake hooks of
// which are replaced with the subflow handshakes.
struct inet_connection_sock_af_ops mptcp_subflow_af_ops_v4;
struct inet_connection_sock_af_ops mptcp_subflow_af_ops_v6;
// An IPv6 subflow talking to an IPv4-mapped peer sends as IPv4.
struct inet_connection_sock_af_ops mptcp_subflow_af_ops_v6m;

void mptcpv6_handle_mapped(struct sock *sk, bool mapped)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct inet_connection_sock_af_ops *target = mapped ? &mptcp_subflow_af_ops_v6m : &mptcp_subflow_af_ops_v6;

	if (!subflow || !tcp_sk(sk)->is_mptcp || icsk->icsk_af_ops == target)
		return;
	subflow->icsk_af_ops = icsk->icsk_af_ops;
	icsk->icsk_af_ops = target;
}

namespace {

int mptcp_scale_space(int space, u8 ratio) { return (int)(((s64)space * ratio) >> 8); }

} // namespace

void mptcp_subflow_rcv_space(const struct sock *ssk, int *space, int *full_space)
{
	const struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	if (!subflow || !subflow->conn)
		return;
	const struct sock *sk = subflow->conn;
	const struct mptcp_sock *msk = mptcp_sk(sk);
	int rcvbuf = READ_ONCE(sk->sk_rcvbuf);
	u8 ratio = READ_ONCE(msk->scaling_ratio);

	// What the connection still has room for, less what reads freed and not yet returned.
	*space = mptcp_scale_space(rcvbuf - (sk_rmem_alloc_get(sk) - READ_ONCE(msk->rmem_released)), ratio);
	*full_space = mptcp_scale_space(rcvbuf, ratio);
}

namespace {

int mptcp_subflow_ulp_attach(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct mptcp_subflow_context *ctx;

	// Only MPTCP itself makes subflows: a program's TCP socket can't become one.
	if (!sk->sk_kern_sock)
		return -EOPNOTSUPP;
	ctx = mptcp_subflow_ctx_new(sk, GFP_KERNEL);
	if (!ctx)
		return -ENOMEM;
	tcp_sk(sk)->is_mptcp = true;
	ctx->icsk_af_ops = icsk->icsk_af_ops;
	ctx->tcp_state_change = sk->sk_state_change;
	ctx->tcp_error_report = sk->sk_error_report;
	icsk->icsk_af_ops = sk->skc_family == AF_INET6 ? &mptcp_subflow_af_ops_v6 : &mptcp_subflow_af_ops_v4;
	return 0;
}

void mptcp_subflow_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct mptcp_subflow_context, rcu));
}

void mptcp_subflow_ulp_release(struct sock *sk)
{
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(sk);
	struct sock *conn;
	bool release = true;

	if (!ctx)
		return;
	conn = ctx->conn;
	if (conn) {
		// A subflow still on its connection's list is freed by the connection's close path.
		release = ctx->disposable || list_empty(&ctx->node);
		if (!release && !test_and_set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &mptcp_sk(conn)->flags))
			mptcp_schedule_work(conn);
		sock_put(conn);
	}
	// Back to TCP's own operations.
	if (ctx->icsk_af_ops)
		inet_csk(sk)->icsk_af_ops = ctx->icsk_af_ops;
	inet_csk(sk)->icsk_ulp_data = nullptr;
	tcp_sk(sk)->is_mptcp = false;
	if (release)
		call_rcu(&ctx->rcu, mptcp_subflow_free_rcu);
}

} // namespace

void mptcp_subflow_ulp_clone_req(const struct request_sock *req, struct sock *newsk, gfp_t priority)
{
	struct mptcp_subflow_context *old_ctx = mptcp_subflow_ctx(newsk);
	const struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_subflow_context *ctx;

	// The child got a copy of the listener's pointer: never its context.
	inet_csk(newsk)->icsk_ulp_data = nullptr;
	if (!tcp_rsk(req)->is_mptcp || (!subflow_req->mp_capable && !subflow_req->mp_join) ||
	    !(ctx = mptcp_subflow_ctx_new(newsk, priority))) {
		// A plain TCP child: no context, TCP's own callbacks.
		inet_csk(newsk)->icsk_ulp_ops = nullptr;
		tcp_sk(newsk)->is_mptcp = false;
		if (old_ctx) {
			inet_csk(newsk)->icsk_af_ops = old_ctx->icsk_af_ops;
			newsk->sk_state_change = old_ctx->tcp_state_change;
			newsk->sk_error_report = old_ctx->tcp_error_report;
		}
		return;
	}
	ctx->conn_finished = 1;
	if (old_ctx) {
		ctx->icsk_af_ops = old_ctx->icsk_af_ops;
		ctx->tcp_state_change = old_ctx->tcp_state_change;
		ctx->tcp_error_report = old_ctx->tcp_error_report;
	}
	ctx->rel_write_seq = 1;
	if (subflow_req->mp_capable) {
		ctx->mp_capable = 1;
		ctx->local_key = subflow_req->local_key;
		ctx->token = subflow_req->token;
		ctx->ssn_offset = subflow_req->ssn_offset;
		ctx->idsn = subflow_req->idsn;
		// The first subflow is always on address id 0.
		ctx->local_id = 0;
	} else {
		ctx->ssn_offset = subflow_req->ssn_offset;
		ctx->mp_join = 1;
		ctx->fully_established = 1;
		ctx->remote_key_valid = 1;
		ctx->backup = subflow_req->backup;
		ctx->request_bkup = subflow_req->request_bkup;
		ctx->remote_id = subflow_req->remote_id;
		ctx->token = subflow_req->token;
		ctx->thmac = subflow_req->thmac;
		ctx->local_id = subflow_req->local_id;
	}
}

void mptcp_subflow_set_remote_key(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow,
				  const struct mptcp_rx_options *mp_opt)
{
	u64 iasn;

	if (subflow->remote_key_valid)
		return;
	subflow->remote_key_valid = 1;
	subflow->remote_key = mp_opt->sndr_key;
	mptcp_key_digest(subflow->remote_key, nullptr, &iasn);
	iasn++;
	// An MP_CAPABLE subflow keeps the peer's first data sequence in its HMAC area.
	memcpy(subflow->hmac, &iasn, sizeof(iasn));
	WRITE_ONCE(msk->remote_key, subflow->remote_key);
	WRITE_ONCE(msk->ack_seq, iasn);
	WRITE_ONCE(msk->can_ack, true);
	atomic64_set(&msk->rcv_wnd_sent, (s64)iasn);
}

void mptcp_subflow_fully_established(struct mptcp_sock *msk, struct mptcp_subflow_context *subflow,
				     const struct mptcp_rx_options *mp_opt)
{
	mptcp_subflow_set_remote_key(msk, subflow, mp_opt);
	subflow->fully_established = 1;
	WRITE_ONCE(msk->fully_established, true);
	if (subflow->is_mptfo)
		mptcp_fastopen_shift_early_data(msk);
}

void mptcp_sync_conn_state(struct mptcp_sock *msk, int state)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *first = READ_ONCE(msk->first);

	if (first) {
		struct mptcp_subflow_context *sf = mptcp_subflow_ctx(first);

		// Fold a changed subflow send buffer into the connection's.
		if (sf && sf->cached_sndbuf != READ_ONCE(first->sk_sndbuf)) {
			sf->cached_sndbuf = READ_ONCE(first->sk_sndbuf);
			if (READ_ONCE(sk->sk_sndbuf) < sf->cached_sndbuf)
				WRITE_ONCE(sk->sk_sndbuf, sf->cached_sndbuf);
		}
	}
	if (!msk->rcvspace_init) {
		msk->rcvspace_init = 1;
		msk->rcvq_space.copied = 0;
		msk->rcvq_space.rtt_us = 0;
		msk->rcvq_space.space = TCP_INIT_CWND * TCP_MSS_DEFAULT;
	}
	if (sk->skc_state == SK_ST_SYN_SENT && first) {
		struct mptcp_subflow_context *sf = mptcp_subflow_ctx(first);

		WRITE_ONCE(msk->write_seq, sf ? sf->idsn + 1 : 0);
		WRITE_ONCE(msk->snd_nxt, msk->write_seq);
		mptcp_set_state(sk, state);
		sk->sk_state_change(sk);
	}
}

void mptcp_subflow_propagate_state(struct mptcp_sock *msk, struct sock *ssk, struct mptcp_subflow_context *subflow,
				   const struct mptcp_rx_options *mp_opt)
{
	struct sock *sk = (struct sock *)msk;

	spin_lock_bh(&sk->sk_lock.slock);
	if (mp_opt) {
		WRITE_ONCE(msk->snd_una, subflow->idsn + 1);
		WRITE_ONCE(msk->wnd_end, subflow->idsn + 1 + tcp_sk(ssk)->snd_wnd);
		mptcp_subflow_set_remote_key(msk, subflow, mp_opt);
	}
	if (!sock_owned_by_user(sk)) {
		mptcp_sync_conn_state(msk, ssk->skc_state);
	} else {
		// The owner applies it when it lets the socket go.
		msk->pending_state = ssk->skc_state;
		__set_bit(MPTCP_SYNC_STATE, &msk->cb_flags);
	}
	spin_unlock_bh(&sk->sk_lock.slock);
}

struct tcp_ulp_ops mptcp_subflow_ulp_ops = {
	.list = {},
	.init = mptcp_subflow_ulp_attach,
	.update = nullptr,
	.release = mptcp_subflow_ulp_release,
	.get_info = mptcp_subflow_diag_fill,
	.get_info_size = mptcp_subflow_diag_size,
	.clone = mptcp_subflow_ulp_clone_req,
	.name = "mptcp",
	.owner = nullptr,
};

void mptcp_subflow_setup(void)
{
	mptcp_subflow_af_ops_v4 = ipv4_specific;
	mptcp_subflow_af_ops_v6 = tcp_v6_af_ops;
	mptcp_subflow_af_ops_v6m = mptcp_subflow_af_ops_v6;
	mptcp_subflow_af_ops_v6m.queue_xmit = ipv4_specific.queue_xmit;
	mptcp_subflow_af_ops_v6m.send_check = ipv4_specific.send_check;
	mptcp_subflow_af_ops_v6m.net_header_len = ipv4_specific.net_header_len;
	mptcp_subflow_af_ops_v6m.mtu_reduced = ipv4_specific.mtu_reduced;
	mptcp_subflow_af_ops_v6m.rebuild_header = ipv4_specific.rebuild_header;

	if (tcp_register_ulp(&mptcp_subflow_ulp_ops) != 0)
		panic("MPTCP: failed to register subflows to ULP\n");
}

void mptcp_subflow_reset(struct sock *ssk)
{
	// The reset carries the subflow's reason in MP_TCPRST.
	if (ssk->skc_state != SK_ST_CLOSE) {
		tcp_send_active_reset(ssk, GFP_ATOMIC);
		tcp_done(ssk);
	}
}

bool mptcp_try_fallback(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);

	spin_lock_bh(&msk->fallback_lock);
	if (!msk->allow_infinite_fallback) {
		spin_unlock_bh(&msk->fallback_lock);
		return false;
	}
	msk->allow_subflows = false;
	set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
	spin_unlock_bh(&msk->fallback_lock);
	// A DATA_FIN that was due becomes the subflow's own FIN.
	if (READ_ONCE(msk->snd_data_fin_enable) && !(ssk->sk_shutdown & SK_SEND_SHUTDOWN))
		tcp_shutdown(ssk, SK_SEND_SHUTDOWN);
	return true;
}
