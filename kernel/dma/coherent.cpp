// Private coherent pools: a "shared-dma-pool" reserved region becomes the
// coherent memory of the devices that name it. The pool is made when the
// first device attaches and is shared by all of them.
#include <zelvo/dma-coherent.h>
#include <zelvo/bitmap.h>
#include <zelvo/dma-direct.h>
#include <zelvo/log2.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/kernel.h>
#include <zelvo/mm.h>
#include <zelvo/of_fdt.h>
#include <zelvo/of_reserved_mem.h>
#include <zelvo/printk.h>
#include <zelvo/sizes.h>
#include <zelvo/slab.h>
#include <zelvo/string.h>

// The region's kernel address. All of RAM is low memory and DMA is cache
// coherent here, so the linear map serves as the write-combining mapping;
// a range outside it cannot be mapped.
static void *dma_coherent_remap(phys_addr_t phys, size_t size)
{
	unsigned long limit = __pa(high_memory);

	if (!high_memory || phys >= limit || size > limit - phys)
		return nullptr;
	return __va(phys);
}

struct dma_dev_pool *dma_coherent_pool_create(phys_addr_t phys_addr, dma_addr_t device_addr,
					      size_t size, bool use_dma_pfn_offset)
{
	struct dma_dev_pool *dma_mem;
	int pages = (int)(size >> PAGE_SHIFT);
	void *mem_base;

	if (!size)
		return (struct dma_dev_pool *)ERR_PTR(-EINVAL);
	mem_base = dma_coherent_remap(phys_addr, size);
	if (!mem_base)
		return (struct dma_dev_pool *)ERR_PTR(-EINVAL);

	dma_mem = (struct dma_dev_pool *)kzalloc(sizeof(*dma_mem), GFP_KERNEL);
	if (!dma_mem)
		goto out_free;
	dma_mem->bitmap = (unsigned long *)kzalloc(
		((size_t)pages + BITS_PER_LONG - 1) / BITS_PER_LONG * sizeof(unsigned long), GFP_KERNEL);
	if (!dma_mem->bitmap)
		goto out_free;

	dma_mem->virt_base = mem_base;
	dma_mem->device_base = device_addr;
	dma_mem->pfn_base = phys_addr >> PAGE_SHIFT;
	dma_mem->size = pages;
	dma_mem->use_dev_dma_pfn_offset = use_dma_pfn_offset;
	spin_lock_init(&dma_mem->spinlock);
	return dma_mem;

out_free:
	kfree(dma_mem);
	pr_err("Reserved memory: failed to init DMA memory pool at %pa, size %zd MiB\n", &phys_addr,
	       (ssize_t)(size / SZ_1M));
	return (struct dma_dev_pool *)ERR_PTR(-ENOMEM);
}

// The device address of the pool's first page.
static dma_addr_t dma_pool_device_base(const struct device *dev, const struct dma_dev_pool *mem)
{
	if (mem->use_dev_dma_pfn_offset)
		return phys_to_dma(dev, PFN_PHYS(mem->pfn_base));
	return mem->device_base;
}

bool dma_dev_pool_alloc(struct device *dev, size_t size, dma_addr_t *dma_handle, void **ret)
{
	struct dma_dev_pool *mem = dev ? dev->dma_mem : nullptr;
	int order = get_order(size);
	unsigned long flags;
	int pageno;

	if (!mem)
		return false;
	*ret = nullptr;
	spin_lock_irqsave(&mem->spinlock, flags);
	if (size > (size_t)mem->size << PAGE_SHIFT)
		goto out;
	pageno = bitmap_find_free_region(mem->bitmap, (unsigned int)mem->size, order);
	if (pageno < 0)
		goto out;
	*dma_handle = dma_pool_device_base(dev, mem) + ((dma_addr_t)pageno << PAGE_SHIFT);
	*ret = (char *)mem->virt_base + ((size_t)pageno << PAGE_SHIFT);
	spin_unlock_irqrestore(&mem->spinlock, flags);
	memset(*ret, 0, size);
	return true;
out:
	spin_unlock_irqrestore(&mem->spinlock, flags);
	return true;
}

static bool dma_pool_holds(const struct dma_dev_pool *mem, const void *vaddr, size_t size)
{
	const char *base = (const char *)mem->virt_base;
	size_t pool_bytes = (size_t)mem->size << PAGE_SHIFT;

	return (const char *)vaddr >= base && size <= pool_bytes && (size_t)((const char *)vaddr - base) <= pool_bytes - size;
}

bool dma_dev_pool_release(struct device *dev, int order, void *vaddr)
{
	struct dma_dev_pool *mem = dev ? dev->dma_mem : nullptr;
	unsigned long flags;

	if (!mem || !dma_pool_holds(mem, vaddr, 1))
		return false;
	int page = (int)(((char *)vaddr - (char *)mem->virt_base) >> PAGE_SHIFT);
	spin_lock_irqsave(&mem->spinlock, flags);
	bitmap_release_region(mem->bitmap, (unsigned int)page, order);
	spin_unlock_irqrestore(&mem->spinlock, flags);
	return true;
}

bool dma_dev_pool_mmap(struct device *dev, struct vm_area_struct *vma, void *vaddr, size_t size, int *ret)
{
	struct dma_dev_pool *mem = dev ? dev->dma_mem : nullptr;

	if (!mem || !dma_pool_holds(mem, vaddr, size))
		return false;
	unsigned long off = vma->page_offset;
	unsigned long user_count = vma_pages(vma);
	unsigned long count = PAGE_ALIGN(size) >> PAGE_SHIFT;
	unsigned long start = (unsigned long)(((char *)vaddr - (char *)mem->virt_base) >> PAGE_SHIFT);

	*ret = -ENXIO;
	if (off < count && user_count <= count - off)
		*ret = remap_pfn_range(vma, vma->start, mem->pfn_base + start + off, user_count << PAGE_SHIFT,
				       vma->page_prot);
	return true;
}

static int dma_rmem_device_init(struct reserved_mem *rmem, struct device *dev)
{
	struct dma_dev_pool *mem = (struct dma_dev_pool *)rmem->priv;

	if (!mem) {
		mem = dma_coherent_pool_create(rmem->base, rmem->base, rmem->size, true);
		if (IS_ERR(mem))
			return (int)PTR_ERR(mem);
		rmem->priv = mem;
	}
	if (dev && !dev->dma_mem)
		dev->dma_mem = mem;
	return 0;
}

static void dma_rmem_device_release(struct reserved_mem *rmem, struct device *dev)
{
	if (dev)
		dev->dma_mem = nullptr;
}

static const struct reserved_mem_ops dma_rmem_ops = {
	.device_init = dma_rmem_device_init,
	.device_release = dma_rmem_device_release,
};

int dma_rmem_setup(struct reserved_mem *rmem)
{
	// Reusable memory is lent to the page allocator: no pool can own it.
	if (of_get_flat_dt_prop(rmem->node, "reusable", nullptr))
		return -EINVAL;
	rmem->ops = &dma_rmem_ops;
	pr_info("Reserved memory: created DMA memory pool at %pa, size %ld MiB\n", &rmem->base,
		(long)(rmem->size / SZ_1M));
	return 0;
}
