// The MPTCP connection socket: its protocol record and family tables, its
// set-up and teardown, state accounting, and the entry points that are
// not data transfer. MPTCP's start-up is here too, as the last step of
// TCP's.
#include "protocol.h"

#include <zelvo/panic.h>
#include <zelvo/bug.h>
#include <zelvo/string.h>
#include <zelvo/poll.h>
#include <zelvo/net.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/memcontrol.h>
#include <zelvo/workqueue.h>
#include <zelvo/bpf-cgroup.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/protocol.h>
#include <net/ipv6_family.h>
#include <net/tcp_cong.h>
#include <uapi/errno.h>
#include <uapi/poll.h>
#include <uapi/ioctls.h>
#include <uapi/termbits.h>
#include <uapi/sockios.h>
#include <zelvo/ratelimit.h>
#include <zelvo/err.h>
#include <net/ipv6.h>

struct proto mptcp_prot;
atomic_t mptcp_sockets_allocated;

// MPCurrEstab stays balanced because state changes come through here. Entering ESTABLISHED adds
// one, and leaving it or CLOSE_WAIT for a state such as CLOSE takes one away: ESTABLISHED,
// CLOSE_WAIT, CLOSE gives +1, 0, -1. Setting ESTABLISHED twice in a row counts once.
void mptcp_set_state(struct sock *sk, int state)
{
	int oldstate = sk->skc_state;

	switch (state) {
	case SK_ST_ESTABLISHED:
		if (oldstate != SK_ST_ESTABLISHED)
			mptcp_count(sock_net(sk), MPTCP_CNT_MPCurrEstab);
		break;
	case SK_ST_CLOSE_WAIT:
		// Still established from the counter's view: only our side may send.
		break;
	default:
		if (oldstate == SK_ST_ESTABLISHED || oldstate == SK_ST_CLOSE_WAIT)
			mptcp_count_add(sock_net(sk), MPTCP_CNT_MPCurrEstab, -1);
		break;
	}
	inet_sk_state_store(sk, state);
}

// An algorithm is assigned just to learn its name and is then released again. The name must be
// copied before the cleanup, while icsk_ca_ops is still set.
void mptcp_ca_reset(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct mptcp_sock *msk = mptcp_sk(sk);

	// The connection runs no congestion control itself; its subflows take this name.
	tcp_assign_congestion_control(sk);
	strscpy(msk->ca_name, icsk->icsk_ca_ops->name, sizeof(msk->ca_name));
	tcp_ca_cleanup(sk);
	icsk->icsk_ca_ops = nullptr;
}

// Queued work owns one reference to the socket. If the work is already pending, schedule_work
// returns false and the earlier reference covers it. The hold follows the queueing, so the caller
// needs a reference of its own to keep the socket alive in between.
bool mptcp_schedule_work(struct sock *sk)
{
	if (READ_ONCE(sk->skc_state) == SK_ST_CLOSE)
		return false;
	if (!schedule_work(&mptcp_sk(sk)->work))
		return false;
	sock_hold(sk);
	return true;
}

// A true result means that pending work was removed before it ran, so the reference taken for it
// in mptcp_schedule_work is dropped here. The call also waits for a running worker, so it must not
// be made from the worker itself.
void mptcp_cancel_work(struct sock *sk)
{
	if (cancel_work_sync(&mptcp_sk(sk)->work))
		__sock_put(sk);
}

// The connection has no segments of its own: only its subflows have an MSS.
static unsigned int mptcp_sync_mss(struct sock *sk, u32 pmtu)
{
	(void)sk, (void)pmtu;
	return 0;
}

// New sockets and the children made by mptcp_sk_clone_init both pass through here. A clone starts
// as a copy of the listener, so its lists, queues, locks and timers must be made anew, or they
// would still refer to the listener's.
void __mptcp_init_sock(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	INIT_LIST_HEAD(&msk->conn_list);
	INIT_LIST_HEAD(&msk->join_list);
	INIT_LIST_HEAD(&msk->rtx_queue);
	__skb_queue_head_init(&msk->receive_queue);
	msk->out_of_order_queue = RB_ROOT;
	msk->ooo_last_skb = nullptr;
	INIT_WORK(&msk->work, mptcp_worker);
	msk->first_pending = nullptr;
	WRITE_ONCE(msk->first, nullptr);
	msk->rmem_fwd_alloc = 0;
	msk->rmem_released = 0;
	// TCP's least retransmission timeout.
	msk->timer_ival = 20;
	msk->scaling_ratio = 128;
	msk->csum_enabled = mptcp_net_checksum_enabled(sock_net(sk));
	// The two permissions exclude each other later: a fallback clears allow_subflows and a
	// completed join clears allow_infinite_fallback, both under fallback_lock.
	msk->allow_infinite_fallback = true;
	spin_lock_init(&msk->fallback_lock);
	msk->allow_subflows = true;
	msk->recovery = false;
	msk->subflow_id = 1;
	inet_csk(sk)->icsk_sync_mss = mptcp_sync_mss;
	mptcp_pm_data_init(msk);
	inet_csk_init_xmit_timers(sk, mptcp_retransmit_timer, nullptr, mptcp_tout_timer);
	inet_csk(sk)->icsk_mtup.probe_timestamp = 0;
}

