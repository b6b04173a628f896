// A new DMA mask goes to the board, which may move the device to another
// mapping window.
#include <zelvo/dma-mapping.h>
#include <arch/machdep.h>

void arch_dma_set_mask(struct device *dev, u64 dma_mask)
{
	if (ppc_md.dma_set_mask)
		ppc_md.dma_set_mask(dev, dma_mask);
}
