/* The host's caches are coherent: line operations have nothing to do. */
#pragma once

static inline void dcache_line_flush(unsigned long addr) { (void)addr; }
