// Installing and removing a line's handlers. Handlers run in hard-interrupt
// context only: handler threads are not built yet, so a request for one is
// refused.
#define pr_fmt(fmt) "genirq: " fmt

#include <zelvo/bug.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/slab.h>

#include "internals.h"
#include <zelvo/init.h>

// Whether new may join the actions already on the line.
static bool irq_can_share(struct irq_desc *desc, struct irqaction *old, struct irqaction *new_action)
{
	u32 type;

	if (!(desc->common.line_state & IRQLS_TRIGGER_SET)) {
		desc->common.line_state &= ~(u32)IRQLS_TRIGGER_MASK;
		desc->common.line_state |= (new_action->flags & IRQREQ_TRIGGER_MASK) | IRQLS_TRIGGER_SET;
	}
	type = desc->common.line_state & IRQLS_TRIGGER_MASK;
	return (old->flags & new_action->flags & IRQREQ_SHARED) &&
	       (new_action->flags & IRQREQ_TRIGGER_MASK) == type &&
	       !((old->flags ^ new_action->flags) & (IRQREQ_ONESHOT | IRQREQ_PERCPU));
}

static int irq_install_action(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action)
{
	struct irqaction **pp = &desc->action;
	unsigned long flags;
	int ret = 0;

	if (desc->irq_data.chip == &no_irq_chip)
		return -ENOSYS;
	new_action->irq = irq;
	if (!(new_action->flags & IRQREQ_TRIGGER_MASK))
		new_action->flags |= desc->common.line_state & IRQLS_TRIGGER_MASK;

	local_irq_save(flags);
	if (desc->action) {
		struct irqaction *old = desc->action;

		if (!irq_can_share(desc, old, new_action)) {
			if (!(new_action->flags & IRQREQ_PROBE_SHARED))
				pr_err("Flags mismatch irq %d. %08x (%s) vs. %08x (%s)\n", irq,
				       new_action->flags, new_action->name, old->flags, old->name);
			ret = -EBUSY;
			goto out;
		}
		while (*pp)
			pp = &(*pp)->next;
	} else {
		if (new_action->flags & IRQREQ_TRIGGER_MASK) {
			ret = irq_apply_trigger(desc, new_action->flags & IRQREQ_TRIGGER_MASK);
			if (ret)
				goto out;
		}
		desc->common.line_state |= IRQLS_ACTIVATED;
		desc->core_state &= ~(u32)(IRQS_AUTODETECT | IRQS_SPURIOUS_OFF | IRQS_ONESHOT_ACTIVE |
					   IRQS_WAITING);
		desc->common.line_state &= ~(u32)IRQLS_INPROGRESS;
		if (!(new_action->flags & IRQREQ_NO_AUTOEN) && !(desc->status & IRQ_NOAUTOEN))
			irq_line_startup(desc, true, false);
	}
	*pp = new_action;
	desc->window_count = 0;
	desc->unhandled_count = 0;
out:
	local_irq_restore(flags);
	return ret;
}

int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *cookie)
{
	struct irqaction *action;
	struct irq_desc *desc;
	int ret;

	if (irq == IRQ_NOT_CONNECTED)
		return -ENOTCONN;
	if (((flags & IRQREQ_SHARED) && !cookie) ||
	    ((flags & IRQREQ_SHARED) && (flags & IRQREQ_NO_AUTOEN)) ||
	    (!(flags & IRQREQ_SHARED) && (flags & IRQREQ_COND_SUSPEND)) ||
	    ((flags & IRQREQ_NO_SUSPEND) && (flags & IRQREQ_COND_SUSPEND)))
		return -EINVAL;

	desc = irq_desc_lookup(irq);
	if (!desc || (desc->status & IRQ_NOREQUEST))
		return -EINVAL;
	if (WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return -EINVAL;
	if (thread_fn)
		return -ENOSYS;
	if (!handler)
		return -EINVAL;

	action = (struct irqaction *)kzalloc(sizeof(*action), GFP_KERNEL);
	if (!action)
		return -ENOMEM;
	action->handler = handler;
	action->flags = (u32)flags;
	action->name = name;
	action->cookie = cookie;

	ret = irq_install_action(irq, desc, action);
	if (ret)
		kfree(action);
	return ret;
}

const char *free_irq(unsigned int irq, void *cookie)
{
	struct irq_desc *desc = irq_desc_lookup(irq);
	struct irqaction **pp, *action;
	unsigned long flags;
	const char *name;

	if (!desc)
		return nullptr;
	if (WARN_ON(desc->status & IRQ_PERCPU_COOKIE))
		return nullptr;

	local_irq_save(flags);
	for (pp = &desc->action; *pp && (*pp)->cookie != cookie; pp = &(*pp)->next)
		;
	action = *pp;
	if (!action) {
		local_irq_restore(flags);
		WARN(1, "Trying to free already-free IRQ %d\n", irq);
		return nullptr;
	}
	*pp = action->next;
	if (!desc->action) {
		desc->status &= ~(u32)IRQ_UNLAZY;
		irq_line_shutdown(desc);
		desc->common.line_state &= ~(u32)IRQLS_ACTIVATED;
	}
	local_irq_restore(flags);

	name = action->name;
	kfree(action);
	return name;
}

// Set by "threadirqs": interrupt handlers run in threads.
bool force_irqthreads;

static int force_irqthreads_setup(char *str)
{
	force_irqthreads = true;
	return 0;
}
boot_switch(threadirqs, force_irqthreads_setup);
