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

struct proto mptcp_prot;
atomic_t mptcp_sockets_allocated;

// The connection's own subflow choices arrive with its send and
// retransmission paths; until then no subflow is ever offered.
struct sock *mptcp_subflow_get_send(struct mptcp_sock *msk)
{
	(void)msk;
	return nullptr;
}

struct sock *mptcp_subflow_get_retrans(struct mptcp_sock *msk)
{
	(void)msk;
	return nullptr;
}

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

void mptcp_ca_reset(struct sock *sk)
{
	struct mptcp_sock *msk = mptcp_sk(sk);
	const struct tcp_congestion_ops *ca;

	// The connection runs no congestion control itself; its subflows take this name.
	rcu_read_lock();
	ca = rcu_dereference(sock_net(sk)->ipv4.tcp_congestion_control);
	strscpy(msk->ca_name, ca ? ca->name : "", sizeof(msk->ca_name));
	rcu_read_unlock();
	inet_csk(sk)->icsk_ca_ops = nullptr;
}

// The connection's worker: its steps come with the retransmission and
// close paths; a run drops the reference its scheduling took.
static void mptcp_worker(struct work_struct *work)
{
	struct mptcp_sock *msk = container_of(work, struct mptcp_sock, work);

	sock_put((struct sock *)msk);
}

bool mptcp_schedule_work(struct sock *sk)
{
	if (READ_ONCE(sk->skc_state) == SK_ST_CLOSE)
		return false;
	if (!schedule_work(&mptcp_sk(sk)->work))
		return false;
	sock_hold(sk);
	return true;
}

void mptcp_cancel_work(struct sock *sk)
{
	if (cancel_work_sync(&mptcp_sk(sk)->work))
		__sock_put(sk);
}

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
	msk->allow_infinite_fallback = true;
	spin_lock_init(&msk->fallback_lock);
	msk->allow_subflows = true;
	msk->recovery = false;
	msk->subflow_id = 1;
}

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
	mptcp_cancel_work(sk);
	// The common teardown: the connection leaves the token table and its scheduler.
	mptcp_token_remove_connection(msk);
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
	struct mptcp_sock *msk = mptcp_sk(sk);
	int state = sk->skc_state;
	u64 delta;

	if (state == SK_ST_SYN_SENT || state == SK_ST_SYN_RECV)
		return 0;
	delta = READ_ONCE(msk->write_seq) - ref;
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

static bool mptcp_writable(const struct sock *sk)
{
	int queued = READ_ONCE(sk->sk_wmem_queued);

	return READ_ONCE(sk->sk_sndbuf) - queued >= queued / 2 && queued < READ_ONCE(sk->sk_sndbuf) &&
	       (!sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, 1));
}

static bool mptcp_readable(const struct sock *sk)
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

	poll_wait(file, &sock->wq.wait, wait);
	state = READ_ONCE(sk->skc_state);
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
		if (shutdown & SK_SEND_SHUTDOWN) {
			mask |= EPOLLOUT | EPOLLWRNORM;
		} else if (mptcp_writable(sk)) {
			mask |= EPOLLOUT | EPOLLWRNORM;
		} else {
			set_bit(SOCK_NOSPACE, &sock->flags);
			set_bit(MPTCP_NOSPACE, &msk->flags);
			// Room freed between the test and the marks would go unseen: order them.
			smp_mb();
			if (mptcp_writable(sk))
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

/* ---- Entry points of the data and connection paths, not yet built ---- */

static void mptcp_close(struct sock *sk, long timeout)
{
	(void)timeout;
	lock_sock(sk);
	mptcp_set_state(sk, SK_ST_CLOSE);
	release_sock(sk);
	sk_common_release(sk);
}

static int mptcp_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	(void)sk, (void)uaddr, (void)addr_len;
	return -EOPNOTSUPP;
}

static int mptcp_disconnect(struct sock *sk, int flags)
{
	(void)sk, (void)flags;
	return -EOPNOTSUPP;
}

static void mptcp_shutdown(struct sock *sk, int how) { (void)sk, (void)how; }

static int mptcp_setsockopt(struct sock *sk, int level, int optname, void *optval, unsigned int optlen)
{
	(void)sk, (void)level, (void)optname, (void)optval, (void)optlen;
	return -ENOPROTOOPT;
}

static int mptcp_getsockopt(struct sock *sk, int level, int optname, char *optval, int *optlen)
{
	(void)sk, (void)level, (void)optname, (void)optval, (void)optlen;
	return -EOPNOTSUPP;
}

static int mptcp_sendmsg(struct sock *sk, struct msghdr *msg, size_t len)
{
	(void)sk, (void)msg, (void)len;
	return -EOPNOTSUPP;
}

static int mptcp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	(void)sk, (void)msg, (void)len, (void)flags, (void)addr_len;
	return -EOPNOTSUPP;
}

static void mptcp_release_cb(struct sock *sk) { (void)sk; }

static int mptcp_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	(void)sock, (void)uaddr, (void)addr_len;
	return -EOPNOTSUPP;
}

static int mptcp_listen(struct socket *sock, int backlog)
{
	(void)sock, (void)backlog;
	return -EOPNOTSUPP;
}

static int mptcp_stream_accept(struct socket *sock, struct socket *newsock, int flags, bool kern)
{
	(void)sock, (void)newsock, (void)flags, (void)kern;
	return -EOPNOTSUPP;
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
};

static struct inet_protosw mptcp_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_MPTCP,
	.prot = &mptcp_prot,
	.ops = &mptcp_stream_ops,
	.flags = INET_PROTOSW_ICSK,
};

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
	p->slab_flags = SLAB_TYPESAFE_BY_RCU;
	strscpy(p->name, "MPTCP", sizeof(p->name));
	atomic_set(&mptcp_sockets_allocated, 0);

	mptcp_subflow_setup();
	mptcp_sched_init();
	mptcp_token_table_init();
	if (proto_register(p, 1) != 0)
		panic("Failed to register MPTCP proto.\n");
	inet_register_protosw(&mptcp_protosw);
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
};

static struct inet_protosw mptcp_v6_protosw = {
	.list = {},
	.type = SOCK_STREAM,
	.protocol = IPPROTO_MPTCP,
	.prot = &mptcp_v6_prot,
	.ops = &mptcp_v6_stream_ops,
	.flags = INET_PROTOSW_ICSK,
};

int mptcp_v6_startup(void)
{
	int err;

	mptcp_v6_prot = mptcp_prot;
	strscpy(mptcp_v6_prot.name, "MPTCPv6", sizeof(mptcp_v6_prot.name));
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

void mptcp_startup(void)
{
	// The join-cookie table's slot locks need no set-up here.
	mptcp_proto_setup();
	if (register_pernet_subsys(&mptcp_net_settings_ops) < 0)
		panic("Failed to register MPTCP pernet subsystem.\n");
}
