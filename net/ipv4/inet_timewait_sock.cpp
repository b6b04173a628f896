// TIME_WAIT socks: allocation, the hash dance, the timer and freeing.
#include <net/inet_timewait_sock.h>
#include <zelvo/slab.h>

void inet_twsk_release(struct inet_timewait_sock *tw)
{
	struct proto *prot = tw->tw_prot;

	kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (refcount_dec_and_test(&tw->tw_refcnt))
		inet_twsk_release(tw);
}

void inet_twsk_deschedule_put(struct inet_timewait_sock *tw)
{
	timer_delete_sync(&tw->tw_timer);
	inet_twsk_put(tw);
}
