// mprotect: new access bits for a range of areas, merged with neighbours
// before anything is split, and the page-table entries rewritten one table
// page at a time under a single TLB gather for the whole call.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/bitops.h>
#include <zelvo/printk.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/security.h>
#include <zelvo/syscalls.h>
#include <zelvo/maple_tree.h>
#include <arch/ptrace.h>
#include <arch/tlbflush.h>

#include "internal.h"

// Bits of a present entry that the area's protection decides.
static constexpr pte_t PTE_PROT_BITS = 0x7d7;
static_assert(PTE_PROT_BITS == (PTE_PRESENT | PTE_USER | PTE_RW | PTE_EXEC | PTE_ENDIAN | PTE_GUARDED |
				PTE_COHERENT | PTE_NO_CACHE | PTE_WRITETHRU),
	      "dirty, accessed and special survive a protection change");

bool mprotect_pte_can_be_writable(struct vm_area_struct *area, unsigned long address, pte_t entry)
{
	if (WARN_ON_ONCE(!(area->vm_flags & VM_WRITE)))
		return false;
	// A shared page written before needs no further notification.
	if (area->vm_flags & VM_SHARED)
		return entry & PTE_DIRTY;
	// A private page may be written in place only while nobody else maps it.
	struct page *page = area_normal_page(area, address, entry);
	return page && folio_test_anon(page_folio(page)) && page_flag_test(page, PG_anon_exclusive);
}

static bool change_pte_one(struct mmu_gather *tlb, struct vm_area_struct *area, unsigned long addr, pte_t *pte,
			   unsigned long cp_flags)
{
	pte_t old = READ_ONCE(*pte);

	if (pte_present(old)) {
		pte_t entry = (old & ~PTE_PROT_BITS) | area->page_prot;

		if ((cp_flags & MPROTECT_CP_TRY_WRITABLE) && !(entry & PTE_RW) &&
		    mprotect_pte_can_be_writable(area, addr, entry))
			entry |= PTE_RW;
		WRITE_ONCE(*pte, entry);
		mmu_gather_note_entry(tlb, addr);
		return true;
	}
	if (!is_swap_pte(old))
		return false;
	swp_entry_t e = pte_to_swp_entry(old);
	if (swp_type(e) == SWP_MIGRATION_WRITE) {
		struct folio *folio = page_folio(pfn_to_page(swp_offset_pfn(e)));

		// The migration holds the page locked for as long as its entries stand.
		BUG_ON(!page_flag_test(&folio->page, PG_locked));
		unsigned int type = folio_test_anon(folio) ? SWP_MIGRATION_READ_EXCLUSIVE : SWP_MIGRATION_READ;
		WRITE_ONCE(*pte, swp_entry_to_pte(swp_entry(type, swp_offset(e))));
		return true;
	}
	if (is_pte_marker_entry(e) && (cp_flags & MPROTECT_CP_UFFD_WP_RESOLVE)) {
		WRITE_ONCE(*pte, 0);
		return true;
	}
	return false;
}

long mprotect_change_ptes(struct mmu_gather *tlb, struct vm_area_struct *area, unsigned long start,
			  unsigned long end, unsigned long cp_flags)
{
	struct mm_struct *mm = area->mm;
	long pages = 0;

	WARN_ON_ONCE(cp_flags & MPROTECT_CP_PROT_NUMA);
	BUG_ON((cp_flags & MPROTECT_CP_UFFD_WP_ALL) == MPROTECT_CP_UFFD_WP_ALL);
	if (area->vm_flags & VM_EXEC)
		tlb->area_exec = 1;
	if (area->vm_flags & VM_PFNMAP)
		tlb->area_pfn = 1;
	for (unsigned long addr = start, next; addr < end; addr = next) {
		next = (addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1);
		if (!next || next > end)
			next = end;
		pmd_t *pmd = pmd_offset_of(mm, addr);
		if (pgd_none(READ_ONCE(*pmd)))
			continue;
		spinlock_t *ptl;
		pte_t *pte = pte_map_lock(mm, pmd, addr, &ptl);
		if (!pte)
			continue;
		for (unsigned long a = addr; a < next; a += PAGE_SIZE, pte++)
			pages += change_pte_one(tlb, area, a, pte, cp_flags);
		pte_unmap_unlock(pte - 1, ptl);
		cond_resched();
	}
	return pages;
}

struct vm_area_struct *area_modify_flags(struct ma_state *mas, struct vm_area_struct *prev,
					 struct vm_area_struct *area, unsigned long start, unsigned long end,
					 unsigned long newflags)
{
	unsigned long pgoff = area->page_offset + ((start - area->start) >> PAGE_SHIFT);
	struct vm_area_struct *merged =
		area_merge(mas, area->mm, prev, start, end, newflags, area->anon_vma, area->file, pgoff);
	if (merged)
		return merged;
	int err = 0;
	if (start != area->start)
		err = area_split(mas, area, start, 1);
	if (!err && end != area->end)
		err = area_split(mas, area, end, 0);
	return err ? (struct vm_area_struct *)ERR_PTR(err) : area;
}

int mprotect_apply_range(struct ma_state *mas, struct mmu_gather *tlb, struct vm_area_struct *area,
			 struct vm_area_struct **pprev, unsigned long start, unsigned long end, unsigned long newflags)
{
	struct mm_struct *mm = area->mm;
	unsigned long oldflags = area->vm_flags;
	unsigned long npages = (end - start) >> PAGE_SHIFT;
	unsigned long charged = 0;

