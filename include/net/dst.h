/*
 * Route cache entries (net/core/dst.cpp): what a routing lookup attaches
 * to a packet by reference. The record and its family operations are
 * laid out in full; the entry's life so far is its release, and the
 * families' lookups grow the rest.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rcuref.h>
#include <zelvo/skbuff.h>
#include <net/net_namespace.h>

struct net_device;
struct dst_ops;
struct lwtunnel_state;
struct xfrm_state;
struct sock;
struct neighbour;
struct kmem_cache;

/* Entry flags. */
#define DST_NOCOUNT 0x0008
#define DST_METADATA 0x0080

/* Obsolete values: current, and dead (its device went away). */
#define DST_OBSOLETE_NONE 0
#define DST_OBSOLETE_DEAD 2

struct dst_entry {
	struct net_device *dev;
	struct dst_ops *ops;
	/* A metrics block with bit 0 read-only and bit 1 reference-counted. */
	unsigned long metrics;
	unsigned long expires;
	struct xfrm_state *xfrm_state;
	int (*input)(struct sk_buff *skb);
	int (*output)(struct net *net, struct sock *sk, struct sk_buff *skb);
	u16 flags;
	s16 obsolete;
	u16 header_len;
	u16 trailer_len;
	int use;
	unsigned long last_use;
	struct callback_head rcu;
	s16 error;
	u32 class_id;
	struct lwtunnel_state *lwt;
	rcuref_t refcnt;
	struct list_head uncached_link;
	struct list_head *uncached_list;
};

/* A family's operations on its entries, the cache of its records and its count of counted entries. */
struct dst_ops {
	u16 family;
	u32 gc_thresh;
	void (*gc)(struct dst_ops *ops);
	struct dst_entry *(*check)(struct dst_entry *dst, u32 cookie);
	u32 (*default_advmss)(const struct dst_entry *dst);
	u32 (*mtu)(const struct dst_entry *dst);
	u32 *(*cow_metrics)(struct dst_entry *dst, unsigned long old);
	void (*destroy)(struct dst_entry *dst);
	void (*ifdown)(struct dst_entry *dst, struct net_device *dev);
	struct dst_entry *(*negative_advice)(struct dst_entry *dst);
	void (*link_failure)(struct sk_buff *skb);
	void (*update_pmtu)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu, bool confirm_neigh);
	void (*redirect)(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
	int (*local_out)(struct net *net, struct sock *sk, struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
	void (*confirm_neigh)(const struct dst_entry *dst, const void *daddr);
	struct kmem_cache *kmem_cachep;
	u64 entries;
};

/* Drops a reference; the last destroys the entry after a grace period. Null does nothing. */
void dst_release(struct dst_entry *dst);
/* Frees an entry whose last reference went. */
struct dst_entry *dst_destroy(struct dst_entry *dst);

/* A further reference, refused on an entry whose last reference already went. */
[[nodiscard]] static inline bool dst_hold_live(struct dst_entry *dst) { return rcuref_get(&dst->refcnt); }

/* The buffer's route (the no-reference bit masked off). */
#define SKB_DST_NOREF 1UL
#define SKB_DST_PTRMASK ~SKB_DST_NOREF
static inline struct dst_entry *skb_dst(const struct sk_buff *skb)
{
	return (struct dst_entry *)(skb->refdst & SKB_DST_PTRMASK);
}
/* Attaches a route whose reference the buffer takes over. */
static inline void skb_dst_set(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->slow_gro |= !!dst;
	skb->refdst = (unsigned long)dst;
}
/* Attaches a route the buffer only borrows (valid within the caller's RCU section). */
static inline void skb_dst_set_noref(struct sk_buff *skb, struct dst_entry *dst)
{
	skb->slow_gro |= !!dst;
	skb->refdst = (unsigned long)dst | SKB_DST_NOREF;
}
/* Releases the route's reference when the buffer holds one, and forgets it. */
static inline void skb_dst_drop(struct sk_buff *skb)
{
	if (skb->refdst) {
		if (!(skb->refdst & SKB_DST_NOREF))
			dst_release(skb_dst(skb));
		skb->refdst = 0;
	}
}

/* Turns a borrowed route into a counted reference, or drops one already being freed. */
static inline void skb_dst_force(struct sk_buff *skb)
{
	if (skb->refdst & SKB_DST_NOREF) {
		struct dst_entry *dst = skb_dst(skb);

		if (!dst_hold_live(dst))
			dst = nullptr;
		skb->refdst = (unsigned long)dst;
		skb->slow_gro |= !!dst;
	}
}
