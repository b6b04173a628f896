// Binding lines to their chips and flow handlers, the primitive line
// operations, and the flow handlers: the first code that runs for an
// interrupt, deciding from the line's trigger type and state when to
// acknowledge, mask, unmask and end it at the controller and whether the
// actions may run now or the interrupt is remembered as pending.
//
// Every change runs with interrupts disabled, which on this uniprocessor
// system is the whole of the descriptor lock, and inside the chip's bus
// lock where the chip has one. A chip slot that is absent is never called.
#include <zelvo/irq.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/kernel_stat.h>
#include <zelvo/percpu.h>
#include <zelvo/printk.h>
#include <zelvo/wait.h>

#include "internals.h"

struct irq_desc *irq_desc_get_locked(unsigned int irq, unsigned long *flags, int check, bool bus)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	if (!desc)
		return nullptr;
	if (check) {
		bool percpu = desc->status & IRQ_PERCPU_COOKIE;

		if ((check == IRQ_DESC_CHECK_GLOBAL && percpu) ||
		    (check == IRQ_DESC_CHECK_PERCPU && !percpu))
			return nullptr;
	}
	if (bus && desc->irq_data.chip->irq_bus_lock)
		desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
	local_irq_save(*flags);
	return desc;
}

void irq_desc_put_locked(struct irq_desc *desc, unsigned long flags, bool bus)
{
	local_irq_restore(flags);
	if (bus && desc->irq_data.chip->irq_bus_sync_unlock)
		desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}

int irq_chip_power_get(struct irq_desc *desc)
{
	(void)desc;
	return 0;
}

int irq_chip_power_put(struct irq_desc *desc)
{
	(void)desc;
	return 0;
}

struct irq_data *irq_get_irq_data(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);

	return desc ? &desc->irq_data : nullptr;
}

// Runs fn on the line under the descriptor lock: fn's result, or -EINVAL
// when the line does not exist or fails the check.
template <typename F>
static int irq_desc_locked_call(unsigned int irq, int check, bool bus, F fn)
{
	unsigned long flags;
	struct irq_desc *desc = irq_desc_get_locked(irq, &flags, check, bus);
	int ret;

	if (!desc)
		return -EINVAL;
	ret = fn(desc);
	irq_desc_put_locked(desc, flags, bus);
	return ret;
}

int irq_set_chip(unsigned int irq, const struct irq_chip *chip)
{
	return irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, false, [=](struct irq_desc *desc) {
		desc->irq_data.chip = chip ? chip : &no_irq_chip;
		return 0;
	});
}

int irq_set_chip_data(unsigned int irq, void *data)
{
	return irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, false, [=](struct irq_desc *desc) {
		desc->irq_data.chip_private = data;
		return 0;
	});
}

int irq_set_handler_data(unsigned int irq, void *data)
{
	return irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, false, [=](struct irq_desc *desc) {
		desc->common.handler_private = data;
		return 0;
	});
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
	return irq_desc_locked_call(irq, IRQ_DESC_CHECK_GLOBAL, true, [=](struct irq_desc *desc) {
		return irq_apply_trigger(desc, type);
	});
}

static void irq_desc_modify_status(struct irq_desc *desc, unsigned long clr, unsigned long set)
{
	u32 trigger;

	WARN_ON_ONCE(!desc->depth && (set & IRQ_NOAUTOEN));
	desc->status = (desc->status & ~(u32)(clr & IRQ_MODIFY_MASK)) | (u32)(set & IRQ_MODIFY_MASK);

	// The line state mirrors the settings.
	trigger = desc->common.line_state & IRQLS_TRIGGER_MASK;
	irq_line_state_clear(desc, IRQLS_NOBALANCE | IRQLS_PER_CPU | IRQLS_MOVE_INCONTEXT |
					   IRQLS_LEVEL | IRQLS_TRIGGER_MASK);
	if (desc->status & IRQ_NOBALANCE)
		irq_line_state_set(desc, IRQLS_NOBALANCE);
	if (desc->status & IRQ_PER_CPU)
		irq_line_state_set(desc, IRQLS_PER_CPU);
	if (desc->status & IRQ_MOVE_INCONTEXT)
		irq_line_state_set(desc, IRQLS_MOVE_INCONTEXT);
	if (desc->status & IRQ_LEVEL)
		irq_line_state_set(desc, IRQLS_LEVEL);
	if (desc->status & IRQ_TYPE_SENSE_MASK)
		trigger = desc->status & IRQ_TYPE_SENSE_MASK;
	irq_line_state_set(desc, trigger);
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
	irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, false, [=](struct irq_desc *desc) {
		irq_desc_modify_status(desc, clr, set);
		return 0;
	});
}

