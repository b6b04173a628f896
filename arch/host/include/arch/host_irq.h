/*
 * Simulated interrupts of the host build: how tests make interrupts arrive
 * as the hardware would, deterministically.
 *
 * A source is anything that can interrupt the processor: a device line, an
 * interrupt controller's output, the work interrupt, the tick. Injecting a
 * source raises it. While interrupts are enabled (MSR[EE] set) a raised
 * source is taken at once; while they are disabled it is held, and held
 * sources are taken in the order they were raised at the next point where
 * interrupts become enabled: local_irq_enable, a restore to the enabled
 * state, or the idle loop, which waits with interrupts enabled. Raising a
 * source that is held already does nothing: like a hardware line, it is
 * taken once.
 *
 * Taking a source is what the processor does with an external interrupt:
 * MSR[EE] is cleared, the source's handler runs as the vector's C handler
 * (it does its own hardirq_enter and hardirq_exit, so softirqs run at its
 * exit with interrupts enabled and may themselves be interrupted), and the
 * interrupted state is restored. A source may raise itself again from its
 * handler; it is then taken after the handler returns.
 */
#pragma once

#include <zelvo/types.h>

struct irq_domain;

struct host_irq_source {
	/* Runs with interrupts disabled when the source is taken. */
	void (*handler)(struct host_irq_source *src);
	const char *name;
	/* Private: the queue of held sources. */
	struct host_irq_source *next;
	bool held;
};

/* Raises src: taken now if interrupts are enabled, else held. */
void host_irq_inject(struct host_irq_source *src);
/* Whether src is raised and not yet taken. */
static inline bool host_irq_is_held(const struct host_irq_source *src) { return src->held; }
/* Sources held now. */
unsigned int host_irq_held_count(void);
/* Takes the held sources while interrupts are enabled; the enable paths call it. */
void host_irq_deliver_pending(void);

/*
 * A device's interrupt line wired straight to the processor: taking it runs
 * hardirq_enter, generic_handle_domain_irq (domain, hwirq), hardirq_exit.
 */
struct host_irq_line {
	struct host_irq_source source;
	struct irq_domain *domain;
	unsigned long hwirq;
};

void host_irq_line_init(struct host_irq_line *line, struct irq_domain *domain, unsigned long hwirq);
static inline void host_irq_line_raise(struct host_irq_line *line) { host_irq_inject(&line->source); }

/* The work interrupt that arch_irq_work_raise raises. */
extern struct host_irq_source host_irq_work_source;

/*
 * The processor layer's interrupt stacks (null unless a test sets them),
 * the calls onto them, which record the stack asked for in
 * host_irq_stack_called and run on the host's stack, and the dispatch
 * they call.
 */
struct pt_regs;
extern void *hardirq_stack;
extern void *softirq_stack;
extern void *host_irq_stack_called;
extern "C" void call_do_irq(struct pt_regs *regs, void *stack);
extern "C" void call_do_softirq(void *stack);
void __do_irq(struct pt_regs *regs);
