// TIME_WAIT socks: allocation, the hash dance that puts one in place of
// its full socket, the timer that kills it, and freeing by reference.
#include <net/inet_timewait_sock.h>
#include <net/inet_hashtables.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <net/net_namespace.h>
#include <net/snmp.h>
#include <zelvo/slab.h>
#include <zelvo/jiffies.h>
#include <zelvo/bottom_half.h>
#include <zelvo/module_ref.h>
#include <zelvo/sched.h>
#include <zelvo/bug.h>

// The module reference goes last: the destructor and the slab belong to the protocol, so its
// module must stay loaded until both are done with. The owner is read first, since tw is gone
// after the free.
void inet_twsk_release(struct inet_timewait_sock *tw)
{
	struct proto *prot = tw->tw_prot;
	struct module *owner = prot->owner;

	if (prot->twsk_prot->twsk_destructor)
		prot->twsk_prot->twsk_destructor((struct sock *)tw);
	kmem_cache_free(prot->twsk_prot->twsk_slab, tw);
	module_put(owner);
}

void inet_twsk_put(struct inet_timewait_sock *tw)
{
	if (refcount_dec_and_test(&tw->tw_refcnt))
		inet_twsk_release(tw);
}

// Skips the count, which is still zero after inet_twsk_alloc, so a put there would underflow. Use
// it only on a sock that no table, timer or lookup can reach.
void inet_twsk_free(struct inet_timewait_sock *tw) { inet_twsk_release(tw); }

void inet_twsk_unbind(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo)
{
	struct inet_bind_bucket *tb = tw->tw_tb;
	struct inet_bind2_bucket *tb2 = tw->tw_tb2;

	// An unbound sock has a null tw_tb, so a repeated call neither unlinks nor drops a reference.
	if (!tb)
		return;
	__hlist_del(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_bind_node);
	tw->tw_tb = nullptr;
	inet_bind_bucket_release(hashinfo->bind_bucket_cachep, tb);

	__hlist_del(&tw->tw_bind2_node);
	INIT_HLIST_NODE(&tw->tw_bind2_node);
	tw->tw_tb2 = nullptr;
	inet_bind2_bucket_release(hashinfo->bind2_bucket_cachep, tb2);

	// The bind link's reference; the timer's or a lookup's remains.
	refcount_dec(&tw->tw_refcnt);
}

// Gives up the three references set by inet_twsk_hashdance: the hash link (3 to 2), the bind link
// (2 to 1) and the timer's (1 to 0, which frees). A lookup's extra reference delays the free until
// its own put.
static void inet_twsk_kill(struct inet_timewait_sock *tw)
{
	struct inet_hashinfo *hashinfo = tw->tw_dr->hashinfo;
	struct net_namespace *net = tw->tw_net;

	// The timer runs in softirq and takes the same bucket lock, so a process-context caller would
	// deadlock if interrupted by it here.
	local_bh_disable();
	if (!hlist_unhashed(&tw->tw_node)) {
		hlist_nulls_del_init_rcu(&tw->tw_node);
		refcount_dec(&tw->tw_refcnt);
	}
	struct inet_bind_hashbucket *bhead = &hashinfo->bhash[inet_bhashfn(net, tw->tw_num, hashinfo->bhash_size)];
	spin_lock(&bhead->lock);
	inet_twsk_unbind(tw, hashinfo);
	spin_unlock(&bhead->lock);
	// Must come before the final put, which may free tw and with it the tw_dr pointer.
	refcount_dec(&tw->tw_dr->tw_refcount);
	local_bh_enable();
	inet_twsk_put(tw);
}

void inet_twsk_expire(struct inet_timewait_sock *tw) { inet_twsk_kill(tw); }

static void inet_twsk_timer_fire(struct timer_list *t)
{
	struct inet_timewait_sock *tw = container_of(t, struct inet_timewait_sock, tw_timer);

	inet_twsk_expire(tw);
}

struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, struct inet_tw_row *dr, int state)
{
	// The row's count is one above the number of scheduled socks. With a limit of 100, a count of
	// 100 passes (99 < 100) and 101 is refused; a limit of 0 refuses at a count of 1.
	if ((int)refcount_read(&dr->tw_refcount) - 1 >= READ_ONCE(dr->sysctl_max_tw_buckets))
		return nullptr;
	struct inet_timewait_sock *tw =
		(struct inet_timewait_sock *)kmem_cache_alloc(sk->skc_prot->twsk_prot->twsk_slab, GFP_ATOMIC);
	if (!tw)
		return nullptr;

	// The slab memory is not zeroed, so a field added to the struct needs its own assignment
	// below, even for zero.
	const struct inet_sock *inet = inet_sk(sk);
	tw->tw_dr = dr;
	tw->__tw_common.skc_daddr = sk->skc_daddr;
	tw->__tw_common.skc_rcv_saddr = sk->skc_rcv_saddr;
	tw->__tw_common.skc_bound_dev_if = sk->skc_bound_dev_if;
	tw->tw_tos = inet->tos;
	tw->tw_num = sk->skc_num;
	tw->tw_state = SK_ST_TIME_WAIT;
	tw->tw_substate = (u8)state;
	tw->tw_sport = inet->inet_sport;
	tw->__tw_common.skc_dport = sk->skc_dport;
	tw->__tw_common.skc_family = sk->skc_family;
	tw->__tw_common.skc_reuse = sk->skc_reuse;
	tw->__tw_common.skc_reuseport = sk->skc_reuseport;
	tw->__tw_common.skc_hash = sk->skc_hash;
	tw->__tw_common.skc_ipv6only = 0;
	tw->tw_flowlabel = 0;
	tw->tw_transparent = inet_test_bit(INET_FLAGS_TRANSPARENT, sk);
	tw->tw_prot = sk->skc_prot;
	atomic64_set(&tw->__tw_common.skc_cookie, atomic64_read(&sk->skc_cookie));
	tw->tw_net = sk->skc_net;
	tw->__tw_common.skc_v6_daddr = sk->skc_v6_daddr;
	tw->__tw_common.skc_v6_rcv_saddr = sk->skc_v6_rcv_saddr;
	tw->tw_tb = nullptr;
	tw->tw_tb2 = nullptr;
	INIT_HLIST_NODE(&tw->tw_bind_node);
	INIT_HLIST_NODE(&tw->tw_bind2_node);
	// A null pprev is what hlist_unhashed tests for in inet_twsk_kill.
	tw->tw_node.pprev = nullptr;
	timer_setup(&tw->tw_timer, inet_twsk_timer_fire, TIMER_PINNED);
	// Last: a lookup may find the sock as soon as the count is not zero.
	__atomic_thread_fence(__ATOMIC_RELEASE);
	refcount_set(&tw->tw_refcnt, 0);
	__module_get(tw->tw_prot->owner);
	return tw;
}

