// Unhandled and spurious interrupts. A line that keeps interrupting while
// no handler claims it would lock the system up: the detector counts
// unhandled interrupts per line in windows of 100,000, disables a line that
// is stuck and services it from then on with a poll timer. With "irqfixup"
// an interrupt nobody claimed is offered to the other lines' handlers, in
// case it was misrouted.
#define MODULE_PARAM_PREFIX "spurious."

#include <zelvo/bug.h>
#include <zelvo/dump_stack.h>
#include <zelvo/init.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqflags.h>
#include <zelvo/jiffies.h>
#include <zelvo/moduleparam.h>
#include <zelvo/printk.h>
#include <zelvo/smp.h>
#include <zelvo/timer.h>

#include "internals.h"

// Interrupts per window, and unhandled ones in it that make a line stuck.
#define SPURIOUS_WINDOW 100000
#define SPURIOUS_STUCK 99900
// Unhandled interrupts further apart than this start the count afresh.
#define SPURIOUS_SPACING 10
// The poller's period: 100 ms at 100 Hz.
#define POLL_SPURIOUS_IRQ_INTERVAL 10

// Bit 31 of thread_handled_seen: the verdict on the last interrupt is deferred.
#define SPURIOUS_DEFERRED 0x80000000U

int irqfixup;
bool noirqdebug;
module_param(irqfixup, int, 0644);
module_param(noirqdebug, bool, 0644);

static int bad_result_budget = 100;
static atomic_t irq_poll_active;
static int irq_poll_cpu;
static struct timer_list poll_spurious_irq_timer;
static bool poll_timer_ready;

bool irq_poll_one(struct irq_desc *desc, bool force)
{
	struct irqaction *action;
	bool handled = false;

	if (desc->status & (IRQ_PER_CPU | IRQ_NESTED | IRQ_POLLED))
		return false;
	if (irqd_irq_disabled(&desc->irq_data) && !force)
		return false;
	// All actions of a shared line agree on sharing; a timer is never polled.
	action = desc->action;
	if (!action || !(action->flags & IRQREQ_SHARED) || (action->flags & IRQREQ_TIMER))
		return false;
	// Running now: let the running handler go round once more.
	if (irq_line_state(desc, IRQLS_INPROGRESS)) {
		desc->core_state |= IRQS_PENDING;
		return false;
	}
	desc->core_state |= IRQS_POLLING;
	do {
		if (irq_handle_event(desc) == IRQ_RET_HANDLED)
			handled = true;
	} while ((desc->core_state & IRQS_PENDING) && desc->action);
	desc->core_state &= ~(u32)IRQS_POLLING;
	return handled;
}

// Offers the interrupt to every other line's handlers: whether one claimed it.
static bool irq_misrouted(struct irq_desc *self)
{
	bool ok = false;

	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for (unsigned int irq = 1; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_desc_lookup(irq);

		if (!desc || desc == self)
			continue;
		if (irq_poll_one(desc, false))
			ok = true;
	}
out:
	atomic_dec(&irq_poll_active);
	return ok;
}

