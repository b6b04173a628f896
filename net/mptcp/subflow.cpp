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
#include <zelvo/random.h>
#include <zelvo/unaligned.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/err.h>
#include <net/route.h>
#include <net/ipv6.h>
#include <net/ipv6_stats.h>
#include <net/if_inet6.h>
#include <net/inet_connection_sock.h>
#include <zelvo/net.h>
#include <zelvo/cgroup.h>
#include <zelvo/memcontrol.h>
#include <zelvo/fs.h>

// Allocates the state of a subflow and hangs it off the socket. A local_id of -1 means "not
// settled yet", which subflow_rebuild_header_id looks for; the zero left by kzalloc would read as
// address id 0. No reference is taken on sk, and conn stays null until the caller sets it.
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
// mptcp_subflow_ulp_revert recognizes a subflow by the address of these tables, so sockets must
// point at them and not at copies.
struct proto mptcp_subflow_proto_v4, mptcp_subflow_proto_v6;

// Apart from the two entries replaced here the table is TCP's as it stands at this moment, so it
// has to be copied after TCP's own table is complete.
void mptcp_subflow_prot_setup(struct proto *override, const struct proto *tcp)
{
	*override = *tcp;
	override->release_cb = tcp_release_cb_override;
	override->diag_destroy = tcp_abort_override;
}

// Keeps the table found on the socket as the one the subflow handshake calls through, and installs
// the subflow's in its place. The early return when the target is already installed matters:
// saving that table as TCP's would make mptcp_subflow_synack_received call itself.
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

// The ratio counts 256ths: 131072 bytes of memory at a ratio of 128 give 65536 bytes of payload.
// The product is formed in 64 bits, as it can exceed an int.
int mptcp_scale_space(int space, u8 ratio) { return (int)(((s64)space * ratio) >> 8); }

} // namespace

// Replaces a subflow's receive space with the connection's, because the data of the subflows ends
// up in one shared buffer. Both outputs are left alone for a socket without a connection, so the
// caller must have filled in TCP's own figures first. With a buffer of 131072, 40000 allocated,
// 8000 released and a ratio of 128, space is 49536 and full_space 65536.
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

// Validated data goes to the connection; a listener keeps TCP's wake-up for accept.
void subflow_data_ready(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *parent;

	if (!subflow)
		return;
	parent = subflow->conn;
	if (ssk->skc_state == SK_ST_LISTEN || !parent) {
		if (subflow->tcp_data_ready)
			subflow->tcp_data_ready(ssk);
		return;
	}
	// mptcp_subflow_has_data does more than test: it checks the mapping and discards bytes the
	// connection already has. The connection is told only if something new is left at the head.
	if (mptcp_subflow_has_data(ssk))
		mptcp_data_ready(parent, ssk);
}

// A changed send buffer is folded into the connection's by the delegated run.
void subflow_write_space(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	if (!subflow || !subflow->conn)
		return;
	// cached_sndbuf is the size the connection last took into account, so a difference means that
	// the subflow's buffer has been resized since then.
	if (READ_ONCE(ssk->sk_sndbuf) != subflow->cached_sndbuf) {
		local_bh_disable();
		mptcp_subflow_delegate(subflow, MPTCP_DELEGATE_SNDBUF);
		local_bh_enable();
	}
	mptcp_write_space(subflow->conn);
}

// The subflow runs TCP's operations with MPTCP's release and destroy.
void subflow_set_prot(struct sock *sk, bool mptcp)
{
	if (sk->skc_family == AF_INET6)
		sk->skc_prot = mptcp ? &mptcp_subflow_proto_v6 : &tcpv6_prot;
	else
		sk->skc_prot = mptcp ? &mptcp_subflow_proto_v4 : &tcp_prot;
}

void mptcp_subflow_state_change(struct sock *ssk);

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
	// The originals are saved before they are replaced, because the subflow handlers call through
	// them and mptcp_subflow_ulp_revert puts them back. Saving later would store the subflow
	// handlers, which would then call themselves.
	ctx->icsk_af_ops = icsk->icsk_af_ops;
	ctx->tcp_state_change = sk->sk_state_change;
	ctx->tcp_error_report = sk->sk_error_report;
	// The revert puts TCP's defaults back, so anything else here would be lost.
	WARN_ON_ONCE(sk->sk_data_ready != sk_default_data_ready);
	WARN_ON_ONCE(sk->sk_write_space != sk_stream_write_space);
	ctx->tcp_data_ready = sk->sk_data_ready;
	sk->sk_data_ready = subflow_data_ready;
	sk->sk_write_space = subflow_write_space;
	sk->sk_state_change = mptcp_subflow_state_change;
	sk->sk_error_report = subflow_error_report;
	subflow_set_prot(sk, true);
	icsk->icsk_af_ops = sk->skc_family == AF_INET6 ? &mptcp_subflow_af_ops_v6 : &mptcp_subflow_af_ops_v4;
	return 0;
}

// Runs after an RCU grace period, so a reader that picked up the context through icsk_ulp_data can
// finish with it before the memory goes.
void mptcp_subflow_free_rcu(struct callback_head *head)
{
	kfree(container_of(head, struct mptcp_subflow_context, rcu));
}

// Plain TCP again: TCP's callbacks and operations, no upper layer, no MPTCP mark.
void mptcp_subflow_ulp_revert(struct sock *sk, const struct mptcp_subflow_context *ctx)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	sk->sk_data_ready = sk_default_data_ready;
	sk->sk_write_space = sk_stream_write_space;
	// A context that mptcp_subflow_ulp_clone_req made without a listener's context has no saved
	// originals. The tests keep a null from being installed as a callback or as the address-family
	// table.
	if (ctx->tcp_state_change)
		sk->sk_state_change = ctx->tcp_state_change;
	if (ctx->tcp_error_report)
		sk->sk_error_report = ctx->tcp_error_report;
	if (ctx->icsk_af_ops)
		icsk->icsk_af_ops = ctx->icsk_af_ops;
	// Once this is null, TCP no longer calls mptcp_subflow_ulp_detach for the socket. Whoever
	// reverts a socket must therefore deal with the context and its connection reference itself,
	// as mptcp_subflow_ctx_drop does.
	icsk->icsk_ulp_ops = nullptr;
	rcu_assign_pointer(icsk->icsk_ulp_data, nullptr);
	tcp_sk(sk)->is_mptcp = false;
	if (sk->skc_prot == &mptcp_subflow_proto_v4 || sk->skc_prot == &mptcp_subflow_proto_v6)
		subflow_set_prot(sk, false);
}

void mptcp_subflow_ulp_detach(struct sock *sk)
{
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(sk);
	struct sock *conn;
	bool release = true;

	if (!ctx)
		return;
	conn = ctx->conn;
	// The reference dropped in this branch is the one taken when conn was set. disposable covers
	// the failed connect in mptcp_subflow_join_connect, where no close path will come for the
	// context and it has to be freed here.
	if (conn) {
		// A subflow still on its connection's list is freed by the connection's close path.
		release = ctx->disposable || list_empty(&ctx->node);
		// The worker is scheduled only by the caller that turns the bit on, so several subflows
		// closing together do not queue it once each.
		if (!release && !test_and_set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &mptcp_sk(conn)->flags))
			mptcp_schedule_work(conn);
		sock_put(conn);
	}
	// Nothing of MPTCP may run on the socket once its connection reference is gone.
	mptcp_subflow_ulp_revert(sk, ctx);
	if (release)
		call_rcu(&ctx->rcu, mptcp_subflow_free_rcu);
	else
		// The close path finds the context here and drops it.
		rcu_assign_pointer(inet_csk(sk)->icsk_ulp_data, ctx);
}

} // namespace

// Gives the child of a handshake either its own context, filled from the request, or plain TCP
// callbacks. Failing to allocate ends in the second case as well, so the child survives without
// MPTCP. conn is left unset here and filled in by mptcp_subflow_create_child.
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
		if (old_ctx) {
			mptcp_subflow_ulp_revert(newsk, old_ctx);
		} else {
			inet_csk(newsk)->icsk_ulp_ops = nullptr;
			tcp_sk(newsk)->is_mptcp = false;
		}
		return;
	}
	// A child has no SYN-ACK of its own to wait for. With this set, mptcp_subflow_synack_received
	// stops right after TCP's part, and mptcp_subflow_state_change does not take the child for a
	// simultaneous open.
	ctx->conn_finished = 1;
	if (old_ctx) {
		ctx->icsk_af_ops = old_ctx->icsk_af_ops;
		ctx->tcp_state_change = old_ctx->tcp_state_change;
		ctx->tcp_error_report = old_ctx->tcp_error_report;
		ctx->tcp_data_ready = old_ctx->tcp_data_ready;
	}
	// Relative number 0 belongs to the SYN, so the first data byte of the subflow has number 1.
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
		// No key is copied for a join, since the connection already knows the peer's. Marking it
		// valid keeps mptcp_subflow_set_remote_key from restarting the connection's ack_seq in the
		// middle of a stream.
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

	// Only the first call counts. A second one would set ack_seq back to the start of the stream
	// and undo the progress made since.
	if (subflow->remote_key_valid)
		return;
	subflow->remote_key_valid = 1;
	subflow->remote_key = mp_opt->sndr_key;
	// The peer's initial data sequence number is derived from its key instead of being sent. The
	// handshake uses up that number, so the first data byte has the one after it.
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
	// Fast Open data can arrive with the SYN, before the peer's key and so its data sequence are
	// known. Now that ack_seq is set, the early data can be given its proper place.
	if (subflow->is_mptfo)
		mptcp_fastopen_shift_early_data(msk);
}

