// Binding lines to their chips and flow handlers, and the per-line
// settings. Every change runs with interrupts disabled, which on this
// uniprocessor system is the whole of the descriptor lock, and inside the
// chip's bus lock where the chip has one.
#include <zelvo/irq.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>

#include "internals.h"

struct irq_desc_guard {
	struct irq_desc *desc;
	unsigned long flags;
	bool bus;
};

static struct irq_desc *irq_desc_get_locked(unsigned int irq, struct irq_desc_guard *g, bool bus)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	g->desc = desc;
	g->bus = bus;
	if (!desc)
		return nullptr;
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	local_irq_save(g->flags);
	return desc;
}

static void irq_desc_put_locked(struct irq_desc_guard *g)
{
	struct irq_desc *desc = g->desc;

	local_irq_restore(g->flags);
	if (g->bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	return desc ? &desc->irq_data : nullptr;
}

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, false);

	if (!desc)
		return -EINVAL;
	desc->irq_data.chip = chip ? chip : &no_irq_chip;
	irq_desc_put_locked(&g);
	return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);

	if (!desc)
		return -EINVAL;
	desc->irq_data.chip_private = data;
	irq_desc_put_locked(&g);
	return 0;
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);

	if (!desc)
		return -EINVAL;
	desc->common.handler_private = data;
	irq_desc_put_locked(&g);
	return 0;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);
	u32 *ls;

	if (!desc)
		return;
	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));

	desc->status = (desc->status & ~(u32)(clr & IRQ_MODIFY_MASK)) | (u32)(set & IRQ_MODIFY_MASK);

	// The line state mirrors the settings.
	ls = &desc->common.line_state;
	u32 trigger = *ls & IRQLS_TRIGGER_MASK;
	*ls &= ~(u32)(IRQLS_NOBALANCE | IRQLS_PER_CPU | IRQLS_MOVE_INCONTEXT | IRQLS_LEVEL |
		      IRQLS_TRIGGER_MASK);
	if (desc->status & IRQ_NOBALANCE)
		*ls |= IRQLS_NOBALANCE;
	if (desc->status & IRQ_PER_CPU)
		*ls |= IRQLS_PER_CPU;
	if (desc->status & IRQ_MOVE_INCONTEXT)
		*ls |= IRQLS_MOVE_INCONTEXT;
	if (desc->status & IRQ_LEVEL)
		*ls |= IRQLS_LEVEL;
	if (desc->status & IRQ_TYPE_SENSE_MASK)
		trigger = desc->status & IRQ_TYPE_SENSE_MASK;
	*ls |= trigger;

	irq_desc_put_locked(&g);
}

static void irq_line_mask(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!(desc->common.line_state & IRQLS_MASKED) && chip->irq_mask) {
		chip->irq_mask(&desc->irq_data);
		desc->common.line_state |= IRQLS_MASKED;
	}
}

static void irq_line_mask_ack(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		desc->common.line_state |= IRQLS_MASKED;
		return;
	}
	irq_line_mask(desc);
	if (chip->irq_ack)
		chip->irq_ack(&desc->irq_data);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	struct irq_desc_guard g;
	struct irq_desc *desc;

	if (irq_set_chip(irq, chip))
		return;
	desc = irq_desc_get_locked(irq, &g, true);
	if (!desc)
		return;

	if (!handle) {
		handle = handle_bad_irq;
	} else if (WARN(desc->irq_data.chip == &no_irq_chip,
			"irq %u: flow handler installed on a line without a chip\n", irq)) {
		irq_desc_put_locked(&g);
		return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			irq_line_mask_ack(desc);
		desc->common.line_state |= IRQLS_DISABLED;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;
	irq_desc_put_locked(&g);
}
