// Bounce buffers on this platform: the memory set-up reserves the pool
// when the board asks for it (or the command line forces it); once the
// devices are known, a pool that is not needed goes back to the page
// allocator.
#include <zelvo/init.h>
#include <zelvo/swiotlb.h>
#include <arch/swiotlb.h>

bool ppc_swiotlb_enable;
unsigned int ppc_swiotlb_flags;

static int check_swiotlb_enabled(void)
{
	if (ppc_swiotlb_enable)
		swiotlb_info_print();
	else
		swiotlb_exit_default_pool();
	return 0;
}
subsys_initcall(check_swiotlb_enabled);