// Brings the connection in line with its first subflow after the handshake. It runs either under
// the connection's spinlock while no one owns the socket, or later on behalf of the owner through
// MPTCP_SYNC_STATE.
void mptcp_sync_conn_state(struct mptcp_sock *msk, int state)
{
	struct sock *sk = (struct sock *)msk;
	struct sock *first = READ_ONCE(msk->first);

	if (first) {
		struct mptcp_subflow_context *sf = mptcp_subflow_ctx(first);

		// The connection's send buffer is the sum of its subflows'.
		if (sf && sf->cached_sndbuf != READ_ONCE(first->sk_sndbuf))
			__mptcp_sync_sndbuf(sk);
	}
	// The flag lets this start just once, so a repeated call does not wipe receive measurements
	// that are already running. The starting figure is one initial congestion window of
	// default-sized segments.
	if (!msk->rcvspace_init) {
		msk->rcvspace_init = 1;
		msk->rcvq_space.copied = 0;
		msk->rcvq_space.rtt_us = 0;
		msk->rcvq_space.space = TCP_INIT_CWND * TCP_MSS_DEFAULT;
	}
	// Only a connection still in SYN_SENT changes state here, so a late or repeated call does not
	// rewind write_seq. Sending starts at idsn + 1, because the handshake takes up idsn itself.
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
	// mp_opt is null when the subflow ended up as plain TCP: there is no peer key then, and only
	// the state is passed on. Otherwise an idsn of 1000 and a window of 65535 give snd_una 1001
	// and wnd_end 66536.
	if (mp_opt) {
		WRITE_ONCE(msk->snd_una, subflow->idsn + 1);
		WRITE_ONCE(msk->wnd_end, subflow->idsn + 1 + tcp_sk(ssk)->snd_wnd);
		mptcp_subflow_set_remote_key(msk, subflow, mp_opt);
	}
	// The spinlock alone does not keep out a process that owns the socket, so in that case the
	// state is only noted. The flag is set under the same spinlock.
	if (!sock_owned_by_user(sk)) {
		mptcp_sync_conn_state(msk, ssk->skc_state);
	} else {
		// The owner applies it when it lets the socket go.
		msk->pending_state = ssk->skc_state;
		__set_bit(MPTCP_SYNC_STATE, &msk->cb_flags);
	}
	spin_unlock_bh(&sk->sk_lock.slock);
}

/* ---- Subflow sockets ---- */

void mptcp_subflow_ctx_drop(struct sock *ssk)
{
	struct mptcp_subflow_context *ctx = mptcp_subflow_ctx(ssk);

	if (!ctx)
		return;
	list_del_init(&ctx->node);
	// icsk_ulp_ops tells the two cases apart. If it is already null, mptcp_subflow_ulp_detach has
	// run and given up the connection reference, and a second sock_put here would be one too many.
	if (inet_csk(ssk)->icsk_ulp_ops) {
		// Still attached: the detach that would drop the connection reference never runs.
		struct sock *conn = ctx->conn;

		mptcp_subflow_ulp_revert(ssk, ctx);
		if (conn)
			sock_put(conn);
	} else {
		rcu_assign_pointer(inet_csk(ssk)->icsk_ulp_data, nullptr);
		tcp_sk(ssk)->is_mptcp = false;
	}
	call_rcu(&ctx->rcu, mptcp_subflow_free_rcu);
}

namespace {

// A simultaneous open never showed MPTCP its SYN-ACK: the subflow is plain TCP.
void mptcp_subflow_state_change(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);

	if (!subflow)
		return;
	subflow->tcp_state_change(ssk);
	if (!subflow->conn)
		return;
	// Reaching one of these states with conn_finished still clear means that
	// mptcp_subflow_synack_received never ran for this subflow. Setting conn_finished afterwards
	// keeps a later state change from repeating the fallback.
	if ((subflow->request_mptcp || subflow->request_join) && !subflow->conn_finished &&
	    ((1 << ssk->skc_state) & ((1 << SK_ST_ESTABLISHED) | (1 << SK_ST_FIN_WAIT1) | (1 << SK_ST_FIN_WAIT2) |
				      (1 << SK_ST_CLOSING)))) {
		struct mptcp_sock *msk = mptcp_sk(subflow->conn);

		if (!mptcp_is_fallen_back(msk) && !mptcp_try_fallback(ssk))
			pr_warn("MPTCP: subflow of a simultaneous open could not fall back\n");
		subflow->conn_finished = 1;
		mptcp_subflow_propagate_state(msk, ssk, subflow, nullptr);
	}
}

} // namespace

int mptcp_subflow_new_socket(struct sock *sk, int family, struct socket **new_sock)
{
	struct mptcp_subflow_context *subflow;
	struct socket *sf;
	struct sock *ssk;
	int err;

	// The user's socket is needed further down for the inode number and owner, so a connection
	// that has been detached from it can't get a new subflow.
	if (!sk->sk_socket)
		return -EINVAL;
	err = sock_create_kern(sock_net(sk), family, SOCK_STREAM, IPPROTO_TCP, &sf);
	if (err)
		return err;
	ssk = sf->sk;
	lock_sock(ssk);
	// Made by a worker, the subflow would be charged to the worker's groups: it takes the user's.
	if (sk->sk_cgrp_data.cgroup.cgroup != ssk->sk_cgrp_data.cgroup.cgroup) {
		mem_cgroup_sk_release(ssk);
		// The pointer is copied only along with a reference, and mem_cgroup_tryget may fail to
		// give one. The cgroup data below is handled alike: old references are released, the
		// structure is copied, and then the copy takes its own references.
		if (sk->sk_memcg && mem_cgroup_tryget(sk->sk_memcg))
			ssk->sk_memcg = sk->sk_memcg;
		cgroup_sock_release_refs(&ssk->sk_cgrp_data.cgroup);
		ssk->sk_cgrp_data = sk->sk_cgrp_data;
		cgroup_sock_clone_refs(&ssk->sk_cgrp_data.cgroup);
	}
	// The subflow must keep the namespace alive as long as the connection does.
	sk_net_refcnt_upgrade(ssk);
	// Attaching runs mptcp_subflow_ulp_attach, which creates the context that mptcp_subflow_ctx
	// returns below. On failure the socket lock is released before the socket is destroyed.
	err = tcp_set_ulp(ssk, "mptcp");
	release_sock(ssk);
	if (err) {
		sock_release(sf);
		return err;
	}
	// Diagnostics show the subflow as belonging to the user's socket.
	socket_inode(sf)->i_number = socket_inode(sk->sk_socket)->i_number;
	socket_inode(sf)->i_owner_uid = socket_inode(sk->sk_socket)->i_owner_uid;
	socket_inode(sf)->i_owner_gid = socket_inode(sk->sk_socket)->i_owner_gid;
	subflow = mptcp_subflow_ctx(ssk);
	// The subflow owns a reference on its connection from here on. mptcp_subflow_ulp_detach gives
	// it back, or mptcp_subflow_ctx_drop if the subflow is still attached then.
	sock_hold(sk);
	subflow->conn = sk;
	*new_sock = sf;
	return 0;
}

// Resets a subflow and leaves unlinking it to the connection's worker. One that is already closed
// is skipped, so a second call sends no second reset.
void mptcp_subflow_abort(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk;

	if (ssk->skc_state == SK_ST_CLOSE)
		return;
	// Closing the subflow may drop its connection reference: hold one across.
	sk = subflow ? subflow->conn : nullptr;
	if (sk)
		sock_hold(sk);
	// The reset carries the subflow's reason; the worker closes what is left.
	tcp_send_active_reset(ssk, GFP_ATOMIC);
	tcp_done(ssk);
	if (!sk)
		return;
	if (!test_and_set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &mptcp_sk(sk)->flags))
		mptcp_schedule_work(sk);
	sock_put(sk);
}

void mptcp_subflow_flush_accept_queue(struct sock * /* listener */, struct sock *listener_ssk)
{
	struct request_sock_queue *queue = &inet_csk(listener_ssk)->icsk_accept_queue;
	struct request_sock *req, *head, *tail;

	// The whole queue is taken off in one step, so the loop below can walk it without the queue
	// lock, and an accept running meanwhile finds it empty.
	spin_lock_bh(&queue->rskq_lock);
	head = queue->rskq_accept_head;
	tail = queue->rskq_accept_tail;
	queue->rskq_accept_head = nullptr;
	queue->rskq_accept_tail = nullptr;
	spin_unlock_bh(&queue->rskq_lock);
	if (!head)
		return;

	// Connections are locked before subflows: let the listener subflow go meanwhile.
	release_sock(listener_ssk);
	for (req = head; req; req = req->dl_next) {
		struct sock *ssk = req->sk;
		struct mptcp_subflow_context *subflow;
		struct sock *sk;

		if (!ssk || !tcp_sk(ssk)->is_mptcp)
			continue;
		subflow = mptcp_subflow_ctx(ssk);
		if (!subflow || !subflow->conn)
			continue;
		sk = subflow->conn;
		// Force-closing can drop other references to the connection, so one is held until the work
		// has been cancelled. The nested lock class of 1 marks this lock as distinct from another
		// connection lock the caller may hold.
		sock_hold(sk);
		lock_sock_nested(sk, 1);
		__mptcp_unaccepted_force_close(sk);
		release_sock(sk);
		// The worker may have been queued meanwhile; its reference goes with it.
		mptcp_cancel_work(sk);
		sock_put(sk);
	}
	lock_sock(listener_ssk);

	// TCP disposes of the children themselves when it stops listening.
	spin_lock_bh(&queue->rskq_lock);
	// The list is put back by overwriting both ends, which would lose a request added in between.
	// The queue therefore has to be still empty here.
	WARN_ON_ONCE(queue->rskq_accept_head);
	queue->rskq_accept_head = head;
	queue->rskq_accept_tail = tail;
	spin_unlock_bh(&queue->rskq_lock);
}

