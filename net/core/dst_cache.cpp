// Per-processor route caches of tunnels: emptying and freeing them. Filling
// and reading them comes with the tunnels that use them.
#include <net/dst_cache.h>
#include <net/dst.h>
#include <zelvo/percpu.h>
#include <zelvo/jiffies.h>
#include <zelvo/module.h>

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
	for_each_possible_cpu(cpu) {
		struct dst_cache_slot *slot = per_cpu_ptr(dst_cache->cache, cpu);
		struct dst_entry *dst = slot->dst;

		slot->cookie = 0;
		slot->dst = nullptr;
		dst_release(dst);
	}
}
EXPORT_SYMBOL(dst_cache_reset_now);
