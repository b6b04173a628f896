// Per-processor route caches of tunnels. A stored route is handed out only
// while the slot's last miss came after the last reset, and while the route
// passes its own check; the usual sequence is a miss (which stamps the
// slot), a route lookup, a set, and hits from then on.
#include <net/dst_cache.h>
#include <net/ip6_route.h>
#include <net/ip6_fib.h>
#include <net/dst.h>
#include <net/dst_ops.h>
#include <zelvo/percpu.h>
#include <zelvo/jiffies.h>
#include <zelvo/string.h>
#include <zelvo/gfp.h>
#include <zelvo/module.h>

static void dst_cache_slot_clear(struct dst_cache_slot *slot)
{
	struct dst_entry *dst = slot->dst;

	slot->cookie = 0;
	slot->dst = nullptr;
	dst_release(dst);
}

static struct dst_entry *dst_cache_slot_get(struct dst_cache *dst_cache, struct dst_cache_slot *slot)
{
	struct dst_entry *dst = slot->dst;

	if (!dst)
		goto miss;
	if (!dst_hold_live(dst))
		goto drop;
	// A slot stamped in the jiffy of the reset may hold a route set before it.
	if (time_after(slot->refreshed_at, dst_cache->reset_at) &&
	    (!dst->obsolete || dst->ops->check(dst, slot->cookie)))
		return dst;
	dst_release(dst);
drop:
	dst_cache_slot_clear(slot);
miss:
	slot->refreshed_at = jiffies;
	return nullptr;
}

int dst_cache_init(struct dst_cache *dst_cache, gfp_t gfp)
{
	dst_cache->cache = (struct dst_cache_slot *)__alloc_percpu_gfp(sizeof(struct dst_cache_slot), 4, gfp | __GFP_ZERO);
	if (!dst_cache->cache)
		return -ENOMEM;
	dst_cache->reset_at = jiffies;
	return 0;
}
EXPORT_SYMBOL(dst_cache_init);

static void dst_cache_slot_set(struct dst_cache_slot *slot, struct dst_entry *dst, u32 cookie)
{
	dst_release(slot->dst);
	if (dst && !dst_hold_live(dst))
		dst = nullptr;
	slot->dst = dst;
	slot->cookie = cookie;
}

void dst_cache_set_ip4(struct dst_cache *dst_cache, struct dst_entry *dst, __be32 saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_slot *slot = this_cpu_ptr(dst_cache->cache);
	dst_cache_slot_set(slot, dst, 0);
	memcpy(slot->src_addr, &saddr, sizeof(saddr));
}
EXPORT_SYMBOL(dst_cache_set_ip4);

void dst_cache_set_ip6(struct dst_cache *dst_cache, struct dst_entry *dst, const struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return;
	struct dst_cache_slot *slot = this_cpu_ptr(dst_cache->cache);
	// The tree's serial number then tells a later get whether the route still stands.
	dst_cache_slot_set(slot, dst, dst ? rt6_get_cookie((const struct rt6_info *)dst) : 0);
	memcpy(slot->src_addr, saddr, 16);
}
EXPORT_SYMBOL(dst_cache_set_ip6);

struct dst_entry *dst_cache_get(struct dst_cache *dst_cache)
{
	if (!dst_cache->cache)
		return nullptr;
	return dst_cache_slot_get(dst_cache, this_cpu_ptr(dst_cache->cache));
}
EXPORT_SYMBOL(dst_cache_get);

struct dst_entry *dst_cache_get_ip4(struct dst_cache *dst_cache, __be32 *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	struct dst_cache_slot *slot = this_cpu_ptr(dst_cache->cache);
	struct dst_entry *dst = dst_cache_slot_get(dst_cache, slot);
	if (dst)
		memcpy(saddr, slot->src_addr, sizeof(*saddr));
	return dst;
}
EXPORT_SYMBOL(dst_cache_get_ip4);

struct dst_entry *dst_cache_get_ip6(struct dst_cache *dst_cache, struct in6_addr *saddr)
{
	if (!dst_cache->cache)
		return nullptr;
	struct dst_cache_slot *slot = this_cpu_ptr(dst_cache->cache);
	struct dst_entry *dst = dst_cache_slot_get(dst_cache, slot);
	if (dst)
		memcpy(saddr, slot->src_addr, 16);
	return dst;
}
EXPORT_SYMBOL(dst_cache_get_ip6);

void dst_cache_destroy(struct dst_cache *dst_cache)
{
	int cpu;

	if (!dst_cache->cache)
		return;
	for_each_possible_cpu(cpu)
		dst_release(per_cpu_ptr(dst_cache->cache, cpu)->dst);
	free_percpu(dst_cache->cache);
	dst_cache->cache = nullptr;
}
EXPORT_SYMBOL(dst_cache_destroy);

void dst_cache_reset_now(struct dst_cache *dst_cache)
{
	int cpu;

	if (!dst_cache->cache)
		return;
	dst_cache->reset_at = jiffies;
	for_each_possible_cpu(cpu)
		dst_cache_slot_clear(per_cpu_ptr(dst_cache->cache, cpu));
}
EXPORT_SYMBOL(dst_cache_reset_now);
