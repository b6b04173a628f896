/*
 * The performance-monitor hardware has one owner at a time; the owner's
 * routine takes the performance-monitor interrupt.
 */
#pragma once

struct pt_regs;

typedef void (*perf_irq_t)(struct pt_regs *regs);
extern perf_irq_t perf_irq;

/* Takes the hardware for routine (null: the default); -16 when it is taken. */
int reserve_pmc_hardware(perf_irq_t routine);
void release_pmc_hardware(void);
/* The interrupt without an owner: switches the counters' interrupt off. */
void perf_irq_default(struct pt_regs *regs);
