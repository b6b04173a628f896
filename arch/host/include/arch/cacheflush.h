/* Instruction-cache maintenance, run over the host's counting cache operations. */
#pragma once

#include <e500/cacheflush.h>

/* The host's caches are coherent: the block operations have nothing to do. */
static inline void dcache_block_clean(unsigned long addr) { (void)addr; }
static inline void dcache_block_flush(unsigned long addr) { (void)addr; }
static inline void icache_block_invalidate(unsigned long addr) { (void)addr; }
