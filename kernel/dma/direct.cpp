// The direct DMA mapping: device address = physical address + the device's
// DMA offset. DMA is cache coherent and all of RAM is low memory, so a
// mapping is a reach check; what the device cannot reach is bounced.
#include <zelvo/dma-direct.h>
#include <zelvo/dma-coherent.h>
#include <zelvo/swiotlb.h>
#include <zelvo/bitops.h>
#include <zelvo/bug.h>
#include <zelvo/log2.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/string.h>
#include <zelvo/vmalloc.h>

// One past the highest RAM frame.
static unsigned long ram_end_pfn(void) { return max_mapnr; }

// A device without a mask pointer counts as mask 0, so the overflow messages can be printed for it
// too.
static u64 dev_mask_value(const struct device *dev) { return dev->dma_mask ? *dev->dma_mask : 0; }

// The one overflow report of the direct mapping.
static void dma_direct_overflow_report(struct device *dev, dma_addr_t dma_addr, size_t size)
{
	// Printed for the first overflow in the whole system, not for the first one of each device.
	printk_once(KERN_WARNING "%s %s: DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n",
		    dev_driver_string(dev), dev_name(dev), &dma_addr, size,
		    (unsigned long long)dev_mask_value(dev), (unsigned long long)dev->bus_dma_limit);
}

// Has three outcomes: the direct address, a bounce buffer, or DMA_MAPPING_ERROR. An unreachable
// buffer is bounced when the device has an active pool; otherwise the overflow is reported and the
// mapping fails.
dma_addr_t dma_direct_page_map(struct device *dev, struct page *page, unsigned long offset, size_t size,
			       enum dma_data_direction dir, unsigned long attrs)
{
	phys_addr_t phys = page_to_phys(page) + offset;
	dma_addr_t dma_addr = phys_to_dma(dev, phys);

	// Tested before the reach check, so a forced device is bounced even when it could reach the
	// buffer itself.
	if (is_swiotlb_force_bounce(dev))
		return swiotlb_bounce_map(dev, phys, size, dir, attrs);
	if (!dma_addr_ok(dev, dma_addr, size, true)) {
		if (swiotlb_active(dev))
			return swiotlb_bounce_map(dev, phys, size, dir, attrs);
		dma_direct_overflow_report(dev, dma_addr, size);
		return DMA_MAPPING_ERROR;
	}
	return dma_addr;
}

// A bounced mapping is recognised by its address lying in the pool. A direct one holds no
// resources, so there is nothing to undo.
void dma_direct_page_unmap(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			   unsigned long attrs)
{
	phys_addr_t phys = dma_to_phys(dev, addr);

	if (!is_swiotlb_buffer(dev, phys))
		return;
	// The copy back has to come before the slots are released, since the release wipes the source
	// address that the copy needs.
	if (!(attrs & DMAA_SKIP_CPU_SYNC))
		swiotlb_sync_to_cpu(dev, phys, size, dir);
	// The copy, if wanted, was made just above; without the added flag swiotlb_unmap_slots could
	// copy a second time.
	swiotlb_unmap_slots(dev, phys, size, dir, attrs | DMAA_SKIP_CPU_SYNC);
}

void dma_direct_sg_unmap(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			 unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i)
		dma_direct_page_unmap(dev, sg->dma_address, sg_dma_len(sg), dir, attrs);
}

// Entries are mapped one to one and not merged, so success returns nents itself. It is all or
// nothing: a failure undoes the earlier entries and gives -EIO.
int dma_direct_sg_map(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
		      unsigned long attrs)
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		sg->dma_address = dma_direct_page_map(dev, sg_page(sg), sg->offset, sg->length, dir, attrs);
		if (sg->dma_address == DMA_MAPPING_ERROR) {
			// The index of the failed entry is also the count of mapped ones: a failure at entry 3
			// unmaps 0, 1 and 2. Nothing is copied back, as the device has not been given the list
			// yet.
			dma_direct_sg_unmap(dev, sgl, i, dir, attrs | DMAA_SKIP_CPU_SYNC);
			return -EIO;
		}
		// dma_direct_sg_unmap takes its sizes from this field, also when it undoes a partly mapped
		// list.
		sg_dma_len(sg) = sg->length;
	}
	return nents;
}

