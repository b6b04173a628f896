/* External-interrupt dispatch and routing of the processor layer (kernel/irq.cpp). */
#pragma once

#include <zelvo/types.h>
#include <arch/machdep.h>

struct cpumask;
struct pt_regs;
struct seq_file;

/* The processor an interrupt with this affinity goes to: always the boot one. */
static inline int irq_choose_cpu(const struct cpumask *mask) { return boot_cpuid_phys; }

/* The 8 KiB hard- and soft-interrupt stacks, allocated by the architecture set-up. */
extern void *hardirq_stack;
extern void *softirq_stack;

/* The external-input vector's handler. */
extern "C" void do_IRQ(struct pt_regs *regs);
/* The dispatch proper, on whatever stack it is called. */
void __do_irq(struct pt_regs *regs);
/* Run __do_irq or the softirq core with r1 at stack + 8176, back chain to the old r1 (misc_32.S). */
extern "C" void call_do_irq(struct pt_regs *regs, void *stack);
extern "C" void call_do_softirq(void *stack);

/* The hardware number of an interrupt; 0, with a warning, for one without data. */
unsigned long virq_to_hw(unsigned int virq);
/* The processor's lines of /proc/interrupts. */
void arch_show_interrupts(struct seq_file *p, int prec);
/* The sum of the processor's interrupt counters. */
u64 arch_irq_stat_cpu(unsigned int cpu);
