// Usage advice on a range: area flags (access pattern, fork and dump
// behaviour), or work on the range's pages (discard, lazy free,
// read-ahead, hole punching, deactivation, page-out, pre-faulting); and
// the same advice given to another process's memory.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/err.h>
#include <zelvo/bug.h>
#include <zelvo/printk.h>
#include <zelvo/fs.h>
#include <zelvo/blkdev.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/rmap.h>
#include <zelvo/swap.h>
#include <zelvo/gup.h>
#include <zelvo/uio.h>
#include <zelvo/slab.h>
#include <zelvo/sched.h>
#include <zelvo/sched/signal.h>
#include <zelvo/sched/task.h>
#include <zelvo/security.h>
#include <zelvo/capability.h>
#include <zelvo/pid.h>
#include <zelvo/maple_tree.h>
#include <zelvo/syscalls.h>
#include <zelvo/shmem_fs.h>
#include <arch/ptrace.h>

#include "internal.h"

static bool madvise_advice_valid(int advice)
{
	switch (advice) {
	case ADV_NORMAL:
	case ADV_RANDOM:
	case ADV_SEQUENTIAL:
	case ADV_WILL_NEED:
	case ADV_DROP:
	case ADV_LAZY_FREE:
	case ADV_PUNCH_HOLE:
	case ADV_NO_FORK_COPY:
	case ADV_FORK_COPY:
	case ADV_NO_CORE_DUMP:
	case ADV_CORE_DUMP:
	case ADV_WIPE_ON_FORK:
	case ADV_KEEP_ON_FORK:
	case ADV_COLD:
	case ADV_PAGE_OUT:
	case ADV_PREFAULT_READ:
	case ADV_PREFAULT_WRITE:
	case ADV_DROP_LOCKED:
		return true;
	default:
		return false;
	}
}

// Advice that changes area flags needs the lock for writing.
static bool madvise_needs_write_lock(int advice)
{
	switch (advice) {
	case ADV_NORMAL:
	case ADV_RANDOM:
	case ADV_SEQUENTIAL:
	case ADV_NO_FORK_COPY:
	case ADV_FORK_COPY:
	case ADV_NO_CORE_DUMP:
	case ADV_CORE_DUMP:
	case ADV_WIPE_ON_FORK:
	case ADV_KEEP_ON_FORK:
		return true;
	default:
		return false;
	}
}

/* ---- Flag advice ------------------------------------------------------------ */

static int madvise_flag_advice(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct **pprev,
			       unsigned long start, unsigned long end, int advice)
{
	unsigned long flags = area->vm_flags;

	switch (advice) {
	case ADV_NORMAL:
		flags &= ~(VM_SEQ_READ | VM_RAND_READ);
		break;
	case ADV_RANDOM:
		flags = (flags & ~VM_SEQ_READ) | VM_RAND_READ;
		break;
	case ADV_SEQUENTIAL:
		flags = (flags & ~VM_RAND_READ) | VM_SEQ_READ;
		break;
	case ADV_NO_FORK_COPY:
		flags |= VM_DONTCOPY;
		break;
	case ADV_FORK_COPY:
		if (flags & VM_IO)
			return -EINVAL;
		flags &= ~VM_DONTCOPY;
		break;
	case ADV_NO_CORE_DUMP:
		flags |= VM_DONTDUMP;
		break;
	case ADV_CORE_DUMP:
		if (flags & VM_SPECIAL)
			return -EINVAL;
		flags &= ~VM_DONTDUMP;
		break;
	case ADV_WIPE_ON_FORK:
		// Only private anonymous memory can be wiped in the child.
		if (area->file || (flags & VM_SHARED))
			return -EINVAL;
		flags |= VM_WIPEONFORK;
		break;
	case ADV_KEEP_ON_FORK:
		flags &= ~VM_WIPEONFORK;
		break;
	}
	if (flags == area->vm_flags) {
		*pprev = area;
		return 0;
	}
	MA_STATE(mas, &mm->area_tree, start, start);
	struct vm_area_struct *changed = area_modify_flags(&mas, *pprev, area, start, end, flags);
	if (IS_ERR(changed)) {
		*pprev = area;
		// A split that found no memory may succeed later.
		return PTR_ERR(changed) == -ENOMEM ? -EAGAIN : (int)PTR_ERR(changed);
	}
	area = changed;
	*pprev = area;
	area->vm_flags = flags;
	return 0;
}

