// TLB maintenance. Kernel translations in TLB0 carry TID 0, user ones their
// address space's context id. The e500v2 cannot invalidate by context, so a
// whole-space flush is a flash invalidation of everything unprotected; a
// single page is found with tlbsx and dropped.
#include <zelvo/irqflags.h>
#include <zelvo/mm_types.h>
#include <arch/cputable.h>
#include <arch/mmu.h>
#include <zelvo/pfn.h>
#include <arch/pgtable.h>
#include <arch/reg.h>
#include <arch/tlb.h>
#include <arch/tlbflush.h>

// The permissions the TLB-miss handlers give an entry, by its low five bits.
#define PERM(i) (u8) tlb_entry_perms(i)
#define PERM4(i) PERM(i), PERM(i + 1), PERM(i + 2), PERM(i + 3)
extern "C" const u8 tlb_entry_perm_table[32] = {
	PERM4(0), PERM4(4), PERM4(8), PERM4(12), PERM4(16), PERM4(20), PERM4(24), PERM4(28),
};
#undef PERM4
#undef PERM

void tlb_invalidate_all(void)
{
	mtspr(SPRN_MMUCSR0, MMUCSR0_FLASH_ALL);
	while (mfspr(SPRN_MMUCSR0) & MMUCSR0_FLASH_ALL)
		;
	msync();
	mmu_isync();
}

// tlb_invalidate_pid and tlb_invalidate_va are assembly with feature
// sections (tlb_low.S), patched for the core at start-up.

void local_flush_tlb_mm(struct mm_struct *mm)
{
	if (mm->context.context_id != MMU_NO_CONTEXT)
		tlb_invalidate_pid(mm->context.context_id);
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) { tlb_invalidate_pid(0); }

void local_flush_tlb_page_psize(struct mm_struct *mm, unsigned long addr, unsigned int psize)
{
	unsigned int pid = mm ? mm->context.context_id : 0;

	if (pid != MMU_NO_CONTEXT)
		tlb_invalidate_va(addr, pid);
}

void local_flush_tlb_page(struct vm_area_struct *vma, unsigned long addr)
{
	local_flush_tlb_page_psize(vma ? vma->mm : nullptr, addr, PAGE_SHIFT);
}

void flush_tlb_range(struct vm_area_struct *vma, unsigned long start, unsigned long end)
{
	if (end - start == PAGE_SIZE && !(start & ~PAGE_MASK))
		local_flush_tlb_page(vma, start);
	else
		local_flush_tlb_mm(vma->mm);
}

void tlb_flush(struct mmu_gather *tlb) { local_flush_tlb_mm(tlb->mm); }
