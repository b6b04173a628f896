// Interrupt descriptors: allocation and freeing of numbered ranges, and
// lookup by number. Numbers below NR_IRQS are served from a table indexed
// by number; lookups take no lock, and a freed descriptor goes away only
// after an RCU grace period, so a lookup that raced with the free stays
// valid until it ends.
#define pr_fmt(fmt) fmt

#include <zelvo/irqdesc.h>
#include <zelvo/irqdomain.h>
#include <zelvo/jiffies.h>
#include <zelvo/mutex.h>
#include <zelvo/printk.h>
#include <zelvo/ratelimit.h>
#include <zelvo/rcupdate.h>
#include <zelvo/slab.h>

#include "internals.h"

unsigned int nr_irqs = NR_IRQS;

static struct irq_desc *irq_desc_table[NR_IRQS];
static DEFINE_MUTEX(irq_desc_mutex);

struct irq_desc *irq_desc_lookup(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return nullptr;
	return READ_ONCE(irq_desc_table[irq]);
}

static struct irq_desc *irq_desc_alloc_one(unsigned int irq, int node, u32 line_flags,
					   struct module *owner)
{
	struct irq_desc *desc = (struct irq_desc *)kzalloc_node(sizeof(*desc), GFP_KERNEL, node);

	if (!desc)
		return nullptr;
	desc->irq_data.irq = irq;
	desc->irq_data.common = &desc->common;
	desc->irq_data.chip = &no_irq_chip;
	desc->status = (desc->status & ~IRQ_MODIFY_MASK) | IRQ_NOREQUEST;
	desc->common.line_state |= IRQLS_DISABLED | IRQLS_MASKED | line_flags;
	desc->depth = 1;
	desc->handle_irq = handle_bad_irq;
	desc->owner = owner;
	return desc;
}

// The lowest start of cnt free numbers in [from, NR_IRQS), or -1.
static int irq_desc_find_gap(unsigned int from, unsigned int cnt)
{
	unsigned int start = from, run = 0;

	for (unsigned int i = from; i < NR_IRQS; i++) {
		if (irq_desc_table[i]) {
			run = 0;
			start = i + 1;
			continue;
		}
		if (++run == cnt)
			return (int)start;
	}
	return -1;
}

int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity)
{
	int start;

	if (!cnt)
		return -EINVAL;
	if (irq >= 0) {
		if ((unsigned int)irq < from)
			return -EINVAL;
		from = (unsigned int)irq;
	}

	// The table ends at NR_IRQS: no range beyond it can be served.
	if (from >= NR_IRQS || cnt > NR_IRQS - from)
		return -ENOSPC;

	mutex_lock(&irq_desc_mutex);
	start = irq_desc_find_gap(from, cnt);
	if (irq < 0 && start < 0) {
		start = -ENOSPC;
		goto unlock;
	}
	if (irq >= 0 && start != irq) {
		start = -EEXIST;
		goto unlock;
	}
	if ((unsigned int)start + cnt > nr_irqs)
		nr_irqs = (unsigned int)start + cnt;

	if (affinity) {
		for (unsigned int i = 0; i < cnt; i++) {
			if (!(affinity[i].mask & 1)) {
				start = -EINVAL;
				goto unlock;
			}
		}
	}

	for (unsigned int i = 0; i < cnt; i++) {
		u32 line_flags = 0;
		struct irq_desc *desc;

		if (affinity) {
			line_flags = IRQLS_AFFINITY_SET;
			if (affinity[i].flags & IRQ_AFFINITY_MANAGED)
				line_flags |= IRQLS_MANAGED | IRQLS_MANAGED_SHUTDOWN;
		}
		desc = irq_desc_alloc_one((unsigned int)start + i, node, line_flags, owner);
		if (!desc) {
			while (i--) {
				kfree(irq_desc_table[start + i]);
				irq_desc_table[start + i] = nullptr;
			}
			start = -ENOMEM;
			goto unlock;
		}
		WRITE_ONCE(irq_desc_table[start + i], desc);
	}
unlock:
	mutex_unlock(&irq_desc_mutex);
	return start;
}

static void irq_desc_free_rcu(struct callback_head *rhp)
{
	kfree(container_of(rhp, struct irq_desc, free_rcu));
}

void irq_free_descs(unsigned int from, unsigned int cnt)
{
	if (from >= nr_irqs || from + cnt > nr_irqs || from + cnt < from)
		return;

	mutex_lock(&irq_desc_mutex);
	for (unsigned int i = 0; i < cnt; i++) {
		unsigned int irq = from + i;
		struct irq_desc *desc = irq_desc_lookup(irq);

		if (!desc)
			continue;
		WRITE_ONCE(irq_desc_table[irq], nullptr);
		call_rcu(&desc->free_rcu, irq_desc_free_rcu);
	}
	mutex_unlock(&irq_desc_mutex);
}

void irq_desc_print_report(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	static DEFINE_RATELIMIT_STATE(ratelimit, 5 * HZ, 5);

	if (!___ratelimit(&ratelimit, "print_irq_desc"))
		return;
	printk("irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
	       desc->window_count, desc->unhandled_count);
	printk("->handle_irq():  %p, %pS\n", (void *)desc->handle_irq, (void *)desc->handle_irq);
	printk("->irq_data.chip(): %p, %pS\n", (const void *)desc->irq_data.chip,
	       (const void *)desc->irq_data.chip);
	printk("->action(): %p\n", (void *)desc->action);
	if (desc->status & IRQ_LEVEL)
		printk("%14s set\n", "IRQ_LEVEL");
	if (desc->status & IRQ_PER_CPU)
		printk("%14s set\n", "IRQ_PER_CPU");
	if (desc->status & IRQ_NOPROBE)
		printk("%14s set\n", "IRQ_NOPROBE");
	if (desc->status & IRQ_NOREQUEST)
		printk("%14s set\n", "IRQ_NOREQUEST");
	if (desc->status & IRQ_NOTHREAD)
		printk("%14s set\n", "IRQ_NOTHREAD");
	if (desc->status & IRQ_NOAUTOEN)
		printk("%14s set\n", "IRQ_NOAUTOEN");
}

void handle_bad_irq(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);

	irq_desc_print_report(desc);
	desc->total_count++;
	pr_crit("unexpected IRQ trap at vector %02x\n", irq);
}

void irq_desc_count(struct irq_desc *desc) { desc->total_count++; }

irqreturn_t irq_run_actions(struct irq_desc *desc)
{
	unsigned int irq = irq_desc_get_irq(desc);
	irqreturn_t ret = IRQ_RET_NONE;

	for (struct irqaction *action = desc->action; action; action = action->next)
		ret |= action->handler((int)irq, action->cookie);
	return ret;
}

irqreturn_t irq_handle_event(struct irq_desc *desc)
{
	irqreturn_t ret;

	desc->core_state &= ~(u32)IRQS_PENDING;
	desc->common.line_state |= IRQLS_INPROGRESS;
	ret = irq_run_actions(desc);
	desc->common.line_state &= ~(u32)IRQLS_INPROGRESS;
	return ret;
}

static int irq_desc_run_flow(struct irq_desc *desc)
{
	if (!desc)
		return -EINVAL;
	desc->handle_irq(desc);
	return 0;
}

int generic_handle_irq(unsigned int irq) { return irq_desc_run_flow(irq_desc_lookup(irq)); }

int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq)
{
	return irq_desc_run_flow(__irq_resolve_mapping(domain, hwirq, nullptr));
}