/* ---- Lazy free ---------------------------------------------------------------- */

struct madvise_walk {
	struct mmu_gather *tlb;
	int advice;
	bool anon_only;
	long swap_freed;
	/* Page-out: the folios taken off their lists for reclaim. */
	struct list_head *folio_list;
};

static int madvise_free_pte(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	(void)next;
	auto *w = (struct madvise_walk *)walk->private_data;
	struct vm_area_struct *area = walk->vma;
	pte_t entry = READ_ONCE(*pte);

	if (pte_none(entry))
		return 0;
	if (!pte_present(entry)) {
		swp_entry_t e = pte_to_swp_entry(entry);
		if (is_pte_marker_entry(e)) {
			if (swp_offset(e) & PTE_MARKER_POISONED)
				WRITE_ONCE(*pte, 0);
		} else if (!is_migration_entry(e)) {
			swap_free_entry_and_cache(e);
			WRITE_ONCE(*pte, 0);
			w->swap_freed++;
		}
		return 0;
	}
	struct folio *folio = area_normal_folio(area, addr, entry);
	// Large folios would have to be split first; they keep their contents.
	if (!folio || folio_test_large(folio))
		return 0;
	if (page_flag_test(&folio->page, PG_swapcache) || page_flag_test(&folio->page, PG_dirty)) {
		if (!folio_trylock(folio))
			return 0;
		if (folio_count_mappings(folio) != 1) {
			folio_unlock(folio);
			return 0;
		}
		if (page_flag_test(&folio->page, PG_swapcache)) {
			if (!folio_release_swap_slot(folio)) {
				folio_unlock(folio);
				return 0;
			}
		}
		page_flag_clear(&folio->page, PG_dirty);
		folio_unlock(folio);
	}
	if (entry & (PTE_ACCESSED | PTE_DIRTY)) {
		WRITE_ONCE(*pte, entry & ~(pte_t)(PTE_ACCESSED | PTE_DIRTY));
		mmu_gather_note_entry(w->tlb, addr);
	}
	lru_lazyfree_folio(folio);
	return 0;
}

static const struct page_walk_ops madvise_free_ops = {
	.on_pte = madvise_free_pte,
	.lock_mode = PGWALK_RDLOCK,
};

static int madvise_lazy_free(struct vm_area_struct *area, unsigned long start, unsigned long end)
{
	struct mm_struct *mm = area->mm;
	struct mmu_gather tlb;
	struct madvise_walk w = { .tlb = &tlb };

	start = max(start, area->start);
	end = min(end, area->end);
	if (start >= end)
		return 0;
	lru_drain_local();
	mmu_gather_begin(&tlb, mm);
	mm_rss_peak_update(mm);
	page_walk_range(mm, start, end, &madvise_free_ops, &w);
	mmu_gather_finish(&tlb);
	if (w.swap_freed)
		atomic_long_sub(w.swap_freed, &mm->rss_counters[MM_SWAPENTS]);
	return 0;
}

/* ---- Cold and page-out ---------------------------------------------------------- */

static int madvise_cold_or_pageout_pte(pte_t *pte, unsigned long addr, unsigned long next,
				       struct page_walk_state *walk)
{
	(void)next;
	auto *w = (struct madvise_walk *)walk->private_data;
	pte_t entry = READ_ONCE(*pte);

