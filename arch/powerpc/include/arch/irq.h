/* Interrupt routing of the processor layer. */
#pragma once

#include <arch/machdep.h>

struct cpumask;

/* The processor an interrupt with this affinity goes to: always the boot one. */
static inline int irq_choose_cpu(const struct cpumask *mask) { return boot_cpuid_phys; }
