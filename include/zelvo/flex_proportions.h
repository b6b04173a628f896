/*
 * Floating proportions (lib/flex_proportions.cpp): each item's share of
 * recent events, aged by periods: at each new period every count is
 * halved once per elapsed period. Local counters catch up with the global
 * period lazily, when they are next read or changed.
 */
#pragma once

#include <zelvo/types.h>

/* Fractions for the cap are out of 1024. */
#define FPROP_FRAC_SHIFT 10
#define FPROP_FRAC_BASE (1u << FPROP_FRAC_SHIFT)

struct prop_global {
	/* Events of the current period, already aged. */
	s64 events;
	u32 period;
	/* Odd while a period change is being written. */
	u32 sequence;
};

struct prop_local {
	s64 events;
	/* The global period last reflected in events. */
	u32 period;
};

int prop_global_init(struct prop_global *p, gfp_t gfp);
void prop_global_destroy(struct prop_global *p);
bool prop_new_period(struct prop_global *p, int periods);

int prop_local_init(struct prop_local *pl, gfp_t gfp);
void prop_local_destroy(struct prop_local *pl);
void prop_local_fraction(struct prop_global *p, struct prop_local *pl, unsigned long *numerator,
			 unsigned long *denominator);
void prop_local_add_capped(struct prop_global *p, struct prop_local *pl, int max_frac, long nr);
