/*
 * The memory core as the benchmarks boot it, once per program: the host
 * tests' own boot of the kernel's core over a RAM arena of the given size,
 * then the rest of the allocator's start-up (per-CPU page lists, the
 * watermarks), as the page allocator's tests finish it, and the core
 * running as in a system that is up.
 */
#pragma once

#include <zelvo/mm.h>
#include "support/core_boot.h"

extern unsigned long host_ram_bytes_wanted;

static inline void bench_boot_memory(unsigned long ram_bytes)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	host_ram_bytes_wanted = ram_bytes;
	core_boot(nullptr);
	pageset_init_boot();
	watermarks_init_boot();
	core_boot_running();
}
