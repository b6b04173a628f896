/*
 * The platform's seed hook: the board's get_random_seed gives one word per
 * call, or none. Returns the number of words written to v.
 */
#pragma once

#include <zelvo/types.h>
#include <arch/machdep.h>

static inline size_t arch_get_random_seed_longs(unsigned long *v, size_t max_longs)
{
	if (!max_longs || !ppc_md.get_random_seed || !ppc_md.get_random_seed(v))
		return 0;
	return 1;
}
