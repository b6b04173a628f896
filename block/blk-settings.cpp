// Queue limits: what a new queue assumes its device can take.
#include <zelvo/blkdev.h>
#include <zelvo/string.h>

void blk_set_default_limits(struct queue_limits *lim)
{
	memset(lim, 0, sizeof(*lim));
	lim->segment_boundary_mask = 0xffffffff;
	lim->max_hw_sectors = 255;
	lim->max_sectors = 255;
	lim->max_segment_size = 65536;
	lim->physical_block_size = 512;
	lim->logical_block_size = 512;
	lim->io_min = 512;
	lim->max_segments = 128;
	lim->max_discard_segments = 1;
	lim->dma_alignment = 511;
}
