// What the interrupt core's files share among themselves: the core-state
// bits, the line operations and the action loop.
#pragma once

#include <zelvo/irqdesc.h>
#include <zelvo/interrupt.h>

/* Core state bits (irq_desc.core_state). */
enum {
	IRQS_AUTODETECT = 0x1,
	IRQS_SPURIOUS_OFF = 0x2,
	IRQS_POLLING = 0x8,
	IRQS_ONESHOT_ACTIVE = 0x20,
	IRQS_REPLAY = 0x40,
	IRQS_WAITING = 0x80,
	IRQS_PENDING = 0x200,
	IRQS_ASLEEP = 0x800,
	IRQS_NMI_LINE = 0x2000,
	IRQS_IN_SYSFS = 0x4000,
};

/* Line operations; each runs with interrupts disabled. */
int irq_line_startup(struct irq_desc *desc, bool resend, bool force);
void irq_line_shutdown(struct irq_desc *desc);
void irq_line_mask(struct irq_desc *desc);
void irq_line_unmask(struct irq_desc *desc);
/* Sets the trigger type at the chip; 0 or the chip's failing result. */
int irq_apply_trigger(struct irq_desc *desc, unsigned long type);

/* Counts one interrupt on the line. */
void irq_desc_count(struct irq_desc *desc);
/* Runs every action of the line: the OR of their results. */
irqreturn_t irq_run_actions(struct irq_desc *desc);
/* The same with the line marked in progress around it. */
irqreturn_t irq_handle_event(struct irq_desc *desc);

// The rate-limited descriptor report of a line that took an interrupt
// nobody was set up for.
void irq_desc_print_report(struct irq_desc *desc);
