// Reservation of the performance-monitor hardware. The owner is recorded
// by the caller's return address, so that a refused reservation can say
// who holds it.
#include <zelvo/kernel.h>
#include <zelvo/bug.h>
#include <zelvo/errno.h>
#include <zelvo/printk.h>
#include <zelvo/spinlock.h>
#include <arch/pmc.h>
#include <arch/reg.h>

static DEFINE_SPINLOCK(pmc_owner_lock);
static void *pmc_owner_caller;

void perf_irq_default(struct pt_regs *regs)
{
	mtpmr(PMRN_PMGC0, mfpmr(PMRN_PMGC0) & ~(unsigned long)PMGC0_PMIE);
}

perf_irq_t perf_irq = perf_irq_default;

int reserve_pmc_hardware(perf_irq_t routine)
{
	unsigned long flags;
	int err = 0;

	spin_lock_irqsave(&pmc_owner_lock, flags);
	if (pmc_owner_caller) {
		pr_warn("reserve_pmc_hardware: PMC hardware busy (reserved by caller %p)\n", pmc_owner_caller);
		err = -EBUSY;
	} else {
		pmc_owner_caller = __builtin_return_address(0);
		perf_irq = routine ? routine : perf_irq_default;
	}
	spin_unlock_irqrestore(&pmc_owner_lock, flags);
	return err;
}

void release_pmc_hardware(void)
{
	unsigned long flags;

	spin_lock_irqsave(&pmc_owner_lock, flags);
	WARN_ON(!pmc_owner_caller);
	pmc_owner_caller = nullptr;
	perf_irq = perf_irq_default;
	spin_unlock_irqrestore(&pmc_owner_lock, flags);
}
