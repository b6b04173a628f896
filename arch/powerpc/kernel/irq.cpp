// External-interrupt dispatch: the pending number from the board's
// controller through the ppc_get_irq static call, handled on the
// hard-interrupt stack; softirqs on their own stack; the processor's
// interrupt counters and their /proc/interrupts lines.
#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irq.h>
#include <zelvo/irq_regs.h>
#include <zelvo/irqdesc.h>
#include <zelvo/seq_file.h>
#include <arch/irq.h>
#include <arch/layout.h>
#include <arch/static_call.h>
#include <arch/syscall.h>

// Takes external interrupts from entry to handler and keeps the counts behind the statistics.
// do_IRQ does the entry accounting and picks a stack, then __do_irq asks the controller for the
// pending number; 0 means nothing was pending and counts as spurious. do_softirq_own_stack makes
// the same kind of switch for softirqs. The irq_stat counters are printed row by row and also
// summed into one total.
void __do_irq(struct pt_regs *regs)
{
	unsigned int irq = ppc_get_irq();

	(void)regs;
	if (!irq)
		irq_stat.spurious_irqs++;
	else
		generic_handle_irq(irq);
}

// Rounds the current frame address down to its stack's base, so both stacks must be aligned to
// THREAD_SIZE. With 8 KiB stacks, a frame at 0xc0003e40 gives 0xc0002000.
static bool on_irq_stack(void)
{
	unsigned long base = (unsigned long)__builtin_frame_address(0) & ~(unsigned long)(THREAD_SIZE - 1);

	return (void *)base == hardirq_stack || (void *)base == softirq_stack;
}

extern "C" void do_IRQ(struct pt_regs *regs)
{
	interrupt_entry_steps(regs);
	hardirq_enter();
	struct pt_regs *old_regs = set_irq_regs(regs);

	// A nested arrival is already on an interrupt stack: no second switch.
	if (!hardirq_stack || on_irq_stack())
		__do_irq(regs);
	else
		call_do_irq(regs, hardirq_stack);

	// Hands the outer context its own registers back, which matters when this interrupt arrived
	// inside another.
	set_irq_regs(old_regs);
	hardirq_exit();
}

void do_softirq_own_stack(void)
{
	if (softirq_stack)
		call_do_softirq(softirq_stack);
	else
		softirq_entry();
}

unsigned long virq_to_hw(unsigned int virq)
{
	struct irq_data *d = irq_get_irq_data(virq);

	if (WARN_ON(!d))
		return 0;
	return d->hwirq;
}

struct irq_stat_row {
	const char *label;
	// A pointer to member lets one loop print every row; a new line in the output needs only a new
	// table entry.
	unsigned int irq_cpustat::*counter;
	const char *text;
};

static const struct irq_stat_row irq_stat_rows[] = {
	{"LOC", &irq_cpustat::timer_irqs_event, "  Local timer interrupts for timer event device\n"},
	{"BCT", &irq_cpustat::broadcast_irqs_event, "  Broadcast timer interrupts for timer event device\n"},
	{"LOC", &irq_cpustat::timer_irqs_others, "  Local timer interrupts for others\n"},
	{"SPU", &irq_cpustat::spurious_irqs, "  Spurious interrupts\n"},
	{"PMI", &irq_cpustat::pmu_irqs, "  Performance monitoring interrupts\n"},
	{"MCE", &irq_cpustat::mce_exceptions, "  Machine check exceptions\n"},
	{"NMI", &irq_cpustat::sreset_irqs, "  System Reset interrupts\n"},
};

void arch_show_interrupts(struct seq_file *p, int prec)
{
	for (const struct irq_stat_row &row : irq_stat_rows) {
		seq_printf(p, "%*s: ", prec, row.label);
		seq_printf(p, "%10u ", irq_stat.*row.counter);
		seq_printf(p, "%s", row.text);
	}
}

u64 arch_irq_stat_cpu(unsigned int cpu)
{
	(void)cpu;
	// The cast on the first operand makes the whole sum 64-bit, so it does not wrap at 2^32.
	return (u64)irq_stat.timer_irqs_event + irq_stat.broadcast_irqs_event + irq_stat.timer_irqs_others +
	       irq_stat.pmu_irqs + irq_stat.mce_exceptions + irq_stat.spurious_irqs + irq_stat.sreset_irqs +
	       irq_stat.doorbell_irqs;
}
