// Interrupt-context work: items pushed on lock-free lists from any context
// and run from hard-interrupt context. The first ordinary item on an empty
// list raises the work interrupt; lazy items wait for the tick.
#include <zelvo/irq_work.h>
#include <zelvo/bug.h>
#include <zelvo/irqflags.h>
#include <zelvo/printk.h>

static struct llist_head irq_work_raised_list;
static struct llist_head irq_work_lazy_list;

bool irq_work_queue(struct irq_work *work)
{
	int oflags = atomic_fetch_or(IRQW_CLAIMED | IRQW_TYPE_IRQ_WORK, &work->flags);

	// Queued already: it runs once, for every queueing so far.
	if (oflags & IRQW_PENDING)
		return false;
	if (atomic_read(&work->flags) & IRQW_LAZY) {
		llist_add(&work->node, &irq_work_lazy_list);
		return true;
	}
	if (llist_add(&work->node, &irq_work_raised_list))
		arch_irq_work_raise();
	return true;
}

static void irq_work_run_queue(struct llist_head *list)
{
	struct irq_work *work, *tmp;
	struct llist_node *llnode;

	BUG_ON(!irqs_disabled());
	if (llist_empty(list))
		return;
	llnode = llist_del_all(list);
	llist_for_each_entry_safe(work, tmp, llnode, node) {
		int flags = atomic_read(&work->flags) & ~IRQW_PENDING;

		// From here the item may be queued again, even by its own function.
		atomic_set(&work->flags, flags);
		work->func(work);
		// Idle again unless it was queued meanwhile.
		(void)atomic_cmpxchg(&work->flags, flags, flags & ~IRQW_BUSY);
	}
}

void irq_work_run(void)
{
	irq_work_run_queue(&irq_work_raised_list);
	irq_work_run_queue(&irq_work_lazy_list);
}

// The raised list has its own interrupt on this platform.
void irq_work_run_lazy(void) { irq_work_run_queue(&irq_work_lazy_list); }

void irq_work_sync(struct irq_work *work)
{
	// With interrupts disabled the work interrupt cannot come: run the
	// lists here instead of spinning for ever. Still busy then means the
	// caller is inside the item itself, which no wait can end.
	if (irqs_disabled()) {
		if (!irq_work_is_busy(work))
			return;
		irq_work_run();
		WARN_ONCE(irq_work_is_busy(work), "irq_work %ps: busy, and cannot be waited for here\n",
			  (void *)work->func);
		return;
	}
	while (irq_work_is_busy(work))
		barrier();
}