// The basic set-up comes before the steps that can fail, so even after an error the socket has
// valid lists, locks and timers.
static int mptcp_init_sock(struct sock *sk)
{
	struct net_namespace *net = sock_net(sk);
	int ret;

	__mptcp_init_sock(sk);
	if (!mptcp_net_enabled(net))
		return -ENOPROTOOPT;
	if (!mptcp_counters_alloc(net))
		return -ENOMEM;
	ret = mptcp_sched_attach(mptcp_sk(sk), mptcp_sched_lookup(mptcp_net_scheduler(net)));
	if (ret)
		return ret;
	if (sk->sk_socket)
		set_bit(SOCK_CUSTOM_SOCKOPT, &sk->sk_socket->flags);
	mptcp_ca_reset(sk);
	atomic_inc(&mptcp_sockets_allocated);
	WRITE_ONCE(sk->sk_rcvbuf, READ_ONCE(net->ipv4.sysctl_tcp_rmem[1]));
	WRITE_ONCE(sk->sk_sndbuf, READ_ONCE(net->ipv4.sysctl_tcp_wmem[1]));
	return 0;
}

static void mptcp_destroy(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);

	msk->free_first = 1;
	mptcp_destroy_common(msk, 0);
	mptcp_sched_detach(msk);
	atomic_dec(&mptcp_sockets_allocated);
}

static int mptcp_hash(struct sock *sk)
{
	// Only the subflows are ever hashed.
	WARN_ON_ONCE(1);
	return 0;
}

static void mptcp_unhash(struct sock *sk) { (void)sk; }

// The connection itself is not hashed, so the port is taken by its first subflow, which must exist
// by now.
static int mptcp_get_port(struct sock *sk, unsigned short snum)
{
	struct sock *first = READ_ONCE(mptcp_sk(sk)->first);

	if (WARN_ON_ONCE(!first))
		return -EINVAL;
	return inet_csk_get_port(first, snum);
}

static int mptcp_forward_alloc_get(const struct sock *sk)
{
	return READ_ONCE(sk->sk_forward_alloc) + READ_ONCE(mptcp_sk(sk)->rmem_fwd_alloc);
}

static int mptcp_clamp_int(u64 v) { return v > 2147483647ull ? 2147483647 : (int)v; }

// Bytes queued beyond ref, with the first subflow's own when fallen back.
static int mptcp_outq_from(struct sock *sk, u64 ref)
{
	// The caller chooses the meaning through ref. With write_seq 1000, snd_nxt 700 and snd_una
	// 400, TIOCOUTQ passes 400 and gets 600 bytes not yet acknowledged, while SIOCOUTQNSD passes
	// 700 and gets 300 not yet sent.
	struct mptcp_sock *msk = mptcp_sk(sk);
	int state = sk->skc_state;
	u64 delta;

	if (state == SK_ST_SYN_SENT || state == SK_ST_SYN_RECV)
		return 0;
	delta = READ_ONCE(msk->write_seq) - ref;
	// After a fallback the first subflow's own unacknowledged bytes are added. It is left out
	// while its handshake runs, since a SYN takes up a sequence number and would be counted as
	// data.
	if (mptcp_is_fallen_back(msk) && msk->first) {
		struct sock *first = msk->first;
		int fst = first->skc_state;

		if (fst != SK_ST_SYN_SENT && fst != SK_ST_SYN_RECV && fst != SK_ST_CLOSE)
			delta += READ_ONCE(tcp_sk(first)->write_seq) - READ_ONCE(tcp_sk(first)->snd_una);
	}
	return mptcp_clamp_int(delta);
}

static int mptcp_ioctl(struct sock *sk, int cmd, int *karg)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	bool slow;

	switch ((unsigned int)cmd) {
	case FIONREAD: {
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		lock_sock(sk);
		struct sk_buff *skb = skb_peek(&msk->receive_queue);
		// The distance from the start of the first queued buffer to the next expected byte is what
		// can be read: map_seq 500 and ack_seq 800 give 300. With an empty queue, 1 tells the user
		// that a read returns at once because no more data will come.
		if (skb)
			*karg = mptcp_clamp_int(READ_ONCE(msk->ack_seq) - MPTCP_SKB_CB(skb)->map_seq);
		else
			*karg = sk->skc_state == SK_ST_CLOSE || (sk->sk_shutdown & SK_RCV_SHUTDOWN) ? 1 : 0;
		release_sock(sk);
		return 0;
	}
	case TIOCOUTQ:
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		slow = __lock_sock_fast(sk);
		*karg = mptcp_outq_from(sk, READ_ONCE(msk->snd_una));
		unlock_sock_fast(sk, slow);
		return 0;
	case SIOCOUTQNSD:
		if (sk->skc_state == SK_ST_LISTEN)
			return -EINVAL;
		slow = __lock_sock_fast(sk);
		*karg = mptcp_outq_from(sk, READ_ONCE(msk->snd_nxt));
		unlock_sock_fast(sk, slow);
		return 0;
	default:
		return -ENOIOCTLCMD;
	}
}

// Free space must be at least half of what is queued, so that a writer is not woken for a few
// bytes. With sk_sndbuf 90000, 60000 queued leave 30000 and pass; 60002 leave 29998, less than the
// 30001 needed. The protocol's stream_memory_free hook, if set, can still refuse.
bool mptcp_stream_writable(const struct sock *sk)
{
	int queued = READ_ONCE(sk->sk_wmem_queued);

	return READ_ONCE(sk->sk_sndbuf) - queued >= queued / 2 && queued < READ_ONCE(sk->sk_sndbuf) &&
	       (!sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, 1));
}

