// The host's TLB1 entries: tlb1_write_entry stores what the image would load.
#include <arch/tlb.h>

struct host_tlb1_entry host_tlb1[HOST_TLB1_ENTRIES];

extern "C" void tlb1_write_entry(unsigned int index, unsigned long mas1, unsigned long mas2,
				 unsigned long mas3)
{
	if (index >= HOST_TLB1_ENTRIES)
		return;
	host_tlb1[index].mas1 = mas1;
	host_tlb1[index].mas2 = mas2;
	host_tlb1[index].mas3 = mas3;
	host_tlb1[index].writes++;
}
