/*
 * Waits shared by the connection-oriented inet protocols. Each is entered
 * with the sock owned, lets go of it while sleeping and owns it again on
 * return. A sleep counts as failed with -EPIPE when the connection was torn
 * down and reused meanwhile (the disconnect counter moved).
 */
#include <net/sock.h>
#include <zelvo/net.h>
#include <zelvo/sched.h>
#include <zelvo/signal.h>
#include <zelvo/wait.h>
#include <zelvo/random.h>
#include <zelvo/jiffies.h>
#include <zelvo/skbuff.h>
#include <zelvo/fcntl.h>
#include <zelvo/module.h>
#include <uapi/poll.h>
#include <uapi/socket.h>

#define TCPF_ESTABLISHED (1 << SK_ST_ESTABLISHED)
#define TCPF_SYN_SENT (1 << SK_ST_SYN_SENT)
#define TCPF_SYN_RECV (1 << SK_ST_SYN_RECV)
#define TCPF_FIN_WAIT1 (1 << SK_ST_FIN_WAIT1)
#define TCPF_CLOSE_WAIT (1 << SK_ST_CLOSE_WAIT)
#define TCPF_LAST_ACK (1 << SK_ST_LAST_ACK)
#define TCPF_CLOSING (1 << SK_ST_CLOSING)

static int sock_intr_errno(long timeo) { return timeo == MAX_SCHEDULE_TIMEOUT ? -ERESTARTSYS : -EINTR; }

static bool sk_stream_memory_free(const struct sock *sk, int wake)
{
	if (READ_ONCE(sk->sk_wmem_queued) >= READ_ONCE(sk->sk_sndbuf))
		return false;
	return !sk->skc_prot->stream_memory_free || sk->skc_prot->stream_memory_free(sk, wake);
}

static int sk_stream_wspace(const struct sock *sk) { return READ_ONCE(sk->sk_sndbuf) - READ_ONCE(sk->sk_wmem_queued); }

/*
 * Lets go of the sock, sleeps for what is left of *timeo unless the event
 * already happened, and owns the sock again: -EPIPE after a disconnect,
 * else whether the event happened.
 */
template <typename Cond>
static int sk_stream_wait_event(struct sock *sk, long *timeo, struct wait_queue_entry *wait, Cond cond)
{
	int disconnects = READ_ONCE(sk->sk_disconnects);

	release_sock(sk);
	if (!cond())
		*timeo = wait_woken(wait, TASK_INTERRUPTIBLE, *timeo);
	lock_sock(sk);
	if (disconnects != READ_ONCE(sk->sk_disconnects))
		return -EPIPE;
	return cond();
}

static void stream_wait_init(struct wait_queue_entry *wait)
{
	init_waitqueue_func_entry(wait, woken_wake_function);
	wait->private_ = current;
}

void sk_stream_write_space(struct sock *sk)
{
	struct socket *sock = sk->sk_socket;

	if (!sock || sk_stream_wspace(sk) < READ_ONCE(sk->sk_wmem_queued) / 2 || !sk_stream_memory_free(sk, 1))
		return;
	clear_bit(SOCK_NOSPACE, &sock->flags);
	rcu_read_lock();
	struct socket_wq *wq = rcu_dereference(sk->sk_wq);
	if (skwq_has_sleeper(wq))
		wake_up_interruptible_poll(&wq->wait, EPOLLOUT | EPOLLWRNORM | EPOLLWRBAND);
	if (wq && wq->fasync_list && !(sk->sk_shutdown & SK_SEND_SHUTDOWN))
		sock_wake_async(wq, SOCK_WAKE_SPACE, POLL_OUT);
	rcu_read_unlock();
}
EXPORT_SYMBOL(sk_stream_write_space);

int sk_stream_wait_connect(struct sock *sk, long *timeo_p)
{
	struct wait_queue_entry wait;
	int done;

	stream_wait_init(&wait);
	do {
		int err = sock_error(sk);
		if (err)
			return err;
		if ((1 << sk->skc_state) & ~(TCPF_SYN_SENT | TCPF_SYN_RECV))
			return -EPIPE;
		if (!*timeo_p)
			return -EAGAIN;
		if (signal_pending(current))
			return sock_intr_errno(*timeo_p);

		add_wait_queue(sk_sleep(sk), &wait);
		sk->sk_write_pending++;
		done = sk_stream_wait_event(sk, timeo_p, &wait, [sk] {
			return !READ_ONCE(sk->sk_err) && ((1 << READ_ONCE(sk->skc_state)) & (TCPF_ESTABLISHED | TCPF_CLOSE_WAIT));
		});
		remove_wait_queue(sk_sleep(sk), &wait);
		sk->sk_write_pending--;
		if (done < 0)
			return done;
	} while (!done);
	return 0;
}
EXPORT_SYMBOL(sk_stream_wait_connect);

