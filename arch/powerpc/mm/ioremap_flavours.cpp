// The ioremap flavours and their page attributes. Each passes its own
// return address, so that warnings name the driver that asked.
#include <zelvo/io.h>
#include <arch/mmu.h>
#include <arch/pgtable.h>

// No PCI I/O window is mapped yet.
unsigned long isa_io_base;

void *ioremap(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_NCG, __builtin_return_address(0));
}

void *ioremap_wc(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_NC, __builtin_return_address(0));
}

void *ioremap_wt(phys_addr_t addr, unsigned long size)
{
	return __ioremap_caller(addr, size, PAGE_KERNEL_WT, __builtin_return_address(0));
}

void *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags)
{
	if (flags & PTE_RW)
		flags |= PTE_DIRTY;
	flags &= ~(unsigned long)(PTE_EXEC | PTE_USER);
	return __ioremap_caller(addr, size, flags & PTE_ATTR_MASK, __builtin_return_address(0));
}

void iounmap(volatile void *addr)
{
	// CAM-covered ranges and early mappings are never released.
	if (block_mapped_virt_to_phys((unsigned long)addr))
		return;
	ioremap_window_unmap(addr);
}
