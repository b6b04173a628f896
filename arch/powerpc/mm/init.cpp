// MMU start-up: the entry code's 64 MiB mapping gives way to CAM entries
// over all of low memory, RAM the CAMs cannot reach is dropped (there is
// no high memory), and user-access protection is switched on.
#include <zelvo/kernel.h>
#include <zelvo/memblock.h>
#include <zelvo/printk.h>
#include <zelvo/vmalloc.h>
#include <arch/barrier.h>
#include <arch/cputable.h>
#include <arch/feature-fixups.h>
#include <arch/machdep.h>
#include <arch/mmu.h>
#include <zelvo/pfn.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/sections.h>

// Physical load address of the image (stored by the entry code) and the
// lowest RAM address the device tree describes.
unsigned long kernstart_addr;
unsigned long memstart_addr = 0xffffffff;

unsigned long total_ram_size;
unsigned long lowmem_mapped_size;
unsigned long lowmem_end_phys;
// At most 768 MiB of low memory, then what the CAM entries really map.
unsigned long lowmem_limit = 0x30000000;
unsigned int next_free_cam_index;

// The entry code maps only the first 64 MiB: early allocations stay there.
#define ENTRY_MAPPING_BYTES 0x04000000UL

void initial_memory_limit_set(unsigned long first_base, unsigned long first_size)
{
	unsigned long end = first_base + first_size;

	if (end < first_base)
		end = ~0UL;
	memblock_set_limit(min(end, ENTRY_MAPPING_BYTES));
}

static void lowmem_cam_adjust(void)
{
	unsigned long ram = min(lowmem_limit, lowmem_mapped_size);
	unsigned int temp;

	temp = switch_to_space1();
	lowmem_limit = map_lowmem_in_cams(memstart_addr, ram, CAM_MAX_ENTRIES, false, true);
	restore_to_space0(temp, 0, 0, 0);

	pr_info("Memory CAM mapping: ");
	for (unsigned int i = 0; i + 1 < tlb1_cam_count; i++)
		pr_cont("%lu/", (cam_block_table[i].limit + 1 - cam_block_table[i].start) >> 20);
	if (tlb1_cam_count) {
		const struct cam_block *last = &cam_block_table[tlb1_cam_count - 1];
		pr_cont("%lu Mb, residual: %dMb\n", (last->limit + 1 - last->start) >> 20,
			(int)((lowmem_mapped_size - lowmem_limit) >> 20));
	}
	memblock_set_limit(memstart_addr + lowmem_limit);
}

// Low memory beyond the CAM entries gets 4 KiB kernel mappings.
static void lowmem_map_pages(void)
{
	if (!tlb1_cam_count)
		return;
	unsigned long covered = cam_block_table[tlb1_cam_count - 1].limit - PAGE_OFFSET + 1;

	for (unsigned long r = 0; r < memblock.memory.cnt; r++) {
		unsigned long base = memblock.memory.regions[r].base;
		unsigned long end = base + memblock.memory.regions[r].size;
		unsigned long top = min(end, lowmem_mapped_size);

		if (base >= top)
			continue;
		for (unsigned long s = covered; s < top; s += PAGE_SIZE) {
			unsigned long va = PAGE_OFFSET + s;

			kernel_page_map(va, memstart_addr + s, is_kernel_text(va) ? PAGE_KERNEL_ROX : PAGE_KERNEL);
		}
	}
}

static void mmu_progress(const char *text, unsigned short code)
{
	if (ppc_md.progress)
		ppc_md.progress((char *)text, code);
}

extern "C" void mmu_start_up(void)
{
	mmu_progress("MMU:enter", 0x111);

	unsigned long end = memblock_memory_end();

	lowmem_end_phys = end;
	lowmem_mapped_size = total_ram_size = end - memstart_addr;

	lowmem_cam_adjust();

	if (lowmem_mapped_size > lowmem_limit) {
		lowmem_mapped_size = total_ram_size = lowmem_limit;
		lowmem_end_phys = memstart_addr + lowmem_limit;
		memblock_limit_memory(lowmem_limit);
	}

	// The instruction cache may hold lines fetched through the old mapping.
	mmu_progress("MMU:hw init", 0x300);
	mtspr(SPRN_L1CSR1, mfspr(SPRN_L1CSR1) | 0x102);
	isync();

	mmu_progress("MMU:mapin", 0x301);
	lowmem_map_pages();

	ioremap_bot = FIXADDR_START;
	mmu_progress("MMU:exit", 0x211);

	kup_setup();
	// With protection switched off the bracket's PID writes become nops.
	mmu_feature_fixups_update(MMU_FTR_KUAP);

	memblock_set_limit(lowmem_end_phys);
}
