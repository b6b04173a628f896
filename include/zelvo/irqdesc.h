/*
 * Interrupt descriptors: one per virtual interrupt number, holding the
 * line's chip-facing view, its flow handler, its installed actions and its
 * settings (kernel/irq/irqdesc.cpp), and the entry points through which the
 * platform and cascaded controllers hand an interrupt to its flow handler.
 */
#pragma once

#include <zelvo/irq.h>
#include <zelvo/kernel.h>
#include <zelvo/atomic.h>
#include <zelvo/cpumask.h>
#include <zelvo/kobject.h>
#include <zelvo/mutex.h>
#include <zelvo/rcupdate.h>
#include <zelvo/wait.h>

struct irqaction;
struct module;
struct proc_dir_entry;

struct irq_desc {
	struct irq_line_common common;
	struct irq_data irq_data;
	/* Interrupts seen on each processor (one counter). */
	u32 *per_cpu_counts;
	irq_flow_handler_t handle_irq;
	struct irqaction *action;
	/* Trigger type and IRQ_* settings. */
	u32 status;
	/* IRQS_* state of the interrupt core. */
	u32 core_state;
	/* Nested disables; 1 from allocation until the line is started. */
	u32 depth;
	u32 wake_nesting;
	u32 total_count;
	/* Spurious-interrupt accounting. */
	u32 window_count;
	unsigned long last_unhandled_at;
	u32 unhandled_count;
	atomic_t thread_handled_count;
	int thread_handled_seen;
	/* Per-processor lines: where the line is enabled, and whom it serves. */
	struct cpumask *percpu_on_mask;
	struct cpumask *percpu_partition;
	/* Oneshot actions whose threads still have to run. */
	unsigned long oneshot_mask;
	atomic_t active_threads;
	struct wait_queue_head wait_for_threads;
	struct proc_dir_entry *proc_dir;
	struct callback_head free_rcu;
	/* Its release frees the descriptor. */
	struct kobject sysfs_kobj;
	struct mutex request_mutex;
	struct module *owner;
	/* Flow-handler name for /proc/interrupts, or null. */
	const char *name;
};

static_assert(offsetof(struct irq_desc, irq_data) == 12, "irq_desc: line state, then irq_data");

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

static inline const struct irq_chip *irq_desc_get_chip(const struct irq_desc *desc)
{
	return desc->irq_data.chip;
}

static inline void *irq_desc_get_handler_data(const struct irq_desc *desc)
{
	return desc->common.handler_private;
}

static inline void *irq_desc_get_chip_data(const struct irq_desc *desc)
{
	return desc->irq_data.chip_private;
}

/* The descriptor of a number, or null; safe without a lock. */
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
/* The same from any context: interrupts are disabled around the call. */
int generic_handle_irq_safe(unsigned int irq);
/* The same for a controller's hardware number, resolved through its domain. */
int generic_handle_domain_irq(struct irq_domain *domain, unsigned long hwirq);
int generic_handle_domain_irq_safe(struct irq_domain *domain, unsigned long hwirq);
int irq_domain_handle_nmi(struct irq_domain *domain, unsigned long hwirq);

/* Copies a per-processor line's partition mask; -EINVAL without one. */
int irq_get_percpu_devid_partition(unsigned int irq, struct cpumask *affinity);
/* The lowest allocated number at or above offset, or nr_irqs. */
unsigned int irq_next_allocated(unsigned int offset);
/* Interrupts counted on a line; 0 for no line. */
unsigned int irq_total_count(unsigned int irq);

/* Start-up: the preallocated descriptors, before the controller is set up. */
void irq_early_init(void);
