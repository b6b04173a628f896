/*
 * Interrupt statistics of this processor: the sum of the hardware
 * interrupts counted on every line, then one counter per softirq vector.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/interrupt.h>

struct kernel_stat {
	u32 irqs_sum;
	u32 softirqs[NR_SOFTIRQS];
};
static_assert(sizeof(struct kernel_stat) == 4 * (1 + NR_SOFTIRQS));

extern struct kernel_stat kstat;

static inline unsigned int kstat_softirqs_cpu(unsigned int irq, int cpu)
{
	(void)cpu;
	return kstat.softirqs[irq];
}