void subflow_add_reset_reason(struct sk_buff *skb, u8 reason)
{
	struct mptcp_map_ext *mpext = (struct mptcp_map_ext *)skb_ext_add(skb, SKB_EXT_MPTCP);

	// Without room for the mark the reset simply goes without MP_TCPRST.
	if (!mpext)
		return;
	// The rest of the extension is cleared so that it is not taken for a mapping: with use_map at
	// 0 only the reason counts. The reason has four bits, so 0x13 would be stored as 3.
	memset(mpext, 0, sizeof(*mpext));
	mpext->reset_reason = reason & 0xf;
}

/* ---- Request sockets ---- */

struct request_sock_ops mptcp_subflow_request_ops_v4, mptcp_subflow_request_ops_v6;
struct tcp_request_sock_ops mptcp_subflow_request_hooks_v4, mptcp_subflow_request_hooks_v6;

namespace {

void subflow_req_destructor(struct request_sock *req)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);

	// A connection is still set here if the join never became a subflow. On success
	// mptcp_subflow_create_child moves the reference to the child and clears the field, so it is
	// not dropped twice.
	if (subflow_req->msk)
		sock_put((struct sock *)subflow_req->msk);
	mptcp_token_remove_request(req);
	if (req->rsk_ops->family == AF_INET6)
		tcp_v6_request_ops.destructor(req);
	else
		tcp_v4_request_ops.destructor(req);
}

int mptcp_subflow_request_ops_init(struct request_sock_ops *ops, const struct request_sock_ops *tcp_ops,
				   const char *name)
{
	*ops = *tcp_ops;
	// The MPTCP request is larger than TCP's, so it needs a slab of its own and can't share TCP's.
	// SLAB_TYPESAFE_BY_RCU allows an object to be reused while a lockless reader still looks at
	// it, so such a reader must check what it found.
	ops->obj_size = sizeof(struct mptcp_subflow_request);
	ops->slab_name = (char *)name;
	ops->slab = kmem_cache_create(name, ops->obj_size, 0, SLAB_ACCOUNT | SLAB_TYPESAFE_BY_RCU, nullptr);
	if (!ops->slab)
		return -ENOMEM;
	ops->destructor = subflow_req_destructor;
	return 0;
}

// The fields the destructor relies on have to be set even for a request that turns out to be plain
// TCP: msk must be null and token_node must be marked as not on a list.
void subflow_init_req(struct request_sock *req, const struct sock *sk_listener)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	const struct net_namespace *net = sock_net(sk_listener);

	subflow_req->mp_capable = 0;
	subflow_req->mp_join = 0;
	subflow_req->csum_reqd = mptcp_net_checksum_enabled(net) ? 1 : 0;
	subflow_req->allow_join_id0 = mptcp_net_allow_join_id0(net) ? 1 : 0;
	subflow_req->msk = nullptr;
	INIT_HLIST_NODE(&subflow_req->token_node);
}

// The local address of a join's request.
void subflow_req_local_addr(const struct request_sock *req, struct mptcp_addr_info *addr)
{
	const struct inet_request_sock *ireq = inet_rsk(req);

	memset(addr, 0, sizeof(*addr));
	addr->family = req->rsk_ops->family;
	addr->port = htons(ireq->ir_num);
	if (addr->family == AF_INET)
		addr->addr.s_addr = ireq->ir_loc_addr;
	else
		addr->addr6 = ireq->ir_v6_loc_addr;
}

// A cookie join is only kept when the connection could take it now.
bool mptcp_can_accept_new_subflow(const struct mptcp_sock *msk)
{
	// Both conditions can change between the SYN and the final ACK, which is why
	// mptcp_subflow_create_child asks again for a join. A user-space path manager answers by being
	// active, the kernel's by its accept_subflow flag.
	const struct sock *sk = (const struct sock *)msk;

	if (sk->skc_state != SK_ST_ESTABLISHED || !READ_ONCE(msk->fully_established))
		return false;
	if (mptcp_pm_is_userspace(msk))
		return mptcp_pm_userspace_active(msk);
	return READ_ONCE(msk->pm.accept_subflow);
}

// The first eight bytes of HMAC(key1, key2, nonce1 then nonce2), and the whole MAC.
u64 subflow_thmac(u64 key1, u64 key2, u32 nonce1, u32 nonce2, u8 mac[32])
{
	// The order of the arguments gives the direction. mptcp_subflow_check_request passes the local
	// key and nonce first to make its own MAC, and mptcp_subflow_create_child passes the peer's
	// first to recompute the MAC the peer sent. Nonces go in big-endian, so 0x01020304 becomes the
	// bytes 1, 2, 3, 4.
	u8 msg[8];

	put_unaligned_be32(nonce1, msg);
	put_unaligned_be32(nonce2, msg + 4);
	mptcp_hmac_sha256(key1, key2, msg, 8, mac);
	return get_unaligned_be64(mac);
}

} // namespace

// Decides what a SYN becomes. A return of 0 lets the handshake go on, and with neither mp_capable
// nor mp_join set it goes on as plain TCP. EPERM makes subflow_route_req drop the SYN and, outside
// of cookies, reset the peer.
int mptcp_subflow_check_request(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb)
{
	struct mptcp_subflow_context *listener = mptcp_subflow_ctx(sk_listener);
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct net_namespace *net = sock_net(sk_listener);
	struct mptcp_rx_options mp_opt;
	bool opt_mp_capable, opt_mp_join;

	mptcp_read_options(skb, &mp_opt);
	opt_mp_capable = !!(mp_opt.suboptions & MPTCP_SUB_MPC);
	opt_mp_join = !!(mp_opt.suboptions & MPTCP_SUB_MPJ_SYN);
	if (opt_mp_capable) {
		mptcp_count(net, MPTCP_CNT_MPCapableSYNRX);
		if (listener->pm_listener) {
			mptcp_count(net, MPTCP_CNT_MPCapableEndpAttempt);
			subflow_add_reset_reason(skb, 3);
			return -EPERM;
		}
		// Both at once is no valid handshake: answer as plain TCP.
		if (opt_mp_join)
			return 0;
	} else if (opt_mp_join) {
		mptcp_count(net, MPTCP_CNT_MPJoinSynRx);
		if (mp_opt.backup)
			mptcp_count(net, MPTCP_CNT_MPJoinSynBackupRx);
	} else if (listener->pm_listener) {
		mptcp_count(net, MPTCP_CNT_MPCapableEndpAttempt);
		subflow_add_reset_reason(skb, 3);
		return -EPERM;
	}

	if (opt_mp_capable && listener->request_mptcp) {
		int retries = MPTCP_TOKEN_MAX_RETRIES;

		// The offset is the sequence number of the SYN itself, so the first data byte lies at
		// relative number 1, matching rel_write_seq.
		subflow_req->ssn_offset = TCP_SKB_CB(skb)->seq;
again:
		// A key of 0 is drawn again, because 0 stands for a missing key:
		// mptcp_subflow_init_cookie_req refuses a sender key of 0.
		do {
			get_random_bytes(&subflow_req->local_key, sizeof(subflow_req->local_key));
		} while (!subflow_req->local_key);

		if (req->syncookie) {
			// A cookie request is never inserted: only a clash with a live connection matters.
			mptcp_key_digest(subflow_req->local_key, &subflow_req->token, &subflow_req->idsn);
			if (mptcp_token_in_use(subflow_req->token)) {
				if (retries-- > 0)
					goto again;
				mptcp_count(net, MPTCP_CNT_MPFallbackTokenInit);
			} else {
				subflow_req->mp_capable = 1;
			}
			return 0;
		}
		// Inserting fails when the key's token is already taken, and another key is then tried.
		// With a limit of 4 that makes five attempts at most. After the last one mp_capable stays
		// 0 and the peer is answered as plain TCP.
		if (mptcp_token_insert_request(req) == 0)
			subflow_req->mp_capable = 1;
		else if (retries-- > 0)
			goto again;
		else
			mptcp_count(net, MPTCP_CNT_MPFallbackTokenInit);
	} else if (opt_mp_join && listener->request_mptcp) {
		struct mptcp_sock *msk;
		int local_id;

		subflow_req->ssn_offset = TCP_SKB_CB(skb)->seq;
		subflow_req->mp_join = 1;
		subflow_req->backup = mp_opt.backup;
		subflow_req->remote_id = mp_opt.join_id;
		subflow_req->token = mp_opt.token;
		subflow_req->remote_nonce = mp_opt.nonce;
		msk = mptcp_token_get_sock(net, mp_opt.token);
		if (!msk) {
			mptcp_count(net, MPTCP_CNT_MPJoinNoTokenFound);
			subflow_add_reset_reason(skb, 1);
			return -EPERM;
		}
		struct mptcp_addr_info req_local;

		subflow_req_local_addr(req, &req_local);
		local_id = mptcp_pm_addr_local_id(msk, &req_local);
		// The reference from mptcp_token_get_sock is given back by hand, because the request does
		// not own it yet. Once subflow_req->msk is set, the later error returns leave that to
		// subflow_req_destructor.
		if (local_id < 0) {
			sock_put((struct sock *)msk);
			subflow_add_reset_reason(skb, 1);
			return -EPERM;
		}
		subflow_req->local_id = (u8)local_id;
		subflow_req->request_bkup = mptcp_pm_addr_is_backup(msk, &req_local);
		subflow_req->msk = msk;

		// Another port is only taken when this side announced it.
		if (inet_sk(sk_listener)->inet_sport != inet_sk((struct sock *)msk)->inet_sport) {
			if (!mptcp_pm_sport_in_anno_list(msk, sk_listener)) {
				mptcp_count(net, MPTCP_CNT_MismatchPortSynRx);
				return -EPERM;
			}
			mptcp_count(net, MPTCP_CNT_MPJoinPortSynRx);
		}

		u8 mac[32];
		get_random_bytes(&subflow_req->local_nonce, sizeof(subflow_req->local_nonce));
		subflow_req->thmac = subflow_thmac(READ_ONCE(msk->local_key), READ_ONCE(msk->remote_key),
						   subflow_req->local_nonce, subflow_req->remote_nonce, mac);
		// With SYN cookies the request is not kept until the ACK arrives, so the data of the join
		// is saved apart and mptcp_subflow_init_cookie_req fetches it back.
		if (req->syncookie) {
			if (!mptcp_can_accept_new_subflow(msk))
				return -EPERM;
			mptcp_join_cookie_save(req, skb);
		}
	}
	return 0;
}