// Data below the low-water mark is normally not reported. Under memory pressure a single byte is
// enough, since waiting for more could stall while the reader holds back memory. A mark of 0
// counts as 1.
bool mptcp_readable(const struct sock *sk)
{
	const struct mptcp_sock *msk = mptcp_sk(sk);
	u64 avail = READ_ONCE(msk->bytes_received) - READ_ONCE(msk->bytes_consumed);
	int target = READ_ONCE(sk->sk_rcvlowat);

	if (!avail)
		return false;
	return avail >= (u64)(target > 0 ? target : 1) || READ_ONCE(tcp_memory_pressure) ||
	       (sk->sk_memcg && mem_cgroup_under_socket_pressure(sk->sk_memcg));
}

__poll_t mptcp_poll(struct file *file, struct socket *sock, poll_table *wait)
{
	struct sock *sk = sock->sk;
	struct mptcp_sock *msk = mptcp_sk(sk);
	__poll_t mask = 0;
	int state;
	u8 shutdown;

	// The wait queue is joined before any state is read, so a change that comes after the reads
	// still wakes the poller.
	poll_wait(file, &sock->wq.wait, wait);
	state = READ_ONCE(sk->skc_state);
	// New connections queue on the first subflow, so its accept queue decides whether a listener
	// is readable.
	if (state == SK_ST_LISTEN) {
		struct sock *first = READ_ONCE(msk->first);

		if (WARN_ON_ONCE(!first))
			return 0;
		return READ_ONCE(inet_csk(first)->icsk_accept_queue.rskq_accept_head) ? EPOLLIN | EPOLLRDNORM : 0;
	}

	shutdown = READ_ONCE(sk->sk_shutdown);
	if (shutdown == (SK_RCV_SHUTDOWN | SK_SEND_SHUTDOWN) || state == SK_ST_CLOSE)
		mask |= EPOLLHUP;
	if (shutdown & SK_RCV_SHUTDOWN)
		mask |= EPOLLIN | EPOLLRDNORM | EPOLLRDHUP;

	if (state != SK_ST_SYN_SENT && state != SK_ST_SYN_RECV) {
		if (mptcp_readable(sk))
			mask |= EPOLLIN | EPOLLRDNORM;
		// With the sending side shut a write fails at once instead of blocking, which poll reports
		// as writable.
		if (shutdown & SK_SEND_SHUTDOWN) {
			mask |= EPOLLOUT | EPOLLWRNORM;
		} else if (mptcp_stream_writable(sk)) {
			mask |= EPOLLOUT | EPOLLWRNORM;
		} else {
			set_bit(SOCK_NOSPACE, &sock->flags);
			set_bit(MPTCP_NOSPACE, &msk->flags);
			// Room freed between the test and the marks would go unseen: order them.
			smp_mb();
			if (mptcp_stream_writable(sk))
				mask |= EPOLLOUT | EPOLLWRNORM;
		}
	} else if (state == SK_ST_SYN_SENT && inet_test_bit(INET_FLAGS_DEFER_CONNECT, sk)) {
		// A Fast Open connect waits for its data.
		mask |= EPOLLOUT | EPOLLWRNORM;
	}
	if (READ_ONCE(sk->sk_err))
		mask |= EPOLLERR;
	return mask;
}

/* ---- Connection set-up ---- */

void mptcp_sock_graft(struct sock *sk, struct socket *parent)
{
	// Under the write lock, a callback that holds the lock for reading sees the old pair of sk_wq
	// and sk_socket or the new one, not a mixture.
	write_lock_bh(&sk->sk_callback_lock);
	sk->sk_wq = &parent->wq;
	sk->sk_socket = parent;
	sk->sk_uid = socket_inode(parent)->i_owner_uid;
	write_unlock_bh(&sk->sk_callback_lock);
}

// Here msk is the generic socket that receives the copy. Its first subflow does the binding and
// connecting, so the addresses and ports are read back from there after bind, listen and connect,
// and for a child of a listener.
void mptcp_copy_inaddrs(struct sock *msk, const struct sock *ssk)
{
	const struct ipv6_pinfo *ssk6 = inet6_sk(ssk);
	struct ipv6_pinfo *msk6 = inet6_sk(msk);

	msk->skc_v6_daddr = ssk->skc_v6_daddr;
	msk->skc_v6_rcv_saddr = ssk->skc_v6_rcv_saddr;
	if (ssk6 && msk6) {
		msk6->src_addr = ssk6->src_addr;
		msk6->flowinfo_out = ssk6->flowinfo_out;
	}
	msk->skc_num = ssk->skc_num;
	msk->skc_dport = ssk->skc_dport;
	inet_sk(msk)->inet_sport = inet_sk(ssk)->inet_sport;
	msk->skc_daddr = ssk->skc_daddr;
	inet_sk(msk)->inet_saddr = inet_sk(ssk)->inet_saddr;
	msk->skc_rcv_saddr = ssk->skc_rcv_saddr;
}

