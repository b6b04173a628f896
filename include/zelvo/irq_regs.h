/*
 * The register frame the current interrupt interrupted, null outside an
 * interrupt. The interrupt entry sets it; the tick reads it to charge the
 * tick to user or system time.
 */
#pragma once

struct pt_regs;

extern struct pt_regs *__irq_regs;

static inline struct pt_regs *get_irq_regs(void) { return __irq_regs; }

/* Installs the frame of an interrupt being entered; returns the one to restore. */
static inline struct pt_regs *set_irq_regs(struct pt_regs *new_regs)
{
	struct pt_regs *old = __irq_regs;

	__irq_regs = new_regs;
	return old;
}
