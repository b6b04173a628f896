// Private coherent pools: a "shared-dma-pool" reserved region becomes the
// coherent memory of the devices that name it. The pool is made when the
// first device attaches and is shared by all of them.
#include <zelvo/dma-coherent.h>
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