	if (newflags == oldflags) {
		*pprev = area;
		return 0;
	}
	if (newflags & VM_WRITE) {
		if (!mmap_may_expand(mm, newflags, npages) && mmap_may_expand(mm, oldflags, npages))
			return -ENOMEM;
		// A private area written for the first time commits its pages now.
		if (!(oldflags & (VM_ACCOUNT | VM_WRITE | VM_HUGETLB | VM_SHARED | VM_NORESERVE))) {
			if (__vm_enough_memory(mm, (long)npages, cap_vm_enough_memory(mm, (long)npages)))
				return -ENOMEM;
			charged = npages;
			newflags |= VM_ACCOUNT;
		}
	}

	struct vm_area_struct *changed = area_modify_flags(mas, *pprev, area, start, end, newflags);
	if (IS_ERR(changed)) {
		*pprev = area;
		if (charged)
			vm_committed_add(-(s64)charged);
		return (int)PTR_ERR(changed);
	}
	area = changed;
	*pprev = area;

	area->vm_flags = newflags;
	bool upgrade = (area->vm_flags & VM_SHARED) ? area_wants_write_notify(area, area->page_prot)
						    : (newflags & VM_WRITE) != 0;
	area_set_page_prot(area);
	mprotect_change_ptes(tlb, area, start, end, upgrade ? MPROTECT_CP_TRY_WRITABLE : 0);

	// A locked private area that becomes writable breaks its sharing now.
	if ((oldflags & (VM_WRITE | VM_SHARED | VM_LOCKED)) == VM_LOCKED && (newflags & VM_WRITE))
		populate_area_range(area, start, end);
	mm_account_area_pages(mm, oldflags, -(long)npages);
	mm_account_area_pages(mm, newflags, (long)npages);
	return 0;
}

static unsigned long prot_to_area_flags(unsigned long prot)
{
	return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) | (prot & PROT_EXEC ? VM_EXEC : 0);
}

int mprotect_range(unsigned long start, size_t len, unsigned long prot)
{
	struct mm_struct *mm = current->mm;
	unsigned long grows = prot & (PROTF_GROW_DOWN | PROTF_GROW_UP);
	int err = 0;

	if (grows == (PROTF_GROW_DOWN | PROTF_GROW_UP))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (!len)
		return 0;
	unsigned long end = start + PAGE_ALIGN(len);
	if (end <= start)
		return -ENOMEM;
	prot &= ~grows;
	if (prot > 15)
		return -EINVAL;

	if (down_write_killable(&mm->mmap_lock))
		return -EINTR;
	struct vm_area_struct *area = find_vma_intersection(mm, start, end);
	if (!area) {
		err = -ENOMEM;
		goto out;
	}
	if (grows & PROTF_GROW_DOWN) {
		if (!(area->vm_flags & VM_GROWSDOWN)) {
			err = -EINVAL;
			goto out;
		}
		start = area->start;
	} else {
		if (area->start > start) {
			err = -ENOMEM;
			goto out;
		}
		if (grows & PROTF_GROW_UP) {
			err = -EINVAL;
			goto out;
		}
	}

	{
		struct vm_area_struct *prev;
		if (area->start < start)
			prev = area;
		else
			area_find_with_prev(mm, area->start, &prev);
		unsigned long reqflags = prot_to_area_flags(prot);
		if ((current->personality & READ_IMPLIES_EXEC) && (prot & PROT_READ))
			reqflags |= VM_EXEC;
		bool deny_wx = test_bit(MMF_HAS_MDWE, &mm->mm_flags);

		struct mmu_gather tlb;
		mmu_gather_begin(&tlb, mm);
		unsigned long nstart = start;
		while (area && area->start < end) {
			if (area->start > nstart) {
				err = -ENOMEM;
				break;
			}
			unsigned long newflags = reqflags;
			// Read-implies-exec only where exec may be had.
			if ((newflags & VM_EXEC) && !(prot & PROT_EXEC) && !(area->vm_flags & VM_MAYEXEC))
				newflags &= ~VM_EXEC;
			newflags |= area->vm_flags & ~VM_ACCESS_FLAGS;
			if ((newflags & ~(newflags >> 4)) & VM_ACCESS_FLAGS) {
				err = -EACCES;
				break;
			}
			if (deny_wx && (newflags & VM_EXEC) &&
			    ((newflags & VM_WRITE) || !(area->vm_flags & VM_EXEC))) {
				err = -EACCES;
				break;
			}
			unsigned long tmp = min(end, area->end);
			if (area->ops && area->ops->mprotect) {
				err = area->ops->mprotect(area, nstart, tmp, newflags);
				if (err)
					break;
			}
			MA_STATE(mas, &mm->area_tree, nstart, nstart);
			err = mprotect_apply_range(&mas, &tlb, area, &prev, nstart, tmp, newflags);
			if (err)
				break;
			nstart = tmp;
			if (nstart >= end)
				break;
			area = find_vma(mm, nstart);
		}
		mmu_gather_finish(&tlb);
		if (!err && nstart < end)
			err = -ENOMEM;
	}
out:
	up_write(&mm->mmap_lock);
	return err;
}

long sys_mprotect(struct pt_regs *regs)
{
	return mprotect_range(regs->gpr[3], regs->gpr[4], regs->gpr[5]);
}
