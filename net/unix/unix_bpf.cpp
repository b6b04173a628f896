// AF_UNIX sockets in socket maps: datagram and stream sockets receive what
// verdict programs pass or redirect to them as psock ingress messages, read
// before the family's own queue. A stream member keeps its peer referenced
// for as long as its psock lives.
#include <net/sock_map.h>
#include <net/af_unix.h>
#include <net/sock.h>
#include <zelvo/skmsg.h>
#include <zelvo/errno.h>
#include <zelvo/mutex.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <uapi/socket_numbers.h>

static struct proto unix_dgram_bpf_prot;
static struct proto unix_stream_bpf_prot;
// The records each table was last built from: read with acquire, set with release.
static struct proto *unix_dgram_prot_saved;
static struct proto *unix_stream_prot_saved;
static DEFINE_SPINLOCK(unix_dgram_prot_lock);
static DEFINE_SPINLOCK(unix_stream_prot_lock);

static int __unix_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags)
{
	if (sk->sk_type == SOCK_DGRAM)
		return __unix_dgram_recvmsg(sk, msg, len, flags);
	return __unix_stream_recvmsg(sk, msg, len, flags);
}

static bool unix_bpf_data_present(struct sock *sk, struct sk_psock *psock)
{
	return !skb_queue_empty(&sk->sk_receive_queue) || !skb_queue_empty(&psock->ingress_skb) ||
	       !list_empty(&psock->ingress_msg);
}

// Called and left with the I/O mutex held; the sleep happens without it.
static int unix_msg_wait_data(struct sock *sk, struct sk_psock *psock, long timeo)
{
	struct unix_sock *u = unix_sk(sk);
	struct wait_queue_entry wait;
	int ret;

	if (sk->sk_shutdown & SK_RCV_SHUTDOWN)
		return 1;
	if (!timeo)
		return 0;
	init_waitqueue_func_entry(&wait, woken_wake_function);
	wait.private_ = current;
	add_wait_queue(sk_sleep(sk), &wait);
	sk_set_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	if (!unix_bpf_data_present(sk, psock)) {
		mutex_unlock(&u->iolock);
		(void)wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
		mutex_lock(&u->iolock);
	}
	ret = unix_bpf_data_present(sk, psock);
	sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	remove_wait_queue(sk_sleep(sk), &wait);
	return ret;
}

static int unix_bpf_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct unix_sock *u = unix_sk(sk);
	struct sk_psock *psock;
	int copied;

	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (!len)
		return 0;
	psock = sk_psock_get(sk);
	if (unlikely(!psock))
		return __unix_recvmsg(sk, msg, len, flags);

	mutex_lock(&u->iolock);
	if (!skb_queue_empty(&sk->sk_receive_queue) && list_empty(&psock->ingress_msg)) {
		mutex_unlock(&u->iolock);
		sk_psock_put(sk, psock);
		return __unix_recvmsg(sk, msg, len, flags);
	}
msg_bytes_ready:
	copied = sk_msg_recvmsg(sk, psock, msg, (int)len, flags);
	if (!copied) {
		long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
		if (unix_msg_wait_data(sk, psock, timeo)) {
			if (!list_empty(&psock->ingress_msg))
				goto msg_bytes_ready;
			mutex_unlock(&u->iolock);
			sk_psock_put(sk, psock);
			return __unix_recvmsg(sk, msg, len, flags);
		}
		copied = -EAGAIN;
	}
	mutex_unlock(&u->iolock);
	sk_psock_put(sk, psock);
	return copied;
}

static void unix_bpf_rebuild_proto(struct proto *prot, const struct proto *base, bool stream)
{
	*prot = *base;
	prot->close = sock_map_close;
	prot->recvmsg = unix_bpf_recvmsg;
	prot->sock_is_readable = sk_msg_is_readable;
	if (stream)
		prot->unhash = sock_map_unhash;
}

static void unix_bpf_check_needs_rebuild(struct proto *ops, struct proto *prot, struct proto **saved,
					 spinlock_t *lock, bool stream)
{
	if (unlikely(ops != __atomic_load_n(saved, __ATOMIC_ACQUIRE))) {
		spin_lock_bh(lock);
		if (likely(ops != *saved)) {
			unix_bpf_rebuild_proto(prot, ops, stream);
			__atomic_store_n(saved, ops, __ATOMIC_RELEASE);
		}
		spin_unlock_bh(lock);
	}
}

static int unix_bpf_restore(struct sock *sk, struct sk_psock *psock)
{
	sk->sk_write_space = psock->saved_write_space;
	sock_replace_proto(sk, psock->sk_proto);
	return 0;
}

int unix_dgram_bpf_update_proto(struct sock *sk, void *p, bool restore)
{
	auto *psock = (struct sk_psock *)p;

	// Sequenced-packet sockets share the datagram record but stay out of maps.
	if (sk->sk_type != SOCK_DGRAM)
		return -EOPNOTSUPP;
	if (restore)
		return unix_bpf_restore(sk, psock);
	unix_bpf_check_needs_rebuild(psock->sk_proto, &unix_dgram_bpf_prot, &unix_dgram_prot_saved,
				     &unix_dgram_prot_lock, false);
	sock_replace_proto(sk, &unix_dgram_bpf_prot);
	return 0;
}

int unix_stream_bpf_update_proto(struct sock *sk, void *p, bool restore)
{
	auto *psock = (struct sk_psock *)p;

	if (restore)
		return unix_bpf_restore(sk, psock);
	// The hook runs once per map; the peer is held once, until the psock goes.
	if (!psock->sk_pair) {
		struct sock *sk_pair = unix_sk(sk)->peer;
		if (sk_pair) {
			sock_hold(sk_pair);
			psock->sk_pair = sk_pair;
		}
	}
	unix_bpf_check_needs_rebuild(psock->sk_proto, &unix_stream_bpf_prot, &unix_stream_prot_saved,
				     &unix_stream_prot_lock, true);
	sock_replace_proto(sk, &unix_stream_bpf_prot);
	return 0;
}

void unix_bpf_build_proto(void)
{
	unix_bpf_rebuild_proto(&unix_dgram_bpf_prot, &unix_dgram_proto, false);
	__atomic_store_n(&unix_dgram_prot_saved, &unix_dgram_proto, __ATOMIC_RELEASE);
	unix_bpf_rebuild_proto(&unix_stream_bpf_prot, &unix_stream_proto, true);
	__atomic_store_n(&unix_stream_prot_saved, &unix_stream_proto, __ATOMIC_RELEASE);
}
