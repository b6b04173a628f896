// The connection-socket tables: established, listening, bind and
// address-bind hashes.
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>

void inet_put_port(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);

	icsk->icsk_bind_hash = nullptr;
	icsk->icsk_bind2_hash = nullptr;
	sk->skc_num = 0;
}

void inet_bhash2_reset_saddr(struct sock *sk)
{
	if (sk->sk_userlocks & SK_USERLOCK_BINDADDR)
		return;
	inet_sk(sk)->inet_saddr = 0;
	sk->skc_rcv_saddr = 0;
}

int inet_hash(struct sock *sk)
{
	(void)sk;
	return 0;
}

void inet_unhash(struct sock *sk) { (void)sk; }
