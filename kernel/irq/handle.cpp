// Running the actions of a line: each installed handler in list order, the
// wake-up of handler threads, and the bookkeeping around a run that the flow
// handlers share.
#include <zelvo/interrupt.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>
#include <zelvo/random.h>
#include <zelvo/sched.h>

#include "internals.h"

irqreturn_t no_action(int irq, void *cookie)
{
	(void)irq;
	(void)cookie;
	return IRQ_RET_NONE;
}

void irq_action_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
	// A thread on its way out will not run again.
	if (action->thread->flags & TASKF_EXITING)
		return;
	if (__atomic_fetch_or(&action->thread_bits, IRQTHR_RUN, __ATOMIC_ACQ_REL) & IRQTHR_RUN)
		return;
	desc->oneshot_mask |= action->oneshot_bit;
	atomic_inc(&desc->active_threads);
	wake_up_process(action->thread);
}

irqreturn_t irq_run_actions(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	irqreturn_t retval = IRQ_RET_NONE;

	for (struct irqaction *action = desc->action; action; action = action->next) {
		irqreturn_t res = action->handler((int)irq, action->cookie);

		if (WARN_ONCE(!irqs_disabled(), "irq %u handler %pS enabled interrupts\n", irq,
			      (void *)action->handler))
			local_irq_disable();

		if (res == IRQ_WAKE_THREAD) {
			if (!action->thread_handler) {
				if (!(__atomic_fetch_or(&action->thread_bits, IRQTHR_WARNED,
							__ATOMIC_RELAXED) & IRQTHR_WARNED))
					pr_warn("IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.\n",
						irq, action->name);
			} else {
				irq_action_wake_thread(desc, action);
			}
		}
		retval |= res;
	}
	return retval;
}

irqreturn_t irq_handle_event(struct irq_desc *desc)
{
	irqreturn_t ret;

	desc->core_state &= ~IRQS_PENDING;
	irq_line_state_set(desc, IRQLS_INPROGRESS);
	ret = irq_run_actions(desc);
	add_interrupt_randomness((int)irq_desc_get_irq(desc));
	if (!(desc->status & IRQ_NODEBUG))
		irq_note_result(desc, ret);
	irq_line_state_clear(desc, IRQLS_INPROGRESS);
	return ret;
}
