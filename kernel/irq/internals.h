// What the interrupt core's files share among themselves: the core-state
// bits, descriptor access under the descriptor lock, the line operations
// and the action loop.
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

/* Which lines irq_desc_get_locked accepts. */
enum {
	IRQ_DESC_CHECK_ANY = 0,
	IRQ_DESC_CHECK_GLOBAL = 1,
	IRQ_DESC_CHECK_PERCPU = 3,
};

static inline bool irq_line_state(const struct irq_desc *desc, u32 bits)
{
	return desc->common.line_state & bits;
}
static inline void irq_line_state_set(struct irq_desc *desc, u32 bits) { desc->common.line_state |= bits; }
static inline void irq_line_state_clear(struct irq_desc *desc, u32 bits) { desc->common.line_state &= ~bits; }

/*
 * The descriptor of irq with interrupts disabled (the previous state saved
 * in *flags) and, with bus set, inside the chip's bus lock; null when the
 * line does not exist or fails the check.
 */
struct irq_desc *irq_desc_get_locked(unsigned int irq, unsigned long *flags, int check, bool bus);
void irq_desc_put_locked(struct irq_desc *desc, unsigned long flags, bool bus);

/* Line operations; each runs with interrupts disabled. */
int irq_line_startup(struct irq_desc *desc, bool resend, bool force);
void irq_line_shutdown(struct irq_desc *desc);
void irq_line_shutdown_deactivate(struct irq_desc *desc);
int irq_mark_activated(struct irq_desc *desc);
void irq_line_enable(struct irq_desc *desc);
void irq_line_disable(struct irq_desc *desc);
void irq_line_mask(struct irq_desc *desc);
void irq_line_unmask(struct irq_desc *desc);
void irq_line_unmask_threaded(struct irq_desc *desc);
void irq_line_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_line_percpu_disable(struct irq_desc *desc, unsigned int cpu);
/* Replays a pending edge through the chip's retrigger; 0 or -EINVAL, -EBUSY. */
int irq_resend_check(struct irq_desc *desc, bool inject);
/* Sets the trigger type at the chip; 0 or the chip's failing result. */
int irq_apply_trigger(struct irq_desc *desc, unsigned long type);

/* Counts one interrupt on the line, its processor and the processor's sum. */
void irq_desc_count(struct irq_desc *desc);
/* Runs every action of the line: the OR of their results. */
irqreturn_t irq_run_actions(struct irq_desc *desc);
/* The same with the line marked in progress around it. */
irqreturn_t irq_handle_event(struct irq_desc *desc);
void irq_action_wake_thread(struct irq_desc *desc, struct irqaction *action);

/* The rate-limited descriptor report of a line that took an interrupt
 * nobody was set up for. */
void irq_desc_print_report(struct irq_desc *desc);

/* Undoes one disable of the line; interrupts disabled. */
void irq_enable_one(struct irq_desc *desc);
/* Handler threads: made by the installer, started once the action is on the line. */
int irq_thread_create(struct irqaction *action, unsigned int irq, bool secondary);
void irq_thread_start_and_wait(struct irq_desc *desc, struct irqaction *action);

/* The spurious-interrupt detector (kernel/irq/spurious.cpp). */
extern int irqfixup;
extern bool noirqdebug;
void irq_note_result(struct irq_desc *desc, irqreturn_t result);
bool irq_poll_one(struct irq_desc *desc, bool force);

/* The action of a cascade's line (chip.cpp): /proc/interrupts hides a line that has only it. */
extern struct irqaction chained_action;
/* The attributes of /sys/kernel/irq/<n> (proc.cpp). */
extern const struct attribute_group *irq_sysfs_groups[];
