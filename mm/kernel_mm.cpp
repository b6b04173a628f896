// The kernel's address space: its directory is the one the TLB-miss
// handlers walk for kernel addresses, and it keeps context id 0.
#include <zelvo/mm_types.h>
#include <arch/pgtable.h>

struct mm_struct kernel_mm = {
	.page_dir = kernel_page_directory,
	.cpu_mask = 0,
	.context = { .context_id = 0, .context_active = 0 },
};
