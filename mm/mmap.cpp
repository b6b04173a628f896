// Address-space areas, least form: a list in address order per address
// space, free space found top-down below the mapping base, and areas of
// kernel-provided pages (the vDSO) with their fault and move operations.
// The address-space records replace the list with their own trees.
#include <zelvo/kernel.h>
#include <zelvo/err.h>
#include <zelvo/errno.h>
#include <zelvo/mm.h>
#include <zelvo/sched.h>
#include <zelvo/slab.h>
#include <zelvo/rwsem.h>
#include <arch/layout.h>
#include <arch/pgtable.h>
#include <zelvo/init.h>
#include <zelvo/parse_integer.h>
#include <zelvo/pfn.h>

struct vm_area_struct *find_vma(struct mm_struct *mm, unsigned long addr)
{
	for (struct vm_area_struct *vma = mm->mmap; vma; vma = vma->vm_next)
		if (addr < vma->end)
			return vma;
	return nullptr;
}

static bool range_free(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	struct vm_area_struct *vma = find_vma(mm, addr);

	return !vma || addr + len <= vma->start;
}

unsigned long get_unmapped_area(struct file *file, unsigned long addr, unsigned long len, unsigned long pgoff,
				unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	unsigned long top = mm->mmap_base ? mm->mmap_base : TASK_SIZE;
	unsigned long found = (unsigned long)-ENOMEM;
	unsigned long low = PAGE_SIZE;

	len = PAGE_ALIGN(len);
	if (!len || len > top - low)
		return (unsigned long)-ENOMEM;
	addr = PAGE_ALIGN(addr);
	if (addr && addr <= TASK_SIZE - len && range_free(mm, addr, len))
		return addr;
	// The highest gap below top that holds len: gaps come in address order.
	for (struct vm_area_struct *vma = mm->mmap;; vma = vma->vm_next) {
		unsigned long gap_end = vma ? min(vma->start, top) : top;

		if (gap_end > low && gap_end - low >= len)
			found = gap_end - len;
		if (!vma || vma->start >= top)
			break;
		low = max(low, vma->end);
	}
	return found;
}

static vm_fault_t special_mapping_fault(struct vm_fault *vmf)
{
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)vmf->vma->vm_private_data;

	if (sm->fault)
		return sm->fault(sm, vmf->vma, vmf);
	for (unsigned long i = 0; sm->pages && sm->pages[i]; i++) {
		if (i == vmf->pgoff) {
			vmf->page = sm->pages[i];
			return 0;
		}
	}
	return VM_FAULT_SIGBUS;
}

static int special_mapping_mremap(struct vm_area_struct *new_vma)
{
	const struct vm_special_mapping *sm = (const struct vm_special_mapping *)new_vma->vm_private_data;

	return sm->mremap ? sm->mremap(sm, new_vma) : 0;
}

static const struct vm_operations_struct special_mapping_vmops = {
	.fault = special_mapping_fault,
	.mremap = special_mapping_mremap,
};

struct vm_area_struct *special_mapping_install(struct mm_struct *mm, unsigned long addr, unsigned long len,
					       unsigned long vm_flags, const struct vm_special_mapping *spec)
{
	if (!len || (addr | len) & ~PAGE_MASK || addr + len > TASK_SIZE || addr + len < addr)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (!range_free(mm, addr, len))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	struct vm_area_struct *vma = (struct vm_area_struct *)kzalloc(sizeof(*vma), GFP_KERNEL);
	if (!vma)
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	vma->start = addr;
	vma->end = addr + len;
	vma->mm = mm;
	vma->vm_flags = vm_flags;
	vma->page_prot = vm_get_page_prot(vm_flags);
	vma->vm_ops = &special_mapping_vmops;
	vma->vm_private_data = (void *)spec;

	struct vm_area_struct **link = &mm->mmap;
	while (*link && (*link)->start < addr)
		link = &(*link)->vm_next;
	vma->vm_next = *link;
	*link = vma;
	return vma;
}

// Removes the areas that lie inside the range; part of an area is not cut.
int mapping_unmap(struct mm_struct *mm, unsigned long addr, unsigned long len)
{
	unsigned long end = addr + PAGE_ALIGN(len);

	if (addr & ~PAGE_MASK || end < addr)
		return -EINVAL;
	for (struct vm_area_struct **link = &mm->mmap; *link;) {
		struct vm_area_struct *vma = *link;

		if (vma->start >= addr && vma->end <= end) {
			*link = vma->vm_next;
			kfree(vma);
		} else {
			link = &vma->vm_next;
		}
	}
	return 0;
}

// The gap kept below a growing stack, in bytes ("stack_guard_gap=" in pages).
unsigned long stack_guard_gap = 256UL << PAGE_SHIFT;

static int cmdline_parse_stack_guard_gap(char *p)
{
	char *endptr;
	unsigned long val = simple_strtoul(p, &endptr, 10);
	if (!*endptr)
		stack_guard_gap = val << PAGE_SHIFT;
	return 1;
}
boot_switch(stack_guard_gap, cmdline_parse_stack_guard_gap);

// The fault path's lookup. Stacks that grow down come with the mapping
// calls; an address below every area's start finds nothing.
struct vm_area_struct *mm_lock_and_find_area(struct mm_struct *mm, unsigned long addr, struct pt_regs *regs)
{
	(void)regs;
	down_read(&mm->mmap_lock);
	struct vm_area_struct *vma = find_vma(mm, addr);
	if (!vma || addr < vma->start) {
		up_read(&mm->mmap_lock);
		return nullptr;
	}
	return vma;
}
