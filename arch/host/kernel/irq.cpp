// Simulated interrupts: the queue of held sources and their delivery at the
// points where interrupts become enabled, the softirq stack (the host runs
// softirqs on the current stack) and the work interrupt.
#include <arch/host_irq.h>
#include <arch/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irq_work.h>

/* Read inline by the enable paths: nonzero while sources are held. */
unsigned int host_irq_held;

static struct host_irq_source *host_irq_queue;
static struct host_irq_source **host_irq_queue_tail = &host_irq_queue;

void host_irq_inject(struct host_irq_source *src)
{
	if (!src->held) {
		src->held = true;
		src->next = nullptr;
		*host_irq_queue_tail = src;
		host_irq_queue_tail = &src->next;
		host_irq_held++;
	}
	if (host_msr & MSR_EE)
		host_irq_deliver_pending();
}

unsigned int host_irq_held_count(void) { return host_irq_held; }

void host_irq_deliver_pending(void)
{
	while (host_irq_held && (host_msr & MSR_EE)) {
		struct host_irq_source *src = host_irq_queue;

		host_irq_queue = src->next;
		if (!host_irq_queue)
			host_irq_queue_tail = &host_irq_queue;
		host_irq_held--;
		src->held = false;

		// Taking the interrupt clears MSR[EE]; returning from it restores it.
		host_msr &= ~MSR_EE;
		src->handler(src);
		host_msr |= MSR_EE;
	}
}

static void host_irq_line_take(struct host_irq_source *src)
{
	struct host_irq_line *line = container_of(src, struct host_irq_line, source);

	hardirq_enter();
	generic_handle_domain_irq(line->domain, line->hwirq);
	hardirq_exit();
}

void host_irq_line_init(struct host_irq_line *line, struct irq_domain *domain, unsigned long hwirq)
{
	line->source.handler = host_irq_line_take;
	line->source.name = "line";
	line->source.next = nullptr;
	line->source.held = false;
	line->domain = domain;
	line->hwirq = hwirq;
}

// The host has no separate softirq stack: the current one serves.
void do_softirq_own_stack(void) { softirq_entry(); }

static void host_irq_work_take(struct host_irq_source *src)
{
	(void)src;
	hardirq_enter();
	irq_work_run();
	hardirq_exit();
}

struct host_irq_source host_irq_work_source = {
	.handler = host_irq_work_take,
	.name = "irq_work",
};

void irq_work_arch_raise(void) { host_irq_inject(&host_irq_work_source); }