struct request_sock *mptcp_subflow_reqsk_alloc(const struct request_sock_ops *ops, struct sock *sk_listener,
					       bool attach_listener)
{
	// The family's table is exchanged for MPTCP's so that the object allocated has room for
	// mptcp_subflow_request and gets its destructor. Another family keeps the table it came with.
	if (ops->family == AF_INET)
		ops = &mptcp_subflow_request_ops_v4;
	else if (ops->family == AF_INET6)
		ops = &mptcp_subflow_request_ops_v6;
	return inet_reqsk_alloc(ops, sk_listener, attach_listener);
}

int mptcp_subflow_init_cookie_req(struct request_sock *req, const struct sock *sk_listener, struct sk_buff *skb)
{
	struct mptcp_subflow_context *listener = mptcp_subflow_ctx(sk_listener);
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	struct mptcp_rx_options mp_opt;
	bool opt_mp_capable, opt_mp_join;
	int err;

	subflow_init_req(req, sk_listener);
	mptcp_read_options(skb, &mp_opt);
	opt_mp_capable = !!(mp_opt.suboptions & MPTCP_SUB_MPC_ACK);
	opt_mp_join = !!(mp_opt.suboptions & MPTCP_SUB_MPJ_ACK);
	if (opt_mp_capable && opt_mp_join)
		return -EINVAL;
	if (opt_mp_capable && listener->request_mptcp) {
		if (!mp_opt.sndr_key)
			return -EINVAL;
		// The peer echoes the key the cookie's SYN-ACK carried.
		subflow_req->local_key = mp_opt.rcvr_key;
		// The token is derived anew from the echoed key. It may have been taken since the SYN-ACK,
		// in which case the error is returned and the request is refused.
		err = mptcp_token_insert_request(req);
		if (err)
			return err;
		subflow_req->mp_capable = 1;
		// This packet is the ACK, one past the SYN. Taking 1 off gives the offset a normal
		// handshake would have stored: a SYN at 5000 is followed by an ACK at 5001, and both paths
		// store 5000.
		subflow_req->ssn_offset = TCP_SKB_CB(skb)->seq - 1;
	} else if (opt_mp_join && listener->request_mptcp) {
		if (!mptcp_join_cookie_restore(req, skb))
			return -EINVAL;
		subflow_req->mp_join = 1;
		subflow_req->ssn_offset = TCP_SKB_CB(skb)->seq - 1;
	}
	return 0;
}

namespace {

struct dst_entry *subflow_route_req(const struct tcp_request_sock_ops *tcp_hooks, const struct request_sock_ops *ops,
				    const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				    struct request_sock *req)
{
	struct dst_entry *dst;

	tcp_rsk(req)->is_mptcp = 1;
	// This has to come before the route lookup, since a request that fails from there on is freed
	// and subflow_req_destructor reads the fields set here.
	subflow_init_req(req, sk);
	dst = tcp_hooks->route_req(sk, skb, fl, req);
	if (!dst)
		return nullptr;
	if (mptcp_subflow_check_request(req, sk, skb) == 0)
		return dst;
	// The route belongs to this function once the request is refused, so it is released here. The
	// reset is sent with TCP's own operations and carries the reason that
	// mptcp_subflow_check_request attached to skb.
	dst_release(dst);
	if (!req->syncookie)
		ops->send_reset(sk, skb);
	return nullptr;
}

struct dst_entry *subflow_v4_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				       struct request_sock *req)
{
	return subflow_route_req(&tcp_v4_request_callbacks, &tcp_v4_request_ops, sk, skb, fl, req);
}

struct dst_entry *subflow_v6_route_req(const struct sock *sk, struct sk_buff *skb, struct flowi *fl,
				       struct request_sock *req)
{
	return subflow_route_req(&tcp_v6_request_callbacks, &tcp_v6_request_ops, sk, skb, fl, req);
}

// A Fast Open SYN-ACK carries no timestamps, and its data is mapped for the connection.
void subflow_prepare_synack(const struct sock *sk, struct request_sock *req, struct tcp_fo_cookie *foc,
			    enum tcp_synack_type synack_type)
{
	if (foc && foc->len > -1)
		inet_rsk(req)->tstamp_ok = 0;
	// A Fast Open SYN-ACK is sent by the child, which already has its context.
	if (synack_type == TCP_SYNACK_FASTOPEN && mptcp_subflow_ctx(sk) && mptcp_subflow_ctx(sk)->conn)
		mptcp_fastopen_synack_prepare(mptcp_subflow_ctx(sk), req);
}

int subflow_v4_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	subflow_prepare_synack(sk, req, foc, synack_type);
	return tcp_v4_request_callbacks.send_synack(sk, dst, fl, req, foc, synack_type, syn_skb);
}

} // namespace

int subflow_v6_send_synack(const struct sock *sk, struct dst_entry *dst, struct flowi *fl, struct request_sock *req,
			   struct tcp_fo_cookie *foc, enum tcp_synack_type synack_type, struct sk_buff *syn_skb)
{
	subflow_prepare_synack(sk, req, foc, synack_type);
	return tcp_v6_request_callbacks.send_synack(sk, dst, fl, req, foc, synack_type, syn_skb);
}

namespace {

int subflow_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	const struct ipv4_route *rt = skb_ipv4_route(skb);

	// A SYN sent to a broadcast or multicast address is counted and dropped without an answer.
	// Returning 0 keeps the caller from sending a reset.
	if (rt && (rt->rt_flags & (IPV4_RT_BROADCAST | IPV4_RT_MULTICAST))) {
		atomic_inc(&sk->sk_drops);
		ext_stats_inc(sock_net(sk), ext_mib::ListenDrops);
		return 0;
	}
	return tcp_conn_request(&mptcp_subflow_request_ops_v4, &mptcp_subflow_request_hooks_v4, sk, skb);
}

int subflow_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	// An IPv6 listener can also receive IPv4 packets, so this test must come before the code below
	// reads an IPv6 header. A real IPv6 packet with an IPv4-mapped source is dropped further down
	// and counted as a header error.
	if (skb->protocol == htons(0x0800))
		return subflow_v4_conn_request(sk, skb);
	if (!(ipv6_addr_type(&ipv6_hdr(skb)->daddr) & IPV6_ADDR_UNICAST)) {
		atomic_inc(&sk->sk_drops);
		ext_stats_inc(sock_net(sk), ext_mib::ListenDrops);
		return 0;
	}
	if (ipv6_addr_type(&ipv6_hdr(skb)->saddr) & IPV6_ADDR_MAPPED) {
		ip6_stats_inc(sock_net(sk), skb->dev ? __in6_dev_get(skb->dev) : nullptr, ipv6_mib::InHdrErrors);
		return 0;
	}
	return tcp_conn_request(&mptcp_subflow_request_ops_v6, &mptcp_subflow_request_hooks_v6, sk, skb);
}

// A subflow's endpoint id is settled before its first header is built.
int subflow_rebuild_header_id(struct sock *sk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);

	// An id of 0 or more is already settled and the path manager is not asked again. Its error is
	// handed to TCP in place of a rebuilt header, so nothing is sent under an unknown id.
	if (!subflow || subflow->local_id >= 0 || !subflow->conn)
		return 0;
	int id = mptcp_pm_get_local_id(mptcp_sk(subflow->conn), sk);
	if (id < 0)
		return id;
	WARN_ON_ONCE(id > 255);
	subflow->local_id = (s16)id;
	subflow->request_bkup = mptcp_pm_is_backup(mptcp_sk(subflow->conn), sk);
	return 0;
}

int subflow_v4_rebuild_header(struct sock *sk)
{
	int err = subflow_rebuild_header_id(sk);

	return err ? err : ipv4_specific.rebuild_header(sk);
}

int subflow_v6_rebuild_header(struct sock *sk)
{
	int err = subflow_rebuild_header_id(sk);

	return err ? err : tcp_v6_af_ops.rebuild_header(sk);
}

