/*
 * Time counters (kernel/time/timecounter.cpp): nanoseconds from a device's
 * free-running counter, for drivers that time-stamp in hardware.
 */
#pragma once

#include <zelvo/types.h>

struct cyclecounter {
	u64 (*read)(const struct cyclecounter *cc);
	u64 mask;
	u32 mult;
	u32 shift;
};

struct timecounter {
	const struct cyclecounter *cc;
	u64 cycle_last;
	u64 nsec;
	/* The fraction of a nanosecond carried between reads: 2^shift - 1. */
	u64 mask;
	u64 frac;
};

void timecounter_init(struct timecounter *tc, const struct cyclecounter *cc, u64 start_tstamp);
u64 timecounter_read(struct timecounter *tc);
u64 timecounter_cyc2time(const struct timecounter *tc, u64 cycle_tstamp);
