/*
 * The host's caches are coherent: line operations have nothing to do but be
 * counted, so that tests see which lines a flush would touch. Zeroing a
 * block zeroes it.
 */
#pragma once

extern unsigned long host_dcbst_count;
extern unsigned long host_icbi_count;

static inline void dcache_line_flush(unsigned long addr) { (void)addr; }
static inline void dcache_line_store(unsigned long addr) { (void)addr, host_dcbst_count++; }
static inline void icache_line_invalidate(unsigned long addr) { (void)addr, host_icbi_count++; }
static inline void dcache_line_zero(unsigned long addr) { __builtin_memset((void *)addr, 0, 32); }
