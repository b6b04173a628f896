/*
 * The direct DMA mapping (kernel/dma/direct.cpp): a device address is the
 * physical address plus the device's DMA offset. All of RAM is low memory
 * and DMA is cache coherent, so mapping is arithmetic and a reach check;
 * what the device cannot reach goes through the bounce pool.
 */
#pragma once

#include <zelvo/dma-mapping.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>

static inline dma_addr_t phys_to_dma(const struct device *dev, phys_addr_t paddr)
{
	return paddr + dev->archdata.dma_offset;
}
static inline phys_addr_t dma_to_phys(const struct device *dev, dma_addr_t dma_addr)
{
	return dma_addr - dev->archdata.dma_offset;
}

/*
 * Whether the device reaches [addr, addr + size): its end within the
 * smaller of the mask and the bus limit (0: none), and for RAM, above the
 * device address of the lowest RAM frame. The end is taken in 64 bits, so
 * a range running past 4 GiB is refused rather than wrapped.
 */
static inline bool dma_addr_ok(const struct device *dev, dma_addr_t addr, size_t size, bool is_ram)
{
	u64 end = (u64)addr + size - 1;
	u64 mask = dev->dma_mask ? *dev->dma_mask : 0;

	if (addr == DMA_MAPPING_ERROR)
		return false;
	if (is_ram && min((u64)addr, end) < phys_to_dma(dev, PFN_PHYS(PFN_DOWN(memblock_memory_start()))))
		return false;
	return end <= min_not_zero(mask, dev->bus_dma_limit);
}

dma_addr_t dma_direct_page_map(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs);
void dma_direct_page_unmap(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs);
int dma_direct_sg_map(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs);
void dma_direct_sg_unmap(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs);
void dma_direct_sg_sync_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir);
void dma_direct_sg_sync_device(struct device *dev, struct scatterlist *sgl, int nents,
			       enum dma_data_direction dir);
dma_addr_t dma_direct_resource_map(struct device *dev, phys_addr_t paddr, size_t size,
				   enum dma_data_direction dir, unsigned long attrs);

void *dma_direct_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
				unsigned long attrs);
void dma_direct_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr,
			      unsigned long attrs);
struct page *dma_direct_pages_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    enum dma_data_direction dir, gfp_t gfp);
void dma_direct_pages_free(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
			   enum dma_data_direction dir);

u64 dma_direct_required_mask(struct device *dev);
bool dma_direct_mask_ok(struct device *dev, u64 mask);
size_t dma_direct_max_size(struct device *dev);
bool dma_direct_sync_needed(struct device *dev, dma_addr_t dma_addr);
int dma_direct_sgtable_get(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs);
bool dma_direct_mmap_possible(struct device *dev);
int dma_direct_mmap_user(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
			 size_t size, unsigned long attrs);
/* Unmaps a coherent buffer's kernel mapping in the vmalloc range. */
void dma_remap_free(void *cpu_addr, size_t size);
