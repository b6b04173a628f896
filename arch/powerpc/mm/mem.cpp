// Memory sizing at start-up: the page-frame limits and the one zone the
// memory core builds, the release of boot memory, and the kernel's virtual
// layout. There is no high memory: RAM the CAM entries do not map was
// dropped by the MMU start-up.
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/mm.h>
#include <zelvo/of_fdt.h>
#include <zelvo/printk.h>
#include <zelvo/vmalloc.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/swiotlb.h>
#include <zelvo/swiotlb.h>

// The highest page frame (exclusive) and the end of low memory, in frames.
unsigned long max_page_frame;
static unsigned long lowmem_end_pfn;

void memory_pfn_limits_init(void)
{
	max_page_frame = lowmem_end_pfn = memblock_memory_end() >> PAGE_SHIFT;
}

void zones_init(void)
{
	unsigned long long top = memblock_memory_end(), total = memblock_memory_total();

	pr_debug("Top of RAM: 0x%llx, Total RAM: 0x%llx\n", top, total);
	pr_debug("Memory hole size: %ldMB\n", (long)((top - total) >> 20));
	dma_zone_bits = 30;
	mm_init_zones_and_nodes(lowmem_end_pfn);
}

void memory_init_final(void)
{
	memblock_set_bottom_up(true);
	swiotlb_init_default_pool(ppc_swiotlb_enable, ppc_swiotlb_flags);
	memblock_release_free_memory();
	next_free_cam_index = (mfspr(SPRN_TLB1CFG) & TLB1CFG_N_ENTRY_MASK) - 1;

	unsigned long vstart = ((unsigned long)high_memory + 0x1000000UL) & ~0xffffffUL;
	pr_info("Kernel virtual memory layout:\n");
	pr_info("  * 0x%08lx..0x%08lx  : fixmap\n", FIXADDR_START, FIXADDR_TOP);
	if (ioremap_bot != FIXADDR_START)
		pr_info("  * 0x%08lx..0x%08lx  : early ioremap\n", ioremap_bot, FIXADDR_START);
	pr_info("  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vstart, ioremap_bot);
}

void early_mmu_devtree_init(void) { (void)of_get_flat_dt_root(); }

void memory_topology_hook(void) {}

// vmalloc areas map their pages through the kernel page tables.
int arch_vmap_page(unsigned long addr, struct page *page)
{
	return kernel_page_map(addr, page_to_phys(page), PAGE_KERNEL);
}

void arch_vunmap_page(unsigned long addr) { kernel_page_unmap(addr); }

void arch_vmalloc_range(unsigned long *start, unsigned long *end) {}
