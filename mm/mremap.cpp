// mremap: shrink a mapping, grow it in place, or move it together with its
// page-table entries (no page is copied). The page-table move also shifts
// the new stack at exec.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/sched.h>
#include <zelvo/security.h>
#include <zelvo/maple_tree.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>
#include <arch/layout.h>
#include <arch/tlbflush.h>

static int mremap_charge(struct mm_struct *mm, unsigned long pages)
{
	return __vm_enough_memory(mm, (long)pages, cap_vm_enough_memory(mm, (long)pages));
}

static unsigned long area_offset_at(struct vm_area_struct *area, unsigned long addr)
{
	return area->page_offset + ((addr - area->start) >> PAGE_SHIFT);
}

/* ---- Moving page-table entries ------------------------------------------------ */

static void mremap_rmap_lock(struct vm_area_struct *area)
{
	if (area->file)
		down_write(&area->file->f_mapping->i_mmap_rwsem);
	if (area->anon_vma)
		down_write(&area->anon_vma->root->rwsem);
}

static void mremap_rmap_unlock(struct vm_area_struct *area)
{
	if (area->anon_vma)
		up_write(&area->anon_vma->root->rwsem);
	if (area->file)
		up_write(&area->file->f_mapping->i_mmap_rwsem);
}

// One step inside a single page table of each side.
static void mremap_move_ptes(struct vm_area_struct *area, pmd_t *old_pmd, unsigned long old_addr,
			     unsigned long old_end, pmd_t *new_pmd, unsigned long new_addr, bool need_rmap_locks)
{
	struct mm_struct *mm = area->mm;
	bool flush = false;
	spinlock_t *ptl;

	if (need_rmap_locks)
		mremap_rmap_lock(area);
	pte_t *old_pte = pte_map_lock(mm, old_pmd, old_addr, &ptl);
	if (old_pte) {
		// One lock guards every table of the space: the new table is covered too.
		pte_t *new_pte = pte_map_nolock(new_pmd, new_addr, nullptr);
		for (unsigned long a = old_addr; a < old_end; a += PAGE_SIZE, old_pte++, new_pte++) {
			pte_t entry = READ_ONCE(*old_pte);

			if (pte_none(entry))
				continue;
			WRITE_ONCE(*old_pte, 0);
			if (pte_present(entry))
				flush = true;
			WRITE_ONCE(*new_pte, entry);
		}
		if (flush)
			flush_tlb_range(area, old_addr, old_end);
		spin_unlock(ptl);
	}
	if (need_rmap_locks)
		mremap_rmap_unlock(area);
}

unsigned long mremap_move_page_tables(struct vm_area_struct *area, unsigned long old_addr,
				      struct vm_area_struct *new_area, unsigned long new_addr, unsigned long len,
				      bool need_rmap_locks)
{
	struct mm_struct *mm = area->mm;
	unsigned long old_end = old_addr + len;
	unsigned long start = old_addr;

	(void)new_area;
	if (!len)
		return 0;
	for (unsigned long extent; old_addr < old_end; old_addr += extent, new_addr += extent) {
		cond_resched();
		// Steps never cross a page table of either side.
		extent = PGDIR_SIZE - (old_addr & (PGDIR_SIZE - 1));
		extent = min(extent, PGDIR_SIZE - (new_addr & (PGDIR_SIZE - 1)));
		extent = min(extent, old_end - old_addr);
		pmd_t *old_pmd = pmd_offset_of(mm, old_addr);
		if (pgd_none(READ_ONCE(*old_pmd)))
			continue;
		pmd_t *new_pmd = pmd_offset_of(mm, new_addr);
		if (pgd_none(READ_ONCE(*new_pmd)) && pte_table_alloc(mm, new_pmd))
			break;
		mremap_move_ptes(area, old_pmd, old_addr, old_addr + extent, new_pmd, new_addr, need_rmap_locks);
	}
	return old_addr - start;
}

/* ---- The destination area ---------------------------------------------------------- */

