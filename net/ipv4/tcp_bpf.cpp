// TCP sockets in socket maps: the protocol tables a member runs (by
// family and by which programs its psock carries), the send path through
// the message program with corking and redirects, the receive paths that
// read the psock's ingress messages first, and the clone rule for children
// of a listener in a map.
#include <net/sock_map.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <zelvo/skmsg.h>
#include <zelvo/bvec.h>
#include <zelvo/errno.h>
#include <zelvo/init.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/socket.h>
#include <zelvo/spinlock.h>
#include <zelvo/uio.h>
#include <zelvo/wait.h>
#include <uapi/socket_numbers.h>

#define MSG_SENDPAGE_DECRYPTED 0x100000

enum { TCP_BPF_IPV4, TCP_BPF_IPV6, TCP_BPF_NUM_PROTS };

static struct proto tcp_bpf_prots[TCP_BPF_NUM_PROTS][TCP_BPF_NUM_CFGS];
// The IPv6 record the IPv6 row was last built from: read with acquire, set with release.
static struct proto *tcpv6_prot_saved;
static DEFINE_SPINLOCK(tcpv6_prot_lock);

const struct proto *tcp_bpf_prot(int family, int config) { return &tcp_bpf_prots[family][config]; }

static void sk_msg_apply_bytes(struct sk_psock *psock, u32 bytes)
{
	if (psock->apply_bytes) {
		if (psock->apply_bytes < bytes)
			psock->apply_bytes = 0;
		else
			psock->apply_bytes -= bytes;
	}
}

static long sock_timeo(long t, int noblock) { return noblock ? 0 : t; }

static bool tcp_bpf_stream_memory_free(const struct sock *sk)
{
	if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
		return false;
	return !sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, 1);
}

// ---- Pushing message pages into TCP ----

static int tcp_bpf_push(struct sock *sk, struct sk_msg *msg, u32 apply_bytes, int flags, bool uncharge)
{
	bool apply = apply_bytes;
	struct scatterlist *sge;
	struct page *page;
	u32 size, off, next;
	int ret = 0;

	while (1) {
		struct msghdr msghdr = {};
		struct bio_vec bvec;

		sge = sk_msg_elem(msg, (int)msg->sg.start);
		size = (apply && apply_bytes < sge->length) ? apply_bytes : sge->length;
		off = sge->offset;
		page = sg_page(sge);

		tcp_rate_check_app_limited(sk);
		next = msg->sg.start;
		sk_msg_iter_var_next(next);
retry:
		msghdr.msg_flags = (unsigned int)flags | MSG_SPLICE_PAGES;
		// A cut inside this element with further elements behind it: TCP may wait for them.
		if (size < sge->length && next != msg->sg.end)
			msghdr.msg_flags |= MSG_MORE;
		bvec.bv_page = page;
		bvec.bv_len = size;
		bvec.bv_offset = off;
		iov_iter_bvec(&msghdr.msg_iter, ITER_SOURCE, &bvec, 1, size);
		ret = tcp_sendmsg_locked(sk, &msghdr, size);
		if (ret <= 0)
			return ret;

		if (apply)
			apply_bytes -= (u32)ret;
		msg->sg.size -= (u32)ret;
		sge->offset += (u32)ret;
		sge->length -= (u32)ret;
		if (uncharge)
			sk_mem_uncharge(sk, ret);
		if ((u32)ret != size) {
			size -= (u32)ret;
			off += (u32)ret;
			goto retry;
		}
		if (!sge->length) {
			put_page(page);
			sk_msg_iter_next(msg, start);
			sg_init_table(sge, 1);
			if (msg->sg.start == msg->sg.end)
				break;
		}
		if (apply && !apply_bytes)
			break;
	}
	return 0;
}

static int tcp_bpf_push_locked(struct sock *sk, struct sk_msg *msg, u32 apply_bytes, int flags, bool uncharge)
{
	lock_sock(sk);
	int ret = tcp_bpf_push(sk, msg, apply_bytes, flags, uncharge);
	release_sock(sk);
	return ret;
}

