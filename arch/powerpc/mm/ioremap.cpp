// ioremap without kernel page tables: every mapping is a TLB1 block (see
// tlb1_io.cpp), so a range is mapped when it fits a free entry's block or a
// block already loaded, and null otherwise.
#include <zelvo/io.h>
#include <zelvo/printk.h>
#include <arch/tlb1_io.h>

// No PCI I/O window is mapped yet.
unsigned long isa_io_base;

void *ioremap(phys_addr_t phys, unsigned long size) { return tlb1_io_map(phys, size); }

void iounmap(volatile void *addr)
{
	if (!addr)
		return;
	if (!tlb1_io_unmap(addr))
		pr_warn("iounmap: bad address %p\n", (void *)addr);
}