// Each entry that went through the bounce pool is synced toward one side.
static void dma_direct_sg_sync(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir,
			       void (*sync)(struct device *, phys_addr_t, size_t, enum dma_data_direction))
{
	struct scatterlist *sg;
	int i;

	for_each_sg(sgl, sg, nents, i) {
		phys_addr_t phys = dma_to_phys(dev, sg_dma_address(sg));

		if (is_swiotlb_buffer(dev, phys))
			sync(dev, phys, sg->length, dir);
	}
}

void dma_direct_sg_sync_cpu(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	dma_direct_sg_sync(dev, sgl, nents, dir, swiotlb_sync_to_cpu);
}

void dma_direct_sg_sync_device(struct device *dev, struct scatterlist *sgl, int nents,
			       enum dma_data_direction dir)
{
	dma_direct_sg_sync(dev, sgl, nents, dir, swiotlb_sync_to_device);
}

dma_addr_t dma_direct_resource_map(struct device *dev, phys_addr_t paddr, size_t size,
				   enum dma_data_direction dir, unsigned long attrs)
{
	// Device windows are not RAM: the offset of RAM does not apply.
	dma_addr_t dma_addr = paddr;

	// No bounce is tried here: bouncing copies through the linear address of RAM, and a device
	// window is not RAM.
	if (!dma_addr_ok(dev, dma_addr, size, false)) {
		dev_err_once(dev, "DMA addr %pad+%zu overflow (mask %llx, bus limit %llx).\n", &dma_addr, size,
			     (unsigned long long)dev_mask_value(dev), (unsigned long long)dev->bus_dma_limit);
		WARN_ON_ONCE(1);
		return DMA_MAPPING_ERROR;
	}
	return dma_addr;
}

// Pages for a coherent buffer within the device's coherent reach. There
// is no retry in a lower zone: every zone here is below the reach or not.
static struct page *dma_direct_pages_get(struct device *dev, size_t size, gfp_t gfp)
{
	// A zero is ignored, so an unset bus limit does not shrink the reach: mask 0xffffffff with bus
	// limit 0 gives 0xffffffff.
	u64 limit = min_not_zero(dev->coherent_dma_mask, dev->bus_dma_limit);
	// Takes the DMA offset off again, because the zone below is chosen by physical address.
	u64 phys_limit = limit - dev->archdata.dma_offset;
	struct page *page;

	WARN_ON_ONCE(size & ~PAGE_MASK);
	// With dma_zone_bits of 30, a phys_limit of 0x3fffffff picks GFP_DMA and 0x40000000 picks
	// GFP_DMA32.
	if (dma_zone_bits >= 64 || phys_limit <= DMA_BIT_MASK(dma_zone_bits))
		gfp |= GFP_DMA;
	else
		gfp |= GFP_DMA32;
	page = alloc_pages(gfp, (unsigned int)get_order(size));
	if (!page)
		return nullptr;
	dma_addr_t dma_addr = phys_to_dma(dev, page_to_phys(page));
	// The zone flag is a first guess; the last byte of the block decides. The sum is made in 64
	// bits: 8 KiB at 0xfffff000 ends at 0x100000fff, which 32 bits would wrap to 0xfff and accept.
	if (dma_addr == DMA_MAPPING_ERROR || (u64)dma_addr + size - 1 > limit) {
		__free_pages(page, (unsigned int)get_order(size));
		return nullptr;
	}
	return page;
}

void *dma_direct_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp,
				unsigned long attrs)
{
	struct page *page;

	size = PAGE_ALIGN(size);
	if (attrs & DMAA_NO_WARN)
		gfp |= __GFP_NOWARN;
	// The mapped buffer is cleared by the memset below, so clearing in the page allocator would be
	// done twice.
	gfp &= ~__GFP_ZERO;

	page = dma_direct_pages_get(dev, size, gfp);
	if (!page)
		return nullptr;
	*dma_handle = phys_to_dma(dev, page_to_phys(page));
	// The caller asked for no kernel mapping: the page itself is the handle it keeps.
	if (attrs & DMAA_NO_KERNEL_MAPPING)
		return page;
	memset(page_address(page), 0, size);
	return page_address(page);
}

// size and attrs must be those of the allocation: attrs tells whether cpu_addr is a page pointer
// or an address, and size gives the order to free.
void dma_direct_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_addr,
			      unsigned long attrs)
{
	unsigned int order = (unsigned int)get_order(size);

	if (attrs & DMAA_NO_KERNEL_MAPPING) {
		__free_pages((struct page *)cpu_addr, order);
		return;
	}
	if (is_vmalloc_addr(cpu_addr))
		dma_remap_free(cpu_addr, PAGE_ALIGN(size));
	// The pages are found from the DMA address, which works for a linear and for a remapped
	// cpu_addr alike.
	__free_pages(pfn_to_page(PFN_DOWN(dma_to_phys(dev, dma_addr))), order);
}

