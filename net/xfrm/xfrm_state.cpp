// Security associations: destruction after the last reference. Readers
// find states under RCU, so a state is freed only after a grace period:
// at once for a caller that may sleep, else by the garbage worker.
#include <net/xfrm.h>
#include <zelvo/errno.h>
#include <zelvo/list.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>
#include <zelvo/spinlock.h>
#include <zelvo/workqueue.h>

static HLIST_HEAD(xfrm_state_gc_list);
static DEFINE_SPINLOCK(xfrm_state_gc_lock);

// Until the association database has a cache of its own, states come
// from the general allocator.
static void xfrm_state_release(struct xfrm_state *x) { kfree(x); }

static void xfrm_state_gc_run(struct work_struct *work)
{
	struct xfrm_state *x;
	struct hlist_node *tmp;
	struct hlist_head gc_list;

	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_move_list(&xfrm_state_gc_list, &gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	synchronize_rcu();
	hlist_for_each_entry_safe(x, tmp, &gc_list, bydst)
		xfrm_state_release(x);
}
static DECLARE_WORK(xfrm_state_gc_work, xfrm_state_gc_run);

void __xfrm_state_destroy(struct xfrm_state *x, bool sync)
{
	if (sync) {
		synchronize_rcu();
		xfrm_state_release(x);
		return;
	}
	spin_lock_bh(&xfrm_state_gc_lock);
	hlist_add_head(&x->bydst, &xfrm_state_gc_list);
	spin_unlock_bh(&xfrm_state_gc_lock);
	schedule_work(&xfrm_state_gc_work);
}

// No key manager compiles policies yet: the request cannot be understood.
int xfrm_user_policy(struct sock *sk, int optname, struct ukptr optval, int optlen)
{
	(void)sk;
	(void)optname;
	(void)optval;
	(void)optlen;
	return -EOPNOTSUPP;
}

// The namespace's SA tables come with the SA database; until then a
// namespace has nothing of its own to set up or tear down.
int xfrm_state_net_init(struct net_namespace *net)
{
	(void)net;
	return 0;
}

void xfrm_state_net_exit(struct net_namespace *net) { (void)net; }
