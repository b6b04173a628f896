/*
 * Bundle entries: one route entry per SA a flow's packets pass, chained
 * down to the plain route. The entry overlays the larger of the IPv4 and
 * IPv6 route records so that family code can treat it as its own route.
 */
#pragma once

#include <net/dst.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/xfrm.h>
#include <zelvo/netdevice.h>

/* Entry flags of bundles: the head applies a tunnel SA; the entry parks packets. */
#define DST_XFRM_TUNNEL 0x0020
#define DST_XFRM_QUEUE 0x0040

struct xfrm_dst {
	union {
		struct dst_entry dst;
		struct ipv4_route rt;
		struct rt6_info rt6;
	} u;
	struct dst_entry *route;
	struct dst_entry *child;
	struct dst_entry *path;
	struct xfrm_policy *pols[2];
	int num_pols;
	/* -1 blocked, 0 untransformed, n SAs. */
	int num_xfrms;
	u32 xfrm_genid;
	u32 policy_genid;
	u32 route_mtu_cached;
	u32 child_mtu_cached;
	u32 route_cookie;
	u32 path_cookie;
};

static inline struct dst_entry *xfrm_dst_child(const struct dst_entry *dst)
{
	return (dst->xfrm_state || (dst->flags & DST_XFRM_QUEUE)) ? ((const struct xfrm_dst *)dst)->child : nullptr;
}
static inline struct dst_entry *xfrm_dst_path(const struct dst_entry *dst)
{
	return (dst->xfrm_state || (dst->flags & DST_XFRM_QUEUE)) ? ((const struct xfrm_dst *)dst)->path
								   : (struct dst_entry *)dst;
}

/* Releases what an entry holds: child, route, SA and policies (the family's destroy operation calls it). */
void xfrm_dst_destroy(struct xfrm_dst *xdst);
/* Moves the chain's children that use the device onto the blackhole device. */
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
/* Installs the bundle route operations the family left unset. */
void xfrm_dst_ops_fill(struct dst_ops *ops);

/* Bundle building for the output lookup (net/xfrm/xfrm_dst.cpp). */
struct xfrm_dst *xfrm_dst_alloc(struct net_namespace *net, int family);
/* A chain for the SAs (their references pass in), or an error pointer. */
struct dst_entry *xfrm_bundle_create(struct xfrm_policy *policy, struct xfrm_state **xfrm, int nx,
				     const struct flowi *fl, struct dst_entry *dst);
/* An entry for policies without a usable bundle, taking their references; queueing when allowed. */
struct xfrm_dst *xfrm_create_dummy_bundle(struct net_namespace *net, struct xfrm_policy **pols, int num_pols,
					  int num_xfrms, const struct flowi *fl, struct dst_entry *dst_orig, int family,
					  int flags);
/* The hold timer of a policy's queue. */
void xfrm_policy_queue_process(struct timer_list *t);
/* Packets a policy's hold queue accepts; the first and last retry waits (jiffies). */
#define XFRM_MAX_QUEUE_LEN 100
#define XFRM_QUEUE_TMO_MIN ((unsigned int)(HZ / 10))
#define XFRM_QUEUE_TMO_MAX ((unsigned int)(60 * HZ))

/* Forwarding's quick exit: nothing to look up without outbound policies and a blocking default. */
static inline bool xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
	const struct net_namespace *net = skb->dev->nd_net;

	if (!READ_ONCE(net->xfrm.policy_count[XFRM_POLICY_OUT]) &&
	    READ_ONCE(net->xfrm.policy_default[XFRM_POLICY_OUT]) != XFRM_USERPOLICY_BLOCK)
		return true;
	return (skb_dst(skb)->flags & DST_NOXFRM) || __xfrm_route_forward(skb, family);
}
static inline bool xfrm4_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, 2); }
static inline bool xfrm6_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, 10); }
