/*
 * The preemption-count word of the current task: bits 0-7 unused (there is
 * no preemption-disable count), the softirq count in bits 8-15 (0x100 while
 * softirqs are being served, 0x200 per bottom-half disable), hard-interrupt
 * nesting in bits 16-19 and NMI nesting in bits 20-23.
 */
#pragma once

#include <zelvo/compiler.h>
#include <zelvo/irqflags.h>
#include <zelvo/sched.h>

#define SOFTIRQ_MASK 0x0000ff00
#define HARDIRQ_MASK 0x000f0000
#define NMI_MASK 0x00f00000

#define SOFTIRQ_OFFSET 0x100
#define SOFTIRQ_DISABLE_OFFSET 0x200
#define HARDIRQ_OFFSET 0x10000
#define NMI_OFFSET 0x100000

/* Any of these set: interrupt context. */
#define IRQ_CONTEXT_MASK (SOFTIRQ_MASK | HARDIRQ_MASK | NMI_MASK)

static __always_inline int preempt_count(void) { return READ_ONCE(current->preempt_count); }
static __always_inline void preempt_count_add(int val) { current->preempt_count += val; }
static __always_inline void preempt_count_sub(int val) { current->preempt_count -= val; }

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & IRQ_CONTEXT_MASK)

#define in_nmi() (preempt_count() & NMI_MASK)
#define in_hardirq() (hardirq_count())
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
#define in_task() (!(preempt_count() & (NMI_MASK | HARDIRQ_MASK | SOFTIRQ_OFFSET)))

/*
 * No forced preemption, and no preemption-disable count: a task leaves the
 * processor only where it calls the scheduler, so disabling preemption is
 * only a compiler barrier.
 */
#define preempt_disable() barrier()
#define preempt_enable() barrier()
#define preempt_enable_no_resched() preempt_enable()
#define preemptible() (preempt_count() == 0 && !irqs_disabled())