/* ---- Primitive line operations ------------------------------------------- */

static void irq_chip_call(void (*op)(struct irq_data *), struct irq_desc *desc)
{
	if (op)
		op(&desc->irq_data);
}

void irq_line_mask(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!irq_line_state(desc, IRQLS_MASKED) && chip->irq_mask) {
		chip->irq_mask(&desc->irq_data);
		irq_line_state_set(desc, IRQLS_MASKED);
	}
}

void irq_line_unmask(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (irq_line_state(desc, IRQLS_MASKED) && chip->irq_unmask) {
		chip->irq_unmask(&desc->irq_data);
		irq_line_state_clear(desc, IRQLS_MASKED);
	}
}

void irq_line_unmask_threaded(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (chip->flags & CHIPF_EOI_THREADED)
		irq_chip_call(chip->irq_eoi, desc);
	irq_line_unmask(desc);
}

static void irq_line_mask_ack(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (chip->irq_mask_ack) {
		chip->irq_mask_ack(&desc->irq_data);
		irq_line_state_set(desc, IRQLS_MASKED);
		return;
	}
	irq_line_mask(desc);
	irq_chip_call(chip->irq_ack, desc);
}

// After a level or oneshot interrupt: unmask unless the line was disabled
// meanwhile or a oneshot thread still has to run.
static void irq_line_cond_unmask(struct irq_desc *desc)
{
	if (!irq_line_state(desc, IRQLS_DISABLED) && irq_line_state(desc, IRQLS_MASKED) &&
	    !desc->oneshot_mask)
		irq_line_unmask(desc);
}

void irq_line_enable(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!irq_line_state(desc, IRQLS_DISABLED)) {
		irq_line_unmask(desc);
		return;
	}
	irq_line_state_clear(desc, IRQLS_DISABLED);
	if (chip->irq_enable) {
		chip->irq_enable(&desc->irq_data);
		irq_line_state_clear(desc, IRQLS_MASKED);
	} else {
		irq_line_unmask(desc);
	}
}

static void irq_line_disable_internal(struct irq_desc *desc, bool mask)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (irq_line_state(desc, IRQLS_DISABLED)) {
		if (mask)
			irq_line_mask(desc);
		return;
	}
	irq_line_state_set(desc, IRQLS_DISABLED);
	if (chip->irq_disable) {
		chip->irq_disable(&desc->irq_data);
		irq_line_state_set(desc, IRQLS_MASKED);
	} else if (mask) {
		irq_line_mask(desc);
	}
}

// Lazy unless the line asks otherwise: the line stays unmasked, and the flow
// handler masks it when an interrupt comes while it is disabled.
void irq_line_disable(struct irq_desc *desc)
{
	irq_line_disable_internal(desc, desc->status & IRQ_UNLAZY);
}

// A per-processor line is switched by the chip's enable or disable, or
// failing that by its unmask or mask; with neither, nothing is called.
static void irq_line_percpu_switch(struct irq_desc *desc, unsigned int cpu, bool on)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	void (*op)(struct irq_data *) = on ? chip->irq_enable : chip->irq_disable;

	if (!op)
		op = on ? chip->irq_unmask : chip->irq_mask;
	if (!WARN_ONCE(!op, "irq %u: chip %s can neither %s\n", irq_desc_get_irq(desc), chip->name,
		       on ? "enable nor unmask" : "disable nor mask"))
		op(&desc->irq_data);
	if (!desc->percpu_on_mask)
		return;
	if (on)
		cpumask_set_cpu(cpu, desc->percpu_on_mask);
	else
		cpumask_clear_cpu(cpu, desc->percpu_on_mask);
}

void irq_line_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
	irq_line_percpu_switch(desc, cpu, true);
}

