/*
 * IPsec transforms (net/xfrm/): the security association record and the
 * security path a received packet carries as its socket-buffer
 * extension. The records hold, in their order, the fields the buffer code
 * uses so far; the transform framework grows them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/refcount.h>
#include <zelvo/skbuff.h>
#include <zelvo/ukptr.h>
#include <net/net_namespace.h>


/* A security association; freed when its last reference goes. */
struct xfrm_state {
	struct net *net;
	/* After deletion this node links the state into the garbage list. */
	struct hlist_node bydst;
	struct hlist_node bysrc;
	struct hlist_node byspi;
	struct hlist_node byseq;
	refcount_t refcnt;
};

/* Destroys a state whose last reference was dropped; with sync the caller may sleep. */
void __xfrm_state_destroy(struct xfrm_state *x, bool sync);

static inline void xfrm_state_ref_get(struct xfrm_state *x) { refcount_inc(&x->refcnt); }
static inline void xfrm_state_ref_put(struct xfrm_state *x)
{
	if (refcount_dec_and_test(&x->refcnt))
		__xfrm_state_destroy(x, false);
}

/* Transforms applied to one packet at most. */
#define XFRM_MAX_DEPTH 6

struct xfrm_offload {
	u32 seq[2];
	u32 flags;
	u32 status;
	u32 orig_mac_len;
};

/* The states a received packet passed, each with a reference (extension SKB_EXT_SEC_PATH). */
struct sec_path {
	int len;
	int olen;
	int verified_cnt;
	struct xfrm_state *xvec[XFRM_MAX_DEPTH];
	struct xfrm_offload ovec[1];
};
static_assert(sizeof(struct sec_path) <= SKB_EXT_SEC_PATH_CHUNKS * SKB_EXT_CHUNK);

static inline struct sec_path *skb_sec_path(const struct sk_buff *skb)
{
	return (struct sec_path *)skb_ext_find(skb, SKB_EXT_SEC_PATH);
}

/*
 * Per-socket policies. Policies are not built yet: a sock has none, so
 * cloning copies none and deleting one does nothing.
 */
struct xfrm_policy;
struct sock;
/* The direction of a sock's policy slot 0 (input) or 1 (output). */
#define XFRM_SK_POLICY_DIR(slot) (3 + (slot))
int xfrm_sk_clone_policy(struct sock *sk, const struct sock *osk);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);

struct sock;
/*
 * The policy decision for a received or forwarded packet (direction 0 in,
 * 2 forward): true to let it pass. No policy can be configured until the
 * transform framework is built, so every packet passes.
 */
static inline bool __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
	(void)sk;
	(void)dir;
	(void)skb;
	(void)family;
	return true;
}

struct sock;
/*
 * A socket's own IPsec policy from a key manager's request (options 16 and
 * 17 of IPv4): 0 or an error (net/xfrm/xfrm_state.cpp).
 */
int xfrm_user_policy(struct sock *sk, int optname, struct ukptr optval, int optlen);

/*
 * The IPsec output lookup of a flow. Options: an ICMP error's lookup, the
 * packet may wait on a hold queue, the given route's reference is kept on
 * an error. The given route's reference passes to the result. No policy
 * can be configured until the policy database exists, so every flow
 * passes untransformed on the given route: dst_orig itself, or an error
 * pointer (-EPERM when a policy blocks the flow; dst_orig is then released).
 */
#define XFRM_LOOKUP_ICMP 0x1
#define XFRM_LOOKUP_QUEUE 0x2
#define XFRM_LOOKUP_KEEP_DST_REF 0x4

struct net_namespace;
struct dst_entry;
struct flowi;
struct dst_entry *xfrm_lookup_with_ifid(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
					const struct sock *sk, int flags, u32 if_id);
struct dst_entry *xfrm_lookup(struct net_namespace *net, struct dst_entry *dst_orig, const struct flowi *fl,
			      const struct sock *sk, int flags);

struct sk_buff;
/* Fills the flow from the packet for the IPsec lookup (reverse: as for the reply): 0 on success. */
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse);
