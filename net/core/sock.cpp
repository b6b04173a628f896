// Sockets: the write charge of their buffers.
#include <net/sock.h>
#include <zelvo/skbuff.h>
#include <zelvo/bug.h>

atomic_t memalloc_socks = ATOMIC_INIT(0);

void skb_set_owner_w(struct sk_buff *skb, struct sock *sk)
{
	skb_orphan(skb);
	skb->sk = sk;
	skb->destructor = sock_wfree;
	refcount_add((int)skb->truesize, &sk->sk_wmem_alloc);
}

// The socket's own unit of write memory keeps the count above zero while it lives.
void __sock_wfree(struct sk_buff *skb) { WARN_ON(refcount_sub_and_test((int)skb->truesize, &skb->sk->sk_wmem_alloc)); }

void sock_wfree(struct sk_buff *skb) { __sock_wfree(skb); }
