// mincore: one byte per page telling whether it is resident, copied out
// through one page-sized buffer, 4096 pages per step with the lock dropped
// between steps.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/bug.h>
#include <zelvo/fs.h>
#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/pgtable.h>
#include <zelvo/string.h>
#include <zelvo/uaccess.h>
#include <zelvo/cred.h>
#include <zelvo/capability.h>
#include <zelvo/xattr.h>
#include <zelvo/sched.h>
#include <zelvo/syscalls.h>
#include <zelvo/swap.h>
#include <zelvo/err.h>
#include <arch/ptrace.h>
#include <arch/layout.h>

#include "internal.h"

bool file_page_state_visible(struct file *file)
{
	struct inode *inode = file->f_inode;

	if (file->f_mode & FMODE_WRITE)
		return true;
	return inode && (uid_eq(current_fsuid(), inode->i_owner_uid) || capable(CAP_FOWNER));
}

// Whether the cache of a mapping (page cache or swap cache) holds the
// page up to date. Neither cache keeps an index of its pages yet, so no
// page outside the page tables counts as resident.
// Whether the page at index of the mapping (tmpfs pages in swap followed
// into the swap cache) is in memory and up to date.
static unsigned char mincore_page_state(struct address_space *mapping, unsigned long index)
{
	if (!mapping)
		return 0;
	struct folio *folio = cache_get_incore_folio(mapping, index);
	if (IS_ERR(folio))
		return 0;
	unsigned char present = page_flag_test(&folio->page, PG_uptodate) ? 1 : 0;
	put_page(&folio->page);
	return present;
}

struct mincore_walk {
	unsigned char *vec;
	unsigned long start;
};

static void mincore_unmapped_pages(struct vm_area_struct *area, unsigned long addr, unsigned long end,
				   unsigned char *vec)
{
	unsigned long nr = (end - addr) >> PAGE_SHIFT;

	if (!area->file) {
		memset(vec, 0, nr);
		return;
	}
	unsigned long index = area->page_offset + ((addr - area->start) >> PAGE_SHIFT);
	for (unsigned long i = 0; i < nr; i++)
		vec[i] = mincore_page_state(area->file->f_mapping, index + i);
}

static int mincore_pte_entry(pte_t *pte, unsigned long addr, unsigned long next, struct page_walk_state *walk)
{
	auto *w = (struct mincore_walk *)walk->private_data;
	unsigned char *byte = w->vec + ((addr - w->start) >> PAGE_SHIFT);
	pte_t entry = READ_ONCE(*pte);

	if (pte_none(entry)) {
		mincore_unmapped_pages(walk->vma, addr, next, byte);
		return 0;
	}
	if (pte_present(entry)) {
		*byte = 1;
		return 0;
	}
	swp_entry_t e = pte_to_swp_entry(entry);
	if (is_pte_marker_entry(e))
		mincore_unmapped_pages(walk->vma, addr, next, byte);
	else if (swp_type(e) >= MAX_SWAPFILES)
		*byte = 1;
	else
		*byte = mincore_page_state(swap_cache_space_of(e), swp_offset(e));
	return 0;
}

static int mincore_gap_entry(unsigned long addr, unsigned long end, int depth, struct page_walk_state *walk)
{
	(void)depth;
	auto *w = (struct mincore_walk *)walk->private_data;

	if (walk->vma)
		mincore_unmapped_pages(walk->vma, addr, end, w->vec + ((addr - w->start) >> PAGE_SHIFT));
	return 0;
}

// Huge pages are not configured: no entry of that size can exist.
static int mincore_hugetlb_entry(pte_t *pte, unsigned long hmask, unsigned long addr, unsigned long next,
				 struct page_walk_state *walk)
{
	(void)pte;
	(void)hmask;
	(void)addr;
	(void)next;
	(void)walk;
	BUG();
	return 0;
}

static const struct page_walk_ops mincore_walk_ops = {
	.on_pte = mincore_pte_entry,
	.on_hole = mincore_gap_entry,
	.on_huge_entry = mincore_hugetlb_entry,
	.lock_mode = PGWALK_RDLOCK,
};

// One step: the area holding addr, at most pages pages; the bytes filled or an error.
static long mincore_step(unsigned long addr, unsigned long pages, unsigned char *vec)
{
	struct mm_struct *mm = current->mm;
	struct vm_area_struct *area = vma_lookup(mm, addr);

	if (!area)
		return -ENOMEM;
	unsigned long end = min(area->end, addr + (pages << PAGE_SHIFT));
	// Page-cache state of a file only for those who could change it.
	if (!area->file || file_page_state_visible(area->file)) {
		struct mincore_walk w = { .vec = vec, .start = addr };
		int err = page_walk_range(mm, addr, end, &mincore_walk_ops, &w);
		if (err)
			return err;
	} else {
		memset(vec, 1, (end - addr) >> PAGE_SHIFT);
	}
	return (long)((end - addr) >> PAGE_SHIFT);
}

long sys_mincore_entry(unsigned long start, size_t len, unsigned char __user *vec)
{
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if (len > TASK_SIZE || start > TASK_SIZE - len)
		return -ENOMEM;
	unsigned long pages = (len >> PAGE_SHIFT) + ((len & ~PAGE_MASK) != 0);
	if (!access_ok(vec, pages))
		return -EFAULT;
	auto *tmp = (unsigned char *)__get_free_page(GFP_USER);
	if (!tmp)
		return -EAGAIN;

	long ret = 0;
	struct mm_struct *mm = current->mm;
	while (pages) {
		down_read(&mm->mmap_lock);
		ret = mincore_step(start, min(pages, PAGE_SIZE), tmp);
		up_read(&mm->mmap_lock);
		if (ret <= 0)
			break;
		if (copy_to_user(vec, tmp, (unsigned long)ret)) {
			ret = -EFAULT;
			break;
		}
		pages -= (unsigned long)ret;
		vec += ret;
		start += (unsigned long)ret << PAGE_SHIFT;
		ret = 0;
	}
	free_page((unsigned long)tmp);
	return ret;
}

long sys_mincore(struct pt_regs *regs)
{
	return sys_mincore_entry(regs->gpr[3], regs->gpr[4], (unsigned char __user *)regs->gpr[5]);
}
