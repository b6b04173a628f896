/*
 * The memory core as the benchmarks boot it, once per program: boot memory
 * over a RAM arena of the given size, the page allocator with its per-CPU
 * lists and watermarks, the slab allocator, every allocation flag allowed
 * and interrupts enabled, as in a running system.
 */
#pragma once

#include <zelvo/gfp.h>
#include <zelvo/mm.h>
#include <zelvo/slab.h>
#include <zelvo/jump_label.h>
#include <zelvo/irqflags.h>
#include <zelvo/cpuhotplug.h>

extern unsigned long host_ram_bytes_wanted;

static inline void bench_boot_memory(unsigned long ram_bytes)
{
	static bool booted;
	if (booted)
		return;
	booted = true;
	cpuhp_boot_cpu_init();
	static_key_initialized = true;
	host_ram_bytes_wanted = ram_bytes;
	memory_pfn_limits_init();
	zones_init();
	mm_core_init_boot();
	slab_init_late();
	pageset_init_boot();
	watermarks_init_boot();
	gfp_allowed_bits = __GFP_BITS_MASK;
	local_irq_enable();
}
