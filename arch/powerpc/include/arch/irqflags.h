/*
 * Local interrupt masking: MSR[EE]. On this uniprocessor without forced
 * preemption, disabling it is every spin lock.
 */
#pragma once

#include <zelvo/compiler.h>
#include <arch/reg.h>

static __always_inline unsigned long arch_local_save_flags(void) { return mfmsr(); }

static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = mfmsr();
	__asm__ __volatile__("wrteei 0" ::: "memory");
	return flags;
}

static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	__asm__ __volatile__("wrtee %0" ::"r"(flags) : "memory");
}

static __always_inline void arch_local_irq_disable(void) { __asm__ __volatile__("wrteei 0" ::: "memory"); }
static __always_inline void arch_local_irq_enable(void) { __asm__ __volatile__("wrteei 1" ::: "memory"); }
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & MSR_EE); }