// The first subflow is created as a full socket, of which just the protocol socket is kept. Its
// place in conn_list has a reference of its own, taken by sock_hold. If the creation fails, msk is
// left unchanged.
static int __mptcp_socket_create(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	struct mptcp_subflow_context *subflow;
	struct socket *sf;
	struct sock *ssk;
	int err;

	err = mptcp_subflow_new_socket(sk, sk->skc_family, &sf);
	if (err)
		return err;
	ssk = sf->sk;
	msk->scaling_ratio = tcp_sk(ssk)->scaling_ratio;
	WRITE_ONCE(msk->first, ssk);
	subflow = mptcp_subflow_ctx(ssk);
	list_add(&subflow->node, &msk->conn_list);
	sock_hold(ssk);
	subflow->request_mptcp = 1;
	subflow->subflow_id = msk->subflow_id++;
	// The initial subflow is always on endpoint id 0.
	subflow->local_id = 0;
	mptcp_sock_graft(ssk, sk->sk_socket);
	// Only the protocol socket lives on: drop its own socket and inode.
	sf->sk = nullptr;
	sf->ops = nullptr;
	sock_release(sf);
	return 0;
}

// The first subflow is made on first use, so bind, listen and connect can each be the first call.
// Options set on the connection before that are then passed on to it. Errors come back as error
// pointers, to be tested with IS_ERR and not against null. The state must be CLOSE or LISTEN.
struct sock *__mptcp_nmpc_sk(struct mptcp_sock *msk)
{
	struct sock *sk = (struct sock *)msk;
	int err;

	if (!((1 << sk->skc_state) & ((1 << SK_ST_CLOSE) | (1 << SK_ST_LISTEN))))
		return (struct sock *)ERR_PTR(-EINVAL);
	if (!msk->first) {
		err = __mptcp_socket_create(msk);
		if (err)
			return (struct sock *)ERR_PTR(err);
		mptcp_sockopt_sync(msk, msk->first);
	}
	return msk->first;
}

static int mptcp_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct sock *ssk;
	int err;

	lock_sock(sk);
	ssk = __mptcp_nmpc_sk(mptcp_sk(sk));
	if (IS_ERR(ssk)) {
		err = (int)PTR_ERR(ssk);
		goto unlock;
	}
	if (sk->skc_family == AF_INET)
		err = inet_bind_sk(ssk, uaddr, addr_len);
	else if (sk->skc_family == AF_INET6)
		err = inet6_bind_sk(ssk, uaddr, addr_len);
	else
		err = -EINVAL;
	// The port is copied from the subflow and not from uaddr, because binding to port 0 lets the
	// kernel choose one.
	if (!err)
		mptcp_copy_inaddrs(sk, ssk);
unlock:
	release_sock(sk);
	return err;
}

static int mptcp_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	struct sock *ssk;
	int err;

	lock_sock(sk);
	err = -EINVAL;
	if (sock->state != SS_UNCONNECTED || sock->type != SOCK_STREAM)
		goto unlock;
	ssk = __mptcp_nmpc_sk(mptcp_sk(sk));
	if (IS_ERR(ssk)) {
		err = (int)PTR_ERR(ssk);
		goto unlock;
	}
	// The connection enters LISTEN before its subflow does, so a peer arriving at once finds a
	// listening parent. The second mptcp_set_state below takes the subflow's actual state, which
	// undoes this if listening failed.
	mptcp_set_state(sk, SK_ST_LISTEN);
	sock_set_flag(sk, SK_FLAG_RCU_FREE);
	lock_sock(ssk);
	err = __inet_listen_sk(ssk, backlog);
	release_sock(ssk);
	mptcp_set_state(sk, ssk->skc_state);
	if (!err) {
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, 1);
		mptcp_copy_inaddrs(sk, ssk);
		mptcp_pm_event_listener(ssk, PMNL_EV_LISTENER_CREATED);
	}
unlock:
	release_sock(sk);
	return err;
}

// In states other than LISTEN this does nothing. Otherwise it takes back the in-use count added by
// mptcp_listen, and has MPTCP flush the accept queue before inet_csk_listen_stop ends the TCP
// listener.
void mptcp_check_listen_stop(struct sock *sk)
{
	struct sock *ssk;

	if (sk->skc_state != SK_ST_LISTEN)
		return;
	sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
	ssk = mptcp_sk(sk)->first;
	if (WARN_ON_ONCE(!ssk || ssk->skc_state != SK_ST_LISTEN))
		return;
	lock_sock(ssk);
	tcp_set_state(ssk, SK_ST_CLOSE);
	mptcp_subflow_flush_accept_queue(sk, ssk);
	inet_csk_listen_stop(ssk);
	release_sock(ssk);
	mptcp_pm_event_listener(ssk, PMNL_EV_LISTENER_CLOSED);
}

