// Subflows: kernel TCP sockets that carry a connection's data take the
// "mptcp" upper-layer protocol, which hangs their MPTCP state off them.
#include "protocol.h"

#include <zelvo/slab.h>
#include <zelvo/panic.h>
#include <zelvo/rcupdate.h>
#include <net/tcp_ulp.h>
#include <net/sock.h>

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
	return 0;
}

void mptcp_subflow_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct mptcp_subflow_context, rcu));
}

void mptcp_subflow_ulp_release(struct sock *sk)
{
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(sk);

	if (!ctx)
		return;
	inet_csk(sk)->icsk_ulp_data = nullptr;
	tcp_sk(sk)->is_mptcp = false;
	call_rcu(&ctx->rcu, mptcp_subflow_free_rcu);
}

} // namespace

struct tcp_ulp_ops mptcp_subflow_ulp_ops = {
	.list = {},
	.init = mptcp_subflow_ulp_attach,
	.update = nullptr,
	.release = mptcp_subflow_ulp_release,
	.get_info = mptcp_subflow_diag_fill,
	.get_info_size = mptcp_subflow_diag_size,
	.clone = nullptr,
	.name = "mptcp",
	.owner = nullptr,
};

void mptcp_subflow_setup(void)
{
	if (tcp_register_ulp(&mptcp_subflow_ulp_ops) != 0)
		panic("MPTCP: failed to register subflows to ULP\n");
}
