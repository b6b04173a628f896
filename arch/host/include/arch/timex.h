/* The cycle counter of the host build: the low word of the test clock. */
#pragma once

#include <zelvo/types.h>
#include <zelvo/timekeeping.h>

/* The time base's frequency in Hz: the host's counts nanoseconds unless a test sets another. */
extern unsigned long ppc_tb_freq;

static inline u32 arch_cycle_counter(void) { return (u32)sched_clock(); }
