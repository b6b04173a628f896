// Simulated interrupts: the queue of held sources and their delivery at the
// points where interrupts become enabled, the softirq stack (the host runs
// softirqs on the current stack) and the work interrupt.
#include <arch/host_irq.h>
#include <arch/irqflags.h>
#include <zelvo/interrupt.h>
#include <zelvo/irqdesc.h>
#include <zelvo/irq_work.h>
#include <zelvo/byteorder.h>
#include <arch/code-patching.h>
#include <arch/static_call.h>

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

// The interrupt stacks: none unless a test provides them. The calls onto
// them stay on the host's stack and record which one was asked for.
void *hardirq_stack;
void *softirq_stack;
void *host_irq_stack_called;

extern "C" void call_do_irq(struct pt_regs *regs, void *stack)
{
	host_irq_stack_called = stack;
	__do_irq(regs);
}

extern "C" void call_do_softirq(void *stack)
{
	host_irq_stack_called = stack;
	softirq_entry();
}

// The interrupt-number trampoline in the e500's encoding, as it starts:
// word 0 branches to the return-0 tail.
u32 host_tramp_ppc_get_irq[8] __aligned(32) = {
	cpu_to_be32(PPC_INST_BRANCH | 5 * 4), 0, 0, 0, 0, cpu_to_be32(PPC_INST_LI_R3_0), cpu_to_be32(PPC_INST_BLR), 0,
};

unsigned int ppc_get_irq(void)
{
	u32 *words = host_tramp_ppc_get_irq;
	u32 first = ppc_inst_read(words);
	unsigned long target;

	// No target: the processor would return whatever r3 held; 0 here.
	if (first == PPC_INST_BLR)
		return 0;
	if (first == PPC_INST_NOP)
		target = ppc_inst_read(words + STATIC_CALL_TARGET_WORD);
	else
		target = branch_target_of(words);
	if (target == (unsigned long)(words + STATIC_CALL_RET0_WORD))
		return 0;
	return ((unsigned int (*)(void))target)();
}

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

void arch_irq_work_raise(void) { host_irq_inject(&host_irq_work_source); }