struct vm_area_struct *area_copy_for_move(struct vm_area_struct **areap, unsigned long addr, unsigned long len,
					  unsigned long pgoff, bool *need_rmap_locks)
{
	struct vm_area_struct *area = *areap;
	struct mm_struct *mm = area->mm;
	unsigned long area_start = area->start, area_pgoff = area->page_offset;

	// An anonymous area that never had pages: nothing depends on its offset yet.
	if (vma_is_anonymous(area) && !area->anon_vma)
		pgoff = addr >> PAGE_SHIFT;
	struct vm_area_struct *prev;
	struct vm_area_struct *next = area_find_with_prev(mm, addr, &prev);
	if (next && next->start < addr + len)
		return nullptr;

	MA_STATE(mas, &mm->area_tree, addr, addr);
	struct vm_area_struct *merged =
		area_merge(&mas, mm, prev, addr, addr + len, area->vm_flags, area->anon_vma, area->file, pgoff);
	if (merged) {
		if (area_start >= merged->start && area_start < merged->end)
			*areap = merged;
		*need_rmap_locks = merged->page_offset <= area_pgoff;
		return merged;
	}

	struct vm_area_struct *copy = vm_area_struct_dup(area);
	if (!copy)
		return nullptr;
	copy->start = addr;
	copy->end = addr + len;
	copy->page_offset = pgoff;
	if (anon_vma_copy_area_links(copy, area)) {
		vm_area_struct_free(copy);
		return nullptr;
	}
	if (copy->file)
		get_file(copy->file);
	if (copy->ops && copy->ops->open)
		copy->ops->open(copy);
	if (area_tree_link(mm, copy)) {
		if (copy->ops && copy->ops->close)
			copy->ops->close(copy);
		copy->ops = &vma_dummy_ops;
		if (copy->file)
			fput(copy->file);
		anon_vma_unlink_area(copy);
		vm_area_struct_free(copy);
		return nullptr;
	}
	*need_rmap_locks = false;
	return copy;
}

/* ---- Moving a mapping ----------------------------------------------------------------- */

unsigned long mremap_move_area(struct vm_area_struct *area, unsigned long old_addr, unsigned long old_len,
			       unsigned long new_len, unsigned long new_addr, bool *locked, unsigned long flags)
{
	struct mm_struct *mm = area->mm;
	unsigned long vm_flags = area->vm_flags;
	bool need_rmap_locks;
	long err = 0;

	if (mm->area_count >= max_map_count - 3)
		return (unsigned long)-ENOMEM;
	unsigned long to_account = (flags & REMAPF_KEEP_OLD) ? new_len : new_len - old_len;
	if (area->ops && area->ops->may_split) {
		if (area->start != old_addr)
			err = area->ops->may_split(area, old_addr);
		if (!err && area->end != old_addr + old_len)
			err = area->ops->may_split(area, old_addr + old_len);
		if (err)
			return (unsigned long)err;
	}
	if (vm_flags & VM_ACCOUNT) {
		if (mremap_charge(mm, to_account >> PAGE_SHIFT))
			return (unsigned long)-ENOMEM;
	}

	struct vm_area_struct *new_area =
		area_copy_for_move(&area, new_addr, new_len, area_offset_at(area, old_addr), &need_rmap_locks);
	if (!new_area) {
		if (vm_flags & VM_ACCOUNT)
			vm_committed_add(-(long)(to_account >> PAGE_SHIFT));
		return (unsigned long)-ENOMEM;
	}

	unsigned long moved = mremap_move_page_tables(area, old_addr, new_area, new_addr, old_len, need_rmap_locks);
	if (moved < old_len)
		err = -ENOMEM;
	else if (area->ops && area->ops->mremap)
		err = area->ops->mremap(new_area);
	if (err) {
		// Put the entries back and unmap the new area instead of the old.
		mremap_move_page_tables(new_area, new_addr, area, old_addr, moved, true);
		area = new_area;
		old_len = new_len;
		old_addr = new_addr;
		new_addr = (unsigned long)err;
	}

	bool piece_below = false, piece_above = false;
	if ((vm_flags & VM_ACCOUNT) && !(flags & REMAPF_KEEP_OLD)) {
		// The unmap must not return the charge the moved pages still hold.
		area->vm_flags &= ~VM_ACCOUNT;
		piece_below = old_addr > area->start;
		piece_above = old_addr + old_len < area->end;
	}

	unsigned long peak = mm->vm_peak;
	mm_account_area_pages(mm, vm_flags, (long)(new_len >> PAGE_SHIFT));

	if (!err && (flags & REMAPF_KEEP_OLD)) {
		area->vm_flags &= ~VM_LOCKED_MASK;
		// Its pages moved: the old area's links are no longer needed.
		if (new_area != area && area->start == old_addr && area->end == old_addr + old_len)
			anon_vma_unlink_area(area);
		return new_addr;
	}

	if (mmap_do_munmap(mm, old_addr, old_len) < 0) {
		// The split failed: at least keep the charges right.
		if (vm_flags & VM_ACCOUNT)
			vm_committed_add((long)(old_len >> PAGE_SHIFT));
		piece_below = piece_above = false;
	}
	if (vm_flags & VM_LOCKED) {
		mm->locked_pages += new_len >> PAGE_SHIFT;
		*locked = true;
	}
	mm->vm_peak = peak;
	if (piece_below) {
		struct vm_area_struct *below = vma_lookup(mm, old_addr - 1);
		if (below)
			below->vm_flags |= VM_ACCOUNT;
	}
	if (piece_above) {
		struct vm_area_struct *above = vma_lookup(mm, old_addr + old_len);
		if (above)
			above->vm_flags |= VM_ACCOUNT;
	}
	return new_addr;
}

