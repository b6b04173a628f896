// The kernel's address space: its directory is the one the TLB-miss
// handlers walk for kernel addresses, and it keeps context id 0.
#include <zelvo/mm_types.h>
#include <arch/pgtable.h>

struct mm_struct kernel_mm = {
	.page_dir = kernel_page_directory,
	.cpu_mask = 0,
	.context = { .context_id = 0, .context_active = 0 },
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
