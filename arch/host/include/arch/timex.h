/* The cycle counter of the host build: the low word of the test clock. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timekeeping.h>

static inline u32 arch_cycle_counter(void) { return (u32)sched_clock(); }