void irq_line_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
	irq_line_percpu_switch(desc, cpu, false);
}

int irq_mark_activated(struct irq_desc *desc)
{
	if (!irq_line_state(desc, IRQLS_MANAGED))
		irq_line_state_set(desc, IRQLS_ACTIVATED);
	return 0;
}

int irq_line_startup(struct irq_desc *desc, bool resend, bool force)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	int ret = 0;

	(void)force;
	desc->depth = 0;
	if (irq_line_state(desc, IRQLS_STARTED)) {
		irq_line_enable(desc);
	} else {
		WARN_ON_ONCE(!irq_line_state(desc, IRQLS_ACTIVATED));
		if (chip->irq_startup) {
			ret = chip->irq_startup(&desc->irq_data);
			irq_line_state_clear(desc, IRQLS_DISABLED | IRQLS_MASKED);
		} else {
			irq_line_enable(desc);
		}
		irq_line_state_set(desc, IRQLS_STARTED);
	}
	if (resend)
		irq_resend_check(desc, false);
	return ret;
}

void irq_line_shutdown(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!irq_line_state(desc, IRQLS_STARTED))
		return;
	desc->depth = 1;
	if (chip->irq_shutdown) {
		chip->irq_shutdown(&desc->irq_data);
		irq_line_state_set(desc, IRQLS_DISABLED | IRQLS_MASKED);
	} else {
		irq_line_disable_internal(desc, true);
	}
	irq_line_state_clear(desc, IRQLS_STARTED);
}

void irq_line_shutdown_deactivate(struct irq_desc *desc)
{
	irq_line_shutdown(desc);
	irq_line_state_clear(desc, IRQLS_ACTIVATED);
}

/* ---- Trigger types -------------------------------------------------------- */

int irq_apply_trigger(struct irq_desc *desc, unsigned long type)
{
	const struct irq_chip *chip = desc->irq_data.chip;
	bool unmask = false;
	int ret;

	if (!chip || !chip->irq_set_type)
		return 0;
	if (chip->flags & CHIPF_SET_TYPE_MASKED) {
		irq_line_mask(desc);
		unmask = !irq_line_state(desc, IRQLS_DISABLED);
	}

	type &= IRQ_TYPE_SENSE_MASK;
	ret = chip->irq_set_type(&desc->irq_data, (unsigned int)type);
	switch (ret) {
	case IRQ_TYPE_SET_OK:
	case IRQ_TYPE_SET_OK_DONE:
		irq_line_state_clear(desc, IRQLS_TRIGGER_MASK);
		irq_line_state_set(desc, (u32)type);
		fallthrough;
	case IRQ_TYPE_SET_OK_NOCOPY: {
		u32 trigger = desc->common.line_state & IRQLS_TRIGGER_MASK;

		// From now on a shared request must ask for this type.
		irq_line_state_set(desc, IRQLS_TRIGGER_SET);
		desc->status = (desc->status & ~(u32)IRQ_TYPE_SENSE_MASK) | trigger;
		irq_line_state_clear(desc, IRQLS_LEVEL);
		desc->status &= ~(u32)IRQ_LEVEL;
		if (trigger & IRQ_TYPE_LEVEL_MASK) {
			irq_line_state_set(desc, IRQLS_LEVEL);
			desc->status |= IRQ_LEVEL;
		}
		ret = 0;
		break;
	}
	default:
		pr_err("genirq: Setting trigger mode %lu for irq %u failed (%pS)\n", type,
		       irq_desc_get_irq(desc), (void *)chip->irq_set_type);
	}
	if (unmask)
		irq_line_unmask(desc);
	return ret;
}

/* ---- Flow handlers -------------------------------------------------------- */

static void irq_chip_eoi(struct irq_desc *desc)
{
	irq_chip_call(desc->irq_data.chip->irq_eoi, desc);
}

// A line may run unless its handlers are running already or it is armed
// for wake-up; a poll of it cannot be waited for on this one processor.
static bool irq_may_run(struct irq_desc *desc)
{
	if (!irq_line_state(desc, IRQLS_INPROGRESS | IRQLS_WAKEUP_ARMED))
		return true;
	if (desc->core_state & IRQS_POLLING)
		WARN_ONCE(1, "irq poll in progress on cpu %d for irq %d\n", smp_processor_id(),
			  irq_desc_get_irq(desc));
	return false;
}

