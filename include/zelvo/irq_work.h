/*
 * Interrupt-context work (kernel/irq_work.cpp): a function called soon from
 * hard-interrupt context, queued from any context, even where no lock may be
 * taken. Ordinary items run from the work interrupt that queueing raises at
 * once; lazy items wait for the next tick.
 */
#pragma once

#include <zelvo/types.h>
#include <zelvo/atomic.h>
#include <zelvo/llist.h>

struct task_struct;

/* Flag bits. */
enum {
	IRQW_PENDING = 0x1,
	IRQW_BUSY = 0x2,
	IRQW_LAZY = 0x4,
	IRQW_HARD = 0x8,
	IRQW_TYPE_MASK = 0x30,
	/* The type field's mark of an interrupt-work item. */
	IRQW_TYPE_IRQ_WORK = 0x20,
	IRQW_CLAIMED = IRQW_PENDING | IRQW_BUSY,
};

struct irq_work {
	struct llist_node node;
	atomic_t flags;
	void (*func)(struct irq_work *work);
	/* Unused here: this platform always has a work interrupt to wait on. */
	struct task_struct *waiter;
};

#define IRQ_WORK_INIT_FLAGS(_func, _flags) {{nullptr}, ATOMIC_INIT(_flags), (_func), nullptr}
#define IRQ_WORK_INIT(_func) IRQ_WORK_INIT_FLAGS(_func, 0)
#define IRQ_WORK_INIT_LAZY(_func) IRQ_WORK_INIT_FLAGS(_func, IRQW_LAZY)
#define IRQ_WORK_INIT_HARD(_func) IRQ_WORK_INIT_FLAGS(_func, IRQW_HARD)

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
	*work = (struct irq_work)IRQ_WORK_INIT(func);
}

static inline bool irq_work_is_pending(struct irq_work *work)
{
	return atomic_read(&work->flags) & IRQW_PENDING;
}

static inline bool irq_work_is_busy(struct irq_work *work)
{
	return atomic_read(&work->flags) & IRQW_BUSY;
}

/* True if queued, false if it was pending already. */
bool irq_work_queue(struct irq_work *work);
/* Runs both lists; the work interrupt calls it with interrupts disabled. */
void irq_work_run(void);
/* Runs the lazy list; the tick calls it with interrupts disabled. */
void irq_work_run_lazy(void);
/* Waits until the item is no longer busy. */
void irq_work_sync(struct irq_work *work);

/* Makes the work interrupt fire at once (arch). */
void arch_irq_work_raise(void);
