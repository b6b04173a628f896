// Page-table steps shared by the kernel's mapping code: installing a kernel
// page-table page under an empty directory entry, and visiting the entries
// of a range that already exist; and mapping frames into user memory.
#include <zelvo/errno.h>
#include <zelvo/gup.h>
#include <zelvo/irqflags.h>
#include <zelvo/mm.h>
#include <zelvo/bug.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <zelvo/init.h>

int pte_alloc_kernel_table(pgd_t *pgd, unsigned long addr)
{
	pte_t *table = pte_fragment_alloc(&kernel_mm, 1);
	unsigned long flags;

	if (!table)
		return -ENOMEM;
	// Allocated unlocked: an entry filled meanwhile keeps its table.
	local_irq_save(flags);
	if (pgd_none(*pgd)) {
		pgd_populate_kernel(pgd, table);
		table = nullptr;
	}
	local_irq_restore(flags);
	if (table)
		pte_fragment_free(table, 1);
	return 0;
}

int apply_to_existing_page_range(struct mm_struct *mm, unsigned long addr, unsigned long size, pte_fn_t fn,
				 void *data)
{
	unsigned long end = addr + size;

	if (end <= addr)
		return -EINVAL;
	while (addr < end) {
		unsigned long next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		pgd_t *pgd = mm->page_dir + pgd_index(addr);

		if (!next || next > end)
			next = end;
		// An empty or corrupt directory entry has no table to visit.
		if (!pgd_none(*pgd) && !(*pgd & ~PTE_RPN_MASK) && fn) {
			pte_t *pte = pte_offset_kernel(pgd, addr);

			for (unsigned long a = addr; a < next; a += PAGE_SIZE, pte++) {
				if (!*pte)
					continue;
				int err = fn(pte, a, data);
				if (err)
					return err;
			}
		}
		addr = next;
	}
	return 0;
}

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
	pgd = mm->page_dir + pgd_index(addr);
	if (pgd_none(*pgd)) {
		pte_t *table = pte_fragment_alloc(mm, 0);

		if (!table)
			return VM_FAULT_OOM;
		// User directories take their tables as the kernel's does.
		pgd_populate_kernel(pgd, table);
	}
	pte_t *ptep = pte_offset_kernel(pgd, addr & PAGE_MASK);
	if (!pte_present(*ptep))
		set_ptes(mm, addr & PAGE_MASK, ptep, ((pte_t)pfn << PAGE_SHIFT) | vma->page_prot | PTE_SPECIAL, 1);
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

void mm_exit_unmap_all(struct mm_struct *mm)
{
	struct vm_area_struct *vma;

	while ((vma = mm->mmap)) {
		mm->mmap = vma->vm_next;
		if (vma->vm_ops && vma->vm_ops->close)
			vma->vm_ops->close(vma);
		anon_vma_unlink_area(vma);
		vm_area_struct_free(vma);
		mm->map_count--;
	}
	// The user half of the directory: the tables the fault path filled.
	for (unsigned long i = 0; i < pgd_index(TASK_SIZE); i++) {
		if (!pgd_none(mm->page_dir[i])) {
			pte_fragment_free(pgd_page_table(mm->page_dir[i]), 0);
			mm->page_dir[i] = 0;
		}
	}
	WARN_ON_ONCE(mm->map_count > 0);
}

void mm_stat_account(struct mm_struct *mm, unsigned long flags, long npages)
{
	mm->total_vm += (unsigned long)npages;
	if ((flags & (VM_EXEC | VM_WRITE | VM_GROWSDOWN)) == VM_EXEC)
		mm->exec_vm += (unsigned long)npages;
	else if (flags & VM_GROWSDOWN)
		mm->stack_vm += (unsigned long)npages;
	else if ((flags & (VM_WRITE | VM_SHARED | VM_GROWSDOWN)) == VM_WRITE)
		mm->data_vm += (unsigned long)npages;
}

// Least form of the fault resolver: an area with a fault operation (the
// vDSO's pages) resolves through it and the page it hands back is mapped;
// anonymous and file-backed memory come with the mapping code, so any other
// fault is a bus error.
vm_fault_t handle_mm_fault(struct vm_area_struct *vma, unsigned long address, unsigned int flags, struct pt_regs *regs)
{
	(void)regs;
	if (!vma->vm_ops || !vma->vm_ops->fault)
		return VM_FAULT_SIGBUS;
	struct vm_fault vmf = {vma, address & PAGE_MASK, vma->pgoff + ((address - vma->start) >> PAGE_SHIFT), flags,
			       nullptr};
	vm_fault_t ret = vma->vm_ops->fault(&vmf);
	if (ret & VM_FAULT_ERROR)
		return ret;
	if (vmf.page)
		return vmf_insert_pfn(vma, address, page_to_pfn(vmf.page)) & VM_FAULT_ERROR;
	return 0;
}
