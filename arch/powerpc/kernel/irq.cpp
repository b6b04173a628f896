// Softirq processing for the generic layer. The dedicated softirq stack
// comes with the external-interrupt dispatch; until then the current
// (boot or task) stack serves, which only costs depth.
#include <zelvo/interrupt.h>

void do_softirq_own_stack(void) { softirq_entry(); }

#include <arch/syscall.h>

// External-interrupt dispatch comes with the interrupt-arrival code; no
// source is unmasked before then, so an arrival is reported as unknown.
extern "C" void do_IRQ(struct pt_regs *regs) { unknown_exception(regs); }