static bool sk_stream_closing(const struct sock *sk)
{
	return (1 << READ_ONCE(sk->skc_state)) & (TCPF_FIN_WAIT1 | TCPF_CLOSING | TCPF_LAST_ACK);
}

void sk_stream_wait_close(struct sock *sk, long timeout)
{
	if (!timeout)
		return;
	struct wait_queue_entry wait;

	stream_wait_init(&wait);
	add_wait_queue(sk_sleep(sk), &wait);
	do {
		if (sk_stream_wait_event(sk, &timeout, &wait, [sk] { return !sk_stream_closing(sk); }))
			break;
	} while (!signal_pending(current) && timeout);
	remove_wait_queue(sk_sleep(sk), &wait);
}
EXPORT_SYMBOL(sk_stream_wait_close);

int sk_stream_wait_memory(struct sock *sk, long *timeo_p)
{
	struct wait_queue_entry wait;
	long vm_wait = 0, current_timeo = *timeo_p;
	int ret = 0;

	// Room at entry: the wait is for system memory, not for the peer, so sleep a little at random.
	if (sk_stream_memory_free(sk, 0))
		current_timeo = vm_wait = (long)__get_random_u32_below(HZ / 5) + 2;

	stream_wait_init(&wait);
	add_wait_queue(sk_sleep(sk), &wait);
	while (true) {
		sk_set_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		if (sk->sk_err || (sk->sk_shutdown & SK_SEND_SHUTDOWN))
			goto do_error;
		if (!*timeo_p)
			goto do_eagain;
		if (signal_pending(current))
			goto do_interrupted;
		sk_clear_bit(SOCKWQ_ASYNC_NOSPACE, sk);
		if (sk_stream_memory_free(sk, 0) && !vm_wait)
			break;

		set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
		sk->sk_write_pending++;
		int woken = sk_stream_wait_event(sk, &current_timeo, &wait, [sk, &vm_wait] {
			return READ_ONCE(sk->sk_err) || (READ_ONCE(sk->sk_shutdown) & SK_SEND_SHUTDOWN) ||
			       (sk_stream_memory_free(sk, 0) && !vm_wait);
		});
		sk->sk_write_pending--;
		if (woken < 0)
			goto do_error;

		if (vm_wait) {
			vm_wait -= current_timeo;
			current_timeo = *timeo_p;
			if (current_timeo != MAX_SCHEDULE_TIMEOUT) {
				current_timeo -= vm_wait;
				if (current_timeo < 0)
					current_timeo = 0;
			}
			vm_wait = 0;
		}
		*timeo_p = current_timeo;
	}
out:
	if (!sock_flag(sk, SK_FLAG_DEAD))
		remove_wait_queue(sk_sleep(sk), &wait);
	return ret;

do_error:
	ret = -EPIPE;
	goto out;
do_eagain:
	// The next write-space event must wake pollers.
	set_bit(SOCK_NOSPACE, &sk->sk_socket->flags);
	ret = -EAGAIN;
	goto out;
do_interrupted:
	ret = sock_intr_errno(*timeo_p);
	goto out;
}
EXPORT_SYMBOL(sk_stream_wait_memory);

int sk_stream_error(struct sock *sk, int flags, int err)
{
	if (err == -EPIPE) {
		int pending = sock_error(sk);
		err = pending ? pending : -EPIPE;
	}
	if (err == -EPIPE && !(flags & MSG_NOSIGNAL))
		send_sig(SIGPIPE, current, 0);
	return err;
}
EXPORT_SYMBOL(sk_stream_error);

void sk_stream_kill_queues(struct sock *sk)
{
	skb_queue_purge_reason(&sk->sk_receive_queue, DROP_REASON_QUEUE_PURGE);
	skb_queue_purge_reason(&sk->sk_error_queue, DROP_REASON_QUEUE_PURGE);
	// The protocol must have emptied its write queue before this point.
	WARN_ON_ONCE(!skb_queue_empty(&sk->sk_write_queue));
	sk->sk_reserved_mem = 0;
	sk_mem_reclaim(sk);
	WARN_ON_ONCE(sk->sk_wmem_queued);
}
EXPORT_SYMBOL(sk_stream_kill_queues);
