// Busy polling of the context a sock's packets arrive on. Until NAPI
// contexts can be looked up by id, a poll finds none and returns at once.
#include <net/busy_poll.h>
#include <zelvo/sched.h>

void napi_busy_loop(unsigned int napi_id, bool (*loop_end)(void *, unsigned long), void *loop_end_arg,
		    bool prefer_busy_poll, u16 budget)
{
	(void)napi_id;
	(void)loop_end;
	(void)loop_end_arg;
	(void)prefer_busy_poll;
	(void)budget;
}

bool sk_can_busy_loop(const struct sock *sk)
{
	return sk && READ_ONCE(sk->sk_ll_usec) && !signal_pending(current);
}

void sk_busy_loop(struct sock *sk, int nonblock)
{
	unsigned int napi_id = READ_ONCE(sk->sk_napi_id);
	u16 budget = READ_ONCE(sk->sk_busy_poll_budget);

	if (napi_id >= MIN_NAPI_ID)
		napi_busy_loop(napi_id, nonblock ? nullptr : sk_busy_loop_end, sk, READ_ONCE(sk->sk_prefer_busy_poll),
			       budget ? budget : BUSY_POLL_BUDGET);
}
