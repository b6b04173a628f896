/* Logical memory blocks of dynamic-reconfiguration memory (mm/drmem.cpp). */
#pragma once

#include <zelvo/types.h>

struct alignas(8) drmem_lmb {
	u64 base_addr;
	u32 drc_index;
	u32 aa_index;
	u32 flags;
};
static_assert(sizeof(struct drmem_lmb) == 24, "one block record is 24 bytes");

struct drmem_lmb_info {
	struct drmem_lmb *lmbs;
	unsigned long n_lmbs;
	u64 lmb_size;
};

extern struct drmem_lmb_info drmem_info;

/* Late initialisation call: reads the table from the device tree; returns 0. */
int drmem_init(void);
