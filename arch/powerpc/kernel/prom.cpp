// The early device-tree scan of start-up: the facts the rest of start-up
// needs from the boot loader's tree (command line, RAM disk, memory,
// reserved regions), read before memory management exists.
#include <libfdt.h>

#include <zelvo/init.h>
#include <zelvo/initrd.h>
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/of.h>
#include <zelvo/of_fdt.h>
#include <zelvo/panic.h>
#include <arch/layout.h>
#include <arch/setup.h>

// Hardware id of the boot processor, from the tree's header.
static u32 boot_cpu_hwid;
// From "zelvo,memory-limit" (0: none).
static u64 mem_limit_bytes;
// Size of the memory block at memstart_addr.
static u64 first_block_size;

#define PROM_PAGE_SIZE 4096UL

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

static void prom_read_memory_limit(void)
{
	int len;
	const void *prop = of_get_flat_dt_prop(of_get_flat_dt_root(), "zelvo,memory-limit", &len);

	if (prop && len >= 4)
		mem_limit_bytes = get_unaligned_be32(prop);
}

// Root "reserved-ranges": (address, size) pairs of two cells each.
static void prom_reserve_ranges(void)
{
	int len;
	const __be32 *prop = (const __be32 *)of_get_flat_dt_prop(of_get_flat_dt_root(),
								  "reserved-ranges", &len);

	for (; prop && len >= 16; len -= 16) {
		u64 base = fdt_read_cells(2, &prop);
		u64 size = fdt_read_cells(2, &prop);
		if (size)
			memblock_reserve((phys_addr_t)base, (phys_addr_t)size);
	}
}

extern char __bss_stop[];

void early_devtree_scan(void *params)
{
	if (!fdt_early_verify(params, (phys_addr_t)((unsigned long)params - KERNELBASE)))
		panic("BUG: Failed verifying flat device tree, bad version?");
	boot_cpu_hwid = fdt_boot_cpuid_phys(params);

	early_init_dt_scan_chosen(boot_cmdline);
	prom_read_memory_limit();

	fdt_early_scan_root();
	early_init_dt_scan_memory();

	if (mem_limit_bytes && !(mem_limit_bytes >> 32))
		first_block_size = min(first_block_size, mem_limit_bytes);
	initial_memory_limit_set(memstart_addr, (unsigned long)min(first_block_size, (u64)~0UL));

	// The image, from physical 0 to the end of its zero-initialised data.
	memblock_reserve(0, (phys_addr_t)((unsigned long)__bss_stop - KERNELBASE));

	fdt_early_reserve_blob();
	early_init_fdt_scan_reserved_mem();
	prom_reserve_ranges();
	if (initrd_virt_start && initrd_virt_end > initrd_virt_start) {
		unsigned long start = ALIGN_DOWN(initrd_virt_start, PROM_PAGE_SIZE);
		unsigned long end = ALIGN(initrd_virt_end, PROM_PAGE_SIZE);
		memblock_reserve((phys_addr_t)(start - KERNELBASE), (phys_addr_t)(end - start));
	}

	if (mem_limit_bytes && !(mem_limit_bytes >> 32))
		memblock_limit_memory((phys_addr_t)ALIGN(mem_limit_bytes, (u64)PROM_PAGE_SIZE));
}
