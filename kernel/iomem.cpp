// Mappings of memory-like physical ranges: RAM that the linear map holds is
// used where it lies (a second, differently cached mapping of it would break
// coherence), anything else gets an I/O mapping with the first caching
// kind the caller allows.
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/device.h>
#include <zelvo/err.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/bug.h>
#include <zelvo/vmalloc.h>
#include <arch/pgtable.h>

void *memremap(phys_addr_t start, size_t size, unsigned long flags)
{
	if (!flags)
		return nullptr;
	int is_ram = region_intersects(start, size, IORESOURCE_SYSTEM_RAM, IORES_DESC_NONE);
	if (is_ram == REGION_MIXED) {
		WARN_ONCE(1, "memremap attempted on mixed range %pa size: %#lx\n", &start, (unsigned long)size);
		return nullptr;
	}
	void *addr = nullptr;
	if (flags & MEMREMAP_WB) {
		if (is_ram == REGION_INTERSECTS && pfn_valid(start >> PAGE_SHIFT))
			return __va(start);
		addr = ioremap_prot(start, size, PAGE_KERNEL);
		if (addr)
			return addr;
	}
	if (is_ram == REGION_INTERSECTS) {
		if (flags != MEMREMAP_WB)
			WARN_ONCE(1, "memremap attempted on ram %pa size: %#lx\n", &start, (unsigned long)size);
		return nullptr;
	}
	if (flags & MEMREMAP_WT)
		addr = ioremap_wt(start, size);
	if (!addr && (flags & MEMREMAP_WC))
		addr = ioremap_wc(start, size);
	return addr;
}

void memunmap(void *addr)
{
	if (is_vmalloc_addr(addr))
		iounmap(addr);
}

static void devm_memremap_release(struct device *dev, void *res)
{
	(void)dev;
	memunmap(*(void **)res);
}

static int devm_memremap_match(struct device *dev, void *res, void *match_data)
{
	(void)dev;
	return *(void **)res == match_data;
}

void *devm_memremap(struct device *dev, phys_addr_t start, size_t size, unsigned long flags)
{
	void **ptr = (void **)__devres_alloc_node(devm_memremap_release, sizeof(*ptr), GFP_KERNEL, NUMA_NO_NODE,
						  "devm_memremap_release");
	if (!ptr)
		return ERR_PTR(-ENOMEM);
	void *addr = memremap(start, size, flags);
	if (!addr) {
		devres_free(ptr);
		return ERR_PTR(-ENXIO);
	}
	*ptr = addr;
	devres_add(dev, ptr);
	return addr;
}

void devm_memunmap(struct device *dev, void *addr)
{
	WARN_ON(devres_release(dev, devm_memremap_release, devm_memremap_match, addr));
}
