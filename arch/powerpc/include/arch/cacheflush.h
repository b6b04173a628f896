/* Instruction-cache coherence and user-page clearing: the e500 definitions. */
#pragma once

#include <e500/cacheflush.h>

/* One cache block at an address: write back, write back and invalidate, invalidate the instruction copy. */
static inline void dcache_block_clean(unsigned long addr) { __asm__ __volatile__("dcbst 0,%0" ::"r"(addr) : "memory"); }
static inline void dcache_block_flush(unsigned long addr) { __asm__ __volatile__("dcbf 0,%0" ::"r"(addr) : "memory"); }
static inline void icache_block_invalidate(unsigned long addr) { __asm__ __volatile__("icbi 0,%0" ::"r"(addr) : "memory"); }
