// TCP's TIME_WAIT and request minisockets.
#include <net/tcp.h>

// Until TIME_WAIT socks exist the closing socket goes at once.
void tcp_time_wait(struct sock *sk, int state, int timeo)
{
	(void)state;
	(void)timeo;
	tcp_done(sk);
}
