/*
 * DMA pools (mm/dmapool.cpp): small equal-sized blocks of coherent DMA
 * memory for one device, each with its kernel and its bus address, carved
 * from larger chunks; no block crosses a multiple of the pool's boundary.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/gfp.h>

struct device;
struct dma_pool;

/* A pool of size-byte blocks aligned to align (a power of two, 0 for none): null on bad arguments. */
struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				 size_t boundary);
/* Frees every chunk; a pool with blocks still out keeps its chunk memory. Null is ignored. */
void dma_pool_destroy(struct dma_pool *pool);
void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle);
static inline void *dma_pool_zalloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	return dma_pool_alloc(pool, mem_flags | __GFP_ZERO, handle);
}
/* Gives a block back with the DMA address it was handed out with; nothing is checked. */
void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t dma);

/* The same, destroyed when the device's managed resources are released. */
struct dma_pool *dmam_pool_create(const char *name, struct device *dev, size_t size, size_t align,
				  size_t boundary);
void dmam_pool_destroy(struct dma_pool *pool);
