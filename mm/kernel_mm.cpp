// The kernel's address space: its directory is the one the TLB-miss
// handlers walk for kernel addresses, and it keeps context id 0. Its counts
// never reach zero: it is part of the image.
#include <zelvo/mm_types.h>
#include <arch/pgtable.h>

struct mm_struct kernel_mm = {
	.page_dir = kernel_page_directory,
	.cpu_mask = 0,
	.context = { .context_id = 0, .context_active = 0 },
	.flags = 0,
	.start_code = 0,
	.end_code = 0,
	.end_data = 0,
	.brk = 0,
	.mmap_lock = __RWSEM_INITIALIZER(kernel_mm.mmap_lock),
	.mmap = nullptr,
	.mmap_base = 0,
	.vdso_base = 0,
	.mm_users = ATOMIC_INIT(2),
	.mm_count = ATOMIC_INIT(1),
	.owner = nullptr,
	.user_ns = nullptr,
};

void initial_mm_bounds_set(unsigned long text_start, unsigned long text_end, unsigned long data_end,
			   unsigned long image_end)
{
	kernel_mm.start_code = text_start;
	kernel_mm.end_code = text_end;
	kernel_mm.end_data = data_end;
	kernel_mm.brk = image_end;
	kernel_mm.cpu_mask |= 1;
}
