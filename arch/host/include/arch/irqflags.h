/*
 * The host's interrupt state is a flag word with the e500 MSR[EE] encoding,
 * so that code and tests see the same values as on the target and a test
 * can assert what state a path left behind. Interrupts that tests inject
 * while it is clear are held and taken when it is set again
 * (<arch/host_irq.h>).
 */
#pragma once

#include <zelvo/compiler.h>
#include <arch/host_msr.h>

/* Nonzero while injected interrupts are held; see <arch/host_irq.h>. */
extern unsigned int host_irq_held;
void host_irq_deliver_pending(void);

static __always_inline unsigned long arch_local_save_flags(void) { return host_msr; }
static __always_inline unsigned long arch_local_irq_save(void)
{
	unsigned long flags = host_msr;
	host_msr.ee = 0;
	barrier();
	return flags;
}
static __always_inline void arch_local_irq_restore(unsigned long flags)
{
	barrier();
	host_msr.ee = flags & MSR_EE;
	if ((flags & MSR_EE) && host_irq_held)
		host_irq_deliver_pending();
}
static __always_inline void arch_local_irq_disable(void)
{
	host_msr.ee = 0;
	barrier();
}
static __always_inline void arch_local_irq_enable(void)
{
	barrier();
	host_msr.ee = MSR_EE;
	if (host_irq_held)
		host_irq_deliver_pending();
}
static __always_inline bool arch_irqs_disabled_flags(unsigned long flags) { return !(flags & MSR_EE); }