// The token and keys must be settled before the subflow connects, because its SYN carries the
// MPTCP request. Failing to get a token is no error and leads to plain TCP; a failed connect
// removes the token and puts the connection back to CLOSE.
static int mptcp_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	struct mptcp_subflow_context *subflow;
	struct sock *ssk;
	int err = -EINVAL;

	ssk = __mptcp_nmpc_sk(msk);
	if (IS_ERR(ssk))
		return (int)PTR_ERR(ssk);
	mptcp_set_state(sk, SK_ST_SYN_SENT);
	subflow = mptcp_subflow_ctx(ssk);

	if (subflow->request_mptcp && mptcp_token_insert_connection(ssk)) {
		// No token: the connection goes out as plain TCP from the start.
		mptcp_count(sock_net(sk), MPTCP_CNT_MPFallbackTokenInit);
		subflow->request_mptcp = 0;
		if (!mptcp_is_fallen_back(msk)) {
			// Under this lock, testing allow_infinite_fallback and clearing allow_subflows form
			// one step, so a join and a fallback cannot both succeed.
			spin_lock_bh(&msk->fallback_lock);
			if (WARN_ON_ONCE(!msk->allow_infinite_fallback)) {
				spin_unlock_bh(&msk->fallback_lock);
			} else {
				msk->allow_subflows = false;
				set_bit(MPTCP_FALLBACK_DONE, &msk->flags);
				spin_unlock_bh(&msk->fallback_lock);
			}
		}
	}

	WRITE_ONCE(msk->write_seq, subflow->idsn);
	WRITE_ONCE(msk->snd_nxt, subflow->idsn);
	WRITE_ONCE(msk->snd_una, subflow->idsn);
	if (!mptcp_is_fallen_back(msk))
		mptcp_count(sock_net(sk), MPTCP_CNT_MPCapableSYNTX);

	// With fastopening set the caller already holds the subflow's lock, and taking it again would
	// deadlock. The release below has the same condition.
	if (!msk->fastopening)
		lock_sock(ssk);
	// For a subflow in another state no connect is tried, and err still holds the -EINVAL from the
	// top, so the failure branch below runs.
	if (ssk->skc_state == SK_ST_CLOSE) {
		// The connection socket has no pre-connect hook of its own: the
		// group's connect programs run on the subflow's.
		err = 0;
		if (cgroup_bpf_enabled(cg_connect4) || cgroup_bpf_enabled(cg_connect6))
			err = ssk->skc_prot->pre_connect(ssk, uaddr, addr_len);
		if (!err) {
			err = ssk->skc_prot->connect(ssk, uaddr, addr_len);
			// The mark is copied so that mptcp_poll can report the connection as writable while it
			// is still in SYN_SENT.
			if (err >= 0)
				inet_assign_bit(INET_FLAGS_DEFER_CONNECT, sk,
						inet_test_bit(INET_FLAGS_DEFER_CONNECT, ssk));
		}
	}
	if (!msk->fastopening)
		release_sock(ssk);

	if (err < 0) {
		mptcp_token_remove_connection(msk);
		mptcp_set_state(sk, SK_ST_CLOSE);
		return err;
	}
	mptcp_copy_inaddrs(sk, ssk);
	return 0;
}

void mptcp_finish_connect(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);
	u64 idsn;

	// The peer's data starts after its initial data sequence number.
	mptcp_key_digest(subflow->remote_key, nullptr, &idsn);
	// An initial number of 1000 puts the first data byte at 1001. In the subflow's own numbering
	// that byte is 1, since the SYN took 0.
	WRITE_ONCE(subflow->map_seq, idsn + 1);
	subflow->map_subflow_seq = 1;
	WRITE_ONCE(msk->local_key, subflow->local_key);
	mptcp_pm_new_connection(msk, ssk, 0);
}

// The first subflow's accept queue yields a TCP socket, which decides the rest. If it belongs to
// an MPTCP connection, newsock gets the connection socket, and subflows without a struct socket
// are grafted to newsock; otherwise newsock gets the TCP socket with TCP's own operations. After
// the switch, msk and newsk mean the new connection, no longer the listener.
static int mptcp_stream_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	struct mptcp_sock *msk = mptcp_sk(sock->sk);
	struct mptcp_subflow_context *subflow;
	struct sock *ssk, *newsk;
	int err = -EINVAL;

	ssk = READ_ONCE(msk->first);
	if (!ssk)
		return -EINVAL;
	newsk = inet_csk_accept(ssk, flags, &err, kern);
	if (!newsk)
		return err;

	subflow = mptcp_subflow_ctx(newsk);
	if (tcp_sk(newsk)->is_mptcp && subflow) {
		struct sock *conn = subflow->conn;

		if (WARN_ON_ONCE(!conn)) {
			tcp_sk(newsk)->is_mptcp = false;
			goto tcpfallback;
		}
		newsk = conn;
		msk = mptcp_sk(newsk);
		mptcp_count(sock_net(ssk), MPTCP_CNT_MPCapableACKRX);
		newsk->sk_kern_sock = kern;
		__inet_accept(sock, newsock, newsk);
		lock_sock(newsk);
		set_bit(SOCK_CUSTOM_SOCKOPT, &newsock->flags);
		msk->in_accept_queue = 0;
		list_for_each_entry (subflow, &msk->conn_list, node) {
			struct sock *s = subflow->tcp_sock;

			if (!s->sk_socket)
				mptcp_sock_graft(s, newsock);
		}
		// Reset or closed by the peer before accept: the user gets a closed connection.
		if (msk->first && msk->first->skc_state == SK_ST_CLOSE) {
			// The count must be taken before mptcp_close_ssk changes the list. If other subflows
			// remain, the connection lives on without its first one.
			bool only = list_is_singular(&msk->conn_list);

			mptcp_close_ssk(newsk, msk->first, mptcp_subflow_ctx(msk->first));
			if (only)
				mptcp_set_state(newsk, SK_ST_CLOSE);
		}
		release_sock(newsk);
		return 0;
	}

