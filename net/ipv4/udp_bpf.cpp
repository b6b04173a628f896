// UDP sockets in socket maps receive what verdict programs pass or
// redirect to them as psock ingress messages; their receive reads those
// before the protocol's own queue. Sends stay UDP's.
#include <net/sock_map.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/udp.h>
#include <zelvo/skmsg.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/spinlock.h>
#include <zelvo/wait.h>
#include <uapi/socket_numbers.h>

enum { UDP_BPF_IPV4, UDP_BPF_IPV6, UDP_BPF_NUM_PROTS };

static struct proto udp_bpf_prots[UDP_BPF_NUM_PROTS];
// The IPv6 record the IPv6 table was last built from: read with acquire, set with release.
static struct proto *udpv6_prot_saved;
static DEFINE_SPINLOCK(udpv6_prot_lock);

static int sk_udp_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	if (sk->skc_family == AF_INET6) {
		struct proto *v6 = __atomic_load_n(&udpv6_prot_saved, __ATOMIC_ACQUIRE);
		if (v6)
			return v6->recvmsg(sk, msg, len, flags, addr_len);
	}
	return udp_recvmsg(sk, msg, len, flags, addr_len);
}

static bool psock_has_data(const struct sk_psock *psock)
{
	return !skb_queue_empty(&psock->ingress_skb) || !list_empty(&psock->ingress_msg);
}

static bool udp_bpf_data_present(struct sock *sk, struct sk_psock *psock)
{
	return !skb_queue_empty(&udp_sk(sk)->reader_queue) || !skb_queue_empty(&sk->sk_receive_queue) ||
	       psock_has_data(psock);
}

// Whether data is present after waiting; the socket lock is not held here.
static int udp_msg_wait_data(struct sock *sk, struct sk_psock *psock, long timeo)
{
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
	if (!udp_bpf_data_present(sk, psock))
		(void)wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
	ret = udp_bpf_data_present(sk, psock);
	sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	remove_wait_queue(sk_sleep(sk), &wait);
	return ret;
}

static int udp_bpf_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sk_psock *psock;
	int copied, ret;

	if (unlikely(flags & MSG_ERRQUEUE))
		return inet_recv_error(sk, msg, (int)len, addr_len);
	if (!len)
		return 0;
	psock = sk_psock_get(sk);
	if (unlikely(!psock))
		return sk_udp_recvmsg(sk, msg, len, flags, addr_len);

	while (1) {
		if (!psock_has_data(psock)) {
			ret = sk_udp_recvmsg(sk, msg, len, flags, addr_len);
			break;
		}
		copied = sk_msg_recvmsg(sk, psock, msg, (int)len, flags);
		if (copied) {
			ret = copied;
			break;
		}
		long timeo = (flags & MSG_DONTWAIT) ? 0 : sk->sk_rcvtimeo;
		if (!udp_msg_wait_data(sk, psock, timeo)) {
			ret = -EAGAIN;
			break;
		}
	}
	sk_psock_put(sk, psock);
	return ret;
}

static void udp_bpf_rebuild_protos(struct proto *prot, const struct proto *base)
{
	*prot = *base;
	prot->close = sock_map_close;
	prot->recvmsg = udp_bpf_recvmsg;
	prot->sock_is_readable = sk_msg_is_readable;
}

static void udp_bpf_check_v6_needs_rebuild(struct proto *ops)
{
	if (unlikely(ops != __atomic_load_n(&udpv6_prot_saved, __ATOMIC_ACQUIRE))) {
		spin_lock_bh(&udpv6_prot_lock);
		if (likely(ops != udpv6_prot_saved)) {
			udp_bpf_rebuild_protos(&udp_bpf_prots[UDP_BPF_IPV6], ops);
			__atomic_store_n(&udpv6_prot_saved, ops, __ATOMIC_RELEASE);
		}
		spin_unlock_bh(&udpv6_prot_lock);
	}
}

int __init udp_bpf_v4_build_proto(void)
{
	udp_bpf_rebuild_protos(&udp_bpf_prots[UDP_BPF_IPV4], &udp_prot);
	return 0;
}
late_initcall(udp_bpf_v4_build_proto);

int udp_bpf_update_proto(struct sock *sk, void *p, bool restore)
{
	auto *psock = (struct sk_psock *)p;
	int family = sk->skc_family == AF_INET ? UDP_BPF_IPV4 : UDP_BPF_IPV6;

	if (restore) {
		sk->sk_write_space = psock->saved_write_space;
		sock_replace_proto(sk, psock->sk_proto);
		return 0;
	}
	if (sk->skc_family == AF_INET6)
		udp_bpf_check_v6_needs_rebuild(psock->sk_proto);
	sock_replace_proto(sk, &udp_bpf_prots[family]);
	return 0;
}