// Moves the message's pages (up to apply_bytes, 0 = all) onto sk's ingress list.
static int bpf_tcp_ingress(struct sock *sk, struct sk_psock *psock, struct sk_msg *msg, u32 apply_bytes)
{
	bool apply = apply_bytes;
	struct scatterlist *sge;
	u32 size, copied = 0;
	struct sk_msg *tmp;
	int ret = 0;
	u32 i;

	tmp = (struct sk_msg *)kzalloc(sizeof(*tmp), GFP_KERNEL | __GFP_NOWARN);
	if (unlikely(!tmp))
		return -ENOMEM;
	sk_msg_init(tmp);

	lock_sock(sk);
	tmp->sg.start = msg->sg.start;
	i = msg->sg.start;
	do {
		sge = sk_msg_elem(msg, (int)i);
		size = (apply && apply_bytes < sge->length) ? apply_bytes : sge->length;
		if (!sk_wmem_schedule(sk, (int)size)) {
			if (!copied)
				ret = -ENOMEM;
			break;
		}
		sk_mem_charge(sk, (int)size);
		atomic_add((int)size, &sk->sk_backlog.rmem_alloc);
		sk_msg_xfer(tmp, msg, (int)i, size);
		copied += size;
		// Both messages now point into the page.
		if (sge->length)
			get_page(sk_msg_page(tmp, (int)i));
		sk_msg_iter_var_next(i);
		tmp->sg.end = i;
		if (apply) {
			apply_bytes -= size;
			if (!apply_bytes) {
				if (sge->length)
					sk_msg_iter_var_prev(i);
				break;
			}
		}
	} while (i != msg->sg.end);

	if (!ret) {
		msg->sg.start = i;
		if (!sk_psock_queue_msg(psock, tmp))
			atomic_sub((int)copied, &sk->sk_backlog.rmem_alloc);
		sk_psock_data_ready(sk, psock);
	} else {
		sk_msg_free(sk, tmp);
		kfree(tmp);
	}
	release_sock(sk);
	return ret;
}

int tcp_bpf_sendmsg_redir(struct sock *sk, bool ingress, struct sk_msg *msg, u32 bytes, int flags)
{
	struct sk_psock *psock = sk_psock_get(sk);
	int ret;

	if (unlikely(!psock))
		return -EPIPE;
	ret = ingress ? bpf_tcp_ingress(sk, psock, msg, bytes) : tcp_bpf_push_locked(sk, msg, bytes, flags, false);
	sk_psock_put(sk, psock);
	return ret;
}

// ---- The send path ----

static int tcp_bpf_send_verdict(struct sock *sk, struct sk_psock *psock, struct sk_msg *msg, int *copied, int flags)
{
	bool cork = false, enospc = sk_msg_full(msg), redir_ingress;
	struct sock *sk_redir;
	u32 tosend, origsize, sent, delta = 0;
	u32 eval;
	int ret = 0;

more_data:
	if (psock->eval == __SK_NONE) {
		// The program may cut bytes: those count as dropped.
		delta = msg->sg.size;
		psock->eval = (u32)sk_psock_msg_verdict(sk, psock, msg);
		delta -= msg->sg.size;
	}

	if (msg->cork_bytes && msg->cork_bytes > msg->sg.size && !enospc) {
		psock->cork_bytes = msg->cork_bytes - msg->sg.size;
		if (!psock->cork) {
			psock->cork = (struct sk_msg *)kzalloc(sizeof(*psock->cork), GFP_ATOMIC | __GFP_NOWARN);
			if (!psock->cork) {
				// No cork holds the bytes: nothing may wait for more of them.
				psock->cork_bytes = 0;
				sk_msg_free(sk, msg);
				*copied = 0;
				return -ENOMEM;
			}
		}
		memcpy(psock->cork, msg, sizeof(*msg));
		return 0;
	}

	tosend = msg->sg.size;
	if (psock->apply_bytes && psock->apply_bytes < tosend)
		tosend = psock->apply_bytes;
	eval = __SK_NONE;

	switch (psock->eval) {
	case __SK_PASS:
		ret = tcp_bpf_push(sk, msg, tosend, flags, true);
		if (unlikely(ret)) {
			*copied -= sk_msg_free(sk, msg);
			break;
		}
		sk_msg_apply_bytes(psock, tosend);
		break;
	case __SK_REDIRECT:
		redir_ingress = psock->redir_ingress;
		sk_redir = psock->sk_redir;
		sk_msg_apply_bytes(psock, tosend);
		if (!psock->apply_bytes) {
			// This pass ends the redirect: clear it before the lock goes.
			eval = psock->eval;
			psock->eval = __SK_NONE;
			psock->sk_redir = nullptr;
		}
		if (psock->cork) {
			cork = true;
			psock->cork = nullptr;
		}
		release_sock(sk);

		origsize = msg->sg.size;
		ret = tcp_bpf_sendmsg_redir(sk_redir, redir_ingress, msg, tosend, flags);
		sent = origsize - msg->sg.size;
		if (eval == __SK_REDIRECT)
			sock_put(sk_redir);

		lock_sock(sk);
		sk_mem_uncharge(sk, (int)sent);
		if (unlikely(ret < 0)) {
			int free = sk_msg_free(sk, msg);
			if (!cork)
				*copied -= free;
		}
		if (cork) {
			sk_msg_free(sk, msg);
			kfree(msg);
			msg = nullptr;
			ret = 0;
		}
		break;
	case __SK_DROP:
	default:
		sk_msg_free(sk, msg);
		sk_msg_apply_bytes(psock, tosend);
		*copied -= (int)(tosend + delta);
		return -EACCES;
	}

	if (likely(!ret)) {
		if (!psock->apply_bytes) {
			psock->eval = __SK_NONE;
			if (psock->sk_redir) {
				sock_put(psock->sk_redir);
				psock->sk_redir = nullptr;
			}
		}
		if (msg && msg->sg.data[msg->sg.start].page_link && msg->sg.data[msg->sg.start].length)
			goto more_data;
	}
	return ret;
}

