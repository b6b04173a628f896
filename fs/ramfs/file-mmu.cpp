// Ramfs regular files: the page cache is the only copy of the data, so
// reads, writes and mappings are the generic page-cache ones and there is
// nothing to sync.
#include <zelvo/ramfs.h>
#include <zelvo/fs.h>
#include <zelvo/splice.h>
#include <zelvo/pagemap.h>
#include <zelvo/writeback.h>
#include <zelvo/mman.h>
#include <zelvo/mm_types.h>
#include <zelvo/sched.h>
#include <zelvo/dcache.h>

// Placement follows the calling process's own layout: a ramfs page has no
// colouring or alignment needs of its own.
static unsigned long ramfs_mmu_get_unmapped_area(struct file *file, unsigned long addr, unsigned long len,
						 unsigned long pgoff, unsigned long flags)
{
	struct mm_struct *mm = current->mm;

	if (mm && mm->area_finder)
		return mm->area_finder(file, addr, len, pgoff, flags);
	return mmap_get_area_topdown(file, addr, len, pgoff, flags);
}

const struct file_operations ramfs_file_operations = {
	.llseek = generic_file_llseek,
	.read_iter = generic_file_read_iter,
	.write_iter = generic_file_write_iter,
	.mmap = generic_file_mmap,
	.fsync = noop_fsync,
	.get_unmapped_area = ramfs_mmu_get_unmapped_area,
	.splice_write = iter_file_splice_write,
	.splice_read = filemap_splice_read,
};

const struct inode_operations ramfs_file_inode_operations = {
	.setattr = simple_setattr,
};
