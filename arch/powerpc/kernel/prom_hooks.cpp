// The architecture's side of the generic device-tree code: which processor
// node is the boot processor's, and where each memory range goes, with the
// facts the early scan records for the rest of start-up.
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <arch/mmu.h>
#include <arch/setup.h>

u32 boot_cpu_hwid;
u64 mem_limit_bytes;
u64 first_block_size;
void *initial_fdt;

bool platform_cpu_id_matches(unsigned int cpu, u64 hwid)
{
	return cpu == 0 && (u32)hwid == boot_cpu_hwid;
}

void platform_add_memory_range(u64 base, u64 size)
{
	if (!(base >> 32) && base < memstart_addr) {
		memstart_addr = (unsigned long)base;
		first_block_size = size;
	}
	memblock_add((phys_addr_t)base, (phys_addr_t)size);
}
