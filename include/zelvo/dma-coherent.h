/*
 * Private coherent memory pools (kernel/dma/coherent.cpp): a device whose
 * "memory-region" is a "shared-dma-pool" reserved region allocates its
 * coherent buffers from that region.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/spinlock.h>

struct device;
struct reserved_mem;

struct dma_dev_pool {
	void *virt_base;
	dma_addr_t device_base;
	unsigned long pfn_base;
	int size;
	unsigned long *bitmap;
	bool use_dev_dma_pfn_offset;
	spinlock_t spinlock;
};

/* A pool over [phys, phys + size), or an error pointer. */
struct dma_dev_pool *dma_coherent_pool_create(phys_addr_t phys_addr, dma_addr_t device_addr,
					      size_t size, bool use_dma_pfn_offset);

/* The set-up of a "shared-dma-pool" reserved region: 0 or a negative error. */
int dma_rmem_setup(struct reserved_mem *rmem);