tcpfallback:
	// A plain TCP peer: the user gets TCP's socket and MPTCP is out of the way.
	newsk->sk_kern_sock = kern;
	__inet_accept(sock, newsock, newsk);
	if (newsk->skc_family == AF_INET6 && newsk->sk_protocol == IPPROTO_TCP) {
		newsock->ops = &inet6_stream_ops;
	} else {
		WARN_ON_ONCE(newsk->sk_protocol != IPPROTO_TCP);
		newsock->ops = &inet_stream_ops;
	}
	return 0;
}

void mptcp_copy_ip_options(struct sock *newsk, const struct sock *sk)
{
	const struct ip_options_record *opt = inet_sk(sk)->inet_opt;
	struct ip_options_record *copy;

	// The cloned pointer is cleared first, so that after a failed allocation the child has no
	// options instead of sharing the listener's block. Its copy is charged to newsk and includes
	// the optlen bytes behind the header.
	inet_sk(newsk)->inet_opt = nullptr;
	if (!opt)
		return;
	copy = (struct ip_options_record *)sock_kmalloc(newsk, sizeof(*opt) + opt->opt.optlen, GFP_ATOMIC);
	if (!copy) {
		pr_warn_ratelimited("MPTCP: %s: Failed to copy ip options\n", __func__);
		return;
	}
	memcpy(copy, opt, sizeof(*opt) + opt->opt.optlen);
	inet_sk(newsk)->inet_opt = copy;
}

void mptcp_copy_ip6_options(struct sock *newsk, const struct sock *sk)
{
	// inet6_sk(newsk) must already lead to the child's own record, which mptcp_sk_clone_init sees
	// to; otherwise clearing sticky_opts would wipe the listener's.
	struct ipv6_txoptions *opt = inet6_sk(sk)->sticky_opts;
	struct ipv6_pinfo *newnp = inet6_sk(newsk);

	// The clone copied the listener's pointers: the child needs blocks of its own.
	inet_sk(newsk)->inet_opt = nullptr;
	newnp->sticky_opts = nullptr;
	if (!opt)
		return;
	opt = ipv6_dup_options(newsk, opt);
	if (!opt)
		pr_warn_ratelimited("MPTCP: %s: Failed to copy ip6 options\n", __func__);
	newnp->sticky_opts = opt;
}

bool __mptcp_finish_join(struct mptcp_sock *msk, struct sock *ssk)
{
	// Under fallback_lock the subflow is admitted and a later infinite fallback is ruled out in
	// one step. Its mapping starts at the next byte the connection expects. On false the
	// connection is unchanged; on true the caller still has to see that the subflow is in
	// conn_list.
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct sock *sk = (struct sock *)msk;

	if (sk->skc_state != SK_ST_ESTABLISHED)
		return false;
	spin_lock_bh(&msk->fallback_lock);
	if (!msk->allow_subflows) {
		spin_unlock_bh(&msk->fallback_lock);
		return false;
	}
	WRITE_ONCE(subflow->map_seq, READ_ONCE(msk->ack_seq));
	msk->allow_infinite_fallback = false;
	spin_unlock_bh(&msk->fallback_lock);
	mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_ATOMIC);
	if (sk->sk_socket && !ssk->sk_socket)
		mptcp_sock_graft(ssk, sk->sk_socket);
	subflow->subflow_id = msk->subflow_id++;
	mptcp_sockopt_sync_locked(msk, ssk);
	// A join in time keeps the connection that lost its other subflows.
	mptcp_stop_tout_timer(sk);
	if (subflow->cached_sndbuf != READ_ONCE(ssk->sk_sndbuf) && !(sk->sk_userlocks & SK_USERLOCK_SNDBUF))
		mptcp_sync_conn_state(msk, sk->skc_state);
	return true;
}

// This decides whether a subflow that finished its handshake may stay. An active join is already
// linked and just needs admission. A passive one is attached at once if nobody owns the parent
// socket, and is put on join_list otherwise; true then means accepted for later, not yet attached.
bool mptcp_finish_join(struct sock *ssk)
{
	struct mptcp_subflow_context *subflow = mptcp_subflow_ctx(ssk);
	struct mptcp_sock *msk = mptcp_sk(subflow->conn);
	struct sock *parent = (struct sock *)msk;
	bool ret = true;

	if (parent->skc_state != SK_ST_ESTABLISHED || !READ_ONCE(msk->fully_established)) {
		subflow->reset_reason = 1;
		return false;
	}

	if (!list_empty(&subflow->node)) {
		// An active join: the path manager linked it already.
		spin_lock_bh(&msk->fallback_lock);
		if (!msk->allow_subflows) {
			spin_unlock_bh(&msk->fallback_lock);
			return false;
		}
		WRITE_ONCE(subflow->map_seq, READ_ONCE(msk->ack_seq));
		msk->allow_infinite_fallback = false;
		spin_unlock_bh(&msk->fallback_lock);
		mptcp_pm_event(PMNL_EV_SUB_ESTABLISHED, msk, ssk, GFP_ATOMIC);
		if (subflow->cached_sndbuf != READ_ONCE(ssk->sk_sndbuf))
			set_bit(MPTCP_SYNC_SNDBUF, &msk->cb_flags);
		return true;
	}

	if (!mptcp_pm_allow_new_subflow(msk)) {
		subflow->reset_reason = 3;
		return false;
	}
	// The spin lock keeps the parent's ownership from changing between the test and the list
	// operation. Both lists hold a reference to the subflow, hence the sock_hold before either
	// insertion.
	spin_lock_bh(&parent->sk_lock.slock);
	if (!sock_owned_by_user(parent)) {
		ret = __mptcp_finish_join(msk, ssk);
		if (ret) {
			sock_hold(ssk);
			list_add_tail(&subflow->node, &msk->conn_list);
		}
	} else {
		// The owner attaches it when it lets the connection go.
		sock_hold(ssk);
		list_add_tail(&subflow->node, &msk->join_list);
		__set_bit(MPTCP_FLUSH_JOIN_LIST, &msk->cb_flags);
	}
	spin_unlock_bh(&parent->sk_lock.slock);
	if (!ret)
		subflow->reset_reason = 3;
	return ret;
}