// Refusing a child: it is closed at once and the peer is reset.
void subflow_dispose_child(struct sock *child, struct request_sock *req, struct sk_buff *skb)
{
	// The context goes first, so that tcp_done meets a plain TCP socket and does not call back
	// into MPTCP. It also gives back the connection reference if the child had already taken one.
	mptcp_subflow_ctx_drop(child);
	tcp_rsk(req)->drop_req = 1;
	sock_set_flag(child, SK_FLAG_DEAD);
	// The child never went through a normal close, which is what usually counts an orphan.
	// Destroying a dead socket lowers this count, so it is raised here to keep the balance.
	if (child->skc_prot->orphan_count)
		(*child->skc_prot->orphan_count)++;
	tcp_done(child);
	req->rsk_ops->send_reset(child, skb);
}

} // namespace

// Turns a completed handshake into a child in one of three ways: the first subflow of a new
// connection, a further subflow of an existing one, or plain TCP. TCP creates the child, and
// mptcp_subflow_ulp_clone_req has already given it a context or not by the time the checks start.
struct sock *mptcp_subflow_create_child(const struct sock *sk, struct sk_buff *skb, struct request_sock *req,
					struct dst_entry *dst, struct request_sock *req_unhash, bool *own_req)
{
	struct mptcp_subflow_context *listener = mptcp_subflow_ctx(sk);
	struct mptcp_subflow_request *subflow_req;
	struct mptcp_subflow_context *ctx;
	struct mptcp_rx_options mp_opt;
	bool fallback, fallback_is_fatal;
	struct sock *child, *new_msk = nullptr;
	struct net_namespace *net = sock_net(sk);

	mp_opt.suboptions = 0;
	subflow_req = mptcp_subflow_rsk(req);
	// An MP_CAPABLE child without its option can live on as plain TCP. A join can't, because its
	// bytes belong to a connection that already exists, so it has to be reset.
	fallback_is_fatal = tcp_rsk(req)->is_mptcp && subflow_req->mp_join;
	fallback = !tcp_rsk(req)->is_mptcp;
	if (fallback)
		goto create_child;
	if (subflow_req->mp_capable) {
		mptcp_read_options(skb, &mp_opt);
		// The option of a SYN counts as well as that of an ACK, because a Fast Open child is
		// created from the SYN itself.
		if (!(mp_opt.suboptions & (MPTCP_SUB_MPC_SYN | MPTCP_SUB_MPC_ACK)))
			fallback = true;
	} else if (subflow_req->mp_join) {
		mptcp_read_options(skb, &mp_opt);
		if (!(mp_opt.suboptions & MPTCP_SUB_MPJ_ACK))
			fallback = true;
	}

create_child:
	child = listener->icsk_af_ops->syn_recv_sock(sk, skb, req, dst, req_unhash, own_req);
	// If own_req is false, the request was completed elsewhere and the child is not this call's to
	// change, so all of the MPTCP setup is skipped.
	if (child && *own_req) {
		ctx = mptcp_subflow_ctx(child);
		tcp_rsk(req)->drop_req = 0;
		if (!ctx || fallback) {
			if (fallback_is_fatal) {
				subflow_add_reset_reason(skb, 1);
				goto dispose_child;
			}
			goto fallback;
		}
		// The child started as a copy of the listener subflow and has its options, so it also
		// takes the listener's sequence. It is copied to later only if the new connection's
		// sequence is a different one.
		ctx->setsockopt_seq = listener->setsockopt_seq;

		if (ctx->mp_capable) {
			new_msk = mptcp_sk_clone_init(listener->conn, &mp_opt, child, req);
			if (!new_msk) {
				// Nothing to fall back from: no count.
				mptcp_subflow_ctx_drop(child);
				goto out;
			}
			ctx->conn = new_msk;
			ctx->subflow_id = 1;
			if (mp_opt.deny_join_id0)
				WRITE_ONCE(mptcp_sk(new_msk)->pm.remote_deny_join_id0, true);
			mptcp_pm_new_connection(mptcp_sk(new_msk), child, 1);
			if (mp_opt.suboptions & MPTCP_SUB_MPC_ACK) {
				mptcp_pm_fully_established(mptcp_sk(new_msk), child);
				ctx->pm_notified = 1;
			}
		} else if (ctx->mp_join) {
			struct mptcp_sock *owner = subflow_req->msk;
			u8 mac[32];

			if (!owner) {
				subflow_add_reset_reason(skb, 3);
				goto dispose_child;
			}
			// The keys and nonces go in from the peer's point of view, which gives the MAC the
			// peer should have sent. Just the part of it that the option carries is compared.
			subflow_thmac(READ_ONCE(owner->remote_key), READ_ONCE(owner->local_key), subflow_req->remote_nonce,
				      subflow_req->local_nonce, mac);
			if (memcmp(mac, mp_opt.hmac, sizeof(mp_opt.hmac))) {
				mptcp_count(net, MPTCP_CNT_MPJoinAckHMacFailure);
				subflow_add_reset_reason(skb, 3);
				goto dispose_child;
			}
			if (!mptcp_can_accept_new_subflow(owner)) {
				subflow_add_reset_reason(skb, 3);
				goto dispose_child;
			}
			// The connection's reference moves from the request to the child.
			subflow_req->msk = nullptr;
			// From here the context owns the reference, so a failure below gives it back through
			// subflow_dispose_child and no longer through the request.
			ctx->conn = (struct sock *)owner;
			if (inet_sk(sk)->inet_sport != inet_sk((struct sock *)owner)->inet_sport) {
				if (!mptcp_pm_sport_in_anno_list(owner, sk)) {
					mptcp_count(net, MPTCP_CNT_MismatchPortAckRx);
					goto dispose_child;
				}
				mptcp_count(net, MPTCP_CNT_MPJoinPortAckRx);
			}
			if (!mptcp_finish_join(child))
				goto dispose_child;
			mptcp_count(net, MPTCP_CNT_MPJoinAckRx);
			// A joined child belongs to a connection the program already has. Marking the request
			// as dropped keeps the child from being handed out by accept.
			tcp_rsk(req)->drop_req = 1;
		}
	}

out:
	if (child && *own_req && tcp_sk(child)->is_mptcp)
		WARN_ON_ONCE(!mptcp_subflow_ctx(child) || !mptcp_subflow_ctx(child)->conn);
	return child;

dispose_child:
	// The child is returned although it is already closed. drop_req tells the caller not to queue
	// it.
	subflow_dispose_child(child, req, skb);
	return child;

fallback:
	if (fallback)
		mptcp_count(net, MPTCP_CNT_MPCapableFallbackACK);
	mptcp_subflow_ctx_drop(child);
	return child;
}

void mptcp_subflow_synack_received(struct sock *sk, const struct sk_buff *skb)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(sk);
	struct mptcp_rx_options mp_opt;
	struct mptcp_sock *msk;
	struct sock *parent;

	// This function stands in TCP's sk_rx_dst_set slot, so the original has to run first. Children
	// come through here as well, and conn_finished sends them back at once.
	subflow->icsk_af_ops->sk_rx_dst_set(sk, skb);
	if (subflow->conn_finished)
		return;
	parent = subflow->conn;
	msk = mptcp_sk(parent);
	subflow->rel_write_seq = 1;
	subflow->conn_finished = 1;
	subflow->ssn_offset = TCP_SKB_CB(skb)->seq;
	mptcp_read_options(skb, &mp_opt);

	if (subflow->request_mptcp) {
		if (!(mp_opt.suboptions & MPTCP_SUB_MPC_SYNACK)) {
			if (!mptcp_is_fallen_back(msk)) {
				// Forbidding new subflows and marking the fallback happen under one hold of the
				// lock, so no join can slip in between. If infinite fallback is no longer allowed,
				// plain TCP is no way out and the subflow is reset.
				spin_lock_bh(&msk->fallback_lock);
				if (!msk->allow_infinite_fallback) {
					spin_unlock_bh(&msk->fallback_lock);
					subflow->reset_transient = 0;
					mptcp_subflow_reset(sk);
					return;
				}
				msk->allow_subflows = false;
				set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
				spin_unlock_bh(&msk->fallback_lock);
				// The connection asked to finish sending before it fell back. There is no DATA_FIN
				// in plain TCP, so the subflow's own FIN has to say it.
				if (READ_ONCE(msk->snd_data_fin_enable) && !(sk->sk_shutdown & SK_SEND_SHUTDOWN))
					tcp_shutdown(sk, SK_SEND_SHUTDOWN);
			}
			mptcp_count(sock_net(sk), MPTCP_CNT_MPCapableFallbackSYNACK);
			mptcp_subflow_propagate_state(msk, sk, subflow, nullptr);
			return;
		}
		if (mp_opt.suboptions & MPTCP_SUB_CSUMREQD)
			WRITE_ONCE(msk->csum_enabled, true);
		if (mp_opt.deny_join_id0)
			WRITE_ONCE(msk->pm.remote_deny_join_id0, true);
		subflow->mp_capable = 1;
		subflow->remote_key = mp_opt.sndr_key;
		mptcp_count(sock_net(sk), MPTCP_CNT_MPCapableSYNACKRX);
		mptcp_finish_connect(sk);
		mptcp_subflow_propagate_state(msk, sk, subflow, &mp_opt);
	} else if (subflow->request_join) {
		u8 mac[32];

		if (!(mp_opt.suboptions & MPTCP_SUB_MPJ_SYNACK)) {
			subflow->reset_reason = 1;
			goto do_reset;
		}
		subflow->backup = mp_opt.backup;
		subflow->thmac = mp_opt.thmac;
		subflow->remote_nonce = mp_opt.nonce;
		subflow->remote_id = mp_opt.join_id;
		// Checks that the peer knows both keys: the MAC is computed with the peer's key and nonce
		// first and its leading eight bytes are compared with those received. This comes before
		// mptcp_finish_join, so an unproven peer is not attached.
		if (subflow_thmac(subflow->remote_key, subflow->local_key, subflow->remote_nonce, subflow->local_nonce,
				  mac) != subflow->thmac) {
			mptcp_count(sock_net(sk), MPTCP_CNT_MPJoinAckHMacFailure);
			subflow->reset_reason = 1;
			goto do_reset;
		}
		if (!mptcp_finish_join(sk))
			goto do_reset;
		// The same inputs in the opposite order give this side's own proof. As much of it as the
		// field holds is kept for the ACK that completes the join.
		subflow_thmac(subflow->local_key, subflow->remote_key, subflow->local_nonce, subflow->remote_nonce, mac);
		memcpy(subflow->hmac, mac, sizeof(subflow->hmac));
		subflow->mp_join = 1;
		mptcp_count(sock_net(sk), MPTCP_CNT_MPJoinSynAckRx);
		if (subflow->backup)
			mptcp_count(sock_net(sk), MPTCP_CNT_MPJoinSynAckBackupRx);
		if (tcp_hdr(skb)->source != parent->skc_dport)
			mptcp_count(sock_net(sk), MPTCP_CNT_MPJoinPortSynAckRx);
	} else if (mptcp_is_fallen_back(msk)) {
		mptcp_subflow_propagate_state(msk, sk, subflow, nullptr);
	}
	return;