struct vm_area_struct *mremap_check_area(unsigned long addr, unsigned long old_len, unsigned long new_len,
					 unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *area = vma_lookup(mm, addr);

	if (!area)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	// A second mapping of the same pages needs something both can share.
	if (!old_len && !(area->vm_flags & (VM_SHARED | VM_MAYSHARE))) {
		pr_warn_once("mmap: %s (%d): attempted to duplicate a private mapping with mremap.  This is not "
			     "supported.\n",
			     current->command_name, task_pid_nr(current));
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	}
	if ((flags & REMAPF_KEEP_OLD) && (area->vm_flags & (VM_DONTEXPAND | VM_PFNMAP)))
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (old_len > area->end - addr)
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (old_len == new_len)
		return area;
	unsigned long pgoff = area_offset_at(area, addr);
	if (pgoff + (new_len >> PAGE_SHIFT) < pgoff)
		return (struct vm_area_struct *)ERR_PTR(-EINVAL);
	if (area->vm_flags & (VM_DONTEXPAND | VM_PFNMAP))
		return (struct vm_area_struct *)ERR_PTR(-EFAULT);
	if (!mlock_limit_allows(mm, area->vm_flags, new_len - old_len))
		return (struct vm_area_struct *)ERR_PTR(-EAGAIN);
	if (!mmap_may_expand(mm, area->vm_flags, (new_len - old_len) >> PAGE_SHIFT))
		return (struct vm_area_struct *)ERR_PTR(-ENOMEM);
	return area;
}

