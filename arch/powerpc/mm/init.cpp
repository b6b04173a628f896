// Memory layout facts of start-up.
#include <zelvo/types.h>
#include <arch/setup.h>

// Physical load address of the image (stored by the entry code) and the
// lowest RAM address the device tree describes.
unsigned long kernstart_addr;
unsigned long memstart_addr = 0xffffffff;

// The kernel page directory: 1024 entries of 4 MiB each.
alignas(4096) unsigned long swapper_pg_dir[1024];

extern "C" void mmu_start_up(void)
{
	// The low-memory CAM entries beyond the entry code's 64 MiB come with
	// the memory-sizing code; the entry mapping covers the whole image.
}