	if (fatal_signal_pending(current))
		return -EINTR;
	if (!pte_present(entry))
		return 0;
	struct folio *folio = area_normal_folio(walk->vma, addr, entry);
	if (!folio || folio_test_large(folio))
		return 0;
	// Only folios on a list and mapped here alone are worth moving.
	if (!page_flag_test(&folio->page, PG_lru) || folio_count_mappings(folio) != 1)
		return 0;
	if (w->anon_only && !folio_test_anon(folio))
		return 0;
	if (entry & PTE_ACCESSED) {
		WRITE_ONCE(*pte, entry & ~(pte_t)PTE_ACCESSED);
		mmu_gather_note_entry(w->tlb, addr);
	}
	page_flag_clear(&folio->page, PG_referenced);
	if (page_flag_test(&folio->page, PG_active))
		page_flag_set(&folio->page, PG_workingset);
	if (w->advice == ADV_PAGE_OUT) {
		// Reclaimed after the walk, once the page-table lock is dropped.
		if (folio_isolate_from_lru(folio))
			list_add(&folio->page.lru, w->folio_list);
		return 0;
	}
	lru_deactivate_folio(folio);
	return 0;
}

static const struct page_walk_ops madvise_cold_ops = {
	.on_pte = madvise_cold_or_pageout_pte,
	.lock_mode = PGWALK_RDLOCK,
};

static int madvise_cold_or_pageout(struct vm_area_struct *area, unsigned long start, unsigned long end, int advice)
{
	struct mmu_gather tlb;
	struct madvise_walk w = { .tlb = &tlb, .advice = advice };

	if (area->vm_flags & (VM_LOCKED | VM_PFNMAP | VM_HUGETLB))
		return -EINVAL;
	if (advice == ADV_PAGE_OUT && area->ops) {
		// Page cache of a file the caller could not write stays put;
		// shared anonymous memory is the caller's own.
		if (!area->file || !(shmem_vma_is_anon(area) || file_page_state_visible(area->file))) {
			if (area->vm_flags & VM_MAYSHARE)
				return 0;
			w.anon_only = true;
		}
	}
	LIST_HEAD(folio_list);
	w.folio_list = &folio_list;
	lru_drain_local();
	mmu_gather_begin(&tlb, area->mm);
	int err = page_walk_range(area->mm, start, end, &madvise_cold_ops, &w);
	mmu_gather_finish(&tlb);
	if (!list_empty(&folio_list))
		reclaim_isolated_folios(&folio_list);
	return err == -EINTR ? err : 0;
}

/* ---- File advice that drops the lock ---------------------------------------------- */

static loff_t area_file_offset(struct vm_area_struct *area, unsigned long addr)
{
	return (loff_t)(addr - area->start) + ((loff_t)area->page_offset << PAGE_SHIFT);
}

static void madvise_swapin_range(struct vm_area_struct *area, unsigned long start, unsigned long end)
{
	struct swap_iocb *plug = nullptr;

	for (unsigned long addr = start; addr < end; addr += PAGE_SIZE) {
		pmd_t *pmd = pmd_offset_of(area->mm, addr);
		if (pgd_none(*pmd)) {
			addr = ((addr + PGDIR_SIZE) & ~(PGDIR_SIZE - 1)) - PAGE_SIZE;
			continue;
		}
		pte_t *pte = pte_map_nolock(pmd, addr, nullptr);
		if (!pte)
			continue;
		pte_t v = READ_ONCE(*pte);
		if (pte_none(v) || pte_present(v))
			continue;
		swp_entry_t entry = pte_to_swp_entry(v);
		if (non_swap_entry(entry))
			continue;
		struct page *page = swap_cache_read_async(entry, GFP_HIGHUSER_MOVABLE, area, addr, &plug);
		if (page)
			put_page(page);
	}
	swap_read_flush_batch(plug);
}

static int madvise_will_need(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct **pprev,
			     unsigned long start, unsigned long end)
{
	struct file *file = area->file;

	*pprev = area;
	// Anonymous pages in swap are read back into the swap cache.
	if (!file) {
		madvise_swapin_range(area, start, end);
		lru_drain_local();
		return 0;
	}
	*pprev = nullptr;
	get_file(file);
	up_read(&mm->mmap_lock);
	vfs_fadvise(file, area_file_offset(area, start), (loff_t)(end - start), POSIX_FADV_WILLNEED);
	fput(file);
	down_read(&mm->mmap_lock);
	return 0;
}

