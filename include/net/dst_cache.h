/*
 * A tunnel's cache of its outer route and source address, one slot per
 * processor (net/core/dst_cache.cpp). A null slot area means the cache was
 * never set up: every operation is then a miss or does nothing.
 */
#pragma once

#include <zelvo/types.h>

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

/* Releases every slot's route and frees the slots. */
void dst_cache_destroy(struct dst_cache *dst_cache);
/* Empties every slot at once, releasing their routes. */
void dst_cache_reset_now(struct dst_cache *dst_cache);