static int tcp_bpf_sendmsg(struct sock *sk, struct msghdr *msg, size_t size)
{
	struct sk_msg tmp, *msg_tx = nullptr;
	int copied = 0, err = 0, ret = 0;
	struct sk_psock *psock;
	long timeo;
	int flags;

	flags = (int)(msg->msg_flags & ~MSG_SENDPAGE_DECRYPTED);
	flags |= MSG_NO_SHARED_FRAGS;

	psock = sk_psock_get(sk);
	if (unlikely(!psock))
		return tcp_sendmsg(sk, msg, size);

	lock_sock(sk);
	timeo = sock_timeo(sk->sk_sndtimeo, msg->msg_flags & MSG_DONTWAIT);
	while (iov_iter_count(&msg->msg_iter)) {
		bool enospc = false;
		u32 copy, osize;

		if (sk->sk_err) {
			err = -sk->sk_err;
			goto out_err;
		}
		copy = (u32)iov_iter_count(&msg->msg_iter);
		if (!tcp_bpf_stream_memory_free(sk))
			goto wait_for_sndbuf;
		if (psock->cork) {
			msg_tx = psock->cork;
		} else {
			msg_tx = &tmp;
			sk_msg_init(msg_tx);
		}

		osize = msg_tx->sg.size;
		err = sk_msg_alloc(sk, msg_tx, (int)(msg_tx->sg.size + copy), (int)msg_tx->sg.end - 1);
		if (err) {
			if (err != -ENOSPC)
				goto wait_for_memory;
			enospc = true;
			copy = msg_tx->sg.size - osize;
		}

		// A full ring that took nothing more goes to the verdict as it is.
		if (copy) {
			ret = sk_msg_memcopy_from_iter(sk, &msg->msg_iter, msg_tx, copy);
			if (ret < 0) {
				sk_msg_trim(sk, msg_tx, (int)osize);
				err = ret;
				goto out_err;
			}
		}

		copied += (int)copy;
		if (psock->cork_bytes) {
			if (size > psock->cork_bytes)
				psock->cork_bytes = 0;
			else
				psock->cork_bytes -= (u32)size;
			// Still corked: the bytes count as sent.
			if (psock->cork_bytes && !enospc)
				goto out_err;
			psock->eval = __SK_NONE;
			psock->cork_bytes = 0;
		}

		err = tcp_bpf_send_verdict(sk, psock, msg_tx, &copied, flags);
		if (unlikely(err < 0))
			goto out_err;
		continue;
wait_for_sndbuf:
		if (sk->sk_socket)
			set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
wait_for_memory:
		err = sk_stream_wait_memory(sk, &timeo);
		if (err) {
			if (msg_tx && msg_tx != psock->cork)
				sk_msg_free(sk, msg_tx);
			goto out_err;
		}
	}
out_err:
	if (err < 0)
		err = sk_stream_error(sk, (int)msg->msg_flags, err);
	release_sock(sk);
	sk_psock_put(sk, psock);
	return copied > 0 ? copied : err;
}

// ---- The receive paths ----

