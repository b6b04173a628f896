// TCP's TIME_WAIT and request minisockets.
#include <net/tcp.h>

// Until TIME_WAIT socks exist the closing socket goes at once.
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}

// Taking over a TIME_WAIT sock needs its timestamps, which come with the
// TIME_WAIT state machine; until then no connect takes one over.
int tcp_twsk_unique(struct sock *sk, struct sock *sktw, void *twp)
{
	(void)sk, (void)sktw, (void)twp;
	return 0;
}

// No request sock completes before listeners answer SYNs, so no child is
// ever handed over; one that were would be refused with a reset.
int tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	(void)parent, (void)child, (void)skb;
	return 1;
}
