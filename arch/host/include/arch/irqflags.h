/*
 * The host has no interrupts to mask; the state is a flag word with the e500
 * MSR[EE] encoding, so that code and tests see the same values as on the
 * target and a test can assert what state a path left behind.
 */
#pragma once

#include <zelvo/compiler.h>
#include <e500/reg.h>

extern unsigned long host_msr;

static __always_inline unsigned long arch_local_save_flags(void) { return host_msr; }
static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_msr;
	host_msr &= ~MSR_EE;
	barrier();
	return flags;
}
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	barrier();
	host_msr = (host_msr & ~MSR_EE) | (flags & MSR_EE);
}
static __always_inline void arch_local_irq_disable(void)
{
	host_msr &= ~MSR_EE;
	barrier();
}
static __always_inline void arch_local_irq_enable(void)
{
	barrier();
	host_msr |= MSR_EE;
}
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & MSR_EE); }