// Move to a place the caller names (REMAPF_FIXED) or one chosen for it.
static unsigned long mremap_to(unsigned long addr, unsigned long old_len, unsigned long new_addr,
			       unsigned long new_len, bool *locked, unsigned long flags)
{
	struct mm_struct *mm = current->mm;
	long ret;

	if (new_addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	if (new_len > TASK_SIZE || new_addr > TASK_SIZE - new_len)
		return (unsigned long)-EINVAL;
	if (addr + old_len > new_addr && new_addr + new_len > addr)
		return (unsigned long)-EINVAL;
	// Room for both areas to be split in three.
	if (mm->area_count + 2 >= max_map_count - 3)
		return (unsigned long)-ENOMEM;
	if (flags & REMAPF_FIXED) {
		ret = mmap_do_munmap(mm, new_addr, new_len);
		if (ret)
			return (unsigned long)ret;
	}
	if (old_len > new_len) {
		ret = mmap_do_munmap(mm, addr + new_len, old_len - new_len);
		if (ret)
			return (unsigned long)ret;
		old_len = new_len;
	}
	struct vm_area_struct *area = mremap_check_area(addr, old_len, new_len, flags);
	if (IS_ERR(area))
		return (unsigned long)PTR_ERR(area);
	if ((flags & REMAPF_KEEP_OLD) && !mmap_may_expand(mm, area->vm_flags, old_len >> PAGE_SHIFT))
		return (unsigned long)-ENOMEM;
	unsigned long map_flags = ((flags & REMAPF_FIXED) ? MAP_FIXED : 0) | ((area->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0);
	unsigned long got = get_unmapped_area(area->file, new_addr, new_len, area_offset_at(area, addr), map_flags);
	if (IS_ERR_VALUE(got))
		return got;
	if (!(flags & REMAPF_FIXED))
		new_addr = got;
	return mremap_move_area(area, addr, old_len, new_len, new_addr, locked, flags);
}

static bool area_can_grow_in_place(struct vm_area_struct *area, unsigned long delta)
{
	unsigned long end = area->end + delta;

	if (end < area->end)
		return false;
	if (find_vma_intersection(area->mm, area->end, end))
		return false;
	return !IS_ERR_VALUE(get_unmapped_area(nullptr, area->start, end - area->start, 0, MAP_FIXED));
}

static unsigned long mremap_grow_in_place(struct vm_area_struct *area, unsigned long addr, unsigned long old_len,
					  unsigned long new_len, bool *locked)
{
	struct mm_struct *mm = area->mm;
	unsigned long pages = (new_len - old_len) >> PAGE_SHIFT;
	bool charged = false;

	if (area->vm_flags & VM_ACCOUNT) {
		if (mremap_charge(mm, pages))
			return (unsigned long)-ENOMEM;
		charged = true;
	}
	MA_STATE(mas, &mm->area_tree, area->end, area->end);
	struct vm_area_struct *grown = area_merge(&mas, mm, area, addr + old_len, addr + new_len, area->vm_flags,
						  area->anon_vma, area->file, area_offset_at(area, area->end));
	if (!grown) {
		if (charged)
			vm_committed_add(-(long)pages);
		return (unsigned long)-ENOMEM;
	}
	mm_account_area_pages(mm, grown->vm_flags, (long)pages);
	if (grown->vm_flags & VM_LOCKED) {
		mm->locked_pages += pages;
		*locked = true;
	}
	return addr;
}

unsigned long sys_mremap_entry(unsigned long addr, unsigned long old_len, unsigned long new_len,
			       unsigned long flags, unsigned long new_addr)
{
	struct mm_struct *mm = current->mm;
	bool locked = false;
	unsigned long ret;

	if (flags & ~(REMAPF_MAY_MOVE | REMAPF_FIXED | REMAPF_KEEP_OLD))
		return (unsigned long)-EINVAL;
	if ((flags & REMAPF_FIXED) && !(flags & REMAPF_MAY_MOVE))
		return (unsigned long)-EINVAL;
	if ((flags & REMAPF_KEEP_OLD) && (!(flags & REMAPF_MAY_MOVE) || old_len != new_len))
		return (unsigned long)-EINVAL;
	if (addr & ~PAGE_MASK)
		return (unsigned long)-EINVAL;
	old_len = PAGE_ALIGN(old_len);
	new_len = PAGE_ALIGN(new_len);
	if (!new_len)
		return (unsigned long)-EINVAL;

	if (down_write_killable(&mm->mmap_lock))
		return (unsigned long)-EINTR;
	if (!vma_lookup(mm, addr)) {
		ret = (unsigned long)-EFAULT;
		goto out;
	}
	if (flags & (REMAPF_FIXED | REMAPF_KEEP_OLD)) {
		ret = mremap_to(addr, old_len, new_addr, new_len, &locked, flags);
		goto out;
	}
	if (old_len >= new_len) {
		if (old_len == new_len) {
			ret = addr;
			goto out;
		}
		int err = mmap_munmap_range(mm, addr + new_len, old_len - new_len, true);
		if (!err)
			return addr;
		ret = (unsigned long)(long)err;
		goto out;
	}
	{
		struct vm_area_struct *area = mremap_check_area(addr, old_len, new_len, flags);
		if (IS_ERR(area)) {
			ret = (unsigned long)PTR_ERR(area);
			goto out;
		}
		if (old_len == area->end - addr && area_can_grow_in_place(area, new_len - old_len)) {
			ret = mremap_grow_in_place(area, addr, old_len, new_len, &locked);
			new_addr = addr;
			goto out;
		}
		if (!(flags & REMAPF_MAY_MOVE)) {
			ret = (unsigned long)-ENOMEM;
			goto out;
		}
		unsigned long map_flags = (area->vm_flags & VM_MAYSHARE) ? MAP_SHARED : 0;
		new_addr = get_unmapped_area(area->file, 0, new_len, area_offset_at(area, addr), map_flags);
		if (IS_ERR_VALUE(new_addr)) {
			ret = new_addr;
			goto out;
		}
		ret = mremap_move_area(area, addr, old_len, new_len, new_addr, &locked, flags);
	}
out:
	if (IS_ERR_VALUE(ret) || (ret & ~PAGE_MASK))
		locked = false;
	up_write(&mm->mmap_lock);
	if (locked && new_len > old_len)
		mm_populate_range(ret + old_len, new_len - old_len);
	return ret;
}

long sys_mremap(struct pt_regs *regs)
{
	return (long)sys_mremap_entry(regs->gpr[3], regs->gpr[4], regs->gpr[5], regs->gpr[6], regs->gpr[7]);
}
