// Per-socket IPsec policies. Until the policy database exists no sock can
// hold a policy: a clone has none to copy and a deletion has none to drop.
#include <net/xfrm.h>
#include <zelvo/errno.h>

int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk)
{
	(void)sk;
	(void)osk;
	return 0;
}

int xfrm_policy_delete(struct xfrm_policy *pol, int dir)
{
	(void)pol;
	(void)dir;
	return -ENOENT;
}

struct dst_entry *xfrm_lookup(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags)
{
	(void)net;
	(void)fl;
	(void)sk;
	(void)flags;
	// No policy can ask for a transform: the plain route is the answer.
	return dst_orig;
}