do_reset:
	subflow->reset_transient = 0;
	mptcp_subflow_reset(sk);
}

/* ---- The receive mapping ---- */

namespace {

// Tells mptcp_subflow_has_data what the head of the queue is. MAPPING_OK lets data through,
// MAPPING_EMPTY and MAPPING_DATA_FIN mean there is nothing to read now, and the other four lead to
// its fallback path.
enum mapping_status {
	MAPPING_OK,
	MAPPING_INVALID,
	MAPPING_EMPTY,
	MAPPING_DATA_FIN,
	MAPPING_DUMMY,
	MAPPING_BAD_CSUM,
	MAPPING_NODSS,
};

// The signed difference keeps the order right across a wrap: for a = 2^64 - 1 and b = 1 the
// difference is -2, so a counts as earlier.
inline bool mptcp_before64(u64 a, u64 b) { return (s64)(a - b) < 0; }

// How far reading has got inside the current mapping. With copied_seq 5101, ssn_offset 5000 and a
// mapping that starts at 1 the offset is 100; if that mapping has map_seq 9000,
// mptcp_subflow_get_mapped_dsn gives 9100.
u32 mptcp_subflow_get_map_offset(const struct sock *ssk, const struct mptcp_subflow_context *subflow)
{
	return tcp_sk(ssk)->copied_seq - subflow->ssn_offset - subflow->map_subflow_seq;
}

u64 mptcp_subflow_get_mapped_dsn(const struct sock *ssk, const struct mptcp_subflow_context *subflow)
{
	return subflow->map_seq + mptcp_subflow_get_map_offset(ssk, subflow);
}

void subflow_sched_work_if_closed(struct mptcp_sock *msk, struct sock *ssk)
{
	struct sock *sk = (struct sock *)msk;

	// The subflow may be closed only once its queue is read out. CLOSE_WAIT counts just while the
	// connection is still established, that is, when this one subflow was ended by the peer.
	if (!skb_queue_empty(&ssk->sk_receive_queue))
		return;
	if (ssk->skc_state != SK_ST_CLOSE &&
	    !(ssk->skc_state == SK_ST_CLOSE_WAIT && sk->skc_state == SK_ST_ESTABLISHED))
		return;
	if (!test_and_set_bit(MPTCP_WORK_CLOSE_SUBFLOW, &msk->flags))
		mptcp_schedule_work(sk);
}

// Whether what is left of the head segment lies wholly inside the current mapping.
bool skb_is_fully_mapped(const struct sock *ssk, const struct mptcp_subflow_context *subflow,
			 const struct sk_buff *skb)
{
	// The bytes already read are taken off both sides. If 700 bytes of a 1000-byte mapping are
	// used, a segment with 200 unread bytes is inside it and one with 400 is not.
	u32 consumed = tcp_sk(ssk)->copied_seq - TCP_SKB_CB(skb)->seq;
	u32 left = skb->len - consumed;

	return left <= subflow->map_data_len - mptcp_subflow_get_map_offset(ssk, subflow);
}

bool validate_mapping(const struct sock *ssk, const struct mptcp_subflow_context *subflow)
{
	// The mapping covers a half-open range: starting at 1 with length 100 it takes 1 to 100, and
	// 101 is outside. before() compares modulo 2^32, so the range may span a wrap.
	u32 ssn = tcp_sk(ssk)->copied_seq - subflow->ssn_offset;

	if (before(ssn, subflow->map_subflow_seq))
		return false;
	return before(ssn, subflow->map_subflow_seq + subflow->map_data_len);
}

// Sums the mapping's bytes across the queue as one block; the mapping is
// usable only once all of it has arrived and its checksum is right.
enum mapping_status validate_data_csum(struct sock *ssk, struct mptcp_subflow_context *subflow,
				       const struct mptcp_sock *msk)
{
	u32 start, seq;
	struct sk_buff *skb;

	if (!READ_ONCE(msk->csum_enabled))
		return MAPPING_OK;
	// The sum is kept in the subflow across calls. Once it covers the whole mapping it has been
	// judged, and a partly read mapping must not be summed a second time.
	if (subflow->map_csum_len == subflow->map_data_len)
		return MAPPING_OK;

	start = subflow->ssn_offset + subflow->map_subflow_seq;
	struct sk_buff *tmp;

	skb_queue_walk_safe(&ssk->sk_receive_queue, skb, tmp)
	{
		// This is the first byte not summed yet, worked out anew for each segment. Segments that
		// end before it were covered by an earlier call and are skipped, so the work resumes where
		// it stopped.
		seq = start + subflow->map_csum_len;
		u32 skb_seq = TCP_SKB_CB(skb)->seq;
		u32 off = seq - skb_seq;

		if (before(seq, skb_seq) || off >= skb->len)
			continue;
		u32 len = min(skb->len - off, subflow->map_data_len - subflow->map_csum_len);
		__wsum part = skb_checksum(skb, (int)off, (int)len, 0);

		// A 16-bit sum depends on whether a block starts at an even or odd position, so the block
		// is added together with its offset in the mapping.
		subflow->map_data_csum =
			csum_block_add(subflow->map_data_csum, part, subflow->map_csum_len);
		subflow->map_csum_len += len;
		if (subflow->map_csum_len == subflow->map_data_len)
			break;
	}
	if (subflow->map_csum_len < subflow->map_data_len) {
		// A closed subflow will never bring the rest.
		if (ssk->skc_state == SK_ST_CLOSE)
			skb_queue_purge(&ssk->sk_receive_queue);
		return MAPPING_EMPTY;
	}
	// The peer's checksum covers the mapping length as it was sent. get_mapping_status took the
	// DATA_FIN's one number off, so it is added again: 100 bytes plus a DATA_FIN are checked as
	// 101.
	if (mptcp_map_csum(subflow->map_seq, subflow->map_subflow_seq,
			   (u16)(subflow->map_data_len + subflow->map_data_fin),
			   subflow->map_data_csum)) {
		mptcp_count(sock_net(ssk), MPTCP_CNT_DataCsumErr);
		return MAPPING_BAD_CSUM;
	}
	// Recorded so that the fallback in mptcp_subflow_has_data can tell a stream whose checksums
	// used to match from one where the first of them already failed.
	subflow->valid_csum_seen = 1;
	return MAPPING_OK;
}

enum mapping_status get_mapping_status(struct sock *ssk, struct mptcp_sock *msk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_map_ext *mpext;
	struct sk_buff *skb;
	u16 data_len;
	u64 map_seq;

	skb = skb_peek(&ssk->sk_receive_queue);
	if (!skb)
		return MAPPING_EMPTY;
	if (mptcp_is_fallen_back(msk))
		return MAPPING_DUMMY;

	mpext = mptcp_get_ext(skb);
	if (!mpext || !mpext->use_map) {
		if (!subflow->map_valid && !skb->len) {
			// Only a bare FIN is expected here.
			if (!(TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN))
				pr_warn_once("0len seq %d:%d flags %x", TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq,
					     TCP_SKB_CB(skb)->tcp_flags);
			tcp_eat_recv_skb(ssk, skb);
			return MAPPING_EMPTY;
		}
		// Bytes without a mapping are fine while the current mapping still covers them, and
		// validate_mapping checks that below. With no mapping at all they can't be placed in the
		// stream.
		if (!subflow->map_valid)
			return MAPPING_NODSS;
		goto validate_seq;
	}

	data_len = mpext->data_len;
	// A length of 0 announces an infinite mapping: the peer has gone over to plain TCP. The status
	// returned sends the caller to its fallback path.
	if (data_len == 0) {
		mptcp_count(sock_net(ssk), MPTCP_CNT_InfiniteMapRx);
		subflow->map_data_len = 0;
		return MAPPING_INVALID;
	}
	if (mpext->data_fin) {
		// A length of 1 together with data_fin is a DATA_FIN with no payload, since the DATA_FIN
		// itself uses up the one number. There is nothing to map, so only its sequence is noted.
		if (data_len == 1) {
			bool updated = mptcp_note_data_fin(msk, mpext->data_seq, mpext->dsn64);

			if (subflow->map_valid) {
				// The DATA_FIN rides on a segment of the current mapping.
				skb_ext_del(skb, SKB_EXT_MPTCP);
				return MAPPING_OK;
			}
			if (updated)
				mptcp_schedule_work((struct sock *)msk);
			return MAPPING_DATA_FIN;
		}
		// The DATA_FIN is the last number of the mapping: data_seq 500 and data_len 101 mean
		// payload 500 to 599 and the DATA_FIN at 600. For a 32-bit sequence the sum is cut to 32
		// bits, as it may have carried over.
		u64 fin_seq = mpext->data_seq + data_len - 1;

		if (!mpext->dsn64)
			fin_seq &= 0xffffffffull;
		mptcp_note_data_fin(msk, fin_seq, mpext->dsn64);
		// The DATA_FIN takes one sequence number of its own.
		data_len--;
	}

	// A 32-bit sequence is only the low half of the real one, and the connection's ack_seq serves
	// as the reference for the missing upper half.
	map_seq = mpext->dsn64 ? mpext->data_seq : mptcp_widen_seq32(READ_ONCE(msk->ack_seq), (u32)mpext->data_seq);
	WRITE_ONCE(msk->use_64bit_ack, mpext->dsn64);

	if (subflow->map_valid) {
		// A mapping larger than one segment can be repeated on each segment it covers. An exact
		// repeat is dropped and the current mapping goes on, so its partial checksum is not
		// started over.
		if (subflow->map_seq == map_seq && subflow->map_subflow_seq == mpext->subflow_seq &&
		    subflow->map_data_len == data_len && subflow->map_csum_reqd == mpext->csum_reqd) {
			skb_ext_del(skb, SKB_EXT_MPTCP);
			goto validate_csum;
		}
		// A new mapping inside the current one would have to be kept aside: not supported.
		if (skb_is_fully_mapped(ssk, subflow, skb)) {
			mptcp_count(sock_net(ssk), MPTCP_CNT_DSSNotMatching);
			return MAPPING_INVALID;
		}
		// Read again once the current mapping is consumed.
		goto validate_csum;
	}

	subflow->map_seq = map_seq;
	subflow->map_subflow_seq = mpext->subflow_seq;
	subflow->map_data_len = data_len;
	subflow->map_valid = 1;
	subflow->map_data_fin = mpext->data_fin;
	subflow->mpc_map = mpext->mpc_map;
	subflow->map_csum_reqd = mpext->csum_reqd;
	subflow->map_csum_len = 0;
	subflow->map_data_csum = csum_unfold(mpext->csum);
	// Both sides settle the use of checksums in the handshake, so a mapping that disagrees with it
	// is not accepted.
	if (subflow->map_csum_reqd != READ_ONCE(msk->csum_enabled))
		return MAPPING_INVALID;

validate_seq:
	if (!validate_mapping(ssk, subflow)) {
		mptcp_count(sock_net(ssk), MPTCP_CNT_DSSNoMatchTCP);
		return MAPPING_INVALID;
	}
	// The extension has been taken over into the subflow. Removing it keeps a later pass over the
	// same segment from reading it as a new mapping.
	skb_ext_del(skb, SKB_EXT_MPTCP);

validate_csum:
	return validate_data_csum(ssk, subflow, msk);
}

// Drops the head bytes the connection already has: false when nothing could go.
bool mptcp_subflow_discard_data(struct sock *ssk, struct sk_buff *skb, u64 limit)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	bool fin = TCP_SKB_CB(skb)->tcp_flags & TCPHDR_FIN;
	u32 offset = tcp_sk(ssk)->copied_seq - TCP_SKB_CB(skb)->seq;
	bool advanced = false;

