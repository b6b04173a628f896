// The DMA mapping interface drivers call. There are no per-device
// operation tables and no IOMMU: every device uses the direct mapping,
// and coherent buffers come from the device's own pool when it has one.
#include <zelvo/dma-mapping.h>
#include <zelvo/dma-coherent.h>
#include <zelvo/dma-direct.h>
#include <zelvo/swiotlb.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/log2.h>
#include <zelvo/slab.h>

// Checks what drivers ask for and hands the work to the direct mapping. The streaming calls stop
// on an invalid direction and turn a missing DMA mask into a failed mapping; unmaps and syncs
// learn from the address alone whether a bounce buffer is involved. Coherent allocations try the
// device's pool first, and the free asks the pool first in the same way. The managed variants keep
// the arguments of the free in a devres record, so the buffer goes when the device is released.
// The noncontiguous calls wrap one contiguous block in a one-entry table.
dma_addr_t dma_map_page_attrs(struct device *dev, struct page *page, size_t offset, size_t size,
			      enum dma_data_direction dir, unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return DMA_MAPPING_ERROR;
	return dma_direct_page_map(dev, page, offset, size, dir, attrs);
}

// size and dir must match the mapping, as they govern what is copied back from a bounce buffer.
void dma_unmap_page_attrs(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			  unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
	dma_direct_page_unmap(dev, addr, size, dir, attrs);
}

// A positive count, or one of the errors callers of the table form expect.
static int dma_map_sg_common(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			     unsigned long attrs)
{
	int ents;

	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return 0;
	ents = dma_direct_sg_map(dev, sg, nents, dir, attrs);
	// An empty list comes back as 0, which is none of the errors below, so it raises the warning
	// and ends as -EIO.
	if (ents > 0)
		return ents;
	if (WARN_ON_ONCE(ents != -EINVAL && ents != -ENOMEM && ents != -EIO && ents != -EREMOTEIO))
		return -EIO;
	return ents;
}

// Errors collapse to 0 here, so a caller of this form tests for zero and cannot learn the reason;
// dma_map_sgtable keeps the error code.
unsigned int dma_map_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			      unsigned long attrs)
{
	int ret = dma_map_sg_common(dev, sg, nents, dir, attrs);

	return ret < 0 ? 0 : (unsigned int)ret;
}

// Maps orig_nents entries, the count the table was built with, and stores the mapped count in
// nents. On an error nents is left as it was.
int dma_map_sgtable(struct device *dev, struct sg_table *sgt, enum dma_data_direction dir, unsigned long attrs)
{
	int nents = dma_map_sg_common(dev, sgt->sgl, (int)sgt->orig_nents, dir, attrs);

	if (nents < 0)
		return nents;
	sgt->nents = (unsigned int)nents;
	return 0;
}

// nents is walked as given. The mapping does not merge entries, so the count passed to the map
// call and the count it returned are the same.
void dma_unmap_sg_attrs(struct device *dev, struct scatterlist *sg, int nents, enum dma_data_direction dir,
			unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
	dma_direct_sg_unmap(dev, sg, nents, dir, attrs);
}

dma_addr_t dma_map_resource(struct device *dev, phys_addr_t phys_addr, size_t size, enum dma_data_direction dir,
			    unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
	if (WARN_ON_ONCE(!dev->dma_mask))
		return DMA_MAPPING_ERROR;
	return dma_direct_resource_map(dev, phys_addr, size, dir, attrs);
}

// A resource mapping is a plain address without a bounce buffer, so there is nothing to release
// beyond checking the direction.
void dma_unmap_resource(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
			unsigned long attrs)
{
	BUG_ON(!valid_dma_direction(dir));
}

// Call it after the device has written and before the processor reads. addr may lie inside the
// mapping, since the bounce slots record their own source addresses; a mapping that was not
// bounced needs no work.
void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	phys_addr_t phys = dma_to_phys(dev, addr);

	BUG_ON(!valid_dma_direction(dir));
	if (is_swiotlb_buffer(dev, phys))
		swiotlb_sync_to_cpu(dev, phys, size, dir);
}

// The opposite handover: what the processor wrote is copied into the bounce slots before the
// device looks at them again.
void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	phys_addr_t phys = dma_to_phys(dev, addr);

	BUG_ON(!valid_dma_direction(dir));
	if (is_swiotlb_buffer(dev, phys))
		swiotlb_sync_to_device(dev, phys, size, dir);
}

void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	BUG_ON(!valid_dma_direction(dir));
	dma_direct_sg_sync_cpu(dev, sg, nelems, dir);
}

void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sg, int nelems, enum dma_data_direction dir)
{
	BUG_ON(!valid_dma_direction(dir));
	dma_direct_sg_sync_device(dev, sg, nelems, dir);
}

