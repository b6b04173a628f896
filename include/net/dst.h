/*
 * Route cache entries (net/core/dst.cpp): what a routing lookup attaches
 * to a packet by reference. The families embed the record at the start of
 * their own routes, allocate it from their operations' object cache and
 * release it here; a removed device leaves its entries on the blackhole
 * device, dropping what is sent through them.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/list.h>
#include <zelvo/rcuref.h>
#include <zelvo/skbuff.h>
#include <zelvo/refcount.h>
#include <zelvo/notifier.h>
#include <net/net_namespace.h>
#include <net/dst_ops.h>

struct net_device;
struct lwtunnel_state;
struct xfrm_state;
struct sock;
struct neighbour;

/* Entry flags. */
/* No transform (IPsec) lookup; a bridge's fake route, never in a cache. */
#define DST_NOXFRM 0x0002
#define DST_FAKE_RTABLE 0x0010
#define DST_NOCOUNT 0x0008
#define DST_METADATA 0x0080

/* Bits of the metrics word: the block is read-only, the block is shared by reference count. */
#define DST_METRICS_READ_ONLY 0x1UL
#define DST_METRICS_REFCOUNTED 0x2UL
#define DST_METRICS_FLAGS 0x3UL

/* Route metrics, indexed by metric number - 1. */
#define RTAX_MAX 17
#define RTAX_MTU 2

/* A metrics block; the shared default one is all zero and always read-only. */
struct dst_metric_block {
	u32 metrics[RTAX_MAX];
	refcount_t refcnt;
};
static_assert(sizeof(struct dst_metric_block) == 72);
extern const struct dst_metric_block dst_default_metrics;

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
	int (*output)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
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

static_assert(offsetof(struct dst_entry, flags) == 28 && offsetof(struct dst_entry, use) == 36 &&
	      offsetof(struct dst_entry, rcu) == 44 && offsetof(struct dst_entry, lwt) == 60 &&
	      offsetof(struct dst_entry, refcnt) == 64 && sizeof(struct dst_entry) == 80);

/* A new entry from the family's object cache (the collector run first above its threshold), or null. */
void *dst_alloc(struct dst_ops *ops, struct net_device *dev, int initial_ref, int initial_obsolete, u16 flags);
void dst_init(struct dst_entry *dst, struct dst_ops *ops, struct net_device *dev, int initial_ref,
	      int initial_obsolete, u16 flags);
/* Drops a reference; the last destroys the entry after a grace period. Null does nothing. */
void dst_release(struct dst_entry *dst);
/* The same for an entry no RCU reader can have seen: the last reference destroys it at once. */
void dst_release_immediate(struct dst_entry *dst);
/* Frees an entry whose last reference went; returns null. */
struct dst_entry *dst_destroy(struct dst_entry *dst);
/* Moves an entry off its device onto the blackhole device: dead, dropping everything. */
void dst_dev_put(struct dst_entry *dst);

int dst_discard_out(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
int dst_discard_input(struct sk_buff *skb);

/* A writable copy of the metrics behind old, installed unless another writer won. */
u32 *dst_cow_metrics_generic(struct dst_entry *dst, unsigned long old);
/* Puts the default block back in place of old, freeing old. */
void __dst_destroy_metrics_generic(struct dst_entry *dst, unsigned long old);

static inline u32 *dst_metrics_ptr(const struct dst_entry *dst) { return (u32 *)(dst->metrics & ~DST_METRICS_FLAGS); }
static inline bool dst_metrics_read_only(const struct dst_entry *dst) { return dst->metrics & DST_METRICS_READ_ONLY; }
/* Metric number metric (1 to 17). */
static inline u32 dst_metric_raw(const struct dst_entry *dst, int metric) { return dst_metrics_ptr(dst)[metric - 1]; }
static inline void dst_init_metrics(struct dst_entry *dst, const u32 *src, bool read_only)
{
	dst->metrics = (unsigned long)src | (read_only ? DST_METRICS_READ_ONLY : 0);
}
/* The metrics for writing: copied from the shared block first when read-only. */
static inline u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
	unsigned long p = dst->metrics;
	if (p & DST_METRICS_READ_ONLY)
		return dst->ops->cow_metrics(dst, p);
	return (u32 *)(p & ~DST_METRICS_FLAGS);
}
static inline void dst_destroy_metrics_generic(struct dst_entry *dst)
{
	unsigned long val = dst->metrics;
	if (!(val & DST_METRICS_READ_ONLY))
		__dst_destroy_metrics_generic(dst, val);
}

/* The blackhole operations: what a metadata entry and the families' blackhole routes do. */
u32 dst_blackhole_mtu(const struct dst_entry *dst);
void dst_blackhole_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu,
			       bool confirm_neigh);
void dst_blackhole_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb);
struct dst_entry *dst_void_check(struct dst_entry *dst, u32 cookie);
struct neighbour *dst_void_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
u32 *dst_void_cow_metrics(struct dst_entry *dst, unsigned long old);
extern struct dst_ops dst_blackhole_ops;

/* The netevent chain: neighbour and routing changes told to whoever listens. */
enum netevent_notif_type {
	NETEVENT_NEIGH_UPDATE = 1,
	NETEVENT_REDIRECT,
	NETEVENT_DELAY_PROBE_TIME_UPDATE,
	NETEVENT_IPV4_MPATH_HASH_UPDATE,
	NETEVENT_IPV6_MPATH_HASH_UPDATE,
	NETEVENT_IPV4_FWD_UPDATE_PRIORITY_UPDATE,
};

/* What a redirect event carries (IPv6). */
struct netevent_redirect {
	struct dst_entry *old;
	struct dst_entry *new_route;
	struct neighbour *neigh;
	const void *daddr;
};

int register_netevent_notifier(struct notifier_block *nb);
int unregister_netevent_notifier(struct notifier_block *nb);
int call_netevent_notifiers(unsigned long val, void *v);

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