// 1 after a receive shutdown, 0 without a timeout, -EPIPE after a disconnect, else whether data came.
static int tcp_msg_wait_data(struct sock *sk, struct sk_psock *psock, long timeo)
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
	int disconnects = READ_ONCE(sk->sk_disconnects);
	release_sock(sk);
	if (list_empty(&psock->ingress_msg) && skb_queue_empty(&sk->sk_receive_queue))
		(void)wait_woken(&wait, TASK_INTERRUPTIBLE, timeo);
	lock_sock(sk);
	if (disconnects != READ_ONCE(sk->sk_disconnects))
		ret = -EPIPE;
	else
		ret = !list_empty(&psock->ingress_msg) || !skb_queue_empty(&sk->sk_receive_queue);
	sk_clear_bit(SOCKWQ_ASYNC_WAITDATA, sk);
	remove_wait_queue(sk_sleep(sk), &wait);
	return ret;
}

static int tcp_bpf_recvmsg(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sk_psock *psock;
	int copied;

	if (unlikely(flags & MSG_ERRQUEUE))
		return inet_recv_error(sk, msg, (int)len, addr_len);
	if (!len)
		return 0;
	psock = sk_psock_get(sk);
	if (unlikely(!psock))
		return tcp_recvmsg(sk, msg, len, flags, addr_len);
	if (!skb_queue_empty(&sk->sk_receive_queue) && list_empty(&psock->ingress_msg)) {
		sk_psock_put(sk, psock);
		return tcp_recvmsg(sk, msg, len, flags, addr_len);
	}
	lock_sock(sk);
msg_bytes_ready:
	copied = sk_msg_recvmsg(sk, psock, msg, (int)len, flags);
	if (!copied) {
		long timeo = sock_timeo(sk->sk_rcvtimeo, flags & MSG_DONTWAIT);
		int data = tcp_msg_wait_data(sk, psock, timeo);
		if (data < 0) {
			copied = data;
			goto unlock;
		}
		if (data) {
			if (!list_empty(&psock->ingress_msg))
				goto msg_bytes_ready;
			release_sock(sk);
			sk_psock_put(sk, psock);
			return tcp_recvmsg(sk, msg, len, flags, addr_len);
		}
		copied = -EAGAIN;
	}
unlock:
	release_sock(sk);
	sk_psock_put(sk, psock);
	return copied;
}

// An empty element whose buffer carried FIN: the peer closed the stream.
static bool is_next_msg_fin(struct sk_psock *psock)
{
	struct sk_msg *msg_rx = sk_psock_peek_msg(psock);

	if (!msg_rx)
		return false;
	struct scatterlist *sge = sk_msg_elem(msg_rx, (int)msg_rx->sg.start);
	return !sge->length && msg_rx->skb && (TCP_SKB_CB(msg_rx->skb)->tcp_flags & TCPHDR_FIN);
}

static int tcp_bpf_recvmsg_parser(struct sock *sk, struct msghdr *msg, size_t len, int flags, int *addr_len)
{
	struct sk_psock *psock;
	struct tcp_sock *tcp;
	int copied = 0;
	u32 seq;
	bool peek;

	if (unlikely(flags & MSG_ERRQUEUE))
		return inet_recv_error(sk, msg, (int)len, addr_len);
	if (!len)
		return 0;
	psock = sk_psock_get(sk);
	if (unlikely(!psock))
		return tcp_recvmsg(sk, msg, len, flags, addr_len);

	lock_sock(sk);
	tcp = tcp_sk(sk);
	seq = tcp->copied_seq;
	peek = flags & MSG_PEEK;

	// Data that came before the socket joined the map still waits in the queue.
	if (unlikely(!skb_queue_empty(&sk->sk_receive_queue))) {
		tcp_data_ready(sk);
		if (!skb_queue_empty(&sk->sk_receive_queue)) {
			copied = -EAGAIN;
			goto out;
		}
	}

msg_bytes_ready:
	copied = sk_msg_recvmsg(sk, psock, msg, (int)len, flags);
	if (copied == -EFAULT && is_next_msg_fin(psock)) {
		copied = 0;
		seq++;
		goto out;
	}
	if (copied > 0)
		seq += (u32)copied;
	if (!copied) {
		long timeo;
		int data;

		if (sock_flag(sk, SK_FLAG_DONE))
			goto out;
		if (sk->sk_err) {
			copied = sock_error(sk);
			goto out;
		}
		if (sk->sk_shutdown & SK_RCV_SHUTDOWN)
			goto out;
		if (sk->skc_state == SK_ST_CLOSE) {
			copied = -ENOTCONN;
			goto out;
		}
		timeo = sock_timeo(sk->sk_rcvtimeo, flags & MSG_DONTWAIT);
		if (!timeo) {
			copied = -EAGAIN;
			goto out;
		}
		if (signal_pending(current)) {
			copied = timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR;
			goto out;
		}
		data = tcp_msg_wait_data(sk, psock, timeo);
		if (data < 0) {
			copied = data;
			goto unlock;
		}
		if (data && !list_empty(&psock->ingress_msg))
			goto msg_bytes_ready;
		copied = -EAGAIN;
	}
out:
	if (!peek)
		WRITE_ONCE(tcp->copied_seq, seq);
	tcp_rcv_space_adjust(sk);
	if (copied > 0)
		__tcp_cleanup_rbuf(sk, copied);
unlock:
	release_sock(sk);
	sk_psock_put(sk, psock);
	return copied;
}

