/* The time base's and the processor's clock rates (kernel/time.cpp). */
#pragma once

/* Time-base ticks per second. */
extern unsigned long tb_ticks_per_sec;
/* Processor clock in Hz. */
extern unsigned long ppc_proc_freq;
