// IPsec policies. Until the policy database exists no sock can hold a
// policy: a clone has none to copy and a deletion has none to drop, and
// every output lookup leaves the flow on its ordinary route.
#include <net/xfrm.h>
#include <zelvo/errno.h>
#include <zelvo/module.h>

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

struct dst_entry *xfrm_lookup_with_ifid(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
					const struct sock *sk, int flags, u32 if_id)
{
	(void)net;
	(void)fl;
	(void)sk;
	(void)flags;
	(void)if_id;
	return dst_orig;
}
EXPORT_SYMBOL(xfrm_lookup_with_ifid);

struct dst_entry *xfrm_lookup(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags)
{
	return xfrm_lookup_with_ifid(net, dst_orig, fl, sk, flags, 0);
}
EXPORT_SYMBOL(xfrm_lookup);

/* ---- least form until the IPsec flow decoders land ---- */
// The callers' flow already holds the addresses; no policy can look at more yet.
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse)
{
	(void)skb;
	(void)fl;
	(void)family;
	(void)reverse;
	return 0;
}
