/*
 * A family's operations on its route cache entries, the object cache of
 * its records and its count of counted entries.
 */
#pragma once

#include <zelvo/types.h>

struct dst_entry;
struct net_device;
struct sk_buff;
struct sock;
struct net_namespace;
struct neighbour;
struct kmem_cache;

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
	int (*local_out)(struct net_namespace *net, struct sock *sk, struct sk_buff *skb);
	struct neighbour *(*neigh_lookup)(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);
	void (*confirm_neigh)(const struct dst_entry *dst, const void *daddr);
	struct kmem_cache *kmem_cachep;
	/* Counted entries alive; changed with interrupts disabled. */
	alignas(8) u64 entries;
};

static_assert(offsetof(struct dst_ops, gc) == 8 && offsetof(struct dst_ops, confirm_neigh) == 60 &&
	      offsetof(struct dst_ops, kmem_cachep) == 64 && offsetof(struct dst_ops, entries) == 72);

/* The family's count of counted entries (its low word is what the collector threshold is tested against). */
static inline u64 dst_entries_get_slow(const struct dst_ops *ops) { return __atomic_load_n(&ops->entries, __ATOMIC_RELAXED); }