	if (WARN_ON_ONCE(offset > skb->len))
		goto out;
	advanced = true;
	{
		u32 left = skb->len - offset;
		// A FIN takes one sequence number of its own and is consumed with the last byte. With 100
		// bytes left and a FIN, a limit of 40 skips 40, while a limit of 100 or 250 skips 101.
		u32 incr = limit < left ? (u32)limit : left + (fin ? 1 : 0);

		mptcp_count(sock_net(ssk), MPTCP_CNT_DuplicateData);
		tcp_sk(ssk)->copied_seq += incr;
		if (!before(tcp_sk(ssk)->copied_seq, TCP_SKB_CB(skb)->end_seq))
			tcp_eat_recv_skb(ssk, skb);
	}
out:
	// Skipping may run past the end of the mapping. It is dropped then, so that the next pass of
	// the caller reads a new one.
	if (mptcp_subflow_get_map_offset(ssk, subflow) >= subflow->map_data_len)
		subflow->map_valid = 0;
	return advanced;
}

// The reason is stored before the reset goes out, because the reset carries it. The result is
// always false, so mptcp_subflow_has_data can return it directly as "no data".
bool mptcp_subflow_fail_reset(struct sock *ssk, struct mptcp_subflow_context *subflow, u8 reason)
{
	subflow->reset_transient = 0;
	subflow->reset_reason = reason;
	WRITE_ONCE(ssk->sk_err, EBADMSG);
	tcp_set_state(ssk, SK_ST_CLOSE);
	skb_queue_purge(&ssk->sk_receive_queue);
	tcp_send_active_reset(ssk, GFP_ATOMIC);
	subflow->data_avail = 0;
	return false;
}

} // namespace

bool mptcp_subflow_has_data(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	enum mapping_status status;
	struct mptcp_sock *msk;
	struct sk_buff *skb;

	// data_avail remembers an earlier yes, so it has to be withdrawn first when the mapping is
	// used up or the queue is empty. Only then may it be trusted as a shortcut below.
	if (subflow->map_valid && mptcp_subflow_get_map_offset(ssk, subflow) >= subflow->map_data_len) {
		subflow->map_valid = 0;
		subflow->data_avail = 0;
	}
	if (skb_queue_empty(&ssk->sk_receive_queue))
		subflow->data_avail = 0;
	if (subflow->data_avail)
		return true;

	msk = mptcp_sk(subflow->conn);
	for (;;) {
		status = get_mapping_status(ssk, msk);
		if (status == MAPPING_INVALID || status == MAPPING_DUMMY || status == MAPPING_BAD_CSUM ||
		    status == MAPPING_NODSS)
			goto fallback;
		if (status != MAPPING_OK)
			goto no_data;
		skb = skb_peek(&ssk->sk_receive_queue);
		if (WARN_ON_ONCE(!skb))
			goto no_data;
		// Without can_ack the peer's key is not known, so ack_seq has no meaning yet and a data
		// sequence can't be compared with it.
		if (!READ_ONCE(msk->can_ack))
			goto fallback;

		u64 old_ack = READ_ONCE(msk->ack_seq);
		u64 ack_seq = mptcp_subflow_get_mapped_dsn(ssk, subflow);

		// The same data can arrive on more than one subflow. With ack_seq at 1200 and a head
		// mapped to 1000, 200 bytes are duplicates; they are skipped and the new head is examined
		// in turn.
		if (mptcp_before64(ack_seq, old_ack)) {
			// A head that cannot be advanced would be read again for ever.
			if (!mptcp_subflow_discard_data(ssk, skb, old_ack - ack_seq))
				goto no_data;
			continue;
		}
		subflow->data_avail = 1;
		return true;
	}

no_data:
	subflow_sched_work_if_closed(msk, ssk);
	return false;

fallback:
	if (!mptcp_is_fallen_back(msk)) {
		if (status == MAPPING_BAD_CSUM && (subflow->mp_join || subflow->valid_csum_seen)) {
			// A checksum failure after checksums worked: tell the peer, then map the rest infinitely.
			subflow->send_mp_fail = 1;
			spin_lock_bh(&msk->fallback_lock);
			if (!msk->allow_infinite_fallback) {
				spin_unlock_bh(&msk->fallback_lock);
				return mptcp_subflow_fail_reset(ssk, subflow, 6);
			}
			msk->allow_subflows = false;
			spin_unlock_bh(&msk->fallback_lock);
			if (WARN_ON_ONCE(ssk != READ_ONCE(msk->first)))
				return mptcp_subflow_fail_reset(ssk, subflow, 6);
			if (!sock_flag((struct sock *)msk, SK_FLAG_DEAD)) {
				unsigned long tout = jiffies + 12000;

				// A fail_tout of 0 means that no timeout is running, so a sum that happens to wrap
				// to 0 is stored as 1. The ACK sent next gives the send_mp_fail mark a packet to
				// travel on without waiting for data.
				WRITE_ONCE(subflow->fail_tout, tout ? tout : 1);
				tcp_send_ack(ssk);
			}
			subflow->data_avail = 1;
			return true;
		}
		if (!mptcp_try_fallback(ssk))
			return mptcp_subflow_fail_reset(ssk, subflow, 1);
	}

	skb = skb_peek(&ssk->sk_receive_queue);
	if (!skb)
		return false;
	// The rest of the stream maps one to one from the connection's ACK.
	subflow->map_valid = 1;
	subflow->map_seq = READ_ONCE(msk->ack_seq);
	subflow->map_data_len = skb->len;
	subflow->map_subflow_seq = tcp_sk(ssk)->copied_seq - subflow->ssn_offset;
	subflow->data_avail = 1;
	return true;
}