void *dma_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag, unsigned long attrs)
{
	void *cpu_addr;

	// A missing coherent mask is warned about here but does not stop the allocation, unlike in
	// dma_alloc_pages.
	WARN_ON_ONCE(!dev->coherent_dma_mask);
	if (WARN_ON_ONCE(flag & __GFP_COMP))
		return nullptr;
	// A device with its own pool gets memory from there or not at all.
	if (dma_dev_pool_alloc(dev, size, dma_handle, &cpu_addr))
		return cpu_addr;
	// The caller's zone choice is dropped, because dma_direct_pages_get picks the zone from the
	// coherent mask and the bus limit.
	flag &= ~(__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM);
	return dma_direct_alloc_coherent(dev, size, dma_handle, flag, attrs);
}

void dma_free_attrs(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle, unsigned long attrs)
{
	// Has to come first: a buffer of the device's own pool must go back there and not to the page
	// allocator.
	if (dma_dev_pool_release(dev, get_order(size), cpu_addr))
		return;
	// Freeing with interrupts off is a caller bug; the memory still goes back.
	WARN_ON(irqs_disabled());
	if (!cpu_addr)
		return;
	dma_direct_free_coherent(dev, size, cpu_addr, dma_handle, attrs);
}

// What devres keeps for a managed buffer: the arguments dma_free_attrs will need.
struct dmam_entry {
	size_t size;
	void *vaddr;
	dma_addr_t dma_handle;
	// The free depends on the attributes of the allocation, as they decide what vaddr points to.
	unsigned long attrs;
};

static void dmam_entry_release(struct device *dev, void *res)
{
	struct dmam_entry *this_ = (struct dmam_entry *)res;

	dma_free_attrs(dev, this_->size, this_->vaddr, this_->dma_handle, this_->attrs);
}

// The address alone identifies the buffer. A differing size or DMA handle is warned about, yet the
// entry still matches.
static int dmam_entry_match(struct device *dev, void *res, void *match_data)
{
	struct dmam_entry *this_ = (struct dmam_entry *)res, *match = (struct dmam_entry *)match_data;

	if (this_->vaddr == match->vaddr) {
		WARN_ON(this_->size != match->size || this_->dma_handle != match->dma_handle);
		return 1;
	}
	return 0;
}

void *dmam_alloc_attrs(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t gfp, unsigned long attrs)
{
	struct dmam_entry *dr;
	void *vaddr;

	// The record is allocated before the buffer, so that once the buffer exists nothing can fail
	// and leave it without an owner.
	dr = (struct dmam_entry *)__devres_alloc_node(dmam_entry_release, sizeof(*dr), gfp, NUMA_NO_NODE,
						       "dmam_release");
	if (!dr)
		return nullptr;
	vaddr = dma_alloc_attrs(dev, size, dma_handle, gfp, attrs);
	if (!vaddr) {
		devres_free(dr);
		return nullptr;
	}
	dr->vaddr = vaddr;
	dr->dma_handle = *dma_handle;
	dr->size = size;
	dr->attrs = attrs;
	// Added last, with its fields filled in, because from here on the release callback may use
	// them.
	devres_add(dev, dr);
	return vaddr;
}

void dmam_free_coherent(struct device *dev, size_t size, void *vaddr, dma_addr_t dma_handle)
{
	struct dmam_entry match_data = {size, vaddr, dma_handle, 0};

	// Drops the record without running its release callback, so the buffer is freed once, by the
	// next call. A nonzero result means no record matched the address.
	WARN_ON(devres_destroy(dev, dmam_entry_release, dmam_entry_match, &match_data));
	dma_free_attrs(dev, size, vaddr, dma_handle, 0);
}

struct page *dma_alloc_pages(struct device *dev, size_t size, dma_addr_t *dma_handle, enum dma_data_direction dir,
			     gfp_t gfp)
{
	if (WARN_ON_ONCE(!dev->coherent_dma_mask))
		return nullptr;
	// Zone flags are refused here instead of stripped as in dma_alloc_attrs; the zone follows from
	// the coherent mask.
	if (WARN_ON_ONCE(gfp & (__GFP_DMA | __GFP_DMA32 | __GFP_HIGHMEM)))
		return nullptr;
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;
	return dma_direct_pages_alloc(dev, PAGE_ALIGN(size), dma_handle, dir, gfp);
}

void dma_free_pages(struct device *dev, size_t size, struct page *page, dma_addr_t dma_handle,
		    enum dma_data_direction dir)
{
	dma_direct_pages_free(dev, PAGE_ALIGN(size), page, dma_handle, dir);
}

int dma_mmap_pages(struct device *dev, struct vm_area_struct *vma, size_t size, struct page *page)
{
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;

	// The offset is tested first so the subtraction cannot wrap: in a buffer of 8 pages, offset 6
	// leaves room for 2 pages.
	if (vma->page_offset >= count || vma_pages(vma) > count - vma->page_offset)
		return -ENXIO;
	return remap_pfn_range(vma, vma->start, page_to_pfn(page) + vma->page_offset, vma_pages(vma) << PAGE_SHIFT,
			       vma->page_prot);
}

