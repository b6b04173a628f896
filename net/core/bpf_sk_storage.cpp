// BPF local storage of socks: none exists until its maps are built.
#include <net/bpf_sk_storage.h>
#include <net/sock.h>

int bpf_sk_storage_clone(const struct sock *sk, struct sock *newsk)
{
	(void)sk;
	newsk->sk_bpf_storage = nullptr;
	return 0;
}

void bpf_sk_storage_free(struct sock *sk) { sk->sk_bpf_storage = nullptr; }
