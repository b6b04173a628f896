// Memory sizing at start-up. Until the MMU set-up maps all of low memory,
// only the entry mapping's first 64 MiB are usable, so low memory ends there.
#include <zelvo/mm.h>
#include <zelvo/memblock.h>
#include <zelvo/printk.h>
#include <zelvo/kernel.h>
#include <zelvo/vmalloc.h>

extern char _end[];
extern unsigned long ioremap_bot;

// What the entry code's TLB1 entry maps.
#define ENTRY_MAPPING_BYTES (64UL << 20)

static unsigned long low_pfn_limit;

void memory_pfn_limits_init(void)
{
	// Without memory from the device tree, the entry mapping is the memory.
	if (!memblock_memory_total())
		memblock_add(0, ENTRY_MAPPING_BYTES);
	// The image itself, from physical 0 to its end.
	memblock_reserve(0, __pa(_end));
	phys_addr_t top = min((phys_addr_t)memblock_memory_end(), (phys_addr_t)ENTRY_MAPPING_BYTES);
	memblock_set_limit(top);
	low_pfn_limit = top >> PAGE_SHIFT;
}

void zones_init(void) { mm_init_zones_and_nodes(low_pfn_limit); }

void memory_init_final(void)
{
	memblock_set_bottom_up(true);
	memblock_release_free_memory();
	pr_info("Kernel virtual memory layout:\n");
	pr_info("  * 0x%08lx..0x%08lx  : fixmap\n", 0xffbdf000UL, 0xfffff000UL);
	unsigned long vstart = ((unsigned long)high_memory + 0x1000000UL) & ~0xffffffUL;
	pr_info("  * 0x%08lx..0x%08lx  : vmalloc & ioremap\n", vstart, ioremap_bot);
}

// No kernel page tables yet: the vmalloc range cannot be mapped.
int arch_vmap_page(unsigned long addr, struct page *page)
{
	(void)addr;
	(void)page;
	return -ENOMEM;
}

void arch_vunmap_page(unsigned long addr) { (void)addr; }

void arch_vmalloc_range(unsigned long *start, unsigned long *end)
{
	(void)start;
	(void)end;
}