static int madvise_punch_hole(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct **pprev,
			      unsigned long start, unsigned long end)
{
	struct file *file = area->file;

	*pprev = nullptr;
	if (area->vm_flags & VM_LOCKED)
		return -EINVAL;
	if (!file || !file->f_mapping || !file->f_mapping->host)
		return -EINVAL;
	if ((area->vm_flags & (VM_SHARED | VM_MAYWRITE)) != (VM_SHARED | VM_MAYWRITE))
		return -EACCES;
	loff_t offset = area_file_offset(area, start);
	get_file(file);
	up_read(&mm->mmap_lock);
	int err = vfs_fallocate(file, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, offset, (loff_t)(end - start));
	fput(file);
	down_read(&mm->mmap_lock);
	return err;
}

/* ---- Pre-faulting --------------------------------------------------------------- */

static int madvise_prefault(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct **pprev,
			    unsigned long start, unsigned long end, int advice)
{
	bool write = advice == ADV_PREFAULT_WRITE;

	*pprev = nullptr;
	while (start < end) {
		if (!area || start >= area->end) {
			area = vma_lookup(mm, start);
			if (!area)
				return -ENOMEM;
		}
		unsigned long tmp = min(end, area->end);
		int locked = 1;
		long ret = fault_in_range_populate(mm, start, tmp, write, &locked);
		if (!locked) {
			// Population let the lock go: take it again and look the area up afresh.
			down_read(&mm->mmap_lock);
			area = nullptr;
			*pprev = nullptr;
		}
		if (ret < 0) {
			switch (ret) {
			case -EINTR:
			case -EINVAL:
			case -EFAULT:
			case -EHWPOISON:
				return (int)ret;
			case -ENOMEM:
				return -ENOMEM;
			default:
				pr_warn_once("%s: unhandled return value: %ld\n", "madvise_populate", ret);
				return -ENOMEM;
			}
		}
		// Population faults the whole range in or fails.
		start = tmp;
	}
	return 0;
}

/* ---- The walk over the range ------------------------------------------------------ */

static int madvise_area(struct mm_struct *mm, struct vm_area_struct *area, struct vm_area_struct **pprev,
			unsigned long start, unsigned long end, int advice)
{
	switch (advice) {
	case ADV_WILL_NEED:
		return madvise_will_need(mm, area, pprev, start, end);
	case ADV_DROP:
	case ADV_DROP_LOCKED:
		*pprev = area;
		if ((area->vm_flags & VM_PFNMAP) || (advice == ADV_DROP && (area->vm_flags & VM_LOCKED)))
			return -EINVAL;
		zap_area_range(area, start, end - start, nullptr);
		return 0;
	case ADV_LAZY_FREE:
		*pprev = area;
		if ((area->vm_flags & (VM_LOCKED | VM_PFNMAP)) || !vma_is_anonymous(area))
			return -EINVAL;
		return madvise_lazy_free(area, start, end);
	case ADV_PUNCH_HOLE:
		return madvise_punch_hole(mm, area, pprev, start, end);
	case ADV_COLD:
	case ADV_PAGE_OUT:
		*pprev = area;
		return madvise_cold_or_pageout(area, start, end, advice);
	case ADV_PREFAULT_READ:
	case ADV_PREFAULT_WRITE:
		return madvise_prefault(mm, area, pprev, start, end, advice);
	default:
		return madvise_flag_advice(mm, area, pprev, start, end, advice);
	}
}

