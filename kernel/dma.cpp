// The legacy ISA DMA channel registry. Nothing here drives a DMA
// controller: drivers that still speak of channels record their claim, so
// that two of them never share one and /proc/dma lists the owners.
#include <zelvo/isa-dma.h>
#include <zelvo/atomic.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/seq_file.h>
#include <zelvo/proc_fs.h>
#include <zelvo/init.h>

struct dma_chan {
	int lock;
	const char *device_id;
};

static struct dma_chan dma_chan_busy[MAX_DMA_CHANNELS] = {
	{0, nullptr}, {0, nullptr}, {0, nullptr}, {0, nullptr},
	{1, "cascade"}, {0, nullptr}, {0, nullptr}, {0, nullptr},
};

int request_dma(unsigned int dmanr, const char *device_id)
{
	if (dmanr >= MAX_DMA_CHANNELS)
		return -EINVAL;
	if (xchg(&dma_chan_busy[dmanr].lock, 1) != 0)
		return -EBUSY;
	dma_chan_busy[dmanr].device_id = device_id;
	return 0;
}

void free_dma(unsigned int dmanr)
{
	if (dmanr >= MAX_DMA_CHANNELS) {
		printk(KERN_WARNING "Trying to free DMA%d\n", dmanr);
		return;
	}
	if (xchg(&dma_chan_busy[dmanr].lock, 0) == 0)
		printk(KERN_WARNING "Trying to free free DMA%d\n", dmanr);
}

int proc_dma_show(struct seq_file *m, void *v)
{
	for (int i = 0; i < MAX_DMA_CHANNELS; i++)
		if (dma_chan_busy[i].lock)
			seq_printf(m, "%2d: %s\n", i, dma_chan_busy[i].device_id);
	return 0;
}

static int proc_dma_init(void)
{
	proc_create_single("dma", 0, nullptr, proc_dma_show);
	return 0;
}
subsys_initcall(proc_dma_init);