struct sock *mptcp_sk_clone_init(const struct sock *sk, const struct mptcp_rx_options *mp_opt, struct sock *ssk,
				 struct request_sock *req)
{
	struct mptcp_subflow_request *subflow_req = mptcp_subflow_rsk(req);
	// The child comes back locked and stays so until bh_unlock_sock at the end, so others that
	// take its lock do not see it half built. The allocation must not sleep, and null leaves
	// nothing to undo.
	struct sock *nsk = sk_clone_lock(sk, GFP_ATOMIC);
	struct mptcp_subflow_context *subflow;
	struct mptcp_sock *msk;

	if (!nsk)
		return nullptr;
	if (nsk->skc_family == AF_INET6)
		inet_sk(nsk)->pinet6 = &((struct mptcp6_sock *)nsk)->np;
	__mptcp_init_sock(nsk);
	msk = mptcp_sk(nsk);
	if (nsk->skc_family == AF_INET6)
		mptcp_copy_ip6_options(nsk, sk);
	else
		mptcp_copy_ip_options(nsk, sk);

	WRITE_ONCE(msk->local_key, subflow_req->local_key);
	WRITE_ONCE(msk->token, subflow_req->token);
	msk->in_accept_queue = 1;
	WRITE_ONCE(msk->fully_established, false);
	if (mp_opt->suboptions & MPTCP_SUB_CSUMREQD)
		WRITE_ONCE(msk->csum_enabled, true);
	// The handshake uses up the initial data sequence number, so data starts one later. With idsn
	// 1000 all three positions are 1001, and a subflow window of 5000 puts wnd_end at 6001.
	WRITE_ONCE(msk->write_seq, subflow_req->idsn + 1);
	WRITE_ONCE(msk->snd_nxt, msk->write_seq);
	WRITE_ONCE(msk->snd_una, msk->write_seq);
	WRITE_ONCE(msk->wnd_end, msk->snd_nxt + tcp_sk(ssk)->snd_wnd);
	msk->setsockopt_seq = mptcp_sk(sk)->setsockopt_seq;
	// The clone copied the listener's scheduler pointer without attaching to it. Clearing it first
	// lets the attach start from nothing, and a failure leaves null.
	msk->sched = nullptr;
	if (mptcp_sched_attach(msk, mptcp_sk(sk)->sched))
		msk->sched = nullptr;
	// Number 1 is left to the subflow the connection was made from, so the next one to join gets
	// 2.
	msk->subflow_id = 2;
	WRITE_ONCE(msk->pm.server_side, true);
	sock_reset_flag(nsk, SK_FLAG_RCU_FREE);

	mptcp_set_state(nsk, SK_ST_ESTABLISHED);
	// The first subflow is linked and referenced before the token moves, because from then on the
	// connection can be found by its token.
	WRITE_ONCE(msk->first, ssk);
	subflow = mptcp_subflow_ctx(ssk);
	list_add(&subflow->node, &msk->conn_list);
	sock_hold(ssk);
	mptcp_token_move_to_connection(req, nsk);
	// The path manager must see the subflow's local address.
	mptcp_copy_inaddrs(nsk, ssk);
	mptcp_sync_conn_state(msk, SK_ST_ESTABLISHED);

	// Without this the connection stays short of fully established for now, and mptcp_finish_join
	// refuses further subflows until that changes.
	if (mp_opt->suboptions & MPTCP_SUB_MPC_ACK)
		mptcp_subflow_fully_established(msk, subflow, mp_opt);
	bh_unlock_sock(nsk);
	return nsk;
}

/* ---- Records ---- */

const struct proto_ops mptcp_stream_ops = {
	.family = AF_INET,
	.owner = nullptr,
	.release = inet_release,
	.bind = mptcp_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = mptcp_stream_accept,
	.getname = inet_getname,
	.poll = mptcp_poll,
	.ioctl = inet_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = mptcp_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.set_rcvlowat = mptcp_set_rcvlowat,
};

static struct inet_protosw mptcp_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_MPTCP,
	.prot = &mptcp_prot,
	.ops = &mptcp_stream_ops,
	.flags = INET_PROTOSW_ICSK,
};

