/* The time base's and the processor's clock rates (kernel/time.cpp), and time-base arithmetic. */
#pragma once

#include <zelvo/types.h>

/* Time-base ticks per second. */
extern unsigned long tb_ticks_per_sec;
/* Processor clock in Hz. */
extern unsigned long ppc_proc_freq;

/* The upper 64 bits of the 128-bit product of a and b. */
u64 mulhdu(u64 a, u64 b);
