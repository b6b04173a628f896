// TCP Fast Open, as far as disconnect needs it: the pending active request.
#include <net/tcp.h>
#include <zelvo/slab.h>

void tcp_fastopen_req_free(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	kfree(tp->fastopen_req);
	tp->fastopen_req = nullptr;
}

// The black-hole check of active Fast Open keeps no state until Fast Open does.
void tcp_fastopen_active_disable_ofo_check(struct sock *sk) { (void)sk; }