// TCP must have filled in tcp_prot before this runs, because its counters, limits and hash tables
// are copied here. The token table and the schedulers are set up before inet_register_protosw
// makes the protocol available to user space. A failure in any of the checked registrations stops
// the boot.
void mptcp_proto_setup(void)
{
	struct proto *p = &mptcp_prot;

	p->close = mptcp_close;
	p->connect = mptcp_connect;
	p->disconnect = mptcp_disconnect;
	p->ioctl = mptcp_ioctl;
	p->init = mptcp_init_sock;
	p->destroy = mptcp_destroy;
	p->shutdown = mptcp_shutdown;
	p->setsockopt = mptcp_setsockopt;
	p->getsockopt = mptcp_getsockopt;
	p->sendmsg = mptcp_sendmsg;
	p->recvmsg = mptcp_recvmsg;
	p->release_cb = mptcp_release_cb;
	p->hash = mptcp_hash;
	p->unhash = mptcp_unhash;
	p->get_port = mptcp_get_port;
	p->forward_alloc_get = mptcp_forward_alloc_get;
	// TCP's memory accounting and hash tables.
	p->memory_allocated = tcp_prot.memory_allocated;
	p->per_cpu_fw_alloc = tcp_prot.per_cpu_fw_alloc;
	p->memory_pressure = tcp_prot.memory_pressure;
	p->sysctl_mem = tcp_prot.sysctl_mem;
	p->sysctl_wmem_offset = tcp_prot.sysctl_wmem_offset;
	p->sysctl_rmem_offset = tcp_prot.sysctl_rmem_offset;
	p->h = tcp_prot.h;
	p->no_autobind = true;
	p->obj_size = sizeof(struct mptcp_sock);
	// A freed socket's memory may be reused at once for another socket, so a lockless reader must
	// take a reference and then check that it still has the socket it looked for.
	p->slab_flags = SLAB_TYPESAFE_BY_RCU;
	strscpy(p->name, "MPTCP", sizeof(p->name));
	atomic_set(&mptcp_sockets_allocated, 0);

	mptcp_subflow_prot_setup(&mptcp_subflow_proto_v4, &tcp_prot);
	mptcp_subflow_setup();
	mptcp_delegated_setup();
	mptcp_sched_init();
	mptcp_token_table_init();
	if (proto_register(p, 1) != 0)
		panic("Failed to register MPTCP proto.\n");
	inet_register_protosw(&mptcp_protosw);
	if (register_pernet_subsys(&mptcp_pm_pernet_ops) < 0)
		panic("Failed to register MPTCP PM pernet subsystem.\n");
	if (mptcp_pm_genl_register() < 0)
		panic("Failed to register MPTCP PM netlink family\n");
}

struct proto mptcp_v6_prot;

const struct proto_ops mptcp_v6_stream_ops = {
	.family = AF_INET6,
	.owner = nullptr,
	.release = inet6_release,
	.bind = mptcp_bind,
	.connect = inet_stream_connect,
	.socketpair = sock_no_socketpair,
	.accept = mptcp_stream_accept,
	.getname = inet6_getname,
	.poll = mptcp_poll,
	.ioctl = inet6_ioctl,
	.gettstamp = sock_gettstamp,
	.listen = mptcp_listen,
	.shutdown = inet_shutdown,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
	// The IPv6 family's stream sends and receives are the generic inet ones.
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.mmap = sock_no_mmap,
	.set_rcvlowat = mptcp_set_rcvlowat,
};

static struct inet_protosw mptcp_v6_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_MPTCP,
	.prot = &mptcp_v6_prot,
	.ops = &mptcp_v6_stream_ops,
	.flags = INET_PROTOSW_ICSK,
};

// This must follow mptcp_proto_setup, whose finished record it copies. Errors are returned rather
// than causing a panic, and if the second registration fails the first is undone, so nothing stays
// half registered.
int mptcp_v6_startup(void)
{
	int err;

	mptcp_subflow_prot_setup(&mptcp_subflow_proto_v6, &tcpv6_prot);
	mptcp_v6_prot = mptcp_prot;
	strscpy(mptcp_v6_prot.name, "MPTCPv6", sizeof(mptcp_v6_prot.name));
	// The copy includes what proto_register left in the IPv4 record. The cache pointer and list
	// links are reset so that the IPv6 record gets its own place in the list and a cache sized for
	// the larger socket.
	mptcp_v6_prot.slab = nullptr;
	INIT_LIST_HEAD(&mptcp_v6_prot.node);
	mptcp_v6_prot.obj_size = sizeof(struct mptcp6_sock);
	mptcp_v6_prot.ipv6_pinfo_offset = offsetof(struct mptcp6_sock, np);

	err = proto_register(&mptcp_v6_prot, 1);
	if (err)
		return err;
	err = inet6_register_protosw(&mptcp_v6_protosw);
	if (err)
		proto_unregister(&mptcp_v6_prot);
	return err;
}

void mptcp_v6_unregister(void)
{
	// The order is the reverse of the start-up: the socket type goes first, so no new socket can
	// be made from a record that is being unregistered.
	inet6_unregister_protosw(&mptcp_v6_protosw);
	proto_unregister(&mptcp_v6_prot);
}

void mptcp_startup(void)
{
	// The join-cookie table's slot locks need no set-up here.
	mptcp_proto_setup();
	if (register_pernet_subsys(&mptcp_net_settings_ops) < 0)
		panic("Failed to register MPTCP pernet subsystem.\n");
}
