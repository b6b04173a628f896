/*
 * I/O mappings made of TLB1 blocks (arch/powerpc/mm/tlb1_io.cpp). Until the
 * kernel has page tables, a device range is reached through one protected,
 * cache-inhibited and guarded TLB1 entry whose naturally aligned block
 * covers it. Blocks are shared: a range inside a block already mapped gets
 * an address inside that block.
 */
#pragma once

#include <zelvo/types.h>

/* TLB1 entries given to I/O blocks; the lower ones map the kernel and RAM. */
#define TLB1_IO_FIRST_INDEX 8
#define TLB1_IO_LAST_INDEX 15
#define TLB1_ENTRIES 16

/* Block sizes are 4 KiB times a power of four; tsize n gives 4^n KiB. */
#define TLB1_IO_MIN_TSIZE 1
#define TLB1_IO_MAX_TSIZE 10

struct tlb1_io_block {
	phys_addr_t phys;
	unsigned long virt;
	unsigned int tsize;
	unsigned int refs;
	bool has_virt;
	bool in_use;
	/* Set up by the platform before start-up; never removed. */
	bool permanent;
};

/* One record per TLB1 entry. */
extern struct tlb1_io_block tlb1_io_blocks[TLB1_ENTRIES];

static inline unsigned long tlb1_tsize_bytes(unsigned int tsize)
{
	return 1024UL << (2 * tsize);
}

/* Records a block the platform loaded into TLB1 entry index itself. */
void tlb1_io_register(unsigned int index, phys_addr_t phys, unsigned long virt, unsigned int tsize);
/* A kernel address of [phys, phys + size), or null when no block can be set up. */
void *tlb1_io_map(phys_addr_t phys, unsigned long size);
/* Drops a reference taken by tlb1_io_map; false when addr is in no block. */
bool tlb1_io_unmap(const volatile void *addr);
