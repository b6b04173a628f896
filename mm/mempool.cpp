// Memory pools: the allocator is tried first (without its own retries and
// reserves), then the pre-allocated elements. Freed elements refill the
// reserve up to its minimum. With no other task to return an element, a
// caller that may sleep cannot wait for one: an empty reserve fails.
#include <zelvo/mempool.h>
#include <zelvo/slab.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>

static void free_pool(mempool_t *pool)
{
	while (pool->curr_nr)
		pool->free(pool->elements[--pool->curr_nr], pool->pool_data);
	kfree(pool->elements);
	kfree(pool);
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	mempool_t *pool = (mempool_t *)kzalloc(sizeof(*pool), GFP_KERNEL);
	if (!pool)
		return nullptr;
	pool->elements = (void **)kmalloc_array((size_t)max(min_nr, 1), sizeof(void *), GFP_KERNEL);
	if (!pool->elements) {
		kfree(pool);
		return nullptr;
	}
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		if (!element) {
			free_pool(pool);
			return nullptr;
		}
		pool->elements[pool->curr_nr++] = element;
	}
	return pool;
}

void mempool_destroy(mempool_t *pool)
{
	if (pool)
		free_pool(pool);
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	gfp_t gfp = (gfp_mask | __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN) & ~__GFP_DIRECT_RECLAIM;
	void *element = pool->alloc(gfp, pool->pool_data);
	if (element)
		return element;
	unsigned long flags;
	local_irq_save(flags);
	if (pool->curr_nr)
		element = pool->elements[--pool->curr_nr];
	local_irq_restore(flags);
	return element;
}

void mempool_free(void *element, mempool_t *pool)
{
	if (!element)
		return;
	unsigned long flags;
	local_irq_save(flags);
	if (pool->curr_nr < pool->min_nr) {
		pool->elements[pool->curr_nr++] = element;
		local_irq_restore(flags);
		return;
	}
	local_irq_restore(flags);
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((struct kmem_cache *)pool_data, element); }

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return kmalloc((size_t)pool_data, gfp_mask); }

void mempool_kfree(void *element, void *pool_data)
{
	(void)pool_data;
	kfree(element);
}
