/*
 * Interrupt descriptors: one per virtual interrupt number, holding the
 * line's chip-facing view, its flow handler, its installed actions and its
 * settings (kernel/irq/irqdesc.cpp).
 */
#pragma once

#include <zelvo/irq.h>
#include <zelvo/kernel.h>

struct irqaction;
struct module;

struct irq_desc {
	struct irq_line_common common;
	struct irq_data irq_data;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	u32 status;
	u32 core_state;
	u32 depth;
	u32 wake_nesting;
	u32 total_count;
	u32 window_count;
	unsigned long last_unhandled_at;
	u32 unhandled_count;
	struct callback_head free_rcu;
	struct module *owner;
	const char *name;
};

/* One entry of an allocation's affinity array. */
struct irq_affinity_desc {
	unsigned long mask;
	unsigned long flags;
};
#define IRQ_AFFINITY_MANAGED 0x80000000UL

/* The compile-time descriptor count, and one past the highest number allocated. */
#define NR_IRQS 512
extern unsigned int nr_irqs;

static inline struct irq_desc *irq_data_to_desc(struct irq_data *data)
{
	return container_of(data, struct irq_desc, irq_data);
}

static inline struct irq_data *irq_desc_get_irq_data(struct irq_desc *desc)
{
	return &desc->irq_data;
}

static inline unsigned int irq_desc_get_irq(const struct irq_desc *desc)
{
	return desc->irq_data.irq;
}

struct irq_desc *irq_desc_lookup(unsigned int irq);
/*
 * cnt new descriptors: at exactly irq, or (irq < 0) at the lowest free range
 * at or above from. The first number, or -EINVAL, -EEXIST, -ENOSPC, -ENOMEM.
 */
int __irq_alloc_descs(int irq, unsigned int from, unsigned int cnt, int node, struct module *owner,
		      const struct irq_affinity_desc *affinity);
void irq_free_descs(unsigned int from, unsigned int cnt);

#define irq_alloc_descs(irq, from, cnt, node) __irq_alloc_descs(irq, from, cnt, node, nullptr, nullptr)
#define irq_alloc_desc(node) irq_alloc_descs(-1, 1, 1, node)
#define irq_alloc_desc_at(at, node) irq_alloc_descs(at, at, 1, node)
#define irq_alloc_desc_from(from, node) irq_alloc_descs(-1, from, 1, node)

static inline void irq_free_desc(unsigned int irq) { irq_free_descs(irq, 1); }

/* Runs the line's flow handler: 0, or -EINVAL for no such line. */
int generic_handle_irq(unsigned int irq);
/* The same for a controller's hardware number, resolved through its domain. */
int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq);
