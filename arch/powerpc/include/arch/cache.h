/* Data-cache line operations of the e500 core. */
#pragma once

static inline void dcache_line_flush(unsigned long addr)
{
	__asm__ __volatile__("dcbf 0,%0" ::"r"(addr) : "memory");
}
