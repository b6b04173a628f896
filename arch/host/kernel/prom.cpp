// The host's side of the early device-tree scan: memory ranges go to boot
// memory as on the target, and the boot processor's hardware id is one a
// test may set (0 by default, as the board trees have it).
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>

u32 host_boot_cpu_hwid;

bool platform_cpu_id_matches(unsigned int cpu, u64 hwid)
{
	return cpu == 0 && (u32)hwid == host_boot_cpu_hwid;
}

void platform_add_memory_range(u64 base, u64 size)
{
	memblock_add((phys_addr_t)base, (phys_addr_t)size);
}
