// ioremap on the host: physical addresses are used as they are, so device
// registers reach the hardware models of tests/sim that registered them.
// A test can make the next mappings fail.
#include <zelvo/io.h>

unsigned long isa_io_base;

// Number of coming ioremap calls that fail (set by tests).
unsigned int host_ioremap_fail_count;
// Mappings made and not yet removed.
long host_ioremap_live;
// The size the last mapping was asked for, and whether it combined writes.
unsigned long host_ioremap_last_size;
bool host_ioremap_last_wc;

void *ioremap(phys_addr_t phys, unsigned long size)
{
	if (host_ioremap_fail_count) {
		host_ioremap_fail_count--;
		return nullptr;
	}
	if (!size || (phys_addr_t)(size - 1) > ~(phys_addr_t)0 - phys)
		return nullptr;
	host_ioremap_live++;
	host_ioremap_last_size = size;
	host_ioremap_last_wc = false;
	return (void *)(unsigned long)phys;
}

// The other flavours differ only in page attributes, which the host has not.
void *ioremap_wc(phys_addr_t phys, unsigned long size)
{
	void *addr = ioremap(phys, size);

	host_ioremap_last_wc = addr != nullptr;
	return addr;
}
void *ioremap_wt(phys_addr_t phys, unsigned long size) { return ioremap(phys, size); }
void *ioremap_prot(phys_addr_t phys, unsigned long size, unsigned long prot) { return ioremap(phys, size); }

void iounmap(volatile void *addr)
{
	if (addr)
		host_ioremap_live--;
}
