// Low memory in TLB1: the linear map of RAM is covered by a few large,
// protected, global entries (CAM entries), so that the kernel's own text,
// data and memory never take a TLB miss. The text and read-only part gets
// entries of its own, so that it can later be made read-only in place.
#include <zelvo/bug.h>
#include <zelvo/init.h>
#include <zelvo/kernel.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <zelvo/pfn.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/sections.h>
#include <arch/tlb.h>

struct tlb1_cam_image tlb1_cam_images[CAM_MAX_ENTRIES];
struct cam_block cam_block_table[CAM_MAX_ENTRIES];
unsigned int tlb1_cam_count;

static unsigned int ilog2_ul(unsigned long v) { return 31 - __builtin_clzl(v); }

unsigned long cam_entry_size(unsigned long remaining, unsigned long virt, unsigned long phys)
{
	unsigned int camsize = ilog2_ul(remaining);
	unsigned int align = __builtin_ctzl(virt | phys);
	unsigned int max;

	if (!(mfspr(SPRN_MMUCFG) & MMUCFG_MAVN_MASK)) {
		// Version 1.0: sizes are powers of 4 KiB times 4, up to TLB1CFG's limit.
		max = ((mfspr(SPRN_TLB1CFG) >> TLB1CFG_MAXSIZE_SHIFT) & TLB1CFG_MAXSIZE_MASK) * 2 + 10;
		camsize &= ~1U;
		align &= ~1U;
	} else {
		max = ilog2_ul(mfspr(SPRN_TLB1PS)) + 10;
	}
	return 1UL << min(min(camsize, align), max);
}

void cam_entry_set(unsigned int index, unsigned long virt, unsigned long phys, unsigned long size,
		   unsigned long prot)
{
	struct tlb1_cam_image *img = &tlb1_cam_images[index];
	unsigned int tsize = ilog2_ul(size) - 10;

	img->mas0 = MAS0_TLBSEL1 | ((index << MAS0_ESEL_SHIFT) & MAS0_ESEL_MASK) | ((index + 1) & MAS0_NV_MASK);
	img->mas1 = MAS1_VALID | MAS1_IPROT | ((tsize << MAS1_TSIZE_SHIFT) & MAS1_TSIZE_MASK);
	// Low memory is cached, write-back, not guarded, big-endian: no WIMGE bits.
	img->mas2 = virt & MAS2_EPN_MASK;
	img->mas3 = (phys & MAS3_RPN_MASK) | MAS3_SR;
	if (prot & PTE_USER) {
		img->mas3 |= MAS3_UR;
		if (prot & PTE_RW)
			img->mas3 |= MAS3_UW;
		if (prot & PTE_EXEC)
			img->mas3 |= MAS3_UX;
	} else {
		if (prot & PTE_RW)
			img->mas3 |= MAS3_SW;
		if (prot & PTE_EXEC)
			img->mas3 |= MAS3_SX;
	}
	img->mas7 = 0;
	cam_block_table[index] = { virt, virt + size - 1, phys };
}

static void cam_entry_load(unsigned int index)
{
	const struct tlb1_cam_image *img = &tlb1_cam_images[index];

	mtspr(SPRN_MAS0, img->mas0);
	mtspr(SPRN_MAS1, img->mas1);
	mtspr(SPRN_MAS2, img->mas2);
	mtspr(SPRN_MAS3, img->mas3);
	if (cur_cpu_spec && (cur_cpu_spec->mmu_features & MMU_FTR_BIG_PHYS))
		mtspr(SPRN_MAS7, img->mas7);
	mmu_isync();
	tlbwe();
	mmu_isync();
}

void cam_entries_load(unsigned int first, unsigned int count, unsigned int temp)
{
	bool switched = false;

	// Rewriting the entries the code runs from needs a copy of the running
	// entry in the other translation space to run from meanwhile.
	if (!(mfmsr() & MSR_IS) && temp) {
		mtspr(SPRN_MAS6, 0);
		tlbsx(current_text_address());
		mtspr(SPRN_MAS0, MAS0_TLBSEL1 | ((temp << MAS0_ESEL_SHIFT) & MAS0_ESEL_MASK));
		mtspr(SPRN_MAS1, mfspr(SPRN_MAS1) | MAS1_TS);
		tlbwe();
		mmu_isync();
		mtmsr(mfmsr() | MSR_IS | MSR_DS);
		mmu_isync();
		switched = true;
	}
	for (unsigned int i = first; i < first + count; i++)
		cam_entry_load(i);
	if (switched) {
		mtmsr(mfmsr() & ~(unsigned long)(MSR_IS | MSR_DS));
		mmu_isync();
		mtspr(SPRN_MAS0, MAS0_TLBSEL1 | ((temp << MAS0_ESEL_SHIFT) & MAS0_ESEL_MASK));
		mtspr(SPRN_MAS1, 0);
		tlbwe();
		mmu_isync();
	}
}

// One run of entries over bytes of low memory, from the current position.
struct cam_run {
	unsigned long virt, phys, mapped;
	unsigned int i;
};

static void cam_run_map(struct cam_run *r, unsigned long bytes, unsigned int max_entries, bool dry_run,
			unsigned long prot)
{
	for (; bytes && r->i < max_entries; r->i++) {
		unsigned long size = cam_entry_size(bytes, r->virt, r->phys);

		if (!dry_run)
			cam_entry_set(r->i, r->virt, r->phys, size, prot);
		bytes -= size;
		r->mapped += size;
		r->virt += size;
		r->phys += size;
	}
}

unsigned long map_lowmem_in_cams(unsigned long phys, unsigned long ram, unsigned int max_entries, bool dry_run,
				 bool init)
{
	struct cam_run r = { PAGE_OFFSET, phys, 0, 0 };
	unsigned long boundary = rodata_protect ? (unsigned long)__init_begin - (unsigned long)_stext : ram;

	// The same split in every call: the final call only changes protections.
	cam_run_map(&r, boundary, max_entries, dry_run, init ? PAGE_KERNEL_X : PAGE_KERNEL_ROX);
	cam_run_map(&r, ram > r.mapped ? ram - r.mapped : 0, max_entries, dry_run, init ? PAGE_KERNEL_X : PAGE_KERNEL);
	unsigned long mapped = r.mapped;
	unsigned int i = r.i;
	if (dry_run)
		return mapped;

	if (init) {
		// Entry max_entries is the one to switch through.
		cam_entries_load(0, i, max_entries);
		tlb1_cam_count = i;
	} else {
		cam_entries_load(0, i, 0);
		WARN_ON(i > tlb1_cam_count);
	}
	return mapped;
}

void lowmem_cams_remap_final(void)
{
	unsigned long mapped = map_lowmem_in_cams(memstart_addr, lowmem_limit, CAM_MAX_ENTRIES, false, false);

	WARN_ON(mapped != lowmem_limit);
}

unsigned long block_mapped_virt_to_phys(unsigned long va)
{
	for (unsigned int i = 0; i < tlb1_cam_count; i++) {
		const struct cam_block *b = &cam_block_table[i];

		if (va >= b->start && va <= b->limit)
			return b->phys + (va - b->start);
	}
	return 0;
}

unsigned long block_mapped_phys_to_virt(unsigned long pa)
{
	for (unsigned int i = 0; i < tlb1_cam_count; i++) {
		const struct cam_block *b = &cam_block_table[i];

		if (pa >= b->phys && pa - b->phys <= b->limit - b->start)
			return b->start + (pa - b->phys);
	}
	return 0;
}
