/*
 * The eight legacy ISA DMA channels (kernel/dma.cpp): a record of which
 * driver owns which channel, listed in /proc/dma. Channel 4 cascades the
 * two controllers and is always taken.
 */
#pragma once

struct seq_file;

#define MAX_DMA_CHANNELS 8

/* 0, -EINVAL for a channel that does not exist, -EBUSY when taken. */
int request_dma(unsigned int dmanr, const char *device_id);
void free_dma(unsigned int dmanr);

/* The text of /proc/dma: one line per busy channel. */
int proc_dma_show(struct seq_file *m, void *v);
