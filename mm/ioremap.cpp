// The ioremap window: physical ranges mapped into the vmalloc range, from
// its start to the bottom of the platform's early I/O area, with the
// protection the architecture chose.
#include <zelvo/bug.h>
#include <zelvo/io.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>

void *ioremap_window_map(phys_addr_t phys, unsigned long size, unsigned long prot, const void *caller)
{
	if (WARN_ON_ONCE(!slab_allocator_ready()))
		return nullptr;
	if (!size || phys + size - 1 < phys)
		return nullptr;

	unsigned long offset = phys & ~PAGE_MASK;
	phys &= PAGE_MASK;
	size = PAGE_ALIGN(size + offset);
	struct vm_struct *area = vmap_reserve_area(size, 1, VMAP_F_IOREMAP, vmalloc_start, ioremap_bot, NUMA_NO_NODE,
						   GFP_KERNEL, caller);
	if (!area)
		return nullptr;
	area->phys_base = phys;
	unsigned long addr = (unsigned long)area->addr;
	if (kernel_map_phys_range(addr, addr + size, phys, prot)) {
		vunmap(area->addr);
		return nullptr;
	}
	return (void *)(addr + offset);
}

void ioremap_window_unmap(volatile void *addr)
{
	unsigned long a = (unsigned long)addr & PAGE_MASK;

	if (a >= vmalloc_start && a < ioremap_bot)
		vunmap((void *)a);
}
