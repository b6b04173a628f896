// The kernel's address space: its directory is the one the TLB-miss
// handlers walk for kernel addresses, and it keeps context id 0. Its counts
// never reach zero: it is part of the image. Its swap-list link anchors the
// list of spaces that hold swap entries.
#include <zelvo/mm_types.h>
#include <arch/pgtable.h>

struct mm_struct kernel_mm = {
	.holders = ATOMIC_INIT(1),
	.area_tree = MTREE_INIT(kernel_mm.area_tree, MM_AREA_TREE_FLAGS),
	.page_dir = kernel_page_directory,
	.users = ATOMIC_INIT(2),
	.mmap_lock = __RWSEM_INITIALIZER(kernel_mm.mmap_lock),
	.mm_list = LIST_HEAD_INIT(kernel_mm.mm_list),
	.context = { .context_id = 0, .context_active = 0 },
};

void initial_mm_bounds_set(unsigned long text_start, unsigned long text_end, unsigned long data_end,
			   unsigned long image_end)
{
	kernel_mm.code_start = text_start;
	kernel_mm.code_end = text_end;
	kernel_mm.data_end = data_end;
	kernel_mm.heap_end = image_end;
	kernel_mm.cpu_mask |= 1;
}