static void irq_spurious_poll_timer(struct timer_list *timer)
{
	if (atomic_inc_return(&irq_poll_active) != 1)
		goto out;
	irq_poll_cpu = (int)smp_processor_id();
	for (unsigned int irq = 1; irq < nr_irqs; irq++) {
		struct irq_desc *desc = irq_desc_lookup(irq);
		unsigned long flags;

		if (!desc || !(desc->core_state & IRQS_SPURIOUS_OFF))
			continue;
		local_irq_save(flags);
		irq_poll_one(desc, true);
		local_irq_restore(flags);
	}
out:
	atomic_dec(&irq_poll_active);
	// Once a stuck line exists the poller runs for ever.
	mod_timer(timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
}

static void irq_report_bad(struct irq_desc *desc, irqreturn_t result)
{
	unsigned int irq = irq_desc_get_irq(desc);
	unsigned long flags;

	if ((unsigned int)result > 3)
		pr_err("irq event %d: bogus return value %x\n", irq, (unsigned int)result);
	else
		pr_err("irq %d: nobody cared (try booting with the \"irqpoll\" option)\n", irq);
	dump_stack();
	pr_err("handlers:\n");
	local_irq_save(flags);
	for (struct irqaction *action = desc->action; action; action = action->next) {
		pr_err("[<%p>] %ps", (void *)action->handler, (void *)action->handler);
		if (action->thread_handler)
			pr_cont(" threaded [<%p>] %ps", (void *)action->thread_handler,
				(void *)action->thread_handler);
		pr_cont("\n");
	}
	local_irq_restore(flags);
}

void irq_note_result(struct irq_desc *desc, irqreturn_t result)
{
	if ((desc->core_state & IRQS_POLLING) || (desc->status & IRQ_POLLED))
		return;
	if ((unsigned int)result > 3) {
		if (bad_result_budget > 0) {
			bad_result_budget--;
			irq_report_bad(desc, result);
		}
		return;
	}

	// A purely threaded line: its primary handler always asks for the
	// thread, so judge each interrupt by what the thread made of the one
	// before it.
	if (result & IRQ_WAKE_THREAD) {
		if (result == IRQ_WAKE_THREAD) {
			u32 seen = (u32)desc->thread_handled_seen;
			u32 handled;

			if (!(seen & SPURIOUS_DEFERRED)) {
				desc->thread_handled_seen = (int)(seen | SPURIOUS_DEFERRED);
				return;
			}
			handled = (u32)atomic_read(&desc->thread_handled_count) | SPURIOUS_DEFERRED;
			if (handled != seen) {
				result = IRQ_RET_HANDLED;
				desc->thread_handled_seen = (int)handled;
			} else {
				result = IRQ_RET_NONE;
			}
		} else {
			desc->thread_handled_seen = (int)((u32)desc->thread_handled_seen & ~SPURIOUS_DEFERRED);
		}
	}

	if (result == IRQ_RET_NONE) {
		if (time_after(jiffies, desc->last_unhandled_at + SPURIOUS_SPACING))
			desc->unhandled_count = 1;
		else
			desc->unhandled_count++;
		desc->last_unhandled_at = jiffies;
	}

	if (irqfixup && (result == IRQ_RET_NONE ||
			 (irqfixup >= 2 && (irq_desc_get_irq(desc) == 0 ||
					    (desc->action && (desc->action->flags & IRQREQ_POLLABLE)))))) {
		bool ok = irq_misrouted(desc);

		if (result == IRQ_RET_NONE)
			desc->unhandled_count -= ok;
	}

	if (!desc->unhandled_count)
		return;
	if (++desc->window_count < SPURIOUS_WINDOW)
		return;
	desc->window_count = 0;
	if (desc->unhandled_count > SPURIOUS_STUCK) {
		irq_report_bad(desc, result);
		pr_emerg("Disabling IRQ #%d\n", irq_desc_get_irq(desc));
		desc->core_state |= IRQS_SPURIOUS_OFF;
		desc->depth++;
		irq_line_disable(desc);
		if (!poll_timer_ready) {
			timer_setup(&poll_spurious_irq_timer, irq_spurious_poll_timer, 0);
			poll_timer_ready = true;
		}
		mod_timer(&poll_spurious_irq_timer, jiffies + POLL_SPURIOUS_IRQ_INTERVAL);
	}
	desc->unhandled_count = 0;
}

static int irqfixup_setup(char *str)
{
	(void)str;
	irqfixup = 1;
	pr_warn("Misrouted IRQ fixup support enabled.\n");
	pr_warn("This may impact system performance.\n");
	return 1;
}
boot_switch(irqfixup, irqfixup_setup);

static int irqpoll_setup(char *str)
{
	(void)str;
	irqfixup = 2;
	pr_warn("Misrouted IRQ fixup and polling support enabled\n");
	pr_warn("This may significantly impact system performance\n");
	return 1;
}
boot_switch(irqpoll, irqpoll_setup);

static int noirqdebug_setup(char *str)
{
	(void)str;
	noirqdebug = true;
	pr_info("IRQ lockup detection disabled\n");
	return 1;
}
boot_switch(noirqdebug, noirqdebug_setup);