static bool irq_line_runnable(struct irq_desc *desc)
{
	return desc->action && !irq_line_state(desc, IRQLS_DISABLED);
}

void handle_level_irq(struct irq_desc *desc)
{
	irq_line_mask_ack(desc);
	if (!irq_may_run(desc))
		return;
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	// Masked until enabled again; a level line re-asserts by itself then.
	if (!irq_line_runnable(desc)) {
		desc->core_state |= IRQS_PENDING;
		return;
	}
	irq_desc_count(desc);
	irq_handle_event(desc);
	irq_line_cond_unmask(desc);
}

void handle_edge_irq(struct irq_desc *desc)
{
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	// An edge is lost unless remembered: pending, and replayed on enable.
	if (!irq_may_run(desc) || !irq_line_runnable(desc)) {
		desc->core_state |= IRQS_PENDING;
		irq_line_mask_ack(desc);
		return;
	}
	irq_desc_count(desc);
	irq_chip_call(desc->irq_data.chip->irq_ack, desc);

	do {
		if (!desc->action) {
			irq_line_mask(desc);
			return;
		}
		// A second edge came while the first was handled and masked the line.
		if ((desc->core_state & IRQS_PENDING) && !irq_line_state(desc, IRQLS_DISABLED) &&
		    irq_line_state(desc, IRQLS_MASKED))
			irq_line_unmask(desc);
		irq_handle_event(desc);
	} while ((desc->core_state & IRQS_PENDING) && !irq_line_state(desc, IRQLS_DISABLED));
}

static void irq_fasteoi_cond_eoi(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!(desc->core_state & IRQS_ONESHOT_ACTIVE)) {
		irq_chip_eoi(desc);
		return;
	}
	// Oneshot: the line stays masked until its threads have run.
	if (!irq_line_state(desc, IRQLS_DISABLED) && irq_line_state(desc, IRQLS_MASKED) &&
	    !desc->oneshot_mask) {
		irq_chip_eoi(desc);
		irq_line_unmask(desc);
	} else if (!(chip->flags & CHIPF_EOI_THREADED)) {
		irq_chip_eoi(desc);
	}
}

void handle_fasteoi_irq(struct irq_desc *desc)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (!irq_may_run(desc)) {
		if (irq_line_state(desc, IRQLS_RESEND_IF_BUSY))
			desc->core_state |= IRQS_PENDING;
		goto out;
	}
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_line_runnable(desc)) {
		desc->core_state |= IRQS_PENDING;
		irq_line_mask(desc);
		goto out;
	}

	irq_desc_count(desc);
	if (desc->core_state & IRQS_ONESHOT_ACTIVE)
		irq_line_mask(desc);
	irq_handle_event(desc);
	irq_fasteoi_cond_eoi(desc);
	if (desc->core_state & IRQS_PENDING)
		irq_resend_check(desc, false);
	return;
out:
	if (!(chip->flags & CHIPF_EOI_IF_HANDLED))
		irq_chip_eoi(desc);
}

// Whether the simple flows may run the actions now. A disabled line or one
// without actions remembers the interrupt as pending instead.
static bool irq_simple_flow_entry(struct irq_desc *desc)
{
	if (!irq_may_run(desc))
		return false;
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_line_runnable(desc)) {
		desc->core_state |= IRQS_PENDING;
		return false;
	}
	return true;
}

void handle_simple_irq(struct irq_desc *desc)
{
	if (!irq_simple_flow_entry(desc))
		return;
	irq_desc_count(desc);
	irq_handle_event(desc);
}

void handle_untracked_irq(struct irq_desc *desc)
{
	if (!irq_simple_flow_entry(desc))
		return;
	desc->core_state &= ~IRQS_PENDING;
	irq_line_state_set(desc, IRQLS_INPROGRESS);
	irq_run_actions(desc);
	irq_line_state_clear(desc, IRQLS_INPROGRESS);
}

void handle_fasteoi_nmi(struct irq_desc *desc)
{
	struct irqaction *action = desc->action;

	(*this_cpu_ptr(desc->per_cpu_counts))++;
	kstat.irqs_sum++;
	if (action)
		action->handler((int)irq_desc_get_irq(desc), action->cookie);
	irq_chip_eoi(desc);
}

