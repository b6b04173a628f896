// msync: shared file mappings are written back for MS_SYNC, with the lock
// dropped around each write-back; the rest only checks the range.
#include <zelvo/kernel.h>
#include <zelvo/errno.h>
#include <zelvo/fs.h>
#include <zelvo/mm.h>
#include <zelvo/mman.h>
#include <zelvo/sched.h>
#include <zelvo/syscalls.h>
#include <arch/ptrace.h>

// Walks the mappings in address order, using start as the cursor. A hole is normally skipped and
// remembered in unmapped_error, so the mapped rest is still handled before -ENOMEM is returned. A
// write-back error or a locked area under MS_INVALIDATE ends the walk at once.
long sys_msync_entry(unsigned long start, size_t len, int flags)
{
	struct mm_struct *mm = current->mm;
	int unmapped_error = 0;
	int err = 0;

	if (flags & ~(MS_ASYNC | MS_INVALIDATE | MS_SYNC))
		return -EINVAL;
	if (start & ~PAGE_MASK)
		return -EINVAL;
	if ((flags & MS_ASYNC) && (flags & MS_SYNC))
		return -EINVAL;
	len = PAGE_ALIGN(len);
	unsigned long end = start + len;
	if (end < start)
		return -ENOMEM;
	if (end == start)
		return 0;

	down_read(&mm->mmap_lock);
	struct vm_area_struct *area = find_vma(mm, start);
	for (;;) {
		// Preset for both exits below where nothing is mapped before end.
		err = -ENOMEM;
		if (!area)
			goto out_unlock;
		if (start < area->start) {
			// Asynchronous write-back has nothing to wait for: the hole is reported at once.
			if (flags == MS_ASYNC)
				goto out_unlock;
			start = area->start;
			if (start >= end)
				goto out_unlock;
			unmapped_error = -ENOMEM;
		}
		if ((flags & MS_INVALIDATE) && (area->vm_flags & VM_LOCKED)) {
			err = -EBUSY;
			goto out_unlock;
		}
		struct file *file = area->file;
		unsigned long area_end = area->end;
		if ((flags & MS_SYNC) && file && (area->vm_flags & VM_SHARED)) {
			// With 4 KiB pages, area->start 0x10000, page_offset 2, start 0x11000 and end 0x13000
			// inside the area, this gives bytes 0x3000 to 0x4fff, inclusive.
			loff_t fstart = (loff_t)(start - area->start) + ((loff_t)area->page_offset << PAGE_SHIFT);
			loff_t fend = fstart + (loff_t)(min(end, area_end) - start) - 1;
			// Once the lock drops, an unmap may free the area, so the file needs its own reference
			// and area_end was copied earlier.
			get_file(file);
			up_read(&mm->mmap_lock);
			err = vfs_fsync_range(file, fstart, fend, 1);
			fput(file);
			if (err)
				return err;
			start = area_end;
			if (start >= end)
				return unmapped_error;
			down_read(&mm->mmap_lock);
			area = find_vma(mm, start);
			continue;
		}
		start = area_end;
		if (start >= end) {
			err = unmapped_error;
			goto out_unlock;
		}
		area = find_vma(mm, start);
	}
out_unlock:
	up_read(&mm->mmap_lock);
	return err;
}

long sys_msync(struct pt_regs *regs) { return sys_msync_entry(regs->gpr[3], regs->gpr[4], (int)regs->gpr[5]); }
