// TCP's receive side as the life cycle needs it: finishing a connection on an error.
#include <net/tcp.h>

void tcp_done_with_error(struct sock *sk, int err)
{
	WRITE_ONCE(sk->sk_err, err);
	// The error must be visible before the wake-up.
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	sk_error_report(sk);
	tcp_purge_send_queues(sk);
	tcp_done(sk);
}