void handle_nested_irq(unsigned int irq)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	irqreturn_t ret = IRQ_RET_NONE;

	if (!desc)
		return;
	local_irq_disable();
	desc->core_state &= ~(IRQS_REPLAY | IRQS_WAITING);
	if (!irq_line_runnable(desc)) {
		desc->core_state |= IRQS_PENDING;
		local_irq_enable();
		return;
	}
	irq_desc_count(desc);
	atomic_inc(&desc->active_threads);
	local_irq_enable();

	for (struct irqaction *action = desc->action; action; action = action->next)
		ret |= action->thread_handler((int)irq, action->cookie);
	if (!(desc->status & IRQ_NODEBUG)) {
		local_irq_disable();
		irq_note_result(desc, ret);
		local_irq_enable();
	}

	if (atomic_dec_and_test(&desc->active_threads))
		wake_up_all(&desc->wait_for_threads);
}

/* ---- Installing flow handlers -------------------------------------------- */

static irqreturn_t chained_action_handler(int irq, void *cookie)
{
	(void)cookie;
	WARN_ONCE(1, "Chained irq %d should not call an action\n", irq);
	return IRQ_RET_NONE;
}

// The only action of a cascade's line: it makes the line busy.
struct irqaction chained_action = {
	.handler = chained_action_handler,
	.name = "chained-irq",
};

// A flow that calls a slot the chip lacks would call nothing there: say so
// when it is installed, since the line will not work as intended.
static void irq_flow_check_chip(struct irq_desc *desc, irq_flow_handler_t handle)
{
	const struct irq_chip *chip = desc->irq_data.chip;

	if (handle == handle_fasteoi_irq && !chip->irq_eoi)
		WARN_ONCE(1, "irq %u: chip %s has no eoi for the fasteoi flow\n",
			  irq_desc_get_irq(desc), chip->name);
	if (handle == handle_edge_irq && !chip->irq_ack)
		WARN_ONCE(1, "irq %u: chip %s has no ack for the edge flow\n",
			  irq_desc_get_irq(desc), chip->name);
}

static void irq_install_flow(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained,
			     const char *name)
{
	if (!handle) {
		handle = handle_bad_irq;
	} else {
		if (WARN(desc->irq_data.chip == &no_irq_chip,
			 "irq %u: flow handler installed on a line without a chip\n",
			 irq_desc_get_irq(desc)))
			return;
		irq_flow_check_chip(desc, handle);
	}

	if (handle == handle_bad_irq) {
		if (desc->irq_data.chip != &no_irq_chip)
			irq_line_mask_ack(desc);
		irq_line_state_set(desc, IRQLS_DISABLED);
		if (is_chained)
			desc->action = nullptr;
		desc->depth = 1;
	}
	desc->handle_irq = handle;
	desc->name = name;

	if (handle != handle_bad_irq && is_chained) {
		unsigned int type = irqd_get_trigger_type(&desc->irq_data);

		// The chip's set_type may install a flow of its own: ours wins.
		if (type != IRQ_TYPE_NONE) {
			irq_apply_trigger(desc, type);
			desc->handle_irq = handle;
		}
		desc->status |= IRQ_NOPROBE | IRQ_NOREQUEST | IRQ_NOTHREAD;
		desc->action = &chained_action;
		irq_mark_activated(desc);
		irq_line_startup(desc, true, false);
	}
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
	irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, true, [=](struct irq_desc *desc) {
		irq_install_flow(desc, handle, is_chained, name);
		return 0;
	});
}

void irq_set_chained_handler_and_data(unsigned int irq, irq_flow_handler_t handle, void *data)
{
	irq_desc_locked_call(irq, IRQ_DESC_CHECK_ANY, true, [=](struct irq_desc *desc) {
		desc->common.handler_private = data;
		irq_install_flow(desc, handle, 1, nullptr);
		return 0;
	});
}

void irq_set_chip_and_handler_name(unsigned int irq, const struct irq_chip *chip,
				   irq_flow_handler_t handle, const char *name)
{
	irq_set_chip(irq, chip);
	__irq_set_handler(irq, handle, 0, name);
}
