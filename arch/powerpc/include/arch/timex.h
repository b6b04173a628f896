/* The processor's free-running cycle counter: the time base's low word. */
#pragma once

#include <zelvo/types.h>
#include <arch/reg.h>

/* The time base's frequency in Hz (kernel/time.cpp). */
extern unsigned long ppc_tb_freq;

static inline u32 arch_cycle_counter(void) { return mfspr(SPRN_TBRL); }
