// Binding lines to their chips and flow handlers, the per-line settings
// and trigger types, the line operations and the flow handlers. Every change runs with interrupts disabled, which on this
// uniprocessor system is the whole of the descriptor lock, and inside the
// chip's bus lock where the chip has one.
#include <zelvo/irq.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>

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

/* Line operations. */

void irq_line_mask(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!(desc->common.line_state & IRQLS_MASKED) && chip->irq_mask) {
		chip->irq_mask(&desc->irq_data);
		desc->common.line_state |= IRQLS_MASKED;
	}
}

void irq_line_unmask(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if ((desc->common.line_state & IRQLS_MASKED) && chip->irq_unmask) {
		chip->irq_unmask(&desc->irq_data);
		desc->common.line_state &= ~(u32)IRQLS_MASKED;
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

// After a level interrupt: unmask unless the line was disabled meanwhile.
static void irq_line_cond_unmask(struct irq_desc *desc)
{
	if (!(desc->common.line_state & IRQLS_DISABLED) && (desc->common.line_state & IRQLS_MASKED))
		irq_line_unmask(desc);
}

static void irq_line_enable(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!(desc->common.line_state & IRQLS_DISABLED)) {
		irq_line_unmask(desc);
		return;
	}
	desc->common.line_state &= ~(u32)IRQLS_DISABLED;
	if (chip->irq_enable) {
		chip->irq_enable(&desc->irq_data);
		desc->common.line_state &= ~(u32)IRQLS_MASKED;
	} else {
		irq_line_unmask(desc);
	}
}

int irq_line_startup(struct irq_desc *desc, bool resend, bool force)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	int ret = 0;

	desc->depth = 0;
	if (desc->common.line_state & IRQLS_STARTED) {
		irq_line_enable(desc);
		return 0;
	}
	if (chip->irq_startup) {
		ret = chip->irq_startup(&desc->irq_data);
		desc->common.line_state &= ~(u32)(IRQLS_DISABLED | IRQLS_MASKED);
	} else {
		irq_line_enable(desc);
	}
	desc->common.line_state |= IRQLS_STARTED;
	return ret;
}

void irq_line_shutdown(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!(desc->common.line_state & IRQLS_STARTED))
		return;
	desc->depth = 1;
	if (chip->irq_shutdown) {
		chip->irq_shutdown(&desc->irq_data);
		desc->common.line_state |= IRQLS_DISABLED | IRQLS_MASKED;
	} else {
		desc->common.line_state |= IRQLS_DISABLED;
		if (chip->irq_disable) {
			chip->irq_disable(&desc->irq_data);
			desc->common.line_state |= IRQLS_MASKED;
		} else {
			irq_line_mask(desc);
		}
	}
	desc->common.line_state &= ~(u32)IRQLS_STARTED;
}

/* Trigger types. */

int irq_apply_trigger(struct irq_desc *desc, unsigned long type)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type)
		return 0;
	if (chip->flags & CHIPF_SET_TYPE_MASKED) {
		if (!(desc->common.line_state & IRQLS_MASKED))
			irq_line_mask(desc);
		if (!(desc->common.line_state & IRQLS_DISABLED))
			unmask = true;
	}

	type &= IRQ_TYPE_SENSE_MASK;
	ret = chip->irq_set_type(&desc->irq_data, (unsigned int)type);
	switch (ret) {
	case IRQ_TYPE_SET_OK:
	case IRQ_TYPE_SET_OK_DONE:
		desc->common.line_state &= ~(u32)IRQLS_TRIGGER_MASK;
		desc->common.line_state |= (u32)type;
		fallthrough;
	case IRQ_TYPE_SET_OK_NOCOPY:
		type = desc->common.line_state & IRQLS_TRIGGER_MASK;
		desc->status = (desc->status & ~(u32)IRQ_TYPE_SENSE_MASK) | (u32)type;
		desc->status &= ~(u32)IRQ_LEVEL;
		desc->common.line_state &= ~(u32)IRQLS_LEVEL;
		if (type & IRQ_TYPE_LEVEL_MASK) {
			desc->status |= IRQ_LEVEL;
			desc->common.line_state |= IRQLS_LEVEL;
		}
		ret = 0;
		break;
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type,
		       irq_desc_get_irq(desc), (void *)chip->irq_set_type);
	}
	if (unmask)
		irq_line_unmask(desc);
	return ret;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);
	int ret;

	if (!desc)
		return -EINVAL;
	if (desc->status & IRQ_PERCPU_COOKIE) {
		irq_desc_put_locked(&g);
		return -EINVAL;
	}
	ret = irq_apply_trigger(desc, type);
	irq_desc_put_locked(&g);
	return ret;
}

/* Flow handlers. */

// A line may run its handlers unless they are running already.
static bool irq_may_run(struct irq_desc *desc)
{
	return !(desc->common.line_state & (IRQLS_INPROGRESS | IRQLS_WAKEUP_ARMED));
}

void handle_level_irq(struct irq_desc *desc)
{
	irq_line_mask_ack(desc);
	if (!irq_may_run(desc))
		return;
	desc->core_state &= ~(u32)(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || (desc->common.line_state & IRQLS_DISABLED)) {
		desc->core_state |= IRQS_PENDING;
		return;
	}
	irq_desc_count(desc);
	irq_handle_event(desc);
	irq_line_cond_unmask(desc);
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!irq_may_run(desc)) {
		if (desc->common.line_state & IRQLS_RESEND_IF_BUSY)
			desc->core_state |= IRQS_PENDING;
		goto out;
	}
	desc->core_state &= ~(u32)(IRQS_REPLAY | IRQS_WAITING);
	if (!desc->action || (desc->common.line_state & IRQLS_DISABLED)) {
		desc->core_state |= IRQS_PENDING;
		irq_line_mask(desc);
		goto out;
	}
	irq_desc_count(desc);
	irq_handle_event(desc);
	chip->irq_eoi(&desc->irq_data);
	return;
out:
	if (!(chip->flags & CHIPF_EOI_IF_HANDLED))
		chip->irq_eoi(&desc->irq_data);
}

/* Installing flow handlers. */

static irqreturn_t bad_chained_irq(int irq, void *cookie)
{
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_RET_NONE;
}

// The only action of a line with a chained flow: it keeps the line busy.
static struct irqaction chained_action = {
	.handler = bad_chained_irq,
};

static void irq_install_flow(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
			     const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else if (WARN(desc->irq_data.chip == &no_irq_chip,
			"irq %u: flow handler installed on a line without a chip\n",
			irq_desc_get_irq(desc))) {
		return;
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			irq_line_mask_ack(desc);
		desc->common.line_state |= IRQLS_DISABLED;
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		u32 type = desc->common.line_state & IRQLS_TRIGGER_MASK;

		if (type != IRQ_TYPE_NONE) {
			irq_apply_trigger(desc, type);
			desc->handle_irq = handle;
		}
		desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		desc->common.line_state |= IRQLS_ACTIVATED;
		irq_line_startup(desc, true, false);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);

	if (!desc)
		return;
	irq_install_flow(desc, handle, is_chained, name);
	irq_desc_put_locked(&g);
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	struct irq_desc_guard g;
	struct irq_desc *desc = irq_desc_get_locked(irq, &g, true);

	if (!desc)
		return;
	desc->common.handler_private = data;
	irq_install_flow(desc, handle, 1, nullptr);
	irq_desc_put_locked(&g);
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	if (irq_set_chip(irq, chip))
		return;
	__irq_set_handler(irq, handle, 0, name);
}
