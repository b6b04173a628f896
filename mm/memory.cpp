// Mapping frames into user memory, the fault resolver's least form, and
// copying page tables at fork.
#include <zelvo/errno.h>
#include <zelvo/gup.h>
#include <zelvo/irqflags.h>
#include <zelvo/mm.h>
#include <zelvo/bug.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <zelvo/init.h>
#include <zelvo/pgtable.h>

// Until process address spaces have page tables, frames are mapped into
// user memory one page at a time through the architecture's user-page
// hook, which keeps the access the user page already has; the protection
// is not applied yet.
int remap_pfn_range(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn, unsigned long size,
		    unsigned long prot)
{
	(void)prot;
	if ((addr | size) & ~PAGE_MASK)
		return -EINVAL;
	if (addr < vma->start || addr > vma->end || size > vma->end - addr)
		return -EINVAL;
	for (unsigned long off = 0; off < size; off += PAGE_SIZE, pfn++) {
		if (!pfn_valid(pfn))
			return -EINVAL;
		int err = arch_user_page_map(addr + off, pfn_to_page(pfn));
		if (err)
			return err;
	}
	return 0;
}

// Least form: one page-table entry of a user area for a raw frame, with
// the area's protection; an entry already there stays.
vm_fault_t vmf_insert_pfn(struct vm_area_struct *vma, unsigned long addr, unsigned long pfn)
{
	struct mm_struct *mm = vma->mm;
	pgd_t *pgd;

	if (addr < vma->start || addr >= vma->end)
		return VM_FAULT_SIGBUS;
	pgd = pmd_offset_of(mm, addr);
	if (!*pgd && pte_table_alloc(mm, pgd))
		return VM_FAULT_OOM;
	spinlock_t *ptl;
	pte_t *ptep = pte_map_lock(mm, pgd, addr, &ptl);
	if (!ptep)
		return VM_FAULT_OOM;
	if (!pte_present(*ptep))
		set_ptes(mm, addr & PAGE_MASK, ptep, ((pte_t)pfn << PAGE_SHIFT) | vma->page_prot | PTE_SPECIAL, 1);
	pte_unmap_unlock(ptep, ptl);
	return VM_FAULT_NOPAGE;
}

// Cleared by "norandmaps": address-space layouts are not randomised.
int randomize_va_space = 2;

static int randomize_va_space_setup(char *str)
{
	randomize_va_space = 0;
	return 1;
}
boot_switch(norandmaps, randomize_va_space_setup);
// User pages are mapped by the fault path and by raw-frame inserts, which
// fault again in the child; a copy has no entries to carry over.
int fork_copy_page_tables(struct vm_area_struct *dst_vma, struct vm_area_struct *src_vma)
{
	(void)dst_vma;
	(void)src_vma;
	return 0;
}

// Least form of the fault resolver: an area with a fault operation (the
// vDSO's pages) resolves through it and the page it hands back is mapped;
// anonymous and file-backed memory come with the mapping code, so any other
// fault is a bus error.
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags, struct pt_regs *regs)
{
	(void)regs;
	if (!vma->ops || !vma->ops->fault)
		return VM_FAULT_SIGBUS;
	struct vm_fault vmf = {vma, address & PAGE_MASK, vma->page_offset + ((address - vma->start) >> PAGE_SHIFT), flags,
			       nullptr};
	vm_fault_t ret = vma->ops->fault(&vmf);
	if (ret & VM_FAULT_ERROR)
		return ret;
	if (vmf.page)
		return vmf_insert_pfn(vma, address, page_to_pfn(vmf.page)) & VM_FAULT_ERROR;
	return 0;
}