// The name ties this table to tcp_set_ulp in mptcp_subflow_new_socket, which runs init. release
// runs when TCP drops the upper layer, and clone when a listener subflow gets a child.
struct tcp_ulp_ops mptcp_subflow_ulp_ops = {
	.list = {},
	.init = mptcp_subflow_ulp_attach,
	.update = nullptr,
	.release = mptcp_subflow_ulp_detach,
	.get_info = mptcp_subflow_diag_fill,
	.get_info_size = mptcp_subflow_diag_size,
	.clone = mptcp_subflow_ulp_clone_req,
	.name = "mptcp",
	.owner = nullptr,
};

// TCP's tables are copied first and then changed entry by entry. The IPv4-mapped table is copied
// before the IPv6 one gets its hooks, so it needs each hook set again, and it takes the IPv4
// variants. Registering comes last, since sockets can attach from then on and use the tables.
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

	if (mptcp_subflow_request_ops_init(&mptcp_subflow_request_ops_v4, &tcp_v4_request_ops,
					   "request_sock_subflow_v4") != 0)
		panic("MPTCP: failed to init subflow v4 request sock ops\n");
	mptcp_subflow_request_hooks_v4 = tcp_v4_request_callbacks;
	mptcp_subflow_request_hooks_v4.route_req = subflow_v4_route_req;
	mptcp_subflow_request_hooks_v4.send_synack = subflow_v4_send_synack;
	mptcp_subflow_af_ops_v4.conn_request = subflow_v4_conn_request;
	mptcp_subflow_af_ops_v4.syn_recv_sock = mptcp_subflow_create_child;
	mptcp_subflow_af_ops_v4.sk_rx_dst_set = mptcp_subflow_synack_received;
	mptcp_subflow_af_ops_v4.rebuild_header = subflow_v4_rebuild_header;

	if (mptcp_subflow_request_ops_init(&mptcp_subflow_request_ops_v6, &tcp_v6_request_ops,
					   "request_sock_subflow_v6") != 0)
		panic("MPTCP: failed to init subflow v6 request sock ops\n");
	mptcp_subflow_request_hooks_v6 = tcp_v6_request_callbacks;
	mptcp_subflow_request_hooks_v6.route_req = subflow_v6_route_req;
	mptcp_subflow_request_hooks_v6.send_synack = subflow_v6_send_synack;
	mptcp_subflow_af_ops_v6.conn_request = subflow_v6_conn_request;
	mptcp_subflow_af_ops_v6.syn_recv_sock = mptcp_subflow_create_child;
	mptcp_subflow_af_ops_v6.sk_rx_dst_set = mptcp_subflow_synack_received;
	mptcp_subflow_af_ops_v6.rebuild_header = subflow_v6_rebuild_header;
	mptcp_subflow_af_ops_v6m.conn_request = subflow_v4_conn_request;
	mptcp_subflow_af_ops_v6m.syn_recv_sock = mptcp_subflow_create_child;
	mptcp_subflow_af_ops_v6m.sk_rx_dst_set = mptcp_subflow_synack_received;
	mptcp_subflow_af_ops_v6m.rebuild_header = subflow_v4_rebuild_header;

	if (tcp_register_ulp(&mptcp_subflow_ulp_ops) != 0)
		panic("MPTCP: failed to register subflows to ULP\n");
}

// Unlike mptcp_subflow_abort, this does not queue the connection's close work.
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

	bool was_fallen_back = mptcp_is_fallen_back(msk);

	spin_lock_bh(&msk->fallback_lock);
	if (!__mptcp_try_fallback(msk)) {
		spin_unlock_bh(&msk->fallback_lock);
		return false;
	}
	spin_unlock_bh(&msk->fallback_lock);
	// Only the call that brings the fallback about passes on a due DATA_FIN. The spinlock is
	// released by then, as tcp_shutdown can send.
	if (was_fallen_back)
		return true;
	// A DATA_FIN that was due becomes the subflow's own FIN.
	if (READ_ONCE(msk->snd_data_fin_enable) && !(ssk->sk_shutdown & SK_SEND_SHUTDOWN))
		tcp_shutdown(ssk, SK_SEND_SHUTDOWN);
	return true;
}

/* ---- Subflows the path manager opens ---- */

void mptcp_addr_to_sockaddr(const struct mptcp_addr_info *info, struct sockaddr_storage *addr, unsigned short family)
{
	// Clearing the whole storage matters because fields such as the IPv6 scope and the leading
	// words of a mapped address are not written below.
	memset(addr, 0, sizeof(*addr));
	if (family == AF_INET) {
		struct sockaddr_in *in = (struct sockaddr_in *)addr;

		in->sin_family = AF_INET;
		in->sin_port = info->port;
		// If the address is IPv6 but the socket is IPv4, the last of its four words is the IPv4
		// address embedded in a mapped one. The copy stays in network order.
		if (info->family == AF_INET)
			in->sin_addr = info->addr;
		else
			in->sin_addr.s_addr = ((const u32 *)&info->addr6)[3];
		return;
	}
	struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)addr;

	in6->sin6_family = AF_INET6;
	in6->sin6_port = info->port;
	if (info->family == AF_INET6) {
		in6->sin6_addr = info->addr6;
	} else if (info->family == AF_INET) {
		// The IPv4-mapped form ::ffff:a.b.c.d.
		u32 *w = (u32 *)&in6->sin6_addr;

		w[2] = htonl(0x0000ffff);
		w[3] = info->addr.s_addr;
	}
}

// Opens a further subflow and starts its handshake without waiting for the result, which
// mptcp_subflow_synack_received handles. The path manager has already counted the subflow, so each
// failure has to give that count back at err_out.
int mptcp_subflow_join_connect(struct sock *sk, const struct mptcp_addr_info *loc,
			       const struct mptcp_addr_info *remote)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_subflow_context *subflow;
	struct sockaddr_storage addr;
	int remote_id = remote->id;
	int local_id = loc->id;
	int err = -ENOTCONN;
	struct socket *sf;
	struct sock *ssk;
	u32 remote_token;
	int addrlen;
	int ifindex = 0;
	u8 flags = 0;

	if (sk->skc_state != SK_ST_ESTABLISHED || !READ_ONCE(msk->fully_established))
		goto err_out;

	err = mptcp_subflow_new_socket(sk, loc->family, &sf);
	if (err)
		goto err_out;

	ssk = sf->sk;
	subflow = mptcp_subflow_ctx(ssk);
	do {
		get_random_bytes(&subflow->local_nonce, sizeof(u32));
	} while (!subflow->local_nonce);

	// An id of 0 leaves local_id at -1, and subflow_rebuild_header_id then asks the path manager
	// which id fits the address in use.
	if (local_id)
		subflow->local_id = (s16)local_id;
	mptcp_pm_get_flags_and_ifindex_by_id(msk, (unsigned int)local_id, &flags, &ifindex);
	subflow->remote_key_valid = 1;
	subflow->remote_key = READ_ONCE(msk->remote_key);
	subflow->local_key = READ_ONCE(msk->local_key);
	subflow->token = READ_ONCE(msk->token);
	mptcp_addr_to_sockaddr(loc, &addr, ssk->skc_family);

	addrlen = ssk->skc_family == AF_INET6 ? (int)sizeof(struct sockaddr_in6) : (int)sizeof(struct sockaddr_in);
	ssk->skc_bound_dev_if = ifindex;
	err = kernel_bind(sf, (struct sockaddr *)&addr, addrlen);
	if (err)
		goto failed;

	// A join names the connection by the peer's token, which is derived from the peer's key. The
	// token of this side would not be found there.
	mptcp_key_digest(subflow->remote_key, &remote_token, nullptr);
	subflow->remote_token = remote_token;
	WRITE_ONCE(subflow->remote_id, (u8)remote_id);
	subflow->request_join = 1;
	subflow->request_bkup = !!(flags & ENDP_FLAG_BACKUP);
	subflow->subflow_id = msk->subflow_id++;
	mptcp_addr_to_sockaddr(remote, &addr, ssk->skc_family);

	// The connection's list holds a reference of its own on the subflow. Linking and copying the
	// options come before the connect, so the SYN already goes out with the right mark, TOS and
	// priority.
	sock_hold(ssk);
	list_add_tail(&subflow->node, &msk->conn_list);
	mptcp_sockopt_sync(msk, ssk);
	err = kernel_connect(sf, (struct sockaddr *)&addr, addrlen, O_NONBLOCK);
	// A non-blocking connect normally reports EINPROGRESS, so that counts as success and the
	// handshake carries on in the background.
	if (err && err != -EINPROGRESS)
		goto failed_unlink;

	mptcp_sock_graft(ssk, sk->sk_socket);
	// Only the protocol socket lives on: drop the temporary socket and inode.
	sf->sk = nullptr;
	sf->ops = nullptr;
	sock_release(sf);
	// A new subflow keeps a connection that lost its others.
	mptcp_stop_tout_timer(sk);
	return 0;

failed_unlink:
	// Undoes the linking and its reference in turn. The failures before the linking jump past this
	// to failed.
	list_del_init(&subflow->node);
	sock_put(ssk);
failed:
	// Tells mptcp_subflow_ulp_detach, which runs when the socket is released, to free the context,
	// because no close path will visit it.
	subflow->disposable = 1;
	sock_release(sf);
err_out:
	// The subflow count the path manager charged goes back.
	spin_lock_bh(&msk->pm.lock);
	msk->pm.subflows--;
	// Giving the count back may bring it under the limit again, and the path manager may then
	// accept joins from the peer once more.
	if (msk->pm.subflows < mptcp_pm_get_subflows_max(msk))
		WRITE_ONCE(msk->pm.accept_subflow, true);
	spin_unlock_bh(&msk->pm.lock);
	return err;
}
