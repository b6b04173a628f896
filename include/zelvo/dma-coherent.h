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
struct vm_area_struct;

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

/*
 * Allocation from the device's own pool: false when it has none. Otherwise
 * *ret is the zeroed buffer, or null when the pool cannot serve it (the
 * caller does not fall back to other memory).
 */
bool dma_dev_pool_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, void **ret);
/* Gives a buffer of 2^order pages back to the device's pool; false when it is not from there. */
bool dma_dev_pool_release(struct device *dev, int order, void *vaddr);
/* Maps a pool buffer into the area (*ret: 0 or -ENXIO); false when it is not from there. */
bool dma_dev_pool_mmap(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret);

/* The set-up of a "shared-dma-pool" reserved region: 0 or a negative error. */
int dma_rmem_setup(struct reserved_mem *rmem);