// First arming counts the sock in its row, and inet_twsk_kill uncounts it. A rearm moves only a
// timer still pending, so one that has fired or been stopped is not revived.
void __inet_twsk_schedule(struct inet_timewait_sock *tw, int timeo, bool rearm)
{
	if (!rearm) {
		bool kill = timeo <= 4 * HZ;

		ext_stats_inc(tw->tw_net, kill ? ext_mib::TWKilled : ext_mib::TW);
		BUG_ON(mod_timer(&tw->tw_timer, jiffies + (unsigned long)timeo));
		refcount_inc(&tw->tw_dr->tw_refcount);
	} else {
		mod_timer_pending(&tw->tw_timer, jiffies + (unsigned long)timeo);
	}
}

// Expects a count of zero from inet_twsk_alloc and bottom halves already off, because the timer
// takes the bhash lock too. Joining sk's bind buckets keeps the port in use after sk leaves them.
void inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo)
{
	const struct inet_connection_sock *icsk = inet_csk(sk);
	struct inet_bind_hashbucket *bhead = &hashinfo->bhash[inet_bhashfn(sock_net(sk), sk->skc_num, hashinfo->bhash_size)];
	struct inet_bind_hashbucket *bhead2 = inet_bhashfn_portaddr(hashinfo, sk, sock_net(sk), sk->skc_num);

	spin_lock(&bhead->lock);
	spin_lock(&bhead2->lock);
	tw->tw_tb = icsk->icsk_bind_hash;
	WARN_ON(!icsk->icsk_bind_hash);
	if (tw->tw_tb)
		hlist_add_head(&tw->tw_bind_node, &tw->tw_tb->owners);
	tw->tw_tb2 = icsk->icsk_bind2_hash;
	WARN_ON(!icsk->icsk_bind2_hash);
	if (tw->tw_tb2)
		hlist_add_head(&tw->tw_bind2_node, &tw->tw_tb2->tw_owners);
	spin_unlock(&bhead2->lock);
	spin_unlock(&bhead->lock);

	struct inet_ehash_bucket *ehead = &hashinfo->ehash[sk->skc_hash & hashinfo->ehash_mask];
	hlist_nulls_add_head_rcu(&tw->tw_node, &ehead->chain);
	if (sk_hashed(sk)) {
		hlist_nulls_del_init_rcu(&sk->skc_node);
		sock_prot_inuse_add(sock_net(sk), sk->skc_prot, -1);
	}
	// The established link, the bind link and the timer.
	refcount_set(&tw->tw_refcnt, 3);
}

void inet_twsk_deschedule_put(struct inet_timewait_sock *tw)
{
	// True means the timer was pending and now cannot fire, so its work is done here. Otherwise
	// the handler has already finished. Either way the caller's own reference remains for the put
	// below.
	if (timer_shutdown_sync(&tw->tw_timer))
		inet_twsk_kill(tw);
	inet_twsk_put(tw);
}

void inet_twsk_purge(struct inet_hashinfo *hashinfo)
{
	// The mask is the last valid slot, hence <=: a mask of 1023 covers 1024 chains.
	for (unsigned int slot = 0; slot <= hashinfo->ehash_mask; slot++) {
		struct inet_ehash_bucket *head = &hashinfo->ehash[slot];
		const struct hlist_node *node;
		struct sock *sk;

		if (hlist_nulls_empty(&head->chain))
			continue;
restart:
		sk_nulls_for_each(sk, node, &head->chain) {
			int state = sk->skc_state;
			if (!((1 << state) & ((1 << SK_ST_TIME_WAIT) | (1 << SK_ST_NEW_SYN_RECV))))
				continue;
			if (atomic_read(&sock_net(sk)->ns.count))
				continue;
			if (!refcount_inc_not_zero(&sk->skc_refcnt))
				continue;
			// Before the reference was held, the sock could be freed and reused by a live
			// namespace, so the test is repeated.
			if (atomic_read(&sock_net(sk)->ns.count)) {
				sock_gen_put(sk);
				goto restart;
			}
			local_bh_disable();
			if (state == SK_ST_TIME_WAIT) {
				inet_twsk_deschedule_put(inet_twsk(sk));
			} else {
				struct request_sock *req = inet_reqsk(sk);

				inet_csk_reqsk_queue_drop(req->rsk_listener, req);
				reqsk_put(req);
			}
			local_bh_enable();
			cond_resched();
			// The reference is gone and the chain has changed, so node can't be followed further.
			goto restart;
		}
		// The end marker carries its chain's slot. Another value means a sock moved and led the
		// walk into a different chain.
		if (get_nulls_value(node) != slot)
			goto restart;
	}
}
