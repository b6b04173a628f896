/*
 * A tunnel's cache of its outer route and source address, one slot per
 * processor (net/core/dst_cache.cpp). A null slot area means the cache was
 * never set up: every operation is then a miss or does nothing.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <uapi/in6.h>

struct dst_entry;

struct dst_cache_slot {
	/* Jiffies of this processor's last miss. */
	unsigned long refreshed_at;
	/* The cached route, one reference held, or null. */
	struct dst_entry *dst;
	u32 cookie;
	u8 src_addr[16];
};

struct dst_cache {
	struct dst_cache_slot *cache;
	/* Slots refreshed at or before this are stale. */
	unsigned long reset_at;
};

/* One zero-filled slot per processor: 0, or -ENOMEM. */
[[nodiscard]] int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp);
/* Stores this processor's route (a reference taken) and its source address. */
void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr);
void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr);
/* This processor's route with a reference for the caller, or null (a miss stamps the slot). */
struct dst_entry *dst_cache_get(struct dst_cache *dst_cache);
struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr);
struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr);
/* Releases every slot's route and frees the slots. */
void dst_cache_destroy(struct dst_cache *dst_cache);
/* Empties every slot at once, releasing their routes. */
void dst_cache_reset_now(struct dst_cache *dst_cache);
