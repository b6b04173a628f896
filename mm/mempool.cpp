// Memory pools: the element allocator is tried first (without reclaim, I/O,
// emergency reserves or a failure report), then the pre-allocated reserve;
// a caller that may sleep then waits for an element to come back. Freed
// elements refill the reserve before anything goes back to the allocator.
// The reserve changes only with interrupts masked; the element functions
// run with interrupts enabled.
#include <zelvo/mempool.h>
#include <zelvo/slab.h>
#include <zelvo/mm.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel.h>
#include <zelvo/string.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/jiffies.h>
#include <zelvo/sched.h>

static void add_element(mempool_t *pool, void *element)
{
	BUG_ON(pool->curr_nr >= pool->min_nr);
	pool->elements[pool->curr_nr++] = element;
}

static void *remove_element(mempool_t *pool)
{
	BUG_ON(pool->curr_nr <= 0);
	return pool->elements[--pool->curr_nr];
}

// A slot array of nr pointers, or null (also when its size overflows).
static void **alloc_slots(int nr, gfp_t gfp, int node)
{
	size_t bytes;
	if (nr < 0 || __builtin_mul_overflow((size_t)nr, sizeof(void *), &bytes))
		return nullptr;
	return (void **)__kmalloc_node(bytes, gfp, node);
}

void mempool_exit(mempool_t *pool)
{
	while (pool->curr_nr) {
		void *element = remove_element(pool);
		pool->free(element, pool->pool_data);
	}
	kfree(pool->elements);
	pool->elements = nullptr;
}

int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id)
{
	init_waitqueue_head(&pool->wait);
	pool->min_nr = min_nr;
	pool->pool_data = pool_data;
	pool->alloc = alloc_fn;
	pool->free = free_fn;

	pool->elements = alloc_slots(min_nr, gfp_mask, node_id);
	if (!pool->elements)
		return -ENOMEM;
	while (pool->curr_nr < pool->min_nr) {
		void *element = pool->alloc(gfp_mask, pool->pool_data);
		if (!element) {
			mempool_exit(pool);
			return -ENOMEM;
		}
		add_element(pool, element);
	}
	return 0;
}

int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		 void *pool_data)
{
	return mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			       gfp_t gfp_mask, int node_id)
{
	mempool_t *pool = (mempool_t *)kzalloc_node(sizeof(*pool), gfp_mask, node_id);
	if (!pool)
		return nullptr;
	if (mempool_init_node(pool, min_nr, alloc_fn, free_fn, pool_data, gfp_mask, node_id)) {
		kfree(pool);
		return nullptr;
	}
	return pool;
}

mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data)
{
	return mempool_create_node(min_nr, alloc_fn, free_fn, pool_data, GFP_KERNEL, NUMA_NO_NODE);
}

void mempool_destroy(mempool_t *pool)
{
	if (!pool)
		return;
	mempool_exit(pool);
	kfree(pool);
}

int mempool_resize(mempool_t *pool, int new_min_nr)
{
	unsigned long flags;
	void **new_elements;

	BUG_ON(new_min_nr <= 0);
	might_sleep();

	local_irq_save(flags);
	if (new_min_nr <= pool->min_nr) {
		while (new_min_nr < pool->curr_nr) {
			void *element = remove_element(pool);
			local_irq_restore(flags);
			pool->free(element, pool->pool_data);
			local_irq_save(flags);
		}
		pool->min_nr = new_min_nr;
		goto out_unlock;
	}
	local_irq_restore(flags);

	new_elements = alloc_slots(new_min_nr, GFP_KERNEL, NUMA_NO_NODE);
	if (!new_elements)
		return -ENOMEM;

	local_irq_save(flags);
	if (unlikely(new_min_nr <= pool->min_nr)) {
		// Someone else grew the pool meanwhile.
		local_irq_restore(flags);
		kfree(new_elements);
		return 0;
	}
	memcpy(new_elements, pool->elements, (size_t)pool->curr_nr * sizeof(*new_elements));
	kfree(pool->elements);
	pool->elements = new_elements;
	pool->min_nr = new_min_nr;

	while (pool->curr_nr < pool->min_nr) {
		local_irq_restore(flags);
		void *element = pool->alloc(GFP_KERNEL, pool->pool_data);
		// A reserve that cannot be refilled now stays short.
		if (!element)
			return 0;
		local_irq_save(flags);
		if (pool->curr_nr < pool->min_nr) {
			add_element(pool, element);
		} else {
			local_irq_restore(flags);
			pool->free(element, pool->pool_data);
			return 0;
		}
	}
out_unlock:
	local_irq_restore(flags);
	return 0;
}

void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask)
{
	unsigned long flags;
	struct wait_queue_entry wait;

	might_sleep();
	// The allocator gets one plain try: the reserve is the fallback, not its retries.
	gfp_mask |= __GFP_NOMEMALLOC | __GFP_NORETRY | __GFP_NOWARN;
	gfp_t gfp_temp = gfp_mask & ~(__GFP_DIRECT_RECLAIM | __GFP_IO);

	for (;;) {
		void *element = pool->alloc(gfp_temp, pool->pool_data);
		if (likely(element))
			return element;

		local_irq_save(flags);
		if (likely(pool->curr_nr)) {
			element = remove_element(pool);
			local_irq_restore(flags);
			return element;
		}
		// The reserve is empty: the allocator again, now allowed to work for it.
		if (gfp_temp != gfp_mask) {
			local_irq_restore(flags);
			gfp_temp = gfp_mask;
			continue;
		}
		if (!(gfp_mask & __GFP_DIRECT_RECLAIM)) {
			local_irq_restore(flags);
			return nullptr;
		}
		// Wait for a freed element, or try the allocator again after 5 s:
		// memory may come back without any element being returned.
		init_wait_entry(&wait, 0);
		prepare_to_wait(&pool->wait, &wait, TASK_UNINTERRUPTIBLE);
		local_irq_restore(flags);
		io_schedule_timeout(5 * HZ);
		finish_wait(&pool->wait, &wait);
	}
}

void mempool_free(void *element, mempool_t *pool)
{
	unsigned long flags;

	if (unlikely(!element))
		return;
	// Read without the mask first: a full reserve is the common case.
	if (unlikely(READ_ONCE(pool->curr_nr) < pool->min_nr)) {
		local_irq_save(flags);
		if (likely(pool->curr_nr < pool->min_nr)) {
			add_element(pool, element);
			local_irq_restore(flags);
			wake_up(&pool->wait);
			return;
		}
		local_irq_restore(flags);
	}
	pool->free(element, pool->pool_data);
}

void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data)
{
	return kmem_cache_alloc((struct kmem_cache *)pool_data, gfp_mask);
}

void mempool_free_slab(void *element, void *pool_data) { kmem_cache_free((struct kmem_cache *)pool_data, element); }

void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data) { return __kmalloc((size_t)pool_data, gfp_mask); }

void mempool_kfree(void *element, void *pool_data)
{
	(void)pool_data;
	kfree(element);
}

void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data)
{
	return __alloc_pages(gfp_mask, (unsigned int)(unsigned long)pool_data, 0, nullptr);
}

void mempool_free_pages(void *element, void *pool_data)
{
	__free_pages((struct page *)element, (unsigned int)(unsigned long)pool_data);
}
