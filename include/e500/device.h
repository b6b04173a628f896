/*
 * The architecture's part of a device record: the offset between physical
 * and device (DMA) addresses, 0 unless the board sets one.
 */
#pragma once

#include <zelvo/types.h>

struct dev_archdata {
	u32 dma_offset;
};