struct page *dma_direct_pages_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle,
				    enum dma_data_direction dir, gfp_t gfp)
{
	// Highmem is masked out because the memset below needs a linear address.
	struct page *page = dma_direct_pages_get(dev, size, gfp & ~__GFP_HIGHMEM);

	if (!page)
		return nullptr;
	memset(page_address(page), 0, size);
	*dma_handle = phys_to_dma(dev, page_to_phys(page));
	return page;
}

void dma_direct_pages_free(struct device *dev, size_t size, struct page *page, dma_addr_t dma_addr,
			   enum dma_data_direction dir)
{
	__free_pages(page, (unsigned int)get_order(PAGE_ALIGN(size)));
}

// The smallest all-ones mask that covers the highest RAM page as the device sees it.
u64 dma_direct_required_mask(struct device *dev)
{
	u64 max_dma = phys_to_dma(dev, PFN_PHYS(ram_end_pfn() - 1));

	// The shift below would be by -1 for a zero address.
	if (!max_dma)
		return 0;
	// A last page at 0x2ffff000 has 30 significant bits, so the result is 0x3fffffff. Shifting by
	// one less and doubling avoids a shift by 64 when the top bit is set.
	return (1ULL << (fls64(max_dma) - 1)) * 2 - 1;
}

// Masks of 32 bits and more pass outright. A narrower one must reach the last RAM page: with that
// page at 0x2ffff000, 0x3fffffff passes and 0x1fffffff fails.
bool dma_direct_mask_ok(struct device *dev, u64 mask)
{
	if (mask >= DMA_BIT_MASK(32))
		return true;
	return mask >= phys_to_dma(dev, PFN_PHYS(ram_end_pfn() - 1));
}

// A mapping that may be bounced has to fit one run of slots, so the pool sets the limit; without
// bouncing there is none.
size_t dma_direct_max_size(struct device *dev)
{
	u64 reach = min_not_zero(dma_get_mask(dev), dev->bus_dma_limit);

	if (swiotlb_active(dev) && (reach < dma_direct_required_mask(dev) || is_swiotlb_force_bounce(dev)))
		return swiotlb_max_size(dev);
	return (size_t)-1;
}

// Syncs copy to or from bounce slots, so a mapping outside the pool has no use for them.
bool dma_direct_sync_needed(struct device *dev, dma_addr_t dma_addr)
{
	return is_swiotlb_buffer(dev, dma_to_phys(dev, dma_addr));
}

// One entry is enough because the buffer is taken as contiguous from dma_addr on; cpu_addr plays
// no part.
int dma_direct_sgtable_get(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			   size_t size, unsigned long attrs)
{
	struct page *page = pfn_to_page(PFN_DOWN(dma_to_phys(dev, dma_addr)));
	int ret = sg_alloc_table(sgt, 1, GFP_KERNEL);

	if (!ret)
		sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
	return ret;
}

bool dma_direct_mmap_possible(struct device *dev) { return true; }

int dma_direct_mmap_user(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr,
			 size_t size, unsigned long attrs)
{
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long pfn = PFN_DOWN(dma_to_phys(dev, dma_addr));
	int ret = -ENXIO;

	// A buffer of the device's own pool is mapped by the pool code, and ret then holds its result.
	if (dma_dev_pool_mmap(dev, vma, cpu_addr, size, &ret))
		return ret;
	// The first test keeps the subtraction from wrapping. With 4 pages in the buffer, an offset of
	// 1 allows up to 3 pages and an offset of 4 none.
	if (vma->page_offset >= count || user_count > count - vma->page_offset)
		return -ENXIO;
	return remap_pfn_range(vma, vma->start, pfn + vma->page_offset, user_count << PAGE_SHIFT, vma->page_prot);
}

void dma_remap_free(void *cpu_addr, size_t size)
{
	struct vm_struct *area = vmap_find_area(cpu_addr);

	// An address from another kind of vmalloc mapping is refused, so that a wrong pointer does not
	// tear down somebody else's mapping.
	if (!area || !(area->area_flags & VMAP_F_DMA_COHERENT)) {
		WARN(1, "trying to free invalid coherent area: %p\n", cpu_addr);
		return;
	}
	vunmap(cpu_addr);
}