// Returns a table that is already mapped: its one entry holds the page, the length and the DMA
// address. DMAA_SINGLE_PAGES is accepted but has no effect, as the block comes from a single
// allocation.
struct sg_table *dma_alloc_noncontiguous(struct device *dev, size_t size, enum dma_data_direction dir, gfp_t gfp,
					 unsigned long attrs)
{
	struct sg_table *sgt;
	struct page *page;

	if (WARN_ON_ONCE(attrs & ~DMAA_SINGLE_PAGES))
		return nullptr;
	if (WARN_ON_ONCE(gfp & __GFP_COMP))
		return nullptr;

	sgt = (struct sg_table *)kmalloc(sizeof(*sgt), gfp);
	if (!sgt)
		return nullptr;
	if (sg_alloc_table(sgt, 1, gfp))
		goto out_free_sgt;
	// The DMA address goes straight into the table entry, so no separate mapping call is needed.
	page = dma_alloc_pages(dev, size, &sgt->sgl->dma_address, dir, gfp);
	if (!page)
		goto out_free_table;
	sg_set_page(sgt->sgl, page, PAGE_ALIGN(size), 0);
	sg_dma_len(sgt->sgl) = sgt->sgl->length;
	sgt->nents = 1;
	return sgt;

// The labels undo the steps in reverse and fall through: the table's entries first, then the table
// itself.
out_free_table:
	sg_free_table(sgt);
out_free_sgt:
	kfree(sgt);
	return nullptr;
}

void dma_free_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt, enum dma_data_direction dir)
{
	// The page and its address are read from the table, so this must precede freeing it.
	dma_free_pages(dev, size, sg_page(sgt->sgl), sg_dma_address(sgt->sgl), dir);
	sg_free_table(sgt);
	kfree(sgt);
}

// The buffer is contiguous and in low memory: its linear address serves.
void *dma_vmap_noncontiguous(struct device *dev, size_t size, struct sg_table *sgt)
{
	return page_address(sg_page(sgt->sgl));
}

// Nothing to undo, since dma_vmap_noncontiguous hands out the linear address and creates no
// mapping.
void dma_vunmap_noncontiguous(struct device *dev, void *vaddr) {}

int dma_mmap_noncontiguous(struct device *dev, struct vm_area_struct *vma, size_t size, struct sg_table *sgt)
{
	return dma_mmap_pages(dev, vma, size, sg_page(sgt->sgl));
}

int dma_get_sgtable_attrs(struct device *dev, struct sg_table *sgt, void *cpu_addr, dma_addr_t dma_addr,
			  size_t size, unsigned long attrs)
{
	return dma_direct_sgtable_get(dev, sgt, cpu_addr, dma_addr, size, attrs);
}

bool dma_can_mmap(struct device *dev) { return dma_direct_mmap_possible(dev); }

int dma_mmap_attrs(struct device *dev, struct vm_area_struct *vma, void *cpu_addr, dma_addr_t dma_addr, size_t size,
		   unsigned long attrs)
{
	return dma_direct_mmap_user(dev, vma, cpu_addr, dma_addr, size, attrs);
}

int dma_set_mask(struct device *dev, u64 mask)
{
	// Device addresses are 32 bits: a wider mask reaches no further.
	mask = (dma_addr_t)mask;
	// On refusal the old mask stays in force. The pointer is checked because the mask is stored
	// through it.
	if (!dev->dma_mask || !dma_direct_mask_ok(dev, mask))
		return -EIO;
	arch_dma_set_mask(dev, mask);
	*dev->dma_mask = mask;
	return 0;
}

int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	// Cut to the width of a device address as in dma_set_mask: a 64-bit all-ones mask is stored as
	// 0xffffffff with 32-bit addresses.
	mask = (dma_addr_t)mask;
	if (!dma_direct_mask_ok(dev, mask))
		return -EIO;
	dev->coherent_dma_mask = mask;
	return 0;
}

u64 dma_get_required_mask(struct device *dev) { return dma_direct_required_mask(dev); }
size_t dma_max_mapping_size(struct device *dev) { return dma_direct_max_size(dev); }
// No smaller size is preferred, so the best size equals the largest.
size_t dma_opt_mapping_size(struct device *dev) { return dma_direct_max_size(dev); }
bool dma_need_sync(struct device *dev, dma_addr_t dma_addr) { return dma_direct_sync_needed(dev, dma_addr); }
// Zero tells callers that adjacent entries are not merged.
unsigned long dma_get_merge_boundary(struct device *dev) { return 0; }
bool dma_pci_p2pdma_supported(struct device *dev) { return true; }
