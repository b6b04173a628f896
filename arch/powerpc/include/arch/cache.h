/* Cache-block operations of the e500 core (32-byte blocks). */
#pragma once

static inline void dcache_line_flush(unsigned long addr)
{
	__asm__ __volatile__("dcbf 0,%0" ::"r"(addr) : "memory");
}

/* Writes a dirty block back, keeping it. */
static inline void dcache_line_store(unsigned long addr)
{
	__asm__ __volatile__("dcbst 0,%0" ::"r"(addr) : "memory");
}

static inline void icache_line_invalidate(unsigned long addr)
{
	__asm__ __volatile__("icbi 0,%0" ::"r"(addr) : "memory");
}

/* Zeroes a block without reading it. */
static inline void dcache_line_zero(unsigned long addr)
{
	__asm__ __volatile__("dcbz 0,%0" ::"r"(addr) : "memory");
}