int madvise_range(struct mm_struct *mm, unsigned long start, size_t len_in, int advice)
{
	size_t len = PAGE_ALIGN(len_in);
	bool write = madvise_needs_write_lock(advice);
	int err = 0, unmapped_error = 0;

	if (len_in && !len)
		return -EINVAL;
	unsigned long end = start + len;
	if (end < start)
		return -EINVAL;
	if (end == start)
		return 0;
	if (write) {
		if (down_write_killable(&mm->mmap_lock))
			return -EINTR;
	} else {
		down_read(&mm->mmap_lock);
	}

	struct vm_area_struct *prev;
	struct vm_area_struct *area = area_find_with_prev(mm, start, &prev);
	if (area && start > area->start)
		prev = area;
	// Read-ahead and page-out of the areas go to the devices together.
	struct blk_plug plug;
	blk_start_plug(&plug);
	for (;;) {
		if (!area) {
			err = -ENOMEM;
			break;
		}
		if (start < area->start) {
			unmapped_error = -ENOMEM;
			start = area->start;
			if (start >= end)
				break;
		}
		unsigned long tmp = min(area->end, end);
		err = madvise_area(mm, area, &prev, start, tmp, advice);
		if (err)
			break;
		start = tmp;
		if (prev && start < prev->end)
			start = prev->end;
		if (start >= end)
			break;
		area = find_vma(mm, prev ? prev->end : start);
	}
	blk_finish_plug(&plug);

	if (write)
		up_write(&mm->mmap_lock);
	else
		up_read(&mm->mmap_lock);
	return err ? err : unmapped_error;
}

long sys_madvise_entry(unsigned long start, size_t len, int advice)
{
	if (!madvise_advice_valid(advice) || (start & ~PAGE_MASK))
		return -EINVAL;
	return madvise_range(current->mm, start, len, advice);
}

long sys_madvise(struct pt_regs *regs) { return sys_madvise_entry(regs->gpr[3], regs->gpr[4], (int)regs->gpr[5]); }

/* ---- Another process's memory -------------------------------------------------------- */

static bool process_madvise_advice_allowed(int advice)
{
	switch (advice) {
	case ADV_WILL_NEED:
	case ADV_COLD:
	case ADV_PAGE_OUT:
	case 25:
		return true;
	default:
		return false;
	}
}

// The advice for each element of the vector in the task's address space.
static long process_madvise_task(struct task_struct *task, struct iov_iter *iter, int advice)
{
	struct mm_struct *mm = task_mm_access(task, PTRACE_MODE_READ | PTRACE_MODE_FSCREDS);
	long ret = 0;

	if (IS_ERR(mm))
		return PTR_ERR(mm);
	if (!mm)
		return -ESRCH;
	// Advice on another process's memory is a scheduling privilege.
	if (!capable(CAP_SYS_NICE)) {
		mmput(mm);
		return -EPERM;
	}
	size_t done = 0;
	for (unsigned long i = 0; i < iter->nr_segs; i++) {
		const struct iovec *seg = &iter->__iov[i];
		unsigned long base = (unsigned long)seg->iov_base;

		if (!madvise_advice_valid(advice) || (base & ~PAGE_MASK))
			ret = -EINVAL;
		else
			ret = madvise_range(mm, base, seg->iov_len, advice);
		if (ret < 0)
			break;
		done += seg->iov_len;
	}
	mmput(mm);
	return done ? (long)done : ret;
}

long process_madvise_core(int pidfd, const struct iovec __user *vec, size_t count, int advice, unsigned int flags)
{
	struct iovec stack_vec[8];
	struct iovec *iov = stack_vec;
	struct iov_iter iter;
	long ret;

	if (flags)
		return -EINVAL;
	ret = import_iovec(ITER_DEST, vec, (unsigned int)count, 8, &iov, &iter);
	if (ret < 0)
		return ret;

	unsigned int f_flags;
	struct task_struct *task = pidfd_get_task(pidfd, &f_flags);
	if (IS_ERR(task)) {
		ret = PTR_ERR(task);
		goto free_iov;
	}
	if (!process_madvise_advice_allowed(advice)) {
		ret = -EINVAL;
		goto release_task;
	}
	ret = process_madvise_task(task, &iter, advice);
release_task:
	put_task_struct(task);
free_iov:
	kfree(iov);
	return ret;
}

long sys_process_madvise(struct pt_regs *regs)
{
	return process_madvise_core((int)regs->gpr[3], (const struct iovec __user *)regs->gpr[4], regs->gpr[5],
				    (int)regs->gpr[6], (unsigned int)regs->gpr[7]);
}