// ---- The tables and the swap ----

static void tcp_bpf_rebuild_protos(struct proto prot[TCP_BPF_NUM_CFGS], const struct proto *base)
{
	prot[TCP_BPF_BASE] = *base;
	prot[TCP_BPF_BASE].destroy = sock_map_destroy;
	prot[TCP_BPF_BASE].close = sock_map_close;
	prot[TCP_BPF_BASE].recvmsg = tcp_bpf_recvmsg;
	prot[TCP_BPF_BASE].sock_is_readable = sk_msg_is_readable;

	prot[TCP_BPF_TX] = prot[TCP_BPF_BASE];
	prot[TCP_BPF_TX].sendmsg = tcp_bpf_sendmsg;

	prot[TCP_BPF_RX] = prot[TCP_BPF_BASE];
	prot[TCP_BPF_RX].recvmsg = tcp_bpf_recvmsg_parser;

	prot[TCP_BPF_TXRX] = prot[TCP_BPF_TX];
	prot[TCP_BPF_TXRX].recvmsg = tcp_bpf_recvmsg_parser;
}

static void tcp_bpf_check_v6_needs_rebuild(struct proto *ops)
{
	if (unlikely(ops != __atomic_load_n(&tcpv6_prot_saved, __ATOMIC_ACQUIRE))) {
		spin_lock_bh(&tcpv6_prot_lock);
		if (likely(ops != tcpv6_prot_saved)) {
			tcp_bpf_rebuild_protos(tcp_bpf_prots[TCP_BPF_IPV6], ops);
			__atomic_store_n(&tcpv6_prot_saved, ops, __ATOMIC_RELEASE);
		}
		spin_unlock_bh(&tcpv6_prot_lock);
	}
}

int __init tcp_bpf_v4_build_proto(void)
{
	tcp_bpf_rebuild_protos(tcp_bpf_prots[TCP_BPF_IPV4], &tcp_prot);
	return 0;
}
late_initcall(tcp_bpf_v4_build_proto);

// The saved IPv6 record must still be TCP's own for its operations to be ours to wrap.
static int tcp_bpf_assert_proto_ops(const struct proto *ops)
{
	return ops->recvmsg == tcp_recvmsg && ops->sendmsg == tcp_sendmsg ? 0 : -EINVAL;
}

int tcp_bpf_update_proto(struct sock *sk, void *p, bool restore)
{
	auto *psock = (struct sk_psock *)p;
	int family = sk->skc_family == AF_INET6 ? TCP_BPF_IPV6 : TCP_BPF_IPV4;
	int config = psock->progs.msg_parser ? TCP_BPF_TX : TCP_BPF_BASE;

	if (psock->progs.stream_verdict || psock->progs.skb_verdict)
		config = (config == TCP_BPF_TX) ? TCP_BPF_TXRX : TCP_BPF_RX;

	if (restore) {
		// No upper-layer protocol can sit on a TCP socket here.
		sk->sk_write_space = psock->saved_write_space;
		sock_replace_proto(sk, psock->sk_proto);
		return 0;
	}
	if (sk->skc_family == AF_INET6) {
		if (tcp_bpf_assert_proto_ops(psock->sk_proto))
			return -EINVAL;
		tcp_bpf_check_v6_needs_rebuild(psock->sk_proto);
	}
	sock_replace_proto(sk, &tcp_bpf_prots[family][config]);
	return 0;
}

// Children of a listener in a map start with plain TCP.
void tcp_bpf_clone(const struct sock *sk, struct sock *newsk)
{
	const char *prot = (const char *)newsk->skc_prot;
	const char *first = (const char *)tcp_bpf_prots;

	if (prot >= first && prot < first + sizeof(tcp_bpf_prots))
		newsk->skc_prot = sk->sk_prot_creator;
}
