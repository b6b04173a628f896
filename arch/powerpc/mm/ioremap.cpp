// Device mappings: RAM is refused, ranges the low-memory CAM entries
// already cover reuse them, and the rest goes to the ioremap window once
// the slab allocator is up. Before that, mappings are handed out top-down
// below the fixed-mapping area, each followed by an unmapped guard page;
// they are never released.
#include <zelvo/io.h>
#include <zelvo/ioport.h>
#include <zelvo/bug.h>
#include <zelvo/mm.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>
#include <zelvo/vmalloc.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>

// Added to addresses below 16 MiB, which are ISA memory space.
unsigned long isa_mem_base;

void *__ioremap_caller(phys_addr_t addr, unsigned long size, unsigned long prot, const void *caller)
{
	if (addr < 0x01000000)
		addr += isa_mem_base;

	phys_addr_t p = addr & PAGE_MASK;
	unsigned long offset = addr & ~PAGE_MASK;
	size = PAGE_ALIGN(addr + size) - p;

	// A second, uncached mapping of RAM would break cache coherence.
	if (slab_allocator_ready() && p <= __pa(high_memory) - 1 && page_is_ram(p >> PAGE_SHIFT)) {
		pr_warn("%s(): phys addr 0x%llx is RAM lr %ps\n", "__ioremap_caller", (unsigned long long)p, caller);
		return nullptr;
	}
	if (!size)
		return nullptr;

	unsigned long v = block_mapped_phys_to_virt(p);
	if (v)
		return (void *)(v + offset);

	if (slab_allocator_ready()) {
		void *base = ioremap_window_map(p, size, prot, caller);

		return base ? (char *)base + offset : nullptr;
	}

	pr_warn("ioremap() called early from %pS. Use early_ioremap() instead\n", caller);
	unsigned long va = ioremap_bot - size - PAGE_SIZE;
	for (unsigned long i = 0; i < size; i += PAGE_SIZE) {
		int err = kernel_page_map(va + i, p + i, prot);

		if (err) {
			WARN_ON_ONCE(err);
			return nullptr;
		}
	}
	ioremap_bot -= size + PAGE_SIZE;
	return (void *)(ioremap_bot + offset);
}
