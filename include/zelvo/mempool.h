/*
 * Memory pools (mm/mempool.cpp): a reserve of pre-allocated elements that
 * allocations fall back to when the underlying allocator fails, so that a
 * minimum number of elements can always be had. Callers that may sleep
 * are never refused: they wait until an element comes back.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>
#include <zelvo/wait.h>

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

struct mempool {
	int min_nr;
	int curr_nr;
	/* A stack of min_nr slots: the top is elements[curr_nr - 1]. */
	void **elements;
	void *pool_data;
	mempool_alloc_t *alloc;
	mempool_free_t *free;
	wait_queue_head_t wait;
};
typedef struct mempool mempool_t;

/* Set up an embedded, zeroed record: 0 or -ENOMEM (nothing is left allocated). */
int mempool_init_node(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		      void *pool_data, gfp_t gfp_mask, int node_id);
int mempool_init(mempool_t *pool, int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
		 void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data,
			       gfp_t gfp_mask, int node_id);
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
/* 0, or -ENOMEM when the larger slot array cannot be had. May sleep. */
int mempool_resize(mempool_t *pool, int new_min_nr);
void mempool_exit(mempool_t *pool);
void mempool_destroy(mempool_t *pool);
/* Null only when gfp_mask does not allow direct reclaim. */
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);

/* Whether the pool was set up (its slot array exists). */
static inline bool mempool_initialized(const mempool_t *pool) { return pool->elements; }
/* Whether the reserve holds its minimum. */
static inline bool mempool_is_saturated(const mempool_t *pool) { return READ_ONCE(pool->curr_nr) >= pool->min_nr; }

/* Element functions: slab objects (pool_data the cache), kmalloc blocks (the size), pages (the order). */
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);
